/*
 * Draws a synthetic centimetre ruler as several cameras would see it and computes where its marks
 * fall. Rendering and the list of expected centres share one mapping between sheet centimetres and
 * camera pixels and one enumeration of marks, so picture and truth agree. For each camera the dark
 * coverage per column is worked out first, then combined row by row into gray values.
 */
#include "testing/ruler_stripe.h"

#include <algorithm>
#include <cmath>

namespace qx::testing {

namespace {

// Pixels of a sheet centimetre in a camera.
double PixelsPerCm(const RulerStripe& ruler, const RulerCamera& camera) { return ruler.dpi / 2.54 * camera.scale; }

// Sheet position (cm) at camera pixel coordinate u (pixel centres at integers).
double SheetCm(const RulerStripe& ruler, const RulerCamera& camera, double u) {
  // Pixel centres sit at integers, so the camera's left edge is u = -0.5, which maps to originCm.
  // CameraPixel is the inverse, so the half pixel must change in both.
  return camera.originCm + (u + 0.5) / PixelsPerCm(ruler, camera);
}

double CameraPixel(const RulerStripe& ruler, const RulerCamera& camera, double cm) {
  return (cm - camera.originCm) * PixelsPerCm(ruler, camera) - 0.5;
}

// The part of pixel p's span [p - 0.5, p + 0.5) covered by [a, b].
double Cover(int p, double a, double b) {
  // An interval that misses the pixel gives a negative difference, which the clamp turns into 0. A
  // mark over [9.8, 10.6] covers 0.7 of pixel 10 and 0.1 of pixel 11.
  return std::clamp(std::min(b, p + 0.5) - std::max(a, p - 0.5), 0.0, 1.0);
}

bool InGap(const RulerStripe& ruler, double cm) {
  for (const auto& g : ruler.gapsCm)
    if (cm >= g.first && cm < g.second) return true;
  return false;
}

bool InLineGap(const RulerStripe& ruler, int column) {
  for (const auto& g : ruler.lineGaps)
    if (column >= g.first && column < g.second) return true;
  return false;
}

// Mark positions on the sheet that fall inside [from, to] cm.
std::vector<double> MarksBetween(const RulerStripe& ruler, double from, double to) {
  std::vector<double> out;
  // With firstMarkCm 0.5 and from 2.2, k0 is 2 and the first candidate is 2.5 cm. The lower bound
  // 0 below keeps marks from appearing before firstMarkCm.
  const double k0 = std::ceil(from - ruler.firstMarkCm);
  for (double k = std::max(k0, 0.0);; ++k) {
    const double cm = ruler.firstMarkCm + k;
    if (cm > to) break;
    if (!InGap(ruler, cm)) out.push_back(cm);
  }
  return out;
}

}  // namespace

RulerStripe NominalRuler(int dpi, int cameras, int pixels, double overlapCm) {
  RulerStripe ruler;
  ruler.dpi = dpi;
  const double widthCm = pixels * 2.54 / dpi;
  for (int c = 0; c < cameras; ++c) {
    RulerCamera camera;
    camera.pixels = pixels;
    camera.originCm = c * (widthCm - overlapCm);
    ruler.cameras.push_back(camera);
    // With 1000 pixels at 200 dpi a camera sees 12.7 cm; an overlap of 0.7 puts the second origin
    // at 12.0 and the wire at 12.35.
    if (c > 0) ruler.wiresCm.push_back(camera.originCm + overlapCm / 2);
  }
  return ruler;
}

bool RenderRulerStripe(const RulerStripe& ruler, CPicture& picture) {
  int width = 0;
  for (const auto& c : ruler.cameras) width += c.pixels;
  const int height = static_cast<int>(std::lround(ruler.heightInch * ruler.dpi));
  if (!picture.MakePic(ruler.dpi, width, height, PIC_GRAY, ruler.paper, ruler.paper, ruler.paper)) return false;
  for (int c = 0; c < 8; ++c) picture.SetPixCamera(c, c < static_cast<int>(ruler.cameras.size()) ? ruler.cameras[static_cast<std::size_t>(c)].pixels : 0);
  picture.m_bNoCameraPixelInfo = false;
  const int lineTop = static_cast<int>(std::lround(ruler.lineTopInch * ruler.dpi));
  const int lineEnd = lineTop + std::max(1, static_cast<int>(std::lround(ruler.lineThickInch * ruler.dpi)));
  const double markCentre = (ruler.lineTopInch - 0.2) * ruler.dpi;
  const double markHalf = ruler.markLengthInch * ruler.dpi / 2;
  const int markTop = static_cast<int>(std::lround(markCentre - markHalf));
  const int markEnd = static_cast<int>(std::lround(markCentre + markHalf));
  std::uint8_t* data = picture.Data();
  std::vector<double> column;
  int first = 0;
  for (const auto& camera : ruler.cameras) {
    const double ppc = PixelsPerCm(ruler, camera);
    const double markHalfWidth = ruler.markWidthMm / 10.0 * ppc / 2;
    const double wireHalfWidth = ruler.wireWidthMm / 10.0 * ppc / 2;
    column.assign(static_cast<std::size_t>(camera.pixels), 0.0);
    std::vector<double> wires(static_cast<std::size_t>(camera.pixels), 0.0);
    const double from = SheetCm(ruler, camera, -1.0), to = SheetCm(ruler, camera, camera.pixels);
    // The extra centimetre on both sides admits marks centred outside the camera whose edge still
    // reaches into it.
    for (double cm : MarksBetween(ruler, from - 1, to + 1)) {
      const double u = CameraPixel(ruler, camera, cm);
      // The casts truncate, so the range is a pixel wider on both sides; Cover gives 0 for pixels
      // the mark does not touch.
      for (int p = std::max(0, static_cast<int>(u - markHalfWidth) - 1);
           p < camera.pixels && p <= static_cast<int>(u + markHalfWidth) + 1; ++p)
        column[static_cast<std::size_t>(p)] += Cover(p, u - markHalfWidth, u + markHalfWidth);
    }
    for (double cm : ruler.wiresCm) {
      const double u = CameraPixel(ruler, camera, cm);
      for (int p = std::max(0, static_cast<int>(u - wireHalfWidth) - 1);
           p < camera.pixels && p <= static_cast<int>(u + wireHalfWidth) + 1; ++p)
        wires[static_cast<std::size_t>(p)] += Cover(p, u - wireHalfWidth, u + wireHalfWidth);
    }
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = data + static_cast<std::int64_t>(y) * width + first;
      const bool onLine = y >= lineTop && y < lineEnd;
      const bool onMark = y >= markTop && y < markEnd;
      for (int p = 0; p < camera.pixels; ++p) {
        double dark = wires[static_cast<std::size_t>(p)];
        // Line gaps are picture columns, hence first + p; inside one, a wire still shows.
        if (onLine && !InLineGap(ruler, first + p)) dark = 1.0;
        if (onMark) dark += column[static_cast<std::size_t>(p)];
        // A mark crossing a wire can sum above 1, which would push the value past ink.
        dark = std::min(dark, 1.0);
        double v = ruler.paper - (ruler.paper - ruler.ink) * dark;
        // Masking comes last so that no mark, wire or line shows in masked pixels.
        if (p < camera.maskedLeft || p >= camera.pixels - camera.maskedRight) v = 0;
        row[p] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
    first += camera.pixels;
  }
  return true;
}

std::vector<double> RulerMarkCentres(const RulerStripe& ruler, int camera) {
  std::vector<double> out;
  if (camera < 0 || camera >= static_cast<int>(ruler.cameras.size())) return out;
  const RulerCamera& c = ruler.cameras[static_cast<std::size_t>(camera)];
  const double half = ruler.markWidthMm / 10.0 * PixelsPerCm(ruler, c) / 2;
  for (double cm : MarksBetween(ruler, SheetCm(ruler, c, -1.0), SheetCm(ruler, c, c.pixels))) {
    const double u = CameraPixel(ruler, c, cm);
    // Both edges must lie within the unmasked pixels, so a mark cut by the camera's end or its
    // mask is left out even where part of it is drawn.
    if (u - half >= c.maskedLeft - 0.5 && u + half <= c.pixels - c.maskedRight - 0.5) out.push_back(u);
  }
  return out;
}

}  // namespace qx::testing
