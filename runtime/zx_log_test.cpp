/*
 * Runs the log against both of its sinks, a text file and the host callback, and checks what
 * arrives at each. The log keeps its instance, mode, callback and line-start flag in statics, so
 * one test's leftovers would reach the next. The fixture therefore resets them around every test,
 * and each test then creates its own instance. File tests read the file back while the log is
 * still open; callback tests collect lines in a global list.
 */
#include "runtime/zx_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/text_pattern.h"

namespace {

// Keeps the raw format next to the expanded text, so a test can see that a line arrives as an
// argument of "%s" and not as the format itself.
struct CallbackLine {
  tLogLevel level;
  std::string format;
  std::string text;
};
std::vector<CallbackLine> g_lines;

// A plain function, because the callback type is a bare function pointer that cannot capture;
// hence the global list. The 4096-byte buffer exceeds the log's 999-character line, so nothing is
// cut here.
void RecordLine(tLogLevel level, const char* format, ...) {
  char text[4096] = {};
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  g_lines.push_back({level, format, text});
}

const std::string kStamp = std::string(qx::testing::kTimeOfDay) + ".{d}{d}{d}{d}{d}{d}   ";

class ZxLog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    // Must come before the scratch write: the line-start flag is raised only while no callback is
    // installed and the mode is 1.
    zxLog::SetCallBacks(nullptr);
    zxLog::EndLog();
    // Leave the log due for a stamp, as it is after loading: a constant text that ends a
    // line does that.
    zxLog* scratch = zxLog::CreateLog(1, m_dir.File("scratch.log").c_str(), false);
    *scratch << "\n";
    // The flag is static and outlives the instance. Without this call a test's own CreateLog would
    // just return the scratch log.
    zxLog::EndLog();
  }
  void TearDown() override {
    // Closes the file before the fixture's folder goes away. EndLog leaves the callback installed,
    // so it is cleared separately.
    zxLog::EndLog();
    zxLog::SetCallBacks(nullptr);
  }
  qx::testing::TempDir m_dir;
};

TEST_F(ZxLog, StampsLinesThatFollowAConstantLineEnd) {
  const std::string path = m_dir.File("LOGKestrel.log");
  ASSERT_NE(zxLog::CreateLog(1, path.c_str(), true), nullptr);
  zxLog::GetLog() << "abc" << 5 << "\n";
  // The cast selects the writable-text overload, which never raises the line-start flag, so the
  // next GetLog adds no stamp although the file is at a new line.
  zxLog::GetLog() << "def" << const_cast<char*>("ends a line\n");
  zxLog::GetLog() << "no stamp" << "\n";
  zxLog::GetLog("ignored") << "stamped";
  const std::string text = qx::testing::TempDir::Read(path);
  EXPECT_TRUE(qx::testing::MatchesPattern(text, kStamp + "abc5\n" + kStamp + "defends a line\nno stamp\n" + kStamp + "stamped"))
      << text;
}

TEST_F(ZxLog, WritesScalarsWithTheStreamDefaults) {
  const std::string path = m_dir.File("LOGKestrel.log");
  zxLog* log = zxLog::CreateLog(1, path.c_str(), false);
  *log << 'c' << static_cast<short>(-3) << static_cast<unsigned short>(65535) << " " << -7 << " " << 4000000000u << " "
       << -8L << " " << 18000000000000000000UL << " " << 1.5f << " " << 0.1 << " " << 2.25L;
  // Nothing separates -3 from 65535, hence "-365535". Both large values lie beyond the signed
  // range of their width, so a signed conversion would show.
  EXPECT_EQ(qx::testing::TempDir::Read(path), "c-365535 -7 4000000000 -8 18000000000000000000 1.5 0.1 2.25");
}

TEST_F(ZxLog, KeepsTheFirstInstanceAndAppendsOrTruncates) {
  const std::string first = m_dir.Write("first.log", "old\n");
  const std::string second = m_dir.File("second.log");
  zxLog* log = zxLog::CreateLog(1, first.c_str(), true);
  // The early return comes before the mode, the append flag or the path is looked at, so the
  // second file is never created.
  EXPECT_EQ(zxLog::CreateLog(1, second.c_str(), false), log);
  *log << "new";
  // Readable without closing the log, because each piece is flushed as it is written.
  EXPECT_EQ(qx::testing::TempDir::Read(first), "old\nnew");
  EXPECT_FALSE(std::filesystem::exists(second));
  zxLog::EndLog();

  zxLog::CreateLog(1, first.c_str(), false);
  *zxLog::m_log << "fresh";
  EXPECT_EQ(qx::testing::TempDir::Read(first), "fresh");
}

TEST_F(ZxLog, DropsWritesWithoutAFileOrAnInstance) {
  const std::string path = m_dir.File("LOGKestrel.log");
  zxLog::GetLog() << "no instance" << 1 << "\n";  // nothing exists to write to
  zxLog* log = zxLog::CreateLog(0, path.c_str(), true);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(zxLog::m_mode, 0);
  *log << "mode 0";
  zxLog::EndLog();
  EXPECT_FALSE(std::filesystem::exists(path));

  log = zxLog::CreateLog(1, nullptr, true);
  ASSERT_NE(log, nullptr);
  *log << "no path";  // dropped, no crash
  zxLog::EndLog();
  log = zxLog::CreateLog(1, m_dir.File("missing/LOGKestrel.log").c_str(), true);
  ASSERT_NE(log, nullptr);
  *log << "missing folder";
}

TEST_F(ZxLog, NeverWritesThroughASymbolicLink) {
  const std::string target = m_dir.Write("target.txt", "keep");
  const std::string link = m_dir.File("LOGKestrel.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Opened for truncation, so merely following the link would already empty the target.
  zxLog* log = zxLog::CreateLog(1, link.c_str(), false);
  *log << "planted" << "\n";
  EXPECT_EQ(qx::testing::TempDir::Read(target), "keep");
}

TEST_F(ZxLog, CallbackGetsWholeLines) {
  zxLog::SetCallBacks(RecordLine);
  zxLog* log = zxLog::CreateLog(1, m_dir.File("unused.log").c_str(), true);
  *log << "abc" << 5 << "\n";
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 0);
  EXPECT_EQ(g_lines[0].format, "%s");
  EXPECT_EQ(g_lines[0].text, "abc5");

  *log << "line end\ninside";
  // Only a line end in last position completes a line; this one sits inside the piece and stays in
  // the pending text.
  EXPECT_EQ(g_lines.size(), 1u);
  *log << const_cast<char*>(" done\n");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1].text, "line end\ninside done");
  // The file is opened all the same, but an installed callback takes every piece before the mode
  // is considered.
  EXPECT_EQ(qx::testing::TempDir::Read(m_dir.File("unused.log")), "");
}

TEST_F(ZxLog, CallbackFormatsEachKindOfPiece) {
  zxLog::SetCallBacks(RecordLine);
  zxLog* log = zxLog::CreateLog(0, nullptr, true);
  int object = 0;
  *log << 'c' << static_cast<short>(-3) << static_cast<unsigned short>(65535) << "|" << -7 << "|" << 4000000000u << "|"
       << -8L << "|" << 18000000000000000000UL << "|" << 1.5f << "|" << 0.1 << "|" << 2.25L << "|"
       << static_cast<void*>(&object) << "\n";
  ASSERT_EQ(g_lines.size(), 1u);
  // The pointer has no format and adds nothing, so the text stops at the last bar. Floating values
  // come through "%f" with six decimals, unlike in the file.
  EXPECT_EQ(g_lines[0].text, "c-365535|-7|4000000000|-8|18000000000000000000|1.500000|0.100000|2.250000|");
}

TEST_F(ZxLog, CallbackLineHoldsAtMost999Characters) {
  zxLog::SetCallBacks(RecordLine);
  zxLog* log = zxLog::CreateLog(1, nullptr, true);
  *log << std::string(998, 'a').c_str() << "\n";
  // 998 characters, the line end and the terminator fill the 1000-byte buffer exactly.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, std::string(998, 'a'));

  *log << std::string(1200, 'b').c_str();  // cut to 999 characters
  *log << "\n" << 5 << "more\n";           // no room left: dropped
  // With 999 characters held, even the line end is dropped, so the line never completes.
  EXPECT_EQ(g_lines.size(), 1u);
}

TEST_F(ZxLog, OnlyTheFirstCallbackLineCarriesAStamp) {
  zxLog::SetCallBacks(RecordLine);
  zxLog::CreateLog(1, nullptr, true);
  // Takes the stamp left due by SetUp. With a callback installed, the line end does not make
  // another one due.
  zxLog::GetLog() << "first" << "\n";
  zxLog::GetLog() << "second" << "\n";
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_TRUE(qx::testing::MatchesPattern(g_lines[0].text, kStamp + "first")) << g_lines[0].text;
  EXPECT_EQ(g_lines[1].text, "second");
}

}  // namespace
