// The basic calibration in the same run as its yardsticks:
//   corrections: the write-time corrections of a white reference profile of 8 cameras at
//     1200 dpi (8 x 8,100 pixels: a 54-inch scanner) -- the median filter of width 51,
//     the reduced-intensity check and the special areas -- beside memcpy of the profile,
//     the two in turn, in processor time of the thread (medians of the rounds); goal: at
//     most 20 times the copy ("ratio": the copy into the same buffers the corrections
//     work on; "ratio_hot": into one buffer that stays cached). The log is closed, as in
//     a calibration without one.
//   sequence: the basic calibration sequence of a sheet-fed CCD scanner (analogue half:
//     profiles read, firmware gain/offset with its poll, gain/offset log) against the fake
//     network scanner, its host time (wall time, the waits not slept) beside the fixed
//     waits it asks for (5.2 s before the poll, 1 s per poll, 1 s after the mode).

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "bench/sheet_fed_ccd_fake.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_scanner.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

constexpr int kCameras = 8;
constexpr int kCameraPixels = 8100;
constexpr int kTotal = kCameras * kCameraPixels;

std::vector<std::uint8_t> WhiteProfile() {
  std::mt19937 random(71);
  std::normal_distribution<double> noise(0.0, 1.5);
  std::vector<std::uint8_t> profile(kTotal);
  for (int i = 0; i < kTotal; ++i) {
    const int p = i % kCameraPixels;
    const double fall = 1.0 - 0.02 * std::abs(p - kCameraPixels / 2) / (kCameraPixels / 2.0);
    profile[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp(200.0 * fall + noise(random), 0.0, 255.0));
  }
  for (int i = 997; i < kTotal; i += 4099) profile[static_cast<std::size_t>(i)] = 250;  // dust spikes
  return profile;
}

// Processor time of the calling thread in microseconds.
double ThreadMicroseconds(auto&& work) { return qx::bench::Seconds(work) * 1e6; }

// Reading the thread's clock costs about as much as one copy of the profile, so a sample
// times several runs of each side over the same buffers: the corrections on as many
// fresh copies of the profile (prepared beforehand, the spikes still in them), the memcpy
// into each of them.
constexpr int kRunsPerSample = 8;

void BM_WriteTimeCorrections(benchmark::State& state) {
  const std::vector<std::uint8_t> source = WhiteProfile();
  std::vector<std::vector<std::uint8_t>> profiles(kRunsPerSample, std::vector<std::uint8_t>(source.size()));
  CPCAidedBasicCalibration object(nullptr, ePROGRAM_Default);
  constexpr int kStart = 40, kStop = kCameraPixels - 40, kHalf = 25;
  long long ranges[2 + kCameras][2] = {{0, 30}};
  for (int c = 1; c < kCameras; ++c) {
    ranges[c][0] = c * kCameraPixels + 5;
    ranges[c][1] = c * kCameraPixels + 15;
  }
  ranges[kCameras][0] = kTotal - 30;
  ranges[kCameras][1] = kTotal;
  const auto fresh = [&] {
    for (auto& p : profiles) std::memcpy(p.data(), source.data(), source.size());
  };
  std::vector<double> copy, copyHot, corrections, medians, checks, areas;
  int changes = 0;
  // The memcpy copies the whole profile, the bytes the corrections work on.
  static_assert(kTotal == kCameras * kCameraPixels);
  bool peerFirst = false;
  for (auto _ : state) {
    // Each correction over all cameras, timed alone for where the time goes.
    fresh();
    changes = 0;
    medians.push_back(ThreadMicroseconds([&] {
                        for (auto& p : profiles)
                          for (int c = 0; c < kCameras; ++c) {
                            const int base = c * kCameraPixels;
                            changes += CPCAidedBasicCalibration::MedianFilterRange(
                                p.data(), base + kStart, base + kStop, kHalf, base + kCameraPixels, 5);
                          }
                      }) /
                      kRunsPerSample);
    checks.push_back(ThreadMicroseconds([&] {
                       for (auto& p : profiles)
                         for (int c = 0; c < kCameras; ++c)
                           object.ReducedIntensityRange(p.data(), c, c * kCameraPixels + kStart,
                                                        c * kCameraPixels + kStop);
                     }) /
                     kRunsPerSample);
    areas.push_back(ThreadMicroseconds([&] {
                      for (auto& p : profiles)
                        CPCAidedBasicCalibration::SetRangesToMean(p.data(), kTotal, ranges, kCameras + 1);
                      benchmark::ClobberMemory();
                    }) /
                    kRunsPerSample);
    changes /= kRunsPerSample;
    // The whole corrections and the copy, in turn.
    qx::bench::InTurn(
        peerFirst,
        [&] {
          fresh();
          corrections.push_back(ThreadMicroseconds([&] {
                                  for (auto& p : profiles) {
                                    for (int c = 0; c < kCameras; ++c) {
                                      const int base = c * kCameraPixels;
                                      CPCAidedBasicCalibration::MedianFilterRange(p.data(), base + kStart, base + kStop,
                                                                                  kHalf, base + kCameraPixels, 5);
                                      object.ReducedIntensityRange(p.data(), c, base + kStart, base + kStop);
                                    }
                                    CPCAidedBasicCalibration::SetRangesToMean(p.data(), kTotal, ranges, kCameras + 1);
                                  }
                                  benchmark::ClobberMemory();
                                }) /
                                kRunsPerSample);
        },
        [&] {
          copy.push_back(ThreadMicroseconds([&] {
                           for (auto& p : profiles) {
                             std::memcpy(p.data(), source.data(), source.size());
                             benchmark::DoNotOptimize(p.data());
                             benchmark::ClobberMemory();
                           }
                         }) /
                         kRunsPerSample);
          // The stricter yardstick: the copy into one buffer that stays in the nearest cache.
          copyHot.push_back(ThreadMicroseconds([&] {
                              for (int r = 0; r < kRunsPerSample; ++r) {
                                std::memcpy(profiles[0].data(), source.data(), source.size());
                                benchmark::DoNotOptimize(profiles[0].data());
                                benchmark::ClobberMemory();
                              }
                            }) /
                            kRunsPerSample);
        });
  }
  if (changes < 1) state.SkipWithError("the spikes were not filtered");
  const double c = Median(copy), k = Median(corrections);
  state.counters["memcpy_us"] = c;
  state.counters["memcpy_bytes"] = static_cast<double>(source.size());
  state.counters["corrections_us"] = k;
  state.counters["median_us"] = Median(medians);
  state.counters["reduced_us"] = Median(checks);
  state.counters["areas_us"] = Median(areas);
  state.counters["changes"] = changes;
  state.counters["ratio"] = k / c;
  state.counters["memcpy_hot_us"] = Median(copyHot);
  state.counters["ratio_hot"] = k / Median(copyHot);
  state.counters["goal_ratio_max"] = 20.0;
}
BENCHMARK(BM_WriteTimeCorrections)->Iterations(51)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kHandle = 2;

struct Setup {
  Setup() {
    qx::bench::SheetFedCcdPages(4, 7000, 600).Install(session.fake);
    opened = session.Open(kHandle, false);
  }
  qx::bench::FakeScannerSession session{"qx_basic_bench"};
  bool opened = false;
};

// Against a fixed limit, not a peer: the waits the sequence asks for are counted by the
// fake clock, so there is nothing to run in turn with it.
void BM_SequenceHostTime(benchmark::State& state) {
  static Setup setup;
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  std::vector<double> host, waits;
  tBasicCalibrationSettings settings;
  settings.m_bDoAnalogCalibrationOnly = true;
  for (auto _ : state) {
    qx::testing::FakeClock clock;  // the waits are counted, not slept
    CScanner scanner(clock);
    scanner.SetScannerHandle(kHandle);
    CPCAidedBasicCalibration object(&scanner, ePROGRAM_Default, basic_calibration::DefaultEngines(), clock);
    std::snprintf(object.m_szProgramPath, sizeof object.m_szProgramPath, "%s/", setup.session.Folder().c_str());
    object.m_pSettings = &settings;
    tPCABC_ThreadRecord record;
    record.m_pObject = &object;
    host.push_back(WallMicroseconds([&] { CPCAidedBasicCalibration::Thread_DoBasicCalibration(&record); }));
    waits.push_back(static_cast<double>(clock.SleptMs()) * 1000.0);
    if (record.m_bRunning || record.m_iFailedStep != 0) {
      std::fprintf(stderr, "running %d step %d result %d last %d\n", record.m_bRunning.load(), record.m_iFailedStep, record.m_iResult, object.m_iLastResult);
      state.SkipWithError("the sequence did not run through");
    }
  }
  const double h = Median(host), w = Median(waits);
  state.counters["host_ms"] = h / 1000.0;
  state.counters["fixed_waits_ms"] = w / 1000.0;
  state.counters["ratio"] = h / w;
}
BENCHMARK(BM_SequenceHostTime)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
