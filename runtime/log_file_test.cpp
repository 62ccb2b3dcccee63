#include "runtime/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "runtime/global_vars.h"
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

}  // namespace
}  // namespace QX
