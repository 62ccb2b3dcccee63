// Filters and checks of light profiles: the median filter and the reduced-intensity
// check of a CIS white reference, the special areas of Sorrel and Harlo scanners, the
// low-pass filter of the profile building and the validity test of a stored profile.
//
// A profile lies camera after camera: camera c starts at the sum of the physical pixel
// counts of the cameras before it (CameraStart), and every range a camera's start/stop
// values give is held inside that camera, since the values come from the device.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/basic/profile_kernels.h"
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

int CPCAidedBasicCalibration::MedianFilterRange(std::uint8_t* profile, int s, int e, int half, int end, int threshold) {
  return basic_calibration::MedianFilterRangeFast(profile, s, e, half, end, threshold,
                                                  basic_calibration::CalibrationLogIsOn());
}

bool CPCAidedBasicCalibration::ReducedIntensityRange(const std::uint8_t* profile, int c, int first, int end) {
  const bool modeInside = m_iModeIndex >= 0 && m_iModeIndex < kModes;
  const bool logging = basic_calibration::CalibrationLogIsOn();
  const int count = std::max(end - first, 0);
  const std::uint8_t* p = profile + first;
  // The median and the highest value from a few counting passes; the sums and the pixel
  // walk only for the log.
  if (logging) {
    // The sample standard deviation by CStdDev's formula, from exact integer sums.
    const double n = count, sum = static_cast<double>(basic_calibration::ByteSum(p, count));
    const double squares = static_cast<double>(basic_calibration::ByteSquares(p, count));
    const double variance = n < 2 ? 0.0 : (n * squares - sum * sum) / ((n - 1.0) * n);
    Log_Msg_Format(false, "ReducedIntensityCheck_Camera_%c_StdDev=%8.2f", 'A' + c,
                   variance > 0 ? std::sqrt(variance) : 0.0);
  }
  // The first value whose cumulative count reaches half the pixels (0 for fewer than 2).
  int highest = 0;
  const int median = basic_calibration::ByteRankValue(p, count, count / 2, basic_calibration::ByteSampleMean(p, count),
                                                      highest);
  const int limit = std::min(static_cast<int>(m_dReducedIntensityCheck_Limit + 0.5) + median, 255);
  if (logging) Log_Msg_Format(false, "ReducedIntensityCheck_Camera_%c_Limit=%d", 'A' + c, limit);
  // Some pixel lies over the limit exactly when the highest does; the pixels are walked
  // only to log which.
  const bool found = highest > limit;
  if (found && logging) {
    for (int j = first; j < end; ++j) {
      const int v = profile[j];
      if (v > limit)
        Log_Msg_Format(false,
                       "Error:: Reference profile intensity over limit at position i %d: Buffer[i] %d > byteLimit %d", j,
                       v, limit);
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
  const long long sum = basic_calibration::ByteSum(profile, n);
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
