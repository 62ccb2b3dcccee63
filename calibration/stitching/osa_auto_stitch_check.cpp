/*
 * Runs a stitching check by forwarding each step to one CAutoStitch, which Begin creates and the
 * other methods share. Begin must come first: without the object, steps return an error code,
 * false or a fallback number, and SetStitch does nothing. Seam values and the picture stay in that
 * object between calls.
 */
#include "calibration/stitching/osa_auto_stitch_check.h"

int CAutoStitchOsaCheck::Begin(int handle, double verticalAlignmentLimit, const CSheetLayout* layout) {
  m_pStitch = std::make_unique<CAutoStitch>(m_clock);
  m_pStitch->m_dVerticalAlignmentLimit = verticalAlignmentLimit;
  if (layout != nullptr) m_pStitch->m_SheetLayout = *layout;
  m_pStitch->OpenScannerByHandle(handle);
  // A failure from here on keeps the object, so later null checks still pass; callers must go by
  // the returned code.
  if (!m_pStitch->Initialize()) return SCAN_RESULT_NOT_OPEN;
  const int selected = m_pStitch->m_Scanner.CIS_SelectModeForDPI(600);
  if (selected != 0) return selected;
  m_pStitch->m_bCMPattern = true;
  return 0;
}

int CAutoStitchOsaCheck::AdjustAndStitch() {
  if (!m_pStitch) return SCAN_RESULT_NOT_OPEN;
  return m_pStitch->m_Scanner.m_Adjust.AdjustAndStitch(CAdjust::kNoWait);
}

int CAutoStitchOsaCheck::ScanSheet() {
  if (!m_pStitch) return SCAN_RESULT_NOT_OPEN;
  if (m_pStitch->ScanSheet(eAutoStitch_Scan_Stitching)) return 0;
  // A scan that failed without a command's code still fails the step.
  return m_pStitch->m_iScanResult != 0 ? m_pStitch->m_iScanResult : SCAN_RESULT_NOT_SUPPORTED;
}

void CAutoStitchOsaCheck::SetStitch(const int* seven) {
  if (!m_pStitch) return;
  for (int j = 0; j < CAutoStitch::kSeams; ++j) m_pStitch->m_dStitch[j] = seven[j];
}

bool CAutoStitchOsaCheck::AnalysePicture() {
  if (!m_pStitch || !m_pStitch->AnalysePicture()) return false;
  // Both lines must show at the same join: left only at join 0 and right only at join 1 gives
  // false.
  for (int j = 0; j < CAutoStitch::kSeams; ++j)
    if (m_pStitch->m_dLineLeft[j] > 0.0 && m_pStitch->m_dLineRight[j] > 0.0) return true;
  return false;
}

double CAutoStitchOsaCheck::VerticalAlignment(int join) {
  if (!m_pStitch || !IsJoin(join)) return 1e9;
  return m_pStitch->m_dVerticalAlignment[join];
}

double CAutoStitchOsaCheck::Stitch(int join) {
  // A real stitch value can also be 0.0, so this result alone does not reveal a bad join.
  if (!m_pStitch || !IsJoin(join)) return 0.0;
  return m_pStitch->m_dStitch[join];
}
