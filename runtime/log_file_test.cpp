#include "runtime/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <cstdio>
#include <string>

#include <fcntl.h>

#include "runtime/global_vars.h"
#include "testing/bounded_wait.h"
#include "testing/temp_dir.h"

namespace QX {
namespace {

// Points the image library's log folder at a private temporary folder for one test.
class LogFolder : public ::testing::Test {
 protected:
  LogFolder() : m_saved(CGlobalVars::Instance().m_sLogPath) { CGlobalVars::Instance().SetLogPath(dir.Path().string()); }
  ~LogFolder() override { CGlobalVars::Instance().m_sLogPath = m_saved; }

  static void Write(CLazyLogFile& log, const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    log.Write(format, args);
    va_end(args);
  }

  qx::testing::TempDir dir;

 private:
  std::string m_saved;
};

TEST_F(LogFolder, FirstWriteTruncatesThenEveryWriteAppendsAtOnce) {
  dir.Write("Debug.log", "left over from an earlier run\n");
  CLazyLogFile log("Debug.log");
  Write(log, "a=%d\n", 5);
  EXPECT_EQ(qx::testing::TempDir::Read(dir.File("Debug.log")), "a=5\n");  // flushed, no stamp added
  Write(log, "%s", "b");
  EXPECT_EQ(qx::testing::TempDir::Read(dir.File("Debug.log")), "a=5\nb");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("Debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

TEST_F(LogFolder, DoesNotWriteThroughASymbolicLinkAndRetriesLater) {
  const std::string target = dir.Write("target", "keep");
  ASSERT_EQ(symlink(target.c_str(), dir.File("Linked.log").c_str()), 0);
  CLazyLogFile log("Linked.log");
  Write(log, "dropped\n");
  EXPECT_EQ(qx::testing::TempDir::Read(target), "keep");
  // Once the name is free, the next write opens the file.
  ASSERT_EQ(unlink(dir.File("Linked.log").c_str()), 0);
  Write(log, "kept\n");
  EXPECT_EQ(qx::testing::TempDir::Read(dir.File("Linked.log")), "kept\n");
}

TEST_F(LogFolder, CloseLetsTheNextWriteStartTheFileAnew) {
  CLazyLogFile log("Debug.log");
  Write(log, "first\n");
  log.Close();
  Write(log, "second\n");
  EXPECT_EQ(qx::testing::TempDir::Read(dir.File("Debug.log")), "second\n");
}

// A pipe at a log's name (a calibration log, the result database, any file the library
// appends to or starts anew) is refused at once: with nobody reading, the open would
// wait for a reader; with one, the lines would go to whoever reads.
TEST(OpenLogFile, APipeAtTheNameIsRefusedAtOnceAndNeverWrittenTo) {
  qx::testing::TempDir dir;
  const std::string pipe = dir.File("results.csv");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  qx::testing::CWatchdog watchdog("opening a log at a pipe's name to return");
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "new");
    EXPECT_EQ(OpenLogFileDescriptor(pipe.c_str(), append), -1);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::FILE* file = OpenLogFile(pipe.c_str(), append ? "a" : "w");
    EXPECT_EQ(file, nullptr);
    if (file != nullptr) std::fclose(file);
    ::close(reader);
  }
}

// A hard link at a log's name (a second name of a file elsewhere) is refused as a symbolic
// link is: appended to or started anew, the file elsewhere would take the lines. A file
// whose second name is gone again is the log's own and is opened.
TEST(OpenLogFile, AFileWithASecondNameIsRefusedAndLeftAsItWas) {
  qx::testing::TempDir dir;
  const std::string victim = dir.Write("victim", "keep");
  const std::string log = dir.File("pelvane.log");
  ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0);
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "new");
    errno = 0;
    EXPECT_EQ(OpenLogFileDescriptor(log.c_str(), append), -1);
    EXPECT_EQ(errno, EINVAL);
    std::FILE* file = OpenLogFile(log.c_str(), append ? "a" : "w");
    EXPECT_EQ(file, nullptr);
    if (file != nullptr) std::fclose(file);
    EXPECT_EQ(qx::testing::TempDir::Read(victim), "keep");
  }
  ASSERT_EQ(::unlink(victim.c_str()), 0);
  const int fd = OpenLogFileDescriptor(log.c_str(), true);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// An earlier run's file is kept apart under the old name, replacing the one kept before
// (the old one is removed first, as the transport log has always done: with no earlier
// file there is nothing left under either name).
TEST(SetAsideAsOld, MovesTheEarlierFileOverTheOldOneAndLeavesTheNameFree) {
  qx::testing::TempDir dir;
  const std::string path = dir.Write("results.log", "earlier run");
  const std::string old = dir.Write("results.old.log", "the run before");
  EXPECT_TRUE(SetAsideAsOld(path.c_str(), old.c_str()));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(qx::testing::TempDir::Read(old), "earlier run");
  EXPECT_TRUE(SetAsideAsOld(path.c_str(), old.c_str()));
  EXPECT_FALSE(std::filesystem::exists(old));
}

}  // namespace
}  // namespace QX
