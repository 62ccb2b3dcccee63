/*
 * Runs a closed loop on the light levels: send them live, let the sensor settle, average each
 * camera's channels, move the levels, repeat. DoCalibration drives the loop and MeasureAverages
 * decides each move. A pass that moves no level sets m_bDone, and this makes SendValuesToScanner
 * store the levels and derive the panchromatic ones instead of only writing them live. Errors
 * travel through the shared m_iResult, so a nonzero value set in a helper ends the loop.
 * Initialize has to come first, since it saves the levels a cancel restores and resets the search
 * state.
 */
#include "calibration/sensor/light_level_calibration.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "calibration/sensor/light_buffers.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"

namespace {

// These ids are not results themselves; they reach m_iResult only through Code().
constexpr unsigned kCancelled = 120;
constexpr unsigned kMaxLoopExceeded = 1042;
constexpr unsigned kTooDark = 1091;
// A channel mean below this on the white reference: the camera is too dark to calibrate.
constexpr double kDarkestMean = 64.0;
// The ten fine steps of 1 equal one coarse step of 10, so the climb can at most return a channel
// to the last level that was seen as too bright.
constexpr int kCoarseStep = 10;
constexpr int kFineSteps = 10;

// Weights of the panchromatic mix: red 47/80, green 227/254, blue 7/135; cap 200, factor 0.65.
constexpr LightBuffers::PanchromaticMix kMix = {{47, 227, 7}, {80, 254, 135}, 200.0, 0.65};

constexpr char kCameraHeading[] = "Cam\tA\tB\tC\tD\tE\tF\tG\tH";
// One row per channel R, G, B: the levels of the eight cameras (and their means).
constexpr const char* kLevelRows[3] = {"R\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d",
                                       "G\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d",
                                       "B\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d"};
// Eight integer levels come first, then eight means, so the argument list must supply all sixteen
// values whatever the camera count.
constexpr const char* kLevelMeanRows[3] = {
    "R\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d    %3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f",
    "G\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d    %3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f",
    "B\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d\t%3d    %3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f\t%3.0f"};

std::uint32_t Code(unsigned id) { return static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(id)); }

// The scanner takes one byte a level.
int LevelByte(int level) { return std::clamp(level, 0, 255); }

// Reads all eight rows of the table regardless of the camera count, so the rows of absent cameras
// must hold defined values.
void LogLevelRows(const int (*levels)[3]) {
  char line[160];
  for (int k = 0; k < 3; ++k) {
    std::snprintf(line, sizeof line, kLevelRows[k], levels[0][k],
                  levels[1][k], levels[2][k], levels[3][k], levels[4][k], levels[5][k], levels[6][k], levels[7][k]);
    Log_Msg(line, true);
  }
}

}  // namespace

// The sums are released with delete[], so whoever fills m_pPixelSum must allocate with new float[]
// and hand over ownership.
CLightLevelCalibration_Data::~CLightLevelCalibration_Data() {
  for (float*& sum : m_pPixelSum) {
    delete[] sum;
    sum = nullptr;
  }
}

CLightLevelCalibration::CLightLevelCalibration(CScanner* scanner) : m_pScanner(scanner) {
  int cameras = 0;
  // The count comes from the device and sizes every loop over tables of eight: a count
  // outside 1 to 8 leaves no camera, and DoCalibration refuses to run.
  if (scanner != nullptr && scanner->CheckedCameraCount(cameras) == 0) m_iCameraCount = cameras;
}

// A scan object that was put into m_pContScan without setting m_bOwnContScan stays with its owner.
CLightLevelCalibration::~CLightLevelCalibration() {
  if (m_bOwnContScan) delete m_pContScan;
}

// ---- The run ------------------------------------------------------------------------------

int CLightLevelCalibration::DoCalibration() {
  if (m_pScanner == nullptr) return static_cast<int>(m_iResult);
  if (m_iCameraCount < 1) return static_cast<int>(m_iResult = static_cast<std::uint32_t>(CScanner::kBadCameraCount));
  m_pScanner->WriteTextToLog("CLightLevelCalibration");
  if (m_bOwnContScan) delete m_pContScan;
  m_pContScan = new CContScan(m_pScanner);
  m_bOwnContScan = true;
  CCamera::ResetGlobalCameraFailed();
  // The loop below only runs while the result is 0, so an error left from an earlier run has to be
  // cleared here.
  m_iResult = 0;

  int result = Initialize(m_pContScan);
  if (result != 0) {
    Log_Msg_Hex("Initialize: failed", result);
    return result;
  }
  // MeasureAverages reads channel buffers 0 to 2, hence the colour mode.
  m_pContScan->InitScan(kScanModeColor);
  // m_bDone is still false here, so this sends the starting levels as live values only and leaves
  // the stored ones alone.
  result = SendValuesToScanner(m_pContScan);
  if (result != 0) {
    Log_Msg_Hex("SendValuesToScanner: failed", result);
    return result;
  }
  int count = 0;
  while (!m_bCancelled && m_iResult == 0) {
    if (WaitScans(m_pContScan) != 0) {
      Log_Msg_Hex("WaitScans: failed", static_cast<int>(m_iResult));
      break;
    }
    if (MeasureAverages(m_pContScan) != 0) {
      Log_Msg_Hex("MeasureAverages: failed", static_cast<int>(m_iResult));
      break;
    }
    // Counts completed measurements only; a failed wait or measurement leaves the loop before
    // this.
    ++count;
    CheckForCancel();
    if (m_bCancelled) break;
    // A search that settles in its last iteration has succeeded; only one still moving
    // after it has run out.
    if (m_bDone) break;
    if (count >= m_iMaxIterations) {
      Log_Msg("ERROR_LIGHT_LEVEL_CALIBRATION_MAX_LOOP_EXCEEDED", true);
      m_iResult = Code(kMaxLoopExceeded);
      for (int c = 0; c < m_iCameraCount; ++c)
        if (!m_bCameraDone[c]) CCamera::SetGlobalCameraFailed(c);
      break;
    }
  }
  // Only a settled search is checked, and the check needs further scans, so it comes before
  // StopScanning. The two calls after it run however the loop ended.
  if (m_iResult == 0) CheckForSaturatedCalibration(m_pContScan);
  m_pScanner->StopScanning();
  m_pScanner->EnablePaperMove(true);
  return static_cast<int>(m_iResult);
}

// Puts the search back to its start. The scanner's own levels are read once per object, before the
// first live write, so a second run still restores what was held before the first.
// m_bSavedLevelsValid stays false if that read fails, and CheckForCancel then restores nothing.
int CLightLevelCalibration::Initialize(CContScan* scan) {
  if (!m_bSavedLevelsRead && m_pScanner != nullptr) {
    m_bSavedLevelsRead = true;
    m_bSavedLevelsValid = m_pScanner->GetLightLevels(m_bySavedLevels) == 0;
  }
  m_iMaxLevel = 200;
  m_iTargetCap = 150;
  SendDefaultGainOffset(scan);
  for (int c = 0; c < kCameras; ++c) {
    for (int k = 0; k < kChannels; ++k) {
      m_iLevel[c][k] = 200;
      m_dAverage[c][k] = 0.0;
      m_iFineSteps[c][k] = kFineSteps;
      m_bReached[c][k] = false;
    }
  }
  m_bTargetSet = m_bCancelled = m_bDone = false;
  m_iSteadyLevels = m_iSteadyCalls = 0;
  m_bSteadyComplete = false;
  return static_cast<int>(m_iResult);
}

int CLightLevelCalibration::SendDefaultGainOffset(CContScan* scan) {
  CScanner* scanner = scan != nullptr && scan->m_ptrScanner != nullptr ? scan->m_ptrScanner : m_pScanner;
  if (scanner == nullptr) return static_cast<int>(m_iResult);
  // At least one camera is passed even if the constructor accepted no count, because Initialize
  // can be called without DoCalibration's check.
  CGainOffset values(std::max(m_iCameraCount, 1));
  values.Set_Gain(200, 200);
  values.Set_Offset(201, 201);
  return static_cast<int>(m_iResult = static_cast<std::uint32_t>(scanner->CIS_SetGainOffset(&values)));
}

// Takes the fixed number of scans, then up to kNoiseRetries more while the noise test fails. With
// the defaults that is 15 to 65 scans for each measurement.
int CLightLevelCalibration::WaitScans(CContScan* scan) {
  for (int i = 0; i < m_iWaitScans; ++i) scan->DoScan_2();
  // A sensor that never settles must not hold the run: after the extra reads the
  // measurement goes on with the last buffer.
  for (int extra = 0; extra < kNoiseRetries && !BufferWithoutCISNoise(scan); ++extra) scan->DoScan_2();
  return static_cast<int>(m_iResult);
}

bool CLightLevelCalibration::BufferWithoutCISNoise(CContScan* scan) {
  if (!m_pStart) ReadStartStop();
  return scan->BufferWithoutCISNoise();
}

// A non-null m_pStart marks the read as already attempted, so the device is asked once.
// make_unique zeroes both arrays, so without a scanner each range is empty rather than undefined.
int CLightLevelCalibration::ReadStartStop() {
  if (m_pStart) return static_cast<int>(m_iResult);
  m_pStart = std::make_unique<int[]>(kCameras);
  m_pStop = std::make_unique<int[]>(kCameras);
  if (m_pScanner == nullptr) return static_cast<int>(m_iResult);
  return static_cast<int>(m_iResult = static_cast<std::uint32_t>(
                              m_pScanner->CIS_ReadStartStop(m_pStart.get(), m_pStop.get(), m_iCameraCount)));
}

// Adds the camera's own start and stop to the pixel sum of the cameras before it. With a sum of
// 400, start 10, stop 390 and limit 800 the range is [410, 790). The end is clamped to no less
// than first, so a stop below the start gives an empty range, and the long long sum cannot
// overflow on odd device values.
void CLightLevelCalibration::CameraRange(const CContScan* scan, int camera, int limit, int& first, int& end) const {
  first = end = 0;
  if (!m_pStart || camera < 0 || camera >= kCameras) return;
  const long long base = camera == 0 ? 0 : std::max(scan->m_Pic.PixSumCameras(camera - 1), 0);
  limit = std::max(limit, 0);
  first = static_cast<int>(std::clamp<long long>(base + m_pStart[camera], 0, limit));
  end = static_cast<int>(std::clamp<long long>(base + m_pStop[camera], first, limit));
}

int CLightLevelCalibration::MeasureAverages(CContScan* scan) {
  if (!m_pStart) ReadStartStop();
  // The channel lines hold RawLength bytes, of which the picture's width are pixels.
  const int limit = std::min(std::max(scan->m_Pic.m_iWidth, 0), std::max(scan->RawLength(), 0));
  // An empty range or a null line gives a mean of 0.0, which counts as too dark. The loop goes on
  // after a dark channel so that each dark camera is marked before the return below.
  for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
    int first = 0, end = 0;
    CameraRange(scan, c, limit, first, end);
    for (int k = 0; k < kChannels; ++k) {
      const std::uint8_t* line = scan->GetBuffer(k);
      long long sum = 0;
      if (line != nullptr)
        for (int p = first; p < end; ++p) sum += line[p];
      m_dAverage[c][k] = end > first && line != nullptr ? static_cast<double>(sum) / (end - first) : 0.0;
      if (m_dAverage[c][k] < kDarkestMean) {
        CCamera::SetGlobalCameraFailed(c);
        m_iResult = Code(kTooDark);
      }
    }
  }
  if (m_iResult != 0) return static_cast<int>(m_iResult);

  // Fixed once, at the starting level, which is also the maximum, so the dimmest channel sets what
  // the others must come down to. Channel means of 170, 140, 160 and 155, 130, 145 on two cameras
  // give 140 and 130, and all cameras get 130. The dark check above keeps the target at 64 or
  // more.
  if (!m_bTargetSet) {
    m_bTargetSet = true;
    double target = m_iTargetCap;
    for (int c = 0; c < m_iCameraCount; ++c) {
      m_dTarget[c] = std::min<double>(m_iTargetCap, *std::min_element(m_dAverage[c], m_dAverage[c] + kChannels));
      target = std::min(target, m_dTarget[c]);
    }
    for (int c = 0; c < kCameras; ++c) {
      m_dTarget[c] = target;
      m_iRefChannel[c] = 4;
    }
  }

  // Logged before any level moves, so each mean stands beside the level that produced it.
  Log_Msg("Cam\tA\tB\tC\tD\tE\tF\tG\tH      A\tB\tC\tD\tE\tF\tG\tH", true);
  char line[256];
  for (int k = 0; k < kChannels; ++k) {
    const auto& l = m_iLevel;
    const auto& a = m_dAverage;
    std::snprintf(line, sizeof line,
                  kLevelMeanRows[k], l[0][k], l[1][k], l[2][k], l[3][k], l[4][k], l[5][k], l[6][k], l[7][k], a[0][k],
                  a[1][k], a[2][k], a[3][k], a[4][k], a[5][k], a[6][k], a[7][k]);
    Log_Msg(line, true);
  }

  // Starts as settled, and any level that moves below takes it back.
  m_bDone = true;
  for (int c = 0; c < m_iCameraCount; ++c) {
    m_bCameraDone[c] = true;
    const double t = m_dTarget[c];
    for (int k = 0; k < kChannels; ++k) {
      // The value 4 set with the target matches no channel index, so all three channels are
      // searched; 0 to 2 would hold that channel at its level.
      if (k == m_iRefChannel[c]) continue;
      const double a = m_dAverage[c][k];
      // The flag latches: once at or below the target, a channel never takes a coarse step again,
      // even if a fine step carries it just above. Take target 120 and a mean of 0.675 per level:
      // 200, 190 and 180 read 135, 128.25 and 121.5, so the level drops to 170, which reads
      // 114.75. Eight fine steps lead to 178 at 120.15, and the next pass leaves it there.
      if (a <= t) m_bReached[c][k] = true;
      if (a > t && !m_bReached[c][k]) {
        // Nothing below level 0 exists: a channel still too bright there stays at 0 until
        // the iteration limit ends the search.
        m_iLevel[c][k] = std::max(m_iLevel[c][k] - kCoarseStep, 0);
        m_bDone = m_bCameraDone[c] = false;
        continue;
      }
      if (m_iFineSteps[c][k] > 0) {
        // A step is used up even when the level stays, so a channel that flickers around the
        // target cannot keep the search going.
        --m_iFineSteps[c][k];
        if (a < t && m_iLevel[c][k] < m_iMaxLevel) {
          ++m_iLevel[c][k];
          m_bDone = m_bCameraDone[c] = false;
        }
      }
    }
  }
  // When nothing moved, the levels stored here are exactly the ones just measured.
  if (SendValuesToScanner(scan) != 0) Log_Msg_Hex("SendValuesToScanner: failed", static_cast<int>(m_iResult));
  return static_cast<int>(m_iResult);
}

// ---- Writes ---------------------------------------------------------------------------------

int CLightLevelCalibration::SendValuesToScanner(CContScan* scan) {
  // Words are placed by camera and channel: green of the second camera is at byte 6 + 2 = 8 in the
  // live buffer and at 8 + 2 = 10 in the stored one.
  const int cameras = std::clamp(m_iCameraCount, 0, kCameras);
  unsigned char live[kLiveBufferSize] = {};
  for (int c = 0; c < cameras; ++c)
    for (int k = 0; k < kChannels; ++k) LightBuffers::PutWord(live + 6 * c + 2 * k, LevelByte(m_iLevel[c][k]));
  if (m_pScanner == nullptr) return static_cast<int>(m_iResult);
  m_iResult = static_cast<std::uint32_t>(m_pScanner->SetLiveLightLevels_RGB(live, !m_bDone));
  // A refused live write is reported as it is, settled or not.
  if (!m_bDone || m_iResult != 0) return static_cast<int>(m_iResult);

  // The stored buffer is read first because only three of the four words in each camera's group
  // are replaced; the fourth goes back as read.
  unsigned char light[kLightBufferSize] = {};
  int result = m_pScanner->GetLightLevels(light);
  if (result != 0) {
    Log_Msg_Hex("GetLightLevels: failed", result);
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  for (int c = 0; c < cameras; ++c)
    for (int k = 0; k < kChannels; ++k) LightBuffers::PutWord(light + 8 * c + 2 * k, LevelByte(m_iLevel[c][k]));
  result = m_pScanner->SetLightLevels(light, true);
  if (result != 0) {
    Log_Msg_Hex("SetLightLevels: failed", result);
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  Log_Msg("Send to scanner: Light Levels", true);
  Log_Msg_Int("DPI", scan != nullptr ? scan->m_Pic.m_iResolution : 0);
  Log_Msg(kCameraHeading, true);
  // A zeroed copy, so cameras beyond the count are logged as 0 instead of the 200 Initialize gave
  // all eight.
  int levels[kCameras][kChannels] = {};
  for (int c = 0; c < cameras; ++c)
    for (int k = 0; k < kChannels; ++k) levels[c][k] = m_iLevel[c][k];
  LogLevelRows(levels);
  if (Send_PanChromatic_ValuesToScanner(scan) != 0)
    Log_Msg_Hex("Send_PanChromatic_ValuesToScanner: failed", static_cast<int>(m_iResult));
  return static_cast<int>(m_iResult);
}

// Works from the levels read back from the scanner, not from m_iLevel, so it must follow a
// successful SetLightLevels.
int CLightLevelCalibration::Send_PanChromatic_ValuesToScanner(CContScan* scan) {
  CScanner* scanner = scan != nullptr && scan->m_ptrScanner != nullptr ? scan->m_ptrScanner : m_pScanner;
  if (scanner == nullptr) return static_cast<int>(m_iResult);
  unsigned char light[kLightBufferSize] = {};
  int result = scanner->GetLightLevels(light);
  if (result != 0) {
    Log_Msg_Hex("GetLightLevels: failed", result);
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  unsigned char panchromatic[kLiveBufferSize] = {};
  LightBuffers::Panchromatic(light, m_iCameraCount, kMix, m_iPanchromatic, panchromatic);
  result = scanner->SetPanchromaticLightLevels(panchromatic, true);
  if (result != 0) {
    Log_Msg_Hex("SetPanchromaticLightLevels: failed", result);
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  Log_Msg("Send to scanner: Light Pan Chromatic Levels", true);
  Log_Msg_Int("DPI", scan != nullptr ? scan->m_Pic.m_iResolution : 0);
  Log_Msg(kCameraHeading, true);
  LogLevelRows(m_iPanchromatic);
  return static_cast<int>(m_iResult = 0);
}

// Runs after each measurement. The cancel code in m_iResult ends the run and is what DoCalibration
// returns.
void CLightLevelCalibration::CheckForCancel() {
  if (CCancel::IsCancelRequested()) {
    m_bCancelled = true;
    CCancel::SetCancelled();
    m_iResult = Code(kCancelled);
    Log_Msg("CANCEL:: CCancel::IsCancelRequested() detected in CLightLevelCalibration.", true);
  }
  if (!m_bCancelled || !m_bSavedLevelsValid || m_pScanner == nullptr) return;
  // The live buffer from the levels the scanner held before the run: the first six bytes
  // of each camera's eight-byte group.
  unsigned char live[kLiveBufferSize] = {};
  for (int c = 0; c < kCameras; ++c) std::memcpy(live + 6 * c, m_bySavedLevels + 8 * c, 6);
  Log_Msg("Restore Actual Light Level Settings", true);
  // The outcome of this write is not kept, so m_iResult still reports the cancel.
  m_pScanner->SetLiveLightLevels_RGB(live, false);
}
