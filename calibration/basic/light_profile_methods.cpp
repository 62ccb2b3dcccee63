// The light-profile scan methods: the white and the black patch of the sheet each scanned
// once per scan mode, cleaned and reduced to profiles that stand in the area sums (count
// 100, so sum / count stays the mean level).

#include <cstdio>

#include "calibration/basic/light_profile_support.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cancel.h"

using basic_calibration::detail::SettingsOf;

int CPCAidedBasicCalibration::ScanAndCalcLightProfiles(int method) {
  const char* name = method == 1 ? "ScanAndCalcLightProfilesMethod1" : "ScanAndCalcLightProfilesMethod2";
  CScanner& s = *m_ptrScanner;
  ShowTheText(m_sTextScanArea);
  const CPatchPosition& whitePatch = m_SheetLayout.m_WhitePatch;
  const CPatchPosition& blackPatch = m_SheetLayout.m_BlackPatch;
  if (!blackPatch.m_bValid || !whitePatch.m_bValid) {
    Log_Msg_Format(true, !blackPatch.m_bValid ? "ERROR: %s black patch position not set" : "ERROR: %s white patch position not set", name);
    return m_iLastResult = MapOrmTestErrorIDToOrmResult(306);
  }
  if (CCancel::IsCancelRequested()) {
    m_bAbortRequested = true;
    CCancel::SetCancelled();
    Log_Msg("CCancel::IsCancelRequested() PCABC 1", true);
    return m_iLastResult = MapOrmTestErrorIDToOrmResult(120);
  }
  const bool cis = s.IsCISScanner();
  if (cis && s.Cis_Support_Multible_Modes_Count() > 1 && PageInt32(0xC2, 28) > 1199) s.m_bExtendedYResolution = true;
  if (int rc = SetUpBuffers(kScanModeColor); rc != 0) return rc;
  m_iPictureCounter = 0;

  const double whiteCentre = whitePatch.m_dY + whitePatch.m_dHeight / 2;
  const double blackCentre = blackPatch.m_dY + blackPatch.m_dHeight / 2;
  // One chain: the white patch, then the black one, each into its profile of the mode.
  const auto chain = [&](ScanModeType mode, bool& stop) -> int {
    const bool colour = mode == kScanModeColor;
    for (const bool white : {true, false}) {
      // The black patch is read with the lamp off when the sheet is used that way; the
      // next window set-up consumes the flags.
      if (!white) s.m_bWindowBit5 = s.m_bWindowBit6 = m_bScanBlackWithoutLight;
      std::int32_t* profile = white ? (colour ? WhiteAreaBuffer_RGB.get() : WhiteAreaBuffer_GRAY.get())
                                    : (colour ? BlackAreaBuffer_RGB.get() : BlackAreaBuffer_GRAY.get());
      int& lines = white ? (colour ? m_iCountLine_White_RGB : m_iCountLine_White_GRAY)
                         : (colour ? m_iCountLine_Black_RGB : m_iCountLine_Black_GRAY);
      if (int rc = ScanLightProfileArea(m_Pic, white ? "WhiteProfile" : "BlackProfile", white, mode,
                                        white ? whiteCentre : blackCentre);
          rc != 0)
        return rc;
      if (int rc = CheckBlackPatches(m_Pic); rc != 0) return rc;
      if (int rc = AddSimulatedBadPixels(m_Pic); rc != 0) return rc;
      const int scratches =
          white ? WhiteLightProfileScanRemoveScratches(m_Pic, 5) : BlackLightProfileScanRemoveScratches(m_Pic);
      if (scratches != 0) return scratches;
      if (int rc = CalcLightProfile(m_Pic, profile, lines); rc != 0) return rc;
      if (method == 1) {
        if (colour)
          if (int rc = LightProfileRemoveColoredStribes(m_Pic, profile, lines); rc != 0) return rc;
        if (int rc = LightProfileRemoveLevelStribes(m_Pic, profile, lines); rc != 0) return rc;
      }
      if (int rc = LightProfileAddMissingValues(m_Pic, profile, lines); rc != 0) return rc;
    }
    m_iScanWindowSelect = 0;
    if (m_bAbortRequested) {
      StopBasicCalibration();
      stop = true;
    }
    return 0;
  };

  bool stop = false;
  const bool colourOnly = s.m_InquiryPages.GetUInt8(0xC1, 8, 0) == 2;
  if (s.IsColorScanner()) {
    if (int rc = chain(kScanModeColor, stop); rc != 0 || stop) return rc;
    if (!colourOnly)
      if (int rc = chain(kScanModeGray, stop); rc != 0 || stop) return rc;
  } else {
    if (int rc = chain(kScanModeGray, stop); rc != 0 || stop) return rc;
  }
  if (cis) s.m_bExtendedYResolution = false;
  const int warnings = m_pResults != nullptr ? m_pResults->m_iLightProfileBadCount : 0;
  if (warnings >= SettingsOf(m_pSettings).m_iLightProfileBadWarningCount) return MapOrmTestErrorIDToOrmResult(306);
  return 0;
}
