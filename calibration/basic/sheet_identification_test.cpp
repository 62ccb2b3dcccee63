/*
 * Runs the sheet identification against a scripted scanner and checks the scan window, the
 * references, the log and the commands sent. In the fixture tests the inquiry pages describe a
 * scanner model, the paper status lets the scan start, and a picture built in memory is handed out
 * as scan lines; all three must be in place before a scanning run. A derived fixture draws a bar
 * field and a black area into that picture, so scan, corner search, decoding and reference
 * conversion run as one chain. The remaining tests put a picture straight into m_Pic and call
 * single steps, and the last fixture test goes through the thread body and its record.
 */
#include "calibration/basic/pc_aided_basic_calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_scanner.h"
#include "command/scanner_records.h"
#include "runtime/byte_order.h"
#include "testing/bar_code_sheet.h"
#include "testing/calibration_log_capture.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/scan_page_sequence.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::ScanPageSequence;
using qx::testing::TempDir;
namespace fs = std::filesystem;

// One camera of the window's width; the scan's line bytes.
class CameraSettings : public IScanSettings {
 public:
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return 1; }
  int CIS_SelectModeForDPI(CScanner&, int) override { return 0; }
  int Use_CFC(CScanner&, bool, int) override { return 0; }
  int SetAdjustedWhitePoint_255(CScanner&, int, int, int, int, int, int, bool) override { return 0; }
  // The first camera carries the whole line and the others report 0, so the camera widths add up
  // to exactly the line bytes that Page() announces.
  int GetCameraPixels(CScanner&, int* out, int count) override {
    for (int i = 0; i < count; ++i) out[i] = i == 0 ? lineBytes : 0;
    return 0;
  }
  int GetPhysicalResolution(CScanner&) override { return 600; }
  // 1600 is an 8 inch window at 200 pixels an inch with one byte a pixel; Page() overwrites it
  // with the figure for its picture.
  int lineBytes = 1600;
};

// The scanner of a test: its inquiry pages.
struct Model {
  // In inches; Describe() stores it in 1/1200 inch, so 24.0 becomes 28800.
  double widthInch = 24.0;
  int kind = 1;        // page 0xC1 int32 at 4: 3 flat-bed, 7 CIS, 8 flat-bed CIS
  int family = 0;      // page 0xC1 byte 128
  int cameras = 1;
  char byte41 = 0;     // page 0xC0 byte 0x41
  bool flash2 = false; // page 0xC1 byte 124 bit 0
};

// Holds a scanner with paper in it and an identification wired to it. SetUp() supplies no page, so
// a test that gets as far as scanning has to call Page() or BlankPage() first.
class SheetIdentificationTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    scanner.m_bNoPaperHandling = true;
    Describe(Model{});
    PaperStatus(0x30);
    ident.m_ptrScanner = &scanner;
    // The identification's own switches as these tests take them: no saved pictures, no
    // native colour, no black offset.
    ident.m_bSaveLightProfileFiles = false;
    ident.m_bSheetOption1 = false;
    ident.m_bSheetState[2] = false;
    // The scan object is made here so that its settings can be replaced by the fixture's; the line
    // bytes it asks for then follow the picture under test.
    ident.m_pScan = std::make_unique<CScan>(clock);
    ident.m_pScan->m_pSettings = &settings;
    // The code appends bare file names to the program path, as with BarLines.tif, so the path has
    // to end in a slash.
    program = dir.Path().string() + "/";
    std::snprintf(ident.m_szProgramPath, sizeof ident.m_szProgramPath, "%s", program.c_str());
  }
  // Builds the three pages from zero and replaces them whole, so nothing of an earlier model
  // survives when a test loops over several models.
  void Describe(const Model& m) {
    Bytes c0(255, 0), c1(255, 0), c3(255, 0);
    for (Bytes* page : {&c0, &c1, &c3}) (*page)[3] = 250;
    QX::PutBe32(&c0[191], 0x80000000u);  // no motor: the paper is not moved
    c0[0x41] = static_cast<std::uint8_t>(m.byte41);
    QX::PutBe32(&c1[4], static_cast<std::uint32_t>(m.kind));
    c1[8] = 1;  // colour
    c1[19] = static_cast<std::uint8_t>(m.cameras);
    QX::PutBe32(&c1[24], 65536);
    QX::PutBe32(&c1[28], static_cast<std::uint32_t>(std::lround(m.widthInch * 1200)));
    c1[124] = m.flash2 ? 1 : 0;
    c1[128] = static_cast<std::uint8_t>(m.family);
    QX::PutBe32(&c3[8], 600);
    scanner.m_InquiryPages.SetBuffer(0xC0, c0);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  }
  // Sets the canned answer to the status read. Media 0x30 stands for paper present and 0x00 for
  // none; mode 4 is the usual state, and the thread test passes 6 for test mode.
  void PaperStatus(int media, int mode = 4) {
    Bytes status(21, 0);
    status[0] = static_cast<std::uint8_t>(mode);
    status[nsTAVI::kStatusMedia] = static_cast<std::uint8_t>(media);
    fake.SetReadData(0x80, 0, status);
  }
  // The picture the scanner sends, line by line.
  void Page(const CPicture& picture) {
    // The same line length goes to the camera settings, to the scanner's line reply and to the
    // page source, and the three must agree. A 2400 pixel RGB line, for example, is 7200 bytes in
    // each of them.
    const int lineBytes = picture.m_iWidth * picture.BytePerPixel();
    settings.lineBytes = lineBytes;
    Bytes line(16, 0);
    // The length travels as 16 bits, so a test picture has to stay below 65536 bytes a line.
    QX::PutBe16(&line[0], static_cast<std::uint16_t>(lineBytes));
    fake.SetReadData(0xFF, 2, line);
    // The pixels are copied into the source, which lets BlankPage() and Render() pass a local
    // picture that is gone before the scan starts.
    source = std::make_shared<ScanPageSequence>(
        std::vector<Bytes>{Bytes(picture.Data(), picture.Data() + picture.m_iLength)}, static_cast<std::size_t>(lineBytes));
    fake.SetScanSource(source);
  }
  // Returns void because ASSERT_TRUE needs that. A failure there leaves this helper but not the
  // calling test.
  void BlankPage(int width, int lines, bool rgb = false) {
    CPicture page;
    ASSERT_TRUE(page.MakePic(200, width, lines, rgb ? PIC_RGB : PIC_GRAY, 230, 230, 230));
    Page(page);
  }
  int Identify() {
    // The identification writes the type only after the picture has passed its checks, so a value
    // left from an earlier run would look like a success.
    type = ORM_CALIBRATION_SHEET_UNDEFINED;
    return ident.IdentifySheet(type);
  }

  qx::testing::CalibrationLogCapture log;
  TempDir dir;
  std::string program;
  CScanner scanner{clock};
  CameraSettings settings;
  // Declared after scanner and settings because it holds pointers to both: they are built before
  // it and destroyed after it.
  CPCAidedBasicCalibration ident{&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock};
  std::shared_ptr<ScanPageSequence> source;
  PCABC_SheetType type = ORM_CALIBRATION_SHEET_UNDEFINED;
};

TEST_F(SheetIdentificationTest, ScanWindowByScanner) {
  // Position and size are in inches and are compared in 1/1200 inch, so x 16.0 is expected as
  // 19200 and the short scan's height of 8.25 as 9900. On the 24-inch models the window is the
  // right-hand 8 inches, 24 - 8 = 16.
  struct Case {
    const char* name;
    Model model;
    bool option2;
    double barCodeY;  // < 0: no bar-code patch
    double x, y, width, height;
    int dpi;
    ScanModeType mode;
  } cases[] = {
      {"24-inch", {}, false, -1, 16.0, 1.0, 8.0, 16.0, 200, kScanModeGray},
      {"short scan", {}, true, -1, 16.0, 1.0, 8.0, 8.25, 200, kScanModeGray},
      {"flat-bed", {.kind = 3}, false, -1, 16.0, 1.5, 8.0, 16.0, 200, kScanModeGray},
      {"miravo", {.family = 15}, false, -1, 16.0, 1.0, 8.0, 16.0, 300, kScanModeColor},
      {"CIS", {.kind = 7}, false, -1, 16.0, 0.5, 8.0, 16.0, 200, kScanModeGray},
      {"CIS with bar-code patch", {.kind = 7}, false, 2.25, 16.0, 2.25, 8.0, 16.0, 200, kScanModeGray},
      {"6-camera CIS, p", {.widthInch = 36, .kind = 7, .cameras = 6, .byte41 = 'p'}, false, -1, 24.0, 0.5, 7.0, 16.0,
       200, kScanModeGray},
      {"6-camera CIS", {.widthInch = 36, .kind = 7, .cameras = 6, .byte41 = 'R'}, false, -1, 24.0, 0.5, 6.0, 16.0, 200,
       kScanModeGray},
      {"6-camera CIS of a family", {.widthInch = 36, .kind = 7, .family = 12, .cameras = 6, .byte41 = 'p'}, false, -1,
       28.0, 0.5, 8.0, 16.0, 200, kScanModeGray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Describe(c.model);
    ident.m_bSheetOption2 = c.option2;
    // A negative y switches the patch off. With the patch on, its y becomes the top of the window:
    // 2.25 instead of the 0.5 of the plain CIS case.
    ident.m_SheetLayout.m_BarCode.Set(c.barCodeY >= 0, 0.5, 2.0, c.barCodeY, 1.0);
    // The picture must be as wide as the expected window, for example 7.0 * 200 = 1400 pixels.
    // Twenty lines are far fewer than the window asks for, so these cases also show that an early
    // end of the page is no error.
    BlankPage(static_cast<int>(c.width * c.dpi), 20, c.mode == kScanModeColor);
    EXPECT_EQ(Identify(), 0) << log.Text();
    EXPECT_EQ(scanner.m_uiWindowX, static_cast<unsigned>(std::lround(c.x * 1200)));
    // The scanner object adds its window offset (0 to 9) to the top.
    EXPECT_GE(scanner.m_uiWindowY, static_cast<unsigned>(std::lround(c.y * 1200)));
    EXPECT_LE(scanner.m_uiWindowY, static_cast<unsigned>(std::lround(c.y * 1200)) + 9);
    EXPECT_EQ(scanner.m_uiWindowWidth, static_cast<unsigned>(std::lround(c.width * 1200)));
    EXPECT_EQ(scanner.m_uiWindowHeight, static_cast<unsigned>(std::lround(c.height * 1200)));
    EXPECT_EQ(scanner.m_uiXResolution, static_cast<unsigned>(c.dpi));
    EXPECT_EQ(scanner.m_ScanMode, c.mode);
    // The value is the window's top in inches, despite the field's name; FindStartOfBlackArea()
    // adds the row offset to it.
    EXPECT_EQ(ident.m_dBlackAreaStartPixels, c.y);
    EXPECT_EQ(type, ORM_CALIBRATION_SHEET_2001);
  }
}

TEST_F(SheetIdentificationTest, NoPaperNoScan) {
  PaperStatus(0x00);
  // Taken after SetUp(), so that only commands sent by the identification itself are looked at.
  const std::size_t mark = CommandCount();
  EXPECT_EQ(Identify(), CPCAidedBasicCalibration::kSheetNoPaper);
  // 0x1B is the SCSI SCAN command: without paper the scan must not even be started.
  for (const auto& c : CommandsFrom(mark)) EXPECT_NE(c.cdb[0], 0x1B);
  EXPECT_EQ(type, ORM_CALIBRATION_SHEET_UNDEFINED);
}

TEST_F(SheetIdentificationTest, ASenseOtherThanTheEndOfThePageIsTheResult) {
  BlankPage(1600, 20);
  // A paused scan keeps the paper in the scanning state (0x24), also after the stop: the
  // scanner still holds the paused page.
  bool scanning = false;
  // Until the scan command is seen, the status read still gets the fixture's paper-present answer,
  // so the paper check passes. From then on image reads fail with sense 0x3A84 and the status
  // shows the scanning state. Returning nullopt leaves a command to the fake's ordinary replies.
  fake.SetHandler([&scanning](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x1B) scanning = true;
    if (cdb[0] == 0x28 && cdb[2] == 0) return qx::testing::FakeReply{qx::testing::Send(qx::testing::StatusBlock(2, 2, 0x3A84))};
    if (cdb[0] == 0x28 && cdb[2] == 0x80 && scanning) {
      // The reply is as long as the command asked for, which is why the index is checked before
      // byte 1 is written.
      Bytes status(cdb[8], 0);
      if (status.size() > 1) status[1] = 0x24;
      return qx::testing::DataReply(status);
    }
    return std::nullopt;
  });
  EXPECT_EQ(Identify(), 0x3A84);
  // The handler refers to a local variable of this test, so it is removed before that variable
  // ends; the fixture's teardown runs later.
  fake.SetHandler(nullptr);
  EXPECT_EQ(type, ORM_CALIBRATION_SHEET_UNDEFINED);
}

TEST_F(SheetIdentificationTest, NoBarLinesKeepsTheTargets) {
  BlankPage(1600, 400);
  // Distinct values in each channel, so a swap between channels shows up as well as an overwrite.
  const double white[3] = {200, 201, 202}, black[3] = {10, 11, 12};
  std::copy(white, white + 3, ident.m_dWhiteTarget);
  std::copy(black, black + 3, ident.m_dBlackTarget);
  EXPECT_EQ(Identify(), 0);
  // The type says that a usable picture arrived, not that a bar field was read: the blank page
  // gets it too.
  EXPECT_EQ(type, ORM_CALIBRATION_SHEET_2001);
  EXPECT_EQ(ident.m_iSheetType, ORM_CALIBRATION_SHEET_2001);
  EXPECT_EQ(std::vector<double>(ident.m_dWhiteTarget, ident.m_dWhiteTarget + 3), std::vector<double>(white, white + 3));
  EXPECT_EQ(std::vector<double>(ident.m_dBlackTarget, ident.m_dBlackTarget + 3), std::vector<double>(black, black + 3));
  EXPECT_TRUE(ident.m_bSheetState[4]);
  EXPECT_EQ(ident.m_Pic.Data(), nullptr) << "the picture is emptied";
}

// A sheet in the scan window: paper, the bar field near the top, a black area from 9 in.
class RenderedSheetTest : public SheetIdentificationTest {
 protected:
  void Render(const BarCodeData& data, const double* distortion, int dpi = 200) {
    qx::testing::BarCodeSheet sheet;
    sheet.resolution = dpi;
    sheet.widthInch = 8.0;
    sheet.heightInch = 12.0;
    sheet.left = 0.3;
    sheet.top = 0.5;
    sheet.markers = false;
    sheet.distortion = distortion;
    CPicture page;
    ASSERT_TRUE(qx::testing::DrawBarCodeSheet(sheet, data, page));
    std::uint8_t ink[3];
    qx::testing::BarCodeSheetColour(sheet, 20, ink);
    // The dark area runs from 9 to 12 inches. Three inches is enough for the black-area search,
    // which rejects an area shorter than two.
    page.Rectangle(0.0, 9.0, 8.0, 3.0, ink[0], ink[1], ink[2]);
    Page(page);
  }
  static BarCodeData Fields(const double* white, const double* black) {
    BarCodeData data;
    data.version = 8;
    std::copy(white, white + 3, data.whiteLab);
    std::copy(black, black + 3, data.blackLab);
    // The sheet carries a unique code or a batch code, not both.
    data.featureFlags = COrmBarCode::kFlagUniqueCode;
    // Given without an extension; the decoder returns the name with ".it8" added.
    data.it8Name = "R190301";
    // The high word is 3 and the low word 1234, so neither is 0.
    data.uniqueCode = 0x30000 + 1234;  // words of 0 do not come back from the codec as 0
    data.uniqueSequence = 56;
    return data;
  }
};

TEST_F(RenderedSheetTest, ARenderedBarFieldThroughAColourDistortionGivesItsReferences) {
  Describe(Model{.family = 15});  // RGB identification scans, reduced to green
  const double distortion[9] = {0.9, 0.05, 0.0, 0.1, 0.85, 0.0, 0.0, 0.2, 0.7};
  const double whiteLab[3] = {92.5, 0.75, 2.5}, blackLab[3] = {18.25, 0.5, -1.0};
  Render(Fields(whiteLab, blackLab), distortion, 300);
  // Needed for the BarLines.tif check further down, since SetUp() turned the saving of pictures
  // off.
  ident.m_bSaveLightProfileFiles = true;
  // Turns on the black offset of 6.5, which SetUp() had switched off.
  ident.m_bSheetState[2] = true;
  ASSERT_EQ(Identify(), 0);
  EXPECT_TRUE(log.Has("2.5 mm line found")) << log.Text();
  EXPECT_EQ(type, ORM_CALIBRATION_SHEET_2001);
  EXPECT_EQ(ident.m_BarCode.GetVersion(), 8);
  EXPECT_EQ(ident.m_BarCode.GetIT8Name(), "R190301.it8");
  EXPECT_EQ(ident.m_BarCode.GetUniqueCode(), 0x30000u + 1234);
  EXPECT_EQ(ident.m_BarCode.GetUniqueSequence(), 56);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(ident.m_BarCode.GetWhiteLab()[i], whiteLab[i], 0.01);
    EXPECT_NEAR(ident.m_BarCode.GetBlackLab()[i], blackLab[i], 0.01);
  }
  // The targets: the bar code's Lab as linear NTSC RGB on 0..255; the black less 6.5.
  TypefRGB white{}, black{};
  // The expected targets are computed from the decoded Lab values and not from the constants
  // above. The decoded ones may differ by up to 0.01, which would be too much for the exact
  // comparisons below.
  const TypeLab w{ident.m_BarCode.GetWhiteLab()[0], ident.m_BarCode.GetWhiteLab()[1], ident.m_BarCode.GetWhiteLab()[2]};
  const TypeLab b{ident.m_BarCode.GetBlackLab()[0], ident.m_BarCode.GetBlackLab()[1], ident.m_BarCode.GetBlackLab()[2]};
  Lab2RGB(&w, &white, 255.0, false, false);
  Lab2RGB(&b, &black, 255.0, false, false);
  EXPECT_DOUBLE_EQ(ident.m_dWhiteTarget[0], white.R);
  EXPECT_DOUBLE_EQ(ident.m_dWhiteTarget[1], white.G);
  EXPECT_DOUBLE_EQ(ident.m_dWhiteTarget[2], white.B);
  EXPECT_DOUBLE_EQ(ident.m_dBlackTarget[1], std::max(black.G - 6.5, 0.1));
  // There are four levels but three channels; the fourth entry repeats green, for the black levels
  // too.
  EXPECT_EQ(std::vector<double>(ident.m_dWhiteLevel, ident.m_dWhiteLevel + 4),
            (std::vector<double>{white.R, white.G, white.B, white.G}));
  EXPECT_EQ(ident.m_dBlackLevel[3], ident.m_dBlackTarget[1]);
  EXPECT_TRUE(ident.m_bSheetState[0]);
  EXPECT_TRUE(ident.m_bSheetState[1]);
  EXPECT_TRUE(ident.m_bSheetState[4]);
  EXPECT_EQ(ident.m_Pic.Data(), nullptr);
  EXPECT_TRUE(fs::exists(program + "BarLines.tif"));
  EXPECT_TRUE(log.Has("Sheet ID No = 56"));
  // The basic calibration of the same object hands these references to the firmware.
  const auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v + 0.5), 0, 255)); };
  const std::size_t mark = CommandCount();
  EXPECT_EQ(ident.StartInternalBasicCalibration(true), 0);
  EXPECT_EQ(SentFrom(mark), std::vector<std::string>{qx::testing::SendCommand(
                                0xFD, 0x26,
                                {byte(white.R), byte(white.G), byte(white.B), byte(std::max(black.R - 6.5, 0.1)),
                                 byte(std::max(black.G - 6.5, 0.1)), byte(std::max(black.B - 6.5, 0.1))})});
}

TEST_F(RenderedSheetTest, ReferencesOutsideTheScaleFallBackAndTheBlackOffsetHasAFloor) {
  // L* 100 with a* -30 has a green above 255; L* -10 a black below 0.
  const double whiteLab[3] = {100.0, -30.0, 0.0}, blackLab[3] = {-10.0, 0.0, 0.0};
  Render(Fields(whiteLab, blackLab), nullptr);
  // With the black offset of 6.5 and the floor of 0.1, the fallback 5.0 becomes -1.5 and is raised
  // to 0.1, 10.0 becomes 3.5, and 6.6 lands on the floor itself. The white fallback is taken over
  // without an offset.
  const double whiteSheet[3] = {230, 231, 232}, blackSheet[3] = {5.0, 10.0, 6.6};
  std::copy(whiteSheet, whiteSheet + 3, ident.m_dWhiteLevelSheet);
  std::copy(blackSheet, blackSheet + 3, ident.m_dBlackLevelSheet);
  // Set beforehand, so that finding them false afterwards proves that the failed conversions
  // cleared them.
  ident.m_bSheetState[0] = ident.m_bSheetState[1] = true;
  ident.m_bSheetState[2] = true;
  ASSERT_EQ(Identify(), 0);
  EXPECT_FALSE(ident.m_bSheetState[0]);
  EXPECT_FALSE(ident.m_bSheetState[1]);
  EXPECT_EQ(std::vector<double>(ident.m_dWhiteTarget, ident.m_dWhiteTarget + 3),
            std::vector<double>(whiteSheet, whiteSheet + 3));
  EXPECT_EQ(ident.m_dBlackTarget[0], 0.1);
  EXPECT_DOUBLE_EQ(ident.m_dBlackTarget[1], 3.5);
  EXPECT_DOUBLE_EQ(ident.m_dBlackTarget[2], 0.1);
  EXPECT_NE(log.Text().find("Warning : An error has arisen  while converting Lab to RGB.\nUsing default values. (2)"),
            std::string::npos);
}

TEST_F(RenderedSheetTest, TheScannersOwnOffsetLeavesTheBlackAlone) {
  // Page 0xC1 int32 at 78 set on a generation-8 scanner: no offset.
  Bytes c1 = scanner.m_InquiryPages.GetBuffer(0xC1);
  QX::PutBe32(&c1[78], 1);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  // A black of L* -10 forces the fallback, which makes the expected numbers exact: 5.0, 10.0 and
  // 6.6 must arrive untouched, where the offset would have turned them into 0.1, 3.5 and 0.1.
  const double whiteLab[3] = {92.0, 0.0, 0.0}, blackLab[3] = {-10.0, 0.0, 0.0};
  Render(Fields(whiteLab, blackLab), nullptr);
  const double blackSheet[3] = {5.0, 10.0, 6.6};
  std::copy(blackSheet, blackSheet + 3, ident.m_dBlackLevelSheet);
  ident.m_bSheetState[2] = true;
  ASSERT_EQ(Identify(), 0);
  EXPECT_EQ(std::vector<double>(ident.m_dBlackTarget, ident.m_dBlackTarget + 3),
            std::vector<double>(blackSheet, blackSheet + 3));
}

TEST_F(RenderedSheetTest, AFieldThatDoesNotDecodeLeavesTheReferences) {
  const double whiteLab[3] = {92.0, 0.0, 0.0}, blackLab[3] = {20.0, 0.0, 0.0};
  COrmBarCode code;
  code.Reset();  // the frame rows only: no field decodes
  qx::testing::BarCodeSheet sheet;
  sheet.widthInch = 8.0;
  sheet.heightInch = 10.0;
  sheet.left = 0.3;
  sheet.markers = false;
  CPicture page;
  ASSERT_TRUE(qx::testing::DrawBarCodeSheet(sheet, code, page));
  Page(page);
  (void)whiteLab;
  (void)blackLab;
  const double white[3] = {200, 201, 202};
  std::copy(white, white + 3, ident.m_dWhiteTarget);
  ASSERT_EQ(Identify(), 0);
  // Shows that the search got past the thick top line, so what keeps the references unchanged is
  // the decoding and not a missing field.
  EXPECT_TRUE(log.Has("2.5 mm line found"));
  EXPECT_EQ(type, ORM_CALIBRATION_SHEET_2001);
  EXPECT_EQ(std::vector<double>(ident.m_dWhiteTarget, ident.m_dWhiteTarget + 3), std::vector<double>(white, white + 3));
  EXPECT_FALSE(ident.m_bSheetState[0]);
}

TEST(SheetIdentification, StartOfTheBlackArea) {
  qx::testing::CalibrationLogCapture log;
  TempDir dir;
  // Bands are 8 rows high and start at multiples of 8. Dark from 1800 = 225 * 8 is found exactly
  // there. Dark from 1700 leaves the band at 1696 half light, averaging 125, so the first dark
  // band is 1704. Dark from 2300 leaves 300 rows, 1.5 inches at 200 pixels an inch, which is too
  // short.
  struct Case {
    int rows;
    int darkFrom;  // -1: none
    bool found;
    int start;  // the first band of 8 rows darker than the pivot
    bool saved;
  } cases[] = {{150, -1, false, 0, false},
               {2600, -1, false, 0, true},
               {2600, 1800, true, 1800, false},
               {2600, 1700, true, 1704, false},
               {2600, 2300, false, 0, true}};  // dark for less than two inches
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    CPCAidedBasicCalibration ident(nullptr, ePROGRAM_Default);
    // The prefix keeps the error pictures of the cases apart. The two cases without a dark area
    // share "-1_", so the one that expects no file has to stay ahead of the one that writes it.
    const std::string program = dir.Path().string() + "/" + std::to_string(c.darkFrom) + "_";
    std::snprintf(ident.m_szProgramPath, sizeof ident.m_szProgramPath, "%s", program.c_str());
    // The start is measured from this offset in inches: row 1704 gives 0.5 + 1704 / 200 = 9.02.
    ident.m_dBlackAreaStartPixels = 0.5;
    ASSERT_TRUE(ident.m_Pic.MakePic(200, 400, c.rows, PIC_GRAY, 230, 230, 230));
    // The height of 5 inches reaches past the 13 inch picture for each start used here, so the
    // dark area runs to the last row.
    if (c.darkFrom >= 0) ident.m_Pic.Rectangle(0.0, c.darkFrom / 200.0, 2.0, 5.0, 20, 20, 20);
    EXPECT_EQ(ident.FindStartOfBlackArea(), c.found);
    if (c.found) {
      EXPECT_DOUBLE_EQ(ident.m_dBlackAreaStart, 0.5 + c.start / 200.0);
    }
    EXPECT_EQ(fs::exists(program + "BlackAreaStart_Error.tif"), c.saved);
  }
}

TEST(SheetIdentification, GrayPivotIsHalfTheMeanByte) {
  CPCAidedBasicCalibration ident(nullptr, ePROGRAM_Default);
  EXPECT_TRUE(ident.DetermineGrayPivot());
  // An empty picture replaces the default pivot of 100 by 0 and still counts as success.
  EXPECT_EQ(ident.m_iGrayPivot, 0) << "no picture";
  ASSERT_TRUE(ident.m_Pic.MakePic(200, 4, 1, PIC_GRAY, 0, 0, 0));
  const std::uint8_t bytes[4] = {10, 20, 255, 100};  // mean 96.25
  std::copy(bytes, bytes + 4, ident.m_Pic.Data());
  EXPECT_TRUE(ident.DetermineGrayPivot());
  // Half of 96.25 is 48.125, and the fraction is dropped.
  EXPECT_EQ(ident.m_iGrayPivot, 48);
}

TEST(SheetIdentification, NativeColour) {
  CScanner scanner;
  CPCAidedBasicCalibration ident(nullptr, ePROGRAM_Default);
  ident.m_ptrScanner = &scanner;
  // A missing colour is refused even though a scanner is set.
  EXPECT_FALSE(ident.NTSCToNativeRGB(0, nullptr));
  struct Case {
    bool flash2;
    int family;
    double out[3];
  } cases[] = {
      {false, 0, {255.0, 255.0, 255.0}},
      {true, 9, {255 * (0.8378 + 0.0483 + 0.114), 255 * (-0.0323 + 0.8288 + 0.2036), 255 * (0.0395 + 0.1245 + 0.836)}},
      {true, 12, {255.0, 255.0, 255.0}},
  };
  // The matrix is applied for family 9 with the flash2 bit. Family 12 with the same bit, and
  // family 0 without it, leave the colour as it was.
  for (const Case& c : cases) {
    Bytes c1(255, 0);
    c1[3] = 250;
    c1[124] = c.flash2 ? 1 : 0;
    c1[128] = static_cast<std::uint8_t>(c.family);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    TypefRGB colour{255.0, 255.0, 255.0};
    EXPECT_TRUE(ident.NTSCToNativeRGB(7, &colour));
    // For a white input each result is 255 times a row sum of the matrix. The red and green rows
    // add up to 1.0001, giving 255.0255, so the tolerance has to stay below 0.0255 to tell a
    // converted colour from an untouched one.
    EXPECT_NEAR(colour.R, c.out[0], 0.01);
    EXPECT_NEAR(colour.G, c.out[1], 0.01);
    EXPECT_NEAR(colour.B, c.out[2], 0.01);
  }
}

// ---- Corners and cells ----

TEST(SheetIdentification, CornerSearchesStartWhereTheFieldShouldBe) {
  qx::testing::CalibrationLogCapture log;
  CPCAidedBasicCalibration ident(nullptr, ePROGRAM_Default);
  CPicture& pic = ident.m_Pic;
  ASSERT_TRUE(pic.MakePic(200, 1000, 600, PIC_GRAY, 230, 230, 230));
  const int x = 200, y = 200;
  // No corner can lie at -7, so an entry that still holds it was not written.
  int xs[4] = {-7, -7, -7, -7}, ys[4] = {-7, -7, -7, -7};
  // Nothing dark: corner 0 fails, and its search blackened its start (x - 30, y - 20).
  EXPECT_FALSE(ident.FindBarLinesCorner(x, y, 100, xs, ys));
  std::uint8_t v = 0, g = 0, b = 0;
  auto at = [&](int px, int py) {
    pic.GetPixel(px, py, v, g, b);
    return int{v};
  };
  EXPECT_EQ(at(x - 30, y - 20), 0);
  // The neighbours to the left and above are still paper, which pins the start to one pixel: (170,
  // 180).
  EXPECT_EQ(at(x - 31, y - 20), 230);
  EXPECT_EQ(at(x - 30, y - 21), 230);
  EXPECT_EQ(xs[1], -7);
  // A level top bar from (190, 200) to (669, 223) and nothing below: corners 0 and 1 are
  // found, corner 1's search started at (x + 480, y - 20); corner 2 fails and corner 3
  // keeps what it held.
  ASSERT_TRUE(pic.MakePic(200, 1000, 600, PIC_GRAY, 230, 230, 230));
  pic.Rectangle(190 / 200.0, 200 / 200.0, 480 / 200.0, 24 / 200.0, 20, 20, 20);
  EXPECT_FALSE(ident.FindBarLinesCorner(x, y, 100, xs, ys));
  EXPECT_EQ(xs[0], 190);
  EXPECT_EQ(ys[0], 200);
  // The bar is 480 pixels wide from 190, so its last dark pixel is 190 + 480 - 1 = 669.
  EXPECT_EQ(xs[1], 669);
  EXPECT_EQ(ys[1], 200);
  EXPECT_EQ(at(x + 480, y - 20), 0);
  EXPECT_EQ(at(x + 481, y - 20), 230);
  EXPECT_EQ(xs[3], -7);
  EXPECT_EQ(ys[3], -7);
  EXPECT_NE(log.Text().find("BarCode Corner 1\n669,200"), std::string::npos);
  // Corner 2's search, for a level field (dy 0), starts R/10 left of corner 0 and twenty
  // cell widths (479 / 40 pixels each, truncated) plus R/10 below it.
  EXPECT_EQ(at(170, 200 + 20 + 239), 0);
  EXPECT_EQ(at(169, 200 + 20 + 239), 230);
}

TEST(SheetIdentification, ACellAtTheThresholdIsLight) {
  CPCAidedBasicCalibration ident(nullptr, ePROGRAM_Default);
  CPicture& pic = ident.m_Pic;
  // A field of 40 x 20 cells of 10 pixels from (50, 50): light 200 but the top two rows
  // dark 40, so the threshold is 120.
  ASSERT_TRUE(pic.MakePic(200, 500, 300, PIC_GRAY, 200, 200, 200));
  pic.Rectangle(50 / 200.0, 50 / 200.0, 400 / 200.0, 20 / 200.0, 40, 40, 40);
  // The right and lower corners lie one pixel past the field, which makes a cell exactly (450 -
  // 50) / 40 = 10 pixels wide and (250 - 50) / 20 = 10 high.
  const int xs[4] = {50, 450, 50, 450}, ys[4] = {50, 50, 250, 250};
  // Cell (row 5, column 3) at 120, cell (row 5, column 4) at 119.
  pic.Rectangle((50 + 30) / 200.0, (50 + 50) / 200.0, 10 / 200.0, 10 / 200.0, 120, 120, 120);
  pic.Rectangle((50 + 40) / 200.0, (50 + 50) / 200.0, 10 / 200.0, 10 / 200.0, 119, 119, 119);
  // The result is ignored because this pattern carries no data; what counts is the measured cells
  // and the marks left in the picture.
  ident.ReadBarLines(xs, ys);
  // The midpoint between the darkest and the lightest cell, (40 + 200) / 2. The mean of the cells
  // would be about 184.
  EXPECT_EQ(ident.m_BarCode.GetThreshold(), 120);
  EXPECT_EQ(ident.m_BarCode.GetCell(5, 3), 120);
  EXPECT_EQ(ident.m_BarCode.GetCell(5, 4), 119);
  EXPECT_EQ(ident.m_BarCode.GetCell(0, 0), 40);
  EXPECT_EQ(ident.m_BarCode.GetCell(19, 39), 200);
  std::uint8_t v = 0, g = 0, b = 0;
  // The centre of cell (5, 3) is 50 + 3 * 10 + 5 = 85 across and 50 + 5 * 10 + 5 = 105 down. The
  // cell still reads 120 above, so its pixels were measured before they were blackened.
  pic.GetPixel(85, 105, v, g, b);
  EXPECT_EQ(v, 0) << "light: the centre stays black from the measured square";
  pic.GetPixel(95, 105, v, g, b);
  EXPECT_EQ(v, 127) << "dark: the centre is marked";
  pic.GetPixel(80, 100, v, g, b);
  EXPECT_EQ(v, 0) << "the tick at the cell's corner";
  pic.GetPixel(81, 100, v, g, b);
  EXPECT_EQ(v, 255);
}

TEST(SheetIdentification, ARenderedBarFieldDecodesToItsFields) {
  qx::testing::CalibrationLogCapture log;
  BarCodeData data;
  data.whiteLab[0] = 93.0;
  data.blackLab[0] = 16.5;
  data.featureFlags = COrmBarCode::kFlagUniqueCode;
  data.it8Name = "R200101";
  data.uniqueCode = 0x30000 + 1234;  // words of 0 do not come back from the codec as 0
  data.uniqueSequence = 9;
  qx::testing::BarCodeSheet sheet;
  sheet.markers = false;

  CPCAidedBasicCalibration ident(nullptr, ePROGRAM_Default);
  ASSERT_TRUE(qx::testing::DrawBarCodeSheet(sheet, data, ident.m_Pic));
  // A point on the top line, a tenth of an inch into the field.
  const int x = static_cast<int>((sheet.left + 0.1) * 200), y = static_cast<int>(sheet.top * 200);
  int xs[4], ys[4];
  // An assertion and not an expectation, because xs and ys start uninitialised and ReadBarLines()
  // must not run on corners that were not found.
  ASSERT_TRUE(ident.FindBarLinesCorner(x, y, 100, xs, ys)) << log.Text();
  EXPECT_EQ(xs[0], 100);
  EXPECT_EQ(ys[0], 80);
  ASSERT_TRUE(ident.ReadBarLines(xs, ys));
  EXPECT_EQ(ident.m_BarCode.GetIT8Name(), "R200101.it8");
  EXPECT_EQ(ident.m_BarCode.GetUniqueCode(), 0x30000u + 1234);
  EXPECT_NEAR(ident.m_BarCode.GetWhiteLab()[0], 93.0, 0.01);
  EXPECT_NEAR(ident.m_BarCode.GetBlackLab()[0], 16.5, 0.01);
}

// ---- Thread body ----

std::vector<std::string> g_texts;
// The callback is a plain function pointer and cannot carry the test's state, hence the global
// list.
void RecordText(const char* text) { g_texts.push_back(text); }

TEST_F(SheetIdentificationTest, ThreadBodyReportsTheTypeOrStopsTheBasicCalibrationAndNamesStepTwo) {
  g_texts.clear();
  ident.SetUICallback(&RecordText);
  tPCABC_ThreadRecord record;
  record.m_pObject = nullptr;
  // The body returns 0 even without an object; success or failure is read from the record.
  EXPECT_EQ(CPCAidedBasicCalibration::Thread_IdentifyCalibrationSheet(&record), 0) << "no object";
  EXPECT_FALSE(record.m_bRunning);
  EXPECT_EQ(record.m_iProgram, 0);

  // No paper, the scanner in test mode (6): the basic calibration is stopped.
  tPCABC_ThreadRecord failing;
  failing.m_pObject = &ident;
  // Set so that the check below can show that the thread body clears an old abort request.
  ident.m_bAbortRequested = true;
  PaperStatus(0x00, 6);
  std::size_t mark = CommandCount();
  EXPECT_EQ(CPCAidedBasicCalibration::Thread_IdentifyCalibrationSheet(&failing), 0);
  EXPECT_FALSE(failing.m_bRunning);
  EXPECT_FALSE(ident.m_bAbortRequested);
  EXPECT_EQ(failing.m_iResult, CPCAidedBasicCalibration::kSheetNoPaper);
  EXPECT_EQ(failing.m_iFailedStep, 2);
  EXPECT_EQ(failing.m_iProgram, ORM_CALIBRATION_SHEET_UNDEFINED);
  const auto sent = SentFrom(mark);
  // The stop command must be among those sent, in whatever position, since the status reads and
  // other traffic are not fixed here.
  EXPECT_NE(std::find(sent.begin(), sent.end(), qx::testing::SendCommand(0xFD, 0x21)), sent.end());
  EXPECT_EQ(g_texts, std::vector<std::string>{"Identify Sheet"});

  PaperStatus(0x30);
  BlankPage(1600, 20);
  // A fresh record, so that the result and failed step of the first run cannot pass for those of
  // the second.
  tPCABC_ThreadRecord passing;
  passing.m_pObject = &ident;
  mark = CommandCount();
  EXPECT_EQ(CPCAidedBasicCalibration::Thread_IdentifyCalibrationSheet(&passing), 0);
  EXPECT_FALSE(passing.m_bRunning);
  EXPECT_EQ(passing.m_iResult, 0);
  EXPECT_EQ(passing.m_iProgram, ORM_CALIBRATION_SHEET_2001);
  EXPECT_EQ(passing.m_iFailedStep, 0);
  EXPECT_EQ(ident.m_iSheetType, ORM_CALIBRATION_SHEET_2001);
  EXPECT_TRUE(log.Has("ORM_CALIBRATION_SHEET_2001"));
  // A successful identification must not send the stop command that the failing run sent.
  for (const auto& c : SentFrom(mark)) EXPECT_NE(c, qx::testing::SendCommand(0xFD, 0x21));
  // Detaches the recorder so that teardown adds nothing to the global list.
  ident.m_pfnUICallback = nullptr;
}

}  // namespace
