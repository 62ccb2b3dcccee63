#pragma once

// Allocation through the host's memory hooks (runtime/memory_hooks.h) where the host has
// set them, else through the system allocator. A null block raises std::bad_alloc, so
// these never return null.

#include "runtime/memory_hooks.h"

void* orm_malloc(tMemoryType type, unsigned int size);
void* orm_realloc(tMemoryType type, void* block, unsigned int size);
void orm_free(tMemoryType type, void* block);
