/*
 * Drives one COSA test as a calibration task and reports its figures. Settings wait in the task's
 * members until PreTask copies them to the engine and Setup to m_OSA; DoTaskUnsafe then runs the
 * test, logs, and stores to flash if asked. The measured figures stay in m_OSA and its engine,
 * from where both LogValues and SaveResultSpecial read them, so the result keys can be written
 * after the run, even a failed one.
 */
#include "calibration/stitching/task_osa.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"

namespace {

constexpr unsigned kOsaFailed = 1003;
constexpr int kStitchValues = 7;

// The format must hold exactly one conversion for a double. Text beyond 63 characters is cut, not
// overrun.
std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// One overload per argument count keeps arguments and conversions in step. Camera letters pass as
// int for %c: 'A' + 1 prints B.
std::string Key(const char* format, int a) {
  char text[96];
  std::snprintf(text, sizeof text, format, a);
  return text;
}

std::string Key(const char* format, int a, int b) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string Key(const char* format, int a, int b, int c) {
  char text[96];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

}  // namespace

CTaskOscilloscopeStitchAndAlignment::CTaskOscilloscopeStitchAndAlignment(
    QX::IClock& clock, std::unique_ptr<COscilloscopeStitchAndAlignment> engine)
    : m_OSA(std::move(engine), clock) {
  // The task base gets the same clock as m_OSA, so both measure time alike.
  SetClock(clock);
}

CTaskOscilloscopeStitchAndAlignment::~CTaskOscilloscopeStitchAndAlignment() = default;

// Nothing reaches the engine yet, so this has to come before PreTask, which passes on the first
// three values, and Setup, which passes on the limit.
void CTaskOscilloscopeStitchAndAlignment::ApplySettings(const CalibrationSetup::OscilloscopeStitchAndAlignment& block) {
  m_dWWW_Margin = block.m_dWrongWayMargin;
  m_iLogLevel = block.m_iLogLevel;
  m_iMaxRetries = block.m_iRetryCount;
  m_dVerticalAlignmentLimit = block.m_dVerticalAlignmentLimit;
}

int CTaskOscilloscopeStitchAndAlignment::Cameras() {
  if (m_pScanner == nullptr) return 0;
  // The clamp keeps the per-camera loops below within kCameras whatever the scanner reports;
  // without a scanner they do not run at all.
  return std::clamp(m_OSA.Operations().GetCameraCount(*m_pScanner), 0, COSA::kCameras);
}

int CTaskOscilloscopeStitchAndAlignment::PreTask() {
  COscilloscopeStitchAndAlignment& engine = *m_OSA.m_pOSA;
  engine.m_dWWW_Margin = m_dWWW_Margin;
  engine.m_iLogLevel = m_iLogLevel;
  engine.m_iMaxRetries = m_iMaxRetries;
  return 0;
}

int CTaskOscilloscopeStitchAndAlignment::PostTask() { return 0; }

// Needs a scanner, which DoTaskUnsafe checks before calling.
int CTaskOscilloscopeStitchAndAlignment::Setup() {
  m_OSA.m_pSheetLayout = &m_SheetLayout;
  m_OSA.m_pScanner = m_pScanner;
  m_OSA.Operations().CIS_SelectModeForDPI(*m_pScanner, 600);
  m_OSA.m_bSaveScans = m_bSaveScans;
  // Scans saved while running make a second save after a failure pointless.
  m_OSA.m_bSaveOnError = !m_bSaveScans && m_pSaveResult != nullptr;
  // A limit of 0 or below leaves the value in m_OSA as it is, while 1.5 replaces it.
  if (m_dVerticalAlignmentLimit > 0.0) m_OSA.m_dVerticalAlignmentLimit = m_dVerticalAlignmentLimit;
  m_OSA.m_strPath = m_sPath;
  return 0;
}

int CTaskOscilloscopeStitchAndAlignment::DoTaskUnsafe() {
  // Checked ahead of the try block, so the handler below can dereference the scanner.
  if (m_pScanner == nullptr) return SCAN_RESULT_NOT_OPEN;
  try {
    Setup();
    if (m_bSaveScans) CreateStoragePath();
    int result = m_OSA.DoTest();
    // The figures are logged before the flash store, so they are in the log even when the store
    // fails. Its code then replaces the 0 and becomes the task's result.
    if (result == 0) {
      LogValues();
      if (m_bStoreToFlash) result = StoreToFlash(true);
    } else if (m_pSaveResult != nullptr && !m_bSaveScans) {
      // The folder is created only now, because this branch runs when scans were not being saved
      // and nothing had needed it.
      CreateStoragePath();
      m_OSA.SaveAllFiles(m_sPath.c_str());
    }
    return result;
  } catch (...) {
    Log_Msg("CTaskOscilloscopeStitchAndAlignment::catch (...)", true);
    // No motor may keep running and no scan keep reading after a failure nobody expected;
    // the files are what is left to find out what happened.
    try {
      // The motors come first and the files last, since a throw from one call skips those after
      // it. Unlike the ordinary failure branch, this saves the files whatever m_bSaveScans and
      // m_pSaveResult say.
      m_OSA.Operations().CameraMotorStopAll(*m_pScanner);
      m_OSA.Operations().StopContScan(m_OSA.m_ContScan);
      m_OSA.Operations().EnablePaperMove(*m_pScanner, true);
      CreateStoragePath();
      m_OSA.SaveAllFiles(m_sPath.c_str());
    } catch (...) {
      Log_Msg("CTaskOscilloscopeStitchAndAlignment::catch (...) while saving the files", true);
    }
    return MapOrmTestErrorIDToOrmResult(kOsaFailed);
  }
}

void CTaskOscilloscopeStitchAndAlignment::LogValues() {
  const COscilloscopeStitchAndAlignment& engine = *m_OSA.m_pOSA;
  const int n = Cameras();
  const int dpi = m_OSA.m_ContScan.m_Pic.m_iResolution;
  const std::string tagDpi = "\tDPI " + std::to_string(dpi);
  auto value = [](double v) { return Format("\t%.2f", v); };
  std::string text = std::string("OscilloscopeStitchAndAlignment::LogValues. Camera A K-plate dist") + tagDpi + value(engine.m_rdKPlateDiff.GetValue());
  if (n > 1) {
    text += "\nOscilloscopeStitchAndAlignment::LogValues. Alignment" + tagDpi;
    // Each joint's alignment is the difference of neighbouring distances: 10.0 and 12.5 log as
    // 2.50.
    for (int j = 0; j + 1 < n; ++j) text += value(engine.m_rdDist[j + 1].GetValue() - engine.m_rdDist[j].GetValue());
    text += "\nOscilloscopeStitchAndAlignment::LogValues. Stitching" + tagDpi;
    for (int j = 0; j + 1 < n; ++j) text += value(engine.m_dStitch[j]);
  }
  text += "\nOscilloscopeStitchAndAlignment::LogValues. CameraDisplacement Start" + tagDpi;
  // The log leaves out camera A here; the result keys list it too.
  for (int c = 1; c < n; ++c) text += value(m_OSA.m_dStartDist[c]);
  text += "\nOscilloscopeStitchAndAlignment::LogValues. CameraDisplacement Stop" + tagDpi;
  for (int c = 1; c < n; ++c) text += value(m_OSA.m_dStopDist[c]);
  m_pLogger->WriteLine(0, eTimeStamp, text.c_str());
}

void CTaskOscilloscopeStitchAndAlignment::SaveResultSpecial() {
  if (m_pSaveResult == nullptr || m_pScanner == nullptr || !m_OSA.m_pOSA) return;
  const COscilloscopeStitchAndAlignment& engine = *m_OSA.m_pOSA;
  const char* section = m_sTaskName.c_str();
  const int n = Cameras();
  auto write = [&](const std::string& key, const std::string& value) {
    m_pSaveResult->Write(section, key.c_str(), value.c_str());
  };
  // Pads to six characters, so 4 becomes "  4.00"; longer numbers are not cut.
  auto fixed = [](double v) { return Format("%6.2f", v); };
  write("DPI", std::to_string(m_OSA.m_ContScan.m_Pic.m_iResolution));
  for (int c = 0; c < n; ++c) {
    // Camera A is given against the K-plate, each further camera against its left neighbour: B
    // minus A, then C minus B.
    const double dist = c == 0 ? engine.m_rdKPlateDiff.GetValue()
                               : engine.m_rdDist[c].GetValue() - engine.m_rdDist[c - 1].GetValue();
    write(Key("Camera_K-plate_dist_Camera_%c_(pixels)", 'A' + c), fixed(dist));
  }
  for (int j = 0; j + 1 < n; ++j)
    write(Key("Stitching_Cameras_%c%c_(pixels)", 'A' + j, 'B' + j), fixed(engine.m_dStitch[j]));
  for (int c = 0; c < n; ++c) write(Key("Camera_Alignment_Pre_%c_(pixels)", 'A' + c), fixed(m_OSA.m_dStartDist[c]));
  for (int c = 0; c < n; ++c) write(Key("Camera_Alignment_Post_%c_(pixels)", 'A' + c), fixed(m_OSA.m_dStopDist[c]));
  for (int c = 0; c < n; ++c) write(Key("Camera_Line_Center_left_%c_(pixels)", 'A' + c), fixed(m_OSA.m_dStart[c]));
  for (int c = 0; c < n; ++c) write(Key("Camera_Line_Center_right_%c_(pixels)", 'A' + c), fixed(m_OSA.m_dEnd[c]));
  for (int c = 0; c < n; ++c) write(Key("Camera_Line_Tilt_%c_(pixels/camera)", 'A' + c), fixed(m_OSA.m_dTilt[c]));
  if (n > 1) {
    IOsaScanner& ops = m_OSA.Operations();
    const int modes = ops.Cis_Support_Multible_Modes_Count(*m_pScanner);
    for (int m = 0; m < modes; ++m) {
      const int dpi = ops.Get_Multible_Modes_Indexed(*m_pScanner, m);
      // GetStitchValues reads the selected mode, so each must be selected first. The last one
      // stays selected afterwards.
      ops.CIS_SelectModeForDPI(*m_pScanner, dpi);
      // Zeroed for each mode, so a read that fills nothing cannot repeat the previous mode's
      // values.
      int values[kStitchValues] = {};
      ops.GetStitchValues(*m_pScanner, values);
      for (int j = 0; j + 1 < n && j < kStitchValues; ++j) {
        char text[16];
        std::snprintf(text, sizeof text, "%4d", values[j]);
        write(Key("StitchValues_%dDPI_Cameras_%c%c_pixels", dpi, 'A' + j, 'B' + j), text);
      }
    }
  }
  write("HorizontalLineAlignmentVariation_mm", Format("%.2f", m_OSA.m_dHorizontalLineAlignmentVariation));
  write("HorizontalLineAlignmentVariationLimit_mm", Format("%.2f", m_OSA.m_dHorizontalLineAlignmentLimit));
}
