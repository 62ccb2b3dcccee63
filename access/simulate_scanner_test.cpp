/*
 * Runs a CSimulateScanner against a real CConfMgr and checks result codes, byte counts and the
 * last ASC. The scanner finds the configuration through slot kHandle of the global g_ScannerInfo,
 * which the fixture fills before a test and clears after it. State carries over from call to call
 * within a test: the window and the bytes per line are set first, then a scan starts, then the
 * reads use them up.
 */
#include "access/simulate_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "access/models/conf_mgr.h"
#include "access/scanner_table.h"

namespace {

constexpr int kHandle = 3;

class SimulateScannerTest : public ::testing::Test {
 protected:
  // The table outlives the fixture, so the slot must be cleared again in TearDown; otherwise it
  // would point at a destroyed conf.
  void SetUp() override { g_ScannerInfo[kHandle].pConfMgr = &conf; }
  void TearDown() override { g_ScannerInfo[kHandle].pConfMgr = nullptr; }
  CConfMgr conf;
  CSimulateScanner scanner;
};

TEST_F(SimulateScannerTest, InquiryLeavesTheBufferAndInquiryPageAsksTheConfiguration) {
  std::uint8_t buffer[255];
  // The 0xAB fill makes an untouched buffer visible: scanInquiry reports success without writing
  // the first or the last byte.
  std::memset(buffer, 0xAB, sizeof buffer);
  EXPECT_EQ(scanner.scanInquiry(kHandle, buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer[254], 0xAB);

  std::uint8_t expected[255] = {};
  conf.SIM_InquiryPage(expected, 255, 0x00);
  EXPECT_EQ(scanner.scanInquiryPage(kHandle, buffer, 255, 0x00), 0);
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);
  EXPECT_EQ(buffer[1], 0x00);
  EXPECT_EQ(buffer[3], 9);
}

TEST_F(SimulateScannerTest, ReadsComeFromTheConfiguration) {
  std::uint8_t status[32];
  std::uint32_t received = 0;
  EXPECT_EQ(scanner.scanRead(kHandle, status, sizeof status, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 32u);
  EXPECT_EQ(status[0], 6);
  EXPECT_EQ(status[30], 1);

  EXPECT_EQ(scanner.SetExpectedBytesPerLine(kHandle, 100), 0);
  // At 100 bytes a line, 250 bytes hold two whole lines, so 200 bytes arrive and the last 50 stay
  // unused.
  std::uint8_t lines[250];
  EXPECT_EQ(scanner.scanRead(kHandle, lines, sizeof lines, 0, 0, &received), 0);
  EXPECT_EQ(received, 200u);  // whole lines only

  std::uint8_t buffer[16];
  std::memset(buffer, 0xFF, sizeof buffer);
  EXPECT_EQ(scanner.scanReadBuffer(kHandle, buffer, 2, 0x14, 0, sizeof buffer), 0);
  EXPECT_EQ(buffer[15], 0);
}

TEST_F(SimulateScannerTest, AScanEndsTheMediumAfterTheWindowsLines) {
  // SET WINDOW of 0.1 inch at 300 dpi: 30 lines; the length (1/1200 inch) at byte 26.
  std::uint8_t window[81] = {};
  // The resolution is stored high byte first: 300 is 0x012C, so byte 12 gets 0x01 and byte 13 gets
  // 0x2C.
  window[12] = 300 >> 8;
  window[13] = 300 & 0xFF;
  // 120/1200 inch at 300 dpi gives 30 lines, which at 100 bytes a line makes 3000 bytes for the
  // whole scan.
  window[29] = 120;
  EXPECT_EQ(scanner.scanSetWindow(kHandle, window, sizeof window), 0);
  EXPECT_EQ(scanner.SetExpectedBytesPerLine(kHandle, 100), 0);
  std::uint8_t lines[1250];
  std::uint32_t received = 0;
  // The second round shows that a new scanScan starts the medium over after its end was reached.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::uint8_t list = 0;
    EXPECT_EQ(scanner.scanScan(kHandle, &list, 1), 0);
    // A 1250-byte buffer takes 12 whole lines, so the 3000 bytes arrive as 1200, 1200 and the
    // remaining 600.
    for (std::uint32_t expected : {1200u, 1200u, 600u}) {
      EXPECT_EQ(scanner.scanRead(kHandle, lines, sizeof lines, 0, 0, &received), 0);
      EXPECT_EQ(received, expected);
    }
    EXPECT_EQ(scanner.scanRead(kHandle, lines, sizeof lines, 0, 0, &received), 2);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(scanner.scanGetLastAsc(kHandle), 0x3B09);
  }
  // The largest window a block can hold: whole lines, nothing multiplied past its range.
  window[12] = window[13] = 0xFF;
  window[26] = window[27] = window[28] = window[29] = 0xFF;
  EXPECT_EQ(scanner.scanSetWindow(kHandle, window, sizeof window), 0);
  // One line is now far longer than the 1250-byte buffer, so no whole line fits and the read
  // succeeds with 0 bytes.
  EXPECT_EQ(scanner.SetExpectedBytesPerLine(kHandle, 0x7FFFFFFF), 0);
  std::uint8_t list = 0;
  EXPECT_EQ(scanner.scanScan(kHandle, &list, 1), 0);
  EXPECT_EQ(scanner.scanRead(kHandle, lines, sizeof lines, 0, 0, &received), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(scanner.SetExpectedBytesPerLine(kHandle, 100), 0);
  // A window too short to hold its length: the reads run on as before.
  EXPECT_EQ(scanner.scanSetWindow(kHandle, window, 29), 0);
  // 29 bytes end at index 28, one short of the last length byte at index 29.
  EXPECT_EQ(scanner.scanScan(kHandle, &list, 1), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(scanner.scanRead(kHandle, lines, sizeof lines, 0, 0, &received), 0);
  EXPECT_EQ(received, 1200u);
}

TEST_F(SimulateScannerTest, WithoutAConfigurationTheAnswersAreFailures) {
  g_ScannerInfo[kHandle].pConfMgr = nullptr;
  std::uint8_t buffer[32];
  // The start value 77 proves that a failing scanRead sets the count to 0 instead of leaving it
  // alone.
  std::uint32_t received = 77;
  EXPECT_EQ(scanner.scanRead(kHandle, buffer, sizeof buffer, 0x80, 0, &received), -115);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(scanner.scanInquiryPage(kHandle, buffer, sizeof buffer, 0), -115);
  EXPECT_EQ(scanner.scanReadBuffer(kHandle, buffer, 2, 0x14, 0, sizeof buffer), -115);
  EXPECT_EQ(scanner.SetExpectedBytesPerLine(kHandle, 10), -115);
  EXPECT_EQ(scanner.scanRead(-1, buffer, sizeof buffer, 0x80, 0, &received), -115);
  EXPECT_EQ(scanner.scanRead(100, buffer, sizeof buffer, 0x80, 0, &received), -115);
}

TEST_F(SimulateScannerTest, ScanClearsTheLastAscAndOtherCommandsSucceed) {
  EXPECT_EQ(scanner.scanSetLastAsc(kHandle, 0x3B09), 0);
  EXPECT_EQ(scanner.scanGetLastAsc(kHandle), 0x3B09);
  EXPECT_EQ(scanner.scanScan(kHandle, nullptr, 0), 0);
  EXPECT_EQ(scanner.scanGetLastAsc(kHandle), 0);

  int handle = 42;
  int second = 9;
  // The failing call leaves the handle at 42 but still sets the second output to 0.
  EXPECT_EQ(scanner.scanGetNextScanner(&handle, &second, 1), -117);
  EXPECT_EQ(handle, 42);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(scanner.TestScannerStillReserved(kHandle), 1);
  EXPECT_EQ(scanner.scanSupportStatus("x"), 1);
  EXPECT_EQ(scanner.scanSpeedTest(kHandle), -1);
  EXPECT_EQ(scanner.getHardWareType(kHandle), 0);
  EXPECT_EQ(scanner.scanSend(kHandle, nullptr, 0, 0, 0), 0);
}

}  // namespace
