// The calibration scanner object against the fake network scanner over loopback, each
// beside the bare flat-interface calls it stands on, interleaved in the same run:
//   status: GetScannerStatus (21 bytes, with its corrections) beside a bare scanRead of
//           the same status; goal: at most 1.1 times the bare read.
//   drain:  EnsureScanIsStopped emptying 64 MiB of image data beside a plain loop of
//           4 MiB READs over the same data; goal: at least 0.9 times its throughput.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "access/scan_api.h"
#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

using qx::testing::Bytes;

constexpr int kHandle = 2;
constexpr std::size_t kDrainBytes = 64u * 1024 * 1024;
constexpr int kChunk = 4 * 1024 * 1024;

struct Setup {
  Setup() {
    session.fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(false));
    Bytes c0(255, 0);
    c0[3] = 250;
    session.fake.SetInquiryPage(0xC0, c0);
    Bytes status(21, 0);
    status[1] = 0x30;
    session.fake.SetReadData(0x80, 0, status);
    opened = session.Open(kHandle, false);
  }

  qx::bench::FakeScannerSession session{"qx_cal_bench"};
  bool opened = false;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_Status(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  CScanner scanner;
  scanner.SetScannerHandle(kHandle);
  scanner.Has_Motor();  // the pages are read once, before the timing
  unsigned char buffer[21];
  std::vector<double> bare, object;
  bool failed = false;
  for (auto _ : state) {
    int got = 0;
    bare.push_back(WallMicroseconds([&] { failed |= scanRead(kHandle, buffer, 21, 0x80, 0, &got) != 0; }));
    object.push_back(WallMicroseconds([&] { failed |= scanner.GetScannerStatus(buffer, got, 21) != 0; }));
  }
  if (failed) {
    state.SkipWithError("status read failed");
    return;
  }
  const double b = Median(bare), o = Median(object);
  state.counters["bare_us"] = b;
  state.counters["object_us"] = o;
  state.counters["ratio"] = o / b;
  state.counters["goal_ratio_max"] = 1.10;
}
BENCHMARK(BM_Status)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Drain(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  CScanner scanner;
  scanner.SetScannerHandle(kHandle);
  setup.session.fake.SetScanPage(Bytes(kDrainBytes, 0x5A));
  setup.session.fake.SetReadData(0x80, 0, Bytes{0x00, 0x20});
  std::vector<unsigned char> chunk(kChunk);
  unsigned char window = 0;
  std::vector<double> plain, object;
  for (auto _ : state) {
    scanScan(kHandle, &window, 1);  // the fake hands its page out again from the start
    std::size_t total = 0;
    plain.push_back(WallMicroseconds([&] {
      for (;;) {
        int got = 0;
        if (scanRead(kHandle, chunk.data(), kChunk, 0x00, 0, &got) != 0 || got <= 0) break;
        total += static_cast<std::size_t>(got);
      }
    }));
    scanScan(kHandle, &window, 1);
    object.push_back(WallMicroseconds([&] { scanner.EnsureScanIsStopped(); }));
    if (total != kDrainBytes) {
      state.SkipWithError("the plain loop did not read the whole page");
      return;
    }
  }
  const double p = Median(plain), o = Median(object);
  const double mib = static_cast<double>(kDrainBytes) / (1024.0 * 1024.0);
  state.counters["plain_MiB_per_s"] = mib / (p / 1e6);
  state.counters["object_MiB_per_s"] = mib / (o / 1e6);
  state.counters["throughput_ratio"] = p / o;
  state.counters["goal_ratio_min"] = 0.90;
}
BENCHMARK(BM_Drain)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
