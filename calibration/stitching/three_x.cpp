/*
 * Sets up, resets and frees the shared state that the measurement operations work on, and runs the
 * live gain/offset calibration from it. A new object counts as not measured on all sides, so
 * SetError records nothing until ReSet has run. Do_LiveGainOffset takes its windows from the
 * middle side of each camera and creates its worker on the first step, which LiveGainOffset_Done
 * then asks for completion.
 */
#include "calibration/stitching/three_x.h"

#include <algorithm>

#include "calibration/toolkit/calibration_log.h"

C3X::C3X() {
  for (CRollingDouble& a : m_avgKPos) a.SetCount(10);
  for (CRollingDouble& a : m_rdWidth) a.SetCount(10);
  for (CRollingDouble& a : m_rdCenter) a.SetCount(2);
  for (CRollingDouble& a : m_aTilt) a.SetCount(5);
  m_avgStitch.SetCount(10);
  m_avgFixCenter.SetCount(10);
  // With this start value Do_LiveGainOffset works without windows, and CutToPicSize treats each
  // camera's middle as not found.
  for (auto& camera : m_eSideError)
    for (_eERROR_3X& side : camera) side = ERROR_3X_ROUGH_X_NOT_FOUND;
  for (auto& samples : m_vecFocusSamples) samples.assign(1000, 0);
}

// Frees only what the object owns; the settings, results and result-code pointers stay with the
// host.
C3X::~C3X() {
  delete m_pCameraWidthCsv;
  delete m_pStartStopCsv;
  delete m_pLiveGainOffset;
  delete m_ptrLayout;
}

void C3X::SetScannerFamily(int family) {
  if (family == 30) {
    // Makes CutToPicSize lay out the end cameras from half the inner distance instead of centring
    // them.
    m_bHarlo60 = true;
    m_dRoughXShift = 0.0;
    m_dEndCameraDistance = 214.1;
    m_dInnerCameraDistance = 219.2;
    // Exactly this double, as the camera geometry has always been computed with it.
    m_dEndCameraOffset = 8.400000000000006;
    m_dInnerCameraOffset = 13.5;
    m_bMeasureKPosition = true;
    m_dLiftErrorCorrectionFactor = 0.0005;
  } else if (family == 28 || family == 29 || family == 38) {
    // The distances are not touched here, so a new object keeps 211.65 and 214.5 mm.
    m_bMeasureKPosition = true;
    m_dLiftErrorCorrectionFactor = 0.00225;
  } else {
    return;
  }
  // The host's setting overrides the family's choice, so its pointer must be set before this call.
  if (m_pSettingsCameraAdjustment != nullptr) m_bMeasureKPosition = m_pSettingsCameraAdjustment->iMeasureKPosition == 1;
}

void C3X::ReSet() {
  for (int c = 0; c < 8; ++c) {
    for (int s = 0; s < 3; ++s) {
      m_eSideError[c][s] = ERROR_3X_NONE;
      m_iWindowStart[c][s] = m_iWindowEnd[c][s] = -1;
      m_dSwuCenter[c][s] = -1.0;
    }
  }
  Log_Msg("C3X::ReSet cleared errors", true);
  m_eError = ERROR_3X_NONE;
}

_eERROR_3X C3X::SetError(_eERROR_3X error, int camera, _e3X_Side side) {
  if (camera < 0 || camera >= 8 || side < X3_LEFT || side > X3_RIGHT) return m_eError;
  // m_eError follows the latest recorded error: after A on camera 0 and B on camera 1, a further
  // error on the same side of camera 0 is dropped and B is returned.
  if (m_eSideError[camera][side] != ERROR_3X_NONE) return m_eError;
  m_eSideError[camera][side] = error;
  m_eError = error;
  Log_Msg_Format(true, "C3X::SetError camera %d, side %d: %d", camera, static_cast<int>(side), static_cast<int>(error));
  return m_eError;
}

unsigned int C3X::Do_LiveGainOffset(CContScan* scan) {
  if (!m_bDoLiveGainOffset || scan == nullptr || scan->m_ptrScanner == nullptr) return 0;
  if (m_pLiveGainOffset == nullptr) {
    m_pLiveGainOffset = new CLiveGainOffset(scan->m_ptrScanner);
    // Copied only when the worker is created, so later changes to the settings have no effect;
    // without settings the worker keeps its own values.
    if (const tLiveGainOffsetSettings* s = m_pLiveGainOffsetSettings) {
      m_pLiveGainOffset->m_iDataWidth = s->iDataWidth;
      m_pLiveGainOffset->m_iBlack_Done_Limit = s->iBlack_Done_Limit;
      m_pLiveGainOffset->m_iBlack_MaxAllowed = s->iBlack_MaxAllowed;
      m_pLiveGainOffset->m_iWhite_Done_Limit = s->iWhite_Done_Limit;
      m_pLiveGainOffset->m_iWhite_MinAllowed = s->iWhite_MinAllowed;
      m_pLiveGainOffset->m_bCheckLightProfile = s->bCheckLightProfile != 0;
      m_pLiveGainOffset->m_iProfileSections = s->iProfileSections;
      m_pLiveGainOffset->m_iProfileMinLevel = s->iProfileMinLevel;
      m_pLiveGainOffset->m_iProfileMinLevelEdge = s->iProfileMinLevelEdge;
      m_pLiveGainOffset->m_iProfileMaxLevel = s->iProfileMaxLevel;
    }
  }
  CLiveGainOffset& lgo = *m_pLiveGainOffset;
  lgo.m_bSingleCamera = m_bSingleCamera;
  const int cameras = std::clamp(scan->m_ptrScanner->GetCameraCount(), 0, 8);
  int first = 0, end = cameras;
  if (m_bSingleCamera) {
    first = scan->m_iSelectedCamera;
    // With five cameras, selection 2 gives the range 2 to 3, while 7 or -1 gives an empty one and
    // no window is touched.
    end = first >= 0 && first < cameras ? first + 1 : first;
  }
  for (int c = first; c < end; ++c) {
    lgo.m_bUseWindow[c] = false;
    if (m_eSideError[c][X3_MIDDEL] != ERROR_3X_ROUGH_X_NOT_FOUND) {
      lgo.m_bUseWindow[c] = true;
      lgo.m_iWinStart[c] = m_iWindowStart[c][X3_MIDDEL];
      lgo.m_iWinEnd[c] = m_iWindowEnd[c][X3_MIDDEL];
    }
  }
  // The mode index comes from the host: outside the three blocks there is no block.
  const bool block = m_pCalibrationResults != nullptr && m_iModeIndex >= 0 && m_iModeIndex < CLiveGainOffset::kMaxModes;
  lgo.m_pResultBlock = block ? &m_pCalibrationResults->block[m_iModeIndex] : nullptr;
  const unsigned result = lgo.Do(scan);
  // Copied after Do, so the host sees this step's failed cameras, even when the mode has no block.
  if (m_pCalibrationResults != nullptr) m_pCalibrationResults->iState = lgo.m_iFailedCameras;
  return result;
}

bool C3X::LiveGainOffset_Done(CContScan* scan) {
  return m_pLiveGainOffset != nullptr && m_pLiveGainOffset->Done(scan);
}

double C3X::GetAbsoluteBlack(const unsigned char* line, int start, int end) {
  if (line == nullptr || start >= end) return 0.0;
  // The wide sum cannot overflow on long lines, and the division is done in double: 10 and 11 give
  // 10.5.
  long long sum = 0;
  for (int i = start; i < end; ++i) sum += line[i];
  return static_cast<double>(sum) / (end - start);
}
