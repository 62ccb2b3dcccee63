/*
 * Checks the scanner object against a fake device by comparing the commands a call issues, byte
 * for byte, with the expected list. The fixture fills the inquiry pages through Describe, because
 * those pages decide which layouts and lengths the calls choose. Replies are either queued, to be
 * used up in order, or set per buffer id for repeated reads, and a call with neither gets a plain
 * success where data is written. The light caches are shared by the whole process, so each test
 * starts and ends with them cleared.
 */
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/gain_offset.h"
#include "command/gain_offset_record.h"
#include "runtime/byte_order.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::DataReply;
using qx::testing::ReadBufferCommand;
using qx::testing::ReadCommand;
using qx::testing::Refused;
using qx::testing::SendCommand;
using qx::testing::WriteBufferCommand;
using Commands = std::vector<std::string>;

// A refusal of a data-out command after its data phase, as a device answers it.
qx::testing::FakeReply RefusedData(std::size_t bytes, std::uint16_t asc) {
  // Three steps: the command is accepted, the data bytes are taken in, then a failing status
  // carries asc, which the scanner call returns as its error. The byte count must equal the length
  // of the write that is refused.
  return {qx::testing::Send(qx::testing::StatusBlock()), qx::testing::Receive(bytes),
          qx::testing::Send(qx::testing::StatusBlock(2, 5, asc))};
}

// What a test wants the inquiry pages to say; the defaults describe four cameras, the plain layout
// and the one-byte switch.
struct Pages {
  int cameras = 4;
  bool rgbBwLayout = false;    // page 0xC4 byte 11 bit 0
  bool twoByteSwitch = false;  // page 0xC1 byte 95 bit 0
  // Page 0xC1 byte 124 bit 0.
  bool software = false;
};

class CalibrationScannerGainTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // A level or current cached by an earlier test would otherwise suppress a read that this test
    // expects.
    CScanner::ClearLightCaches();
    scanner.SetScannerHandle(kHandle);
    scanner.m_bNoPaperHandling = true;  // no paper waits between the commands
    Describe({});
  }
  void TearDown() override {
    CScanner::ClearLightCaches();
    CalibrationScannerTest::TearDown();
  }
  // Rebuilds all five pages from zeros, so a flag the caller does not ask for reads as off and
  // nothing is left over from an earlier call in the same test.
  void Describe(const Pages& p) {
    Bytes c0(255, 0), c1(255, 0), c3(255, 0), c4(255, 0), c6(255, 0);
    for (Bytes* page : {&c0, &c1, &c3, &c4, &c6}) (*page)[3] = 250;
    c1[19] = static_cast<std::uint8_t>(p.cameras);
    c1[95] = p.twoByteSwitch ? 1 : 0;
    c1[124] = p.software ? 1 : 0;
    // This flag and the next are on by default so that the remember and restore calls do send
    // commands; the value 2 below is bit 1 of byte 87.
    c1[86] = 1;
    c1[87] = 2;
    // Three blocks of 32 bytes, the 96 that GetLengthGrayToneMatchBuffer has to report.
    c1[94] = 3;
    QX::PutBe32(&c3[8], 600);
    c4[11] = p.rgbBwLayout ? 1 : 0;
    // Four different bytes, A0 to A3, so the 16-bit calibration case can see both their position
    // and their order.
    for (int i = 0; i < 4; ++i) c6[44 + i] = static_cast<std::uint8_t>(0xA0 + i);
    scanner.m_InquiryPages.SetBuffer(0xC0, c0);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
    scanner.m_InquiryPages.SetBuffer(0xC6, c6);
  }

  CScanner scanner{clock};
};

// 32 entries of offset i, gain 1000 + i, as the buffer holds them.
Bytes GainOffsetEntries(int entries) {
  // Four bytes an entry: 24 entries make 96 bytes and 32 make 128. Offsets and gains lie in
  // separate ranges, so swapped fields would be noticed.
  Bytes b(static_cast<std::size_t>(4 * entries));
  for (int i = 0; i < entries; ++i) {
    QX::PutBe16(&b[static_cast<std::size_t>(4 * i)], static_cast<std::uint16_t>(i));
    QX::PutBe16(&b[static_cast<std::size_t>(4 * i + 2)], static_cast<std::uint16_t>(1000 + i));
  }
  return b;
}

// Runs the same call under both page settings and checks the commands, the count, the values and
// the cleared rest of the arrays.
TEST_F(CalibrationScannerGainTest, TheLayoutOfThePageChoosesTwentyFourOrThirtyTwoEntries) {
  const Bytes all = GainOffsetEntries(32);
  for (bool rgbBw : {false, true}) {
    SCOPED_TRACE(rgbBw);
    Describe({.rgbBwLayout = rgbBw});
    fake.Queue(DataReply(Bytes(all.begin(), all.begin() + 96)));
    // The wider layout is fetched by two commands, so it needs a second reply with the last 32
    // bytes.
    if (rgbBw) fake.Queue(DataReply(Bytes(all.begin() + 96, all.end())));
    short g[256], o[256];
    // Filled with a pattern so that the zeros checked past count must come from the call itself.
    std::memset(g, 0x55, sizeof g);
    int count = 0;
    const Commands want = rgbBw ? Commands{ReadBufferCommand(0x38, 0, 96), ReadBufferCommand(0x38, 96, 32)}
                                : Commands{ReadBufferCommand(0x38, 0, 96)};
    EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetGainOffset(g, o, count), 0); }), want);
    EXPECT_EQ(count, rgbBw ? 32 : 24);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(o[i], i);
      EXPECT_EQ(g[i], 1000 + i);
    }
    EXPECT_EQ(g[count], 0);  // cleared past what the layout holds
    EXPECT_EQ(g[255], 0);
  }
}

TEST_F(CalibrationScannerGainTest, TheSecondHalfIsNeitherReadNorWrittenAfterAFailedFirst) {
  short g[32] = {}, o[32] = {};
  // One refusal is enough: a second read would appear in the issued commands and fail the
  // comparison.
  fake.Queue(Refused(0x2400));
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetGainOffset_RGB_BW(g, o), 0x2400); }),
            Commands{ReadBufferCommand(0x38, 0, 96)});
  for (int i = 0; i < 32; ++i) {
    o[i] = static_cast<short>(i);
    g[i] = static_cast<short>(1000 + i);
  }
  const Bytes all = GainOffsetEntries(32);
  // Nothing is queued here, so both writes succeed and show how the 128 bytes are split at 96.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.SetGainOffset_RGB_BW(g, o), 0); }),
            (Commands{WriteBufferCommand(0x38, 0, Bytes(all.begin(), all.begin() + 96)),
                      WriteBufferCommand(0x38, 96, Bytes(all.begin() + 96, all.end()))}));
  // The refusal takes 96 bytes, the length of the first part, and the second part must then stay
  // unsent.
  fake.Queue(RefusedData(96, 0x2C00));
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.SetGainOffset_RGB_BW(g, o), 0x2C00); }),
            Commands{WriteBufferCommand(0x38, 0, Bytes(all.begin(), all.begin() + 96))});
}

// Saves once with good data, then again with a refused read, and compares the file's content
// before and after.
TEST_F(CalibrationScannerGainTest, TheFileHoldsTheOffsetsThenTheGainsAndSurvivesAFailedRead) {
  const std::string path = dir.File("gain.bin");
  fake.SetReadBufferData(0x38, GainOffsetEntries(24));
  EXPECT_EQ(scanner.SaveGainOffsetToFile(path.c_str()), 0);
  const std::string file = qx::testing::TempDir::Read(path);
  // 24 offsets and 24 gains of two bytes each.
  ASSERT_EQ(file.size(), 96u);
  // 16-bit values in the host's own order.
  std::vector<short> values(48);
  std::memcpy(values.data(), file.data(), 96);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(values[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(values[static_cast<std::size_t>(24 + i)], 1000 + i);
  }
  // The queued refusal takes precedence over the buffer data set above, so this save fails at its
  // read.
  fake.Queue(Refused(0x2400));
  EXPECT_EQ(scanner.SaveGainOffsetToFile(path.c_str()), 0x2400);
  EXPECT_EQ(qx::testing::TempDir::Read(path), file);
  // A folder that is not there: nothing is read.
  const std::string missing = dir.File("none/gain.bin");
  // The file is created before the scanner is asked, which is why a bad path leaves the command
  // list empty.
  EXPECT_TRUE(Issued([&] { scanner.SaveGainOffsetToFile(missing.c_str()); }).empty());
}

// Writes an object with a distinct number in each place, checks the bytes on the wire, then reads
// the same bytes into a second object and compares the two.
TEST_F(CalibrationScannerGainTest, CisRecordsAreColourByCameraThenGrayEvenPixelsFirst) {
  CGainOffset go(4);
  for (int c = 0; c < 4; ++c) {
    for (int k = 0; k < 4; ++k) {
      const auto group = static_cast<CGainOffset::Group>(k);
      // The number tells where it belongs: camera 2, group 1 holds 210 to 213, in the order even
      // offset, even gain, odd offset, odd gain.
      const short base = static_cast<short>(100 * c + 10 * k);
      go.At(c, group, CGainOffset::kEvenOffset) = base;
      go.At(c, group, CGainOffset::kEvenGain) = static_cast<short>(base + 1);
      go.At(c, group, CGainOffset::kOddOffset) = static_cast<short>(base + 2);
      go.At(c, group, CGainOffset::kOddGain) = static_cast<short>(base + 3);
    }
  }
  // Four cameras with four records of 8 bytes each.
  Bytes want(128);
  for (int r = 0; r < 16; ++r) {
    // Records 0 to 11: camera r / 3, colour r % 3; 12 to 15: the gray record of camera r - 12.
    const int camera = r < 12 ? r / 3 : r - 12;
    const int group = r < 12 ? r % 3 : 3;
    const int base = 100 * camera + 10 * group;
    for (int v = 0; v < 4; ++v) QX::PutBe16(&want[static_cast<std::size_t>(8 * r + 2 * v)], static_cast<std::uint16_t>(base + v));
  }
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.CIS_SetGainOffset(&go), 0); }),
            Commands{WriteBufferCommand(0x38, 0, want)});
  // The shared record reads the bytes the same way.
  const nsTAVI::GainOffsetRecord gray = nsTAVI::ReadGainOffsetRecord(&want[nsTAVI::GainOffsetRecordAt(4, 3, 3)]);
  EXPECT_EQ(gray.evenOffset, 330);
  EXPECT_EQ(gray.oddGain, 333);

  fake.SetReadBufferData(0x38, want);
  CGainOffset back(4);
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.CIS_GetGainOffset(&back), 0); }),
            Commands{ReadBufferCommand(0x38, 0, 128)});
  // Compares whole camera blocks, including shorts that neither call assigns, so both new objects
  // must start out alike.
  EXPECT_EQ(std::memcmp(back.Data(), go.Data(), 4 * CGainOffset::kValuesPerCamera * sizeof(short)), 0);
}

TEST_F(CalibrationScannerGainTest, ACameraCountOutsideOneToEightSendsNothing) {
  // The values just outside the range on both sides, and the largest a page byte can hold.
  for (int cameras : {0, 9, 255}) {
    SCOPED_TRACE(cameras);
    Describe({.cameras = cameras});
    // Nine blocks, so that with 0 or 9 cameras the object's own size cannot be the reason for the
    // refusal.
    CGainOffset go(9);
    int start[8], stop[8];
    unsigned char* line = nullptr;
    int received = 0, marks[8];
    EXPECT_TRUE(Issued([&] {
                  EXPECT_EQ(scanner.CIS_SetGainOffset(&go), CScanner::kBadCameraCount);
                  EXPECT_EQ(scanner.CIS_GetGainOffset(&go), CScanner::kBadCameraCount);
                  EXPECT_EQ(scanner.NewDuty(3, false), CScanner::kBadCameraCount);
                  EXPECT_EQ(scanner.GetCCDBlackPosition(start, stop), CScanner::kBadCameraCount);
                  EXPECT_EQ(scanner.GetFlashLightProfile(&line, received, marks), CScanner::kBadCameraCount);
                }).empty());
    // The profile call must not hand out a buffer when it refuses the camera count.
    EXPECT_EQ(line, nullptr);
  }
  // An object with fewer camera blocks than the scanner has cameras is refused as well.
  CGainOffset small(2);
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.CIS_SetGainOffset(&small), CScanner::kBadCameraCount); }).empty());
}

TEST_F(CalibrationScannerGainTest, WhitePointsAreScaledFrom214And255AndSentLittleEndian) {
  // Builds the expected payload with four bytes a value, lowest byte first.
  auto data = [](std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) {
      std::uint8_t le[4];
      QX::PutLe32(le, static_cast<std::uint32_t>(v));
      b.insert(b.end(), le, le + 4);
    }
    return b;
  };
  // 214 becomes 255.5 and is cut to 255, 107 becomes 128, 1 becomes about 1.69 and is cut to 1,
  // and 428 becomes 510.5 and is cut to 510. The wait for paper adds no command because the
  // fixture has paper handling switched off.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.SetAdjustedWhitePoint_255(214, 107, 0, 1, 428, -5, true), 0); }),
            Commands{SendCommand(0xFA, 2, data({255, 128, 0, 1, 510, -5}))});
  // A value whose scaled form leaves the 32-bit field is held at its end.
  EXPECT_EQ(Issued([&] { scanner.SetAdjustedWhitePoint_255(INT_MAX, INT_MIN, 0, 0, 0, 0, false); }),
            Commands{SendCommand(0xFA, 2, data({INT_MAX, INT_MIN, 0, 0, 0, 0}))});
  // The raw form sends the same numbers without scaling, to the same data type and qualifier.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.SetAdjustedWhitePoint_RAW(214, 107, 0, 1, 2, 3), 0); }),
            Commands{SendCommand(0xFA, 2, data({214, 107, 0, 1, 2, 3}))});
}

// Three calls in a fixed order: one colour, which also saves the levels, then all colours from the
// saved copy, then the restore.
TEST_F(CalibrationScannerGainTest, NewDutyLightsOneColourAtTheLevelsOfItsFirstCall) {
  Describe({.cameras = 3});
  Bytes levels(64);
  // The bytes run from 1 to 64, each different, so a value copied from the wrong place would be
  // seen.
  for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint8_t>(i + 1);
  fake.SetReadBufferData(0x18, levels);
  Bytes live(48, 0);
  // Colour 1 sits at byte 2 of each camera's block, in steps of 8 in the saved levels and 6 in the
  // live ones. With three cameras, bytes 18 to 47 remain 0.
  for (std::size_t c = 0; c < 3; ++c) {
    live[6 * c + 2] = levels[8 * c + 2];
    live[6 * c + 3] = levels[8 * c + 3];
  }
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.NewDuty(1, false), 0); }),
            (Commands{ReadBufferCommand(0x18, 0, 64), WriteBufferCommand(0x1B, 1, live)}));
  // All three colours, from the levels saved before: no second read.
  Bytes all(48, 0);
  for (std::size_t c = 0; c < 3; ++c) std::memcpy(&all[6 * c], &levels[8 * c], 6);
  // The device now reports other levels; they would show up in the live data or in the restore if
  // the scanner were read again.
  fake.SetReadBufferData(0x18, Bytes(64, 0xEE));
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.NewDuty(3, false), 0); }), Commands{WriteBufferCommand(0x1B, 1, all)});
  // The restore ignores the colour and writes back all 64 saved bytes, with 0 in the offset field
  // where the live write has 1.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.NewDuty(0, true), 0); }), Commands{WriteBufferCommand(0x18, 0, levels)});
}

// A table of single calls, each with the pages it needs and the full list of commands it may send.
// A new switch can be covered by adding a row.
TEST_F(CalibrationScannerGainTest, TheCalculationSwitchesSendTheirExactCommands) {
  struct Case {
    const char* name;
    // The row's own page settings, so a case does not depend on the one before it.
    Pages pages;
    std::function<int(CScanner&)> call;
    Commands want;
  };
  // The first two rows differ in the bits of 0xE1 alone: 0x05 for on, 0x00 for off, while the
  // colour fringing item is sent as off in both. The two-byte rows set page bit 95 and otherwise
  // use the same calls as the short ones.
  const Case cases[] = {
      {"EnableAllCalculations on", {}, [](CScanner& s) { return s.EnableAllCalculations(true); },
       {WriteBufferCommand(0xE1, 0, {0x05}), WriteBufferCommand(0xEB, 0, {0x00, 0x09, 0x00})}},
      {"EnableAllCalculations off", {}, [](CScanner& s) { return s.EnableAllCalculations(false); },
       {WriteBufferCommand(0xE1, 0, {0x00}), WriteBufferCommand(0xEB, 0, {0x00, 0x09, 0x00})}},
      {"leaving program", {}, [](CScanner& s) { return s.EnableAllCalculations_LeavingProgram(true); },
       {WriteBufferCommand(0xE1, 0, {0x1F})}},
      // A software scanner does not wait for the adjustment to end.
      {"all use modes", {.software = true}, [](CScanner& s) { return s.EnableAllCalculations_AllUseModes(); },
       {WriteBufferCommand(0xE1, 0, {0x1F}), WriteBufferCommand(0xEB, 0, {0x00, 0x00, 0x01}),
        WriteBufferCommand(0xEB, 0, {0x00, 0x09, 0x01}), SendCommand(0xFF, 0, {0, 0, 0, 3})}},
      {"hide ctrl ram", {}, [](CScanner& s) { return s.SetHideCtrlRamArtifacts(true); },
       {WriteBufferCommand(0xEB, 0, {0x00, 0x1C, 0x01})}},
      {"pre-line patches", {}, [](CScanner& s) { return s.SetCalibratePreLinesPatches(false); },
       {WriteBufferCommand(0xEB, 0, {0x00, 0x1D, 0x00})}},
      {"corrected function, one byte", {}, [](CScanner& s) { return s.UseCorrectedFunction(true); },
       {SendCommand(0x83, 0, {0x01})}},
      {"corrected function, two bytes", {.twoByteSwitch = true},
       [](CScanner& s) { return s.UseCorrectedFunction(false); }, {SendCommand(0x83, 0, {0x00, 0x01})}},
      {"gray tone match, two bytes", {.twoByteSwitch = true},
       [](CScanner& s) { return s.SetEnableGrayToneMatchValues(true); }, {WriteBufferCommand(0x3D, 0, {0x01, 0x00})}},
      {"gray calibration", {}, [](CScanner& s) { return s.UseGrayCalibration(true, true); },
       {WriteBufferCommand(0x3D, 0, {0x01, 0x00})}},
      {"lost pixel mask", {}, [](CScanner& s) { return s.Set_UseLostPixelMask(true); }, {SendCommand(0x83, 4, {0x01})}},
      {"16-bit calibration", {}, [](CScanner& s) { return s.Uses16BitCalibration(); },
       {WriteBufferCommand(0x3E, 0, {0xA0, 0xA1, 0xA2, 0xA3})}},
      {"quality mode", {}, [](CScanner& s) { return s.SetQualityMode(true); }, {SendCommand(0x86, 0, {0x01})}},
      {"live levels", {}, [](CScanner& s) { const Bytes b(48, 7); return s.SetLiveLightCurrents_RGB(b.data(), true); },
       {WriteBufferCommand(0x1C, 1, Bytes(48, 7))}},
      {"panchromatic", {}, [](CScanner& s) { const Bytes b(48, 9); return s.SetPanchromaticLightCurrents(b.data(), false); },
       {WriteBufferCommand(0x19, 0, Bytes(48, 9))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called for each row, so page flags from the previous row are gone.
    Describe(c.pages);
    EXPECT_EQ(Issued([&] { EXPECT_EQ(c.call(scanner), 0); }), c.want);
  }
}

TEST_F(CalibrationScannerGainTest, GrayCalibrationFallsBackToOneByteWhenTheLongFormIsRejected) {
  // The refusal covers the two-byte form; the one-byte retry finds no queued reply and succeeds,
  // so the call as a whole returns 0.
  fake.Queue(RefusedData(2, 0x2400));
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.UseGrayCalibration(true, false), 0); }),
            (Commands{WriteBufferCommand(0x3D, 0, {0x01, 0x01}), WriteBufferCommand(0x3D, 0, {0x01})}));
  // Another error code must not trigger the retry: a single command goes out and the code is
  // passed on.
  fake.Queue(RefusedData(2, 0x2C00));
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.UseGrayCalibration(false, false), 0x2C00); }),
            Commands{WriteBufferCommand(0x3D, 0, {0x00, 0x01})});
}

TEST_F(CalibrationScannerGainTest, SwitchesAreReadBackAndRememberedWhereThePageSaysSo) {
  // 0x15 is binary 10101, which sets flags 0, 2 and 4.
  fake.SetReadBufferData(0xE1, {0x15});
  bool flags[5] = {};
  EXPECT_EQ(scanner.GetEnableCalculations(flags), 0);
  EXPECT_TRUE(flags[0] && !flags[1] && flags[2] && !flags[3] && flags[4]);
  // The value is the third byte of the item reply.
  fake.SetReadBufferData(0xEB, {0x00, 0x09, 0x01});
  bool on = false;
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetColorFringingCorrection_ON(on), 0); }),
            Commands{ReadBufferCommand(0xEB, 0, 3)});
  EXPECT_TRUE(on);
  fake.SetReadData(0x83, 0, {0x01});
  EXPECT_EQ(scanner.Remember_UseCameraPixelCalibration(), 0);
  EXPECT_TRUE(scanner.m_bRememberedCorrectedFunction);
  // The restore sends the remembered state in the one-byte form, because page bit 95 is off here.
  EXPECT_EQ(Issued([&] { scanner.Restore_UseCameraPixelCalibration(); }), Commands{SendCommand(0x83, 0, {0x01})});
  // Bit 1 is set as well, to show that bit 0 alone decides.
  fake.SetReadBufferData(0x3D, {0x03});
  EXPECT_EQ(scanner.Remember_UseGrayCalibration(), 0);
  EXPECT_TRUE(scanner.m_bRememberedGrayCalibration);
  // The first byte is the remembered state; the second is 1 because the restore passes false for
  // the inverted argument.
  EXPECT_EQ(Issued([&] { scanner.Restore_UseGrayCalibration(); }),
            Commands{WriteBufferCommand(0x3D, 0, {0x01, 0x01})});
  fake.SetReadData(0x86, 0, {0x01});
  EXPECT_EQ(scanner.GetQualityMode(on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(scanner.GetLengthGrayToneMatchBuffer(), 96);
  // Without the page's flags nothing is read or sent, and 0 is reported.
  Bytes c1(255, 0);
  c1[3] = 250;
  c1[19] = 4;
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  EXPECT_TRUE(Issued([&] {
                EXPECT_EQ(scanner.Remember_UseCameraPixelCalibration(), 0);
                EXPECT_EQ(scanner.Restore_UseCameraPixelCalibration(), 0);
                EXPECT_EQ(scanner.Remember_UseGrayCalibration(), 0);
                EXPECT_EQ(scanner.Restore_UseGrayCalibration(), 0);
              }).empty());
  // It was true from the earlier read; remembering resets it before looking at the page flag.
  EXPECT_FALSE(scanner.m_bRememberedCorrectedFunction);
}

// Counts the commands behind each query: one for the first, none while the copy is valid, one
// after a forced refresh and one after the resolution changes.
TEST_F(CalibrationScannerGainTest, PanchromaticCurrentsAreCachedPerPhysicalResolution) {
  Bytes currents(48);
  // Value n is 500 + n, so the number returned shows which index was read.
  for (int i = 0; i < 24; ++i) QX::PutBe16(&currents[static_cast<std::size_t>(2 * i)], static_cast<std::uint16_t>(500 + i));
  fake.SetReadBufferData(0x19, currents);
  // Index 3 * 2 + 1 = 7 gives 507, and the whole 48-byte buffer is fetched for it.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetPanchromaticLightCurrent(2, 1, false), 507); }),
            Commands{ReadBufferCommand(0x19, 0, 48)});
  // Index 3 * 7 + 2 = 23 is the last valid one, answered without a command.
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.GetPanchromaticLightCurrent(7, 2, false), 523); }).empty());
  EXPECT_EQ(Issued([&] { scanner.GetPanchromaticLightCurrent(0, 0, true); }).size(), 1u);
  scanner.m_iSelectedCisDpi = 1200;  // another mode: read again
  EXPECT_EQ(Issued([&] { scanner.GetPanchromaticLightCurrent(0, 0, false); }).size(), 1u);
  // Index 24 is one past the end, and a negative i is refused as well; neither reaches the
  // scanner.
  EXPECT_TRUE(Issued([&] {
                EXPECT_EQ(scanner.GetPanchromaticLightCurrent(8, 0, false), -1);
                EXPECT_EQ(scanner.GetPanchromaticLightCurrent(-1, 2, false), -1);
              }).empty());
}

}  // namespace
