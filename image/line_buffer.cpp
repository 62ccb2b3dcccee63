#include "image/line_buffer.h"

#include <cstdint>
#include <new>

#include "runtime/port_memory.h"

namespace QX {

unsigned char* AllocateLineBuffer(std::int64_t bytes) {
  if (bytes < 0 || bytes > static_cast<std::int64_t>(UINT32_MAX)) {
    throw std::bad_alloc();
  }
  // The system allocator may answer 0 bytes with null, which orm_malloc reports as a
  // failure; every block has at least one byte.
  const auto size = static_cast<unsigned int>(bytes > 0 ? bytes : 1);
  return static_cast<unsigned char*>(orm_malloc(eMemoryTypeDefault, size));
}

void FreeLineBuffer(unsigned char* block) noexcept {
  if (block != nullptr) {
    orm_free(eMemoryTypeDefault, block);
  }
}

}  // namespace QX
