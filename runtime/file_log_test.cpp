/*
 * Drives FileLogW and reads back what reached File.log on disk. The fixture gives each test its
 * own folder and closes the log before and after it, since an open log keeps its file whatever the
 * folder setting says. The log, the folder setting and vFileLogW belong to the whole process, so
 * these tests must not run side by side in threads.
 */
#include "runtime/file_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/global_vars.h"
#include "testing/temp_dir.h"

namespace {

// A hook is a plain function pointer and cannot carry state, so its text lands here; it is
// appended, so a test clears it first.
std::string g_hooked;

void RecordFileLog(const char* format, va_list arguments) {
  char text[256] = {};
  std::vsnprintf(text, sizeof(text), format, arguments);
  g_hooked += text;
}

// Points the image library's log folder at a private folder and reopens File.log there.
class FileLog : public ::testing::Test {
 protected:
  void SetUp() override {
    QX::CGlobalVars::Instance().SetLogPath(m_dir.Path().string());
    QX::CloseFileLog();
  }
  void TearDown() override {
    QX::CloseFileLog();
    vFileLogW = vFileLogDefaultW;
    // Assigned directly, because SetLogPath would turn an empty saved path into "/".
    QX::CGlobalVars::Instance().m_sLogPath = m_logPath;
  }
  std::string m_logPath = QX::CGlobalVars::Instance().m_sLogPath;
  qx::testing::TempDir m_dir;
  std::string m_path = m_dir.File("File.log");
};

// Callers end some messages with a line end and leave it out of others (a decoder's
// text, "GetFormat format=%d %s"); each message is one line of the file either way.
TEST_F(FileLog, TruncatesOnFirstUseAndWritesOneMessageALine) {
  m_dir.Write("File.log", "from an earlier run\n");
  FileLogW("TIFr %d", 5);
  FileLogW("%s\n", "open");
  FileLogW("plain");
  FileLogW("%s", "");
  // Longer than the 512-byte stack buffer in CLazyLogFile::Put, so this message takes the heap
  // path.
  const std::string longText(2000, 'x');
  FileLogW("%s", longText.c_str());
  FileLogW("last\n");
  EXPECT_EQ(qx::testing::TempDir::Read(m_path), "TIFr 5\nopen\nplain\n" + longText + "\nlast\n");
}

TEST_F(FileLog, StaysOnItsFileForTheLifeOfTheProcess) {
  FileLogW("first");
  qx::testing::TempDir other;
  QX::CGlobalVars::Instance().SetLogPath(other.Path().string());
  FileLogW("second");
  EXPECT_EQ(qx::testing::TempDir::Read(m_path), "first\nsecond\n");
  EXPECT_FALSE(std::filesystem::exists(other.File("File.log")));
}

TEST_F(FileLog, RetriesWhenTheFileCannotBeOpened) {
  QX::CGlobalVars::Instance().SetLogPath(m_dir.File("missing"));
  // The open fails in the absent folder and this text is dropped; the next call reads the folder
  // setting again, without a CloseFileLog.
  FileLogW("lost");
  QX::CGlobalVars::Instance().SetLogPath(m_dir.Path().string());
  FileLogW("kept");
  EXPECT_EQ(qx::testing::TempDir::Read(m_path), "kept\n");
}

TEST_F(FileLog, HostHookReceivesFormatAndArguments) {
  g_hooked.clear();
  vFileLogW = RecordFileLog;
  FileLogW("Stitcher - OpenRead length %d\n", 640);
  EXPECT_EQ(g_hooked, "Stitcher - OpenRead length 640\n");
  // Only the default function opens the file, and the hook stands in its place.
  EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(FileLog, NeverWritesThroughASymbolicLink) {
  const std::string target = m_dir.Write("target.txt", "keep");
  ASSERT_EQ(::symlink(target.c_str(), m_path.c_str()), 0);
  FileLogW("planted");
  EXPECT_EQ(qx::testing::TempDir::Read(target), "keep");
}

}  // namespace
