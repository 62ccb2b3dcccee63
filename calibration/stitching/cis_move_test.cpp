#include "calibration/stitching/cis_move.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cont_scan.h"
#include "testing/fake_clock.h"

namespace {

constexpr int kDpi = 100;             // a window is one inch: 100 pixels
constexpr int kCameraPixels = 1000;   // windows at 300..400 and 560..660 of each camera
constexpr std::uint8_t kWhite = 200;
constexpr std::uint8_t kDark = 10;

// A colour line of `cameras` cameras; dark lines 4 pixels wide start at the positions the
// scene gives for the sample being read.
class SceneMove : public CCISMove {
 public:
  SceneMove(QX::IClock& clock, int cameras) : CCISMove(clock), m_iCameras(cameras), scan(nullptr) {
    const int width = cameras * kCameraPixels;
    scan.m_Pic.MakePic(kDpi, width, 1, PIC_RGB, kWhite, kWhite, kWhite);
    for (int c = 0; c < cameras; ++c) scan.m_Pic.SetPixCamera(c, kCameraPixels);
    green.resize(static_cast<std::size_t>(width));
    scan.m_pGreen = green.data();
    scan.m_iRawLength = width;
  }
  ~SceneMove() override { scan.m_pGreen = nullptr; }

  int ReadBuffer(CContScan*) override {
    ++reads;
    const int width = m_iCameras * kCameraPixels;
    // A sensor's own variation: no flat level on every 4th pixel.
    for (std::size_t x = 0; x < green.size(); ++x) green[x] = static_cast<std::uint8_t>(100 + x * 7 % 50);
    for (int x = 0; x < width; ++x) scan.m_Pic.SetPixel(x, 0, kWhite, kWhite, kWhite);
    for (int first : lines(reads)) {
      for (int x = first; x < first + 4; ++x) scan.m_Pic.SetPixel(x, 0, kWhite, kDark, kWhite);
    }
    if (noisy(reads)) {
      // One constant level on every 4th pixel of camera A's first inch.
      for (int x = 0; x < kDpi; x += 4) green[static_cast<std::size_t>(x)] = 128;
    }
    return 0;
  }
  int CameraCount(CContScan*) override { return m_iCameras; }

  int m_iCameras;
  CContScan scan;
  std::vector<std::uint8_t> green;
  int reads = 0;
  std::function<std::vector<int>(int)> lines = [](int) { return std::vector<int>{}; };
  std::function<bool(int)> noisy = [](int) { return false; };
};

TEST(CISMoveElement, TheSampleThatFillsTheTablesDoublesThemAndKeepsEveryEntry) {
  CCISMoveDataElement e;
  e.Initialize(CCISMoveDataElement::kInitialCapacity);
  e.m_iCamera = 0;
  e.m_iSide = 1;
  for (int n = 0; n < 2999; ++n) e.SetData(n * 1000, 50.0f + static_cast<float>(n % 7), 20.0f);
  EXPECT_EQ(e.m_iCapacity, 3000);
  e.SetData(2999 * 1000, 40.0f, 30.0f);
  EXPECT_EQ(e.m_iCount, 3000);
  EXPECT_EQ(e.m_iCapacity, 6000);
  for (int n = 0; n < 2999; ++n) {
    ASSERT_EQ(e.m_pTime[n], n * 1000);
    ASSERT_EQ(e.m_pLineA[n], 50.0f + static_cast<float>(n % 7));
    ASSERT_EQ(e.m_pMove[n], static_cast<float>(n % 7));
    ASSERT_EQ(e.m_pDistance[n], -static_cast<float>(n % 7));
  }
  EXPECT_EQ(e.m_pMove[2999], -10.0f);
  EXPECT_EQ(e.m_pDistance[2999], (30.0f - 40.0f) - (20.0f - 50.0f));
  EXPECT_EQ(e.m_fMoveMax, 6.0f);
  EXPECT_EQ(e.m_fMoveMin, -10.0f);
  EXPECT_EQ(e.m_fDistanceMax, 20.0f);
  EXPECT_EQ(e.m_fDistanceMin, -6.0f);
  e.Initialize(10);
  EXPECT_EQ(e.m_iCount, 0);
  EXPECT_EQ(e.m_iCapacity, 10);
}

TEST(CISMoveTest, SamplesTwiceAtOnceThenOncePerSecondAndFollowsTheJoins) {
  qx::testing::FakeClock clock;
  SceneMove move(clock, 2);
  // Camera A's end window: lines at 580 and 600 moving right one pixel a sample; camera
  // B's start window (1300..1400): lines at 1320 and 1350 standing still.
  int sample = 0;
  move.lines = [&](int) { return std::vector<int>{580 + sample, 600 + sample, 1320, 1350}; };
  EXPECT_EQ(move.DoTest(&move.scan), 0);
  ++sample;
  EXPECT_EQ(move.DoTest(&move.scan), 0);
  clock.Advance(500);
  EXPECT_EQ(move.DoTest(&move.scan), 0);  // not due: read, nothing appended
  EXPECT_EQ(move.reads, 3);
  EXPECT_EQ(move.m_Camera[0][1].m_iCount, 2);
  clock.Advance(500);
  ++sample;
  EXPECT_EQ(move.DoTest(&move.scan), 0);

  const CCISMoveDataElement& a = move.m_Camera[0][1];
  EXPECT_EQ(a.m_iSearchStart, 560);
  EXPECT_EQ(a.m_iSearchEnd, 660);
  ASSERT_EQ(a.m_iCount, 3);
  EXPECT_EQ(a.m_pTime[0], 0);
  EXPECT_EQ(a.m_pTime[1], 0);
  EXPECT_EQ(a.m_pTime[2], 1000);
  EXPECT_FLOAT_EQ(a.m_pLineB[0], 581.5f);  // first line's centre
  EXPECT_FLOAT_EQ(a.m_pLineA[0], 601.5f);  // the line right of it
  EXPECT_FLOAT_EQ(a.m_pMove[2], 2.0f);
  EXPECT_FLOAT_EQ(a.m_pDistance[2], 0.0f);
  // Camera A's start window and camera B's end window hold no lines.
  EXPECT_EQ(move.m_Camera[0][0].m_pLineA[0], -1.0f);
  EXPECT_EQ(move.m_Camera[1][1].m_iCount, 3);
  EXPECT_EQ(move.m_Camera[2][0].m_iCount, 0);

  const CCISMoveDataElement& join = move.m_Join[0];
  ASSERT_EQ(join.m_iCount, 3);
  EXPECT_FLOAT_EQ(join.m_pLineA[1], 1.0f);
  EXPECT_FLOAT_EQ(join.m_pLineA[2], 2.0f);
  EXPECT_FLOAT_EQ(join.m_pLineB[2], 2.0f);
  EXPECT_EQ(move.m_Join[1].m_iCount, 0);
  EXPECT_EQ(move.GetSelectedData(), &move.m_Camera[0][1]);
  move.m_iSelCamera = -1;
  move.m_iSelJoin = 0;
  EXPECT_EQ(move.GetSelectedData(), &move.m_Join[0]);
}

TEST(CISMoveTest, AWindowWithoutLinesStillAppendsOneEntry) {
  qx::testing::FakeClock clock;
  SceneMove move(clock, 1);
  // Only the second line's place holds a line, too far right for the window.
  move.lines = [](int) { return std::vector<int>{700}; };
  move.DoTest(&move.scan);
  const CCISMoveDataElement& e = move.m_Camera[0][1];
  ASSERT_EQ(e.m_iCount, 1);
  EXPECT_EQ(e.m_pLineB[0], -1.0f);
  EXPECT_EQ(e.m_pLineA[0], -1.0f);
  // A single line in the window is the first line; no second one follows it.
  move.lines = [](int) { return std::vector<int>{600}; };
  move.DoTest(&move.scan);
  ASSERT_EQ(e.m_iCount, 2);
  EXPECT_FLOAT_EQ(e.m_pLineB[1], 601.5f);
  EXPECT_EQ(e.m_pLineA[1], -1.0f);
  // One camera: no joins.
  for (const auto& join : move.m_Join) EXPECT_EQ(join.m_iCount, 0);
}

TEST(CISMoveTest, NoisyBuffersAreReadAgainAndABufferThatStaysNoisyEndsTheCall) {
  qx::testing::FakeClock clock;
  SceneMove move(clock, 1);
  move.noisy = [](int read) { return read <= 3; };
  EXPECT_EQ(move.DoTest(&move.scan), 0);
  EXPECT_EQ(move.reads, 4);
  EXPECT_EQ(move.m_Camera[0][0].m_iCount, 1);

  SceneMove stuck(clock, 1);
  stuck.noisy = [](int) { return true; };
  EXPECT_EQ(stuck.DoTest(&stuck.scan), MapOrmTestErrorIDToOrmResult(993));
  EXPECT_EQ(stuck.reads, 1 + CCISMove::kNoiseRetries);
  EXPECT_EQ(stuck.m_Camera[0][0].m_iCount, 0);
  EXPECT_EQ(stuck.m_iSample, 0);
}

}  // namespace
