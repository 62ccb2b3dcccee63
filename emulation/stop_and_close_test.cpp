// Stops, closes and new scans at any moment of a simulated scan: each returns within a
// bound, leaves no thread of the scan behind and touches nothing it freed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/scan_api.h"
#include "access/simulate_api.h"
#include "emulation/emulation.h"
#include "testing/bounded_wait.h"
#include "testing/host_processing_fixture.h"

namespace {

using qx::testing::CWatchdog;
using qx::testing::HostProcessingTest;
using qx::testing::WaitUntil;

constexpr int kModel = 1;

class StopAndClose : public HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    ASSERT_EQ(simulateOpenLib(), 0);
    m_threadsBefore = ThreadCount();
  }
  void TearDown() override {
    simulateCloseLib();
    HostProcessingTest::TearDown();
  }

  // A gray window of six inches by two at 100 dpi, in the simulated scanners' largest
  // block: a scan of some hundred lines, long enough to be stopped in its middle.
  static std::vector<std::uint8_t> Window() { return GrayWindowBlock(81, 100, 100, 7200, 2400); }

  // Opens a simulated scanner and starts its scan: the handle.
  int OpenAndScan() {
    int h = -1;
    EXPECT_EQ(simulateOpenScanner(&h, kModel), 0);
    if (h < 0) return h;
    std::vector<std::uint8_t> window = Window();
    EXPECT_EQ(scanSetWindow(h, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
    std::uint8_t scan = 0;
    EXPECT_EQ(scanScan(h, &scan, 1), 0) << EngineLog();
    return h;
  }

  ::testing::AssertionResult NoThreadLeft() {
    return WaitUntil("the threads of the scan to end", [&] { return ThreadCount() <= m_threadsBefore; });
  }

  std::size_t m_threadsBefore = 0;
};

TEST_F(StopAndClose, CloseOfAScannerRightAfterScanEndsTheScanFirst) {
  for (int i = 0; i < 10; ++i) {
    const int h = OpenAndScan();
    ASSERT_GE(h, 0);
    {
      CWatchdog watchdog("simulateCloseScanner right after SCAN to return");
      ASSERT_EQ(simulateCloseScanner(h), 0) << "close " << i << EngineLog();
    }
    ASSERT_TRUE(NoThreadLeft()) << "close " << i;
  }
}

TEST_F(StopAndClose, CloseOfTheLibraryRightAfterScanReturnsAndLeavesNoThread) {
  struct tCase {
    const char* name;
    std::function<int()> close;
  };
  const tCase cases[] = {{"simulateCloseLib", [] { return simulateCloseLib(); }},
                         {"scanCloseLib", [] { return scanCloseLib(); }}};
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(simulateOpenLib(), 0);
    const int h = OpenAndScan();
    ASSERT_GE(h, 0);
    {
      CWatchdog watchdog(std::string(c.name) + " right after SCAN to return", std::chrono::seconds(10));
      EXPECT_EQ(c.close(), 0);
    }
    EXPECT_TRUE(NoThreadLeft());
  }
}

// A handle and its duplicate driven from three threads: commands that wait for the engine
// to stop, scans, and the duplicate closed and opened again under them.
TEST_F(StopAndClose, ADuplicateClosedUnderCommandsOfItsHandleAndItselfIsNeverUsedFreed) {
  int h = -1;
  ASSERT_EQ(simulateOpenScanner(&h, kModel), 0);
  int d = -1;
  ASSERT_EQ(simulateOpenDuplicateScanner(h, &d, 0), 0);
  const std::vector<std::uint8_t> window = Window();
  std::atomic<bool> done{false};
  auto commands = [&](int handle) {
    std::vector<std::uint8_t> block = window;
    std::vector<std::uint8_t> data(64 * 1024);
    while (!done.load()) {
      scanSetWindow(handle, block.data(), static_cast<unsigned short>(block.size()));
      std::uint8_t scan = 0;
      if (scanScan(handle, &scan, 1) == 0) {
        int got = 0;
        scanRead(handle, data.data(), static_cast<int>(data.size()), 0x00, 0, &got);
      }
      scanSend(handle, nullptr, 0, 0x80, 1);
    }
  };
  {
    CWatchdog watchdog("three threads on a handle and its duplicate to finish");
    std::thread onHandle(commands, h);
    std::thread onDuplicate(commands, d);
    std::thread reopen([&] {
      for (int i = 0; i < 10; ++i) {
        simulateCloseDuplicateScanner(d);
        int again = -1;
        simulateOpenDuplicateScanner(h, &again, 0);
      }
      done = true;
    });
    reopen.join();
    onDuplicate.join();
    onHandle.join();
  }
  EXPECT_EQ(simulateCloseScanner(h), 0) << EngineLog();
  EXPECT_TRUE(NoThreadLeft());
}

// While a handle scans, the scanner data its scan reads is not changed from another
// handle of the same scanner: SET WINDOW and SCAN of the other and the open of a further
// duplicate are refused (-115), whichever of the two scans; after the stop they go on.
TEST_F(StopAndClose, WhileOneHandleScansTheOthersOfItsScannerDataAreRefused) {
  int h = -1;
  ASSERT_EQ(simulateOpenScanner(&h, kModel), 0);
  int d = -1;
  ASSERT_EQ(simulateOpenDuplicateScanner(h, &d, 0), 0);
  // A hundred inches nobody reads: the scan fills the rings and stays busy.
  std::vector<std::uint8_t> window = GrayWindowBlock(81, 100, 100, 7200, 120000);
  const auto size = static_cast<unsigned short>(window.size());
  struct tCommand {
    const char* name;
    std::function<int(int other)> call;
  };
  const tCommand commands[] = {
      {"SET WINDOW", [&](int other) { return scanSetWindow(other, window.data(), size); }},
      {"SCAN",
       [&](int other) {
         std::uint8_t scan = 0;
         return scanScan(other, &scan, 1);
       }},
      {"a further duplicate",
       [&](int) {
         int further = -1;
         const int result = simulateOpenDuplicateScanner(h, &further, 0);
         if (result == 0) simulateCloseDuplicateScanner(further);
         return result;
       }},
  };
  for (const bool duplicateScans : {false, true}) {
    const int scanning = duplicateScans ? d : h;
    const int other = duplicateScans ? h : d;
    for (const tCommand& command : commands) {
      SCOPED_TRACE(std::string(duplicateScans ? "the duplicate scans, " : "its scanner scans, ") + command.name);
      CWatchdog watchdog("a refused command and the stop");
      // Both have a window, so that only the scan under way can refuse the other's SCAN.
      ASSERT_EQ(scanSetWindow(other, window.data(), size), 0) << EngineLog();
      ASSERT_EQ(scanSetWindow(scanning, window.data(), size), 0) << EngineLog();
      std::uint8_t scan = 0;
      ASSERT_EQ(scanScan(scanning, &scan, 1), 0) << EngineLog();
      EXPECT_EQ(command.call(other), SCAN_RESULT_NOT_SUPPORTED);
      ASSERT_EQ(scanSend(scanning, nullptr, 0, 0x80, 1), 0) << EngineLog();
      EXPECT_EQ(command.call(other), 0) << "once the scan has stopped";
      scanSend(other, nullptr, 0, 0x80, 1);
    }
  }
  EXPECT_EQ(simulateCloseScanner(h), 0) << EngineLog();
  EXPECT_TRUE(NoThreadLeft());
}

TEST_F(StopAndClose, ADuplicateWithoutRingsRefusesToScan) {
  int h = -1;
  ASSERT_EQ(simulateOpenScanner(&h, kModel), 0);
  int d = -1;
  ASSERT_EQ(simulateOpenDuplicateScanner(h, &d, 1), 0);
  std::vector<std::uint8_t> window = Window();
  ASSERT_EQ(scanSetWindow(d, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
  std::uint8_t scan = 0;
  EXPECT_EQ(scanScan(d, &scan, 1), SCAN_RESULT_NOT_SUPPORTED) << EngineLog();
  EXPECT_EQ(simulateCloseScanner(h), 0);
  EXPECT_TRUE(NoThreadLeft());
}

// Stops (SEND 0x80/1), new SET WINDOWs and new SCANs at random moments of a scan while a
// host thread reads its image: every command returns within its bound, the READs end, and
// the handle scans on. The seed is printed, so that a failing order can be repeated.
TEST_F(StopAndClose, StopsAndNewScansAtAnyMomentOfAScanNeverHang) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int h = -1;
  ASSERT_EQ(simulateOpenScanner(&h, kModel), 0);
  std::vector<std::uint8_t> window = Window();
  // Enough runs to pass every moment of a scan a few times, and a test of seconds; fewer
  // under ThreadSanitizer, where a run takes several times as long.
#if defined(__SANITIZE_THREAD__)
  constexpr int kRuns = 20;
#else
  constexpr int kRuns = 60;
#endif
  for (int run = 0; run < kRuns; ++run) {
    CWatchdog watchdog("run " + std::to_string(run) + " of stops and new scans to finish");
    scanSetWindow(h, window.data(), static_cast<unsigned short>(window.size()));
    std::uint8_t scan = 0;
    const int started = scanScan(h, &scan, 1);
    ASSERT_TRUE(started == 0 || started == SCAN_RESULT_NOT_SUPPORTED) << "run " << run << ": " << started;
    // A host thread reads the image meanwhile, up to its end (bounded: a READ may answer
    // "later" without data while another waits).
    std::thread reader([&] {
      std::vector<std::uint8_t> buffer(64 * 1024);
      for (int reads = 0; reads < 20000; ++reads) {
        int got = 0;
        if (scanRead(h, buffer.data(), static_cast<int>(buffer.size()), 0x00, 0, &got) != 0) break;
      }
    });
    // What interrupts the scan comes at once in a fourth of the runs, else within 3 ms.
    if (random() % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    // Each brings the scan to rest first and then does what it was asked.
    const int what = static_cast<int>(random() % 3);
    int result = 0;
    switch (what) {
      case 0:
        result = scanSend(h, nullptr, 0, 0x80, 1);
        break;
      case 1:
        result = scanSetWindow(h, window.data(), static_cast<unsigned short>(window.size()));
        break;
      default:
        result = scanScan(h, &scan, 1);
        break;
    }
    reader.join();
    EXPECT_EQ(result, 0) << "run " << run << ", " << (what == 0 ? "stop" : what == 1 ? "SET WINDOW" : "SCAN");
  }
  // The handle still scans to the end of its medium.
  scanSend(h, nullptr, 0, 0x80, 1);
  ASSERT_EQ(scanSetWindow(h, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
  std::uint8_t scan = 0;
  ASSERT_EQ(scanScan(h, &scan, 1), 0) << EngineLog();
  {
    CWatchdog watchdog("the last scan to end");
    std::vector<std::uint8_t> data(64 * 1024);
    int got = 0;
    int result = 0;
    while ((result = scanRead(h, data.data(), static_cast<int>(data.size()), 0x00, 0, &got)) == 0) {
    }
    EXPECT_EQ(result, 2);
    EXPECT_EQ(scanGetLastAsc(h), 0x3B09);
  }
  EXPECT_EQ(simulateCloseScanner(h), 0) << EngineLog();
  EXPECT_TRUE(NoThreadLeft());
}

// A host whose threads start late: the retriever's body runs only once the stop has
// reached the scanner's record (its running flag cleared). A fixed 50 ms was not late
// enough where SCAN's engine start outlasted it (its processor threads took 180 ms under
// load): the body then read the whole short scan before the stop came.
std::atomic<int> g_lateHandle{-1};  // the scanner whose retriever starts late
void* StartRetrieverAfterTheStop(const char* name, int priority, unsigned int stackSize, void (*entry)(void*),
                                 void* argument) {
  if (std::string(name).rfind("KR.", 0) != 0) {
    return qx::testing::StartStdThread(name, priority, stackSize, entry, argument);
  }
  std::thread([entry, argument, h = g_lateHandle.load()] {
    EXPECT_TRUE(WaitUntil("the stop to reach the record",
                          [h] { return LoadFlag(g_ScannerInfo[h].bRetrieverRunning) == 0; }));
    entry(argument);
  }).detach();
  return nullptr;
}

// A stop that comes before the retriever's body has begun reaches it: the image ends
// without the scan's data.
TEST_F(StopAndClose, AStopBeforeTheRetrieverBeginsIsNotLost) {
  int h = -1;
  ASSERT_EQ(simulateOpenScanner(&h, kModel), 0);
  g_lateHandle = h;
  CPortThread::SetCallBacks(StartRetrieverAfterTheStop);
  std::vector<std::uint8_t> window = Window();
  ASSERT_EQ(scanSetWindow(h, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
  std::uint8_t scan = 0;
  ASSERT_EQ(scanScan(h, &scan, 1), 0) << EngineLog();
  CWatchdog watchdog("the stop and the image's end");
  EXPECT_EQ(scanSend(h, nullptr, 0, 0x80, 1), 0);
  std::vector<std::uint8_t> data(64 * 1024);
  std::size_t bytes = 0;
  int got = 0;
  int result = 0;
  for (int reads = 0; reads < 1000; ++reads) {
    result = scanRead(h, data.data(), static_cast<int>(data.size()), 0x00, 0, &got);
    if (result != 0) break;
    bytes += static_cast<std::size_t>(got);
  }
  EXPECT_EQ(result, 2);
  EXPECT_EQ(bytes, 0u);
  // The retriever ended on the stop, not at the end of the medium it went on reading.
  EXPECT_TRUE(WaitUntil("the retriever to end", [&] { return !g_ScannerInfo[h].pDataRetriever->IsRunning(); }));
  EXPECT_TRUE(EngineLogged("Stop GetDataFromScannerToSWScanner(), because there was a stop requested"));
  EXPECT_FALSE(EngineLogged("because the scan is simply ready"));
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  EXPECT_EQ(simulateCloseScanner(h), 0) << EngineLog();
}

}  // namespace
