// The sheet identification's picture steps over any small gray picture: the start of
// the black area, the gray pivot, the four corners of the bar field searched from a
// point of the input, and, when they are found, the cells read into the decoder.
//
// Input: width - 1, height - 1 (one byte each), the resolution (a signed byte), the
// start point x, y (one byte each) and the level, then the pixels, repeated to fill the
// picture (white when none).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "calibration/basic/pc_aided_basic_calibration.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/qx_sheet_bar_lines_fuzz.XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    return std::string(name) + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int width = data[0] + 1;
  const int height = data[1] + 1;
  const int resolution = static_cast<std::int8_t>(data[2]);
  const int x = data[3], y = data[4], level = data[5];
  data += 6;
  size -= 6;
  CPCAidedBasicCalibration ident(nullptr, ePROGRAM_Default);
  std::snprintf(ident.m_szProgramPath, sizeof ident.m_szProgramPath, "%s", Folder().c_str());
  CPicture& picture = ident.m_Pic;
  if (!picture.MakePic(resolution, width, height, PIC_GRAY, 255, 255, 255)) return 0;
  if (size > 0) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < bytes; ++i) picture.Data()[i] = data[i % size];
  }
  ident.FindStartOfBlackArea();
  ident.DetermineGrayPivot();
  int xs[4] = {}, ys[4] = {};
  if (ident.FindBarLinesCorner(x, y, level, xs, ys)) ident.ReadBarLines(xs, ys);
  return 0;
}
