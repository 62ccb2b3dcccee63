/*
 * Drives the WRITE BUFFER and SEND commands through the processing interface against a software
 * scanner and checks three things: the result code, whether the command is to be forwarded, and
 * what reached the data model or the special flash. The fixture builds firmware, engine and
 * scanner data in Open, which each test calls first, and puts a recording flash in place of the
 * real store. The tests then send byte buffers and read the recorded saves and erases back.
 * Buffers are passed by reference because some commands rewrite them for the firmware.
 */
#include <memory>
#include <string>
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
using Bytes = std::vector<std::uint8_t>;

// Records what the commands ask of the special flash and answers 0.
class RecordingFlash final : public em::ISpecialFlashStore {
 public:
  // Keeps the order and type of each save. A null stamp leaves the last one in place, so a save
  // without a stamp does not wipe it.
  int WriteLocked(int, eDataType type, const char* stamp) override {
    saves.push_back(type);
    if (stamp != nullptr) savedStamp = stamp;
    return 0;
  }
  int ReadLocked(int, eDataType, char*) override { return 0; }
  int ReadFromFile(int, eDataType, const char*, std::uint32_t) override { return 0; }
  int WriteToFile(int, eDataType, const char*, std::uint32_t) override { return 0; }
  int EraseList(int, const bool* list) override {
    // Copies the flags, since the list belongs to the caller and is gone after the call. Sixteen
    // is the size of the list that Erase builds in write_buffer.cpp.
    erased.assign(list, list + 16);
    return 0;
  }
  int Erase(int, eDataType type) override {
    // Kept apart from the list erase, so a test can tell the normal path from the fallback to
    // single erases.
    singleErases.push_back(type);
    return 0;
  }
  int SetLastCalibrationTime(int, eDataType, const char* stamp) override {
    // The stamp must not be null here, as a std::string is assigned from it.
    recordedStamp = stamp;
    return 0;
  }
  std::vector<eDataType> saves, singleErases;
  std::vector<bool> erased;
  std::string savedStamp, recordedStamp;
};

// Holds one opened scanner per test, with the flash recorder and the inquiry pages that the
// scanner data is filled from.
class WriteBufferAndSend : public HostProcessingTest {
 protected:
  // The order matters: the software firmware must exist before the inquiry pages are read, and the
  // engine before the design data is taken from them. The ASSERT checks leave Open at the first
  // failure.
  void Open(int family = 12) {
    OpenLibraryAndScanner();
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    firmware->SetPageBe32(0xC1, 28, 43200);
    ASSERT_NE(MakeEngine(kHandle, CreateConfMgrForFamily(family)), nullptr);
    // Held until the end of Open, over the page reads, the design data and the change of flash
    // store.
    CKestrelLock lock;
    ASSERT_EQ(ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]), 0);
    ASSERT_EQ(em::Processing().GetScannerDesignData(kHandle, all), 0);
    em::SetSpecialFlashStore(&flash);
  }
  // The flash recorder is a member of the fixture, so its pointer is taken out before the object
  // goes away. The calibration flag is global and would otherwise carry over into the next test.
  void TearDown() override {
    em::SetSpecialFlashStore(nullptr);
    g_bCalledBy_WM_WT_RV = false;
    HostProcessingTest::TearDown();
  }
  // Sets `forward` to true before each call, whatever the test gave it. An empty vector is sent as
  // a null pointer with length 0, which covers that path of ScanWriteBuffer.
  int Write(std::uint8_t id, std::uint32_t offset, Bytes& b, bool* forward) {
    CKestrelLock lock;
    *forward = true;
    return em::Processing().Corvane_scanWriteBuffer(kHandle, b.empty() ? nullptr : b.data(), 1, id, offset,
                                                    static_cast<std::uint32_t>(b.size()), forward);
  }
  // The SEND counterpart of Write, with a type and a qualifier in place of the id and the offset.
  int Send(std::uint8_t type, std::uint16_t qualifier, Bytes& b, bool* forward) {
    CKestrelLock lock;
    *forward = true;
    return em::Processing().Corvane_scanSend(kHandle, b.empty() ? nullptr : b.data(), static_cast<int>(b.size()), type,
                                             qualifier, forward, nullptr);
  }
  // Takes 64 bits so that signed and unsigned values both fit. The cast wraps a negative number to
  // its two's complement form: -2 becomes FF FF FF FE.
  static Bytes Be32(std::int64_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {std::uint8_t(u >> 24), std::uint8_t(u >> 16), std::uint8_t(u >> 8), std::uint8_t(u)};
  }

  RecordingFlash flash;
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  std::uint8_t page[8][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
};

// ---- WRITE BUFFER -------------------------------------------------------------------------------

TEST_F(WriteBufferAndSend, YScalingIsSavedOnlyWhenChangedAndTheFirmwareGetsTheResult) {
  Open();
  CScannerData& data = Data(kHandle);
  // The calibration flag is false here, so the command works on the GUI value.
  Bytes same = Be32(data.GetYScalGUI());
  bool forward = true;
  EXPECT_EQ(Write(0x00, 0, same, &forward), 0);
  EXPECT_FALSE(forward);
  EXPECT_TRUE(flash.saves.empty());

  Bytes changed = Be32(data.GetYScalGUI() + 50);
  EXPECT_EQ(Write(0x00, 0, changed, &forward), 0);
  EXPECT_TRUE(forward);
  EXPECT_EQ(flash.saves, std::vector<eDataType>{eSF});
  // The caller's buffer now holds the resulting scaling from the data model, not the value that
  // was sent.
  EXPECT_EQ(changed, Be32(data.GetYScal()));

  // One byte short of a value: success, but nothing is saved or forwarded, so the count of saves
  // stays at 1.
  Bytes three = {0, 0, 1};
  EXPECT_EQ(Write(0x00, 0, three, &forward), 0);
  EXPECT_FALSE(forward);
  EXPECT_EQ(flash.saves.size(), 1u);
}

TEST_F(WriteBufferAndSend, MatrixCoefficientsOutsidePlusMinus512AreRefused) {
  Open();
  CScannerData& data = Data(kHandle);
  short before[3][3] = {};
  data.GetCSC(eNTSC, 0, before);
  // Sets only the first coefficient, high byte first, and leaves the other eight at 0. 513 becomes
  // 02 01 and -512 becomes FE 00.
  const auto matrix = [](int corner) {
    Bytes b(18, 0);
    b[0] = static_cast<std::uint8_t>(corner >> 8);
    b[1] = static_cast<std::uint8_t>(corner);
    return b;
  };
  Bytes tooLarge = matrix(513);
  bool forward = true;
  EXPECT_EQ(Write(0x04, 0, tooLarge, &forward), -115);
  EXPECT_FALSE(forward);
  short now[3][3] = {};
  data.GetCSC(eNTSC, 0, now);
  // The refused matrix must not have replaced the stored one.
  EXPECT_EQ(now[0][0], before[0][0]);
  Bytes thirdSpace = matrix(1);
  // Offset 36 is two matrices of 18 bytes further on, where a third colour space would start.
  EXPECT_EQ(Write(0x04, 36, thirdSpace, &forward), -115) << "two colour spaces only";
  // The two limits themselves are still accepted.
  for (int corner : {512, -512}) {
    Bytes ok = matrix(corner);
    EXPECT_EQ(Write(0x04, 0, ok, &forward), 0) << corner;
    data.GetCSC(eNTSC, 0, now);
    EXPECT_EQ(now[0][0], corner);
  }
}

TEST_F(WriteBufferAndSend, FineDelaySpreadMustStayBelowTheLimit) {
  Open();
  CScannerData& data = Data(kHandle);
  const int n = data.GetNrCam();
  // `hi` and `lo` start at 0 because the command measures its spread from 0 as well.
  int hi = 0, lo = 0, top = 0, topCoarse = 0;
  for (int c = 0; c < n; ++c) {
    int coarse = 0, fine = 0;
    data.GetCamDelay(c, &coarse, &fine);
    // Finds the camera with the largest coarse delay. Raising the fine delay of that camera raises
    // the top of the spread by the same amount.
    if (coarse >= topCoarse) {
      top = c;
      topCoarse = coarse;
    }
    hi = std::max(hi, coarse);
    lo = std::min(lo, coarse);
  }
  // A camera distance that puts the limit (in lines, less 15) about 50 lines above the
  // spread the coarse delays make alone.
  const int maxDpi = data.GetMaxOpticalResolution();
  // The limit formula turned round. For a coarse spread of 200 this gives 200 + 50 + 15 - 128 =
  // 137 lines, and 137 + 128 - 15 is 250, which is 50 above the spread. The max keeps the distance
  // from going negative when the spread is small.
  const int lines = std::max(0, (hi - lo) + 50 + 15 - 128);
  data.SetCameraDelay_100mm(static_cast<unsigned>(lines * 2540 / maxDpi));
  // Worked out again from the stored distance, because the whole-number division above can lose
  // part of a line.
  const int limit = static_cast<int>(data.GetCameraDelay_100mm() / 2540.0 * maxDpi + 128.5) - 15;
  const int reach = limit - (hi - lo);
  ASSERT_GE(reach, 1);
  // The fine delay travels as a signed byte, so anything above 127 would arrive as a negative
  // number.
  ASSERT_LE(reach, 127);
  Bytes atLimit(static_cast<std::size_t>(n), 0);
  atLimit[static_cast<std::size_t>(top)] = static_cast<std::uint8_t>(reach);
  bool forward = true;
  // A spread equal to the limit is already refused; one line less passes below.
  EXPECT_EQ(Write(0x22, 0, atLimit, &forward), -115);
  Bytes below = atLimit;
  below[static_cast<std::size_t>(top)] = static_cast<std::uint8_t>(reach - 1);
  EXPECT_EQ(Write(0x22, 0, below, &forward), 0);
  int coarse = 0, fine = 0;
  data.GetCamDelay(top, &coarse, &fine);
  EXPECT_EQ(fine, reach - 1);
  // One byte fewer than there are cameras.
  Bytes shortBuffer(static_cast<std::size_t>(n - 1), 0);
  EXPECT_EQ(Write(0x22, 0, shortBuffer, &forward), -115);
}

TEST_F(WriteBufferAndSend, PixelTableMustMatchItsSizeExactly) {
  Open();
  int n = 0;
  // Asks for the table size first. Offset 0 in the writes below selects this same table: high
  // bytes of the gain, camera 0, table 0.
  ASSERT_NE(Data(kHandle).GetPixelGain(0, 0, &n, true), nullptr);
  Bytes half(static_cast<std::size_t>(n / 2), 1);
  bool forward = true;
  EXPECT_EQ(Write(0x3A, 0, half, &forward), -115);
  Bytes whole(static_cast<std::size_t>(n), 9);
  EXPECT_EQ(Write(0x3A, 0, whole, &forward), 0);
  // The last byte shows that the copy ran to the end of the table.
  EXPECT_EQ(Data(kHandle).GetPixelGain(0, 0, &n, true)[n - 1], 9);
}

TEST_F(WriteBufferAndSend, UnchangedThickStitchValuesAreNotSavedButTheSetIsActivated) {
  Open();
  CScannerData& data = Data(kHandle);
  data.ExtThicknessSupport(true);
  const int n = data.GetNrCam();
  // The shortest buffer that holds both sets: 15 + (n - 1) bytes.
  Bytes b(static_cast<std::size_t>(n + 14), 0);
  for (int i = 0; i < n - 1; ++i) {
    int thick = 0;
    data.GetCameraBoundaryStitchValue(1, i, &thick);
    // The second set repeats what is stored, while the first set gets new values, so only the
    // activation has work to do.
    b[static_cast<std::size_t>(15 + i)] = static_cast<std::uint8_t>(thick);
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(4 + i);
  }
  bool forward = true;
  EXPECT_EQ(Write(0x01, 0, b, &forward), 0);
  EXPECT_FALSE(forward);
  EXPECT_TRUE(flash.saves.empty());
  int v = 0;
  data.GetCameraBoundaryStitchValue(0, 0, &v);
  // The first set was stored although nothing was saved to the flash.
  EXPECT_EQ(v, 4);
  // A difference of one in a single boundary is enough for one save of eRest.
  b[15] = static_cast<std::uint8_t>(b[15] + 1);
  EXPECT_EQ(Write(0x01, 0, b, &forward), 0);
  EXPECT_EQ(flash.saves, std::vector<eDataType>{eRest});
}

TEST_F(WriteBufferAndSend, RefusalsForwardsAndServiceEntries) {
  Open();
  bool forward = true;
  // As an erase command, 5 is not a known value: it is forwarded with result 0 and no data set is
  // erased.
  Bytes one = {0x05};
  EXPECT_EQ(Write(0x95, 0, one, &forward), -115);
  EXPECT_FALSE(forward);
  EXPECT_EQ(Write(0x3F, 0, one, &forward), 0);
  EXPECT_TRUE(forward);
  EXPECT_TRUE(flash.erased.empty());
  Bytes nothing;
  // An entry that does nothing accepts an empty buffer and stays on the host.
  EXPECT_EQ(Write(0xE7, 0, nothing, &forward), 0);
  EXPECT_FALSE(forward);
  // 0x42 is neither a quiet id nor a host id, so it takes the path for unhandled items, which
  // forwards.
  EXPECT_EQ(Write(0x42, 0, one, &forward), 0);
  EXPECT_TRUE(forward);
}

TEST_F(WriteBufferAndSend, EraseOfAllSetsErasesTheFourTypeList) {
  Open();
  Data(kHandle).SetLGOType(eLGO_KPlates);
  Bytes zero = {0x00};
  bool forward = false;
  EXPECT_EQ(Write(0x3F, 0, zero, &forward), 0);
  EXPECT_TRUE(forward);
  std::vector<bool> expected(16, false);
  expected[eLPF] = expected[eRest] = expected[eSF] = expected[eHeaders] = true;
  EXPECT_EQ(flash.erased, expected);
  // Single erases are the fallback, so an empty list here proves that the list erase did the work.
  EXPECT_TRUE(flash.singleErases.empty());
}

TEST_F(WriteBufferAndSend, StageSwitchesAndUseMode) {
  Open();
  CCorvane& engine = *g_ScannerInfo[kHandle].pCorvane;
  bool list[NR_CALCULATIONS] = {};
  for (bool& b : list) b = true;
  ASSERT_EQ(engine.AddCalculations(list), 0);
  // Bits 0 and 5: the first stage is switched on, the other three get 3, and live values are
  // ignored.
  Bytes b = {0x21};
  bool forward = true;
  EXPECT_EQ(Write(0xE1, 0, b, &forward), 0);
  EXPECT_FALSE(forward);
  eEnableCalc held[NR_CALCULATIONS] = {};
  ASSERT_EQ(engine.GetPermanent(held), 0);
  EXPECT_EQ(held[eSSTC], 1);
  EXPECT_EQ(held[eLGO], 3);
  EXPECT_EQ(held[eST], 3);
  EXPECT_EQ(held[eLA], 3);
  EXPECT_TRUE(Data(kHandle).GetIgnoreLiveValues());
  // Each stage follows its own bit: live gain/offset bit 2, stitching bit 3, live
  // alignment bit 4; bit 1 switches none of them.
  struct Case {
    std::uint8_t byte;
    int sstc, lgo, st, la;
  };
  // 0x14 sets bits 2 and 4, 0x0A sets bits 1 and 3, and 0x02 sets bit 1 alone. None of them has
  // bit 5, so live values are used again after the first write turned them off.
  for (const Case& c : {Case{0x14, 3, 1, 3, 1}, Case{0x0A, 3, 3, 1, 3}, Case{0x02, 3, 3, 3, 3}}) {
    SCOPED_TRACE(int{c.byte});
    Bytes one = {c.byte};
    ASSERT_EQ(Write(0xE1, 0, one, &forward), 0);
    ASSERT_EQ(engine.GetPermanent(held), 0);
    EXPECT_EQ(held[eSSTC], c.sstc);
    EXPECT_EQ(held[eLGO], c.lgo);
    EXPECT_EQ(held[eST], c.st);
    EXPECT_EQ(held[eLA], c.la);
    EXPECT_FALSE(Data(kHandle).GetIgnoreLiveValues());
  }
  // The command takes exactly one byte, so a longer buffer is refused too.
  Bytes two = {0x21, 0x00};
  EXPECT_EQ(Write(0xE1, 0, two, &forward), -115);

  int before = 0;
  engine.GetUseMode(&before);
  Bytes dpi = {0x01, 0x2D};  // 301 dpi: no binning mode has it
  EXPECT_EQ(Write(0xE0, 0, dpi, &forward), 0x2602);
  int after = 0;
  engine.GetUseMode(&after);
  // The refusal came before the engine was asked, so the use mode is the one from before.
  EXPECT_EQ(after, before);
}

// ---- SEND ---------------------------------------------------------------------------------------

TEST_F(WriteBufferAndSend, EnableListRewritesTheCallersBufferAndStaysOnTheHost) {
  Open();
  CScannerData& data = Data(kHandle);
  // The answer written into the buffer depends on the mode support: 0x20 becomes 0x40 for gray
  // only and 0x10 for gray and colour.
  data.SetModeSupport(eGrayOnly);
  Bytes b = Be32(0x20);
  bool forward = true;
  EXPECT_EQ(Send(0xFF, 0, b, &forward), 0);
  EXPECT_FALSE(forward);
  EXPECT_EQ(b, Be32(0x40));
  data.SetModeSupport(eGrayAndColor);
  // Filled again because the first Send overwrote it with its answer.
  b = Be32(0x20);
  EXPECT_EQ(Send(0xFF, 0, b, &forward), 0);
  EXPECT_EQ(b, Be32(0x10));
  Bytes five = Be32(5);
  EXPECT_EQ(Send(0xFF, 0, five, &forward), -115);
  // Three bytes cannot hold the 32-bit value.
  Bytes shortBuffer = {0, 0, 0x20};
  EXPECT_EQ(Send(0xFF, 0, shortBuffer, &forward), -115);
}

TEST_F(WriteBufferAndSend, ControlCommandsAndUnknownPairsAreForwarded) {
  Open();
  Bytes none;
  // The last pair is an unknown type; the others are control commands. All are sent without data
  // and must come back with 0.
  for (auto [type, q] : {std::pair{0x80, 3}, {0x80, 7}, {0x81, 2}, {0x8B, 5}, {0x12, 0}}) {
    bool forward = false;
    EXPECT_EQ(Send(static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(q), none, &forward), 0) << type << "/" << q;
    EXPECT_TRUE(forward) << type << "/" << q;
  }
  bool forward = true;
  Bytes byte = {1};
  EXPECT_EQ(Send(0x06, 3, byte, &forward), 0) << "no thickness support: nothing done";
  EXPECT_FALSE(forward);
  EXPECT_EQ(Send(0xFD, 0x05, byte, &forward), -115);
  EXPECT_FALSE(forward);
}

TEST_F(WriteBufferAndSend, LightProfileSaveNeedsItsStamp) {
  Open();
  Bytes none;
  bool forward = true;
  // Without a stamp the command is refused before anything is saved or forwarded.
  EXPECT_EQ(Send(0xFD, 0x22, none, &forward), -115);
  EXPECT_FALSE(forward);
  EXPECT_TRUE(flash.saves.empty());
  const std::string text = "13/12-2026 01:23:45";
  Bytes stamp(text.begin(), text.end());  // no zero: the length bounds it
  EXPECT_EQ(Send(0xFD, 0x22, stamp, &forward), 0);
  EXPECT_TRUE(forward);
  EXPECT_EQ(flash.saves, std::vector<eDataType>{eLPF});
  EXPECT_EQ(flash.savedStamp, text);
  // The same text must arrive twice: with the save itself and in the separate record of the last
  // calibration time.
  EXPECT_EQ(flash.recordedStamp, text);
}

TEST_F(WriteBufferAndSend, GammaWithHardwareProcessingForwardsANeutralTable) {
  Open();
  g_ScannerInfo[kHandle].pConfMgr->m_bHasHWProcessing = true;
  Bytes table(em::kUnityGammaBytes, 0);
  // A falling ramp, 255 down to 0 and then again, so the table differs clearly from the neutral
  // one before the call.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(255 - i % 256);
  Bytes neutral(em::kUnityGammaBytes, 0);
  // Built with the library's own function, so the test compares against its result instead of a
  // copied table.
  ASSERT_EQ(em::MakeUnityGammaRAM(neutral.data(), static_cast<std::uint32_t>(neutral.size()), 1), 0);
  bool forward = false;
  EXPECT_EQ(Send(0x03, 0, table, &forward), 0);
  EXPECT_TRUE(forward);
  EXPECT_EQ(table, neutral);
}

TEST_F(WriteBufferAndSend, LocalXFactorsNeedEveryCamerasRecords) {
  Open();
  CScannerData& data = Data(kHandle);
  const int n = data.GetNrCam();
  // Each camera has 16 records of 8 bytes, a factor followed by its start position, which makes
  // 128 bytes.
  Bytes records(static_cast<std::size_t>(n) * 128, 0);
  for (int c = 0; c < n; ++c)
    for (int i = 0; i < 16; ++i) {
      // Every record gets its own values, so a mix-up between records would show.
      Bytes f = Be32(100000 + i), at = Be32(i * 10);
      std::copy(f.begin(), f.end(), records.begin() + (c * 16 + i) * 8);
      std::copy(at.begin(), at.end(), records.begin() + (c * 16 + i) * 8 + 4);
    }
  // One byte short in the last camera's records is enough to refuse the whole buffer, with nothing
  // saved.
  Bytes shortRecords(records.begin(), records.end() - 1);
  bool forward = true;
  EXPECT_EQ(Send(0x83, 2, shortRecords, &forward), -115);
  EXPECT_TRUE(flash.saves.empty());
  EXPECT_EQ(Send(0x83, 2, records, &forward), 0);
  EXPECT_FALSE(forward);
  EXPECT_EQ(flash.saves, std::vector<eDataType>{eSF});
  tLocalFactor factors[16] = {};
  // Reads the last camera, which also checks the step from one camera's records to the next.
  data.GetLocalXScalingFactors(n - 1, 16, factors);
  // Factors are sent in units of 0.00001: record 3 holds 100003, which is 1.00003, and its start
  // is 3 * 10 = 30.
  EXPECT_DOUBLE_EQ(factors[3].Factor, 1.00003);
  EXPECT_EQ(factors[3].Start, 30);
}

}  // namespace
