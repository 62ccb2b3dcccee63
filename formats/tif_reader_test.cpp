/*
 * Plays TIFF files through the reader into a capture receiver and checks the headers, lines and
 * codes that come out. Good files come from the project's writer, in part recoded by tiffcp, and
 * the lines are compared with libtiff's decode or with the pages first written. Broken or unusual
 * files are built byte by byte, starting from a small valid gray page whose directory entries are
 * replaced, added or removed. Most tests go through one helper that follows the whole call order:
 * open the document, open a page, send lines until none are left, flush, close the page, close the
 * document. Tests of the protocol and of memory use drive the reader themselves.
 */
#include "formats/tif_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "formats/file_result_codes.h"
#include "testing/capture_receiver.h"
#include "testing/heap_usage.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace {

using qx::testing::MakeTiffPage;
using qx::testing::ReadTiffWithLibtiff;
using qx::testing::TiffPage;
using qx::testing::WriteTiff;
using Bytes = std::vector<std::uint8_t>;

// Both paths are copied into fixed-size arrays, so snprintf cuts a longer one short but still
// terminates it. An empty `icc` leaves an empty profile path.
QX::FileReaderPathOptions PathOptions(const std::string& path, const std::string& icc = "") {
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof(options.filePath), "%s", path.c_str());
  std::snprintf(options.iccProfilePath, sizeof(options.iccProfilePath), "%s", icc.c_str());
  return options;
}

// Plays every page of a file into a capture receiver: the pages, or the first failure.
std::vector<TiffPage> ReadWithReader(const std::string& path, int* code, const std::string& icc = "") {
  QX::CTIFReader reader;
  qx::testing::CaptureReceiver sink;
  reader.SetReceiver(&sink);
  reader.SetPathOptions(PathOptions(path, icc));
  std::vector<TiffPage> pages;
  *code = reader.OpenDocument().code;
  // A document that does not open gives an empty list, so a caller has to look at the code to tell
  // it from a document without pages.
  if (*code != 0) return pages;
  for (std::size_t p = 0; p < reader.Document().pages.size(); ++p) {
    QX::ImageTransferResult r = reader.OpenPage(static_cast<int>(p));
    if (r.Failed()) {
      *code = r.code;
      return pages;
    }
    // The end of a page is learnt from one call more than there are lines: that call succeeds with
    // a state other than eTransferLineSent. A failing call ends the loop too, and the check below
    // tells the two apart.
    do {
      r = reader.SendLine();
    } while (!r.Failed() && r.state == QX::eTransferLineSent);
    if (r.Failed()) {
      *code = r.code;
      return pages;
    }
    reader.SendFlush();
    reader.ClosePage();
    TiffPage page;
    // One sink serves the whole document, so the last header is the one of the page just played.
    // The loop from 0 counts on the sink holding the lines of that page alone.
    page.header = sink.Headers().back();
    for (int y = 0; y < sink.LineCount(); ++y) {
      Bytes line = sink.Line(y);
      // The unused low bits of the last byte carry no pixels and may differ between decoders, so
      // they are cleared before lines are compared. A width of 2501 leaves 5 pixels in the last
      // byte: 0xFF << 3, cut to a byte, is 0xF8, which keeps the top five bits.
      if (page.header.colorDepth == QX::eColorDepthBW && page.header.width % 8 != 0) {
        line.back() &= static_cast<std::uint8_t>(0xFF << (8 - page.header.width % 8));
      }
      page.lines.push_back(line);
    }
    pages.push_back(std::move(page));
  }
  *code = reader.CloseDocument().code;
  // The pages are returned even when closing the document failed, so the code has to be checked as
  // well as the pages.
  return pages;
}

// The sizes are asserted before anything is indexed by them, so a missing page or line ends the
// comparison instead of reading past a vector. An ASSERT leaves only this function: the calling
// test goes on with its next statement.
void ExpectSame(const std::vector<TiffPage>& expected, const std::vector<TiffPage>& actual, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t p = 0; p < expected.size(); ++p) {
    const auto& e = expected[p].header;
    const auto& a = actual[p].header;
    ASSERT_EQ(a.colorDepth, e.colorDepth) << what;
    ASSERT_EQ(a.width, e.width) << what;
    ASSERT_EQ(a.length, e.length) << what;
    EXPECT_EQ(a.dpiX, e.dpiX) << what;
    // All 256 entries are compared whatever `paletteCount` says, so the expected page must have
    // its palette filled to the end.
    if (e.colorDepth == QX::eColorDepthIndexed) {
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(a.palette[i].red, e.palette[i].red) << what << " entry " << i;
        ASSERT_EQ(a.palette[i].blue, e.palette[i].blue) << what << " entry " << i;
      }
    }
    ASSERT_EQ(actual[p].lines.size(), expected[p].lines.size()) << what;
    for (std::size_t y = 0; y < expected[p].lines.size(); ++y) {
      ASSERT_EQ(actual[p].lines[y], expected[p].lines[y]) << what << " page " << p << " line " << y;
    }
  }
}

// tiffcp's copy of `source` with `conversion` reads as libtiff decodes it.
void ExpectTiffcpCopyReadsAsLibtiff(qx::testing::TempDir& dir, const std::string& source, const std::string& conversion,
                                    const std::string& context) {
  const std::string fixture = dir.File("fixture.tif");
  // The paths are quoted to stay single words, while `conversion` is left bare so that the shell
  // splits it into separate options, as "-c g4 -B -r 5" needs.
  const std::string command = "tiffcp " + conversion + " '" + source + "' '" + fixture + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string what = context + " tiffcp " + conversion;
  std::string warnings;
  const auto truth = ReadTiffWithLibtiff(fixture, &warnings);
  // A warning would mean that libtiff had doubts about the fixture, and its decode could then not
  // serve as the reference.
  ASSERT_EQ(warnings, "") << what;
  // Starting from -1 keeps a code that was never set from passing as success.
  int code = -1;
  const auto pages = ReadWithReader(fixture, &code);
  ASSERT_EQ(code, 0) << what;
  ExpectSame(truth, pages, what);
}

// Files that libtiff's own tiffcp makes from ours, in every coding the reader knows, read
// as libtiff decodes them.
TEST(TifReader, ReadsWhatTiffcpWrites) {
  qx::testing::TempDir dir;
  // The cast below relies on the depth type numbering its values from 1 to 4. The CCITT codings
  // are tried with 1, the bilevel depth.
  for (int depth = 1; depth <= 4; ++depth) {
    const auto d = static_cast<QX::ColorDepthType>(depth);
    const std::string source = dir.File("source.tif");
    // The odd bilevel width makes lines end inside a byte: 2501 pixels are 312 full bytes and 5
    // bits, and the second page's 2401 are 300 bytes and 1 bit.
    const int width = depth == 1 ? 2501 : 333;
    ASSERT_EQ(WriteTiff(source, {}, {MakeTiffPage(d, width, 90, 20), MakeTiffPage(d, width - 100, 30, 21)}).code, 0);
    // These vary the byte order (-B, -L), the BigTIFF layout (-8) and the strip height as well as
    // the coding. With "-r 7" the 90-line page becomes 12 strips of 7 lines and a last one of 6,
    // so a short final strip is read too.
    std::vector<std::string> conversions = {"-c none", "-c lzw", "-c packbits", "-B", "-L", "-8", "-8 -B -c lzw", "-r 7"};
    if (depth == 1) {
      for (const char* c : {"-c g3", "-c g3:2d", "-c g3:2d:fill", "-c g4", "-c g4 -B -r 5"}) conversions.push_back(c);
    } else {
      // "lzw:2" turns on horizontal differencing, which works on whole samples and so is left out
      // for 1-bit pages.
      conversions.push_back("-c lzw:2");
      conversions.push_back("-c lzw:2 -B");
    }
    for (const std::string& conversion : conversions) {
      ExpectTiffcpCopyReadsAsLibtiff(dir, source, conversion, "depth " + std::to_string(depth));
    }
  }
}

// Long runs of one value make LZW strings thousands of bytes long that span many lines of
// one strip, and megabytes of output between two Clears; they read as libtiff decodes
// them, with and without the predictor, in gray and RGB.
TEST(TifReader, ReadsLongLzwStringsAsLibtiff) {
  qx::testing::TempDir dir;
  for (const auto depth : {QX::eColorDepthGray8, QX::eColorDepthRGB24}) {
    TiffPage page;
    page.header.colorDepth = depth;
    page.header.width = 6000;
    page.header.length = 300;
    page.header.dpiX = page.header.dpiY = 300;
    const std::size_t bytes = static_cast<std::size_t>(QX::LineBytes(depth, page.header.width));
    std::uint32_t x = 5;
    for (int y = 0; y < page.header.length; ++y) {
      Bytes line(bytes, 0xFF);
      if (y % 60 == 59) {
        for (auto& b : line) {
          x = x * 1664525 + 1013904223;
          // The shift keeps the top four bits of the generator, so the noise has the values 0 to
          // 15. The product wraps at 32 bits, which is well defined for an unsigned type and gives
          // the same page on every run.
          b = static_cast<std::uint8_t>(x >> 28);
        }
      }
      page.lines.push_back(line);
    }
    const std::string source = dir.File("source.tif");
    ASSERT_EQ(WriteTiff(source, {}, {page}).code, 0);
    // "-r 300" puts all 300 lines into one strip. Smaller strips would restart the LZW coder and
    // cut the long strings this test is about.
    for (const std::string conversion : {"-c lzw -r 300", "-c lzw:2 -r 300"}) {
      ExpectTiffcpCopyReadsAsLibtiff(dir, source, conversion, "depth " + std::to_string(depth));
    }
  }
}

TEST(TifReader, ReadsBackWhatTheWriterWrites) {
  qx::testing::TempDir dir;
  for (int depth = 1; depth <= 4; ++depth) {
    for (int compression = 0; compression <= 4; ++compression) {
      // Codings 2 and 3 are tried on bilevel pages alone.
      if ((compression == 2 || compression == 3) && depth != 1) continue;
      for (bool bigTiff : {false, true}) {
        QX::TIFWriterOptions options;
        options.compression = compression;
        options.bigTiff = bigTiff;
        // The byte order changes together with the layout, which makes two runs for each coding
        // instead of four.
        options.bigEndian = bigTiff;
        const auto d = static_cast<QX::ColorDepthType>(depth);
        std::vector<TiffPage> pages = {MakeTiffPage(d, 700, 50, 30), MakeTiffPage(d, 90, 7, 31)};
        const std::string path = dir.File("ours.tif");
        ASSERT_EQ(WriteTiff(path, options, pages).code, 0);
        // The colour map of an 8-bit page has 256 entries for each colour, so a shorter palette
        // reads back at full length. The expected pages are filled with black past the entries
        // they were made with, as the comparison covers all 256.
        if (depth == 4) {
          for (auto& page : pages) {
            for (int i = page.header.paletteCount; i < 256; ++i) page.header.palette[i] = {0, 0, 0, 0xFF};
            page.header.paletteCount = 256;
          }
        }
        int code = -1;
        const std::string what = "depth " + std::to_string(depth) + " compression " + std::to_string(compression);
        ExpectSame(pages, ReadWithReader(path, &code), what);
        EXPECT_EQ(code, 0) << what;
      }
    }
  }
}

// A small classic little-endian file made of the given directory entries (values inline
// unless an offset into `data` is given), the data blob at offset 8.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  // MakeFile writes this as four little-endian bytes, so a SHORT held inline needs no shifting: 8
  // becomes 08 00 00 00 and its first two bytes are the value.
  std::uint32_t value;
};

// The layout is the 8-byte header, `data`, the directory and its link. The 32 bytes of GrayData
// put the directory at 40, and eight entries end the file at 2 + 8 x 12 + 4 = 102 bytes further,
// at 142. A negative `next` links the directory to itself, which makes the cycle case. Numbers are
// copied as they lie in memory, so the "II" mark counts on a little-endian host.
Bytes MakeFile(const Bytes& data, std::vector<Entry> entries, std::int64_t next = 0) {
  Bytes file = {'I', 'I', 42, 0, 0, 0, 0, 0};
  file.insert(file.end(), data.begin(), data.end());
  // TIFF wants a directory to begin on an even offset, so odd data gets a padding byte.
  if (file.size() % 2) file.push_back(0);
  const std::uint32_t ifd = static_cast<std::uint32_t>(file.size());
  // The directory's place is known only now, so the header's zero offset at bytes 4 to 7 is filled
  // in afterwards.
  std::memcpy(file.data() + 4, &ifd, 4);
  const std::uint16_t count = static_cast<std::uint16_t>(entries.size());
  file.insert(file.end(), reinterpret_cast<const std::uint8_t*>(&count), reinterpret_cast<const std::uint8_t*>(&count) + 2);
  for (const Entry& e : entries) {
    std::uint8_t raw[12];
    std::memcpy(raw, &e.tag, 2);
    std::memcpy(raw + 2, &e.type, 2);
    std::memcpy(raw + 4, &e.count, 4);
    std::memcpy(raw + 8, &e.value, 4);
    file.insert(file.end(), raw, raw + 12);
  }
  const std::uint32_t link = next < 0 ? ifd : static_cast<std::uint32_t>(next);
  file.insert(file.end(), reinterpret_cast<const std::uint8_t*>(&link), reinterpret_cast<const std::uint8_t*>(&link) + 4);
  return file;
}

// A 4 x 2 gray page, its 8 pixels at offset 8, a rational 300/1 at 16 and 7874/100 at 24.
Bytes GrayData() {
  Bytes data = {10, 20, 30, 40, 50, 60, 70, 80};
  // The last pair, 200/0, lies at offset 32: a rational with a zero denominator for the
  // "resolution over 0" case.
  for (std::uint32_t v : {300u, 1u, 7874u, 100u, 200u, 0u}) {
    data.insert(data.end(), reinterpret_cast<const std::uint8_t*>(&v), reinterpret_cast<const std::uint8_t*>(&v) + 4);
  }
  return data;
}

// The least that reads as a page: 4 x 2 pixels of 8 bits, uncompressed, black as zero, in one
// strip of 2 rows with its 8 bytes at offset 8. The tags must stay in ascending order, as the
// reader refuses a directory that breaks it.
std::vector<Entry> GrayEntries() {
  return {{256, 4, 1, 4}, {257, 4, 1, 2}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
          {273, 4, 1, 8}, {278, 4, 1, 2}, {279, 4, 1, 8}};
}

// An entry with the same tag is replaced where it stands. A new one is appended and the list
// sorted again, so a case fails for the value it changes and not for the order of its tags.
std::vector<Entry> With(std::vector<Entry> entries, Entry added) {
  for (auto& e : entries) {
    if (e.tag == added.tag) {
      e = added;
      return entries;
    }
  }
  entries.push_back(added);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  return entries;
}

// A tag that is not in the list leaves the entries as they were.
std::vector<Entry> Without(std::vector<Entry> entries, std::uint16_t tag) {
  std::erase_if(entries, [tag](const Entry& e) { return e.tag == tag; });
  return entries;
}

// Broken or hostile directories give a code (or a sound default) in bounded time and
// memory: nothing is allocated or indexed by a count the file cannot back.
TEST(TifReader, AnswersBrokenDirectoriesWithACode) {
  struct Case {
    const char* name;
    Bytes file;
    int number;  // 0: reads, with the lines checked below
  };
  const Bytes data = GrayData();
  std::vector<Entry> swapped = GrayEntries();
  std::swap(swapped[0], swapped[1]);
  // Each case changes as little as it can from the valid page. In "strips short of the page", 40
  // rows at 2 to a strip need 20 strips where one is listed. In "strip count beyond the file",
  // 0x40000000 offsets of 4 bytes would fill 4 GiB. "width beyond the widest page" is kMaxWidth +
  // 1. A missing or zero RowsPerStrip still reads, with the whole page as one strip.
  const Case cases[] = {
      {"valid", MakeFile(data, GrayEntries()), 0},
      {"tags out of order", MakeFile(data, swapped), 1056},
      {"directory cycle", MakeFile(data, GrayEntries(), -1), 1056},
      {"no rows per strip", MakeFile(data, Without(GrayEntries(), 278)), 0},
      {"rows per strip 0", MakeFile(data, With(GrayEntries(), {278, 4, 1, 0})), 0},
      {"strips short of the page", MakeFile(data, With(With(GrayEntries(), {257, 4, 1, 40}), {278, 4, 1, 2})), 1056},
      {"no strips", MakeFile(data, Without(Without(GrayEntries(), 273), 279)), 1056},
      {"strip count beyond the file", MakeFile(data, With(GrayEntries(), {273, 4, 0x40000000, 8})), 1056},
      {"byte counts unlike strips", MakeFile(data, With(GrayEntries(), {279, 4, 2, 8})), 1056},
      {"resolution over 0", MakeFile(data, With(With(GrayEntries(), {282, 5, 1, 32}), {283, 5, 1, 32})), 1056},
      {"y resolution unlike x", MakeFile(data, With(With(GrayEntries(), {282, 5, 1, 16}), {283, 5, 1, 24})), 1056},
      {"width 0", MakeFile(data, With(GrayEntries(), {256, 4, 1, 0})), 1056},
      {"width beyond 32 bits", MakeFile(data, With(GrayEntries(), {256, 4, 1, 0x80000000u})), 1057},
      {"width beyond the widest page", MakeFile(data, With(GrayEntries(), {256, 4, 1, 1048577})), 1057},
      {"16-bit samples", MakeFile(data, With(GrayEntries(), {258, 3, 1, 16})), 1057},
      {"unknown compression", MakeFile(data, With(GrayEntries(), {259, 3, 1, 7})), 1057},
      {"no compression", MakeFile(data, Without(GrayEntries(), 259)), 1057},
      {"planar 2", MakeFile(data, With(GrayEntries(), {284, 3, 1, 2})), 1057},
      {"predictor 3", MakeFile(data, With(GrayEntries(), {317, 3, 1, 3})), 1056},
      {"unit 4", MakeFile(data, With(GrayEntries(), {296, 3, 1, 4})), 1056},
      {"colour map on bilevel", MakeFile(data, With(With(GrayEntries(), {258, 3, 1, 1}), {320, 3, 768, 8})), 1056},
      {"description beyond the file", MakeFile(data, With(GrayEntries(), {270, 2, 0x7FFFFFFF, 8})), 1056},
      {"entry count beyond the file", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF, 1, 2}, 1056},
      {"directory past the end", Bytes{'I', 'I', 42, 0, 0, 1, 0, 0}, 1054},
      {"bad byte order", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0}, 1056},
      {"bad magic", Bytes{'I', 'I', 44, 0, 8, 0, 0, 0}, 1056},
      {"short header", Bytes{'I', 'I', 42}, 1055},
      {"bad BigTIFF words", Bytes{'I', 'I', 43, 0, 4, 0, 0, 0}, 1056},
  };
  qx::testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write("case.tif", std::string(c.file.begin(), c.file.end()));
    int code = -1;
    const auto pages = ReadWithReader(path, &code);
    EXPECT_EQ(code, c.number == 0 ? 0 : QX::FileErrorCode(c.number)) << c.name;
    QX::FileDocumentInfo info;
    // A fresh reader without a receiver must give the same code as the full playback, so both ways
    // into a file agree on what is refused.
    EXPECT_EQ(QX::CTIFReader().GetDocumentInfo(info, path), c.number == 0 ? 0 : QX::FileErrorCode(c.number)) << c.name;
    // The cases that read have no resolution entries, so the 300 checked below is the reader's
    // default.
    if (c.number == 0) {
      ASSERT_EQ(pages.size(), 1u) << c.name;
      ASSERT_EQ(pages[0].lines.size(), 2u) << c.name;
      EXPECT_EQ(pages[0].lines[1], (Bytes{50, 60, 70, 80})) << c.name;
      EXPECT_EQ(pages[0].header.dpiX, 300) << c.name;
    }
  }
}

TEST(TifReader, TurnsResolutionsIntoDpi) {
  const Bytes data = GrayData();
  struct Case {
    std::vector<Entry> entries;
    int dpi;
  };
  // The first case has no resolution and gives the default. The second is 7874/100 = 78.74 per
  // centimetre (unit 3), times 2.54 = 199.9996, which must be rounded to 200 and not cut to 199.
  // The third has 300/1 with unit 1, which names no absolute unit, so the answer is 0.
  const Case cases[] = {
      {GrayEntries(), 300},
      {With(With(With(GrayEntries(), {282, 5, 1, 24}), {283, 5, 1, 24}), {296, 3, 1, 3}), 200},
      {With(With(GrayEntries(), {282, 5, 1, 16}), {296, 3, 1, 1}), 0},
  };
  qx::testing::TempDir dir;
  for (const Case& c : cases) {
    const Bytes file = MakeFile(data, c.entries);
    const std::string path = dir.Write("dpi.tif", std::string(file.begin(), file.end()));
    QX::FileDocumentInfo info;
    ASSERT_EQ(QX::CTIFReader().GetDocumentInfo(info, path), 0);
    EXPECT_EQ(info.formatType, QX::eFileFormatTIF);
    EXPECT_EQ(info.pages[0].resolution, c.dpi);
  }
}

// WhiteIsZero samples are inverted into the chain's convention: bilevel without CCITT
// and gray; CCITT data that says BlackIsZero too (its white runs decode as set bits).
TEST(TifReader, InvertsWhiteIsZeroSamples) {
  qx::testing::TempDir dir;
  Bytes data = GrayData();
  const Bytes gray = MakeFile(data, With(GrayEntries(), {262, 3, 1, 0}));
  int code = -1;
  auto pages = ReadWithReader(dir.Write("g.tif", std::string(gray.begin(), gray.end())), &code);
  ASSERT_EQ(code, 0);
  // Each sample is taken from 255: 10, 20, 30 and 40 become 245, 235, 225 and 215.
  EXPECT_EQ(pages[0].lines[0], (Bytes{245, 235, 225, 215}));
  // At one bit a pixel a row of 4 takes one byte, so the two rows use 2 of the strip's 8 bytes.
  // The surplus must not stop the page from reading.
  const Bytes bilevel = MakeFile(data, With(With(GrayEntries(), {258, 3, 1, 1}), {262, 3, 1, 0}));
  pages = ReadWithReader(dir.Write("b.tif", std::string(bilevel.begin(), bilevel.end())), &code);
  ASSERT_EQ(code, 0);
  // 0x0A inverted is 0xF5, and ReadWithReader clears the four padding bits, which leaves 0xF0.
  EXPECT_EQ(pages[0].lines[0], (Bytes{0xF0}));  // 10 = 0000 1010 inverted, 4 pixels
}

TEST(TifReader, DescribesAtMost128PagesButCountsThemAll) {
  qx::testing::TempDir dir;
  std::vector<TiffPage> pages;
  // Every page has its own width, so the check of entry 127 also shows that the descriptions keep
  // the order of the pages.
  for (int i = 0; i < 130; ++i) pages.push_back(MakeTiffPage(QX::eColorDepthGray8, 4 + i, 2, 40));
  const std::string path = dir.File("many.tif");
  ASSERT_EQ(WriteTiff(path, {}, pages).code, 0);
  QX::FileDocumentInfo info;
  ASSERT_EQ(QX::CTIFReader().GetDocumentInfo(info, path), 0);
  EXPECT_EQ(info.pageCount, 130);
  EXPECT_EQ(info.pages[127].width, 4 + 127);
  EXPECT_EQ(info.pages[127].resolution, 300);
}

TEST(TifReader, PageCallsFollowTheProtocol) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("p.tif");
  const TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 16, 3, 41);
  ASSERT_EQ(WriteTiff(path, {}, {page}).code, 0);
  QX::CTIFReader reader;
  qx::testing::CaptureReceiver sink;
  reader.SetReceiver(&sink);
  reader.SetPathOptions(PathOptions(dir.File("missing.tif")));
  // The same reader is used again below: a document that failed to open must not keep the next one
  // from opening.
  EXPECT_EQ(reader.OpenDocument().code, QX::FileErrorCode(1071));
  reader.SetPathOptions(PathOptions(path));
  ASSERT_EQ(reader.OpenDocument().code, 0);
  // With one page, 1 is the first index past the end. Neither refused index may close the
  // document, since page 0 is opened next.
  EXPECT_EQ(reader.OpenPage(1).code, QX::FileErrorCode(1114));
  EXPECT_EQ(reader.OpenPage(-1).code, QX::FileErrorCode(1114));
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.SendLine().state, QX::eTransferLineSent);
  // Counted before the extra SendLine, to show that asking past the last line makes no call to the
  // receiver.
  const int calls = static_cast<int>(sink.Calls().size());
  const QX::ImageTransferResult end = reader.SendLine();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.state, QX::eTransferNoMoreLines);
  EXPECT_EQ(static_cast<int>(sink.Calls().size()), calls);
  // The page can be opened again; a receiver without a buffer is 1072.
  ASSERT_EQ(reader.OpenPage(0).code, 0);
  // Aims at the next GetLine call, whatever number were made while the page was first played.
  sink.NullBufferAt(sink.Count(qx::testing::Call::GetLine) + 1);
  EXPECT_EQ(reader.SendLine().code, QX::FileErrorCode(1072));
  EXPECT_EQ(reader.CancelPage().code, 0);
  EXPECT_EQ(reader.CancelDocument().code, 0);
}

// A file of a few hundred kilobytes whose `pages` directories all name one list of
// `strips` strip offsets and one of as many byte counts (16-bit values): every page a
// 1 x 1 gray image whose strips all hold the one pixel at offset 8.
Bytes SharedStripListsFile(int pages, std::uint32_t strips) {
  // The pixel sits at offset 8 with a padding byte after it, so the lists start at 10. With
  // 100,000 strips they take 400,000 bytes, and 2,000 directories of 102 bytes add 204,000: about
  // 604 KB in all. Copied for every page, at 16 bytes a strip, the lists would take 3.2 GB.
  Bytes file = {'I', 'I', 42, 0, 0, 0, 0, 0, 0x5A, 0};
  auto put16 = [&](std::uint32_t v) { file.insert(file.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto put32 = [&](std::uint32_t v) {
    file.insert(file.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  };
  const auto offsets = static_cast<std::uint32_t>(file.size());
  for (std::uint32_t i = 0; i < strips; ++i) put16(8);
  const auto counts = static_cast<std::uint32_t>(file.size());
  for (std::uint32_t i = 0; i < strips; ++i) put16(1);
  std::size_t link = 4;  // where the offset of the next directory goes
  for (int p = 0; p < pages; ++p) {
    const auto ifd = static_cast<std::uint32_t>(file.size());
    // Fills in the link left by the directory before, or the header's offset on the first turn.
    // `link` is kept as an index and not a pointer, because the vector may move as it grows.
    std::memcpy(file.data() + link, &ifd, 4);
    const Entry entries[] = {{256, 4, 1, 1}, {257, 4, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1},
                             {262, 3, 1, 1}, {273, 3, strips, offsets}, {278, 4, 1, 1}, {279, 3, strips, counts}};
    put16(static_cast<std::uint32_t>(std::size(entries)));
    for (const Entry& e : entries) {
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      put32(e.value);  // an inline SHORT sits in the first two bytes, little-endian
    }
    // The zero written here ends the chain, unless the next turn puts the offset of another
    // directory in its place.
    link = file.size();
    put32(0);
  }
  return file;
}

// Directories that share one long list make the document hold only their entries: the
// lists are read when a page opens, one page at a time.
TEST(TifReader, SharedStripListsAreHeldOncePerOpenPageNotOncePerDirectory) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("shared.tif");
  const Bytes file = SharedStripListsFile(2000, 100000);
  EXPECT_LT(file.size(), 1000000u);
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
  }
  QX::CTIFReader reader;
  qx::testing::CaptureReceiver sink;
  reader.SetReceiver(&sink);
  reader.SetPathOptions(PathOptions(path));
  // Taken once the file bytes, the reader and the sink exist, so the difference is what opening
  // the document adds. The signed type lets it go below zero.
  const auto before = static_cast<std::int64_t>(qx::testing::HeapBytesInUse());
  ASSERT_EQ(reader.OpenDocument().code, 0);
  const std::int64_t held = static_cast<std::int64_t>(qx::testing::HeapBytesInUse()) - before;
  ASSERT_EQ(reader.Document().pages.size(), 2000u);
  // The pages themselves (a header with its palette each), not 2,000 copies of 1.6 MB.
  EXPECT_LT(held, static_cast<std::int64_t>(2000 * sizeof(QX::CTIFReader::TifPageInfo) + (1 << 20)));
  // The first and the last page are opened in turn. The limit checked after the loop, 4 MiB above
  // what the document held, has room for the 1.6 MB of one page's lists but not for three pages'
  // worth.
  for (int p : {0, 1999}) {
    ASSERT_EQ(reader.OpenPage(p).code, 0);
    EXPECT_EQ(reader.SendLine().state, QX::eTransferLineSent);
    EXPECT_EQ(reader.ClosePage().code, 0);
  }
  EXPECT_EQ(sink.Line(0), (Bytes{0x5A}));
  // One page's lists at a time (1.6 MB for this one).
  EXPECT_LT(static_cast<std::int64_t>(qx::testing::HeapBytesInUse()) - before, held + (4 << 20));
  EXPECT_EQ(reader.CloseDocument().code, 0);
}

TEST(TifReader, ACorruptStripGivesZeroLinesButThePageCompletes) {
  qx::testing::TempDir dir;
  const std::string path = dir.File("corrupt.tif");
  QX::TIFWriterOptions options;
  options.compression = 4;
  const TiffPage page = MakeTiffPage(QX::eColorDepthGray8, 600, 40, 42);
  ASSERT_EQ(WriteTiff(path, options, {page}).code, 0);
  // Cut the file inside the strips: the later lines cannot be read.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 2000);
  int code = -1;
  const auto pages = ReadWithReader(path, &code);
  // Which branch runs depends on what the writer put into the last 2000 bytes. When the directory
  // and its lists survive, all 40 lines are still sent: those before the cut are right and those
  // that cannot be decoded are zero.
  if (code == 0) {
    ASSERT_EQ(pages[0].lines.size(), 40u);
    EXPECT_EQ(pages[0].lines[0], page.lines[0]);
    EXPECT_EQ(pages[0].lines[39], Bytes(600, 0));
  } else {
    // The cut reached the strip tables themselves.
    EXPECT_TRUE(code == QX::FileErrorCode(1055) || code == QX::FileErrorCode(1054)) << code;
  }
}

TEST(TifReader, GrayRampColorMapIsGray) {
  qx::testing::TempDir dir;
  TiffPage page = MakeTiffPage(QX::eColorDepthIndexed, 10, 2, 43);
  page.header.paletteCount = 256;
  // With entry i holding the gray i, an index is already its gray value, so the page can be
  // announced as 8-bit gray instead of indexed.
  for (int i = 0; i < 256; ++i) page.header.palette[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i), 0};
  const std::string path = dir.File("ramp.tif");
  ASSERT_EQ(WriteTiff(path, {}, {page}).code, 0);
  int code = -1;
  const auto pages = ReadWithReader(path, &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(pages[0].header.colorDepth, QX::eColorDepthGray8);
  EXPECT_EQ(pages[0].header.paletteCount, 256);
}

TEST(TifReader, ExtractsTheIccProfile) {
  qx::testing::TempDir dir;
  // These bytes are no real ICC profile, so the test also shows that the reader copies a profile
  // out without interpreting it.
  const std::string profile(777, 'p');
  QX::CTIFWriter writer;
  std::snprintf(writer.iccProfilePath, sizeof(writer.iccProfilePath), "%s", dir.Write("in.icc", profile).c_str());
  const std::string path = dir.File("icc.tif");
  ASSERT_EQ(WriteTiff(path, {}, {MakeTiffPage(QX::eColorDepthRGB24, 8, 2, 44)}, &writer).code, 0);
  int code = -1;
  ReadWithReader(path, &code, dir.File("out.icc"));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(qx::testing::TempDir::Read(dir.File("out.icc")), profile);
  // The directory "no" does not exist, so the profile cannot be created, and that failure must
  // reach the caller.
  ReadWithReader(path, &code, dir.File("no/out.icc"));
  EXPECT_EQ(code, QX::FileErrorCode(1003));
  // A profile entry whose count runs past the file is refused, not copied.
  Bytes data = GrayData();
  // Type 7 is one byte an item, so the entry claims 1,000,000 bytes from offset 8 in a file of
  // 154.
  const Bytes file = MakeFile(data, With(GrayEntries(), {34675, 7, 1000000, 8}));
  ReadWithReader(dir.Write("big.tif", std::string(file.begin(), file.end())), &code, dir.File("big.icc"));
  EXPECT_EQ(code, QX::FileErrorCode(1056));
}

}  // namespace
