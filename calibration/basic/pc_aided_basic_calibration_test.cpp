/*
 * Drives the calibration object and its two plain records against a fake scanner. A test describes
 * the scanner, builds the object on it, calls one method, and then reads the object's open fields,
 * the log text and the commands the fake recorded. The description must be in place before the
 * object is built. SetUpScan is tested through its SCAN commands, and ScanStartTest makes the fake
 * refuse some of them to reach the retry. The numeric return codes are part of what is checked, so
 * changing one in the code means changing it here.
 */
#include "calibration/basic/pc_aided_basic_calibration.h"

#include <gtest/gtest.h>

#include "calibration/basic/basic_calibration_results.h"
#include "calibration/basic/basic_calibration_settings.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/gain_offset.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;

// ---- Settings and result record --------------------------------------------------------

TEST(BasicCalibrationSettingsTest, WithoutASetupTheRecordCarriesSetA) {
  // No family is given here, so these are the record's own initial values. The family 12 check in
  // the next test expects the same -1 and 50.0, which ties the two ways of getting this set
  // together.
  const tBasicCalibrationSettings s;
  EXPECT_EQ(s.m_iLiveGainOffsetMaxScans, -1);
  EXPECT_EQ(s.m_iDataWidth, -1);
  EXPECT_EQ(s.m_iCheckLightProfileLevelNumberOfParts, 50);
  EXPECT_EQ(s.m_iKPlateSetting, -1);
  EXPECT_EQ(s.m_dBlackPatchLimit, 50.0);
  EXPECT_EQ(s.m_dStartStopLimits[1], 255.0);
  EXPECT_TRUE(s.m_bReducedIntensityDontFail);
  EXPECT_EQ(s.m_iLightProfileBadWarningCount, 10000);
}

TEST(BasicCalibrationSettingsTest, FamiliesOfTheSecondSetGetItsLimits) {
  // The three families must give identical limits. The family is streamed only into the first
  // check, so a later mismatch does not say which pass of the loop it came from.
  for (int family : {28, 29, 30}) {
    const auto s = CalibrationSetup::FillBasicCalibration(family);
    ASSERT_TRUE(s.has_value()) << family;
    EXPECT_EQ(s->m_iLiveGainOffsetMaxScans, 2000);
    EXPECT_EQ(s->m_iDataWidth, 200);
    EXPECT_EQ(s->m_iBlack_Done_Limit, 5);
    EXPECT_EQ(s->m_iBlack_MaxAllowed, 15);
    EXPECT_EQ(s->m_iWhite_Done_Limit, 1);
    EXPECT_EQ(s->m_iWhite_MinAllowed, 190);
    EXPECT_TRUE(s->m_bCheckLightProfileLevelAfterAnalogCalibrationIsComplete);
    EXPECT_EQ(s->m_iCheckLightProfileLevelNumberOfParts, 20);
    EXPECT_EQ(s->m_iMinAllowedLightProfileLevelAfterAnalogCalibration, 150);
    EXPECT_EQ(s->m_iMinAllowedLightProfileLevelAfterAnalogCalibrationAtEdges, 100);
    EXPECT_EQ(s->m_iMaxAllowedLightProfileLevelAfterAnalogCalibration, 225);
    EXPECT_EQ(s->m_iSaturationCheckDisabled, 0);
    EXPECT_EQ(s->m_iKPlateSetting, 23);
    EXPECT_EQ(s->m_dBlackPatchLimit, 15.0);
  }
  // Counter-check with a family outside the second set. It also returns a value, so has_value()
  // alone does not tell which set was filled in; the limits do.
  const auto a = CalibrationSetup::FillBasicCalibration(12);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->m_iLiveGainOffsetMaxScans, -1);
  EXPECT_EQ(a->m_dBlackPatchLimit, 50.0);
}

TEST(BasicCalibrationResultsTest, AFreshRecordMarksEveryCountAsNotRunAndOwnsItsGainOffsets) {
  // Created with new so that the delete below runs the destructor at a known point, after a
  // gain/offset object has been hung into the record.
  auto* r = new CResults_BasicCalibration;
  EXPECT_EQ(r->m_dWhitePatchLeft[2][7][3], -1.0);
  EXPECT_EQ(r->m_dBlackPatchRight[0][0][0], -1.0);
  EXPECT_EQ(r->m_iSetToMeanGray[2][1], -1);
  EXPECT_EQ(r->m_iNumberOfPixels[1], -1);
  // Not every field starts at -1: the bad count and the maximum level start at 0, so 0 in them
  // does not show whether a check has run.
  EXPECT_EQ(r->m_iLightProfileBadCount, 0);
  EXPECT_EQ(r->m_MaxProfileLevel[2].m_iMaxLevel[7][3][1], 0);
  // From here the record owns the object. A delete of it in the test as well would free it twice.
  r->m_pGainOffset[1] = new CGainOffset(2);
  delete r;  // the sanitizer reports a leak if the record does not delete it
  // The border of the slot range: 2 is the last valid index and 3 the first refused one.
  EXPECT_FALSE(CResults_BasicCalibration::ValidSlot(3));
  EXPECT_TRUE(CResults_BasicCalibration::ValidSlot(2));
}

// ---- Object -------------------------------------------------------------------------------

class PCAidedObjectTest : public BasicCalibrationTest {};

TEST_F(PCAidedObjectTest, ConstructorCopiesTheLevelsIntoTargetsAndSheetCopies) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  // The white values differ by index (219, 218, 208), so a copy from the wrong position shows up.
  // The black level is 8 throughout and cannot show that.
  EXPECT_EQ(o.m_dWhiteTarget[0], 219);
  EXPECT_EQ(o.m_dWhiteTarget[2], 208);
  EXPECT_EQ(o.m_dWhiteLevelSheet[1], 218);
  EXPECT_EQ(o.m_dBlackTarget[2], 8);
  EXPECT_FALSE(o.m_bBlackReferenceProfile);
  EXPECT_EQ(o.m_iMedianFilterWindow, 51);
}

TEST_F(PCAidedObjectTest, TheDefaultParameterValuesAreTheStandardSheets) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  // Values a sheet read would have left.
  std::fill(std::begin(o.m_dWhiteLevel), std::end(o.m_dWhiteLevel), 240.0);
  // 3 differs from the default 8, just as 240 differs from every white default, so the comparisons
  // below pass only if the call rewrites both arrays.
  std::fill(std::begin(o.m_dBlackLevel), std::end(o.m_dBlackLevel), 3.0);
  // Both flags are cleared first because the call is expected to set them, as if the two sheets
  // had been read.
  o.m_bSheetState[0] = o.m_bSheetState[1] = false;
  o.UseDefaultCalibrationParameterValues();
  EXPECT_EQ(std::vector<double>(o.m_dWhiteLevel, o.m_dWhiteLevel + 4), (std::vector<double>{219, 218, 208, 218}));
  EXPECT_EQ(std::vector<double>(o.m_dBlackLevel, o.m_dBlackLevel + 4), (std::vector<double>{8, 8, 8, 8}));
  EXPECT_EQ(std::vector<double>(o.m_BarCode.GetWhiteLab(), o.m_BarCode.GetWhiteLab() + 3),
            (std::vector<double>{95, 0, 0}));
  EXPECT_EQ(std::vector<double>(o.m_BarCode.GetBlackLab(), o.m_BarCode.GetBlackLab() + 3),
            (std::vector<double>{21, 0, 0}));
  EXPECT_EQ(o.m_BarCode.GetIT8Name(), "IT8data.it8");
  EXPECT_TRUE(o.m_bSheetState[0]);
  EXPECT_TRUE(o.m_bSheetState[1]);
}

TEST_F(PCAidedObjectTest, CameraAWithoutPixelsAllocatesNothing) {
  BasicScannerDescription d;
  // Only the first camera is empty. The total is still 100 pixels, so a check on the sum would not
  // catch this case.
  d.pixels = {0, 100};
  Describe(d);
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  // The refusal has to come before any allocation. It leaves no buffers together with length 0,
  // which is a consistent state; buffers with length 0 are answered with -11 in the next test.
  EXPECT_EQ(o.SetUpBuffers(kScanModeColor), 9729);
  EXPECT_FALSE(o.BlackAreaBuffer_GRAY);
  EXPECT_FALSE(o.m_pucProfileBuffer);
  EXPECT_EQ(o.m_iAreaBufferLength, 0);
}

TEST_F(PCAidedObjectTest, BuffersAreSizedByTheCamerasAndAZeroLengthWithBuffersIsAWrongState) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  ASSERT_EQ(o.SetUpBuffers(kScanModeColor), 0);
  EXPECT_EQ(o.m_iTotalPixels, 200);
  // The length is 8 more than the 200 pixels. Buffers are sized by it, not by the pixel total: 208
  // elements for gray and 3 * 208 = 624 for RGB.
  EXPECT_EQ(o.m_iAreaBufferLength, 208);
  EXPECT_EQ(o.BlackAreaBuffer_RGB.size(), 3u * 208);
  EXPECT_EQ(o.WhiteAreaBuffer_GRAY.size(), 208u);
  EXPECT_EQ(o.m_pucProfileBuffer.size(), 3u * 208);
  EXPECT_EQ(o.m_iCameraPixels[1], 100);
  // Set up once: a second call keeps them.
  o.m_iCountLine_White_RGB = 5;
  ASSERT_EQ(o.SetUpBuffers(kScanModeColor), 0);
  // The repeated call still clears the line count: the 5 set above must not be carried into a new
  // run.
  EXPECT_EQ(o.m_iCountLine_White_RGB, 0);
  // Builds the contradictory state by hand: the buffers exist but their length says 0.
  // SetUpBuffers must report it with -11 and a log line.
  o.m_iAreaBufferLength = 0;
  EXPECT_EQ(o.SetUpBuffers(kScanModeGray), -11);
  EXPECT_TRUE(Logged("Error : m_iAreaBufferLength == 0"));
  // Dropping the buffers ends the contradiction, so the next SetUpBuffers starts from nothing and
  // succeeds again.
  o.ResetBuffers();
  EXPECT_FALSE(o.BlackAreaBuffer_GRAY);
  EXPECT_EQ(o.SetUpBuffers(kScanModeGray), 0);
}

TEST_F(PCAidedObjectTest, WindowParameterFollowsScannerKindAndArea) {
  struct Case {
    bool colour;
    int hardware, generation, parameter;
    bool whiteBlack;
    ScanModeType mode;
    bool flatBed;
    int expected;
  };
  // Neighbouring rows differ in few fields, to isolate one rule each. Hardware 2 gives 25 for
  // colour and 20 for gray. With hardware 1, generation 5 turns parameter 40 into 100, generation
  // 7 keeps the 40, and generation 8 turns 150 into 100. Without a white/black area the result is
  // -1; the flat bed row and the black-and-white row give 0.
  const Case cases[] = {
      {true, 2, 5, 100, true, kScanModeColor, false, 25},   {false, 2, 5, 100, true, kScanModeGray, false, 20},
      {true, 1, 5, 40, true, kScanModeColor, false, 100},   {true, 1, 7, 40, true, kScanModeColor, false, 40},
      {true, 1, 8, 150, true, kScanModeColor, false, 100},  {true, 2, 5, 100, false, kScanModeColor, false, -1},
      {true, 1, 7, 40, true, kScanModeColor, true, 0},      {false, 2, 5, 100, true, kScanModeBlackWhite, false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CPCAidedBasicCalibration::WindowParameter(c.colour, c.hardware, c.generation, c.parameter, c.whiteBlack,
                                                        c.mode, c.flatBed),
              c.expected)
        << c.colour << c.hardware << c.generation << c.parameter << c.whiteBlack << c.flatBed;
}

// Refuses the first `refusals` SCAN commands with 0x3B09, as a scanner still holding the
// last scan does.
class ScanStartTest : public PCAidedObjectTest {
 protected:
  // An empty optional leaves the command to the fake's usual reply. The count is raised before it
  // is compared: with one refusal allowed, the first SCAN gives 1 <= 1 and is refused, the second
  // gives 2 and goes through.
  void RefuseScans(int refusals) {
    fake.SetHandler([this, refusals](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
      // Leaves before the count is touched, so the stop sent between two scan starts does not use
      // up a refusal.
      if (cdb[0] != 0x1B) return std::nullopt;
      if (++m_scans <= refusals) return qx::testing::Refused(0x3B09);
      return std::nullopt;
    });
  }
  // Kept in the fixture and not in the handler, so that a test can move the count past the limit
  // without installing a new handler.
  int m_scans = 0;
};

TEST_F(ScanStartTest, ARefusedScanStartIsRetriedOnceAfterAStop) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  RefuseScans(1);
  EXPECT_EQ(o.SetUpScan(0.5, 1.0, 2.0, 0.5, kScanModeColor, 300), 0);
  // Exactly two: the refused SCAN and its repetition.
  EXPECT_EQ(CommandsOf(0x1B).size(), 2u);
  EXPECT_EQ(CommandsOf(0x2A, 0x80).size(), 1u);  // the stop
  EXPECT_TRUE(Logged("CPCAidedBasicCalibration:: Stop scan and call SetUpScan again"));
  EXPECT_EQ(scanner.m_ucWindowByte68, 25);
  // A successful start only prepares the picture. Width and received count are still 0 because no
  // image data has been read yet.
  EXPECT_EQ(o.m_Pic.m_iWidth, 0);
  EXPECT_EQ(o.m_Pic.m_iReceived, 0);
  // Worked out: 208 * 300 * 3 = 187200, plus 4096 is 191296, doubled 382592. The padded length 208
  // enters here, not the 200 pixels.
  EXPECT_EQ(o.m_Pic.m_iLength, (208 * 300 * 3 + 4096) * 2);
}

TEST_F(ScanStartTest, ASecondRefusalInsideTheRetryIsReturned) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  // Five refusals are more than one call can use up, so both the first start and its repetition
  // fail.
  RefuseScans(5);
  const int rc = o.SetUpScan(0.5, 1.0, 2.0, 0.5, kScanModeColor, 300);
  // The expected value goes through the same mapping function, so the test fixes the error id 1199
  // and not the number it maps to.
  EXPECT_EQ(rc, MapOrmTestErrorIDToOrmResult(1199));
  EXPECT_EQ(CommandsOf(0x1B).size(), 2u);
  // The retry is one-shot per failure, not spent for good.
  m_scans = 5;
  // With the count at 5 this SCAN makes it 6, past the limit of 5, and is accepted.
  EXPECT_EQ(o.SetUpScan(0.5, 1.0, 2.0, 0.5, kScanModeColor, 300), 0);
}

TEST_F(ScanStartTest, WindowIdentifierIsE0UnlessTheIdentificationSelectedTwo) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  o.m_iScanWindowSelect = 1;
  // The streamed lambda runs only when the assertion fails. It then lists the start of every
  // recorded command, which shows where the sequence broke off.
  ASSERT_EQ(o.SetUpScan(0, 0, 1, 1, kScanModeGray, 300), 0) << [this] {
    std::string t;
    for (const auto& c : fake.Commands()) t += qx::testing::HexCommand(c).substr(0, 30) + "\n";
    return t;
  }();
  o.m_iScanWindowSelect = 2;
  ASSERT_EQ(o.SetUpScan(0, 0, 1, 1, kScanModeGray, 300), 0);
  const auto scans = CommandsOf(0x1B);
  ASSERT_EQ(scans.size(), 2u);
  ASSERT_FALSE(scans[0].data.empty());
  // The window identifier is the first data byte of SCAN: 0xE0 for selection 1 and 0 for selection
  // 2.
  EXPECT_EQ(scans[0].data[0], 0xE0);
  EXPECT_EQ(scans[1].data[0], 0x00);
  EXPECT_EQ(scanner.m_ucWindowByte68, 20 + 5);  // a colour scanner scanning gray
}

TEST_F(PCAidedObjectTest, ScanPictureLargerThanThePictureLimitIsRefusedBeforeAllocating) {
  BasicScannerDescription d;
  // Four cameras give 240000 pixels. By the size rule of the retry test, 240000 * 1200 * 3 is
  // already 864,000,000 bytes before the doubling.
  d.pixels = {60000, 60000, 60000, 60000};
  d.resolution = 1200;
  d.bufferSize = 0x7FFFFFF0;
  Describe(d);
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  EXPECT_EQ(o.SetUpScan(0, 0, 1, 1, kScanModeColor, 1200), -11);
  // No picture memory and no SCAN: the refusal must come before the scanner is started, or it
  // would be left with a scan that nobody reads.
  EXPECT_EQ(o.m_Pic.Data(), nullptr);
  EXPECT_TRUE(CommandsOf(0x1B).empty());
}

TEST_F(PCAidedObjectTest, PixelPastTheCamerasFallsToTheLastCameraWithTheDummyLine) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  std::fill(std::begin(o.m_iCameraPixels), std::end(o.m_iCameraPixels), 100);
  // Not a possible camera index, so the check below proves that the output parameter is written.
  int camera = -5;
  // With 100 pixels per camera, 250 passes cameras 0 and 1 and leaves pixel 50 in camera 2.
  EXPECT_EQ(o.GetCameraIndex(250, camera), 50);
  EXPECT_EQ(camera, 2);
  // 850 minus eight times 100 leaves 50 beyond the last camera. The pixel stays 50, the camera is
  // held at 7, and the log names the dummy camera.
  EXPECT_EQ(o.GetCameraIndex(850, camera), 50);
  EXPECT_EQ(camera, 7);
  EXPECT_TRUE(Logged("Pixel 50 from dummy camera 8 - using camera 7"));
  // The six entries not listed are zero, so the scanner now has two cameras and the fallback must
  // stop at camera 1 and not at 7.
  const int two[8] = {100, 100};
  std::copy(std::begin(two), std::end(two), o.m_iCameraPixels);
  EXPECT_EQ(o.GetCameraIndex(250, camera), 50);
  EXPECT_EQ(camera, 1);
  EXPECT_TRUE(Logged("Pixel 50 from dummy camera 2 - using camera 1"));
}

TEST_F(PCAidedObjectTest, FailedCalibrationAndLastResultBothCountAsFailed) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  EXPECT_FALSE(o.HasCalibrationFailed(0));
  EXPECT_TRUE(o.HasCalibrationFailed(3));
  // A passed result of 0 does not clear an earlier failure: the stored last result counts as well.
  o.m_iLastResult = 7;
  EXPECT_TRUE(o.HasCalibrationFailed(0));
  // Reset first, so that the final check can only succeed through CalibrationFailed().
  o.m_iLastResult = 0;
  o.CalibrationFailed();
  EXPECT_TRUE(o.HasCalibrationFailed(0));
}

TEST_F(PCAidedObjectTest, SmallHelpersKeepInsideThePicture) {
  int pre = 0, post = 0;
  // The expected values follow from 3 * 10 = 30 around 500, plus the 1: 500 - 30 + 1 = 471 and 500
  // + 30 + 1 = 531.
  CPCAidedBasicCalibration::GetPrePostIndex(pre, post, 10, 1, 0, 1000, 5, 500, 3);
  EXPECT_EQ(pre, 471);
  EXPECT_EQ(post, 531);
  // 20 - 30 would be -10, below the bound 0. The post index is 20 + 30 = 50, and the pre index
  // goes 5 beyond it, to 55.
  CPCAidedBasicCalibration::GetPrePostIndex(pre, post, 10, 0, 0, 1000, 5, 20, 3);
  EXPECT_EQ(pre, 55);  // below the low bound: after the post index
  // The mirrored case: 980 + 30 = 1010 is past 1000, so the post index goes 5 before the pre index
  // of 950, to 945.
  CPCAidedBasicCalibration::GetPrePostIndex(pre, post, 10, 0, 0, 1000, 5, 980, 3);
  EXPECT_EQ(post, 945);

  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  CPicture p;
  // Four RGB pixels make a 12-byte row, and three rows make the 36 bytes filled below.
  ASSERT_TRUE(p.Allocate_Pix(4, 3, 300, PIC_RGB));
  p.m_iHeight = 3;
  std::fill_n(p.Data(), 36, 1);
  o.SetByteColumn(p, 5, 9);
  o.SetByteColumn(p, 12, 9);  // outside the 12-byte row
  // Unchecked, -1 would write before the buffer in the first row and into byte 11 of the row above
  // in the others. Column 12 would likewise land in the next row.
  o.SetByteColumn(p, -1, 9);
  for (int row = 0; row < 3; ++row)
    for (int i = 0; i < 12; ++i) EXPECT_EQ(p.Data()[row * 12 + i], i == 5 ? 9 : 1);
}

TEST_F(PCAidedObjectTest, BackgroundDefaultsToTheWhiteAreaUnlessBlackReferenceProfiles) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  ASSERT_EQ(o.SetUpBuffers(kScanModeColor), 0);
  // 600 is 3 * 200 pixels, the used part of the 624 elements. Each element holds its own index, so
  // a shifted copy is noticed.
  for (int i = 0; i < 600; ++i) o.WhiteAreaBuffer_RGB[static_cast<std::size_t>(i)] = i;
  o.WhiteAreaBuffer_GRAY[199] = 77;
  o.m_iCountLine_White_RGB = 12;
  o.m_iCountLine_White_GRAY = 4;
  // This case runs first, while the background is still zero. After the copying case, index 599
  // would hold 599 either way.
  o.m_bBlackReferenceProfile = true;
  EXPECT_EQ(o.ScanBackGround(), 0);
  EXPECT_EQ(o.BackGroundBuffer_RGB[599], 0);
  o.m_bBlackReferenceProfile = false;
  EXPECT_EQ(o.ScanBackGround(), 0);
  EXPECT_EQ(o.BackGroundBuffer_RGB[599], 599);
  EXPECT_EQ(o.BackGroundBuffer_RGB[600], 0);
  EXPECT_EQ(o.BackGround_GRAY[199], 77);
  // The line counts go along with the values, separately for RGB and gray.
  EXPECT_EQ(o.m_iCountLine_Background_RGB, 12);
  EXPECT_EQ(o.m_iCountLine_Background_GRAY, 4);
}

TEST_F(PCAidedObjectTest, LiveGainOffsetFamiliesAndOldCalibrationByte) {
  // Each family gets its own description and object, so no result is carried over from the family
  // before.
  for (int family : {5, 11, 17, 28, 29, 30, 37, 12, 24}) {
    BasicScannerDescription d;
    d.family = family;
    Describe(d);
    CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
    const bool expected = family != 12 && family != 24;  // 37 reads as 38
    EXPECT_EQ(o.Support_Live_Gain_Offset_Calibration(), expected) << family;
  }
}

}  // namespace
