/*
 * Feeds pages into the collection and checks what comes out of it: the names of the members in the
 * chain, the captured bytes and events, the result codes and the number of running threads. A
 * table of option sets pins down the rules for joining the chain; further tests send whole pages
 * from a scripted source to a capturing receiver, cancel one half-way or make the receiver fail.
 * Thread checks compare against a count taken before the page is opened and read it from /proc, so
 * they need Linux. At the end a collection with two members goes through the contract suite shared
 * with other filters.
 */
#include "filters/filter_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/bounded_wait.h"
#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"
#include "testing/scripted_source.h"
#include "testing/sheet_page.h"

namespace {

using Names = std::vector<std::string>;
using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FilterContract;
using qx::testing::ScriptedSource;

// Threads of this process: the collection's thread stages show here while they run.
// Compared as "no more than before": a thread an earlier test let go may still be
// ending, never starting.
int ThreadCount() {
  // Linux keeps one directory entry per thread here, so the number of entries is the number of
  // threads, the calling one included.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The process's threads before a test starts any: one thread is started and joined first,
// since a thread checker starts a helper thread of its own with the first thread made.
int ThreadsBefore() {
  std::thread([] {}).join();
  // Call this before the page is opened; a count taken later would include the chain's own threads
  // and make the checks meaningless.
  return ThreadCount();
}

// Whether the process is back to at most `before` threads within a bound: a worker that
// runs through the host's thread layer is not joined; it has ended its work when the
// stage returns, and leaves the process a moment later.
::testing::AssertionResult ThreadsBackTo(int before) {
  return qx::testing::WaitUntil("the workers to leave the process", [before] { return ThreadCount() <= before; });
}

// An ICC engine that changes nothing.
class CIdentityTransform : public QX::IIccTransform {
 public:
  // Nothing is held between calls, so there is nothing to release.
  void Close() override {}
  std::int32_t Initialize(const QX::FilterIccOptions&) override { return 0; }
  // Returning 0 without writing leaves the samples as they came.
  std::int32_t Translate(std::uint8_t*, std::int32_t) override { return 0; }
};

// For the ICC member to join, the collection only asks that both paths are non-empty, and
// CIdentityTransform ignores them, so no such files are needed.
void SetProfiles(QX::FilterCollectionOptions& o) {
  std::strcpy(o.iccOptions.firstProfilePath, "scanner.icc");
  std::strcpy(o.iccOptions.secondProfilePath, "sRGB.icc");
}

// The default size does not matter to the chain rules, which read nothing but the depth from the
// header.
QX::ImageTransferHeader Header(QX::ColorDepthType depth, int width = 64, int length = 40) {
  return qx::testing::MakeHeader(depth, width, length);
}

// ---- Which members join the chain ----

struct RuleCase {
  // Printed when the row fails, to tell the rows of the loop apart.
  const char* what;
  QX::ColorDepthType depth;
  // Applied to the default options of a new collection, so a row states just what differs from
  // them.
  std::function<void(QX::FilterCollectionOptions&)> set;
  // The expected ChainNames, in the order lines pass the members.
  Names chain;
};

// Touches one field for each of the seven members, which shows how little switches them on: a
// single snap length, one scale axis, one fit offset, one margin.
void EnableEveryGeometryMember(QX::FilterCollectionOptions& o) {
  o.rotateOptions.angle = 0.01f;
  o.snapLengthOptions.lengths[0] = 100;
  o.mirror = true;
  o.scaleToSizeOptions.width = 50;
  o.scaleOptions.scaleY = 0.5;
  o.fitOptions.top = 2;
  o.printerMargins.left = 1;
}

// This is the reverse of the order in which OpenPage calls the helpers.
const Names kGeometry = {"Rotate", "SnapLength", "Mirror", "ScaleToSize", "Scale", "Fit", "PrinterMargins"};

TEST(CFilterCollection, AddsTheMembersItsOptionsAndThePageDepthEnableInDataOrder) {
  // Leaves the defaults alone; the chain must then be empty at every depth listed.
  const auto none = [](QX::FilterCollectionOptions&) {};
  // The rows probe the edges of the rules: values just inside and just outside a tolerance, an
  // enabled option on a depth that rules it out, and a skip flag over options that would otherwise
  // count.
  const RuleCase cases[] = {
      {"defaults, black and white", QX::eColorDepthBW, none, {}},
      {"defaults, gray", QX::eColorDepthGray8, none, {}},
      {"defaults, colour", QX::eColorDepthRGB24, none, {}},
      {"defaults, indexed", QX::eColorDepthIndexed, none, {}},
      {"defaults, gray 16", QX::eColorDepthGray16, none, {}},
      {"defaults, colour 48", QX::eColorDepthRGB48, none, {}},
      {"target depth of the page", QX::eColorDepthGray8,
       [](auto& o) { o.colorDepthOptions.colorDepth = QX::eColorDepthGray8; }, {}},
      {"target depth 1", QX::eColorDepthRGB24,
       [](auto& o) { o.colorDepthOptions.colorDepth = QX::eColorDepthBW; }, {"ColorDepth"}},
      {"despeckle and holefill for target depth 1", QX::eColorDepthGray8,
       [](auto& o) {
         o.colorDepthOptions.colorDepth = QX::eColorDepthBW;
         o.despeckle = 3;
         o.holefill = 2;
       },
       {"ColorDepth", "Despeckle", "Holefill"}},
      {"despeckle and holefill for a black and white page", QX::eColorDepthBW,
       [](auto& o) {
         o.colorDepthOptions.colorDepth = QX::eColorDepthBW;
         o.despeckle = 3;
         o.holefill = 2;
       },
       {"Despeckle", "Holefill"}},
      {"despeckle without target depth 1", QX::eColorDepthBW,
       [](auto& o) {
         // Both rules look at the target depth and not at the page's own. With the target left
         // unset, the two members stay out even though the page is black and white.
         o.despeckle = 3;
         o.holefill = 2;
       },
       {}},
      {"despeckle left out", QX::eColorDepthBW,
       [](auto& o) {
         o.colorDepthOptions.colorDepth = QX::eColorDepthBW;
         o.despeckle = 3;
         o.skipEnhancement = true;
       },
       {}},
      {"sharpen radius 0.05 gives kernel radius 0", QX::eColorDepthGray8,
       [](auto& o) { o.sharpOptions = {0.05, 40.0, 0}; }, {}},
      {"sharpen radius 0.1", QX::eColorDepthGray8, [](auto& o) { o.sharpOptions = {0.1, 1.0, 0}; }, {"Sharp"}},
      {"sharpen without gain", QX::eColorDepthGray8, [](auto& o) { o.sharpOptions = {2.0, 1e-7, 0}; }, {}},
      {"sharpen on black and white", QX::eColorDepthBW, [](auto& o) { o.sharpOptions = {2.0, 5.0, 0}; }, {}},
      {"scale 1.0 x 0.0", QX::eColorDepthGray8, [](auto& o) { o.scaleOptions.scaleY = 0.0; }, {}},
      {"scale 1.0 x 0.5", QX::eColorDepthGray8, [](auto& o) { o.scaleOptions.scaleY = 0.5; }, {"Scale"}},
      {"scale within 1e-6 of 1", QX::eColorDepthGray8, [](auto& o) { o.scaleOptions.scaleX = 1.0 + 5e-7; }, {}},
      {"saturation on gray", QX::eColorDepthGray8, [](auto& o) { o.cscOptions.saturation = 20; }, {}},
      {"saturation on colour", QX::eColorDepthRGB24, [](auto& o) { o.cscOptions.saturation = 20; }, {"CSC"}},
      {"saturation on colour 48", QX::eColorDepthRGB48, [](auto& o) { o.cscOptions.saturation = 20; }, {"CSC"}},
      {"identity matrix applied", QX::eColorDepthRGB24, [](auto& o) { o.cscOptions.matrixMode = 1; }, {}},
      {"matrix ignored", QX::eColorDepthRGB24, [](auto& o) { o.cscOptions.matrix[0][1] = 0.2f; }, {}},
      {"matrix applied", QX::eColorDepthRGB24,
       [](auto& o) {
         // The mode has to be set as well: the row before this one changes the matrix alone, and
         // it is ignored.
         o.cscOptions.matrixMode = 1;
         // About 1e-5 away from the identity, ten times the tolerance of 1e-6, so this one entry
         // is enough.
         o.cscOptions.matrix[2][2] = 1.00001f;
       },
       {"CSC"}},
      {"levels on any depth", QX::eColorDepthBW, [](auto& o) { o.bwLevelOptions.whiteLevel = 250; }, {"BWLevel"}},
      {"smoothing radius", QX::eColorDepthGray8, [](auto& o) { o.bilateralOptions.radius = 2; }, {"Bilateral"}},
      {"smoothing spatial sigma", QX::eColorDepthRGB24, [](auto& o) { o.bilateralOptions.spatialSigma = 1.5f; },
       {"Bilateral"}},
      {"smoothing without range", QX::eColorDepthGray8,
       [](auto& o) {
         // The radius would do on its own, but a range sigma below 1e-6 switches smoothing off
         // whatever the radius is.
         o.bilateralOptions.radius = 2;
         o.bilateralOptions.rangeSigma = 0.0f;
       },
       {}},
      {"smoothing on black and white", QX::eColorDepthBW, [](auto& o) { o.bilateralOptions.radius = 2; }, {}},
      {"tone curve on gray", QX::eColorDepthGray8, [](auto& o) { o.lutOptions.gamma = 1.5f; }, {"Lut"}},
      {"tone curve within 1e-6", QX::eColorDepthGray8, [](auto& o) { o.lutOptions.channelGamma[1] = 1.0000005f; }, {}},
      {"tone curve on black and white", QX::eColorDepthBW, [](auto& o) { o.lutOptions.invert = true; }, {}},
      {"a whole turn", QX::eColorDepthGray8,
       [](auto& o) { o.rotateOptions.angle = static_cast<float>(2 * M_PI); }, {}},
      {"ICC with one profile", QX::eColorDepthRGB24,
       [](auto& o) { std::strcpy(o.iccOptions.firstProfilePath, "scanner.icc"); }, {}},
      {"ICC with both", QX::eColorDepthRGB24, SetProfiles, {"Icc"}},
      {"ICC on gray", QX::eColorDepthGray8, SetProfiles, {}},
      {"ICC left out", QX::eColorDepthRGB24,
       [](auto& o) {
         // With both profiles set on a colour page, nothing but the flag can keep ICC out.
         SetProfiles(o);
         o.skipColorManagement = true;
       },
       {}},
      {"size detection", QX::eColorDepthGray8, [](auto& o) { o.sizeDetectOptions.version = 5; }, {"SizeDetect"}},
      {"size detection left out", QX::eColorDepthGray8,
       [](auto& o) {
         // The row before this one shows that the version alone adds the detector, so here the
         // flag must be what removes it.
         o.sizeDetectOptions.version = 5;
         o.skipSizeDetection = true;
       },
       {}},
      {"every geometry member", QX::eColorDepthGray8, EnableEveryGeometryMember, kGeometry},
      {"geometry left out keeps ICC and colour depth", QX::eColorDepthRGB24,
       [](auto& o) {
         // ICC and colour depth must survive: ICC has a flag of its own and colour depth has none.
         // ICC is judged by the incoming RGB24 page, so the gray target set below does not rule it
         // out.
         EnableEveryGeometryMember(o);
         SetProfiles(o);
         o.colorDepthOptions.colorDepth = QX::eColorDepthGray8;
         o.skipGeometry = true;
       },
       {"Icc", "ColorDepth"}},
      {"indexed page: no tones, no colour", QX::eColorDepthIndexed,
       [](auto& o) {
         // The five options set in this row all depend on a page with tones or colour. An indexed
         // page counts as neither, so the chain stays empty.
         o.lutOptions.gamma = 2.0f;
         o.sharpOptions = {2.0, 5.0, 0};
         o.bilateralOptions.radius = 3;
         o.cscOptions.saturation = 10;
         SetProfiles(o);
       },
       {}},
      {"enhancement left out", QX::eColorDepthRGB24,
       [](auto& o) {
         // Mirror is the control in this row: it lies outside the enhancement group and must
         // remain while the five enhancement options are ignored.
         o.cscOptions.saturation = 10;
         o.bwLevelOptions.blackLevel = 5;
         o.lutOptions.gamma = 2.0f;
         o.sharpOptions = {2.0, 5.0, 0};
         o.bilateralOptions.radius = 3;
         o.mirror = true;
         o.skipEnhancement = true;
       },
       {"Mirror"}},
      {"all members", QX::eColorDepthRGB24,
       [](auto& o) {
         o.sizeDetectOptions.version = 4;
         o.cscOptions.saturation = 10;
         o.bwLevelOptions.blackLevel = 5;
         o.lutOptions.gamma = 2.0f;
         o.sharpOptions = {2.0, 5.0, 0};
         o.bilateralOptions.radius = 2;
         EnableEveryGeometryMember(o);
         SetProfiles(o);
         o.colorDepthOptions.colorDepth = QX::eColorDepthBW;
         o.despeckle = 2;
         o.holefill = 2;
       },
       {"SizeDetect", "CSC", "BWLevel", "Lut", "Bilateral", "Sharp", "Rotate", "SnapLength", "Mirror", "ScaleToSize", "Scale",
        "Fit", "PrinterMargins", "Icc", "ColorDepth", "Despeckle", "Holefill"}},
  };
  for (const RuleCase& c : cases) {
    // A new collection for each row, so that no option or member state carries over from the row
    // before.
    QX::CFilterCollection collection;
    c.set(collection.options);
    CaptureReceiver receiver;
    collection.SetReceiver(&receiver);
    collection.OpenPage(Header(c.depth));  // a member may refuse the depth; the chain is built
    // A non-fatal check, so one wrong row does not hide the results of those after it.
    EXPECT_EQ(collection.ChainNames(), c.chain) << c.what;
    // After a refusal the chain is built but not open all the way to the receiver; the cancel has
    // to cope with that and still succeed.
    EXPECT_EQ(collection.CancelPage().code, 0) << c.what;
  }
}

// With an empty chain the head is the receiver itself, so lines and page events pass through on
// the caller's thread.
TEST(CFilterCollection, WithItsDefaultsStartsNoThreadAndPassesLinesUntouched) {
  for (QX::ColorDepthType depth : {QX::eColorDepthBW, QX::eColorDepthRGB24, QX::eColorDepthRGB48}) {
    QX::CFilterCollection collection;
    CaptureReceiver receiver;
    collection.SetReceiver(&receiver);
    // A width of 101 is no multiple of 8, so a one-bit line ends inside a byte: 12 full bytes hold
    // 96 pixels and 5 are left for the 13th.
    ScriptedSource source(depth, 101, 30);
    source.SetReceiver(&collection);
    const int before = ThreadsBefore();
    ASSERT_EQ(source.OpenPage(0).code, 0);
    EXPECT_LE(ThreadCount(), before);
    // Stops at the first call that did not send a line, be it the end of the page or a failure;
    // the summary below would show a page cut short.
    while (source.SendLine().state == QX::eTransferLineSent) {
    }
    ASSERT_EQ(source.SendFlush().code, 0);
    ASSERT_EQ(source.ClosePage().code, 0);
    EXPECT_TRUE(collection.ChainNames().empty());
    // All 30 lines arrive, followed by one flush and one close, with nothing lost or doubled.
    EXPECT_EQ(receiver.Summary(), "OpenPage Line*30 Flush ClosePage");
    EXPECT_EQ(receiver.Bytes(), source.ExpectedPage());
  }
}

// One collection and one source run three documents. Just the options change in between, so a
// stage kept from an earlier page would show in the names or in the bytes.
TEST(CFilterCollection, BuildsAFreshChainAtEveryPageFromTheOptionsThen) {
  QX::CFilterCollection collection;
  CaptureReceiver receiver;
  collection.SetReceiver(&receiver);
  ScriptedSource source(QX::eColorDepthGray8, 48, 10);
  source.SetReceiver(&collection);
  collection.options.mirror = true;
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  EXPECT_EQ(collection.ChainNames(), Names{"Mirror"});
  // In 8-bit gray a pixel is one byte, so reversing the bytes mirrors the line; in colour the
  // samples within a pixel would have to keep their order.
  std::vector<std::uint8_t> mirrored = source.ExpectedLine(0);
  std::reverse(mirrored.begin(), mirrored.end());
  EXPECT_EQ(receiver.Line(0), mirrored);

  // The member's own mirror flag stays true from the first document. What keeps it from acting now
  // is that it is no longer in the chain.
  collection.options.mirror = false;
  collection.options.bwLevelOptions.blackLevel = 30;
  receiver.Reset();
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  EXPECT_EQ(collection.ChainNames(), Names{"BWLevel"});
  EXPECT_EQ(receiver.LineCount(), 10);
  // Asks for a difference and no more; the exact effect of the levels is not the subject here.
  EXPECT_NE(receiver.Line(0), source.ExpectedLine(0));

  // Together with the white level still at 255 this is the neutral pair again, so the member stays
  // out and the bytes must match.
  collection.options.bwLevelOptions.blackLevel = 0;
  receiver.Reset();
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  EXPECT_TRUE(collection.ChainNames().empty());
  EXPECT_EQ(receiver.Bytes(), source.ExpectedPage());
}

// The detector first runs alone on the same page, and its result is the yardstick for the
// collection's; no edge positions are written down here.
TEST(CFilterCollection, SizeDetectionLeavesThePageUntouchedAndReportsTheEdges) {
  qx::testing::SheetPageLayout layout;
  layout.dpi = 200;
  layout.depth = QX::eColorDepthRGB24;
  layout.pageWidth = 4.0;
  layout.pageLength = 3.0;
  // The sheet spans 0.7 to 3.2 across and 0.6 to 2.6 down inside a page of 4.0 by 3.0, which
  // leaves background on all four sides for the detector to find edges against.
  layout.sheetLeft = 0.7;
  layout.sheetTop = 0.6;
  layout.sheetWidth = 2.5;
  layout.sheetLength = 2.0;
  const qx::testing::SheetPage page(layout);
  const qx::testing::Lines lines = page.AllLines();

  for (int version : {4, 5}) {
    QX::FilterAutoSizeDetectOptions detect;
    detect.version = version;
    detect.topOffset = 0.1f;
    QX::CFilterAutoSizeDetect alone;
    alone.m_options = detect;
    // Takes the lines the detector emits when it runs alone; their content is not checked.
    CaptureReceiver reduced;
    alone.SetReceiver(&reduced);
    ASSERT_EQ(qx::testing::FeedPage(alone, page.Header(), lines).code, 0);
    // Without a sheet found, the comparison below could hold merely because both results are
    // empty.
    ASSERT_TRUE(alone.result.found);

    QX::CFilterCollection collection;
    // The version is still 0 here, so the result must be empty before any page has run.
    EXPECT_EQ(collection.GetResult(), QX::SizeDetectResult{});
    collection.options.sizeDetectOptions = detect;
    CaptureReceiver receiver;
    collection.SetReceiver(&receiver);
    ASSERT_EQ(qx::testing::FeedPage(collection, page.Header(), lines).code, 0);
    EXPECT_EQ(collection.GetResult(), alone.result) << version;
    // The receiver must get the full page and not the detector's reduced lines, so count, width
    // and every line are compared with the input.
    ASSERT_EQ(receiver.LineCount(), page.Length()) << version;
    EXPECT_EQ(receiver.Headers().at(0).width, page.Width());
    for (int y = 0; y < page.Length(); ++y) {
      ASSERT_EQ(receiver.Line(y), lines[static_cast<std::size_t>(y)]) << version << " line " << y;
    }
    // Changing the option is enough to empty the result; no further page is opened.
    collection.options.sizeDetectOptions.version = 0;
    EXPECT_EQ(collection.GetResult(), QX::SizeDetectResult{});
  }
}

// The options in these rows satisfy the collection's own rules, which do not ask whether a member
// can handle the depth. The error must therefore come from the member and pass back through its
// thread stage.
TEST(CFilterCollection, AMemberAddedForADepthItRefusesAnswersItsOwnCode) {
  struct Refusal {
    const char* what;
    QX::ColorDepthType depth;
    std::function<void(QX::FilterCollectionOptions&)> set;
    // The number that FilterErrorCode turns into the expected result code.
    int row;
  } cases[] = {
      {"levels on black and white", QX::eColorDepthBW, [](auto& o) { o.bwLevelOptions.blackLevel = 9; }, 1106},
      {"rotate on gray 16", QX::eColorDepthGray16, [](auto& o) { o.rotateOptions.angle = 0.02f; }, 1022},
      {"mirror on black and white", QX::eColorDepthBW, [](auto& o) { o.mirror = true; }, 1001},
      {"ICC without an engine", QX::eColorDepthRGB24, SetProfiles, 1065},
  };
  for (const Refusal& c : cases) {
    QX::CFilterCollection collection;
    c.set(collection.options);
    CaptureReceiver receiver;
    collection.SetReceiver(&receiver);
    EXPECT_EQ(collection.OpenPage(Header(c.depth)).code, QX::FilterErrorCode(c.row)) << c.what;
    // The refusing member stands before the receiver and must not have passed the open on.
    EXPECT_EQ(receiver.Count(Call::OpenPage), 0) << c.what;
    EXPECT_EQ(collection.CancelPage().code, 0) << c.what;
    // The refusal leaves the collection ready for a page it accepts.
    EXPECT_EQ(collection.OpenPage(Header(QX::eColorDepthRGB24)).code, c.row == 1065 ? QX::FilterErrorCode(1065) : 0)
        << c.what;
    // ICC still lacks an engine and fails again on the colour page, while the other three open it;
    // the cancel must succeed either way.
    EXPECT_EQ(collection.CancelPage().code, 0) << c.what;
  }
}

// GetLine can report the missing chain by a null pointer alone, SubmitLine and Flush by a code.
TEST(CFilterCollection, WithoutAPageLineCallsFailAndPageEndsSucceed) {
  QX::CFilterCollection collection;
  CaptureReceiver receiver;
  collection.SetReceiver(&receiver);
  EXPECT_EQ(collection.GetLine(), nullptr);
  EXPECT_EQ(collection.SubmitLine().code, QX::FilterErrorCode(1017));
  EXPECT_EQ(collection.Flush().code, QX::FilterErrorCode(1017));
  EXPECT_EQ(collection.ClosePage().code, 0);
  EXPECT_EQ(collection.CancelPage().code, 0);
  // Nothing called so far may have leaked through to the receiver.
  EXPECT_TRUE(receiver.Calls().empty());
  // No receiver and no member: there is nothing to open.
  QX::CFilterCollection unconnected;
  EXPECT_EQ(unconnected.OpenPage(Header(QX::eColorDepthGray8)).code, QX::FilterErrorCode(1017));
  // Document events pass straight to the receiver.
  collection.options.mirror = true;
  // The mirror option is set, but a chain is first built by OpenPage; a document event must not
  // need one.
  EXPECT_EQ(collection.OpenDocument().code, 0);
  EXPECT_EQ(receiver.Summary(), "OpenDocument");
}

// ---- A page through every member ----

// Every member, on a colour page of 200 dpi, 400 x 300 pixels. Fit and
// printer margins at the end of the geometry make the page's size exact whatever the
// members before them do: fit gives 300 x 250, the margins take 10 pixels and 6 lines.
constexpr int kOutWidth = 300 - 4 - 6;
// 250 lines less 2 at the top and 4 at the bottom leave 244; the width is 300 - 4 - 6 = 290.
constexpr int kOutLength = 250 - 2 - 4;

void EveryMember(QX::CFilterCollection& collection) {
  QX::FilterCollectionOptions& o = collection.options;
  o.sizeDetectOptions.version = 5;
  o.cscOptions.saturation = 10;
  o.bwLevelOptions = {5, 250};
  o.lutOptions.gamma = 1.4f;
  o.sharpOptions = {1.0, 2.0, 3};
  o.bilateralOptions = {20.0f, 1.0f, 2, 1};
  o.rotateOptions.angle = 0.01f;
  o.snapLengthOptions.bufferLines = 4;
  o.snapLengthOptions.lengths[0] = 320;
  o.mirror = true;
  o.scaleToSizeOptions = {380, 0, 0.0, 1.0, 1};
  o.scaleOptions.scaleX = 0.9;
  o.scaleOptions.scaleY = 0.9;
  o.fitOptions = {3, 2, 300, 250};
  o.printerMargins = {4, 2, 6, 4};
  SetProfiles(o);
  // The ICC member refuses a page without an engine. Ownership of this one passes to the member.
  collection.Icc().SetTransform(std::make_unique<CIdentityTransform>());
  // Despeckle and holefill are considered only for this target depth, so their two settings below
  // depend on it.
  o.colorDepthOptions.colorDepth = QX::eColorDepthBW;
  o.despeckle = 3;
  o.holefill = 2;
}

// The receiver is left to the caller, because the collection it has to point to lives there.
ScriptedSource EveryMemberSource() {
  ScriptedSource source(QX::eColorDepthRGB24, 400, 300);
  return source;
}

TEST(CFilterCollection, AWholePageThroughEveryMemberArrivesLineCountExact) {
  QX::CFilterCollection collection;
  EveryMember(collection);
  CaptureReceiver receiver;
  collection.SetReceiver(&receiver);
  ScriptedSource source = EveryMemberSource();
  source.SetReceiver(&collection);
  const int before = ThreadsBefore();
  // The second round meets members and a receiver that have been used before, so state left over
  // from the first page would show.
  for (int page = 0; page < 2; ++page) {
    receiver.Reset();
    ASSERT_EQ(source.OpenPage(page).code, 0);
    // One thread in front of every member while the page is open (and the smoothing's
    // workers where the host starts them).
    EXPECT_GE(ThreadCount(), before + static_cast<int>(collection.ChainNames().size()));
    while (source.SendLine().state == QX::eTransferLineSent) {
    }
    ASSERT_EQ(source.SendFlush().code, 0);
    ASSERT_EQ(source.ClosePage().code, 0);
    EXPECT_TRUE(ThreadsBackTo(before));
    EXPECT_EQ(collection.ChainNames().size(), 17u);
    ASSERT_EQ(receiver.Headers().size(), 1u);
    EXPECT_EQ(receiver.Headers()[0].colorDepth, QX::eColorDepthBW);
    EXPECT_EQ(receiver.Headers()[0].width, kOutWidth);
    EXPECT_EQ(receiver.Headers()[0].length, kOutLength);
    EXPECT_EQ(receiver.LineCount(), kOutLength);
    EXPECT_EQ(receiver.Count(Call::ClosePage), 1);
    EXPECT_EQ(receiver.Count(Call::CancelPage), 0);
  }
}

TEST(CFilterCollection, ACancelMidPageEndsEveryThread) {
  QX::CFilterCollection collection;
  EveryMember(collection);
  CaptureReceiver receiver;
  collection.SetReceiver(&receiver);
  ScriptedSource source = EveryMemberSource();
  source.SetReceiver(&collection);
  const int before = ThreadsBefore();
  ASSERT_EQ(source.OpenPage(0).code, 0);
  // Stops after half of the 300 lines, so that the cancel comes in the middle of the page.
  for (int line = 0; line < 150; ++line) ASSERT_EQ(source.SendLine().code, 0);
  EXPECT_GT(ThreadCount(), before);
  EXPECT_EQ(source.CancelPage().code, 0);
  EXPECT_TRUE(ThreadsBackTo(before));
  // The page must end once for the receiver, as a cancel and not also as a close.
  EXPECT_EQ(receiver.Count(Call::CancelPage), 1);
  EXPECT_EQ(receiver.Count(Call::ClosePage), 0);
  // How many lines got through before the cancel depends on thread timing, so there is just an
  // upper bound to check.
  EXPECT_LE(receiver.LineCount(), kOutLength);
}

TEST(CFilterCollection, AReceiverFailureMidPageReachesTheSourceAndTheCancelEndsEveryThread) {
  QX::CFilterCollection collection;
  EveryMember(collection);
  CaptureReceiver receiver;
  // The value has its top bit set and does not fit a positive 32-bit int; the cast keeps the bit
  // pattern as a negative code.
  const std::int32_t failure = static_cast<std::int32_t>(0x80470401u);
  receiver.FailAt(Call::SubmitLine, 20, failure);
  collection.SetReceiver(&receiver);
  ScriptedSource source = EveryMemberSource();
  source.SetReceiver(&collection);
  const int before = ThreadsBefore();
  // The failure comes back from a later line or at the latest from the flush; the
  // line pump then cancels the page.
  EXPECT_EQ(qx::testing::RunDocument(source).code, failure);
  EXPECT_TRUE(ThreadsBackTo(before));
  // The 20th SubmitLine fails and does not count, which leaves 19; no line may be delivered after
  // the failure.
  EXPECT_EQ(receiver.LineCount(), 19);
  EXPECT_EQ(receiver.Count(Call::CancelPage), 1);
  EXPECT_EQ(receiver.Count(Call::ClosePage), 0);
}

// ---- The shared contract ----

qx::testing::FilterContractCase CollectionCase() {
  return {"Collection",
          [] {
            // The suite makes its collections through this factory, so each call has to return a
            // new one with the same options.
            auto collection = std::make_unique<QX::CFilterCollection>();
            collection->options.mirror = true;
            // Any white level other than 255 adds BWLevel. It comes before Mirror in the chain, so
            // a black-and-white page is refused with its 1106 and not with Mirror's 1001.
            collection->options.bwLevelOptions.whiteLevel = 200;
            return std::unique_ptr<QX::CFilter>(std::move(collection));
          },
          Header(QX::eColorDepthRGB24, 33, 12),
          12,
          Header(QX::eColorDepthBW, 33, 12),
          1106};
}

// Runs the parameterised suite with this single case.
INSTANTIATE_TEST_SUITE_P(Collection, FilterContract, ::testing::Values(CollectionCase()),
                         qx::testing::FilterContractName);

}  // namespace
