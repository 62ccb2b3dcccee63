/*
 * Checks which bytes of the inquiry pages the host overwrites and that it keeps to the requested
 * length. The fixture opens a fake scanner, creates the engine and loads the design data, after
 * which a test asks for a page through the flat interface and compares it with the firmware's own
 * copy. Because the comparison sees only differing bytes, tests first plant firmware values that a
 * patch is bound to change.
 */
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "emulation/emulation.h"
#include "engine/scanner_data.h"
#include "runtime/byte_order.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
namespace em = qx::emulation;


class Inquiry : public HostProcessingTest {
 protected:
  void Open(int family = 12) {
    OpenLibraryAndScanner();
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    // The engine must exist before the design data is read into it, and the pages have to be read
    // before GetScannerDesignData uses them.
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    CKestrelLock lock;
    ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
    ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
  }
  // The page through the flat interface into a buffer of exactly `length` bytes: under
  // ASan a write past it is caught.
  Bytes Ask(std::uint8_t page, std::uint8_t length) {
    std::vector<std::uint8_t> buffer(length);
    EXPECT_EQ(scanInquiryPage(kHandle, buffer.data(), length, page), 0) << int{page} << " " << int{length};
    return buffer;
  }
  // The bytes that differ from the firmware's page.
  std::set<int> Changed(std::uint8_t page, const Bytes& got) {
    // Compares just the bytes asked for. A field patched to the value the firmware already had
    // does not show up.
    std::set<int> changed;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != firmware->Page(page)[i]) changed.insert(static_cast<int>(i));
    }
    return changed;
  }
  // Both ends are included: Range(24, 31) is two 4-byte fields.
  static std::set<int> Range(int from, int to) {
    std::set<int> r;
    for (int i = from; i <= to; ++i) r.insert(i);
    return r;
  }
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

TEST_F(Inquiry, ShortAllocationsChangeOnlyTheFieldsInsideThem) {
  Open();
  // Firmware values every patched field is sure to differ from.
  firmware->SetPageByte(0xC1, 8, 2);
  firmware->SetPageByte(0xC1, 13, 1);
  firmware->SetPageBe32(0xC1, 24, 0xA5A5A5A5);
  firmware->SetPageBe32(0xC1, 28, 0xA5A5A5A5);
  firmware->SetPageBe32(0xC2, 4, 0xA5A5A5A5);
  firmware->SetPageBe32(0xC2, 12, 0xA5A5A5A5);
  firmware->SetPageBe32(0xC3, 8, 0xA5A5A5A5);
  // Makes the model lack the ability, so the 1 planted in byte 13 has to turn into 0.
  g_ScannerInfo[kHandle].pConfMgr->m_bSupportIndependentDPIxy = false;

  // 32 bytes end exactly after the scan width at 28 to 31; none of the later fields may be
  // touched.
  Bytes c1 = Ask(0xC1, 32);
  std::set<int> want = Range(24, 31);
  want.insert({8, 13});
  EXPECT_EQ(Changed(0xC1, c1), want);
  EXPECT_EQ(c1[8], 1);
  EXPECT_EQ(c1[13], 0);
  int size = 0;
  ASSERT_EQ(g_ScannerInfo[kHandle].pCorvane->GetBufferSize(&size), 0);
  EXPECT_EQ(QX::GetBe32(&c1[24]), static_cast<std::uint32_t>(size));
  EXPECT_EQ(QX::GetBe32(&c1[28]), static_cast<std::uint32_t>(Data(kHandle).GetAllowedScanWidth()));

  const auto x = static_cast<std::uint32_t>(em::GetReportedResolutionX(kHandle));
  Bytes c2 = Ask(0xC2, 16);
  std::set<int> c2want = Range(4, 7);
  c2want.merge(Range(12, 15));
  EXPECT_EQ(Changed(0xC2, c2), c2want);
  EXPECT_EQ(QX::GetBe32(&c2[4]), x);
  EXPECT_EQ(QX::GetBe32(&c2[12]), x);

  // The resolution occupies bytes 8 to 11, so 11 bytes cut it off and must change nothing, while
  // 12 are enough.
  EXPECT_EQ(Changed(0xC3, Ask(0xC3, 11)), std::set<int>{});
  Bytes c3 = Ask(0xC3, 12);
  EXPECT_EQ(QX::GetBe32(&c3[8]), x);

  // The maker's client tools see byte 8 as the firmware sent it.
  g_bCalledBy_WM_WT_RV = true;
  EXPECT_EQ(Ask(0xC1, 32)[8], 2);
  // The flag is global and would otherwise carry over into later tests.
  g_bCalledBy_WM_WT_RV = false;
}

// At 71 bytes no count is written, even one that would fit; from 72 on, those inside the length
// are.
TEST_F(Inquiry, PixelCountsNeedSeventyTwoBytes) {
  Open();
  CScannerData& data = Data(kHandle);
  const int n = data.GetNrCam();
  for (int c = 0; c < n; ++c) firmware->SetPageBe16(0xC5, static_cast<std::size_t>(8 + 4 * n + 2 * c), 0xA5A5);
  EXPECT_EQ(Changed(0xC5, Ask(0xC5, 71)), std::set<int>{});
  Bytes c5 = Ask(0xC5, 72);
  for (int c = 0; c < n; ++c) {
    const std::size_t at = static_cast<std::size_t>(8 + 4 * n + 2 * c);
    // With many cameras the later counts lie past byte 71; the 200-byte request below checks them.
    if (at + 2 > 72) break;
    EXPECT_EQ((c5[at] << 8) | c5[at + 1], data.GetNrRealPixels(c)) << c;
  }
  Bytes full = Ask(0xC5, 200);
  for (int c = 0; c < n; ++c) {
    const std::size_t at = static_cast<std::size_t>(8 + 4 * n + 2 * c);
    EXPECT_EQ((full[at] << 8) | full[at + 1], data.GetNrRealPixels(c)) << c;
  }
}

TEST_F(Inquiry, SimulatedSlotraSetsItsBits) {
  // Written before Open, so the setting is in place from the start.
  WriteSettings("[EXTRAS]\nSIMULATE_SLOTRA=1\n");
  Open();
  // Cleared first so that the exact comparisons below show the set bits come from the simulation.
  firmware->SetPageByte(0xC1, 82, 0);
  firmware->SetPageByte(0xC1, 95, 0);
  firmware->SetPageByte(0xC1, 122, 0);
  Data(kHandle).ExtThicknessSupport(true);
  Bytes c1 = Ask(0xC1, 200);
  EXPECT_EQ(c1[82], 0x01);
  EXPECT_EQ(c1[95], 0x04);
  EXPECT_EQ(c1[122], 1);
  EXPECT_EQ(c1[94], 3);
  EXPECT_EQ(c1[105], 1);
  EXPECT_EQ(QX::GetBe32(&c1[110]), 0x1000u);
}

TEST_F(Inquiry, EveryPageAndLengthStaysInsideTheBuffer) {
  Open();
  // The change log reads the page as well.
  const int level = g_iTraceLevel;
  g_iTraceLevel = 3;
  for (int page : {0x00, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xD0}) {
    // Several lengths sit on either side of a field's end: 43 and 44 around byte 43 of page C6, 59
    // and 60 around the word at 58 of C4, 81 and 82 around the slope limit at 78 of C1. 113 is one
    // short of the field at 110, and 126 just takes in byte 125.
    for (int length : {0, 1, 4, 12, 31, 43, 44, 59, 60, 71, 72, 81, 82, 113, 126, 255}) {
      Bytes got = Ask(static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(length));
      if (page == 0xC0 || page == 0xC7) {
        EXPECT_EQ(Changed(static_cast<std::uint8_t>(page), got), std::set<int>{}) << page << " " << length;
      }
    }
  }
  // The trace level is shared by the whole program, so it is put back.
  g_iTraceLevel = level;
}

TEST_F(Inquiry, ExtraDummyExposureIsOneByteOfSendTypeFD) {
  Open();
  {
    CKestrelLock lock;
    em::SendRequestForExtraDummyExposure(kHandle);
  }
  const auto commands = fake.Commands();
  ASSERT_FALSE(commands.empty());
  // Opening sends commands too, so only the last one is looked at, after the check that there is
  // one.
  const auto& sent = commands.back();
  EXPECT_EQ(sent.cdb[0], 0x2A);
  EXPECT_EQ(sent.cdb[2], 0xFD);
  // The qualifier is sent high byte first in bytes 4 and 5 of the command.
  EXPECT_EQ((sent.cdb[4] << 8) | sent.cdb[5], 0x33);
  EXPECT_EQ(sent.data, Bytes{1});
  EXPECT_TRUE(EngineLogged("request for an extra dummy exposure, return value"));
}

}  // namespace
