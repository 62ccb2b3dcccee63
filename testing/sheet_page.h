#pragma once

// Test pages for the size detectors with a known truth: a bright sheet, possibly
// skewed, on a darker noisy platen, at a given resolution and depth, optionally with a
// dark strip along the page's left border, lines of text-like marks on the sheet and a
// shadow along the sheet's right edge. Pixels are a function of their position only,
// so a page can be played line by line in any size.

#include <cstdint>
#include <vector>

#include "image/image_transfer.h"
#include "testing/line_feeder.h"

namespace qx::testing {

struct SheetPageLayout {
  int dpi = 300;
  QX::ColorDepthType depth = QX::eColorDepthGray8;  // gray 8 or RGB 24
  // Page and sheet in inches; the sheet rectangle before it is turned about its centre.
  double pageWidth = 6.0, pageLength = 8.0;
  double sheetLeft = 1.0, sheetTop = 1.0, sheetWidth = 4.0, sheetLength = 6.0;
  double skewDegrees = 0.0;  // clockwise, 0 to 1.5
  int platen = 60;           // gray of the platen
  int sheet = 225;           // gray of the sheet
  int noise = 3;             // noise of every pixel: -noise .. +noise
  double borderStrip = 0.0;  // inches of a black strip along the page's left border
  bool text = false;         // rows of dark marks inside the sheet
  bool shadow = false;       // a shadow along the sheet's right edge, fading out over 0.1 inch
  std::uint32_t seed = 1;
};

// The sheet's bounding box in pixels and lines: the first and the last column and line
// whose centre lies on the sheet.
struct SheetTruth {
  int left = 0, top = 0, right = 0, bottom = 0;
};

class SheetPage {
 public:
  explicit SheetPage(const SheetPageLayout& layout);

  int Width() const { return m_width; }
  int Length() const { return m_length; }
  QX::ImageTransferHeader Header() const;
  // Line y in the page's depth.
  void FillLine(int y, std::uint8_t* out) const;
  Lines AllLines() const;
  // The truth at the page's resolution, or on the page reduced to `dpi` by nearest
  // sampling (pixel c of the reduced page is pixel c x page dpi / dpi of the page); the
  // page's resolution must be a multiple of `dpi`.
  SheetTruth Truth(int dpi) const;

 private:
  // Gray of the pixel at (x, y) before noise, and whether it is on the sheet.
  int Gray(int x, int y) const;

  SheetPageLayout m_layout;
  int m_width = 0, m_length = 0;
  double m_cos = 1, m_sin = 0, m_cx = 0, m_cy = 0;  // the turn, about the sheet's centre in pixels
};

}  // namespace qx::testing
