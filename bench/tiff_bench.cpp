// TIFF coding on a document-like page 26,400 pixels wide (text, a halftone photo area,
// white margins, sensor noise) in gray, RGB and 1 bit: our writer's LZW (with the
// predictor for RGB), CCITT T.6 and PackBits beside libtiff's own encoders through its
// API, on the same raster into the same folder in the same run; output sizes side by
// side; our reader's decoding of each file beside libtiff's. The last case writes an A0
// 600-dpi colour page with LZW in a child process and reports the peak resident memory
// the writing adds.
//
// Counters: ours_MBps and libtiff_MBps (raster bytes per second), speed_ratio (ours /
// libtiff), ours_bytes and libtiff_bytes, size_ratio (ours / libtiff).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "bench/document_page.h"
#include "bench/libtiff_peer.h"
#include "bench/null_receiver.h"
#include "formats/tif_reader.h"
#include "formats/tif_writer.h"
#include "formats/void_writer.h"
#include "runtime/file_log.h"

namespace {

constexpr int kWidth = qx::bench::kDocumentWidth;
constexpr int kLength = qx::bench::kDocumentLength;

qx::bench::BenchFolder& Folder() {
  static qx::bench::BenchFolder folder("qx_tiff_bench");
  return folder;
}

using Raster = qx::bench::DocumentRaster;

const Raster& Page(QX::ColorDepthType depth) { return qx::bench::DocumentPage(depth); }

// Whether every step answered code 0.
bool WriteOurs(const Raster& r, int compression, const std::string& path) {
  QX::CTIFWriter writer;
  std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", path.c_str());
  writer.options.compression = compression;
  int codes = writer.OpenDocument().code | writer.OpenPage(r.header).code;
  for (int y = 0; y < kLength && codes == 0; ++y) {
    std::memcpy(writer.GetLine(), r.Line(y), r.lineBytes);
    codes |= writer.SubmitLine().code;
  }
  codes |= writer.ClosePage().code;
  codes |= writer.CloseDocument().code;
  return codes == 0;
}

// Compression option of our writer -> TIFF Compression value.
void WriteLibtiff(const Raster& r, int compression, const std::string& path) {
  const int codes[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX4, COMPRESSION_PACKBITS};
  qx::bench::WriteDocumentWithLibtiff(r, codes[compression], path);
}

// The receiver of the check before the figures: every line compared with the page's.
class PageComparer : public qx::bench::NullReceiver {
 public:
  explicit PageComparer(const Raster& r) : m_raster(r), m_line(r.lineBytes) {}
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_same = m_same && header.width == m_raster.header.width && header.colorDepth == m_raster.header.colorDepth;
    return {};
  }
  unsigned char* GetLine() override { return m_line.data(); }
  QX::ImageTransferResult SubmitLine() override {
    m_same = m_same && m_lines < kLength && std::memcmp(m_line.data(), m_raster.Line(m_lines), m_raster.lineBytes) == 0;
    ++m_lines;
    return {};
  }
  bool Same() const { return m_same && m_lines == kLength; }

 private:
  const Raster& m_raster;
  std::vector<unsigned char> m_line;
  int m_lines = 0;
  bool m_same = true;
};

// Whether every step answered code 0 and the page ended after its lines.
bool ReadOurs(const std::string& path, QX::IImageTransferReceiver& sink) {
  QX::CTIFReader reader;
  reader.SetReceiver(&sink);
  QX::FileReaderPathOptions options;
  std::snprintf(options.filePath, sizeof(options.filePath), "%s", path.c_str());
  reader.SetPathOptions(options);
  int codes = reader.OpenDocument().code | reader.OpenPage(0).code;
  QX::ImageTransferResult r;
  int lines = 0;
  while (codes == 0 && (r = reader.SendLine()).code == 0 && r.state == QX::eTransferLineSent) ++lines;
  codes |= r.code | reader.ClosePage().code | reader.CloseDocument().code;
  return codes == 0 && r.state == QX::eTransferNoMoreLines && lines == kLength;
}

bool ReadOurs(const std::string& path) {
  QX::CVoidWriter sink;
  return ReadOurs(path, sink);
}

void ReadLibtiff(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
  for (int y = 0; y < kLength; ++y) TIFFReadScanline(tif, line.data(), static_cast<std::uint32_t>(y), 0);
  TIFFClose(tif);
}

using qx::bench::Seconds;

void Report(benchmark::State& state, double ours, double theirs, double bytes) {
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["libtiff_MBps"] = bytes / theirs / 1e6;
  state.counters["speed_ratio"] = theirs / ours;
}

// Encoding: compression 1 (LZW, predictor for RGB), 3 (T.6), 4 (PackBits).
void BM_Encode(benchmark::State& state, QX::ColorDepthType depth, int compression) {
  vFileLogW = [](const char*, va_list) {};
  const Raster& r = Page(depth);
  const std::string ours = Folder().File("ours.tif"), theirs = Folder().File("libtiff.tif");
  double oursTime = 0, theirTime = 0;
  bool ok = true;
  for (auto _ : state) {
    oursTime += Seconds([&] { ok &= WriteOurs(r, compression, ours); });
    theirTime += Seconds([&] { WriteLibtiff(r, compression, theirs); });
  }
  if (!ok || !qx::bench::LibtiffReadsDocument(r, ours) || !qx::bench::LibtiffReadsDocument(r, theirs)) {
    state.SkipWithError("a write failed or its file does not read back as the page");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  Report(state, oursTime / n, theirTime / n, static_cast<double>(r.pixels.size()));
  const double a = static_cast<double>(std::filesystem::file_size(ours));
  const double b = static_cast<double>(std::filesystem::file_size(theirs));
  state.counters["ours_bytes"] = a;
  state.counters["libtiff_bytes"] = b;
  state.counters["size_ratio"] = a / b;
}

// Decoding of the file our writer made, by our reader and by libtiff.
void BM_Decode(benchmark::State& state, QX::ColorDepthType depth, int compression) {
  vFileLogW = [](const char*, va_list) {};
  const Raster& r = Page(depth);
  const std::string path = Folder().File("decode.tif");
  PageComparer comparer(r);
  if (!WriteOurs(r, compression, path) || !ReadOurs(path, comparer) || !comparer.Same()) {
    state.SkipWithError("our reader does not give back the page our writer wrote");
    return;
  }
  double oursTime = 0, theirTime = 0;
  bool ok = true;
  for (auto _ : state) {
    oursTime += Seconds([&] { ok &= ReadOurs(path); });
    theirTime += Seconds([&] { ReadLibtiff(path); });
  }
  if (!ok) {
    state.SkipWithError("a read failed");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  Report(state, oursTime / n, theirTime / n, static_cast<double>(r.pixels.size()));
}

// A field of /proc/self/status in KiB.
long StatusKiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::strtol(line + std::strlen(field), nullptr, 10);
  }
  std::fclose(status);
  return value;
}

// Peak resident memory that writing an A0 600-dpi colour page (19,866 x 28,087, lines
// made on the fly) adds, measured in a child so the rasters above do not count.
void BM_A0ColourPeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) continue;
    const pid_t child = fork();
    if (child == 0) {
      vFileLogW = [](const char*, va_list) {};
      // The resident size is sampled while the page is written (the child's inherited
      // peak says nothing about the writer).
      const long before = StatusKiB("VmRSS:");
      long peak = before;
      QX::CTIFWriter writer;
      std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", Folder().File("a0.tif").c_str());
      writer.options.compression = 1;
      QX::ImageTransferHeader header;
      header.colorDepth = QX::eColorDepthRGB24;
      header.width = 19866;
      header.length = 28087;
      header.dpiX = header.dpiY = 600;
      writer.OpenDocument();
      writer.OpenPage(header);
      std::mt19937 noise(2);
      for (int y = 0; y < header.length; ++y) {
        unsigned char* line = writer.GetLine();
        for (int x = 0; x < header.width; ++x) {
          const std::uint8_t g = static_cast<std::uint8_t>(((x / 36 + y / 60) % 3 == 0 ? 30 : 250) + noise() % 3);
          line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = g;
        }
        writer.SubmitLine();
        if (y % 256 == 0) peak = std::max(peak, StatusKiB("VmRSS:"));
      }
      peak = std::max(peak, StatusKiB("VmRSS:"));
      writer.ClosePage();
      peak = std::max(peak, StatusKiB("VmRSS:"));
      writer.CloseDocument();
      const long added = peak - before;  // KiB
      if (write(pipeFds[1], &added, sizeof(added)) != sizeof(added)) _exit(1);
      _exit(0);
    }
    long added = -1;
    if (read(pipeFds[0], &added, sizeof(added)) != sizeof(added)) added = -1;
    waitpid(child, nullptr, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::filesystem::remove(Folder().File("a0.tif"));
    state.counters["added_peak_MB"] = static_cast<double>(added) / 1024.0;
    state.counters["limit_MB"] = 32;
    state.counters["ratio_to_limit"] = static_cast<double>(added) / 1024.0 / 32.0;
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encode, gray_lzw, QX::eColorDepthGray8, 1)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, rgb_lzw_predictor, QX::eColorDepthRGB24, 1)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, bilevel_g4, QX::eColorDepthBW, 3)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, gray_packbits, QX::eColorDepthGray8, 4)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, rgb_packbits, QX::eColorDepthRGB24, 4)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, bilevel_packbits, QX::eColorDepthBW, 4)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, gray_lzw, QX::eColorDepthGray8, 1)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, rgb_lzw_predictor, QX::eColorDepthRGB24, 1)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, bilevel_g4, QX::eColorDepthBW, 3)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, gray_packbits, QX::eColorDepthGray8, 4)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, gray_none, QX::eColorDepthGray8, 0)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_A0ColourPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
