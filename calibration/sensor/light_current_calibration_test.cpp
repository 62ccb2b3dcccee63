#include "calibration/sensor/light_current_calibration.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/sensor/kept_light_currents.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/sensor_calibration_fixture.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HexCommand;
using qx::testing::ReceivedCommand;

// A line value per camera, channel and pixel (within the camera).
using PixelFn = std::function<int(int camera, int channel, int pixel)>;

class LightCurrentTest : public qx::testing::SensorCalibrationTest {
 protected:
  void Describe(int cameras, int family) { SensorCalibrationTest::Describe(cameras, family, 1); }
  // A scan page of `lines` identical lines, one line per read.
  void ScanLines(const PixelFn& value, int lines) {
    SensorCalibrationTest::ScanLines([&](int c, int k, int p, int) { return value(c, k, p); }, lines);
  }
  // Reads one line into the engine's continuous scan, as a scan of the search does.
  void ReadLine(CLightCurrentCalibration& engine, const PixelFn& value) {
    ScanLines(value, 2);
    ASSERT_EQ(engine.m_ContScan.InitScan(kScanModeColor), 0);
    ASSERT_EQ(engine.m_ContScan.ReadBuffer(), 0);
  }
  int Reads() const { return ImageReads(); }
  std::string LogText() const { return log.Text(); }
};

// ---- Writes to the scanner -------------------------------------------------------------

TEST_F(LightCurrentTest, FinalWriteKeepsFourthWordsAndDerivesPanchromaticFromStoredCurrents) {
  // Camera A holds 255/255/255; camera B a stored green of 400, whose weighted 240 passes
  // the cap of 200 and scales all of camera B by 200/240.
  fake.SetReadBufferData(0x18, LightBuffer({{255, 255, 255, 0xABCD}, {100, 400, 50, 0x0102}}));
  CLightCurrentCalibration engine(&scanner);
  const int currents[2][3] = {{255, 255, 255}, {70, 80, 90}};
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) engine.m_iLightCurrent[c][k] = currents[c][k];
  ASSERT_TRUE(engine.m_bLevelsOK);
  ASSERT_EQ(engine.SendLightLevels(&engine.m_ContScan), 0);

  Bytes live(48, 0);
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) live[static_cast<std::size_t>(6 * c + 2 * k + 1)] = static_cast<std::uint8_t>(currents[c][k]);
  const auto liveWrites = Writes(0x1C);
  ASSERT_EQ(liveWrites.size(), 1u);
  EXPECT_EQ(HexCommand(liveWrites[0]), qx::testing::WriteBufferCommand(0x1C, 0, live));

  const auto lightWrites = Writes(0x18);
  ASSERT_EQ(lightWrites.size(), 1u);
  EXPECT_EQ(HexCommand(lightWrites[0]),
            qx::testing::WriteBufferCommand(0x18, 1, LightBuffer({{255, 255, 255, 0xABCD}, {70, 80, 90, 0x0102}})));

  Bytes pan(48, 0);
  const int expected[2][3] = {{57, 115, 19}, {19, 150, 3}};
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) {
      pan[static_cast<std::size_t>(6 * c + 2 * k + 1)] = static_cast<std::uint8_t>(expected[c][k]);
      EXPECT_EQ(engine.m_iPanchromatic[c][k], expected[c][k]) << c << k;
    }
  const auto panWrites = Writes(0x19);
  ASSERT_EQ(panWrites.size(), 1u);
  EXPECT_EQ(HexCommand(panWrites[0]), qx::testing::WriteBufferCommand(0x19, 1, pan));
  const std::string text = LogText();
  EXPECT_NE(text.find("Send to scanner: Light Pan Chromatic Levels"), std::string::npos);
  EXPECT_NE(text.find("  R\t 57\t 19"), std::string::npos);
  EXPECT_NE(text.find("  R\t255\t 70"), std::string::npos);
}

TEST_F(LightCurrentTest, LiveWriteWhileSearchingHoldsCurrentsToAByte) {
  CLightCurrentCalibration engine(&scanner);
  engine.m_bLevelsOK = false;
  engine.m_iLightCurrent[0][0] = 300;
  engine.m_iLightCurrent[0][1] = -4;
  engine.m_iLightCurrent[1][2] = 254;
  ASSERT_EQ(engine.SendLightLevels(&engine.m_ContScan), 0);
  Bytes live(48, 0);
  live[1] = 255;
  live[6 + 5] = 254;
  const auto writes = Writes(0x1C);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(HexCommand(writes[0]), qx::testing::WriteBufferCommand(0x1C, 1, live));
  EXPECT_TRUE(Writes(0x18).empty());
}

TEST_F(LightCurrentTest, FailedFinalWritesAreReportedAndMarkTheCalibration) {
  struct Case {
    bool readFails;
    const char* line;
  };
  for (const Case& c : {Case{true, "GetLightCurrents: failed = 0x2400"}, Case{false, "SetLightCurrents: failed = 0x2400"}}) {
    CLightCurrentCalibration engine(&scanner);
    if (!c.readFails) {
      // The live write and the read go through; the stored write is refused.
      fake.Queue({qx::testing::Send(qx::testing::StatusBlock()), qx::testing::Receive(48),
                  qx::testing::Send(qx::testing::StatusBlock())});
      fake.Queue(qx::testing::DataReply(Bytes(64, 0)));
      fake.Queue(qx::testing::Refused());
    }
    EXPECT_EQ(engine.SendLightLevels(&engine.m_ContScan), 0x2400) << c.line;
    EXPECT_TRUE(engine.m_bCalibrationFailed);
    EXPECT_NE(LogText().find(c.line), std::string::npos) << c.line;
  }
}

TEST_F(LightCurrentTest, WhiteSearchStartsAt25ForFamilies24To26Else60) {
  for (int family : {23, 24, 25, 26, 27, 255}) {
    Describe(2, family);
    CLightCurrentCalibration engine(&scanner);
    engine.m_bLevelsOK = false;
    const std::size_t mark = CommandCount();
    ASSERT_EQ(engine.InitializeWhiteLevels(&engine.m_ContScan), 0) << family;
    const int start = family >= 24 && family <= 26 ? 25 : 60;
    Bytes live(48, 0);
    for (int i = 0; i < 6; ++i) live[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(start);
    const auto sent = SentFrom(mark);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), qx::testing::ReadBufferCommand(0xE0, 0, 2)) << family;
    EXPECT_EQ(sent.back(), qx::testing::WriteBufferCommand(0x1C, 1, live)) << family;
    EXPECT_TRUE(engine.m_bFirstScan);
    EXPECT_EQ(engine.m_iRefChannel[0], -1);
  }
}

// ---- Black offsets ----------------------------------------------------------------------

TEST_F(LightCurrentTest, BlackOffsetsRiseBy15WhenAllDarkElseBy6AndSettleAtTheFloorsOrTheCeiling) {
  struct Case {
    int value;      // every usable pixel of camera A
    short offset;   // red offsets before
    short after;    // after
    bool done;
  };
  const Case cases[] = {
      {0, 120, 135, false},   // all three means below 0.001
      {10, 120, 126, false},  // below the floors
      {30, 120, 120, true},   // min 30 >= 18 and mean 30 >= 20
      {0, 245, 255, true},    // at the ceiling: settled though dark
      {0, 239, 254, false},   // 254 still counts as room to grow
      {0, 240, 255, true},    // one offset at 255 (the odd one, from 239, is at 254)
  };
  for (const Case& c : cases) {
    CLightCurrentCalibration engine(&scanner);
    ReadLine(engine, [&](int camera, int, int) { return camera == 0 ? c.value : 40; });
    for (CGainOffset::Index i : {CGainOffset::kOddOffset, CGainOffset::kEvenOffset})
      engine.m_pGainOffset->At(0, CGainOffset::kRed, i) = c.offset;
    engine.m_pGainOffset->At(1, CGainOffset::kRed, CGainOffset::kEvenOffset) = 120;
    engine.m_pGainOffset->At(1, CGainOffset::kRed, CGainOffset::kOddOffset) = 120;
    if (c.offset == 240) {
      // Only both offsets below 255 keep the search going.
      engine.m_pGainOffset->At(0, CGainOffset::kRed, CGainOffset::kOddOffset) = 239;
    }
    engine.AnalyzeBlackLevels(&engine.m_ContScan);
    EXPECT_EQ(engine.m_pGainOffset->At(0, CGainOffset::kRed, CGainOffset::kEvenOffset), c.after) << c.value << " " << c.offset;
    EXPECT_EQ(engine.m_bBlackDone, c.done) << c.value << " " << c.offset;
    EXPECT_EQ(engine.m_bCameraOK[0], c.done);
    EXPECT_TRUE(engine.m_bCameraOK[1]);  // camera B at 40: within the floors
    EXPECT_EQ(engine.m_pGainOffset->At(1, CGainOffset::kRed, CGainOffset::kEvenOffset), 120);
  }
  EXPECT_NE(LogText().find("CLightCurrentCalibration::AnalyzeBlackLevels Camera 0, Color 2: min 10, max 10, avg 10"),
            std::string::npos);
  EXPECT_NE(LogText().find("CLightCurrentCalibration::AnalyzeBlackLevels offset incremented 15 to 135"), std::string::npos);
}

TEST_F(LightCurrentTest, BlackStartWritesZeroCurrentsStoredThenTheStartOffsets) {
  fake.SetReadBufferData(0x18, LightBuffer({{90, 91, 92, 7}, {93, 94, 95, 8}}));
  CLightCurrentCalibration engine(&scanner);
  ASSERT_EQ(engine.InitializeBlackLevels(), 0);
  const auto stored = Writes(0x18);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(HexCommand(stored[0]), qx::testing::WriteBufferCommand(0x18, 1, LightBuffer({{0, 0, 0, 7}, {0, 0, 0, 8}})));
  const auto gainOffset = Writes(0x38);
  ASSERT_EQ(gainOffset.size(), 1u);
  // Per camera red, green, blue records (even offset, even gain, odd offset, odd gain),
  // then the mono records: red and mono start at gain 12, offset 120.
  Bytes expected;
  const Bytes start = {0, 120, 0, 12, 0, 120, 0, 12};
  for (int c = 0; c < 2; ++c) {
    expected.insert(expected.end(), start.begin(), start.end());
    expected.insert(expected.end(), 16, 0);
  }
  for (int c = 0; c < 2; ++c) expected.insert(expected.end(), start.begin(), start.end());
  EXPECT_EQ(HexCommand(gainOffset[0]), qx::testing::WriteBufferCommand(0x38, 0, expected));
  EXPECT_FALSE(engine.m_bLevelsOK);
  EXPECT_TRUE(engine.m_bFirstScan);
}

// ---- The searches on scripted scans -----------------------------------------------------

TEST_F(LightCurrentTest, BlackSearchSettlingInItsLastIterationSucceeds) {
  // A dark camera: every iteration adds 15 to 120, reaching 255 in the 9th.
  fake.SetReadBufferData(0x18, Bytes(64, 0));
  for (int limit : {9, 8}) {
    CCamera::ResetGlobalCameraFailed();
    ScanLines([](int, int, int) { return 0; }, 60);
    CLightCurrentCalibration engine(&scanner);
    engine.m_iMaxIterations = limit;
    const int result = engine.FindBlackLevels();
    if (limit == 9) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(engine.m_bBlackDone);
      EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
    } else {
      EXPECT_EQ(result, MapOrmTestErrorIDToOrmResult(1042));
      EXPECT_EQ(static_cast<std::uint32_t>(result), 0x84370412u);
      EXPECT_TRUE(CCamera::GetGlobalCameraFailed(0));
      EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
      EXPECT_FALSE(CCamera::GetGlobalCameraFailed(2));
      EXPECT_NE(LogText().find("ERROR_LIGHT_LEVEL_CALIBRATION_MAX_LOOP_EXCEEDED"), std::string::npos);
    }
  }
}

TEST_F(LightCurrentTest, BuffersThatNeverPassTheNoiseTestEndWithNoDataAfter50FurtherReads) {
  fake.SetReadBufferData(0x18, Bytes(64, 0));
  // A flat line neither 0 nor 255 over a whole inch is the CIS noise pattern.
  ScanLines([](int, int, int) { return 100; }, 200);
  CLightCurrentCalibration engine(&scanner);
  const int reads = Reads();
  engine.InitializeBlackLevels();
  EXPECT_EQ(engine.DoScan(true), MapOrmTestErrorIDToOrmResult(993));
  EXPECT_EQ(Reads() - reads, 20 + 1 + 50);
}

TEST_F(LightCurrentTest, NoisyBuffersAreSkippedUntilThirtyCleanCopies) {
  fake.SetReadBufferData(0x18, Bytes(64, 0));
  Bytes noisy, clean;
  for (int c = 0; c < 2; ++c)
    for (int p = 0; p < kPixels; ++p)
      for (int k = 0; k < 3; ++k) {
        noisy.push_back(100);
        clean.push_back(static_cast<std::uint8_t>(100 + p % 7));
      }
  Bytes page;
  for (int i = 0; i < 20; ++i) page.insert(page.end(), clean.begin(), clean.end());  // warm-up
  for (int i = 0; i < 10; ++i) page.insert(page.end(), noisy.begin(), noisy.end());
  for (int i = 0; i < 30; ++i) page.insert(page.end(), clean.begin(), clean.end());
  fake.SetScanPage(page, clean.size());
  CLightCurrentCalibration engine(&scanner);
  engine.m_bLevelsOK = false;
  const int reads = Reads();
  ASSERT_EQ(engine.DoScan(false), 0);
  EXPECT_EQ(Reads() - reads, 60);
  ASSERT_EQ(engine.AverageRingBuffer(), 0);
  EXPECT_EQ(engine.m_iPixelCount, 2 * kPixels);
  EXPECT_DOUBLE_EQ(engine.m_pAverage[1][3], 103.0);
  EXPECT_EQ(engine.m_ContScan.GetBuffer(2)[6], 106);
}

TEST_F(LightCurrentTest, FailureOrCancelRestoresTheStoredAndLiveCurrentsAndTheGainOffset) {
  const Bytes before = LightBuffer({{90, 91, 92, 7}, {93, 94, 95, 8}});
  // The scanner's gain/offset records (two cameras: three colour records each, then a
  // gray record each), every word its own value.
  Bytes gains(64, 0);
  for (std::size_t i = 0; i < gains.size(); i += 2) gains[i + 1] = static_cast<std::uint8_t>(20 + i / 2);
  Bytes pan(48, 0);
  for (int i = 0; i < 6; ++i) pan[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(50 + i);
  struct Case {
    bool cancel;
    std::uint32_t code;
  };
  for (const Case& c : {Case{true, 0x80370078u}, Case{false, 0x2400u}}) {
    fake.SetReadBufferData(0x18, before);
    fake.SetReadBufferData(0x19, pan);
    fake.SetReadBufferData(0x38, gains);
    if (c.cancel) {
      ScanLines([](int, int, int) { return 0; }, 60);
      CCancel::RequestCancel();
    } else {
      fake.SetScanPage({}, 0, 0x2400);  // every read refused
    }
    CLightCurrentCalibration engine(&scanner);
    const std::size_t mark = CommandCount();
    EXPECT_EQ(static_cast<std::uint32_t>(engine.DoCalibration()), c.code);
    const auto sent = SentFrom(mark);
    Bytes live(48, 0);
    for (int cam = 0; cam < 2; ++cam)
      for (int k = 0; k < 3; ++k) live[static_cast<std::size_t>(6 * cam + 2 * k + 1)] = before[static_cast<std::size_t>(8 * cam + 2 * k + 1)];
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[sent.size() - 4], qx::testing::WriteBufferCommand(0x38, 0, gains));
    EXPECT_EQ(sent[sent.size() - 3], qx::testing::WriteBufferCommand(0x18, 1, before));
    EXPECT_EQ(sent[sent.size() - 2], qx::testing::WriteBufferCommand(0x1C, 0, live));
    EXPECT_EQ(sent.back(), qx::testing::WriteBufferCommand(0x19, 1, pan));
    // The run itself had stored zero currents first.
    EXPECT_NE(std::find(sent.begin(), sent.end(),
                        qx::testing::WriteBufferCommand(0x18, 1, LightBuffer({{0, 0, 0, 7}, {0, 0, 0, 8}}))),
              sent.end());
    CCancel::Reset();
  }
}

// While the scanner holds the zero currents of the black search, the currents to give back
// are kept in the host's folder too, so that a host killed in the search leaves them for
// the next initialisation: written before the zero write, gone once the scanner holds
// currents again, left when the give-back failed. Currents an earlier search of the same
// scanner left there are the ones given back (the scanner's own are that search's zeros);
// another scanner's file is left alone.
TEST_F(LightCurrentTest, TheCurrentsToGiveBackAreKeptInTheHostsFolderUntilTheScannerHoldsCurrentsAgain) {
  const Bytes before = LightBuffer({{90, 91, 92, 7}, {93, 94, 95, 8}});
  const Bytes earlier = LightBuffer({{60, 61, 62, 7}, {63, 64, 65, 8}});
  Bytes serial = {'S', 'N', '1', '2'};
  serial.resize(12, 0);
  struct Case {
    const char* name;
    const char* leftSerial;  // a file left from before: its serial, or null for none
    bool giveBackRefused;
    bool keptAfter;
    const Bytes* givenBack;
  };
  const Case cases[] = {
      {"given back", nullptr, false, false, &before},
      {"give-back refused", nullptr, true, true, &before},
      {"an earlier search's file", "SN12", false, false, &earlier},
      {"another scanner's file", "SN99", false, true, &before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qx::testing::TempDir folder;
    const std::string kept = folder.File(KeptLightCurrents::kFileName);
    KeptLightCurrents::Record left;
    if (c.leftSerial != nullptr) {
      left.serial = c.leftSerial;
      std::copy(earlier.begin(), earlier.end(), left.light);
      ASSERT_TRUE(KeptLightCurrents::Save(kept, left));
    }
    fake.SetReadBufferData(0x18, before);
    fake.SetReadBufferData(0x28, serial);
    fake.SetScanPage({}, 0, 0x2400);  // every read refused: the run fails and gives back
    // What the file holds as each stored light buffer is written, and the give-back's
    // stored write refused where the case says.
    std::vector<std::optional<KeptLightCurrents::Record>> atStoredWrites;
    fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
      if (cdb[0] != 0x3B || cdb[2] != 0x18) return std::nullopt;
      atStoredWrites.push_back(KeptLightCurrents::Load(kept));
      if (c.giveBackRefused && atStoredWrites.size() == 2) return qx::testing::Refused();
      return std::nullopt;
    });
    scanner.m_sKeptLightCurrentsPath = kept;
    CLightCurrentCalibration engine(&scanner);
    const std::size_t mark = CommandCount();
    EXPECT_EQ(static_cast<std::uint32_t>(engine.DoCalibration()), 0x2400u);
    fake.SetHandler(nullptr);
    scanner.m_sKeptLightCurrentsPath.clear();

    ASSERT_EQ(atStoredWrites.size(), 2u);  // the zero currents, then the give-back
    ASSERT_TRUE(atStoredWrites[0].has_value()) << "nothing kept as the zero currents were stored";
    const KeptLightCurrents::Record& atZero = *atStoredWrites[0];
    EXPECT_EQ(Bytes(atZero.light, atZero.light + 64), c.leftSerial != nullptr ? earlier : before);
    EXPECT_EQ(atZero.serial, c.leftSerial != nullptr ? c.leftSerial : "SN12");
    const auto sent = SentFrom(mark);
    // A refused write is answered before its data phase: its command block alone shows.
    const std::string givenBack = c.giveBackRefused ? qx::testing::BufferCommand(0x3B, 0x18, 1, 64, {})
                                                    : qx::testing::WriteBufferCommand(0x18, 1, *c.givenBack);
    EXPECT_NE(std::find(sent.begin(), sent.end(), givenBack), sent.end());
    const std::optional<KeptLightCurrents::Record> after = KeptLightCurrents::Load(kept);
    EXPECT_EQ(after.has_value(), c.keptAfter);
    if (after && c.leftSerial != nullptr) {
      EXPECT_EQ(after->serial, c.leftSerial);
    } else if (after) {
      EXPECT_EQ(Bytes(after->light, after->light + 64), before);
    }
  }
}

}  // namespace
