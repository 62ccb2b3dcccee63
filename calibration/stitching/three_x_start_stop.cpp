// The classic start/stop of the three-X object: checks the per-camera start and stop
// pixels the classic procedure computed, writes them for the current CIS mode, keeps a
// copy per mode, and later derives the modes that were not measured from the last one
// that was.

#include <algorithm>
#include <string>

#include "calibration/stitching/three_x.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cont_scan.h"

namespace {

constexpr unsigned kNotCentered = 998;      // "CCD Start/Stop. Camera not centered correctly."
constexpr unsigned kRedoAdjustment = 1029;  // "Please redo camera adjustment."
constexpr unsigned kValuesNotSaved = 997;   // "CCD Start/Stop. Values not saved."
constexpr int kModes = 3;
constexpr int kMinimumStop = 100;
constexpr int kStitchValues = 7;

// The constants above are message IDs, not return values; they pass through this mapping before
// they meet a status, where 0 stands for success.
int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// The first failure is the one reported; later ones are only logged.
void Keep(int& status, int result) {
  if (status == 0) status = result;
}

int CameraCountOf(CScanner& scanner) { return std::clamp(scanner.GetCameraCount(), 0, CScanner::kMaxCameras); }

}  // namespace

// Builds one text of tab-separated columns, a row per quantity, and logs it in a single call so
// the table stays together. With a count of 0 the row labels and a sum of 0 are still logged.
void C3X::LogStartStopValues(std::string title, const int* start, const int* stop, int count) {
  count = std::clamp(count, 0, CScanner::kMaxCameras);
  std::string camera = "Camera     : ", starts = "Start      : ", stops = "Stop       : ", pixels = "Pixels     : ";
  long long sum = 0;
  for (int c = 0; c < count; ++c) {
    // Start and stop are both inclusive, hence the + 1: 141 to 1399 is 1259 pixels.
    const int n = stop[c] - start[c] + 1;
    camera += std::string(1, static_cast<char>('A' + c)) + "\t";
    starts += std::to_string(start[c]) + "\t";
    stops += std::to_string(stop[c]) + "\t";
    pixels += std::to_string(n) + "\t";
    sum += n;
  }
  const std::string text =
      title + "\n" + camera + "\n" + starts + "\n" + stops + "\n" + pixels + "\nPixels Sum : " + std::to_string(sum);
  Log_Msg(text.c_str(), false);
}

// Runs all checks before deciding, so the log lists every problem found while Keep holds the first
// one as the result. Any failure, including one from reading the black positions, returns before
// values are written to the scanner or remembered for Update_StartStop_IfNeeded.
int C3X::Set_Classic_OAP_Start_Stop(CContScan* scan) {
  // Nothing to check against without the scan's scanner and the camera layout.
  if (scan == nullptr || scan->m_ptrScanner == nullptr || m_ptrLayout == nullptr) return Code(kValuesNotSaved);
  CScanner& scanner = *scan->m_ptrScanner;
  const CPicture& picture = scan->m_Pic;
  Log_Msg(std::string(50, '-').c_str(), true);
  Log_Msg("Set_Classic_OAP_Start_Stop", true);
  int blackStart[CScanner::kMaxCameras];
  int blackStop[CScanner::kMaxCameras];
  // Preset so the checks have usable numbers should the read below leave an entry unfilled.
  std::fill(std::begin(blackStart), std::end(blackStart), 50);
  std::fill(std::begin(blackStop), std::end(blackStop), 100);
  int status = scanner.GetCCDBlackPosition(blackStart, blackStop);
  const int count = CameraCountOf(scanner);
  int first = 0;
  int last = count - 1;
  if (m_bSingleCamera) {
    const int c = std::clamp(scan->m_iSelectedCamera, 0, CScanner::kMaxCameras - 1);
    Log_Msg_Char("Single Camera", static_cast<char>('A' + c));
    // Set aside first because the read below targets the same arrays. With B selected and
    // calculated as 300 to 1200, and the scanner holding 200 to 1280 for A, the arrays end as A
    // 200 to 1280 and B 300 to 1200.
    const int ownStart = m_iStart_Calc[c];
    const int ownStop = m_iStop_Calc[c];
    // The other cameras keep what the scanner holds.
    Keep(status, scanner.CIS_ReadStartStop(m_iStart_Calc, m_iStop_Calc, count));
    m_iStart_Calc[c] = ownStart;
    m_iStop_Calc[c] = ownStop;
    // The per-camera checks and the remembered copy then cover just the selected camera, while the
    // save still sends the values of all cameras.
    first = last = c;
  }

  const CSorrelCameraLayout& layout = *m_ptrLayout;
  Log_Msg_Int("m_ptrLayout->m_iDPI", layout.m_iDPI);
  Log_Msg_Int("m_ptrLayout->m_iCameraCount", layout.m_iCameraCount);
  Log_Msg_Int("m_ptrLayout->m_iKPlateStart[0]", layout.m_iKPlateStart[0]);
  Log_Msg_Int("m_ptrLayout->m_iKPlateStop[0]", layout.m_iKPlateStop[0]);
  Log_Msg_Int("m_ptrLayout->m_iKPlateStart[1]", layout.m_iKPlateStart[1]);
  Log_Msg_Int("m_ptrLayout->m_iKPlateStop[1]", layout.m_iKPlateStop[1]);
  LogStartStopValues("Layout", layout.m_iCisStart, layout.m_iCisStop, layout.m_iCameraCount);
  LogStartStopValues("Black Layout", layout.m_iBlackStart, layout.m_iBlackStop, layout.m_iCameraCount);
  LogStartStopValues("Calculated", m_iStart_Calc, m_iStop_Calc, last + 1);
  LogStartStopValues("Black Calculated", blackStart, blackStop, last + 1);

  const int resolution = picture.m_iResolution;
  for (int c = first; c <= last; ++c) {
    const char letter = static_cast<char>('A' + c);
    const int start = m_iStart_Calc[c];
    const int stop = m_iStop_Calc[c];
    if (start <= blackStop[c]) {
      Log_Msg_Format(true, "m_iStart_Calc[%d] %d <= black pixel stop[%d] %d", c, start, c, blackStop[c]);
      Keep(status, Code(kNotCentered));
    } else if (stop < kMinimumStop) {
      Log_Msg_Format(true, "ERROR: Camera %c Stop not correct.", letter);
      Log_Msg_Format(true, "m_iStop_Calc[%d] %d < 100", c, stop);
      Keep(status, Code(kNotCentered));
    }
    // Pixels kept free at each end for stitching: a sixth of the resolution, 50 at 300 dpi, unless
    // the scanner reports its own maximum, which then replaces it.
    int stitch = resolution / 6;
    int minimum[1] = {0};
    int maximum[1] = {0};
    if (scanner.GetStitchLimits(1, minimum, maximum) == 0) {
      Log_Msg_Format(true, "Number of stitch pixels changed due to conf. manager setting: %d -> %d", stitch, maximum[0]);
      stitch = maximum[0];
    }
    // The limits here and at the stop are exclusive. With black stop 40, stitch 50 and 1500
    // pixels, a start of 90 fails and 91 passes; a stop of 1449 passes and 1450 fails.
    if (start <= blackStop[c] + stitch) {
      Log_Msg_Format(true, "ERROR: Camera %c Start not correct. Not %d pixels for stitching.", letter, stitch);
      Log_Msg_Format(true, "m_iStart_Calc[%d] %d <= black pixel stop %d + %d", c, start, blackStop[c], resolution / 6);
      Keep(status, Code(kNotCentered));
    }
    const int pixels = picture.PixCamera(c);
    if (stop >= pixels - stitch) {
      Log_Msg_Format(true, "ERROR: Camera %c Stop not correct. Not %d pixels for stitching.", letter, stitch);
      Log_Msg_Format(true, "m_iStop_Calc[%d] %d >= total camera pixels %d - %d", c, stop, pixels, stitch);
      Keep(status, Code(kNotCentered));
    }
  }

  // Touching is allowed: with a start of 141 a plate ending at 141 passes and one ending at 142
  // fails. In single-camera mode with another camera selected, the first camera's start is the one
  // read from the scanner.
  if (layout.m_iKPlateStop[0] > m_iStart_Calc[0]) {
    Log_Msg("ERROR::m_ptrLayout->m_iKPlateStop[0] > m_iStart_Calc", true);
    Log_Msg_Int("ERROR::K-plate left stop", layout.m_iKPlateStop[0]);
    Log_Msg_Int("ERROR::First Camera Start", m_iStart_Calc[0]);
    Keep(status, Code(kRedoAdjustment));
  }
  // With no cameras last is -1, so the index is raised to 0.
  const int lastStop = m_iStop_Calc[std::max(last, 0)];
  if (layout.m_iKPlateStart[1] < lastStop) {
    Log_Msg("ERROR::m_ptrLayout->m_iKPlateStatr[1] < m_iStop_Calc[iCameraCount-1]", true);
    Log_Msg_Int("ERROR::K-plate right start", layout.m_iKPlateStart[1]);
    Log_Msg_Int("ERROR::Last Camera Stop", lastStop);
    Keep(status, Code(kRedoAdjustment));
  }

  if (status != 0) return status;
  status = scanner.CIS_SaveStartStop(m_iStart_Calc, m_iStop_Calc, scanner.GetCameraCount());
  const int zeros[kStitchValues] = {};
  scanner.SetStitchValues(zeros);
  if (status != 0) return status;
  // Only values the scanner took are remembered for the modes derived from them later.
  const int mode = scanner.Cis_GetCurrentUseModeIndex();
  if (mode >= 0 && mode < kModes) {
    // Flag and resolution are set together: the flag counts the mode as measured, and a resolution
    // above 0 makes it a possible source in Update_StartStop_IfNeeded and keeps it from being
    // overwritten there.
    m_bStartStopSaved[mode] = true;
    m_iStartStopSaved[mode] = scanner.GetPhysicalResolution();
    for (int c = first; c <= last; ++c) {
      m_iStartSaved[mode][c] = m_iStart_Calc[c];
      m_iStopSaved[mode][c] = m_iStop_Calc[c];
    }
  }
  return 0;
}

bool C3X::HasStartStopBeenSaved(CScanner* scanner) {
  if (scanner == nullptr) return false;
  const int modes = std::min(scanner->Cis_Support_Multible_Modes_Count(), kModes);
  for (int m = 0; m < modes; ++m) {
    if (m_bStartStopSaved[m]) return true;
  }
  return false;
}

// Fills in the modes without saved values by scaling those of one measured mode. Returns 0 without
// writing to the scanner when no mode, or every mode, has been saved.
int C3X::Update_StartStop_IfNeeded(CScanner* scanner) {
  if (scanner == nullptr) return 0;
  const int modes = std::clamp(scanner->Cis_Support_Multible_Modes_Count(), 0, kModes);
  int saved = 0;
  int source = -1;
  for (int m = 0; m < modes; ++m) {
    if (m_bStartStopSaved[m]) ++saved;
    // Later modes replace earlier ones, so the highest saved index becomes the source.
    if (m_iStartStopSaved[m] > 0) source = m;
  }
  if (saved == 0 || saved == modes || source < 0) return 0;
  const int cameras = scanner->GetCameraCount();
  const int copied = std::clamp(cameras, 0, CScanner::kMaxCameras);
  int status = 0;
  for (int m = 0; m < modes; ++m) {
    if (m_iStartStopSaved[m] > 0) continue;
    const int dpi = scanner->Get_Multible_Modes_Indexed(m);
    // For 1200 dpi from a 600 dpi source the factor is 2, so start 141 becomes 282 and stop 1399
    // becomes 2798. Without the cast, 300 / 600 would be an integer division and give 0.
    const double factor = static_cast<double>(dpi) / m_iStartStopSaved[source];
    int start[CScanner::kMaxCameras] = {};
    int stop[CScanner::kMaxCameras] = {};
    for (int c = 0; c < copied; ++c) {
      start[c] = DoubleToInt(m_iStartSaved[source][c] * factor);
      stop[c] = DoubleToInt(m_iStopSaved[source][c] * factor);
    }
    // The save applies to the mode in use, so the target mode has to be selected first.
    scanner->Cis_SelectMode(dpi);
    // A mode that failed is reported even when a later one succeeds.
    Keep(status, scanner->CIS_SaveStartStop(start, stop, cameras));
    const int zeros[kStitchValues] = {};
    scanner->SetStitchValues(zeros);
  }
  // Runs once, after the last mode is written, and also when one of the writes was refused.
  scanner->SaveCalibrationValuesToFLASH_2();
  return status;
}
