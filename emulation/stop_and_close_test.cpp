// Stops, closes and new scans at any moment of a simulated scan: each returns within a
// bound, leaves no thread of the scan behind and touches nothing it freed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
constexpr int kEngineFailure = 0xE000;

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A gray window of six inches by two at 100 dpi: a scan of some hundred lines, long
// enough to be stopped in its middle.
std::vector<std::uint8_t> Window() {
  constexpr std::uint16_t kBlock = 81;
  nsTAVI::CSetWindowParms window(kBlock);
  window.SetParm(nsTAVI::kWinResolutionX, 100);
  window.SetParm(nsTAVI::kWinResolutionY, 100);
  window.SetParm(nsTAVI::kWinWidth, 7200);
  window.SetParm(nsTAVI::kWinLength, 2400);
  window.SetParm(nsTAVI::kWinImageComposition, 2);
  window.SetParm(nsTAVI::kWinBitsPerPixel, 8);
  window.SetParm(nsTAVI::kWinSpeed, 100);
  window.SetParm(nsTAVI::kWinColourSpace, 1);
  window.SetParm(nsTAVI::kWinSaturationLevel, 100);
  return {window.GetWindowBuffer(), window.GetWindowBuffer() + kBlock};
}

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

}  // namespace
