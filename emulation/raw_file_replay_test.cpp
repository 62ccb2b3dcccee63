// End to end through the flat interface: a software scanner on the fake network scanner
// opens with its special flash, scans a page, records the same page into a raw scan file
// (scanToRawFile) and its calibration into a header (writeRawFileHeader); another open of
// the scanner, whose calibration differs, takes the header (readRawFileHeader) and replays
// the file (scanFromRawFile): the image comes out byte for byte as the live one, and the
// calibration it holds then is the recorded one.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/open_close.h"
#include "access/raw_file.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "emulation/read_emulation.h"
#include "engine/corvane.h"
#include "engine/scanner_data.h"
#include "testing/bounded_wait.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
using qx::testing::Value;
using qx::testing::WaitUntil;
namespace em = qx::emulation;

constexpr int kFamily = 12;
constexpr std::size_t kHeaderFields = 16 + 88;  // the fixed part and the scan settings

// The host's header store, and its raw-mode callbacks (a raw scan into a file calls only
// the end and the recording's done callback).
Bytes g_header;
std::size_t g_headerAt = 0;
void Allocate(unsigned char** buffer) {
  g_header.assign(4u << 20, 0);
  *buffer = g_header.data();
}
void Commit(unsigned char*, unsigned int length) { g_header.resize(length); }
unsigned int ReadHeader(unsigned char* destination, unsigned int n) {
  const std::size_t k = std::min<std::size_t>(n, g_header.size() - g_headerAt);
  std::memcpy(destination, g_header.data() + g_headerAt, k);
  g_headerAt += k;
  return static_cast<unsigned int>(k);
}
std::atomic<int> g_recorded{-1};
void RecordingDone(int, int result) { g_recorded = result; }
int NoBuffer(void*) { return SCAN_RESULT_NOT_SUPPORTED; }
void RawEnd(int, int) {}

class RawFileReplay : public HostProcessingTest {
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
  CScannerData& Data() { return *g_ScannerInfo[kHandle].pScannerData; }

  // A gray page of 8 inches by a quarter inch at 300 dpi, in a block of the size the
  // scanner takes at most (page 0xC1 byte 66).
  std::vector<std::uint8_t> Window() const {
    return GrayWindowBlock(firmware->Page(0xC1)[66], 300, 300, 9600, 300);
  }
  // The bytes per line the firmware sends for the window (the engine's scanner end).
  int ScannerLineBytes(const std::vector<std::uint8_t>& window) {
    CCorvane& engine = *g_ScannerInfo[kHandle].pCorvane;
    std::vector<std::uint8_t> block = window;
    EXPECT_EQ(engine.SetWindowBuffer(block.data(), static_cast<int>(block.size())), 0) << EngineLog();
    EXPECT_EQ(engine.SetupForScan(-1, eOE_None), 0);
    int offsets[8] = {}, lengths[8] = {};
    std::vector<unsigned char> bitmap(64 * 1024);
    engine.CalcControlRAMBuffer(8, offsets, lengths, bitmap.data(), static_cast<int>(bitmap.size()), false, false,
                                false, eOE_None, 0, 1, nullptr);
    return em::GetNrExpectedBytesPerLineFromScanner(kHandle);
  }
  // SET WINDOW, SCAN and image READs to the end of the medium.
  Bytes Scan(std::vector<std::uint8_t> window) {
    Bytes image;
    EXPECT_EQ(scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
    std::uint8_t scan = 0;
    EXPECT_EQ(scanScan(kHandle, &scan, 1), 0) << EngineLog();
    Bytes buffer(1 << 20);
    int result = 0;
    int got = 0;
    {
      qx::testing::CWatchdog watchdog("the image READs to the end of the page");
      do {
        result = scanRead(kHandle, buffer.data(), static_cast<int>(buffer.size()), 0x00, 0, &got);
        image.insert(image.end(), buffer.begin(), buffer.begin() + got);
      } while (result == 0);
    }
    EXPECT_EQ(result, 2);
    EXPECT_EQ(scanGetLastAsc(kHandle), 0x3B09) << EngineLog();
    EXPECT_TRUE(WaitUntil("the data retriever to end", [&] { return !Running(); }));
    return image;
  }
  // The header with the handle's calibration as it stands.
  Bytes Header() {
    tScanSettings settings{};
    EXPECT_EQ(writeRawFileHeader(kHandle, &settings, Allocate, Commit), 0) << EngineLog();
    return g_header;
  }

  std::unique_ptr<SoftwareScannerFirmware> firmware;
};

TEST_F(RawFileReplay, ARecordedPageReplaysOnAnotherOpenByteForByteWithItsCalibration) {
  firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(kFamily)),
                                                       kFamily);
  tCallbacks callbacks = Callbacks(true);
  callbacks.fpCreateThread = qx::testing::StartStdThread;
  ASSERT_EQ(setCallBacks(callbacks), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0) << EngineLog();
  ASSERT_NE(Value(g_ScannerInfo[kHandle].pCorvane), nullptr);
  // A calibration of this open alone (the flash keeps the one of the first open).
  {
    CKestrelLock lock;
    for (int mode = 0; mode < Data().GetNrModes(); ++mode) {
      Data().ApplyModeByIndex(mode);
      Data().SetBoundaryLiveAlignment(1, 2.5 + mode);
    }
  }
  const std::vector<std::uint8_t> window = Window();
  const int lineBytes = ScannerLineBytes(window);
  ASSERT_GT(lineBytes, 0);
  // More lines than the window: the line and camera delays take their share first.
  const Bytes raw = SoftwareScannerFirmware::PatternLines(400, lineBytes, 11);

  // The live page.
  firmware->ServeRawLines(raw, 40 * static_cast<std::size_t>(lineBytes));
  const Bytes live = Scan(window);
  ASSERT_FALSE(live.empty());

  // The same page recorded into a file, and the calibration into a header.
  const std::string path = m_settings.Dir().File("page.raw");
  g_recorded = -1;
  ASSERT_EQ(scanInitRaw(kHandle, NoBuffer, NoBuffer, RawEnd), 0);
  ASSERT_EQ(scanToRawFile(kHandle, RecordingDone, path.c_str()), 0);
  firmware->ServeRawLines(raw, 40 * static_cast<std::size_t>(lineBytes));
  std::vector<std::uint8_t> block = window;
  ASSERT_EQ(scanSetWindow(kHandle, block.data(), static_cast<unsigned short>(block.size())), 0) << EngineLog();
  std::uint8_t scan = 0;
  ASSERT_EQ(scanScan(kHandle, &scan, 1), 0) << EngineLog();
  ASSERT_TRUE(WaitUntil("the recording to be done", [] { return g_recorded.load() != -1; }));
  EXPECT_EQ(g_recorded.load(), 2);  // the firmware's end of the page
  ASSERT_TRUE(WaitUntil("the data retriever to end", [&] { return !Running(); }));
  const Bytes recordedHeader = Header();
  ASSERT_GT(recordedHeader.size(), kHeaderFields);
  EXPECT_EQ(scanCloseScanner(kHandle), 0);
  {
    OrmRawFile file;
    file.SetFileName(path.c_str());
    ASSERT_TRUE(file.Open(false));
    Bytes back(raw.size() + 1);
    EXPECT_EQ(file.ReadImageData(back.data(), back.size()), raw.size());
    back.resize(raw.size());
    EXPECT_TRUE(back == raw);
  }

  // Another open: the calibration of the flash, not the recorded one...
  ASSERT_EQ(scanOpenScanner(kHandle), 0) << EngineLog();
  const Bytes opened = Header();
  ASSERT_EQ(opened.size(), recordedHeader.size());
  EXPECT_FALSE(opened == recordedHeader);
  // ...until the header is read: then the handle holds the recorded calibration, record
  // for record.
  g_header = recordedHeader;
  g_headerAt = 0;
  tScanSettings settings{};
  ASSERT_EQ(readRawFileHeader(kHandle, &settings, ReadHeader), 0) << EngineLog();
  EXPECT_TRUE(Header() == recordedHeader);
  // The replay gives the live page byte for byte, and leaves the firmware out of it.
  tScanSettings fileSettings{};
  ASSERT_EQ(scanFromRawFile(kHandle, path.c_str(), &fileSettings), 0);
  const std::size_t commands = CommandCount();
  const Bytes replayed = Scan(window);
  EXPECT_EQ(replayed.size(), live.size());
  EXPECT_TRUE(replayed == live);
  EXPECT_EQ(CommandCount(), commands);
  EXPECT_EQ(scanCloseScanner(kHandle), 0);
}

}  // namespace
