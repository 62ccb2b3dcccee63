// The JPEG 2000 file reader on the image chain, over files made by opj_compress.

#include "formats/jpg2000_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/file_result_codes.h"
#include "formats/jpeg2000_fixtures_test_support.h"
#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"
#include "testing/file_log_capture.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::CaptureReceiver;
using qx::testing::TempDir;
using namespace qx::jp2test;

// The path field is a fixed-size array, so snprintf cuts a longer path to fit and still ends it
// with a zero.
QX::FileReaderPathOptions PathOptions(const std::string& path) {
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  return options;
}

TEST(Jpeg2000Reader, GrayAndRgbPagesWithTheirResolution) {
  TempDir dir;
  for (int channels : {1, 3}) {
    const auto raster = PatternRaster(70, 45, channels, 9);
    const std::string plain = Compress(dir, raster, "");
    const std::string path = dir.File("page.jp2");
    // The resolution box counts pixels per metre: 11811 * 0.0254 is 299.999, which the reader must
    // report as 300 dpi.
    WriteBytes(path, RebuildHeader(TempDir::ReadBytes(plain), ResolutionBox("resc", 11811), {}));
    // The expected pixels come from decoding the same rebuilt file with OpenJPEG's own tool, so
    // the comparison holds whatever the encoder did to the raster.
    const auto truth = Decompress(dir, path);

    QX::CJPG2000Reader reader;
    CaptureReceiver receiver;
    reader.SetPathOptions(PathOptions(path));
    reader.SetReceiver(&receiver);
    ASSERT_EQ(qx::testing::RunDocument(reader).code, 0);
    const QX::ImageTransferHeader h = receiver.Headers().back();
    EXPECT_EQ(h.colorDepth, channels == 1 ? QX::eColorDepthGray8 : QX::eColorDepthRGB24);
    EXPECT_EQ(h.dpiX, 300);
    EXPECT_EQ(h.dpiY, 300);
    EXPECT_EQ(h.width, 70);
    EXPECT_EQ(h.length, 45);
    EXPECT_EQ(h.paletteCount, 0);
    EXPECT_EQ(receiver.Bytes(), truth.pixels);

    // The document query must agree with the header the receiver got from the page transfer.
    QX::FileDocumentInfo info;
    ASSERT_EQ(reader.GetDocumentInfo(info, path), 0);
    EXPECT_EQ(info.formatType, QX::eFileFormatJPG2000);
    EXPECT_EQ(info.pageCount, 1);
    EXPECT_EQ(info.pages[0].colorDepth, h.colorDepth);
    EXPECT_EQ(info.pages[0].resolution, 300);
    EXPECT_EQ(info.pages[0].width, 70);
    EXPECT_EQ(info.pages[0].length, 45);
  }
}

// A page of two lines makes the third SendLine the first one past the end.
TEST(Jpeg2000Reader, EndOfPageAndAFileThatCannotBeOpened) {
  TempDir dir;
  const std::string path = Compress(dir, PatternRaster(40, 2, 1, 1), "-n 2");
  QX::CJPG2000Reader reader;
  CaptureReceiver receiver;
  reader.SetPathOptions(PathOptions(path));
  reader.SetReceiver(&receiver);
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  EXPECT_EQ(reader.SendLine().code, 0);
  EXPECT_EQ(reader.SendLine().code, 0);
  // The call count is taken before the extra SendLine and compared after it, which shows that the
  // end of the page is reported without asking the receiver for a buffer.
  const int calls = static_cast<int>(receiver.Calls().size());
  const QX::ImageTransferResult end = reader.SendLine();
  EXPECT_EQ(end.state, QX::eTransferNoMoreLines);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(static_cast<int>(receiver.Calls().size()), calls);
  EXPECT_EQ(reader.ClosePage().code, 0);

  receiver.Reset();
  reader.SetPathOptions(PathOptions(dir.Write("text.jp2", "no image")));
  EXPECT_EQ(reader.OpenPage(0).code, QX::FileErrorCode(2001));
  // The open fails before the header is passed on, so the receiver must not see a page begin.
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
  QX::FileDocumentInfo info;
  EXPECT_EQ(reader.GetDocumentInfo(info, dir.File("text.jp2")), QX::FileErrorCode(2001));
}

// Half of the code stream is cut away to make the decoder complain. The result of the run is left
// unchecked, because a cut stream may still yield lines or may fail; only the logged message
// matters.
TEST(Jpeg2000Reader, DecoderMessagesGoToTheFileLog) {
  TempDir dir;
  const std::string path = Compress(dir, PatternRaster(200, 150, 3, 2), "");
  auto bytes = TempDir::ReadBytes(path);
  bytes.resize(bytes.size() / 2);
  const std::string cut = dir.File("cut.jp2");
  WriteBytes(cut, bytes);
  // The capture is in place before the reader runs, so that it sees messages from opening as well
  // as from reading lines.
  qx::testing::ScopedFileLogCapture log;
  QX::CJPG2000Reader reader;
  CaptureReceiver receiver;
  reader.SetPathOptions(PathOptions(cut));
  reader.SetReceiver(&receiver);
  qx::testing::RunDocument(reader);
  EXPECT_FALSE(log.Text().empty());
}

}  // namespace
