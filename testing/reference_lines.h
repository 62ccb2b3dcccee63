#pragma once

// Synthetic camera lines with the reference areas of a CCD scanner: `cameras` cameras of
// `pixels` pixels each, every pixel transferred, one camera after another in the line.
// Within each camera the dark CCD pixels ("CCD BL") lie at 0 … 15, the left K-plate at
// 18 … 27, the image at 30 … pixels − 13 and the right K-plate at pixels − 10 … pixels − 1.
// A sample's level is given on the 8-bit scale (a double); 8-bit samples carry it rounded,
// 16-bit samples carry level × 256 rounded (little-endian), both limited to their range.

#include <cstdint>
#include <functional>
#include <vector>

#include "access/models/image_parameters.h"
#include "engine/line_mask.h"

namespace qx::testing {

// A line mask of `cameras` cameras of `pixels` pixels each, every pixel transferred;
// areas(mask, camera) places the camera's areas (SetArea). Applied and indexed.
void MakeAllPixelsMask(CLineMask& mask, int cameras, int pixels, const std::function<void(CLineMask&, int)>& areas);

struct tReferenceLines {
  int cameras = 2;
  int pixels = 64;
  int colours = 1;  // 1 gray, 3 colour
  int bytesPerSample = 2;

  static constexpr int kDarkFirst = 0, kDarkLast = 15;
  static constexpr int kLeftFirst = 18, kLeftLast = 27;
  static constexpr int kImageFirst = 30;
  int ImageLast() const { return pixels - 13; }
  int RightFirst() const { return pixels - 10; }
  int ImagePixels() const { return ImageLast() - kImageFirst + 1; }
  int BytesPerLine() const { return cameras * pixels * colours * bytesPerSample; }

  // The mask of the layout above, applied and indexed.
  void MakeMask(CLineMask& mask) const;
  // The input parameters of a scan of these lines.
  CImPar Parameters(int outputType) const;
  // One line; level(camera, pixel within the camera, colour offset) on the 8-bit scale.
  using tLevel = std::function<double(int camera, int pixel, int colour)>;
  std::vector<std::uint8_t> Line(const tLevel& level) const;
};

}  // namespace qx::testing
