#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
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

class CalibrationScannerStorageTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    scanner.m_bNoPaperHandling = true;  // no paper waits between the commands
    Describe(false, 3);
  }
  void Describe(bool software, int cameras, bool colour = false) {
    Bytes c0(255, 0), c1(255, 0), c3(255, 0), c6(255, 0);
    for (Bytes* page : {&c0, &c1, &c3, &c6}) (*page)[3] = 250;
    QX::PutBe32(&c0[60], 8);  // generation
    c1[0] = 120;
    c1[8] = colour ? 1 : 0;
    c1[19] = static_cast<std::uint8_t>(cameras);
    c1[116] = 0x44;
    c1[117] = 0x80;
    c1[124] = software ? 1 : 0;
    QX::PutBe32(&c1[28], 3 * 1200);  // three inches wide
    QX::PutBe32(&c3[8], 100);        // 100 dpi
    QX::PutBe16(&c6[15], 40);        // camera A's physical pixels
    scanner.m_InquiryPages.SetBuffer(0xC0, c0);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC6, c6);
  }
  // The user settings the scanner holds: edge values, paper handling, load method, move
  // speed and software settings.
  void PlantUserSettings() {
    fake.SetReadBufferData(0x08, {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01});
    fake.SetReadBufferData(0x09, {0x01});
    fake.SetReadBufferData(0x02, {0x0A, 0x02});
    fake.SetReadBufferData(0x0B, {0x00, 0x00, 0x0B, 0xB8});
    fake.SetReadData(0x83, 0, {0x03});
  }
  // The SEND and buffer commands of a call, without the status reads around them.
  template <typename Call>
  Commands Sent(Call&& call) {
    Commands out;
    for (const std::string& c : Issued(call)) {
      if (c.rfind("28 00 80", 0) != 0) out.push_back(c);
    }
    return out;
  }

  CScanner scanner{clock};
};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The command blocks of commands, without their data phases.
Commands Blocks(const Commands& commands) {
  Commands out;
  for (const std::string& c : commands) out.push_back(c.substr(0, c.find('|')));
  return out;
}

TEST_F(CalibrationScannerStorageTest, FlashTextsAreCutAt32CharactersAndAnEmptyOneSendsNoData) {
  const std::string forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.SaveCalibrationValuesToFLASH(forty.c_str()), 0); }),
            Commands{SendCommand(0xFD, 0x22, Text(forty.substr(0, 32)))});
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.SaveCalibrationValuesToFLASH(""), 0); }), Commands{SendCommand(0xFD, 0x22)});
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.SaveCalibrationValuesToFLASH(nullptr), 0); }), Commands{SendCommand(0xFD, 0x22)});
  // A software scanner stores its second flash as well; a failed first store stops there.
  Describe(true, 3);
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.SaveCalibrationValuesToFLASH("T"), 0); }),
            (Commands{SendCommand(0xFD, 0x22, Text("T")), WriteBufferCommand(0xE5, 0, {})}));
  fake.Queue(Refused(0x2C00));
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.SaveCalibrationValuesToFLASH(nullptr), 0x2C00); }),
            Commands{SendCommand(0xFD, 0x22)});
  fake.SetReadData(0x82, 0, {});
  fake.SetReadData(0xFD, 0x05, Text("S"));
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.StoreInFlash_WithCurrentTimeStamp(), 0); }),
            (Commands{ReadCommand(0x82, 0, 256), ReadCommand(0xFD, 0x05, 32), SendCommand(0xFD, 0x22, Text("S")),
                      WriteBufferCommand(0xE5, 0, {})}));
  // The store of the stamp is refused; the reads before it keep their answers above.
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x2A && cdb[2] == 0xFD && cdb[5] == 0x22) return Refused(0x2C00);
    return std::nullopt;
  });
  // Refused at its command block: the stamp's one byte never went.
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.StoreInFlash_WithCurrentTimeStamp(), 0x2C00); }),
            (Commands{ReadCommand(0x82, 0, 256), ReadCommand(0xFD, 0x05, 32),
                      qx::testing::HexBytes({0x2A, 0, 0xFD, 0, 0, 0x22, 0, 0, 1, 0})}));
  fake.SetHandler(nullptr);
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.StoreInFlash(), 0); }), Commands{SendCommand(0xFD, 0x05)});
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.EnableProfileWrite(), 0); }), Commands{SendCommand(0xFD, 0x12)});
}

TEST_F(CalibrationScannerStorageTest, TheTimeStampComesFromTheStatisticsOrTheFlashRead) {
  Bytes statistics(100, 0);
  std::memcpy(&statistics[41], "13/12-2026 01:23:45", 19);
  fake.SetReadData(0x82, 0, statistics);
  char stamp[33];
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.ReadTimeStamp(stamp), 0); }), Commands{ReadCommand(0x82, 0, 256)});
  EXPECT_STREQ(stamp, "13/12-2026 01:23:45");
  // A 60-byte block does not reach the stamp.
  fake.SetReadData(0x82, 0, Bytes(statistics.begin(), statistics.begin() + 60));
  fake.SetReadData(0xFD, 0x05, Text("FLASH STAMP"));
  EXPECT_EQ(Issued([&] { scanner.ReadTimeStamp(stamp); }),
            (Commands{ReadCommand(0x82, 0, 256), ReadCommand(0xFD, 0x05, 32)}));
  EXPECT_STREQ(stamp, "FLASH STAMP");
  // The stamp read goes back with the store.
  EXPECT_EQ(Sent([&] { EXPECT_EQ(scanner.StoreInFlash_WithCurrentTimeStamp(), 0); }),
            (Commands{ReadCommand(0x82, 0, 256), ReadCommand(0xFD, 0x05, 32), SendCommand(0xFD, 0x22, Text("FLASH STAMP"))}));
  // Thirty-two characters without a zero still end in one.
  fake.SetReadData(0xFD, 0x05, Bytes(32, 'x'));
  scanner.ReadTimeStamp(stamp);
  EXPECT_EQ(std::string(stamp), std::string(32, 'x'));
}

TEST_F(CalibrationScannerStorageTest, StatisticsFieldsAreTakenOnlyWhereTheBlockReaches) {
  Bytes block(168, 0);
  for (int i = 0; i < 9; ++i) QX::PutBe32(&block[static_cast<std::size_t>(1 + 4 * i)], static_cast<std::uint32_t>(100 + i));
  QX::PutBe16(&block[37], 7);
  QX::PutBe16(&block[39], 8);
  std::memcpy(&block[41], "STAMP", 5);
  for (int i = 0; i < 4; ++i) QX::PutBe32(&block[static_cast<std::size_t>(73 + 4 * i)], static_cast<std::uint32_t>(200 + i));
  std::memcpy(&block[89], "BORN", 4);
  QX::PutBe32(&block[121], 14);
  for (int i = 0; i < 13; ++i) QX::PutBe16(&block[static_cast<std::size_t>(125 + 2 * i)], static_cast<std::uint16_t>(300 + i));
  QX::PutBe32(&block[151], 15);
  QX::PutBe16(&block[155], 16);

  fake.SetReadData(0x82, 0, Bytes(block.begin(), block.begin() + 100));
  sScannerStatistics s;
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.GetScannerStatistics(&s), 0); }), Commands{ReadCommand(0x82, 0, 168)});
  EXPECT_EQ(s.iTotalTime_LightOn_Sec, 105u);
  EXPECT_EQ(s.iNumber_Calibrations, 8);
  EXPECT_STREQ(s.txtLastCalibrationTimeStamp, "STAMP");
  EXPECT_EQ(s.iNumber_Boots, 203u);
  EXPECT_STREQ(s.txtBornOnDate, "");
  EXPECT_EQ(s.iOOB_Time_left, 0u);
  EXPECT_EQ(s.iTemperature_Area[0], 0);
  EXPECT_EQ(s.iNo_of_Selftest_temperature_adds, 0);

  fake.SetReadData(0x82, 0, block);
  EXPECT_EQ(scanner.GetScannerStatistics(&s), 0);
  EXPECT_STREQ(s.txtBornOnDate, "BORN");
  EXPECT_EQ(s.iOOB_Time_left, 14u);
  EXPECT_EQ(s.iTemperature_Area[12], 312);
  EXPECT_EQ(s.iSelftest_temperature_accumulated, 15u);
  EXPECT_EQ(s.iNo_of_Selftest_temperature_adds, 16);
  // Counter 6 is the lamp-on time the status operations read.
  int seconds = 0;
  EXPECT_EQ(scanner.GetLampLightOn_Seconds(seconds), 0);
  EXPECT_EQ(seconds, 105);
}

TEST_F(CalibrationScannerStorageTest, RestoringWhatWasNeverRememberedSendsNothing) {
  EXPECT_TRUE(Issued([&] {
                EXPECT_EQ(scanner.Restore_PaperHandling(), 1035);
                EXPECT_EQ(scanner.Restore_SoftwareScannerSettings(), 1035);
                EXPECT_EQ(scanner.Restore_MaxOriginalMoveSpeed(true), 1035);
              }).empty());
  EXPECT_EQ(scanner.GetErrorNo(), 1035);
}

TEST_F(CalibrationScannerStorageTest, TheMoveSpeedIsWrittenBackAsTheFourBytesRead) {
  const Bytes speed = {0x00, 0x00, 0x0F, 0xA1};  // 4001 / 1200 inch: no exact double round trip
  fake.SetReadBufferData(0x0B, speed);
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.Remember_MaxOriginalMoveSpeed(), 0); }),
            Commands{ReadBufferCommand(0x0B, 0, 4)});
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.Restore_MaxOriginalMoveSpeed(true), 0); }),
            Commands{WriteBufferCommand(0x0B, 0, speed)});
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.Restore_MaxOriginalMoveSpeed(false), 0); }),
            Commands{SendCommand(0x80, 0x0B, speed)});
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.Set_MaxOriginalMoveSpeed(2.5, false), 0); }),
            Commands{SendCommand(0x80, 0x0B, {0x00, 0x00, 0x0B, 0xB8})});
  // A speed beyond the 32-bit field is held at its largest value.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.Set_MaxOriginalMoveSpeed(1e12, true), 0); }),
            Commands{WriteBufferCommand(0x0B, 0, {0x7F, 0xFF, 0xFF, 0xFF})});
  double v = 0;
  EXPECT_EQ(scanner.Get_MaxOriginalMoveSpeed(v), 0);
  EXPECT_DOUBLE_EQ(v, 4001 / 1200.0);
  // A scanner without the buffer: nothing remembered, the restore reports it.
  fake.Queue(Refused(0x2400));
  EXPECT_EQ(scanner.Remember_MaxOriginalMoveSpeed(), 0x2400);
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.Restore_MaxOriginalMoveSpeed(true), 1035); }).empty());
}

TEST_F(CalibrationScannerStorageTest, UserSettingsAreRememberedAndRestoredInOrder) {
  PlantUserSettings();
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.Remember_UserSettings(), 0); }),
            (Commands{ReadBufferCommand(0x08, 0, 8), ReadBufferCommand(0x09, 0, 1), ReadBufferCommand(0x02, 0, 2),
                      ReadBufferCommand(0x0B, 0, 4), ReadCommand(0x83, 0, 1)}));
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.Restore_UserSettings(), 0); }),
            (Commands{WriteBufferCommand(0x08, 0, {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01}),
                      WriteBufferCommand(0x09, 0, {0x01}), WriteBufferCommand(0x02, 0, {0x0A, 0x02}),
                      WriteBufferCommand(0x0B, 0, {0x00, 0x00, 0x0B, 0xB8}), SendCommand(0x83, 0, {0x03})}));
  // A software-settings read that brings no byte fails the whole remember.
  fake.SetReadData(0x83, 0, {});
  EXPECT_EQ(scanner.Remember_UserSettings(), MapOrmTestErrorIDToOrmResult(1034));
  EXPECT_EQ(scanner.GetErrorNo(), 1034);
  EXPECT_EQ(scanner.Restore_UserSettings(), MapOrmTestErrorIDToOrmResult(1035));
  // A fresh object restores nothing: the edge values' own code comes first.
  CScanner fresh{clock};
  fresh.SetScannerHandle(kHandle);
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(fresh.Restore_UserSettings(), MapOrmTestErrorIDToOrmResult(1035)); }).empty());
}

// Whichever setting the scanner refuses, the other four still go back: the refused one
// must not leave the rest at the calibration's values. The edge values' own code comes
// first, any other refusal gives 1035.
TEST_F(CalibrationScannerStorageTest, ARefusedSettingInTheWriteBackStillSendsTheOthers) {
  PlantUserSettings();
  ASSERT_EQ(scanner.Remember_UserSettings(), 0);
  const Commands all = {WriteBufferCommand(0x08, 0, {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01}),
                        WriteBufferCommand(0x09, 0, {0x01}), WriteBufferCommand(0x02, 0, {0x0A, 0x02}),
                        WriteBufferCommand(0x0B, 0, {0x00, 0x00, 0x0B, 0xB8}), SendCommand(0x83, 0, {0x03})};
  struct Case {
    const char* name;
    int opcode, id;  // the refused command: its operation code and buffer id or data type
    bool edge;
  };
  const Case cases[] = {
      {"edge values", 0x3B, 0x08, true},   {"paper handling", 0x3B, 0x09, false}, {"load method", 0x3B, 0x02, false},
      {"move speed", 0x3B, 0x0B, false},   {"software settings", 0x2A, 0x83, false},
  };
  // The code the scanner's refusal of a buffer write gives, as the edge values meet it.
  int refusedCode = 0;
  fake.Queue(Refused(0x2C00));
  refusedCode = scanner.m_EdgeAdjust.Restore();
  ASSERT_NE(refusedCode, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetHandler([c](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
      if (cdb[0] == c.opcode && cdb[2] == c.id) return Refused(0x2C00);
      return std::nullopt;
    });
    int result = 0;
    // A refused command's data never goes: the command blocks are compared.
    EXPECT_EQ(Blocks(Sent([&] { result = scanner.Restore_UserSettings(); })), Blocks(all));
    EXPECT_EQ(result, c.edge ? refusedCode : MapOrmTestErrorIDToOrmResult(1035));
    fake.SetHandler(nullptr);
  }
}

TEST_F(CalibrationScannerStorageTest, ServiceCommandsSendTheirExactBlocks) {
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.Use_CFC(true, 3), -100); }).empty());
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.Use_CFC(true, -1), -100); }).empty());
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.Use_CFC(true, 2), 0); }),
            (Commands{WriteBufferCommand(0xEB, 0, {0x00, 0x09, 0x01}), WriteBufferCommand(0xEB, 0, {0x00, 0x13, 0x02})}));
  const std::int64_t before = clock.SleptMs();
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.OrmTermCommand("go stop", 250), 0); }),
            Commands{SendCommand(0xF0, 0x10, Text("go stop"))});
  EXPECT_EQ(clock.SleptMs() - before, 250);
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.SetStopsBeforeSpeedReduction(0x01020304), 0); }),
            Commands{SendCommand(0x8A, 0, {0x04, 0x03, 0x02, 0x01})});
  fake.SetReadData(0x8A, 0, {0x05, 0x00, 0x00, 0x00});
  int stops = 0;
  EXPECT_EQ(scanner.GetStopsBeforeSpeedReduction(stops), 0);
  EXPECT_EQ(stops, 5);
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.ReturnCarriageAndRecalculatePositions(), 0); }),
            Commands{SendCommand(0x89, 7)});
  // Generation 8: the black background is switched through bytes 116 and 117 of page 0xC1.
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.EnableBlackBackground(true), 0); }),
            Commands{WriteBufferCommand(0x0D, 0, {0x44, 0x81})});
  fake.SetReadBufferData(0x0D, {0x00, 0x01});
  EXPECT_TRUE(scanner.HasBlackBackground());
  fake.SetReadData(0xF0, 0, Text("ok> "));
  char* terminal = nullptr;
  int received = 0;
  EXPECT_EQ(scanner.ReadHyperTernminal(&terminal, received), 0);
  EXPECT_EQ(received, 4);
  EXPECT_EQ(std::string(terminal, 4), "ok> ");
  EXPECT_EQ(scanner.ReadHyperTernminal(&terminal, received), 0);  // the first array is freed
  delete[] terminal;
}

TEST_F(CalibrationScannerStorageTest, EraseWritesZerosForCameraAThenAsksForTheDefaults) {
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.EraseLPF(), 0); }),
            (Commands{WriteBufferCommand(0x3A, 0, Bytes(40, 0)), SendCommand(0xFD, 0x10)}));
  // A software scanner: the count comes from buffer 0x9C, after the selected mode.
  Describe(true, 5);
  fake.SetReadBufferData(0x9C, {0, 0, 0, 0, 0, 0, 0x00, 0x30});
  EXPECT_EQ(Issued([&] { EXPECT_EQ(scanner.EraseLPF(), 0); }),
            (Commands{ReadBufferCommand(0xE0, 0, 2), ReadBufferCommand(0x9C, 0, 8), WriteBufferCommand(0x3A, 0, Bytes(48, 0)),
                      SendCommand(0xFD, 0x10)}));
}

TEST_F(CalibrationScannerStorageTest, TheLightProfileMarksTheDarkGapsBetweenCameras) {
  // Three inches at 100 dpi, gray, three cameras: 450 bytes read, each camera 100 bytes.
  Bytes profile(450, 200);
  for (int i = 148; i <= 152; ++i) profile[static_cast<std::size_t>(i)] = 3;  // the first gap
  profile[0] = 0;  // dark, but outside every search: the first search starts at 0
  fake.SetScanPage(profile);
  unsigned char* line = nullptr;
  int received = 0;
  int marks[3] = {9, 9, 9};
  const Commands issued = Issued([&] { EXPECT_EQ(scanner.GetFlashLightProfile(&line, received, marks), 0); });
  // SCAN of window 0xFF, then (after the library's own reads at a scan start) one READ.
  ASSERT_GE(issued.size(), 2u);
  EXPECT_EQ(issued.front(), qx::testing::HexBytes({0x1B, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {0xFF}));
  EXPECT_EQ(issued.back(), ReadCommand(0x00, 0, 450));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(received, 450);
  // Gap 1: searched from 150 - 200 (clamped to 0) to 350, dark bytes 0 and 148..152.
  EXPECT_EQ(marks[0], (0 + 152) / 2);
  // Gap 2: from 100 to 450 (clamped to what arrived); only 148..152 are dark.
  EXPECT_EQ(marks[1], (148 + 152) / 2);
  EXPECT_EQ(marks[2], 0);
  delete[] line;
  // A width the scanner could not mean is refused before anything is allocated or sent.
  Bytes c1 = scanner.m_InquiryPages.GetBuffer(0xC1);
  QX::PutBe32(&c1[28], 0x7FFFFFFF);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  line = nullptr;
  EXPECT_TRUE(Issued([&] { EXPECT_NE(scanner.GetFlashLightProfile(&line, received, marks), 0); }).empty());
  EXPECT_EQ(line, nullptr);
}

}  // namespace
