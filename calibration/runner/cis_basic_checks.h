#pragma once

// What a CIS family's basic calibration, colour-matrix task and colour task leave in the
// calibration scanner model, held against its truth: shared by the CIS basic run, the
// colour task's run and the whole runs.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "testing/calibration_scanner_model.h"
#include "testing/it8_target.h"
#include "testing/software_scanner_firmware.h"

namespace qx::testing {

// `values`: the CalibrateBasic section of the result file.
inline void ExpectCisBasicHoldsTheTruth(CalibrationScannerModel& model, std::map<std::string, std::string>& values) {
  const auto number = [&](const std::string& key) {
    EXPECT_EQ(values.count(key), 1u) << key;
    return values.count(key) != 0 ? std::stoi(values[key]) : -1;
  };
  const int cameras = static_cast<int>(model.Truth().cameras.size());
  ASSERT_EQ(number("CameraCount"), cameras);
  // CIS start/stop of every mode: each camera's first and last image pixel, which the
  // model's cameras put where the design's image area lies, within a pixel.
  CConfMgr& design = model.Firmware().Model();
  const int modes = number("UseModeCount");
  ASSERT_GT(modes, 0);
  for (int m = 0; m < modes; ++m) {
    const int dpi = number("UseMode" + std::to_string(m));
    for (int c = 0; c < cameras; ++c) {
      const std::string at = "Resolution" + std::to_string(dpi) + "_Camera" + std::to_string(c) + "_";
      int first = 0, last = -1, count = 0;
      ASSERT_TRUE(design.GetAreaLayout(dpi, c, eIM, &first, &last, &count)) << at;
      EXPECT_NEAR(number(at + "Start"), first, 1) << at;
      EXPECT_NEAR(number(at + "Stop_"), last, 1) << at;
    }
  }
  // Light currents, gains and offsets as the scanner holds them after the run (the front
  // end keeps the last mode's), through the model's truth: the sheet's white (0.9) alike
  // in the three colours of a camera (within 3 %: the light-current search equalises the
  // colours through the currents, one gain record driving all three), within the
  // gain/offset calibration's wished range (200 to 250) in colour and gray, and alike
  // across the cameras (within 5 %: the truth's gains differ by up to 10 %); the dark
  // level above the calibration's floor of 4. The Miravo families' stepwise search
  // halves its gain step down to one code toward a white of 200 and stops there: within
  // 5 levels of 200 (a code moves a white of 200 by about 1.5 levels, the search's last
  // measurement is noisy by about a level).
  const bool stepwise = model.Family() == 15 || model.Family() == 16;
  const double whiteLow = stepwise ? 195.0 : 200.0, whiteHigh = stepwise ? 205.0 : 250.0;
  std::vector<double> whites;
  for (int c = 0; c < cameras; ++c) {
    double white[4] = {};
    for (int k = 0; k < 4; ++k) {
      white[k] = model.CameraLevel(c, k, 0.9);
      EXPECT_GE(white[k], whiteLow) << "camera " << c << " colour " << k;
      EXPECT_LE(white[k], whiteHigh) << "camera " << c << " colour " << k;
      EXPECT_GT(model.CameraLevel(c, k, 0.0), 4.0) << "camera " << c << " colour " << k;
    }
    const double mean = (white[0] + white[1] + white[2]) / 3;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(white[k], mean, 0.03 * mean) << "camera " << c << " colour " << k;
    whites.push_back(mean);
  }
  const double all = std::accumulate(whites.begin(), whites.end(), 0.0) / static_cast<double>(whites.size());
  for (int c = 0; c < cameras; ++c) EXPECT_NEAR(whites[static_cast<std::size_t>(c)], all, 0.05 * all) << c;
}

// The colour task's matrices against the model's colour distortion. The stored matrices
// keep 1/256 steps; the patches' printed bytes, the front end's 8-bit samples and noise and
// the gray scale's two patches that set each channel's black and white move the
// least-squares fit by about 0.01 more.
constexpr double kMatrixTolerance = 0.02;
// The result file shows each entry with three decimals.
constexpr double kShownMatrixTolerance = 0.0005 + 1e-9;

// A mode's matrix `stored`, as the scanner keeps it, undoes the truth's colour distortion
// (each entry of the distortion's inverse within kMatrixTolerance) and is what the result
// file's section `shown` says for the mode (its "CSC_<dpi>DPI_R<r>C<c>" keys); the largest
// entry's distance from the inverse.
inline double ExpectMatrixUndoesTheColourDistortion(const CalibrationScannerTruth& truth, int dpi,
                                                    const double stored[9],
                                                    const std::map<std::string, std::string>& shown) {
  double inverse[9];
  IT8InverseMatrix(truth.colourDistortion.data(), inverse);
  double worst = 0.0;
  for (int k = 0; k < 9; ++k) {
    EXPECT_NEAR(stored[k], inverse[k], kMatrixTolerance) << dpi << " dpi, entry " << k;
    worst = std::max(worst, std::fabs(stored[k] - inverse[k]));
    const std::string key =
        "CSC_" + std::to_string(dpi) + "DPI_R" + std::to_string(k / 3 + 1) + "C" + std::to_string(k % 3 + 1);
    const auto it = shown.find(key);
    EXPECT_NE(it, shown.end()) << key;
    if (it != shown.end()) {
      EXPECT_NEAR(std::stod(it->second), stored[k], kShownMatrixTolerance) << key;
    }
  }
  return worst;
}

// The 8.8 fixed-point bytes of a matrix coefficient as the scanner takes them: the
// coefficient times 256, rounded, as a big-endian two's-complement word.
inline Bytes Fixed88(const double m[9]) {
  Bytes out;
  for (int i = 0; i < 9; ++i) {
    const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(m[i] * 256.0)));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  return out;
}

}  // namespace qx::testing
