// The stitcher's spool playback on any bytes: the file is read back as it comes and
// turned by 180 degrees, each into a void writer, as the stitcher plays its passes.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "formats/image_saver.h"
#include "formats/void_writer.h"

namespace {

// The saver opens spool files without following links, so the input goes to a real file
// (not the /proc link of an anonymous one) in a private folder made once.
std::string SpoolPath() {
  static const std::string path = [] {
    char folder[] = "/tmp/qx_spool_fuzz_XXXXXX";
    const char* made = ::mkdtemp(folder);
    return made != nullptr ? std::string(made) + "/spool.tif" : std::string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = SpoolPath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return 0;
  for (const bool rotate : {false, true}) {
    QX::CImageSaver saver;
    QX::CVoidWriter sink;
    saver.SetReceiver(&sink);
    saver.m_strFileName = path;
    saver.m_bRotate180 = rotate;
    std::int32_t lines = 0;
    if (saver.OpenRead(&lines).code != 0) {
      sink.CancelPage();
      continue;
    }
    for (std::int32_t i = 0; i < lines; ++i) {
      if (saver.SendLine().code != 0) break;
    }
    saver.CloseRead();
  }
  return 0;
}
