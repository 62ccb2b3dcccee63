// Throughput of the processing engine (CSWS) on the synthetic three-camera scanner.
//
// 1. Bypass: a data-retriever thread copies raw buffers of 64 KiB or 1 MiB into the engine
//    (AllocateWriteBuffer, fill, SubmitWriteBuffer) while a READ thread copies them out
//    in reads of 16 KiB (AllocateReadBuffer, copy, SubmitReadBuffer). The peer does the
//    same two copies of the same bytes on one thread through one intermediate buffer.
//    Goal: ours at least half the peer's bytes per second (ratio >= 0.5).
// 2. Chain: k pass-through stages (copy-only load stages) between the library's first
//    and last stages, all on one processor thread, against one processor thread per
//    stage, for k = 1, 5 and 20: megabytes per second of lines through the chain and
//    context switches of the process (voluntary and involuntary, getrusage) per line.
//    This decides whether the thread-per-stage placement needs a cap. The second
//    argument is the stages' load (8: a plain copy; 4000: about 4000 16-byte blocks of
//    busy work per line, a stage that computes).
//
// Each side runs three times, taking turns (the side that went second goes first next), in
// one benchmark; the figures are the best run of each side and the ratios. The bypass also
// gives its ratio by the processor time of the process (cpu_ratio: both of our threads
// against the peer's one), which other processes on the machine do not inflate.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "engine/engine_unit.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws.h"
#include "pipeline/calc_perf.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void* StartThread(const char*, int, unsigned int, void (*entry)(void*), void* argument) {
  std::thread(entry, argument).detach();
  return nullptr;
}

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Copy-only stages for every calculation, the library's own first and last stages.
class CCopyStages : public ISWSStageFactory {
 public:
  CCalculation* MakeStage(const tStageRequest& request) override {
    if (request.calc == eML || request.calc == eMB) return BuiltInStages().MakeStage(request);
    return new CCalcPerf(m_load);
  }
  int m_load = 8;  // 8: a plain copy
  CCalculation* MakeWriter(const tWriterRequest&) override { return nullptr; }
};

struct tEngineSetup {
  qx::testing::CountingListener listener;
  CScannerData data{&listener};
  CSharedMemory memory{0, "bench"};
  CCopyStages stages;
  tEngineSetup() {
    qx::testing::FillScannerData(data, qx::testing::tDesignData{});
    data.ApplyMode(300);
  }
};

// ---- 1. Bypass --------------------------------------------------------------------------

constexpr int kReadPart = 16 * 1024;
constexpr long long kBypassBytes = 256LL << 20;  // per run

// Bytes per second by the wall clock and by the processor time of the whole process (both
// threads of ours; the peer's one).
struct tRates {
  double wall = 0, cpu = 0;
};

tRates RunBypass(tEngineSetup& s, int kRawBuffer, const std::vector<unsigned char>& source,
                 std::vector<unsigned char>& sink) {
  const int kRawBuffers = static_cast<int>(kBypassBytes / kRawBuffer);
  CSWS sws(&s.data, &s.memory);
  sws.SetStageFactory(&s.stages);
  sws.SetScanPhysicalWidthAndDpiAllowed(false);  // the regular rings: 2 MiB each side
  bool list[NR_CALCULATIONS] = {};
  sws.AddProcessorsAndCalculations(1, list);
  sws.SetBufferSize(kRawBuffer);
  sws.Init(&s.data, false, false, eCalcSSE2, list, eRegular);
  sws.Bypass(true);
  sws.ResetBufferSystem();
  const Clock::time_point t0 = Clock::now();
  const double c0 = qx::bench::ProcessSeconds();
  std::thread retriever([&] {
    for (int n = 0; n < kRawBuffers; ++n) {
      tBuffer* b = sws.AllocateWriteBuffer();
      std::memcpy(b->pData, source.data() + (n % 16) * kRawBuffer, kRawBuffer);
      b->lNrUsed = kRawBuffer;
      b->bLastBuffer = n == kRawBuffers - 1;
      sws.SubmitWriteBuffer();
    }
  });
  std::size_t at = 0;
  long long read = 0;
  bool clean = true;
  for (bool last = false; !last;) {
    tBuffer* b = sws.AllocateReadBuffer();
    if (b == nullptr) {
      clean = false;
      break;
    }
    const int take = std::min(int{b->lNrUsed}, kReadPart);
    std::memcpy(sink.data() + at, b->pData, static_cast<std::size_t>(take));
    at = (at + kReadPart) % sink.size();
    read += take;
    last = b->bLastBuffer && take == b->lNrUsed;
    clean = clean && b->ErrVal == 0 && b->ReturnVal == 0;
    sws.SubmitReadBuffer(take);
  }
  retriever.join();
  const double seconds = Seconds(t0, Clock::now());
  const double cpu = qx::bench::ProcessSeconds() - c0;
  sws.Stop();
  const double bytes = static_cast<double>(kRawBuffers) * kRawBuffer;
  // Every byte through, the last part as it went in: else no rate.
  if (!clean || read != static_cast<long long>(kRawBuffers) * kRawBuffer ||
      std::memcmp(sink.data() + (at + sink.size() - kReadPart) % sink.size(),
                  source.data() + ((kRawBuffers - 1) % 16) * kRawBuffer + kRawBuffer - kReadPart, kReadPart) != 0) {
    return {-1, -1};
  }
  return {bytes / seconds, bytes / cpu};
}

// The same bytes copied in and out through one intermediate buffer on one thread.
tRates RunTwoCopies(int kRawBuffer, const std::vector<unsigned char>& source, std::vector<unsigned char>& sink) {
  const int kRawBuffers = static_cast<int>(kBypassBytes / kRawBuffer);
  std::vector<unsigned char> middle(kRawBuffer);
  const Clock::time_point t0 = Clock::now();
  const double c0 = qx::bench::ProcessSeconds();
  std::size_t at = 0;
  for (int n = 0; n < kRawBuffers; ++n) {
    std::memcpy(middle.data(), source.data() + (n % 16) * kRawBuffer, kRawBuffer);
    for (int part = 0; part < kRawBuffer; part += kReadPart) {
      std::memcpy(sink.data() + at, middle.data() + part, kReadPart);
      at = (at + kReadPart) % sink.size();
    }
    benchmark::ClobberMemory();
  }
  const double seconds = Seconds(t0, Clock::now());
  const double cpu = qx::bench::ProcessSeconds() - c0;
  const double bytes = static_cast<double>(kRawBuffers) * kRawBuffer;
  return {bytes / seconds, bytes / cpu};
}

void BM_BypassBesideMemcpy(benchmark::State& state) {
  const int kRawBuffer = static_cast<int>(state.range(0));
  CPortThread::SetCallBacks(&StartThread);
  tEngineSetup setup;
  std::vector<unsigned char> source(16 * kRawBuffer);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7);
  std::vector<unsigned char> sink(16 * kRawBuffer);
  tRates ours, peer;
  bool peerFirst = false;
  bool right = true;
  const auto best = [&](tRates& sofar, tRates run) {
    right = right && run.wall > 0;
    sofar.wall = std::max(sofar.wall, run.wall);
    sofar.cpu = std::max(sofar.cpu, run.cpu);
  };
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      qx::bench::InTurn(
          peerFirst, [&] { best(ours, RunBypass(setup, kRawBuffer, source, sink)); },
          [&] { best(peer, RunTwoCopies(kRawBuffer, source, sink)); });
    }
  }
  if (!right) {
    state.SkipWithError("the bypass lost bytes, changed them or handed on an error");
    CPortThread::SetCallBacks(nullptr);
    return;
  }
  state.counters["ours_MBps"] = ours.wall / 1e6;
  state.counters["memcpy_MBps"] = peer.wall / 1e6;
  state.counters["ratio"] = ours.wall / peer.wall;
  state.counters["cpu_ratio"] = ours.cpu / peer.cpu;
  CPortThread::SetCallBacks(nullptr);
}
BENCHMARK(BM_BypassBesideMemcpy)->Arg(64 * 1024)->Arg(1024 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 2. Stages on one thread or one thread each -----------------------------------------

constexpr int kLine = 16 * 1024;       // a gray line of 16,384 pixels
constexpr int kLinesPerBuffer = 4;
constexpr int kLines = 4000;           // 64 MiB per run

struct tChainRun {
  double bytesPerSecond;
  double switchesPerLine;
};

tChainRun RunChain(tEngineSetup& s, int k, int nrProcessors, const std::vector<unsigned char>& source) {
  static const eCalc kFive[] = {eOE, ePGO, eDNS, eLIN, eGAM};
  CSWS sws(&s.data, &s.memory);
  sws.SetStageFactory(&s.stages);
  sws.SetScanPhysicalWidthAndDpiAllowed(true);
  bool list[NR_CALCULATIONS] = {};
  if (k == 20) {
    list[ePERF] = true;
  } else {
    for (int i = 0; i < k; ++i) list[kFive[i]] = true;
  }
  sws.AddProcessorsAndCalculations(nrProcessors, list);
  sws.SetBufferSize(kLine * kLinesPerBuffer);
  sws.Init(&s.data, false, false, eCalcSSE2, list, eRegular);
  bool active[NR_CALCULATIONS];
  std::copy(list, list + NR_CALCULATIONS, active);
  sws.EnableCalculations(active);
  sws.Reinit(false, false, eCalcSSE2, active, eRegular);
  CImPar p;
  p.SetNrCam(1);
  ScanPar::ColorsPerPixel(p) = 1;
  ScanPar::BytesPerSample(p) = 1;
  p.SetPixelsPerCamera(0, kLine);
  ScanPar::DpiX(p) = ScanPar::DpiY(p) = 300;
  ScanPar::Height(p) = 0;
  if (sws.SetupForScan(&p, nullptr) != 0) return {-1, 0};
  sws.ResetBufferSystem();
  sws.Start();

  const long switches0 = ContextSwitches();
  const Clock::time_point t0 = Clock::now();
  std::thread retriever([&] {
    for (int line = 0; line < kLines; line += kLinesPerBuffer) {
      tBuffer* b = sws.AllocateWriteBuffer();
      std::memcpy(b->pData, source.data(), kLine * kLinesPerBuffer);
      b->lNrUsed = kLine * kLinesPerBuffer;
      b->bLastBuffer = line + kLinesPerBuffer >= kLines;
      sws.SubmitWriteBuffer();
    }
  });
  long long read = 0;
  bool clean = true;
  for (bool last = false; !last;) {
    tBuffer* b = sws.AllocateReadBuffer();
    if (b == nullptr) {
      clean = false;
      break;
    }
    read += b->lNrUsed;
    last = b->bLastBuffer;
    clean = clean && b->ErrVal == 0 && b->ReturnVal == 0;
    sws.SubmitReadBuffer(b->lNrUsed);
  }
  retriever.join();
  const double seconds = Seconds(t0, Clock::now());
  const long switches = ContextSwitches() - switches0;
  sws.Stop();
  if (!clean || read != static_cast<long long>(kLines) * kLine) {
    std::fprintf(stderr, "chain of %d stages on %d processors delivered %lld of %lld bytes%s\n", k, nrProcessors, read,
                 static_cast<long long>(kLines) * kLine, clean ? "" : ", or an error");
    return {-1, 0};
  }
  return {static_cast<double>(read) / seconds, static_cast<double>(switches) / kLines};
}

void BM_StagesOneThreadOrThreadEach(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  CPortThread::SetCallBacks(&StartThread);
  tEngineSetup setup;
  setup.stages.m_load = static_cast<int>(state.range(1));
  std::vector<unsigned char> source(kLine * kLinesPerBuffer);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 13);
  tChainRun one{0, 0}, each{0, 0};
  bool eachFirst = false;
  bool right = true;
  const auto keepBest = [&](tChainRun& best, tChainRun run) {
    right = right && run.bytesPerSecond > 0;
    if (run.bytesPerSecond > best.bytesPerSecond) best = run;
  };
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      qx::bench::InTurn(
          eachFirst, [&] { keepBest(one, RunChain(setup, k, 1, source)); },
          [&] { keepBest(each, RunChain(setup, k, 8, source)); });
    }
  }
  if (!right) {
    state.SkipWithError("a chain did not deliver every byte, or its set-up failed");
    CPortThread::SetCallBacks(nullptr);
    return;
  }
  state.counters["one_thread_MBps"] = one.bytesPerSecond / 1e6;
  state.counters["thread_each_MBps"] = each.bytesPerSecond / 1e6;
  state.counters["ratio_each_vs_one"] = each.bytesPerSecond / one.bytesPerSecond;
  state.counters["one_thread_csw_per_line"] = one.switchesPerLine;
  state.counters["thread_each_csw_per_line"] = each.switchesPerLine;
  CPortThread::SetCallBacks(nullptr);
}
BENCHMARK(BM_StagesOneThreadOrThreadEach)
    ->Args({1, 8})
    ->Args({5, 8})
    ->Args({20, 8})
    ->Args({5, 4000})
    ->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
