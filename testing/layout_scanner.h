#pragma once

// A calibration scanner whose CCD black and K-plate positions are set by the test (a
// scanner class may answer these reads itself); everything else goes to the scanner.

#include "calibration/toolkit/calibration_scanner.h"

namespace qx::testing {

class LayoutScanner : public CScanner {
 public:
  using CScanner::CScanner;
  int GetCCDBlackPosition(int* start, int* stop) override {
    for (int c = 0; c < kMaxCameras; ++c) {
      start[c] = blackStart[c];
      stop[c] = blackStop[c];
    }
    ++blackReads;
    return blackResult;
  }
  int GetKPlatePosition(_eOrmSide side, int& start, int& stop) override {
    const int s = side == eOrmSideLeft ? 0 : 1;
    start = kPlateStart[s];
    stop = kPlateStop[s];
    return 0;
  }
  int blackStart[8] = {10, 10, 10, 10, 10, 10, 10, 10};
  int blackStop[8] = {40, 40, 40, 40, 40, 40, 40, 40};
  int blackResult = 0;
  int blackReads = 0;
  int kPlateStart[2] = {0, 1400};
  int kPlateStop[2] = {60, 1499};
};

}  // namespace qx::testing
