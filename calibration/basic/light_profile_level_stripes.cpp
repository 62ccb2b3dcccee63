// Level stripes: pixels whose level lies more than 5 % (and one grey level) off the
// trimmed mean of their neighbourhood, in profiles of CCD scanners.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "calibration/basic/light_profile_support.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"

using basic_calibration::detail::AreaCounter;
using basic_calibration::detail::SettingsOf;

namespace {

constexpr int kWindowPixels = 40;
constexpr int kWindowStep = 20;
// The 40th pixel of a window counts towards its mean but is not judged there. Windows overlap by
// half, so the next one, if it runs, judges that pixel as its 20th.
constexpr int kExaminedPixels = 39;
constexpr int kTailPixels = 80;
constexpr std::size_t kFewestLevels = 20;

}  // namespace

// Compares each pixel with the trimmed mean of a sliding window and writes -1 to all channels of
// an outlier. Profile values are sums over scale lines, so limits in grey levels are multiplied by
// scale. Method 1 calls this after CalcLightProfile and before LightProfileAddMissingValues. Too
// many removals do not change the return value; they raise the bad count, which the caller checks
// after its last chain.
int CPCAidedBasicCalibration::LightProfileRemoveLevelStribes(CPicture& picture, std::int32_t* profile, int& scale) {
  const tBasicCalibrationSettings& settings = SettingsOf(m_pSettings);
  if (m_ptrScanner != nullptr && m_ptrScanner->IsCISScanner()) {
    Log_Msg("Note: LightProfileRemoveLevelStribes skipped because CIS scanner", true);
    return 0;
  }
  if (picture.m_iHeight < 1 || picture.m_iWidth < 1 || m_iAreaBufferLength < picture.m_iWidth || profile == nullptr) {
    Log_Msg("ERROR: LightProfileRemoveLevelStribes missing picture", true);
    return MapOrmTestErrorIDToOrmResult(306);
  }
  Log_Msg("LightProfileRemoveLevelStribes", true);
  const int n = std::min(picture.m_iWidth, m_iAreaBufferLength);
  const bool colour = picture.IsColor();
  const int ch = colour ? 3 : 1;
  const int before = m_pResults != nullptr ? m_pResults->m_iLightProfileBadCount : 0;
  int bad = before;
  // Counts channel values, as removed does. 600 gray pixels give 520, so windows start at 0 to
  // 500; with 80 pixels or fewer it is 0 and no window runs.
  const int range = std::max(n * ch - kTailPixels * ch, 0);
  const bool detail = TheLog().GetLogLevel() > 2;
  // Sums the channels of one pixel. A negative channel marks a removed value, so such a pixel
  // enters no mean and is not counted again by the overlapping window.
  const auto level = [&](int pixel, long long& sum) {
    sum = 0;
    for (int k = 0; k < ch; ++k) {
      const std::int32_t v = profile[pixel * ch + k];
      if (v < 0) return false;
      sum += v;
    }
    return true;
  };

  int removed = 0;
  std::vector<long long> levels;
  levels.reserve(kWindowPixels);
  for (int start = 0; start * ch < range; start += kWindowStep) {
    levels.clear();
    for (int p = start; p < start + kWindowPixels && p < n; ++p)
      if (long long sum; level(p, sum)) levels.push_back(sum);
    if (levels.size() <= kFewestLevels) continue;
    std::sort(levels.begin(), levels.end(), std::greater<>());
    // Dropping a fifth at each end keeps stripes from pulling the mean: of 40 levels, 8 go at each
    // end and 24 are averaged.
    const std::size_t drop = levels.size() / 5;
    double total = 0;
    for (std::size_t i = drop; i < levels.size() - drop; ++i) total += static_cast<double>(levels[i]);
    const double m = total / static_cast<double>(levels.size() - 2 * drop);
    // A gray level of 200 over 100 lines gives m = 20000, a = 19000 and b = 21000, so sums from
    // 18900 to 21100 stay.
    const long long a = std::llround(0.95 * m), b = std::llround(1.05 * m);
    const long long low = a > scale ? a - scale : 0;
    const long long high = b + scale > INT_MAX ? b : b + scale;
    // Windows too dark for white or too bright for black are left alone: over 100 gray lines the
    // mean must be at least 5000 for white, at most 3000 for black.
    const bool looksLikePatch = m_bWhiteArea ? m >= 50.0 * scale * ch : m <= 30.0 * scale * ch;
    if (!looksLikePatch) continue;
    for (int p = start; p < start + kExaminedPixels && p < n; ++p) {
      long long sum;
      if (!level(p, sum) || (sum >= low && sum <= high)) continue;
      for (int k = 0; k < ch; ++k) {
        profile[p * ch + k] = -1;
        SetByteColumn(picture, p * ch + k, 102);
      }
      removed += ch;
      if (removed <= 499 && detail) {
        std::snprintf(m_szMessage, sizeof m_szMessage, "%s removed bad leveled pixel %d (%d > %ld < %d)",
                      m_strAreaNameDpi.c_str(), p, static_cast<int>(low), static_cast<long>(sum),
                      static_cast<int>(high));
        Log_Msg(m_szMessage, false);
      }
    }
  }

  if (std::int32_t* counter = AreaCounter(m_pResults,
                                          colour ? &CResults_BasicCalibration::m_iLevelStribesRemovedColor
                                                 : &CResults_BasicCalibration::m_iLevelStribesRemovedGray,
                                          m_iModeIndex, m_bWhiteArea))
    *counter = removed;
  const double limit = colour ? settings.m_dLimitLevelStribesRemovedColor : settings.m_dLimitLevelStribesRemovedGray;
  // With a limit of 1 and a range of 520, 6 removed values add a warning and 5 do not. One call
  // adds at most one.
  if (removed > range * limit / 100.0) ++bad;
  if (m_pResults != nullptr) m_pResults->m_iLightProfileBadCount = bad;
  const char* kind = colour ? "color" : "gray";
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s %s number of bad leveled pixels removed: %d",
                m_strAreaNameDpi.c_str(), kind, removed);
  Log_Msg(m_szMessage, true);
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s %s LightProfileBadWarningCount: %d -> %d",
                m_strAreaNameDpi.c_str(), kind, before, bad);
  Log_Msg(m_szMessage, true);
  if (settings.m_bSaveLightProfileTiffs)
    SaveAsTiff(picture, (m_strAreaName + "LightProfileLevelStribesRemoved").c_str());
  Log_Msg("LightProfileRemoveLevelStribes done", true);
  TheLog().Flush();
  return 0;
}
