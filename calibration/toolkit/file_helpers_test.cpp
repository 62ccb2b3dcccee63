/*
 * Checks the file helpers against real files and a fixed clock. Tests that create files of their
 * own do so in a TempDir, while the last-error test works in the real program folder and clears
 * its file before and after. Expected texts are written out in full, so a change in a stamp's or
 * name's format shows up here. Several cases also hold down edge results, such as empty files, odd
 * names and used-up numbers.
 */
#include "calibration/toolkit/file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "calibration/toolkit/date_time.h"
#include "runtime/port_functions.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::TempDir;

// The clock hook is given a plain function, which cannot carry an instant of its own, so the value
// is kept here.
std::time_t g_instant = 0;
std::time_t FixedInstant() { return g_instant; }

// Makes the calibration layer's clock read 7 March 2024, 09:05:03 local time.
class FixedTime {
 public:
  FixedTime() {
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 7;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    // Lets mktime decide on summer time. As the fields are local time, the expected texts hold in
    // any time zone.
    local.tm_isdst = -1;
    g_instant = std::mktime(&local);
    SetCalibrationWallClock(FixedInstant);
  }
  // Runs at the end of the test's scope, even if a fatal assertion returns early, so FixedInstant
  // does not stay installed for later tests.
  ~FixedTime() { SetCalibrationWallClock(nullptr); }
};

TEST(FileHelpers, TimeStampsOfAFixedInstant) {
  FixedTime fixed;
  char date[32] = {};
  char time[32] = {};
  GetTimeStamp(date, time);
  EXPECT_STREQ(date, "07/03-2024");
  EXPECT_STREQ(time, "09:05:03");
  char both[32] = {};
  GetDateTime(both);
  EXPECT_STREQ(both, "07/03-2024 09:05:03");
}

TEST(FileHelpers, ProgramFolderEndsInASeparator) {
  char folder[kPathBuffer] = {};
  // Must stop the test on failure: with an empty folder text, the index strlen - 1 below would lie
  // outside the buffer.
  ASSERT_TRUE(GetProgramPath(folder));
  EXPECT_EQ(std::string(folder), PortGetProgramPath());
  EXPECT_EQ(folder[std::strlen(folder) - 1], '/');
  char data[kPathBuffer] = {};
  EXPECT_EQ(GetApplicationDataFolder(data, nullptr), 0);
  EXPECT_STREQ(data, folder);
}

TEST(FileHelpers, LastErrorLinesAreAppendedInTheProgramFolderAndRemoved) {
  FixedTime fixed;
  const std::string path = PortGetProgramPath() + "LastError.txt";
  // Lines are appended, so a file left by an earlier run would spoil the exact comparison.
  RemoveLastErrorText();
  SaveLastErrorText("first");
  // A null text adds no line; the file must hold exactly the two others.
  SaveLastErrorText(nullptr);
  SaveLastErrorText("second");
  EXPECT_EQ(TempDir::Read(path), "07/03-2024 09:05:03 - first\n07/03-2024 09:05:03 - second\n");
  EXPECT_TRUE(FileExistsInDir("LastError.txt"));
  RemoveLastErrorText();
  EXPECT_FALSE(FileExistsInDir("LastError.txt"));
  // Holds as long as the program folder has no factory settings file.
  EXPECT_FALSE(UsesFctTest_INI());
}

TEST(FileHelpers, FileNames) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a/b\\c.txt", "c.txt"}, {"\\x", "x"}, {"plain.osa", "plain.osa"}, {"dir/", ""}, {"", ""}};
  for (const auto& [path, expected] : cases) {
    // The old content shows that an empty result is really written and not just left over.
    char name[kPathBuffer] = "junk";
    GetFileName(path, name);
    EXPECT_STREQ(name, expected) << path;
  }
}

TEST(FileHelpers, CopiesTheWholeFileOrItsTailAndNothingOfAnEmptyOne) {
  TempDir dir;
  std::string content;
  // Neighbouring bytes differ, so a tail that starts one byte off does not compare equal.
  for (int i = 0; i < 100; ++i) content += static_cast<char>('A' + i % 26);
  const std::string source = dir.Write("data.bin", content);
  EXPECT_EQ(GetFileLength(source.c_str()), 100);
  EXPECT_EQ(GetFileLength(dir.File("none").c_str()), 0);
  std::filesystem::create_directory(dir.Path() / "out");
  const std::string out = (dir.Path() / "out").string();

  struct Case {
    int maxBytes;
    const char* prefix;
    std::string folder;
    std::string file;
    std::string expected;
  };
  // Three cases write the same data.bin, with 10, then 100, then 99 bytes, so the later ones also
  // show that an older copy is replaced entirely. A limit of 200 exceeds the length and copies
  // everything.
  const std::vector<Case> cases = {{10, nullptr, out, "data.bin", content.substr(90)},
                                   {0, "", out + "/", "data.bin", content},
                                   {200, "pre", out, "pre_data.bin", content},
                                   {99, nullptr, out, "data.bin", content.substr(1)}};
  for (const Case& c : cases) {
    EXPECT_TRUE(CopyFileToFolder(source.c_str(), c.folder.c_str(), c.maxBytes, c.prefix)) << c.maxBytes;
    EXPECT_EQ(TempDir::Read(out + "/" + c.file), c.expected) << c.maxBytes;
  }

  const std::string empty = dir.Write("empty.bin", "");
  EXPECT_TRUE(CopyFileToFolder(empty.c_str(), out.c_str(), 0, nullptr));
  EXPECT_FALSE(std::filesystem::exists(out + "/empty.bin"));
  EXPECT_FALSE(CopyFileToFolder(dir.File("none").c_str(), out.c_str(), 0, nullptr));
  // The target folder is not created on demand, so the copy fails.
  EXPECT_FALSE(CopyFileToFolder(source.c_str(), dir.File("missing").c_str(), 0, nullptr));
}

TEST(FileHelpers, IncrementFileNameFindsTheFirstFreeName) {
  TempDir dir;
  char name[kPathBuffer] = "_OSA.osa";
  EXPECT_TRUE(IncrementFileName(dir.Path().c_str(), name));
  EXPECT_STREQ(name, "_OSA.osa") << "a free name stays";
  dir.Write("_OSA.osa", "x");
  dir.Write("_OSA-1.osa", "x");
  // The name itself and number 1 are taken, so number 2 is the first free one.
  EXPECT_TRUE(IncrementFileName(dir.Path().c_str(), name));
  EXPECT_STREQ(name, "_OSA-2.osa");

  struct Case {
    const char* name;
    const char* expected;
  };
  // Names without a dot, with several, starting with one, or of one character.
  for (const Case& c : {Case{"scan", "scan-1."}, Case{"a.b.c", "a-1.b.c"}, Case{".hidden", "-1.hidden"},
                        Case{"x", "-1."}}) {
    dir.Write(c.name, "x");
    char buffer[kPathBuffer];
    std::strcpy(buffer, c.name);
    // The folder ends in a separator here and has none above; both forms must find the same files.
    EXPECT_TRUE(IncrementFileName((dir.Path().string() + "/").c_str(), buffer));
    EXPECT_STREQ(buffer, c.expected) << c.name;
  }
}

TEST(FileHelpers, IncrementFileNameGivesUpAfter999) {
  TempDir dir;
  dir.Write("f.t", "");
  // Takes all the numbers the helper tries; with one gap it would succeed.
  for (int n = 1; n <= 999; ++n) dir.Write("f-" + std::to_string(n) + ".t", "");
  char name[kPathBuffer] = "f.t";
  EXPECT_FALSE(IncrementFileName(dir.Path().c_str(), name));
  EXPECT_STREQ(name, "f.t");
}

TEST(FileHelpers, IncrementPathNameFindsTheFirstFreeFolderWithoutLeavingAnything) {
  TempDir dir;
  const std::string base = dir.File("run");
  char path[kPathBuffer];
  // Passed with a separator, the free path must come back with one, not two.
  std::snprintf(path, sizeof path, "%s/", base.c_str());
  EXPECT_TRUE(IncrementPathName(path));
  EXPECT_EQ(std::string(path), base + "/");
  std::filesystem::create_directory(base);
  std::filesystem::create_directory(base + "_1");
  dir.Write("run_2", "a file takes the name too");
  std::snprintf(path, sizeof path, "%s", base.c_str());
  // The folder, its number 1 and the plain file at number 2 are all taken, which leaves 3.
  EXPECT_TRUE(IncrementPathName(path));
  EXPECT_EQ(std::string(path), base + "_3/");
  EXPECT_TRUE(std::filesystem::is_empty(base)) << "no probe is left behind";
}

TEST(FileHelpers, RelativePathsAreCleanedInPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x\\.\\y\\..\\z", "x\\z"}, {"a\\b\\..\\c", "a\\c"}, {"a\\..\\b", "\\b"}, {"\\.\\.\\", "\\.\\"},
      {"..", ".."},                {"..\\a", "\\a"},          {"a\\b\\c\\..\\..\\d", "a\\d"}, {"ab", "ab"}};
  // Elements are removed one at a time: "a\b\c\..\..\d" first becomes "a\b\..\d" and then "a\d".
  for (const auto& [input, expected] : cases) {
    char path[kPathBuffer];
    std::snprintf(path, sizeof path, "%s", input.c_str());
    RemoveInternalRelativePath(path);
    EXPECT_EQ(std::string(path), expected) << input;
  }
}

TEST(FileHelpers, TheFactoryAddOnIsAbsent) {
  CFactoryAddOn_Mode mode(3);
  mode.Load_DLL();
  EXPECT_EQ(mode.Mode(), 3);
  EXPECT_FALSE(mode.HasFactoryMode());
  EXPECT_EQ(mode.EnterZelvaFactoryMode(), 0);
  // The three hooks are variadic, so calls with and without arguments must both compile and give
  // 0.
  EXPECT_EQ(ReadTrovix6__ini(1, "x"), 0);
  EXPECT_EQ(WriteTrovix6__ini(), 0);
  EXPECT_EQ(ReadFct_trv6__ini(), 0);
  // Passed to three hooks in turn; the last check shows that none of them wrote to it.
  char text[8] = "keep";
  EXPECT_TRUE(WriteScannerLog(text));
  EXPECT_FALSE(PathToScannerLog(text));
  GetErrorTextReturn(5, 0, text, nullptr);
  EXPECT_STREQ(text, "keep");
}

}  // namespace
