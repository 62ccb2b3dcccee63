#pragma once

// Synthetic passes of one known page for the stitcher's tests and benchmark: a page of
// gray rectangles (corners to align by) cut into a left, a right and a centre pass whose
// placement on the page is a known rotation and shift, with sensor noise, spooled through
// the stitch-pages writer as a scan would send them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "formats/stitch_mapper.h"
#include "image/image_transfer.h"

namespace qx::testing {

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
  // Bilinear, white outside.
  float Sample(float x, float y) const {
    const int ix = static_cast<int>(std::floor(x));
    const int iy = static_cast<int>(std::floor(y));
    if (ix < 0 || iy < 0 || ix + 1 >= width || iy + 1 >= height) return 255.0f;
    const float fx = x - static_cast<float>(ix);
    const float fy = y - static_cast<float>(iy);
    return (1 - fx) * (1 - fy) * At(ix, iy) + fx * (1 - fy) * At(ix + 1, iy) + (1 - fx) * fy * At(ix, iy + 1) + fx * fy * At(ix + 1, iy + 1);
  }
};

// Rectangles of 8 to 40 pixels in random grays on a light background, their edges
// softened by a 5 x 5 box blur as a scanner's optics would, so that a pass cut at
// fractional positions shows the page and not interpolation artefacts of hard edges.
// `grain` scales the rectangles for pages of a higher resolution.
inline GrayImage MakeRectanglePage(int width, int height, std::uint32_t seed, int grain = 1) {
  GrayImage page{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 225)};
  std::mt19937 random(seed);
  const int count = width * height / (700 * grain * grain);
  for (int n = 0; n < count; ++n) {
    const int w = grain * (8 + static_cast<int>(random() % 33));
    const int h = grain * (8 + static_cast<int>(random() % 33));
    const int x0 = static_cast<int>(random() % static_cast<std::uint32_t>(width));
    const int y0 = static_cast<int>(random() % static_cast<std::uint32_t>(height));
    const std::uint8_t gray = static_cast<std::uint8_t>(random() % 180);
    for (int y = y0; y < std::min(height, y0 + h); ++y) {
      for (int x = x0; x < std::min(width, x0 + w); ++x) page.pixels[static_cast<std::size_t>(y) * width + x] = gray;
    }
  }
  GrayImage soft = page;
  for (int y = 2; y + 2 < height; ++y) {
    for (int x = 2; x + 2 < width; ++x) {
      int sum = 0;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) sum += page.At(x + dx, y + dy);
      }
      soft.pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>((sum + 12) / 25);
    }
  }
  return soft;
}

// A pass of `width` x `height` usable pixels whose pixel (u, v) shows the page at
// toPage(u, v), with uniform noise of +-`noise`.
inline GrayImage CutPass(const GrayImage& page, const QX::CMapper& toPage, int width, int height, int noise, std::uint32_t seed) {
  GrayImage pass{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
  std::mt19937 random(seed);
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      float X = 0, Y = 0;
      toPage.Map(u, v, &X, &Y);
      const int n = noise > 0 ? static_cast<int>(random() % static_cast<std::uint32_t>(2 * noise + 1)) - noise : 0;
      const float value = page.Sample(X, Y) + static_cast<float>(n);
      pass.pixels[static_cast<std::size_t>(v) * width + u] = static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
    }
  }
  return pass;
}

// Sends a pass as one page into `receiver` (the stitcher): 20 margin columns and 3 margin
// lines around the usable image, turned by 180 degrees when the stitcher reads it back
// turned. In colour a gray g becomes the pixel (g, g, 255 - g).
template <typename Receiver>
QX::ImageTransferResult SendPass(Receiver& receiver, const GrayImage& pass, int dpi, bool turned, bool colour = false) {
  QX::ImageTransferHeader header;
  header.colorDepth = colour ? QX::eColorDepthRGB24 : QX::eColorDepthGray8;
  header.width = pass.width + 20;
  header.length = pass.height + 3;
  header.dpiX = dpi;
  header.dpiY = dpi;
  QX::ImageTransferResult result = receiver.OpenPage(header);
  if (result.Failed()) return result;
  for (int y = 0; y < header.length && !result.Failed(); ++y) {
    std::uint8_t* line = receiver.GetLine();
    for (int x = 0; x < header.width; ++x) {
      int u = x - 20;
      int v = y;
      if (turned) {
        u = header.width - 1 - x;
        v = header.length - 1 - y;
      }
      const std::uint8_t g = (u >= 0 && u < pass.width && v >= 0 && v < pass.height) ? pass.At(u, v) : 99;
      if (colour) {
        line[3 * x] = g;
        line[3 * x + 1] = g;
        line[3 * x + 2] = static_cast<std::uint8_t>(255 - g);
      } else {
        line[x] = g;
      }
    }
    result = receiver.SubmitLine();
  }
  if (result.Failed()) {
    receiver.CancelPage();
    return result;
  }
  return receiver.ClosePage();
}

inline QX::CMapper Rigid(double degrees, float shiftX, float shiftY) {
  const double a = degrees * 3.14159265358979323846 / 180.0;
  return QX::CMapper(static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a)), shiftX, shiftY);
}

}  // namespace qx::testing
