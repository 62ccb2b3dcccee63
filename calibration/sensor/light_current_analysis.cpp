// The light-current calibration's analysis: the start values of both searches, the black
// offsets, and the maximising and equalising of the LED currents. Each step reads one
// measurement, changes offsets or currents, and sets or clears the flag of its phase;
// the engine writes the new values.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "calibration/sensor/light_current_calibration.h"
#include "calibration/toolkit/calibration_log.h"

namespace {

// The offset search keeps this gain fixed; of the values set at the start, only the red offsets
// move afterwards.
constexpr short kBlackStartGain = 12;
constexpr short kBlackStartOffset = 120;
// A channel passes the black check when its darkest usable pixel reads at least 18 and its mean at
// least 20. One channel below either floor is enough to raise the camera's offsets.
constexpr double kBlackMinFloor = 18.0;
constexpr double kBlackMeanFloor = 20.0;
// From the start offset of 120, steps of 6 reach the top of 255 in 23 rounds and dark steps of 15
// in 9.
constexpr int kOffsetStep = 6;
constexpr int kOffsetStepDark = 15;
constexpr int kHighest = 255;
constexpr int kStartCurrentLow = 25;
constexpr int kStartCurrent = 60;
constexpr int kCurrentStep = 10;
// Two growth limits work together: a pixel that grew by less than 5.0 is counted as slow, while
// the least growth in a channel must be 2.5 or lower before the channel is suspected of
// saturation.
constexpr double kLowIncrease = 5.0;
constexpr double kGrowth = 2.5;
constexpr double kCeiling = 250.0;
constexpr double kDustShare = 0.01;
constexpr double kCoarseFactor = 5.0;
constexpr double kEqualWithin = 0.5;

// A current as the scanner takes it: one byte.
int HoldCurrent(int current) { return std::clamp(current, 0, kHighest); }

}  // namespace

// Prepares the black search: all LEDs go dark, the search flags restart, and each camera gets its
// start gain and offset. A failed write of the currents returns at once, with the flags and the
// gain/offset table untouched.
int CLightCurrentCalibration::InitializeBlackLevels() {
  m_bCalibrationFailed = false;
  for (int c = 0; c < kCameras; ++c) {
    for (int k = 0; k < kChannels; ++k) {
      m_iLightCurrent[c][k] = 0;
      m_dAvgIntensity[c][k] = 0.0;
    }
  }
  const int sent = SendLightLevels(m_pContScan);
  if (sent != 0) return sent;
  m_bCancelled = false;
  m_bLevelsOK = false;
  m_bBlackDone = false;
  m_bFirstScan = true;
  for (int c = 0; c < m_pGainOffset->Count(); ++c) {
    // AnalyzeBlackLevels later raises the red offsets only, so red needs a start value, while
    // green and blue are zeroed and stay there throughout the search.
    for (CGainOffset::Group g : {CGainOffset::kRed, CGainOffset::kMono}) {
      m_pGainOffset->At(c, g, CGainOffset::kOddGain) = kBlackStartGain;
      m_pGainOffset->At(c, g, CGainOffset::kEvenGain) = kBlackStartGain;
      m_pGainOffset->At(c, g, CGainOffset::kOddOffset) = kBlackStartOffset;
      m_pGainOffset->At(c, g, CGainOffset::kEvenOffset) = kBlackStartOffset;
    }
    for (CGainOffset::Group g : {CGainOffset::kGreen, CGainOffset::kBlue}) {
      for (CGainOffset::Index i : {CGainOffset::kOddGain, CGainOffset::kOddOffset, CGainOffset::kEvenGain,
                                   CGainOffset::kEvenOffset})
        m_pGainOffset->At(c, g, i) = 0;
    }
  }
  return SendGainOffset();
}

// Stores the write's outcome in m_iResult as well as returning it, because the search loop stops
// on that member. Without a scanner nothing is written and the earlier result stands.
int CLightCurrentCalibration::SendGainOffset() {
  if (m_pScanner == nullptr) return static_cast<int>(m_iResult);
  m_iResult = static_cast<std::uint32_t>(m_pScanner->CIS_SetGainOffset(m_pGainOffset));
  return static_cast<int>(m_iResult);
}

// Judges one dark measurement per camera. The done flag starts out true and is cleared by a camera
// whose offsets were raised and can still go higher, so a single such camera keeps the search
// running for all.
int CLightCurrentCalibration::AnalyzeBlackLevels(CContScan* scan) {
  m_bBlackDone = true;
  if (scan == nullptr) return static_cast<int>(m_iResult);
  if (m_bReadRanges) ReadCameraRanges(scan->RawLength());
  // The count is held to the smallest of the three, since the loop indexes both the fixed
  // per-camera tables and the gain/offset object.
  const int cameras = std::min({m_iCameraCount, m_pGainOffset->Count(), kCameras});
  for (int c = 0; c < cameras; ++c) {
    bool floorsMet = true;
    bool allDark = true;
    for (int k = 0; k < kChannels; ++k) {
      // These values survive when the channel has no line or no usable pixels. The mean of 0 then
      // misses its floor and also counts as dark.
      m_dMin[c][k] = 9999.0;
      m_dMax[c][k] = -1.0;
      m_dAvgIntensity[c][k] = 0.0;
      const std::uint8_t* line = scan->GetBuffer(k);
      const int first = m_iFirstPixel[c];
      const int end = m_iEndPixel[c];
      if (line != nullptr && end > first) {
        long long sum = 0;
        int lo = 255;
        int hi = 0;
        for (int p = first; p < end; ++p) {
          sum += line[p];
          lo = std::min(lo, int{line[p]});
          hi = std::max(hi, int{line[p]});
        }
        m_dMin[c][k] = lo;
        m_dMax[c][k] = hi;
        m_dAvgIntensity[c][k] = static_cast<double>(sum) / (end - first);
      }
      char text[256];
      std::snprintf(text, sizeof text, "CLightCurrentCalibration::AnalyzeBlackLevels Camera %d, Color %d: min %d, max %d, avg %d",
                    c, k, static_cast<int>(m_dMin[c][k]), static_cast<int>(m_dMax[c][k]),
                    static_cast<int>(m_dAvgIntensity[c][k]));
      Log_Msg(text, true);
      if (m_dMin[c][k] < kBlackMinFloor || m_dAvgIntensity[c][k] < kBlackMeanFloor) floorsMet = false;
      // One channel with a measurable mean makes the whole camera take the small step; the large
      // one is for a camera reading black in every channel, where the offset is still far off.
      if (m_dAvgIntensity[c][k] >= 0.001) allDark = false;
    }
    m_bCameraOK[c] = true;
    if (floorsMet) {
      Log_Msg("CLightCurrentCalibration::AnalyzeBlackLevels offset ok", true);
      continue;
    }
    const int step = allDark ? kOffsetStepDark : kOffsetStep;
    // References into the table, so the sums below change it in place; the scanner sees them only
    // at the next SendGainOffset.
    short& odd = m_pGainOffset->At(c, CGainOffset::kRed, CGainOffset::kOddOffset);
    short& even = m_pGainOffset->At(c, CGainOffset::kRed, CGainOffset::kEvenOffset);
    odd = static_cast<short>(std::min(odd + step, kHighest));
    even = static_cast<short>(std::min(even + step, kHighest));
    // Another round is requested only while both offsets are below 255. An offset of 249 or more
    // plus 6 is held at 255, and the camera then counts as settled although its floors were
    // missed, since there is no room left to raise it.
    if (odd <= kHighest - 1 && even <= kHighest - 1) {
      m_bBlackDone = false;
      m_bCameraOK[c] = false;
    }
    char text[256];
    std::snprintf(text, sizeof text, "CLightCurrentCalibration::AnalyzeBlackLevels offset incremented %d to %d", step,
                  static_cast<int>(even));
    Log_Msg(text, true);
  }
  return static_cast<int>(m_iResult);
}

// Prepares the white search. The scan's own scanner is preferred over the member, and a failed
// mode query returns before any current or flag has changed.
int CLightCurrentCalibration::InitializeWhiteLevels(CContScan* scan) {
  CScanner* scanner = scan != nullptr && scan->m_ptrScanner != nullptr ? scan->m_ptrScanner : m_pScanner;
  if (scanner == nullptr) return static_cast<int>(m_iResult);
  int dpi = 0;
  const int mode = scanner->Cis_GetSelectMode(dpi);
  if (mode != 0) return mode;
  m_bCalibrationFailed = false;
  // -1 means that no reference channel is chosen yet; the first coarse pass picks one and later
  // passes keep it.
  for (int c = 0; c < std::min(m_pGainOffset->Count(), kCameras); ++c) m_iRefChannel[c] = -1;
  const int family = scanner->GetSoftwareScannerFamily();
  // Starting low leaves room to climb in steps of 10: from 60 the currents run 70, 80 and so on to
  // 250, then 255.
  const int start = family >= 24 && family <= 26 ? kStartCurrentLow : kStartCurrent;
  for (int c = 0; c < kCameras; ++c) {
    for (int k = 0; k < kChannels; ++k) {
      m_iLightCurrent[c][k] = start;
      m_dAvgIntensity[c][k] = 0.0;
    }
  }
  const int sent = SendLightLevels(m_pContScan);
  if (sent != 0) return sent;
  m_bCancelled = false;
  m_bLevelsOK = false;
  m_bFirstScan = true;
  return 0;
}

// Runs one phase per measurement, chosen by the flags: maximise, then coarse, then fine. A phase
// that finds nothing more to change leaves its flag set, so the next measurement goes to the phase
// after it. The caller must send the new currents and scan again between calls.
int CLightCurrentCalibration::AnalyzeWhiteLevels() {
  if (m_bReadRanges) ReadCameraRanges(m_iPixelCount);
  int result = 0;
  if (!m_bMaximized) {
    Log_Msg("Maximizing channels", true);
    result = DoMaximizeChannels();
  } else if (!m_bCoarseDone) {
    Log_Msg("Equalizing coarse channels", true);
    result = DoEqualizeCoarseChannels();
  } else {
    Log_Msg("Equalizing fine channels", true);
    result = DoEqualizeFineChannels();
  }
  return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
}

// Raises each channel's current until its pixels stop growing or come near the top, then backs off
// and locks the channel. Growth is the difference from the previous measurement, which the caller
// copies after each unfinished pass; before the first copy it is all zeros, so the whole reading
// counts as growth.
int CLightCurrentCalibration::DoMaximizeChannels() {
  m_bMaximized = true;
  if (m_pAverage[0] == nullptr) return static_cast<int>(m_iResult);
  std::vector<tLowValues> low;
  for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
    bool cameraSettled = true;
    // Holding both ends inside the averaged line keeps the loop within the arrays. Clamping the
    // end from the start up also makes a reversed or outlying range empty instead of negative.
    const int first = std::clamp(m_iFirstPixel[c], 0, m_iPixelCount);
    const int end = std::clamp(m_iEndPixel[c], first, m_iPixelCount);
    const int n = end - first;
    for (int k = 0; k < kChannels; ++k) {
      m_dMax[c][k] = -1.0;
      m_dMinDiff[c][k] = 9999.0;
      m_iNrMinDiff[c][k] = 0;
      m_dMaxDiff[c][k] = -1.0;
      low.clear();
      double sumA = 0.0;
      double sumD = 0.0;
      const double* average = m_pAverage[k];
      const double* previous = m_pPrevAverage[k];
      for (int p = first; p < end; ++p) {
        const double a = average[p];
        const double d = a - previous[p];
        sumA += a;
        m_dMax[c][k] = std::max(m_dMax[c][k], a);
        if (d < kLowIncrease) {
          ++m_iNrMinDiff[c][k];
          low.push_back({p, d});
        }
        sumD += d;
        m_dMinDiff[c][k] = std::min(m_dMinDiff[c][k], d);
        m_dMaxDiff[c][k] = std::max(m_dMaxDiff[c][k], d);
      }
      m_dAvgIntensity[c][k] = n > 0 ? sumA / n : 0.0;
      m_dAvgDiff[c][k] = n > 0 ? sumD / n : 0.0;
      // A locked channel still gets fresh means and extremes for the log, but its current stays as
      // it is while the other channels go on.
      if (m_bChannelDone[c][k]) continue;
      const int pixels = n + 1;
      int& current = m_iLightCurrent[c][k];
      char text[100];
      const bool dust = IgnorePossibleDustPixels(c, k, pixels);
      // The current rises if even the slowest pixel grew by more than 2.5 and the brightest is
      // below 250. With dust suspected it rises whatever the maximum is, as a few slow pixels must
      // not stop the channel.
      if ((m_dMinDiff[c][k] > kGrowth && m_dMax[c][k] < kCeiling) || dust) {
        // 244 becomes 254 by a normal step, whereas 245 or more goes straight to 255 in the other
        // branch.
        if (current + kCurrentStep <= kHighest - 1) {
          current += kCurrentStep;
          m_iCurrentStep[c][k] = kCurrentStep;
          m_bMaximized = false;
          cameraSettled = false;
        } else {
          // The real size of the shortened step is kept, 5 when coming from 250, because a later
          // back-off subtracts it. Reaching the top does not by itself ask for another
          // measurement.
          m_iCurrentStep[c][k] = kHighest - current;
          current = kHighest;
          std::snprintf(text, sizeof text, "Camera %d, channel %d, has reached highest current value without saturating",
                        c, k);
          Log_Msg(text, true);
        }
        if (dust) {
          std::snprintf(text, sizeof text, "Camera %d, channel %d, ignoring %d possible dust pixels", c, k,
                        m_iNrMinDiff[c][k]);
          Log_Msg(text, true);
          for (const tLowValues& v : low) {
            std::snprintf(text, sizeof text, "  pos %d, diff %2.2f", v.position, v.difference);
            Log_Msg(text, true);
          }
        }
        continue;
      }
      // The last step brought no growth, so it is undone together with one more: a current of 100
      // after a step of 10 becomes 80.
      if (m_dMinDiff[c][k] <= kGrowth) {
        current = HoldCurrent(current - (m_iCurrentStep[c][k] + kCurrentStep));
        // The averages just read belong to the old current, so one more measurement is needed
        // before the equalising phases may compare channels.
        m_bMaximized = false;
        m_bChannelDone[c][k] = true;
        cameraSettled = false;
        std::snprintf(text, sizeof text, "Camera %d, channel %d, has saturated or not shown increase in output", c, k);
        Log_Msg(text, true);
      }
      // This is tested in addition to the growth check, not instead of it. A channel that is both
      // flat and at 250 or above falls twice, from 100 to 80 and then to 70.
      if (m_dMax[c][k] >= kCeiling) {
        current = HoldCurrent(current - m_iCurrentStep[c][k]);
        m_bMaximized = false;
        m_bChannelDone[c][k] = true;
        cameraSettled = false;
        std::snprintf(text, sizeof text, "Camera %d, channel %d, has hit the ceiling", c, k);
        Log_Msg(text, true);
      }
    }
    m_bCameraOK[c] = cameraSettled;
  }
  return static_cast<int>(m_iResult);
}

// Suspects dust when the least growth is 2.5 or lower but few pixels are slow. The count takes in
// pixels growing by up to 5.0, and the limit is cut to a whole number: 1001 gives 10, so 9 slow
// pixels pass and 10 do not. For 101 the limit is 1, so a single slow pixel already means
// saturation.
bool CLightCurrentCalibration::IgnorePossibleDustPixels(int camera, int channel, int pixels) {
  if (camera < 0 || camera >= kCameras || channel < 0 || channel >= kChannels) return false;
  return m_dMinDiff[camera][channel] <= kGrowth &&
         m_iNrMinDiff[camera][channel] < static_cast<int>(pixels * kDustShare);
}

namespace {

// The mean of the camera's usable pixels of one channel's average; 0.0 when it has none.
double CameraMean(const double* average, int first, int end) {
  if (average == nullptr || end <= first) return 0.0;
  double sum = 0.0;
  for (int p = first; p < end; ++p) sum += average[p];
  return sum / (end - first);
}

}  // namespace

// Camera c's channel means over its usable pixels, kept as its average intensities; the
// equalising steps keep no extremes, so those restart.
void CLightCurrentCalibration::ChannelMeans(int c, double (&means)[kChannels]) {
  const int first = std::clamp(m_iFirstPixel[c], 0, m_iPixelCount);
  const int end = std::clamp(m_iEndPixel[c], first, m_iPixelCount);
  for (int k = 0; k < kChannels; ++k) {
    m_dMin[c][k] = 9999.0;
    m_dMax[c][k] = -1.0;
    m_dMinDiff[c][k] = 9999.0;
    m_dMaxDiff[c][k] = -1.0;
    means[k] = m_dAvgIntensity[c][k] = CameraMean(m_pAverage[k], first, end);
  }
}

// Brings the brighter channels of each camera down towards its darkest one by lowering their
// currents in proportion to the excess.
int CLightCurrentCalibration::DoEqualizeCoarseChannels() {
  m_bCoarseDone = true;
  for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
    double means[kChannels];
    ChannelMeans(c, means);
    // The reference is fixed on the first pass; choosing again each time would move the target
    // whenever a lowered channel dropped below it.
    if (m_iRefChannel[c] == -1) m_iRefChannel[c] = FindMinimum(means, kChannels);
    const int r = m_iRefChannel[c];
    // Only a change asks for another measurement: once no brighter channel is left to
    // bring down (one may have gone below the reference), the fine step takes over.
    bool changed = false;
    if (!AreEqual(means, kChannels)) {
      for (int k = 0; k < kChannels; ++k) {
        if (k == r || !(means[k] > means[r])) continue;
        const int before = m_iLightCurrent[c][k];
        // A dark reference (mean 0) gives no ratio: the brighter channels go out.
        if (means[r] == 0.0) {
          m_iLightCurrent[c][k] = 0;
        } else {
          // With means of 100 and 50 the ratio 2 takes 10 off the current, and 151 against 50
          // takes 15. The upper bound keeps the conversion to int in range when the reference is
          // nearly 0.
          const double decrease = std::min(means[k] / means[r] * kCoarseFactor, 1e6);
          m_iLightCurrent[c][k] = HoldCurrent(m_iLightCurrent[c][k] - static_cast<int>(decrease));
        }
        // A channel already at 0 cannot go lower, so it does not count as a change and cannot keep
        // the search running.
        changed = changed || m_iLightCurrent[c][k] != before;
      }
    }
    m_bCameraOK[c] = !changed;
    if (changed) m_bCoarseDone = false;
  }
  return static_cast<int>(m_iResult);
}

// Lifts channels darker than the reference by one current step per measurement, closing what the
// coarse steps overshot.
int CLightCurrentCalibration::DoEqualizeFineChannels() {
  m_bFineDone = true;
  for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
    double means[kChannels];
    ChannelMeans(c, means);
    // The clamp turns an unset reference of -1 into channel 0, so the index into the means stays
    // valid.
    const int r = std::clamp(m_iRefChannel[c], 0, kChannels - 1);
    // As in the coarse step, only a change asks for another measurement: a channel lifted
    // past the reference, or one at the top current, has nothing more to gain here.
    bool changed = false;
    if (!AreEqual(means, kChannels)) {
      for (int k = 0; k < kChannels; ++k) {
        if (k == r || !(means[k] < means[r])) continue;
        const int before = m_iLightCurrent[c][k];
        m_iLightCurrent[c][k] = HoldCurrent(m_iLightCurrent[c][k] + 1);
        changed = changed || m_iLightCurrent[c][k] != before;
      }
    }
    m_bCameraOK[c] = !changed;
    if (changed) m_bFineDone = false;
  }
  return static_cast<int>(m_iResult);
}

// The strict comparison keeps the first of equal minima, so the reference does not depend on later
// ties.
int CLightCurrentCalibration::FindMinimum(const double* values, int n) {
  if (n <= 1 || values == nullptr) return 0;
  int index = 0;
  for (int i = 1; i < n; ++i)
    if (values[i] < values[index]) index = i;
  return index;
}

// Each value is compared with the common mean, not with the others, so two channels may lie up to
// 1.0 apart: 99.5 and 100.5 are still equal. An empty or null list counts as equal.
bool CLightCurrentCalibration::AreEqual(const double* values, int n) {
  if (n < 1 || values == nullptr) return true;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += values[i];
  const double mean = sum / n;
  for (int i = 0; i < n; ++i)
    if (std::fabs(values[i] - mean) > kEqualWithin) return false;
  return true;
}
