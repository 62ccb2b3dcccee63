#include "image/store/column_transpose.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using QX::readback::TransposeColumns24Simple;
using QX::readback::TransposeColumns24Sse;

// Rows of 20 pixels (wider than the 16 read), so a read past the group would show as
// a wrong byte; each output line has a guard byte after its `rows` pixels.
TEST(ColumnTranspose, TheVectorisedRoutineWritesWhatTheSimpleOneDoesAndNothingMore) {
  if (!QX::readback::HasColumnTransposeSse()) GTEST_SKIP() << "no SSSE3 on this processor";
  std::mt19937 random(7);
  constexpr int kRowBytes = 20 * 3;
  for (int rows = 0; rows <= 13; ++rows) {
    for (const bool upwards : {false, true}) {
      std::vector<std::uint8_t> page(static_cast<std::size_t>(rows + 1) * kRowBytes);
      for (auto& b : page) b = static_cast<std::uint8_t>(random());
      const std::uint8_t* first = upwards ? page.data() + static_cast<std::size_t>(rows - (rows > 0)) * kRowBytes : page.data();
      const std::ptrdiff_t step = upwards ? -kRowBytes : kRowBytes;

      std::vector<std::vector<std::uint8_t>> simple(16, std::vector<std::uint8_t>(3 * rows + 1, 0xA5));
      std::vector<std::vector<std::uint8_t>> vectorised = simple;
      std::uint8_t* s[16];
      std::uint8_t* v[16];
      for (int j = 0; j < 16; ++j) {
        s[j] = simple[j].data();
        v[j] = vectorised[j].data();
      }
      ASSERT_EQ(TransposeColumns24Simple(first, step, 0, rows, s), rows);
      const std::int64_t done = TransposeColumns24Sse(first, step, 0, rows, v);
      EXPECT_EQ(done, rows / 4 * 4);
      EXPECT_EQ(TransposeColumns24Simple(first, step, done, rows, v), rows);
      for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(vectorised[j], simple[j]) << "rows " << rows << " line " << j << (upwards ? " upwards" : "");
        EXPECT_EQ(vectorised[j].back(), 0xA5);
        for (int k = 0; k < rows; ++k) {
          const std::uint8_t* pixel = first + k * step + 3 * j;
          ASSERT_EQ(simple[j][3 * k], pixel[0]);
          ASSERT_EQ(simple[j][3 * k + 2], pixel[2]);
        }
      }
    }
  }
}

}  // namespace
