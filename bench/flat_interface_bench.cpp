// The frame of a flat-interface command entry point (lock, reservation checks, routing,
// last-ASC log, trace) against the fake network scanner over loopback: TEST UNIT READY
// through scanTestUnitReady at trace level 0 and at trace level 3 (every line written to
// the access-library log), beside the bare transport exchange of the same command, all
// interleaved in the same run. Goal: the frame adds under 10 % at level 0.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "access/trace.h"
#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;


struct Setup {
  Setup() {
    session.fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(false));
    opened = session.Open(2, true);
  }
  OrmLowLevelScannerInterface& Transport() { return *static_cast<CScannerWrapper*>(g_pScanner)->Inner(); }

  qx::bench::FakeScannerSession session{"qx_flat_bench"};
  bool opened = false;
};

void BM_CommandFrame(benchmark::State& state) {
  static Setup setup;
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  std::vector<double> bare, level0, level3;
  bool failed = false;
  for (auto _ : state) {
    bare.push_back(WallMicroseconds([&] {
      CKestrelLock lock;  // the transport is called under the library lock, as the frame does
      failed |= setup.Transport().scanTestUnitReady(2) != 0;
    }));
    g_iTraceLevel.store(0);
    level0.push_back(WallMicroseconds([&] { failed |= scanTestUnitReady(2) != 0; }));
    g_iTraceLevel.store(3);
    level3.push_back(WallMicroseconds([&] { failed |= scanTestUnitReady(2) != 0; }));
    g_iTraceLevel.store(0);
  }
  if (failed) {
    state.SkipWithError("TEST UNIT READY failed");
    return;
  }
  const double b = Median(bare), z = Median(level0), t = Median(level3);
  state.counters["bare_us"] = b;
  state.counters["level0_us"] = z;
  state.counters["level3_us"] = t;
  state.counters["level0_ratio"] = z / b;
  state.counters["level3_ratio"] = t / b;
  state.counters["goal_level0_ratio"] = 1.10;
}
BENCHMARK(BM_CommandFrame)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
