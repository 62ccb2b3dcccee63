// Filters and checks of light profiles: the median filter and the reduced-intensity
// check of a CIS white reference, the special areas of Sorrel and Harlo scanners, the
// low-pass filter of the profile building and the validity test of a stored profile.
//
// A profile lies camera after camera: camera c starts at the sum of the physical pixel
// counts of the cameras before it (CameraStart), and every range a camera's start/stop
// values give is held inside that camera, since the values come from the device.

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"

// A camera's usable start and stop from the scanner; false, with a log line, when the
// scanner has none.
bool CPCAidedBasicCalibration::ReadCameraStartStop(int camera, int& start, int& stop) {
  m_ptrScanner->CIS_ReadStartForCamera(camera, start, stop, true);
  if (start > 0 && stop > 0) return true;
  Log_Msg("Can't read Start Stop ", true);
  return false;
}

int CPCAidedBasicCalibration::CameraStart(int camera) const {
  int start = 0;
  for (int i = 0; i < std::min(camera, static_cast<int>(kCameras)); ++i) start += m_iCameraPhysicalPixels[i];
  return start;
}

void CPCAidedBasicCalibration::MedianFilterProfil(std::uint8_t* profile, int threshold, int width) {
  if (profile == nullptr) return;
  const int half = std::max(width, 1) / 2;
  int changes = 0;
  const int cameras = CamerasOfScanner();
  for (int c = 0; c < cameras; ++c) {
    int start = 0, stop = 0;
    if (!ReadCameraStartStop(c, start, stop)) continue;
    const int pixels = m_iCameraPhysicalPixels[c];
    const int base = CameraStart(c);
    int s = std::max(start, half);
    int e = pixels <= stop + half ? pixels - 1 - half : stop;
    // The window s - half .. e + half must lie inside the camera.
    if (s > e || s - half < 0 || e + half >= pixels) {
      Log_Msg_Format(true, "Median filter:: Change Count %d", changes);
      continue;
    }
    changes += MedianFilterRange(profile, base + s, base + e, half, base + pixels, threshold);
    Log_Msg_Format(true, "Median filter:: Change Count %d", changes);
  }
}

namespace {

// The pixels of a block of the median filter's quick test.
constexpr int kMedianBlock = 16;

// Counts the n values below `under` and those at most `atMost`, sixteen bytes at a time.
void CountAgainst(const std::uint8_t* p, int n, int under, int atMost, int& below, int& notAbove) {
  if (under <= 0 || under > 255 || atMost < 0 || atMost >= 255) {
    // A bound past the bytes (a large threshold): counted one by one, as it is rare.
    int b = 0, a = 0;
    for (int i = 0; i < n; ++i) {
      b += static_cast<int>(p[i] < under);
      a += static_cast<int>(p[i] <= atMost);
    }
    below = b;
    notAbove = a;
    return;
  }
  // x < under and x <= atMost as min(x, bound) == x on unsigned bytes.
  const __m128i lowBound = _mm_set1_epi8(static_cast<char>(under - 1));
  const __m128i highBound = _mm_set1_epi8(static_cast<char>(atMost));
  const __m128i ones = _mm_set1_epi8(1), zero = _mm_setzero_si128();
  __m128i sumBelow = zero, sumNotAbove = zero;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i isBelow = _mm_cmpeq_epi8(_mm_min_epu8(x, lowBound), x);
    const __m128i isNotAbove = _mm_cmpeq_epi8(_mm_min_epu8(x, highBound), x);
    sumBelow = _mm_add_epi64(sumBelow, _mm_sad_epu8(_mm_and_si128(isBelow, ones), zero));
    sumNotAbove = _mm_add_epi64(sumNotAbove, _mm_sad_epu8(_mm_and_si128(isNotAbove, ones), zero));
  }
  below = _mm_cvtsi128_si32(sumBelow) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sumBelow, sumBelow));
  notAbove = _mm_cvtsi128_si32(sumNotAbove) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sumNotAbove, sumNotAbove));
  for (; i < n; ++i) {
    below += static_cast<int>(p[i] < under);
    notAbove += static_cast<int>(p[i] <= atMost);
  }
}

// The lowest and highest of n bytes.
void BlockLowHigh(const std::uint8_t* p, int n, int& low, int& high) {
  int i = 0;
  if (n >= 16) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hi = lo;
    for (i = 16; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lo = _mm_min_epu8(lo, x);
      hi = _mm_max_epu8(hi, x);
    }
    // Fold the sixteen lanes: halves, quarters, eighths, then the last pair.
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 8));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 8));
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 2));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 2));
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 1));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 1));
    low = std::min(low, _mm_cvtsi128_si32(lo) & 0xFF);
    high = std::max(high, _mm_cvtsi128_si32(hi) & 0xFF);
  }
  for (; i < n; ++i) {
    low = std::min(low, static_cast<int>(p[i]));
    high = std::max(high, static_cast<int>(p[i]));
  }
}

// The exact moving median over s .. e.
int MovingMedian(std::uint8_t* profile, int s, int e, int half, int end, int threshold) {
  // The median of the window x - half .. x + half moves with x: the histogram keeps the
  // count of values below the current median, which then moves only as far as the values
  // that enter and leave the window move it. A replaced element counts with its new value
  // (the one it leaves with), so the histogram always is the window's.
  const int k = half + 1;
  int histogram[256] = {};
  for (int i = s - half; i <= s + half; ++i) ++histogram[profile[i]];
  int m = 0, below = 0;
  while (below + histogram[m] < k) below += histogram[m++];
  int changes = 0;
  for (int x = s; x <= e; ++x) {
    const int old = profile[x];
    if (old > m + threshold || old < m - threshold) {
      Log_Msg_Format(false, "Median filter:: index %5d old %3d new %3d diff %3d", x, old, m, old - m);
      ++changes;
      profile[x] = static_cast<std::uint8_t>(m);
      // The window holds the element's new value from now on, as it leaves with it.
      --histogram[old];
      ++histogram[m];
      if (old < m) --below;
    }
    if (x == e) break;
    // Noise makes the comparisons with the median random: counted without a branch.
    const int leaving = profile[x - half];
    --histogram[leaving];
    below -= static_cast<int>(leaving < m);
    if (x + half + 1 < end) {
      const int entering = profile[x + half + 1];
      ++histogram[entering];
      below += static_cast<int>(entering < m);
    }
    while (below >= k) below -= histogram[--m];
    while (below + histogram[m] < k) below += histogram[m++];
  }
  return changes;
}

}  // namespace

int CPCAidedBasicCalibration::MedianFilterRange(std::uint8_t* profile, int s, int e, int half, int end, int threshold) {
  // A pixel only changes when it lies more than the threshold from its window's median.
  // The windows of a block of b pixels all lie in the block's range of 2 half + b values,
  // so every median lies between the range's values of rank k and k + b - 1. A block is
  // left as it is when its highest pixel minus the threshold is at most the first and its
  // lowest plus the threshold at least the second: two counts over the range, sixteen
  // bytes at a time. Only the other blocks (spikes, steep edges) take the exact moving
  // median, which reads the profile as the blocks before left it.
  if (s > e || s - half < 0 || e + half >= end) return MovingMedian(profile, s, e, half, end, threshold);
  const int k = half + 1;
  int changes = 0;
  for (int x0 = s; x0 <= e; x0 += kMedianBlock) {
    const int b = std::min(kMedianBlock, e - x0 + 1);
    int low = 255, high = 0;
    BlockLowHigh(profile + x0, b, low, high);
    // Rank k is at least high - threshold when fewer than k values lie below it; rank
    // k + b - 1 at most low + threshold when that many lie at or below it.
    const int under = high - threshold, atMost = low + threshold;
    int below = 0, notAbove = 0;
    CountAgainst(profile + x0 - half, 2 * half + b, under, atMost, below, notAbove);
    if (below >= k || notAbove < k + b - 1) changes += MovingMedian(profile, x0, x0 + b - 1, half, end, threshold);
  }
  return changes;
}

bool CPCAidedBasicCalibration::ReducedIntensityRange(const std::uint8_t* profile, int c, int first, int end) {
  const bool modeInside = m_iModeIndex >= 0 && m_iModeIndex < kModes;
  // A flat profile puts run after run into one bin: four partial histograms keep the
  // increments of neighbouring pixels independent of each other.
  int partial[4][256] = {};
  int i = first;
  for (; i + 4 <= end; i += 4) {
    ++partial[0][profile[i]];
    ++partial[1][profile[i + 1]];
    ++partial[2][profile[i + 2]];
    ++partial[3][profile[i + 3]];
  }
  for (; i < end; ++i) ++partial[0][profile[i]];
  int histogram[256];
  for (int v = 0; v < 256; ++v) histogram[v] = partial[0][v] + partial[1][v] + partial[2][v] + partial[3][v];
  // The sample standard deviation from the histogram, by CStdDev's formula, without a
  // floating-point step per element.
  double n = 0, sum = 0, squares = 0;
  for (int v = 0; v < 256; ++v) {
    n += histogram[v];
    sum += static_cast<double>(histogram[v]) * v;
    squares += static_cast<double>(histogram[v]) * v * v;
  }
  const double variance = n < 2 ? 0.0 : (n * squares - sum * sum) / ((n - 1.0) * n);
  Log_Msg_Format(false, "ReducedIntensityCheck_Camera_%c_StdDev=%8.2f", 'A' + c, variance > 0 ? std::sqrt(variance) : 0.0);
  const int count = std::max(end - first, 0);
  int median = 0;
  for (int v = 0, cum = 0; v < 256; ++v) {
    cum += histogram[v];
    if (count / 2 - cum <= 0) {
      median = v;
      break;
    }
  }
  const int limit = std::min(static_cast<int>(m_dReducedIntensityCheck_Limit + 0.5) + median, 255);
  Log_Msg_Format(false, "ReducedIntensityCheck_Camera_%c_Limit=%d", 'A' + c, limit);
  bool found = false;
  // The highest value comes from the histogram; the pixels are only walked for the log
  // when one of them is over the limit.
  int highest = 0;
  for (int v = 255; v > 0; --v) {
    if (histogram[v] != 0) {
      highest = v;
      break;
    }
  }
  if (highest > limit) {
    for (int j = first; j < end; ++j) {
      const int v = profile[j];
      if (v > limit) {
        Log_Msg_Format(false,
                       "Error:: Reference profile intensity over limit at position i %d: Buffer[i] %d > byteLimit %d", j,
                       v, limit);
        found = true;
      }
    }
  }
  if (found) {
    m_bReducedIntensityCamera[c] = true;
    if (modeInside) m_bReducedIntensityMode[m_iModeIndex][c] = true;
  }
  if (modeInside && highest > median && highest - median > m_ucReducedIntensityLevel[m_iModeIndex][c])
    m_ucReducedIntensityLevel[m_iModeIndex][c] = static_cast<std::uint8_t>(highest - median);
  return found;
}

bool CPCAidedBasicCalibration::LookForReducedIntensity(std::uint8_t* profile) {
  Log_Msg_Double("m_dReducedIntensityCheck_Limit : ", m_dReducedIntensityCheck_Limit);
  if (profile == nullptr) return false;
  if (m_iModeIndex < 0 || m_iModeIndex >= kModes)
    Log_Msg_Int("Reduced intensity: mode index outside the tables", m_iModeIndex);
  bool found = false;
  const int cameras = CamerasOfScanner();
  for (int c = 0; c < cameras; ++c) {
    int start = 0, stop = 0;
    if (!ReadCameraStartStop(c, start, stop)) continue;
    const int base = CameraStart(c);
    found |= ReducedIntensityRange(profile, c, base + std::min(start, m_iCameraPhysicalPixels[c]),
                                   base + std::min(stop, m_iCameraPhysicalPixels[c]));
  }
  return found;
}

void CPCAidedBasicCalibration::Sorrel_Modify_SpecialAreas(std::uint8_t* profile) {
  if (profile == nullptr) return;
  const int n = TotalPhysicalPixels();
  if (n == 0) return;
  const int cameras = CamerasOfScanner();
  int kLeftFirst = 0, kLeftLast = 0, kRightFirst = 0, kRightLast = 0;
  m_ptrScanner->GetKPlatePosition(eOrmSideLeft, kLeftFirst, kLeftLast);
  m_ptrScanner->GetKPlatePosition(eOrmSideRight, kRightFirst, kRightLast);
  int blackFirst[kCameras] = {}, blackLast[kCameras] = {};
  m_ptrScanner->GetCCDBlackPosition(blackFirst, blackLast);
  long long ranges[2 + kCameras][2] = {};
  int count = 0;
  ranges[count][0] = 0;
  ranges[count++][1] = kLeftLast;
  for (int c = 0; c + 1 < cameras; ++c) {
    const long long o = CameraStart(c + 1);
    ranges[count][0] = o + blackFirst[c + 1];
    ranges[count++][1] = o + blackLast[c + 1];
  }
  if (cameras >= 2) {
    const long long o = CameraStart(cameras - 1);
    ranges[count][0] = o + kRightFirst;
    ranges[count++][1] = o + kRightLast;
  }
  SetRangesToMean(profile, n, ranges, count);
}

void CPCAidedBasicCalibration::SetRangesToMean(std::uint8_t* profile, int n, const long long (*ranges)[2], int count) {
  if (profile == nullptr || n <= 0) return;
  // Summed in 32-bit blocks the compiler turns into vector adds; a block of bytes cannot
  // pass 2^32.
  long long sum = 0;
  for (int first = 0; first < n; first += 1 << 20) {
    const int last = std::min(n, first + (1 << 20));
    std::uint32_t block = 0;
    for (int i = first; i < last; ++i) block += profile[i];
    sum += block;
  }
  const auto mean = static_cast<std::uint8_t>(sum / n);
  for (int r = 0; r < count; ++r)
    for (long long i = std::max(ranges[r][0], 0LL); i < std::min(ranges[r][1], static_cast<long long>(n)); ++i)
      profile[i] = mean;
}

void CPCAidedBasicCalibration::SetLowPassFiltration(bool on, int width) {
  m_bLowPassFiltration = on;
  // The filter averages an odd number of pixels, at least the pixel itself.
  m_iLowPassFiltrationWidth = on ? std::max(width + (width % 2 == 0 ? 1 : 0), 1) : 1;
}

void CPCAidedBasicCalibration::LowPassFilterBuffer(bool colour, int channel, std::uint8_t* out,
                                                   const std::int32_t* in, int count, int lines) {
  if (!colour || out == nullptr || in == nullptr || count < 1 || lines < 1 || channel < 0 || channel > 2) return;
  const long long w = std::max(m_iLowPassFiltrationWidth, 1);
  const long long lim = count - 6 * w;
  const long long divisor = w * lines;
  // With fewer than 6 w - 1 values no pixel has w forward neighbours of its parity: the
  // tail rule covers them all.
  for (long long k = 0; k <= lim; ++k) {
    long long sum = divisor / 2;
    for (long long j = 0; j < w; ++j) sum += in[channel + 3 * k + 6 * j];
    out[k] = static_cast<std::uint8_t>(sum / divisor);
  }
  for (long long k = std::max(lim + 1, 0LL); k < count; ++k)
    out[k] = static_cast<std::uint8_t>((in[channel + 3 * k] + lines / 2) / lines);
}

void CPCAidedBasicCalibration::LowPassFilterBuffer(bool colour, int channel, double* out, const std::int32_t* in,
                                                   int count, int lines) {
  if (out == nullptr || in == nullptr || count < 1 || lines < 1) return;
  const int b = colour ? 3 : 1;
  if (!colour) channel = 0;
  const long long w = std::max(m_iLowPassFiltrationWidth, 1);
  const long long lo = -(w / 2), hi = (w + 1) / 2;
  const long long last = static_cast<long long>(count) * b - 1;
  const double divisor = static_cast<double>(w) * lines;
  for (long long k = 0; k < count; ++k) {
    double sum = 0.0;
    for (long long j = lo; j < hi; ++j) sum += in[std::clamp(channel + k * b + 2 * b * j, 0LL, last)];
    out[k] = sum / divisor;
  }
}

bool CPCAidedBasicCalibration::IsValidLightProfile(const std::uint8_t* profile, int n) {
  if (profile == nullptr || n < 1) return false;
  return std::any_of(profile, profile + n, [](std::uint8_t v) { return v != 0; });
}
