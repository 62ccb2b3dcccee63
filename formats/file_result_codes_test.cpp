/*
 * Pins the file error table from three sides: composite codes and texts by number, the order of
 * the rows, and lookup through the error registry. The expected codes are spelled out as bits or
 * hex, so a changed severity or facility shows even when the number survives. Absent numbers must
 * give 0 and a null message, which keeps them apart from real failures.
 */
#include "formats/file_result_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "runtime/error_registry.h"

namespace {

using QX::FileErrorCode;
using QX::FileErrorMessage;

// The facility sits above the 16-bit number, so 0x47 contributes 0x00470000.
constexpr std::uint32_t kFacility = 0x47u << 16;

TEST(FileErrorTable, ComposesTheSeverityOfTheFirstRow) {
  struct Case {
    int number;
    std::uint32_t code;
  };
  // The top bit marks a failure and the severity starts at bit 25: 1049 is 0x419, giving
  // 0x84470419 as an error, while 1002 (0x3EA) gives 0x804703EA as a notice.
  const Case cases[] = {
      {1049, 0x80000000u | (2u << 25) | kFacility | 1049u},  // an error
      {1010, 0x80000000u | kFacility | 1010u},               // a notice still fails
      {1002, 0x80000000u | kFacility | 1002u},
      {2014, 0x80000000u | (2u << 25) | kFacility | 2014u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(FileErrorCode(c.number)), c.code) << c.number;
  }
  EXPECT_STREQ(FileErrorMessage(2014), "jpg2000-reader kdu_error during Open.");
  EXPECT_STREQ(FileErrorMessage(1071), "tif-reader can't open");
  EXPECT_STREQ(FileErrorMessage(1004), "tif-reader can't write ICC");
}

TEST(FileErrorTable, NumbersUsedWithoutAQuotedRowStillFail) {
  for (int number : {1055, 1115, 1116}) {
    EXPECT_NE(FileErrorCode(number), 0) << number;
    ASSERT_NE(FileErrorMessage(number), nullptr);
    EXPECT_GT(std::strlen(FileErrorMessage(number)), 0u);
  }
}

TEST(FileErrorTable, NumbersOutsideTheTableGiveZero) {
  // The last value has 1000 in its low 16 bits, so a lookup that cut numbers to 16 bits would
  // wrongly find a row.
  for (int number : {0, 1001, 1045, 1999, -1, 0x10000 + 1000}) {
    EXPECT_EQ(FileErrorCode(number), 0) << number;
    EXPECT_EQ(FileErrorMessage(number), nullptr) << number;
  }
}

TEST(FileErrorTable, RowsRiseAndOnlyTheKnownNumberRepeats) {
  std::set<unsigned> repeated;
  for (std::size_t i = 1; i < QX::kFileErrorTableRows; ++i) {
    const auto& previous = QX::FileErrorTable[i - 1];
    const auto& row = QX::FileErrorTable[i];
    // Equal neighbours are allowed, and because the rows rise, comparing neighbours is enough to
    // find every repeat.
    EXPECT_LE(previous.m_usId, row.m_usId) << i;
    if (previous.m_usId == row.m_usId) repeated.insert(row.m_usId);
    EXPECT_NE(row.m_szMessage, nullptr);
  }
  EXPECT_EQ(repeated, (std::set<unsigned>{2014}));
}

TEST(FileErrorTable, RegistersWithTheErrorRegistry) {
  COrmWinErrors registry;
  EXPECT_TRUE(registry.AddErrors(0x47, QX::FileErrorTable, static_cast<int>(QX::kFileErrorTableRows), {}));
  char* message = nullptr;
  // Looking up the composite code works only if its facility matches the 0x47 registered above.
  ASSERT_TRUE(registry.GetErrorMessage(FileErrorCode(1056), &message, false));
  EXPECT_STREQ(message, "tif-reader format error");
}

}  // namespace

TEST(FileErrorTable, ThePipelineWritersRowsGiveTheirCodesAndTexts) {
  struct Case {
    int number;
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {1, 0x84470001u, "Can't open bmp-file"},
      {2, 0x84470002u, "Can't read bmp-file"},
      {3, 0x84470003u, "Invalid bmp-format"},
      {6, 0x84470006u, "Can't seek bmp-file"},
      {7, 0x84470007u, "Can't write bmp-file"},
      {20, 0x84470014u, "Invalid tiff-arguments"},
      {21, 0x84470015u, "tif out of memory"},
      {22, 0x84470016u, "Can't open tif-file"},
      {23, 0x84470017u, "Can't write tif-file"},
      {24, 0x84470018u, "Can't seek tif-file"},
      {40, 0x84470028u, "Invalid huffman coder-arguments"},
      {60, 0x8447003Cu, "File exceeds format limit"},
      {1010, 0x804703F2u, "Unable to write file. Please check if disk is full or inaccessible."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(FileErrorCode(c.number)), c.code) << c.number;
    EXPECT_STREQ(FileErrorMessage(c.number), c.text) << c.number;
  }
  // These numbers lie beside existing rows, so a row shifted by one would show here.
  for (int number : {4, 5, 8, 19, 25, 39, 41, 59, 61}) EXPECT_EQ(FileErrorCode(number), 0) << number;
}
