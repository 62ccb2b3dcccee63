// The CIS start/stop calibration on the fake network scanner with its optics model: the
// raw scan window, the passes per scanner kind, cancel, the patch checks, and the two
// blocks and light-profile files of the result.

#include "calibration/sensor/cis_start_stop_calibration.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/file_helpers.h"
#include "calibration/toolkit/light_profiles.h"
#include "command/set_window_parms.h"
#include "runtime/byte_order.h"
#include "testing/calibration_optics_model.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::StandardCameraLayout;

struct Kind {
  int colourType = 1;  // page 0xC1 byte 8: 0 gray only, 2 colour without gray pass
  int family = 255;    // page 0xC1 byte 128: 1 has no black patch, 3 a second white patch
  int cameras = 2;
  int width1200 = 3600;
  std::uint8_t modes = 0;  // page 0xC1 byte 125
  int lowDpi = 300, highDpi = 600;  // the two mode resolutions
};

class CisCalibrationTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    SetLogFile(folder + "/calibration.log");
    CCamera::ResetGlobalCameraFailed();
    CCancel::m_bCancelRequested = false;
    CCancel::m_bIgnoreCancel = false;
    CCISStartStopCalibration::ForgetHighDpiTables();
    scanner.SetScannerHandle(handle);
    Describe({});
    fake.SetReadBufferData(0x28, Bytes{'S', 'N', '0', '0', '1', 0, 0, 0, 0, 0, 0, 0});
    model->Attach(fake);
    engine.m_pScanner = &scanner;
    engine.m_bFromBasicCalibration = true;
    engine.m_szFolder = folder + "/";
  }
  void TearDown() override {
    CCancel::m_bCancelRequested = false;
    SetLogFile("");
    CalibrationScannerTest::TearDown();
  }
  void Describe(const Kind& k) {
    Bytes c0(255, 0), c1(255, 0), c3(255, 0);
    c0[3] = c1[3] = c3[3] = 250;
    c0[191] = 0x80;  // no paper motor: paper waits end at once
    QX::PutBe32(&c1[4], 7);  // a CIS scanner
    c1[8] = static_cast<std::uint8_t>(k.colourType);
    c1[19] = static_cast<std::uint8_t>(k.cameras);
    QX::PutBe32(&c1[24], 65536);
    QX::PutBe32(&c1[28], static_cast<std::uint32_t>(k.width1200));
    c1[66] = 80;
    c1[125] = k.modes;
    c1[128] = static_cast<std::uint8_t>(k.family);
    QX::PutBe16(&c1[135], static_cast<std::uint16_t>(k.lowDpi));
    QX::PutBe16(&c1[137], static_cast<std::uint16_t>(k.highDpi));
    QX::PutBe32(&c3[8], 600);
    scanner.m_InquiryPages.SetBuffer(0xC0, c0);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  }
  // The data of every WRITE BUFFER of a buffer id, in order.
  std::vector<Bytes> Writes(int id, std::size_t from = 0) const {
    std::vector<Bytes> out;
    for (const auto& c : CommandsFrom(from)) {
      if (c.cdb[0] == 0x3B && c.cdb[2] == id) out.push_back(c.data);
    }
    return out;
  }
  // The SET WINDOW blocks, parsed.
  struct Window {
    int y, length, byte68, bypass, composition;
  };
  std::vector<Window> Windows(std::size_t from = 0) const {
    std::vector<Window> out;
    for (const auto& c : CommandsFrom(from)) {
      if (c.cdb[0] != 0x24) continue;
      nsTAVI::CSetWindowParms w(static_cast<std::uint16_t>(c.data.size()));
      w.SetWindowBuffer(c.data.data(), c.data.size());
      out.push_back({w.GetParm(nsTAVI::kWinOffsetY), w.GetParm(nsTAVI::kWinLength), w.GetParm(nsTAVI::kWinSpeed),
                     w.HasParm(nsTAVI::kWinBypassSelection) ? w.GetParm(nsTAVI::kWinBypassSelection) : 0, w.GetParm(nsTAVI::kWinImageComposition)});
    }
    return out;
  }
  std::string Log() const {
    std::ifstream in(folder + "/calibration.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  CScanner scanner{clock};
  std::shared_ptr<qx::testing::CalibrationOpticsModel> model =
      qx::testing::MakeOpticsModel({StandardCameraLayout(1200, 600), StandardCameraLayout(1200, 600)});
  CCISStartStopCalibration engine{clock};
};

TEST_F(CisCalibrationTest, RawScanWindowAndWhitePoint) {
  struct Case {
    bool whitePatch;
    bool rawSignal;
    int gray;
    int y;  // 1/1200 inch, before the scanner object's window counter (0 to 9)
    int length;
    int byte68;
  } cases[] = {{false, false, 0, 9000, 2400, 25},
               {true, false, 0, 8700, 2400, 25},  // centre 8.25 in - 1 in
               {true, true, 1, 8700, 2520, 25}};
  for (const Case& c : cases) {
    engine.m_WhitePatch = {c.whitePatch, 0.0, 0.0, 8.0, 0.5};
    engine.m_bRawSignalRun = c.rawSignal;
    engine.m_bGray = c.gray;
    const std::size_t mark = CommandCount();
    ASSERT_EQ(engine.InitScan_E0(), 0);
    const auto w = Windows(mark);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_GE(w[0].y, c.y);
    EXPECT_LE(w[0].y, c.y + 9);
    EXPECT_EQ(w[0].length, c.length);
    EXPECT_EQ(w[0].byte68, c.byte68);
    EXPECT_EQ(w[0].composition, c.gray ? 2 : 5);
    const auto sent = SentFrom(mark);
    // 304 unscaled in each of the first three words (the toolkit sends them little-endian).
    Bytes white(24, 0);
    for (std::size_t i = 0; i < 3; ++i) {
      white[4 * i] = 304 & 0xFF;
      white[4 * i + 1] = 304 >> 8;
    }
    EXPECT_NE(std::find(sent.begin(), sent.end(), qx::testing::SendCommand(250, 2, white)), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), qx::testing::HexBytes({0x1B, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {0xE0})),
              sent.end());
  }
  EXPECT_EQ(engine.m_Pic.m_iLength, 2 * 65536);
}

TEST_F(CisCalibrationTest, RawBufferSizeFromTheScannerIsBounded) {
  for (std::int32_t size : {0, -1, CCISStartStopCalibration::kMaxRawBuffer / 2 + 1}) {
    Bytes c1 = Bytes(255, 0);
    c1[3] = 250;
    QX::PutBe32(&c1[24], static_cast<std::uint32_t>(size));
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    CCISStartStopCalibration fresh(clock);
    fresh.m_pScanner = &scanner;
    const std::size_t mark = CommandCount();
    EXPECT_EQ(static_cast<std::uint32_t>(fresh.InitScan_E0()), 0xFFFFFFF5u) << size;
    EXPECT_TRUE(fresh.m_buffer.empty());
    EXPECT_TRUE(Windows(mark).empty());
  }
}

TEST_F(CisCalibrationTest, CalibratesTheOpticsModelAndWritesBothBlocks) {
  const std::size_t mark = CommandCount();
  ASSERT_EQ(engine.DoCalibration(), 0);
  EXPECT_EQ(engine.m_iError, 0);
  EXPECT_EQ(engine.m_iResult, 0u);
  EXPECT_TRUE(engine.m_bSavedToScanner);
  // Colour pass then gray pass, each a lamp-on raw scan.
  const auto w = Windows(mark);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].composition, 5);
  EXPECT_EQ(w[1].composition, 2);
  // The hand-worked positions of the record's search: start 31 -> 32, end 932.
  const auto stops = Writes(0x92, mark);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], (Bytes{0, 32, 1, 3, 0xA4, 1, 0, 32, 1, 3, 0xA4, 1}));
  const auto patches = Writes(0x97, mark);
  ASSERT_EQ(patches.size(), 1u);
  ASSERT_EQ(patches[0].size(), 48u);
  const int white = static_cast<int>(std::lround(model->Level(0, 1, 1100))) * 256;
  const int black = static_cast<int>(std::lround(model->Level(0, 1, 1000))) * 256;
  auto be16 = [&](std::size_t at) { return patches[0][at] << 8 | patches[0][at + 1]; };
  EXPECT_EQ(be16(0), 1089);
  EXPECT_EQ(be16(2), 1129);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(be16(4 + 2 * k), white) << k;
  EXPECT_EQ(be16(24), 980);  // black entry of camera A
  EXPECT_EQ(be16(26), 1020);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(be16(28 + 2 * k), black) << k;
  EXPECT_EQ(be16(12), 1089);  // camera B, relative to its first pixel
  // The mean lines as light profiles, read back by the profile loader.
  for (const char* name : {"Red", "Green", "Blue", "Gray"}) {
    CLightProfile profile;
    EXPECT_TRUE(profile.LoadLightProfile((folder + "/CISStartStop_600_" + name + ".ovk").c_str())) << name;
  }
}

TEST_F(CisCalibrationTest, CancelDuringARawScanRestoresAdjustAndCalculations) {
  CCancel::m_bCancelRequested = true;
  const std::size_t mark = CommandCount();
  EXPECT_EQ(static_cast<std::uint32_t>(engine.DoCalibration()), 0x80370078u);
  EXPECT_TRUE(CCancel::m_bIsCancelled);
  CCancel::m_bIsCancelled = false;
  CCancel::m_bCancelRequested = false;
  const auto sent = SentFrom(mark);
  EXPECT_TRUE(Writes(0x92, mark).empty());
  EXPECT_TRUE(Writes(0x97, mark).empty());
  // The last commands re-enable the adjust and the calculations, as the direct calls do.
  const auto enable = Issued([&] {
    scanner.m_Adjust.Enable(CAdjust::kWaitForEnd);
    scanner.EnableAllCalculations(true);
  });
  ASSERT_FALSE(enable.empty());
  EXPECT_NE(std::search(sent.begin(), sent.end(), enable.begin(), enable.end()), sent.end());
}

TEST_F(CisCalibrationTest, ReadsWithoutLinesEndThePassWithNoData) {
  CCISStartStop record;
  engine.m_pCISStartStop = &record;
  ASSERT_EQ(engine.InitScan_E0(), 0);
  for (int i = 0; i < CCISStartStopCalibration::kMaxEmptyReads; ++i) model->QueueShortRead(0);
  EXPECT_EQ(static_cast<std::uint32_t>(engine.DoScan_E0()), 0x843703E1u);  // error 993, "No data in last scan."
  EXPECT_EQ(record.Count(), -1);
  EXPECT_FALSE(engine.m_bScanning);
}

TEST_F(CisCalibrationTest, GrayOnlyScannerRunsOnlyTheGrayPass) {
  Describe({0});
  ASSERT_EQ(engine.DoCalibration(), 0);
  EXPECT_EQ(engine.Record(0, 0)->Count(), -1);
  EXPECT_EQ(engine.Record(0, 1)->Count(), 100);
  EXPECT_TRUE(engine.Record(0, 1)->Calculated());
}

TEST_F(CisCalibrationTest, WithoutBlackPatchALampOffPassComesFirst) {
  Describe({1, 1});  // family 1: no black patch
  model = qx::testing::MakeOpticsModel(
      {StandardCameraLayout(1200, 600, false), StandardCameraLayout(1200, 600, false)});
  model->Attach(fake);
  const std::size_t mark = CommandCount();
  ASSERT_EQ(engine.DoCalibration(), 0);
  const auto w = Windows(mark);
  ASSERT_EQ(w.size(), 4u);  // colour dark, colour lit, gray dark, gray lit
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(w[i].bypass & 0x60, i % 2 == 0 ? 0x60 : 0) << i;
  const auto patches = Writes(0x97, mark);
  ASSERT_EQ(patches.size(), 1u);
  // The black entries of both cameras: no window.
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(patches[0][24 + 12 * c], 0xFF);
    EXPECT_EQ(patches[0][25 + 12 * c], 0xFF);
    EXPECT_EQ(patches[0][26 + 12 * c], 0xFF);
    EXPECT_EQ(patches[0][27 + 12 * c], 0xFF);
  }
  // The dark pass measured the lamp-off level as the black level.
  EXPECT_DOUBLE_EQ(engine.Record(0, 0)->GetBlackPatchIntensity(1, 0), 4.0);
}

TEST_F(CisCalibrationTest, WhitePatchMaximumHoldsForGreenOnly) {
  CCISStartStop record;
  struct Case {
    int colour;
    double value;
    bool ok;
  } cases[] = {{1, 255.5, false}, {0, 255.5, true}, {2, 255.5, true}, {0, 49.9, false}, {1, 200.0, true}};
  for (const Case& c : cases) {
    engine.m_iResult = 0;
    engine.m_iError = 0;
    CCamera::ResetGlobalCameraFailed();
    record.SetWhitePatchIntensity(c.colour, 2, c.value);
    EXPECT_EQ(engine.CheckWhitePatch(&record, c.colour, 2), c.ok) << c.colour << " " << c.value;
    EXPECT_EQ(engine.m_iResult, c.ok ? 0u : 0x84370457u);
    EXPECT_EQ(engine.m_iError, c.ok ? 0 : 6);
    EXPECT_EQ(CCamera::GetGlobalCameraFailed(2), !c.ok);
  }
  EXPECT_NE(Log().find("White Patch not present Camera = 2"), std::string::npos);
  record.SetBlackPatchIntensity(0, 1, 300.0);
  EXPECT_FALSE(engine.CheckBlackPatch(&record, 0, 1));
  EXPECT_EQ(engine.m_iError, 7);
}

// ---- The result in the scanner, from records filled by hand ----

class CisResultTest : public CisCalibrationTest {
 protected:
  // Records for `modes` modes, each camera of `pixels` pixels with the given positions.
  void Records(int modes, int cameras, int pixels, int start, int end) {
    engine.m_iRecordCount = 2 * modes;
    engine.m_pRecords = std::make_unique<CCISStartStop[]>(static_cast<std::size_t>(2 * modes));
    for (int i = 0; i < 2 * modes; ++i) {
      CCISStartStop& r = engine.m_pRecords[i];
      r.SetCameraCount(cameras);
      for (int c = 0; c < cameras; ++c) {
        const int first = c * pixels;
        r.m_iCamFirstPix[c] = first;
        r.m_iCamEndPix[c] = first + pixels;
        r.m_iStart[c] = first + start;
        r.m_iEnd[c] = first + end;
        r.m_iWhiteStart[c] = first + end + 10;
        r.m_iWhiteEnd[c] = first + end + 50;
        r.m_iBlackStart[c] = first + end + 60;
        r.m_iBlackEnd[c] = first + end + 100;
        r.m_iWhite_2_Start[c] = first + 2;
        r.m_iWhite_2_End[c] = first + 44;
        for (int k = 0; k < 4; ++k) r.SetWhitePatchIntensity(k, c, 200.5);
      }
    }
  }
};

TEST_F(CisResultTest, StartRoundsUpAndEndDownToEven) {
  Records(1, 2, 6000, 101, 5001);
  ASSERT_EQ(engine.SaveResultInScanner(), 0);
  const auto stops = Writes(0x92);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], (Bytes{0, 102, 1, 0x13, 0x88, 1, 0, 102, 1, 0x13, 0x88, 1}));
  const auto patches = Writes(0x97);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0][4], 0xC8);  // 200.5 x 256
  EXPECT_EQ(patches[0][5], 0x80);
  EXPECT_EQ(patches[0][10], 0xC8);  // gray from the gray record
  EXPECT_TRUE(engine.m_bSavedToScanner);
}

TEST_F(CisResultTest, ColourTypeTwoWritesGrayBytesZero) {
  Describe({2});
  Records(1, 2, 6000, 101, 5001);
  ASSERT_EQ(engine.SaveResultInScanner(), 0);
  const auto patches = Writes(0x97);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0][4], 0xC8);
  EXPECT_EQ(patches[0][10], 0);
  EXPECT_EQ(patches[0][11], 0);
}

TEST_F(CisResultTest, ThreeCamerasWithASecondWhitePatch) {
  Describe({1, 3, 3});  // family 3 uses a second white patch
  engine.m_bUseWhitePatch_2 = true;
  engine.m_bWhitePatch2Present = true;
  Records(1, 3, 6000, 101, 5001);
  ASSERT_EQ(engine.SaveResultInScanner(), 0);
  ASSERT_EQ(Writes(0x92).size(), 1u);
  EXPECT_EQ(Writes(0x92)[0].size(), 18u);
  ASSERT_EQ(Writes(0x97).size(), 1u);
  const Bytes p = Writes(0x97)[0];
  ASSERT_EQ(p.size(), 108u);
  EXPECT_EQ(p[72] << 8 | p[73], 2);  // second white window of camera A
  EXPECT_EQ(p[74] << 8 | p[75], 44);
}

TEST_F(CisResultTest, LowerModesTakeTheHighResolutionPairByTheExactRatio) {
  // The pair measured at the highest mode, (102, 5000), scaled by low / high and
  // truncated: 300 of 600 gives (51, 2500); 508 of 1200 (no integer ratio) (43, 2116).
  struct Case {
    int low, high, start, end;
  } cases[] = {{300, 600, 51, 2500}, {508, 1200, 43, 2116}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.low);
    CCISStartStopCalibration::ForgetHighDpiTables();
    Describe({1, 255, 2, 3600, 0x03, c.low, c.high});
    engine.m_bFromBasicCalibration = false;
    Records(2, 2, 6000, 101, 5001);
    for (int pass = 0; pass < 2; ++pass) {
      engine.Record(0, pass)->m_iStart[0] = 7;  // the low mode's own values
      engine.Record(0, pass)->m_iEnd[0] = 999;
    }
    // The first run measures the highest mode after the low one: the low one keeps its
    // own values; the table is filled.
    std::size_t mark = CommandCount();
    ASSERT_EQ(engine.SaveResultInScanner(), 0);
    auto stops = Writes(0x92, mark);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0][0] << 8 | stops[0][1], 8);
    EXPECT_EQ(stops[1][0] << 8 | stops[1][1], 102);
    const auto table = CCISStartStopCalibration::GetHighDpiTable("SN001");
    EXPECT_EQ(table.dpi, c.high);
    EXPECT_EQ(table.startStop[0], 102);
    EXPECT_EQ(table.startStop[8], 5000);
    // The next run: the low mode takes the stored pair.
    mark = CommandCount();
    ASSERT_EQ(engine.SaveResultInScanner(), 0);
    stops = Writes(0x92, mark);
    ASSERT_EQ(stops.size(), 2u);
    const auto hi = [](int v) { return static_cast<std::uint8_t>(v >> 8); };
    const auto lo = [](int v) { return static_cast<std::uint8_t>(v); };
    EXPECT_EQ(stops[0], (Bytes{hi(c.start), lo(c.start), 1, hi(c.end), lo(c.end), 1, hi(c.start), lo(c.start), 1,
                               hi(c.end), lo(c.end), 1}));
  }
  // Another scanner's serial has a table of its own.
  EXPECT_EQ(CCISStartStopCalibration::GetHighDpiTable("OTHER").dpi, 0);
}

TEST_F(CisResultTest, SprintOffKeepsTheMeasuredValues) {
  Describe({1, 255, 2, 3600, 0x03});
  engine.m_bFromBasicCalibration = false;
  char program[4096] = {};
  ASSERT_TRUE(GetProgramPath(program));
  const std::string sprint = std::string(program) + "Sprint.Off";
  if (!std::ofstream(sprint)) GTEST_SKIP() << "program folder not writable";
  Records(2, 2, 6000, 101, 5001);
  engine.Record(0, 1)->m_iStart[0] = 7;
  engine.SaveResultInScanner();
  engine.SaveResultInScanner();
  std::filesystem::remove(sprint);
  const auto stops = Writes(0x92);
  ASSERT_EQ(stops.size(), 4u);
  EXPECT_EQ(stops[2][0] << 8 | stops[2][1], 8);  // 7 rounded up, not the scaled 51
  EXPECT_EQ(CCISStartStopCalibration::GetHighDpiTable("SN001").dpi, 0);
}

TEST_F(CisResultTest, AFailedWriteStopsTheLaterModesAndIsReturned) {
  Describe({1, 255, 2, 3600, 0x03});
  engine.m_bFromBasicCalibration = false;
  Records(2, 2, 6000, 101, 5001);
  // A dry run counts the commands before the first mode's start/stop write.
  std::size_t mark = CommandCount();
  ASSERT_EQ(engine.SaveResultInScanner(), 0);
  const auto dry = CommandsFrom(mark);
  std::size_t before = 0;
  while (before < dry.size() && !(dry[before].cdb[0] == 0x3B && dry[before].cdb[2] == 0x92)) ++before;
  ASSERT_LT(before, dry.size());
  CCISStartStopCalibration::ForgetHighDpiTables();
  for (std::size_t i = 0; i < before; ++i) fake.Queue({});  // the model answers these
  fake.Queue(qx::testing::Refused());
  mark = CommandCount();
  EXPECT_NE(engine.SaveResultInScanner(), 0);
  EXPECT_FALSE(engine.m_bSavedToScanner);
  EXPECT_TRUE(Writes(0x97, mark).empty());        // not the patch block of that mode
  EXPECT_EQ(Writes(0x92, mark).size(), 1u);        // nor any later mode's
}

TEST_F(CisResultTest, NoWriteAfterAScanErrorOrADeadSubCis) {
  Records(1, 2, 6000, 101, 5001);
  engine.m_iScanError = 0x23A00;
  EXPECT_EQ(engine.SaveResultInScanner(), 0);
  engine.m_iScanError = 0;
  engine.m_bDeadSubCISSeen = true;
  EXPECT_EQ(engine.SaveResultInScanner(), 0);
  EXPECT_EQ(engine.m_iError, 4);
  EXPECT_TRUE(Writes(0x92).empty());
  EXPECT_TRUE(Writes(0x97).empty());
  EXPECT_FALSE(engine.m_bSavedToScanner);
}

TEST_F(CisResultTest, NegativeCameraZeroTakesCameraOnesValue) {
  Records(1, 2, 6000, 101, 5001);
  engine.Record(0, 1)->m_iStart[0] = -1;
  ASSERT_EQ(engine.SaveResultInScanner(), 0);
  ASSERT_EQ(Writes(0x92).size(), 1u);
  EXPECT_EQ(Writes(0x92)[0][1], 102);
  engine.Record(0, 1)->m_iEnd[1] = -1;
  const std::size_t mark = CommandCount();
  ASSERT_EQ(engine.SaveResultInScanner(), 0);
  EXPECT_TRUE(Writes(0x92, mark).empty());
  EXPECT_EQ(engine.m_iError, 2);
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
}

}  // namespace
