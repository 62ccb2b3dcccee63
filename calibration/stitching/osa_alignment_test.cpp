/*
 * Checks COSA in layers: single steps fed with rendered patterns, hand-set rows or scripted camera
 * states, then the complete run on a simulated motor model. The tests hand COSA an
 * OsaModesScanner, which answers the scanner operations and records them as strings, so that
 * results, the order of calls and the log text can be compared. Time passes on the fixture's fake
 * clock, which lets the ten-minute adjustment limit expire without waiting. The cancel request and
 * the scanner's process caches outlive a single test, so the fixture resets them before and after
 * each one.
 */
#include "calibration/stitching/osa_alignment.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/calibration_log_capture.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/cm_pattern.h"
#include "testing/osa_doubles.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::CmLineCentre;
using qx::testing::CmPattern;
using qx::testing::OsaModesScanner;
using qx::testing::OsaStitchCheckDouble;
using qx::testing::TempDir;

// Expected values go through the same mapping from error id to result code as the steps' answers,
// so the tables below can name ids such as 1004. Results the scanner itself gave, such as -152 or
// -12, are compared unmapped.
int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

// Compares whole entries: a recorded call with arguments, such as "EnableCalculations off", is
// found only when the arguments are given too.
bool Has(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Width and height of a TIFF file as libtiff reads them; {-1, -1} when it cannot.
std::pair<int, int> TiffSize(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return {-1, -1};
  // Stay 0 when the file opens but lacks the tag, which keeps that case distinct from the -1 of a
  // file that does not open.
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFClose(tif);
  return {static_cast<int>(w), static_cast<int>(h)};
}

// The payload length of an .ovk file: its size less the header length its
// "DataPointer=" line gives; -1 when the header does not say.
long OvkPayload(const std::string& path) {
  const std::string text = TempDir::Read(path);
  const std::size_t at = text.find("DataPointer=");
  if (at == std::string::npos) return -1;
  // The 12 skips "DataPointer=" itself. std::stol passes over leading blanks and stops at the
  // first character that is no digit, so the ten characters taken may run past the number; without
  // any digit it throws and the test fails.
  return static_cast<long>(text.size()) - std::stol(text.substr(at + 12, 10));
}

// Common ground of the tests: a scanner on the fake clock, the model of its operations and a
// capture of the log. The log is not cleared between the cases of a table, so a check after a loop
// may match a line from an earlier case.
class OsaTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The caches and the cancel request belong to the process, not to this scanner object; without
    // the two resets, a test that cancels or fills a cache would change the outcome of the next
    // one.
    CScanner::ResetProcessCaches();
    CCancel::Reset();
    scanner.SetScannerHandle(kHandle);
  }
  void TearDown() override {
    CCancel::Reset();
    CScanner::ResetProcessCaches();
    CalibrationScannerTest::TearDown();
  }
  // Binds a test to the scanner and the model of its operations.
  void Bind(COSA& osa) {
    osa.m_pScanner = &scanner;
    // COSA keeps the address of ops, not a copy, so ops must outlive it. Tests that assign a fresh
    // OsaModesScanner to ops replace the contents in place, which leaves such an address valid.
    osa.SetOsaScanner(ops);
  }
  // Binds `osa` for the newer or older kind of scanner and loads it with `p` rendered,
  // ready for the CM calculation.
  ::testing::AssertionResult LoadCm(COSA& osa, const CmPattern& p, bool newer) {
    ops.harlo = newer;
    Bind(osa);
    if (!qx::testing::RenderCmPattern(p, osa.m_Picture)) return ::testing::AssertionFailure() << "pattern not rendered";
    // Reset comes after the picture is rendered and before the calculation; the calculation then
    // still works on that picture, so Reset has to leave m_Picture alone.
    osa.Reset();
    return ::testing::AssertionSuccess();
  }
  // A CM pattern of `cameras` cameras of 300 pixels at 254 dpi (10 pixels a millimetre).
  static CmPattern Pattern(int cameras) {
    // At 10 pixels a millimetre the tables are easy to read: an offset of 52 is 5.2 mm. Three
    // cameras give a picture 900 columns wide, with camera C covering columns 600 to 899.
    CmPattern p;
    p.dpi = 254;
    p.cameraPixels.assign(static_cast<std::size_t>(cameras), 300);
    p.height = 260;
    p.lineTop = 120.0;
    return p;
  }

  CScanner scanner{clock};
  OsaModesScanner ops;
  qx::testing::CalibrationLogCapture log;
};

// ---- The CM pattern ----

TEST_F(OsaTest, CmCalculationMeasuresTheLineAtBothEndsOfEveryCamera) {
  struct Case {
    const char* what;
    bool newer;
    std::vector<double> offset, tilt;
    double skew;
  };
  // The older kind of scanner is given tilts and skew as well, while the newer one appears both
  // with a level sheet and with a skewed one, so both branches at the end of the loop are reached.
  for (const Case& t : {Case{"older, offsets and tilts", false, {0.0, 4.3, -2.6}, {0.8, -1.2, 0.4}, 0.01},
                        Case{"newer, level sheet", true, {0.0, 4.3, -2.6}, {0.0, 0.0, 0.0}, 0.0},
                        Case{"newer, skewed", true, {1.5, -3.25, 2.0}, {0.5, 0.3, -0.7}, -0.004}}) {
    SCOPED_TRACE(t.what);
    CmPattern p = Pattern(3);
    p.offset = t.offset;
    p.tilt = t.tilt;
    p.skew = t.skew;
    COSA osa;
    ASSERT_TRUE(LoadCm(osa, p, t.newer));
    ASSERT_EQ(osa.DoCalculationCM(), 0) << log.Text();
    double S[3], E[3];
    for (int c = 0; c < 3; ++c) {
      // The mean of the ten columns at each edge: the camera's first ten, and its own last ten.
      S[c] = CmLineCentre(p, c, 4.5);
      E[c] = CmLineCentre(p, c, 300 - 5.5);
      EXPECT_NEAR(osa.m_dStart[c], S[c], 0.15) << c;
      EXPECT_NEAR(osa.m_dEnd[c], E[c], 0.15) << c;
      // The last row of the line, searched upwards from the bottom.
      EXPECT_NEAR(osa.m_iStartRow[c], std::floor(S[c] + 1.5), 1.0) << c;
    }
    // Takes the difference between the rises of the outer cameras over the 600 pixels between
    // their centres, at columns 150 and 750. The loop below subtracts 300 times this slope, one
    // camera width, from each camera's own rise.
    const double skew = ((E[2] - S[2]) - (E[0] - S[0])) / (750 - 150);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(osa.m_dTilt[c], (E[c] - S[c]) - 300 * skew, 0.3) << c;
    // A step runs from the end of one camera to the start of the next, so three cameras have two.
    // Two measured centres enter each step, each allowed 0.15 above, which adds up to 0.3.
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(osa.m_pOSA->m_dAlignDiff_Pre[j], S[j + 1] - E[j], 0.3) << j;
    if (t.newer) {
      // The line position is the midpoint between the highest and the lowest of the six centres,
      // not their mean, and the variation is the distance between those two extremes in
      // millimetres. The expected values are built from the measured centres, so the tolerance can
      // be far tighter than that of the centres themselves.
      const double low = *std::min_element(std::begin(osa.m_dStart), std::begin(osa.m_dStart) + 3);
      const double high = std::max(*std::max_element(std::begin(osa.m_dStart), std::begin(osa.m_dStart) + 3),
                                   *std::max_element(std::begin(osa.m_dEnd), std::begin(osa.m_dEnd) + 3));
      const double lowest = std::min(low, *std::min_element(std::begin(osa.m_dEnd), std::begin(osa.m_dEnd) + 3));
      EXPECT_DOUBLE_EQ(osa.m_dHorizontalLinePosition, (lowest + high) / 2);
      EXPECT_NEAR(osa.m_dHorizontalLineAlignmentVariation, (high - lowest) * 25.4 / 254, 1e-9);
    } else {
      // The older kind leaves the position at its not-found value even after a successful
      // calculation, so later steps cannot rely on it there.
      EXPECT_EQ(osa.m_dHorizontalLinePosition, COSA::kNotFound);
    }
  }
  // Camera C ends at column 900, and the search strip of 50 columns stops 5 short of that: 900 - 5
  // - 50 = 845. Row 259 is the last of the 260 rows, where the upward search begins.
  EXPECT_NE(log.Text().find("Found horizontal line camera C stop position, iStartColumn 845, iStartRow 259, "
                            "iSearchWidth 50: "),
            std::string::npos);
}

TEST_F(OsaTest, CmCalculationFailuresAndCentresNotFound) {
  struct Case {
    const char* what;
    bool newer;
    std::vector<double> offset, tilt, thickness;
    int expected;
    const char* logged;
  };
  // Camera B's line 3 mm thick: its rows are found, no centre within a millimetre of them.
  const std::vector<double> thickB = {3.0, 30.0, 3.0};
  for (const Case& t : {
           // One pixel is 0.1 mm here, so an offset of 52 gives 5.20 mm and fails, while 49 gives
           // 4.90 mm and passes. In the third case camera B's line begins near row 120 + 130 = 250
           // and its tilt of 20 takes it to about 270, below the last row 259, so the start is
           // found and the stop is not.
           Case{"spread above 5 mm", true, {0.0, 52.0, 0.0}, {}, {}, Code(1004),
                "Error: Horizontal line alignment limit exceeded (5.20 mm > 5.00 mm)"},
           Case{"spread within 5 mm", true, {0.0, 49.0, 0.0}, {}, {}, 0, "HorizontalLineAlignmentVariation: 4.90 mm"},
           Case{"line leaves the picture in camera B", false, {0.0, 130.0, 0.0}, {0.0, 20.0, 0.0}, {3.0, 8.0, 3.0},
                Code(1004),
                "Error: Horizontal line not found camera B stop position, iStartColumn 545, iStartRow 259, "
                "iSearchWidth 50: -1"},
           Case{"centre not found, newer", true, {}, {}, thickB, Code(1004), "m_dStart[B]: NOT FOUND"},
           Case{"centre not found, older", false, {}, {}, thickB, 0, "m_dTilt[B]: NOT FOUND"},
       }) {
    SCOPED_TRACE(t.what);
    CmPattern p = Pattern(3);
    p.offset = t.offset;
    p.tilt = t.tilt;
    p.thickness = t.thickness;
    COSA osa;
    ASSERT_TRUE(LoadCm(osa, p, t.newer));
    EXPECT_EQ(osa.DoCalculationCM(), t.expected);
    EXPECT_TRUE(log.Has(t.logged)) << log.Text();
    // The older kind reports success although camera B has no centre, so its callers must expect
    // kNotFound in the results. Subtracting with -1e9 would yield a huge number that looks like a
    // measurement, hence the exact comparisons.
    if (std::string(t.what) == "centre not found, older") {
      // Camera B's unknown centres enter no arithmetic: its tilt and both steps stay unknown,
      // while A and C keep theirs.
      EXPECT_EQ(osa.m_dStart[1], COSA::kNotFound);
      EXPECT_EQ(osa.m_dEnd[1], COSA::kNotFound);
      EXPECT_EQ(osa.m_dTilt[1], COSA::kNotFound);
      EXPECT_EQ(osa.m_pOSA->m_dAlignDiff_Pre[0], COSA::kNotFound);
      EXPECT_EQ(osa.m_pOSA->m_dAlignDiff_Pre[1], COSA::kNotFound);
      EXPECT_NEAR(osa.m_dTilt[0], 0.0, 0.05);
      EXPECT_NEAR(osa.m_dTilt[2], 0.0, 0.05);
    }
  }
}

TEST_F(OsaTest, TheCmPatternIsAGrayScanOfTheFullWidthBelowTheRulerTop) {
  // One camera, 2 inches wide at 100 dpi; the scanner serves the CM pattern as its page.
  qx::testing::Bytes c1(255, 0);
  c1[3] = 250;
  c1[19] = 1;
  // Bytes 28 to 31 hold the scan width in 1/1200 inch: 2400 is 2 inches, which makes 200 columns
  // at 100 dpi.
  QX::PutBe32(&c1[24], 65536);
  QX::PutBe32(&c1[28], 2400);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_bNoPaperHandling = true;
  fake.SetReadData(0x80, 0, qx::testing::Bytes(39, 0));
  qx::testing::Bytes lineBytes(16, 0);
  lineBytes[1] = 200;
  fake.SetReadData(0xFF, 2, lineBytes);
  CmPattern p;
  p.dpi = 100;
  p.cameraPixels = {200};
  p.lineTop = 120.0;
  CPicture page;
  ASSERT_TRUE(qx::testing::RenderCmPattern(p, page));
  fake.SetScanPage(qx::testing::Bytes(page.Data(), page.Data() + page.m_iReceived), 4000);
  ops.physical = 100;
  // With this set the scan runs through the real scanner object and the fake behind it, so the
  // window and mode members can be checked below and the picture comes from the page served above.
  ops.scannerScans = true;
  ops.scanWidth1200 = 2400;
  ops.cameras = 1;
  CSheetLayout layout;
  layout.m_Ruler.Set(true, -1.0, -1.0, 16.5, 1.0);
  COSA osa(nullptr, clock);
  Bind(osa);
  osa.m_pSheetLayout = &layout;
  ASSERT_EQ(osa.DoScanCM(), 0) << log.Text();
  // The top of the layout's ruler, 16.5, replaces the default of 17.5.
  EXPECT_EQ(osa.m_dCmScanTop, 16.5);
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"Select 600", "ScanCM 16.50 2.00 2.50 100"}));
  EXPECT_EQ(scanner.m_ScanMode, kScanModeGray);
  EXPECT_EQ(scanner.m_uiXResolution, 100u);
  EXPECT_EQ(scanner.m_ucWindowByte68, 50);
  // In 1/1200 inch; the scanner adds its rolling offset of up to 9 to the top.
  EXPECT_EQ(scanner.m_uiWindowX, 0u);
  // 16.5 inches are 19800 units of 1/1200 inch, and the height of 2.5 inches is 3000 units, or 250
  // rows at 100 dpi.
  EXPECT_GE(scanner.m_uiWindowY, 19800u);
  EXPECT_LE(scanner.m_uiWindowY, 19809u);
  EXPECT_EQ(scanner.m_uiWindowWidth, 2400u);
  EXPECT_EQ(scanner.m_uiWindowHeight, 3000u);
  EXPECT_EQ(osa.m_Picture.m_iWidth, 200);
  EXPECT_EQ(osa.m_Picture.m_iHeight, 250);
  ASSERT_EQ(osa.DoCalculationCM(), 0) << log.Text();
  EXPECT_NEAR(osa.m_dStart[0], CmLineCentre(p, 0, 4.5), 0.15);
}

// ---- The adder target's position ----

TEST_F(OsaTest, AdderPositionFromTheLine) {
  CSheetLayout kPattern;
  kPattern.m_KPattern.Set(true, -1.0, -1.0, 20.0, 1.0);
  // Each row gives the place where the adder target should be looked for, in 1/1200 inch. The line
  // is known either from the camera rows or from the single line position, and which of them
  // counts depends on the kind of scanner.
  struct Case {
    const char* what;
    bool harlo, sorrel;
    const CSheetLayout* layout;
    double linePosition;
    int rows;  // start and end rows of camera A are rows - 100 and rows + 100 (0: none)
    bool missing;
    int expected;
    int position;  // -1: the paper is not moved
  };
  for (const Case& t : {
           // Rows 1100 and 1300 average 1200, or 2 inches at 600 dpi, so the position is (17.5 + 2
           // + 46 / 25.4) x 1200 = 25573. With the patch it is 20.5 inches, half an inch below the
           // patch's top: 24600. On the newer kinds the line at 600 pixels lies 1 inch into the
           // scan, and (17.5 + 1 + 45 / 25.4) x 1200 = 24325.98 is expected as 24325.
           Case{"older, from the rows", false, false, nullptr, -1e9, 1200, false, 0, 25573},
           Case{"older, K-pattern patch", false, false, &kPattern, -1e9, 1200, false, 0, 24600},
           Case{"family 28, line at 600 px", true, false, nullptr, 600.0, 1200, false, 0, 24325},
           Case{"Sorrel, patch ignored", false, true, &kPattern, 600.0, 1200, false, 0, 24325},
           Case{"newer, line position not found", true, false, nullptr, -1e9, 1200, false, Code(1004), -1},
           Case{"no rows found", false, false, nullptr, -1e9, 0, false, Code(1004), -1},
           Case{"no paper", false, false, nullptr, -1e9, 1200, true, Code(613), -1},
       }) {
    SCOPED_TRACE(t.what);
    ops = OsaModesScanner{};
    ops.harlo = t.harlo;
    ops.sorrel = t.sorrel;
    ops.mediaMissing = t.missing;
    COSA osa;
    Bind(osa);
    osa.m_pSheetLayout = t.layout;
    // The small picture matters for its 600 dpi, which turns rows into inches; its contents are
    // not what the position is worked out from.
    ASSERT_TRUE(osa.m_Picture.MakePic(600, 10, 10, PIC_GRAY, 255, 255, 255));
    if (t.rows > 0) {
      osa.m_iStartRow[0] = t.rows - 100;
      osa.m_iEndRow[0] = t.rows + 100;
    }
    osa.m_dHorizontalLinePosition = t.linePosition;
    EXPECT_EQ(osa.DoScanAdder(), t.expected);
    if (t.position < 0) {
      // Checks that no paper move was recorded, whatever its target: an unknown position must not
      // send the paper anywhere.
      EXPECT_EQ(std::count_if(ops.calls.begin(), ops.calls.end(),
                              [](const std::string& c) { return c.rfind("MovePaperAbsolute", 0) == 0; }),
                0);
      EXPECT_FALSE(Has(ops.calls, "StartContScan"));
    } else {
      EXPECT_EQ(osa.m_iAdderPosition, t.position);
      const std::vector<std::string> order = {"MovePaperAbsolute " + std::to_string(t.position), "PaperReady 90",
                                              "StartContScan"};
      // Compares the complete list, so an additional call fails the case as well. The paper has to
      // be in place and ready before the continuous scan starts.
      EXPECT_EQ(ops.calls, order);
    }
  }
  EXPECT_TRUE(log.Has("Error: Horizontal line position not found: -1000000000.0")) << log.Text();
  // Rows but no camera.
  ops = OsaModesScanner{};
  // With no camera there is nothing to average over, so the step fails before it asks for any
  // recorded operation, even though a row is set.
  ops.cameras = 0;
  COSA osa;
  Bind(osa);
  ASSERT_TRUE(osa.m_Picture.MakePic(600, 10, 10, PIC_GRAY, 255, 255, 255));
  osa.m_iStartRow[0] = 1200;
  EXPECT_EQ(osa.DoScanAdder(), Code(1004));
  EXPECT_TRUE(ops.calls.empty());
}

TEST_F(OsaTest, AdderOnAGrayOnlyScannerStopsItsOwnAdjustmentAndCalculations) {
  for (bool software : {false, true}) {
    ops = OsaModesScanner{};
    ops.colour = false;
    ops.software = software;
    COSA osa;
    Bind(osa);
    ASSERT_TRUE(osa.m_Picture.MakePic(600, 10, 10, PIC_GRAY, 255, 255, 255));
    osa.m_iStartRow[0] = 1200;
    const std::int64_t before = clock.SleptMs();
    ASSERT_EQ(osa.DoScanAdder(), 0);
    EXPECT_TRUE(Has(ops.calls, "DisableAdjust"));
    EXPECT_EQ(Has(ops.calls, "EnableCalculations off"), software);
    // The 200 ms pass on the scanner's clock, which is the fixture's fake one; this COSA was built
    // without a clock of its own. The difference is taken because the slept time adds up over both
    // rounds.
    EXPECT_EQ(clock.SleptMs() - before, 200);
  }
  // A paper move the scanner refused ends it before the continuous scan.
  ops = OsaModesScanner{};
  ops.moveResult = -152;
  COSA osa;
  Bind(osa);
  ASSERT_TRUE(osa.m_Picture.MakePic(600, 10, 10, PIC_GRAY, 255, 255, 255));
  osa.m_iStartRow[0] = 1200;
  EXPECT_EQ(osa.DoScanAdder(), -152);
  EXPECT_FALSE(Has(ops.calls, "StartContScan"));
}

// ---- The adjustment loop ----

// The engine's step scripted: `script` sets the camera states of step i.
class ScriptedOsa : public COSA {
 public:
  ScriptedOsa(qx::testing::FakeClock& clock, std::int64_t stepMs) : m_clock(clock), m_stepMs(stepMs) {}
  std::function<void(int, COscilloscopeStitchAndAlignment&)> script;
  int steps = 0;

 protected:
  std::uint32_t EngineStep() override {
    // Time moves on before the script runs, so step i ends at (i + 1) x stepMs after the start. At
    // 1000 ms a step, the 601st step is the first to pass the limit of 600000.
    m_clock.Advance(m_stepMs);
    // Cleared before the script so that an error set in one step does not carry over; the script
    // may set it again, and the value is read after the script returns.
    m_pOSA->m_dwResult = 0;
    // Each step leaves distances of its own, step 3 giving 30 for camera A and 31 for camera B, so
    // a stored distance tells which step it was taken after.
    for (int c = 0; c < kCameras; ++c) m_pOSA->m_dDist[c] = steps * 10.0 + c;
    script(steps++, *m_pOSA);
    return m_pOSA->m_dwResult;
  }

 private:
  qx::testing::FakeClock& m_clock;
  std::int64_t m_stepMs;
};

TEST_F(OsaTest, TheLoopEndsOnAConfirmedFinishATimeOutACancelOrAnEngineError) {
  using Engine = COscilloscopeStitchAndAlignment;
  // Both cameras change state together at step `first`; a number beyond the reach of the loop,
  // such as 100000, means they never finish.
  auto doneFrom = [](int first) {
    return [first](int i, Engine& e) {
      for (int c = 0; c < 2; ++c) e.m_iStatus[c] = i >= first ? OSA_CA_STATUS_DONE : OSA_CA_STATUS_MOTOR_RUNNING;
    };
  };
  // `steps` counts the engine steps in total. With doneFrom(2), steps 0 to 3 make 4, and a scanner
  // that is not Harlo adds 50 for 54. With no camera the finish holds at once: one step, one to
  // confirm and the 50 more make 52.
  struct Case {
    const char* what;
    bool harlo;
    int cameras;
    std::int64_t stepMs;
    std::function<void(int, Engine&)> script;
    int expected;
    int steps;
  };
  const int engineError = Code(1025);
  for (const Case& t : {
           // Done in step 2, confirmed in step 3, then 50 more steps.
           Case{"confirmed", false, 2, 20, doneFrom(2), 0, 54},
           Case{"confirmed, Harlo", true, 2, 20, doneFrom(2), 0, 4},
           // Camera B falls back in the confirming step: the loop goes on.
           Case{"not confirmed",
                true,
                2,
                20,
                [](int i, Engine& e) {
                  // Step 2 reports both done, step 3 takes camera B back, and steps 4 and 5 are
                  // the next two in a row with both done, which gives 6 steps.
                  e.m_iStatus[0] = e.m_iStatus[1] = i >= 2 ? OSA_CA_STATUS_DONE : OSA_CA_STATUS_IDLE;
                  if (i == 3) e.m_iStatus[1] = OSA_CA_STATUS_MOTOR_RUNNING;
                },
                0, 6},
           Case{"no camera", false, 0, 20, doneFrom(1000), 0, 52},
           Case{"time-out", true, 2, 1000, doneFrom(100000), Code(1005), 601},
           Case{"engine error", true, 2, 20,
                [&](int i, Engine& e) {
                  if (i == 4) e.m_dwResult = static_cast<std::uint32_t>(engineError);
                },
                engineError, 5},
           // An engine error in the step that times out replaces the time-out.
           Case{"engine error at the time-out", true, 2, 1000,
                [&](int i, Engine& e) {
                  // Step 600 is the 601st, the same one that passes the time limit.
                  if (i == 600) e.m_dwResult = static_cast<std::uint32_t>(engineError);
                },
                engineError, 601},
           Case{"cancel", true, 2, 20,
                [](int i, Engine&) {
                  // The request is made inside step 3 and ends the loop after that step, so 4
                  // steps have run.
                  if (i == 3) CCancel::RequestCancel();
                },
                Code(120), 4},
           // Camera B fails during the 50 steps after the loop.
           Case{"camera not finished", false, 2, 20,
                [](int i, Engine& e) {
                  // Done in steps 1 and 2 ends the loop after 3 steps. The failure at step 10
                  // falls into the 50 that follow, which still run to their end, so 53 steps pass
                  // before the states are judged again.
                  e.m_iStatus[0] = e.m_iStatus[1] = i >= 1 ? OSA_CA_STATUS_DONE : OSA_CA_STATUS_IDLE;
                  if (i >= 10) e.m_iStatus[1] = OSA_CA_STATUS_FAILED;
                },
                Code(1003), 53},
       }) {
    SCOPED_TRACE(t.what);
    // The cancel request stays set for the whole process; without this, the case after the
    // cancelled one would end early too.
    CCancel::Reset();
    ops = OsaModesScanner{};
    ops.harlo = t.harlo;
    ops.cameras = t.cameras;
    ScriptedOsa osa(clock, t.stepMs);
    Bind(osa);
    osa.script = t.script;
    const std::int64_t start = clock.NowMs();
    EXPECT_EQ(osa.DoCalculationAdder(), t.expected);
    EXPECT_EQ(osa.steps, t.steps);
    for (int c = 0; c < t.cameras; ++c) EXPECT_TRUE(osa.m_pOSA->m_bCameraEnabled[c]);
    // The distances after the first step, and at the end.
    EXPECT_TRUE(osa.m_bStartStored);
    EXPECT_EQ(osa.m_dStartDist[1], 1.0);
    // Steps count from 0, so the last of n steps leaves (n - 1) x 10 + 1 for camera B: 531 after
    // 54 steps.
    EXPECT_EQ(osa.m_dStopDist[1], (t.steps - 1) * 10.0 + 1.0);
    // Every ending stops the motors and the scan and lets the paper move again.
    const std::vector<std::string> tail = {"CameraMotorStopAll", "StopContScan", "EnablePaperMove on"};
    // Guards the line below, where stepping back three from the end of a shorter list would be
    // undefined.
    ASSERT_GE(ops.calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ops.calls.end() - 3, ops.calls.end()), tail);
    if (t.expected == Code(1005)) {
      // The time-out stops the motors once by itself, and the ending shared by all outcomes stops
      // them again.
      EXPECT_EQ(ops.Count("CameraMotorStopAll"), 2);
      EXPECT_GT(clock.NowMs() - start, 600000);
    }
  }
  EXPECT_TRUE(log.Has("ERROR::CAMERA = 1")) << log.Text();
  EXPECT_TRUE(log.Has("OSA_CA_STATUS_ = 8"));
  EXPECT_TRUE(log.Has("CCancel::IsCancelRequested()"));
}

// ---- Stitch values per CIS mode ----

TEST_F(OsaTest, EngineStitchGoesIntoEveryModeAndAClampedModeDoesNotStopTheOthers) {
  struct Case {
    int limit;
    int expected;
    std::vector<int> first, second;  // modes 508 and 254 after the write
  };
  // The values are scaled from the 254 dpi of the continuous scan: mode 508 gets 2 x 2.5 = 5 and 2
  // x -3.4 = -6.8, rounded to -7, and mode 254 gets 3 and -3. With a limit of 6 the -7 is cut to
  // -6 and the answer becomes 986, yet mode 254 is still written.
  for (const Case& t : {Case{127, 0, {5, -7, 0}, {3, -3, 0}}, Case{6, Code(986), {5, -6, 0}, {3, -3, 0}}}) {
    ops = OsaModesScanner{};
    ops.stitchLimit = t.limit;
    ops.modes = {{508, {9, 9, 9, 9, 9, 9, 9}}, {254, {9, 9, 9, 9, 9, 9, 9}}};
    COSA osa;
    Bind(osa);
    osa.m_ContScan.m_Pic.m_iResolution = 254;
    osa.m_pOSA->m_dStitch[0] = 2.5;
    osa.m_pOSA->m_dStitch[1] = -3.4;
    osa.m_pOSA->m_dStitch[2] = 8.0;  // beyond the camera count: written as 0
    EXPECT_EQ(osa.SaveStitchValues(), t.expected) << t.limit;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ops.modes[0].stitch[i], t.first[i]) << t.limit << " " << i;
      EXPECT_EQ(ops.modes[1].stitch[i], t.second[i]) << t.limit << " " << i;
    }
    // After the last write the mode of the continuous scan's resolution is selected again, so the
    // scanner is not simply left in whichever mode came last.
    EXPECT_EQ(ops.calls.back(), "Select 254");
  }
  EXPECT_TRUE(log.Has("Error: Saved truncated iStitchValues"));
  EXPECT_TRUE(log.Has("Mode 508 dpi, iStitchValues[B]: -7"));
}

// ---- The re-check with the automatic stitch ----

TEST_F(OsaTest, StitchUsingTheCmPattern) {
  struct Case {
    const char* what;
    bool available, recognised;
    std::vector<double> alignment;
    int expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The limit itself still passes, as -2.0 does in the last case, and one join beyond it is enough
  // to fail. A value that is not a number compares false with any limit, so the check has to
  // reject it explicitly or by the way the comparison is written.
  for (const Case& t : {
           Case{"the automatic stitch cannot begin", false, true, {0, 0}, SCAN_RESULT_NOT_SUPPORTED},
           Case{"not the chart", true, false, {0, 0}, Code(206)},
           Case{"second join out of range", true, true, {0.5, -2.5}, Code(1037)},
           Case{"alignment not a number", true, true, {nan, 0.0}, Code(1037)},
           Case{"aligned", true, true, {1.9, -2.0}, 0},
       }) {
    SCOPED_TRACE(t.what);
    ops = OsaModesScanner{};
    ops.cameras = 3;
    ops.modes = {{300, {4, 5, 0, 0, 0, 0, 0}}, {600, {7, 8, 0, 0, 0, 0, 0}}};
    // Mode 600 is the selected one, so its 7 and 8 are the values the re-check must be given at
    // its start.
    ops.selected = 1;
    OsaStitchCheckDouble check;
    check.recognised = t.recognised;
    std::copy(t.alignment.begin(), t.alignment.end(), check.alignment.begin());
    check.stitch = {1.5, -2.0, 3.0, 0, 0, 0, 0};
    if (!t.available) check.beginResult = SCAN_RESULT_NOT_SUPPORTED;
    COSA osa;
    Bind(osa);
    osa.SetStitchCheck(check);
    osa.m_dVerticalAlignmentLimit = 2.0;
    EXPECT_EQ(osa.StitchUsingCMPattern(), t.expected);
    // Tested before the early continue, so the pointer must be back to null after a refused start
    // too.
    EXPECT_EQ(osa.m_pAutoStitch, nullptr);
    if (!t.available) {
      EXPECT_EQ(ops.Count("SetStitchValues 300") + ops.Count("SetStitchValues 600"), 0);
      continue;
    }
    EXPECT_EQ(check.calls.front(), "Begin");
    EXPECT_EQ(check.calls.back(), "End");
    EXPECT_EQ(check.beganHandle, kHandle);
    EXPECT_EQ(check.beganLimit, 2.0);
    // It starts from the scanner's current stitch values.
    EXPECT_EQ(check.given[0], 7);
    EXPECT_EQ(check.given[1], 8);
    // The resolution of its picture is selected again in every case.
    EXPECT_EQ(ops.calls.back(), "Select 600");
    if (t.expected == 0) {
      // Per mode dpi x stitch / 600 for the two joins, 0 for the rest.
      EXPECT_EQ(std::vector<int>(ops.modes[0].stitch, ops.modes[0].stitch + 3), (std::vector<int>{1, -1, 0}));
      EXPECT_EQ(std::vector<int>(ops.modes[1].stitch, ops.modes[1].stitch + 3), (std::vector<int>{2, -2, 0}));
    } else {
      // When the re-check fails, both modes keep the values they had before it.
      EXPECT_EQ(ops.modes[0].stitch[0], 4);
      EXPECT_EQ(ops.modes[1].stitch[0], 7);
    }
  }
  EXPECT_TRUE(log.Has("Error: Alignment out of range, abs(m_dVerticalAlignment[1] -2.50) > VerticalAlignmentLimit 2.00"))
      << log.Text();
}

TEST_F(OsaTest, StitchCheckOnAGrayOnlyScannerAndWithTheSheetLayout) {
  CSheetLayout ruler, noRuler;
  ruler.m_Ruler.Set(true, -1.0, -1.0, 16.0, 1.0);
  for (const CSheetLayout* layout : {&ruler, &noRuler}) {
    ops = OsaModesScanner{};
    ops.colour = false;
    ops.software = true;
    OsaStitchCheckDouble check;
    COSA osa;
    Bind(osa);
    osa.SetStitchCheck(check);
    osa.m_pSheetLayout = layout;
    EXPECT_EQ(osa.StitchUsingCMPattern(), 0);
    // A layout is passed on only if it has a ruler; otherwise the re-check gets null and not a
    // layout without one.
    EXPECT_EQ(check.beganLayout, layout == &ruler ? layout : nullptr);
    EXPECT_EQ(check.calls[1], "AdjustAndStitch");
    EXPECT_TRUE(Has(ops.calls, "EnableCalculations off"));
  }
}

// ---- The whole test ----

TEST_F(OsaTest, AFailingCmCalculationOnANewerScannerReturnsAtOnceAndSavesNothing) {
  for (bool harlo : {true, false}) {
    SCOPED_TRACE(harlo);
    TempDir out;
    ops = OsaModesScanner{};
    ops.harlo = harlo;
    ops.pattern = Pattern(2);
    // The tilt of 200 rows takes the line from row 120 towards 320 in a picture of 260 rows, so
    // the stop position of camera B cannot be found.
    ops.pattern.tilt = {0.0, 200.0};  // camera B's line leaves the picture
    COSA osa;
    Bind(osa);
    osa.m_bSaveOnError = true;
    osa.m_strPath = out.Path().string() + "/";
    EXPECT_EQ(osa.DoTest(), Code(1004));
    EXPECT_EQ(ops.Count("LoadPaper"), 1);
    // The Harlo kind leaves without making the paper ready or saving, even with m_bSaveOnError
    // set. The other kind goes through the common ending, which does both.
    EXPECT_EQ(ops.Count("PaperReady 90"), harlo ? 0 : 1);
    if (harlo) {
      EXPECT_TRUE(out.Names().empty());
    } else {
      EXPECT_EQ(out.Names(), std::vector<std::string>{"OSA_cm.tif"});
      EXPECT_EQ(TiffSize(out.File("OSA_cm.tif")), (std::pair<int, int>{600, 260}));
    }
  }
  // A scan failure passes through unchanged, with the paper made ready again.
  ops = OsaModesScanner{};
  ops.scanResult = -12;
  COSA osa;
  Bind(osa);
  EXPECT_EQ(osa.DoTest(), -12);
  // No layout is bound, so the scan begins at the default 17.50. The paper is loaded again after
  // the failed scan and then waited for, and -12 is still what the caller gets.
  const std::vector<std::string> calls = {"Select 600", "ScanCM 17.50 7.87 2.50 254", "LoadPaper", "PaperReady 90"};
  EXPECT_EQ(ops.calls, calls);
}

// The whole test on the motor model: the CM pattern seen by cameras at the model's
// heights, the engine closing the loop through the scanner and the fake, the stitch into
// every mode, the re-check.
class OsaModelTest : public OsaTest {
 protected:
  static constexpr int kDpi = 254;
  static constexpr int kPixels = 1000;

  // Builds one world for both targets: the slant target that the engine sees and the CM pattern
  // take their heights from the same `y`, so what the first scan measures agrees with what the
  // motors must correct. A speed of 0 gives motors that start but move nothing.
  std::shared_ptr<qx::testing::CalibrationOpticsModel> Model(const std::vector<double>& y, double overlap,
                                                             double mmPerSecond) {
    const int cameras = static_cast<int>(y.size());
    qx::testing::Bytes c1(255, 0);
    c1[3] = 250;
    c1[19] = static_cast<std::uint8_t>(cameras);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    qx::testing::OpticsCameraLayout paper;
    paper.pixels = paper.usableEnd = kPixels;
    auto model = qx::testing::MakeOpticsModel(std::vector<qx::testing::OpticsCameraLayout>(y.size(), paper));
    target.dpi = kDpi;
    target.x0.clear();
    // Each camera begins 98.0 less `overlap` after the one before; with 2.3 the second begins at
    // 95.7.
    for (int c = 0; c < cameras; ++c) target.x0.push_back(c == 0 ? 0.0 : target.x0.back() + 98.0 - overlap);
    target.y = y;
    model->SetSlantTarget(target);
    model->SetCameraMotors({.clock = &clock, .mmPerSecond = mmPerSecond});
    model->Attach(fake);
    // The CM pattern: camera c sees the line y[c] millimetres lower.
    ops.cameras = cameras;
    ops.realMotors = true;
    ops.pattern.dpi = kDpi;
    ops.pattern.cameraPixels.assign(y.size(), kPixels);
    ops.pattern.offset = qx::testing::CmOffsetsOverTarget(target, kDpi);
    ops.pattern.lineTop = 60.0;
    // Stands in for the start of the continuous scan with one white RGB row of 1000 pixels a
    // camera. The picture needs its resolution and camera widths set, as later steps scale by the
    // one and divide by the other.
    ops.startContScan = [cameras](CContScan& scan) {
      scan.m_Pic.MakePic(kDpi, cameras * kPixels, 1, PIC_RGB, 255, 255, 255);
      for (int c = 0; c < cameras; ++c) scan.m_Pic.SetPixCamera(c, kPixels);
      scan.m_iRawLength = cameras * kPixels;
      return 0;
    };
    return model;
  }
  qx::testing::OpticsSlantTarget target;
};

TEST_F(OsaModelTest, EveryCameraIsAlignedAndTheStitchGoesIntoEveryMode) {
  auto model = Model({3.2, 3.3}, 2.3, 0.1);
  auto engine = std::make_unique<qx::testing::OsaModelEngine>(*model, clock, kDpi, 2, kPixels);
  // The raw pointer is taken before the engine is moved into COSA, which then owns it; it may be
  // used as long as `osa` lives.
  auto* steps = engine.get();
  COSA osa(std::move(engine));
  Bind(osa);
  OsaStitchCheckDouble check;
  check.picture.m_iResolution = 254;
  check.stitch = {4.0, 0, 0, 0, 0, 0, 0};
  osa.SetStitchCheck(check);
  TempDir out;
  osa.m_bSaveScans = true;
  osa.m_strPath = out.Path().string() + "/";
  ASSERT_EQ(osa.DoTest(), 0) << log.Text();
  // The CM pattern saw camera B 0.1 mm (one row) lower than camera A.
  EXPECT_NEAR(osa.m_pOSA->m_dAlignDiff_Pre[0], 0.1 * kDpi / 25.4, 0.3);
  EXPECT_NEAR(model->CameraHeight(1), model->CameraHeight(0), 0.02);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(osa.m_pOSA->m_iStatus[c], OSA_CA_STATUS_DONE) << c;
    EXPECT_FALSE(model->MotorRunning(c)) << c;
  }
  EXPECT_GT(steps->steps, 50);
  EXPECT_TRUE(osa.m_bStartStored && osa.m_bStopStored);
  // The engine's stitch went into each mode before the re-check put its own there.
  const int engineStitch = DoubleToInt(osa.m_pOSA->m_dStitch[0]);
  EXPECT_TRUE(log.Has("Mode 254 dpi, iStitchValues[A]: " + std::to_string(engineStitch))) << log.Text();
  EXPECT_TRUE(log.Has("Mode 508 dpi, iStitchValues[A]: " + std::to_string(DoubleToInt(2 * osa.m_pOSA->m_dStitch[0]))));
  // The re-check's 4.0 at 254 dpi has by now replaced the engine's stitch, giving 4 for mode 254
  // and 8 for mode 508. The engine's own values can therefore be seen in the log and no longer in
  // the modes.
  EXPECT_EQ(ops.modes[0].stitch[0], 4);
  EXPECT_EQ(ops.modes[1].stitch[0], 8);
  // The adder lies 46 mm below the CM scan's rows, from their mean.
  const int mean = (osa.m_iStartRow[0] + osa.m_iEndRow[0] + osa.m_iStartRow[1] + osa.m_iEndRow[1]) / 4;
  // 20.0 is the scan's top of 17.5 plus its height of 2.5, so the bracket counts back up from the
  // lower edge of the scan. The mean is a whole number of rows, as the integer division above
  // drops any fraction.
  EXPECT_EQ(osa.m_iAdderPosition, DoubleToInt((20.0 - (2.5 - mean / 254.0) + 46 / 25.4) * 1200.0));
  // Saved also after a success.
  const std::vector<std::string> names = out.Names();
  for (const char* name : {"OSA", "OSA_cm.tif", "OSA_cm_PreOSA.tif", "OSA_cm_Stitch.tif", "OSA_Adder.ovk"})
    EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name;
  EXPECT_EQ(TiffSize(out.File("OSA_cm.tif")), (std::pair<int, int>{2000, 250}));
  // One row of two cameras with 1000 pixels and 3 bytes each: 6000 bytes.
  EXPECT_EQ(OvkPayload(out.File("OSA_Adder.ovk")), 2 * kPixels * 3);
}

TEST_F(OsaModelTest, AdjustmentThatNeverEndsTimesOutWithTheMotorsStoppedAndTheScansSaved) {
  // The motors move nothing: the cameras never come into line.
  auto model = Model({3.2, 3.5}, 2.3, 0.0);
  COSA osa(std::make_unique<qx::testing::OsaModelEngine>(*model, clock, kDpi, 2, kPixels, 250));
  Bind(osa);
  TempDir out;
  osa.m_strPath = out.Path().string() + "/";
  ASSERT_EQ(osa.DoScanAdder(), Code(1004));  // no CM measurement yet
  osa.m_Picture.MakePic(kDpi, 10, 10, PIC_GRAY, 255, 255, 255);
  // One row set by hand is enough for the adder step to find its position, so the CM scan can be
  // left out here.
  osa.m_iStartRow[0] = 100;
  ASSERT_EQ(osa.DoScanAdder(), 0);
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(osa.DoCalculationAdder(), Code(1005)) << log.Text();
  EXPECT_GT(clock.NowMs() - start, 600000);
  // The limit is checked between engine steps, so the loop may run past it, but by less than a
  // second.
  EXPECT_LT(clock.NowMs() - start, 601000);
  for (int c = 0; c < 2; ++c) EXPECT_FALSE(model->MotorRunning(c)) << c;
  ASSERT_GE(osa.m_pOSA->RecordedCount(), 1);
  const std::vector<std::string> names = out.Names();
  // Neither of the save switches is set in this test, so the recorded pictures are written on a
  // time-out regardless of them.
  for (int i = 0; i < osa.m_pOSA->RecordedCount(); ++i) {
    const std::string name = COSA::RecordedScanName(i);
    EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name;
    EXPECT_EQ(OvkPayload(out.File(name)), 2 * kPixels * 3);
  }
  // The number is padded with blanks to three places, not with zeros, and the blanks are part of
  // the file name.
  EXPECT_EQ(COSA::RecordedScanName(0), "OSA_Scan_  0.ovk");
  EXPECT_EQ(COSA::RecordedScanName(12), "OSA_Scan_ 12.ovk");
  EXPECT_TRUE(log.Has("Stitch and Alignment (OSA) Failed. Timeout. Please examine camera motors."));
}

TEST_F(OsaTest, SaveAllFilesWritesEveryPictureItHolds) {
  TempDir out;
  COSA osa;
  Bind(osa);
  ASSERT_TRUE(qx::testing::RenderCmPattern(Pattern(2), osa.m_Picture));
  ASSERT_TRUE(osa.m_ContScan.m_Pic.MakePic(254, 600, 1, PIC_RGB, 10, 20, 30));
  osa.m_ContScan.m_Pic.SetPixCamera(0, 300);
  osa.m_ContScan.m_Pic.SetPixCamera(1, 300);
  ASSERT_TRUE(osa.m_pOSA->m_StartPicture.MakeCopy(osa.m_ContScan.m_Pic));
  osa.SaveAllFiles((out.Path().string() + "/").c_str());
  EXPECT_EQ(out.Names(), (std::vector<std::string>{"OSA_Adder.ovk", "OSA_Adder_Actual.ovk", "OSA_Adder_Start.ovk",
                                                    "OSA_Error.tif"}));
  EXPECT_EQ(TiffSize(out.File("OSA_Error.tif")), (std::pair<int, int>{600, 260}));
  // One row of 600 RGB pixels makes 1800 bytes.
  for (const char* name : {"OSA_Adder.ovk", "OSA_Adder_Start.ovk"}) EXPECT_EQ(OvkPayload(out.File(name)), 1800) << name;
  EXPECT_TRUE(log.Has("m_iCountPicProgress = 0"));

  // Each save tests the picture it writes: an empty continuous scan writes no .ovk, while
  // the CM picture is still written.
  TempDir second;
  COSA empty;
  Bind(empty);
  ASSERT_TRUE(qx::testing::RenderCmPattern(Pattern(2), empty.m_Picture));
  // Called while m_strPath is still empty, which stands for the program folder; a null picture has
  // to be refused before any file is opened there.
  EXPECT_FALSE(empty.SaveScan_OVK(nullptr, nullptr));
  empty.m_strPath = second.Path().string() + "/";
  EXPECT_TRUE(empty.SaveScan_TIF(&empty.m_Picture, "OSA_cm.tif"));
  CPicture small;
  // 10 x 10 gray pixels are exactly 100 bytes, and a picture must hold more than 100 to be
  // written, so this is the largest size still refused.
  ASSERT_TRUE(small.MakePic(254, 10, 10, PIC_GRAY, 1, 1, 1));
  EXPECT_FALSE(empty.SaveScan_TIF(&small, "small.tif"));
  EXPECT_EQ(second.Names(), std::vector<std::string>{"OSA_cm.tif"});
}

}  // namespace
