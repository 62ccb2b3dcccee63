// A combined scan of 60-inch RGB lines at 600 dpi (108,000 bytes a line) from the fake
// network scanner through the data-retriever thread, an engine that bypasses its stages
// and the emulated image READ, beside a plain image READ loop over the same bytes on the
// same handle as a scanner that processes in firmware, and beside memcpy of the same
// bytes, in the same run. Goal: the scan moves at least 90 % of the plain loop's bytes a
// second. Reported: MB/s of each, CPU milliseconds per MB (the whole process: the fake's
// threads count for both), and the image READs that came back empty.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "access/models/models.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "bench/fake_scanner_session.h"
#include "command/set_window_parms.h"
#include "emulation/data_retriever.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"
#include "testing/thread_callback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHandle = 2;
constexpr int kLineBytes = 60 * 600 * 3;
constexpr int kLines = 400;
constexpr int kLinesPerBuffer = 10;
constexpr int kBufferBytes = kLineBytes * kLinesPerBuffer;
constexpr double kMB = 1024.0 * 1024.0;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

struct Setup {
  Setup() {
    qx::engine::SetSettingsFolders(session.Folder().c_str(), session.Folder().c_str());
    qx::emulation::Install();
    session.fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(false));
    session.fake.SetReadData(0xFF, 2, qx::testing::Bytes(16, 0));
    page.resize(static_cast<std::size_t>(kLineBytes) * kLines);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7 + i / kLineBytes);
    opened = session.Open(kHandle, false);
    // After the open: the connection callbacks carry no thread starter of their own.
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    model.reset(CreateConfMgrForFamily(12));
    engine = qx::emulation::Processing().CreateEngine(nullptr, kHandle, kHandle, nullptr, nullptr, eRegular,
                                                      model->GetSharedMemorySize(eRegular), model.get(), false);
    opened = opened && engine != nullptr && Prepare();
  }
  ~Setup() {
    CKestrelLock lock;
    tScannerEntry& record = g_ScannerInfo[kHandle];
    record.pCorvane = nullptr;
    record.pScannerData = nullptr;
    record.pLineMask = nullptr;
    record.bIsSoftwareScanner = 0;
    delete record.pDataRetriever;
    record.pDataRetriever = nullptr;
    qx::emulation::Processing().StopAndDeleteEngine(engine);
  }
  bool Prepare() {
    qx::testing::tDesignData design;
    design.nrCameras = 6;
    qx::testing::FillScannerData(*engine->GetScannerRef(), design);
    qx::testing::FillLineMask(*engine->GetLineMaskRef(), *engine->GetScannerRef());
    engine->SetScanPhysicalWidthAndDpiAllowed(false);
    engine->SetBufferSize(kBufferBytes);
    if (engine->Init(false, true, eCalcSSE2, 0) != 0) return false;
    engine->SetSetWindowSizes(30, nsTAVI::CSetWindowParms::kFullSize);
    nsTAVI::CSetWindowParms window(nsTAVI::CSetWindowParms::kFullSize);
    window.SetParm(nsTAVI::kWinResolutionX, 300);
    window.SetParm(nsTAVI::kWinResolutionY, 300);
    window.SetParm(nsTAVI::kWinWidth, 20000);
    window.SetParm(nsTAVI::kWinLength, 1200);
    window.SetParm(nsTAVI::kWinImageComposition, 5);
    window.SetParm(nsTAVI::kWinBitsPerPixel, 24);
    window.SetParm(nsTAVI::kWinSpeed, 100);
    window.SetParm(nsTAVI::kWinColourSpace, 1);
    window.SetParm(nsTAVI::kWinSaturationLevel, 100);
    std::vector<unsigned char> block(window.GetWindowBuffer(),
                                     window.GetWindowBuffer() + nsTAVI::CSetWindowParms::kFullSize);
    if (engine->SetWindowBuffer(block.data(), static_cast<int>(block.size())) != 0) return false;
    if (engine->SetupForScan(-1, eOE_None) != 0) return false;
    int offsets[8] = {}, lengths[8] = {};
    std::vector<unsigned char> bitmap(64 * 1024);
    engine->CalcControlRAMBuffer(8, offsets, lengths, bitmap.data(), static_cast<int>(bitmap.size()), false, false,
                                 false, eOE_None, 0, 1, nullptr);
    return engine->Bypass(true) == 0;
  }
  // The record as a software scanner's (engine in it) or a firmware scanner's.
  void Software(bool on) {
    CKestrelLock lock;
    tScannerEntry& record = g_ScannerInfo[kHandle];
    record.pCorvane = on ? engine : nullptr;
    record.pScannerData = on ? engine->GetScannerRef() : nullptr;
    record.pLineMask = on ? engine->GetLineMaskRef() : nullptr;
    record.bIsSoftwareScanner = on ? 1 : 0;
  }
  // One combined scan through the retriever; the bytes read, empty READs counted.
  long long Scan(std::vector<std::uint8_t>& out, long long& empty) {
    Software(true);
    session.fake.SetScanPage(page);
    {
      CKestrelLock lock;
      tScannerEntry& record = g_ScannerInfo[kHandle];
      engine->ResetBufferSystem();
      engine->Start(0);
      if (record.pDataRetriever == nullptr) record.pDataRetriever = new CPortThread;
      StoreFlag(record.bLastBufferRead, 0);
      record.uiBuffersRead = 0;
      record.iRetrieverWord = kHandle;
      StoreFlag(record.bRetrieverRunning, 1);
      if (!record.pDataRetriever->Start(qx::emulation::GetDataFromScannerToSWScanner, &record.iRetrieverWord,
                                        "KR.CombScan", eOrmThreadPriorityHigh, -1000)) {
        return -1;
      }
    }
    long long total = 0;
    for (;;) {
      int got = 0;
      const int result = scanRead(kHandle, out.data(), kBufferBytes, 0x00, 0, &got);
      total += got;
      if (got == 0 && result == 0) ++empty;
      if (result != 0) break;
    }
    while (g_ScannerInfo[kHandle].pDataRetriever->IsRunning()) std::this_thread::yield();
    return total;
  }
  // The same bytes through a plain image READ loop of the firmware scanner.
  long long Plain(std::vector<std::uint8_t>& out) {
    Software(false);
    session.fake.SetScanPage(page);
    long long total = 0;
    for (;;) {
      int got = 0;
      const int result = scanRead(kHandle, out.data(), kBufferBytes, 0x00, 0, &got);
      total += got;
      if (result != 0) break;
    }
    return total;
  }

  std::unique_ptr<CConfMgr> model;
  CCorvane* engine = nullptr;
  std::vector<std::uint8_t> page;
  bool opened = false;
  qx::bench::FakeScannerSession session{"qx_retriever_bench"};
};

template <typename Work>
void Measure(Work&& work, double& seconds, double& cpu) {
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  work();
  seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  cpu += CpuSeconds() - c0;
}

void BM_RetrieverRead(benchmark::State& state) {
  static Setup setup;
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable or engine not set up");
    return;
  }
  std::vector<std::uint8_t> out(kBufferBytes);
  std::vector<std::uint8_t> copy(setup.page.size());
  double scanS = 0, scanCpu = 0, plainS = 0, plainCpu = 0, copyS = 0, copyCpu = 0;
  long long scanBytes = 0, plainBytes = 0, empty = 0;
  bool failed = false;
  for (auto _ : state) {
    Measure([&] { plainBytes += setup.Plain(out); }, plainS, plainCpu);
    long long got = 0;
    Measure([&] { got = setup.Scan(out, empty); }, scanS, scanCpu);
    failed |= got != static_cast<long long>(setup.page.size());
    scanBytes += got;
    Measure([&] { std::memcpy(copy.data(), setup.page.data(), setup.page.size()); }, copyS, copyCpu);
    benchmark::DoNotOptimize(copy.data());
  }
  setup.Software(false);
  if (failed || plainBytes != scanBytes) {
    state.SkipWithError("the scan did not deliver every byte");
    return;
  }
  const double mb = static_cast<double>(scanBytes) / kMB;
  state.counters["scan_MBps"] = mb / scanS;
  state.counters["plain_MBps"] = mb / plainS;
  state.counters["memcpy_MBps"] = mb / copyS;
  state.counters["ratio"] = plainS / scanS;
  state.counters["goal_ratio"] = 0.90;
  state.counters["scan_cpu_ms_per_MB"] = 1000 * scanCpu / mb;
  state.counters["plain_cpu_ms_per_MB"] = 1000 * plainCpu / mb;
  state.counters["empty_reads"] = static_cast<double>(empty);
}
BENCHMARK(BM_RetrieverRead)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
