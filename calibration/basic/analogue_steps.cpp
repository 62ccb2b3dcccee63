// The analogue and illumination steps of the basic calibration: light current and
// light level, the live gain/offset loop on a running continuous scan, the K-plate
// detection, the black-patch check of CCD scanners, the patch values kept in the scanner
// for the CIS start/stop calibration, and the gain/offset log with its file.

#include <algorithm>
#include <cstdio>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/gain_offset.h"
#include "calibration/toolkit/picture_tiff.h"
#include "runtime/byte_order.h"

namespace {

// Used for both the read and the write of the patch values, so what ReadAndCheckPatchValues
// fetched goes back to the same scanner buffer.
constexpr unsigned char kPatchBuffer = 0x97;
// Four leading bytes that PatchValue skips, then four 16-bit values: 4 + 4 * 2 = 12.
constexpr int kPatchBytesPerCamera = 12;
// Passes of the live gain/offset loop when the settings give none.
constexpr int kDefaultLivePasses = 5000;
// The continuous scan must have delivered this many lines before its values count.
constexpr int kLiveLinesNeeded = 1000;
// Detect_K_Plate always makes this many reads unless the user cancels; nothing found earlier
// shortens the loop.
constexpr int kKPlateScans = 100;
// A read of no more bytes than this holds no line worth measuring.
constexpr int kKPlateShortRead = 100;

// The steps below name their failures by number (977, 978, 980 and so on) and store the mapped
// code in m_iLastResult.
int CalibrationError(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// Lines the last read of a continuous scan delivered.
int LinesOfLastRead(const CContScan& scan) {
  // The product is taken in 64 bits. Only whole lines count: at 1000 pixels of 3 bytes, 7500
  // received bytes give 2 lines. An empty picture gives 0 instead of a division by zero.
  const long long line = static_cast<long long>(scan.m_Pic.m_iWidth) * scan.m_Pic.BytePerPixel();
  return line > 0 && scan.m_Pic.m_iReceived > 0 ? static_cast<int>(scan.m_Pic.m_iReceived / line) : 0;
}

// `format` names the file from the folder, the resolution and "RGB" or "Mono".
void SaveScan(CContScan& scan, const char* folder, const char* format, int resolution, int lines) {
  // A scan of ten lines or fewer leaves no file.
  if (lines <= 10) return;
  char name[kPathBuffer];
  const int n = std::snprintf(name, sizeof name, format, folder, resolution,
                              scan.m_Pic.IsColor() ? "RGB" : "Mono");
  // A name that did not fit the buffer is dropped, so a cut-off path is never written to.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof name) scan.SaveOscillScan(name, false, "", 0, 0, 0, 0, 0, 0, "");
}

}  // namespace

// The engine does the measurement; its result is both kept in m_iLastResult and returned.
int CPCAidedBasicCalibration::DoLightCurrentCalibration() {
  ShowTheText("DoLightCurrentCalibration");
  m_iLastResult = m_engines.RunLightCurrent(m_ptrScanner, m_SheetLayout);
  return m_iLastResult;
}

// Moves the sheet to the middle of the white patch, selects the first scan mode and lets the
// engine run the light level with the deviation settings held in this object.
int CPCAidedBasicCalibration::DoLightLevelCalibration() {
  CScanner& s = *m_ptrScanner;
  ShowTheText("DoLightLevelCalibration");
  const bool off[5] = {};
  if (PageFlag(0xC1, 124, 0)) s.EnableCalculations(off);
  // Used when the layout has no valid white patch. Otherwise the patch centre counts at 1200 steps
  // per layout unit: a patch at 10.0 of height 0.5 gives 10.25 * 1200 = 12300.
  int position = 12000;
  if (m_SheetLayout.m_WhitePatch.m_bValid)
    position = static_cast<int>((m_SheetLayout.m_WhitePatch.m_dY + m_SheetLayout.m_WhitePatch.m_dHeight / 2) * 1200.0);
  // Only this one result ends the step here; after any other the light level run still takes
  // place.
  if (MovePaperNoReverse(position) == 14981) return 14981;
  s.PaperReady(90, false);
  // With several modes, the light level is measured in the one at index 0.
  if (s.Cis_Support_Multible_Modes_Count() > 1) s.Cis_SelectMode(s.Get_Multible_Modes_Indexed(0));
  basic_calibration::LightLevelRun run{m_bCISLightLevel_StdDev_Use, m_dCISLightLevel_StdDevLimit,
                                       m_iCISLightLevel_StdDevLimit_Count};
  // Logged from the run itself, so the log shows the very values the engine gets.
  Log_Msg_Int("m_bCISLightLevel_StdDev_Use", run.stdDevUse ? 1 : 0);
  Log_Msg_Double("m_dCISLightLevel_StdDevLimit", run.stdDevLimit);
  Log_Msg_Int("m_iCISLightLevel_StdDevLimit_Count", run.stdDevCount);
  m_iLastResult = m_engines.RunLightLevel(m_ptrScanner, run);
  return m_iLastResult;
}

// Missing settings and a count below 1 both fall back to the default, so the live loop always
// makes at least one pass.
int CPCAidedBasicCalibration::LivePasses() const {
  const int n = m_pSettings != nullptr ? m_pSettings->m_iLiveGainOffsetMaxScans : 0;
  return n < 1 ? kDefaultLivePasses : n;
}

// Lists the modes in the order they are calibrated. With the page byte at 2, a colour scanner runs
// colour only and a monochrome one gets an empty list, so the live loop starts no scan. With any
// other value it is gray first, then colour where the scanner has it.
std::vector<ScanModeType> CPCAidedBasicCalibration::LiveModes() {
  const ScanModeType first = m_ptrScanner->m_InquiryPages.GetUInt8(0xC1, 8, 0) == 2 ? kScanModeColor : kScanModeGray;
  if (m_ptrScanner->IsColorScanner()) {
    if (first == kScanModeColor) return {kScanModeColor};
    return {kScanModeGray, kScanModeColor};
  }
  if (first == kScanModeColor) return {};
  return {kScanModeGray};
}

// Parks the sheet on the white patch, then runs one continuous scan per mode and feeds each read
// to the measurement object until that reports done, fails on a strict scanner, runs out of passes
// or is cancelled. Returns the last measurement result; the step's failures are also kept in
// m_iLastResult.
int CPCAidedBasicCalibration::Live_Gain_Offset_Calibration() {
  CScanner& s = *m_ptrScanner;
  ShowTheText("Live Gain Offset Calibration");
  int position = 12000;
  if (m_SheetLayout.m_WhitePatch.m_bValid)
    position = static_cast<int>((m_SheetLayout.m_WhitePatch.m_dY + m_SheetLayout.m_WhitePatch.m_dHeight / 2) * 1200.0);
  if (int rc = s.ResetScanSystem(); rc != 0) return rc;
  WaitMs(500);
  if (int rc = s.PaperReady(90, false); rc != 0) return rc;
  if (int rc = s.MovePaperAbsolute(position); rc != 0) return rc;
  if (int rc = s.PaperReady(90, false); rc != 0) return rc;
  const bool off[5] = {};
  if (PageFlag(0xC1, 124, 0))
    if (int rc = s.EnableCalculations(off); rc != 0) return rc;
  if (int rc = s.m_Adjust.Disable(CAdjust::kNoWait); rc != 0) return rc;

  // May come back empty. That is checked only after the result slot is cleared, so a profile from
  // an earlier run does not remain in the results either way.
  auto measurement = m_engines.CreateLiveGainOffset(m_ptrScanner, s.GetSoftwareScannerFamily(), m_pSettings,
                                                    m_pResults, m_dBlackPatchLimit, m_iModeIndex);
  if (m_pResults != nullptr) {
    // The mode index addresses a fixed set of slots; one outside it is logged and nothing is
    // written.
    if (CResults_BasicCalibration::ValidSlot(m_iModeIndex))
      m_pResults->m_MaxProfileLevel[m_iModeIndex] = CLightProfileResult{};
    else
      Log_Msg_Int("Live gain/offset: mode index past the result slots", m_iModeIndex);
  }
  if (!measurement) {
    Log_Msg("ERROR: live gain/offset calibration not available", true);
    CalibrationFailed();
    return m_iLastResult = basic_calibration::kEngineMissing;
  }

  const int passes = LivePasses();
  // On these scanners a nonzero measurement result fails the calibration at once. On the others it
  // only sits in `last`, and the next measured pass overwrites it.
  const bool strict = s.GetSoftwareScannerFamily() == 11 || s.IsHarloOrNewer();
  int last = 0;
  for (ScanModeType mode : LiveModes()) {
    // Each mode starts from a reset scanner and its own scan object, so the line count and the
    // picture do not carry over from the mode before.
    if (int rc = s.ResetScanSystem(); rc != 0) return rc;
    WaitMs(500);
    CContScan scan(m_ptrScanner);
    // Once an abort is requested, the remaining modes are not scanned.
    if (m_bAbortRequested) continue;
    scan.m_iReserved1 = mode == kScanModeColor ? 1 : 4;
    if (const int init = scan.InitScan(mode); init != 0) {
      m_iLastResult = CalibrationError(977);
      char where[] = "LiveGainOffset";
      GetErrorText(init, s.GetScannerHandle(), where);
    }
    int lines = 0, pass = 0;
    bool reachedLimit = false;
    // Counts from 1, so that `pass == passes` marks the last allowed pass. Reads made before
    // enough lines have arrived use up passes too.
    for (pass = 1; pass <= passes; ++pass) {
      scan.DoScan_2();
      lines += LinesOfLastRead(scan);
      // A cancel still gets one last measurement if enough lines have come in, but its result is
      // ignored so that the cancel code stands.
      if (CCancel::IsCancelRequested()) {
        m_bAbortRequested = true;
        CCancel::SetCancelled();
        Log_Msg("CCancel::IsCancelRequested() PCABC 5", true);
        m_iLastResult = last = CalibrationError(120);
        if (lines > kLiveLinesNeeded) measurement->Do_LiveGainOffset(&scan);
        break;
      }
      // The count must exceed the threshold: at one line per read, pass 1001 is the first to be
      // measured. If the passes run out while still waiting here, the limit is flagged, so a scan
      // that delivers too little ends as an error.
      if (lines <= kLiveLinesNeeded) {
        if (pass == passes) reachedLimit = true;
        continue;
      }
      // The measurement has to know before its last call that no further pass follows.
      if (pass == passes) measurement->SetFinal();
      last = measurement->Do_LiveGainOffset(&scan);
      bool failed = false;
      if (strict && last != 0) {
        CalibrationFailed();
        m_iLastResult = last;
        failed = true;
      }
      // The order matters: the object is not asked whether it is done until it has counted more
      // than 30 passes of its own.
      const bool done = measurement->PassCount() > 30 && measurement->LiveGainOffset_Done(&scan);
      if (done) SaveScan(scan, m_szProgramPath, "%s//BASIC_CAL_GainOffset_%d_%s.ovk", s.GetPhysicalResolution(), lines);
      if (pass == passes) reachedLimit = true;
      if (failed || done) break;
    }
    measurement->LogValues(&scan);
    // Returns from inside the loop, so it has to stop the scan and resume normal operation itself.
    // A cancelled run is kept out, as it already has its own result. The caller gets the general
    // failure code while m_iLastResult holds the specific one.
    if (reachedLimit && !m_bAbortRequested) {
      Log_Msg("Error: ERROR_LIVE_GAIN_OFFSET_MAX_CALIBRATION_LOOP_EXCEEDED", true);
      CalibrationFailed();
      m_iLastResult = CalibrationError(978);
      SaveScan(scan, m_szProgramPath, "%s//BASIC_CAL_GainOffset_%d_%s.ovk", s.GetPhysicalResolution(), lines);
      scan.StopScanning();
      s.ResumeNormalOperation(false);
      return kFirmwareCalibrationFailed;
    }
    scan.StopScanning();
    // A failure or cancel in one mode keeps the next mode from starting.
    if (m_iLastResult != 0) break;
  }
  s.ResumeNormalOperation(false);
  return last;
}

// Works in two ways. A full detection searches the camera images for the patch positions and keeps
// them as a reference; a scaled one, for the other resolutions of a multi-mode scanner, converts
// that reference and measures only the intensity. The return value is the code of the last
// InitScan; whether the detection succeeded is in m_iLastResult.
int CPCAidedBasicCalibration::Detect_K_Plate() {
  CScanner& s = *m_ptrScanner;
  ShowTheText("Detect K-plate");
  const int R = s.GetPhysicalResolution();
  const int modes = s.Cis_Support_Multible_Modes_Count();
  // The mode with the highest index gets the full detection, so it has to run before the others
  // can be scaled from it.
  const bool scaled = modes > 1 && R != s.Get_Multible_Modes_Indexed(modes - 1);
  // Without a usable reference the step returns 0 and touches nothing. The checks also keep the
  // later division sound: with R above 0 and the reference not below R, the divisor is positive.
  if (scaled) {
    // Only a full detection at a resolution at least this one gives a reference to scale.
    if (m_dKPlateReferenceIntensity <= 0 || m_iKPlateReferenceResolution < R || R <= 0) return 0;
  }
  const bool colour = s.IsColorScanner();
  if (int rc = s.ResetScanSystem(); rc != 0) return rc;
  WaitMs(500);
  if (int rc = s.PaperReady(90, false); rc != 0) return rc;
  // Equals 13.0 layout units at 1200 steps each. The scaled way always goes here; the full one
  // prefers the middle of the black patch when the layout has it.
  int position = 15600;
  if (!scaled && m_SheetLayout.m_BlackPatch.m_bValid)
    position = static_cast<int>((m_SheetLayout.m_BlackPatch.m_dY + m_SheetLayout.m_BlackPatch.m_dHeight / 2) * 1200.0);
  if (int rc = s.MovePaperAbsolute(position); rc != 0) return rc;
  if (int rc = s.PaperReady(90, false); rc != 0) return rc;
  if (!scaled) {
    const bool off[5] = {};
    if (PageFlag(0xC1, 124, 0))
      if (int rc = s.EnableCalculations(off); rc != 0) return rc;
    if (int rc = s.m_Adjust.Disable(CAdjust::kNoWait); rc != 0) return rc;
  }

  // Stands for "no settings" as -1, the same value that Find_Lines gets below.
  auto kplate = m_engines.CreateKPlate(m_ptrScanner, m_dBlackPatchLimit,
                                       m_pSettings != nullptr ? m_pSettings->m_iKPlateSetting : -1);
  if (!kplate) {
    Log_Msg("ERROR: K-plate detection not available", true);
    CalibrationFailed();
    return m_iLastResult = basic_calibration::kEngineMissing;
  }
  CContScan scan(m_ptrScanner);
  // On a colour scanner the other mode follows in the second scan further down: full detection
  // goes colour then gray, scaled goes gray then colour.
  const ScanModeType firstMode = scaled || !colour ? kScanModeGray : kScanModeColor;
  int init = scan.InitScan(firstMode);
  if (init != 0) {
    char where[] = "Detect K-plate";
    char label[] = "LiveGainOffset";
    GetErrorText(init, s.GetScannerHandle(), scaled ? label : where);
    // The nonzero result makes all the evaluation below be skipped, while the stop, reset and
    // resume at the end still run.
    m_iLastResult = CalibrationError(980);
  }
  int lines = 0;
  for (int i = 0; i < kKPlateScans; ++i) {
    scan.DoScan_2();
    lines += LinesOfLastRead(scan);
    // Leaves the read loop but not the method, so the scanner is still reset and returned to
    // normal operation.
    if (CCancel::IsCancelRequested()) {
      m_bAbortRequested = true;
      CCancel::SetCancelled();
      Log_Msg(scaled ? "CCancel::IsCancelRequested() PCABC 4" : "CCancel::IsCancelRequested() PCABC 3", true);
      m_iLastResult = CalibrationError(120);
      scan.StopScanning();
      break;
    }
  }

  // Set only by a full detection that found every position; the second scan in gray depends on it.
  bool positionsFound = false;
  if (scaled) {
    // A read brings one line of the continuous scan: it is the last read's size that
    // tells whether the scan delivers, not the lines the 100 reads add up to.
    if (m_iLastResult == 0 && scan.m_Pic.m_iReceived <= kKPlateShortRead) {
      CalibrationFailed();
      m_iLastResult = CalibrationError(980);
    } else if (m_iLastResult == 0) {
      // The reference was measured at a higher resolution: scale it by the exact ratio.
      kplate->m_dIntensity = m_dKPlateReferenceIntensity * R / m_iKPlateReferenceResolution;
      // For example, position 3000 from a 1200 reference becomes 3000 * 600 / 1200 = 1500 at R =
      // 600. The product is formed in 64 bits and the fraction is cut off.
      for (int k = 0; k < 4; ++k)
        kplate->m_iWhitePatchPosition[k] = static_cast<int>(static_cast<long long>(m_iKPlateReferencePosition[k]) * R /
                                                            m_iKPlateReferenceResolution);
      if (s.IsSorrelOrHarlo() && !s.IsHarlo()) kplate->CorrectImagePixelStartStop(m_ptrScanner);
      m_iLastResult = kplate->Save_StartStop(&scan);
      if (m_iLastResult == 0)
        kplate->Find_WhitePatchIntensity(&scan);
      else
        CalibrationFailed();
      if (s.Is_oTarn()) kplate->SaveCenteredStartStop(m_ptrScanner);
    }
  } else if (m_iLastResult == 0) {
    // The plate is located in the first and the last camera only. With a single camera both
    // searches use camera 0, told apart by the last argument, 0 or 2.
    const int lastCamera = std::max(CamerasOfScanner() - 1, 0);
    if (kplate->Find_Position(&scan, 0, 0) != 0) {
      m_iLastResult = CalibrationError(981);
    } else if (kplate->Find_Position(&scan, lastCamera, 2) != 0) {
      m_iLastResult = CalibrationError(982);
    } else if (kplate->Find_Lines(&scan, 0, 0, m_pSettings != nullptr ? m_pSettings->m_iKPlateSetting : -1) != 0 ||
               kplate->Find_Lines(&scan, lastCamera, 2, m_pSettings != nullptr ? m_pSettings->m_iKPlateSetting : -1) != 0) {
      m_iLastResult = CalibrationError(983);
    } else {
      // Reached only when both positions and both line searches succeeded; each kind of failure
      // above has its own code.
      positionsFound = true;
      kplate->Find_WhitePatchIntensity(&scan);
    }
    if (m_iLastResult != 0) CalibrationFailed();
  }

  // The first scan must be stopped and the scanner reset before the same scan object can be
  // started in the other mode.
  scan.StopScanning();
  WaitMs(500);
  s.ResetScanSystem();
  WaitMs(500);
  // Measures the white patch again in the mode the first scan did not use. Monochrome scanners
  // have no second mode and skip this.
  if (colour) {
    if (!scaled && positionsFound) {
      scan.m_iReserved1 = 4;
      if ((init = scan.InitScan(kScanModeGray)) != 0) {
        char label[] = "LiveGainOffset";
        GetErrorText(init, s.GetScannerHandle(), label);
      }
      kplate->Find_WhitePatchIntensity(&scan);
    } else if (scaled && m_iLastResult == 0) {
      if ((init = scan.InitScan(kScanModeColor)) != 0) {
        char label[] = "LiveGainOffset";
        GetErrorText(init, s.GetScannerHandle(), label);
      }
      kplate->Find_WhitePatchIntensity(&scan);
    }
  }
  // A failed detection leaves its scan on disk even when saving pictures is off.
  if (m_bSaveTiff || m_iLastResult != 0) SaveScan(scan, m_szProgramPath, "%s//BASIC_CAL_K_PLATE_%d_%s.ovk", R, lines);

  // Nothing more is stored in the scanner unless every step so far succeeded. The scaled way has
  // already saved its start and stop positions; the full one does so here, after the intensity.
  if (m_iLastResult == 0) {
    m_iLastResult = kplate->Save_WhitePatchIntensity(m_ptrScanner);
    if (!scaled && m_iLastResult == 0) {
      m_iLastResult = kplate->Save_StartStop(&scan);
      if (m_iLastResult == 0) {
        // The reference is replaced only after both saves succeeded, so a failed detection leaves
        // the previous one in use. It is copied before the corrections below are applied.
        std::copy(std::begin(kplate->m_iWhitePatchPosition), std::end(kplate->m_iWhitePatchPosition),
                  m_iKPlateReferencePosition);
        m_dKPlateReferenceIntensity = kplate->m_dIntensity;
        m_iKPlateReferenceResolution = R;
        if (s.IsSorrelOrHarlo() && !s.IsHarlo()) kplate->CorrectImagePixelStartStop(m_ptrScanner);
        if (s.Is_oTarn()) kplate->SaveCenteredStartStop(m_ptrScanner);
      }
    }
    if (m_iLastResult != 0) CalibrationFailed();
  }
  // Ends the second scan where one was started.
  scan.StopScanning();
  s.ResumeNormalOperation(false);
  if (m_bSaveErrorPictures && m_iLastResult != 0) Save_LPF("K-Plate.ovk", &scan.m_Pic);
  return init;
}

// Applies to CCD scanners only; others pass at once. Averages each camera's black area over the
// picture and stops at the first camera that is too bright, so later cameras are then not
// examined.
int CPCAidedBasicCalibration::CheckBlackPatches(CPicture& picture) {
  CScanner& s = *m_ptrScanner;
  if (s.IsCISScanner()) return 0;
  Log_Msg("CheckBlackPatches", true);
  int start[kCameras] = {}, end[kCameras] = {};
  s.GetCCDBlackPosition(start, end);
  for (int c = 0; c < CamerasOfScanner(); ++c) {
    // The scanner gives the black area relative to each camera; the offset moves it to that
    // camera's place in the joined picture.
    const int offset = picture.PixSumCameras(c);
    double r = 0, g = 0, b = 0;
    // A camera whose area cannot be averaged is passed over, not failed.
    if (!picture.GetAreaAverage(0, start[c] + offset, end[c] + offset, picture.m_iHeight - 1, r, g, b)) continue;
    // One channel above the limit is enough to fail; a value equal to it passes.
    if (r > m_dBlackPatchLimit || g > m_dBlackPatchLimit || b > m_dBlackPatchLimit) {
      Log_Msg("ERROR_K_PLATE_CALIBRATION_BLACK_PATCH_TOO_HIGH", true);
      Log_Msg_Format(false, "Camera %c", 'A' + c);
      Log_Msg_Format(false, "Black Patch Value R:%3.2f G:%3.2f B:%3.2f", r, g, b);
      CalibrationFailed();
      CCamera::SetGlobalCameraFailed(c);
      char path[kPathBuffer];
      if (std::snprintf(path, sizeof path, "%sBLACK_PATCH_TOO_HIGH.tif", m_szProgramPath) < static_cast<int>(sizeof path))
        SavePicAsTiff(&picture, path);
      return CalibrationError(990);
    }
  }
  Log_Msg("CheckBlackPatches done", true);
  TheLog().Flush();
  return 0;
}

// Three sections of 12 bytes per camera: 4 cameras need 144 bytes. A negative count gives 0, and
// the result never exceeds the row that holds it.
int CPCAidedBasicCalibration::PatchBufferLength(int cameras) {
  return std::min(std::max(cameras, 0) * 3 * kPatchBytesPerCamera, static_cast<int>(kPatchBufferMax));
}

// Sections follow one another, each with one record per camera. With 4 cameras, section 1, camera
// 2, colour 1 lies at (1 * 4 + 2) * 12 + 4 + 2 = 78. The number is big-endian with 8 fraction
// bits: 0x80 0x40 is 128.25. When it would lie outside the buffer, `value` stays as it was.
bool CPCAidedBasicCalibration::PatchValue(const std::uint8_t* buffer, int length, int cameras, int section,
                                          int camera, int colour, double& value) {
  const long long at = (static_cast<long long>(section) * cameras + camera) * kPatchBytesPerCamera + 4 + 2 * colour;
  if (buffer == nullptr || at < 0 || at + 2 > length) return false;
  value = QX::GetBe16(buffer + at) / 256.0;
  return true;
}

// Fetches the scanner's patch values into this mode's row, where WritePatchValues later finds
// them, and has them copied and checked.
int CPCAidedBasicCalibration::ReadAndCheckPatchValues() {
  CScanner& s = *m_ptrScanner;
  // The index selects a row of a fixed table, so it is checked before any access.
  if (m_iModeIndex < 0 || m_iModeIndex >= kModes) {
    Log_Msg_Int("ReadAndCheckPatchValues: mode index outside the tables", m_iModeIndex);
    return m_iLastResult = kWrongBufferState;
  }
  std::uint8_t* row = m_ucPatchValues[m_iModeIndex];
  // Cleared first, so bytes beyond the length read are zero and not left from an earlier read.
  std::fill_n(row, kPatchBufferMax, 0);
  const int cameras = CamerasOfScanner();
  const int length = PatchBufferLength(cameras);
  int rc = s.m_ScannerInterface.ScanReadBuffer(row, 1, kPatchBuffer, 0, static_cast<unsigned>(length));
  if (rc != 0) {
    s.GetRealError(rc);
    Log_Msg_Format(true, "ReadAndCheckPatchValues ErrorNo 0x%X", static_cast<unsigned>(rc));
    return m_iLastResult = rc;
  }
  if (m_pResults != nullptr && CResults_BasicCalibration::ValidSlot(m_iModeIndex))
    m_pResults->m_iSlotResolution[m_iModeIndex] = s.GetPhysicalResolution();
  ApplyPatchValues(row, length, cameras, s.IsColorScanner());
  CCISStartStopCalibration* engine = m_pStartStopCalibration.get();
  // The verdict comes from the start/stop engine that ran the checks; without an engine the values
  // are only read and stored, and the result is 0.
  return m_iLastResult = engine != nullptr ? static_cast<int>(engine->m_iResult) : 0;
}

// Copies the values to the result slot and to the engine's record; either may be absent and is
// then skipped.
void CPCAidedBasicCalibration::ApplyPatchValues(const std::uint8_t* row, int length, int cameras, bool colour) {
  cameras = std::clamp(cameras, 0, static_cast<int>(kCameras));
  length = std::clamp(length, 0, static_cast<int>(kPatchBufferMax));
  const bool slot = m_pResults != nullptr && CResults_BasicCalibration::ValidSlot(m_iModeIndex);
  CCISStartStopCalibration* engine = m_pStartStopCalibration.get();
  CCISStartStop* record = engine != nullptr ? engine->m_pCISStartStop : nullptr;
  for (int c = 0; c < cameras; ++c) {
    for (int k = 0; k < 4; ++k) {
      // Starting from zero matters: PatchValue changes nothing for a value past the length, which
      // then counts as 0.
      double white = 0, black = 0, white2 = 0;
      PatchValue(row, length, cameras, 0, c, k, white);
      PatchValue(row, length, cameras, 1, c, k, black);
      PatchValue(row, length, cameras, 2, c, k, white2);
      if (slot) {
        // Section 0 goes to the right white patch, section 2 to the left one.
        m_pResults->m_dWhitePatchRight[m_iModeIndex][c][k] = white;
        m_pResults->m_dBlackPatchRight[m_iModeIndex][c][k] = black;
        m_pResults->m_dWhitePatchLeft[m_iModeIndex][c][k] = white2;
      }
      if (record == nullptr) continue;
      record->SetWhitePatchIntensity(k, c, white);
      record->SetBlackPatchIntensity(k, c, black);
      record->SetWhite_2_PatchIntensity(k, c, white2);
      // All four channels are stored, but only those in use are checked: 0 to 2 on a colour
      // scanner, 3 on a monochrome one.
      if (colour ? k < 3 : k == 3) {
        engine->CheckWhitePatch(record, k, c);
        engine->CheckBlackPatch(record, k, c);
        engine->CheckWhitePatch_2(record, k, c);
      }
    }
  }
}

// Sends this mode's row back with the same length rule as the read. It relies on
// ReadAndCheckPatchValues having filled the row for this mode index. Success returns 0 and leaves
// m_iLastResult alone.
int CPCAidedBasicCalibration::WritePatchValues() {
  CScanner& s = *m_ptrScanner;
  if (m_iModeIndex < 0 || m_iModeIndex >= kModes) {
    Log_Msg_Int("WritePatchValues: mode index outside the tables", m_iModeIndex);
    return m_iLastResult = kWrongBufferState;
  }
  const int length = PatchBufferLength(CamerasOfScanner());
  int rc = s.m_ScannerInterface.ScanWriteBuffer(m_ucPatchValues[m_iModeIndex], 1, kPatchBuffer, 0,
                                                static_cast<unsigned>(length));
  if (rc != 0) {
    s.GetRealError(rc);
    Log_Msg_Format(true, "WritePatchValues ErrorNo 0x%X", static_cast<unsigned>(rc));
    return m_iLastResult = rc;
  }
  return 0;
}

// Both arrays are zeroed first, so entries the scanner does not deliver read as 0. The page flag
// picks the call that also brings the gray values LogGainOffset prints under the same flag.
int CPCAidedBasicCalibration::ReadGainOffset() {
  std::fill(std::begin(m_sGain), std::end(m_sGain), 0);
  std::fill(std::begin(m_sOffset), std::end(m_sOffset), 0);
  if (PageFlag(0xC4, 11, 0)) return m_ptrScanner->GetGainOffset_RGB_BW(m_sGain, m_sOffset);
  return m_ptrScanner->GetGainOffset(m_sGain, m_sOffset);
}

void CPCAidedBasicCalibration::LogGainOffset() {
  CScanner& s = *m_ptrScanner;
  const int cameras = CamerasOfScanner();
  // These scanners keep the values in the per-camera record, which logs itself; the table and the
  // file below are for the rest.
  if (PageFlag(0xC1, 124, 0)) {
    CGainOffset values(cameras);
    s.CIS_GetGainOffset(&values);
    values.LogValues(true);
    return;
  }
  // A failed read is logged, and the listing goes on with whatever the arrays hold.
  if (const int rc = ReadGainOffset(); rc != 0)
    Log_Msg_Format(false, "ErrorNo = 0x%X ( %d )", static_cast<unsigned>(rc), rc);
  Log_Msg("Offset/Gain       Even      Odd   ", false);
  static const char* const kNames[4] = {"Red  ", "Green", "Blue "};
  const bool gray = PageFlag(0xC4, 11, 0);
  // The arrays hold cameras A to D; later cameras are logged from the scanner's
  // per-camera record.
  std::unique_ptr<CGainOffset> later;
  // Created only above four cameras, which is just when the branches for `c >= 4` use it.
  if (cameras > 4) {
    later = std::make_unique<CGainOffset>(cameras);
    s.CIS_GetGainOffset(later.get());
  }
  for (int c = 0; c < cameras; ++c) {
    for (int k = 0; k < 3; ++k) {
      int evenOffset, evenGain, oddOffset, oddGain;
      if (c < 4) {
        // Six entries per camera, an even and odd pair for each colour: camera C green is 2 * 6 +
        // 1 * 2 = 14, with odd at 15.
        const int i = c * 6 + k * 2;
        evenOffset = m_sOffset[i];
        evenGain = m_sGain[i];
        oddOffset = m_sOffset[i + 1];
        oddGain = m_sGain[i + 1];
      } else {
        // Relies on the first three groups being in the order of kNames.
        const auto group = static_cast<CGainOffset::Group>(k);
        evenOffset = later->At(c, group, CGainOffset::kEvenOffset);
        evenGain = later->At(c, group, CGainOffset::kEvenGain);
        oddOffset = later->At(c, group, CGainOffset::kOddOffset);
        oddGain = later->At(c, group, CGainOffset::kOddGain);
      }
      Log_Msg_Format(false, "Cam %c ( %s )  %4d/%2d   %4d/%2d", 'A' + c, kNames[k], evenOffset, evenGain, oddOffset,
                     oddGain);
    }
    if (gray) {
      int evenOffset, evenGain, oddOffset, oddGain;
      if (c < 4) {
        // The colour entries of four cameras fill 0 to 23, so gray starts at 24 with one pair
        // each; camera D has 30 and 31.
        evenOffset = m_sOffset[24 + c * 2];
        evenGain = m_sGain[24 + c * 2];
        oddOffset = m_sOffset[25 + c * 2];
        oddGain = m_sGain[25 + c * 2];
      } else {
        evenOffset = later->At(c, CGainOffset::kMono, CGainOffset::kEvenOffset);
        evenGain = later->At(c, CGainOffset::kMono, CGainOffset::kEvenGain);
        oddOffset = later->At(c, CGainOffset::kMono, CGainOffset::kOddOffset);
        oddGain = later->At(c, CGainOffset::kMono, CGainOffset::kOddGain);
      }
      Log_Msg_Format(false, "Cam %c ( %s )  %4d/%2d   %4d/%2d", 'A' + c, "Gray ", evenOffset, evenGain, oddOffset,
                     oddGain);
    }
  }
  char path[kPathBuffer];
  if (std::snprintf(path, sizeof path, "%sBasicCal.ago", m_szProgramPath) < static_cast<int>(sizeof path))
    s.SaveGainOffsetToFile(path);
}
