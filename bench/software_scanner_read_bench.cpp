// A status READ (data type 0x80) through the flat interface on a handle whose scanner
// leaves its processing to the host (the READ passes the host-side processing, which
// forwards it to the firmware), beside the same READ on the same handle of the same fake
// network scanner as a scanner that processes in firmware (no engine in its record),
// interleaved in the same run. Goal: the software handle's READ takes at most 1.1 times
// as long.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "access/models/models.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane_ini.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHandle = 2;
constexpr int kStatusBytes = 28;

struct Setup {
  Setup() {
    folder = std::filesystem::temp_directory_path() / ("qx_sw_read_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // No settings file of the machine switches the engine log on.
    qx::engine::SetSettingsFolders(folder.string().c_str(), folder.string().c_str());
    qx::emulation::Install();
    fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(false));
    fake.SetReadData(0x80, 0, qx::testing::Bytes(kStatusBytes, 0));
    const std::string path = folder.string();
    setCallBacks(qx::testing::NetworkCallbacks(path, fake.Port(), "127.0.0.1", false));
    opened = scanOpenLib() == 0;
    CKestrelLock lock;
    opened = opened && g_pScanner->scanOpenScanner(kHandle) == 0;
    g_n[kHandle] = 1;
    model.reset(CreateConfMgrForFamily(12));
    engine = qx::emulation::Processing().CreateEngine(nullptr, kHandle, kHandle, nullptr, nullptr, eRegular,
                                                      model->GetSharedMemorySize(eRegular), model.get(), false);
    opened = opened && engine != nullptr;
  }
  ~Setup() {
    {
      CKestrelLock lock;
      g_ScannerInfo[kHandle].pCorvane = nullptr;
      g_ScannerInfo[kHandle].bIsSoftwareScanner = 0;
      qx::emulation::Processing().StopAndDeleteEngine(engine);
      if (opened) g_pScanner->scanCloseScanner(kHandle);
    }
    scanCloseLib();
    std::filesystem::remove_all(folder);
  }
  // The record as a software scanner's (engine in it) or a firmware scanner's.
  void Software(bool on) {
    CKestrelLock lock;
    g_ScannerInfo[kHandle].pCorvane = on ? engine : nullptr;
    g_ScannerInfo[kHandle].bIsSoftwareScanner = on ? 1 : 0;
  }

  qx::testing::FakeNetworkScanner fake;
  std::filesystem::path folder;
  std::unique_ptr<CConfMgr> model;
  CCorvane* engine = nullptr;
  bool opened = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename Work>
double Microseconds(Work&& work) {
  const auto t0 = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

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
    firmware.push_back(Microseconds(read));
    setup.Software(true);
    software.push_back(Microseconds(read));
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
