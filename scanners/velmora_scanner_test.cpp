// The second brand's adapter against the fake second-brand scanner on USB: the commands
// a page sends, the lines it hands on, its live paper properties, and a whole scan
// through the front-end and the super scanner.

#include "scanners/velmora_scanner.h"

#include <functional>

#include <gtest/gtest.h>

#include "command/scanner_result_codes.h"
#include "image/image_result_codes.h"
#include "runtime/global_vars.h"
#include "scanners/ormand_attribute_ids.h"
#include "scanners/super_scanner.h"
#include "testing/capture_receiver.h"
#include "testing/fake_clock.h"
#include "testing/fake_velmora_scanner.h"
#include "testing/scoped_scanner_switches.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::FakeVelmoraScanner;

// Model numbers handed to the fake, chosen where the adapter must decide: kRV42m has no RGB
// support, a 36-inch page leaves kRV36c nothing to centre, and kRT44c is not centred even on
// request.
constexpr std::uint32_t kRV42c = 62, kRV42m = 61, kRV36c = 65, kRT44c = 59;

// Attach lists and opens the fake, OpenAndRecord opens a page and returns what the scanner was
// sent, and WordsOf and Codes check that record for arguments and for order.
class VelmoraScannerTest : public ::testing::Test {
 protected:
  // A fake of the given model, listed and opened as the scanner list does it.
  void Attach(std::uint32_t model = kRV42c) {
    // The version word reads back as "v2:3" in the property test, high byte first. The model has
    // to be set before the refresh, since the refresh makes the driver object that probes the bus.
    fake.SetModel(model, 0x0203);
    adapter.RefreshScannerList();
    adapter.OpenScanner(0);
    ASSERT_TRUE(adapter.IsScannerAttached());
    adapter.SetReceiver(&receiver);
  }
  // The requests the scanner took while a page opened.
  std::vector<FakeVelmoraScanner::Request> OpenAndRecord(const ScannerOptions& options, int& code) {
    // The fake's record also holds the requests of listing and opening, so only what comes after
    // this mark belongs to the page.
    const std::size_t mark = fake.Requests().size();
    adapter.SetOptions(options);
    code = adapter.OpenPage(0).code;
    const auto all = fake.Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
  }
  // Takes the first request with this code. A command that was not sent gives an empty list, which
  // cannot equal the one-word lists the speed test expects.
  std::vector<std::uint32_t> WordsOf(const std::vector<FakeVelmoraScanner::Request>& requests, std::uint8_t code) {
    for (const auto& r : requests) {
      if (r.request == code) return r.words;
    }
    return {};
  }
  // The codes of the commands, without the read thread's data requests.
  std::string Codes(const std::vector<FakeVelmoraScanner::Request>& requests) {
    std::string s;
    for (const auto& r : requests) {
      // How many of these two the read thread sends depends on timing, so leaving them in would
      // make the text differ from run to run.
      if (r.request == 0x70 || r.request == 0x71) continue;
      char text[8];
      std::snprintf(text, sizeof text, "%s%02x", s.empty() ? "" : " ", r.request);
      s += text;
    }
    return s;
  }

  // Members are destroyed in reverse order, so the adapter, with the driver object it owns, goes
  // before the receiver, the platform and the fake it works with. Keep the adapter last.
  qx::testing::FakeClock clock;
  FakeVelmoraScanner fake{clock};
  qx::testing::ScopedVelmoraUsbPlatform platform{fake, clock};
  qx::testing::CaptureReceiver receiver;
  CPropertyList list;
  CVelmoraScanner adapter{&list};
};

// Lengths are in 1/1200 inch: at 100 dpi a width of 1200 gives 100 pixels. One resolution serves
// both axes, and the options not set here keep their defaults.
ScannerOptions Page(int dpi, int left, int width, int length, ColorDepthType depth) {
  ScannerOptions o;
  o.m_iXResolution = o.m_iYResolution = dpi;
  o.m_iLeft = left;
  o.m_iWidth = width;
  o.m_iLength = length;
  o.m_eColorDepth = depth;
  return o;
}

TEST_F(VelmoraScannerTest, APageCentresTheWindowOnlyWhereTheModelAndTheRequestAllowIt) {
  struct Case {
    const char* name;
    std::uint32_t model;
    ScannerOptions page;
    int justification;
    std::vector<std::uint32_t> window;
  };
  // 43200 is 36 inches, 21600 pixels at 600 dpi. Length 0 leaves the length open; the driver is
  // then told 360000 lines, 600 inches at this resolution.
  const ScannerOptions wide = Page(600, 0, 43200, 0, eColorDepthRGB24);
  ScannerOptions topped = Page(300, 0, 12010, 2400, eColorDepthBW);
  topped.m_iTop = 1200;
  // The window words are pixels, lines, x offset, y offset, two resolutions, and 1 for gray or 0
  // for colour. Centring on 42 inches shifts a 36-inch page by 3 inches, 1800 pixels; a left edge
  // of 1200 gives 600 pixels and no centring. In the last case 12010 comes to 3002 pixels, cut to
  // 3000 as a multiple of 4, and the top edge of 1200 is 600 in 1/600 inch.
  const Case cases[] = {
      {"36 inches on a 42-inch model, centred", kRV42c, wide, 1, {21600, 360000, 1800, 0, 600, 600, 0}},
      {"36 inches on a 36-inch model", kRV36c, wide, 1, {21600, 360000, 0, 0, 600, 600, 0}},
      {"not centred on request", kRV42c, wide, 0, {21600, 360000, 0, 0, 600, 600, 0}},
      {"a model that never centres", kRT44c, wide, 1, {21600, 360000, 0, 0, 600, 600, 0}},
      {"a left edge of its own", kRV42c, Page(600, 1200, 43200, 0, eColorDepthRGB24), 1,
       {21600, 360000, 600, 0, 600, 600, 0}},
      {"black and white (scanned gray), a length and a top edge", kRV42c, topped, 1,
       {3000, 600, 6300 - 1500, 600, 300, 300, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach(c.model);
    ScannerOptions page = c.page;
    page.m_iJustification = c.justification;
    int code = -1;
    const auto requests = OpenAndRecord(page, code);
    ASSERT_EQ(code, 0);
    // The order of a page's commands: window 64, speed 67, paper end 88, tone curve 6f, and the
    // start 68 last, once the scanner has its settings.
    EXPECT_EQ(Codes(requests), "64 67 88 6f 68");
    EXPECT_EQ(fake.Window(), c.window);
    ASSERT_FALSE(receiver.Headers().empty());
    const ImageTransferHeader header = receiver.Headers().back();
    EXPECT_EQ(header.width, static_cast<std::int32_t>(c.window[0]));
    // The receiver is told 0 for an open length, not the 360000 lines the driver was given.
    EXPECT_EQ(header.length, c.page.m_iLength != 0 ? static_cast<std::int32_t>(c.window[1]) : 0);
    EXPECT_EQ(header.colorDepth, c.window[6] == 1 ? eColorDepthGray8 : eColorDepthRGB24);
    EXPECT_EQ(header.dpiX, c.page.m_iXResolution);
    EXPECT_TRUE(fake.ToneCurveCrcGood());
    EXPECT_EQ(adapter.CancelPage().code, 0);
    EXPECT_FALSE(fake.Scanning());
  }
}

TEST_F(VelmoraScannerTest, SpeedAndAutomaticMoveBecomeTheDivisorAndThePaperEnd) {
  Attach();
  struct Case {
    int speed;
    int autoMove;
    std::uint32_t divisor;
    std::uint32_t paperEnd;
  };
  // The expected divisor is 100 / speed in whole numbers, held at 4: 51 gives 1, 34 gives 2, 26
  // gives 3, and 0 also gives 4. Automatic moves 3 and 4 set the paper end to 2, the moves 0 to 2
  // set it to 0.
  const Case cases[] = {
      {100, 1, 1, 0}, {51, 0, 1, 0}, {50, 3, 2, 2}, {34, 4, 2, 2},
      {33, 2, 3, 0},  {26, 1, 3, 0}, {25, 1, 4, 0}, {0, 1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    ScannerOptions page = Page(200, 0, 12000, 1200, eColorDepthGray8);
    page.m_iSpeedPercent = c.speed;
    page.m_eAutoMove = c.autoMove;
    int code = -1;
    const auto requests = OpenAndRecord(page, code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(WordsOf(requests, 0x67), std::vector<std::uint32_t>{c.divisor});
    EXPECT_EQ(WordsOf(requests, 0x88), std::vector<std::uint32_t>{c.paperEnd});
    EXPECT_EQ(adapter.CancelPage().code, 0);
  }
}

TEST_F(VelmoraScannerTest, ARefusedCommandFailsThePageAndSendsNothingAfterIt) {
  Attach();
  const int failed = ormand::Code(48);
  struct Case {
    const char* name;
    std::uint8_t request;  // 0: none fails
    ScannerOptions page;
    int code;
    const char* sent;  // the commands the scanner took
  };
  const ScannerOptions page = Page(200, 0, 12000, 1200, eColorDepthGray8);
  // A refused request is not in the record, so the text ends just before the refused command.
  // Width 20 at 200 dpi is 3 pixels, which the cut to a multiple of 4 turns into 0; that page,
  // like the one with resolution 0, fails before a command goes out.
  const Case cases[] = {
      {"the window", 0x64, page, failed, ""},
      {"the speed", 0x67, page, failed, "64"},
      {"the paper end", 0x88, page, failed, "64 67"},
      {"the tone curve", 0x6F, page, failed, "64 67 88"},
      {"the start", 0x68, page, failed, "64 67 88 6f"},
      {"a resolution of 0", 0, Page(0, 0, 12000, 1200, eColorDepthGray8),
       nsTAVI::ScannerComponentErrorCode(nsTAVI::eUnsupportedResolutionType), ""},
      {"a window without pixels", 0, Page(200, 0, 20, 1200, eColorDepthGray8), ormand::Code(47), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.Reset();
    if (c.request != 0) fake.FailRequest(c.request, 1, FakeVelmoraScanner::Failure::kStall);
    int code = 0;
    const auto requests = OpenAndRecord(c.page, code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Codes(requests), c.sent);
    EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0) << "the page does not open";
    adapter.CancelPage();
  }
}

TEST_F(VelmoraScannerTest, EveryScannedLineReachesTheReceiverAndThePageEnds) {
  Attach(kRV42m);
  // 100 dpi gray, 1 inch by 1 inch: 100 lines of 100 bytes, made ready a few lines at a
  // time, so the receiver also meets "no line yet".
  const std::vector<std::uint8_t> data = qx::testing::MakeVelmoraPage(100, 100);
  fake.SetPage(data);
  fake.SetReadyStep(250);
  adapter.SetOptions(Page(100, 0, 1200, 1200, eColorDepthGray8));
  int noLineYet = 0;
  ASSERT_EQ(adapter.OpenPage(0).code, 0);
  ImageTransferResult r;
  // eTransferNoLineYet comes with code 0, so the loop just asks again. It ends on a failure or
  // after the last line, and the check of r.code below tells the two apart.
  while ((r = adapter.SendLine()).code == 0 && r.state != eTransferNoMoreLines) {
    if (r.state == eTransferNoLineYet) ++noLineYet;
  }
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(adapter.SendFlush().code, 0);
  EXPECT_EQ(adapter.ClosePage().code, 0);
  ASSERT_EQ(receiver.LineCount(), 100);
  EXPECT_EQ(receiver.Bytes(), data);
  EXPECT_FALSE(fake.Scanning());
  (void)noLineYet;  // how often depends on the two threads; the bytes above are what counts
}

TEST_F(VelmoraScannerTest, AReadThreadThatFailsEndsThePageWithAFailure) {
  struct Case {
    const char* name;
    bool unplug;
    int code;
  };
  // The unplugged case comes last, as nothing in this test plugs the scanner back in. The codes
  // keep the causes apart: 79 for data that never comes, 48 for a scanner that no longer answers.
  const Case cases[] = {
      {"no data within the stall limit", false, ormand::Code(79)},
      {"the scanner unplugged while it had no data", true, ormand::Code(48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attach();
    fake.SetPage(qx::testing::MakeVelmoraPage(400, 100));
    fake.SetDataStalled(true);
    // Unplugged before the stall limit could pass; otherwise a short limit, as each 1 ms
    // poll of the default minute is a device round trip.
    adapter.Driver()->SetDataStallLimitMs(c.unplug ? std::int64_t{1} << 50 : 200);
    adapter.SetOptions(Page(100, 0, 4800, 1200, eColorDepthGray8));
    ASSERT_EQ(adapter.OpenPage(0).code, 0);
    if (c.unplug) fake.Unplug();
    ImageTransferResult r;
    // The read thread fails in its own time, so SendLine may first report "no line yet"; the
    // failure then arrives as the code of a later call.
    do {
      r = adapter.SendLine();
    } while (r.code == 0 && r.state != eTransferNoMoreLines);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(receiver.LineCount(), 0);
    adapter.CancelPage();
    fake.SetDataStalled(false);
  }
}

TEST_F(VelmoraScannerTest, WithoutAScannerThePageEndsAtOnceAndANullBufferIsAFailure) {
  Attach();
  fake.SetPage(qx::testing::MakeVelmoraPage(100, 100));
  adapter.SetOptions(Page(100, 0, 1200, 1200, eColorDepthGray8));
  ASSERT_EQ(adapter.OpenPage(0).code, 0);
  receiver.NullBufferAt(1);
  EXPECT_EQ(adapter.SendLine().code, FilterErrorCode(eFilterNextBufferNull));
  EXPECT_EQ(adapter.CancelPage().code, 0);

  // Closing drops the driver object but keeps the listed names, so OpenScanner(0) below works
  // without a refresh. SendLine without a driver reports the end of the page with code 0, which
  // stops a caller's loop.
  EXPECT_EQ(adapter.CloseScanner(), 0);
  EXPECT_EQ(adapter.Driver(), nullptr);
  EXPECT_EQ(adapter.GetScannerState(), eScannerStateNone);
  const ImageTransferResult r = adapter.SendLine();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.state, eTransferNoMoreLines);
  // Selected again, the closed scanner opens again.
  adapter.OpenScanner(0);
  EXPECT_TRUE(adapter.IsScannerAttached());
  EXPECT_EQ(adapter.GetScannerState(), 4);
}

TEST_F(VelmoraScannerTest, PropertiesAreDefinedFromTheModelAndReadLive) {
  for (const std::uint32_t model : {kRV42c, kRV42m}) {
    SCOPED_TRACE(model);
    Attach(model);
    list.Clear();
    adapter.DefineProperties();
    auto value = [&](const char* key) { return list.Find(key) ? list.Find(key)->m_Value : std::any(); };
    EXPECT_EQ(PropertyValueAs<int>(value("ormScannerProp_naRGBSupport")), model == kRV42m ? 0 : 1);
    EXPECT_EQ(PropertyValueAs<int>(value("ormScannerProp_naMaxScanWidth")), 50400);
    EXPECT_EQ(PropertyValueAs<int>(value("ormScannerProp_naLoadPosition")), 2);
    EXPECT_EQ(PropertyValueAs<std::string>(value("ormScannerProp_saFirmwareRevision")), "v2:3");
    // One id serves two properties, so a read by id 0x16 alone does not say which of them is
    // meant.
    EXPECT_EQ(list.Find("ormScannerProp_naLoadPosition")->m_iId, list.Find("ormScannerProp_naMaxScanLength")->m_iId);
  }
  EXPECT_EQ(adapter.GetScannerHandle(), -1);
  EXPECT_EQ(adapter.GetScannerState(), 4);
  EXPECT_EQ(adapter.GetScannerName(), "Trevane RV 42m");

  // Reads into a copy, so the live value does not get back into the list and the next read starts
  // from the value defined there. That is why the automatic width further down is 0 and not the
  // 9000 read before.
  auto read = [&](const char* key) {
    Property p = *list.Find(key);
    EXPECT_EQ(adapter.GetPropertyValue(p), 0);
    return p.m_Value;
  };
  // Present and loaded, the scanner ready, the start key pressed.
  fake.SetPaper(3, true, 3);
  fake.SetMedia(9000, 300);
  EXPECT_EQ(PropertyValueAs<int>(read("ormScannerProp_propScannerMode")), 4);
  EXPECT_TRUE(PropertyValueAs<bool>(read("ormScannerProp_propOriginalStatus")));
  EXPECT_EQ(PropertyValueAs<int>(read("VLScanner_AutoWidth")), 9000);
  EXPECT_EQ(PropertyValueAs<int>(read("VLScanner_AutoWidthOffset")), 300);
  EXPECT_TRUE(PropertyValueAs<bool>(read("VLScanner_StartButtonPressed")));
  EXPECT_FALSE(PropertyValueAs<bool>(read("VLScanner_StartButtonPressed"))) << "the latch clears when read";
  EXPECT_EQ(PropertyValueAs<CVelmoraRVScanner*>(read("VLScanner_LowLevelScanner")), adapter.Driver());

  // Paper present but not loaded: the media values stay as they were.
  fake.SetPaper(1, true, 3);
  EXPECT_FALSE(PropertyValueAs<bool>(read("ormScannerProp_propOriginalStatus")));
  EXPECT_EQ(PropertyValueAs<int>(read("VLScanner_AutoWidth")), 0);
  EXPECT_EQ(PropertyValueAs<int>(read("ormScannerProp_propScannerMode")), 4);
  // Only the first paper argument differs from the loaded case, so a pressed start key does not
  // latch without loaded paper.
  EXPECT_FALSE(PropertyValueAs<bool>(read("VLScanner_StartButtonPressed")));
  // The paper state unreadable.
  fake.FailRequest(0x7E, 1, FakeVelmoraScanner::Failure::kStall);
  EXPECT_EQ(PropertyValueAs<int>(read("ormScannerProp_propScannerMode")), 0);

  // Writes: the scanner's name only, as text.
  Property name;
  name.m_iId = CVelmoraScanner::kIdScanner;
  EXPECT_EQ(adapter.SetPropertyValue(name, std::string("Trevane RV 42m USB")), 0);
  EXPECT_EQ(adapter.SetPropertyValue(name, 3), PropertyErrorCode(ePropertyNotWritable));
  EXPECT_EQ(adapter.SetPropertyValue(*list.Find("VLScanner_AutoWidth"), 3), PropertyErrorCode(ePropertyNotWritable));
}

// ---------------------------------------------------------------- through the front-end

class VelmoraFrontEndTest : public VelmoraScannerTest {
 protected:
  // As the host-facing select sets them.
  qx::testing::ScopedScannerSwitches switches{0, 0, 2};
};

TEST_F(VelmoraFrontEndTest, TheSecondBrandIsListedOnceWhileAttached) {
  // The super scanner has a second-brand adapter of its own; the fixture's stays unattached. The
  // fake gets no SetModel here, so the listed 42c is the model it starts with.
  CSuperScanner scanner(clock);
  ASSERT_EQ(scanner.Initialize(), 0);
  EXPECT_EQ(scanner.ScannerList().GetNames(), std::vector<std::string>{"Trevane RV 42c USB"});
  EXPECT_EQ(scanner.ScannerList().GetHandles(), std::vector<int>{-1});
  // Selected again after another refresh, the scanner is still listed once and still scans.
  EXPECT_EQ(scanner.SendCommand(eCommandRefreshList), 0);
  EXPECT_EQ(scanner.ScannerList().GetNames(), std::vector<std::string>{"Trevane RV 42c USB"});
  EXPECT_EQ(scanner.GetScannerState(), 4);

  fake.SetDevices({});
  EXPECT_EQ(scanner.Initialize(), ormand::Code(78)) << "no scanner attached, none listed";
}

TEST_F(VelmoraFrontEndTest, TheSecondBrandCanBeSelectedAgainAfterAnotherScanner) {
  CGlobalVars::Instance().m_iDemoScanner = 1;
  CSuperScanner scanner(clock);
  ASSERT_EQ(scanner.Initialize(), 0);
  const std::string velmora = "Trevane RV 42c USB";
  for (const char* name : {"Trevane RV 42c USB", "Demo Scanner", "Trevane RV 42c USB"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(scanner.SetPropertyValue(CScanner::kKeyScanner, std::string(name)), 0);
    EXPECT_EQ(scanner.ScannerList().GetNames(), (std::vector<std::string>{"Demo Scanner", velmora}));
  }
  EXPECT_EQ(scanner.CurrentScanner(), &scanner.ScannerList().SecondBrandScanner());
  EXPECT_EQ(scanner.GetScannerState(), 4);
}

TEST_F(VelmoraFrontEndTest, AScanThroughTheSuperScannerDeliversThePageAsRequested) {
  // Six inches (the narrowest window) by one inch at 100 dpi gray. The super scanner asks
  // for a few pixels and half an inch more, which the fit stage cuts away: the scanner
  // delivers 600 pixels by 150 lines, the page is 600 by 100.
  const std::vector<std::uint8_t> data = qx::testing::MakeVelmoraPage(600, 150);
  fake.SetPage(data);
  CSuperScanner scanner(clock);
  ASSERT_EQ(scanner.Initialize(), 0);
  qx::testing::CaptureReceiver out;
  scanner.SetReceiver(&out);
  scanner.SetOptions(Page(100, 0, 7200, 1200, eColorDepthGray8));
  ASSERT_EQ(qx::testing::RunDocument(scanner).code, 0);
  // 100 lines plus half an inch are 150. The page is centred: 42 inches are 4200 pixels at 100
  // dpi, and (4200 - 600) / 2 is 1800.
  EXPECT_EQ(fake.Window(), (std::vector<std::uint32_t>{600, 150, 1800, 0, 100, 100, 1}));
  ASSERT_EQ(out.Headers().size(), 1u);
  EXPECT_EQ(out.Headers()[0].width, 600);
  ASSERT_EQ(out.LineCount(), 100);
  for (int i = 0; i < 100; ++i) {
    // Line i of the page is line i of the scan, so the 50 surplus lines are cut from the end, not
    // from the top.
    const std::vector<std::uint8_t> expected(data.begin() + 600 * i, data.begin() + 600 * (i + 1));
    ASSERT_EQ(out.Line(i), expected) << "line " << i;
  }
  EXPECT_FALSE(fake.Scanning());
}

}  // namespace
}  // namespace QX
