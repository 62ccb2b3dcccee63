#include "image/store/column_transpose.h"

#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Transpose = std::int64_t (*)(const std::uint8_t*, std::ptrdiff_t, std::int64_t, std::int64_t,
                                   std::uint8_t* const[16]);

// The simple gray routine over 32 columns: its two halves side by side.
std::int64_t TransposeColumns8SimpleTwice(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                          std::int64_t rows, std::uint8_t* const outs[32]) {
  QX::readback::TransposeColumns8Simple(row, rowStep, from, rows, outs);
  return QX::readback::TransposeColumns8Simple(row + 16, rowStep, from, rows, outs + 16);
}

struct Depth {
  const char* name;
  int pixelBytes;
  int columns;  // read side by side, one to each output line
  bool (*runs)();
  Transpose vectorised;
  Transpose simple;
  int block;  // rows the vectorised routine leaves to the simple one: below a multiple of it
};

const Depth kDepths[] = {
    {"colour", 3, 16, QX::readback::HasColumnTransposeSse, QX::readback::TransposeColumns24Sse,
     QX::readback::TransposeColumns24Simple, 4},
    {"gray", 1, 16, QX::readback::HasColumnTransposeSse, QX::readback::TransposeColumns8Sse,
     QX::readback::TransposeColumns8Simple, 16},
    {"gray wide", 1, 32, QX::readback::HasColumnTransposeAvx2, QX::readback::TransposeColumns8Avx2,
     TransposeColumns8SimpleTwice, 16},
    {"colour wide", 3, 16, QX::readback::HasColumnTransposeAvx2, QX::readback::TransposeColumns24Avx2,
     QX::readback::TransposeColumns24Simple, 8},
};

// Rows four pixels wider than the columns read, so a read past the group would show as
// a wrong byte; each output line has a guard byte after its `rows` pixels. Row counts
// cross the 16-row blocks and the groups of four after them, read down and up. A
// routine the processor does not run is left out.
TEST(ColumnTranspose, TheVectorisedRoutinesWriteWhatTheSimpleOnesDoAndNothingMore) {
  std::mt19937 random(7);
  for (const Depth& depth : kDepths) {
    if (!depth.runs()) {
      std::cout << "skipped " << depth.name << ": not run by this processor\n";
      continue;
    }
    const int columns = depth.columns;
    const int rowBytes = (columns + 4) * depth.pixelBytes;
    const int px = depth.pixelBytes;
    for (int rows = 0; rows <= 53; ++rows) {
      for (const bool upwards : {false, true}) {
        std::vector<std::uint8_t> page(static_cast<std::size_t>(rows + 1) * rowBytes);
        for (auto& b : page) b = static_cast<std::uint8_t>(random());
        const std::uint8_t* first =
            upwards ? page.data() + static_cast<std::size_t>(rows - (rows > 0)) * rowBytes : page.data();
        const std::ptrdiff_t step = upwards ? -rowBytes : rowBytes;

        std::vector<std::vector<std::uint8_t>> simple(columns, std::vector<std::uint8_t>(px * rows + 1, 0xA5));
        std::vector<std::vector<std::uint8_t>> vectorised = simple;
        std::uint8_t* s[32];
        std::uint8_t* v[32];
        for (int j = 0; j < columns; ++j) {
          s[j] = simple[j].data();
          v[j] = vectorised[j].data();
        }
        ASSERT_EQ(depth.simple(first, step, 0, rows, s), rows);
        const std::int64_t done = depth.vectorised(first, step, 0, rows, v);
        EXPECT_EQ(done, rows / depth.block * depth.block) << depth.name;
        EXPECT_EQ(depth.simple(first, step, done, rows, v), rows);
        for (int j = 0; j < columns; ++j) {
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
