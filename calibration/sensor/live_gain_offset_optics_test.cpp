// The live gain/offset loop on the fake scanner's optics model: the model's front end
// follows the gain/offset blocks the calibration writes, so learning sees its own step
// and the adjustment passes must settle on the targets.

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "calibration/sensor/live_gain_offset.h"
#include "testing/calibration_optics_model.h"
#include "testing/live_gain_offset_fixture.h"

namespace {

constexpr int kPixels = 1500;
constexpr int kDpi = 600;

class LiveGainOffsetOpticsTest : public qx::testing::LineScanTest {
 protected:
  void SetUp() override {
    LineScanTest::SetUp();
    auto layout = qx::testing::StandardCameraLayout(kPixels, kDpi);
    layout.ccdBlackFirst = 10;
    layout.ccdBlackEnd = 41;
    model = qx::testing::MakeOpticsModel({layout, layout}, 67);
    model->SetNoise(1.0);
    // Camera B's colours weaker than camera A's.
    for (int k = 0; k < 3; ++k)
      for (int parity = 0; parity < 2; ++parity) model->SetGain(1, k, parity, 0.8 + 0.05 * k);
    model->Attach(fake);
    model->FollowFrontEnd(true);
  }
  // The next line the model delivers, as the scan splits it.
  void NextLine(bool rgb) {
    const qx::testing::Bytes line = model->Line(rgb);
    const int bpp = rgb ? 3 : 1;
    Feed(rgb, kDpi, {kPixels, kPixels}, [&](int camera, int x, int colour) {
      return line[static_cast<std::size_t>(bpp * (camera * kPixels + x) + (rgb ? colour : 0))];
    });
  }
  // The model's noiseless mean over camera-relative pixels [first, end).
  double Mean(int camera, int colour, int first, int end) const {
    double sum = 0.0;
    for (int x = first; x < end; ++x) sum += std::clamp(model->Level(camera, colour, x), 0.0, 255.0);
    return sum / (end - first);
  }

  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
};

TEST_F(LiveGainOffsetOpticsTest, TheColourLoopSettlesOnTheTargets) {
  CLiveGainOffset lgo(&scanner);
  int calls = 0;
  bool done = false;
  // The basic calibration's rule: done once past 30 calibrating calls and a pass asked
  // no change; its loop limit is 5000.
  while (calls < 5000 && !done) {
    NextLine(true);
    ASSERT_EQ(lgo.Do(&scan), 0u) << calls;
    ++calls;
    done = lgo.m_iCall_Calibrating > 30 && lgo.Done(&scan);
  }
  ASSERT_TRUE(done) << calls;
  CLiveGainOffset_Data* data = lgo.GetActual(&scan);
  EXPECT_EQ(data->m_iCallDelay[1], 15);
  for (int camera = 0; camera < 2; ++camera) {
    for (int colour = 0; colour < 3; ++colour) {
      const double black = Mean(camera, colour, 15, 36);
      const double white = Mean(camera, colour, 700, 800);
      EXPECT_LE(std::abs(black - 10.0), 4.5) << camera << colour;
      EXPECT_LE(std::abs(white - 200.0), 7.5) << camera << colour;
    }
  }
  for (int c = 0; c < 2; ++c) EXPECT_FALSE(CCamera::GetGlobalCameraFailed(c));
}

}  // namespace
