// Threshold walks, coverage searches and corner searches on a picture: where the lines,
// bars and corners of a calibration sheet lie, to a fraction of a pixel.

#include <algorithm>
#include <cmath>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/picture.h"

namespace {

const char kLineAtColumnMessage[] = "Not RGB or Gray picture\nCPicture::FindHorizontalLineAtPixelColumn() not valid";
const char kCentreMessage[] = "Not RGB or Gray picture\nCPicture::FindCenterOfHorizontalLine() not valid";

// Position of the threshold between `from` at position p and `to` at p + 1.
double Between(int p, double from, double to, double threshold) {
  // Linear interpolation: from 200 at p to 100 at p + 1 with threshold 150 gives p + 50/100, so p
  // + 0.5. Equal neighbours would divide by zero and take the midpoint instead.
  return from == to ? p + 0.5 : p + (from - threshold) / (from - to);
}

}  // namespace

// Bounds-checked read that the walks below build on. It returns false outside the picture and
// leaves value untouched, so a caller can treat a failed read as the end of the data or as a pixel
// that does not qualify.
bool CPicture::ReadByte(int x, int y, int channel, int& value) const {
  if (m_Buffer == nullptr || x < 0 || y < 0 || x >= m_iWidth || y >= m_iHeight || channel < 0 || channel > 2)
    return false;
  // The index is computed in 64 bits because width times height times bytes per pixel can exceed
  // an int.
  const std::int64_t index = (std::int64_t{y} * m_iWidth + x) * BytePerPixel() + channel;
  // The buffer may hold fewer bytes than the dimensions call for; m_iReceived is the limit up to
  // which pixels can be read.
  if (index >= m_iReceived) return false;
  value = m_Buffer[index];
  return true;
}

// Tests each row for count neighbouring pixels, from x to the right, whose channel 0 is at or
// below threshold, and reports the first row that passes. A run that reaches past the right edge
// never qualifies, because the read fails there. line is written only on success.
bool CPicture::FindHorizontalLineAtPixelColumn(int x, int startLine, int count, int threshold, int& line,
                                               bool downward) {
  if (m_PicData != PIC_GRAY && m_PicData != PIC_RGB) {
    AfxMessageBox(kLineAtColumnMessage);
    return false;
  }
  if (m_iHeight < 1) return false;
  // The start is clamped into the picture, so a start below the last row with an upward walk
  // begins at the last row.
  startLine = std::clamp(startLine, 0, m_iHeight - 1);
  for (int y = startLine; y >= 0 && y < m_iHeight; y += downward ? 1 : -1) {
    bool qualifies = true;
    for (int i = 0; i < count && qualifies; ++i) {
      int value = 0;
      qualifies = ReadByte(x + i, y, 0, value) && value <= threshold;
    }
    if (qualifies) {
      line = y;
      return true;
    }
  }
  return false;
}

bool CPicture::FindVerticalLineAtPixelRow(int y, int startColumn, int count, int threshold, int& column,
                                          int channel) {
  if (m_PicData != PIC_GRAY && m_PicData != PIC_RGB) {
    AfxMessageBox(kLineAtColumnMessage);
    return false;
  }
  startColumn = std::max(startColumn, 0);
  if (startColumn >= m_iWidth) return false;
  // endLine is exclusive and capped at the last row's index, so the last row itself is not tested.
  // With height 100, y = 95 and count = 10 it becomes 99, and rows 95 to 98 must be dark. The sum
  // is taken in 64 bits so that a large count cannot overflow.
  const std::int64_t endLine = std::min<std::int64_t>(std::int64_t{y} + count, m_iHeight - 1);
  // With no rows to test, the start column counts as found.
  if (endLine <= y) {
    column = startColumn;
    return true;
  }
  for (int x = startColumn; x < m_iWidth; ++x) {
    bool qualifies = true;
    for (std::int64_t line = y; line < endLine && qualifies; ++line) {
      int value = 0;
      qualifies = ReadByte(x, static_cast<int>(line), channel, value) && value <= threshold;
    }
    if (qualifies) {
      column = x;
      return true;
    }
  }
  return false;
}

// Walks down column x, finds the first dark line that starts after a light pixel, and returns the
// middle of its two interpolated edges. Both edges and the width also stay in m_dEdgeFirst,
// m_dEdgeSecond and m_dLineWidth, which change only when a line is found. A picture of another
// type fails here without a message box.
bool CPicture::FindCenterOfHorizontalLine(int x, int startLine, int endLine, std::uint8_t threshold, double& centre,
                                          int channel) {
  if ((m_PicData != PIC_GRAY && m_PicData != PIC_RGB) || startLine >= endLine) return false;
  const int t = threshold;
  int value = 0;
  int y = startLine;
  if (!ReadByte(x, y, channel, value)) return false;
  // A start inside a dark area is skipped up to the first pixel at or above the threshold. The
  // line found later therefore has a light pixel before it, which the first edge needs for its
  // interpolation.
  while (value < t) {
    if (++y > endLine || !ReadByte(x, y, channel, value)) return false;
  }
  int first = -1;
  for (; y <= endLine; ++y) {
    if (!ReadByte(x, y, channel, value)) return false;
    // Both comparisons are strict: a pixel equal to the threshold neither opens nor closes a line.
    if (first < 0 && value < t) {
      first = y;
    } else if (first >= 0 && value > t) {
      int a = 0, b = 0, c = 0;
      if (!ReadByte(x, first - 1, channel, a) || !ReadByte(x, first, channel, b) || !ReadByte(x, y - 1, channel, c))
        return false;
      m_dEdgeFirst = Between(first - 1, a, b, t);
      // The pixel before y is at or below t and value is above it, so the divisor is positive.
      // With t = 100, c = 50 and value = 150 the edge lies half a pixel past y - 1.
      m_dEdgeSecond = (y - 1) + static_cast<double>(t - c) / (value - c);
      m_dLineWidth = m_dEdgeSecond - m_dEdgeFirst;
      centre = (m_dEdgeFirst + m_dEdgeSecond) / 2.0;
      return true;
    }
  }
  return false;
}

// Measures the first dark line in channel 0 in the same way as FindCenterOfHorizontalLine, but
// does not skip a dark start and leaves the m_dEdge members and m_dLineWidth alone.
bool CPicture::FindWidthOfHorizontalLine(int x, int startLine, int endLine, std::uint8_t threshold, double& width) {
  if (m_PicData != PIC_GRAY && m_PicData != PIC_RGB) {
    AfxMessageBox(kCentreMessage);
    return false;
  }
  // Row 0 cannot open a line, because the first edge is interpolated from the pixel above it.
  startLine = std::max(startLine, 1);
  endLine = std::min(endLine, m_iHeight - 1);
  if (startLine > endLine) return false;
  const int t = threshold;
  int first = -1;
  int value = 0;
  for (int y = startLine; y <= endLine; ++y) {
    if (!ReadByte(x, y, 0, value)) return false;
    if (first < 0 && value < t) {
      first = y;
    } else if (first >= 0 && value > t) {
      int a = 0, b = 0, c = 0;
      if (!ReadByte(x, first - 1, 0, a) || !ReadByte(x, first, 0, b) || !ReadByte(x, y - 1, 0, c)) return false;
      width = (y - 1) + static_cast<double>(t - c) / (value - c) - Between(first - 1, a, b, t);
      return true;
    }
  }
  return false;
}

// Searches row y for a dark line in either direction: rightward when startColumn is less than
// endColumn, otherwise leftward. With 200, 200, 50, 50, 200 in columns 10 to 14 and threshold 125,
// the edges are 11.5 and 13.5, the width is 2 and the centre is 12.5. Lines outside the smallest
// to largest width are passed over.
bool CPicture::FindCenterOfVerticalLine(int y, int startColumn, int endColumn, std::uint8_t threshold,
                                        double& centre, int channel, int largest, int smallest) {
  if (y < 0) {
    Log_Msg("WARNING FindCenterOfVerticalLine :: iSearchRow < 0", false);
    return false;
  }
  if (startColumn < 0) {
    Log_Msg("WARNING FindCenterOfVerticalLine :: iStartColumn < 0", false);
    return false;
  }
  if (m_PicData != PIC_GRAY && m_PicData != PIC_RGB) {
    AfxMessageBox(kCentreMessage);
    return false;
  }
  const int t = threshold;
  const bool rightward = startColumn < endColumn;
  const int step = rightward ? 1 : -1;
  auto past = [&](int x) { return rightward ? x > endColumn : x < endColumn; };
  int value = 0;
  int x = startColumn;
  // Only the rightward walk skips a dark start; a leftward walk may open a line on its very first
  // pixel.
  if (rightward) {
    if (!ReadByte(x, y, channel, value)) return false;
    while (value < t) {
      if (++x > endColumn || !ReadByte(x, y, channel, value)) return false;
    }
  }
  // The width test applies only when both limits are positive, so callers pass -1 for both to
  // accept the first line.
  const bool checkWidth = largest > 0 && smallest > 0;
  int first = -1;
  for (; !past(x); x += step) {
    if (!ReadByte(x, y, channel, value)) return false;
    if (first < 0 && value < t) {
      first = x;
      continue;
    }
    if (first < 0 || value <= t) continue;
    // The line's pixels lie between `first` and the light pixel x just reached.
    const int low = rightward ? first : x + 1;
    const int high = rightward ? x - 1 : first;
    int a = 0, b = 0, c = 0, d = 0;
    if (!ReadByte(low - 1, y, channel, a) || !ReadByte(low, y, channel, b) || !ReadByte(high, y, channel, c) ||
        !ReadByte(high + 1, y, channel, d))
      return false;
    m_dEdgeFirst = Between(low - 1, a, b, t);
    // A leftward walk that began inside the dark area can have equal pixels on both sides of this
    // edge; the midpoint avoids a division by zero.
    m_dEdgeSecond = high + (d == c ? 0.5 : static_cast<double>(t - c) / (d - c));
    m_dLineWidth = m_dEdgeSecond - m_dEdgeFirst;
    centre = (m_dEdgeFirst + m_dEdgeSecond) / 2.0;
    // The width is truncated before the comparison, so 5.9 still passes a largest of 5.
    const int w = static_cast<int>(m_dLineWidth);
    if (!checkWidth || (w <= largest && w >= smallest)) return true;
    // A line of the wrong width is dropped and the walk goes on from the light pixel. centre and
    // the edge members have already been overwritten by then, so they mean something only when the
    // method returns true.
    first = -1;
  }
  return false;
}

bool CPicture::FindWidthOfVerticallLine(int y, int startColumn, int endColumn, std::uint8_t threshold,
                                        double& width) {
  if (m_PicData != PIC_GRAY && m_PicData != PIC_RGB) {
    AfxMessageBox(kCentreMessage);
    return false;
  }
  // The left edge is interpolated from the pixel before the line, so column 0 cannot open one.
  startColumn = std::max(startColumn, 1);
  if (startColumn > endColumn) return false;
  double left = 0, right = 0;
  if (!WalkVerticalLine(y, startColumn, endColumn, threshold, 0, false, left, right)) return false;
  width = right - left;
  return true;
}

// Shared walk for dark lines and, with white set, for light ones; white only swaps the two
// comparisons. left and right are written on success alone, and the edge members are not touched,
// unlike in FindCenterOfVerticalLine.
bool CPicture::WalkVerticalLine(int y, int start, int end, int threshold, int channel, bool white, double& left,
                                double& right) {
  int first = -1;
  int value = 0;
  for (int x = start; x <= end; ++x) {
    if (!ReadByte(x, y, channel, value)) return false;
    const bool inside = white ? value > threshold : value < threshold;
    const bool outside = white ? value < threshold : value > threshold;
    if (first < 0 && inside) {
      first = x;
    } else if (first >= 0 && outside) {
      int a = 0, b = 0, c = 0;
      // A line that opens in column 0 has no pixel to its left, so this read fails and so does the
      // search.
      if (!ReadByte(first - 1, y, channel, a) || !ReadByte(first, y, channel, b) || !ReadByte(x - 1, y, channel, c))
        return false;
      left = Between(first - 1, a, b, threshold);
      right = Between(x - 1, c, value, threshold);
      return true;
    }
  }
  return false;
}

bool CPicture::FindVerticalLineSidesAtPixelRow(int y, int startColumn, int endColumn, int threshold, int channel,
                                               double& left, double& right) {
  // The walk writes the sides only when it finds a line, so -1 in both marks a failure.
  left = right = -1.0;
  if ((m_PicData != PIC_GRAY && m_PicData != PIC_RGB) || std::max(startColumn, 0) > endColumn) return false;
  return WalkVerticalLine(y, std::max(startColumn, 0), endColumn, threshold, channel, false, left, right);
}

bool CPicture::FindVerticalWhiteLineSidesAtPixelRow(int y, int startColumn, int endColumn, int threshold,
                                                    int channel, double& left, double& right) {
  left = right = -1.0;
  if ((m_PicData != PIC_GRAY && m_PicData != PIC_RGB) || std::max(startColumn, 0) > endColumn) return false;
  return WalkVerticalLine(y, std::max(startColumn, 0), endColumn, threshold, channel, true, left, right);
}

bool CPicture::Crossing(int channel, int start, int end, int line, double level, bool fromLeft, bool rise,
                        double& position) {
  position = -1.0;
  if (m_PicData != PIC_RGB) return false;
  if (fromLeft ? (start >= end || (rise && start < 0)) : start <= end) return false;
  // This also rejects NaN, since both comparisons are then false. Converting NaN or a value beyond
  // the int range to int is undefined.
  if (!(level > -1e9 && level < 1e9)) return false;
  const int t = static_cast<int>(level);
  const int step = fromLeft ? 1 : -1;
  for (int x = start; fromLeft ? x < end : x > end; x += step) {
    int here = 0, next = 0;
    if (!ReadByte(x, line, channel, here) || !ReadByte(x + step, line, channel, next)) return false;
    // Pairs are matched against the truncated level, while the fraction below uses the full one.
    const bool match = rise ? here <= t && next >= t : here >= t && next <= t;
    if (!match) continue;
    // Two equal pixels can match when both sit exactly on the truncated level; the position is
    // then the first of them.
    const double fraction = next == here ? 0.0 : (level - here) / (next - here);
    position = x + step * fraction;
    return true;
  }
  return false;
}

bool CPicture::GetBlackCutFromLeft_SingelColor(int channel, int start, int end, int line, double level,
                                               double& position) {
  return Crossing(channel, start, end, line, level, true, false, position);
}

bool CPicture::GetBlackRiseFromLeft_SingelColor(int channel, int start, int end, int line, double level,
                                                double& position) {
  return Crossing(channel, start, end, line, level, true, true, position);
}

bool CPicture::GetBlackCutFromRight_SingelColor(int channel, int start, int end, int line, double level,
                                                double& position) {
  return Crossing(channel, start, end, line, level, false, false, position);
}

bool CPicture::GetBlackRiseFromRight_SingelColor(int channel, int start, int end, int line, double level,
                                                 double& position) {
  return Crossing(channel, start, end, line, level, false, true, position);
}

// Scans rows or columns for a run of count neighbouring ones in which at least the given fraction
// of pixels is darker or lighter than colour. It returns the first position of that run, or -1.
// The order of y0 and y1 (or x0 and x1 for columns) gives the scan direction; the other pair may
// come in either order.
int CPicture::FindLine(int x0, int x1, int y0, int y1, const std::uint8_t* colour, eFindLineMethod method,
                       int count, double fraction) const {
  if (colour == nullptr || x0 < 0 || x0 >= m_iWidth) return -1;
  if (method < eLinesDarker || method > eColumnsLighter) return -1;
  if (x1 < 0 || x1 >= m_iWidth || y0 < 0 || y0 >= m_iHeight || y1 < 0 || y1 >= m_iHeight) return -1;
  // The loop reads m_Buffer directly rather than through ReadByte, so the coordinates and the
  // picture's rectangle must be checked before it starts.
  if (!RectangleInside(0, 0, m_iWidth - 1, m_iHeight - 1)) return -1;
  const bool byLines = method == eLinesDarker || method == eLinesLighter;
  const bool darker = method == eLinesDarker || method == eColumnsDarker;
  const int from = byLines ? y0 : x0;
  const int to = byLines ? y1 : x1;
  const int low = byLines ? std::min(x0, x1) : std::min(y0, y1);
  const int high = byLines ? std::max(x0, x1) : std::max(y0, y1);
  const int step = from <= to ? 1 : -1;
  const int bpp = BytePerPixel();
  int run = 0;
  for (int position = from;; position += step) {
    int counted = 0;
    for (int i = low; i <= high; ++i) {
      const std::uint8_t* pixel =
          m_Buffer + (byLines ? std::int64_t{position} * m_iWidth + i : std::int64_t{i} * m_iWidth + position) * bpp;
      for (int c = 0; c < bpp; ++c)
        if (darker ? pixel[c] < colour[c] : pixel[c] > colour[c]) {
          ++counted;
          break;
        }
    }
    if (static_cast<double>(counted) / (high - low + 1) >= fraction) {
      // The scan stands on the last position of the run, so it steps back to the first. Scanning
      // upward with count 3 and rows 47, 46 and 45 passing, it returns 45 + 2 = 47.
      if (++run >= count) return position - step * (count - 1);
    } else {
      run = 0;
    }
    // Testing for the end after the work includes position to in the scan and serves both
    // directions.
    if (position == to) return -1;
  }
}

int CPicture::FindLine(int x0, int x1, int y0, int y1, std::uint8_t level, eFindLineMethod method, int count,
                       double fraction) const {
  const std::uint8_t colour[3] = {level, level, level};
  return FindLine(x0, x1, y0, y1, colour, method, count, fraction);
}

// Looks for count dark bars one below the other and lists their first dark rows in tops and the
// first light rows after them in bottoms. The grey level that separates bar from background is
// determined anew after each bar. On failure the lists keep what was found so far, and tops can
// then be one entry longer than bottoms.
bool CPicture::FindGrayBars(std::vector<int>& tops, std::vector<int>& bottoms, int count, int left, int right,
                            int top, int bottom) const {
  tops.clear();
  bottoms.clear();
  std::uint8_t colour[3] = {};
  auto pivot = [&](int from, int to, double lightFraction) {
    if (!FindPivot(colour, left, right, from, to, 0.1, lightFraction, 0.5)) return false;
    // Pictures other than RGB use one level for all three entries.
    if (m_PicData != PIC_RGB) colour[1] = colour[2] = colour[0];
    return true;
  };
  if (!pivot(top, bottom, 0.1)) return false;
  const int r = m_iResolution;
  // A light row must come first, so that a dark area at the top edge is not taken for a bar.
  const int y = FindLine(left, right, top, bottom, colour, eLinesLighter, 1, 0.95);
  if (y == -1) return false;
  // The distances scale with the resolution. At 200 the search skips 5 rows past each edge, which
  // keeps the transition rows out of the next test, requires bars at least 40 rows high, and takes
  // the next level from a window of up to 150 rows.
  int start = y + r / 40;
  for (int i = 0; i < count; ++i) {
    const int t = FindLine(left, right, start, bottom, colour, eLinesDarker, 1, 0.95);
    if (t == -1) return false;
    tops.push_back(t);
    const int b = FindLine(left, right, t + r / 40, bottom, colour, eLinesLighter, 1, 0.95);
    if (b == -1) return false;
    bottoms.push_back(b);
    start = b + r / 40;
    if (b - t < r / 5) return false;
    // This runs after the last bar too, so a level that cannot be determined there makes the whole
    // call fail.
    if (!pivot(start, std::min(bottom, start + 3 * r / 4), 0.01)) return false;
  }
  return true;
}

// Searches outward from (x, y) along diagonals, so the nearest candidates in steps come first; 3
// diagonals cover 1 + 2 + 3 = 6 pixels. A corner is a dark pixel followed by four more dark ones
// toward sideX. Pixels outside the picture are skipped. The signs of stepX and stepY select the
// quadrant.
bool CPicture::FindBlackCorner(int x, int y, int diagonals, int threshold, int stepX, int stepY, int sideX,
                               int& cornerX, int& cornerY) {
  if (x < 0 || y < 0 || diagonals < 1) return false;
  for (int d = 0; d < diagonals; ++d)
    for (int k = 0; k <= d; ++k) {
      const int px = x + stepX * (d - k);
      const int py = y + stepY * k;
      int value = 0;
      if (!ReadByte(px, py, 0, value)) continue;
      bool corner = value < threshold;
      for (int i = 1; i <= 4 && corner; ++i) corner = ReadByte(px + sideX * i, py, 0, value) && value < threshold;
      if (corner) {
        cornerX = px;
        cornerY = py;
        return true;
      }
      // Each rejected pixel gets channel 0 set to 0, so the search alters the picture, and a later
      // search over the same area reads these pixels as dark. The current search is not affected:
      // with sideX equal to stepX, as in the four callers below, the pixels it looks ahead to lie
      // on diagonals not yet visited.
      m_Buffer[(std::int64_t{py} * m_iWidth + px) * BytePerPixel()] = 0;
    }
  return false;
}

// The search runs right and down, with the dark run to the right; the three variants below mirror
// the signs.
bool CPicture::FindBlackCorner_TopLeft(int x, int y, int diagonals, int threshold, int& cornerX, int& cornerY) {
  return FindBlackCorner(x, y, diagonals, threshold, 1, 1, 1, cornerX, cornerY);
}

bool CPicture::FindBlackCorner_TopRight(int x, int y, int diagonals, int threshold, int& cornerX, int& cornerY) {
  return FindBlackCorner(x, y, diagonals, threshold, -1, 1, -1, cornerX, cornerY);
}

bool CPicture::FindBlackCorner_DownLeft(int x, int y, int diagonals, int threshold, int& cornerX, int& cornerY) {
  return FindBlackCorner(x, y, diagonals, threshold, 1, -1, 1, cornerX, cornerY);
}

bool CPicture::FindBlackCorner_DownRight(int x, int y, int diagonals, int threshold, int& cornerX, int& cornerY) {
  return FindBlackCorner(x, y, diagonals, threshold, -1, -1, -1, cornerX, cornerY);
}

// Takes x and y as the centre of the window and replaces them with the darkest pixel's position.
// On a tie the leftmost column wins, then the topmost line. If no pixel of the window lies inside
// the picture, the position is -1 and the result 256, above any byte value.
int CPicture::GetDarkestPoint(int& x, int& y, int width, int height) {
  if (width <= 0) {
    x = y = -1;
    return 256;
  }
  const int left = x - width / 2;
  const int top = y - height / 2;
  int lowest = 256;
  int bestX = -1, bestY = -1;
  for (int column = left; column < left + width; ++column)
    for (int line = top; line < top + height; ++line) {
      if (!PixelInside(column, line)) continue;
      const int intensity = GetIntensityAt(column, line, 1, 1) & 0xFF;
      if (intensity < lowest) {
        lowest = intensity;
        bestX = column;
        bestY = line;
      }
      // Each pixel is painted green after it has been read, so the call leaves the window marked
      // in the picture.
      SetPixel(column, line, 0, 255, 0);
    }
  x = bestX;
  y = bestY;
  return lowest;
}

// Here x and y are the window's top left corner, not its centre as in GetDarkestPoint. Without a
// candidate the position and the result are all -1.
int CPicture::GetLightestPoint(int& x, int& y, int width, int height) {
  if (width <= 0) {
    x = y = -1;
    return -1;
  }
  int highest = -1;
  int bestX = -1, bestY = -1;
  for (int column = x; column < x + width; ++column)
    for (int line = y; line < y + height; ++line) {
      std::uint8_t r = 0, g = 0, b = 0;
      if (!PixelInside(column, line) || !GetPixel(column, line, r, g, b)) continue;
      const int intensity = GetIntensityAt(column, line, 1, 1);
      // A pixel with any channel at 255 is not a candidate, however bright it is.
      if (intensity > highest && r < 255 && g < 255 && b < 255) {
        highest = intensity;
        bestX = column;
        bestY = line;
      }
      SetPixel(column, line, 0, 0, 0);
    }
  // The window has been blackened by now, so the winner is marked last, or its red would be
  // overwritten.
  if (bestX >= 0) SetPixel(bestX, bestY, 255, 0, 0);
  x = bestX;
  y = bestY;
  return highest;
}

// Byte of the picture's first line, or -1 outside it; no real byte is negative, so callers can
// test the sign.
int CPicture::FirstLineByte(int x, int channel) const {
  int value = -1;
  return ReadByte(x, 0, channel, value) ? value : -1;
}

// Compares bytes that lie distance apart on the first line. rise is the first place where the
// right one is brighter by more than step, fall the first where it is darker by more than step;
// both report the darker end of the pair. With step 30 and distance 5, 20 at column 100 and 60 at
// 105 give rise = 100.
bool CPicture::FindTopFromLeftSide(int step, int distance, int start, int end, int& rise, int& fall, bool) {
  rise = fall = -1;
  if (end < 0 || start < 0 || start >= end - distance) return false;
  // Pairs whose partner lies outside the first line end the walks.
  for (int i = start; i < end - distance; ++i) {
    const int here = FirstLineByte(i), there = FirstLineByte(i + distance);
    if (here < 0 || there < 0) break;
    if (here + step < there) {
      rise = i;
      break;
    }
  }
  if (rise < 0) return false;
  // The second walk starts again from start, not from rise, so fall is not bound to lie to the
  // right of rise.
  for (int i = start; i < end - distance; ++i) {
    const int here = FirstLineByte(i), there = FirstLineByte(i + distance);
    if (here < 0 || there < 0) break;
    if (here - step > there) {
      fall = i + distance;
      return true;
    }
  }
  return false;
}

// Mirror of the left side search: it walks down from end, finds fall first and then rise to the
// left of it. A pair outside the first line fails the call at once.
bool CPicture::FindTopFromRightSide(int step, int distance, int start, int end, int& rise, int& fall, bool flag) {
  rise = fall = -1;
  if (start < 0 || end < 0 || end <= start + distance) return false;
  for (int i = end; i > start + distance; --i) {
    const int here = FirstLineByte(i), there = FirstLineByte(i - distance);
    if (here < 0 || there < 0) return false;
    if (here + step < there) {
      fall = i;
      break;
    }
    // With flag set, a rise met before any fall is accepted alone: the method returns true while
    // fall stays -1, so such callers must check fall.
    if (flag && here - step > there) {
      rise = i - distance;
      return true;
    }
  }
  int from = fall;
  if (fall < 0) {
    if (!flag) return false;
    from = end;
  } else if (fall <= start + distance) {
    return false;
  }
  for (int i = from; i > start + distance; --i) {
    const int here = FirstLineByte(i), there = FirstLineByte(i - distance);
    if (here < 0 || there < 0) return false;
    if (here - step > there) {
      rise = i - distance;
      break;
    }
  }
  return rise >= 0 && fall >= 0;
}

// Finds the first and last column of a camera's section of the first line that are brighter than
// its ends. The section runs between two neighbouring running sums of PixSumCameras, narrowed by
// margin on both sides.
bool CPicture::FindVisibelePixelsInLPF(int camera, int channel, int& first, int& last, int margin) {
  first = last = -1;
  const int s = PixSumCameras(camera - 1) + margin;
  const int e = PixSumCameras(camera) - margin;
  if (s >= e) return false;
  const int leftEnd = FirstLineByte(s, 0), rightEnd = FirstLineByte(e, 0);
  if (leftEnd < 0 || rightEnd < 0) return false;
  // The limit is one above the level at the section's end, but at most 10: an end byte of 4 gives
  // 5, one of 40 gives 10.
  const int leftLimit = std::min(leftEnd + 1, 10);
  const int rightLimit = std::min(rightEnd + 1, 10);
  for (int x = s; x < e; ++x)
    if (FirstLineByte(x, channel) > leftLimit) {
      // A first bright column within the final m_iResolution pixels of the section is rejected as
      // -1, and the same holds for last near the start.
      first = x > e - m_iResolution ? -1 : x;
      break;
    }
  for (int x = e; x > s; --x)
    if (FirstLineByte(x, channel) > rightLimit) {
      last = x < s + m_iResolution ? -1 : x;
      break;
    }
  return first >= 0 && last >= 0;
}

namespace {

// Tracing step of the black-line seekers: the straight neighbour first, then the two
// diagonal ones, in the order given.
struct Step {
  int dx, dy;
};

// Follows a black line from (x, y): each round takes the first black neighbour among the
// steps; the line ends where none is black (or where canStep forbids a step). Leaving the
// walk's bound fails. Every step moves one pixel along the walk's axis, so the walk ends
// within the picture.
template <typename Black, typename OutOfBound, typename CanStep>
bool WalkBlack(int x, int y, int& endX, int& endY, const Step (&steps)[3], Black black, OutOfBound outOfBound,
               CanStep canStep) {
  for (;;) {
    // The bound is tested before each step, the start included. The start pixel itself is not
    // tested for black, so a start without black neighbours ends at once and is returned as the
    // line's end.
    if (outOfBound(x, y)) return false;
    bool moved = false;
    if (canStep(x))
      for (const Step& s : steps)
        if (black(x + s.dx, y + s.dy)) {
          x += s.dx;
          y += s.dy;
          moved = true;
          break;
        }
    if (!moved) {
      endX = x;
      endY = y;
      return true;
    }
  }
}

}  // namespace

// Follows the line upward. Reaching a row below 12 or column 0 is a failure, so a line that runs
// into the upper border has no end here.
bool CPicture::SeekBlackUp(int x, int y, int& endX, int& endY, int threshold) {
  static constexpr Step kSteps[3] = {{0, -1}, {-1, -1}, {1, -1}};
  return WalkBlack(
      x, y, endX, endY, kSteps, [&](int px, int py) { int v = 0; return ReadByte(px, py, 0, v) && v < threshold; },
      [](int px, int py) { return py - 1 < 11 || px < 1; }, [](int) { return true; });
}

// Downward counterpart: the walk fails from row m_iHeight - 11 on, which is row 89 at a height of
// 100.
bool CPicture::SeekBlackDown(int x, int y, int& endX, int& endY, int threshold) {
  static constexpr Step kSteps[3] = {{0, 1}, {-1, 1}, {1, 1}};
  return WalkBlack(
      x, y, endX, endY, kSteps, [&](int px, int py) { int v = 0; return ReadByte(px, py, 0, v) && v < threshold; },
      [this](int px, int py) { return px < 1 || py + 1 >= m_iHeight - 10; }, [](int) { return true; });
}

// Unlike the vertical seekers, a line that reaches the picture's edge succeeds: canStep stops the
// walk at column 0, and that point becomes the end. SeekBlackRight does the same at the last
// column.
bool CPicture::SeekBlackLeft(int x, int y, int& endX, int& endY, int threshold) {
  static constexpr Step kSteps[3] = {{-1, 0}, {-1, -1}, {-1, 1}};
  return WalkBlack(
      x, y, endX, endY, kSteps, [&](int px, int py) { int v = 0; return ReadByte(px, py, 0, v) && v < threshold; },
      [this](int px, int py) { return px < 0 || py < 0 || px >= m_iWidth || py >= m_iHeight; },
      [](int px) { return px > 0; });
}

bool CPicture::SeekBlackRight(int x, int y, int& endX, int& endY, int threshold) {
  static constexpr Step kSteps[3] = {{1, 0}, {1, -1}, {1, 1}};
  return WalkBlack(
      x, y, endX, endY, kSteps, [&](int px, int py) { int v = 0; return ReadByte(px, py, 0, v) && v < threshold; },
      [this](int px, int py) { return px < 0 || py < 0 || px >= m_iWidth || py >= m_iHeight; },
      [this](int px) { return px < m_iWidth - 1; });
}

// Follows a dark line in direction (dx, dy) and, on meeting a pixel lighter than level, moves to
// the darkest one in a window across the walk. The line has ended when even that pixel is lighter
// than level and neither side neighbour is darker; x and y then step back by one. They are changed
// on failure too.
bool CPicture::LineSeek(int& x, int& y, int level, int dx, int dy, int windowWidth, int windowHeight) {
  // Outside the picture the intensity is 256, lighter than any level, so the walk never takes such
  // a point for part of the line.
  auto intensity = [this](int px, int py) { return PixelInside(px, py) ? GetIntensityAt(px, py, 1, 1) : 256; };
  auto atEnd = [&](int px, int py) {
    return dy < 0 ? py < 1 : dy > 0 ? py >= m_iHeight : dx < 0 ? px < 1 : px >= m_iWidth;
  };
  // Starting at the edge in the walk's direction counts as an end already reached, whereas
  // arriving there during the walk returns false.
  if (atEnd(x, y)) return true;
  // The neighbours beside the walk: right then left for a vertical walk, below then
  // above for a horizontal one.
  const int sideX = dy != 0 ? 1 : 0;
  const int sideY = dy != 0 ? 0 : 1;
  // Stepping back and sideways can bring the walk to the same place again, so its length is
  // bounded: a picture of 100 by 50 allows 616 steps.
  const std::int64_t limit = 4 * (std::int64_t{std::max(m_iWidth, 0)} + std::max(m_iHeight, 0)) + 16;
  for (std::int64_t steps = 0; steps < limit; ++steps) {
    x += dx;
    y += dy;
    if (dy < 0 ? y <= 0 : dy > 0 ? y >= m_iHeight : dx < 0 ? x <= 0 : x >= m_iWidth) return false;
    if (intensity(x, y) <= level) continue;
    int darkX = x, darkY = y;
    const int d = GetDarkestPoint(darkX, darkY, windowWidth, windowHeight);
    if (darkX < 0) return false;  // the whole window lies outside the picture
    x = darkX;
    y = darkY;
    if (d < level || intensity(x, y) < level) continue;
    if (intensity(x + sideX, y + sideY) < level) {
      x += sideX;
      y += sideY;
    } else if (intensity(x - sideX, y - sideY) < level) {
      x -= sideX;
      y -= sideY;
    } else {
      x -= dx;
      y -= dy;
      if (d > level) return true;
    }
  }
  return false;
}

bool CPicture::LineSeek_FindDarkUp(int& x, int& y, std::uint8_t& level) { return LineSeek(x, y, level, 0, -1, 3, 1); }

bool CPicture::LineSeek_FindDarkDown(int& x, int& y, std::uint8_t& level) {
  return LineSeek(x, y, level, 0, 1, 5, 1);
}

bool CPicture::LineSeek_FindDarkLeft(int& x, int& y, std::uint8_t& level) {
  return LineSeek(x, y, level, -1, 0, 1, 3);
}

bool CPicture::LineSeek_FindDarkRight(int& x, int& y, std::uint8_t& level) {
  return LineSeek(x, y, level, 1, 0, 1, 3);
}

// Finds the dark line on each side of a stitch between two cameras, walking outward to the left
// and right of it. One threshold must serve both sides in the same round. On failure left or right
// may still hold a centre from an earlier round.
bool CPicture::FindStitchLines(double& left, double& right, int stitch, int line) {
  left = right = -1.0;
  // Negative lines count from the bottom, so -1 is the last line.
  if (line < 0) line += m_iHeight;
  const bool camera = stitch >= 0 && stitch <= 2;
  int leftBound = 0, rightStart = 0;
  int light = 0, dark = 0;
  if (m_PicData == PIC_RGB) {
    // Pixel counts in RGB are a third of the stored byte count. A count of 3010 gives a left bound
    // of 1000 and a right start of 1030; other pictures use 2995 and 3025.
    const int e = camera ? (m_BiC[stitch] - 10) / 3 : 0;
    leftBound = e;
    rightStart = e + 30;
    if (camera)
      FindGrayPivot(e / 2, e, 10, 20, 1, 10, 1, light, dark);
    else
      FindGrayPivot(0, -1, 10, 20, 1, 10, 1, light, dark);
  } else {
    const int count = camera ? m_BiC[stitch] : 0;
    leftBound = camera ? count - 15 : -1;
    rightStart = camera ? count + 15 : 29;
    if (camera)
      FindGrayPivot((count - 15) / 2, count - 15, line, line + 9, 1, 10, 1, light, dark);
    else
      FindGrayPivot(0, -1, line, line + 9, 1, 10, 1, light, dark);
  }
  int threshold = dark & 0xFF;
  for (;;) {
    double centre = 0.0;
    const bool foundLeft = FindCenterOfVerticalLine(line, 10, leftBound, static_cast<std::uint8_t>(threshold), centre,
                                                    1, -1, -1);
    if (foundLeft) left = centre;
    const bool foundRight = FindCenterOfVerticalLine(line, rightStart, PixCameraABCD() - 15,
                                                     static_cast<std::uint8_t>(threshold), centre, 1, -1, -1);
    if (foundRight) right = centre;
    if (foundLeft && foundRight) return true;
    // The threshold starts at the dark level and wraps at 256. Since 5 and 256 have no common
    // factor, the sequence passes through every byte value and must reach 255, where the loop
    // gives up. From 3 it runs to 253, then goes on with 2.
    threshold = (threshold + 5) % 256;
    std::snprintf(m_szMessage, sizeof m_szMessage, "iGrayPivot = %d ( +5 )", threshold);
    if (threshold == 255) return false;
  }
}
