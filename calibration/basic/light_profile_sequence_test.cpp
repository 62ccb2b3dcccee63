#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/basic_calibration_fixture.h"
#include "testing/calibration_optics_model.h"
#include "testing/calibration_sheet_areas.h"

namespace {

using qx::testing::BasicCalibrationTest;
using qx::testing::BasicScannerDescription;
using qx::testing::Bytes;
using qx::testing::CalibrationSheetAreas;
using qx::testing::OpticsCameraLayout;
using qx::testing::SheetDefect;
using qx::testing::SheetDefectKind;

constexpr int kPixels = 200;

// A sheet-fed CCD scanner of one camera, or a CIS software scanner of two (the one that
// sums its black area with dust reduction over the sub-segment layout).
BasicScannerDescription Scanner(bool cis) {
  BasicScannerDescription d;
  d.kind = cis ? 7 : 1;
  d.pixels = cis ? std::vector<int>{kPixels, kPixels} : std::vector<int>{kPixels};
  d.resolution = 300;
  d.multiModeFirmware = cis;
  if (cis) d.modeDpi = {300};
  d.bufferSize = 3 * kPixels * static_cast<int>(d.pixels.size()) * 50;  // 50 lines a chunk
  return d;
}

// The white area from 7.5 in for 3 in, the black area after it: the classic main window
// (from 8.0 in at 300 dpi) starts in the white.
std::shared_ptr<CalibrationSheetAreas> Sheet(std::vector<SheetDefect> defects = {}) {
  auto sheet = std::make_shared<CalibrationSheetAreas>(CalibrationSheetAreas::WhiteThenBlack(7.5, 3.0, 6.0));
  sheet->defects = std::move(defects);
  return sheet;
}

// The basic calibration's light-profile half on a scanner whose image comes from the
// optics model reading the calibration sheet.
class LightProfileSequenceTest : public BasicCalibrationTest {
 protected:
  void Attach(const BasicScannerDescription& d, std::shared_ptr<const CalibrationSheetAreas> sheet) {
    Describe(d);
    std::vector<OpticsCameraLayout> cameras;
    for (int n : d.pixels) {
      OpticsCameraLayout l;
      l.pixels = l.usableEnd = n;
      cameras.push_back(l);
    }
    model = qx::testing::MakeOpticsModel(cameras, 7);
    model->SetNoise(0.5);
    model->SetSheet(std::move(sheet));
    model->SetCameraCountsInBytes(true);
    model->Attach(fake);
  }
  // Runs the sequence with the light profiles only, by the classic area scan.
  int Run(tPCABC_ThreadRecord& record) {
    object = std::make_unique<CPCAidedBasicCalibration>(&scanner, ePROGRAM_Default,
                                                        basic_calibration::DefaultEngines(), clock);
    std::snprintf(object->m_szProgramPath, sizeof object->m_szProgramPath, "%s/", folder.c_str());
    object->m_pSettings = &settings;
    object->m_pResults = &results;
    settings.m_bDoLightProfileCalibrationOnly = true;
    settings.m_iLightProfileMethod = 0;
    record.m_pObject = object.get();
    mark = CommandCount();
    return CPCAidedBasicCalibration::Thread_DoBasicCalibration(&record);
  }
  // The profile of this kind and colour code as written, camera after camera.
  Bytes Written(int kind, int code) const {
    std::vector<Bytes> cameras(8);
    for (const auto& c : CommandsFrom(mark))
      if (c.cdb[0] == 0x3B && c.cdb[2] == 0x3A && c.cdb[3] == kind && c.cdb[5] == code && c.cdb[4] < 8) cameras[c.cdb[4]] = c.data;
    Bytes out;
    for (const Bytes& b : cameras) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  std::shared_ptr<qx::testing::CalibrationOpticsModel> model;
  std::unique_ptr<CPCAidedBasicCalibration> object;
  tBasicCalibrationSettings settings;
  CResults_BasicCalibration results;
  std::size_t mark = 0;
};

TEST_F(LightProfileSequenceTest, TheAreasAreReadAndEveryProfileWritten) {
  // The model's white area reads 0.9 x 220.5 + 4 = 202 and its black 0.03 x 220.5 + 4 = 11:
  // flat profiles of the white level less the offset's share.
  for (const bool cis : {false, true}) {
    SCOPED_TRACE(cis ? "CIS" : "CCD");
    const BasicScannerDescription d = Scanner(cis);
    Attach(d, Sheet());
    if (cis)
      fake.SetReadBufferData(231, qx::testing::SubsegmentLayoutReply({{100, 100}, {100, 100}}, 1, 2));
    tPCABC_ThreadRecord record;
    EXPECT_EQ(Run(record), 0);
    EXPECT_EQ(record.m_iFailedStep, 0);
    EXPECT_EQ(record.m_iResult, 0);
    EXPECT_FALSE(record.m_bRunning);
    EXPECT_FALSE(object->m_bCalibrationFailed);
    EXPECT_GE(object->m_iCountLine_White_RGB, 300);  // one inch at least
    EXPECT_GE(object->m_iCountLine_Black_RGB, 300);
    EXPECT_EQ(object->m_iSubsegmentCount, cis ? 2 : -1);
    const std::size_t T = static_cast<std::size_t>(kPixels) * d.pixels.size();
    for (int code : {0, 1, 2, 3}) {
      SCOPED_TRACE(code);
      const Bytes white = Written(0, code), offset = Written(2, code);
      ASSERT_EQ(white.size(), T);
      ASSERT_EQ(offset.size(), T);
      const auto [wLow, wHigh] = std::minmax_element(white.begin(), white.end());
      EXPECT_GE(*wLow, 195);
      EXPECT_LE(*wHigh, 205);
      EXPECT_LE(*wHigh - *wLow, 2);
      // Black above the sheet's black level: a negative offset, the same for every pixel.
      const auto [oLow, oHigh] = std::minmax_element(offset.begin(), offset.end());
      EXPECT_GE(*oLow, 0x80);
      EXPECT_LE(*oHigh - *oLow, 2);
    }
    EXPECT_TRUE(Logged("SaveBuffersAsLightProfiles DONE"));
  }
}

TEST_F(LightProfileSequenceTest, DustInTheBlackAreaIsTakenOutAlongTheServedLayout) {
  // A bright speck on column 150 over the black area: with the layout the dust walk
  // replaces it by its neighbours; without one the lines are summed plainly. (The fake
  // keeps a buffer once set: the run without the layout comes first.)
  for (const bool layout : {false, true}) {
    SCOPED_TRACE(layout);
    Attach(Scanner(true), Sheet({{SheetDefectKind::kDust, 150, 1, 10.5, 6.0, 0, 20.0}}));
    if (layout) fake.SetReadBufferData(231, qx::testing::SubsegmentLayoutReply({{100, 100}, {100, 100}}, 1, 2));
    tPCABC_ThreadRecord record;
    EXPECT_EQ(Run(record), 0);
    const Bytes offset = Written(2, 0);
    ASSERT_EQ(offset.size(), 2u * kPixels);
    const int neighbour = offset[140], dusty = offset[150];
    if (layout) {
      EXPECT_LE(std::abs(dusty - neighbour), 1);
    } else {
      EXPECT_GT(std::abs(dusty - neighbour), 10);
    }
  }
}

}  // namespace
