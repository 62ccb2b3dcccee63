/* Memory hooks a host may assign before it calls into the library (C99 and C++). While
   a hook is null the library uses the system allocator. Every allocation passes memory
   type 0. A host that sets one hook sets all three, so that each block is released by
   the allocator that made it. */
#ifndef QX_SDK_MEMORY_HOOKS_H
#define QX_SDK_MEMORY_HOOKS_H

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tMemoryType {
  eMemoryTypeDefault = 0
} tMemoryType;

typedef void* (*tAllocFunction)(tMemoryType type, unsigned int size);
typedef void* (*tReallocFunction)(tMemoryType type, void* block, unsigned int size);
typedef void (*tFreeFunction)(tMemoryType type, void* block);

extern QX_EXPORT tAllocFunction g_fpAlloc;
extern QX_EXPORT tReallocFunction g_fpRealloc;
extern QX_EXPORT tFreeFunction g_fpFree;

#ifdef __cplusplus
}
#endif

#endif /* QX_SDK_MEMORY_HOOKS_H */
