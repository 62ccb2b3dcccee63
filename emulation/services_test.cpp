/*
 * Checks the shared services by their return codes, the bytes they write and the lines they log.
 * Tests that need a scanner's pages and design data call Open(), which puts a software firmware on
 * the fake, makes the engine and then loads the data, each step building on the one before. The
 * others make just an engine, or set the fake's answers directly. Log checks note the log's length
 * before the call and search from there, so that earlier output cannot satisfy them.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "emulation/emulation.h"
#include "engine/scanner_data.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
namespace em = qx::emulation;

class Services : public HostProcessingTest {
 protected:
  // A software scanner of family 12 on the fake, its design data loaded.
  void Open(int family = 12) {
    OpenLibraryAndScanner();
    // Firmware and engine each get a configuration object of their own, both of the same family,
    // so that the pages answered match the model the engine works with.
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    CKestrelLock lock;
    // Fills the eight page buffers from which the next call takes the design data.
    ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
    ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
  }
  // A member, so that it goes on answering for the fake after Open() has returned.
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

TEST_F(Services, LiveValuesRoundHalvesAwayFromZeroAndRefuseAShortBuffer) {
  Open();
  CScannerData& data = Data(kHandle);
  // Three cameras are the fewest that give the two boundaries set below.
  ASSERT_GE(data.GetNrCam(), 3);
  // The data model drops live alignments below 3 pixels as noise: halves above that show
  // the rounding away from zero.
  data.SetBoundaryLiveAlignment(0, -3.5);
  data.SetBoundaryLiveAlignment(1, 4.5);
  data.SetBoundaryLiveStitch(0, 7);
  data.SetBoundaryLiveStitch(1, 9);
  const int size = 2 * (data.GetNrCam() - 1);
  // The filler 0xEE shows afterwards that the refused call wrote nothing.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size), 0xEE);
  EXPECT_EQ(em::ReadLiveValues(kHandle, buffer.data(), size - 1), -115);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(static_cast<std::size_t>(size), 0xEE));
  ASSERT_EQ(em::ReadLiveValues(kHandle, buffer.data(), size), 0);
  // -3.5 rounds to -4, which is 0xFC, and 4.5 rounds to 5; the stitches 7 and 9 follow their
  // alignments.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 4), (std::vector<std::uint8_t>{0xFC, 7, 5, 9}));

  EXPECT_EQ(em::ResetLiveValues(kHandle), 0);
  EXPECT_EQ(data.GetBoundaryLiveAlignment(1), 0.0);
  EXPECT_EQ(data.GetBoundaryLiveStitch(1), 0);
}

// The last two cases show that nothing is clamped: 127.6 gives 128, past the signed range of a
// byte, and 300.0 wraps to 44.
TEST(LiveAlignment, RoundsHalvesAwayFromZeroIntoEightBits) {
  struct Case {
    double value;
    std::uint8_t byte;
  } cases[] = {{-2.5, 0xFD}, {2.5, 3}, {0.49, 0}, {-0.5, 0xFF}, {-0.49, 0}, {127.6, 128}, {300.0, 44}};
  for (const Case& c : cases) EXPECT_EQ(em::LiveAlignmentByte(c.value), c.byte) << c.value;
}

TEST_F(Services, OneCameraHasNoLiveValues) {
  ASSERT_NE(MakeEngine(3, CreateConfMgrForFamily(12)), nullptr);
  Data(3).SetNrCam(1);
  std::uint8_t buffer[2] = {0xEE, 0xEE};
  // Length 0 is accepted here because no boundary means no byte to write.
  EXPECT_EQ(em::ReadLiveValues(3, buffer, 0), 0);
  EXPECT_EQ(em::ReadLiveValues(3, buffer, 2), 0);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(buffer[1], 0xEE);
}

// 0xFB sets every bit of the byte except 0x04, so the second case proves that no other bit counts
// as up. The third answer is one byte short and must be reported as undetermined, not as down.
TEST_F(Services, SlotUnitStateFromTheWholeStatusBlock) {
  struct Case {
    std::size_t size;
    std::uint8_t byte27;
    bool up;
    const char* line;
  } cases[] = {{28, 0x04, true, "Slotra is UP"},
               {28, 0xFB, false, "Slotra is DOWN"},
               {27, 0x04, false, "Slotra could not be determined"}};
  OpenLibraryAndScanner();
  ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(12)), nullptr);
  for (const Case& c : cases) {
    Bytes status(c.size, 0);
    // The 27-byte answer has no index 27, so its byte27 value goes unused.
    if (c.size > 27) status[27] = c.byte27;
    fake.SetReadData(0x80, 0, status);
    const std::size_t before = EngineLog().size();
    EXPECT_EQ(em::GetSlotraStatus(kHandle), c.up) << c.line;
    EXPECT_NE(EngineLog().find(c.line, before), std::string::npos) << c.line;
  }
}

TEST_F(Services, ReportedBinningBitsByResolution) {
  Open();
  const int binning = em::GetReportedBinning(kHandle);
  // Above zero, so that the comparisons below do not run against an error or an empty set of
  // modes.
  ASSERT_GT(binning, 0);
  struct Case {
    int dpi;
    // 0 marks a resolution without a bit, for which false is expected whatever the scanner
    // reports.
    int bit;
  } cases[] = {{300, 1}, {285, 2}, {600, 2}, {570, 4}, {1200, 4}, {400, 0}, {150, 0}, {2400, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(em::HasReportedBinning(kHandle, c.dpi), c.bit != 0 && (binning & c.bit) != 0) << c.dpi;
  }
}

TEST_F(Services, AreaLayoutIsReadAgainOnlyForPatchBasedLineGainOffset) {
  Open();
  CScannerData& data = Data(kHandle);
  bool applied = false;
  // Mode 1 is applied first, so that the last check of each case sees the earlier mode put back
  // and not simply the first one.
  ASSERT_EQ(g_ScannerInfo[kHandle].pCorvane->ApplyModeByIndex(1, &applied), 0);
  ASSERT_TRUE(applied);
  struct Case {
    eLGOType type;
    bool reread;
  } cases[] = {{eLGO_KPlates, false}, {eLGO_None, false}, {eLGO_DummyPatches, true}, {eLGO_PatchPreLines, true}};
  for (const Case& c : cases) {
    data.SetLGOType(c.type);
    const std::size_t before = EngineLog().size();
    CKestrelLock lock;
    EXPECT_EQ(em::RereadAreaLayoutIfNeeded(kHandle), 0) << c.type;
    // The start line is logged only past the type test, so its presence tells whether the layout
    // was read again.
    EXPECT_EQ(EngineLog().find("Start Rereading AreaLayout", before) != std::string::npos, c.reread) << c.type;
    EXPECT_EQ(data.GetAppliedModeIndex(), 1) << c.type;
  }
}

// Repeats the table of TestScannerSettings() in the same order; a model added or moved there has
// to change here too, along with the count.
TEST_F(Services, SettingsTestAddsTheStagesOfTwentyOneModelsInOrder) {
  ASSERT_NE(MakeEngine(3, CreateConfMgrForFamily(12)), nullptr);
  const std::vector<std::string> names = [] {
    std::vector<CConfMgr*> models = {
        new CConfMgr_Corvane,  new CConfMgr_Pardo24,  new CConfMgr_Pardo44,     new CConfMgr_Lumiro,
        new CConfMgr_Lumiro_VAD2, new CConfMgr_Lumiro_VAD3, new CConfMgr_Unimar, new CConfMgr_Nadro24,
        new CConfMgr_Nadro44,  new CConfMgr_Bilume24, new CConfMgr_Bilume44,    new CConfMgr_Miravo24,
        new CConfMgr_Miravo36, new CConfMgr_Sorrel42, new CConfMgr_oTarn,       new CConfMgr_Tarsin60,
        new CConfMgr_Dellum,   new CConfMgr_Vintra,   new CConfMgr_Kowel24,     new CConfMgr_Kowel36,
        new CConfMgr_Kowel44};
    std::vector<std::string> out;
    for (CConfMgr* model : models) {
      // The name is copied into a string before its model is deleted.
      out.emplace_back(model->GetFamilyName());
      delete model;
    }
    return out;
  }();
  ASSERT_EQ(names.size(), 21u);
  const std::size_t before = EngineLog().size();
  EXPECT_EQ(TestScannerSettings(3), 0);
  const std::string log = EngineLog().substr(before);
  std::size_t at = 0;
  for (const std::string& name : names) {
    // The text after the name closes it, so a family name that begins a longer one does not match
    // that one's line.
    const std::size_t found = log.find("KESTREL logs: " + name + "   ###", at);
    ASSERT_NE(found, std::string::npos) << name;
    // The next search starts behind this hit, so the names must appear in table order and one line
    // cannot serve two models.
    at = found + 1;
  }
  // A handle without engine is refused.
  EXPECT_EQ(TestScannerSettings(4), -115);
}

// A zero at byte 124 and a page that cannot be read both give 0; the missing page is not reported
// as an error.
TEST_F(Services, IsCorvaneScannerReadsPageC1) {
  OpenLibraryAndScanner();
  SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(1)), 1);
  EXPECT_EQ(IsCorvaneScanner(kHandle), 1);
  firmware.SetPageByte(0xC1, 124, 0);
  EXPECT_EQ(IsCorvaneScanner(kHandle), 0);
  fake.RemoveInquiryPage(0xC1);
  EXPECT_EQ(IsCorvaneScanner(kHandle), 0);
}

// The first call is the single case that returns false. Each later one changes one condition, and
// the record is set back in between, so each is shown to be enough by itself.
TEST_F(Services, SpecialFlashReadIsSkippedOnlyWhereNoneIsNeeded) {
  ASSERT_NE(MakeEngine(3, CreateConfMgrForFamily(12)), nullptr);
  tScannerEntry& record = g_ScannerInfo[3];
  CKestrelLock lock;
  EXPECT_FALSE(em::ReadSpecialFlashIfRequired(3, false));
  EXPECT_TRUE(em::ReadSpecialFlashIfRequired(3, true));
  record.iInitMode = 2;
  EXPECT_TRUE(em::ReadSpecialFlashIfRequired(3, false));
  record.iInitMode = 0;
  record.bQuickSetup = 1;
  EXPECT_TRUE(em::ReadSpecialFlashIfRequired(3, false));
  record.bQuickSetup = 0;
  EXPECT_TRUE(em::ReadSpecialFlashIfRequired(4, false));  // no engine
}

}  // namespace
