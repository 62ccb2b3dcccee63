#pragma once

// A synthetic scan of a calibration sheet's bar-code strip: a white gray picture with the
// bar code's cells drawn as the encoder sets them (the frame rows dark), optionally with
// a size marker at the top of rows 1 to 18 just outside both edges. Sizes are in inches.
// With a colour distortion the sheet is drawn in RGB: the gray of paper and ink taken as
// an RGB triple through the 3 x 3 matrix (row i gives channel i), clipped and rounded.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "calibration/toolkit/orm_bar_code.h"
#include "calibration/toolkit/picture.h"

namespace qx::testing {

struct BarCodeSheet {
  int resolution = 200;
  double widthInch = 4.0;
  double heightInch = 2.0;
  double left = 0.5;  // the bar code's left edge
  double top = 0.4;   // the bar code's top edge
  double cellWidth = 0.06;
  double cellHeight = 0.06;
  bool markers = true;
  std::uint8_t paper = 230;
  std::uint8_t ink = 30;
  const double* distortion = nullptr;  // nine values, row-major; null: a gray picture
};

// A gray level through the sheet's distortion, as the three bytes drawn.
inline void BarCodeSheetColour(const BarCodeSheet& sheet, std::uint8_t level, std::uint8_t* rgb) {
  for (int i = 0; i < 3; ++i) {
    double v = level;
    if (sheet.distortion != nullptr)
      v = level * (sheet.distortion[3 * i] + sheet.distortion[3 * i + 1] + sheet.distortion[3 * i + 2]);
    rgb[i] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
  }
}

// Draws the encoded cells of `code` (dark where below its threshold) into a new picture.
inline bool DrawBarCodeSheet(const BarCodeSheet& sheet, const COrmBarCode& code, CPicture& picture) {
  std::uint8_t paper[3], ink3[3];
  BarCodeSheetColour(sheet, sheet.paper, paper);
  BarCodeSheetColour(sheet, sheet.ink, ink3);
  const PICTURE_DATA kind = sheet.distortion != nullptr ? PIC_RGB : PIC_GRAY;
  if (!picture.MakePic(sheet.resolution, sheet.widthInch, sheet.heightInch, kind, paper[0], paper[1], paper[2]))
    return false;
  for (int r = 0; r < COrmBarCode::kRows; ++r)
    for (int c = 0; c < COrmBarCode::kColumns; ++c)
      if (code.GetCell(r, c) < code.GetThreshold())
        picture.Rectangle(sheet.left + c * sheet.cellWidth, sheet.top + r * sheet.cellHeight, sheet.cellWidth,
                          sheet.cellHeight, ink3[0], ink3[1], ink3[2]);
  if (sheet.markers) {
    const double width = sheet.cellWidth / 2;
    const double right = sheet.left + COrmBarCode::kColumns * sheet.cellWidth;
    for (int r = 1; r <= 18; ++r) {
      const double y = sheet.top + r * sheet.cellHeight;
      picture.Rectangle(sheet.left - width, y, width, sheet.cellHeight / 3, ink3[0], ink3[1], ink3[2]);
      picture.Rectangle(right, y, width, sheet.cellHeight / 3, ink3[0], ink3[1], ink3[2]);
    }
  }
  return true;
}

// Encodes the fields into a fresh code (threshold 100) and draws the sheet.
inline bool DrawBarCodeSheet(const BarCodeSheet& sheet, const BarCodeData& data, CPicture& picture) {
  COrmBarCode code;
  code.Reset();
  if (!code.WriteData(data)) return false;
  return DrawBarCodeSheet(sheet, code, picture);
}

}  // namespace qx::testing
