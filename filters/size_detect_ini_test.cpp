/*
 * Checks that the debug outputs stay silent unless a test switches them on, and that the names
 * they claim are new files with private rights. Most tests build their own settings over a
 * temporary folder, so what one test claims cannot shift the numbers another expects. A successful
 * naming call creates the file it names, which makes the order of calls inside a test part of the
 * expected result.
 */
#include "filters/size_detect_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace {

using QX::CSizeDetectIni;
using qx::testing::TempDir;

TEST(CSizeDetectIni, ProcessSettingsWriteNothing) {
  const CSizeDetectIni& settings = CSizeDetectIni::Instance();
  EXPECT_FALSE(settings.TifDumps());
  EXPECT_FALSE(settings.DataDumps());
  EXPECT_EQ(settings.GenerateCppName("x", ".txt"), "");
  EXPECT_EQ(settings.GenerateTiffName("x"), "");
}

TEST(CSizeDetectIni, ASettingsFileChangesNothing) {
  TempDir folder;
  folder.Write("SizeDetect.ini", "[Tif]\nEnabled=1\n[Csv]\nEnabled=1\n");
  const CSizeDetectIni settings(folder.Path().string() + "/");
  EXPECT_FALSE(settings.TifDumps());
  EXPECT_FALSE(settings.DataDumps());
  EXPECT_EQ(settings.GenerateCppName("x", ".txt"), "");
}

TEST(CSizeDetectIni, NamesOnlyInFoldersThatExist) {
  TempDir folder;
  const std::string dir = folder.Path().string() + "/";
  // Switches alone are not enough: an empty folder string must give no name, just as a folder that
  // does not exist.
  const CSizeDetectIni empty("", true, "", true, "");
  EXPECT_EQ(empty.GenerateCppName("x", ".txt"), "");
  EXPECT_EQ(empty.GenerateTiffName("x"), "");
  EXPECT_EQ(empty.GenerateCsvName("x"), "");
  const CSizeDetectIni missing(dir + "none/", true, dir + "none/", true, dir + "none/");
  EXPECT_EQ(missing.GenerateCppName("x", ".txt"), "");
  EXPECT_EQ(missing.GenerateTiffName("x"), "");
  // Each call claims its file, yet all three end in 001 because prefix and extension keep the
  // bases apart.
  const CSizeDetectIni on(dir, true, dir, true, dir);
  EXPECT_EQ(on.GenerateCppName("x", ".txt"), dir + "CPP_x_001.txt");
  EXPECT_EQ(on.GenerateTiffName("_Load=Center"), dir + "SizeDetect_Load=Center_001.tif");
  EXPECT_EQ(on.GenerateCsvName("y"), dir + "SizeDetecty_001.csv");
}

TEST(CSizeDetectIni, UniqueNamesNeverOverwrite) {
  TempDir folder;
  const std::string base = folder.Path().string() + "/d";
  // Both switches are off here, since GenerateUniqueName itself does not ask them.
  const CSizeDetectIni settings("");
  for (int n = 1; n <= 4; ++n) folder.Write("d_00" + std::to_string(n) + ".txt", "kept");
  EXPECT_EQ(settings.GenerateUniqueName(base, ".txt"), base + "_005.txt");
  // A name once given is taken: the next caller gets the one after it.
  EXPECT_EQ(settings.GenerateUniqueName(base, ".txt"), base + "_006.txt");
  EXPECT_EQ(TempDir::Read(base + "_001.txt"), "kept");
  // A symbolic link at a name is passed over, never followed.
  ASSERT_EQ(::symlink((folder.Path() / "target").c_str(), (base + "_007.txt").c_str()), 0);
  EXPECT_EQ(settings.GenerateUniqueName(base, ".txt"), base + "_008.txt");
  EXPECT_FALSE(std::filesystem::exists(folder.Path() / "target"));
  // 001 to 008 are taken by now, so filling 009 to 999 forces a fourth digit: three digits are the
  // minimum width, not a limit.
  for (int n = 9; n <= 999; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "d_%03d.txt", n);
    folder.Write(name, "");
  }
  EXPECT_EQ(settings.GenerateUniqueName(base, ".txt"), base + "_1000.txt");
}

TEST(CSizeDetectIni, DumpsArePrivateAndAFolderWithoutRightsGivesNoName) {
  TempDir folder;
  const std::string dir = folder.Path().string() + "/";
  const CSizeDetectIni on(dir, false, "", true, "");
  ASSERT_TRUE(on.WriteCppDump("p", ".txt", "1\n"));
  struct stat info {};
  ASSERT_EQ(::stat((dir + "CPP_p_001.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Root may create files in a folder with mode 0500, so the refusal can be tested only under
  // another user.
  if (::geteuid() != 0) {
    ::chmod(folder.Path().c_str(), 0500);
    EXPECT_EQ(on.GenerateCppName("q", ".txt"), "");  // one try, not 99,999
    EXPECT_FALSE(on.WriteCppDump("q", ".txt", "1\n"));
    ::chmod(folder.Path().c_str(), 0700);
  }
}

}  // namespace
