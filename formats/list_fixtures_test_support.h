#pragma once

// Fixtures of the set and nesting readers' tests: images of known pixels written by
// ImageMagick and OpenJPEG (independent writers) at a chosen resolution, list files,
// and a document read page by page into a capture receiver.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/file_reader.h"
#include "testing/capture_receiver.h"
#include "testing/netpbm.h"
#include "testing/temp_dir.h"

namespace qx::listtest {

using qx::testing::Raster;

// Every pixel a function of its place and the seed, so a pixel out of place shows.
inline Raster MakeRaster(int width, int height, int channels, unsigned seed) {
  Raster r;
  r.width = width;
  r.height = height;
  r.channels = channels;
  r.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        unsigned v = (x * 7u + y * 13u + c * 101u + seed * 37u) * 2654435761u;
        r.Row(y)[x * channels + c] = static_cast<std::uint8_t>(v >> 24);
      }
    }
  }
  return r;
}

// Writes `raster` as `name` (its extension chooses the format) at `dpi` through
// ImageMagick, uncompressed where the format offers it; returns the path.
inline std::string WriteImage(const qx::testing::TempDir& dir, const Raster& raster, const std::string& name, int dpi) {
  const std::string source = dir.File(name + (raster.channels == 3 ? ".ppm" : ".pgm"));
  EXPECT_TRUE(qx::testing::WriteNetpbm(source, raster));
  const std::string out = dir.File(name);
  const std::string type = raster.channels == 3 ? "TrueColor" : "Grayscale";
  const std::string prefix = name.size() > 4 && name.substr(name.size() - 4) == ".bmp" ? "BMP3:" : "";
  EXPECT_TRUE(qx::testing::RunCommand("convert '" + source + "' -type " + type + " -units PixelsPerInch -density " +
                                      std::to_string(dpi) + " -compress None " + prefix + "'" + out + "'"));
  return out;
}

// A lossless JPEG 2000 file of `raster` written by opj_compress (no resolution box).
inline std::string WriteJp2(const qx::testing::TempDir& dir, const Raster& raster, const std::string& name) {
  const std::string source = dir.File(name + (raster.channels == 3 ? ".ppm" : ".pgm"));
  EXPECT_TRUE(qx::testing::WriteNetpbm(source, raster));
  const std::string out = dir.File(name);
  EXPECT_TRUE(qx::testing::RunCommand("opj_compress -n 1 -i '" + source + "' -o '" + out + "' > /dev/null"));
  return out;
}

// The raster's pixels as RGB bytes (gray repeated in each channel).
inline std::vector<std::uint8_t> AsRgb(const Raster& raster) {
  if (raster.channels == 3) return raster.pixels;
  std::vector<std::uint8_t> rgb;
  rgb.reserve(raster.pixels.size() * 3);
  for (const std::uint8_t v : raster.pixels) rgb.insert(rgb.end(), {v, v, v});
  return rgb;
}

inline std::string WriteList(const qx::testing::TempDir& dir, const std::string& name,
                             const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return dir.Write(name, text);
}

inline QX::FileReaderPathOptions PathOptions(const std::string& path) {
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  return options;
}

struct Page {
  QX::ImageTransferHeader header;
  std::vector<std::uint8_t> bytes;
};

// Sends every line of the open page; the result that ended it.
inline QX::ImageTransferResult SendPage(QX::IImageTransferSource& source) {
  QX::ImageTransferResult r;
  do {
    r = source.SendLine();
  } while (!r.Failed() && r.state == QX::eTransferLineSent);
  return r;
}

// Reads `pages` pages of one document, as a line pump does; stops at the first failure
// and returns it in `code` (0 when the whole document went through).
inline std::vector<Page> ReadDocument(QX::IImageTransferSource& source, qx::testing::CaptureReceiver& receiver,
                                      int pages, std::int32_t* code) {
  std::vector<Page> out;
  source.SetReceiver(&receiver);
  *code = source.OpenDocument().code;
  for (int p = 0; p < pages && *code == 0; ++p) {
    QX::ImageTransferResult r = source.OpenPage(p);
    if (!r.Failed()) r = SendPage(source);
    if (!r.Failed()) r = source.SendFlush();
    if (r.Failed()) {
      *code = r.code;
      source.CancelPage();
      source.CancelDocument();
      return out;
    }
    *code = source.ClosePage().code;
    out.push_back({receiver.Headers().back(), receiver.Bytes()});
  }
  if (*code == 0) *code = source.CloseDocument().code;
  return out;
}

}  // namespace qx::listtest
