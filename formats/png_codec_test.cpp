// The PNG encoder and decoder against libpng, pngcheck and pngfix: files we write are
// checked and read back by libpng pixel for pixel; files libpng writes (every colour
// type and depth, interlaced or not, with ancillary chunks) are read by our decoder.

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats/png_decoder.h"
#include "formats/png_encoder.h"
#include "testing/icc_profile.h"
#include "testing/netpbm.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::TempDir;

// The form in which fixtures go into WriteWithLibpng and come back from ReadWithLibpng, so that
// both ends can be compared field by field. An empty palette or icc means the image has none;
// physX is in pixels per metre.
struct PngImage {
  std::uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  std::vector<Bytes> rows;  // as stored: packed, 16-bit samples big-endian
  std::vector<png_color> palette;
  png_uint_32 physX = 0;
  bool hasPhys = false;
  Bytes icc;
  std::string iccName;
};

// Gray (0) and palette (3) take the default of one sample. The table does not go through
// QX::png::SamplesPerPixel, so a mistake there cannot slip into the expected values.
int Channels(int colorType) {
  switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Adding 7 rounds up to whole bytes: 13 pixels of 1-bit gray give (13 + 7) / 8 = 2. The cast makes
// the product std::size_t from the first factor on.
std::size_t RowBytes(std::uint32_t width, int bitDepth, int colorType) {
  return (static_cast<std::size_t>(width) * bitDepth * Channels(colorType) + 7) / 8;
}

// Random rows with zero padding bits at the end of each row.
std::vector<Bytes> RandomRows(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType,
                              std::uint32_t seed, int paletteSize = 256) {
  // The standard fixes the sequence of mt19937 for a given seed, so a failing case can be repeated
  // with the same pixels.
  std::mt19937 rng(seed);
  const std::size_t bytes = RowBytes(width, bitDepth, colorType);
  // The zero fill is needed: samples under 8 bits are OR-ed into the row, and the unused bits at
  // its end have to stay 0.
  std::vector<Bytes> rows(height, Bytes(bytes));
  const std::uint32_t samples = width * Channels(colorType);
  for (auto& row : rows) {
    // Smooth rows with noise, so that the filters have something to choose between.
    int base = static_cast<int>(rng() % 256);
    for (std::uint32_t s = 0; s < samples; ++s) {
      // Moves by -3 to +3 and wraps within a byte: 254 + 3 = 257 becomes 1.
      base = (base + static_cast<int>(rng() % 7) - 3) & 0xFF;
      if (bitDepth == 16) {
        // Multiplying by 257 repeats the byte, 0xAB becoming 0xABAB, and the noise of up to 199
        // then disturbs mostly the low byte. The cast wraps sums beyond 65535.
        const std::uint16_t v = static_cast<std::uint16_t>(base * 257 + rng() % 200);
        row[2 * s] = static_cast<std::uint8_t>(v >> 8);
        row[2 * s + 1] = static_cast<std::uint8_t>(v);
      } else if (bitDepth == 8) {
        // Palette indexes are drawn below paletteSize, because an index without an entry would
        // make the image invalid.
        row[s] = static_cast<std::uint8_t>(colorType == 3 ? rng() % paletteSize : base);
      } else {
        // The smaller of the two limits holds for palettes: 4 bits with 2 entries give only the
        // indexes 0 and 1.
        const unsigned max = colorType == 3 ? std::min<unsigned>(paletteSize, 1u << bitDepth) : (1u << bitDepth);
        const unsigned v = rng() % max;
        const unsigned perByte = 8 / bitDepth;
        // PNG packs the leftmost pixel into the highest bits. At 2 bits, sample 1 is shifted by 8
        // - 2 * 2 = 4.
        row[s / perByte] |= static_cast<std::uint8_t>(v << (8 - bitDepth * (s % perByte + 1)));
      }
    }
  }
  return rows;
}

// Writes `image` with libpng, with the ancillary chunks our decoder has handlers for
// and a few it skips.
void WriteWithLibpng(const std::string& path, const PngImage& image) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A failing ASSERT returns from this helper alone; the calling test carries on.
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Made before the jump point: libpng's error jump must skip no destructor.
  std::vector<png_bytep> pointers;
  for (const auto& row : image.rows) pointers.push_back(const_cast<png_bytep>(row.data()));
  // An error in the libpng calls below jumps back here with a non-zero value, which fails the
  // assertion.
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, f);
  png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colorType, image.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (image.colorType == 3) {
    png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
    png_color_16 bg{};
    // Entry 0 exists in a palette of whatever size, so the background index is valid for each
    // palette fixture.
    bg.index = 0;
    png_set_bKGD(png, info, &bg);
  }
  if (image.hasPhys) png_set_pHYs(png, info, image.physX, image.physX, PNG_RESOLUTION_METER);
  // gAMA stores the value times 100,000, so this is 0.45455, about 1 / 2.2.
  png_set_gAMA_fixed(png, info, 45455);
  png_time time{2026, 12, 14, 12, 0, 0};
  png_set_tIME(png, info, &time);
  // Zero-filled so that the members not set below, such as the text length, hold 0.
  png_text text[2] = {};
  text[0].compression = PNG_TEXT_COMPRESSION_NONE;
  text[0].key = const_cast<char*>("Title");
  text[0].text = const_cast<char*>("fixture");
  text[1].compression = PNG_TEXT_COMPRESSION_zTXt;
  text[1].key = const_cast<char*>("Comment");
  text[1].text = const_cast<char*>("compressed text the decoder skips");
  png_set_text(png, info, text, 2);
  if (!image.icc.empty()) {
    png_set_iCCP(png, info, image.iccName.c_str(), 0, image.icc.data(), static_cast<png_uint_32>(image.icc.size()));
  }
  // The png_set_ calls have so far only filled info. The chunks that belong before the image data
  // go out here, so those calls have to come earlier.
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Reads a PNG with libpng in its stored layout.
bool ReadWithLibpng(const std::string& path, PngImage& image) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error in the libpng calls below comes back here with a non-zero value; the structures and
  // the file are released and the caller gets false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  // The identity transform neither unpacks small samples nor swaps bytes, so the rows arrive in
  // the layout PngImage describes.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.bitDepth = png_get_bit_depth(png, info);
  image.colorType = png_get_color_type(png, info);
  image.interlace = png_get_interlace_type(png, info);
  png_bytepp rows = png_get_rows(png, info);
  const std::size_t bytes = png_get_rowbytes(png, info);
  image.rows.clear();
  // libpng owns the rows and frees them with the read structure, so they are copied out first. The
  // same holds for the palette and the profile below.
  for (std::uint32_t y = 0; y < image.height; ++y) image.rows.emplace_back(rows[y], rows[y] + bytes);
  png_colorp palette = nullptr;
  int count = 0;
  if (png_get_PLTE(png, info, &palette, &count) != 0) image.palette.assign(palette, palette + count);
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  image.hasPhys = png_get_pHYs(png, info, &x, &y, &unit) != 0;
  image.physX = x;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0) {
    image.icc.assign(profile, profile + length);
    image.iccName = name;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // An empty vector still creates the file, with zero bytes; the "empty file" case of the chunk
  // rules depends on that.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::uint32_t BE32(const std::uint8_t* p) {
  // Widening each byte before the shift keeps a first byte of 0x80 or more from overflowing a
  // signed int.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

struct Chunk {
  std::string type;
  std::size_t offset;  // of the length field
  Bytes data;
  bool crcOk;
};

// Follows the length fields from offset 8, just behind the signature, which it does not check. A
// chunk that runs past the end of the file stops the walk without an error, so a cut file yields
// the complete chunks before the cut.
std::vector<Chunk> Chunks(const Bytes& file) {
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  // Length, type and CRC take 12 bytes, the least a chunk can occupy.
  while (at + 12 <= file.size()) {
    const std::uint32_t length = BE32(&file[at]);
    if (at + 12 + length > file.size()) break;
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
    c.offset = at;
    c.data.assign(file.begin() + at + 8, file.begin() + at + 8 + length);
    // The CRC covers type and data but not the length field, hence the start at +4 and the 4 extra
    // bytes.
    const uLong crc = crc32(0, &file[at + 4], 4 + length);
    c.crcOk = crc == BE32(&file[at + 8 + length]);
    chunks.push_back(c);
    at += 12 + length;
  }
  return chunks;
}

// A chunk of `type` with `data`: length, type, data and CRC.
Bytes MakeChunk(const std::string& type, const Bytes& data) {
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  Bytes chunk = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  const uLong crc = crc32(0, chunk.data() + 4, 4 + n);
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(std::uint8_t(crc >> s));
  return chunk;
}

// A chunk of `type` with `data` and its CRC, put before the first chunk of type `before`.
Bytes InsertChunk(const Bytes& file, const std::string& before, const std::string& type, const Bytes& data) {
  // The first match returns, so a later chunk of the same type is left where it is. MakeChunk
  // supplies a correct CRC, so a refusal of the result is not due to the checksum.
  for (const Chunk& c : Chunks(file)) {
    if (c.type != before) continue;
    const Bytes chunk = MakeChunk(type, data);
    Bytes out(file.begin(), file.begin() + c.offset);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), file.begin() + c.offset, file.end());
    return out;
  }
  // Without a chunk of type `before` the file comes back unchanged, and a test would then run on
  // the plain fixture.
  return file;
}

// The filter type byte of every row of a non-interlaced file we wrote.
std::vector<int> RowFilters(const Bytes& file, std::size_t rowBytes, std::uint32_t rows) {
  Bytes compressed;
  for (const Chunk& c : Chunks(file)) {
    // The IDAT chunks are slices of one zlib stream and cannot be inflated one by one, so they are
    // joined in file order.
    if (c.type == "IDAT") compressed.insert(compressed.end(), c.data.begin(), c.data.end());
  }
  // Each stored row has its filter byte in front, hence rowBytes + 1. The row count must not be
  // too small, because uncompress fails when the output does not fit.
  Bytes raw((rowBytes + 1) * rows);
  uLongf size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &size, compressed.data(), compressed.size()), Z_OK);
  std::vector<int> filters;
  for (std::uint32_t y = 0; y < rows; ++y) filters.push_back(raw[y * (rowBytes + 1)]);
  return filters;
}

// --- The encoder ---

struct WriterCase {
  CPNGWriterEx::tColorDepth kind;
  int level;
  int width;
};

class PngWriterOracle : public ::testing::TestWithParam<WriterCase> {};

// Writes 40 rows for one combination of kind, level and width, then judges the file three ways: by
// the outside tools, by the pixels libpng reads back, and by the chunks and filter bytes in the
// file itself.
TEST_P(PngWriterOracle, PngcheckPngfixAndLibpngAcceptWhatWeWrite) {
  const WriterCase c = GetParam();
  TempDir dir;
  const std::string path = dir.File("page.png");
  const int bitDepth = c.kind == CPNGWriterEx::eBW1 ? 1 : 8;
  const int colorType = c.kind == CPNGWriterEx::eRGB24 ? 2 : (c.kind == CPNGWriterEx::ePalette8 ? 3 : 0);
  const std::uint32_t height = 40;
  // The 16 keeps indexes within the 16 palette entries made below; it has no effect on the kinds
  // without a palette.
  const auto rows = RandomRows(c.width, height, bitDepth, colorType, 7, 16);
  std::vector<tagRGBTRIPLE> palette;
  for (int i = 0; i < 16; ++i) {
    palette.push_back({std::uint8_t(i * 3), std::uint8_t(i * 5), std::uint8_t(i * 11)});  // blue, green, red
  }
  CPNGWriterEx writer;
  writer.SetOptions(path.c_str(), c.level, nullptr);
  const bool indexed = c.kind == CPNGWriterEx::ePalette8;
  // The palette is handed over for ePalette8 alone, since a palette given with eBW1 is refused, as
  // RefusesBadArgumentsAndWritesNothing expects.
  ASSERT_EQ(writer.Open(c.kind, c.width, height, 300, indexed ? palette.data() : nullptr, indexed ? 16 : 0), 0);
  for (const auto& row : rows) ASSERT_EQ(writer.PutLine(row.data()), 0);
  ASSERT_EQ(writer.Close(), 0);

  // Both programs have to be installed for this test to pass. The quotes keep a path with spaces
  // in one argument.
  EXPECT_TRUE(qx::testing::RunCommand("pngcheck -v '" + path + "'"));
  EXPECT_TRUE(qx::testing::RunCommand("pngfix '" + path + "'"));
  PngImage read;
  ASSERT_TRUE(ReadWithLibpng(path, read));
  EXPECT_EQ(read.width, std::uint32_t(c.width));
  EXPECT_EQ(read.height, height);
  EXPECT_EQ(read.bitDepth, bitDepth);
  EXPECT_EQ(read.colorType, colorType);
  // libpng leaves the padding bits after the last pixel of a row undefined.
  if (bitDepth == 1 && c.width % 8 != 0) {
    // Clears the padding to match the zero bits RandomRows leaves. Width 37 has 5 pixels in its
    // last byte, so the mask is 0xFF << 3, cut to 0xF8.
    for (auto& row : read.rows) row.back() &= static_cast<std::uint8_t>(0xFF << (8 - c.width % 8));
  }
  EXPECT_EQ(read.rows, rows);
  EXPECT_TRUE(read.hasPhys);
  // 300 pixels per inch divided by 0.0254 metres per inch is 11811.02.
  EXPECT_EQ(read.physX, 11811u);
  if (indexed) {
    ASSERT_EQ(read.palette.size(), 16u);
    for (int i = 0; i < 16; ++i) {
      // The source palette lists blue first while libpng names its members, so comparing by colour
      // name would expose swapped red and blue.
      EXPECT_EQ(read.palette[i].red, palette[i].rgbtRed);
      EXPECT_EQ(read.palette[i].green, palette[i].rgbtGreen);
      EXPECT_EQ(read.palette[i].blue, palette[i].rgbtBlue);
    }
  }
  // Every IDAT but the last holds 8,192 bytes.
  const auto chunks = Chunks(TempDir::ReadBytes(path));
  std::vector<std::size_t> idat;
  for (const Chunk& ch : chunks) {
    if (ch.type == "IDAT") idat.push_back(ch.data.size());
  }
  ASSERT_FALSE(idat.empty());
  for (std::size_t i = 0; i + 1 < idat.size(); ++i) EXPECT_EQ(idat[i], 8192u);
  EXPECT_GT(idat.back(), 0u);
  EXPECT_LE(idat.back(), 8192u);
  std::vector<std::string> order;
  for (const Chunk& ch : chunks) order.push_back(ch.type);
  EXPECT_EQ(order.front(), "IHDR");
  // pHYs comes second for the indexed kind too, which puts PLTE behind it.
  EXPECT_EQ(order[1], "pHYs");
  EXPECT_EQ(order.back(), "IEND");
  // Filtering only for 8-bit gray and RGB at a level above 0.
  const auto filters = RowFilters(TempDir::ReadBytes(path), RowBytes(c.width, bitDepth, colorType), height);
  // Level -1 falls on the unfiltered side of this condition, together with the 1-bit and palette
  // kinds at whatever level.
  const bool filtered = c.level > 0 && (c.kind == CPNGWriterEx::eGray8 || c.kind == CPNGWriterEx::eRGB24);
  int nonNone = 0;
  for (int f : filters) nonNone += f != 0;
  if (filtered) {
    // One filtered row is enough, because None may still be the cheapest choice for some rows.
    EXPECT_GT(nonNone, 0);
  } else {
    EXPECT_EQ(nonNone, 0);
  }
}

// Four kinds, four levels and three widths make 48 cases. Width 1 is the smallest row, 37 leaves a
// partly filled byte at 1 bit, and 700 in RGB gives 40 * 2,100 = 84,000 bytes of samples whose
// random steps do not fit into a single IDAT of 8,192 bytes.
std::vector<WriterCase> WriterCases() {
  std::vector<WriterCase> cases;
  for (auto kind : {CPNGWriterEx::eBW1, CPNGWriterEx::eGray8, CPNGWriterEx::eRGB24, CPNGWriterEx::ePalette8}) {
    for (int level : {-1, 1, 6, 9}) {
      for (int width : {1, 37, 700}) cases.push_back({kind, level, width});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(KindsLevelsWidths, PngWriterOracle, ::testing::ValuesIn(WriterCases()),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the minus sign of level -1 has to be replaced by a word.
                           return "kind" + std::to_string(info.param.kind) + "_level" +
                                  (info.param.level < 0 ? std::string("Default") : std::to_string(info.param.level)) +
                                  "_width" + std::to_string(info.param.width);
                         });

// The exact quotients by 0.0254 are 7874.02, 11811.02 and 23622.05.
TEST(PngWriter, PhysHoldsPixelsPerMetreRounded) {
  EXPECT_EQ(CPNGWriter::PixelsPerMetre(200), 7874u);
  EXPECT_EQ(CPNGWriter::PixelsPerMetre(300), 11811u);
  EXPECT_EQ(CPNGWriter::PixelsPerMetre(600), 23622u);
}

// The height is declared as 0 or as 10, yet seven lines follow. The true height is known only
// after the last line, so the header has to be corrected afterwards, and its CRC along with it.
TEST(PngWriter, PageEndingEarlyGetsItsRealHeightAndAValidCrc) {
  TempDir dir;
  for (int declared : {0, 10}) {
    const std::string path = dir.File("short" + std::to_string(declared) + ".png");
    CPNGWriterEx writer;
    writer.SetOptions(path.c_str(), 6, "");
    ASSERT_EQ(writer.Open(CPNGWriterEx::eGray8, 20, declared, 200, nullptr, 0), 0);
    const auto rows = RandomRows(20, 7, 8, 0, 3);
    for (const auto& row : rows) ASSERT_EQ(writer.PutLine(row.data()), 0);
    ASSERT_EQ(writer.Close(), 0);
    EXPECT_TRUE(qx::testing::RunCommand("pngcheck -q '" + path + "'"));
    PngImage read;
    ASSERT_TRUE(ReadWithLibpng(path, read));
    EXPECT_EQ(read.height, 7u);
    EXPECT_EQ(read.rows, rows);
    const auto chunks = Chunks(TempDir::ReadBytes(path));
    EXPECT_TRUE(chunks[0].crcOk);
  }
}

TEST(PngWriter, PageWithAllDeclaredLinesKeepsItsFirstHeader) {
  TempDir dir;
  const std::string path = dir.File("full.png");
  CPNGWriterEx writer;
  writer.SetOptions(path.c_str(), 6, nullptr);
  ASSERT_EQ(writer.Open(CPNGWriterEx::eGray8, 8, 3, 200, nullptr, 0), 0);
  const auto rows = RandomRows(8, 3, 8, 0, 4);
  for (const auto& row : rows) ASSERT_EQ(writer.PutLine(row.data()), 0);
  ASSERT_EQ(writer.Close(), 0);
  const auto chunks = Chunks(TempDir::ReadBytes(path));
  // Bytes 4 to 7 of the IHDR data hold the height, behind the four bytes of the width.
  EXPECT_EQ(BE32(&chunks[0].data[4]), 3u);
}

TEST(PngWriter, FilterChoiceKeepsNoneOnTiesAndTakesTheCheapest) {
  TempDir dir;
  const std::string path = dir.File("filters.png");
  CPNGWriter writer;
  ASSERT_EQ(writer.Open(path.c_str(), 64, 3, 8, 0, 0, 200, 6, nullptr, nullptr, 0), 0);
  Bytes zeros(64, 0);
  ASSERT_EQ(writer.PutScanline(zeros.data()), 0);  // every filter costs 0: None stays
  EXPECT_EQ(writer.LastFilter(), 0);
  Bytes ramp(64);
  for (int i = 0; i < 64; ++i) ramp[i] = std::uint8_t(100 + i);  // Sub gives 1s
  // Summing the differences, Sub costs 100 + 63 * 1 = 163. Over a row of zeros Paeth also predicts
  // the left neighbour and costs the same 163, so expecting type 1 checks that the lower type wins
  // this tie.
  ASSERT_EQ(writer.PutScanline(ramp.data()), 0);
  EXPECT_EQ(writer.LastFilter(), 1);
  // Paeth predicts the byte above here as well and reaches 0 too, so type 2 is again the lower one
  // of a tie.
  ASSERT_EQ(writer.PutScanline(ramp.data()), 0);  // same as the line above: Up gives 0s
  EXPECT_EQ(writer.LastFilter(), 2);
  ASSERT_EQ(writer.Close(), 0);
  PngImage read;
  ASSERT_TRUE(ReadWithLibpng(path, read));
  EXPECT_EQ(read.rows, (std::vector<Bytes>{zeros, ramp, ramp}));
}

// The table covers a palette where none belongs, a missing, empty or oversized palette (257
// entries, one more than 8-bit indexes can address), a kind of 4, a width of 0, and a width whose
// RGB row needs 6,442,450,941 bytes, more than 32 bits can count. Each one is expected to give
// 200.
TEST(PngWriter, RefusesBadArgumentsAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.File("refused.png");
  tagRGBTRIPLE palette[2] = {};
  struct Case {
    // A plain int, so that the table can hold the value 4; it is cast to the enumeration at the
    // call.
    int kind;
    const tagRGBTRIPLE* palette;
    int count;
    int width;
  } cases[] = {
      {CPNGWriterEx::eBW1, palette, 2, 10},     {CPNGWriterEx::ePalette8, nullptr, 0, 10},
      {CPNGWriterEx::ePalette8, palette, 0, 10}, {CPNGWriterEx::ePalette8, palette, 257, 10},
      {4, nullptr, 0, 10},                      {CPNGWriterEx::eGray8, nullptr, 0, 0},
      {CPNGWriterEx::eRGB24, nullptr, 0, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    CPNGWriterEx writer;
    writer.SetOptions(path.c_str(), 6, nullptr);
    EXPECT_EQ(writer.Open(static_cast<CPNGWriterEx::tColorDepth>(c.kind), c.width, 10, 200, c.palette, c.count), 200);
    // The cases share one path, so this also proves that the arguments are checked before the file
    // is created.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(PngWriter, FileThatCannotBeCreatedIs201AndProfileThatCannotBeOpened204) {
  TempDir dir;
  CPNGWriterEx writer;
  writer.SetOptions(dir.File("no/such/folder.png").c_str(), 6, nullptr);
  EXPECT_EQ(writer.Open(CPNGWriterEx::eGray8, 10, 10, 200, nullptr, 0), 201);
  // Close is expected to succeed after a creation that failed, and the same writer is then set up
  // again for the second half.
  EXPECT_EQ(writer.Close(), 0);
  writer.SetOptions(dir.File("a.png").c_str(), 6, dir.File("missing.icc").c_str());
  EXPECT_EQ(writer.Open(CPNGWriterEx::eGray8, 10, 10, 200, nullptr, 0), 204);
  // Unlike after 201, Close must report an error once Open has failed on the profile.
  EXPECT_NE(writer.Close(), 0);
}

TEST(PngWriter, EmbedsTheProfileAsICCP) {
  TempDir dir;
  const std::string text = qx::testing::MakeIccProfile(5000);
  const Bytes profile(text.begin(), text.end());
  const std::string iccPath = dir.Write("p.icc", text);
  const std::string path = dir.File("icc.png");
  CPNGWriterEx writer;
  writer.SetOptions(path.c_str(), 9, iccPath.c_str());
  ASSERT_EQ(writer.Open(CPNGWriterEx::eRGB24, 5, 2, 200, nullptr, 0), 0);
  const auto rows = RandomRows(5, 2, 8, 2, 1);
  for (const auto& row : rows) ASSERT_EQ(writer.PutLine(row.data()), 0);
  ASSERT_EQ(writer.Close(), 0);
  PngImage read;
  ASSERT_TRUE(ReadWithLibpng(path, read));
  EXPECT_EQ(read.iccName, "ICC Profile");
  // libpng returns the profile inflated, so equality covers the writer's compression as well as
  // the bytes it read from the file.
  EXPECT_EQ(read.icc, profile);
  EXPECT_EQ(read.rows, rows);
}

// --- The decoder ---

struct ReaderCase {
  int colorType;
  int bitDepth;
  int interlace;
};

// What the decoder must deliver for a source row, by the six output formats.
Bytes ExpectedOutput(const Bytes& row, std::uint32_t width, int bitDepth, int colorType) {
  Bytes out;
  const std::uint32_t channels = Channels(colorType);
  // Counts samples across the row, not pixels. At 2 bits, sample 5 lies in byte 1 and is shifted
  // down by 8 - 2 * 2 = 4.
  auto sample = [&](std::uint32_t s) -> unsigned {
    if (bitDepth == 16) return (unsigned(row[2 * s]) << 8) | row[2 * s + 1];
    if (bitDepth == 8) return row[s];
    const unsigned perByte = 8 / bitDepth;
    return (row[s / perByte] >> (8 - bitDepth * (s % perByte + 1))) & ((1u << bitDepth) - 1);
  };
  auto to8 = [&](unsigned v) -> std::uint8_t {
    // Adding half the divisor rounds to the nearest value: 0x8000 gives (8,355,840 + 32,768) /
    // 65,535 = 128.
    if (bitDepth == 16) return std::uint8_t((v * 255 + 32768) / 65535);
    // Palette indexes stay unscaled at each depth, because a scaled index would point to a
    // different colour.
    if (colorType == 3 || bitDepth == 8) return std::uint8_t(v);
    // The factors stretch the largest sample to full white: 3 * 85 and 15 * 17 are both 255.
    return std::uint8_t(v * (bitDepth == 2 ? 85 : 17));
  };
  // One-bit gray is delivered packed, so the stored row is already the expected output.
  if (colorType == 0 && bitDepth == 1) return row;
  // Alpha is dropped without blending: gray with alpha keeps one sample of two, RGBA three of
  // four.
  const std::uint32_t kept = colorType == 4 ? 1 : (colorType == 6 ? 3 : channels);
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::uint32_t c = 0; c < kept; ++c) out.push_back(to8(sample(x * channels + c)));
  }
  return out;
}

class PngReaderOracle : public ::testing::TestWithParam<ReaderCase> {};

// Each fixture is written by libpng and read by our decoder, first its size, format and palette,
// then line by line. Interlaced fixtures have to deliver the same lines, top to bottom, as the
// others.
TEST_P(PngReaderOracle, ReadsWhatLibpngWrites) {
  const ReaderCase c = GetParam();
  TempDir dir;
  // Small sizes leave some interlace passes empty: the second pass starts at column 4, so widths 1
  // and 3 have no pixel in it. Widths 13 and 61 end in a partly filled byte at depths below 8.
  for (std::uint32_t width : {1u, 3u, 13u, 61u}) {
    for (std::uint32_t height : {1u, 5u, 19u}) {
      PngImage image;
      image.width = width;
      image.height = height;
      image.bitDepth = c.bitDepth;
      image.colorType = c.colorType;
      image.interlace = c.interlace;
      image.hasPhys = true;
      image.physX = 11811;
      if (c.colorType == 3) {
        // Fills the palette to 2 to the power of the depth, so that whatever index RandomRows
        // draws has an entry. Entry 1 is (1, 254, 7), the value tested further down.
        for (int i = 0; i < (1 << c.bitDepth); ++i) image.palette.push_back({std::uint8_t(i), std::uint8_t(255 - i), 7});
      }
      image.rows = RandomRows(width, height, c.bitDepth, c.colorType, width * 31 + height);
      const std::string path = dir.File("fixture.png");
      WriteWithLibpng(path, image);

      CPNGReaderEx reader;
      ASSERT_EQ(reader.OpenImage(path.c_str(), nullptr), 0);
      CPNGReaderEx::TypeImageSize size{};
      ASSERT_EQ(reader.GetImageSize(&size), 0);
      EXPECT_EQ(size.width, width);
      EXPECT_EQ(size.height, height);
      EXPECT_EQ(size.dpi, 300u);
      // Format 0 is packed 1-bit gray, 1 is 8-bit gray, 2 is RGB and 3 is palette indexes. Gray
      // with alpha counts as 1 and RGBA as 2, since the alpha is gone.
      const std::uint32_t expectedFormat =
          c.colorType == 0 ? (c.bitDepth == 1 ? 0u : 1u) : c.colorType == 2 || c.colorType == 6 ? 2u
                                                          : c.colorType == 3                     ? 3u
                                                                                                 : 1u;
      EXPECT_EQ(size.format, expectedFormat);
      if (c.colorType == 3) {
        EXPECT_EQ(size.paletteCount, image.palette.size());
        unsigned char r = 0, g = 0, b = 0;
        ASSERT_EQ(reader.GetPaletteEntry(1, &r, &g, &b), 0);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(g, 254);
        EXPECT_EQ(b, 7);
        // The index equal to the entry count is the first one outside the palette and has to be
        // refused with 1.
        EXPECT_EQ(reader.GetPaletteEntry(int(image.palette.size()), &r, &g, &b), 1);
      }
      const std::size_t outBytes = (std::size_t(width) * CPNGReaderEx::FormatBits(size.format) + 7) / 8;
      Bytes line(outBytes);
      for (std::uint32_t y = 0; y < height; ++y) {
        ASSERT_EQ(reader.GetLine(line.data()), 0) << "line " << y;
        ASSERT_EQ(line, ExpectedOutput(image.rows[y], width, c.bitDepth, c.colorType))
            << "width " << width << " height " << height << " line " << y;
      }
      EXPECT_EQ(reader.CloseImage(), 0);
    }
  }
}

// The 15 pairs are the combinations of colour type and depth that PNG permits; with and without
// interlacing they make 30 cases.
std::vector<ReaderCase> ReaderCases() {
  std::vector<ReaderCase> cases;
  const std::pair<int, std::vector<int>> depths[] = {
      {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const auto& [type, list] : depths) {
    for (int depth : list) {
      for (int interlace : {0, 1}) cases.push_back({type, depth, interlace});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndDepth, PngReaderOracle, ::testing::ValuesIn(ReaderCases()),
                         [](const auto& info) {
                           return "type" + std::to_string(info.param.colorType) + "_depth" +
                                  std::to_string(info.param.bitDepth) +
                                  (info.param.interlace ? "_interlaced" : "_progressive");
                         });

// Leaves hasPhys false and icc empty, so a test that wants a resolution or a profile sets it
// itself, and one that inserts a pHYs chunk starts from a file without one.
PngImage SmallGray(int bitDepth = 8) {
  PngImage image;
  image.width = 4;
  image.height = 2;
  image.bitDepth = bitDepth;
  image.colorType = 0;
  image.rows = RandomRows(4, 2, bitDepth, 0, 5);
  return image;
}

// Returns the result of opening alone. No line is fetched, so the tests using it see what
// OpenImage itself reports.
int OpenCode(const std::string& path) {
  CPNGReaderEx reader;
  return reader.OpenImage(path.c_str(), nullptr);
}

// The expected codes separate three failures: 100 for a file that cannot be opened, 101 for
// content that breaks the format's rules, and 102 for a file that ends too early.
TEST(PngReader, ChunkOrderAndCrcRules) {
  TempDir dir;
  const std::string base = dir.File("base.png");
  PngImage image = SmallGray();
  WriteWithLibpng(base, image);
  const Bytes file = TempDir::ReadBytes(base);

  struct Case {
    const char* name;
    Bytes bytes;
    int code;
  };
  Bytes badCrc = file;
  for (const Chunk& c : Chunks(file)) {
    if (c.type == "tEXt") {
      // Offset + 8 is the first data byte, behind length and type. The stored CRC is left alone
      // and no longer matches, so even a text chunk the image does not need has to pass its check.
      badCrc[c.offset + 8] ^= 0x01;
      break;
    }
  }
  PngImage paletteImage;
  paletteImage.width = 4;
  paletteImage.height = 2;
  paletteImage.bitDepth = 8;
  paletteImage.colorType = 3;
  paletteImage.palette = {{1, 2, 3}, {4, 5, 6}};
  paletteImage.rows = RandomRows(4, 2, 8, 3, 5, 2);
  const std::string palettePath = dir.File("palette.png");
  WriteWithLibpng(palettePath, paletteImage);
  const Bytes paletteFile = TempDir::ReadBytes(palettePath);
  // Three bytes form one valid entry, so the inserted PLTE is refused for being the second, not
  // for its length.
  const Bytes plte = {9, 9, 9};
  // A capital first letter marks a chunk as critical, which is why "QXAB" is refused while "ruSt"
  // is skipped. Two pHYs chunks are inserted because the base file has none; they have the proper
  // 9 bytes, the wrong-length case has 8. The cut after 12 bytes leaves the signature and the
  // first length field.
  const Case cases[] = {
      {"bad crc", badCrc, 101},
      {"private lowercase chunk", InsertChunk(file, "IDAT", "ruSt", {1, 2}), 0},
      {"unknown critical chunk", InsertChunk(file, "IDAT", "QXAB", {1, 2}), 101},
      {"type with a digit", InsertChunk(file, "IDAT", "ab1d", {1, 2}), 101},
      {"second PLTE", InsertChunk(paletteFile, "IDAT", "PLTE", plte), 101},
      {"gAMA after PLTE is skipped", InsertChunk(paletteFile, "IDAT", "gAMA", {0, 0, 0, 1}), 0},
      {"second pHYs before PLTE", InsertChunk(InsertChunk(file, "IDAT", "pHYs", Bytes(9)), "IDAT", "pHYs", Bytes(9)),
       101},
      {"pHYs of wrong length", InsertChunk(file, "IDAT", "pHYs", Bytes(8)), 101},
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}, 101},
      {"empty file", Bytes{}, 102},
      {"cut after the signature", Bytes(file.begin(), file.begin() + 12), 102},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("case.png");
    WriteFile(path, c.bytes);
    EXPECT_EQ(OpenCode(path), c.code) << c.name;
  }
  EXPECT_EQ(OpenCode(dir.File("missing.png")), 100);
}

// By (v * 255 + 32768) / 65535 the samples 0xFFFF, 0x8000 and 0x0001 become 255, 128 and 0. The
// middle value tells scaling from clipping.
TEST(PngReader, SixteenBitGrayScalesToEightBits) {
  TempDir dir;
  PngImage image;
  image.width = 3;
  image.height = 1;
  image.bitDepth = 16;
  image.colorType = 0;
  image.rows = {{0xFF, 0xFF, 0x80, 0x00, 0x00, 0x01}};
  const std::string path = dir.File("g16.png");
  WriteWithLibpng(path, image);
  CPNGReaderEx reader;
  ASSERT_EQ(reader.OpenImage(path.c_str(), nullptr), 0);
  Bytes line(3);
  ASSERT_EQ(reader.GetLine(line.data()), 0);
  EXPECT_EQ(line, (Bytes{255, 128, 0}));
}

TEST(PngReader, ResolutionFromPhysIgnoresTheUnit) {
  TempDir dir;
  // 11811 * 0.0254 is 299.9994 and 7874 * 0.0254 is 199.9996, so the decoder has to round; cutting
  // off the fraction would give 299 and 199.
  for (auto [ppm, dpi] : {std::pair{11811u, 300u}, std::pair{7874u, 200u}}) {
    PngImage image = SmallGray();
    image.hasPhys = true;
    image.physX = ppm;
    const std::string path = dir.File("dpi.png");
    WriteWithLibpng(path, image);
    CPNGReaderEx reader;
    ASSERT_EQ(reader.OpenImage(path.c_str(), nullptr), 0);
    CPNGReaderEx::TypeImageSize size{};
    reader.GetImageSize(&size);
    EXPECT_EQ(size.dpi, dpi);
  }
  PngImage image = SmallGray();
  const std::string path = dir.File("nodpi.png");
  WriteWithLibpng(path, image);
  CPNGReaderEx reader;
  ASSERT_EQ(reader.OpenImage(path.c_str(), nullptr), 0);
  CPNGReaderEx::TypeImageSize size{};
  reader.GetImageSize(&size);
  // A file without pHYs reports 0, which callers have to take as resolution not given.
  EXPECT_EQ(size.dpi, 0u);
}

TEST(PngReader, ExtractsTheEmbeddedProfileByteForByte) {
  TempDir dir;
  PngImage image = SmallGray();
  // The profile is made with "GRAY" to suit the gray image, as libpng compares a profile's colour
  // space with the colour type.
  const std::string profile = qx::testing::MakeIccProfile(3000, "GRAY");
  image.icc.assign(profile.begin(), profile.end());
  image.iccName = "scanner profile";
  const std::string path = dir.File("icc.png");
  WriteWithLibpng(path, image);
  const std::string out = dir.File("out.icc");
  CPNGReaderEx reader;
  ASSERT_EQ(reader.OpenImage(path.c_str(), out.c_str()), 0);
  EXPECT_STREQ(reader.Base().m_iccName, "scanner profile");
  EXPECT_EQ(TempDir::ReadBytes(out), image.icc);
  Bytes line(4);
  ASSERT_EQ(reader.GetLine(line.data()), 0);  // the image data still inflates after the profile
  EXPECT_EQ(line, image.rows[0]);
  EXPECT_EQ(reader.CloseImage(), 0);
  EXPECT_EQ(OpenCode(path), 0);  // no path: nothing extracted
  CPNGReaderEx refused;
  // When the profile's target file cannot be created, opening the image fails with its own code,
  // 104.
  EXPECT_EQ(refused.OpenImage(path.c_str(), dir.File("no/folder.icc").c_str()), 104);
}

TEST(PngReader, HostileSizesFailBeforeAnythingIsAllocated) {
  TempDir dir;
  PngImage image = SmallGray();
  const std::string base = dir.File("base.png");
  WriteWithLibpng(base, image);
  const Bytes file = TempDir::ReadBytes(base);

  // A chunk that claims 2 GB of data the file does not hold.
  Bytes hugeChunk = InsertChunk(file, "IDAT", "ruSt", {});
  // Index 1 is the chunk right behind IHDR. Setting the two high bytes of its length to 0x7FFF
  // makes it claim at least 2,147,418,112 bytes.
  const std::size_t at = Chunks(hugeChunk)[1].offset;
  hugeChunk[at] = 0x7F;
  hugeChunk[at + 1] = 0xFF;
  const std::string path = dir.File("hostile.png");
  WriteFile(path, hugeChunk);
  EXPECT_EQ(OpenCode(path), 102);

  // The file with its 13 header bytes replaced and the header's CRC made right.
  auto withHeader = [&file](const Bytes& ihdr) {
    Bytes patched = file;
    std::copy(ihdr.begin(), ihdr.end(), patched.begin() + 16);
    // The header data starts at 16, after 8 signature, 4 length and 4 type bytes. The CRC runs
    // over type and data, 17 bytes from 12, and is stored at 29. It has to be right, or the file
    // would be refused for its checksum before its size counts.
    const uLong crc = crc32(0, &patched[12], 17);
    for (int i = 0; i < 4; ++i) patched[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
    return patched;
  };

  // A header whose line cannot fit the chain's 32-bit sizes.
  WriteFile(path, withHeader({0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 16, 6, 0, 0, 0}));
  // 0x7FFFFFFF pixels of 16-bit RGBA take 8 bytes each, 17,179,869,176 bytes for one line.
  EXPECT_EQ(OpenCode(path), 101);

  // A line of 100 MB that a file of a few hundred bytes cannot inflate to.
  WriteFile(path, withHeader({0x05, 0xF5, 0xE1, 0x00, 0, 0, 0, 1, 8, 0, 0, 0, 0}));
  // Deflate expands by a factor of about 1,032 at most, so a few hundred bytes fall far short of
  // the 100,000,000 the width asks for.
  EXPECT_EQ(OpenCode(path), 102);
}

TEST(PngReader, TruncatedImageDataFailsWithoutCrash) {
  TempDir dir;
  PngImage image;
  image.width = 300;
  image.height = 200;
  image.bitDepth = 8;
  image.colorType = 2;
  image.rows = RandomRows(300, 200, 8, 2, 11);
  for (int interlace : {0, 1}) {
    image.interlace = interlace;
    const std::string base = dir.File("big.png");
    WriteWithLibpng(base, image);
    Bytes file = TempDir::ReadBytes(base);
    // Half the file still holds the complete header, so OpenImage is expected to succeed and the
    // loss to show only while lines are fetched, with or without interlacing.
    file.resize(file.size() / 2);
    const std::string path = dir.File("cut.png");
    WriteFile(path, file);
    CPNGReaderEx reader;
    ASSERT_EQ(reader.OpenImage(path.c_str(), nullptr), 0);
    Bytes line(900);
    int rc = 0;
    // Stops at the first error. If all 200 lines came back without one, rc would stay 0 and the
    // check below would fail.
    for (int y = 0; y < 200 && rc == 0; ++y) rc = reader.GetLine(line.data());
    EXPECT_NE(rc, 0);
    reader.CloseImage();
  }
}

// A 4 x 4 gray file whose zlib stream ends after two lines, with stray bytes behind it
// in the same IDAT chunk: the third line is a format error, not an endless wait for
// data the ended stream will never give.
TEST(PngReader, StreamEndingBeforeTheLastLineWithBytesBehindItFails) {
  TempDir dir;
  const Bytes rows = {0, 1, 2, 3, 4, 0, 5, 6, 7, 8};  // two lines, filter type 0
  Bytes deflated(compressBound(rows.size()));
  uLongf size = deflated.size();
  ASSERT_EQ(compress(deflated.data(), &size, rows.data(), rows.size()), Z_OK);
  // compressBound gives the worst-case size; the buffer is cut to the real one so that the stray
  // bytes follow the end of the stream directly.
  deflated.resize(size);
  deflated.insert(deflated.end(), {'s', 't', 'r', 'a', 'y', 0, 0, 0});
  Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // MakeChunk computes the CRC over the stray bytes too, so the chunk itself is valid and the
  // failure can only come from the image data.
  for (const Bytes& chunk : {MakeChunk("IHDR", {0, 0, 0, 4, 0, 0, 0, 4, 8, 0, 0, 0, 0}), MakeChunk("IDAT", deflated),
                             MakeChunk("IEND", {})}) {
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  const std::string path = dir.File("early_end.png");
  WriteFile(path, file);
  CPNGReaderEx reader;
  ASSERT_EQ(reader.OpenImage(path.c_str(), nullptr), 0);
  Bytes line(4);
  EXPECT_EQ(reader.GetLine(line.data()), 0);
  EXPECT_EQ(line, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(reader.GetLine(line.data()), 0);
  EXPECT_EQ(reader.GetLine(line.data()), CPNGReaderBase::eFormatError);
  reader.CloseImage();
}

// Opens with height 0 and writes 45 lines, so the reader must find the height filled in
// afterwards. The 600 dpi pass through 23622 pixels per metre and have to round back to 600.
TEST(PngCodec, RoundTripThroughOurOwnWriterAndReader) {
  TempDir dir;
  const std::string path = dir.File("round.png");
  CPNGWriterEx writer;
  writer.SetOptions(path.c_str(), 6, nullptr);
  ASSERT_EQ(writer.Open(CPNGWriterEx::eRGB24, 123, 0, 600, nullptr, 0), 0);
  const auto rows = RandomRows(123, 45, 8, 2, 12);
  for (const auto& row : rows) ASSERT_EQ(writer.PutLine(row.data()), 0);
  ASSERT_EQ(writer.Close(), 0);
  CPNGReaderEx reader;
  ASSERT_EQ(reader.OpenImage(path.c_str(), nullptr), 0);
  CPNGReaderEx::TypeImageSize size{};
  reader.GetImageSize(&size);
  EXPECT_EQ(size.height, 45u);
  EXPECT_EQ(size.dpi, 600u);
  // One RGB line of 123 pixels takes 123 * 3 = 369 bytes.
  Bytes line(369);
  for (const auto& row : rows) {
    ASSERT_EQ(reader.GetLine(line.data()), 0);
    EXPECT_EQ(line, row);
  }
}

}  // namespace
