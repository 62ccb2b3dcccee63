#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/open_close.h"
#include "emulation/emulation.h"
#include "engine/scanner_data.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
namespace em = qx::emulation;

// The physical width per camera (1/1200 inch) that a scanner with fewer cameras than its
// model reports.
constexpr int kWidthPerCamera = 4800;

class ReferencePatches : public HostProcessingTest {
 protected:
  // A software scanner of the family on the fake, its design data loaded.
  void Open(int family = 12, int cameras = 0) {
    OpenLibraryAndScanner();
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    if (cameras != 0) {
      firmware->SetPageBe32(0xC5, 4, static_cast<std::uint32_t>(cameras));
      // Fewer cameras than the model's cover less: the physical width (1/1200 inch) is
      // one they reach, or the design data fails its width check.
      firmware->SetPageBe32(0xC6, 23, static_cast<std::uint32_t>(kWidthPerCamera * cameras));
    }
    firmware->SetPageBe32(0xC1, 28, 43200);  // a scan width of 36 inches
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    CKestrelLock lock;
    ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
    ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
  }
  static void Put16(std::vector<std::uint8_t>& b, std::size_t at, int v) {
    b.at(at) = static_cast<std::uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<std::uint8_t>(v);
  }
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

TEST_F(ReferencePatches, NoBlackPatchIsNoErrorAndAMissingEndFailsOnlyItsCamera) {
  Open();
  CScannerData& data = Data(kHandle);
  const int n = data.GetNrCam();
  ASSERT_GE(n, 3);
  int keptStart = 0, keptEnd = 0;
  data.GetOrgPhysicalArea(0, eDB_R, &keptStart, &keptEnd);
  // Two sections: right white, black. Every camera well formed but for cameras 0 and 1.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(n) * 24, 0);
  for (int c = 0; c < n; ++c) {
    for (int s = 0; s < 2; ++s) {
      const std::size_t at = static_cast<std::size_t>(s * n + c) * 12;
      Put16(block, at, 10 + s * 20);
      Put16(block, at + 2, 19 + s * 20);
      for (int k = 0; k < 4; ++k) Put16(block, at + 4 + 2 * static_cast<std::size_t>(k), 1000 * (s + 1) + 10 * c + k);
    }
  }
  Put16(block, static_cast<std::size_t>(n) * 12, 0xFFFF);          // camera 0: no black patch
  Put16(block, static_cast<std::size_t>(n + 1) * 12 + 2, 0);         // camera 1: black end 0
  // A short block is refused before anything is taken.
  EXPECT_EQ(em::GetWhiteAndBlackPatchInfo(kHandle, n, block.data(), static_cast<std::uint32_t>(block.size() - 1)), -115);
  EXPECT_EQ(em::GetWhiteAndBlackPatchInfo(kHandle, n, block.data(), static_cast<std::uint32_t>(block.size())), -115);

  int start = 0, end = 0;
  data.GetOrgPhysicalArea(0, eDB_R, &start, &end);
  EXPECT_EQ(start, keptStart);
  EXPECT_EQ(end, keptEnd);
  for (int c : {0, 2, n - 1}) {
    data.GetOrgPhysicalArea(c, eDW_R, &start, &end);
    EXPECT_EQ(start, 10) << c;
    EXPECT_EQ(end, 19) << c;
    EXPECT_EQ(data.GetDummyPatchRef(c, eDW_R, 3), 1000 + 10 * c + 3) << c;
  }
  data.GetOrgPhysicalArea(2, eDB_R, &start, &end);
  EXPECT_EQ(start, 30);
  EXPECT_EQ(end, 39);
  EXPECT_EQ(data.GetDummyPatchRef(2, eDB_R, 1), 2000 + 20 + 1);
  EXPECT_TRUE(EngineLogged("No black patch left/right data"));

  // And back: the same entries for a camera the block set.
  std::vector<std::uint8_t> read(block.size(), 0xEE);
  em::ReadWhiteAndBlackPatchInfo(kHandle, n, read.data(), static_cast<std::uint32_t>(read.size()));
  const std::size_t at = static_cast<std::size_t>(n + 2) * 12;
  EXPECT_EQ(std::vector<std::uint8_t>(read.begin() + static_cast<long>(at), read.begin() + static_cast<long>(at + 12)),
            std::vector<std::uint8_t>(block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(at + 12)));
}

TEST_F(ReferencePatches, AnOversizedCameraCountStaysInsideTheBlock) {
  Open();
  const int n = Data(kHandle).GetNrCam();
  // Exactly two sections under ASan: a count of 255 cameras must not read past them.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(n) * 24, 0);
  EXPECT_EQ(em::GetWhiteAndBlackPatchInfo(kHandle, 255, block.data(), static_cast<std::uint32_t>(block.size())), -115);
  EXPECT_EQ(em::GetGrayToneMatchValues(kHandle, 255, 0, block.data(), static_cast<std::uint32_t>(block.size())), -115);
}

TEST_F(ReferencePatches, GrayToneValuesInBothLayouts) {
  Open();
  CScannerData& data = Data(kHandle);
  int points = 0;
  data.GetNrGrayToneMatchValues(0, &points);
  ASSERT_GT(points, 0);
  // Current layout for 2 cameras: value at ((p x 4 + k) x 2 + c) x 4 + 2s.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(points) * 4 * 2 * 4, 0);
  for (int p = 0; p < points; ++p) {
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 2; ++c) {
        for (int s = 0; s < 2; ++s) Put16(block, static_cast<std::size_t>(((p * 4 + k) * 2 + c) * 4 + 2 * s), 0x100 * p + 0x40 * k + 8 * c + s);
      }
    }
  }
  ASSERT_EQ(em::GetGrayToneMatchValues(kHandle, 2, 0, block.data(), static_cast<std::uint32_t>(block.size())), 0);
  int v = 0;
  data.GetGrayToneMatchValue(points - 1, 1, 2, eRight, &v);
  EXPECT_EQ(v, 0x100 * (points - 1) + 0x80 + 8 + 1);
  data.GetGrayToneMatchValue(0, 0, 3, eLeft, &v);
  EXPECT_EQ(v, 0xC0);
  // A block one byte short is refused whole: not even its first values are taken.
  std::vector<std::uint8_t> shortBlock(block.size() - 1, 0x77);
  EXPECT_EQ(em::GetGrayToneMatchValues(kHandle, 2, 0, shortBlock.data(), static_cast<std::uint32_t>(shortBlock.size())), -115);
  data.GetGrayToneMatchValue(0, 0, 3, eLeft, &v);
  EXPECT_EQ(v, 0xC0);
}

TEST_F(ReferencePatches, OldGrayLayoutReadsFourCamerasAndSkipsThoseTheModelLacks) {
  Open(12, 2);
  CScannerData& data = Data(kHandle);
  g_ScannerInfo[kHandle].pConfMgr->m_bHasHWProcessing = true;
  int points = 0;
  data.GetNrGrayToneMatchValues(0, &points);
  ASSERT_GT(points, 0);
  // 4 cameras of 2 bytes per point and channel; side 1 is the u16 one byte on. The block
  // ends at the last cell: its side-1 byte past the end reads as 0, not past the buffer.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(points) * 4 * 4 * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(em::GetGrayToneMatchValues(kHandle, 2, 0, block.data(), static_cast<std::uint32_t>(block.size())), 0);
  int v = 0;
  const int at = ((points - 1) * 4 + 3) * 8 + 2;  // last point, channel 3, camera 1
  data.GetGrayToneMatchValue(points - 1, 1, 3, eLeft, &v);
  EXPECT_EQ(v, (block[at] << 8) | block[at + 1]);
  data.GetGrayToneMatchValue(points - 1, 1, 3, eRight, &v);
  EXPECT_EQ(v, (block[at + 1] << 8) | block[at + 2]);
  EXPECT_TRUE(EngineLogged("GetGrayToneMatchValues_OldStyle"));
}

TEST(UnityGamma, IdentityTablesAndShortBuffersRefused) {
  std::vector<std::uint8_t> ram(em::kUnityGammaBytes, 0xEE);
  ASSERT_EQ(em::MakeUnityGammaRAM(ram.data(), 0, 1), -115);  // the length is checked, not ignored
  ASSERT_EQ(em::MakeUnityGammaRAM(ram.data(), em::kUnityGammaBytes, 2), -115);
  EXPECT_EQ(ram[0], 0xEE);
  ASSERT_EQ(em::MakeUnityGammaRAM(ram.data(), em::kUnityGammaBytes, 1), 0);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ram[static_cast<std::size_t>(t * 4096 + 0x123)], 0x12) << t;
  EXPECT_EQ(ram[4095], 0xFF);
}

TEST_F(ReferencePatches, StageListsPerScanMode) {
  Open();
  struct Case {
    int mode;
    int fill;
    std::vector<std::pair<eCalc, int>> changed;
  };
  const Case cases[] = {
      {0x00, 2, {{eLGO, 4}, {ePGO, 4}, {eCM, 4}, {eDWNS, 2}, {eSSTC, 4}, {eGM, 4}, {eCFC, 2}, {eLA, 4}, {eST, 4}}},
      {0xFD, 3, {{eLGO, 4}, {ePGO, 4}, {eC2G, 2}, {eGAM, 1}, {eCD, 3}}},
      {0xFE, 3, {{eLGO, 3}, {eGAM, 3}}},
  };
  for (const Case& c : cases) {
    eEnableCalc list[NR_CALCULATIONS];
    ASSERT_EQ(em::StageListForScanMode(kHandle, c.mode, list), 0) << c.mode;
    EXPECT_EQ(list[eBCO], c.fill) << c.mode;
    for (auto [stage, value] : c.changed) EXPECT_EQ(list[stage], value) << c.mode << " stage " << stage;
  }
  eEnableCalc list[NR_CALCULATIONS];
  EXPECT_EQ(em::StageListForScanMode(kHandle, 0x42, list), -115);
  EXPECT_EQ(em::SetSettingsForScanMode(kHandle, 0x00), 0);
  // A hardware simulation takes the line gain/offset of type 2.
  g_ScannerInfo[kHandle].pConfMgr->m_iSimType = 18;
  ASSERT_EQ(em::StageListForScanMode(kHandle, 0x00, list), 0);
  EXPECT_EQ(list[eLGO], 2);
}

TEST(ScanMatchesWindow, OscilloscopeScanMustMatchTheWindowsColour) {
  struct Case {
    int mode, colours;
    eModeSupport support;
    bool match;
  };
  const Case cases[] = {
      {0xFC, 1, eGrayAndColor, true},  {0xFC, 3, eGrayAndColor, false}, {0xFD, 3, eGrayAndColor, true},
      {0xFD, 1, eGrayAndColor, false}, {0xFD, 1, eColorOnly, true},     {0xFD, 1, eGrayOnly, false},
      {0x00, 0, eGrayOnly, true},      {0xE0, 3, eGrayOnly, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(em::ScanMatchesWindow(c.mode, c.colours, c.support), c.match) << c.mode << " " << c.colours << " " << c.support;
  }
}

TEST_F(ReferencePatches, AnEngineWithoutWindowFailsTheOscilloscopeCheck) {
  Open();
  EXPECT_EQ(em::CheckMatchSetWindowAndScanScan(kHandle, 0x00), 0);
  EXPECT_EQ(em::CheckMatchSetWindowAndScanScan(kHandle, 0xFC), -115);
  EXPECT_TRUE(EngineLogged("scanSetWindow and scanScan do not match (gray/color)"));
}

}  // namespace

namespace {

TEST_F(ReferencePatches, CalibratedStartStopSetsPhysicalAndOverlappingLogicalAreas) {
  Open();
  CScannerData& data = Data(kHandle);
  const int n = data.GetNrCam();
  ASSERT_GE(n, 3);
  const int overlap = static_cast<int>(data.GetOpticalResolution() * g_ScannerInfo[kHandle].pConfMgr->GetUnstitchedFactor());
  ASSERT_GT(overlap, 0);
  // Areas of 9,601 pixels a camera: the model's 24 inches at 1200 dpi, centred.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(n) * 6, 0xAA);  // the unread bytes stay 0xAA
  for (int c = 0; c < n; ++c) {
    Put16(block, static_cast<std::size_t>(c) * 6, 200 + c);
    Put16(block, static_cast<std::size_t>(c) * 6 + 3, 9800 + c);
  }
  // Short by a byte, and a CCD model: refused, nothing set.
  EXPECT_EQ(em::GetPhysicalAndLogicalStartStopCalibrated(kHandle, n, 0, block.data(), static_cast<std::uint32_t>(block.size() - 1)), -115);
  g_ScannerInfo[kHandle].pConfMgr->m_bPixelMgtIsDoneInFW = true;
  EXPECT_EQ(em::GetPhysicalAndLogicalStartStopCalibrated(kHandle, n, 0, block.data(), static_cast<std::uint32_t>(block.size())), -115);
  EXPECT_TRUE(EngineLogged("GetPhysicalAndLogicalStartStopCalibrated not to be called for a ccd scanner"));
  g_ScannerInfo[kHandle].pConfMgr->m_bPixelMgtIsDoneInFW = false;
  int start = 0, end = 0;
  data.GetOrgPhysicalArea(1, eIM, &start, &end);
  EXPECT_NE(start, 201);

  ASSERT_EQ(em::GetPhysicalAndLogicalStartStopCalibrated(kHandle, n, 0, block.data(), static_cast<std::uint32_t>(block.size())), 0);
  for (int c = 0; c < n; ++c) {
    data.GetOrgPhysicalArea(c, eIM, &start, &end);
    EXPECT_EQ(start, 200 + c) << c;
    EXPECT_EQ(end, 9800 + c) << c;
  }
  // Camera 0 keeps its start, the last its stop; the others widen by the overlap.
  data.GetOrgLogicalArea(0, eIM, &start, &end);
  EXPECT_EQ(start, 200);
  EXPECT_EQ(end, 9800 + overlap);
  data.GetOrgLogicalArea(1, eIM, &start, &end);
  EXPECT_EQ(start, 201 - overlap);
  EXPECT_EQ(end, 9801 + overlap);
  data.GetOrgLogicalArea(n - 1, eIM, &start, &end);
  EXPECT_EQ(start, 200 + n - 1 - overlap);
  EXPECT_EQ(end, 9800 + n - 1);
}

}  // namespace
