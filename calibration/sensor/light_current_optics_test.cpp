// The light-current calibration end to end on the fake scanner's optics model: the LED
// currents the model is lit with follow the engine's writes, so the searches see their
// own effect and must settle.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/sensor/light_current_calibration.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/calibration_optics_model.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HexCommand;

constexpr int kPixels = 400;
constexpr int kDpi = 300;

class LightCurrentOpticsTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    CScanner::ResetProcessCaches();
    CCancel::Reset();
    CCamera::ResetGlobalCameraFailed();
    Bytes c1(255, 0), c3(255, 0), c4(255, 0);
    c1[3] = c3[3] = c4[3] = 250;
    QX::PutBe32(&c1[4], 7);
    c1[8] = 1;
    c1[66] = 80;  // SET WINDOW block length
    c1[19] = 2;
    QX::PutBe32(&c1[28], 2400);
    c1[128] = 255;
    QX::PutBe32(&c3[8], kDpi);
    QX::PutBe32(&c4[36], 256);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
    const auto layout = qx::testing::StandardCameraLayout(kPixels, kDpi);
    model = qx::testing::MakeOpticsModel({layout, layout}, 65);
    model->SetNoise(1.0);
    // Colour channels of unequal strength, and camera B weaker than camera A.
    const double gains[2][3] = {{1.0, 0.9, 1.1}, {0.8, 0.85, 0.95}};
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 3; ++k)
        for (int parity = 0; parity < 2; ++parity) model->SetGain(c, k, parity, gains[c][k]);
    model->Attach(fake);
    // The continuous scan keeps each camera's bytes of a line.
    fake.SetReadData(0xFF, 2, {3 * kPixels >> 8, 3 * kPixels & 0xFF, 3 * kPixels >> 8, 3 * kPixels & 0xFF});
    Bytes startStop;
    for (int c = 0; c < 2; ++c) startStop.insert(startStop.end(), {0, 10, 0, static_cast<std::uint8_t>(layout.usableEnd)});
    fake.SetReadBufferData(146, startStop);
    fake.SetReadBufferData(0xE0, {0x01, 0x2C});
    usableEnd = layout.usableEnd;
  }
  void TearDown() override {
    CCancel::Reset();
    CCamera::ResetGlobalCameraFailed();
    CScanner::ResetProcessCaches();
    CalibrationScannerTest::TearDown();
  }
  std::vector<std::string> Writes(int id) const {
    std::vector<std::string> out;
    for (const auto& c : fake.Commands())
      if (c.cdb[0] == 0x3B && c.cdb[2] == id) out.push_back(HexCommand(c));
    return out;
  }
  // The model's noiseless mean of a camera's usable pixels in one colour.
  double ModelMean(int camera, int colour) const {
    double sum = 0.0;
    for (int p = 10; p < usableEnd; ++p) sum += model->Level(camera, colour, p);
    return sum / (usableEnd - 10);
  }

  CScanner scanner{clock};
  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
  int usableEnd = 0;
};

TEST_F(LightCurrentOpticsTest, ConvergesAndWritesTheFinalAndPanchromaticCurrents) {
  CLightCurrentCalibration engine(&scanner);
  ASSERT_EQ(engine.DoCalibration(), 0);
  EXPECT_TRUE(engine.m_bLevelsOK);
  EXPECT_TRUE(engine.m_bBlackDone && engine.m_bMaximized && engine.m_bCoarseDone && engine.m_bFineDone);
  Bytes live(48, 0), light(64, 0), pan(48, 0);
  for (int c = 0; c < 2; ++c) {
    double v[3];
    double scale = 1.0;
    const double weight[3] = {0.3, 0.6, 0.1};
    for (int k = 0; k < 3; ++k) {
      const int current = engine.m_iLightCurrent[c][k];
      ASSERT_GE(current, 0);
      ASSERT_LE(current, 255);
      // The model is lit with the currents the engine wrote last.
      EXPECT_EQ(model->Current(c, k), current) << c << k;
      live[static_cast<std::size_t>(6 * c + 2 * k + 1)] = static_cast<std::uint8_t>(current);
      light[static_cast<std::size_t>(8 * c + 2 * k + 1)] = static_cast<std::uint8_t>(current);
      v[k] = current * weight[k];
      if (v[k] > 200.0) scale = std::min(scale, 200.0 / v[k]);
    }
    for (int k = 0; k < 3; ++k) {
      const double p = scale * v[k] * 0.75;
      const int rounded = static_cast<int>(p + 0.5);
      pan[static_cast<std::size_t>(6 * c + 2 * k + 1)] = static_cast<std::uint8_t>(rounded);
      EXPECT_EQ(engine.m_iPanchromatic[c][k], rounded);
    }
    // The three channels of each camera agree on the white patch's paper.
    const double r = ModelMean(c, 0), g = ModelMean(c, 1), b = ModelMean(c, 2);
    EXPECT_NEAR(r, g, 3.0) << c;
    EXPECT_NEAR(g, b, 3.0) << c;
    EXPECT_GT(std::min({r, g, b}), 150.0) << c;
  }
  const auto lives = Writes(0x1C);
  ASSERT_FALSE(lives.empty());
  EXPECT_EQ(lives.back(), qx::testing::WriteBufferCommand(0x1C, 0, live));
  const auto lights = Writes(0x18);
  ASSERT_EQ(lights.size(), 2u);  // zero currents before the black search, the result at the end
  EXPECT_EQ(lights.front(), qx::testing::WriteBufferCommand(0x18, 1, Bytes(64, 0)));
  EXPECT_EQ(lights.back(), qx::testing::WriteBufferCommand(0x18, 1, light));
  const auto pans = Writes(0x19);
  ASSERT_EQ(pans.size(), 2u);
  EXPECT_EQ(pans.back(), qx::testing::WriteBufferCommand(0x19, 1, pan));
  for (int c = 0; c < 8; ++c) EXPECT_FALSE(CCamera::GetGlobalCameraFailed(c)) << c;
}

TEST_F(LightCurrentOpticsTest, CancelGivesTheLampsBackTheCurrentsTheScannerHeld) {
  // The scanner held 128 on every channel before the run (the model's start); the black
  // search stores zero currents first, then the cancel is seen in its first scan.
  Bytes before(64, 0);
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) before[static_cast<std::size_t>(8 * c + 2 * k + 1)] = 128;
  CCancel::RequestCancel();
  CLightCurrentCalibration engine(&scanner);
  EXPECT_EQ(static_cast<std::uint32_t>(engine.DoCalibration()), 0x80370078u);
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(model->Current(c, k), 128) << c << k;
  const auto lights = Writes(0x18);
  ASSERT_EQ(lights.size(), 2u);
  EXPECT_EQ(lights.front(), qx::testing::WriteBufferCommand(0x18, 1, Bytes(64, 0)));
  EXPECT_EQ(lights.back(), qx::testing::WriteBufferCommand(0x18, 1, before));
}

}  // namespace
