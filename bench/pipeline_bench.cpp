// Throughput of the processing pipeline's frame: a chain of performance-load stages
// (CCalcPerf with load 8: each stage copies the line, nothing more) on lines of 216,000
// bytes (5 cameras x 7,200 pixels, RGB, 16 bits a sample), 2,000 lines a scan, run on one
// processor thread and on one processor thread per stage. Our side counts from the first
// line written into the first ring to the last buffer read from the output ring; the
// chain is built once and scanned again and again (its rings warm), as the engine does.
//
// Peers, on one thread, the same bytes through the same number of copies (the feeder's
// copy into the first ring, then one per stage): "memcpy" with the first and the last
// copy cycling through 20 blocks each, as the chain's rings do (the same memory
// traffic), and "warm_memcpy" with every copy in blocks that stay in the cache.
//
// Each side runs three times, alternately, in one benchmark; the figures are the best MB/s
// and lines/s of each side and the ratios peer time / our time. Goal: ratio >= 0.8 on one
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
constexpr int kLines = 2000;
constexpr int kCopyOnlyLoad = 8;
constexpr int kRingBuffers = 20;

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

// `stages` CCalcPerf stages on one processor or one processor each, chained into an
// output ring; built once and scanned again and again, as the engine does.
class CChain {
 public:
  CChain(Scanner& scanner, int stages, bool processorPerStage) : m_output("SWS", 0) {
    const int nrProcessors = processorPerStage ? stages : 1;
    for (int i = 0; i < nrProcessors; ++i) m_processors.push_back(std::make_unique<CProcessor>(i));
    for (int s = 0; s < stages; ++s) {
      m_processors[static_cast<std::size_t>(processorPerStage ? s : 0)]->AddCalculation(
          new CCalcPerf(kCopyOnlyLoad));
    }
    m_processors.front()->SetFirstProcessor();
    for (std::size_t i = 0; i < m_processors.size(); ++i) {
      m_processors[i]->SetSuccessor(i + 1 < m_processors.size() ? static_cast<CUnit*>(m_processors[i + 1].get())
                                                                : static_cast<CUnit*>(&m_output));
    }
    // The data arrive as 16-bit samples from the chain's first stage.
    bool chain16 = true;
    bool enable[NR_CALCULATIONS];
    std::fill(std::begin(enable), std::end(enable), true);
    for (auto& p : m_processors) {
      p->Init(&scanner.data, true, true, &chain16, eCalcSSE41, kRingBuffers, kLineBytes, nullptr, &m_memory, eRegular);
      p->EnableCalculations(enable);
    }
    m_output.SetSharedMemory(&m_memory);
    m_output.Init(nullptr, false, eCalcNormal, false, kRingBuffers, kLineBytes);
    CImPar parameters;
    parameters.m_iNrColors = 3;
    parameters.m_iBytesPerSample = 2;
    parameters.SetNrCam(kCameras);
    for (int c = 0; c < kCameras; ++c) parameters.SetPixelsPerCamera(c, kPixelsPerCamera);
    m_processors.front()->SetupForScan(&parameters, nullptr);
  }
  ~CChain() {
    m_output.TryUnlock();
    for (auto it = m_processors.rbegin(); it != m_processors.rend(); ++it) (*it)->Stop();
  }

  // One scan of kLines lines; seconds from the first line written to the last buffer read.
  double Scan(const std::vector<unsigned char>& line) {
    for (auto& p : m_processors) p->ResetBufferSystem();
    m_output.ResetBufferSystem();
    m_processors.front()->QuickSetupForScan();
    for (auto& p : m_processors) p->Start();
    long long checksum = 0;
    const Clock::time_point t0 = Clock::now();
    std::thread reader([&] {
      for (;;) {
        tBuffer* b = m_output.AllocateReadBuffer();
        if (b == nullptr) return;
        const bool last = b->bLastBuffer;
        if (b->lNrUsed > 0) checksum += b->pData[b->lNrUsed - 1];
        m_output.SubmitReadBuffer();
        if (last) return;
      }
    });
    CProcessor& first = *m_processors.front();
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
    // The threads end by themselves after the last buffer.
    for (auto& p : m_processors) {
      while (!p->IsIdle()) std::this_thread::yield();
    }
    return s;
  }

 private:
  CSharedMemory m_memory{0, "bench"};
  CBufferSystem m_output;
  std::vector<std::unique_ptr<CProcessor>> m_processors;
};

// The same bytes through the same number of copies with memcpy on one thread: into an
// input block, through one block per stage, into an output block. With `rings` the input
// and output blocks cycle through 20 blocks each, as the chain's first and output rings
// do (the same memory traffic); without, every copy stays in warm blocks.
double RunMemcpy(int stages, const std::vector<unsigned char>& line, bool rings) {
  const std::size_t bytes = static_cast<std::size_t>(kLineBytes);
  const int ringBlocks = rings ? kRingBuffers : 1;
  std::vector<std::vector<unsigned char>> input(static_cast<std::size_t>(ringBlocks), std::vector<unsigned char>(bytes));
  std::vector<std::vector<unsigned char>> output(input);
  std::vector<std::vector<unsigned char>> blocks(static_cast<std::size_t>(stages), std::vector<unsigned char>(bytes));
  long long checksum = 0;
  const Clock::time_point t0 = Clock::now();
  for (int n = 0; n < kLines; ++n) {
    unsigned char* from = input[static_cast<std::size_t>(n % ringBlocks)].data();
    std::memcpy(from, line.data(), bytes);
    for (int s = 0; s + 1 < stages; ++s) {
      std::memcpy(blocks[static_cast<std::size_t>(s)].data(), from, bytes);
      from = blocks[static_cast<std::size_t>(s)].data();
    }
    unsigned char* to = output[static_cast<std::size_t>(n % ringBlocks)].data();
    std::memcpy(to, from, bytes);
    checksum += to[bytes - 1];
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
  double ours = 1e9, peer = 1e9, warm = 1e9;
  CChain chain(scanner, stages, perStage);
  chain.Scan(line);  // first touch of every ring buffer
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      ours = std::min(ours, chain.Scan(line));
      peer = std::min(peer, RunMemcpy(stages, line, true));
      warm = std::min(warm, RunMemcpy(stages, line, false));
    }
  }
  const double megabytes = static_cast<double>(kLines) * kLineBytes / 1e6;
  state.counters["ours_MB_s"] = megabytes / ours;
  state.counters["ours_lines_s"] = kLines / ours;
  state.counters["memcpy_MB_s"] = megabytes / peer;
  state.counters["memcpy_lines_s"] = kLines / peer;
  state.counters["ratio"] = peer / ours;
  state.counters["warm_memcpy_MB_s"] = megabytes / warm;
  state.counters["ratio_warm"] = warm / ours;
  CPortThread::SetCallBacks(nullptr);
}

BENCHMARK(BM_PerfChain)
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
