// The lens correction and the carriage first-line calibration on the fake scanner: the
// scan window, the factors written (SEND 0x83 qualifier 2), the other CIS modes, the X
// scaling, and the basic calibration's two steps with their waits.

#include <gtest/gtest.h>

#include <memory>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "runtime/byte_order.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/first_line_band.h"
#include "testing/ruler_stripe.h"

namespace {

using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;

// Describes scanners to the fake and decodes the lens factors they were sent. The lens tests drive
// CLensCorrection directly, and BasicStepsTest builds on the same helpers for the whole steps.
class LensScannerTest : public qx::testing::BasicCalibrationTest {
 protected:
  // Page 0xC1 byte `byte` bit `bit`.
  void Flag(int byte, int bit, bool on) {
    // The page is read, changed in one bit and put back, so flags set earlier survive.
    auto page = scanner.m_InquiryPages.GetBuffer(0xC1);
    page[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(on ? page[static_cast<std::size_t>(byte)] | 1u << bit
                                                                        : page[static_cast<std::size_t>(byte)] & ~(1u << bit));
    scanner.m_InquiryPages.SetBuffer(0xC1, page);
  }
  // Two cameras of 2000 pixels at 200 dpi (25 cm each), lens correction supported.
  void TwoCameras(bool multiMode = false) {
    BasicScannerDescription d;
    d.pixels = {2000, 2000};
    d.resolution = 200;
    // 24000 / 1200 is 20 inches, or 4000 pixels at 200 dpi: the two cameras side by side.
    d.width1200 = 24000;
    d.bufferSize = 1 << 22;
    d.multiModeFirmware = multiMode;
    if (multiMode) d.modeDpi = {300, 600, 1200};
    Describe(d);
    Flag(86, 0, true);
    StartStop(0, 1999);
    // The ruler is scanned in gray: a byte a pixel.
    Bytes counts = {2000 >> 8, 2000 & 0xFF, 2000 >> 8, 2000 & 0xFF};
    // Each camera's count takes two bytes, high byte first; the unused entries up to 16 bytes are
    // zero.
    counts.resize(16, 0);
    fake.SetReadData(0xFF, 2, counts);
  }
  // The data of every SEND 0x83 qualifier 2 (lens factors), in order.
  std::vector<Bytes> FactorWrites() const {
    std::vector<Bytes> out;
    // The qualifier is split over command bytes 4 and 5, high byte first, so both are joined
    // before the comparison.
    for (const auto& c : CommandsOf(0x2A, 0x83))
      if ((c.cdb[4] << 8 | c.cdb[5]) == 2) out.push_back(c.data);
    return out;
  }
  // The records as the scanner takes them: a zero, the factor in 24 bits, the start pixel
  // in 32 bits, big-endian.
  static Bytes Records(const std::vector<int>& factors, const std::vector<int>& starts) {
    // Each record takes eight bytes. Factor 100000 (0x0186A0) with start 38 becomes 00 01 86 A0 00
    // 00 00 26.
    Bytes out;
    for (std::size_t i = 0; i < factors.size(); ++i) {
      const auto f = static_cast<std::uint32_t>(factors[i]);
      const auto s = static_cast<std::uint32_t>(starts[i]);
      out.insert(out.end(), {0, static_cast<std::uint8_t>(f >> 16), static_cast<std::uint8_t>(f >> 8),
                             static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(s >> 24),
                             static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 8),
                             static_cast<std::uint8_t>(s)});
    }
    return out;
  }
  std::unique_ptr<CLensCorrection> lens = std::make_unique<CLensCorrection>(clock);
};

TEST_F(LensScannerTest, TheRulerWindowFollowsResolutionKindFamilyAndTheSheet) {
  struct Case {
    int kind;
    int family;
    int resolution;
    bool rulerPatch;
    double top, height;
  };
  // The last two cases repeat earlier ones with a ruler patch on the sheet: the top moves to the
  // patch at 12.25, while the height still follows the kind and resolution.
  for (const Case& c : {Case{7, 255, 200, false, 19.0, 2.5}, Case{7, 255, 600, false, 19.5, 2.0},
                        Case{8, 255, 600, false, 18.5, 2.5}, Case{3, 255, 200, false, 18.0, 3.0},
                        Case{7, 28, 600, false, 17.0, 2.0}, Case{7, 5, 200, false, 17.0, 2.5},
                        Case{7, 28, 600, true, 12.25, 2.0}, Case{8, 255, 600, true, 12.25, 2.5}}) {
    BasicScannerDescription d;
    d.kind = c.kind;
    d.family = c.family;
    d.resolution = c.resolution;
    d.width1200 = 30000;
    Describe(d);
    lens->m_ptrScanner = &scanner;
    lens->m_SheetLayout.m_Ruler.Set(c.rulerPatch, 0.0, 10.0, 12.25, 1.0);
    const auto w = lens->RulerWindow();
    EXPECT_DOUBLE_EQ(w.top, c.top) << c.kind << " " << c.family << " " << c.resolution;
    EXPECT_DOUBLE_EQ(w.height, c.height) << c.kind << " " << c.family << " " << c.resolution;
    // 30000 / 1200, the same in each case.
    EXPECT_DOUBLE_EQ(w.width, 25.0);
  }
}

TEST_F(LensScannerTest, ARenderedRulerScannedOnTheFakeGivesItsFactorsByteForByte) {
  TwoCameras();
  auto ruler = qx::testing::NominalRuler(200, 2, 2000, 1.0);
  ruler.heightInch = 2.5;
  // Only the second camera is stretched, by one percent, so its factors must differ from the first
  // camera's.
  ruler.cameras[1].scale = 1.01;
  CPicture picture;
  ASSERT_TRUE(qx::testing::RenderRulerStripe(ruler, picture));
  // The rendered picture's bytes become the page the fake delivers, so DoTest goes through the
  // real scan path.
  fake.SetScanPage(Bytes(picture.Data(), picture.Data() + picture.m_iReceived));
  lens->m_ptrScanner = &scanner;
  EXPECT_EQ(lens->DoTest(), 0);
  ASSERT_TRUE(lens->m_bResult) << LogText();
  std::vector<int> factors, starts;
  // The lists are flat, sixteen areas a camera: area a of camera c is at 16 * c + a. Index 20 is
  // therefore area 4 of the second camera, compared with index 4, the same area of the first.
  for (int c = 0; c < 2; ++c)
    for (int a = 0; a < 16; ++a) {
      factors.push_back(lens->m_Data[c].ptr_iFactor[static_cast<std::size_t>(a)]);
      starts.push_back(lens->m_Data[c].ptr_iStartPixel[static_cast<std::size_t>(a)]);
    }
  EXPECT_LT(factors[20], factors[4]) << "camera B shows its centimetre wide";
  // With a single CIS mode there is one write, and it carries both cameras.
  ASSERT_EQ(FactorWrites().size(), 1u);
  EXPECT_EQ(FactorWrites()[0], Records(factors, starts));
}

TEST_F(LensScannerTest, OtherModesGetDoubledAndHalvedStartsAndSixHundredIsSelectedAgain) {
  TwoCameras(true);
  lens->m_ptrScanner = &scanner;
  lens->m_Facts.cameras = 2;
  lens->m_bSaveOtherModes = true;
  // The mode is selected before the command count is taken, so this selection does not appear in
  // the list of modes checked below.
  ASSERT_EQ(scanner.Cis_SelectMode(300), 0);
  fake.SetReadBufferData(0xE0, {300 >> 8, 300 & 0xFF});  // the mode the scanner reports
  for (int c = 0; c < 2; ++c)
    for (int a = 0; a < 16; ++a) {
      // Each area and camera gets its own factor, so swapped or repeated records would show. The
      // starts are even, so halving them is exact: area 1 starts at 38, which becomes 76 and 19.
      lens->m_Data[c].ptr_iFactor[static_cast<std::size_t>(a)] = 100000 + 100 * a + c;
      lens->m_Data[c].ptr_iStartPixel[static_cast<std::size_t>(a)] = 36 * a + 2;
    }
  const std::size_t from = fake.Commands().size();
  ASSERT_TRUE(lens->SaveCorrections());
  std::vector<int> modes;
  for (const auto& c : CommandsFrom(from))
    if (c.cdb[0] == 0x3B && c.cdb[2] == 0xE0) modes.push_back(QX::GetBe16(c.data.data()));
  // The two other modes are visited first and 600 dpi comes last, so the scanner is left there and
  // not in its starting mode.
  EXPECT_EQ(modes, (std::vector<int>{1200, 300, 600})) << ::testing::PrintToString(modes);
  const auto writes = FactorWrites();
  ASSERT_EQ(writes.size(), 3u);  // this mode, 1200, 300
  std::vector<int> factors, base, doubled, halved;
  for (int c = 0; c < 2; ++c)
    for (int a = 0; a < 16; ++a) {
      factors.push_back(100000 + 100 * a + c);
      base.push_back(36 * a + 2);
      doubled.push_back(2 * (36 * a + 2));
      halved.push_back((36 * a + 2) / 2);
    }
  // Start pixels go out camera-relative plus each camera's first physical pixel (0 here).
  EXPECT_EQ(writes[1], Records(factors, doubled));
  // Only the starts change with the resolution; the factors are the same in each mode.
  EXPECT_EQ(writes[2], Records(factors, halved));
}

TEST_F(LensScannerTest, TheXAxisFactorIsTakenAgainstTheLimitedScaling) {
  TwoCameras();
  lens->m_ptrScanner = &scanner;
  Bytes scaling(8, 0);
  // The scaling is the second 32-bit value of the buffer, in thousandths of a percent.
  QX::PutBe32(&scaling[4], 5000);  // five percent: limited to one
  fake.SetReadBufferData(0x03, scaling);
  lens->m_dXFactor = 1.002;
  EXPECT_EQ(lens->Save_XAxis_Factor(), 0);
  const auto writes = CommandsOf(0x3B, 0x03);
  ASSERT_EQ(writes.size(), 1u);
  // With the scaling limited to one percent, 1.002 / 1.01 - 1 is -0.00792, or -792 thousandths of
  // a percent. The unlimited five percent would give about -4571.
  EXPECT_EQ(static_cast<std::int32_t>(QX::GetBe32(writes[0].data.data())), -792);
  EXPECT_TRUE(Logged("iXAxisFactor_1000"));
}

// Adds the full basic calibration object, built on the same fake scanner and clock, with its
// messages caught for Shown().
class BasicStepsTest : public LensScannerTest {
 protected:
  std::unique_ptr<CPCAidedBasicCalibration> Make() {
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default,
                                                        basic_calibration::DefaultEngines(), clock);
    o->SetUICallback(&BasicCalibrationTest::Show);
    return o;
  }
};

TEST_F(BasicStepsTest, WithoutLensSupportNothingIsScanned) {
  auto o = Make();
  EXPECT_EQ(o->DoLensCorrection(), 0);
  EXPECT_TRUE(Logged("UseLensCorrection() false"));
  EXPECT_FALSE(o->m_bLensCorrectionScanned);
  // 0x1B is the SCSI SCAN command.
  EXPECT_TRUE(CommandsOf(0x1B).empty()) << "no scan";
}

TEST_F(BasicStepsTest, AScanWithoutPictureClearsTheScannedFlag) {
  TwoCameras(true);
  auto o = Make();
  // An empty page gives a picture without rows, the case in which DoLensCorrection_Scan takes back
  // its scanned flag.
  fake.SetScanPage(Bytes{});
  EXPECT_EQ(o->DoLensCorrection(), 0);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Lens Correction"}));
  EXPECT_FALSE(o->m_bLensCorrectionScanned);
  ASSERT_TRUE(o->m_pLensCorrection);
  EXPECT_FALSE(o->m_pLensCorrection->m_bResult);
  EXPECT_TRUE(o->m_pLensCorrection->m_bSaveOtherModes) << "several modes on a multi-mode scanner";
  // Resetting the buffers lets the test object go.
  o->ResetBuffers();
  EXPECT_FALSE(o->m_pLensCorrection);
}

TEST_F(BasicStepsTest, TheCarriageReturnWaitsItsFixedTimesAndAtMostNinetySecondsForLoading) {
  BasicScannerDescription d;
  d.kind = 3;
  Describe(d);
  // 32 is the status the step polls on; 0x30 is 48, so with it the loop ends before its first
  // wait.
  for (const int status : {0x30, 32}) {
    Status(0, status);
    auto o = Make();
    const std::int64_t before = clock.SleptMs();
    const std::size_t from = fake.Commands().size();
    o->CalibrateZ4CarriagePosition();
    const std::int64_t slept = clock.SleptMs() - before;
    if (status == 32) {
      // The polling goes in steps of one second, so the total may pass the limit by at most one
      // step.
      EXPECT_GE(slept, 12000 + CPCAidedBasicCalibration::kCarriageLoadingLimitMs);
      EXPECT_LE(slept, 12000 + CPCAidedBasicCalibration::kCarriageLoadingLimitMs + 1000);
    } else {
      EXPECT_EQ(slept, 12000) << "1 s, 10 s and 1 s";
    }
    // Exactly one SEND with qualifier 7 is expected, however long the polling lasts.
    int carriage = 0;
    for (const auto& c : CommandsFrom(from))
      if (c.cdb[0] == 0x2A && (c.cdb[4] << 8 | c.cdb[5]) == 7) ++carriage;
    EXPECT_EQ(carriage, 1);
    // Bit 2 of byte 151 is not set here, so the step takes the timed path and creates no
    // measurement object.
    EXPECT_FALSE(o->m_pFirstLineCalibration);
    EXPECT_EQ(o->m_iLastResult, 0);
  }
  // 12 seconds of fixed waits and 90 of polling.
  EXPECT_TRUE(Logged("TimeElapsed = 102"));
}

TEST_F(BasicStepsTest, WithTheScanLineCorrectionTheFirstLineIsMeasuredAndWritten) {
  BasicScannerDescription d;
  d.kind = 3;
  d.pixels = {200};
  d.resolution = 100;
  d.width1200 = 2400;
  d.bufferSize = 1 << 20;
  Describe(d);
  Flag(151, 2, true);
  qx::testing::FirstLineBand band;
  band.lineInch = 0.3;
  fake.SetScanPage(qx::testing::FirstLineBandBytes(band));
  auto o = Make();
  // Any value above -1000 counts as an override. With 0.8 the offset is 1.2 - 0.3 - 0.8 = 0.1
  // inch.
  o->m_dFirstLineOverride = 0.8;  // replaces the nominal term
  o->CalibrateZ4CarriagePosition();
  ASSERT_TRUE(o->m_pFirstLineCalibration);
  EXPECT_EQ(o->m_iLastResult, 0);
  EXPECT_DOUBLE_EQ(o->m_pFirstLineCalibration->m_dLineNominal, 0.8);
  EXPECT_NEAR(o->m_pFirstLineCalibration->m_dOffset, 1.2 - 0.3 - 0.8, 0.003);
  const auto writes = CommandsOf(0x3B, 0x0F);
  ASSERT_EQ(writes.size(), 2u) << "0 while measuring, then the correction";
  // 0.1 inch is 120 units, written negated. The 4 units allowed correspond to the 0.003 inch
  // tolerance of the measurement.
  EXPECT_NEAR(static_cast<std::int32_t>(QX::GetBe32(writes[1].data.data())), -0.1 * 1200, 4);
  EXPECT_FALSE(o->HasCalibrationFailed(0));
  // An offset beyond half an inch fails the step.
  band.lineInch = 1.0;
  fake.SetScanPage(qx::testing::FirstLineBandBytes(band));
  // The override still holds, so this offset is 1.2 - 1.0 - 0.8 = -0.6 inch. The measurement
  // itself succeeds, and SaveCalibration refuses the value.
  o->CalibrateZ4CarriagePosition();
  EXPECT_EQ(o->m_iLastResult, MapOrmTestErrorIDToOrmResult(1098));
  EXPECT_TRUE(o->HasCalibrationFailed(0));
}

}  // namespace
