// The JPEG writer against djpeg (heights, pixels) and ImageMagick (the embedded
// profile), and its own bytes (density, APP2 markers, frame height); the super writer
// against djpeg (black-and-white and indexed pages through the depth converter).

#include "formats/jpg_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "formats/file_result_codes.h"
#include "formats/jpg_super_writer.h"
#include "testing/file_size_limit.h"
#include "testing/icc_profile.h"
#include "testing/netpbm.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::TempDir;

// Tests name a failure by its bare number, such as 1064; the writer returns it in the form
// FileErrorCode gives it, so expected values must pass through here before they are compared.
std::int32_t Code(int number) { return QX::FileErrorCode(number); }

QX::ImageTransferHeader Header(QX::ColorDepthType depth, int width, int length) {
  QX::ImageTransferHeader h;
  h.colorDepth = depth;
  h.width = width;
  h.length = length;
  return h;
}

void SetPath(QX::CFileWriter& writer, const std::string& path) {
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
}

// A smooth pattern JPEG keeps closely.
std::uint8_t Sample(int x, int y, int c) {
  // A triangle wave over 200 rows: y 0 adds 0, y 100 adds 100, y 199 adds 1. The largest value
  // used, at x 39, channel 2 and y 100, is 20 + 78 + 100 + 40 = 238, so nothing wraps in the byte;
  // a much wider page would wrap and put sharp edges in the pattern.
  const int t = y % 200;
  return static_cast<std::uint8_t>(20 + x * 2 + (t < 100 ? t : 200 - t) + c * 20);
}

// Submits rows `from` to `from + count - 1`, asking for the line buffer again before each one. A
// failed assertion here leaves only this helper, so the calling test runs on to its own checks.
void SubmitLines(QX::CJPGWriter& writer, int width, int channels, int from, int count) {
  for (int y = from; y < from + count; ++y) {
    unsigned char* line = writer.GetLine();
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) line[x * channels + c] = Sample(x, y, c);
    }
    ASSERT_EQ(writer.SubmitLine().code, 0) << "line " << y;
  }
}

struct Segment {
  int marker;
  Bytes data;  // after the length field
};

// The segments before the scan.
std::vector<Segment> Segments(const Bytes& file) {
  std::vector<Segment> segments;
  // The two bytes of the start-of-image marker have no length field, so the walk begins after
  // them.
  std::size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xFF) {
    const int marker = file[at + 1];
    // The big-endian length counts its own two bytes but not the marker: a length of 16 means 14
    // data bytes from `at + 4`, and the next marker at `at + 18`.
    const std::size_t length = (file[at + 2] << 8) | file[at + 3];
    segments.push_back({marker, Bytes(file.begin() + at + 4, file.begin() + at + 2 + length)});
    // Compressed data follows the scan header without a length, so the walk cannot step past it.
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return segments;
}

// Reads the height from the baseline frame header, whose data is one precision byte and then the
// height in two bytes, high byte first. Returns -1 when no such header stands before the scan, as
// in a progressive file.
int FrameHeight(const Bytes& file) {
  for (const Segment& s : Segments(file)) {
    if (s.marker == 0xC0) return (s.data[1] << 8) | s.data[2];
  }
  return -1;
}

struct HeightCase {
  QX::ColorDepthType depth;
  int length;  // announced
  int lines;   // written
  int height;  // what a decoder must show
  int frameHeightBeforePatch;
};

class JpegHeights : public ::testing::TestWithParam<HeightCase> {};

// Writes a page of `lines` rows under an announced length that may be 0 or too large, then checks
// the height twice: in the bytes of the frame header, and in what djpeg decodes.
TEST_P(JpegHeights, DjpegDecodesTheLinesWritten) {
  const HeightCase c = GetParam();
  TempDir dir;
  const int width = 40;
  const int channels = c.depth == QX::eColorDepthGray8 ? 1 : 3;
  QX::CJPGWriter writer;
  writer.quality = 95;
  SetPath(writer, dir.File("page.jpg"));
  ASSERT_EQ(writer.OpenPage(Header(c.depth, width, c.length)).code, 0);
  SubmitLines(writer, width, channels, 0, c.lines);
  ASSERT_EQ(writer.ClosePage().code, 0);

  EXPECT_EQ(FrameHeight(TempDir::ReadBytes(writer.filePath)), c.height);
  const std::string pnm = dir.File("decoded.pnm");
  ASSERT_TRUE(qx::testing::RunsCleanly("djpeg -pnm -outfile '" + pnm + "' '" + writer.filePath + "'"));
  const qx::testing::Raster decoded = qx::testing::ReadNetpbm(pnm);
  ASSERT_EQ(decoded.width, width);
  ASSERT_EQ(decoded.height, c.height);
  ASSERT_EQ(decoded.channels, channels);
  // Close to what was written everywhere, the last line included; the white lines
  // after it share its block and, in colour, its halved chroma, so it is a little
  // further off.
  for (int y : {0, c.height / 2, c.height - 1}) {
    // With 990 lines the padding starts at row 990, inside the block of rows 984 to 991, so the
    // last written row 989 shares its block with it. The wider tolerance applies to that row of
    // colour pages alone; gray has no chroma and keeps 6.
    const int tolerance = y == c.height - 1 && channels == 3 ? 16 : 6;
    for (int x = 0; x < width; ++x) {
      for (int ch = 0; ch < channels; ++ch) {
        EXPECT_NEAR(decoded.Row(y)[x * channels + ch], Sample(x, y, ch), tolerance) << "x " << x << " y " << y;
      }
    }
  }
}

// For both depths: a length that is met, an unknown length (0), and a page 10 lines short of its
// announced 1000. The 7-line colour page ends before even one 8-row block is full.
INSTANTIATE_TEST_SUITE_P(KnownUnknownShort, JpegHeights,
                         ::testing::Values(HeightCase{QX::eColorDepthGray8, 1000, 1000, 1000, 1000},
                                           HeightCase{QX::eColorDepthGray8, 0, 1000, 1000, 65500},
                                           HeightCase{QX::eColorDepthGray8, 1000, 990, 990, 1000},
                                           HeightCase{QX::eColorDepthRGB24, 1000, 1000, 1000, 1000},
                                           HeightCase{QX::eColorDepthRGB24, 0, 1000, 1000, 65500},
                                           HeightCase{QX::eColorDepthRGB24, 1000, 990, 990, 1000},
                                           HeightCase{QX::eColorDepthRGB24, 0, 7, 7, 65500}),
                         [](const auto& info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores; depth, length and lines together tell the cases apart,
                           // as in length0_lines1000 and length0_lines7.
                           return "depth" + std::to_string(info.param.depth) + "_length" +
                                  std::to_string(info.param.length) + "_lines" + std::to_string(info.param.lines);
                         });

TEST(JpegWriter, SidesUpTo65500AreAcceptedAndNoLineBeyond) {
  TempDir dir;
  QX::CJPGWriter writer;
  SetPath(writer, dir.File("wide.jpg"));
  // One pixel too many in width gives 1047, in length 1048. The same writer then opens a valid
  // page, so a refusal must leave it ready for use.
  EXPECT_EQ(writer.OpenPage(Header(QX::eColorDepthGray8, 65501, 10)).code, Code(1047));
  EXPECT_EQ(writer.OpenPage(Header(QX::eColorDepthGray8, 8, 65501)).code, Code(1048));
  ASSERT_EQ(writer.OpenPage(Header(QX::eColorDepthGray8, 65500, 8)).code, 0);
  EXPECT_EQ(writer.CancelPage().code, 0);
  // A cancelled page leaves no file at a path that had none.
  EXPECT_FALSE(std::filesystem::exists(writer.filePath));

  SetPath(writer, dir.File("tall.jpg"));
  // Length 0 means unknown, so the limit cannot be applied at opening and has to be enforced line
  // by line.
  ASSERT_EQ(writer.OpenPage(Header(QX::eColorDepthGray8, 8, 0)).code, 0);
  for (int y = 0; y < 65500; ++y) {
    std::memset(writer.GetLine(), y & 0xFF, 8);
    ASSERT_EQ(writer.SubmitLine().code, 0) << y;
  }
  EXPECT_EQ(writer.SubmitLine().code, Code(1048));
  ASSERT_EQ(writer.ClosePage().code, 0);
  EXPECT_EQ(FrameHeight(TempDir::ReadBytes(writer.filePath)), 65500);
}

TEST(JpegWriter, JfifCarriesTheDensityInDotsPerInch) {
  TempDir dir;
  QX::CJPGWriter writer;
  SetPath(writer, dir.File("dpi.jpg"));
  QX::ImageTransferHeader h = Header(QX::eColorDepthRGB24, 16, 16);
  // Two different values, so that swapped axes would show.
  h.dpiX = 200;
  h.dpiY = 300;
  ASSERT_EQ(writer.OpenPage(h).code, 0);
  SubmitLines(writer, 16, 3, 0, 16);
  ASSERT_EQ(writer.ClosePage().code, 0);
  const auto segments = Segments(TempDir::ReadBytes(writer.filePath));
  ASSERT_EQ(segments[0].marker, 0xE0);
  const Bytes& jfif = segments[0].data;
  // The identifier includes its terminating zero, so the string is built with an explicit length
  // of 5; without it the literal would end at four characters.
  EXPECT_EQ(std::string(jfif.begin(), jfif.begin() + 5), std::string("JFIF\0", 5));
  // After the 5 identifier bytes and 2 version bytes comes the unit, where 1 is dots per inch; the
  // two densities follow, high byte first.
  EXPECT_EQ(jfif[7], 1);
  EXPECT_EQ((jfif[8] << 8) | jfif[9], 200);
  EXPECT_EQ((jfif[10] << 8) | jfif[11], 300);
}

TEST(JpegWriter, ProfileGoesIntoApp2MarkersAndComesBackWhole) {
  TempDir dir;
  const std::string profile = qx::testing::MakeIccProfile(70000);
  QX::CJPGWriter writer;
  SetPath(writer, dir.File("icc.jpg"));
  std::snprintf(writer.iccProfilePath, sizeof writer.iccProfilePath, "%s", dir.Write("p.icc", profile).c_str());
  ASSERT_EQ(writer.OpenPage(Header(QX::eColorDepthRGB24, 16, 16)).code, 0);
  SubmitLines(writer, 16, 3, 0, 16);
  ASSERT_EQ(writer.ClosePage().code, 0);

  const auto segments = Segments(TempDir::ReadBytes(writer.filePath));
  ASSERT_GE(segments.size(), 3u);
  EXPECT_EQ(segments[0].marker, 0xE0);
  // 70000 bytes do not fit in one marker: the first takes the full 65519 and the second the
  // remaining 4481.
  const std::size_t sizes[2] = {65519, 4481};
  for (int i = 0; i < 2; ++i) {
    const Segment& s = segments[1 + i];
    EXPECT_EQ(s.marker, 0xE2);
    EXPECT_EQ(std::string(s.data.begin(), s.data.begin() + 12), std::string("ICC_PROFILE\0", 12));
    // Markers are numbered from 1, and the next byte holds their total, which lets a reader put
    // the profile together in order.
    EXPECT_EQ(s.data[12], i + 1);
    EXPECT_EQ(s.data[13], 2);
    // The 14 bytes are the 12 of the identifier and the two counters. With the 2 length bytes a
    // full marker comes to 65519 + 14 + 2 = 65535, the most a 16-bit length can express.
    EXPECT_EQ(s.data.size() - 14, sizes[i]);
  }
  const std::string extracted = dir.File("extracted.icc");
  ASSERT_TRUE(qx::testing::RunCommand("convert '" + std::string(writer.filePath) + "' icc:'" + extracted + "'"));
  ASSERT_TRUE(qx::testing::RunCommand("cmp '" + extracted + "' '" + std::string(writer.iccProfilePath) + "'"));
}

TEST(JpegWriter, ProfileThatCannotBeEmbeddedIsRefused) {
  TempDir dir;
  QX::CJPGWriter writer;
  SetPath(writer, dir.File("icc.jpg"));
  const std::string tooLarge = dir.File("large.icc");
  // Extending an empty file gives the size without writing the data: 255 * 65519 + 1 = 16707346
  // bytes, one more than 255 markers can carry.
  std::filesystem::resize_file(dir.Write("large.icc", ""), QX::CJPGWriter::kMaxIccBytes + 1);
  for (const std::string& icc : {dir.File("missing.icc"), tooLarge}) {
    std::snprintf(writer.iccProfilePath, sizeof writer.iccProfilePath, "%s", icc.c_str());
    EXPECT_EQ(writer.OpenPage(Header(QX::eColorDepthGray8, 16, 16)).code, Code(1099)) << icc;
    // Cancelling after a refused opening succeeds, and the loop goes on with the same writer.
    EXPECT_EQ(writer.CancelPage().code, 0);
  }
}

TEST(JpegWriter, OtherDepthsAreRefusedAndARefusedPageDeletesNothing) {
  TempDir dir;
  const std::string path = dir.Write("existing.jpg", "keep me");
  QX::CJPGWriter writer;
  SetPath(writer, path);
  for (auto depth : {QX::eColorDepthBW, QX::eColorDepthIndexed, QX::eColorDepthGray16, QX::eColorDepthRGB48,
                     QX::eColorDepthNone}) {
    EXPECT_EQ(writer.OpenPage(Header(depth, 16, 16)).code, Code(1064));
    // Neither ending call has a page to act on after the refusal; both must return 0 and leave the
    // existing file alone.
    EXPECT_EQ(writer.CancelPage().code, 0);
    EXPECT_EQ(writer.ClosePage().code, 0);
  }
  EXPECT_EQ(TempDir::Read(path), "keep me");
  // The depth is valid here, so the missing folder is what makes the opening fail, with a code of
  // its own.
  SetPath(writer, dir.File("no/folder.jpg"));
  EXPECT_EQ(writer.OpenPage(Header(QX::eColorDepthGray8, 16, 16)).code, Code(1066));
}

// A write failure inside libjpeg (here a file size limit, as a full disk) comes back as
// 1063 on the writer that met it, while a writer on another thread completes its file.
TEST(JpegWriter, LibraryErrorsStayWithTheirWriterOnTwoThreads) {
  TempDir dir;
  const std::string goodPath = dir.File("good.jpg");
  // Both start at the value that fails the checks below, so a thread that stored no result could
  // not pass.
  std::int32_t failing = 0, good = -1;
  {
    // The limit lasts until this block ends. Both joins lie inside it, so neither thread writes
    // after it is lifted, and the results are read only when the threads are done.
    qx::testing::ScopedFileSizeLimit limit(64 * 1024);
    std::thread a([&] {
      QX::CJPGWriter writer;
      writer.quality = 100;
      SetPath(writer, dir.File("big.jpg"));
      std::int32_t rc = writer.OpenPage(Header(QX::eColorDepthRGB24, 500, 0)).code;
      unsigned state = 1;
      for (int y = 0; y < 400 && rc == 0; ++y) {
        for (int i = 0; i < 1500; ++i) {
          // Pseudo-random noise at quality 100 hardly compresses: 400 lines of 1500 bytes are
          // 600000 bytes, far over the limit of 65536. The byte is taken from bit 16 up because
          // the low bits of such a generator repeat after short periods.
          state = state * 1103515245u + 12345u;
          writer.GetLine()[i] = static_cast<unsigned char>(state >> 16);
        }
        rc = writer.SubmitLine().code;
      }
      const std::int32_t closed = writer.ClosePage().code;
      // Output is buffered, so the failed write may surface at a line or only at closing; the
      // first failure counts. ClosePage is called in either case.
      failing = rc != 0 ? rc : closed;
    });
    std::thread b([&] {
      QX::CJPGWriter writer;
      SetPath(writer, goodPath);
      good = writer.OpenPage(Header(QX::eColorDepthGray8, 64, 0)).code;
      for (int y = 0; y < 300 && good == 0; ++y) {
        // Each row is a single gray value, and even uncompressed the page is 64 * 300 = 19200
        // bytes, so this file stays well below the limit.
        std::memset(writer.GetLine(), Sample(0, y, 0), 64);
        good = writer.SubmitLine().code;
      }
      if (good == 0) good = writer.ClosePage().code;
    });
    a.join();
    b.join();
  }
  EXPECT_EQ(failing, Code(1063));
  EXPECT_EQ(good, 0);
  EXPECT_TRUE(qx::testing::RunsCleanly("djpeg -outfile /dev/null '" + goodPath + "'"));
}

// The super writer: black-and-white pages come out gray, indexed pages in their palette
// colours. The page is tiles of 16 x 16 pixels, each of one value, so every JPEG block
// (and every halved chroma block) is flat and comes back within rounding; djpeg
// -nosmooth repeats the chroma samples instead of blending them across tiles.
struct SuperCase {
  const char* name;
  QX::ColorDepthType depth;
  int channels;  // of the decoded file
};

class JpegSuperWriter : public ::testing::TestWithParam<SuperCase> {};

constexpr std::uint8_t kPaletteRgb[4][3] = {{200, 30, 40}, {20, 180, 60}, {40, 60, 210}, {230, 220, 50}};

// Gives 0 to 3: the tile rows read 0 1 2 3, then 2 3 0 1, then 0 1 2 3 again, so neighbouring
// tiles always differ and each value is a valid palette index.
int Tile(int x, int y) { return (x / 16 + 2 * (y / 16)) % 4; }

TEST_P(JpegSuperWriter, DjpegDecodesTheConvertedPixels) {
  const SuperCase c = GetParam();
  TempDir dir;
  const int width = 64, length = 48;
  QX::ImageTransferHeader header = Header(c.depth, width, length);
  for (int i = 0; i < 4; ++i) {
    header.palette[i].red = kPaletteRgb[i][0];
    header.palette[i].green = kPaletteRgb[i][1];
    header.palette[i].blue = kPaletteRgb[i][2];
  }
  // The black-and-white case carries this palette too, yet is expected to decode to plain 0 and
  // 255.
  header.paletteCount = 4;
  QX::CJPGSuperWriter writer;
  writer.quality = 95;
  SetPath(writer, dir.File("page.jpg"));
  ASSERT_EQ(writer.OpenPage(header).code, 0);
  for (int y = 0; y < length; ++y) {
    unsigned char* line = writer.GetLine();
    ASSERT_NE(line, nullptr);
    if (c.depth == QX::eColorDepthBW) {
      // The loop below only sets bits, so whatever the buffer held before has to be cleared first.
      std::memset(line, 0, width / 8);
      for (int x = 0; x < width; ++x) {
        // The leftmost pixel is the highest bit: x 10 falls in byte 1 with the mask 0x80 >> 2 =
        // 0x20.
        if (Tile(x, y) % 2 == 0) line[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));  // white
      }
    } else {
      for (int x = 0; x < width; ++x) line[x] = static_cast<unsigned char>(Tile(x, y));
    }
    ASSERT_EQ(writer.SubmitLine().code, 0) << "line " << y;
  }
  ASSERT_EQ(writer.ClosePage().code, 0);

  const std::string pnm = dir.File("decoded.pnm");
  ASSERT_TRUE(qx::testing::RunsCleanly("djpeg -nosmooth -pnm -outfile '" + pnm + "' '" + dir.File("page.jpg") + "'"));
  const qx::testing::Raster decoded = qx::testing::ReadNetpbm(pnm);
  ASSERT_EQ(decoded.width, width);
  ASSERT_EQ(decoded.height, length);
  ASSERT_EQ(decoded.channels, c.channels);
  for (int y = 0; y < length; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int ch = 0; ch < c.channels; ++ch) {
        // Even tiles were written as set bits and must come back as 255, odd ones as 0; an indexed
        // pixel must match its palette entry channel by channel.
        const int expected = c.depth == QX::eColorDepthBW ? (Tile(x, y) % 2 == 0 ? 255 : 0) : kPaletteRgb[Tile(x, y)][ch];
        ASSERT_NEAR(decoded.Row(y)[x * c.channels + ch], expected, 4) << "x " << x << " y " << y << " ch " << ch;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BwAndIndexed, JpegSuperWriter,
                         ::testing::Values(SuperCase{"BlackAndWhiteAsGray", QX::eColorDepthBW, 1},
                                           SuperCase{"IndexedAsRgb", QX::eColorDepthIndexed, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Black-and-white and indexed are missing from this list because the super writer converts them.
// The depths here end in the same 1064 as with the plain writer, and the file already at the path
// survives.
TEST(JpegSuperWriter, SixteenBitAndUnknownDepthsAreRefusedByTheWriter) {
  TempDir dir;
  const std::string path = dir.Write("existing.jpg", "keep me");
  QX::CJPGSuperWriter writer;
  SetPath(writer, path);
  for (auto depth : {QX::eColorDepthGray16, QX::eColorDepthRGB48, QX::eColorDepthNone}) {
    EXPECT_EQ(writer.OpenPage(Header(depth, 16, 16)).code, Code(1064)) << depth;
    EXPECT_EQ(writer.CancelPage().code, 0);
  }
  EXPECT_EQ(TempDir::Read(path), "keep me");
}

}  // namespace
