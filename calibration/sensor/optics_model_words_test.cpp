// The optics model's light levels, gain/offset words and camera counts, as the fake
// scanner's image source follows what the calibrations write.

#include <cmath>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/gain_offset.h"
#include "testing/calibration_optics_model.h"
#include "testing/sensor_calibration_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::CalibrationOpticsModel;

class OpticsModelWordsTest : public qx::testing::SensorCalibrationTest {
 protected:
  void SetUp() override {
    SensorCalibrationTest::SetUp();
    model = qx::testing::MakeOpticsModel({qx::testing::StandardCameraLayout(kPixels, kDpi),
                                          qx::testing::StandardCameraLayout(kPixels, kDpi)});
    model->Attach(fake);
  }
  std::shared_ptr<CalibrationOpticsModel> model;
};

TEST_F(OpticsModelWordsTest, LiveLevelsAlwaysAndTheLightBufferWhenAskedSetLevels) {
  Bytes live(48, 0);
  live[6 + 2 * 2 + 1] = 77;  // camera B, blue
  ASSERT_EQ(scanner.SetLiveLightLevels_RGB(live.data(), true), 0);
  EXPECT_EQ(model->LightLevel(1, 2), 77);
  EXPECT_EQ(model->Current(1, 2), 128);
  Bytes light(64, 0);
  light[8 + 1] = 99;  // camera B, red
  ASSERT_EQ(scanner.SetLightLevels(light.data(), true), 0);
  EXPECT_EQ(model->Current(1, 0), 99);  // currents by default
  model->SetLightBufferHoldsLevels(true);
  light[8 + 1] = 150;
  ASSERT_EQ(scanner.SetLightLevels(light.data(), true), 0);
  EXPECT_EQ(model->LightLevel(1, 0), 150);
  EXPECT_EQ(model->Current(1, 0), 99);
  Bytes back(64, 0);
  ASSERT_EQ(scanner.GetLightLevels(back.data()), 0);
  EXPECT_EQ(back, light);
}

TEST_F(OpticsModelWordsTest, GainOffsetWordsSetTheFrontEndAndReadBack) {
  CGainOffset values(2);
  values.Set_Gain(150, 80);
  values.Set_Offset(130, 100);
  values.At(1, CGainOffset::kGreen, CGainOffset::kOddOffset) = 170;
  // Not followed unless asked.
  ASSERT_EQ(scanner.CIS_SetGainOffset(&values), 0);
  model->SetLampOff(true);
  EXPECT_DOUBLE_EQ(model->Level(0, 0, 100), 4.0);
  model->FollowGainOffsetWords(true);
  ASSERT_EQ(scanner.CIS_SetGainOffset(&values), 0);
  EXPECT_DOUBLE_EQ(model->Level(0, 0, 100), 15.0);   // (130 x 0.5) - 50
  EXPECT_DOUBLE_EQ(model->Level(0, 3, 100), 0.0);    // gray offset word 100
  EXPECT_DOUBLE_EQ(model->Level(1, 1, 101), 35.0);   // odd pixel, word 170
  EXPECT_DOUBLE_EQ(model->Level(1, 1, 100), 15.0);
  model->SetLampOff(false);
  const double light = CalibrationOpticsModel::Light(128, 255);
  EXPECT_NEAR(model->Level(0, 2, 100), 1.5 * 0.85 * light + 15.0, 1e-9);
  CGainOffset read(2);
  ASSERT_EQ(scanner.CIS_GetGainOffset(&read), 0);
  EXPECT_EQ(read.At(1, CGainOffset::kGreen, CGainOffset::kOddOffset), 170);
  EXPECT_EQ(read.At(0, CGainOffset::kMono, CGainOffset::kEvenGain), 80);
  // One record for a colour scan: red's words drive green and blue.
  CalibrationOpticsModel::FrontEndWords words;
  words.redDrivesColour = true;
  model->FollowGainOffsetWords(true, words);
  ASSERT_EQ(scanner.CIS_SetGainOffset(&values), 0);
  model->SetLampOff(true);
  EXPECT_DOUBLE_EQ(model->Level(1, 1, 101), 15.0);
  // Each colour's own gains with the red record's offsets: green follows its gain word
  // alone, its offset stays red's.
  words.colourGains = true;
  model->FollowGainOffsetWords(true, words);
  model->SetLampOff(false);
  values.Set_Gain(60, 60);
  ASSERT_EQ(scanner.CIS_SetGainOffset(&values), 0);
  const double red = model->Level(1, 0, 100), green = model->Level(1, 1, 100);
  values.At(1, CGainOffset::kGreen, CGainOffset::kEvenGain) = 30;
  ASSERT_EQ(scanner.CIS_SetGainOffset(&values), 0);
  EXPECT_NEAR(model->Level(1, 1, 100) - 15.0, (green - 15.0) / 2, 1e-9);
  EXPECT_DOUBLE_EQ(model->Level(1, 0, 100), red);
  model->SetLampOff(true);
  EXPECT_DOUBLE_EQ(model->Level(1, 1, 101), 15.0);
}

// A window's lamp-off bits darken that scan; the settings as the next lit scan sees them
// (Drive without the window) keep the light, unless the lamp itself is off.
TEST_F(OpticsModelWordsTest, TheWindowsLampOffBitsHoldForItsScanOnly) {
  double slope = 0.0, offset = 0.0;
  scanner.m_bWindowBit5 = true;
  ASSERT_EQ(scanner.SetWindow(kScanModeGray, kDpi, 0, 0, 2400, 1200, 0, 0, 0, 0, 0, 4096, 255), 0);
  model->Drive(0, 1, 0, slope, offset);
  EXPECT_EQ(slope, 0.0);
  model->Drive(0, 1, 0, slope, offset, false);
  EXPECT_GT(slope, 0.0);
  model->SetLampOff(true);
  model->Drive(0, 1, 0, slope, offset, false);
  EXPECT_EQ(slope, 0.0);
}

TEST_F(OpticsModelWordsTest, CameraCountsFollowTheWindowInBytes) {
  model->SetCameraCountsInBytes(true);
  for (ScanModeType mode : {kScanModeColor, kScanModeGray}) {
    ASSERT_EQ(scanner.SetWindow(mode, kDpi, 0, 0, 2400, 1200, 0, 0, 0, 0, 0, 4096, 255), 0);
    int counts[8] = {};
    ASSERT_EQ(scanner.GetCameraPixels(counts, 8), 0);
    EXPECT_EQ(counts[1], mode == kScanModeColor ? 3 * kPixels : kPixels);
  }
}

}  // namespace
