// The IT8 finder over any small picture: the recognition (both frame searches, the
// orientation check, the fiducials and the patch measurement) and both result tables.
//
// Input: width - 1, height - 1 (one byte each), the resolution (a signed byte), the kind
// (low bit: gray or RGB), then the pixels, repeated to fill the picture (white when none).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "calibration/colour/find_it8.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_it8_recognize_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int width = data[0] + 1;
  const int height = data[1] + 1;
  const int resolution = static_cast<std::int8_t>(data[2]);
  const PICTURE_DATA kind = (data[3] & 1) != 0 ? PIC_RGB : PIC_GRAY;
  data += 4;
  size -= 4;
  CPicture picture;
  if (!picture.MakePic(resolution, width, height, kind, 255, 255, 255)) return 0;
  if (size > 0) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * picture.BytePerPixel();
    for (std::size_t i = 0; i < bytes; ++i) picture.Data()[i] = data[i % size];
  }
  CFindIT8 it8;
  it8.m_ptrPic_Raw = &picture;
  it8.DoRecognize();
  it8.SaveResult((Folder() + "/short.txt").c_str());
  it8.SaveResult_Vertical_All((Folder() + "/full.txt").c_str(), "IT8.txt");
  return 0;
}
