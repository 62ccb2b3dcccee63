// The two per-measurement kernels of the light-level and gain/offset calibrations, each
// beside its peer in the same run:
//  - the light level's saturation sampling: 20 samples of one 54-inch line at 1200 dpi
//    (64,800 RGB pixels, 194,400 bytes) into per-value integer sums, then every value's
//    sample deviation, beside numpy's std(axis=0, ddof=1) over the same 20 x 194,400
//    array, timed inside python (goal: not slower than numpy);
//  - the estimating calibration's raw-scan accumulation: 50 such lines summed per colour
//    and pixel, the rounded line profile and the histograms of 8 cameras, beside a memcpy
//    of the same 50 lines (goal: at most 3 x memcpy).
// Three rounds, the sides taking turns to go first, each side the best of kRepeats runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/numpy_peer.h"
#include "calibration/sensor/gain_offset_estimation.h"
#include "calibration/sensor/light_level_calibration.h"

namespace {

constexpr int kPixels = 54 * 1200;
constexpr int kBytes = 3 * kPixels;
constexpr int kSamples = 20;
constexpr int kLines = 50;
constexpr int kRepeats = 30;

void BM_SaturationSamplingBesideNumpyStd(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> lines(kSamples, std::vector<std::uint8_t>(kBytes));
  for (int s = 0; s < kSamples; ++s)
    for (int i = 0; i < kBytes; ++i) lines[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)] = qx::bench::PatternByte(s, i);
  std::vector<double> deviation(kBytes);
  CSaturationStatistics stats;
  double ours = 1e30, peer = 1e30, numpyValue = -1.0;
  bool numpyFirst = false;
  for (auto _ : state) {
    const auto runOurs = [&] {
      for (int r = 0; r < kRepeats; ++r) {
        ours = std::min(ours, qx::bench::WallMicroseconds([&] {
          stats.Reset(kBytes);
          for (const auto& line : lines) stats.Add(line.data());
          for (int i = 0; i < kBytes; ++i) deviation[static_cast<std::size_t>(i)] = stats.StdDev(i);
        }));
      }
      benchmark::DoNotOptimize(deviation[7]);
    };
    const auto runNumpy = [&] {
      const double us = qx::bench::NumpyAxis0Microseconds("a.std(axis=0, ddof=1)", kSamples, kBytes, kRepeats, numpyValue);
      if (us >= 0) peer = std::min(peer, us);
    };
    qx::bench::InTurn(numpyFirst, runOurs, runNumpy);
  }
  if (peer >= 1e30) {
    state.SkipWithError("python3 with numpy is not available");
    return;
  }
  if (std::abs(numpyValue - deviation[12345]) > 1e-9) state.SkipWithError("the deviations differ from numpy's");
  state.counters["ours_us_best"] = ours;
  state.counters["numpy_us_best"] = peer;
  state.counters["numpy_over_ours"] = peer / ours;
  state.counters["goal_numpy_over_ours"] = 1.0;
}
BENCHMARK(BM_SaturationSamplingBesideNumpyStd)->Iterations(3)->Unit(benchmark::kMicrosecond);

void BM_RawAccumulationBesideMemcpy(benchmark::State& state) {
  std::vector<std::uint8_t> lines(static_cast<std::size_t>(kLines) * kBytes);
  for (int l = 0; l < kLines; ++l)
    for (int i = 0; i < kBytes; ++i) lines[static_cast<std::size_t>(l) * kBytes + static_cast<std::size_t>(i)] = qx::bench::PatternByte(l, i);
  std::vector<std::uint8_t> copy(lines.size());
  std::vector<std::int32_t> sums(kBytes);
  std::vector<std::uint16_t> partial(kBytes);
  CScanner scanner;
  std::vector<std::uint8_t> page(255, 0);
  page[3] = 250;
  page[7] = 7;
  page[8] = 1;
  page[19] = 8;
  scanner.m_InquiryPages.SetBuffer(0xC1, page);
  CCisGainOffsetCalibration engine(&scanner);
  engine.m_pLPF = std::make_unique<CLPF>(kPixels, 1200);
  engine.m_Pic.m_PicData = PIC_RGB;
  for (int c = 0; c <= 8; ++c) engine.m_iCameraEdge[c] = c * kPixels / 8;
  double ours = 1e30, peer = 1e30;
  bool copyFirst = false;
  for (auto _ : state) {
    const auto runOurs = [&] {
      for (int r = 0; r < kRepeats; ++r) {
        ours = std::min(ours, qx::bench::WallMicroseconds([&] {
          std::fill(sums.begin(), sums.end(), 0);
          CCisGainOffsetCalibration::AccumulateLines(lines.data(), kLines, kBytes, partial.data(), sums.data());
          CCisGainOffsetCalibration::ProfileFromSums(sums.data(), kLines, kPixels, false, *engine.m_pLPF);
          engine.DoCalculate();
        }));
      }
      benchmark::DoNotOptimize(engine.m_Hist[1][3][100]);
    };
    const auto runCopy = [&] {
      for (int r = 0; r < kRepeats; ++r) {
        peer = std::min(peer, qx::bench::WallMicroseconds([&] { std::memcpy(copy.data(), lines.data(), lines.size()); }));
      }
      benchmark::DoNotOptimize(copy[12345]);
    };
    qx::bench::InTurn(copyFirst, runOurs, runCopy);
  }
  state.counters["ours_us_best"] = ours;
  state.counters["memcpy_us_best"] = peer;
  state.counters["ours_over_memcpy"] = ours / peer;
  state.counters["goal_ours_over_memcpy_at_most"] = 3.0;
}
BENCHMARK(BM_RawAccumulationBesideMemcpy)->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
