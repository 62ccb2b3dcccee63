// The PNG file writer and reader on the image chain.

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/file_result_codes.h"
#include "formats/png_reader.h"
#include "formats/png_writer.h"
#include "testing/capture_receiver.h"
#include "testing/icc_profile.h"
#include "testing/netpbm.h"
#include "testing/scripted_source.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::CaptureReceiver;
using qx::testing::ScriptedSource;
using qx::testing::TempDir;

std::int32_t Code(int number) { return QX::FileErrorCode(number); }

void SetPath(QX::CFileWriter& writer, const std::string& path) {
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
}

QX::FileReaderPathOptions PathOptions(const std::string& path, const std::string& icc = "") {
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  std::snprintf(options.iccProfilePath, sizeof options.iccProfilePath, "%s", icc.c_str());
  return options;
}

class PngPages : public ::testing::TestWithParam<QX::ColorDepthType> {};

// Sends a scripted page through writer and reader and compares the received bytes with the page
// the source expects. A width of 29 is not a multiple of 8, so a 1-bit line ends inside its fourth
// byte.
TEST_P(PngPages, WrittenPagesReadBackLineForLine) {
  TempDir dir;
  ScriptedSource source(GetParam(), 29, 11, 6);
  QX::ImageTransferHeader& h = source.Header();
  // Stored as 11811 pixels per metre, which has to come back as exactly 300.
  h.dpiX = h.dpiY = 300;
  if (GetParam() == QX::eColorDepthIndexed) {
    h.paletteCount = 256;
    // Each channel has its own pattern, with green wrapping at 256: entry 37 is blue 37, green 3,
    // red 218. Channels swapped on one side only would show.
    for (int i = 0; i < 256; ++i) h.palette[i] = {std::uint8_t(i), std::uint8_t(i * 7), std::uint8_t(255 - i), 0xFF};
  }
  QX::CPNGWriter writer;
  SetPath(writer, dir.File("page.png"));
  source.SetReceiver(&writer);
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  // An outside check of the file, since matching mistakes in writer and reader would pass the
  // round trip below. It needs the pngcheck program on the test machine.
  EXPECT_TRUE(qx::testing::RunCommand("pngcheck -q '" + std::string(writer.filePath) + "'"));

  QX::CPNGReader reader;
  CaptureReceiver receiver;
  reader.SetPathOptions(PathOptions(writer.filePath));
  reader.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
  const QX::ImageTransferHeader read = receiver.Headers().back();
  EXPECT_EQ(read.colorDepth, GetParam());
  EXPECT_EQ(read.width, 29);
  EXPECT_EQ(read.length, 11);
  EXPECT_EQ(read.dpiX, 300);
  EXPECT_EQ(read.dpiY, 300);
  EXPECT_EQ(receiver.Bytes(), source.ExpectedPage());
  if (GetParam() == QX::eColorDepthIndexed) {
    ASSERT_EQ(read.paletteCount, 256);
    for (int i = 0; i < 256; ++i) {
      EXPECT_EQ(read.palette[i].blue, h.palette[i].blue);
      EXPECT_EQ(read.palette[i].green, h.palette[i].green);
      EXPECT_EQ(read.palette[i].red, h.palette[i].red);
    }
  } else {
    EXPECT_EQ(read.paletteCount, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, PngPages,
                         ::testing::Values(QX::eColorDepthBW, QX::eColorDepthGray8, QX::eColorDepthRGB24,
                                           QX::eColorDepthIndexed));

// Reads the file back through libpng's simplified API instead of the project's own reader, so
// mistakes in the channel order cannot cancel out.
TEST(PngFileWriter, SixteenPaletteEntriesBecomeAPaletteOfSixteenInFileOrder) {
  TempDir dir;
  QX::ImageTransferHeader h;
  h.colorDepth = QX::eColorDepthIndexed;
  h.width = 4;
  h.length = 1;
  h.paletteCount = 16;
  for (int i = 0; i < 16; ++i) h.palette[i] = {std::uint8_t(i), std::uint8_t(100 + i), std::uint8_t(200 + i), 0};
  QX::CPNGWriter writer;
  SetPath(writer, dir.File("pal.png"));
  ASSERT_EQ(writer.OpenPage(h).code, 0);
  // One palette index per pixel. The length is explicit because the first byte is a zero, where a
  // string copy would stop.
  std::memcpy(writer.GetLine(), "\x00\x05\x0a\x0f", 4);
  ASSERT_EQ(writer.SubmitLine().code, 0);
  ASSERT_EQ(writer.ClosePage().code, 0);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, writer.filePath), 0);
  EXPECT_EQ(image.colormap_entries, 16u);
  Bytes pixels(PNG_IMAGE_SIZE(image)), colormap(PNG_IMAGE_COLORMAP_SIZE(image));
  // This format leaves the pixels as indices and returns the colour map as red, green, blue
  // triples.
  image.format = PNG_FORMAT_RGB_COLORMAP;
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, colormap.data()), 0);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(colormap[3 * i], 200 + i);      // red from the header's byte 2
    EXPECT_EQ(colormap[3 * i + 1], 100 + i);  // green, byte 1
    EXPECT_EQ(colormap[3 * i + 2], i);        // blue, byte 0
  }
  EXPECT_EQ(pixels, (Bytes{0, 5, 10, 15}));
}

TEST(PngFileWriter, DeepPagesAreRefusedBeforeAFileExists) {
  TempDir dir;
  QX::CPNGWriter writer;
  SetPath(writer, dir.File("deep.png"));
  // One writer takes all three refusals in turn, each with a fresh header. The check after each
  // OpenPage shows that the depth is rejected without anything appearing at the path.
  for (auto depth : {QX::eColorDepthGray16, QX::eColorDepthRGB48, QX::eColorDepthNone}) {
    QX::ImageTransferHeader h;
    h.colorDepth = depth;
    h.width = 4;
    EXPECT_EQ(writer.OpenPage(h).code, Code(1058));
    EXPECT_FALSE(std::filesystem::exists(writer.filePath));
  }
}

// The path holds a file beforehand, and 5 of the page's 20 lines are sent before the cancel. The
// old text must survive, and the directory listing must show no other file left beside it.
TEST(PngFileWriter, CancelledPageLeavesThePathAsItWas) {
  TempDir dir;
  ScriptedSource source(QX::eColorDepthGray8, 10, 20, 2);
  QX::CPNGWriter writer;
  SetPath(writer, dir.Write("cancelled.png", "previous file"));
  ASSERT_EQ(writer.OpenPage(source.Header()).code, 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(writer.SubmitLine().code, 0);
  EXPECT_EQ(writer.CancelPage().code, 0);
  EXPECT_EQ(TempDir::Read(writer.filePath), "previous file");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"cancelled.png"});
}

// Points TMPDIR at a directory of its own, so that any temporary file left behind would show up
// there. It is checked after an OpenPage that succeeds and after one that fails.
TEST(PngFileWriter, ProfileIsCopiedThroughAPrivateTemporaryFileThatIsGoneAfterwards) {
  TempDir dir;
  TempDir temporary;
  const char* previous = std::getenv("TMPDIR");
  // Copied before setenv runs, because setenv may invalidate the pointer getenv returned.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("TMPDIR", temporary.Path().c_str(), 1);
  const std::string profile = qx::testing::MakeIccProfile(1234, "GRAY");
  QX::CPNGWriter writer;
  SetPath(writer, dir.File("icc.png"));
  std::snprintf(writer.iccProfilePath, sizeof writer.iccProfilePath, "%s", dir.Write("p.icc", profile).c_str());
  QX::ImageTransferHeader h;
  h.colorDepth = QX::eColorDepthGray8;
  h.width = 3;
  h.length = 1;
  const QX::ImageTransferResult opened = writer.OpenPage(h);
  EXPECT_TRUE(std::filesystem::is_empty(temporary.Path()));
  ASSERT_EQ(opened.code, 0);
  ASSERT_EQ(writer.SubmitLine().code, 0);
  ASSERT_EQ(writer.ClosePage().code, 0);

  // A missing profile fails OpenPage with 1098. The output path is still icc.png, so the read at
  // the end of the test also proves that a failed page keeps the earlier file.
  std::snprintf(writer.iccProfilePath, sizeof writer.iccProfilePath, "%s", dir.File("missing.icc").c_str());
  EXPECT_EQ(writer.OpenPage(h).code, Code(1098));
  EXPECT_TRUE(std::filesystem::is_empty(temporary.Path()));
  if (previous != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }

  // The profile read back by our reader and written to the extraction path is the same.
  QX::CPNGReader reader;
  CaptureReceiver receiver;
  const std::string extracted = dir.File("out.icc");
  // Given a second path, the reader writes the embedded profile there while it reads the page.
  reader.SetPathOptions(PathOptions(dir.File("icc.png"), extracted));
  reader.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
  EXPECT_EQ(TempDir::Read(extracted), profile);
}

// Takes one reader through a full page, a receiver without a buffer, a file that is not a PNG and
// two document queries, so each step also checks that the one before left the reader usable.
TEST(PngFileReader, EndOfPageNullBufferAndFailuresKeepTheReceiverConsistent) {
  TempDir dir;
  ScriptedSource source(QX::eColorDepthRGB24, 5, 2, 1);
  QX::CPNGWriter writer;
  SetPath(writer, dir.File("two.png"));
  source.SetReceiver(&writer);
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);

  QX::CPNGReader reader;
  CaptureReceiver receiver;
  reader.SetPathOptions(PathOptions(writer.filePath));
  reader.SetReceiver(&receiver);
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  EXPECT_EQ(reader.SendLine().code, 0);
  EXPECT_EQ(reader.SendLine().code, 0);
  // Counted after the page's two lines: the third SendLine has to report the end through its
  // state, with code 0 and without calling the receiver.
  const int calls = static_cast<int>(receiver.Calls().size());
  const QX::ImageTransferResult end = reader.SendLine();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.state, QX::eTransferNoMoreLines);
  EXPECT_EQ(static_cast<int>(receiver.Calls().size()), calls);
  EXPECT_EQ(reader.ClosePage().code, 0);

  receiver.Reset();
  receiver.NullBufferAt(1);
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  EXPECT_EQ(reader.SendLine().code, Code(1072));
  EXPECT_EQ(reader.CancelPage().code, 0);

  // A file that is not a PNG fails the page before the receiver opens it.
  receiver.Reset();
  reader.SetPathOptions(PathOptions(dir.Write("not.png", "plain text")));
  // 101 is CPNGReaderEx::eFormat as it stands, not passed through Code(); the 100 for the missing
  // file below is eCannotOpen.
  EXPECT_EQ(reader.OpenPage(0).code, 101);
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);

  QX::FileDocumentInfo info;
  // The query takes its own path and must not depend on the one set above, which still names the
  // text file.
  ASSERT_EQ(reader.GetDocumentInfo(info, writer.filePath), 0);
  EXPECT_EQ(info.formatType, QX::eFileFormatPNG);
  EXPECT_EQ(info.pageCount, 1);
  EXPECT_EQ(info.pages[0].colorDepth, QX::eColorDepthRGB24);
  EXPECT_EQ(info.pages[0].resolution, 200);
  EXPECT_EQ(info.pages[0].width, 5);
  EXPECT_EQ(info.pages[0].length, 2);
  EXPECT_EQ(reader.GetDocumentInfo(info, dir.File("missing.png")), 100);
}

// The two formats with alpha have no depth in the image chain, so they map to 0.
TEST(PngFileReader, ColourDepthOfEachDecoderFormat) {
  EXPECT_EQ(QX::GetColorDepth(CPNGReaderEx::eBW1), QX::eColorDepthBW);
  EXPECT_EQ(QX::GetColorDepth(CPNGReaderEx::ePalette8), QX::eColorDepthIndexed);
  EXPECT_EQ(QX::GetColorDepth(CPNGReaderEx::eGrayAlpha16), 0);
  EXPECT_EQ(QX::GetColorDepth(CPNGReaderEx::eRGBA32), 0);
}

}  // namespace
