#include "image/helper_functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/global_vars.h"
#include "testing/temp_dir.h"

namespace QX {
namespace {

TEST(CheckOutputLength, ComposesTextOnlyForAMismatchWithAnAnnouncedLength) {
  EXPECT_EQ(CHelperFunctions::OutputLengthText(0, 5, "x"), "");
  EXPECT_EQ(CHelperFunctions::OutputLengthText(7, 7, "x"), "");
  EXPECT_EQ(CHelperFunctions::OutputLengthText(7, 6, "x"), "Unexpected output length: expected=7 ; actual=6\nExtra info: x\n");
  EXPECT_EQ(CHelperFunctions::OutputLengthText(-3, 12, "CFilterThread"),
            "Unexpected output length: expected=-3 ; actual=12\nExtra info: CFilterThread\n");
  CHelperFunctions::CheckOutputLength(7, 6, "x");  // has no visible effect
}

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

std::string g_captured;
void CaptureFilterLog(const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  g_captured += text;
}

TEST_F(LogFolder, FilterLogGoesThroughTheReplaceableWriter) {
  const CHelperFunctions::FilterLogFunction saved = CHelperFunctions::vFilterLogW;
  ASSERT_EQ(saved, &CHelperFunctions::vFilterLogDefaultW);
  CHelperFunctions::vFilterLogW = &CaptureFilterLog;
  g_captured.clear();
  CHelperFunctions::FilterLogW("a=%d\n", 5);
  CHelperFunctions::vFilterLogW = saved;
  EXPECT_EQ(g_captured, "a=5\n");
}

TEST_F(LogFolder, DefaultFilterLogWritesFilterLogInTheLogFolder) {
  // The default writer opens its file once per process; this is the only test that
  // uses it.
  CHelperFunctions::FilterLogW("a=%d\n", 5);
  CHelperFunctions::FilterLogW("b\n");
  EXPECT_EQ(qx::testing::TempDir::Read(dir.File("Filter.log")), "a=5\nb\n");
}

}  // namespace
}  // namespace QX
