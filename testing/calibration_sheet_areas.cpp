/*
 * Works out the reflectance of one sheet point from layered areas and column defects, and packs a
 * scanner's sub-segment layout into a reply. Areas set the base value first; defects then scale it
 * or mark the column as stuck.
 */
#include "testing/calibration_sheet_areas.h"

#include <cstdint>

namespace qx::testing {

double CalibrationSheetAreas::Reflectance(double y, int column, int colour, Column& state) const {
  state = Column::kLit;
  double r = paper;
  // There is no early exit, so the last matching area wins; bounds are half-open, so adjoining
  // areas never both claim a row.
  for (const SheetArea& a : areas)
    if (y >= a.top && y < a.top + a.height) r = a.reflectance;
  const int lit = colour == 3 ? 1 : colour;
  // Overlapping defects multiply: 0.85 under two factors of 0.5 gives 0.2125. A stuck state leaves
  // r as it is, and the last one listed wins.
  for (const SheetDefect& d : defects) {
    if (column < d.column || column >= d.column + d.width || y < d.top || y >= d.top + d.height) continue;
    switch (d.kind) {
      case SheetDefectKind::kDust:
      case SheetDefectKind::kScratch:
      case SheetDefectKind::kLevelStripe: r *= d.factor; break;
      case SheetDefectKind::kColourStripe:
        if (lit == d.channel) r *= d.factor;
        break;
      case SheetDefectKind::kSaturated: state = Column::kSaturated; break;
      case SheetDefectKind::kDead: state = Column::kDead; break;
    }
  }
  return r;
}

CalibrationSheetAreas CalibrationSheetAreas::WhiteThenBlack(double whiteTop, double whiteHeight, double blackHeight,
                                                            double white, double black) {
  CalibrationSheetAreas sheet;
  sheet.areas.push_back({whiteTop, whiteHeight, white});
  sheet.areas.push_back({whiteTop + whiteHeight, blackHeight, black});
  return sheet;
}

Bytes SubsegmentLayoutReply(const std::vector<std::vector<int>>& countsPerCamera, int segments, int subsegments) {
  Bytes out;
  const auto put = [&out](int v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  put(static_cast<int>(countsPerCamera.size()));
  put(segments);
  put(subsegments);
  for (std::size_t c = 0; c < countsPerCamera.size(); ++c) {
    put(static_cast<int>(c));
    // Missing counts go out as 0 and surplus ones are dropped, so each camera's record keeps the
    // same length.
    for (int i = 0; i < segments * subsegments; ++i)
      put(i < static_cast<int>(countsPerCamera[c].size()) ? countsPerCamera[c][static_cast<std::size_t>(i)] : 0);
  }
  return out;
}

}  // namespace qx::testing
