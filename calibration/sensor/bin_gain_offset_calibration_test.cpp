/*
 * Checks the gain and offset search at three depths: single decisions on hand-set measurements,
 * one measuring step on prepared scan lines, and whole runs against a simulated scanner. The whole
 * runs mostly use an optics model whose brightness follows the written gain and offset words, so
 * the search gets real feedback. Results are read from the object's fields, from the log and from
 * the commands the simulated device recorded. Many expectations rest on a full pass taking 15
 * steps.
 */
#include "calibration/sensor/bin_gain_offset_calibration.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_optics_model.h"
#include "testing/sensor_calibration_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HexCommand;

class BinGainOffsetTest : public qx::testing::SensorCalibrationTest {
 protected:
  // LogData writes one such line per measurement, so this counts the steps that got as far as
  // measuring, over all passes. A step that ends during its scan is not counted.
  int Loops() const {
    const auto lines = log.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.find("--- Loop ") != std::string::npos; }));
  }
};

TEST_F(BinGainOffsetTest, EachColourMovesTowardItsTargetByTheStep) {
  struct Case {
    int phase;
    double average, minimum, maximum;
    int expected;  // the offset (phase 0) or gain (phase 1) from 128 with step 8
  };
  // Each limit is tried on the value itself and just past it. An average of 15.0 with a minimum of
  // 5.0 still lowers the offset, 128 - 8 = 120, while 14.9 raises it to 136. A minimum of 4 raises
  // it despite an average of 30, and a maximum of 251 lowers the gain although the average fits.
  const Case cases[] = {{0, 15.0, 5.0, 40.0, 120},   {0, 14.9, 5.0, 40.0, 136}, {0, 30.0, 4.0, 40.0, 136},
                        {1, 200.0, 90.0, 250.0, 136}, {1, 200.0, 90.0, 251.0, 120}, {1, 200.1, 90.0, 240.0, 120}};
  for (const Case& t : cases) {
    CCisBinGainOffsetCalibration e(&scanner);
    e.m_pCurrent->Set_Gain(128, 128);
    e.m_pCurrent->Set_Offset(128, 128);
    e.m_iPhase = t.phase;
    e.m_iStepGain = e.m_iStepOffset = 8;
    e.m_bColor = true;
    // Only the second camera gets a measurement, so an update that mixed up the camera index would
    // miss the expected values.
    for (int colour = 0; colour < 3; ++colour) {
      e.m_Measure[1].average[colour] = t.average;
      e.m_Measure[1].minimum[colour] = t.minimum;
      e.m_Measure[1].maximum[colour] = t.maximum;
    }
    e.UpdateCurrentGainOffset();
    const CGainOffset::Index even = t.phase == 0 ? CGainOffset::kEvenOffset : CGainOffset::kEvenGain;
    const CGainOffset::Index odd = t.phase == 0 ? CGainOffset::kOddOffset : CGainOffset::kOddGain;
    EXPECT_EQ(e.m_pCurrent->At(1, CGainOffset::kBlue, even), t.expected) << t.phase << " " << t.average;
    EXPECT_EQ(e.m_pCurrent->At(1, CGainOffset::kBlue, odd), t.expected);
    // The gray record is not part of a colour pass.
    EXPECT_EQ(e.m_pCurrent->At(1, CGainOffset::kMono, even), 128);
  }
}

TEST_F(BinGainOffsetTest, CamerasOutsideTheirLimitsAreMarkedAndTheStepEnds) {
  CCisBinGainOffsetCalibration e(&scanner);
  e.m_bColor = true;
  e.m_iPhase = 2;
  // Filled ranges keep MeasureAverages from reading them from the device. They are positions in
  // the joined line, so the second camera's range already includes the first camera's kPixels.
  e.m_vStart = {kStart, kPixels + kStart, 0, 0, 0, 0, 0, 0};
  e.m_vStop = {kStop, kPixels + kStop, 0, 0, 0, 0, 0, 0};
  // One saturated pixel on the second camera must be enough to mark it, while the first camera at
  // an even 120 stays unmarked.
  ScanLines([](int c, int, int p, int) { return c == 1 && p == 50 ? 255 : 120; }, 2);
  ASSERT_EQ(e.InitScan(kScanModeColor), 0);
  ASSERT_EQ(e.ReadBuffer(), 0);
  EXPECT_EQ(e.MeasureAverages(&e), 0);
  EXPECT_EQ(e.m_iPhase, 3);
  EXPECT_FALSE(CCamera::GetGlobalCameraFailed(0));
  EXPECT_TRUE(CCamera::GetGlobalCameraFailed(1));
  EXPECT_DOUBLE_EQ(e.m_Measure[0].average[2], 120.0);
  EXPECT_EQ(e.m_Measure[1].histogram[1][255], 1u);
}

class BinGainOffsetOpticsTest : public BinGainOffsetTest {
 protected:
  void SetUp() override {
    BinGainOffsetTest::SetUp();
    const auto layout = qx::testing::StandardCameraLayout(kPixels, kDpi);
    model = qx::testing::MakeOpticsModel({layout, layout}, 111);
    model->SetNoise(0.8);
    // Without this the picture would not react to the written values and the search could not
    // settle.
    model->FollowGainOffsetWords(true);
    // Channels and cameras of unequal strength.
    const double levels[2][3] = {{255, 230, 240}, {220, 250, 210}};
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 3; ++k) model->SetLightLevel(c, k, static_cast<int>(levels[c][k]));
    model->SetCameraCountsInBytes(true);
    model->Attach(fake);
    // Start and stop per camera as two-byte numbers, high byte first. The high bytes are fixed at
    // 0, so kStart and usableEnd have to fit in one byte.
    fake.SetReadBufferData(146, {0, kStart, 0, static_cast<std::uint8_t>(layout.usableEnd), 0, kStart, 0,
                                 static_cast<std::uint8_t>(layout.usableEnd)});
    // The values the scanner held before the run.
    saved = Bytes(64, 0);
    // Gives the words the values 60, 62 and so on up to 122. None equals the start value 128, so a
    // restored block cannot be mistaken for the start values.
    for (std::size_t i = 0; i < saved.size(); i += 2) saved[i + 1] = static_cast<std::uint8_t>(60 + i);
    fake.SetReadBufferData(0x38, saved);
  }
  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
  Bytes saved;
};

TEST_F(BinGainOffsetOpticsTest, GrayThenColourTakesThirtyStepsAndSettlesEveryColour) {
  CCisBinGainOffsetCalibration e(&scanner);
  ASSERT_EQ(e.DoCalibration(), 0);
  // Two passes of 15 steps each, gray first and then colour.
  EXPECT_EQ(Loops(), 30);
  EXPECT_EQ(e.m_iPhase, 3);
  for (int c = 0; c < 2; ++c) {
    for (CGainOffset::Group g : {CGainOffset::kRed, CGainOffset::kGreen, CGainOffset::kBlue, CGainOffset::kMono}) {
      const int offset = e.m_pCurrent->At(c, g, CGainOffset::kEvenOffset);
      EXPECT_GE(offset, 1);
      // A level of 15 belongs to an offset of 130. Leaving noise aside, the search scans at 128,
      // 192, 160, 144, 136, 132 and 130 and ends at 129, a level of 14.5. The tolerance of 1.5
      // allows offsets from 127 to 133.
      EXPECT_LE(offset, 255);
      // The model's dark level with that offset is near 15.
      EXPECT_NEAR(-50.0 + 0.5 * offset, 15.0, 1.5) << c << g;
      const int gain = e.m_pCurrent->At(c, g, CGainOffset::kEvenGain);
      EXPECT_GE(gain, 1);
      EXPECT_LE(gain, 255);
    }
    // The scanner still holds the final values after the run, so the model can be asked for the
    // light level they produce over the same usable pixels.
    for (int k = 0; k < 3; ++k) {
      double sum = 0.0;
      for (int p = kStart; p < model->Layout(c).usableEnd; ++p) sum += model->Level(c, k, p);
      EXPECT_NEAR(sum / (model->Layout(c).usableEnd - kStart), 200.0, 4.0) << c << k;
    }
    EXPECT_FALSE(CCamera::GetGlobalCameraFailed(c));
  }
  EXPECT_TRUE(log.Has("--- Loop 0 (StepOffset=64, StepGain=64) ---"));
  EXPECT_TRUE(log.Has("Min/Max:"));
}

TEST_F(BinGainOffsetOpticsTest, TheStepLimitCountsBothPasses) {
  CCisBinGainOffsetCalibration e(&scanner);
  e.m_iMaxCalls = 20;  // the gray pass takes 15
  // The colour pass gets only the 5 calls that gray left over and stops in its offset search. The
  // low half of the code, 0x047E, is 1150, the id for the exceeded loop limit.
  EXPECT_EQ(static_cast<std::uint32_t>(e.DoCalibration()), 0x8437047Eu);
  EXPECT_EQ(Loops(), 20);
  EXPECT_TRUE(log.Has("ERROR_GAIN_OFFSET_CALIBRATION_MAX_LOOP_EXCEEDED"));
}

TEST_F(BinGainOffsetOpticsTest, ACancelInTheWarmUpWritesTheSavedValuesBack) {
  // The request is made before the run, but is first polled after a warm-up read. By then the
  // start values have been written, and no measurement has been logged yet.
  CCancel::RequestCancel();
  CCisBinGainOffsetCalibration e(&scanner);
  EXPECT_EQ(static_cast<std::uint32_t>(e.DoCalibration()), 0x80370078u);
  EXPECT_TRUE(e.m_bCancelled);
  const auto writes = Writes(0x38);
  ASSERT_EQ(writes.size(), 2u);  // the start values, then the saved ones
  EXPECT_EQ(HexCommand(writes.back()), qx::testing::WriteBufferCommand(0x38, 0, saved));
  EXPECT_TRUE(log.Has("Restore Original GainOffset values"));
  EXPECT_EQ(Loops(), 0);
}

TEST_F(BinGainOffsetOpticsTest, AScanThatCannotBeSetUpEndsTheRunWithNoDataFromScanner) {
  // A scan width whose buffers pass the picture limit is refused by the set-up.
  Bytes c1(255, 0), c3(255, 0);
  c1[3] = c3[3] = 250;
  QX::PutBe32(&c1[4], 7);
  c1[8] = 2;
  c1[19] = 2;
  QX::PutBe32(&c1[28], 0x7FFFFFFF);
  c1[128] = 255;
  QX::PutBe32(&c3[8], kDpi);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  CCisBinGainOffsetCalibration e(&scanner);
  EXPECT_EQ(e.DoCalibration(), MapOrmTestErrorIDToOrmResult(980));
  // The expected text is built from the same mapping the code uses, so the test does not depend on
  // the mapped number.
  EXPECT_TRUE(log.Has("DoScan: failed = 0x" + [] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(MapOrmTestErrorIDToOrmResult(980)));
    return std::string(hex);
  }()));
}

TEST_F(BinGainOffsetOpticsTest, AScannerWithoutColourIsCalibratedInGray) {
  Describe(2, 255, 0);
  CCisBinGainOffsetCalibration e(&scanner);
  ASSERT_EQ(e.DoCalibration(), 0);
  EXPECT_EQ(Loops(), 15);
  EXPECT_FALSE(e.m_bColor);
  // Gray gain has to move while red stays at its start value, which shows that only the gray
  // record was searched.
  EXPECT_NE(e.m_pCurrent->At(0, CGainOffset::kMono, CGainOffset::kEvenGain), 128);
  EXPECT_EQ(e.m_pCurrent->At(0, CGainOffset::kRed, CGainOffset::kEvenGain), 128);
}

TEST_F(BinGainOffsetTest, TheRawMeasurementScansOnceAStepAndMovesThePaperOnceAPass) {
  Describe(2, 255, 2);  // the colour pass only
  CCisBinGainOffsetCalibration e(&scanner);
  e.m_bContinuousScan = false;
  e.m_Sheet.m_WhitePatch.Set(true, 0.0, 10.0, 3.0, 2.0);  // its middle 4 inches down
  // The paper waits at the scan position (status 48); every pixel reads 120.
  Bytes status(21, 0);
  status[1] = 48;
  fake.SetReadData(0x80, 0, status);
  fake.SetReadBufferData(0x38, Bytes(64, 0x40));  // the values before the run
  // A constant 120 never reacts to the values, yet the run completes: the offsets fall to 1, the
  // gains rise to 255, and 120 lies within the final limits.
  ScanLines([](int, int, int, int) { return 120; }, 20);
  const std::size_t mark = CommandCount();
  ASSERT_EQ(e.DoCalibration(), 0);
  EXPECT_EQ(Loops(), 15);
  int scans = 0, raw = 0;
  std::vector<int> moves;
  // A scan is counted as raw when the first data byte of its command is 0xE0. Equal totals for
  // both counts show that no other kind of scan was started.
  for (const auto& c : CommandsFrom(mark)) {
    scans += c.cdb[0] == 0x1B;
    raw += c.cdb[0] == 0x1B && !c.data.empty() && c.data[0] == 0xE0;
    // The scan's own move to its window is a move by 0.
    const int position = c.cdb[2] << 16 | c.cdb[3] << 8 | c.cdb[4];
    if (c.cdb[0] == 0x31 && position != 0) moves.push_back(position);
  }
  // One raw scan a step, no continuous scan; the paper goes to the white patch's middle
  // once, at the start of the pass.
  EXPECT_EQ(scans, 15);
  EXPECT_EQ(raw, 15);
  // The patch starts at 3 inches and is 2 high, so its middle is at 4 inches, and 4 x 1200 = 4800.
  // A second entry would mean that a later step moved the paper again.
  EXPECT_EQ(moves, std::vector<int>{4800});
  // Every step measured what its raw scan brought, on both cameras.
  EXPECT_TRUE(log.Has("R 120/120  120/120  (5.0 OffsetMin)"));
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(e.m_Measure[c].average[k], 120.0) << c << k;
}

}  // namespace
