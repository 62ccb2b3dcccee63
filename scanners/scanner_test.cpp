// The scanner front-end: the list the process's switches allow, selection and refresh by
// name, the command table, the page's checks before the driver opens it, the properties,
// and whole scans of the simulated scanner through the front-end and the super scanner.

#include "scanners/scanner.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "command/demo_scanner.h"
#include "command/demo_scanner_test_support.h"
#include "command/scanner_result_codes.h"
#include "formats/png_writer.h"
#include "runtime/global_vars.h"
#include "scanners/fake_driver_test_support.h"
#include "scanners/ormand_attribute_ids.h"
#include "scanners/ormand_fake_scanner_test_support.h"
#include "scanners/super_scanner.h"
#include "testing/capture_receiver.h"
#include "testing/scoped_scanner_switches.h"
#include "testing/scripted_source.h"
#include "testing/temp_dir.h"

namespace QX {
namespace {

using qx::testing::FakeDriver;

using ScopedSwitches = qx::testing::ScopedScannerSwitches;

// Gives the value of the scanner record, which is what a host sees, and "(none)" when the read
// fails, so a comparison then shows a clear mismatch.
std::string CurrentName(CScanner& scanner) {
  Property p;
  if (scanner.GetProperty(CScanner::kKeyScanner, p) != 0) return "(none)";
  return PropertyValueAs<std::string>(p.m_Value);
}

// ---------------------------------------------------------------- the list, on the fake network scanner

class ScannerListTest : public qx::testing::OrmandFakeScannerTest {
 protected:
  void SetUp() override {
    OrmandFakeScannerTest::SetUp();
    // The empty configuration describes the fake with its defaults; a test that needs other
    // attributes describes it again.
    qx::testing::DescribeFakeScanner(fake, {});
  }
  void TearDown() override {
    // The simulated scanner's state is shared by the whole process, so it is reset before the next
    // test can meet it.
    nsTAVI::g_DemoScanner.resetScan();
    OrmandFakeScannerTest::TearDown();
  }
  // The main-brand scanner's name as the list shows it.
  std::string OrmandName() {
    char name[128] = {};
    // The length passed is one less than the zero-filled buffer, which leaves room for a
    // terminator.
    scanGetScannerNameToDisplay(kHandle, name, 127);
    return name;
  }
};

TEST_F(ScannerListTest, TheSwitchesDecideTheList) {
  const std::string ormand = OrmandName();
  // With an empty name the comparisons below could pass without showing that the main-brand
  // scanner was listed.
  ASSERT_FALSE(ormand.empty());
  struct Case {
    const char* name;
    int demo, ormand, velmora;
    std::vector<std::string> names;
    std::vector<int> handles;
  };
  // The rows use both switch values that count as on, 1 and 2. The simulated scanner is built with
  // handle 0 but is expected to report handle 1, and in the row with both it comes first.
  const Case cases[] = {
      {"the simulated scanner", 1, 0, 0, {"Demo Scanner"}, {1}},
      {"the main brand", 0, 2, 0, {ormand}, {kHandle}},
      {"both, the simulated scanner first", 2, 1, 0, {"Demo Scanner", ormand}, {1, kHandle}},
      {"the second brand with no scanner attached", 0, 0, 2, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list reads the switches on every call and not just in a refresh, so they have to stay
    // set until the last check of the row.
    ScopedSwitches switches(c.demo, c.ormand, c.velmora);
    CScanner scanner(clock);
    const int r = scanner.Initialize();
    EXPECT_EQ(scanner.ScannerList().GetNames(), c.names);
    EXPECT_EQ(scanner.ScannerList().GetHandles(), c.handles);
    // An empty list is answered with code 78 and leaves no current scanner, so there are no
    // records to check in this row.
    if (c.names.empty()) {
      EXPECT_EQ(r, ormand::Code(78));
      EXPECT_EQ(scanner.CurrentScanner(), nullptr);
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(CurrentName(scanner), c.names.front());
    Property handles;
    ASSERT_EQ(scanner.GetProperty(CScanner::kKeyScannerHandle, handles), 0);
    EXPECT_EQ(PropertyValueAs<int>(handles.m_Value), c.handles.front());
    EXPECT_FALSE(handles.m_bWritable);
    // The sizes are asserted first because back() needs a non-empty list. The handles' display
    // names are plain decimal texts.
    ASSERT_EQ(handles.m_EnumNames.size(), c.handles.size());
    EXPECT_EQ(handles.m_EnumNames.back(), std::to_string(c.handles.back()));
  }
}

TEST_F(ScannerListTest, ScannersAreSelectedAndFoundAgainByName) {
  // With both switches on, the simulated scanner has index 0 and the main-brand scanner index 1.
  ScopedSwitches switches(1, 1, 0);
  CScanner scanner(clock);
  ASSERT_EQ(scanner.Initialize(), 0);
  const std::string ormand = OrmandName();
  ASSERT_EQ(CurrentName(scanner), "Demo Scanner");

  // The write goes through the whole chain: the name is found at position 1 of the record and
  // SelectScanner(1) makes that driver current.
  ASSERT_EQ(scanner.SetPropertyValue(CScanner::kKeyScanner, ormand), 0);
  EXPECT_EQ(scanner.CurrentIndex(), 1);
  EXPECT_EQ(CurrentName(scanner), ormand);
  EXPECT_TRUE(scanner.IsPropertySupported("ormScannerProp_propPaperSensorInfo")) << "the driver's own records";

  struct Case {
    const char* name;
    std::any value;
    int code;
  };
  // The first two rows fail before any driver is closed. The third matches the current index, so
  // it answers 0 and changes nothing.
  const Case refused[] = {
      {"a name not in the list", std::string("No such scanner"), ormand::Code(54)},
      {"a name of another type", 5, PropertyErrorCode(ePropertyNotWritable)},
      {"the current scanner's own name", ormand, 0},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanner.SetPropertyValue(CScanner::kKeyScanner, c.value), c.code);
    EXPECT_EQ(CurrentName(scanner), ormand);
    EXPECT_EQ(scanner.CurrentIndex(), 1);
  }

  // A refresh reselects the scanner by name, or the first one when it is gone.
  EXPECT_EQ(scanner.SendCommand(eCommandRefreshList), 0);
  EXPECT_EQ(CurrentName(scanner), ormand);
  ASSERT_NE(scanner.CurrentScanner(), nullptr);
  // The driver is asked for its own name, since the record's value alone does not show which
  // driver is current.
  EXPECT_EQ(scanner.CurrentScanner()->GetScannerName(), ormand);
  {
    // These switches take the main brand off the list. The remembered name is then not found, and
    // the refresh falls back to the first scanner.
    ScopedSwitches demoOnly(1, 0, 0);
    EXPECT_EQ(scanner.SendCommand(eCommandRefreshList), 0);
    EXPECT_EQ(CurrentName(scanner), "Demo Scanner");
    EXPECT_EQ(scanner.CurrentScanner(), scanner.ScannerList().DemoScanner());
  }
  // Index 5 is past the end of the list, and the lookup fails before the current driver would be
  // closed.
  EXPECT_EQ(scanner.SelectScanner(5), ormand::Code(54));
  EXPECT_EQ(CurrentName(scanner), "Demo Scanner");
}

TEST_F(ScannerListTest, InitializeAgainForgetsTheDriversTheRefreshDestroys) {
  ScopedSwitches switches(0, 1, 0);
  CScanner scanner(clock);
  ASSERT_EQ(scanner.Initialize(), 0);
  // The second call must select anew. If index 0 were still noted as current, SelectScanner(0)
  // would return at once and leave the pointer to the destroyed driver in place.
  ASSERT_EQ(scanner.Initialize(), 0);
  ASSERT_NE(scanner.CurrentScanner(), nullptr);
  // The current driver must be the very object that the refreshed list owns now.
  EXPECT_EQ(scanner.CurrentScanner(), scanner.ScannerList().OrmandList().At(0));
}

// The fake records the commands it receives, so the test reads the motor texts at the receiving
// end. A suppressed text still answers 0, so the return code alone could not tell the rows apart.
TEST_F(ScannerListTest, MotorTextsGoOnlyToMainBrandSoftwareScanners) {
  struct Case {
    const char* name;
    bool onOrmand;
    std::uint8_t software;
    std::vector<std::string> texts;  // the motor texts the scanner receives
  };
  const Case cases[] = {
      {"the simulated scanner", false, 1, {}},
      {"a main-brand hardware scanner", true, 0, {}},
      {"a main-brand software scanner", true, 1, {"go forward", "go back", "go stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qx::testing::FakeScannerConfig config;
    config.software = c.software;
    // The fake is described before the front-end is built, so the software attribute is already in
    // place when Initialize looks for scanners.
    qx::testing::DescribeFakeScanner(fake, config);
    ScopedSwitches switches(1, 1, 0);
    CScanner scanner(clock);
    ASSERT_EQ(scanner.Initialize(), 0);
    // Initialize selects index 0, the simulated scanner; the main-brand scanner stands behind it
    // at index 1.
    if (c.onOrmand) {
      ASSERT_EQ(scanner.SelectScanner(1), 0);
    }
    // Counting starts after the selection, so the traffic of finding and selecting the scanner is
    // left out.
    const std::size_t before = CommandCount();
    for (ScannerCommandType command : {eCommandMotorForward, eCommandMotorBack, eCommandMotorStop}) {
      EXPECT_EQ(scanner.SendCommand(command), 0);
    }
    std::vector<std::string> texts;
    for (const auto& command : CommandsFrom(before)) {
      // Only commands with this name carry the motor texts; any other traffic caused by the calls
      // is skipped.
      if (qx::testing::CommandName(command) == "2a/f0.10") texts.emplace_back(command.data.begin(), command.data.end());
    }
    EXPECT_EQ(texts, c.texts);
  }
}

// ---------------------------------------------------------------- a fake driver behind the front-end

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.UseDefaultLimits();
    scanner.SetReceiver(&receiver);
    scanner.Use(driver);
  }

  // Declared first and therefore destroyed last, so the receiver outlives the front-end that holds
  // a pointer to it.
  qx::testing::CaptureReceiver receiver;
  // Before the front-end, which closes it when it goes.
  FakeDriver driver{&scanner.m_PropertyList};
  qx::testing::FrontWithDriver<CScanner> scanner;
};

TEST_F(FrontEndTest, TheCommandTable) {
  // Three different codes show that each command returns the result of its own driver call.
  driver.closeCode = 11;
  driver.powerDownCode = 12;
  driver.sleepCode = 13;
  struct Case {
    ScannerCommandType command;
    int code;
    const char* call;
  };
  // The motor row expects 0 and no recorded call, because motor texts go only to main-brand
  // software scanners. The value 9 matches no case of the command switch and gets code 77.
  const Case cases[] = {
      {eCommandCloseScanner, 11, "CloseScanner"},
      {eCommandPowerDown, 12, "PowerDown"},
      {eCommandConditionalSleep, 13, "ConditionalSleep"},
      {eCommandMotorForward, 0, nullptr},
      {ScannerCommandType{9}, ormand::Code(77), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    driver.calls.clear();
    EXPECT_EQ(scanner.SendCommand(c.command), c.code);
    EXPECT_EQ(driver.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    EXPECT_EQ(scanner.CurrentScanner(), &driver) << "the driver stays current";
  }
  // This makes the front-end forget the driver, so the same commands now get code 78 from the
  // front-end itself.
  scanner.CloseCurrentScanner();
  for (ScannerCommandType c : {eCommandCloseScanner, eCommandPowerDown, eCommandConditionalSleep}) {
    EXPECT_EQ(scanner.SendCommand(c), ormand::Code(78));
  }
  EXPECT_EQ(scanner.SendLine().code, ormand::Code(78));
  // OpenPage answers 46 and not 78: the failed read of the RGB support lets the depth pass, and
  // the missing scanner then reports no state, which is not a ready one.
  EXPECT_EQ(scanner.OpenPage(0).code, ormand::Code(46));
}

TEST_F(FrontEndTest, APageOpensOnlyOnAReadyScannerWithADepthItTakes) {
  struct Case {
    const char* name;
    ScannerStateType state;
    ColorDepthType depth;
    int rgb;
    std::vector<int> errors;
    std::vector<std::string> texts;
    int diagnosticsCode;
    int code;
    std::string message;
  };
  const int invalidState = ormand::Code(46);
  // One character more than the 1023 that a page message may have, so the code is returned with an
  // empty message.
  const std::string longText(1024, 'x');
  // Only states 4 and 9 open a page, and state 5 leads to the error list. Of two errors the first
  // code and the first text are used. The last two rows are in the ready state, so only the depth
  // can refuse them.
  const Case cases[] = {
      {"ready", 4, eColorDepthGray8, 1, {}, {}, 0, 0, ""},
      {"ready, the other value", 9, eColorDepthRGB24, 1, {}, {}, 0, 0, ""},
      {"no state", 0, eColorDepthGray8, 1, {}, {}, 0, invalidState, ""},
      {"idle", 1, eColorDepthGray8, 1, {}, {}, 0, invalidState, ""},
      {"state 3", 3, eColorDepthGray8, 1, {}, {}, 0, invalidState, ""},
      {"standby", 10, eColorDepthGray8, 1, {}, {}, 0, invalidState, ""},
      {"error with errors", 5, eColorDepthGray8, 1, {0x12345, 0x6789}, {"Lamp failure", "Cover open"}, 0, 0x12345,
       "Lamp failure"},
      {"error with a text too long", 5, eColorDepthGray8, 1, {0x12345}, {longText}, 0, 0x12345, ""},
      {"error, empty list", 5, eColorDepthGray8, 1, {}, {}, 0, ormand::Code(71), "Unknown reason for error state."},
      {"error, unreadable list", 5, eColorDepthGray8, 1, {}, {}, 0x7777, 0x7777, ""},
      {"colour on a gray scanner", 4, eColorDepthRGB24, 0, {}, {}, 0, ormand::Code(70), ""},
      {"black and white", 4, eColorDepthBW, 1, {}, {}, 0, ormand::Code(70), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver.state = c.state;
    driver.values["ormScannerProp_naRGBSupport"] = c.rgb;
    driver.errors = c.errors;
    driver.texts = c.texts;
    driver.diagnosticsCode = c.diagnosticsCode;
    // All rows share one driver, so its records are emptied before each page.
    driver.calls.clear();
    driver.opened.clear();
    ScannerOptions options;
    options.m_eColorDepth = c.depth;
    options.m_iLength = 1200;
    scanner.SetOptions(options);
    EXPECT_EQ(scanner.OpenPage(0).code, c.code);
    EXPECT_EQ(scanner.PageMessage(), c.message);
    if (c.code == 0) {
      ASSERT_EQ(driver.opened.size(), 1u);
      EXPECT_EQ(driver.opened[0].m_iLength, 1200) << "the driver gets the front-end's options";
      EXPECT_EQ(driver.calls, (std::vector<std::string>{"OpenPage", "IncrementScanCount"}));
      // The opened page is ended here, so the next row does not start with a page still open.
      EXPECT_EQ(scanner.CancelPage().code, 0);
    } else {
      EXPECT_TRUE(driver.opened.empty());
    }
  }
  driver.state = 4;
  driver.openCode = 0x4242;
  // The last row left the black-and-white depth in the options, which would be refused before the
  // driver is asked. Fresh options let the call reach the driver and its own code.
  scanner.SetOptions(ScannerOptions{});
  driver.calls.clear();
  EXPECT_EQ(scanner.OpenPage(0).code, 0x4242);
  EXPECT_EQ(driver.calls, std::vector<std::string>{"OpenPage"}) << "no scan counted for a page that failed";
}

TEST_F(FrontEndTest, ThePropertiesAreTheDriversPlusTheList) {
  // A driver property is read through the driver, so its value is the scanner's now.
  Property p;
  // The value is set after the records were defined, so reading 43200 shows that the driver was
  // asked and the stored record was not simply returned.
  driver.values["ormScannerProp_naMaxScanWidth"] = 43200;
  ASSERT_EQ(scanner.GetProperty("ormScannerProp_naMaxScanWidth", p), 0);
  EXPECT_EQ(PropertyValueAs<int>(p.m_Value), 43200);
  // An unknown key fails in the property list, before any driver is involved, for reads and writes
  // alike.
  EXPECT_EQ(scanner.GetProperty("ormScannerProp_noSuchKey", p), PropertyErrorCode(ePropertyNotFound));
  EXPECT_EQ(scanner.SetPropertyValue("ormScannerProp_noSuchKey", 1), PropertyErrorCode(ePropertyNotFound));
  // Writes go to the driver, which decides.
  EXPECT_EQ(scanner.SetPropertyValue("ormScannerProp_naMaxScanWidth", 1), 0);
  EXPECT_EQ(driver.calls.back(), "Set ormScannerProp_naMaxScanWidth");

  // The diagnostics pair is defined again at each read: one pair, the errors of now.
  for (const int error : {0x1111, 0x2222}) {
    driver.errors = {error};
    // The number is written in decimal, so 0x1111 gives "text 4369" and 0x2222 gives "text 8738".
    driver.texts = {"text " + std::to_string(error)};
    ASSERT_EQ(scanner.GetProperty("ormScannerProp_propScannerErrors", p), 0);
    EXPECT_EQ(p.m_EnumNames, driver.texts);
    ASSERT_EQ(scanner.GetProperty("ormScannerProp_propScannerErrorNumbers", p), 0);
    EXPECT_EQ(PropertyValueAs<int>(p.m_Value), error);
    const auto& records = scanner.m_PropertyList.m_Properties;
    // Each read defines both records again. Without the removal beforehand, the four reads would
    // pile up several records with the same id.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Property& r) { return r.m_iId == 0x10002; }), 1);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Property& r) { return r.m_iId == 0x10003; }), 1);
  }
  scanner.CloseCurrentScanner();
  // Closing keeps the driver's records in the list, so the key is still found and the answer is
  // code 78 for the missing scanner, not the code for an unknown property.
  EXPECT_EQ(scanner.GetProperty("ormScannerProp_naMaxScanWidth", p), ormand::Code(78));
}

// ---------------------------------------------------------------- whole scans of the simulated scanner

class SimulatedScanTest : public ::testing::Test {
 protected:
  // A 300-dpi colour demo image of 6 x 3 inches.
  static constexpr int kImageWidth = 1800, kImageLines = 900;

  void SetUp() override {
    CPNGWriter writer;
    writer.compressionLevel = 0;
    qx::testing::WriteDemoImage(writer, dir.File("demo.png"), eColorDepthRGB24, kImageWidth, kImageLines, 300);
  }
  void TearDown() override { nsTAVI::g_DemoScanner.resetScan(); }

  // Four inches (the simulated scanner's narrowest) wide, one inch long at 300 dpi, half
  // an inch from the image's left edge.
  static ScannerOptions Request() {
    ScannerOptions options;
    options.m_iXResolution = options.m_iYResolution = 300;
    // Positions and sizes count 1200 to the inch. A left edge of 600 is half an inch, or 150
    // pixels at 300 dpi; 4800 wide gives 1200 pixels and 1200 long gives 300 lines.
    options.m_iLeft = 600;
    options.m_iWidth = 4800;
    options.m_iLength = 1200;
    options.m_eColorDepth = eColorDepthRGB24;
    options.m_eAutoMove = 0;
    return options;
  }

  // Every line as the demo image holds it, from its first pixel `left` on; output line i
  // is image line i + 1, as the simulated scanner delivers it.
  void ExpectImageLines(const qx::testing::CaptureReceiver& receiver, int lines, int width, int left) {
    // The count is asserted first, so the loop never asks for a line that was not received.
    ASSERT_EQ(receiver.LineCount(), lines);
    std::vector<std::uint8_t> expected(3 * static_cast<std::size_t>(width));
    for (int i = 0; i < lines; ++i) {
      for (int x = 0; x < width; ++x) {
        // The three samples of a pixel lie side by side, so channel c of pixel x is at 3 * x + c.
        // Every line overwrites the whole buffer, which is why it can be reused.
        for (int c = 0; c < 3; ++c) expected[3 * x + c] = qx::testing::DemoSample(left + x, i + 1, c);
      }
      ASSERT_EQ(receiver.Line(i), expected) << "line " << i;
    }
  }

  // The order matters: the directory must exist before the next member takes a path in it. The
  // image file itself is written later, in SetUp.
  qx::testing::TempDir dir;
  qx::testing::ScopedDemoImage image{dir.File("demo.png")};
  ScopedSwitches switches{1, 0, 0};
};

TEST_F(SimulatedScanTest, TheFrontEndScansThroughTheScannerItSelected) {
  CScanner scanner;
  qx::testing::CaptureReceiver receiver;
  // Given before a scanner is current: the one selected later passes its lines there.
  scanner.SetReceiver(&receiver);
  ASSERT_EQ(scanner.Initialize(), 0);
  scanner.SetOptions(Request());
  ASSERT_EQ(qx::testing::RunDocument(scanner).code, 0);
  ASSERT_EQ(receiver.Headers().size(), 1u);
  EXPECT_EQ(receiver.Headers()[0].width, 1200);
  // The page starts at pixel 150 of the image, half an inch in, and is 1200 pixels wide.
  ExpectImageLines(receiver, 300, 1200, 150);
}

TEST_F(SimulatedScanTest, TheSuperScannerCutsTheMarginsItScannedAway) {
  CSuperScanner scanner;
  qx::testing::CaptureReceiver receiver;
  ASSERT_EQ(scanner.Initialize(), 0);
  scanner.SetReceiver(&receiver);
  scanner.SetOptions(Request());
  ASSERT_EQ(qx::testing::RunDocument(scanner).code, 0);
  // The scanner scanned a wider and longer window; the page is what was asked.
  EXPECT_GT(scanner.Options().m_iWidth, 4800);
  // The window is 600 units longer than the 1200 asked for, half an inch or 150 lines at 300 dpi,
  // yet the receiver gets only the 300 lines requested.
  EXPECT_EQ(scanner.Options().m_iLength, 1800);
  ASSERT_EQ(receiver.Headers().size(), 1u);
  EXPECT_EQ(receiver.Headers()[0].width, 1200);
  ExpectImageLines(receiver, 300, 1200, 150);
  // Leaving out the surplus lines must still end the page normally, with one close and no cancel.
  EXPECT_EQ(receiver.Count(qx::testing::Call::ClosePage), 1);
  EXPECT_EQ(receiver.Count(qx::testing::Call::CancelPage), 0);
}

TEST_F(SimulatedScanTest, TheSimulatedScannerGetsTheResolutionTypeAsAskedAndRefusesIt) {
  CSuperScanner scanner;
  qx::testing::CaptureReceiver receiver;
  ASSERT_EQ(scanner.Initialize(), 0);
  scanner.SetReceiver(&receiver);
  ScannerOptions request = Request();
  request.m_eResolutionType = 1;
  scanner.SetOptions(request);
  EXPECT_EQ(scanner.OpenPage(0).code, nsTAVI::ScannerComponentErrorCode(nsTAVI::eUnsupportedResolutionType));
  // The super scanner passes the type on unchanged, so the refusal comes from the simulated
  // scanner itself.
  EXPECT_EQ(scanner.Options().m_eResolutionType, 1);
  // The opening fails before the receiver is told of a page, so it has nothing to undo.
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  scanner.CancelPage();
}

}  // namespace
}  // namespace QX
