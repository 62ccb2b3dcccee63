// Marks and labels drawn into diagnostic pictures, and the clean-ups applied to a scan
// before it is measured.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calibration/toolkit/picture.h"

namespace {

// A letter is five rows of three characters, where '#' takes the foreground and anything else the
// background. Each row string must be three characters long, because WriteLetter indexes them
// without checking.
struct Glyph {
  char letter;
  const char* rows[5];
};

// WriteLetter searches this table from end to end, so the order is free. A character without an
// entry is not drawn at all.
const Glyph kFont[] = {
    {' ', {"...", "...", "...", "...", "..."}}, {'%', {"#..", "..#", ".#.", "#..", "..#"}},
    {'+', {"...", ".#.", "###", ".#.", "..."}}, {',', {"...", "...", "...", ".#.", "#.."}},
    {'-', {"...", "...", "###", "...", "..."}}, {'.', {"...", "...", "...", "...", ".#."}},
    {'0', {"###", "#.#", "#.#", "#.#", "###"}}, {'1', {".#.", "##.", ".#.", ".#.", "###"}},
    {'2', {"###", "..#", "###", "#..", "###"}}, {'3', {"###", "..#", "###", "..#", "###"}},
    {'4', {"#.#", "#.#", "###", "..#", "..#"}}, {'5', {"###", "#..", "###", "..#", "###"}},
    {'6', {"###", "#..", "###", "#.#", "###"}}, {'7', {"###", "..#", "..#", "..#", "..#"}},
    {'8', {"###", "#.#", "###", "#.#", "###"}}, {'9', {"###", "#.#", "###", "..#", "###"}},
    {':', {"...", ".#.", "...", ".#.", "..."}},
};

// Writes one marker pixel at byte index, colour on a three-byte picture, grey otherwise;
// false where the pixel lies beyond the bytes held.
bool MarkPixel(std::uint8_t* buffer, std::int64_t index, int bpp, std::int64_t held, std::uint8_t red,
               std::uint8_t green, std::uint8_t blue, std::uint8_t gray) {
  // Only the upper end is tested, so callers must pass an index that is not negative; MarkLine and
  // MarkColumn ensure this by limiting both coordinates first. Adding bpp keeps a colour pixel
  // from being written in part: with 8 bytes held, index 6 is refused although its first two bytes
  // would fit.
  if (index + bpp > held) return false;
  if (bpp == 3) {
    buffer[index] = red;
    buffer[index + 1] = green;
    buffer[index + 2] = blue;
  } else {
    buffer[index] = gray;
  }
  return true;
}

}  // namespace

// Besides the picture's edges this checks that the last byte of the pixel has arrived, since a
// scan may hold fewer lines than its height. In a colour picture 3 wide, pixel (2, 0) needs (0 + 2
// + 1) * 3 = 9 received bytes. The product is taken in 64 bits so that large pictures do not
// overflow.
bool CPicture::PixelInside(int x, int y) const {
  if (m_Buffer == nullptr || x < 0 || y < 0 || x >= m_iWidth || y >= m_iHeight) return false;
  return (std::int64_t{y} * m_iWidth + x + 1) * BytePerPixel() <= m_iReceived;
}

// Sets all bytes of a pixel to the same value, which gives a gray tone on a colour picture as
// well. Pixels outside are dropped silently, so the callers can draw over the edges without
// clipping.
void CPicture::FillPixel(int x, int y, std::uint8_t value) {
  if (!PixelInside(x, y)) return;
  const int bpp = BytePerPixel();
  std::memset(m_Buffer + (std::int64_t{y} * m_iWidth + x) * bpp, value, static_cast<std::size_t>(bpp));
}

// Draws a frame one pixel outside the given rectangle, whose own pixels stay unchanged. Black and
// white alternate with the parity of x + y, so the frame shows on dark and light ground alike: for
// a rectangle starting at (10, 10), (9, 9) has the sum 18 and turns black, (10, 9) has 19 and
// turns white.
void CPicture::MarkAround(int top, int left, int right, int bottom) {
  auto frame = [this](int x, int y) {
    const int sum = x + y;
    FillPixel(x, y, sum > 0 && sum % 2 != 0 ? 255 : 0);
  };
  // The horizontal edges include the four corners; the vertical ones below run only from top to
  // bottom, so no corner is written twice.
  if (left - 1 <= right + 1)
    for (int x = left - 1; x <= right + 1; ++x) {
      frame(x, top - 1);
      frame(x, bottom + 1);
    }
  if (top <= bottom)
    for (int y = top; y <= bottom; ++y) {
      frame(left - 1, y);
      frame(right + 1, y);
    }
}

// Marks the pixels from left up to but not including right, after moving all coordinates into the
// picture. A y beyond the last line therefore marks the last line instead of nothing, and left >=
// right marks nothing but still returns true.
bool CPicture::MarkLine(int y, int left, int right, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                        std::uint8_t gray) {
  if (m_Buffer == nullptr || m_iWidth < 1 || m_iHeight < 1) return false;
  y = std::clamp(y, 0, m_iHeight - 1);
  right = std::clamp(right, 0, m_iWidth - 1);
  left = std::clamp(left, 0, m_iWidth - 1);
  const int bpp = BytePerPixel();
  for (int x = left; x < right; ++x) {
    // The limit is the smaller of the buffer's length and the bytes received. On false, the pixels
    // before the failing one are already marked and stay so.
    if (!MarkPixel(m_Buffer, (std::int64_t{y} * m_iWidth + x) * bpp, bpp, std::min(m_iLength, m_iReceived), red,
                   green, blue, gray))
      return false;
  }
  return true;
}

bool CPicture::MarkColumn(int x, int top, int bottom, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
                          std::uint8_t gray) {
  if (m_Buffer == nullptr || m_iWidth < 1 || m_iHeight < 1) return false;
  x = std::clamp(x, 0, m_iWidth - 1);
  bottom = std::max(bottom, 0);
  if (bottom > m_iHeight) bottom = m_iHeight - 1;
  if (top > m_iHeight) top = m_iHeight - 1;
  top = std::max(top, 0);
  const int bpp = BytePerPixel();
  for (int y = top; y < bottom; ++y) {
    if (!MarkPixel(m_Buffer, (std::int64_t{y} * m_iWidth + x) * bpp, bpp, std::min(m_iLength, m_iReceived), red,
                   green, blue, gray))
      return false;
  }
  return true;
}

void CPicture::Mark_Black(int x, int y) { FillPixel(x, y, 0); }

// Writes the first byte of each pixel in the column; on a colour picture the other two bytes keep
// their values. The check per pixel also covers an x outside the picture and lines not yet
// received.
void CPicture::SetCollumn(int x, std::uint8_t value) {
  for (int y = 0; y < m_iHeight; ++y)
    if (PixelInside(x, y)) m_Buffer[(std::int64_t{y} * m_iWidth + x) * BytePerPixel()] = value;
}

// Works on gray pictures only. FillPixel discards the lines past the end, so the line count may
// exceed the height.
void CPicture::MarkStitchLine(int camera, int lines) {
  if (m_PicData != PIC_GRAY) return;
  const int x = PixSumCameras(camera);
  for (int y = 0; y < lines; ++y) FillPixel(x, y, 0);
}

// Position and size are multiplied by the resolution and rounded to pixels: at 100 pixels per
// unit, 0.05 becomes 5.5 and is cut to 5. The result is true even when the rectangle lies wholly
// outside and nothing is painted.
bool CPicture::Rectangle(double x, double y, double width, double height, std::uint8_t red, std::uint8_t green,
                         std::uint8_t blue) {
  const double r = m_iResolution;
  auto pixels = [](double value) {
    // The limits are applied before the conversion, because converting a double too large for the
    // integer type is undefined. They also keep the sums x0 + w and y0 + h far from overflow.
    return static_cast<std::int64_t>(std::clamp(value + 0.5, -2.0e9, 2.0e9));
  };
  const std::int64_t x0 = pixels(r * x);
  const std::int64_t y0 = pixels(r * y);
  std::int64_t w = pixels(r * width);
  const std::int64_t h = pixels(r * height);
  // The width is cut at the right edge here, while a negative x0 or y0 is handled by the loops'
  // starting values. A rectangle beginning right of the picture gets a negative width, so its loop
  // never runs.
  if (x0 + w > m_iWidth) w = m_iWidth - x0;
  const std::int64_t yEnd = std::min<std::int64_t>(y0 + h, m_iHeight);
  for (std::int64_t line = std::max<std::int64_t>(y0, 0); line < yEnd; ++line)
    for (std::int64_t column = std::max<std::int64_t>(x0, 0); column < x0 + w; ++column)
      SetPixel(static_cast<int>(column), static_cast<int>(line), red, green, blue);
  return true;
}

// Paints a background box of 5 by 7 pixels and then the 3 by 5 glyph inside it, leaving a margin
// of one pixel all round. An unknown character returns before the box is painted. Coordinates are
// not clipped here, so this relies on SetPixel to cope with those outside.
void CPicture::WriteLetter(char letter, std::uint8_t foreground, std::uint8_t background, int x, int y) {
  const Glyph* glyph = nullptr;
  for (const Glyph& candidate : kFont)
    if (candidate.letter == letter) glyph = &candidate;
  if (glyph == nullptr) return;
  for (int line = y - 1; line <= y + 5; ++line)
    for (int column = x - 1; column <= x + 3; ++column) SetPixel(column, line, background, background, background);
  for (int row = 0; row < 5; ++row)
    for (int column = 0; column < 3; ++column) {
      const std::uint8_t value = glyph->rows[row][column] == '#' ? foreground : background;
      SetPixel(x + column, y + row, value, value, value);
    }
}

// Letters stand 4 pixels apart: three for the glyph and one for the gap. The box of the next
// letter starts at x + 3, the margin of the previous one, so it never erases a glyph already
// drawn. An unknown character still takes up its 4 pixels.
void CPicture::WriteText(const char* text, std::uint8_t foreground, std::uint8_t background, int x, int y) {
  if (text == nullptr) return;
  for (std::int64_t i = 0; text[i] != '\0'; ++i) {
    const std::int64_t column = x + 4 * i;
    // At column == m_iWidth the letter's left margin still falls on the last picture column, so
    // only a larger column ends the text. Stopping here also keeps the column within int for very
    // long strings.
    if (column > m_iWidth) break;
    WriteLetter(text[i], foreground, background, static_cast<int>(column), y);
  }
}

// A column counts as black when none of its bytes exceeds the threshold; one brighter byte
// anywhere keeps it. Black columns are filled with value, or with their left neighbour when value
// is -1. Nothing is changed unless the whole picture has been received.
void CPicture::RemoveBlackColumns(int threshold, int value) {
  if ((m_PicData != PIC_GRAY && m_PicData != PIC_RGB) || m_Buffer == nullptr || m_iWidth < 1 || m_iHeight < 1)
    return;
  const int bpp = BytePerPixel();
  if (std::int64_t{m_iWidth} * m_iHeight * bpp > m_iReceived) return;
  const std::int64_t stride = std::int64_t{m_iWidth} * bpp;
  for (int x = 0; x < m_iWidth; ++x) {
    bool black = true;
    for (int y = 0; y < m_iHeight && black; ++y)
      for (int c = 0; c < bpp; ++c)
        if (m_Buffer[y * stride + x * bpp + c] > threshold) black = false;
    if (!black) continue;
    for (int y = 0; y < m_iHeight; ++y) {
      std::uint8_t* pixel = m_Buffer + y * stride + std::int64_t{x} * bpp;
      if (value != -1) {
        std::memset(pixel, static_cast<std::uint8_t>(value), static_cast<std::size_t>(bpp));
      } else if (y == 0) {
        // In neighbour mode the first line is set to 0 instead of being copied, and column 0,
        // which has no left neighbour, keeps its other lines.
        std::memset(pixel, 0, static_cast<std::size_t>(bpp));
      } else if (x != 0) {
        std::memcpy(pixel, pixel - bpp, static_cast<std::size_t>(bpp));
        // The right neighbour is overwritten too. The scan runs left to right, so a wide black
        // stripe is judged on the new values: once column 7 is repaired, column 8 already holds
        // the values of column 6 below the first line.
        if (x + 1 < m_iWidth) std::memcpy(pixel + bpp, pixel, static_cast<std::size_t>(bpp));
      }
    }
  }
}

// Finds the bytes side * step before and after a position for one channel. One that reaches an end
// of the range is moved to the other side, at twice the distance. In a short range both may turn
// and still miss it: range 0 to 4, position 2 and step 2 give before 6 and after 4, so callers
// must check both.
void CPicture::GetPrePostIndex(std::int64_t& before, std::int64_t& after, int side, int channel,
                               std::int64_t rangeStart, std::int64_t rangeEnd, int bytesPerPixel,
                               std::int64_t position, std::int64_t step) {
  before = position - side * step + channel;
  after = position + side * step + channel;
  if (before <= rangeStart) before = after + side * step;
  if (after >= rangeEnd - bytesPerPixel) after = before - side * step;
}

// Compares each pixel with pairs of neighbours at one and two times the distance on the same line,
// and replaces it by their mean when it stands out. All comparisons read the copy, so a repaired
// pixel never influences the next ones.
void CPicture::RemoveDust(double threshold, int distance, int x, int y, int width, int lines) {
  if (width < 1 || lines < 1 || m_Buffer == nullptr || m_iWidth < 1 || distance < 1) return;
  // The band is clipped to the picture so that no index strays outside a line.
  const int first = std::max(x, 0);
  const int last = std::min<std::int64_t>(std::int64_t{x} + width, m_iWidth);
  if (last <= first) return;
  const int bpp = BytePerPixel();
  const std::int64_t bandBytes = std::int64_t{last - first} * bpp;
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(bandBytes));
  const std::int64_t step = std::int64_t{distance} * bpp;
  for (std::int64_t line = std::max(y, 0); line < std::min<std::int64_t>(std::int64_t{y} + lines, m_iHeight); ++line) {
    const std::int64_t start = (line * m_iWidth + first) * bpp;
    const std::int64_t end = start + bandBytes;
    // Lines are stored in order, so once one is incomplete the later ones are too.
    if (end > m_iReceived) break;
    std::memcpy(copy.data(), m_Buffer + start, static_cast<std::size_t>(bandBytes));
    // Indexes are relative to the copy; the neighbours of a position may fall outside
    // the band, where no flag may hold, so they are only read when inside.
    auto at = [&](std::int64_t index) { return copy[static_cast<std::size_t>(index - start)]; };
    auto inside = [&](std::int64_t index) { return index >= start && index < end; };
    for (std::int64_t p = start; p < end; p += bpp) {
      bool flags[3] = {false, false, false};
      for (int side = 1; side <= 2; ++side) {
        // Pixels nearer to a band end than the pair's distance are not judged by that pair.
        if (p < start + side * step || p > end - side * step) continue;
        for (int c = 0; c < bpp && !flags[side]; ++c) {
          std::int64_t before = 0, after = 0;
          GetPrePostIndex(before, after, side, c, start, end, bpp, p, step);
          if (!inside(before) || !inside(after)) continue;
          const double a = at(before), b = at(after), v = at(p + c);
          const double diff = std::fabs(a - b), mean = (a + b) / 2.0;
          // The difference between the neighbours widens the tolerated range, which spares edges.
          // Neighbours 200 and 200 with a pixel of 0 miss by 200, well over a threshold of 20;
          // neighbours 200 and 0 tolerate -100 to 300, so nothing between them is flagged.
          if (v - (mean + diff) > threshold || (mean - diff) - v > threshold) flags[side] = true;
        }
      }
      if (!flags[1] && !flags[2]) continue;
      // The nearer pair is preferred when both flag the pixel. One flagged channel is enough to
      // replace all of them, which avoids a colour cast.
      const int side = flags[1] ? 1 : 2;
      for (int c = 0; c < bpp; ++c) {
        std::int64_t before = 0, after = 0;
        GetPrePostIndex(before, after, side, c, start, end, bpp, p, step);
        if (inside(before) && inside(after)) m_Buffer[p + c] = static_cast<std::uint8_t>((at(before) + at(after)) / 2);
      }
    }
  }
}

// Maps each byte v to (v - black) * gain / (white - black), limited to 0 to 255, so a gain of 255
// brings the white point to full scale. The parameter lines restricts only the histogram: every
// line is rewritten, and the percentages refer to the picture's height.
void CPicture::Adjust(int gain, int whitePercent, int blackPercent, bool blackStretch, int lines) {
  if (m_iHeight < 0 || (m_PicData != PIC_GRAY && m_PicData != PIC_RGB) || m_Buffer == nullptr || m_iWidth < 1)
    return;
  const int bpp = BytePerPixel();
  if (std::int64_t{m_iWidth} * m_iHeight * bpp > m_iReceived) return;
  // This must come before the clamp, which would turn -1 into 0.
  if (lines == -1) lines = m_iHeight;
  lines = std::clamp(lines, 0, m_iHeight);
  const std::int64_t stride = std::int64_t{m_iWidth} * bpp;
  const std::int64_t whiteTarget = std::int64_t{whitePercent} * m_iHeight / 100;
  const std::int64_t blackTarget = std::int64_t{blackPercent} * m_iHeight / 100;
  // Every channel of every column is stretched on its own. They are taken a block of
  // neighbouring byte columns at a time, walking the lines in order: the block's
  // histograms, then a table per column from its white and black points, then the lines
  // through the tables. A column at a time would step a whole line per byte. A block of
  // 32 columns keeps its 16-bit counts (16 KiB, added into the totals every 65,535 lines)
  // and its tables (8 KiB) in the first-level cache; the lines a few rows ahead are
  // fetched early, since each row of a block lies on another page.
  constexpr int kBlock = 32;
  constexpr int kAhead = 8;
  // A column adds one count per line, so a bin can reach 65,535 in this many lines but cannot
  // wrap.
  constexpr int kCountLines = 65535;
  std::vector<std::uint16_t> counts(std::size_t{kBlock} * 256);
  std::vector<std::uint32_t> bins(std::size_t{kBlock} * 256);
  std::vector<std::uint8_t> tables(std::size_t{kBlock} * 256);
  for (std::int64_t first = 0; first < stride; first += kBlock) {
    const int n = static_cast<int>(std::min<std::int64_t>(kBlock, stride - first));
    std::fill(bins.begin(), bins.end(), 0u);
    for (int from = 0; from < lines; from += kCountLines) {
      const int to = std::min(lines, from + kCountLines);
      std::fill(counts.begin(), counts.end(), std::uint16_t{0});
      for (int y = from; y < to; ++y) {
        const std::uint8_t* row = m_Buffer + y * stride + first;
        if (y + kAhead < lines) __builtin_prefetch(row + kAhead * stride);
        for (int i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(i) * 256 + row[i]];
      }
      for (std::size_t k = 0; k < bins.size(); ++k) bins[k] += counts[k];
    }
    for (int i = 0; i < n; ++i) {
      const std::uint32_t* hist = bins.data() + static_cast<std::size_t>(i) * 256;
      std::uint8_t* table = tables.data() + static_cast<std::size_t>(i) * 256;
      int white = 255;
      // Below 100 the target would round down to 0 and the empty bin 255 would already satisfy it,
      // so white stays at 255.
      if (std::int64_t{whitePercent} * m_iHeight > 99) {
        white = 1;
        std::int64_t sum = 0;
        for (int level = 255; level >= 0; --level) {
          sum += hist[level];
          if (sum >= whiteTarget) {
            white = std::max(level - 1, 1);
            break;
          }
        }
      }
      int black = 0;
      if (blackStretch && std::int64_t{blackPercent} * m_iHeight > 99) {
        std::int64_t sum = 0;
        int k = 0;
        for (int level = 0; level <= 254; ++level) {
          sum += hist[level];
          k = level;
          if (sum >= blackTarget) break;
        }
        // Black lies four levels below the bin that completes the target, but not under 0: k = 54
        // gives 50, k = 3 gives 0.
        black = std::max(k + 1, 5) - 5;
        // Keeps the divisor below from becoming zero. Without the black stretch, black is 0 and
        // white at least 1.
        if (black == white) white = black + 10;
      }
      for (int v = 0; v < 256; ++v) {
        table[v] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(std::int64_t{v - black} * gain / (white - black), 0, 255));
      }
    }
    // The table can be applied in place because the block's histograms are finished and no other
    // block reads these columns.
    for (int y = 0; y < m_iHeight; ++y) {
      std::uint8_t* row = m_Buffer + y * stride + first;
      if (y + kAhead < m_iHeight) __builtin_prefetch(row + kAhead * stride, 1);
      for (int i = 0; i < n; ++i) row[i] = tables[static_cast<std::size_t>(i) * 256 + row[i]];
    }
  }
}

// Multiplies every byte of a line by its own factor, so factors must hold m_iWidth3 entries; the
// length cannot be checked here. The size test counts three bytes a pixel while the loops step by
// m_iWidth3, so the two must agree. A picture without lines succeeds before any other check.
bool CPicture::QuickAdjust(const double* factors) {
  if (m_iHeight < 1) return true;
  if (m_PicData != PIC_RGB || factors == nullptr || m_Buffer == nullptr ||
      std::int64_t{m_iWidth} * m_iHeight * 3 > m_iReceived)
    return false;
  for (int y = 0; y < m_iHeight; ++y) {
    std::uint8_t* line = m_Buffer + std::int64_t{y} * m_iWidth3;
    for (std::int64_t i = 0; i < m_iWidth3; ++i) {
      const double value = std::trunc(line[i] * factors[i]);
      // A NaN factor gives black rather than an undefined conversion.
      line[i] = value >= 255.0 ? 255 : value > 0.0 ? static_cast<std::uint8_t>(value) : 0;
    }
  }
  return true;
}

bool CPicture::Find_White_Black_Point(int&, int&) const { return true; }
