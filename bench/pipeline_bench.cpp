// Throughput of the processing pipeline's frame: a chain of performance-load stages
// (CCalcPerf with load 8: each stage copies the line, nothing more) on lines of 216,000
// bytes (5 cameras x 7,200 pixels, RGB, 16 bits a sample), 2,000 lines a scan, run on one
// processor thread and on one processor thread per stage, alone or framed by the chain's
// first stage (raw buffers to lines) and last stage (lines to output buffers). Our side
// counts from the first line written into the first ring to the last buffer read from the
// output ring; the chain is built once and scanned again and again (its rings warm), as
// the engine does.
//
// Peers, on one thread, the same bytes through the same number of copies (the feeder's
// copy into the first ring, then one per stage): "memcpy" with every copy that lands in a
// ring of the chain cycling through 20 blocks, as that ring does (the first and the
// output ring always, the rings between processors when each stage has its own), and
// every copy into a stage's own slot in one warm block, so both sides move the same
// memory; "warm_memcpy" with every copy in blocks that stay in the cache. Both sides
// include the feeder and the reader of the last copy.
//
// Each side runs three times, alternately, in one benchmark; the figures are the best MB/s
// and lines/s of each side, the ratio of the best peer time to our best time, and the
// spread of the ratio over the rounds (ratio_min, ratio_max: peer time / our time of the
// same round). Goal: ratio >= 0.8 on one processor. Run it pinned on a shared machine
// (taskset -c 4-7 bench/pipeline_bench) and read the spread beside the best figures.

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
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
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
  // framed: the chain's first stage (line assembly) before the load stages and its last
  // stage (output buffers) after them, as every scan runs.
  CChain(Scanner& scanner, int stages, bool processorPerStage, bool framed) : m_output("SWS", 0) {
    std::vector<CCalculation*> list;
    if (framed) list.push_back(new CCalcMakeLines(nullptr));
    for (int s = 0; s < stages; ++s) list.push_back(new CCalcPerf(kCopyOnlyLoad));
    if (framed) list.push_back(new CCalcMakeBuffers(nullptr));
    const std::size_t nrProcessors = processorPerStage ? list.size() : 1;
    for (std::size_t i = 0; i < nrProcessors; ++i) {
      m_processors.push_back(std::make_unique<CProcessor>(static_cast<int>(i)));
    }
    for (std::size_t s = 0; s < list.size(); ++s) m_processors[processorPerStage ? s : 0]->AddCalculation(list[s]);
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
    m_setUp = m_processors.front()->SetupForScan(&parameters, nullptr) == 0;
  }
  bool SetUp() const { return m_setUp; }
  ~CChain() {
    m_output.TryUnlock();
    for (auto it = m_processors.rbegin(); it != m_processors.rend(); ++it) (*it)->Stop();
  }

  // One scan of kLines lines; seconds from the first line written to the last buffer read.
  // With `check`, *right tells whether every line came out as it went in (the stages
  // only copy), as many as went in, and the last buffer without an error.
  double Scan(const std::vector<unsigned char>& line, bool check = false, bool* right = nullptr) {
    for (auto& p : m_processors) p->ResetBufferSystem();
    m_output.ResetBufferSystem();
    m_processors.front()->QuickSetupForScan();
    for (auto& p : m_processors) p->Start();
    long long checksum = 0;
    long long linesOut = 0;
    bool same = true, clean = true;
    // The reader is waiting on the output ring before the clock starts: the peer starts
    // no thread either.
    std::thread reader([&] {
      for (;;) {
        tBuffer* b = m_output.AllocateReadBuffer();
        if (b == nullptr) return;
        const bool last = b->bLastBuffer;
        if (b->lNrUsed > 0) checksum += b->pData[b->lNrUsed - 1];
        if (check) {
          for (int at = 0; at + kLineBytes <= b->lNrUsed; at += kLineBytes, ++linesOut)
            same = same && std::memcmp(b->pData + at, line.data(), static_cast<std::size_t>(kLineBytes)) == 0;
          if (last) clean = b->ErrVal == 0 && b->ReturnVal == 0;
        }
        m_output.SubmitReadBuffer();
        if (last) return;
      }
    });
    CProcessor& first = *m_processors.front();
    const Clock::time_point t0 = Clock::now();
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
    if (right != nullptr) *right = same && clean && linesOut == kLines;
    return s;
  }

 private:
  bool m_setUp = false;
  CSharedMemory m_memory{0, "bench"};
  CBufferSystem m_output;
  std::vector<std::unique_ptr<CProcessor>> m_processors;
};

// The same bytes through the same number of copies with memcpy on one thread: into an
// input block, through one block per stage, into an output block. With `rings` the input
// and the output block cycle through 20 blocks each, as the chain's first and output
// rings do, and so does every block between (with `ringsBetween`) as the rings between
// processors do; the rest stay warm, as a stage's own slot does.
double RunMemcpy(int stages, const std::vector<unsigned char>& line, bool rings, bool ringsBetween) {
  const std::size_t bytes = static_cast<std::size_t>(kLineBytes);
  const std::size_t ringBlocks = rings ? kRingBuffers : 1;
  const std::size_t betweenBlocks = rings && ringsBetween ? kRingBuffers : 1;
  std::vector<std::vector<unsigned char>> input(ringBlocks, std::vector<unsigned char>(bytes));
  std::vector<std::vector<unsigned char>> output(input);
  std::vector<std::vector<std::vector<unsigned char>>> blocks(
      static_cast<std::size_t>(std::max(stages - 1, 0)),
      std::vector<std::vector<unsigned char>>(betweenBlocks, std::vector<unsigned char>(bytes)));
  long long checksum = 0;
  const Clock::time_point t0 = Clock::now();
  for (std::size_t n = 0; n < static_cast<std::size_t>(kLines); ++n) {
    unsigned char* from = input[n % ringBlocks].data();
    std::memcpy(from, line.data(), bytes);
    for (auto& stage : blocks) {
      unsigned char* to = stage[n % betweenBlocks].data();
      std::memcpy(to, from, bytes);
      from = to;
    }
    unsigned char* to = output[n % ringBlocks].data();
    std::memcpy(to, from, bytes);
    checksum += to[bytes - 1];
    benchmark::ClobberMemory();
  }
  const double s = Seconds(t0, Clock::now());
  benchmark::DoNotOptimize(checksum);
  return s;
}

// args: stages, one processor per stage (0/1), with the first and last stage (0/1). The
// peers make as many copies as the chain: with the frame, the first stage copies each line
// out of the raw ring, and the last stage copies it once more when it runs on a processor
// of its own (beside another stage it takes the line in place).
void BM_PerfChain(benchmark::State& state) {
  CPortThread::SetCallBacks(&qx::testing::StartStdThread);
  Scanner scanner;
  const int stages = static_cast<int>(state.range(0));
  const bool perStage = state.range(1) != 0;
  const bool framed = state.range(2) != 0;
  const int copies = stages + (framed ? 1 : 0) + (framed && perStage ? 1 : 0);
  std::vector<unsigned char> line(static_cast<std::size_t>(kLineBytes));
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<unsigned char>(i * 13);
  double ours = 1e9, peer = 1e9, warm = 1e9;
  double ratioMin = 1e9, ratioMax = 0.0;
  CChain chain(scanner, stages, perStage, framed);
  bool right = false;
  if (chain.SetUp()) chain.Scan(line, true, &right);  // first touch of every ring buffer, and the check
  if (!right) {
    state.SkipWithError("the chain did not hand every line on unchanged");
    CPortThread::SetCallBacks(nullptr);
    return;
  }
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const double o = chain.Scan(line);
      const double p = RunMemcpy(copies, line, true, perStage);
      ours = std::min(ours, o);
      peer = std::min(peer, p);
      ratioMin = std::min(ratioMin, p / o);
      ratioMax = std::max(ratioMax, p / o);
      warm = std::min(warm, RunMemcpy(copies, line, false, false));
    }
  }
  const double megabytes = static_cast<double>(kLines) * kLineBytes / 1e6;
  state.counters["ours_MB_s"] = megabytes / ours;
  state.counters["ours_lines_s"] = kLines / ours;
  state.counters["memcpy_MB_s"] = megabytes / peer;
  state.counters["memcpy_lines_s"] = kLines / peer;
  state.counters["ratio"] = peer / ours;
  state.counters["ratio_min"] = ratioMin;
  state.counters["ratio_max"] = ratioMax;
  state.counters["warm_memcpy_MB_s"] = megabytes / warm;
  state.counters["ratio_warm"] = warm / ours;
  CPortThread::SetCallBacks(nullptr);
}

BENCHMARK(BM_PerfChain)
    ->ArgsProduct({{1, 4, 8}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
