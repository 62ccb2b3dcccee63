/*
 * Holds one mode's calibration record and moves its gains and offsets towards the black and white
 * targets, one step per call. Do and Do2 both end in Step, which handles the even pixel group
 * before the odd one and, within a group, corrects the offset from the black level before the gain
 * from the white level. New values go into the record's own CGainOffset block next to the values
 * they replaced, and this history keeps a group from swinging between two settings. Step only
 * clears the done flag and only adds to the difference sums, so they describe a single pass only
 * if reset before it.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "calibration/sensor/live_gain_offset.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"

namespace {

// The previous gain and offset of each pair sit right after the pair in the group.
constexpr int kPrevious = 2;

constexpr unsigned kOffsetError = 984;
constexpr unsigned kGainError = 985;
constexpr unsigned kLoopError = 978;

bool IsHarloFamily(int family) { return family == 28 || family == 29 || family == 30 || family == 38; }

unsigned Code(unsigned id) { return static_cast<unsigned>(MapOrmTestErrorIDToOrmResult(id)); }

}  // namespace

CLiveGainOffset_Data::CLiveGainOffset_Data(CScanner* scanner) {
  std::fill(std::begin(m_iEvenIndex_Offset), std::end(m_iEvenIndex_Offset), -1);
  std::fill(std::begin(m_iBlackStart), std::end(m_iBlackStart), -1);
  std::fill(std::begin(m_iBlackEnd), std::end(m_iBlackEnd), -1);
  std::fill(&m_iLevel[0][0][0], &m_iLevel[0][0][0] + 8 * 4 * 4, -1);
  int cameras = 1;
  // A null scanner is accepted: the record then keeps family 0, one camera and the default limits.
  if (scanner != nullptr) {
    m_iFamily = scanner->GetSoftwareScannerFamily();
    cameras = std::clamp(scanner->GetCameraCount(), 1, CScanner::kMaxCameras);
  }
  // These families get a finer gray step and a tighter white window: with target 200 and limit 2,
  // white settles at 198 to 202. The colour step stays 64.
  if (IsHarloFamily(m_iFamily)) {
    m_iStep_Gray = 32;
    m_iBlack_MaxAllowed = 10;
    m_bFixedOffset = m_iFamily != 38;
    m_iWhite_Done_Limit = 2;
  }
  // Always room for eight cameras: the record is indexed by the scan's cameras.
  m_iCameras = cameras;
  m_pGainOffset = new CGainOffset(CScanner::kMaxCameras);
  // The middle of 0 to 255 leaves room both ways: with step 64 a value goes 128, 192, 255 upwards,
  // the last one clamped from 256.
  m_pGainOffset->Set_Gain(128, 128);
  m_pGainOffset->Set_Offset(128, 128);
  // No previous values yet: -1, never a level a step could land on.
  for (int c = 0; c < CScanner::kMaxCameras; ++c)
    for (int g = 0; g < 4; ++g)
      for (int previous : {2, 3, 6, 7})
        m_pGainOffset->At(c, static_cast<CGainOffset::Group>(g), static_cast<CGainOffset::Index>(previous)) = -1;
}

CLiveGainOffset_Data::~CLiveGainOffset_Data() { delete m_pGainOffset; }

// A null scan counts as gray. The pointer leads into the record, so writes through it change the
// state, and it must not outlive the record.
int* CLiveGainOffset_Data::GetState(CContScan* scan) {
  const bool rgb = scan != nullptr && scan->m_Pic.IsColor();
  return &m_iState[rgb ? 1 : 0];
}

// The flag starts out true and Step only clears it, so true before a pass has run says nothing
// about the levels.
bool CLiveGainOffset_Data::Done(ScanModeType mode) { return mode == kScanModeGray ? m_bDone[0] : m_bDone[1]; }

unsigned int CLiveGainOffset_Data::Do(int camera, int colour, int blackOdd, int whiteOdd, int blackEven,
                                      int whiteEven, CContScan*) {
  return Step(camera, colour, blackOdd, whiteOdd, blackEven, whiteEven, false);
}

// Differs from Do in the gain rule, which moves by 1 instead of the step, and in how the histories
// are reset; the offset still moves by the full step.
unsigned int CLiveGainOffset_Data::Do2(int camera, int colour, int blackOdd, int whiteOdd, int blackEven,
                                       int whiteEven, CContScan*) {
  return Step(camera, colour, blackOdd, whiteOdd, blackEven, whiteEven, true);
}

unsigned int CLiveGainOffset_Data::Step(int camera, int colour, int blackOdd, int whiteOdd, int blackEven,
                                        int whiteEven, bool family38) {
  // An index out of range returns 0, just like a pass without errors, and leaves the done flag
  // alone.
  if (camera < 0 || camera >= m_pGainOffset->Count() || colour < 0 || colour > 3) return 0;
  const bool gray = colour == 3;
  const int step = gray ? m_iStep_Gray : m_iStep_Color;
  // Red, green and blue share one flag, so a single unsettled colour keeps the whole colour mode
  // from being done.
  bool& done = m_bDone[gray ? 0 : 1];
  const bool newer = m_iFamily > 27;  // Harlo or newer
  const char letter = static_cast<char>('A' + camera);
  const auto group = static_cast<CGainOffset::Group>(colour);
  unsigned result = 0;
  // Marks the camera as failed every time but keeps the first code, so later errors of the same
  // pass show up only in the log.
  auto raise = [&](unsigned id) {
    CCamera::SetGlobalCameraFailed(camera);
    if (result == 0) result = Code(id);
  };
  struct GroupLevels {
    int oddEven;  // 0 even, 1 odd, as the logs name them
    int black, white;
    CGainOffset::Index gain, offset;
  };
  const GroupLevels groups[2] = {{0, blackEven, whiteEven, CGainOffset::kEvenGain, CGainOffset::kEvenOffset},
                                 {1, blackOdd, whiteOdd, CGainOffset::kOddGain, CGainOffset::kOddOffset}};
  for (const GroupLevels& g : groups) {
    short& gain = m_pGainOffset->At(camera, group, g.gain);
    short& offset = m_pGainOffset->At(camera, group, g.offset);
    short& prevGain = m_pGainOffset->At(camera, group, static_cast<CGainOffset::Index>(g.gain + kPrevious));
    short& prevOffset = m_pGainOffset->At(camera, group, static_cast<CGainOffset::Index>(g.offset + kPrevious));
    const int black = g.black, white = g.white;
    auto offsetError = [&] {
      Log_Msg_Format(true, "ERROR: ERROR_UNABLE_TO_ADJUST_OFFSET_ENOUGH on camera %c color %d oddEven %d: iBlack %d > m_iBlack_MaxAllowed %d",
                     letter, colour, g.oddEven, black, m_iBlack_MaxAllowed);
      raise(kOffsetError);
    };
    auto gainError = [&] {
      Log_Msg_Format(true, "ERROR: ERROR_UNABLE_TO_ADJUST_GAIN_ENOUGH on camera %c color %d oddEven %d: iWhite %d < m_iWhite_MinAllowed %d",
                     letter, colour, g.oddEven, white, m_iWhite_MinAllowed);
      raise(kGainError);
    };
    // The gain step; true when the pass must end at once (error 985 of family 11).
    auto gainStep = [&]() -> bool {
      // Example with step 64 and target 200: white 150 takes gain 128 to 192; if white then reads
      // 230, the way back is 128, the previous gain, so the step counts as stuck and 192 stays.
      const int down = white > m_iWhite_Target;
      int newGain = family38 ? gain + (down ? -1 : 1) : gain + (down ? -step : step);
      newGain = std::clamp(newGain, 0, 255);
      const bool stuck = newGain == gain || newGain == prevGain;
      // A previous gain of -2 marks settling, which lasts over later passes until white gets too
      // low or an offset move resets the history.
      if (family38 && (stuck || prevGain == -2)) {
        // Settling: once stuck the gain only falls while white stays too high.
        if (white > m_iWhite_Target + m_iWhite_Done_Limit && gain > 0) {
          prevOffset = -1;
          gain = static_cast<short>(gain - 1);
          prevGain = -2;
        } else if (white < m_iWhite_Target - m_iWhite_Done_Limit) {
          prevGain = gain;
          gain = static_cast<short>(newGain);
          prevOffset = -1;
        }
        return false;
      }
      // On newer families a white level that is too low is still acted on when stuck, even if that
      // returns to the previous gain; a stuck step ends here only when white is too high.
      if (stuck && !(newer && white < m_iWhite_Target - m_iWhite_Done_Limit)) {
        Log_Msg_Format(true,
                       "LGO white level stop: camera %c color %d oddEven %d: iBlack %d (m_iBlack_Target %d, m_iBlack_Done_Limit %d), iWhite %d (m_iWhite_Target %d, m_iWhite_Done_Limit %d), iNewGain %d, oddEven.m_Gain %d, OldOddEven.m_Gain %d",
                       letter, colour, g.oddEven, black, m_iBlack_Target, m_iBlack_Done_Limit, white, m_iWhite_Target,
                       m_iWhite_Done_Limit, newGain, gain, prevGain);
        const int diff = std::abs(white - m_iWhite_Target);
        // With the default limit 7 the failure starts above a difference of 21: white 178 against
        // target 200 fails, 180 does not.
        if (m_iFamily == 11 && diff > 3 * m_iWhite_Done_Limit) {
          Log_Msg_Int("Error::ERROR_UNABLE_TO_ADJUST_GAIN_ENOUGH::iDiffAbs", diff);
          Log_Msg_Int("Error::ERROR_UNABLE_TO_ADJUST_GAIN_ENOUGH::iWhite", white);
          Log_Msg_Int("Error::ERROR_UNABLE_TO_ADJUST_GAIN_ENOUGH::m_iWhite_Target", m_iWhite_Target);
          Log_Msg_Int("Error::ERROR_UNABLE_TO_ADJUST_GAIN_ENOUGH::m_iWhite_Done_Limit", m_iWhite_Done_Limit);
          CCamera::SetGlobalCameraFailed(camera);
          if (result == 0) result = Code(kGainError);
          return true;
        }
        return false;
      }
      prevGain = gain;
      gain = static_cast<short>(newGain);
      // A new gain shifts the conditions the offset was judged under, so its history is dropped
      // and it may return to an earlier value.
      if (family38) prevOffset = -1;
      return false;
    };
    auto notDone = [&] {
      done = false;
      // Limits are enforced on an unsettled group only once this switch is on; until then it may
      // still improve. The loop error comes last, so it is the returned code only when no earlier
      // error was raised.
      if (m_bCheckLimits && m_CheckAndSetGobalCameraFailedNow) {
        if (black > m_iBlack_MaxAllowed) offsetError();
        if (white < m_iWhite_MinAllowed) gainError();
        Log_Msg_Format(true,
                       "ERROR: ERROR_LIVE_GAIN_OFFSET_MAX_CALIBRATION_LOOP_EXCEEDED on camera %c color %d oddEven %d: iBlack %d (m_iBlack_Target %d, m_iBlack_Done_Limit %d), iWhite %d (m_iWhite_Target %d, m_iWhite_Done_Limit %d)",
                       letter, colour, g.oddEven, black, m_iBlack_Target, m_iBlack_Done_Limit, white, m_iWhite_Target,
                       m_iWhite_Done_Limit);
        raise(kLoopError);
      }
    };

    const int blackDiff = std::abs(black - m_iBlack_Target);
    m_iBlack_SumDiff += blackDiff;
    bool offsetMoved = false;
    if (blackDiff > m_iBlack_Done_Limit) {
      const int newOffset = std::clamp(black <= m_iBlack_Target ? offset + step : offset - step, 0, 255);
      // Stuck means clamped at 0 or 255, or about to undo the last move: offset 128 goes to 64 on
      // a high black, and a low black would then lead back to 128.
      const bool stuck = newOffset == offset || newOffset == prevOffset;
      if (!stuck || (newer && black > m_iBlack_Target + m_iBlack_Done_Limit)) {
        if (!m_bFixedOffset) {
          prevOffset = offset;
          offset = static_cast<short>(newOffset);
          // Clears the gain's history, which also ends settling, as the gain must be found again
          // for the new offset.
          if (family38) prevGain = -1;
        }
        offsetMoved = true;
      }
    }
    const int whiteDiff = std::abs(white - m_iWhite_Target);
    m_iWhite_SumDiff += whiteDiff;
    if (offsetMoved) {
      // Gain may move in the same pass as the offset. A true result skips the remaining group and
      // the closing log line.
      if (whiteDiff > m_iWhite_Done_Limit && gainStep()) return result;
      notDone();
      continue;
    }
    // Reached when black is in range or its offset is stuck. A stuck black therefore does not
    // block completion by itself, while a white outside its window does, even if the gain cannot
    // move.
    if (whiteDiff > m_iWhite_Done_Limit) {
      if (gainStep()) return result;
      notDone();
      continue;
    }
    if (m_bCheckLimits) {
      if (black > m_iBlack_MaxAllowed) offsetError();
      if (white < m_iWhite_MinAllowed) gainError();
    }
  }
  // The gains and offsets logged are those after the step, while the levels were measured before
  // it.
  Log_Msg_Format(true,
                 "CLiveGainOffset_Data::Do Camera %c Color %d\tBlack Odd\t%d\tBlack Even\t%d\tWhite Odd\t%d"
                 "\tWhite Even\t%d\tStep\t%d\tEven G/O\t%d\t%d\tOdd G/O\t%d\t%d",
                 letter, colour, blackOdd, blackEven, whiteOdd, whiteEven, step,
                 m_pGainOffset->At(camera, group, CGainOffset::kEvenGain),
                 m_pGainOffset->At(camera, group, CGainOffset::kEvenOffset),
                 m_pGainOffset->At(camera, group, CGainOffset::kOddGain),
                 m_pGainOffset->At(camera, group, CGainOffset::kOddOffset));
  return result;
}

void CLiveGainOffset_Data::LogValues(CContScan* scan) {
  const bool rgb = scan != nullptr && scan->m_Pic.IsColor();
  Log_Msg("CLiveGainOffset_Data", true);
  Log_Msg_Int("m_iDPI", m_iDPI);
  Log_Msg_Int("m_iCallDelay[indexMode]", m_iCallDelay[rgb ? 1 : 0]);
  Log_Msg_Int("m_iBlack_Target", m_iBlack_Target);
  Log_Msg_Int("m_iWhite_Target", m_iWhite_Target);
  Log_Msg_Int("m_iBlack_Done_Limit", m_iBlack_Done_Limit);
  Log_Msg_Int("m_iWhite_SumDiff", m_iWhite_SumDiff);
  for (int c = 0; c < m_iCameras; ++c) Log_Msg_Format(true, "m_iEvenIndex_Offset[%c] = %d", 'A' + c, m_iEvenIndex_Offset[c]);
  const bool cis = scan != nullptr && scan->m_ptrScanner != nullptr && scan->m_ptrScanner->IsCISScanner();
  m_pGainOffset->LogValues(cis);
  for (int i = 0; i < 2; ++i) Log_Msg_Format(true, "m_bDone[%d] = %s", i, m_bDone[i] ? "TRUE" : "FALSE");
}
