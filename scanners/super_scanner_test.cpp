// The super scanner: the scan area and resolution fitted to the scanner's limits, the
// stages it puts into the chain and the refusals of settings it cannot scan.

#include "scanners/super_scanner.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "command/scanner_result_codes.h"
#include "scanners/fake_driver_test_support.h"
#include "scanners/ormand_attribute_ids.h"
#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::FakeDriver;
using Super = qx::testing::FrontWithDriver<CSuperScanner>;

// Holds a scanner front-end, a fake driver that records what reaches it and a receiver at the end
// of the chain. Tests change the driver's values first and then open a page, since the limits are
// read anew at each OpenPage.
class SuperScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.UseDefaultLimits();
    scanner.SetReceiver(&receiver);
  }
  // Puts the driver in and asks for a page; the driver records what it was told.
  ImageTransferResult Open(const ScannerOptions& request) {
    scanner.Use(driver);
    // Must come before OpenPage, which copies the request into the settings it then adjusts.
    scanner.SetOptions(request);
    return scanner.OpenPage(0);
  }

  qx::testing::CaptureReceiver receiver;
  FakeDriver driver{&scanner.m_PropertyList};
  Super scanner;
};

// Uses one resolution for both axes and positions in 1/1200 inch. Length 0 leaves the page without
// a length to fit, so those rows expect a length of 0 both at the scanner and at the fit stage.
ScannerOptions Request(int dpi, int left, int width, int length = 0) {
  ScannerOptions r;
  r.m_iXResolution = r.m_iYResolution = dpi;
  r.m_iLeft = left;
  r.m_iWidth = width;
  r.m_iLength = length;
  return r;
}

// Runs each row through a whole OpenPage and checks both ends of the calculation: the settings the
// driver received and the options prepared for the stages. The two must agree, since whatever is
// scanned beyond the request has to be cut and whatever is missing has to be filled with border.
TEST_F(SuperScannerTest, TheScanAreaAndResolutionFitTheScannersLimits) {
  struct Case {
    const char* name;
    // Changes the default limits for this row before the page is opened.
    std::function<void(FakeDriver&)> limits;
    ScannerOptions request;
    // What the scanner is told.
    int x, y, type, left, width, top, length;
    // The stages' options.
    int borderLeft, borderTop, borderRight, borderBottom;
    // Fit and border sizes are in pixels at the requested resolution; the scanner's settings above
    // are in 1/1200 inch.
    int fitLeft, fitWidth, fitLength;
    // Requested resolution divided by the scanned one, so below 1 the page shrinks.
    double scaleX, scaleY;
  };
  auto typed = [](ScannerOptions r, int type) {
    r.m_eResolutionType = type;
    return r;
  };
  auto top = [](ScannerOptions r, int t) {
    r.m_iTop = t;
    return r;
  };
  auto none = [](FakeDriver&) {};
  // Most scanned widths include the margin of 2 + 2 * (1200 / dpi) units at the scanned
  // resolution: 10 at 300 dpi, 14 at 200, 8 at 400. So 12000 becomes 12010, 12014 or 12008. It is
  // missing where the window already fills the maximum width or reaches the right edge, as with
  // 28800 and 7200.
  const Case cases[] = {
      {"type 2 scans at the next physical resolution", none, typed(Request(200, 0, 12000), 2),
       300, 300, 0, 0, 12010, 0, 0, 0, 0, 0, 0, 0, 2000, 0, 200.0 / 300, 200.0 / 300},
      {"below the scanner's minimum", [](FakeDriver& d) { d.values["ormScannerProp_naMinDpiX"] = 150;
                                                          // The request for 100 dpi is raised to 150, where
                                                          // the margin is 2 + 2 * 8 = 18 units, hence 12018.
                                                          d.values["ormScannerProp_naMinDpiY"] = 150; },
       Request(100, 0, 12000), 150, 150, 0, 0, 12018, 0, 0, 0, 0, 0, 0, 0, 1000, 0, 100.0 / 150, 100.0 / 150},
      {"type 1 halves the vertical resolution", none, typed(Request(400, 0, 12000), 1),
       400, 200, 0, 0, 12008, 0, 0, 0, 0, 0, 0, 0, 4000, 0, 1.0, 2.0},
      {"the simulated scanner gets the request unchanged",
       [](FakeDriver& d) { d.values["ormScannerProp_naIsRealScanner"] = 0; }, typed(Request(400, 0, 12000), 1),
       400, 400, 1, 0, 12008, 0, 0, 0, 0, 0, 0, 0, 4000, 0, 1.0, 1.0},
      {"a negative left edge becomes border", none, Request(200, -600, 12000),
       200, 200, 0, 0, 11414, 0, 0, 100, 0, 0, 0, 0, 2000, 0, 1.0, 1.0},
      {"above the maximum width, edge-loaded",
       [](FakeDriver& d) { d.values["ormScannerProp_naPhysicalScanWidth"] = 36000;
                           // A position other than 0 means edge-loaded, so the whole excess of
                           // 31200 - 28800 = 2400 units falls to the right: 400 pixels at 200 dpi.
                           d.values["ormScannerProp_CurrentLoadPosition"] = 1; },
       Request(200, 0, 31200), 200, 200, 0, 0, 28800, 0, 0, 0, 0, 400, 0, 0, 5200, 0, 1.0, 1.0},
      {"above the maximum width, centre-loaded",
       [](FakeDriver& d) { d.values["ormScannerProp_naPhysicalScanWidth"] = 36000; },
       Request(200, 0, 31200), 200, 200, 0, 1200, 28800, 0, 0, 200, 0, 200, 0, 0, 5200, 0, 1.0, 1.0},
      {"beyond the physical width, which is the maximum",
       [](FakeDriver& d) { d.values.erase("ormScannerProp_naPhysicalScanWidth"); },
       Request(200, 0, 31200), 200, 200, 0, 0, 28800, 0, 0, 0, 0, 400, 0, 0, 5200, 0, 1.0, 1.0},
      {"narrower than the minimum at the right edge", none, Request(200, 27000, 1200),
       200, 200, 0, 21600, 7200, 0, 0, 0, 0, 0, 0, 900, 200, 0, 1.0, 1.0},
      {"a length gets half an inch more", none, Request(200, 0, 12000, 12000),
       200, 200, 0, 0, 12014, 0, 12600, 0, 0, 0, 0, 0, 2000, 2000, 1.0, 1.0},
      {"a length near the maximum is capped",
       [](FakeDriver& d) { d.values["ormScannerProp_naMaxScanLength"] = 12300; },
       Request(200, 0, 12000, 12000), 200, 200, 0, 0, 12014, 0, 12300, 0, 0, 0, 0, 0, 2000, 2000, 1.0, 1.0},
      {"a length beyond the maximum gets a bottom border",
       [](FakeDriver& d) { d.values["ormScannerProp_naMaxScanLength"] = 12300; },
       Request(200, 0, 12000, 13000), 200, 200, 0, 0, 12014, 0, 12300, 0, 0, 0, 117, 0, 2000, 2167, 1.0, 1.0},
      {"a negative top edge becomes border", none, top(Request(200, 0, 12000, 12000), -600),
       200, 200, 0, 0, 12014, 0, 12000, 0, 100, 0, 0, 0, 2000, 2000, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows alter or erase limits, so each one starts again from the defaults, with an empty record
    // of opened pages.
    driver.UseDefaultLimits();
    driver.opened.clear();
    c.limits(driver);
    ASSERT_EQ(Open(c.request).code, 0);
    // Exactly one page may reach the driver, which makes front() the settings of this row.
    ASSERT_EQ(driver.opened.size(), 1u);
    const ScannerOptions& s = driver.opened.front();
    EXPECT_EQ(s.m_iXResolution, c.x);
    EXPECT_EQ(s.m_iYResolution, c.y);
    EXPECT_EQ(s.m_eResolutionType, c.type);
    EXPECT_EQ(s.m_iLeft, c.left);
    EXPECT_EQ(s.m_iWidth, c.width);
    EXPECT_EQ(s.m_iTop, c.top);
    EXPECT_EQ(s.m_iLength, c.length);
    EXPECT_EQ(scanner.m_BorderOptions.left, c.borderLeft);
    EXPECT_EQ(scanner.m_BorderOptions.top, c.borderTop);
    EXPECT_EQ(scanner.m_BorderOptions.right, c.borderRight);
    EXPECT_EQ(scanner.m_BorderOptions.bottom, c.borderBottom);
    EXPECT_EQ(scanner.m_FitOptions.left, c.fitLeft);
    // Nothing in the area steps sets a top cut, so this holds for every row, the one with a top
    // border included.
    EXPECT_EQ(scanner.m_FitOptions.top, 0);
    EXPECT_EQ(scanner.m_FitOptions.width, c.fitWidth);
    EXPECT_EQ(scanner.m_FitOptions.length, c.fitLength);
    // The expected values are written as the same divisions the code performs, so no rounded
    // decimals are needed.
    EXPECT_DOUBLE_EQ(scanner.m_ScaleOptions.scaleX, c.scaleX);
    EXPECT_DOUBLE_EQ(scanner.m_ScaleOptions.scaleY, c.scaleY);
    // Ends this row's page before the next row opens one on the same front-end.
    ASSERT_EQ(driver.CancelPage().code, 0);
  }
}

TEST_F(SuperScannerTest, TheFirstStageAfterTheDriverIsTheFirstOneThePageNeeds) {
  // The values index the heads array below, so both must keep the same order.
  enum Head { kReceiver, kFit, kBorder, kScale, kLive, kChroma };
  struct Case {
    const char* name;
    ScannerOptions request;
    int liveMode;
    int radius;
    Head head;
  };
  ScannerOptions scaled = Request(200, 0, 12000);
  // Type 2 raises 200 dpi to the physical 300, which makes the scale stage necessary.
  scaled.m_eResolutionType = 2;
  ScannerOptions colour = scaled;
  colour.m_eColorDepth = eColorDepthRGB24;
  // Down the table the expected head moves from the receiver towards the driver. Stages behind the
  // head may be in use too; only the one the driver talks to is checked. In the first row width
  // and length are 0 and the scale is 1, so the driver feeds the receiver directly.
  const Case cases[] = {
      {"nothing to change: the scanner's width, no length", Request(200, 0, 0), 0, 0, kReceiver},
      {"a width to fit", Request(200, 0, 12000), 0, 0, kFit},
      {"a border", Request(200, -600, 12000), 0, 0, kBorder},
      {"scaled", scaled, 0, 0, kScale},
      {"a chroma radius on a gray page", scaled, 0, 2, kScale},
      {"live auto width", scaled, 2, 0, kLive},
      {"a chroma radius on a colour page", colour, 2, 2, kChroma},
  };
  IImageTransferReceiver* heads[] = {&receiver,           &scanner.m_FilterFit,           &scanner.m_FilterBorder,
                                     &scanner.m_FilterScale, &scanner.m_FilterLiveAutoWidth, &scanner.m_FilterCFC};
  // A sheet 12000 units wide lies between the sensors, so the live-width rows need not load an
  // original first.
  driver.values["ormScannerProp_propPaperSensorInfo"] = std::vector<int>{1200, 0, 0, 13200};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner.m_iLiveWidthMode = c.liveMode;
    scanner.m_iCFCRadius = c.radius;
    ASSERT_EQ(Open(c.request).code, 0);
    EXPECT_EQ(driver.Receiver(), heads[c.head]);
    EXPECT_EQ(scanner.m_LiveAutoWidthOptions.enabled, c.liveMode != 0);
    // The radius is copied into the filter only when it joins the chain, so the gray row with
    // radius 2 must still show 0. The colour row stands last because the filter keeps its 2
    // afterwards.
    EXPECT_EQ(scanner.m_FilterCFC.options.radius, c.head == kChroma ? 2 : 0);
    ASSERT_EQ(scanner.CancelPage().code, 0);
  }
}

TEST_F(SuperScannerTest, LinesRunThroughScaleThenBorderThenFit) {
  // Scanned black at 300 dpi for a 200-dpi request half an inch left of the scanner's
  // edge: 100 white border pixels at the requested resolution, then the scaled page, cut
  // to the requested width and length.
  ScannerOptions request = Request(200, -600, 2400, 1200);
  // Scans at 300 dpi, so the scale stage works at 2/3 in both directions.
  request.m_eResolutionType = 2;
  scanner.Use(driver);
  scanner.SetOptions(request);
  ASSERT_EQ(qx::testing::RunDocument(scanner).code, 0);
  ASSERT_EQ(receiver.Headers().size(), 1u);
  // The requested 2400 units at 200 dpi, border included. Only 1800 of them lie on the scanner,
  // less than its minimum width of 7200, so more is scanned and the fit stage cuts it off.
  EXPECT_EQ(receiver.Headers()[0].width, 400);
  // The requested 1200 units at 200 dpi; the extra half inch that was scanned must be gone.
  ASSERT_EQ(receiver.LineCount(), 200);
  for (int i = 0; i < 200; ++i) {
    const std::vector<std::uint8_t> line = receiver.Line(i);
    ASSERT_EQ(line.size(), 400u);
    for (int x = 0; x < 400; ++x) {
      ASSERT_EQ(line[x], x < 100 ? 0xFF : 0x00) << "line " << i << " pixel " << x;
    }
  }
}

TEST_F(SuperScannerTest, AtTheLineLimitThePageEndsWithoutAskingTheDriver) {
  scanner.m_iMaxLines = 10;
  // With the margin of 14 units the window fills exactly the maximum width of 28800. The length
  // asks for 200 lines, so the limit of 10 is what ends the page.
  ASSERT_EQ(Open(Request(200, 0, 28800 - 14, 1200)).code, 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(scanner.SendLine().state, eTransferLineSent);
  const ImageTransferResult eleventh = scanner.SendLine();
  EXPECT_EQ(eleventh.code, 0);
  EXPECT_EQ(eleventh.state, eTransferNoMoreLines);
  // The eleventh call is answered by the front-end alone.
  EXPECT_EQ(driver.sendLines, 10);
}

// Each row breaks one setting or property and expects its own code. No page may be opened and no
// original moved, so a refusal leaves the paper where it was.
TEST_F(SuperScannerTest, SettingsItCannotScanAreRefusedBeforeTheScannerIsTouched) {
  const int resolution = nsTAVI::ScannerComponentErrorCode(nsTAVI::eUnsupportedResolutionType);
  const int typeError = PropertyValueTypeErrorCode();
  const int notFound = PropertyErrorCode(ePropertyNotFound);
  struct Case {
    const char* name;
    // Gets the driver, the front-end and the request, so that a row can break any of the three.
    std::function<void(FakeDriver&, CSuperScanner&, ScannerOptions&)> set;
    int code;
  };
  const Case cases[] = {
      {"a resolution of 0", [](FakeDriver&, CSuperScanner&, ScannerOptions& r) { r.m_iXResolution = 0; },
       resolution},
      {"a vertical resolution of 0 on the simulated scanner",
       [](FakeDriver& d, CSuperScanner&, ScannerOptions& r) {
         // Resolutions are checked before the shortcut for the simulated scanner, so it refuses 0
         // as well.
         d.values["ormScannerProp_naIsRealScanner"] = 0;
         r.m_iYResolution = 0;
       },
       resolution},
      {"a scanner whose limits allow 0 dpi",
       [](FakeDriver& d, CSuperScanner&, ScannerOptions&) {
         // Minimum and maximum are both lowered, since with only one at 0 the other would still
         // leave a usable resolution. Here the valid 200 is clamped to 0 and refused before it
         // becomes a divisor.
         d.values["ormScannerProp_naMinDpiY"] = 0;
         d.values["ormScannerProp_naMaxDpiY"] = 0;
       },
       resolution},
      {"a required limit missing",
       [](FakeDriver& d, CSuperScanner&, ScannerOptions&) { d.values.erase("ormScannerProp_naMaxScanLength"); },
       notFound},
      {"a limit of another type",
       [](FakeDriver& d, CSuperScanner&, ScannerOptions&) { d.values["ormScannerProp_naMinDpiX"] = 150.0; },
       typeError},
      {"physical resolutions of another type",
       [](FakeDriver& d, CSuperScanner&, ScannerOptions&) {
         // A list of floats is not converted to a list of ints; the read throws, and OpenPage
         // returns the type error.
         d.values["ormScannerProp_propPhysicalDpis"] = std::vector<float>{300.0f};
       },
       typeError},
      {"colour support of another type",
       [](FakeDriver& d, CSuperScanner&, ScannerOptions& r) {
         // None of the limit, resolution or area steps reads this property, so the throw comes
         // from the base class's OpenPage and shows that the catch covers that call too.
         d.values["ormScannerProp_naRGBSupport"] = std::string("yes");
         r.m_eColorDepth = eColorDepthRGB24;
       },
       typeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver for each row keeps broken or erased properties out of the next one.
    FakeDriver fresh(&scanner.m_PropertyList);
    fresh.UseDefaultLimits();
    ScannerOptions request = Request(200, 0, 12000);
    // A row's setup may change the front-end, which is shared between rows, so the modes are put
    // back first.
    scanner.m_iLiveWidthMode = 0;
    scanner.m_iCFCRadius = 0;
    c.set(fresh, scanner, request);
    scanner.Use(fresh);
    scanner.SetOptions(request);
    EXPECT_EQ(scanner.OpenPage(0).code, c.code);
    EXPECT_TRUE(fresh.opened.empty());
    EXPECT_EQ(std::count(fresh.calls.begin(), fresh.calls.end(), "MoveOriginal 3 wait"), 0);
    scanner.CloseCurrentScanner();
  }
}

TEST_F(SuperScannerTest, AGrayPageLeavesTheChromaFilterOutWhateverItsRadius) {
  scanner.m_iCFCRadius = 2;
  ASSERT_EQ(Open(Request(200, 0, 12000)).code, 0);
  // The radius is noted for every page, whether or not the filter is used; only the colour depth
  // keeps it out here.
  EXPECT_EQ(scanner.m_CFCOptions, 2);
  // The width of 12000 alone needs a stage, the fit stage, so it is the head.
  EXPECT_EQ(driver.Receiver(), &scanner.m_FilterFit);
}

// Calls SetupLiveWidth directly, without the border and fit steps or the opening of a page, so its
// effect on the window and the stage options shows by itself.
class SuperScannerLiveWidthTest : public SuperScannerTest {
 protected:
  // The steps before the live width, then the live width itself.
  int LiveWidth(int mode, double margin, const ScannerOptions& request) {
    scanner.Use(driver);
    scanner.m_iLiveWidthMode = mode;
    scanner.m_dLiveWidthMargin = margin;
    scanner.m_RequestedOptions = request;
    scanner.S() = request;
    // The limits come first: ModifyResolution and SetupLiveWidth both use the fields this fills.
    EXPECT_EQ(scanner.GetScannerRestrictions(), 0);
    EXPECT_EQ(scanner.ModifyResolution(), 0);
    // Nonzero values stand in for what the skipped area steps would leave, so that the zeros
    // expected later prove SetupLiveWidth cleared them.
    scanner.m_BorderOptions.left = scanner.m_BorderOptions.right = 5;
    scanner.m_FitOptions.width = 5;
    return scanner.SetupLiveWidth();
  }
};

TEST_F(SuperScannerLiveWidthTest, ThePaperSensorsSetTheWindowAndTheBandStartsHalfAnInchEarly) {
  struct Case {
    const char* name;
    int mode;
    double margin;
    std::vector<int> sensors;  // left, -, -, right; empty: the scanner has none
    int physical;
    int left, width;
  };
  // In the first row 10 percent of 12000 is 1200, half of it to the left: 1200 - 600 = 600 and
  // 12000 + 1200 = 13200. The centred row starts at (30000 - 28800) / 2 = 600. Without sensors the
  // full width is scanned and the margin does not change the window.
  const Case cases[] = {
      {"a margin of 10 percent", 2, 10.0, {1200, 0, 0, 13200}, 28800, 600, 13200},
      {"wider than the maximum, centre-loaded", 1, 0.0, {0, 0, 0, 30000}, 36000, 600, 28800},
      {"wider than the maximum, not centre-loaded", 2, 0.0, {0, 0, 0, 30000}, 36000, 0, 28800},
      {"no paper sensors", 2, 10.0, {}, 28800, 0, 28800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.UseDefaultLimits();
    driver.values["ormScannerProp_naPhysicalScanWidth"] = c.physical;
    // Removed and set again only for rows with sensors, since a scanner without them lacks the
    // property; an empty list would be a type error instead.
    driver.values.erase("ormScannerProp_propPaperSensorInfo");
    if (!c.sensors.empty()) driver.values["ormScannerProp_propPaperSensorInfo"] = c.sensors;
    ScannerOptions request = Request(200, 0, 12000);
    // The band start comes from this offset, (300 + 600) / 1200 = 0.75, before the offset is
    // replaced by -600. Both are checked below, which pins down that order.
    request.m_iTopOffset = 300;
    ASSERT_EQ(LiveWidth(c.mode, c.margin, request), 0);
    EXPECT_EQ(scanner.S().m_iLeft, c.left);
    EXPECT_EQ(scanner.S().m_iWidth, c.width);
    EXPECT_EQ(scanner.S().m_iTopOffset, -600);
    EXPECT_EQ(scanner.m_BorderOptions.left, 0);
    EXPECT_EQ(scanner.m_BorderOptions.right, 0);
    EXPECT_EQ(scanner.m_FitOptions.width, 0);
    const FilterLiveAutoWidthOptions& live = scanner.m_LiveAutoWidthOptions;
    EXPECT_FLOAT_EQ(live.bandStart, 0.75f);
    EXPECT_FLOAT_EQ(live.bandStop, 1.0f);
    EXPECT_DOUBLE_EQ(live.margin, c.margin);
    EXPECT_EQ(live.sizeDetect.version, 4);
    EXPECT_EQ(live.sizeDetect.sideLoad, c.mode != 1);
    EXPECT_TRUE(live.enabled);
    scanner.CloseCurrentScanner();
  }
}

// A sensor width of 0 or less must lead to exactly one load and one new reading; the outcome then
// depends on the load's code and on what the sensors report afterwards.
TEST_F(SuperScannerLiveWidthTest, NoSheetBetweenTheSensorsLoadsTheOriginalFirst) {
  const int loadFailed = ormand::Code(63);
  struct Case {
    const char* name;
    std::vector<int> before;
    // Held as std::any so that a row can also supply a list of the wrong type.
    std::any after;  // the sensors after a load
    int moveCode;
    int code;
    int left, width;
  };
  // A failing load uses loadFailed + 1 to show that its own code is passed on, not replaced by
  // loadFailed. Edges 5000 and 4000 give a width of -1000, which counts as no sheet. A list of two
  // values cannot hold the right edge and is reported as a type error.
  const Case cases[] = {
      {"the load brings a sheet", {0, 0, 0, 0}, std::vector<int>{2400, 0, 0, 9600}, 0, 0, 2400, 7200},
      {"the load fails", {0, 0, 0, 0}, std::vector<int>{2400, 0, 0, 9600}, loadFailed + 1, loadFailed + 1, 0, 0},
      {"still no sheet after the load", {0, 0, 0, 0}, std::vector<int>{0, 0, 0, 0}, 0, loadFailed, 0, 0},
      {"edges in the wrong order", {5000, 0, 0, 4000}, std::vector<int>{0, 0, 0, 0}, 0, loadFailed, 0, 0},
      {"sensors of another type", {0, 0, 0, 0}, std::vector<float>{0, 0, 0, 9600}, 0,
       PropertyValueTypeErrorCode(), 0, 0},
      {"fewer than four sensor values", {0, 0, 0, 0}, std::vector<int>{0, 9600}, 0, PropertyValueTypeErrorCode(),
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.UseDefaultLimits();
    driver.calls.clear();
    driver.values["ormScannerProp_propPaperSensorInfo"] = c.before;
    driver.afterLoad = {{"ormScannerProp_propPaperSensorInfo", c.after}};
    driver.moveCode = c.moveCode;
    int code = 0;
    // OpenPage is bypassed, so its catch is not there to turn the throw into a code; the test does
    // the same conversion.
    try {
      code = LiveWidth(2, 0.0, Request(200, 0, 12000));
    } catch (const PropertyTypeError&) {
      code = PropertyValueTypeErrorCode();
    }
    EXPECT_EQ(code, c.code);
    // One load in every row, whatever its outcome: a failure is not retried.
    EXPECT_EQ(std::count(driver.calls.begin(), driver.calls.end(), "MoveOriginal 3 wait"), 1);
    // After a failure the window is not set from the sensors, so it is compared only on success.
    if (c.code == 0) {
      EXPECT_EQ(scanner.S().m_iLeft, c.left);
      EXPECT_EQ(scanner.S().m_iWidth, c.width);
    }
    scanner.CloseCurrentScanner();
  }
}

}  // namespace
}  // namespace QX
