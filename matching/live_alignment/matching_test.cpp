/*
 * Checks the matcher on synthetic scans whose displacement between cameras is known in advance.
 * FakeStage supplies the geometry and the ring, and its Feed plays the part of the scan loop,
 * adding a row, processing it and advancing the iterators. The tests then read the ring's records,
 * the first-row markers or the debug files. Some call the window functions or the match search
 * directly instead of feeding rows. The fixture writes settings that keep the matcher serial, and
 * tests needing workers or debug output replace them before Initialize reads them.
 */
#include "matching/live_alignment/matching.h"

#include <tiffio.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/port_thread.h"
#include "testing/settings_folders.h"
#include "testing/slipping_cameras.h"
#include "testing/thread_callback.h"

namespace {

using namespace LiveAlignment;
using qx::testing::tSlippingCameras;

// The stage as the matcher sees it: geometry, ring and cameras of a synthetic scan.
class FakeStage : public AlignmentStage {
 public:
  // The scan is copied, so a temporary can be passed in. Neighbouring cameras share one boundary,
  // which makes one boundary fewer than cameras.
  FakeStage(const tSlippingCameras& scan, int dpi) : m_Scan(scan), m_Dpi(dpi) {
    m_Ring.Initialize(275, scan.RowPixels(), 3, scan.Cameras());
    m_Ring.SetCurrentNumberOfChannels(scan.layout.colours);
    m_Ring.SetCurrentRowLength(scan.RowPixels());
    for (int c = 0; c < scan.Cameras(); ++c) {
      m_Cameras.emplace_back(c * scan.PixelsPerCamera(), scan.PixelsPerCamera(), scan.layout.colours);
    }
    for (int b = 0; b + 1 < scan.Cameras(); ++b) {
      m_Boundaries.emplace_back(b, scan.PixelCounts(), scan.LeftPixels(), scan.RightPixels());
    }
  }
  int GetCurrentDpi() const override { return m_Dpi; }
  int GetNumberOfCameras() const override { return m_Scan.Cameras(); }
  int GetNumberOfBoundaries() const override { return m_Scan.Cameras() - 1; }
  const std::vector<Camera>& GetCameras() const override { return m_Cameras; }
  const BoundaryInfo& GetBoundaryMetrics(int b) const override { return m_Boundaries.at(static_cast<std::size_t>(b)); }
  CircularImageBuffer& GetImageBuffer() override { return m_Ring; }
  bool IsParallelProcessingEnabled() const override { return false; }

  // Adds rows [from, to) of the scan and runs the matcher on each; `edit` may change a
  // row before it enters the ring.
  void Feed(Matching& matching, int from, int to,
            const std::function<void(std::vector<std::uint8_t>&)>& edit = nullptr) {
    // The order is part of the matcher's contract: ProcessRow expects the new row to be in the
    // ring already, and the iterators move on only afterwards. Rows are taken by number, so a
    // second call can continue where the first stopped.
    for (int r = from; r < to; ++r) {
      std::vector<std::uint8_t> row = m_Scan.Row(r);
      if (edit) edit(row);
      m_Ring.AddRow(m_Cameras, m_Boundaries, row.data());
      matching.ProcessRow();
      matching.IncrementIterators();
    }
  }

  // Returns copies, from the ring's end row up to its start row, so they outlive the stage. Rows
  // the ring has already dropped are not included.
  std::vector<BoundaryRowRecord> HeldRecords(int b) {
    std::vector<BoundaryRowRecord> records;
    for (int r = m_Ring.GetEndRowNumber(); r <= m_Ring.GetStartRowNumber(); ++r) records.push_back(*m_Ring.Record(r, b));
    return records;
  }

 private:
  tSlippingCameras m_Scan;
  int m_Dpi;
  CircularImageBuffer m_Ring;
  std::vector<Camera> m_Cameras;
  std::vector<BoundaryInfo> m_Boundaries;
};

class LiveAlignmentMatching : public ::testing::Test {
 protected:
  void SetUp() override { m_Settings.WriteFixedIni("[PARALLEL]\nPARALLEL_LA_MATCH=0\n"); }
  qx::testing::ScopedSettingsFolders m_Settings;
};

// The right camera sees the document 2.5 rows late: its content lies 2.5 rows further down.
tSlippingCameras LateRightCamera(double rows, int cameras = 2) {
  // The shift grows with the camera number, so each boundary sees the same relative displacement:
  // with three cameras and 2 rows the shifts are 0, -2 and -4. A negative shift here corresponds
  // to a positive measured offset.
  tSlippingCameras scan;
  scan.layout = tSlippingCameras::DefaultLayout(cameras);
  scan.shift = [rows](int camera, int) { return -rows * camera; };
  return scan;
}

TEST_F(LiveAlignmentMatching, ConstantsFollowTheResolution) {
  // At 100 dpi the tile height is 11 / 6, truncated to 1, while a V2 search range of 53 / 6 is cut
  // to 8 and raised to 9. The tile width is not made odd, hence 8, 25 and 50. The 1200 dpi row
  // expects the 600 dpi lengths because resolution is capped there.
  struct tCase {
    unsigned dpi;
    bool v2;
    int th, tw, sr, wsw, lpw;
  } cases[] = {{100, false, 1, 8, 5, 9, 17},    {100, true, 1, 8, 9, 7, 13},      {300, false, 5, 25, 13, 25, 51},
               {300, true, 5, 25, 27, 23, 37},  {600, false, 11, 50, 25, 51, 101}, {1200, true, 11, 50, 53, 47, 73}};
  for (const tCase& c : cases) {
    tSlippingCameras scan;
    FakeStage stage(scan, static_cast<int>(c.dpi));
    Matching matching;
    matching.Initialize(&stage, &stage.GetImageBuffer(), false, c.v2);
    const Matching::tConstants& k = matching.Constants();
    EXPECT_EQ(k.TILE_HEIGHT, c.th) << c.dpi;
    EXPECT_EQ(k.TILE_WIDTH, c.tw) << c.dpi;
    EXPECT_EQ(k.SEARCH_RANGE, c.sr) << c.dpi;
    EXPECT_EQ(k.WEIGHTED_SMOOTHING_WINDOW, c.wsw) << c.dpi;
    EXPECT_EQ(k.LOWPASS_FILTER_WINDOW, c.lpw) << c.dpi;
    EXPECT_EQ(k.MATCH_THRESHOLD, c.v2 ? 20.0f : 5.0f);
  }
}

TEST_F(LiveAlignmentMatching, BlackmanWindowMatchesTheDoubleModel) {
  for (int n : {9, 101, 200}) {
    std::vector<float> window;
    Matching::GenerateBlackmanWindow(window, n, 0.16f);
    ASSERT_EQ(window.size(), static_cast<std::size_t>(n));
    const double pi = 3.14159265358979323846;
    // The sum is gathered before normalising and then serves as the divisor of the model, so the
    // second loop checks the shape as well as the total.
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      const double model = 0.42 - 0.5 * std::cos(2 * pi * i / (n - 1)) + 0.08 * std::cos(4 * pi * i / (n - 1));
      EXPECT_NEAR(window[i], model, 1e-6) << n << " " << i;
      sum += window[i];
    }
    Matching::NormalizeSum(window);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(window[i], (0.42 - 0.5 * std::cos(2 * pi * i / (n - 1)) +
                                                         0.08 * std::cos(4 * pi * i / (n - 1))) / sum, 1e-6);
  }
}

TEST_F(LiveAlignmentMatching, MeasuresAShiftOfTwoAndAHalfRowsInBothVersions) {
  struct tCase {
    bool v2;
    int channels;
  } cases[] = {{false, 1}, {true, 1}, {false, 3}};
  for (const tCase& c : cases) {
    const bool v2 = c.v2;
    const int channels = c.channels;
    tSlippingCameras scan = LateRightCamera(2.5);
    scan.layout.colours = channels;
    FakeStage stage(scan, 600);
    Matching matching;
    // SSE is switched on for the three-channel case alone, so both difference routines are used.
    matching.Initialize(&stage, &stage.GetImageBuffer(), channels == 3, v2);
    // 200 rows are just enough: the low-pass step starts at row 184 in V1 and at row 180 in V2,
    // leaving 16 and 20 filtered rows. The tolerance of 0.125 is one up-sampled step, 1 / 8 of a
    // row.
    stage.Feed(matching, 0, 200);
    ASSERT_GE(matching.FirstLowPassRow(), 0) << "v2 " << v2;
    int matched = 0, filtered = 0;
    for (const BoundaryRowRecord& r : stage.HeldRecords(0)) {
      // V2 turns down a match whose valley jumps between the two rows around 2.5
      // (distance weighting); what it accepts must be right.
      if (r.matched && r.confidence > 0.0f) {
        ++matched;
        EXPECT_NEAR(r.offset, 2.5f, 0.125f) << "v2 " << v2 << " channels " << channels;
      }
      if (r.filteredDone) {
        ++filtered;
        EXPECT_NEAR(r.filtered, 2.5f, 0.125f) << "v2 " << v2 << " channels " << channels;
      }
    }
    EXPECT_GT(matched, 60);
    EXPECT_GT(filtered, 10);
  }
}

// A profile of `n` samples at 100 with the given dips.
std::vector<float> Profile(int n, std::initializer_list<std::pair<int, float>> dips) {
  std::vector<float> p(static_cast<std::size_t>(n), 100.0f);
  for (const auto& [at, value] : dips) p[static_cast<std::size_t>(at)] = value;
  return p;
}

TEST_F(LiveAlignmentMatching, BestMatchRulesOfBothVersions) {
  struct tCase {
    const char* name;
    bool v2;
    std::vector<float> profile;
    bool accepted;
    // Offsets are sample minus half the range, 12 for 25 samples and 26 for 53. The V1 dip at 16
    // gives 4. The equal V2 valleys both score about 21.2, and as a later one must score strictly
    // higher, sample 11 stays and gives -15.
    float offset;
  } cases[] = {
      {"V1 flat", false, Profile(25, {}), false, 0},
      {"V2 flat", true, Profile(53, {}), false, 0},
      {"V1 prefers the dip nearer no displacement", false, Profile(25, {{6, 40}, {16, 40}}), true, 4.0f},
      {"V1 minimum at the first sample has no left neighbour", false, Profile(25, {{0, 0}}), false, 0},
      {"V2 equal valleys: the earlier wins", true, Profile(53, {{10, 50}, {11, 30}, {12, 50}, {30, 50}, {31, 30},
                                                                {32, 50}}),
       true, 11.0f - 26.0f},
      {"V2 valleys touching the ends are ignored", true, Profile(53, {{0, 10}, {1, 10}, {51, 10}, {52, 10}}), false,
       0},
  };
  for (const tCase& c : cases) {
    tSlippingCameras scan;
    FakeStage stage(scan, 600);
    Matching matching;
    matching.Initialize(&stage, &stage.GetImageBuffer(), false, c.v2);
    // No row has been fed, so the ring has no match row to write to, and a fresh matcher has no
    // last match, which leaves the V2 distance weighting out.
    const Matching::tMatch m = matching.LocateBestMatchSubPixelVersion(c.profile, 0);
    EXPECT_EQ(m.accepted, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_NEAR(m.offset, c.offset, 0.125f) << c.name;
    }
  }
}

TEST_F(LiveAlignmentMatching, ShortScansAndLowResolutionsAcceptNothingAndStayFinite) {
  // Two different reasons for finding nothing. At 600 dpi 34 rows fall one short of the 35 that V1
  // needs and further short of the 63 for V2, so the match step does not run. At 100 and 60 dpi it
  // runs, but tiles one row high give flat zero profiles that are rejected.
  struct tCase {
    int dpi;
    int rows;
    bool matchSteps;
  } cases[] = {{600, 34, false}, {100, 200, true}, {60, 200, true}};
  for (const tCase& c : cases) {
    for (bool v2 : {false, true}) {
      FakeStage stage(LateRightCamera(1.0), c.dpi);
      Matching matching;
      matching.Initialize(&stage, &stage.GetImageBuffer(), false, v2);
      stage.Feed(matching, 0, c.rows);
      EXPECT_EQ(matching.FirstMatchRow() >= 0, c.matchSteps) << c.dpi;
      for (const BoundaryRowRecord& r : stage.HeldRecords(0)) {
        EXPECT_EQ(r.offset, 0.0f) << c.dpi;
        EXPECT_EQ(r.confidence, 0.0f) << c.dpi;
        EXPECT_EQ(r.smoothed, 0.0f) << c.dpi;
        EXPECT_EQ(r.filtered, 0.0f) << c.dpi;
      }
    }
  }
}

TEST_F(LiveAlignmentMatching, TilesWiderThanTheRowStayInsideIt) {
  tSlippingCameras scan = LateRightCamera(1.0);
  scan.layout = tSlippingCameras::DefaultLayout(2, 20, 4);  // a 40-pixel row; the tiles are 48 wide at 600 dpi
  for (bool v2 : {false, true}) {
    FakeStage stage(scan, 600);
    Matching matching;
    matching.Initialize(&stage, &stage.GetImageBuffer(), true, v2);
    // 120 rows reach the match step in both versions, which starts at row 34 in V1 and at row 62
    // in V2.
    EXPECT_NO_THROW(stage.Feed(matching, 0, 120));
    EXPECT_GE(matching.FirstMatchRow(), 0);
  }
}

// Three cameras; camera 2 shows a blank strip, so boundary 1 never matches while
// boundary 0 does. Each boundary holds only its own values, serial and parallel alike
// (at 300 dpi, whose shorter windows keep the scan short).
TEST_F(LiveAlignmentMatching, ParallelBoundariesKeepToTheirOwnRecords) {
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  tSlippingCameras scan = LateRightCamera(2.0, 3);
  auto blank = [&](std::vector<std::uint8_t>& row) {
    std::fill(row.begin() + 2 * scan.PixelsPerCamera(), row.end(), 128);
  };
  std::vector<std::vector<BoundaryRowRecord>> results;
  // The same scan runs serially and then with one worker for each of the two boundaries. Checks
  // inside the loop must stay EXPECT: an ASSERT would return from the test with the thread
  // callback still installed.
  for (const char* ini : {"[PARALLEL]\nPARALLEL_LA_MATCH=0\n", "[PARALLEL]\nPARALLEL_LA_MATCH=1\n"}) {
    m_Settings.WriteFixedIni(ini);
    FakeStage stage(scan, 300);
    Matching matching;
    matching.Initialize(&stage, &stage.GetImageBuffer(), true, true);
    EXPECT_EQ(matching.Workers().size(), std::string(ini).find("=1") != std::string::npos ? 2u : 0u);
    // In V2 at 300 dpi the low-pass step starts at row 88, so 110 rows leave 22 filtered ones.
    stage.Feed(matching, 0, 110, blank);
    EXPECT_GE(matching.FirstLowPassRow(), 0);
    for (const BoundaryRowRecord& r : stage.HeldRecords(1)) {
      EXPECT_FALSE(r.offset != 0.0f || r.smoothed != 0.0f || r.filtered != 0.0f);
    }
    results.push_back(stage.HeldRecords(0));
  }
  CPortThread::SetCallBacks(nullptr);
  ASSERT_EQ(results[0].size(), results[1].size());
  // Compared for exact equality, since each boundary does the same arithmetic on its own state
  // whichever thread runs it.
  for (std::size_t i = 0; i < results[0].size(); ++i) {
    EXPECT_EQ(results[0][i].filtered, results[1][i].filtered) << i;
    if (results[0][i].filteredDone) {
      EXPECT_NEAR(results[0][i].filtered, 2.0f, 0.125f);
    }
  }
}

TEST_F(LiveAlignmentMatching, DebugImageOpensInLibtiffAndEndsWithTheScan) {
  m_Settings.WriteFixedIni("[PARALLEL]\nPARALLEL_LA_MATCH=0\n[LOGGING]\nLOG_LIVE_ALIGNMENT=1\n");
  FakeStage stage(LateRightCamera(2.5), 600);
  Matching matching;
  matching.Initialize(&stage, &stage.GetImageBuffer(), false, false);
  ASSERT_TRUE(matching.IsLogging());
  stage.Feed(matching, 0, 100);  // match steps from row 34 on: 66 lines
  matching.Close();
  EXPECT_FALSE(matching.IsLogging());

  const std::string tif = m_Settings.FixedFolder() + "/LA.tif";
  TIFF* file = TIFFOpen(tif.c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 0;
  TIFFGetField(file, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(file, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(file, TIFFTAG_SAMPLESPERPIXEL, &samples);
  EXPECT_EQ(width, 2u * 25 + 9);
  EXPECT_EQ(height, 66u);
  EXPECT_EQ(samples, 3);
  std::vector<unsigned char> line(TIFFScanlineSize(file));
  ASSERT_EQ(TIFFReadScanline(file, line.data(), 65), 1);
  EXPECT_EQ(line[(25 + 1 + 12) * 3 + 1], 128);              // no displacement: mid-gray
  EXPECT_EQ(line[(25 + 1 + 12 + 3) * 3 + 0], 255);          // the match, n(2.5 + 12) = 15
  TIFFClose(file);

  std::ifstream text(m_Settings.FixedFolder() + "/LA.txt");
  int lines = 0;
  for (std::string l; std::getline(text, l); ++lines) {
    // One boundary with 25 values has 24 tabs and no bar.
    EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 24);
  }
  EXPECT_EQ(lines, 66);

  // A scan after a quick set-up writes no debug output.
  matching.Reset();
  stage.GetImageBuffer().Reset();
  EXPECT_NO_THROW(stage.Feed(matching, 0, 60));
  std::ifstream again(m_Settings.FixedFolder() + "/LA.txt");
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>(), '\n'), 66);
}

}  // namespace
