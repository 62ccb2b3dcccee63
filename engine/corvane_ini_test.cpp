/*
 * Tests how the engine's settings are parsed and in which folder their file is looked for. Parsing
 * is checked in the test process, where ScopedSettingsFolders supplies a fixed folder holding the
 * text of a case. The folder order is checked in forked children, because HOME and the location
 * decided by the first read belong to a whole process; a child sends its answers back through a
 * pipe as one plain struct. The last test calls the lookup in the test process itself and so has
 * to restore the default folders at its end.
 */
#include "engine/corvane_ini.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/settings_folders.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qx::testing::ScopedSettingsFolders;
using qx::testing::TempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a read that follows sees the whole content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

// ---- Reading keys ----------------------------------------------------------------------------

struct tKeyCase {
  const char* name;
  const char* ini;
  const char* section;
  const char* key;
  int defaultValue;
  int expected;
};

// Where the file holds a number that must be used, the default differs from it, so the two
// outcomes cannot be confused: "LOG_LEVEL =2" with default 7 has to give 7. The values beyond int
// tell saturation from cutting to 32 bits: -4294967296 would be cut to 0, but INT_MIN is expected.
const tKeyCase kKeyCases[] = {
    {"Plain", "[LOGGING]\nLOG_LEVEL=2\n", "LOGGING", "LOG_LEVEL", 0, 2},
    {"SectionInOtherCase", "[logging]\nLOG_LEVEL=2\n", "LOGGING", "LOG_LEVEL", 0, 2},
    {"KeyInOtherCase", "[LOGGING]\nlog_level=2\n", "LOGGING", "LOG_LEVEL", 0, 2},
    {"BlankBeforeEqualsNamesAnotherKey", "[LOGGING]\nLOG_LEVEL =2\n", "LOGGING", "LOG_LEVEL", 7, 7},
    {"LaterKeyWithCommentCounts", "[LOGGING]\nLOG_LEVEL =2\nlog_level=4 ; four\n", "LOGGING",
     "LOG_LEVEL", 7, 4},
    {"CommentLineIsSkipped", "[LOGGING]\n;LOG_LEVEL=3\n", "LOGGING", "LOG_LEVEL", 7, 7},
    {"CommentedSectionIsNoSection", ";[HOST]\n[OTHER]\nNUMBEROFPROCESSORS=9\n", "HOST",
     "NUMBEROFPROCESSORS", 1, 1},
    {"FirstMatchWins", "[HOST]\nNUMBEROFPROCESSORS=3\nNUMBEROFPROCESSORS=8\n", "HOST",
     "NUMBEROFPROCESSORS", 1, 3},
    {"KeyOfAnotherSectionDoesNotCount", "[HOST]\nODD_IP=5\n[EXTRAS]\nEVEN_IP=6\n", "EXTRAS",
     "ODD_IP", -1, -1},
    {"MissingSection", "[HOST]\nODD_IP=5\n", "EXTRAS", "ODD_IP", -1, -1},
    {"NonNumericValueGivesZero", "[EXTRAS]\nODD_IP=abc\n", "EXTRAS", "ODD_IP", -1, 0},
    {"EmptyValueGivesDefault", "[EXTRAS]\nODD_IP=\n", "EXTRAS", "ODD_IP", -1, -1},
    {"BlanksOnlyGiveDefault", "[EXTRAS]\nODD_IP= \t\r\n", "EXTRAS", "ODD_IP", -1, -1},
    {"DigitsBeforeText", "[EXTRAS]\nBORDER_CURVE_VALUE=30percent\n", "EXTRAS",
     "BORDER_CURVE_VALUE", 25, 30},
    {"LeadingBlanksSkipped", "[EXTRAS]\nBORDER_CURVE_VALUE=   31\n", "EXTRAS",
     "BORDER_CURVE_VALUE", 25, 31},
    {"NegativeValue", "[EXTRAS]\nEVEN_IP=-5\n", "EXTRAS", "EVEN_IP", -1, -5},
    {"OverLongValueSaturatesHigh", "[EXTRAS]\nEVEN_IP=99999999999999999999999\n", "EXTRAS",
     "EVEN_IP", -1, INT_MAX},
    {"OverLongValueSaturatesLow", "[EXTRAS]\nEVEN_IP=-4294967296\n", "EXTRAS", "EVEN_IP", -1,
     INT_MIN},
    {"BeyondIntRangeSaturates", "[EXTRAS]\nEVEN_IP=2147483648\n", "EXTRAS", "EVEN_IP", -1,
     INT_MAX},
};

// GoogleTest finds this function by the type of its argument and prints the case name in a failure
// instead of the bytes of the struct.
void PrintTo(const tKeyCase& c, std::ostream* out) { *out << c.name; }

class CorvaneIniKeys : public ::testing::TestWithParam<tKeyCase> {};

TEST_P(CorvaneIniKeys, ReadsTheValueAsTheSettingsFileRulesSay) {
  const tKeyCase& c = GetParam();
  ScopedSettingsFolders folders;
  folders.WriteFixedIni(c.ini);
  EXPECT_EQ(ReadCorvaneIniFile(c.section, c.key, c.defaultValue), c.expected);
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CorvaneIniKeys, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CorvaneIni, ValueWithoutANumberIsReportedWhereAUserSeesIt) {
  struct {
    const char* value;
    // An empty value counts as a missing one, not as a bad number, so it must stay silent, while a
    // lone "-" has no digits and is reported.
    bool reported;
  } const cases[] = {{"off", true}, {" x1", true}, {"-", true}, {"30percent", false}, {"-5", false}, {"", false}};
  for (const auto& c : cases) {
    ScopedSettingsFolders folders;
    folders.WriteFixedIni(std::string("[PROCESSOR]\nBLACKCORRECTION=") + c.value + "\n");
    ::testing::internal::CaptureStderr();
    const int value = ReadCorvaneIniFile("PROCESSOR", "BLACKCORRECTION", 1);
    const std::string report = ::testing::internal::GetCapturedStderr();
    if (c.reported) {
      EXPECT_EQ(value, 0) << c.value;
      EXPECT_NE(report.find("[PROCESSOR] BLACKCORRECTION="), std::string::npos) << report;
      EXPECT_NE(report.find("is not a number, read as 0"), std::string::npos) << report;
    } else {
      EXPECT_EQ(report, "") << c.value;
    }
  }
}

TEST(CorvaneIni, EditsOfTheFoundFileCountAtTheNextRead) {
  ScopedSettingsFolders folders;
  folders.WriteFixedIni("[HOST]\nNUMBEROFPROCESSORS=2\n");
  EXPECT_EQ(ReadCorvaneIniFile("HOST", "NUMBEROFPROCESSORS", 1), 2);
  folders.Dir().Write("orm/Corvane.ini", "[HOST]\nNUMBEROFPROCESSORS=6\n");
  EXPECT_EQ(ReadCorvaneIniFile("HOST", "NUMBEROFPROCESSORS", 1), 6);
  // The location stays decided, but the file is opened anew at each read: with it gone the answer
  // is the default 1, not the 6 read before.
  fs::remove(folders.FixedFolder() + "/Corvane.ini");
  EXPECT_EQ(ReadCorvaneIniFile("HOST", "NUMBEROFPROCESSORS", 1), 1);
}

// ---- Folder order, in child processes with a HOME of their own --------------------------------

struct tLookup {
  int value = 0;
  bool found = false;
  // An array rather than a string, so that the bytes of the struct can cross the pipe and still
  // mean the same in the parent.
  char folder[260] = {};
};

// Runs the lookup in a child process whose HOME is `home` (unset for null), with the
// given fixed and shared folders; the child reads [LOGGING] LOG_LEVEL (default -1) and
// asks for the settings folder, then, when `later` is set, writes that file and reads again.
tLookup LookUpInChild(const char* home, const std::string& fixed, const std::string& shared,
                      const std::string& later = {}) {
  int channel[2];
  if (::pipe(channel) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  // The child works on a copy of the process, so its HOME and settings folders vanish with it and
  // cannot disturb other tests.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    if (home != nullptr) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
    // Also drops a location the parent may have decided before the fork; without this the child
    // would inherit it and not look again.
    qx::engine::SetSettingsFolders(fixed.c_str(), shared.c_str());
    tLookup result;
    result.value = ReadCorvaneIniFile("LOGGING", "LOG_LEVEL", -1);
    int size = sizeof result.folder;
    result.found = FindPathOfIniFile("Corvane.ini", result.folder, &size);
    // The file appears only after the first read has settled the location; the second read then
    // replaces the first value in the result.
    if (!later.empty()) {
      WriteFile(later, "[LOGGING]\nLOG_LEVEL=9\n");
      result.value = ReadCorvaneIniFile("LOGGING", "LOG_LEVEL", -1);
    }
    // The struct is small enough for a pipe to take it in one piece. _exit skips the exit handlers
    // and the output buffers copied from the parent, which would otherwise run or be printed
    // twice.
    const bool written = ::write(channel[1], &result, sizeof result) == sizeof result;
    ::_exit(written ? 0 : 1);
  }
  ::close(channel[1]);
  tLookup result;
  // The parent has closed its own write end above, so a child that dies without writing gives end
  // of file here instead of a read that never returns.
  const bool read = ::read(channel[0], &result, sizeof result) == sizeof result;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return result;
}

class CorvaneIniFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_fixed);
    fs::create_directories(m_home + "/qx_sdk");
    fs::create_directories(m_shared);
    // The umask may leave a new folder writable by the group, which would disqualify it;
    // owner-only rights make it acceptable on any machine.
    fs::permissions(m_shared, fs::perms::owner_all);
  }
  // Tests give each folder a level of its own, so the value read tells which file was used.
  void Ini(const std::string& folder, int level) {
    WriteFile(folder + "/Corvane.ini", "[LOGGING]\nLOG_LEVEL=" + std::to_string(level) + "\n");
  }

  // Must stay the first member: the paths below are initialised in order of declaration and are
  // built from it.
  TempDir m_dir;
  std::string m_fixed = m_dir.File("orm");
  std::string m_home = m_dir.File("home");
  std::string m_shared = m_dir.File("ocv");
};

TEST_F(CorvaneIniFolders, FixedFolderComesFirst) {
  Ini(m_fixed, 1);
  Ini(m_home + "/qx_sdk", 2);
  Ini(m_shared, 3);
  const tLookup result = LookUpInChild(m_home.c_str(), m_fixed, m_shared);
  EXPECT_EQ(result.value, 1);
  EXPECT_TRUE(result.found);
  EXPECT_EQ(std::string(result.folder), m_fixed);
}

TEST_F(CorvaneIniFolders, UserFolderComesSecond) {
  // The fixed folder exists here but is empty, so the folder alone must not win; it has to hold
  // the file.
  Ini(m_home + "/qx_sdk", 2);
  Ini(m_shared, 3);
  const tLookup result = LookUpInChild(m_home.c_str(), m_fixed, m_shared);
  EXPECT_EQ(result.value, 2);
  EXPECT_EQ(std::string(result.folder), m_home + "/qx_sdk");
}

TEST_F(CorvaneIniFolders, SharedFolderComesLast) {
  Ini(m_shared, 3);
  EXPECT_EQ(LookUpInChild(m_home.c_str(), m_fixed, m_shared).value, 3);
  const tLookup withoutHome = LookUpInChild(nullptr, m_fixed, m_shared);
  EXPECT_EQ(withoutHome.value, 3);
  EXPECT_TRUE(withoutHome.found);
  EXPECT_EQ(std::string(withoutHome.folder), m_shared);
}

TEST_F(CorvaneIniFolders, MissingFileGivesDefaultsAndTheSharedFolderForDebugFiles) {
  const tLookup result = LookUpInChild(m_home.c_str(), m_fixed, m_shared);
  EXPECT_EQ(result.value, -1);
  // Debug files need only a usable folder, so the lookup succeeds although no settings file exists
  // anywhere.
  EXPECT_TRUE(result.found);
  EXPECT_EQ(std::string(result.folder), m_shared);
}

TEST_F(CorvaneIniFolders, FileCreatedAfterTheFirstReadIsIgnored) {
  const tLookup result = LookUpInChild(m_home.c_str(), m_fixed, m_shared, m_shared + "/Corvane.ini");
  EXPECT_EQ(result.value, -1);
}

TEST_F(CorvaneIniFolders, SharedFolderOthersCanWriteIsNotUsed) {
  Ini(m_shared, 3);
  fs::permissions(m_shared, fs::perms::all);
  const tLookup result = LookUpInChild(m_home.c_str(), m_fixed, m_shared);
  EXPECT_EQ(result.value, -1);
  EXPECT_FALSE(result.found);
  EXPECT_STREQ(result.folder, "");
}

TEST_F(CorvaneIniFolders, SharedFolderThroughASymbolicLinkIsNotUsed) {
  Ini(m_shared, 3);
  const std::string link = m_dir.File("ocv_link");
  // The link leads to a folder that would pass by itself, so the link alone is the reason for the
  // refusal.
  fs::create_directory_symlink(m_shared, link);
  const tLookup result = LookUpInChild(m_home.c_str(), m_fixed, link);
  EXPECT_EQ(result.value, -1);
  EXPECT_FALSE(result.found);
}

TEST_F(CorvaneIniFolders, SettingsFileInSharedFolderMustBeAPrivateRegularFile) {
  // A symbolic link to a file elsewhere.
  fs::create_directories(m_dir.File("elsewhere"));
  Ini(m_dir.File("elsewhere"), 3);
  fs::create_symlink(m_dir.File("elsewhere/Corvane.ini"), m_shared + "/Corvane.ini");
  const tLookup linked = LookUpInChild(m_home.c_str(), m_fixed, m_shared);
  EXPECT_EQ(linked.value, -1);
  EXPECT_TRUE(linked.found);  // the folder itself still takes debug files

  // A file that others may write.
  fs::remove(m_shared + "/Corvane.ini");
  Ini(m_shared, 3);
  // Write permission for the group alone is enough to have the file ignored.
  fs::permissions(m_shared + "/Corvane.ini", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(LookUpInChild(m_home.c_str(), m_fixed, m_shared).value, -1);
}

TEST_F(CorvaneIniFolders, FolderThatDoesNotFitTheCallersBufferIsRefused) {
  Ini(m_fixed, 1);
  qx::engine::SetSettingsFolders(m_fixed.c_str(), m_shared.c_str());
  // Buffers of exactly the size given, so that a terminator written one past the end
  // is caught: a folder as long as the buffer leaves no room for it.
  const int length = static_cast<int>(m_fixed.size());
  // For a folder name of 20 characters, a buffer of 20 is refused for want of the terminator and
  // one of 21 is just enough.
  for (int size : {8, length, length + 1}) {
    // The filling is not zero, so a refused buffer passes as empty only if the function itself
    // wrote the terminator.
    std::vector<char> folder(static_cast<std::size_t>(size), 'u');
    const bool found = FindPathOfIniFile("Corvane.ini", folder.data(), &size);
    EXPECT_EQ(found, size == length + 1) << "buffer of " << size;
    EXPECT_STREQ(folder.data(), found ? m_fixed.c_str() : "") << "buffer of " << size;
  }
  // Later tests in this process would otherwise keep folders that are deleted with this fixture.
  qx::engine::SetSettingsFolders(nullptr, nullptr);
}

}  // namespace
