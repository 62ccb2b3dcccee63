// The read-back of 1-bit pages: one byte a pixel, white 255 and black 0, or a gray
// level from a neighbourhood when the page is read at a reduced scale.

#include <algorithm>
#include <cstdint>

#include "image/store/fill_line.h"
#include "image/store/page_image.h"

namespace QX {

namespace readback {

void FillBw(CImageDataStorage<Pixel1>& store, unsigned char* out, const MemoryReaderFillLineOptions& request,
            const std::uint8_t (&averageTable)[256][256]) {
  const LinePath path = PathOf(request);
  store.m_nLevel = ReadLevel(path.stepX, path.stepY);
  if (path.count <= 0 || !HasPixels(store)) {
    return;
  }
  // Integer stepping: output pixel i reads (X0 + i SX / count, Y0 + i SY / count).
  const std::int64_t x0 = static_cast<std::int64_t>(path.x0);
  const std::int64_t y0 = static_cast<std::int64_t>(path.y0);
  const std::int64_t sx = static_cast<std::int64_t>(request.endX - request.startX);
  const std::int64_t sy = static_cast<std::int64_t>(request.endY - request.startY);
  const std::int64_t pixelCount = request.pixelCount;
  const double size = request.pixelSize;
  // Beyond any page's width or length: the neighbourhood is bounded by the position.
  const std::int64_t p = size >= 2.0 ? static_cast<std::int64_t>(std::min(size, 2147483647.0)) : 1;

  for (std::int64_t i = 0; i < path.count; ++i) {
    const std::int32_t xi = ClampTo(x0 + (i * sx) / pixelCount, store.m_iWidth);
    const std::int32_t yi = ClampTo(y0 + (i * sy) / pixelCount, store.m_iLines);
    if (p < 2) {
      out[i] = BitAt(store, xi, yi) ? 255 : 0;
      continue;
    }
    // L-shaped neighbourhood: the pixel and those to its left on its line, and those
    // above it in its column.
    const std::int64_t alongLine = std::max<std::int64_t>(std::min<std::int64_t>(p, xi), 1);
    const std::int64_t upColumn = std::min<std::int64_t>(p, yi);
    std::int64_t count = 0;
    for (std::int64_t k = 0; k < alongLine; ++k) {
      count += BitAt(store, static_cast<std::int32_t>(xi - k), yi) ? 1 : 0;
    }
    for (std::int64_t k = 1; k <= upColumn; ++k) {
      count += BitAt(store, xi, static_cast<std::int32_t>(yi - k)) ? 1 : 0;
    }
    const std::int64_t n = alongLine + upColumn;
    out[i] = n <= 255 ? averageTable[n][count] : static_cast<unsigned char>(255 * count / n);
  }
}

}  // namespace readback

void CImage1::FillLine(unsigned char* out, const MemoryReaderFillLineOptions& request) {
  readback::FillBw(m_storage, out, request, m_averageTable);
}

}  // namespace QX
