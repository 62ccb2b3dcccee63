/*
 * Runs the desktop-named functions against fixed inputs and compares return values, bytes written
 * and side effects. Bounded string, formatting and profile cases sit in tables that one loop
 * walks, with the output buffer filled with a marker letter first, so that missing terminators and
 * writes past the stated size become visible. Profile tests share one INI text written to a
 * temporary folder, and the expected values follow from the order of its lines. Tests that touch
 * process-wide state, the umask and TMPDIR, put it back themselves. Clock functions are checked by
 * shape and by bracketing readings, since their exact output can't be known beforehand.
 */
#include "runtime/port_functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/bounded_wait.h"
#include "testing/temp_dir.h"

using namespace std::string_literals;

namespace {

// ---- Bounded strings and formatting -------------------------------------------------------

// Every call writes into a 16-byte buffer filled with 'X' (behind an optional initial
// text); the case gives the size the function is told and the exact bytes expected in
// the whole buffer, so a write past the size shows as a changed 'X'.
struct BoundedCase {
  const char* label;
  // When not empty, this is placed in the buffer with its terminator before the call; the strcat_s
  // cases need it as the text to append to.
  std::string initial;
  // Receives the start of the buffer. The null-destination cases ignore it, and the buffer must
  // then stay as it was.
  std::function<int(char*)> call;
  int result;
  // Zeros inside need the s suffix on the literal: "abc\0"s holds 4 bytes, while a plain literal
  // would end at the first zero and leave the terminator unchecked. Empty means that nothing may
  // be written.
  std::string bytes;  // the first bytes of the buffer; the rest must still be 'X'
};

// Larger than the biggest size a case passes (10), so at least six marker bytes lie behind the
// permitted range.
constexpr std::size_t kBufferBytes = 16;

// Twenty characters, longer than the whole buffer as well as the size of 8 it is used with.
const char* const kTwenty = "abcdefghijklmnopqrst";

// The byte strings also fix how far padding goes. strcpy_s with size 8 and "abc" zeroes all five
// remaining bytes. strncpy_s with size 6 and count 5 pads "ab" to five bytes and puts the
// terminator at index 5, six bytes in all. For strcat_s, "ab" plus "cd" needs 5 bytes with the
// terminator, so size 5 is refused and 6 accepted.
std::vector<BoundedCase> BoundedCases() {
  return {
      {"strcpy_s cuts a long source silently", "", [](char* b) { return strcpy_s(b, 8, kTwenty); }, 0,
       "abcdefg\0"s},
      {"strcpy_s copies a short source", "", [](char* b) { return strcpy_s(b, 8, "abc"); }, 0,
       "abc\0\0\0\0\0"s},
      {"strcpy_s null destination", "", [](char*) { return strcpy_s(nullptr, 8, "abc"); }, 22, ""},
      {"strcpy_s null source", "", [](char* b) { return strcpy_s(b, 8, nullptr); }, 22, ""},
      {"strcpy_s size 0", "", [](char* b) { return strcpy_s(b, 0, "abc"); }, 34, ""},
      {"wcscpy_s is strcpy_s", "", [](char* b) { return wcscpy_s(b, 4, "abcdef"); }, 0, "abc\0"s},
      {"strncpy_s count below size", "", [](char* b) { return strncpy_s(b, 10, "abcdef", 3); }, 0,
       "abc\0"s},
      {"strncpy_s count above size", "", [](char* b) { return strncpy_s(b, 4, "abcdef", 10); }, 34,
       "abc\0"s},
      {"strncpy_s count equal to size", "", [](char* b) { return strncpy_s(b, 4, "abcdef", 4); }, 0,
       "abc\0"s},
      {"strncpy_s short source pads", "", [](char* b) { return strncpy_s(b, 6, "ab", 5); }, 0,
       "ab\0\0\0\0"s},
      {"strncpy_s null source", "", [](char* b) { return strncpy_s(b, 4, nullptr, 2); }, 22, ""},
      {"strncpy_s size 0", "", [](char* b) { return strncpy_s(b, 0, "ab", 2); }, 34, ""},
      {"strcat_s refuses an exactly full result", "ab", [](char* b) { return strcat_s(b, 5, "cd"); }, 0,
       "ab\0"s},
      {"strcat_s appends with a byte to spare", "ab", [](char* b) { return strcat_s(b, 6, "cd"); }, 1,
       "abcd\0"s},
      {"memcpy_s copies what fits", "", [](char* b) { return memcpy_s(b, 4, "abcdef", 6); }, 34, "abcd"},
      {"memcpy_s copies all", "", [](char* b) { return memcpy_s(b, 8, "abc", 3); }, 0, "abc"},
      {"memcpy_s null source", "", [](char* b) { return memcpy_s(b, 8, nullptr, 3); }, 22, ""},
      {"memcpy_s size 0", "", [](char* b) { return memcpy_s(b, 0, "abc", 3); }, 34, ""},
      {"sprintf_s returns the full length", "", [](char* b) { return sprintf_s(b, 4, "%d", 12345); }, 5,
       "123\0"s},
      {"sprintf_s fits", "", [](char* b) { return sprintf_s(b, 8, "%s-%d", "ab", 7); }, 4, "ab-7\0"s},
      {"sprintf_s size 0 writes nothing", "", [](char* b) { return sprintf_s(b, 0, "%d", 1); }, 0, ""},
      {"sprintf_s null buffer", "", [](char*) { return sprintf_s(nullptr, 8, "%d", 1); }, 0, ""},
      {"swprintf_s cuts like sprintf_s", "", [](char* b) { return swprintf_s(b, 4, "%d", 12345); }, 5,
       "123\0"s},
      {"GetCHAR fills the field without terminator", "",
       [](char* b) { return GetCHAR("hello", b, 5); }, 0, "hello"},
      {"GetCHAR zero-fills behind a short text", "", [](char* b) { return GetCHAR("hi", b, 5); }, 0,
       "hi\0\0\0"s},
      {"GetCHAR refuses a long text", "", [](char* b) { return GetCHAR("hello", b, 4); }, 34, ""},
      {"GetCHAR null field", "", [](char*) { return GetCHAR("hello", nullptr, 8); }, 22, ""},
      {"GetWIDECHAR is GetCHAR", "", [](char* b) { return GetWIDECHAR("hello", b, 4); }, 34, ""},
      {"CopyWIDECHAR always terminates", "",
       [](char* b) {
         // CopyWIDECHAR returns nothing, so the lambda supplies the 0 that the table's result
         // column compares.
         CopyWIDECHAR(b, "hello", 4);
         return 0;
       },
       0, "hel\0"s},
      {"CopyWIDECHAR zero-fills all n bytes", "",
       [](char* b) {
         CopyWIDECHAR(b, "hi", 6);
         return 0;
       },
       0, "hi\0\0\0\0"s},
  };
}

TEST(PortBoundedStrings, WriteWithinTheirSizeAndReportAsSpecified) {
  for (const BoundedCase& c : BoundedCases()) {
    SCOPED_TRACE(c.label);
    char buffer[kBufferBytes];
    std::memset(buffer, 'X', sizeof buffer);
    // The extra byte copies the terminator, without which strcat_s would run on into the 'X' bytes
    // looking for the end of the text.
    if (!c.initial.empty()) {
      std::memcpy(buffer, c.initial.c_str(), c.initial.size() + 1);
    }
    // Taken before the call, so it holds the initial text and the markers. The replacement swaps
    // equally many bytes and the length stays 16; with empty bytes it changes nothing, which turns
    // the comparison below into a check that the buffer is untouched.
    std::string expected(buffer, sizeof buffer);
    expected.replace(0, c.bytes.size(), c.bytes);

    EXPECT_EQ(c.call(buffer), c.result);
    // Built with an explicit length, so the comparison goes past embedded zeros to the end of the
    // buffer.
    EXPECT_EQ(std::string(buffer, sizeof buffer), expected);
  }
}

TEST(PortBoundedStrings, LengthsStopAtTheirLimit) {
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(strnlen_s(unterminated, 4), 4u);  // reads nothing beyond the 4 bytes
  // Here the terminator ends the count before the limit does.
  EXPECT_EQ(strnlen_s("abc", 10), 3u);
  EXPECT_EQ(strnlen_s(nullptr, 10), 0u);
  EXPECT_EQ(wcslen("abcde"), 5u);
  EXPECT_EQ(lstrlenW("abcde"), 5);
}

TEST(PortBoundedStrings, ComparisonsIgnoreCase) {
  EXPECT_EQ(_stricmp("Section", "sECTION"), 0);
  EXPECT_EQ(_strcmpi("Section", "sECTION"), 0);
  // The sign shows that case is folded before ordering: by raw character codes 'a' (97) is above
  // 'A' (65), and the result would be positive.
  EXPECT_LT(_stricmp("abc", "ABD"), 0);
  EXPECT_EQ(_strnicmp("ABCdef", "abcXYZ", 3), 0);
  // The fourth characters, 'd' and 'X', differ even without case; the limit of 3 above stops just
  // before them.
  EXPECT_NE(_strnicmp("ABCdef", "abcXYZ", 4), 0);
  EXPECT_GT(_strnicmp("b", "A", 1), 0);
}

TEST(PortBoundedStrings, TokenisationsKeepTheirOwnState) {
  // Writable arrays, not pointers to literals, because tokenising overwrites separators with
  // terminators inside the text.
  char first[] = "a,b,,c";
  char second[] = "x y";
  char* state1 = nullptr;
  char* state2 = nullptr;
  // Interleaved: each tokenisation continues where its own state left it.
  EXPECT_STREQ(strtok_s(first, ",", &state1), "a");
  EXPECT_STREQ(strtok_s(second, " ", &state2), "x");
  EXPECT_STREQ(strtok_s(nullptr, ",", &state1), "b");
  EXPECT_STREQ(strtok_s(nullptr, " ", &state2), "y");
  EXPECT_STREQ(strtok_s(nullptr, ",", &state1), "c");  // a run of separators counts as one
  // Once the text is used up the result is null, and the other tokenisation's state is not
  // affected.
  EXPECT_EQ(strtok_s(nullptr, ",", &state1), nullptr);
  EXPECT_EQ(strtok_s(nullptr, " ", &state2), nullptr);
}

TEST(PortBoundedStrings, CharacterClassAndTextCopies) {
  for (char c : {'a', 'Z', '0', '9'}) {
    EXPECT_EQ(IsCharAlphaNumeric(c), 1) << c;
  }
  // '\xE9' is negative where char is signed, which covers a byte outside the ASCII range; '\0'
  // must not count as a letter or digit either.
  for (char c : {' ', '@', '-', '\0', '\xE9'}) {
    // Printed as a number, since the zero byte and '\xE9' would not be readable in a failure
    // message.
    EXPECT_EQ(IsCharAlphaNumeric(c), 0) << static_cast<int>(c);
  }
  const char* text = "text";
  // Compares the pointers, not the characters: the same address has to come back.
  EXPECT_EQ(SysAllocString(text), text);
  // Two-byte UTF-8 characters must pass through unchanged, neither converted nor encoded a second
  // time.
  EXPECT_EQ(GetUTF8("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(GetSystemText("a b"), "a b");
  EXPECT_EQ(GetWIDESTRING("path/x"), "path/x");
}

TEST(PortFormatting, FilePrintingCountsAndToleratesNoFile) {
  // The null file is tested before anything is written, and the count is 0 rather than an error
  // value.
  EXPECT_EQ(fprintf_s(nullptr, "%d", 5), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // "key=42" has six characters.
  EXPECT_EQ(fprintf_s(file, "%s=%d", "key", 42), 6);
  std::fclose(file);
}

// ---- Profile (INI) reading ---------------------------------------------------------------

const std::string kIni =
    "; a comment line with Key1=wrong\n"
    "Key1=before any section\n"
    "[General]\n"
    "Key1=hello   \n"
    "key2 =blank before equals\n"
    "KEY2=4 ; trailing comment\n"
    ";key3=commented out\n"
    "Key3=  leading stays\t\r\n"
    "Empty=\n"
    "Number=42abc\n"
    "Letters=abc\n"
    "Negative= -12\n"
    "Dup=first\n"
    "Dup=second\n"
    "NoEquals\n"
    "[Other] ; comment after a header\n"
    "Key1=other\n"
    "[Broken\n"
    "Key4=still other\n"
    "Pad=" + std::string(1019, 'y') + "Tail=7\n" +
    "[GENERAL]\n"
    "Later=x\n";

// A row names a lookup in kIni and the exact text expected; the expected length is taken from that
// text. An empty value stands for a key that is absent as well as for one with nothing behind its
// '='.
struct ProfileCase {
  const char* section;
  const char* key;
  std::string value;
};

// Two lines of kIni must be passed over to find Key1 of General: the comment holding "Key1=wrong"
// and the entry that stands before the first header. Pad is sized to fill one read exactly: "Pad="
// is 4 characters and 4 + 1019 = 1023, so "Tail=7" begins the next read and is found as a key of
// its own.
TEST(PortProfile, FindsValuesByTheRules) {
  qx::testing::TempDir dir;
  const std::string path = dir.Write("settings.ini", kIni);
  const ProfileCase cases[] = {
      {"General", "Key1", "hello"},                // trailing blanks removed
      {"general", "KEY1", "hello"},                // section and key ignore case
      {"General", "key2", "4"},                    // "key2 =" does not match; comment cut
      {"General", "key3", "  leading stays"},      // commented line skipped; leading blanks stay
      {"General", "Empty", ""},
      {"General", "Dup", "first"},                 // first match wins
      {"General", "NoEquals", ""},
      {"General", "Later", "x"},                   // the section may appear again
      {"Other", "Key1", "other"},
      {"Other", "Key4", "still other"},            // "[Broken" is no header
      {"Other", "Pad", std::string(1019, 'y')},    // a line is read 1023 characters at a time
      {"Other", "Tail", "7"},                      // the rest of a long line is a line of its own
      {"Other", "Number", ""},                     // keys of other sections are not seen
      {"Missing", "Key1", ""},
      {"General", "Missing", ""},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    // Roomy enough for the 1019-character value, so no case here is cut.
    char buffer[2048];
    std::memset(buffer, 'Z', sizeof buffer);
    // The default text is passed in so that a lookup which fell back to it would show up as length
    // 7 instead of 0.
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "default", buffer, sizeof buffer,
                                      path.c_str()),
              static_cast<int>(c.value.size()));
    // Reads up to the first zero; with the 'Z' filling, a missing terminator would make the text
    // longer than expected.
    EXPECT_EQ(std::string(buffer), c.value);
  }
}

TEST(PortProfile, CutsTheValueToTheBuffer) {
  qx::testing::TempDir dir;
  const std::string path = dir.Write("settings.ini", kIni);
  char buffer[8];
  std::memset(buffer, 'Z', sizeof buffer);
  // Size 3 leaves room for two characters and the terminator. The result is the length copied, 2,
  // not the full length 5 of "hello".
  EXPECT_EQ(GetPrivateProfileString("General", "Key1", "", buffer, 3, path.c_str()), 2);
  // The fourth byte lies past the stated size and keeps its marker.
  EXPECT_EQ(std::string(buffer, 4), "he\0Z"s);
}

TEST(PortProfile, MissingFileGivesAnEmptyBuffer) {
  qx::testing::TempDir dir;
  // Starts with text so that the empty result proves the buffer was written even though no file
  // could be read.
  char buffer[16] = "garbage";
  EXPECT_EQ(GetPrivateProfileString("General", "Key1", "default", buffer, sizeof buffer,
                                    dir.File("absent.ini").c_str()),
            0);
  EXPECT_STREQ(buffer, "");
  // The integer form does use its default when the file is absent, unlike the text form above.
  EXPECT_EQ(GetPrivateProfileInt("General", "Key1", 17, dir.File("absent.ini").c_str()), 17);
}

TEST(PortProfile, APipeAtTheNameIsNotWaitedOn) {
  qx::testing::TempDir dir;
  const std::string pipe = dir.File("settings.ini");
  // Opening a named pipe for reading normally blocks until a writer opens it, and this test opens
  // none. The lookup has to come back with an empty value, as for a missing file.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Must be constructed before the lookup, so that it exists while the call could hang.
  qx::testing::CWatchdog watchdog("a setting read from a pipe nobody writes to");
  char buffer[16] = "garbage";
  EXPECT_EQ(GetPrivateProfileString("General", "Key1", "default", buffer, sizeof buffer, pipe.c_str()), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(PortProfile, ConvertsIntegersFromTheTextsBeginning) {
  qx::testing::TempDir dir;
  const std::string path = dir.Write("settings.ini", kIni);
  // The default of 17 separates two outcomes. "Letters=abc" has a value without digits and gives
  // 0, whereas Empty and Missing have no text to convert and give 17. "Negative= -12" also shows
  // that the blank kept in the value is skipped before the sign.
  const struct {
    const char* key;
    int expected;
  } cases[] = {
      {"key2", 4},       {"Number", 42},  {"Letters", 0},  {"Negative", -12},
      {"Empty", 17},     {"Missing", 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrivateProfileInt("General", c.key, 17, path.c_str()), c.expected) << c.key;
  }
}

// ---- Files, processes and errors -----------------------------------------------------------

TEST(PortProcess, ProgramPathIsTheFolderOfTheRunningProgram) {
  // The kernel's link to the running executable serves as an independent reference. parent_path
  // drops the trailing separator, hence the "/" added for the comparison.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(PortGetProgramPath(), self.parent_path().string() + "/");

  // The pure function takes any text, so paths that do not exist here can be tried, with either
  // kind of slash. The result includes the character at which the backward search ends: for
  // "/scanapp" that is position 0, giving "/".
  const struct {
    const char* target;
    const char* folder;
  } cases[] = {
      {"/usr/local/bin/scanapp", "/usr/local/bin/"},
      {"C:\\tools\\scanapp.exe", "C:\\tools\\"},
      {"/scanapp", "/"},
      {"scanapp", "s"},  // no separator: the search stops at position 0
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qx::port::ProgramFolderOf(c.target), c.folder) << c.target;
  }
}

TEST(PortProcess, FailuresAreReportedAsSpecified) {
  try {
    ATLASSERT(false);
    ADD_FAILURE() << "ATLASSERT(false) did not throw";
  } catch (const char* text) {
    EXPECT_STREQ(text, "statement not true");
  }
  EXPECT_NO_THROW(ATLASSERT(true));

  try {
    PortGetTempPath();
    ADD_FAILURE() << "PortGetTempPath did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PortGetTempPath not implemented");
  }

  qx::testing::TempDir dir;
  // A non-null start value makes the null check below meaningful: fopen_s itself must have cleared
  // it.
  std::FILE* file = stdin;  // must be overwritten
  EXPECT_EQ(fopen_s(&file, dir.File("absent").c_str(), "r"), ENOENT);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(fopen_s(nullptr, dir.File("absent").c_str(), "r"), EINVAL);

  // Set directly before the call, because another library call in between could change errno.
  errno = ENOENT;
  int value = 0;
  EXPECT_EQ(_get_errno(&value), 0);
  EXPECT_EQ(value, ENOENT);

  // Expected to be 0 although errno was set to ENOENT just above, so this value does not mirror
  // errno.
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(GetCurrentProcessId(), 0u);
  EXPECT_EQ(Beep(440, 10), 1);
}

TEST(PortProcess, FilesAndFoldersByPath) {
  qx::testing::TempDir dir;
  const std::string folder = dir.File("made");
  // The umask can't be read without setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, and a file made by another thread in between would get wider
  // permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(_mkdir(folder.c_str()), 0);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // mkdir removes the umask bits from the requested mode: with a mask of 027, 0754 becomes 0750.
  // Computing the expectation this way keeps the test independent of the user's setting.
  EXPECT_EQ(info.st_mode & 0777, 0754u & ~mask);
  EXPECT_EQ(_mkdir(folder.c_str()), -1);  // already there

  const std::string path = dir.File("made/file.txt");
  std::FILE* file = nullptr;
  ASSERT_EQ(fopen_s(&file, path.c_str(), "w"), 0);
  std::fputs("abc", file);
  std::fclose(file);
  file = _wfopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_EQ(_wremove(path.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Sets or clears an environment variable for one test and restores it afterwards.
class ScopedEnvironment {
 public:
  // The old value is copied into a string before the variable changes, since the pointer from
  // getenv may become invalid with the next setenv or unsetenv. A null value clears the variable.
  ScopedEnvironment(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
      m_old = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again rather than set to an empty text.
  ~ScopedEnvironment() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive this object; the callers pass literals.
  const char* m_name;
  // Without a value when the variable was not set, which is different from one set to an empty
  // text.
  std::optional<std::string> m_old;
};

// The lstat call does not follow links, so a symbolic link at the path would fail the regular-file
// check. A failed ASSERT leaves this helper alone; the calling test carries on.
void ExpectPrivateEmptyFile(const std::string& path) {
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 0);
}

TEST(PortProcess, TemporaryFilesAreCreatedPrivatelyWhereTheRulesSay) {
  // Two separate folders, so that the parent of a returned path tells which rule chose it.
  qx::testing::TempDir tmpdir;
  qx::testing::TempDir given;
  {
    // TMPDIR comes first, then the given folder.
    ScopedEnvironment env("TMPDIR", tmpdir.Path().c_str());
    const std::string a = PortGetTempFileName(given.Path().string(), "qxprefix", 7);
    const std::string b = PortGetTempFullFileName("qx", 0);
    EXPECT_EQ(std::filesystem::path(a).parent_path(), tmpdir.Path());
    EXPECT_EQ(std::filesystem::path(b).parent_path(), tmpdir.Path());
    // Five characters of the prefix, then six that make the name unique.
    const std::string name = std::filesystem::path(a).filename().string();
    // "qxprefix" is cut to "qxpre", and 5 + 6 = 11 characters.
    EXPECT_EQ(name.size(), 11u) << name;
    EXPECT_EQ(name.rfind("qxpre", 0), 0u) << name;
    EXPECT_NE(a, b);
    ExpectPrivateEmptyFile(a);
    ExpectPrivateEmptyFile(b);
    // The name is taken: a second call never hands it out again.
    EXPECT_NE(PortGetTempFileName(given.Path().string(), "qxprefix", 7), a);
  }
  {
    // With TMPDIR cleared, the given folder is next in line. The earlier block has ended, so its
    // value has already been restored.
    ScopedEnvironment env("TMPDIR", nullptr);
    const std::string c = PortGetTempFileName(given.Path().string(), "qx", 0);
    EXPECT_EQ(std::filesystem::path(c).parent_path(), given.Path());
    ExpectPrivateEmptyFile(c);
  }
  {
    // A prefix that leads into a missing folder cannot give a file.
    ScopedEnvironment env("TMPDIR", tmpdir.Path().c_str());
    // The slash makes the name point into a subfolder "no" of TMPDIR that does not exist, so
    // creating the file fails.
    EXPECT_THROW(PortGetTempFileName("", "no/x", 0), std::logic_error);
  }
}

// ---- Time --------------------------------------------------------------------------------

TEST(PortTime, TickCountWrapsAtThirtyTwoBits) {
  // 12 s are 12000 ms, and 345678 microseconds are cut to 345 ms.
  EXPECT_EQ(qx::port::TickCountFrom(12, 345678), 12345u);
  // 4294967 * 1000 + 295 is 2^32 - 1, the largest 32-bit value; the remaining 999 microseconds are
  // dropped, not rounded up.
  EXPECT_EQ(qx::port::TickCountFrom(4294967, 295999), 4294967295u);
  EXPECT_EQ(qx::port::TickCountFrom(4294967, 296000), 0u);
  // 4294968 * 1000 + 1 = 4294968001, and subtracting 2^32 (4294967296) leaves 705.
  EXPECT_EQ(qx::port::TickCountFrom(4294968, 1000), 705u);
}

TEST(PortTime, BrokenDownTimes) {
  const std::time_t epoch = 0;
  std::tm utc{};
  EXPECT_EQ(gmtime_s(&utc, &epoch), 0);
  // tm_year counts from 1900 and tm_yday from 0 for the first of January.
  EXPECT_EQ(utc.tm_year, 70);
  EXPECT_EQ(utc.tm_yday, 0);
  EXPECT_EQ(gmtime_s(nullptr, &epoch), EINVAL);
  EXPECT_EQ(gmtime_s(&utc, nullptr), EINVAL);

  char text[32];
  EXPECT_EQ(asctime_s(text, sizeof text, &utc), 0);
  EXPECT_STREQ(text, "Thu Jan  1 00:00:00 1970\n");
  std::memset(text, 'X', sizeof text);
  // Ten bytes hold nine characters, "Thu Jan" with two blanks, and the terminator. The eleventh
  // byte must still be the marker.
  EXPECT_EQ(asctime_s(text, 10, &utc), 0);
  EXPECT_EQ(std::string(text, 11), "Thu Jan  \0X"s);

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::tm reference{};
  EXPECT_EQ(localtime_s(&local, &now), 0);
  localtime_r(&now, &reference);
  // Both are converted back to seconds and compared, so the test holds in whatever time zone it
  // runs.
  EXPECT_EQ(std::mktime(&local), std::mktime(&reference));
}

// True when text has the shape: 'd' stands for a digit, anything else for itself.
bool HasShape(const std::string& text, const std::string& shape) {
  // Equal lengths are needed before the loop, which indexes both texts with the same position.
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

TEST(PortTime, ClockTexts) {
  const struct {
    const char* label;
    // The three functions share this signature, so one loop can check them through a pointer.
    char* (*format)(char*);
    const char* pattern;
    // Length with the terminator: 10 + 1, 15 + 1 and 26 + 1. It is also the index of the first
    // byte that must stay 'X'.
    std::size_t bytes;
  } cases[] = {
      {"_strdate", _strdate, "dd-dd-dddd", 11},
      {"_strtime", _strtime, "dd:dd:dd.dddddd", 16},
      {"_strdateandtime", _strdateandtime, "dd-dd-dddd dd:dd:dd.dddddd", 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    char buffer[64];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(c.format(buffer), buffer);
    EXPECT_EQ(std::strlen(buffer) + 1, c.bytes);
    EXPECT_TRUE(HasShape(buffer, c.pattern)) << buffer;
    EXPECT_EQ(buffer[c.bytes], 'X');
  }

  // Read on the same precise clock: time() may lag it by a tick.
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The reading under test lies between two others, so it must fall within their range even when a
  // second passes meanwhile.
  const auto before = seconds();
  _timeb record{};
  EXPECT_EQ(_ftime_s(&record), 0);
  const auto after = seconds();
  EXPECT_GE(record.time, before);
  EXPECT_LE(record.time, after);
  EXPECT_LT(record.millitm, 1000);
  _timeb record64{};
  EXPECT_EQ(_ftime64_s(&record64), 0);
  EXPECT_GE(record64.time, record.time);

  _SYSTEMTIME untouched{};
  // A recognisable year; it has to survive the call, because the record is accepted but not
  // filled.
  untouched.wYear = 1999;
  GetLocalTime(&untouched);
  EXPECT_EQ(untouched.wYear, 1999);
}

}  // namespace
