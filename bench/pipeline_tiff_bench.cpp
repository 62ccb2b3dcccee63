// The pipeline's TIFF writer (the row receiver of stage taps, final files and dumps)
// beside libtiff's TIFFWriteScanline with the same strips, on the document-like page of
// the TIFF benchmark (26,400 pixels wide): uncompressed gray, LZW with the predictor in
// RGB, PackBits gray and CCITT T.6 (Group 4) bilevel, into the same folder in the same
// run, each side run alternately in every iteration.
//
// Counters: ours_MBps and libtiff_MBps (raster bytes per second), speed_ratio (libtiff
// time / ours), ours_bytes and libtiff_bytes, size_ratio (ours / libtiff).

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "bench/document_page.h"
#include "pipeline/tif_writer.h"

namespace {

constexpr int kWidth = qx::bench::kDocumentWidth;
constexpr int kLength = qx::bench::kDocumentLength;
using Raster = qx::bench::DocumentRaster;

qx::bench::BenchFolder& Folder() {
  static qx::bench::BenchFolder folder("qx_pipeline_tiff_bench");
  return folder;
}

int RowsPerStrip(std::size_t lineBytes) {
  const int rows = static_cast<int>(8192 / lineBytes);
  return rows < 16 ? 16 : rows;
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
  if (writer.Open(Depth(r), kWidth, kLength, 300, nullptr, 0) != 0) std::abort();
  for (int y = 0; y < kLength; ++y) {
    std::memcpy(writer.GetLine(), r.Line(y), r.lineBytes);
    writer.SubmitLine();
  }
  if (writer.Close(0) != 0) std::abort();
}

void WriteLibtiff(const Raster& r, CTIFWriter::tCompressionMode mode, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  const int depth = r.header.colorDepth;
  const bool fax = mode == CTIFWriter::eG4;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, depth == QX::eColorDepthBW ? 1 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, depth == QX::eColorDepthRGB24 ? 3 : 1);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               depth == QX::eColorDepthRGB24 ? PHOTOMETRIC_RGB : (fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
  const int codes[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3,
                       COMPRESSION_CCITTFAX4, COMPRESSION_PACKBITS};
  TIFFSetField(tif, TIFFTAG_COMPRESSION, codes[mode]);
  if (mode == CTIFWriter::eLZW && depth == QX::eColorDepthRGB24) {
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, RowsPerStrip(r.lineBytes));
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  std::vector<std::uint8_t> line(r.lineBytes);
  for (int y = 0; y < kLength; ++y) {
    std::memcpy(line.data(), r.Line(y), r.lineBytes);
    // libtiff's fax coder takes 0 for white; the chain's set bit is white.
    if (fax) {
      for (auto& b : line) b = static_cast<std::uint8_t>(~b);
    }
    TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0);
  }
  TIFFClose(tif);
}

void BM_PipelineEncode(benchmark::State& state, QX::ColorDepthType depth, CTIFWriter::tCompressionMode mode) {
  const Raster& r = qx::bench::DocumentPage(depth);
  const std::string ours = Folder().File("ours.tif"), theirs = Folder().File("libtiff.tif");
  double oursTime = 0, theirTime = 0;
  for (auto _ : state) {
    // Each side writes a new file, as taps and final files are: replacing an existing
    // file by a rename makes the file system write the new data out first.
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    oursTime += qx::bench::Seconds([&] { WriteOurs(r, mode, ours); });
    theirTime += qx::bench::Seconds([&] { WriteLibtiff(r, mode, theirs); });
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
