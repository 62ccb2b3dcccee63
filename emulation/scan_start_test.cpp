#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "engine/scanner_data.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::FakeClock;
using qx::testing::HostProcessingTest;
using qx::testing::ReceivedCommand;
using qx::testing::SoftwareScannerFirmware;
namespace em = qx::emulation;

class ScanStart : public HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    SetAccessClock(&clock);
  }
  void TearDown() override {
    SetAccessClock(nullptr);
    HostProcessingTest::TearDown();
  }
  void Open(int family = 12) {
    OpenLibraryAndScanner();
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    firmware->SetPageBe32(0xC1, 28, 43200);  // a scan width of 36 inches
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    {
      CKestrelLock lock;
      ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
      ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
    }
    InitEngine(kHandle);
  }
  void SetStatus(std::uint8_t state, std::uint8_t media) {
    Bytes status(39, 0);
    status[0] = state;
    status[1] = media;
    status[38] = 1;
    firmware->SetStatus(status);
  }
  std::vector<ReceivedCommand> Sent(std::uint8_t opcode, int type = -1) const {
    std::vector<ReceivedCommand> found;
    for (const ReceivedCommand& c : fake.Commands()) {
      if (c.cdb[0] == opcode && (type < 0 || c.cdb[2] == type)) found.push_back(c);
    }
    return found;
  }
  int StatusReads() const { return static_cast<int>(Sent(0x28, 0x80).size()); }
  int CheckStatus() {
    CKestrelLock lock;
    return em::CheckForStatusReady(kHandle, "test");
  }
  bool CheckScanner(int seconds) {
    CKestrelLock lock;
    return em::CheckForScannerReady(kHandle, seconds);
  }

  FakeClock clock;
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

TEST_F(ScanStart, StatusPollsAcceptStateOrMediaWhereTheScannerCheckNeedsBoth) {
  Open();
  struct Case {
    std::uint8_t state, media;
    int statusResult, statusReads;
    int seconds;
    bool scannerReady;
    int scannerReads;
  };
  const Case cases[] = {
      // Never ready: 50 re-reads 200 ms apart; the scanner check gives up after 5 a second.
      {2, 0x32, -115, 51, 1, false, 6},
      // State ready, media not: the status poll takes it, the scanner check keeps waiting.
      {4, 0x32, 0, 1, 1, false, 6},
      // Both ready: but no time given means no time to succeed.
      {6, 0x30, 0, 1, 0, false, 1},
      {6, 0x31, 0, 1, 1, true, 1},
      // The error state ends the scanner check at once.
      {5, 0x30, 0, 1, 3, false, 1},
  };
  for (const Case& c : cases) {
    SetStatus(c.state, c.media);
    int before = StatusReads();
    const std::int64_t slept = clock.SleptMs();
    EXPECT_EQ(CheckStatus(), c.statusResult) << int{c.state};
    EXPECT_EQ(StatusReads() - before, c.statusReads) << int{c.state};
    EXPECT_EQ(clock.SleptMs() - slept, 200 * (c.statusReads - 1)) << int{c.state};
    before = StatusReads();
    EXPECT_EQ(CheckScanner(c.seconds), c.scannerReady) << int{c.state};
    EXPECT_EQ(StatusReads() - before, c.scannerReads) << int{c.state};
  }
  EXPECT_TRUE(EngineLogged("Max number of tries done, stop the show"));
}

TEST_F(ScanStart, SetWindowIsPaddedToTheEnginesLengthAndSentOnce) {
  Open();
  std::vector<std::uint8_t> window = WindowBlock(false);
  int smallest = 0, largest = 0;
  ASSERT_EQ(g_ScannerInfo[kHandle].pCorvane->GetSetWindowSizes(&smallest, &largest), 0);
  ASSERT_EQ(largest, static_cast<int>(window.size()));
  ASSERT_EQ(scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
  auto sent = Sent(0x24);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), window.size());
  const std::string log = EngineLog();
  EXPECT_EQ(log.find("scanSetWindow in FW"), log.rfind("scanSetWindow in FW"));
  EXPECT_NE(log.find("scanSetWindow in FW"), std::string::npos);

  // A block shorter than the engine's largest reaches the firmware zero-padded to it.
  ASSERT_EQ(g_ScannerInfo[kHandle].pCorvane->SetSetWindowSizes(30, largest + 20), 0);
  EXPECT_EQ(scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size())), 0) << EngineLog();
  sent = Sent(0x24);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1].data.size(), window.size() + 20);
  EXPECT_EQ(Bytes(sent[1].data.begin() + largest, sent[1].data.end()), Bytes(20, 0));
}

TEST_F(ScanStart, SetWindowRefusalsSendNothingToTheFirmware) {
  Open();
  std::vector<std::uint8_t> window = WindowBlock(false);
  // Over the 256-byte work block: refused before the status poll (the error report that
  // the flat interface then makes is its own).
  std::vector<std::uint8_t> huge(257, 0);
  const int reads = StatusReads();
  EXPECT_EQ(scanSetWindow(kHandle, huge.data(), 257), -115);
  // An engine asking for more than the block holds is refused the same way.
  ASSERT_EQ(g_ScannerInfo[kHandle].pCorvane->SetSetWindowSizes(30, 300), 0);
  EXPECT_EQ(scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size())), -115);
  EXPECT_EQ(StatusReads(), reads);
  EXPECT_TRUE(Sent(0x24).empty());
  ASSERT_EQ(g_ScannerInfo[kHandle].pCorvane->SetSetWindowSizes(30, static_cast<int>(window.size())), 0);

  // A parameter the engine rejects: check condition with ASC 0x2602.
  std::vector<std::uint8_t> wide = WindowBlock(false, 999999);
  EXPECT_EQ(scanSetWindow(kHandle, wide.data(), static_cast<unsigned short>(wide.size())), 2);
  EXPECT_EQ(scanGetLastAsc(kHandle), 0x2602);
  EXPECT_TRUE(Sent(0x24).empty());
  EXPECT_TRUE(EngineLogged("Error: invalid parameter received in setWindow"));

  // Not ready: the poll's code; neither engine nor firmware sees the block.
  SetStatus(2, 0x32);
  EXPECT_EQ(scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size())), -115);
  EXPECT_TRUE(Sent(0x24).empty());
  EXPECT_TRUE(EngineLogged("Error: in scanSetWindow"));
}

TEST_F(ScanStart, CameraModeGoesAsBigEndianDpi) {
  Open();
  CScannerData& data = Data(kHandle);
  ASSERT_TRUE(data.HasMode(600));
  ASSERT_TRUE(data.ApplyMode(600));
  {
    CKestrelLock lock;
    ASSERT_EQ(em::SetCameraModeInFW(kHandle), 0);
  }
  const auto sent = Sent(0x3B, 0xA2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, (Bytes{0x02, 0x58}));
  EXPECT_TRUE(EngineLogged("FW set to camera mode:"));

  // Not ready: nothing written.
  SetStatus(2, 0x32);
  CKestrelLock lock;
  EXPECT_EQ(em::SetCameraModeInFW(kHandle), -115);
  EXPECT_EQ(Sent(0x3B, 0xA2).size(), 1u);
}

}  // namespace
