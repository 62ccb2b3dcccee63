// The light-current calibration's per-iteration average: 30 copies of one 54-inch line at
// 1200 dpi (64,800 RGB pixels, 194,400 bytes each) averaged per channel and pixel, beside
// numpy's mean(axis=0) over the same 30 x 194,400 array of bytes, timed inside python in
// the same run. Three rounds, the two sides taking turns to go first, each side the best of
// kRepeats runs a round. Goal: not slower than numpy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/numpy_peer.h"
#include "calibration/sensor/light_current_calibration.h"

namespace {

constexpr int kPixels = 54 * 1200;
constexpr int kEntries = CLightCurrentCalibration::kRingEntries;
constexpr int kRepeats = 50;

void BM_RingAverageBesideNumpyMean(benchmark::State& state) {
  CLightCurrentCalibration engine(nullptr);
  if (engine.AllocateRing(kPixels) != 0) {
    state.SkipWithError("no ring");
    return;
  }
  for (int e = 0; e < kEntries; ++e)
    for (int i = 0; i < 3 * kPixels; ++i) engine.m_ppRing[e][i] = qx::bench::PatternByte(e, i);
  std::vector<std::uint16_t> sums(3 * static_cast<std::size_t>(kPixels));
  double ours = 1e30, peer = 1e30;
  double numpyValue = -1.0;
  bool numpyFirst = false;
  for (auto _ : state) {
    const auto runOurs = [&] {
      for (int r = 0; r < kRepeats; ++r) {
        ours = std::min(ours, qx::bench::WallMicroseconds([&] {
          CLightCurrentCalibration::AverageRing(engine.m_ppRing, kEntries, kPixels, sums.data(), engine.m_pAverage);
        }));
      }
      benchmark::DoNotOptimize(engine.m_pAverage[1][7]);
    };
    const auto runNumpy = [&] {
      const double us = qx::bench::NumpyAxis0Microseconds("a.mean(axis=0)", kEntries, 3 * kPixels, kRepeats, numpyValue);
      if (us >= 0) peer = std::min(peer, us);
    };
    qx::bench::InTurn(numpyFirst, runOurs, runNumpy);
  }
  if (peer >= 1e30) {
    state.SkipWithError("python3 with numpy is not available");
    return;
  }
  // Byte 12345 is pixel 4115, channel 0: both sides must agree on it.
  if (numpyValue != engine.m_pAverage[0][4115]) state.SkipWithError("the means differ from numpy's");
  state.counters["ours_us_best"] = ours;
  state.counters["numpy_us_best"] = peer;
  state.counters["numpy_over_ours"] = peer / ours;
  state.counters["goal_numpy_over_ours"] = 1.0;
}
BENCHMARK(BM_RingAverageBesideNumpyMean)->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
