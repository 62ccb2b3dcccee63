// The stitching stage of the raw-line chain (CCalcBlurredStitch) on lines of 5 cameras x
// 7,200 pixels, RGB, 16 bits a sample (216,000 bytes), every boundary 48 pixels wide,
// with the cross-fade on (the engine's default) and off, beside memcpy of the same line
// into an output block. Both sides write into one warm output block, on the calling
// thread; each round times 2,000 lines of each side, alternately, three rounds. The
// figures are the best MB/s of each side (input bytes per second) and the ratio ours /
// memcpy of the best times. Goal: ratio >= 0.3.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/stage_bench.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "matching/stitch.h"
#include "testing/design_data.h"

namespace {

constexpr int kCameras = 5;
constexpr int kPixelsPerCamera = 7200;
constexpr int kLineBytes = kCameras * kPixelsPerCamera * 3 * 2;
constexpr int kLines = 2000;
constexpr int kRounds = 3;
constexpr int kOverlap = 48;

void BM_StitchStage(benchmark::State& state) {
  const bool blur = state.range(0) != 0;
  qx::testing::CountingListener listener;
  CScannerData data(&listener);
  qx::testing::tDesignData design;
  design.nrCameras = kCameras;
  design.dpis = {2400};
  design.binnings = {1};
  qx::testing::FillScannerData(data, design);
  for (int b = 0; b + 1 < kCameras; ++b) data.SetBoundaryLiveStitch(b, kOverlap);

  qx::bench::CLineBlockUnit sink(kLineBytes);
  CCalcBlurredStitch stage;
  stage.SetSuccessor(&sink);
  stage.Init(&data, true, true, true, eCalcSSE41, false, eRegular);
  stage.DoBlur(blur);
  CImPar parameters;
  ScanPar::ColorsPerPixel(parameters) = 3;
  ScanPar::BytesPerSample(parameters) = 2;
  ScanPar::DpiX(parameters) = 2400;
  parameters.SetNrCam(kCameras);
  for (int c = 0; c < kCameras; ++c) parameters.SetPixelsPerCamera(c, kPixelsPerCamera);
  if (stage.SetupForScan(&parameters, nullptr) != 0) {
    state.SkipWithError("the stitching stage's set-up failed");
    return;
  }

  std::vector<unsigned char> line(kLineBytes);
  for (int i = 0; i < kLineBytes; ++i) line[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 + i / 512);
  qx::bench::StageBesideMemcpy(state, "stitch", stage, sink, line, kLines, kRounds);
  state.counters["goal_ratio"] = 0.3;
}
BENCHMARK(BM_StitchStage)->ArgName("blur")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
