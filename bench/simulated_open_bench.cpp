// Opening and closing a simulated scanner through the flat interface (the model's
// configuration, the engine with its processors and stages, their delay and row rings),
// by the processor time of the whole process, since the engine's threads share the
// work; one row per simulated model, each open taking turns with a zero-fill of 64 MiB
// of fresh pages (mmap, memset, munmap: the order of what the rings used to clear on
// every open), printed beside it. Goal: the largest model's open at most a quarter of
// its cost before the rings were cleared as they are used (figures of both in
// docs/decisions/bench.md).

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/scan_api.h"
#include "access/simulate_api.h"
#include "bench/bench_clock.h"
#include "emulation/host_processing_impl.h"
#include "runtime/port_thread.h"
#include "testing/settings_folders.h"
#include "testing/simulated_models.h"
#include "testing/thread_callback.h"

namespace {

using qx::bench::Median;
using qx::bench::ProcessSeconds;

// Processor seconds of one open and close; negative when either failed.
double OpenAndClose(int model) {
  const double t0 = ProcessSeconds();
  int h = -1;
  if (simulateOpenScanner(&h, model) != 0 || h < 0) return -1;
  if (simulateCloseScanner(h) != 0) return -1;
  return ProcessSeconds() - t0;
}

// Fresh pages every time: the allocator's reuse of freed blocks would make it vary.
double FreshZeroFill(std::size_t bytes) {
  const double t0 = ProcessSeconds();
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return -1;
  std::memset(block, 0, bytes);
  benchmark::DoNotOptimize(block);
  benchmark::ClobberMemory();
  ::munmap(block, bytes);
  return ProcessSeconds() - t0;
}

void BM_SimulatedOpen(benchmark::State& state) {
  qx::testing::ScopedSettingsFolders settings;
  settings.WriteFixedIni("");
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  qx::emulation::Install();
  if (simulateOpenLib() != 0) {
    state.SkipWithError("simulateOpenLib failed");
    return;
  }
  const int model = static_cast<int>(state.range(0));
  constexpr std::size_t kZeroFillBytes = std::size_t{64} << 20;
  std::vector<double> open, zero;
  bool peerFirst = false;
  bool ok = true;
  for (auto _ : state) {
    qx::bench::InTurn(
        peerFirst,
        [&] {
          const double s = OpenAndClose(model);
          ok = ok && s >= 0;
          open.push_back(s);
        },
        [&] {
          const double s = FreshZeroFill(kZeroFillBytes);
          ok = ok && s >= 0;
          zero.push_back(s);
        });
  }
  simulateCloseLib();
  CPortThread::SetCallBacks(nullptr);
  if (!ok) {
    state.SkipWithError(("simulated model " + std::to_string(model) + " did not open and close").c_str());
    return;
  }
  state.counters["open_close_cpu_ms"] = Median(open) * 1e3;
  state.counters["zero_fill_64MiB_cpu_ms"] = Median(zero) * 1e3;
  state.counters["ratio"] = Median(open) / Median(zero);
}
BENCHMARK(BM_SimulatedOpen)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int model : qx::testing::SimulatedModels()) b->Arg(model);
    })
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
