/*
 * Tests CModeData through its public calls: area layout, stitching, shielding, calibration values,
 * pixel lists, refused input and defaults. A test builds a small mode with Mode(), applies setters
 * and compares the resulting extents, lists or values with numbers worked out by hand. Raised()
 * turns an engine error into its text, so that refused calls can be compared as strings. Modes are
 * built anew inside the tests and the table loops, so no state passes from one case to another.
 * The last two tests also read the engine log to see that cut areas are reported.
 */
#include "engine/mode_data.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/engine_error.h"
#include "testing/engine_log_file.h"

namespace {

using qx::testing::EngineLogFile;

// Runs the call and gives the text of the engine error it raised, or an empty string if it raised
// none.
std::string Raised(auto&& call) { return qx::testing::RaisedEngineError(call); }

// A mode of `cameras` cameras of `real` real pixels (no dummies) at 1200 dpi, where one
// pixel is one 1/1200 inch.
CModeData Mode(int cameras, int real) {
  CModeData mode;
  mode.SetOpticalResolution(1200, 1);
  mode.SetNrCam(cameras);
  for (int c = 0; c < cameras; ++c) mode.SetCameraLayout(c, 0, real, 0, real);
  return mode;
}

// The end is inclusive: 10..89 has length 80. The length is read from the mode and not derived, so
// a comparison also shows when the three stored values disagree.
struct tExtent {
  int start, end, length;
  bool operator==(const tExtent&) const = default;
};

tExtent Physical(const CModeData& mode, int cam) {
  const tCamData& c = mode.Camera(cam);
  return {c.IdxStartPhysical[eIM], c.IdxEndPhysical[eIM], c.PhysicalAreaLength[eIM]};
}

tExtent Logical(const CModeData& mode, int cam) {
  const tCamData& c = mode.Camera(cam);
  return {c.IdxStartLogical[eIM], c.IdxEndLogical[eIM], c.LogicalAreaLength[eIM]};
}

// Lets GoogleTest print an extent in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const tExtent& e) {
  return os << e.start << ".." << e.end << " (" << e.length << ")";
}

// ---- Layout and areas --------------------------------------------------------------------------

TEST(ModeArea, AreasAddedLeftToRightEndUpInLineOrderAndOverlapsAreRefused) {
  CModeData mode = Mode(1, 200);
  // The right area is added first on purpose: the list must be sorted by start (0, 20, 110), not
  // by the order of the calls.
  mode.SetAreaLayout(0, eDW_R, 110, 10, -1, -1);
  mode.SetAreaLayout(0, eDW_L, 0, 10, -1, -1);
  mode.SetAreaLayout(0, eIM, 20, 80, 20, 80);
  const tCamData& c = mode.Camera(0);
  EXPECT_EQ(c.AreaList[0], eDW_L);
  EXPECT_EQ(c.AreaList[1], eIM);
  EXPECT_EQ(c.AreaList[2], eDW_R);
  // -1 marks a free slot of the list.
  EXPECT_EQ(c.AreaList[3], -1);

  // 5..25 overlaps both the left area 0..9 and the image area that starts at 20.
  EXPECT_EQ(Raised([&] { mode.AddAreaToList(0, eKP_L, 5, 25); }), "Error in layout data");
  EXPECT_EQ(c.AreaList[3], -1) << "a refused area leaves the list as it was";
  mode.SetAreaLayout(0, eKP_L, 30, -1, -1, -1);
  EXPECT_FALSE(mode.IsAreaInList(0, eKP_L)) << "a length of -1 adds nothing";
}

TEST(ModeArea, AFullListRefusesAnAreaStartingAfterAllOthers) {
  CModeData mode = Mode(1, 1000);
  // One area of each type, 5 pixels long and 10 apart, takes up the whole list. The further area
  // overlaps none of them, so only the lack of a slot can refuse it.
  for (int a = 0; a < NR_AREA_TYPES; ++a) mode.SetAreaLayout(0, static_cast<eAreaType>(a), 10 * a, 5, 10 * a, 5);
  EXPECT_EQ(Raised([&] { mode.AddAreaToList(0, eIM, 900, 901); }), "Area must be inserted somewhere");
}

TEST(ModeLayout, SegmentsThatDoNotAddUpAreRefusedBeforeAnythingIsStored) {
  CModeData mode = Mode(1, 100);
  mode.SetNrSegments(0, 2);
  // Each full segment has 2 + 3 + 50 + 4 = 59 pixels, of which 50 are image pixels. With 49 in the
  // second one, the camera has 99 image pixels and 117 in total.
  for (eScanMode m : {eGrayTone, eColorTone}) {
    mode.SetSegmentLayout(0, m, 0, 60, 2, 3, 50, 4);
    mode.SetSegmentLayout(0, m, 1, 60, 2, 3, 49, 4);  // 99 image pixels
  }
  // The total of 117 matches the segments; only the 100 real pixels differ from their 99. A
  // mismatch in one of the two counts is thus enough to refuse the layout.
  EXPECT_EQ(Raised([&] { mode.SetCameraLayout(0, 6, 100, 7, 117); }),
            "Segment layout does not match on real and/or total pixels");
  EXPECT_EQ(mode.GetNrTotalPixels(0), 100) << "the layout stays as it was";
  mode.SetSegmentLayout(0, eGrayTone, 1, 60, 2, 3, 50, 4);
  mode.SetSegmentLayout(0, eColorTone, 1, 60, 2, 3, 50, 4);
  mode.SetCameraLayout(0, 6, 100, 7, 118);
  EXPECT_EQ(mode.GetNrTotalPixels(0), 118);
  int n = 0;
  // The gain plane has one entry per real pixel, so its size is 100 and not 118.
  EXPECT_NE(mode.GetPixelGain(0, 0, &n, true), nullptr);
  EXPECT_EQ(n, 100);
}

// ---- Stitch values and clamps ----------------------------------------------------------------------

TEST(ModeStitch, ABoundaryValueIsSplitBetweenItsTwoCameras) {
  // The left camera takes the odd pixel for either sign: 5 moves its end from 89 to 86 and the
  // right start from 10 to 12, while -3 moves them to 91 and 9.
  struct {
    int value;
    tExtent left, right;
  } const cases[] = {
      {5, {10, 86, 77}, {12, 89, 78}},   // 3 from the left camera's end, 2 from the right's start
      {-3, {10, 91, 82}, {9, 89, 81}},   // a negative value widens: 2 and 1
      {0, {10, 89, 80}, {10, 89, 80}},
  };
  for (const auto& c : cases) {
    CModeData mode = Mode(2, 100);
    for (int cam = 0; cam < 2; ++cam) mode.SetAreaLayout(cam, eIM, 10, 80, 10, 80);
    mode.SetCameraBoundaryStitchValue(0, 0, c.value);
    EXPECT_EQ(mode.DoSetStitchValueAfterProcessing(0), 0);
    EXPECT_EQ(Physical(mode, 0), c.left) << c.value;
    EXPECT_EQ(Physical(mode, 1), c.right) << c.value;
    // The logical extent must move together with the physical one.
    EXPECT_EQ(Logical(mode, 1), c.right) << c.value;
  }
}

TEST(ModeStitch, PhysicalClampsReportTheAreaErrorLogicalClampsAlone) {
  CModeData mode = Mode(1, 100);
  // 20 + 83 - 1 = 102 is cut to 99, the last of 100 real pixels, which leaves 80.
  mode.SetAreaLayout(0, eIM, 20, 83, 20, 80);  // three beyond the real pixels
  EXPECT_EQ(Physical(mode, 0), (tExtent{20, 99, 80}));
  // The stored extent has already been cut, yet the error comes again, because the values are
  // worked out from the layout that was set and not from the cut result.
  EXPECT_EQ(mode.UpdateStartEndValues(0, eIM), kAreaError);

  // The logical area -4..25 loses its 4 pixels before the line and keeps 0..25, while the physical
  // area 20..89 fits.
  mode.SetAreaLayout(0, eIM, 20, 70, -4, 30);
  EXPECT_EQ(mode.UpdateStartEndValues(0, eIM), 0) << "a logical clamp alone is no error";
  EXPECT_EQ(Logical(mode, 0), (tExtent{0, 25, 26}));
}

// Set 0 holds the calibrated value, and set 1 adds its hidden value and its own value to it: 5 + 2
// + 0 = 7. When set 0 changes to 7, the sum follows to 9, but reading set 1 still gives its own
// value 0.
TEST(ModeStitch, StitchSetsKeepTheirValuesRelativeToTheCalibratedSet) {
  CModeData mode = Mode(2, 100);
  mode.SetCameraBoundaryStitchValue(0, 0, 5);
  mode.SetCameraBoundaryHiddenStitchValue(1, 0, 2);
  mode.SetCameraBoundaryStitchValue(1, 0, 0);
  EXPECT_EQ(mode.Boundary(1, 0).StitchValue, 7);
  mode.SetCameraBoundaryStitchValue(0, 0, 7);
  EXPECT_EQ(mode.Boundary(1, 0).StitchValue, 9);
  int v = -1;
  mode.GetCameraBoundaryStitchValue(1, 0, &v);
  EXPECT_EQ(v, 0);
  mode.GetCameraBoundaryStitchValue(0, 0, &v);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(Raised([&] { mode.SetCameraBoundaryHiddenStitchValue(0, 0, 1); }),
            "SetCameraBoundaryHiddenStitchValue not for stitch set nr 0");
  // Two cameras have a single boundary, number 0, so boundary 1 is refused.
  EXPECT_EQ(Raised([&] { mode.SetCameraBoundaryStitchValue(0, 1, 1); }), "iBoundaryNr >= m_NrCam - 1");
  EXPECT_EQ(Raised([&] { mode.UseStitchSet(2); }), "invalid stitch set number");
  EXPECT_EQ(mode.GetUsedStitchSet(), 0);
}

TEST(ModeStitch, RandomStitchPixelsFollowTheCurrentLimits) {
  CModeData mode = Mode(2, 100);
  mode.SetStitchLimits(0, 3, 4);
  mode.SetStitchLimits(1, 2, 0);
  // The sum of all limits: 3 + 4 + 2 + 0 = 9. The second call for entry 0 replaces its 3 and 4,
  // which gives 1 + 1 + 2 + 0 = 4.
  EXPECT_EQ(mode.GetMaxNrRandomStitchPixels(), 9);
  mode.SetStitchLimits(0, 1, 1);  // recalibrated: the count shrinks too
  EXPECT_EQ(mode.GetMaxNrRandomStitchPixels(), 4);
}

// ---- Shielding ---------------------------------------------------------------------------------------

TEST(ModeShielding, CentreLoadWithOneCameraTakesHalfOfItOnEachSide) {
  CModeData mode = Mode(1, 1000);
  mode.SetAreaLayout(0, eIM, 100, 800, 100, 800);
  // The image area 100..899 has 800 pixels, 100 more than the width, so 50 go at each end.
  mode.SetPhysicalWidth(700);
  EXPECT_EQ(mode.SetShielding(true), 0);
  EXPECT_EQ(Physical(mode, 0), (tExtent{150, 849, 700}));
  EXPECT_EQ(mode.GetSideOffset(eLeft), 0);

  mode.SetSideOffset(eLeft, 30);
  // Works out the extents from the layout again, so that the second shielding starts from 100..899
  // and not from the area already reduced.
  mode.UpdateStartEndValues(0, eIM);
  EXPECT_EQ(mode.SetShielding(true), 0);
  // 30 more pixels go at the left of the centre; the right half stays.
  EXPECT_EQ(Physical(mode, 0), (tExtent{180, 849, 670}));
  EXPECT_EQ(mode.GetSideOffset(eLeft), 30);
}

// The three cameras have 2400 pixels, 400 more than the width. The outer cameras give up 200 each
// at their outer ends, and the middle one stays whole.
TEST(ModeShielding, CentreLoadWithThreeCamerasFitsTheOuterCameras) {
  CModeData mode = Mode(3, 1000);
  for (int c = 0; c < 3; ++c) mode.SetAreaLayout(c, eIM, 100, 800, 100, 800);
  mode.SetPhysicalWidth(2000);
  EXPECT_EQ(mode.SetShielding(true), 0);
  EXPECT_EQ(Physical(mode, 0), (tExtent{300, 899, 600}));
  EXPECT_EQ(Physical(mode, 1), (tExtent{100, 899, 800}));
  EXPECT_EQ(Physical(mode, 2), (tExtent{100, 699, 600}));
  EXPECT_EQ(mode.GetTotalNrPixels(eIM), 2000);
}

// The width equals the 2400 pixels present, so only the offsets change the ends. A positive left
// offset moves the left start inwards to 120, and a negative right offset moves the right end
// inwards from 899 to 889.
TEST(ModeShielding, SideLoadMovesTheOuterEndsByTheSideOffsets) {
  CModeData mode = Mode(3, 1000);
  for (int c = 0; c < 3; ++c) mode.SetAreaLayout(c, eIM, 100, 800, 100, 800);
  mode.SetCenterLoad(false);
  mode.SetPhysicalWidth(2400);
  mode.SetSideOffset(eLeft, 20);
  mode.SetSideOffset(eRight, -10);
  EXPECT_EQ(mode.SetShielding(true), 0);
  EXPECT_EQ(Physical(mode, 0), (tExtent{120, 899, 780}));
  EXPECT_EQ(Physical(mode, 2), (tExtent{100, 889, 790}));
  EXPECT_EQ(mode.GetSideOffset(eLeft), 20);
  EXPECT_EQ(mode.GetSideOffset(eRight), -10);
}

TEST(ModeShielding, EffectiveSideOffsetsAreClampedToSixHundred) {
  CModeData mode = Mode(1, 2000);
  mode.SetAreaLayout(0, eIM, 100, 1800, 100, 1800);
  mode.SetCenterLoad(false);
  mode.SetPhysicalWidth(5000);
  mode.SetSideOffset(eLeft, 700);
  mode.SetSideOffset(eRight, -700);
  EXPECT_EQ(mode.SetShielding(true), 0);
  // The ends move by the full 700, to 100 + 700 and 1899 - 700. The limit of 600 shows in the
  // offsets that are reported afterwards.
  EXPECT_EQ(Physical(mode, 0), (tExtent{800, 1199, 400}));
  EXPECT_EQ(mode.GetSideOffset(eLeft), 600);
  EXPECT_EQ(mode.GetSideOffset(eRight), -600);
}

// ---- Calibration values ---------------------------------------------------------------------------

TEST(ModeCalibration, PlanesOfNeutralBytesAreUncalibrated) {
  CModeData mode = Mode(1, 50);
  int n = 0;
  bool uncalibrated = false;
  // The pointer leads into the mode's own plane, so writing through it changes what the next
  // SetPixelGain looks at.
  unsigned char* msb = mode.GetPixelGain(0, 2, &n, true);
  ASSERT_EQ(n, 50);
  mode.SetPixelGain(0, 2, &n, true, &uncalibrated);
  EXPECT_TRUE(uncalibrated) << "all 0x10";
  // One differing byte among the 50 is enough to make the plane calibrated.
  msb[17] = 0x11;
  mode.SetPixelGain(0, 2, &n, true, &uncalibrated);
  EXPECT_FALSE(uncalibrated);
  unsigned char* lsb = mode.GetPixelGain(0, 2, &n, false);
  std::memset(lsb, 0x10, static_cast<std::size_t>(n));
  mode.SetPixelGain(0, 2, &n, false, &uncalibrated);
  EXPECT_FALSE(uncalibrated) << "the neutral LSB byte is 0";
  mode.SetPixelOffset(0, 3, &n, true, &uncalibrated);
  EXPECT_TRUE(uncalibrated);
  EXPECT_EQ(Raised([&] { mode.GetPixelGain(0, 4, &n, true); }), "invalid color");
}

// These functions are static and need no mode. The second call covers a second argument of 0.
TEST(ModeCalibration, SimulatedGains) {
  EXPECT_EQ(CModeData::SimulateGainCCD(100, 50), 25);
  EXPECT_EQ(CModeData::SimulateGainCCD(100, 0), 30);
  EXPECT_EQ(CModeData::SimulateGainCIS(300, 200), 255);
  EXPECT_EQ(CModeData::SimulateOffsetCIS(300, 7), 100);
}

TEST(ModeCalibration, UnityFlagFollowsTheLastMatrix) {
  CModeData mode = Mode(2, 10);
  // A diagonal of 256 is the unity matrix, so the single 255 is enough to clear the flag for this
  // colour space. The other colour spaces keep theirs.
  short m[3][3] = {{256, 0, 0}, {0, 255, 0}, {0, 0, 256}};
  mode.SetCSC(esRGB, m);
  EXPECT_FALSE(mode.HasUnityMatrix(esRGB));
  EXPECT_TRUE(mode.HasUnityMatrix(eNTSC));
  EXPECT_TRUE(mode.HasUnityMatrix(eNoColorSpace));
  short out[3][3] = {};
  // SetCSC was called without a camera number, and camera 1 must have received the matrix as well.
  mode.GetCSC(esRGB, 1, out);
  EXPECT_EQ(out[1][1], 255);
  mode.SetDefaultCSC(1);
  EXPECT_TRUE(mode.HasUnityMatrix(esRGB));
}

TEST(ModeCalibration, LiveAlignmentKeepsOnlyFeedbackOfThreePixels) {
  CModeData mode = Mode(2, 10);
  // Each 1.0 is below three pixels and is discarded at once, so three of them do not add up to
  // 3.0.
  for (int i = 0; i < 3; ++i) mode.SetBoundaryLiveAlignment(0, 1.0);
  EXPECT_EQ(mode.GetBoundaryLiveAlignment(0), 0.0);
  mode.SetBoundaryLiveAlignment(0, 3.5);
  EXPECT_EQ(mode.GetBoundaryLiveAlignment(0), 3.5);
  // Feedback is added to the value that was kept: 3.5 - 0.6 = 2.9 falls below three, so the value
  // goes back to 0 and does not stay at 3.5.
  mode.SetBoundaryLiveAlignment(0, -0.6);
  EXPECT_EQ(mode.GetBoundaryLiveAlignment(0), 0.0) << "2.9 is discarded";

  // The stitch value is given in whole pixels: -3.5 becomes -4 at the mode's 1200 dpi and -2 at
  // 600 dpi.
  mode.SetBoundaryLiveStitch(0, -3.5);
  EXPECT_EQ(mode.GetBoundaryLiveStitch(0), -4);
  EXPECT_EQ(mode.GetBoundaryLiveStitch(0, 600), -2);
  mode.SetBoundaryLiveStitch(0, 2.99);
  EXPECT_EQ(mode.GetBoundaryLiveStitch(0), 0);
  mode.SetBoundaryLiveStitch(0, 4.0);
  // The 4.0 set just before would count, but the getter gives 0 while live values are ignored.
  mode.SetIgnoreLiveValues(true);
  EXPECT_EQ(mode.GetBoundaryLiveStitch(0), 0);
}

// The smallest delay is subtracted from all cameras. Their delays are 5, 2 and 4, so camera 1 gets
// 0 and camera 0 gets 3. The live value of boundary 1 is added to camera 2, behind it: 4 + 3.4 - 2
// = 5.4.
TEST(ModeCalibration, ResultingCameraDelayIsZeroForTheEarliestCamera) {
  CModeData mode = Mode(3, 10);
  mode.SetCameraCoarseDelay(0, 5);
  mode.SetCameraCoarseDelay(1, 2);
  mode.SetCameraFineDelay(2, 4);
  double d = -1;
  mode.GetResultingCamDelay(1, &d);
  EXPECT_EQ(d, 0.0);
  mode.GetResultingCamDelay(0, &d);
  EXPECT_EQ(d, 3.0);
  mode.SetBoundaryLiveAlignment(1, 3.4);  // camera 2 runs 3.4 lines later
  mode.GetResultingCamDelay(2, &d);
  EXPECT_DOUBLE_EQ(d, 5.4);
  EXPECT_EQ(mode.GetMaxCamDelayForCurrentMode(), 5);
}

// ---- Pixel lists ----------------------------------------------------------------------------------

TEST(ModePixels, FactorAreaAddsPixelsEvenlyAndCarriesTheFraction) {
  CModeData mode = Mode(1, 100);
  double leftover = 0.0;
  // 40 * 0.0625 = 2.5 rounds up to 3 pixels and leaves 0.5. They divide the 40 pixels into four
  // parts of 10, counted from 50.
  mode.AddOneFactorArea(0, 50, 40, 1.0625, &leftover);
  const auto& added = mode.Camera(0).FactorPixelsToAdd;
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].First, 60);
  EXPECT_EQ(added[1].First, 70);
  EXPECT_EQ(added[2].First, 80);
  EXPECT_DOUBLE_EQ(leftover, 0.5);

  // The assignment inside the argument resets the carry of 0.5 before its address is passed. The
  // result is then exactly 16 * -0.0625 = -1, one pixel to remove in the middle, at 8.
  mode.AddOneFactorArea(0, 0, 16, 0.9375, &(leftover = 0.0));
  ASSERT_EQ(mode.Camera(0).PixelsToRemove.size(), 1u);
  EXPECT_EQ(mode.Camera(0).PixelsToRemove[0].First, 8);

  // AddOneFactorArea appends to the lists, so a new mode is needed to see that the first call adds
  // nothing.
  CModeData small = Mode(1, 100);
  leftover = 0.0;
  small.AddOneFactorArea(0, 0, 10, 1.04, &leftover);  // 0.4: nothing yet
  EXPECT_TRUE(small.Camera(0).FactorPixelsToAdd.empty());
  EXPECT_NEAR(leftover, -0.4, 1e-12);
  small.AddOneFactorArea(0, 10, 10, 1.03, &leftover);  // 0.3 + 0.4
  EXPECT_EQ(small.Camera(0).FactorPixelsToAdd.size(), 1u);
}

TEST(ModePixels, LeftoverIsCarriedFromOneCameraToTheNext) {
  CModeData mode = Mode(2, 40);
  // This type has a sensor correction of 0, so the factor stays exactly 1.0625 and the remainders
  // are exact.
  mode.SetScannerType(eScannerType2);
  for (int c = 0; c < 2; ++c) mode.SetAreaLayout(c, eIM, 0, 40, 0, 40);
  const tLocalFactor factor = {0, 0, 1.0625};
  // Camera 0 has to be set first, since camera 1 takes the remainder only if camera 0 was the last
  // one calculated.
  mode.SetLocalXScalingFactors(0, 1, &factor);
  mode.SetLocalXScalingFactors(1, 1, &factor);
  std::vector<tPixelRange> add0, add1;
  mode.GetPixelsToAdd(0, &add0);
  mode.GetPixelsToAdd(1, &add1);
  ASSERT_EQ(add0.size(), 3u);  // 2.5 rounds to 3, 0.5 carried on
  ASSERT_EQ(add1.size(), 2u);  // 2.5 - 0.5
  // Two pixels divide the 40 into three parts: 40 / 3 = 13 and 80 / 3 = 26, both rounded down.
  EXPECT_EQ(add1[0].First, 13);
  EXPECT_EQ(add1[1].First, 26);
  mode.SetXScal(1.0);  // recomputes the cameras in order: the same lists
  mode.GetPixelsToAdd(1, &add1);
  EXPECT_EQ(add1.size(), 2u);
}

// Pixel 101 lies just behind the gap at 100 and moves to 105. Pixel 95 lies just before it and
// moves to 90, halfway from 80 to 100. If one list is empty, the other is copied without changes.
TEST(ModePixels, ScalingPixelsMoveAwayFromGaps) {
  struct {
    std::vector<tPixelRange> gaps, factors;
    std::vector<int> combined;
  } const cases[] = {
      {{{100, 2}}, {{101, 1}}, {100, 105}},
      {{{100, 2}}, {{80, 1}, {95, 1}}, {80, 90, 100}},
      {{}, {{5, 1}}, {5}},
      {{{7, 3}}, {}, {7}},
  };
  for (const auto& c : cases) {
    // CombineTwoList moves entries within the factor list, so it gets a copy of the constant case
    // data.
    std::vector<tPixelRange> factors = c.factors, combined;
    CModeData::CombineTwoList(c.gaps, factors, combined);
    std::vector<int> starts;
    for (const tPixelRange& r : combined) starts.push_back(r.First);
    EXPECT_EQ(starts, c.combined);
  }
  // The gaps descend, so the merged list is 10, 100, 50 and fails the check for rising starts.
  std::vector<tPixelRange> factors = {{10, 1}}, combined;
  EXPECT_EQ(Raised([&] { CModeData::CombineTwoList({{100, 1}, {50, 1}}, factors, combined); }),
            "Error in list of to be added pixels");
}

TEST(ModePixels, GapPixelsCalibratedAgainTakeEffectAtOnce) {
  CModeData mode = Mode(1, 1000);
  mode.SetAreaLayout(0, eIM, 0, 1000, 0, 1000);
  // Without scaling the list holds gap pixels only, so its size shows directly whether the first
  // range was replaced or kept beside the second.
  mode.ApplyEHA(false);
  tPixelRangeSet set{};
  set.NrRanges = 1;
  set.Ranges[0] = {300, 2};
  mode.SetMissingGapPixels(0, set);
  set.Ranges[0] = {500, 1};
  mode.SetMissingGapPixels(0, set);
  std::vector<tPixelRange> add;
  mode.GetPixelsToAdd(0, &add);
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].First, 500);
  tPixelRangeSet out{};
  mode.GetMissingGapPixels(0, &out);
  // The set was passed with zeros in its unused slots; they are stored as -1.
  EXPECT_EQ(out.Ranges[1].First, -1);
  EXPECT_TRUE(mode.HasMissingGapPixels());
}

TEST(ModePixels, SixteenNeutralFactorsAreMadeAndCounted) {
  CModeData mode = Mode(1, 200);
  mode.SetAreaLayout(0, eIM, 8, 160, 8, 160);
  tLocalFactor f[16];
  // No factors were set, so neutral ones are made from the image area: 160 / 16 = 10 pixels each,
  // the second starting at 8 + 10 = 18.
  mode.GetLocalXScalingFactors(0, 16, f);
  EXPECT_EQ(f[1].Start, 18);
  EXPECT_EQ(f[15].Factor, 1.0);
  const tLocalFactor two[2] = {{8, 0, 1.0}, {100, 0, 1.0}};
  mode.SetLocalXScalingFactors(0, 2, two);
  int n = 0;
  mode.GetNrLocalXScalingFactors(0, &n);
  // The count reported stays 16 with two factors stored, so asking for that many now raises the
  // error.
  EXPECT_EQ(n, 16);
  EXPECT_EQ(Raised([&] { mode.GetLocalXScalingFactors(0, 16, f); }),
            "GetLocalXScalingFactors: not correct number of factors");
}

// ---- What the scanner describes is checked ---------------------------------------------------------

// Every refused call raises the engine error and leaves the mode as it was (the probe reads a value
// the call would have changed).
TEST(ModeOutsideInput, IndicesAndCountsFromTheScannerAreChecked) {
  // The lambdas capture nothing and therefore convert to plain function pointers, which lets the
  // table stay a simple array.
  struct tCase {
    const char* what;
    void (*call)(CModeData&);
    const char* message;
  };
  // Each entry breaks one rule, so the message shows which check refused it. Several values sit at
  // the ends of int: an area start of 2147483000 plus 1000 would overflow, and INT_MIN has no
  // positive counterpart, so a check by absolute value alone would not do.
  const tCase cases[] = {
      {"negative camera", [](CModeData& m) { m.SetDummyPatchRef(-1, eDW_L, 0, 5); }, "invalid camera number"},
      {"colour 4", [](CModeData& m) { m.SetDummyPatchRef(0, eDW_L, 4, 5); }, "invalid color"},
      {"negative area", [](CModeData& m) { m.SetDummyPatchRef(0, static_cast<eAreaType>(-1), 0, 5); },
       "Unhandled area type"},
      {"match point 3", [](CModeData& m) { m.SetGrayToneMatchValue(3, 0, 0, eLeft, 5); },
       "invalid gray tone match point"},
      {"coarse delay camera", [](CModeData& m) { m.SetCameraCoarseDelay(2, 5); }, "invalid camera number"},
      {"fine delay camera", [](CModeData& m) { m.SetCameraFineDelay(-1, 5); }, "invalid camera number"},
      {"CCD black camera", [](CModeData& m) { m.SetCCDBlackLevels(2, tIntensities{{1, 2, 3, 4}}); },
       "invalid camera number"},
      {"CSC camera", [](CModeData& m) {
         // The matrix itself is valid, so camera 5 is the only reason to refuse the call.
         const short u[3][3] = {{256, 0, 0}, {0, 256, 0}, {0, 0, 256}};
         m.SetCSC(eNTSC, 5, u);
       }, "invalid camera number"},
      {"nine cameras", [](CModeData& m) { m.SetNrCam(9); }, "Impossible number of cameras"},
      {"negative segment", [](CModeData& m) { m.SetSegmentLayout(0, eGrayTone, -1, 1, 1, 1, 1, 1); },
       "Invalid segment layout"},
      {"31 gap ranges", [](CModeData& m) {
         tPixelRangeSet s{};
         s.NrRanges = 31;
         m.SetMissingGapPixels(0, s);
       }, "Invalid number of gap pixel ranges"},
      {"a gap of 257 pixels", [](CModeData& m) {
         // The start of 10 is valid; only the pixel count is beyond the limit.
         tPixelRangeSet s{};
         s.NrRanges = 1;
         s.Ranges[0] = {10, 257};
         m.SetMissingGapPixels(0, s);
       }, "Invalid gap pixel range"},
      {"line delay colour 3", [](CModeData& m) { m.SetLineDelay(0, 3, 1); }, "invalid color"},
      {"real beyond total", [](CModeData& m) { m.SetCameraLayout(0, 0, 200, 0, 100); }, "Invalid camera layout"},
      {"area beyond a line", [](CModeData& m) { m.SetAreaLayout(0, eIM, 2147483000, 1000, 0, 10); },
       "Invalid area layout"},
      {"area before any line", [](CModeData& m) { m.SetAreaLayout(0, eIM, -kMaxCameraPixels - 1, 1000, 0, 10); },
       "Invalid area layout"},
      {"line delay INT_MIN", [](CModeData& m) { m.SetLineDelay(0, 0, INT_MIN); }, "Invalid delay"},
      {"line delay beyond", [](CModeData& m) { m.SetLineDelay(0, 1, kMaxDelayLines + 1); }, "Invalid delay"},
      {"negative largest line delay", [](CModeData& m) { m.SetMaxLineDelay(-1); }, "Invalid delay"},
      {"largest line delay beyond", [](CModeData& m) { m.SetMaxLineDelay(kMaxDelayLines + 1); }, "Invalid delay"},
      {"coarse delay INT_MAX", [](CModeData& m) { m.SetCameraCoarseDelay(0, INT_MAX); }, "Invalid delay"},
      {"fine delay below", [](CModeData& m) { m.SetCameraFineDelay(0, -kMaxDelayLines - 1); }, "Invalid delay"},
      {"binning 0", [](CModeData& m) { m.SetOpticalResolution(600, 0); }, "Invalid binning"},
      {"binning of two bits", [](CModeData& m) { m.SetOpticalResolution(600, 3); }, "Invalid binning"},
      {"width -1", [](CModeData& m) { m.SetPhysicalWidth(-1); }, "Invalid scan width"},
      {"negative width", [](CModeData& m) { m.SetAllowedScanWidth(-12000); }, "Invalid scan width"},
      {"resolution limit 0", [](CModeData& m) { m.SetMaxDpiY(0); }, "Invalid resolution"},
      {"resolution limit INT_MAX", [](CModeData& m) { m.SetMinDpiX(INT_MAX); }, "Invalid resolution"},
      {"stitch value beyond a line", [](CModeData& m) { m.SetCameraBoundaryStitchValue(0, 0, 1 << 30); },
       "Invalid stitch value"},
      {"side offset", [](CModeData& m) { m.SetSideOffset(eLeft, -(1 << 30)); }, "Invalid offset"},
      {"match value", [](CModeData& m) { m.SetGrayToneMatchValue(0, 0, 0, eLeft, 0x10000); },
       "Invalid gray tone match value"},
      {"local factor", [](CModeData& m) {
         // Factors must lie between 0 and 4, both excluded.
         const tLocalFactor f = {0, 0, 1e9};
         m.SetLocalXScalingFactors(0, 1, &f);
       }, "Invalid local X scaling factor"},
  };
  for (const tCase& c : cases) {
    // A new mode for each case, so that a value stored wrongly by one call cannot show up in the
    // next.
    CModeData mode = Mode(2, 100);
    mode.SetAreaLayout(0, eIM, 10, 80, 10, 80);
    EXPECT_EQ(Raised([&] { c.call(mode); }), c.message) << c.what;
    EXPECT_EQ(mode.GetNrCam(), 2) << c.what;
    EXPECT_EQ(mode.GetDummyPatchRef(0, eDW_L, 0), -1) << c.what;
    EXPECT_EQ(mode.Camera(0).CameraCoarseDelay, 0) << c.what;
    EXPECT_EQ(mode.Camera(0).MissingGapPixels.NrRanges, 0) << c.what;
    EXPECT_EQ(mode.GetNrTotalPixels(0), 100) << c.what;
    EXPECT_EQ(Physical(mode, 0), (tExtent{10, 89, 80})) << c.what;
    // The probes start at -1, so a getter that writes nothing fails the comparison with 0.
    int lineDelay = -1, coarse = -1, fine = -1;
    mode.GetLineDelay(0, 0, &lineDelay);
    EXPECT_EQ(lineDelay, 0) << c.what;
    mode.GetLineDelay(0, 1, &lineDelay);
    EXPECT_EQ(lineDelay, 0) << c.what;
    mode.GetCamDelay(0, &coarse, &fine);
    EXPECT_EQ(fine, 0) << c.what;
    EXPECT_EQ(mode.GetMaxLineDelay(), 0) << c.what;
    EXPECT_EQ(mode.GetBinning(), 1) << c.what;
    EXPECT_EQ(mode.GetOpticalResolution(), 1200) << c.what;
    // -1 is the value of a width or resolution limit that has not been set.
    EXPECT_EQ(mode.GetPhysicalWidth(), -1) << c.what;
    EXPECT_EQ(mode.GetAllowedScanWidth(), -1) << c.what;
    EXPECT_EQ(mode.GetMaxDpiY(), -1) << c.what;
    EXPECT_EQ(mode.GetMinDpiX(), -1) << c.what;
  }
}

// The edges of what a design may hold are taken: a scanner that names no binning, the
// highest binning bit, delays of either sign, an empty width.
TEST(ModeOutsideInput, ValuesAtTheLimitsAreTaken) {
  struct tCase {
    const char* what;
    void (*call)(CModeData&);
  };
  // These cases only check that no error is raised, not what is stored. The last area starts
  // kMaxCameraPixels before the line and is just as long, so it ends at -1 and has no pixel on the
  // line.
  const tCase cases[] = {
      {"no binning named", [](CModeData& m) { m.SetOpticalResolution(600, 0xFF); }},
      {"highest binning bit", [](CModeData& m) { m.SetOpticalResolution(kMaxOpticalResolution, 0x80); }},
      {"negative line delay", [](CModeData& m) { m.SetLineDelay(1, 2, -kMaxDelayLines); }},
      {"largest line delay", [](CModeData& m) { m.SetMaxLineDelay(kMaxDelayLines); }},
      {"coarse delay", [](CModeData& m) { m.SetCameraCoarseDelay(1, kMaxDelayLines); }},
      {"negative fine delay", [](CModeData& m) { m.SetCameraFineDelay(1, -128); }},
      {"empty width", [](CModeData& m) { m.SetMinScanWidth(0); }},
      {"widest width", [](CModeData& m) { m.SetOrgScanWidth(kMaxWidth_1200); }},
      {"resolution limits", [](CModeData& m) { m.SetMinDpiY(1), m.SetMaxDpiX(kMaxOpticalResolution); }},
      {"area start a line before", [](CModeData& m) { m.SetAreaLayout(1, eIM, -kMaxCameraPixels, kMaxCameraPixels, 0, 10); }},
  };
  for (const tCase& c : cases) {
    CModeData mode = Mode(2, 100);
    EXPECT_EQ(Raised([&] { c.call(mode); }), "") << c.what;
  }
}

TEST(ModeDefaults, EveryDataTypeResetsItsValues) {
  CModeData mode = Mode(2, 100);
  for (int c = 0; c < 2; ++c) mode.SetAreaLayout(c, eIM, 10, 80, 10, 80);
  mode.SetLGOType(eLGO_DummyPatches);
  // Values of several data types are changed first, so that eAll has something to reset in each of
  // them.
  mode.SetDummyPatchRef(0, eDW_R, 1, 500);
  mode.SetCameraFineDelay(1, 3);
  mode.SetCameraBoundaryStitchValue(0, 0, 4);
  EXPECT_EQ(mode.SetDefaults(eAll), 0);
  EXPECT_EQ(mode.GetDummyPatchRef(0, eDW_R, 1), -1);
  int coarse = 0, fine = 0, v = 0;
  mode.GetCamDelay(1, &coarse, &fine);
  EXPECT_EQ(fine, 0);
  mode.GetCameraBoundaryStitchValue(0, 0, &v);
  EXPECT_EQ(v, 0);
  tLinearityPoints p{};
  mode.GetLinearity(1, 3, &p);
  EXPECT_EQ(p.WP.Out, 0xFF00);
  // A number outside the handled types must raise an error and not pass without effect.
  EXPECT_EQ(Raised([&] { mode.SetDefaults(static_cast<eDataType>(7)); }),
            "Unhandled data type in CModeData::SetDefaults");
}

using ModeLog = EngineLogFile;

// A design whose image area starts before the first real pixel keeps its reduced area: the
// start is cut to 0 and the area check reports it, but nothing is refused.
TEST_F(ModeLog, AnImageAreaStartingBeforeTheRealPixelsIsCutToTheFirstOne) {
  // The fixture gives access to the engine log, so this test can check the messages as well as the
  // values.
  CModeData mode = Mode(1, 100);
  EXPECT_EQ(Raised([&] { mode.SetAreaLayout(0, eIM, -5, 50, -3, 50); }), "");
  // The physical area -5..44 loses 5 pixels and keeps 45; the logical area -3..46 loses 3 and
  // keeps 47.
  EXPECT_EQ(Physical(mode, 0), (tExtent{0, 44, 45}));
  EXPECT_EQ(Logical(mode, 0), (tExtent{0, 46, 47}));
  int start = 0, end = 0;
  // The original area is kept uncut beside the reduced one, so the area check can report the same
  // problem again on the later call.
  mode.GetOrgPhysicalArea(0, eIM, &start, &end);
  EXPECT_EQ(start, -5);
  EXPECT_EQ(end, 44);
  EXPECT_TRUE(mode.IsAreaInList(0, eIM));
  EXPECT_EQ(mode.UpdateStartEndValues(0, eIM), kAreaError);
  // The log is read after the last call, so it holds the messages of all of them.
  const std::string text = Text();
  EXPECT_NE(text.find("Changing start physical (IM) from: -5 to: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Changing start logical (IM) from: -3 to: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Error : Problems to be expected with this pixel configuration "
                      "(CheckValuesToBeWithinRealPixels)\n"),
            std::string::npos)
      << text;
}

TEST_F(ModeLog, AnAreaBeyondTheRealPixelsIsLoggedAsItIsCut) {
  CModeData mode = Mode(1, 100);
  // Both areas end at 20 + 83 - 1 = 102, three beyond the last real pixel.
  mode.SetAreaLayout(0, eIM, 20, 83, 20, 83);
  const std::string text = Text();
  EXPECT_NE(text.find("Changing end physical (IM) from: 102 to: 99\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Error : Problems to be expected with this pixel configuration "
                      "(CheckValuesToBeWithinRealPixels)\n"),
            std::string::npos)
      << text;
}

}  // namespace
