// The vector forms of the correction stages beside their scalar forms, on one 216,000-byte
// line (5 cameras x 7,200 pixels, RGB, 16 bits: 108,000 samples):
//   - pixel gain/offset: the SSE2 groups beside their scalar twin (the same arithmetic one
//     sample at a time) and beside the per-sample double form the stage uses for a
//     line's end;
//   - denoise: the SSE4.1 scheme beside the Normal arithmetic, camera by camera, and
//     the same scheme eight lanes a step (AVX2, where the processor has it; the stage
//     takes it then).
// Each side runs five times, alternately, in one benchmark; the figures are the best
// microseconds per line of each side, MB/s of the vector side and the ratio
// scalar / vector (goal: at least 3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "pipeline/denoise.h"
#include "pipeline/pixel_gain_offset.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCameras = 5;
constexpr int kPixelsPerCamera = 7200;
constexpr int kColours = 3;
constexpr int kSamples = kCameras * kPixelsPerCamera * kColours;
constexpr int kLineBytes = kSamples * 2;
constexpr int kLines = 200;
constexpr int kRounds = 5;

template <typename F>
double BestSecondsPerLine(F&& f, double best) {
  const Clock::time_point t0 = Clock::now();
  for (int l = 0; l < kLines; ++l) {
    f();
    benchmark::ClobberMemory();
  }
  return std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / kLines);
}

void Report(benchmark::State& state, double vector, double scalar, const char* scalarName) {
  state.counters["ours_us_line"] = vector * 1e6;
  state.counters[scalarName] = scalar * 1e6;
  state.counters["ours_MB_s"] = kLineBytes / vector / 1e6;
  state.counters["ratio_scalar_per_ours"] = scalar / vector;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed, int modulo = 256) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(random() % static_cast<unsigned>(modulo));
  return v;
}

void BM_PixelGainOffset(benchmark::State& state) {
  const auto line = RandomBytes(kLineBytes, 1);
  const auto gh = RandomBytes(kSamples, 2, 0x20), gl = RandomBytes(kSamples, 3);
  const auto oh = RandomBytes(kSamples, 4, 8), ol = RandomBytes(kSamples, 5);
  const qx::pipeline::tPixelGainOffsetTables t{gh.data(), gl.data(), oh.data(), ol.data(), 2, 0};
  std::vector<std::uint16_t> out(kSamples);
  const int groups = (kSamples - 1) / 8;
  {
    std::vector<std::uint16_t> plain(kSamples);
    qx::pipeline::PixelGainOffsetGroupsSse2(line.data(), true, out.data(), 0, groups, t);
    qx::pipeline::PixelGainOffsetGroupsScalar(line.data(), true, plain.data(), 0, groups, t);
    if (out != plain) {
      state.SkipWithError("the SSE2 groups differ from their scalar twin");
      return;
    }
  }
  double sse2 = 1e9, scalar = 1e9, exact = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      sse2 = BestSecondsPerLine(
          [&] { qx::pipeline::PixelGainOffsetGroupsSse2(line.data(), true, out.data(), 0, groups, t); }, sse2);
      scalar = BestSecondsPerLine(
          [&] { qx::pipeline::PixelGainOffsetGroupsScalar(line.data(), true, out.data(), 0, groups, t); }, scalar);
      exact = BestSecondsPerLine(
          [&] { qx::pipeline::PixelGainOffsetSamplesDouble(line.data(), true, out.data(), 0, kSamples, t); }, exact);
    }
  }
  benchmark::DoNotOptimize(out.data());
  Report(state, sse2, scalar, "scalar_twin_us_line");
  state.counters["double_form_us_line"] = exact * 1e6;
  state.counters["ratio_double_per_ours"] = exact / sse2;
}

void BM_Denoise(benchmark::State& state) {
  std::vector<std::vector<std::uint16_t>> rows(3, std::vector<std::uint16_t>(kSamples));
  std::mt19937 random(7);
  for (auto& row : rows)
    for (auto& v : row) v = static_cast<std::uint16_t>(random() % 8 == 0 ? random() : 30000 + random() % 1500);
  const qx::pipeline::tDenoiseRows r{rows[0].data(), rows[1].data(), rows[2].data(), kSamples};
  std::vector<std::uint16_t> out(kSamples);
  constexpr int run = kPixelsPerCamera * kColours;
  double sse41 = 1e9, normal = 1e9, avx2 = 1e9;
  const bool hasAvx2 = __builtin_cpu_supports("avx2") != 0;
  {
    std::vector<std::uint16_t> plain(kSamples), wide(kSamples);
    for (int c = 0; c < kCameras; ++c) {
      qx::pipeline::DenoiseRunSse41(r, out.data(), c * run, run, kColours);
      qx::pipeline::DenoiseRunSse41Scalar(r, plain.data(), c * run, run, kColours);
      if (hasAvx2) qx::pipeline::DenoiseRunSse41Avx2(r, wide.data(), c * run, run, kColours);
    }
    if (out != plain || (hasAvx2 && wide != plain)) {
      state.SkipWithError("a vector form of the denoise differs from its scalar twin");
      return;
    }
  }
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      if (hasAvx2) {
        avx2 = BestSecondsPerLine(
            [&] {
              for (int c = 0; c < kCameras; ++c)
                qx::pipeline::DenoiseRunSse41Avx2(r, out.data(), c * run, run, kColours);
            },
            avx2);
      }
      sse41 = BestSecondsPerLine(
          [&] {
            for (int c = 0; c < kCameras; ++c) qx::pipeline::DenoiseRunSse41(r, out.data(), c * run, run, kColours);
          },
          sse41);
      normal = BestSecondsPerLine(
          [&] {
            for (int c = 0; c < kCameras; ++c) qx::pipeline::DenoiseRunNormal(r, out.data(), c * run, run, kColours);
          },
          normal);
    }
  }
  benchmark::DoNotOptimize(out.data());
  Report(state, sse41, normal, "normal_us_line");
  if (hasAvx2) {
    state.counters["avx2_us_line"] = avx2 * 1e6;
    state.counters["ratio_normal_per_avx2"] = normal / avx2;
  }
}

BENCHMARK(BM_PixelGainOffset)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Denoise)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
