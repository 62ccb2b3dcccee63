// The cost of one QxSdk call through the session's frame (API lock, state word, the log's
// level checks): GetProgress on an idle session whose log is at level ERROR, beside a bare
// mutex lock and unlock, in batches of 1000 that alternate in the same run. Goal: under
// 2 times the bare lock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "sdk/implementation.h"
#include "testing/fake_session_scanner.h"
#include "testing/sdk_session.h"

namespace {

using qx::bench::Median;

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1000;

template <typename Work>
double NanosecondsPerCall(Work&& work) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kBatch; ++i) work();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kBatch;
}

void BM_GetProgressBesideMutex(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_sdk_call_bench");
  QxSdkImplementation::Hooks hooks = QxSdkImplementation::DefaultHooks();
  hooks.createScanner = qx::testing::FakeSessionScanner::Factory(std::make_shared<qx::testing::FakeSessionScannerState>());
  hooks.installCallbacks = [](tCallbacks) { return 0; };
  QxSdkImplementation::Implementation session(hooks);
  if (session.Open(qx::testing::SdkOpenOptions(QxSdk::LogError, folder.Path())) != QxSdk::Ok ||
      session.Select(qx::testing::SdkSelectOptions("USB")) != QxSdk::Ok) {
    state.SkipWithError("session not opened");
    return;
  }
  std::mutex bare;
  int progress = 0;
  int sink = 0;
  std::vector<double> locks, calls;
  for (auto _ : state) {
    locks.push_back(NanosecondsPerCall([&] {
      bare.lock();
      benchmark::DoNotOptimize(sink);
      bare.unlock();
    }));
    calls.push_back(NanosecondsPerCall([&] { sink += session.GetProgress(progress); }));
  }
  benchmark::DoNotOptimize(sink);
  session.Close();
  const double l = Median(locks), c = Median(calls);
  state.counters["mutex_ns"] = l;
  state.counters["get_progress_ns"] = c;
  state.counters["ratio"] = c / l;
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_GetProgressBesideMutex)->Iterations(2000)->Repetitions(3)->UseRealTime();

}  // namespace
