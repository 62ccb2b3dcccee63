// Lines per second of the calibration log, each line formatted, written and flushed
// under the log's lock (Log_Msg_Int), beside fprintf and fflush of the same text into a
// file of the same folder, in batches of 1000 lines that alternate in the same run.
// Goal: at least 0.8 times the bare stdio lines per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "calibration/toolkit/calibration_log.h"

namespace {

using qx::bench::Median;

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1000;

template <typename Work>
double LinesPerSecond(Work&& work) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kBatch; ++i) work(i);
  return kBatch / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_LogLinesBesideStdio(benchmark::State& state) {
  qx::bench::BenchFolder folder("qx_calibration_log_bench");
  SetLogFile(folder.File("calibration.log"));
  std::FILE* peer = std::fopen(folder.File("peer.log").c_str(), "a");
  if (peer == nullptr) {
    state.SkipWithError("peer file not opened");
    return;
  }
  std::vector<double> ours, stdio;
  for (auto _ : state) {
    stdio.push_back(LinesPerSecond([&](int i) {
      std::fprintf(peer, "%s = %i\n", "m_iMeasuredGain", i);
      std::fflush(peer);
    }));
    ours.push_back(LinesPerSecond([](int i) { Log_Msg_Int("m_iMeasuredGain", i); }));
  }
  std::fclose(peer);
  log_InitDisable();
  const double o = Median(ours), s = Median(stdio);
  state.counters["stdio_lines_per_s"] = s;
  state.counters["log_lines_per_s"] = o;
  state.counters["ratio"] = o / s;
  state.counters["goal_ratio"] = 0.8;
}
BENCHMARK(BM_LogLinesBesideStdio)->Iterations(200)->Repetitions(3)->UseRealTime();

}  // namespace
