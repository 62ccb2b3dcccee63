/*
 * Checks how a writer is chosen, kept and released. Unsupported types must leave nothing chosen,
 * and repeated documents of one format must go through the same writer object. The documents are
 * really written to a temporary folder, so the forwarding of pages and lines is exercised too.
 */
#include "formats/auto_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "formats/file_result_codes.h"
#include "testing/line_feeder.h"
#include "testing/temp_dir.h"

namespace {

TEST(AutoWriter, UnsupportedTypesAnswer1044AndOpenNothing) {
  for (int type : {-1, 2, 6, 8, 9, 10, 12, 13, -5}) {
    QX::CAutoWriter writer;
    writer.options.formatType = static_cast<QX::FileFormatType>(type);
    EXPECT_EQ(writer.OpenDocument().code, QX::FileErrorCode(1044)) << type;
    EXPECT_EQ(writer.ChosenWriter(), nullptr);
    // The failed open left no document behind, so this close forwards nothing and returns 0.
    EXPECT_EQ(writer.CloseDocument().code, 0);
  }
}

TEST(AutoWriter, FlushAndNeverOpenedDocumentsSucceed) {
  QX::CAutoWriter writer;
  EXPECT_EQ(writer.Flush().code, 0);
  EXPECT_EQ(writer.CloseDocument().code, 0);
  EXPECT_EQ(writer.CancelDocument().code, 0);
}

TEST(AutoWriter, CachesOneWriterPerFormat) {
  qx::testing::TempDir dir;
  QX::CAutoWriter writer;
  // Writes a complete document of one gray page, 8 by 2 pixels, and returns the writer that
  // handled it. The pointer is fetched before CloseDocument, which resets the choice to null.
  const auto page = [&](QX::FileFormatType type, const std::string& name) {
    writer.options.formatType = type;
    std::snprintf(writer.options.filePath, sizeof writer.options.filePath, "%s", dir.File(name).c_str());
    EXPECT_EQ(writer.OpenDocument().code, 0);
    QX::CFileWriter* chosen = writer.ChosenWriter();
    const auto header = qx::testing::MakeHeader(QX::eColorDepthGray8, 8, 2);
    EXPECT_EQ(qx::testing::FeedPage(writer, header, {std::vector<std::uint8_t>(8, 1), std::vector<std::uint8_t>(8, 2)}).code, 0);
    EXPECT_EQ(writer.CloseDocument().code, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
    return chosen;
  };
  QX::CFileWriter* jpeg = page(QX::eFileFormatJPG, "a.jpg");
  QX::CFileWriter* pdf = page(QX::eFileFormatPDF, "a.pdf");
  // The PDF document in between shows that switching formats does not discard the JPEG writer.
  EXPECT_EQ(page(QX::eFileFormatJPG, "b.jpg"), jpeg);
  EXPECT_EQ(page(QX::eFileFormatPDF, "b.pdf"), pdf);
  EXPECT_NE(page(QX::eFileFormatTIF, "a.tif"), jpeg);
  EXPECT_EQ(writer.ChosenWriter(), nullptr);
}

}  // namespace
