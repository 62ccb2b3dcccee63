/*
 * Finds gain and offset values for each camera and colour by scanning, judging the brightness and
 * moving each value by a step that halves every round. DoCalibration repeats DoTest, which writes
 * m_pCurrent to the scanner, scans, and lets MeasureAverages fill m_Measure and change the values
 * for the next round. m_iPhase steers this: 0 searches offsets, 1 searches gains, 2 checks the
 * result, and 3 means no pass is open, so the next DoTest starts one through Initialize. m_pSaved
 * keeps what the scanner held before the run and is written back on a cancel.
 */
#include "calibration/sensor/bin_gain_offset_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/picture_scan.h"

namespace {

// These are error ids, not result codes; Code maps them before they are returned.
constexpr unsigned kCancelled = 120;
constexpr unsigned kNoDataFromScanner = 980;
constexpr unsigned kNoDataInLastScan = 993;
constexpr unsigned kMaxLoopExceeded = 1150;
// Steps of 64, 32, 16, 8, 4, 2 and 1 add up to 127, so a value starting at 128 stays within 1 to
// 255 without a clamp. Changing either constant alone can break that range.
constexpr int kStartValue = 128;
constexpr int kStartStep = 64;
// The offset search aims at a dark average of 15 with no pixel below 5; the gain search at
// a light average of 200 with no pixel above 250.
constexpr double kDarkTarget = 15.0, kDarkMinimum = 5.0;
constexpr double kLightTarget = 200.0, kLightMaximum = 250.0;

int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }
char Letter(int camera) { return static_cast<char>('A' + camera); }

// The three tables share one index with m_Measure and ColourRange, 0 to 2 for the colours and 3
// for gray, so their order must stay the same.
const CGainOffset::Group kGroups[4] = {CGainOffset::kRed, CGainOffset::kGreen, CGainOffset::kBlue, CGainOffset::kMono};
const char* const kRowNames[4] = {"R", "G", "B", "K"};
const char* const kColourNames[4] = {"Red", "Green", "Blue", "Gray"};

}  // namespace

// A failed camera count leaves m_iCameraCount at 0, which DoCalibration rejects. The value sets
// are still built for one camera, so m_pCurrent and m_pLast exist either way.
CCisBinGainOffsetCalibration::CCisBinGainOffsetCalibration(CScanner* scanner) : CContScan(scanner), m_pScanner(scanner) {
  int cameras = 0;
  // The count comes from the device: outside 1 to 8 no camera is searched.
  if (scanner != nullptr && scanner->CheckedCameraCount(cameras) == 0) m_iCameraCount = cameras;
  m_pCurrent = std::make_unique<CGainOffset>(std::max(m_iCameraCount, 1));
  m_pLast = std::make_unique<CGainOffset>(std::max(m_iCameraCount, 1));
}

CCisBinGainOffsetCalibration::~CCisBinGainOffsetCalibration() = default;

// Both ends are inclusive, so a gray pass runs its loops once, for index 3.
void CCisBinGainOffsetCalibration::ColourRange(int& first, int& last) const {
  first = m_bColor ? 0 : 3;
  last = m_bColor ? 2 : 3;
}

// ---- The run ------------------------------------------------------------------------------

int CCisBinGainOffsetCalibration::DoCalibration() {
  if (m_pScanner == nullptr) return Code(kNoDataFromScanner);
  if (m_iCameraCount < 1) return CScanner::kBadCameraCount;
  m_pScanner->WriteTextToLog("CisBinGainOffsetCalibration");
  // Makes the first Initialize of this run read the scanner's values afresh.
  m_pSaved.reset();
  std::vector<bool> passes;
  if (m_pScanner->IsColorScanner() && m_pScanner->m_InquiryPages.GetUInt8(0xC1, 8, 0) == 2) {
    passes = {true};
  } else if (m_pScanner->IsColorScanner()) {
    passes = {false, true};
  } else {
    // A scanner without colour is calibrated in its gray mode.
    passes = {false};
  }
  // The count runs on across the passes. A full pass takes 15 steps, 7 for the offsets, 7 for the
  // gains and 1 check, so two passes need 30.
  int calls = 0;
  int result = 0;
  for (bool colour : passes) {
    m_bColor = colour;
    // The body has to run before the condition is tested: m_iPhase is still 3 when a pass begins,
    // and Initialize inside DoTest sets it to 0.
    do {
      result = DoTest();
      ++calls;
    } while (m_iPhase != 3 && result == 0 && !m_bCancelled && calls < m_iMaxCalls);
    // An error or a cancel ends the run with its result.
    if (result != 0 || m_bCancelled) break;
    // With errors and cancels handled above, a phase other than 3 can only mean that the call
    // limit stopped the pass early.
    if (m_iPhase != 3) {
      Log_Msg("ERROR_GAIN_OFFSET_CALIBRATION_MAX_LOOP_EXCEEDED", true);
      result = Code(kMaxLoopExceeded);
      break;
    }
  }
  // Errors and cancels arrive here too, so the scanner is told to stop however the passes ended.
  m_pScanner->StopScanning();
  if (m_bContinuousScan) m_pScanner->EnablePaperMove(true);
  return result;
}

// The values must reach the scanner before the scan, because the measurement is read as the effect
// of m_pCurrent. A failed write or scan returns before MeasureAverages, so the search does not
// advance on a picture that did not arrive.
int CCisBinGainOffsetCalibration::DoTest() {
  int result = 0;
  if (m_iPhase == 3 && (result = Initialize()) != 0) {
    Log_Msg_Hex("Initialize: failed", result);
    return result;
  }
  if ((result = m_pScanner->CIS_SetGainOffset(m_pCurrent.get())) != 0) {
    Log_Msg_Hex("SendValuesToScanner: failed", result);
    return result;
  }
  if ((result = m_bContinuousScan ? DoScan() : DoScan_E0()) != 0) {
    Log_Msg_Hex(m_bContinuousScan ? "DoScan: failed" : "DoScan_E0: failed", result);
    return result;
  }
  if ((result = MeasureAverages(this)) != 0) {
    Log_Msg_Hex("MeasureAverages: failed", result);
    return result;
  }
  return CheckForCancel();
}

int CCisBinGainOffsetCalibration::Initialize() {
  m_iLoop = 0;
  CCamera::ResetGlobalCameraFailed();
  // True only in the first pass of a run. A later pass must not read the values again, as the
  // scanner then holds the results of the gray search, and must not reset m_pCurrent, which holds
  // them too. Its colour records still stand at 128, because a gray pass changes only kMono.
  if (!m_pSaved) {
    m_pSaved = std::make_unique<CGainOffset>(std::max(m_iCameraCount, 1));
    const int read = m_pScanner->CIS_GetGainOffset(m_pSaved.get());
    if (read != 0) {
      // Values that were not read are never written back.
      m_pSaved.reset();
      return read;
    }
    m_pCurrent->Set_Gain(kStartValue, kStartValue);
    m_pCurrent->Set_Offset(kStartValue, kStartValue);
  }
  m_iStepGain = m_iStepOffset = kStartStep;
  std::memset(m_Measure, 0, sizeof m_Measure);
  m_iPhase = 0;
  m_bCancelled = false;
  m_bMovePaper = true;
  return 0;
}

// ---- Scans --------------------------------------------------------------------------------

void CCisBinGainOffsetCalibration::SetCalculations(bool secondOn) {
  // Without this inquiry flag nothing is sent, neither before nor after a scan.
  if (!m_pScanner->m_InquiryPages.GetFlag(0xC1, 124, 0, false)) return;
  const bool five[5] = {false, false, secondOn, false, false};
  m_pScanner->EnableCalculations(five);
}

void CCisBinGainOffsetCalibration::RestoreSaved() {
  if (!m_pSaved) return;
  Log_Msg("Restore Original GainOffset values", true);
  m_pScanner->CIS_SetGainOffset(m_pSaved.get());
}

int CCisBinGainOffsetCalibration::CancelInScan() {
  CCancel::SetCancelled();
  Log_Msg("CCancel::IsCancelRequested() PCABC 3", true);
  // A cancel seen while scanning gives the scanner its values back as one seen between
  // steps does.
  m_bCancelled = true;
  RestoreSaved();
  return Code(kCancelled);
}

int CCisBinGainOffsetCalibration::DoScan() {
  CScanner& s = *m_pScanner;
  s.m_Adjust.Disable(CAdjust::kNoWait);
  SetCalculations(false);
  // Only the first scan of a pass moves the paper. Positions count in 1/1200 inch: a patch that
  // starts at 3 inches and is 2 high has its middle at 4, which gives 4800.
  if (m_bMovePaper) {
    m_bMovePaper = false;
    const CPatchPosition& white = m_Sheet.m_WhitePatch;
    const double inches = white.m_bValid ? white.m_dY + white.m_dHeight / 2.0 : 10.0;
    s.MovePaperAbsolute(static_cast<int>(1200.0 * inches));
    s.PaperReady(90, false);
  }
  m_bWindowBit5 = m_bWindowBit6 = m_iPhase == 0;
  if (InitScan(m_bColor ? kScanModeColor : kScanModeGray) != 0) return Code(kNoDataFromScanner);
  int result = 0;
  // Warm-up lines are neither tested for noise nor measured. A failed read or a cancel ends the
  // loop and skips the noise loop, but still goes through the closing steps of this method.
  for (int i = 0; i < kWarmUpReads && result == 0; ++i) {
    result = DoScan_2();
    if (result == 0 && CCancel::IsCancelRequested()) result = CancelInScan();
  }
  if (result == 0) {
    // A sensor that never settles must not hold the calibration.
    for (int noisy = 0;; ++noisy) {
      const int read = DoScan_2();
      const bool clean = BufferWithoutCISNoise();
      // A failed read ends the loop like a clean buffer does, but with its own result. The limit
      // is tested after the read, so 50 retries allow at most 51 reads.
      if (clean || read != 0) {
        result = read;
        break;
      }
      if (CCancel::IsCancelRequested()) {
        s.StopScanning();
        return CancelInScan();
      }
      if (noisy >= kNoiseRetries) {
        result = Code(kNoDataInLastScan);
        break;
      }
    }
  }
  s.StopScanning();
  SetCalculations(true);
  s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
  return result;
}

// Measures with one separate scan instead of an open continuous one. The scan writes straight into
// m_Pic, so the received size has to be set and the channels split here before GatherData can
// fetch them through GetBuffer.
int CCisBinGainOffsetCalibration::DoScan_E0() {
  CScanner& s = *m_pScanner;
  const CPatchPosition& white = m_Sheet.m_WhitePatch;
  const double y = white.m_bValid ? white.m_dY + white.m_dHeight / 2.0 : 10.0;
  const double width = s.m_InquiryPages.GetInt32(0xC1, 28, 0) / 1200.0;
  s.m_Adjust.Disable(CAdjust::kNoWait);
  SetCalculations(false);
  if (m_bMovePaper) {
    m_bMovePaper = false;
    s.MovePaperAbsolute(static_cast<int>(1200.0 * y));
    s.PaperReady(90, false);
  }
  s.m_bNoPaperAllowed = true;
  // The offset search scans with the light off.
  s.m_bWindowBit5 = s.m_bWindowBit6 = m_iPhase == 0;
  CScan scan(s.m_ScannerInterface.Clock());
  scan.m_pScanner = &s;
  scan.m_ptrPic = &m_Pic;
  const int result = scan.Scan(0.0, y, width, 0.2, s.GetPhysicalResolution(), m_bColor ? kScanModeColor : kScanModeGray,
                               READ_SCAN_WHOLE, 255, 0, 255, 0xE0, 1.0, false, false, -1);
  // These bits belong to the scanner object, not to this one, so they are cleared before another
  // scan can pick them up.
  s.m_bWindowBit5 = s.m_bWindowBit6 = false;
  SetCalculations(true);
  s.m_Adjust.AdjustAndStitch(CAdjust::kWaitForEnd);
  // The scan filled the picture itself: its first line is the measured one.
  SetBufferBytes(m_Pic.m_iReceived);
  SplitBuffer();
  return result;
}

// ---- Measurement and search ---------------------------------------------------------------

int CCisBinGainOffsetCalibration::MeasureAverages(CContScan* scan) {
  // The ranges are read once and reused by later steps and the second pass. This has to follow a
  // scan, because ReadStartStop takes the camera widths from the picture.
  if (m_vStart.empty()) {
    const int read = ReadStartStop(scan);
    if (read != 0) return read;
    LogStartStop(0);
  }
  GatherData(scan);
  // Logged before the update, so the log shows the values and steps this scan was made with.
  LogData();
  if (m_iPhase == 0 || m_iPhase == 1) {
    // The order matters: the copy comes first, or m_pLast would hold the new values, and the step
    // comes last, because UpdateCurrentGainOffset still needs the phase and step that
    // UpdateStepSize changes.
    UpdateLastGainOffset();
    UpdateCurrentGainOffset();
    const int written = UpdateStepSize();
    if (written != 0) return written;
  } else if (m_iPhase == 2) {
    // A camera outside its limits is marked, but the step still returns 0 and the pass counts as
    // complete.
    CheckCameraLimits();
    m_iPhase = 3;
  }
  ++m_iLoop;
  return 0;
}

int CCisBinGainOffsetCalibration::ReadStartStop(CContScan* scan) {
  m_vStart.assign(kCameras, 0);
  m_vStop.assign(kCameras, 0);
  const int result = m_pScanner->CIS_ReadStartStop(m_vStart.data(), m_vStop.data(), m_iCameraCount);
  if (result != 0) {
    // Ranges that were not read are read again by the next measurement.
    m_vStart.clear();
    m_vStop.clear();
    return result;
  }
  // Each range counts from its own camera's first pixel; adding the pixels of the cameras before
  // it gives the position in the joined line. With 100 pixels per camera, a start of 10 on the
  // second camera becomes 110.
  for (int c = 0; c < kCameras; ++c) {
    const int first = c == 0 ? 0 : std::max(scan->m_Pic.PixSumCameras(c - 1), 0);
    m_vStart[static_cast<std::size_t>(c)] += first;
    m_vStop[static_cast<std::size_t>(c)] += first;
  }
  return 0;
}

void CCisBinGainOffsetCalibration::GatherData(CContScan* scan) {
  int firstColour = 0, lastColour = 0;
  ColourRange(firstColour, lastColour);
  // The channel lines hold RawLength bytes, of which the picture's width are pixels.
  const int line = std::min(std::max(scan->m_Pic.m_iWidth, 0), std::max(scan->RawLength(), 0));
  for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
    long long start = c < static_cast<int>(m_vStart.size()) ? m_vStart[static_cast<std::size_t>(c)] : 0;
    long long stop = c < static_cast<int>(m_vStop.size()) ? m_vStop[static_cast<std::size_t>(c)] : 0;
    if (m_iPhase == 0 && !m_pScanner->IsCISScanner()) {
      const int first = c == 0 ? 0 : std::max(scan->m_Pic.PixSumCameras(c - 1), 0);
      start = static_cast<long long>(m_pScanner->GetCCDBlackStart(c)) + first;
      stop = static_cast<long long>(m_pScanner->GetCCDBlackStop(c)) + first;
    }
    // The ranges come from the device: held inside the line.
    const int first = static_cast<int>(std::clamp<long long>(start, 0, line));
    const int end = static_cast<int>(std::clamp<long long>(stop, first, line));
    tMeasure& m = m_Measure[c];
    for (int colour = firstColour; colour <= lastColour; ++colour) {
      std::uint32_t* h = m.histogram[colour];
      std::memset(h, 0, sizeof m.histogram[colour]);
      const std::uint8_t* values = scan->GetBuffer(colour);
      long long sum = 0;
      // Without pixels or a buffer, minimum, maximum and average all stay 0. Both searches then
      // move upward at each step, and the final check marks the camera because of the minimum of
      // 0.
      int lo = 0, hi = 0;
      if (values != nullptr && end > first) {
        lo = 255;
        for (int p = first; p < end; ++p) {
          ++h[values[p]];
          sum += values[p];
          lo = std::min<int>(lo, values[p]);
          hi = std::max<int>(hi, values[p]);
        }
      }
      m.average[colour] = end > first ? static_cast<double>(sum) / std::max(end - first, 1) : 0.0;
      m.minimum[colour] = lo;
      m.maximum[colour] = hi;
    }
  }
}

void CCisBinGainOffsetCalibration::UpdateLastGainOffset() { m_pLast->Copy(m_pCurrent.get()); }

// Each value moves by the full step, up or down, and never stands still. If the dark limits are
// met from an offset of 100 upward, the scans run at 128, 64, 96, 112, 104, 100 and 98, and the
// search ends at 99, within one of the goal.
void CCisBinGainOffsetCalibration::UpdateCurrentGainOffset() {
  int firstColour = 0, lastColour = 0;
  ColourRange(firstColour, lastColour);
  for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
    const tMeasure& m = m_Measure[c];
    for (int colour = firstColour; colour <= lastColour; ++colour) {
      const CGainOffset::Group g = kGroups[colour];
      if (m_iPhase == 0) {
        // Both limits must hold before the offset goes down: one pixel below 5 raises it even when
        // the average is far above 15. A value exactly on a limit counts as holding.
        const bool down = m.minimum[colour] >= kDarkMinimum && m.average[colour] >= kDarkTarget;
        const int offset = m_pCurrent->At(c, g, CGainOffset::kEvenOffset) + (down ? -m_iStepOffset : m_iStepOffset);
        m_pCurrent->At(c, g, CGainOffset::kEvenOffset) = m_pCurrent->At(c, g, CGainOffset::kOddOffset) =
            static_cast<short>(offset);
      } else if (m_iPhase == 1) {
        // The mirror case: one pixel above 250 lowers the gain even when the average is under 200.
        const bool up = m.maximum[colour] <= kLightMaximum && m.average[colour] <= kLightTarget;
        const int gain = m_pCurrent->At(c, g, CGainOffset::kEvenGain) + (up ? m_iStepGain : -m_iStepGain);
        m_pCurrent->At(c, g, CGainOffset::kEvenGain) = m_pCurrent->At(c, g, CGainOffset::kOddGain) =
            static_cast<short>(gain);
      }
    }
  }
}

// Integer division takes a step of 1 to 0, which ends a search after its seventh measurement. The
// values changed by that last step have not been scanned yet, so they are sent to the scanner as
// the next phase takes over.
int CCisBinGainOffsetCalibration::UpdateStepSize() {
  if (m_iPhase == 0) {
    m_iStepOffset /= 2;
    if (m_iStepOffset != 0) return 0;
    m_iPhase = 1;
    return m_pScanner->CIS_SetGainOffset(m_pCurrent.get());
  }
  if (m_iPhase == 1) {
    m_iStepGain /= 2;
    if (m_iStepGain != 0) return 0;
    m_iPhase = 2;
    return m_pScanner->CIS_SetGainOffset(m_pCurrent.get());
  }
  return 0;
}

// One colour at 255, at 0 or with an average above 250 is enough to mark the whole camera. Marks
// are only set here; Initialize clears them when a pass begins.
void CCisBinGainOffsetCalibration::CheckCameraLimits() {
  int firstColour = 0, lastColour = 0;
  ColourRange(firstColour, lastColour);
  for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
    const tMeasure& m = m_Measure[c];
    for (int colour = firstColour; colour <= lastColour; ++colour)
      if (m.maximum[colour] == 255.0 || m.minimum[colour] == 0.0 || m.average[colour] > kLightMaximum)
        CCamera::SetGlobalCameraFailed(c);
  }
}

// A request through CCancel returns an error code. A cancel set directly in m_bCancelled returns
// 0, and DoCalibration leaves its loops by reading that flag. Both give the scanner its saved
// values back.
int CCisBinGainOffsetCalibration::CheckForCancel() {
  if (CCancel::IsCancelRequested()) {
    m_bCancelled = true;
    CCancel::SetCancelled();
    Log_Msg("CANCEL:: CCancel::IsCancelRequested() detected in CCisBinGainOffsetCalibration.", true);
    RestoreSaved();
    return Code(kCancelled);
  }
  if (m_bCancelled) RestoreSaved();
  return 0;
}

// ---- Logs -----------------------------------------------------------------------------------

void CCisBinGainOffsetCalibration::LogData() {
  TheLog().WriteLineFormat(0, eTimeStamp, "--- Loop %i (StepOffset=%i, StepGain=%i) ---", m_iLoop, m_iStepOffset,
                           m_iStepGain);
  LogGainOffset(0);
  LogMinMax(0);
  LogHistograms(2);
}

// Prints the even values only, as the search keeps the odd ones equal. Header and row cells must
// keep the same widths, nine characters for gain/offset and four for the average, or the columns
// drift apart.
void CCisBinGainOffsetCalibration::LogGainOffset(int level) {
  CLogger& log = TheLog();
  const int cameras = std::min(m_iCameraCount, kCameras);
  log.WriteLine(level, eTimeStamp, "Gain/Offset - Current Average:");
  std::string header = " ";
  char cell[64];
  for (int c = 0; c < cameras; ++c) {
    std::snprintf(cell, sizeof cell, "    %c    ", Letter(c));
    header += cell;
  }
  header += "  ";
  for (int c = 0; c < cameras; ++c) {
    std::snprintf(cell, sizeof cell, "  %c ", Letter(c));
    header += cell;
  }
  header += " Target";
  log.WriteLine(level, eNoTimeStamp, header.c_str());
  int firstColour = 0, lastColour = 0;
  ColourRange(firstColour, lastColour);
  for (int colour = firstColour; colour <= lastColour; ++colour) {
    std::string row = kRowNames[colour];
    for (int c = 0; c < cameras; ++c) {
      std::snprintf(cell, sizeof cell, " %3d/%3d ", m_pCurrent->At(c, kGroups[colour], CGainOffset::kEvenGain),
                    m_pCurrent->At(c, kGroups[colour], CGainOffset::kEvenOffset));
      row += cell;
    }
    row += "- ";
    for (int c = 0; c < cameras; ++c) {
      std::snprintf(cell, sizeof cell, " %3d", static_cast<int>(std::lround(m_Measure[c].average[colour])));
      row += cell;
    }
    // Phase 2 shows the light target as well, since only phase 0 scans dark.
    std::snprintf(cell, sizeof cell, " (%.1f%s)", m_iPhase == 0 ? kDarkTarget : kLightTarget,
                  m_iPhase == 0 ? " Offset" : " Gain");
    row += cell;
    log.WriteLine(level, eNoTimeStamp, row.c_str());
  }
}

void CCisBinGainOffsetCalibration::LogMinMax(int level) {
  CLogger& log = TheLog();
  const int cameras = std::min(m_iCameraCount, kCameras);
  log.WriteLine(level, eTimeStamp, "Min/Max:");
  int firstColour = 0, lastColour = 0;
  ColourRange(firstColour, lastColour);
  char cell[64];
  for (int colour = firstColour; colour <= lastColour; ++colour) {
    std::string row = kRowNames[colour];
    for (int c = 0; c < cameras; ++c) {
      std::snprintf(cell, sizeof cell, " %3d/%3d ", static_cast<int>(std::lround(m_Measure[c].minimum[colour])),
                    static_cast<int>(std::lround(m_Measure[c].maximum[colour])));
      row += cell;
    }
    // Names the pixel limit of the running search: the lowest allowed value in the dark, the
    // highest in the light.
    std::snprintf(cell, sizeof cell, " (%.1f%s)", m_iPhase == 0 ? kDarkMinimum : kLightMaximum,
                  m_iPhase == 0 ? " OffsetMin" : " GainMax");
    row += cell;
    log.WriteLine(level, eNoTimeStamp, row.c_str());
  }
}

void CCisBinGainOffsetCalibration::LogHistograms(int level) {
  CLogger& log = TheLog();
  // Leaves before the rows are built, which saves formatting 256 counts per colour and camera at
  // each step.
  if (log.GetLogLevel() < level) return;
  log.WriteLine(level, eTimeStamp, "Histograms:");
  int firstColour = 0, lastColour = 0;
  ColourRange(firstColour, lastColour);
  char cell[16];
  for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
    for (int colour = firstColour; colour <= lastColour; ++colour) {
      std::string row = std::string("Camera ") + Letter(c) + "\t" + kColourNames[colour] + "\t";
      for (int v = 0; v < 256; ++v) {
        std::snprintf(cell, sizeof cell, v == 0 ? "%u" : " %u", m_Measure[c].histogram[colour][v]);
        row += cell;
      }
      log.WriteLine(level, eNoTimeStamp, row.c_str());
    }
  }
}

void CCisBinGainOffsetCalibration::LogStartStop(int level) {
  CLogger& log = TheLog();
  const int cameras = std::min({m_iCameraCount, kCameras, static_cast<int>(m_vStart.size())});
  log.WriteLine(level, eTimeStamp, "Start/Stop:");
  std::string letters, values;
  char cell[64];
  for (int c = 0; c < cameras; ++c) {
    // Thirteen columns match the cell below: six for the start, one for the slash and six for the
    // stop.
    std::snprintf(cell, sizeof cell, "%13c", Letter(c));
    letters += cell;
    std::snprintf(cell, sizeof cell, "%6d/%-6d", m_vStart[static_cast<std::size_t>(c)], m_vStop[static_cast<std::size_t>(c)]);
    values += cell;
  }
  log.WriteLine(level, eNoTimeStamp, letters.c_str());
  log.WriteLine(level, eNoTimeStamp, values.c_str());
}
