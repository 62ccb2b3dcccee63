// Reads a nested page of three uncompressed TIFF images laid out as 10, 20 and 10 inches
// wide at 200 dpi, each 10 inches tall, on the default 36-inch page (6,079 x 4,079
// colour pixels, 74 MB): once with every image in colour at 200 dpi (assembly alone:
// reading, placing on white), once with the middle image in gray at 100 dpi (converted
// to colour and scaled by 2 on the way). The peer is a plain memcpy of the same page
// bytes from a page-sized buffer, line by line, into a line buffer: the floor of any assembly. Each iteration
// reads the page, then copies it, so the two alternate; figures are processor time of
// the calling thread, ratio = memcpy's time / ours.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "bench/null_receiver.h"
#include "formats/nesting_reader.h"
#include "formats/tif_writer.h"

namespace {

constexpr int kDpi = 200;

bool WriteTiff(const std::string& path, QX::ColorDepthType depth, int width, int length, int dpi) {
  QX::CTIFWriter writer;
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  header.length = length;
  header.dpiX = header.dpiY = dpi;
  if (writer.OpenDocument().Failed() || writer.OpenPage(header).Failed()) return false;
  const std::int64_t bytes = QX::LineBytes(depth, width);
  for (int y = 0; y < length; ++y) {
    unsigned char* line = writer.GetLine();
    for (std::int64_t i = 0; i < bytes; ++i) line[i] = static_cast<unsigned char>(i * 7 + y * 3);
    if (writer.SubmitLine().Failed()) return false;
  }
  return !writer.ClosePage().Failed() && !writer.CloseDocument().Failed();
}

// mixed: the middle image in gray at half the resolution.
void BM_NestedPage(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  static qx::bench::BenchFolder folder("qx_nesting_bench");
  const std::string a = folder.File("a.tif"), c = folder.File("c.tif");
  const std::string b = folder.File(mixed ? "b_gray100.tif" : "b.tif");
  if (!WriteTiff(a, QX::eColorDepthRGB24, 10 * kDpi, 10 * kDpi, kDpi) ||
      !WriteTiff(c, QX::eColorDepthRGB24, 10 * kDpi, 10 * kDpi, kDpi) ||
      !(mixed ? WriteTiff(b, QX::eColorDepthGray8, 20 * 100, 10 * 100, 100)
              : WriteTiff(b, QX::eColorDepthRGB24, 20 * kDpi, 10 * kDpi, kDpi))) {
    state.SkipWithError("fixtures not written");
    return;
  }
  const std::string list = folder.File(mixed ? "mixed.lst" : "same.lst");
  if (std::FILE* f = std::fopen(list.c_str(), "w")) {
    std::fprintf(f, "%s\n%s\n%s\n", a.c_str(), b.c_str(), c.c_str());
    std::fclose(f);
  }

  QX::CNestingReader reader;
  qx::bench::NullReceiver sink;
  reader.SetReceiver(&sink);
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof options.filePath, "%s", list.c_str());
  reader.SetPathOptions(options);

  std::int64_t pixels = 0;
  double ours = 0, peer = 0;
  std::vector<unsigned char> source, line;
  for (auto _ : state) {
    const double start = qx::bench::ThreadSeconds();
    if (reader.OpenPage(0).Failed()) {
      state.SkipWithError("OpenPage failed");
      return;
    }
    QX::ImageTransferResult r;
    do {
      r = reader.SendLine();
    } while (!r.Failed() && r.state == QX::eTransferLineSent);
    if (r.Failed() || reader.ClosePage().Failed()) {
      state.SkipWithError("page failed");
      return;
    }
    const double mine = qx::bench::ThreadSeconds() - start;
    ours += mine;
    state.SetIterationTime(mine);

    const std::size_t lineBytes = static_cast<std::size_t>(reader.PageWidth()) * 3;
    const std::int64_t lines = reader.PageLength();
    pixels = std::int64_t{reader.PageWidth()} * lines;
    if (source.size() != lineBytes * static_cast<std::size_t>(lines)) {
      source.assign(lineBytes * static_cast<std::size_t>(lines), 0x5A);
      line.assign(lineBytes, 0);
    }
    peer += qx::bench::Seconds([&] {
      for (std::int64_t y = 0; y < lines; ++y) {
        std::memcpy(line.data(), source.data() + static_cast<std::size_t>(y) * lineBytes, lineBytes);
        benchmark::DoNotOptimize(line.data());
        benchmark::ClobberMemory();
      }
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["page_MPix"] = static_cast<double>(pixels) / 1e6;
  state.counters["ours_MPix_per_s"] = static_cast<double>(pixels) / 1e6 / (ours / n);
  state.counters["memcpy_MPix_per_s"] = static_cast<double>(pixels) / 1e6 / (peer / n);
  state.counters["ratio"] = peer / ours;
}

BENCHMARK(BM_NestedPage)
    ->ArgName("mixed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
