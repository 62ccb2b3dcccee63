#pragma once

// The result of the size detectors and the base class they share. A detector measures
// a page while it streams through, clears its result at OpenPage and sets it at a
// successful ClosePage.

#include <cstdint>

#include "image/filter.h"

namespace QX {

// Edges of the scanned sheet, counted in pixels and lines of an image of dpiX x dpiY
// that starts where the page given to the detector starts.
struct SizeDetectResult {
  std::int32_t left = 0;    // first column of the sheet
  std::int32_t top = 0;     // first line of the sheet
  std::int32_t right = 0;   // right edge column (which one: see the detector)
  std::int32_t bottom = 0;  // last line of the sheet
  std::int32_t dpiX = 0;    // resolution of left and right
  std::int32_t dpiY = 0;    // resolution of top and bottom
  bool found = false;       // a result was determined

  bool operator==(const SizeDetectResult&) const = default;
};

class CFilterSizeDetectBase : public CFilter {
 public:
  ~CFilterSizeDetectBase() override = default;

  // The result of the last page the detector closed; all zero before the first page
  // and after an OpenPage cleared it.
  virtual SizeDetectResult GetResult() const = 0;
};

}  // namespace QX
