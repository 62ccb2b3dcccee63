// The cost of saving files whole: the TIFF writer (PackBits RGB, LZW gray) and the PDF
// writer (Flate gray, JPEG colour) write the same page to the same target through the
// temporary-and-rename path and straight into the target (the safe file writer's
// measurement switch), alternately in the same run, the side that goes first changing
// every iteration. Each write replaces the file the previous one left, as a re-save does.
// The page is the shared document page (26,400 x 800); the PDF cases write it four times
// (3,200 lines).
//
// Counters: whole_s and in_place_s (mean wall time of one write, disk waits included),
// whole_cpu_s and in_place_cpu_s (the thread's processor time), cost (whole / in place,
// goal <= 1.05), cost_min / cost_median / cost_max over the iterations' pairs, and
// cpu_cost (the same ratio of processor times). The "/fsync" cases
// force the file to the disk before it is put in place (the writers' commitFile) on
// both sides. The files lie under TMPDIR (the system's temporary folder when unset): run
// once on a disk folder and once on a memory one (TMPDIR=/dev/shm) to tell the two apart.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "bench/document_page.h"
#include "formats/pdf_doc_engine.h"
#include "formats/tif_writer.h"
#include "runtime/whole_file.h"

namespace {

constexpr int kPdfLines = qx::bench::kDocumentLength * 4;

qx::bench::BenchFolder& Folder() {
  static qx::bench::BenchFolder folder("qx_whole_file_bench");
  return folder;
}

bool WriteTiff(QX::ColorDepthType depth, int compression, bool force, const std::string& path) {
  const auto& page = qx::bench::DocumentPage(depth);
  QX::CTIFWriter writer;
  std::snprintf(writer.filePath, sizeof(writer.filePath), "%s", path.c_str());
  writer.options.compression = compression;
  writer.commitFile = force;
  if (writer.OpenDocument().Failed() || writer.OpenPage(page.header).Failed()) return false;
  for (int y = 0; y < qx::bench::kDocumentLength; ++y) {
    std::memcpy(writer.GetLine(), page.Line(y), page.lineBytes);
    if (writer.SubmitLine().Failed()) return false;
  }
  return !writer.ClosePage().Failed() && !writer.CloseDocument().Failed();
}

bool WritePdf(QX::ColorDepthType depth, const std::string& path) {
  const auto& page = qx::bench::DocumentPage(depth);
  const bool gray = depth == QX::eColorDepthGray8;
  CPDFDocEngine engine;
  // A fixed date, so that both ways write the same bytes.
  const int date[8] = {2026, 1, 2, 3, 4, 5, 0, 0};
  engine.SetCreationDateForTest(date);
  if (engine.OpenPdfFileForWrite(path.c_str(), QX_PDF_TYPE_PDF, nullptr, QX_PDF_OUTPUT_INTENT_NONE) != 0) return false;
  engine.AddPage();
  if (engine.AddImageFromScan(gray ? QX_PDF_IMAGE_FLATE : QX_PDF_IMAGE_JPEG, gray ? QX_PDF_SPACE_GRAY : QX_PDF_SPACE_RGB,
                              page.header.width, 0, 600, 0, gray ? 0 : 75) != 0) {
    return false;
  }
  for (int y = 0; y < kPdfLines; ++y) engine.AddScanLine(page.Line(y % qx::bench::kDocumentLength));
  engine.FinishImageFromScan();
  engine.ClosePage();
  return engine.CloseWritePDF() == 0;
}

std::vector<char> Contents(const std::string& path) {
  std::vector<char> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    bytes.resize(static_cast<std::size_t>(std::filesystem::file_size(path)));
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
  }
  return bytes;
}

// Runs `write` (true when the file was written) on both sides per iteration. Before the
// timing both ways write once (which also builds the page and warms the caches) and must
// leave the same bytes.
void RunBothWays(benchmark::State& state, const std::string& name, const std::function<bool(const std::string&)>& write) {
  const std::string path = Folder().File(name);
  CWholeFile::SetWriteInPlaceForMeasurement(true);
  const bool inPlace = write(path);
  CWholeFile::SetWriteInPlaceForMeasurement(false);
  const std::vector<char> direct = Contents(path);
  if (!inPlace || !write(path) || Contents(path) != direct) {
    state.SkipWithError("the two ways wrote different files");
    return;
  }
  double wall[2] = {}, cpu[2] = {};
  std::vector<double> costs;  // whole / in place, per iteration's pair
  int iteration = 0;
  for (auto _ : state) {
    double pairWall[2] = {};
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn + iteration) % 2;  // 0: saved whole, 1: in place
      CWholeFile::SetWriteInPlaceForMeasurement(side == 1);
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = qx::bench::ThreadSeconds();
      const bool written = write(path);
      cpu[side] += qx::bench::ThreadSeconds() - cpuStart;
      pairWall[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      CWholeFile::SetWriteInPlaceForMeasurement(false);
      if (!written) {
        state.SkipWithError("file not written");
        return;
      }
    }
    wall[0] += pairWall[0];
    wall[1] += pairWall[1];
    costs.push_back(pairWall[0] / pairWall[1]);
    ++iteration;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["whole_s"] = wall[0] / n;
  state.counters["in_place_s"] = wall[1] / n;
  state.counters["whole_cpu_s"] = cpu[0] / n;
  state.counters["in_place_cpu_s"] = cpu[1] / n;
  state.counters["cost"] = wall[0] / wall[1];
  std::sort(costs.begin(), costs.end());
  state.counters["cost_min"] = costs.front();
  state.counters["cost_median"] = (costs[(costs.size() - 1) / 2] + costs[costs.size() / 2]) / 2;
  state.counters["cost_max"] = costs.back();
  state.counters["cpu_cost"] = cpu[0] / cpu[1];
  state.counters["goal"] = 1.05;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_TiffPackBitsRgb(benchmark::State& state) {
  const bool force = state.range(0) != 0;
  RunBothWays(state, "packbits_rgb.tif",
              [force](const std::string& p) { return WriteTiff(QX::eColorDepthRGB24, 4, force, p); });
}

void BM_TiffLzwGray(benchmark::State& state) {
  const bool force = state.range(0) != 0;
  RunBothWays(state, "lzw_gray.tif",
              [force](const std::string& p) { return WriteTiff(QX::eColorDepthGray8, 1, force, p); });
}

void BM_PdfFlateGray(benchmark::State& state) {
  RunBothWays(state, "flate_gray.pdf", [](const std::string& p) { return WritePdf(QX::eColorDepthGray8, p); });
}

void BM_PdfJpegColour(benchmark::State& state) {
  RunBothWays(state, "jpeg_colour.pdf", [](const std::string& p) { return WritePdf(QX::eColorDepthRGB24, p); });
}

// Each iteration writes both ways, the way going first changing every iteration: twelve
// iterations, six for the slow Flate page.
BENCHMARK(BM_TiffPackBitsRgb)->ArgName("fsync")->Arg(0)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffLzwGray)->ArgName("fsync")->Arg(0)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfFlateGray)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PdfJpegColour)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
