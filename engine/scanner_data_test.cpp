/*
 * Exercises CScannerData through its public members on scanners filled from generated design data,
 * comparing results with hand-worked numbers, engine error texts and notification counts. The
 * fixture builds an object with three modes and a counting listener, and each test then changes
 * modes, delays, scaling or stitch values and reads the outcome back through the object or through
 * Mode(). Steps inside a test build on each other, so their order matters. Refusals are checked
 * twice: by the text that reaches the caller and by reading the state again to see that it has not
 * moved.
 */
#include "engine/scanner_data.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"

namespace {

using qx::testing::CountingListener;
using qx::testing::DesignMatchValue;
using qx::testing::EngineLogFile;
using qx::testing::FillScannerData;
using qx::testing::tDesignData;

std::string Raised(auto&& call) { return qx::testing::RaisedEngineError(call); }

// A scanner of three modes (150, 300 and 600 dpi, binning 1, 1, 2) filled from the
// design data.
class ScannerDataTest : public ::testing::Test {
 protected:
  // The camera count is a parameter because it must be in the design before FillScannerData runs;
  // a derived fixture can choose it but could not change it afterwards without filling again.
  explicit ScannerDataTest(int cameras = 3) {
    tDesignData design;
    design.nrCameras = cameras;
    FillScannerData(m_data, design);
  }
  // Declared before m_data, which keeps a pointer to it: members are destroyed in reverse order,
  // so the listener outlives the object that may notify it.
  CountingListener m_listener;
  CScannerData m_data{&m_listener};
};

TEST(ScannerDataNew, HasNoModesAndAnswersTheStartingValues) {
  CScannerData data(nullptr);
  EXPECT_EQ(data.GetNrModes(), 0);
  EXPECT_EQ(data.GetAppliedModeIndex(), -1);
  EXPECT_EQ(data.GetRealOpticalResolution(), 0);
  // With no modes the maximum is -1 and the minimum 100000, so the minimum lies above the maximum;
  // a caller must check for modes before using either as a resolution.
  EXPECT_EQ(data.GetMaxOpticalResolution(), -1);
  EXPECT_EQ(data.GetMinOpticalResolution(), 100000);
  EXPECT_EQ(data.GetMaxTotalPixels(), 0);
  EXPECT_EQ(data.GetBinning(600), 0);
  EXPECT_FALSE(data.HasMode(300));
  EXPECT_EQ(Raised([&] { data.IsCISScanner(); }), "No modes added yet");
  EXPECT_EQ(Raised([] { CScannerData none; }), "CScannerData::CScannerData(void) not to be called");
  // Patch availability has its defaults in the header's initialiser, so it can be read before any
  // design data is filled in.
  EXPECT_TRUE(data.GetPatchAvailable(eDB_R));
  EXPECT_FALSE(data.GetPatchAvailable(eDW_R));
}

TEST_F(ScannerDataTest, ModeTableFindsRelatedAndNextHigherModesAndBinning) {
  int dpi = 0, index = 0;
  // The related mode is the lowest one not below the request: 200 gives 300 at index 1, and 600
  // matches itself. A request of 601 is above every mode and raises an error.
  EXPECT_TRUE(m_data.FindRelatedMode(200, &dpi, &index));
  EXPECT_EQ(dpi, 300);
  EXPECT_EQ(index, 1);
  m_data.FindRelatedMode(600, &dpi, &index);
  EXPECT_EQ(dpi, 600);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(Raised([&] { m_data.FindRelatedMode(601, &dpi, &index); }),
            "Caught ERROR in CScannerData::FindRelatedMode");
  EXPECT_EQ(m_data.GetNextHigherMode(200), 300);
  EXPECT_EQ(m_data.GetNextHigherMode(300), 300);
  // Unlike FindRelatedMode, a request above the highest mode is no error here: 700 comes back
  // unchanged, so the result need not be the resolution of an existing mode.
  EXPECT_EQ(m_data.GetNextHigherMode(700), 700);
  EXPECT_EQ(m_data.GetBinning(300), 1);
  EXPECT_EQ(m_data.GetBinning(600), 3);
  EXPECT_EQ(m_data.GetBinning(100), 0);
  EXPECT_EQ(m_data.GetRealOpticalResolution(), 600);
  EXPECT_EQ(m_data.GetMinOpticalResolution(), 150);
  EXPECT_EQ(m_data.GetMaxTotalPixels(), 3 * 508 * 4);
  EXPECT_EQ(m_data.GetMaxNrPixels(1), 2000);
}

TEST_F(ScannerDataTest, ChangesAreNotifiedToTheManagerOnce) {
  // Filling the fixture may already have notified, so a copy of the listener serves as the
  // baseline and only differences are compared.
  CountingListener before = m_listener;
  m_data.ApplyMode(300);
  m_data.ApplyMode(300);  // applied again: only a log line
  EXPECT_EQ(m_listener.Count(eMode) - before.Count(eMode), 1);
  EXPECT_EQ(m_data.GetAppliedModeIndex(), 1);
  m_data.SetDefaults(0, eLPF);
  EXPECT_EQ(m_listener.Count(eMode) - before.Count(eMode), 2);

  const short m[3][3] = {{300, 0, 0}, {0, 256, 0}, {0, 0, 256}};
  m_data.SetCSC(eNTSC, 0, m);
  EXPECT_EQ(m_listener.Count(eCSCMatrix), 0) << "one camera's matrix is silent";
  m_data.SetCSC(eNTSC, m);
  EXPECT_EQ(m_listener.Count(eCSCMatrix), 1);
  // The baseline is taken here because linearity may already have been notified during filling;
  // the two setters below must add two together.
  const int linearity = m_listener.Count(eLinearityPoints);
  m_data.SetGrayToneMatchMode(false);
  const int black[4] = {0, 0, 0, 0}, white[4] = {0xFF00, 0xFF00, 0xFF00, 0xFF00};
  m_data.SetBlackWhiteRefValues(black, white);
  EXPECT_EQ(m_listener.Count(eLinearityPoints) - linearity, 2);
  const int total = m_listener.Total();
  // Set 0 goes straight to the applied mode, and the X scaling is pushed into every mode, both
  // without a call to Notify.
  m_data.SetCameraBoundaryStitchValue(0, 0, 3);
  m_data.SetXScalCalib(100);
  m_data.SetAreaLayout(0, eIM, 20, 960, 20, 960);
  EXPECT_EQ(m_listener.Total(), total) << "stitch, scaling and area setters are silent";
}

// The rows run in order on one object, so a refused call must leave it fit for the next row. The
// texts are compared whole because some differ from the member's name, such as
// SetPatchBlackAreaDistance for SetBlackAreaDistance. SetNrModes(3) is refused even though three
// is the present count, as the count can be set once.
TEST_F(ScannerDataTest, WrappedMembersHandTheirOwnTextToTheCaller) {
  double d = 0;
  const struct {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { m_data.SetNrModes(3); }, "Caught ERROR in CScannerData::SetNrModes"},
      {[&] { m_data.AddMode(3, 1200, 1); }, "Caught ERROR in CScannerData::AddMode"},
      {[&] { m_data.GetModeByIndex(3); }, "Caught ERROR in CScannerData::GetModeByIndex"},
      {[&] { m_data.ApplyModeByIndex(-1); }, "Caught ERROR in CScannerData::ApplyModeByIndex"},
      {[&] { m_data.ApplyMode(1200); }, "Caught ERROR in CScannerData::ApplyMode"},
      {[&] { m_data.SetNrCam(9); }, "Caught ERROR in CScannerData::SetNrCam"},
      {[&] { m_data.SetDefaults(3, eAll); }, "Caught ERROR in CScannerData::SetDefaults"},
      {[&] { m_data.GetResultingCamDelay(3, &d); },
       "Caught ERROR in CScannerData::GetResultingCamDelay(int iCamNr, int* pDelay)"},
      {[&] { m_data.SetBlackAreaDistance(3, eDW_L, 4); },
       "Caught ERROR in CScannerData::SetPatchBlackAreaDistance"},
      {[&] { m_data.SetCameraBoundaryHiddenStitchValue(0, 0, 1); },
       "Caught ERROR in CScannerData::SetCameraBoundaryHiddenStitchValue"},
      {[&] { m_data.SetModeSupport(static_cast<eModeSupport>(2)), m_data.IsPatchCalibrated(eDW_L); },
       "Caught ERROR in CScannerData::IsPatchCalibrated"},
      {[&] { m_data.SetCameraCoarseDelay(3, 1); }, "Caught ERROR in CScannerData::SetCameraCoarseDelay"},
      // Plain members let the mode's own text through.
      {[&] { m_data.SetKPlateIntensities(static_cast<eSide>(2), tIntensities{}); }, "invalid side"},
      {[&] { m_data.SetSideOffset(static_cast<eSide>(-1), 5); }, "invalid side"},
      {[&] { m_data.SetBoundaryLiveAlignment(2, 4.0); }, "iBoundaryNr >= m_NrCam - 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Raised(c.call), c.text);
  EXPECT_EQ(m_data.GetNrModes(), 3) << "nothing refused changed the modes";
  EXPECT_EQ(m_data.GetNrCam(), 3);
}

TEST_F(ScannerDataTest, CCDBlackLevelsAreStoredAsGiven) {
  m_data.SetCCDBlackLevels(1, tIntensities{{100, 200, 300, 400}});
  tIntensities out{};
  m_data.GetCCDBlackLevels(1, &out);
  EXPECT_EQ(out.Intensity[0], 100);
  EXPECT_EQ(out.Intensity[3], 400);
}

TEST_F(ScannerDataTest, DelayMaximaOverAllModes) {
  // The argument is read as well as written: the call raises it but does not lower it, so the
  // caller must give it a starting value.
  int m = 100;
  m_data.GetMaxCamDelayForThisCamera(2, &m);
  EXPECT_EQ(m, 100) << "a caller's larger maximum stays";
  m = 5;
  m_data.GetMaxCamDelayForThisCamera(2, &m);
  EXPECT_EQ(m, 6) << "coarse 4 plus fine 2 above camera 0";
  // m still holds 6 from the call before and comes back as 3, so this member overwrites its
  // argument instead of keeping the larger value.
  m_data.GetMaxLineDelay(1, &m);
  EXPECT_EQ(m, 3);
  int chosen = 0;
  double delay = 0;
  // This overload picks a mode for the requested resolution, 300 for 250, whichever mode is
  // applied; the one with three arguments reads the applied mode.
  m_data.GetCamDelay(1, 250, &chosen, &delay);
  EXPECT_EQ(chosen, 300);
  EXPECT_EQ(delay, 3.0);
}

// ---- Linearity from gray-tone matching ------------------------------------------------------------

struct tExpectedPoint {
  int cam, in, out;  // above the match value's base of the point and colour
};

// One offset pair per camera is expected to hold for all three gray points and all four colours,
// since the base, camera 0's left value, already carries the differences between them. The black
// and white points must keep their own values, for example 0xF200 for the white output of colour
// 2.
void ExpectGrayPoints(CScannerData& data, const std::vector<tExpectedPoint>& expected) {
  for (const tExpectedPoint& e : expected) {
    for (int colour = 0; colour < 4; ++colour) {
      tLinearityPoints p{};
      data.GetLinearity(e.cam, colour, &p);
      const tLinearityPoint gp[3] = {p.GP1, p.GP2, p.GP3};
      for (int point = 0; point < 3; ++point) {
        const int base = DesignMatchValue(0, point, colour, eLeft);
        EXPECT_EQ(gp[point].In, base + e.in) << "camera " << e.cam << " colour " << colour << " point " << point;
        EXPECT_EQ(gp[point].Out, base + e.out) << "camera " << e.cam << " colour " << colour << " point " << point;
      }
      EXPECT_EQ(p.BP.In, 0x0A00);
      EXPECT_EQ(p.WP.Out, 0xF000 + 0x100 * colour);
    }
  }
}

// Camera 1 reads 256 on its left and 320 on its right, so both its values are the mean, 288.
// Camera 0 maps its right side, 64, to camera 1's left, 256; camera 2 maps its left side, 512, to
// camera 1's right, 320.
TEST_F(ScannerDataTest, LinearityOfThreeCamerasIsAnchoredAtTheMiddleOne) {
  // Each camera is 256 brighter than its left neighbour; right sides read 64 more.
  ExpectGrayPoints(m_data, {{1, 256 + 32, 256 + 32}, {0, 64, 256}, {2, 512, 256 + 64}});
}

class TwoCameraScannerData : public ScannerDataTest {
 protected:
  TwoCameraScannerData() : ScannerDataTest(2) {}
};

// Without a middle camera, camera 0 takes the mean of its sides, (0 + 64) / 2 = 32, and camera 1
// maps its left side, 256, to camera 0's right, 64.
TEST_F(TwoCameraScannerData, LinearityOfTwoCamerasIsAnchoredAtCameraZero) {
  ExpectGrayPoints(m_data, {{0, 32, 32}, {1, 256, 64}});
}

// ---- Scaling --------------------------------------------------------------------------------------

TEST_F(ScannerDataTest, XScalingCombinesCalibratedAndUserValuesIntoEveryMode) {
  m_data.SetXScalGUI(-200);
  m_data.SetXScalCalib(500);
  EXPECT_DOUBLE_EQ(m_data.GetXScal(), 0.998 * 1.005);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(m_data.Mode(i).GetXScal(), 1.00299);
  // The user value is cleared first so that the result shows the calibrated factor alone: 1500 is
  // clamped to 1000, which gives 1.01.
  m_data.SetXScalGUI(0);
  m_data.SetXScalCalib(1500);
  EXPECT_EQ(m_data.GetXScalCalib(), 1000);
  EXPECT_DOUBLE_EQ(m_data.GetXScal(), 1.01);
}

TEST_F(ScannerDataTest, YScalingClampsAndStepsIntoTheAllowedRange) {
  m_data.SetYScalCalib(2500);
  EXPECT_EQ(m_data.GetYScalCalib(), 1900);
  EXPECT_EQ(m_data.GetYScal(), 1900);
  m_data.SetYScalCalib(1000);
  m_data.SetYScalGUI(1000);
  // The factors multiply rather than add: 1.01 * 1.01 = 1.0201, hence 2010 and not 2000.
  EXPECT_EQ(m_data.GetYScal(), 2010);

  m_data.SetYScalGUI(0);
  m_data.SetYScalCalib(1900);
  m_data.SetAllowedYScalRange(-1000, 1000);
  // Stepping starts at 0 and stops at the first value inside the range: -882 still gives 1001,
  // while -883 gives 0.99117 * 1.019 = 1.0100022, rounded to 1000.
  EXPECT_EQ(m_data.GetYScalGUI(), -883);
  EXPECT_EQ(m_data.GetYScal(), 1000);
}

TEST_F(ScannerDataTest, AnUnreachableYRangeIsRefusedAndChangesNothing) {
  m_data.SetYScalCalib(1900);
  // The results the stepping can give, for a target it skips.
  std::vector<bool> reachable(5000, false);
  for (int gui = -1000; gui <= 1000; ++gui) {
    m_data.SetYScalGUI(gui);
    // With 1900 calibrated the results run from 881 to 2919, so the index shifted by 1000 stays
    // inside the vector.
    reachable[static_cast<std::size_t>(m_data.GetYScal() + 1000)] = true;
  }
  int skipped = 0;
  while (reachable[static_cast<std::size_t>(skipped + 1000)]) ++skipped;
  m_data.SetYScalGUI(0);
  const int y = m_data.GetYScal();
  for (auto [min, max] : {std::pair{5000, 6000}, std::pair{-9000, -8000}, std::pair{10, -10},
                          std::pair{skipped, skipped}}) {
    // SetAllowedYScalRange is not wrapped, so the inner text arrives as it is; the same failure
    // through SetYScalCalib further down carries that member's text.
    EXPECT_EQ(Raised([&] { m_data.SetAllowedYScalRange(min, max); }), "Y scaling range cannot be reached")
        << min << ".." << max;
    EXPECT_EQ(m_data.GetYScal(), y);
    EXPECT_EQ(m_data.GetYScalGUI(), 0);
  }
  m_data.SetYScalCalib(0);
  m_data.SetAllowedYScalRange(-100, 100);
  EXPECT_EQ(Raised([&] { m_data.SetYScalCalib(1900); }), "Caught ERROR in CScannerData::SetGlobalYScalCalibFactor")
      << "no user value brings 1.9 % of calibration below 0.1 %";
  // CalcYScal restores the values it found on entry, which already include the new 1900, so it is
  // the setter's own catch block that brings back 0.
  EXPECT_EQ(m_data.GetYScalCalib(), 0);
  EXPECT_EQ(m_data.GetYScal(), 0);
}

// ---- Stitch values per mode --------------------------------------------------------------------------

TEST_F(ScannerDataTest, HiddenSetValuesAreRescaledIntoEveryMode) {
  // Values are given at 600 dpi and scaled by 1/4, 1/2 and 1. For 7 that is 1.75, 3.5 and 7,
  // stored as 2, 4 and 7; -3.5 becomes -4 because halves round away from zero.
  for (auto [value, stored] : {std::pair{7, std::vector<int>{2, 4, 7}}, std::pair{-7, std::vector<int>{-2, -4, -7}},
                               std::pair{5, std::vector<int>{1, 3, 5}}}) {
    m_data.SetCameraBoundaryStitchValue(1, 1, value);
    for (int i = 0; i < 3; ++i) {
      const CModeData& mode = m_data.Mode(i);
      const int set0 = mode.Boundary(0, 1).StitchValue;
      // The record of set 1 includes the value of set 0, which is subtracted to leave the part
      // given here.
      EXPECT_EQ(mode.Boundary(1, 1).StitchValue - set0, stored[static_cast<std::size_t>(i)]) << value;
    }
    int back = 0;
    // The value is read from the mode with the highest resolution, where the factor is 1, so
    // rounding in the lower modes does not show.
    m_data.GetCameraBoundaryStitchValue(1, 1, &back);
    EXPECT_EQ(back, value);
  }
  EXPECT_EQ(Raised([&] { m_data.SetCameraBoundaryStitchValue(1, 1, 100000); }),
            "Caught ERROR in CScannerData::SetCameraBoundaryStitchValue");
  // The 1 is what the last loop value, 5, left in the 150 dpi mode; the limit is checked before
  // the loop over the modes starts.
  EXPECT_EQ(m_data.Mode(0).Boundary(1, 1).StitchValue - m_data.Mode(0).Boundary(0, 1).StitchValue, 1)
      << "no mode took a value another refuses";
  m_data.ApplyMode(150);
  m_data.SetCameraBoundaryStitchValue(0, 0, 7);
  EXPECT_EQ(m_data.Mode(0).Boundary(0, 0).StitchValue, 7);
  EXPECT_EQ(m_data.Mode(2).Boundary(0, 0).StitchValue, qx::testing::DesignStitchValue(600, 0));
}

TEST_F(ScannerDataTest, UseStitchSetStopsAtTheFirstModeThatFails) {
  m_data.ApplyModeByIndex(1);
  // The layout is accepted here although 20 + 990 = 1010 passes the end; the error appears when a
  // stitch set is used.
  m_data.SetAreaLayout(0, eIM, 20, 990, 20, 990);  // beyond the 1000 real pixels
  EXPECT_EQ(m_data.UseStitchSet(1), kAreaError);
  // Modes are switched in index order and not switched back on failure, so after an error they can
  // be on different sets.
  EXPECT_EQ(m_data.Mode(0).GetUsedStitchSet(), 1);
  EXPECT_EQ(m_data.Mode(1).GetUsedStitchSet(), 1);
  EXPECT_EQ(m_data.Mode(2).GetUsedStitchSet(), 0) << "the mode after the failing one is not called";
  EXPECT_EQ(Raised([&] { m_data.UseStitchSet(2); }), "invalid stitch set number");
}

TEST_F(ScannerDataTest, TheFilledModesGiveTheWholeWidth) {
  for (int i = 0; i < 3; ++i) {
    m_data.ApplyModeByIndex(i);
    const int s = m_data.GetOpticalResolution() / 150;
    EXPECT_EQ(m_data.GetTotalNrPixels(eIM), m_data.GetPhysicalWidth() * s / 8 - 1) << s;
  }
}

TEST_F(ScannerDataTest, ScannerTypeFollowsTheFirstModesLineGainOffsetType) {
  // The two questions are not opposites: with eLGO_None both answer false, so one cannot be
  // derived by negating the other.
  EXPECT_TRUE(m_data.IsCISScanner());
  EXPECT_FALSE(m_data.IsCCDScanner());
  m_data.SetLGOType(eLGO_KPlates);
  EXPECT_TRUE(m_data.IsCCDScanner());
  m_data.SetLGOType(eLGO_None);
  EXPECT_FALSE(m_data.IsCISScanner());
  EXPECT_FALSE(m_data.IsCCDScanner());
}

using ScannerDataLog = EngineLogFile;

TEST_F(ScannerDataLog, TheInnerErrorIsLoggedBeforeTheCaughtOne) {
  CScannerData data(nullptr);
  data.SetNrModes(2);
  EXPECT_EQ(Raised([&] { data.SetNrModes(3); }), "Caught ERROR in CScannerData::SetNrModes");
  const std::string text = Text();
  const std::size_t inner = text.find("Error message : Number of modes already set");
  const std::size_t outer = text.find("Error message : Caught ERROR in CScannerData::SetNrModes");
  // Both positions must be found before they are compared, since npos is the largest value and a
  // missing outer message would otherwise pass the order check.
  ASSERT_NE(inner, std::string::npos) << text;
  ASSERT_NE(outer, std::string::npos) << text;
  EXPECT_LT(inner, outer);
}

}  // namespace
