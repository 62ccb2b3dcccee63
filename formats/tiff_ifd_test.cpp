/*
 * Checks directory entries byte by byte: each case writes through a real stream into a temporary
 * file, closes it and compares the file's content. Closing comes before reading, because bytes may
 * still be in the stream's buffer. The stream's open and close return false on success, unlike the
 * entry methods, which return true.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/of_stream.h"
#include "formats/tiff_ifd.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TiffIFD, WritesTypedEntriesWhoseValuesLieAtAnOffset) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("ifd");
  struct Case {
    bool bigTiff;
    bool swap;
    Bytes expected;
  };
  // Without swapping, the low byte is expected first, so the table supposes a little-endian host.
  // Tag 282 is 0x011A and is stored as 1A 01, or as 01 1A when swapped.
  const Case cases[] = {
      {false, false, {0x1A, 0x01, 5, 0, 1, 0, 0, 0, 0xD4, 0, 0, 0,              // RATIONAL at 212
                      0x73, 0x87, 7, 0, 0x48, 0x0C, 0, 0, 0x88, 0x3B, 0, 0}},   // UNDEFINED 3,144 at 15,240
      {false, true, {0x01, 0x1A, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0xD4,
                     0x87, 0x73, 0, 7, 0, 0, 0x0C, 0x48, 0, 0, 0x3B, 0x88}},
      {true, false, {0x1A, 0x01, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xD4, 0, 0, 0, 0, 0, 0, 0,
                     0x73, 0x87, 7, 0, 0x48, 0x0C, 0, 0, 0, 0, 0, 0, 0x88, 0x3B, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    QX::CofStream stream;
    ASSERT_FALSE(stream.open(path.c_str()));
    QX::CEndianHelper endian(c.swap);
    QX::CTiffIFD ifd(&stream, &endian, c.bigTiff);
    EXPECT_TRUE(ifd.WriteAtOffset(282, QX::eTiffRational, 1, 212));
    EXPECT_TRUE(ifd.WriteAtOffset(34675, QX::eTiffUndefined, 3144, 15240));
    // The second entry starts at 12 or 20 and its value field 8 or 12 bytes further on, which
    // gives 20 or 32.
    EXPECT_EQ(ifd.GetLastValueOffset(), c.bigTiff ? 32 : 20);
    ASSERT_FALSE(stream.close());
    EXPECT_EQ(qx::testing::TempDir::ReadBytes(path), c.expected);
  }
}

TEST(TiffIFD, RefusesAnOffsetBeyondAClassicFileAndKeepsItInABigOne) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("ifd");
  QX::CEndianHelper endian(false);
  QX::CofStream classic;
  ASSERT_FALSE(classic.open(path.c_str()));
  QX::CTiffIFD small(&classic, &endian, false);
  // 0x100000000 is the first offset that needs a 33rd bit.
  EXPECT_FALSE(small.WriteAtOffset(273, QX::eTiffLong, 1, 0x100000000ULL));
  ASSERT_FALSE(classic.close());
  EXPECT_TRUE(qx::testing::TempDir::ReadBytes(path).empty());

  QX::CofStream bigStream;
  ASSERT_FALSE(bigStream.open(path.c_str()));
  QX::CTiffIFD big(&bigStream, &endian, true);
  EXPECT_TRUE(big.WriteAtOffset(273, QX::eTiffLong8, 2, 0x100000000ULL));
  ASSERT_FALSE(bigStream.close());
  const Bytes bytes = qx::testing::TempDir::ReadBytes(path);
  ASSERT_EQ(bytes.size(), 20u);
  // The value field starts at byte 12 with the low byte first, so bit 32 of the offset is the
  // lowest bit of byte 12 + 4 = 16.
  EXPECT_EQ(bytes[16], 1);
}

}  // namespace
