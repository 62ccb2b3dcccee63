// The shared contract of the filter stages; each stage's test file instantiates it.

#include "testing/filter_contract.h"

#include <gtest/gtest.h>

#include "image/image_result_codes.h"
#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"

namespace qx::testing {
namespace {

// The top bit is set, so the cast gives a negative code. The tests compare it for equality, which
// exposes a stage that puts a code of its own in its place.
constexpr std::int32_t kDownstreamCode = static_cast<std::int32_t>(0x80470401u);

// Plays `pages` pages of the case's accepted page through a fresh stage into `receiver`.
QX::ImageTransferResult Play(const FilterContractCase& c, CaptureReceiver& receiver, int pages = 1) {
  // A new stage for each call keeps the state of one run out of the next, so the results of two
  // runs can be compared.
  std::unique_ptr<QX::CFilter> stage = c.make();
  ScriptedSource source(c.page.colorDepth, c.page.width, c.lines);
  // The whole header is replaced, so a case can announce an open length while c.lines still sets
  // how many lines arrive.
  source.Header() = c.page;
  source.SetReceiver(stage.get());
  stage->SetReceiver(&receiver);
  return RunDocument(source, pages);
}

TEST_P(FilterContract, RefusesABadHeaderWithoutOpeningDownstream) {
  const FilterContractCase& c = GetParam();
  std::unique_ptr<QX::CFilter> stage = c.make();
  CaptureReceiver receiver;
  stage->SetReceiver(&receiver);
  EXPECT_EQ(stage->OpenPage(c.refused).code, QX::FilterErrorCode(c.refusedRow));
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
  // The refusal leaves the stage usable for the next page.
  EXPECT_EQ(stage->OpenPage(c.page).code, 0);
  EXPECT_EQ(stage->CancelPage().code, 0);
}

TEST_P(FilterContract, RepeatedFlushSendsNothingTwice) {
  const FilterContractCase& c = GetParam();
  CaptureReceiver once;
  // This run gives the reference output. Requiring at least one line keeps the comparison below
  // from passing on two empty pages.
  ASSERT_EQ(Play(c, once).code, 0);
  ASSERT_GT(once.LineCount(), 0);

  std::unique_ptr<QX::CFilter> stage = c.make();
  CaptureReceiver twice;
  ScriptedSource source(c.page.colorDepth, c.page.width, c.lines);
  source.Header() = c.page;
  source.SetReceiver(stage.get());
  stage->SetReceiver(&twice);
  ASSERT_EQ(source.OpenPage(0).code, 0);
  while (source.SendLine().state == QX::eTransferLineSent) {
  }
  // Both flushes fall between the last line and ClosePage; a stage that sent its lines again on
  // the second would raise the line count above the reference.
  EXPECT_EQ(source.SendFlush().code, 0);
  EXPECT_EQ(source.SendFlush().code, 0);
  EXPECT_EQ(source.ClosePage().code, 0);
  EXPECT_EQ(twice.LineCount(), once.LineCount());
  EXPECT_EQ(twice.Bytes(), once.Bytes());
}

TEST_P(FilterContract, PassesADownstreamFailureOnUnchanged) {
  const FilterContractCase& c = GetParam();
  // Flush is not listed because a stage may keep that call to itself, and then the planned failure
  // would never be met.
  for (Call call : {Call::OpenPage, Call::SubmitLine, Call::ClosePage}) {
    CaptureReceiver receiver;
    receiver.FailAt(call, 1, kDownstreamCode);
    EXPECT_EQ(Play(c, receiver).code, kDownstreamCode) << CallName(call);
    EXPECT_EQ(receiver.Count(Call::CloseDocument), 0) << CallName(call);
  }
}

TEST_P(FilterContract, AMissingDownstreamBufferIs1035) {
  const FilterContractCase& c = GetParam();
  CaptureReceiver receiver;
  receiver.NullBufferAt(1);
  EXPECT_EQ(Play(c, receiver).code, QX::FilterErrorCode(QX::eFilterNextBufferNull));
  // The missing buffer has to be noticed before the line is submitted, so downstream must see no
  // SubmitLine at all.
  EXPECT_EQ(receiver.Count(Call::SubmitLine), 0);
}

TEST_P(FilterContract, AnExceptionDownstreamBecomesAFilterCode) {
  const FilterContractCase& c = GetParam();
  for (Call call : {Call::OpenPage, Call::SubmitLine, Call::Flush, Call::ClosePage}) {
    CaptureReceiver receiver;
    receiver.ThrowAt(call, 1);
    QX::ImageTransferResult result;
    EXPECT_NO_THROW(result = Play(c, receiver)) << CallName(call);
    // A stage that does not forward the call (the snap length's Flush) meets no
    // exception there.
    if (receiver.Count(call) > 0) {
      EXPECT_EQ(result.code, QX::FilterErrorCode(QX::eFilterThreadExceptionCaught)) << CallName(call);
    }
  }
}

TEST_P(FilterContract, ServesPageAfterPageAlike) {
  const FilterContractCase& c = GetParam();
  CaptureReceiver one;
  ASSERT_EQ(Play(c, one).code, 0);
  CaptureReceiver three;
  ASSERT_EQ(Play(c, three, 3).code, 0);
  EXPECT_EQ(three.Count(Call::OpenPage), 3);
  // State left over from an earlier page, such as a line count or a ring position, would change
  // these bytes.
  EXPECT_EQ(three.Bytes(), one.Bytes());  // the lines of the last page
  EXPECT_EQ(three.Headers().back().width, one.Headers().back().width);
  EXPECT_EQ(three.Headers().back().length, one.Headers().back().length);
}

}  // namespace
}  // namespace qx::testing
