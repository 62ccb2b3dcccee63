// The sensor tables of every model. Segments are SgTotalPixels/Ref/DummyStart/
// ImagePixels/DummyEnd; areas are first and last pixel of a camera line.

#include "access/models/model_table.h"
#include "access/models/sensor_geometry.h"

namespace {

using M = eModel;

// Both ends are inclusive, so the width is last - first + 1: 4900 to 4941 gives 42 pixels. Rows
// built here cannot get a width that disagrees with their ends.
constexpr tAreaRow A(int dpi, eAreaType area, eCameraSet cameras, int first, int last) {
  return {dpi, area, cameras, first, last, last - first + 1};
}
// The camera line holds the area, but it is empty.
constexpr tAreaRow Empty(int dpi, eAreaType area) { return {dpi, area, eAllCameras, -1, -1, 0}; }
// These cameras have no such area.
constexpr tAreaRow None(int dpi, eAreaType area, eCameraSet cameras) {
  // Only the last field tells this row from an Empty one: -1 here against a width of 0 there. The
  // ends are -1 in both, so they cannot be used to tell the two apart.
  return {dpi, area, cameras, -1, -1, -1};
}

// Within one table, an area at one dpi is given either for All or in sets that complete each
// other: First/Inner/Last, First/NotFirst or Last/NotLast. Keep that when splitting a row, or a
// camera ends up with two rows or none.
constexpr eCameraSet All = eAllCameras;
constexpr eCameraSet First = eFirstCamera;
constexpr eCameraSet Inner = eInnerCameras;
constexpr eCameraSet Last = eLastCamera;
constexpr eCameraSet NotFirst = eNotFirstCamera;
constexpr eCameraSet NotLast = eNotLastCamera;

// clang-format off

// ---- Segments ----------------------------------------------------------------------------------

constexpr tSegmentRow kPardoSegments[] = {
  {600,  kAnyMode, kAnyCamera, {{1816, 88, 50, 1678, 0}, {1824, 96, 0, 1728, 0}, {1809, 95, 0, 1714, 0}}},
  {1200, kAnyMode, kAnyCamera, {{3544, 88, 100, 3356, 0}, {3552, 96, 0, 3456, 0}, {3523, 95, 0, 3428, 0}}},
};

// The last four numbers of a segment add up to its total: 88 + 25 + 839 + 0 = 952. Image pixels of
// the three segments make the camera line that the areas index: 839 + 864 + 857 = 2560 at 300 dpi,
// 5120 at 600 and 10240 at 1200.
constexpr tSegmentRow kLumiroVad21Segments[] = {
  {300,  kAnyMode, kAnyCamera, {{952, 88, 25, 839, 0}, {960, 96, 0, 864, 0}, {952, 95, 0, 857, 0}}},
  {600,  kAnyMode, kAnyCamera, {{1816, 88, 50, 1678, 0}, {1824, 96, 0, 1728, 0}, {1809, 95, 0, 1714, 0}}},
  {1200, kAnyMode, kAnyCamera, {{3544, 88, 100, 3356, 0}, {3552, 96, 0, 3456, 0}, {3523, 95, 0, 3428, 0}}},
};

// Even (0) and odd (1) cameras differ.
constexpr tSegmentRow kCorvaneSegments[] = {
  {600,  kAnyMode, 0, {{1814, 86, 50, 1678, 0}, {1819, 91, 0, 1728, 0}, {1818, 91, 0, 1726, 1}}},
  {600,  kAnyMode, 1, {{1817, 89, 50, 1678, 0}, {1819, 91, 0, 1728, 0}, {1817, 91, 0, 1726, 0}}},
  {1200, kAnyMode, 0, {{3542, 86, 100, 3356, 0}, {3547, 91, 0, 3456, 0}, {3546, 91, 0, 3454, 1}}},
  {1200, kAnyMode, 1, {{3545, 89, 100, 3356, 0}, {3547, 91, 0, 3456, 0}, {3545, 91, 0, 3454, 0}}},
};

// The total stays 4096 at each resolution, so DummyEnd takes up what the image leaves: in the
// first segment it shrinks from 3083 to 2219 to 501. Changing one of the other numbers means
// changing DummyEnd too. The camera line has 844 + 864 + 844 = 2552 pixels at 300 dpi, 5104 at 600
// and 10208 at 1200.
constexpr tSegmentRow kBilumeSegments[] = {
  {300,  kAnyMode, kAnyCamera, {{4096, 20, 149, 844, 3083}, {4096, 0, 148, 864, 3084}, {4096, 0, 148, 844, 3104}}},
  {600,  kAnyMode, kAnyCamera, {{4096, 40, 149, 1688, 2219}, {4096, 0, 148, 1728, 2220}, {4096, 0, 148, 1688, 2260}}},
  {1200, kAnyMode, kAnyCamera, {{4096, 40, 179, 3376, 501}, {4096, 0, 137, 3456, 503}, {4096, 0, 137, 3376, 583}}},
};

// Image pixels equal those of kBilumeSegments, so area positions mean the same in both. Only the
// dummies differ: the image starts one pixel earlier at 300 and 600 dpi and two earlier at 1200,
// and DummyEnd grows by as much.
constexpr tSegmentRow kQuarroSegments[] = {
  {300,  kAnyMode, kAnyCamera, {{4096, 20, 148, 844, 3084}, {4096, 0, 147, 864, 3085}, {4096, 0, 147, 844, 3105}}},
  {600,  kAnyMode, kAnyCamera, {{4096, 40, 148, 1688, 2220}, {4096, 0, 147, 1728, 2221}, {4096, 0, 147, 1688, 2261}}},
  {1200, kAnyMode, kAnyCamera, {{4096, 40, 177, 3376, 503}, {4096, 0, 135, 3456, 505}, {4096, 0, 135, 3376, 585}}},
};

constexpr tSegmentRow kKowelSegments[] = {
  {300,  kAnyMode, kAnyCamera, {{4096, 20, 148, 844, 3084}, {4096, 0, 148, 864, 3084}, {4096, 0, 148, 844, 3104}}},
  {600,  kAnyMode, kAnyCamera, {{4096, 40, 148, 1688, 2220}, {4096, 0, 148, 1728, 2220}, {4096, 0, 148, 1688, 2260}}},
  {1200, kAnyMode, kAnyCamera, {{4096, 40, 178, 3376, 502}, {4096, 0, 137, 3456, 503}, {4096, 0, 137, 3376, 583}}},
};

// Differs from kKowelSegments in one place, the first segment at 1200 dpi: 177 and 503 dummies
// instead of 178 and 502.
constexpr tSegmentRow kDellumSegments[] = {
  {300,  kAnyMode, kAnyCamera, {{4096, 20, 148, 844, 3084}, {4096, 0, 148, 864, 3084}, {4096, 0, 148, 844, 3104}}},
  {600,  kAnyMode, kAnyCamera, {{4096, 40, 148, 1688, 2220}, {4096, 0, 148, 1728, 2220}, {4096, 0, 148, 1688, 2260}}},
  {1200, kAnyMode, kAnyCamera, {{4096, 40, 177, 3376, 503}, {4096, 0, 137, 3456, 503}, {4096, 0, 137, 3376, 583}}},
};

// CCD cameras have one segment; the scan modes differ.
constexpr tSegmentRow kSorrelSegments[] = {
  {600,  eGrayTone,  kAnyCamera, {{5535, 0, 167, 5368, 0}}},
  {600,  eColorTone, kAnyCamera, {{5535, 0, 65, 5368, 102}}},
  {1200, eGrayTone,  kAnyCamera, {{11071, 0, 335, 10736, 0}}},
  {1200, eColorTone, kAnyCamera, {{11071, 0, 77, 10736, 258}}},
};

// The mode moves the image within the line but changes neither its length nor the total: at 285
// dpi 171 + 5368 is 5539 in gray, and 67 + 5368 + 104 is 5539 in color. The resolutions are 285
// and 570, and kOTarnAreas uses the same two.
constexpr tSegmentRow kOTarnSegments[] = {
  {285, eGrayTone,  kAnyCamera, {{5539, 0, 171, 5368, 0}}},
  {285, eColorTone, kAnyCamera, {{5539, 0, 67, 5368, 104}}},
  {570, eGrayTone,  kAnyCamera, {{11079, 0, 343, 10736, 0}}},
  {570, eColorTone, kAnyCamera, {{11079, 0, 80, 10736, 263}}},
};

// The image is one pixel shorter than Sorrel's at 600 dpi (5367 against 5368) and two shorter at
// 1200. The eKP_R areas of the two families are shifted by the same amounts.
constexpr tSegmentRow kHarloSegments[] = {
  {600,  kAnyMode, kAnyCamera, {{5400, 0, 12, 5367, 21}}},
  {1200, kAnyMode, kAnyCamera, {{10800, 0, 24, 10734, 42}}},
};

// ---- Camera layouts given as such (all others are summed from the segments) --------------------

constexpr tCameraLayoutRow kCorvaneCameraLayouts[] = {
  {600,  0, {0, 0, 5132, 5451}},
  {600,  1, {0, 0, 5132, 5453}},
  {1200, 0, {0, 0, 10266, 10635}},
  {1200, 1, {0, 0, 10266, 10637}},
};

// ---- Sub-segments: first of segment 0, last of segment 2, all others --------------------------

constexpr tSubSegmentRow kPardoSubSegments[] = {{600, 382, 418, 432}, {1200, 764, 836, 864}};
// A segment has four sub-segments, and they must add up to its image pixels. At 300 dpi the first
// is 191 + 3 * 216 = 839, the middle one 4 * 216 = 864 and the last 3 * 216 + 209 = 857, as in
// kLumiroVad21Segments.
constexpr tSubSegmentRow kLumiroVad21SubSegments[] = {
  {300, 191, 209, 216}, {600, 382, 418, 432}, {1200, 764, 836, 864}};
// Only the end differs from Pardo: 3 * 432 + 430 gives the 1726 image pixels of the last Corvane
// segment.
constexpr tSubSegmentRow kCorvaneSubSegments[] = {{600, 382, 430, 432}, {1200, 764, 862, 864}};
// First and last are equal because the outer segments are equally long: 196 + 3 * 216 = 844 at 300
// dpi.
constexpr tSubSegmentRow kBilumeSubSegments[] = {
  {300, 196, 196, 216}, {600, 392, 392, 432}, {1200, 784, 784, 864}};

// ---- Missing gap pixels: sub-segment pitch less the lead of the first segment ------------------

constexpr tGapRow kPardoGaps[] = {{600, 382, 432, 1, false}, {1200, 764, 864, 2, false}};
// The second column repeats the first sub-segment of kLumiroVad21SubSegments and must change with
// it. The third does so only at 600 and 1200 dpi: the 300 dpi row has 432, not its own 216, and is
// the one row with true at the end.
constexpr tGapRow kLumiroVad21Gaps[] = {
  {300, 191, 432, 1, true}, {600, 382, 432, 1, false}, {1200, 764, 864, 2, false}};
constexpr tGapRow kBilumeGaps[] = {
  {300, 196, 432, 1, true}, {600, 392, 432, 1, false}, {1200, 784, 864, 2, false}};

// ---- Area layouts ------------------------------------------------------------------------------

constexpr tAreaRow kCorvaneAreas[] = {
  A(600, eIM, First, 305, 4707), A(600, eIM, Inner, 307, 4707), A(600, eIM, Last, 307, 4705),
  A(1200, eIM, First, 610, 9414), A(1200, eIM, Inner, 614, 9414), A(1200, eIM, Last, 614, 9410),
  A(600, eDB_R, All, 4900, 4941), A(1200, eDB_R, All, 9800, 9841),
  A(600, eDW_R, All, 5040, 5081), A(1200, eDW_R, All, 10080, 10121),
};

// Later cameras have the same eIM width as the first, shifted: 10 to 4922 and 50 to 4962 are both
// 4913 pixels. The eDW_R strip starts at twice the pixel at 1200 dpi but stays 42 pixels wide.
constexpr tAreaRow kPardo24Areas[] = {
  A(600, eIM, First, 10, 4922), A(600, eIM, NotFirst, 50, 4962),
  A(1200, eIM, First, 20, 9844), A(1200, eIM, NotFirst, 100, 9924),
  Empty(600, eDB_R), Empty(1200, eDB_R),
  A(600, eDW_R, All, 5060, 5101), A(1200, eDW_R, All, 10120, 10161),
};

// The outer cameras have a wider eIM than the inner ones: 4853 pixels against 4793 at 600 dpi.
constexpr tAreaRow kMiravo24Areas[] = {
  A(600, eIM, First, 10, 4862), A(600, eIM, Inner, 110, 4902), A(600, eIM, Last, 110, 4962),
  A(1200, eIM, First, 20, 9724), A(1200, eIM, Inner, 220, 9804), A(1200, eIM, Last, 220, 9924),
  Empty(600, eDB_R), Empty(1200, eDB_R),
  A(600, eDW_R, All, 5060, 5101), A(1200, eDW_R, All, 10120, 10161),
};

// Here the first 42 pixels of the line are eDB_R and there is no eDW_L row. In kNadro44Areas the
// same pixels are eDW_L, so the two tables cannot stand in for each other.
constexpr tAreaRow kPardo44Areas[] = {
  A(600, eIM, All, 300, 4700), A(1200, eIM, All, 600, 9400),
  A(600, eDB_R, All, 0, 41), A(1200, eDB_R, All, 0, 41),
  A(600, eDW_R, All, 5040, 5081), A(1200, eDW_R, All, 10080, 10121),
};

constexpr tAreaRow kNadro44Areas[] = {
  A(600, eIM, All, 300, 4700), A(1200, eIM, All, 600, 9400),
  A(600, eDB_R, All, 4870, 4911), A(1200, eDB_R, All, 9740, 9781),
  A(600, eDW_R, All, 5040, 5081), A(1200, eDW_R, All, 10080, 10121),
  A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 41),
};

constexpr tAreaRow kLumiroVadAreas[] = {
  A(600, eIM, All, 300, 4700),
  A(600, eDB_R, All, 4885, 4926),
  A(600, eDW_R, All, 5040, 5081),
  A(600, eDW_L, All, 0, 41),
};

// A 1200 dpi row is not simply the 600 dpi row doubled: eDW_R grows from 42 to 83 pixels, while
// eDB_R and eDW_L stay at 42.
constexpr tAreaRow kUnimarAreas[] = {
  A(600, eIM, All, 300, 4700), A(1200, eIM, All, 600, 9400),
  A(600, eDB_R, All, 4885, 4926), A(1200, eDB_R, All, 9770, 9811),
  A(600, eDW_R, All, 5040, 5081), A(1200, eDW_R, All, 10080, 10162),
  A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 41),
};

// eDB_R has no row at all here, unlike kMiravo24Areas, which lists it as empty.
constexpr tAreaRow kMiravo36Areas[] = {
  A(600, eIM, All, 300, 4700), A(1200, eIM, All, 600, 9400),
  A(600, eDW_R, All, 5040, 5081), A(1200, eDW_R, All, 10080, 10162),
};

// The outer edges of the scanner are cut symmetrically: at 600 dpi the first camera starts 36
// pixels later than the inner ones (381 against 345) and the last ends 36 earlier (4643 against
// 4679). At 1200 dpi it is 72.
constexpr tAreaRow kLumiroVad2Areas[] = {
  A(600, eIM, First, 381, 4679), A(600, eIM, Inner, 345, 4679), A(600, eIM, Last, 345, 4643),
  A(1200, eIM, First, 762, 9358), A(1200, eIM, Inner, 690, 9358), A(1200, eIM, Last, 690, 9286),
  A(600, eDB_R, All, 4900, 4941), A(1200, eDB_R, All, 9800, 9882),
  A(600, eDW_R, All, 5070, 5111), A(1200, eDW_R, All, 10140, 10222),
  A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 82),
};

// Each camera gets the eIM range of an inner camera in kLumiroVad2Areas. The strips keep 42 pixels
// at 1200 dpi, where that table has 83.
constexpr tAreaRow kTestjigAreas[] = {
  A(600, eIM, All, 345, 4679), A(1200, eIM, All, 690, 9358),
  A(600, eDB_R, All, 4900, 4941), A(1200, eDB_R, All, 9800, 9841),
  A(600, eDW_R, All, 5070, 5111), A(1200, eDW_R, All, 10140, 10181),
  A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 41),
};

// The 600 and 1200 dpi rows repeat kLumiroVad2Areas. The 300 dpi ends are the 600 dpi ones halved
// and rounded down: 381 to 4679 becomes 190 to 2339.
constexpr tAreaRow kLumiroVad21Areas[] = {
  A(300, eIM, First, 190, 2339), A(300, eIM, Inner, 172, 2339), A(300, eIM, Last, 172, 2321),
  A(600, eIM, First, 381, 4679), A(600, eIM, Inner, 345, 4679), A(600, eIM, Last, 345, 4643),
  A(1200, eIM, First, 762, 9358), A(1200, eIM, Inner, 690, 9358), A(1200, eIM, Last, 690, 9286),
  A(300, eDB_R, All, 2450, 2470), A(600, eDB_R, All, 4900, 4941), A(1200, eDB_R, All, 9800, 9882),
  A(300, eDW_R, All, 2535, 2555), A(600, eDW_R, All, 5070, 5111), A(1200, eDW_R, All, 10140, 10222),
  A(300, eDW_L, All, 0, 20), A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 82),
};

// eDW_R is the last 42 pixels of the line at each resolution, so its start is not doubled: 5104
// image pixels give 5062 to 5103. It depends on the segment tables, which have equal image lengths
// for both models.
constexpr tAreaRow k24InchAreas[] = {  // Bilume 24, Quarro 24
  A(300, eIM, First, 5, 2405), A(300, eIM, NotFirst, 25, 2425),
  A(600, eIM, First, 10, 4810), A(600, eIM, NotFirst, 50, 4850),
  A(1200, eIM, First, 20, 9620), A(1200, eIM, NotFirst, 100, 9700),
  Empty(300, eDB_R), Empty(600, eDB_R), Empty(1200, eDB_R),
  A(300, eDW_R, All, 2510, 2551), A(600, eDW_R, All, 5062, 5103), A(1200, eDW_R, All, 10166, 10207),
};

constexpr tAreaRow kBilume36Areas[] = {  // Bilume 36 and 44
  A(300, eIM, All, 150, 2350), A(600, eIM, All, 300, 4700), A(1200, eIM, All, 600, 9400),
  A(300, eDB_R, All, 2445, 2465), A(600, eDB_R, All, 4890, 4931), A(1200, eDB_R, All, 9780, 9821),
  A(300, eDW_R, All, 2510, 2551), A(600, eDW_R, All, 5062, 5103), A(1200, eDW_R, All, 10166, 10207),
  A(300, eDW_L, All, 0, 41), A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 41),
};

// eDB_R and eDW_R lie side by side and together fill the end of the line: at 600 dpi 5062 to 5082
// and 5083 to 5103, 21 pixels each. Moving their common border means changing both rows.
constexpr tAreaRow kDellumAreas[] = {
  A(300, eIM, First, 22, 1983), A(300, eIM, Inner, 294, 2255), A(300, eIM, Last, 567, 2402),
  A(600, eIM, First, 43, 3967), A(600, eIM, Inner, 589, 4513), A(600, eIM, Last, 1135, 4806),
  A(1200, eIM, First, 85, 7935), A(1200, eIM, Inner, 1178, 9028), A(1200, eIM, Last, 2271, 9614),
  A(300, eDB_R, All, 2532, 2541), A(600, eDB_R, All, 5062, 5082), A(1200, eDB_R, All, 10124, 10165),
  A(300, eDW_R, All, 2542, 2551), A(600, eDW_R, All, 5083, 5103), A(1200, eDW_R, All, 10166, 10207),
  A(300, eDW_L, All, 0, 20), A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 83),
};

// The first camera starts later than in k24InchAreas (20 against 10 at 600 dpi) with the same
// width of 4801 pixels; the other cameras match. eDB_R has no rows here, not even empty ones.
constexpr tAreaRow kKowel24Areas[] = {
  A(300, eIM, First, 10, 2410), A(300, eIM, NotFirst, 25, 2425),
  A(600, eIM, First, 20, 4820), A(600, eIM, NotFirst, 50, 4850),
  A(1200, eIM, First, 40, 9640), A(1200, eIM, NotFirst, 100, 9700),
  A(300, eDW_R, All, 2510, 2551), A(600, eDW_R, All, 5062, 5103), A(1200, eDW_R, All, 10166, 10207),
};

constexpr tAreaRow kKowel36Areas[] = {  // Kowel 36 and 44
  A(300, eIM, All, 150, 2350), A(600, eIM, All, 300, 4700), A(1200, eIM, All, 600, 9400),
  A(300, eDW_R, All, 2510, 2551), A(600, eDW_R, All, 5062, 5103), A(1200, eDW_R, All, 10166, 10207),
  A(300, eDW_L, All, 0, 41), A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 41),
};

// Equals kBilume36Areas but for eDB_R, which lies 7, 14 and 28 pixels further left at 300, 600 and
// 1200 dpi.
constexpr tAreaRow kQuarro36Areas[] = {  // Quarro 36 and 44
  A(300, eIM, All, 150, 2350), A(600, eIM, All, 300, 4700), A(1200, eIM, All, 600, 9400),
  A(300, eDB_R, All, 2438, 2458), A(600, eDB_R, All, 4876, 4917), A(1200, eDB_R, All, 9752, 9793),
  A(300, eDW_R, All, 2510, 2551), A(600, eDW_R, All, 5062, 5103), A(1200, eDW_R, All, 10166, 10207),
  A(300, eDW_L, All, 0, 41), A(600, eDW_L, All, 0, 41), A(1200, eDW_L, All, 0, 41),
};

// eKP_L exists only on the first camera and eKP_R only on the last, and eIM makes room for them:
// at 600 dpi the first camera starts at 226 instead of 160, behind eKP_L, and the last ends at
// 5160 instead of 5226, before eKP_R. The None rows answer for the other cameras.
constexpr tAreaRow kSorrel42Areas[] = {  // Sorrel 42, Tarsin 60
  A(600, eIM, First, 226, 5226), A(600, eIM, Inner, 160, 5226), A(600, eIM, Last, 160, 5160),
  A(1200, eIM, First, 452, 10452), A(1200, eIM, Inner, 320, 10452), A(1200, eIM, Last, 320, 10320),
  A(600, eKP_L, First, 29, 174), None(600, eKP_L, NotFirst),
  A(1200, eKP_L, First, 58, 348), None(1200, eKP_L, NotFirst),
  A(600, eKP_R, Last, 5216, 5367), None(600, eKP_R, NotLast),
  A(1200, eKP_R, Last, 10432, 10734), None(1200, eKP_R, NotLast),
  A(600, eCCD_BL, All, 0, 23), A(1200, eCCD_BL, All, 0, 46),
};

// The 570 dpi ends are exactly twice the 285 dpi ones, so the widths are one less than double: 161
// to 5291 is 5131 pixels, 322 to 10582 is 10261.
constexpr tAreaRow kOTarnAreas[] = {
  A(285, eIM, All, 161, 5291), A(570, eIM, All, 322, 10582),
  A(285, eKP_L, All, 29, 91), A(570, eKP_L, All, 58, 182),
  A(285, eKP_R, All, 5299, 5364), A(570, eKP_R, All, 10598, 10728),
  A(285, eCCD_BL, All, 0, 20), A(570, eCCD_BL, All, 0, 40),
};

// The outer cameras give up 121 pixels of eIM at 600 dpi, against 66 in kHarlo42Areas; the other
// areas are the same in both tables.
constexpr tAreaRow kHarlo36Areas[] = {  // Harlo 36 and 60
  A(600, eIM, First, 202, 5259), A(600, eIM, Inner, 81, 5259), A(600, eIM, Last, 81, 5138),
  A(1200, eIM, First, 404, 10518), A(1200, eIM, Inner, 162, 10518), A(1200, eIM, Last, 162, 10276),
  A(600, eKP_L, First, 29, 174), None(600, eKP_L, NotFirst),
  A(1200, eKP_L, First, 58, 348), None(1200, eKP_L, NotFirst),
  A(600, eKP_R, Last, 5215, 5366), None(600, eKP_R, NotLast),
  A(1200, eKP_R, Last, 10430, 10732), None(1200, eKP_R, NotLast),
  A(600, eCCD_BL, All, 0, 23), A(1200, eCCD_BL, All, 0, 46),
};

// Differs from kSorrel42Areas only in eKP_R, which lies one pixel lower at 600 dpi and two at 1200
// so that it stays within the shorter Harlo line: its last pixel at 600 dpi is 5366 of 5367
// pixels.
constexpr tAreaRow kHarlo42Areas[] = {  // Harlo 42, Vessin 42
  A(600, eIM, First, 226, 5226), A(600, eIM, Inner, 160, 5226), A(600, eIM, Last, 160, 5160),
  A(1200, eIM, First, 452, 10452), A(1200, eIM, Inner, 320, 10452), A(1200, eIM, Last, 320, 10320),
  A(600, eKP_L, First, 29, 174), None(600, eKP_L, NotFirst),
  A(1200, eKP_L, First, 58, 348), None(1200, eKP_L, NotFirst),
  A(600, eKP_R, Last, 5215, 5366), None(600, eKP_R, NotLast),
  A(1200, eKP_R, Last, 10430, 10732), None(1200, eKP_R, NotLast),
  A(600, eCCD_BL, All, 0, 23), A(1200, eCCD_BL, All, 0, 46),
};

// Each camera has both eKP_L and eKP_R, so no None rows are needed.
constexpr tAreaRow kVessin1Areas[] = {
  A(600, eIM, All, 226, 5226), A(1200, eIM, All, 452, 10452),
  A(600, eKP_L, All, 29, 174), A(1200, eKP_L, All, 58, 348),
  A(600, eKP_R, All, 5215, 5366), A(1200, eKP_R, All, 10430, 10732),
  A(600, eCCD_BL, All, 0, 23), A(1200, eCCD_BL, All, 0, 46),
};

// ---- Areas to fix ---------------------------------------------------------------------------------

constexpr tAreaFixRow kLumiroVad3AreasToFix[] = {{600, {43, 128}}, {1200, {85, 256}}};

// ---- The geometry of each model ----------------------------------------------------------------------
// Fields: segments, camera layouts, sub-segments, checked, gap pixels, areas, areas to fix.

constexpr tSensorGeometry Pardo(std::span<const tAreaRow> areas = {},
                                std::span<const tAreaFixRow> fix = {}) {
  // The values are positional, in the order of the field list above. The spans only refer to their
  // rows, so the tables passed in must live as long as the geometry.
  return {kPardoSegments, {}, kPardoSubSegments, false, kPardoGaps, areas, fix};
}
constexpr tSensorGeometry Bilume(std::span<const tSegmentRow> segments,
                                 std::span<const tAreaRow> areas = {}) {
  // Sub-segments and gaps are shared by whatever segments are passed, which works only while their
  // image pixels are those of Bilume: 844, 864 and 844 at 300 dpi. This is the one family with
  // checked set.
  return {segments, {}, kBilumeSubSegments, true, kBilumeGaps, areas, {}};
}
constexpr tSensorGeometry Ccd(std::span<const tSegmentRow> segments,
                              std::span<const tAreaRow> areas = {}) {
  // With a single segment per camera there is nothing to subdivide and no gap to fill, so those
  // lists stay empty.
  return {segments, {}, {}, false, {}, areas, {}};
}

constexpr tSensorGeometry kPardo = Pardo();
constexpr tSensorGeometry kPardo24 = Pardo(kPardo24Areas);
constexpr tSensorGeometry kMiravo24 = Pardo(kMiravo24Areas);
constexpr tSensorGeometry kPardo44 = Pardo(kPardo44Areas);
constexpr tSensorGeometry kNadro44 = Pardo(kNadro44Areas);
constexpr tSensorGeometry kLumiroVad = Pardo(kLumiroVadAreas);
constexpr tSensorGeometry kUnimar = Pardo(kUnimarAreas);
constexpr tSensorGeometry kMiravo36 = Pardo(kMiravo36Areas);
constexpr tSensorGeometry kLumiroVad2 = Pardo(kLumiroVad2Areas);
// Same areas as kLumiroVad2; the areas to fix are the only difference, and no other geometry has
// any.
constexpr tSensorGeometry kLumiroVad3 = Pardo(kLumiroVad2Areas, kLumiroVad3AreasToFix);
constexpr tSensorGeometry kTestjig = Pardo(kTestjigAreas);
// Not built by Pardo() because it needs the 300 dpi rows in segments, sub-segments and gaps.
constexpr tSensorGeometry kLumiroVad21 = {kLumiroVad21Segments, {}, kLumiroVad21SubSegments, false,
                                          kLumiroVad21Gaps, kLumiroVad21Areas, {}};
// The only geometry with given camera layouts. Their last two numbers are still sums over the
// segments and must follow them: for even cameras at 600 dpi 1678 + 1728 + 1726 = 5132 image
// pixels and 1814 + 1819 + 1818 = 5451 in all. Pardo's gaps fit because the first sub-segment
// (382) and the pitch (432) are the same.
constexpr tSensorGeometry kCorvane = {kCorvaneSegments, kCorvaneCameraLayouts, kCorvaneSubSegments,
                                      false, kPardoGaps, kCorvaneAreas, {}};
constexpr tSensorGeometry kBilume = Bilume(kBilumeSegments);
constexpr tSensorGeometry kBilume24 = Bilume(kBilumeSegments, k24InchAreas);
constexpr tSensorGeometry kBilume36 = Bilume(kBilumeSegments, kBilume36Areas);
constexpr tSensorGeometry kDellum = Bilume(kDellumSegments, kDellumAreas);
constexpr tSensorGeometry kKowel = Bilume(kKowelSegments);
constexpr tSensorGeometry kKowel24 = Bilume(kKowelSegments, kKowel24Areas);
constexpr tSensorGeometry kKowel36 = Bilume(kKowelSegments, kKowel36Areas);
constexpr tSensorGeometry kQuarro = Bilume(kQuarroSegments);
constexpr tSensorGeometry kQuarro24 = Bilume(kQuarroSegments, k24InchAreas);
constexpr tSensorGeometry kQuarro36 = Bilume(kQuarroSegments, kQuarro36Areas);
constexpr tSensorGeometry kSorrel = Ccd(kSorrelSegments);
constexpr tSensorGeometry kSorrel42 = Ccd(kSorrelSegments, kSorrel42Areas);
constexpr tSensorGeometry kOTarn = Ccd(kOTarnSegments, kOTarnAreas);
constexpr tSensorGeometry kHarlo = Ccd(kHarloSegments);
constexpr tSensorGeometry kHarlo36 = Ccd(kHarloSegments, kHarlo36Areas);
constexpr tSensorGeometry kHarlo42 = Ccd(kHarloSegments, kHarlo42Areas);
constexpr tSensorGeometry kVessin1 = Ccd(kHarloSegments, kVessin1Areas);

struct tModelGeometry {
  eModel model;
  // Null for a model without sensor tables. Models may share one geometry, as Pardo24 and Nadro24
  // do.
  const tSensorGeometry* geometry;
};

// The position of a row is its key, so a new model needs its row at the place of its enumerator,
// with null if it has no geometry. The static_assert below stops the build when the order is
// broken.
constexpr tModelGeometry kGeometries[] = {
  {M::CIS, nullptr},
  {M::CCD, nullptr},
  {M::Corvane, &kCorvane},
  {M::Pardo, &kPardo},
  {M::Pardo24, &kPardo24},
  {M::Nadro24, &kPardo24},
  {M::Miravo24, &kMiravo24},
  {M::Pardo44, &kPardo44},
  {M::Nadro44, &kNadro44},
  {M::Lumiro, &kPardo44},
  {M::Lumiro_VAD, &kLumiroVad},
  {M::Unimar, &kUnimar},
  {M::Miravo36, &kMiravo36},
  {M::Lumiro_VAD2, &kLumiroVad2},
  {M::CIS_Testjig, &kTestjig},
  {M::Lumiro_VAD21, &kLumiroVad21},
  {M::Lumiro_VAD31, &kLumiroVad21},
  {M::Lumiro_VAD3, &kLumiroVad3},
  {M::Vintra, &kLumiroVad3},
  {M::Bilume, &kBilume},
  {M::Bilume24, &kBilume24},
  {M::Bilume36, &kBilume36},
  {M::Bilume44, &kBilume36},
  {M::Dellum, &kDellum},
  {M::Kowel, &kKowel},
  {M::Kowel24, &kKowel24},
  {M::Kowel36, &kKowel36},
  {M::Kowel44, &kKowel36},
  {M::Quarro, &kQuarro},
  {M::Quarro24, &kQuarro24},
  {M::Quarro36, &kQuarro36},
  {M::Quarro44, &kQuarro36},
  {M::Sorrel, &kSorrel},
  {M::Sorrel42, &kSorrel42},
  {M::Tarsin60, &kSorrel42},
  {M::oTarn, &kOTarn},
  {M::Harlo, &kHarlo},
  {M::Harlo36, &kHarlo36},
  {M::Harlo42, &kHarlo42},
  {M::Harlo60, &kHarlo36},
  {M::Vessin42, &kHarlo42},
  {M::Vessin1, &kVessin1},
  {M::Miravo, nullptr},
};

// clang-format on

static_assert(InModelOrder(kGeometries));

}  // namespace

// The caller must be ready for null, which CIS, CCD and Miravo give. The result points to a
// constant that lives as long as the program and must not be deleted.
const tSensorGeometry* GeometryOfModel(eModel model) {
  // Takes the row by index without comparing its model field; this relies on the checked table
  // order and on a model that has a row.
  return kGeometries[ModelIndex(model)].geometry;
}
