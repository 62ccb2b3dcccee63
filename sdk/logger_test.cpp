/*
 * Runs the logger against real files in temporary folders and reads the log back to check its
 * headers, level filter, reopening, file mode and failure results. The checks rely on a fixed
 * header layout: 23 characters of date and time and a tab, then five characters of level name and
 * a tab. So the level starts at offset 24 and the message at offset 30. Most tests close the
 * logger before reading the file, and the failure tests also check that a refused Open leaves
 * writes without effect.
 */
#include "sdk/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "testing/sdk_session.h"
#include "testing/temp_dir.h"

namespace QxSdkImplementation {
namespace {

using qx::testing::TempDir;

// Takes a plain int so that tests can pass levels outside the enumeration, such as -1 or 9. The
// zeroed struct and the copy of at most size - 1 characters keep the folder terminated.
QxSdk::OpenOptions Options(int level, const std::string& folder) {
  QxSdk::OpenOptions options{};
  options.log_level = level;
  std::strncpy(options.working_dir, folder.c_str(), sizeof options.working_dir - 1);
  return options;
}

TEST(SessionLogTest, EveryLineStartsWithTheTimeToTheMillisecondAndTheLevelName) {
  TempDir dir;
  Logger logger;
  ASSERT_EQ(logger.Open(Options(QxSdk::LogAll, dir.Path().string())), 0);
  logger.WriteFormatLine(QxSdk::LogError, "code %d of %s", 7, "scan");
  logger.WriteFormatLine(QxSdk::LogWarn, L"wide %ls %d", L"text", 3);
  // Comes last because WriteFormat adds no line feed: a later write would continue on the same
  // line and change the line count.
  logger.WriteFormat(QxSdk::LogInfo, "no line feed");
  logger.Close();

  const std::string text = TempDir::Read(dir.File("qx_sdk.log"));
  const std::vector<std::string> lines = qx::testing::TextLines(text);
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_TRUE(qx::testing::HasSessionLogHeader(line)) << line;
  // The date takes 10 characters, the space 1, the time 8, the milliseconds with their point 4 and
  // the tab 1, which makes 24.
  EXPECT_EQ(lines[0].substr(24), "ERROR\tcode 7 of scan");
  EXPECT_EQ(lines[1].substr(24), "WARN \twide text 3");
  EXPECT_EQ(lines[2].substr(24), "INFO \tno line feed");
  EXPECT_NE(text.back(), '\n');
}

TEST(SessionLogTest, WritesALineOnlyWhenItsLevelIsAtMostTheSessionLevel) {
  struct Case {
    int sessionLevel;
    std::vector<std::string> expected;  // level names of the lines written
  };
  // Lower numbers are more severe. A session at 4 keeps levels 1 to 4 and drops 5, 6 and 7.
  const std::vector<Case> cases = {
      {-1, {}},
      {0, {}},
      {1, {"FATAL"}},
      {2, {"FATAL", "ERROR"}},
      {4, {"FATAL", "ERROR", "WARN ", "INFO "}},
      {6, {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "ALL  "}},
      // A level above 6 lets every line through, the unknown one too.
      {9, {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "ALL  ", "?????"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessionLevel);
    TempDir dir;
    Logger logger;
    ASSERT_EQ(logger.Open(Options(c.sessionLevel, dir.Path().string())), 0);
    for (int level : {1, 2, 3, 4, 5, 6, 7}) logger.WriteFormatLine(static_cast<QxSdk::LogLevel>(level), "x");
    logger.Close();
    if (c.sessionLevel <= 0) {
      // Open reports success at these levels but returns before it creates anything, so there is
      // no file to read back.
      EXPECT_TRUE(dir.Names().empty()) << "no log file at level 0 or below";
      continue;
    }
    std::vector<std::string> names;
    for (const std::string& line : qx::testing::TextLines(TempDir::Read(dir.File("qx_sdk.log")))) names.push_back(line.substr(24, 5));
    EXPECT_EQ(names, c.expected);
  }
}

TEST(SessionLogTest, OpenStartsAFreshLogAndATrailingSlashNamesTheSameFile) {
  TempDir dir;
  Logger logger;
  ASSERT_EQ(logger.Open(Options(QxSdk::LogInfo, dir.Path().string())), 0);
  logger.WriteFormatLine(QxSdk::LogInfo, "first session");
  // Called with the first log still open: Open has to close that file itself before it starts the
  // new one.
  ASSERT_EQ(logger.Open(Options(QxSdk::LogInfo, dir.Path().string() + "/")), 0);
  logger.WriteFormatLine(QxSdk::LogInfo, "second session");
  logger.Close();
  const std::string text = TempDir::Read(dir.File("qx_sdk.log"));
  EXPECT_EQ(text.find("first session"), std::string::npos);
  EXPECT_NE(text.find("second session"), std::string::npos);
  // A single name shows that the trailing slash led to the same file, not to a second one.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"qx_sdk.log"});
  EXPECT_EQ(Logger::LogPath(""), "qx_sdk.log");
}

TEST(SessionLogTest, TheLogIsPrivateAndNeverWrittenThroughASymbolicLink) {
  TempDir dir;
  const std::string target = dir.Write("elsewhere.txt", "keep");
  ASSERT_EQ(::symlink(target.c_str(), dir.File("qx_sdk.log").c_str()), 0);
  Logger logger;
  // Opening must fail here rather than follow the link; otherwise the target would be emptied or
  // written to.
  EXPECT_EQ(logger.Open(Options(QxSdk::LogAll, dir.Path().string())), QxSdk::InvalidArgument);
  // After the failed Open the active level is still the one no line reaches, so this write ends at
  // the first check.
  logger.WriteFormatLine(QxSdk::LogFatal, "dropped");
  EXPECT_EQ(TempDir::Read(target), "keep");

  // Removes the link, not its target. The same Logger can then open normally, so a failure doesn't
  // leave it unusable.
  ASSERT_EQ(::unlink(dir.File("qx_sdk.log").c_str()), 0);
  ASSERT_EQ(logger.Open(Options(QxSdk::LogAll, dir.Path().string())), 0);
  struct stat info {};
  ASSERT_EQ(::stat(dir.File("qx_sdk.log").c_str(), &info), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SessionLogTest, AFolderThatCannotHoldTheLogGivesInvalidArgumentAndDropsWrites) {
  TempDir dir;
  Logger logger;
  // The parent folders don't exist and Open doesn't create them.
  EXPECT_EQ(logger.Open(Options(QxSdk::LogAll, dir.File("missing/folder"))), QxSdk::InvalidArgument);
  EXPECT_FALSE(logger.IsEnabled(QxSdk::LogFatal));
  logger.WriteFormatLine(QxSdk::LogFatal, "dropped");
  // A later Open with a usable folder succeeds on the same object.
  EXPECT_EQ(logger.Open(Options(QxSdk::LogAll, dir.Path().string())), 0);
}

TEST(SessionLogTest, AWorkingFolderWithoutTerminatorIsCutAtTheFieldsEnd) {
  QxSdk::OpenOptions options{};
  options.log_level = QxSdk::LogAll;
  // Fills the last byte too, which the Options helper would keep as a terminator. CopyHostText
  // stops at size - 1 and ends its own copy there.
  std::memset(options.working_dir, 'a', sizeof options.working_dir);  // no terminator
  Logger logger;
  // The cut name (4095 characters) cannot be a folder; what matters is that nothing is
  // read past the field.
  EXPECT_EQ(logger.Open(options), QxSdk::InvalidArgument);
}

TEST(SessionLogTest, AWideCharacterTheLocaleCannotWriteBecomesAQuestionMark) {
  TempDir dir;
  Logger logger;
  ASSERT_EQ(logger.Open(Options(QxSdk::LogAll, dir.Path().string())), 0);
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  // Copied into a string because the next setlocale call may overwrite the text behind the
  // returned pointer.
  const std::string keep = saved != nullptr ? saved : "C";
  // In the "C" locale wcrtomb can't express U+00E9, which drives the conversion into its
  // replacement branch.
  std::setlocale(LC_CTYPE, "C");
  logger.WriteFormatLine(QxSdk::LogInfo, L"caf\u00e9 %ls", L"ok");
  // The locale is shared by the whole process, so it is put back for other tests. The line has
  // been converted by then, as WriteFormatLine formats before it returns.
  std::setlocale(LC_CTYPE, keep.c_str());
  logger.Close();
  const std::vector<std::string> lines = qx::testing::TextLines(TempDir::Read(dir.File("qx_sdk.log")));
  ASSERT_EQ(lines.size(), 1u);
  // Offset 30 skips the 24 characters of time, the five of the level and its tab. The text after
  // the replaced character must come through unchanged.
  EXPECT_EQ(lines[0].substr(30), "caf? ok");
}

}  // namespace
}  // namespace QxSdkImplementation
