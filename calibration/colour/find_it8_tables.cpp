// The diagnostic tables of a recognition: frame corners, fiducials, patch centres and
// mean colours, tab-separated.

#include <cstdio>

#include "calibration/colour/find_it8.h"
#include "runtime/whole_file.h"

namespace {

// Both tables open with these eleven lines: the title, a blank line, the column heads, then four
// corners and four fiducials. Coordinates are written as they stand, so a corner left at -1 shows
// as -1.
void WritePoints(std::FILE* file, const CFindIT8& it8) {
  std::fprintf(file, "IT8Points\n");
  std::fprintf(file, "\n---Name---\tx(pix)\ty(pix)\n");
  for (const IT8Point& p : it8.m_ptBlackCorners) std::fprintf(file, "IT8Corner\t%5d\t%5d\n", p.x, p.y);
  for (const IT8Point& p : it8.m_ptFiducialCorners) std::fprintf(file, "IT8Fidus\t%5d\t%5d\n", p.x, p.y);
}

// `format` is the row's line: its label, row, column, centre and RGB.
void WritePatch(std::FILE* file, const CFindIT8& it8, const char* format, int row, int column) {
  // Row and column index the finder's arrays unchecked, so callers keep to rows 0 to 15 and
  // columns 0 to 23. The format has to take four ints and then three doubles in this order.
  const IT8Point& centre = it8.m_ptPatchCenter[row][column];
  const double* rgb = it8.m_dRGB[row][column];
  std::fprintf(file, format, row, column, centre.x, centre.y, rgb[0], rgb[1], rgb[2]);
}

}  // namespace

void CFindIT8::SaveResult(const char* path) const {
  if (path == nullptr) return;
  CWholeFile out;
  if (!out.Create(path)) return;
  std::FILE* file = out.Stream();
  WritePoints(file, *this);
  std::fprintf(file, "\n---Name---\tRow\tColumn\tx(pix)\ty(pix)\tRed\tGreen\tBlue\n");
  // Every fourth column is left out: a sample of the colour patches.
  for (int column = 1; column <= 12; ++column) {
    // Columns 1-3, 5-7 and 9-11 remain, which with 12 rows makes 108 lines, written column by
    // column.
    if (column % 4 == 0) continue;
    for (int row = 1; row <= 12; ++row) WritePatch(file, *this, "IT8Measure\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", row, column);
  }
  std::fprintf(file, "\n");
  WritePatch(file, *this, "IT8WhitePatchA\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", 14, 0);
  WritePatch(file, *this, "IT8WhitePatchB\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", 15, 0);
  WritePatch(file, *this, "IT8BlackPatchA\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", 14, 23);
  WritePatch(file, *this, "IT8BlackPatchB\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", 15, 23);
  std::fprintf(file, "\n");
  // The two gray rows alternate, 14 before 15, which gives 48 lines. Columns 0 and 23 repeat the
  // white and black patches written above.
  for (int column = 0; column <= 23; ++column) {
    WritePatch(file, *this, "IT8GrayScale\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", 14, column);
    WritePatch(file, *this, "IT8GrayScale\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", 15, column);
  }
  out.Commit(false);
}

void CFindIT8::SaveResult_Vertical_All(const char* path, const char* reference) const {
  if (path == nullptr) return;
  CWholeFile out;
  if (!out.Create(path)) return;
  std::FILE* file = out.Stream();
  if (reference != nullptr) std::fprintf(file, "IT8 Reference file : %s\n\n", reference);
  WritePoints(file, *this);
  std::fprintf(file, "\n\n---Name---\tCell\tRow\tColumn\tx(pix)\ty(pix)\tRed\tGreen\tBlue\n");
  for (int column = 1; column <= 22; ++column)
    for (int row = 1; row <= 12; ++row) {
      const IT8Point& centre = m_ptPatchCenter[row][column];
      const double* rgb = m_dRGB[row][column];
      // 64 + row is the ASCII code of the cell's letter: row 1 gives 65, 'A', and row 12 gives 76,
      // 'L'. Row 2, column 3 is therefore cell B3.
      std::fprintf(file, "IT8Measure\t%c%d\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", 64 + row, column, row, column,
                   centre.x, centre.y, rgb[0], rgb[1], rgb[2]);
    }
  for (int column = 0; column <= 23; ++column) {
    // Only gray row 14 is listed here, one line for each GS name; row 15 appears in the table of
    // SaveResult.
    const IT8Point& centre = m_ptPatchCenter[14][column];
    const double* rgb = m_dRGB[14][column];
    std::fprintf(file, "IT8GrayScale\tGS%d\t%2d\t%2d\t%5d\t%5d\t%5.2f\t%5.2f\t%5.2f\n", column, 14, column, centre.x,
                 centre.y, rgb[0], rgb[1], rgb[2]);
  }
  out.Commit(false);
}
