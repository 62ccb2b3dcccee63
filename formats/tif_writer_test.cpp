/*
 * Drives the TIFF writer end to end: pages go to a fresh temporary directory, are read back
 * through libtiff and compared line by line. Many tests use WriteTiff, which takes a path,
 * options, pages and, where a size limit or profile must be set first, a prepared writer. Tests
 * that must act between two calls drive the writer by hand: set filePath, OpenDocument, OpenPage,
 * then GetLine and SubmitLine per line, ClosePage or CancelPage, and CloseDocument or
 * CancelDocument. Several also list the directory, to show that no working file stays behind and
 * an earlier file survives.
 */
#include "formats/tif_writer.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "formats/file_result_codes.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace {

using qx::testing::MakeTiffPage;
using qx::testing::ReadTiffWithLibtiff;
using qx::testing::TiffPage;
using qx::testing::WriteTiff;

struct Combination {
  QX::ColorDepthType depth;
  int compression;
};

// Walks both ranges and drops the pairs that the writer has no layout for, which leaves 18: five
// for depth 1, three each for depths 2 to 4 and two each for 5 and 6. RefusesPagesItCannotWrite
// samples the dropped pairs, so the two tests must change together.
std::vector<Combination> Combinations() {
  std::vector<Combination> all;
  for (int depth = 1; depth <= 6; ++depth) {
    for (int compression = 0; compression <= 4; ++compression) {
      if ((compression == 2 || compression == 3) && depth != 1) continue;
      if (compression == 4 && depth > 4) continue;
      all.push_back({static_cast<QX::ColorDepthType>(depth), compression});
    }
  }
  return all;
}

// Compares width, depth, line count and line bytes; length, palette and resolution are not looked
// at. The size checks must come before the loops, which index both sides by the expected counts. A
// failed ASSERT leaves only this helper, so the calling test runs on.
void ExpectSamePages(const std::vector<TiffPage>& expected, const std::vector<TiffPage>& actual, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t p = 0; p < expected.size(); ++p) {
    ASSERT_EQ(actual[p].header.width, expected[p].header.width) << what;
    ASSERT_EQ(actual[p].header.colorDepth, expected[p].header.colorDepth) << what;
    ASSERT_EQ(actual[p].lines.size(), expected[p].lines.size()) << what << " page " << p;
    for (std::size_t y = 0; y < expected[p].lines.size(); ++y) {
      ASSERT_EQ(actual[p].lines[y], expected[p].lines[y]) << what << " page " << p << " line " << y;
    }
  }
}

// Every depth x compression x byte order x classic/BigTIFF, two pages of several strips,
// read back pixel for pixel by libtiff without a warning.
TEST(TifWriter, LibtiffReadsBackEveryLayout) {
  qx::testing::TempDir dir;
  for (const Combination& c : Combinations()) {
    for (bool bigEndian : {false, true}) {
      for (bool bigTiff : {false, true}) {
        QX::TIFWriterOptions options;
        options.compression = c.compression;
        options.bigEndian = bigEndian;
        options.bigTiff = bigTiff;
        // Odd widths leave a line's last byte partly used in bilevel pages: 3001 pixels fill 375
        // bytes and one bit of the next. The second page is 3001 / 2 + 3 = 1503 or 517 / 2 + 3 =
        // 261 wide, so sizes kept over from the first page would show.
        const int width = c.depth == QX::eColorDepthBW ? 3001 : 517;
        const std::vector<TiffPage> pages = {MakeTiffPage(c.depth, width, 70, 1), MakeTiffPage(c.depth, width / 2 + 3, 40, 2)};
        const std::string what = "depth " + std::to_string(c.depth) + " compression " + std::to_string(c.compression) +
                                 (bigEndian ? " MM" : " II") + (bigTiff ? " BigTIFF" : " classic");
        // The same path serves all rounds, so each round after the first also replaces a finished
        // file of another layout.
        const std::string path = dir.File("page.tif");
        ASSERT_EQ(WriteTiff(path, options, pages).code, 0) << what;
        std::string warnings;
        const std::vector<TiffPage> read = ReadTiffWithLibtiff(path, &warnings);
        EXPECT_EQ(warnings, "") << what;
        ExpectSamePages(pages, read, what);
      }
    }
  }
}

// Runs the tiffinfo program through the shell, so it must be installed and on the path, or the
// exit code check fails. With -D it also decodes the image data instead of only listing the tags,
// and 2>&1 puts its messages into the file that is searched.
TEST(TifWriter, TiffinfoFindsNothingToWarnAbout) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("info.tif");
  QX::TIFWriterOptions options;
  options.compression = 3;
  ASSERT_EQ(WriteTiff(path, options, {MakeTiffPage(QX::eColorDepthBW, 2000, 40, 3)}).code, 0);
  options.compression = 1;
  const std::string colour = dir.File("colour.tif");
  ASSERT_EQ(WriteTiff(colour, options, {MakeTiffPage(QX::eColorDepthRGB24, 300, 40, 3)}).code, 0);
  for (const std::string& file : {path, colour}) {
    const std::string command = "tiffinfo -D '" + file + "' > '" + dir.File("out.txt") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string out = qx::testing::TempDir::Read(dir.File("out.txt"));
    // The first letter is left off so that both "Warning" and "warning" match, and likewise for
    // "Error".
    EXPECT_EQ(out.find("arning"), std::string::npos) << out;
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  }
}

// The directory's own values as libtiff reports them.
TEST(TifWriter, WritesTheDirectoryValues) {
  qx::testing::TempDir dir;
  struct Case {
    QX::ColorDepthType depth;
    int width;
    int compression;
    std::uint32_t rowsPerStrip;
    std::uint16_t photometric;
    std::uint16_t predictor;
  };
  // The expected rows are the whole lines that fit in 8192 bytes: a line of 100 pixels takes 13
  // bytes in BW, 300 in RGB24 and 100 in Gray8, which gives 630, 27 and 81. A line of 30000 bytes
  // does not fit even once and gets 16 rows. The pages have only 40 lines, so the tag is not cut
  // down to the page length. Photometric is 0 for BW with compression 2 or 3 and 1 for BW without
  // compression.
  const Case cases[] = {
      {QX::eColorDepthBW, 100, 0, 630, 1, 1},      {QX::eColorDepthBW, 100, 3, 630, 0, 1},
      {QX::eColorDepthBW, 100, 2, 630, 0, 1},      {QX::eColorDepthRGB24, 10000, 0, 16, 2, 1},
      {QX::eColorDepthRGB24, 100, 1, 27, 2, 2},    {QX::eColorDepthIndexed, 100, 1, 81, 3, 1},
      {QX::eColorDepthGray8, 100, 1, 81, 1, 1},
  };
  for (const Case& c : cases) {
    TiffPage page = MakeTiffPage(c.depth, c.width, 40, 4);
    page.header.dpiX = page.header.dpiY = 200;
    QX::TIFWriterOptions options;
    options.compression = c.compression;
    const std::string path = dir.File("values.tif");
    ASSERT_EQ(WriteTiff(path, options, {page}).code, 0);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::uint32_t rows = 0;
    // The start values of rows, photometric and unit match no expected value, so a tag that is
    // absent fails its check. Photometric needs 99 because 0 is a real answer here; predictor
    // starts at 1, which is what TIFF means when the tag is absent.
    std::uint16_t photometric = 99, predictor = 1, unit = 0;
    float x = 0, y = 0;
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // libtiff knows this tag only for codecs that work with a predictor, so it is asked for only
    // with compression 1; the other cases keep the 1 set above.
    if (c.compression == 1) TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y);
    EXPECT_EQ(rows, c.rowsPerStrip) << c.depth << "/" << c.compression;
    EXPECT_EQ(photometric, c.photometric) << c.depth << "/" << c.compression;
    EXPECT_EQ(predictor, c.predictor) << c.depth;
    // Unit 2 is the inch, which makes the 200 set in dpiX and dpiY come back unchanged as the
    // resolution.
    EXPECT_EQ(unit, 2);
    EXPECT_FLOAT_EQ(x, 200.0f);
    EXPECT_FLOAT_EQ(y, 200.0f);
    TIFFClose(tif);
  }
}

TEST(TifWriter, ColorMapHoldsThePaletteAndZerosBeyondIt) {
  qx::testing::TempDir dir;
  TiffPage page = MakeTiffPage(QX::eColorDepthIndexed, 10, 2, 5);
  page.header.paletteCount = 2;
  // Palette entries hold blue first and red third, while the colour map has separate red, green
  // and blue arrays of 16-bit values. An 8-bit value v becomes v * 257, which maps 255 to 65535;
  // so the 3 in the third place is expected as r[0] = 771.
  page.header.palette[0] = {1, 2, 3, 0};
  page.header.palette[1] = {250, 251, 252, 0};
  // Sets all pixels to index 1, which stays inside the palette of two entries set above.
  for (auto& line : page.lines) std::fill(line.begin(), line.end(), 1);
  const std::string path = dir.File("map.tif");
  ASSERT_EQ(WriteTiff(path, {}, {page}).code, 0);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  // libtiff owns these arrays and frees them in TIFFClose, so they must be read before that call.
  std::uint16_t *r, *g, *b;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b));
  EXPECT_EQ(r[0], 3 * 257);
  EXPECT_EQ(g[0], 2 * 257);
  EXPECT_EQ(b[0], 1 * 257);
  EXPECT_EQ(r[1], 252 * 257);
  EXPECT_EQ(b[1], 250 * 257);
  for (int i = 2; i < 256; ++i) EXPECT_EQ(r[i] + g[i] + b[i], 0) << i;
  TIFFClose(tif);
}

TEST(TifWriter, ImageLengthFollowsTheLinesWritten) {
  qx::testing::TempDir dir;
  // The header's length is only an announcement: 0, too few and too many lines all have to end as
  // the 12 lines that were submitted.
  for (int announced : {0, 5, 30}) {
    TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 64, 12, 6);
    page.header.length = announced;
    const std::string path = dir.File("length.tif");
    ASSERT_EQ(WriteTiff(path, {}, {page}).code, 0);
    page.header.length = 12;
    ExpectSamePages({page}, ReadTiffWithLibtiff(path), "announced " + std::to_string(announced));
  }
}

TEST(TifWriter, RefusesPagesItCannotWrite) {
  qx::testing::TempDir dir;
  struct Case {
    QX::ColorDepthType depth;
    int compression;
    int paletteCount;
    int number;
  };
  // In order: bilevel compressions on gray pages, an indexed page without a palette, an indexed
  // page with a bilevel compression, a BW page that brings a palette, and a depth outside the
  // enumeration. The last two are 16-bit samples with compression 4, which have a number of their
  // own.
  const Case cases[] = {
      {QX::eColorDepthGray8, 3, 0, 1049},  {QX::eColorDepthGray8, 2, 0, 1049},
      {QX::eColorDepthIndexed, 0, 0, 1049}, {QX::eColorDepthIndexed, 3, 16, 1049},
      {QX::eColorDepthBW, 0, 2, 1049},      {static_cast<QX::ColorDepthType>(7), 0, 0, 1049},
      {QX::eColorDepthGray16, 4, 0, 1008},  {QX::eColorDepthRGB48, 4, 0, 1008},
  };
  for (const Case& c : cases) {
    // The page is built as Gray8 when the depth is 7, since there is no pixel layout to generate
    // for it; the header gets the bad depth afterwards.
    TiffPage page = MakeTiffPage(c.depth == 7 ? QX::eColorDepthGray8 : c.depth, 16, 2, 7);
    page.header.colorDepth = c.depth;
    page.header.paletteCount = c.paletteCount;
    QX::TIFWriterOptions options;
    options.compression = c.compression;
    EXPECT_EQ(WriteTiff(dir.File("bad.tif"), options, {page}).code, QX::FileErrorCode(c.number))
        << c.depth << "/" << c.compression;
  }
}

TEST(TifWriter, CancellingTheSecondPageLeavesAOnePageFile) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("cancel.tif");
  const TiffPage first = MakeTiffPage(QX::eColorDepthGray8, 100, 30, 8);
  QX::CTIFWriter writer;
  std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", path.c_str());
  writer.options.compression = 1;
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(writer.OpenPage(first.header).code, 0);
  // GetLine is asked again for each line, because the buffer is only known to be the current one
  // until SubmitLine takes it.
  for (const auto& line : first.lines) {
    std::memcpy(writer.GetLine(), line.data(), line.size());
    ASSERT_EQ(writer.SubmitLine().code, 0);
  }
  ASSERT_EQ(writer.ClosePage().code, 0);
  ASSERT_EQ(writer.OpenPage(first.header).code, 0);
  // The content of these lines does not matter, as the page is dropped. Stopping at 20 of 30 lines
  // cancels it in the middle.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(writer.SubmitLine().code, 0);
  ASSERT_EQ(writer.CancelPage().code, 0);
  ASSERT_EQ(writer.CloseDocument().code, 0);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"cancel.tif"});
  // An empty warning text matters here as much as the pixels: a link to the cancelled page's
  // directory left in the first page would make libtiff complain or find a second page.
  std::string warnings;
  ExpectSamePages({first}, ReadTiffWithLibtiff(path, &warnings), "cancelled second page");
  EXPECT_EQ(warnings, "");
}

// A document without a page is no TIFF file: nothing is saved, and a cancelled document
// leaves the path as it was too.
TEST(TifWriter, CancelledOnlyPageOrDocumentLeavesThePathAsItWas) {
  qx::testing::TempDir dir;
  const std::string path = dir.Write("only.tif", "previous file");
  QX::CTIFWriter writer;
  std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", path.c_str());
  const TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 10, 3, 9);
  // First round: with its only page cancelled the document is empty, and CloseDocument still
  // returns 0 while the earlier file stays in place.
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(writer.OpenPage(page.header).code, 0);
  ASSERT_EQ(writer.CancelPage().code, 0);
  ASSERT_EQ(writer.CloseDocument().code, 0);
  EXPECT_EQ(qx::testing::TempDir::Read(path), "previous file");
  // Second round with the same writer and without setting filePath again, so the first round must
  // have left both usable. CancelDocument is called while a page is open, with no CancelPage
  // before it.
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(writer.OpenPage(page.header).code, 0);
  ASSERT_EQ(writer.SubmitLine().code, 0);
  ASSERT_EQ(writer.CancelDocument().code, 0);
  EXPECT_EQ(qx::testing::TempDir::Read(path), "previous file");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"only.tif"});
}

TEST(TifWriter, EmbedsTheIccProfile) {
  qx::testing::TempDir dir;
  std::string profile(1234, '\0');
  // The factor 7 shares no divisor with 256, so the 1234 bytes run through all byte values, zeros
  // included. This is not a real profile: the writer is expected to copy the bytes without reading
  // meaning into them.
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<char>(i * 7);
  const std::string profilePath = dir.Write("p.icc", profile);
  for (bool bigTiff : {false, true}) {
    QX::CTIFWriter writer;
    std::snprintf(writer.iccProfilePath, sizeof(writer.iccProfilePath), "%s", profilePath.c_str());
    QX::TIFWriterOptions options;
    options.bigTiff = bigTiff;
    const std::string path = dir.File("icc.tif");
    const TiffPage page = MakeTiffPage(QX::eColorDepthRGB24, 20, 4, 10);
    ASSERT_EQ(WriteTiff(path, options, {page}, &writer).code, 0);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::uint32_t count = 0;
    void* data = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data));
    // The string is built with the count because the data holds zero bytes, at which a C string
    // would end.
    EXPECT_EQ(std::string(static_cast<char*>(data), count), profile);
    TIFFClose(tif);
    ExpectSamePages({page}, ReadTiffWithLibtiff(path), "icc");
  }
  // A profile path that names no file makes the whole write fail; the page is not saved silently
  // without its profile.
  QX::CTIFWriter missing;
  std::snprintf(missing.iccProfilePath, sizeof(missing.iccProfilePath), "%s", dir.File("none.icc").c_str());
  EXPECT_EQ(WriteTiff(dir.File("x.tif"), {}, {MakeTiffPage(QX::eColorDepthGray8, 8, 1, 1)}, &missing).code,
            QX::FileErrorCode(1097));
}

// Joins the lines of all pages without regard to where one page ends, so a page split over several
// files compares equal to the page in one piece.
std::vector<std::uint8_t> Concatenate(const std::vector<TiffPage>& pages) {
  std::vector<std::uint8_t> bytes;
  for (const auto& page : pages) {
    for (const auto& line : page.lines) bytes.insert(bytes.end(), line.begin(), line.end());
  }
  return bytes;
}

// A page that passes the size limit continues in "x (1).tif", "x (2).tif" ... and no line
// is lost at a split; a name that exists already is skipped, never overwritten.
TEST(TifWriter, SplitsAtTheSizeLimitWithoutLosingALine) {
  for (int compression : {0, 1, 4}) {
    qx::testing::TempDir dir;
    const std::string taken = dir.Write("x (2).tif", "keep");
    // 900 lines of 1000 bytes make 900000 bytes against a limit of 300000, so the uncompressed
    // page has to split several times and its numbering passes the taken "x (2).tif".
    const TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 1000, 900, 11);
    QX::CTIFWriter writer;
    writer.SetFileSizeLimit(300000);
    QX::TIFWriterOptions options;
    options.compression = compression;
    ASSERT_EQ(WriteTiff(dir.File("x.tif"), options, {page}, &writer).code, 0) << compression;
    EXPECT_EQ(qx::testing::TempDir::Read(taken), "keep");
    std::vector<TiffPage> parts;
    // "x (2).tif" is left out because it is the test's own file. The numbers are used without
    // other gaps, so the first absent name ends the list; a part under a later name would show up
    // as missing lines below.
    for (const char* name : {"x.tif", "x (1).tif", "x (3).tif", "x (4).tif", "x (5).tif"}) {
      if (!std::filesystem::exists(dir.File(name))) break;
      EXPECT_LT(std::filesystem::file_size(dir.File(name)), 300000u) << name;
      std::string warnings;
      for (auto& part : ReadTiffWithLibtiff(dir.File(name), &warnings)) parts.push_back(std::move(part));
      EXPECT_EQ(warnings, "") << name;
    }
    // How far the coders shrink the page depends on its content, so the compressed cases only have
    // to show that a split took place.
    EXPECT_GE(parts.size(), compression == 0 ? 3u : 2u) << compression;
    EXPECT_EQ(Concatenate(parts), Concatenate({page})) << compression;
  }
}

// A continuation is written beside its name and takes it only when complete: a file that
// appears under that name meanwhile is kept and the continuation takes the next free
// name; a link at a name (even a dangling one) is a name taken, never followed.
TEST(TifWriter, AContinuationNeverReplacesAFileThatTookItsNameMeanwhile) {
  qx::testing::TempDir dir;
  // The target does not exist. std::filesystem::exists follows links and would report this name as
  // absent, so such a check alone would treat it as free.
  std::filesystem::create_symlink(dir.File("link target"), dir.File("x (2).tif"));
  const TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 1000, 250, 13);
  QX::CTIFWriter writer;
  writer.SetFileSizeLimit(200000);
  const std::string first = dir.File("x.tif");
  std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", first.c_str());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(writer.OpenPage(page.header).code, 0);
  bool planted = false;
  for (const auto& line : page.lines) {
    std::memcpy(writer.GetLine(), line.data(), line.size());
    ASSERT_EQ(writer.SubmitLine().code, 0);
    // The writer changes filePath inside the SubmitLine call that starts a continuation, so
    // comparing it after each line finds the first moment at which the new name is known. 250000
    // bytes against a limit of 200000 give one split.
    if (!planted && first != writer.filePath) {
      EXPECT_STREQ(writer.filePath, dir.File("x (1).tif").c_str());
      EXPECT_FALSE(std::filesystem::exists(writer.filePath));  // still beside its name
      dir.Write("x (1).tif", "planted");
      planted = true;
    }
  }
  ASSERT_TRUE(planted);
  ASSERT_EQ(writer.ClosePage().code, 0);
  ASSERT_EQ(writer.CloseDocument().code, 0);
  // The final name is settled only on closing: (1) was planted meanwhile and (2) is the link, so
  // (3) is taken and filePath is updated to it.
  EXPECT_STREQ(writer.filePath, dir.File("x (3).tif").c_str());
  EXPECT_EQ(qx::testing::TempDir::Read(dir.File("x (1).tif")), "planted");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("x (2).tif")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("link target")));
  std::vector<TiffPage> parts;
  for (const char* name : {"x.tif", "x (3).tif"}) {
    for (auto& part : ReadTiffWithLibtiff(dir.File(name), nullptr)) parts.push_back(std::move(part));
  }
  EXPECT_EQ(Concatenate(parts), Concatenate({page}));
  // The space sorts before the dot, which puts "x.tif" last. Four names also mean that no working
  // file is left.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"x (1).tif", "x (2).tif", "x (3).tif", "x.tif"}));
}

// With no extension the number goes at the end of the name. 250000 bytes against a limit of 100000
// need at least three files, and filePath ends up naming the last one.
TEST(TifWriter, ANameWithoutExtensionSplitsIntoNumberedNames) {
  qx::testing::TempDir dir;
  const TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 1000, 250, 12);
  QX::CTIFWriter writer;
  writer.SetFileSizeLimit(100000);
  ASSERT_EQ(WriteTiff(dir.File("scan"), {}, {page}, &writer).code, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.File("scan (1)")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("scan (2)")));
  EXPECT_STREQ(writer.filePath, dir.File("scan (2)").c_str());
}

TEST(TifWriter, WithoutSplittingTheLimitIsThePlainNotice1002) {
  qx::testing::TempDir dir;
  QX::TIFWriterOptions options;
  options.splitLargeFile = false;
  {
    // Known in advance: refused before anything is written.
    QX::CTIFWriter writer;
    writer.SetFileSizeLimit(100000);
    // 200 lines of 1000 bytes come to 200000, twice the limit.
    const TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 1000, 200, 13);
    EXPECT_EQ(WriteTiff(dir.File("a.tif"), options, {page}, &writer).code, 1002);
  }
  {
    // Met while writing: the line that met it is the page's last.
    QX::CTIFWriter writer;
    writer.SetFileSizeLimit(100000);
    options.compression = 1;
    TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 1000, 400, 14);
    // Random bytes hardly compress, so 400000 of them surely pass the limit, yet the coded size is
    // not known beforehand. The fixed seed repeats the same page in each run.
    std::mt19937 random(14);
    for (auto& line : page.lines) {
      for (auto& b : line) b = static_cast<std::uint8_t>(random());
    }
    std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", dir.File("b.tif").c_str());
    writer.options = options;
    ASSERT_EQ(writer.OpenDocument().code, 0);
    ASSERT_EQ(writer.OpenPage(page.header).code, 0);
    int written = 0;
    QX::ImageTransferResult r;
    for (const auto& line : page.lines) {
      std::memcpy(writer.GetLine(), line.data(), line.size());
      r = writer.SubmitLine();
      if (r.Failed()) break;
      ++written;
    }
    EXPECT_EQ(r.code, 1002);
    EXPECT_GT(written, 0);
    // After the notice the page and the document can still be closed normally, and the shortened
    // page is kept.
    ASSERT_EQ(writer.ClosePage().code, 0);
    ASSERT_EQ(writer.CloseDocument().code, 0);
    const auto read = ReadTiffWithLibtiff(dir.File("b.tif"));
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0].lines.size(), static_cast<std::size_t>(written + 1));
    for (int y = 0; y <= written; ++y) ASSERT_EQ(read[0].lines[static_cast<std::size_t>(y)], page.lines[static_cast<std::size_t>(y)]) << y;
    EXPECT_FALSE(std::filesystem::exists(dir.File("b (1).tif")));
  }
  // BigTIFF files never split and never report the limit.
  QX::CTIFWriter writer;
  writer.SetFileSizeLimit(10000);
  // The options still carry splitLargeFile = false and compression 1 from the blocks above.
  options.bigTiff = true;
  EXPECT_EQ(WriteTiff(dir.File("c.tif"), options, {MakeTiffPage(QX::eColorDepthGray8, 1000, 50, 15)}, &writer).code, 0);
}

// A full disk is an error, whichever write meets it first: in a coder, in the directory
// patches or when the file is closed and cut.
TEST(TifWriter, AFullDiskIsAnError) {
  qx::testing::TempDir dir;
  for (int compression : {0, 1, 3, 4}) {
    // The two lengths move the failure: a short page may stay in buffers until a late write, while
    // a long one overruns them as its lines are coded.
    for (int lines : {20, 6000}) {
      QX::TIFWriterOptions options;
      options.compression = compression;
      const QX::ColorDepthType depth = compression == 3 ? QX::eColorDepthBW : QX::eColorDepthGray8;
      TiffPage page = MakeTiffPage(depth, 2000, lines, 16);
      std::mt19937 random(16);
      // Random content keeps the coded data above the 4096 bytes allowed below, even for 20 lines.
      for (auto& line : page.lines) {
        for (auto& b : line) b = static_cast<std::uint8_t>(random());
      }
      QX::ImageTransferResult r;
      {
        // The limit lives only in this block, so the checks and their output run without it.
        qx::testing::ScopedFileSizeLimit full(4096);
        r = WriteTiff(dir.File("full.tif"), options, {page});
      }
      EXPECT_TRUE(r.Failed()) << compression << "/" << lines;
      // Which write fails first differs with compression and length, so only the nine bits from
      // bit 16 are compared and the number in the low 16 bits is left open.
      EXPECT_EQ((static_cast<std::uint32_t>(r.code) >> 16) & 0x1FF, 0x47u) << compression << "/" << lines;
    }
  }
}

// Only the last flush fails: ClosePage leaves the strip byte counts in the stream's
// buffer, and the disk fills up just before them. The cut to the end of the data has
// nothing to cut; the failed flush alone must make CloseDocument fail.
TEST(TifWriter, AFailedFlushAtCloseDocumentAloneIsReported) {
  qx::testing::TempDir dir;
  const TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 100, 200, 17);  // three strips
  // Writes the same page with the same default options once without a limit, to learn the exact
  // file length. The file is removed again so that the final directory listing holds only
  // flush.tif.
  ASSERT_EQ(WriteTiff(dir.File("reference.tif"), {}, {page}).code, 0);
  const auto size = std::filesystem::file_size(dir.File("reference.tif"));
  std::filesystem::remove(dir.File("reference.tif"));
  const std::string path = dir.Write("flush.tif", "previous file");
  QX::CTIFWriter writer;
  std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", path.c_str());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(writer.OpenPage(page.header).code, 0);
  for (const auto& line : page.lines) {
    std::memcpy(writer.GetLine(), line.data(), line.size());
    ASSERT_EQ(writer.SubmitLine().code, 0);
  }
  ASSERT_EQ(writer.ClosePage().code, 0);
  QX::ImageTransferResult closed;
  {
    // Two bytes short of the full length lets all but the very end of the file be written. The
    // limit starts after ClosePage has succeeded, so CloseDocument is the only call that can meet
    // it.
    qx::testing::ScopedFileSizeLimit full(size - 2);
    closed = writer.CloseDocument();
  }
  EXPECT_EQ(closed.code, QX::FileErrorCode(1051));
  EXPECT_EQ(qx::testing::TempDir::Read(path), "previous file");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"flush.tif"});
}

// The directory "missing" does not exist and the writer does not create it, so opening fails with
// 1050, not with the 1051 of a failed close.
TEST(TifWriter, CannotCreateTheFile) {
  qx::testing::TempDir dir;
  EXPECT_EQ(WriteTiff(dir.File("missing/x.tif"), {}, {MakeTiffPage(QX::eColorDepthGray8, 8, 1, 1)}).code,
            QX::FileErrorCode(1050));
}

}  // namespace
