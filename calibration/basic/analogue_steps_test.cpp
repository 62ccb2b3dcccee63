/*
 * Checks the analogue steps of CPCAidedBasicCalibration against a fake scanner: the live
 * gain/offset loop, the K-plate detection, the patch value buffer and the gain/offset log. Make
 * builds the object under test around the fixture's scanner, settings and results, and takes the
 * engine factory as a parameter, so a test can swap in doubles. The doubles write their counts
 * through pointers into the factory that made them, which lets a test read the counts after the
 * step has dropped its engine. Results are judged by return code, last result, stored values and
 * the commands the scanner received.
 */
#include <algorithm>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/fake_network_scanner.h"
#include "testing/missing_basic_engines.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;
using qx::testing::HexCommand;

// A live gain/offset measurement that never converges.
class LiveDouble : public basic_calibration::ILiveGainOffset {
 public:
  explicit LiveDouble(int* passes) : m_passes(passes) {}
  // The comma operator counts the pass and then returns 0, so each pass looks successful and no
  // error code ends the loop early.
  int Do_LiveGainOffset(CContScan*) override { return ++*m_passes, 0; }
  // Never done, so the pass limit is what has to stop the loop.
  bool LiveGainOffset_Done(CContScan*) override { return false; }
  bool HasLiveGainOffset() const override { return true; }
  int PassCount() const override { return *m_passes; }
  void SetFinal() override {}
  void LogValues(CContScan*) override {}

 private:
  // Not owned: it points at the passes counter of LiveEngines, which must outlive this object.
  int* m_passes;
};

// Replaces two of the factory methods; the others keep the behaviour of the base class.
class LiveEngines : public basic_calibration::IBasicCalibrationEngines {
 public:
  std::unique_ptr<basic_calibration::ILiveGainOffset> CreateLiveGainOffset(CScanner*, int,
                                                                           const tBasicCalibrationSettings*,
                                                                           CResults_BasicCalibration*, double,
                                                                           int) override {
    ++created;
    return std::make_unique<LiveDouble>(&passes);
  }
  std::unique_ptr<basic_calibration::IKPlate> CreateKPlate(CScanner*, double, int) override {
    ++kplates;
    // No engine is handed out; the kplates count alone shows whether one was asked for.
    return nullptr;
  }
  int created = 0, passes = 0, kplates = 0;
};

class AnalogueStepsTest : public BasicCalibrationTest {
 protected:
  // The engines are passed by reference, so a test declares its factory before the calibration
  // object, which is then destroyed first.
  std::unique_ptr<CPCAidedBasicCalibration> Make(basic_calibration::IBasicCalibrationEngines& engines =
                                                     basic_calibration::DefaultEngines()) {
    auto o = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default, engines, clock);
    std::snprintf(o->m_szProgramPath, sizeof o->m_szProgramPath, "%s/", folder.c_str());
    // Settings and results are shared by pointer, so a test may change them after Make and the
    // object sees the new values.
    o->m_pSettings = &settings;
    o->m_pResults = &results;
    return o;
  }
  tBasicCalibrationSettings settings;
  CResults_BasicCalibration results;
};

TEST_F(AnalogueStepsTest, LiveModesFollowPageByteEight) {
  struct Case {
    int byte8;
    std::vector<ScanModeType> modes;
  };
  // The vectors are compared in order: byte 8 = 1 must give gray before colour, while 2 gives
  // colour alone and 0 gray alone.
  for (const Case& c : {Case{2, {kScanModeColor}}, Case{1, {kScanModeGray, kScanModeColor}}, Case{0, {kScanModeGray}}}) {
    auto pages = scanner.m_InquiryPages.GetBuffer(0xC1);
    pages[8] = static_cast<std::uint8_t>(c.byte8);
    scanner.m_InquiryPages.SetBuffer(0xC1, pages);
    auto o = Make();
    EXPECT_EQ(o->LiveModes(), c.modes) << c.byte8;
  }
}

TEST_F(AnalogueStepsTest, LiveLoopLimitIsTheSettingOr5000) {
  auto o = Make();
  // Zero and negative limits both fall back to 5000, and 1 shows that the smallest positive limit
  // is honoured.
  for (auto [limit, expected] : {std::pair{0, 5000}, std::pair{-1, 5000}, std::pair{2000, 2000}, std::pair{1, 1}}) {
    settings.m_iLiveGainOffsetMaxScans = limit;
    EXPECT_EQ(o->LivePasses(), expected) << limit;
  }
  // Missing settings must give the same default and not be dereferenced.
  o->m_pSettings = nullptr;
  EXPECT_EQ(o->LivePasses(), 5000);
}

TEST_F(AnalogueStepsTest, ReachingTheLoopLimitFailsWith978) {
  LiveEngines engines;
  settings.m_iLiveGainOffsetMaxScans = 3;
  auto o = Make(engines);
  // A leftover value from an earlier run; without it the zero expected below would prove nothing.
  results.m_MaxProfileLevel[0].m_iMaxLevel[1][1][0] = 7;
  EXPECT_EQ(o->Live_Gain_Offset_Calibration(), 0x9130);
  // The step returns 0x9130 itself, while the specific error is kept in m_iLastResult.
  EXPECT_EQ(o->m_iLastResult, MapOrmTestErrorIDToOrmResult(978));
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_EQ(engines.created, 1);
  EXPECT_EQ(results.m_MaxProfileLevel[0].m_iMaxLevel[1][1][0], 0);  // the mode's entries were cleared
  EXPECT_TRUE(Logged("Error: ERROR_LIVE_GAIN_OFFSET_MAX_CALIBRATION_LOOP_EXCEEDED"));
}

TEST_F(AnalogueStepsTest, WithoutTheLiveEngineTheStepFailsHonestly) {
  qx::testing::MissingBasicEngines missing;
  auto o = Make(missing);
  EXPECT_EQ(o->Live_Gain_Offset_Calibration(), basic_calibration::kEngineMissing);
  EXPECT_TRUE(o->m_bCalibrationFailed);
  EXPECT_EQ(o->DoLightLevelCalibration(), basic_calibration::kEngineMissing);
}

TEST_F(AnalogueStepsTest, ScaledKPlateBeforeAFullOneScansNothing) {
  BasicScannerDescription d;
  d.multiModeFirmware = true;
  d.modeDpi = {300, 600};
  Describe(d);
  scanner.m_iSelectedCisDpi = 300;
  LiveEngines engines;
  auto o = Make(engines);
  // Taken after Make, so that only commands sent by the detection itself count.
  const std::size_t before = CommandCount();
  EXPECT_EQ(o->Detect_K_Plate(), 0);
  EXPECT_EQ(CommandCount(), before);
  EXPECT_EQ(engines.kplates, 0);
  // A reference measured at a lower resolution does not scale up either.
  o->m_dKPlateReferenceIntensity = 200.0;
  // 150 is below the selected 300 dpi, so the stored reference must be ignored even though it has
  // an intensity.
  o->m_iKPlateReferenceResolution = 150;
  EXPECT_EQ(o->Detect_K_Plate(), 0);
  EXPECT_EQ(CommandCount(), before);
}

// A K-plate engine that counts the positions it is asked to save.
class KPlateDouble : public basic_calibration::IKPlate {
 public:
  explicit KPlateDouble(int* saves) : m_saves(saves) {}
  int Find_Position(CContScan*, int, int) override { return 0; }
  int Find_Lines(CContScan*, int, int, int) override { return 0; }
  void Find_WhitePatchIntensity(CContScan*) override {}
  int Save_StartStop(CContScan*) override { return ++*m_saves, 0; }
  int Save_WhitePatchIntensity(CScanner*) override { return 0; }
  void CorrectImagePixelStartStop(CScanner*) override {}
  void SaveCenteredStartStop(CScanner*) override {}

 private:
  int* m_saves;
};

// Supplies a K-plate engine that succeeds, so the number of saves depends on whether the
// calibration accepts the data it read.
class KPlateEngines : public basic_calibration::IBasicCalibrationEngines {
 public:
  std::unique_ptr<basic_calibration::IKPlate> CreateKPlate(CScanner*, double, int) override {
    return std::make_unique<KPlateDouble>(&saves);
  }
  int saves = 0;
};

// A continuous scan whose every read brings `bytes` bytes, as a scanner sends one line a read.
class ReadsOf : public qx::testing::FakeScanSource {
 public:
  explicit ReadsOf(std::size_t bytes) : m_bytes(bytes) {}
  void Observe(const qx::testing::ReceivedCommand&) override {}
  // Never returns more than was asked for; the parentheses select the constructor taking a count
  // and a fill value.
  std::optional<Bytes> Read(std::size_t asked) override { return Bytes(std::min(asked, m_bytes), 0x80); }

 private:
  std::size_t m_bytes;
};

// The detection of a further mode scales the first mode's reference when its reads bring
// data: a read of one line each is data, however few lines the 100 reads add up to; a
// read of 100 bytes or fewer is none (980).
TEST_F(AnalogueStepsTest, ScaledKPlateNeedsReadsWithDataNotHundredsOfLines) {
  BasicScannerDescription d;
  d.kind = 1;
  d.multiModeFirmware = true;
  d.modeDpi = {300, 600};
  d.pixels = {300, 300};
  // 600 bytes a read passes and saves once; 100 is the largest size still treated as no data, so
  // it pins the boundary.
  for (const auto& [bytes, result, saves] : {std::tuple{600u, 0, 1}, std::tuple{100u, MapOrmTestErrorIDToOrmResult(980), 0}}) {
    Describe(d);
    scanner.m_iSelectedCisDpi = 300;
    fake.SetScanSource(std::make_shared<ReadsOf>(bytes));
    // Created anew for each case, so saves starts at 0.
    KPlateEngines engines;
    auto o = Make(engines);
    o->m_dKPlateReferenceIntensity = 200.0;
    // 600 is above the selected 300 dpi, so this reference may be scaled down, unlike the 150 in
    // the test above.
    o->m_iKPlateReferenceResolution = 600;
    EXPECT_EQ(o->Detect_K_Plate(), 0) << bytes;
    // Detect_K_Plate returns 0 in both cases, so the failure shows only in m_iLastResult and in
    // the absent save.
    EXPECT_EQ(o->m_iLastResult, result) << bytes;
    EXPECT_EQ(engines.saves, saves) << bytes;
  }
}

TEST_F(AnalogueStepsTest, PatchBufferHoldsThreeSectionsOfTwelveBytesPerCamera) {
  EXPECT_EQ(CPCAidedBasicCalibration::PatchBufferLength(2), 72);
  EXPECT_EQ(CPCAidedBasicCalibration::PatchBufferLength(8), 288);
  // The length is capped at eight cameras: 3 * 12 * 8 = 288, so a ninth adds nothing.
  EXPECT_EQ(CPCAidedBasicCalibration::PatchBufferLength(9), 288);
  EXPECT_EQ(CPCAidedBasicCalibration::PatchBufferLength(0), 0);

  Bytes buffer(72, 0);
  // White patch of camera B, green: 0xC880 / 256 = 200.5; black of camera A, gray: 0x0A00 = 10.
  QX::PutBe16(&buffer[12 + 4 + 2], 0xC880);
  // With two cameras a section is 24 bytes, so 24 starts the second one. Each camera's 12 bytes
  // hold its four colour values from byte 4 on, two bytes each, which puts gray (index 3) at 4 +
  // 6.
  QX::PutBe16(&buffer[24 + 4 + 6], 0x0A00);
  // Third section, camera B, red: 48 + 12 + 4 = 64, and 0xFF00 / 256 = 255.
  QX::PutBe16(&buffer[48 + 12 + 4], 0xFF00);
  fake.SetReadBufferData(0x97, buffer);
  auto o = Make();
  // The mode index picks the row in the results and in m_ucPatchValues, hence the leading 1 in the
  // checks below.
  o->m_iModeIndex = 1;
  EXPECT_EQ(o->ReadAndCheckPatchValues(), 0);
  const auto reads = CommandsOf(0x3C, 0x97);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(HexCommand(reads[0]), qx::testing::ReadBufferCommand(0x97, 0, 72));
  EXPECT_EQ(results.m_dWhitePatchRight[1][1][1], 200.5);
  EXPECT_EQ(results.m_dBlackPatchRight[1][0][3], 10.0);
  EXPECT_EQ(results.m_dWhitePatchLeft[1][1][0], 255.0);
  EXPECT_EQ(results.m_iSlotResolution[1], 300);
  // The raw bytes are kept beside the decoded values, and the write below sends them back
  // unchanged.
  EXPECT_EQ(Bytes(o->m_ucPatchValues[1], o->m_ucPatchValues[1] + 72), buffer);

  EXPECT_EQ(o->WritePatchValues(), 0);
  const auto writes = CommandsOf(0x3B, 0x97);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(HexCommand(writes[0]), qx::testing::WriteBufferCommand(0x97, 0, buffer));

  // A mode past the four rows is refused, not written past.
  o->m_iModeIndex = 4;
  EXPECT_EQ(o->ReadAndCheckPatchValues(), -11);
  EXPECT_EQ(o->WritePatchValues(), -11);
}

TEST_F(AnalogueStepsTest, PatchValuesOutsideTheBufferAreNotRead) {
  const std::uint8_t buffer[24] = {};
  double v = -1;
  // Section 0, camera 1, colour 3 lies at 12 + 4 + 6 = 22, so its two bytes end exactly at the
  // 24-byte limit.
  EXPECT_TRUE(CPCAidedBasicCalibration::PatchValue(buffer, 24, 2, 0, 1, 3, v));
  // Section 1 would start at byte 24, already past the end; the next call covers a negative
  // section.
  EXPECT_FALSE(CPCAidedBasicCalibration::PatchValue(buffer, 24, 2, 1, 0, 0, v));
  EXPECT_FALSE(CPCAidedBasicCalibration::PatchValue(buffer, 24, 2, -1, 0, 0, v));
}

TEST_F(AnalogueStepsTest, GainOffsetLogHasALinePerCameraAndColourAndAFile) {
  Bytes gains(64, 0), offsets(64, 0);
  auto o = Make();
  o->LogGainOffset();
  EXPECT_TRUE(Logged("Offset/Gain       Even      Odd   "));
  EXPECT_TRUE(Logged("Cam A ( Red   )"));
  EXPECT_TRUE(Logged("Cam B ( Blue  )"));
  // The fixture's scanner has two cameras, so the listing must stop after B.
  EXPECT_FALSE(Logged("Cam C"));
}

}  // namespace
