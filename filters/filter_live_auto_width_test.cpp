/*
 * Tests the live width stage by driving synthetic scanned pages through it into a recording
 * receiver. A test sets the band in inches, opens a page, feeds lines and then compares the
 * recorded calls, headers and line bytes with a cut worked out from the same page. That cut uses
 * the stage's own detection result and edge arithmetic, so the page tests check timing, offsets
 * and replay, while the arithmetic is pinned separately with fixed numbers. The last part
 * registers the stage with the shared filter contract suite.
 */
#include "filters/filter_live_auto_width.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"
#include "testing/page_pattern.h"
#include "testing/sheet_page.h"

namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::Lines;
using qx::testing::SheetPage;
using qx::testing::SheetPageLayout;

// A gray page at 200 dpi, 4 inches wide, with a sheet from 0.5 to 3.5 inches across
// its whole length: the detector finds it well inside the page.
SheetPage Page(double lengthInches) {
  SheetPageLayout layout;
  layout.dpi = 200;
  layout.pageWidth = 4.0;
  layout.pageLength = lengthInches;
  layout.sheetLeft = 0.5;
  layout.sheetWidth = 3.0;
  // The sheet starts an inch above the page and ends an inch below it, so a band anywhere on the
  // page sees the left and right sheet edges and no top or bottom edge. At 200 dpi those side
  // edges lie near pixels 100 and 700 of 800.
  layout.sheetTop = -1.0;
  layout.sheetLength = lengthInches + 2.0;
  layout.noise = 1;
  layout.text = true;
  return SheetPage(layout);
}

// The stage as the driver layer sets it: version 4 detection.
void SetBand(QX::CFilterLiveAutoWidth& stage, float start, float stop) {
  // Must run before OpenPage, which copies the options for the page; a later change has no effect
  // until the next page. The margin stays 0 unless a test sets it.
  stage.m_options.bandStart = start;
  stage.m_options.bandStop = stop;
  stage.m_options.sizeDetect.version = 4;
}

// The lines `first` .. `first + count - 1` of `page`, each cut to the stage's detected
// width: what the receiver must get.
Lines Expected(const QX::CFilterLiveAutoWidth& stage, const SheetPage& page, int first, int count) {
  // Call this after the band has been measured, since DetectedSize() holds the result of the last
  // detection. EdgeGaps reads the width and dpiX of the header but not its length, so the page's
  // own header also serves the cases that announce another length.
  std::int32_t left = 0;
  std::int32_t right = 0;
  QX::CFilterLiveAutoWidth::EdgeGaps(stage.DetectedSize(), page.Header(), stage.m_options.margin, left, right);
  // Negative gaps would mean a border, and the iterators below would then step outside the line.
  EXPECT_GE(left, 0);
  EXPECT_GE(right, 0);
  const Lines all = page.AllLines();
  Lines cut;
  for (int y = first; y < first + count; ++y) {
    const auto& line = all[static_cast<std::size_t>(y)];
    // Gaps count pixels; they can be used as byte offsets because the page is 8-bit gray.
    cut.emplace_back(line.begin() + left, line.end() - right);
  }
  return cut;
}

// Copies the recorded lines into the same shape as Expected(), so one comparison covers line
// count, width and content.
Lines Received(const CaptureReceiver& receiver) {
  Lines lines;
  for (int i = 0; i < receiver.LineCount(); ++i) lines.push_back(receiver.Line(i));
  return lines;
}

TEST(CFilterLiveAutoWidth, OpensTheReceiverWhenTheBandIsCompleteAndReplaysItFirst) {
  const SheetPage page = Page(1.5);  // 300 lines
  const Lines lines = page.AllLines();
  QX::CFilterLiveAutoWidth stage;
  SetBand(stage, 0.5f, 1.0f);
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(page.Header()).code, 0);
  for (int y = 0; y < 300; ++y) {
    // GetLine() has to be asked again for each line: the stage moves its pointer through the band
    // buffer while it detects, then goes back to the first slot.
    std::memcpy(stage.GetLine(), lines[static_cast<std::size_t>(y)].data(), lines[0].size());
    ASSERT_EQ(stage.SubmitLine().code, 0) << y;
    if (y == 198) {
      EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
    } else if (y == 199) {
      EXPECT_EQ(receiver.Count(Call::OpenPage), 1);
      EXPECT_EQ(receiver.LineCount(), 100);  // lines 100 .. 199
    }
  }
  ASSERT_EQ(stage.Flush().code, 0);
  ASSERT_EQ(stage.ClosePage().code, 0);

  const QX::SizeDetectResult& size = stage.DetectedSize();
  ASSERT_TRUE(size.found);
  EXPECT_EQ(size.dpiX, 100);
  EXPECT_GT(size.left, 0);  // the detector found something narrower than the page
  // The result is in the detector's 100 dpi pixels, where the 4 inch page is 400 wide.
  EXPECT_LT(size.right, 400);
  EXPECT_EQ(receiver.Headers().at(0).length, 200);
  EXPECT_EQ(receiver.Headers().at(0).width, static_cast<int>(Expected(stage, page, 0, 1)[0].size()));
  EXPECT_EQ(Received(receiver), Expected(stage, page, 100, 200));
  // The single Flush is the caller's own. ClosePage adds one only when the page ends while
  // detection is still running.
  EXPECT_EQ(receiver.Summary(), "OpenPage Line*200 Flush ClosePage");
}

// One band and page length with the part that must come out. At 200 dpi a start of 0.5 gives first
// = 100, and a 300 line page leaves count = 200.
struct BandCase {
  const char* what;
  float start, stop;
  double pageInches;
  int announced;  // the header's length; 0: open
  int first;      // the first page line the receiver gets
  int count;      // lines the receiver gets (and the length it is told, when known)
};

TEST(CFilterLiveAutoWidth, ThePageStartsAtTheBandStartAndHasTheLengthItAnnounces) {
  const BandCase cases[] = {
      {"band 0.5 .. 1.0", 0.5f, 1.0f, 1.5, 300, 100, 200},
      {"open length", 0.5f, 1.0f, 1.5, 0, 100, 200},
      {"empty band", 0.5f, 0.5f, 1.5, 300, 100, 200},
      {"no offset", 0.0f, 1.0f, 1.5, 300, 0, 300},
      // A requested top offset beyond 0.5 inch: the driver's band start lies after the
      // band stop. The page starts at the offset, never at the band stop.
      {"start after stop", 1.2f, 1.0f, 1.5, 300, 240, 60},
      {"start after stop, open length", 1.2f, 1.0f, 1.5, 0, 240, 60},
      // A page that ends inside the band is measured on what it has and sent whole.
      {"short page", 0.5f, 1.0f, 0.8, 160, 100, 60},
      {"short page, open length", 0.5f, 1.0f, 0.8, 0, 100, 60},
      {"short page before the start", 0.5f, 1.0f, 0.4, 80, 0, 0},
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SheetPage page = Page(c.pageInches);
    QX::ImageTransferHeader header = page.Header();
    header.length = c.announced;
    QX::CFilterLiveAutoWidth stage;
    SetBand(stage, c.start, c.stop);
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    ASSERT_EQ(qx::testing::FeedPage(stage, header, page.AllLines()).code, 0);
    ASSERT_EQ(receiver.Count(Call::OpenPage), 1);
    EXPECT_EQ(receiver.Count(Call::ClosePage), 1);
    EXPECT_EQ(receiver.LineCount(), c.count);
    // An open length stays 0 once the band is complete, as the end is still unknown then. A page
    // that ends inside the band has been counted by the time the receiver opens, so its length is
    // told even if none was announced.
    const bool known = c.announced != 0 || c.pageInches < c.stop;
    EXPECT_EQ(receiver.Headers()[0].length, known ? c.count : 0);
    EXPECT_EQ(Received(receiver), Expected(stage, page, c.first, c.count));
  }
}

TEST(CFilterLiveAutoWidth, RefusesABandThatCannotEndOrStartWithoutOpeningAnything) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Refusal {
    const char* what;
    float start, stop;
    int dpiY;
  } cases[] = {
      {"start before the page", -0.01f, 1.0f, 200},
      {"start far after stop", 1000002.0f, 1.0f, 200},
      {"stop 0", 0.0f, 0.0f, 200},
      {"stop negative", 0.0f, -1.0f, 200},
      {"stop before the first line", 0.0f, 0.002f, 200},
      {"stop not a number", 0.0f, nan, 200},
      {"start not a number", nan, 1.0f, 200},
      {"stop past 32-bit lines", 0.0f, 1e9f, 200},
      {"no resolution", 0.0f, 1.0f, 0},
  };
  for (const Refusal& c : cases) {
    QX::CFilterLiveAutoWidth stage;
    SetBand(stage, c.start, c.stop);
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    QX::ImageTransferHeader header = Page(1.5).Header();
    header.dpiY = c.dpiY;
    EXPECT_EQ(stage.OpenPage(header).code, QX::FilterErrorCode(1100)) << c.what;
    // A refusal comes before the band buffer is allocated, so there is no line to write to, and
    // the cancel finds neither branch open and passes nothing on.
    EXPECT_EQ(stage.GetLine(), nullptr) << c.what;
    EXPECT_EQ(stage.CancelPage().code, 0) << c.what;
    EXPECT_TRUE(receiver.Calls().empty()) << c.what;
  }
}

// The same stage serves both halves, which works because OpenPage resets the counter, the flags
// and the band buffer left by the refused page.
TEST(CFilterLiveAutoWidth, DetectorFailuresComeBackWhereTheyHappen) {
  const SheetPage page = Page(1.5);
  // No detector version: refused at OpenPage.
  QX::CFilterLiveAutoWidth stage;
  SetBand(stage, 0.5f, 1.0f);
  stage.m_options.sizeDetect.version = 0;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  EXPECT_EQ(qx::testing::FeedPage(stage, page.Header(), page.AllLines()).code, QX::FilterErrorCode(1034));
  EXPECT_TRUE(receiver.Calls().empty());

  // The receiver refuses the page: its refusal comes from the line that completed the
  // band, and the caller's cancel reaches it.
  stage.m_options.sizeDetect.version = 4;
  CaptureReceiver refusing;
  refusing.FailAt(Call::OpenPage, 1, QX::FilterErrorCode(1026));
  stage.SetReceiver(&refusing);
  const Lines lines = page.AllLines();
  ASSERT_EQ(stage.OpenPage(page.Header()).code, 0);
  int failedAt = -1;
  for (int y = 0; y < 300 && failedAt < 0; ++y) {
    std::memcpy(stage.GetLine(), lines[static_cast<std::size_t>(y)].data(), lines[0].size());
    const QX::ImageTransferResult r = stage.SubmitLine();
    if (r.Failed()) {
      EXPECT_EQ(r.code, QX::FilterErrorCode(1026));
      failedAt = y;
    }
  }
  EXPECT_EQ(failedAt, 199);
  // The stage marks its output as open before it calls the receiver's OpenPage. Without that order
  // the cancel would stop in the stage and never reach the receiver that refused.
  EXPECT_EQ(stage.CancelPage().code, 0);
  EXPECT_EQ(refusing.Summary(), "OpenPage CancelPage");
}

// Edges are scaled to page pixels, widened, then 0.5 is added before truncation toward zero. In
// the first row 10 and 90 at 100 dpi become 20 and 180; 10 percent of 160 is 16, 8 at each side,
// giving 12 and 188 and so gaps of 12 and 12.
TEST(CFilterLiveAutoWidth, EdgeGapsFollowTheDetectedEdgesAndTheMargin) {
  struct Gap {
    int left, right, resultDpi, pageDpi, width;
    double margin;
    int cut, gap;
  } cases[] = {
      {10, 90, 100, 200, 200, 10.0, 12, 12},   // x0 20, x1 180, d 8
      {10, 90, 100, 200, 200, 0.0, 20, 20},
      {0, 100, 100, 200, 200, 0.0, 0, 0},      // the whole page: no stage
      {2, 100, 100, 100, 100, 50.0, -22, -24}, // x0 2 - 24.5: a border of 22 and 24
      {10, 90, 0, 200, 200, 10.0, -9, -9},     // no resolution: the whole width, widened by 10
      {-2, 50, 100, 100, 100, 2.0, -2, 49},    // x0 -2.52 truncates to -2
  };
  for (const Gap& c : cases) {
    QX::SizeDetectResult size;
    size.left = c.left;
    size.right = c.right;
    size.dpiX = c.resultDpi;
    QX::ImageTransferHeader header = qx::testing::MakeHeader(QX::eColorDepthGray8, c.width);
    header.dpiX = c.pageDpi;
    std::int32_t left = 0, right = 0;
    QX::CFilterLiveAutoWidth::EdgeGaps(size, header, c.margin, left, right);
    EXPECT_EQ(left, c.cut) << c.left << " " << c.right << " " << c.margin;
    EXPECT_EQ(right, c.gap) << c.left << " " << c.right << " " << c.margin;
  }
}

TEST(CFilterLiveAutoWidth, AMarginWiderThanThePageAddsAWhiteBorder) {
  const SheetPage page = Page(1.5);
  QX::CFilterLiveAutoWidth stage;
  SetBand(stage, 0.5f, 1.0f);
  stage.m_options.margin = 400.0;  // twice the detected width at each side: past the page
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::FeedPage(stage, page.Header(), page.AllLines()).code, 0);
  std::int32_t left = 0, right = 0;
  QX::CFilterLiveAutoWidth::EdgeGaps(stage.DetectedSize(), page.Header(), 400.0, left, right);
  // Both must be negative before going on: -left and -right are used below as vector sizes, and a
  // negative size would turn into a huge one.
  ASSERT_LT(left, 0);
  ASSERT_LT(right, 0);
  ASSERT_EQ(receiver.LineCount(), 200);
  const std::vector<std::uint8_t> line = receiver.Line(0);
  ASSERT_EQ(static_cast<int>(line.size()), 800 - left - right);
  const std::vector<std::uint8_t> source = page.AllLines()[100];
  EXPECT_EQ(std::vector<std::uint8_t>(line.begin(), line.begin() - left), std::vector<std::uint8_t>(-left, 0xFF));
  EXPECT_EQ(std::vector<std::uint8_t>(line.begin() - left, line.end() + right), source);
  EXPECT_EQ(std::vector<std::uint8_t>(line.end() + right, line.end()), std::vector<std::uint8_t>(-right, 0xFF));
}

qx::testing::FilterContractCase LiveAutoWidthCase() {
  QX::ImageTransferHeader page = Page(0.6).Header();
  QX::ImageTransferHeader refused = page;
  refused.dpiY = 0;
  return {"LiveAutoWidth",
          [] {
            auto stage = std::make_unique<QX::CFilterLiveAutoWidth>();
            SetBand(*stage, 0.1f, 0.2f);
            return std::unique_ptr<QX::CFilter>(std::move(stage));
          },
          page,
          page.length,
          refused,
          1100};
}

INSTANTIATE_TEST_SUITE_P(LiveAutoWidth, FilterContract, ::testing::Values(LiveAutoWidthCase()),
                         qx::testing::FilterContractName);

}  // namespace
