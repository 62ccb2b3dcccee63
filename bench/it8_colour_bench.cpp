// The IT8 recognition (DoRecognize, with its patch measurement Get_IT8_RGB) on a
// 400-dpi 8 x 7 inch target beside one pass summing the picture's bytes; goal: under
// 200 ms. And Calculate_CSC over the 288 sets of a reference file (reading, data sets,
// solve, 288 dE2000 and the statistics) and its least-squares solve alone, beside
// numpy's lstsq on a 288 x 3 system (timed inside python3, per call).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "calibration/colour/find_it8.h"
#include "calibration/colour/matrix_color_calibration.h"
#include "testing/it8_target.h"

namespace {

using qx::bench::Median;
using qx::bench::Seconds;

void BM_RecognizeBesideByteSum(benchmark::State& state) {
  qx::testing::IT8TargetLayout layout;
  layout.pageWidth = 8.0;
  layout.pageHeight = 7.0;
  layout.left = 0.9;
  layout.top = 1.4;
  CPicture picture;
  if (!qx::testing::RenderIT8Target(layout, picture)) {
    state.SkipWithError("target not rendered");
    return;
  }
  const std::uint8_t* bytes = picture.Data();
  const std::size_t count = static_cast<std::size_t>(picture.m_iReceived);
  std::vector<double> ours, sum;
  std::uint64_t total = 0;
  for (auto _ : state) {
    sum.push_back(Seconds([&] {
      std::uint64_t s = 0;
      for (std::size_t i = 0; i < count; ++i) s += bytes[i];
      total += s;
      benchmark::DoNotOptimize(total);
    }));
    // The marks go into the picture; they do not change what the next round finds.
    CFindIT8 it8;
    it8.m_ptrPic_Raw = &picture;
    bool found = false;
    ours.push_back(Seconds([&] { found = it8.DoRecognize(); }));
    if (!found) {
      state.SkipWithError("target not recognised");
      return;
    }
  }
  const double o = Median(ours), s = Median(sum);
  state.counters["recognize_ms"] = o * 1e3;
  state.counters["byte_sum_ms"] = s * 1e3;
  state.counters["ratio"] = o / s;
  state.counters["goal_ms"] = 200;
}
BENCHMARK(BM_RecognizeBesideByteSum)->Iterations(10)->UseRealTime();

const char* kNumpy =
    "/usr/bin/python3 -c \""
    "import numpy, timeit, sys\n"
    "r = numpy.random.default_rng(1)\n"
    "S = r.uniform(5, 250, (288, 3)); R = r.uniform(-20, 260, (288, 3))\n"
    "n = 2000\n"
    "print(min(timeit.repeat(lambda: numpy.linalg.lstsq(S, R, rcond=None), number=n, repeat=5)) / n)\n"
    "\" 2>/dev/null";

void BM_CalculateCscBesideNumpyLstsq(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_it8_colour_bench");
  std::string text = "BEGIN_DATA_FORMAT\nEND_DATA_FORMAT\nBEGIN_DATA\n";
  char line[160];
  for (int i = 0; i < 288; ++i) {
    if (i < 264)
      std::snprintf(line, sizeof line, "%c%d 1 2 3 %.2f %.2f %.2f 7 8\n", 'A' + i / 22, i % 22 + 1, 30.0 + i % 50,
                    -30.0 + i % 60, 20.0 - i % 40);
    else
      std::snprintf(line, sizeof line, "GS%d 1 2 3 %.2f 0 0 7 8\n", i - 264, 95.0 - 3.9 * (i - 264));
    text += line;
  }
  text += "END_DATA\n";
  const std::string path = folder.File("reference.IT8");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    state.SkipWithError("reference file not written");
    if (file != nullptr) std::fclose(file);
    return;
  }
  std::fclose(file);
  CFindIT8 finder;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> level(5.0, 250.0);
  for (auto& row : finder.m_dRGB)
    for (auto& patch : row)
      for (double& v : patch) v = level(random);

  double numpy = -1;
  if (std::FILE* peer = ::popen(kNumpy, "r")) {
    if (std::fscanf(peer, "%lf", &numpy) != 1) numpy = -1;
    ::pclose(peer);
  }
  std::vector<double> ours, solve;
  for (auto _ : state) {
    CMatrixColorCalibration calibration;
    calibration.m_dWhiteLevel = 255.0;
    bool ok = false;
    ours.push_back(Seconds([&] { ok = calibration.Calculate_CSC(&finder, path.c_str(), true, 400); }));
    if (!ok) {
      state.SkipWithError("Calculate_CSC failed");
      return;
    }
    // The least-squares solve alone, on the data sets just formed.
    solve.push_back(Seconds([&] { calibration.DoMatrixColorCalculation(true); }));
  }
  const double o = Median(ours);
  state.counters["calculate_csc_us"] = o * 1e6;
  state.counters["solve_only_us"] = Median(solve) * 1e6;
  state.counters["numpy_lstsq_us"] = numpy * 1e6;
  state.counters["ratio"] = numpy > 0 ? o / numpy : -1;
}
BENCHMARK(BM_CalculateCscBesideNumpyLstsq)->Iterations(50)->UseRealTime();

}  // namespace
