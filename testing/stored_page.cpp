/*
 * Moves test images between Raster form and stored or captured pages, and makes the images
 * themselves. StorePage packs a raster with PageLines and sends it line by line through the
 * store's writer, while CapturedPage rebuilds a raster from what a receiver collected.
 */
#include "testing/stored_page.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace qx::testing {

std::vector<std::uint8_t> PageLines(QX::ColorDepthType depth, const Raster& image) {
  if (depth != QX::eColorDepthBW) {
    return image.pixels;
  }
  // Black-and-white rasters hold one byte per pixel here and are packed highest bit first, 128 and
  // above setting the bit. Pixel 10 is mask 0x20 in byte 1; padding bits stay 0.
  const std::size_t lineBytes = (static_cast<std::size_t>(image.width) + 7) / 8;
  std::vector<std::uint8_t> lines(lineBytes * image.height, 0);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.Row(y);
    std::uint8_t* out = lines.data() + lineBytes * y;
    for (int x = 0; x < image.width; ++x) {
      if (row[x] >= 128) {
        out[x / 8] = static_cast<std::uint8_t>(out[x / 8] | (0x80 >> (x % 8)));
      }
    }
  }
  return lines;
}

void StorePage(QX::CMemory& store, QX::ColorDepthType depth, const Raster& image,
               const QX::ImageTransferHeader* header) {
  QX::ImageTransferHeader page = header != nullptr ? *header : PageHeader(depth, image.width, image.height);
  // Depth and size follow the image even when a header is passed, so the header only supplies the
  // other fields.
  page.colorDepth = depth;
  page.width = image.width;
  page.length = image.height;
  const std::vector<std::uint8_t> lines = PageLines(depth, image);
  // This stride must equal the one PageLines produced, so the raster's channels have to fit the
  // depth.
  const std::size_t lineBytes = static_cast<std::size_t>(QX::LineBytes(depth, image.width));
  // A failed ASSERT returns from StorePage only; the caller runs on unless it checks for the
  // failure.
  ASSERT_EQ(store.m_writer.OpenPage(page).code, 0);
  for (int y = 0; y < image.height; ++y) {
    unsigned char* buffer = store.m_writer.GetLine();
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer, lines.data() + lineBytes * y, lineBytes);
    ASSERT_EQ(store.m_writer.SubmitLine().code, 0);
  }
  ASSERT_EQ(store.m_writer.ClosePage().code, 0);
}

Raster CapturedPage(const CaptureReceiver& receiver) {
  Raster image;
  const std::vector<QX::ImageTransferHeader> headers = receiver.Headers();
  if (headers.empty()) {
    return image;
  }
  const QX::ImageTransferHeader& header = headers.back();
  image.width = header.width;
  image.channels = header.colorDepth == QX::eColorDepthRGB24 ? 3 : 1;
  image.pixels = receiver.Bytes();
  // Height comes from the bytes received, not the header's length: 3000 bytes at width 100 in RGB
  // make 10 lines. Zero width gives 0 rather than a division by zero.
  image.height = image.width > 0 ? static_cast<int>(image.pixels.size() / (static_cast<std::size_t>(image.width) * image.channels)) : 0;
  return image;
}

Raster NoiseRaster(int width, int height, int channels, std::uint32_t seed) {
  Raster image{width, height, channels, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  // The standard fixes this generator's sequence, so a seed gives the same image on every
  // platform.
  std::mt19937 random(seed);
  for (std::uint8_t& p : image.pixels) {
    p = static_cast<std::uint8_t>(random() >> 24);
  }
  return image;
}

Raster SmoothRaster(int width, int height, int channels) {
  Raster image{width, height, channels, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.Row(y);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Values stay between 7.5 and 247.5, so they fit a byte without clamping. The periods grow
        // with c, which makes the channels differ.
        const double v = 127.5 + 60.0 * std::sin(x / (23.0 + 7 * c)) + 60.0 * std::cos(y / (31.0 + 5 * c));
        row[x * channels + c] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  return image;
}

}  // namespace qx::testing
