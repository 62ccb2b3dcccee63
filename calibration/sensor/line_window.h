#pragma once

// Windows over one colour line of a continuous scan. Positions come from the scanner
// (CCD black areas, K-plates, camera pixel counts) and from fixed offsets, so a window
// may pass the end of a narrow camera or of a short line: every average is taken over
// the part of the window inside [lo, hi) only, keeping the window's pixel phase.

#include <algorithm>
#include <cstdint>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cont_scan.h"

namespace qx_calibration {

// The mean of line[from], line[from + step], ... up to index `to`, restricted to [lo, hi);
// 0.0 when nothing of it lies there or there is no line.
inline double ClippedAverage(const std::uint8_t* line, int lo, int hi, int from, int to, int step) {
  if (line == nullptr || step < 1) return 0.0;
  if (from < lo) {
    const long long behind = static_cast<long long>(lo) - from;
    from = static_cast<int>(from + (behind + step - 1) / step * step);
  }
  to = std::min(to, hi - 1);
  if (from > to) return 0.0;
  return GetBufferAverage(line, from, to, step);
}

// Pixels of the scan's colour lines that hold data of the current buffer.
inline int LinePixels(const CContScan& scan) {
  return std::max(0, std::min(scan.m_Pic.m_iWidth, scan.m_iRawLength));
}

}  // namespace qx_calibration
