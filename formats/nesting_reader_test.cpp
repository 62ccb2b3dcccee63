#include "formats/nesting_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "filters/filter_color_depth.h"
#include "filters/filter_scale.h"
#include "formats/auto_reader.h"
#include "formats/file_result_codes.h"
#include "formats/jpeg2000_fixtures_test_support.h"
#include "formats/list_fixtures_test_support.h"
#include "formats/void_writer.h"
#include "testing/capture_receiver.h"
#include "testing/file_log_capture.h"
#include "testing/heap_usage.h"
#include "testing/line_feeder.h"
#include "testing/temp_dir.h"

namespace {

using qx::listtest::AsRgb;
using qx::listtest::MakeRaster;
using qx::listtest::Page;
using qx::listtest::PathOptions;
using qx::listtest::ReadDocument;
using qx::listtest::WriteImage;
using qx::listtest::WriteList;
using qx::testing::CaptureReceiver;
using qx::testing::Raster;
using qx::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::int32_t Code(int number) { return QX::FileErrorCode(number); }

// A white page of `width` x `length` RGB pixels.
Bytes WhitePage(int width, int length) { return Bytes(static_cast<std::size_t>(width) * length * 3, 0xFF); }

// Pastes `rgb` (`width` pixels a row) at (left, top), cut at the page's edges.
void Paste(Bytes& page, int pageWidth, const Bytes& rgb, int width, int left, int top) {
  const int rows = static_cast<int>(rgb.size() / (static_cast<std::size_t>(width) * 3));
  const int pageLength = static_cast<int>(page.size() / (static_cast<std::size_t>(pageWidth) * 3));
  for (int y = 0; y < rows && top + y < pageLength; ++y) {
    const int pixels = std::min(width, pageWidth - left);
    std::memcpy(&page[(static_cast<std::size_t>(top + y) * pageWidth + left) * 3],
                &rgb[static_cast<std::size_t>(y) * width * 3], static_cast<std::size_t>(pixels) * 3);
  }
}

// The first difference of two pages as "x,y", or empty.
std::string FirstDifference(const Bytes& actual, const Bytes& expected, int pageWidth) {
  if (actual.size() != expected.size()) {
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size());
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      const std::size_t pixel = i / 3;
      return std::to_string(pixel % pageWidth) + "," + std::to_string(pixel / pageWidth);
    }
  }
  return {};
}

// The nested page read through the automatic reader (format 13), as a host reads it.
Page ReadNested(const std::string& list, std::int32_t* code, float width = 36.0f, float gap = 0.3937008f) {
  QX::CAutoReader reader;
  QX::AutoReaderOptions options;
  options.pathOptions = PathOptions(list);
  options.formatType = QX::eFileFormatNesting;
  options.nestingWidth = width;
  options.nestingGap = gap;
  reader.SetOptions(options);
  CaptureReceiver receiver;
  const std::vector<Page> pages = ReadDocument(reader, receiver, 1, code);
  return pages.empty() ? Page{} : pages[0];
}

TEST(NestingReader, LaysThreeImagesOutOnA6079PixelPage) {
  TempDir dir;
  // 10, 20 and 10 inches wide at 200 dpi, of three formats and two depths: the first
  // two share row 0, the third starts row 1 below the taller of them and the gap.
  const Raster a = MakeRaster(2000, 100, 3, 1);
  const Raster b = MakeRaster(4000, 200, 1, 2);
  const Raster c = MakeRaster(2000, 50, 3, 3);
  const std::string list = WriteList(dir, "nest.lst",
                                     {WriteImage(dir, a, "a.tif", 200), WriteImage(dir, b, "b.png", 200), "",
                                      WriteImage(dir, c, "c.bmp", 200)});

  QX::CNestingReader layout;
  QX::FileDocumentInfo info;
  ASSERT_EQ(layout.GetDocumentInfo(info, list), 0);
  EXPECT_EQ(info.pageCount, 1);
  EXPECT_EQ(info.pages[0].colorDepth, QX::eColorDepthRGB24);
  EXPECT_EQ(info.pages[0].width, 6079);
  EXPECT_EQ(info.pages[0].length, 329);  // 200 x (1 + 0.3937008 + 0.25) + 0.5
  EXPECT_EQ(info.formatType, QX::eFileFormatByExtension);  // not written
  ASSERT_EQ(layout.Images().size(), 3u);
  EXPECT_FLOAT_EQ(layout.Images()[1].x, 10.3937008f);
  EXPECT_FLOAT_EQ(layout.Images()[2].y, 1.3937008f);

  std::int32_t code = -1;
  const Page page = ReadNested(list, &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(page.header.colorDepth, QX::eColorDepthRGB24);
  EXPECT_EQ(page.header.width, 6079);
  EXPECT_EQ(page.header.length, 329);
  EXPECT_EQ(page.header.dpiX, 200);
  EXPECT_EQ(page.header.dpiY, 200);
  EXPECT_EQ(page.header.paletteCount, 0);
  Bytes expected = WhitePage(6079, 329);
  Paste(expected, 6079, AsRgb(a), 2000, 0, 0);
  Paste(expected, 6079, AsRgb(b), 4000, 2079, 0);
  Paste(expected, 6079, AsRgb(c), 2000, 0, 279);
  EXPECT_EQ(FirstDifference(page.bytes, expected, 6079), "");
}

TEST(NestingReader, BringsImagesToTheHighestResolutionAndToColour) {
  TempDir dir;
  // 300 dpi colour, then 200 dpi gray: the page is at 300 dpi and the gray image is
  // converted to colour and scaled by 1.5 (a ring of two rows); a JPEG 2000 file with
  // a resolution box at 300 dpi is placed unscaled.
  const Raster a = MakeRaster(30, 20, 3, 4);
  const Raster b = MakeRaster(20, 12, 1, 5);
  const Raster c = MakeRaster(9, 6, 3, 6);
  const std::string jp2 = qx::listtest::WriteJp2(dir, c, "c.jp2");
  qx::jp2test::WriteBytes(jp2, qx::jp2test::RebuildHeader(TempDir::ReadBytes(jp2),
                                                           qx::jp2test::ResolutionBox("resc", 11811), {}));
  const std::string list =
      WriteList(dir, "mixed.lst", {WriteImage(dir, a, "a.tif", 300), WriteImage(dir, b, "b.tif", 200), jp2});

  // The gray image as the stages alone make it: colour, then 1.5 on both axes.
  QX::CFilterColorDepth depth;
  QX::CFilterScale scale;
  CaptureReceiver scaled;
  depth.options.colorDepth = QX::eColorDepthRGB24;
  depth.SetReceiver(&scale);
  scale.m_options = QX::FilterScaleOptions{1.5, 1.5, 1, 1, 1};
  scale.SetReceiver(&scaled);
  qx::testing::Lines lines;
  for (int y = 0; y < b.height; ++y) lines.emplace_back(b.Row(y), b.Row(y) + b.width);
  ASSERT_EQ(qx::testing::FeedPage(depth, qx::testing::MakeHeader(QX::eColorDepthGray8, 20, 12), lines).code, 0);
  const int scaledWidth = scaled.Headers().back().width;
  ASSERT_EQ(scaledWidth, 29);  // trunc(19 x 1.5) + 1

  std::int32_t code = -1;
  const Page page = ReadNested(list, &code, 0.22f, 0.01f);
  ASSERT_EQ(code, 0);
  // Row 0: a at 0, b at 0.1 + 0.01 inches (33 pixels); c does not fit beside them and
  // starts row 1 at 20 / 300 + 0.01 inches (23 pixels); the page is 0.21 inches wide.
  ASSERT_EQ(page.header.width, 63);
  ASSERT_EQ(page.header.length, 23 + 6);
  EXPECT_EQ(page.header.dpiX, 300);
  Bytes expected = WhitePage(63, 29);
  Paste(expected, 63, AsRgb(a), 30, 0, 0);
  Paste(expected, 63, scaled.Bytes(), scaledWidth, 33, 0);
  Paste(expected, 63, AsRgb(c), 9, 0, 23);
  EXPECT_EQ(FirstDifference(page.bytes, expected, 63), "");
}

TEST(NestingReader, ImagesTooWideOrWithoutResolutionAreRefused) {
  TempDir dir;
  // At 10 dpi a 36-inch page holds 360 pixels: exactly that fits, one more does not.
  const std::string fits = WriteImage(dir, MakeRaster(360, 3, 1, 1), "fits.png", 10);
  const std::string wide = WriteImage(dir, MakeRaster(361, 3, 1, 2), "wide.png", 10);
  const std::string small = WriteImage(dir, MakeRaster(20, 3, 1, 3), "small.png", 10);
  const std::string noDpi = qx::listtest::WriteJp2(dir, MakeRaster(4, 4, 1, 4), "nodpi.jp2");
  const std::string set = WriteList(dir, "inner.set", {small});

  QX::CNestingReader reader;
  QX::FileDocumentInfo info;
  ASSERT_EQ(reader.GetDocumentInfo(info, WriteList(dir, "fits.lst", {small, fits})), 0);
  EXPECT_EQ(info.pages[0].width, 360);
  EXPECT_EQ(info.pages[0].length, 3 + 4 + 3);  // fits wrapped to row 1 after the gap (3.94 pixels)

  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::int32_t code;
  } cases[] = {
      {"second too wide", {small, wide}, Code(1101)},
      {"JPEG 2000 without resolution", {small, noDpi}, Code(1100)},
      {"a set file reports no page size", {set}, Code(1100)},
      {"missing file", {small, dir.File("gone.png")}, 0},  // the PNG reader's own failure
      {"unknown extension", {small, dir.File("x.gif")}, Code(1043)},
  };
  for (const Case& c : cases) {
    info.pages[0].width = -7;
    const std::int32_t rc = reader.GetDocumentInfo(info, WriteList(dir, "c.lst", c.files));
    if (c.code != 0) {
      EXPECT_EQ(rc, c.code) << c.name;
    } else {
      EXPECT_NE(rc, 0) << c.name;
    }
    EXPECT_EQ(info.pages[0].width, -7) << c.name;  // nothing written
  }

  // OpenPage still opens the receiver's page, with the size of the previous layout,
  // and returns the notice.
  CaptureReceiver receiver;
  ASSERT_EQ(reader.GetDocumentInfo(info, WriteList(dir, "fits.lst", {small, fits})), 0);
  reader.SetReceiver(&receiver);
  reader.SetPathOptions(PathOptions(WriteList(dir, "wide.lst", {small, wide})));
  EXPECT_EQ(reader.OpenPage(0).code, Code(1101));
  ASSERT_EQ(receiver.Headers().size(), 1u);
  EXPECT_EQ(receiver.Headers()[0].width, 360);
  EXPECT_EQ(reader.CancelPage().code, 0);
}

TEST(NestingReader, ListsAndOptionsThatWouldOverrunTheirBoundsGiveCodes) {
  TempDir dir;
  const std::string small = WriteImage(dir, MakeRaster(20, 3, 1, 3), "small.png", 10);
  // 2 inches at 1 dpi beside one pixel at 600,000 dpi: a page of 1.2 million pixels.
  const std::string coarse = WriteImage(dir, MakeRaster(2, 2, 1, 1), "coarse.tif", 1);
  const std::string fine = WriteImage(dir, MakeRaster(1, 1, 1, 2), "fine.tif", 600000);
  const std::string longest = WriteList(dir, "long.lst", {std::string(4096, 'p') + ".png"});
  QX::CNestingReader reader;
  struct Case {
    const char* name;
    std::string list;
    float width, gap;
    std::int32_t code;
  } cases[] = {
      {"page wider than the widest page", WriteList(dir, "wide.lst", {coarse, fine}), 36.0f, 0.1f, Code(1100)},
      {"path of 4096 bytes", longest, 36.0f, 0.1f, Code(1100)},
      {"negative gap", WriteList(dir, "a.lst", {small, small}), 36.0f, -0.5f, Code(1100)},
      {"gap not a number", WriteList(dir, "a.lst", {small}), 36.0f, std::nanf(""), Code(1100)},
      {"width not a number", WriteList(dir, "a.lst", {small}), std::nanf(""), 0.1f, Code(1100)},
      {"page longer than 2^31 rows", WriteList(dir, "a.lst", {small, small, small}), 2.0f, 1e9f, Code(1100)},
      {"list that cannot be opened: an empty page", dir.File("none.lst"), 36.0f, 0.1f, 0},
  };
  for (const Case& c : cases) {
    reader.nestingWidth = c.width;
    reader.nestingGap = c.gap;
    QX::FileDocumentInfo info;
    EXPECT_EQ(reader.GetDocumentInfo(info, c.list), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(info.pages[0].width, 0) << c.name;
      EXPECT_EQ(info.pages[0].length, 0) << c.name;
    }
  }

  // 30 inches at 1 dpi beside one pixel at 30,000 dpi: the page (900,000 pixels) is
  // allowed, but the coarse image would need a ring of 30,000 rows of 900,000 pixels.
  // It is refused when it opens, before anything is sized by it.
  const std::string wideCoarse = WriteImage(dir, MakeRaster(30, 2, 1, 1), "wide_coarse.tif", 1);
  const std::string fine30k = WriteImage(dir, MakeRaster(1, 1, 1, 2), "fine30k.tif", 30000);
  reader.nestingWidth = 36.0f;
  reader.nestingGap = 0.0f;
  CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  reader.SetPathOptions(PathOptions(WriteList(dir, "ring.lst", {wideCoarse, fine30k})));
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  EXPECT_EQ(receiver.Headers().back().width, 900001);  // 30 inches, then the 1/30,000 inch image
  EXPECT_EQ(reader.SendLine().code, Code(1100));
  EXPECT_EQ(reader.CancelPage().code, 0);
}

// The images of a row are open at once, each with a ring of ceil(factor) rows of its
// scaled width: a 3 x 3 image at 1 dpi beside one at 3,000 dpi holds 54 MB; eleven of
// them in a row held 594 MB, and a thousand images of a pixel 311 MB. Together the open
// images hold at most kMaxOpenBytes however many share a row; the image that would pass
// it is refused when it opens, before anything is sized by it, and what closed images
// held is free for later rows.
TEST(NestingReader, TheImagesOpenAtOnceHoldABoundedTotal) {
  TempDir dir;
  const std::string coarse = WriteImage(dir, MakeRaster(3, 3, 3, 1), "coarse.tif", 1);
  const std::string fine = WriteImage(dir, MakeRaster(1, 1, 3, 2), "fine.tif", 3000);
  // One row scaled to one: a ring of 27 MB that is hardly written.
  const std::string strip = WriteImage(dir, MakeRaster(2, 1, 3, 3), "strip.tif", 1);
  const std::string dot = WriteImage(dir, MakeRaster(1, 1, 3, 4), "dot.tif", 100);
  const std::size_t ring = std::size_t{3000} * 6001 * 3;  // of a coarse image: 3 pixels scaled to 6,001
  auto list = [](int count, const std::string& image, const std::string& last) {
    std::vector<std::string> paths(static_cast<std::size_t>(count), image);
    paths.push_back(last);
    return paths;
  };
  const struct {
    const char* name;
    std::vector<std::string> list;
    float width;  // inches; no gap
    bool wholePage;  // else its first two rows
    int openRings;  // coarse images open at once
    std::int32_t code;
  } cases[] = {
      {"four in a row", list(4, coarse, fine), 12.5f, false, 4, 0},
      {"five in a row", list(5, coarse, fine), 15.5f, false, 4, Code(1100)},
      {"eleven in a row", list(11, coarse, fine), 40.0f, false, 4, Code(1100)},
      // Without a ring to speak of, each open image's reader and stages still count.
      {"a thousand dots in a row", list(999, dot, dot), 20.0f, false, 0, Code(1100)},
      // Twelve such rings held together would pass the bound.
      {"one strip in each of twelve rows", list(12, strip, fine), 2.5f, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QX::CNestingReader reader;
    reader.nestingWidth = c.width;
    reader.nestingGap = 0.0f;
    QX::CVoidWriter sink;
    reader.SetReceiver(&sink);
    reader.SetPathOptions(PathOptions(WriteList(dir, "row.lst", c.list)));
    ASSERT_EQ(reader.OpenPage(0).code, 0);
    const int wanted = c.wholePage ? reader.PageLength() : 2;
    const std::size_t before = qx::testing::HeapBytesInUse();
    std::size_t most = 0;
    QX::ImageTransferResult r;
    int rows = 0;
    for (; rows < wanted; ++rows) {
      r = reader.SendLine();
      most = std::max(most, qx::testing::HeapBytesInUse() - before);
      if (r.Failed()) break;
    }
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(rows, c.code == 0 ? wanted : 0);
    EXPECT_LE(most, static_cast<std::size_t>(QX::CNestingReader::kMaxOpenBytes));
    EXPECT_GE(most, c.openRings * ring);
    EXPECT_EQ(reader.ClosePage().code, 0);
  }
}

TEST(NestingReader, AnImageWiderThanItsPlaceIsCutAtThePageEdge) {
  TempDir dir;
  // The page is laid out for a 10-pixel image; the file is then replaced by a wider
  // one before its rows are read.
  const std::string path = WriteImage(dir, MakeRaster(10, 4, 3, 1), "img.tif", 100);
  QX::CNestingReader reader;
  CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  reader.SetPathOptions(PathOptions(WriteList(dir, "one.lst", {path})));
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  const Raster wider = MakeRaster(25, 4, 3, 2);
  WriteImage(dir, wider, "img.tif", 100);
  ASSERT_EQ(qx::listtest::SendPage(reader).code, 0);
  ASSERT_EQ(reader.ClosePage().code, 0);
  Bytes expected = WhitePage(10, 4);
  Paste(expected, 10, wider.pixels, 25, 0, 0);
  EXPECT_EQ(FirstDifference(receiver.Bytes(), expected, 10), "");
}

TEST(NestingReader, ImagesOpenAtTheirTopRowAndCloseWhenUsedUp) {
  TempDir dir;
  // Two rows of one image each, at 100 dpi with a gap of 0.05 inch (5 rows).
  const Raster a = MakeRaster(6, 3, 3, 1);
  const Raster b = MakeRaster(8, 2, 3, 2);
  QX::CNestingReader reader;
  reader.nestingWidth = 0.1f;
  reader.nestingGap = 0.05f;
  CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  reader.SetPathOptions(
      PathOptions(WriteList(dir, "two.lst", {WriteImage(dir, a, "a.png", 100), WriteImage(dir, b, "b.png", 100)})));
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  ASSERT_EQ(receiver.Headers().back().length, 3 + 5 + 2);
  for (int row = 0; row < 10; ++row) {
    ASSERT_EQ(reader.SendLine().code, 0) << row;
  }
  // After the last row: success with "no more lines", and nothing sent.
  const QX::ImageTransferResult end = reader.SendLine();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.state, QX::eTransferNoMoreLines);
  EXPECT_EQ(receiver.LineCount(), 10);
  // A receiver whose ClosePage fails: its failure is returned.
  receiver.FailAt(qx::testing::Call::ClosePage, 1, Code(1000));
  EXPECT_EQ(reader.ClosePage().code, Code(1000));
  Bytes expected = WhitePage(8, 10);
  Paste(expected, 8, a.pixels, 6, 0, 0);
  Paste(expected, 8, b.pixels, 8, 0, 8);
  EXPECT_EQ(FirstDifference(receiver.Bytes(), expected, 8), "");

  // Cancelled half way: the open image is closed with the page, and the reader serves
  // the next page from the start.
  receiver.Reset();
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  ASSERT_EQ(reader.SendLine().code, 0);
  {
    qx::testing::ScopedFileLogCapture log;
    EXPECT_EQ(reader.CancelPage().code, 0);
    EXPECT_EQ(log.Text(),
              "CNestingReader\tCancelPage\tENTER\nCNestingReader\tCloseOpenImages\tENTER\n"
              "CNestingReader\tCloseOpenImages\tEXIT\nCNestingReader\tCancelPage\tEXIT\n");
  }
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  ASSERT_EQ(qx::listtest::SendPage(reader).code, 0);
  ASSERT_EQ(reader.ClosePage().code, 0);
  EXPECT_EQ(FirstDifference(receiver.Bytes(), expected, 8), "");
}

}  // namespace
