/*
 * Exercises CFilterThread, which queues lines from the calling thread and delivers them to its
 * receiver on a thread of its own. The test plays the upstream, by hand through SubmitLines or
 * with a ScriptedSource and RunDocument, and a CaptureReceiver at the end records what arrives.
 * Because delivery runs in parallel, exact checks come after a call that joins the output thread,
 * such as Flush, ClosePage, CancelPage or the destructor; where timing decides, the tests check
 * bounds, poll, or repeat in rounds. The last test replaces the global memory hooks and has to put
 * them back.
 */
#include "image/filter_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "image/image_result_codes.h"
#include "runtime/memory_hooks.h"
#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::RunDocument;
using qx::testing::ScriptedSource;

// Expected codes in unsigned form, compared through U(). The low 16 bits of the first, 0x03F8, are
// the 1016 that the stage's OpenPage documents for an unusable line size.
constexpr std::uint32_t kThreadInvalidDepth = 0x844803F8;
constexpr std::uint32_t kThreadException = 0x844803F9;
constexpr std::uint32_t kNextBufferNull = 0x8448040B;

std::uint32_t U(std::int32_t code) { return static_cast<std::uint32_t>(code); }

// The depth is a plain integer so that invalid values can be passed. A length of 0 is used by
// tests that do not announce how many lines will follow.
ImageTransferHeader Header(std::int32_t depth, std::int32_t width, std::int32_t length = 0) {
  ImageTransferHeader header;
  header.colorDepth = static_cast<ColorDepthType>(depth);
  header.width = width;
  header.length = length;
  return header;
}

// Writes `count` lines of the source's contents straight into a receiver, as an
// upstream would; returns the first failing SubmitLine result, or success.
ImageTransferResult SubmitLines(IImageTransferReceiver& receiver, const ScriptedSource& source, int first, int count) {
  for (int line = first; line < first + count; ++line) {
    unsigned char* buffer = receiver.GetLine();
    if (buffer == nullptr) return FilterError(eFilterNextBufferNull);
    // The fixed first argument gives the same bytes as a source built without a fourth constructor
    // argument, so the result can be compared with that source's ExpectedPage().
    ScriptedSource::FillLine(1, line, buffer, source.LineBytes());
    const ImageTransferResult result = receiver.SubmitLine();
    if (result.Failed()) return result;
  }
  return {};
}

// A chain of n thread stages ending in a capture receiver.
struct ThreadChain {
  explicit ThreadChain(int stages) : threads(static_cast<std::size_t>(stages)) {
    for (auto& stage : threads) stage = std::make_unique<CFilterThread>();
    // Each stage feeds the next one and the last feeds the sink. The cast gives both branches of
    // the conditional a common pointer type.
    for (std::size_t i = 0; i < threads.size(); ++i) {
      threads[i]->SetReceiver(i + 1 < threads.size() ? static_cast<IImageTransferReceiver*>(threads[i + 1].get())
                                                     : &sink);
    }
  }
  // Needs at least one stage; front() of an empty vector is undefined.
  IImageTransferReceiver& Front() { return *threads.front(); }

  // Declared before the stages so that it outlives them: a stage's destructor joins a thread that
  // may still be delivering here.
  CaptureReceiver sink;
  std::vector<std::unique_ptr<CFilterThread>> threads;
};

// The parameter is the number of stages in the chain.
class ThreadChainOfLength : public ::testing::TestWithParam<int> {};

TEST_P(ThreadChainOfLength, CarriesAHundredThousandRandomLinesCompleteAndInOrder) {
  ThreadChain chain(GetParam());
  // Lines of 64 bytes get 4096 buffers, so 100000 lines go round each ring about 24 times, which
  // exercises buffer reuse and the waits on both sides.
  ScriptedSource source(eColorDepthGray8, 64, 100000, 7);
  source.SetReceiver(&chain.Front());
  ASSERT_EQ(RunDocument(source).code, 0);
  EXPECT_EQ(chain.sink.LineCount(), 100000);
  EXPECT_TRUE(chain.sink.Bytes() == source.ExpectedPage());
  EXPECT_EQ(chain.sink.Count(Call::ClosePage), 1);
  EXPECT_EQ(chain.sink.Count(Call::CloseDocument), 1);
}

INSTANTIATE_TEST_SUITE_P(Stages, ThreadChainOfLength, ::testing::Values(1, 4, 12));

TEST(FilterThread, RefusesAHeaderWithoutAUsableLineSize) {
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  // Depths outside 1 to 6, widths of zero and below, and a line that is too long: 2147483647
  // pixels of 6 bytes are 12,884,901,882 bytes, far beyond 2 GiB.
  const std::pair<std::int32_t, std::int32_t> headers[] = {
      {0, 8}, {7, 8}, {eColorDepthGray8, 0}, {eColorDepthGray8, -8}, {eColorDepthRGB48, 0x7FFFFFFF}};
  for (const auto& [depth, width] : headers) {
    SCOPED_TRACE(testing::Message() << depth << " x " << width);
    EXPECT_EQ(U(stage.OpenPage(Header(depth, width)).code), kThreadInvalidDepth);
    EXPECT_EQ(stage.GetLine(), nullptr);  // no buffers, no thread to wait for
  }
  EXPECT_EQ(sink.Summary(), "");
  // Cancelling after a refusal must work although no thread was started and no buffers exist.
  EXPECT_EQ(stage.CancelPage().code, 0);
}

TEST(FilterThread, PassesAPageThroughAndFlushesTheReceiverAgainOnClose) {
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  ImageTransferHeader header = Header(eColorDepthGray8, 5, 3);
  // Marker values in the resolution and the palette, to show that fields the stage has no use for
  // still reach the receiver.
  header.dpiY = 600;
  header.palette[9].red = 3;
  ScriptedSource source(eColorDepthGray8, 5, 3);

  ASSERT_EQ(stage.OpenPage(header).code, 0);
  ASSERT_EQ(SubmitLines(stage, source, 0, 3).code, 0);
  ASSERT_EQ(stage.Flush().code, 0);
  // Exact without polling, because Flush has joined the output thread and delivered the rest of
  // the ring.
  EXPECT_EQ(sink.Summary(), "OpenPage Line*3 Flush");
  ASSERT_EQ(stage.ClosePage().code, 0);
  // ClosePage runs the stage's own Flush again. The thread is already gone and the ring empty, so
  // the only effect is a second Flush at the receiver.
  EXPECT_EQ(sink.Summary(), "OpenPage Line*3 Flush Flush ClosePage");
  EXPECT_EQ(sink.Bytes(), source.ExpectedPage());
  ASSERT_EQ(sink.Headers().size(), 1u);
  EXPECT_EQ(std::memcmp(&sink.Headers()[0], &header, sizeof header), 0);  // unchanged, whole
}

TEST(FilterThread, ReceiverFailureIsLatchedAndReportedOnTheNextSubmit) {
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  // The state is set as well as the code, since the whole result has to come back from the output
  // thread and not just its error number.
  const ImageTransferResult failure{FilterErrorCode(1001), 4};
  sink.FailAt(Call::SubmitLine, 2, failure.code, failure.state);
  ScriptedSource source(eColorDepthGray8, 16, 0);
  ASSERT_EQ(stage.OpenPage(Header(eColorDepthGray8, 16)).code, 0);

  // The failure reaches the upstream within the ring's lines of slack.
  const int buffers = CFilterThread::LineBuffersFor(16);
  // Counts the attempts, including the one that reports the failure. The loop's cap of buffers +
  // 100 ends it even if no failure ever comes back.
  int submitted = 0;
  ImageTransferResult result;
  while (!result.Failed() && submitted < buffers + 100) result = SubmitLines(stage, source, submitted++, 1);
  EXPECT_EQ(result.code, failure.code);
  EXPECT_EQ(result.state, failure.state);  // unchanged
  // With 4096 buffers the limit is 4099: the two lines the output thread took, a full ring behind
  // them, and the submit that returns the failure.
  EXPECT_LE(submitted, 2 + buffers + 1);

  // From now on the scratch line: zero-filled, never blocking, going nowhere.
  for (int i = 0; i < 20; ++i) {
    unsigned char* line = stage.GetLine();
    ASSERT_NE(line, nullptr);
    for (int b = 0; b < 16; ++b) ASSERT_EQ(line[b], 0);
    // Dirties the scratch line on purpose: the next round expects zeros again, so GetLine has to
    // clear it on every call.
    line[0] = 0xAA;
    EXPECT_EQ(stage.SubmitLine().code, failure.code);
  }
  // LineCount leaves out the refused line, while the summary below counts both SubmitLine calls.
  EXPECT_EQ(sink.LineCount(), 1);
  EXPECT_EQ(stage.CancelPage().code, 0);
  EXPECT_EQ(sink.Summary(), "OpenPage Line*2 CancelPage");
}

TEST(FilterThread, FailureDeepInAChainReachesTheUpstream) {
  ThreadChain chain(4);
  const std::int32_t code = FilterErrorCode(1001);
  chain.sink.FailAt(Call::SubmitLine, 50, code);
  const int buffers = CFilterThread::LineBuffersFor(64);
  // Each of the four stages can absorb 4096 queued lines and one in hand, 16388 in total. The
  // extra 1000 lines make sure the source is still sending when the failure has travelled back to
  // it.
  ScriptedSource source(eColorDepthGray8, 64, 50 + 4 * (buffers + 1) + 1000);
  source.SetReceiver(&chain.Front());
  const ImageTransferResult outcome = RunDocument(source);
  EXPECT_EQ(outcome.code, code);
  // Each stage holds at most its ring of lines, and the upstream one in hand.
  EXPECT_LE(source.LinesSent(), 50 + 4 * (buffers + 1) + 1);
  EXPECT_EQ(chain.sink.LineCount(), 49);
  std::vector<std::uint8_t> expected = source.ExpectedPage();
  expected.resize(49 * 64);
  EXPECT_EQ(chain.sink.Bytes(), expected);
  EXPECT_EQ(chain.sink.Count(Call::CancelPage), 1);
  EXPECT_EQ(chain.sink.Count(Call::ClosePage), 0);
}

TEST(FilterThread, FailureAfterTheLastSubmitFailsFlushAndClose) {
  // The receiver fails the last line, which the upstream had already handed over with
  // success: the page must not end as closed.
  for (int round = 0; round < 20; ++round) {
    CaptureReceiver sink;
    CFilterThread stage;
    stage.SetReceiver(&sink);
    const std::int32_t code = FilterErrorCode(1001);
    sink.FailAt(Call::SubmitLine, 3, code);
    ScriptedSource source(eColorDepthGray8, 8, 3);
    ASSERT_EQ(stage.OpenPage(Header(eColorDepthGray8, 8, 3)).code, 0);
    // All three submits succeed whatever the timing, since the failure can only arise once the
    // third line has been queued.
    ASSERT_EQ(SubmitLines(stage, source, 0, 3).code, 0);
    EXPECT_EQ(stage.Flush().code, code);
    // The failure stays latched after Flush, so the Flush inside ClosePage returns it again and
    // the receiver's page is cancelled instead of closed.
    EXPECT_EQ(stage.ClosePage().code, code);
    EXPECT_EQ(sink.Count(Call::ClosePage), 0);
    EXPECT_EQ(sink.Count(Call::CancelPage), 1);
    EXPECT_EQ(sink.Count(Call::Flush), 0);
    EXPECT_EQ(sink.LineCount(), 2);
  }
}

TEST(FilterThread, NullBufferOfTheReceiverIsLatched) {
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  // The null comes from the receiver's first GetLine, which the output thread calls. The 20 lines
  // fit in the ring, so the upstream may not hear of it before Flush.
  sink.NullBufferAt(1);
  ScriptedSource source(eColorDepthGray8, 4, 20);
  source.SetReceiver(&stage);
  EXPECT_EQ(U(RunDocument(source).code), kNextBufferNull);
  EXPECT_EQ(sink.LineCount(), 0);
}

TEST(FilterThread, ExceptionOfTheReceiverBecomesAFailureAndWakesTheUpstream) {
  // Thrown on the output thread while the upstream may be waiting for a free buffer.
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  // An exception that left the thread function would end the process through std::terminate. The
  // stage catches it and latches a result code in its place.
  sink.ThrowAt(Call::SubmitLine, 1);
  ScriptedSource source(eColorDepthGray8, 4, 1000);
  source.SetReceiver(&stage);
  EXPECT_EQ(U(RunDocument(source).code), kThreadException);
  EXPECT_EQ(sink.Count(Call::CancelPage), 1);
}

TEST(FilterThread, FlushDeliversEveryLineEvenBeforeTheThreadRan) {
  // The rounds give the scheduler a chance to run Flush before the output thread first looks. That
  // thread then returns without delivering anything, and Flush hands over all eight lines on the
  // calling thread.
  for (int round = 0; round < 50; ++round) {
    CaptureReceiver sink;
    CFilterThread stage;
    stage.SetReceiver(&sink);
    ScriptedSource source(eColorDepthRGB24, 3, 8);
    ASSERT_EQ(stage.OpenPage(Header(eColorDepthRGB24, 3, 8)).code, 0);
    ASSERT_EQ(SubmitLines(stage, source, 0, 8).code, 0);
    ASSERT_EQ(stage.Flush().code, 0);
    ASSERT_EQ(sink.Summary(), "OpenPage Line*8 Flush");
    ASSERT_EQ(sink.Bytes(), source.ExpectedPage());
    ASSERT_EQ(stage.ClosePage().code, 0);
  }
}

TEST(FilterThread, LinesShortOfAWakingBatchStillReachTheReceiverBeforeTheFlush) {
  // The output thread sleeps until a batch of lines is queued; an upstream that stops
  // short of one must not keep its lines from the receiver until the page ends.
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  ScriptedSource source(eColorDepthGray8, 8, 0);
  ASSERT_EQ(stage.OpenPage(Header(eColorDepthGray8, 8)).code, 0);
  // Three lines are far below the waking batch, a quarter of 4096 buffers or 1024 lines, so only
  // the output thread's timed wait can get them delivered.
  ASSERT_EQ(SubmitLines(stage, source, 0, 3).code, 0);
  // Polls for the delivery for at least ten seconds before giving up, so a slow machine does not
  // fail the test.
  for (int wait = 0; wait < 10000 && sink.LineCount() < 3; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sink.LineCount(), 3);
  EXPECT_EQ(sink.Count(Call::Flush), 0);
  EXPECT_EQ(stage.ClosePage().code, 0);
  EXPECT_EQ(sink.Summary(), "OpenPage Line*3 Flush ClosePage");
}

TEST(FilterThread, RingHoldsAtLeastAQuarterMegabyteOfLines) {
  // The line size is rounded up to a multiple of 64, here 128, and the count doubles from 8 until
  // count times stride reaches 262,144: 2048 x 128 is exactly that.
  EXPECT_EQ(CFilterThread::LineBuffersFor(75), 2048);      // short 1-bit lines
  EXPECT_EQ(CFilterThread::LineBuffersFor(1), 4096);       // the most buffers
  EXPECT_EQ(CFilterThread::LineBuffersFor(216000), 8);     // the fewest
  // 8 x 40,000 is 320,000 bytes, already enough, so the minimum count stands.
  EXPECT_EQ(CFilterThread::LineBuffersFor(40000), 8);
  // 8 x 20,032 is only 160,256 bytes, so the count doubles once.
  EXPECT_EQ(CFilterThread::LineBuffersFor(20000), 16);     // 16 x 20,032 bytes
}

TEST(FilterThread, CancelDeliversACleanPrefixAndNothingAfterIt) {
  for (int round = 0; round < 10; ++round) {
    ThreadChain chain(2);
    ScriptedSource source(eColorDepthGray8, 32, 0);
    ASSERT_EQ(chain.Front().OpenPage(Header(eColorDepthGray8, 32)).code, 0);
    // The 300 lines fit in the first ring, so submitting them does not wait for the receiver and
    // the cancel can come while lines are still queued.
    ASSERT_EQ(SubmitLines(chain.Front(), source, 0, 300).code, 0);
    EXPECT_EQ(chain.Front().CancelPage().code, 0);

    const std::vector<std::uint8_t> got = chain.sink.Bytes();
    const int lines = chain.sink.LineCount();
    EXPECT_LE(lines, 300);
    for (int line = 0; line < lines; ++line) {
      std::vector<std::uint8_t> expected(32);
      ScriptedSource::FillLine(1, line, expected.data(), expected.size());
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + line * 32)) << "line " << line;
    }
    const std::vector<Call> calls = chain.sink.Calls();
    // Calls back() on the list next, which needs at least one element.
    ASSERT_FALSE(calls.empty());
    // CancelPage joins a stage's thread before passing the call on, so no line can follow it.
    EXPECT_EQ(calls.back(), Call::CancelPage);
    EXPECT_EQ(chain.sink.Count(Call::CancelPage), 1);
    EXPECT_EQ(chain.sink.Count(Call::Flush), 0);
  }
}

TEST(FilterThread, ReceiverFailingOpenPageLeavesTheStageToBeCancelled) {
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  const std::int32_t code = FilterErrorCode(1001);
  // The stage starts its output thread before it calls the receiver's OpenPage, so after this
  // failure a thread is still running and CancelPage has to stop it.
  sink.FailAt(Call::OpenPage, 1, code);
  ScriptedSource source(eColorDepthGray8, 4, 5);
  source.SetReceiver(&stage);
  EXPECT_EQ(RunDocument(source).code, code);
  EXPECT_EQ(sink.Summary(), "OpenDocument OpenPage CancelPage CancelDocument");
}

TEST(FilterThread, ServesPagesOfDifferentSizesOneAfterTheOther) {
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  // Line sizes of 2, 30, 6 and 1 bytes on the same stage: each OpenPage must set up its buffers
  // for the new size.
  const std::pair<ColorDepthType, std::int32_t> pages[] = {
      {eColorDepthBW, 9}, {eColorDepthRGB48, 5}, {eColorDepthGray16, 3}, {eColorDepthIndexed, 1}};
  for (const auto& [depth, width] : pages) {
    ScriptedSource source(depth, width, 40);
    source.SetReceiver(&stage);
    ASSERT_EQ(RunDocument(source).code, 0);
    EXPECT_EQ(sink.Bytes(), source.ExpectedPage());
  }
  // An unclosed page is ended by the next OpenPage.
  ScriptedSource source(eColorDepthGray8, 10, 0);
  ASSERT_EQ(stage.OpenPage(Header(eColorDepthGray8, 10)).code, 0);
  ASSERT_EQ(SubmitLines(stage, source, 0, 5).code, 0);
  // OpenPage itself stops the old thread and frees the old buffers. Lines not delivered by then
  // are dropped, and the stage sends the receiver no CancelPage for the old page.
  ASSERT_EQ(stage.OpenPage(Header(eColorDepthGray8, 6)).code, 0);
  ASSERT_EQ(stage.ClosePage().code, 0);
}

TEST(FilterThread, DestroyingAStageWithAPageOpenStopsItsThread) {
  CaptureReceiver sink;
  {
    CFilterThread stage;
    stage.SetReceiver(&sink);
    ScriptedSource source(eColorDepthGray8, 16, 0);
    ASSERT_EQ(stage.OpenPage(Header(eColorDepthGray8, 16)).code, 0);
    // The block ends with the page still open, leaving the destructor to stop the thread. Some of
    // the six lines may be dropped.
    ASSERT_EQ(SubmitLines(stage, source, 0, 6).code, 0);
  }
  // The thread was joined: no further call can arrive.
  const int lines = sink.LineCount();
  EXPECT_LE(lines, 6);
  EXPECT_EQ(sink.Count(Call::SubmitLine), lines);
}

TEST(FilterThread, DocumentCallsPassStraightThrough) {
  CaptureReceiver sink;
  CFilterThread stage;
  stage.SetReceiver(&sink);
  const std::int32_t code = FilterErrorCode(1001);
  // CFilterThread does not override the document calls, so the receiver's failure must come back
  // unchanged and at once, without being latched for the CancelDocument that follows.
  sink.FailAt(Call::CloseDocument, 1, code);
  EXPECT_EQ(stage.OpenDocument().code, 0);
  EXPECT_EQ(stage.CloseDocument().code, code);
  EXPECT_EQ(stage.CancelDocument().code, 0);
  EXPECT_EQ(sink.Summary(), "OpenDocument CloseDocument CancelDocument");
}

}  // namespace
}  // namespace QX

namespace QX {
namespace {

// Host memory hooks that count the blocks they hand out.
std::atomic<int> g_liveBlocks{0};
// Grows with every block handed out and is not reduced on release, while g_liveBlocks follows the
// blocks still held.
std::atomic<int> g_allocations{0};
void* CountingAlloc(tMemoryType, unsigned int size) {
  ++g_allocations;
  ++g_liveBlocks;
  return std::malloc(size);
}
// Counts down for a null block too. The stage clears itself even when it holds no buffers, so the
// zero checks below also show that such empty releases do not reach the hook.
void CountingFree(tMemoryType, void* block) {
  --g_liveBlocks;
  std::free(block);
}

TEST(FilterThread, TakesItsLineBuffersThroughTheHostsMemoryHooks) {
  // Installed before the stage exists, so that its blocks are taken and released through the same
  // pair.
  g_fpAlloc = &CountingAlloc;
  g_fpFree = &CountingFree;
  g_allocations = 0;
  g_liveBlocks = 0;
  {
    CaptureReceiver sink;
    CFilterThread stage;
    stage.SetReceiver(&sink);
    ScriptedSource source(eColorDepthRGB24, 7, 20);
    source.SetReceiver(&stage);
    ASSERT_EQ(RunDocument(source, 2).code, 0);
    // The ring and the scratch line share one block, so two pages make two allocations.
    EXPECT_EQ(g_allocations.load(), 2);  // one block of lines per page
    EXPECT_EQ(g_liveBlocks.load(), 0);   // freed with each page
    // Left open on purpose, so that the end of the scope has a block to free.
    ASSERT_EQ(stage.OpenPage(Header(eColorDepthGray8, 3)).code, 0);
    EXPECT_EQ(g_liveBlocks.load(), 1);
  }
  EXPECT_EQ(g_liveBlocks.load(), 0);  // and by the destructor
  // Reset only after the stage is gone, because its destructor still has to release a block
  // through CountingFree.
  g_fpAlloc = nullptr;
  g_fpFree = nullptr;
}

}  // namespace
}  // namespace QX
