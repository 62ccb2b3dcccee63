#pragma once

// The slanted read-back's inner loop: pixels blended from the four tile pixels around
// each point, the points 32.32 fixed-point steps apart. The vectorised routines take
// eight pixels a step wherever those eight read neighbouring columns of one pair of
// rows (a line turned by a small angle does almost everywhere); the simple ones are
// their twins, pixel by pixel, and every byte of the two is the same.

#include <cstdint>

namespace QX::readback {

// Whether the processor runs the vectorised blends (SSE4.1), read once.
bool HasSlantBlendSse();

// A run of an interpolated line inside one full-resolution tile: `data` is the tile's
// first pixel (rows kTileWidth pixels apart), X and Y the run's first point relative to
// the tile (32.32), SX and SY its steps, `count` pixels to `out`. Every point's four
// samples, (x, y) to (x + 1, y + 1) with x = X >> 32 and y = Y >> 32, lie in the tile
// (y + 1 one row past it for a run along its last row). The samples under a point are `below` bytes on: the next row of the tile, or, for a
// run along the tile's last row, the first row of the tile under it (from a point of
// the upper tile's last row `below` leads to the same column of the lower tile).
struct SlantRun {
  const std::uint8_t* data = nullptr;
  std::ptrdiff_t below = 0;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t SX = 0;
  std::int64_t SY = 0;
  std::int64_t count = 0;
  std::uint8_t* out = nullptr;
};

// Pixel k weighs its samples by (256 - fx)(256 - fy), (256 - fx) fy, fx (256 - fy) and
// fx fy, fx and fy the top 8 bits of its point's fractions, and keeps the top byte of
// the sum (the weights add up to 65536).
void BlendSlant8Simple(const SlantRun& run);
void BlendSlant24Simple(const SlantRun& run);
// The same, eight pixels a step where they allow it, else pixel by pixel.
void BlendSlant8Sse(const SlantRun& run);
void BlendSlant24Sse(const SlantRun& run);

}  // namespace QX::readback
