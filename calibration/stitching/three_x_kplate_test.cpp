/*
 * Exercises the K-plate search, averaging and saving against a simulated scanner, and checks
 * stored values, return codes and the exact bytes sent. One fixture feeds a computed gray line, so
 * each expected pixel can be worked out by hand; the other runs a real scan loop over an optics
 * model with CCD black, K-plates and short reads. The K-plate object lives through a whole test,
 * so later steps often rely on areas, sums or counts left by earlier ones. Scanner replies and
 * layout fields must be set before the call that reads them.
 */
#include "calibration/stitching/three_x_kplate.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/calibration_log_capture.h"
#include "testing/calibration_optics_model.h"
#include "testing/live_gain_offset_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::WriteBufferCommand;
using Commands = std::vector<std::string>;

// Absolute positions are camera x 1500 + relative pixel: camera B starts at 1500 and the
// two-camera line ends at 2999.
constexpr int kPixels = 1500;
const std::vector<int> kTwo = {kPixels, kPixels};

// The saving methods return mapped results, so their numeric error ids go through this; the Find
// methods return ERROR_3X_K_NOT_FOUND directly.
int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// A gray line of two cameras: CCD black (camera-relative 10..40) at 5, white elsewhere,
// dark dips (absolute first pixel, width) at 20.
struct KPlateLine {
  int white = 200;
  // Used for the CCD black window and for the dips alike, so with white 200 the halfway limit of
  // the line search is (5 + 200) / 2 = 102.
  int black = 5;
  std::vector<std::pair<int, int>> dips;
  std::vector<int> bright = {};  // pixels kept white inside dips
  // The third argument is ignored, so one pattern serves whatever it selects. The order of the
  // tests matters: CCD black wins over everything, and a bright pixel wins over the dip around it.
  int operator()(int camera, int x, int) const {
    // Relative to the camera, so camera B's black window lies at absolute 1510 to 1540.
    if (x >= 10 && x <= 40) return black;
    const int p = camera * kPixels + x;
    for (int b : bright)
      if (p == b) return white;
    for (const auto& [first, width] : dips)
      if (p >= first && p < first + width) return black;
    return white;
  }
};

class KPlateTest : public qx::testing::LineScanTest {
 protected:
  // Describes a two-camera scanner, feeds the line and searches at the outer camera of the given
  // side. It uses the fixture's kplate, so a failed search leaves the values of an earlier call in
  // place.
  int Position(const KPlateLine& line, int dpi, _e3X_Side side = X3_LEFT) {
    Describe(2, 12, {{1, dpi}}, dpi);
    Feed(false, dpi, kTwo, line);
    return kplate.Find_Position(&scan, side == X3_LEFT ? 0 : 1, side);
  }
  C3X_KPlate kplate;
};

TEST_F(KPlateTest, ResetValues) {
  EXPECT_EQ(kplate.m_dKPlateBlackMaxVal, 50.0);
  EXPECT_EQ(kplate.m_iExpectedStableCount, -1);
  EXPECT_EQ(kplate.m_dLines_Center[1][1], -1.0);
  EXPECT_EQ(kplate.m_iStop_EndCamera, -1);
  EXPECT_EQ(kplate.m_iBlackPatchIntensity_Count[7][3], 0);
  // The black maximum is a setting and has to survive Reset(), while the found position must
  // return to -1.
  kplate.m_dKPlateBlackMaxVal = 15.0;
  kplate.m_iStart_Camera_A = 4;
  kplate.Reset();
  EXPECT_EQ(kplate.m_dKPlateBlackMaxVal, 15.0);
  EXPECT_EQ(kplate.m_iStart_Camera_A, -1);
}

TEST_F(KPlateTest, TheLeftAreaEndsAtTheThirdDip) {
  const KPlateLine line{.dips = {{100, 4}, {150, 4}, {200, 4}}};
  EXPECT_EQ(Position(line, 600), 0);
  // The area begins five pixels after the last CCD black pixel, 40, and its stop is the first dark
  // pixel of the third dip.
  EXPECT_EQ(kplate.m_iStart_Camera_A, 45);
  EXPECT_EQ(kplate.m_iStop_Camera_A, 200);
}

TEST_F(KPlateTest, TheRightAreaStartsAtTheThirdDipFromTheLineEnd) {
  const KPlateLine line{.dips = {{2900, 4}, {2850, 4}, {2800, 4}}};
  EXPECT_EQ(Position(line, 600, X3_RIGHT), 0);
  // Coming from the line end, the third dip (2800 to 2803) is met at its last pixel, hence 2803
  // rather than 2800.
  EXPECT_EQ(kplate.m_iStart_EndCamera, 2800 + 3);
  EXPECT_EQ(kplate.m_iStop_EndCamera, 2999);
}

TEST_F(KPlateTest, ADipNeedsResolutionOver125DarkPixels) {
  // The minimum width is the integer quotient of resolution and 125: 300 gives 2, 600 gives 4
  // (from 4.8) and 1200 gives 9 (from 9.6). One pixel less must fail.
  for (const auto& [dpi, n] : {std::pair{300, 2}, std::pair{600, 4}, std::pair{1200, 9}}) {
    C3X_KPlate fresh;
    const KPlateLine enough{.dips = {{100, n}, {150, n}, {200, n}}};
    Describe(2, 12, {{1, dpi}}, dpi);
    Feed(false, dpi, kTwo, enough);
    EXPECT_EQ(fresh.Find_Position(&scan, 0, X3_LEFT), 0) << dpi;
    EXPECT_EQ(fresh.m_iStop_Camera_A, 200) << dpi;
    const KPlateLine narrow{.dips = {{100, n - 1}, {150, n - 1}, {200, n - 1}}};
    // The same object searches again, so the stop of 200 checked below can only come from the
    // successful search before.
    Feed(false, dpi, kTwo, narrow);
    EXPECT_EQ(fresh.Find_Position(&scan, 0, X3_LEFT), ERROR_3X_K_NOT_FOUND) << dpi;
    // Earlier values stay.
    EXPECT_EQ(fresh.m_iStop_Camera_A, 200) << dpi;
  }
}

TEST_F(KPlateTest, ABrightGapOfOneOrTwoPixelsKeepsADip) {
  // With a gap of 3 the first line splits into 100..103 and 107..111. Both parts reach the four
  // dark pixels needed at 600 dpi and count as two dips, so the third dip is the one at 150.
  // Smaller gaps leave one dip and the stop stays at 200.
  for (const auto& [gap, stop] : {std::pair{1, 200}, std::pair{2, 200}, std::pair{3, 150}}) {
    // A dark line of 12 pixels with a bright gap from its fifth pixel.
    KPlateLine line{.dips = {{100, 12}, {150, 10}, {200, 10}}};
    for (int i = 0; i < gap; ++i) line.bright.push_back(104 + i);
    EXPECT_EQ(Position(line, 600), 0) << gap;
    EXPECT_EQ(kplate.m_iStop_Camera_A, stop) << gap;
  }
}

TEST_F(KPlateTest, AContrastBelowFifteenFindsNothing) {
  qx::testing::CalibrationLogCapture log;
  KPlateLine line{.white = 21, .black = 0, .dips = {{100, 4}, {150, 4}, {200, 4}}};
  EXPECT_EQ(Position(line, 600), ERROR_3X_K_NOT_FOUND);
  EXPECT_TRUE(log.Has("C3X_KPlate::Find_Position ERROR_3X_K_NOT_FOUND (iLimit)"));
  EXPECT_TRUE(log.Has("iBlack[15..34] 0, iWhite[46..66] 21, iLimit 14"));
  // Only the white level changes: 21 gave the limit 14, one short of what is needed, and 23 is
  // enough.
  line.white = 23;
  EXPECT_EQ(Position(line, 600), 0);
}

TEST_F(KPlateTest, WindowsOutsideTheLineOrEmptyFindNothing) {
  const KPlateLine line{.dips = {{100, 4}, {150, 4}, {200, 4}}};
  // No dips before the search bound.
  EXPECT_EQ(Position(KPlateLine{}, 600), ERROR_3X_K_NOT_FOUND);
  // The layout changes add up from here on: each later case keeps what the earlier ones set.
  scanner.blackStop[0] = 20;  // a black window of fewer than one pixel
  EXPECT_EQ(Position(line, 600), ERROR_3X_K_NOT_FOUND);
  // Far beyond the 3000 pixels of the line.
  scanner.blackStart[0] = 60000;
  scanner.blackStop[0] = 60040;
  EXPECT_EQ(Position(line, 600), ERROR_3X_K_NOT_FOUND);
  // The stop is still 60040, so the window now exceeds the line at both ends.
  scanner.blackStart[0] = -100;
  EXPECT_EQ(Position(line, 600), ERROR_3X_K_NOT_FOUND);
  // Cameras are numbered 0 to 7, so 8 is the first index out of range.
  EXPECT_EQ(kplate.Find_Position(&scan, 8, X3_LEFT), ERROR_3X_K_NOT_FOUND);
  EXPECT_EQ(kplate.m_iStop_Camera_A, -1);
}

TEST_F(KPlateTest, FindLinesTakesTheTwoLinesOfTheArea) {
  const KPlateLine line{.dips = {{100, 4}, {150, 4}, {200, 4}}};
  // Find_Lines searches inside the area that Find_Position stored, so the position has to be found
  // first.
  ASSERT_EQ(Position(line, 600), 0);
  EXPECT_EQ(kplate.Find_Lines(&scan, 0, X3_LEFT, 1), 0);
  // The dip covers 100 to 103, and its centre is the midpoint of the two edges, about 99.503 and
  // 103.497.
  EXPECT_DOUBLE_EQ(kplate.m_dLines_Center[0][0], 101.5);
  // Limit (5 + 200) / 2 = 102; the edges are where the line crosses it.
  EXPECT_NEAR(kplate.m_dLines_Start[0][0], 99.0 + 98.0 / 195.0, 1e-9);
  // The rising edge lies between pixel 103 (5) and pixel 104 (200): 102 - 5 = 97 of the 195
  // levels.
  EXPECT_NEAR(kplate.m_dLines_Stop[0][0], 103.0 + 97.0 / 195.0, 1e-9);
  EXPECT_DOUBLE_EQ(kplate.m_dLines_Center[0][1], 151.5);
  // The right K-plate was never found: its area lies outside the line.
  EXPECT_EQ(kplate.Find_Lines(&scan, 1, X3_RIGHT, 1), ERROR_3X_K_NOT_FOUND);
  EXPECT_EQ(kplate.m_dLines_Center[1][0], -1.0);
  // An area of white only holds no line.
  kplate.m_iStart_EndCamera = 2000;
  kplate.m_iStop_EndCamera = 2100;
  EXPECT_EQ(kplate.Find_Lines(&scan, 1, X3_RIGHT, 1), ERROR_3X_K_NOT_FOUND);
  // One past the last pixel, 2999; the part inside the line is still only white.
  kplate.m_iStop_EndCamera = 3000;
  EXPECT_EQ(kplate.Find_Lines(&scan, 1, X3_RIGHT, 1), ERROR_3X_K_NOT_FOUND);
}

// Counts of zero are raised to 1 in the object itself, which avoids a division by zero and leaves
// the means at 0. The commands go out in a fixed order: left intensities, right intensities, then
// black levels with four 16-bit values per camera.
TEST_F(KPlateTest, SavingIntensitiesWithoutDataWritesZerosWithCountsOne) {
  const std::size_t mark = CommandCount();
  EXPECT_EQ(kplate.Save_WhitePatchIntensity(&scanner), 0);
  EXPECT_EQ(SentFrom(mark),
            (Commands{WriteBufferCommand(0xEB, 0, {0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}),
                      WriteBufferCommand(0xEB, 0, {0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}),
                      WriteBufferCommand(0xEB, 0, Bytes{0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}));
  EXPECT_EQ(kplate.m_iWhitePatchIntensity_Count[1][3], 1);
  EXPECT_EQ(kplate.m_iBlackPatchIntensity_Count[0][0], 1);
  EXPECT_EQ(kplate.m_iBlackPatchIntensity_Count[0][3], 1);
}

TEST_F(KPlateTest, IntensitiesAreMeansAndBlackAtTheMaximumPasses) {
  kplate.m_dWhitePatchIntensity_Sum[0][0] = 400.5;
  kplate.m_iWhitePatchIntensity_Count[0][0] = 2;
  kplate.m_dBlackPatchIntensity_Sum[1][2] = 100.0;
  kplate.m_iBlackPatchIntensity_Count[0][0] = 2;
  const auto sent = Issued([&] { EXPECT_EQ(kplate.Save_WhitePatchIntensity(&scanner), 0); });
  ASSERT_EQ(sent.size(), 3u);
  // Values are sent in 1/256 steps, high byte first: 400.5 / 2 = 200.25, times 256 is 51264 or
  // 0xC840.
  EXPECT_EQ(sent[0], WriteBufferCommand(0xEB, 0, {0x00, 0x01, 0xC8, 0x40, 0, 0, 0, 0, 0, 0}));
  // Camera B blue: 100 / camera A's red count = 50.0, exactly the maximum.
  const Bytes black = CommandsFrom(CommandCount() - 1).front().data;
  // Two header bytes, then four two-byte colours per camera: camera B blue starts at 2 + (4 + 2) x
  // 2 = 14.
  EXPECT_EQ(Bytes(black.begin() + 14, black.begin() + 16), (Bytes{0x32, 0x00}));
  EXPECT_FALSE(CCamera::GetGlobalCameraFailed(1));
  kplate.m_dBlackPatchIntensity_Sum[1][3] = 50.5;  // mono over its own count, 1
  const auto failed = Issued([&] { EXPECT_EQ(kplate.Save_WhitePatchIntensity(&scanner), Code(990)); });
  EXPECT_EQ(failed.size(), 2u);  // the intensities, no black levels
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
}

TEST_F(KPlateTest, SaveStartStopChecksTheAreasAgainstTheCameras) {
  // Camera A from 300, camera B up to 1400 (relative to its first pixel).
  fake.SetReadBufferData(0x92, {0x01, 0x2C, 0x05, 0xDC, 0x00, 0x0A, 0x05, 0x78});
  Feed(false, 600, kTwo, KPlateLine{});
  kplate.m_iStart_Camera_A = 100;
  kplate.m_iStop_Camera_A = 199;
  kplate.m_iStart_EndCamera = 2950;
  kplate.m_iStop_EndCamera = 2999;
  // Each area is sent as a camera-relative start and a length: 100 to 199 gives 100 and 100, while
  // 2950 to 2999 gives 2950 - 1500 = 1450 (0x05AA) and 50.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(kplate.Save_StartStop(&scan), 0); }),
            (Commands{qx::testing::ReadBufferCommand(0x92, 0, 8),
                      WriteBufferCommand(0xEB, 0, {0x00, 0x02, 0x00, 0x64, 0x00, 0x64}),
                      WriteBufferCommand(0xEB, 0, {0x00, 0x04, 0x05, 0xAA, 0x00, 0x32})}));
  // Past camera A's start pixel of 300, so the left K-plate would reach into the image range.
  kplate.m_iStop_Camera_A = 301;
  EXPECT_EQ(kplate.Save_StartStop(&scan), Code(1029));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(0));
  kplate.m_iStop_Camera_A = 199;
  // Relative pixel 1399 still falls within camera B's range up to 1400.
  kplate.m_iStart_EndCamera = 1500 + 1399;
  EXPECT_EQ(kplate.Save_StartStop(&scan), Code(1029));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
  // The one-camera family 11 moves the areas off the cameras instead.
  CCamera::ResetGlobalCameraFailed();
  Describe(2, 11, {{1, 600}}, 600);
  // Both areas now overlap the cameras, as the right start is still 2899. The left stop becomes
  // 299, giving length 200; the right start becomes 1410 (0x0582), giving length 90.
  kplate.m_iStop_Camera_A = 301;
  EXPECT_EQ(Issued([&] { EXPECT_EQ(kplate.Save_StartStop(&scan), 0); }),
            (Commands{qx::testing::ReadBufferCommand(0x92, 0, 8),
                      WriteBufferCommand(0xEB, 0, {0x00, 0x02, 0x00, 0x64, 0x00, 0xC8}),
                      WriteBufferCommand(0xEB, 0, {0x00, 0x04, 0x05, 0x82, 0x00, 0x5A})}));
  // The moved edge is stored in the object too, not just sent.
  EXPECT_EQ(kplate.m_iStop_Camera_A, 299);
  EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
}

TEST_F(KPlateTest, CorrectionShiftsEveryCameraByTheCentreError) {
  fake.SetReadBufferData(0x92, {0x00, 0x64, 0x05, 0xDC, 0x00, 0x0A, 0x05, 0x78});
  fake.SetReadBufferData(0xEB, {0x00, 0x0B, 0x00, 0x14});  // left-to-zero offset 20
  kplate.m_dLines_Center[0][0] = 101.5;  // 102: an error of 102 + 20 - 100
  const auto sent = Issued([&] { EXPECT_EQ(kplate.CorrectImagePixelStartStop(&scanner), 0); });
  ASSERT_FALSE(sent.empty());
  // The error of 22 is added to start and stop alike, which keeps the widths: 100..1500 becomes
  // 122..1522 and 10..1400 becomes 32..1422.
  EXPECT_EQ(sent.back(), WriteBufferCommand(0x92, 0, {0x00, 0x7A, 0x01, 0x05, 0xF2, 0x01, 0x00, 0x20, 0x01, 0x05,
                                                      0x8E, 0x01}));
  // The error is now 50 + 20 - 100 = -30, and no corrected pixels are written.
  kplate.m_dLines_Center[0][0] = 50.0;
  EXPECT_TRUE(Issued([&] { kplate.CorrectImagePixelStartStop(&scanner); }).size() == 2u);  // reads only
  // A left-to-zero offset of 0 ends the correction after that one read, before the camera pixels
  // are requested.
  fake.SetReadBufferData(0xEB, {0x00, 0x0B, 0x00, 0x00});
  EXPECT_EQ(Issued([&] { kplate.CorrectImagePixelStartStop(&scanner); }).size(), 1u);
}

TEST_F(KPlateTest, OneCameraIsCentredBetweenTheKPlates) {
  Describe(1, 11, {{1, 100}}, 100);
  fake.SetReadBufferData(0x92, {0x00, 0x64, 0x05, 0xDC});
  // The centre is halfway between the inner edges of the two K-plates: (60 + 2000) / 2 = 1030.
  scanner.kPlateStop[0] = 60;
  scanner.kPlateStart[1] = 2000;
  const auto sent = Issued([&] { EXPECT_EQ(kplate.SaveCenteredStartStop(&scanner), 0); });
  // mid 1030: 1030 - 900 = 130 and 1030 + 900 - 1 = 1929.
  EXPECT_EQ(sent.back(), WriteBufferCommand(0x92, 0, {0x00, 0x82, 0x01, 0x07, 0x89, 0x01}));
  scanner.kPlateStart[1] = 1800;  // mid 930: the stop 1829 reaches the right K-plate
  EXPECT_EQ(kplate.SaveCenteredStartStop(&scanner), Code(1029));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(0));
  scanner.kPlateStart[1] = 2000;
  // The middle is now 1100 and the start 1100 - 900 = 200, equal to the left K-plate's stop.
  // Touching it is already an error.
  scanner.kPlateStop[0] = 200;
  EXPECT_EQ(kplate.SaveCenteredStartStop(&scanner), Code(1029));
  Describe(2, 11, {{1, 100}}, 100);
  // With two cameras there is nothing to centre: success without a single command.
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(kplate.SaveCenteredStartStop(&scanner), 0); }).empty());
}

}  // namespace

namespace {

// Intensities over scans from the fake scanner's optics model.
class KPlateIntensityTest : public qx::testing::LineScanTest {
 protected:
  static constexpr int kCameraPixels = 400;
  // Sets up the inquiry pages, the optics model and the K-plate areas, which must be in place
  // before StartScan().
  void SetUp() override {
    LineScanTest::SetUp();
    Bytes c1(255, 0), c3(255, 0), c4(255, 0);
    c1[3] = c3[3] = c4[3] = 250;
    QX::PutBe32(&c1[4], 7);
    c1[8] = 1;
    c1[66] = 80;  // SET WINDOW block length
    c1[19] = 2;
    c1[128] = 12;
    QX::PutBe32(&c1[28], 2400);
    QX::PutBe32(&c3[8], 300);
    QX::PutBe32(&c4[36], 256);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
    auto layout = qx::testing::StandardCameraLayout(kCameraPixels, 300);
    layout.ccdBlackFirst = 10;
    // The end is exclusive, so the black pixels are 10 to 40; the K-plate ends below follow the
    // same rule.
    layout.ccdBlackEnd = 41;
    auto left = layout, right = layout;
    left.kPlateFirst = 50;
    left.kPlateEnd = 100;
    right.kPlateFirst = 300;
    right.kPlateEnd = 350;
    model = qx::testing::MakeOpticsModel({left, right}, 103);
    model->Attach(fake);
    // The areas are given directly instead of searched, with inclusive stops: the model's end of
    // 100 becomes 99, and camera B's pixels are moved by 400.
    kplate.m_iStart_Camera_A = 50;
    kplate.m_iStop_Camera_A = 99;
    kplate.m_iStart_EndCamera = kCameraPixels + 300;
    kplate.m_iStop_EndCamera = kCameraPixels + 349;
  }
  // Starts a gray continuous scan of the model.
  void StartScan() {
    // The reply holds the pixel count of each camera, 400, as 16 bits with the high byte first.
    fake.SetReadData(0xFF, 2, {kCameraPixels >> 8, kCameraPixels & 0xFF, kCameraPixels >> 8, kCameraPixels & 0xFF});
    ASSERT_EQ(scan.InitScan(kScanModeGray), 0);
  }

  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
  C3X_KPlate kplate;
};

TEST_F(KPlateIntensityTest, ElevenStableScansThenTwelveSummed) {
  qx::testing::CalibrationLogCapture log;
  kplate.m_iExpectedStableCount = 23;
  StartScan();
  kplate.Find_WhitePatchIntensity(&scan);
  // The loop counts from 0, so 22 is the 23rd scan: eleven to settle plus twelve summed. With 23
  // expected, no warning follows.
  EXPECT_TRUE(log.Has("iCount_loop 22, BlackLevelIsStableCount 23"));
  EXPECT_FALSE(log.Has("iCount_loop 23, BlackLevelIsStableCount 24"));
  EXPECT_EQ(log.Text().find("Warning: Check BlackPatchIntensity values above!"), std::string::npos);
  // Gray: only the mono colour, on both K-plates and in both cameras' CCD black.
  EXPECT_EQ(kplate.m_iWhitePatchIntensity_Count[0][3], 12);
  EXPECT_EQ(kplate.m_iWhitePatchIntensity_Count[1][3], 12);
  EXPECT_EQ(kplate.m_iWhitePatchIntensity_Count[0][1], 0);
  EXPECT_EQ(kplate.m_iBlackPatchIntensity_Count[1][3], 12);
  // The model: K-plate 0.5 x light + offset 4; CCD black the offset alone.
  const double kPlate = model->Level(0, 3, 60);
  EXPECT_NEAR(kplate.m_dWhitePatchIntensity_Sum[0][3] / 12, kPlate, 1.0);
  EXPECT_NEAR(kplate.m_dBlackPatchIntensity_Sum[1][3] / 12, 4.0, 1.0);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(kplate.Save_WhitePatchIntensity(&scanner), 0);
  ASSERT_EQ(CommandsFrom(mark).size(), 3u);
}

TEST_F(KPlateIntensityTest, ShortReadsRaiseTheStableCountButAddNothing) {
  qx::testing::CalibrationLogCapture log;
  kplate.m_iExpectedStableCount = 24;
  StartScan();
  // These fall in the settling scans, before any summing, so the twelve summed scans remain
  // complete. The stable count still ends at 23, and the expected 24 triggers the warning.
  for (int i = 0; i < 3; ++i) model->QueueShortRead(50);
  kplate.Find_WhitePatchIntensity(&scan);
  EXPECT_TRUE(log.Has("iCount_loop 22, BlackLevelIsStableCount 23"));
  EXPECT_EQ(kplate.m_iWhitePatchIntensity_Count[0][3], 12);
  EXPECT_NE(log.Text().find("Warning: Check BlackPatchIntensity values above!"), std::string::npos);
}

TEST_F(KPlateIntensityTest, ACCDBlackExactlyAtTheMaximumIsStable) {
  qx::testing::CalibrationLogCapture log;
  // A black level equal to the maximum counts as stable in the scan loop, and the same limit must
  // also pass in the save.
  kplate.m_dKPlateBlackMaxVal = 4.0;  // the model's offset, without noise
  StartScan();
  kplate.Find_WhitePatchIntensity(&scan);
  EXPECT_TRUE(log.Has("iCount_loop 22, BlackLevelIsStableCount 23"));
  EXPECT_EQ(kplate.Save_WhitePatchIntensity(&scanner), 0);
}

TEST_F(KPlateIntensityTest, ABrightCCDBlackNeverSettlesAndFailsTheSave) {
  qx::testing::CalibrationLogCapture log;
  kplate.m_dKPlateBlackMaxVal = 3.0;  // below the model's offset of 4
  StartScan();
  kplate.Find_WhitePatchIntensity(&scan);
  // The loop ends after its 1002nd scan without summing.
  EXPECT_TRUE(log.Has("iCount_loop 1001, BlackLevelIsStableCount 0"));
  EXPECT_EQ(kplate.m_iBlackPatchIntensity_Count[0][3], 0);
  // Nothing was summed, so the mean would be 0 and pass. This sum, over a count raised from 0 to
  // 1, gives 4.0, above the maximum of 3.0.
  kplate.m_dBlackPatchIntensity_Sum[0][3] = 4.0;
  EXPECT_EQ(kplate.Save_WhitePatchIntensity(&scanner), Code(990));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(0));
}

}  // namespace
