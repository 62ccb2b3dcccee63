/*
 * Tests the colour stage with a small engine whose arithmetic is simple enough to predict each
 * output byte. The engine writes its calls into a log owned by the test, so the tests can check
 * both the pixels that reach the receiver and the order and size of the engine calls. Failures are
 * set on the engine before the stage takes ownership of it. The shared filter contract suite is
 * run on the stage at the end.
 */
#include "filters/filter_icc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/capture_receiver.h"
#include "testing/filter_contract.h"
#include "testing/line_feeder.h"
#include "testing/scripted_source.h"

namespace QX {
namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::FeedPage;
using qx::testing::FilterContract;
using qx::testing::FilterContractCase;
using qx::testing::MakeHeader;

// A transform of the test's own: swaps the first and the third value of each triplet
// and adds `add` to the second; it records its calls and fails where told.
class CSwapTransform : public IIccTransform {
 public:
  // Kept apart from the engine because the stage owns and destroys that. It must outlive the
  // stage, whose destructor closes the engine and so writes here once more.
  struct Log {
    std::vector<std::string> calls;
    std::vector<std::int32_t> counts;
  };
  explicit CSwapTransform(Log& log, int add = 0) : m_log(log), m_add(add) {}

  void Close() override { m_log.calls.push_back("Close"); }
  std::int32_t Initialize(const FilterIccOptions& options) override {
    m_log.calls.push_back(std::string("Initialize ") + options.firstProfilePath);
    return initializeCode;
  }
  std::int32_t Translate(std::uint8_t* rgb, std::int32_t count) override {
    m_log.calls.push_back("Translate");
    m_log.counts.push_back(count);
    // Lets translateFailsAfter calls succeed, then fails every later one. With 1, the first call
    // counts down to 0 and passes, and the second reaches -1 and fails; with the default 0 the
    // first call fails. The call is logged either way, and the triplets stay as they were on
    // failure.
    if (translateCode != 0 && --translateFailsAfter < 0) return translateCode;
    for (std::int32_t k = 0; k < count; ++k, rgb += 3) {
      std::swap(rgb[0], rgb[2]);
      // The sum wraps at 256: 250 + 10 gives 4.
      rgb[1] = static_cast<std::uint8_t>(rgb[1] + m_add);
    }
    return 0;
  }

  std::int32_t initializeCode = 0;
  std::int32_t translateCode = 0;
  int translateFailsAfter = 0;

 private:
  Log& m_log;
  int m_add;
};

TEST(ICC, WithoutAnEngineEveryPageIsRefusedWith1065) {
  CFilterIcc stage;
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  // These are the depths the stage accepts, so the refusal can only come from the engine that is
  // not there.
  for (ColorDepthType depth : {eColorDepthGray8, eColorDepthRGB24, eColorDepthIndexed}) {
    EXPECT_EQ(stage.OpenPage(MakeHeader(depth, 8)).code, FilterErrorCode(1065));
    // Cancelling a page that was refused succeeds without being passed on, as the receiver's
    // counts below confirm.
    EXPECT_EQ(stage.CancelPage().code, 0);
  }
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
  EXPECT_EQ(receiver.Count(Call::CancelPage), 0);
}

TEST(ICC, ColourLinesAreTranslatedInPlaceLineByLine) {
  CSwapTransform::Log log;
  CFilterIcc stage;
  std::snprintf(stage.options.firstProfilePath, sizeof stage.options.firstProfilePath, "%s", "in.icc");
  stage.SetTransform(std::make_unique<CSwapTransform>(log));
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthRGB24, 2), {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}).code, 0);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
  // The first Close is OpenPage clearing the engine before Initialize, the last one comes from the
  // end of the page. Attaching logs nothing, because there was no earlier engine to close.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"Close", "Initialize in.icc", "Translate", "Translate", "Close"}));
  // Counts are pixels, not bytes: 2 for a line of 6 bytes.
  EXPECT_EQ(log.counts, (std::vector<std::int32_t>{2, 2}));
}

TEST(ICC, GrayPagesGoThroughATableMadeOnceAPage) {
  CSwapTransform::Log log, same;  // outlive the stage, whose engine logs into them
  CFilterIcc stage;
  stage.SetTransform(std::make_unique<CSwapTransform>(log, 10));
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 3), {{0, 200, 250}, {100, 100, 100}}).code, 0);
  // (19589 v + 38470 (v + 10) + 7471 v + 32768) >> 16, the middle value wrapping at 256.
  auto luma = [](int v) { return (19589 * v + 38470 * ((v + 10) & 255) + 7471 * v + 32768) >> 16; };
  // The first line comes out as 6, 206 and 106. For 250 the middle value wraps to 4, which is why
  // it ends darker than 200.
  EXPECT_EQ(receiver.Bytes(),
            (std::vector<std::uint8_t>{static_cast<std::uint8_t>(luma(0)), static_cast<std::uint8_t>(luma(200)),
                                       static_cast<std::uint8_t>(luma(250)), static_cast<std::uint8_t>(luma(100)),
                                       static_cast<std::uint8_t>(luma(100)), static_cast<std::uint8_t>(luma(100))}));
  // A single call of 256 triplets serves both lines, so the engine's work does not grow with the
  // page.
  EXPECT_EQ(log.counts, (std::vector<std::int32_t>{256}));

  // An engine that maps gray to itself gives the identity (200 -> 200).
  stage.SetTransform(std::make_unique<CSwapTransform>(same));
  ASSERT_EQ(FeedPage(stage, MakeHeader(eColorDepthGray8, 3), {{0, 200, 255}}).code, 0);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0, 200, 255}));
}

TEST(ICC, IndexedPagesChangeOnlyTheirPaletteColours) {
  CSwapTransform::Log log;
  CFilterIcc stage;
  stage.SetTransform(std::make_unique<CSwapTransform>(log, 1));
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  ImageTransferHeader header = MakeHeader(eColorDepthIndexed, 4);
  header.palette[0] = {10, 20, 30, 40};  // blue, green, red, fourth byte
  header.palette[1] = {1, 2, 3, 4};
  header.palette[2] = {7, 7, 7, 7};
  header.paletteCount = 2;
  // Indexes 2 and 3 lie past the palette count and must still pass through unchanged, since
  // indexed lines are not looked at.
  ASSERT_EQ(FeedPage(stage, header, {{0, 1, 2, 3}}).code, 0);
  EXPECT_EQ(receiver.Bytes(), (std::vector<std::uint8_t>{0, 1, 2, 3}));
  const ImageTransferHeader out = receiver.Headers().at(0);
  // Triplet (red, green, blue) = (30, 20, 10) becomes (10, 21, 30): red 10, blue 30.
  EXPECT_EQ(out.palette[0].red, 10);
  EXPECT_EQ(out.palette[0].green, 21);
  EXPECT_EQ(out.palette[0].blue, 30);
  // The engine sees only three values an entry, so the fourth byte has to come from the copied
  // header.
  EXPECT_EQ(out.palette[0].reserved, 40);
  // Entry 1 is red 3, green 2, blue 1 and becomes red 1, green 3, blue 3.
  EXPECT_EQ(out.palette[1].red, 1);
  EXPECT_EQ(out.palette[1].blue, 3);
  EXPECT_EQ(out.palette[2].red, 7);  // past the count: untouched
  EXPECT_EQ(out.paletteCount, 2);
  EXPECT_EQ(log.counts, (std::vector<std::int32_t>{2}));

  // A count beyond the palette translates its 256 entries, no more.
  header.paletteCount = 1000;
  ASSERT_EQ(FeedPage(stage, header, {{0, 1, 2, 3}}).code, 0);
  EXPECT_EQ(log.counts.back(), 256);
}

TEST(ICC, EngineFailuresComeBackUnchanged) {
  // The engine returns complete codes, and the stage must hand them on as they are, without
  // wrapping them in an error of its own.
  const std::int32_t profileInvalid = FilterErrorCode(1056);
  const std::int32_t translateFailed = FilterErrorCode(1059);
  {
    CSwapTransform::Log log;
    auto transform = std::make_unique<CSwapTransform>(log);
    transform->initializeCode = profileInvalid;
    CFilterIcc stage;
    stage.SetTransform(std::move(transform));
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    // Initialize fails before the page is passed on, so neither this open nor the cancel after it
    // may reach the receiver.
    EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 4)).code, profileInvalid);
    EXPECT_EQ(stage.CancelPage().code, 0);
    EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
    EXPECT_EQ(receiver.Count(Call::CancelPage), 0);
  }
  {
    // The gray table's translation fails: nothing opened.
    CSwapTransform::Log log;
    auto transform = std::make_unique<CSwapTransform>(log);
    // translateFailsAfter stays 0, so the very first call, the one that builds the gray table,
    // fails.
    transform->translateCode = translateFailed;
    CFilterIcc stage;
    stage.SetTransform(std::move(transform));
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    EXPECT_EQ(stage.OpenPage(MakeHeader(eColorDepthGray8, 4)).code, translateFailed);
    EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
  }
  {
    // A colour line that fails is not passed on; the page stays open.
    CSwapTransform::Log log;
    auto transform = std::make_unique<CSwapTransform>(log);
    transform->translateCode = translateFailed;
    transform->translateFailsAfter = 1;
    CFilterIcc stage;
    stage.SetTransform(std::move(transform));
    CaptureReceiver receiver;
    stage.SetReceiver(&receiver);
    ASSERT_EQ(stage.OpenPage(MakeHeader(eColorDepthRGB24, 1)).code, 0);
    // Each SubmitLine needs its own GetLine. Without this the stage would report a null buffer and
    // the engine's code would not be tested.
    stage.GetLine();
    EXPECT_EQ(stage.SubmitLine().code, 0);
    stage.GetLine();
    EXPECT_EQ(stage.SubmitLine().code, translateFailed);
    EXPECT_EQ(receiver.Count(Call::SubmitLine), 1);
    EXPECT_EQ(stage.CancelPage().code, 0);
    // Unlike the cases above, this page did open downstream, so the cancel must be passed on.
    EXPECT_EQ(receiver.Count(Call::CancelPage), 1);
  }
}

TEST(ICC, RefusesDepthsOtherThanGrayColourAndIndexed) {
  CSwapTransform::Log log;
  CFilterIcc stage;
  stage.SetTransform(std::make_unique<CSwapTransform>(log));
  CaptureReceiver receiver;
  stage.SetReceiver(&receiver);
  for (ColorDepthType depth : {eColorDepthBW, eColorDepthGray16, eColorDepthRGB48}) {
    EXPECT_EQ(stage.OpenPage(MakeHeader(depth, 8)).code, FilterErrorCode(1060));
  }
  EXPECT_EQ(receiver.Count(Call::OpenPage), 0);
  // The depth is checked before the engine is touched, so not even a Close is logged.
  EXPECT_TRUE(log.calls.empty());
}

FilterContractCase Case() {
  return {.name = "ICC",
          .make =
              [] {
                // Static because the engine keeps a reference to it and the stage is used after
                // this function has returned. The log is shared by every stage made here, and
                // nothing reads it.
                static CSwapTransform::Log log;
                auto s = std::make_unique<CFilterIcc>();
                s->SetTransform(std::make_unique<CSwapTransform>(log, 3));
                return s;
              },
          .page = MakeHeader(eColorDepthRGB24, 27),
          .lines = 4,
          .refused = MakeHeader(eColorDepthRGB48, 27),
          .refusedRow = 1060};
}

// Only the colour path is run through the contract; gray and indexed pages are covered by the
// tests above.
INSTANTIATE_TEST_SUITE_P(ICC, FilterContract, ::testing::Values(Case()), qx::testing::FilterContractName);

}  // namespace
}  // namespace QX
