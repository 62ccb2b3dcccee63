/*
 * Tests the scan operation at three depths. The first tests call single methods of a ScanOperation
 * with tables of scanner properties, requests and planted detector results, and compare the area
 * members and codes with numbers worked out by hand. The next run whole scans through a session
 * whose scanner, clock and page source are fakes. The last use the library's own scanner front end
 * on a fake USB scanner and let outside tools or libtiff read the files. Sizes are in 1/1200 inch
 * unless a table says otherwise, and the fixture's scanner is 44 inches wide, 52800 units.
 */
#include "sdk/scan_operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/pdf_doc_engine.h"
#include "formats/pdfa_writer.h"
#include "runtime/result_codes.h"
#include "sdk/calibrate_operation.h"
#include "sdk/implementation.h"
#include "sdk/session_scanner.h"
#include "sdk/setup.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/fake_session_scanner.h"
#include "testing/sdk_scan_setup.h"
#include "testing/fake_velmora_scanner.h"
#include "testing/netpbm.h"
#include "testing/scoped_scanner_switches.h"
#include "testing/scripted_source.h"
#include "testing/sdk_session.h"
#include "testing/sheet_page.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace QxSdkImplementation {
namespace {

using qx::testing::FakeSessionScanner;
using qx::testing::FakeSessionScannerState;
using qx::testing::TempDir;

using OperationFixture = qx::testing::SdkScanSetup;

// Lets the tables hold the bare codes 4000 and 4017 while the comparison is made with the
// composite ones.
int Task(int code) { return TaskEngineCode(code); }

// A width of 7200 asks for six inches; 0 leaves that side to the strategy under test.
QxSdk::ScanOptions Request(int width, int length) {
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions("scan.tif");
  options.width = width;
  options.length = length;
  return options;
}

TEST(ScanOperationTest, TheStrategyFollowsTheFamilyTheRequestAndTheDemoFlag) {
  struct Case {
    int family;
    int realScanner;  // -1: the property is missing
    int width, length;
    std::int32_t strategy;
  };
  // The pairs sit on the borders of the rules: family 18 needs both sides given, families 28 to 30
  // and 999 look at the width alone, and an unlisted family such as 5 prescans only for a width of
  // exactly 0.
  const Case cases[] = {
      {999, -1, 0, 0, eAutoSizeFromScanner}, {999, 1, 7200, 0, eAutoSizeFixed},
      {999, 0, 0, 0, eAutoSizeFixed},  // a demo scanner never sizes automatically
      {18, 1, 0, 1200, eAutoSizeFirstPass}, {18, 1, 7200, 0, eAutoSizeFirstPass},
      {18, 1, 7200, 1200, eAutoSizeFixed}, {28, 1, 0, 0, eAutoSizeNone},
      {29, 1, 0, 0, eAutoSizeNone},       {30, 1, 7200, 0, eAutoSizeFixed},
      {5, 1, 0, 0, eAutoSizePrescan},     {5, 1, -7200, 0, eAutoSizeFixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.family << " real " << c.realScanner << " " << c.width << "x" << c.length);
    OperationFixture f(c.family);
    // With -1 the key is never entered, so the read fails and the scanner has to count as real.
    if (c.realScanner >= 0) f.scanner->extra["ormScannerProp_naIsRealScanner"] = c.realScanner;
    f.Properties();
    EXPECT_EQ(f.Operation(Request(c.width, c.length)).GetAutoSizeStrategy(), c.strategy);
  }
}

TEST(ScanOperationTest, AFixedWidthIsCheckedAndCentredForACentreLoadedOriginal) {
  struct Case {
    int width;
    int loadPosition;  // -1: unreadable
    int code, offset;
  };
  // Centring 7200 gives (52800 - 7200) / 2 = 22800, and the odd remainder of 7201 rounds down to
  // 22799. The widths 1 and 52800 are the outermost accepted ones; 0 and 52801 lie just outside.
  const Case cases[] = {
      {7200, 0, 0, (44 * 1200 - 7200) / 2}, {7201, 0, 0, (44 * 1200 - 7201) / 2}, {7200, 1, 0, 0},
      {7200, -1, 0, 0}, {44 * 1200, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 4000, 0}, {-7200, 0, 4000, 0},
      {44 * 1200 + 1, 0, 4000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " load " << c.loadPosition);
    OperationFixture f;
    if (c.loadPosition >= 0) f.scanner->extra["ormScannerProp_CurrentLoadPosition"] = c.loadPosition;
    f.Properties();
    ScanOperation op = f.Operation(Request(c.width, 2400));
    // Set by hand because Run, which normally chooses the strategy, is not called.
    op._auto_size_strategy = eAutoSizeFixed;
    EXPECT_EQ(op.DetermineScanArea(), c.code == 0 ? 0 : Task(c.code));
    // After a refusal the area members hold nothing the operation promises, so only the code is
    // compared.
    if (c.code != 0) continue;
    EXPECT_EQ(op._width, c.width);
    EXPECT_EQ(op._offset_x, c.offset);
    EXPECT_EQ(op._length, 2400);
  }
}

TEST(ScanOperationTest, TheScannersMeasuredWidthIsDoubledAndChecked) {
  struct Case {
    int width, offset;  // 1/600 inch; -1: unreadable
    int code, areaWidth, areaOffset;
  };
  // In the accepted half-width case 13200 and 6600 become 26400 and 13200. The refused 26401
  // doubles to 52802, two units too wide, and the offset 23401 passes the border only once the
  // width of 6000 is added.
  const Case cases[] = {
      {3000, 600, 0, 6000, 1200}, {0, 0, 0, 7200, 0},   {-1, -1, 0, 0, 0},
      {-1, 300, 0, 0, 600},       {22 * 600, 11 * 600, 0, 44 * 600, 22 * 600},
      {22 * 1200 + 1, 0, 4017, 0, 0},  // beyond the scanner doubled
      {-5, 0, 4017, 0, 0},        {3000, -1, 0, 6000, 0}, {3000, 22 * 1200 - 2999, 4017, 0, 0},
      {0x40000000, 0, 4017, 0, 0},  // doubled it would wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " at " << c.offset);
    OperationFixture f;
    // Because -1 stands for a missing key in this table, the negative reading is tested with -5.
    if (c.width != -1) f.scanner->extra["VLScanner_AutoWidth"] = c.width;
    if (c.offset != -1) f.scanner->extra["VLScanner_AutoWidthOffset"] = c.offset;
    f.Properties();
    ScanOperation op = f.Operation(Request(0, 0));
    op._auto_size_strategy = eAutoSizeFromScanner;
    EXPECT_EQ(op.DetermineScanArea(), c.code == 0 ? 0 : Task(c.code));
    if (c.code != 0) continue;
    EXPECT_EQ(op._width, c.areaWidth);
    EXPECT_EQ(op._offset_x, c.areaOffset);
  }
}

TEST(ScanOperationTest, TheSecondPassTakesTheDetectedSheetOrTheWholeStoredPage) {
  struct Case {
    const char* name;
    QX::SizeDetectResult result;
    int width, length;  // the request
    int code, offset, areaWidth, areaLength;
  };
  const int full = 44 * 1200;
  // The results list left, top, right, bottom, both resolutions and found. In the first case 100
  // and 300 pixels at 100 dpi become 1200 and 3600, hence offset 1200 and width 2400; 50 and 250
  // give 600 and 3000, hence length 2400. In the narrow case one pixel at 2400 dpi truncates to 0
  // units and is widened to 1.
  const Case cases[] = {
      {"found", {100, 50, 300, 250, 100, 100, true}, 0, 0, 0, 1200, 2400, 2400},
      {"truncating divisions", {33, 7, 67, 21, 300, 300, true}, 0, 0, 0, 132, 136, 56},
      {"not found", {100, 50, 300, 250, 100, 100, false}, 0, 0, 0, 0, full, 0},
      {"left >= right", {300, 50, 300, 250, 100, 100, true}, 0, 0, 0, 0, full, 1200 * 2},
      {"no resolution", {100, 50, 300, 250, 0, 0, true}, 0, 0, 0, 0, full, 0},
      {"narrower than min_width", {0, 0, 1, 0, 2400, 2400, true}, 0, 0, 0, 0, 1, 0},
      {"beyond the scanner", {100, 0, 4500, 100, 100, 100, true}, 0, 0, 4017, 0, 0, 0},
      {"width given", {100, 50, 300, 250, 100, 100, true}, 7200, 0, 0, 0, 7200, 2400},
      {"length given", {100, 50, 300, 250, 100, 100, true}, 0, 3600, 0, 1200, 2400, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationFixture f(18);
    // The result is planted in the detector directly, so no first pass has to run.
    f.setup->m_pAutoSizeDetect->result = c.result;
    ScanOperation op = f.Operation(Request(c.width, c.length));
    EXPECT_EQ(op.DetermineScanArea_SecondPass(), c.code == 0 ? 0 : Task(c.code));
    if (c.code != 0) continue;
    EXPECT_EQ(op._offset_x, c.offset);
    EXPECT_EQ(op._width, c.areaWidth);
    EXPECT_EQ(op._length, c.areaLength);
  }
}

// Plays a drawn sheet as a scanner would.
class SheetSource : public QX::IImageTransferSource {
 public:
  // The layout is drawn by SheetPage; this class adds only the position of the next line.
  explicit SheetSource(const qx::testing::SheetPageLayout& layout) : m_page(layout) {}
  QX::ImageTransferResult OpenPage(int) override {
    m_line = 0;
    return NextReceiver().OpenPage(m_page.Header());
  }
  // Draws one line per call straight into the buffer the receiver lends and then submits it. The
  // end of the page is a normal result with code 0 and the no-more-lines mark, while a receiver
  // without a buffer gives -1.
  QX::ImageTransferResult SendLine() override {
    if (m_line >= m_page.Length()) return {0, QX::eTransferNoMoreLines};
    unsigned char* out = NextReceiver().GetLine();
    if (out == nullptr) return {-1, 0};
    m_page.FillLine(m_line++, out);
    return NextReceiver().SubmitLine();
  }
  QX::ImageTransferResult SendFlush() override { return NextReceiver().Flush(); }
  QX::ImageTransferResult ClosePage() override { return NextReceiver().ClosePage(); }
  QX::ImageTransferResult CancelPage() override { return NextReceiver().CancelPage(); }
  // Keeps its value after the page has ended, so a test can read it once the scan is over; the
  // next OpenPage resets it.
  int LinesSent() const { return m_line; }
  const qx::testing::SheetPage& Page() const { return m_page; }

 private:
  qx::testing::SheetPage m_page;
  int m_line = 0;
};

// A prescan band of the scanner's 44 inches at 100 dpi, one inch long.
qx::testing::SheetPageLayout PrescanBand(bool sheet) {
  qx::testing::SheetPageLayout layout;
  layout.dpi = 100;
  layout.pageWidth = 44.0;
  layout.pageLength = 1.0;
  // With a width of 20 inches the sheet runs from inch 8 to inch 28, pixels 800 to 2800 at 100
  // dpi, and leaves platen on both sides.
  layout.sheetLeft = 8.0;
  // From one inch above the band to one inch below it: the sheet crosses the whole band, so only
  // its left and right edges are visible.
  layout.sheetTop = -1.0;
  layout.sheetWidth = 20.0;
  layout.sheetLength = 3.0;
  // A sheet drawn like the platen leaves no edge to detect.
  if (!sheet) layout.sheet = layout.platen;
  return layout;
}

// Runs the real prescan with its detector over a drawn band, then checks three things: the edges
// kept in the setup, the area made from them and the options the scanner was given.
TEST(ScanOperationTest, APrescanTakesTheDetectorsEdgesInto1200ths) {
  OperationFixture f(5);
  SheetSource band(PrescanBand(true));
  f.scanner->source = &band;
  f.Properties();
  ScanOperation op = f.Operation(Request(0, 2400));
  op._auto_size_strategy = eAutoSizePrescan;
  ASSERT_EQ(op.DetermineScanArea(), 0);
  // Whatever edges the detector chose, the setup keeps them and the area follows them.
  const QX::SizeDetectResult r = *f.setup->m_pAutoSizeResult;
  EXPECT_EQ(r, f.setup->m_pAutoSizeDetect->result);
  ASSERT_TRUE(r.found);
  ASSERT_EQ(r.dpiX, 100);
  // One pixel at 100 dpi is 1200 / 100 = 12 units. The expected area is derived from the
  // detector's own edges, so the test does not depend on their exact position.
  EXPECT_EQ(op._offset_x, r.left * 12);
  EXPECT_EQ(op._width, std::max((r.right - r.left) * 12, 1));
  EXPECT_EQ(op._length, 2400);
  // A length of 1200 units at 100 dpi is 100 lines, the whole band.
  EXPECT_EQ(band.LinesSent(), 100);
  // The prescan: an inch at 100 dpi gray, half an inch above the original, reloaded after.
  const QX::ScannerOptions& s = f.scanner->options;
  EXPECT_EQ(s.m_iXResolution, 100);
  EXPECT_EQ(s.m_iLength, 1200);
  EXPECT_EQ(s.m_iWidth, 44 * 1200);
  EXPECT_EQ(s.m_iTopOffset, -600);
  EXPECT_EQ(s.m_eAutoMove, 3);
  EXPECT_EQ(f.setup->m_pAutoSizeDetect->m_options.version, 4);
}

TEST(ScanOperationTest, WaitingForTheOriginalEndsAtReadyEjectedCancelOrTheLimit) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // then unreadable
    bool cancel;
    bool ready;
    std::int64_t slept;
  };
  // The time slept counts the polls: a status that decides on the nth poll costs n - 1 sleeps. So
  // ready on the third takes 200 ms and ejected on the second 100 ms, while a status that is never
  // readable uses up the full 60000 ms.
  const Case cases[] = {
      {"ready at once", {0x30}, false, true, 0},
      {"ready after two polls", {0x20, 255, 0x12}, false, true, 2 * kOriginalReadyPollMs},
      {"ready as 0x31", {0x31}, false, true, 0},
      {"ejected", {0x20, 0x10}, false, false, kOriginalReadyPollMs},
      {"cancelled", {}, true, false, 0},
      {"never readable", {}, false, false, kOriginalReadyLimitMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperationFixture f(5);
    f.scanner->originalStatuses.assign(c.statuses.begin(), c.statuses.end());
    // Set before the wait begins, so the first look at the state ends it and no time is slept.
    if (c.cancel) f.state.SetCancel(true);
    ScanOperation op = f.Operation(Request(0, 0));
    EXPECT_EQ(op.WaitForOriginalReady(), c.ready);
    EXPECT_EQ(f.clock.SleptMs(), c.slept);
  }
}

// The whole operation through a session over the fake front end and a scripted page.
struct SessionScan {
  TempDir dir;
  std::shared_ptr<FakeSessionScannerState> scanner = std::make_shared<FakeSessionScannerState>();
  qx::testing::FakeClock clock;
  // Declared last and so destroyed first, while the clock and the scanner state that its hooks use
  // still exist.
  std::unique_ptr<Implementation> session;

  SessionScan() {
    Hooks hooks = DefaultHooks();
    // The state is shared between the test and the scanner made by the factory, so a test can set
    // the page source and read the options afterwards.
    hooks.createScanner = FakeSessionScanner::Factory(scanner);
    hooks.installCallbacks = [](tCallbacks) { return 0; };
    // Replaces the session's scan call only to pass in the fake clock; the operation itself is the
    // real one. The hook holds `this`, so it may run only while this object exists.
    hooks.scan = [this](QxSdk::ScanOptions const& o, Setup& s, GuardedState& st) {
      return ScanOperation::Run(o, &s, &st, clock);
    };
    session = std::make_unique<Implementation>(hooks);
    EXPECT_EQ(session->Open(qx::testing::SdkOpenOptions(QxSdk::LogInfo, dir.Path().string())), QxSdk::Ok);
    EXPECT_EQ(session->Select(qx::testing::SdkSelectOptions("USB")), QxSdk::Ok);
  }
  // The worker uses the clock through the scan hook, so it has to end before the members are
  // destroyed, also when a failed assertion leaves the test early.
  ~SessionScan() {
    int progress = 0;
    qx::testing::WaitForWorkerEnd(*session, progress);
    session->Close();
  }
  // Starts the scan and blocks until the worker has ended; the result is that of the scan, not of
  // the start.
  QxSdk::Result Scan(const QxSdk::ScanOptions& options, int& progress) {
    EXPECT_EQ(session->ScanAsync(options), QxSdk::Ok);
    return qx::testing::WaitForWorkerEnd(*session, progress);
  }
};

TEST(ScanOperationTest, ABadOptionEndsTheScanWithInvalidArgumentAndNothingScanned) {
  SessionScan s;
  qx::testing::ScriptedSource page(QX::eColorDepthGray8, 200, 50);
  s.scanner->source = &page;
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions(s.dir.File("scan.tif"));
  options.width = 7200;
  // The width is valid, so the area step succeeds and the refusal comes from the gamma in a later
  // step.
  options.gamma = 0.09f;
  int progress = -1;
  EXPECT_EQ(s.Scan(options, progress), QxSdk::InvalidArgument);
  EXPECT_EQ(progress, 100);
  // Options are checked in steps that run before the document is pumped, so not one line may have
  // left the source.
  EXPECT_EQ(page.LinesSent(), 0);
  EXPECT_FALSE(std::filesystem::exists(s.dir.File("scan.tif")));
}

TEST(ScanOperationTest, ACancelWhileTheScannerHasNoLineEndsTheScanAsCancelled) {
  // Tells the test thread how far the worker's scan has come.
  struct WatchedSource : qx::testing::ScriptedSource {
    WatchedSource() : ScriptedSource(QX::eColorDepthGray8, 200, 50) {}
    QX::ImageTransferResult SendLine() override {
      const QX::ImageTransferResult r = ScriptedSource::SendLine();
      // The worker thread sends the lines while the test thread waits for the count, so the count
      // is published through an atomic.
      sent.store(LinesSent());
      return r;
    }
    std::atomic<int> sent{0};
  };
  SessionScan s;
  WatchedSource page;
  // After ten lines the source keeps answering that no line is ready yet. The huge count makes
  // sure that the cancel, and not the next line, ends the waiting.
  page.NoLineYetBefore(10, 1 << 30);
  s.scanner->source = &page;
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions(s.dir.File("scan.tif"));
  options.width = 7200;
  ASSERT_EQ(s.session->ScanAsync(options), QxSdk::Ok);
  // Without this wait the cancel could arrive before the scan had started to send, and a different
  // case would be tested.
  ASSERT_TRUE(qx::testing::WaitUntil("ten lines sent", [&] { return page.sent.load() >= 10; }));
  EXPECT_EQ(s.session->Cancel(), QxSdk::Ok);
  int progress = -1;
  EXPECT_EQ(qx::testing::WaitForWorkerEnd(*s.session, progress), QxSdk::Cancelled);
  EXPECT_EQ(progress, 100);
  // Exactly ten: no line may follow the cancel, and none that was sent before it may be missing.
  EXPECT_EQ(page.LinesSent(), 10);
  EXPECT_FALSE(std::filesystem::exists(s.dir.File("scan.tif"))) << "a cancelled page leaves no file";
}

TEST(ScanOperationTest, AFixedScanWritesTheScannersPageIntoTheFile) {
  SessionScan s;
  qx::testing::ScriptedSource page(QX::eColorDepthGray8, 640, 120);
  page.Header().dpiX = page.Header().dpiY = 200;
  s.scanner->source = &page;
  // The name says PDF but the format argument 2 says TIFF, to show that the format decides.
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions(s.dir.File("scan.pdf"), 2);
  options.width = 7200;
  int progress = -1;
  ASSERT_EQ(s.Scan(options, progress), QxSdk::Ok);
  const std::vector<qx::testing::TiffPage> pages = qx::testing::ReadTiffWithLibtiff(s.dir.File("scan.pdf"));
  ASSERT_EQ(pages.size(), 1u) << "format 2 writes TIFF whatever the extension";
  ASSERT_EQ(pages[0].lines.size(), 120u);
  // The width in pixels comes from the scanner's page header, 640, and is not worked out from the
  // requested 7200 units.
  EXPECT_EQ(pages[0].header.width, 640);
  EXPECT_EQ(pages[0].lines[7], page.ExpectedLine(7));
  EXPECT_EQ(s.scanner->options.m_iLeft, 0) << "the fake tells no load position: not centred";
}

// ------------------------------------------------ the real front end and the USB scanner

// The front end the library runs with, reporting another scanner family.
class FamilyOverride : public ISessionScanner {
 public:
  // Takes over the wrapped front end; the calls are forwarded to it, and only the family answer is
  // altered.
  FamilyOverride(std::unique_ptr<ISessionScanner> inner, int family) : m_inner(std::move(inner)), m_family(family) {}
  int Initialize() override { return m_inner->Initialize(); }
  int GetProperty(const std::string& key, QX::Property& property) override {
    const int result = m_inner->GetProperty(key, property);
    // Replaced only after a successful read, so a failing property still fails. The value must be
    // stored as an int, the type that was handed in as the family.
    if (result == 0 && key == "ormScannerProp_naScannerFamily") property.m_Value = m_family;
    return result;
  }
  int SetPropertyValue(const std::string& key, const std::any& value) override {
    return m_inner->SetPropertyValue(key, value);
  }
  QX::IImageTransferSource* Source() override { return m_inner->Source(); }
  void SetOptions(const QX::ScannerOptions& options) override { m_inner->SetOptions(options); }
  void SetLiveWidth(int mode, double margin, int after) override { m_inner->SetLiveWidth(mode, margin, after); }

 private:
  std::unique_ptr<ISessionScanner> m_inner;
  int m_family;
};

// A session on the fake second-brand scanner with the library's own scanner front end.
// Clock: a fake one whose waits pass at once, or real time where the test acts while the
// session's worker waits on the scanner.
template <class Clock>
class UsbSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PDF/A output intent's profile, as an installation holds it.
    std::filesystem::copy_file("/usr/share/color/icc/sRGB.icc", data.File(CPDFAWriter::kSrgbProfileName));
    ::SetPdfDataFolder(data.Path().string());
  }
  // Kept apart from SetUp because the family, which decides the automatic-size strategy, differs
  // between tests. A failed assertion here ends only Start, not the test that called it.
  void Start(int family = 999) {
    Hooks hooks = DefaultHooks();
    // The family is captured by value, since the hook is stored in the session and can be called
    // after Start has returned.
    hooks.createScanner = [family] {
      return std::make_unique<FamilyOverride>(CreateSessionScanner(), family);
    };
    session = std::make_unique<Implementation>(hooks);
    ASSERT_EQ(session->Open(qx::testing::SdkOpenOptions(QxSdk::LogInfo, dir.Path().string())), QxSdk::Ok);
    ASSERT_EQ(session->Select(qx::testing::SdkSelectOptions("USB")), QxSdk::Ok);
  }
  void TearDown() override {
    // A test that never reached Start, or failed before the session was made, has nothing to
    // close.
    if (session) {
      EXPECT_EQ(session->Close(), QxSdk::Ok);
    }
    ::SetPdfDataFolder("");
  }
  QxSdk::Result Scan(const QxSdk::ScanOptions& options) {
    EXPECT_EQ(session->ScanAsync(options), QxSdk::Ok);
    int progress = -1;
    const QxSdk::Result result = qx::testing::WaitForWorkerEnd(*session, progress);
    EXPECT_EQ(progress, 100);
    // The log lies in the folder given to Open, which is removed with the fixture, so its text is
    // put into the failure message.
    if (result != QxSdk::Ok) {
      ADD_FAILURE() << TempDir::Read(dir.File("qx_sdk.log"));
    }
    return result;
  }

  TempDir dir;
  TempDir data;
  // The clock comes before the fake scanner and the platform because both are built with a
  // reference to it. The session stands last, so it is destroyed before the device and the folders
  // it uses.
  Clock clock;
  qx::testing::FakeVelmoraScanner fake{clock};
  qx::testing::ScopedVelmoraUsbPlatform platform{fake, clock};
  qx::testing::ScopedScannerSwitches switches;
  std::unique_ptr<Implementation> session;
};

using UsbScanTest = UsbSession<qx::testing::FakeClock>;

// Collects what the command writes to standard output; callers that want error text as well add
// the redirection themselves. If the command cannot be started the result is empty, so a search
// for expected text fails.
std::string Output(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The file of a scan at 100 dpi of six inches by one in gray, as its format's oracle reads it.
void ExpectOracleAccepts(const std::string& file, int format) {
  SCOPED_TRACE(file);
  // Six inches by one at 100 dpi must come out as 600 by 100 pixels in each of the three formats.
  if (format == 0) {  // JPEG
    const std::string pgm = file + ".pgm";
    // An assertion that fails in this helper leaves only the helper; the calling test records the
    // failure and carries on.
    ASSERT_TRUE(qx::testing::RunsCleanly("djpeg -pnm -outfile '" + pgm + "' '" + file + "'"));
    const qx::testing::Raster raster = qx::testing::ReadNetpbm(pgm);
    EXPECT_EQ(raster.width, 600);
    EXPECT_EQ(raster.height, 100);
  }
  if (format == 1) {
    ASSERT_TRUE(qx::testing::RunsCleanly("qpdf --check '" + file + "' >/dev/null"));
    const std::string list = Output("pdfimages -list '" + file + "' 2>&1");
    // The spaces belong to the match: they are the column layout of the pdfimages list, with
    // width, height and colour next to each other.
    EXPECT_NE(list.find("   600   100  gray"), std::string::npos) << list;
    // The PDF/A identification is looked for as plain text, so the metadata has to be stored
    // uncompressed for this to succeed.
    EXPECT_NE(Output("strings '" + file + "'").find("pdfaid:part"), std::string::npos) << "PDF/A";
  }
  if (format == 2) {
    const std::string info = Output("tiffinfo '" + file + "' 2>&1");
    EXPECT_NE(info.find("Image Width: 600 Image Length: 100"), std::string::npos) << info;
    // The message text is searched because tiffinfo's exit status is not kept by Output.
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
  }
}

// Six inches by one at 100 dpi gray: the scanner is asked for half an inch more, which
// the super scanner cuts away.
QxSdk::ScanOptions SixInchesByOne(const std::string& file, int format) {
  QxSdk::ScanOptions options = qx::testing::SdkScanOptions(file, format);
  options.dpi = 100;
  // At 100 dpi 7200 units are 600 pixels, and the length of 1200 gives 100 lines.
  options.width = 7200;
  options.length = 1200;
  return options;
}

TEST_F(UsbScanTest, EachFormatGivesAFileItsOracleAccepts) {
  Start();
  for (int format : {0, 1, 2}) {
    SCOPED_TRACE(format);
    // The fake delivers 150 lines: the 100 requested and 50 for the extra half inch. A file with
    // 100 lines therefore also shows that the surplus was cut away. The page is set anew for each
    // scan.
    fake.SetPage(qx::testing::MakeVelmoraPage(600, 150));
    const std::string file = dir.File("scan" + std::to_string(format) + (format == 0 ? ".jpg" : format == 1 ? ".pdf" : ".tif"));
    ASSERT_EQ(Scan(SixInchesByOne(file, format)), QxSdk::Ok);
    ExpectOracleAccepts(file, format);
  }
}

TEST_F(UsbScanTest, ACompressedTiffIsGroup4InBlackAndWhiteAndLzwInGray) {
  Start();
  struct Case {
    int colorMode;
    const char* compression;
    const char* photometric;
  };
  // The request asks for compression with the same value 1 throughout; the colour mode alone
  // decides which scheme and which photometric meaning the file gets.
  for (const Case c : {Case{0, "CCITT Group 4", "min-is-white"}, Case{1, "CCITT Group 4", "min-is-white"},
                       Case{2, "LZW", "min-is-black"}}) {
    SCOPED_TRACE(c.colorMode);
    fake.SetPage(qx::testing::MakeVelmoraPage(600, 150));
    const std::string file = dir.File("mode" + std::to_string(c.colorMode) + ".tif");
    QxSdk::ScanOptions options = qx::testing::SdkScanOptions(file, 2);
    options.dpi = 100;
    options.width = 7200;
    options.length = 1200;
    options.color_mode = c.colorMode;
    options.tif_compression = 1;
    ASSERT_EQ(Scan(options), QxSdk::Ok);
    const std::string info = Output("tiffinfo '" + file + "' 2>&1");
    EXPECT_NE(info.find(std::string("Compression Scheme: ") + c.compression), std::string::npos) << info;
    EXPECT_NE(info.find(c.photometric), std::string::npos) << info;
    // Checked for each mode, since packing eight pixels into a byte must not change the size in
    // pixels.
    EXPECT_NE(info.find("Image Width: 600 Image Length: 100"), std::string::npos) << info;
  }
}

TEST_F(UsbScanTest, ATwoPassScanCropsToTheDrawnSheet) {
  // Family 18 selects the two-pass strategy as long as the request leaves the size open, and this
  // test sets neither width nor length.
  Start(18);
  // The first pass scans the scanner's whole width (42 inches) at 100 dpi; the sheet is
  // drawn 20 by 10 inches on the darker platen.
  qx::testing::SheetPageLayout layout;
  layout.dpi = 100;
  layout.pageWidth = 42.0;
  layout.pageLength = 12.0;
  layout.sheetLeft = 8.0;
  layout.sheetTop = 0.0;  // a sheet-fed scan starts at the sheet's top edge
  layout.sheetWidth = 20.0;
  layout.sheetLength = 10.0;
  layout.text = true;
  const qx::testing::SheetPage sheet(layout);
  // One byte per pixel, 4200 by 1200 at 100 dpi. Within this test the name hides the fixture's
  // `data` folder.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(sheet.Width()) * sheet.Length());
  for (int y = 0; y < sheet.Length(); ++y) sheet.FillLine(y, data.data() + static_cast<std::size_t>(y) * sheet.Width());
  fake.SetPage(data);

  QxSdk::ScanOptions options = qx::testing::SdkScanOptions(dir.File("sheet.tif"), 2);
  options.dpi = 100;
  ASSERT_EQ(Scan(options), QxSdk::Ok);
  const std::vector<qx::testing::TiffPage> pages = qx::testing::ReadTiffWithLibtiff(dir.File("sheet.tif"));
  ASSERT_EQ(pages.size(), 1u);
  const qx::testing::SheetTruth truth = sheet.Truth(100);
  // The true edges are inclusive pixel positions, hence the + 1. One pixel of tolerance is left
  // for detection and rounding; the sheet is about 2000 by 1000 pixels.
  EXPECT_NEAR(pages[0].header.width, truth.right - truth.left + 1, 1);
  EXPECT_NEAR(static_cast<int>(pages[0].lines.size()), truth.bottom - truth.top + 1, 1);
  // The first column of the file is the sheet's left edge: bright, not the platen.
  const std::vector<std::uint8_t>& middle = pages[0].lines[pages[0].lines.size() / 2];
  // Looks at the third pixel from either side, so that an edge found one pixel off does not count
  // as platen. The middle line keeps clear of the top and bottom edges.
  EXPECT_GT(middle[2], 150);
  EXPECT_GT(middle[middle.size() - 3], 150);
}

}  // namespace
// A scanner list asked in idle, during a scan and during a calibration leaves the selected
// scanner's open device as it was: the operation under way ends well and the next scan
// through the same device writes a file its oracle accepts.
class UsbListingTest : public UsbSession<qx::testing::CountingClock> {
 protected:
  // Returns a bool instead of asserting, so the caller's EXPECT fails inside the trace that names
  // the current state. Only the first entry of the list is compared.
  bool ListsTheScanner() {
    QxSdk::ScannerList list;
    if (session->GetScannerList(list) != QxSdk::Ok) return false;
    return std::string(list.scanners[0].name) == "Velmora USB Scanner" && std::string(list.scanners[0].id) == "USB";
  }
};

TEST_F(UsbListingTest, AListInAnyStateLeavesTheDeviceToTheNextScan) {
  enum class During { kIdle, kScan, kCalibration };
  struct Case {
    const char* name;
    During during;
    int format;  // of the scan that follows
  };
  const Case cases[] = {
      {"idle", During::kIdle, 2},
      {"scan", During::kScan, 0},
      {"calibration", During::kCalibration, 1},
  };
  // Called once, outside the loop: the cases share one session and one open device, so harm done
  // by a list in one case would also show in the scans that follow.
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int progress = -1;
    switch (c.during) {
      case During::kIdle:
        EXPECT_TRUE(ListsTheScanner());
        break;
      case During::kScan: {
        // The scanner holds the page's data back until the list has been taken.
        fake.SetPage(qx::testing::MakeVelmoraPage(600, 150));
        // Stalled before the scan is started; otherwise the page might be finished before the list
        // is asked for.
        fake.SetDataStalled(true);
        const std::string held = dir.File("held.tif");
        ASSERT_EQ(session->ScanAsync(SixInchesByOne(held, 2)), QxSdk::Ok);
        // ScanAsync returns while the worker is still setting up, so the test waits until the
        // scanner itself reports a scan.
        ASSERT_TRUE(qx::testing::WaitUntil("the scan to start", [&] { return fake.Scanning(); }));
        EXPECT_TRUE(ListsTheScanner());
        // Shows that the list was really taken in the middle of the scan and did not end or change
        // the operation.
        EXPECT_EQ(session->GetState().m_Operation, eScanning);
        fake.SetDataStalled(false);
        EXPECT_EQ(qx::testing::WaitForWorkerEnd(*session, progress), QxSdk::Ok);
        ExpectOracleAccepts(held, 2);
        break;
      }
      case During::kCalibration: {
        // The scanner reports the calibration running until the list has been taken.
        fake.SetCalibrationPolls(1'000'000'000);
        // Counted before the start, so that the wait below cannot be satisfied by a calibration
        // that was already on record.
        const std::size_t before = fake.Calibrations().size();
        ASSERT_EQ(session->CalibrateAsync(QxSdk::CalibrateOptions{CalibrateOperation::kNormalise}), QxSdk::Ok);
        ASSERT_TRUE(qx::testing::WaitUntil("the next calibration", [&] { return fake.Calibrations().size() > before; }));
        EXPECT_TRUE(ListsTheScanner());
        EXPECT_EQ(session->GetState().m_Operation, eCalibrating);
        // Releases the worker, which would otherwise be held by the huge number of polls set
        // above.
        fake.FinishCalibration();
        EXPECT_EQ(qx::testing::WaitForWorkerEnd(*session, progress), QxSdk::Ok);
        break;
      }
    }
    // The list must not have closed the selected device; the scan below then proves that it still
    // works, with a different file format in each case.
    EXPECT_TRUE(fake.IsOpen());
    fake.SetPage(qx::testing::MakeVelmoraPage(600, 150));
    const std::string file = dir.File(std::string(c.name) + (c.format == 0 ? ".jpg" : c.format == 1 ? ".pdf" : ".tif"));
    ASSERT_EQ(Scan(SixInchesByOne(file, c.format)), QxSdk::Ok);
    ExpectOracleAccepts(file, c.format);
  }
}

}  // namespace QxSdkImplementation
