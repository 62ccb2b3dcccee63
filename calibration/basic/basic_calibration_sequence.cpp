// The basic calibration sequence and the object's other thread bodies: test mode, light
// level, then per CIS mode light current, gain and offset (firmware, estimated, stepwise
// or live), K-plate and CIS start/stop, then the light profiles; the firmware's own
// basic calibration with its start and stop; adjust and stitch; the store to flash.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "access/scan_api.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_paths.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/gain_offset.h"
#include "calibration/toolkit/picture_tiff.h"

namespace {

constexpr unsigned char kBasicCalibrationType = 0xFD;
// Both qualifiers go out with the same type and the same six target bytes; the qualifier alone
// tells a full start from handing over the references.
constexpr unsigned short kStartQualifier = 0x24;
constexpr unsigned short kReferencesQualifier = 0x26;
constexpr int kStatusLength = 21;
// A status read the library could not make while the scanner was busy.
constexpr int kBusyReadError = -1001;

// Rounds to the nearest integer and clamps before the narrowing cast: 25.4 gives 25, and 300 gives
// 255 where a bare cast would wrap to 44.
std::uint8_t TargetByte(double value) {
  return static_cast<std::uint8_t>(std::clamp(static_cast<int>(value + 0.5), 0, 255));
}

}  // namespace

// Shared by all objects. While it is set, Thread_Adjust does not turn the scanner's error list
// into a failure.
std::atomic<bool> CPCAidedBasicCalibration::s_bSpecialBuild{false};

// The outcome travels in the record (m_iResult, m_bRunning, m_iFailedStep), so the record and its
// object must outlive the thread.
int CPCAidedBasicCalibration::Thread_DoBasicCalibration(void* record) {
  auto* r = static_cast<tPCABC_ThreadRecord*>(record);
  if (r == nullptr || r->m_pObject == nullptr) return 0;
  return r->m_pObject->RunSequence(*r);
}

// Records a failed step and still returns 0. Callers therefore can't tell failure from the return
// value and must look at m_bRunning as well. The step number is set after m_bRunning is cleared.
int CPCAidedBasicCalibration::EndsWith(tPCABC_ThreadRecord& record, int step) {
  CalibrationFailed();
  record.m_bRunning = false;
  record.m_iFailedStep = step;
  return 0;
}

// An abort brings the paper back to its load position but sets no failed step, which keeps it
// apart from a failure reported through EndsWith.
int CPCAidedBasicCalibration::AbortExit(tPCABC_ThreadRecord& record) {
  m_ptrScanner->LoadPaper();
  m_ptrScanner->G5_PaperSteady(90);
  record.m_bRunning = false;
  return 0;
}

// Runs the preparations once, then one pass per CIS mode, then the closing adjustments. The
// per-run failure state is cleared first because the object can be used for more than one run.
int CPCAidedBasicCalibration::RunSequence(tPCABC_ThreadRecord& record) {
  CScanner& s = *m_ptrScanner;
  m_iLastResult = 0;
  m_bCalibrationFailed = false;
  CCamera::ResetGlobalCameraFailed();
  RemoveOld_LPF_Files();
  // Program 1 stops here: failure state reset and old files removed, but no scanner mode changed
  // and nothing measured.
  if (record.m_iProgram == 1) {
    record.m_bRunning = false;
    return 0;
  }
  const bool cis = s.IsCISScanner();
  m_bSaturationCheckDisabled = (s.IsFlatBedScanner() && !cis) || s.GetSoftwareScannerFamily() == 12;
  if (m_bSaturationCheckDisabled) Log_Msg("WARNING: Check for saturated pixels is disabled", true);

  if (s.GetScannerMode() != 6) {
    m_iLastResult = s.m_Diagnostics.EnterTestMode();
    if (m_iLastResult != 0) {
      Log_Msg_Format(true, "EnterTestMode: failed 0x%X", static_cast<unsigned>(m_iLastResult));
      return m_iLastResult;
    }
  }

  // The loop below counts from top down to bottom. Three modes give 2, 1, 0 and two give 1, 0.
  // With one mode, or firmware without the multi-mode flag, both stay 1 and there is a single
  // pass.
  const int modes = s.Cis_Support_Multible_Modes_Count();
  int top = 1, bottom = 1;
  if (PageFlag(0xC1, 124, 0)) {
    m_bMultiModeFirmware = true;
    if (cis) {
      m_bMultiModeCIS = true;
      m_bReducedIntensityFound = false;
      std::fill(std::begin(m_bReducedIntensityCamera), std::end(m_bReducedIntensityCamera), false);
      // The scanner's mode count is capped at kModes so that a larger answer can't write past the
      // per-mode arrays.
      for (int i = 0; i < std::min(modes, static_cast<int>(kModes)); ++i) {
        std::fill(std::begin(m_bReducedIntensityMode[i]), std::end(m_bReducedIntensityMode[i]), false);
        std::fill(std::begin(m_ucReducedIntensityLevel[i]), std::end(m_ucReducedIntensityLevel[i]), 0);
      }
    }
    if (modes > 1) {
      top = modes - 1;
      bottom = 0;
    }
  }

  // Light level is calibrated once, ahead of the modes. Scanners with the flag in byte 151 are
  // left out here because they get a light current calibration inside each mode's pass instead.
  if (cis && !PageFlag(0xC1, 151, 0)) {
    if (PageFlag(0xC1, 95, 7)) {
      Log_Msg("DoLightLevelCalibration", true);
      record.m_iResult = DoLightLevelCalibration();
      if (HasCalibrationFailed(record.m_iResult)) return EndsWith(record, 3);
    } else {
      Log_Msg("CIS scanner firmware does not support LightLevelCalibration", true);
    }
  }

  for (int c = top; c >= bottom; --c) {
    // Turns the loop counter into a zero-based index: the single pass with c = 1 gets index 0,
    // just as the last of several modes does. The later steps use it to pick their per-mode slot.
    const int i = c - bottom;
    m_iModeIndex = i;
    // Bit i of the mask skips mode index i, so a mask of 4 leaves out index 2, the first of three
    // modes walked. The bound of 31 keeps the shift within the width of the mask. Skipping comes
    // before the mode is selected on the scanner.
    if (m_pSettings != nullptr && i < 31 && (m_pSettings->m_iSkipModeMask >> i & 1) != 0) continue;
    int modeDpi = -1;
    if (top > bottom) {
      modeDpi = s.Get_Multible_Modes_Indexed(c);
      // The steps below measure in whatever mode the scanner has selected, so this must come
      // before all of them.
      s.Cis_SelectMode(modeDpi);
      ResetBuffers();
    }
    Log_Msg_Int("PCAidedBasicCalibration, mode", modeDpi);

    const bool profilesOnly = m_pSettings != nullptr && m_pSettings->m_bDoLightProfileCalibrationOnly;
    if (profilesOnly) {
      Log_Msg("Doing light profile calibration only", true);
    } else {
      if (cis) {
        m_dDustLimit = 2.5;
        // The span grows with the resolution of the mode: 300 gives 3 and 1200 gives 12.
        m_iDustSpan = s.Get_Multible_Modes_Indexed(c) / 100;
        Log_Msg_Double("Dust Limit", m_dDustLimit);
        Log_Msg_Int("Dust Span", m_iDustSpan);
      }
      if (PageFlag(0xC1, 151, 0)) {
        Log_Msg("DoLightCurrentCalibration", true);
        record.m_iResult = DoLightCurrentCalibration();
        if (HasCalibrationFailed(record.m_iResult)) return EndsWith(record, 3);
      }
      Log_Msg("ReadAllProfilesFromScanner", true);
      // Profiles already read are not read again in a later pass. The result is not tested, so a
      // read error does not end the run.
      if (!cis && !m_bProfilesInScanner) record.m_iResult = ReadAllProfilesFromScanner();

      // Without live support the gain and offset come from DoInternalBasicCalibration, which picks
      // its own method. With it, the live calibration and the K-plate detection form a pair, and
      // the skip setting leaves out both.
      if (!Support_Live_Gain_Offset_Calibration()) {
        char text[] = "DoInternalBasicCalibration";
        s.WriteTextToLog(text);
        Log_Msg(text, true);
        const std::int64_t start = m_clock.NowMs();
        record.m_iResult = DoInternalBasicCalibration();
        Log_Msg_Int("DoInternalBasicCalibration(Sec)", static_cast<int>((m_clock.NowMs() - start) / 1000));
        LogGainOffset();
        // Abort is tested before failure, so that a run the user stopped is not reported as failed
        // step 3.
        if (m_bAbortRequested) return AbortExit(record);
        if (HasCalibrationFailed(record.m_iResult)) return EndsWith(record, 3);
      } else if (m_pSettings == nullptr || !m_pSettings->m_bSkipLiveGainOffset) {
        s.WriteTextToLog("Live_Gain_Offset_Calibration");
        Log_Msg("Do::Live_Gain_Offset_Calibration", true);
        record.m_iResult = Live_Gain_Offset_Calibration();
        LogGainOffset();
        if (HasCalibrationFailed(record.m_iResult)) return EndsWith(record, 3);
        s.WriteTextToLog("Detect_K_Plate");
        Log_Msg("Do::Detect_K_Plate", true);
        record.m_iResult = Detect_K_Plate();
        if (HasCalibrationFailed(record.m_iResult)) return EndsWith(record, 3);
      }

      WaitMs(1000);
      if (cis) {
        // Both tests are needed: a direct error comes back nonzero, while a failure recorded by
        // EndsWith can come back as 0 with m_bRunning cleared. The same holds for
        // LightProfileSteps below.
        if (const int rc = CisStartStop(record); rc != 0 || !record.m_bRunning) return rc;
      }
    }

    // A nonzero m_iLastResult from an earlier step of this pass keeps the light profiles from
    // being measured on top of it.
    if (m_iLastResult == 0 && (m_pSettings == nullptr || !m_pSettings->m_bDoAnalogCalibrationOnly)) {
      if (const int rc = LightProfileSteps(record); rc != 0 || !record.m_bRunning) return rc;
    }
  }

  if (top > 1) s.m_iSelectedCisDpi = -1;
  if (PageFlag(0xC1, 124, 0)) s.EnableAllCalculations(true);
  if (s.IsFlatBedScanner()) {
    if (s.GetSoftwareScannerFamily() != 18) {
      Log_Msg("Z4 scanner, calibrate Carriage position", true);
      CalibrateZ4CarriagePosition();
    } else {
      Log_Msg("Thread_DoBasicCalibration::Calibrate  ERROR: Skipped CalibrateZ4CarriagePosition() because this is a Dellum. TO BE FIXED!!!!!!!!!!",
              true);
    }
  }
  if (PageFlag(0xC1, 124, 0)) s.m_Adjust.OnlyAdjust(CAdjust::kNoWait);
  ResetBuffers();
  Log_Msg("Done", true);
  record.m_bRunning = false;
  return 0;
}

// Measures the CIS start/stop positions for the selected mode. Returns 0 to go on; any failure the
// engine reports is recorded as step 10.
int CPCAidedBasicCalibration::CisStartStop(tPCABC_ThreadRecord& record) {
  CScanner& s = *m_ptrScanner;
  char text[] = "Calibrating CIS Start Stop";
  s.WriteTextToLog(text);
  Log_Msg("Do::Calibrating CIS Start Stop", true);
  ShowTheText(text);
  CCISStartStopCalibration* engine = nullptr;
  {
    // The lock covers only the creation and the pointer read, not the long run below. The raw
    // pointer stays valid after it because the object keeps the engine for the following modes.
    std::lock_guard<std::mutex> lock(m_engineLock);
    if (!m_pStartStopCalibration) m_pStartStopCalibration = m_engines.CreateStartStop(m_clock);
    engine = m_pStartStopCalibration.get();
  }
  if (engine == nullptr) {
    // A factory without the engine: the step fails rather than passing uncalibrated.
    Log_Msg("ERROR::Start Stop calibration not available", true);
    m_iLastResult = basic_calibration::kEngineMissing;
    EndsWith(record, 10);
    return m_iLastResult;
  }
  // The engine is kept between modes, so its inputs are set afresh in each pass. The limits come
  // in pairs, minimum first: second white patch in 0 and 1, white in 2 and 3, black in 4 and 5.
  engine->m_pScanner = m_ptrScanner;
  engine->m_bFromBasicCalibration = true;
  engine->m_WhitePatch = {m_SheetLayout.m_WhitePatch.m_bValid, m_SheetLayout.m_WhitePatch.m_dX,
                          m_SheetLayout.m_WhitePatch.m_dWidth, m_SheetLayout.m_WhitePatch.m_dY,
                          m_SheetLayout.m_WhitePatch.m_dHeight};
  engine->m_BlackPatch = {m_SheetLayout.m_BlackPatch.m_bValid, m_SheetLayout.m_BlackPatch.m_dX,
                          m_SheetLayout.m_BlackPatch.m_dWidth, m_SheetLayout.m_BlackPatch.m_dY,
                          m_SheetLayout.m_BlackPatch.m_dHeight};
  engine->m_szFolder = m_szProgramPath;
  engine->m_bWhitePatch2Present = m_bStartStopOption;
  engine->m_dWhite_2_MinLimit = m_dStartStopLimits[0];
  engine->m_dWhite_2_MaxLimit = m_dStartStopLimits[1];
  engine->m_dWhiteMinLimit = m_dStartStopLimits[2];
  engine->m_dWhiteMaxLimit = m_dStartStopLimits[3];
  engine->m_dBlackMinLimit = m_dStartStopLimits[4];
  engine->m_dBlackMaxLimit = m_dStartStopLimits[5];

  int dpi = 0;
  // Only the result code matters here; the resolution itself is not used. The mode query is made
  // before and after the measurement, and an error in either ends the run.
  m_iLastResult = s.Cis_GetSelectMode(dpi);
  if (m_iLastResult != 0) {
    Log_Msg_Format(true, "ERROR in Start Stop calibration 1 0x%X", static_cast<unsigned>(m_iLastResult));
    return m_iLastResult;
  }
  // A negative value from this page means no measurement: the record pointer is cleared, so
  // nothing from an earlier mode is taken for this one, and the step passes.
  if (PageInt32(0xC6, 84) < 0) {
    engine->m_pCISStartStop = nullptr;
  } else {
    m_iLastResult = m_engines.RunStartStop(*engine);
    if (m_iLastResult != 0) {
      Log_Msg_Format(true, "ERROR in Start Stop calibration 2 0x%X", static_cast<unsigned>(m_iLastResult));
      return m_iLastResult;
    }
    // A run that returned 0 is not yet a success. A dead subCIS, a result that was not saved, or
    // an engine result other than 0 each make it a failure.
    bool failed = false;
    if (engine->m_bDeadSubCISSeen) {
      Log_Msg("ERROR::Dead subCIS in Start Stop calibration", true);
      if (!engine->m_bSavedToScanner) Log_Msg("ERROR::Result not saved in Start Stop calibration", true);
      failed = true;
    } else if (!engine->m_bSavedToScanner) {
      Log_Msg("ERROR::Result not saved in Start Stop calibration", true);
      failed = true;
    } else if (engine->m_iResult != 0) {
      failed = true;
    }
    // The engine's own result may be 0 here, for example when only the saving did not happen. The
    // caller then sees the failure through m_bRunning, which EndsWith clears.
    if (failed) {
      m_iLastResult = static_cast<int>(engine->m_iResult);
      EndsWith(record, 10);
      return m_iLastResult;
    }
  }
  m_iLastResult = s.Cis_GetSelectMode(dpi);
  if (m_iLastResult != 0) {
    Log_Msg_Format(true, "ERROR in Start Stop calibration 3 0x%X", static_cast<unsigned>(m_iLastResult));
    return m_iLastResult;
  }
  return 0;
}

// Scans the black and white areas, then the background, and only then stores the buffers as light
// profiles. Each step needs the one before it to have succeeded; failures are recorded as steps 4,
// 5 and 6.
int CPCAidedBasicCalibration::LightProfileSteps(tPCABC_ThreadRecord& record) {
  CScanner& s = *m_ptrScanner;
  const bool cis = s.IsCISScanner();
  Log_Msg("ScanBlackWhiteArea", true);
  // Needed for the area scan alone, and only on CIS scanners with several modes whose page value
  // is at least 1200. It must be switched off on the error path as well as on success.
  if (cis && s.Cis_Support_Multible_Modes_Count() > 1 && PageInt32(0xC2, 28) > 1199) s.m_bExtendedYResolution = true;
  record.m_iResult = m_iLastResult = ScanBlackWhiteArea();
  if (m_iLastResult != 0) {
    // The windows of the next step must not keep the area's vertical resolution.
    if (cis) s.m_bExtendedYResolution = false;
    Log_Msg_Format(true, "ERROR in ScanBlackWhiteArea 0x%X", static_cast<unsigned>(m_iLastResult));
    return m_iLastResult;
  }
  if (cis) s.m_bExtendedYResolution = false;
  if (m_bAbortRequested) return AbortExit(record);
  if (HasCalibrationFailed(record.m_iResult)) return EndsWith(record, 4);

  Log_Msg("ScanBackGround", true);
  record.m_iResult = ScanBackGround();
  if (m_bAbortRequested) return AbortExit(record);
  if (HasCalibrationFailed(record.m_iResult)) return EndsWith(record, 5);

  Log_Msg("SaveBuffersAsLightProfiles", true);
  record.m_iResult = SaveBuffersAsLightProfiles();
  if (HasCalibrationFailed(record.m_iResult)) return EndsWith(record, 6);
  Log_Msg("SaveBuffersAsLightProfiles DONE", true);
  s.LoadPaper();
  s.G5_PaperSteady(90);
  return 0;
}

int CPCAidedBasicCalibration::StartInternalBasicCalibration(bool referenceOnly) {
  const bool cis = m_ptrScanner->IsCISScanner();
  unsigned char data[6];
  // Bytes 0 to 2 carry the white targets, 3 to 5 the black ones. On a CIS scanner a black target
  // of 2.5 is sent as 25, and one above 25.5 ends at the 255 limit.
  for (int k = 0; k < 3; ++k) {
    data[k] = TargetByte(m_dWhiteTarget[k]);
    // CIS firmware takes the black targets in tenths.
    data[3 + k] = TargetByte(cis ? m_dBlackTarget[k] * 10.0 : m_dBlackTarget[k]);
  }
  return m_ptrScanner->m_ScannerInterface.ScanSend(data, 6, kBasicCalibrationType,
                                                   referenceOnly ? kReferencesQualifier : kStartQualifier);
}

// Reads the values back from the scanner instead of logging what a calibration computed, so the
// log shows what is in force. The count is held at 0 or more before it sizes the object.
void CPCAidedBasicCalibration::ReadFinalGainOffset() {
  Log_Msg_Int("Final Gain/Offset", m_ptrScanner->GetPhysicalResolution());
  CGainOffset values(std::max(m_ptrScanner->GetCameraCount(), 0));
  m_ptrScanner->CIS_GetGainOffset(&values);
  values.LogValues(m_ptrScanner->IsColorScanner());
}

// Chooses between three methods: the stepwise engine for oTarn and Miravo scanners, the estimating
// engine for other CIS scanners with software gain/offset switched on, and the scanner's own
// firmware for the rest.
int CPCAidedBasicCalibration::DoInternalBasicCalibration() {
  CScanner& s = *m_ptrScanner;
  ShowTheText(m_sTextGainOffset);
  const bool stepwise = s.Is_oTarn() || s.IsMiravoScanner();
  if (stepwise || (s.IsCISScanner() && m_bSoftwareGainOffset)) {
    Log_Msg("DoInternalBasicCalibration in SOFTWARE", true);
    Log_Msg("Sending B/W ref values", true);
    // The software engines do the measuring themselves, so the scanner is given the black and
    // white references without being told to start its own calibration.
    StartInternalBasicCalibration(true);
    basic_calibration::GainOffsetRun run;
    run.layout = m_SheetLayout;
    run.programPath = m_szProgramPath;
    if (stepwise) {
      s.EnablePaperMove(true);
      Log_Msg("Do Cis Bin Gain Offset calibration", true);
      run.continuousScan = !s.Is_oTarn();
      auto engine = m_engines.CreateStepwiseGainOffset(m_ptrScanner, run);
      if (!engine) {
        Log_Msg("ERROR: stepwise CIS gain/offset calibration not available", true);
        CalibrationFailed();
        return m_iLastResult = basic_calibration::kEngineMissing;
      }
      basic_calibration::IGainOffsetEngine* e = engine.get();
      {
        // The engine is handed to the member so that an abort from another thread can reach it. An
        // abort that arrived earlier found no engine there, so the flag is checked under the same
        // lock and passed on. Run stays outside the lock, or Abort could not get in while it
        // works.
        std::lock_guard<std::mutex> lock(m_engineLock);
        m_pCisBinGainOffset = std::move(engine);
        if (m_bAbortRequested) e->Abort();
      }
      m_iLastResult = e->Run();
      if (e->PaperMove()) s.EnablePaperMove(true);
      std::unique_ptr<basic_calibration::IGainOffsetEngine> done;
      {
        // The member is emptied under the lock, but the engine is destroyed only when the local
        // goes out of scope, after the lock is released. From here on no other thread can reach it
        // through the member.
        std::lock_guard<std::mutex> lock(m_engineLock);
        done = std::move(m_pCisBinGainOffset);
      }
      return m_iLastResult;
    }
    m_bSoftwareGainOffsetUsed = true;
    // Settings above 255 are cut to 255, the most the engine accepts; without settings the full
    // range is allowed.
    run.maxGainColor = std::min(m_pSettings != nullptr ? m_pSettings->m_iMaxGainColor : 255, 255);
    run.maxGainGray = std::min(m_pSettings != nullptr ? m_pSettings->m_iMaxGainGray : 255, 255);
    // The estimate is recorded only for mode indexes 0 to 2. For a higher index the slot stays
    // null and the calibration still runs, without leaving its estimate in the results.
    if (m_pResults != nullptr && CResults_BasicCalibration::ValidSlot(m_iModeIndex))
      run.slot = &m_pResults->m_pGainOffset[m_iModeIndex];
    else if (m_pResults != nullptr)
      Log_Msg_Int("Gain/Offset: mode index past the result slots", m_iModeIndex);
    auto engine = m_engines.CreateEstimatingGainOffset(m_ptrScanner, run);
    if (!engine) {
      Log_Msg("ERROR: CIS gain/offset estimation not available", true);
      CalibrationFailed();
      return m_iLastResult = basic_calibration::kEngineMissing;
    }
    basic_calibration::IGainOffsetEngine* e = engine.get();
    {
      std::lock_guard<std::mutex> lock(m_engineLock);
      m_pCisGainOffset = std::move(engine);
      if (m_bAbortRequested) e->Abort();
    }
    const int rc = e->Run();
    // Either sign is enough: the engine can raise its failure flag although Run returned 0.
    const bool failed = e->HasFailed() || rc != 0;
    std::unique_ptr<basic_calibration::IGainOffsetEngine> done;
    {
      std::lock_guard<std::mutex> lock(m_engineLock);
      done = std::move(m_pCisGainOffset);
    }
    if (!failed) {
      ReadFinalGainOffset();
      return 0;
    }
    CalibrationFailed();
    if (m_bSaveErrorPictures) {
      char path[kPathBuffer];
      // snprintf returns the length it needed, so a path that would have been cut off is not used
      // for the picture.
      if (std::snprintf(path, sizeof path, "%sGainOffset_Error.tif", m_szProgramPath) < static_cast<int>(sizeof path)) {
        Path::CreateFolder(m_szProgramPath);
        SavePicAsTiff(&m_Pic, path);
      }
    }
    // Clears a text left by an earlier failure, which would otherwise be shown as the cause of
    // this one.
    m_szFailureText[0] = '\0';
    Log_Msg("CIS Gain/Offset Calibration Failed", true);
    return kFirmwareCalibrationFailed;
  }
  return FirmwareCalibration();
}

int CPCAidedBasicCalibration::MovePaperNoReverse(int position) {
  // OBJECT POSITION function 2: to the position without moving the paper back first.
  int rc = scanObjectPosition(m_ptrScanner->GetScannerHandle(), 2, static_cast<unsigned>(position));
  if (rc != 0) m_ptrScanner->GetRealError(rc);
  return rc;
}

// Places the paper, starts the scanner's own calibration, polls the status until it is no longer
// busy and then takes the verdict from the scanner's error list.
int CPCAidedBasicCalibration::FirmwareCalibration() {
  CScanner& s = *m_ptrScanner;
  s.PaperReady(90, false);
  // Positions are in 1/1200 units. The base is 9900, or 10500 on a flatbed. A selected mode other
  // than index 0 takes off 9600, giving 300 or 900, so the pass in the last mode uses the far
  // position.
  int d = 9900;
  if (s.IsFlatBedScanner()) d += 600;
  if (s.Cis_Support_Multible_Modes_Count() > 1 && s.m_iSelectedCisDpi > 0 &&
      s.m_iSelectedCisDpi != s.Get_Multible_Modes_Indexed(0))
    d -= 9600;
  // A valid white patch replaces the position worked out above. With Y 1.0 and height 2.0 it is
  // (1.0 + 2.0 - 0.5) x 1200 = 3000, half a unit before the end of the patch.
  if (m_SheetLayout.m_WhitePatch.m_bValid)
    d = static_cast<int>((m_SheetLayout.m_WhitePatch.m_dY + m_SheetLayout.m_WhitePatch.m_dHeight - 0.5) * 1200.0);
  int moveError = MovePaperNoReverse(d);
  // This code returns at once; other move errors are returned only after the waits below, which
  // give the paper time to come to rest.
  if (moveError == 14981) return moveError;
  Log_Msg_Int("TIMER::BarCodeLength enhancement", static_cast<int>(m_clock.NowMs() - m_iSheetStartMs));
  WaitMs(5000);
  if (s.IsFlatBedScanner()) WaitMs(10000);
  if (moveError != 0) return moveError;
  WaitMs(200);
  s.Tobrin_PaperReady();

  int rc = StartInternalBasicCalibration(false);
  // A 2 only says that the command was refused; the last ASC carries the cause. The status poll
  // below translates its result in the same way.
  if (rc == 2) rc = s.GetLastAsc();
  if (rc != 0) {
    // A failed start is undone in full: the calibration is stopped, the saved colour matrices go
    // back on colour scanners and the paper returns to its load position.
    StopBasicCalibration();
    Log_Msg("CPCAidedBasicCalibration::Error StartInternalBasicCalibration()", true);
    Log_Msg_Format(true, "ErrorNo = %d , (0x%X)", rc, static_cast<unsigned>(rc));
    if (s.IsColorScanner()) s.m_ColorMatrix.SetAll(m_ucSavedColorMatrices);
    s.LoadPaper();
    s.G5_PaperSteady(90);
    return rc;
  }
  // Newer generations get 20 seconds before the first poll. The time limit starts counting only
  // after this wait.
  if (s.GetGeneration() >= 7) WaitMs(20000);

  const std::int64_t start = m_clock.NowMs();
  int statusResult = 0;
  while (!m_bAbortRequested) {
    WaitMs(1000);
    // Cleared in each round, so that a failed read can't leave the busy bytes of the round before
    // in place and keep the loop going.
    unsigned char status[kStatusLength] = {};
    int got = 0;
    statusResult = s.GetScannerStatus(status, got, kStatusLength);
    if (statusResult == 2) statusResult = s.GetLastAsc();
    bool busy = false;
    if (statusResult != 0) {
      std::snprintf(m_szMessage, sizeof m_szMessage, "ErrorNo = 0x%X ( %d )", static_cast<unsigned>(statusResult),
                    statusResult);
      // Among the read errors this one alone counts as busy. Other errors end the loop unless a
      // status byte says busy, and statusResult keeps them for the return.
      if (statusResult == kBusyReadError) {
        Log_Msg("DoInternalBasicCalibration() :: ErrorNo == -1001", true);
        busy = true;
      }
    }
    if (status[0] == 9) {
      Log_Msg("DoInternalBasicCalibration() :: 0x09: Adjusting", true);
      busy = true;
    }
    if (status[1] == 0x25) {
      Log_Msg("DoInternalBasicCalibration() :: 0x25: Busy basic calibrating", true);
      busy = true;
    }
    if (!busy) break;
    // The limit is checked only while the scanner is still busy, so a calibration found finished
    // on a late poll still counts.
    if (m_clock.NowMs() - start > m_iFirmwareCalibrationLimitMs) {
      // A scanner that never leaves its calibration must not hold the run for ever.
      StopBasicCalibration();
      CalibrationFailed();
      std::snprintf(m_szFailureText, sizeof m_szFailureText, "%s",
                    "Basic Calibration failed: the scanner did not finish its gain/offset calibration in time");
      Log_Msg(m_szFailureText, true);
      return kFirmwareCalibrationFailed;
    }
  }
  // Returns 0 even if stopping failed, which is only logged. RunSequence looks at the abort flag
  // itself and ends the run through AbortExit.
  if (m_bAbortRequested) {
    if (const int stop = StopBasicCalibration(); stop != 0)
      Log_Msg_Format(true, "ErrorNo 0x%X", static_cast<unsigned>(stop));
    return 0;
  }
  // The error list would be read over a new connection: it tells nothing of this
  // calibration's end.
  if (statusResult == SCAN_RESULT_NOT_REACHABLE) return statusResult;

  const auto errors = s.m_Diagnostics.ReceiveDiagnosticErrors();
  // An empty list means the scanner reported no calibration error. A poll error kept in
  // statusResult is still passed on to the caller.
  if (errors.empty()) {
    ReadFinalGainOffset();
    return statusResult;
  }
  CalibrationFailed();
  Log_Msg_Format(true, "ERROR_CALIB:: m_ptrScanner->Diagnostics().ReceiveDiagnosticErrors(). Count = %d",
                 static_cast<int>(errors.size()));
  std::snprintf(m_szFailureText, sizeof m_szFailureText, "%s", CDiagnostics::CombineText(errors).c_str());
  Log_Msg(m_szFailureText, true);
  return kFirmwareCalibrationFailed;
}

// Runs adjust and stitch, optionally a separate stitch, and then the lens correction. The outcome
// is left in the record; the return value is 0 throughout.
int CPCAidedBasicCalibration::Thread_Adjust(void* record) {
  auto* r = static_cast<tPCABC_ThreadRecord*>(record);
  if (r == nullptr || r->m_pObject == nullptr) return 0;
  CPCAidedBasicCalibration& o = *r->m_pObject;
  CScanner& s = *o.m_ptrScanner;
  if (o.m_bLensCorrection) {
    // Starts as true so that the mask is switched off when the query leaves the variable
    // untouched.
    bool on = true;
    s.Get_UseLostPixelMask(on);
    if (on) {
      s.Set_UseLostPixelMask(false);
      Log_Msg("Set_UseLostPixelMask (false )", true);
    }
  }
  Log_Msg("Adjust And Stitch", true);
  r->m_iResult = s.G5_PaperSteady(90);
  // A CIS scanner or a black background needs the paper made ready again first. A black background
  // is also switched off for the adjustment and back on afterwards, with a short wait after each
  // change.
  if (!o.m_bBlackBackground && !s.IsCISScanner()) {
    r->m_iResult = s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
  } else {
    if (o.m_bBlackBackground) s.EnableBlackBackground(false);
    o.WaitMs(100);
    s.MovePaperRelative(0);
    s.PaperReady(90, false);
    r->m_iResult = s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
    if (o.m_bBlackBackground) s.EnableBlackBackground(true);
    o.WaitMs(100);
  }
  // After a lost connection the list would be read over a new one: not this adjustment's.
  const auto errors = r->m_iResult == SCAN_RESULT_NOT_REACHABLE ? std::vector<CDiagnostics::Result>{}
                                                                : s.m_Diagnostics.ReceiveDiagnosticErrors();
  if (!errors.empty() && !s_bSpecialBuild) {
    Log_Msg_Format(true, "ReceiveDiagnosticErrors(). Count  = %d", static_cast<int>(errors.size()));
    Log_Msg(CDiagnostics::CombineText(errors).c_str(), true);
    // A listed error must not pass as success: if the scanner names no calibration error, the
    // result of the first entry is used.
    r->m_iResult = s.GetCalibrationError();
    if (r->m_iResult == 0) r->m_iResult = errors.front().result;
  }
  Log_Msg("Adjust And Stitch DONE", true);
  if (o.PageFlag(0xC1, 95, 1)) {
    r->m_iResult = s.StitchLeavingAdjustmentUnchanged(CAdjust::kWaitForEnd);
    if (r->m_iResult != 0) {
      char text[] = "StitchLeavingAdjustmentUnchanged(AdjustOption::Wait)";
      GetErrorTextReturn(r->m_iResult, s.GetScannerHandle(), text, nullptr);
    }
  }
  o.WaitMs(100);
  // Comes before the result is tested, so adjustment is enabled again after a failure or an abort
  // too.
  s.m_Adjust.Enable(CAdjust::kNoWait);
  o.WaitMs(100);
  if (r->m_iResult != 0) {
    r->m_bRunning = false;
    r->m_iFailedStep = 8;
    return 0;
  }
  if (o.m_bAbortRequested) {
    s.LoadPaper();
    r->m_iResult = s.G5_PaperSteady(90);
  } else if (!o.m_bCalibrationFailed && o.m_bLensCorrection) {
    s.WriteTextToLog("DoLensCorrection");
    Log_Msg("DoLensCorrection", true);
    r->m_iResult = o.DoLensCorrection();
  }
  r->m_bRunning = false;
  return 0;
}

int CPCAidedBasicCalibration::Thread_SaveCalibrationValuesToFLASH(void* record) {
  auto* r = static_cast<tPCABC_ThreadRecord*>(record);
  if (r == nullptr || r->m_pObject == nullptr) return 0;
  CPCAidedBasicCalibration& o = *r->m_pObject;
  Log_Msg("SaveCalibrationValuesToFLASH", true);
  o.ShowTheText("Save Calibration Values To FLASH");
  char date[32] = {}, time[32] = {};
  GetTimeStamp(date, time);
  char text[80];
  // Joins the two as date_time. Each buffer holds at most 31 characters, so the text needs no more
  // than 31 + 1 + 31 + 1 = 64 of the 80 bytes.
  std::snprintf(text, sizeof text, "%s_%s", date, time);
  r->m_iResult = o.m_ptrScanner->SaveCalibrationValuesToFLASH(text);
  if (r->m_iResult != 0) {
    r->m_bRunning = false;
    r->m_iFailedStep = 9;
  } else {
    // The buffers are reset only once the values are stored; after a failed store they stay as
    // they were and step 9 is recorded.
    o.ResetBuffers();
    r->m_bRunning = false;
  }
  return 0;
}
