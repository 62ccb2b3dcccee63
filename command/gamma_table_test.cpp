// Gamma tables: the linear curve, the expansion examples and the changed flag.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "command/gamma_table.h"

namespace {

using nsTAVI::CGammaTable;
using Bytes = std::vector<std::uint8_t>;

// The fill byte shows which entries GetGammaTable left unwritten.
Bytes Expand(const CGammaTable& g, int n, std::uint8_t fill = 0xEE) {
  Bytes out(n, fill);
  g.GetGammaTable(out.data(), n);
  return out;
}

TEST(GammaTable, LinearCurves) {
  CGammaTable g;
  EXPECT_TRUE(g.IsLinear());
  EXPECT_TRUE(g.IsChanged());
  Bytes id = Expand(g, 256);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(id[i], i);
  Bytes big = Expand(g, 1024);
  // Entry i is i * 255 / 1023 rounded down: 4 gives 1020 / 1023 = 0, and 5 gives 1275 / 1023 = 1.
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 6), (Bytes{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(big.back(), 255);
  EXPECT_EQ(Expand(g, 1), Bytes{0});
}

struct RescaleCase {
  Bytes in;
  int n;
  Bytes out;
};

// Each case runs twice, once through the static function and once through a stored table, and both
// must give the same bytes.
TEST(GammaTable, ExpansionExamples) {
  const RescaleCase cases[] = {
      {{0, 255}, 8, {0, 63, 127, 191, 255, 255, 255, 255}},
      {{200, 100}, 4, {200, 150, 100, 100}},
      {{0, 255}, 5, {0, 127, 255, 255, 0xEE}},  // the remainder keeps what the output held
      {Bytes(300, 7), 256, Bytes(256, 0xEE)},   // longer than the output: nothing written
  };
  for (const auto& c : cases) {
    Bytes out(c.n, 0xEE);
    CGammaTable::RescaleGammaTable(c.in.data(), static_cast<int>(c.in.size()), out.data(), c.n);
    EXPECT_EQ(out, c.out);
    CGammaTable g;
    g.SetGammaTable(c.in.data(), static_cast<int>(c.in.size()));
    EXPECT_EQ(Expand(g, c.n), c.out);
  }
}

TEST(GammaTable, TwoFiftySixToTenTwentyFourInterpolatesAndRepeatsTheLast) {
  Bytes t(256);
  for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(255 - i);
  CGammaTable g;
  g.SetGammaTable(t.data(), 256);
  Bytes out = Expand(g, 1024);
  // Each entry spreads over 1024 / 256 = 4 outputs with a step of -1. The division -j / 4
  // truncates to zero for j up to 3, so 255 fills four places before 254 appears.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{255, 255, 255, 255, 254}));
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0, 0, 0, 0}));
}

TEST(GammaTable, ChangedFlag) {
  Bytes t(256, 9);
  CGammaTable g;
  g.SetGammaTable(t.data(), 256);
  g.ClearChanged();
  g.SetGammaTable(t.data(), 256);
  EXPECT_FALSE(g.IsChanged());
  g.SetGammaTable(t.data(), 128);  // same leading bytes, other length
  EXPECT_TRUE(g.IsChanged());
  EXPECT_EQ(g.Size(), 128);

  // The source's flag is cleared first, so a set flag on the copy can only come from the copying
  // itself.
  g.ClearChanged();
  CGammaTable copy(g);
  EXPECT_TRUE(copy.IsChanged());
  EXPECT_EQ(Expand(copy, 128), Bytes(128, 9));
  CGammaTable linear;
  // Assigning a linear table must also drop the 128 entries the copy held.
  copy = linear;
  EXPECT_TRUE(copy.IsLinear());
  EXPECT_TRUE(copy.IsChanged());

  g.ClearChanged();
  g.Reset();
  EXPECT_TRUE(g.IsLinear());
  EXPECT_TRUE(g.IsChanged());
}

}  // namespace
