// The SET WINDOW block: the default block byte for byte, short blocks, the combined
// resolution, truncation on formatting and bytes kept across a load.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "command/set_window_parms.h"

namespace {

using nsTAVI::CSetWindowParms;

// Takes a non-const reference because fetching the buffer formats it first; the copy stays
// unchanged by later calls.
std::vector<std::uint8_t> Bytes(CSetWindowParms& p) {
  const std::uint8_t* b = p.GetWindowBuffer();
  return {b, b + p.BlockSize()};
}

// Indexes are 8 plus the descriptor offset: the width 28800 (0x7080) has offset 14 and so fills
// bytes 22 to 25.
TEST(SetWindowParms, DefaultFullBlockByteForByte) {
  CSetWindowParms p(83);
  std::vector<std::uint8_t> golden(83, 0);
  golden[6] = 0x00; golden[7] = 0x4B;
  golden[10] = 0x00; golden[11] = 0xC8;
  golden[12] = 0x00; golden[13] = 0xC8;
  golden[22] = 0x00; golden[23] = 0x00; golden[24] = 0x70; golden[25] = 0x80;
  golden[33] = 2;
  golden[34] = 8;
  golden[56] = 0x00; golden[57] = 0x01; golden[58] = 0x68; golden[59] = 0x00;
  golden[68] = 100;
  golden[76] = 1;
  golden[77] = 100;
  EXPECT_EQ(Bytes(p), golden);
  // Number 2 stands for both resolutions and has no entry of its own, so HasParm is false for it.
  for (int t = 0; t <= 18; ++t) EXPECT_EQ(p.HasParm(t), t != 2) << t;
}

TEST(SetWindowParms, ShortBlockHoldsOnlyTheParametersThatFit) {
  // Parameter 8 has offset 26 and size 1, so 8 + 26 + 1 = 35 just fits, while parameter 9 would
  // need 56 bytes.
  CSetWindowParms p(35);
  for (int t = 0; t <= 8; ++t) EXPECT_EQ(p.HasParm(t), t != 2) << t;
  EXPECT_FALSE(p.HasParm(9));
  EXPECT_EQ(p.GetParm(10), -1);
  p.SetParm(10, 5);  // ignored
  EXPECT_EQ(p.GetParm(10), -1);
  auto b = Bytes(p);
  ASSERT_EQ(b.size(), 35u);
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(b[7], 27);
  EXPECT_EQ(b[34], 8);
}

TEST(SetWindowParms, BlockBelowTheHeaderIsRaisedToTheHeader) {
  // A size read from the device below 8 bytes must not let formatting write past the block.
  CSetWindowParms p(3);
  EXPECT_EQ(p.BlockSize(), 8);
  EXPECT_FALSE(p.HasParm(0));
  auto b = Bytes(p);
  // The descriptor length is 0 here, so even the two length bytes are zero.
  EXPECT_EQ(b, std::vector<std::uint8_t>(8, 0));
}

TEST(SetWindowParms, BothResolutionsAndUnknownTypes) {
  CSetWindowParms p(83);
  p.SetParm(2, 300);
  EXPECT_EQ(p.GetParm(0), 300);
  EXPECT_EQ(p.GetParm(1), 300);
  EXPECT_EQ(p.GetParm(2), 300);
  EXPECT_FALSE(p.HasParm(2));
  EXPECT_FALSE(p.HasParm(19));
  EXPECT_FALSE(p.HasParm(-1));
  EXPECT_EQ(p.GetParm(19), -1);
}

// The 4-byte -2 survives the round trip as FF FF FF FE, whereas 0xFFFF in two bytes must come back
// as 65535 and not as -1.
TEST(SetWindowParms, FormattingCutsToTheFieldAndReadingNeverSignExtends) {
  CSetWindowParms p(83);
  p.SetParm(12, 300);     // 1-byte field
  p.SetParm(0, 0xFFFF);   // 2-byte field
  p.SetParm(5, -2);       // 4-byte field
  auto b = Bytes(p);
  EXPECT_EQ(b[68], 44);
  EXPECT_EQ(b[10], 0xFF);
  EXPECT_EQ(b[11], 0xFF);
  EXPECT_EQ(b[22], 0xFF);
  EXPECT_EQ(b[25], 0xFE);
  CSetWindowParms q(83);
  q.SetWindowBuffer(b.data(), b.size());
  EXPECT_EQ(q.GetParm(12), 44);
  EXPECT_EQ(q.GetParm(0), 65535);
  EXPECT_EQ(q.GetParm(5), -2);
}

TEST(SetWindowParms, LoadKeepsUncoveredBytesAndRewritesOnlyParameters) {
  std::vector<std::uint8_t> in(83);
  // Each byte differs from the others (0xA0 up to 0xF2), so a value read from the wrong offset
  // cannot match by chance.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(0xA0 + i);
  CSetWindowParms p(83);
  p.SetWindowBuffer(in.data(), in.size());
  EXPECT_EQ(p.GetParm(7), in[33]);
  EXPECT_EQ(p.GetParm(1), (in[12] << 8) | in[13]);
  p.SetParm(7, 5);
  auto out = Bytes(p);
  std::vector<std::uint8_t> expected = in;
  // Formatting rewrites the length bytes from the block size, so the loaded A6 A7 turn into 00 4B;
  // apart from these and the changed parameter, the input must come back.
  expected[6] = 0x00;
  expected[7] = 0x4B;
  expected[33] = 5;
  EXPECT_EQ(out, expected);
}

// Of the 100 bytes, 35 are taken; parameter 8 sits in the last of them, and parameter 9 stays
// absent although the input covered its place.
TEST(SetWindowParms, LoadLongerThanTheBlockIsCut) {
  std::vector<std::uint8_t> in(100, 0x11);
  CSetWindowParms p(35);
  p.SetWindowBuffer(in.data(), in.size());
  EXPECT_EQ(p.GetParm(8), 0x11);
  EXPECT_EQ(p.GetParm(9), -1);
}

}  // namespace
