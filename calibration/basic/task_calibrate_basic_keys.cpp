// The result keys of the basic calibration task: one section named after the task, one
// key per measured value, each value a short text with its limits and a verdict, so a
// service engineer can read the file without tools. Trailing spaces in a key line the
// keys of a group up and belong to the key.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>

#include "calibration/basic/task_calibrate_basic.h"
#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/gain_offset.h"

namespace {

// The index is the channel number that SaveGainOffsetResult also casts to CGainOffset::Group, so
// the order must not change. Names are filled up to five characters with underscores because more
// of the key follows them.
const char* const kChannel[4] = {"Red__", "Green", "Blue_", "Gray_"};
// Filled up with spaces instead, since these names end their keys.
const char* const kLightChannel[3] = {"Red  ", "Green", "Blue "};
// Indexed by parity: 0 is odd and 1 is even, matching the choice of gain and offset index in
// SaveGainOffsetResult.
const char* const kOddEven[2] = {"Odd_", "Even"};
const char kPatchChannel[4] = {'R', 'G', 'B', 'M'};
// The light-profile statistics' values begin in this column.
constexpr std::size_t kValueColumn = 59;

// Numbers as a text stream writes them: integers in decimal, doubles with up to six
// significant digits.
template <typename T>
std::string Stream(T value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

std::string Pair(double low, double high) { return Stream(low) + " " + Stream(high); }

// A key of 50 characters gets 9 spaces, one of 59 or more gets none. The comparison comes first
// because the unsigned subtraction would wrap round to a huge length for a longer key.
std::string Alignment(const std::string& key) {
  return std::string(key.size() < kValueColumn ? kValueColumn - key.size() : 0, ' ');
}

// High byte first: the bytes 0x01 0x2C give 256 + 44 = 300.
int Be16(const unsigned char* p) { return p[0] << 8 | p[1]; }

}  // namespace

// Without a result file the call does nothing, so the callers need no check of their own before
// writing.
void CTaskCalibrateBasic::Write(const char* key, const char* value) {
  if (m_pSaveResult != nullptr) m_pSaveResult->Write(m_sTaskName.c_str(), key, value);
}

void CTaskCalibrateBasic::WriteF(const char* key, const char* format, ...) {
  // A longer text is cut to 1023 characters and still terminated. The finished text goes on as a
  // plain value, so a percent sign in it is not formatted again.
  char value[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(value, sizeof value, format, args);
  va_end(args);
  Write(key, value);
}

bool CTaskCalibrateBasic::GraySupported() {
  // Only the value 2 rules gray out; 0 counts as supported.
  return m_pScanner != nullptr && m_pScanner->m_InquiryPages.GetUInt8(0xC1, 8, 0) != 2;
}

// Writes the counts first, then the keys of each mode, then those of the whole task, and the
// light-profile statistics last. Gain, offset, current and start/stop values are read back from
// the scanner, so each mode has to be selected before its savers run. The early return for a
// failed selection therefore also drops the task-wide keys and the statistics.
void CTaskCalibrateBasic::SaveResultSpecial() {
  if (m_pSaveResult == nullptr || m_pScanner == nullptr) return;
  CScanner& s = *m_pScanner;
  const int modes = static_cast<int>(m_Modes.size());
  WriteF("UseModeCount", "%d", modes);
  for (int i = 0; i < modes; ++i) {
    char key[32];
    // The key carries the position in m_Modes and the value carries the resolution.
    std::snprintf(key, sizeof key, "UseMode%d    ", i);
    WriteF(key, "%4d", m_Modes[static_cast<std::size_t>(i)]);
  }
  Write("CameraCount ", Stream(m_iCameraCount).c_str());
  Clock().SleepMs(500);

  const bool gray = GraySupported();
  for (int i = 0; i < modes; ++i) {
    const int dpi = m_Modes[static_cast<std::size_t>(i)];
    // A mode that cannot be selected ends the keys here.
    if (RealError(s.Cis_SelectMode(dpi)) != 0) return;
    SaveGainOffsetResult(i, false);
    SaveLightCurrentResult(dpi);
    if (gray) {
      SaveGainOffsetResult(i, true);
      SavePanchromaticLightCurrentResult(dpi);
    }
    SaveStartStopResult(dpi);
    // The address is formed only for a valid slot; for a null pointer the saver writes nothing.
    SaveMaxProfileLevelResult(dpi, m_pResults && CResults_BasicCalibration::ValidSlot(i)
                                       ? &m_pResults->m_MaxProfileLevel[i]
                                       : nullptr);
    if (m_pResults)
      for (int r = 0; r < CResults_BasicCalibration::kSlots; ++r)
        if (m_pResults->m_iSlotResolution[r] == dpi) SaveWhiteBlackPatchValues(r);
  }

  // Taken directly and not through PCAided(), which would build an object just for saving. It can
  // be null here, hence the checks below.
  CPCAidedBasicCalibration* o = m_pPCAidedBasicCalibration.get();
  const int cameras = std::clamp(m_iCameraCount, 0, CPCAidedBasicCalibration::kCameras);
  if (m_Settings.m_bReducedIntensityCheck) {
    const bool found = o != nullptr && o->m_bReducedIntensityFound;
    Write("ReducedIntensityCheck             ", found ? "Failed" : "OK");
    Write("ReducedIntensityCheck_Limit       ", Stream(m_Settings.m_dReducedIntensityCheck_Limit).c_str());
    Write("ReducedIntensityCheck_SaveDontFail", m_Settings.m_bReducedIntensityDontFail ? "TRUE" : "FALSE");
    // Bounded by kModes as well, because the level arrays have room for that many modes only.
    for (int i = 0; i < modes && i < CPCAidedBasicCalibration::kModes; ++i) {
      char key[48];
      std::snprintf(key, sizeof key, "MaxError_UseMode_%d ", m_Modes[static_cast<std::size_t>(i)]);
      std::string value;
      for (int c = 0; c < cameras; ++c) {
        char part[32];
        const int level = o != nullptr ? o->m_ucReducedIntensityLevel[i][c] : 0;
        const bool negative = o != nullptr && o->m_bReducedIntensityMode[i][c];
        // One fixed-width entry per camera: level 7 with the flag set reads "  7(-) ", without it
        // "  7(+) ".
        std::snprintf(part, sizeof part, "%3d(%s) ", level, negative ? "-" : "+");
        value += part;
      }
      char limit[32];
      // The cast drops the fraction, so the small addition keeps a limit that sits just under a
      // whole number from losing one: 4.9999999999 is shown as 5, not 4.
      std::snprintf(limit, sizeof limit, "  (<=%d)", static_cast<int>(m_Settings.m_dReducedIntensityCheck_Limit + 1e-9));
      value += limit;
      Write(key, value.c_str());
    }
  }

  // These keys need both this scanner family and a first-line calibration held by the object.
  if (s.GetSoftwareScannerFamily() == 11 && o != nullptr && o->m_pFirstLineCalibration) {
    const CZ4CalibrateFirstLine& f = *o->m_pFirstLineCalibration;
    WriteF("FirstScanLine", "%.4f\t(%.2f<x<%.2f) %s", f.m_dOffset, f.GetLimit_Min(), f.GetLimit_Max(),
           f.InsideLimit() ? "OK" : "Failed");
    WriteF("FirstScanLine_Slant", "%.4fPix\t(%.2f<x<%.2f) %s", f.m_dSlant, 0.0, 10000.0, "OK");
  }

  const bool levelCheck = m_Settings.m_bCheckLightProfileLevelAfterAnalogCalibrationIsComplete;
  Write("CheckLightProfileLevelAfterAnalogCalibrationIsComplete", levelCheck ? "enabled" : "disabled");
  // -1 means that no level test result is there, and missing results are treated alike. It has to
  // be excluded before the bits are read, since -1 has each bit set and would name each camera as
  // failed.
  const int mask = m_pResults ? m_pResults->m_iLightProfileLevelFailedCameras : -1;
  if (levelCheck && mask != -1) {
    WriteF("CheckLightProfileLevelNumberOfParts", "%d", m_Settings.m_iCheckLightProfileLevelNumberOfParts);
    WriteF("MinAllowedLightProfileLevelAfterAnalogCalibration", "%d",
           m_Settings.m_iMinAllowedLightProfileLevelAfterAnalogCalibration);
    WriteF("MinAllowedLightProfileLevelAfterAnalogCalibrationAtEdges", "%d",
           m_Settings.m_iMinAllowedLightProfileLevelAfterAnalogCalibrationAtEdges);
    WriteF("MaxAllowedLightProfileLevelAfterAnalogCalibration", "%d",
           m_Settings.m_iMaxAllowedLightProfileLevelAfterAnalogCalibration);
    std::string failed, passed;
    for (int c = 0; c < cameras; ++c) {
      // Bit c belongs to the camera with the letter 'A' + c. With four cameras a mask of 5 gives
      // failed "A, C" and passed "B, D".
      std::string& list = (mask >> c & 1) != 0 ? failed : passed;
      if (!list.empty()) list += ", ";
      list += static_cast<char>('A' + c);
    }
    // The FAILED key is left out for a mask of 0, and the OK key when no camera passed, so neither
    // list is written empty.
    if (mask != 0) Write("LightProfileLevelAfterAnalogCalibration_Camera_FAILED", failed.c_str());
    if (!passed.empty()) Write("LightProfileLevelAfterAnalogCalibration_Camera_OK", passed.c_str());
  } else {
    Write("LightProfileLevelAfterAnalogCalibration", "NOT TESTED");
  }

  WriteF("LightProfileMethod", "%d", m_Settings.m_iLightProfileMethod);
  WriteF("DoLightProfileCalibrationOnly", "%d", m_Settings.m_bDoLightProfileCalibrationOnly ? 1 : 0);
  WriteF("DoAnalogCalibrationOnly", "%d", m_Settings.m_bDoAnalogCalibrationOnly ? 1 : 0);
  WriteF("DontLensCorrection", "%d", m_Settings.m_bDontLensCorrection ? 1 : 0);
  WriteF("DisableLightProfileScansFiltering", "%d", m_Settings.m_bDisableLightProfileScansFiltering ? 1 : 0);
  if (!m_Settings.m_sLoadPath.empty()) WriteF("LoadPath", "%s", m_Settings.m_sLoadPath.c_str());
  const int bad = m_pResults ? m_pResults->m_iLightProfileBadCount : 0;
  const int warning = m_Settings.m_iLightProfileBadWarningCount;
  // The warning count itself still passes: with a limit of 2, a count of 2 reads "2 (< 2): OK" and
  // 3 reads "3 (> 2): Failed".
  WriteF("LightProfileBadWarningCount", "%d (%c %d): %s", bad, bad > warning ? '>' : '<', warning,
         bad > warning ? "Failed" : "OK");
  // This runs outside the mode loop because it uses stored results and settings only and needs no
  // mode selected.
  for (int i = 0; i < modes; ++i) SaveLightProfileResult(i);
}

// Writes the gain and offset that the scanner holds now, so mode i must already be selected. The
// index serves only to name the resolution and to find the recorded values; with gray set, channel
// 3 alone is written.
void CTaskCalibrateBasic::SaveGainOffsetResult(int i, bool gray) {
  if (m_pScanner == nullptr) return;
  CScanner& s = *m_pScanner;
  const bool graySupported = GraySupported();
  if (!graySupported && gray) return;
  const int cameras = std::clamp(m_iCameraCount, 0, CPCAidedBasicCalibration::kCameras);
  // Sized for at least one camera even when the count is 0; the loops below then write no key.
  CGainOffset current(std::max(cameras, 1));
  if (s.CIS_GetGainOffset(&current) != 0) {
    Log_Msg("Error: CIS_GetGainOffset failed in SaveGainOffsetResult", true);
    return;
  }
  // Stays null when the slot has no recorded values, which the gain text below reports as not
  // calibrated.
  std::unique_ptr<CGainOffset> recorded;
  if (m_pResults && CResults_BasicCalibration::ValidSlot(i) && m_pResults->m_pGainOffset[i] != nullptr) {
    recorded = std::make_unique<CGainOffset>(std::max(cameras, 1));
    recorded->Copy(m_pResults->m_pGainOffset[i]);
  }
  const bool internal = m_pPCAidedBasicCalibration && m_pPCAidedBasicCalibration->m_bSoftwareGainOffsetUsed;
  const bool cis = s.IsCISScanner();
  // Channel range of this call: 3 to 3 for gray, 0 to 0 for colour with software gain, where one
  // value stands for the colours, and otherwise 0 to 2, or to 3 with gray support.
  int first = 0, last = graySupported ? 3 : 2;
  if (gray) {
    first = last = 3;
  } else if (internal) {
    last = 0;
  }
  // A CIS scanner gets a single pass that reads the odd entries, and its keys carry no odd or even
  // part.
  const int parities = cis ? 1 : 2;
  // An index outside m_Modes falls back to the scanner's physical resolution, so the key still
  // names one.
  const int dpi = i >= 0 && i < static_cast<int>(m_Modes.size()) ? m_Modes[static_cast<std::size_t>(i)]
                                                                 : s.GetPhysicalResolution();
  for (int c = 0; c < cameras; ++c)
    for (int ch = first; ch <= last; ++ch)
      for (int p = 0; p < parities; ++p)
        for (int g = 0; g < 2; ++g) {
          std::string key = "Resolution" + std::to_string(dpi) + "_Camera" + std::to_string(c);
          // Each variant adds six characters, so the keys stay lined up. Software gain at 300 dpi
          // on camera 0 gives "Resolution300_Camera0_Color_Gain  ".
          key += internal ? (ch == 3 ? "_Gray_" : "_Color") : std::string("_") + kChannel[ch];
          if (!cis) key += std::string("_") + kOddEven[p];
          key += g == 0 ? "_Gain  " : "_Offset";
          const auto group = static_cast<CGainOffset::Group>(ch);
          const auto index = static_cast<CGainOffset::Index>(
              g == 0 ? (p == 0 ? CGainOffset::kOddGain : CGainOffset::kEvenGain)
                     : (p == 0 ? CGainOffset::kOddOffset : CGainOffset::kEvenOffset));
          const int value = current.At(c, group, index);
          // Only a gain under software gain control gets a verdict; offsets and other gains are
          // written as bare numbers.
          if (g == 0 && internal) {
            if (!recorded) {
              WriteF(key.c_str(), "%3d: not calibrated", value);
            } else {
              const int limit = ch == 3 ? m_Settings.m_iMaxGainGray : m_Settings.m_iMaxGainColor;
              // The verdict compares the scanner's value with the limit, and the recorded value is
              // only shown beside it. A value of 130, recorded 128 and limit 120 gives "130 /128
              // (> 120): failed"; exactly 120 passes.
              const bool over = value > limit;
              WriteF(key.c_str(), "%3d /%3d (%c %d): %s", value, recorded->At(c, group, index), over ? '>' : '<', limit,
                     over ? "failed" : "OK");
            }
          } else {
            WriteF(key.c_str(), "%3d", value);
          }
        }
}

void CTaskCalibrateBasic::SaveLightCurrentResult(int dpi) {
  if (m_pScanner == nullptr || !m_pScanner->m_InquiryPages.GetFlag(0xC1, 151, 0, false)) return;
  // Room for eight cameras of 8 bytes each. The zero fill gives bytes the scanner does not set a
  // defined value.
  unsigned char currents[64] = {};
  if (m_pScanner->GetLightCurrent(currents) != 0) {
    Log_Msg("Error: GetLigthCurrent failed in SaveLightCurrentResult", true);
    return;
  }
  const int cameras = std::clamp(m_iCameraCount, 0, CPCAidedBasicCalibration::kCameras);
  for (int c = 0; c < cameras; ++c)
    for (int ch = 0; ch < 3; ++ch) {
      const std::string key = "Resolution" + std::to_string(dpi) + "_Camera" + std::to_string(c) + "_LightCurrent_" +
                              kLightChannel[ch];
      // Each camera takes 8 bytes, of which the first three 16-bit values are written. Green of
      // camera 1 starts at 8 + 2 = 10.
      WriteF(key.c_str(), "%5d", Be16(currents + 8 * c + 2 * ch));
    }
}

void CTaskCalibrateBasic::SavePanchromaticLightCurrentResult(int dpi) {
  if (m_pScanner == nullptr || !m_pScanner->m_InquiryPages.GetFlag(0xC1, 151, 0, false) || !GraySupported()) return;
  // The layout is tighter than in SaveLightCurrentResult: 6 bytes per camera, so 48 bytes hold
  // eight cameras.
  unsigned char currents[48] = {};
  if (m_pScanner->GetPanchromaticLightCurrents(currents) != 0) {
    Log_Msg("Error: GetPanchromaticLightCurrents failed in SavePanchromaticLightCurrentResult", true);
    return;
  }
  const int cameras = std::clamp(m_iCameraCount, 0, CPCAidedBasicCalibration::kCameras);
  for (int c = 0; c < cameras; ++c)
    for (int ch = 0; ch < 3; ++ch) {
      const std::string key = "Resolution" + std::to_string(dpi) + "_Camera" + std::to_string(c) +
                              "_PanchromaticLightCurrent_" + kLightChannel[ch];
      // Green of camera 1 starts at 6 + 2 = 8. The stride of 8 used for the other currents would
      // read the wrong values here.
      WriteF(key.c_str(), "%5d", Be16(currents + 6 * c + 2 * ch));
    }
}

void CTaskCalibrateBasic::SaveStartStopResult(int dpi) {
  if (m_pScanner == nullptr) return;
  int start[8] = {}, stop[8] = {};
  const int cameras = std::clamp(m_iCameraCount, 0, CPCAidedBasicCalibration::kCameras);
  // A failed read ends the method without a log line, and the three limit keys below are then not
  // written for this mode either.
  if (m_pScanner->CIS_ReadStartStop(start, stop, cameras) != 0) return;
  for (int c = 0; c < cameras; ++c) {
    const std::string base = "Resolution" + std::to_string(dpi) + "_Camera" + std::to_string(c) + "_";
    WriteF((base + "Start").c_str(), "%6d", start[c]);
    WriteF((base + "Stop_").c_str(), "%6d", stop[c]);
  }
  // Three pairs of low and high: left white patch, right white patch, right black patch.
  // SaveWhiteBlackPatchValues relies on the same order. The keys carry no resolution, so each mode
  // writes the same text again.
  const double* limits = m_Settings.m_dStartStopLimits;
  Write("LimitWhitePatchLeft", Pair(limits[0], limits[1]).c_str());
  Write("LimitWhitePatchRight", Pair(limits[2], limits[3]).c_str());
  Write("LimitBlackPatchRight", Pair(limits[4], limits[5]).c_str());
}

void CTaskCalibrateBasic::SaveMaxProfileLevelResult(int dpi, const CLightProfileResult* r) {
  if (r == nullptr || m_pScanner == nullptr) return;
  const bool internal = m_pPCAidedBasicCalibration && m_pPCAidedBasicCalibration->m_bSoftwareGainOffsetUsed;
  const bool cis = m_pScanner->IsCISScanner();
  // With software gain there is one channel, and the channel part is then left out of the key.
  const int last = internal ? 0 : GraySupported() ? 3 : 2;
  const int cameras = std::clamp(m_iCameraCount, 0, CPCAidedBasicCalibration::kCameras);
  const int parities = cis ? 1 : 2;
  for (int c = 0; c < cameras; ++c)
    for (int ch = 0; ch <= last; ++ch)
      for (int p = 0; p < parities; ++p) {
        std::string base = "Resolution" + std::to_string(dpi) + "_Camera" + std::to_string(c);
        if (last != 0) base += std::string("_") + kChannel[ch];
        if (ch == 3 && !cis) base += std::string("_") + kOddEven[p];
        WriteF((base + "_MaxLevelAfterAnalogCalibration").c_str(), "%3d", r->m_iMaxLevel[c][ch][p]);
        WriteF((base + "_MaxLevelAfterAnalogCalibrationRange").c_str(), "%5d..%5d", r->m_iRangeLow[c][ch][p],
               r->m_iRangeHigh[c][ch][p]);
      }
}

// Here i is a result slot and not a position in m_Modes; the resolution in the keys comes from the
// slot itself.
void CTaskCalibrateBasic::SaveWhiteBlackPatchValues(int i) {
  if (!m_pResults || !m_pPCAidedBasicCalibration || m_pScanner == nullptr || m_iCameraCount < 1 ||
      !CResults_BasicCalibration::ValidSlot(i))
    return;
  const CResults_BasicCalibration& r = *m_pResults;
  // These are the limits held by the calibration object, which Setup fills from the settings only
  // for a CIS scanner.
  const double* limits = m_pPCAidedBasicCalibration->m_dStartStopLimits;
  const int dpi = r.m_iSlotResolution[i];
  const bool whiteLeft = m_pScanner->CIS_Use_WhitePatch_2();
  const bool gray = GraySupported();
  const int cameras = std::clamp(m_iCameraCount, 0, CPCAidedBasicCalibration::kCameras);
  // The format must take the resolution, the camera letter and the channel letter in this order.
  const auto patch = [&](const char* format, char camera, char channel, double value, double low, double high) {
    char key[64];
    std::snprintf(key, sizeof key, format, dpi, camera, channel);
    // Both ends of the range pass.
    const bool ok = value >= low && value <= high;
    // The verdict uses the unrounded value: 200.04 against an upper limit of 200.0 is printed as
    // 200.0 and still reads "Failed".
    WriteF(key, "%3.1f\t (%.1f< x <%.1f) %s", value, low, high, ok ? "OK" : "Failed");
  };
  for (int c = 0; c < cameras; ++c) {
    const char camera = static_cast<char>('A' + c);
    for (int ch = 0; ch < 4; ++ch) {
      const char channel = kPatchChannel[ch];
      if (ch == 3 && !gray) {
        // Without gray support the three keys are still written, with a text in place of the
        // number, so a reader finds the reason where the value would be.
        for (const char* format : {"BlackPatchValueRight_%d_Cam_%c_%c    ", "WhitePatchValueRight_%d_Cam_%c_%c    ",
                                   "WhitePatchValueLeft_%d_Cam_%c_%c     "}) {
          char key[64];
          std::snprintf(key, sizeof key, format, dpi, camera, channel);
          Write(key, "Gray not supported and therefore not calibrated");
        }
        continue;
      }
      patch("BlackPatchValueRight_%d_Cam_%c_%c    ", camera, channel, r.m_dBlackPatchRight[i][c][ch], limits[4],
            limits[5]);
      patch("WhitePatchValueRight_%d_Cam_%c_%c    ", camera, channel, r.m_dWhitePatchRight[i][c][ch], limits[2],
            limits[3]);
      if (whiteLeft) {
        patch("WhitePatchValueLeft_%d_Cam_%c_%c     ", camera, channel, r.m_dWhitePatchLeft[i][c][ch], limits[0],
              limits[1]);
      } else {
        char key[64];
        std::snprintf(key, sizeof key, "WhitePatchValueLeft_%d_Cam_%c_%c     ", dpi, camera, channel);
        Write(key, "No white patch left and therefore not calibrated");
      }
    }
  }
}

// Uses i both as result slot and as position in m_Modes, so it must be valid for both. A pixel
// count of 0 or less ends it, which also keeps the shares below from dividing by zero.
void CTaskCalibrateBasic::SaveLightProfileResult(int i) {
  if (!m_pResults || !CResults_BasicCalibration::ValidSlot(i) || i >= static_cast<int>(m_Modes.size())) return;
  const CResults_BasicCalibration& r = *m_pResults;
  const int dpi = m_Modes[static_cast<std::size_t>(i)];
  const int n = r.m_iNumberOfPixels[i];
  if (n <= 0) return;
  static const char* const kKind[2] = {"black", "white"};
  const auto count = [&](const char* name, int kind, int counter, double limit, bool colour) {
    // A negative counter gets no key at all, whereas 0 is reported as a real count.
    if (counter < 0) return;
    char key[96];
    std::snprintf(key, sizeof key, name, dpi, kKind[kind]);
    // The share is worked out in single precision, as the report has always shown it.
    const float share = static_cast<float>(counter) * 100.0f / static_cast<float>(colour ? 3 * n : n);
    // A share equal to the limit passes, and the sign shown is then '<'.
    const bool over = share > limit;
    // The padding goes in front of the value because the key itself is not filled up here.
    WriteF(key, "%s% 6d ~ %3.2f%% (%c %2.2f%%): %s", Alignment(key).c_str(), counter, static_cast<double>(share),
           over ? '>' : '<', limit, over ? "Failed" : "OK");
  };
  const auto width = [&](const char* name, int kind, int counter, bool colour) {
    if (counter < 0) return;
    char key[96];
    std::snprintf(key, sizeof key, name, dpi, kKind[kind]);
    // Turns a width in counts into inches, with a further division by 3 for colour: at 600 dpi, 90
    // counts are 0.05 inch for colour and 0.15 inch for gray. The cast comes first, or the integer
    // division would drop the fraction.
    const double inches = colour ? static_cast<double>(counter) / dpi / 3 : static_cast<double>(counter) / dpi;
    // Colour and gray widths share this one limit, unlike the counts, which are each passed their
    // own.
    const double limit = m_Settings.m_dLimitCalcedFromNeighborMaxWidth;
    const bool over = inches > limit;
    WriteF(key, "%s% 6d ~ %1.3f inch (%c %1.2f) : %s", Alignment(key).c_str(), counter, inches, over ? '>' : '<',
           limit, over ? "Failed" : "OK");
  };
  const tBasicCalibrationSettings& t = m_Settings;
  // k picks the black (0) or white (1) counters and the matching word in the key. The pixel count
  // key does not depend on k, so the second round writes the same value again.
  for (int k = 0; k < 2; ++k) {
    char key[64];
    std::snprintf(key, sizeof key, "%ddpi_LightProfileNumberOfPixels", dpi);
    WriteF(key, "%d", n);
    count("%ddpi_LightProfileScanMissingValue_color[%s]", k, r.m_iScanMissingValueColor[i][k],
          t.m_dLimitScanMissingValueColor, true);
    count("%ddpi_LightProfileColorStribesRemoved[%s]", k, r.m_iColorStribesRemoved[i][k], t.m_dLimitColorStribesRemoved,
          true);
    count("%ddpi_LightProfileLevelStribesRemoved_color[%s]", k, r.m_iLevelStribesRemovedColor[i][k],
          t.m_dLimitLevelStribesRemovedColor, true);
    count("%ddpi_LightProfileCalcedFromNeighbor_color[%s]", k, r.m_iCalcedFromNeighborColor[i][k],
          t.m_dLimitCalcedFromNeighborColor, true);
    width("%ddpi_LightProfileCalcedFromNeighborMaxWidth_color[%s]", k, r.m_iCalcedFromNeighborMaxWidthColor[i][k], true);
    count("%ddpi_LightProfileSetToMean_color[%s]", k, r.m_iSetToMeanColor[i][k], t.m_dLimitSetToMeanColor, true);
  }
  // A loop of its own places the gray keys after the colour ones. Gray has its own limits, and
  // there is no counterpart to the ColorStribesRemoved key.
  for (int k = 0; k < 2; ++k) {
    count("%ddpi_LightProfileScanMissingValue_gray[%s]", k, r.m_iScanMissingValueGray[i][k],
          t.m_dLimitScanMissingValueGray, false);
    count("%ddpi_LightProfileLevelStribesRemoved_gray[%s]", k, r.m_iLevelStribesRemovedGray[i][k],
          t.m_dLimitLevelStribesRemovedGray, false);
    count("%ddpi_LightProfileCalcedFromNeighbor_gray[%s]", k, r.m_iCalcedFromNeighborGray[i][k],
          t.m_dLimitCalcedFromNeighborGray, false);
    width("%ddpi_LightProfileCalcedFromNeighborMaxWidth_gray[%s]", k, r.m_iCalcedFromNeighborMaxWidthGray[i][k], false);
    count("%ddpi_LightProfileSetToMean_gray[%s]", k, r.m_iSetToMeanGray[i][k], t.m_dLimitSetToMeanGray, false);
  }
}
