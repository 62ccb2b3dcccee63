#pragma once

// Memory hooks a host may assign before it calls into the library. While a hook is
// null the library uses the system allocator. Every allocation passes memory type 0.

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

enum tMemoryType : int {
  eMemoryTypeDefault = 0,
};

using tAllocFunction = void* (*)(tMemoryType type, unsigned int size);
using tReallocFunction = void* (*)(tMemoryType type, void* block, unsigned int size);
using tFreeFunction = void (*)(tMemoryType type, void* block);

extern QX_EXPORT tAllocFunction g_fpAlloc;
extern QX_EXPORT tReallocFunction g_fpRealloc;
extern QX_EXPORT tFreeFunction g_fpFree;
