// The JPEG 2000 adapter on files made by OpenJPEG's own tools: opj_compress writes the
// fixtures, opj_decompress tells what their pixels are.

#include "formats/jpeg2000_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "formats/file_result_codes.h"
#include "formats/jpeg2000_fixtures_test_support.h"
#include "testing/netpbm.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qx::testing::Raster;
using qx::testing::TempDir;
using namespace qx::jp2test;

std::int32_t Code(int number) { return QX::FileErrorCode(number); }

struct FixtureCase {
  int channels;
  int width, height;
  std::string options;  // opj_compress options
};

class Jpeg2000Oracle : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(Jpeg2000Oracle, LinesEqualWhatOpjDecompressGives) {
  const FixtureCase c = GetParam();
  TempDir dir;
  const Raster source = PatternRaster(c.width, c.height, c.channels, 5);
  const std::string path = Compress(dir, source, c.options);
  const Raster truth = Decompress(dir, path);
  ASSERT_EQ(truth.width, c.width);

  CJpeg2000KitReader reader;
  std::vector<std::string> messages;
  ASSERT_EQ(reader.Open({path, ""}, [&](const std::string& m) { messages.push_back(m); }), 0);
  const Jpeg2000KitInfo info = reader.GetInfo();
  EXPECT_EQ(info.format, c.channels == 3 ? 0 : 1);
  EXPECT_EQ(info.width, c.width);
  EXPECT_EQ(info.height, c.height);
  EXPECT_EQ(info.dpi, 0);
  Bytes line(static_cast<std::size_t>(c.width) * c.channels);
  for (int y = 0; y < c.height; ++y) {
    ASSERT_EQ(reader.ReadLine(line.data()), 0) << "row " << y;
    ASSERT_EQ(0, std::memcmp(line.data(), truth.Row(y), line.size())) << "row " << y;
  }
  // After the last row: 0 and the line untouched.
  Bytes untouched(line.size(), 0xAB);
  EXPECT_EQ(reader.ReadLine(untouched.data()), 0);
  EXPECT_EQ(untouched, Bytes(line.size(), 0xAB));
  EXPECT_EQ(reader.Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(GrayRgbTiledLossy, Jpeg2000Oracle,
                         ::testing::Values(FixtureCase{1, 150, 97, ""}, FixtureCase{3, 150, 97, ""},
                                           FixtureCase{1, 203, 170, "-t 64,48"}, FixtureCase{3, 203, 170, "-t 64,48"},
                                           FixtureCase{3, 120, 80, "-r 20"}, FixtureCase{1, 1, 1, "-n 1"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Jpeg2000Adapter, CaptureResolutionGivesDpi) {
  TempDir dir;
  const std::string path = Compress(dir, PatternRaster(20, 10, 1, 1), "-n 2");
  const std::string withRes = dir.File("res.jp2");
  WriteBytes(withRes, RebuildHeader(TempDir::ReadBytes(path), ResolutionBox("resc", 11811), {}));
  CJpeg2000KitReader reader;
  ASSERT_EQ(reader.Open({withRes, ""}, nullptr), 0);
  EXPECT_EQ(reader.GetInfo().dpi, 300);
  reader.Close();
  // A display resolution alone is used when no capture resolution is given.
  WriteBytes(withRes, RebuildHeader(TempDir::ReadBytes(path), ResolutionBox("resd", 7874), {}));
  ASSERT_EQ(reader.Open({withRes, ""}, nullptr), 0);
  EXPECT_EQ(reader.GetInfo().dpi, 200);
}

TEST(Jpeg2000Adapter, ExtractsTheEmbeddedProfileByteForByte) {
  TempDir dir;
  const std::string path = Compress(dir, PatternRaster(20, 10, 3, 1), "-n 2");
  Bytes profile(2000);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = std::uint8_t(i * 13);
  const std::string withIcc = dir.File("icc.jp2");
  WriteBytes(withIcc, RebuildHeader(TempDir::ReadBytes(path), {}, profile));
  const std::string out = dir.File("out.icc");
  CJpeg2000KitReader reader;
  ASSERT_EQ(reader.Open({withIcc, out}, nullptr), 0);
  EXPECT_EQ(TempDir::ReadBytes(out), profile);
  reader.Close();
  const std::string notWritten = dir.File("none.icc");
  ASSERT_EQ(reader.Open({withIcc, ""}, nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(notWritten));
  reader.Close();
  EXPECT_EQ(reader.Open({withIcc, dir.File("no/folder/out.icc")}, nullptr), Code(2003));
}

TEST(Jpeg2000Adapter, RefusesWhatItCannotDeliver) {
  TempDir dir;
  // 16-bit gray.
  const std::string pgm16 = dir.File("g16.pgm");
  {
    std::string text = "P5\n4 3\n65535\n" + std::string(4 * 3 * 2, '\x12');
    dir.Write("g16.pgm", text);
  }
  const std::string deep = dir.File("g16.jp2");
  ASSERT_TRUE(qx::testing::RunCommand("opj_compress -n 1 -i '" + pgm16 + "' -o '" + deep + "' > /dev/null"));
  // Four components: RGB with alpha.
  const std::string rgba = dir.File("rgba.png");
  ASSERT_TRUE(qx::testing::RunCommand("convert -size 4x3 xc:'rgba(10,20,30,0.5)' PNG32:'" + rgba + "'"));
  const std::string four = dir.File("rgba.jp2");
  ASSERT_TRUE(qx::testing::RunCommand("opj_compress -n 1 -i '" + rgba + "' -o '" + four + "' > /dev/null"));
  // A bare code stream is not a JP2 file.
  const std::string pgm = dir.File("g.pgm");
  ASSERT_TRUE(qx::testing::WriteNetpbm(pgm, PatternRaster(8, 8, 1, 2)));
  const std::string bare = dir.File("bare.j2k");
  ASSERT_TRUE(qx::testing::RunCommand("opj_compress -n 1 -i '" + pgm + "' -o '" + bare + "' > /dev/null"));
  const std::string text = dir.Write("text.jp2", "not an image at all");

  struct Case {
    std::string path;
    int number;
  } cases[] = {{deep, 2000}, {four, 2000}, {bare, 2001}, {text, 2001}, {dir.File("missing.jp2"), 2001}};
  for (const Case& c : cases) {
    CJpeg2000KitReader reader;
    EXPECT_EQ(reader.Open({c.path, ""}, nullptr), Code(c.number)) << c.path;
    EXPECT_EQ(reader.Close(), 0);
  }
}

// A file of a few hundred bytes can announce a tile of 16384 x 16384 samples, which
// took OpenJPEG more than a gigabyte to decode; what decoding would hold is bounded
// before anything is decoded. A lone tile costs 5 bytes a sample (32-bit samples and
// the row as bytes): 256 MiB holds a 7000 x 7000 gray tile, not 7500 x 7500.
TEST(Jpeg2000Adapter, RefusesATileWhoseDecodingWouldExceedTheLimit) {
  TempDir dir;
  struct Case {
    std::uint32_t side;
    std::int32_t code;
  } cases[] = {{16384, Code(2014)}, {7500, Code(2014)}, {7000, 0}};
  for (const Case& c : cases) {
    const Bytes bytes = AnnouncedTileFile(dir, c.side);
    EXPECT_LT(bytes.size(), 256u);
    const std::string path = dir.File("announced.jp2");
    WriteBytes(path, bytes);
    CJpeg2000KitReader reader;
    std::vector<std::string> messages;
    EXPECT_EQ(reader.Open({path, ""}, [&](const std::string& m) { messages.push_back(m); }), c.code) << c.side;
    if (c.code != 0) {
      EXPECT_NE(std::find(messages.begin(), messages.end(), "tiles too large to decode"), messages.end());
    } else {
      EXPECT_EQ(reader.GetInfo().width, static_cast<std::int32_t>(c.side));
    }
    EXPECT_EQ(reader.Close(), 0);
  }
  // The limit can be lowered: the same 7000 x 7000 tile is then refused.
  const std::string path = dir.File("announced.jp2");
  CJpeg2000KitReader reader;
  reader.SetMaxDecodeBytes(64u << 20);
  EXPECT_EQ(reader.Open({path, ""}, nullptr), Code(2014));
}

TEST(Jpeg2000Adapter, DamagedCodeStreamIsReportedThroughTheHookAndACode) {
  TempDir dir;
  const std::string path = Compress(dir, PatternRaster(300, 200, 3, 3), "");
  Bytes bytes = TempDir::ReadBytes(path);
  bytes.resize(bytes.size() / 3);
  const std::string cut = dir.File("cut.jp2");
  WriteBytes(cut, bytes);
  CJpeg2000KitReader reader;
  std::vector<std::string> messages;
  const std::int32_t open = reader.Open({cut, ""}, [&](const std::string& m) { messages.push_back(m); });
  std::int32_t rc = open;
  Bytes line(900);
  for (int y = 0; y < 200 && rc == 0; ++y) rc = reader.ReadLine(line.data());
  // OpenJPEG decodes what a cut stream holds and says so; either the lines come (the
  // missing part as its decoder fills it) or the failure is the decoder's code.
  if (rc != 0) {
    EXPECT_EQ(rc, Code(2014));
  }
  EXPECT_FALSE(messages.empty());
  EXPECT_EQ(reader.Close(), 0);
}

TEST(Jpeg2000Adapter, TwoReadersOnTwoThreadsKeepTheirOwnErrors) {
  TempDir dir;
  const std::string good = Compress(dir, PatternRaster(64, 64, 1, 4), "");
  const std::string bad = dir.Write("bad.jp2", std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + std::string(40, 'x'));
  std::int32_t goodRc = -1, badRc = -1;
  std::thread a([&] {
    CJpeg2000KitReader reader;
    goodRc = reader.Open({good, ""}, nullptr);
    Bytes line(64);
    for (int y = 0; y < 64 && goodRc == 0; ++y) goodRc = reader.ReadLine(line.data());
  });
  std::thread b([&] {
    CJpeg2000KitReader reader;
    badRc = reader.Open({bad, ""}, nullptr);
  });
  a.join();
  b.join();
  EXPECT_EQ(goodRc, 0);
  EXPECT_EQ(badRc, Code(2001));
}

}  // namespace
