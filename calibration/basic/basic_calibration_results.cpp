/*
 * Gives the result record its starting values, with -1 marking figures that no step has delivered
 * yet, and frees the gain/offset estimates it owns when the record goes.
 */
#include "calibration/basic/basic_calibration_results.h"

#include <algorithm>

#include "calibration/toolkit/gain_offset.h"

CResults_BasicCalibration::~CResults_BasicCalibration() {
  for (CGainOffset*& g : m_pGainOffset) {
    delete g;
    g = nullptr;
  }
}

void CResults_BasicCalibration::Initialize() {
  m_iLightProfileLevelFailedCameras = 0;
  // Each table is one contiguous block, so a single fill from its first element covers it: 3 x 8 x
  // 4 = 96 values.
  for (auto* table : {&m_dWhitePatchLeft, &m_dBlackPatchRight, &m_dWhitePatchRight})
    std::fill_n(&(*table)[0][0][0], kSlots * kCameras * kChannels, -1.0);
  for (CLightProfileResult& r : m_MaxProfileLevel) r = CLightProfileResult{};
  for (auto* counts : {&m_iScanMissingValueColor, &m_iScanMissingValueGray, &m_iColorStribesRemoved,
                       &m_iLevelStribesRemovedColor, &m_iLevelStribesRemovedGray, &m_iCalcedFromNeighborColor,
                       &m_iCalcedFromNeighborMaxWidthColor, &m_iCalcedFromNeighborGray,
                       &m_iCalcedFromNeighborMaxWidthGray, &m_iSetToMeanColor, &m_iSetToMeanGray})
    std::fill_n(&(*counts)[0][0], kSlots * 2, -1);
  std::fill_n(m_iNumberOfPixels, kSlots, -1);
  m_iLightProfileBadCount = 0;
  std::fill_n(m_pGainOffset, kSlots, nullptr);
}
