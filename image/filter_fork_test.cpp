/*
 * Checks how CFilterFork passes one image stream on to several receivers: the order of the calls,
 * who is still called after a failure, and which result comes back. Capture receivers sit behind
 * the fork and record what reaches them; a test drives the fork call by call, or through a
 * ScriptedSource and RunDocument, and then compares summaries, counts and bytes. Two policies are
 * pinned: open and line calls stop at the first failing receiver, while close and cancel calls go
 * on to the rest. The fixture's shared journal adds the order across receivers, which the separate
 * summaries cannot show.
 */
#include "image/filter_fork.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/filter_thread.h"
#include "image/image_result_codes.h"
#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::RunDocument;
using qx::testing::ScriptedSource;

// Expected result codes as unsigned hex. Each has its top bit set, so the same code held in a
// signed 32-bit field is negative; tests convert it with U() before comparing.
constexpr std::uint32_t kForkInvalidDepth = 0x844803EC;
constexpr std::uint32_t kForkException = 0x844803ED;
constexpr std::uint32_t kNextBufferNull = 0x8448040B;
constexpr std::uint32_t kReceiversWhilePageOpen = 0x84480425;

std::uint32_t U(std::int32_t code) { return static_cast<std::uint32_t>(code); }

// A fork with three capture receivers that journal their calls in one list.
class ForkFixture : public ::testing::Test {
 protected:
  // SetReceivers is checked here so that a refusal shows up as a failure of the test that uses the
  // fixture.
  ForkFixture() : first("r1"), second("r2"), third("r3") {
    for (CaptureReceiver* r : {&first, &second, &third}) r->SetJournal(&journal, &journalMutex);
    EXPECT_EQ(fork.SetReceivers({&first, &second, &third}), 0);
  }

  // Takes the depth as a plain integer and casts it, so that tests can also pass values such as 0
  // or 7 that a page must be refused for.
  static ImageTransferHeader Header(std::int32_t depth, std::int32_t width) {
    ImageTransferHeader header;
    header.colorDepth = static_cast<ColorDepthType>(depth);
    header.width = width;
    return header;
  }

  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(journalMutex);
    return journal;
  }

  // Declaration order matters: members are destroyed in reverse, so the fork goes before the
  // receivers it points to, and the receivers go before the journal and mutex they were given.
  std::vector<std::string> journal;
  std::mutex journalMutex;
  CaptureReceiver first, second, third;
  CFilterFork fork;
};

TEST_F(ForkFixture, EveryReceiverGetsEveryEventAndLineInOrder) {
  ScriptedSource source(eColorDepthRGB24, 4, 6);
  source.Header().dpiX = 300;
  source.Header().length = 6;
  source.SetReceiver(&fork);
  ASSERT_EQ(RunDocument(source).code, 0);

  for (CaptureReceiver* r : {&first, &second, &third}) {
    EXPECT_EQ(r->Summary(), "OpenDocument OpenPage Line*6 Flush ClosePage CloseDocument");
    // 4 pixels of 3 bytes each.
    EXPECT_EQ(r->LineBytes(), 12u);
    EXPECT_EQ(r->Bytes(), source.ExpectedPage());
    EXPECT_EQ(r->Headers().at(0).dpiX, 300);  // the header passes unchanged
  }
  // Each event reaches r1, r2, r3 in that order before the next event starts (a line
  // is a GetLine and a SubmitLine at one receiver, then at the next).
  std::vector<std::string> j;
  // Dropping the GetLine entries leaves one entry per receiver for every event, lines included, so
  // the list can be read in groups of three.
  for (const std::string& entry : Journal()) {
    if (entry.find(".GetLine") == std::string::npos) j.push_back(entry);
  }
  // Must hold before the loop, which reads j[i + 1] and j[i + 2].
  ASSERT_EQ(j.size() % 3, 0u);
  for (std::size_t i = 0; i < j.size(); i += 3) {
    // Cuts the three characters of the "r1." prefix, leaving the bare call name to compare with
    // the other two receivers.
    const std::string call = j[i].substr(3);
    EXPECT_EQ(j[i], "r1." + call);
    EXPECT_EQ(j[i + 1], "r2." + call);
    EXPECT_EQ(j[i + 2], "r3." + call);
  }
}

// The receiver whose OpenPage failed counts as reached and gets CancelPage; the third was not
// asked to open the page, so it sees only the document calls.
TEST_F(ForkFixture, ReceiverFailingOpenPageIsCancelledAndLaterOnesNeverSeeThePage) {
  const std::int32_t code = FilterErrorCode(1001);
  second.FailAt(Call::OpenPage, 1, code);
  ASSERT_EQ(fork.OpenDocument().code, 0);
  EXPECT_EQ(fork.OpenPage(Header(eColorDepthGray8, 8)).code, code);
  EXPECT_EQ(fork.CancelPage().code, 0);
  EXPECT_EQ(fork.CancelDocument().code, 0);

  EXPECT_EQ(first.Summary(), "OpenDocument OpenPage CancelPage CancelDocument");
  EXPECT_EQ(second.Summary(), "OpenDocument OpenPage CancelPage CancelDocument");
  EXPECT_EQ(third.Summary(), "OpenDocument CancelDocument");
  const std::vector<std::string> j = Journal();
  // The journal ends with three CancelDocument entries, one per receiver. The two entries before
  // them, from end - 5 up to but not including end - 3, are therefore the page cancels.
  const std::vector<std::string> cancels(j.end() - 5, j.end() - 3);
  EXPECT_EQ(cancels, (std::vector<std::string>{"r1.CancelPage", "r2.CancelPage"}));
}

// The second receiver was not reached by OpenDocument, so CancelDocument skips it as well and its
// summary stays empty.
TEST_F(ForkFixture, OpenDocumentStopsAtTheFirstFailureButCancelReachesTheFailedReceiver) {
  const std::int32_t code = FilterErrorCode(1001);
  first.FailAt(Call::OpenDocument, 1, code);
  EXPECT_EQ(fork.OpenDocument().code, code);
  EXPECT_EQ(fork.CancelDocument().code, 0);
  EXPECT_EQ(first.Summary(), "OpenDocument CancelDocument");
  EXPECT_EQ(second.Summary(), "");
}

TEST_F(ForkFixture, CloseAndCancelCallsReachEveryReceiverAndReportTheFirstFailure) {
  // The four calls share one signature, so a pointer to member lets a single loop body run them
  // all.
  struct Case {
    Call call;
    ImageTransferResult (CFilterFork::*method)();
  };
  const Case cases[] = {
      {Call::ClosePage, &CFilterFork::ClosePage},
      {Call::CancelPage, &CFilterFork::CancelPage},
      {Call::CloseDocument, &CFilterFork::CloseDocument},
      {Call::CancelDocument, &CFilterFork::CancelDocument},
  };
  const std::int32_t code = FilterErrorCode(1001);
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::testing::CallName(c.call));
    // New receivers and a new fork for each case, because scripted failures, call counts and the
    // open page would otherwise carry over. The fork is declared last and so is destroyed first.
    CaptureReceiver a("a"), b("b"), d("d");
    CFilterFork local;
    ASSERT_EQ(local.SetReceivers({&a, &b, &d}), 0);
    // The first receiver throws, the second returns a failure and the third succeeds: the result
    // shows which failure wins, and the count on the third shows that neither one ended the loop.
    a.ThrowAt(c.call, 1);
    b.FailAt(c.call, 1, code);
    ASSERT_EQ(local.OpenDocument().code, 0);
    // Every case starts with a page open, so the two document calls are also exercised in that
    // state.
    ASSERT_EQ(local.OpenPage(Header(eColorDepthGray8, 4)).code, 0);

    const ImageTransferResult result = (local.*c.method)();
    EXPECT_EQ(U(result.code), kForkException);  // the thrown one came first
    EXPECT_EQ(result.state, 0);
    for (CaptureReceiver* r : {&a, &b, &d}) EXPECT_EQ(r->Count(c.call), 1);
  }
}

TEST_F(ForkFixture, ClosePageWhereAllSucceedReturnsTheLastReceiversResult) {
  third.FailAt(Call::ClosePage, 1, 0, 7);  // a success that can be told apart
  // A different state on the second receiver proves that the 7 returned below comes from the last
  // one and not from an earlier success.
  second.FailAt(Call::ClosePage, 1, 0, 5);
  ASSERT_EQ(fork.OpenPage(Header(eColorDepthGray8, 4)).code, 0);
  const ImageTransferResult result = fork.ClosePage();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.state, 7);
}

// The mirror of the case table above: here the returned failure comes first in receiver order, and
// the exception of the third receiver must not replace it.
TEST_F(ForkFixture, ClosePageWithAFailureAfterAThrowStillClosesTheRest) {
  const std::int32_t code = FilterErrorCode(1001);
  second.FailAt(Call::ClosePage, 1, code);
  third.ThrowAt(Call::ClosePage, 1);
  ASSERT_EQ(fork.OpenPage(Header(eColorDepthGray8, 4)).code, 0);
  EXPECT_EQ(fork.ClosePage().code, code);
  EXPECT_EQ(third.Count(Call::ClosePage), 1);
  // The page is over: receivers may change again.
  EXPECT_EQ(fork.SetReceivers({&first}), 0);
}

TEST_F(ForkFixture, ReceiversCannotChangeWhileAPageIsOpen) {
  CaptureReceiver newcomer("new");
  ASSERT_EQ(fork.OpenDocument().code, 0);
  EXPECT_EQ(fork.SetReceivers({&first, &second, &third}), 0);  // only a document is open

  ASSERT_EQ(fork.OpenPage(Header(eColorDepthGray8, 2)).code, 0);
  // The refusal must leave the old list in force: the line submitted next still reaches the three
  // original receivers, and the newcomer sees nothing.
  EXPECT_EQ(U(fork.SetReceivers({&newcomer})), kReceiversWhilePageOpen);
  // The fork hands out one line, which is filled once; all three receivers must end up with the
  // same two bytes.
  unsigned char* line = fork.GetLine();
  ASSERT_NE(line, nullptr);
  line[0] = 1;
  line[1] = 2;
  ASSERT_EQ(fork.SubmitLine().code, 0);
  ASSERT_EQ(fork.ClosePage().code, 0);
  for (CaptureReceiver* r : {&first, &second, &third}) EXPECT_EQ(r->Bytes(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(newcomer.Summary(), "");

  EXPECT_EQ(fork.SetReceivers({&newcomer}), 0);
  ASSERT_EQ(fork.OpenPage(Header(eColorDepthGray8, 2)).code, 0);
  // The document was opened before the newcomer joined, and the fork does not replay OpenDocument
  // for it.
  EXPECT_EQ(newcomer.Summary(), "OpenPage");
  EXPECT_EQ(first.Count(Call::OpenPage), 1);
}

TEST_F(ForkFixture, SetReceiverIsRefused) {
  try {
    fork.SetReceiver(&first);
    // Reached only when SetReceiver returns normally; without it a missing exception would pass
    // unnoticed.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Do not use this function (CFilterFork::SetReceiver).");
  }
}

TEST_F(ForkFixture, HeaderWithoutAUsableLineSizeIsRefused) {
  // Two depths outside the usable range 1 to 6, then widths that give no positive line size. The
  // one-bit width of -1 is listed separately because rounding up to whole bytes can turn it into 0
  // rather than a negative size.
  const std::pair<std::int32_t, std::int32_t> headers[] = {{0, 8}, {7, 8}, {eColorDepthGray8, 0}, {eColorDepthGray8, -8},
                                                           {eColorDepthBW, -1}};
  for (const auto& [depth, width] : headers) {
    SCOPED_TRACE(testing::Message() << depth << " x " << width);
    EXPECT_EQ(U(fork.OpenPage(Header(depth, width)).code), kForkInvalidDepth);
  }
  // The header is checked before any receiver is called, so there is nothing to cancel after a
  // refusal.
  EXPECT_EQ(first.Summary(), "");
  EXPECT_EQ(fork.GetLine(), nullptr);
  EXPECT_EQ(fork.SetReceivers({&first}), 0);  // no page counts as open
}

TEST_F(ForkFixture, NullBufferStopsTheLineAtThatReceiver) {
  // The second receiver refuses its second buffer. By then the first has already taken line two,
  // hence the line counts 2, 1 and 1.
  second.NullBufferAt(2);
  ScriptedSource source(eColorDepthGray8, 3, 4);
  source.SetReceiver(&fork);
  const ImageTransferResult outcome = RunDocument(source);
  EXPECT_EQ(U(outcome.code), kNextBufferNull);
  EXPECT_EQ(first.LineCount(), 2);
  EXPECT_EQ(second.LineCount(), 1);
  EXPECT_EQ(third.LineCount(), 1);  // the second line never reached it
  EXPECT_EQ(third.Summary(), "OpenDocument OpenPage Line*1 CancelPage CancelDocument");
}

TEST_F(ForkFixture, SubmitLineAndFlushStopAtTheFirstFailure) {
  const std::int32_t code = FilterErrorCode(1001);
  // The two failures sit on different receivers. Flush still reaches the first one after its
  // SubmitLine failed, so the fork does not hold on to an earlier line failure.
  first.FailAt(Call::SubmitLine, 1, code);
  second.FailAt(Call::Flush, 1, code);
  ASSERT_EQ(fork.OpenPage(Header(eColorDepthGray8, 3)).code, 0);
  fork.GetLine();
  EXPECT_EQ(fork.SubmitLine().code, code);
  // The second receiver is not even asked for a buffer, since each receiver's GetLine and
  // SubmitLine are finished before the next one's turn.
  EXPECT_EQ(second.Count(Call::GetLine), 0);
  EXPECT_EQ(fork.Flush().code, code);
  EXPECT_EQ(first.Count(Call::Flush), 1);
  EXPECT_EQ(third.Count(Call::Flush), 0);
}

// Unlike the close and cancel calls, which turn an exception into a result code, SubmitLine lets
// it through. The page can still be cancelled afterwards.
TEST_F(ForkFixture, ExceptionsOfLinePathReachTheCaller) {
  second.ThrowAt(Call::SubmitLine, 1);
  ASSERT_EQ(fork.OpenPage(Header(eColorDepthGray8, 3)).code, 0);
  fork.GetLine();
  EXPECT_THROW(fork.SubmitLine(), std::runtime_error);
  EXPECT_EQ(fork.CancelPage().code, 0);
}

TEST(FilterFork, WithoutReceiversAcceptsPagesAndLines) {
  CFilterFork fork;
  ImageTransferHeader header;
  // Only the width is set, so the header's default depth must already give a usable line size for
  // OpenPage to succeed.
  header.width = 2;
  EXPECT_EQ(fork.OpenDocument().code, 0);
  EXPECT_EQ(fork.OpenPage(header).code, 0);
  unsigned char* line = fork.GetLine();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line[0], 0);  // zero-filled
  EXPECT_EQ(fork.SubmitLine().code, 0);
  EXPECT_EQ(fork.SetReceivers({}), 0);  // a page without receivers never counts as open
  EXPECT_EQ(fork.Flush().code, 0);
  EXPECT_EQ(fork.ClosePage().code, 0);
  EXPECT_EQ(fork.CloseDocument().code, 0);
}

TEST(FilterFork, FeedsTwoThreadedBranchesWithTheSameLines) {
  // The two-pass layout: one fork, a thread stage on each branch.
  CaptureReceiver left("left"), right("right");
  // Declared after the capture receivers, so the stages are destroyed, and their threads joined,
  // while the receivers still exist.
  CFilterThread leftThread, rightThread;
  leftThread.SetReceiver(&left);
  rightThread.SetReceiver(&right);
  CFilterFork fork;
  ASSERT_EQ(fork.SetReceivers({&leftThread, &rightThread}), 0);
  // 601 one-bit pixels take 76 bytes, with the last byte only partly used. At that size each ring
  // has 2048 buffers, so all 500 lines fit and neither branch can hold up the other.
  ScriptedSource source(eColorDepthBW, 601, 500);
  source.SetReceiver(&fork);
  ASSERT_EQ(RunDocument(source).code, 0);
  for (CaptureReceiver* r : {&left, &right}) {
    EXPECT_EQ(r->Bytes(), source.ExpectedPage());
    // Two flushes per branch: the one passed on by the fork, and the one a thread stage makes
    // itself inside ClosePage.
    EXPECT_EQ(r->Summary(), "OpenDocument OpenPage Line*500 Flush Flush ClosePage CloseDocument");
  }
}

}  // namespace
}  // namespace QX
