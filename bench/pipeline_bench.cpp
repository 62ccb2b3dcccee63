// Throughput of the processing pipeline's frame: a chain of performance-load stages
// (CCalcPerf with load 8: each stage copies the line, nothing more) on lines of 216,000
// bytes (5 cameras x 7,200 pixels, RGB, 16 bits a sample), run on one processor thread
// and on one processor thread per stage, beside the same bytes copied the same number of
// times by plain memcpy on one thread (the feeder's copy into the first ring plus one copy
// per stage). Our side counts from the first line written into the first ring to the
// last buffer read from the output ring.
//
// Each side runs three times, alternately, in one benchmark; the figures are the best MB/s
// and lines/s of each side and the ratio ours / memcpy. Goal: at least 0.8 on one
// processor.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/buffer_system.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/calc_perf.h"
#include "pipeline/processor.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"
#include "testing/thread_callback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCameras = 5;
constexpr int kPixelsPerCamera = 7200;
constexpr int kLineBytes = kCameras * kPixelsPerCamera * 3 * 2;  // 216,000
constexpr int kLines = 400;
constexpr int kCopyOnlyLoad = 8;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A scanner whose widest line holds the benchmark's line: 5 cameras at 2,400 dpi.
struct Scanner {
  Scanner() : data(&listener) {
    qx::testing::tDesignData design;
    design.nrCameras = kCameras;
    design.dpis = {2400};
    design.binnings = {1};
    qx::testing::FillScannerData(data, design);
  }
  qx::testing::CountingListener listener;
  CScannerData data;
};

// One scan through `stages` CCalcPerf stages on one processor or one processor each.
double RunChain(Scanner& scanner, int stages, bool processorPerStage, const std::vector<unsigned char>& line) {
  CSharedMemory memory(0, "bench");
  CBufferSystem output("SWS", 0);
  std::vector<std::unique_ptr<CProcessor>> processors;
  const int nrProcessors = processorPerStage ? stages : 1;
  for (int i = 0; i < nrProcessors; ++i) processors.push_back(std::make_unique<CProcessor>(i));
  for (int s = 0; s < stages; ++s) {
    processors[static_cast<std::size_t>(processorPerStage ? s : 0)]->AddCalculation(new CCalcPerf(kCopyOnlyLoad));
  }
  processors.front()->SetFirstProcessor();
  for (std::size_t i = 0; i < processors.size(); ++i) {
    processors[i]->SetSuccessor(i + 1 < processors.size() ? static_cast<CUnit*>(processors[i + 1].get())
                                                          : static_cast<CUnit*>(&output));
  }
  // The data arrive as 16-bit samples from the chain's first stage.
  bool chain16 = true;
  bool enable[NR_CALCULATIONS];
  std::fill(std::begin(enable), std::end(enable), true);
  for (auto& p : processors) {
    p->Init(&scanner.data, true, true, &chain16, eCalcSSE41, 20, kLineBytes, nullptr, &memory, eRegular);
    p->EnableCalculations(enable);
    p->ResetBufferSystem();
  }
  output.SetSharedMemory(&memory);
  output.Init(nullptr, false, eCalcNormal, false, 20, kLineBytes);
  output.ResetBufferSystem();
  CImPar parameters;
  parameters.m_iNrColors = 3;
  parameters.m_iBytesPerSample = 2;
  parameters.SetNrCam(kCameras);
  for (int c = 0; c < kCameras; ++c) parameters.SetPixelsPerCamera(c, kPixelsPerCamera);
  processors.front()->SetupForScan(&parameters, nullptr);
  for (auto& p : processors) p->Start();

  long long checksum = 0;
  const Clock::time_point t0 = Clock::now();
  std::thread reader([&] {
    for (;;) {
      tBuffer* b = output.AllocateReadBuffer();
      if (b == nullptr) return;
      const bool last = b->bLastBuffer;
      if (b->lNrUsed > 0) checksum += b->pData[b->lNrUsed - 1];
      output.SubmitReadBuffer();
      if (last) return;
    }
  });
  CProcessor& first = *processors.front();
  for (int n = 0; n < kLines; ++n) {
    tBuffer* b = first.AllocateWriteBuffer();
    std::memcpy(b->pData, line.data(), line.size());
    b->lNrUsed = kLineBytes;
    first.SubmitWriteBuffer();
  }
  tBuffer* last = first.AllocateWriteBuffer();
  last->bLastBuffer = true;
  first.SubmitWriteBuffer();
  reader.join();
  const double s = Seconds(t0, Clock::now());
  benchmark::DoNotOptimize(checksum);
  for (auto it = processors.rbegin(); it != processors.rend(); ++it) (*it)->Stop();
  return s;
}

// The same bytes through the same number of copies with memcpy on one thread.
double RunMemcpy(int stages, const std::vector<unsigned char>& line) {
  std::vector<std::vector<unsigned char>> blocks(static_cast<std::size_t>(stages + 1),
                                                 std::vector<unsigned char>(static_cast<std::size_t>(kLineBytes)));
  long long checksum = 0;
  const Clock::time_point t0 = Clock::now();
  for (int n = 0; n < kLines; ++n) {
    std::memcpy(blocks[0].data(), line.data(), line.size());
    for (int s = 0; s < stages; ++s) {
      std::memcpy(blocks[static_cast<std::size_t>(s + 1)].data(), blocks[static_cast<std::size_t>(s)].data(),
                  static_cast<std::size_t>(kLineBytes));
    }
    checksum += blocks.back()[kLineBytes - 1];
    benchmark::ClobberMemory();
  }
  const double s = Seconds(t0, Clock::now());
  benchmark::DoNotOptimize(checksum);
  return s;
}

// args: stages, one processor per stage (0/1)
void BM_PerfChain(benchmark::State& state) {
  CPortThread::SetCallBacks(&qx::testing::StartStdThread);
  Scanner scanner;
  const int stages = static_cast<int>(state.range(0));
  const bool perStage = state.range(1) != 0;
  std::vector<unsigned char> line(static_cast<std::size_t>(kLineBytes));
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<unsigned char>(i * 13);
  double ours = 1e9, peer = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      ours = std::min(ours, RunChain(scanner, stages, perStage, line));
      peer = std::min(peer, RunMemcpy(stages, line));
    }
  }
  const double megabytes = static_cast<double>(kLines) * kLineBytes / 1e6;
  state.counters["ours_MB_s"] = megabytes / ours;
  state.counters["ours_lines_s"] = kLines / ours;
  state.counters["memcpy_MB_s"] = megabytes / peer;
  state.counters["memcpy_lines_s"] = kLines / peer;
  state.counters["ratio"] = peer / ours;
  CPortThread::SetCallBacks(nullptr);
}

BENCHMARK(BM_PerfChain)
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
