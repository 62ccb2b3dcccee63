// The road of a scan through the flat interface on a software scanner served by the fake
// firmware: SET WINDOW, SCAN (which starts the data retriever), image READs to the end,
// and the next SCAN on the same handle; no thread is left running.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "emulation/read_emulation.h"
#include "engine/corvane.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
using qx::testing::WaitUntil;
namespace em = qx::emulation;

class ScanRoad : public HostProcessingTest {
 protected:
  void TearDown() override {
    if (g_ScannerInfo[kHandle].pDataRetriever != nullptr) {
      em::Processing().CheckForCorvaneStopped(kHandle, nullptr);
      EXPECT_TRUE(WaitUntil("the data retriever to end", [&] { return !Running(); }));
    }
    HostProcessingTest::TearDown();
  }
  bool Running() {
    CPortThread* thread = g_ScannerInfo[kHandle].pDataRetriever;
    return thread != nullptr && thread->IsRunning();
  }
  void Open(int family) {
    OpenLibraryAndScanner();
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)),
                                                         family);
    firmware->SetPageBe32(0xC1, 28, 43200);
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    {
      CKestrelLock lock;
      ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
      ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
      g_ScannerInfo[kHandle].pDataRetriever = new CPortThread;
    }
    InitEngine(kHandle);
  }
  // The bytes per line the firmware sends for the window (the engine's scanner end).
  int ScannerLineBytes(const std::vector<std::uint8_t>& window, int handle = kHandle) {
    CCorvane& engine = *g_ScannerInfo[handle].pCorvane;
    std::vector<std::uint8_t> block = window;
    EXPECT_EQ(engine.SetWindowBuffer(block.data(), static_cast<int>(block.size())), 0);
    EXPECT_EQ(engine.SetupForScan(-1, eOE_None), 0);
    int offsets[8] = {}, lengths[8] = {};
    std::vector<unsigned char> bitmap(64 * 1024);
    engine.CalcControlRAMBuffer(8, offsets, lengths, bitmap.data(), static_cast<int>(bitmap.size()), false, false,
                                false, eOE_None, 0, 1, nullptr);
    return em::GetNrExpectedBytesPerLineFromScanner(handle);
  }

  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

TEST_F(ScanRoad, SetWindowScanAndReadToTheEndTwice) {
  Open(14);
  std::vector<std::uint8_t> window = WindowBlock(false, 9600);
  const int lineBytes = ScannerLineBytes(window);
  ASSERT_GT(lineBytes, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    firmware->ServeRawLines(SoftwareScannerFirmware::PatternLines(200, lineBytes, static_cast<std::uint32_t>(round)));
    ASSERT_EQ(scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
    std::uint8_t scan = 0;
    ASSERT_EQ(scanScan(kHandle, &scan, 1), 0) << EngineLog();
    const int outBytes = em::GetBytesPerLine(kHandle);
    ASSERT_GT(outBytes, 0);
    std::vector<std::uint8_t> buffer(1 << 20);
    long long total = 0;
    int result = 0;
    int got = 0;
    {
      qx::testing::CWatchdog watchdog("the image READs to the end of the scan");
      do {
        result = scanRead(kHandle, buffer.data(), static_cast<int>(buffer.size()), 0x00, 0, &got);
        EXPECT_EQ(got % outBytes, 0);
        total += got;
      } while (result == 0);
    }
    EXPECT_EQ(result, 2);
    EXPECT_EQ(scanGetLastAsc(kHandle), 0x3B09);
    EXPECT_GT(total, 0);
    EXPECT_LE(total, 200LL * outBytes);
    EXPECT_TRUE(WaitUntil("the data retriever to end", [&] { return !Running(); }));
    EXPECT_EQ(scanRead(kHandle, buffer.data(), 100, 0x00, 0, &got), 2);
    EXPECT_EQ(got, 0);
  }
}

// The last close of a scanner whose duplicate scans: the engine it deletes owns the
// scanner data the duplicate's engine reads, and the model configuration is shared. The
// duplicate is closed first, its scan ended before its engine goes: its READs end, none
// gives more than the window, and nothing of the duplicate is left to use freed memory.
TEST_F(ScanRoad, TheLastCloseUnderADuplicatesScanClosesTheDuplicateFirst) {
  Open(14);
  int d = -1;
  ASSERT_EQ(OpenDuplicateScanner(kHandle, &d, 0), 0) << EngineLog();
  // Three inches at 100 dpi (a duplicate's engine takes no more than the prescan's).
  constexpr int kLines = 300;
  std::vector<std::uint8_t> window = GrayWindowBlock(81, 100, 100, 9600, 1200 * 3);
  const int lineBytes = ScannerLineBytes(window, d);
  ASSERT_GT(lineBytes, 0);
  firmware->ServeRawLines(SoftwareScannerFirmware::PatternLines(2 * kLines, lineBytes, 0));
  ASSERT_EQ(scanSetWindow(d, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
  std::uint8_t scan = 0;
  ASSERT_EQ(scanScan(d, &scan, 1), 0) << EngineLog();
  const long long windowBytes = static_cast<long long>(kLines) * em::GetBytesPerLine(d);
  std::atomic<long long> total{0};
  std::atomic<long long> largest{0};
  std::atomic<int> last{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(1 << 22);
    for (int reads = 0; reads < 20000; ++reads) {
      int got = 0;
      const int result = scanRead(d, buffer.data(), static_cast<int>(buffer.size()), 0x00, 0, &got);
      total += got;
      largest = std::max<long long>(largest.load(), got);
      if (result != 0) {
        last = result;
        return;
      }
    }
  });
  {
    qx::testing::CWatchdog watchdog("the close and the duplicate's READs to end");
    EXPECT_TRUE(WaitUntil("the duplicate's first image bytes", [&] { return total.load() > 0; }));
    // The stop's drain and waits pause on the access clock: a fake one passes them at once.
    qx::testing::FakeClock clock;
    SetAccessClock(&clock);
    EXPECT_EQ(scanCloseScanner(kHandle), 0) << EngineLog();
    SetAccessClock(nullptr);
    reader.join();
  }
  EXPECT_LE(total.load(), windowBytes);
  EXPECT_LE(largest.load(), windowBytes);
  EXPECT_NE(last.load(), 0);
  CKestrelLock lock;
  EXPECT_EQ(g_n[kHandle], 0);
  EXPECT_EQ(g_ScannerInfo[d].pCorvane, nullptr);
  EXPECT_EQ(g_ScannerInfo[d].pConfMgr, nullptr);
  EXPECT_EQ(g_ScannerInfo[d].pScannerData, nullptr);
  EXPECT_EQ(g_ScannerInfo[d].bIsSoftwareScanner, 0);
}

}  // namespace
