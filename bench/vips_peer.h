// libvips as the peer of a benchmark: started once on one thread with no operation
// cache, so it does the same single-threaded work as the stage beside it.
#pragma once

#include <vips/vips.h>

#include <cstddef>

namespace qx::bench {

struct VipsOneThread {
  explicit VipsOneThread(const char* program) {
    VIPS_INIT(program);
    vips_concurrency_set(1);
    vips_cache_set_max(0);
  }
};

// Writes an operation's result into memory (which runs it), then releases the input,
// the result and the pixels; false when the operation or the write failed.
inline bool VipsRunAndRelease(VipsImage* in, VipsImage* out, int failed) {
  std::size_t size = 0;
  void* pixels = failed ? nullptr : vips_image_write_to_memory(out, &size);
  const bool ok = pixels != nullptr;
  g_free(pixels);
  if (out != nullptr) g_object_unref(out);
  g_object_unref(in);
  return ok;
}

}  // namespace qx::bench
