#include "calibration/stitching/camera_layout.h"

#include <algorithm>

CSorrelCameraLayout::CSorrelCameraLayout(CScanner* scanner) {
  std::fill(std::begin(m_iCisStart), std::end(m_iCisStart), -1);
  std::fill(std::begin(m_iCisStop), std::end(m_iCisStop), -1);
  std::fill(std::begin(m_iBlackStart), std::end(m_iBlackStart), -1);
  std::fill(std::begin(m_iBlackStop), std::end(m_iBlackStop), -1);
  std::fill(std::begin(m_iKPlateStart), std::end(m_iKPlateStart), -1);
  std::fill(std::begin(m_iKPlateStop), std::end(m_iKPlateStop), -1);
  std::fill(std::begin(m_iStitchValues), std::end(m_iStitchValues), -1);
  if (scanner == nullptr) return;
  m_iDPI = scanner->GetPhysicalResolution();
  m_iCameraCount = scanner->GetCameraCount();
  // The per-camera reads fill as many entries as the scanner has cameras; the scanner
  // object refuses a count outside 1..8 before writing any, so these arrays suffice.
  scanner->CIS_ReadStartStop(m_iCisStart, m_iCisStop, m_iCameraCount);
  scanner->GetCCDBlackPosition(m_iBlackStart, m_iBlackStop);
  scanner->GetKPlatePosition(eOrmSideLeft, m_iKPlateStart[0], m_iKPlateStop[0]);
  scanner->GetKPlatePosition(eOrmSideRight, m_iKPlateStart[1], m_iKPlateStop[1]);
  // A failed read would leave zeros that look like stored values: keep -1 instead.
  int stitch[kStitchValues] = {};
  if (scanner->GetStitchValues(stitch) == 0) std::copy(std::begin(stitch), std::end(stitch), m_iStitchValues);
}
