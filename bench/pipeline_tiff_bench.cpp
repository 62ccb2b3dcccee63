// The pipeline's TIFF writer (the row receiver of stage taps, final files and dumps)
// beside libtiff's TIFFWriteScanline with the same strips, on the document-like page of
// the TIFF benchmark (26,400 pixels wide): uncompressed gray, LZW with the predictor in
// RGB, PackBits gray and CCITT T.6 (Group 4) bilevel, into the same folder in the same
// run, each side run alternately in every iteration.
//
// Counters: ours_MBps and libtiff_MBps (raster bytes per second), speed_ratio (libtiff
// time / ours), ours_bytes and libtiff_bytes, size_ratio (ours / libtiff).

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "bench/document_page.h"
#include "bench/libtiff_peer.h"
#include "pipeline/tif_writer.h"

namespace {

constexpr int kWidth = qx::bench::kDocumentWidth;
constexpr int kLength = qx::bench::kDocumentLength;
using Raster = qx::bench::DocumentRaster;

qx::bench::BenchFolder& Folder() {
  static qx::bench::BenchFolder folder("qx_pipeline_tiff_bench");
  return folder;
}

tColorDepth Depth(const Raster& r) {
  switch (r.header.colorDepth) {
    case QX::eColorDepthBW: return eCDBlackWhite;
    case QX::eColorDepthRGB24: return eCDColor;
    default: return eCDGray;
  }
}

void WriteOurs(const Raster& r, CTIFWriter::tCompressionMode mode, const std::string& path) {
  CTIFWriter writer;
  writer.SetOptions(mode, false, nullptr, false, 8);
  writer.SetFilePath(path.c_str());
  if (writer.Open(Depth(r), kWidth, kLength, r.header.dpiX, nullptr, 0) != 0) std::abort();
  for (int y = 0; y < kLength; ++y) {
    std::memcpy(writer.GetLine(), r.Line(y), r.lineBytes);
    if (writer.SubmitLine() != 0) std::abort();
  }
  if (writer.Close(0) != 0) std::abort();
}

void BM_PipelineEncode(benchmark::State& state, QX::ColorDepthType depth, CTIFWriter::tCompressionMode mode) {
  const Raster& r = qx::bench::DocumentPage(depth);
  const std::string ours = Folder().File("ours.tif"), theirs = Folder().File("libtiff.tif");
  CTIFWriter settings;
  settings.SetOptions(mode, false, nullptr, false, 8);
  const int compression = settings.GetCompressionCode();
  double oursTime = 0, theirTime = 0;
  for (auto _ : state) {
    // Each side writes a new file, as taps and final files are: replacing an existing
    // file by a rename makes the file system write the new data out first.
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    oursTime += qx::bench::Seconds([&] { WriteOurs(r, mode, ours); });
    theirTime += qx::bench::Seconds([&] { qx::bench::WriteDocumentWithLibtiff(r, compression, theirs); });
  }
  if (!qx::bench::LibtiffReadsDocument(r, ours) || !qx::bench::LibtiffReadsDocument(r, theirs)) {
    state.SkipWithError("a written file does not read back as the page");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  const double bytes = static_cast<double>(r.pixels.size());
  state.counters["ours_MBps"] = bytes / (oursTime / n) / 1e6;
  state.counters["libtiff_MBps"] = bytes / (theirTime / n) / 1e6;
  state.counters["speed_ratio"] = theirTime / oursTime;
  const double a = static_cast<double>(std::filesystem::file_size(ours));
  const double b = static_cast<double>(std::filesystem::file_size(theirs));
  state.counters["ours_bytes"] = a;
  state.counters["libtiff_bytes"] = b;
  state.counters["size_ratio"] = a / b;
}

BENCHMARK_CAPTURE(BM_PipelineEncode, none_gray, QX::eColorDepthGray8, CTIFWriter::eNone)
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_PipelineEncode, lzw_predictor_rgb, QX::eColorDepthRGB24, CTIFWriter::eLZW)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_PipelineEncode, packbits_gray, QX::eColorDepthGray8, CTIFWriter::ePackbits)
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_PipelineEncode, g4_bilevel, QX::eColorDepthBW, CTIFWriter::eG4)
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
