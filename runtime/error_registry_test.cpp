/*
 * Drives the registry, the record, the log and the list through their public calls, mostly
 * comparing whole output texts, so that a changed space or line end fails. Log tests write into a
 * temporary directory and reach TruncateErrorLog both directly and through LogErrorRecord. Output
 * that carries the current time is matched against a pattern. The expected troubleshooting steps
 * come from the library's own scanner table, so a change to those rows shows up here.
 */
#include "runtime/error_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"
#include "testing/text_pattern.h"

namespace {

using ormErrorNS::MakeOrmResult;

// What LogErrorRecord puts after an entry: 81 bytes with the line end. The truncation tests work
// out their offsets from this size.
const std::string kSeparator = std::string(80, '-') + "\n";
using qx::testing::kAscTime;
using qx::testing::MatchesPattern;

// Returns the record as one string. Without a second text the record has a single message line.
std::string Record(int code, const char* message, const char* second = nullptr) {
  std::ostringstream out;
  EXPECT_TRUE(COrmWinErrors::MakeErrorRecord(code, message, second, out));
  return out.str();
}

TEST(ErrorRegistry, RefusesCodesOfUnknownModules) {
  COrmWinErrors registry;
  EXPECT_FALSE(registry.AddError(MakeOrmResult(2, 77, 1), "seventy-seven"));
  // Facility 40 has a module name, the Windows one, but no row in the module table, and the row is
  // what registration asks for.
  EXPECT_FALSE(registry.AddError(MakeOrmResult(2, 40, 1), "operating system"));
  EXPECT_FALSE(registry.AddError(MakeOrmResult(2, 74, 1), "gap in the module table"));
  // A null message pointer is allowed here; the 0 shows that none of the refused codes was stored.
  EXPECT_EQ(registry.GetNextError(nullptr, true, false), 0);
}

TEST(ErrorRegistry, KeysOnFacilityAndIdAndKeepsTheFirstText) {
  COrmWinErrors registry;
  const int userCode = MakeOrmResult(0, 51, 7);
  const int rndCode = MakeOrmResult(2, 51, 7);
  EXPECT_TRUE(registry.AddError(userCode, "first"));
  // The same facility and id in another category is the same key: the call succeeds, but its text
  // is dropped.
  EXPECT_TRUE(registry.AddError(rndCode, "second"));
  // The third code has its top seven bits cleared. All three still share facility 51 and id 7, so
  // they find the one entry.
  for (int code : {userCode, rndCode, userCode & 0x01FFFFFF}) {
    char* message = nullptr;
    ASSERT_TRUE(registry.GetErrorMessage(code, &message, false));
    EXPECT_STREQ(message, "first");
  }
  // A failed lookup must leave the caller's pointer alone, even after both maps have been tried.
  char sentinel[] = "untouched";
  char* message = sentinel;
  EXPECT_FALSE(registry.GetErrorMessage(MakeOrmResult(0, 51, 8), &message, true));
  EXPECT_EQ(message, sentinel);
}

TEST(ErrorRegistry, LocalisedTextsNeedAPlainTextFirst) {
  COrmWinErrors registry;
  const int code = MakeOrmResult(1, 100, 40035);
  EXPECT_FALSE(registry.SetLocalisedError(code, "lokal"));
  ASSERT_TRUE(registry.AddError(code, "plain"));
  EXPECT_TRUE(registry.SetLocalisedError(code, "lokal"));
  // Succeeds like the first call, yet "lokal" stays, as the lookup below shows.
  EXPECT_TRUE(registry.SetLocalisedError(code, "ignored"));

  char* message = nullptr;
  ASSERT_TRUE(registry.GetErrorMessage(code, &message, true));
  EXPECT_STREQ(message, "lokal");
  ASSERT_TRUE(registry.GetErrorMessage(code, &message, false));
  EXPECT_STREQ(message, "plain");

  registry.ClearStaticList();
  ASSERT_TRUE(registry.GetErrorMessage(code, &message, true));  // localised map survives
  // The localised text must not stand in when a plain one is asked for.
  EXPECT_FALSE(registry.GetErrorMessage(code, &message, false));
  registry.Clear();
  EXPECT_FALSE(registry.GetErrorMessage(code, &message, true));
}

TEST(ErrorRegistry, EnumeratesCodesInKeyOrderThenZero) {
  COrmWinErrors registry;
  // Added out of order, so that the sequence below can only come from the key.
  for (int id : {7, 3, 5}) ASSERT_TRUE(registry.AddError(MakeOrmResult(2, 51, id), std::to_string(id).c_str()));
  // Category 0 here and 2 above: the scanner code still comes last, so the order follows facility
  // and id and not the category.
  ASSERT_TRUE(registry.AddError(MakeOrmResult(0, 100, 1), "scanner"));
  ASSERT_TRUE(registry.SetLocalisedError(MakeOrmResult(2, 51, 5), "five"));

  char* message = nullptr;
  struct Step {
    int code;
    const char* text;
  } steps[] = {{MakeOrmResult(2, 51, 3), "3"},
               {MakeOrmResult(2, 51, 5), "five"},
               {MakeOrmResult(2, 51, 7), "7"},
               {MakeOrmResult(0, 100, 1), "scanner"}};
  bool first = true;
  for (const Step& step : steps) {
    // Only the first call passes first; the later ones go on from the shared position. Codes
    // without a localised text hand out their plain one.
    EXPECT_EQ(registry.GetNextError(&message, first, true), step.code);
    EXPECT_STREQ(message, step.text);
    first = false;
  }
  EXPECT_EQ(registry.GetNextError(&message, false, true), 0);
  // Starting again restarts the shared position.
  EXPECT_EQ(registry.GetNextError(&message, true, false), MakeOrmResult(2, 51, 3));
}

TEST(ErrorRegistry, AddsTableRowsWithTheirLocalisedTexts) {
  // The two rows with id 2 differ in category but share a key, so the text of the earlier row must
  // win.
  const ormErrorNS::ormErrorStruct rows[] = {
      {1, 2, 2000, "", "one", ""},
      {2, 0, 2000, "", "two", ""},
      {2, 1, 2000, "", "two again", ""},
  };
  // The map of localised texts holds writable char pointers, so a string literal will not do.
  char localisedTwo[] = "zwei";
  COrmWinErrors registry;
  EXPECT_TRUE(registry.AddErrors(51, rows, 3, {{2u, localisedTwo}}));
  char* message = nullptr;
  ASSERT_TRUE(registry.GetErrorMessage(MakeOrmResult(0, 51, 2), &message, false));
  EXPECT_STREQ(message, "two");
  ASSERT_TRUE(registry.GetErrorMessage(MakeOrmResult(0, 51, 2), &message, true));
  EXPECT_STREQ(message, "zwei");

  COrmWinErrors other;
  try {
    // AddError refuses facility 77, and ATLASSERT turns that into a thrown text, which ends
    // AddErrors at the first row.
    other.AddErrors(77, rows, 3, {});
    FAIL() << "rows of an unknown module must be refused";
  } catch (const char* text) {
    EXPECT_STREQ(text, "statement not true");
  }
  char unknown[] = "unbekannt";
  try {
    // A count of 1 hides the two rows with id 2. Key 1 finds its row and key 9 finds none.
    other.AddErrors(51, rows, 1, {{1u, unknown}, {9u, unknown}});
    SUCCEED();  // a localised key without a row sets nothing and is no failure
  } catch (const char*) {
    FAIL();
  }
}

TEST(ErrorRecord, NamesModuleCategoryAndMessages) {
  // A facility below the Windows limit gets no category line, although the code carries category
  // 0.
  EXPECT_EQ(Record(MakeOrmResult(0, 40, 5), "Access denied"),
            "Error       : 40-5\n"
            "Module name : Windows Operating System\n"
            "Message     : Access denied\n");
  // 0x48 is 72, the number that the record prints. Both texts appear under the same label.
  EXPECT_EQ(Record(MakeOrmResult(3, 0x48, 1089), "first", "second"),
            "Error       : 72-1089\n"
            "Module name : FilterLibrary\n"
            "Category    : Warnings\n"
            "Message     : first\n"
            "Message     : second\n");
  // A record needs no registered code: facility 74 has no module, but it lies above the Windows
  // limit and so still shows its category.
  EXPECT_EQ(Record(MakeOrmResult(1, 74, 1), "m"),
            "Error       : 74-1\n"
            "Module name : Unknown module\n"
            "Category    : Support Correctable\n"
            "Message     : m\n");
}

TEST(ErrorRecord, ListsTheTroubleshootingStepsOfScannerErrors) {
  struct Case {
    int id;
    const char* steps;
  } cases[] = {
      {40035,
       "              Troubleshooting sequence:\n"
       "              1. Camera board (CBx).\n"
       "              2. Main controller board (SUx).\n"
       "              3. Related cabling.\n"},
      // "Electro" names no step: it takes no line and no number.
      {20087,
       "              Troubleshooting sequence:\n"
       "              1. User interaction.\n"
       "              2. Slotra controller board (MDx).\n"
       "              3. Main controller board (SUx).\n"},
      // "CISx" is found before "CIS"; "CIS" alone finds the CIS unit.
      {40300,
       "              Troubleshooting sequence:\n"
       "              1. CIS Module (CISx).\n"
       "              2. Main controller board (SUx).\n"},
      {50601,
       "              Troubleshooting sequence:\n"
       "              1. CIS Unit (CIS).\n"
       "              2. Main controller board (SUx).\n"},
      {1000, ""},  // the first row with id 1000 has no sequence
      {3038, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The category line follows the code passed in, not the table row. The steps are found by
    // facility and id alone, so one category serves every case.
    const int code = MakeOrmResult(1, 100, c.id);
    const std::string head = "Error       : 100-" + std::to_string(c.id) +
                             "\nModule name : Scanner\nCategory    : Support Correctable\nMessage     : text\n";
    // The step text follows the message directly, so an empty one also proves that no heading for
    // the steps is printed.
    EXPECT_EQ(Record(code, "text"), head + c.steps);
  }
  // Only scanner codes carry steps, even when the id is a scanner row.
  EXPECT_EQ(Record(MakeOrmResult(1, 51, 40035), "text").find("Troubleshooting"), std::string::npos);
}

class ErrorLog : public ::testing::Test {
 protected:
  // Must stay above m_path, whose initialiser uses it; members are set up in the order they are
  // declared.
  qx::testing::TempDir m_dir;
  std::string m_path = m_dir.File("errors.log");
};

TEST_F(ErrorLog, AppendsAnEntryWithApplicationAndRecord) {
  const int code = MakeOrmResult(1, 100, 40035);
  ASSERT_EQ(COrmWinErrors::LogErrorRecord(code, "App", "1.2", "build 3", "Camera missing", m_path.c_str()), 0);
  // The overload with a second message, called on the same path, must add to the file and not
  // replace it.
  ASSERT_EQ(COrmWinErrors::LogErrorRecord(code, "App", "1.2", "build 3", "again", "more", m_path.c_str()), 0);
  const std::string text = qx::testing::TempDir::Read(m_path);

  std::ostringstream first;
  // The expected records come from MakeErrorRecord itself, so this test checks what LogErrorRecord
  // puts around them; the ErrorRecord tests check the record's own text.
  COrmWinErrors::MakeErrorRecord(code, "Camera missing", first);
  std::ostringstream second;
  COrmWinErrors::MakeErrorRecord(code, "again", "more", second);
  // One of the two line ends belongs to the time text, the other makes the blank line.
  const std::string entry = std::string(kAscTime) + "\n\nApplication : App 1.2, build 3.\n";
  EXPECT_TRUE(MatchesPattern(text, entry + first.str() + kSeparator + entry + second.str() + kSeparator)) << text;
}

TEST_F(ErrorLog, CutsAnEntryAt2047Characters) {
  const std::string message(3000, 'm');
  ASSERT_EQ(COrmWinErrors::LogErrorRecord(MakeOrmResult(2, 51, 1), "a", "b", "c", message.c_str(), m_path.c_str()), 0);
  const std::string text = qx::testing::TempDir::Read(m_path);
  // 2047 + 81 = 2128 bytes: the limit covers the entry's text, and the separator comes on top in
  // full.
  ASSERT_EQ(text.size(), 2047 + kSeparator.size());
  EXPECT_EQ(text.substr(2047), kSeparator);
  // The cut falls inside the long message, so the record's own line end is gone and the dashes
  // follow at once.
  EXPECT_EQ(text[2046], 'm');
}

TEST_F(ErrorLog, ReportsALogThatCannotBeOpened) {
  // The directory does not exist, so opening for append fails before anything is written.
  EXPECT_EQ(COrmWinErrors::LogErrorRecord(1, "a", "b", "c", "m", m_dir.File("missing/errors.log").c_str()), 1);
  EXPECT_EQ(COrmWinErrors::TruncateErrorLog(m_dir.File("missing.log").c_str()), 10);
}

TEST_F(ErrorLog, LeavesALogBelowTheLimitUnchanged) {
  // One byte below the limit, the largest size that must be left alone.
  const std::string content(COrmWinErrors::kErrorLogLimit - 1, 'x');
  m_dir.Write("errors.log", content);
  EXPECT_EQ(COrmWinErrors::TruncateErrorLog(m_path.c_str()), 0);
  EXPECT_EQ(qx::testing::TempDir::Read(m_path), content);
}

// Fills exactly `size` bytes with entries and returns where each entry starts.
std::string EntriesOfSize(std::size_t size, std::size_t bodyLength, std::vector<std::size_t>& starts) {
  std::string content;
  // Each entry takes bodyLength + 82 bytes, for example 382 for a body of 300. The number and the
  // changing fill letter tell neighbouring entries apart, so a wrong start shows in the
  // comparison.
  for (int number = 0; content.size() < size; ++number) {
    starts.push_back(content.size());
    std::string body = "entry " + std::to_string(number) + " ";
    body.resize(bodyLength, static_cast<char>('a' + number % 26));
    content += body + "\n" + kSeparator;
  }
  // The last entry is cut short; it still ends the file.
  content.resize(size);
  return content;
}

TEST_F(ErrorLog, KeepsTheEntriesAfterTheFirstSeparatorOfTheLastHalfMebibyte) {
  constexpr std::size_t kLimit = COrmWinErrors::kErrorLogLimit;
  constexpr std::size_t kKeep = COrmWinErrors::kErrorLogKeep;
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t bodyLength;
  } cases[] = {
      {"at the limit", kLimit, 300},
      {"above the limit", kLimit + 12345, 977},
      {"mark inside a separator", kLimit, 0},  // set below so that the mark falls into dashes
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bodyLength == 0) {
      // Choose entries so that the mark falls on a separator with dashes left to probe.
      for (std::size_t body = 100; body < 4000 && c.bodyLength == 0; ++body) {
        // All entries have the same length and the first starts at 0, so the remainder is the
        // mark's offset within its entry.
        const std::size_t offset = (c.size - kKeep) % (body + 1 + kSeparator.size());
        // The dashes start at body + 1. The second test leaves at least five of them from the mark
        // on, so the very first probe hits.
        if (offset > body && offset + 5 < body + kSeparator.size()) c.bodyLength = body;
      }
      ASSERT_NE(c.bodyLength, 0u);
    }
    std::vector<std::size_t> starts;
    const std::string content = EntriesOfSize(c.size, c.bodyLength, starts);
    m_dir.Write("errors.log", content);
    // Independent expectation: the kept part begins with the first entry that starts
    // after the mark and whose separator before it has at least five dashes at or after
    // a probe position (every 50 bytes from the mark).
    const std::size_t mark = c.size - kKeep;
    std::size_t expectedStart = 0;
    for (std::size_t s : starts) {
      // An entry that starts at or before the mark has its separator outside the kept tail. This
      // also rules out the entry at 0, so 0 can mean that nothing was found.
      if (s <= mark) continue;
      const std::size_t sepStart = s - kSeparator.size();
      const std::size_t sepEnd = s - 1;  // the line end
      bool hit = false;
      // Starts at the mark for each entry, so the probes lie on the same 50-byte grid as in
      // TruncateErrorLog, where the mark is offset 0 of the tail.
      for (std::size_t p = mark; p + 5 <= sepEnd && p < c.size - 4; p += 50) {
        // The loop bound keeps five bytes before the line end, so a probe at or past the first
        // dash sees five dashes.
        if (p >= sepStart) hit = true;
        if (hit) break;
      }
      if (hit) {
        expectedStart = s;
        break;
      }
    }
    ASSERT_NE(expectedStart, 0u);
    EXPECT_EQ(COrmWinErrors::TruncateErrorLog(m_path.c_str()), 0);
    const std::string kept = qx::testing::TempDir::Read(m_path);
    EXPECT_EQ(kept, content.substr(expectedStart));
    // rfind with position 0 tests only the start: the kept log must open with the head of an
    // entry.
    EXPECT_EQ(kept.rfind("entry ", 0), 0u);
  }
}

TEST_F(ErrorLog, KeepsTheLastHalfMebibyteWhenNoSeparatorIsFound) {
  std::string content(COrmWinErrors::kErrorLogLimit, 'y');
  // Line ends alone are no separator. Without a run of dashes the tail is written back whole, even
  // if it starts in the middle of a line.
  for (std::size_t i = 0; i < content.size(); i += 100) content[i] = '\n';
  m_dir.Write("errors.log", content);
  EXPECT_EQ(COrmWinErrors::TruncateErrorLog(m_path.c_str()), 0);
  EXPECT_EQ(qx::testing::TempDir::Read(m_path), content.substr(content.size() - COrmWinErrors::kErrorLogKeep));
}

TEST_F(ErrorLog, TruncatesOnceAnAppendReachesTheLimit) {
  // A log one entry short of the limit: the next entry pushes it over and it is cut.
  std::vector<std::size_t> starts;
  // 100 bytes short of the limit. The new entry's separator alone takes 81, and its time,
  // application and record lines carry the file over.
  const std::string content = EntriesOfSize(COrmWinErrors::kErrorLogLimit - 100, 400, starts);
  m_dir.Write("errors.log", content);
  ASSERT_EQ(COrmWinErrors::LogErrorRecord(MakeOrmResult(2, 51, 1), "a", "b", "c", "newest", m_path.c_str()), 0);
  const std::string kept = qx::testing::TempDir::Read(m_path);
  EXPECT_LE(kept.size(), static_cast<std::size_t>(COrmWinErrors::kErrorLogKeep));
  EXPECT_EQ(kept.rfind("entry ", 0), 0u);
  // The cut drops old entries from the front, so the one just added must still be there.
  EXPECT_NE(kept.find("Message     : newest\n"), std::string::npos);
}

TEST_F(ErrorLog, NeverWritesThroughASymbolicLink) {
  // As large as the limit, so that TruncateErrorLog gets past its size check and as far as
  // reopening the log for writing.
  const std::string target = m_dir.Write("target.txt", std::string(COrmWinErrors::kErrorLogLimit, 'z'));
  const std::string link = m_dir.File("link.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(COrmWinErrors::LogErrorRecord(1, "a", "b", "c", "m", link.c_str()), 1);
  // Reading through the link works; the refusal comes when the log is reopened for writing, hence
  // 12 and not 10.
  EXPECT_EQ(COrmWinErrors::TruncateErrorLog(link.c_str()), 12);
  EXPECT_EQ(qx::testing::TempDir::Read(target), std::string(COrmWinErrors::kErrorLogLimit, 'z'));
}

TEST_F(ErrorLog, CreatesNoWorldWritableFile) {
  // With a mask of 0 the file gets exactly the permissions the library asks for, so the check does
  // not depend on the user's own mask. The old mask is put back before the assertions, which may
  // leave the test early.
  const mode_t old = ::umask(0);
  const int result = COrmWinErrors::LogErrorRecord(1, "a", "b", "c", "m", m_path.c_str());
  ::umask(old);
  ASSERT_EQ(result, 0);
  struct stat info {};
  ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & S_IWOTH, 0u);
}

TEST(ErrorList, WritesHeaderAndEntriesByModule) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("list.txt");
  COrmWinErrors registry;
  ASSERT_TRUE(registry.AddError(MakeOrmResult(1, 100, 40035), "CBx, Camera A not found"));
  // The tab becomes one space and the "\r\n" two, which gives "Check Sense  Info" below.
  ASSERT_TRUE(registry.AddError(MakeOrmResult(2, 51, 2), "Check\tSense\r\nInfo"));
  ASSERT_TRUE(registry.AddError(MakeOrmResult(0, 51, 1), "Incorrect status"));
  ASSERT_TRUE(registry.AddError(MakeOrmResult(3, 100, 1000), "No sense information"));
  // The only localised text. In the second list the other three entries must fall back to their
  // plain ones.
  ASSERT_TRUE(registry.SetLocalisedError(MakeOrmResult(0, 51, 1), "Falscher Status"));

  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(COrmWinErrors::GenerateErrorsListHeader(file, "App", "1.2", "build 3"));
  // Both lists go into one file after a single header, first the plain one and then the localised
  // one.
  EXPECT_TRUE(registry.GenerateErrorsList(file, false));
  EXPECT_TRUE(registry.GenerateErrorsList(file, true));
  std::fclose(file);

  const std::string header = std::string("Error List\nApp 1.2, build 3.\n") + kAscTime +
                             "\n\nLegend\n(U) = User Correctable\n(S) = Support Correctable\n"
                             "(R) = R&D Correctable\n(W) = Warnings\n\n";
  // The body of one list, in which only the text of 51-1 varies. The codes were added in another
  // order, so this also checks the grouping by module and the order by id.
  auto body = [](const std::string& first) {
    return "Scanner API (orm_kestrel)\n"
           "  51-1     (U) " + first + "\n"
           "  51-2     (R) Check Sense  Info\n"
           "Scanner\n"
           " 100-1000  (W) No sense information\n"
           " 100-40035 (S) CBx, Camera A not found\n"
           "               Troubleshooting sequence:\n"
           "               1. Camera board (CBx).\n"
           "               2. Main controller board (SUx).\n"
           "               3. Related cabling.\n";
  };
  const std::string text = qx::testing::TempDir::Read(path);
  EXPECT_TRUE(MatchesPattern(text, header + body("Incorrect status") + body("Falscher Status"))) << text;
}

// 49 and 50 lie on either side of the Windows limit, 74 is a gap in the module table and 101 is
// past its highest facility.
TEST(ErrorRegistry, NamesModules) {
  struct Case {
    int facility;
    const char* name;
  } cases[] = {{0, "Windows Operating System"}, {49, "Windows Operating System"}, {50, "Unknown module"},
               {51, "Scanner API (orm_kestrel)"}, {71, "ImageLibrary"}, {74, "Unknown module"},
               {76, "MemoryLibrary"}, {100, "Scanner"}, {101, "Unknown module"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.facility);
    EXPECT_STREQ(COrmWinErrors::GetModuleName(MakeOrmResult(2, c.facility, 1)), c.name);
  }
}

}  // namespace
