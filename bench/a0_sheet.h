#pragma once

// The A0 page (33.1 x 46.8 inches) of the size detection and smoothing benchmarks, at
// 300 dpi (9933 x 14043 pixels): a sheet lying a little skewed on the platen of a page of
// the same size, with text.

#include "testing/sheet_page.h"

namespace qx::bench {

inline qx::testing::SheetPageLayout A0SheetLayout(QX::ColorDepthType depth = QX::eColorDepthGray8) {
  qx::testing::SheetPageLayout layout;
  layout.dpi = 300;
  layout.depth = depth;
  layout.pageWidth = 33.11;
  layout.pageLength = 46.81;
  layout.sheetLeft = 1.0;
  layout.sheetTop = 1.0;
  layout.sheetWidth = 31.0;
  layout.sheetLength = 44.0;
  layout.skewDegrees = 0.5;
  layout.text = true;
  return layout;
}

}  // namespace qx::bench
