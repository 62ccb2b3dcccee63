#include "matching/live_alignment/calc_live_alignment.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "runtime/port_thread.h"
#include "testing/engine_error.h"
#include "testing/line_sink.h"
#include "testing/slipping_cameras.h"
#include "testing/sws_fixture.h"
#include "testing/thread_callback.h"

namespace {

using LiveAlignment::CalcLiveAlignment;
using qx::testing::CLineSink;
using qx::testing::tSlippingCameras;
using qx::testing::tSunkBuffer;
using tBytes = std::vector<std::uint8_t>;

constexpr int kDpi = 600;

class LiveAlignmentStage : public qx::testing::SwsFixture {
 protected:
  void SetUp() override { m_settings.WriteFixedIni("[PARALLEL]\nPARALLEL_LA=0\nPARALLEL_LA_MATCH=0\n"); }

  // The synthetic scanner with the scan's cameras and random pixels, and a stage into a
  // new sink, set up for the scan.
  void MakeStage(const tSlippingCameras& scan, bool v2 = false, eCalcMode mode = eCalcNormal) {
    qx::testing::tDesignData design;
    design.nrCameras = scan.Cameras();
    MakeScannerData(design, kDpi);
    m_mask = std::make_unique<CLineMask>();
    qx::testing::FillLineMask(*m_mask, *m_data);
    ASSERT_TRUE(m_mask->ApplyMode(kDpi));
    scan.layout.FillRandomPixels(*m_mask);
    m_sink = std::make_unique<CLineSink>(1 << 16);
    m_stage = std::make_unique<CalcLiveAlignment>(nullptr, v2);
    m_stage->SetSuccessor(m_sink.get());
    const bool b16 = scan.layout.bytesPerSample == 2;
    m_stage->Init(m_data.get(), b16, b16, b16, mode, false, eRegular);
    SetUpScan(scan);
  }
  void SetUpScan(const tSlippingCameras& scan) {
    CImPar in;
    scan.layout.FillParameters(in, kDpi);
    ScanPar::ActualPixelsPerLine(in) = scan.RowPixels();
    ScanPar::BytesPerLine(in) = scan.RowPixels() * scan.layout.BytesPerPixel();
    ASSERT_EQ(m_stage->SetupForScan(&in, m_mask.get()), 0);
  }
  void Feed(const tBytes& row) {
    tBytes copy = row;
    tBuffer b;
    b.pData = copy.data();
    b.lBufferSize = static_cast<int>(copy.size());
    b.lNrUsed = static_cast<int>(copy.size());
    m_stage->Process(&b);
  }
  void End(int errVal = 0) {
    tBuffer b;
    b.bLastBuffer = true;
    b.ErrVal = errVal;
    b.lNrUsed = 0;
    m_stage->Process(&b);
  }
  // The rows that came out (buffers with data), in order.
  std::vector<tBytes> Rows(std::size_t from = 0) const {
    std::vector<tBytes> rows;
    const std::vector<tSunkBuffer>& sunk = m_sink->Buffers();
    for (std::size_t i = from; i < sunk.size(); ++i) {
      if (sunk[i].lNrUsed > 0) rows.push_back(sunk[i].data);
    }
    return rows;
  }
  // The end of the scan (from buffer `from` on) came out exactly once, last, without a row.
  void ExpectOneEndLast(int errVal = 0, std::size_t from = 0) const {
    int ends = 0;
    for (std::size_t i = from; i < m_sink->Buffers().size(); ++i) ends += m_sink->Buffers()[i].bLastBuffer ? 1 : 0;
    EXPECT_EQ(ends, 1);
    ASSERT_FALSE(m_sink->Buffers().empty());
    EXPECT_TRUE(m_sink->Buffers().back().bLastBuffer);
    EXPECT_EQ(m_sink->Buffers().back().lNrUsed, 0);
    EXPECT_EQ(m_sink->Buffers().back().ErrVal, errVal);
  }

  std::unique_ptr<CLineMask> m_mask;
  std::unique_ptr<CLineSink> m_sink;
  std::unique_ptr<CalcLiveAlignment> m_stage;
};

tSlippingCameras Steady(int cameras = 3) {
  tSlippingCameras scan;
  scan.layout = tSlippingCameras::DefaultLayout(cameras);
  return scan;
}

TEST_F(LiveAlignmentStage, CamerasThatDoNotSlipComeOutUnchangedEachRowOnceAfterTheDelay) {
  struct tCase {
    bool v2;
    eCalcMode mode;
    int firstOutputRow;
  } cases[] = {{false, eCalcNormal, 218}, {true, eCalcSSE2, 214}};
  for (const tCase& c : cases) {
    const tSlippingCameras scan = Steady(2);
    MakeStage(scan, c.v2, c.mode);
    EXPECT_EQ(m_stage->GetType(), eLA);
    const int rows = 250;
    int firstOutput = -1;
    for (int r = 0; r < rows; ++r) {
      Feed(scan.Row(r));
      if (firstOutput < 0 && !Rows().empty()) firstOutput = r;
    }
    EXPECT_EQ(firstOutput, c.firstOutputRow) << "v2 " << c.v2;
    End(0x3B09);
    const std::vector<tBytes> out = Rows();
    ASSERT_EQ(out.size(), static_cast<std::size_t>(rows)) << "v2 " << c.v2;
    for (int r = 0; r < rows; ++r) ASSERT_EQ(out[r], scan.Row(r)) << "row " << r << " v2 " << c.v2;
    ExpectOneEndLast(0x3B09);
  }
}

// The page row a camera's pixels show, searched within a row of `expected` in steps of
// 1/20 row (a camera further off shows at the ends of the search).
double PageRowShown(const tSlippingCameras& scan, const tBytes& row, int camera, int first, int count,
                    double expected) {
  double best = expected, bestError = 1e300;
  for (int step = -20; step <= 20; ++step) {
    const double t = expected + step / 20.0;
    double error = 0.0;
    for (int x = first; x < first + count; ++x) {
      const int page = std::clamp(camera * scan.layout.cameraPixels + x - scan.layout.randomPixels, 0,
                                  scan.layout.PagePixels() - 1);
      const double d = row[static_cast<std::size_t>(camera * scan.PixelsPerCamera() + x)] -
                       tSlippingCameras::Page(page, t);
      error += d * d;
    }
    if (error < bestError) {
      bestError = error;
      best = t;
    }
  }
  return best;
}

TEST_F(LiveAlignmentStage, SlippingCamerasComeOutAlignedAtEverySeam) {
  for (bool v2 : {false, true}) {
    // Camera 1 is the reference; cameras 0 and 2 slip by up to six rows either way, and
    // differently, along the page. V2 measures over rows about 13 ahead of the row it
    // records (at 600 dpi), so it follows only slower slips within half a row: it gets
    // cameras drifting from 0 to +6 and -6 rows.
    tSlippingCameras scan = Steady();
    const int rows = v2 ? 480 : 640;
    scan.shift = [v2](int camera, int r) {
      const double pi = 3.14159265358979;
      if (v2) {
        const double drift = 6.0 * std::sin(pi * r / 960.0) * std::sin(pi * r / 960.0);
        return camera == 0 ? drift : camera == 2 ? -drift : 0.0;
      }
      const double phase = 2.0 * pi * r / 640.0;
      if (camera == 0) return 6.0 * std::sin(phase);
      if (camera == 2) return -6.0 * std::sin(phase) * std::sin(phase);
      return 0.0;
    };
    MakeStage(scan, v2);
    // A repeated initialisation in the SSE4.1 mode: vectorised row comparisons and
    // resampling (the first initialisation always runs the normal variant).
    m_stage->Init(m_data.get(), false, false, false, eCalcSSE41, true, eRegular);
    SetUpScan(scan);
    for (int r = 0; r < rows; ++r) Feed(scan.Row(r));
    End();
    const std::vector<tBytes> out = Rows();
    ASSERT_EQ(out.size(), static_cast<std::size_t>(rows));
    ExpectOneEndLast();
    // Between the catch-up and the flush every seam lines up with the reference camera:
    // all three cameras show the page row the reference shows, within half a row.
    const int catchUpEnd = m_stage->GetRowAlignment().CatchUpEnd();
    ASSERT_GT(catchUpEnd, 0);
    double worst = 0.0;
    for (int y = catchUpEnd; y < rows - 2 * catchUpEnd; y += 5) {
      const double expected = y + scan.shift(1, y);
      // The overlap parts: the last random pixels of camera 0 and the first of camera 2.
      const double shown0 = PageRowShown(scan, out[y], 0, scan.PixelsPerCamera() - 24, 16, expected);
      const double shown2 = PageRowShown(scan, out[y], 2, 8, 16, expected);
      worst = std::max({worst, std::fabs(shown0 - expected), std::fabs(shown2 - expected)});
      ASSERT_LE(std::fabs(shown0 - expected), 0.5) << "row " << y << " v2 " << v2;
      ASSERT_LE(std::fabs(shown2 - expected), 0.5) << "row " << y << " v2 " << v2;
    }
    RecordProperty(v2 ? "worst_v2" : "worst_v1", std::to_string(worst));
  }
}

TEST_F(LiveAlignmentStage, EveryScanPassesItsRowsAndItsEndOnOnce) {
  struct tCase {
    const char* name;
    int cameras;
    int bytesPerSample;
    int rows;
    bool bypass;
  } cases[] = {
      {"short scan, still filling", 3, 1, 50, false},
      {"scan ending on the row that ends the filling", 3, 1, 219, false},
      {"16-bit samples pass unchanged", 3, 2, 30, false},
      {"one camera: bypass", 1, 1, 25, true},
      {"no rows at all", 3, 1, 0, false},
  };
  for (const tCase& c : cases) {
    tSlippingCameras scan = Steady(c.cameras);
    scan.layout.bytesPerSample = c.bytesPerSample;
    MakeStage(scan);
    EXPECT_EQ(m_stage->IsBypassed(), c.bypass) << c.name;
    // A first scan after the full set-up, a second after a quick one.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
        ASSERT_EQ(m_stage->QuickSetupForScan(), 0) << c.name;
      }
      const std::size_t before = m_sink->Buffers().size();
      for (int r = 0; r < c.rows; ++r) Feed(scan.Row(r));
      End();
      const std::vector<tBytes> out = Rows(before);
      ASSERT_EQ(out.size(), static_cast<std::size_t>(c.rows)) << c.name;
      for (int r = 0; r < c.rows; ++r) ASSERT_EQ(out[r], scan.Row(r)) << c.name << " row " << r;
      ExpectOneEndLast(0, before);
    }
    EXPECT_EQ(m_stage->GetState(), c.bypass || c.bytesPerSample == 2 ? CalcLiveAlignment::eFilling
                                                                      : CalcLiveAlignment::eFinished)
        << c.name;
  }
}

TEST_F(LiveAlignmentStage, AQuickSetUpStartsTheNextScanAndNoOutputEndsTheFlushToo) {
  const tSlippingCameras scan = Steady();
  MakeStage(scan);
  for (int r = 0; r < 260; ++r) Feed(scan.Row(r));
  m_sink->RefuseBuffers(true);  // the successor has no buffer for the flush or the end
  End();
  EXPECT_EQ(m_stage->GetState(), CalcLiveAlignment::eFinished);
  m_sink->RefuseBuffers(false);

  const std::size_t before = m_sink->Buffers().size();
  ASSERT_EQ(m_stage->QuickSetupForScan(), 0);
  for (int r = 0; r < 240; ++r) Feed(scan.Row(r));
  End();
  const std::vector<tBytes> out = Rows(before);
  ASSERT_EQ(out.size(), 240u);
  for (int r = 0; r < 240; ++r) ASSERT_EQ(out[r], scan.Row(r)) << r;
}

TEST_F(LiveAlignmentStage, FullyOverlappedCameraShowsItsNeighbourAndIsNotMeasured) {
  // Cameras of 100, 60 and 100 pixels with 30 random pixels at each inner end: camera 1
  // lies wholly in both its overlaps, so neither boundary is measured.
  MakeStage(Steady());
  CImPar in;
  Steady().layout.FillParameters(in, kDpi);
  in.SetPixelsPerCamera(0, 100);
  in.SetPixelsPerCamera(1, 60);
  in.SetPixelsPerCamera(2, 100);
  ScanPar::ActualPixelsPerLine(in) = 260;
  ScanPar::BytesPerLine(in) = 260;
  ASSERT_EQ(m_stage->SetupForScan(&in, m_mask.get()), 0);
  EXPECT_FALSE(m_stage->GetBoundaryMetrics(0).IsActive());
  EXPECT_FALSE(m_stage->GetBoundaryMetrics(1).IsActive());
  EXPECT_TRUE(m_stage->GetCamera(1).HasAllPixelsInLeftOverlapRegion());
  EXPECT_TRUE(m_stage->GetCamera(1).HasAllPixelsInRightOverlapRegion());
  EXPECT_TRUE(m_stage->IsBypassed());
  tBytes row(260);
  for (int i = 0; i < 260; ++i) row[i] = static_cast<std::uint8_t>(i);
  Feed(row);
  Feed(row);
  End();
  const std::vector<tBytes> out = Rows();
  ASSERT_EQ(out.size(), 2u);  // the first row of a bypassed scan passes on too
  tBytes expected = row;
  std::copy(row.begin() + 160, row.begin() + 220, expected.begin() + 100);  // the right neighbour's view
  EXPECT_EQ(out[0], expected);
  EXPECT_EQ(out[1], expected);
  ExpectOneEndLast();
}

TEST_F(LiveAlignmentStage, GeometryOutsideTheRowIsRefusedAtSetUp) {
  // Camera 1 lies wholly in its left overlap (60 random pixels), but camera 0, whose view
  // it would show, has only 20 pixels.
  MakeStage(Steady());
  CImPar in;
  Steady().layout.FillParameters(in, kDpi);
  in.SetPixelsPerCamera(0, 20);
  in.SetPixelsPerCamera(1, 60);
  in.SetPixelsPerCamera(2, 100);
  ScanPar::ActualPixelsPerLine(in) = 180;
  ScanPar::BytesPerLine(in) = 180;
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { m_stage->SetupForScan(&in, m_mask.get()); }),
            "LA: Individual setup for scan failed! (Exc.message:");
}

TEST_F(LiveAlignmentStage, AFailedStepIsLoggedAndRaisedUnderTheStagesName) {
  OpenLog(1);
  MakeStage(Steady());
  EXPECT_EQ(m_stage->GetClassName(), "CalcLiveAlignmentDev:");
  EXPECT_EQ(qx::testing::RaisedEngineError([&] { Feed(tBytes(3, 0)); }),  // far shorter than a row
            "Caught ERROR in CalcLiveAlignmentDev::Process");
  EXPECT_NE(Text().find(" Caught ERROR in CalcLiveAlignmentDev::Process\n"), std::string::npos) << Text();
}

// The reference camera is the middle one; of an even count, the left of the two middle ones.
TEST_F(LiveAlignmentStage, CameraPathsWalkTheBoundariesFromTheMiddleCamera) {
  using Path = LiveAlignment::Camera::Path;
  struct Case {
    int cameras;
    std::vector<Path> paths;
  };
  const Case cases[] = {
      {5, {{{1, -1}, {0, -1}}, {{1, -1}}, {}, {{2, 1}}, {{2, 1}, {3, 1}}}},
      {4, {{{0, -1}}, {}, {{1, 1}}, {{1, 1}, {2, 1}}}},
      {2, {{}, {{0, 1}}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.cameras);
    MakeStage(Steady(t.cameras));
    for (int c = 0; c < t.cameras; ++c) EXPECT_EQ(m_stage->GetCamera(c).GetCameraPath(), t.paths[c]) << c;
  }
}

TEST_F(LiveAlignmentStage, ParallelWorkersGiveTheSerialResult) {
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  tSlippingCameras scan = Steady();
  scan.shift = [](int camera, int) { return camera == 0 ? 1.5 : 0.0; };
  std::vector<std::vector<tBytes>> results;
  for (const char* ini : {"[PARALLEL]\nPARALLEL_LA=0\nPARALLEL_LA_MATCH=0\n", "[PARALLEL]\nPARALLEL_LA=1\n"}) {
    m_settings.WriteFixedIni(ini);
    MakeStage(scan);
    for (int r = 0; r < 225; ++r) Feed(scan.Row(r));
    End();
    results.push_back(Rows());
    m_stage.reset();
  }
  CPortThread::SetCallBacks(nullptr);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0].size(), 225u);
}

}  // namespace
