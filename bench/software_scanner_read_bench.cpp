// A status READ (data type 0x80) through the flat interface on a handle whose scanner
// leaves its processing to the host (the READ passes the host-side processing, which
// forwards it to the firmware), beside the same READ on the same handle of the same fake
// network scanner as a scanner that processes in firmware (no engine in its record),
// interleaved in the same run. Goal: the software handle's READ takes at most 1.1 times
// as long.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "access/models/models.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane_ini.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

constexpr int kHandle = 2;
constexpr int kStatusBytes = 28;

struct Setup {
  Setup() {
    // No settings file of the machine switches the engine log on.
    qx::engine::SetSettingsFolders(session.Folder().c_str(), session.Folder().c_str());
    qx::emulation::Install();
    session.fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(false));
    session.fake.SetReadData(0x80, 0, qx::testing::Bytes(kStatusBytes, 0));
    opened = session.Open(kHandle, false);
    model.reset(CreateConfMgrForFamily(12));
    engine = qx::emulation::Processing().CreateEngine(nullptr, kHandle, kHandle, nullptr, nullptr, eRegular,
                                                      model->GetSharedMemorySize(eRegular), model.get(), false);
    opened = opened && engine != nullptr;
  }
  // The engine goes before the session closes the scanner.
  ~Setup() {
    CKestrelLock lock;
    g_ScannerInfo[kHandle].pCorvane = nullptr;
    g_ScannerInfo[kHandle].bIsSoftwareScanner = 0;
    qx::emulation::Processing().StopAndDeleteEngine(engine);
  }
  // The record as a software scanner's (engine in it) or a firmware scanner's.
  void Software(bool on) {
    CKestrelLock lock;
    g_ScannerInfo[kHandle].pCorvane = on ? engine : nullptr;
    g_ScannerInfo[kHandle].bIsSoftwareScanner = on ? 1 : 0;
  }

  std::unique_ptr<CConfMgr> model;
  CCorvane* engine = nullptr;
  bool opened = false;
  // Last, so that it closes the scanner and the library before the model goes.
  qx::bench::FakeScannerSession session{"qx_sw_read_bench"};
};

void BM_StatusRead(benchmark::State& state) {
  static Setup setup;
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable or no engine");
    return;
  }
  std::vector<double> firmware, software;
  bool failed = false;
  unsigned char status[kStatusBytes];
  auto read = [&] {
    int received = 0;
    failed |= scanRead(kHandle, status, kStatusBytes, 0x80, 0, &received) != 0 || received != kStatusBytes;
  };
  for (auto _ : state) {
    setup.Software(false);
    firmware.push_back(WallMicroseconds(read));
    setup.Software(true);
    software.push_back(WallMicroseconds(read));
  }
  setup.Software(false);
  if (failed) {
    state.SkipWithError("status READ failed");
    return;
  }
  const double f = Median(firmware), s = Median(software);
  state.counters["firmware_us"] = f;
  state.counters["software_us"] = s;
  state.counters["ratio"] = s / f;
  state.counters["goal_ratio"] = 1.10;
}
BENCHMARK(BM_StatusRead)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
