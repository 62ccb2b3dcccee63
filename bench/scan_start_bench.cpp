// SCAN of a software scanner through the flat interface (status polls, camera mode,
// Control-RAM upload, the firmware's SCAN, the engine's and the data retriever's start)
// on an 8-camera model at 1200 dpi, beside the same firmware commands sent bare through
// the flat interface on the same handle of the same fake network scanner as a scanner
// that processes in firmware, interleaved in the same run. Goal: the host-side SCAN takes
// at most 1.2 times as long as its firmware commands alone.
//
// Between two SCANs (untimed) the retriever is joined, the engine stopped and the window
// set again, as the end of a scan and the next SET WINDOW would.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "bench/fake_scanner_session.h"
#include "command/set_window_parms.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "engine/scanner_data.h"
#include "runtime/port_thread.h"
#include "testing/software_scanner_firmware.h"

namespace {

using Clock = std::chrono::steady_clock;
using qx::testing::Bytes;
using qx::testing::ReceivedCommand;
constexpr int kHandle = 2;
constexpr int kFamily = 2;  // a 1200-dpi CIS model, served with 8 cameras
constexpr int kCameras = 8;
constexpr int kDpi = 1200;

// Data retrievers are joined between SCANs; the engine's threads run detached.
std::mutex g_threadsMutex;
std::vector<std::thread> g_retrievers;
void* StartThread(const char* name, int, unsigned int, void (*entry)(void*), void* argument) {
  if (std::string(name != nullptr ? name : "").rfind("KR.", 0) != 0) {
    std::thread(entry, argument).detach();
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_threadsMutex);
  g_retrievers.emplace_back(entry, argument);
  return nullptr;
}
void JoinRetrievers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    threads.swap(g_retrievers);
  }
  for (std::thread& t : threads) t.join();
}

std::vector<std::uint8_t> Window() {
  nsTAVI::CSetWindowParms window(nsTAVI::CSetWindowParms::kFullSize);
  window.SetParm(nsTAVI::kWinResolutionX, kDpi);
  window.SetParm(nsTAVI::kWinResolutionY, kDpi);
  window.SetParm(nsTAVI::kWinWidth, 12000);  // 10 inches
  window.SetParm(nsTAVI::kWinLength, 1200);
  window.SetParm(nsTAVI::kWinImageComposition, 2);
  window.SetParm(nsTAVI::kWinBitsPerPixel, 8);
  window.SetParm(nsTAVI::kWinSpeed, 100);
  window.SetParm(nsTAVI::kWinColourSpace, 1);
  window.SetParm(nsTAVI::kWinSaturationLevel, 100);
  return {window.GetWindowBuffer(), window.GetWindowBuffer() + nsTAVI::CSetWindowParms::kFullSize};
}

struct Setup {
  Setup() {
    // No settings file of the machine switches the engine log on.
    qx::engine::SetSettingsFolders(session.Folder().c_str(), session.Folder().c_str());
    qx::emulation::Install();
    // The firmware's pages and design buffers are those of the model with 8 cameras.
    std::unique_ptr<CConfMgr> served(CreateConfMgrForFamily(kFamily));
    served->SetNrCam(kCameras);
    firmware = std::make_unique<qx::testing::SoftwareScannerFirmware>(session.fake, std::move(served), kFamily);
    if (!session.Open(kHandle, false)) return;
    // After the open, whose host callbacks name no thread starter.
    CPortThread::SetCallBacks(&StartThread);
    CKestrelLock lock;
    tScannerEntry& record = g_ScannerInfo[kHandle];
    record.bIsSoftwareScanner = 1;
    record.pConfMgr = CreateConfMgrForFamily(kFamily);
    qx::emulation::CHostProcessing& processing = qx::emulation::Processing();
    engine = processing.CreateEngine(nullptr, kHandle, kHandle, nullptr, nullptr, eRegular,
                                     record.pConfMgr->GetSharedMemorySize(eRegular), record.pConfMgr, false);
    if (engine == nullptr) return;
    record.pCorvane = engine;
    record.pScannerData = engine->GetScannerRef();
    record.pLineMask = engine->GetLineMaskRef();
    record.pDataRetriever = new CPortThread;
    std::uint8_t page[8][kInquiryPageBufferSize] = {};
    std::uint8_t* const all[8] = {page[0], page[1], page[2], page[3], page[4], page[5], page[6], page[7]};
    opened = ReadScanInquiryPages(kHandle, all[0], all[1], all[2], all[3], all[4], all[5], all[6], all[7]) == 0 &&
             processing.GetScannerDesignData(kHandle, all) == 0 && engine->SetBufferSize(256 * 1024) == 0 &&
             processing.InitEngine(kHandle, false, true, eCalcSSE2) == 0 &&
             engine->SetSetWindowSizes(30, nsTAVI::CSetWindowParms::kFullSize) == 0 &&
             record.pScannerData->GetNrCam() == kCameras;
  }
  // The engine and what the record owns go before the session closes the scanner.
  ~Setup() {
    JoinRetrievers();
    CKestrelLock lock;
    Software(true);
    ClearConnectedScannerInfo();
  }
  // The record as a software scanner's (engine in it) or a firmware scanner's.
  void Software(bool on) {
    CKestrelLock lock;
    g_ScannerInfo[kHandle].pCorvane = on ? engine : nullptr;
    g_ScannerInfo[kHandle].bIsSoftwareScanner = on ? 1 : 0;
  }
  // Ends the last scan and sets the window of the next (untimed); the failure, or empty.
  std::string NextScan() {
    JoinRetrievers();
    {
      CKestrelLock lock;
      if (const int stop = engine->Stop(); stop != 0) return "engine stop " + std::to_string(stop);
    }
    std::vector<std::uint8_t> window = Window();
    const int result = scanSetWindow(kHandle, window.data(), static_cast<unsigned short>(window.size()));
    return result == 0 ? "" : "SET WINDOW " + std::to_string(result);
  }

  qx::bench::FakeScannerSession session{"qx_scan_start_bench"};
  std::unique_ptr<qx::testing::SoftwareScannerFirmware> firmware;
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

// The firmware commands one SCAN made, sent again bare: status READs, WRITE BUFFERs and
// SCAN (the transport's own line-size READ after SCAN comes with it).
int SendBare(const std::vector<ReceivedCommand>& commands) {
  int failures = 0;
  for (const ReceivedCommand& c : commands) {
    Bytes data = c.data;
    switch (c.cdb[0]) {
      case 0x28: {
        if (c.cdb[2] != 0x80) break;  // the line-size READ comes with SCAN
        std::uint8_t status[2];
        int received = 0;
        failures += scanRead(kHandle, status, 2, 0x80, 0, &received) != 0;
        break;
      }
      case 0x3B:
        failures += scanWriteBuffer(kHandle, data.data(), 1, c.cdb[2], 0, static_cast<unsigned>(data.size())) != 0;
        break;
      case 0x1B:
        failures += scanScan(kHandle, data.data(), static_cast<unsigned char>(data.size())) != 0;
        break;
      default:
        ++failures;
        break;
    }
  }
  return failures;
}

void BM_ScanStart(benchmark::State& state) {
  static Setup setup;
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable or the engine not set up");
    return;
  }
  std::vector<double> bare, software;
  std::vector<ReceivedCommand> scanCommands;
  std::string failure;
  std::uint8_t normal = 0x00;
  for (auto _ : state) {
    setup.Software(true);
    if (std::string next = setup.NextScan(); !next.empty() && failure.empty()) failure = next;
    const std::size_t before = setup.session.fake.Commands().size();
    int scan = 0;
    software.push_back(Microseconds([&] { scan = scanScan(kHandle, &normal, 1); }));
    if (scan != 0 && failure.empty()) failure = "SCAN " + std::to_string(scan);
    if (scanCommands.empty()) {
      const std::vector<ReceivedCommand> all = setup.session.fake.Commands();
      scanCommands.assign(all.begin() + static_cast<long>(before), all.end());
    }
    setup.Software(false);
    int failures = 0;
    bare.push_back(Microseconds([&] { failures = SendBare(scanCommands); }));
    if (failures != 0 && failure.empty()) failure = "bare commands failed: " + std::to_string(failures);
  }
  setup.Software(true);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  int chunks = 0;
  for (const ReceivedCommand& c : scanCommands) chunks += c.cdb[0] == 0x3B && c.cdb[2] == 0x95;
  const double b = Median(bare), s = Median(software);
  state.counters["bare_us"] = b;
  state.counters["scan_us"] = s;
  state.counters["ratio"] = s / b;
  state.counters["goal_ratio"] = 1.20;
  state.counters["commands"] = static_cast<double>(scanCommands.size());
  state.counters["control_ram_chunks"] = chunks;
}
BENCHMARK(BM_ScanStart)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
