/*
 * Turns gray lines into one-bit lines, first bit in the top position and 1 for white, by comparing
 * each pixel with a threshold that adapts to its surroundings. The constructor builds the look-up
 * tables; Dither then takes the lines in order, keeps the last four in a ring and puts out a line
 * two rows behind the newest. BlackPeak's running values carry over from line to line, so one
 * object serves one image from top to bottom.
 */
#include "filters/dither_adaptive_2006.h"

#include <algorithm>
#include <cstring>

namespace QX {

namespace {

constexpr int kOutputDelay = 2;  // rows between the newest line and the line put out
constexpr int kLookAhead = 4;    // columns between a pixel and its threshold's source

}  // namespace

CDitherAdaptive2006::CDitherAdaptive2006(const DitherAdaptive2006Options& options) : m_options(options) {
  // A negative width is no line at all.
  m_options.width = std::max(m_options.width, 0);
  const std::size_t width = static_cast<std::size_t>(m_options.width);
  // A negative level moves the limit twice as far as a positive one: level 6 gives 181, level -6
  // gives 193.
  const double v = m_options.level <= 0 ? 8.0 * m_options.level : 4.0 * m_options.level;
  m_dBrightLimit = 185.0 - v / 6.0;
  m_iBrightLimit = static_cast<std::int32_t>(m_dBrightLimit);
  m_iSubMode = m_options.useSubMode2 != 0 ? 2 : (m_options.useSubMode1 != 0 ? 1 : 0);
  for (int x = 0; x < 256; ++x) {
    m_gamma[x] = static_cast<std::uint8_t>(ADGamma(x));
    m_frequency[x] = static_cast<std::uint8_t>(ADGPf(x));
  }
  for (int x = 0; x < 1024; ++x) {
    // Levels above 82 give some values below 0; the table keeps their low 8 bits.
    m_pattern[x] = static_cast<std::uint8_t>(static_cast<std::int32_t>(ADPrATBS(x)) & 0xFF);
  }
  for (std::vector<std::uint8_t>& row : m_rows) row.assign(width, 0);
  m_peaks.assign(width + 5, 0);
  m_frequencyLine.assign(width, 0);
}

// Rises with x and never exceeds 252, so it fits the byte table. The two slopes meet: d = 456 and
// d = 457 both give 236.
double CDitherAdaptive2006::ADGamma(double x) const {
  const int d = 6 * (255 - static_cast<int>(x)) - 4 * m_options.level;
  if (d < 264) return 252;
  if (d <= 456) return 252 - (d - 258) / 12;
  return std::max(0, 252 - (d - 357) / 6);
}

double CDitherAdaptive2006::ADPf(double value) {
  const int x = static_cast<int>(value);
  if (x > 255) return 1;
  if (x >= 60) return std::min(255, ((x - 30) / 2 + 2500) / (x - 30) + 1);
  if (x >= 10) return std::min(255, ((60 - x) * 1717 / 50 + 835) / 10 + 1);
  return 255;
}

double CDitherAdaptive2006::ADPr(double x) {
  const int v = static_cast<int>((x + 2.0) * 0.25);
  if (v == 0) return 255;
  if (v <= 83) {
    const int r = (v / 2 + 2500) / v + 38;
    return r > 254 ? 255 : r;
  }
  return 68 - (50 * v - 4064) / 172;
}

// A piecewise curve without jumps. With level and bandOffset 0, k = 20, h = 11 and m = 108: values
// up to 194 stay, 195 to 215 rise at half slope to 205, 216 to 238 become y - 11, and higher ones
// rise at half slope to 236. The inner test of the first branch matters only for a negative h.
double CDitherAdaptive2006::ADATBS(double value) const {
  const int y = static_cast<int>(value);
  const int level = m_options.level;
  const int k = level >= 0 ? ((52 * level + 3) / 6 + 5) / 10 + 20 : ((52 * level - 3) / 6 - 5) / 10 + 20;
  const int h = (k >= 0 ? (k + 2) / 2 : k / 2) + 3 * m_options.bandOffset;
  const int m = 128 - k;
  if (y <= 2 * (m - h)) {
    return y > 2 * m ? (y + 1) / 2 + 128 - k : y;
  }
  if (y < 2 * m) return (y + 1) / 2 + 128 - k - h;
  if (y <= 2 * (m + h)) return y - h;
  return (y + 1) / 2 + 128 - k;
}

double CDitherAdaptive2006::ADPrATBS(double value) const {
  const int x = static_cast<int>(value);
  double r = ADATBS(ADPr(x));
  // Each band is one run of four inputs that ADPr rounds to the same v, for example 598 to 601 to
  // 150.
  static constexpr int kBands[6] = {598, 722, 818, 914, 942, 1010};
  for (int start : kBands) {
    if (x >= start && x <= start + 3) r -= 1;
  }
  return r;
}

// Smooths `f` along the line in s and down the columns in m_peakState; a constant f of 100 brings
// s to 400. The state is sized on the first call, so `width` must not grow later. From s <= 1020,
// s stays there and a stays at or below 1021, inside the 1024 entries of m_pattern.
void CDitherAdaptive2006::BlackPeak(std::int32_t* peaks, const std::uint8_t* f, int width) {
  if (m_peakState.empty()) {
    m_peakState.assign(static_cast<std::size_t>(width) + 5, 0);
    std::fill(m_peakState.begin(), m_peakState.begin() + width + 4, 127);
  }
  std::int32_t s = m_iRunning;
  std::int32_t* state = m_peakState.data();
  for (int j = 0; j <= width - 1 - kLookAhead; ++j) {
    s = (3 * s + 4 * f[j] + 3) / 4;
    const std::int32_t a = (s + 4 * state[j] + 3) / 2;
    state[j] = (a + 2) / 4;
    peaks[j] = a;
  }
  m_iRunning = s;
}

bool CDitherAdaptive2006::GetData(unsigned char* /*out*/) { return false; }

bool CDitherAdaptive2006::Dither(unsigned char* out, unsigned char* in) {
  const int width = m_options.width;
  if (width > 0) std::memcpy(m_rows[m_iLineCount % 4].data(), in, static_cast<std::size_t>(width));
  ++m_iLineCount;
  if (m_iLineCount < 4) {
    return false;
  }
  const int n = m_iLineCount;
  const std::uint8_t* newest = m_rows[(n - 1) % 4].data();
  const std::uint8_t* U = m_rows[(n - kOutputDelay - 2) % 4].data();
  const std::uint8_t* P = m_rows[(n - kOutputDelay - 1) % 4].data();
  const std::uint8_t* D = m_rows[(n - kOutputDelay) % 4].data();
  const int decided = width - 1 - kLookAhead;  // columns with a threshold: 0 .. width - 5
  std::uint8_t* f = m_frequencyLine.data();
  for (int j = 0; j <= decided; ++j) f[j] = m_frequency[newest[j + kLookAhead]];
  std::int32_t* peaks = m_peaks.data();
  BlackPeak(peaks, f, width);
  for (int j = 0; j <= decided; ++j) peaks[j] = m_pattern[peaks[j]];

  const int outBytes = (width + 7) / 8;
  if (outBytes > 0) std::memset(out, 0, static_cast<std::size_t>(outBytes));
  auto setWhite = [out](int i) { out[i >> 3] |= static_cast<unsigned char>(0x80u >> (i & 7)); };
  if (width > 0 && m_gamma[P[0]] >= peaks[0]) setWhite(0);
  for (int i = 1; i <= width - 6; ++i) {
    // On a flat area val is about 1.75 times the pixel: at level 0, 105 gives 184 and goes on to
    // the threshold, while 106 gives 186 and is white at once.
    const int diag = (U[i - 1] + U[i + 1] + D[i - 1] + D[i + 1] + 8) >> 4;
    const int cross = (U[i] + D[i] + P[i - 1] + P[i + 1] + 4) >> 3;
    const int val = diag + cross + P[i];
    bool white;
    if (m_iSubMode == 0) {
      white = val > m_iBrightLimit || m_gamma[P[i]] >= peaks[i];
    } else if (m_iSubMode == 1) {
      // The index peaks at 63 + 128 + 64 = 255, so it needs no clamp.
      white = val > m_dBrightLimit || m_gamma[(P[i] >> 2) + cross + diag] >= peaks[i];
    } else {
      // Sharpens with weights 2 for the pixel, 1/2 for each direct and -3/4 for each diagonal
      // neighbour, which sum to 1; strong edges leave 0..255, hence the clamp.
      const int q = (-3 * (U[i - 1] + U[i + 1] + D[i - 1] + D[i + 1] + 2)) / 4;
      const int c = (U[i] + D[i] + P[i - 1] + P[i + 1] + 1) >> 1;
      const int u = std::clamp(q + c + 2 * P[i], 0, 255);
      white = val > m_dBrightLimit || m_gamma[u] >= peaks[i];
    }
    if (white) setWhite(i);
  }
  // The columns without a full look-ahead, the last one and the spare bits of the
  // last byte are white.
  for (int i = std::max(0, width - 1 - kLookAhead); i < 8 * outBytes; ++i) setWhite(i);
  if (width > 0) setWhite(width - 1);
  return true;
}

}  // namespace QX
