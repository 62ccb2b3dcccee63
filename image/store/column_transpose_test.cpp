#include "image/store/column_transpose.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Transpose = std::int64_t (*)(const std::uint8_t*, std::ptrdiff_t, std::int64_t, std::int64_t,
                                   std::uint8_t* const[16]);

struct Depth {
  const char* name;
  int pixelBytes;
  Transpose vectorised;
  Transpose simple;
  int block;  // rows the vectorised routine leaves to the simple one: below a multiple of it
};

const Depth kDepths[] = {
    {"colour", 3, QX::readback::TransposeColumns24Sse, QX::readback::TransposeColumns24Simple, 4},
    {"gray", 1, QX::readback::TransposeColumns8Sse, QX::readback::TransposeColumns8Simple, 16},
};

// Rows of 20 pixels (wider than the 16 read), so a read past the group would show as
// a wrong byte; each output line has a guard byte after its `rows` pixels. Row counts
// cross the 16-row blocks and the groups of four after them, read down and up.
TEST(ColumnTranspose, TheVectorisedRoutinesWriteWhatTheSimpleOnesDoAndNothingMore) {
  if (!QX::readback::HasColumnTransposeSse()) GTEST_SKIP() << "no SSSE3 on this processor";
  std::mt19937 random(7);
  for (const Depth& depth : kDepths) {
    const int rowBytes = 20 * depth.pixelBytes;
    const int px = depth.pixelBytes;
    for (int rows = 0; rows <= 53; ++rows) {
      for (const bool upwards : {false, true}) {
        std::vector<std::uint8_t> page(static_cast<std::size_t>(rows + 1) * rowBytes);
        for (auto& b : page) b = static_cast<std::uint8_t>(random());
        const std::uint8_t* first =
            upwards ? page.data() + static_cast<std::size_t>(rows - (rows > 0)) * rowBytes : page.data();
        const std::ptrdiff_t step = upwards ? -rowBytes : rowBytes;

        std::vector<std::vector<std::uint8_t>> simple(16, std::vector<std::uint8_t>(px * rows + 1, 0xA5));
        std::vector<std::vector<std::uint8_t>> vectorised = simple;
        std::uint8_t* s[16];
        std::uint8_t* v[16];
        for (int j = 0; j < 16; ++j) {
          s[j] = simple[j].data();
          v[j] = vectorised[j].data();
        }
        ASSERT_EQ(depth.simple(first, step, 0, rows, s), rows);
        const std::int64_t done = depth.vectorised(first, step, 0, rows, v);
        EXPECT_EQ(done, rows / depth.block * depth.block) << depth.name;
        EXPECT_EQ(depth.simple(first, step, done, rows, v), rows);
        for (int j = 0; j < 16; ++j) {
          EXPECT_EQ(vectorised[j], simple[j]) << depth.name << " rows " << rows << " line " << j
                                              << (upwards ? " upwards" : "");
          EXPECT_EQ(vectorised[j].back(), 0xA5);
          for (int k = 0; k < rows; ++k) {
            const std::uint8_t* pixel = first + k * step + px * j;
            ASSERT_EQ(simple[j][px * k], pixel[0]);
            ASSERT_EQ(simple[j][px * k + px - 1], pixel[px - 1]);
          }
        }
      }
    }
  }
}

}  // namespace
