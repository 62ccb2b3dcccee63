#include "formats/set_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/auto_reader.h"
#include "formats/file_result_codes.h"
#include "formats/list_fixtures_test_support.h"
#include "testing/capture_receiver.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace {

using qx::listtest::AsRgb;
using qx::listtest::MakeRaster;
using qx::listtest::Page;
using qx::listtest::PathOptions;
using qx::listtest::ReadDocument;
using qx::listtest::WriteImage;
using qx::listtest::WriteList;
using qx::testing::CaptureReceiver;
using qx::testing::TempDir;

std::int32_t Code(int number) { return QX::FileErrorCode(number); }

// The set read through the automatic reader, as a host reads any file.
std::vector<Page> ReadSet(const std::string& path, CaptureReceiver& receiver, int pages, std::int32_t* code) {
  QX::CAutoReader reader;
  QX::AutoReaderOptions options;
  options.pathOptions = PathOptions(path);
  reader.SetOptions(options);
  return ReadDocument(reader, receiver, pages, code);
}

TEST(SetReader, GivesTheFirstPageOfEveryListedFileAcrossFormats) {
  TempDir dir;
  // A two-page TIFF (our writer; its second page must not show), then ImageMagick's
  // PNG and BMP, and OpenJPEG's lossless JPEG 2000.
  const qx::testing::TiffPage first = qx::testing::MakeTiffPage(QX::eColorDepthRGB24, 9, 5, 3);
  const qx::testing::TiffPage second = qx::testing::MakeTiffPage(QX::eColorDepthGray8, 4, 2, 4);
  const std::string tif = dir.File("a.tif");
  ASSERT_EQ(qx::testing::WriteTiff(tif, {}, {first, second}).code, 0);
  const qx::testing::Raster gray = MakeRaster(7, 4, 1, 1);
  const qx::testing::Raster rgb = MakeRaster(5, 6, 3, 2);
  const qx::testing::Raster jp2Pixels = MakeRaster(6, 3, 3, 5);
  const std::string png = WriteImage(dir, gray, "b.png", 150);
  const std::string bmp = WriteImage(dir, rgb, "c.BMP", 300);
  const std::string jp2 = qx::listtest::WriteJp2(dir, jp2Pixels, "d.jp2");
  const std::string set = WriteList(dir, "pages.set", {tif, "", png, bmp, "", "", jp2});

  QX::FileDocumentInfo info;
  ASSERT_EQ(QX::CSetReader().GetDocumentInfo(info, set), 0);
  ASSERT_EQ(info.pageCount, 4);

  CaptureReceiver receiver;
  std::int32_t code = -1;
  const std::vector<Page> pages = ReadSet(set, receiver, info.pageCount, &code);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(pages.size(), 4u);

  std::vector<std::uint8_t> tifBytes;
  for (const auto& line : first.lines) tifBytes.insert(tifBytes.end(), line.begin(), line.end());
  struct Expected {
    QX::ColorDepthType depth;
    int width, length, dpi;
    std::vector<std::uint8_t> bytes;
  } expected[] = {{QX::eColorDepthRGB24, 9, 5, first.header.dpiX, tifBytes},
                  {QX::eColorDepthGray8, 7, 4, 150, gray.pixels},
                  {QX::eColorDepthRGB24, 5, 6, 300, rgb.pixels},
                  {QX::eColorDepthRGB24, 6, 3, 0, AsRgb(jp2Pixels)}};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].header.colorDepth, expected[i].depth) << i;
    EXPECT_EQ(pages[i].header.width, expected[i].width) << i;
    EXPECT_EQ(pages[i].header.length, expected[i].length) << i;
    EXPECT_EQ(pages[i].header.dpiX, expected[i].dpi) << i;
    EXPECT_EQ(pages[i].bytes, expected[i].bytes) << i;
  }
  // One document for the receiver, however many files; each file's own document went
  // to the void writer.
  EXPECT_EQ(receiver.Summary(),
            "OpenDocument OpenPage Line*5 Flush ClosePage OpenPage Line*4 Flush ClosePage OpenPage Line*6 Flush "
            "ClosePage OpenPage Line*3 Flush ClosePage CloseDocument");
}

TEST(SetReader, ListedPathsAreTakenAsWrittenAndRelativeOnesFromTheCurrentDirectory) {
  TempDir work;
  TempDir lists;
  // The same name beside the list and in the current directory: the current one counts.
  WriteImage(work, MakeRaster(3, 2, 1, 7), "x.png", 100);
  WriteImage(lists, MakeRaster(4, 4, 1, 8), "x.png", 100);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(work.Path());
  const std::string set = WriteList(lists, "rel.set", {"x.png"});
  CaptureReceiver receiver;
  std::int32_t code = -1;
  const std::vector<Page> pages = ReadSet(set, receiver, 1, &code);
  std::filesystem::current_path(before);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].bytes, MakeRaster(3, 2, 1, 7).pixels);

  // Carriage-return line ends stay in the name: its extension is then unknown to the
  // automatic reader, and so are blanks around a name.
  for (const char* text : {"x.png\r\n", " x.png\n"}) {
    const std::string crlf = lists.Write("crlf.set", std::string(lists.File("")) + text);
    CaptureReceiver sink;
    ReadSet(crlf, sink, 1, &code);
    EXPECT_NE(code, 0) << text;
  }
  const std::string crlf = lists.Write("crlf.set", "x.png\r\n");
  CaptureReceiver sink;
  ReadSet(crlf, sink, 1, &code);
  EXPECT_EQ(code, Code(1043));
  EXPECT_EQ(sink.Summary(), "OpenDocument CancelDocument");
}

TEST(SetReader, ListLinesThatCannotBePathsOrPassTheListsBoundsStopTheList) {
  TempDir dir;
  auto repeat = [](const std::string& line, std::int64_t times) {
    std::string text;
    text.reserve(static_cast<std::size_t>(line.size() * times));
    for (std::int64_t i = 0; i < times; ++i) text += line;
    return text;
  };
  constexpr std::int32_t kFiles = QX::CSetReader::kMaxListedFiles;
  // Lines of the longest path, which fill the largest list exactly.
  const std::string longest = std::string(4095, 'p') + "\n";
  const std::int64_t longestLines = QX::CSetReader::kMaxListBytes / 4096;
  struct Case {
    const char* name;
    std::string text;
    std::int32_t code;
    std::size_t paths;
  } cases[] = {
      {"longest path", "a.tif\n" + std::string(4095, 'p') + "\nb.tif", 0, 3},
      {"one byte too long", "a.tif\n" + std::string(4096, 'p') + "\nb.tif\n", Code(1116), 1},
      {"too long without line end", std::string(100000, 'p'), Code(1116), 0},
      {"NUL inside", std::string("a.tif\nb.png\0.tif\nc.tif\n", 22), Code(1116), 1},
      {"empty lines only", "\n\n\n", 0, 0},
      {"no line end at the end", "a.tif\n\nb.tif", 0, 2},
      {"most files", repeat("p\n", kFiles), 0, kFiles},
      {"one file too many", repeat("p\n", kFiles) + "q", Code(1116), kFiles},
      {"largest list", repeat(longest, longestLines), 0, static_cast<std::size_t>(longestLines)},
      {"one byte too many", repeat(longest, longestLines) + "\n", Code(1116), static_cast<std::size_t>(longestLines)},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("list.set", c.text);
    std::vector<std::string> files{"stale"};
    EXPECT_EQ(QX::CSetReader::GetFiles(files, path), c.code) << c.name;
    EXPECT_EQ(files.size(), c.paths) << c.name;
    QX::FileDocumentInfo info;
    info.pageCount = -5;
    EXPECT_EQ(QX::CSetReader::DoGetDocumentInfo(info, path), c.code) << c.name;
    EXPECT_EQ(info.pageCount, c.code == 0 ? static_cast<int>(c.paths) : -5) << c.name;
  }
  std::vector<std::string> files{"stale"};
  EXPECT_EQ(QX::CSetReader::GetFiles(files, dir.File("missing.set")), Code(1115));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(QX::CSetReader::GetFiles(files, dir.Path().string()), Code(1116));  // a folder reads as a failure
}

TEST(SetReader, FailuresReachTheCallerAndCloseWhatWasOpen) {
  TempDir dir;
  const std::string png = WriteImage(dir, MakeRaster(3, 2, 3, 1), "ok.png", 100);
  const std::string set = WriteList(dir, "s.set", {png, dir.File("missing.png")});

  // A listed file that is missing: the PNG reader's failure, unchanged; the page and
  // the receiver's document are cancelled.
  QX::CSetReader reader;
  CaptureReceiver receiver;
  reader.SetReceiver(&receiver);
  reader.SetPathOptions(PathOptions(set));
  EXPECT_EQ(reader.SendLine().code, Code(1116));  // no document yet
  ASSERT_EQ(reader.OpenDocument().code, 0);
  const std::int32_t missing = reader.OpenPage(1).code;
  EXPECT_NE(missing, 0);
  EXPECT_EQ(reader.CancelPage().code, 0);
  EXPECT_EQ(reader.CancelDocument().code, 0);
  EXPECT_EQ(receiver.Summary(), "OpenDocument CancelPage CancelDocument");

  // Pages beyond the list answer a code and touch nothing; CloseDocument with a page
  // still open closes the page, then the document.
  receiver.Reset();
  ASSERT_EQ(reader.OpenDocument().code, 0);
  EXPECT_EQ(reader.OpenPage(2).code, Code(1116));
  EXPECT_EQ(reader.OpenPage(-1).code, Code(1116));
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  ASSERT_EQ(reader.SendLine().code, 0);
  EXPECT_EQ(reader.CloseDocument().code, 0);
  EXPECT_EQ(receiver.Summary(), "OpenDocument OpenPage Line*1 ClosePage CloseDocument");

  // A list that cannot be opened still opens the receiver's document (it reads as no
  // pages), and its pages answer why.
  receiver.Reset();
  reader.SetPathOptions(PathOptions(dir.File("none.set")));
  QX::FileDocumentInfo info;
  EXPECT_EQ(reader.GetDocumentInfo(info, dir.File("none.set")), Code(1115));
  ASSERT_EQ(reader.OpenDocument().code, 0);
  EXPECT_EQ(reader.OpenPage(0).code, Code(1115));
  EXPECT_EQ(reader.CloseDocument().code, 0);
  EXPECT_EQ(receiver.Summary(), "OpenDocument CloseDocument");

  // A failing receiver: its ClosePage failure is returned and the inner document
  // cancelled, so CloseDocument cancels the receiver's document.
  CaptureReceiver failing;
  failing.FailAt(qx::testing::Call::ClosePage, 1, Code(1000));
  reader.SetReceiver(&failing);
  reader.SetPathOptions(PathOptions(set));
  ASSERT_EQ(reader.OpenDocument().code, 0);
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  EXPECT_EQ(reader.CloseDocument().code, Code(1000));
  EXPECT_EQ(failing.Summary(), "OpenDocument OpenPage ClosePage CancelDocument");
}

TEST(SetReader, SetsListingSetsOpenUpToABoundedDepth) {
  TempDir dir;
  const std::string png = WriteImage(dir, MakeRaster(2, 2, 1, 4), "p.png", 100);
  // A set listing a set listing the image: page 0 is the image.
  const std::string inner = WriteList(dir, "inner.set", {png});
  const std::string outer = WriteList(dir, "outer.set", {inner});
  CaptureReceiver receiver;
  std::int32_t code = -1;
  const std::vector<Page> pages = ReadSet(outer, receiver, 1, &code);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].bytes, MakeRaster(2, 2, 1, 4).pixels);
  EXPECT_EQ(receiver.Summary(), "OpenDocument OpenPage Line*2 Flush ClosePage CloseDocument");

  // A set that lists itself ends at the depth bound instead of the stack's end.
  const std::string self = dir.File("self.set");
  WriteList(dir, "self.set", {self});
  CaptureReceiver sink;
  ReadSet(self, sink, 1, &code);
  EXPECT_EQ(code, Code(1115));
  EXPECT_EQ(sink.Summary(), "OpenDocument CancelDocument");
}

}  // namespace
