/*
 * Checks the engine log, the error report and the local logs through real files in a temporary
 * folder. The hook and the callback append what they receive to g_events, so one list shows both
 * the contents and the order of the reports. The fixture resets the process-wide state around its
 * tests, since the log instance, level, hook and registration would otherwise carry over. Files
 * are often read while the log is still open, which works because each piece is flushed.
 */
#include "runtime/process_log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/text_pattern.h"

namespace {

// What the hooks saw, in order.
std::vector<std::string> g_events;

// 2048 bytes hold the whole report, whose text is at most 999 characters, with the prefix from the
// format.
void RecordRKLog(int level, const char* format, ...) {
  char text[2048] = {};
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  g_events.push_back("hook " + std::to_string(level) + ": " + text);
}

// The returned value has no effect, as LogToOrmErrors ignores it.
int RecordOrmError(int handle, char* text) {
  g_events.push_back("callback " + std::to_string(handle) + ": " + text);
  return 0;
}

using qx::testing::MatchesPattern;

const std::string kDateStamp = std::string("{d}{d}-{d}{d}-{d}{d}{d}{d} ") + qx::testing::kTimeOfDay + ".{d}{d}{d}{d}{d}{d}   ";

// The engine's error report for a message raised at some line of `file`.
bool IsReport(const std::string& text, const std::string& file, const std::string& message) {
  const std::string head = "\nError in software scanner\n\tError on line : ";
  const std::string tail = ", in file " + file + "\n\tError message : " + message;
  // The size test comes first: it keeps head and tail from overlapping and leaves at least one
  // character for the line number.
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string line = text.substr(head.size(), text.size() - head.size() - tail.size());
  return line.find_first_not_of("0123456789") == std::string::npos;
}

// "dd-mm-YYYY HH:MM:SS.uuuuuu" and three blanks.
constexpr std::size_t kStampLength = 29;

// m_dir is declared before m_path because the path is built from it. SetUp ends a log left by
// other tests, since CreateLog would return that instance instead of opening m_path.
class EngineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    CLog::EndLog();
    // Saved because CreateLog itself can set the level to 0.
    m_level = g_iLogLevel;
  }
  void TearDown() override {
    CLog::EndLog();
    g_iLogLevel = m_level;
    RKLogCorvane = DummyRKLog;
    CLog::SetRefToOrmErrors(nullptr, -1);
  }
  std::string Text() const { return qx::testing::TempDir::Read(m_path); }

  qx::testing::TempDir m_dir;
  std::string m_path = m_dir.File("LOGCorvane.log");
  int m_level = 0;
};

TEST_F(EngineLog, StampsEveryLineWithDateAndTime) {
  ASSERT_NE(CLog::CreateLog(1, m_path.c_str(), true), nullptr);
  // The string of five characters has a zero after "ab", so only "ab" is written.
  CLog::GetLog() << "x" << true << false << 5 << ' ' << 2.5 << ' ' << std::string("ab\0cd", 5) << "\n";
  CLog::GetLog(nullptr) << "y";
  // No stamp and no separator: 123456789012 and 7 join to 1234567890127.
  CLog::GetLogNoTime() << " z" << 123456789012LL << static_cast<unsigned short>(7) << "\n";
  EXPECT_TRUE(MatchesPattern(Text(), kDateStamp + "xTF5 2.5 ab\n" + kDateStamp + "y z1234567890127\n")) << Text();
}

TEST_F(EngineLog, WritesEnumerationsByName) {
  CLog* log = CLog::CreateLog(1, m_path.c_str(), false);
  *log << eRegular << " " << eLight << " " << eZero << " " << eRemove << " " << eKeep << " " << eNotUsed;
  EXPECT_EQ(Text(), "eRegular eLight eZero eRemove eKeep eNotUsed");
}

TEST_F(EngineLog, CreatesByModeAndLevel) {
  g_iLogLevel = 3;
  EXPECT_EQ(CLog::CreateLog(1, nullptr, true), nullptr);
  EXPECT_EQ(g_iLogLevel, 0);

  EXPECT_EQ(CLog::CreateLog(0, m_path.c_str(), true), nullptr);  // level 0: no log
  g_iLogLevel = 1;
  // Level 1 is enough for an instance, and mode 2 is stored as 0.
  CLog* log = CLog::CreateLog(2, m_path.c_str(), true);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(CLog::m_mode, 0);
  CLog::GetLog() << "dropped" << eZero << static_cast<tAction>(7);  // mode 0: nothing, no error
  EXPECT_FALSE(std::filesystem::exists(m_path));
  // The existing instance comes back, so the request for mode 1 opens no file.
  EXPECT_EQ(CLog::CreateLog(1, m_path.c_str(), true), log);
  CLog::EndLog();

  CLog::GetLog() << "no log";  // dropped
  m_dir.Write("LOGCorvane.log", "old ");
  CLog::CreateLog(1, m_path.c_str(), true);
  CLog::GetLogNoTime() << "appended";
  CLog::EndLog();
  EXPECT_EQ(Text(), "old appended");
  // EndLog has to come first; with a live instance append = false would be ignored.
  CLog::CreateLog(1, m_path.c_str(), false);
  CLog::GetLogNoTime() << "truncated";
  EXPECT_EQ(Text(), "truncated");
}

TEST_F(EngineLog, UnknownEnumerationReportsThenThrows) {
  g_iLogLevel = 1;
  RKLogCorvane = RecordRKLog;
  CLog::SetRefToOrmErrors(RecordOrmError, 42);
  CLog* log = CLog::CreateLog(1, m_path.c_str(), true);
  try {
    *log << static_cast<tAction>(7);
    FAIL() << "no error raised";
  } catch (const char* message) {
    EXPECT_STREQ(message, "Unhandled tAction value");
  }
  ASSERT_EQ(g_events.size(), 2u);
  const std::string hook = "hook 1: Error message from sw-scanner module: ";
  // rfind with position 0 tests for a prefix.
  ASSERT_EQ(g_events[0].rfind(hook, 0), 0u);
  EXPECT_TRUE(IsReport(g_events[0].substr(hook.size()), "Log", "Unhandled tAction value")) << g_events[0];
  const std::string callback = "callback 42: ";
  ASSERT_EQ(g_events[1].rfind(callback, 0), 0u);
  EXPECT_EQ(g_events[1].substr(callback.size()), g_events[0].substr(hook.size()));
  // The log line: stamp, the report and a line end.
  const std::string text = Text();
  ASSERT_TRUE(MatchesPattern(text.substr(0, kStampLength), kDateStamp)) << text;
  EXPECT_EQ(text.substr(kStampLength), g_events[0].substr(hook.size()) + "\n");

  // Checked last, as this error adds its own report to g_events and the file.
  EXPECT_THROW(*log << static_cast<eMemoryMode>(3), const char*);
}

TEST_F(EngineLog, ErrorScopeReportsWithItsOwnHandleOnItsThreadOnly) {
  CLog::SetRefToOrmErrors(RecordOrmError, 9);
  auto report = [](const char* text) {
    // LogToOrmErrors takes a char*, so the literal is copied to writable memory.
    std::string copy = text;
    CLog::LogToOrmErrors(copy.data());
  };
  g_events.clear();
  {
    CEngineErrorScope outer(RecordOrmError, 4);
    report("a");
    {
      CEngineErrorScope inner(nullptr, 5);  // an engine without a callback reports nowhere
      report("b");
    }
    report("c");
    std::thread other([&] { report("d"); });  // other threads keep the registration
    // Joined before anything else is reported, since g_events has no lock.
    other.join();
  }
  report("e");
  // "b" is missing because the inner scope's null callback hides the outer one; "c" shows that
  // handle 4 was restored.
  EXPECT_EQ(g_events, (std::vector<std::string>{"callback 4: a", "callback 4: c", "callback 9: d", "callback 9: e"}));
}

TEST_F(EngineLog, ThrowEngineErrorReportsFirst) {
  struct Case {
    int level;
    bool logged;
  } cases[] = {{0, false}, {2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    g_events.clear();
    CLog::EndLog();
    // Both cases start with a new, truncated file. Mode 1 creates it whatever the level, so level
    // 0 leaves an empty file while the hook and the callback still get the report.
    CLog::CreateLog(1, m_path.c_str(), false);
    g_iLogLevel = c.level;
    RKLogCorvane = RecordRKLog;
    CLog::SetRefToOrmErrors(RecordOrmError, 3);
    const char* thrown = nullptr;
    try {
      ThrowEngineError(12, "stage.cpp", "boom");
    } catch (const char* message) {
      // The pointer stays valid after the handler because it names a string literal.
      thrown = message;
    }
    EXPECT_STREQ(thrown, "boom");
    const std::string text = "\nError in software scanner\n\tError on line : 12, in file stage.cpp\n\tError message : boom";
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0], "hook 1: Error message from sw-scanner module: " + text);
    EXPECT_EQ(g_events[1], "callback 3: " + text);
    if (c.logged) {
      EXPECT_TRUE(MatchesPattern(Text(), kDateStamp + text + "\n")) << Text();
    } else {
      EXPECT_EQ(Text(), "");
    }
  }
}

TEST_F(EngineLog, ErrorCallbackIsOptionalAndTheLastRegistrationWins) {
  char text[] = "lost";
  CLog::LogToOrmErrors(text);  // none registered: nothing happens
  CLog::SetRefToOrmErrors(RecordOrmError, 1);
  CLog::SetRefToOrmErrors(RecordOrmError, 2);
  CLog::LogToOrmErrors(text);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0], "callback 2: lost");
}

TEST(LocalLog, WritesEveryPieceAtOnce) {
  qx::testing::TempDir dir;
  const std::string path = dir.Write("calc.csv", "old;");
  CLocalLog log;
  EXPECT_FALSE(log.IsOpened());
  log.Open(path.c_str(), true);
  EXPECT_TRUE(log.IsOpened());
  log << "a;" << 1 << ';' << 2.5 << ';' << true << ';' << std::string("s") << ';' << 7LL;
  EXPECT_EQ(qx::testing::TempDir::Read(path), "old;a;1;2.5;T;s;7");
  log.Open(dir.File("other.csv").c_str(), false);  // already open: stays on its file
  log << "!";
  EXPECT_EQ(qx::testing::TempDir::Read(path), "old;a;1;2.5;T;s;7!");
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.csv")));
  log.Close();
  EXPECT_FALSE(log.IsOpened());
  // After Close the same object can open again, and append = false now replaces the old contents.
  log.Open(path.c_str(), false);
  const std::string longer(5000, 'n');  // more than the stream buffers at once
  log << "new" << longer;
  EXPECT_EQ(qx::testing::TempDir::Read(path), "new" + longer);
}

TEST(LocalLog, OpenInAMissingFolderCountsAsOpenAndWritesNothing) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("missing/calc.csv");
  CLocalLog log;
  log.Open(path.c_str(), false);
  EXPECT_TRUE(log.IsOpened());
  log << "dropped" << 1;
  // Close has to accept a log whose file was never opened.
  log.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
