/*
 * Finds the analogue gain and offset of each camera by repeated scans, first with the light off to
 * move the black level towards 15 by the offset, then with it on to move the brightest level
 * towards 225 by the gain. Each try is a step: AddNewSets copies the previous step's values, an
 * estimate changes them, and Measure scans and stores the levels beside them for later estimates
 * to draw a line through. m_iStepNumber indexes both tables and runs on from the dark stage into
 * the lit one, so the offsets found are carried along. FullCalibration resets this shared state
 * and runs the stages in order; the thread routines at the end run single operations for a host.
 */
#include "calibration/sensor/gain_offset_estimation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cancel.h"

namespace {

// The level the gain estimates aim for.
constexpr double kWhite = 225.0;
// The level the offset estimates aim for.
constexpr double kBlack = 15.0;
// Above this a level counts as clipped, and SecondEstimate no longer trusts a slope drawn through
// it.
constexpr double kSaturated = 250.0;
// TestEstimate lowers a camera's gain while its highest pixel lies above this.
constexpr int kWishedMaxSpike = 250;
// TestEstimate raises a camera's offset while its lowest pixel is at or below this.
constexpr int kWishedMinSpike = 4;
constexpr int kMaxOffset = 250;
// Gains and offsets are 16-bit words on the scanner.
constexpr double kWordMin = -32768.0, kWordMax = 32767.0;

char Letter(int camera) { return static_cast<char>('A' + camera); }

// Rounded half up as the estimates are, held to a 16-bit word; what is no number gives 0.
int Rounded(double v) { return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v + 0.5, kWordMin, kWordMax)); }

// The three colours of the RGB pass share one gain and one offset, kept in the red group; the mono
// pass has its own.
CGainOffset::Group PassColour(int pass) { return pass == 0 ? CGainOffset::kRed : CGainOffset::kMono; }

}  // namespace

// ---- Construction -------------------------------------------------------------------------

CCisGainOffsetCalibration::CCisGainOffsetCalibration(CScanner* scanner) : m_pScanner(scanner) {
  for (auto& colour : m_Hist)
    for (std::uint32_t*& h : colour) h = new std::uint32_t[256]();
  int cameras = 0;
  // The count comes from the device and sizes every table: outside 1 to 8 the tables
  // hold one camera and nothing is written (the scanner refuses such a count).
  if (scanner == nullptr || scanner->CheckedCameraCount(cameras) != 0) cameras = 1;
  // Step 0 gets its tables here because AddNewSets refuses it, having no earlier step to copy.
  m_pGainOffset[0] = std::make_unique<CGainOffset>(cameras);
  m_pResult[0] = std::make_unique<CGainOffsetResult>(cameras);
  m_Pic.m_PicData = PIC_RGB;
  // SetStartGain asks the scanner for its type and family, so it cannot run without one.
  if (scanner != nullptr) SetStartGain();
}

CCisGainOffsetCalibration::~CCisGainOffsetCalibration() {
  Reset();
  for (auto& colour : m_Hist)
    for (std::uint32_t*& h : colour) {
      delete[] h;
      h = nullptr;
    }
}

// A null callback leaves the one already set in place.
bool CCisGainOffsetCalibration::SetUICallback(void (*callback)(const char*)) {
  if (callback != nullptr) m_pUICallback = callback;
  return true;
}

void CCisGainOffsetCalibration::Callback() {
  if (m_pUICallback != nullptr) m_pUICallback("UPDATE_SCR");
}

// Reading the even value is enough once an estimate has written the step, since SetGain stores the
// same number for even and odd.
int CCisGainOffsetCalibration::Gain(int step, int camera, int pass) const {
  return m_pGainOffset[step]->At(camera, PassColour(pass), CGainOffset::kEvenGain);
}
int CCisGainOffsetCalibration::Offset(int step, int camera, int pass) const {
  return m_pGainOffset[step]->At(camera, PassColour(pass), CGainOffset::kEvenOffset);
}
// Clamping keeps the cast from wrapping: 40000 is stored as 32767. Negative values are kept, which
// TestEstimate relies on to notice a gain that has fallen below zero.
void CCisGainOffsetCalibration::SetGain(int step, int camera, int pass, int value) {
  CGainOffset& v = *m_pGainOffset[step];
  v.At(camera, PassColour(pass), CGainOffset::kEvenGain) = v.At(camera, PassColour(pass), CGainOffset::kOddGain) =
      static_cast<short>(std::clamp(value, -32768, 32767));
}
void CCisGainOffsetCalibration::SetOffset(int step, int camera, int pass, int value) {
  CGainOffset& v = *m_pGainOffset[step];
  v.At(camera, PassColour(pass), CGainOffset::kEvenOffset) = v.At(camera, PassColour(pass), CGainOffset::kOddOffset) =
      static_cast<short>(std::clamp(value, -32768, 32767));
}

// ---- Start values -------------------------------------------------------------------------

int CCisGainOffsetCalibration::CIS_GetStartValue_Gain(int colour) {
  const int family = m_pScanner->GetSoftwareScannerFamily();
  switch (family) {
    case 1: case 8: return colour == 3 ? 180 : 240;
    case 12: case 13: case 18: case 24: case 25: case 26: case 27: case 33: case 34: case 35: return 15;
    default: return 210;
  }
}

int CCisGainOffsetCalibration::CIS_GetStartValue_Offset(int) {
  const int family = m_pScanner->GetSoftwareScannerFamily();
  switch (family) {
    case 12: case 13: case 18: case 24: case 25: case 26: case 27: case 33: case 34: case 35: return 160;
    default: return 180;
  }
}

// Fills step 0. Even and odd first get different values, which a scanner that is not CIS keeps; a
// CIS scanner then gets equal ones chosen by its family.
void CCisGainOffsetCalibration::SetStartGain() {
  CGainOffset& v = *m_pGainOffset[0];
  const CGainOffset::Group groups[4] = {CGainOffset::kRed, CGainOffset::kGreen, CGainOffset::kBlue, CGainOffset::kMono};
  for (int c = 0; c < v.Count(); ++c)
    for (CGainOffset::Group g : groups) {
      v.At(c, g, CGainOffset::kEvenGain) = 190;
      v.At(c, g, CGainOffset::kEvenOffset) = 190;
      v.At(c, g, CGainOffset::kOddGain) = 130;
      v.At(c, g, CGainOffset::kOddOffset) = 150;
    }
  if (!m_pScanner->IsCISScanner()) return;
  for (int c = 0; c < v.Count(); ++c) {
    for (CGainOffset::Group g : groups) {
      // Green and blue are set to 0 because the RGB pass works on the red group.
      const bool kept = g == CGainOffset::kRed || g == CGainOffset::kMono;
      const short gain = kept ? static_cast<short>(CIS_GetStartValue_Gain(g)) : 0;
      const short offset = kept ? static_cast<short>(CIS_GetStartValue_Offset(g)) : 0;
      v.At(c, g, CGainOffset::kEvenGain) = v.At(c, g, CGainOffset::kOddGain) = gain;
      v.At(c, g, CGainOffset::kEvenOffset) = v.At(c, g, CGainOffset::kOddOffset) = offset;
    }
  }
}

// Takes camera 0's red and mono values as the start for the whole table, so SetStartGain must have
// filled them first.
void CCisGainOffsetCalibration::InitGainOffset() {
  CGainOffset& v = *m_pGainOffset[0];
  v.Set_Gain(v.At(0, CGainOffset::kRed, CGainOffset::kEvenGain), v.At(0, CGainOffset::kMono, CGainOffset::kEvenGain));
  v.Set_Offset(v.At(0, CGainOffset::kRed, CGainOffset::kEvenOffset),
               v.At(0, CGainOffset::kMono, CGainOffset::kEvenOffset));
}

// ---- The run ------------------------------------------------------------------------------

int CCisGainOffsetCalibration::FullCalibration() {
  if (m_pScanner == nullptr) return kFailed;
  m_pScanner->WriteTextToLog("CCisGainOffsetCalibration");
  QX::IClock& clock = m_pScanner->m_ScannerInterface.Clock();
  const std::int64_t start = clock.NowMs();
  // A test run has already chosen its own divisor and estimate, which must survive this reset.
  if (!m_bTestRun) {
    m_iEstimateDivisor = 4;
    m_bOldEstimate = false;
  }
  m_bAbort = false;
  SetStartGain();
  m_szStep.clear();
  m_bTooDark = m_bTooBright = m_bCalibrationFailed = m_bAllInWishedRange = false;
  // With -1 the first increment in StartEstimate lands on step 0, and m_iFirstLightStep reads as
  // not yet set.
  m_iStepNumber = m_iFirstLightStep = -1;
  InitGainOffset();
  CCamera::ResetGlobalCameraFailed();
  int result = 0;
  try {
    result = FullCalibrationWork();
  } catch (const tNoGainsInList&) {
    // The plausibility check found no step to work from: a failed calibration, not an
    // exception out of the run or a thread routine.
    m_bCalibrationFailed = true;
    result = kFailed;
  }
  // The global flags were cleared before the run, so they are raised again here from the error
  // counts, also after a failed run.
  for (int c = 0; c < kCameras; ++c)
    if (m_iCameraErrors[c] > 0) CCamera::SetGlobalCameraFailed(c);
  Log_Msg_Int("Time (seconds) taken for analogue gain/offset calibration",
              static_cast<int>((clock.NowMs() - start) / 1000));
  return result;
}

// Runs the calibration with both divisors and both kinds of estimate and stops at the first
// failure. The result is that of the last run made.
int CCisGainOffsetCalibration::TestFullCalibration() {
  struct Run {
    const char* title;
    int divisor;
    bool old;
  };
  const Run runs[4] = {{"CALIBRATING DIV 4, OLD EST", 4, true},
                       {"CALIBRATING DIV 2, OLD EST", 2, true},
                       {"CALIBRATING DIV 4, NEW EST", 4, false},
                       {"CALIBRATING DIV 2, NEW EST", 2, false}};
  int result = 0;
  m_bTestRun = true;
  for (const Run& run : runs) {
    Log_Msg(run.title, true);
    m_iEstimateDivisor = run.divisor;
    m_bOldEstimate = run.old;
    result = FullCalibration();
    if (result != 0) break;
  }
  m_bTestRun = false;
  return result;
}

// The dark stage comes first so that the gains are estimated with the offsets already settled.
// FirstEstimate and SecondEstimate are skipped once the levels are in range, while TestEstimate
// runs at least once per stage because it looks at single pixels.
int CCisGainOffsetCalibration::FullCalibrationWork() {
  for (bool lightOff : {true, false}) {
    m_bLightOff = lightOff;
    m_bAllInWishedRange = false;
    // After every stage: its failure ends the run, as do a failed camera check and an
    // abort (whose owner sees its own flag).
    const auto ends = [this](int result) { return result != 0 || m_bCalibrationFailed || m_bAbort; };
    int result = StartEstimate();
    if (ends(result)) return result;
    if (!m_bAllInWishedRange) {
      result = FirstEstimate();
      if (ends(result)) return result;
    }
    if (!m_bAllInWishedRange) {
      result = SecondEstimate();
      if (ends(result)) return result;
    }
    bool rescan = false;
    // Each round that asks for another has moved a gain or offset by 2, so the loop ends at the
    // value limits or at the step limit in TestEstimate.
    do {
      result = TestEstimate(rescan);
      Callback();
      if (ends(result)) return result;
    } while (rescan);
  }
  return TestBlackValues();
}

// Opens the step m_iStepNumber points to, so the caller increments that first. The estimates then
// need to write just the values they move.
int CCisGainOffsetCalibration::AddNewSets() {
  // The tables hold m_iMaxSets steps: a run that would need more fails.
  if (m_iStepNumber < 1 || m_iStepNumber >= m_iMaxSets || !m_pGainOffset[m_iStepNumber - 1]) {
    Log_Msg_Int("ERROR: Too many steps", m_iStepNumber);
    m_bCalibrationFailed = true;
    return kFailed;
  }
  const int cameras = CameraCount();
  if (!m_pGainOffset[m_iStepNumber]) m_pGainOffset[m_iStepNumber] = std::make_unique<CGainOffset>(cameras);
  // The copy also overwrites what an earlier run left in a table that is being reused.
  m_pGainOffset[m_iStepNumber]->Copy(m_pGainOffset[m_iStepNumber - 1].get());
  if (!m_pResult[m_iStepNumber]) m_pResult[m_iStepNumber] = std::make_unique<CGainOffsetResult>(cameras);
  return 0;
}

// Scans with the current step's values and stores the levels in the result of the same step. An
// abort returns 0 like a success, so callers that go on working must test m_bAbort.
int CCisGainOffsetCalibration::Measure(const char* title) {
  const int result = DoScanning();
  if (result != 0) {
    Log_Msg_Hex("Error in DoScanning", result);
    return result;
  }
  // An aborted measurement computes and writes nothing more.
  if (m_bAbort) return 0;
  Log_Msg(title, true);
  if (m_bLightOff) Log_Msg("Light Off", true);
  m_pGainOffset[m_iStepNumber]->LogValues(m_pScanner->IsCISScanner());
  GetIntensities(m_pResult[m_iStepNumber].get());
  m_pResult[m_iStepNumber]->LogValues(m_pScanner);
  return 0;
}

int CCisGainOffsetCalibration::StartEstimate() {
  m_szStep = "StartEstimate";
  ++m_iStepNumber;
  // Marks where lit measurements begin, so the plausibility check leaves out the dark steps, whose
  // levels say nothing about gain.
  if (!m_bLightOff && m_iFirstLightStep < 0) m_iFirstLightStep = m_iStepNumber;
  for (int attempt = 1; attempt <= kMaxTries; ++attempt) {
    // Step 0 already has its tables from the constructor.
    if (m_iStepNumber > 0) {
      const int added = AddNewSets();
      if (added != 0) return added;
    }
    // FullCalibration clears both flags, so its first try measures the start values unchanged. The
    // later tries react to the measurement before them.
    if (m_bLightOff && (m_bTooDark || m_bTooBright)) {
      CGainOffset& v = *m_pGainOffset[m_iStepNumber];
      // A measurement can be too dark on one camera and too bright on another: then the
      // raise and the lowering both apply, in that order.
      for (int c = 0; c < v.Count(); ++c)
        for (CGainOffset::Group g : {CGainOffset::kRed, CGainOffset::kGreen, CGainOffset::kBlue, CGainOffset::kMono}) {
          short& gain = v.At(c, g, CGainOffset::kEvenGain);
          short& offset = v.At(c, g, CGainOffset::kEvenOffset);
          if (m_bTooDark) {
            // The cap shortens the last raise: 210 becomes 220, not 230.
            gain = static_cast<short>(std::min(gain + 20, 220));
            offset = static_cast<short>(std::min(offset + 20, 220));
          }
          // With both flags set, 190 goes to 210 and back to 190, while 210 stops at 220 and ends
          // at 200.
          if (m_bTooBright) {
            gain = static_cast<short>(std::max(gain - 20, 100));
            offset = static_cast<short>(std::max(offset - 20, 100));
          }
          v.At(c, g, CGainOffset::kOddGain) = gain;
          v.At(c, g, CGainOffset::kOddOffset) = offset;
        }
    }
    const int result = Measure("Gain/Offset Start Estimate");
    if (result != 0 || m_bAbort) return result;
    Callback();
    if (!m_bLightOff) return 0;
    if (attempt == kMaxTries) {
      Log_Msg("Start Estimate: Max number of tries used", true);
      return kFailed;
    }
    if ((!m_bTooDark && !m_bTooBright) || m_bAllInWishedRange) return 0;
    // A retry takes a new step, so the values and levels of the failed try stay on record.
    ++m_iStepNumber;
  }
  return 0;
}

// Makes one proportional correction from the previous step's levels. Two measured steps are needed
// before SecondEstimate can draw a line, and this provides the second.
int CCisGainOffsetCalibration::FirstEstimate() {
  ++m_iStepNumber;
  m_szStep = "FirstEstimate";
  const int added = AddNewSets();
  if (added != 0) return added;
  const int previous = m_iStepNumber - 1;
  const CGainOffsetResult& measured = *m_pResult[previous];
  for (int pass : Passes()) {
    const int firstColour = pass == 0 ? 0 : 3, lastColour = pass == 0 ? 2 : 3;
    for (int c = 0; c < std::min(CameraCount(), measured.Cameras()); ++c) {
      // One gain serves the whole pass, so its brightest colour decides the gain step and its
      // darkest black the offset step. The start values lie at or beyond the ends of the 0 to 255
      // range, so the first colour replaces them.
      double maxLevel = 0.0, minBlack = 256.0;
      for (int colour = firstColour; colour <= lastColour; ++colour) {
        maxLevel = std::max(maxLevel, measured.Level(c, colour));
        minBlack = std::min(minBlack, measured.Black(c, colour));
      }
      // A highest level of 185 with divisor 4 gives (225 - 185) / 4 = 10 more gain; 245 gives 5
      // less. The lower bound of 1 prevents a division by zero.
      const int gainStep = static_cast<int>((kWhite - maxLevel) / std::max(m_iEstimateDivisor, 1));
      // A quarter of the distance: a darkest black of 7 gives 0.25 * 8 = 2.
      const int offsetStep = static_cast<int>(0.25 * (kBlack - minBlack));
      if (m_bLightOff) {
        SetOffset(m_iStepNumber, c, pass, Offset(m_iStepNumber, c, pass) + offsetStep);
      } else {
        SetGain(m_iStepNumber, c, pass, std::min(Gain(m_iStepNumber, c, pass) + gainStep, 255));
      }
    }
  }
  const int result = Measure("Gain/Offset First Estimate");
  Callback();
  return result;
}

// Draws a line through the last two steps and takes the value where it meets the target. The dark
// stage does this once; the lit stage repeats it until the levels are in range or the tries run
// out.
int CCisGainOffsetCalibration::SecondEstimate() {
  m_szStep = "SecondEstimate";
  for (int attempt = 1; attempt <= kMaxTries; ++attempt) {
    ++m_iStepNumber;
    const int added = AddNewSets();
    if (added != 0) return added;
    // The two steps before the new one supply the line, so a run with a single earlier step fails
    // here.
    const int a = m_iStepNumber - 2, b = m_iStepNumber - 1;
    if (a < 0) return kFailed;
    for (int pass : Passes()) {
      const int firstColour = pass == 0 ? 0 : 3, lastColour = pass == 0 ? 2 : 3;
      for (int c = 0; c < CameraCount(); ++c) {
        // A colour whose two steps have equal values or levels gives no line to follow:
        // it is left out, and a camera without any estimate keeps the step's value.
        bool estimated = false;
        if (m_bLightOff) {
          const double oA = Offset(a, c, pass), oB = Offset(b, c, pass);
          double value = 0.0;
          for (int colour = firstColour; colour <= lastColour; ++colour) {
            const double bA = m_pResult[a]->Black(c, colour), bB = m_pResult[b]->Black(c, colour);
            if (oB == oA || bB == bA) continue;
            // Offsets 160 and 164 with blacks 7 and 11 have slope 1, so the estimate is (15 - 7) /
            // 1 + 160 = 168.
            const double estimate = (kBlack - bA) / ((bB - bA) / (oB - oA)) + oA;
            if (!std::isfinite(estimate)) continue;
            // The highest estimate wins, so that the colour needing the most offset also reaches
            // the target. The first usable one replaces the start value but is held at 0 or above.
            value = estimated ? std::max(value, estimate) : std::max(0.0, estimate);
            estimated = true;
          }
          if (estimated) SetOffset(m_iStepNumber, c, pass, Rounded(std::min(value, 255.0)));
          continue;
        }
        const double gA = Gain(a, c, pass), gB = Gain(b, c, pass);
        // Starts above the 255 a gain can reach, so the lowest estimate among the colours replaces
        // it and the brightest colour is not driven past the target.
        double old = 500.0;
        for (int colour = firstColour; colour <= lastColour; ++colour) {
          const double lA = m_pResult[a]->Level(c, colour), lB = m_pResult[b]->Level(c, colour);
          double estimate = 0.0;
          // A clipped level hides how far above the target it really is, so the gain just steps
          // back by 10 from the clipped step, or from the lower gain if both are clipped.
          if (lA > kSaturated && lB > kSaturated) {
            estimate = std::min(gA, gB) - 10;
          } else if (lA > kSaturated) {
            estimate = gA - 10;
          } else if (lB > kSaturated) {
            estimate = gB - 10;
          } else if (gA == gB) {
            // Equal gains give no slope, so the gain moves by 5 according to which side of 215 the
            // last level lies.
            estimate = lB < 215 ? gB + 5 : lB > 215 ? gB - 5 : gB;
          } else {
            if (lB == lA) continue;
            // The slope is enlarged by how far the last level is below the target, which shortens
            // the move. Gains 15 and 25 with levels 145 and 185 have slope 4, enlarged by 1.178 to
            // 4.71, giving about 32 where the plain line gives 35.
            estimate = gA + (kWhite - lA) / (((lB - lA) / (gB - gA)) * ((kWhite - lB) / kWhite + 1));
          }
          if (!std::isfinite(estimate)) continue;
          old = std::min(old, estimate);
          estimated = true;
        }
        if (!estimated) continue;
        old = std::min(old, 255.0);
        // May throw tNoGainsInList, which passes through this method and is caught in
        // FullCalibration or RunForThread.
        const double fresh = CheckIfNewGainValueMakesSenseWithPreviousResults(c, firstColour, lastColour, old);
        char line[128];
        if (m_bOldEstimate) {
          SetGain(m_iStepNumber, c, pass, Rounded(old));
          std::snprintf(line, sizeof line, "iCamera %d - Old est: %d (new est: %d)", c, Rounded(old), Rounded(fresh));
        } else {
          // A value of 255 has hit the clamp and 500 means that no estimate was found; both give
          // way to the two-step estimate.
          const double value = fresh < 255.0 ? fresh : old;
          SetGain(m_iStepNumber, c, pass, Rounded(value));
          std::snprintf(line, sizeof line, "iCamera %d - New est: %d (old est: %d)", c, Rounded(value), Rounded(old));
        }
        m_szLine = line;
        Log_Msg(m_szLine.c_str(), true);
      }
    }
    const int result = Measure("Gain/Offset Second Estimate");
    if (result != 0 || m_bAbort) return result;
    Callback();
    if (m_bLightOff) return 0;
    if (m_bAllInWishedRange) return 0;
    if (attempt == kMaxTries) {
      Log_Msg("Second Estimate: Max number of tries used", true);
      return kFailed;
    }
  }
  return 0;
}

// Estimates the gain from the whole lit history instead of the last two steps. For each colour it
// picks the steps closest to the target from below and above, and it returns the lowest gain
// found, held to 0 to 255, or 500 if there was no finite estimate.
double CCisGainOffsetCalibration::CheckIfNewGainValueMakesSenseWithPreviousResults(int camera, int firstColour,
                                                                                     int lastColour, double old) {
  (void)old;
  if (firstColour > 3) {
    firstColour = 3;
    Log_Msg("iColor_Min > 3", true);
  } else if (firstColour < 0) {
    firstColour = 0;
    Log_Msg("iColor_Min < 0", true);
  }
  lastColour = std::clamp(lastColour, firstColour, 3);
  const int pass = firstColour == 3 ? 1 : 0;
  const int from = std::max(m_iFirstLightStep, 0);
  // The current step is left out because it has been opened but not yet measured.
  const int to = std::min(m_iStepNumber - 1, m_iMaxSets - 1);
  char cell[64];
  // The pointers are tested before the camera counts are read through them.
  const auto usable = [this, camera](int s) {
    return camera >= 0 && m_pGainOffset[s] && m_pResult[s] && camera < m_pResult[s]->Cameras() && camera < m_pGainOffset[s]->Count();
  };
  for (int s = from; s <= to; ++s) {
    if (!usable(s)) continue;
    std::snprintf(cell, sizeof cell, "iCamera: %d, Gain: %d, Levels: ", camera, Gain(s, camera, pass));
    m_szLine = cell;
    for (int colour = firstColour; colour <= lastColour; ++colour) {
      std::snprintf(cell, sizeof cell, ", %6.2f", m_pResult[s]->Level(camera, colour));
      m_szLine += cell;
    }
    Log_Msg(m_szLine.c_str(), true);
  }
  double best = 500.0;
  for (int colour = firstColour; colour <= lastColour; ++colour) {
    // 0 OL and 1 TL (the highest and next gains below the target), 2 OH and 3 TH (the
    // lowest and next gains above it).
    for (auto& list : m_Candidates) list.clear();
    std::vector<tCandidate>& OL = m_Candidates[0];
    std::vector<tCandidate>& TL = m_Candidates[1];
    std::vector<tCandidate>& OH = m_Candidates[2];
    std::vector<tCandidate>& TH = m_Candidates[3];
    for (int s = from; s <= to; ++s) {
      if (!usable(s)) continue;
      const double l = m_pResult[s]->Level(camera, colour);
      const tCandidate step{Gain(s, camera, pass), s};
      const int g = step.gain;
      // Keeps the two highest gains that stayed below the target. Gains 15, 30 and 22 in that
      // order leave OL at 30 and TL at 22.
      if (l < kWhite) {
        if (OL.empty()) {
          OL = {step};
        } else if (TL.empty()) {
          if (g < OL[0].gain) {
            TL = {step};
          } else {
            TL = OL;
            OL = {step};
          }
        } else if (g >= OL[0].gain) {
          TL = OL;
          OL = {step};
        } else if (g >= TL[0].gain) {
          TL = {step};
        }
      } else if (l > kWhite) {
        // Mirrors the branch above with the two lowest gains. Gains 60, 50 and 55 in that order
        // leave OH at 50 and TH at 55.
        if (OH.empty()) {
          OH = {step};
        } else if (TH.empty()) {
          if (OH[0].gain < g) {
            TH = {step};
          } else {
            TH = OH;
            OH = {step};
          }
        } else if (g > TH[0].gain) {
          // Above both: not used.
        } else if (g == TH[0].gain || g < OH[0].gain) {
          TH = OH;
          OH = {step};
        } else {
          TH = {step};
        }
      }
    }
    std::snprintf(cell, sizeof cell, "color: %d - TLG: %d, OLG: %d, OHG: %d, THG: %d, ", colour,
                  TL.empty() ? 500 : TL[0].gain, OL.empty() ? 500 : OL[0].gain, OH.empty() ? -1 : OH[0].gain,
                  TH.empty() ? -1 : TH[0].gain);
    Log_Msg(cell, true);
    double estimate = 0.0;
    // Steps on both sides of the target allow interpolation. With one side alone the line is
    // extended from its two nearest steps, or the gain moves by 10 if there is just one.
    if (!OL.empty() && !OH.empty()) {
      estimate = InterExtraPolate(camera, colour, firstColour, OL[0].step, OH[0].step);
    } else if (!OL.empty()) {
      estimate = !TL.empty() ? InterExtraPolate(camera, colour, firstColour, TL[0].step, OL[0].step) : OL[0].gain + 10;
    } else if (!OH.empty()) {
      estimate = !TH.empty() ? InterExtraPolate(camera, colour, firstColour, OH[0].step, TH[0].step) : OH[0].gain - 10;
    } else {
      Log_Msg("No gains in list, impossible", true);
      // Without a step to work from there is no gain to suggest, so the exception ends the run as
      // failed.
      throw tNoGainsInList{};
    }
    if (std::isfinite(estimate)) best = std::min(best, estimate);
  }
  // The 500 is returned unclamped, because clamped to 255 it would look like a real estimate.
  return best < 500.0 ? std::clamp(best, 0.0, 255.0) : best;
}

// Finds the gain at which the line through two measured steps reaches 225.
double CCisGainOffsetCalibration::InterExtraPolate(int camera, int colour, int gainColour, int stepA,
                                                   int stepB) const {
  const int pass = gainColour == 3 ? 1 : 0;
  const double lA = m_pResult[stepA]->Level(camera, colour), lB = m_pResult[stepB]->Level(camera, colour);
  const double gA = Gain(stepA, camera, pass), gB = Gain(stepB, camera, pass);
  // Gains 20 and 40 with levels 185 and 235 give 40 * 20 / 50 + 20 = 36. The line is used if the
  // levels differ enough to divide by and neither is clipped at the top.
  if (std::abs(lB - lA) >= 0.0001 && std::max(lA, lB) <= 254.999) return (kWhite - lA) * (gB - gA) / (lB - lA) + gA;
  // Two clipped or equal levels give no direction, so the gain drops to 15 below the lower one. If
  // just step B is clipped, the midpoint is taken instead: gains 40 and 60 give 50. The order of
  // the two steps therefore matters.
  if (!(lA < 254.999 && lB > 254.999)) return std::min(gA, gB) - 15;
  return (gA + gB) / 2;
}

// Checks single pixels where the estimates used levels per camera. Cameras with pixels too near
// either end are moved by 2 and scanned again, and rescan tells the caller to call once more.
int CCisGainOffsetCalibration::TestEstimate(bool& rescan) {
  m_szStep = "TestEstimate";
  rescan = false;
  ++m_iStepNumber;
  if (m_iStepNumber > 49) {
    m_bCalibrationFailed = true;
    Log_Msg("ERROR: Too many rescans.", true);
    return kFailed;
  }
  int result = AddNewSets();
  if (result != 0) return result;
  // Cleared on every call, so the counts describe the latest test.
  std::memset(m_iCameraErrors, 0, sizeof m_iCameraErrors);
  for (int pass : Passes()) {
    const char* name = pass == 0 ? "RGB" : "MONO";
    const int firstColour = pass == 0 ? 0 : 3, lastColour = pass == 0 ? 2 : 3;
    for (int c = 0; c < std::min(CameraCount(), kCameras); ++c) {
      // Without a profile these values pass both tests below, and no gain or offset is changed.
      int iMax = 0, iMin = 255;
      if (m_pLPF) {
        // The camera's pixels run from its own edge up to the next one, cut to the length of the
        // profile.
        const int first = std::max(m_iCameraEdge[c], 0), end = std::min(m_iCameraEdge[c + 1], m_pLPF->m_iSize);
        for (int colour = firstColour; colour <= lastColour; ++colour) {
          const std::uint8_t* profile = m_pLPF->m_pData[colour];
          for (int p = first; p < end && profile != nullptr; ++p) {
            iMax = std::max<int>(iMax, profile[p]);
            iMin = std::min<int>(iMin, profile[p]);
          }
        }
      }
      char line[96];
      if (!m_bLightOff) {
        if (iMax <= kWishedMaxSpike) {
          Log_Msg_Int("iMax < WISHED_MAX_SPIKE_LEVEL", iMax);
          continue;
        }
        SetGain(m_iStepNumber, c, pass, Gain(m_iStepNumber, c, pass) - 2);
        std::snprintf(line, sizeof line, "Decrease gain Camera %c (%s)", Letter(c), name);
        Log_Msg(line, true);
        rescan = true;
        // A gain of 1 becomes -1 and fails, while 2 becomes 0 and is still accepted.
        if (Gain(m_iStepNumber, c, pass) < 0) {
          rescan = false;
          ++m_iCameraErrors[c];
          m_bCalibrationFailed = true;
          Log_Msg("ERROR: Gain too low", true);
          Log_Msg_Int("iCamera", c);
          Log_Msg_Int("m_Gain", Gain(m_iStepNumber, c, pass));
          result = kFailed;
        }
      } else {
        if (iMin > kWishedMinSpike) continue;
        SetOffset(m_iStepNumber, c, pass, Offset(m_iStepNumber, c, pass) + 2);
        std::snprintf(line, sizeof line, "Increase Offset Camera %c (%s)", Letter(c), name);
        Log_Msg(line, true);
        rescan = true;
        // An offset of 248 may still go to 250; 249 becomes 251 and fails.
        if (Offset(m_iStepNumber, c, pass) > kMaxOffset) {
          rescan = false;
          ++m_iCameraErrors[c];
          m_bCalibrationFailed = true;
          Log_Msg("ERROR: Offset too high", true);
          Log_Msg_Int("iCamera", c);
          Log_Msg_Int("m_Offset", Offset(m_iStepNumber, c, pass));
          result = kFailed;
        } else {
          Log_Msg_Int("iMin > WISHED_MIN_SPIKE_LEVEL", iMin);
        }
      }
    }
  }
  // Tested after the loops, so the log names each failing camera and not just the first.
  if (result != 0) {
    Log_Msg_Int("iReturnErrNo", result);
    return result;
  }
  if (rescan) {
    result = DoScanning();
    if (result != 0) {
      Log_Msg_Hex("Error in DoScanning", result);
      return result;
    }
    if (m_bAbort) return 0;
    Log_Msg("Gain/Offset Test Estimate", true);
    m_pGainOffset[m_iStepNumber]->LogValues(m_pScanner->IsCISScanner());
    if (m_bLightOff) Log_Msg("Light Off", true);
    // The levels go into m_TestResult, not into the step's own result, and serve the log here. The
    // next round judges the pixel profile again.
    GetIntensities(&m_TestResult);
    m_TestResult.LogValues(m_pScanner);
    return 0;
  }
  Log_Msg("No more rescans", true);
  // Nothing was changed, so the step opened for this call is given back and m_iStepNumber again
  // names the values last scanned.
  --m_iStepNumber;
  if (m_bLightOff) return 0;
  // The copy is made before the gain limit is checked, so the caller receives the values even if
  // the check below fails. An existing object is overwritten, a null one is created.
  if (m_ppFinalGainOffset != nullptr) {
    if (*m_ppFinalGainOffset == nullptr) *m_ppFinalGainOffset = new CGainOffset(CameraCount());
    (*m_ppFinalGainOffset)->Copy(m_pGainOffset[m_iStepNumber].get());
  }
  for (int pass : Passes()) {
    const CGainOffset::Group g = PassColour(pass);
    for (int c = 0; c < CameraCount(); ++c) {
      const int even = m_pGainOffset[m_iStepNumber]->At(c, g, CGainOffset::kEvenGain);
      const int odd = m_pGainOffset[m_iStepNumber]->At(c, g, CGainOffset::kOddGain);
      // Even and odd are both held to the limit of the pass, and the larger is logged.
      if (even <= m_byMaxGain[pass] && odd <= m_byMaxGain[pass]) continue;
      ++m_iCameraErrors[c];
      m_bCalibrationFailed = true;
      Log_Msg("ERROR: Gain too high", true);
      Log_Msg_Int("iCamera", c);
      Log_Msg_Int("m_Gain", std::max(even, odd));
      result = kFailed;
    }
  }
  return result;
}

// ---- Thread routines ----------------------------------------------------------------------

namespace {

// Runs one operation for a host thread: nothing may leave the routine, so every exception
// is the calibration's failure.
unsigned long RunForThread(void* start, int (*run)(CCisGainOffsetCalibration&)) {
  auto* record = static_cast<tCisGainOffsetThreadStart*>(start);
  // Without a record there is nowhere to report a result.
  if (record == nullptr) return 0;
  int result = CCisGainOffsetCalibration::kFailed;
  if (record->engine != nullptr) {
    try {
      result = run(*record->engine);
    } catch (...) {
      record->engine->m_bCalibrationFailed = true;
      result = CCisGainOffsetCalibration::kFailed;
    }
  }
  // The result is stored before running is cleared, the order needed by a host that waits for
  // running to drop and then reads the result. The routine's own return value is 0 in either case.
  record->result = result;
  record->running = false;
  return 0;
}

}  // namespace

// Runs this stage alone, without the reset FullCalibration makes, so it continues from the step
// number and flags the engine holds.
extern "C" unsigned long Thread_CisGainOffsetCalibration(void* start) {
  return RunForThread(start, [](CCisGainOffsetCalibration& e) { return e.StartEstimate(); });
}
extern "C" unsigned long Thread_CisGainOffsetCalibration_FirstEstimate(void* start) {
  return RunForThread(start, [](CCisGainOffsetCalibration& e) { return e.FirstEstimate(); });
}
extern "C" unsigned long Thread_CisGainOffsetCalibration_SecondEstimate(void* start) {
  return RunForThread(start, [](CCisGainOffsetCalibration& e) { return e.SecondEstimate(); });
}
extern "C" unsigned long Thread_CisGainOffsetCalibration_TestEstimate(void* start) {
  return RunForThread(start, [](CCisGainOffsetCalibration& e) {
    // Makes a single pass; the wish for a rescan stays local and is not reported in the record.
    bool rescan = false;
    return e.TestEstimate(rescan);
  });
}
extern "C" unsigned long Thread_CisGainOffsetCalibration_FullCalibration(void* start) {
  return RunForThread(start, [](CCisGainOffsetCalibration& e) { return e.FullCalibration(); });
}
extern "C" unsigned long Thread_CisGainOffset_Scan(void* start) {
  return RunForThread(start, [](CCisGainOffsetCalibration& e) {
    // Step 0 has its tables from the constructor, so a lone scan needs no AddNewSets. An abort
    // left from an earlier run is cleared as well.
    e.m_iStepNumber = 0;
    e.m_bAbort = false;
    return e.DoScanning();
  });
}
