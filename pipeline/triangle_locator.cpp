#include "pipeline/triangle_locator.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/engine_log.h"

namespace {

// Lines before the tip that must show a run before the mark counts as found, and the
// narrowest tip accepted.
constexpr std::size_t kMinimumLines = 10;
constexpr double kMaximumTipWidth = 5.0;

struct tRun {
  int left = 0;
  int right = 0;
};

// The window as the locator reads and marks it. Every access is bounded by the valid bytes
// of the buffer, whatever the caller's geometry fields claim.
class CWindow {
 public:
  explicit CWindow(const CTriangleLocator& r)
      : m_r(r),
        m_pixelBytes(static_cast<long long>(r.m_ColorsPrPixel) * r.m_BytesPrColor),
        m_limit(static_cast<long long>(r.m_Threshold) * (r.m_BytesPrColor == 2 ? 256 : 1)) {}

  // Whether the geometry describes samples the locator can read at all.
  bool Usable() const {
    // A line's pixels must fit in its bytes: the searches then never run past the data.
    return (m_r.m_ColorsPrPixel == 1 || m_r.m_ColorsPrPixel == 3) &&
           (m_r.m_BytesPrColor == 1 || m_r.m_BytesPrColor == 2) && m_r.m_BufferBytes > 0 &&
           m_pixelBytes * m_r.m_PixelsPrLine <= m_r.m_BytesPrLine;
  }

  bool Bright(int line, int x) const {
    const long long start = PixelStart(line, x);
    if (start < 0 || start + m_pixelBytes > m_r.m_BufferBytes) return false;
    const unsigned char* p = m_r.m_Buffer + start;
    long long sum = 0;
    for (int c = 0; c < m_r.m_ColorsPrPixel; ++c) {
      sum += m_r.m_BytesPrColor == 2 ? p[2 * c] + 256 * p[2 * c + 1] : p[c];
    }
    return sum / m_r.m_ColorsPrPixel >= m_limit;
  }

  // Sets every byte of every sample of the pixel: gray takes `gray`, colour the three
  // levels in order. Pixels not wholly inside the buffer are left alone.
  void Mark(int line, long long x, unsigned char gray, const unsigned char (&colour)[3]) const {
    if (x < 0 || x >= m_r.m_PixelsPrLine) return;
    const long long start = PixelStart(line, static_cast<int>(x));
    if (start < 0 || start + m_pixelBytes > m_r.m_BufferBytes) return;
    unsigned char* p = m_r.m_Buffer + start;
    for (int c = 0; c < m_r.m_ColorsPrPixel; ++c) {
      const unsigned char v = m_r.m_ColorsPrPixel < 2 ? gray : colour[c];
      for (int b = 0; b < m_r.m_BytesPrColor; ++b) p[c * m_r.m_BytesPrColor + b] = v;
    }
  }

 private:
  long long PixelStart(int line, int x) const {
    return (static_cast<long long>(line) * m_r.m_PixelsPrLine + x) * m_pixelBytes;
  }

  const CTriangleLocator& m_r;
  long long m_pixelBytes;
  long long m_limit;
};

constexpr unsigned char kCentreColour[3] = {255, 255, 0};
constexpr unsigned char kLeftColour[3] = {0, 255, 255};
constexpr unsigned char kRightColour[3] = {255, 0, 255};
constexpr unsigned char kFinalColour[3] = {255, 0, 0};

long long Nearest(double x) { return std::llround(x); }

// The run of the mark in one line, or false when the line has none. A single dark pixel
// inside a run is bridged; two dark pixels split it and the longer side wins (the left one
// on a tie).
bool FindRun(const CWindow& w, int line, int pixels, tRun& run) {
  int left = -1;
  for (int x = 0; x + 1 <= pixels - 2; ++x) {
    if (w.Bright(line, x) && w.Bright(line, x + 1)) {
      left = x;
      break;
    }
  }
  if (left < 0) return false;
  int right = -1;
  for (int x = pixels - 1; x >= left + 2; --x) {
    if (w.Bright(line, x) && w.Bright(line, x - 1)) {
      right = x;
      break;
    }
  }
  if (right < 0) return false;
  int k = 0;
  while (left + k <= right && (w.Bright(line, left + k) || w.Bright(line, left + k + 1))) ++k;
  if (k >= right - left) {
    run = {left, right};
    return true;
  }
  int j = 0;
  while (right - j >= left && (w.Bright(line, right - j) || w.Bright(line, right - j - 1))) ++j;
  run = j > k ? tRun{right - j, right} : tRun{left, left + k};
  return true;
}

}  // namespace

bool CTriangleLocator::FindCenter(double& centre) {
  if (m_Buffer == nullptr || m_PixelsPrLine <= 9) {
    ENGINE_LOG(0) << "FindCenter failed: m_Buffer = " << static_cast<void*>(m_Buffer)
                  << ", m_PixelsPrLine = " << m_PixelsPrLine << "\n";
    return false;
  }
  if (m_BytesPrLine <= 0) return false;
  const int lines = m_BufferBytes / m_BytesPrLine;
  const CWindow w(*this);
  if (lines < 1 || !w.Usable()) return false;

  std::vector<double> vecTriangleLineWidth;
  std::vector<double> vecTriangleLineCenter;
  int first = -1;
  bool ended = false;
  for (int line = 0; line < lines; ++line) {
    tRun run;
    if (!FindRun(w, line, m_PixelsPrLine, run)) {
      if (first >= 0) {
        ended = true;
        break;
      }
      continue;
    }
    const double width = run.right - run.left;
    const double c = (run.left + run.right) * 0.5;
    vecTriangleLineCenter.push_back(c);
    vecTriangleLineWidth.push_back(width);
    if (first < 0) first = line;
    // Painted after the line is measured, so no mark feeds a measurement.
    w.Mark(line, Nearest(c), 254, kCentreColour);
    w.Mark(line, Nearest(c - width * 0.5), 253, kLeftColour);
    w.Mark(line, Nearest(c + width * 0.5), 252, kRightColour);
  }
  if (!ended) return false;

  const std::size_t n = vecTriangleLineWidth.size();
  if (n < kMinimumLines || n != vecTriangleLineCenter.size()) {
    ENGINE_LOG(0) << "FindCenter failed: vecTriangleLineWidth.size() = " << static_cast<unsigned long>(n)
                  << ", vecTriangleLineCenter.size() = " << static_cast<unsigned long>(vecTriangleLineCenter.size())
                  << "\n";
    return false;
  }
  const auto& width = vecTriangleLineWidth;
  const auto& lineCentre = vecTriangleLineCenter;
  for (std::size_t i = n / 25 + 3; i < n; ++i) {
    const double m = (width[i - 1] + width[i - 2]) * 0.5;
    if (width[i] > m + 2.0 || width[i] < m - 5.0) {
      ENGINE_LOG(0) << "FindCenter failed: vecTriangleLineWidth[1] = " << width[1] << ", vecTriangleLineWidth["
                    << static_cast<int>(i) << "]" << width[i] << "\n";
      return false;
    }
    if (std::fabs(lineCentre[i] - lineCentre[i - 1]) > 3.0) {
      ENGINE_LOG(0) << "FindCenter failed: vecTriangleLineCenter[1] = " << lineCentre[1]
                    << ", vecTriangleLineCenter[" << static_cast<int>(i) << "]" << lineCentre[i] << "\n";
      return false;
    }
  }
  if (width[n - 1] > kMaximumTipWidth) {
    ENGINE_LOG(0) << "FindCenter failed: vecTriangleLineWidth[" << static_cast<int>(n - 1) << "]" << width[n - 1]
                  << "\n";
    return false;
  }
  // The mean of the eight line centres before the last two, summed in this order.
  double sum = 0.0;
  for (std::size_t t = 3; t <= 10; ++t) sum = sum + lineCentre[n - t];
  const double result = sum * 0.125;
  centre = result;
  for (int t = 0; t < 8; ++t) w.Mark(first + static_cast<int>(n) - 3 - t, Nearest(result), 255, kFinalColour);
  return true;
}
