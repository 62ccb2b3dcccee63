// The calibration scanner object's settings rounds against the fake network scanner over
// loopback, each beside the same commands sent bare through the flat interface,
// interleaved in the same run:
//   user settings: Remember_UserSettings and Restore_UserSettings (ten commands: the edge
//                  values, paper handling, load method, move speed and software settings)
//   gain/offset:   CIS_SetGainOffset and CIS_GetGainOffset on 8 cameras (256 bytes out and
//                  back in)
// Goal for both: at most 1.1 times the bare commands.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "access/scan_api.h"
#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/gain_offset.h"
#include "testing/fake_network_scanner.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;
using qx::testing::Bytes;

constexpr int kHandle = 2;
constexpr int kCameras = 8;

struct Setup {
  Setup() {
    Bytes c1 = qx::testing::PushSupportPage(false);
    c1[3] = 89;  // the page's length byte: 94 bytes
    c1[19] = kCameras;
    session.fake.SetInquiryPage(0xC1, c1);
    Bytes c0(255, 0);
    c0[3] = 250;
    session.fake.SetInquiryPage(0xC0, c0);
    session.fake.SetReadBufferData(0x08, {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01});
    session.fake.SetReadBufferData(0x09, {0x01});
    session.fake.SetReadBufferData(0x02, {0x0A, 0x02});
    session.fake.SetReadBufferData(0x0B, {0x00, 0x00, 0x0B, 0xB8});
    session.fake.SetReadBufferData(0x38, Bytes(32 * kCameras, 0x11));
    session.fake.SetReadData(0x83, 0, {0x03});
    opened = session.Open(kHandle, false);
  }

  qx::bench::FakeScannerSession session{"qx_cal_settings_bench"};
  bool opened = false;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void Report(benchmark::State& state, const std::vector<double>& bare, const std::vector<double>& object) {
  const double b = Median(bare), o = Median(object);
  state.counters["bare_us"] = b;
  state.counters["object_us"] = o;
  state.counters["ratio"] = o / b;
  state.counters["goal_ratio_max"] = 1.10;
}

// The ten commands of a remember and a restore, as the object sends them.
bool BareUserSettings() {
  unsigned char edge[8], handling[1], method[2], speed[4], settings[1];
  int got = 0;
  bool ok = scanReadBuffer(kHandle, edge, 1, 0x08, 0, 8) == 0;
  ok &= scanReadBuffer(kHandle, handling, 1, 0x09, 0, 1) == 0;
  ok &= scanReadBuffer(kHandle, method, 1, 0x02, 0, 2) == 0;
  ok &= scanReadBuffer(kHandle, speed, 1, 0x0B, 0, 4) == 0;
  ok &= scanRead(kHandle, settings, 1, 0x83, 0, &got) == 0;
  ok &= scanWriteBuffer(kHandle, edge, 1, 0x08, 0, 8) == 0;
  ok &= scanWriteBuffer(kHandle, handling, 1, 0x09, 0, 1) == 0;
  ok &= scanWriteBuffer(kHandle, method, 1, 0x02, 0, 2) == 0;
  ok &= scanWriteBuffer(kHandle, speed, 1, 0x0B, 0, 4) == 0;
  ok &= scanSend(kHandle, settings, 1, 0x83, 0) == 0;
  return ok;
}

void BM_UserSettings(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  CScanner scanner;
  scanner.SetScannerHandle(kHandle);
  scanner.GetCameraCount();  // the pages are read once, before the timing
  std::vector<double> bare, object;
  bool failed = false;
  for (auto _ : state) {
    bare.push_back(WallMicroseconds([&] { failed |= !BareUserSettings(); }));
    object.push_back(WallMicroseconds([&] {
      failed |= scanner.Remember_UserSettings() != 0;
      failed |= scanner.Restore_UserSettings() != 0;
    }));
  }
  if (failed) {
    state.SkipWithError("a settings command failed");
    return;
  }
  Report(state, bare, object);
}
BENCHMARK(BM_UserSettings)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GainOffsetRound(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  CScanner scanner;
  scanner.SetScannerHandle(kHandle);
  scanner.GetCameraCount();
  CGainOffset go(kCameras);
  go.Set_Gain(300, 310);
  go.Set_Offset(20, 25);
  CGainOffset back(kCameras);
  unsigned char out[32 * kCameras], in[32 * kCameras];
  std::fill(std::begin(out), std::end(out), 0x22);
  std::vector<double> bare, object;
  bool failed = false;
  for (auto _ : state) {
    bare.push_back(WallMicroseconds([&] {
      failed |= scanWriteBuffer(kHandle, out, 1, 0x38, 0, sizeof out) != 0;
      failed |= scanReadBuffer(kHandle, in, 1, 0x38, 0, sizeof in) != 0;
    }));
    object.push_back(WallMicroseconds([&] {
      failed |= scanner.CIS_SetGainOffset(&go) != 0;
      failed |= scanner.CIS_GetGainOffset(&back) != 0;
    }));
  }
  if (failed) {
    state.SkipWithError("a gain/offset command failed");
    return;
  }
  Report(state, bare, object);
}
BENCHMARK(BM_GainOffsetRound)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
