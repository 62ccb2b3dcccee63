/*
 * Compares what the model classes answer about their sensor geometry with expectations written out
 * here. The parameterized fixture builds a fresh model from a kGeometryModels row for each test,
 * and that row names the expectation tables to use. The tests then probe resolutions, segments and
 * cameras inside and outside the supported range, with outputs preset to marker values, so that a
 * miss shows whether the output was overwritten, cleared or left alone. A second fixture checks
 * single figures on concrete models. Both fixtures write the settings before a model is created.
 */
#include "access/models/models.h"

#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/settings_folders.h"

// The sensor geometry of every model against the tables transcribed here on their own:
// segments, camera layouts, sub-segments, missing gap pixels, area layouts and areas to fix.

namespace {

using qx::testing::ScopedSettingsFolders;

// ---- Segments: SgTotalPixels/Ref/DummyStart/ImagePixels/DummyEnd per segment -------------------

struct tSegmentExpectation {
  // Matched by text against tGeometryModel::segments, so several models can share one sensor's
  // rows; Pardo44, Unimar and Vintra all use "Pardo".
  const char* sensor;
  int dpi;
  // The two modes of a sensor differ in where the dummy pixels lie, not in how many there are:
  // Sorrel at 600 dpi has 167 before the image in mode 0, and 65 before plus 102 after it in mode
  // 1.
  int mode;    // -1: both scan modes
  // Used by the Corvane rows, where even and odd cameras have different reference pixel counts: 86
  // against 89 in segment 0.
  int parity;  // -1: every camera; 0 even, 1 odd cameras
  // One group of five numbers per segment, separated by blanks, in segment order. The number of
  // groups is the number of segments the sensor has: three for Pardo, one for Sorrel.
  const char* segments;
};

// clang-format off
const tSegmentExpectation kSegments[] = {
  {"Pardo", 600, -1, -1, "1816/88/50/1678/0 1824/96/0/1728/0 1809/95/0/1714/0"},
  {"Pardo", 1200, -1, -1, "3544/88/100/3356/0 3552/96/0/3456/0 3523/95/0/3428/0"},
  {"Lumiro_VAD21", 300, -1, -1, "952/88/25/839/0 960/96/0/864/0 952/95/0/857/0"},
  {"Lumiro_VAD21", 600, -1, -1, "1816/88/50/1678/0 1824/96/0/1728/0 1809/95/0/1714/0"},
  {"Lumiro_VAD21", 1200, -1, -1, "3544/88/100/3356/0 3552/96/0/3456/0 3523/95/0/3428/0"},
  {"Corvane", 600, -1, 0, "1814/86/50/1678/0 1819/91/0/1728/0 1818/91/0/1726/1"},
  {"Corvane", 600, -1, 1, "1817/89/50/1678/0 1819/91/0/1728/0 1817/91/0/1726/0"},
  {"Corvane", 1200, -1, 0, "3542/86/100/3356/0 3547/91/0/3456/0 3546/91/0/3454/1"},
  {"Corvane", 1200, -1, 1, "3545/89/100/3356/0 3547/91/0/3456/0 3545/91/0/3454/0"},
  {"Bilume", 300, -1, -1, "4096/20/149/844/3083 4096/0/148/864/3084 4096/0/148/844/3104"},
  {"Bilume", 600, -1, -1, "4096/40/149/1688/2219 4096/0/148/1728/2220 4096/0/148/1688/2260"},
  {"Bilume", 1200, -1, -1, "4096/40/179/3376/501 4096/0/137/3456/503 4096/0/137/3376/583"},
  {"Quarro", 300, -1, -1, "4096/20/148/844/3084 4096/0/147/864/3085 4096/0/147/844/3105"},
  {"Quarro", 600, -1, -1, "4096/40/148/1688/2220 4096/0/147/1728/2221 4096/0/147/1688/2261"},
  {"Quarro", 1200, -1, -1, "4096/40/177/3376/503 4096/0/135/3456/505 4096/0/135/3376/585"},
  {"Kowel", 300, -1, -1, "4096/20/148/844/3084 4096/0/148/864/3084 4096/0/148/844/3104"},
  {"Dellum", 300, -1, -1, "4096/20/148/844/3084 4096/0/148/864/3084 4096/0/148/844/3104"},
  {"Kowel", 600, -1, -1, "4096/40/148/1688/2220 4096/0/148/1728/2220 4096/0/148/1688/2260"},
  {"Dellum", 600, -1, -1, "4096/40/148/1688/2220 4096/0/148/1728/2220 4096/0/148/1688/2260"},
  {"Kowel", 1200, -1, -1, "4096/40/178/3376/502 4096/0/137/3456/503 4096/0/137/3376/583"},
  {"Dellum", 1200, -1, -1, "4096/40/177/3376/503 4096/0/137/3456/503 4096/0/137/3376/583"},
  {"Sorrel", 600, 0, -1, "5535/0/167/5368/0"},
  {"Sorrel", 600, 1, -1, "5535/0/65/5368/102"},
  {"Sorrel", 1200, 0, -1, "11071/0/335/10736/0"},
  {"Sorrel", 1200, 1, -1, "11071/0/77/10736/258"},
  {"oTarn", 285, 0, -1, "5539/0/171/5368/0"},
  {"oTarn", 285, 1, -1, "5539/0/67/5368/104"},
  {"oTarn", 570, 0, -1, "11079/0/343/10736/0"},
  {"oTarn", 570, 1, -1, "11079/0/80/10736/263"},
  {"Harlo", 600, -1, -1, "5400/0/12/5367/21"},
  {"Harlo", 1200, -1, -1, "10800/0/24/10734/42"},
};

// ---- Area layouts -----------------------------------------------------------------------------

enum eCameras { kAll, kFirst, kInner, kLast, kNotFirst, kNotLast };

// One expected answer of GetAreaLayout. A table that has rows must list an area type to have it
// answered at all: for a type without a row the AreaLayouts test expects a throw, whatever the
// resolution or camera.
struct tAreaExpectation {
  eAreaType area;
  int dpi;
  // The rows of one area and resolution should not overlap in cameras, as the test takes the first
  // that matches. Cameras that no row covers are expected to get false and -1.
  eCameras cameras;
  int first;
  int last;
  // Pixels from first to last, both included: 305 to 4707 gives 4707 - 305 + 1 = 4403. The special
  // rows with first and last at -1 do not follow this sum.
  int count;
};

// The image area is cut at the outer edges: the first camera starts at 305 instead of 307, and the
// last ends at 4705 instead of 4707. Positions double at 1200 dpi, while eDB_R and eDW_R stay 42
// pixels wide.
const tAreaExpectation kCorvaneAreas[] = {
    {eIM, 600, kFirst, 305, 4707, 4403}, {eIM, 600, kInner, 307, 4707, 4401}, {eIM, 600, kLast, 307, 4705, 4399},
    {eIM, 1200, kFirst, 610, 9414, 8805}, {eIM, 1200, kInner, 614, 9414, 8801}, {eIM, 1200, kLast, 614, 9410, 8797},
    {eDB_R, 600, kAll, 4900, 4941, 42}, {eDB_R, 1200, kAll, 9800, 9841, 42}, {eDW_R, 600, kAll, 5040, 5081, 42},
    {eDW_R, 1200, kAll, 10080, 10121, 42},
};
// The eDB_R rows with -1, -1, 0 demand the answer true with an empty area. Without these rows the
// test would expect the "Unhandled area" throw instead.
const tAreaExpectation kPardo24_Nadro24Areas[] = {
    {eIM, 600, kFirst, 10, 4922, 4913}, {eIM, 600, kNotFirst, 50, 4962, 4913}, {eIM, 1200, kFirst, 20, 9844, 9825},
    {eIM, 1200, kNotFirst, 100, 9924, 9825}, {eDB_R, 600, kAll, -1, -1, 0}, {eDB_R, 1200, kAll, -1, -1, 0},
    {eDW_R, 600, kAll, 5060, 5101, 42}, {eDW_R, 1200, kAll, 10120, 10161, 42},
};
// The first and last cameras have equally long image areas, 4853 pixels at 600 dpi, placed 100
// pixels apart. The inner cameras have 60 pixels fewer, so three camera sets are needed.
const tAreaExpectation kMiravo24Areas[] = {
    {eIM, 600, kFirst, 10, 4862, 4853}, {eIM, 600, kInner, 110, 4902, 4793}, {eIM, 600, kLast, 110, 4962, 4853},
    {eIM, 1200, kFirst, 20, 9724, 9705}, {eIM, 1200, kInner, 220, 9804, 9585}, {eIM, 1200, kLast, 220, 9924, 9705},
    {eDB_R, 600, kAll, -1, -1, 0}, {eDB_R, 1200, kAll, -1, -1, 0}, {eDW_R, 600, kAll, 5060, 5101, 42},
    {eDW_R, 1200, kAll, 10120, 10161, 42},
};
// There are no eDW_L rows, so asking these models for that area must throw.
const tAreaExpectation kPardo44_LumiroAreas[] = {
    {eIM, 600, kAll, 300, 4700, 4401}, {eIM, 1200, kAll, 600, 9400, 8801}, {eDB_R, 600, kAll, 0, 41, 42},
    {eDB_R, 1200, kAll, 0, 41, 42}, {eDW_R, 600, kAll, 5040, 5081, 42}, {eDW_R, 1200, kAll, 10080, 10121, 42},
};
// Compared with the table above, eDB_R lies at the high end of the line, and eDW_L takes the
// pixels 0 to 41 that eDB_R has there.
const tAreaExpectation kNadro44Areas[] = {
    {eIM, 600, kAll, 300, 4700, 4401}, {eIM, 1200, kAll, 600, 9400, 8801}, {eDB_R, 600, kAll, 4870, 4911, 42},
    {eDB_R, 1200, kAll, 9740, 9781, 42}, {eDW_R, 600, kAll, 5040, 5081, 42}, {eDW_R, 1200, kAll, 10080, 10121, 42},
    {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 41, 42},
};
// There are rows for 600 dpi only, although the segment table these models use also has 1200. At
// 1200 dpi a listed area must therefore answer false with -1, not throw.
const tAreaExpectation kLumiro_VADAreas[] = {
    {eIM, 600, kAll, 300, 4700, 4401}, {eDB_R, 600, kAll, 4885, 4926, 42}, {eDW_R, 600, kAll, 5040, 5081, 42},
    {eDW_L, 600, kAll, 0, 41, 42},
};
// At 1200 dpi eDW_R grows to 83 pixels, 10080 to 10162, while eDB_R and eDW_L keep 42. Widths
// cannot be derived from the 600 dpi rows by one common rule.
const tAreaExpectation kUnimarAreas[] = {
    {eIM, 600, kAll, 300, 4700, 4401}, {eIM, 1200, kAll, 600, 9400, 8801}, {eDB_R, 600, kAll, 4885, 4926, 42},
    {eDB_R, 1200, kAll, 9770, 9811, 42}, {eDW_R, 600, kAll, 5040, 5081, 42}, {eDW_R, 1200, kAll, 10080, 10162, 83},
    {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 41, 42},
};
// Neither eDB_R nor eDW_L has rows here, so both must throw.
const tAreaExpectation kMiravo36Areas[] = {
    {eIM, 600, kAll, 300, 4700, 4401}, {eIM, 1200, kAll, 600, 9400, 8801}, {eDW_R, 600, kAll, 5040, 5081, 42},
    {eDW_R, 1200, kAll, 10080, 10162, 83},
};
// The first camera loses 36 pixels at the start (381 against 345) and the last loses 36 at the end
// (4643 against 4679), so both have 4299 pixels where an inner camera has 4335.
const tAreaExpectation kLumiro_VAD2_Lumiro_VAD3_VintraAreas[] = {
    {eIM, 600, kFirst, 381, 4679, 4299}, {eIM, 600, kInner, 345, 4679, 4335}, {eIM, 600, kLast, 345, 4643, 4299},
    {eIM, 1200, kFirst, 762, 9358, 8597}, {eIM, 1200, kInner, 690, 9358, 8669}, {eIM, 1200, kLast, 690, 9286, 8597},
    {eDB_R, 600, kAll, 4900, 4941, 42}, {eDB_R, 1200, kAll, 9800, 9882, 83}, {eDW_R, 600, kAll, 5070, 5111, 42},
    {eDW_R, 1200, kAll, 10140, 10222, 83}, {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 82, 83},
};
// Every camera gets the image area that the inner cameras have in the table above. At 1200 dpi the
// eDB_R and eDW areas stay 42 pixels wide here instead of 83.
const tAreaExpectation kCIS_TestjigAreas[] = {
    {eIM, 600, kAll, 345, 4679, 4335}, {eIM, 1200, kAll, 690, 9358, 8669}, {eDB_R, 600, kAll, 4900, 4941, 42},
    {eDB_R, 1200, kAll, 9800, 9841, 42}, {eDW_R, 600, kAll, 5070, 5111, 42}, {eDW_R, 1200, kAll, 10140, 10181, 42},
    {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 41, 42},
};
// The 600 and 1200 dpi rows repeat those of Lumiro_VAD2, with 300 dpi added. The 300 dpi figures
// are rounded down where the 600 dpi ones are odd: 381 becomes 190, and 4679 becomes 2339.
const tAreaExpectation kLumiro_VAD21_Lumiro_VAD31Areas[] = {
    {eIM, 300, kFirst, 190, 2339, 2150}, {eIM, 300, kInner, 172, 2339, 2168}, {eIM, 300, kLast, 172, 2321, 2150},
    {eIM, 600, kFirst, 381, 4679, 4299}, {eIM, 600, kInner, 345, 4679, 4335}, {eIM, 600, kLast, 345, 4643, 4299},
    {eIM, 1200, kFirst, 762, 9358, 8597}, {eIM, 1200, kInner, 690, 9358, 8669}, {eIM, 1200, kLast, 690, 9286, 8597},
    {eDB_R, 300, kAll, 2450, 2470, 21}, {eDB_R, 600, kAll, 4900, 4941, 42}, {eDB_R, 1200, kAll, 9800, 9882, 83},
    {eDW_R, 300, kAll, 2535, 2555, 21}, {eDW_R, 600, kAll, 5070, 5111, 42}, {eDW_R, 1200, kAll, 10140, 10222, 83},
    {eDW_L, 300, kAll, 0, 20, 21}, {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 82, 83},
};
// kNotFirst covers the inner cameras and the last one together, so two image rows per resolution
// are enough. eDB_R is present but empty.
const tAreaExpectation kBilume24_Quarro24Areas[] = {
    {eIM, 300, kFirst, 5, 2405, 2401}, {eIM, 300, kNotFirst, 25, 2425, 2401}, {eIM, 600, kFirst, 10, 4810, 4801},
    {eIM, 600, kNotFirst, 50, 4850, 4801}, {eIM, 1200, kFirst, 20, 9620, 9601}, {eIM, 1200, kNotFirst, 100, 9700, 9601},
    {eDB_R, 300, kAll, -1, -1, 0}, {eDB_R, 600, kAll, -1, -1, 0}, {eDB_R, 1200, kAll, -1, -1, 0},
    {eDW_R, 300, kAll, 2510, 2551, 42}, {eDW_R, 600, kAll, 5062, 5103, 42}, {eDW_R, 1200, kAll, 10166, 10207, 42},
};
// At 300 dpi eDB_R shrinks to 21 pixels, while eDW_R and eDW_L keep 42.
const tAreaExpectation kBilume36_Bilume44Areas[] = {
    {eIM, 300, kAll, 150, 2350, 2201}, {eIM, 600, kAll, 300, 4700, 4401}, {eIM, 1200, kAll, 600, 9400, 8801},
    {eDB_R, 300, kAll, 2445, 2465, 21}, {eDB_R, 600, kAll, 4890, 4931, 42}, {eDB_R, 1200, kAll, 9780, 9821, 42},
    {eDW_R, 300, kAll, 2510, 2551, 42}, {eDW_R, 600, kAll, 5062, 5103, 42}, {eDW_R, 1200, kAll, 10166, 10207, 42},
    {eDW_L, 300, kAll, 0, 41, 42}, {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 41, 42},
};
// eDB_R and eDW_R touch without overlapping: at 600 dpi the first ends at 5082 and the second
// starts at 5083. Moving one border means moving the other as well.
const tAreaExpectation kDellumAreas[] = {
    {eIM, 300, kFirst, 22, 1983, 1962}, {eIM, 300, kInner, 294, 2255, 1962}, {eIM, 300, kLast, 567, 2402, 1836},
    {eIM, 600, kFirst, 43, 3967, 3925}, {eIM, 600, kInner, 589, 4513, 3925}, {eIM, 600, kLast, 1135, 4806, 3672},
    {eIM, 1200, kFirst, 85, 7935, 7851}, {eIM, 1200, kInner, 1178, 9028, 7851}, {eIM, 1200, kLast, 2271, 9614, 7344},
    {eDB_R, 300, kAll, 2532, 2541, 10}, {eDB_R, 600, kAll, 5062, 5082, 21}, {eDB_R, 1200, kAll, 10124, 10165, 42},
    {eDW_R, 300, kAll, 2542, 2551, 10}, {eDW_R, 600, kAll, 5083, 5103, 21}, {eDW_R, 1200, kAll, 10166, 10207, 42},
    {eDW_L, 300, kAll, 0, 20, 21}, {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 83, 84},
};
// The first camera starts at 10 at 300 dpi, not at 5 as in the Bilume24 table, so the two cannot
// share rows. With no eDB_R rows, that area must throw.
const tAreaExpectation kKowel24Areas[] = {
    {eIM, 300, kFirst, 10, 2410, 2401}, {eIM, 300, kNotFirst, 25, 2425, 2401}, {eIM, 600, kFirst, 20, 4820, 4801},
    {eIM, 600, kNotFirst, 50, 4850, 4801}, {eIM, 1200, kFirst, 40, 9640, 9601}, {eIM, 1200, kNotFirst, 100, 9700, 9601},
    {eDW_R, 300, kAll, 2510, 2551, 42}, {eDW_R, 600, kAll, 5062, 5103, 42}, {eDW_R, 1200, kAll, 10166, 10207, 42},
};
// Image, eDW_R and eDW_L rows equal those of Bilume36, but eDB_R is left out and so must throw
// rather than answer.
const tAreaExpectation kKowel36_Kowel44Areas[] = {
    {eIM, 300, kAll, 150, 2350, 2201}, {eIM, 600, kAll, 300, 4700, 4401}, {eIM, 1200, kAll, 600, 9400, 8801},
    {eDW_R, 300, kAll, 2510, 2551, 42}, {eDW_R, 600, kAll, 5062, 5103, 42}, {eDW_R, 1200, kAll, 10166, 10207, 42},
    {eDW_L, 300, kAll, 0, 41, 42}, {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 41, 42},
};
// Differs from the Bilume36 table in the position of eDB_R alone: 4876 instead of 4890 at 600 dpi.
const tAreaExpectation kQuarro36_Quarro44Areas[] = {
    {eIM, 300, kAll, 150, 2350, 2201}, {eIM, 600, kAll, 300, 4700, 4401}, {eIM, 1200, kAll, 600, 9400, 8801},
    {eDB_R, 300, kAll, 2438, 2458, 21}, {eDB_R, 600, kAll, 4876, 4917, 42}, {eDB_R, 1200, kAll, 9752, 9793, 42},
    {eDW_R, 300, kAll, 2510, 2551, 42}, {eDW_R, 600, kAll, 5062, 5103, 42}, {eDW_R, 1200, kAll, 10166, 10207, 42},
    {eDW_L, 300, kAll, 0, 41, 42}, {eDW_L, 600, kAll, 0, 41, 42}, {eDW_L, 1200, kAll, 0, 41, 42},
};
// eKP_L belongs to the first camera and eKP_R to the last. The other cameras have rows of -1, -1,
// -1, which must be answered with true; the numbers are the same as on a miss, so the return value
// is what tells the two apart.
const tAreaExpectation kSorrel42_Tarsin60Areas[] = {
    {eIM, 600, kFirst, 226, 5226, 5001}, {eIM, 600, kInner, 160, 5226, 5067}, {eIM, 600, kLast, 160, 5160, 5001},
    {eIM, 1200, kFirst, 452, 10452, 10001}, {eIM, 1200, kInner, 320, 10452, 10133}, {eIM, 1200, kLast, 320, 10320, 10001},
    {eKP_L, 600, kFirst, 29, 174, 146}, {eKP_L, 600, kNotFirst, -1, -1, -1}, {eKP_L, 1200, kFirst, 58, 348, 291},
    {eKP_L, 1200, kNotFirst, -1, -1, -1}, {eKP_R, 600, kLast, 5216, 5367, 152}, {eKP_R, 600, kNotLast, -1, -1, -1},
    {eKP_R, 1200, kLast, 10432, 10734, 303}, {eKP_R, 1200, kNotLast, -1, -1, -1}, {eCCD_BL, 600, kAll, 0, 23, 24},
    {eCCD_BL, 1200, kAll, 0, 46, 47},
};
// This sensor has the resolutions 285 and 570, so a request at 600 or 1200 dpi must miss. The eKP
// areas exist on every camera, which makes the -1 rows unnecessary.
const tAreaExpectation koTarnAreas[] = {
    {eIM, 285, kAll, 161, 5291, 5131}, {eIM, 570, kAll, 322, 10582, 10261}, {eKP_L, 285, kAll, 29, 91, 63},
    {eKP_L, 570, kAll, 58, 182, 125}, {eKP_R, 285, kAll, 5299, 5364, 66}, {eKP_R, 570, kAll, 10598, 10728, 131},
    {eCCD_BL, 285, kAll, 0, 20, 21}, {eCCD_BL, 570, kAll, 0, 40, 41},
};
// The image area starts at 81, or at 202 on the first camera, and ends at 5138 on the last camera
// instead of 5259. The outer cameras are thus 121 pixels shorter: 5058 against 5179.
const tAreaExpectation kHarlo36_Harlo60Areas[] = {
    {eIM, 600, kFirst, 202, 5259, 5058}, {eIM, 600, kInner, 81, 5259, 5179}, {eIM, 600, kLast, 81, 5138, 5058},
    {eIM, 1200, kFirst, 404, 10518, 10115}, {eIM, 1200, kInner, 162, 10518, 10357}, {eIM, 1200, kLast, 162, 10276, 10115},
    {eKP_L, 600, kFirst, 29, 174, 146}, {eKP_L, 600, kNotFirst, -1, -1, -1}, {eKP_L, 1200, kFirst, 58, 348, 291},
    {eKP_L, 1200, kNotFirst, -1, -1, -1}, {eKP_R, 600, kLast, 5215, 5366, 152}, {eKP_R, 600, kNotLast, -1, -1, -1},
    {eKP_R, 1200, kLast, 10430, 10732, 303}, {eKP_R, 1200, kNotLast, -1, -1, -1}, {eCCD_BL, 600, kAll, 0, 23, 24},
    {eCCD_BL, 1200, kAll, 0, 46, 47},
};
// Image rows equal those of Sorrel42, but eKP_R lies one pixel lower at 600 dpi (5215 against
// 5216) and two lower at 1200, so the tables must stay apart.
const tAreaExpectation kHarlo42_Vessin42Areas[] = {
    {eIM, 600, kFirst, 226, 5226, 5001}, {eIM, 600, kInner, 160, 5226, 5067}, {eIM, 600, kLast, 160, 5160, 5001},
    {eIM, 1200, kFirst, 452, 10452, 10001}, {eIM, 1200, kInner, 320, 10452, 10133}, {eIM, 1200, kLast, 320, 10320, 10001},
    {eKP_L, 600, kFirst, 29, 174, 146}, {eKP_L, 600, kNotFirst, -1, -1, -1}, {eKP_L, 1200, kFirst, 58, 348, 291},
    {eKP_L, 1200, kNotFirst, -1, -1, -1}, {eKP_R, 600, kLast, 5215, 5366, 152}, {eKP_R, 600, kNotLast, -1, -1, -1},
    {eKP_R, 1200, kLast, 10430, 10732, 303}, {eKP_R, 1200, kNotLast, -1, -1, -1}, {eCCD_BL, 600, kAll, 0, 23, 24},
    {eCCD_BL, 1200, kAll, 0, 46, 47},
};
// All rows hold for every camera, so both eKP areas are expected on the same camera line.
const tAreaExpectation kVessin1Areas[] = {
    {eIM, 600, kAll, 226, 5226, 5001}, {eIM, 1200, kAll, 452, 10452, 10001}, {eKP_L, 600, kAll, 29, 174, 146},
    {eKP_L, 1200, kAll, 58, 348, 291}, {eKP_R, 600, kAll, 5215, 5366, 152}, {eKP_R, 1200, kAll, 10430, 10732, 303},
    {eCCD_BL, 600, kAll, 0, 23, 24}, {eCCD_BL, 1200, kAll, 0, 46, 47},
};
// clang-format on

// ---- Which tables each model answers from ------------------------------------------------------

struct tGeometryModel {
  // Serves as the test name suffix as well as the label in failure output, so it has to be unique
  // within kGeometryModels.
  const char* name;
  // Returns a newly allocated model that the caller must delete; the tests hand it straight to a
  // unique_ptr.
  CConfMgr* (*create)();
  const char* segments;     // sensor of the segment table; empty: none
  const char* layouts;      // "sum" of the segments, "Corvane" table, or empty: none
  // The three kinds of value lead to different misses: with "CCD" the pixel count must stay
  // untouched, while an empty name or a resolution without a row must give -1. The name "Bilume"
  // also selects the check that out-of-range numbers throw.
  const char* subSegments;  // sensor of the sub-segment and gap tables, "CCD", or empty: none
  // A view on one of the static tables above. When it is empty the model must answer false and -1
  // for any area type, instead of throwing for an unlisted one.
  std::span<const tAreaExpectation> areas;
  // True for models that must name one pixel run at 600 and at 1200 dpi; AreasToFix holds the
  // figures.
  bool areasToFix;
};

// GoogleTest finds this overload by argument lookup and uses it to print a parameter. Without it,
// a failure would show the struct as raw bytes.
void PrintTo(const tGeometryModel& m, std::ostream* out) { *out << m.name; }

// Gives all model classes one creation function of the same type, so that a plain function pointer
// in the table can select the class.
template <typename T>
CConfMgr* Make() {
  return new T();
}

// A shared empty view: its emptiness is what switches AreaLayouts from expecting a throw to
// expecting the default answer.
const std::span<const tAreaExpectation> kNoAreas;

// clang-format off
const tGeometryModel kGeometryModels[] = {
    {"ConfMgr",      Make<CConfMgr>,              "",             "",        "",             kNoAreas, false},
    {"CIS",          Make<CConfMgr_CIS>,          "",             "",        "",             kNoAreas, false},
    {"CCD",          Make<CConfMgr_CCD>,          "",             "",        "",             kNoAreas, false},
    {"Miravo",       Make<CConfMgr_Miravo>,       "",             "",        "",             kNoAreas, false},
    {"Corvane",      Make<CConfMgr_Corvane>,      "Corvane",      "Corvane", "Corvane",      kCorvaneAreas, false},
    {"Pardo",        Make<CConfMgr_Pardo>,        "Pardo",        "sum",     "Pardo",        kNoAreas, false},
    {"Pardo24",      Make<CConfMgr_Pardo24>,      "Pardo",        "sum",     "Pardo",        kPardo24_Nadro24Areas, false},
    {"Nadro24",      Make<CConfMgr_Nadro24>,      "Pardo",        "sum",     "Pardo",        kPardo24_Nadro24Areas, false},
    {"Miravo24",     Make<CConfMgr_Miravo24>,     "Pardo",        "sum",     "Pardo",        kMiravo24Areas, false},
    {"Pardo44",      Make<CConfMgr_Pardo44>,      "Pardo",        "sum",     "Pardo",        kPardo44_LumiroAreas, false},
    {"Nadro44",      Make<CConfMgr_Nadro44>,      "Pardo",        "sum",     "Pardo",        kNadro44Areas, false},
    {"Lumiro",       Make<CConfMgr_Lumiro>,       "Pardo",        "sum",     "Pardo",        kPardo44_LumiroAreas, false},
    {"Lumiro_VAD",   Make<CConfMgr_Lumiro_VAD>,   "Pardo",        "sum",     "Pardo",        kLumiro_VADAreas, false},
    {"Unimar",       Make<CConfMgr_Unimar>,       "Pardo",        "sum",     "Pardo",        kUnimarAreas, false},
    {"Miravo36",     Make<CConfMgr_Miravo36>,     "Pardo",        "sum",     "Pardo",        kMiravo36Areas, false},
    {"Lumiro_VAD2",  Make<CConfMgr_Lumiro_VAD2>,  "Pardo",        "sum",     "Pardo",        kLumiro_VAD2_Lumiro_VAD3_VintraAreas, false},
    {"CIS_Testjig",  Make<CConfMgr_CIS_Testjig>,  "Pardo",        "sum",     "Pardo",        kCIS_TestjigAreas, false},
    {"Lumiro_VAD21", Make<CConfMgr_Lumiro_VAD21>, "Lumiro_VAD21", "sum",     "Lumiro_VAD21", kLumiro_VAD21_Lumiro_VAD31Areas, false},
    {"Lumiro_VAD31", Make<CConfMgr_Lumiro_VAD31>, "Lumiro_VAD21", "sum",     "Lumiro_VAD21", kLumiro_VAD21_Lumiro_VAD31Areas, false},
    {"Lumiro_VAD3",  Make<CConfMgr_Lumiro_VAD3>,  "Pardo",        "sum",     "Pardo",        kLumiro_VAD2_Lumiro_VAD3_VintraAreas, true},
    {"Vintra",       Make<CConfMgr_Vintra>,       "Pardo",        "sum",     "Pardo",        kLumiro_VAD2_Lumiro_VAD3_VintraAreas, true},
    {"Bilume",       Make<CConfMgr_Bilume>,       "Bilume",       "sum",     "Bilume",       kNoAreas, false},
    {"Bilume24",     Make<CConfMgr_Bilume24>,     "Bilume",       "sum",     "Bilume",       kBilume24_Quarro24Areas, false},
    {"Bilume36",     Make<CConfMgr_Bilume36>,     "Bilume",       "sum",     "Bilume",       kBilume36_Bilume44Areas, false},
    {"Bilume44",     Make<CConfMgr_Bilume44>,     "Bilume",       "sum",     "Bilume",       kBilume36_Bilume44Areas, false},
    {"Dellum",       Make<CConfMgr_Dellum>,       "Dellum",       "sum",     "Bilume",       kDellumAreas, false},
    {"Kowel",        Make<CConfMgr_Kowel>,        "Kowel",        "sum",     "Bilume",       kNoAreas, false},
    {"Kowel24",      Make<CConfMgr_Kowel24>,      "Kowel",        "sum",     "Bilume",       kKowel24Areas, false},
    {"Kowel36",      Make<CConfMgr_Kowel36>,      "Kowel",        "sum",     "Bilume",       kKowel36_Kowel44Areas, false},
    {"Kowel44",      Make<CConfMgr_Kowel44>,      "Kowel",        "sum",     "Bilume",       kKowel36_Kowel44Areas, false},
    {"Quarro",       Make<CConfMgr_Quarro>,       "Quarro",       "sum",     "Bilume",       kNoAreas, false},
    {"Quarro24",     Make<CConfMgr_Quarro24>,     "Quarro",       "sum",     "Bilume",       kBilume24_Quarro24Areas, false},
    {"Quarro36",     Make<CConfMgr_Quarro36>,     "Quarro",       "sum",     "Bilume",       kQuarro36_Quarro44Areas, false},
    {"Quarro44",     Make<CConfMgr_Quarro44>,     "Quarro",       "sum",     "Bilume",       kQuarro36_Quarro44Areas, false},
    {"Sorrel",       Make<CConfMgr_Sorrel>,       "Sorrel",       "sum",     "CCD",          kNoAreas, false},
    {"Sorrel42",     Make<CConfMgr_Sorrel42>,     "Sorrel",       "sum",     "CCD",          kSorrel42_Tarsin60Areas, false},
    {"Tarsin60",     Make<CConfMgr_Tarsin60>,     "Sorrel",       "sum",     "CCD",          kSorrel42_Tarsin60Areas, false},
    {"oTarn",        Make<CConfMgr_oTarn>,        "oTarn",        "sum",     "CCD",          koTarnAreas, false},
    {"Harlo",        Make<CConfMgr_Harlo>,        "Harlo",        "sum",     "CCD",          kNoAreas, false},
    {"Harlo36",      Make<CConfMgr_Harlo36>,      "Harlo",        "sum",     "CCD",          kHarlo36_Harlo60Areas, false},
    {"Harlo42",      Make<CConfMgr_Harlo42>,      "Harlo",        "sum",     "CCD",          kHarlo42_Vessin42Areas, false},
    {"Harlo60",      Make<CConfMgr_Harlo60>,      "Harlo",        "sum",     "CCD",          kHarlo36_Harlo60Areas, false},
    {"Vessin42",     Make<CConfMgr_Vessin42>,     "Harlo",        "sum",     "CCD",          kHarlo42_Vessin42Areas, false},
    {"Vessin1",      Make<CConfMgr_Vessin1>,      "Harlo",        "sum",     "CCD",          kVessin1Areas, false},
};

// Sub-segment lengths: first of segment 0, last of segment 2, all others; and the lead of
// the first segment, from which the missing gap pixels follow.
struct tSubSegmentExpectation {
  // Rows tie in with the segment table: four sub-segments make up the image pixels of a segment.
  // For Pardo at 600 dpi, 382 + 3 * 432 = 1678 in segment 0, 4 * 432 = 1728 in segment 1 and 3 *
  // 432 + 418 = 1714 in segment 2.
  const char* sensor;
  int dpi;
  int first;
  int last;
  int others;
  // How much shorter the first sub-segment is than the pitch: 432 - 50 = 382 for Pardo at 600 dpi.
  // The first joint lies at that position.
  int lead;
};

// "CCD" has no row here on purpose of the lookup: SubSegmentsOf returns null for it, and the tests
// treat that as a sensor without joints.
const tSubSegmentExpectation kSubSegments[] = {
    {"Pardo", 600, 382, 418, 432, 50},         {"Pardo", 1200, 764, 836, 864, 100},
    {"Lumiro_VAD21", 300, 191, 209, 216, 25},  {"Lumiro_VAD21", 600, 382, 418, 432, 50},
    {"Lumiro_VAD21", 1200, 764, 836, 864, 100},
    {"Corvane", 600, 382, 430, 432, 50},       {"Corvane", 1200, 764, 862, 864, 100},
    {"Bilume", 300, 196, 196, 216, 20},        {"Bilume", 600, 392, 392, 432, 40},
    {"Bilume", 1200, 784, 784, 864, 80},
};
// clang-format on

const int kProbeDpis[] = {150, 285, 300, 570, 600, 1200};

// Reads one group in the order total, reference, dummy start, image, dummy end. The struct starts
// zeroed, so numbers absent from the text stay 0.
tSegment Parse(const std::string& text) {
  tSegment s {};
  std::sscanf(text.c_str(), "%d/%d/%d/%d/%d", &s.SgTotalPixels, &s.Ref, &s.DummyStart,
              &s.ImagePixels, &s.DummyEnd);
  return s;
}

// The segments a sensor has at a resolution for a mode and camera; empty when none.
std::vector<tSegment> SegmentsOf(const std::string& sensor, int dpi, int mode, int camera) {
  // The first fitting row wins. For Corvane at 600 dpi, camera 3 is odd and takes the parity 1
  // row, giving totals of 1817, 1819 and 1817.
  for (const tSegmentExpectation& row : kSegments) {
    if (sensor == row.sensor && row.dpi == dpi && (row.mode < 0 || row.mode == mode) &&
        (row.parity < 0 || row.parity == camera % 2)) {
      std::vector<tSegment> segments;
      std::stringstream in(row.segments);
      std::string item;
      // Extraction stops at blanks, so each pass yields one segment's group and the loop ends with
      // the text.
      while (in >> item) {
        segments.push_back(Parse(item));
      }
      return segments;
    }
  }
  return {};
}

// The returned pointer refers to a row of the static table: it stays valid for the whole run and
// must not be deleted. Null means the sensor or the resolution has no row.
const tSubSegmentExpectation* SubSegmentsOf(const std::string& sensor, int dpi) {
  for (const tSubSegmentExpectation& row : kSubSegments) {
    if (sensor == row.sensor && row.dpi == dpi) {
      return &row;
    }
  }
  return nullptr;
}

// Covers all five numbers of the segment expectations. A single bool keeps the tests short, but a
// failure does not say which number differed; the trace names the probe.
bool Same(const tSegment& a, const tSegment& b) {
  return a.SgTotalPixels == b.SgTotalPixels && a.Ref == b.Ref && a.DummyStart == b.DummyStart &&
         a.ImagePixels == b.ImagePixels && a.DummyEnd == b.DummyEnd;
}

// Runs each TEST_P once per model. The settings folders are declared before the model, so they are
// destroyed after it and outlive it.
class SensorGeometry : public ::testing::TestWithParam<tGeometryModel> {
 protected:
  // The settings are written first, so that they are in place for anything the model reads while
  // it is being created.
  void SetUp() override {
    m_settings.WriteFixedIni("[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=2\n");
    m_model.reset(GetParam().create());
    m_nrCam = m_model->m_ucNrCam;
  }
  ScopedSettingsFolders m_settings;
  std::unique_ptr<CConfMgr> m_model;
  // Copied from the model after its creation; it bounds the camera loops and defines which camera
  // counts as the last.
  int m_nrCam = 0;
};

TEST_P(SensorGeometry, Segments) {
  const tGeometryModel& m = GetParam();
  for (int dpi : kProbeDpis) {
    for (int mode : {0, 1}) {
      // At least two cameras are probed, so that an even and an odd one are covered even on a
      // model with a single camera.
      for (int camera = 0; camera < std::max(m_nrCam, 2); ++camera) {
        const std::vector<tSegment> segments = SegmentsOf(m.segments, dpi, mode, camera);
        // Goes one below and one above the three possible segments, to cover the refusal at both
        // ends.
        for (int segment = -1; segment <= 3; ++segment) {
          SCOPED_TRACE(testing::Message() << dpi << " dpi, mode " << mode << ", camera " << camera
                                          << ", segment " << segment);
          // The marker 7 differs from the -1 that a model without tables writes, so the two kinds
          // of miss can be told apart.
          tSegment out {7, 7, 7, 7, 7};
          const bool answer = m_model->GetSegment(dpi, static_cast<eScanMode>(mode), camera, segment, &out);
          // A model without a segment table must overwrite the output with -1, unlike a model that
          // has one and merely finds no row.
          if (std::string(m.segments).empty()) {
            EXPECT_FALSE(answer);
            EXPECT_TRUE(Same(out, tSegment{-1, -1, -1, -1, -1}));
          } else if (segment >= 0 && segment < static_cast<int>(segments.size())) {
            EXPECT_TRUE(answer);
            EXPECT_TRUE(Same(out, segments[segment]));
            // Checks that the parts fill the whole segment, as in 88 + 50 + 1678 + 0 = 1816 for
            // segment 0 of Pardo at 600 dpi.
            EXPECT_EQ(out.SgTotalPixels, out.Ref + out.DummyStart + out.ImagePixels + out.DummyEnd);
          } else {
            // Reached for an unsupported resolution, where no segments were found, and for numbers
            // past the sensor's own count, such as segment 1 on the single-segment Sorrel.
            EXPECT_FALSE(answer);
            EXPECT_TRUE(Same(out, tSegment{7, 7, 7, 7, 7}));  // untouched
          }
        }
      }
    }
  }
}

TEST_P(SensorGeometry, CameraLayouts) {
  const tGeometryModel& m = GetParam();
  const std::string layouts = m.layouts;
  for (int dpi : kProbeDpis) {
    for (int camera = 0; camera < std::max(m_nrCam, 2); ++camera) {
      SCOPED_TRACE(testing::Message() << dpi << " dpi, camera " << camera);
      tCameraLayout out {7, 7, 7, 7};
      const bool answer = m_model->GetCameraLayout(dpi, camera, &out);
      // This default stands for models without layouts and for Corvane at resolutions its table
      // lacks.
      tCameraLayout expected {-1, -1, -1, -1};
      bool expectedAnswer = false;
      // For a summing model an unsupported resolution leaves the zeros in place and the answer
      // false, so a miss must give 0 here and not -1.
      if (layouts == "sum") {
        // Real and total pixels summed over the segments; dummies 0.
        expected = tCameraLayout{0, 0, 0, 0};
        // Mode 0 is enough, because the totals and image pixels in the table are the same for both
        // modes. Pardo at 600 dpi gives 1678 + 1728 + 1714 = 5120 real and 1816 + 1824 + 1809 =
        // 5449 total pixels.
        for (const tSegment& s : SegmentsOf(m.segments, dpi, 0, camera)) {
          expected.NrRealPixels += s.ImagePixels;
          expected.NrTotalPixels += s.SgTotalPixels;
          expectedAnswer = true;
        }
      } else if (layouts == "Corvane") {
        // These figures equal the sums over the Corvane segments, for example 1817 + 1819 + 1817 =
        // 5453 for an odd camera. Corvane is kept apart because its miss gives -1 where a summing
        // model gives 0.
        const bool odd = camera % 2 == 1;
        if (dpi == 600) {
          expected = tCameraLayout{0, 0, 5132, odd ? 5453 : 5451};
          expectedAnswer = true;
        } else if (dpi == 1200) {
          expected = tCameraLayout{0, 0, 10266, odd ? 10637 : 10635};
          expectedAnswer = true;
        }
      }
      EXPECT_EQ(answer, expectedAnswer);
      EXPECT_EQ(out.NrDummyStartPixels, expected.NrDummyStartPixels);
      EXPECT_EQ(out.NrDummyEndPixels, expected.NrDummyEndPixels);
      EXPECT_EQ(out.NrRealPixels, expected.NrRealPixels);
      EXPECT_EQ(out.NrTotalPixels, expected.NrTotalPixels);
    }
  }
}

TEST_P(SensorGeometry, SubSegments) {
  const tGeometryModel& m = GetParam();
  const std::string sensor = m.subSegments;
  for (int dpi : kProbeDpis) {
    for (int segment = -1; segment <= 3; ++segment) {
      for (int sub = -1; sub <= 4; ++sub) {
        SCOPED_TRACE(testing::Message() << dpi << " dpi, segment " << segment << ", sub " << sub);
        const bool inRange = segment >= 0 && segment <= 2 && sub >= 0 && sub <= 3;
        int pixels = 7;
        // For these sensors the numbers are checked before the resolution, so an out-of-range pair
        // must throw even at 150 dpi, where there is no row.
        if (sensor == "Bilume" && !inRange) {
          try {
            m_model->GetPixelsPerSubSegment(dpi, segment, sub, &pixels);
            // Reached when the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "out-of-range pair accepted";
          } catch (const char* message) {
            EXPECT_STREQ(message, "");
          }
          // A throw leaves no answer to compare, so the rest of the loop body does not apply.
          continue;
        }
        const bool answer = m_model->GetPixelsPerSubSegment(dpi, segment, sub, &pixels);
        const tSubSegmentExpectation* row = SubSegmentsOf(sensor, dpi);
        // These models have no sub-segments at all: the call must return before it writes
        // anything.
        if (sensor == "CCD") {
          EXPECT_FALSE(answer);
          EXPECT_EQ(pixels, 7);  // untouched
        } else if (row == nullptr) {
          EXPECT_FALSE(answer);
          EXPECT_EQ(pixels, -1);
        } else {
          EXPECT_TRUE(answer);
          // Out-of-range pairs get here for the sensors that do not check them, and are expected
          // to receive the common pitch: segment 3, sub-segment 0 of Pardo gives 432 at 600 dpi.
          const int expected = segment == 0 && sub == 0   ? row->first
                               : segment == 2 && sub == 3 ? row->last
                                                          : row->others;
          EXPECT_EQ(pixels, expected);
        }
      }
    }
  }
}

TEST_P(SensorGeometry, MissingGapPixels) {
  const tGeometryModel& m = GetParam();
  for (int dpi : kProbeDpis) {
    SCOPED_TRACE(dpi);
    // Starts with three entries, so that a lookup that appends without clearing, or misses without
    // clearing, is caught.
    std::vector<tPixelRange> list(3, tPixelRange{9, 9});
    const bool answer = m_model->GetMissingGapPixels(dpi, &list);
    const tSubSegmentExpectation* row = SubSegmentsOf(m.subSegments, dpi);
    // Covers models without sub-segments as well as resolutions without a row; in both cases the
    // old entries must be gone.
    if (row == nullptr) {
      EXPECT_FALSE(answer);
      EXPECT_TRUE(list.empty());
      continue;
    }
    // One run per joint of the 3 x 4 sub-segments, a pitch apart, starting one pitch less
    // the first segment's lead in; at 300 dpi only every second joint, 1 pixel below
    // 1200 dpi, 2 pixels at 1200.
    const int joints = m_model->GetNrSegments() * m_model->GetNrSubSegments() - 1;
    const int pitch = row->others;
    const bool half = dpi == 300;
    std::vector<tPixelRange> expected;
    // With 11 joints, a step of 2 visits 0, 2, 4, 6, 8 and 10 and so yields six runs.
    for (int joint = 0; joint < joints; joint += half ? 2 : 1) {
      // Pardo at 600 dpi starts at 432 - 50 = 382 and continues with 814 and 1246.
      expected.push_back(tPixelRange{pitch - row->lead + joint * pitch, dpi == 1200 ? 2 : 1});
    }
    EXPECT_TRUE(answer);
    // Ends the test on a length mismatch, since the loop below indexes `expected` with positions
    // of `list`.
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].First, expected[i].First) << i;
      EXPECT_EQ(list[i].Count, expected[i].Count) << i;
    }
  }
}

// Applies the camera sets of the area tables. On a model with one camera, camera 0 is both the
// first and the last, and kInner, kNotFirst and kNotLast match nothing.
bool CamerasMatch(eCameras cameras, int camera, int nrCam) {
  switch (cameras) {
    case kAll:
      return true;
    case kFirst:
      return camera == 0;
    case kInner:
      return camera > 0 && camera < nrCam - 1;
    case kLast:
      return camera == nrCam - 1;
    case kNotFirst:
      return camera > 0;
    case kNotLast:
      return camera < nrCam - 1;
  }
  return false;
}

TEST_P(SensorGeometry, AreaLayouts) {
  const tGeometryModel& m = GetParam();
  // Starts below the first area type and ends on the count itself, so numbers that are not area
  // types are probed too. They have no row and must be treated as unlisted.
  for (int area = -1; area <= NR_AREA_TYPES; ++area) {
    bool listed = false;
    for (const tAreaExpectation& row : m.areas) {
      // Looks at the area alone: one row at any resolution makes it known, and a miss is then
      // answered with false instead of a throw.
      listed = listed || row.area == area;
    }
    for (int dpi : kProbeDpis) {
      // Includes -1 and the camera count, the nearest numbers outside the valid range.
      for (int camera = -1; camera <= m_nrCam; ++camera) {
        SCOPED_TRACE(testing::Message() << "area " << area << ", " << dpi << " dpi, camera " << camera);
        int first = 7;
        int last = 7;
        int count = 7;
        // Takes precedence over resolution and camera: an unlisted area must throw even when those
        // are invalid as well.
        if (!m.areas.empty() && !listed) {
          try {
            m_model->GetAreaLayout(dpi, camera, static_cast<eAreaType>(area), &first, &last, &count);
            ADD_FAILURE() << "unlisted area answered";
          } catch (const char* message) {
            EXPECT_STREQ(message, "Unhandled area");
          }
          continue;
        }
        const bool answer =
            m_model->GetAreaLayout(dpi, camera, static_cast<eAreaType>(area), &first, &last, &count);
        const tAreaExpectation* expected = nullptr;
        // Needed because the set test has no lower or upper bound of its own: kAll would accept
        // camera -1, and kNotFirst would accept the camera after the last.
        if (camera >= 0 && camera < m_nrCam) {
          for (const tAreaExpectation& row : m.areas) {
            if (row.area == area && row.dpi == dpi && CamerasMatch(row.cameras, camera, m_nrCam)) {
              expected = &row;
              break;
            }
          }
        }
        if (expected == nullptr) {
          EXPECT_FALSE(answer);
          EXPECT_EQ(first, -1);
          EXPECT_EQ(last, -1);
          EXPECT_EQ(count, -1);
        } else {
          // Rows holding -1 also pass through here. Both the empty area (-1, -1, 0) and the absent
          // one (-1, -1, -1) count as found.
          EXPECT_TRUE(answer);
          EXPECT_EQ(first, expected->first);
          EXPECT_EQ(last, expected->last);
          EXPECT_EQ(count, expected->count);
        }
      }
    }
  }
}

TEST_P(SensorGeometry, AreasToFix) {
  const tGeometryModel& m = GetParam();
  for (int dpi : kProbeDpis) {
    // Two stale entries show that the list is replaced on a hit and cleared on a miss.
    std::vector<tPixelRange> list(2, tPixelRange{9, 9});
    const bool answer = m_model->GetAreaToFix(dpi, &list);
    if (m.areasToFix && (dpi == 600 || dpi == 1200)) {
      EXPECT_TRUE(answer);
      // The size is asserted before the entry is read, because `list[0]` on an empty vector would
      // be undefined.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].First, dpi == 600 ? 43 : 85);
      EXPECT_EQ(list[0].Count, dpi == 600 ? 128 : 256);
    } else {
      EXPECT_FALSE(answer) << dpi;
      EXPECT_TRUE(list.empty()) << dpi;
    }
  }
}

// The lambda replaces GoogleTest's running numbers with the model names. Such names may hold only
// letters, digits and underscores, and no two may be equal.
INSTANTIATE_TEST_SUITE_P(Models, SensorGeometry, ::testing::ValuesIn(kGeometryModels),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The figures the model descriptions state ----------------------------------------------------

class SensorGeometryFigures : public ::testing::Test {
 protected:
  // Creates no model: each test makes its own afterwards, when the settings are already written.
  void SetUp() override {
    m_settings.WriteFixedIni("[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=2\n");
  }
  ScopedSettingsFolders m_settings;
};

// Spot checks with literal totals, independent of the text tables and their parsing. Kowel36 at
// 1200 dpi has 3376 + 3456 + 3376 = 10208 real and 3 * 4096 = 12288 total pixels.
TEST_F(SensorGeometryFigures, CameraLayoutTotals) {
  struct {
    CConfMgr* (*create)();
    int dpi;
    int camera;
    int real;
    int total;
  } const cases[] = {
      {Make<CConfMgr_Pardo44>, 600, 0, 5120, 5449},   {Make<CConfMgr_Pardo44>, 1200, 3, 10240, 10619},
      {Make<CConfMgr_Corvane>, 600, 1, 5132, 5453},   {Make<CConfMgr_Lumiro_VAD21>, 300, 2, 2560, 2864},
      {Make<CConfMgr_Bilume44>, 300, 0, 2552, 12288}, {Make<CConfMgr_Quarro24>, 600, 1, 5104, 12288},
      {Make<CConfMgr_Kowel36>, 1200, 4, 10208, 12288}, {Make<CConfMgr_Sorrel42>, 600, 0, 5368, 5535},
      {Make<CConfMgr_Tarsin60>, 1200, 6, 10736, 11071}, {Make<CConfMgr_Harlo36>, 600, 2, 5367, 5400},
      {Make<CConfMgr_Vessin1>, 1200, 0, 10734, 10800},
  };
  for (const auto& c : cases) {
    std::unique_ptr<CConfMgr> model(c.create());
    tCameraLayout layout {};
    // Stops at the first model that fails, since the layout would hold no meaningful figures to
    // compare after a miss.
    ASSERT_TRUE(model->GetCameraLayout(c.dpi, c.camera, &layout)) << model->GetFamilyName();
    EXPECT_EQ(layout.NrDummyStartPixels, 0);
    EXPECT_EQ(layout.NrDummyEndPixels, 0);
    EXPECT_EQ(layout.NrRealPixels, c.real) << model->GetFamilyName();
    EXPECT_EQ(layout.NrTotalPixels, c.total) << model->GetFamilyName();
  }
}

TEST_F(SensorGeometryFigures, GapLists) {
  std::vector<tPixelRange> list;
  CConfMgr_Pardo44 pardo;
  ASSERT_TRUE(pardo.GetMissingGapPixels(600, &list));
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0].First, 382);
  EXPECT_EQ(list[1].First, 814);
  EXPECT_EQ(list[2].First, 1246);
  // The eleventh run lies ten pitches after the first: 382 + 10 * 432 = 4702.
  EXPECT_EQ(list[10].First, 4702);
  EXPECT_EQ(list[10].Count, 1);

  CConfMgr_Bilume24 bilume;
  ASSERT_TRUE(bilume.GetMissingGapPixels(300, &list));
  // Neighbours are two pitches of 216 apart, because every second joint is skipped at this
  // resolution: 196 + 432 = 628. The list still held eleven runs from the previous call, so the
  // size check also proves that it was cleared.
  const int expected300[] = {196, 628, 1060, 1492, 1924, 2356};
  ASSERT_EQ(list.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(list[i].First, expected300[i]);
    EXPECT_EQ(list[i].Count, 1);
  }

  CConfMgr_Bilume44 bilume44;
  ASSERT_TRUE(bilume44.GetMissingGapPixels(1200, &list));
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[0].First, 784);
  // One pitch of 864 after the first: at 1200 dpi every joint has a run, here of two pixels.
  EXPECT_EQ(list[1].First, 1648);
  EXPECT_EQ(list[0].Count, 2);

  CConfMgr_Sorrel42 ccd;
  // The list comes in with eleven entries, so its being empty afterwards shows that a sensor
  // without joints clears it as well.
  EXPECT_FALSE(ccd.GetMissingGapPixels(1200, &list));
  EXPECT_TRUE(list.empty());
}

TEST_F(SensorGeometryFigures, SensorWithoutJointsHasNoGapPixels) {
  // A sensor of one sub-segment has no joints: true with an empty list.
  CConfMgr_Pardo24 model;
  // Changing the counts after creation must take effect in the lookup: 1 * 1 - 1 = 0 joints. The
  // row for 600 dpi is still found, hence true with nothing in the list.
  model.m_iNrSegments = 1;
  model.m_iNrSubSegments = 1;
  std::vector<tPixelRange> list(2, tPixelRange{1, 1});
  EXPECT_TRUE(model.GetMissingGapPixels(600, &list));
  EXPECT_TRUE(list.empty());
}

TEST_F(SensorGeometryFigures, SubSegmentsAndEmptyAreas) {
  int pixels = 0;
  CConfMgr_Pardo24 pardo;
  CConfMgr_Corvane corvane;
  CConfMgr_Bilume44 bilume;
  // The last sub-segment of segment 2 is where the three sensors differ at 600 dpi; their common
  // pitch is 432 throughout.
  ASSERT_TRUE(pardo.GetPixelsPerSubSegment(600, 2, 3, &pixels));
  EXPECT_EQ(pixels, 418);
  ASSERT_TRUE(corvane.GetPixelsPerSubSegment(600, 2, 3, &pixels));
  EXPECT_EQ(pixels, 430);
  ASSERT_TRUE(bilume.GetPixelsPerSubSegment(600, 2, 3, &pixels));
  EXPECT_EQ(pixels, 392);
  // The same out-of-range pair is answered with the pitch by Pardo and refused with a throw by
  // Bilume below. Callers cannot rely on one behaviour for all models.
  ASSERT_TRUE(pardo.GetPixelsPerSubSegment(600, 3, 0, &pixels));
  EXPECT_EQ(pixels, 432);
  EXPECT_THROW(bilume.GetPixelsPerSubSegment(600, 3, 0, &pixels), const char*);

  CConfMgr_Quarro24 quarro;
  // The casts give both list elements one pointer type; a braced list of two different class
  // pointers would not compile in a range-based loop.
  for (CConfMgr* model : {static_cast<CConfMgr*>(&pardo), static_cast<CConfMgr*>(&quarro)}) {
    int first = 0;
    int last = 0;
    // Starts at 7, so that the expected 0 must have been written by the call.
    int count = 7;
    ASSERT_TRUE(model->GetAreaLayout(600, 0, eDB_R, &first, &last, &count));
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(count, 0);
  }
}

// A sensor whose gray-tone and colour-tone segments disagree is a modelling error.
class CMismatchedSorrel : public CConfMgr_Sorrel42 {
 public:
  // GetCameraLayout reaches this override through the virtual call, which lets the test disturb
  // its input without touching the tables.
  bool GetSegment(int dpi, eScanMode mode, int camera, int segment, tSegment* out) override {
    const bool answer = CConfMgr_Sorrel42::GetSegment(dpi, mode, camera, segment, out);
    // The colour-tone total becomes 5536 at 600 dpi while the gray-tone total stays 5535, so the
    // two modes no longer describe the same line.
    if (mode == eColorTone) {
      out->SgTotalPixels += 1;
    }
    return answer;
  }
};

// A summed layout takes no scan mode, so it has a clear answer only when both modes agree on the
// totals. One pixel of difference must raise the error instead of letting one mode win.
TEST_F(SensorGeometryFigures, DisagreeingSegmentsThrow) {
  CMismatchedSorrel model;
  tCameraLayout layout {};
  try {
    model.GetCameraLayout(600, 0, &layout);
    ADD_FAILURE() << "no error";
  } catch (const char* message) {
    EXPECT_STREQ(message, "Mismatch in modeling the CCD pixel layout");
  }
}

}  // namespace
