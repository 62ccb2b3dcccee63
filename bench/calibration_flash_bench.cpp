// The special flash of a software scanner on the fake network scanner (loopback):
//
// BM_StoreRead: a 1 MiB data set read through the scanner's RAM (prepare, 17 chunks of at
// most 0xFFFF bytes from buffer 0xA1, end; the unit held, as the locked reads hold it) beside the same chunks as bare READ BUFFERs of
// a buffer of the fake on the same connection, as a scanner that processes in firmware
// gets them. Goal: our throughput at least 90 % of the bare reads'.
//
// BM_SecondOpen: the special-flash refresh of an open (ReadSpecialFlashIfRequired) when
// nothing is known yet (every data set read) beside the refresh of an unchanged scanner
// (time stamps only). Goal: the second at most 10 % of the first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "emulation/emulation.h"
#include "emulation/host_processing_impl.h"
#include "emulation/calibration_flash.h"
#include "emulation/calibration_flash_lock.h"
#include "engine/corvane_ini.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

namespace em = qx::emulation;
constexpr int kHandle = 2;
constexpr int kStoreBytes = 1 << 20;
constexpr std::uint8_t kBareBuffer = 0x77;

struct Setup {
  Setup() {
    qx::engine::SetSettingsFolders(folder.Path().c_str(), folder.Path().c_str());
    em::SetSpecialFlashLockFolder(folder.Path());
    em::Install();
    firmware = std::make_unique<qx::testing::SoftwareScannerFirmware>(
        fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), 12);
    qx::testing::Bytes store(kStoreBytes);
    for (int i = 0; i < kStoreBytes; ++i) store[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13);
    fake.SetReadBufferData(kBareBuffer, store);
    tCallbacks callbacks = qx::testing::NetworkCallbacks(folder.Path(), fake.Port(), "127.0.0.1", false);
    callbacks.psTmpFolderPath = folder.Path().c_str();
    setCallBacks(callbacks);
    opened = scanOpenLib() == 0 && scanOpenScanner(kHandle) == 0;
    firmware->Flash().Set(eSF + 8, store);  // a data set of its own type (8) for the raw read
    CKestrelLock lock;
    // Calibration in every data set, so a refresh that knows nothing reads them all.
    opened = opened && em::WriteSpecialFlash(kHandle, eAll, "1/1-2026 00:00:00") == 0;
  }
  ~Setup() {
    scanCloseScanner(kHandle);
    scanCloseLib();
    em::SetSpecialFlashLockFolder("");
  }
  qx::bench::BenchFolder folder{"qx_sf_bench"};
  qx::testing::FakeNetworkScanner fake;
  std::unique_ptr<qx::testing::SoftwareScannerFirmware> firmware;
  bool opened = false;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void BM_StoreRead(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.opened) {
    state.SkipWithError("software scanner did not open on the fake");
    return;
  }
  std::vector<std::uint8_t> buffer(kStoreBytes);
  std::vector<double> ours, bare;
  // The locked entry points hold the unit while they read, as here.
  {
    CKestrelLock lock;
    if (em::INTERNAL_scanReserveUnit(kHandle, true) != 0) state.SkipWithError("no reservation");
  }
  bool failed = false;
  for (auto _ : state) {
    CKestrelLock lock;
    ours.push_back(WallMicroseconds([&] {
      failed |= em::ReadSpecialFlash(kHandle, static_cast<eDataType>(eSF + 8), buffer.data(), kStoreBytes) != 0;
    }));
    // The same handle as a scanner that processes in firmware: the READ BUFFERs go out as
    // they are.
    CCorvane* engine = g_ScannerInfo[kHandle].pCorvane;
    g_ScannerInfo[kHandle].pCorvane = nullptr;
    g_ScannerInfo[kHandle].bIsSoftwareScanner = 0;
    bare.push_back(WallMicroseconds([&] {
      for (int at = 0; at < kStoreBytes; at += em::kMaxChunk) {
        const int n = std::min(em::kMaxChunk, kStoreBytes - at);
        failed |= scanReadBuffer(kHandle, buffer.data() + at, 1, kBareBuffer, static_cast<std::uint32_t>(at),
                                 static_cast<std::uint32_t>(n)) != 0;
      }
    }));
    g_ScannerInfo[kHandle].pCorvane = engine;
    g_ScannerInfo[kHandle].bIsSoftwareScanner = 1;
  }
  {
    CKestrelLock lock;
    em::INTERNAL_scanReleaseUnit(kHandle, false, g_dwMyProcessId);
  }
  if (failed) {
    state.SkipWithError("a read failed");
    return;
  }
  const double o = Median(ours), b = Median(bare);
  state.counters["ours_MiB_s"] = 1e6 / o;
  state.counters["bare_MiB_s"] = 1e6 / b;
  state.counters["ratio"] = b / o;
  state.counters["goal_ratio_min"] = 0.90;
}
BENCHMARK(BM_StoreRead)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SecondOpen(benchmark::State& state) {
  Setup& setup = TheSetup();
  if (!setup.opened) {
    state.SkipWithError("software scanner did not open on the fake");
    return;
  }
  std::vector<double> first, second;
  bool failed = false;
  for (auto _ : state) {
    CKestrelLock lock;
    SetLastCalibrationTime(kHandle, 4, nullptr);
    first.push_back(WallMicroseconds([&] { failed |= !em::ReadSpecialFlashIfRequired(kHandle, false); }));
    second.push_back(WallMicroseconds([&] { failed |= !em::ReadSpecialFlashIfRequired(kHandle, false); }));
  }
  if (failed) {
    state.SkipWithError("a refresh failed");
    return;
  }
  const double f = Median(first), s = Median(second);
  state.counters["first_ms"] = f / 1000;
  state.counters["second_ms"] = s / 1000;
  state.counters["ratio"] = s / f;
  state.counters["goal_ratio_max"] = 0.10;
}
BENCHMARK(BM_SecondOpen)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
