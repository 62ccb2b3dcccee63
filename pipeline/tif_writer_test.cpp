/*
 * Drives the pipeline writer through complete images and checks the saved file from two
 * independent sides: libtiff must decode it to the pixels submitted, and a small directory parser
 * looks at the raw bytes that libtiff hides, such as entry counts and value fields. Most tests go
 * through WriteImage, which makes a page from a seed, feeds it through Open, GetLine, SubmitLine
 * and Close, and hands back the page to compare with. Options and path are set before Open, and
 * the file is read back only once Close or the end of the multipage mode has completed it. The
 * remaining tests cover refusals, the size limit and failed writes, where the result code and what
 * is left in the directory matter as much as the image.
 */
#include "pipeline/tif_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/file_result_codes.h"
#include "pipeline/icc_profile_reader.h"
#include "testing/file_size_limit.h"
#include "testing/icc_profile.h"
#include "testing/page_pattern.h"
#include "testing/temp_dir.h"
#include "testing/tiff_pages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::TempDir;

// The values have their top bit set, so the casts turn them into the negative ints that the
// writer's calls return; comparing with the unsigned literals would mix signedness.
constexpr int kInvalidArguments = static_cast<int>(0x84470014u);
constexpr int kCantWrite = static_cast<int>(0x84470017u);
constexpr int kCantSeek = static_cast<int>(0x84470018u);
constexpr int kExceedsLimit = static_cast<int>(0x8447003Cu);

// The depth the writer stores for a pixel format and sample width.
QX::ColorDepthType StoredDepth(tColorDepth cd, int bits) {
  // Only gray and colour depend on the sample width. Black and white ignores `bits`, and whatever
  // is left takes the palette format.
  switch (cd) {
    case eCDBlackWhite: return QX::eColorDepthBW;
    case eCDGray: return bits == 16 ? QX::eColorDepthGray16 : QX::eColorDepthGray8;
    case eCDColor: return bits == 16 ? QX::eColorDepthRGB48 : QX::eColorDepthRGB24;
    default: return QX::eColorDepthIndexed;
  }
}

// Writes one image of a test page through the writer; the page, or an empty one when a
// call failed (the failing result in *code).
qx::testing::TiffPage WriteImage(CTIFWriter& writer, tColorDepth cd, int bits, int width, int height, int lines,
                                 std::uint32_t seed, int* code) {
  // The page is made with `lines` rows while Open is told `height`, so a caller can announce 0 or
  // a wrong height and still submit a known number of rows.
  qx::testing::TiffPage page = qx::testing::MakeTiffPage(StoredDepth(cd, bits), width, lines, seed);
  std::vector<RGBQUAD> palette;
  // RGBQUAD stores blue first, so the entries are reordered here. Formats without a palette leave
  // the vector empty and Open then gets a null pointer, because it refuses a palette for gray or
  // black and white.
  for (int i = 0; i < page.header.paletteCount; ++i) {
    const auto& e = page.header.palette[i];
    palette.push_back({e.blue, e.green, e.red, 0});
  }
  *code = writer.Open(cd, width, height, 300, palette.empty() ? nullptr : palette.data(),
                      static_cast<int>(palette.size()));
  // The early returns leave the image as the failing call left it, without a Close. A caller that
  // goes on using the path or the writer after a failure has to call Close itself.
  if (*code != 0) return {};
  for (const auto& line : page.lines) {
    unsigned char* row = writer.GetLine();
    // A missing row buffer has no result code of its own, so -1 marks it; it differs from all the
    // codes the tests expect.
    if (row == nullptr) {
      *code = -1;
      return {};
    }
    std::memcpy(row, line.data(), line.size());
    if ((*code = writer.SubmitLine()) != 0) return {};
  }
  *code = writer.Close(0);
  // The page comes back even if Close failed, so callers must look at *code before they trust the
  // comparison.
  return page;
}

// A tag that libtiff does not find leaves `v` alone, so an absent tag reads as 0 and fails a
// comparison with a real value. Only for tags that libtiff returns as one 16-bit number: a wider
// one would overrun `v`.
std::uint16_t Tag16(TIFF* tif, ttag_t tag) {
  std::uint16_t v = 0;
  TIFFGetField(tif, tag, &v);
  return v;
}

TEST(PipelineTifWriter, EveryAcceptedCombinationDecodesInLibtiffToThePixelsSubmitted) {
  struct Combination {
    tColorDepth cd;
    int bits;
    CTIFWriter::tCompressionMode mode;
  };
  std::vector<Combination> combinations;
  // Counts through the modes by number, which relies on the enum running without gaps from eNone
  // to ePackbits; a mode added after ePackbits would not be tested until this bound moves.
  for (int m = CTIFWriter::eNone; m <= CTIFWriter::ePackbits; ++m) {
    const auto mode = static_cast<CTIFWriter::tCompressionMode>(m);
    combinations.push_back({eCDBlackWhite, 8, mode});
    // The three CCITT modes code black and white only. With the two skips the list has 6 black and
    // white, 9 other 8-bit and 4 other 16-bit combinations, 19 in all, and the loops below write
    // each in 4 variants: 76 files.
    if (m >= CTIFWriter::eHuffman && m <= CTIFWriter::eG4) continue;
    for (tColorDepth cd : {eCDGray, eCDColor, eCDIndexed}) combinations.push_back({cd, 8, mode});
    if (mode == CTIFWriter::ePackbits) continue;
    for (tColorDepth cd : {eCDGray, eCDColor}) combinations.push_back({cd, 16, mode});
  }
  TempDir dir;
  for (const Combination& c : combinations) {
    for (bool big : {false, true}) {
      for (bool mm : {false, true}) {
        SCOPED_TRACE(testing::Message() << "cd " << c.cd << " bits " << c.bits << " mode " << c.mode << " BigTIFF "
                                        << big << " MM " << mm);
        // The same name serves all variants, so each save also has to replace the file of the one
        // before.
        const std::string path = dir.File("combination.tif");
        CTIFWriter writer;
        writer.SetOptions(c.mode, big, nullptr, mm, c.bits);
        writer.SetFilePath(path.c_str());
        int code = 0;
        // 70 rows span at least two strips in every format (and a T.4 strip of 64 rows).
        const qx::testing::TiffPage page = WriteImage(writer, c.cd, c.bits, 1000, 70, 70, 7, &code);
        ASSERT_EQ(code, 0);
        std::string warnings;
        const auto pages = qx::testing::ReadTiffWithLibtiff(path, &warnings);
        ASSERT_EQ(pages.size(), 1u) << warnings;
        EXPECT_EQ(pages[0].lines, page.lines);

        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        // Ties the writer's two query methods to what was really stored, so a caller that asks
        // them gets the same numbers a reader of the file would.
        EXPECT_EQ(Tag16(tif, TIFFTAG_COMPRESSION), writer.GetCompressionCode());
        EXPECT_EQ(Tag16(tif, TIFFTAG_PHOTOMETRIC), writer.GetPhotometricInterpretation(c.cd));
        EXPECT_EQ(TIFFIsBigEndian(tif) != 0, mm);
        EXPECT_EQ(TIFFIsBigTIFF(tif) != 0, big);
        // Black and white is left out because it stores 1 bit per sample while the option stays at
        // 8.
        if (c.cd != eCDBlackWhite) {
          EXPECT_EQ(Tag16(tif, TIFFTAG_BITSPERSAMPLE), c.bits);
        }
        if (c.mode == CTIFWriter::eT4) {
          std::uint32_t options = 0;
          EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &options));
          // Bit 0 of the T.4 options means two-dimensional coding; equality with 1 also requires
          // that no other option bit is set.
          EXPECT_EQ(options, 1u);
        }
        if (c.cd == eCDColor && c.mode == CTIFWriter::eLZW) {
          EXPECT_EQ(Tag16(tif, TIFFTAG_PREDICTOR), 2);
        }
        float x = 0;
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x);
        EXPECT_FLOAT_EQ(x, 300.0f);
        TIFFClose(tif);
      }
    }
  }
}

// The entries of the first directory of a file: tag -> (count, the value field's bytes).
struct Entry {
  std::uint16_t type = 0;
  std::uint64_t count = 0;
  // 4 bytes in a classic file and 8 in BigTIFF. They hold the data itself when it fits and
  // otherwise its offset in the file, so a test must know which case it is looking at.
  Bytes value;
};
std::map<std::uint16_t, Entry> FirstDirectory(const Bytes& file, std::size_t* entries = nullptr) {
  // Byte 2 is the low byte of the version number: 42 for classic, 43 for BigTIFF. The offsets and
  // widths below all follow from this choice.
  const bool big = file[2] == 43;  // little-endian files only
  // Reads n bytes at `at` as a little-endian number, from the highest byte down. For the bytes 10
  // 27 (hex) v becomes 0x27 and then 0x2710, which is 10000.
  auto get = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | file[at + i];
    return v;
  };
  std::size_t at = big ? get(8, 8) : get(4, 4);
  const std::size_t n = big ? get(at, 8) : get(at, 2);
  // The count comes from the file and not from the size of the map, where two entries with the
  // same tag would merge into one.
  if (entries != nullptr) *entries = n;
  at += big ? 8 : 2;
  std::map<std::uint16_t, Entry> out;
  // An entry takes 2 + 2 + 4 + 4 = 12 bytes in a classic file (tag, type, count, value) and 2 + 2
  // + 8 + 8 = 20 in BigTIFF, so the value starts at byte 8 or 12 of the entry.
  for (std::size_t i = 0; i < n; ++i, at += big ? 20 : 12) {
    Entry& e = out[static_cast<std::uint16_t>(get(at, 2))];
    e.type = static_cast<std::uint16_t>(get(at + 2, 2));
    e.count = big ? get(at + 4, 8) : get(at + 4, 4);
    e.value.assign(file.begin() + static_cast<long>(at + (big ? 12 : 8)),
                   file.begin() + static_cast<long>(at + (big ? 20 : 12)));
  }
  return out;
}

TEST(PipelineTifWriter, LaysOutTheDirectoryAsItsCallersExpect) {
  TempDir dir;
  const std::string path = dir.File("layout.tif");
  struct Case {
    tColorDepth cd;
    int bits;
    CTIFWriter::tCompressionMode mode;
    int rows;
    std::size_t entries;
    std::uint32_t rowsPerStrip;
    std::uint32_t strips;
  };
  // A strip aims at 8192 bytes but has at least 16 rows. Black and white rows of 1000 pixels take
  // 125 bytes, giving 8192 / 125 = 65 rows, cut to 64 for T.4. The strips are the rows divided by
  // that, rounded up: 100 / 16 gives 7, 100 / 64 and 100 / 65 give 2.
  const Case cases[] = {
      {eCDGray, 8, CTIFWriter::eNone, 100, 11, 16, 7},           // 8192 / 1000 = 8 < 16
      {eCDColor, 16, CTIFWriter::eLZW, 100, 13, 16, 7},          // with the predictor
      {eCDBlackWhite, 8, CTIFWriter::eT4, 100, 11, 64, 2},        // 65 rounded down to 4s, T4Options
      {eCDBlackWhite, 8, CTIFWriter::eG4, 100, 11, 65, 2},        // T6Options
      {eCDGray, 8, CTIFWriter::eNone, 10, 11, 16, 1},             // one strip: tables in the entries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cd " << c.cd << " mode " << c.mode);
    CTIFWriter writer;
    writer.SetOptions(c.mode, false, nullptr, false, c.bits);
    writer.SetFilePath(path.c_str());
    int code = 0;
    WriteImage(writer, c.cd, c.bits, 1000, c.rows, c.rows, 3, &code);
    ASSERT_EQ(code, 0);
    std::size_t entries = 0;
    auto ifd = FirstDirectory(TempDir::ReadBytes(path), &entries);
    EXPECT_EQ(entries, c.entries);
    // Two bytes are enough, as the largest expected value is 65. 278 is RowsPerStrip, 273
    // StripOffsets and 279 StripByteCounts; the last two must have one element per strip.
    EXPECT_EQ(ifd[278].value[0] | ifd[278].value[1] << 8, static_cast<int>(c.rowsPerStrip));
    EXPECT_EQ(ifd[273].count, c.strips);
    EXPECT_EQ(ifd[279].count, c.strips);
    if (c.cd == eCDColor) {
      EXPECT_EQ(ifd[258].count, 3u);
      EXPECT_EQ(ifd[317].value[0], 2);
    }
    if (c.mode == CTIFWriter::eT4) {
      // count() is used because ifd[292] would insert an empty entry and make a missing tag look
      // present.
      EXPECT_EQ(ifd.count(292), 1u);
    }
    if (c.mode == CTIFWriter::eG4) {
      EXPECT_EQ(ifd.count(293), 1u);
    }
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::uint32_t length = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
    EXPECT_EQ(length, static_cast<std::uint32_t>(c.rows));
    if (c.strips == 1) {
      // A single strip's offset sits in the entry itself: right after the directory.
      const std::uint32_t offset = ifd[273].value[0] | ifd[273].value[1] << 8 | ifd[273].value[2] << 16;
      // With 11 entries the bound is 8 + 2 + 132 + 4 = 146: file header, entry count, entries, and
      // the offset of the next directory. An offset pointing to a table of offsets could not be
      // told from this alone, which is why the strip count is checked first.
      EXPECT_GT(offset, 8u + 2 + 12 * entries + 4);
    }
    TIFFClose(tif);
  }
}

TEST(PipelineTifWriter, ADescriptionStaysInItsEntryOnlyWhenItFitsWithItsZero) {
  TempDir dir;
  const std::string path = dir.File("text.tif");
  struct Case {
    const char* text;
    bool big;
    bool inEntry;
  };
  // The terminating zero counts. "ABC" needs 4 bytes and fills a classic value field, while "ABCD"
  // needs 5 and moves out; in BigTIFF the same step lies between 7 and 8 characters.
  const Case cases[] = {{"ABC", false, true}, {"ABCD", false, false}, {"ABCDEFG", true, true},
                        {"ABCDEFGH", true, false}, {"a longer description of the dump", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CTIFWriter writer;
    writer.SetOptions(CTIFWriter::eNone, c.big, c.text, false, 8);
    writer.SetFilePath(path.c_str());
    int code = 0;
    WriteImage(writer, eCDGray, 8, 20, 4, 4, 1, &code);
    ASSERT_EQ(code, 0);
    auto ifd = FirstDirectory(TempDir::ReadBytes(path));
    ASSERT_EQ(ifd.count(270), 1u);
    EXPECT_EQ(ifd[270].type, 2);
    EXPECT_EQ(ifd[270].count, std::strlen(c.text) + 1);
    const std::size_t bytes = std::strlen(c.text) + 1;
    // The size test comes first so that memcmp never reads past the value field. Comparing the
    // outcome with inEntry checks both directions: short texts must be in the field, long ones
    // must not.
    EXPECT_EQ(bytes <= ifd[270].value.size() && std::memcmp(ifd[270].value.data(), c.text, bytes) == 0, c.inEntry);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const char* read = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &read));
    // The string belongs to the open TIFF handle, so it has to be compared before TIFFClose.
    EXPECT_STREQ(read, c.text);
    TIFFClose(tif);
  }
}

TEST(PipelineTifWriter, EmbedsTheProfileOfItsReaderByteForByte) {
  TempDir dir;
  const std::string profilePath = dir.Write("scanner.icc", qx::testing::MakeIccProfile(560, "GRAY"));
  const std::string path = dir.File("icc.tif");
  CFileIccProfileReader profile;
  profile.SetFilePath(profilePath.c_str());
  CTIFWriter writer;
  writer.SetOptions(CTIFWriter::eLZW, false, nullptr, false, 8);
  writer.SetFilePath(path.c_str());
  // The writer keeps only the pointer, so `profile` must live until the Open inside WriteImage has
  // read it.
  writer.SetIccToEmbed(&profile);
  int code = 0;
  WriteImage(writer, eCDGray, 8, 64, 20, 20, 2, &code);
  ASSERT_EQ(code, 0);
  const std::string extracted = dir.File("extracted.icc");
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint32_t size = 0;
  void* data = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data));
  {
    // libtiff owns the profile data, so it is copied to a file before TIFFClose. The block closes
    // that file, and so flushes it, before cmp reads it.
    std::FILE* f = std::fopen(extracted.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  TIFFClose(tif);
  EXPECT_EQ(std::system(("cmp -s '" + profilePath + "' '" + extracted + "'").c_str()), 0);

  // A profile that does not open refuses the image; nothing takes the path.
  const std::string refused = dir.File("refused.tif");
  CFileIccProfileReader missing;
  missing.SetFilePath(dir.File("missing.icc").c_str());
  writer.SetIccToEmbed(&missing);
  writer.SetFilePath(refused.c_str());
  EXPECT_EQ(writer.Open(eCDGray, 10, 10, 300, nullptr, 0), kInvalidArguments);
  EXPECT_EQ(writer.GetLine(), nullptr);
  struct stat info {};
  // lstat must fail, meaning that no directory entry of that name exists at all, not even a link
  // that leads nowhere.
  EXPECT_NE(::lstat(refused.c_str(), &info), 0);
}

TEST(PipelineTifWriter, RefusesArgumentsItCannotWriteBeforeCreatingTheFile) {
  TempDir dir;
  const std::string path = dir.File("refused.tif");
  RGBQUAD palette[2] = {};
  struct Case {
    tColorDepth cd;
    int bits;
    int mode;
    RGBQUAD* palette;
    int paletteSize;
    int width;
  };
  const Case cases[] = {
      {eCDIndexed, 8, 0, nullptr, 0, 10},     // no palette
      {eCDColor, 8, 2, nullptr, 0, 10},       // colour with CCITT
      {eCDGray, 8, 4, nullptr, 0, 10},        // gray with CCITT
      {eCDGray, 12, 0, nullptr, 0, 10},       // bits per sample 12
      {eCDGray, 4, 0, nullptr, 0, 10},        // 4 bits: not coded as packed samples
      {eCDGray, 8, 0, palette, 2, 10},        // a palette for gray
      {eCDBlackWhite, 8, 0, palette, 2, 10},  // a palette for black and white
      {eCDGray, 16, 5, nullptr, 0, 10},       // 16-bit samples with PackBits
      {eCDIndexed, 16, 0, palette, 2, 10},    // 16-bit palette indexes
      {eCDGray, 8, 6, nullptr, 0, 10},        // a mode outside the table
      {eCDGray, 8, 0, nullptr, 0, 0},         // no width
      {static_cast<tColorDepth>(7), 8, 0, nullptr, 0, 10},
  };
  // All cases share one directory. Since each must leave it empty, a file left by one case would
  // also make the following ones fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cd " << c.cd << " bits " << c.bits << " mode " << c.mode);
    CTIFWriter writer;
    writer.SetOptions(static_cast<CTIFWriter::tCompressionMode>(c.mode), false, nullptr, false, c.bits);
    writer.SetFilePath(path.c_str());
    EXPECT_EQ(writer.Open(c.cd, c.width, 4, 300, c.palette, c.paletteSize), kInvalidArguments);
    EXPECT_EQ(writer.GetLine(), nullptr);
    // Close after a refused Open reports success, so a caller may close without tracking whether
    // Open worked.
    EXPECT_EQ(writer.Close(0), 0);
    // Looking at the whole directory, not just the path, also catches a temporary file under
    // another name.
    EXPECT_TRUE(dir.Names().empty());
  }
}

TEST(PipelineTifWriter, ImageLengthIsTheNumberOfLinesWritten) {
  TempDir dir;
  const std::string path = dir.File("short.tif");
  // 0 announces no height and 50 announces more rows than come. Both images get 20 rows, and the
  // stored length must be 20 either way.
  for (int height : {0, 50}) {
    CTIFWriter writer;
    writer.SetOptions(CTIFWriter::eLZW, false, nullptr, false, 8);
    writer.SetFilePath(path.c_str());
    int code = 0;
    const auto page = WriteImage(writer, eCDColor, 8, 30, height, 20, 4, &code);
    ASSERT_EQ(code, 0);
    const auto pages = qx::testing::ReadTiffWithLibtiff(path);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].header.length, 20);
    EXPECT_EQ(pages[0].lines, page.lines);
  }
  // Closed without a line: one strip of 0 bytes.
  CTIFWriter writer;
  writer.SetOptions(CTIFWriter::eNone, false, nullptr, false, 8);
  writer.SetFilePath(path.c_str());
  ASSERT_EQ(writer.Open(eCDGray, 30, 0, 300, nullptr, 0), 0);
  ASSERT_EQ(writer.Close(0), 0);
  auto ifd = FirstDirectory(TempDir::ReadBytes(path));
  EXPECT_EQ(ifd[273].count, 1u);
  EXPECT_EQ(ifd[279].count, 1u);
  // The value field itself is the byte count, since a single 4-byte number fits in it: four zero
  // bytes are a strip of length 0.
  EXPECT_EQ(ifd[279].value, Bytes(4, 0));
}

TEST(PipelineTifWriter, BigEndianFilesHoldBigEndianSamples) {
  TempDir dir;
  const std::string path = dir.File("mm.tif");
  CTIFWriter writer;
  writer.SetOptions(CTIFWriter::eNone, false, nullptr, true, 16);
  writer.SetFilePath(path.c_str());
  ASSERT_EQ(writer.Open(eCDGray, 2, 1, 300, nullptr, 0), 0);
  // Rows are handed over in the machine's own byte order. On a little-endian machine 0x1234 lies
  // in memory as 34 12 and must come out as 12 34, so the writer has to swap the bytes.
  const std::uint16_t samples[2] = {0x1234, 0xABCD};
  std::memcpy(writer.GetLine(), samples, 4);
  ASSERT_EQ(writer.SubmitLine(), 0);
  ASSERT_EQ(writer.Close(0), 0);
  const Bytes file = TempDir::ReadBytes(path);
  ASSERT_GE(file.size(), 4u);
  // Looks at the end of the file, where the only strip of this uncompressed image is expected: 2
  // pixels of 2 bytes make the last 4 bytes.
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{0x12, 0x34, 0xAB, 0xCD}));
  EXPECT_EQ(file[0], 'M');
}

// Multipage: pages 1 and 3 kept, 2 not (taken back by the next Open), 4 not (taken back at
// the end of the mode). The file equals one written with only pages 1 and 3.
TEST(PipelineTifWriter, MultipageKeepsMarkedPagesAndTakesTheOthersBack) {
  TempDir dir;
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    const std::string path = dir.File("pages.tif");
    const std::string expected = dir.File("expected.tif");
    CTIFWriter writer;
    writer.SetOptions(CTIFWriter::eLZW, big, nullptr, false, 8);
    writer.SetFilePath(path.c_str());
    writer.SetMultipageMode(true);
    int code = 0;
    const auto one = WriteImage(writer, eCDGray, 8, 40, 0, 30, 1, &code);
    ASSERT_EQ(code, 0);
    // Set after the Close of page 1 and before the next Open, the flag keeps page 1. The test
    // never sets it back to false, so opening page 2 has to clear it; otherwise page 2 would be
    // kept too.
    writer.AddPreviousPage() = true;
    // Page 2 holds 90 x 70 x 3 = 18900 bytes before compression against 50 x 20 = 1000 for page 3,
    // so writing page 3 in its place cannot cover it. Any remainder would show in the byte
    // comparison below.
    WriteImage(writer, eCDColor, 8, 90, 0, 70, 2, &code);  // longer than page 3
    ASSERT_EQ(code, 0);
    const auto three = WriteImage(writer, eCDGray, 8, 50, 0, 20, 3, &code);
    ASSERT_EQ(code, 0);
    writer.AddPreviousPage() = true;
    WriteImage(writer, eCDGray, 8, 50, 0, 20, 4, &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(writer.SetMultipageMode(false), 0);

    const auto pages = qx::testing::ReadTiffWithLibtiff(path);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].lines, one.lines);
    EXPECT_EQ(pages[1].lines, three.lines);

    // Writes pages 1 and 3 with the same sizes and seeds but without the dropped ones. Equal bytes
    // prove more than equal pixels: no gap, stale offset or leftover tail may remain.
    CTIFWriter reference;
    reference.SetOptions(CTIFWriter::eLZW, big, nullptr, false, 8);
    reference.SetFilePath(expected.c_str());
    reference.SetMultipageMode(true);
    WriteImage(reference, eCDGray, 8, 40, 0, 30, 1, &code);
    reference.AddPreviousPage() = true;
    WriteImage(reference, eCDGray, 8, 50, 0, 20, 3, &code);
    reference.AddPreviousPage() = true;
    ASSERT_EQ(reference.SetMultipageMode(false), 0);
    EXPECT_EQ(TempDir::ReadBytes(path), TempDir::ReadBytes(expected));
  }
  // A file whose only page was not kept is not saved: what was at the path stays.
  const std::string kept = dir.Write("old.tif", "old");
  CTIFWriter writer;
  writer.SetFilePath(kept.c_str());
  writer.SetMultipageMode(true);
  int code = 0;
  WriteImage(writer, eCDGray, 8, 40, 0, 3, 1, &code);
  ASSERT_EQ(code, 0);
  // Dropping the only page is not an error: the mode ends with 0 although no file was saved.
  EXPECT_EQ(writer.SetMultipageMode(false), 0);
  EXPECT_EQ(TempDir::Read(kept), "old");
}

TEST(PipelineTifWriter, AClassicFileStopsAtItsSizeLimit) {
  TempDir dir;
  const std::string path = dir.File("limit.tif");
  // Stands in for the 4 GiB limit so that the tests reach it with small files.
  constexpr std::int64_t kLimit = 20000;
  // Known in advance: an uncompressed image that cannot fit is refused at Open.
  {
    CTIFWriter writer;
    writer.SetFileSizeLimit(kLimit);
    writer.SetOptions(CTIFWriter::eNone, false, nullptr, false, 8);
    writer.SetFilePath(path.c_str());
    // 100 x 300 pixels are 30000 bytes of samples, already above 20000, so Open can refuse before
    // any file exists.
    EXPECT_EQ(writer.Open(eCDGray, 100, 300, 300, nullptr, 0), kExceedsLimit);
    EXPECT_TRUE(dir.Names().empty());
  }
  for (auto mode : {CTIFWriter::eNone, CTIFWriter::eLZW, CTIFWriter::ePackbits}) {
    SCOPED_TRACE(mode);
    CTIFWriter writer;
    writer.SetFileSizeLimit(kLimit);
    writer.SetOptions(mode, false, nullptr, false, 8);
    writer.SetFilePath(path.c_str());
    // Height 0 gives Open nothing to calculate with, so the limit has to be found while rows are
    // submitted.
    ASSERT_EQ(writer.Open(eCDGray, 100, 0, 300, nullptr, 0), 0);
    int lines = 0, code = 0;
    std::vector<Bytes> written;
    // The bound of 10000 rows only ends the loop if the limit never reports. Uncompressed, fewer
    // than 200 rows of 100 bytes can fit below 20000.
    for (; lines < 10000 && code == 0; ++lines) {
      Bytes line(qx::testing::PatternLine(lines, 5), qx::testing::PatternLine(lines, 5) + 100);
      std::memcpy(writer.GetLine(), line.data(), 100);
      code = writer.SubmitLine();
      // Stored even when SubmitLine has just failed, because the row that reaches the limit is
      // still part of the image and must be read back.
      written.push_back(line);
    }
    EXPECT_EQ(code, kExceedsLimit);
    ASSERT_EQ(writer.Close(0), 0);
    const auto pages = qx::testing::ReadTiffWithLibtiff(path);
    ASSERT_EQ(pages.size(), 1u);
    // The line that reached the limit stays in the file.
    EXPECT_EQ(pages[0].lines, written);
    // The directory and strip tables written by Close must fit below the limit too, so the writer
    // has to report the limit early enough to leave room for them.
    EXPECT_LT(static_cast<std::int64_t>(TempDir::ReadBytes(path).size()), kLimit);
  }
  // BigTIFF has no such limit.
  CTIFWriter writer;
  // The same limit is set, and the 30000 bytes of samples exceed it, so success shows that BigTIFF
  // ignores it.
  writer.SetFileSizeLimit(kLimit);
  writer.SetOptions(CTIFWriter::eNone, true, nullptr, false, 8);
  writer.SetFilePath(path.c_str());
  int code = 0;
  WriteImage(writer, eCDGray, 8, 100, 300, 300, 1, &code);
  EXPECT_EQ(code, 0);
}

TEST(PipelineTifWriter, AFullDiskFailsTheImageAndLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.Write("old.tif", "old");
  for (auto mode : {CTIFWriter::eNone, CTIFWriter::eLZW, CTIFWriter::eG4}) {
    SCOPED_TRACE(mode);
    CTIFWriter writer;
    writer.SetOptions(mode, false, nullptr, false, 8);
    writer.SetFilePath(path.c_str());
    int code = 0;
    {
      // A file size limit of 4096 bytes takes the place of a full disk. The block confines it to
      // the writing, so the checks afterwards run without it.
      qx::testing::ScopedFileSizeLimit limit(4096);
      WriteImage(writer, mode == CTIFWriter::eG4 ? eCDBlackWhite : eCDGray, 8, 2000, 0, 600, 9, &code);
      // A refused row (rather than the close) ends the image all the same.
      writer.Close(0);
    }
    // The failure shows at the first write, seek or flush that reaches the file.
    EXPECT_TRUE(code == kCantWrite || code == kCantSeek || code == static_cast<int>(0x804703F2u)) << std::hex << code;
    // The old content must survive, and the directory may hold nothing but that file, so the
    // failed image's temporary data has to be gone as well.
    EXPECT_EQ(TempDir::Read(path), "old");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"old.tif"});
  }
}

}  // namespace
