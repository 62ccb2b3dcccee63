#pragma once

// One received line as a continuous scan's current buffer: the picture takes the line's
// bytes, its cameras' pixel counts and width, and the scan splits it into its colour
// buffers, as after a read.

#include <cstdint>
#include <cstring>
#include <vector>

#include "calibration/toolkit/cont_scan.h"

namespace qx::testing {

// False when the scan could not take a buffer of the line's size. `received` below 0:
// the whole line arrived.
inline bool LoadContScanLine(CContScan& scan, const std::vector<std::uint8_t>& line, bool rgb, int dpi,
                             const std::vector<int>& cameraPixels, int received = -1) {
  CPicture& pic = scan.m_Pic;
  pic.m_PicData = rgb ? PIC_RGB : PIC_GRAY;
  pic.m_iResolution = dpi;
  if (!scan.TakePictureBuffer(static_cast<int>(line.size()))) return false;
  pic.m_PicData = rgb ? PIC_RGB : PIC_GRAY;
  std::memcpy(pic.Data(), line.data(), line.size());
  pic.m_iReceived = received >= 0 ? received : static_cast<int>(line.size());
  int width = 0;
  for (int c = 0; c < 8; ++c) {
    const int pixels = c < static_cast<int>(cameraPixels.size()) ? cameraPixels[static_cast<std::size_t>(c)] : 0;
    pic.SetPixCamera(c, pixels);
    width += pixels;
  }
  pic.m_iWidth = width;
  scan.SplitBuffer();
  return true;
}

}  // namespace qx::testing
