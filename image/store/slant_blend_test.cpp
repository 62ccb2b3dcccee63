#include "image/store/slant_blend.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/store/image_data.h"

namespace {

using QX::kTileHeight;
using QX::kTileWidth;
using QX::readback::SlantRun;

std::int64_t Fixed(double v) { return static_cast<std::int64_t>(std::llround(v * 4294967296.0)); }

struct Steps {
  const char* name;
  double sx;
  double sy;
};

// Small turns both ways (the vectorised case almost everywhere), a large turn, scales
// and a mirror (never eight neighbouring columns: all pixel by pixel), whole steps.
const Steps kSteps[] = {
    {"turn 0.3", std::cos(0.3 * M_PI / 180), std::sin(0.3 * M_PI / 180)},
    {"turn -0.3", std::cos(0.3 * M_PI / 180), -std::sin(0.3 * M_PI / 180)},
    {"turn 2", std::cos(2 * M_PI / 180), std::sin(2 * M_PI / 180)},
    {"turn 30", std::cos(M_PI / 6), std::sin(M_PI / 6)},
    {"scale 1.1", 1 / 1.1, 0.0},
    {"scale 0.7", 1 / 0.7, 0.003},
    {"mirror", -0.99, 0.01},
    {"whole", 1.0, 0.0},
    {"down", 0.0, 0.9},
};

// Pixels of the run from (x, y) whose four samples stay in the tile, at most `limit`;
// along the tile's last row (`border`), those that stay on that row.
std::int64_t InsideTile(const SlantRun& run, std::int64_t limit, bool border) {
  std::int64_t n = 0;
  for (std::int64_t X = run.X, Y = run.Y; n < limit; ++n, X += run.SX, Y += run.SY) {
    if (X < 0 || Y < 0 || (X >> 32) + 1 >= kTileWidth) break;
    if (border ? (Y >> 32) != kTileHeight - 1 : (Y >> 32) + 1 >= kTileHeight) break;
  }
  return n;
}

// Runs of every length up to 40 and long ones, starting anywhere in the tile including
// the last columns and rows the samples allow, written by both routines with a guard
// byte after the run: every byte the same, nothing past the run.
TEST(SlantBlend, TheVectorisedBlendsWriteWhatTheSimpleOnesDo) {
  if (!QX::readback::HasSlantBlendSse()) GTEST_SKIP() << "no SSE4.1 on this processor";
  std::mt19937 random(53);
  for (const int bytes : {1, 3}) {
    // The tile and the one under it, for runs along its last row.
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(kTileWidth) * kTileHeight * bytes);
    std::vector<std::uint8_t> under(tile.size());
    for (auto& b : tile) b = static_cast<std::uint8_t>(random());
    for (auto& b : under) b = static_cast<std::uint8_t>(random());
    const std::ptrdiff_t rowBytes = std::ptrdiff_t{kTileWidth} * bytes;
    const auto lastRow = reinterpret_cast<std::uintptr_t>(tile.data() + (kTileHeight - 1) * rowBytes);
    const auto toUnder = static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(under.data()) - lastRow);
    const auto simple = bytes == 1 ? QX::readback::BlendSlant8Simple : QX::readback::BlendSlant24Simple;
    const auto vectorised = bytes == 1 ? QX::readback::BlendSlant8Sse : QX::readback::BlendSlant24Sse;
    for (const Steps& steps : kSteps) {
      for (int trial = 0; trial < 400; ++trial) {
        SlantRun run;
        run.data = tile.data();
        run.SX = Fixed(steps.sx);
        run.SY = Fixed(steps.sy);
        // A quarter of the runs start within 20 pixels of the right edge, a quarter on
        // the second-last row, and a quarter run along the last row over the tile under.
        std::uniform_int_distribution<std::int64_t> fraction(0, (std::int64_t{1} << 32) - 1);
        const bool border = trial % 4 == 2;
        const int x = trial % 4 == 0 ? kTileWidth - 2 - static_cast<int>(random() % 20)
                                     : static_cast<int>(random() % (kTileWidth - 1));
        const int y = trial % 4 == 1 ? kTileHeight - 2 : border ? kTileHeight - 1 : static_cast<int>(random() % (kTileHeight - 1));
        run.below = border ? toUnder : rowBytes;
        run.X = (std::int64_t{x} << 32) + fraction(random);
        run.Y = (std::int64_t{y} << 32) + fraction(random);
        const std::int64_t wanted = trial % 2 == 0 ? trial % 41 : 1 + static_cast<std::int64_t>(random() % 5000);
        run.count = InsideTile(run, wanted, border);

        std::vector<std::uint8_t> a(static_cast<std::size_t>(run.count * bytes + 1), 0xA5);
        std::vector<std::uint8_t> b = a;
        run.out = a.data();
        simple(run);
        run.out = b.data();
        vectorised(run);
        ASSERT_EQ(a, b) << steps.name << " bytes " << bytes << " from " << x << "," << y << " count " << run.count;
        if (border && run.count > 0) {
          // The first pixel's bottom samples are the tile under's first row.
          const int fx = static_cast<int>((run.X >> 24) & 0xFF), fy = static_cast<int>((run.Y >> 24) & 0xFF);
          const std::uint8_t* top = tile.data() + (kTileHeight - 1) * rowBytes + x * bytes;
          const std::uint8_t* low = under.data() + x * bytes;
          const int sum = (256 - fx) * (256 - fy) * top[0] + fx * (256 - fy) * top[bytes] + (256 - fx) * fy * low[0] +
                          fx * fy * low[bytes];
          ASSERT_EQ(b[0], sum >> 16) << steps.name << " bytes " << bytes << " from " << x;
        }
        ASSERT_EQ(b.back(), 0xA5);
      }
    }
  }
}

// The blend's arithmetic on chosen samples: 255 and 0 side by side over a row of 255,
// with every weight down, where a rounding or a lost carry would show, against the sum
// written out here.
TEST(SlantBlend, BlendsTheFourSamplesByTheTopBitsOfTheFractions) {
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(kTileWidth) * kTileHeight);
  for (int x = 0; x < 64; ++x) {
    tile[static_cast<std::size_t>(x)] = x % 2 == 0 ? 255 : 0;
    tile[static_cast<std::size_t>(kTileWidth + x)] = 255;
  }
  for (const bool vectorised : {false, true}) {
    if (vectorised && !QX::readback::HasSlantBlendSse()) continue;
    SlantRun run;
    run.data = tile.data();
    run.below = kTileWidth;
    run.SX = std::int64_t{1} << 32;
    run.SY = 0;
    for (int fy = 0; fy < 256; fy += 15) {
      std::vector<std::uint8_t> out(16);
      const int fx = 37;
      run.X = std::int64_t{fx} << 24;
      run.Y = static_cast<std::int64_t>(fy) << 24;
      run.count = 16;
      run.out = out.data();
      (vectorised ? QX::readback::BlendSlant8Sse : QX::readback::BlendSlant8Simple)(run);
      for (int k = 0; k < 16; ++k) {
        const int left = k % 2 == 0 ? 255 : 0;
        const int right = 255 - left;
        const int sum = (256 - fx) * (256 - fy) * left + fx * (256 - fy) * right + 256 * fy * 255;
        ASSERT_EQ(out[static_cast<std::size_t>(k)], sum >> 16) << "fy " << fy << " pixel " << k
                                                              << (vectorised ? " vectorised" : "");
      }
    }
  }
}

}  // namespace
