/*
 * Exercises the path functions against real temporary folders, and the family-code, setting-file
 * and program-identity helpers against fixed expectations. Each file-system test builds its own
 * TempDir, calls a Path function, and then reads the disk itself through ModeOf or TempDir::Read,
 * so a return value is checked against what really happened. The family tests sweep a range of
 * numbers wider than the families in use, so that gaps and out-of-range values are covered too.
 * One test replaces the calibration wall clock, which is shared state, and resets it before it
 * ends.
 */
#include "calibration/toolkit/calibration_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "calibration/toolkit/date_time.h"
#include "calibration/toolkit/family_names.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

// Uses lstat, so a symbolic link is reported as a link and not as its target. A path that cannot
// be read gives 0, which is neither a folder nor a regular file for S_ISDIR and S_ISREG.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(CalibrationPaths, FoldersAreMadeWithEveryMissingParentPrivateToTheUser) {
  TempDir dir;
  // The trailing slash is deliberate input: the last element must still be made as a folder.
  const std::string deep = dir.File("a/b/c/");
  EXPECT_FALSE(Path::PathExists(deep.c_str()));
  EXPECT_TRUE(Path::CreateFolder(deep.c_str()));
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(S_ISDIR(ModeOf(dir.File(folder)))) << folder;
    // The mask removes the file type bits, leaving the permission bits to compare with 0700.
    EXPECT_EQ(ModeOf(dir.File(folder)) & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(Path::PathExists(deep.c_str()));
  // A folder that is there already is fine, and keeps its mode.
  ::chmod(dir.File("a").c_str(), 0750);
  EXPECT_TRUE(Path::CreateFolder(dir.File("a").c_str()));
  EXPECT_EQ(ModeOf(dir.File("a")) & 0777, 0750u);
  // A file in the way is not a folder.
  dir.Write("file", "x");
  EXPECT_FALSE(Path::CreateFolder(dir.File("file").c_str()));
  EXPECT_FALSE(Path::CreateFolder(dir.File("file/below").c_str()));
  // Empty and null paths are legal input to both functions and give false.
  EXPECT_FALSE(Path::CreateFolder(""));
  EXPECT_FALSE(Path::CreateFolder(nullptr));
  EXPECT_FALSE(Path::PathExists(""));
  EXPECT_FALSE(Path::PathExists(nullptr));
}

TEST(CalibrationPaths, FilesAreCreatedEmptyAndExistingOnesLeftAsTheyAre) {
  TempDir dir;
  const std::string fresh = dir.File("fresh.txt");
  EXPECT_TRUE(Path::CreateFile(fresh.c_str()));
  EXPECT_TRUE(S_ISREG(ModeOf(fresh)));
  EXPECT_TRUE(TempDir::Read(fresh).empty());
  const std::string kept = dir.Write("kept.txt", "contents");
  EXPECT_TRUE(Path::CreateFile(kept.c_str()));
  // Unchanged contents show that creating over an existing file does not truncate it.
  EXPECT_EQ(TempDir::Read(kept), "contents");
  // Never through a symbolic link, not in a missing folder, not over a folder.
  const std::string link = dir.File("link.txt");
  // The link points to a file that does not exist. An open that followed it would create
  // target.txt, which the check after the call would find.
  ASSERT_EQ(::symlink(dir.File("target.txt").c_str(), link.c_str()), 0);
  EXPECT_FALSE(Path::CreateFile(link.c_str()));
  EXPECT_FALSE(Path::PathExists(dir.File("target.txt").c_str()));
  EXPECT_FALSE(Path::CreateFile(dir.File("missing/x.txt").c_str()));
  // The temporary folder itself exists, but it is not a regular file, so the answer is false.
  EXPECT_FALSE(Path::CreateFile(dir.Path().string().c_str()));
  EXPECT_FALSE(Path::CreateFile(""));
}

TEST(CalibrationPaths, OperationsNotOfferedSaySoAndTouchNothing) {
  TempDir dir;
  // A nested folder is made so that a partial delete or move would show as well.
  Path::CreateFolder(dir.File("keep/inner").c_str());
  EXPECT_FALSE(Path::DeleteFolder(dir.File("keep").c_str()));
  EXPECT_FALSE(Path::StepwiseMoveFolder(dir.File("keep").c_str(), dir.File("moved").c_str(), 3));
  EXPECT_TRUE(Path::PathExists(dir.File("keep/inner").c_str()));
  EXPECT_FALSE(Path::PathExists(dir.File("moved").c_str()));
  EXPECT_EQ(Path::GetUtcTimestamp(dir.File("keep").c_str()), 0);
  // A fixed clock makes the expected time exact; the folder and the count passed below do not
  // change it.
  SetCalibrationWallClock([] { return std::time_t{1700000000}; });
  EXPECT_EQ(Path::GetOldestFileUtcTimestamp(dir.File("keep").c_str(), 5), 1700000000);
  // The clock is set through a free function, not an object of this test, so it would otherwise
  // stay fixed for later tests.
  SetCalibrationWallClock(nullptr);
  EXPECT_EQ(Path::ReplaceVirtualPath("/opt/cal/x.ini"), "/opt/cal/x.ini");
  EXPECT_EQ(Path::ReplaceVirtualPath(nullptr), "");
}

TEST(CalibrationPaths, NamePartsAreLettersDigitsDashesAndUnderscoresOnly) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* want;
  };
  // Twelve characters pass at a limit of 12 and thirteen give the empty text: a long name is
  // refused, not cut. The accented word has only five bytes and fails because two of them are
  // outside the allowed set.
  const Case cases[] = {
      {"1234567", 12, "1234567"}, {"SN-12_ab", 12, "SN-12_ab"}, {"123456789012", 12, "123456789012"},
      {"1234567890123", 12, ""},  {"", 12, ""},                 {"..", 12, ""},
      {"../etc", 12, ""},         {"a/b", 12, ""},              {"a\\b", 12, ""},
      {"12 34", 12, ""},          {".hidden", 12, ""},          {"REF13", 8, "REF13"},
      {"REF123456", 8, ""},       {"caf\xc3\xa9", 12, ""},      {"tab\t", 12, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Path::SafeNamePart(c.text, c.max), c.want) << c.text;
  // The explicit length keeps the zero byte inside the text. Built from the bare literal, the
  // string would end at "ab" and be accepted.
  EXPECT_EQ(Path::SafeNamePart(std::string("ab\0cd", 5), 12), "");
}

TEST(FamilyNames, TheCalibrationSupportsItsFamiliesOnly) {
  std::set<int> supported;
  // The sweep starts below zero and ends above 255, so negative numbers and values beyond one byte
  // are shown to be unsupported.
  for (int family = -2; family < 300; ++family) {
    if (IsSupported(family)) supported.insert(family);
  }
  EXPECT_EQ(supported, (std::set<int>{12, 13, 15, 16, 18, 24, 25, 26, 27, 28, 29, 30, 33, 34, 35}));
  EXPECT_FALSE(IsSupported(17));
  EXPECT_FALSE(IsSupported(31));
  EXPECT_TRUE(IsSupported(18));
}

TEST(FamilyNames, FolderCodesAreShortDistinctAndEmptyWhereNoFamilyIs) {
  std::set<std::string> codes;
  for (int family = -1; family < 300; ++family) {
    const std::string code = CStaticHelpers::GetFamilyFolder(family);
    // Families 0 to 18, 23 to 36 and 38 have a code, 34 in all; the numbers between and around
    // them must give the empty text.
    const bool named = (family >= 0 && family <= 18) || (family >= 23 && family <= 36) || family == 38;
    EXPECT_EQ(!code.empty(), named) << family;
    if (code.empty()) continue;
    EXPECT_GE(code.size(), 4u) << family;
    EXPECT_LE(code.size(), 10u) << family;
    // SafeNamePart returns its input only when every character is allowed, so equality proves that
    // the code can serve as a folder name.
    EXPECT_EQ(Path::SafeNamePart(code, 10), code) << family;
    EXPECT_TRUE(codes.insert(code).second) << "the code of family " << family << " is taken";
  }
  EXPECT_EQ(CStaticHelpers::GetFamilyFolder(20), "");
  EXPECT_EQ(CStaticHelpers::GetFamilyFolder(39), "");
}

TEST(FamilyNames, SettingFilesAndProgramIdentity) {
  // With 10 as the first argument the letter selects between two names; with 9 the letter 'B'
  // gives the plain name.
  EXPECT_STREQ(CStaticHelpers::GetIniFileName(10, 'A'), "pelvane_Belnar.ini");
  EXPECT_STREQ(CStaticHelpers::GetIniFileName(10, 'B'), "pelvane_Ostrid.ini");
  EXPECT_STREQ(CStaticHelpers::GetIniFileName(9, 'B'), "pelvane.ini");
  EXPECT_EQ(CStaticHelpers::GetProgramPath(), "");
  EXPECT_EQ(CStaticHelpers::GetProgramName(), "");
  EXPECT_FALSE(CStaticIsProgram::Rework());
  EXPECT_FALSE(CStaticIsProgram::JW());
}

}  // namespace
