// The calibration optics model of the fake network scanner: the levels of its layout, and
// the scanner it answers for through the flat interface.

#include "testing/calibration_optics_model.h"

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_scanner.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::CalibrationOpticsModel;
using qx::testing::OpticsCameraLayout;
using qx::testing::StandardCameraLayout;

// At 600 dpi the strips are laid out back from the camera's end. The white one is 150 pixels wide
// and stops 10 short of pixel 1000, and the black one takes the 60 pixels before it. Without a
// black strip its first pixel is -1 and the usable part grows from 780 to 840.
TEST(CalibrationOpticsModelTest, StandardLayoutAt600Dpi) {
  const OpticsCameraLayout l = StandardCameraLayout(1000, 600);
  EXPECT_EQ(l.whiteEnd, 990);
  EXPECT_EQ(l.whiteFirst, 840);
  EXPECT_EQ(l.blackEnd, 840);
  EXPECT_EQ(l.blackFirst, 780);
  EXPECT_EQ(l.usableEnd, 780);
  const OpticsCameraLayout n = StandardCameraLayout(1000, 600, false);
  EXPECT_EQ(n.blackFirst, -1);
  EXPECT_EQ(n.usableEnd, 840);
}

// A level is reflectance times light plus the offset of 4. Light(128, 255) is about 220.5, so
// paper at pixel 100 reads 0.85 x 220.5 + 4, about 191.4. Pixel 2 lies in the covered range 0 to 4
// and gives the bare offset, while the saturated column reads 255 whatever the light.
TEST(CalibrationOpticsModelTest, LevelsPerRegionParityAndLamp) {
  OpticsCameraLayout l = StandardCameraLayout(1200, 600);
  l.ccdBlackFirst = 0;
  l.ccdBlackEnd = 4;
  l.saturatedColumns = {500};
  CalibrationOpticsModel m({l, l});
  const double light = CalibrationOpticsModel::Light(128, 255);
  EXPECT_NEAR(light, 255.0 * (1.0 - std::exp(-2.0)), 1e-9);
  EXPECT_DOUBLE_EQ(CalibrationOpticsModel::Light(0, 255), 0.0);
  EXPECT_NEAR(CalibrationOpticsModel::Light(128, 51), light / 5.0, 1e-9);
  struct Case {
    int pixel;
    double expected;
  } cases[] = {{2, 4.0}, {100, 0.85 * light + 4.0}, {500, 255.0}, {1000, 0.03 * light + 4.0},
               {1100, 0.90 * light + 4.0}, {1195, 0.85 * light + 4.0}};
  for (const Case& c : cases) EXPECT_NEAR(m.Level(1, 0, c.pixel), c.expected, 1e-9) << c.pixel;
  // Gain and offset are set per camera, colour and pixel parity: odd pixel 101 takes the new pair
  // while even pixel 100 keeps the old one. The gain scales the light alone, not the offset.
  m.SetGain(0, 2, 1, 0.5);
  m.SetOffset(0, 2, 1, 10.0);
  EXPECT_NEAR(m.Level(0, 2, 101), 0.5 * 0.85 * light + 10.0, 1e-9);
  EXPECT_NEAR(m.Level(0, 2, 100), 0.85 * light + 4.0, 1e-9);
  // Gray is lit by the green LEDs.
  m.SetCurrent(0, 1, 0);
  EXPECT_NEAR(m.Level(0, 3, 100), 4.0, 1e-9);
  EXPECT_NEAR(m.Level(0, 0, 100), 0.85 * light + 4.0, 1e-9);
  m.SetLampOff(true);
  EXPECT_NEAR(m.Level(0, 0, 100), 4.0, 1e-9);
}

// Pixel 1100 lies in the dead sub-CIS 11 and falls to the bare offset, while pixel 500 stays lit.
TEST(CalibrationOpticsModelTest, DeadSubCisAndLineLayout) {
  OpticsCameraLayout l = StandardCameraLayout(1200, 600);
  l.deadSubCis = 11;
  CalibrationOpticsModel m({l});
  EXPECT_NEAR(m.Level(0, 1, 500), 0.85 * CalibrationOpticsModel::Light(128, 255) + 4.0, 1e-9);
  EXPECT_NEAR(m.Level(0, 1, 1100), 4.0, 1e-9);
  const Bytes rgb = m.Line(true);
  ASSERT_EQ(rgb.size(), 3600u);
  // RGB lines are interleaved by pixel, so byte 3 x 100 + 1 is the green of pixel 100, rounded
  // from its level.
  EXPECT_EQ(rgb[3 * 100 + 1], static_cast<std::uint8_t>(std::lround(m.Level(0, 1, 100))));
  EXPECT_EQ(m.Line(false, 3).size(), 1200u);
}

// Two models with the same seed must give identical bytes. Averaging one pixel over 50 lines
// shrinks independent noise about sevenfold, which is why a tolerance of 1.0 is enough for the
// mean.
TEST(CalibrationOpticsModelTest, NoiseIsSeededAndCentred) {
  const OpticsCameraLayout l = StandardCameraLayout(1200, 600);
  CalibrationOpticsModel a({l}, 7), b({l}, 7);
  a.SetNoise(2.0);
  b.SetNoise(2.0);
  const Bytes x = a.Lines(50, false, 1), y = b.Lines(50, false, 1);
  EXPECT_EQ(x, y);
  double sum = 0.0;
  for (int i = 0; i < 50; ++i) sum += x[static_cast<std::size_t>(i * 1200 + 100)];
  EXPECT_NEAR(sum / 50.0, a.Level(0, 1, 100), 1.0);
}

// Two cameras of 100 pixels make RGB lines of 600 bytes. The queued short reads are served first
// and do not use up the three lines: 1200 and 600 bytes still follow. After them a read has no
// value at all, unlike the queued empty read, until an observed scan command starts the lines
// again.
TEST(CalibrationOpticsModelTest, ReadsWholeLinesShortAndEmptyOnDemand) {
  CalibrationOpticsModel m({StandardCameraLayout(100, 300), StandardCameraLayout(100, 300)});
  m.SetScanLines(3);
  m.QueueShortRead(0);
  m.QueueShortRead(250);
  EXPECT_EQ(m.Read(10000)->size(), 0u);
  EXPECT_EQ(m.Read(10000)->size(), 250u);  // part of one line
  EXPECT_EQ(m.Read(1300)->size(), 1200u);  // two whole RGB lines of 600 bytes
  EXPECT_EQ(m.Read(10000)->size(), 600u);
  EXPECT_FALSE(m.Read(10000).has_value());
  qx::testing::ReceivedCommand scan;
  scan.cdb[0] = 0x1B;
  m.Observe(scan);
  EXPECT_TRUE(m.Read(600).has_value());
}

class OpticsModelScannerTest : public qx::testing::CalibrationScannerTest {};

// The model has to be attached to the fake before the scanner sends its first command, since the
// replies checked here come from it.
TEST_F(OpticsModelScannerTest, AnswersTheScannerThroughTheFake) {
  auto model = qx::testing::MakeOpticsModel({StandardCameraLayout(300, 300), StandardCameraLayout(200, 300)});
  model->Attach(fake);
  CScanner scanner{clock};
  scanner.SetScannerHandle(handle);
  Bytes c1(255, 0);
  c1[3] = 250;
  c1[19] = 2;
  c1[66] = 80;
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  int pixels[8] = {};
  ASSERT_EQ(scanner.GetCameraPixels(pixels, 8), 0);
  EXPECT_EQ(pixels[0], 300);
  EXPECT_EQ(pixels[1], 200);

  // A written light buffer lights the cameras and reads back.
  unsigned char light[64] = {};
  // Each camera takes eight bytes of the light buffer, so camera B's red sits at 8 + 1 where
  // camera A's is at 1.
  light[1] = 0;       // camera A red off
  light[3] = 200;     // camera A green
  light[8 + 1] = 64;  // camera B red
  ASSERT_EQ(scanner.SetLightCurrent(light, true), 0);
  EXPECT_EQ(model->Current(0, 0), 0);
  EXPECT_EQ(model->Current(0, 1), 200);
  EXPECT_EQ(model->Current(1, 0), 64);
  unsigned char back[64] = {};
  ASSERT_EQ(scanner.GetLightCurrent(back), 0);
  EXPECT_EQ(Bytes(back, back + 64), Bytes(light, light + 64));

  // A gray window of 2 lines, lamp off: the lines carry the offset only.
  scanner.m_bWindowBit5 = true;
  // The two cameras give 300 + 200 pixels, so two gray lines are 1000 bytes even though the read
  // asks for 2000.
  ASSERT_EQ(scanner.SetWindow(kScanModeGray, 300, 0, 0, 6000, 8, 0, 1000, 0, 0, 0, 0, 20), 0);
  EXPECT_FALSE(model->Rgb());
  ASSERT_EQ(scanner.SendScanCommand(0xE0), 0);
  unsigned char buf[2000] = {};
  int got = 0;
  scanner.m_ScannerInterface.ScanRead(buf, 2000, 0, 0, got);
  ASSERT_EQ(got, 1000);
  for (int i = 0; i < got; ++i) ASSERT_EQ(buf[i], 4) << i;
  EXPECT_NE(scanner.m_ScannerInterface.ScanRead(buf, 2000, 0, 0, got), 0);  // end of the window
}

}  // namespace
