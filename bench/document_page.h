#pragma once

// The document-like page the format benchmarks share: 26,400 pixels wide (an A0 width
// at 600 dpi) and 800 lines of white margins, lines of text, a halftone photo area and
// a couple of levels of sensor noise, in gray, RGB or 1 bit. Built once per depth.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "image/image_transfer.h"

namespace qx::bench {

inline constexpr int kDocumentWidth = 26400;
inline constexpr int kDocumentLength = 800;

// Gray value of the document at (x, y): white margins, lines of text, a halftone photo.
inline std::uint8_t DocumentGray(int x, int y, std::mt19937& noise) {
  int v = 255;
  const bool margin = x < 600 || x >= kDocumentWidth - 600 || y < 40 || y >= kDocumentLength - 40;
  if (!margin) {
    if (x >= 9000 && x < 19000 && y >= 250 && y < 650) {
      // Halftone: a clustered dot screen over a smooth picture.
      const double tone = 0.5 + 0.45 * std::sin(x / 700.0) * std::cos(y / 90.0);
      const double cell = (std::sin(x * 0.7) + std::sin(y * 0.7)) * 0.25 + 0.5;
      v = cell < tone ? 40 : 235;
    } else if ((y % 60) < 40) {
      // Text: glyph cells of 36 x 40 with strokes chosen per cell.
      const unsigned cellX = static_cast<unsigned>(x / 36), cellY = static_cast<unsigned>(y / 60);
      const unsigned h = (cellX * 2654435761u) ^ (cellY * 40503u);
      const int cx = x % 36, cy = y % 60;
      const bool stroke = ((h & 1) && cx >= 6 && cx < 10) || ((h & 2) && cx >= 22 && cx < 26) ||
                          ((h & 4) && cy >= 4 && cy < 8 && cx >= 6 && cx < 26) ||
                          ((h & 8) && cy >= 32 && cy < 36 && cx >= 6 && cx < 26) || ((h & 16) && cy >= 18 && cy < 22);
      if (stroke && (h % 7) != 0) v = 20;
    }
  }
  // Sensor noise of a couple of levels.
  v += static_cast<int>(noise() % 5) - 2;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

struct DocumentRaster {
  QX::ImageTransferHeader header;
  std::size_t lineBytes = 0;
  std::vector<std::uint8_t> pixels;
  const std::uint8_t* Line(int y) const { return pixels.data() + lineBytes * static_cast<std::size_t>(y); }
};

// The page in gray 8, RGB 24 or 1 bit (set bit white), 600 dpi.
inline const DocumentRaster& DocumentPage(QX::ColorDepthType depth) {
  static std::map<int, DocumentRaster> pages;
  DocumentRaster& r = pages[depth];
  if (!r.pixels.empty()) return r;
  r.header.colorDepth = depth;
  r.header.width = kDocumentWidth;
  r.header.length = kDocumentLength;
  r.header.dpiX = r.header.dpiY = 600;
  r.lineBytes = static_cast<std::size_t>(QX::LineBytes(depth, kDocumentWidth));
  r.pixels.assign(r.lineBytes * kDocumentLength, 0);
  std::mt19937 noise(1);
  for (int y = 0; y < kDocumentLength; ++y) {
    std::uint8_t* line = r.pixels.data() + r.lineBytes * static_cast<std::size_t>(y);
    for (int x = 0; x < kDocumentWidth; ++x) {
      const std::uint8_t g = DocumentGray(x, y, noise);
      if (depth == QX::eColorDepthGray8) {
        line[x] = g;
      } else if (depth == QX::eColorDepthRGB24) {
        line[3 * x] = g;
        line[3 * x + 1] = static_cast<std::uint8_t>(g > 10 ? g - 3 : g);
        line[3 * x + 2] = static_cast<std::uint8_t>(g > 20 ? g - 8 : g);
      } else if (g >= 128) {
        line[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
      }
    }
  }
  return r;
}

}  // namespace qx::bench
