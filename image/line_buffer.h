#pragma once

// Line buffers of the chain's stages. They come from the host's memory hooks when it
// has set them, as the library's other large allocations do.

#include <cstdint>
#include <memory>

namespace QX {

// A block of `bytes` bytes (at least one); std::bad_alloc when it cannot be had,
// including sizes the hooks' 32-bit size cannot express.
unsigned char* AllocateLineBuffer(std::int64_t bytes);
// Gives back a block of AllocateLineBuffer; null is ignored.
void FreeLineBuffer(unsigned char* block) noexcept;

// Owner of a block of AllocateLineBuffer.
struct LineBufferFree {
  void operator()(unsigned char* block) const noexcept { FreeLineBuffer(block); }
};

}  // namespace QX
