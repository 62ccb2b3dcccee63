// A duplicate's scan with a close coming under it, at many moments and both ways: the
// scanner's close (which closes its duplicates first) and the duplicate's own close. The
// moments are spread by what the scan has reached (SCAN answered, the first READ, so many
// lines, the whole window) and by small delays after that; which moment a run hits may
// depend on the machine, its outcome may not: the READs of the duplicate give exactly its
// window and then the end of the medium, or an error, never more bytes than the window.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/scan_api.h"
#include "access/simulate_api.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"

namespace {

using qx::testing::CWatchdog;
using qx::testing::HostProcessingTest;
using qx::testing::WaitUntil;

// A 36-inch five-camera model; its raw lines are longer than the window's lines, so raw
// lines read under the duplicate's name would show as more bytes than the window.
constexpr int kModel = 28;
// Six inches by three at 100 dpi, gray: 600 x 300 bytes.
constexpr int kLines = 300;
constexpr long long kWindowBytes = 600LL * kLines;
constexpr int kReadLength = 256 * 1024;
// More than this many bytes is a failure already: the READs stop there.
constexpr long long kReadCap = 4 * kWindowBytes;

// What a scan's commands answered, and what its READs delivered.
struct tScan {
  int setWindow = -1;
  int scan = -1;
  int end = -1;  // the answer of the READ that did not answer 0
  long long total = 0;
};

// How far a scan on another thread has come.
struct tProgress {
  std::atomic<int> stage{0};  // 1 SCAN answered, 2 a READ answered
  std::atomic<long long> bytes{0};
  std::atomic<bool> done{false};
};

enum class eAfter { kNothing, kScan, kFirstRead, kBytes };

struct tMoment {
  const char* name;
  eAfter after;
  long long bytes;  // for kBytes
};

// The close moments: each with several small delays after it.
const tMoment kMoments[] = {
    {"at once", eAfter::kNothing, 0},
    {"after SCAN", eAfter::kScan, 0},
    {"after the first READ", eAfter::kFirstRead, 0},
    {"after 100 lines", eAfter::kBytes, kWindowBytes / 3},
    {"after 200 lines", eAfter::kBytes, 2 * kWindowBytes / 3},
    {"after the whole window", eAfter::kBytes, kWindowBytes},
};
const int kDelaysMs[] = {0, 1, 3, 10};

class DuplicateClose : public HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    // A close under a waiting READ waits for the scan to come to rest in pauses of its
    // own (some seconds in all): run ten times as fast, each still real time for the
    // retriever to end in.
    SetAccessClock(&m_clock);
    ASSERT_EQ(simulateOpenLib(), 0);
  }
  void TearDown() override {
    simulateCloseLib();
    SetAccessClock(nullptr);
    HostProcessingTest::TearDown();
  }

  qx::testing::SpedUpClock m_clock{10};

  // SET WINDOW, SCAN and READs of 256 KiB until a READ does not answer 0.
  static tScan Scan(int h, tProgress* progress) {
    tScan s;
    std::vector<std::uint8_t> window = GrayWindowBlock(81, 100, 100, 7200, 1200 * kLines / 100);
    s.setWindow = scanSetWindow(h, window.data(), static_cast<unsigned short>(window.size()));
    std::uint8_t list = 0;
    if (s.setWindow == 0) s.scan = scanScan(h, &list, 1);
    if (s.scan == 0) {
      if (progress != nullptr) progress->stage = 1;
      std::vector<std::uint8_t> buffer(kReadLength);
      do {
        int got = 0;
        s.end = scanRead(h, buffer.data(), kReadLength, 0x00, 0, &got);
        s.total += got;
        if (progress != nullptr) {
          progress->bytes = s.total;
          progress->stage = 2;
        }
      } while (s.end == 0 && s.total <= kReadCap);
    }
    if (progress != nullptr) progress->done = true;
    return s;
  }

  // Waits until the scan has come to the moment (or has ended), then for the delay.
  static void WaitFor(const tProgress& progress, const tMoment& moment, int delayMs) {
    auto reached = [&] {
      if (progress.done) return true;
      switch (moment.after) {
        case eAfter::kNothing:
          return true;
        case eAfter::kScan:
          return progress.stage >= 1;
        case eAfter::kFirstRead:
          return progress.stage >= 2;
        case eAfter::kBytes:
          return progress.bytes >= moment.bytes;
      }
      return true;
    };
    EXPECT_TRUE(WaitUntil(std::string("the duplicate's scan to come ") + moment.name, reached));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }

  // The scan gave its whole window and then the end of the medium, or ended with an
  // error, having given no more than its window. Counted by outcome for the summary.
  void ExpectWindowOrError(const tScan& s, const std::string& where, std::map<std::string, int>& outcomes) {
    EXPECT_LE(s.total, kWindowBytes) << where << EngineLog();
    const int answer = s.setWindow != 0 ? s.setWindow : s.scan != 0 ? s.scan : s.end;
    if (answer == SCAN_RESULT_CHECK_CONDITION) {
      EXPECT_EQ(s.total, kWindowBytes) << where << ": an image that ended short of its window";
    } else {
      // The duplicate was closed: not open (-152), or closed under the READ that waited
      // (-115, also a SET WINDOW or SCAN refused while the other handle scanned), or the
      // library's scanner object went with the scanner's close (-117).
      EXPECT_TRUE(answer == SCAN_RESULT_NOT_OPEN || answer == SCAN_RESULT_NOT_SUPPORTED ||
                  answer == SCAN_RESULT_NOT_REACHABLE)
          << where << ": answered " << answer;
    }
    const std::string outcome = s.total > kWindowBytes    ? "more than the window"
                                : s.total == kWindowBytes ? "the whole window"
                                                          : "an error (" + std::to_string(answer) + ")";
    ++outcomes[outcome];
  }

  static void PrintOutcomes(const char* order, const std::map<std::string, int>& outcomes) {
    std::string line;
    for (const auto& [outcome, count] : outcomes) line += " " + std::to_string(count) + " x " + outcome + ";";
    std::printf("[ outcomes ] %s:%s\n", order, line.c_str());
  }

  // The duplicate's record holds nothing once it is closed.
  static void ExpectClosedDuplicate(int d, const std::string& where) {
    CKestrelLock lock;
    EXPECT_EQ(g_ScannerInfo[d].pCorvane, nullptr) << where;
    EXPECT_EQ(g_ScannerInfo[d].pConfMgr, nullptr) << where;
    EXPECT_EQ(g_ScannerInfo[d].bIsSoftwareScanner, 0) << where;
    EXPECT_EQ(g_ScannerInfo[d].iSimulatedModel, 0) << where;
  }
};

// The scanner scans a page to its end, a duplicate is opened and scans on another thread,
// and the scanner is closed under the duplicate's scan.
TEST_F(DuplicateClose, TheScannersCloseUnderADuplicatesScanGivesNoMoreThanTheWindow) {
  std::map<std::string, int> outcomes;
  for (const tMoment& moment : kMoments) {
    for (const int delayMs : kDelaysMs) {
      const std::string where = std::string("closed ") + moment.name + " + " + std::to_string(delayMs) + " ms";
      SCOPED_TRACE(where);
      int h = -1;
      ASSERT_EQ(simulateOpenScanner(&h, kModel), 0);
      const tScan first = Scan(h, nullptr);
      ASSERT_EQ(first.end, SCAN_RESULT_CHECK_CONDITION) << EngineLog();
      ASSERT_EQ(first.total, kWindowBytes);
      int d = -1;
      // A duplicate is refused until the scanner's retriever has ended.
      ASSERT_TRUE(WaitUntil("a duplicate to open", [&] { return simulateOpenDuplicateScanner(h, &d, 0) == 0; }));
      tProgress progress;
      tScan duplicate;
      {
        CWatchdog watchdog("the close and the duplicate's scan to end");
        std::thread reader([&] { duplicate = Scan(d, &progress); });
        WaitFor(progress, moment, delayMs);
        EXPECT_EQ(simulateCloseScanner(h), 0) << EngineLog();
        reader.join();
      }
      ExpectWindowOrError(duplicate, where, outcomes);
      ExpectClosedDuplicate(d, where);
      EXPECT_FALSE(IsOpenSimulatedHandle(h));
    }
  }
  PrintOutcomes("the scanner closed under its duplicate's scan", outcomes);
}

// The scanner and its duplicate start a scan each at once (one of them is refused while
// the other scans), and the duplicate is closed under its own scan.
TEST_F(DuplicateClose, ADuplicatesCloseUnderItsOwnScanGivesNoMoreThanTheWindow) {
  std::map<std::string, int> outcomes;
  int h = -1;
  ASSERT_EQ(simulateOpenScanner(&h, kModel), 0);
  for (const tMoment& moment : kMoments) {
    for (const int delayMs : kDelaysMs) {
      const std::string where = std::string("closed ") + moment.name + " + " + std::to_string(delayMs) + " ms";
      SCOPED_TRACE(where);
      int d = -1;
      ASSERT_TRUE(WaitUntil("a duplicate to open", [&] { return simulateOpenDuplicateScanner(h, &d, 0) == 0; }));
      tProgress progress;
      tScan duplicate;
      tScan own;
      {
        CWatchdog watchdog("the close and both scans to end");
        std::thread reader([&] { duplicate = Scan(d, &progress); });
        std::thread scanner([&] { own = Scan(h, nullptr); });
        WaitFor(progress, moment, delayMs);
        EXPECT_EQ(simulateCloseDuplicateScanner(d), 0) << EngineLog();
        reader.join();
        scanner.join();
      }
      ExpectWindowOrError(duplicate, where, outcomes);
      ExpectClosedDuplicate(d, where);
      // The scanner's own scan, refused or not, is whole or an error too.
      std::map<std::string, int> scannerOutcomes;
      ExpectWindowOrError(own, where + " (the scanner's own scan)", scannerOutcomes);
    }
  }
  EXPECT_EQ(simulateCloseScanner(h), 0) << EngineLog();
  PrintOutcomes("the duplicate closed under its own scan", outcomes);
}

// Once a duplicate is closed its handle names no open scanner: its SET WINDOW, SCAN and
// image READ are answered as for a handle that is not open, and none of them reaches the
// scanner it was made of (whose raw lines its scan would read).
TEST_F(DuplicateClose, AClosedDuplicatesScanCommandsAreNotOpenAndReachNoScanner) {
  int h = -1;
  ASSERT_EQ(simulateOpenScanner(&h, kModel), 0);
  int d = -1;
  ASSERT_EQ(simulateOpenDuplicateScanner(h, &d, 0), 0);
  ASSERT_EQ(simulateCloseDuplicateScanner(d), 0);
  std::vector<std::uint8_t> window = GrayWindowBlock(81, 100, 100, 7200, 1200 * kLines / 100);
  std::vector<std::uint8_t> buffer(kReadLength, 0xA5);
  std::uint8_t list = 0;
  int got = -1;
  EXPECT_EQ(scanSetWindow(d, window.data(), static_cast<unsigned short>(window.size())), SCAN_RESULT_NOT_OPEN);
  EXPECT_EQ(scanScan(d, &list, 1), SCAN_RESULT_NOT_OPEN);
  EXPECT_EQ(scanRead(d, buffer.data(), kReadLength, 0x00, 0, &got), SCAN_RESULT_NOT_OPEN);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), kReadLength);
  // The scanner itself still scans its window, whole.
  const tScan own = Scan(h, nullptr);
  EXPECT_EQ(own.end, SCAN_RESULT_CHECK_CONDITION) << EngineLog();
  EXPECT_EQ(own.total, kWindowBytes);
  EXPECT_EQ(simulateCloseScanner(h), 0);
}

}  // namespace
