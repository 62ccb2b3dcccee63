#pragma once

// Utilities that the engine, the emulation and the model configuration share: the texts
// of the engine's enumerations, the per-stage list functions, rounding and clamping, the
// conversion between 1/1200 inch and pixels, a number-to-text writer, the host's
// processor count and the padding of a line.

#include "engine/engine_vocabulary.h"

// ---- Texts of the enumerations ----------------------------------------------------------
// Each answers a constant text. An unknown value raises the engine error named beside
// the converter ("Unknown eCalc value", ...).

const char* ConvertCalcToString(eCalc value);                // -4 to -2, 0 to 23
const char* ConvertEnableCalcToString(eEnableCalc value);    // 0 to 5
const char* ConvertModeSupportToString(eModeSupport value);  // 0, 1, 3
const char* ConvertOutputTypeToString(eOutputType value);    // 0 to 3
const char* ConvertSegmentPartToString(eSegmentPart value);  // 0 to 2
// 0 to 4 and 15; 16 (eAllInclHeaders) raises "Not expected eAllInclHeaders value".
const char* ConvertSFDTToString(eDataType value);
// -1 to 6; anything else raises "Unhandled AreaType".
const char* ConvertToAreaString(eAreaType value);

// ---- Per-stage lists (NR_CALCULATIONS entries) and area lists (NR_AREA_TYPES entries) ---

void InitEnableCalc(eEnableCalc* list, eEnableCalc value);
void InitAddList(bool* list, bool value);
int CountAddedList(const bool* list);
void InitListOfAreas(eAreaType* list);  // every entry eUndefinedArea

// At log level 1 and above, one engine log line of the 24 pairs "<stage> : <value>".
void LogEnableList(const eEnableCalc* list);
void LogCalcList(const bool* list);
// At log level 1 and above, three engine log lines, one per row of the matrix.
void LogCSC(const short matrix[3][3]);

// ---- Numbers and units -------------------------------------------------------------------

// Half away from zero; saturates at the limits of int.
int RoundDouble(double value);
// Half away from zero, then clamped to -32768..32767.
short RoundDoubleToInt16(double value);
short IntToInt16(int value);
// Lengths of the scan area are in 1/1200 inch; both truncate toward zero.
int Calc1200InchToPix(double length, double dpi);
int CalcPixTo1200Inch(double pixels, double dpi);

// Writes a non-negative value in the radix (2 to 36), upper-case digits, no prefix and at
// least two digits ("05", "00"), and returns `out`. Returns null and leaves `out`
// untouched for a radix outside 2 to 36, a negative value, or a value needing more than
// 15 digits; `out` must hold 16 characters.
char* NumToStr(char* out, int value, int radix);

// Seconds since the epoch with milliseconds as the fraction.
double GetNrSeconds();

// ---- Host --------------------------------------------------------------------------------

// The calculation variant the host's processor runs (SSE4.1 where present, else SSE2,
// which every x86-64 processor has) and its number of online processors.
void GetHostInfo(eCalcMode* mode, int* nrProcessors);

// The number of processing threads to plan for: 1 on a one-processor host, else three
// per online processor; "Corvane.ini" [HOST] OVERRULE_NR_PROCESSORS = 1 replaces it by
// [HOST] NUMBEROFPROCESSORS (default 1, at least 1).
int GetNrPracticalProcessors();

// ---- Lines -------------------------------------------------------------------------------

// The pixel count to deliver per line so that a line's bytes are a multiple of the
// alignment (when above 0) and of the pixel size. bytesPerSample and samplesPerPixel
// are at least 1.
int AdjustForPaddingPerLine(int alignment, int pixels, int bytesPerSample, int samplesPerPixel);

// A heap-check hook that the library calls at many places; it does nothing.
void CheckHeap();

namespace qx::engine {

// GetNrPracticalProcessors for a host with the given number of online processors.
int NrPracticalProcessorsFor(int onlineProcessors);

}  // namespace qx::engine
