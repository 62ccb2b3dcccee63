#pragma once

// Test pages for the page store: every byte of a line is a function of its position and
// line, so that a byte stored in the wrong tile, line or column shows.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_transfer.h"
#include "image/store/image_data.h"
#include "image/store/page_image.h"

namespace qx::testing {

// Lines of a test page are windows into one table of random bytes, each line at its
// own offset: copies and comparisons of whole lines stay plain memory operations.
constexpr std::int64_t kPatternMaxLineBytes = 65536;

inline const std::uint8_t* PatternTable() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> bytes(2 * kPatternMaxLineBytes);
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
      state = state * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
  }();
  return table.data();
}

// The start of line `y` of the test page `seed`; it holds kPatternMaxLineBytes bytes.
inline const std::uint8_t* PatternLine(std::int64_t y, int seed) {
  return PatternTable() + (y * 977 + seed * 4099) % kPatternMaxLineBytes;
}

inline QX::ImageTransferHeader PageHeader(QX::ColorDepthType depth, std::int32_t width, std::int32_t length = 0) {
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  header.length = length;
  return header;
}

// Fills `line` (the page's line size, at most kPatternMaxLineBytes) with line `y` of the
// test page `seed`.
inline void FillPatternLine(unsigned char* line, std::int64_t lineBytes, std::int64_t y, int seed) {
  std::memcpy(line, PatternLine(y, seed), static_cast<std::size_t>(lineBytes));
}

// Submits lines [first, first + count) of the test page into an open page.
inline void SubmitPatternLines(QX::CAbstractImage& image, const QX::ImageTransferHeader& header, int first, int count,
                               int seed) {
  const std::int64_t lineBytes = QX::LineBytes(header.colorDepth, header.width);
  for (int y = first; y < first + count; ++y) {
    FillPatternLine(image.GetLine(), lineBytes, y, seed);
    image.SubmitLine();
  }
}

// The bytes a tile of the test page must hold in line `i`: the page line's bytes of its
// column, zero past the page width.
template <class T>
std::vector<std::uint8_t> ExpectedTileLine(const QX::TMemTiles<T>& tiles, const QX::TMemTile<T>& tile, int i,
                                           int seed) {
  constexpr std::int64_t kTileLineBytes = QX::PixelTraits<T>::kTileLineBytes;
  const std::int64_t first = static_cast<std::int64_t>(tile.m_iSlot % tiles.m_iColumns) * kTileLineBytes;
  const std::int64_t y = static_cast<std::int64_t>(tile.m_iSlot / tiles.m_iColumns) * QX::kTileHeight + i;
  const std::int64_t used = std::max<std::int64_t>(0, std::min(kTileLineBytes, tiles.m_iLineBytes - first));
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(kTileLineBytes), 0);
  std::memcpy(expected.data(), PatternLine(y, seed) + first, static_cast<std::size_t>(used));
  return expected;
}

// Empty when the tile (which must hold full-resolution pixels) holds its lines of the
// test page, else a description of the first difference.
template <class T>
std::string CompareTileWithPattern(const QX::TMemTiles<T>& tiles, const QX::TMemTile<T>& tile, int seed) {
  constexpr int kTileLineBytes = QX::PixelTraits<T>::kTileLineBytes;
  if (tile.m_pData == nullptr) {
    return "tile " + std::to_string(tile.m_iSlot) + " holds no pixels";
  }
  for (int i = 0; i < tile.m_iLines; ++i) {
    const std::vector<std::uint8_t> expected = ExpectedTileLine(tiles, tile, i, seed);
    const unsigned char* actual = tile.Bytes() + static_cast<std::size_t>(i) * kTileLineBytes;
    if (std::memcmp(actual, expected.data(), expected.size()) != 0) {
      return "tile " + std::to_string(tile.m_iSlot) + " differs in line " + std::to_string(i);
    }
  }
  return {};
}

}  // namespace qx::testing
