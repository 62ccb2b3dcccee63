// Cycle latency of a stage's parallel workers (CParallel::Process: one release and one
// wait per worker) beside the same work done serially on the stage's thread. Work per
// cycle: either none (the bare hand-off cost) or one 216,000-byte line (5 cameras x 7,200
// pixels, RGB, 16 bits) transformed area by area, the areas divided as a stage divides
// them (CDivideCalc), 1, 2, 4 or 8 workers.
//
// Each side runs three times, alternately, in one benchmark; the figures are the best
// microseconds per cycle (per line) of each side and the ratio serial / parallel (above 1:
// the workers pay off). The bare hand-off has no goal beyond being reported: it is what a
// stage pays per line for going parallel.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <vector>

#include "pipeline/parallel.h"
#include "runtime/port_thread.h"
#include "testing/thread_callback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLineBytes = 5 * 7200 * 3 * 2;
constexpr int kCycles = 2000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Work {
  bool transform = false;
  std::vector<std::uint8_t> in, out;
  std::vector<CDivideCalc> areas;
  std::vector<std::uint64_t> touched;  // one per area, each written by its own worker only
};

void DoArea(Work& w, std::size_t a) {
  if (!w.transform) {
    ++w.touched[a];
    return;
  }
  const CDivideCalc& area = w.areas[a];
  for (int i = area.GetStartPixel(); i < area.GetEndPixel(); ++i) {
    const auto k = static_cast<std::size_t>(i);
    w.out[k] = static_cast<std::uint8_t>((w.in[k] * 3 + 1) >> 1);
  }
}

void Job(void* argument, int index) { DoArea(*static_cast<Work*>(argument), static_cast<std::size_t>(index)); }

double RunParallel(std::list<CParallel>& workers) {
  const Clock::time_point t0 = Clock::now();
  for (int c = 0; c < kCycles; ++c) CParallel::Process(workers);
  return Seconds(t0, Clock::now());
}

double RunSerial(Work& w) {
  const Clock::time_point t0 = Clock::now();
  for (int c = 0; c < kCycles; ++c) {
    for (std::size_t a = 0; a < w.areas.size(); ++a) DoArea(w, a);
    benchmark::ClobberMemory();
  }
  return Seconds(t0, Clock::now());
}

// args: workers, transform a line (0/1)
void BM_ParallelCycle(benchmark::State& state) {
  CPortThread::SetCallBacks(&qx::testing::StartStdThread);
  const int n = static_cast<int>(state.range(0));
  Work w;
  w.transform = state.range(1) != 0;
  w.in.resize(kLineBytes);
  w.out.resize(kLineBytes);
  for (std::size_t i = 0; i < w.in.size(); ++i) w.in[i] = static_cast<std::uint8_t>(i * 13);
  for (int a = 0; a < n; ++a) w.areas.emplace_back(a, n, 64).SetStartEndPixel(kLineBytes);
  w.touched.assign(static_cast<std::size_t>(n), 0);
  double ours = 1e9, serial = 1e9;
  {
    std::list<CParallel> workers;
    CParallel::Setup(workers, Job, &w, "Bench", n);
    for (auto _ : state) {
      for (int round = 0; round < 3; ++round) {
        ours = std::min(ours, RunParallel(workers));
        serial = std::min(serial, RunSerial(w));
      }
    }
  }
  benchmark::DoNotOptimize(w.out.data());
  // Every area done once a cycle by either side; a transformed line whole.
  bool right = true;
  const std::uint64_t cycles = 2ULL * kCycles * 3 * static_cast<std::uint64_t>(state.iterations());
  for (std::uint64_t t : w.touched) right = right && (w.transform ? t == 0 : t == cycles);
  for (std::size_t k = 0; w.transform && k < w.out.size(); ++k)
    right = right && w.out[k] == static_cast<std::uint8_t>((w.in[k] * 3 + 1) >> 1);
  if (!right) {
    state.SkipWithError("an area was left out or done twice");
    CPortThread::SetCallBacks(nullptr);
    return;
  }
  state.counters["ours_us_cycle"] = ours / kCycles * 1e6;
  state.counters["serial_us_cycle"] = serial / kCycles * 1e6;
  state.counters["ratio_serial_per_ours"] = serial / ours;
  CPortThread::SetCallBacks(nullptr);
}

BENCHMARK(BM_ParallelCycle)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
