/*
 * Checks the gain and offset correction of a line scanner at two depths. The first group of tests
 * hands black and white levels straight to a CLiveGainOffset_Data record and reads back the
 * stepped values, done flags and error codes. The second feeds synthetic lines to CLiveGainOffset,
 * which learns the odd/even pixel phase, measures levels, lets the record adjust and sends the
 * result to the fake scanner, where GainOffsetWrites shows it. Describe has to run before an
 * object is built, because its defaults depend on the family. The camera-failed flags are global,
 * so tests that loop over cases reset them first.
 */
#include "calibration/sensor/live_gain_offset.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/calibration_log_capture.h"
#include "testing/live_gain_offset_fixture.h"

namespace {

using qx::testing::Bytes;

// Wide enough to hold the four learning samples, which the top-resolution test places from pixel
// 1000 of a camera.
constexpr int kPixels = 1500;
// Camera B's pixels follow camera A's, so in whole-line coordinates its first pixel is 1500.
const std::vector<int> kTwo = {kPixels, kPixels};

// Expectations are written as test error ids and mapped here to the result codes Do returns. In
// the cases below 984 goes with black too high, 985 with white too low, and 978 with a level that
// is off target but inside the allowed limits.
unsigned Code(unsigned id) { return static_cast<unsigned>(MapOrmTestErrorIDToOrmResult(id)); }

class LiveGainOffsetDataTest : public qx::testing::LineScanTest {
 protected:
  // Returns a reference, so a test can seed a value as well as read it. Colours 0 to 2 are the
  // colour channels and 3 is gray.
  short& At(CLiveGainOffset_Data& d, int index, int colour = 0, int camera = 0) {
    return d.m_pGainOffset->At(camera, static_cast<CGainOffset::Group>(colour), static_cast<CGainOffset::Index>(index));
  }
  // Even pair 4/5 and its previous values 6/7; odd pair 0/1, previous 2/3.
  static constexpr int kEvenGain = 4, kEvenOffset = 5, kEvenPrevGain = 6, kEvenPrevOffset = 7;
};

TEST_F(LiveGainOffsetDataTest, DefaultsFollowTheFamily) {
  struct Case {
    int family, stepGray, blackMax, whiteLimit;
    bool fixedOffset;
  };
  for (const Case& c : {Case{12, 64, 30, 7, false}, Case{28, 32, 10, 2, true}, Case{30, 32, 10, 2, true},
                        Case{38, 32, 10, 2, false}}) {
    // The record takes its defaults from the scanner's family in its constructor, so the family
    // has to be described first.
    Describe(2, c.family, {{1, 600}}, 600);
    CLiveGainOffset_Data d(&scanner);
    EXPECT_EQ(d.m_iStep_Gray, c.stepGray) << c.family;
    EXPECT_EQ(d.m_iStep_Color, 64);
    EXPECT_EQ(d.m_iBlack_MaxAllowed, c.blackMax) << c.family;
    EXPECT_EQ(d.m_iWhite_Done_Limit, c.whiteLimit) << c.family;
    EXPECT_EQ(d.m_bFixedOffset, c.fixedOffset) << c.family;
    EXPECT_EQ(d.m_iFamily, c.family);
    // Looks at the last camera and colour slot although two cameras are described: the arrays are
    // filled for eight. A level of -1 marks one not measured yet.
    EXPECT_EQ(At(d, kEvenGain, 3, 7), 128);
    EXPECT_EQ(d.m_iLevel[7][3][3], -1);
  }
}

// The levels go to Do as odd black, odd white, even black, even white. Black 20 is above the
// target of 10, so both offsets drop one step, 128 - 64 = 64, and the old 128 is kept as the
// previous value.
TEST_F(LiveGainOffsetDataTest, OffsetMovesOneStepAndRemembersThePrevious) {
  CLiveGainOffset_Data d(&scanner);
  d.m_iStep_Color = 64;
  EXPECT_EQ(d.Do(0, 0, 20, 200, 20, 200, &scan), 0u);
  EXPECT_EQ(At(d, kEvenOffset), 64);
  EXPECT_EQ(At(d, kEvenPrevOffset), 128);
  EXPECT_EQ(At(d, 1), 64);
  // Index 1 is the colour flag and index 0 the gray one. A colour adjustment leaves the gray flag
  // alone.
  EXPECT_FALSE(d.m_bDone[1]);
  EXPECT_TRUE(d.m_bDone[0]);
  // Both groups add their distance from the target: (20 - 10) + (20 - 10).
  EXPECT_EQ(d.m_iBlack_SumDiff, 20);
}

// Even black 2 is too dark and asks for 96 + 32 = 128, which is the previous value. Taking it
// would make the offset swing between 96 and 128 on alternate passes, so the move is dropped and
// does not count as a change.
TEST_F(LiveGainOffsetDataTest, AnOffsetThatWouldReturnToItsPreviousValueStays) {
  CLiveGainOffset_Data d(&scanner);
  d.m_iStep_Color = 32;
  At(d, kEvenOffset) = 96;
  At(d, kEvenPrevOffset) = 128;
  EXPECT_EQ(d.Do(0, 0, 10, 200, 2, 200, &scan), 0u);
  EXPECT_EQ(At(d, kEvenOffset), 96);
  EXPECT_EQ(At(d, kEvenPrevOffset), 128);
  // Black within limits, white on target: that group asks nothing.
  EXPECT_TRUE(d.m_bDone[1]);
}

TEST_F(LiveGainOffsetDataTest, AnOffsetStuckAtZeroIsStoredAgainOnlyFromHarloOn) {
  for (int family : {12, 27, 28, 38}) {
    Describe(2, family, {{1, 600}}, 600);
    CLiveGainOffset_Data d(&scanner);
    // Family 28 starts with the fixed-offset flag set; clearing it puts the four families on the
    // same offset rule.
    d.m_bFixedOffset = false;
    // Lifts the upper limit so that black 50 is treated as a level to correct and not as a limit
    // error.
    d.m_iBlack_MaxAllowed = 255;
    // Black 50 asks for a lower offset, but 0 is the bottom of the range. Above family 27 the 0 is
    // stored again as the previous value and the pass counts as a change; up to 27 nothing is
    // stored and the pass counts as done.
    At(d, kEvenOffset) = 0;
    At(d, kEvenPrevOffset) = -1;
    d.Do(0, 0, 10, 200, 50, 200, &scan);
    EXPECT_EQ(At(d, kEvenPrevOffset), family > 27 ? 0 : -1) << family;
    EXPECT_EQ(d.m_bDone[1], family <= 27) << family;
  }
}

TEST_F(LiveGainOffsetDataTest, LevelsWithinTheDoneLimitsChangeNothing) {
  CLiveGainOffset_Data d(&scanner);
  EXPECT_EQ(d.Do(0, 3, 12, 195, 12, 195, &scan), 0u);
  EXPECT_TRUE(d.m_bDone[0]);
  EXPECT_TRUE(d.m_bDone[1]);
  for (int i : {0, 1, 4, 5}) EXPECT_EQ(At(d, i, 3), 128);
}

TEST_F(LiveGainOffsetDataTest, TheFinalCheckTurnsEveryRemainingDeviationIntoAnError) {
  struct Case {
    int black, white;
    unsigned code;
  };
  // Black 20 is 10 off target but under the maximum of 30, giving the general code 978; black 40
  // breaks the maximum. In the third case black is off as well, yet the white limit's 985 takes
  // precedence over 978.
  for (const Case& c : {Case{20, 200, Code(978)}, Case{40, 200, Code(984)}, Case{20, 150, Code(985)},
                        Case{12, 195, 0u}}) {
    // The failed flags outlive the record, so without this reset a failure from one case would
    // show up in the next.
    CCamera::ResetGlobalCameraFailed();
    CLiveGainOffset_Data d(&scanner);
    d.m_CheckAndSetGobalCameraFailedNow = true;
    EXPECT_EQ(d.Do(1, 0, c.black, c.white, c.black, c.white, &scan), c.code) << c.black << " " << c.white;
    EXPECT_EQ(CCamera::GetGlobalCameraFailed(1), c.code != 0);
    EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
  }
}

TEST_F(LiveGainOffsetDataTest, LimitsAreCheckedOnceTheLevelsSettle) {
  CLiveGainOffset_Data d(&scanner);
  // With done limits of 50, black 40 (30 off) and white 160 (40 off) count as settled and no step
  // is taken. That brings the absolute limits into play, which stay silent while levels are still
  // being moved.
  d.m_iBlack_Done_Limit = 50;
  d.m_iWhite_Done_Limit = 50;
  EXPECT_EQ(d.Do(0, 0, 40, 200, 10, 200, &scan), Code(984));
  EXPECT_EQ(d.Do(0, 0, 10, 160, 10, 200, &scan), Code(985));
  d.m_bCheckLimits = false;
  EXPECT_EQ(d.Do(0, 0, 40, 160, 10, 200, &scan), 0u);
}

TEST_F(LiveGainOffsetDataTest, GainStepsTowardTheWhiteTarget) {
  CLiveGainOffset_Data d(&scanner);
  d.m_iStep_Color = 16;
  d.Do(0, 1, 10, 230, 10, 150, &scan);
  EXPECT_EQ(At(d, 0, 1), 112);  // odd: too bright, down
  EXPECT_EQ(At(d, kEvenGain, 1), 144);  // even: too dark, up
  EXPECT_EQ(At(d, kEvenPrevGain, 1), 128);
  EXPECT_FALSE(d.m_bDone[1]);
}

TEST_F(LiveGainOffsetDataTest, Family11EndsThePassWhenAStuckGainLeavesWhiteFarOff) {
  Describe(2, 11, {{1, 600}}, 600);
  CLiveGainOffset_Data d(&scanner);
  // 255 is the top of the gain range, so the even gain cannot rise any further although white is
  // 100 below its target.
  At(d, kEvenGain) = 255;
  EXPECT_EQ(d.Do(0, 0, 10, 200, 10, 100, &scan), Code(985));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(0));
  // The odd group was not reached.
  EXPECT_EQ(d.m_iWhite_SumDiff, 100);
}

TEST_F(LiveGainOffsetDataTest, Family38MovesTheGainByOneAPass) {
  Describe(2, 38, {{1, 600}}, 600);
  CLiveGainOffset_Data d(&scanner);
  At(d, kEvenGain) = At(d, 0) = 10;
  // -1 stands for no remembered value, so the first move has nothing it could be returning to.
  At(d, kEvenPrevGain) = At(d, 2) = -1;
  for (int pass = 1; pass <= 3; ++pass) {
    // A large step is put back before each pass to show that this family ignores it: the gain goes
    // 9, 8, 7 and not down by 64.
    d.m_iStep_Color = 64;
    d.Do2(0, 0, 10, 230, 10, 230, &scan);
    EXPECT_EQ(At(d, kEvenGain), 10 - pass);
    EXPECT_EQ(At(d, 0), 10 - pass);
  }
  EXPECT_EQ(At(d, kEvenPrevOffset), -1);
  // Stuck: the settling rule only lowers the gain, marking the previous gain -2.
  At(d, kEvenGain) = 5;
  // White 230 asks for 5 - 1 = 4, which equals the previous gain and would normally be refused.
  // The settling rule takes it anyway, and the mark -2 lets the following pass go on down to 3.
  At(d, kEvenPrevGain) = 4;
  d.Do2(0, 0, 10, 200, 10, 230, &scan);
  EXPECT_EQ(At(d, kEvenGain), 4);
  EXPECT_EQ(At(d, kEvenPrevGain), -2);
  d.Do2(0, 0, 10, 200, 10, 230, &scan);
  EXPECT_EQ(At(d, kEvenGain), 3);
  // A new offset forgets the previous gain.
  d.Do2(0, 0, 10, 200, 40, 200, &scan);
  EXPECT_EQ(At(d, kEvenPrevGain), -1);
}

TEST_F(LiveGainOffsetDataTest, LogValuesWritesTheRecord) {
  qx::testing::CalibrationLogCapture log;
  CLiveGainOffset_Data d(&scanner);
  // Values are set at index 1 so the text shows how an index is printed: as the letter B for a
  // camera, but as a plain number for the done flags.
  d.m_iEvenIndex_Offset[1] = 2;
  d.m_bDone[1] = false;
  d.LogValues(&scan);
  const std::string text = log.Text();
  EXPECT_NE(text.find("CLiveGainOffset_Data"), std::string::npos);
  EXPECT_NE(text.find("m_iEvenIndex_Offset[B] = 2"), std::string::npos);
  EXPECT_NE(text.find("m_bDone[1] = FALSE"), std::string::npos);
  EXPECT_NE(text.find("m_bDone[0] = TRUE"), std::string::npos);
}

}  // namespace

namespace {

using Level = std::function<int(int, int, int)>;

class LiveGainOffsetTest : public qx::testing::LineScanTest {
 protected:
  // Gray or colour lines: CCD black pixels 10..40 at `black`, everything else `white`.
  static Level Flat(int black, int white) {
    return [black, white](int, int x, int) { return x >= 10 && x <= 40 ? black : white; };
  }
  unsigned Call(CLiveGainOffset& lgo, const Level& level, bool rgb = false, int dpi = 600,
                const std::vector<int>& pixels = kTwo) {
    Feed(rgb, dpi, pixels, level);
    return lgo.Do(&scan);
  }
  // Runs the learning: the first call sets up, then `changedFrom` is the first learning
  // call whose line differs from the reference. The state of each call is returned.
  std::vector<int> Learn(CLiveGainOffset& lgo, int calls, int changedFrom, const Level& reference,
                         const Level& changed, bool rgb = false, int dpi = 600,
                         const std::vector<int>& pixels = kTwo) {
    std::vector<int> states;
    Call(lgo, reference, rgb, dpi, pixels);
    for (int i = 1; i <= calls; ++i) {
      Call(lgo, i >= changedFrom ? changed : reference, rgb, dpi, pixels);
      // Entry i - 1 belongs to learning call i; the set-up call is not recorded. In these tests
      // state 1 is a fresh record, 2 is learning and 3 is adjusting.
      states.push_back(*lgo.GetActual(&scan)->GetState(&scan));
    }
    return states;
  }
};

TEST_F(LiveGainOffsetTest, AShortBufferIsCountedAndChangesNothingElse) {
  CLiveGainOffset lgo(&scanner);
  EXPECT_FALSE(lgo.Done(&scan));
  Feed(false, 600, kTwo, Flat(10, 200), 99);
  EXPECT_EQ(lgo.Do(&scan), 0u);
  EXPECT_EQ(lgo.m_pData[0], nullptr);
  EXPECT_FALSE(lgo.Done(&scan));
  EXPECT_TRUE(GainOffsetWrites().empty());
  Call(lgo, Flat(10, 200));
  ASSERT_NE(lgo.m_pData[0], nullptr);
  // Done is already true after set-up, because the done flags start out true and no adjustment
  // pass has cleared them. A caller therefore also has to wait for enough calibrating calls before
  // trusting it.
  EXPECT_TRUE(lgo.Done(&scan));
  CLiveGainOffset_Data* data = lgo.GetActual(&scan);
  const int state = *data->GetState(&scan);
  const std::size_t writes = GainOffsetWrites().size();
  Feed(false, 600, kTwo, Flat(10, 200), 99);
  EXPECT_EQ(lgo.Do(&scan), 0u);
  // Of the three calls two were short and one was the set-up, so the learning count is still 0.
  EXPECT_EQ(lgo.m_iCall_EmptyBuffer, 2);
  EXPECT_EQ(lgo.m_iCall_Do, 3);
  EXPECT_EQ(lgo.m_iCall_Learning, 0);
  EXPECT_EQ(*data->GetState(&scan), state);
  EXPECT_EQ(GainOffsetWrites().size(), writes);
}

TEST_F(LiveGainOffsetTest, AChangeOfResolutionOrModeResetsTheCallCounters) {
  CLiveGainOffset lgo(&scanner);
  for (const auto& [dpi, rgb] : {std::pair{300, false}, std::pair{300, true}}) {
    lgo.m_iCall_LastDPI = 600;
    lgo.m_iCall_LastMode = kScanModeGray;
    lgo.m_iCall_Learning = 5;
    lgo.m_iCall_Calibrating = 7;
    lgo.m_iCall_EmptyBuffer = 3;
    // The short buffer ends the call before learning can move the counters again. The empty-buffer
    // count ends at 1, not 4, because the reset comes before the short buffer is counted.
    Feed(rgb, dpi, kTwo, Flat(10, 200), 10);
    lgo.Do(&scan);
    EXPECT_EQ(lgo.m_iCall_Learning, 0);
    EXPECT_EQ(lgo.m_iCall_Calibrating, 0);
    EXPECT_EQ(lgo.m_iCall_EmptyBuffer, 1);
    EXPECT_EQ(lgo.m_iCall_LastDPI, dpi);
  }
}

TEST_F(LiveGainOffsetTest, LearningSendsTheStepAndWaitsForFifteenCalls) {
  CLiveGainOffset lgo(&scanner);
  const std::vector<int> states = Learn(lgo, 16, 10, Flat(10, 200), Flat(10, 100));
  // The set-up's step: the even gain down for a bright reference, the odd gain up.
  const auto writes = GainOffsetWrites();
  // One write covers both cameras. Sending the two gains in opposite directions makes even pixels
  // darker and odd ones brighter, which is how the phase can be told from the samples.
  ASSERT_EQ(writes.size(), 1u);
  for (int camera = 0; camera < 2; ++camera) {
    const auto r = Record(writes[0], 2, camera, 3);
    EXPECT_EQ(r.evenGain, 5);
    EXPECT_EQ(r.oddGain, 250);
  }
  for (int call = 1; call <= 14; ++call) EXPECT_EQ(states[static_cast<std::size_t>(call - 1)], 2) << call;
  // The changed line has been coming in since call 10, but learning holds until call 15. That
  // count is stored as the gray call delay; the colour delay stays -1 because no colour line was
  // fed.
  EXPECT_EQ(states[14], 3);
  CLiveGainOffset_Data* data = lgo.GetActual(&scan);
  EXPECT_EQ(data->m_iCallDelay[0], 15);
  EXPECT_EQ(data->m_iCallDelay[1], -1);
  // Sample 0 fell like the even gain: phase 0 at a resolution below the top one... here
  // the only mode, which learns by the two-pixel rule.
  EXPECT_EQ(data->m_iEvenIndex_Offset[0], 0);
  EXPECT_EQ(data->m_iEvenIndex_Offset[1], 0);
}

TEST_F(LiveGainOffsetTest, AdjustmentPassesRunEveryCallDelayOrEveryCallForTheFinalCheck) {
  CLiveGainOffset lgo(&scanner);
  Learn(lgo, 15, 1, Flat(10, 200), Flat(10, 100));
  CLiveGainOffset_Data* data = lgo.GetActual(&scan);
  ASSERT_EQ(*data->GetState(&scan), 3);
  std::vector<int> passes;
  for (int call = 1; call <= 45; ++call) {
    const std::size_t before = GainOffsetWrites().size();
    EXPECT_EQ(Call(lgo, Flat(40, 150)), 0u);
    // A pass is recognised by the block it sends, since the return value is 0 on waiting calls
    // too.
    if (GainOffsetWrites().size() > before) passes.push_back(call);
  }
  EXPECT_EQ(passes, (std::vector<int>{15, 30, 45}));
  // The flag drops the wait, so three calls in a row report. Black 40 and white 150 both break
  // their limits, and the black code is the one returned.
  data->m_CheckAndSetGobalCameraFailedNow = true;
  for (int call = 46; call <= 48; ++call) EXPECT_EQ(Call(lgo, Flat(40, 150)), Code(984)) << call;
}

TEST_F(LiveGainOffsetTest, HarloScannersSendNoStepAndLearnPhaseZero) {
  for (int family : {28, 29, 30, 38}) {
    Describe(2, family, {{1, 600}}, 600);
    CLiveGainOffset lgo(&scanner);
    const std::size_t before = GainOffsetWrites().size();
    // The reference and changed lines are identical, so there is no step to detect. These families
    // still finish at call 15 with phase 0.
    const std::vector<int> states = Learn(lgo, 15, 1, Flat(10, 200), Flat(10, 200));
    EXPECT_EQ(GainOffsetWrites().size(), before) << family;
    EXPECT_EQ(states[13], 2) << family;
    EXPECT_EQ(states[14], 3) << family;
    CLiveGainOffset_Data* data = lgo.GetActual(&scan);
    EXPECT_EQ(data->m_iCallDelay[0], 15);
    EXPECT_EQ(data->m_iEvenIndex_Offset[0], 0);
    EXPECT_EQ(data->m_iEvenIndex_Offset[1], 0);
  }
}

TEST_F(LiveGainOffsetTest, TheTopResolutionLearnsTheEvenPhaseFromFourSamples) {
  Describe(2, 12, {{1, 600}, {2, 1200}}, 1200);
  struct Case {
    bool even[4];  // the sample fell like the even gain
    int phase;
  };
  // The phase is the index of the first of the two neighbouring samples that fell, counting round
  // the four: samples 1 and 2 give 1, samples 3 and 0 give 3.
  for (const Case& c : {Case{{false, false, true, true}, 2}, Case{{false, true, true, false}, 1},
                        Case{{true, false, false, true}, 3}, Case{{true, true, false, false}, 0}}) {
    CLiveGainOffset lgo(&scanner);
    const Level changed = [&c](int, int x, int) {
      if (x < 1000) return 200;
      return c.even[(x - 1000) % 4] ? 100 : 240;
    };
    const std::vector<int> states = Learn(lgo, 15, 1, Flat(10, 200), changed, false, 1200);
    EXPECT_EQ(states[14], 3);
    CLiveGainOffset_Data* data = lgo.GetActual(&scan);
    EXPECT_EQ(data->m_iEvenIndex_Offset[0], c.phase);
    EXPECT_EQ(data->m_iEvenIndex_Offset[1], c.phase);
  }
  // Another pattern leaves the phase unknown and the camera off the count: no end.
  CLiveGainOffset lgo(&scanner);
  // Samples 0 and 2 fall, which is no neighbouring pair, so no phase matches and the state is
  // still 2 after 20 calls.
  const Level mixed = [](int, int x, int) { return x < 1000 ? 200 : ((x - 1000) % 2 == 0 ? 100 : 240); };
  const std::vector<int> states = Learn(lgo, 20, 1, Flat(10, 200), mixed, false, 1200);
  EXPECT_EQ(states.back(), 2);
  EXPECT_EQ(lgo.GetActual(&scan)->m_iEvenIndex_Offset[0], -1);
}

TEST_F(LiveGainOffsetTest, NarrowCamerasAreLearnedFromTheirFirstPixelOrLeftOut) {
  qx::testing::CalibrationLogCapture log;
  CLiveGainOffset lgo(&scanner);
  // Camera A is too narrow for the samples, camera B too narrow for first pixel + 1000.
  const std::vector<int> pixels = {150, 600};
  const std::vector<int> states = Learn(lgo, 15, 1, Flat(10, 200), Flat(10, 100), false, 600, pixels);
  // A camera left out for its width is not waited for, so learning still ends at call 15, unlike a
  // camera whose pattern is not recognised.
  EXPECT_EQ(states[14], 3);
  EXPECT_NE(log.Text().find("camera A narrower than 204 pixels"), std::string::npos);
}

TEST_F(LiveGainOffsetTest, MoreThanThreeModesKeepRecordsForTheFirstThree) {
  Describe(2, 12, {{0, 300}, {1, 600}, {2, 1200}, {3, 508}}, 600);
  qx::testing::CalibrationLogCapture log;
  CLiveGainOffset lgo(&scanner);
  // 508 dpi is the fourth mode and has no record, so the call fails with -1. The records for the
  // first three modes are built all the same, and 1200 dpi works afterwards.
  EXPECT_EQ(Call(lgo, Flat(10, 200), false, 508), static_cast<unsigned>(-1));
  ASSERT_NE(lgo.m_pData[2], nullptr);
  EXPECT_EQ(lgo.m_pData[0]->m_iDPI, 300);
  EXPECT_EQ(lgo.m_pData[2]->m_iDPI, 1200);
  EXPECT_NE(log.Text().find("no record for 508 dpi"), std::string::npos);
  EXPECT_EQ(Call(lgo, Flat(10, 200), false, 1200), 0u);
}

TEST_F(LiveGainOffsetTest, HostOverridesReplaceTheRecordDefaults) {
  CLiveGainOffset lgo(&scanner);
  lgo.m_iDataWidth = 0;  // below 1: kept
  lgo.m_iBlack_Done_Limit = 0;
  lgo.m_iWhite_MinAllowed = 170;
  Feed(false, 600, kTwo, Flat(10, 200));
  // GetActual builds the record itself, with no call to Do beforehand. Zero is refused for the
  // data width but is a valid done limit, and a field the host leaves alone keeps the record's own
  // default.
  CLiveGainOffset_Data* data = lgo.GetActual(&scan);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->m_iDataWidth, 100);
  EXPECT_EQ(data->m_iBlack_Done_Limit, 0);
  EXPECT_EQ(data->m_iBlack_MaxAllowed, 30);
  EXPECT_EQ(data->m_iWhite_MinAllowed, 170);
  EXPECT_EQ(data->m_iState[0], 1);
  EXPECT_EQ(data->m_iState[1], 1);
}

TEST_F(LiveGainOffsetTest, TheFirstPassSendsTheStartValuesOfTheFamily) {
  struct Case {
    int family;
    bool rgb;
    int gain, offset;
  };
  for (const Case& c : {Case{12, false, 128, 128}, Case{12, true, 128, 128}, Case{28, false, 64, 64},
                        Case{30, false, 64, 64}, Case{28, true, 128, 128}, Case{38, false, 10, 120},
                        Case{38, true, 10, 120}}) {
    Describe(2, c.family, {{1, 600}}, 600);
    CLiveGainOffset lgo(&scanner);
    Feed(c.rgb, 600, kTwo, Flat(10, 200));
    const std::size_t before = GainOffsetWrites().size();
    // Calling Do_Impl directly skips learning. The first pass for a mode measures nothing useful
    // yet and just sends start values.
    EXPECT_EQ(lgo.Do_Impl(&scan), 0u);
    const auto writes = GainOffsetWrites();
    ASSERT_EQ(writes.size(), before + 1);
    for (int camera = 0; camera < 2; ++camera) {
      for (int colour = c.rgb ? 0 : 3; colour < (c.rgb ? 3 : 4); ++colour) {
        const auto r = Record(writes.back(), 2, camera, colour);
        EXPECT_EQ(r.evenGain, c.gain) << c.family;
        EXPECT_EQ(r.oddGain, c.gain) << c.family;
        EXPECT_EQ(r.evenOffset, c.offset) << c.family;
        EXPECT_EQ(r.oddOffset, c.offset) << c.family;
      }
    }
    // This flag is indexed the opposite way to m_bDone and m_iCallDelay: 0 is colour and 1 is
    // gray. Colour and gray each have their own first pass.
    EXPECT_FALSE(lgo.GetActual(&scan)->m_bFirstPass[c.rgb ? 0 : 1]);
    EXPECT_TRUE(lgo.GetActual(&scan)->m_bFirstPass[c.rgb ? 1 : 0]);
  }
}

TEST_F(LiveGainOffsetTest, APassMeasuresOddAndEvenGroupsByThePixelPhase) {
  CLiveGainOffset lgo(&scanner);
  // At the top resolution pixels 0, 1 of every four are the odd group at phase 0.
  const Level level = [](int, int x, int) {
    const bool odd = x % 4 < 2;
    if (x >= 10 && x <= 40) return odd ? 20 : 30;
    return odd ? 150 : 190;
  };
  Feed(false, 600, kTwo, level);
  CLiveGainOffset_Data* data = lgo.GetActual(&scan);
  // Learning is bypassed here, so the phase it would have found is set by hand.
  data->m_iEvenIndex_Offset[0] = data->m_iEvenIndex_Offset[1] = 0;
  lgo.Do_Impl(&scan);
  EXPECT_EQ(lgo.Do_Impl(&scan), 0u);
  for (int camera = 0; camera < 2; ++camera) {
    const int* l = data->m_iLevel[camera][3];
    // Levels are stored in the order Do takes them: odd black, odd white, even black, even white.
    EXPECT_EQ(std::vector<int>(l, l + 4), (std::vector<int>{20, 150, 30, 190})) << camera;
  }
  // The step halves after a measured pass, 64 to 32, for the scanned mode alone. The values below
  // were still moved by the full 64: 128 - 64 and 128 + 64.
  EXPECT_EQ(data->m_iStep_Gray, 32);
  EXPECT_EQ(data->m_iStep_Color, 64);
  EXPECT_EQ(scanner.blackReads, 1);
  const auto r = Record(GainOffsetWrites().back(), 2, 1, 3);
  EXPECT_EQ(r.oddOffset, 64);   // black 20: down
  EXPECT_EQ(r.evenOffset, 64);  // black 30: down
  EXPECT_EQ(r.oddGain, 192);    // white 150: up
  EXPECT_EQ(r.evenGain, 192);   // white 190: more than 7 below 200, up
}

TEST_F(LiveGainOffsetTest, AColourPassTakesTheMeasuredWindowAndClipsWindowsToTheCamera) {
  CLiveGainOffset lgo(&scanner);
  lgo.m_bUseWindow[1] = true;
  // Windows are given in whole-line pixels, so 1600 to 1699 are camera B's own pixels 100 to 199.
  // Their levels, 201 to 203, differ from the surrounding 150 and show that the window was really
  // used.
  lgo.m_iWinStart[1] = kPixels + 100;
  lgo.m_iWinEnd[1] = kPixels + 199;
  // Camera A's CCD black area is said to run far past its end.
  scanner.blackStop[0] = 100000;
  const Level level = [](int camera, int x, int colour) {
    if (x >= 10 && x <= 40) return 10;
    if (camera == 1 && x >= 100 && x <= 199) return 201 + colour;
    return 150;
  };
  Feed(true, 600, kTwo, level);
  lgo.Do_Impl(&scan);
  lgo.Do_Impl(&scan);
  CLiveGainOffset_Data* data = lgo.GetActual(&scan);
  for (int colour = 0; colour < 3; ++colour) {
    EXPECT_EQ(data->m_iLevel[1][colour][1], 201 + colour);
    EXPECT_EQ(data->m_iLevel[1][colour][3], 201 + colour);
    EXPECT_EQ(data->m_iLevel[0][colour][1], 150);
    EXPECT_EQ(data->m_iLevel[1][colour][0], 10);
    // Camera A's black window is cut at its last pixel: mostly white.
    EXPECT_GT(data->m_iLevel[0][colour][0], 100);
  }
  EXPECT_EQ(data->m_iStep_Color, 32);
}

TEST_F(LiveGainOffsetTest, AFailedWriteAfterAPassIsItsResult) {
  CLiveGainOffset lgo(&scanner);
  Feed(false, 600, kTwo, Flat(40, 150));
  EXPECT_EQ(lgo.Do_Impl(&scan), 0u);
  // Installed after the first pass so that the start values still get through. 0x3B is the SCSI
  // WRITE BUFFER command and 0x38 the buffer holding the gain/offset block; other commands fall
  // through to the fake's normal replies.
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x3B && cdb[2] == 0x38) return qx::testing::Refused();
    return std::nullopt;
  });
  EXPECT_NE(lgo.Do_Impl(&scan), 0u);
}

TEST_F(LiveGainOffsetTest, TheLightProfileCheckFindsASaturatedSection) {
  for (int sections : {50, 0}) {
    CCamera::ResetGlobalCameraFailed();
    CLiveGainOffset lgo(&scanner);
    lgo.m_bCheckLightProfile = true;
    lgo.m_iProfileSections = sections;
    tLiveGainOffsetResultBlock block{};
    lgo.m_pResultBlock = &block;
    const Level level = [](int camera, int x, int) {
      if (x >= 10 && x <= 40) return 10;
      // The bright stretch is 61 pixels wide, so a 27-pixel section fits wholly inside it:
      // sections start at 40 + 27k, and k = 10 gives 310 to 336.
      if (camera == 1 && x >= 300 && x <= 360) return 255;
      return 200;
    };
    Feed(false, 600, kTwo, level);
    lgo.Do_Impl(&scan);
    EXPECT_EQ(lgo.Do_Impl(&scan), Code(305)) << sections;
    // The failed cameras form a bit mask: camera B is bit 1, value 2, and camera A further down is
    // bit 0, value 1.
    EXPECT_EQ(lgo.m_iFailedCameras, 2);
    EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
    EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
    EXPECT_EQ(block.iMaxLevel[1][3][0], 255);
    EXPECT_EQ(block.iMaxLevel[0][3][1], 200);
    // Sections of (1400 - 40) / 50 pixels from the end of camera B's CCD black area; a
    // section count below 1 takes the default 50.
    EXPECT_EQ((block.iMaxLevelFirst[1][3][0] - (kPixels + 40)) % 27, 0);
    EXPECT_EQ(block.iMaxLevelEnd[1][3][0] - block.iMaxLevelFirst[1][3][0], 27);
  }
  // A dark section gives 985.
  CLiveGainOffset lgo(&scanner);
  // No result block is attached this time; the profile check runs and reports without one.
  lgo.m_bCheckLightProfile = true;
  Feed(false, 600, kTwo, [](int camera, int x, int) {
    if (x >= 10 && x <= 40) return 10;
    return camera == 0 && x >= 300 && x <= 360 ? 20 : 200;
  });
  lgo.Do_Impl(&scan);
  EXPECT_EQ(lgo.Do_Impl(&scan), Code(985));
  EXPECT_EQ(lgo.m_iFailedCameras, 1);
}

TEST_F(LiveGainOffsetTest, PreserveStartsFromTheFrontEndsValues) {
  CLiveGainOffset lgo(&scanner);
  Bytes block(64, 0);
  // The record is laid out as even offset, even gain, odd offset, odd gain. Four different numbers
  // make a swapped pair show up.
  nsTAVI::WriteGainOffsetRecord({11, 12, 13, 14}, block.data() + nsTAVI::GainOffsetRecordAt(2, 1, 3));
  // The reply has to be in place before the preserve call, which reads the front end's current
  // block from this buffer.
  fake.SetReadBufferData(0x38, block);
  Feed(false, 600, kTwo, Flat(10, 200));
  lgo.PreserveScannerPreviousCalibration(&scan);
  CGainOffset& go = *lgo.GetActual(&scan)->m_pGainOffset;
  EXPECT_EQ(go.At(1, CGainOffset::kMono, CGainOffset::kEvenOffset), 11);
  EXPECT_EQ(go.At(1, CGainOffset::kMono, CGainOffset::kEvenGain), 12);
  EXPECT_EQ(go.At(1, CGainOffset::kMono, CGainOffset::kOddOffset), 13);
  EXPECT_EQ(go.At(1, CGainOffset::kMono, CGainOffset::kOddGain), 14);
  short v = 5;
  // Clamps its first argument in place: 5 rises to the lower bound and 25 falls to the upper one.
  CheckInterval(v, 10, 20);
  EXPECT_EQ(v, 10);
  v = 25;
  CheckInterval(v, 10, 20);
  EXPECT_EQ(v, 20);
}

}  // namespace
