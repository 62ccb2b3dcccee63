// READ BUFFER 0x3A (one pixel gain table) for 8 cameras x 4 tables: answered on the host
// from the engine's data model of a software scanner, beside the same bytes forwarded to
// the fake network scanner over loopback on a firmware-processing handle, interleaved in
// the same run through the flat interface's scanReadBuffer. Goal: host >= 10 x faster.
// Also the reads and the time of the calibration check over 8 cameras x 4 modes.

#include <benchmark/benchmark.h>

#include <vector>

#include "access/models/models.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "emulation/emulation.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane.h"
#include "testing/design_data.h"
#include "testing/network_scanner_setup.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;
namespace em = qx::emulation;

constexpr int kHandle = 2;
constexpr int kCameras = 8;
constexpr int kTables = 4;

struct Setup {
  Setup() {
    session.fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(false));
    opened = session.Open(kHandle, false);
    if (!opened) return;
    em::Install();
    model = CreateConfMgrForFamily(12);
    engine = em::Processing().CreateEngine(nullptr, kHandle, kHandle, nullptr, nullptr, eRegular,
                                           model->GetSharedMemorySize(eRegular), model, false);
    qx::testing::tDesignData design;
    design.nrCameras = kCameras;
    design.dpis = {150, 300, 600, 1200};
    design.binnings = {1, 1, 1, 2};
    CScannerData& data = *engine->GetScannerRef();
    qx::testing::FillScannerData(data, design);
    // Present profiles, non-zero stitch values and fine delays in every mode: the check
    // reads everything.
    for (int m = 0; m < data.GetNrModes(); ++m) {
      data.ApplyModeByIndex(m);
      for (int c = 0; c < kCameras; ++c) {
        for (int k = 0; k < 4; ++k)
          for (int kind = 0; kind < 4; ++kind) {
            int n = 0;
            unsigned char* t = kind < 2 ? data.GetPixelGain(c, k, &n, kind == 0) : data.GetPixelOffset(c, k, &n, kind == 2);
            for (int i = 0; i < n; ++i) t[i] = static_cast<unsigned char>(i);
          }
        data.SetCameraFineDelay(c, 1);
      }
    }
    data.ApplyModeByIndex(data.GetNrModes() - 1);
    data.GetPixelGain(0, 0, &tableSize, true);
    session.fake.SetReadBufferData(0x3A, std::vector<std::uint8_t>(static_cast<std::size_t>(tableSize), 7));
  }
  ~Setup() { Firmware(); }
  // The record as a software scanner's, or as the firmware-processing scanner it was opened as.
  void Host() {
    CKestrelLock lock;
    tScannerEntry& r = g_ScannerInfo[kHandle];
    r.pCorvane = engine;
    r.pScannerData = engine->GetScannerRef();
    r.pConfMgr = model;
  }
  void Firmware() {
    CKestrelLock lock;
    tScannerEntry& r = g_ScannerInfo[kHandle];
    r.pCorvane = nullptr;
    r.pScannerData = nullptr;
    r.pConfMgr = nullptr;
  }
  int ReadAll(std::vector<std::uint8_t>& buffer) {
    int failed = 0;
    for (int c = 0; c < kCameras; ++c)
      for (int t = 0; t < kTables; ++t)
        failed |= scanReadBuffer(kHandle, buffer.data(), 1, 0x3A, static_cast<unsigned>(256 * c + t),
                                 static_cast<unsigned>(buffer.size()));
    return failed;
  }

  qx::bench::FakeScannerSession session{"qx_read_buffer_bench"};
  bool opened = false;
  CConfMgr* model = nullptr;
  CCorvane* engine = nullptr;
  int tableSize = 0;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_PixelTables(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.opened || setup.tableSize <= 0) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(setup.tableSize));
  std::vector<double> host, forwarded;
  int failed = 0;
  for (auto _ : state) {
    setup.Host();
    host.push_back(WallMicroseconds([&] { failed |= setup.ReadAll(buffer); }));
    setup.Firmware();
    forwarded.push_back(WallMicroseconds([&] { failed |= setup.ReadAll(buffer); }));
  }
  if (failed != 0) {
    state.SkipWithError("READ BUFFER failed");
    return;
  }
  const double h = Median(host), f = Median(forwarded);
  state.counters["table_bytes"] = setup.tableSize;
  state.counters["host_us"] = h;
  state.counters["forwarded_us"] = f;
  state.counters["speedup"] = f / h;
  state.counters["goal_speedup"] = 10;
}
BENCHMARK(BM_PixelTables)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CheckCalibration(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  std::vector<double> times;
  bool calibrated = false;
  int result = 0;
  setup.Host();
  for (auto _ : state) {
    times.push_back(WallMicroseconds([&] {
      CKestrelLock lock;
      result |= em::CheckCalibration(kHandle, &calibrated);
    }));
  }
  CScannerData& data = *setup.engine->GetScannerRef();
  const int modes = data.GetNrModes();
  const int colours = data.GetModeSupport() == eGrayOnly ? 1 : 4;
  setup.Firmware();
  if (result != 0 || !calibrated) {
    state.SkipWithError("calibration check failed");
    return;
  }
  state.counters["reads"] = modes * 4 * colours * kCameras + modes + (data.IsCISScanner() ? modes : 0);
  state.counters["check_us"] = Median(times);
}
BENCHMARK(BM_CheckCalibration)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
