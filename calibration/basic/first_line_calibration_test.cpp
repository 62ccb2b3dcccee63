/*
 * Checks the first-line measurement at two levels. The plain tests render a band straight into
 * m_Pic and call DoCalculate without a scanner; the fixture tests run DoTest, DoScan and
 * SaveCalibration against a fake scanner and inspect the commands it received. Expected offsets
 * follow from 1.2 inches of lead minus the line's position and the nominal term.
 */
#include "calibration/basic/first_line_calibration.h"

#include <gtest/gtest.h>

#include <cmath>

#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/picture_tiff.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/first_line_band.h"

namespace {

using qx::testing::FirstLineBand;
using qx::testing::RenderFirstLineBand;

// The measurement on a band handed in, as a scan of 1.2 inches before the edge gives it.
double MeasuredOffset(const FirstLineBand& band, CZ4CalibrateFirstLine& test) {
  EXPECT_TRUE(RenderFirstLineBand(band, test.m_Pic));
  // DoScan normally sets this. Left at its initial -10000, it would swamp the offset.
  test.m_dScanTop = CZ4CalibrateFirstLine::kScanTop;
  EXPECT_EQ(test.DoCalculate(), 0);
  return test.m_dOffset;
}

TEST(FirstLineMeasurement, TheOffsetIsWhereTheFirstLineLiesAgainstItsNominalRow) {
  struct Case {
    int dpi;
    bool rgb;
    double lineInch;
  };
  // The three lines should give offsets of 0, 0.1 and -0.1812 inch. The last case is gray, so it
  // takes the single-channel path.
  for (const Case c : {Case{100, true, 0.3325}, Case{300, true, 0.2325}, Case{200, false, 0.5137}}) {
    SCOPED_TRACE(c.lineInch);
    FirstLineBand band;
    band.dpi = c.dpi;
    band.rgb = c.rgb;
    band.lineInch = c.lineInch;
    CZ4CalibrateFirstLine test;
    // The tolerance is a fifth of a pixel, so the centre has to be found more finely than whole
    // rows.
    EXPECT_NEAR(MeasuredOffset(band, test), 1.2 - (c.lineInch + 0.8675), 0.2 / c.dpi);
    // The last column holds the row profile.
    std::uint8_t red = 0, green = 0, blue = 0;
    // Row 0 lies on the platen, so its mean is the platen's value.
    ASSERT_TRUE(test.m_Pic.GetPixel(test.m_Pic.m_iWidth - 1, 0, red, green, blue));
    EXPECT_EQ(green, band.platen);
  }
}

TEST(FirstLineMeasurement, WithoutALineTheRowStaysAndTheOffsetIsTheNominalTermsDifference) {
  FirstLineBand band;
  band.line = false;
  CZ4CalibrateFirstLine test;
  // The row stays at its initial 0, which leaves 1.2 - 0.8675 = 0.3325.
  EXPECT_NEAR(MeasuredOffset(band, test), 1.2 - 0.8675, 1e-12);
  EXPECT_EQ(test.m_dLineCenterRow, 0.0);
}

TEST(FirstLineMeasurement, APictureWithoutRowsOrResolutionHasNoPicture) {
  CZ4CalibrateFirstLine test;
  // A new object's picture is empty, so the size check ends the calculation.
  EXPECT_EQ(test.DoCalculate(), MapOrmTestErrorIDToOrmResult(1097));
  CZ4CalibrateFirstLine noResolution;
  ASSERT_TRUE(RenderFirstLineBand(FirstLineBand{}, noResolution.m_Pic));
  noResolution.m_Pic.m_iResolution = 0;
  EXPECT_EQ(noResolution.DoCalculate(), MapOrmTestErrorIDToOrmResult(1097));
  // A cancel leaves the steps at once with the result so far.
  CZ4CalibrateFirstLine cancelled;
  cancelled.SetCancel(true);
  // The picture is empty here too, so a result of 0 and not the 1097 error shows that the cancel
  // is read before the picture is checked.
  EXPECT_EQ(cancelled.DoCalculate(), 0);
  EXPECT_EQ(cancelled.m_dOffset, -10000.0);
}

TEST(FirstLineMeasurement, TheLimitsExcludeTheirEnds) {
  CZ4CalibrateFirstLine test;
  // SaveCalibration accepts exactly 0.5 and -0.5; this check does not.
  for (const auto& [offset, inside] : std::vector<std::pair<double, bool>>{
           {0.5, false}, {-0.5, false}, {0.4999, true}, {-0.4999, true}, {0.0, true}}) {
    test.m_dOffset = offset;
    EXPECT_EQ(test.InsideLimit(), inside) << offset;
  }
  EXPECT_EQ(test.GetLimit_Min(), -0.5);
  EXPECT_EQ(test.GetLimit_Max(), 0.5);
}

// Sets up a flat-bed scanner that reports the scan-line correction, with the calibration object
// attached to it.
class FirstLineScannerTest : public qx::testing::BasicCalibrationTest {
 protected:
  void SetUp() override {
    BasicCalibrationTest::SetUp();
    qx::testing::BasicScannerDescription d;
    d.kind = 3;  // flat-bed
    d.pixels = {200};
    d.resolution = 100;
    // 2400 / 1200 is 2 inches, which at 100 dpi matches the 200 pixels above.
    d.width1200 = 2400;
    d.bufferSize = 1 << 20;  // the whole band in one transfer
    Describe(d);
    ScanLineCorrection(true);
    test.m_ptrScanner = &scanner;
  }
  void ScanLineCorrection(bool on) {
    auto page = scanner.m_InquiryPages.GetBuffer(0xC1);
    // 0x04 is bit 2 of byte 151, the flag that SupportsScanLineCorrection reads. The other bits of
    // the byte are cleared.
    page[151] = on ? 0x04 : 0;
    scanner.m_InquiryPages.SetBuffer(0xC1, page);
  }
  // The scan-line corrections written (WRITE BUFFER 0x0F), in 1/1200 inch.
  std::vector<int> Corrections() const {
    // The values are signed, so the four big-endian bytes are cast to int32_t; a negated offset
    // would otherwise read as a huge number.
    std::vector<int> out;
    for (const auto& c : CommandsOf(0x3B, 0x0F))
      out.push_back(static_cast<std::int32_t>(QX::GetBe32(c.data.data())));
    return out;
  }
  CZ4CalibrateFirstLine test{clock};
};

TEST_F(FirstLineScannerTest, OffsetsUpToHalfAnInchAreWrittenNegatedAndLargerOnesFail) {
  struct Case {
    double offset;
    int result;
    std::vector<int> written;
  };
  const int tooLarge = MapOrmTestErrorIDToOrmResult(1098);
  // Half an inch is 600 units of 1/1200 inch, with the sign reversed. The values just past each
  // end must write nothing.
  for (const Case& c : {Case{0.5, 0, {-600}}, Case{-0.5, 0, {600}}, Case{0.25, 0, {-300}},
                        Case{0.5001, tooLarge, {}}, Case{-0.5001, tooLarge, {}}}) {
    // Only commands after this point count, so each case sees its own writes.
    const std::size_t from = fake.Commands().size();
    test.m_iResult = 0;
    test.m_dOffset = c.offset;
    EXPECT_EQ(test.SaveCalibration(), c.result) << c.offset;
    std::vector<int> written;
    for (const auto& cmd : CommandsFrom(from))
      if (cmd.cdb[0] == 0x3B && cmd.cdb[2] == 0x0F) written.push_back(static_cast<std::int32_t>(QX::GetBe32(cmd.data.data())));
    EXPECT_EQ(written, c.written) << c.offset;
  }
  EXPECT_TRUE(Logged("ERROR::ScanLine::InchOffset too large"));
  // Without the scan-line correction nothing is written and the result stays.
  ScanLineCorrection(false);
  // The 7 is an arbitrary mark: it comes back only if SaveCalibration leaves m_iResult alone.
  test.m_iResult = 7;
  test.m_dOffset = 0.1;
  EXPECT_EQ(test.SaveCalibration(), 7);
}

TEST_F(FirstLineScannerTest, TheTestScansTheBandAndMeasuresItsFirstLine) {
  FirstLineBand band;
  band.lineInch = 0.2825;  // 0.05 inch early
  fake.SetScanPage(qx::testing::FirstLineBandBytes(band));
  EXPECT_EQ(test.DoTest(), 0);
  // 3 inches at 100 dpi.
  EXPECT_EQ(test.m_Pic.m_iHeight, 300);
  EXPECT_NEAR(test.m_dOffset, 0.05, 0.003);
  // The correction is 0 while it measures; SaveCalibration writes the new one.
  EXPECT_EQ(Corrections(), (std::vector<int>{0}));
  EXPECT_EQ(test.SaveCalibration(), 0);
  // The cast cuts toward zero, so the expected value is built from the measured offset and not
  // from the ideal -60.
  EXPECT_EQ(Corrections().back(), static_cast<int>(-test.m_dOffset * 1200));
}

TEST_F(FirstLineScannerTest, AShortScanFailsButAPictureFromAFileIsNotHeightChecked) {
  FirstLineBand band;
  // This is below the 100 rows that DoScan asks of a real scan.
  band.heightInch = 0.5;  // 50 rows
  fake.SetScanPage(qx::testing::FirstLineBandBytes(band));
  EXPECT_EQ(test.DoScan(), MapOrmTestErrorIDToOrmResult(1096));
  EXPECT_TRUE(Logged("Error::m_Pic.m_iHeight"));

  CPicture shortBand;
  ASSERT_TRUE(RenderFirstLineBand(band, shortBand));
  const std::string file = folder + "/band.tif";
  ASSERT_TRUE(SavePicAsTiff(&shortBand, file.c_str()));
  CZ4CalibrateFirstLine loaded{clock};
  loaded.m_ptrScanner = &scanner;
  loaded.m_bLoadFromFile = true;
  loaded.m_strLoadFile = file;
  // An unchanged command count proves that the file replaced the scan even though a scanner is
  // attached.
  const std::size_t from = fake.Commands().size();
  EXPECT_EQ(loaded.DoScan(), 0);
  EXPECT_EQ(loaded.m_Pic.m_iHeight, 50);
  EXPECT_EQ(fake.Commands().size(), from) << "nothing is scanned";
}

}  // namespace
