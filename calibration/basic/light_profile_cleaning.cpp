// Light-profile cleaning: simulated bad pixels, scratch removal in the white and black
// pictures, removal of pixels whose colour balance is off, and the filling of profile
// elements left without a value.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "calibration/basic/light_profile_support.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_setup.h"

using basic_calibration::detail::AreaCounter;
using basic_calibration::detail::MissingPicture;
using basic_calibration::detail::ProfileByte;
using basic_calibration::detail::RowsOf;
using basic_calibration::detail::SettingsOf;

namespace {

constexpr int kWhiteFloor = 51;  // lowest start of a white band
constexpr int kBlackWindow = 5;

}  // namespace

bool CPCAidedBasicCalibration::RemoveWhiteScratchesColumn(std::uint8_t* column, int rows, std::int64_t stride,
                                                          int width) {
  int histogram[256] = {};
  for (int r = 0; r < rows; ++r) ++histogram[column[r * stride]];
  // Windows from the top; a bin is in a window while it is at most 254. Among equal
  // counts the highest window wins (only a strictly greater count replaces).
  int count = 0, best = 0, bestStart = -1;
  for (int i = 254; i >= kWhiteFloor; --i) {
    if (width >= 1) {
      count += histogram[i];
      if (i + width <= 254) count -= histogram[i + width];
    }
    if (count > best) best = count, bestStart = i;
  }
  const int half = width / 2;
  int lo, hi;
  if (bestStart >= 0) {
    lo = bestStart;
    hi = std::min(bestStart + half + half, 255);
  } else {
    lo = std::max(50 - half, 0);
    hi = 50 + half;
  }
  if (best < rows / 4) {
    for (int r = 0; r < rows; ++r) column[r * stride] = 0;
    return true;
  }
  for (int r = 0; r < rows; ++r) {
    std::uint8_t& v = column[r * stride];
    if (v < lo || v > hi) v = 0;
  }
  return false;
}

bool CPCAidedBasicCalibration::RemoveBlackScratchesColumn(std::uint8_t* column, int rows, std::int64_t stride,
                                                          int top) {
  int histogram[256] = {};
  for (int r = 0; r < rows; ++r) ++histogram[column[r * stride]];
  top = std::clamp(top, 2, 255);
  // Windows of five bins upwards, bin 0 left out; among equal counts the lowest wins.
  int count = 0, best = 0, bestPosition = -1;
  for (int i = 2; i <= top; ++i) {
    count += histogram[i - 1];
    if (i - 1 - kBlackWindow >= 1) count -= histogram[i - 1 - kBlackWindow];
    if (count > best) best = count, bestPosition = i - 3;
  }
  int lo, hi;
  if (best > 0) {
    lo = std::max(bestPosition - 2, 0);
    hi = bestPosition + 2;
  } else {
    lo = top - 2;
    hi = top + 2;
  }
  if (best < rows / 4) {
    for (int r = 0; r < rows; ++r) column[r * stride] = 255;
    return true;
  }
  for (int r = 0; r < rows; ++r) {
    std::uint8_t& v = column[r * stride];
    if (v < lo || v > hi) v = 255;
  }
  return false;
}

int CPCAidedBasicCalibration::AddSimulatedBadPixels(CPicture& picture) {
  const tBasicCalibrationSettings& settings = SettingsOf(m_pSettings);
  if (settings.m_bDisableLightProfileScansFiltering || !settings.m_bAddSimulatedBadPixels) return 0;
  if (MissingPicture(picture, -1)) {
    Log_Msg("ERROR: AddSimulatedBadPixels missing picture", true);
    return MapOrmTestErrorIDToOrmResult(306);
  }
  Log_Msg("AddSimulatedBadPixels", true);
  const int b = picture.BytePerPixel();
  const int W = picture.m_iWidth * b;
  const int cameras = std::max(m_ptrScanner != nullptr ? m_ptrScanner->GetCameraCount() : 1, 1);
  const int D = W / cameras;
  int start = D / 3;
  const int step = D / 60;
  static constexpr int kOffsets[] = {0, 31, 62, 90, 91, 92, 120, 121, 151, 152, 180, 182};
  for (int run = 1; run <= 5; ++run) {
    if (start >= W) continue;
    int pos = start, value = 5;
    // Every run ends: the value climbs by 5 to 255, or the position reaches W.
    for (;;) {
      for (int j = 0; j < run; ++j)
        for (int o : kOffsets) SetByteColumn(picture, pos + j * b + o, static_cast<std::uint8_t>(value));
      pos += step;
      if (value == 255) {
        start = pos;
        break;
      }
      value += 5;
      if (pos >= W) break;
    }
  }
  if (settings.m_bSaveLightProfileTiffs) SaveAsTiff(picture, (m_strAreaName + "SimulatedBadPixelsAdded").c_str());
  Log_Msg("AddSimulatedBadPixels done", true);
  TheLog().Flush();
  return 0;
}

int CPCAidedBasicCalibration::WhiteLightProfileScanRemoveScratches(CPicture& picture, std::uint8_t width) {
  const tBasicCalibrationSettings& settings = SettingsOf(m_pSettings);
  if (settings.m_bDisableLightProfileScansFiltering) return 0;
  if (MissingPicture(picture, -1)) {
    Log_Msg("ERROR: WhiteLightProfileScanRemoveScratches missing picture", true);
    return MapOrmTestErrorIDToOrmResult(306);
  }
  Log_Msg("WhiteLightProfileScanRemoveScratches", true);
  const std::int64_t W = static_cast<std::int64_t>(picture.m_iWidth) * picture.BytePerPixel();
  const int rows = RowsOf(picture);
  int removed = 0;
  for (std::int64_t x = 0; x < W; ++x)
    removed += RemoveWhiteScratchesColumn(picture.Data() + x, rows, W, width) ? 1 : 0;
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s MissingValueCount: %d", m_strAreaNameDpi.c_str(), removed);
  Log_Msg(m_szMessage, true);
  if (settings.m_bSaveLightProfileTiffs) SaveAsTiff(picture, (m_strAreaName + "ScratchesRemoved").c_str());
  Log_Msg("WhiteLightProfileScanRemoveScratches done", true);
  TheLog().Flush();
  return 0;
}

int CPCAidedBasicCalibration::BlackLightProfileScanRemoveScratches(CPicture& picture) {
  const tBasicCalibrationSettings& settings = SettingsOf(m_pSettings);
  if (settings.m_bDisableLightProfileScansFiltering) return 0;
  if (MissingPicture(picture, -1)) {
    Log_Msg("ERROR: BlackLightProfileScanRemoveScratches missing picture", true);
    return MapOrmTestErrorIDToOrmResult(306);
  }
  Log_Msg("BlackLightProfileScanRemoveScratches", true);
  const int top = m_ptrScanner != nullptr && m_ptrScanner->IsCISScanner() ? 50 : 30;
  const std::int64_t W = static_cast<std::int64_t>(picture.m_iWidth) * picture.BytePerPixel();
  const int rows = RowsOf(picture);
  int removed = 0;
  for (std::int64_t x = 0; x < W; ++x)
    removed += RemoveBlackScratchesColumn(picture.Data() + x, rows, W, top) ? 1 : 0;
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s MissingValueCount: %d", m_strAreaNameDpi.c_str(), removed);
  Log_Msg(m_szMessage, true);
  if (settings.m_bSaveLightProfileTiffs) SaveAsTiff(picture, (m_strAreaName + "ScratchesRemoved").c_str());
  Log_Msg("BlackLightProfileScanRemoveScratches done", true);
  TheLog().Flush();
  return 0;
}

int CPCAidedBasicCalibration::LightProfileRemoveColoredStribes(CPicture& picture, std::int32_t* profile,
                                                                int& lines) {
  const tBasicCalibrationSettings& settings = SettingsOf(m_pSettings);
  Log_Msg("LightProfileRemoveColoredStribes", true);
  if (!picture.IsColor()) {
    Log_Msg("Note: LightProfileRemoveColoredStribes skipped because not color scan", true);
    return 0;
  }
  if (m_ptrScanner != nullptr && m_ptrScanner->IsCISScanner()) {
    Log_Msg("Note: LightProfileRemoveColoredStribes skipped because CIS scanner", true);
    return 0;
  }
  if (MissingPicture(picture, m_iAreaBufferLength)) {
    Log_Msg("ERROR: LightProfileRemoveColoredStribes missing picture", true);
    return MapOrmTestErrorIDToOrmResult(306);
  }
  const int before = m_pResults != nullptr ? m_pResults->m_iLightProfileBadCount : 0;
  int bad = before;
  const int W = picture.m_iWidth * 3;
  for (int c = 0; c < 3; ++c) {
    double sum = 0;
    int n = 0;
    for (int x = c; x < W; x += 3)
      if (profile[x] >= 0) sum += profile[x], ++n;
    m_dColorMean[c] = n > 0 ? sum / n : 0.0;
    std::snprintf(m_szMessage, sizeof m_szMessage, "%s color %d mean %.1f (%d)", m_strAreaNameDpi.c_str(), c,
                  lines != 0 ? m_dColorMean[c] / lines : 0.0, lines);
    Log_Msg(m_szMessage, true);
  }
  int removed = 0;
  // Without a red level no balance can be judged: nothing is removed.
  if (m_dColorMean[0] > 0) {
    const double normGreen = m_dColorMean[1] / m_dColorMean[0];
    const double normBlue = m_dColorMean[2] / m_dColorMean[0];
    const double maxDiff = 0.05 + 2.0 * lines / m_dColorMean[0];
    std::snprintf(m_szMessage, sizeof m_szMessage, "%s MeanNormGreen %.4f, MeanNormBlue %.4f, MaxColorDiff  %.4f",
                  m_strAreaNameDpi.c_str(), normGreen, normBlue, maxDiff);
    Log_Msg(m_szMessage, true);
    double maxGreen = 0, maxBlue = 0;
    const bool detail = TheLog().GetLogLevel() > 2;
    for (int x = 0; x + 2 < W; x += 3) {
      if (profile[x] < 0 || profile[x + 1] < 0 || profile[x + 2] < 0) continue;
      // A red element of 0 makes the ratios infinite: the pixel is removed.
      const double g = static_cast<double>(profile[x + 1]) / profile[x];
      const double b = static_cast<double>(profile[x + 2]) / profile[x];
      maxGreen = std::max(maxGreen, std::fabs(normGreen - g));
      maxBlue = std::max(maxBlue, std::fabs(normBlue - b));
      if (!(std::fabs(normGreen - g) <= maxDiff) || !(std::fabs(normBlue - b) <= maxDiff)) {
        for (int k = 0; k < 3; ++k) {
          profile[x + k] = -1;
          SetByteColumn(picture, x + k, 101);
        }
        ++removed;
        if (removed <= 499 && detail) {
          std::snprintf(m_szMessage, sizeof m_szMessage, "%s removed colored pixel %d (%.4f, %.4f)",
                        m_strAreaNameDpi.c_str(), x / 3, g - normGreen, b - normBlue);
          Log_Msg(m_szMessage, false);
        }
      }
    }
    std::snprintf(m_szMessage, sizeof m_szMessage, "%s MaxDeviationeGreen %.4f, MaxDeviationeBlue %.4f",
                  m_strAreaNameDpi.c_str(), maxGreen, maxBlue);
    Log_Msg(m_szMessage, true);
  }
  if (std::int32_t* counter = AreaCounter(m_pResults, &CResults_BasicCalibration::m_iColorStribesRemoved,
                                          m_iModeIndex, m_bWhiteArea))
    *counter = removed;
  if (removed > W * settings.m_dLimitColorStribesRemoved / 100.0) ++bad;
  if (m_pResults != nullptr) m_pResults->m_iLightProfileBadCount = bad;
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s number of removed colored pixels: %d", m_strAreaNameDpi.c_str(),
                removed);
  Log_Msg(m_szMessage, true);
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s %s LightProfileBadWarningCount: %d -> %d",
                m_strAreaNameDpi.c_str(), "color", before, bad);
  Log_Msg(m_szMessage, true);
  if (settings.m_bSaveLightProfileTiffs)
    SaveAsTiff(picture, (m_strAreaName + "LightProfileColoredStribesRemoved").c_str());
  Log_Msg("LightProfileRemoveColoredStribes done", true);
  TheLog().Flush();
  return 0;
}

int CPCAidedBasicCalibration::LightProfileAddMissingValues(CPicture& picture, std::int32_t* profile, int& lines) {
  const tBasicCalibrationSettings& settings = SettingsOf(m_pSettings);
  if (MissingPicture(picture, m_iAreaBufferLength)) {
    Log_Msg("ERROR: LightProfileAddMissingValues missing picture", true);
    return MapOrmTestErrorIDToOrmResult(306);
  }
  Log_Msg("LightProfileAddMissingValues", true);
  const bool colour = picture.IsColor();
  const int b = colour ? 3 : 1;
  const int W = picture.m_iWidth * b;
  const int R = picture.m_iResolution;
  const int L = lines;
  const int maxGap = static_cast<int>(std::lround(R * settings.m_dLimitCalcedFromNeighborMaxWidth * b));
  const int half = R / 2;
  const auto inside = [&](int x) { return b * half < x && x < W - b * half; };
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s elements included in limit check: pixel %d..%d",
                m_strAreaNameDpi.c_str(), half + 1, (W - b * half) / b);
  Log_Msg(m_szMessage, true);
  const int before = m_pResults != nullptr ? m_pResults->m_iLightProfileBadCount : 0;
  int bad = before;
  int first = -1, last = -1;
  const bool detail = TheLog().GetLogLevel() > 2;
  using Field = std::int32_t(CResults_BasicCalibration::*)[CResults_BasicCalibration::kSlots][2];
  // Counters the record cannot hold (no record, a mode past its slots) go to a scratch.
  std::int32_t scratch[3] = {};
  const auto ref = [&](Field field, std::int32_t& spare) -> std::int32_t& {
    std::int32_t* p = AreaCounter(m_pResults, field, m_iModeIndex, m_bWhiteArea);
    return p != nullptr ? *p : spare;
  };
  using R_ = CResults_BasicCalibration;
  std::int32_t& widest =
      ref(colour ? &R_::m_iCalcedFromNeighborMaxWidthColor : &R_::m_iCalcedFromNeighborMaxWidthGray, scratch[0]);
  std::int32_t& calced = ref(colour ? &R_::m_iCalcedFromNeighborColor : &R_::m_iCalcedFromNeighborGray, scratch[1]);
  std::int32_t& setToMean = ref(colour ? &R_::m_iSetToMeanColor : &R_::m_iSetToMeanGray, scratch[2]);
  std::int32_t missingSpare = 0;
  const std::int32_t scanMissing =
      ref(colour ? &R_::m_iScanMissingValueColor : &R_::m_iScanMissingValueGray, missingSpare);
  const double limitCalced =
      colour ? settings.m_dLimitCalcedFromNeighborColor : settings.m_dLimitCalcedFromNeighborGray;
  const double limitMissing = colour ? settings.m_dLimitScanMissingValueColor : settings.m_dLimitScanMissingValueGray;
  const char* kind = colour ? "color" : "gray";
  int result = 0;

  for (int c = 0; c < b; ++c) {
    double sum = 0;
    int n = 0, filled = 0;
    int x = c;
    while (x < W) {
      if (profile[x] >= 0) {
        sum += profile[x];
        ++n;
        x += b;
        continue;
      }
      if (R <= 2) {
        x += b;
        continue;
      }
      if (x + b >= W) break;
      // The gap's length, given up past R / 3 or at the end of the channel; its later
      // elements are then tried one by one as gap starts of their own.
      int k = 1, y = x + b;
      while (y < W && profile[y] < 0 && k <= R / 3) ++k, y += b;
      if (y >= W || k > R / 3) {
        x += b;
        continue;
      }
      const bool in = inside(x);
      if (in && k > widest) {
        widest = k;
        first = x;
        last = x + (k - 1) * b;
      }
      if (x > b && profile[x - b] >= 0) {
        const double from = profile[x - b];
        const double to = profile[y];
        for (int i = 1; i <= k; ++i) {
          const int at = x + (i - 1) * b;
          profile[at] = static_cast<std::int32_t>(std::lround(i * (to - from) / (k + 1) + from));
          SetByteColumn(picture, at, ProfileByte(profile[at], L));
        }
        filled += k;
      }
      if (detail || y - x > maxGap / 10) {
        std::snprintf(m_szMessage, sizeof m_szMessage, "%s color %d: %d elements (pixel %d..%d) calculated from neighbor%s",
                      m_strAreaNameDpi.c_str(), c, k, x / b, (x + (k - 1) * b) / b, in ? "" : ": ignored");
        Log_Msg(m_szMessage, false);
      }
      x = y;
    }

    if (!colour) {
      if (widest > maxGap) ++bad;
      calced = filled;
      if (calced > W * limitCalced / 100.0) ++bad;
      std::snprintf(m_szMessage, sizeof m_szMessage,
                    "%s gray: %d elements calculated from neighbor (max width %d, pixel %d..%d)",
                    m_strAreaNameDpi.c_str(), filled, widest, first, last);
    } else {
      if (c == 0) {
        calced = filled;
        if (widest > maxGap) ++bad;
      } else {
        calced += filled;
      }
      if (calced > W * limitCalced / 100.0) ++bad;
      std::snprintf(m_szMessage, sizeof m_szMessage,
                    "%s color %d: %d elements calculated from neighbor (max width %d, pixel %d..%d)",
                    m_strAreaNameDpi.c_str(), c, filled, (last - first) / 3 + 1, first / 3, last / 3);
    }
    Log_Msg(m_szMessage, true);

    // A channel without a single value has no mean: the profile cannot be completed.
    if (n == 0) {
      std::snprintf(m_szMessage, sizeof m_szMessage, "ERROR: %s %s channel %d has no value", m_strAreaNameDpi.c_str(),
                    kind, c);
      Log_Msg(m_szMessage, true);
      result = MapOrmTestErrorIDToOrmResult(306);
      break;
    }
    const double mean = sum / n;
    m_dColorMean[c] = mean;
    const std::int32_t rounded = static_cast<std::int32_t>(std::lround(mean));
    int set = 0;
    for (int e = c; e < W; e += b)
      if (profile[e] < 0) {
        profile[e] = rounded;
        SetByteColumn(picture, e, ProfileByte(rounded, L));
        ++set;
      }
    if (!colour || c == 0)
      setToMean = set;
    else
      setToMean += set;
    if (scanMissing > W * limitMissing / 100.0) ++bad;
    if (colour)
      std::snprintf(m_szMessage, sizeof m_szMessage, "%s color %d: %d elements set to mean %d (%.1f)",
                    m_strAreaNameDpi.c_str(), c, set, rounded, L != 0 ? mean / L : 0.0);
    else
      std::snprintf(m_szMessage, sizeof m_szMessage, "%s gray: %d elements set to mean %d (%.1f)",
                    m_strAreaNameDpi.c_str(), set, rounded, L != 0 ? mean / L : 0.0);
    Log_Msg(m_szMessage, true);
  }

  if (m_pResults != nullptr) m_pResults->m_iLightProfileBadCount = bad;
  std::snprintf(m_szMessage, sizeof m_szMessage, "%s %s LightProfileBadWarningCount: %d -> %d",
                m_strAreaNameDpi.c_str(), kind, before, bad);
  Log_Msg(m_szMessage, true);
  if (result != 0) return result;
  if (settings.m_bSaveLightProfileTiffs) {
    SaveAsTiff(picture, (m_strAreaName + "LightProfileMissingValuesAdded").c_str());
    for (int e = 0; e < W; ++e) SetByteColumn(picture, e, ProfileByte(profile[e], L));
    SaveAsTiff(picture, (m_strAreaName + "LightProfileFinalImage").c_str());
  }
  Log_Msg("LightProfileAddMissingValues done", true);
  TheLog().Flush();
  return 0;
}
