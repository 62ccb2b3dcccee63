/*
 * Drives the camera delay stage with made-up lines and compares what reaches a sink with the lines
 * expected. A test writes the delays into new scanner data, initialises a stage on it, sets the
 * stage up for a scan and feeds it lines. The order matters: the rings are sized at
 * initialisation, while the delays in lines depend on the resolution given at set-up. Refusals are
 * checked by catching the engine error and comparing its text.
 */
#include "pipeline/camera_delay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "runtime/memory_hooks.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/staggered_cameras.h"

namespace {

using qx::testing::CStaggeredCameras;
using qx::testing::FeedLine;
using qx::testing::LineBytes;
using qx::testing::RaisedEngineError;
using qx::testing::tStaggerLayout;

class CameraDelay : public qx::testing::EngineLogFile {
 protected:
  // Two cameras at 600 dpi (lowest mode 150 dpi) with these delays in optical lines.
  void Delays(int cam0, int cam1) {
    qx::testing::tDesignData design;
    design.nrCameras = 2;
    // The data of an earlier call is destroyed here, so a stage initialised on it must be gone
    // before Delays is called again.
    m_data = std::make_unique<CScannerData>(&m_listener);
    qx::testing::FillScannerData(*m_data, design);
    ASSERT_TRUE(m_data->ApplyMode(600));
    const int delays[2] = {cam0, cam1};
    for (int c = 0; c < 2; ++c) {
      m_data->SetCameraCoarseDelay(c, delays[c]);
      m_data->SetCameraFineDelay(c, 0);
    }
  }
  void Init(CCalcCamDelay& stage, bool sixteen = false, eMemoryMode memory = eRegular) {
    stage.SetSuccessor(&m_sink);
    stage.Init(m_data.get(), sixteen, sixteen, sixteen, eCalcNormal, false, memory);
    stage.Notify(eMode);
  }
  // The height counts raw lines, including those that only fill the rings: 15 lines with a largest
  // delay of 3 give an output height of 12.
  int SetUp(CCalcCamDelay& stage, const tStaggerLayout& layout, int dpiX, int dpiY, int height, bool sixteen = false) {
    CImPar in = qx::testing::StaggeredScanParameters(layout, dpiX, dpiY, height, sixteen);
    return stage.SetupForScan(&in, nullptr);
  }
  static tBuffer Last() {
    tBuffer b;
    b.bLastBuffer = true;
    return b;
  }

  qx::testing::CountingListener m_listener;
  std::unique_ptr<CScannerData> m_data;
  CSharedMemory m_memory{0, "test"};
  qx::testing::CLineSink m_sink{1 << 20};
};

// The cases put the larger delay on either camera or on neither, with one or three colours and
// both depths.
TEST_F(CameraDelay, StaggeredCamerasComeOutAlignedAndTheScanShorterByTheLargestDelay) {
  struct tCase {
    int cam0, cam1;
    int colours;
    bool sixteen;
  };
  for (const tCase c : {tCase{0, 3, 3, false}, tCase{0, 3, 1, true}, tCase{5, 0, 3, true}, tCase{0, 0, 3, false}}) {
    SCOPED_TRACE(testing::Message() << c.cam0 << "/" << c.cam1 << " colours " << c.colours << " 16 " << c.sixteen);
    Delays(c.cam0, c.cam1);
    qx::testing::CLineSink sink(1 << 20);
    CCalcCamDelay stage(&m_memory);
    Init(stage, c.sixteen);
    // Takes over from the fixture's sink that Init connected, so the buffer counts below start at
    // zero for each case.
    stage.SetSuccessor(&sink);
    tStaggerLayout layout = qx::testing::CameraLayout({10, 13}, c.colours);
    layout.camDelay = {c.cam0, c.cam1};
    const CStaggeredCameras scanner(layout);
    const int height = 12;
    ASSERT_EQ(SetUp(stage, layout, 600, 600, scanner.NrRawLines(height), c.sixteen), 0);
    CImPar out;
    stage.GetOutputParameters(&out);
    EXPECT_EQ(ScanPar::Height(out), height);
    EXPECT_EQ(stage.GetMaxCurrentDelay(), scanner.MaxCamDelay());
    const int raws = scanner.NrRawLines(height);
    for (int t = 0; t < raws; ++t) {
      // The flag goes on the last raw line itself. With a largest delay of 3, lines t = 0 to 2
      // give nothing and t = 3 gives the first buffer: max(0, 3 + 1 - 3) = 1.
      FeedLine(stage, LineBytes(scanner.RawLine(t), c.sixteen), t + 1 == raws ? Last() : tBuffer{});
      // The first lines only fill the rings.
      EXPECT_EQ(sink.Buffers().size(), static_cast<std::size_t>(std::max(0, t + 1 - scanner.MaxCamDelay())));
    }
    ASSERT_EQ(sink.Buffers().size(), static_cast<std::size_t>(height));
    for (int j = 0; j < height; ++j) {
      EXPECT_EQ(sink.Buffers()[static_cast<std::size_t>(j)].data, LineBytes(scanner.TruthLine(j), c.sixteen))
          << "line " << j;
    }
    EXPECT_TRUE(sink.Buffers().back().bLastBuffer);
  }
}

TEST_F(CameraDelay, DelaysAreScaledToTheTransportResolutionAndRoundedHalfUp) {
  struct tCase {
    int delay;       // optical lines (600 dpi)
    int dpiX, dpiY;
    int lines;       // at the scan's resolution
    double notHonoured;  // optical lines
  };
  // The part not honoured is the rounded delay, taken back to optical lines, less the delay asked
  // for: 3 optical lines at 300 dpi are 1.5, rounded to 2, which are 4 optical lines and so 1.0
  // too many.
  const tCase cases[] = {
      {3, 600, 600, 3, 0.0},
      {3, 300, 300, 2, 1.0},    // exact 1.5 rounds up
      {5, 200, 200, 2, 1.0},    // exact 1.667
      {4, 600, 150, 1, 0.0},    // exact 1.0
      {3, 300, 600, 3, 0.0},    // y above x: the 600 dpi mode's own delay
      {7, 300, 400, 5, 0.5},    // y above x: the related 600 dpi mode, 7 x 400 / 600 = 4.667
  };
  for (const tCase& c : cases) {
    Delays(0, c.delay);
    CCalcCamDelay stage(&m_memory);
    Init(stage);
    ASSERT_EQ(SetUp(stage, qx::testing::CameraLayout({4, 4}, 1), c.dpiX, c.dpiY, 50), 0);
    EXPECT_EQ(stage.GetDelayCurrentRes(1), c.lines) << c.delay << " at " << c.dpiX << "x" << c.dpiY;
    EXPECT_NEAR(stage.GetNotHonoredDelay(1), c.notHonoured, 1e-9) << c.delay << " at " << c.dpiX << "x" << c.dpiY;
    EXPECT_EQ(stage.GetDelayCurrentRes(0), 0);
  }
}

TEST_F(CameraDelay, LastBufferWhileTheRingsFillGivesOneLastLineWithTheRingsZeros) {
  Delays(0, 3);
  CCalcCamDelay stage(&m_memory);
  Init(stage);
  ASSERT_EQ(SetUp(stage, qx::testing::CameraLayout({2, 2}, 1), 600, 600, 10), 0);
  FeedLine(stage, {1, 2, 3, 4});
  // Camera 0 has no delay, so its 5 and 6 come from the line just fed; camera 1 would need the
  // line three earlier, before the scan began, and gets zeros. The first call gives no buffer; the
  // flag on this one forces one out.
  FeedLine(stage, {5, 6, 7, 8}, Last());
  ASSERT_EQ(m_sink.Buffers().size(), 1u);
  EXPECT_TRUE(m_sink.Buffers()[0].bLastBuffer);
  EXPECT_EQ(m_sink.Buffers()[0].data, (std::vector<std::uint8_t>{5, 6, 0, 0}));
}

// A host allocator that hands out blocks full of 0xCD, as reused memory may be.
void* DirtyAlloc(tMemoryType, unsigned int size) {
  void* block = std::malloc(size);
  if (block != nullptr) std::memset(block, 0xCD, size);
  return block;
}
// DirtyAlloc takes its blocks from malloc, so they must go through realloc and free; the three
// hooks are set and cleared together.
void* PlainRealloc(tMemoryType, void* block, unsigned int size) { return std::realloc(block, size); }
void PlainFree(tMemoryType, void* block) { std::free(block); }

TEST_F(CameraDelay, RingBytesWrittenByNoScanReadAsZerosWhateverTheAllocatorLeft) {
  g_fpAlloc = DirtyAlloc;
  g_fpRealloc = PlainRealloc;
  g_fpFree = PlainFree;
  Delays(0, 3);
  {
    // A null shared memory makes the stage use the ordinary allocator, and so the hooks. The inner
    // scope ends the stage, and frees its rings, while PlainFree is still installed.
    CCalcCamDelay stage(nullptr);
    Init(stage);
    // A gray scan of a pixel a camera ended while the rings fill: the second ring line
    // was never written.
    ASSERT_EQ(SetUp(stage, qx::testing::CameraLayout({1, 1}, 1), 600, 600, 10), 0);
    FeedLine(stage, {1, 2});
    FeedLine(stage, {3, 4}, Last());
    // A colour scan of two pixels a camera, ended at once: the first ring line holds the
    // gray scan's byte, kept as the ring keeps its lines, and zeros past it.
    ASSERT_EQ(SetUp(stage, qx::testing::CameraLayout({2, 2}, 3), 600, 600, 10), 0);
    // Each camera has six bytes here. Camera 0 passes 10 to 15 straight on; camera 1 gets back its
    // first ring line, which holds the gray scan's 2 and five bytes that read as zeros.
    FeedLine(stage, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, Last());
  }
  g_fpAlloc = nullptr;
  g_fpRealloc = nullptr;
  g_fpFree = nullptr;
  ASSERT_EQ(m_sink.Buffers().size(), 2u);
  EXPECT_EQ(m_sink.Buffers()[0].data, (std::vector<std::uint8_t>{3, 0}));
  EXPECT_EQ(m_sink.Buffers()[1].data, (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 15, 2, 0, 0, 0, 0, 0}));
}

TEST_F(CameraDelay, DelayBeyondItsRingIsRefusedAndNeverIndexed) {
  // Delays below half the lowest optical resolution (75 lines) get 100 ring lines; larger
  // ones the camera rows' distance (0 here) plus 128.
  Delays(0, 128);
  {
    CCalcCamDelay stage(&m_memory);
    Init(stage);
    EXPECT_EQ(stage.GetRingLines(1), 128) << "a delay equal to the ring passes";
    EXPECT_EQ(SetUp(stage, qx::testing::CameraLayout({2, 2}, 1), 600, 600, 10), 0);
  }
  Delays(0, 129);
  {
    CCalcCamDelay stage(&m_memory);
    EXPECT_EQ(RaisedEngineError([&] { Init(stage); }), "Camera delay values are too high!");
  }
  struct tCase {
    const char* name;
    int delay, dpi;
    eMemoryMode memory;
  };
  const tCase cases[] = {
      {"scaled past the ring", 60, 1200, eRegular},  // 120 lines, ring of 100
      {"no rings without memory", 3, 600, eZero},
  };
  for (const tCase& c : cases) {
    Delays(0, c.delay);
    CCalcCamDelay stage(&m_memory);
    // Initialisation must succeed here: 60 optical lines fit a ring of 100 and become 120 only
    // when the scan asks for 1200 dpi. Without rings even 3 lines are too many, but this too shows
    // only at set-up.
    Init(stage, false, c.memory);
    EXPECT_EQ(RaisedEngineError([&] { SetUp(stage, qx::testing::CameraLayout({2, 2}, 1), c.dpi, c.dpi, 10); }),
              "Camera delay values are too high!")
        << c.name;
  }
}

TEST_F(CameraDelay, CameraLineLongerThanItsRingLineIsRefused) {
  Delays(0, 3);
  CCalcCamDelay stage(&m_memory);
  Init(stage);
  // The limit is a camera's widest line in three colours; one pixel more is refused, even on a
  // stage that has just accepted a valid scan.
  const int widest = m_data->GetMaxNrPixels(1);
  EXPECT_EQ(SetUp(stage, qx::testing::CameraLayout({2, widest}, 3), 600, 600, 10), 0);
  EXPECT_EQ(RaisedEngineError([&] { SetUp(stage, qx::testing::CameraLayout({2, widest + 1}, 3), 600, 600, 10); }),
            "Camera line longer than its delay ring");
}

TEST_F(CameraDelay, PrecisionChangesAreRefused) {
  Delays(0, 3);
  for (bool input16 : {false, true}) {
    CCalcCamDelay stage(&m_memory);
    EXPECT_EQ(RaisedEngineError(
                  [&] { stage.Init(m_data.get(), input16, input16, !input16, eCalcNormal, false, eRegular); }),
              input16 ? "No downgrade 16/8 Bit modes done by CCalcCamDelay"
                      : "No upgrade 8/16 Bit modes done by CCalcCamDelay");
  }
}

}  // namespace
