/*
 * Replays stored pages through a memory reader into a capturing receiver and checks the geometry,
 * the bytes and the way a replay ends. Most cases store a page whose pixel values encode their
 * position, set the reader's options, call OpenPage, then either build single line requests or
 * pull lines with SendLine. OpenPage comes first because it writes the normalised angle and the
 * adjusted crop back into the options that later requests use. The last cases clear the store from
 * a second thread during a replay and look at which resolution level the tiles were read at.
 */
#include "image/store/memory_reader.h"

#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "image/store/image_data_storage.h"
#include "image/store/memory.h"
#include "image/store/page_image.h"
#include "testing/bounded_wait.h"
#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"
#include "testing/stored_page.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Call;
using qx::testing::CaptureReceiver;
using qx::testing::Raster;

constexpr double kPi = std::numbers::pi;

// A gray page whose pixel (x, y) is (x + 3y) mod 251, so every pixel read can be traced.
Raster TracePage(int width, int length) {
  Raster page{width, length, 1, {}};
  // The cast makes the product a size_t calculation instead of an int one.
  page.pixels.resize(static_cast<std::size_t>(width) * length);
  for (int y = 0; y < length; ++y)
    for (int x = 0; x < width; ++x) page.Row(y)[x] = static_cast<std::uint8_t>((x + 3 * y) % 251);
  return page;
}

class MemoryReaderTest : public ::testing::Test {
 protected:
  // For a one-bit page the trace is reduced to its parity, odd values becoming 255 and even ones
  // 0, so a test can still work out each pixel from x + 3y.
  void Store(int width, int length, QX::ColorDepthType depth = QX::eColorDepthGray8) {
    Raster page = TracePage(width, length);
    if (depth == QX::eColorDepthBW) {
      for (std::uint8_t& p : page.pixels) p = p % 2 ? 255 : 0;
    }
    qx::testing::StorePage(m_store, depth, page);
  }
  // The request the reader makes of output line `line` with the geometry of its last
  // OpenPage, as SendLine builds it.
  QX::MemoryReaderFillLineOptions Request(double canvasY, int& first) const {
    // Both ends share canvasY because an output line is level on the canvas; any slant appears
    // only once TransformLine has mapped it to the page. CropLine then cuts it to the page and
    // sets `first` to the output pixel where the page begins. The line type is taken last, from
    // the cropped request.
    QX::MemoryReaderFillLineOptions line;
    line.startX = m_reader.m_options.m_dOffsetX;
    line.startY = canvasY;
    line.endX = m_reader.m_options.m_dOffsetX + m_reader.m_options.m_dWidth;
    line.endY = canvasY;
    QX::MemoryReaderFillLineOptions request = m_reader.CropLine(m_reader.TransformLine(line), first);
    request.lineType = m_reader.GetLineType(request);
    return request;
  }

  QX::CMemory m_store;
  // Must stay declared after m_store: members are initialised in declaration order, and this one
  // is built from m_store.m_image.
  QX::CMemoryReader m_reader{m_store.m_image, QX::eMemoryReaderTypeSdk};
  CaptureReceiver m_receiver;
};

TEST(MemoryReaderGeometry, NormalisesAnglesIntoOneTurn) {
  EXPECT_DOUBLE_EQ(QX::NormalizeRadians(-kPi / 2), 3 * kPi / 2);
  // The range is closed at the top: a full turn stays 2π and does not fold to 0, which is why the
  // split below can report four quarter turns.
  EXPECT_DOUBLE_EQ(QX::NormalizeRadians(2 * kPi), 2 * kPi);
  EXPECT_DOUBLE_EQ(QX::NormalizeRadians(5 * kPi), 5 * kPi - 4 * kPi);
  EXPECT_DOUBLE_EQ(QX::NormalizeRadians(0.0), 0.0);
}

// The angle is normalised before it is split, so the residual is never negative: -π/2 becomes
// 3π/2, three quarters with nothing left over.
TEST(MemoryReaderGeometry, SplitsAnAngleIntoQuarterTurnsAndAResidual) {
  struct {
    double angle;
    int quarters;
    double residual;
  } const cases[] = {
      {0.0, 0, 0.0},        {0.3, 0, 0.3},          {kPi / 2, 1, 0.0},
      {kPi, 2, 0.0},        {2 * kPi, 4, 0.0},      {-kPi / 2, 3, 0.0},
      {kPi / 2 + 0.25, 1, 0.25},
  };
  for (const auto& c : cases) {
    const QX::RotationSplit split = QX::CMemoryReader::SplitRotationAndAlignment(c.angle);
    EXPECT_EQ(split.quarterTurns, c.quarters) << c.angle;
    EXPECT_NEAR(split.residual, c.residual, 1e-12) << c.angle;
  }
  // A tiny negative angle does not round to zero turns. It becomes 2π - 0.001, which is three
  // quarter turns plus almost a fourth.
  const QX::RotationSplit small = QX::CMemoryReader::SplitRotationAndAlignment(-1e-3);
  EXPECT_EQ(small.quarterTurns, 3);
  EXPECT_NEAR(small.residual, kPi / 2 - 1e-3, 1e-9);
}

TEST(MemoryReaderGeometry, TheCanvasIsTheBoundingBoxOfTheTurnedPage) {
  QX::ImageTransferHeader header;
  header.width = 1000;
  header.length = 2000;
  double ox = 0, oy = 0, w = 0, h = 0;
  QX::CMemoryReader::GetDimensions(header, kPi / 2, ox, oy, w, h);
  EXPECT_DOUBLE_EQ(w, 2000);
  EXPECT_DOUBLE_EQ(h, 1000);
  // Each offset is half of what the canvas gains over the page in that direction, and is negative
  // where it shrinks: (2000 - 1000) / 2 = 500 across and (1000 - 2000) / 2 = -500 down.
  EXPECT_DOUBLE_EQ(ox, 500);
  EXPECT_DOUBLE_EQ(oy, -500);
  QX::CMemoryReader::GetDimensions(header, 0.3, ox, oy, w, h);
  // Width is 1000 cos 0.3 + 2000 sin 0.3 = 955.3 + 591.0, and length is 2000 cos 0.3 + 1000 sin
  // 0.3 = 1910.7 + 295.5.
  EXPECT_NEAR(w, 1546.4, 0.05);
  EXPECT_NEAR(h, 2206.2, 0.05);
}

TEST_F(MemoryReaderTest, GetDimensionsReadsTheStoredPage) {
  // Starting from -1 shows that an empty store still writes both outputs: it reports success with
  // a size of 0 by 0, not an error.
  double w = -1, h = -1;
  EXPECT_EQ(m_reader.GetDimensions(kPi / 2, w, h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  Store(100, 40);
  EXPECT_EQ(m_reader.GetDimensions(kPi / 2, w, h), 0);
  EXPECT_DOUBLE_EQ(w, 40);
  EXPECT_DOUBLE_EQ(h, 100);
}

TEST_F(MemoryReaderTest, AQuarterTurnReadsColumnsFromTheBottomUp) {
  Store(1000, 2000);
  m_reader.SetReceiver(&m_receiver);
  m_reader.m_options.m_dAngle = kPi / 2;
  // The crop has to be given in turned dimensions, since OpenPage does not swap width and length
  // for a quarter turn.
  m_reader.m_options.m_dWidth = 2000;
  m_reader.m_options.m_dLength = 1000;
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  EXPECT_EQ(m_reader.GetOutputHeader().width, 2000);
  EXPECT_EQ(m_reader.GetOutputHeader().length, 1000);
  double px = 0, py = 0;
  m_reader.TransformImagePoint(0, 0, px, py);
  EXPECT_DOUBLE_EQ(px, 0);
  EXPECT_DOUBLE_EQ(py, 2000);
  for (int k : {0, 1, 999}) {
    int first = -1;
    const QX::MemoryReaderFillLineOptions request = Request(k, first);
    EXPECT_EQ(request.lineType, QX::eLineNormal);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(request.pixelCount, 2000);
  }
  // Output line k is page column k read from the bottom line up.
  for (int k = 0; k < 3; ++k) ASSERT_EQ(m_reader.SendLine().code, 0);
  for (int k = 0; k < 3; ++k) {
    const std::vector<std::uint8_t> line = m_receiver.Line(k);
    for (int i : {0, 1, 1000, 1999}) {
      EXPECT_EQ(line[i], (k + 3 * (1999 - i)) % 251) << "line " << k << " pixel " << i;
    }
  }
}

TEST_F(MemoryReaderTest, AnUnturnedFullPageIsCopiedWithSimpleRequests) {
  Store(300, 400);
  m_reader.SetReceiver(&m_receiver);
  ASSERT_EQ(qx::testing::RunDocument(m_reader).code, 0);
  EXPECT_EQ(qx::testing::CapturedPage(m_receiver).pixels, TracePage(300, 400).pixels);
  // The requests can be rebuilt after the document has finished because the options keep the
  // geometry that OpenPage settled.
  for (int k : {0, 1, 399}) {
    int first = -1;
    const QX::MemoryReaderFillLineOptions request = Request(k, first);
    EXPECT_EQ(request.lineType, QX::eLineSimple);
    EXPECT_EQ(request.pixelCount, 300);
  }
}

TEST_F(MemoryReaderTest, AFullTurnSendsThePageUnturned) {
  Store(50, 30);
  m_reader.SetReceiver(&m_receiver);
  // Normalising leaves 2π as it is and the split gives four quarters, so this covers a quarter
  // count of 4 having to act like 0.
  m_reader.m_options.m_dAngle = 2 * kPi;
  ASSERT_EQ(qx::testing::RunDocument(m_reader).code, 0);
  EXPECT_EQ(qx::testing::CapturedPage(m_receiver).pixels, TracePage(50, 30).pixels);
}

TEST_F(MemoryReaderTest, AnAngleBelowTheResidualThresholdUsesTheExactQuarterTurn) {
  Store(50, 30);
  m_reader.SetReceiver(&m_receiver);
  // Over 50 pixels this angle drifts by only 0.000005 of a pixel. The output must match the page
  // byte for byte, with no blending from a slanted read.
  m_reader.m_options.m_dAngle = 1e-7;
  ASSERT_EQ(qx::testing::RunDocument(m_reader).code, 0);
  EXPECT_EQ(qx::testing::CapturedPage(m_receiver).pixels, TracePage(50, 30).pixels);
}

TEST_F(MemoryReaderTest, ANegativeQuarterTurnIsThreeQuarterTurnsOfThePagesOwnSize) {
  Store(100, 200);
  m_reader.SetReceiver(&m_receiver);
  m_reader.m_options.m_dAngle = -kPi / 2;
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  // OpenPage stores the normalised angle back into the options, so a caller reads 3π/2 afterwards
  // and not the value it set.
  EXPECT_DOUBLE_EQ(m_reader.m_options.m_dAngle, 3 * kPi / 2);
  // Without an explicit crop the output keeps the page's 100 by 200, although the turned canvas is
  // 200 by 100. A caller that wants the whole turned page sets width and length itself, from
  // GetDimensions.
  EXPECT_EQ(m_reader.GetOutputHeader().width, 100);
  EXPECT_EQ(m_reader.GetOutputHeader().length, 200);
  double w = 0, h = 0;
  m_reader.GetDimensions(m_reader.m_options.m_dAngle, w, h);
  EXPECT_DOUBLE_EQ(w, 200);
  EXPECT_DOUBLE_EQ(h, 100);
}

TEST_F(MemoryReaderTest, ASlightTurnGivesSlantedRequestsAndAnEmptyCornerLine) {
  Store(1000, 2000);
  m_reader.SetReceiver(&m_receiver);
  m_reader.m_options.m_dAngle = 0.3;
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  EXPECT_EQ(m_reader.GetOutputHeader().width, 1000);
  EXPECT_EQ(m_reader.GetOutputHeader().length, 2000);
  int first = -1;
  // A request of zero pixels is a valid result for a line that misses the page.
  EXPECT_EQ(Request(0, first).pixelCount, 0) << "the first line only touches the page's corner";
  for (int k : {100, 1000, 1999}) {
    const QX::MemoryReaderFillLineOptions request = Request(k, first);
    EXPECT_GT(request.pixelCount, 0) << k;
    EXPECT_EQ(request.lineType, QX::eLineSlanted) << k;
  }
}

TEST_F(MemoryReaderTest, AnOffsetBeforeThePageLeavesTheBackground) {
  Store(200, 10);
  m_reader.SetReceiver(&m_receiver);
  m_reader.m_options.m_dOffsetX = -50;
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  int first = -1;
  const QX::MemoryReaderFillLineOptions request = Request(0, first);
  // Output pixels 0 to 49 lie left of the page, so the request starts at output pixel 50 and
  // covers the 150 that remain of the 200. Pixel 199 then shows page column 149, and the page's
  // last 50 columns fall outside the crop.
  EXPECT_EQ(first, 50);
  EXPECT_EQ(request.pixelCount, 150);
  ASSERT_EQ(m_reader.SendLine().code, 0);
  const std::vector<std::uint8_t> line = m_receiver.Line(0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(line[i], 255) << i;
  for (int i = 50; i < 200; ++i) ASSERT_EQ(line[i], (i - 50) % 251) << i;
}

TEST_F(MemoryReaderTest, ScaleAndTinyCropsSetTheOutputSize) {
  Store(1001, 20);
  m_reader.SetReceiver(&m_receiver);
  m_reader.m_options.m_dScale = 0.5;
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  // 1001 * 0.5 is 500.5, and the half pixel still gets an output pixel of its own.
  EXPECT_EQ(m_reader.GetOutputHeader().width, 501);
  EXPECT_EQ(m_reader.GetOutputHeader().length, 10);

  // A crop of 0.2 pixels grows about its centre to one output pixel.
  m_reader.m_options = QX::MemoryReaderOptions{};
  // The crop runs from 10 to 10.2 with its centre at 10.1. Widened to 1 around that centre it
  // starts at 10.1 - 0.5 = 9.6, and both values are written back to the options.
  m_reader.m_options.m_dOffsetX = 10;
  m_reader.m_options.m_dWidth = 0.2;
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  EXPECT_EQ(m_reader.GetOutputHeader().width, 1);
  EXPECT_DOUBLE_EQ(m_reader.m_options.m_dWidth, 1.0);
  EXPECT_DOUBLE_EQ(m_reader.m_options.m_dOffsetX, 9.6);
}

TEST_F(MemoryReaderTest, ABadScaleOrAnOversizedCropIsRefused) {
  Store(10, 10);
  m_reader.SetReceiver(&m_receiver);
  // NaN needs its own case because every ordered comparison with it is false, so a plain `scale <=
  // 0` test would let it through. The last scale is positive but asks for 10^13 pixels across a 10
  // pixel page.
  for (double scale : {0.0, -1.0, std::nan(""), 1e12}) {
    // Options are reset on each round so that nothing an earlier OpenPage wrote back affects the
    // next one.
    m_reader.m_options = QX::MemoryReaderOptions{};
    m_reader.m_options.m_dScale = scale;
    EXPECT_EQ(static_cast<std::uint32_t>(m_reader.OpenPage(0).code), 0x844C0001u) << scale;
  }
  // Refusal happens before the receiver hears of the page, so it has nothing to close or cancel.
  EXPECT_EQ(m_receiver.Count(Call::OpenPage), 0);
}

TEST_F(MemoryReaderTest, TheBackgroundIsWhiteOrTheBrightestPaletteEntry) {
  // With a count of 0 the background is the byte 255; otherwise it is a palette index. A count of
  // -1 is not treated as 0, as it gives index 0 and not 255. In the fourth case the pure blue
  // entry wins over dark gray until red is weighed, so the entry's third number is the red one.
  struct {
    std::vector<QX::ImageTransferPaletteEntry> palette;
    int count;
    int background;
  } const cases[] = {
      {{}, 0, 255},
      {{{0, 0, 0, 0}, {255, 255, 255, 0}, {255, 255, 255, 0}}, 3, 1},  // ties go to the lowest index
      {{{0, 0, 0, 0}, {0, 0, 0, 0}}, 2, 0},
      {{{10, 10, 10, 0}, {0, 0, 200, 0}, {200, 0, 0, 0}}, 3, 1},  // red outweighs blue
      {{{0, 0, 0, 0}}, -1, 0},
  };
  for (const auto& c : cases) {
    QX::CMemory store;
    QX::ImageTransferHeader header = qx::testing::PageHeader(QX::eColorDepthIndexed, 4, 2);
    for (std::size_t i = 0; i < c.palette.size(); ++i) header.palette[i] = c.palette[i];
    header.paletteCount = c.count;
    qx::testing::StorePage(store, QX::eColorDepthIndexed, TracePage(4, 2), &header);
    QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
    CaptureReceiver receiver;
    reader.SetReceiver(&receiver);
    ASSERT_EQ(reader.OpenPage(0).code, 0);
    EXPECT_EQ(reader.GetBackground(), c.background) << "count " << c.count;
  }
}

TEST_F(MemoryReaderTest, AOneBitPageIsSentAsGrayOneBytePerPixel) {
  Store(20, 3, QX::eColorDepthBW);
  m_reader.SetReceiver(&m_receiver);
  ASSERT_EQ(qx::testing::RunDocument(m_reader).code, 0);
  EXPECT_EQ(m_receiver.Headers().back().colorDepth, QX::eColorDepthGray8);
  const std::vector<std::uint8_t> line = m_receiver.Line(1);
  ASSERT_EQ(line.size(), 20u);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(line[x], (x + 3) % 251 % 2 ? 255 : 0) << x;
}

TEST_F(MemoryReaderTest, AfterTheLastLineSendLineSaysSoWithoutAskingForABuffer) {
  Store(8, 2);
  m_reader.SetReceiver(&m_receiver);
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  ASSERT_EQ(m_reader.SendLine().code, 0);
  ASSERT_EQ(m_reader.SendLine().code, 0);
  // The count is taken before the extra call, so the check below proves that the end is noticed
  // without requesting a buffer that would never be submitted.
  const int buffers = m_receiver.Count(Call::GetLine);
  const QX::ImageTransferResult end = m_reader.SendLine();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.state, QX::eTransferNoMoreLines);
  EXPECT_EQ(m_receiver.Count(Call::GetLine), buffers);
}

TEST_F(MemoryReaderTest, ClearingTheStoreStopsTheReplay) {
  Store(8, 4);
  m_reader.SetReceiver(&m_receiver);
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  ASSERT_EQ(m_reader.SendLine().code, 0);
  ASSERT_EQ(m_store.Clear(), 0);
  const QX::ImageTransferResult stopped = m_reader.SendLine();
  // A stopped replay is not an error: the code stays 0 and only the state tells it apart from a
  // sent line.
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.state, QX::eTransferPageStopped);
  EXPECT_EQ(m_receiver.Count(Call::SubmitLine), 1);

  // A new page in the store stops the replay of the old one just the same.
  Store(8, 4);
  // The new page has the same size and pixels as the old one, so the reader cannot be relying on
  // dimensions or content to tell that its page is gone.
  const QX::ImageTransferResult replaced = m_reader.SendLine();
  EXPECT_EQ(replaced.state, QX::eTransferPageStopped);
}

TEST_F(MemoryReaderTest, AnEmptyStoreOrAPageWithoutLinesIsRefused) {
  m_reader.SetReceiver(&m_receiver);
  EXPECT_EQ(static_cast<std::uint32_t>(m_reader.OpenPage(0).code), 0x844C0001u);
  // The header announces five lines but none is written before ClosePage, so the page exists and
  // still has nothing to replay.
  ASSERT_EQ(m_store.m_writer.OpenPage(qx::testing::PageHeader(QX::eColorDepthGray8, 10, 5)).code, 0);
  ASSERT_EQ(m_store.m_writer.ClosePage().code, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(m_reader.OpenPage(0).code), 0x844C0001u);
  EXPECT_EQ(m_receiver.Count(Call::OpenPage), 0);
}

TEST_F(MemoryReaderTest, ANullBufferFailsTheLineWithoutCountingIt) {
  Store(8, 2);
  m_receiver.NullBufferAt(1);
  m_reader.SetReceiver(&m_receiver);
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(m_reader.SendLine().code), 0x844C0002u);
  // The page has two lines and both still arrive after the failed call. Had the failure advanced
  // the line counter, the second of these calls would already report the end.
  EXPECT_EQ(m_reader.SendLine().code, 0);
  EXPECT_EQ(m_reader.SendLine().code, 0);
  EXPECT_EQ(m_reader.SendLine().state, QX::eTransferNoMoreLines);
}

TEST_F(MemoryReaderTest, ASpineRadiusPutsTheSpineStageInFrontOfTheReceiver) {
  Store(100, 3);
  m_reader.SetReceiver(&m_receiver);
  m_reader.m_options.m_iSpineRadius = 10;
  ASSERT_EQ(qx::testing::RunDocument(m_reader).code, 0);
  EXPECT_EQ(m_receiver.Headers().back().width, 80);
  const std::vector<std::uint8_t> line = m_receiver.Line(2);
  EXPECT_EQ(line[39], (39 + 6) % 251);
  EXPECT_EQ(line[40], (60 + 6) % 251);
  EXPECT_EQ(m_receiver.Summary(), "OpenDocument OpenPage Line*3 Flush ClosePage CloseDocument");

  // A radius the page cannot take is the spine stage's failure.
  m_reader.m_options.m_iSpineRadius = 50;
  // Removing 50 columns on each side would leave nothing of a 100 pixel page. The code differs
  // from the reader's own refusal, 0x844C0001, which shows that it is passed on from the spine
  // stage.
  EXPECT_EQ(static_cast<std::uint32_t>(m_reader.OpenPage(0).code), 0x844C000Au);
  // Without a radius the receiver is served directly again.
  m_reader.m_options.m_iSpineRadius = 0;
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  EXPECT_EQ(m_receiver.Headers().back().width, 100);
}

TEST_F(MemoryReaderTest, ATileThatCannotBeReloadedFailsTheLineAndReleasesThePageLock) {
  qx::testing::TempDir dir;
  // One percent of 50 MiB is about half a MiB, less than one tile, so the page cannot stay in
  // memory and its tiles have to come back from the cache file.
  QX::SetPageStoreTotalMemory(50ull << 20);  // a budget of half a gray tile
  m_store.m_writer.m_options.memoryPercent = 1.0f;
  ASSERT_TRUE(m_store.m_writer.m_options.SetCachePath(dir.File("page.cache")));
  Store(100, 600);
  // The total is set by a free function and not on the store, so it is set to 0 straight after
  // storing to keep the small budget out of later tests.
  QX::SetPageStoreTotalMemory(0);
  ASSERT_EQ(::truncate(dir.File("page.cache").c_str(), 0), 0);  // the tiles' pixels are lost

  m_reader.SetReceiver(&m_receiver);
  // Opening still succeeds because the failure only appears when a line needs a tile's pixels. It
  // then surfaces as an exception and not as a result code.
  ASSERT_EQ(m_reader.OpenPage(0).code, 0);
  EXPECT_THROW(m_reader.SendLine(), std::runtime_error);
  EXPECT_EQ(m_receiver.Count(Call::SubmitLine), 0);
  // The lock can be taken only if the exception released it on its way out of SendLine. It is
  // given back at once so that the store is not torn down with it held.
  ASSERT_TRUE(m_store.m_image.m_mutex.try_lock());
  m_store.m_image.m_mutex.unlock();
}

// A receiver that holds its third line until it is let go, so that another thread can
// act on the store while a replay is under way.
class HoldingReceiver : public CaptureReceiver {
 public:
  QX::ImageTransferResult SubmitLine() override {
    // Holding happens before the base class records the line, so the third line counts only after
    // Release.
    if (++m_lines == 3) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_holding = true;
      m_changed.notify_all();
      // This wait has no time limit, so a test must call Release on every path or its join never
      // returns. The predicate also covers a Release that came before the third line.
      m_changed.wait(lock, [this] { return m_released; });
    }
    return CaptureReceiver::SubmitLine();
  }
  // Bounded, so a replay that stalls early gives false and not a hang. The flag is never cleared,
  // so a caller that arrives late still gets true.
  bool WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, qx::testing::kWaitBound, [this] { return m_holding; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  // Touched only in SubmitLine, on the replaying thread, and so not guarded by m_mutex; the two
  // flags below are shared and are.
  int m_lines = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_holding = false;
  bool m_released = false;
};

TEST(MemoryReaderThreads, ClearingTheStoreFromAnotherThreadStopsTheReplay) {
  QX::CMemory store;
  qx::testing::StorePage(store, QX::eColorDepthGray8, TracePage(300, 50));
  QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
  HoldingReceiver receiver;
  reader.SetReceiver(&receiver);
  QX::ImageTransferResult outcome;
  std::thread replay([&] { outcome = qx::testing::RunDocument(reader); });
  // An EXPECT and not an ASSERT: returning here would skip Release and destroy a thread that is
  // still joinable, which terminates the program.
  EXPECT_TRUE(receiver.WaitUntilHolding()) << "the replay never reached its third line";
  // Were the page lock held during SubmitLine, Clear would wait for it while the receiver waits
  // for the Release below, and neither would go on.
  EXPECT_EQ(store.Clear(), 0);  // the reader holds no page lock while its receiver works
  receiver.Release();
  replay.join();
  // The replay thread writes outcome, so it is read only after join.
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.state, QX::eTransferPageStopped);
  // The third line was already with the receiver when the store was cleared, so it is still
  // delivered. The stop is noticed before a fourth, and the page is cancelled once.
  EXPECT_EQ(receiver.LineCount(), 3);
  EXPECT_EQ(receiver.Count(Call::CancelPage), 1);
}

// Read levels follow the larger signed step, so a mirrored (backwards) down-scaled
// replay reads tiles from the cache file at full resolution while an unmirrored one
// reduces them. Both sample the same page pixels where the blocks line up.
TEST(MemoryReaderLevels, AMirroredDownScaledReplayReadsFullResolution) {
  qx::testing::TempDir dir;
  std::vector<std::uint8_t> lines[2];
  int levels[2] = {0, 0};
  for (int mirrored = 0; mirrored < 2; ++mirrored) {
    QX::CMemory store;
    // One percent of this is about 100 KiB, less than the 180,000 bytes of the page.
    QX::SetPageStoreTotalMemory(10ull << 20);  // a budget of a tenth of a gray tile
    store.m_writer.m_options.memoryPercent = 1.0f;
    ASSERT_TRUE(store.m_writer.m_options.SetCachePath(dir.File("page.cache")));
    qx::testing::StorePage(store, QX::eColorDepthGray8, TracePage(600, 300));
    QX::SetPageStoreTotalMemory(0);
    QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
    CaptureReceiver receiver;
    reader.SetReceiver(&receiver);
    reader.m_options.m_dScale = 0.5;
    reader.m_options.m_bMirror = mirrored != 0;
    ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
    lines[mirrored] = receiver.Line(10);
    auto* page = dynamic_cast<QX::CImage8*>(store.m_image.m_pImage.get());
    ASSERT_NE(page, nullptr);
    // Checked before the level is read, since there is a pinned tile only if the replay really
    // went through the tile storage.
    ASSERT_NE(page->m_storage.m_pCurrentTile, nullptr);
    levels[mirrored] = page->m_storage.m_pCurrentTile->m_nLevel;  // the tile read last stays pinned
  }
  // Along a level output line the page steps are (2, 0) unmirrored and (-2, 0) mirrored. The
  // larger signed value is 2 in the first case, giving level 2, and 0 in the second, giving level
  // 1, which is full resolution.
  EXPECT_EQ(levels[0], 2);
  EXPECT_EQ(levels[1], 1);
  ASSERT_EQ(lines[0].size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(lines[0][i], (2 * i + 3 * 20) % 251) << i;
    EXPECT_EQ(lines[1][i], lines[0][299 - i]) << i;
  }
}

}  // namespace
