/*
 * Checks GetFormat on short path strings: which endings give which number, that an explicit type
 * comes back untouched, and what text a lookup logs.
 */
#include "formats/file_format_type.h"

#include <gtest/gtest.h>

#include "testing/file_log_capture.h"

namespace {

using QX::FileFormatType;

TEST(GetFormat, MapsExtensionsWithoutRegardToCase) {
  struct Case {
    const char* path;
    int format;
  };
  const Case cases[] = {
      {"SCAN.TIFF", 5}, {"scan.Tif", 5}, {"/a/b.JPX", 9}, {"scan.tiff", 5}, {"x.bmp", 1},
      {"x.cal", 2},     {"x.vsr", 6},    {"x.jpg", 3},    {"x.jp2", 9},     {"x.pdf", 4},
      {"x.png", 7},     {"list.set", 12}, {".png", 7},    {"scan.jpeg", -1}, {"scan", -1},
      {"", -1},         {"png", -1},     {"a.tif.gz", -1},
  };
  // The dot is part of the match, so ".png" alone is found and "png" is not; in "a.tif.gz" just
  // the final ending counts.
  for (const Case& c : cases) {
    EXPECT_EQ(QX::GetFormat(QX::eFileFormatByExtension, c.path), c.format) << c.path;
  }
}

TEST(GetFormat, AnExplicitTypeIsNeverComparedWithTheName) {
  EXPECT_EQ(QX::GetFormat(QX::eFileFormatVSR, "x.bmp"), QX::eFileFormatVSR);
  // 77 is no listed format, yet it is returned as given.
  EXPECT_EQ(QX::GetFormat(static_cast<FileFormatType>(77), "x.tif"), 77);
}

TEST(GetFormat, LogsTheOutcome) {
  qx::testing::ScopedFileLogCapture log;
  QX::GetFormat(QX::eFileFormatByExtension, "a.tif");
  QX::GetFormat(QX::eFileFormatByExtension, "a.jpeg");
  EXPECT_EQ(log.Text(), "GetFormat format=5 a.tifGetFormat unknown extension a.jpeg");
}

}  // namespace
