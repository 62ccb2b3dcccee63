// Building blocks of the black and white area scan: the automatic choice of the light
// profile method, the windows of a pass and the merge of several passes' white sums.

#include <algorithm>
#include <cmath>

#include "calibration/basic/pc_aided_basic_calibration.h"

bool CPCAidedBasicCalibration::ChooseLightProfileMethod(bool harloOrNewer, bool cis, int family,
                                                        tBasicCalibrationSettings& settings) {
  if (settings.m_iLightProfileMethod >= 0) return false;
  double limits[10];
  if (harloOrNewer) {
    settings.m_iLightProfileMethod = cis ? 2 : 1;
    std::fill(limits, limits + 10, cis ? 0.1 : 3.0);
    limits[7] = 0.01;
  } else if (family == 18) {
    settings.m_iLightProfileMethod = 2;
    const double values[10] = {1.3, 1.3, 0, 0, 0, 0.1, 0.1, 0.01, 1.3, 0};
    std::copy(values, values + 10, limits);
  } else {
    return false;
  }
  settings.m_iLightProfileBadWarningCount = 10000;
  double* const targets[10] = {&settings.m_dLimitScanMissingValueColor,   &settings.m_dLimitScanMissingValueGray,
                               &settings.m_dLimitColorStribesRemoved,     &settings.m_dLimitLevelStribesRemovedColor,
                               &settings.m_dLimitLevelStribesRemovedGray, &settings.m_dLimitCalcedFromNeighborColor,
                               &settings.m_dLimitCalcedFromNeighborGray,  &settings.m_dLimitCalcedFromNeighborMaxWidth,
                               &settings.m_dLimitSetToMeanColor,          &settings.m_dLimitSetToMeanGray};
  for (int i = 0; i < 10; ++i) *targets[i] = limits[i];
  return true;
}

CPCAidedBasicCalibration::AreaWindows CPCAidedBasicCalibration::BlackWhiteAreaWindows(const CSheetLayout& layout,
                                                                                      bool blackWithoutLight,
                                                                                      int resolution) {
  AreaWindows w;
  w.blackStrip = blackWithoutLight || layout.m_BlackPatch.m_bValid;
  w.mainTop = resolution <= 300 ? 8.0 : 8.75;
  w.mainHeight = 8.0;
  if (w.blackStrip && layout.m_WhitePatch.m_bValid) {
    w.mainTop = layout.m_WhitePatch.m_dY + layout.m_WhitePatch.m_dHeight / 2 - 1.0;
    w.mainHeight = 2.0;
  }
  const CPatchPosition& strip = blackWithoutLight ? layout.m_WhitePatch : layout.m_BlackPatch;
  w.stripTop = strip.m_bValid ? strip.m_dY + strip.m_dHeight / 2 - 0.5 : 8.17;
  w.stripHeight = 1.0;
  return w;
}

bool CPCAidedBasicCalibration::MergeWhitePass(std::int32_t* merged, const std::int32_t* sums, std::size_t n,
                                              int referenceCount, int count) {
  // A pass without white lines has no level to rescale: it is not merged.
  if (merged == nullptr || sums == nullptr || count <= 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = static_cast<double>(sums[i]) * referenceCount / count + 0.5;
    const double clamped = std::clamp(v, -2147483648.0, 2147483647.0);
    merged[i] = std::max(merged[i], static_cast<std::int32_t>(clamped));
  }
  return true;
}
