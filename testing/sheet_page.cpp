/*
 * Computes a synthetic scan page from a layout given in inches. The constructor turns the layout
 * into pixel sizes and a rotation, Gray decides what lies under one pixel, and FillLine adds noise
 * and tint to write a line. Truth turns the sheet's corners with the same rotation, so the
 * expected box and the drawn pixels agree. Nothing changes after construction, so lines can be
 * asked for in any order.
 */
#include "testing/sheet_page.h"

#include <algorithm>
#include <cmath>

namespace qx::testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Mixes position and seed with wrapping unsigned arithmetic and no stored state, so equal inputs
// give equal noise.
std::uint32_t Hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
  std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

}  // namespace

SheetPage::SheetPage(const SheetPageLayout& layout) : m_layout(layout) {
  m_width = static_cast<int>(std::lround(layout.pageWidth * layout.dpi));
  m_length = static_cast<int>(std::lround(layout.pageLength * layout.dpi));
  const double a = layout.skewDegrees * kPi / 180.0;
  m_cos = std::cos(a);
  m_sin = std::sin(a);
  m_cx = (layout.sheetLeft + layout.sheetWidth / 2) * layout.dpi;
  m_cy = (layout.sheetTop + layout.sheetLength / 2) * layout.dpi;
}

QX::ImageTransferHeader SheetPage::Header() const {
  QX::ImageTransferHeader header = MakeHeader(m_layout.depth, m_width, m_length);
  header.dpiX = m_layout.dpi;
  header.dpiY = m_layout.dpi;
  return header;
}

int SheetPage::Gray(int x, int y) const {
  const double dpi = m_layout.dpi;
  // Distances run from the sheet's centre to the pixel's centre, hence the half pixel.
  const double px = x + 0.5 - m_cx, py = y + 0.5 - m_cy;
  // Back into the sheet's own axes.
  const double u = px * m_cos + py * m_sin, v = -px * m_sin + py * m_cos;
  const double halfW = m_layout.sheetWidth * dpi / 2, halfL = m_layout.sheetLength * dpi / 2;
  if (std::fabs(u) < halfW && std::fabs(v) < halfL) {
    if (m_layout.text) {
      // Rows of marks 0.1 inch high every 0.3 inch, words of 0.4 inch with gaps,
      // starting 0.5 inch inside the sheet.
      const double su = u + halfW - 0.5 * dpi, sv = v + halfL - 0.5 * dpi;
      // At 300 dpi a row is 30 lines high every 90, a word 120 pixels wide every 150. The hash
      // leaves about a quarter of the 15-pixel cells blank. Testing for negatives first keeps the
      // casts to unsigned valid.
      if (su >= 0 && sv >= 0 && su < 2 * halfW - 1.0 * dpi && sv < 2 * halfL - 1.0 * dpi &&
          std::fmod(sv, 0.3 * dpi) < 0.1 * dpi && std::fmod(su, 0.5 * dpi) < 0.4 * dpi &&
          (Hash(static_cast<std::uint32_t>(su / (0.05 * dpi)), static_cast<std::uint32_t>(sv), 7) & 3) != 0) {
        return 40;
      }
    }
    return m_layout.sheet;
  }
  if (m_layout.shadow && u >= halfW && u < halfW + 0.1 * dpi && std::fabs(v) < halfL) {
    // Half the platen's gray at the sheet, the platen's 0.1 inch away.
    const double fade = (u - halfW) / (0.1 * dpi);
    return static_cast<int>(m_layout.platen * (0.5 + 0.5 * fade));
  }
  // Tested last and in page columns, so the strip stays upright under skew and the sheet and
  // shadow cover it.
  if (x < m_layout.borderStrip * dpi) return 10;
  return m_layout.platen;
}

void SheetPage::FillLine(int y, std::uint8_t* out) const {
  const int channels = m_layout.depth == QX::eColorDepthRGB24 ? 3 : 1;
  for (int x = 0; x < m_width; ++x) {
    const int base = Gray(x, y);
    for (int c = 0; c < channels; ++c) {
      const int span = 2 * m_layout.noise + 1;
      // With noise 3 the span is 7: the remainder 0 to 6 becomes -3 to 3. Each channel hashes its
      // own x * 3 + c.
      const int noise =
          static_cast<int>(Hash(static_cast<std::uint32_t>(x * 3 + c), static_cast<std::uint32_t>(y), m_layout.seed) %
                           static_cast<std::uint32_t>(span)) -
          m_layout.noise;
      // A colour sheet slightly warm: blue a little darker than red.
      const int tint = channels == 3 ? (1 - c) * 4 : 0;
      out[x * channels + c] = static_cast<std::uint8_t>(std::clamp(base + noise + tint, 0, 255));
    }
  }
}

Lines SheetPage::AllLines() const {
  const std::size_t bytes = static_cast<std::size_t>(QX::LineBytes(m_layout.depth, m_width));
  Lines lines(static_cast<std::size_t>(m_length), std::vector<std::uint8_t>(bytes));
  for (int y = 0; y < m_length; ++y) FillLine(y, lines[static_cast<std::size_t>(y)].data());
  return lines;
}

SheetTruth SheetPage::Truth(int dpi) const {
  const double halfW = m_layout.sheetWidth * m_layout.dpi / 2, halfL = m_layout.sheetLength * m_layout.dpi / 2;
  // Corners of the turned sheet.
  double minX = 1e18, maxX = -1e18, minY = 1e18, maxY = -1e18;
  for (double su : {-halfW, halfW}) {
    for (double sv : {-halfL, halfL}) {
      // The inverse of the turn in Gray, from sheet axes to page pixels.
      const double x = m_cx + su * m_cos - sv * m_sin, y = m_cy + su * m_sin + sv * m_cos;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  }
  // Pixels whose centre lies inside, then the reduced page's pixels that sample them.
  const int k = std::max(m_layout.dpi / dpi, 1);
  // Rounds up to a sampled pixel: a low edge of 300.0 at k = 3 gives pixel 300, reduced 100.
  const auto first = [k](double low) {
    const int pixel = static_cast<int>(std::ceil(low - 0.5));
    return (pixel + k - 1) / k;
  };
  // Rounds down instead: a high edge of 1500.0 gives pixel 1499, reduced 499, which samples pixel
  // 1497.
  const auto last = [k](double high) {
    const int pixel = static_cast<int>(std::ceil(high - 0.5)) - 1;
    return pixel / k;
  };
  return {first(minX), first(minY), last(maxX), last(maxY)};
}

}  // namespace qx::testing
