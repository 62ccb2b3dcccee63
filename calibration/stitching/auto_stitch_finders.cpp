// Finders of the stitching sheet's printed features in the gray picture: the horizontal
// line, the 45-degree diagonals across each seam and the rows of vertical lines, each to a
// fraction of a pixel. A pixel is dark below the gray pivot. Pixels outside the picture or
// the bytes received are never read: a search that would need one finds nothing there.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "calibration/stitching/auto_stitch.h"
#include "calibration/toolkit/calibration_log.h"

namespace {

// The sub-pixel edge where a run starting at s ends its light lead-in, and where one
// ending at e (first light pixel) leaves the dark; the pixels either side differ by
// construction, the guards keep a flat pair from dividing by zero.
double StartEdge(int s, int before, int at, int pivot) {
  // Whole numbers are pixel centres. With s = 200, before = 220, at = 20 and pivot = 120 the edge
  // is 199 + 100 / 200 = 199.5.
  return before == at ? s - 0.5 : (s - 1) + static_cast<double>(before - pivot) / (before - at);
}
double EndEdge(int e, int last, int after, int pivot) {
  // The same line ending at e = 204, with 20 before 220, gives 203 + 100 / 200 = 203.5; the mean
  // of both edges, 201.5, is the centre of rows 200 to 203.
  return after == last ? e - 0.5 : (e - 1) + static_cast<double>(pivot - last) / (after - last);
}

}  // namespace

// On false v is left untouched, and callers rely on it: the diagonal's profile presets 255 so that
// an unreadable pixel counts as light.
bool CAutoStitch::Pixel(int x, int y, int& v) const {
  const CPicture& p = m_Pic;
  if (p.m_PicData != PIC_GRAY || p.Data() == nullptr || x < 0 || y < 0 || x >= p.m_iWidth || y >= p.m_iHeight)
    return false;
  // Computed in 64 bits so that a large picture cannot overflow the index. The height alone is not
  // enough of a check, since fewer bytes may have been received than the rows need.
  const std::int64_t at = std::int64_t{y} * p.m_iWidth + x;
  if (at >= p.m_iReceived || at >= p.m_iLength) return false;
  v = p.Data()[at];
  return true;
}

// Seams count from 0; -1 marks a seam outside the range, and callers test for it before deriving
// other columns from the result.
int CAutoStitch::SeamColumn(int seam) {
  if (seam < 0 || seam >= kSeams) return -1;
  return m_Pic.PixSumCameras(seam) + m_Scanner.GetStitchOffset(kScanModeGray);
}

bool CAutoStitch::FindGrayPivot() {
  int from = m_Pic.m_iWidth / 3 - 50, to = m_Pic.m_iWidth / 3 + 50;
  if (m_Pic.m_BiC[0] != 0 && m_Pic.m_BiC[1] > 250) {
    from = m_Pic.m_BiC[0] + 150;
    to = m_Pic.m_BiC[0] + 250;
  }
  // Clamped before the cast, because a value outside 0 to 255 would otherwise wrap into a
  // plausible but wrong pivot.
  m_iGrayPivot = static_cast<std::uint8_t>(std::clamp(m_Pic.FindGrayPivot(from, to, 75, 5), 0, 255));
  Log_Msg_Format(false, "m_iGrayPivot = %d", m_iGrayPivot);
  return true;
}

// Accepts a row only if R / 8 adjacent pixels from column rightwards are all dark, 25 at 200 dpi,
// so a narrow vertical or diagonal stroke does not pass for the horizontal line. row is written
// only on success.
bool CAutoStitch::FindHorizontalLineAtPixelColumn(int column, int& row) {
  const int R = Resolution();
  const int segment = R / 8;
  const int start = m_bCMPattern ? R / 20 : R / 2;
  const int last = m_Pic.m_iHeight - 1;
  if (R < 1 || last < 0 || start >= last) return false;
  const auto darkSegment = [&](int y) {
    for (int i = 0; i < segment; ++i) {
      int v = 0;
      if (!Pixel(column + i, y, v) || v > m_iGrayPivot) return false;
    }
    return true;
  };
  // These scanners are searched from the bottom up, so the row returned is the line's last dark
  // row instead of its first. Callers therefore have to look to both sides of it.
  if (m_Scanner.IsSorrelOrHarlo()) {
    for (int y = last; y > start; --y)
      if (darkSegment(y)) return row = y, true;
    return false;
  }
  for (int y = std::max(start, 0); y <= last; ++y)
    if (darkSegment(y)) return row = y, true;
  return false;
}

// Returns the line's centre as a fractional row, or -1.0. The rough search gives a row near the
// line, then the single pixel column is walked for a dark run of acceptable thickness, whose two
// edges are averaged.
double CAutoStitch::FindHorizontalLine(int seam, _eOrmSide side, int distance) {
  const int R = Resolution();
  const int seamColumn = SeamColumn(seam);
  // The left column is set back so that the whole dark segment stays left of the seam: for a seam
  // at 600, 200 dpi and distance 0 it starts at 564 and ends at 588.
  const int column = side != eOrmSideLeft ? seamColumn + distance : seamColumn - 1 - distance - R / 8 - 10;
  int rough = 0;
  if (seamColumn < 0 || !FindHorizontalLineAtPixelColumn(column, rough)) return -1.0;
  const int pivot = m_iGrayPivot;
  const int end = rough + R / 24;
  int y = rough - R / 24;
  while (y < end) {
    int v = 0;
    // The start of a dark run.
    while (y < end && (!Pixel(column, y, v) || v >= pivot)) ++y;
    if (y >= end) break;
    const int s = y;
    while (y < end && Pixel(column, y, v) && v <= pivot) ++y;
    // A run still dark at the window's end has no measurable lower edge, so it counts as not
    // found.
    if (y >= end) break;
    const int e = y;
    const int length = e - s;
    // Runs at or below the lower limit, or exactly at the upper one, are skipped and the search
    // goes on below them. At 200 dpi 2 and 6 rows are passed over silently, while 1 row is also
    // logged.
    if (length <= R / 100 || length == R / 33) {
      if (length < R / 100) {
        Log_Msg("Fail Min Horizontal line pixel width", false);
        Log_Msg_Format(false, "iStartPixRow = %d   iEndPixRow = %d", s, e);
      }
      continue;
    }
    // A run that is too thick ends the search at once, unlike one that is too thin.
    if (length > R / 33) {
      Log_Msg("Fail Max Horizontal line pixel width", false);
      return -1.0;
    }
    int before = 0, at = 0, lastDark = 0, after = 0;
    if (!Pixel(column, s - 1, before) || !Pixel(column, s, at) || !Pixel(column, e - 1, lastDark) ||
        !Pixel(column, e, after))
      continue;
    const double top = StartEdge(s, before, at, pivot);
    const double bottom = EndEdge(e, lastDark, after, pivot);
    (side != eOrmSideLeft ? m_dLineWidthRight : m_dLineWidthLeft)[seam] = bottom - top;
    return (top + bottom) / 2.0;
  }
  return -1.0;
}

// The centre is an index into the profile, not a picture row. The run must have a light pixel on
// both sides within the profile, otherwise centre stays unchanged.
bool CAutoStitch::FindCenterOfLine(const unsigned char* profile, int length, double& centre) {
  if (profile == nullptr || length < 2) return false;
  const int pivot = m_iGrayPivot;
  int s = 0;
  while (s < length && profile[s] >= pivot) ++s;
  // The start edge needs the light pixel before the run: a run at the very first index
  // has none and is not measured.
  if (s >= length || s == 0) return false;
  int e = s;
  while (e < length && profile[e] <= pivot) ++e;
  if (e >= length) return false;
  centre = (StartEdge(s, profile[s - 1], profile[s], pivot) + EndEdge(e, profile[e - 1], profile[e], pivot)) / 2.0;
  return true;
}

double CAutoStitch::FindDiagonalLine(int seam, _eOrmSide side) {
  const int column = SeamColumn(seam);
  if (column < 0) return -1.0;
  return FindDiagonalLine_Impl(column, side);
}

// Finds where the diagonal crosses the given column, averaged over up to five neighbouring
// columns. For a seam the left side must run first: it leaves its row in m_iDiagonalRow, from
// which the right side starts.
double CAutoStitch::FindDiagonalLine_Impl(int column, _eOrmSide side) {
  const int R = Resolution();
  const bool right = side != eOrmSideLeft;
  int rough = 0;
  int examined = column;
  int start = 0;
  if (right) {
    if (!FindHorizontalLineAtPixelColumn(column, rough)) return -1.0;
    start = rough + 4 * R / 25;
    // Starting R / 25 rows above the left side's result, 8 at 200 dpi, skips dark specks between
    // the horizontal line and the diagonal that a search from the line would stop at.
    if (m_iDiagonalRow >= 1) start = m_iDiagonalRow - R / 25;
  } else {
    examined = column - 1;
    if (!FindHorizontalLineAtPixelColumn(column - 1 - R / 8 - 10, rough)) return -1.0;
    start = rough + 4 * R / 25;
  }
  if (start < 0) {
    m_iReadyState = 7;
    return -1.0;
  }
  const int last = m_Pic.m_iHeight - 1;
  int y = start;
  int v = 0;
  while (y <= last && Pixel(examined, y, v) && v > m_iGrayPivot) ++y;
  if (y > last || !Pixel(examined, y, v)) return -1.0;
  // d is the last light row above the dark, and the window reaches R / 25 rows either side of it.
  const int d = y - 1;
  const int top = d - R / 25;
  const int bottom = std::min(d + R / 25, last);
  if (d < 0 || top < 0) {
    m_iReadyState = 7;
    return -1.0;
  }
  if (bottom <= top) return -1.0;
  // The column's pixels of the window, for the check that a line lies in it.
  constexpr int kProfile = 512;
  unsigned char profile[kProfile];
  const int length = std::min(bottom - top + 1, kProfile);
  for (int i = 0; i < length; ++i) {
    int p = 255;
    Pixel(examined, top + i, p);
    profile[i] = static_cast<unsigned char>(p);
  }
  // The diagonal falls one row per column to the right, so the window moves down when stepping
  // right and up when stepping left, always away from the seam.
  const int step = right ? 1 : -1;
  double sum = 0.0;
  int found = 0;
  for (int k = 0; k < 5; ++k) {
    double centre = 0.0;
    if (m_Pic.FindCenterOfHorizontalLine(examined + k * step, top + k * step, bottom + k * step, m_iGrayPivot, centre,
                                         0)) {
      // Taking k * step off again brings each centre back to the examined column: for k = 3 a
      // centre of 255 on the right, or 249 on the left, both become 252.
      sum += centre - k * step;
      ++found;
    }
  }
  double check = 0.0;
  // The examined column must itself show a complete dark run; the value in check is not used
  // further.
  if (found == 0 || !FindCenterOfLine(profile, length, check)) {
    m_iReadyState = 7;
    return -1.0;
  }
  const double result = sum / found;
  // The right side clears the row once it has succeeded, so that the next seam cannot start from
  // this one's diagonal.
  m_iDiagonalRow = right ? -1 : static_cast<int>(std::lround(result));
  return result;
}

// Tells a vertical line from a speck by counting dark pixels in the column: at 200 dpi more than
// 33 of the 51 rows around y must be dark.
bool CAutoStitch::VerticalLineAt(int x, int y) const {
  const int R = Resolution();
  int from = y - R / 8, to = y + R / 8;
  if (from < 0) {
    // Near the top the window is shifted, not cut, so the threshold still applies to the same
    // number of rows.
    from = 0;
    to = 2 * (R / 8);
  }
  int dark = 0;
  for (int row = from; row <= to; ++row) {
    int v = 0;
    if (Pixel(x, row, v) && v < m_iGrayPivot) ++dark;
  }
  return dark > R / 6;
}

// Measures the first dark run between from and to along row y, as a fractional column. A run that
// does not end by to is refused.
bool CAutoStitch::CentreOfDarkRun(int y, int from, int to, double& centre) const {
  const int pivot = m_iGrayPivot;
  int v = 0;
  int s = from;
  while (s <= to && (!Pixel(s, y, v) || v >= pivot)) ++s;
  int e = s;
  while (e <= to && Pixel(e, y, v) && v <= pivot) ++e;
  int before = 0, at = 0, lastDark = 0, after = 0;
  if (s > to || e > to || !Pixel(s - 1, y, before) || !Pixel(s, y, at) || !Pixel(e - 1, y, lastDark) ||
      !Pixel(e, y, after))
    return false;
  centre = (StartEdge(s, before, at, pivot) + EndEdge(e, lastDark, after, pivot)) / 2.0;
  return true;
}

// The results are the side's array and count, both cleared first; the return value is false on
// every path.
bool CAutoStitch::FindVerticalLines(int seam, _eOrmSide side) {
  const int R = Resolution();
  const bool right = side != eOrmSideLeft;
  double* lines = right ? m_dVerticalLinesRight : m_dVerticalLinesLeft;
  int& count = right ? m_iCountVerticalLinesRight : m_iCountVerticalLinesLeft;
  std::fill(lines, lines + kMaxVerticalLines, 0.0);
  count = 0;
  const int seamColumn = SeamColumn(seam);
  if (seamColumn < 0 || R < 1) return false;
  const int x0 = right ? seamColumn : seamColumn - 1;
  int rough = 0;
  if (!FindHorizontalLineAtPixelColumn(right ? x0 : x0 - R / 8 - 10, rough)) return false;
  // The lines are sampled R / 5 rows above the horizontal line, 40 at 200 dpi, clear of its own
  // dark rows.
  const int y = rough - R / 5;
  if (y < 0) return false;
  const int from = right ? x0 + R / 24 : x0 - R;
  const int to = right ? x0 + R : x0 - R / 24;
  for (int x = from; x <= to; ++x) {
    int v = 0;
    if (!Pixel(x, y, v) || v >= m_iGrayPivot || !VerticalLineAt(x, y)) continue;
    double centre = 0.0;
    if (CentreOfDarkRun(y, x - R / 50, x + R / 50, centre)) {
      // Storing stops at the array's capacity but counting does not, so the count can exceed the
      // number of centres held.
      if (count < kMaxVerticalLines) {
        lines[count] = centre;
        Log_Msg_Format(false, right ? "m_dVerticalLinesRight[%d] = %6.2f" : "m_dVerticalLinesLeft[%d] = %6.2f",
                       count, centre);
      }
      ++count;
    }
    // With the loop's own ++x this advances R / 50 columns, 4 at 200 dpi. Below 50 dpi the
    // quotient is 0, and without the max the loop would stay on the same x forever.
    x += std::max(R / 50, 1) - 1;
  }
  return false;
}

bool CAutoStitch::FindAllVerticalLines() {
  const int R = Resolution();
  int rough = 0;
  // If no line is found here, the count and centres of an earlier call remain.
  if (R < 1 || !FindHorizontalLineAtPixelColumn(100, rough)) return false;
  m_iCountAllVerticalLines = 0;
  const int y = rough - R / 5;
  for (int x = 0; x <= m_Pic.m_iWidth - 10; ++x) {
    int v = 0;
    if (!Pixel(x, y, v) || v >= m_iGrayPivot || !VerticalLineAt(x, y)) continue;
    double centre = 0.0;
    if (CentreOfDarkRun(y, x - R / 50, x + R / 50, centre) && m_iCountAllVerticalLines < kMaxAllVerticalLines)
      m_dAllVerticalLines[m_iCountAllVerticalLines++] = centre;
    x += std::max(R / 50, 1) - 1;
  }
  return false;
}

// Gives whole rows only. An end that is not found keeps the preset R, and the result reports the
// right end alone; MakeSaveBuffers takes its crop height from the same flag.
bool CAutoStitch::FindHorizontalLineEnds() {
  const int R = Resolution();
  m_iHorizontalLineStart = R;
  m_iHorizontalLineEnd = R;
  if (m_Pic.m_iReceived < 100) return false;
  const bool software = m_Scanner.m_InquiryPages.GetFlag(0xC1, 124, 0, false);
  const int left = software ? m_Pic.PixCameraA() - R / 8 - 10 : 10;
  const int right = software ? m_Pic.PixSumCameras(CameraCount() - 2) : m_Pic.m_iWidth - R / 8 - 10;
  const auto firstDarkRow = [&](int column, int& row) {
    for (int y = 0; y < m_Pic.m_iHeight; ++y) {
      bool dark = true;
      for (int i = 0; i < R / 8 && dark; ++i) {
        int v = 0;
        dark = Pixel(column + i, y, v) && v <= m_iGrayPivot;
      }
      if (dark) return row = y, true;
    }
    return false;
  };
  firstDarkRow(left, m_iHorizontalLineStart);
  m_bLineEndFound = firstDarkRow(right, m_iHorizontalLineEnd);
  return m_bLineEndFound;
}

// Walks inwards from each outer edge in steps of 50 columns, the left walk within camera A and the
// right one within the last camera, until the rough search meets the line.
void CAutoStitch::FindPositionOfHorizontalLine() {
  const int R = Resolution();
  const auto lineAt = [&](int column, double& out) {
    int row = 0;
    if (!m_Pic.FindHorizontalLineAtPixelColumn(column, 0, R / 8, m_iGrayPivot, row, true)) return false;
    double sum = 0.0;
    int found = 0;
    for (int i = 0; i < 10; ++i) {
      double centre = 0.0;
      if (m_Pic.FindCenterOfHorizontalLine(column, row - R / 24, row + R / 12, m_iGrayPivot, centre, 0)) {
        sum += centre;
        ++found;
      }
    }
    // Fewer than two measured centres give -1.0, yet the walk still ends at this column because
    // the rough search succeeded.
    out = found >= 2 ? sum / found : -1.0;
    return true;
  };
  m_dLineLeftEnd = -1.0;
  m_dLineRightEnd = -1.0;
  if (R < 1) return;
  for (int column = 0; column < m_Pic.PixCameraA(); column += 50)
    if (lineAt(column, m_dLineLeftEnd)) break;
  const int limit = m_Pic.PixSumCameras(CameraCount() - 2);
  // The first column leaves room for the R / 8 pixels tested to its right: at 200 dpi and a width
  // of 1800 it is 1755.
  for (int column = m_Pic.m_iWidth - 20 - R / 8; column > limit && column >= 0; column -= 50)
    if (lineAt(column, m_dLineRightEnd)) break;
}
