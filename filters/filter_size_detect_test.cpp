/*
 * Drives both size detectors, their measuring stages and the front end that chooses between them,
 * and checks the edges, codes and forwarded lines they give. The page tests follow one path: a
 * page is drawn, from a SheetPageLayout or as raw byte lines, FeedPage sends it through a stage,
 * and the stage's result is compared with the known edges while the CaptureReceiver shows which
 * lines and calls came out. Version 4's arithmetic is also called directly on small lists and
 * bands. At the end the stages are described as contract cases, so that one shared suite runs over
 * them all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "filters/filter_auto_size_detect.h"
#include "filters/filter_size_detect4.h"
#include "filters/filter_size_detect5.h"
#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"
#include "testing/page_pattern.h"
#include "testing/sheet_page.h"
#include "testing/temp_dir.h"

namespace {

using QX::SizeDetectResult;
using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::PageHeader;
using qx::testing::SheetPage;
using qx::testing::SheetPageLayout;

std::string Describe(const SizeDetectResult& r) {
  return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
         std::to_string(r.bottom) + ", " + std::to_string(r.dpiX) + "x" + std::to_string(r.dpiY) +
         (r.found ? ", found)" : ", not found)");
}

// A page through a stage into a capture receiver.
QX::ImageTransferResult Play(QX::CFilter& stage, const SheetPage& page, CaptureReceiver& receiver) {
  // The receiver has to be in place before the page opens, because OpenPage is already passed on
  // to it.
  stage.SetReceiver(&receiver);
  return qx::testing::FeedPage(stage, page.Header(), page.AllLines());
}

// Sets both resolutions: the version 5 measuring stage takes pages already reduced to 100 dpi and
// refuses one with 200 dpi along the page.
QX::ImageTransferHeader Gray100(int width, int length) {
  QX::ImageTransferHeader header = PageHeader(QX::eColorDepthGray8, width, length);
  header.dpiX = header.dpiY = 100;
  return header;
}

// ---- Version 5 ----

// The settings the SDK scans with.
QX::SizeDetect5Settings ScanSettings() { return {QX::eEdgeTop, 8, 40, 8, 40}; }

struct TruthCase {
  int dpi;
  QX::ColorDepthType depth;
  double skew;
  bool strip, text, shadow;
};

// The scanner's dark border along the page, narrower than the cropped margin.
constexpr double kBorderStrip = 0.06;

// Compares the measured edges with the drawn ones in 100-dpi pixels. The sheet lies well inside
// the page: its left edge at 0.8 inch is column 80, so neither the 8 cropped columns nor the
// 20-pixel border rule can swallow it.
TEST(CFilterSizeDetect5Flatbed2017, FindsTheSheetEdgesWithinAPixelAt100Dpi) {
  const TruthCase cases[] = {
      {200, QX::eColorDepthGray8, 0.0, false, false, false}, {200, QX::eColorDepthRGB24, 0.7, false, true, false},
      {300, QX::eColorDepthGray8, 1.5, false, true, true},   {300, QX::eColorDepthRGB24, 0.0, true, false, true},
      {600, QX::eColorDepthGray8, 0.3, true, true, false},   {600, QX::eColorDepthRGB24, 1.0, false, false, false},
  };
  for (const TruthCase& c : cases) {
    SheetPageLayout layout;
    layout.dpi = c.dpi;
    layout.depth = c.depth;
    layout.skewDegrees = c.skew;
    // The strip of 0.06 inch is 6 pixels at 100 dpi, so cropping 8 columns removes it before it
    // could be measured as an edge.
    layout.borderStrip = c.strip ? kBorderStrip : 0.0;
    layout.text = c.text;
    layout.shadow = c.shadow;
    layout.pageWidth = 5.5;
    layout.pageLength = 6.0;
    layout.sheetLeft = 0.8;
    layout.sheetTop = 0.9;
    layout.sheetWidth = 3.9;
    layout.sheetLength = 4.1;
    const SheetPage page(layout);
    // Asked for at 100 dpi whatever the page's own resolution, since results are reported on that
    // scale.
    const auto truth = page.Truth(100);
    // Mask 0 measures all four edges; 2 is eEdgeTop, which keeps the top on the border, so it must
    // then be exactly 0.
    for (std::int32_t mask : {0, 2}) {
      QX::CFilterSizeDetect5Flatbed2017 detector;
      detector.m_settings = ScanSettings();
      detector.m_settings.edgeMask = mask;
      CaptureReceiver receiver;
      ASSERT_EQ(Play(detector, page, receiver).code, 0);
      const SizeDetectResult r = detector.GetResult();
      const std::string what = std::to_string(c.dpi) + " dpi depth " + std::to_string(c.depth) + " skew " +
                               std::to_string(c.skew) + " mask " + std::to_string(mask) + ": " + Describe(r) +
                               " truth " + std::to_string(truth.left) + " " + std::to_string(truth.top) + " " +
                               std::to_string(truth.right) + " " + std::to_string(truth.bottom);
      ASSERT_TRUE(r.found) << what;
      EXPECT_EQ(r.dpiX, 100);
      EXPECT_EQ(r.dpiY, 100);
      EXPECT_NEAR(r.left, truth.left, 1.0) << what;
      EXPECT_NEAR(r.right, truth.right, 1.0) << what;
      EXPECT_NEAR(r.bottom, truth.bottom, 1.0) << what;
      if (mask == 0) {
        EXPECT_NEAR(r.top, truth.top, 1.0) << what;
      } else {
        EXPECT_EQ(r.top, 0) << what;
      }
      // The reduced page goes on: gray, 100 dpi, cropped.
      ASSERT_FALSE(receiver.Headers().empty());
      EXPECT_EQ(receiver.Headers().back().colorDepth, QX::eColorDepthGray8);
      EXPECT_EQ(receiver.Headers().back().dpiX, 100);
      // The 16 columns are cropLeft and cropRight, 8 each: 1100 pixels at 200 dpi become 550, and
      // 534 after the crop.
      EXPECT_EQ(receiver.Headers().back().width, page.Width() * 100 / c.dpi - 16);
    }
  }
}

// A sheet running off the right of the page, and a blank page: the edge is the border
// of the whole page, not the border of the cropped image.
TEST(CFilterSizeDetect5Flatbed2017, AnEdgeOnTheCroppedBorderIsTheBorderOfThePage) {
  SheetPageLayout layout;
  layout.dpi = 100;
  layout.pageWidth = 4.0;
  layout.pageLength = 5.0;
  // Edges within 20 pixels of the cropped image's right and bottom border.
  layout.sheetLeft = 1.0;
  layout.sheetTop = 1.0;
  layout.sheetWidth = 2.8;
  layout.sheetLength = 3.5;
  for (bool blank : {false, true}) {
    // Giving the sheet the platen's brightness leaves no step to find. The page still counts as
    // measured, with every edge on the border.
    if (blank) layout.sheet = layout.platen;
    const SheetPage page(layout);
    QX::CFilterSizeDetect5Flatbed2017 detector;
    detector.m_settings = ScanSettings();
    CaptureReceiver receiver;
    ASSERT_EQ(Play(detector, page, receiver).code, 0);
    const SizeDetectResult r = detector.GetResult();
    // The sheet begins at column 100, so the platen column before it is 99.
    EXPECT_EQ(r.left, blank ? 0 : 99) << Describe(r);
    EXPECT_EQ(r.top, 0) << Describe(r);
    EXPECT_EQ(r.right, page.Width() - 1) << Describe(r);
    EXPECT_EQ(r.bottom, page.Length() - 1) << Describe(r);
    EXPECT_TRUE(r.found);
  }
}

// A lone bright pixel gives one vote in its window of 25 lines or 24 columns, far from the 13
// needed. The edges therefore fall back to the border, 0 to 79 across and 0 to 59 along, and found
// is still true.
TEST(CFilterSizeDetect5Flatbed2017Impl, ASingleStepIsNotConfirmed) {
  qx::testing::Lines lines(60, std::vector<std::uint8_t>(80, 100));
  lines[30][40] = 200;  // a step across in one line and along in one column
  QX::CFilterSizeDetect5Flatbed2017Impl impl;
  impl.m_iEdgeMask = 0;
  CaptureReceiver receiver;
  impl.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::FeedPage(impl, Gray100(80, 60), lines).code, 0);
  EXPECT_EQ(impl.GetResult(), (SizeDetectResult{0, 0, 79, 59, 100, 100, true}));
  // The measuring stage passes its input on without dropping a line.
  EXPECT_EQ(receiver.LineCount(), 60);
}

// A step is confirmed by more than 12 votes: of the 25 lines that vote on a step across,
// of the 24 columns that vote on a step along. Exactly 12 is not enough.
TEST(CFilterSizeDetect5Flatbed2017Impl, AStepNeedsMoreThanTwelveVotes) {
  struct Case {
    bool across;  // the step lies across the lines (a left or right edge)
    int votes;    // lines of every 25 (columns of every 24) that show it
    SizeDetectResult result;
  };
  const SizeDetectResult none{0, 0, 95, 119, 100, 100, true};  // no step: the whole page
  const Case cases[] = {{true, 12, none},
                        {true, 13, {40, 0, 41, 119, 100, 100, true}},
                        {false, 12, none},
                        {false, 13, {0, 40, 95, 80, 100, 100, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.across ? "across, " : "along, ") + std::to_string(c.votes));
    qx::testing::Lines lines(120, std::vector<std::uint8_t>(96, 100));
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 96; ++x) {
        // Across: columns 41 on are bright in `votes` lines of every 25. Along: lines 40 to
        // 79 are bright in `votes` columns of every 24.
        const bool bright = c.across ? x > 40 && y % 25 < c.votes : y >= 40 && y < 80 && x % 24 < c.votes;
        if (bright) lines[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = 200;
      }
    }
    QX::CFilterSizeDetect5Flatbed2017Impl impl;
    impl.m_iEdgeMask = 0;
    CaptureReceiver receiver;
    impl.SetReceiver(&receiver);
    ASSERT_EQ(qx::testing::FeedPage(impl, Gray100(96, 120), lines).code, 0);
    EXPECT_EQ(impl.GetResult(), c.result) << Describe(impl.GetResult());
  }
}

// The positions it reports: the platen column before the sheet and the one after it
// across, the sheet's first line and the platen line after it along.
TEST(CFilterSizeDetect5Flatbed2017Impl, ReportsTheStepsAroundASharpRectangle) {
  qx::testing::Lines lines(130, std::vector<std::uint8_t>(100, 60));
  for (int y = 30; y < 80; ++y) {
    for (int x = 30; x < 70; ++x) lines[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = 220;
  }
  QX::CFilterSizeDetect5Flatbed2017Impl impl;
  impl.m_iEdgeMask = 0;
  CaptureReceiver receiver;
  impl.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::FeedPage(impl, Gray100(100, 130), lines).code, 0);
  EXPECT_EQ(impl.GetResult(), (SizeDetectResult{29, 30, 70, 80, 100, 100, true})) << Describe(impl.GetResult());
}

// Pages the measuring windows do not fit give a code, never an exception or a read
// outside a line.
TEST(CFilterSizeDetect5Flatbed2017Impl, PagesSmallerThanItsWindowsGiveACode) {
  const std::int32_t invalid = QX::FilterErrorCode(1093);
  struct Row {
    int width, lines;
    std::int32_t open, close;
  };
  // Width is judged at OpenPage, the number of lines at ClosePage: 24 columns are refused at once
  // and 25 pass, while 48 lines fail at the close and 49 are enough.
  const Row rows[] = {
      {24, 60, invalid, 0}, {11, 60, invalid, 0}, {25, 48, 0, invalid}, {25, 49, 0, 0}, {200, 1, 0, invalid}};
  for (const Row& row : rows) {
    QX::CFilterSizeDetect5Flatbed2017Impl impl;
    CaptureReceiver receiver;
    impl.SetReceiver(&receiver);
    const auto code = qx::testing::FeedPage(impl, Gray100(row.width, row.lines),
                                            qx::testing::Lines(static_cast<std::size_t>(row.lines),
                                                               std::vector<std::uint8_t>(row.width, 50)))
                          .code;
    EXPECT_EQ(code, row.open != 0 ? row.open : row.close) << row.width << "x" << row.lines;
    EXPECT_EQ(impl.GetResult().found, row.open == 0 && row.close == 0) << row.width << "x" << row.lines;
    // A failed measurement keeps ClosePage from the receiver, so the stages behind do not take the
    // page as finished.
    EXPECT_EQ(receiver.Count(qx::testing::Call::ClosePage), row.open == 0 && row.close == 0 ? 1 : 0);
  }
  QX::CFilterSizeDetect5Flatbed2017Impl impl;
  CaptureReceiver receiver;
  impl.SetReceiver(&receiver);
  // Each of the two headers breaks one condition, gray depth or 100 dpi in both directions, and
  // leaves the rest valid.
  QX::ImageTransferHeader color = Gray100(100, 100);
  color.colorDepth = QX::eColorDepthRGB24;
  EXPECT_EQ(impl.OpenPage(color).code, invalid);
  color = Gray100(100, 100);
  color.dpiY = 200;
  EXPECT_EQ(impl.OpenPage(color).code, invalid);
  // Both refusals come before the header is passed on.
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
}

// 45 lines are 4 short of the 49 the measuring stage needs. The default settings crop nothing, so
// the line count alone makes the close fail, and the code comes back through the whole chain.
TEST(CFilterSizeDetect5Flatbed2017, AShortPageThroughTheFrontEndIsACodeAndNoResult) {
  SheetPageLayout layout;
  layout.dpi = 100;
  layout.pageWidth = 3.0;
  layout.pageLength = 0.45;  // 45 lines
  layout.sheetTop = 0.1;
  layout.sheetLength = 0.2;
  layout.sheetLeft = 0.5;
  layout.sheetWidth = 2.0;
  QX::CFilterSizeDetect5Flatbed2017 detector;
  CaptureReceiver receiver;
  EXPECT_EQ(Play(detector, SheetPage(layout), receiver).code, QX::FilterErrorCode(1093));
  EXPECT_FALSE(detector.GetResult().found);
  // The caller's CancelPage still reaches the end of the chain.
  EXPECT_EQ(detector.CancelPage().code, 0);
  EXPECT_EQ(receiver.Count(qx::testing::Call::CancelPage), 1);
  // The failed close did not reach the receiver, so the cancel is what ends the page there.
  EXPECT_EQ(receiver.Count(qx::testing::Call::ClosePage), 0);
}

// ---- Version 4 ----

using Impl4 = QX::CFilterSizeDetect4Deviation2016Impl;

// FindLargestArea2 looks for stretches above the threshold, here 1.5 against runs of 8.0. It
// reports the bounds of the longest, stop being the column after it, and returns how many are long
// enough: 40 columns count, 25 do not.
TEST(CFilterSizeDetect4Deviation2016Impl, SpansOfTheRangeLine) {
  struct Row {
    std::vector<std::pair<int, int>> runs;  // [from, to) at 8.0
    int start, stop, count;
  };
  const Row rows[] = {
      {{{100, 600}}, 100, 600, 1},
      {{{100, 125}}, 100, 125, 0},              // alone, the short run is the longest
      {{{100, 125}, {300, 340}}, 300, 340, 1},  // beside a longer one it is dropped
      {{{0, 200}}, 0, 200, 1},                  // high from column 0
      {{{700, 800}}, 700, 799, 1},              // a run to the last column stops there
      {{}, 0, 0, 0},
  };
  for (const Row& row : rows) {
    QX::CLine<float> line(800);
    for (auto [from, to] : row.runs) {
      for (int x = from; x < to; ++x) line[x] = 8.0f;
    }
    // Starting from -1 shows that the bounds are written even when nothing is found: the empty row
    // expects 0 and 0.
    int start = -1, stop = -1, count = -1;
    EXPECT_EQ(Impl4::FindLargestArea2(1.5f, &line, &start, &stop, &count), row.count);
    EXPECT_EQ(start, row.start) << row.start;
    EXPECT_EQ(stop, row.stop) << row.start;
  }
}

TEST(CFilterSizeDetect4Deviation2016Impl, ConsensusOfStartsAndStops) {
  // An even count averages the two middle values of the sorted list, (2 + 3) / 2. An empty list
  // gives -1 from GetMedian but 0 from GetMean, so the two need different checks.
  EXPECT_EQ(Impl4::GetMedian({4, 1, 3, 2}), 2.5f);
  EXPECT_EQ(Impl4::GetMedian({}), -1.0f);
  EXPECT_EQ(Impl4::GetMean({}), 0.0f);
  // Two clusters, 10 members high and 7 low, start side.
  Impl4::List values;
  for (int i = 0; i < 10; ++i) values.push_back(500 + i);
  for (int i = 0; i < 7; ++i) values.push_back(100 + i);
  Impl4::List out;
  bool found = false;
  // The two functions choose differently from the same input: Group3 returns the ten starts from
  // 500, Group2 the seven from 100. The second call gets the list the first one filled, so a size
  // of 7 also shows that it is replaced, not added to.
  Impl4::Group3(values, 15, 800, true, &out, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(out.front(), 500);
  Impl4::Group2(values, 15, 800, true, &out, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(out.front(), 100);
  // Every stop on the last column: the groups drop them all, the median of the list stays.
  EXPECT_EQ(Impl4::DetermineStop(Impl4::List(27, 799), 800, 300, 15), 799);
  EXPECT_EQ(Impl4::DetermineStart(Impl4::List(27, 100), 800, 300, 15), 100);
  // With no values to go by, the start falls back to the width and the stop to 0, so the start
  // lies past the stop.
  EXPECT_EQ(Impl4::DetermineStart({}, 800, 300, 15), 800);
  EXPECT_EQ(Impl4::DetermineStop({}, 800, 300, 15), 0);
  Impl4::List sizes;
  // The jumps from 3 to 50 and from 51 to 200 exceed 10 and begin new groups, which leaves groups
  // of 3, 2 and 1.
  Impl4::DetermineSubgroups({1, 2, 3, 50, 51, 200}, &sizes, 10);
  EXPECT_EQ(sizes, (Impl4::List{3, 2, 1}));
}

// DetermineMax turns a peak in the band into a page column. The band is 2 * 20 + 1 = 41 columns
// wide around the expected edge, so with 300 expected its column 0 is page column 280.
TEST(CFilterSizeDetect4Deviation2016Impl, RefinementPicksThePeakNearestTheExpectedEdge) {
  // A band of 41 columns whose lines step from dark to light at column 25: the local
  // deviation peaks around the step.
  QX::CLineArray<unsigned char> band(41, 51);
  for (int r = 0; r < 51; ++r) {
    for (int x = 0; x < 41; ++x) band.Line(r)[x] = x < 25 ? 40 : 220;
  }
  int out = 0;
  Impl4::DetermineMax(&band, 300, 20, &out);
  // The profile's peak lies a little right of the step (the trailing average), and the
  // shift of 2 brings it back: the step at band column 25 is page column 305.
  EXPECT_NEAR(out, 305, 1);
  // A monotone profile has no peak: the column of its maximum is taken.
  QX::CLineArray<unsigned char> ramp(41, 5);
  for (int r = 0; r < 5; ++r) {
    // Odd columns hold 6 * x and even ones 0, so the contrast grows to the right without a turning
    // point. The largest value, 6 * 39 = 234, still fits in a byte.
    for (int x = 0; x < 41; ++x) ramp.Line(r)[x] = static_cast<unsigned char>(x % 2 == 0 ? 0 : 6 * x);
  }
  Impl4::DetermineMax(&ramp, 20, 20, &out);
  EXPECT_GE(out, 30);
}

// One prescan; left and width place the sheet in inches, so 2.2 is column 220 at 100 dpi.
struct Prescan {
  int dpi;
  QX::ColorDepthType depth;
  double left, width;
};

// Only left and right are compared with the drawing. Top and bottom are the first and last line of
// the reduced page, even though the sheet starts half an inch down.
TEST(CFilterSizeDetect4Deviation2016, FindsTheLeftAndRightEdgesOfPrescans) {
  const Prescan cases[] = {
      {100, QX::eColorDepthGray8, 1.0, 5.0},
      {200, QX::eColorDepthRGB24, 2.2, 6.5},
      {300, QX::eColorDepthGray8, 0.6, 8.0},
  };
  for (const Prescan& c : cases) {
    SheetPageLayout layout;
    layout.dpi = c.dpi;
    layout.depth = c.depth;
    layout.pageWidth = 10.0;
    layout.pageLength = 4.0;
    layout.sheetLeft = c.left;
    layout.sheetWidth = c.width;
    layout.sheetTop = 0.5;
    layout.sheetLength = 5.0;  // the sheet runs on past the prescan
    layout.noise = 1;
    layout.text = true;
    const SheetPage page(layout);
    const auto truth = page.Truth(100);
    QX::CFilterSizeDetect4Deviation2016 detector;
    CaptureReceiver receiver;
    ASSERT_EQ(Play(detector, page, receiver).code, 0);
    const SizeDetectResult r = detector.GetResult();
    const std::string what = std::to_string(c.dpi) + " dpi: " + Describe(r) + " truth " + std::to_string(truth.left) +
                             " " + std::to_string(truth.right);
    ASSERT_TRUE(r.found) << what;
    EXPECT_NEAR(r.left, truth.left, 1.0) << what;
    EXPECT_NEAR(r.right - 1, truth.right, 1.0) << what;  // right is the column after the edge
    EXPECT_EQ(r.top, 0);
    const int lines = page.Length() * 100 / c.dpi;
    EXPECT_EQ(r.bottom, lines - 1) << what;
    EXPECT_EQ((std::pair{r.dpiX, r.dpiY}), (std::pair{100, 100}));
    // The reduced page and the marker line, white at the two edges on black.
    ASSERT_EQ(receiver.LineCount(), lines + 1) << what;
    // Index `lines` is one past the reduced page: after its 400 lines the marker is the 401st.
    const auto marker = receiver.Line(lines);
    EXPECT_EQ(marker[static_cast<std::size_t>(r.left)], 255);
    EXPECT_EQ(marker[static_cast<std::size_t>(r.right - 1)], 255);
    // All but two pixels are black, so left and right - 1 are the only marks.
    EXPECT_EQ(std::count(marker.begin(), marker.end(), 0), static_cast<long>(marker.size()) - 2);

    // With this flag the left edge is put at column 0 while the right one is measured as before. A
    // new receiver keeps the lines of the two runs apart.
    detector.m_bSideLoad = true;
    CaptureReceiver side;
    ASSERT_EQ(Play(detector, page, side).code, 0);
    EXPECT_EQ(detector.GetResult().left, 0);
    EXPECT_EQ(detector.GetResult().right, r.right);
  }
}

// At 100 dpi 38 columns are refused and 39 accepted. A uniform page has no edge to find, so left
// and right are only held to the page's limits, while the bottom and the line count are exact.
TEST(CFilterSizeDetect4Deviation2016, NarrowPagesAreRefusedAndUniformPagesStillGiveAResult) {
  QX::CFilterSizeDetect4Deviation2016 detector;
  CaptureReceiver receiver;
  detector.SetReceiver(&receiver);
  EXPECT_EQ(detector.OpenPage(Gray100(38, 10)).code, QX::FilterErrorCode(1036));
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  // 114 pixels at 300 dpi become 38 at 100.
  QX::ImageTransferHeader narrow = PageHeader(QX::eColorDepthGray8, 114, 30);
  narrow.dpiX = narrow.dpiY = 300;
  EXPECT_EQ(detector.OpenPage(narrow).code, QX::FilterErrorCode(1036));
  EXPECT_EQ(detector.CancelPage().code, 0);
  for (int lines : {2, 40}) {
    CaptureReceiver uniform;
    detector.SetReceiver(&uniform);
    const qx::testing::Lines page(static_cast<std::size_t>(lines), std::vector<std::uint8_t>(39, 90));
    ASSERT_EQ(qx::testing::FeedPage(detector, Gray100(39, lines), page).code, 0);
    const SizeDetectResult r = detector.GetResult();
    EXPECT_TRUE(r.found);
    EXPECT_GE(r.left, 0);
    EXPECT_LE(r.right, 39);
    EXPECT_EQ(r.bottom, lines - 1);
    EXPECT_EQ(uniform.LineCount(), lines + 1);
  }
}

TEST(CFilterSizeDetect4Deviation2016Impl, DebugDumpsOnlyWhenSwitchedOn) {
  qx::testing::TempDir folder;
  // File names are appended to this path as it stands, so the slash has to be part of it.
  const std::string log = folder.Path().string() + "/";
  // These settings leave dumping off. The folder is checked before the calls further down, which
  // write their files into it.
  Impl4::Test(QX::CSizeDetectIni(log));
  Impl4::LogData(1.5f, "Value", QX::CSizeDetectIni(log));
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
  const QX::CSizeDetectIni on(log, false, "", true, "");
  Impl4::Test(on);
  Impl4::LogData(1.5f, "Value", on);
  Impl4::LogData(std::vector<int>{3, 4}, "Ints", on);
  const std::string deviation = qx::testing::TempDir::Read(log + "CPP_Test_std_001.txt");
  // Only the beginning is compared: an empty line, then an index and a value on each row.
  EXPECT_EQ(deviation.substr(0, 13), "\n0, 0\n1, 1.58");
  EXPECT_EQ(qx::testing::TempDir::Read(log + "CPP_Value_001.txt"), "1.5\n");
  EXPECT_EQ(qx::testing::TempDir::Read(log + "CPP_Ints_001.txt"), "3\n4\n");
  EXPECT_EQ(qx::testing::TempDir::Read(log + "CPP_Test_input_001.txt").substr(0, 26), "\n0 , 0 0 0 0 0 0 0 0 0 0\n1");
  EXPECT_FALSE(qx::testing::TempDir::Read(log + "CPP_Test_movstd_001.txt").empty());
}

// ---- Front end ----

TEST(CFilterAutoSizeDetect, RefusesAnUnknownVersion) {
  QX::CFilterAutoSizeDetect front;
  CaptureReceiver receiver;
  front.SetReceiver(&receiver);
  // 3 and 6 are the neighbours of the supported 4 and 5. Each refusal leaves the result at its
  // default.
  for (int version : {0, 3, 6}) {
    front.m_options.version = version;
    EXPECT_EQ(front.OpenPage(Gray100(100, 100)).code, QX::FilterErrorCode(1034));
    EXPECT_EQ(front.result, SizeDetectResult{});
  }
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  EXPECT_EQ(front.CancelPage().code, 0);  // no page open
  // Without an open page the line calls still answer: a null line, and code 1017 for a submit.
  EXPECT_EQ(front.GetLine(), nullptr);
  EXPECT_EQ(front.SubmitLine().code, QX::FilterErrorCode(1017));
}

// Offsets are in inches, so 0.25 at 100 dpi is 25 lines. Each version plays the page first without
// offsets, and the shift is checked against that result, not against the drawn sheet.
TEST(CFilterAutoSizeDetect, ShiftsTopAndBottomByTheOffsets) {
  EXPECT_EQ(QX::CFilterAutoSizeDetect::TopShift(0.25f, 100), 25);
  EXPECT_EQ(QX::CFilterAutoSizeDetect::BottomShift(0.25f, 100), 25);
  // A negative offset does not mirror a positive one: -0.1 inch gives -9 lines, not -10.
  EXPECT_EQ(QX::CFilterAutoSizeDetect::TopShift(-0.1f, 100), -9);
  SheetPageLayout layout;
  layout.dpi = 200;
  layout.pageWidth = 5.0;
  layout.pageLength = 6.0;
  const SheetPage page(layout);
  for (int version : {4, 5}) {
    QX::CFilterAutoSizeDetect front;
    front.m_options.version = version;
    front.m_options.version5 = ScanSettings();
    CaptureReceiver plain;
    ASSERT_EQ(Play(front, page, plain).code, 0);
    const SizeDetectResult unshifted = front.result;
    ASSERT_TRUE(unshifted.found);
    front.m_options.topOffset = 0.25f;
    front.m_options.bottomOffset = 0.25f;
    CaptureReceiver shifted;
    ASSERT_EQ(Play(front, page, shifted).code, 0);
    // Positive offsets move both edges inward. In version 5 the top is masked and therefore 0, and
    // it is shifted to 25 all the same.
    EXPECT_EQ(front.result.top, unshifted.top + 25) << version;
    EXPECT_EQ(front.result.bottom, unshifted.bottom - 25) << version;
    EXPECT_EQ(front.result.left, unshifted.left) << version;
    // Version 4 passes the reduced page and its marker line on; version 5 the cropped page.
    EXPECT_EQ(shifted.LineCount(), version == 4 ? 601 : 600 - 80) << version;
  }
}

// 30 lines are fewer than the 49 version 5 needs, so the close fails and the page stays open for
// the caller to cancel. The first CancelPage reaches the receiver; the second finds nothing open
// and must not reach it again.
TEST(CFilterAutoSizeDetect, AFailedCloseStillReportsTheDetectorsResultAndCancelsTheChain) {
  QX::CFilterAutoSizeDetect front;
  front.m_options.version = 5;
  CaptureReceiver receiver;
  front.SetReceiver(&receiver);
  const qx::testing::Lines short_(30, std::vector<std::uint8_t>(60, 40));
  EXPECT_EQ(qx::testing::FeedPage(front, Gray100(60, 30), short_).code, QX::FilterErrorCode(1093));
  EXPECT_FALSE(front.result.found);
  EXPECT_EQ(front.CancelPage().code, 0);
  EXPECT_EQ(receiver.Count(qx::testing::Call::CancelPage), 1);
  EXPECT_EQ(front.CancelPage().code, 0);  // nothing open any more
  EXPECT_EQ(receiver.Count(qx::testing::Call::CancelPage), 1);
}

// ---- The shared contract ----

QX::ImageTransferHeader Refused100(int width) {
  // 60 lines are enough for each detector here, so the width alone gets the page refused.
  QX::ImageTransferHeader header = Gray100(width, 60);
  return header;
}

qx::testing::FilterContractCase Version5Case() {
  return {"Version5",
          [] {
            auto stage = std::make_unique<QX::CFilterSizeDetect5Flatbed2017>();
            // The values are the edge mask, 2 for the top, and four margins of 2. The accepted
            // page shrinks from 64 by 60 to 60 by 56, still above 25 by 49, while a width of 20
            // leaves 16 and is refused.
            stage->m_settings = {2, 2, 2, 2, 2};
            return std::unique_ptr<QX::CFilter>(std::move(stage));
          },
          Gray100(64, 60),
          60,
          Refused100(20),
          1093};
}

// 24 columns are one short of what the measuring stage accepts.
qx::testing::FilterContractCase Version5ImplCase() {
  return {"Version5Measure", [] { return std::unique_ptr<QX::CFilter>(new QX::CFilterSizeDetect5Flatbed2017Impl); },
          Gray100(64, 60),   60,
          Refused100(24),    1093};
}

// The accepted page is in colour at 200 dpi, so the contract also runs through the reduction: 128
// columns become 64.
qx::testing::FilterContractCase Version4Case() {
  QX::ImageTransferHeader page = PageHeader(QX::eColorDepthRGB24, 128, 20);
  page.dpiX = page.dpiY = 200;
  return {"Version4",     [] { return std::unique_ptr<QX::CFilter>(new QX::CFilterSizeDetect4Deviation2016); },
          page,           20,
          Refused100(38), 1036};
}

qx::testing::FilterContractCase Version4ImplCase() {
  return {"Version4Core",  [] { return std::unique_ptr<QX::CFilter>(new QX::CFilterSizeDetect4Deviation2016Impl); },
          Gray100(64, 20), 20,
          Refused100(38),  1036};
}

// The front end hands on the refusal of the detector it chose, so the refused width and the code
// depend on the version.
qx::testing::FilterContractCase AutoCase(int version) {
  return {"Auto" + std::to_string(version),
          [version] {
            // The version is captured by value, because the factory runs after AutoCase has
            // returned.
            auto stage = std::make_unique<QX::CFilterAutoSizeDetect>();
            stage->m_options.version = version;
            return std::unique_ptr<QX::CFilter>(std::move(stage));
          },
          Gray100(64, 60),
          60,
          Refused100(version == 4 ? 38 : 24),
          version == 4 ? 1036 : 1093};
}

// Googletest needs distinct names for the parameters, which is why AutoCase puts the version into
// its name.
INSTANTIATE_TEST_SUITE_P(SizeDetect, FilterContract,
                         ::testing::Values(Version5Case(), Version5ImplCase(), Version4Case(), Version4ImplCase(),
                                           AutoCase(4), AutoCase(5)),
                         qx::testing::FilterContractName);

}  // namespace
