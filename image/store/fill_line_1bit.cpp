// The read-back of 1-bit pages: one byte a pixel, white 255 and black 0, or a gray
// level from a neighbourhood when the page is read at a reduced scale.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "image/store/fill_line.h"
#include "image/store/page_image.h"

namespace QX {

namespace readback {

namespace {

// One 1-bit line: integer stepping, output pixel i reads (X0 + i SX / count,
// Y0 + i SY / count); `i` is the next pixel to write.
struct BwCursor {
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
  std::int64_t sx = 0;
  std::int64_t sy = 0;
  std::int64_t pixelCount = 1;
  std::int64_t p = 1;  // neighbourhood size; below 2: the pixel alone
  std::int64_t i = 0;
  std::int64_t count = 0;
  unsigned char* out = nullptr;
  std::uint8_t level = 1;
};

BwCursor StartBw(CImageDataStorage<Pixel1>& store, unsigned char* out, const MemoryReaderFillLineOptions& request) {
  const LinePath path = PathOf(request);
  BwCursor c;
  c.level = ReadLevel(path.stepX, path.stepY);
  store.m_nLevel = c.level;
  if (path.count <= 0 || !HasPixels(store)) {
    return c;
  }
  c.x0 = static_cast<std::int64_t>(path.x0);
  c.y0 = static_cast<std::int64_t>(path.y0);
  c.sx = static_cast<std::int64_t>(request.endX - request.startX);
  c.sy = static_cast<std::int64_t>(request.endY - request.startY);
  c.pixelCount = request.pixelCount;
  const double size = request.pixelSize;
  // Beyond any page's width or length: the neighbourhood is bounded by the position.
  c.p = size >= 2.0 ? static_cast<std::int64_t>(std::min(size, 2147483647.0)) : 1;
  c.count = path.count;
  c.out = out;
  return c;
}

// The tile of the next pixel.
std::int32_t TileOf(const CImageDataStorage<Pixel1>& store, const BwCursor& c) {
  return TileNumber(store, ClampTo(c.x0 + (c.i * c.sx) / c.pixelCount, store.m_iWidth),
                    ClampTo(c.y0 + (c.i * c.sy) / c.pixelCount, store.m_iLines));
}

// Writes pixel c.i and moves to the next.
void StepBw(CImageDataStorage<Pixel1>& store, BwCursor& c, const std::uint8_t (&averageTable)[256][256]) {
  store.m_nLevel = c.level;
  const std::int64_t i = c.i++;
  const std::int32_t xi = ClampTo(c.x0 + (i * c.sx) / c.pixelCount, store.m_iWidth);
  const std::int32_t yi = ClampTo(c.y0 + (i * c.sy) / c.pixelCount, store.m_iLines);
  if (c.p < 2) {
    c.out[i] = BitAt(store, xi, yi) ? 255 : 0;
    return;
  }
  // L-shaped neighbourhood: the pixel and those to its left on its line, and those
  // above it in its column.
  const std::int64_t alongLine = std::max<std::int64_t>(std::min<std::int64_t>(c.p, xi), 1);
  const std::int64_t upColumn = std::min<std::int64_t>(c.p, yi);
  std::int64_t count = 0;
  for (std::int64_t k = 0; k < alongLine; ++k) {
    count += BitAt(store, static_cast<std::int32_t>(xi - k), yi) ? 1 : 0;
  }
  for (std::int64_t k = 1; k <= upColumn; ++k) {
    count += BitAt(store, xi, static_cast<std::int32_t>(yi - k)) ? 1 : 0;
  }
  const std::int64_t n = alongLine + upColumn;
  c.out[i] = n <= 255 ? averageTable[n][count] : static_cast<unsigned char>(255 * count / n);
}

}  // namespace

void FillBw(CImageDataStorage<Pixel1>& store, unsigned char* out, const MemoryReaderFillLineOptions& request,
            const std::uint8_t (&averageTable)[256][256]) {
  BwCursor c = StartBw(store, out, request);
  while (c.i < c.count) {
    StepBw(store, c, averageTable);
  }
}

void FillBwBand(CImageDataStorage<Pixel1>& store, const FillBandLine* lines, std::int32_t count,
                const std::uint8_t (&averageTable)[256][256]) {
  std::vector<BwCursor> cursors;
  cursors.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (std::int32_t k = 0; k < count; ++k) {
    cursors.push_back(StartBw(store, lines[k].out, lines[k].request));
  }
  FillInTiles(
      cursors.data(), cursors.size(),
      [&store](const BwCursor& c) { return TileOf(store, c); },
      [&store, &averageTable](BwCursor& c) { StepBw(store, c, averageTable); },
      [](const BwCursor& c) { return c.i >= c.count; });
}

}  // namespace readback

void CImage1::FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) {
  readback::FillBw(m_storage, out, request, m_averageTable);
}

void CImage1::FillBand(const FillBandLine* lines, std::int32_t count) {
  readback::FillBwBand(m_storage, lines, count, m_averageTable);
}

}  // namespace QX
