/*
 * Turns engine enumerations into texts, fills and logs per-stage lists, rounds and clamps numbers,
 * and works out host and line figures. Most texts come from tables indexed by the enum value after
 * a range check, so a table's order has to follow its enum; an unknown value raises an engine
 * error. The list loggers go through these converters. For thread planning, GetHostInfo supplies
 * the online count and NrPracticalProcessorsFor applies the rule and the ini override to it.
 */
#include "engine/engine_utilities.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/session_log.h"
#include "runtime/port_functions.h"

namespace {

// Stage texts by id; the blanks belong to the texts.
constexpr const char* kCalcTexts[NR_CALCULATIONS] = {
    "eCD ",  "eOE",  "eBCO", "eLGO",  "ePGO", "eCM ",  "eDNS",  "eLD ",
    "eIPOE", "eDWNS", "eLIN", "eSSTC", "eGM ", "eCFC", "eSCA1", "eTiff",
    "eCSC",  "eC2G", "eGAM", "eLA",   "eOVLP", "eST ", "eSCA2", "ePERF"};
constexpr const char* kFixedStageTexts[] = {"eML", "eMB", "eWRI"};  // ids -4 to -2
constexpr const char* kEnableTexts[] = {"LV", "FE", "KS", "FD", "CP", "NA"};
constexpr const char* kOutputTypeTexts[] = {"eStitched", "eUnstitched", "eRealPixels",
                                            "eTotalPixels"};
constexpr const char* kSegmentPartTexts[] = {"eRef", "eDummyStart", "eDummyEnd"};
constexpr const char* kDataTypeTexts[] = {"eLPF", "eRest", "eSF", "eFSLP", "eAll"};
constexpr const char* kAreaTexts[] = {"Undefined Area Type", "IM",   "DB R",  "DW R",
                                      "DW L",                "KP L", "KP R", "CCD BL"};

// Indexed by the remainder of a division by the radix; its 36 symbols are why NumToStr stops at
// radix 36.
constexpr const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Fifteen digits and the terminating zero fill the 16 characters that a caller of NumToStr
// provides.
constexpr int kMaxDigits = 15;

int ClampToInt16(long long value) {
  if (value > SHRT_MAX) {
    return SHRT_MAX;
  }
  if (value < SHRT_MIN) {
    return SHRT_MIN;
  }
  return static_cast<int>(value);
}

// Half away from zero, still as a double.
double RoundHalfAway(double value) {
  // Shifts by a half away from zero, then cuts the fraction: 2.5 becomes 3.0 and gives 3, -2.5
  // becomes -3.0 and gives -3, and -0.4 becomes -0.9 and gives 0.
  return value >= 0 ? std::trunc(value + 0.5) : std::trunc(value - 0.5);
}

}  // namespace

// ---- Texts ---------------------------------------------------------------------------------

const char* ConvertCalcToString(eCalc value) {
  if (value >= 0 && value < NR_CALCULATIONS) {
    return kCalcTexts[value];
  }
  // The fixed stages have negative ids, so eML (-4) is subtracted to get the index: eWRI (-2)
  // finds entry 2. The ids -1, 25 and 26 match neither range and raise.
  if (value >= eML && value <= eWRI) {
    return kFixedStageTexts[value - eML];
  }
  RAISE_ENGINE_ERROR("Unknown eCalc value");
}

const char* ConvertEnableCalcToString(eEnableCalc value) {
  if (value >= eLV && value <= eNA) {
    return kEnableTexts[value];
  }
  RAISE_ENGINE_ERROR("Unknown eEnableCalc value");
}

const char* ConvertModeSupportToString(eModeSupport value) {
  // The values 0, 1 and 3 have a gap at 2, which falls out of the switch and raises.
  switch (value) {
    case eGrayOnly:
      return "Gray Only";
    case eGrayAndColor:
      return "Gray and Color";
    case eColorOnly:
      return "Color Only";
  }
  RAISE_ENGINE_ERROR("Unknown eModeSupport value");
}

const char* ConvertOutputTypeToString(eOutputType value) {
  if (value >= eStitched && value <= eTotalPixels) {
    return kOutputTypeTexts[value];
  }
  RAISE_ENGINE_ERROR("Unknown eOutputType value");
}

const char* ConvertSegmentPartToString(eSegmentPart value) {
  if (value >= eRef && value <= eDummyEnd) {
    return kSegmentPartTexts[value];
  }
  RAISE_ENGINE_ERROR("Unknown segment part value");
}

const char* ConvertSFDTToString(eDataType value) {
  if (value >= eLPF && value <= eAll) {
    return kDataTypeTexts[value];
  }
  if (value == eHeaders) {
    return "eHeaders";
  }
  // A known constant, but one without a text here; its own message tells it apart from a number
  // that is no data type.
  if (value == eAllInclHeaders) {
    RAISE_ENGINE_ERROR("Not expected eAllInclHeaders value");
  }
  RAISE_ENGINE_ERROR("Unknown SFDT value");
}

const char* ConvertToAreaString(eAreaType value) {
  if (value >= eUndefinedArea && value < NR_AREA_TYPES) {
    // The table begins with the text for -1, so ids are shifted by one: area 0 finds "IM" at index
    // 1.
    return kAreaTexts[value + 1];
  }
  RAISE_ENGINE_ERROR("Unhandled AreaType");
}

// ---- Lists -----------------------------------------------------------------------------------

void InitEnableCalc(eEnableCalc* list, eEnableCalc value) {
  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    list[i] = value;
  }
}

void InitAddList(bool* list, bool value) {
  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    list[i] = value;
  }
}

int CountAddedList(const bool* list) {
  int count = 0;
  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    count += list[i] ? 1 : 0;
  }
  return count;
}

void InitListOfAreas(eAreaType* list) {
  for (int i = 0; i < NR_AREA_TYPES; ++i) {
    list[i] = eUndefinedArea;
  }
}

void LogEnableList(const eEnableCalc* list) {
  // Returning here also skips the converters, so an invalid entry in the list raises only while
  // logging is on.
  if (g_iLogLevel < 1) {
    return;
  }
  CLog& log = CLog::GetLog();
  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    log << (i > 0 ? ", " : "") << ConvertCalcToString(static_cast<eCalc>(i)) << " : "
        << ConvertEnableCalcToString(list[i]);
  }
  log << "\n";
}

void LogCalcList(const bool* list) {
  if (g_iLogLevel < 1) {
    return;
  }
  CLog& log = CLog::GetLog();
  for (int i = 0; i < NR_CALCULATIONS; ++i) {
    log << (i > 0 ? ", " : "") << ConvertCalcToString(static_cast<eCalc>(i)) << " : "
        << (list[i] ? "T" : "F");
  }
  log << "\n";
}

void LogCSC(const short matrix[3][3]) {
  if (g_iLogLevel < 1) {
    return;
  }
  for (int row = 0; row < 3; ++row) {
    CLog& log = CLog::GetLog();
    log << " ";
    for (int column = 0; column < 3; ++column) {
      log << "    " << matrix[row][column];
    }
    log << "\n";
  }
}

// ---- Numbers and units -----------------------------------------------------------------------

int RoundDouble(double value) {
  const double rounded = RoundHalfAway(value);
  // Written as a negated "less than" so that NaN, which fails every comparison, enters this branch
  // too and becomes 0. Large values and plus infinity become INT_MAX; casting them to int would be
  // undefined.
  if (!(rounded < static_cast<double>(INT_MAX))) {
    return std::isnan(rounded) ? 0 : INT_MAX;
  }
  if (rounded < static_cast<double>(INT_MIN)) {
    return INT_MIN;
  }
  return static_cast<int>(rounded);
}

short RoundDoubleToInt16(double value) {
  const double rounded = RoundHalfAway(value);
  // Compared as doubles before narrowing: 32767.5 rounds to 32768, which a short cannot hold, and
  // comes back as 32767.
  if (rounded >= SHRT_MAX) {
    return SHRT_MAX;
  }
  if (rounded <= SHRT_MIN) {
    return SHRT_MIN;
  }
  return static_cast<short>(rounded);
}

short IntToInt16(int value) { return static_cast<short>(ClampToInt16(value)); }

int Calc1200InchToPix(double length, double dpi) {
  return static_cast<int>(length * dpi / 1200.0);
}

int CalcPixTo1200Inch(double pixels, double dpi) {
  return static_cast<int>(pixels * 1200.0 / dpi);
}

char* NumToStr(char* out, int value, int radix) {
  if (radix < 2 || radix > 36 || value < 0) {
    return nullptr;
  }
  char reversed[kMaxDigits + 1];
  int count = 0;
  // Collects the digits from the lowest up: 36 in radix 36 gives '0', then '1', and is turned
  // round below to "10". Zero runs no pass and gets its digits from the fill loop.
  for (int rest = value; rest != 0; rest /= radix) {
    // Tested before storing, so reversed cannot overflow; 32768 in radix 2 needs a sixteenth digit
    // and ends here, before out has been written.
    if (count == kMaxDigits) {
      return nullptr;
    }
    reversed[count++] = kDigits[rest % radix];
  }
  // Zeros appended here end up in front after the reversal: 5 is held as '5', '0' and comes out as
  // "05".
  while (count < 2) {
    reversed[count++] = '0';
  }
  // Clears one character more than there are digits, which leaves the terminating zero in place.
  std::memset(out, 0, static_cast<std::size_t>(count) + 1);
  for (int i = 0; i < count; ++i) {
    out[i] = reversed[count - 1 - i];
  }
  return out;
}

double GetNrSeconds() {
  _timeb now {};
  _ftime_s(&now);
  return static_cast<double>(now.time) + now.millitm / 1000.0;
}

// ---- Host --------------------------------------------------------------------------------------

void GetHostInfo(eCalcMode* mode, int* nrProcessors) {
  // Claiming SSE4.1 on a processor without it would make the SIMD paths fault.
  const eCalcMode calcMode = __builtin_cpu_supports("sse4.1") ? eCalcSSE41 : eCalcSSE2;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 when it cannot tell; the host then counts as having one processor.
  const int count = online > 0 && online <= INT_MAX ? static_cast<int>(online) : 1;
  // Either pointer may be null when the caller wants just the other result.
  if (mode != nullptr) {
    *mode = calcMode;
  }
  if (nrProcessors != nullptr) {
    *nrProcessors = count;
  }
  if (g_iLogLevel >= 3) {
    CLog::GetLog() << "Calcmode is : " << static_cast<int>(calcMode)
                   << " (0=Normal, 1=SSE2, 2=SSE41)" << "\n";
    CLog::GetLog() << "Number of processors on pc : " << count << "\n";
  }
}

int GetNrPracticalProcessors() {
  eCalcMode mode = eCalcNormal;
  int online = 1;
  GetHostInfo(&mode, &online);
  return qx::engine::NrPracticalProcessorsFor(online);
}

namespace qx::engine {

int NrPracticalProcessorsFor(int onlineProcessors) {
  int count = onlineProcessors == 1 ? 1 : 3 * onlineProcessors;
  // Only the value 1 switches the override on; a missing key reads as 0 and keeps the computed
  // count.
  if (ReadCorvaneIniFile("HOST", "OVERRULE_NR_PROCESSORS", 0) == 1) {
    if (g_iLogLevel >= 3) {
      CLog::GetLog() << "m_NrProcessors before read ini-file: " << count << "\n";
    }
    // Fewer than one processing thread cannot be planned for.
    count = ReadCorvaneIniFile("HOST", "NUMBEROFPROCESSORS", 1);
    if (count < 1) {
      count = 1;
    }
    if (g_iLogLevel >= 3) {
      CLog::GetLog() << "m_NrProcessors after read ini-file: " << count << "\n";
    }
  }
  return count;
}

}  // namespace qx::engine

// ---- Lines ---------------------------------------------------------------------------------------

int AdjustForPaddingPerLine(int alignment, int pixels, int bytesPerSample, int samplesPerPixel) {
  const int pixelSize = bytesPerSample * samplesPerPixel;
  int bytes = pixels * pixelSize;
  // A line that is already aligned needs no work, since its bytes are whole pixels from the start.
  // Otherwise the bytes go up to the next multiple of the alignment, for example 303 to 304 for
  // alignment 4.
  if (alignment > 0 && bytes % alignment != 0) {
    bytes += alignment - bytes % alignment;
    // Steps by whole alignments, which keeps the line aligned, until the bytes are whole pixels
    // again: with 3-byte pixels 304, 308, 312, giving 104 pixels. Among pixelSize consecutive
    // multiples of the alignment at least one divides by pixelSize, so pixelSize - 1 additions are
    // enough.
    for (int tries = 1; bytes % pixelSize != 0 && tries < pixelSize; ++tries) {
      bytes += alignment;
    }
    if (bytes % pixelSize != 0) {
      RAISE_ENGINE_ERROR("Still not dividable by 3, should never occur");
    }
  }
  return bytes / bytesPerSample / samplesPerPixel;
}

void CheckHeap() {}
