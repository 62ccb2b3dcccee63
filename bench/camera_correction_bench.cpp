// Throughput of the line gain/offset stages' per-camera correction frame on one RGB line
// of 36,000 pixels at 16 bits a sample (216,000 bytes in, 216,000 bytes out), with the
// K-plate formula (gain and dark level, a 16-bit multiply per sample) and the black
// correction formula (dark level only). Sides, each run alternately five times in one
// benchmark over the same line and output block:
//   - "sse2": the frame in 16-bit lanes, as the stages run it;
//   - "normal": its scalar twin, the same arithmetic one lane at a time;
//   - "memcpy": a copy of the same line into the same output block, the floor no
//     correction can beat.
// Figures: best MB/s (input bytes) of each side, sse2 ÷ normal (goal ≥ 3) and sse2 ÷
// memcpy, from the best time of each side. Run it pinned on a shared machine
// (taskset -c 4-7 bench/camera_correction_bench).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/engine_utilities.h"
#include "pipeline/black_correction.h"
#include "pipeline/camera_correction.h"
#include "pipeline/lgo_kplates.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPixels = 36000;
constexpr int kSamples = kPixels * 3;
constexpr int kLineBytes = kSamples * 2;  // 216,000
constexpr int kLinesPerRound = 200;
constexpr int kRounds = 5;

struct tLine {
  tLine() : in(kLineBytes), out(kLineBytes), noise(500), starts(500) {
    std::mt19937 random(3);
    for (auto& b : in) b = static_cast<std::uint8_t>(random());
    for (auto& n : noise) n = static_cast<std::int16_t>(static_cast<int>(random() % 64) - 32);
    for (auto& s : starts) s = static_cast<std::int32_t>(3 * ((random() % 490) / 3));
    run.line = in.data();
    run.input16 = true;
    run.colour = true;
    run.nrSamples = kSamples;
    run.out = out.data();
    run.noise = noise.data();
    run.starts = starts.data();
  }
  std::vector<std::uint8_t> in, out;
  std::vector<std::int16_t> noise;
  std::vector<std::int32_t> starts;
  qx::pipeline::tCameraRun run;
};

template <typename Body>
double Seconds(Body&& body) {
  const auto a = Clock::now();
  for (int l = 0; l < kLinesPerRound; ++l) {
    body();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(Clock::now() - a).count();
}

template <typename Formula>
void Run(benchmark::State& state, const Formula& f) {
  tLine line;
  qx::pipeline::RunCameraSSE2(line.run, f);
  const std::vector<std::uint8_t> vector = line.out;
  qx::pipeline::RunCameraNormal(line.run, f);
  if (line.out != vector) {
    state.SkipWithError("the SSE2 frame differs from its scalar twin");
    return;
  }
  double best[3] = {1e30, 1e30, 1e30};  // sse2, normal, memcpy
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(best[0], Seconds([&] { qx::pipeline::RunCameraSSE2(line.run, f); }));
      best[1] = std::min(best[1], Seconds([&] { qx::pipeline::RunCameraNormal(line.run, f); }));
      best[2] = std::min(best[2], Seconds([&] { std::memcpy(line.out.data(), line.in.data(), kLineBytes); }));
    }
  }
  const double mb = static_cast<double>(kLineBytes) * kLinesPerRound / 1e6;
  state.counters["sse2_MBps"] = mb / best[0];
  state.counters["normal_MBps"] = mb / best[1];
  state.counters["memcpy_MBps"] = mb / best[2];
  state.counters["sse2_over_normal"] = best[1] / best[0];
  state.counters["sse2_over_memcpy"] = best[2] / best[0];
}

void BM_KPlateFrame(benchmark::State& state) {
  const double dark[4] = {12.3, 11.7, 13.1, 12.0};
  const double factor[4] = {17000.0, 16500.0, 15900.0, 16384.0};
  const short rounded[4] = {RoundDoubleToInt16(factor[0]), RoundDoubleToInt16(factor[1]),
                            RoundDoubleToInt16(factor[2]), RoundDoubleToInt16(factor[3])};
  Run(state, tKPlateFormula(dark, factor, rounded, 64.0, true));
}

void BM_BlackFrame(benchmark::State& state) {
  const double dark[4] = {12.3, 11.7, 13.1, 12.0};
  Run(state, tBlackCorrectionFormula(dark, true));
}

BENCHMARK(BM_KPlateFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlackFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
