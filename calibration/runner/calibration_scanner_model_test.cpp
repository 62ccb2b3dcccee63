// The calibration scanner model as a host meets it through the flat interface: its boot
// mode after a reboot ends on the model's clock, the paper moves with the host's commands,
// and what the host stores survives a close and reopen of the connection. In a continuous
// scan a standing camera sends its last line again, and only a standing one. The flat-bed
// family's calibration strip lies before its glass as the host's pre-line stage needs it.
// A CCD family's seams overlap by what a stored stitch value can say and leave the sheet's
// edges in its image areas, and its cameras' first pixels go through their odd gains, as
// the host's calibration of them takes it.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/gain_offset.h"
#include "testing/calibration_scanner_model.h"
#include "testing/calibration_scanner_model_alignment.h"
#include "testing/calibration_scanner_model_motors.h"
#include "testing/calibration_scanner_model_prelines.h"
#include "testing/calibration_scanner_model_ruler.h"
#include "testing/fake_calibration_flash.h"
#include "testing/calibration_model_fixture.h"
#include "testing/fake_clock.h"

namespace {

using qx::testing::CalibrationScannerModel;
using qx::testing::ModelSheet;

class CalibrationScannerModelTest : public qx::testing::CalibrationModelTest {
 protected:
  void SetUp() override {
    CalibrationModelTest::SetUp();
    OpenModel(28);
  }
  // Status bytes 0 (mode) and 1 (paper).
  std::vector<int> Status() {
    unsigned char status[32] = {};
    int got = 0;
    EXPECT_EQ(scanRead(kHandle, status, sizeof status, 0x80, 0, &got), 0);
    return {status[0], status[1]};
  }
};

TEST_F(CalibrationScannerModelTest, ARebootEndsOnTheModelsClock) {
  EXPECT_EQ(Status(), (std::vector<int>{4, 0x30}));
  unsigned char warm[5] = {0, 0, 0, 1, 1};  // leave the test mode: a warm reboot
  const std::int64_t before = clock.NowMs();
  ASSERT_EQ(scanSendDiagnostic(kHandle, warm, sizeof warm), 0);
  const int mode = Status()[0];
  // The library's own threads (the keep-alive) wait on this clock too and move it on: the
  // boot mode can be seen only while its 5 s have not passed by the time of the read.
  if (clock.NowMs() - before < 5000) {
    EXPECT_EQ(mode, 2);
  }
  EXPECT_EQ(model->Reboots(), 1);
  clock.Advance(5000);
  EXPECT_EQ(Status()[0], 4);
  EXPECT_FALSE(model->Booting());
}

TEST_F(CalibrationScannerModelTest, ThePaperMovesWithTheHostsCommands) {
  ASSERT_EQ(scanObjectPosition(kHandle, 0, 0), 0);  // to its end: ejected
  EXPECT_EQ(Status()[1], 0x10);
  EXPECT_EQ(model->PaperState(), CalibrationScannerModel::Paper::kEjected);
  ASSERT_EQ(scanObjectPosition(kHandle, 1, 0), 0);  // loaded again
  EXPECT_EQ(Status()[1], 0x30);
  EXPECT_EQ(model->Loads(), 1);
  EXPECT_EQ(model->Ejects(), 1);
  // With the feeder empty nothing loads.
  model->SetSheet(ModelSheet::kNone);
  EXPECT_NE(scanObjectPosition(kHandle, 1, 0), 0);
  EXPECT_EQ(Status()[1], 0x00);
}

TEST_F(CalibrationScannerModelTest, WhatTheHostStoresSurvivesACloseAndReopen) {
  // A setting never written reads as zeros; a written one as written, after a reopen.
  unsigned char read[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(scanReadBuffer(kHandle, read, 1, 0x19, 0, sizeof read), 0);
  EXPECT_EQ(std::vector<unsigned char>(read, read + 6), std::vector<unsigned char>(6, 0));
  unsigned char levels[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(scanWriteBuffer(kHandle, levels, 1, 0x19, 0, sizeof levels), 0);
  model->Flash().Set(2, {7, 8, 9});
  const auto before = model->Snapshot();

  ASSERT_EQ(scanCloseScanner(kHandle), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0);
  ASSERT_EQ(scanReadBuffer(kHandle, read, 1, 0x19, 0, sizeof read), 0);
  EXPECT_EQ(std::vector<unsigned char>(read, read + 6), std::vector<unsigned char>(levels, levels + 6));
  EXPECT_EQ(model->Snapshot(), before);
  EXPECT_EQ(model->Flash().Get(2), (qx::testing::Bytes{7, 8, 9}));
}

// The light profiles' store carries the calibration's time stamp, which the scanner then
// answers as its own: a reopen finds it equal to the special flash's header and leaves the
// header as the calibration wrote it.
TEST_F(CalibrationScannerModelTest, TheLightProfilesTimeStampIsTheScannersFromTheirStoreOn) {
  char stamp[32] = "16/12-2026 18:30:00";
  ASSERT_EQ(scanSend(kHandle, reinterpret_cast<unsigned char*>(stamp), sizeof stamp, 0xFD, 0x22), 0);
  unsigned char read[32] = {};
  int got = 0;
  ASSERT_EQ(scanRead(kHandle, read, sizeof read, 0xFD, 5, &got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(read), strnlen(reinterpret_cast<char*>(read), sizeof read)), stamp);
  const auto before = model->Snapshot();
  ASSERT_EQ(scanCloseScanner(kHandle), 0);
  ASSERT_EQ(scanOpenScanner(kHandle), 0);
  EXPECT_EQ(model->Snapshot(), before);
}

// Each seam of a CCD family overlaps by pixels a stored stitch value can say: at the top
// resolution the truth's overlap and what the left camera's lens stretch adds stay within
// one signed byte and within the design's stitch area; and the cameras' image areas, less
// the overlaps, still cover the scan width, so a scan processed with the stored stitch
// values has the sheet at both edges. Family 29's image areas cover its 42 inches to a few
// pixels and its stitch area is 250 pixels at 1,200 dpi: its seams overlapped by nearly
// that much, were measured beyond the legal range and stored cut short (986). Family 30's
// (60 inches) overlapped by 45 to 49 pixels at 600 dpi, and each later processed scan had
// 30 to 70 dark pixels at its edges, from beside the outer cameras' image areas.
TEST(CalibrationScannerModelTruth, EveryCcdSeamOverlapsByWhatAStoredStitchValueCanSay) {
  qx::testing::FakeClock clock;
  for (const int family : {28, 29, 30}) {
    SCOPED_TRACE(testing::Message() << "family " << family);
    const std::unique_ptr<CConfMgr> design(CreateConfMgrForFamily(family));
    ASSERT_NE(design, nullptr);
    const int top = design->m_iOpticalDpi;
    CalibrationScannerModel model(family, clock);
    const qx::testing::CalibrationScannerTruth& truth = model.Truth();
    ASSERT_EQ(truth.overlapPixels.size() + 1, truth.cameras.size());
    int covered = 0;
    for (std::size_t c = 0; c < truth.cameras.size(); ++c) covered += model.CameraImagePixels(static_cast<int>(c), 600);
    for (std::size_t s = 0; s < truth.overlapPixels.size(); ++s) {
      const double stitch = truth.overlapPixels[s] * top / 600.0 +
                            truth.cameras[s].lensStretch * model.CameraImagePixels(static_cast<int>(s), top);
      EXPECT_LE(std::abs(stitch), 127.0) << "seam " << s;
      EXPECT_LE(truth.overlapPixels[s], design->GetStitchArea(600)) << "seam " << s;
      covered -= truth.overlapPixels[s];
    }
    EXPECT_GE(covered, design->m_dMaxScanWidth * 600);
  }
}

// A Harlo camera read in sensor order (its 600 dpi gray mode) sends its first pixel through
// its odd gain, and every second one after it: the host's gain/offset loop of these
// scanners takes the phase so without learning it. With the odd gains high and the even
// ones low, the pixels at even places of each camera's part of the line are the bright
// ones. The model had them the other way round: the loop moved each gain against the
// other parity's level, and family 30's camera G ran out of loops (978).
class CalibrationScannerModelFrontEnd : public qx::testing::CalibrationModelTest,
                                        public ::testing::WithParamInterface<int> {};

TEST_P(CalibrationScannerModelFrontEnd, AHarloCamerasFirstPixelGoesThroughItsOddGain) {
  OpenModel(GetParam());
  CScanner scanner;
  scanner.SetScannerHandle(kHandle);
  ASSERT_EQ(scanner.CIS_SelectModeForDPI(600), 0);
  const int cameras = static_cast<int>(model->Truth().cameras.size());
  CGainOffset go(cameras);
  for (int c = 0; c < cameras; ++c) {
    go.At(c, CGainOffset::kMono, CGainOffset::kOddGain) = 100;
    go.At(c, CGainOffset::kMono, CGainOffset::kEvenGain) = 10;
    go.At(c, CGainOffset::kMono, CGainOffset::kOddOffset) = 64;
    go.At(c, CGainOffset::kMono, CGainOffset::kEvenOffset) = 64;
  }
  ASSERT_EQ(scanner.CIS_SetGainOffset(&go), 0);
  CContScan scan(&scanner);
  scan.m_iResolution = 600;
  ASSERT_EQ(scan.InitScan(kScanModeGray), 0);
  for (int i = 0; i < 100 && scan.m_Pic.m_iReceived == 0; ++i) ASSERT_EQ(scan.DoScan_2(), 0);
  ASSERT_GT(scan.m_Pic.m_iReceived, 0);
  const std::uint8_t* line = scan.GetBuffer(3);
  ASSERT_NE(line, nullptr);
  for (int c = 0; c < cameras; ++c) {
    // The middle of the camera's part, on the white paper.
    const int first = scan.m_Pic.PixSumCameras(c - 1);
    const int middle = first + (scan.m_Pic.PixSumCameras(c) - first) / 2 / 2 * 2;
    double odd = 0.0, even = 0.0;
    for (int k = 0; k < 200; k += 2) {
      odd += line[middle + k];
      even += line[middle + k + 1];
    }
    EXPECT_GT(odd, even + 100 * 30.0) << "camera " << c << ": " << odd / 100 << " against " << even / 100;
  }
  scan.StopScanning();
}

INSTANTIATE_TEST_SUITE_P(Harlo, CalibrationScannerModelFrontEnd, ::testing::Values(28, 29, 30));

// A camera sends its last line again only in a continuous scan, while its row, the line's
// size and the front end are what they were; a camera its motor moved, a new front end, a
// new line size or a new scan draw afresh.
TEST(ModelStandingCamerasTest, OnlyACameraWhoseRowAndFrontEndStandSendsItsLastLineAgain) {
  using qx::testing::ModelStandingCameras;
  const std::vector<double> slope{1.0, 2.0}, offset{4.0, 4.0};
  const double rows[8] = {1.0, 1.0, 1.0};
  const double moved[8] = {1.0, 1.0 + 1e-6, 1.0};
  std::array<bool, 8> none{}, all{}, allButB{};
  all.fill(true);
  allButB.fill(true);
  allButB[1] = false;
  struct Step {
    const char* what;
    bool continuous;
    bool moved;  // camera B's row moved
    std::size_t bytes;
    std::vector<double> slope;
    bool forget;
    std::array<bool, 8> standing;
  };
  const Step steps[] = {
      {"first line", true, false, 300, slope, false, none},
      {"same rows", true, false, 300, slope, false, all},
      {"camera B moved", true, true, 300, slope, false, allButB},
      {"standing again", true, true, 300, slope, false, all},
      {"front end changed", true, true, 300, {1.0, 3.0}, false, none},
      {"line size changed", true, true, 600, {1.0, 3.0}, false, none},
      {"a scan of a length", false, true, 600, {1.0, 3.0}, false, none},
      {"continuous again", true, true, 600, {1.0, 3.0}, false, none},
      {"a new scan", true, true, 600, {1.0, 3.0}, true, none},
  };
  ModelStandingCameras cameras;
  for (const Step& step : steps) {
    if (step.forget) cameras.Forget();
    EXPECT_EQ(cameras.Begin(step.continuous, step.moved ? moved : rows, step.bytes, step.slope, offset), step.standing)
        << step.what;
  }
}

// The ruler of a CIS sheet as the lens correction reads it: marks shorter than a tenth of
// an inch, centred a fifth of an inch above the alignment line's top, at the whole
// centimetres; the alignment's ticks at the middle of every centimetre stay as they are.
TEST(CalibrationScannerModelSheet, ACisSheetsRulerMarksStandShortAboveTheAlignmentLineBetweenItsTicks) {
  const qx::testing::ModelAlignmentMarks alignment = qx::testing::ModelAlignmentMarks::For(12);
  const qx::testing::ModelRuler ruler = qx::testing::ModelRuler::For(12);
  ASSERT_TRUE(alignment.Has());
  ASSERT_GT(ruler.markBottom, ruler.markTop);
  EXPECT_LT(ruler.markBottom - ruler.markTop, 0.1);
  EXPECT_NEAR((ruler.markTop + ruler.markBottom) / 2, alignment.lineTop - 0.2, 1e-9);
  const double row = (ruler.markTop + ruler.markBottom) / 2, pixel = 1.0 / 600, black = 0.03, paper = 0.9;
  const double cm = 1.0 / 2.54;
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(ruler.Darken(paper, black, k * cm - pixel / 2, row, pixel), black, 1e-9);
    EXPECT_EQ(ruler.Darken(paper, black, (k + 0.5) * cm - pixel / 2, row, pixel), paper);
    EXPECT_EQ(alignment.Darken(paper, black, k * cm - pixel / 2, row, pixel), paper);
    EXPECT_NEAR(alignment.Darken(paper, black, (k + 0.5) * cm - pixel / 2, row, pixel), black, 1e-9);
  }
  // Above and below the mark the paper shows.
  EXPECT_EQ(ruler.Darken(paper, black, cm - pixel / 2, ruler.markTop - pixel, pixel), paper);
  EXPECT_EQ(ruler.Darken(paper, black, cm - pixel / 2, ruler.markBottom, pixel), paper);
}

}  // namespace

// The flat-bed family's calibration strip as the host's pre-line stage needs it: its page
// gives the strip's distance before the scan start (and a length that holds it); a scan
// from the glass's top that is processed starts on it, a raw one or one further down does
// not; the reference pixels see bright, then black for more than the fifth of an inch that
// confirms a black area and the tenth past its start that the black level is measured
// over, ending half a millimetre before the glass (the first line the stage takes); other
// pixels see the bright frame. Families that calibrate otherwise have no strip.
TEST(CalibrationScannerModelPreLines, TheFlatBedsStripLiesBeforeItsGlassAsThePreLineStageFindsIt) {
  qx::testing::FakeClock clock;
  CalibrationScannerModel dellum(18, clock);
  const qx::testing::Bytes& page = dellum.Firmware().Page(0xC6);
  EXPECT_GE(page[3], 84);
  EXPECT_EQ(static_cast<std::int32_t>(page[84] << 24 | page[85] << 16 | page[86] << 8 | page[87]), -600);
  const qx::testing::ModelPreLineStrip strip = qx::testing::ModelPreLineStrip::For(dellum.Firmware().Model());
  ASSERT_TRUE(strip.Has());
  EXPECT_TRUE(strip.StartsOnStrip(0, 100, 0, 12000));
  EXPECT_FALSE(strip.StartsOnStrip(0, 255, 0, 12000));
  EXPECT_FALSE(strip.StartsOnStrip(0, 100, 1, 12000));
  EXPECT_FALSE(strip.StartsOnStrip(1200, 100, 0, 12000));
  EXPECT_FALSE(strip.StartsOnStrip(0, 100, 0, 0));
  EXPECT_NEAR(strip.kStartInch, -600 / 1200.0, 1e-12);

  using Strip = qx::testing::ModelPreLineStrip;
  const double bright = Strip::kBlackInch - Strip::kStartInch, black = Strip::kBlackEndInch - Strip::kBlackInch;
  EXPECT_GT(bright, 1.0 / 60 + 1.0 / 30);
  EXPECT_GT(black, 1.0 / 5);
  EXPECT_GT(black, 1.0 / 30 + 1.0 / 15);
  EXPECT_NEAR(-Strip::kBlackEndInch, 0.5 / 25.4, 1e-12);
  for (const double row : {Strip::kStartInch, Strip::kBlackInch - 0.01, Strip::kBlackEndInch, -0.001})
    EXPECT_EQ(strip.Reflectance(row, true), Strip::kBright) << row;
  for (const double row : {Strip::kBlackInch, Strip::kBlackEndInch - 0.001})
    EXPECT_EQ(strip.Reflectance(row, true), Strip::kBlack) << row;
  EXPECT_EQ(strip.Reflectance(Strip::kBlackInch, false), Strip::kBright);
  EXPECT_FALSE(strip.Reflectance(0.0, true));

  CalibrationScannerModel bilume(12, clock);
  EXPECT_FALSE(qx::testing::ModelPreLineStrip::For(bilume.Firmware().Model()).Has());
}
