/*
 * Checks the BMP writer from the outside by writing small synthetic images to a temporary folder
 * and inspecting the results. One test has ImageMagick, and vips where it is installed, decode the
 * files and compares the pixels; another reads header fields and padding straight from the bytes.
 * The last two cover refusals, where the result code, GetLine and the folder's contents show the
 * state a failed call leaves.
 */
#include "pipeline/bmp_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/netpbm.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::TempDir;

constexpr int kInvalidFormat = static_cast<int>(0x84470003u);

// The top byte is widened to unsigned before its shift: as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit, which matters for the negative height read below.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// An image of `rows` rows, every pixel a function of its place; colour rows red-green-blue.
qx::testing::Raster MakeRaster(int width, int rows, int channels) {
  qx::testing::Raster r{width, rows, channels, {}};
  r.pixels.resize(static_cast<std::size_t>(width) * rows * channels);
  // The i / 7 term varies the step between neighbours: byte 6 is 222, byte 7 is 259 + 1 = 260,
  // stored as 4. Swapped rows or channels therefore show up in a comparison.
  for (std::size_t i = 0; i < r.pixels.size(); ++i) r.pixels[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
  return r;
}

// Takes the height apart from the image so that a test can pass 0 for a height not known in
// advance. Stops at the first non-zero result and returns it.
int Write(CBMPWriter& writer, tColorDepth cd, const qx::testing::Raster& image, int height) {
  if (int r = writer.Open(cd, image.width, height, 300, nullptr, 0)) return r;
  const std::size_t bytes = static_cast<std::size_t>(image.width) * image.channels;
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(writer.GetLine(), image.Row(y), bytes);
    if (int r = writer.SubmitLine()) return r;
  }
  return writer.Close(0);
}

// Both oracles decode the file to the rows as submitted, whatever the row order inside.
TEST(PipelineBmpWriter, ImageMagickAndVipsReadEveryRowOrderAsSubmitted) {
  TempDir dir;
  struct Case {
    tColorDepth cd;
    int channels;
    int options;
    bool heightGiven;
  };
  const Case cases[] = {
      {eCDGray, 1, 0, true}, {eCDGray, 1, 0, false}, {eCDGray, 1, 1, false},
      {eCDColor, 3, 0, true}, {eCDColor, 3, 0, false}, {eCDColor, 3, 1, false},
  };
  const bool vips = qx::testing::HaveProgram("vips");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cd " << c.cd << " options " << c.options << " height " << c.heightGiven);
    const qx::testing::Raster image = MakeRaster(10, 5, c.channels);
    const std::string bmp = dir.File("image.bmp");
    CBMPWriter writer;
    writer.SetFilePath(bmp.c_str());
    writer.SetOptions(c.options);
    ASSERT_EQ(Write(writer, c.cd, image, c.heightGiven ? image.height : 0), 0);
    const std::string kind = c.channels == 1 ? "pgm" : "ppm";
    const std::string magick = dir.File("magick." + kind);
    ASSERT_TRUE(qx::testing::RunCommand("convert '" + bmp + "' -depth 8 " + kind + ":'" + magick + "'"));
    EXPECT_EQ(qx::testing::ReadNetpbm(magick).pixels, image.pixels);
    if (vips) {
      const std::string out = dir.File("vips." + kind);
      ASSERT_TRUE(qx::testing::RunCommand("vips copy '" + bmp + "' '" + out + "'"));
      EXPECT_EQ(qx::testing::ReadNetpbm(out).pixels, image.pixels);
    }
  }
}

TEST(PipelineBmpWriter, WritesTheHeaderAndPadsRows) {
  TempDir dir;
  const std::string bmp = dir.File("header.bmp");
  CBMPWriter writer;
  writer.SetFilePath(bmp.c_str());
  writer.SetOptions(1);
  ASSERT_EQ(Write(writer, eCDColor, MakeRaster(10, 5, 3), 0), 0);
  const Bytes file = TempDir::ReadBytes(bmp);
  // 54 bytes of headers plus 5 * 32 gives 214.
  ASSERT_EQ(file.size(), 54u + 5 * 32);  // 30 bytes a row padded to 32, no palette
  EXPECT_EQ(Le32(file, 2), file.size());
  EXPECT_EQ(static_cast<std::int32_t>(Le32(file, 22)), -5);  // top-down
  // The resolution is stored in pixels per metre: 300 / 0.0254 = 11811.02, cut to 11811.
  EXPECT_EQ(Le32(file, 38), 11811u);  // 300 dpi
  EXPECT_EQ(Le32(file, 42), 11811u);
  EXPECT_EQ(file[54 + 30], 0);
  EXPECT_EQ(file[54 + 31], 0);

  // One bit, width 9: 2 bytes a row padded to 4, after the two-entry palette.
  CBMPWriter bits;
  bits.SetFilePath(bmp.c_str());
  ASSERT_EQ(bits.Open(eCDBlackWhite, 9, 2, 300, nullptr, 0), 0);
  for (int y = 0; y < 2; ++y) {
    // Nine pixels take one full byte and the top bit of the next, so 0x80 sets the ninth pixel and
    // leaves the seven unused bits zero. Both rows are alike, so the bottom-up order does not
    // affect the bytes compared below.
    bits.GetLine()[0] = 0xF0;
    bits.GetLine()[1] = 0x80;
    ASSERT_EQ(bits.SubmitLine(), 0);
  }
  ASSERT_EQ(bits.Close(0), 0);
  const Bytes oneBit = TempDir::ReadBytes(bmp);
  EXPECT_EQ(oneBit.size(), 54u + 8 + 2 * 4);
  // The pixel data offset: 54 bytes of headers plus two palette entries of 4 bytes.
  EXPECT_EQ(Le32(oneBit, 10), 62u);
  EXPECT_EQ(Bytes(oneBit.begin() + 62, oneBit.begin() + 66), (Bytes{0xF0, 0x80, 0, 0}));
}

TEST(PipelineBmpWriter, RefusesBadFormatsAndRowsBeyondTheHeight) {
  TempDir dir;
  const std::string bmp = dir.File("refused.bmp");
  RGBQUAD palette[2] = {};
  CBMPWriter writer;
  writer.SetFilePath(bmp.c_str());
  EXPECT_EQ(writer.Open(eCDGray, 10, 4, 300, palette, 2), kInvalidFormat);
  EXPECT_EQ(writer.Open(eCDIndexed, 10, 4, 300, nullptr, 0), kInvalidFormat);
  EXPECT_EQ(writer.Open(eCDIndexed, 10, 4, 300, palette, 257), kInvalidFormat);
  // One past the last depth; the range check has to catch it before the value indexes the depth
  // table.
  EXPECT_EQ(writer.Open(static_cast<tColorDepth>(4), 10, 4, 300, nullptr, 0), kInvalidFormat);
  EXPECT_EQ(writer.GetLine(), nullptr);
  // None of the refused calls may leave a file behind, not even an empty one.
  EXPECT_TRUE(dir.Names().empty());

  // Height 4 given, bottom-up: the fifth row is refused.
  ASSERT_EQ(writer.Open(eCDGray, 10, 4, 300, nullptr, 0), 0);
  for (int y = 0; y < 4; ++y) ASSERT_EQ(writer.SubmitLine(), 0);
  EXPECT_EQ(writer.SubmitLine(), kInvalidFormat);
  // The refused fifth row does not spoil the image: the four rows announced are there, so Close
  // completes it.
  EXPECT_EQ(writer.Close(0), 0);
}

TEST(PipelineBmpWriter, AnUnwritableFileIsCantOpen) {
  TempDir dir;
  CBMPWriter writer;
  writer.SetFilePath(dir.File("missing/x.bmp").c_str());
  EXPECT_EQ(writer.Open(eCDGray, 10, 4, 300, nullptr, 0), static_cast<int>(0x84470001u));
  EXPECT_EQ(writer.GetLine(), nullptr);
}

}  // namespace
