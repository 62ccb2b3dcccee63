#include "matching/color_luts.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace qx::matching;

// A colour whose three channels lie in nodes i, j, l (centres).
struct tColour {
  unsigned short v[3];
};
tColour AtNode(int i, int j, int l) {
  return {{static_cast<unsigned short>(NodeCentre(i)), static_cast<unsigned short>(NodeCentre(j)),
           static_cast<unsigned short>(NodeCentre(l))}};
}
tColour Minus(tColour c, int d) {
  for (auto& v : c.v) v = static_cast<unsigned short>(v - d);
  return c;
}

TEST(ColorLuts, NodeIndexSwitchesAtEveryMultipleOf8192) {
  EXPECT_EQ(NodeIndex(8191), 0);
  EXPECT_EQ(NodeIndex(8192), 1);
  EXPECT_EQ(NodeIndex(65535), 7);
  EXPECT_EQ(NodeCentre(3), 3u * 8192 + 4096);
  EXPECT_EQ(ColorNode(65535, 0, 8192), (7 * 8 + 0) * 8 + 1);
}

TEST(ColorLuts, NodeMovesAThirdOnItsSecondMeasurementAndATwentiethFromItsNineteenth) {
  CColorLuts luts;
  luts.Allocate(1);
  const tColour right = AtNode(2, 3, 4);
  const int n = ColorNode(right.v[0], right.v[1], right.v[2]);
  luts.UpdateColor(0, Minus(right, 300).v, right.v);  // first: sets the node
  EXPECT_EQ(luts.ColorRel(0)[n].d[0], 300);
  EXPECT_EQ(luts.ColorRel(0)[n].count, 2);
  luts.UpdateColor(0, Minus(right, 0).v, right.v);  // second: 1/3 of the way to 0
  EXPECT_EQ(luts.ColorRel(0)[n].d[1], 200);
  EXPECT_EQ(luts.ColorRel(0)[n].count, 3);
  // Measurements 3 to 18 of a difference of 0; then one of 2000 moves the node 1/20.
  for (int i = 0; i < 16; ++i) luts.UpdateColor(0, right.v, right.v);
  EXPECT_EQ(luts.ColorRel(0)[n].count, 19);
  const int before = luts.ColorRel(0)[n].d[2];
  luts.UpdateColor(0, Minus(right, 2000).v, right.v);
  EXPECT_EQ(luts.ColorRel(0)[n].d[2], (2000 + before * 19) / 20);
  // A negative difference truncates toward zero.
  CColorLuts gray;
  gray.Allocate(1);
  gray.UpdateGray(0, 20000, 19000);
  gray.UpdateGray(0, 19000, 19000);
  EXPECT_EQ(gray.GrayRel(0)[NodeIndex(19000)].d, -666);
}

TEST(ColorLuts, AcceptedTileFillsOnlyUnmeasuredNeighbours) {
  CColorLuts luts;
  luts.Allocate(1);
  const tColour measured = AtNode(4, 4, 5);
  luts.UpdateColor(0, Minus(measured, 100).v, measured.v);
  const tColour corner = AtNode(0, 7, 7);
  const tColour centre = AtNode(0, 7, 6);
  luts.UpdateColor(0, Minus(corner, 256).v, corner.v);
  const tColour other = AtNode(5, 5, 5);
  luts.UpdateColor(0, Minus(other, 512).v, other.v);  // a neighbour of (4,4,5), measured after it
  int filled = 0;
  for (int n = 0; n < kColorNodes; ++n) filled += luts.ColorRel(0)[n].count == 1 ? 1 : 0;
  // The measured node (4,4,5) keeps its own value when (5,5,5) is measured beside it.
  EXPECT_EQ(luts.ColorRel(0)[ColorNode(measured.v[0], measured.v[1], measured.v[2])].d[0], 100);
  EXPECT_EQ(luts.ColorRel(0)[ColorNode(measured.v[0], measured.v[1], measured.v[2])].count, 2);
  const tColorNode& fill = luts.ColorRel(0)[ColorNode(centre.v[0], centre.v[1], centre.v[2])];
  EXPECT_EQ(fill.d[0], 256);
  EXPECT_EQ(fill.count, 1);
  const tColour shared = AtNode(4, 5, 5);  // neighbour of both measured nodes: the later one wins
  EXPECT_EQ(luts.ColorRel(0)[ColorNode(shared.v[0], shared.v[1], shared.v[2])].d[0], 512);
  // (4,4,5) and (5,5,5) leave 25 filled neighbours each besides one another, 10 of them
  // shared; the corner (0,7,7) has 7 neighbours.
  EXPECT_EQ(filled, 25 + 25 - 10 + 7);
  EXPECT_EQ(luts.ColorAbs(0)[ColorNode(centre.v[0], centre.v[1], centre.v[2])].d[0], 256);

  CColorLuts gray;
  gray.Allocate(1);
  gray.UpdateGray(0, 0, 300);                         // node 0; fills node 1
  gray.UpdateGray(0, 2 * 8192, 2 * 8192 + 40);        // node 2; node 1 filled again, node 3 filled
  EXPECT_EQ(gray.GrayRel(0)[1].d, 40);
  EXPECT_EQ(gray.GrayRel(0)[1].count, 1);
  EXPECT_EQ(gray.GrayRel(0)[0].d, 300);
  EXPECT_EQ(gray.GrayRel(0)[3].d, 40);
  EXPECT_EQ(gray.GrayRel(0)[4].count, 0);
}

TEST(ColorLuts, CountStopsAt65535) {
  CColorLuts luts;
  luts.Allocate(1);
  std::vector<std::uint8_t> bytes = luts.ColorBytes();
  bytes[6] = 0xFE;  // node 0: count 65534
  bytes[7] = 0xFF;
  std::vector<std::uint8_t> gray = luts.GrayBytes();
  gray[2] = 0xFF;
  gray[3] = 0xFF;
  ASSERT_TRUE(luts.SetColorBytes(bytes.data(), bytes.size()));
  ASSERT_TRUE(luts.SetGrayBytes(gray.data(), gray.size()));
  const unsigned short zero[3] = {100, 100, 100};
  luts.UpdateColor(0, zero, zero);
  EXPECT_EQ(luts.ColorRel(0)[0].count, 65535);
  luts.UpdateColor(0, zero, zero);
  EXPECT_EQ(luts.ColorRel(0)[0].count, 65535);
  luts.UpdateGray(0, 100, 100);
  EXPECT_EQ(luts.GrayRel(0)[0].count, 65535);
}

TEST(ColorLuts, AbsoluteTablesComposeTheBoundariesUpToCameraZero) {
  CColorLuts luts;
  luts.Allocate(2);
  // Camera 1 reads 8192 above camera 0 everywhere; camera 2 reads 100 above camera 1.
  for (int n = 0; n < kColorNodes; ++n) {
    for (int ch = 0; ch < 3; ++ch) {
      luts.ColorRel(0)[n].d[ch] = static_cast<std::int16_t>(8192 + n);
      luts.ColorRel(1)[n].d[ch] = 100;
    }
    luts.ColorRel(1)[n].count = 7;
  }
  luts.BuildAbsolute();
  for (int n : {0, 73, 511}) {
    EXPECT_EQ(luts.ColorAbs(0)[n].d[0], luts.ColorRel(0)[n].d[0]);
  }
  // Node (3,3,3) of camera 2 is seen by camera 1 at its centre - 100, node (3,3,3) of
  // boundary 0; node (0,0,0) at a value limited to 0, node (0,0,0).
  const int n333 = (3 * 8 + 3) * 8 + 3;
  EXPECT_EQ(luts.ColorAbs(1)[n333].d[1], 100 + 8192 + n333);
  EXPECT_EQ(luts.ColorAbs(1)[n333].count, 7);
  EXPECT_EQ(luts.ColorAbs(1)[0].d[2], 100 + 8192);
  // A relative difference that moves the reference into the next node below.
  luts.ColorRel(1)[n333].d[0] = 4097;
  luts.BuildAbsolute();
  EXPECT_EQ(luts.ColorAbs(1)[n333].d[0], 4097 + 8192 + (2 * 8 + 3) * 8 + 3);
  // Sums wrap in 16 bits.
  luts.GrayRel(0)[0].d = 30000;
  luts.GrayRel(1)[0].d = 30000;
  luts.BuildAbsolute();
  EXPECT_EQ(luts.GrayAbs(1)[0].d, static_cast<std::int16_t>(60000));
}

TEST(ColorLuts, StoredFormRoundTripsByteForByte) {
  std::vector<std::uint8_t> colour(3 * kColorBlockBytes), gray(3 * kGrayBlockBytes);
  for (std::size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<std::uint8_t>(i * 37 + (i >> 8));
  for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<std::uint8_t>(255 - i * 11);
  CColorLuts luts;
  luts.Allocate(3);
  ASSERT_TRUE(luts.SetColorBytes(colour.data(), colour.size()));
  ASSERT_TRUE(luts.SetGrayBytes(gray.data(), gray.size()));
  EXPECT_EQ(luts.ColorBytes(), colour);
  EXPECT_EQ(luts.GrayBytes(), gray);
  // Little-endian fields: node 0 of boundary 0.
  EXPECT_EQ(static_cast<std::uint16_t>(luts.ColorRel(0)[0].d[1]), colour[2] | colour[3] << 8);
  EXPECT_EQ(luts.ColorRel(0)[0].count, colour[6] | colour[7] << 8);
}

TEST(ColorLuts, ShortStoredFormLeavesZeroTablesAndLongerOneGivesItsFirstBlocks) {
  struct tCase {
    std::size_t bytes;
    bool taken;
  };
  for (const tCase& c : {tCase{2 * kColorBlockBytes - 1, false}, tCase{2 * kColorBlockBytes, true},
                         tCase{3 * kColorBlockBytes, true}, tCase{0, false}}) {
    std::vector<std::uint8_t> bytes(c.bytes, 0x11);
    CColorLuts luts;
    luts.Allocate(2);
    luts.ColorRel(1)[5].d[0] = 9;  // stale: must go either way
    EXPECT_EQ(luts.SetColorBytes(bytes.data(), bytes.size()), c.taken) << c.bytes;
    EXPECT_EQ(luts.ColorRel(1)[5].d[0], c.taken ? 0x1111 : 0) << c.bytes;
    EXPECT_EQ(luts.ColorBytes().size(), 2u * kColorBlockBytes);
  }
  CColorLuts gray;
  gray.Allocate(2);
  std::vector<std::uint8_t> shortGray(2 * kGrayBlockBytes - 1, 0x22);
  EXPECT_FALSE(gray.SetGrayBytes(shortGray.data(), shortGray.size()));
  EXPECT_EQ(gray.GrayRel(1)[7].d, 0);
}

}  // namespace
