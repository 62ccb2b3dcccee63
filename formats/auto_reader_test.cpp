/*
 * Tests the choice of a reader from both sides: formats that have none must fail with a code, and
 * a real file must be recognised by its extension. The second test first writes a PNG through the
 * automatic writer, so it depends on that writer as well.
 */
#include "formats/auto_reader.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "formats/auto_writer.h"
#include "formats/file_result_codes.h"
#include "testing/capture_receiver.h"
#include "testing/line_feeder.h"
#include "testing/temp_dir.h"

namespace {

TEST(AutoReader, FormatsWithoutAReaderAnswer1043WithoutThrowing) {
  for (const char* name : {"x.jpg", "x.pdf", "demo.vsr", "x.cal", "x.unknown"}) {
    QX::CAutoReader reader;
    QX::AutoReaderOptions options;
    std::snprintf(options.pathOptions.filePath, sizeof options.pathOptions.filePath, "%s", name);
    reader.SetOptions(options);
    // The open fails, so nothing is chosen and no document counts as open; that is why the close
    // and cancel below have nothing to forward and return 0.
    EXPECT_EQ(reader.OpenDocument().code, QX::FileErrorCode(1043)) << name;
    EXPECT_EQ(reader.OpenPage(0).code, QX::FileErrorCode(1043)) << name;
    QX::FileDocumentInfo info;
    EXPECT_EQ(reader.GetDocumentInfo(info, name), QX::FileErrorCode(1043)) << name;
    EXPECT_EQ(reader.CloseDocument().code, 0);
    EXPECT_EQ(reader.CancelDocument().code, 0);
  }
  // The path stays empty here, so no extension can influence the answer.
  for (int type : {3, 4, 0, 2, 6, 8, 10}) {
    QX::CAutoReader reader;
    QX::AutoReaderOptions options;
    options.formatType = static_cast<QX::FileFormatType>(type);
    reader.SetOptions(options);
    EXPECT_EQ(reader.OpenDocument().code, QX::FileErrorCode(1043)) << type;
  }
}

TEST(AutoReader, ReadsByExtensionAndInfoAlwaysByExtension) {
  qx::testing::TempDir dir;
  QX::CAutoWriter writer;
  writer.options.formatType = QX::eFileFormatPNG;
  const std::string png = dir.File("a.png");
  std::snprintf(writer.options.filePath, sizeof writer.options.filePath, "%s", png.c_str());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(qx::testing::FeedPage(writer, qx::testing::MakeHeader(QX::eColorDepthGray8, 4, 2),
                                  {std::vector<std::uint8_t>(4, 9), std::vector<std::uint8_t>(4, 7)})
                .code,
            0);
  ASSERT_EQ(writer.CloseDocument().code, 0);

  QX::CAutoReader reader;
  QX::AutoReaderOptions options;
  options.formatType = QX::eFileFormatTIF;  // GetDocumentInfo ignores it
  reader.SetOptions(options);
  QX::FileDocumentInfo info;
  // Had the TIFF type set above been used, a TIFF reader would have been given a PNG file. The
  // width of 4 checked below comes from the header of the page written.
  ASSERT_EQ(reader.GetDocumentInfo(info, png), 0);
  EXPECT_EQ(info.formatType, QX::eFileFormatPNG);
  EXPECT_EQ(info.pages[0].width, 4);
}

}  // namespace
