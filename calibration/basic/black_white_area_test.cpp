/*
 * Checks how the white and black areas are read from the scanner and summed per byte column. Make
 * describes a fake scanner and prepares the object with its picture and sum buffers, Serve lays
 * out a page as bands of constant value, and the test then runs Read_BW_Area or
 * Read_BW_Area_BigBuffer. As a band has one value, a sum divided by its line count shows which
 * lines were taken. Two ways of reading are covered: one collects an area in the picture buffer,
 * the other sums chunk by chunk. Make must run before Serve, because it sets the bytes per pixel
 * that Serve uses.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/fake_network_scanner.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;

// Two cameras of 100 pixels; pages are bands of lines of one value each.
class BlackWhiteAreaTest : public BasicCalibrationTest {
 protected:
  static constexpr int kPixels = 100;
  static constexpr int kCameraCount = 2;
  static constexpr int kWidth = kPixels * kCameraCount;

  // `kind` 1 CCD, 7 CIS; chunks of `chunkLines` lines; a picture buffer of `bufferLines`.
  std::unique_ptr<CPCAidedBasicCalibration> Make(int kind, bool colour, int chunkLines, int bufferLines,
                                                 int family = 255, int width1200 = 2400) {
    BasicScannerDescription d;
    d.kind = kind;
    d.pixels = {kPixels, kPixels};
    d.resolution = 600;
    d.family = family;
    d.width1200 = width1200;
    // Bytes per pixel, kept in the fixture because Serve computes its band and chunk sizes from
    // it.
    b = colour ? 3 : 1;
    d.bufferSize = chunkLines * kWidth * b;
    Describe(d);
    // In gray a camera delivers one byte per pixel, so its byte count is 100.
    if (!colour) fake.SetReadData(0xFF, 2, {0, kPixels, 0, kPixels, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    for (int c = 0; c < kCameraCount; ++c) o->m_iCameraPhysicalPixels[c] = kPixels;
    // Prefix of the picture files: a suffix such as _B.tif is appended, which gives bw_B.tif in
    // the test folder.
    std::snprintf(o->m_szProgramPath, sizeof o->m_szProgramPath, "%s", (folder + "/bw").c_str());
    EXPECT_TRUE(o->m_Pic.Allocate_Pix(kWidth, bufferLines, 600, colour ? PIC_RGB : PIC_GRAY));
    // Eight entries longer than a row, so a sum written past the row lands in zeroed memory where
    // a test can see it.
    o->m_iAreaBufferLength = kWidth + 8;
    const std::size_t L = static_cast<std::size_t>(o->m_iAreaBufferLength);
    o->WhiteAreaBuffer_RGB.Allocate(3 * L, 0);
    o->BlackAreaBuffer_RGB.Allocate(3 * L, 0);
    o->WhiteAreaBuffer_GRAY.Allocate(L, 0);
    o->BlackAreaBuffer_GRAY.Allocate(L, 0);
    return o;
  }
  // Bands of (lines, value), served in chunks of the scanner's chunk size.
  void Serve(const std::vector<std::pair<int, int>>& bands, int chunkLines, std::uint16_t endSense = 0x3B09) {
    // A band takes lines * 200 * b bytes. For example, 100 RGB lines are 60000 bytes, one chunk
    // when chunkLines is 100.
    Bytes page;
    for (auto [lines, value] : bands) page.insert(page.end(), static_cast<std::size_t>(lines * kWidth * b), static_cast<std::uint8_t>(value));
    fake.SetScanPage(page, static_cast<std::size_t>(chunkLines * kWidth * b), endSense);
  }
  int b = 3;
};

TEST_F(BlackWhiteAreaTest, BufferModeOnACcdScannerReadsTheTargetSkipsHalfAnInchAndReadsBlack) {
  // 600 dpi: target 1200 lines, 300 to skip; the buffer holds 1400 lines.
  auto o = Make(1, true, 100, 1400);
  // The skipped band (value 5) must not reach the black sums (value 10).
  // The first black chunk and the 300 lines after it are 5, the black area 10, then 20.
  Serve({{1300, 200}, {400, 5}, {1200, 10}, {300, 20}}, 100);
  // Of the 1700 lines before the black band 1200 are summed as white. The other 500 must reach
  // neither sum, or the exact products below would not hold.
  EXPECT_EQ(o->Read_BW_Area(), 0);
  EXPECT_FALSE(o->m_bCalibrationFailed);
  EXPECT_EQ(o->m_iCountLine_White_RGB, 1200);
  EXPECT_EQ(o->m_iCountLine_Black_RGB, 1200);
  EXPECT_EQ(o->WhiteAreaBuffer_RGB[0], 1200 * 200);
  // The last byte of the row has the same sum as the first, so the whole width is covered. 240000
  // would not fit into 16 bits.
  EXPECT_EQ(o->WhiteAreaBuffer_RGB[3 * kWidth - 1], 1200 * 200);
  EXPECT_EQ(o->BlackAreaBuffer_RGB[0], 1200 * 10);
  EXPECT_EQ(o->BlackAreaBuffer_RGB[3 * kWidth], 0) << "nothing past the row";
}

TEST_F(BlackWhiteAreaTest, BufferModeEndsAnAreaEarlyWhenAnotherChunkWouldNotFit) {
  // 600 lines of buffer: the white area ends at 500 lines held (500 + 100 is not below 600).
  auto o = Make(1, true, 100, 600);
  Serve({{600, 200}, {100, 5}, {300, 5}, {1300, 10}}, 100);
  EXPECT_EQ(o->Read_BW_Area(), 0);
  // The target of 1200 is not reached: at 500 lines held the buffer limit ends the area first.
  EXPECT_EQ(o->m_iCountLine_White_RGB, 500);
  // The same limit holds for the black area, although the page offers 1300 black lines.
  EXPECT_EQ(o->m_iCountLine_Black_RGB, 500);
}

TEST_F(BlackWhiteAreaTest, ChunkModeGoesOnAtTheTargetInRgbButNotInGray) {
  // CIS at 600 dpi, 2 in wide: target 600, skip 600 + 300 - 200 = 700.
  for (const bool colour : {true, false}) {
    SCOPED_TRACE(colour);
    auto o = Make(7, colour, 100, 200);
    // Selects summing by chunks, which is why a picture buffer of 200 lines is enough for areas of
    // 600 and more.
    o->m_bMultiModeFirmware = true;
    // The first black chunk and the 700 lines after it are 5, then 700 lines of 10, then 20.
    Serve({{700, 200}, {800, 5}, {700, 10}, {300, 20}}, 100);
    EXPECT_EQ(o->Read_BW_Area(), 0);
    const int white = colour ? o->m_iCountLine_White_RGB : o->m_iCountLine_White_GRAY;
    const int black = colour ? o->m_iCountLine_Black_RGB : o->m_iCountLine_Black_GRAY;
    const std::int32_t* sums = colour ? o->BlackAreaBuffer_RGB.get() : o->BlackAreaBuffer_GRAY.get();
    // White reaches 700 in both formats, one chunk past the target of 600. Only the black area
    // tells RGB (700) from gray (600).
    EXPECT_EQ(white, 700);
    EXPECT_EQ(black, colour ? 700 : 600);
    // One line of a neighbouring band would break the product: 699 lines of 10 and one of 5 give
    // 6995 instead of 7000.
    EXPECT_EQ(sums[0], 10 * black) << "the 700 skipped lines are not summed";
  }
}

TEST_F(BlackWhiteAreaTest, CisSkipDependsOnWidthAndExtendedMode) {
  // 600-dpi CIS 25 in wide skips 700; with the extended mode it sums 1200 and skips 1600.
  struct Case {
    bool extended;
    int skipped;  // lines of 5: the first black chunk and the lines skipped after it
    int white, black;
  };
  for (const Case& c : {Case{false, 800, 700, 700}, Case{true, 1700, 1300, 1300}}) {
    SCOPED_TRACE(c.extended);
    // The width is given in 1/1200 inch, so 25 * 1200 means 25 inches. The rows served still have
    // 200 pixels.
    auto o = Make(7, true, 100, 200, 255, 25 * 1200);
    o->m_bMultiModeFirmware = true;
    scanner.m_bExtendedYResolution = c.extended;
    Serve({{c.white, 200}, {c.skipped, 5}, {c.black, 10}, {300, 20}}, 100);
    EXPECT_EQ(o->Read_BW_Area(), 0);
    // One chunk more than the target, as the RGB chunk mode goes on at the target: 600 + 100 =
    // 700, or 1200 + 100 = 1300 when extended.
    EXPECT_EQ(o->m_iCountLine_White_RGB, c.white);
    EXPECT_EQ(o->m_iCountLine_Black_RGB, c.black);
    EXPECT_EQ(o->BlackAreaBuffer_RGB[0], 10 * c.black);
  }
}

TEST_F(BlackWhiteAreaTest, NoCameraPixelsFailsTheCalibrationWithResultZero) {
  auto o = Make(1, true, 100, 1400);
  // Replaces the pixel counts with zeros, so that no camera reports a width.
  fake.SetReadData(0xFF, 2, Bytes(16, 0));
  Serve({{300, 200}}, 100);
  EXPECT_EQ(o->Read_BW_Area_BigBuffer(), 0);
  // The result is 0 here, so a caller that looks at the result alone would miss the failure. The
  // flag and the text carry it.
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_STREQ(o->m_szFailureText, "No camera pixel information");
  EXPECT_TRUE(Logged("m_Pic.m_iWidth == 0"));
}

TEST_F(BlackWhiteAreaTest, TheEndOfTheMediumIsANormalEndAndOtherSensesAreTheResult) {
  for (const auto& [sense, expected] : std::vector<std::pair<std::uint16_t, int>>{
           {0x3B0A, 0}, {0x3B09, 0}, {0x2400, 0x2400}}) {
    SCOPED_TRACE(sense);
    auto o = Make(1, true, 100, 1400);
    // With 300 lines the page ends well before the target of 1200, so the read runs into the sense
    // under test.
    Serve({{300, 200}}, 100, sense);
    EXPECT_EQ(o->Read_BW_Area_BigBuffer(), expected);
    EXPECT_FALSE(o->m_bCalibrationFailed);
  }
}

// Image reads that answer without data.
class EmptyReads : public qx::testing::FakeScanSource {
 public:
  void Observe(const qx::testing::ReceivedCommand&) override {}
  // The optional has a value but holds no bytes: the read is answered, yet brings no progress.
  std::optional<Bytes> Read(std::size_t) override { return Bytes{}; }
};

TEST_F(BlackWhiteAreaTest, ReadsWithoutDataEndAfterTheOverallLimit) {
  auto o = Make(1, true, 100, 1400);
  o->m_iNoDataLimitMs = 2000;
  fake.SetScanSource(std::make_shared<EmptyReads>());
  // The object was built with this same clock, so the time it spends waiting can be measured here.
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(o->Read_BW_Area_BigBuffer(), MapOrmTestErrorIDToOrmResult(993));
  EXPECT_GE(clock.NowMs() - start, 2000);
  // The wait may overshoot the limit of 2000 ms, but by less than 500 ms.
  EXPECT_LT(clock.NowMs() - start, 2500);
}

TEST_F(BlackWhiteAreaTest, AChunkSizeOutsideItsRangeIsRefused) {
  for (const int chunk : {0, -600}) {
    auto o = Make(1, true, 100, 1400);
    // Make has already described a valid chunk size. The scanner is described again with the bad
    // one, while the object stays as it was.
    auto d = description;
    d.bufferSize = chunk;
    Describe(d);
    // Taken after Describe, so an unchanged count means that the refusal comes before the read
    // sends a 0x28 command.
    const std::size_t before = CommandsOf(0x28).size();
    EXPECT_EQ(o->Read_BW_Area_BigBuffer(), CPCAidedBasicCalibration::kWrongBufferState) << chunk;
    EXPECT_EQ(CommandsOf(0x28).size(), before);
  }
}

TEST_F(BlackWhiteAreaTest, AWhiteLineBelowTheLevelLimitZeroesTheCountOnCcdOnly) {
  // Red 45: below 50 on a CCD scanner, above 40 on a CIS scanner.
  for (const int kind : {1, 7}) {
    SCOPED_TRACE(kind);
    auto o = Make(kind, true, 100, 2800);
    Bytes page;
    for (int line = 0; line < 1300; ++line)
      for (int p = 0; p < kWidth; ++p) page.insert(page.end(), {static_cast<std::uint8_t>(line == 3 ? 45 : 200), 200, 200});
    fake.SetScanPage(page, 100 * kWidth * 3);
    EXPECT_EQ(o->Read_BW_Area_BigBuffer(), 0);
    if (kind == 1) {
      // The count is zeroed but the sums are not, so a sum means nothing unless its count is above
      // 0.
      EXPECT_EQ(o->m_iCountLine_White_RGB, 0);
      EXPECT_EQ(o->WhiteAreaBuffer_RGB[0], 3 * 200 + 45) << "the low line is summed, then the check ends";
      EXPECT_TRUE(Logged("********************White Level below 50**********************"));
    } else {
      // The buffered read stops at the CIS target of 600, whereas RGB reading by chunks goes on to
      // 700.
      EXPECT_EQ(o->m_iCountLine_White_RGB, 600);
    }
  }
}

TEST_F(BlackWhiteAreaTest, DustOnTheBlackAreaIsReplacedWhileSumming) {
  auto o = Make(7, false, 100, 200);
  o->m_bMultiModeFirmware = true;
  o->m_bMultiModeCIS = true;
  o->m_dDustLimit = 2.5;
  // Dust is judged against the pixels 6 to the left and 6 to the right, so pixel 50 is compared
  // with 44 and 56.
  o->m_iDustSpan = 6;
  // Each camera one sub-segment of 100 pixels (the layout reply: cameras, segments,
  // sub-segments per segment, then per camera its number and its counts).
  o->m_SubsegmentLayout = {100, 100};
  // One sub-segment per camera makes the pixels 0 to 99 one stretch, whose edges limit where a
  // neighbour can be taken.
  o->m_iSubsegmentCount = 1;
  Bytes page;
  const auto band = [&](int lines, int value) { page.insert(page.end(), static_cast<std::size_t>(lines * kWidth), static_cast<std::uint8_t>(value)); };
  band(700, 200);
  band(800, 5);
  for (int line = 0; line < 700; ++line) {
    Bytes row(kWidth, 10);
    // Pixel 50 is 28 above its larger neighbour, while the neighbours 10 and 12 differ by only 2.
    // Its replacement is their mean, (10 + 12) / 2 = 11.
    row[50] = 40, row[56] = 12;  // a speck between 10 and 12
    row[3] = 40;                 // within one span of the edge
    page.insert(page.end(), row.begin(), row.end());
  }
  fake.SetScanPage(page, 100 * kWidth);
  EXPECT_EQ(o->Read_BW_Area(), 0);
  EXPECT_EQ(o->m_iCountLine_Black_GRAY, 600);
  EXPECT_EQ(o->BlackAreaBuffer_GRAY[50], 600 * 11);
  // Pixel 3 has no neighbour 6 to the left, so it cannot be tested and keeps its 40.
  EXPECT_EQ(o->BlackAreaBuffer_GRAY[3], 600 * 40);
  // Pixel 150 belongs to the second camera and has no speck: clean pixels must pass unchanged.
  EXPECT_EQ(o->BlackAreaBuffer_GRAY[150], 600 * 10);
}


TEST_F(BlackWhiteAreaTest, ABrightBlackPatchFailsWith990AndKeepsItsPicture) {
  // A family of the black-patch scanners; the patch of each camera is its first 10 pixels.
  for (const int patch : {50, 51}) {
    SCOPED_TRACE(patch);
    auto o = Make(1, true, 100, 1400, 5);
    fake.SetReadBufferData(0xEB, {0x00, 0x06, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0A});
    Bytes page;
    for (int line = 0; line < 300; ++line)
      for (int p = 0; p < kWidth; ++p) {
        // Pixels 0 to 9 are the first camera's patch, fixed at 10, and 100 to 109 the second
        // camera's, at the value under test. So only the second camera can fail.
        const int v = p < 10 ? 10 : p >= kPixels && p < kPixels + 10 ? patch : 200;
        page.insert(page.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v)});
      }
    fake.SetScanPage(page, 100 * kWidth * 3);
    const std::string picture = folder + "/bw_BasicCal_BLACK_PATCH_TOO_HIGH.tif";
    // 50 is still accepted and 51 is not. 50 has to run first: both rounds use the same folder,
    // and the picture written for 51 would break the check that none exists.
    if (patch > 50) {
      EXPECT_EQ(o->Read_BW_Area_BigBuffer(), MapOrmTestErrorIDToOrmResult(990));
      EXPECT_TRUE(o->m_bCalibrationFailed);
      EXPECT_TRUE(Logged("Camera B"));
      EXPECT_TRUE(Logged("Black Patch Value R:51.00 G:51.00 B:51.00"));
      EXPECT_TRUE(std::filesystem::exists(picture));
    } else {
      EXPECT_EQ(o->Read_BW_Area_BigBuffer(), 0);
      EXPECT_FALSE(o->m_bCalibrationFailed);
      EXPECT_FALSE(std::filesystem::exists(picture));
    }
  }
}

TEST_F(BlackWhiteAreaTest, ScanningBlackWithoutLightStopsRightAfterTheWhiteArea) {
  auto o = Make(7, true, 100, 200);
  o->m_bMultiModeFirmware = true;
  // The black bands are served all the same, so the zero black count below comes from this flag
  // and not from a page that ended.
  o->m_bScanBlackWithoutLight = true;
  Serve({{700, 200}, {800, 5}, {700, 10}}, 100);
  EXPECT_EQ(o->Read_BW_Area(), 0);
  EXPECT_EQ(o->m_iCountLine_White_RGB, 700);
  EXPECT_EQ(o->m_iCountLine_Black_RGB, 0);
  // The sums keep the zeros from Make, so the black buffer holds no measurement after such a read.
  EXPECT_EQ(o->BlackAreaBuffer_RGB[0], 0);
}

TEST_F(BlackWhiteAreaTest, TheBlackRulerMarksTheFirstHalfAfterTheSums) {
  auto o = Make(1, true, 100, 1400);
  o->m_bSaveTiff = true;
  Serve({{1300, 200}, {400, 5}, {1200, 10}, {300, 20}}, 100);
  EXPECT_EQ(o->Read_BW_Area(), 0);
  // Byte 4 lies inside the first mark, where the picture now shows 127. Marking before summing
  // would give 1200 * 127 here.
  EXPECT_EQ(o->BlackAreaBuffer_RGB[4], 1200 * 10) << "the sums are taken before the marks";
  const std::uint8_t* data = o->m_Pic.Data();
  // Bytes per line, 600. The offsets below rely on lines following each other without padding.
  const int row = 3 * kWidth;
  // Pixel 0 inside the mark stays; the rest of the first 30 bytes is 127, the next 30 255.
  EXPECT_EQ(data[0], 10);
  EXPECT_EQ(data[2], 10);
  EXPECT_EQ(data[3], 127);
  EXPECT_EQ(data[29], 127);
  EXPECT_EQ(data[30], 255);
  EXPECT_EQ(data[59], 255);
  EXPECT_EQ(data[60], 10);
  EXPECT_EQ(data[599 * row + 3], 127) << "the last line of the first half";
  EXPECT_EQ(data[600 * row + 3], 10) << "the second half is not marked";
  EXPECT_TRUE(std::filesystem::exists(folder + "/bw_B.tif"));
}

}  // namespace
