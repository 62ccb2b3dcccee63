// The CIS start/stop record's line accumulation beside memcpy of the same bytes, in the
// same run: 100 and 2,400 lines of a 54-inch line at 1200 dpi (64,800 pixels, red, green
// and blue planes: 194,400 bytes a line) added into the record's per-pixel sums, beside
// copying each line's 194,400 bytes. Goal: at most 3 times the copy.
//
// The record's buffers are sized once per record (before its first line); that set-up is
// timed on its own (setup_ms) and is not part of the per-line accumulation the goal is for.
// The two sides take turns to go first; each figure is the median of its 15 runs, timed
// by the thread's processor time (the other processes of a busy machine do not count).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "calibration/sensor/cis_start_stop.h"

namespace {

using qx::bench::Median;

double ThreadMicroseconds(auto&& work) { return qx::bench::Seconds(work) * 1e6; }

constexpr int kPixels = 54 * 1200;

void BM_Accumulate(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::vector<std::uint8_t> red(kPixels), green(kPixels), blue(kPixels);
  for (int i = 0; i < kPixels; ++i) {
    red[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
    green[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13);
    blue[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 3);
  }
  const std::vector<std::uint8_t> interleaved(3 * static_cast<std::size_t>(kPixels), 0x5A);
  std::vector<std::uint8_t> target(interleaved.size());
  std::vector<double> copy, accumulate, setup;
  bool copyFirst = true;
  for (auto _ : state) {
    CCISStartStop record;
    record.SetCameraCount(8);
    record.SetResolution(1200);
    record.SetWidth(54.0);
    record.SetCountBufferMax(lines + 1);  // accumulation only, no search
    setup.push_back(ThreadMicroseconds([&] {
      record.m_iLength = kPixels;
      record.Allocate();
      benchmark::ClobberMemory();
    }));
    const auto copySide = [&] {
      copy.push_back(ThreadMicroseconds([&] {
        for (int n = 0; n < lines; ++n) {
          std::memcpy(target.data(), interleaved.data(), interleaved.size());
          benchmark::DoNotOptimize(target.data());
          benchmark::ClobberMemory();
        }
      }));
    };
    const auto accumulateSide = [&] {
      accumulate.push_back(ThreadMicroseconds([&] {
        for (int n = 0; n < lines; ++n) record.SetBuffer(red.data(), green.data(), blue.data(), nullptr, kPixels);
        benchmark::ClobberMemory();
      }));
    };
    qx::bench::InTurn(copyFirst, accumulateSide, copySide);
    if (record.Count() != lines) state.SkipWithError("lines not taken");
  }
  const double c = Median(copy), a = Median(accumulate), s = Median(setup);
  state.counters["memcpy_ms"] = c / 1000.0;
  state.counters["accumulate_ms"] = a / 1000.0;
  state.counters["setup_ms"] = s / 1000.0;
  state.counters["ratio"] = a / c;
  state.counters["ratio_with_setup"] = (a + s) / c;
  state.counters["goal_ratio_max"] = 3.0;
}
BENCHMARK(BM_Accumulate)->Arg(100)->Arg(2400)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
