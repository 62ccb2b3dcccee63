// The BMP writer and reader: ImageMagick reads what we write and writes what we read.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/bmp_reader.h"
#include "formats/bmp_writer.h"
#include "formats/file_result_codes.h"
#include "testing/capture_receiver.h"
#include "testing/netpbm.h"
#include "testing/scripted_source.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::CaptureReceiver;
using qx::testing::Raster;
using qx::testing::ScriptedSource;
using qx::testing::TempDir;

// The bare numbers in these tests, such as 1031, pass through the same FileErrorCode mapping the
// writer uses, so they can be compared with a whole result code.
std::int32_t Code(int number) { return QX::FileErrorCode(number); }

// The top byte is made unsigned before the shift: as a promoted int, a byte of 0x80 or more would
// run into the sign bit, as it would for the stored height -9 (F7 FF FF FF). The caller must make
// sure that four bytes exist at the offset.
std::uint32_t LE32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// The RGB colour of every pixel of a page line, as any viewer shows it.
Bytes LineColours(const QX::ImageTransferHeader& h, const std::uint8_t* line) {
  Bytes rgb;
  for (int x = 0; x < h.width; ++x) {
    switch (h.colorDepth) {
      case QX::eColorDepthBW: {
        // The leftmost pixel is the highest bit: pixel 9 is bit 6 of byte 1. A set bit counts as
        // white, which is also what the reader must deliver for a file whose palette is the other
        // way round.
        const std::uint8_t v = (line[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
        rgb.insert(rgb.end(), {v, v, v});
        break;
      }
      case QX::eColorDepthGray8: rgb.insert(rgb.end(), {line[x], line[x], line[x]}); break;
      case QX::eColorDepthRGB24: rgb.insert(rgb.end(), {line[3 * x], line[3 * x + 1], line[3 * x + 2]}); break;
      default: {
        // Indexed lines are looked up by field name, so the order in which an entry stores its
        // colours does not matter here.
        const auto& e = h.palette[line[x]];
        rgb.insert(rgb.end(), {e.red, e.green, e.blue});
      }
    }
  }
  return rgb;
}

// Decodes the image with ImageMagick into three bytes per pixel; TrueColor forces this for gray
// and two-colour pictures too, so each row compares directly with LineColours. Every call in one
// folder overwrites the same oracle.ppm. A failed command is recorded but does not stop the read.
Raster ConvertToRgb(const TempDir& dir, const std::string& image) {
  const std::string out = dir.File("oracle.ppm");
  EXPECT_TRUE(qx::testing::RunCommand("convert '" + image + "' -depth 8 -type TrueColor ppm:'" + out + "'"));
  return qx::testing::ReadNetpbm(out);
}

struct WriteCase {
  QX::ColorDepthType depth;
  bool topDown;
  bool lengthKnown;
};

class BmpWriterOracle : public ::testing::TestWithParam<WriteCase> {};

// A width of 13 needs padding at each depth tested: 2 bytes grow to 4, 13 to 16 and 39 to 40. The
// test first checks the header fields against computed values, then lets ImageMagick decode the
// file and compares it with the source row by row.
TEST_P(BmpWriterOracle, ImageMagickSeesEveryPixelInItsRow) {
  const WriteCase c = GetParam();
  TempDir dir;
  ScriptedSource source(c.depth, 13, 9, 3);
  QX::ImageTransferHeader& h = source.Header();
  h.dpiX = 200;
  h.dpiY = 300;
  // The three colour channels run differently (entry 1 is 1, 254, 3), so exchanged channels or
  // shifted entries change the decoded picture.
  if (c.depth == QX::eColorDepthIndexed) {
    h.paletteCount = 256;
    for (int i = 0; i < 256; ++i) h.palette[i] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 3), 0};
  }
  // A length of 0 declares the height unknown, so the writer has to fill it in from the lines it
  // received.
  if (!c.lengthKnown) h.length = 0;
  QX::CBMPWriter writer;
  writer.bmpTopDown = c.topDown;
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", dir.File("page.bmp").c_str());
  source.SetReceiver(&writer);
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);

  const Bytes file = TempDir::ReadBytes(writer.filePath);
  const int bits = QX::BitsPerPixel(c.depth);
  // Bits are rounded up to whole bytes, then to a multiple of four: at 24 bits, 312 bits are 39
  // bytes and the stride is 40.
  const int stride = ((13 * bits + 7) / 8 + 3) & ~3;
  // Black-and-white and gray pages arrive without a palette, yet their files must hold one of 2 or
  // 256 entries; only 24-bit files have none.
  const int count = c.depth == QX::eColorDepthBW ? 2 : c.depth == QX::eColorDepthRGB24 ? 0 : 256;
  // For the gray page this is 54 + 1024 + 9 * 16 = 1222 bytes. It is a fatal check because the
  // header reads below need the bytes to be there.
  ASSERT_EQ(file.size(), 54u + 4 * count + 9u * stride);
  EXPECT_EQ(LE32(file, 2), file.size());
  EXPECT_EQ(LE32(file, 10), 54u + 4 * count);
  // The sign of the height carries the row order: negative means that the first stored row is the
  // top one.
  EXPECT_EQ(static_cast<std::int32_t>(LE32(file, 22)), c.topDown ? -9 : 9);
  // 200 dots per inch are 200 / 0.0254 = 7874.02 pixels per metre, and 300 are 11811.02; both are
  // stored as rounded integers.
  EXPECT_EQ(LE32(file, 38), 7874u);
  EXPECT_EQ(LE32(file, 42), 11811u);  // the vertical resolution, not the horizontal one again
  EXPECT_EQ(LE32(file, 46), std::uint32_t(count));

  const Raster seen = ConvertToRgb(dir, writer.filePath);
  ASSERT_EQ(seen.width, 13);
  ASSERT_EQ(seen.height, 9);
  QX::ImageTransferHeader expectedHeader = h;
  // Row y of the decoded picture must be line y as submitted, whichever way the file stores its
  // rows.
  for (int y = 0; y < 9; ++y) {
    const Bytes line = source.ExpectedLine(y);
    const Bytes expected = LineColours(expectedHeader, line.data());
    EXPECT_EQ(0, std::memcmp(seen.Row(y), expected.data(), expected.size())) << "row " << y;
  }
}

// Between them the six cases cover each pairing of row order with known or unknown length, and
// each of the four depths at least once.
INSTANTIATE_TEST_SUITE_P(DepthsAndRowOrders, BmpWriterOracle,
                         ::testing::Values(WriteCase{QX::eColorDepthBW, true, true},
                                           WriteCase{QX::eColorDepthGray8, false, true},
                                           WriteCase{QX::eColorDepthRGB24, false, false},
                                           WriteCase{QX::eColorDepthIndexed, true, false},
                                           WriteCase{QX::eColorDepthRGB24, true, true},
                                           WriteCase{QX::eColorDepthBW, false, false}),
                         [](const auto& info) {
                           // Two depths occur twice, so the row order and the length go into the
                           // name as well; gtest needs names that are unique within the suite.
                           return "depth" + std::to_string(info.param.depth) +
                                  (info.param.topDown ? "_topDown" : "_bottomUp") +
                                  (info.param.lengthKnown ? "_known" : "_unknown");
                         });

// Only depth and size are set; the palette count keeps its default, and a length of 0 means
// unknown.
QX::ImageTransferHeader GrayHeader(int width, int length) {
  QX::ImageTransferHeader h;
  h.colorDepth = QX::eColorDepthGray8;
  h.width = width;
  h.length = length;
  return h;
}

// Submits rows whose bytes all hold the row number.
void SubmitRows(QX::CBMPWriter& writer, int rows, int width, int first = 0) {
  for (int i = 0; i < rows; ++i) {
    std::memset(writer.GetLine(), first + i, width);
    // A fatal failure returns from this helper only; the calling test carries on after it.
    ASSERT_EQ(writer.SubmitLine().code, 0);
  }
}

// Takes the first byte of each stored row, starting at the pixel offset the file itself gives at
// byte 10. The marks come back in file order, so a bottom-up page of three rows gives 2, 1, 0.
std::vector<int> StoredRowMarks(const std::string& path, int rows, int stride) {
  const Bytes file = TempDir::ReadBytes(path);
  const std::size_t offset = LE32(file, 10);
  std::vector<int> marks;
  for (int r = 0; r < rows; ++r) marks.push_back(file[offset + r * stride]);
  return marks;
}

// Five rows give two exchanges and a middle row that stays; one row and none leave nothing to
// turn. The same writer and path serve all three rounds, so the line count and the header must
// start afresh with each page.
TEST(BmpWriter, BottomUpPageOfUnknownLengthIsTurnedOverAtClose) {
  TempDir dir;
  QX::CBMPWriter writer;
  writer.bmpTopDown = false;
  for (int rows : {5, 1, 0}) {
    std::snprintf(writer.filePath, sizeof writer.filePath, "%s", dir.File("turn.bmp").c_str());
    ASSERT_EQ(writer.OpenPage(GrayHeader(3, 0)).code, 0);
    SubmitRows(writer, rows, 3);
    ASSERT_EQ(writer.ClosePage().code, 0);
    std::vector<int> expected;
    for (int r = rows - 1; r >= 0; --r) expected.push_back(r);
    EXPECT_EQ(StoredRowMarks(writer.filePath, rows, 4), expected) << rows << " rows";
    EXPECT_EQ(LE32(TempDir::ReadBytes(writer.filePath), 22), std::uint32_t(rows));
  }
}

TEST(BmpWriter, BottomUpPageOfKnownLengthRefusesALineTooManyAndAShortPage) {
  TempDir dir;
  QX::CBMPWriter writer;
  writer.bmpTopDown = false;
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", dir.File("known.bmp").c_str());
  ASSERT_EQ(writer.OpenPage(GrayHeader(3, 2)).code, 0);
  SubmitRows(writer, 2, 3);
  // The surplus line is refused before any seek or write and is not noted as a failure of the
  // page, which is why the close after it still succeeds.
  EXPECT_EQ(writer.SubmitLine().code, Code(1031));
  EXPECT_EQ(writer.ClosePage().code, 0);
  EXPECT_EQ(StoredRowMarks(writer.filePath, 2, 4), (std::vector<int>{1, 0}));
  EXPECT_EQ(TempDir::ReadBytes(writer.filePath).size(), 54u + 1024 + 8);  // nothing written by the refused line

  // With three of four lines the first stored row was never written, since it belongs to the last
  // line, so the close must report the mismatch.
  ASSERT_EQ(writer.OpenPage(GrayHeader(3, 4)).code, 0);
  SubmitRows(writer, 3, 3);
  EXPECT_EQ(writer.ClosePage().code, Code(1031));
}

// Goes through each reason to refuse a header: an indexed page with no entries or with 300, a gray
// page that brings a palette, two depths the writer does not take, and a width of 0. The file
// already at the path must keep its content through all of them, and through a page that was
// opened and then cancelled.
TEST(BmpWriter, RefusedOrCancelledPagesLeaveThePathAsItWas) {
  TempDir dir;
  const std::string path = dir.Write("existing.bmp", "someone else's file");
  QX::CBMPWriter writer;
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
  QX::ImageTransferHeader indexedWithout = GrayHeader(3, 1);
  indexedWithout.colorDepth = QX::eColorDepthIndexed;
  QX::ImageTransferHeader indexedTooMany = indexedWithout;
  indexedTooMany.paletteCount = 300;
  QX::ImageTransferHeader grayWithPalette = GrayHeader(3, 1);
  grayWithPalette.paletteCount = 2;
  QX::ImageTransferHeader deep = GrayHeader(3, 1);
  deep.colorDepth = QX::eColorDepthGray16;
  QX::ImageTransferHeader none = GrayHeader(3, 1);
  none.colorDepth = QX::eColorDepthNone;
  for (const auto& header : {indexedWithout, indexedTooMany, grayWithPalette, deep, none, GrayHeader(0, 1)}) {
    EXPECT_EQ(writer.OpenPage(header).code, Code(1031));
    EXPECT_EQ(writer.CancelPage().code, 0);
    EXPECT_EQ(TempDir::Read(path), "someone else's file");
  }
  ASSERT_EQ(writer.OpenPage(GrayHeader(3, 1)).code, 0);
  EXPECT_EQ(writer.CancelPage().code, 0);
  EXPECT_EQ(TempDir::Read(path), "someone else's file");  // the page's own file is dropped
  // The folder holds just the old file, so the cancelled page left no working file beside it.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"existing.bmp"});

  // The parent folder does not exist, so the header passes but the file cannot be created.
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", dir.File("no/folder.bmp").c_str());
  EXPECT_EQ(writer.OpenPage(GrayHeader(3, 1)).code, Code(1033));
}

// A line takes 180000 bytes, so 60000 of them need 10.8 billion, while the writer keeps a file
// within 2147483647 bytes, here 11930 lines. The refusal comes after the file was created, so the
// cancel has something to drop.
TEST(BmpWriter, PageTooLargeForTheFormatIsRefused) {
  TempDir dir;
  QX::CBMPWriter writer;
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", dir.File("big.bmp").c_str());
  QX::ImageTransferHeader h = GrayHeader(60000, 60000);
  h.colorDepth = QX::eColorDepthRGB24;
  EXPECT_EQ(writer.OpenPage(h).code, Code(1037));
  EXPECT_EQ(writer.CancelPage().code, 0);
}

// --- Reader ---

// A bitmap file assembled byte by byte.
Bytes MakeBmp(int bits, int width, int height, std::uint32_t colorsUsed, const Bytes& palette,
              std::uint32_t compression = 0, int rows = -1) {
  // The width is widened before the multiplication because 700000000 * 24 bits does not fit in 32.
  // A width of zero or less gives a stride of 0, so no row bytes are made.
  const std::int64_t stride = width > 0 ? ((std::int64_t(width) * bits + 7) / 8 + 3) & ~3 : 0;
  // By default the file holds as many rows as its height declares; an explicit count makes a file
  // whose rows are cut short while the header still promises them all.
  const int storedRows = rows < 0 ? (height < 0 ? -height : height) : rows;
  Bytes f(54, 0);
  f[0] = 'B';
  f[1] = 'M';
  auto put = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + i] = std::uint8_t(v >> (8 * i));
  };
  // The pixel offset follows the palette actually passed, while the colour count below is given
  // separately, so the two can disagree. The file size at byte 2 stays 0, and the reader has to
  // accept that.
  put(10, 54 + static_cast<std::uint32_t>(palette.size()), 4);
  put(14, 40, 4);
  put(18, width, 4);
  put(22, static_cast<std::uint32_t>(height), 4);
  put(26, 1, 2);
  put(28, bits, 2);
  put(30, compression, 4);
  put(38, 7874, 4);
  put(42, 11811, 4);
  put(46, colorsUsed, 4);
  f.insert(f.end(), palette.begin(), palette.end());
  for (int r = 0; r < storedRows; ++r) {
    // Row r starts with r * 16 and counts up, so a byte tells its row and column: 33 is row 2,
    // column 1. The padding continues the pattern instead of being zero, so padding delivered as
    // pixels would show.
    for (int i = 0; i < stride; ++i) f.push_back(std::uint8_t(r * 16 + i));
  }
  return f;
}

// The same file with a longer info header (the extra fields zero), as newer writers
// store it: the palette and the rows move behind it.
Bytes WithInfoHeader(Bytes f, std::uint32_t size) {
  // The zeros go in right behind the 40-byte info header, which ends at byte 54. For size 124 that
  // is 84 bytes, and a gray file's pixel offset moves from 1078 to 1162. Only the low two bytes of
  // the offset and one byte of the size are handled, so the size must lie between 40 and 255.
  f.insert(f.begin() + 54, size - 40, 0);
  const std::uint32_t offset = (f[10] | (f[11] << 8)) + (size - 40);
  f[10] = std::uint8_t(offset);
  f[11] = std::uint8_t(offset >> 8);
  f[14] = std::uint8_t(size);
  return f;
}

// Each entry takes four bytes, so the ramp is 1024 bytes long and its first 64 bytes are a palette
// of 16 entries.
Bytes GrayRamp() {
  Bytes p;
  for (int i = 0; i < 256; ++i) p.insert(p.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0});
  return p;
}

// Runs a whole document from the file into the receiver and returns its code. The receiver is
// cleared first, but the reader is used as it comes, so a test can pass the same one for several
// files.
std::int32_t ReadInto(const std::string& path, CaptureReceiver& receiver, QX::CBMPReader& reader) {
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  reader.SetPathOptions(options);
  reader.SetReceiver(&receiver);
  receiver.Reset();
  return qx::testing::RunDocument(reader).code;
}

// At a width of 21 the rows need padding at each depth: 63 bytes grow to 64, 21 to 24 and 3 to 4.
// The colour steps stay below 256, so no channel wraps round.
TEST(BmpReader, ReadsWhatImageMagickWrites) {
  TempDir dir;
  Raster source;
  source.width = 21;
  source.height = 7;
  source.channels = 3;
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 21; ++x) {
      source.pixels.insert(source.pixels.end(),
                           {std::uint8_t(x * 12), std::uint8_t(y * 30), std::uint8_t((x + y) * 7)});
    }
  }
  const std::string ppm = dir.File("source.ppm");
  ASSERT_TRUE(qx::testing::WriteNetpbm(ppm, source));
  // The gray palette case is expected as an indexed page: with 147 pixels the picture cannot use
  // all 256 grays, and only the full ramp makes a page gray.
  struct Case {
    const char* name;
    std::string options;
    QX::ColorDepthType depth;
  } cases[] = {
      {"rgb", "-type TrueColor", QX::eColorDepthRGB24},
      {"palette", "-type Palette -compress None", QX::eColorDepthIndexed},
      {"gray palette", "-colorspace Gray -type Palette -compress None", QX::eColorDepthIndexed},
      {"bilevel", "-threshold 50% -type Bilevel", QX::eColorDepthBW},
  };
  // BMP3 writes the 40-byte info header, the default BMP the 124-byte one.
  for (const char* kind : {"BMP3", "BMP"}) {
  for (const Case& c : cases) {
    const std::string bmp = dir.File(std::string(c.name) + ".bmp");
    ASSERT_TRUE(qx::testing::RunCommand("convert '" + ppm + "' " + c.options + " " + kind + ":'" + bmp + "'"));
    QX::CBMPReader reader;
    CaptureReceiver receiver;
    ASSERT_EQ(ReadInto(bmp, receiver, reader), 0) << c.name << " " << kind;
    const QX::ImageTransferHeader h = receiver.Headers().back();
    EXPECT_EQ(h.colorDepth, c.depth) << c.name;
    EXPECT_EQ(h.width, 21);
    EXPECT_EQ(h.length, 7);
    // The truth is decoded from the bitmap and not taken from the source picture, because the
    // threshold and the palette conversion have already changed the colours.
    const Raster truth = ConvertToRgb(dir, bmp);
    ASSERT_EQ(receiver.LineCount(), 7);
    for (int y = 0; y < 7; ++y) {
      const Bytes line = receiver.Line(y);
      // A row is 21 pixels of three bytes, hence 63.
      EXPECT_EQ(LineColours(h, line.data()), Bytes(truth.Row(y), truth.Row(y) + 63)) << c.name << " row " << y;
    }
  }
  }
  // Run-length coded rows are refused rather than read as pixels.
  const std::string rle = dir.File("rle.bmp");
  ASSERT_TRUE(qx::testing::RunCommand("convert '" + ppm + "' -type Palette -compress RLE BMP3:'" + rle + "'"));
  QX::CBMPReader reader;
  CaptureReceiver receiver;
  EXPECT_EQ(ReadInto(rle, receiver, reader), Code(1042));
  // The refusal must come before the receiver hears of a page at all.
  EXPECT_EQ(receiver.Count(qx::testing::Call::OpenPage), 0);
}

// Both files hold the same picture, one with its rows reversed and a negative height, so the
// reader has to undo the order of just one of them. One reader takes both in turn, so the row
// order of the first must not stick.
TEST(BmpReader, TopDownAndBottomUpFilesGiveTheSameLines) {
  TempDir dir;
  const Bytes bottomUp = MakeBmp(8, 5, 3, 0, GrayRamp());
  Bytes topDown = MakeBmp(8, 5, -3, 0, GrayRamp());
  // The stored rows of the top-down file in the other order.
  const std::size_t offset = 54 + 1024;
  // A row of 5 pixels is stored in 8 bytes. Row 0 of the top-down file is taken from row 2 of the
  // other, row 1 stays and row 2 comes from row 0.
  for (int r = 0; r < 3; ++r) std::copy_n(bottomUp.begin() + offset + (2 - r) * 8, 8, topDown.begin() + offset + r * 8);
  const std::string a = dir.File("up.bmp"), b = dir.File("down.bmp");
  qx::testing::TempDir::Read(a);
  std::FILE* f = std::fopen(a.c_str(), "wb");
  std::fwrite(bottomUp.data(), 1, bottomUp.size(), f);
  std::fclose(f);
  f = std::fopen(b.c_str(), "wb");
  std::fwrite(topDown.data(), 1, topDown.size(), f);
  std::fclose(f);
  QX::CBMPReader reader;
  CaptureReceiver first, second;
  ASSERT_EQ(ReadInto(a, first, reader), 0);
  ASSERT_EQ(ReadInto(b, second, reader), 0);
  EXPECT_EQ(first.Bytes(), second.Bytes());
  EXPECT_EQ(first.Line(0), (Bytes{32, 33, 34, 35, 36}));  // the last stored row comes first
}

// Code 1042 is expected for a header or palette the reader does not accept, and 1040 for a file
// too short for what it declares. Accepted files must also yield the right depth, palette count
// and resolution.
TEST(BmpReader, HeadersThatAreRefusedOrReadAsTheyShould) {
  TempDir dir;
  Bytes alteredRamp = GrayRamp();
  // Changes one colour byte of entry 10 from 10 to 99; this single difference must turn the page
  // from gray into indexed.
  alteredRamp[4 * 10] = 99;
  const Bytes blackWhite = {0, 0, 0, 0, 255, 255, 255, 0};
  const Bytes whiteBlack = {255, 255, 255, 0, 0, 0, 0, 0};
  // The bytes of an entry are blue, green, red and a reserved one, so this is red, then blue. A
  // two-colour palette other than black and white is refused.
  const Bytes redBlue = {0, 0, 255, 0, 255, 0, 0, 0};
  Bytes badSignature = MakeBmp(8, 4, 2, 0, GrayRamp());
  badSignature[0] = 'X';
  Bytes smallInfo = MakeBmp(24, 4, 2, 0, {});
  // Only the size field changes, to the 12 bytes of the old core header.
  smallInfo[14] = 12;
  const Bytes ramp = GrayRamp();
  const Bytes wideInfo = WithInfoHeader(MakeBmp(24, 4, 2, 0, {}), 124);
  // The 20-byte file expects 1040 although its second byte is not 'M', so a short header must be
  // noticed before the signature is judged. The cut 124-byte header ends at byte 100 of the 138 it
  // needs. With the width of 700000000 a row takes 2.1 billion bytes and three rows exceed 32
  // bits, so the length check must count in something wider.
  struct Case {
    const char* name;
    Bytes bytes;
    std::int32_t code;
    QX::ColorDepthType depth;
    int paletteCount;
  } cases[] = {
      {"gray ramp", MakeBmp(8, 4, 2, 0, GrayRamp()), 0, QX::eColorDepthGray8, 0},
      {"altered ramp", MakeBmp(8, 4, 2, 256, alteredRamp), 0, QX::eColorDepthIndexed, 256},
      {"short palette", MakeBmp(8, 4, 2, 16, Bytes(ramp.begin(), ramp.begin() + 64)), 0,
       QX::eColorDepthIndexed, 16},
      {"black, white", MakeBmp(1, 9, 2, 2, blackWhite), 0, QX::eColorDepthBW, 0},
      {"white, black", MakeBmp(1, 9, 2, 2, whiteBlack), 0, QX::eColorDepthBW, 0},
      {"red, blue", MakeBmp(1, 9, 2, 2, redBlue), Code(1042), QX::eColorDepthNone, 0},
      {"colours used 300", MakeBmp(8, 4, 2, 300, GrayRamp()), Code(1042), QX::eColorDepthNone, 0},
      {"32 bits", MakeBmp(32, 4, 2, 0, {}), Code(1042), QX::eColorDepthNone, 0},
      {"16 bits", MakeBmp(16, 4, 2, 0, {}), Code(1042), QX::eColorDepthNone, 0},
      {"run-length coded", MakeBmp(8, 4, 2, 0, GrayRamp(), 1), Code(1042), QX::eColorDepthNone, 0},
      {"bad signature", badSignature, Code(1042), QX::eColorDepthNone, 0},
      {"core header", smallInfo, Code(1042), QX::eColorDepthNone, 0},
      {"info header 108, gray", WithInfoHeader(MakeBmp(8, 4, 2, 0, GrayRamp()), 108), 0, QX::eColorDepthGray8, 0},
      {"info header 124, palette", WithInfoHeader(MakeBmp(8, 4, 2, 256, alteredRamp), 124), 0,
       QX::eColorDepthIndexed, 256},
      {"info header 124, white, black", WithInfoHeader(MakeBmp(1, 9, 2, 2, whiteBlack), 124), 0, QX::eColorDepthBW,
       0},
      {"info header 124, run-length", WithInfoHeader(MakeBmp(8, 4, 2, 0, GrayRamp(), 1), 124), Code(1042),
       QX::eColorDepthNone, 0},
      {"info header 124, 300 colours", WithInfoHeader(MakeBmp(8, 4, 2, 300, GrayRamp()), 124), Code(1042),
       QX::eColorDepthNone, 0},
      {"info header 64", WithInfoHeader(MakeBmp(24, 4, 2, 0, {}), 64), Code(1042), QX::eColorDepthNone, 0},
      {"info header 124, cut", Bytes(wideInfo.begin(), wideInfo.begin() + 100), Code(1040), QX::eColorDepthNone, 0},
      {"negative width", MakeBmp(24, -4, 2, 0, {}, 0, 0), Code(1042), QX::eColorDepthNone, 0},
      {"header cut", Bytes(20, 'B'), Code(1040), QX::eColorDepthNone, 0},
      {"rows cut", MakeBmp(24, 4, 5, 0, {}, 0, 2), Code(1040), QX::eColorDepthNone, 0},
      {"huge width, no rows", MakeBmp(24, 700000000, 3, 0, {}, 0, 0), Code(1040), QX::eColorDepthNone, 0},
      {"huge width, height 0", MakeBmp(24, 300000000, 0, 0, {}, 0, 0), Code(1040), QX::eColorDepthNone, 0},
  };
  QX::CBMPReader reader;  // one reader for all: nothing of an earlier file may stay
  for (const Case& c : cases) {
    const std::string path = dir.File("case.bmp");
    // The mode truncates, so nothing of a longer case written before to the same path is left
    // behind.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    CaptureReceiver receiver;
    EXPECT_EQ(ReadInto(path, receiver, reader), c.code) << c.name;
    // A refused file has no page header to look at, so the depth None marks the cases that stop at
    // the code.
    if (c.depth != QX::eColorDepthNone) {
      ASSERT_FALSE(receiver.Headers().empty()) << c.name;
      const QX::ImageTransferHeader h = receiver.Headers().back();
      EXPECT_EQ(h.colorDepth, c.depth) << c.name;
      EXPECT_EQ(h.paletteCount, c.paletteCount) << c.name;
      // Each assembled file stores 7874 and 11811 pixels per metre, which must come back as the
      // round 200 and 300 dots per inch.
      EXPECT_EQ(h.dpiX, 200);
      EXPECT_EQ(h.dpiY, 300);
    }
    if (std::string(c.name) == "white, black" || std::string(c.name) == "info header 124, white, black") {
      // The second of the two stored rows starts with 16 (0x10). Its palette has white first, so
      // the line must arrive as 0xEF to keep the rule that a set bit is white.
      EXPECT_EQ(receiver.Line(0)[0], std::uint8_t(~16));  // last stored row, inverted
    }
  }
}

// Drives the page by hand instead of through RunDocument, to see what a SendLine after the last
// row does. It must succeed, report the end in its state and make no call to the receiver.
TEST(BmpReader, EndOfPageTouchesNothingAndDocumentInfoDescribesTheFile) {
  TempDir dir;
  const std::string path = dir.File("info.bmp");
  const Bytes bytes = MakeBmp(24, 6, -2, 0, {});
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  QX::CBMPReader reader;
  CaptureReceiver receiver;
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof options.filePath, "%s", path.c_str());
  reader.SetPathOptions(options);
  reader.SetReceiver(&receiver);
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  EXPECT_EQ(reader.SendLine().code, 0);
  EXPECT_EQ(reader.SendLine().code, 0);
  const int calls = static_cast<int>(receiver.Calls().size());
  const QX::ImageTransferResult end = reader.SendLine();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.state, QX::eTransferNoMoreLines);
  EXPECT_EQ(static_cast<int>(receiver.Calls().size()), calls);
  EXPECT_EQ(reader.ClosePage().code, 0);

  QX::FileDocumentInfo info;
  // The description is asked of the same reader after its page was closed, with the path passed
  // in. The stored height is -2, but the length must come out as 2, and the one resolution given
  // is the horizontal 200.
  ASSERT_EQ(reader.GetDocumentInfo(info, path), 0);
  EXPECT_EQ(info.formatType, QX::eFileFormatBMP);
  EXPECT_EQ(info.pageCount, 1);
  EXPECT_EQ(info.pages[0].colorDepth, QX::eColorDepthRGB24);
  EXPECT_EQ(info.pages[0].resolution, 200);
  EXPECT_EQ(info.pages[0].width, 6);
  EXPECT_EQ(info.pages[0].length, 2);
  EXPECT_EQ(reader.GetDocumentInfo(info, dir.File("missing.bmp")), Code(1039));
}

// The row order stays at the writer's default, since the reader must give the same page either
// way. With 17 pixels a row has three padding bytes, which must not turn up in the result.
TEST(BmpFormat, PalettePageRoundTripsThroughWriterAndReader) {
  TempDir dir;
  ScriptedSource source(QX::eColorDepthIndexed, 17, 4, 8);
  QX::ImageTransferHeader& h = source.Header();
  h.paletteCount = 256;
  // Each channel runs differently (entry 1 is 5, 1, 254), so the palette is not the gray ramp and
  // the page has to come back indexed.
  for (int i = 0; i < 256; ++i) h.palette[i] = {std::uint8_t(i * 5), std::uint8_t(i), std::uint8_t(255 - i), 0};
  QX::CBMPWriter writer;
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", dir.File("pal.bmp").c_str());
  source.SetReceiver(&writer);
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  QX::CBMPReader reader;
  CaptureReceiver receiver;
  ASSERT_EQ(ReadInto(writer.filePath, receiver, reader), 0);
  const QX::ImageTransferHeader read = receiver.Headers().back();
  EXPECT_EQ(read.colorDepth, QX::eColorDepthIndexed);
  ASSERT_EQ(read.paletteCount, 256);
  // The three colours are compared one by one; the reserved byte is left out.
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(read.palette[i].blue, h.palette[i].blue);
    EXPECT_EQ(read.palette[i].green, h.palette[i].green);
    EXPECT_EQ(read.palette[i].red, h.palette[i].red);
  }
  EXPECT_EQ(receiver.Bytes(), source.ExpectedPage());
}

}  // namespace
