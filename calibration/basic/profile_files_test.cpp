/*
 * Tests how profile files are named, written, read back and cleared away. MakeProfileFileName is
 * called on its own without an object, while the fixture tests work on real files in the test
 * folder. There the name connects the steps: saving and reading get the same prefix, kind, colour
 * and mode, and the test spells out the expected file name to look for it on disk. The removal
 * test creates its own small files and checks which names survive.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/light_profiles.h"
#include "testing/basic_calibration_fixture.h"

namespace {

using qx::testing::BasicCalibrationTest;
namespace fs = std::filesystem;

// A mode above 0 goes before the kind, so kind 2 with mode 3 gives "_3_2_". Modes 0 and -1 leave
// that part out.
TEST(ProfileFileNameTest, NamesCarryKindModeAndColour) {
  struct Case {
    int kind, colour, mode;
    const char* expected;
  };
  const Case cases[] = {
      {2, eColorGreen, 0, "P_ScannerLPF_New_2_Green.ovk"}, {2, eColorGreen, 3, "P_ScannerLPF_New_3_2_Green.ovk"},
      {0, 3, 1, "P_ScannerLPF_New_0_Gray.ovk"},             {1, eColorGray, 0, "P_ScannerLPF_New_1_Gray.ovk"},
      {0, eColorRed, 2, "P_ScannerLPF_New_2_0_Red.ovk"},    {3, eColorBlue, -1, "P_ScannerLPF_New_3_Blue.ovk"},
  };
  for (const Case& c : cases) {
    // The old content "x" must be replaced whole, since EXPECT_STREQ compares up to the
    // terminator.
    char out[512] = "x";
    CPCAidedBasicCalibration::MakeProfileFileName("P", c.kind, c.colour, out, c.mode);
    EXPECT_STREQ(out, c.expected);
  }
  char out[512] = "kept";
  CPCAidedBasicCalibration::MakeProfileFileName(nullptr, 0, 0, out, 0);
  EXPECT_STREQ(out, "kept");
  // A null output has nothing to compare; the call passes by returning.
  CPCAidedBasicCalibration::MakeProfileFileName("P", 0, 0, nullptr, 0);
}

// The part after the prefix, "_ScannerLPF_New_0_Green.ovk", has 27 characters. A prefix of 490
// gives 517, too many for the buffer, and out becomes empty; 480 gives 507, which fits with its
// terminator.
TEST(ProfileFileNameTest, ANameThatWouldPass512CharactersIsNotMade) {
  const std::string prefix(490, 'a');
  char out[512] = "x";
  CPCAidedBasicCalibration::MakeProfileFileName(prefix.c_str(), 0, eColorGreen, out, 0);
  EXPECT_STREQ(out, "");
  const std::string fits(480, 'a');
  CPCAidedBasicCalibration::MakeProfileFileName(fits.c_str(), 0, eColorGreen, out, 0);
  EXPECT_EQ(std::string(out), fits + "_ScannerLPF_New_0_Green.ovk");
}

class ProfileFilesTest : public BasicCalibrationTest {};

TEST_F(ProfileFilesTest, SavedProfileReadsBackAndANullProfileWritesNothing) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  const std::string prefix = folder + "/P";
  std::vector<std::uint8_t> profile(200);
  // The 200 values all differ, so a shifted or swapped byte would show when the profile is read
  // back.
  for (int i = 0; i < 200; ++i) profile[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  o.SaveProfilesToDisk(nullptr, 200, 0, eColorRed, prefix.c_str(), 0);
  EXPECT_FALSE(fs::exists(folder + "/P_ScannerLPF_New_0_Red.ovk"));
  o.SaveProfilesToDisk(profile.data(), 200, 2, eColorGray, prefix.c_str(), 0);
  const std::string name = folder + "/P_ScannerLPF_New_2_Gray.ovk";
  ASSERT_TRUE(fs::exists(name));
  std::ifstream in(name, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Light Profile]"), std::string::npos);
  EXPECT_NE(text.find("Version 1.0.0"), std::string::npos);
  EXPECT_EQ(text.find("TEST"), std::string::npos);
  // 0xEE is 238, above the highest saved value 199, so an element the read skipped cannot pass as
  // correct.
  std::vector<std::uint8_t> back(200, 0xEE);
  o.ReadProfilesFromDisk(back.data(), 200, 2, eColorGray, prefix.c_str(), 0);
  EXPECT_EQ(back, profile);
  // A missing file leaves the buffer as it was.
  std::vector<std::uint8_t> untouched(10, 7);
  // Only kind 2 was saved, so no file of kind 1 exists.
  o.ReadProfilesFromDisk(untouched.data(), 10, 1, eColorGray, prefix.c_str(), 0);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(10, 7));
}

TEST_F(ProfileFilesTest, OldFilesAreRemovedAndModeAndKindThreeFilesKept) {
  CPCAidedBasicCalibration o(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
  // The path ends in a slash because the file names below follow it directly.
  std::snprintf(o.m_szProgramPath, sizeof o.m_szProgramPath, "%s/", folder.c_str());
  o.RemoveOld_LPF_Files();  // an empty folder: nothing, no complaint
  const std::string f = folder + "/";
  const std::vector<std::string> removed = {f + "_ScannerLPF_0_Red.ovk",     f + "_ScannerLPF_New_2_Gray.ovk",
                                            f + "BasCal_W_Green.ovk",       f + "BasCal_Offset_Blue.xls",
                                            f + "CISStartStop_1200_Gray.ovk", f + "_WtoB_Gray.tif",
                                            f + "_B_RGB_600.tif",           f + "_W_Gray_1200.tif"};
  // The first name is mode 3 with kind 2, the second is kind 3 without a mode; both begin
  // "_New_3_", unlike the removed "_New_2_Gray".
  const std::vector<std::string> kept = {f + "_ScannerLPF_New_3_2_Green.ovk", f + "_ScannerLPF_New_3_Red.ovk",
                                         f + "other.ovk"};
  for (const auto& name : removed) std::ofstream(name) << "x";
  for (const auto& name : kept) std::ofstream(name) << "x";
  o.RemoveOld_LPF_Files();
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(name)) << name;
}

}  // namespace
