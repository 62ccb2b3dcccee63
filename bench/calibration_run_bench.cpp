// The host CPU a full calibration run costs, beside the seconds its countdown promises
// (family 28: 709 s; a clear-flash callback adds 20 s of the host's own work), in the
// same run. Goal: below 1 %.
//
// The run: the worker's set-up with its result file and log, remembering and restoring
// the user settings, the library's own initialisation task against the fake network
// scanner over loopback, and stand-ins for the other tasks that return at once
// (their own CPU belongs to their own benchmarks). The fake scanner takes no
// reservation, so the initialisation runs with its reserve switch off. Measured as the
// CPU time of the library's two threads of the run, the calibration thread and the
// countdown "Remaining" (the fake scanner's own threads are not the host's cost); the
// countdown's share over the promised seconds from its thread counting down real seconds. Measured as the process's CPU time

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "access/scan_api.h"
#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "calibration/runner/calib_impl.h"
#include "calibration/runner/calibration.h"
#include "calibration/runner/runner_task_factory.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/calibration_task.h"
#include "testing/fake_network_scanner.h"

namespace {

using qx::testing::Bytes;

constexpr int kHandle = 2;
constexpr double kPromisedSeconds = 709.0;

std::atomic<double> g_threadCpu{0.0};

// The host's threads add the CPU time they used to the total when they end.
void* StartThread(const char*, int, unsigned int, void (*entry)(void*), void* argument) {
  std::thread([entry, argument] {
    entry(argument);
    double total = g_threadCpu.load();
    while (!g_threadCpu.compare_exchange_weak(total, total + qx::bench::ThreadSeconds())) {
    }
  }).detach();
  return nullptr;
}
int Progress(int) { return 0; }
std::atomic<int> g_result{-1};
void Finished(int result) { g_result = result; }

class InstantTask final : public CTaskBase {
 public:
  InstantTask() { m_bCheckPaper = false; }
  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  int DoTaskUnsafe() override { return 0; }
  int SetMaxSpeed() override { return 0; }
  int RestoreMaxSpeed() override { return 0; }
  void SaveResultSpecial() override {}
};

class BenchFactory final : public ICalibrationTaskFactory {
 public:
  std::unique_ptr<CTaskBase> Create(const std::string& name, QX::IClock& clock) override {
    if (name == "InitializeScanner") {
      std::unique_ptr<CTaskBase> task = DefaultCalibrationTaskFactory().Create(name, clock);
      task->m_bReserveAroundReboot = false;
      return task;
    }
    return std::make_unique<InstantTask>();
  }
};

struct Setup {
  Setup() {
    Bytes c1(200, 0);
    c1[1] = 0xC1;
    c1[3] = 131;
    c1[125] = 0x07;
    c1[128] = 28;
    session.fake.SetInquiryPage(0xC1, c1);
    Bytes status(100, 0);
    status[0] = 4;
    status[1] = 0x10;
    session.fake.SetReadData(0x80, 0, status);
    session.fake.SetReadBufferData(0x08, {0x00, 0x05, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01});
    session.fake.SetReadBufferData(0x09, {0x01});
    session.fake.SetReadBufferData(0x02, {0x0A, 0x02});
    session.fake.SetReadBufferData(0x0B, {0x00, 0x00, 0x0B, 0xB8});
    session.fake.SetReadData(0x83, 0, {0x03});
    opened = session.Open(kHandle, false);
    callbacks.fpCreateThread = &StartThread;
    callbacks.psTraceFolderPath = session.Folder().c_str();
    callbacks.psTmpFolderPath = session.Folder().c_str();
    callbacks.bLogging = 1;
    SetCalibrationTaskFactory(&factory);
  }
  ~Setup() {
    SetCalibrationTaskFactory(nullptr);
    if (CScanner::IsReserved()) {
      CScanner scanner;
      scanner.SetScannerHandle(kHandle);
      scanner.ReleaseScanner(false);
    }
  }
  qx::bench::FakeScannerSession session{"qx_calibration_run_bench"};
  BenchFactory factory;
  tCallbacks callbacks{};
  bool opened = false;
};

// The countdown's CPU per second: its thread alone counting down real seconds.
double CountdownCpuPerSecond(int seconds) {
  CCalibImpl::tCalibrationInfo info;
  info.m_fpProgress = &Progress;
  CCalibImpl::m_Remaining = seconds + 100;
  CCalibImpl::m_RemainLow = 0;
  const double before = g_threadCpu.load();
  CCalibImpl::m_RemainingThread.Start(&CCalibImpl::DoRemaining, reinterpret_cast<void*>(&Progress), "Remaining",
                                      eOrmThreadPriorityNormal, -1000);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  CCalibImpl::m_Remaining = 0;
  while (CCalibImpl::m_RemainingThread.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The thread adds its time just after it says it stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return (g_threadCpu.load() - before) / seconds;
}

// Against a fixed limit, not a peer: the host processor time beside the seconds the run
// promises, so there is nothing to run in turn with it.
void BM_FullRunCpuBesidePromisedSeconds(benchmark::State& state) {
  Setup setup;
  if (!setup.opened) {
    state.SkipWithError("the fake scanner did not open");
    return;
  }
  CPortThread::SetCallBacks(&StartThread);
  const double countdownPerSecond = CountdownCpuPerSecond(3);
  double runCpu = 0.0;
  int runs = 0;
  for (auto _ : state) {
    const double before = g_threadCpu.load();
    StartCalibration(kHandle, &Progress, &Finished, nullptr, nullptr, nullptr, setup.callbacks, 0);
    // The asynchronous start is what hosts use; the run's end is its completion call.
    while (g_result == -1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    while (CCalibImpl::m_RemainingThread.IsRunning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runCpu += g_threadCpu.load() - before;
    ++runs;
    if (g_result != 0) {
      state.SkipWithError(("the run failed: " + std::to_string(g_result.load())).c_str());
      return;
    }
    g_result = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double perRun = runCpu / runs;
  const double total = perRun + countdownPerSecond * kPromisedSeconds;
  state.counters["run_cpu_ms"] = perRun * 1e3;
  state.counters["countdown_cpu_ms_per_run"] = countdownPerSecond * kPromisedSeconds * 1e3;
  state.counters["promised_s"] = kPromisedSeconds;
  state.counters["cpu_percent_of_promised"] = 100.0 * total / kPromisedSeconds;
}
BENCHMARK(BM_FullRunCpuBesidePromisedSeconds)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
