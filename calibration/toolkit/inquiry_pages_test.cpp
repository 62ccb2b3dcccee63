/*
 * Runs the inquiry cache against a fake scanner whose pages the tests set or remove. Besides the
 * values returned, the tests count the inquiry commands sent after a mark, which shows when an
 * answer came from the cache and when the scanner was asked.
 */
#include "calibration/toolkit/inquiry_pages.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;

class InquiryPagesTest : public qx::testing::CalibrationScannerTest {
 protected:
  // Page 0xC2 with the length byte 10 and bytes i = i + 0x40 everywhere else.
  void DescribePage() {
    Bytes page(255);
    // The cast wraps, so byte 192 is 0 again.
    for (int i = 0; i < 255; ++i) page[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 0x40);
    page[3] = 10;
    page[5] = 'A';
    page[6] = 'B';
    page[7] = 'C';
    page[8] = 0;
    page[9] = 0;
    fake.SetInquiryPage(0xC2, page);
  }
  std::size_t Inquiries(std::size_t mark) const {
    std::size_t n = 0;
    // 0x12 is the SCSI INQUIRY operation code; other commands are not counted.
    for (const auto& c : CommandsFrom(mark)) n += c.cdb[0] == 0x12 ? 1 : 0;
    return n;
  }

  CScannerInterface scanner{handle, clock};
  CInquiryPages pages{scanner};
};

TEST_F(InquiryPagesTest, FieldsAnswerUpToTheLengthByteAndTheDefaultPastIt) {
  DescribePage();
  struct Case {
    int offset;
    bool u8, u16, u32;
  };
  // The length byte 10 makes byte 14 the last valid one. Four bytes at 11 and two at 13 end
  // exactly there; at 14 only a single byte is left, and at 15 nothing.
  const Case cases[] = {{0, true, true, true},     {11, true, true, true},
                        {12, true, true, false},   {13, true, true, false},
                        {14, true, false, false},  {15, false, false, false},
                        {254, false, false, false}};
  for (const Case& c : cases) {
    const auto o = static_cast<unsigned char>(c.offset);
    const std::uint8_t b = static_cast<std::uint8_t>(o + 0x40);
    EXPECT_EQ(pages.GetUInt8(0xC2, o, 7), c.u8 ? (o == 3 ? 10 : b) : 7) << c.offset;
    // Byte 3 holds the length instead of the pattern, so pairs that include it are left out.
    if (c.u16 && o != 3 && o + 1 != 3) {
      EXPECT_EQ(pages.GetUInt16(0xC2, o, 7), b << 8 | static_cast<std::uint8_t>(b + 1)) << c.offset;
    } else if (!c.u16) {
      EXPECT_EQ(pages.GetUInt16(0xC2, o, 7), 7) << c.offset;
    }
    if (!c.u32) {
      EXPECT_EQ(pages.GetUInt32(0xC2, o, 0xDEADBEEF), 0xDEADBEEFu) << c.offset;
    }
  }
  EXPECT_EQ(pages.GetUInt32(0xC2, 10, 0), 0x4A4B4C4Du);
  // Offset 20 lies past byte 14, so the negative default must come back unchanged.
  EXPECT_EQ(pages.GetInt16(0xC2, 20, -3), -3);
  EXPECT_EQ(pages.GetInt8(0xC2, 12, 0), static_cast<std::int8_t>(0x4C));
}

TEST_F(InquiryPagesTest, SignedGettersTakeTheUnsignedBitsAsSigned) {
  Bytes page(255, 0);
  // Moves the last valid byte to 254, so that the fields at 20 are inside the page.
  page[3] = 250;
  page[20] = 0xFF;
  page[21] = 0xFE;
  page[22] = 0xFF;
  page[23] = 0xFF;
  fake.SetInquiryPage(0xC0, page);
  EXPECT_EQ(pages.GetInt8(0xC0, 20, 0), -1);
  // FF FE is 0xFFFE, which is -2 as a signed 16-bit value.
  EXPECT_EQ(pages.GetInt16(0xC0, 20, 0), -2);
  EXPECT_EQ(pages.GetInt32(0xC0, 20, 0), static_cast<std::int32_t>(0xFFFEFFFF));
}

TEST_F(InquiryPagesTest, ARejectedPageGivesTheDefaultAndIsAskedAgainByEveryGetter) {
  fake.RemoveInquiryPage(0xC5);
  const std::size_t mark = CommandCount();
  EXPECT_TRUE(pages.GetFlag(0xC5, 8, 2, true));
  EXPECT_EQ(Inquiries(mark), 1u);
  EXPECT_FALSE(pages.GetFlag(0xC5, 8, 2, false));
  EXPECT_EQ(Inquiries(mark), 2u);
  EXPECT_EQ(pages.GetString(0xC5, 0, 8, "Not found"), "Not found");
  EXPECT_EQ(pages.GetData(0xC5, 0, 2, {1, 2}), (std::vector<unsigned char>{1, 2}));
  EXPECT_EQ(pages.GetBuffer(0xC5), std::vector<unsigned char>(255, 0));
  EXPECT_FALSE(pages.Supports(0xC5));
  // Two flags, the text, the data, the buffer and Supports make six calls, each with its own
  // inquiry, as a failed page is not cached.
  EXPECT_EQ(Inquiries(mark), 6u);
  EXPECT_EQ(pages.Read(0xC5), 0x2400);  // the sense value of the refusal
}

TEST_F(InquiryPagesTest, AReadPageIsCachedUntilCleared) {
  DescribePage();
  const std::size_t mark = CommandCount();
  EXPECT_EQ(pages.GetUInt8(0xC2, 4, 0), 0x44);
  EXPECT_EQ(pages.GetUInt8(0xC2, 4, 0), 0x44);
  EXPECT_EQ(Inquiries(mark), 1u);
  // In the INQUIRY command byte 1 asks for a vital product data page, byte 2 names the page and
  // byte 4 gives the space for the answer.
  EXPECT_EQ(CommandsFrom(mark)[0].cdb[1], 1);
  EXPECT_EQ(CommandsFrom(mark)[0].cdb[2], 0xC2);
  EXPECT_EQ(CommandsFrom(mark)[0].cdb[4], 255);
  pages.Clear(0xC2);
  EXPECT_FALSE(pages.IsAvailable(0xC2));
  EXPECT_EQ(pages.GetUInt8(0xC2, 4, 0), 0x44);
  EXPECT_EQ(Inquiries(mark), 2u);
  pages.Clear();
  EXPECT_FALSE(pages.IsAvailable(0xC2));
}

TEST_F(InquiryPagesTest, FlagsAndTextsOfARealPage) {
  DescribePage();
  // Bytes 5 to 12 lie inside the page, and the text ends at the zero in byte 8.
  EXPECT_EQ(pages.GetString(0xC2, 5, 8, "x"), "ABC");
  EXPECT_EQ(pages.GetString(0xC2, 5, 2, "x"), "AB");
  EXPECT_EQ(pages.GetString(0xC2, 10, 8, "past"), "past");  // ends beyond byte 14
  EXPECT_TRUE(pages.GetFlag(0xC2, 4, 2, false));   // 0x44 has bit 2
  EXPECT_FALSE(pages.GetFlag(0xC2, 4, 0, true));
  EXPECT_EQ(pages.GetData(0xC2, 5, 3, {}), (std::vector<unsigned char>{'A', 'B', 'C'}));
}

TEST_F(InquiryPagesTest, SettersChangeOnlyWhatLiesInsideAnAvailablePage) {
  pages.SetUInt8(0xC3, 5, 9);  // not read: nothing happens, and nothing is asked
  EXPECT_FALSE(pages.IsAvailable(0xC3));
  Bytes start(20, 0);
  // Without this length byte the getters below would answer their defaults for bytes 40 and 254.
  start[3] = 250;
  pages.SetBuffer(0xC3, start);
  const std::size_t mark = CommandCount();
  // Two bytes at 254 and four at 252 would both end at 255, one past the buffer, so neither write
  // may leave even a part behind.
  pages.SetUInt16(0xC3, 254, 0xABCD);
  pages.SetUInt32(0xC3, 252, 0x01020304);
  EXPECT_EQ(pages.GetBuffer(0xC3)[254], 0);
  EXPECT_EQ(pages.GetBuffer(0xC3)[252], 0);
  pages.SetUInt16(0xC3, 253, 0xABCD);
  pages.SetInt32(0xC3, 40, -2);
  // Overwrites the low byte 0xCD just written at 254; the high byte 0xAB at 253 must remain.
  pages.SetUInt8(0xC3, 254, 0x11);
  EXPECT_EQ(pages.GetBuffer(0xC3)[253], 0xAB);
  EXPECT_EQ(pages.GetInt32(0xC3, 40, 0), -2);
  EXPECT_EQ(pages.GetUInt8(0xC3, 254, 0), 0x11);
  EXPECT_EQ(Inquiries(mark), 0u);  // SetBuffer made the page count as read
}

TEST_F(InquiryPagesTest, ReadAllAsksEveryPageAndGivesTheFirstFailure) {
  DescribePage();
  fake.RemoveInquiryPage(0xC1);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(pages.Read(), 0x2400);
  // The standard data and sixteen vendor pages: the refusal of 0xC1 did not stop the round, and
  // 0xC2 after it is cached.
  EXPECT_EQ(Inquiries(mark), 17u);
  EXPECT_TRUE(pages.IsAvailable(0xC2));
  // 0xC9 is among the pages just read, yet it is not a valid selector.
  EXPECT_THROW(pages.GetPage(0xC9), std::invalid_argument);
  EXPECT_THROW(pages.GetPage(0x00), std::invalid_argument);
}

}  // namespace
