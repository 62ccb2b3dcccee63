#pragma once

// The bytes the process's heap holds now, for tests that bound what an operation keeps:
// the sanitizer allocator's count in sanitized builds, glibc's otherwise.

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_SANITIZER_HEAP 1
#endif

#ifdef QX_SANITIZER_HEAP
// The sanitizer runtimes' allocator count (not every compiler ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qx::testing {

inline std::size_t HeapBytesInUse() {
#ifdef QX_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace qx::testing
