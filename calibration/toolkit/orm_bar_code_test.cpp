/*
 * Exercises the sheet bar code from single words up to whole encode and decode round trips. Words
 * drawn cell by cell from bit strings pin the layout and the check rule independently of the
 * encoder; the field tests then write a BarCodeData, sometimes repaint the grid as scanned grays
 * or damage one word, and decode it again. The grid lives in the COrmBarCode object and writing
 * does not blank it first, so within a test the order of writes, overdrawn words and threshold
 * changes matters.
 */
#include "calibration/toolkit/orm_bar_code.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Both grays keep their meaning under the two thresholds used here, 100 and 128, so a hand-drawn
// word reads the same before and after AsScanned.
constexpr int kDark = 40;    // measured gray of a printed cell
constexpr int kLight = 220;  // measured gray of bare paper

// Draws one word's 20 cells from bits written out by hand, most significant first:
// 8 high-byte bits, 8 low-byte bits, 4 check bits. Word n sits in row n % 20, columns
// 0..19 for n < 20 and 20..39 above.
void DrawWord(COrmBarCode& code, int word, const std::string& bits) {
  // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test still
  // runs on with the word undrawn.
  ASSERT_EQ(bits.size(), 20u);
  const int row = word % 20;
  const int firstColumn = word < 20 ? 0 : 20;
  for (int i = 0; i < 20; ++i) code.SetCell(row, firstColumn + i, bits[i] == '1' ? kDark : kLight);
}

std::string ReadWordBits(const COrmBarCode& code, int word) {
  std::string bits;
  for (int i = 0; i < 20; ++i) {
    // Same strict comparison as the decoder: a cell exactly at the threshold counts as light.
    bits += code.GetCell(word % 20, (word < 20 ? 0 : 20) + i) < code.GetThreshold() ? '1' : '0';
  }
  return bits;
}

// What a fixed-point word gives back: the magnitude truncated to 1/256.
double Expected(double v) {
  // Truncation works on the magnitude and the sign is put back afterwards, as in SetDouble. For
  // -3.14159 the magnitude times 256 is 804.2, so the result is -804 / 256 = -3.140625.
  const double magnitude = std::trunc(std::fabs(v) * 256.0) / 256.0;
  return v < 0.0 ? -magnitude : magnitude;
}

TEST(OrmBarCode, AFreshOrResetCodeDoesNotDecode) {
  COrmBarCode code;
  EXPECT_EQ(code.GetThreshold(), 100);
  EXPECT_EQ(code.GetCell(0, 0), 50) << "frame rows are dark";
  EXPECT_EQ(code.GetCell(19, 39), 50);
  EXPECT_EQ(code.GetCell(2, 0), 101) << "data rows are light";
  // Only the version makes this fail. Blank words are valid and read as 0, but word 2 must give a
  // version of at least 1.
  EXPECT_FALSE(code.ReadData());
  EXPECT_FALSE(code.IsValid(COrmBarCode::eVersion));
  EXPECT_EQ(code.GetVersion(), 0);

  BarCodeData data;
  data.it8Name = "AB";
  ASSERT_TRUE(code.WriteData(data));
  ASSERT_TRUE(code.ReadData());
  code.Reset();
  EXPECT_FALSE(code.ReadData()) << "Reset blanks the grid again";
}

TEST(OrmBarCode, WordValidityFollowsTheCheckCells) {
  struct Case {
    const char* bits;
    bool valid;
    int high;
    int low;
  };
  // A word is valid when its check value is 0 or when the dark data cells number check + 1. That
  // offset lets four check bits cover counts 1 to 16. A5 and 3C have four dark bits each, so 8
  // cells need check 7.
  const Case cases[] = {
      {"10100101001111000000", true, 0xA5, 0x3C},   // four light check cells: valid whatever the data
      {"11111111111111110000", true, 0xFF, 0xFF},
      {"10100101001111000111", true, 0xA5, 0x3C},   // 8 bits, check 7
      {"10100101001111000110", false, 0xA5, 0x3C},  // 8 bits, check 6
      {"00000000000000010000", true, 0x00, 0x01},
      {"00000000000000000001", false, 0x00, 0x00},  // no bits, check 1
      {"11111111111111111111", true, 0xFF, 0xFF},   // 16 bits, check 15
      {"11111111111111110001", false, 0xFF, 0xFF},  // 16 bits, check 1
      {"11111111111111101110", true, 0xFF, 0xFE},   // 15 bits, check 14
  };
  for (const Case& c : cases) {
    COrmBarCode code;
    code.SetThreshold(128);
    DrawWord(code, 27, c.bits);
    // GetHighLow adds to what the caller passes, so both must start at 0. It also fills them for
    // an invalid word, which is why the byte expectations below hold for every row, while
    // GetInteger leaves its output alone.
    int high = 0;
    int low = 0;
    EXPECT_EQ(code.GetHighLow(27, high, low), c.valid) << c.bits;
    EXPECT_EQ(high, c.high) << c.bits;
    EXPECT_EQ(low, c.low) << c.bits;
    int value = -7;
    EXPECT_EQ(code.GetInteger(27, value, false), c.valid);
    EXPECT_EQ(value, c.valid ? c.high * 256 + c.low : -7) << "written only for a valid word";
  }
  COrmBarCode code;
  int high = 0;
  int low = 0;
  EXPECT_FALSE(code.GetHighLow(40, high, low));
  EXPECT_FALSE(code.GetHighLow(-1, high, low));
  EXPECT_FALSE(code.SetHighLow(40, 1, 1));
}

TEST(OrmBarCode, WordsAreWrittenBitByBitWithTheirCheckValue) {
  struct Case {
    int word;
    int high;
    int low;
    const char* bits;
  };
  // Check values are the dark count minus 1, so 80 80 with two dark bits gets 1. Zero is the
  // exception: masking 0 - 1 to four bits would give 15, which the decoder accepts only with 16
  // dark cells.
  const Case cases[] = {
      {25, 0xA5, 0x3C, "10100101001111000111"},
      {3, 0x80, 0x80, "10000000100000000001"},
      {13, 0x00, 0x00, "00000000000000000000"},  // zero: a blank word, check 0
      {39, 0xFF, 0xFF, "11111111111111111111"},  // 16 bits: check 15
  };
  for (const Case& c : cases) {
    COrmBarCode code;
    ASSERT_TRUE(code.SetHighLow(c.word, c.high, c.low));
    EXPECT_EQ(ReadWordBits(code, c.word), c.bits) << "word " << c.word;
    // Encoded grays derive from the default threshold of 100: dark is 100 / 2 = 50 and light is
    // 100 + 1 = 101.
    EXPECT_EQ(code.GetCell(c.word % 20, (c.word < 20 ? 0 : 20) + 0), c.bits[0] == '1' ? 50 : 101);
  }
}

TEST(OrmBarCode, ValueFormsOfAWord) {
  struct Case {
    int high;
    int low;
    int unsignedValue;
    int signedValue;
    double fixed;
  };
  // One bit pattern, three readings. For 80 80 the unsigned form is 128 * 256 + 128 = 32896. The
  // signed forms take the top bit of the high byte as the sign, leaving a magnitude of 128 as an
  // integer or 128 / 256 = 0.5 as fixed point.
  const Case cases[] = {
      {0x01, 0x80, 384, 384, 1.5},
      {0x80, 0x80, 32896, -128, -0.5},
      {0xFF, 0xFF, 65535, -32767, -(127.0 + 255.0 / 256.0)},
      {0x64, 0x00, 25600, 25600, 100.0},
      {0x00, 0x00, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    COrmBarCode code;
    code.SetHighLow(7, c.high, c.low);
    int u = 0;
    int s = 0;
    double d = 0.0;
    ASSERT_TRUE(code.GetInteger(7, u, false));
    ASSERT_TRUE(code.GetInteger(7, s, true));
    ASSERT_TRUE(code.GetDouble(7, d));
    EXPECT_EQ(u, c.unsignedValue);
    EXPECT_EQ(s, c.signedValue);
    EXPECT_EQ(d, c.fixed);
  }
  COrmBarCode code;
  // The whole part is 0 and cannot carry a sign, so the minus survives only as the top bit: high 0
  // + 128, low 0.5 * 256 = 128.
  code.SetDouble(4, -0.5);
  int high = 0;
  int low = 0;
  ASSERT_TRUE(code.GetHighLow(4, high, low));
  EXPECT_EQ(high, 128);
  EXPECT_EQ(low, 128);
  // Magnitude 300 is 1 * 256 + 44, stored as high 1 + 128 = 129 and low 44.
  code.SetInteger(4, -300);
  int value = 0;
  ASSERT_TRUE(code.GetInteger(4, value, true));
  EXPECT_EQ(value, -300);
  code.SetInteger(4, 0);
  ASSERT_TRUE(code.GetInteger(4, value, true));
  EXPECT_EQ(value, 0);
  // Without the limit in SetDouble, the high byte 300 would be masked to 44 and read back as 44.0.
  code.SetDouble(4, 300.0);
  double d = 0.0;
  ASSERT_TRUE(code.GetDouble(4, d));
  EXPECT_EQ(d, 127.0 + 255.0 / 256.0) << "held at the largest value a word carries, not wrapped";
  code.SetDouble(4, std::nan(""));
  ASSERT_TRUE(code.GetDouble(4, d));
  EXPECT_EQ(d, 0.0);
}

// Encodes with the default threshold, then turns the grid into measured grays around
// another threshold, as a scan of the printed sheet gives them.
void AsScanned(COrmBarCode& code) {
  // Cells must be classified by the encoder's threshold before the new one is set. Encoded light
  // cells are 101, so under a threshold of 128 every cell of the raw grid would count as dark.
  const int encodeThreshold = code.GetThreshold();
  for (int row = 0; row < COrmBarCode::kRows; ++row) {
    for (int column = 0; column < COrmBarCode::kColumns; ++column) {
      code.SetCell(row, column, code.GetCell(row, column) < encodeThreshold ? kDark : kLight);
    }
  }
  code.SetThreshold(128);
}

TEST(OrmBarCode, EncodedFieldsDecodeFromTheScannedGrid) {
  BarCodeData data;
  data.version = 8;
  const double white[3] = {95.3, -0.5, 0.0};
  const double black[3] = {12.99, 2.71828, -3.14159};
  for (int i = 0; i < 3; ++i) {
    data.whiteLab[i] = white[i];
    data.blackLab[i] = black[i];
  }
  data.featureFlags = COrmBarCode::kFlagUniqueCode;
  data.uniqueCode = 0x5F3A1C07;
  // The remainder is -4464, stored as magnitude 17 * 256 + 112 with the sign bit set.
  data.uniqueSequence = -70000;  // keeps its remainder by 65536 with its sign
  data.partNumberCode = BarCodeData::ParsePartNumber("7300c005");
  data.it8Name = "R7.it8";

  COrmBarCode code;
  ASSERT_TRUE(code.WriteData(data));
  // No field uses words in these rows, so encoding must leave the dark frame of the constructor
  // intact.
  for (int row : {0, 1, 18, 19}) {
    for (int column = 0; column < COrmBarCode::kColumns; ++column) ASSERT_LT(code.GetCell(row, column), 100);
  }
  AsScanned(code);
  ASSERT_TRUE(code.ReadData());
  EXPECT_EQ(code.GetVersion(), 8);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(code.GetWhiteLab()[i], Expected(white[i])) << "white " << i;
    EXPECT_EQ(code.GetBlackLab()[i], Expected(black[i])) << "black " << i;
  }
  EXPECT_EQ(code.GetWhiteLab()[1], -0.5);
  EXPECT_EQ(code.GetWhiteLab()[2], 0.0);
  EXPECT_EQ(code.GetFeatureFlags(), COrmBarCode::kFlagUniqueCode);
  EXPECT_EQ(code.GetUniqueCode(), 0x5F3A1C07u);
  EXPECT_EQ(code.GetUniqueSequence(), -70000 % 65536);
  EXPECT_EQ(code.GetPartNumberCode(), 5);
  EXPECT_EQ(code.GetIT8Name(), "R7.it8");
  EXPECT_EQ(code.GetBatchCode(), "");
  // Valid also covers a field that is absent by design: the batch flag is clear, so ReadBatchCode
  // succeeds with an empty text.
  for (int f = 0; f < COrmBarCode::eFieldCount; ++f) EXPECT_TRUE(code.IsValid(static_cast<COrmBarCode::Field>(f))) << f;
}

TEST(OrmBarCode, CodesInTheSharedWordsByVersionAndFlags) {
  struct Case {
    int version;
    std::uint16_t flags;
    const char* batchIn;
    bool writes;
    std::uint32_t unique;
    std::int32_t sequence;
    const char* batchOut;
    // Rows that leave out the last two members use these defaults, whose bytes are the ASCII
    // letters ABCD and EF. That makes the unique code visible as text when it is read as a batch
    // code from the same words 10 to 12.
    std::uint32_t uniqueIn = 0x41424344;
    std::int32_t sequenceIn = 0x4546;
  };
  // Batch texts are cut at the first dot and padded with spaces to six characters, and the padding
  // is kept on reading. Seven characters are refused, which ends WriteData before the later fields
  // are drawn.
  const Case cases[] = {
      {7, COrmBarCode::kFlagBatchCode, "AB12", true, 0, 0, "AB12  "},
      {7, COrmBarCode::kFlagBatchCode, "X9Y8Z7.lot", true, 0, 0, "X9Y8Z7"},
      {7, COrmBarCode::kFlagBatchCode, "TOOLONG", false, 0, 0, ""},
      {6, COrmBarCode::kFlagBatchCode, "AB12", true, 0, 0, ""},  // batch codes need version 7
      // Both codes: the unique code is written last and both read the same words.
      {8, COrmBarCode::kFlagBatchCode | COrmBarCode::kFlagUniqueCode, "AB12", true, 0x41424344, 0x4546, "ABCDEF"},
      // Version 5 with the unique-code flag reads no unique code.
      {5, COrmBarCode::kFlagUniqueCode, "", true, 0, 0, ""},
      // A zero upper half (and a zero sequence) reads back as zero, not as one.
      {8, COrmBarCode::kFlagUniqueCode, "", true, 1234, 0, "", 1234, 0},
      {8, COrmBarCode::kFlagUniqueCode, "", true, 0x00050000, -65536 % 65536, "", 0x00050000, -65536},
  };
  for (const Case& c : cases) {
    BarCodeData data;
    data.version = c.version;
    data.featureFlags = c.flags;
    data.batchCode = c.batchIn;
    data.uniqueCode = c.uniqueIn;
    data.uniqueSequence = c.sequenceIn;
    data.it8Name = "N";
    COrmBarCode code;
    ASSERT_EQ(code.WriteData(data), c.writes) << c.version << " " << c.batchIn;
    if (!c.writes) continue;
    // Below version 6 the encoder leaves these words blank, and blank words would read as 0
    // anyway. Filling them makes the expected zeros depend on the version check in ReadUniqueCode.
    if (c.version == 5) {
      // Words 10 to 12 hold a readable code all the same.
      code.SetInteger(10, 1);
      code.SetInteger(11, 2);
      code.SetInteger(12, 3);
    }
    ASSERT_TRUE(code.ReadData()) << c.version << " " << c.batchIn;
    EXPECT_EQ(code.GetUniqueCode(), c.unique);
    EXPECT_EQ(code.GetUniqueSequence(), c.sequence);
    EXPECT_EQ(code.GetBatchCode(), c.batchOut);
    EXPECT_EQ(code.GetFeatureFlags(), c.flags);
  }
}

TEST(OrmBarCode, IT8NamesByLengthAndForm) {
  struct Case {
    const char* in;
    bool writes;
    const char* out;
  };
  // The part before the dot is stored in words 22 to 29, one character each, padded with spaces.
  // The decoder stops at the first space and appends the extension, so the extension itself is not
  // stored.
  const Case cases[] = {
      {"XY.it8", true, "XY.it8"},
      {"XY", true, "XY.it8"},
      {"ABCDEFGH.it8", true, "ABCDEFGH.it8"},
      {"ABCDEFGHI.it8", false, ""},  // nine characters before the dot
      {"A B.it8", true, "A.it8"},     // a space ends the name
  };
  for (const Case& c : cases) {
    BarCodeData data;
    data.it8Name = c.in;
    COrmBarCode code;
    EXPECT_EQ(code.WriteData(data), c.writes) << c.in;
    if (!c.writes) continue;
    ASSERT_TRUE(code.ReadData()) << c.in;
    EXPECT_EQ(code.GetIT8Name(), c.out);
    EXPECT_EQ(code.GetFeatureFlags(), 0) << "flags 0 come back though written as 1";
  }

  // Eighth character '.': the eight characters and "it8".
  COrmBarCode code;
  BarCodeData data;
  data.it8Name = "ABCDEFG";
  ASSERT_TRUE(code.WriteData(data));
  code.SetInteger(29, '.');
  ASSERT_TRUE(code.ReadData());
  EXPECT_EQ(code.GetIT8Name(), "ABCDEFG.it8");

  // One unreadable name word makes the name invalid and empty.
  DrawWord(code, 24, "10000000000000000111");
  // The drawn word has one dark data cell but check 7, which calls for eight. ReadData still runs
  // every field decoder after a failure, so the white Lab below stays valid.
  EXPECT_FALSE(code.ReadData());
  EXPECT_FALSE(code.IsValid(COrmBarCode::eIT8Name));
  EXPECT_EQ(code.GetIT8Name(), "");
  EXPECT_TRUE(code.IsValid(COrmBarCode::eWhiteLab));
}

TEST(OrmBarCode, TheNoNameFlagUnlessTheFirstNameWordHoldsACharacter) {
  BarCodeData data;
  data.featureFlags = COrmBarCode::kFlagNoIT8Name;
  data.it8Name = "IGNORED";
  COrmBarCode code;
  // With the flag set, WriteIT8Sheet returns before drawing anything, so word 22 is still blank
  // from construction and the decoder keeps the flag.
  ASSERT_TRUE(code.WriteData(data));
  ASSERT_TRUE(code.ReadData());
  EXPECT_EQ(code.GetFeatureFlags(), COrmBarCode::kFlagNoIT8Name);
  EXPECT_EQ(code.GetIT8Name(), "");
  EXPECT_TRUE(code.IsValid(COrmBarCode::eIT8Name));

  code.SetInteger(22, ' ');
  ASSERT_TRUE(code.ReadData());
  EXPECT_EQ(code.GetIT8Name(), "") << "a space is no character of a name";

  // A character in word 22 overrides the flag. Word 9 in the grid still holds 1; only the decoded
  // flags lose the bit, and the name is then read.
  for (int i = 0; i < 4; ++i) code.SetInteger(22 + i, "Q5-Z"[i]);
  for (int i = 4; i < 8; ++i) code.SetInteger(22 + i, ' ');
  ASSERT_TRUE(code.ReadData());
  EXPECT_EQ(code.GetFeatureFlags(), 0);
  EXPECT_EQ(code.GetIT8Name(), "Q5-Z.it8");
}

TEST(OrmBarCode, VersionOneSelectsAFixedNameFromWordNine) {
  struct Case {
    const char* word9;  // drawn by hand; invalid words count as any other value
    const char* name;
  };
  const Case cases[] = {
      {"00000000000011010010", "REF13.it8"},  // 13, three bits, check 2
      {"00000000000100100001", "REF18.it8"},  // 18, two bits, check 1
      {"00000000000000110001", "REFSTD.it8"},
      {"00000000000011010011", "REFSTD.it8"},  // 13 with a wrong check value
  };
  for (const Case& c : cases) {
    COrmBarCode code;
    BarCodeData data;
    data.version = 1;
    ASSERT_TRUE(code.WriteData(data));
    AsScanned(code);
    // Has to follow WriteData, which draws the flags into the same word 9. An unreadable selector
    // stays at 0 and falls to the general name, just as the valid but unlisted 3 does.
    DrawWord(code, 9, c.word9);
    ASSERT_TRUE(code.ReadData()) << c.word9;
    EXPECT_EQ(code.GetIT8Name(), c.name) << c.word9;
    EXPECT_EQ(code.GetFeatureFlags(), 0) << "no flags before version 3";
  }
}

TEST(OrmBarCode, AnInvalidLabWordStopsItsFieldAndFailsTheDecode) {
  BarCodeData data;
  data.whiteLab[0] = 90.0;
  data.whiteLab[1] = 1.0;
  data.whiteLab[2] = 2.0;
  COrmBarCode code;
  ASSERT_TRUE(code.WriteData(data));
  // Word 4 is the second white component; one dark data cell with check 7 makes it invalid.
  DrawWord(code, 4, "10000000000000000111");
  code.SetThreshold(100);
  EXPECT_FALSE(code.ReadData());
  EXPECT_FALSE(code.IsValid(COrmBarCode::eWhiteLab));
  EXPECT_EQ(code.GetWhiteLab()[0], 90.0);
  EXPECT_EQ(code.GetWhiteLab()[1], 0.0);
  // Word 5 still holds 2.0, but ReadWhiteLab clears all three components first and returns at the
  // bad word, so it is not reached.
  EXPECT_EQ(code.GetWhiteLab()[2], 0.0) << "later components stay 0";
  EXPECT_TRUE(code.IsValid(COrmBarCode::eBlackLab));
}

TEST(OrmBarCode, ANegativePartNumberIsInvalidWithoutFailingTheDecode) {
  BarCodeData data;
  data.partNumberCode = -3;
  data.it8Name = "P";
  COrmBarCode code;
  ASSERT_TRUE(code.WriteData(data));
  // The word itself is valid, high 128 and low 3 with check 1; ReadPartNumber rejects the negative
  // code. ReadData leaves that flag out of its result.
  EXPECT_TRUE(code.ReadData());
  EXPECT_FALSE(code.IsValid(COrmBarCode::ePartNumber));
  EXPECT_EQ(code.GetPartNumberCode(), 0);

  data.version = 7;
  data.partNumberCode = 9;
  // The grid is not blanked between writes and version 7 skips the part number, so word 13 still
  // holds -3. The decoder must not look at it.
  ASSERT_TRUE(code.WriteData(data));
  EXPECT_TRUE(code.ReadData());
  EXPECT_EQ(code.GetPartNumberCode(), 0) << "part numbers need version 8";
  EXPECT_TRUE(code.IsValid(COrmBarCode::ePartNumber));
}

TEST(OrmBarCode, PartNumbersAreLookedUpWithoutLetterCase) {
  struct Case {
    const char* text;
    int code;
  };
  // Case is folded for ASCII letters only, and then the whole text has to match a table entry, so
  // a trailing space gives 0. The table ends at 7300C018.
  const Case cases[] = {
      {"colorsheet", 1}, {"COLORSHEET", 1}, {"ColorSheet", 1}, {"7300C002", 2}, {"7300c018", 18},
      {"7300C019", 0},   {"", 0},           {"colorsheet ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BarCodeData::ParsePartNumber(c.text), c.code) << c.text;
}

}  // namespace
