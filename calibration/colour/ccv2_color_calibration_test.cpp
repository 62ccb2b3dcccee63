/*
 * Drives colour calibration runs against a fake scanner and judges them from outside: by the
 * result code, the files left in the result folder, the log and the commands the fake recorded. A
 * test describes the scanner, writes an IT8 reference, queues the pages to be scanned, notes the
 * command count and runs; the helpers then decode what was sent after that mark. Page and
 * reference normally come from one layout with a known distortion, so the expected matrix is known
 * beforehand. The line length has to be set before pages are queued, because the page source is
 * cut by it.
 */
#include "calibration/colour/ccv2_color_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "calibration/toolkit/calibration_result_codes.h"
#include "command/set_window_parms.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/colour_science.h"
#include "runtime/byte_order.h"
#include "testing/calibration_log_capture.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/it8_target.h"
#include "testing/scan_page_sequence.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::IT8TargetLayout;
using qx::testing::ScanPageSequence;
using qx::testing::TempDir;
namespace fs = std::filesystem;

constexpr int kDpi = 400;
constexpr double kPageWidth = 8.0;
// 8 inches at 400 dpi are 3200 pixels, and three bytes for each make 9600 bytes a line.
constexpr int kLineBytes = static_cast<int>(kPageWidth * kDpi) * 3;

// The camera byte counts of a one-camera colour scan of the page.
class PageSettings : public IScanSettings {
 public:
  int Cis_Support_Multible_Modes_Count(CScanner& s) override { return s.Cis_Support_Multible_Modes_Count(); }
  int CIS_SelectModeForDPI(CScanner&, int) override { return 0; }
  int Use_CFC(CScanner&, bool, int) override { return 0; }
  int SetAdjustedWhitePoint_255(CScanner&, int, int, int, int, int, int, bool) override { return 0; }
  // The first camera delivers the whole line and the others none, so the sum over the cameras
  // equals the line length the fake reports.
  int GetCameraPixels(CScanner&, int* out, int count) override {
    for (int i = 0; i < count; ++i) out[i] = i == 0 ? lineBytes : 0;
    return 0;
  }
  int GetPhysicalResolution(CScanner&) override { return kDpi; }
  // Written by the fixture's LineBytes() together with the fake's own reply; changing it alone
  // makes the two sources of the line length disagree.
  int lineBytes = kLineBytes;
};

// Rows summing to 1 keep a neutral neutral, so the run's column normalisation leaves the
// least-squares matrix, the inverse of this one, as it is.
constexpr double kDistortion[9] = {0.80, 0.12, 0.08, 0.10, 0.80, 0.10, 0.05, 0.15, 0.80};

// Colours inside the gamut and below 150 after the distortion, so nothing clips.
IT8TargetLayout InGamutLayout() {
  // The distortion is passed in so that the layout can choose colours that stay in range once it
  // has been applied to the rendered page.
  IT8TargetLayout layout = qx::testing::IT8InGamutLayout(kDistortion);
  layout.pageWidth = kPageWidth;
  return layout;
}

// Renders into a temporary picture and copies its bytes out, because the picture's buffer does not
// outlive this function. A failed rendering is reported as a test failure but still returns
// whatever the picture holds.
Bytes PageOf(const IT8TargetLayout& layout) {
  CPicture picture;
  EXPECT_TRUE(qx::testing::RenderIT8Target(layout, picture));
  return Bytes(picture.Data(), picture.Data() + picture.m_iLength);
}

// A sheet without a target: paper only.
Bytes BlankPage() { return Bytes(static_cast<std::size_t>(kLineBytes) * 400, 110); }

// A matrix in the scanner's 8.8 fixed point, 18 bytes.
Bytes FixedMatrix(const double* m) {
  Bytes b(18);
  // Each coefficient becomes a big-endian 16-bit number in steps of 1/256: 1.25 is 320, or 01 40,
  // and -0.125 is -32, which the cast to unsigned keeps as FF E0.
  for (int i = 0; i < 9; ++i) QX::PutBe16(&b[2 * static_cast<std::size_t>(i)], static_cast<std::uint16_t>(CColorMatrix::ToFixed(m[i])));
  return b;
}

// Sets up a one-mode colour scanner with an 8-inch bed, an empty IT8 folder and a stored matrix
// that is not unity. Tests override single parts of this before they call Run().
class ColourRunTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    scanner.m_bNoPaperHandling = true;
    Describe(true, {});
    LineBytes(kLineBytes);
    fake.SetReadData(0x80, 0, Bytes(39, 0));
    run.SetScanner(&scanner);
    run.m_pScan->m_pSettings = &settings;
    run.m_bMakeColorFolder = true;
    // DoCalibration() appends names directly to the folder, so the slash has to be there.
    result = dir.Path().string() + "/";
    fs::create_directories(result + "IT8");
    // A stored matrix other than unity makes a wrongly applied one visible: a calculating run must
    // scan with unity, whatever the scanner has stored.
    StoreMatrix(kDistortion);
  }
  // Modes: the dpi of each CIS mode; none for a scanner of one mode.
  void Describe(bool colour, const std::vector<int>& modes, double widthInch = kPageWidth) {
    // Builds the inquiry pages from scratch on each call, so a second call replaces the earlier
    // description completely, including its modes.
    Bytes c0(255, 0), c1(255, 0), c3(255, 0), c4(255, 0), c6(255, 0);
    for (Bytes* page : {&c0, &c1, &c3, &c4, &c6}) (*page)[3] = 250;
    c1[8] = colour ? 1 : 0;
    c1[19] = 1;
    c1[66] = 80;  // window descriptor bytes
    QX::PutBe32(&c1[24], 65536);
    // The width is given in 1/1200 inch: 8.0 inches become 9600 and 8.5 become 10200.
    QX::PutBe32(&c1[28], static_cast<std::uint32_t>(widthInch * 1200));
    QX::PutBe32(&c3[8], kDpi);
    if (!modes.empty()) {
      // Modes are announced by a flag, a bit mask of the modes present and a list of 16-bit dpi
      // values. For {400, 600} the mask is 1 | 2 = 3, with 400 stored at byte 135 and 600 at byte
      // 137.
      c1[124] = 1;
      for (std::size_t i = 0; i < modes.size(); ++i) {
        c1[125] = static_cast<std::uint8_t>(c1[125] | 1 << i);
        QX::PutBe16(&c1[135 + 2 * i], static_cast<std::uint16_t>(modes[i]));
      }
    }
    for (auto [id, page] : {std::pair{0xC0, &c0}, {0xC1, &c1}, {0xC3, &c3}, {0xC4, &c4}, {0xC6, &c6}})
      scanner.m_InquiryPages.SetBuffer(static_cast<unsigned char>(id), *page);
  }
  // The bytes of a line the scanner reports after SCAN (READ 0xFF/2) and sends.
  void LineBytes(int bytes) {
    // Sets the line length on both sides, in the scanner's reply and in the settings the run asks.
    // Call it before Pages(), which reads the value from the settings; the reply has only 16 bits
    // for it.
    Bytes line(16, 0);
    QX::PutBe16(&line[0], static_cast<std::uint16_t>(bytes));
    fake.SetReadData(0xFF, 2, line);
    settings.lineBytes = bytes;
  }
  // Matrix type 1 as the scanner holds it (types 0 and 2 unity).
  void StoreMatrix(const double* stored) {
    // The buffer holds three matrices of 18 bytes in a row, so type 1 begins at byte 18, the same
    // offset at which the run writes it.
    const double unity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Bytes all = FixedMatrix(unity);
    const Bytes one = FixedMatrix(stored);
    all.insert(all.end(), one.begin(), one.end());
    const Bytes two = FixedMatrix(unity);
    all.insert(all.end(), two.begin(), two.end());
    fake.SetReadBufferData(4, all);
  }
  void Pages(std::vector<Bytes> pages) {
    // The line length is taken at this moment; a later LineBytes() does not reach pages already
    // queued. The fixture keeps a share of the source so that a test can ask whether it is
    // exhausted.
    source = std::make_shared<ScanPageSequence>(std::move(pages), static_cast<std::size_t>(settings.lineBytes));
    fake.SetScanSource(source);
  }
  void Reference(const IT8TargetLayout& layout, const std::string& path = "") {
    // A path given here is relative to the result folder, not to the IT8 folder.
    dir.Write(path.empty() ? "IT8/IT8DATA.IT8" : path, qx::testing::IT8ReferenceText(layout));
  }
  std::uint32_t Run() { return run.DoCalibration(result.c_str(), "IT8DATA.IT8"); }
  bool Exists(const std::string& name) const { return fs::exists(result + "ColorCalibration/" + name); }
  int ScansSince(std::size_t mark) const {
    int n = 0;
    // 0x1B is the SCSI SCAN command, sent once for each scan or rescan, so the count includes the
    // failed attempts.
    for (const auto& c : CommandsFrom(mark)) n += c.cdb[0] == 0x1B;
    return n;
  }
  // The matrices written (WRITE BUFFER 7): offset and the nine coefficients.
  std::vector<std::pair<int, std::vector<double>>> MatrixWrites(std::size_t mark) const {
    std::vector<std::pair<int, std::vector<double>>> out;
    for (const auto& c : CommandsFrom(mark)) {
      // Mode selections also use WRITE BUFFER but with another buffer id; these and writes of any
      // other length are passed over.
      if (c.cdb[0] != 0x3B || c.cdb[2] != 7 || c.data.size() != 18) continue;
      std::vector<double> m(9);
      // The cast to signed has to come before the division, or negative coefficients would read as
      // large positive ones: FF E0 is -32 and gives -0.125, not 255.875.
      for (int i = 0; i < 9; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(QX::GetBe16(&c.data[2 * static_cast<std::size_t>(i)])) / 256.0;
      out.push_back({c.cdb[3] << 16 | c.cdb[4] << 8 | c.cdb[5], m});
    }
    return out;
  }
  // Exact comparison works because multiples of 1/256 have no rounding error in a double.
  static bool IsUnity(const std::vector<double>& m) { return m == std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}; }

  qx::testing::CalibrationLogCapture log;
  TempDir dir;
  std::string result;
  // The run keeps plain pointers to the scanner and to the settings, so both are declared before
  // it and are destroyed after it.
  CScanner scanner{clock};
  PageSettings settings;
  CCV2_ColorCalibration run{clock};
  std::shared_ptr<ScanPageSequence> source;
};

// A scanner without colour is a success, not an error: the run returns 0 before it creates its
// folder or sends a command.
TEST_F(ColourRunTest, NotAColourScannerDoesNothing) {
  Describe(false, {});
  const std::size_t mark = CommandCount();
  EXPECT_EQ(Run(), 0u);
  EXPECT_FALSE(fs::exists(result + "ColorCalibration"));
  EXPECT_EQ(CommandCount(), mark);
}

// Two blank pages force two rescans, so the third scan carries the suffix "_rescan2" while the
// first has none. The failed scans leave error files, and only the one that finds the target
// leaves measurements.
TEST_F(ColourRunTest, RenderedTargetFoundOnTheThirdScanGivesTheInverseOfTheDistortion) {
  const IT8TargetLayout layout = InGamutLayout();
  Reference(layout);
  Pages({BlankPage(), BlankPage(), PageOf(layout)});
  run.m_bSaveTiff = true;
  run.m_bSaveErrorTiff = true;
  const std::size_t mark = CommandCount();
  ASSERT_EQ(Run(), 0u) << log.Text();
  EXPECT_EQ(ScansSince(mark), 3);
  EXPECT_EQ(run.m_iScanMode, 0) << "one mode: none selected";
  for (const char* name : {"0dpi.tif", "0dpi_Marked.tif", "0dpi_Error.tif", "0dpi_Error_sRGB.txt",
                           "0dpi_rescan1_Error_sRGB.txt", "0dpi_rescan2.tif", "0dpi_rescan2_Marked.tif",
                           "0dpi_rescan2_Raw.txt", "0dpi_rescan2_sRGB.txt"})
    EXPECT_TRUE(Exists(name)) << name;
  EXPECT_FALSE(Exists("0dpi_rescan2_Error_sRGB.txt"));
  EXPECT_TRUE(log.Has("Rescan IT8 ::::::::::::::::: "));

  // Each scan ran with matrix type 0 at unity; then unity once more, and the matrix as
  // type 0 (offset 0) and type 1 (offset 18).
  const auto writes = MatrixWrites(mark);
  // Three scans at unity, one further unity write and the two writes of the result make six.
  ASSERT_EQ(writes.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(writes[i].first, 0);
    EXPECT_TRUE(IsUnity(writes[i].second)) << i;
  }
  EXPECT_EQ(writes[4].first, 0);
  EXPECT_EQ(writes[5].first, 18);
  EXPECT_EQ(writes[4].second, writes[5].second);
  double inverse[9];
  qx::testing::IT8InverseMatrix(kDistortion, inverse);
  // The scanner keeps steps of 1/256, so the written matrix may differ from the exact inverse by
  // up to one step.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(writes[5].second[static_cast<std::size_t>(i)], inverse[i], 1.0 / 256) << i;
  EXPECT_NE(log.Text().find("Set sRGB matrix DPI:"), std::string::npos);
}

// The default of five rescans comes on top of the first scan, hence six scans and error files
// numbered up to 5. With no target found, no matrix is calculated and none is stored.
TEST_F(ColourRunTest, SixFailedScansEndWith523) {
  Reference(InGamutLayout());
  Pages({BlankPage()});
  const std::size_t mark = CommandCount();
  EXPECT_EQ(Run(), static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(523)));
  EXPECT_EQ(ScansSince(mark), 6);
  EXPECT_TRUE(Exists("0dpi_rescan5_Error_sRGB.txt"));
  EXPECT_FALSE(Exists("0dpi_rescan6_Error_sRGB.txt"));
  EXPECT_FALSE(Exists("0dpi.tif")) << "no TIFF without the switch";
  EXPECT_EQ(MatrixWrites(mark).size(), 6u) << "type 0 at unity before each scan, nothing else";
}

// Each mode goes through a scan and a calculation of its own; the target is found at once in both,
// so two modes need two scans. File names take the dpi of the mode instead of 0.
TEST_F(ColourRunTest, ModesAreSelectedAndNamedByTheirDpi) {
  Describe(true, {400, 600});
  const IT8TargetLayout layout = InGamutLayout();
  Reference(layout);
  Pages({PageOf(layout)});
  const std::size_t mark = CommandCount();
  ASSERT_EQ(Run(), 0u) << log.Text();
  EXPECT_EQ(ScansSince(mark), 2);
  std::vector<int> selected;
  for (const auto& c : CommandsFrom(mark))
    if (c.cdb[0] == 0x3B && c.cdb[2] == 0xE0 && c.data.size() == 2) selected.push_back(c.data[0] << 8 | c.data[1]);
  EXPECT_EQ(selected, (std::vector<int>{400, 600}));
  for (const char* name : {"400dpi_Raw.txt", "400dpi_sRGB.txt", "600dpi_Raw.txt", "600dpi_sRGB.txt"})
    EXPECT_TRUE(Exists(name)) << name;
  int stored = 0;
  for (const auto& w : MatrixWrites(mark)) stored += w.first == 18;
  EXPECT_EQ(stored, 2) << "a stored matrix per mode";
}

// The window is the smaller of 9 inches and the scanner's width: 9 * 1200 = 10800 for the 36-inch
// scanner, but 8.5 * 1200 = 10200 and 8 * 1200 = 9600 for the narrower ones.
TEST_F(ColourRunTest, TheWindowFromTheLeftEdgeEndsAtTheScannersWidth) {
  struct Case {
    double scannerInch;
    int width;  // 1/1200 inch
  };
  // The target window and its inch is 9 inches: an 8.5-inch scanner gets its own width.
  for (const Case c : {Case{8.5, 10200}, Case{8.0, 9600}, Case{36.0, 10800}}) {
    SCOPED_TRACE(c.scannerInch);
    Describe(true, {400}, c.scannerInch);
    const IT8TargetLayout layout = InGamutLayout();
    Reference(layout);
    Pages({PageOf(layout)});
    const std::size_t mark = CommandCount();
    // The result is left unchecked because only the window sent before the scan matters here.
    Run();
    std::vector<std::pair<int, int>> windows;  // left, width
    for (const auto& command : CommandsFrom(mark)) {
      if (command.cdb[0] != 0x24) continue;
      nsTAVI::CSetWindowParms parms(static_cast<std::uint16_t>(command.data.size()));
      parms.SetWindowBuffer(command.data.data(), command.data.size());
      windows.push_back({parms.GetParm(nsTAVI::kWinOffsetX), parms.GetParm(nsTAVI::kWinWidth)});
    }
    // Without this the loop below would pass when no SET WINDOW had been sent at all.
    ASSERT_FALSE(windows.empty());
    for (const auto& [left, width] : windows) {
      EXPECT_EQ(left, 0);
      EXPECT_EQ(width, c.width);
    }
  }
}

// Every ALE patch of the reference lies exactly `dL` above the scanned colour in L*.
class VerifyTest : public ColourRunTest {
 protected:
  // Switches the run to verification and gives the same neutral colour to the ALE patches, columns
  // 1 to 11 without 4 and 8 in all twelve rows, which makes 108 patches with one known reading.
  void SetUp() override {
    ColourRunTest::SetUp();
    run.m_bCalculate = false;
    layout = InGamutLayout();
    // The scanned ALE patches all read 28 (the distortion keeps a neutral neutral).
    for (int r = 0; r < 12; ++r)
      for (int c = 1; c <= 11; ++c)
        if (c % 4 != 0) layout.colour[r][c - 1] = qx::testing::IT8LabOfLinear(28, 28, 28);
    Pages({PageOf(layout)});
  }
  // Works on a copy of the layout, so the queued page stays as it is and only the reference moves.
  // Since a and b equal the scanned values, the whole difference lies in L* and the expected ALE
  // is dL itself.
  void ReferenceAbove(float dL) {
    const TypeLab scan = qx::testing::IT8LabOfLinear(28, 28, 28);
    IT8TargetLayout reference = layout;
    for (int r = 0; r < 12; ++r)
      for (int c = 0; c < 22; ++c)
        reference.colour[r][c] = TypeLab{static_cast<float>(scan.L) + dL, static_cast<float>(scan.a),
                                         static_cast<float>(scan.b)};
    Reference(reference);
  }
  IT8TargetLayout layout;
};

// The limit itself still passes: 20.0 gives 0 and 20.5 gives error 530. The value is stored before
// it is judged, so a failed verification can still be reported.
TEST_F(VerifyTest, AnAleOf20PassesAndMoreFailsAfterBeingRecorded) {
  // These coefficients are whole multiples of 1/256 (1.25 is 320 steps, -0.125 is -32), so they
  // come back from the fixed-point form unchanged and can be compared exactly below.
  const double calibrated[9] = {1.25, -0.125, 0, 0, 1, 0, 0, 0, 1};
  StoreMatrix(calibrated);
  for (float dL : {20.0f, 20.5f}) {
    SCOPED_TRACE(dL);
    ReferenceAbove(dL);
    const std::size_t mark = CommandCount();
    const std::uint32_t code = Run();
    EXPECT_EQ(code, dL > 20.0f ? static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(530)) : 0u) << log.Text();
    // The count is 1 after the second run too, so each run starts counting afresh.
    ASSERT_EQ(run.m_iVerifyCount, 1);
    EXPECT_EQ(run.m_dVerifyALE[0], dL);
    EXPECT_TRUE(Exists("0dpi_Verify_Raw.txt"));
    // The scan was corrected by the stored matrix; afterwards type 0 is unity again.
    const auto writes = MatrixWrites(mark);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].first, 0);
    EXPECT_EQ(writes[0].second, std::vector<double>(calibrated, calibrated + 9));
    EXPECT_EQ(writes[1].first, 0);
    EXPECT_TRUE(IsUnity(writes[1].second));
  }
  EXPECT_TRUE(log.Text().find("ERROR:: MAX_ALE Exceeded.") != std::string::npos);
}

// One step of 1/256 in a single coefficient, on or off the diagonal, is enough for the stored
// matrix to count as a calibration.
TEST_F(VerifyTest, AStoredUnitMatrixIsNotACalibration) {
  ReferenceAbove(1.0f);
  struct Case {
    double m[9];
    bool unity;
  } cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {{1 + 1.0 / 256, 0, 0, 0, 1, 0, 0, 0, 1}, false},
      {{1, 0, 0, 0, 1, -1.0 / 256, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    StoreMatrix(c.m);
    EXPECT_EQ(run.CheckForUnityMatrix(), c.unity ? static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1032)) : 0u);
  }
  StoreMatrix(cases[0].m);
  // The ALE of 1.0 is well within the limit, so the error comes from the unit matrix alone; the
  // count below shows that the measurement was still taken and recorded.
  EXPECT_EQ(Run(), static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1032)));
  EXPECT_EQ(run.m_iVerifyCount, 1);
}

// The configured folder is used only from eleven characters on; a shorter one falls back to "IT8/"
// under the result folder. "../IT8/IT8DATA.IT8" would lead to the existing reference, so its error
// 522 shows that the name itself is refused.
TEST_F(ColourRunTest, ReferenceFolderAndName) {
  const IT8TargetLayout layout = InGamutLayout();
  Pages({PageOf(layout)});
  struct Case {
    std::string it8Folder;  // relative to the result folder; "" for none
    std::string file;
    bool found;
  } cases[] = {
      {"", "IT8DATA.IT8", true},              // "IT8/" under the result folder
      {"ten_chars/", "IT8DATA.IT8", true},    // ten characters: still the result folder's
      {"", "missing.IT8", false},
      {"", "../IT8/IT8DATA.IT8", false},
      {"", "IT8/IT8DATA.IT8", false},
      {"", "..IT8", false},
  };
  Reference(layout);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.it8Folder);
    std::snprintf(run.m_szIT8Folder, sizeof run.m_szIT8Folder, "%s", c.it8Folder.c_str());
    const std::uint32_t code = run.DoCalibration(result.c_str(), c.file.c_str());
    EXPECT_EQ(code, c.found ? 0u : static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(522)));
  }
  // Eleven characters or more: the IT8 folder itself.
  fs::create_directories(result + "own_folder/");
  const std::string own = result + "own_folder/";
  std::snprintf(run.m_szIT8Folder, sizeof run.m_szIT8Folder, "%s", own.c_str());
  // The reference still exists in the result folder's "IT8/", so 522 here proves that a configured
  // folder is not silently replaced by the default one.
  EXPECT_EQ(run.DoCalibration(result.c_str(), "IT8DATA.IT8"), static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(522)));
  Reference(layout, "own_folder/IT8DATA.IT8");
  EXPECT_EQ(run.DoCalibration(result.c_str(), "IT8DATA.IT8"), 0u);
}

// One unusable reference value in the gray scale makes the calculation fail with 945, and then
// neither the applied nor the stored matrix may be touched.
TEST_F(ColourRunTest, AMatrixThatCannotBeSolvedWritesNothing) {
  const IT8TargetLayout layout = InGamutLayout();
  Pages({PageOf(layout)});
  // The gray scale is not part of the ALE but of the matrix.
  std::string text = qx::testing::IT8ReferenceText(layout);
  // When the row is missing, find() returns npos and adding 1 wraps it to 0, which is the value
  // the assertion below catches.
  const std::size_t gs = text.find("\nGS5\t") + 1;
  ASSERT_NE(gs, 0u);
  text.replace(gs, text.find('\n', gs) - gs, "GS5\t1.0\t1.0\t1.0\tnan\t0\t0\t0.0\t0.0");
  dir.Write("IT8/IT8DATA.IT8", text);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(Run(), static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(945))) << log.Text();
  const auto writes = MatrixWrites(mark);
  ASSERT_EQ(writes.size(), 1u) << "only the unit matrix for the scan";
  EXPECT_TRUE(IsUnity(writes[0].second));
}

// The abort is requested before the run starts, so this also pins down that DoCalibration() does
// not clear the flag on entry.
TEST_F(ColourRunTest, AbortBeforeTheScanGives611) {
  Reference(InGamutLayout());
  Pages({BlankPage()});
  run.Abort();
  const std::size_t mark = CommandCount();
  EXPECT_EQ(Run(), static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(611)));
  EXPECT_EQ(ScansSince(mark), 0);
  EXPECT_TRUE(log.Has("CCV2_ColorCalibration::Abort() m_bAbort = true;"));
}

// A scan that breaks off is still evaluated if it delivered enough data. One line of 999 bytes is
// too little and the scanner's error is returned without a rescan; one line of 1002 bytes goes to
// the recognition, which finds no target and gives 523 after the single rescan allowed.
TEST_F(ColourRunTest, AFailedScanIsJudgedByTheBytesItDelivered) {
  Reference(InGamutLayout());
  // Lines of 333 or 334 pixels; the scanner fails with a hardware error (sense 0x4400)
  // once the page's bytes are out.
  struct Case {
    int lineBytes;
    std::size_t bytes;
    bool evaluated;
  } cases[] = {{999, 0, false}, {999, 999, false}, {1002, 1002, true}};
  run.m_iMaxRescans = 1;
  // Only image reads after the last page byte are refused; an empty result leaves other commands
  // to the fake's normal replies. The handler looks at the fixture's current source, so it follows
  // the new pages of each case.
  fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x28 && cdb[2] == 0 && source && source->Exhausted()) {
      // A hardware error in the pre-status does not end the exchange by itself: the
      // transport goes on to the data phase unless the information field says that none
      // of the requested bytes follow. A refusal without it would leave the transport
      // waiting its whole reply time-out for data that never comes.
      const std::uint32_t requested = std::uint32_t{cdb[6]} << 16 | std::uint32_t{cdb[7]} << 8 | cdb[8];
      return qx::testing::FakeReply{qx::testing::Send(qx::testing::StatusBlock(2, 4, 0x4400, requested))};
    }
    return std::nullopt;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Has to precede Pages(), which cuts the page by the line length set here.
    LineBytes(c.lineBytes);
    Pages({Bytes(c.bytes, 110)});
    const std::size_t mark = CommandCount();
    const int connections = fake.CommandConnections();
    const std::uint32_t code = Run();
    EXPECT_EQ(fake.CommandConnections(), connections) << "the refusal is the scanner's answer, not a lost connection";
    if (c.evaluated) {
      // The recognition judges it, and rescans.
      EXPECT_EQ(code, static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(523)));
      EXPECT_EQ(ScansSince(mark), 2);
    } else {
      EXPECT_NE(code, 0u);
      EXPECT_NE(code, static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(523))) << log.Text();
      EXPECT_EQ(ScansSince(mark), 1);
    }
  }
  // Removed before the fixture is torn down, so that no later command meets the refusal.
  fake.SetHandler(nullptr);
}

// In verification the stored matrix is what the scan would be corrected with, so a refused READ
// BUFFER of the matrices ends the run before anything is scanned, written or counted.
TEST_F(VerifyTest, AStoredMatrixThatCannotBeReadEndsTheRunBeforeTheScan) {
  ReferenceAbove(1.0f);
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == 0x3C && cdb[2] == 4) return qx::testing::Refused(0x2400);
    return std::nullopt;
  });
  const std::size_t mark = CommandCount();
  EXPECT_NE(Run(), 0u);
  fake.SetHandler(nullptr);
  EXPECT_EQ(ScansSince(mark), 0);
  EXPECT_TRUE(MatrixWrites(mark).empty()) << "nothing read, nothing applied";
  EXPECT_EQ(run.m_iVerifyCount, 0);
}

// Only type 1 is written, at offset 18; the applied matrix is left alone. The order matters,
// because each matrix belongs to the mode selected just before it.
TEST_F(ColourRunTest, GenerationMatrixIsTheUnitMatrixStoredForEveryMode) {
  Describe(true, {400, 600});
  const std::size_t mark = CommandCount();
  EXPECT_EQ(run.SetGenerationCSC(), 0);
  // Per mode: the mode selected (buffer 0xE0), then unity as the stored matrix (type 1).
  std::vector<std::string> writes;
  for (const auto& c : CommandsFrom(mark)) {
    if (c.cdb[0] != 0x3B) continue;
    if (c.cdb[2] == 0xE0) writes.push_back("mode " + std::to_string(c.data[0] << 8 | c.data[1]));
    // The low byte of the offset is enough here, since the matrix offsets are far below 256.
    if (c.cdb[2] == 7) writes.push_back("matrix at " + std::to_string(c.cdb[5]));
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"mode 400", "matrix at 18", "mode 600", "matrix at 18"}));
  // MatrixWrites() accepts only full 18-byte matrices, so this also checks the length of both
  // writes.
  EXPECT_EQ(MatrixWrites(mark).size(), 2u);
  for (const auto& w : MatrixWrites(mark)) EXPECT_TRUE(IsUnity(w.second));
}

}  // namespace
