/*
 * Compares the answers of the model objects with one hand-written expectation row per class. Each
 * row of kModels becomes a parameter of the ModelTable fixture, which writes a fixed ini file,
 * creates the row's object and lets the parameterised tests question it. Plain values are compared
 * directly, whereas resolutions, memory size, special-flash sizes and inquiry pages are calculated
 * again from the row by helper functions. These helpers do not call the models, so a rule changed
 * there has to be changed here too. A last test covers the codes for which the two factories
 * return null.
 */
#include "access/models/models.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/settings_folders.h"

// Every model class against the values of the model table, transcribed here on their own:
// identity, switches, stages, resolution rules, the engine's shared-memory size, the
// special-flash record sizes and the pages of the simulated scanner.

namespace {

using qx::testing::ScopedSettingsFolders;

// The processing threads every model plans for in these tests: "Corvane.ini" overrides
// the practical processor count with 5, so that no test depends on the host.
constexpr int kThreads = 4;
// The five processors given here must lead to the four threads of kThreads, which the tests expect
// in m_iNrThreads and which enter the shared-memory estimate. The two constants have to be changed
// together.
constexpr const char* kFixedProcessors = "[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=5\n";

// Names the resolution rule a row expects; RestrictedX and RestrictedY turn it into numbers.
// kRestrictXY285 also serves as the mark of the oTarn row, which decides the marketing
// resolutions, the scan extension and four extra bytes of page 0xC1.
enum eRestriction {
  kRestrictNone,
  kRestrictXY150,  // 150, 300, 600 in both directions
  kRestrictY150,   // the same vertically only
  kRestrictXY300,  // 300, 600, 1200
  kRestrictXY285,  // 285, 570
  kRestrictHideX,  // 200 and 400 horizontally at 300 and 600 while Control-RAM artifacts hide
};

// Names the expected pixel order, which the switch in ResolutionRules evaluates. The two CCD rules
// with a limit of 600 also tell that test to expect K-plate offsets at 600 and 1200 dpi.
enum eOddEvenRule {
  kOddEvenNone,
  kPerSegmentAbove600,
  kGray16Above600,
  kGray8Above600,
  kGray8From286,
};

// ValueAt looks these pairs up by exact resolution; nothing is interpolated between entries.
struct tDpiPair {
  int dpi;
  int value;
};

// The rows of kModels fill this record by position, so the order of the fields is part of the
// table. Many neighbours share a type, and a value put one place too early or too late can still
// compile.
struct tExpectedModel {
  const char* name;
  CConfMgr* (*create)();
  // Stays empty for the base classes, and also for Bilume36 and Quarro36, which are reached by
  // simulation value only.
  std::vector<int> familyCodes;
  // -1 means that the model has no simulation value, and the simulation check is then skipped.
  int simulatedAs;
  // Expected from SIM_GetSimType and in byte 128 of page 0xC1. It need not be unique: Lumiro_VAD2,
  // Lumiro_VAD3 and Vintra all have 2.
  int modelNumber;
  const char* familyText;
  int cameras;
  int binning;
  int opticalDpi;
  int pixelsPerCamera;
  // One number stands for both the physical and the maximum scan width. The simulated pages carry
  // it multiplied by 1200, so 44 becomes 52800.
  double widths;
  double bytesPerSample;
  int byte127;
  int shift;
  // ExpectedSharedMemory divides this by 2540 and multiplies by the optical resolution to get scan
  // lines, so 2540 at 1200 dpi stands for 1200 lines.
  int coarseDelay;
  int centreOffset;
  int segments;
  int subSegments;
  bool gapPixels;
  bool specialFlash;
  // Separated by commas without spaces, because HasArea compares the items exactly; " DB R" with a
  // leading space would not be found.
  const char* areas;
  int lgoType;
  int scannerType;
  // A value above 0 also means that extended thickness support is expected.
  double thickMm;
  int gammaSlopeLimit;
  double unstitchedFactor;
  bool independentXY;
  bool keepAlive;
  int ehaAle;
  bool always8bit600;
  bool always16bit1200;
  bool oddEvenRightToLeft;
  // Stage numbers separated by commas. Besides the list of applicable calculations they affect the
  // memory estimate, which grows when stage 0 is among them.
  const char* stages;
  double filterValue;
  int oddEvenMethod;
  double evenFactor;
  double oddFactor;
  bool noKplateCorrection;
  bool lineGainOffsetOption;
  // A resolution that is not listed is expected to give -1.
  std::vector<tDpiPair> stitchAreas;
  eRestriction restriction;
  eOddEvenRule oddEven;
  std::vector<tDpiPair> realPixels;  // per camera, by resolution
};

// GoogleTest finds this overload through the namespace of its argument and prints the model name
// in failure messages instead of the raw bytes of the record.
void PrintTo(const tExpectedModel& m, std::ostream* out) { *out << m.name; }

// Gives the constructors of different classes one function type, so that a row can hold them as a
// plain pointer. The table is built before the tests run, but the object comes into being only
// when the fixture calls the function; the caller owns it.
template <typename T>
CConfMgr* Make() {
  return new T();
}

// clang-format off
const tExpectedModel kModels[] = {
    {"ConfMgr", Make<CConfMgr>, {}, -1, 0, "Base Class Conf Mgr", 0, 0, 0, 0, 0, 1, 0,
     -1, 0, 0, 0, 0, false, true, "IM", 0, 0, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "15", 0, -1, -1, -1, false, false,
     {}, kRestrictNone, kOddEvenNone, {}},
    {"CIS", Make<CConfMgr_CIS>, {}, -1, 0, "Base Class CIS Conf Mgr", 0, 0, 0, 0, 0, 1, 0,
     -1, 2540, 0, 0, 0, false, false, "IM,DB R,DW R", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "12, 15, 19, 20", 40, -1, -1, -1, false, false,
     {}, kRestrictNone, kOddEvenNone, {}},
    {"CCD", Make<CConfMgr_CCD>, {}, -1, 0, "Base Class CCD Conf Mgr", 0, 0, 0, 0, 0, 1, 0,
     -1, 0, 0, 0, 0, false, false, "IM", 2, 3, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "15", 10, -1, -1, -1, false, false,
     {}, kRestrictNone, kOddEvenNone, {}},
    {"Corvane", Make<CConfMgr_Corvane>, {0}, 1, 1, "CORVANE", 6, 6, 1200, 5132, 44, 2, 0,
     1, 2540, 94, 3, 4, true, true, "IM,DB R,DW R", 1, 1, 0, 0, 1.0 / 6, true, false, 1, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5132}, {1200, 10266}}},
    {"Pardo", Make<CConfMgr_Pardo>, {}, -1, 0, "Base Class Pardo Conf Mgr", 6, 6, 1200, 5120, 0, 1, 128,
     1, 2540, 0, 3, 4, true, true, "IM,DB R,DW R", 1, 1, 0, 0, 1.0 / 6, true, false, 1, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Pardo24", Make<CConfMgr_Pardo24>, {1}, 3, 3, "PARDO 24", 3, 6, 1200, 5120, 24, 2, 128,
     1, 2540, 71, 3, 4, true, true, "IM,DW R", 1, 1, 0, 0, 1.0 / 6, true, false, 1, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 40}, {1200, 80}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Nadro24", Make<CConfMgr_Nadro24>, {8}, 8, 8, "NADRO 24", 3, 6, 1200, 5120, 24, 2, 128,
     1, 2600, 71, 3, 4, true, true, "IM,DW R", 1, 1, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 40}, {1200, 80}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Miravo24", Make<CConfMgr_Miravo24>, {15}, 15, 15, "MIRAVO 24", 3, 6, 1200, 5120, 24, 2, 128,
     1, 2540, 71, 3, 4, true, true, "IM,DW R", 1, 1, 0, 0, 1.0 / 12, true, true, 2, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{600, 40}, {1200, 80}}, kRestrictY150, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Pardo44", Make<CConfMgr_Pardo44>, {2}, 4, 4, "PARDO 44", 6, 6, 1200, 5120, 44, 2, 128,
     1, 2540, 93, 3, 4, true, true, "IM,DB R,DW R", 1, 1, 0, 0, 1.0 / 6, true, false, 1, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Nadro44", Make<CConfMgr_Nadro44>, {9}, 9, 9, "NADRO 44", 6, 6, 1200, 5120, 44, 2, 128,
     1, 2600, 93, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Lumiro", Make<CConfMgr_Lumiro>, {}, -1, 4, "LUMIRO", 5, 2, 600, 0, 36, 1, 128,
     1, 2540, 93, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 6, true, false, 0, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Lumiro_VAD", Make<CConfMgr_Lumiro_VAD>, {3}, 2, 2, "LUMIRO VAD", 5, 2, 600, 5120, 36, 1, 128,
     1, 2540, 93, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 6, true, false, 0, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Unimar", Make<CConfMgr_Unimar>, {7}, 7, 7, "UNIMAR", 5, 6, 1200, 5120, 36, 2, 128,
     1, 2540, 93, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 19, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Miravo36", Make<CConfMgr_Miravo36>, {16}, 16, 16, "MIRAVO 36", 5, 6, 1200, 5120, 36, 2, 128,
     1, 2540, 93, 3, 4, true, true, "IM,DW R", 1, 1, 0, 0, 1.0 / 6, true, true, 2, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictY150, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Lumiro_VAD2", Make<CConfMgr_Lumiro_VAD2>, {10}, 10, 2, "LUMIRO VAD 2", 5, 2, 600, 5120, 36, 1, 128,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 12, true, false, 0, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"CIS_Testjig", Make<CConfMgr_CIS_Testjig>, {4}, 5, 5, "CIS TEST JIG", 1, 2, 600, 5120, 7.9, 2, 128,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 12, true, false, 0, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Lumiro_VAD21", Make<CConfMgr_Lumiro_VAD21>, {31}, -1, 2, "LUMIRO VAD 2.1", 5, 7, 600, 5120, 36, 1, 128,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 12, true, false, 0, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 20, 21", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{300, 2560}, {600, 5120}, {1200, 10240}}},
    {"Lumiro_VAD31", Make<CConfMgr_Lumiro_VAD31>, {32}, -1, 2, "LUMIRO VAD 3.1", 5, 7, 600, 5120, 36, 1, 128,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 12, true, false, 0, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 19, 20, 21", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{300, 2560}, {600, 5120}, {1200, 10240}}},
    {"Lumiro_VAD3", Make<CConfMgr_Lumiro_VAD3>, {14}, 14, 2, "LUMIRO VAD 3", 5, 2, 600, 5120, 36, 1, 128,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 12, true, false, 0, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 19, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Vintra", Make<CConfMgr_Vintra>, {23}, 23, 2, "VINTRA", 5, 2, 600, 5120, 36, 1, 128,
     1, 4000, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 1, 0, 0, 1.0 / 12, true, false, 0, false, false, false,
     "0, 3, 4, 10, 11, 12, 13, 16, 18, 19, 20, 21", 40, -1, -1, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kOddEvenNone, {{600, 5120}, {1200, 10240}}},
    {"Bilume", Make<CConfMgr_Bilume>, {}, -1, 0, "Base Class Bilume Conf Mgr", 0, 7, 1200, 5184, 0, 2, 8,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {}, kRestrictHideX, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Bilume24", Make<CConfMgr_Bilume24>, {12}, 12, 12, "BILUME 24", 3, 7, 1200, 5184, 24, 2, 8,
     1, 2600, 236, 3, 4, true, true, "IM,DW R", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 20}, {600, 40}, {1200, 80}}, kRestrictHideX, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Bilume36", Make<CConfMgr_Bilume36>, {}, 27, 27, "BILUME 36", 5, 7, 1200, 5184, 36, 2, 8,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictHideX, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Bilume44", Make<CConfMgr_Bilume44>, {13, 27}, 13, 13, "BILUME 44", 6, 7, 1200, 5184, 44, 2, 8,
     1, 2600, 236, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictHideX, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Dellum", Make<CConfMgr_Dellum>, {18}, 18, 18, "DELLUM 18", 3, 7, 1200, 5184, 18, 2, 8,
     1, 2540, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 3, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictXY300, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Kowel", Make<CConfMgr_Kowel>, {}, -1, 0, "KOWEL", 0, 7, 1200, 5184, 0, 2, 8,
     1, 2600, 0, 3, 4, true, true, "IM,DW R,DW L", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictXY150, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Kowel24", Make<CConfMgr_Kowel24>, {24}, 24, 24, "Kowel 24", 3, 7, 1200, 5184, 24, 2, 8,
     1, 2600, 0, 3, 4, true, true, "IM,DW R", 1, 2, 0, 0, 1.0 / 12, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 20}, {600, 40}, {1200, 80}}, kRestrictXY150, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Kowel36", Make<CConfMgr_Kowel36>, {25}, 25, 25, "Kowel 36", 5, 7, 1200, 5184, 36, 2, 8,
     1, 2600, 0, 3, 4, true, true, "IM,DW R,DW L", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictXY150, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Kowel44", Make<CConfMgr_Kowel44>, {26}, 26, 26, "Kowel 44", 6, 7, 1200, 5184, 44, 2, 8,
     1, 2600, 0, 3, 4, true, true, "IM,DW R,DW L", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictXY150, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Quarro", Make<CConfMgr_Quarro>, {}, -1, 0, "Base Class Quarro Conf Mgr", 0, 7, 1200, 5184, 0, 2, 8,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {}, kRestrictHideX, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Quarro24", Make<CConfMgr_Quarro24>, {33}, 33, 33, "Quarro 24", 3, 7, 1200, 5184, 24, 2, 8,
     1, 2600, 236, 3, 4, true, true, "IM,DW R", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 20}, {600, 40}, {1200, 80}}, kRestrictHideX, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Quarro36", Make<CConfMgr_Quarro36>, {}, 34, 34, "Quarro 36", 5, 7, 1200, 5184, 36, 2, 8,
     1, 2600, 0, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictHideX, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Quarro44", Make<CConfMgr_Quarro44>, {34, 35}, 35, 35, "Quarro 44", 6, 7, 1200, 5184, 44, 2, 8,
     1, 2600, 236, 3, 4, true, true, "IM,DB R,DW R,DW L", 1, 2, 0, 0, 1.0 / 6, true, true, 1, false, false, false,
     "0, 1, 3, 4, 10, 11, 12, 13, 15, 16, 18, 19, 20, 21, 22", 40, -1, -1, -1, false, false,
     {{300, 30}, {600, 60}, {1200, 120}}, kRestrictHideX, kPerSegmentAbove600, {{300, 2552}, {600, 5104}, {1200, 10208}}},
    {"Sorrel", Make<CConfMgr_Sorrel>, {}, -1, 0, "Base Class Sorrel Conf Mgr", 0, 6, 1200, 5368, 0, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0, 16000, 1.0 / 12, true, true, 1, false, false, false,
     "1, 2, 3, 4, 6, 7, 9, 10, 11, 12, 15, 16, 18, 20", 10, 0, 0, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kGray16Above600, {{600, 5368}, {1200, 10736}}},
    {"Sorrel42", Make<CConfMgr_Sorrel42>, {5}, 6, 0, "Sorrel42 Conf Mgr", 5, 6, 1200, 5368, 42, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0.37, 16000, 1.0 / 12, true, true, 1, false, false, false,
     "1, 2, 3, 4, 6, 7, 9, 10, 11, 12, 15, 16, 18, 20", 10, 0, 0, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kGray16Above600, {{600, 5368}, {1200, 10736}}},
    {"Tarsin60", Make<CConfMgr_Tarsin60>, {17}, 17, 0, "Tarsin60 Conf Mgr", 7, 6, 1200, 5368, 59, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0.37, 16000, 1.0 / 12, true, true, 1, false, false, false,
     "1, 2, 3, 4, 6, 7, 9, 10, 11, 12, 15, 16, 18, 20", 10, 0, 0, -1, false, false,
     {{600, 60}, {1200, 120}}, kRestrictNone, kGray16Above600, {{600, 5368}, {1200, 10736}}},
    {"oTarn", Make<CConfMgr_oTarn>, {11}, 11, 0, "oTarn Conf Mgr", 1, 6, 570, 5368, 18, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0, 16000, 1.0 / 12, false, true, 1, false, false, false,
     "1, 2, 3, 4, 6, 7, 8, 10, 11, 13, 14, 15, 16, 18, 20", 10, 0, 0, -1, true, true,
     {{285, 60}, {570, 120}}, kRestrictXY285, kGray8From286, {{285, 5368}, {570, 10736}}},
    {"Harlo", Make<CConfMgr_Harlo>, {}, -1, 0, "Base Class Harlo Conf Mgr", 0, 6, 1200, 5367, 0, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0, 16000, 1.0 / 12, true, true, 1, true, true, true,
     "1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 15, 16, 18, 20", 10, 1, 0.25, 0.75, false, false,
     {{600, 55}, {1200, 110}}, kRestrictNone, kGray8Above600, {{600, 5367}, {1200, 10734}}},
    {"Harlo36", Make<CConfMgr_Harlo36>, {28}, 28, 28, "Harlo36", 5, 6, 1200, 5367, 36, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0.37, 16000, 1.0 / 12, true, true, 1, true, true, true,
     "1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 15, 16, 18, 20", 10, 1, 0.25, 0.75, false, false,
     {{600, 55}, {1200, 110}}, kRestrictNone, kGray8Above600, {{600, 5367}, {1200, 10734}}},
    {"Harlo42", Make<CConfMgr_Harlo42>, {29}, 29, 29, "Harlo42", 5, 6, 1200, 5367, 42, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0.37, 16000, 1.0 / 12, true, true, 1, true, true, true,
     "1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 15, 16, 18, 20", 10, 1, 0.25, 0.75, false, false,
     {{600, 125}, {1200, 250}}, kRestrictNone, kGray8Above600, {{600, 5367}, {1200, 10734}}},
    {"Harlo60", Make<CConfMgr_Harlo60>, {30}, 30, 30, "Harlo60", 7, 6, 1200, 5367, 60, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0.37, 16000, 1.0 / 12, true, true, 1, true, true, true,
     "1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 15, 16, 18, 20", 10, 1, 0.25, 0.75, false, false,
     {{600, 55}, {1200, 110}}, kRestrictNone, kGray8Above600, {{600, 5367}, {1200, 10734}}},
    {"Vessin42", Make<CConfMgr_Vessin42>, {38}, 38, 38, "Vessin42", 5, 6, 1200, 5367, 42, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,KP R,CCD BL", 2, 3, 0.37, 16000, 1.0 / 12, true, true, 1, true, true, true,
     "1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 15, 16, 18, 20", 10, 1, 0.25, 0.75, false, false,
     {{600, 125}, {1200, 250}}, kRestrictNone, kGray8Above600, {{600, 5367}, {1200, 10734}}},
    {"Vessin1", Make<CConfMgr_Vessin1>, {37}, 37, 37, "Vessin1", 1, 6, 1200, 5367, 8.3, 2, 0,
     -1, 0, 0, 1, 1, false, true, "IM,KP L,CCD BL", 2, 3, 0.37, 16000, 1.0 / 12, true, true, 1, true, true, true,
     "1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 15, 16, 18, 20", 10, 1, 0.25, 0.75, false, false,
     {{600, 125}, {1200, 250}}, kRestrictNone, kGray8Above600, {{600, 5367}, {1200, 10734}}},
    {"Miravo", Make<CConfMgr_Miravo>, {}, -1, 0, "MIRAVO", 0, 0, 0, 0, 0, 1, 0,
     -1, 0, 0, 0, 0, false, true, "IM", 0, 0, 0, 0, 1.0 / 6, true, true, 2, false, false, false,
     "15, 17, 19, 22", 0, -1, -1, -1, false, false,
     {}, kRestrictXY150, kOddEvenNone, {}},
};
// clang-format on

std::vector<int> Numbers(const std::string& list) {
  std::vector<int> numbers;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    // std::stoi skips leading blanks, which is why "12, 15" works with a comma as the only
    // delimiter. An empty item between two commas would make it throw; an empty list gives an
    // empty vector.
    numbers.push_back(std::stoi(item));
  }
  return numbers;
}

bool HasArea(const tExpectedModel& m, const char* text) {
  std::stringstream in(m.areas);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Whole items are compared, so a text that is only part of an area name does not count as a
    // match.
    if (item == text) {
      return true;
    }
  }
  return false;
}

// The caller chooses the answer for an unlisted resolution; the calls here pass -1, which
// ExpectedSFSize then treats as no record at all.
int ValueAt(const std::vector<tDpiPair>& table, int dpi, int missing) {
  for (const tDpiPair& pair : table) {
    if (pair.dpi == dpi) {
      return pair.value;
    }
  }
  return missing;
}

// Repeats the rounding rule of the models on purpose instead of sharing their helper, which keeps
// the expectation independent. For the steps 300, 600 and 1200, 400 gives 600 and 2400 gives -1.
int UpTo(int dpi, std::initializer_list<int> steps) {
  for (int step : steps) {
    if (dpi <= step) {
      return step;
    }
  }
  return -1;
}

int RestrictedX(const tExpectedModel& m, int dpi, bool hide) {
  switch (m.restriction) {
    case kRestrictXY150:
      return UpTo(dpi, {150, 300, 600});
    case kRestrictXY300:
      return UpTo(dpi, {300, 600, 1200});
    case kRestrictXY285:
      // The host's 300 still belongs to the lower native resolution: 286 and 300 give 285, 301 to
      // 600 give 570, and anything higher gives -1.
      return dpi <= 300 ? 285 : dpi <= 600 ? 570 : -1;
    case kRestrictHideX:
      return hide && dpi == 200 ? 300 : hide && dpi == 400 ? 600 : dpi;
    // Also taken by kRestrictY150, which leaves the horizontal direction alone.
    default:
      return dpi;
  }
}

int RestrictedY(const tExpectedModel& m, int dpi, bool hide) {
  // Has to be handled before the fallback below, because RestrictedX returns such a request
  // unchanged.
  if (m.restriction == kRestrictY150) {
    return UpTo(dpi, {150, 300, 600});
  }
  // Hiding acts horizontally only. Without this branch the fallback would expect 300 for a
  // vertical 200 while the flag is set.
  if (m.restriction == kRestrictHideX) {
    return dpi;
  }
  return RestrictedX(m, dpi, hide);
}

// The engine's shared memory as the model configuration estimates it.
int ExpectedSharedMemory(const tExpectedModel& m, eMemoryMode mode) {
  if (mode == eZero) {
    return 0;
  }
  // For Corvane this is 2 * 5132 * 3 = 30792. The base classes without pixels get 0, which leaves
  // only the constant parts of the estimate.
  const double line = m.bytesPerSample * m.pixelsPerCamera * 3.0;
  // Light mode scales by what a request for 100 dpi is turned into: Corvane keeps 100 and gets
  // 100/1200, Dellum is raised to 300 and gets 0.25. The check of opticalDpi avoids a division by
  // zero for the base classes, and the cast avoids an integer division that would give 0.
  const double r = mode == eLight && m.opticalDpi > 0
                       ? static_cast<double>(RestrictedX(m, 100, false)) / m.opticalDpi
                       : 1.0;
  // In regular mode r is 1, so Corvane gets 2 * 20 * 4 * 6 * 30792 = 29560320 plus the constant. A
  // row without cameras, such as ConfMgr, ends at 83898368 + 1000 = 83899368.
  double size = 2.0 * 20 * kThreads * m.cameras * line * r + (mode == eRegular ? 83898368.0 : 8400896.0);
  const std::vector<int> stages = Numbers(m.stages);
  if (std::find(stages.begin(), stages.end(), 0) != stages.end()) {
    // Adding 0.5 before the cast rounds to the nearest line. A coarse delay of 2600 at 1200 dpi is
    // 1228.35 lines, which becomes 1228, and 128 more make 1356.
    const int delayLines = static_cast<int>(m.coarseDelay / 2540.0 * m.opticalDpi + 0.5) + 128;
    // The first term rounds the number of cameras down to an even number, the second rounds it up:
    // 5 cameras count as 4 and then as 6, a single camera as 0 and then as 2. The factor r appears
    // squared because light mode reduces both the pixels in a line and the number of lines.
    size += delayLines * (2 * (m.cameras / 2)) * line * r * r + ((m.cameras + 1) & ~1) * line * 100 * r * r;
  }
  size += 2.0 * 20 * line * r + 1000;
  // The sum stays in floating point up to this single truncation. Truncating the terms one by one
  // could give a slightly different number than the model returns.
  return static_cast<int>(size);
}

// The size of one special-flash record of a model at a highest resolution.
int ExpectedSFSize(const tExpectedModel& m, int maxRes, int binning, int type, int version) {
  const bool binned = maxRes == 1200 || maxRes == 600 || maxRes == 570;
  // Returns before the recursion below, which would otherwise add another 145 for each lower
  // resolution.
  if (binned && type == 15) {
    return 145;
  }
  int size = 0;
  // A record also covers the lower resolutions that the binning value allows, so their sizes are
  // added by recursion. At 1200 dpi, binning 6 adds 600, while binning 7 adds 600 and, from there,
  // 300. At 570 dpi only binning 6 adds 285, so oTarn gets less once the test switches to 7.
  if ((maxRes == 1200 && (binning == 7 || binning == 6)) ) {
    size += ExpectedSFSize(m, 600, binning, type, version);
  } else if (maxRes == 600 && binning == 7) {
    size += ExpectedSFSize(m, 300, binning, type, version);
  } else if (maxRes == 570 && binning == 6) {
    size += ExpectedSFSize(m, 285, binning, type, version);
  }
  const int n = m.cameras;
  const bool patches = m.lgoType == 1 || m.lgoType == 3;
  switch (type) {
    case 0: {
      // A resolution without an entry contributes nothing, as with the resolution 0 of a fresh
      // object. Corvane at 1200 dpi with binning 6 gets 16 * 6 * 10266 + 33 = 985569, plus 492705
      // for 600 dpi, which makes 1478274.
      const int real = ValueAt(m.realPixels, maxRes, -1);
      return size + (real < 0 ? 0 : 16 * n * real + 33);
    }
    case 1: {
      // The version checks build on each other, so a newer version contains the additions of the
      // older ones. For six cameras with dummy patches one resolution takes 1206 bytes in versions
      // 0 and 1, then 1350, 1430 and 1454 in versions 2, 3 and 4; version 5 adds nothing here.
      int rest = 137 * n + 16 * n + (patches ? 48 * n : 0);
      if (version >= 2) rest += patches ? 24 * n : 0;
      if (version >= 3) rest += 16 * (n - 1);
      if (version >= 4) rest += 4 * n + (m.lgoType == 2 ? 24 * n + 48 : 0);
      return size + rest;
    }
    case 2:
      // Six cameras take 1545 bytes per resolution, and 1553 from version 4 on.
      return size + 256 * n + 9 + (version >= 4 ? 8 : 0);
    case 3:
      // Only Dellum has type 3 in the table. Its three cameras give 4 * 10 = 40 bytes per
      // resolution, so 120 bytes at 1200 dpi with binning 7, and 0 before version 5.
      return size + (version >= 5 && m.lgoType == 3 ? 4 * (3 * n + 1) : 0);
    default:
      return size + 145;
  }
}

// Writes the highest byte first, so 4194304 becomes 0, 64, 0, 0. The index is not checked, so
// offset + 3 must lie within the page.
void PutBE32(std::vector<unsigned char>& page, int offset, int value) {
  for (int i = 0; i < 4; ++i) {
    page[offset + i] = static_cast<unsigned char>(static_cast<unsigned>(value) >> (24 - 8 * i));
  }
}

// Keeps only the low 16 bits: 2600 becomes 10, 40.
void PutBE16(std::vector<unsigned char>& page, int offset, int value) {
  page[offset] = static_cast<unsigned char>((value >> 8) & 0xFF);
  page[offset + 1] = static_cast<unsigned char>(value & 0xFF);
}

// Copies the text without its terminating zero; the page is filled with zeros beforehand, so the
// bytes after the text are 0 anyway.
void PutText(std::vector<unsigned char>& page, int offset, const char* text) {
  std::memcpy(page.data() + offset, text, std::strlen(text));
}

// A page of the simulated scanner, 255 bytes, as the model reports it.
std::vector<unsigned char> ExpectedPage(const tExpectedModel& m, unsigned char code, bool colour) {
  // 255 is the largest length that fits into the unsigned char parameter of SIM_InquiryPage.
  // Starting from zeros means that each byte not set below is expected to be 0.
  std::vector<unsigned char> page(255, 0);
  // The requested code is repeated in byte 1 even for a page the simulation does not know, such as
  // 0x12; the rest of that page stays zero.
  page[1] = code;
  switch (code) {
    case 0x00: {
      // The leading 9 is the number of page codes that follow it, so a new page needs both its
      // code and a higher count.
      const unsigned char pages[] = {9, 0x00, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
      std::memcpy(page.data() + 3, pages, sizeof pages);
      break;
    }
    case 0xC0:
      PutText(page, 129, "serial number");
      break;
    case 0xC1:
      page[3] = 0xA5;
      // The only byte that depends on the supported colour mode, which is why the test builds the
      // pages for both settings.
      page[8] = colour ? 1 : 0;
      page[11] = 1;
      page[19] = static_cast<unsigned char>(m.cameras);
      PutBE32(page, 24, 4194304);
      PutBE32(page, 28, static_cast<int>(1200 * m.widths));
      PutBE32(page, 61, 7200);
      page[65] = 75;
      page[66] = 81;
      page[94] = 3;
      page[125] = static_cast<unsigned char>(m.binning);
      page[127] = static_cast<unsigned char>(m.byte127);
      page[128] = static_cast<unsigned char>(m.modelNumber);
      page[133] = 1;
      page[134] = 1;
      page[151] = 3;
      // Matches the bytes that the oTarn override of SIM_InquiryPage adds to the page of its base
      // class.
      if (m.restriction == kRestrictXY285) {  // the two native resolutions
        PutBE16(page, 137, 285);
        PutBE16(page, 139, 570);
      }
      break;
    case 0xC2:
      PutBE32(page, 4, m.opticalDpi);
      PutBE32(page, 8, 50);
      PutBE32(page, 12, m.opticalDpi);
      PutBE32(page, 20, m.opticalDpi);
      PutBE32(page, 24, 50);
      PutBE32(page, 28, m.opticalDpi);
      break;
    case 0xC3:
      PutBE32(page, 8, m.opticalDpi);
      break;
    case 0xC4:
      PutBE16(page, 58, m.coarseDelay);
      break;
    case 0xC5:
      page[7] = static_cast<unsigned char>(m.cameras);
      // Six 16-bit fields in bytes 32 to 43 repeat the same pixel count.
      for (int offset = 32; offset <= 42; offset += 2) {
        PutBE16(page, offset, m.pixelsPerCamera);
      }
      break;
    case 0xC6:
      for (int offset = 8; offset <= 13; ++offset) {
        page[offset] = 8;
      }
      PutBE32(page, 23, static_cast<int>(1200 * m.widths));
      page[47] = 1;
      break;
    case 0xC7:
      PutText(page, 44, "product id");
      PutText(page, 4, "fw id");
      // This text is the same for all models and is not taken from the row's familyText.
      PutText(page, 150, "Lumiro");
      break;
    default:
      break;
  }
  return page;
}

// Holds a fresh object of one row's class for each test, so a flag or resolution set in one test
// does not carry over to another.
class ModelTable : public ::testing::TestWithParam<tExpectedModel> {
 protected:
  void SetUp() override {
    // The ini file has to exist before the object is created, so that the model finds the fixed
    // processor count whenever it reads its settings.
    m_settings.WriteFixedIni(kFixedProcessors);
    m_model.reset(GetParam().create());
  }

  // Declared before the model because members are destroyed in reverse order: the settings folders
  // outlive the object.
  ScopedSettingsFolders m_settings;
  std::unique_ptr<CConfMgr> m_model;
};

// Compares the values that a new object carries before any setter has been called.
TEST_P(ModelTable, IdentityAndCameraValues) {
  const tExpectedModel& m = GetParam();
  CConfMgr& c = *m_model;
  EXPECT_STREQ(c.GetFamilyName(), m.familyText);
  EXPECT_EQ(c.SIM_GetSimType(), m.modelNumber);
  EXPECT_EQ(c.m_ucNrCam, m.cameras);
  EXPECT_EQ(c.m_ucBinningModes, m.binning);
  EXPECT_EQ(c.m_iOpticalDpi, m.opticalDpi);
  EXPECT_EQ(c.m_iPixelsPerCamera, m.pixelsPerCamera);
  EXPECT_DOUBLE_EQ(c.m_dPhysicalScanWidth, m.widths);
  EXPECT_DOUBLE_EQ(c.m_dMaxScanWidth, m.widths);
  EXPECT_DOUBLE_EQ(c.m_dBytesPerSample, m.bytesPerSample);
  EXPECT_EQ(c.m_ucAutoConfigByte127, m.byte127);
  // The same on every model.
  EXPECT_EQ(c.GetNrCameraPerBoard(), 1);
  EXPECT_FALSE(c.HasLostPixels());
  EXPECT_FALSE(c.HasPipelineOffsets_Etc());
  EXPECT_FALSE(c.PixelMgtIsDoneInFW());
  EXPECT_FALSE(c.HasUpsampledControlRAM());
  EXPECT_FALSE(c.HasHWProcessing());
  EXPECT_FALSE(c.HasBadPixels());
  EXPECT_EQ(c.m_ucLoadPosition, 1);
  EXPECT_EQ(c.m_ucAutoConfigByte151, 3);
  EXPECT_EQ(c.m_ucGrayscaleBitModes, 1);
  EXPECT_EQ(c.m_ucColorBitModes, 1);
  EXPECT_EQ(c.m_iNrThreads, kThreads);
  // The maximum resolution is 0 until SetMaxRes is called; the record size test starts from this
  // state.
  EXPECT_EQ(c.m_iMaxRes, 0);
  EXPECT_EQ(c.GetPaddingSide(), 0);
  EXPECT_FALSE(c.GetHideCtrlRamArtifacts());
  EXPECT_STREQ(c.GetSerialNumber(), "");
}

// Checks the yes/no switches, the list of processing stages and the filter record of each model.
TEST_P(ModelTable, SwitchesStagesAndFilterParameters) {
  const tExpectedModel& m = GetParam();
  CConfMgr& c = *m_model;
  EXPECT_EQ(c.GetConfigurationShift(), m.shift);
  EXPECT_EQ(c.GetCoarseDelay_100mm(), m.coarseDelay);
  EXPECT_EQ(c.GetCenterOffset(), m.centreOffset);
  EXPECT_EQ(c.GetNrSegments(), m.segments);
  EXPECT_EQ(c.GetNrSubSegments(), m.subSegments);
  EXPECT_EQ(c.HasSegments(), m.segments > 0);
  EXPECT_EQ(c.HasMissingGapPixels(), m.gapPixels);
  EXPECT_EQ(c.SupportsSpecialFlash(), m.specialFlash);
  const char* areaTexts[] = {"IM", "DB R", "DW R", "DW L", "KP L", "KP R", "CCD BL"};
  for (int area = 0; area < NR_AREA_TYPES; ++area) {
    EXPECT_EQ(c.GetPatchAvailable(static_cast<eAreaType>(area)), HasArea(m, areaTexts[area]))
        << areaTexts[area];
  }
  // The undefined area has the value -1 and must be answered with false instead of being used as a
  // table index.
  EXPECT_FALSE(c.GetPatchAvailable(eUndefinedArea));
  EXPECT_EQ(c.GetLGOType(), m.lgoType);
  EXPECT_EQ(c.GetScannerType(), m.scannerType);
  EXPECT_EQ(c.HasExtendedThicknessSupport(), m.thickMm > 0);
  // Converts millimetres to pixels at 600 dpi and rounds: 0.37 / 25.4 * 600 is 8.74, which gives
  // 9. Models without the support must give 0.
  EXPECT_EQ(c.GetThickStitchDefaultValue(600), static_cast<int>(m.thickMm / 25.4 * 600 + 0.5));
  EXPECT_EQ(c.GetGammaSlopeLimit(), m.gammaSlopeLimit);
  EXPECT_DOUBLE_EQ(c.GetUnstitchedFactor(), m.unstitchedFactor);
  EXPECT_EQ(c.SupportIndependentDPIxy(), m.independentXY);
  EXPECT_EQ(c.SupportsKeepAlive(), m.keepAlive);
  EXPECT_EQ(c.EHAorALESupport(), m.ehaAle);
  EXPECT_EQ(c.Get600dpiIsAlways8bits(), m.always8bit600);
  EXPECT_EQ(c.Get1200dpiIsAlways16bits(), m.always16bit1200);
  EXPECT_EQ(c.GetOddEvenPaddingRightToLeft(), m.oddEvenRightToLeft);
  EXPECT_EQ(c.GetExpectedNrSF(), std::string(m.name) == "Dellum" ? 4 : 3);
  // rfind with start position 0 finds the text only at the very beginning, so this is a prefix
  // test that holds for Quarro and its three subclasses.
  EXPECT_EQ(c.UseLiveAlignmentV2(), std::string(m.name).rfind("Quarro", 0) == 0);

  bool stages[NR_CALCULATIONS];
  // The fill keeps the array from starting out as all false, so that entries the call leaves
  // unwritten do not look like stages that are switched off.
  std::memset(stages, 0xAA, sizeof stages);
  c.GetApplicableCalculations(stages);
  bool expected[NR_CALCULATIONS] = {};
  for (int id : Numbers(m.stages)) {
    // The stage number is used as an index, so numbers in the table have to stay below
    // NR_CALCULATIONS.
    expected[id] = true;
  }
  for (int id = 0; id < NR_CALCULATIONS; ++id) {
    EXPECT_EQ(stages[id], expected[id]) << "stage " << id;
  }

  tFilterPars filter;
  // Filled with a pattern for the same reason as the stages: the call is expected to set each
  // field itself, including the zeros and the empty serial number.
  std::memset(&filter, 0xAA, sizeof filter);
  c.GetFilterPars(&filter);
  EXPECT_DOUBLE_EQ(filter.dFilterValue, m.filterValue);
  EXPECT_EQ(filter.iCFCCorrectionDepth, 2);
  EXPECT_EQ(filter.iFilterLines, 0);
  EXPECT_EQ(filter.iOddEvenInterpolationMethod, m.oddEvenMethod);
  EXPECT_DOUBLE_EQ(filter.dDefaultEvenInterpolationFactor, m.evenFactor);
  EXPECT_DOUBLE_EQ(filter.dDefaultOddInterpolationFactor, m.oddFactor);
  EXPECT_EQ(filter.bNoKplateCorrection, m.noKplateCorrection);
  EXPECT_EQ(filter.bLineGainOffsetOption, m.lineGainOffsetOption);
  EXPECT_STREQ(filter.szSerialNumber, "");
}

// Runs the dpi-dependent methods over requests that lie on and just beyond the limits of the
// rules.
TEST_P(ModelTable, ResolutionRules) {
  const tExpectedModel& m = GetParam();
  CConfMgr& c = *m_model;
  const bool oTarn = m.restriction == kRestrictXY285;
  // 285, 286 and 300 surround the lower limits of oTarn, 600 and 601 the common limit of 600, and
  // 2400 lies above all lists. 200 and 400 are the two values that hiding changes.
  for (int dpi : {100, 150, 200, 285, 286, 300, 400, 570, 600, 601, 1200, 2400}) {
    SCOPED_TRACE(dpi);
    EXPECT_EQ(c.GetStitchArea(dpi), ValueAt(m.stitchAreas, dpi, -1));
    for (bool hide : {false, true}) {
      // The flag stays set on the object, so it is switched off again after this loop; the
      // remaining checks expect the answers without hiding.
      c.SetHideCtrlRamArtifacts(hide);
      EXPECT_EQ(c.GetHideCtrlRamArtifacts(), hide);
      EXPECT_EQ(c.GetRestrictedDpiX(dpi), RestrictedX(m, dpi, hide)) << "hide " << hide;
      EXPECT_EQ(c.GetRestrictedDpiY(dpi), RestrictedY(m, dpi, hide)) << "hide " << hide;
    }
    c.SetHideCtrlRamArtifacts(false);

    const int physical = dpi == 285 || dpi == 300 ? 285 : dpi == 570 || dpi == 600 ? 570 : -1;
    const int marketing = dpi == 285 || dpi == 300 ? 300 : dpi == 570 || dpi == 600 ? 600 : -1;
    // The other models do not distinguish native and marketing resolutions and must return the
    // request unchanged, even 2400, where oTarn gives -1.
    EXPECT_EQ(c.MatchDpiToPhysicalDpi(dpi), oTarn ? physical : dpi);
    EXPECT_EQ(c.MatchDpiToMarketingDpi(dpi), oTarn ? marketing : dpi);
    // For oTarn, 285 and 570 need no extension, while 300 is scanned at 285 and gets 4 lines. A
    // request above 600 is restricted to -1 and therefore also differs from dpi.
    EXPECT_EQ(c.ExtendScanHeight(dpi), oTarn && RestrictedX(m, dpi, false) != dpi ? 4 : 0);

    const bool ccd600 = m.oddEven == kGray16Above600 || m.oddEven == kGray8Above600;
    // oTarn has its offsets at the native 285 and 570, so a request for 300 or 600 is expected to
    // give 0 there, whereas 600 gives 154 on the Sorrel and Harlo models.
    const int kplate = oTarn ? (dpi == 285 ? 154 : dpi == 570 ? 308 : 0)
                       : ccd600 ? (dpi == 600 ? 154 : dpi == 1200 ? 308 : 0)
                                : 0;
    EXPECT_EQ(c.GetKPLateLeftToZeroOffset(dpi), kplate);

    for (eScanMode mode : {eGrayTone, eColorTone}) {
      // No rule gives -5, so the value shows up if a model returns an order without writing the
      // block size.
      int pixels = -5;
      const eOddEvenPixels order = c.OddEvenPixelRearrangeNeeded(dpi, mode, &pixels);
      eOddEvenPixels expectedOrder = eOE_None;
      int expectedPixels = 0;
      const bool gray = mode == eGrayTone;
      switch (m.oddEven) {
        case kPerSegmentAbove600:
          // Applies to gray and colour alike, and the expected block size remains 0.
          expectedOrder = dpi > 600 ? eOE_PerSegment : eOE_None;
          break;
        case kGray16Above600:
          if (gray && dpi > 600) {
            expectedOrder = eOE_PerCamera;
            expectedPixels = 16;
          }
          break;
        case kGray8Above600:
          if (gray && dpi > 600) {
            expectedOrder = eOE_PerCamera;
            expectedPixels = 8;
          }
          break;
        case kGray8From286:
          // The limit is 286 and not 285, so the lower native resolution itself expects no
          // rearranging.
          if (gray && dpi >= 286) {
            expectedOrder = eOE_PerCamera;
            expectedPixels = 8;
          }
          break;
        case kOddEvenNone:
          break;
      }
      EXPECT_EQ(order, expectedOrder) << "mode " << mode;
      EXPECT_EQ(pixels, expectedPixels) << "mode " << mode;
    }
  }
}

// Compares the estimate in the three defined modes and then asks for a mode that does not exist.
TEST_P(ModelTable, SharedMemorySize) {
  const tExpectedModel& m = GetParam();
  for (eMemoryMode mode : {eRegular, eLight, eZero}) {
    EXPECT_EQ(m_model->GetSharedMemorySize(mode), ExpectedSharedMemory(m, mode)) << mode;
  }
  try {
    // The value 3 lies outside the defined modes and must be refused by throwing a string literal.
    // Returning normally reaches ADD_FAILURE, and an exception of another type is not caught here
    // and fails the test as well.
    m_model->GetSharedMemorySize(static_cast<eMemoryMode>(3));
    ADD_FAILURE() << "mode 3 accepted";
  } catch (const char* message) {
    EXPECT_STREQ(message, "Unhandled memory mode");
  }
}

// The three steps work on the same object and add up: step 1 sets the resolution, and step 2 keeps
// it and changes only the binning.
TEST_P(ModelTable, SpecialFlashRecordSizes) {
  const tExpectedModel& m = GetParam();
  CConfMgr& c = *m_model;
  // Fresh, at the model's optical resolution, and with every binning mode switched on.
  for (int step = 0; step < 3; ++step) {
    if (step == 1) {
      c.SetMaxRes(m.opticalDpi);
    } else if (step == 2) {
      c.SetBinning(7);
    }
    // These two lines follow the state of the object step by step and have to be kept in line with
    // the setter calls above.
    const int binning = step == 2 ? 7 : m.binning;
    const int maxRes = step == 0 ? 0 : m.opticalDpi;
    // Type 4 is missing here because it is not a single record; the call with eAll below must be
    // refused.
    for (int type : {0, 1, 2, 3, 15}) {
      for (int version = 0; version <= 5; ++version) {
        EXPECT_EQ(c.GetExpectedSFSize(static_cast<eDataType>(type), static_cast<eSFVersion>(version)),
                  ExpectedSFSize(m, maxRes, binning, type, version))
            << "step " << step << " type " << type << " version " << version;
      }
    }
    EXPECT_EQ(c.m_iMaxRes, maxRes);  // lowered only for the inner questions
    try {
      c.GetExpectedSFSize(eAll, eSFVersion5);
      ADD_FAILURE() << "data type 4 accepted";
    } catch (const char* message) {
      EXPECT_STREQ(message, "Unexpected SFDT");
    }
    // The resolution must be unchanged after the exception too, so a model that lowers it during
    // the calculation may not leave it lowered when it throws.
    EXPECT_EQ(c.m_iMaxRes, maxRes);
  }
}

// Compares whole pages byte by byte, for both colour settings, known and unknown page codes and
// two lengths.
TEST_P(ModelTable, InquiryPagesOfTheSimulatedScanner) {
  const tExpectedModel& m = GetParam();
  for (bool colour : {false, true}) {
    m_model->SIM_SetModeSupport(colour ? eGrayAndColor : eGrayOnly);
    // 0x12 and 0xC8 are not in the list of supported pages; for them only the repeated code in
    // byte 1 differs from zero.
    for (unsigned char code : {0x00, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0x12, 0xC8}) {
      std::vector<unsigned char> page(255, 0xEE);
      // The buffer starts with 0xEE, so the model has to write the zeros of a page as well and
      // cannot rely on a cleared buffer.
      m_model->SIM_InquiryPage(page.data(), 255, code);
      EXPECT_EQ(page, ExpectedPage(m, code, colour)) << "page " << int(code) << " colour " << colour;

      // A shorter length is never written beyond.
      std::vector<unsigned char> part(255, 0xEE);
      // 140 cuts through the middle of some fields: the last two letters of "serial number" on
      // page 0xC0 and the final byte of oTarn's second resolution must stay 0xEE.
      m_model->SIM_InquiryPage(part.data(), 140, code);
      std::vector<unsigned char> expected = ExpectedPage(m, code, colour);
      std::fill(expected.begin() + 140, expected.end(), 0xEE);
      EXPECT_EQ(part, expected) << "page " << int(code) << " length 140";
    }
  }
}

// Asks the two factories for each code in the row and recognises the result by its family text.
// Rows without codes, such as the base classes, pass without creating anything further.
TEST_P(ModelTable, ChosenByItsFamilyCodesAndSimulationValue) {
  const tExpectedModel& m = GetParam();
  for (int code : m.familyCodes) {
    std::unique_ptr<CConfMgr> chosen(CreateConfMgrForFamily(code));
    ASSERT_NE(chosen, nullptr) << code;
    EXPECT_STREQ(chosen->GetFamilyName(), m.familyText) << code;
  }
  if (m.simulatedAs >= 0) {
    std::unique_ptr<CConfMgr> simulated(CreateConfMgrForSimulation(m.simulatedAs));
    ASSERT_NE(simulated, nullptr);
    EXPECT_STREQ(simulated->GetFamilyName(), m.familyText);
    // The family text and the model number are both checked here, because the simulation value
    // selects by a separate numbering.
    EXPECT_EQ(simulated->SIM_GetSimType(), m.modelNumber);
  }
}

// The row names become part of the test names, so they must be unique and consist of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Models, ModelTable, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes sure that an unknown code gives null instead of some default model, for both ways of
// choosing one.
TEST(ModelChoice, CodesWithoutAModelClassCreateNothing) {
  ScopedSettingsFolders settings;
  settings.WriteFixedIni(kFixedProcessors);
  // Covers gaps within the used range, such as 19 to 22, values beyond it, and a negative code,
  // which is refused before the search.
  for (int code : {6, 19, 20, 21, 22, 36, 39, 100, 254, 255, -1}) {
    EXPECT_EQ(CreateConfMgrForFamily(code), nullptr) << code;
  }
  // 0, 31 and 32 are valid family codes, of Corvane, Lumiro_VAD21 and Lumiro_VAD31, but do not
  // exist as simulation values.
  for (int value : {0, 19, 20, 21, 22, 31, 32, 36, 39, -1}) {
    EXPECT_EQ(CreateConfMgrForSimulation(value), nullptr) << value;
  }
  // Family code 27 and simulation value 27 name different models.
  std::unique_ptr<CConfMgr> byFamily(CreateConfMgrForFamily(27));
  // 27 is the second family code of Bilume44, whose own model number is 13.
  EXPECT_STREQ(byFamily->GetFamilyName(), "BILUME 44");
  EXPECT_EQ(byFamily->SIM_GetSimType(), 13);
  std::unique_ptr<CConfMgr> simulated(CreateConfMgrForSimulation(27));
  EXPECT_STREQ(simulated->GetFamilyName(), "BILUME 36");
  // The camera count confirms the choice independently of the text: Bilume36 has 5 cameras,
  // Bilume44 has 6.
  EXPECT_EQ(simulated->m_ucNrCam, 5);
}

}  // namespace
