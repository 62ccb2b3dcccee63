// The calibration scanner model as a host meets it through the flat interface: its boot
// mode after a reboot ends on the model's clock, the paper moves with the host's commands,
// and what the host stores survives a close and reopen of the connection. In a continuous
// scan a standing camera sends its last line again, and only a standing one. The flat-bed
// family's calibration strip lies before its glass as the host's pre-line stage needs it.
// A CCD family's seams overlap by what a stored stitch value can say and leave the sheet's
// edges in its image areas, and its cameras' first pixels go through their odd gains, as
// the host's calibration of them takes it. A CIS family's sheet lies under every image
// pixel of its cameras, and a Kowel's 1200 dpi mode shows its ticks a centimetre apart in
// every camera. A Miravo's cameras see the sheet at their sensor's wider pitch, which an
// uncalibrated host's engine corrects without a jump of the 45° lines. A host displays
// the model's own name, and a window block longer than the scanner says is refused. A band
// the model draws keeping its samples' levels from line to line is byte for byte the one
// it draws working every line out afresh.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/gain_offset.h"
#include "access/models/conf_mgr.h"
#include "command/set_window_parms.h"
#include "testing/calibration_scanner_model.h"
#include "testing/calibration_scanner_model_cis.h"
#include "testing/calibration_scanner_model_alignment.h"
#include "testing/calibration_scanner_model_motors.h"
#include "testing/calibration_scanner_model_prelines.h"
#include "testing/calibration_scanner_model_ruler.h"
#include "testing/fake_calibration_flash.h"
#include "testing/calibration_model_fixture.h"
#include "testing/fake_clock.h"
#include "testing/sheet_pictures.h"
#include "testing/software_scanner_firmware.h"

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

// The light buffer and the analogue gain/offset read back what the cameras work with:
// before any write their own values (the default currents; their gains and offsets as the
// words the front end follows), after a write at either offset what was written, so a host
// that keeps them before it changes them can give them back.
TEST_F(CalibrationScannerModelTest, TheLightBufferAndTheGainOffsetReadWhatTheCamerasUse) {
  std::vector<unsigned char> light(64, 0xFF);
  ASSERT_EQ(scanReadBuffer(kHandle, light.data(), 1, 0x18, 0, 64), 0);
  for (int k = 0; k < 3; ++k) EXPECT_GT(light[static_cast<std::size_t>(2 * k + 1)], 0) << "camera A colour " << k;
  const std::size_t bytes = model->Truth().cameras.size() * 32;
  std::vector<unsigned char> gains(bytes, 0xFF);
  ASSERT_EQ(scanReadBuffer(kHandle, gains.data(), 1, 0x38, 0, static_cast<unsigned>(bytes)), 0);
  for (std::size_t word = 0; word < bytes / 2; word += 2)  // offset and gain words alternate
    EXPECT_GT(gains[word] << 8 | gains[word + 1], 0) << "offset word " << word / 2;

  std::vector<unsigned char> stored(64, 0);
  stored[1] = 77;
  ASSERT_EQ(scanWriteBuffer(kHandle, stored.data(), 1, 0x18, 1, 64), 0);  // offset 1: stored
  ASSERT_EQ(scanReadBuffer(kHandle, light.data(), 1, 0x18, 0, 64), 0);
  EXPECT_EQ(light, stored);
  std::vector<unsigned char> written(bytes, 0);
  written[3] = 99;
  ASSERT_EQ(scanWriteBuffer(kHandle, written.data(), 1, 0x38, 0, static_cast<unsigned>(bytes)), 0);
  ASSERT_EQ(scanReadBuffer(kHandle, gains.data(), 1, 0x38, 0, static_cast<unsigned>(bytes)), 0);
  EXPECT_EQ(gains, written);
}

// The host names the scanner by the product its inquiry page says: the model's own, as the
// open's log names it, not the one product the simulation's page gives every model.
TEST_F(CalibrationScannerModelTest, AHostDisplaysTheModelsOwnName) {
  char text[64] = {};
  ASSERT_EQ(scanGetScannerNameToDisplay(kHandle, text, sizeof text), 0);
  EXPECT_EQ(std::string(text).substr(0, std::string(text).find(" (")), model->Firmware().Model().GetFamilyName())
      << text;
  EXPECT_EQ(std::string(text).substr(0, 5), "Harlo") << text;
}

// A host's window block may be as long as inquiry page 0xC1 byte 66 says, or shorter; a
// longer one (the descriptor with its rewind-lines and auto-move bytes) is refused with the
// check condition and the sense of an invalid parameter.
TEST_F(CalibrationScannerModelTest, AWindowBlockLongerThanTheInquiryPageSaysIsRefused) {
  unsigned char page[255] = {};
  ASSERT_EQ(scanInquiryPage(kHandle, page, sizeof page, 0xC1), 0);
  const int largest = page[66];
  ASSERT_EQ(largest, 81);
  struct Case {
    int length;
    int result;
    int sense;
  };
  for (const Case& c : {Case{largest, 0, 0}, Case{75, 0, 0}, Case{largest + 2, 2, 0x2602}}) {
    SCOPED_TRACE(c.length);
    // 300 dpi both ways, the scanner's whole width (page 0xC1 bytes 28 to 31, 1/1200 inch)
    // an inch long, 24-bit colour.
    nsTAVI::CSetWindowParms parms(static_cast<std::uint16_t>(c.length));
    parms.SetParm(nsTAVI::kWinResolutionBoth, 300);
    parms.SetParm(nsTAVI::kWinWidth, page[28] << 24 | page[29] << 16 | page[30] << 8 | page[31]);
    parms.SetParm(nsTAVI::kWinLength, 1200);
    parms.SetParm(nsTAVI::kWinImageComposition, 5);
    parms.SetParm(nsTAVI::kWinBitsPerPixel, 24);
    std::vector<unsigned char> block(parms.GetWindowBuffer(), parms.GetWindowBuffer() + c.length);
    const std::vector<unsigned char> sent = block;
    EXPECT_EQ(scanSetWindow(kHandle, block.data(), static_cast<unsigned short>(block.size())), c.result);
    if (c.result != 0) {
      EXPECT_EQ(scanGetLastAsc(kHandle), c.sense);
    }
    EXPECT_EQ(block, sent);
  }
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

// The alignment's horizontal line as a moving sheet shows it: a pixel collects its light
// while a line's height of the sheet passes, so a row that the line's edge crosses is dark
// by the part of that height the line covers, and a picture's line centre falls between
// rows where the cameras' delays put it (a point taken per row showed whole rows only).
TEST(CalibrationScannerModelSheet, TheAlignmentLinesEdgesDarkenTheRowsTheyCrossByTheirShare) {
  const qx::testing::ModelAlignmentMarks alignment = qx::testing::ModelAlignmentMarks::For(12);
  ASSERT_TRUE(alignment.Has());
  const double pixel = 1.0 / 1200, swept = 1.0 / 300, black = 0.03, paper = 0.9, x = 1.0;
  struct tRow {
    double top;    // the row's top, inches down the sheet
    double share;  // of the swept height the line covers
  };
  const tRow rows[] = {
      {alignment.lineTop - swept, 0.0},          // ends where the line begins
      {alignment.lineTop - swept * 3 / 4, 0.25},  // the line's top edge crosses it
      {alignment.lineTop - swept / 4, 0.75},
      {alignment.lineTop + swept, 1.0},          // inside the line
      {alignment.lineBottom - swept / 2, 0.5},   // the bottom edge crosses it
      {alignment.lineBottom, 0.0},
  };
  for (const tRow& row : rows) {
    SCOPED_TRACE(row.share);
    EXPECT_NEAR(alignment.Darken(paper, black, x, row.top, pixel, swept), paper + (black - paper) * row.share, 1e-9);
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
    EXPECT_EQ(alignment.Darken(paper, black, k * cm - pixel / 2, row, pixel, pixel), paper);
    EXPECT_NEAR(alignment.Darken(paper, black, (k + 0.5) * cm - pixel / 2, row, pixel, pixel), black, 1e-9);
  }
  // Above and below the mark the paper shows.
  EXPECT_EQ(ruler.Darken(paper, black, cm - pixel / 2, ruler.markTop - pixel, pixel), paper);
  EXPECT_EQ(ruler.Darken(paper, black, cm - pixel / 2, ruler.markBottom, pixel), paper);
}

// A CIS family's cameras image past its scan width (their image areas side by side reach
// 0.02 to 0.62 inch beyond each edge), and the basic calibration measures every image
// pixel's offset on the sheet's black area: the sheet lies under the first camera's first
// image pixel and the last camera's last at every resolution the design lays out. Past a
// sheet only as wide as the scan width those pixels saw blank paper in the black area's
// rows, an offset as high as their white and so a saturated gain: families 13, 24, 25, 26
// and 27 ended their basic calibration with error 305.
TEST(CalibrationScannerModelSheet, ACisFamilysSheetLiesUnderEveryImagePixelOfItsCameras) {
  qx::testing::FakeClock clock;
  int families = 0;
  for (int family = 0; family < 64; ++family) {
    if (!qx::testing::CalibrationScannerModelKnows(family) || qx::testing::ModelCisScannerType(family) == 0) continue;
    SCOPED_TRACE(family);
    ++families;
    const CalibrationScannerModel model(family, clock);
    const std::unique_ptr<CConfMgr> design(CreateConfMgrForFamily(family));
    const int last = design->m_ucNrCam - 1;
    int layouts = 0;
    for (const int dpi : {300, 600, 1200}) {
      int first = 0, end = 0, count = 0, lastFirst = 0, lastEnd = 0;
      if (!design->GetAreaLayout(dpi, 0, eIM, &first, &end, &count) ||
          !design->GetAreaLayout(dpi, last, eIM, &lastFirst, &lastEnd, &count))
        continue;
      ++layouts;
      EXPECT_TRUE(model.SeesTheSheet(0, first, dpi)) << dpi << " dpi, camera A's pixel " << first;
      EXPECT_TRUE(model.SeesTheSheet(last, lastEnd, dpi)) << dpi << " dpi, the last camera's pixel " << lastEnd;
    }
    EXPECT_GT(layouts, 0);
  }
  EXPECT_EQ(families, 12);
}

// The model of the family the test is given, on a paced clock.
class PacedModelTest : public qx::testing::CalibrationModelTest, public ::testing::WithParamInterface<int> {
 protected:
  // The band's reads wait for the model's lines on a clock that only this thread's waits
  // move on, as a whole run's do (on the instant clock a read ended with 2, sense 0, in one
  // scan of some twenty; none in thirty on this one).
  void SetUp() override {
    CalibrationModelTest::SetUp();
    m_driving.emplace(m_runClock);
    OpenModel(GetParam());
  }
  void TearDown() override {
    CalibrationModelTest::TearDown();
    m_driving.reset();
  }
  QX::IClock& RunClock() override { return m_runClock; }
  qx::testing::PacedClock m_runClock{20};
  std::optional<qx::testing::PacedClock::Driving> m_driving;
};

// A Kowel scans 600 dpi at most: its 1200 dpi mode's lines carry every other pixel, and the
// host's engine scales them back up. Each pixel it sends sees the sheet as a 600 dpi pixel
// does, so in a 1200 dpi picture the alignment's ticks stand a centimetre apart within
// every camera to a fraction of a pixel, as the alignment task's stitch measurement takes
// them. Pixels that each saw a 1200 dpi pixel's width put the ticks' edges on whole pixels
// of the sent line: camera C of family 25 showed 472.0 pixels a centimetre against 472.44,
// and the task stored seam B|C a pixel wide.
class CalibrationScannerModelKowel : public PacedModelTest {};

TEST_P(CalibrationScannerModelKowel, TheAlignmentTicksStandACentimetreApartInEveryCameraAt1200Dpi) {
  constexpr int kDpi = 1200;
  constexpr unsigned char kModeBuffer = 0xE0;  // the CIS mode's resolution, 2 bytes big-endian
  const qx::testing::ModelAlignmentMarks alignment = qx::testing::ModelAlignmentMarks::For(GetParam());
  const qx::testing::ModelRuler ruler = qx::testing::ModelRuler::For(GetParam());
  ASSERT_TRUE(alignment.Has());
  ASSERT_GT(ruler.markTop, alignment.tickTop + 0.02);
  // The ticks' upper part, above the ruler's marks between them.
  const double top = alignment.tickTop + 0.01, height = ruler.markTop - 0.01 - top;
  // The 1200 dpi mode, as the calibration selects it for the alignment task's scan.
  unsigned char mode[2] = {kDpi >> 8, kDpi & 0xFF};
  ASSERT_EQ(scanWriteBuffer(kHandle, mode, 1, kModeBuffer, 0, sizeof mode), 0);
  std::string error;
  const qx::testing::SheetBand band = qx::testing::ScanSheetBand(kHandle, kDpi, top, height, error);
  ASSERT_GT(band.picture.width, 0) << error;
  const std::vector<double> ticks = qx::testing::MarkCentres(band.picture, 0, band.picture.height);
  const std::vector<double> joins = model->JoinsInch();
  const auto& cameras = model->Truth().cameras;
  // A spacing is one camera's when no join lies within a fifth of an inch of its ticks.
  // Its distance from the camera's centimetre: a third of a pixel at most near a chip gap,
  // a tenth of one on average (1200 dpi pixels that each saw a 1200 dpi pixel's width:
  // 0.64 at most, 0.35 on average in cameras A, C and E).
  constexpr double kGuardInch = 0.2;
  constexpr double kTickPx = 0.4;
  int measured = 0;
  double worst = 0.0;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    const double from = ticks[i - 1] / kDpi, to = ticks[i] / kDpi;
    if (std::any_of(joins.begin(), joins.end(), [&](double j) { return to > j - kGuardInch && from < j + kGuardInch; }))
      continue;
    const std::size_t camera =
        static_cast<std::size_t>(std::count_if(joins.begin(), joins.end(), [&](double j) { return j < from; }));
    ASSERT_LT(camera, cameras.size());
    const double pitch = kDpi / 2.54 / (1.0 + cameras[camera].lensStretch);
    const double off = ticks[i] - ticks[i - 1] - pitch;
    worst = std::max(worst, std::fabs(off));
    EXPECT_NEAR(off, 0.0, kTickPx) << "camera " << static_cast<char>('A' + camera) << ", the ticks at "
                                   << ticks[i - 1] << " and " << ticks[i];
    ++measured;
  }
  // Every camera shows a few centimetres away from its joins.
  EXPECT_GT(measured, 4 * static_cast<int>(cameras.size()));
  RecordProperty("worst_tick_spacing_px", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Families, CalibrationScannerModelKowel, ::testing::Values(24, 25, 26));

// The model keeps a sample's level before its noise from the line before while the
// camera sees what it saw then (the same rows of the sheet and the colour target, no mark
// across it). A band across a Kowel's alignment marks and a band across a Harlo's colour
// target, whose rows are finer than the sheet's, come out byte for byte as with every
// line drawn afresh.
class CalibrationScannerModelKeptLevels : public PacedModelTest {};

TEST_P(CalibrationScannerModelKeptLevels, ABandIsByteForByteAsWithEveryLineDrawnAfresh) {
  constexpr int kDpi = 300;
  double half = 0.0;
  const std::vector<std::array<double, 2>> patches = model->GrayPatchesInch(half);
  const qx::testing::ModelAlignmentMarks alignment = qx::testing::ModelAlignmentMarks::For(GetParam());
  // 0.3 inch: rows of the target, or the ticks' upper edge with rows above it.
  constexpr double kHeight = 0.3;
  double top = 0.0;
  if (!patches.empty()) {
    top = patches.front()[1] - kHeight / 2;
  } else {
    ASSERT_TRUE(alignment.Has());
    top = alignment.tickTop - 0.05;
  }
  std::string error;
  const qx::testing::SheetBand kept = qx::testing::ScanSheetBand(kHandle, kDpi, top, kHeight, error);
  ASSERT_GT(kept.picture.width, 0) << error;
  model->DrawEveryLineAfresh(true);
  const qx::testing::SheetBand afresh = qx::testing::ScanSheetBand(kHandle, kDpi, top, kHeight, error);
  ASSERT_GT(afresh.picture.width, 0) << error;
  ASSERT_EQ(kept.picture.pixels.size(), afresh.picture.pixels.size());
  const auto differ =
      std::mismatch(kept.picture.pixels.begin(), kept.picture.pixels.end(), afresh.picture.pixels.begin());
  EXPECT_TRUE(differ.first == kept.picture.pixels.end())
      << "first difference at byte " << differ.first - kept.picture.pixels.begin() << " of "
      << kept.picture.pixels.size() << " (" << kept.picture.width << " pixels a line)";
}

INSTANTIATE_TEST_SUITE_P(Families, CalibrationScannerModelKeptLevels, ::testing::Values(24, 28));

// A contact sensor of the first scanner type (families 15 and 16) has its pixels a little
// further apart than its resolution says: the host's engine puts that type's sensor
// correction (0.157 %) back as whole pixels along each camera's line, about one every 640
// at 600 dpi, calibrated or not. The model's cameras see the sheet as such a sensor does,
// so an uncalibrated host's 600 dpi picture keeps the sheet's scale within every camera
// (the alignment's ticks a centimetre apart over a camera's width) and its 45° lines go on
// without a whole-pixel jump (each inserted pixel fills what the sensor's drift took).
// Drawn at the resolution's own pitch, the ticks stood 236.6 px a centimetre and the 45°
// lines jumped by a pixel wherever the engine inserted one (41 places across family 16's
// sheet, 31 across family 15's; gone with the correction switched off, SEND 0x83/0). A
// sensor of another type gets no correction and its cameras no stretch (the Kowels'
// ticks above).
class CalibrationScannerModelSensorScale : public PacedModelTest {};

TEST_P(CalibrationScannerModelSensorScale, AnUncalibratedHostsPictureKeepsTheSheetsScaleAndHasNoJumps) {
  constexpr int kDpi = 600;
  constexpr double kCentimetrePx = kDpi / 2.54;
  // The mean spacing over a camera's ticks (some 14 cm): the sensor's correction is 0.37 px
  // a centimetre; the engine's whole pixels leave each tick within half a pixel of its place.
  constexpr double kPitchPx = 0.12;
  constexpr double kGuardInch = 0.2;
  const qx::testing::ModelAlignmentMarks alignment = qx::testing::ModelAlignmentMarks::For(GetParam());
  const qx::testing::ModelRuler ruler = qx::testing::ModelRuler::For(GetParam());
  ASSERT_TRUE(alignment.Has());
  const double top = alignment.tickTop + 0.01, height = ruler.markTop - 0.01 - top;
  std::string error;
  const qx::testing::SheetBand band = qx::testing::ScanSheetBand(kHandle, kDpi, top, height, error);
  ASSERT_GT(band.picture.width, 0) << error;
  const std::vector<double> ticks = qx::testing::MarkCentres(band.picture, 0, band.picture.height);
  const std::vector<double> joins = model->JoinsInch();
  std::ostringstream pitches;
  for (std::size_t camera = 0; camera <= joins.size(); ++camera) {
    const double from = camera == 0 ? 0.0 : joins[camera - 1] + kGuardInch;
    const double to = camera == joins.size() ? band.picture.width / double{kDpi} : joins[camera] - kGuardInch;
    std::vector<double> own;
    for (const double tick : ticks)
      if (tick / kDpi > from && tick / kDpi < to) own.push_back(tick);
    ASSERT_GE(own.size(), 5u) << "camera " << static_cast<char>('A' + camera);
    const double span = own.back() - own.front();
    const double pitch = span / std::round(span / kCentimetrePx);
    pitches << static_cast<char>('A' + camera) << " " << pitch << " ";
    EXPECT_NEAR(pitch, kCentimetrePx, kPitchPx) << "camera " << static_cast<char>('A' + camera) << ", "
                                                << own.size() << " ticks";
  }
  RecordProperty("tick_pitch_px", pitches.str());
  // The 45° lines at 600 dpi, measured as the whole runs measure a host's pictures.
  qx::testing::SheetPictureFigures figures;
  ASSERT_TRUE(qx::testing::MeasureSheetPictures(kHandle, *model, 300, kDpi, {}, figures, error)) << error;
  RecordProperty("pictures", qx::testing::DescribeSheetPictures(figures));
  EXPECT_TRUE(figures.jumpsAwayPx.empty()) << qx::testing::DescribeSheetPictures(figures) << pitches.str();
}

INSTANTIATE_TEST_SUITE_P(Families, CalibrationScannerModelSensorScale, ::testing::Values(15, 16));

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
