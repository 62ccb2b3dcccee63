// The CIS start/stop record: line sums and counts, the rolling mean, the standard search
// over lines of the optics model, the dead sub-CIS test and the patch intensities.

#include "calibration/sensor/cis_start_stop.h"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/picture.h"
#include "testing/calibration_optics_model.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::CalibrationOpticsModel;
using qx::testing::OpticsCameraLayout;
using qx::testing::StandardCameraLayout;
using qx::testing::TempDir;

class CisStartStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = dir.Path().string() + "/calibration.log";
    SetLogFile(log);
    CCamera::ResetGlobalCameraFailed();
  }
  void TearDown() override {
    SetLogFile("");
    CCamera::ResetGlobalCameraFailed();
  }
  // Sets up a record for cameras of the given pixel counts at 600 dpi.
  void Prepare(CCISStartStop& r, const std::vector<int>& pixels, double width, int lines = 100) {
    for (std::size_t i = 0; i < pixels.size(); ++i) picture.m_BiC[i] = pixels[i];
    picture.m_iResolution = 600;
    r.SetCameraCount(static_cast<int>(pixels.size()));
    r.SetResolution(600);
    r.SetWidth(width);
    r.SetPicture(&picture);
    ASSERT_TRUE(r.SetCountBufferMax(lines));
  }
  // Feeds `lines` RGB lines of the model, split into colour planes.
  static void Feed(CCISStartStop& r, CalibrationOpticsModel& m, int lines) {
    const int w = m.Width();
    std::vector<std::uint8_t> red(static_cast<std::size_t>(w)), green(red), blue(red);
    for (int n = 0; n < lines; ++n) {
      const Bytes line = m.Line(true);
      for (int i = 0; i < w; ++i) {
        red[static_cast<std::size_t>(i)] = line[3 * static_cast<std::size_t>(i)];
        green[static_cast<std::size_t>(i)] = line[3 * static_cast<std::size_t>(i) + 1];
        blue[static_cast<std::size_t>(i)] = line[3 * static_cast<std::size_t>(i) + 2];
      }
      r.SetBuffer(red.data(), green.data(), blue.data(), nullptr, w);
    }
  }
  std::string Log() const { return TempDir::Read(log); }

  TempDir dir;
  std::string log;
  CPicture picture;
};

// Two cameras of 1,200 pixels at 600 dpi: paper [0, 980), black patch [980, 1040), white
// patch [1040, 1190), end [1190, 1200). Worked by hand from the search's steps on the
// smoothed green line (11-pixel mean, half = camera mean / 2, about 91):
//   light first = camera start (no edge artefact);
//   end light = e - 20 (white);
//   patch edge: from end light - 600/6 leftwards, the first pixel pair below half: the
//     mean over [x - 5, x + 5] falls below 91 with 7 black pixels in it, at 1038;
//   light last = patch edge - 600/8 = 963 (already paper);
//   total light = 2 x 963 = 1,926, width 3 in x 600 = 1,800, excess 126,
//   trim = 126 / (2 x 2) = 31;
//   white window centred on (1180 + 1038) / 2 = 1109, black on (963 + 1038) / 2 = 1000.
TEST_F(CisStartStopTest, StandardSearchOverTheOpticsModel) {
  CalibrationOpticsModel model({StandardCameraLayout(1200, 600), StandardCameraLayout(1200, 600)});
  CCISStartStop r;
  Prepare(r, {1200, 1200}, 3.0);
  Feed(r, model, 100);
  ASSERT_TRUE(r.Done());
  ASSERT_TRUE(r.Calculated());
  EXPECT_EQ(r.GetError(), 0);
  struct Row {
    int camera, lightFirst, endLight, patchEdge, lightLast, start, end, whiteStart, blackStart;
  };
  for (const Row& row : {Row{0, 0, 1180, 1038, 963, 31, 932, 1089, 980},
                         Row{1, 1200, 2380, 2238, 2163, 1231, 2132, 2289, 2180}}) {
    SCOPED_TRACE(row.camera);
    EXPECT_EQ(r.GetLightFirst(row.camera), row.lightFirst);
    EXPECT_EQ(r.GetEndLight(row.camera), row.endLight);
    EXPECT_EQ(r.GetPatchEdge(row.camera), row.patchEdge);
    EXPECT_EQ(r.GetLightLast(row.camera), row.lightLast);
    EXPECT_EQ(r.GetStart(row.camera), row.start);
    EXPECT_EQ(r.GetEnd(row.camera), row.end);
    EXPECT_EQ(r.GetWhiteStart(row.camera), row.whiteStart);
    EXPECT_EQ(r.GetWhiteEnd(row.camera), row.whiteStart + 40);
    EXPECT_EQ(r.GetBlackStart(row.camera), row.blackStart);
    EXPECT_EQ(r.GetBlackEnd(row.camera), row.blackStart + 40);
    for (int k = 0; k < 3; ++k) {
      EXPECT_DOUBLE_EQ(r.GetWhitePatchIntensity(k, row.camera), std::lround(model.Level(row.camera, k, 1100)));
      EXPECT_DOUBLE_EQ(r.GetBlackPatchIntensity(k, row.camera), std::lround(model.Level(row.camera, k, 1000)));
    }
    EXPECT_DOUBLE_EQ(r.GetWhitePatchIntensity(3, row.camera), 0.0);  // gray is not measured in colour
  }
  EXPECT_NE(Log().find("Camera = A   Start =    31   End =  932   CameraWidth  1200 (    0  1200)"), std::string::npos);
  EXPECT_NE(Log().find("Cal Pixel Width 1802 (  3.00)"), std::string::npos);
}

TEST_F(CisStartStopTest, UniformWhiteLinesHaveNotEnoughLight) {
  CCISStartStop r;
  Prepare(r, {600, 600}, 1.5);
  const std::vector<std::uint8_t> white(1200, 200);
  for (int i = 0; i < 100; ++i) r.SetBuffer(nullptr, white.data(), nullptr, nullptr, 1200);
  EXPECT_EQ(r.GetError(), CCISStartStop::kNotEnoughLight);
  EXPECT_EQ(r.GetPatchEdge(0), -1);
  EXPECT_EQ(r.GetLightLast(0), -1);
  EXPECT_FALSE(r.Calculated());
  EXPECT_NE(Log().find("ERROR:   Not enough Light Pixels.  " + std::string(48, '-')), std::string::npos);
}

TEST_F(CisStartStopTest, DarkTwelfthWindowIsADeadSubCis) {
  OpticsCameraLayout dead = StandardCameraLayout(1200, 600);
  dead.deadSubCis = 11;
  CalibrationOpticsModel model({StandardCameraLayout(1200, 600), dead});
  CCISStartStop r;
  Prepare(r, {1200, 1200}, 3.0);
  Feed(r, model, 100);
  EXPECT_EQ(r.GetError(), CCISStartStop::kDeadSubCis);
  EXPECT_TRUE(r.DeadSubCis());
  EXPECT_TRUE(r.DeadSubCisFlag(1, 11));
  for (int s = 0; s < 11; ++s) EXPECT_FALSE(r.DeadSubCisFlag(1, s)) << s;
  EXPECT_FALSE(r.DeadSubCisFlag(0, 11));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
  EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
  EXPECT_NE(Log().find("ERROR:   Dead Sub CIS : Camera B  sub-CIS 11"), std::string::npos);
}

TEST_F(CisStartStopTest, OnlyWindowsStartingBeforeTheLastTwentyFourthAreTested) {
  // 1,210 pixels: windows of 100 from 0 to 1,100 are tested (1,200 >= 1,210 - 50 is
  // not), so the dark last 10 pixels are no dead sub-CIS.
  OpticsCameraLayout l = StandardCameraLayout(1200, 600);
  l.pixels = 1210;
  l.ccdBlackFirst = 1200;
  l.ccdBlackEnd = 1210;
  CalibrationOpticsModel model({l});
  CCISStartStop r;
  Prepare(r, {1210}, 1.0);
  Feed(r, model, 100);
  EXPECT_FALSE(r.DeadSubCis());
}

TEST_F(CisStartStopTest, CameraNarrowerThanTwelvePixelsIsOneWindow) {
  CCISStartStop r;
  Prepare(r, {10}, 0.01, 2);
  const std::vector<std::uint8_t> dark(10, 0);
  r.SetBuffer(nullptr, dark.data(), nullptr, nullptr, 10);
  r.SetBuffer(nullptr, dark.data(), nullptr, nullptr, 10);  // ends, no endless stepping
  EXPECT_TRUE(r.Done());
  EXPECT_FALSE(r.DeadSubCis());  // fewer than 120 pixels need no light pixel
}

TEST_F(CisStartStopTest, MoreLinesThanTheCountDoNotCalculateAgain) {
  CalibrationOpticsModel model({StandardCameraLayout(1200, 600)});
  CCISStartStop r;
  Prepare(r, {1200}, 1.5);
  Feed(r, model, 100);
  ASSERT_TRUE(r.Calculated());
  r.m_iStart[0] = 777;
  Feed(r, model, 1);
  EXPECT_EQ(r.Count(), 101);
  EXPECT_EQ(r.GetStart(0), 777);
}

TEST_F(CisStartStopTest, ZeroAndFullSamplesAreCountedAndNeverWrap) {
  CCISStartStop r;
  Prepare(r, {8}, 1.0, 1000);
  const std::uint8_t a[8] = {0, 0, 255, 1, 254, 255, 255, 0};
  r.SetBuffer(a, a, nullptr, nullptr, 8);
  r.SetBuffer(nullptr, nullptr, a, a, 8);
  EXPECT_EQ(r.ZeroPixels(), 12);
  EXPECT_EQ(r.FullPixels(), 12);
  r.m_iZeroPixels = INT_MAX - 1;
  r.m_iFullPixels = INT_MAX;
  r.SetBuffer(a, nullptr, nullptr, nullptr, 8);
  EXPECT_EQ(r.ZeroPixels(), INT_MAX);
  EXPECT_EQ(r.FullPixels(), INT_MAX);
}

TEST_F(CisStartStopTest, CountBufferMaxKeepsTheSumsInRange) {
  struct Case {
    int lines;
    bool taken;
  } cases[] = {{1, true}, {100, true}, {8421504, true}, {8421505, false}, {0, false}, {-1, false}, {INT_MAX, false}};
  for (const Case& c : cases) {
    CCISStartStop r;
    EXPECT_EQ(r.SetCountBufferMax(c.lines), c.taken) << c.lines;
    EXPECT_EQ(r.GetCountBufferMax(), c.taken ? c.lines : -1) << c.lines;
  }
  EXPECT_EQ(255LL * CCISStartStop::kMaxLines < (1LL << 31), true);
}

TEST_F(CisStartStopTest, MeanLinesRoundAndStopAtTheLength) {
  CCISStartStop r;
  Prepare(r, {4}, 1.0, 1000);
  const std::uint8_t a[6] = {1, 2, 3, 4, 99, 99}, b[4] = {2, 2, 4, 255};
  r.SetBuffer(nullptr, a, nullptr, nullptr, 4);
  r.SetBuffer(nullptr, b, nullptr, nullptr, 6 - 2);
  std::uint8_t out[8];
  std::fill(out, out + 8, 0xEE);
  r.GetBuffer(nullptr, out, nullptr, nullptr, 8);
  EXPECT_EQ(std::vector<int>(out, out + 8), (std::vector<int>{2, 2, 4, 130, 0xEE, 0xEE, 0xEE, 0xEE}));
  // A longer line is cut to the record's length.
  r.SetBuffer(nullptr, a, nullptr, nullptr, 6);
  int length = 0;
  r.GetLength(length);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(r.Count(), 3);
}

TEST_F(CisStartStopTest, BadColourOrCameraYieldsZeroWithoutTouchingValues) {
  CCISStartStop r;
  r.SetWhitePatchIntensity(1, 7, 42.0);
  EXPECT_DOUBLE_EQ(r.CalculateWhitePatchIntensity(4, 7), 0.0);
  EXPECT_DOUBLE_EQ(r.CalculateBlackPatchIntensity(1, 8), 0.0);
  EXPECT_DOUBLE_EQ(r.CalculateWhite_2_PatchIntensity(-1, 0), 0.0);
  EXPECT_DOUBLE_EQ(r.GetWhitePatchIntensity(1, 7), 42.0);
  const std::string text = Log();
  EXPECT_NE(text.find("Error: iColor value bad = 4"), std::string::npos);
  EXPECT_NE(text.find("Error: iCameravalue bad = 8"), std::string::npos);
  EXPECT_NE(text.find("Error: iColor value bad = -1"), std::string::npos);
}

TEST_F(CisStartStopTest, PictureWiderThanTheLinesIsCutToThem) {
  // The picture claims two cameras of 1,200 pixels; the lines carry 1,500: the search
  // stays inside the lines (the sanitizers hold it); the second camera ends with them.
  CalibrationOpticsModel model({StandardCameraLayout(1500, 600)});
  CCISStartStop r;
  Prepare(r, {1200, 1200}, 2.0);
  Feed(r, model, 100);
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(r.CamEndPix(1), 1500);
}

TEST_F(CisStartStopTest, RawSignalKeepsTheRollingLineAndSearchesNothing) {
  CalibrationOpticsModel model({StandardCameraLayout(1200, 600)});
  CCISStartStop r;
  Prepare(r, {1200}, 1.5);
  r.SetRawSignal(true);
  Feed(r, model, 100);
  EXPECT_EQ(r.GetError(), 0);
  EXPECT_FALSE(r.Calculated());
  EXPECT_EQ(r.GetStart(0), -1);
  EXPECT_EQ(r.GetCamAverage(0) > 0, true);
  ASSERT_NE(r.RollingCopy(1), nullptr);
  EXPECT_EQ(std::vector<int>(r.RollingCopy(1), r.RollingCopy(1) + 1200),
            std::vector<int>(r.Rolling(1), r.Rolling(1) + 1200));
  // The rolling line: an 11-pixel mean; the last 10 entries are never written.
  EXPECT_EQ(r.Rolling(1)[500], std::lround(model.Level(0, 1, 500)));
  EXPECT_NE(r.Rolling(1)[1189], 0);
  EXPECT_EQ(r.Rolling(1)[1190], 0);
}

}  // namespace
