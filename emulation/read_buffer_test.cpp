/*
 * Drives the host side of READ BUFFER and the configuration and hidden lists against a software
 * scanner, checking result codes, reply bytes and the forward flag. Open must run first in each
 * test: it opens the library, builds the firmware and the engine, reads the inquiry pages and
 * loads the design data. Tests then put known values straight into the scanner data or the lists
 * and read them back through Read, Fill or Apply, which take the lock around each call. TearDown
 * clears the global flag that some tests set.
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

using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
namespace em = qx::emulation;
using Bytes = std::vector<std::uint8_t>;

class ReadBufferAndLists : public HostProcessingTest {
 protected:
  // A software scanner of the family on the fake, its design data loaded.
  void Open(int family = 12) {
    OpenLibraryAndScanner();
    // The firmware gets one CConfMgr and MakeEngine another, so the fake device and the engine do
    // not share a model object.
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    firmware->SetPageBe32(0xC1, 28, 43200);
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    CKestrelLock lock;
    ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
    ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
    g_ScannerInfo[kHandle].pCorvane->AddBitModeAvailable({5, 24});
    g_ScannerInfo[kHandle].pCorvane->AddBitModeAvailable({5, 48});
    g_ScannerInfo[kHandle].pCorvane->AddBitModeAvailable({2, 8});
    g_ScannerInfo[kHandle].pCorvane->AddBitModeAvailable({2, 16});
  }
  void TearDown() override {
    // The flag is global and would otherwise carry over into the next test of the process.
    g_bCalledBy_WM_WT_RV = false;
    HostProcessingTest::TearDown();
  }
  // READ BUFFER as the flat interface hands it over; the reply is exactly `length` long.
  int Read(std::uint8_t id, std::uint32_t offset, Bytes& buffer, bool* forward, std::uint8_t mode = 1) {
    CKestrelLock lock;
    *forward = true;
    // An empty vector goes in as a null pointer with length 0, which is how the tests reach that
    // path. `forward` is preset to true, so a false seen afterwards was set by the call.
    return em::Processing().Corvane_scanReadBuffer(kHandle, buffer.empty() ? nullptr : buffer.data(), mode, id,
                                                   offset, static_cast<std::uint32_t>(buffer.size()), forward);
  }
  // Takes the list by value so that a test can write it in braces; Fill takes a reference because
  // the answers are written into the list.
  int Apply(bool secret, Bytes list) {
    CKestrelLock lock;
    return secret ? em::ApplySecretList(kHandle, list.data(), static_cast<int>(list.size()))
                  : em::ApplyList(kHandle, list.data(), static_cast<int>(list.size()));
  }
  int Fill(bool secret, Bytes& list) {
    CKestrelLock lock;
    return secret ? em::FillInSecretList(kHandle, list.data(), static_cast<int>(list.size()))
                  : em::FillInList(kHandle, list.data(), static_cast<int>(list.size()));
  }
  int Count(const std::string& text) const {
    const std::string log = EngineLog();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Makes every light profile of every mode a ramp (present), then camera `flat` of
  // gray (offset MSB) flat in every mode when given.
  void Profiles(int flat = -1) {
    CScannerData& data = Data(kHandle);
    // The tables are reached through the applied mode, so each mode is applied in turn and the
    // mode found at the start is put back at the end.
    const int kept = data.GetAppliedModeIndex();
    for (int m = 0; m < data.GetNrModes(); ++m) {
      ASSERT_TRUE(data.ApplyModeByIndex(m));
      for (int c = 0; c < data.GetNrCam(); ++c)
        for (int k = 0; k < 4; ++k)
          for (int kind = 0; kind < 4; ++kind) {
            int n = 0;
            unsigned char* table = kind < 2 ? data.GetPixelGain(c, k, &n, kind == 0) : data.GetPixelOffset(c, k, &n, kind == 2);
            ASSERT_NE(table, nullptr);
            // The cast makes the ramp start again after 255. Only table 3 of kind 2 goes flat,
            // with 7 in each entry; the camera's other tables stay ramps.
            for (int i = 0; i < n; ++i) table[i] = static_cast<unsigned char>(c == flat && k == 3 && kind == 2 ? 7 : i);
          }
    }
    data.ApplyModeByIndex(kept);
  }
  void StitchValues(int value) {
    CScannerData& data = Data(kHandle);
    const int kept = data.GetAppliedModeIndex();
    for (int m = 0; m < data.GetNrModes(); ++m) {
      ASSERT_TRUE(data.ApplyModeByIndex(m));
      // `value` goes to mode 1 alone and the others get 5, so a bad value shows whether modes
      // other than the first are judged.
      for (int b = 0; b < data.GetNrCam() - 1; ++b) data.SetCameraBoundaryStitchValue(0, b, m == 1 ? value : 5);
      // A CIS scanner's alignment is judged too: fine delays that are not all zero.
      for (int c = 0; c < data.GetNrCam(); ++c) data.SetCameraFineDelay(c, 1 + c);
      data.ActivateCurrentStitchValues();
    }
    data.ApplyModeByIndex(kept);
  }

  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

// ---- Lists ----------------------------------------------------------------------------------------

TEST_F(ReadBufferAndLists, ConfigurationListSetsBitDepthsAndStopsAtAShortOrUnknownEntry) {
  Open();
  EXPECT_EQ(Apply(false, {0x00, 0x00, 0x30}), 0);
  // An entry here is a two-byte id and its value; 0xAA marks the places Fill has to overwrite.
  Bytes read = {0x00, 0x00, 0xAA, 0x00, 0x01, 0xAA};
  EXPECT_EQ(Fill(false, read), 0);
  EXPECT_EQ(read[2], 48);

  // Id 0x0001 comes without its value byte, so the list ends with 0x1A00, but what stood before it
  // has taken effect.
  EXPECT_EQ(Apply(false, {0x00, 0x00, 0x18, 0x00, 0x01}), 0x1A00);
  read = {0x00, 0x00, 0xAA};
  EXPECT_EQ(Fill(false, read), 0);
  EXPECT_EQ(read[2], 24) << "the colour entry before the short one is applied";

  const int before = Count("Error: ERROR_INVALID_PARM");
  EXPECT_EQ(Apply(false, {0x00, 0x05, 0x01}), 0x2602);
  EXPECT_EQ(Count("Error: ERROR_INVALID_PARM") - before, 2);
}

TEST_F(ReadBufferAndLists, HiddenListLengthsValuesAndTheScalingSave) {
  Open();
  EXPECT_EQ(Apply(true, {0x00, 0x07, 0x00, 0x00}), 0x1A00);
  // The stored value again saves nothing.
  const int x = Data(kHandle).GetXScalGUI();
  EXPECT_EQ(Apply(true, {0x00, 0x07, std::uint8_t(x >> 24), std::uint8_t(x >> 16), std::uint8_t(x >> 8), std::uint8_t(x)}), 0);
  // A new value is stored and saved in the special flash.
  EXPECT_EQ(Apply(true, {0x00, 0x07, 0x00, 0x00, 0x01, 0x02}), 0);
  EXPECT_EQ(Data(kHandle).GetXScalGUI(), 0x102);

  Bytes read = {0x00, 0x0F, 0xAA, 0xAA, 0x00, 0x07, 0, 0, 0, 0};
  EXPECT_EQ(Fill(true, read), 0);
  // 0x0F answers two bytes, 0x0064 = 100; 0x07 answers four, high byte first, giving the 0x102
  // stored above.
  EXPECT_EQ(read, (Bytes{0x00, 0x0F, 0x00, 0x64, 0x00, 0x07, 0x00, 0x00, 0x01, 0x02}));

  // Read-only ids are refused in a write list, write-only ones in a read list.
  EXPECT_EQ(Apply(true, {0x00, 0x0F, 0x00, 0x00}), 0x2602);
  read = {0x00, 0x1D, 0x00};
  EXPECT_EQ(Fill(true, read), 0x2602);
  read = {0x00, 0x1F, 0x00};
  EXPECT_EQ(Fill(true, read), 0x2602);
}

TEST_F(ReadBufferAndLists, KPlateAreaOfAModelWithoutKPlates) {
  Open();
  int first = 0, last = 0, count = 0;
  // The getter throws for this model, while the list entry must still succeed: it answers 0xFFFF
  // and 0x0000 in place of the area.
  EXPECT_ANY_THROW(g_ScannerInfo[kHandle].pConfMgr->GetAreaLayout(Data(kHandle).GetAppliedMode(), 0, eKP_L, &first, &last, &count))
      << "family 12 has no K-plate";
  Bytes read = {0x00, 0x0A, 1, 2, 3, 4};
  EXPECT_EQ(Fill(true, read), 0);
  EXPECT_EQ(read, (Bytes{0x00, 0x0A, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST_F(ReadBufferAndLists, PathEntriesNeedTheirZeroInsideTheList) {
  Open();
  // No zero at all, and a zero only past the list (the list is the first 8 bytes).
  EXPECT_EQ(Apply(true, {0x00, 0x12, 0x00, 0x00, 'a', '.', 't', 'i'}), 0x1A00);
  // The zero is the eighth byte, but the call below passes length 7, so finding it would mean
  // reading past the list.
  Bytes longer = {0x00, 0x19, 0x00, 0x00, 'a', 'b', 'c', 0};
  {
    CKestrelLock lock;
    EXPECT_EQ(em::ApplySecretList(kHandle, longer.data(), 7), 0x1A00);
  }
  // A path, then an entry behind its zero.
  EXPECT_EQ(Apply(true, {0x00, 0x19, 0x00, 0x00, 'x', 0, 0x00, 0x1C, 0x01}), 0);
  EXPECT_TRUE(g_ScannerInfo[kHandle].pConfMgr->GetHideCtrlRamArtifacts());
}

TEST_F(ReadBufferAndLists, BigTiffEntryLeavesOneByteBeforeTheNextId) {
  Open();
  ASSERT_FALSE(g_ScannerInfo[kHandle].pConfMgr->GetHideCtrlRamArtifacts());
  // If the entry took the value 0x01 and nothing more, the next id would be read as 0xFF00.
  // Skipping the 0xFF as well brings the walk to 0x001C, whose flag is checked next.
  EXPECT_EQ(Apply(true, {0x00, 0x1E, 0x01, 0xFF, 0x00, 0x1C, 0x01}), 0);
  EXPECT_TRUE(g_ScannerInfo[kHandle].pConfMgr->GetHideCtrlRamArtifacts());
}

TEST_F(ReadBufferAndLists, CalibrationStatusJudgesEveryCameraAndEveryMode) {
  Open();
  ASSERT_GE(Data(kHandle).GetNrModes(), 2);
  ASSERT_GE(Data(kHandle).GetNrCam(), 3);
  const int applied = Data(kHandle).GetAppliedModeIndex();
  // Each row gives the camera with a flat profile (-1 for none), the stitch value of mode 1 and
  // the status expected. The first row is the good one. The others each spoil one thing, and the
  // flat camera is once camera 1 and once the last, so a check that stops early is noticed.
  struct {
    int flatCamera;
    int stitch;
    std::uint8_t status;
  } const cases[] = {{-1, 3, 1}, {-1, 0, 0}, {1, 3, 0}, {Data(kHandle).GetNrCam() - 1, 3, 0}};
  for (const auto& c : cases) {
    Profiles(c.flatCamera);
    StitchValues(c.stitch);
    Bytes read = {0x00, 0x18, 0xAA};
    EXPECT_EQ(Fill(true, read), 0) << c.flatCamera << " " << c.stitch;
    EXPECT_EQ(read[2], c.status) << c.flatCamera << " " << c.stitch;
    EXPECT_EQ(Data(kHandle).GetAppliedModeIndex(), applied) << "the applied mode is kept";
  }
}

// ---- READ BUFFER --------------------------------------------------------------------------------

TEST_F(ReadBufferAndLists, OtherModesAndFirmwareBuffersAreForwardedUntouched) {
  Open();
  // Id 0x00 is answered by the host in mode 1, so here it is the mode alone that sends the request
  // on.
  for (std::uint8_t mode : {0, 2}) {
    Bytes b(8, 0xAA);
    bool forward = false;
    EXPECT_EQ(Read(0x00, 0, b, &forward, mode), 0);
    EXPECT_TRUE(forward);
    EXPECT_EQ(b, Bytes(8, 0xAA));
  }
  // Covers the routes to the firmware: 0x02 and 0x38 without a line, 0x18 with a log line, 0xEC
  // and 0xFF traced as unhandled.
  for (std::uint8_t id : {0x02, 0x18, 0x38, 0xEC, 0xFF}) {
    Bytes b(4, 0xAA);
    bool forward = false;
    EXPECT_EQ(Read(id, 0, b, &forward), 0) << int(id);
    EXPECT_TRUE(forward) << int(id);
  }
  Bytes b(4, 0);
  bool forward = true;
  EXPECT_EQ(Read(0xE2, 0, b, &forward), -115);
  EXPECT_FALSE(forward);
}

TEST_F(ReadBufferAndLists, StitchValuesOfBothSets) {
  Open();
  CScannerData& data = Data(kHandle);
  const int n = data.GetNrCam();
  for (int b = 0; b < n - 1; ++b) {
    data.SetCameraBoundaryStitchValue(0, b, 10 + b);
    data.SetCameraBoundaryStitchValue(1, b, -3 - b);
  }
  Bytes b(static_cast<std::size_t>(n - 1), 0);
  bool forward = true;
  EXPECT_EQ(Read(0x01, 0, b, &forward), 0);
  EXPECT_FALSE(forward);
  for (int i = 0; i < n - 1; ++i) EXPECT_EQ(b[i], 10 + i);

  data.ExtThicknessSupport(true);
  // The last thick value sits at index 15 + (n - 2) = n + 13, so n + 14 bytes are the least that
  // hold the set. One byte less leaves byte 15 as it was and still returns 0.
  Bytes thick(static_cast<std::size_t>(n + 14), 0xAA);
  EXPECT_EQ(Read(0x01, 0, thick, &forward), 0);
  for (int i = 0; i < n - 1; ++i) EXPECT_EQ(static_cast<std::int8_t>(thick[15 + i]), -3 - i);
  Bytes noRoom(static_cast<std::size_t>(n + 13), 0xAA);
  EXPECT_EQ(Read(0x01, 0, noRoom, &forward), 0);
  EXPECT_EQ(noRoom[15], 0xAA);

  Bytes shortBuffer(static_cast<std::size_t>(n - 2), 0);
  EXPECT_EQ(Read(0x01, 0, shortBuffer, &forward), -115);
  EXPECT_EQ(Read(0x01, 1, thick, &forward), -115);
}

TEST_F(ReadBufferAndLists, ColourMatricesByOffset) {
  Open();
  short m[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, -9}};
  Data(kHandle).SetCSC(esRGB, m);
  Bytes b(18, 0);
  bool forward = true;
  // Offset 18 selects the second matrix, written from b[0]. Its last element -9 is 0xFFF7 in 16
  // bits and fills bytes 16 and 17.
  EXPECT_EQ(Read(0x04, 18, b, &forward), 0);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[16], 0xFF);
  EXPECT_EQ(b[17], 0xF7);
  EXPECT_EQ(Read(0x04, 9, b, &forward), -115);
}

TEST_F(ReadBufferAndLists, PixelTableOfTwiceTheSizeAndBadSelectors) {
  Open();
  int n = 0;
  unsigned char* table = Data(kHandle).GetPixelOffset(1, 2, &n, false);
  ASSERT_NE(table, nullptr);
  ASSERT_GT(n, 4);
  for (int i = 0; i < n; ++i) table[i] = static_cast<unsigned char>(i * 3);
  // Kind 3, camera 1, table 2: the same table that was filled above through GetPixelOffset with
  // msb false.
  const std::uint32_t offset = (3u << 16) | (1u << 8) | 2u;
  Bytes b(static_cast<std::size_t>(2 * n), 0xAA);
  bool forward = true;
  EXPECT_EQ(Read(0x3A, offset, b, &forward), 0);
  EXPECT_EQ(b[4], 12);
  EXPECT_EQ(b[static_cast<std::size_t>(n)], 0xAA) << "only the stored size is copied";
  Bytes odd(static_cast<std::size_t>(n + 1), 0);
  EXPECT_EQ(Read(0x3A, offset, odd, &forward), -115);
  // Each of the three selectors is one past the last valid value of its field.
  const std::uint32_t badCamera = (3u << 16) | (static_cast<std::uint32_t>(Data(kHandle).GetNrCam()) << 8);
  const std::uint32_t badTable = (3u << 16) | 4u;
  const std::uint32_t badKind = 4u << 16;
  for (std::uint32_t bad : {badCamera, badTable, badKind}) EXPECT_EQ(Read(0x3A, bad, b, &forward), -115) << bad;
}

TEST_F(ReadBufferAndLists, DpiModeYScalingForAClientTool) {
  Open();
  g_bCalledBy_WM_WT_RV = true;
  CScannerData& data = Data(kHandle);
  data.SetDpiModeDependentYScalingSupport(true);
  data.SetYScalCalib(100);
  for (int i = 0; i < em::kDpiModes; ++i) data.SetDpiModeYScalCalib(i, 1000 + i);
  Bytes b(4, 0);
  bool forward = true;
  // Offset 8 is entry (8 - 4) / 4 = 1, so the reply is 1001 = 0x3E9 without the general factor in
  // front.
  EXPECT_EQ(Read(0x00, 8, b, &forward), 0);
  EXPECT_EQ(b, (Bytes{0, 0, 0x03, 0xE9}));
  Bytes whole(4 + 4 * em::kDpiModes, 0);
  EXPECT_EQ(Read(0x00, 0, whole, &forward), 0);
  EXPECT_EQ(whole[3], 100);
  EXPECT_EQ(whole[whole.size() - 1], static_cast<std::uint8_t>(1000 + em::kDpiModes - 1));
  // An entry past the dpi modes kept is refused.
  Bytes past(8, 0);
  // The offset is that of the last entry, but eight bytes ask for two.
  EXPECT_EQ(Read(0x00, 4 + 4 * (em::kDpiModes - 1), past, &forward), -115);
  Bytes tooMany(8 + 4 * em::kDpiModes, 0);
  EXPECT_EQ(Read(0x00, 0, tooMany, &forward), -115);
}

TEST_F(ReadBufferAndLists, FixedSizeRepliesRefuseAShortBuffer) {
  Open();
  g_bCalledBy_WM_WT_RV = true;
  const std::uint8_t ids[] = {0x03, 0x22, 0x3D, 0xE1, 0xE4, 0xE8, 0x9C};
  for (std::uint8_t id : ids) {
    Bytes empty;
    bool forward = true;
    EXPECT_EQ(Read(id, 0, empty, &forward), -115) << int(id);
    EXPECT_FALSE(forward);
  }
  Bytes two(2, 0);
  bool forward = true;
  EXPECT_EQ(Read(0x22, 0, two, &forward), -115) << "three cameras need three bytes";
}

TEST_F(ReadBufferAndLists, UseModeAndSubsegmentLayout) {
  Open();
  Bytes four(4, 0);
  bool forward = true;
  EXPECT_EQ(Read(0xE0, 0, four, &forward), -115);
  Bytes header(6, 0xAA);
  EXPECT_EQ(Read(0xE7, 0, header, &forward), 0);
  EXPECT_EQ(header[1], Data(kHandle).GetNrCam());
  CConfMgr& model = *g_ScannerInfo[kHandle].pConfMgr;
  // Counted in 16-bit words: three for the header, one number per camera, one pixel count per
  // subsegment of each camera.
  const int full = 2 * (3 + Data(kHandle).GetNrCam() + Data(kHandle).GetNrCam() * model.GetNrSegments() * model.GetNrSubSegments());
  Bytes reply(static_cast<std::size_t>(full), 0xAA);
  EXPECT_EQ(Read(0xE7, 0, reply, &forward), 0);
  EXPECT_EQ(reply[6], 0);
  EXPECT_EQ(reply[7], 0) << "camera 0";
  Bytes tooShort(5, 0);
  EXPECT_EQ(Read(0xE7, 0, tooShort, &forward), -115);
}

TEST_F(ReadBufferAndLists, StageSwitchesByte) {
  Open();
  CCorvane& engine = *g_ScannerInfo[kHandle].pCorvane;
  Data(kHandle).SetIgnoreLiveValues(true);
  // The expected byte is built from the switches the engine holds now, so the test does not depend
  // on their defaults.
  eEnableCalc held[NR_CALCULATIONS] = {};
  ASSERT_EQ(engine.GetPermanent(held), 0);
  const auto bit = [&](eCalc stage, int b) { return held[stage] == 1 ? 1 << b : 0; };
  // Starts at 0xFF so that the bits expected clear have to be written too.
  Bytes b(1, 0xFF);
  bool forward = true;
  EXPECT_EQ(Read(0xE1, 0, b, &forward), 0);
  EXPECT_EQ(b[0], bit(eSSTC, 0) | bit(eLGO, 2) | bit(eST, 3) | bit(eLA, 4) | 0x20);
}

}  // namespace
