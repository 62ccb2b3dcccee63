// The gray matching stage of the raw-line chain (CCalcGrayMatch) on lines of 5 cameras x
// 7,200 pixels, RGB, 16 bits a sample (216,000 bytes), every boundary 48 pixels wide (24
// random stitch pixels on either side), after its warm-up: per line it measures the four
// boundaries, updates the gains and applies each camera's gain ramp. Beside it memcpy of
// the same line into an output block. Both sides write into one warm output block, on
// the calling thread; each round times 2,000 lines of each side, alternately, three
// rounds. The figures are the best MB/s of each side (input bytes per second) and the
// ratio ours / memcpy of the best times. No goal is set for this stage.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/stage_bench.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "matching/gray_match.h"
#include "testing/design_data.h"

namespace {

constexpr int kCameras = 5;
constexpr int kPixelsPerCamera = 7200;
constexpr int kLineBytes = kCameras * kPixelsPerCamera * 3 * 2;
constexpr int kLines = 2000;
constexpr int kRounds = 3;
constexpr int kRandomPixels = 24;

void BM_GrayMatchStage(benchmark::State& state) {
  qx::testing::CountingListener listener;
  CScannerData data(&listener);
  qx::testing::tDesignData design;
  design.nrCameras = kCameras;
  design.dpis = {2400};
  design.binnings = {1};
  qx::testing::FillScannerData(data, design);
  CLineMask mask;
  qx::testing::FillLineMask(mask, data);
  for (int c = 0; c < kCameras; ++c) {
    for (int i = 0; i < kRandomPixels; ++i) {
      if (c > 0) mask.IncrNrRandomPixels(c, eLeft);
      if (c + 1 < kCameras) mask.IncrNrRandomPixels(c, eRight);
    }
  }

  qx::bench::CLineBlockUnit sink(kLineBytes);
  CCalcGrayMatch stage(nullptr);
  stage.SetSuccessor(&sink);
  stage.Init(&data, true, true, true, eCalcSSE41, false, eRegular);
  CImPar parameters;
  ScanPar::ColorsPerPixel(parameters) = 3;
  ScanPar::BytesPerSample(parameters) = 2;
  ScanPar::DpiX(parameters) = 2400;
  ScanPar::DpiY(parameters) = 2400;
  ScanPar::OutputType(parameters) = eStitched;
  parameters.SetNrCam(kCameras);
  for (int c = 0; c < kCameras; ++c) parameters.SetPixelsPerCamera(c, kPixelsPerCamera);
  if (stage.SetupForScan(&parameters, &mask) != 0) {
    state.SkipWithError("set-up refused");
    return;
  }

  // A page of mid grays, each camera a few percent off.
  std::vector<unsigned char> line(kLineBytes);
  for (int i = 0; i < kLineBytes / 2; ++i) {
    const int camera = i / (kPixelsPerCamera * 3);
    const auto v = static_cast<std::uint16_t>((20000 + (i * 7) % 20000) * (1.0 + 0.02 * camera));
    std::memcpy(&line[static_cast<std::size_t>(i) * 2], &v, 2);
  }
  qx::bench::StageBesideMemcpy(state, "graymatch", stage, sink, line, kLines, kRounds);
}
BENCHMARK(BM_GrayMatchStage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
