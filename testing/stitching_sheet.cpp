#include "testing/stitching_sheet.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/byte_order.h"
#include "testing/camera_picture.h"

namespace qx::testing {

namespace {

// The share of a window `blur` wide centred at c that lies inside [from, to): a pixel
// sampled through an optical blur of that width. A blur of 1 is the pixel's own area; a
// wider one turns every edge into a straight ramp across more than two pixels, which the
// sub-pixel edge rule follows exactly.
double Cover(double c, double blur, double from, double to) {
  return std::max(0.0, std::min(c + blur / 2, to) - std::max(c - blur / 2, from)) / blur;
}

double At(const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }

struct Geometry {
  int width = 0;
  int height = 0;
  std::vector<int> cameraOf;   // per picture column
  std::vector<double> shiftX;  // per camera: sheet column = picture column - shiftX
  std::vector<double> shiftY;  // per camera: sheet row = picture row - shiftY
  std::vector<double> seams;   // sheet column of each seam
};

Geometry Layout(const StitchingSheet& s) {
  Geometry g;
  const std::size_t cameras = s.cameraPixels.size();
  for (int pixels : s.cameraPixels) g.width += pixels;
  g.height = static_cast<int>(s.heightInch * s.dpi);
  double x = 0.0, y = 0.0;
  int start = 0;
  for (std::size_t c = 0; c < cameras; ++c) {
    if (c > 0) {
      x += At(s.overlap, c - 1);
      y -= At(s.alignment, c - 1);
      g.seams.push_back(start - x + At(s.overlap, c - 1) / 2.0);
    }
    g.shiftX.push_back(x);
    g.shiftY.push_back(y);
    for (int i = 0; i < s.cameraPixels[c]; ++i) g.cameraOf.push_back(static_cast<int>(c));
    start += s.cameraPixels[c];
  }
  return g;
}

void Render(const StitchingSheet& s, const Geometry& g, std::uint8_t* out) {
  const double R = s.dpi;
  const double lineTop = s.lineTop >= 0 ? s.lineTop : R;
  const double lineThick = s.lineThick > 0 ? s.lineThick : R / 50.0;
  const double drop = s.diagonalDrop > 0 ? s.diagonalDrop : 0.26 * R;
  const double diagonalThick = s.diagonalThick > 0 ? s.diagonalThick : R / 50.0;
  const double half = s.diagonalHalf > 0 ? s.diagonalHalf : R / 10.0;
  const double pitch = s.verticalPitch > 0 ? s.verticalPitch : R / 2.54;
  const double firstSeam = g.seams.empty() ? g.width / 2.0 : g.seams.front();
  const double phase = s.verticalPhase >= 0 ? s.verticalPhase : firstSeam - pitch / 2.0 - s.verticalWidth / 2.0;
  // Vertical lines stand above the horizontal line, centred R / 5 above it, R / 4 long.
  const double verticalBottom = lineTop - R / 5.0 + R / 8.0;
  const double verticalTop = verticalBottom - R / 4.0;
  for (int x = 0; x < g.width; ++x) {
    const int c = g.cameraOf[static_cast<std::size_t>(x)];
    const double sx = x - g.shiftX[static_cast<std::size_t>(c)];
    // The diagonal nearest this column, if it reaches it.
    double diagonalBase = -1e9;
    for (const std::vector<double>* centres : {&g.seams, &s.extraDiagonals})
      for (double seam : *centres)
        if (std::fabs(sx + 0.5 - seam) <= half) diagonalBase = lineTop + drop + (sx + 0.5 - seam);
    double verticalCover = 0.0;
    if (s.verticalLines) {
      const double k = std::floor((sx - phase) / pitch);
      for (double j = k - 1; j <= k + 1; ++j) {
        const double left = phase + j * pitch;
        verticalCover = std::max(verticalCover, Cover(sx + 0.5, s.blur, left, left + s.verticalWidth));
      }
    }
    for (int y = 0; y < g.height; ++y) {
      const double sy = y - g.shiftY[static_cast<std::size_t>(c)] + 0.5;
      double cover = Cover(sy, s.blur, lineTop, lineTop + lineThick);
      cover = std::max(cover, Cover(sy, s.blur, diagonalBase, diagonalBase + diagonalThick));
      if (verticalCover > 0) cover = std::max(cover, verticalCover * Cover(sy, 1.0, verticalTop, verticalBottom));
      cover = std::min(cover, 1.0);
      out[static_cast<std::size_t>(y) * g.width + x] =
          static_cast<std::uint8_t>(std::lround(s.white - (s.white - s.black) * cover));
    }
  }
}

}  // namespace

bool RenderStitchingSheet(const StitchingSheet& sheet, CPicture& picture) {
  const Geometry g = Layout(sheet);
  if (!AllocateCameraPicture(sheet.cameraPixels, g.height, sheet.dpi, picture)) return false;
  Render(sheet, g, picture.Data());
  return true;
}

std::vector<std::uint8_t> StitchingSheetBytes(const StitchingSheet& sheet) {
  const Geometry g = Layout(sheet);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(g.width) * g.height);
  Render(sheet, g, bytes.data());
  return bytes;
}

void DescribeSheetScanner(const SheetScannerPages& p, CScanner& scanner) {
  std::vector<std::uint8_t> c0(255, 0), c1(255, 0), c3(255, 0), c4(255, 0);
  for (auto* page : {&c0, &c1, &c3, &c4}) (*page)[3] = 250;
  QX::PutBe32(&c0[60], static_cast<std::uint32_t>(p.generation));
  QX::PutBe32(&c1[4], p.cis ? 7u : 2u);
  c1[19] = static_cast<std::uint8_t>(p.cameras);
  QX::PutBe32(&c1[24], static_cast<std::uint32_t>(p.transfer));
  QX::PutBe32(&c1[28], static_cast<std::uint32_t>(std::lround(p.widthInch * 1200)));
  c1[66] = 80;
  c1[124] = p.software ? 1 : 0;
  for (std::size_t b = 0; b < p.modeDpis.size() && b < 8; ++b) {
    c1[125] = static_cast<std::uint8_t>(c1[125] | 1u << b);
    QX::PutBe16(&c1[135 + 2 * b], static_cast<std::uint16_t>(p.modeDpis[b]));
  }
  c1[128] = static_cast<std::uint8_t>(p.family);
  QX::PutBe32(&c3[8], static_cast<std::uint32_t>(p.dpi));
  QX::PutBe32(&c4[36], 256);
  scanner.m_InquiryPages.SetBuffer(0xC0, c0);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  scanner.m_InquiryPages.SetBuffer(0xC4, c4);
}

}  // namespace qx::testing
