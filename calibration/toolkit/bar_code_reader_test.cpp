/*
 * Draws synthetic bar-code sheets into a reader's picture and checks what comes back: corners,
 * markers, decoded fields, references, error codes, stored scans and result keys. In the decoding
 * tests the order is fixed: the picture is drawn, ReadBarCode measures its cells, and ParseBarCode
 * decodes those measured cells. Expected colours go through the same Lab conversion as the code
 * under test, apart from a few fixed RGB triples. Run is driven through a fake that records scan,
 * load and save calls, and two tests read the process-wide calibration log to see which path the
 * search took.
 */
#include "calibration/toolkit/bar_code_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_ini.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/colour_science.h"
#include "calibration/toolkit/sheet_layout.h"
#include "testing/bar_code_sheet.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::BarCodeSheet;
using qx::testing::DrawBarCodeSheet;
using qx::testing::TempDir;

// The low 16 bits hold the error number that the header names: 0x35B is 859, 0x35A is 858 and
// 0x3A9 is 937. The hexadecimal literals do not fit a signed int, so the cast turns them into the
// negative values that the reader returns.
constexpr int kTopLine = static_cast<int>(0x8037035B);
constexpr int kBottomLine = static_cast<int>(0x8037035A);
constexpr int kTooClose = static_cast<int>(0x803703A9);
constexpr int kNotAllowed = static_cast<int>(0x843704AD);

// The Lab numbers are multiples of 1/4, hence exact in binary. The references are later compared
// within 1e-9, so a value that was rounded on its way through the cells would fail. The code and
// the sequence come back joined as 1700000000-42.
BarCodeData SheetData() {
  BarCodeData data;
  data.version = 8;
  data.whiteLab[0] = 94.5;
  data.whiteLab[1] = 0.25;
  data.whiteLab[2] = -1.5;
  data.blackLab[0] = 26.5;
  data.blackLab[1] = -0.5;
  data.blackLab[2] = 0.75;
  data.featureFlags = COrmBarCode::kFlagUniqueCode;
  data.uniqueCode = 1700000000u;
  data.uniqueSequence = 42;
  data.partNumberCode = 5;
  data.it8Name = "R5SHEET";
  return data;
}

// Expects three Lab values behind the pointer and gives R, G and B on the scale to 255. Tests that
// compare with this result check which Lab reaches the conversion and what is added afterwards,
// not the colour formula itself.
std::vector<double> Rgb(const double* lab) {
  const TypeLab in{lab[0], lab[1], lab[2]};
  TypefRGB out{};
  Lab2RGB(&in, &out, 255.0, false, false);
  return {out.R, out.G, out.B};
}

// The calibration log at level 3 in a private folder, for the tests that read it.
class BarCodeReaderLog : public ::testing::Test {
 protected:
  // The log is shared by the whole process, so TearDown must close it and put the level back to 0,
  // or later tests would go on logging. GoogleTest builds a new fixture for each test, which gives
  // each one its own folder and an empty log; m_dir as a member still exists while TearDown runs.
  void SetUp() override {
    log_Init("reader", "reader.log", m_dir.Path().string().c_str());
    TheLog().SetLogLevel(3);
  }
  void TearDown() override {
    log_InitDisable();
    TheLog().SetLogLevel(0);
  }
  std::string Log() const { return TempDir::Read(m_dir.File("reader.log")); }
  TempDir m_dir;
};

TEST(BarCodeReader, ReadsASheetWithAndWithoutSizeMarkers) {
  for (bool markers : {true, false}) {
    for (int resolution : {200, 300}) {
      SCOPED_TRACE(std::string(markers ? "markers " : "no markers ") + std::to_string(resolution));
      BarCodeSheet sheet;
      sheet.markers = markers;
      sheet.resolution = resolution;
      CBarCodeReader reader;
      ASSERT_TRUE(DrawBarCodeSheet(sheet, SheetData(), reader.Picture()));
      ASSERT_EQ(reader.ReadBarCode(false), 0);
      EXPECT_EQ(reader.MarkersFound(), markers);
      const int* corners = reader.Corners();
      // Adding 0.5 before the cast rounds to the nearest pixel. The far edges are computed as the
      // first pixel beyond the frame, so 1 is taken off to get the last pixel on it. The cell
      // sizes are in inches, with 40 cells across and 20 down.
      const int left = static_cast<int>(sheet.left * resolution + 0.5);
      const int top = static_cast<int>(sheet.top * resolution + 0.5);
      const int right = static_cast<int>((sheet.left + 40 * sheet.cellWidth) * resolution + 0.5) - 1;
      const int bottom = static_cast<int>((sheet.top + 20 * sheet.cellHeight) * resolution + 0.5) - 1;
      EXPECT_EQ(corners[0], left);
      EXPECT_EQ(corners[1], top);
      EXPECT_EQ(corners[2], right);
      EXPECT_EQ(corners[3], top);
      EXPECT_EQ(corners[4], left);
      EXPECT_EQ(corners[5], bottom);
      EXPECT_EQ(corners[6], right);
      EXPECT_EQ(corners[7], bottom);
      if (markers) {
        ASSERT_EQ(reader.LeftMarkers().size(), 21u);
        ASSERT_EQ(reader.RightMarkers().size(), 21u);
        // Entry r is the boundary above row r, so 20 rows need 21 entries. A marker may be one
        // pixel off the ideal position, since r times the cell height in pixels need not be a
        // whole number. The last entry is the first pixel row below the frame, hence bottom + 1.
        for (int r = 1; r <= 18; ++r)
          EXPECT_NEAR(reader.LeftMarkers()[r], top + r * sheet.cellHeight * resolution, 1.0) << r;
        EXPECT_EQ(reader.LeftMarkers()[20], bottom + 1);
      }

      ASSERT_EQ(reader.ParseBarCode(), 0);
      const BarCodeData data = SheetData();
      EXPECT_EQ(reader.BarCode().GetVersion(), 8);
      EXPECT_EQ(reader.BarCode().GetPartNumberCode(), 5);
      EXPECT_EQ(reader.GetIT8(), "R5SHEET.it8");
      EXPECT_EQ(reader.GetUniqueIdentifier(), "1700000000-42");
      double white[3], black[3];
      reader.GetWhite(white);
      reader.GetBlack(black);
      const std::vector<double> w = Rgb(data.whiteLab), b = Rgb(data.blackLab);
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(white[i], w[i], 1e-9);
        EXPECT_NEAR(black[i], b[i], 1e-9);
      }
    }
  }
}

TEST_F(BarCodeReaderLog, WindowsLeftOfTheBarCodeFailUntilOneCoversItsTopLine) {
  BarCodeSheet sheet;
  sheet.left = 1.0;  // 200 px: windows 0..100, 50..150, 100..200 and 150..250 do not lie on the line
  CBarCodeReader reader;
  ASSERT_TRUE(DrawBarCodeSheet(sheet, SheetData(), reader.Picture()));
  ASSERT_EQ(reader.ReadBarCode(false), 0);
  const std::string log = Log();
  std::vector<std::string> windows;
  // Collects each logged window from its label to the end of its line. Should the last line lack a
  // newline, find gives npos and substr takes the rest of the text.
  for (std::size_t at = log.find("Columns: "); at != std::string::npos; at = log.find("Columns: ", at + 1))
    windows.push_back(log.substr(at, log.find('\n', at) - at));
  // At 200 pixels per inch a window is 100 pixels wide and moves on by 50. The window 150 to 250
  // already touches the line that starts at 200 but still fails; 200 to 300 is the first one
  // wholly on it. The sixth entry is not the next step, which would be 250 to 350.
  const std::vector<std::string> expected = {"Columns: 0 to 100",   "Columns: 50 to 150",  "Columns: 100 to 200",
                                             "Columns: 150 to 250", "Columns: 200 to 300", "Columns: 389 to 489"};
  EXPECT_EQ(windows, expected) << log;
  EXPECT_NE(log.find("Using size markers\n"), std::string::npos);
  EXPECT_NE(log.find("Size Markers Right\t"), std::string::npos);
  EXPECT_NE(log.find("BW Values\n"), std::string::npos);
  EXPECT_NE(log.find("Gray Values\n"), std::string::npos);

  // A bar code right of every window: each fails on its top line.
  sheet.left = 1.5;
  sheet.widthInch = 2.0;
  sheet.cellWidth = 0.025;
  CBarCodeReader beyond;
  ASSERT_TRUE(DrawBarCodeSheet(sheet, SheetData(), beyond.Picture()));
  EXPECT_EQ(beyond.ReadBarCode(false), kTopLine);
}

// Missing markers are no error: the read still returns 0 and its cells still decode. The log line
// and MarkersFound are what tell this path from the one with markers.
TEST_F(BarCodeReaderLog, NoSizeMarkersSpaceTheRowsEvenly) {
  BarCodeSheet sheet;
  sheet.markers = false;
  CBarCodeReader reader;
  ASSERT_TRUE(DrawBarCodeSheet(sheet, SheetData(), reader.Picture()));
  ASSERT_EQ(reader.ReadBarCode(false), 0);
  EXPECT_NE(Log().find("NOT using size markers\n"), std::string::npos);
  EXPECT_FALSE(reader.MarkersFound());
  EXPECT_EQ(reader.ParseBarCode(), 0);
}

TEST(BarCodeReader, FrameLinesOfTheWrongLengthOrTooCloseFail) {
  struct Case {
    const char* name;
    double cellWidth;
    double cellHeight;
    double widthInch;
    int expected;
  };
  // The frame line is 40 cells long, so the cell width sets its length: 40 x 0.02 = 0.8 inch and
  // 40 x 0.105 = 4.2 inch fail, 40 x 0.03 = 1.2 inch and 40 x 0.095 = 3.8 inch pass. The cases
  // bracket the two limits without fixing their exact values.
  const Case cases[] = {
      {"top line 0.8 inch", 0.02, 0.06, 4.0, kTopLine},
      {"top line 4.2 inch", 0.105, 0.06, 5.0, kTopLine},
      {"top line 1.2 inch", 0.03, 0.06, 4.0, 0},
      {"top line 3.8 inch", 0.095, 0.06, 5.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarCodeSheet sheet;
    sheet.cellWidth = c.cellWidth;
    sheet.cellHeight = c.cellHeight;
    sheet.widthInch = c.widthInch;
    CBarCodeReader reader;
    ASSERT_TRUE(DrawBarCodeSheet(sheet, SheetData(), reader.Picture()));
    EXPECT_EQ(reader.ReadBarCode(false), c.expected);
  }

  // The task reports the last window's error, so the frames below reach the picture's
  // right edge: every window from the first on the line to the last fails alike.
  // Two frame lines 0.12 inch high whose outer edges are 0.4 inch apart.
  CBarCodeReader close;
  // In pixels the picture is 500 wide and both lines run from 100 to 500, up to the right edge.
  // They are 2 inches long, which the length check accepts, so what fails is the distance: the
  // outer edges lie at 80 and 160.
  CPicture& p = close.Picture();
  ASSERT_TRUE(p.MakePic(200, 2.5, 2.0, PIC_GRAY, 230, 230, 230));
  p.Rectangle(0.5, 0.4, 2.0, 0.12, 30, 30, 30);
  p.Rectangle(0.5, 0.68, 2.0, 0.12, 30, 30, 30);
  EXPECT_EQ(close.ReadBarCode(false), kTooClose);

  // A bottom line shorter than an inch.
  CBarCodeReader shortBottom;
  CPicture& q = shortBottom.Picture();
  ASSERT_TRUE(q.MakePic(200, 2.5, 2.0, PIC_GRAY, 230, 230, 230));
  q.Rectangle(0.5, 0.4, 2.0, 0.12, 30, 30, 30);
  // This line is 0.8 inch long, from pixel 220 to 380, below a valid top line of 2 inches. The top
  // search therefore succeeds and the failure belongs to the bottom line.
  q.Rectangle(1.1, 1.2, 0.8, 0.12, 30, 30, 30);
  EXPECT_EQ(shortBottom.ReadBarCode(false), kBottomLine);

  // Lines too close in one window are no failure when a later window succeeds: only the
  // last window's error counts. Here the frame stops short of the right edge.
  CBarCodeReader laterFails;
  CPicture& s = laterFails.Picture();
  ASSERT_TRUE(s.MakePic(200, 4.0, 2.0, PIC_GRAY, 230, 230, 230));
  s.Rectangle(0.5, 0.4, 2.0, 0.12, 30, 30, 30);
  s.Rectangle(0.5, 0.68, 2.0, 0.12, 30, 30, 30);
  // The picture is 800 pixels wide but the frame ends at 500. The last windows see blank paper,
  // and their missing top line replaces the earlier error for lines too close.
  EXPECT_EQ(laterFails.ReadBarCode(false), kTopLine);

  // Pictures without any window.
  CBarCodeReader narrow;
  // 0.4 inch is 80 pixels, less than one window of 100. With no window to try, the result is the
  // error for the top line and not 0.
  ASSERT_TRUE(narrow.Picture().MakePic(200, 0.4, 2.0, PIC_GRAY, 230, 230, 230));
  EXPECT_EQ(narrow.ReadBarCode(false), kTopLine);
  CBarCodeReader empty;
  EXPECT_EQ(empty.ReadBarCode(false), kTopLine);
  // At 3 pixels per inch half an inch is 1.5 pixels and a quarter inch less than one, so a step
  // cut to whole pixels would be 0. The search must still come to an end and report an error.
  CBarCodeReader lowResolution;
  ASSERT_TRUE(lowResolution.Picture().MakePic(3, 100, 100, PIC_GRAY, 230, 230, 230));
  EXPECT_EQ(lowResolution.ReadBarCode(false), kTopLine);
}

TEST(BarCodeReader, DecodeFailuresNameTheFirstInvalidField) {
  struct Case {
    const char* name;
    int word;  // the word whose check cells are spoiled, -1 for none
    bool noIT8;
    int expected;
  };
  const Case cases[] = {
      {"white Lab", 4, false, static_cast<int>(0x80370355)},
      {"black Lab", 7, false, static_cast<int>(0x80370356)},
      {"version", 2, false, static_cast<int>(0x80370357)},
      {"flags while the name is valid", 9, false, static_cast<int>(0x80370359)},
      {"unique code while the name is valid", 11, false, static_cast<int>(0x80370359)},
      {"IT8 name", 24, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    COrmBarCode code;
    code.Reset();
    // The whole code is written validly first, so the one word spoiled below is the sole cause of
    // the result. A bad IT8 name does not fail the parse; it just leaves the name empty.
    ASSERT_TRUE(code.WriteData(SheetData()));
    // Data bits and check value of a word that cannot agree: one set bit, check 2.
    const int row = c.word % 20, first = c.word < 20 ? 0 : 20;
    // The grid holds 40 words of 20 cells: words 0 to 19 in the left half, 20 to 39 in the right
    // half, one per row. Word 24 thus lies in row 24 % 20 = 4, from column 20. Cell 0 is the set
    // data bit and cell 18 makes the check value 2.
    for (int i = 0; i < 20; ++i) code.SetCell(row, first + i, i == 0 || i == 18 ? 50 : 101);
    CBarCodeReader reader;
    ASSERT_TRUE(DrawBarCodeSheet(BarCodeSheet{}, code, reader.Picture()));
    ASSERT_EQ(reader.ReadBarCode(false), 0);
    EXPECT_EQ(reader.ParseBarCode(), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(reader.GetIT8(), "");
    }
  }
}

// The stems hold a path separator, a parent-folder name, a format conversion and a control
// character. The sheet itself stays valid, so the parse returns 0 and GetIT8 alone comes back
// empty; the raw name is printed if the check fails.
TEST(BarCodeReader, NamesThatAreNoPlainFileNamesAreDropped) {
  for (const char* stem : {"A/B", "..", "A%s", "\tA"}) {
    SCOPED_TRACE(stem);
    BarCodeData data = SheetData();
    data.it8Name = stem;
    CBarCodeReader reader;
    ASSERT_TRUE(DrawBarCodeSheet(BarCodeSheet{}, data, reader.Picture()));
    ASSERT_EQ(reader.ReadBarCode(false), 0);
    EXPECT_EQ(reader.ParseBarCode(), 0);
    EXPECT_EQ(reader.GetIT8(), "") << reader.BarCode().GetIT8Name();
  }
}

TEST(BarCodeReader, OnlyAllowedSheetsPass) {
  // Part number code 5 stands for sheet 7300C005. It is refused when a list exists without it,
  // accepted when the list is empty, and matched without regard to case. A sheet with code 0
  // passes even a list that does not name it.
  struct Case {
    std::vector<std::string> allowed;
    int version;
    int expected;
  };
  // Part number 5; a version-7 bar code carries none (code 0).
  const Case cases[] = {
      {{"7300C002", "7300C018"}, 8, kNotAllowed},
      {{}, 8, 0},
      {{"7300c005"}, 8, 0},
      {{"7300C002"}, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    BarCodeData data = SheetData();
    data.version = c.version;
    CBarCodeReader reader;
    reader.m_AllowedSheets = c.allowed;
    ASSERT_TRUE(DrawBarCodeSheet(BarCodeSheet{}, data, reader.Picture()));
    ASSERT_EQ(reader.ReadBarCode(false), 0);
    EXPECT_EQ(reader.ParseBarCode(), c.expected);
  }
}

TEST(BarCodeReader, OverridesAndBlackOffsetsShapeTheReferences) {
  // L* 17.25 gives a black of about 6 on the sheet's own matrix.
  const double blackLab[3] = {17.25, 0.0, 0.0};
  const std::vector<double> raw = Rgb(blackLab);
  // Guards the clamping check below: each channel must lie between 4.5 and 7.5, so that the offset
  // of -10 surely goes below 0. With a black of 6, the offsets -10, 0 and 2 give -4, which becomes
  // 0, then 6 and 8.
  for (double v : raw) ASSERT_NEAR(v, 6.0, 1.5);

  CBarCodeReader reader;
  reader.m_bOverrideBlack = true;
  std::copy(blackLab, blackLab + 3, reader.m_dBlackOverrideLab);
  // The override replaces the white Lab printed on the sheet, here 94.5 by 100. The offsets are
  // added to the black reference alone, so the white is expected exactly as converted.
  reader.m_bOverrideWhite = true;
  const double whiteLab[3] = {100.0, 0.0, 0.0};
  std::copy(whiteLab, whiteLab + 3, reader.m_dWhiteOverrideLab);
  const double offsets[3] = {-10.0, 0.0, 2.0};
  std::copy(offsets, offsets + 3, reader.m_dBlackOffset);
  ASSERT_TRUE(DrawBarCodeSheet(BarCodeSheet{}, SheetData(), reader.Picture()));
  ASSERT_EQ(reader.ReadBarCode(false), 0);
  ASSERT_EQ(reader.ParseBarCode(), 0);
  double black[3], white[3];
  reader.GetBlack(black);
  reader.GetWhite(white);
  EXPECT_EQ(black[0], 0.0) << "a sum below 0 becomes 0";
  EXPECT_NEAR(black[1], raw[1], 1e-9);
  EXPECT_NEAR(black[2], raw[2] + 2.0, 1e-9);
  const std::vector<double> w = Rgb(whiteLab);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(white[i], w[i], 1e-9);
}

TEST(BarCodeReader, KnownMisprintedSheetsGetTheirReferencesReplaced) {
  struct Print {
    double black[3];
    double white[3];
  };
  // The components are whole multiples of 1/256; 26.52734375, for example, is 26 + 135/256. A
  // print is recognised by its values together with the version and the scanner, which is why the
  // cases without a fix change just one of those conditions.
  const Print duzer{{26.52734375, 0.08984375, 0.9296875}, {94.51953125, 0.1796875, 0.5390625}};
  const Print harlo{{30.19921875, 0.5, 0.5}, {93.5, 2.69921875, -4.59765625}};
  const Print dellum{{27.69921875, 0.3984375, 0.19921875}, {94.3984375, 2.59765625, -3.8984375}};
  struct Case {
    const char* name;
    const Print* print;
    int version;
    BarCodeScanner scanner;
    const char* fix;  // "", "duzer", "harlo", "dellum"
  };
  const Case cases[] = {
      {"Duzer Bilume print", &duzer, 7, {true, false, 12}, "duzer"},
      {"Duzer print, version 8", &duzer, 8, {true, false, 12}, ""},
      {"Duzer print on another scanner", &duzer, 7, {false, false, 12}, ""},
      {"Harlo print", &harlo, 7, {false, true, 28}, "harlo"},
      {"family 18 print", &dellum, 7, {false, false, 18}, "dellum"},
      {"family 18 print on family 12", &dellum, 7, {false, false, 12}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarCodeData data = SheetData();
    data.version = c.version;
    data.featureFlags = 0;
    std::copy(c.print->black, c.print->black + 3, data.blackLab);
    std::copy(c.print->white, c.print->white + 3, data.whiteLab);
    CBarCodeReader reader;
    reader.m_Scanner = c.scanner;
    // A large offset shows where each replacement takes effect. The duzer and harlo fixes set the
    // black in RGB as the final value, without the offset. The dellum fix replaces the Lab values,
    // so its black is converted, lowered by 9.5 and kept at 0 or above. The duzer fix leaves the
    // white as printed.
    const double offsets[3] = {-9.5, -9.5, -9.5};
    std::copy(offsets, offsets + 3, reader.m_dBlackOffset);
    ASSERT_TRUE(DrawBarCodeSheet(BarCodeSheet{}, data, reader.Picture()));
    ASSERT_EQ(reader.ReadBarCode(false), 0);
    ASSERT_EQ(reader.ParseBarCode(), 0);
    double white[3], black[3];
    reader.GetWhite(white);
    reader.GetBlack(black);
    std::vector<double> ew = Rgb(c.print->white), eb = Rgb(c.print->black);
    for (double& v : eb) v = std::max(0.0, v - 9.5);
    const std::string fix = c.fix;
    if (fix == "duzer") eb = {7.1, 6.6, 6.7};
    if (fix == "harlo") {
      eb = {8.2641, 7.9511, 7.0165};
      ew = {215.268, 213.888, 216.3816};
    }
    if (fix == "dellum") {
      const double w[3] = {94.53, 0.18, 0.59}, b[3] = {26.37, 0.31, 0.98};
      ew = Rgb(w);
      eb = Rgb(b);
      for (double& v : eb) v = std::max(0.0, v - 9.5);
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(white[i], ew[i], 1e-9) << i;
      EXPECT_NEAR(black[i], eb[i], 1e-9) << i;
    }
  }
}

// The task's scan and stored scans, recorded.
class FakeScans : public IBarCodeScans {
 public:
  bool LoadsScans() const override { return loads; }
  bool SavesScans() const override { return saves; }
  // The call is recorded before the result is chosen, so a failed scan also shows up in the list.
  // On failure the picture is left untouched; otherwise a sheet with the current data is drawn
  // into it.
  int Scan(CPicture& picture) override {
    calls.push_back("Scan");
    if (scanResult != 0) return scanResult;
    return DrawBarCodeSheet(BarCodeSheet{}, data, picture) ? 0 : -1;
  }
  int LoadScan(const char* name, CPicture&) override {
    calls.push_back(std::string("Load ") + name);
    return loadResult;
  }
  void SaveScan(const char* name, CPicture& picture) override {
    calls.push_back(std::string("Save ") + name);
    savedWidths.push_back(picture.m_iWidth);
  }

  bool loads = false;
  bool saves = false;
  int scanResult = 0;
  int loadResult = 0;
  BarCodeData data = SheetData();
  std::vector<std::string> calls;
  std::vector<int> savedWidths;
};

TEST(BarCodeReader, StoredScansAreLoadedAndSavedAsTheTaskAsks) {
  const int loadError = MapOrmTestErrorIDToOrmResult(922);
  // Run returns 0 for success, so a mapped code of 0 would make the comparison below meaningless.
  ASSERT_NE(loadError, 0);
  {
    FakeScans scans;
    scans.loads = true;
    scans.loadResult = loadError;
    CBarCodeReader reader;
    EXPECT_EQ(reader.Run(scans), loadError) << "no stored scan: the load's error";
    EXPECT_EQ(scans.calls, (std::vector<std::string>{"Load BarCodeScan.tif"}));
  }
  {
    FakeScans scans;
    scans.saves = true;
    CBarCodeReader reader;
    EXPECT_EQ(reader.Run(scans), 0);
    // The plain scan has to be saved before the cells are read, because the marks are drawn into
    // the same picture. AfterRun then adds nothing: the run succeeded and the scans are saved
    // anyway.
    EXPECT_EQ(scans.calls,
              (std::vector<std::string>{"Scan", "Save BarCodeScan.tif", "Save BarCodeScan_Marked.tif"}));
    reader.AfterRun(0, true, scans);
    EXPECT_EQ(scans.calls.size(), 3u);
  }
  {
    FakeScans scans;
    scans.saves = true;
    scans.data.partNumberCode = 5;
    CBarCodeReader reader;
    reader.m_AllowedSheets = {"7300C002"};
    EXPECT_EQ(reader.Run(scans), kNotAllowed);
    EXPECT_EQ(scans.calls.back(), "Save BarCodeScan_Marked.tif") << "the marked scan is saved whatever the result";
    reader.AfterRun(kNotAllowed, true, scans);
    EXPECT_EQ(scans.calls.size(), 3u) << "already saved";
  }
  {
    FakeScans scans;
    // An arbitrary nonzero code, to show that Run hands the scan's result on unchanged and stops
    // there. AfterRun saves the picture when three things hold: the run failed, the task flag is
    // set and the scans are not saved already.
    scans.scanResult = 0x12345;
    CBarCodeReader reader;
    EXPECT_EQ(reader.Run(scans), 0x12345);
    EXPECT_EQ(scans.calls, (std::vector<std::string>{"Scan"}));
    reader.AfterRun(0x12345, false, scans);
    EXPECT_EQ(scans.calls.size(), 1u) << "without the task flag nothing is kept";
    reader.AfterRun(0x12345, true, scans);
    EXPECT_EQ(scans.calls.back(), "Save BarCodeScan.tif");
  }
}

TEST(BarCodeReader, MarkingDoesNotChangeWhatIsRead) {
  // Cells 0.03 inch wide at 200 dpi: the frame around one cell's square falls where the
  // next cell is measured unless every cell is measured first.
  BarCodeSheet sheet;
  sheet.cellWidth = 0.03;
  sheet.markers = false;
  CBarCodeReader plain, marked;
  ASSERT_TRUE(DrawBarCodeSheet(sheet, SheetData(), plain.Picture()));
  ASSERT_TRUE(DrawBarCodeSheet(sheet, SheetData(), marked.Picture()));
  ASSERT_EQ(plain.ReadBarCode(false), 0);
  ASSERT_EQ(marked.ReadBarCode(true), 0);
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 40; ++c) ASSERT_EQ(plain.BarCode().GetCell(r, c), marked.BarCode().GetCell(r, c)) << r << c;
  EXPECT_EQ(marked.ParseBarCode(), 0);
  // The marks are in the picture.
  const int x = static_cast<int>(sheet.left * 200 + 0.5) + 3 - 4, y = static_cast<int>(sheet.top * 200 + 0.5) + 6;
  // A cell is 0.03 x 200 = 6 pixels wide, so its middle is 3 pixels from its edge. The column
  // probed lies 4 pixels left of the first cell's middle, one pixel outside the cell, where the
  // mark's frame is expected. Each of the 11 rows adds 1 if the two pictures differ there.
  int changed = 0;
  for (int dy = -5; dy <= 5; ++dy)
    changed += marked.Picture().GetPixelColorValue(x, y + dy, 0) != plain.Picture().GetPixelColorValue(x, y + dy, 0);
  EXPECT_GT(changed, 0);
}

// Records what a task writes, keys exactly as given.
class RecordingSink : public CResultBase {
 public:
  // The typed Write of the base class formats its value and ends in this virtual call, so numbers
  // are recorded as text too. Unlike the INI file, the sink keeps the blanks that pad keys and
  // values.
  bool Write(const char* section, const char* key, const char* value) override {
    writes.push_back(std::string(section) + "|" + key + "|" + value);
    return true;
  }
  bool Initialized() override { return true; }
  void SetDelayUpdate(bool) override {}
  std::vector<std::string> writes;
};

TEST(BarCodeReader, ResultKeys) {
  TempDir dir;
  const std::string path = dir.File("result.ini");
  CBarCodeReader reader;
  ASSERT_TRUE(DrawBarCodeSheet(BarCodeSheet{}, SheetData(), reader.Picture()));
  ASSERT_EQ(reader.ReadBarCode(false), 0);
  ASSERT_EQ(reader.ParseBarCode(), 0);
  {
    // The inner block destroys the writer before the file is opened again, so anything held back
    // by delayed writing is on disk by then.
    CIni ini;
    ini.Open(path.c_str());
    reader.SaveResults(ini, "ReadBarCode");
  }
  CIni back;
  back.Open(path.c_str());
  EXPECT_EQ(back.Read("ReadBarCode", "Version", ""), "8");
  EXPECT_EQ(back.Read("ReadBarCode", "Guid", ""), "1700000000-42");
  EXPECT_EQ(back.Read("ReadBarCode", "IT8", ""), "R5SHEET.it8");
  double white[3];
  reader.GetWhite(white);
  char text[32];
  // The value is padded to six characters, so 237.4 becomes a blank followed by 237.4. The file
  // gives it back without the blank, hence the trimmed text for the INI file and the padded one
  // for the sink.
  std::snprintf(text, sizeof text, "%6.1f", white[1]);
  // The INI file trims the blanks around keys and values.
  const std::string trimmed = std::string(text).substr(std::string(text).find_first_not_of(' '));
  EXPECT_EQ(back.Read("ReadBarCode", "WhiteG", ""), trimmed);

  RecordingSink sink;
  reader.SaveResults(sink, "ReadBarCode");
  ASSERT_EQ(sink.writes.size(), 9u);
  const char* keys[] = {"Version", "Guid", "WhiteR ", "WhiteG ", "WhiteB ", "BlackR ", "BlackG ", "BlackB ", "IT8"};
  // Cuts each record after its last bar, which compares section, key and order but not the value.
  // The blank at the end of the colour keys is part of the key and must match.
  for (std::size_t i = 0; i < 9; ++i)
    EXPECT_EQ(sink.writes[i].substr(0, sink.writes[i].rfind('|') + 1), std::string("ReadBarCode|") + keys[i] + "|");
  EXPECT_EQ(sink.writes[3], std::string("ReadBarCode|WhiteG |") + text);
  EXPECT_EQ(sink.writes[8], "ReadBarCode|IT8|R5SHEET.it8");
}

TEST(BarCodeReader, ScanWindowDefaultsToTheLastCamera) {
  CPatchPosition patch;
  // The numbers are x, width, y and height in inches; -1 for x and width asks for the default
  // window. The scan width of 36 x 1200 units is 36 inches, which makes 12 per camera, and the
  // last of three cameras starts at 36 - 12 = 24.
  patch.Set(true, -1.0, -1.0, 0.0, 120 / 25.4);
  // 36 inches over 3 cameras.
  BarCodeScanWindow w = BarCodeScanWindowFor(patch, 3, 36 * 1200, false, 0);
  EXPECT_DOUBLE_EQ(w.x, 24.0);
  EXPECT_DOUBLE_EQ(w.width, 12.0);
  EXPECT_DOUBLE_EQ(w.height, 120 / 25.4);
  EXPECT_EQ(w.resolution, 200);
  EXPECT_EQ(w.mode, 2);
  w = BarCodeScanWindowFor(patch, 0, 24 * 1200, true, 0);
  EXPECT_DOUBLE_EQ(w.x, 0.0) << "no camera counts as one";
  EXPECT_DOUBLE_EQ(w.width, 24.0);
  EXPECT_EQ(w.resolution, 300);
  EXPECT_EQ(w.mode, 3);
  // An explicit x and width are taken as they are, whatever the number of cameras. The value 2 for
  // byte 8 of the page raises the resolution to 300 even without the miravo flag.
  patch.Set(true, 2.0, 3.0, 1.0, 4.0);
  w = BarCodeScanWindowFor(patch, 3, 36 * 1200, false, 2);
  EXPECT_DOUBLE_EQ(w.x, 2.0);
  EXPECT_DOUBLE_EQ(w.width, 3.0);
  EXPECT_EQ(w.resolution, 300);
}

}  // namespace
