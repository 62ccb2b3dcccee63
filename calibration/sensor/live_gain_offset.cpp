/*
 * Adjusts the analog gain and offset of the CIS while a scan is running, a little with each call
 * of Do. Do picks the record for the scan's resolution and follows its state: 1 writes strongly
 * opposed gains to odd and even pixels, 2 watches the lines until the change shows, which yields
 * the call delay and the pixel phase, and 3 runs Do_Impl whenever that delay has passed. Do_Impl
 * measures black and white levels, lets the record correct its values and sends them, or checks
 * the light profile once nothing changes. Records are created on first use and owned by
 * CLiveGainOffset; the call counters are shared by all of them.
 */
#include "calibration/sensor/live_gain_offset.h"

#include <algorithm>
#include <cmath>

#include "calibration/sensor/line_window.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"

using qx_calibration::ClippedAverage;
using qx_calibration::LinePixels;

namespace {

constexpr int kEmptyBuffer = 100;        // bytes: a shorter buffer is counted and skipped
// Learning does not end before this many calls, even when every sample has moved earlier, so the
// learned call delay is never shorter than 15.
constexpr int kMinLearningCalls = 15;
constexpr int kLearnOffset = 1000;       // learning samples from the camera's first pixel + this
constexpr int kLearnSpan = 204;          // pixels the four samples cover (k .. k + 200, k < 4)
// Stands in for a configured section count below 1.
constexpr int kDefaultSections = 50;

// These families start gray at gain and offset 64 in Do_Impl. Family 38 is in the list too, but
// its own branch there is tested first and gives it other start values.
bool IsHarloFamily(int family) { return family == 28 || family == 29 || family == 30 || family == 38; }

// The cameras a pass handles: all the scanner has (at most eight), or only the scan's
// selected one.
struct CameraRange {
  int first = 0, end = 0;
};

CameraRange Cameras(CContScan* scan, bool single) {
  const int count = std::clamp(scan->m_ptrScanner->GetCameraCount(), 0, CScanner::kMaxCameras);
  if (!single) return {0, count};
  const int c = scan->m_iSelectedCamera;
  // A selected camera the scanner does not have gives an empty range, so the loops over cameras do
  // nothing.
  return c >= 0 && c < count ? CameraRange{c, c + 1} : CameraRange{0, 0};
}

// A camera's pixels of the scan line, [first, end), cut to the line.
struct CameraPixels {
  int first = 0, end = 0;
};

// With cameras of 1000 pixels and a line of 1500, camera 1 gets [1000, 1500) and camera 2 gets
// [2000, 2000): a camera beyond the line is empty, never negative in width.
CameraPixels PixelsOf(CContScan* scan, int camera) {
  const int first = scan->m_Pic.PixSumCameras(camera - 1);
  const int end = std::min(scan->m_Pic.PixSumCameras(camera), LinePixels(*scan));
  return {first, std::max(end, first)};
}

// Odd and even levels of a gray window by the pixel phase of the CIS: at the top
// resolution the even pixels are the second pair of every four, elsewhere every second
// pixel. `start` is already on the phase.
void PhaseLevels(const std::uint8_t* line, const CameraPixels& cam, int start, int end, bool top, int& odd,
                 int& even) {
  // With start 100 at the top resolution, odd averages 100, 101, 104, 105 and so on, even 102,
  // 103, 106, 107. Elsewhere odd takes 100, 102 and even 101, 103. ClippedAverage keeps these
  // steps when it cuts the window, so the two groups do not mix at a camera's edge.
  if (top) {
    odd = DoubleToInt((ClippedAverage(line, cam.first, cam.end, start, end, 4) +
                       ClippedAverage(line, cam.first, cam.end, start + 1, end, 4)) / 2.0);
    even = DoubleToInt((ClippedAverage(line, cam.first, cam.end, start + 2, end, 4) +
                        ClippedAverage(line, cam.first, cam.end, start + 3, end, 4)) / 2.0);
  } else {
    odd = DoubleToInt(ClippedAverage(line, cam.first, cam.end, start, end, 2));
    even = DoubleToInt(ClippedAverage(line, cam.first, cam.end, start + 1, end, 2));
  }
}

// A window start moved onto the camera's pixel phase.
int OnPhase(int start, bool top, int phase) {
  // Rounds down to a multiple of 4 or 2 and adds the phase: 107 with phase 1 becomes 104 + 1 = 105
  // at the top resolution. The result may lie left of the given start, and a phase of -1 at start
  // 0 is lifted to the equivalent 3.
  const int m = top ? 4 : 2;
  int s = start - start % m + phase;
  if (s < 0) s += m;
  return s;
}

unsigned Code(unsigned id) { return static_cast<unsigned>(MapOrmTestErrorIDToOrmResult(id)); }

}  // namespace

CLiveGainOffset::CLiveGainOffset(CScanner* scanner) : m_pScanner(scanner) {
  // The three-dimensional array is filled as one run of 8 * 4 * 4 doubles. A real mean is at least
  // 0, so -1 marks a reference that has not been taken.
  std::fill(&m_dLearnRef[0][0][0], &m_dLearnRef[0][0][0] + 8 * 4 * 4, -1.0);
  if (scanner != nullptr) {
    m_iModeCount = scanner->Cis_Support_Multible_Modes_Count();
    // The scanner's last mode is taken as the top resolution, which decides between the four-pixel
    // and the two-pixel phase everywhere below.
    m_iTopDpi = scanner->Get_Multible_Modes_Indexed(m_iModeCount - 1);
  }
}

CLiveGainOffset::~CLiveGainOffset() {
  for (CLiveGainOffset_Data*& data : m_pData) {
    delete data;
    data = nullptr;
  }
}

// Finds the record for the scan's resolution, or null if there is none. The records are all made
// together on the first call, so the limits set on this object have to be in place before it;
// later changes do not reach existing records.
CLiveGainOffset_Data* CLiveGainOffset::GetActual(CContScan* scan) {
  if (scan == nullptr || m_pScanner == nullptr) return nullptr;
  if (m_pData[0] == nullptr) {
    // Three record slots: a scanner with more modes gets records for its first three.
    const int modes = std::min(m_iModeCount, kMaxModes);
    for (int i = 0; i < modes; ++i) {
      Log_Msg_Int("CLiveGainOffset use mode", i);
      auto* data = new CLiveGainOffset_Data(m_pScanner);
      data->m_iDPI = m_pScanner->Get_Multible_Modes_Indexed(i);
      Log_Msg_Int("CLiveGainOffset dpi", data->m_iDPI);
      data->m_bFirstPass[0] = data->m_bFirstPass[1] = true;
      data->m_iState[0] = data->m_iState[1] = 1;
      // Each of these settings is handed on only when it holds a usable value; otherwise the
      // record keeps its own default.
      if (m_iDataWidth >= 1) data->m_iDataWidth = m_iDataWidth;
      if (m_iBlack_Done_Limit >= 0) data->m_iBlack_Done_Limit = m_iBlack_Done_Limit;
      if (m_iBlack_MaxAllowed >= 0) data->m_iBlack_MaxAllowed = m_iBlack_MaxAllowed;
      if (m_iWhite_Done_Limit >= 0) data->m_iWhite_Done_Limit = m_iWhite_Done_Limit;
      if (m_iWhite_MinAllowed >= 0) data->m_iWhite_MinAllowed = m_iWhite_MinAllowed;
      Log_Msg_Int("CLiveGainOffset m_iDataWidth", data->m_iDataWidth);
      Log_Msg_Int("CLiveGainOffset m_iBlack_Done_Limit", data->m_iBlack_Done_Limit);
      Log_Msg_Int("CLiveGainOffset m_iBlack_MaxAllowed", data->m_iBlack_MaxAllowed);
      Log_Msg_Int("CLiveGainOffset m_iWhite_Done_Limit", data->m_iWhite_Done_Limit);
      Log_Msg_Int("CLiveGainOffset m_iWhite_MinAllowed", data->m_iWhite_MinAllowed);
      m_pData[i] = data;
    }
  }
  // If two modes share a resolution, the later record wins. Done searches in the same way, so both
  // agree on the record.
  CLiveGainOffset_Data* found = nullptr;
  for (CLiveGainOffset_Data* data : m_pData)
    if (data != nullptr && data->m_iDPI == scan->m_Pic.m_iResolution) found = data;
  return found;
}

unsigned int CLiveGainOffset::Do(CContScan* scan) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return 0;
  ++m_iCall_Do;
  const int dpi = scan->m_Pic.m_iResolution;
  const int mode = scan->m_Pic.IsColor() ? kScanModeColor : kScanModeGray;
  // The counters measure calls since the last change of resolution or colour mode; without the
  // reset, a delay would be counted partly on lines of another mode. The records keep their state,
  // so a mode that has been learned goes on calibrating when the scan returns to it.
  if (dpi != m_iCall_LastDPI || mode != m_iCall_LastMode) {
    m_iCall_LastDPI = dpi;
    m_iCall_LastMode = mode;
    m_iCall_EmptyBuffer = m_iCall_Learning = m_iCall_Calibrating = 0;
  }
  // This test comes after the mode check, so a nearly empty buffer can still reset the counters,
  // but it does not count as a learning or calibrating call.
  if (scan->m_Pic.m_iReceived < kEmptyBuffer) {
    ++m_iCall_EmptyBuffer;
    return 0;
  }
  CLiveGainOffset_Data* data = GetActual(scan);
  if (data == nullptr) {
    // A resolution beyond the record slots is reported as a failure, so the caller does not take
    // an uncalibrated scan for a success. Any other missing record is passed over with 0.
    if (m_iModeCount > kMaxModes) {
      Log_Msg_Format(true, "CLiveGainOffset::Do no record for %d dpi: only the first %d of %d CIS modes are calibrated",
                     dpi, kMaxModes, m_iModeCount);
      return static_cast<unsigned>(-1);
    }
    return 0;
  }
  int* state = data->GetState(scan);
  switch (*state) {
    case 1: {
      // Setup runs once: the state moves on whatever it returns, and its result goes to the
      // caller.
      const unsigned result = Learning_Setup(scan, data);
      *state = 2;
      return result;
    }
    case 2:
      ++m_iCall_Learning;
      return Learning(scan, data);
    case 3: {
      ++m_iCall_Calibrating;
      const int delay = data->m_iCallDelay[scan->m_Pic.IsColor() ? 1 : 0];
      // New values take `delay` calls to show in the lines, so correcting sooner would act on old
      // data. With a delay of 17, Do_Impl runs on calls 17, 34, 51. The flag in the record forces
      // a run at once.
      if (delay < 1 || m_iCall_Calibrating % delay == 0 || data->m_CheckAndSetGobalCameraFailedNow) {
        Log_Msg_Format(true, "CLiveGainOffset::Do, Do_Impl() on m_iCall_Calibrating %d, m_CheckAndSetGobalCameraFailedNow %d ",
                       m_iCall_Calibrating, data->m_CheckAndSetGobalCameraFailedNow ? 1 : 0);
        return Do_Impl(scan);
      }
      return 0;
    }
    default:
      return 0;
  }
}

// Unlike GetActual this creates no records, so asking before the first Do is harmless to the
// settings and simply gives false.
bool CLiveGainOffset::Done(CContScan* scan) {
  if (scan == nullptr || m_pData[0] == nullptr) return false;
  CLiveGainOffset_Data* found = nullptr;
  for (CLiveGainOffset_Data* data : m_pData)
    if (data != nullptr && data->m_iDPI == scan->m_Pic.m_iResolution) found = data;
  if (found == nullptr) return false;
  return found->Done(scan->m_Pic.IsColor() ? kScanModeColor : kScanModeGray);
}

// Where a camera's four learning samples start: its first pixel + 1000, or its first
// pixel when that would leave the camera; -1 for a camera (as far as the line holds it)
// narrower than the samples.
static int LearnBase(const CameraPixels& cam) {
  // For a camera starting at 0: 2000 pixels give base 1000, since 1204 still fits; 1100 pixels
  // fall back to base 0; 203 pixels give -1.
  if (cam.end - cam.first < kLearnSpan) return -1;
  if (cam.first + kLearnOffset + kLearnSpan <= cam.end) return cam.first + kLearnOffset;
  return cam.first;
}

static double LearnSample(const std::uint8_t* line, const CameraPixels& cam, int base, int k) {
  // Each sample averages 51 pixels, four apart. The samples for k = 0 to 3 thus show separately
  // how each position in a group of four reacts to the gains.
  return ClippedAverage(line, cam.first, cam.end, base + k, base + k + 200, 4);
}

// Takes the four reference samples per camera and channel, then sends gains that push odd and even
// pixels in opposite directions. Learning compares later lines with these references, so they must
// be read before the gains are sent.
unsigned int CLiveGainOffset::Learning_Setup(CContScan* scan, CLiveGainOffset_Data* data) {
  if (scan == nullptr || data == nullptr || scan->m_ptrScanner == nullptr) return 0;
  CScanner& scanner = *scan->m_ptrScanner;
  // Nothing is probed on a Harlo scanner; Learning skips the comparison for it in the same way.
  if (scanner.IsHarlo()) return 0;
  const bool rgb = scan->m_Pic.IsColor();
  // The channels 0 to 2 are the colours and 3 is gray; the other methods split them by the same
  // rule.
  const int colourFirst = rgb ? 0 : 3, colourEnd = rgb ? 3 : 4;
  const CameraRange range = Cameras(scan, m_bSingleCamera);
  for (int camera = range.first; camera < range.end; ++camera) {
    const CameraPixels cam = PixelsOf(scan, camera);
    const int base = LearnBase(cam);
    for (int colour = colourFirst; colour < colourEnd; ++colour) {
      if (base < 0) {
        Log_Msg_Format(true, "CLiveGainOffset::Learning_Setup camera %c narrower than %d pixels: not learned",
                       'A' + camera, kLearnSpan);
        continue;
      }
      const std::uint8_t* line = scan->GetBuffer(colour);
      for (int k = 0; k < 4; ++k) m_dLearnRef[camera][colour][k] = LearnSample(line, cam, base, k);
      // Only the first of the four samples decides. Learning needs the flag to know whether a rise
      // or a fall identifies the even pixels.
      m_bDark[camera][colour] = m_dLearnRef[camera][colour][0] < 128.0;
      if (data->m_iFamily == 11) m_bDark[camera][colour] = false;
      // On a dark channel the even pixels get the high gain, on a bright one the odd pixels. The
      // comparisons in Learning depend on this assignment and have to change with it.
      const short evenGain = m_bDark[camera][colour] ? 250 : 5;
      const short oddGain = m_bDark[camera][colour] ? 5 : 250;
      const auto group = static_cast<CGainOffset::Group>(colour);
      data->m_pGainOffset->At(camera, group, CGainOffset::kEvenGain) = evenGain;
      data->m_pGainOffset->At(camera, group, CGainOffset::kOddGain) = oddGain;
    }
  }
  // The gains of all cameras go out in one call, so the whole line changes together.
  return static_cast<unsigned>(scanner.CIS_SetGainOffset(data->m_pGainOffset));
}

// Counts how many samples have left their references. When all have, and at least 15 calls have
// passed, the number of calls becomes the record's call delay and the state moves to 3. Gray lines
// also settle the pixel phase of each camera.
unsigned int CLiveGainOffset::Learning(CContScan* scan, CLiveGainOffset_Data* data) {
  if (scan == nullptr || data == nullptr || scan->m_ptrScanner == nullptr) return 0;
  CScanner& scanner = *scan->m_ptrScanner;
  const bool rgb = scan->m_Pic.IsColor();
  const int colourFirst = rgb ? 0 : 3, colourEnd = rgb ? 3 : 4;
  const CameraRange range = Cameras(scan, m_bSingleCamera);
  int expected = 0;
  for (int camera = range.first; camera < range.end; ++camera)
    if (LearnBase(PixelsOf(scan, camera)) >= 0) expected += (colourEnd - colourFirst) * 4;
  int count = 0;
  if (scanner.IsHarlo()) {
    // With nothing to compare, the phase is 0 and every change counts as seen, so learning ends on
    // call 15 with a delay of 15.
    for (int camera = range.first; camera < range.end; ++camera) data->m_iEvenIndex_Offset[camera] = 0;
    count = expected;
  } else {
    const bool top = scan->m_Pic.m_iResolution == m_iTopDpi;
    for (int camera = range.first; camera < range.end; ++camera) {
      const CameraPixels cam = PixelsOf(scan, camera);
      const int base = LearnBase(cam);
      if (base < 0) continue;
      for (int colour = colourFirst; colour < colourEnd; ++colour) {
        const std::uint8_t* line = scan->GetBuffer(colour);
        double level[4];
        bool changed[4], saturated[4];
        int changedCount = 0, saturatedCount = 0, changedUnsaturated = 0;
        for (int k = 0; k < 4; ++k) {
          const double ref = m_dLearnRef[camera][colour][k];
          level[k] = LearnSample(line, cam, base, k);
          const double diff = std::fabs(ref - level[k]);
          // The limit is a tenth of the distance to the end of the range: 10 for a reference of
          // 100, but 5.5 for 200, where only 55 levels are left. A fixed limit could not be
          // reached close to either end.
          const double limit = ref > 180.0 ? 0.1 * (255.0 - ref) : 0.1 * ref;
          changed[k] = diff > limit;
          saturated[k] = level[k] > 254.9;
          changedCount += changed[k];
          saturatedCount += saturated[k];
          changedUnsaturated += changed[k] && !saturated[k];
          Log_Msg_Format(true, "Index:%d dDiff %.2f dLimit %.2f (initialInt:%.2f)", k, diff, limit, ref);
        }
        Log_Msg_Format(true, "m_iCall_Learning:%d Cam: %c Col: %d ChangedCount %d", m_iCall_Learning, 'A' + camera,
                       colour, changedCount);
        // Two samples driven into saturation count as changed beside the two that moved.
        const bool saturatedPair = saturatedCount == 2 && changedUnsaturated == 2;
        if (saturatedPair) changedCount = 4;
        count += changedCount;
        // The phase is read only from the gray channel, and only once all four samples have
        // responded and the minimum number of calls has passed; earlier lines may show a partial
        // change.
        if (changedCount != 4 || m_iCall_Learning < kMinLearningCalls || colour != 3) continue;
        const bool dark = m_bDark[camera][colour];
        if (top && m_iModeCount > 1) {
          bool likeEven[4];
          for (int k = 0; k < 4; ++k) {
            const double ref = m_dLearnRef[camera][colour][k];
            // Even pixels had their gain raised on a dark channel and lowered on a bright one, so
            // their direction of change is reversed between the two.
            likeEven[k] = dark ? level[k] > ref : level[k] < ref;
          }
          // The index of a pattern is the position where its pair of even-like samples begins:
          // {false, true, true, false} gives phase 1, and the last pattern, whose pair wraps
          // around the group, gives 3.
          static constexpr bool kPatterns[4][4] = {
              {true, true, false, false}, {false, true, true, false}, {false, false, true, true}, {true, false, false, true}};
          int phase = -1;
          for (int p = 0; p < 4; ++p)
            if (std::equal(likeEven, likeEven + 4, kPatterns[p])) phase = p;
          // An unclear pattern leaves a phase found earlier in place. If there is none yet, the
          // count is lowered by one, so it misses the expected number and learning continues.
          if (phase >= 0) {
            data->m_iEvenIndex_Offset[camera] = phase;
          } else if (data->m_iEvenIndex_Offset[camera] < 0) {
            --count;
          }
        } else {
          const double ref = m_dLearnRef[camera][colour][0];
          // With a two-pixel phase the first sample is enough. An unchanged level can get here
          // through the saturated pair above: a bright odd pixel stays at its limit under the high
          // gain, so equality is taken as odd.
          const bool likeOdd = dark ? level[0] < ref : level[0] > ref;
          data->m_iEvenIndex_Offset[camera] = likeOdd || level[0] == ref ? 1 : 0;
        }
      }
    }
  }
  if (count == expected && m_iCall_Learning >= kMinLearningCalls) {
    // If the last sample moves on call 17, the delay is 17. The index is 1 for colour and 0 for
    // gray, as Do reads it.
    data->m_iCallDelay[rgb ? 1 : 0] = m_iCall_Learning;
    *data->GetState(scan) = 3;
  }
  // Partial changes are logged as well, so the log shows how the response spreads over the calls;
  // calls without any change stay silent.
  if ((count == expected && m_iCall_Learning >= kMinLearningCalls) || (count > 0 && count < expected)) {
    Log_Msg_Int("iCameraColorChangeCount_Max", expected);
    Log_Msg_Int("iCameraColorChangeCount", count);
    Log_Msg_Int("m_iCall_Learning", m_iCall_Learning);
  }
  return 0;
}

// Runs one correction. The first pass for colour or gray only sends start values; each later one
// measures black and white per camera and channel, has the record adjust gain and offset, and
// sends the result if anything is not yet done.
unsigned int CLiveGainOffset::Do_Impl(CContScan* scan) {
  CLiveGainOffset_Data* data = GetActual(scan);
  if (data == nullptr || scan->m_ptrScanner == nullptr) return static_cast<unsigned>(-1);
  CScanner& scanner = *scan->m_ptrScanner;
  const bool rgb = scan->m_Pic.IsColor();
  const int colourFirst = rgb ? 0 : 3, colourEnd = rgb ? 3 : 4;
  const CameraRange range = Cameras(scan, m_bSingleCamera);
  // Colour has index 0 here, the reverse of m_iCallDelay, where colour is 1.
  bool& firstPass = data->m_bFirstPass[rgb ? 0 : 1];
  if (firstPass) {
    firstPass = false;
    for (int camera = range.first; camera < range.end; ++camera) {
      for (int colour = colourFirst; colour < colourEnd; ++colour) {
        short gain = 128, offset = 128;
        if (data->m_iFamily == 38) {
          gain = 10;
          offset = 120;
        } else if (colour == 3 && IsHarloFamily(data->m_iFamily)) {
          gain = offset = 64;
        }
        const auto group = static_cast<CGainOffset::Group>(colour);
        CGainOffset& go = *data->m_pGainOffset;
        go.At(camera, group, CGainOffset::kOddGain) = go.At(camera, group, CGainOffset::kEvenGain) = gain;
        go.At(camera, group, CGainOffset::kOddOffset) = go.At(camera, group, CGainOffset::kEvenOffset) = offset;
        // These slots hold no start value; -1 cannot be confused with a real gain or offset.
        for (int previous : {2, 3, 6, 7}) go.At(camera, group, static_cast<CGainOffset::Index>(previous)) = -1;
      }
    }
    data->m_iBlack_SumDiff = data->m_iWhite_SumDiff = 0;
    data->m_bDone[0] = data->m_bDone[1] = true;
    // A front end that did not take the start values is this pass's result.
    return static_cast<unsigned>(scanner.CIS_SetGainOffset(data->m_pGainOffset));
  }

  data->m_iBlack_SumDiff = data->m_iWhite_SumDiff = 0;
  data->m_bDone[0] = data->m_bDone[1] = true;
  // The black positions are read from the scanner once per record; -1 in the first entry means
  // that this has not happened yet.
  if (data->m_iBlackStart[0] == -1) scanner.GetCCDBlackPosition(data->m_iBlackStart, data->m_iBlackEnd);
  const bool top = scan->m_Pic.m_iResolution == m_iTopDpi;
  const bool oTarn = scanner.Is_oTarn();
  unsigned result = 0;
  bool changed = false;
  for (int camera = range.first; camera < range.end; ++camera) {
    const CameraPixels cam = PixelsOf(scan, camera);
    // Uses the camera's full width, not the part the line holds, so that a short line does not
    // move the measuring window; ClippedAverage cuts off what is missing.
    const int width = scan->m_Pic.PixSumCameras(camera) - cam.first;
    const int phase = data->m_iEvenIndex_Offset[camera];
    for (int colour = colourFirst; colour < colourEnd; ++colour) {
      const std::uint8_t* line = scan->GetBuffer(colour);
      int whiteOdd = 0, whiteEven = 0, blackOdd = 0, blackEven = 0;
      const int half = data->m_iDataWidth / 2;
      if (rgb) {
        const int centre = cam.first + (oTarn ? width / 4 : width / 2);
        int from = centre - half, to = centre + half;
        // A configured window replaces the centred one for the white level of colour lines only.
        if (m_bUseWindow[camera]) {
          from = m_iWinStart[camera];
          to = m_iWinEnd[camera];
        }
        whiteOdd = whiteEven = static_cast<int>(ClippedAverage(line, cam.first, cam.end, from, to, 1));
      } else {
        // Rounding keeps the window on the pixel groups before the phase is added: width 2592 and
        // a half window of 50 give 1246, which becomes 1244 at the top resolution.
        const int w = width / 2 - half;
        const int start = cam.first + (w - w % (top ? 4 : 2)) + phase;
        PhaseLevels(line, cam, start, start + data->m_iDataWidth, top, whiteOdd, whiteEven);
      }
      // Five pixels are left out at either end of the black area, so that its borders do not enter
      // the average.
      const int blackFrom = cam.first + data->m_iBlackStart[camera] + 5;
      const int blackTo = cam.first + data->m_iBlackEnd[camera] - 5;
      if (rgb) {
        blackOdd = blackEven = static_cast<int>(ClippedAverage(line, cam.first, cam.end, blackFrom, blackTo, 1));
      } else {
        PhaseLevels(line, cam, OnPhase(blackFrom, top, phase), blackTo, top, blackOdd, blackEven);
      }
      int* level = data->m_iLevel[camera][colour];
      level[0] = blackOdd;
      level[1] = whiteOdd;
      level[2] = blackEven;
      level[3] = whiteEven;
      const unsigned r = data->m_iFamily == 38
                             ? data->Do2(camera, colour, blackOdd, whiteOdd, blackEven, whiteEven, scan)
                             : data->Do(camera, colour, blackOdd, whiteOdd, blackEven, whiteEven, scan);
      // The first failure is kept as the result, but the remaining channels are still measured and
      // judged.
      if (result == 0) result = r;
      // m_bDone[0] stands for gray and m_bDone[1] for colour. Both were set to true before the
      // loop, so a false here comes from this pass.
      if (colour == 3) {
        if (!data->m_bDone[0]) changed = true;
      } else if (!data->m_bDone[1]) {
        changed = true;
      }
    }
  }
  // After a failure nothing is sent, and the step size stays as it is.
  if (result != 0) return result;
  if (m_bCheckLightProfile && !changed) return CheckLightProfile(scan, data);
  unsigned sent = 0;
  if (changed) sent = static_cast<unsigned>(scanner.CIS_SetGainOffset(data->m_pGainOffset));
  int& step = rgb ? data->m_iStep_Color : data->m_iStep_Gray;
  // Each pass that gets here halves the step, for example 16, 8, 4, 2, 1, and it stays at 1; a
  // step of 0 would stop all correction.
  step = std::max(step / 2, 1);
  // A front end that did not take the values is this pass's result, not a success.
  return sent;
}

// Divides each camera's lit range into sections and compares their mean levels with the allowed
// limits. It needs the black positions in the record, which Do_Impl reads before calling it.
unsigned int CLiveGainOffset::CheckLightProfile(CContScan* scan, CLiveGainOffset_Data* data) {
  CScanner& scanner = *scan->m_ptrScanner;
  // One bit per camera, so camera C sets the value 4. It is cleared here and therefore describes
  // the latest check only.
  m_iFailedCameras = 0;
  int leftStart = 0, leftStop = -1, rightStart = 0, rightStop = -1;
  scanner.GetKPlatePosition(eOrmSideLeft, leftStart, leftStop);
  scanner.GetKPlatePosition(eOrmSideRight, rightStart, rightStop);
  const bool rgb = scan->m_Pic.IsColor();
  const int colourFirst = rgb ? 0 : 3, colourEnd = rgb ? 3 : 4;
  const CameraRange range = Cameras(scan, m_bSingleCamera);
  // The last camera has to be recognised from the scanner's full count, because the range may hold
  // just the selected camera.
  const int cameras = std::clamp(scanner.GetCameraCount(), 0, CScanner::kMaxCameras);
  const bool top = scan->m_Pic.m_iResolution == m_iTopDpi;
  const bool oTarn = scanner.Is_oTarn();
  // A host setting below 1 would divide by zero: the default section count stands.
  const int sections = m_iProfileSections >= 1 ? m_iProfileSections : kDefaultSections;
  bool saturated = false, low = false;
  for (int camera = range.first; camera < range.end; ++camera) {
    const CameraPixels cam = PixelsOf(scan, camera);
    const char letter = static_cast<char>('A' + camera);
    // The first camera starts behind the left K-plate, the others behind their own black area;
    // these regions would otherwise look like missing light.
    int start = cam.first + (camera == 0 ? leftStop : data->m_iBlackEnd[camera]);
    int end = scan->m_Pic.PixSumCameras(camera) - 1;
    // The right K-plate bounds the last camera. A scanner with a single camera uses the camera's
    // end instead, unless it is an oTarn.
    if (camera == cameras - 1 && (cameras > 1 || oTarn)) end = cam.first + rightStart;
    if (m_bUseWindow[camera]) {
      start = m_iWinStart[camera];
      end = m_iWinEnd[camera];
    }
    const int length = end - start;
    if (length < 1) continue;
    // A range of 2500 pixels in 50 sections gives 50 pixels each. A range shorter than the section
    // count would give 0, and the loop below would never advance, hence the minimum of 1.
    const int section = std::max(length / sections, 1);
    const int phase = data->m_iEvenIndex_Offset[camera];
    for (int colour = colourFirst; colour < colourEnd; ++colour) {
      const std::uint8_t* line = scan->GetBuffer(colour);
      for (int s = 0; s < length - section; s += section) {
        // The section is [first, last).
        const int first = start + s, last = first + section;
        int odd = 0, even = 0;
        if (rgb) {
          odd = even = static_cast<int>(ClippedAverage(line, cam.first, cam.end, first, last - 1, 1));
        } else {
          PhaseLevels(line, cam, OnPhase(first, top, phase), last - 1, top, odd, even);
        }
        const int levelOf[2] = {odd, even};
        if (m_pResultBlock != nullptr) {
          for (int g = 0; g < 2; ++g) {
            // Keeps the highest level and where it was found. The maxima are not reset here, so
            // they build up over calls, and on a tie the earlier section stays.
            if (levelOf[g] > m_pResultBlock->iMaxLevel[camera][colour][g]) {
              m_pResultBlock->iMaxLevel[camera][colour][g] = levelOf[g];
              m_pResultBlock->iMaxLevelFirst[camera][colour][g] = first;
              m_pResultBlock->iMaxLevelEnd[camera][colour][g] = last;
            }
          }
        }
        const int level = std::max(odd, even), lowest = std::min(odd, even);
        // The outer tenths have their own minimum: with 2500 pixels and sections of 50, these are
        // the sections with s below 250 or above 2200.
        const bool edge = s < length / 10 || s + section > length - length / 10;
        const int minimum = edge ? m_iProfileMinLevelEdge : m_iProfileMinLevel;
        bool sectionSaturated = false;
        // The brighter pixel group is held against the maximum and the darker one against the
        // minimum, so a good average of the two cannot hide a bad one. One section may fail both
        // tests.
        if (level > m_iProfileMaxLevel) {
          CCamera::SetGlobalCameraFailed(camera);
          m_iFailedCameras |= 1 << camera;
          saturated = sectionSaturated = true;
          if (rgb) {
            Log_Msg_Format(true, "ERROR: Saturated average light profile after analog calibration on camera %c color %d pixel[%d..%d]: %d (> %d)",
                           letter, colour, first, last, level, m_iProfileMaxLevel);
          } else {
            Log_Msg_Format(true, "ERROR: Saturated average light profile after analog calibration on camera %c gray pixel[%d..%d]: odd %d, even %d (> %d)",
                           letter, first, last, odd, even, m_iProfileMaxLevel);
          }
        }
        if (lowest < minimum) {
          CCamera::SetGlobalCameraFailed(camera);
          m_iFailedCameras |= 1 << camera;
          low = true;
          if (rgb) {
            Log_Msg_Format(true, "ERROR: Min. average level light profile not reached after analog calibration on camera %c color %d pixel[%d..%d]: %d (< %d)",
                           letter, colour, first, last, lowest, minimum);
          } else {
            Log_Msg_Format(true, "ERROR: Min. average level light profile not reached after analog calibration on camera %c gray pixel[%d..%d]: odd %d, even %d (< %d)",
                           letter, first, last, odd, even, minimum);
          }
        } else if (!sectionSaturated) {
          if (rgb) {
            Log_Msg_Format(true, "Average light profile level after analog calibration on camera %c color %d pixel[%d..%d]: %d {%d..%d}",
                           letter, colour, first, last, level, minimum, m_iProfileMaxLevel);
          } else {
            Log_Msg_Format(true, "Average light profile level after analog calibration on camera %c gray pixel[%d..%d]: odd %d, even %d {%d..%d}",
                           letter, first, last, odd, even, minimum, m_iProfileMaxLevel);
          }
        }
      }
    }
  }
  // Saturation takes precedence when both faults occur; the log and the camera flags still carry
  // the low levels.
  if (saturated) return Code(305);
  if (low) return Code(985);
  return 0;
}

void CLiveGainOffset::LogValues(CContScan* scan) {
  Log_Msg_Int("m_iCall_Do", m_iCall_Do);
  Log_Msg_Int("m_iCall_Learning", m_iCall_Learning);
  Log_Msg_Int("m_iCall_Calibrating", m_iCall_Calibrating);
  Log_Msg_Int("m_iCall_EmptyBuffer", m_iCall_EmptyBuffer);
  Log_Msg_Int("m_iCall_LastDPI", m_iCall_LastDPI);
  // May create the records if Do has not run yet, because GetActual builds them on demand.
  CLiveGainOffset_Data* data = GetActual(scan);
  if (data != nullptr) data->LogValues(scan);
}

// Takes the values now set in the scanner into the record, so that corrections can continue from
// them.
void CLiveGainOffset::PreserveScannerPreviousCalibration(CContScan* scan) {
  CLiveGainOffset_Data* data = GetActual(scan);
  if (data == nullptr) return;
  CGainOffset current(CScanner::kMaxCameras);
  // The values are read into a local copy first; if the read fails, the record keeps what it had.
  if (scan->m_ptrScanner->CIS_GetGainOffset(&current) != 0) return;
  data->m_pGainOffset->Copy(&current);
}

// Limits the value in place, both bounds included. Should low be greater than high, the second
// test decides and the result is high.
void CheckInterval(short& value, short low, short high) {
  if (value < low) value = low;
  if (value > high) value = high;
}
