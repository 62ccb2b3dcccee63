/*
 * Tests the debug and stored pictures, the black-line test and the area scan against a simulated
 * scanner. Each test builds a calibration object that points at the fixture's own settings and
 * results, so settings changed later still reach it. Pictures go to real files below the fixture's
 * folder. The log text, the command count and the scanner's window values then show which path the
 * code took.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/picture_tiff.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/scan_page_sequence.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;

class LightProfileAreaTest : public BasicCalibrationTest {
 protected:
  // Describe comes before the constructor so that the object meets the described scanner. The
  // camera widths are filled in here because LineIsBlack reads them from the object. The result
  // points at the fixture's settings and results and must not outlive them.
  std::unique_ptr<CPCAidedBasicCalibration> Make(int kind = 1, std::vector<int> pixels = {400, 400}) {
    BasicScannerDescription d;
    d.kind = kind;
    d.pixels = pixels;
    d.resolution = 600;
    Describe(d);
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(),
                                                        clock);
    o->m_pSettings = &settings;
    o->m_pResults = &results;
    std::snprintf(o->m_szProgramPath, sizeof o->m_szProgramPath, "%s", (folder + "/pictures").c_str());
    for (std::size_t i = 0; i < pixels.size(); ++i) o->m_iCameraPhysicalPixels[i] = pixels[i];
    return o;
  }
  // Needs the tiffinfo program on the search path; without it the shell's error makes this false.
  // The path is put in single quotes, so it must not contain one.
  static bool TiffinfoAccepts(const std::string& path) {
    const std::string command = "tiffinfo '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  tBasicCalibrationSettings settings;
  CResults_BasicCalibration results;
};

TEST_F(LightProfileAreaTest, DebugPicturesAreNumberedOnAndLoadBackByArea) {
  auto o = Make();
  std::filesystem::create_directories(folder + "/pictures");
  CPicture gray, rgb;
  ASSERT_TRUE(gray.MakePic(600, 20, 3, PIC_GRAY, 180, 180, 180));
  ASSERT_TRUE(rgb.MakePic(300, 10, 2, PIC_RGB, 1, 2, 3));
  o->SaveAsTiff(gray, "WhiteProfileScan");
  o->SaveAsTiff(rgb, "BlackProfileScan");
  // Numbering starts at 00, and the mode word comes from the picture, not from the name passed in.
  const std::string first = folder + "/pictures/00_WhiteProfileScan_gray_600dpi.tif";
  const std::string second = folder + "/pictures/01_BlackProfileScan_RGB_300dpi.tif";
  EXPECT_TRUE(TiffinfoAccepts(first));
  EXPECT_TRUE(TiffinfoAccepts(second));
  EXPECT_EQ(o->m_iPictureCounter, 2);
  EXPECT_TRUE(Logged("Saving " + first));

  // The load names carry no number: area, "Scan", the mode's word and the resolution.
  std::filesystem::copy_file(second, folder + "/pictures/BlackProfileScan_RGB_300dpi.tif");
  settings.m_sLoadPath = folder + "/pictures";
  CPicture loaded;
  EXPECT_TRUE(o->LoadAsTiff(loaded, "BlackProfileScan", kScanModeColor, 300));
  EXPECT_TRUE(loaded.IsColor());
  EXPECT_EQ(loaded.m_iWidth, 10);
  // Byte 2 is the third channel of the first pixel, made as 1, 2, 3, so the channel order survived
  // the round trip.
  EXPECT_EQ(loaded.Data()[2], 3);
  CPicture missing;
  // Mode and resolution are both part of the file name, so one wrong part is enough to find
  // nothing.
  EXPECT_FALSE(o->LoadAsTiff(missing, "BlackProfileScan", kScanModeGray, 300));
  EXPECT_FALSE(o->LoadAsTiff(missing, "BlackProfileScan", kScanModeColor, 600));
}

TEST_F(LightProfileAreaTest, ALoadPathWithoutThePictureFailsWithoutTouchingTheScanner) {
  auto o = Make();
  settings.m_sLoadPath = folder + "/nothing-here";
  CPicture p;
  const std::size_t before = CommandCount();
  EXPECT_EQ(o->ScanLightProfileArea(p, "WhiteProfile", true, kScanModeGray, 5.0), MapOrmTestErrorIDToOrmResult(306));
  EXPECT_EQ(CommandCount(), before);
  EXPECT_TRUE(Logged("ScanLightProfileArea failed to load file: WhiteProfileScan"));
  // Name and area flag are set before the load is tried, so they hold after a failure too.
  EXPECT_EQ(o->m_strAreaName, "WhiteProfile");
  EXPECT_TRUE(o->m_bWhiteArea);
}

TEST_F(LightProfileAreaTest, ALoadedAreaIsTheScanAndIsSavedUnderLoad) {
  auto o = Make();
  const int R = scanner.GetPhysicalResolution();
  std::filesystem::create_directories(folder + "/stored");
  CPicture stored;
  ASSERT_TRUE(stored.MakePic(R, 30, 4, PIC_GRAY, 77, 77, 77));
  // The name must carry the scanner's own resolution, since that is what ScanLightProfileArea
  // looks for.
  const std::string name = folder + "/stored/BlackProfileScan_gray_" + std::to_string(R) + "dpi.tif";
  ASSERT_TRUE(SavePicAsTiff(&stored, name.c_str()));
  settings.m_sLoadPath = folder + "/stored";
  settings.m_bSaveLightProfileTiffs = true;
  std::filesystem::create_directories(folder + "/pictures");
  CPicture p;
  const std::size_t before = CommandCount();
  ASSERT_EQ(o->ScanLightProfileArea(p, "BlackProfile", false, kScanModeGray, 7.0), 0);
  EXPECT_EQ(CommandCount(), before);
  EXPECT_EQ(p.m_iWidth, 30);
  EXPECT_EQ(p.m_iHeight, 4);
  EXPECT_FALSE(o->m_bWhiteArea);
  EXPECT_EQ(o->m_strAreaNameDpi, "BlackProfile " + std::to_string(R) + " dpi");
  EXPECT_TRUE(std::filesystem::exists(folder + "/pictures/00_BlackProfileLoad_gray_" + std::to_string(R) + "dpi.tif"));
}

TEST_F(LightProfileAreaTest, ALineIsBlackWhenBothWindowsStayBelowTwoThirdsOfTheWhite) {
  // Gray: two cameras of 400, reference window 50..350 of the white profile (level 210,
  // limit 140); the end window is centred on 400 + 200 = 600.
  auto o = Make(1);
  ASSERT_TRUE(o->m_Pic.MakePic(600, 800, 1, PIC_GRAY, 0, 0, 0));
  o->WhiteAreaBuffer_GRAY.Allocate(800, 0);
  // A sum of 2100 over 10 lines is the level 210.
  for (int i = 0; i < 800; ++i) o->WhiteAreaBuffer_GRAY[static_cast<std::size_t>(i)] = 2100;
  o->m_iCountLine_White_GRAY = 10;
  struct Case {
    int startLevel, endLevel;
    bool black;
  };
  // The limit of 140 means a sum of 42000. Level 139 gives 41700 and is black; 140 gives exactly
  // 42000 and is not. In the last case only the end window is bright.
  for (const Case& c : {Case{20, 20, true}, Case{139, 139, true}, Case{140, 20, false}, Case{20, 200, false}}) {
    std::vector<std::uint8_t> line(800, static_cast<std::uint8_t>(c.startLevel));
    // Fills the end window, 450 .. 750, and leaves 50 .. 350 at startLevel, so each level drives
    // one window.
    for (int i = 450; i < 750; ++i) line[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.endLevel);
    EXPECT_EQ(o->LineIsBlack(line.data()), c.black) << c.startLevel << ' ' << c.endLevel;
  }
  EXPECT_TRUE(Logged("LineIsBlack iLimit = 140"));

  // RGB on a CIS scanner: the centre is 9 x pixA / 2 = 270, the window 120..420 runs
  // past the line and the profile; it is cut to their 300 elements (ASan holds that).
  auto cis = Make(7, {60});
  ASSERT_TRUE(cis->m_Pic.MakePic(600, 100, 1, PIC_RGB, 0, 0, 0));
  cis->WhiteAreaBuffer_RGB.Allocate(300, 0);
  cis->m_iCountLine_White_RGB = 1;
  for (int i = 0; i < 300; ++i) cis->WhiteAreaBuffer_RGB[static_cast<std::size_t>(i)] = 240;
  std::vector<std::uint8_t> line(300, 10);
  // The start window is cut to 180 elements and sums to 1800. Even all 300 elements reach only
  // 3000, far below 96 x 300 = 28800, so the end window cannot change the result.
  EXPECT_TRUE(cis->LineIsBlack(line.data()));
  EXPECT_TRUE(Logged("LineIsBlack iLimit = 96"));  // 180 elements of 240 in the window
}

}  // namespace

namespace {

TEST_F(LightProfileAreaTest, TheStripIsScannedAroundItsCentre) {
  struct Case {
    int dpi;
    double centre, height;
  };
  // Both cases come to 1200 lines: 2.0 x 600 and 1.0 x 1200.
  for (const Case& c : {Case{600, 5.0, 2.0}, Case{1200, 7.5, 1.0}}) {
    BasicScannerDescription d;
    d.kind = 1;
    d.pixels = {100, 100};
    d.resolution = c.dpi;
    Describe(d);
    CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
    o.m_pSettings = &settings;
    o.m_pResults = &results;
    // Two cameras of 100 gray pixels, one byte each.
    const int lineBytes = 200;
    const std::size_t lines = static_cast<std::size_t>(c.height * c.dpi);
    fake.SetScanSource(std::make_shared<qx::testing::ScanPageSequence>(
        std::vector<Bytes>{Bytes(lines * lineBytes, 190)}, static_cast<std::size_t>(lineBytes)));
    CPicture p;
    const int rc = o.ScanLightProfileArea(p, "WhiteProfile", true, kScanModeGray, c.centre);
    EXPECT_EQ(rc, 0) << LogText();
    EXPECT_GT(p.m_iHeight, 0);
    EXPECT_EQ(p.Data()[0], 190);
    // Window values are in 1/1200 inch. The strip starts 1.0 before the centre, so 5.0 gives 4800
    // and 7.5 gives 7800; the start may lie up to 9 units later.
    EXPECT_GE(scanner.m_uiWindowY, static_cast<unsigned>(std::lround((c.centre - 1.0) * 1200)));
    EXPECT_LE(scanner.m_uiWindowY, static_cast<unsigned>(std::lround((c.centre - 1.0) * 1200)) + 9);
    EXPECT_EQ(scanner.m_uiWindowHeight, static_cast<unsigned>(std::lround(c.height * 1200)));
    EXPECT_EQ(scanner.m_uiWindowWidth, 2400u);
    EXPECT_EQ(scanner.m_uiXResolution, static_cast<unsigned>(c.dpi));
    EXPECT_EQ(o.m_strAreaNameDpi, "WhiteProfile " + std::to_string(c.dpi) + " dpi");
  }
}

}  // namespace
