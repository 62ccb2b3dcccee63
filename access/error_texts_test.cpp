// Error texts and reports: the text functions' edge cases, the report collection after a
// command, and the service identifier of a date.

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/error_texts.h"
#include "access/scanner_table.h"
#include "testing/flat_interface.h"

namespace {

using qx::testing::FlatInterfaceTest;

using ErrorTextTest = FlatInterfaceTest;

// The handle both fixture tests below work on; it has to be usable once OpenLibraryAndScanner has
// run, since they first assert that setting its last ASC returns 0.
constexpr int h = 2;

TEST(ErrorTexts, CodesWithoutATextGiveMinusOneAndAClearedBuffer) {
  char text[32];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(scanGetErrorMessageFromOrmResult(0, text, sizeof text, 1), -1);
  // Result 0 leaves the caller's buffer as it was, whereas the unknown code on the next line
  // clears all 32 bytes, so the fill with x tells the two failures apart.
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(scanGetErrorMessage(0x2401, text, sizeof text), -1);  // in no map
  for (char c : text) EXPECT_EQ(c, '\0');
  EXPECT_EQ(scanGetErrorNextErrorMessage(text, sizeof text, 1, 1), 0);  // an empty list
}

TEST(ErrorTexts, LibraryCodesAndSensesGiveTheirRowsText) {
  struct Case {
    int value;
    const char* text;
  };
  const Case cases[] = {
      {SCAN_RESULT_NOT_SUPPORTED, "An internal ORM_xxx driver error occured"},
      {SCAN_RESULT_NOT_REACHABLE,
       "No supported scanner was found. Please verify that your scanner is properly connected, "
       "and then retry the operation."},
      {SCAN_RESULT_NOT_OPEN, "The calling program tried to close an already closed scanner"},
      {SCAN_RESULT_ILLEGAL_HANDLE, "The calling program tried to open an unknown handle"},
      {0x3A00, "Please insert media in the scanner."},
      {0x4A00, "Command phase error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    char text[256];
    // Without this fill a call that wrote nothing, or left out the terminator, could pass on
    // leftover bytes.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(scanGetErrorMessage(c.value, text, sizeof text), 0);
    EXPECT_STREQ(text, c.text);
    // Through the composite code, as a host that keeps codes asks.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(scanGetErrorMessageFromOrmResult(scanAscAscq2OrmResult(c.value), text, sizeof text, 0), 0);
    EXPECT_STREQ(text, c.text);
  }
  // Eight bytes hold seven characters and the terminator, so the cut falls after the space:
  // "Please " and not "Please".
  char shortText[8];
  EXPECT_EQ(scanGetErrorMessage(0x3A00, shortText, sizeof shortText), 0);
  EXPECT_STREQ(shortText, "Please ");
  char diagnostics[64] = {};
  EXPECT_EQ(scanGetDiagnosticsErrorMessage(35, diagnostics, sizeof diagnostics), 0);
  EXPECT_STREQ(diagnostics, "CBx, Camera A not found");
}

TEST(ErrorTexts, CopiedMessagesAreCutToTheBufferAndTerminated) {
  const std::string message(40, 'm');
  struct Case {
    int size;
    std::string expected;
  };
  // With 40 characters of message, 16 cuts to 15, 41 is the smallest size that keeps the whole
  // text, and 1 leaves room for the terminator alone.
  for (const Case& c : {Case{16, std::string(15, 'm')}, Case{41, message}, Case{100, message}, Case{1, ""}}) {
    SCOPED_TRACE(c.size);
    // One byte more than the size passed on: the byte at index size is a guard that must still be
    // x afterwards.
    std::vector<char> text(static_cast<std::size_t>(c.size) + 1, 'x');
    CopyErrorMessage(message.c_str(), text.data(), c.size);
    EXPECT_EQ(std::string(text.data()), c.expected);
    EXPECT_EQ(text[static_cast<std::size_t>(c.size)], 'x');  // nothing past the buffer
  }
  char untouched[4] = {'x', 'x', 'x', 'x'};
  // At size 0 not even a terminator may be written, because the caller has no byte to give.
  CopyErrorMessage(message.c_str(), untouched, 0);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(ErrorTexts, ServiceIdentifierOfADate) {
  struct Case {
    int year;  // since 1900
    int yday;
    bool ok;
    const char* text;
  };
  // The first two digits are tm_year minus 90 and the last three are tm_yday, which counts from 0:
  // 124 - 90 = 34 and day 4 give 34004.
  const Case cases[] = {
      {124, 4, true, "34004"},    // 5 January 2024
      {90, 0, true, "00000"},     // 1 January 1990
      {189, 365, true, "99365"},  // the last day of 2089
      {89, 100, false, ""},       // 1989
      {190, 0, false, ""},        // 2090: six characters
      {124, 366, false, ""},
      {124, -1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year * 1000 + c.yday);
    std::tm date{};
    date.tm_year = c.year;
    date.tm_yday = c.yday;
    // Zeroed so that a refused date, which writes nothing, compares equal to the empty text of its
    // row.
    char text[8] = {};
    EXPECT_EQ(date2serviceID(&date, text), c.ok);
    EXPECT_STREQ(text, c.text);
  }
  std::tm date{};
  // A failed assertion must reach the test as an exception; one that ended the process would take
  // the remaining tests with it.
  EXPECT_ANY_THROW(date2serviceID(&date, nullptr));
  EXPECT_ANY_THROW(serviceID2date("34004", &date));
}

TEST_F(ErrorTextTest, AnAbortedNetworkConnectionIsNotAskedForItsErrors) {
  OpenLibraryAndScanner();
  // This last ASC alone must stop LogOrmError before it sends anything, hence the equal command
  // counts around the call.
  ASSERT_EQ(scanSetLastAsc(h, 0x2745), 0);
  const std::size_t before = CommandCount();
  EXPECT_EQ(LogOrmError(h, nullptr), 0);
  EXPECT_EQ(CommandCount(), before);
}

TEST_F(ErrorTextTest, ReportingKeepsTheLastAsc) {
  OpenLibraryAndScanner();
  ASSERT_EQ(scanSetLastAsc(h, 0x1234), 0);
  // Taken after the opening, so that sent[0] is the first command of the report and not one that
  // opened the scanner.
  const std::size_t before = CommandCount();
  EXPECT_EQ(LogOrmError(h, nullptr), 0);
  const auto sent = CommandsFrom(before);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].cdb[0], 0x1C);  // the diagnostics header
  // The commands of the report may set an ASC of their own; the host must still find the one from
  // before it.
  EXPECT_EQ(scanGetLastAsc(h), 0x1234);
}

}  // namespace
