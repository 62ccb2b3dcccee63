/*
 * Routes allocations to the host's hooks or to the system allocator, choosing by pointer on each
 * call, and turns null results into exceptions.
 */
#include "runtime/port_memory.h"

#include <cstdlib>
#include <new>

tAllocFunction g_fpAlloc = nullptr;
tReallocFunction g_fpRealloc = nullptr;
tFreeFunction g_fpFree = nullptr;

void* orm_malloc(tMemoryType type, unsigned int size) {
  void* block = g_fpAlloc != nullptr ? g_fpAlloc(type, size) : std::malloc(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void* orm_realloc(tMemoryType type, void* block, unsigned int size) {
  void* resized = g_fpRealloc != nullptr ? g_fpRealloc(type, block, size) : std::realloc(block, size);
  // The old block is not freed here, so the caller keeps it and must release it.
  if (resized == nullptr) {
    throw std::bad_alloc();
  }
  return resized;
}

void orm_free(tMemoryType type, void* block) {
  if (g_fpFree != nullptr) {
    g_fpFree(type, block);
  } else {
    std::free(block);
  }
}
