// The stitching-sheet analysis over small gray pictures: finders, vertical alignment, skew,
// camera-B tracking, stitch from diagonal and vertical lines, the sub-segment search and
// the seam crops, with no scanner behind the object (its inquiry pages are set).
//
// Input: resolution (40 + byte % 260 dpi), camera count (1 + byte % 4), a pixel count per
// camera (16 + byte), the height (8 + byte), a flags byte (bit 0 the centimetre pattern,
// bit 1 a Sorrel scanner, bit 2 a software scanner, bit 3 a CIS scanner), then the pixels
// row by row; a picture longer than the input holds only the bytes given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "calibration/stitching/auto_stitch.h"
#include "calibration/toolkit/calibration_log.h"
#include "fuzz/reply_scanner.h"

namespace {

void PutBe32(std::vector<unsigned char>& page, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) page[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::Input in{data, size};
  const int dpi = 40 + in.U8() % 260;
  const int cameras = 1 + in.U8() % 4;
  int pixels[4] = {};
  int width = 0;
  for (int c = 0; c < cameras; ++c) width += pixels[c] = 16 + in.U8();
  const int height = 8 + in.U8();
  const std::uint8_t flags = in.U8();

  qx::fuzz::NoWaitClock clock;
  CAutoStitch stitch(clock);
  std::vector<unsigned char> c0(255, 0), c1(255, 0), c3(255, 0);
  c0[3] = c1[3] = c3[3] = 250;
  PutBe32(c1, 4, (flags & 8) != 0 ? 7 : 2);
  c1[19] = static_cast<unsigned char>(cameras);
  PutBe32(c1, 28, static_cast<std::uint32_t>(width * 1200 / dpi));
  c1[124] = (flags >> 2) & 1;
  c1[128] = (flags & 2) != 0 ? 5 : 0;
  PutBe32(c3, 8, static_cast<std::uint32_t>(dpi));
  stitch.m_Scanner.m_InquiryPages.SetBuffer(0xC0, c0);
  stitch.m_Scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  stitch.m_Scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  stitch.m_bCMPattern = (flags & 1) != 0;
  stitch.m_bWriteCISAlignment = false;
  stitch.m_iStitchLimitMin[0] = -30;
  stitch.m_iStitchLimitMax[0] = 30;

  CPicture& pic = stitch.m_Pic;
  if (!pic.Allocate_Pix(width, height, dpi, PIC_GRAY)) return 0;
  for (int c = 0; c < 8; ++c) pic.SetPixCamera(c, c < cameras ? pixels[c] : 0);
  pic.m_bNoCameraPixelInfo = false;
  const std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(width) * height, size - in.at);
  std::memcpy(pic.Data(), data + in.at, bytes);
  pic.m_iReceived = static_cast<int>(bytes);
  pic.CalculateWidth();
  pic.m_iHeight = height;

  stitch.AnalyzeStitchPicture();
  stitch.AnalysePicture();
  stitch.VerticalAlignment();
  stitch.StitchFromDiagonalLines();
  stitch.Stitching_FromVerticalLines();
  stitch.FindAllVerticalLines();
  stitch.FindHorizontalLineEnds();
  for (int seam = 0; seam < 3; ++seam) stitch.FindDiffInDiagonalLines(seam);
  unsigned char* crop = nullptr;
  int cropSize = 0;
  if (stitch.MakePartPictureBuffer_Gray(&crop, cropSize, 0)) {
    std::unique_ptr<unsigned char[]> owned(crop);
  }
  return 0;
}
