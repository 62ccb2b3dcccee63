// Writes the seed corpora of the PNG and BMP reader harnesses with our own writers
// when QX_WRITE_FUZZ_SEEDS names the fuzz/corpus folder; skipped otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "formats/bmp_writer.h"
#include "formats/png_encoder.h"
#include "testing/icc_profile.h"
#include "testing/scripted_source.h"
#include "testing/temp_dir.h"

namespace {

// A generator in the form of a test: each table row becomes one seed file, and any writer failure
// stops the run. The png_reader and bmp_reader folders are not created here, so they must already
// exist in the corpus folder.
TEST(FuzzSeeds, WrittenByOurWriters) {
  const char* folder = std::getenv("QX_WRITE_FUZZ_SEEDS");
  if (folder == nullptr) GTEST_SKIP() << "QX_WRITE_FUZZ_SEEDS not set";
  const std::filesystem::path corpus(folder);
  qx::testing::TempDir dir;
  // The profile lives in the temporary folder, which must outlast the writer that embeds it.
  const std::string icc = dir.Write("p.icc", qx::testing::MakeIccProfile(200, "GRAY"));

  struct PngSeed {
    const char* name;
    CPNGWriterEx::tColorDepth kind;
    int level;
    int width, height;
    bool profile;
  } pngs[] = {{"bw1", CPNGWriterEx::eBW1, 6, 13, 3, false},    {"gray8_filtered", CPNGWriterEx::eGray8, 9, 9, 4, false},
              {"rgb24", CPNGWriterEx::eRGB24, 1, 5, 3, false},  {"palette", CPNGWriterEx::ePalette8, 6, 6, 2, false},
              {"gray8_icc", CPNGWriterEx::eGray8, -1, 4, 2, true}};
  for (const PngSeed& s : pngs) {
    const std::string path = (corpus / "png_reader" / (std::string(s.name) + ".png")).string();
    CPNGWriterEx writer;
    writer.SetOptions(path.c_str(), s.level, s.profile ? icc.c_str() : nullptr);
    tagRGBTRIPLE palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const bool indexed = s.kind == CPNGWriterEx::ePalette8;
    ASSERT_EQ(writer.Open(s.kind, s.width, s.height, 300, indexed ? palette : nullptr, indexed ? 4 : 0), 0);
    const int bits = s.kind == CPNGWriterEx::eBW1 ? 1 : s.kind == CPNGWriterEx::eRGB24 ? 24 : 8;
    // Rounds up to whole bytes: 13 pixels at 1 bit take 2 bytes, 5 pixels at 24 bits take 15.
    std::vector<std::uint8_t> line((s.width * bits + 7) / 8);
    for (int y = 0; y < s.height; ++y) {
      qx::testing::ScriptedSource::FillLine(7, y, line.data(), line.size());
      if (indexed) {
        // The palette has four entries, so the mask keeps each index within 0..3.
        for (auto& v : line) v &= 3;
      }
      ASSERT_EQ(writer.PutLine(line.data()), 0);
    }
    ASSERT_EQ(writer.Close(), 0);
  }

  struct BmpSeed {
    const char* name;
    QX::ColorDepthType depth;
    bool topDown;
  } bmps[] = {{"bw1", QX::eColorDepthBW, true},
              {"gray8_bottom_up", QX::eColorDepthGray8, false},
              {"rgb24", QX::eColorDepthRGB24, true},
              {"indexed_bottom_up", QX::eColorDepthIndexed, false}};
  for (const BmpSeed& s : bmps) {
    qx::testing::ScriptedSource source(s.depth, 7, 3, 5);
    if (s.depth == QX::eColorDepthIndexed) {
      // The indexed samples are not masked here, so the palette covers all 256 byte values. It
      // must be set before RunDocument passes the header on.
      source.Header().paletteCount = 256;
      for (int i = 0; i < 256; ++i) source.Header().palette[i] = {std::uint8_t(i), 0, std::uint8_t(255 - i), 0};
    }
    QX::CBMPWriter writer;
    writer.bmpTopDown = s.topDown;
    // The path field is a fixed array; snprintf bounds the copy and terminates it.
    std::snprintf(writer.filePath, sizeof writer.filePath, "%s",
                  (corpus / "bmp_reader" / (std::string(s.name) + ".bmp")).c_str());
    // Connects the writer as the receiver, so RunDocument drives the open, line and close calls
    // that the PNG loop makes by hand.
    source.SetReceiver(&writer);
    ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  }
}

}  // namespace
