/*
 * Exercises the stream wrapper on real files in a temporary folder made afresh for each test that
 * needs one. Results are mostly judged by reading the file back through its path, which shows what
 * reached it and not just what a call returned. The cases also cover mode numbers outside the
 * enumeration, closed objects and absent paths.
 */
#include "runtime/port_file.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "testing/temp_dir.h"

namespace {

// Declared apart from its definition because GCC does not accept the format attribute in this
// position on a definition.
int Printf(CPortFile& file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int Printf(CPortFile& file, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = file.VPrintf(format, arguments);
  va_end(arguments);
  return result;
}

// The enumeration has int as its fixed underlying type, so values such as 6 and -1 can be cast to
// it with defined behaviour.
CPortFile::Mode AsMode(int value) { return static_cast<CPortFile::Mode>(value); }

TEST(PortFile, ModeTextsByNumber) {
  const struct {
    int mode;
    const char* text;
    const char* binary;
  } cases[] = {
      {0, "r", "rb"},   {1, "w", "wb"},   {2, "a", "ab"}, {3, "r+", "rb+"},
      {4, "w+", "w+b"}, {5, "a+", "a+b"}, {6, "", ""},    {-1, "", ""},
  };
  for (const auto& c : cases) {
    // Compared character by character: "rb+" and "r+b" mean the same to fopen, but only the first
    // passes for mode 3.
    EXPECT_STREQ(CPortFile::GetModeString(AsMode(c.mode), false), c.text) << c.mode;
    EXPECT_STREQ(CPortFile::GetModeString(AsMode(c.mode), true), c.binary) << c.mode;
  }
}

// Each mode, opened on a file holding "old", then written "new" and closed: what the file
// then holds shows the mode text really used.
TEST(PortFile, OpenUsesTheModesText) {
  const struct {
    int mode;
    bool opens;
    const char* after;
  } cases[] = {
      {0, true, "old"},     // read only: the write fails
      {1, true, "new"},     // truncated
      {2, true, "oldnew"},  // appended
      {3, true, "new"},     // updated from the start
      {4, true, "new"},     // truncated
      {5, true, "oldnew"},  // appended
      {6, false, "old"},
  };
  qx::testing::TempDir dir;
  for (bool binary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + (binary ? " binary" : ""));
      // Rewritten for every case, since the case before may have changed the contents.
      const std::string path = dir.Write("data.bin", "old");
      CPortFile file;
      EXPECT_EQ(file.Open(path, AsMode(c.mode), binary), c.opens);
      if (c.opens) {
        const int written = file.Puts("new");
        // Mode 0 opens a read-only stream, so fputs must report failure; the other modes that open
        // must accept the text.
        EXPECT_EQ(written >= 0, c.mode != 0);
      }
      // Also true for mode 6, where nothing was opened.
      EXPECT_TRUE(file.Close());
      EXPECT_EQ(qx::testing::TempDir::Read(path), c.after);
    }
  }
}

TEST(PortFile, FailedOpenClosesThePreviousFile) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("first.txt");
  CPortFile file;
  ASSERT_TRUE(file.Open(path, CPortFile::eModeWrite, false));
  EXPECT_EQ(Printf(file, "%s %d", "line", 7), 6);
  // Open closes the current stream before it looks at the mode, so even an unknown mode ends the
  // earlier file and flushes its text.
  EXPECT_FALSE(file.Open(path, AsMode(6), true));
  EXPECT_EQ(file.m_pFile, nullptr);
  EXPECT_EQ(qx::testing::TempDir::Read(path), "line 7");  // flushed by the close

  EXPECT_FALSE(file.Open(dir.File("absent"), CPortFile::eModeRead, true));
  EXPECT_EQ(file.m_pFile, nullptr);
  EXPECT_TRUE(file.Close());  // nothing open
}

TEST(PortFile, ReadsWholeItems) {
  qx::testing::TempDir dir;
  const std::string path = dir.Write("items.bin", "0123456789");
  CPortFile file;
  ASSERT_TRUE(file.Open(path, CPortFile::eModeRead, true));
  char buffer[12] = {};
  EXPECT_EQ(file.Read(buffer, 4, 3), 2u);  // 10 bytes: two whole items of 4
  EXPECT_EQ(std::string(buffer, 8), "01234567");
  // The incomplete third item used up the last two bytes, so nothing is left even for single-byte
  // items.
  EXPECT_EQ(file.Read(buffer, 1, 4), 0u);
}

TEST(PortFile, ClosedObjectWritesAndReadsNothing) {
  CPortFile file;
  char buffer[4];
  EXPECT_LT(file.Puts("text"), 0);
  EXPECT_LT(Printf(file, "%d", 1), 0);
  EXPECT_EQ(file.Read(buffer, 1, sizeof buffer), 0u);
  EXPECT_EQ(gPortFile.m_pFile, nullptr);
}

TEST(PortFile, PathOperations) {
  qx::testing::TempDir dir;
  const std::string path = dir.Write("cache.bin", "abcdef");
  const std::string absent = dir.File("absent.bin");

  EXPECT_TRUE(CPortFile::Exists(path));
  // A folder counts as existing, because any path that stat can examine does.
  EXPECT_TRUE(CPortFile::Exists(dir.Path().string()));
  EXPECT_FALSE(CPortFile::Exists(absent));

  EXPECT_EQ(CPortFile::Size(path), 6);
  EXPECT_EQ(CPortFile::Size(absent), -1);

  EXPECT_TRUE(CPortFile::Truncate(path, 3));
  EXPECT_EQ(qx::testing::TempDir::Read(path), "abc");
  EXPECT_TRUE(CPortFile::Truncate(path, 4096));  // extends with zeros
  EXPECT_EQ(CPortFile::Size(path), 4096);
  // Truncating does not create a missing file.
  EXPECT_FALSE(CPortFile::Truncate(absent, 3));

  EXPECT_TRUE(CPortFile::Commit(path));
  EXPECT_FALSE(CPortFile::Commit(absent));

  EXPECT_TRUE(CPortFile::Remove(path));
  EXPECT_FALSE(CPortFile::Exists(path));
  // The second removal fails because the name is already gone, so Remove reports whether it
  // removed something, not whether the path is absent.
  EXPECT_FALSE(CPortFile::Remove(path));
}

}  // namespace
