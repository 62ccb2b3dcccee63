#pragma once

// The reference patches a CIS family measures on its pre-lines (the flat-bed family),
// as the basic calibration read them back from the scanner's patch-value buffer and wrote
// them into its result file, held against what the calibration scanner model's cameras
// send for its calibration strip: shared by the CIS basic run and the whole runs.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/calibration_scanner_model.h"
#include "testing/calibration_scanner_model_prelines.h"

namespace qx::testing {

// `values`: the CalibrateBasic section of the result file. Each key the section holds for
// a resolution ("%3.1f\t (low< x <high) OK"), per camera and channel (R, G, B and gray):
// the white patches right and left are the strip's bright area and the black patch its
// black area, as the camera sends them through the front end the run left (every mode
// keeps the same gain/offset words on the model), within a level; every value passed its
// limits.
inline void ExpectPreLinePatchesHoldTheTruth(CalibrationScannerModel& model, std::map<std::string, std::string>& values,
                                             int dpi) {
  constexpr double kLevel = 1.0;
  const int cameras = static_cast<int>(model.Truth().cameras.size());
  const char channels[4] = {'R', 'G', 'B', 'M'};
  struct tPatch {
    const char* format;
    double reflectance;
  };
  const tPatch patches[] = {{"BlackPatchValueRight_%d_Cam_%c_%c    ", ModelPreLineStrip::kBlack},
                            {"WhitePatchValueRight_%d_Cam_%c_%c    ", ModelPreLineStrip::kBright},
                            {"WhitePatchValueLeft_%d_Cam_%c_%c     ", ModelPreLineStrip::kBright}};
  // For the record: the measured values and their largest difference to the truth.
  std::string measured;
  double largest = 0.0;
  for (int c = 0; c < cameras; ++c)
    for (int k = 0; k < 4; ++k)
      for (const tPatch& patch : patches) {
        char key[64];
        std::snprintf(key, sizeof key, patch.format, dpi, 'A' + c, channels[k]);
        // The parser strips the key's padding.
        std::string name(key);
        name.erase(name.find_last_not_of(' ') + 1);
        ASSERT_EQ(values.count(name), 1u) << name;
        const std::string& text = values[name];
        EXPECT_NE(text.find(") OK"), std::string::npos) << name << " = " << text;
        const double value = std::stod(text), truth = model.CameraLevel(c, k, patch.reflectance);
        EXPECT_NEAR(value, truth, kLevel) << name;
        largest = std::max(largest, std::fabs(value - truth));
        char entry[64];
        std::snprintf(entry, sizeof entry, "%c%c %.1f/%.2f ", 'A' + c, channels[k], value, truth);
        measured += entry;
      }
  ::testing::Test::RecordProperty("patch_values_measured_truth", measured);
  ::testing::Test::RecordProperty("patch_largest_difference", std::to_string(largest));
}

}  // namespace qx::testing
