// The picture file loader over arbitrary files: whatever the bytes, it reads nothing
// outside the file or its buffers, and a picture it loads holds exactly the strip's bytes.
//
// Input: the file's bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const int fd = memfd_create("picture_tiff", 0);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  CPicture picture;
  LoadPicAsTiff(&picture, path.c_str());
  if (picture.m_iReceived > 0) {
    if (picture.Data() == nullptr || static_cast<std::size_t>(picture.m_iReceived) > size || picture.m_iWidth < 1) {
      std::abort();
    }
    // Touch every byte, so a short buffer shows.
    unsigned sum = 0;
    for (int i = 0; i < picture.m_iReceived; ++i) sum += picture.Data()[i];
    if (sum == 0xFFFFFFFFu) std::abort();
  } else if (picture.Data() != nullptr || picture.m_iWidth != 0) {
    std::abort();
  }
  close(fd);
  return 0;
}
