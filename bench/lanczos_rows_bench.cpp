// The live alignment's integer Lanczos rows (six rows, 10-bit weights, bytes out) on one
// RGB row of a 20,000-pixel model at 8 bits (60,000 bytes): the vector form the stage
// runs (AVX2 where the processor has it, else SSE2) and the SSE2 form beside the scalar
// twin they equal, and beside memcpy of the row. Each side runs five times, alternately;
// figures: best microseconds per row and MB/s of each side, scalar / vector.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "matching/live_alignment/lanczos_interpolation.h"

namespace {

namespace LI = LiveAlignment::LanczosInterpolation;
using Clock = std::chrono::steady_clock;
constexpr int kBytes = 20000 * 3;
constexpr int kRowsPerRound = 500;
constexpr int kRounds = 5;

template <typename Body>
double BestPerRow(Body&& body, double best) {
  const auto t0 = Clock::now();
  for (int r = 0; r < kRowsPerRound; ++r) {
    body();
    benchmark::ClobberMemory();
  }
  return std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / kRowsPerRound);
}

void BM_IntegerLanczosRow(benchmark::State& state) {
  std::mt19937 random(6);
  std::vector<std::vector<unsigned char>> rows(6, std::vector<unsigned char>(kBytes));
  for (auto& r : rows)
    for (auto& b : r) b = static_cast<unsigned char>(random());
  const unsigned char* const p[6] = {rows[0].data(), rows[1].data(), rows[2].data(),
                                     rows[3].data(), rows[4].data(), rows[5].data()};
  int w[6];
  for (int k = 0; k < 6; ++k)
    w[k] = static_cast<int>(static_cast<double>(LI::Lanczos3(0.3f - static_cast<float>(k - 2))) * 1024.0);
  std::vector<unsigned char> out(kBytes);
  {
    std::vector<unsigned char> plain(kBytes), narrow(kBytes);
    LI::IntegerRow(p, w, out.data(), 0, kBytes);
    LI::IntegerRowSse2(p, w, narrow.data(), 0, kBytes);
    LI::IntegerRowScalar(p, w, plain.data(), 0, kBytes);
    if (out != plain || narrow != plain) {
      state.SkipWithError("a vector form of the Lanczos row differs from the scalar twin");
      return;
    }
  }
  double vec = 1e9, sse2 = 1e9, scalar = 1e9, copy = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      vec = BestPerRow([&] { LI::IntegerRow(p, w, out.data(), 0, kBytes); }, vec);
      sse2 = BestPerRow([&] { LI::IntegerRowSse2(p, w, out.data(), 0, kBytes); }, sse2);
      scalar = BestPerRow([&] { LI::IntegerRowScalar(p, w, out.data(), 0, kBytes); }, scalar);
      copy = BestPerRow([&] { std::memcpy(out.data(), p[2], kBytes); }, copy);
    }
  }
  benchmark::DoNotOptimize(out.data());
  state.counters["ours_us_row"] = vec * 1e6;
  state.counters["sse2_us_row"] = sse2 * 1e6;
  state.counters["scalar_us_row"] = scalar * 1e6;
  state.counters["memcpy_us_row"] = copy * 1e6;
  state.counters["ours_MB_s"] = kBytes / vec / 1e6;
  state.counters["ratio_scalar_per_ours"] = scalar / vec;
  state.counters["ratio_scalar_per_sse2"] = scalar / sse2;
}

BENCHMARK(BM_IntegerLanczosRow)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
