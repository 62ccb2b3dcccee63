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


  qx::testing::TempDir dir;

 private:
  std::string m_saved;
};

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
