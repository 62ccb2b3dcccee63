/*
 * Drives the document, page and line steps of the transfer with a source that records each
 * protocol call, then checks the exact call sequence, the returned code and state, the lines
 * delivered and the time slept. The recording source delegates to a scripted page, but can answer
 * a failure for one named call or raise the cancel flag after a given line. It shares one
 * GuardedState with the code under test, which is how a cancel raised inside SendLine reaches the
 * line loop. A fake clock stands in for real pauses, so polling is measured as a sum of
 * milliseconds.
 */
#include "sdk/line_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image_result_codes.h"
#include "sdk/implementation.h"
#include "testing/capture_receiver.h"
#include "testing/fake_clock.h"
#include "testing/scripted_source.h"

namespace QxSdkImplementation {
namespace {

using Calls = std::vector<std::string>;

// A scripted page of three lines whose every protocol call is recorded. A call named in
// `fail` answers a failure code; after line `cancelAfter` the host's cancel arrives.
class RecordingSource : public qx::testing::ScriptedSource {
 public:
  explicit RecordingSource(GuardedState& state) : ScriptedSource(QX::eColorDepthGray8, 8, 3), m_state(state) {}

  std::string fail;
  int cancelAfter = -1;
  Calls calls;

  QX::ImageTransferResult OpenDocument() override { return Play("OpenDocument", [&] { return ScriptedSource::OpenDocument(); }); }
  QX::ImageTransferResult OpenPage(int page) override {
    return Play("OpenPage", [&] { return ScriptedSource::OpenPage(page); });
  }
  QX::ImageTransferResult SendLine() override {
    // The line is sent first and the flag raised afterwards, so the line that triggers the cancel
    // still counts as delivered. With cancelAfter 2 the second call returns a sent line, and the
    // loop sees the flag at the top of its third pass, before another SendLine.
    const QX::ImageTransferResult r = Play("SendLine", [&] { return ScriptedSource::SendLine(); });
    if (r.state == QX::eTransferLineSent && LinesSent() == cancelAfter) m_state.SetCancel(true);
    return r;
  }
  QX::ImageTransferResult SendFlush() override { return Play("SendFlush", [&] { return ScriptedSource::SendFlush(); }); }
  QX::ImageTransferResult ClosePage() override { return Play("ClosePage", [&] { return ScriptedSource::ClosePage(); }); }
  QX::ImageTransferResult CancelPage() override { return Play("CancelPage", [&] { return ScriptedSource::CancelPage(); }); }
  QX::ImageTransferResult CloseDocument() override {
    return Play("CloseDocument", [&] { return ScriptedSource::CloseDocument(); });
  }
  QX::ImageTransferResult CancelDocument() override {
    return Play("CancelDocument", [&] { return ScriptedSource::CancelDocument(); });
  }

 private:
  template <typename Call>
  QX::ImageTransferResult Play(const char* name, Call call) {
    // Recorded before the failure check, so a call that fails still appears in the expected
    // sequence.
    calls.push_back(name);
    // The scripted source is not reached on a failure: a failing SendLine delivers no line, hence
    // the count of 0 in that case.
    if (fail == name) return QX::FilterError(QX::eFilterNextBufferNull);
    return call();
  }
  // Must be the same object that is passed to the transfer, and must outlive this source; the
  // tests declare it first.
  GuardedState& m_state;
};

const int kFailure = QX::FilterError(QX::eFilterNextBufferNull).code;

TEST(LinePumpTest, CallsTheSourceInProtocolOrderAndCancelsWhereAStepEnds) {
  // Three lines take four calls: the last one answers that the page has no more lines, which ends
  // the loop with code 0.
  const Calls lines = {"SendLine", "SendLine", "SendLine", "SendLine"};
  // Prefixes the two opening calls shared by the cases that get as far as OpenPage.
  auto page = [&](Calls tail) {
    Calls all = {"OpenDocument", "OpenPage"};
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  auto concat = [](Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::string fail;
    int cancelAfter;
    // Raises the flag before SendDocument starts. The first check then fails on a fresh result, so
    // nothing is opened and CancelDocument is the only call.
    bool cancelFirst;
    Calls expected;
    int code;
    int linesDelivered;
  };
  // A failing step is followed by the cancel of its own level and of the levels above. The closing
  // calls differ: when ClosePage fails the page is not cancelled, only the document, and when
  // CloseDocument fails no cancel follows, because the choice between close and cancel is made
  // before the call. Both cancel cases expect code 0, as a cancel is not an error.
  const Case cases[] = {
      {"a whole page", "", -1, false, page(concat(lines, {"SendFlush", "ClosePage", "CloseDocument"})), 0, 3},
      {"cancel before the document", "", -1, true, {"CancelDocument"}, 0, 0},
      {"cancel after line 2", "", 2, false, page({"SendLine", "SendLine", "CancelPage", "CancelDocument"}), 0, 2},
      {"OpenDocument fails", "OpenDocument", -1, false, {"OpenDocument", "CancelDocument"}, kFailure, 0},
      {"OpenPage fails", "OpenPage", -1, false, page({"CancelPage", "CancelDocument"}), kFailure, 0},
      {"SendLine fails", "SendLine", -1, false, page({"SendLine", "CancelPage", "CancelDocument"}), kFailure, 0},
      {"SendFlush fails", "SendFlush", -1, false, page(concat(lines, {"SendFlush", "CancelPage", "CancelDocument"})),
       kFailure, 3},
      {"ClosePage fails", "ClosePage", -1, false, page(concat(lines, {"SendFlush", "ClosePage", "CancelDocument"})),
       kFailure, 3},
      {"CloseDocument fails", "CloseDocument", -1, false,
       page(concat(lines, {"SendFlush", "ClosePage", "CloseDocument"})), kFailure, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedState state;
    state.StartOperation(eScanning);
    if (c.cancelFirst) state.SetCancel(true);
    RecordingSource source(state);
    source.fail = c.fail;
    source.cancelAfter = c.cancelAfter;
    qx::testing::CaptureReceiver out;
    source.SetReceiver(&out);
    qx::testing::FakeClock clock;
    const QX::ImageTransferResult r = Transfer::SendDocument(source, state, clock);
    EXPECT_EQ(source.calls, c.expected);
    EXPECT_EQ(r.code, c.code);
    // After a cancel the page ends with the stopped state; SendDocument copies only the code into
    // a new result, so the state stays 0.
    EXPECT_EQ(r.state, 0) << "the document's result carries the code only";
    EXPECT_EQ(out.LineCount(), c.linesDelivered);
    // None of these cases has a source that is waiting for a line, so the loop has no reason to
    // pause.
    EXPECT_EQ(clock.SleptMs(), 0);
  }
}

TEST(LinePumpTest, ASourceWithoutALineYetIsPolledEveryTenMilliseconds) {
  GuardedState state;
  state.StartOperation(eScanning);
  RecordingSource source(state);
  source.NoLineYetBefore(1, 5);
  qx::testing::CaptureReceiver out;
  source.SetReceiver(&out);
  qx::testing::FakeClock clock;
  EXPECT_EQ(Transfer::SendDocument(source, state, clock).code, 0);
  // Each of the five answers without a line costs one pause: 5 * 10 = 50 ms on the fake clock.
  EXPECT_EQ(clock.SleptMs(), 5 * Transfer::kNoLineYetPauseMs);
  EXPECT_EQ(out.LineCount(), 3);
  // Nine calls in all: three that send a line, five that have none yet and one that reports the
  // end of the page.
  EXPECT_EQ(std::count(source.calls.begin(), source.calls.end(), "SendLine"), 3 + 5 + 1);
}

TEST(LinePumpTest, ASourceThatStopsThePageEndsTheDocumentWithoutAnError) {
  GuardedState state;
  state.StartOperation(eScanning);
  RecordingSource source(state);
  source.StopAt(1);
  qx::testing::CaptureReceiver out;
  source.SetReceiver(&out);
  qx::testing::FakeClock clock;
  // SendPage is called directly because SendDocument would drop the state checked below; that is
  // also why the recorded calls hold no OpenDocument or CancelDocument.
  const QX::ImageTransferResult page = Transfer::SendPage(source, state, 0, clock);
  EXPECT_EQ(page.code, 0);
  EXPECT_EQ(page.state, QX::eTransferPageStopped) << "the page's result is kept whole";
  EXPECT_EQ(source.calls, (Calls{"OpenPage", "SendLine", "SendLine", "CancelPage"}));
  EXPECT_FALSE(IsTransferOK(page, state));
  // The end of the page must count as success, or SendPage would cancel each complete page instead
  // of flushing and closing it.
  EXPECT_TRUE(IsTransferOK(QX::ImageTransferResult{0, QX::eTransferNoMoreLines}, state));
  // The flag outweighs the result: even a fresh one with code 0 and state 0 is no longer OK.
  state.SetCancel(true);
  EXPECT_FALSE(IsTransferOK(QX::ImageTransferResult{}, state));
}

}  // namespace
}  // namespace QxSdkImplementation
