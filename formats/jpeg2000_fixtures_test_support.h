#pragma once

// JPEG 2000 fixtures for the adapter's and the reader's tests: images compressed by
// opj_compress, their truth from opj_decompress, and JP2 header boxes (resolution,
// colour profile) the tools do not write.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/netpbm.h"
#include "testing/temp_dir.h"

namespace qx::jp2test {

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Gradients with a little noise, so lossy coding has something to lose.
inline qx::testing::Raster PatternRaster(int width, int height, int channels, unsigned seed) {
  qx::testing::Raster r;
  r.width = width;
  r.height = height;
  r.channels = channels;
  r.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  unsigned state = seed;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        state = state * 1103515245u + 12345u;
        r.Row(y)[x * channels + c] = static_cast<std::uint8_t>((x * 3 + y * 2 + c * 60) + ((state >> 16) & 7));
      }
    }
  }
  return r;
}

inline std::string Compress(const qx::testing::TempDir& dir, const qx::testing::Raster& raster,
                            const std::string& options) {
  const std::string source = dir.File(raster.channels == 3 ? "source.ppm" : "source.pgm");
  EXPECT_TRUE(qx::testing::WriteNetpbm(source, raster));
  const std::string out = dir.File("fixture.jp2");
  EXPECT_TRUE(qx::testing::RunCommand("opj_compress -i '" + source + "' -o '" + out + "' " + options + " > /dev/null"));
  return out;
}

inline qx::testing::Raster Decompress(const qx::testing::TempDir& dir, const std::string& path) {
  // opj_decompress picks PGM or PPM by the component count when asked for ".pnm".
  const std::string out = dir.File("truth.pnm");
  EXPECT_TRUE(qx::testing::RunCommand("opj_decompress -i '" + path + "' -o '" + out + "' > /dev/null"));
  return qx::testing::ReadNetpbm(out);
}

inline void PutBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

inline std::vector<std::uint8_t> Box(const char* type, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> box;
  PutBE32(box, static_cast<std::uint32_t>(content.size() + 8));
  box.insert(box.end(), type, type + 4);
  box.insert(box.end(), content.begin(), content.end());
  return box;
}

// A resolution superbox holding one resolution box ("resc" or "resd") of
// `perMetre` grid points per metre on both axes.
inline std::vector<std::uint8_t> ResolutionBox(const char* type, std::uint16_t perMetre) {
  const std::vector<std::uint8_t> value = {std::uint8_t(perMetre >> 8), std::uint8_t(perMetre), 0, 1,
                                           std::uint8_t(perMetre >> 8), std::uint8_t(perMetre), 0, 1, 0, 0};
  return Box("res ", Box(type, value));
}

// The file with its header box rebuilt: a colour box carrying `icc` (method 2) in
// place of the first one when `icc` is not empty, and `extra` boxes appended.
inline std::vector<std::uint8_t> RebuildHeader(const std::vector<std::uint8_t>& file,
                                               const std::vector<std::uint8_t>& extra,
                                               const std::vector<std::uint8_t>& icc) {
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(file[at]) << 24) | (std::uint32_t(file[at + 1]) << 16) | (std::uint32_t(file[at + 2]) << 8) |
           file[at + 3];
  };
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at + 8 <= file.size()) {
    const std::uint32_t length = be32(at);
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const std::size_t end = length == 0 ? file.size() : at + length;
    if (type != "jp2h") {
      out.insert(out.end(), file.begin() + at, file.begin() + end);
    } else {
      std::vector<std::uint8_t> content;
      std::size_t inner = at + 8;
      while (inner + 8 <= end) {
        const std::uint32_t innerLength = be32(inner);
        const std::string innerType(reinterpret_cast<const char*>(&file[inner + 4]), 4);
        if (innerType == "colr" && !icc.empty()) {
          std::vector<std::uint8_t> colr = {2, 0, 0};
          colr.insert(colr.end(), icc.begin(), icc.end());
          const auto box = Box("colr", colr);
          content.insert(content.end(), box.begin(), box.end());
        } else {
          content.insert(content.end(), file.begin() + inner, file.begin() + inner + innerLength);
        }
        inner += innerLength;
      }
      content.insert(content.end(), extra.begin(), extra.end());
      const auto box = Box("jp2h", content);
      out.insert(out.end(), box.begin(), box.end());
    }
    at = end;
  }
  return out;
}

// A gray JP2 file of a few hundred bytes whose header announces one `side` x `side`
// tile, its only packet empty: the smallest file that asks the decoder for a tile of
// that size. Made from opj_compress's output of an 8 x 8 image, the sizes patched.
inline std::vector<std::uint8_t> AnnouncedTileFile(const qx::testing::TempDir& dir, std::uint32_t side) {
  qx::testing::Raster white;
  white.width = 8;
  white.height = 8;
  white.channels = 1;
  white.pixels.assign(64, 255);
  std::vector<std::uint8_t> b = qx::testing::TempDir::ReadBytes(Compress(dir, white, "-n 1"));
  auto find = [&](std::initializer_list<std::uint8_t> pattern) {
    return static_cast<std::size_t>(std::search(b.begin(), b.end(), pattern.begin(), pattern.end()) - b.begin());
  };
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  const std::size_t ihdr = find({'i', 'h', 'd', 'r'});
  put(ihdr + 4, side);
  put(ihdr + 8, side);
  // SIZ: marker, length, capabilities, then width, height, origin x, y, tile width, height.
  const std::size_t siz = find({0xFF, 0x51});
  for (std::size_t field : {4u, 8u, 20u, 24u}) put(siz + 2 + field, side);
  // The packet data becomes one empty packet; the tile-part and code-stream box
  // lengths follow.
  const std::size_t sod = find({0xFF, 0x93});
  b.resize(sod + 2);
  b.insert(b.end(), {0x00, 0xFF, 0xD9});
  const std::size_t sot = find({0xFF, 0x90});
  put(sot + 6, static_cast<std::uint32_t>(b.size() - 2 - sot));
  const std::size_t jp2c = find({'j', 'p', '2', 'c'});
  put(jp2c - 4, static_cast<std::uint32_t>(b.size() - (jp2c - 4)));
  return b;
}

}  // namespace qx::jp2test
