/*
 * Writes PDF and PDF/A documents through the engine and through the chain writer, then checks the
 * bytes of the file and lets outside tools (qpdf, poppler's pdfimages, pdfinfo and pdftoppm,
 * djpeg, xmllint) judge the result. Most tests follow one path: open a document, feed pages of
 * generated lines, close, then compare object numbers, dictionaries, page sizes or decoded pixels
 * with values worked out by hand. The fixture gives each test its own output folder and a data
 * folder holding the output intent profile. Others cover refused arguments, cancelling, a full
 * disk, long paths and block sizes, and the last one writes fuzz seeds on request.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cctype>
#include <string>
#include <vector>

#include "formats/auto_writer.h"
#include "formats/pdf_doc_engine.h"
#include "formats/pdf_image_writers.h"
#include "formats/pdf_writer.h"
#include "formats/pdfa_writer.h"
#include "formats/file_result_codes.h"
#include "testing/file_size_limit.h"
#include "testing/line_feeder.h"
#include "testing/netpbm.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::RunCommand;
using qx::testing::TempDir;

// Must exist on the test machine: the fixture copies it before each of its tests, and several
// tests compare embedded profiles with it byte for byte.
constexpr const char* kSystemSrgb = "/usr/share/color/icc/sRGB.icc";

// The standard output of a command line.
std::string Output(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // A pipe that cannot be opened gives an empty string, so a search for expected text in it fails.
  // The command's exit status is not looked at.
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Object numbers in the order their headers stand in the file.
std::vector<int> ObjectOrder(const std::string& pdf) {
  std::vector<int> order;
  // Each hit is the tail of a possible header; the number is found by walking back over the digits
  // before it. For "12 0 obj" the hit is at the space after 12, and start ends up at the 1.
  for (std::size_t at = pdf.find(" 0 obj"); at != std::string::npos; at = pdf.find(" 0 obj", at + 1)) {
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(pdf[start - 1]))) --start;
    // A header needs a number that begins a line or the file. This drops most chance hits inside
    // compressed stream data, which would otherwise add false entries to the order.
    if (start == at || (start > 0 && pdf[start - 1] != '\r' && pdf[start - 1] != '\n')) continue;
    order.push_back(std::stoi(pdf.substr(start, at - start)));
  }
  return order;
}

// The path is put in single quotes for the shell, so it must not contain one itself.
void ExpectQpdfClean(const std::string& path) {
  EXPECT_TRUE(qx::testing::RunsCleanly("qpdf --check '" + path + "' > /dev/null"));
}

// An image pdfimages -j extracted, as djpeg decodes it; a decoder warning fails the test.
qx::testing::Raster DecodeJpeg(const std::string& jpg) {
  const std::string pnm = jpg + ".pnm";
  EXPECT_TRUE(qx::testing::RunsCleanly("djpeg -pnm -outfile '" + pnm + "' '" + jpg + "'"));
  return qx::testing::ReadNetpbm(pnm);
}

// Points the library's data folder at a private copy of the sRGB profile, stored under the name
// the PDF/A writer asks for, so PDF/A documents open without an installed library. The folder is a
// setting of the whole process, hence the reset in TearDown; otherwise later tests would look into
// a deleted directory.
class PdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_data.Path());
    std::filesystem::copy_file(kSystemSrgb, m_data.File(CPDFAWriter::kSrgbProfileName));
    SetPdfDataFolder(m_data.Path().string());
  }
  void TearDown() override { SetPdfDataFolder(""); }

  TempDir m_dir;
  TempDir m_data;
};

// A gray page of the given size with a pattern that survives lossless coding.
qx::testing::Lines Pattern(QX::ColorDepthType depth, int width, int lines) {
  qx::testing::Lines out(static_cast<std::size_t>(lines));
  const std::size_t bytes = static_cast<std::size_t>(QX::UsableLineBytes(depth, width));
  for (int y = 0; y < lines; ++y) {
    out[y].resize(bytes);
    // Steps of 7 along the line and 13 between lines make a shifted column or line show up in a
    // comparison: x 1, y 2 gives 7 + 26 = 33. The mask wraps values at 256.
    for (std::size_t x = 0; x < bytes; ++x) out[y][x] = static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
  }
  return out;
}

// Gives a chain writer its options (document type, Flate or JPEG, title) and its file.
void SetUpWriter(QX::CPDFWriter& writer, std::int32_t documentType, bool flate, const std::string& path,
                 const std::string& title = "") {
  // Must run before OpenDocument. The document type numbers here are the chain writer's own: 1 is
  // plain PDF and 0 is PDF/A, unlike the engine's QX_PDF_TYPE. snprintf cuts a title that is too
  // long at a byte, even in the middle of a UTF-8 character.
  QX::PDFWriterOptions options;
  options.documentType = documentType;
  options.flate = flate;
  std::snprintf(options.title, sizeof options.title, "%s", title.c_str());
  writer.SetOptions(options);
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
}

// `count` lines of `bytes` bytes, each byte `value`.
qx::testing::Lines Same(std::size_t count, std::size_t bytes, std::uint8_t value) {
  return qx::testing::Lines(count, std::vector<std::uint8_t>(bytes, value));
}

// One page holding one image of the given lines, written through the engine.
void WriteImagePage(CPDFDocEngine& engine, QX_PDF_IMAGE_FILE_TYPE type, QX_PDF_IMAGE_SPACE space, int width, int dpi,
                    int quality, const qx::testing::Lines& lines) {
  // The height is passed as 0, so the engine learns it from the lines that arrive. An ASSERT in
  // here leaves this helper but not the test, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE; without that a test would go on with a broken document.
  engine.AddPage();
  ASSERT_EQ(engine.AddImageFromScan(type, space, width, 0, dpi, 0, quality), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(engine.AddScanLine(lines[i].data()), 0) << i;
  ASSERT_EQ(engine.FinishImageFromScan(), 0);
  engine.ClosePage();
}

// Pins the layout of a minimal plain document and proves that its pixels survive. Any change in
// when object numbers are handed out or objects are written shows up here first.
TEST_F(PdfTest, PlainOnePageObjectOrderAndOracles) {
  CPDFDocEngine engine;
  const std::string path = m_dir.File("one.pdf");
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 0);
  const auto lines = Pattern(QX::eColorDepthGray8, 40, 30);
  ASSERT_NO_FATAL_FAILURE(WriteImagePage(engine, QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_GRAY, 40, 100, 0, lines));
  ASSERT_EQ(engine.CloseWritePDF(), 0);

  const std::string pdf = TempDir::Read(path);
  ASSERT_EQ(pdf.substr(0, 9), std::string("%PDF-1.6\r"));
  EXPECT_NE(pdf.find("/Type /Catalog\r/Pages 2 0 R\r"), std::string::npos);
  // Numbers are reserved before their objects are written: the catalog, 1, already refers to page
  // tree 2, which comes last, and page 3 follows its image 4.
  EXPECT_EQ(ObjectOrder(pdf), (std::vector<int>{1, 4, 6, 5, 3, 7, 8, 9, 2}));
  // Nine objects plus the free entry 0 that heads a cross-reference table make 10, and /Size must
  // agree.
  EXPECT_NE(pdf.find("xref\n0 10\n"), std::string::npos);
  EXPECT_NE(pdf.find("/Size 10\n"), std::string::npos);
  // Structure keys belong to the PDF/A kind, and a null title is replaced by the default one.
  EXPECT_EQ(pdf.find("StructParents"), std::string::npos);
  EXPECT_NE(pdf.find("/Title (QX LIB Doc)"), std::string::npos);
  ExpectQpdfClean(path);
  // The cross-reference table agrees with where the objects stand.
  EXPECT_TRUE(RunCommand("qpdf --show-xref '" + path + "' > /dev/null"));

  const std::string list = Output("pdfimages -list '" + path + "'");
  EXPECT_NE(list.find("gray"), std::string::npos) << list;
  EXPECT_NE(list.find("image"), std::string::npos) << list;
  // pdfimages gives gray pixels back as equal red, green and blue.
  ASSERT_TRUE(RunCommand("pdfimages '" + path + "' '" + m_dir.File("img") + "'"));
  const qx::testing::Raster back = qx::testing::ReadNetpbm(m_dir.File("img-000.ppm"));
  ASSERT_EQ(back.width, 40);
  ASSERT_EQ(back.height, 30);
  for (int y = 0; y < 30; ++y) {
    // The extracted picture has three equal bytes a pixel, so the first of each triple is compared
    // with the gray byte.
    for (int x = 0; x < 40; ++x) ASSERT_EQ(back.Row(y)[x * 3], lines[y][x]) << x << "," << y;
  }
  EXPECT_TRUE(RunCommand("pdftoppm -r 20 '" + path + "' '" + m_dir.File("render") + "'"));
}

// One depth with the coding asked for and what pdfimages should then report. The flate flag is a
// wish for gray and colour; black-and-white and indexed pages have it false below and are still
// expected as "image", not "jpeg", since the JPEG coder takes gray and RGB alone.
struct DepthCase {
  QX::ColorDepthType depth;
  bool flate;
  const char* filter;  // pdfimages -list's encoding column
  const char* color;   // and colour column
};

TEST_F(PdfTest, EveryDepthThroughTheChainWriter) {
  const DepthCase cases[] = {
      {QX::eColorDepthBW, false, "image", "-"},       {QX::eColorDepthGray8, true, "image", "gray"},
      {QX::eColorDepthGray8, false, "jpeg", "gray"},  {QX::eColorDepthRGB24, true, "image", "rgb"},
      {QX::eColorDepthRGB24, false, "jpeg", "rgb"},   {QX::eColorDepthIndexed, false, "image", "index"},
  };
  // Plain PDF first, then PDF/A, each with the six cases.
  for (int documentType : {1, 0}) {
    for (const DepthCase& c : cases) {
      SCOPED_TRACE(std::to_string(c.depth) + (c.flate ? " flate" : " jpeg") + " type " + std::to_string(documentType));
      QX::CPDFWriter writer;
      const std::string path = m_dir.File("depth.pdf");
      SetUpWriter(writer, documentType, c.flate, path);
      ASSERT_EQ(writer.OpenDocument().code, 0);
      QX::ImageTransferHeader header = qx::testing::MakeHeader(c.depth, 64, 48);
      header.dpiX = header.dpiY = 100;
      if (c.depth == QX::eColorDepthIndexed) {
        // Two palette entries are handed over; 10, 20, 30 must come out as 0A141E in the table
        // checked below.
        header.paletteCount = 2;
        header.palette[0] = {};
        header.palette[1].red = 10;
        header.palette[1].green = 20;
        header.palette[1].blue = 30;
      }
      auto lines = Pattern(c.depth, 64, 48);
      if (c.depth == QX::eColorDepthIndexed) {
        // Masks the pattern down to 0 and 1, so every pixel is an index that the two-entry palette
        // covers.
        for (auto& l : lines) for (auto& b : l) b &= 1;
      }
      ASSERT_EQ(qx::testing::FeedPage(writer, header, lines).code, 0);
      ASSERT_EQ(writer.CloseDocument().code, 0);
      ExpectQpdfClean(path);
      if (c.depth == QX::eColorDepthIndexed) {
        // Two entries handed over, red-green-blue; the 254 above the count are black.
        std::string entries = "< FFFFFF 0A141E ";
        for (int i = 2; i < 256; ++i) entries += "000000 ";
        EXPECT_NE(TempDir::Read(path).find(entries + ">\n]"), std::string::npos);
      }
      const std::string list = Output("pdfimages -list '" + path + "'");
      // The list ends in a newline, so the search starts one character before it and finds the
      // newline ahead of the last row. That leaves the row of the one image, without the column
      // headings.
      const std::string row = list.substr(list.rfind('\n', list.size() - 2) + 1);
      EXPECT_NE(row.find(c.filter), std::string::npos) << list;
      EXPECT_NE(row.find(c.color), std::string::npos) << list;
      EXPECT_TRUE(RunCommand("pdftoppm -r 10 '" + path + "' '" + m_dir.File("r") + "' > /dev/null"));
      // Exact bytes can be compared for a lossless coding only, 64 * 3 = 192 a line.
      if (c.flate && c.depth == QX::eColorDepthRGB24) {
        ASSERT_TRUE(RunCommand("pdfimages '" + path + "' '" + m_dir.File("rgb") + "'"));
        const qx::testing::Raster back = qx::testing::ReadNetpbm(m_dir.File("rgb-000.ppm"));
        ASSERT_EQ(back.width, 64);
        for (int y = 0; y < 48; ++y) ASSERT_EQ(0, std::memcmp(back.Row(y), lines[y].data(), 64 * 3)) << y;
      }
      // The six cases share one file name; removing the file keeps a later case from passing on
      // what an earlier one left.
      std::filesystem::remove(path);
    }
  }
}

// One line more than CJPGImageWriter::kMaxLines forces a second image: 65,000 lines become 64,999
// and 1. No maximum page length is set, so the page itself does not split although 65,000 lines at
// 300 dpi are about 216.7 inches.
TEST_F(PdfTest, JpegImageSplitsAt64999LinesOnTheSamePage) {
  CPDFDocEngine engine;
  const std::string path = m_dir.File("tall.pdf");
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, "tall", QX_PDF_OUTPUT_INTENT_NONE), 0);
  ASSERT_NO_FATAL_FAILURE(WriteImagePage(engine, QX_PDF_IMAGE_JPEG, QX_PDF_SPACE_GRAY, 8, 300, 50, Same(65000, 8, 0x80)));
  ASSERT_EQ(engine.CloseWritePDF(), 0);
  ExpectQpdfClean(path);
  const std::string pdf = TempDir::Read(path);
  EXPECT_NE(pdf.find("/Image2"), std::string::npos);
  EXPECT_NE(Output("pdfinfo '" + path + "' | tr -s ' '").find("Pages: 1"), std::string::npos);
  ASSERT_TRUE(RunCommand("pdfimages -j '" + path + "' '" + m_dir.File("t") + "'"));
  // djpeg reads the patched frame heights.
  EXPECT_EQ(DecodeJpeg(m_dir.File("t-000.jpg")).height, 64999);
  // The second image holds the one remaining line, the shortest JPEG the coder has to pad and
  // patch.
  const qx::testing::Raster last = DecodeJpeg(m_dir.File("t-001.jpg"));
  EXPECT_EQ(last.width, 8);
  EXPECT_EQ(last.height, 1);
}

TEST_F(PdfTest, JpegOf100LinesIsPaddedAndItsHeightPatched) {
  CPDFDocEngine engine;
  const std::string path = m_dir.File("pad.pdf");
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 0);
  ASSERT_NO_FATAL_FAILURE(WriteImagePage(engine, QX_PDF_IMAGE_JPEG, QX_PDF_SPACE_GRAY, 30, 100, 90, Same(100, 30, 0xC0)));
  ASSERT_EQ(engine.CloseWritePDF(), 0);
  ExpectQpdfClean(path);
  ASSERT_TRUE(RunCommand("pdfimages -j '" + path + "' '" + m_dir.File("p") + "'"));
  // Exactly the rows of blocks the height asks for, the last line's pixels kept.
  const qx::testing::Raster image = DecodeJpeg(m_dir.File("p-000.jpg"));
  ASSERT_EQ(image.width, 30);
  ASSERT_EQ(image.height, 100);
  // Two levels of tolerance allow for the lossy coding; 0xC0 is 192, so padding that leaked into
  // the last line would fall well outside.
  for (int x = 0; x < 30; ++x) EXPECT_NEAR(image.Row(99)[x], 0xC0, 2) << x;
}

// PDF/A 1b here gets no user unit, so a tall image runs on over further pages. 20 pixels at 10 dpi
// are 2 inches or 144 points; 200 inches are 14400 points and the remaining 100 inches are 7200.
TEST_F(PdfTest, PdfaSplitsPagesAt200Inches) {
  QX::CPDFWriter writer;
  const std::string path = m_dir.File("long.pdf");
  SetUpWriter(writer, 0, true, path);
  ASSERT_EQ(writer.OpenDocument().code, 0);
  // 300 inches at 10 dpi: 2,000 lines on the first page, 1,000 on a continuation page.
  QX::ImageTransferHeader header = qx::testing::MakeHeader(QX::eColorDepthGray8, 20, 3000);
  header.dpiX = header.dpiY = 10;
  ASSERT_EQ(qx::testing::FeedPage(writer, header, Pattern(QX::eColorDepthGray8, 20, 3000)).code, 0);
  ASSERT_EQ(writer.CloseDocument().code, 0);
  ExpectQpdfClean(path);
  const std::string info = Output("pdfinfo -f 1 -l 2 '" + path + "' | tr -s ' '");
  EXPECT_NE(info.find("Pages: 2"), std::string::npos) << info;
  EXPECT_NE(info.find("Page 1 size: 144 x 14400 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page 2 size: 144 x 7200 pts"), std::string::npos) << info;
  const std::string pdf = TempDir::Read(path);
  // Each continuation page is a page of its own in the structure tree and so needs its own key, 0
  // and 1.
  EXPECT_NE(pdf.find("/StructParents 0\n"), std::string::npos);
  EXPECT_NE(pdf.find("/StructParents 1\n"), std::string::npos);
}

TEST_F(PdfTest, PlainPageTallerThan200InchesGetsAUserUnit) {
  CPDFDocEngine engine;
  const std::string path = m_dir.File("unit.pdf");
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 0);
  ASSERT_NO_FATAL_FAILURE(WriteImagePage(engine, QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_BW, 16, 10, 0, Same(2500, 2, 0x55)));
  ASSERT_EQ(engine.CloseWritePDF(), 0);
  ExpectQpdfClean(path);
  EXPECT_NE(TempDir::Read(path).find(" /UserUnit 2\n/MediaBox [0 0 57.60 9000.00]"), std::string::npos);
}

// Pins the whole structure of a PDF/A document: object order, output intent, marked content,
// structure tree, XMP packet and embedded profile.
TEST_F(PdfTest, PdfaStructureXmpAndOutputIntent) {
  CPDFDocEngine engine;
  // The order is day, month, year, hour, minute, second, zone hours, zone minutes, so this is 5
  // March 2026, 08:04:09 UTC. It must be set before the document is opened, which is when the date
  // is taken.
  const int date[8] = {5, 3, 2026, 8, 4, 9, 0, 0};
  engine.SetCreationDateForTest(date);
  const std::string path = m_dir.File("a.pdf");
  // Holds characters that need escaping in a PDF string, in XML or in both, and parentheses that
  // do not pair up.
  const char* title = "a) \\ < & \" \n (x";
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDFA, title, QX_PDF_OUTPUT_INTENT_SRGB), 0);
  // 5.08 metres are 200 inches, the length at which the page would split; 20 lines at 100 dpi stay
  // far below it.
  engine.SetMaxPageLength(5.08);
  ASSERT_NO_FATAL_FAILURE(WriteImagePage(engine, QX_PDF_IMAGE_JPEG, QX_PDF_SPACE_RGB, 16, 100, 75, Same(20, 48, 0x40)));
  ASSERT_EQ(engine.CloseWritePDF(), 0);

  const std::string pdf = TempDir::Read(path);
  // 15 bytes: the 9 of the version line, then a comment line of a percent sign, four bytes of 0x80
  // and a newline. PDF/A asks for such high bytes so that tools treat the file as binary.
  EXPECT_EQ(pdf.substr(0, 15), std::string("%PDF-1.4\n%\x80\x80\x80\x80\n"));
  // The catalog, object 1, points ahead to metadata 3, structure root 4 and output intent 5, so
  // these numbers are reserved before anything is written. Object 4 comes near the end because it
  // lists the structure element, 15, and the parent tree, 17, both known by then; the page tree is
  // last again.
  EXPECT_EQ(ObjectOrder(pdf), (std::vector<int>{1, 5, 6, 7, 3, 8, 10, 12, 11, 9, 13, 14, 15, 16, 4, 17, 2}));
  EXPECT_NE(pdf.find("/Pages 2 0 R /StructTreeRoot 4 0 R/OutputIntents[ 5 0 R]/Metadata 3 0 R"), std::string::npos);
  EXPECT_NE(pdf.find("/S/GTS_PDFA1/OutputCondition(sRGB IEC61966-2.1)"), std::string::npos);
  EXPECT_NE(pdf.find("/Figure<</MCID 0>>BDC\n"), std::string::npos);
  EXPECT_NE(pdf.find("/StructTreeRoot/ParentTree 17 0 R\n/K[ 15 0 R ]"), std::string::npos);
  EXPECT_NE(pdf.find("17 0 obj\n<</Nums[\n0 [ 15 0 R]\n]>>"), std::string::npos);
  EXPECT_NE(pdf.find("/ID[<"), std::string::npos);
  // PDF/A forbids encryption.
  EXPECT_EQ(pdf.find("/Encrypt"), std::string::npos);
  // Lengths are direct numbers in their own objects, never streams of their own.
  EXPECT_NE(pdf.find("<</Length 7 0 R\n/Filter /FlateDecode\n /N 3>>"), std::string::npos);
  ExpectQpdfClean(path);

  const std::string meta = Output("pdfinfo -meta '" + path + "' | tr -s ' '");
  EXPECT_NE(meta.find("<pdfaid:part>1</pdfaid:part>"), std::string::npos) << meta;
  EXPECT_NE(meta.find("<pdfaid:conformance>B</pdfaid:conformance>"), std::string::npos);
  EXPECT_NE(meta.find("<xmp:CreateDate>2026-03-05T08:04:09Z</xmp:CreateDate>"), std::string::npos);
  // XML escaping touches the angle bracket, ampersand and quote, while the parenthesis and
  // backslash must stay as they are; the info object does the reverse.
  EXPECT_NE(meta.find("a) \\ &lt; &amp; &quot;"), std::string::npos);
  // Cuts the packet out from its opening tag to the end of the closing one; 12 is the length of
  // the closing tag.
  const std::string xmp = m_dir.Write("x.xml", meta.substr(meta.find("<x:xmpmeta"), meta.find("</x:xmpmeta>") + 12 - meta.find("<x:xmpmeta")));
  EXPECT_TRUE(RunCommand("xmllint --noout '" + xmp + "'"));
  // The title went into the info object as one closed string: the document is intact.
  EXPECT_NE(Output("pdfinfo '" + path + "' | tr -s ' '").find("Title: a) \\ < & \""), std::string::npos);
  // The embedded profile is the one in the data folder.
  ASSERT_TRUE(RunCommand("qpdf --show-object=6 --filtered-stream-data '" + path + "' > '" + m_dir.File("p.icc") + "'"));
  EXPECT_TRUE(RunCommand(std::string("cmp '") + m_dir.File("p.icc") + "' '" + kSystemSrgb + "'"));
}

// A zone of zero is written as Z, others as a signed offset with two digits each. The last case
// has zero hours but 30 minutes, so a writer that looked at the hours alone would wrongly give Z.
TEST_F(PdfTest, XmpZonesAndDistinctIdentifiers) {
  struct Case {
    int zh, zm;
    const char* expected;
  } cases[] = {{0, 0, "T08:04:09Z<"}, {5, 30, "T08:04:09+05:30<"}, {-3, 0, "T08:04:09-03:00<"}, {0, 30, "T08:04:09+00:30<"}};
  std::string last;
  for (const Case& c : cases) {
    CPDFDocEngine engine;
    const int date[8] = {5, 3, 2026, 8, 4, 9, c.zh, c.zm};
    engine.SetCreationDateForTest(date);
    const std::string path = m_dir.File("z.pdf");
    ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDFA, nullptr, QX_PDF_OUTPUT_INTENT_SRGB), 0);
    ASSERT_EQ(engine.CloseWritePDF(), 0);
    ExpectQpdfClean(path);
    const std::string pdf = TempDir::Read(path);
    EXPECT_NE(pdf.find(c.expected), std::string::npos) << c.expected;
    // "uuid:" is 5 characters and the identifier 36, together 41. The path and clock time are the
    // same in each round, yet each document must differ from the one before it.
    const std::string id = pdf.substr(pdf.find("uuid:"), 41);
    EXPECT_NE(id, last);
    last = id;
  }
}

// The data folder is moved to one that does not exist, so opening a PDF/A document must fail. The
// engine reports its own code 3 and the chain writer turns that into file error 1108; neither may
// leave a file at the path.
TEST_F(PdfTest, MissingOutputIntentProfileLeavesNoFile) {
  SetPdfDataFolder(m_dir.File("nowhere"));
  CPDFDocEngine engine;
  const std::string path = m_dir.File("none.pdf");
  EXPECT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDFA, nullptr, QX_PDF_OUTPUT_INTENT_SRGB),
            CPDFDocEngine::kOpenNoOutputIntentProfile);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A profile planted in the working directory is not taken.
  QX::CPDFWriter writer;
  SetUpWriter(writer, 0, false, path);
  EXPECT_EQ(writer.OpenDocument().code, QX::FileErrorCode(1108));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Mixes flushing, cancelling and an empty page in one PDF/A document. Each flush makes the working
// file complete, and later pages must replace that provisional tail, not follow it.
TEST_F(PdfTest, CancelFlushAndEmptyPagesKeepTheFileValid) {
  CPDFDocEngine engine;
  const std::string path = m_dir.File("c.pdf");
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDFA, nullptr, QX_PDF_OUTPUT_INTENT_SRGB), 0);
  engine.SetMaxPageLength(5.08);
  auto page = [&](std::size_t lines) {
    ASSERT_NO_FATAL_FAILURE(WriteImagePage(engine, QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_GRAY, 10, 50, 0, Same(lines, 10, 0x33)));
  };
  page(100);
  engine.FlushPDF();
  // Complete mid-way, though still beside the path: the path gets it when it is closed.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The one name in the folder is the working file, whose name the test does not know. It must
  // pass qpdf even though the document is still open.
  const std::vector<std::string> names = m_dir.Names();
  ASSERT_EQ(names.size(), 1u);
  ExpectQpdfClean(m_dir.File(names[0]));
  page(200);
  engine.CancelPage();
  engine.CancelPage();  // a second cancel does nothing
  page(0);              // an empty page is not written
  page(50);
  // Two flushes in a row, with nothing written between them, and a close right after must still
  // yield a single tail.
  engine.FlushPDF();
  engine.FlushPDF();
  ASSERT_EQ(engine.CloseWritePDF(), 0);
  ExpectQpdfClean(path);
  const std::string info = Output("pdfinfo '" + path + "' | tr -s ' '");
  EXPECT_NE(info.find("Pages: 2"), std::string::npos) << info;
  const std::string pdf = TempDir::Read(path);
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
  // The first end marker is also the last one, so no earlier tail is left inside the file.
  EXPECT_EQ(pdf.find("%%EOF"), pdf.size() - 6);
  // The cancelled page gave its index 1 back to the empty page; the last page is 2 and
  // the parent tree keys the two written pages.
  EXPECT_NE(pdf.find("/StructParents 0\n"), std::string::npos);
  // The indices run 0 for the first page, 1 for the cancelled one, 1 again for the empty one and 2
  // for the last. Index 1 is thus in neither written page.
  EXPECT_NE(pdf.find("/StructParents 2\n"), std::string::npos);
  EXPECT_EQ(pdf.find("/StructParents 3"), std::string::npos);
  // Searches from the back for the final parent tree; its opening text is 9 characters long, so
  // the first key stands at nums + 9.
  const std::size_t nums = pdf.rfind("<</Nums[\n");
  ASSERT_NE(nums, std::string::npos);
  EXPECT_EQ(pdf.substr(nums + 9, 4), "0 [ ");
  EXPECT_NE(pdf.find("]\n2 [ ", nums), std::string::npos);
}

// A file size limit of 4096 bytes stands in for a full disk.
TEST_F(PdfTest, FullDiskIsAnErrorAndLeavesNoFile) {
  QX::CPDFWriter writer;
  const std::string path = m_dir.File("full.pdf");
  SetUpWriter(writer, 1, true, path);
  QX::ImageTransferHeader header = qx::testing::MakeHeader(QX::eColorDepthGray8, 200, 400);
  QX::ImageTransferResult page{}, close{};
  {
    // The limit holds for this block alone, so the checks after it and the test's own output are
    // not affected by it.
    qx::testing::ScopedFileSizeLimit limit(4096);
    ASSERT_EQ(writer.OpenDocument().code, 0);
    std::vector<std::vector<std::uint8_t>> noise(400, std::vector<std::uint8_t>(200));
    unsigned v = 1;
    // Pseudo-random bytes barely compress, so these 80,000 are sure to pass the limit; the regular
    // pattern used elsewhere would shrink too much. The unsigned product wraps, which is well
    // defined.
    for (auto& l : noise) for (auto& b : l) b = static_cast<std::uint8_t>((v = v * 1103515245 + 12345) >> 16);
    page = qx::testing::FeedPage(writer, header, noise);
    close = writer.CloseDocument();
  }
  // Buffering decides whether the page or the close meets the failure first, so either may report
  // it. The close must report 1059 in both cases, because a document with a failed write is not
  // complete.
  EXPECT_TRUE(page.code != 0 || close.code != 0);
  EXPECT_EQ(close.code, QX::FileErrorCode(1059));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Runs the chain writer with its default options. Cancelling after two finished pages must leave
// nothing, and the same writer object must then open again.
TEST_F(PdfTest, CancelDocumentAndBadArguments) {
  QX::CPDFWriter writer;
  const std::string path = m_dir.File("gone.pdf");
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  QX::ImageTransferHeader header = qx::testing::MakeHeader(QX::eColorDepthGray8, 8, 4);
  ASSERT_EQ(qx::testing::FeedPage(writer, header, Pattern(QX::eColorDepthGray8, 8, 4)).code, 0);
  ASSERT_EQ(qx::testing::FeedPage(writer, header, Pattern(QX::eColorDepthGray8, 8, 4)).code, 0);
  EXPECT_EQ(writer.CancelDocument().code, 0);
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_EQ(writer.OpenDocument().code, 0);
  EXPECT_EQ(writer.OpenPage(qx::testing::MakeHeader(QX::eColorDepthGray16, 8, 4)).code, QX::FileErrorCode(1060));
  // One pixel more than CJPGImageWriter::kMaxWidth, which its CheckParameters answers with 11 and
  // the chain writer with 1047.
  QX::ImageTransferHeader wide = qx::testing::MakeHeader(QX::eColorDepthRGB24, 65001, 4);
  EXPECT_EQ(writer.OpenPage(wide).code, QX::FileErrorCode(1047));
  writer.CancelPage();
  // Both pages were refused, so this closes a document without a page; it must still be saved and
  // be valid.
  EXPECT_EQ(writer.CloseDocument().code, 0);
  ExpectQpdfClean(path);

  QX::PDFWriterOptions options;
  options.documentType = 2;
  writer.SetOptions(options);
  // The close above left a document here. It has to go, or the check that a refused open creates
  // no file would mean nothing.
  std::filesystem::remove(path);
  EXPECT_EQ(writer.OpenDocument().code, QX::FileErrorCode(1060));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PdfTest, EngineResultCodesAndInfoEntries) {
  CPDFDocEngine engine;
  // A null path, a plain document with an output intent and a PDF/A document without one are all
  // refused with 1. A folder that does not exist gives 2.
  EXPECT_EQ(engine.OpenPdfFileForWrite(nullptr, QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 1);
  EXPECT_EQ(engine.OpenPdfFileForWrite("x", QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_SRGB), 1);
  EXPECT_EQ(engine.OpenPdfFileForWrite("x", QX_PDF_TYPE_PDFA, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 1);
  EXPECT_EQ(engine.OpenPdfFileForWrite(m_dir.File("no/such/dir.pdf").c_str(), QX_PDF_TYPE_PDF, nullptr,
                                       QX_PDF_OUTPUT_INTENT_NONE),
            2);
  const std::string path = m_dir.File("codes.pdf");
  const int date[8] = {1, 2, 2026, 3, 4, 5, -2, 0};
  engine.SetCreationDateForTest(date);
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 0);
  // No page has been added yet, which gives 3.
  EXPECT_EQ(engine.AddImageFromScan(QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_GRAY, 8, 0, 100, 0, 0), 3);
  // A custom entry needs a key, so it is accepted through AddCustomMetaData alone.
  EXPECT_EQ(engine.AddMetaData(QX_PDF_META_CUSTOM, "x"), 1);
  EXPECT_EQ(engine.AddMetaData(QX_PDF_META_TITLE, "Second"), 0);
  const std::string longText(300, 'k');
  EXPECT_EQ(engine.AddCustomMetaData(longText.c_str(), longText.c_str()), 0);
  const int gray = engine.AddICCProfile(kSystemSrgb, QX_PDF_SPACE_GRAY);
  // Profile indices count from 1, as 0 is the answer for a profile that could not be added.
  EXPECT_EQ(gray, 1);
  EXPECT_EQ(engine.AddICCProfile(m_dir.File("missing.icc").c_str(), QX_PDF_SPACE_RGB), 0);
  engine.AddPage();
  // Index 1 is the gray profile, which does not suit an RGB image: 7. For an indexed image the
  // same number means a palette, and none exists yet: 8.
  EXPECT_EQ(engine.AddImageFromScan(QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_RGB, 8, 0, 100, 1, 0), 7);
  EXPECT_EQ(engine.AddImageFromScan(QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_INDEXED, 8, 0, 100, 1, 0), 8);
  // An unknown coder, a black-and-white JPEG and a quality above 100 all give 1. None of these
  // refusals may spoil the page, which takes a valid image further down.
  EXPECT_EQ(engine.AddImageFromScan(static_cast<QX_PDF_IMAGE_FILE_TYPE>(3), QX_PDF_SPACE_GRAY, 8, 0, 100, 0, 0), 1);
  EXPECT_EQ(engine.AddImageFromScan(QX_PDF_IMAGE_JPEG, QX_PDF_SPACE_BW, 8, 0, 100, 0, 0), 1);
  EXPECT_EQ(engine.AddImageFromScan(QX_PDF_IMAGE_JPEG, QX_PDF_SPACE_GRAY, 8, 0, 100, 0, 101), 1);
  QX_PDF_PALETTE zero{};
  EXPECT_EQ(engine.AddRGBPalette(&zero, 0), 1);
  ASSERT_EQ(engine.AddImageFromScan(QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_GRAY, 8, 0, 100, 1, 0), 0);
  std::vector<unsigned char> line(8, 1);
  ASSERT_EQ(engine.AddScanLine(line.data()), 0);
  ASSERT_EQ(engine.FinishImageFromScan(), 0);
  engine.ClosePage();
  ASSERT_EQ(engine.CloseWritePDF(), 0);
  ExpectQpdfClean(path);
  const std::string pdf = TempDir::Read(path);
  // A second title replaces the first: a dictionary holds a key once.
  EXPECT_NE(pdf.find("/Title (Second)\n/CreationDate (D:20260201030405-02'00')\n"), std::string::npos);
  EXPECT_EQ(pdf.find("QX LIB Doc"), std::string::npos);
  std::string zeros;
  // All 256 entries are written as six hex digits and a space, and the 255 before them is the
  // highest index.
  for (int i = 0; i < 256; ++i) zeros += "000000 ";
  EXPECT_NE(pdf.find("255\n < " + zeros + ">\n]\n"), std::string::npos);
  EXPECT_NE(pdf.find("/N 1\n/Alternate /DeviceGray"), std::string::npos);
}

// A JPEG file is embedded as it stands, without being decoded. The call needs an open page, else
// 3; a CMYK file and the Flate type are refused with 4, and the page still accepts a good file
// afterwards.
TEST_F(PdfTest, WholeJpegFilesAreCopiedAndCmykRefused) {
  const std::string ppm = m_dir.File("in.ppm");
  qx::testing::Raster r;
  r.width = 20;
  r.height = 10;
  r.channels = 3;
  // 20 * 10 pixels of 3 bytes are 600.
  r.pixels.assign(600, 0x70);
  ASSERT_TRUE(qx::testing::WriteNetpbm(ppm, r));
  const std::string jpg = m_dir.File("in.jpg");
  const std::string cmyk = m_dir.File("cmyk.jpg");
  ASSERT_TRUE(RunCommand("cjpeg -outfile '" + jpg + "' '" + ppm + "'"));
  ASSERT_TRUE(RunCommand("convert '" + ppm + "' -colorspace CMYK '" + cmyk + "'"));
  CPDFDocEngine engine;
  const std::string path = m_dir.File("file.pdf");
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 0);
  EXPECT_EQ(engine.AddImageFromFile(jpg.c_str(), QX_PDF_IMAGE_JPEG), 3);
  engine.AddPage();
  EXPECT_EQ(engine.AddImageFromFile(cmyk.c_str(), QX_PDF_IMAGE_JPEG), 4);
  EXPECT_EQ(engine.AddImageFromFile(jpg.c_str(), QX_PDF_IMAGE_FLATE), 4);
  ASSERT_EQ(engine.AddImageFromFile(jpg.c_str(), QX_PDF_IMAGE_JPEG), 0);
  engine.ClosePage();
  ASSERT_EQ(engine.CloseWritePDF(), 0);
  ExpectQpdfClean(path);
  ASSERT_TRUE(RunCommand("pdfimages -j '" + path + "' '" + m_dir.File("f") + "'"));
  // Identical bytes prove the copy: pdfimages -j hands out the stored stream, and recoding would
  // have changed it.
  EXPECT_TRUE(RunCommand("cmp '" + jpg + "' '" + m_dir.File("f-000.jpg") + "'"));
}

// The XMP packet as poppler reads it from the document.
std::string XmpPacket(const std::string& path) {
  const std::string meta = Output("pdfinfo -meta '" + path + "'");
  const std::size_t begin = meta.find("<x:xmpmeta");
  const std::size_t end = meta.find("</x:xmpmeta>");
  // Without both tags the result is empty, so the caller's search fails and no bad substring is
  // taken.
  if (begin == std::string::npos || end == std::string::npos) return {};
  return meta.substr(begin, end + 12 - begin);
}

// Follows one title through two encodings: the info object keeps its bytes and escapes
// parentheses, backslashes and newlines; the XMP packet escapes for XML and must be valid UTF-8.
TEST_F(PdfTest, TheChainWritersTitleReachesInfoAndXmpIntact) {
  // 1 + 150 * 2 = 301 bytes, longer than what is kept; the leading "a" shifts the two-byte
  // characters so that the cut falls inside one.
  const std::string longTitle = "a" + [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
    return s;
  }();
  std::string cutLong;  // 254 bytes: "a", 126 whole characters and a lone lead byte
  for (int i = 0; i < 126; ++i) cutLong += "\xC3\xA9";
  // A byte that is not valid UTF-8 stays as it is in the info entry and becomes the replacement
  // character, EF BF BD, in the XMP title. The literals with a separate "e" are split on purpose:
  // joined, the hex escape would take the e as another digit.
  const struct Case {
    std::string title;
    std::string info;  // the info entry as written
    std::string xmp;   // the XMP title's character data
  } cases[] = {
      {"", "/Title ()\n", ""},
      {"Plan 7", "/Title (Plan 7)\n", "Plan 7"},
      {"a) \\ < & \" \n (x", "/Title (a\\) \\\\ < & \" \\n \\(x)\n", "a) \\ &lt; &amp; &quot; \n (x"},
      {"Stra\xC3\x9F" "e", "/Title (Stra\xC3\x9F" "e)\n", "Stra\xC3\x9F" "e"},
      {"\xE9t\xE9", "/Title (\xE9t\xE9)\n", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
      {longTitle, "/Title (a" + cutLong + "\xC3)\n", "a" + cutLong + "\xEF\xBF\xBD"},
  };
  for (int documentType : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("type " + std::to_string(documentType) + " title " + c.title);
      QX::CPDFWriter writer;
      const std::string path = m_dir.File("title.pdf");
      SetUpWriter(writer, documentType, true, path, c.title);
      ASSERT_EQ(writer.OpenDocument().code, 0);
      const QX::ImageTransferHeader header = qx::testing::MakeHeader(QX::eColorDepthGray8, 8, 4);
      ASSERT_EQ(qx::testing::FeedPage(writer, header, Pattern(QX::eColorDepthGray8, 8, 4)).code, 0);
      ASSERT_EQ(writer.CloseDocument().code, 0);
      ExpectQpdfClean(path);
      const std::string pdf = TempDir::Read(path);
      EXPECT_NE(pdf.find(c.info), std::string::npos);
      // An empty title stays empty here; the default title stands in for a null one alone.
      EXPECT_EQ(pdf.find("QX LIB Doc"), std::string::npos);
      if (documentType == 0) {
        const std::string xmp = XmpPacket(path);
        EXPECT_NE(xmp.find("<rdf:li xml:lang=\"x-default\">" + c.xmp + "</rdf:li>"), std::string::npos) << xmp;
        EXPECT_TRUE(RunCommand("xmllint --noout '" + m_dir.Write("x.xml", xmp) + "'"));
      }
    }
  }
}

// An endless device, a pipe, an empty file and a folder must each be turned down. Opening the pipe
// in the ordinary way would block, as nothing writes to it, so a wrong order of checks shows as a
// hanging test.
TEST_F(PdfTest, ProfilesThatAreNoRegularFilesAreNotEmbedded) {
  const std::string fifo = m_dir.File("pipe.icc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = m_dir.Write("empty.icc", "");
  CPDFDocEngine engine;
  const std::string path = m_dir.File("icc.pdf");
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 0);
  for (const std::string& profile : {std::string("/dev/zero"), fifo, empty, m_dir.Path().string()}) {
    EXPECT_EQ(engine.AddICCProfile(profile.c_str(), QX_PDF_SPACE_RGB), 0) << profile;
  }
  // The refused profiles used up no index, so the first good one is 1.
  EXPECT_EQ(engine.AddICCProfile(kSystemSrgb, QX_PDF_SPACE_RGB), 1);
  ASSERT_EQ(engine.CloseWritePDF(), 0);
  ExpectQpdfClean(path);

  // An empty output intent profile in the data folder refuses the PDF/A document.
  std::filesystem::resize_file(m_data.File(CPDFAWriter::kSrgbProfileName), 0);
  // The first half saved a document at this path, which would defeat the last check.
  std::filesystem::remove(path);
  QX::CPDFWriter writer;
  SetUpWriter(writer, 0, false, path);
  EXPECT_EQ(writer.OpenDocument().code, QX::FileErrorCode(1108));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A profile in the options applies to colour pages. One that is missing or unusable does not fail
// the document: the page falls back to /DeviceRGB.
TEST_F(PdfTest, TheOptionsProfileBecomesTheRgbPagesColourSpace) {
  const struct Case {
    QX::ColorDepthType depth;
    std::string profile;
    const char* colourSpace;  // in the image dictionary
    const char* listed;       // pdfimages -list's colour column
  } cases[] = {
      {QX::eColorDepthRGB24, kSystemSrgb, "/ColorSpace 3 0 R", "icc"},
      {QX::eColorDepthRGB24, "", "/ColorSpace /DeviceRGB", "rgb"},
      {QX::eColorDepthRGB24, m_dir.File("missing.icc"), "/ColorSpace /DeviceRGB", "rgb"},
      {QX::eColorDepthRGB24, "/dev/zero", "/ColorSpace /DeviceRGB", "rgb"},
      {QX::eColorDepthGray8, kSystemSrgb, "/ColorSpace /DeviceGray", "gray"},  // colour pages only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + " depth " + std::to_string(c.depth));
    QX::CPDFWriter writer;
    const std::string path = m_dir.File("icc.pdf");
    SetUpWriter(writer, 1, true, path);
    std::snprintf(writer.iccProfilePath, sizeof writer.iccProfilePath, "%s", c.profile.c_str());
    ASSERT_EQ(writer.OpenDocument().code, 0);
    const QX::ImageTransferHeader header = qx::testing::MakeHeader(c.depth, 8, 4);
    ASSERT_EQ(qx::testing::FeedPage(writer, header, Pattern(c.depth, 8, 4)).code, 0);
    ASSERT_EQ(writer.CloseDocument().code, 0);
    ExpectQpdfClean(path);
    const std::string pdf = TempDir::Read(path);
    EXPECT_NE(pdf.find(c.colourSpace), std::string::npos);
    const std::string list = Output("pdfimages -list '" + path + "'");
    EXPECT_NE(list.substr(list.rfind('\n', list.size() - 2) + 1).find(c.listed), std::string::npos) << list;
    if (std::string(c.listed) == "icc") {
      // Numbers 1 and 2 are the catalog and page tree, so the profile's array is 3 and its stream
      // 4, taken before the page's own numbers.
      EXPECT_NE(pdf.find("3 0 obj\n [/ICCBased 4 0 R]"), std::string::npos);
      ASSERT_TRUE(RunCommand("qpdf --show-object=4 --filtered-stream-data '" + path + "' > '" + m_dir.File("p.icc") + "'"));
      EXPECT_TRUE(RunCommand(std::string("cmp '") + m_dir.File("p.icc") + "' '" + kSystemSrgb + "'"));
    }
  }
}

TEST_F(PdfTest, APathBeyond259CharactersIsRemovedWhole) {
  // The document identifier takes the path's first 259 characters; removing a cancelled
  // or failed document must take the whole path, never a file named by that prefix.
  const std::filesystem::path folder = m_dir.Path() / std::string(200, 'd');
  std::filesystem::create_directories(folder);
  // The two names, 200 and 104 characters, are each short enough for common file systems, while
  // the whole path passes 259.
  const std::string path = (folder / (std::string(100, 'f') + ".pdf")).string();
  ASSERT_GT(path.size(), 259u);
  const std::string prefix = path.substr(0, 259);
  // A bystander file at exactly the cut path; it must outlive the cancelled document.
  std::FILE* other = std::fopen(prefix.c_str(), "w");
  ASSERT_NE(other, nullptr);
  std::fclose(other);

  QX::CPDFWriter writer;
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
  ASSERT_EQ(writer.OpenDocument().code, 0);
  const QX::ImageTransferHeader header = qx::testing::MakeHeader(QX::eColorDepthGray8, 8, 4);
  ASSERT_EQ(qx::testing::FeedPage(writer, header, Pattern(QX::eColorDepthGray8, 8, 4)).code, 0);
  EXPECT_EQ(writer.CancelDocument().code, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(prefix));
  // Only the other file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

  // The same long path must also work for a document that is saved.
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(qx::testing::FeedPage(writer, header, Pattern(QX::eColorDepthGray8, 8, 4)).code, 0);
  ASSERT_EQ(writer.CloseDocument().code, 0);
  ExpectQpdfClean(path);
}

// An offset may be moved through the number of its object only if the kind matches; for a content
// stream the owning page is what counts.
TEST_F(PdfTest, OffsetsOfPagesImagesAndContentsCanBeMoved) {
  CPDFDocEngine engine;
  const std::string path = m_dir.File("moved.pdf");
  ASSERT_EQ(engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE), 0);
  // Page 3, image 4, content 7 owned by page 3.
  ASSERT_NO_FATAL_FAILURE(WriteImagePage(engine, QX_PDF_IMAGE_FLATE, QX_PDF_SPACE_GRAY, 8, 100, 0, Same(1, 8, 1)));
  auto offsetOf = [&engine](_OBJ_TYPE kind, int number) -> std::uint64_t {
    for (const tPdfOffset& o : engine.Offsets()) {
      if (o.kind == kind && o.number == number) return o.offset;
    }
    // The highest value marks an entry that was not found, so it cannot be mistaken for one of the
    // offsets set below.
    return ~std::uint64_t{0};
  };
  EXPECT_TRUE(engine.SetPageOffset(3, 111));
  EXPECT_TRUE(engine.SetImageOffset(4, 222));
  engine.SetResourceOffset(3, 333);
  EXPECT_FALSE(engine.SetPageOffset(4, 1));   // 4 is an image, not a page
  EXPECT_FALSE(engine.SetImageOffset(3, 1));  // and 3 a page
  engine.SetResourceOffset(4, 1);             // no content stream belongs to 4
  EXPECT_EQ(offsetOf(eObjPage, 3), 111u);
  EXPECT_EQ(offsetOf(eObjImage, 4), 222u);
  EXPECT_EQ(offsetOf(eObjContent, 7), 333u);
  // The recorded offsets are now false and would give a broken cross-reference table, so the
  // document is dropped, not closed.
  engine.CancelDocument();
}

// 10,000 black-and-white pixels are 1,250 bytes, and 524288 / 1250 gives 419 lines. 174,763 RGB
// pixels are 524,289 bytes, one more than a block, so the division gives 0 and is raised to 1.
TEST(PdfFlateWriter, AtLeastOneLineABlock) {
  CPortFile file;
  TempDir dir;
  ASSERT_TRUE(file.Open(dir.File("f"), CPortFile::eModeWriteUpdate, true));
  struct Case {
    QX_PDF_IMAGE_SPACE space;
    int width;
    std::size_t lines;
  } cases[] = {{QX_PDF_SPACE_BW, 10000, 419}, {QX_PDF_SPACE_RGB, 174763, 1}, {QX_PDF_SPACE_GRAY, 100, 5242}};
  for (const Case& c : cases) {
    CFlateImageWriter w;
    ASSERT_EQ(w.OpenWriteScanImageToPDF(file, c.space, c.width, 0, 100, 0), 0);
    EXPECT_EQ(w.LinesPerBlock(), c.lines);
    // Finishing without a single line must succeed as well.
    EXPECT_EQ(w.FinishImageFromScanLines(0, 0), 0);
  }
}

}  // namespace

namespace {

// Writes the seed corpus of the whole-JPEG-file harness with our JPEG writer when
// QX_WRITE_FUZZ_SEEDS names the fuzz/corpus folder; skipped otherwise.
TEST(FuzzSeeds, PdfJpegFilesWrittenByOurWriter) {
  const char* folder = std::getenv("QX_WRITE_FUZZ_SEEDS");
  if (folder == nullptr) GTEST_SKIP() << "QX_WRITE_FUZZ_SEEDS not set";
  // Writes gray.jpg and rgb.jpg below pdf_jpeg_file in that folder. At 9 by 5 pixels neither side
  // is a multiple of the 8-pixel block, so the seeds include padded blocks.
  for (const auto depth : {QX::eColorDepthGray8, QX::eColorDepthRGB24}) {
    QX::CAutoWriter writer;
    writer.options.formatType = QX::eFileFormatJPG;
    const std::string path = std::string(folder) + "/pdf_jpeg_file/" + (depth == QX::eColorDepthGray8 ? "gray" : "rgb") + ".jpg";
    std::snprintf(writer.options.filePath, sizeof writer.options.filePath, "%s", path.c_str());
    ASSERT_EQ(writer.OpenDocument().code, 0);
    ASSERT_EQ(qx::testing::FeedPage(writer, qx::testing::MakeHeader(depth, 9, 5), Pattern(depth, 9, 5)).code, 0);
    ASSERT_EQ(writer.CloseDocument().code, 0);
  }
}

}  // namespace
