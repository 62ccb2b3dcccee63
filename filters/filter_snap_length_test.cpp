/*
 * Plays synthetic pages through the snap-length filter and checks the lines and the header that
 * come out. Snap builds a stage with its options set, which has to happen before OpenPage reads
 * them. PlayThrough then runs a whole page, and ExpectSnapped compares the result with the input
 * and the fill byte. Tests that look at the state between calls drive the stage by hand into a
 * CaptureReceiver.
 */
#include "filters/filter_snap_length.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/filter_oracle.h"
#include "testing/page_pattern.h"
#include "testing/scripted_source.h"

namespace {

using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::PageHeader;
using qx::testing::PlayThrough;

// The copy has no bound, so a list may hold at most 32 entries; those after it keep their 0, which
// ends the list.
QX::CFilterSnapLength Snap(int bufferLines, std::initializer_list<int> lengths) {
  QX::CFilterSnapLength stage;
  stage.m_options.bufferLines = bufferLines;
  std::copy(lengths.begin(), lengths.end(), stage.m_options.lengths);
  return stage;
}

// The page the stage must deliver: the first min(N, result) input lines, then white.
void ExpectSnapped(const qx::testing::StageRun& run, int result, int lineBytes, std::uint8_t fill = 0xFF) {
  ASSERT_EQ(run.lineCount, result);
  const std::size_t kept = std::min(run.input.size(), static_cast<std::size_t>(result) * lineBytes);
  EXPECT_TRUE(std::equal(run.lines.begin(), run.lines.begin() + kept, run.input.begin()));
  EXPECT_TRUE(std::all_of(run.lines.begin() + kept, run.lines.end(), [fill](std::uint8_t b) { return b == fill; }));
}

TEST(CFilterSnapLength, SnapsToTheCandidatesWithinTheTolerance) {
  struct Row {
    int lines, result;
  };
  // A page tips over at 1000 + 50: of 1049 lines the last 49 are dropped, while 1050 fill the
  // tolerance and go on to 2000. After the last candidate there is nothing left to pad to, so 2050
  // lines stay as they are and 2100 are cut there.
  for (const Row& r : {Row{900, 1000}, Row{1000, 1000}, Row{1030, 1000}, Row{1049, 1000}, Row{1050, 2000},
                       Row{1500, 2000}, Row{2049, 2000}, Row{2050, 2050}, Row{2100, 2050}}) {
    for (int announced : {0, r.lines}) {
      QX::CFilterSnapLength stage = Snap(50, {1000, 2000});
      const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 3, announced), r.lines);
      ASSERT_EQ(run.result.code, 0);
      EXPECT_EQ(run.output.length, announced == 0 ? 0 : r.result) << r.lines;
      ExpectSnapped(run, r.result, 3);
    }
  }
}

TEST(CFilterSnapLength, SendsTheHeldLinesWhenTheToleranceIsFull) {
  QX::CFilterSnapLength stage = Snap(50, {1000, 2000});
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(stage.OpenPage(PageHeader(QX::eColorDepthGray8, 1, 0)).code, 0);
  for (int i = 0; i < 1049; ++i) {
    *stage.GetLine() = static_cast<unsigned char>(i);
    ASSERT_EQ(stage.SubmitLine().code, 0);
  }
  // 49 lines are held, one short of the tolerance. The next SubmitLine completes the 50 and
  // releases them all, the last one carrying 1049 & 0xFF = 25.
  EXPECT_EQ(receiver.LineCount(), 1000);
  *stage.GetLine() = 1049 & 0xFF;
  ASSERT_EQ(stage.SubmitLine().code, 0);
  EXPECT_EQ(receiver.LineCount(), 1050);
  EXPECT_EQ(receiver.Line(1049)[0], 1049 & 0xFF);
}

TEST(CFilterSnapLength, AnnouncesTheLengthItDelivers) {
  // Every page length against several lists and tolerances: the outgoing header holds
  // exactly the number of lines sent.
  struct Options {
    int b;
    std::initializer_list<int> lengths;
  };
  // A tolerance of 0 holds nothing: 6 lines go on to 9 and 10 are cut to 9. With 3, the lines held
  // after 10 reach 13 and pass 11; with 7, those held after 1 reach 8 and pass 2.
  for (const Options& o : {Options{0, {5, 9}}, Options{3, {4, 10, 11}}, Options{7, {1, 2, 30}}, Options{2, {}}}) {
    for (int lines = 1; lines < 40; ++lines) {
      QX::CFilterSnapLength stage = Snap(o.b, o.lengths);
      const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthBW, 9, lines), lines);
      ASSERT_EQ(run.result.code, 0);
      EXPECT_EQ(run.lineCount, run.output.length) << "B " << o.b << " lines " << lines;
    }
  }
}

TEST(CFilterSnapLength, PassesOverACandidateWithinTheToleranceOfTheOneBefore) {
  // 4 + 3 held lines reach past 6: pages longer than 6 lines go on to 10 instead of
  // sending line 6 twice or stale held lines.
  struct Row {
    int lines, result;
  };
  // 6 lines leave two held after 4, and these are dropped; the 7th fills the tolerance and makes
  // 10 the next candidate. At 10 + 3 = 13 the list is used up, so 20 lines end there too.
  for (const Row& r : {Row{5, 4}, Row{6, 4}, Row{7, 10}, Row{12, 10}, Row{13, 13}, Row{20, 13}}) {
    QX::CFilterSnapLength stage = Snap(3, {4, 6, 10});
    const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 2, r.lines), r.lines);
    EXPECT_EQ(run.output.length, r.result) << r.lines;
    ExpectSnapped(run, r.result, 2);
  }
}

TEST(CFilterSnapLength, SendsTheWhiteLinesOnceWhenFlushPrecedesClosePage) {
  QX::CFilterSnapLength stage = Snap(50, {1000, 2000});
  CaptureReceiver receiver;
  qx::testing::ScriptedSource source(QX::eColorDepthGray8, 2, 900);
  source.SetReceiver(&stage);
  stage.SetReceiver(&receiver);
  ASSERT_EQ(source.OpenPage(0).code, 0);
  while (source.SendLine().state == QX::eTransferLineSent) {
  }
  // The first Flush adds the 100 white lines; the second one and ClosePage must add none, or the
  // count would pass 1000.
  ASSERT_EQ(source.SendFlush().code, 0);
  ASSERT_EQ(source.SendFlush().code, 0);
  ASSERT_EQ(source.ClosePage().code, 0);
  EXPECT_EQ(receiver.LineCount(), 1000);
}

TEST(CFilterSnapLength, PadsIndexedPagesWithTheWhitestPaletteEntry) {
  QX::ImageTransferHeader header = PageHeader(QX::eColorDepthIndexed, 4, 0);
  header.paletteCount = 16;
  for (int i = 0; i < 256; ++i) header.palette[i] = {static_cast<std::uint8_t>(i), 0, 0, 0};
  header.palette[7] = {0xFF, 0xFF, 0xFF, 0};
  header.palette[9] = {0xFF, 0xFF, 0xFF, 0};  // a tie: the first entry wins
  QX::CFilterSnapLength stage = Snap(0, {10});
  ExpectSnapped(PlayThrough(stage, header, 6), 10, 4, 7);
  EXPECT_EQ(QX::CFilterSnapLength::FillByte(PageHeader(QX::eColorDepthGray8, 1)), 0xFF);
  header.paletteCount = -1;
  EXPECT_EQ(QX::CFilterSnapLength::FillByte(header), 0);
  header.paletteCount = 100000;  // never read past the 256 entries
  EXPECT_EQ(QX::CFilterSnapLength::FillByte(header), 7);
}

TEST(CFilterSnapLength, RefusesListsOutOfOrderAndPagesWithoutLines) {
  struct Row {
    int b;
    std::initializer_list<int> lengths;
    QX::ColorDepthType depth;
    int row;
  };
  // Equal neighbours break the order just as falling ones do, and a negative length is refused,
  // not taken for the end of the list.
  const Row rows[] = {{0, {10, 5}, QX::eColorDepthGray8, 14},  {0, {10, 10}, QX::eColorDepthGray8, 14},
                      {0, {-3}, QX::eColorDepthGray8, 14},     {-1, {10}, QX::eColorDepthGray8, 14},
                      {0, {10}, static_cast<QX::ColorDepthType>(9), 25}};
  for (const Row& r : rows) {
    QX::CFilterSnapLength stage = Snap(r.b, r.lengths);
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(PageHeader(r.depth, 10, 0)).code, QX::FilterErrorCode(r.row));
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  }
}

TEST(CFilterSnapLength, AFullListOfThirtyTwoLengthsEndsAtTheLast) {
  QX::CFilterSnapLength stage;
  stage.m_options.bufferLines = 1;
  // No 0 ends this list, only the array does. With a tolerance of 1 the line after each candidate
  // just reaches the next one, which stays in force, so the page ends at 32 + 1 = 33. If a
  // candidate reached exactly were passed over, it would end at 32.
  for (int i = 0; i < 32; ++i) stage.m_options.lengths[i] = i + 1;
  const auto run = PlayThrough(stage, PageHeader(QX::eColorDepthGray8, 1, 50), 50);
  EXPECT_EQ(run.lineCount, 33);
  EXPECT_EQ(run.output.length, 33);
}

qx::testing::FilterContractCase SnapCase() {
  qx::testing::FilterContractCase c;
  c.name = "SnapLength";
  c.make = [] {
    auto stage = std::make_unique<QX::CFilterSnapLength>();
    stage->m_options.bufferLines = 2;
    stage->m_options.lengths[0] = 3;
    stage->m_options.lengths[1] = 9;
    return stage;
  };
  // Six lines run past 3 + 2, so the contract covers both the release of held lines and the
  // padding up to 9.
  c.page = PageHeader(QX::eColorDepthRGB24, 5, 6);
  c.lines = 6;
  c.refused = PageHeader(QX::eColorDepthRGB24, 0, 6);
  c.refusedRow = 25;
  return c;
}

INSTANTIATE_TEST_SUITE_P(SnapLength, FilterContract, ::testing::Values(SnapCase()), qx::testing::FilterContractName);

}  // namespace
