// The main-brand driver's page flow against the fake network scanner.

#include "scanners/ormand_scanner.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/scanner_result_codes.h"
#include "scanners/ormand_fake_scanner_test_support.h"
#include "testing/bounded_wait.h"
#include "testing/capture_receiver.h"
#include "testing/network_scanner_setup.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::Bytes;
using qx::testing::CaptureReceiver;
using qx::testing::FakeScannerConfig;

int Code(int number) { return nsTAVI::ScannerComponentErrorCode(number); }

// Holds what a page needs around the driver: page data, options, a loop that pulls lines, and a
// receiver that records the calls it gets. A test loads the fake with a page, sets receiver and
// options, and then goes through OpenPage, Pump and ClosePage or CancelPage.
class OrmandScannerTest : public qx::testing::OrmandFakeScannerTest {
 protected:
  // Lines of 300 bytes, each line recognisable.
  static Bytes PageBytes(int lines, int bpl = 300) {
    // The cast comes first, so the product is computed as size_t and not as int.
    return qx::testing::PatternBytes(static_cast<std::size_t>(lines) * bpl, 3);
  }
  // A length of 0 sets no line cap, so the page runs until the scanner reports the end of the
  // medium. Automatic move is off, which makes a normal end stop the scan instead of moving the
  // original; tests that want the move switch it on themselves.
  ScannerOptions Gray(int dpi, int length) {
    ScannerOptions o;
    o.m_iXResolution = o.m_iYResolution = dpi;
    o.m_iLength = length;
    o.m_eAutoMove = 0;
    return o;
  }
  // Drives SendLine until the page ends or fails, or the test's bound has passed; the last
  // result. Counts the calls that answered "line sent" in m_reportedLines.
  ImageTransferResult Pump(COrmandScanner& d) {
    // Starts over for each page, so a test with several pages reads the count of the last one.
    m_reportedLines = 0;
    for (;;) {
      const ImageTransferResult r = d.SendLine();
      // Only "line sent" and "no line yet" keep the loop going. A failure or any other state
      // belongs to the end of the page and goes back to the caller.
      if (r.Failed() || (r.state != eTransferLineSent && r.state != eTransferNoLineYet)) return r;
      if (r.state == eTransferLineSent) ++m_reportedLines;
      // When time runs out the caller gets a state that still says "running", so its check for
      // eTransferNoMoreLines fails and the test does not hang.
      if (m_pages.Passed()) return r;
    }
  }
  int m_reportedLines = 0;
  CaptureReceiver receiver;
  // One bound for all pages of a test: a ring that never hands the end over costs the
  // test one bound, not one per page.
  qx::testing::CDeadline m_pages{"the test's pages to end or fail"};
};

TEST_F(OrmandScannerTest, APageEndsAtItsLineCapAndEveryLineArrivesWhole) {
  COrmandScanner& d = Open();
  const Bytes page = PageBytes(80);
  // 1000 bytes are three lines of 300 and 100 bytes of a fourth, so the driver has to join lines
  // across READs. The page holds 80 lines, which leaves the cap and not the data to end it.
  fake.SetScanPage(page, 1000);  // READs that end inside lines
  d.SetReceiver(&receiver);
  // 50 lines at 200 dpi: (200 x 300 + 600) / 1200.
  d.SetOptions(Gray(200, 300));
  ASSERT_EQ(d.OpenPage(0).code, 0);
  const ImageTransferResult end = Pump(d);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.state, eTransferNoMoreLines);
  ASSERT_EQ(d.ClosePage().code, 0);
  ASSERT_EQ(receiver.LineCount(), 50);
  EXPECT_EQ(m_reportedLines, 50) << "no line past the cap is read and reported as sent";
  EXPECT_EQ(receiver.Headers()[0].width, 300);
  EXPECT_EQ(receiver.Headers()[0].length, 50);
  // Compares 15000 bytes in order, so a lost, doubled or shifted line would show even with the
  // right line count.
  EXPECT_EQ(receiver.Bytes(), Bytes(page.begin(), page.begin() + 50 * 300));
  EXPECT_EQ(receiver.Summary(), "OpenPage Line*50 Flush ClosePage");
}

TEST_F(OrmandScannerTest, EndOfMediumEndsThePageWithState1) {
  COrmandScanner& d = Open();
  const Bytes page = PageBytes(37);
  // The page is 11100 bytes, and a READ of 700 ends 100 bytes into a line. With no length set,
  // only the end of the medium can finish the page.
  fake.SetScanPage(page, 700);
  d.SetReceiver(&receiver);
  d.SetOptions(Gray(200, 0));
  const std::size_t mark = CommandCount();
  ASSERT_EQ(d.OpenPage(0).code, 0);
  const ImageTransferResult end = Pump(d);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.state, eTransferNoMoreLines);
  ASSERT_EQ(d.ClosePage().code, 0);
  EXPECT_EQ(receiver.Bytes(), page);
  // The cached settings read once, the settings sent, the scan started, the line size
  // read (by SCAN and then by the driver), the page read, the scan stopped and the unit
  // released (the library reads the error log after a release).
  std::string names = NamesSince(mark);
  // Removes the image READs with the space before each, eight characters in all. How many READs a
  // page takes is not what this test pins.
  for (std::size_t at; (at = names.find(" 28/00.0")) != std::string::npos;) names.erase(at, 8);
  EXPECT_EQ(names, "28/83.0 28/86.0 3c/01 3c/01 3b/01 3c/00 3b/48 2a/06.3 24 2a/fa.2 2a/03.0 1b 28/ff.2 28/ff.2 "
                   "2a/80.1 1c");
}

// Scanners end a page with either sense of the end of the medium (1010 or 1011): both end
// it as state 1 with every line delivered, not as a failure.
TEST_F(OrmandScannerTest, EitherEndOfMediumSenseEndsThePageWithEveryLine) {
  COrmandScanner& d = Open();
  d.SetOptions(Gray(200, 0));
  int index = 0;
  // Both pages run on one driver, so the second also shows that a page ended by the first sense
  // leaves the driver ready for another.
  for (const std::uint16_t sense : {0x3B09, 0x3B0A}) {
    SCOPED_TRACE(sense);
    const Bytes page = PageBytes(37);
    fake.SetScanPage(page, 700, sense);
    // A receiver for each page keeps the calls of the two apart in Summary.
    CaptureReceiver pageReceiver;
    d.SetReceiver(&pageReceiver);
    ASSERT_EQ(d.OpenPage(index++).code, 0);
    const ImageTransferResult end = Pump(d);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.state, eTransferNoMoreLines);
    EXPECT_EQ(d.ClosePage().code, 0);
    EXPECT_EQ(pageReceiver.Bytes(), page);
    EXPECT_EQ(pageReceiver.Summary(), "OpenPage Line*37 Flush ClosePage");
    EXPECT_EQ(m_reportedLines, 37);
  }
}

// The commands of the stop of a page whose data have all been read, image READs left out.
struct StopCase {
  const char* name;
  std::uint8_t software;
  int autoMove;
  // True ends the page through CancelPage, false by pumping on to the end of the data.
  bool cancel;
  const char* commands;
};

TEST_F(OrmandScannerTest, TheFiveStopOrdersSendTheirCommands) {
  // The move command 31 appears only where automatic move is on and the page is not cancelled, and
  // two releases follow it. Each other row stops the scan with 2a/80.1 and releases once. The
  // software flag makes no difference to the commands.
  const StopCase cases[] = {
      {"software, cancel", 1, 1, true, "2a/80.1 1c"},
      {"software, no automatic move", 1, 0, false, "2a/80.1 1c"},
      {"software, automatic move", 1, 1, false, "31 1c 1c"},
      {"hardware, cancel", 0, 1, true, "2a/80.1 1c"},
      {"hardware, automatic move", 0, 1, false, "31 1c 1c"},
      {"hardware, no automatic move", 0, 0, false, "2a/80.1 1c"},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScannerConfig config;
    config.software = c.software;
    COrmandScanner& d = Open(config, false);
    fake.SetScanPage(PageBytes(10), 0);
    CaptureReceiver r;
    d.SetReceiver(&r);
    ScannerOptions o = Gray(200, 0);
    o.m_eAutoMove = c.autoMove;
    d.SetOptions(o);
    ASSERT_EQ(d.OpenPage(0).code, 0);
    while (r.LineCount() < 10) ASSERT_FALSE(d.SendLine().Failed());
    // All ten lines have reached the receiver by now, so what follows the mark is the end of the
    // page and not its reading.
    const std::size_t mark = CommandCount();
    const ImageTransferResult end = c.cancel ? d.CancelPage() : Pump(d);
    EXPECT_EQ(end.code, 0);
    if (!c.cancel) {
      EXPECT_EQ(end.state, eTransferNoMoreLines);
    }
    std::string names = NamesSince(mark);
    // The name has seven characters and the eighth is the space after it; at the end of the string
    // erase simply takes what is left. The status reads in the next loop go the same way, because
    // their number is not part of the stop order.
    for (std::size_t at; (at = names.find("28/00.0")) != std::string::npos;) names.erase(at, 8);
    for (std::size_t at; (at = names.find("28/80.0 ")) != std::string::npos;) names.erase(at, 8);
    while (!names.empty() && names.front() == ' ') names.erase(0, 1);
    EXPECT_EQ(names, c.commands);
    // The page has ended already, so the state handed in comes straight back.
    EXPECT_EQ(d.StopScan({0, 1}, false).state, 1) << "a stop acts once per page";
    driver.reset();
  }
}

TEST_F(OrmandScannerTest, AReadErrorEndsThePageAsACancelAfterTheLinesBeforeIt) {
  COrmandScanner& d = Open({}, false);
  const Bytes page = PageBytes(200);
  fake.SetScanPage(page, 300);  // a line a READ
  d.SetReceiver(&receiver);
  ScannerOptions o = Gray(200, 0);
  // Automatic move would send 31 at a normal end, so its absence further down proves that the
  // error took the path of a cancel.
  o.m_eAutoMove = 1;  // a cancel moves nothing
  d.SetOptions(o);
  ASSERT_EQ(d.OpenPage(0).code, 0);
  // Queued after OpenPage, so that the failure meets the reading of the page and not the settings
  // or the start of the scan.
  fake.Queue({qx::testing::Send(qx::testing::StatusBlock(2, 4, 0x4400, 0xFFFFFF))});  // a later READ fails; no data follows
  const std::size_t mark = CommandCount();
  const ImageTransferResult end = Pump(d);
  EXPECT_TRUE(end.Failed());
  EXPECT_LT(receiver.LineCount(), 200);
  // How many lines arrive before the failure is left open. The test takes the receiver's own count
  // and checks that exactly those lines came, whole and from the start of the page.
  EXPECT_EQ(receiver.Bytes(), Bytes(page.begin(), page.begin() + receiver.LineCount() * 300));
  std::string names = NamesSince(mark);
  EXPECT_NE(names.find("2a/80.1"), std::string::npos) << names;
  EXPECT_EQ(names.find("31"), std::string::npos) << names;
  EXPECT_EQ(d.CancelPage().code, 0);
  // The failed page and the explicit CancelPage together tell the receiver once.
  EXPECT_EQ(receiver.Count(qx::testing::Call::CancelPage), 1);
}

// Settings the scanner already holds are not sent again while the options stay the same. The page
// offsets and the window still go out with every page outside a batch.
TEST_F(OrmandScannerTest, ASecondPageWithTheSameOptionsSendsNoCachedSetting) {
  COrmandScanner& d = Open();
  fake.SetScanPage(PageBytes(5), 0);
  d.SetReceiver(&receiver);
  d.SetOptions(Gray(200, 0));
  for (int page = 0; page < 2; ++page) {
    const std::size_t mark = CommandCount();
    ASSERT_EQ(d.OpenPage(page).code, 0);
    const std::string names = NamesSince(mark);
    if (page == 0) {
      // Searching backwards from position 0 can match only at the start, so this tests a prefix
      // and leaves the commands after it open.
      EXPECT_EQ(names.rfind("28/83.0 28/86.0 3c/01 3c/01 3b/01 3c/00 3b/48 2a/06.3 24 ", 0), 0u) << names;
    } else {
      // Media offsets and stitching switch (sent every page out of a batch), the status
      // read before the load decision, then the window and the scan.
      EXPECT_EQ(names.rfind("3b/48 2a/06.3 28/80.0 24 2a/fa.2 2a/03.0 1b", 0), 0u) << names;
    }
    EXPECT_EQ(Pump(d).state, eTransferNoMoreLines);
    ASSERT_EQ(d.ClosePage().code, 0);
    // Stays 5 after the second page and does not grow to 10, so the receiver counts the lines of
    // one page.
    EXPECT_EQ(receiver.LineCount(), 5);
  }
}

TEST_F(OrmandScannerTest, TheBatchStateMachine) {
  struct Row {
    int from;      // state reached first
    int fastBatch;
    int to;
    const char* commands;  // SetBatchMode(false) reads and writes the batch register
    int commandLayerState;  // 1 after SetBatchMode(true), 0 after false alone
  };
  // From state 0 a fast batch of 2 reaches only state 1; state 2 can be entered only from 1, which
  // makes the first page of a batch open it and later ones continue it. The value 5 leaves states
  // 1 and 2 as they are. Rows that end in state 2 send nothing, and the others go through the
  // batch register.
  const Row rows[] = {
      {0, 0, 0, "28/84.0 2a/84.0", 0}, {0, 1, 1, "28/84.0 2a/84.0", 1}, {0, 2, 1, "28/84.0 2a/84.0", 1},
      {1, 0, 0, "28/84.0 2a/84.0", 0}, {1, 1, 1, "28/84.0 2a/84.0", 1}, {1, 2, 2, "", 1},
      {1, 5, 1, "28/84.0 2a/84.0", 1}, {2, 0, 0, "28/84.0 2a/84.0", 0}, {2, 1, 1, "28/84.0 2a/84.0", 1},
      {2, 2, 2, "", 1},                {2, 5, 2, "", 1},
  };
  FakeScannerConfig config;
  config.fastBatch = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.from << " with " << row.fastBatch);
    COrmandScanner& d = Open(config, false);
    ScannerOptions o;
    // Walks a fresh driver from state 0 to the wanted one: a fast batch of 1 leads to state 1, and
    // then 2 leads to state 2. The loop stops as soon as the state fits, so a row that starts at 0
    // sends nothing here.
    for (int f : {1, 2}) {
      if (d.GetBatchState() == row.from) break;
      o.m_iFastBatch = f;
      d.SetOptions(o);
      ASSERT_EQ(d.UpdateFastBatch(), 0);
    }
    ASSERT_EQ(d.GetBatchState(), row.from);
    o.m_iFastBatch = row.fastBatch;
    d.SetOptions(o);
    const std::size_t mark = CommandCount();
    ASSERT_EQ(d.UpdateFastBatch(), 0);
    EXPECT_EQ(d.GetBatchState(), row.to);
    EXPECT_EQ(NamesSince(mark), row.commands);
    // The command object stays at 1 while the driver tells 1 from 2, so its state alone cannot
    // show whether a batch is being continued.
    EXPECT_EQ(d.CommandObject().GetBatchState(), row.commandLayerState);
    driver.reset();
  }
}

TEST_F(OrmandScannerTest, AContinuedBatchSendsOnlyTheScan) {
  FakeScannerConfig config;
  config.fastBatch = 1;
  COrmandScanner& d = Open(config);
  fake.SetScanPage(PageBytes(4), 0);
  d.SetReceiver(&receiver);
  ScannerOptions o = Gray(200, 0);
  // The same value gives state 1 on the first page and state 2 on the second, as the state depends
  // on where the driver stood before.
  o.m_iFastBatch = 2;
  d.SetOptions(o);
  ASSERT_EQ(d.OpenPage(0).code, 0);
  d.IncrementScanCount();  // the scanner takes the batch bit with the first page's count
  EXPECT_EQ(Pump(d).state, eTransferNoMoreLines);
  ASSERT_EQ(d.ClosePage().code, 0);
  EXPECT_EQ(d.GetBatchState(), 1);
  const std::size_t mark = CommandCount();
  ASSERT_EQ(d.OpenPage(1).code, 0);
  EXPECT_EQ(d.GetBatchState(), 2);
  // Only the status read comes before the scan command 1b. Settings, offsets and the window are
  // missing, since the batch carries on with those of the first page.
  EXPECT_EQ(NamesSince(mark).rfind("28/80.0 1b 28/ff.2 28/ff.2", 0), 0u) << NamesSince(mark);
  EXPECT_EQ(Pump(d).state, eTransferNoMoreLines);
  ASSERT_EQ(d.CancelPage().code, 0);
  EXPECT_EQ(d.GetBatchState(), 0) << "a cancel ends the batch without a command";
}

// Settings refused before anything reaches the scanner: no scan starts.
TEST_F(OrmandScannerTest, RefusedSettingsStartNoScan) {
  struct Case {
    const char* name;
    // May alter the scanner's configuration, the options or both, so one table covers bad values
    // from either side.
    std::function<void(FakeScannerConfig&, ScannerOptions&)> change;
    int code;
  };
  const Case cases[] = {
      {"black and white", [](auto&, auto& o) { o.m_eColorDepth = eColorDepthBW; }, Code(70)},
      {"gray 16", [](auto&, auto& o) { o.m_eColorDepth = eColorDepthGray16; }, Code(70)},
      {"resolution type 1", [](auto&, auto& o) { o.m_eResolutionType = 1; }, Code(76)},
      {"resolution 0", [](auto&, auto& o) { o.m_iYResolution = 0; }, Code(76)},
      {"data rate over granularity 0",
       [](auto& c, auto& o) {
         c.granularity = 0;
         o.m_iSpeedPercent = 0;
         o.m_iDataRate = 1000;
       },
       Code(47)},
      {"window block of 7 bytes", [](auto& c, auto&) { c.windowSize = 7; }, Code(47)},
      {"buffer size 0", [](auto& c, auto&) { c.bufferSize = 0; }, Code(61)},
      {"negative buffer size", [](auto& c, auto&) { c.bufferSize = -4096; }, Code(61)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScannerConfig config;
    ScannerOptions o = Gray(200, 0);
    // Has to run before Open, which is where the fake scanner takes its configuration.
    c.change(config, o);
    COrmandScanner& d = Open(config, false);
    d.SetReceiver(&receiver);
    d.SetOptions(o);
    const std::size_t mark = CommandCount();
    EXPECT_EQ(d.OpenPage(0).code, c.code);
    // 1b is the command that starts the scan. Other commands may have gone out before the refusal,
    // so only this one is ruled out.
    EXPECT_EQ(NamesSince(mark).find("1b"), std::string::npos) << NamesSince(mark);
    // Cancelling after a refused OpenPage is allowed and succeeds, so callers can clean up in the
    // same way after each failure.
    EXPECT_EQ(d.CancelPage().code, 0);
    driver.reset();
  }
}

TEST_F(OrmandScannerTest, AHugeBufferSizeOnlyShortensTheReads) {
  FakeScannerConfig config;
  // The largest 32-bit int. Four ring elements of that size would take about 8 GB, so the element
  // size has to be capped.
  config.bufferSize = 0x7FFFFFFF;
  COrmandScanner& d = Open(config, false);
  const Bytes page = PageBytes(9);
  fake.SetScanPage(page, 1000);
  d.SetReceiver(&receiver);
  d.SetOptions(Gray(200, 0));
  ASSERT_EQ(d.OpenPage(0).code, 0);
  EXPECT_EQ(d.Ring().ElementSize(), COrmandScanner::kMaxElementBytes);
  // The cap lowers the size of an element and not their number.
  EXPECT_EQ(d.Ring().Count(), 4);
  EXPECT_EQ(Pump(d).state, eTransferNoMoreLines);
  ASSERT_EQ(d.ClosePage().code, 0);
  EXPECT_EQ(receiver.Bytes(), page);
}

TEST_F(OrmandScannerTest, TheLineSizePollPausesAndEndsAtItsLimit) {
  COrmandScanner& d = Open({}, false);
  fake.SetReadData(0xFF, 2, Bytes(6, 0));  // the scanner never tells its line size
  d.SetBytesPerLineLimitMs(200);
  d.SetOptions(Gray(200, 0));
  const std::int64_t slept = clock.SleptMs();
  const std::size_t mark = CommandCount();
  EXPECT_EQ(d.OpenPage(0).code, Code(79));
  // The poll may give up only after it has paused for the whole limit.
  EXPECT_GE(clock.SleptMs() - slept, 200);
  std::size_t polls = 0;
  for (const auto& c : CommandsFrom(mark)) polls += qx::testing::CommandName(c) == "28/ff.2";
  // The bound catches a poll that asks again without pausing, which would send far more than one
  // request per kPollMs.
  EXPECT_LE(polls, 200 / COrmandScanner::kPollMs + 3);  // one per pause, and SCAN's own
  EXPECT_NE(NamesSince(mark).find("2a/80.1"), std::string::npos) << "the scan is stopped";
}

TEST_F(OrmandScannerTest, AStopRequestEndsTheLineSizePoll) {
  COrmandScanner& d = Open({}, false);
  fake.SetReadData(0xFF, 2, Bytes(6, 0));
  // 2^40 ms is more than 34 years, so the limit cannot be what ends this poll.
  d.SetBytesPerLineLimitMs(std::int64_t{1} << 40);
  d.SetOptions(Gray(200, 0));
  // OpenPage blocks this thread while it polls, so the stop has to come from another one.
  std::thread stopper([&] {
    // Waiting for 50 ms of pauses makes sure that the request arrives during the poll and not
    // before OpenPage has begun.
    EXPECT_TRUE(qx::testing::WaitUntil("the line size poll to pause", [&] { return clock.SleptMs() >= 50; }));
    d.RequestStop();
  });
  // 48 tells a requested stop from a poll that ran into its limit, which gives 79.
  EXPECT_EQ(d.OpenPage(0).code, Code(48));
  // Must happen before the end of the scope: the thread uses the driver and clock by reference,
  // and destroying a thread that was not joined ends the program.
  stopper.join();
}

TEST_F(OrmandScannerTest, MovesAreJudgedByTheScannerState) {
  struct Case {
    std::uint8_t state;
    int type;
    int code;  // -1: throws "Not implemented"
  };
  // The same unload gives 62 in state 10 and succeeds in state 4, so the state decides. State 1
  // with type 0 or 5 gives no code at all but throws.
  const Case cases[] = {
      {0, eOriginalLoad, Code(43)}, {2, eOriginalLoad, Code(43)}, {3, eOriginalEject, Code(43)},
      {10, eOriginalUnload, Code(62)}, {1, 0, -1}, {1, 5, -1}, {4, eOriginalUnload, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << int{c.state} << " type " << c.type);
    // Shared state outlives a driver, so without this a case could be judged by the scanner state
    // of the one before.
    nsTAVI::CScannerSharedState::Forget();
    FakeScannerConfig config;
    config.state = c.state;
    COrmandScanner& d = Open(config, false);
    if (c.code == -1) {
      EXPECT_THROW(d.MoveOriginal(static_cast<OriginalPositionType>(c.type), false), std::runtime_error);
    } else {
      EXPECT_EQ(d.MoveOriginal(static_cast<OriginalPositionType>(c.type), false), c.code);
    }
    driver.reset();
  }
}

TEST_F(OrmandScannerTest, HandleZeroIsReportedAsOne) {
  // Built directly and not through Open, because the handle of 0 is the point of the test.
  COrmandScanner demo(&list, 0, "Demo Scanner", clock);
  EXPECT_EQ(demo.GetScannerHandle(), 1);
  EXPECT_EQ(demo.GetScannerName(), "Demo Scanner");
}

}  // namespace
}  // namespace QX
