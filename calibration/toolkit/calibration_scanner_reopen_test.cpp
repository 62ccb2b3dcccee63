// The settings pairs of the calibration scanner object on a software scanner: what the
// host-side processing keeps is saved with the calibration and read back from the
// scanner's special flash after a close and reopen, what it passes to the firmware comes
// back from there; the forms it refuses stay refused.

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "runtime/byte_order.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::SoftwareScannerFirmware;
using Values = std::vector<int>;

// One setter and its getter: set writes through the object and answers its result; get
// reads the values back through it; want is what it must read once set.
struct tPair {
  const char* name;
  std::function<int(CScanner&)> set;
  std::function<Values(CScanner&)> get;
  Values want;
};

class CalibrationScannerReopen : public qx::testing::HostProcessingTest {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    SetLogFile(m_settings.Dir().File("calibration.log"));
  }
  // Opens the object on a software scanner of the family on the fake network scanner.
  void Open(int family) {
    firmware = std::make_unique<SoftwareScannerFirmware>(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family)), family);
    // Gain/offset and light levels pass the host to the firmware, which keeps them itself.
    fake.KeepWrittenBuffer(0x38, true);
    fake.KeepWrittenBuffer(0x18, false);
    fake.KeepWrittenBuffer(0x19, false);
    ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
    scanner.m_bNoPaperHandling = true;
    ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
    ASSERT_TRUE(scanner.Uses_FLASH_2());
    ASSERT_EQ(scanner.CheckedCameraCount(cameras), 0);
  }
  // Sets every pair, checks it reads back, saves the calibration as the procedures do,
  // closes and reopens the scanner and checks every pair again.
  void RoundTrip(const std::vector<tPair>& pairs) {
    for (const tPair& p : pairs) {
      ASSERT_NE(p.get(scanner), p.want) << p.name << ": the scanner holds it already";
      ASSERT_EQ(p.set(scanner), 0) << p.name << "\n" << EngineLog();
      EXPECT_EQ(p.get(scanner), p.want) << p.name;
    }
    ASSERT_EQ(scanner.SaveCalibrationValuesToFLASH("15/12-2026 22:00:00"), 0) << EngineLog();
    ASSERT_EQ(scanner.CloseScanner(false), 0);
    ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();
    for (const tPair& p : pairs) EXPECT_EQ(p.get(scanner), p.want) << p.name;
    EXPECT_EQ(firmware->Flash().Refusals(), 0);
  }
  void TearDown() override {
    scanner.CloseScanner(true);
    SetLogFile("");
    firmware.reset();
    HostProcessingTest::TearDown();
  }

  qx::testing::FakeClock clock;
  CScanner scanner{clock};
  std::unique_ptr<SoftwareScannerFirmware> firmware;
  int cameras = 0;
};

Values StitchValues(CScanner& s) {
  int values[7] = {};
  s.GetStitchValues(values);
  return Values(values, values + 7);
}

Values Alignment(CScanner& s) {
  char values[8] = {};
  s.GetCISAlignment(values);
  return Values(values, values + 8);
}

Values Lens(CScanner& s) {
  std::vector<int> factors(CScanner::kMaxLensEntries), positions(CScanner::kMaxLensEntries);
  int n = 0;
  s.GetLensCorrectionFactor(n, factors.data(), positions.data());
  Values out;
  for (int i = 0; i < n; ++i) {
    out.push_back(factors[static_cast<std::size_t>(i)]);
    out.push_back(positions[static_cast<std::size_t>(i)]);
  }
  return out;
}

Values Matrix(CScanner& s, int type) {
  short values[CColorMatrix::kCoefficients] = {};
  s.m_ColorMatrix.Get(type, values);
  return Values(values, values + CColorMatrix::kCoefficients);
}

// The emulation's block: per match point (page 0xC1 byte 94), channel and camera, the
// two sides' values.
int GrayToneBytes(CScanner& s) {
  int cameras = 0;
  s.CheckedCameraCount(cameras);
  return s.m_InquiryPages.GetUInt8(0xC1, 94, 0) * 4 * cameras * 4;
}

Values GrayToneMatch(CScanner& s) {
  std::vector<unsigned char> b(static_cast<std::size_t>(GrayToneBytes(s)), 0);
  s.GetGrayToneMatchValues(b.data(), static_cast<int>(b.size()));
  return Values(b.begin(), b.end());
}

Values StartStop(CScanner& s) {
  int start[CScanner::kMaxCameras] = {}, stop[CScanner::kMaxCameras] = {};
  int n = 0;
  s.CheckedCameraCount(n);
  s.CIS_ReadStartStop(start, stop, n);
  Values out(start, start + n);
  out.insert(out.end(), stop, stop + n);
  return out;
}

Values GainOffset(CScanner& s) {
  short g[32] = {}, o[32] = {};
  s.GetGainOffset_RGB_BW(g, o);
  Values out(g, g + 32);
  out.insert(out.end(), o, o + 32);
  return out;
}

Values LightLevels(CScanner& s, bool panchromatic) {
  unsigned char b[64] = {};
  if (panchromatic) s.GetPanchromaticLightLevels(b);
  else s.GetLightLevels(b);
  return Values(b, b + (panchromatic ? 48 : 64));
}

Values CorrectedFunction(CScanner& s) {
  bool on = true;
  s.Get_UseCorrectedFunction(on);
  return {on ? 1 : 0};
}

TEST_F(CalibrationScannerReopen, AcceptedPairsSurviveACloseAndReopen) {
  Open(12);
  const Values layout = StartStop(scanner);
  const int lensEntries = 16 * cameras;
  const int grayBytes = GrayToneBytes(scanner);
  ASSERT_GT(grayBytes, 0);
  std::vector<int> factors, positions;
  Values lens;
  for (int i = 0; i < lensEntries; ++i) {
    factors.push_back(95000 + 613 * i);
    positions.push_back(40 * i);
    lens.insert(lens.end(), {factors.back(), positions.back()});
  }
  std::vector<unsigned char> grayBlock(static_cast<std::size_t>(grayBytes));
  for (std::size_t i = 0; i < grayBlock.size(); ++i) {
    grayBlock[i] = static_cast<unsigned char>(i % 2 == 0 ? 0x10 + i / 64 : 3 * i);
  }
  std::vector<int> start(CScanner::kMaxCameras), stop(CScanner::kMaxCameras);
  Values startStop;
  for (int c = 0; c < cameras; ++c) {
    start[static_cast<std::size_t>(c)] = layout[static_cast<std::size_t>(c)] + 2;
    stop[static_cast<std::size_t>(c)] = layout[static_cast<std::size_t>(cameras + c)] - 4;
  }
  startStop.insert(startStop.end(), start.begin(), start.begin() + cameras);
  startStop.insert(startStop.end(), stop.begin(), stop.begin() + cameras);
  short gains[32], offsets[32];
  Values gainOffset;
  for (int i = 0; i < 32; ++i) gains[i] = static_cast<short>(300 + 7 * i);
  for (int i = 0; i < 32; ++i) offsets[i] = static_cast<short>(-40 + 3 * i);
  gainOffset.insert(gainOffset.end(), gains, gains + 32);
  gainOffset.insert(gainOffset.end(), offsets, offsets + 32);
  unsigned char levels[64], panchromatic[48];
  for (int i = 0; i < 64; ++i) levels[i] = static_cast<unsigned char>(90 + i);
  for (int i = 0; i < 48; ++i) panchromatic[i] = static_cast<unsigned char>(200 - i);
  const short matrix0[9] = {300, -20, -24, -12, 280, -12, 1, -40, 295};
  const short matrix1[9] = {256, 5, -5, 7, 250, -1, -3, 2, 260};
  RoundTrip({
      {"stitch values",
       [](CScanner& s) {
         const int values[7] = {4, -3, 0, 0, 0, 0, 0};
         return s.SetStitchValues(values);
       },
       StitchValues, {4, -3, 0, 0, 0, 0, 0}},
      {"CIS alignment",
       [](CScanner& s) {
         const unsigned char values[8] = {2, static_cast<unsigned char>(-1), 3, 0, 0, 0, 0, 0};
         return s.SetCISAlignment(values, false, true);
       },
       Alignment, {2, -1, 3, 0, 0, 0, 0, 0}},
      {"lens correction",
       [&](CScanner& s) { return s.SetLensCorrectionFactor(lensEntries, factors.data(), positions.data()); }, Lens,
       lens},
      {"colour matrix 0", [&](CScanner& s) { return s.m_ColorMatrix.Set(0, matrix0, false, nullptr); },
       [](CScanner& s) { return Matrix(s, 0); }, Values(matrix0, matrix0 + 9)},
      {"colour matrix 1", [&](CScanner& s) { return s.m_ColorMatrix.Set(1, matrix1, false, nullptr); },
       [](CScanner& s) { return Matrix(s, 1); }, Values(matrix1, matrix1 + 9)},
      {"gray-tone matching", [&](CScanner& s) { return s.SetGrayToneMatchValues(grayBlock.data(), grayBytes); },
       GrayToneMatch, Values(grayBlock.begin(), grayBlock.end())},
      {"CIS start/stop", [&](CScanner& s) { return s.CIS_SaveStartStop(start.data(), stop.data(), cameras); },
       StartStop, startStop},
      {"corrected function", [](CScanner& s) { return s.UseCorrectedFunction(false); }, CorrectedFunction, {0}},
      {"gain and offset", [&](CScanner& s) { return s.SetGainOffset_RGB_BW(gains, offsets); }, GainOffset,
       gainOffset},
      {"light levels", [&](CScanner& s) { return s.SetLightLevels(levels, true); },
       [](CScanner& s) { return LightLevels(s, false); }, Values(levels, levels + 64)},
      {"panchromatic light levels", [&](CScanner& s) { return s.SetPanchromaticLightLevels(panchromatic, true); },
       [](CScanner& s) { return LightLevels(s, true); }, Values(panchromatic, panchromatic + 48)},
  });
}

Values KPlate(CScanner& s, _eOrmSide side) {
  int start = 0, stop = 0;
  double v[4] = {};
  s.GetKPlatePosition(side, start, stop);
  s.GetKPlateIntensity(side, v[0], v[1], v[2], v[3]);
  Values out{start, stop};
  for (double x : v) out.push_back(static_cast<int>(x * 256));
  return out;
}

Values CcdBlack(CScanner& s) {
  double a[8] = {}, b[8] = {}, c[8] = {}, d[8] = {};
  s.GetCCDBlackLevels(a, b, c, d);
  Values out;
  for (const double* levels : {a, b, c, d}) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<int>(levels[i] * 256));
  }
  return out;
}

// A scanner whose gain/offset calibration works on K-plates keeps their windows and
// intensities and the cameras' CCD black levels with the rest calibration as well.
TEST_F(CalibrationScannerReopen, KPlatesAndCcdBlackLevelsSurviveACloseAndReopen) {
  Open(5);
  ASSERT_EQ(g_ScannerInfo[kHandle].pConfMgr->GetLGOType(), 2);
  std::vector<tPair> pairs;
  for (const _eOrmSide side : {eOrmSideLeft, eOrmSideRight}) {
    const int at = side == eOrmSideLeft ? 100 : 7000;
    const double level = side == eOrmSideLeft ? 200.5 : 31.25;
    pairs.push_back({side == eOrmSideLeft ? "left K-plate" : "right K-plate",
                     [=](CScanner& s) {
                       const int r = s.SetKPlatePosition(side, at, at + 40);
                       return r != 0 ? r : s.SetKPlateIntensity(side, level, level + 1, level + 2, level + 3);
                     },
                     [=](CScanner& s) { return KPlate(s, side); },
                     {at, at + 40, static_cast<int>(level * 256), static_cast<int>((level + 1) * 256),
                      static_cast<int>((level + 2) * 256), static_cast<int>((level + 3) * 256)}});
  }
  double levels[4][8] = {};
  Values black;
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 8; ++c) {
      levels[i][c] = c < cameras ? 3.5 + i + c : 0;
      black.push_back(static_cast<int>(levels[i][c] * 256));
    }
  }
  pairs.push_back({"CCD black levels",
                   [&](CScanner& s) { return s.SetCCDBlackLevels(levels[0], levels[1], levels[2], levels[3]); },
                   CcdBlack, black});
  RoundTrip(pairs);
}

// The forms the calibration procedures must not use on a software scanner: the emulation
// refuses them; a refused matrix or gray-tone block leaves what the scanner holds.
TEST_F(CalibrationScannerReopen, FormsTheEmulationRefusesAnswerNotSupported) {
  Open(12);
  ASSERT_GT(cameras, 2);
  ASSERT_FALSE(scanner.CIS_Use_WhitePatch_2());
  const Values gray = GrayToneMatch(scanner);
  const Values matrix = Matrix(scanner, 0);
  const short m[9] = {300, -20, -24, -12, 280, -12, 1, -40, 295};
  // The patch windows as the scanner holds them, in the exact block of 24 bytes a camera.
  std::vector<unsigned char> block(static_cast<std::size_t>(24 * cameras), 0);
  ASSERT_EQ(scanner.CIS_ReadStartStopWhiteBlack(block.data(), static_cast<int>(block.size())), 0);
  int s1[CScanner::kMaxCameras], e1[CScanner::kMaxCameras], s2[CScanner::kMaxCameras], e2[CScanner::kMaxCameras];
  for (int c = 0; c < cameras; ++c) {
    s1[c] = QX::GetBe16(block.data() + 12 * c);
    e1[c] = QX::GetBe16(block.data() + 12 * c + 2);
    s2[c] = QX::GetBe16(block.data() + 12 * (cameras + c));
    e2[c] = QX::GetBe16(block.data() + 12 * (cameras + c) + 2);
  }
  struct {
    const char* name;
    std::function<int()> call;
  } const refused[] = {
      {"StoreInFlash (SEND 0xFD/0x05)", [&] { return scanner.StoreInFlash(); }},
      {"colour matrix 2 (offset 36)", [&] { return scanner.m_ColorMatrix.Set(2, m, false, nullptr); }},
      {"colour matrix flash (SEND 0xFD/0x05)", [&] { return scanner.m_ColorMatrix.Flash("matrix"); }},
      // The object's length (page 0xC1 byte 94 x 32) holds two cameras' values.
      {"gray-tone block of GetLengthGrayToneMatchBuffer",
       [&] {
         std::vector<unsigned char> b(static_cast<std::size_t>(scanner.GetLengthGrayToneMatchBuffer()), 0x55);
         return scanner.SetGrayToneMatchValues(b.data(), static_cast<int>(b.size()));
       }},
      // 24 x n x n bytes, zero past the first 24 x n: from two cameras on the block seems
      // to hold a third section, whose zero windows the emulation refuses.
      {"patch windows of the 24 x n x n form",
       [&] {
         return scanner.CIS_SaveStartStopWhiteBlack(s1, e1, s2, e2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, cameras);
       }},
  };
  for (const auto& r : refused) EXPECT_EQ(r.call(), SCAN_RESULT_NOT_SUPPORTED) << r.name;
  EXPECT_EQ(GrayToneMatch(scanner), gray);
  EXPECT_EQ(Matrix(scanner, 0), matrix);
}

}  // namespace
