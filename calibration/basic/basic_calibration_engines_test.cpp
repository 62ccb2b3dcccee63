// The engines of this build as the basic calibration's steps see them through the
// factory: what each carries in from the task and hands back.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/basic/basic_calibration_engines.h"
#include "calibration/basic/basic_calibration_results.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/gain_offset.h"
#include "runtime/byte_order.h"
#include "testing/calibration_optics_model.h"
#include "testing/live_gain_offset_fixture.h"

namespace {

using qx::testing::WriteBufferCommand;

constexpr int kPixels = 1500;
constexpr int kDpi = 600;

class BasicEnginesTest : public qx::testing::LineScanTest {
 protected:
  basic_calibration::IBasicCalibrationEngines& engines = basic_calibration::DefaultEngines();
};

// A gray line of two cameras: CCD black (camera-relative 10..40) and dark dips (absolute
// first pixel, width of 4) at 5, white elsewhere.
struct DipLine {
  std::vector<int> dips;
  int operator()(int camera, int x, int) const {
    if (x >= 10 && x <= 40) return 5;
    const int p = camera * kPixels + x;
    for (int d : dips)
      if (p >= d && p < d + 4) return 5;
    return 200;
  }
};

TEST_F(BasicEnginesTest, TheStepwiseEngineMeasuresOnARawScanWhenTheRunAsksForNoContinuousScan) {
  // The paper waits at the scan position; the values before the run can be read.
  qx::testing::Bytes status(21, 0);
  status[1] = 48;
  fake.SetReadData(0x80, 0, status);
  fake.SetReadBufferData(0x38, qx::testing::Bytes(64, 0x40));
  // Two cameras of 600 pixels across 2 inches.
  qx::testing::Bytes c1(255, 0), c3(255, 0);
  c1[3] = c3[3] = 250;
  QX::PutBe32(&c1[4], 7);
  c1[8] = 1;
  c1[19] = 2;
  c1[66] = 80;
  QX::PutBe32(&c1[28], 2400);
  QX::PutBe32(&c3[8], 300);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  fake.SetReadData(0xFF, 2, {0x07, 0x08, 0x07, 0x08});
  for (const bool continuous : {true, false}) {
    SCOPED_TRACE(continuous);
    basic_calibration::GainOffsetRun run;
    run.continuousScan = continuous;
    auto engine = engines.CreateStepwiseGainOffset(&scanner, run);
    ASSERT_TRUE(engine);
    const std::size_t mark = CommandCount();
    engine->Run();  // the fake serves no lines: the first measurement ends the run
    int scans = 0, raw = 0;
    for (const auto& c : CommandsFrom(mark)) {
      scans += c.cdb[0] == 0x1B;
      raw += c.cdb[0] == 0x1B && !c.data.empty() && c.data[0] == 0xE0;
    }
    EXPECT_GT(scans, 0);
    EXPECT_EQ(raw > 0, !continuous);
    // Paper moves are enabled again only after a continuous scan.
    EXPECT_EQ(engine->PaperMove(), continuous);
  }
}

// The basic calibration runs the estimating engine once per CIS mode, in the mode it has
// selected for the pass: the engine measures that mode alone and leaves it selected, so
// that the mode's later steps measure and store the mode's own profiles. An engine that
// walked every mode itself left the last one it walked selected, and every mode's
// profiles were measured in it.
TEST_F(BasicEnginesTest, TheEstimatingEngineMeasuresTheSelectedCisModeAloneAndLeavesItSelected) {
  qx::testing::Bytes status(21, 0);
  status[1] = 48;  // the paper waits at the scan position
  fake.SetReadData(0x80, 0, status);
  // Two cameras of a CIS scanner of three modes (page 0xC1: bits of byte 125, the
  // resolutions from byte 135 on).
  const int modes[] = {300, 600, 1200};
  qx::testing::Bytes c1(255, 0), c3(255, 0);
  c1[3] = c3[3] = 250;
  QX::PutBe32(&c1[4], 7);
  c1[8] = 1;
  c1[19] = 2;
  c1[66] = 80;
  QX::PutBe32(&c1[24], 4096);  // the raw buffer the measurement reads into
  QX::PutBe32(&c1[28], 2400);
  c1[124] |= 1;
  for (int i = 0; i < 3; ++i) {
    c1[125] |= static_cast<std::uint8_t>(1u << i);
    QX::PutBe16(&c1[135 + 2 * i], static_cast<std::uint16_t>(modes[i]));
  }
  QX::PutBe32(&c3[8], 300);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  fake.SetReadData(0xFF, 2, {0x07, 0x08, 0x07, 0x08});
  ASSERT_EQ(scanner.Cis_Support_Multible_Modes_Count(), 3);
  // From the highest mode down, as the basic calibration goes.
  for (const int dpi : {1200, 600, 300}) {
    SCOPED_TRACE(dpi);
    ASSERT_EQ(scanner.Cis_SelectMode(dpi), 0);
    CGainOffset* estimate = nullptr;
    basic_calibration::GainOffsetRun run;
    run.slot = &estimate;
    auto engine = engines.CreateEstimatingGainOffset(&scanner, run);
    ASSERT_TRUE(engine);
    const std::size_t mark = CommandCount();
    engine->Run();  // the fake serves no lines: the first measurement ends the run
    int scans = 0, modeWrites = 0;
    for (const auto& c : CommandsFrom(mark)) {
      scans += c.cdb[0] == 0x1B;
      modeWrites += c.cdb[0] == 0x3B && c.cdb[2] == 0xE0;
    }
    EXPECT_GT(scans, 0) << "the mode was measured";
    EXPECT_EQ(scanner.m_uiXResolution, static_cast<std::uint32_t>(dpi)) << "the measurement's window";
    EXPECT_EQ(modeWrites, 0) << "the engine chose a mode of its own";
    EXPECT_EQ(scanner.m_iSelectedCisDpi, dpi);
    EXPECT_EQ(scanner.GetPhysicalResolution(), dpi);
    delete estimate;
  }
}

TEST_F(BasicEnginesTest, TheKPlateHandsOutItsPositionsAndSavesGivenOnes) {
  Describe(2, 12, {{1, kDpi}}, kDpi);
  Feed(false, kDpi, {kPixels, kPixels}, DipLine{{100, 150, 200}});
  auto found = engines.CreateKPlate(&scanner, 50.0, -1);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Find_Position(&scan, 0, 0), 0);
  EXPECT_EQ(found->m_iWhitePatchPosition[0], 45);
  EXPECT_EQ(found->m_iWhitePatchPosition[1], 200);
  // The task's K-plate setting is no channel: the lines are searched in the gray line.
  EXPECT_EQ(found->Find_Lines(&scan, 0, 0, -1), 0);

  // A later mode's detection gives the stored positions: they are what is saved.
  fake.SetReadBufferData(0x92, {0x01, 0x2C, 0x05, 0xDC, 0x00, 0x0A, 0x05, 0x78});
  auto scaled = engines.CreateKPlate(&scanner, 50.0, -1);
  const int given[4] = {100, 199, 2950, 2999};
  std::copy(std::begin(given), std::end(given), scaled->m_iWhitePatchPosition);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(scaled->Save_StartStop(&scan), 0);
  const auto sent = SentFrom(mark);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], WriteBufferCommand(0xEB, 0, {0x00, 0x02, 0x00, 0x64, 0x00, 0x64}));
  EXPECT_EQ(sent[2], WriteBufferCommand(0xEB, 0, {0x00, 0x04, 0x05, 0xAA, 0x00, 0x32}));
}

class LiveEngineTest : public BasicEnginesTest {
 protected:
  void SetUp() override {
    BasicEnginesTest::SetUp();
    auto layout = qx::testing::StandardCameraLayout(kPixels, kDpi);
    layout.ccdBlackFirst = 10;
    layout.ccdBlackEnd = 41;
    model = qx::testing::MakeOpticsModel({layout, layout}, 67);
    model->SetNoise(1.0);
    model->Attach(fake);
    model->FollowFrontEnd(true);
  }
  void NextLine() {
    const qx::testing::Bytes line = model->Line(true);
    Feed(true, kDpi, {kPixels, kPixels}, [&](int camera, int x, int colour) {
      return line[static_cast<std::size_t>(3 * (camera * kPixels + x) + colour)];
    });
  }
  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
};

TEST_F(LiveEngineTest, TheTaskSettingsReachTheCalibrationAndTheLevelsItsModeSlot) {
  // The light-profile level check after the analogue calibration, from the task's
  // settings: a highest allowed level of 254 passes the settled white (about 200), 150
  // fails both cameras. The levels land in the slot of mode index 1 only.
  struct Case {
    int maxLevel;
    int failedCameras;
  };
  for (const Case& c : {Case{254, 0}, Case{150, 3}}) {
    SCOPED_TRACE(c.maxLevel);
    CCamera::ResetGlobalCameraFailed();
    tBasicCalibrationSettings settings;
    settings.m_bCheckLightProfileLevelAfterAnalogCalibrationIsComplete = true;
    settings.m_iCheckLightProfileLevelNumberOfParts = 10;
    settings.m_iMinAllowedLightProfileLevelAfterAnalogCalibration = 50;
    settings.m_iMinAllowedLightProfileLevelAfterAnalogCalibrationAtEdges = 50;
    settings.m_iMaxAllowedLightProfileLevelAfterAnalogCalibration = c.maxLevel;
    CResults_BasicCalibration results;
    auto live = engines.CreateLiveGainOffset(&scanner, 12, &settings, &results, 50.0, 1);
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->HasLiveGainOffset());
    int calls = 0;
    bool done = false;
    while (calls < 5000 && !done) {
      NextLine();
      live->Do_LiveGainOffset(&scan);
      ++calls;
      done = live->PassCount() > 30 && live->LiveGainOffset_Done(&scan);
    }
    ASSERT_TRUE(done) << calls;
    EXPECT_TRUE(live->HasLiveGainOffset());
    EXPECT_EQ(results.m_iLightProfileLevelFailedCameras, c.failedCameras);
    for (int camera = 0; camera < 2; ++camera) {
      const int level = results.m_MaxProfileLevel[1].m_iMaxLevel[camera][1][0];
      EXPECT_GT(level, 150) << camera;
      EXPECT_LT(level, 230) << camera;
      EXPECT_LT(results.m_MaxProfileLevel[1].m_iRangeLow[camera][1][0],
                results.m_MaxProfileLevel[1].m_iRangeHigh[camera][1][0]);
      EXPECT_EQ(results.m_MaxProfileLevel[0].m_iMaxLevel[camera][1][0], 0);
    }
  }
}

}  // namespace
