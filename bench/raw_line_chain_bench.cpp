// The raw-line chain at the scanner's line rate: synthetic raw lines of a 20,000-pixel
// model (5 cameras x 4,000 pixels, 16 bits a sample, RGB or gray) fed through the
// library's own stages on one processor thread, as a scan runs them: first stage (raw
// buffers to lines), camera delay, black correction, pixel gain/offset, denoise, line
// delay (RGB; gray takes the odd/even interpolation), linearity, gamma-free pass to the
// last stage (lines to output buffers) - nine stages. A feeder thread writes each raw line
// into the first ring and a reader thread takes the output ring, as the data retriever and
// the host's READ do. The chain runs on one processor thread, or split over two (the
// first five stages and the last four), as the engine places stages on several
// processors.
//
// Records: either one line each in rings of 20 (the hardest case for the hand-offs), or
// as a scan has them: the feeder writes the raw line stream in records of as many whole
// lines as the scanner's buffer size (1 MiB) holds - the data retriever keeps a line's
// tail back for the next record, so the first stage only ever sees whole lines - into
// the engine's 10 start buffers, and the last stage packs the lines into the engine's 10
// output buffers of that size, several lines a record; the ring between two processors
// holds one line a record in either case (the engine's 20 in-between buffers).
//
// Before any figure the chain's output is checked: the last buffer carries no error,
// and the lines and their bytes equal those of the same chain run with a line a record
// on one processor. A wrong result fails the run (bench_main ends with status 1).
//
// Figures, each side run three times alternately, best of each:
//   - lines_s beside the scanner interface's line rate (209,715,200 B/s over the raw line:
//     1,748 lines/s RGB16, 5,243 lines/s gray16): "of_interface" (goal >= 1.0 on one
//     core, >= 1.6 on two);
//   - beside memcpy of the same copies (one per stage plus the feeder's, on one thread):
//     "of_memcpy";
//   - context switches per line of the whole process (getrusage, voluntary and
//     involuntary): "cs_line" (goal <= 0.125), and the voluntary ones alone (a thread
//     that slept in a hand-off; on a shared core the involuntary ones include other
//     programs taking the core): "vcs_line";
//   - CPU seconds of the process per second of wall time: "cpu_per_wall", and CPU time of
//     all its threads per line (best round): "cpu_us_line", "cpu_lines_s" (lines per
//     CPU second: the rate on one core of its own, which a shared machine's wall time
//     hides).
// Run it pinned: taskset -c 5 (one core) and taskset -c 5-6 (two cores; the two-processor
// rows are the ones meant for it).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "engine/buffer_system.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/black_correction.h"
#include "pipeline/camera_delay.h"
#include "pipeline/denoise.h"
#include "pipeline/interpolation_odd_even.h"
#include "pipeline/line_delay.h"
#include "pipeline/linearity.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
#include "pipeline/pixel_gain_offset.h"
#include "pipeline/processor.h"
#include "runtime/port_thread.h"
#include "testing/design_data.h"
#include "testing/thread_callback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCameras = 5;
constexpr int kPixelsPerCamera = 4000;
constexpr int kDpi = 1200;  // the design's cameras hold 4,064 pixels at 1,200 dpi
constexpr int kLines = 1500;
constexpr int kRingBuffers = 20;       // a line a record
constexpr int kEngineBuffers = 10;     // the engine's start and end buffers
constexpr int kRawBufferBytes = 1048576;  // the scanner's buffer size
constexpr double kInterfaceBytesPerSecond = 209715200.0;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct tUsage {
  long switches;   // voluntary and involuntary
  long voluntary;  // the thread slept: a hand-off's wait
  double cpu;
};

tUsage Usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_nvcsw + u.ru_nivcsw, u.ru_nvcsw,
          static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
              static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6};
}

struct Scanner {
  Scanner() : data(&listener) {
    qx::testing::tDesignData design;
    design.nrCameras = kCameras;
    design.dpis = {kDpi};
    design.binnings = {1};
    qx::testing::FillScannerData(data, design);
    data.ApplyMode(kDpi);
    qx::testing::FillLineMask(mask, data);
    mask.ApplyModeByIndex(0);
  }
  qx::testing::CountingListener listener;
  CScannerData data;
  CLineMask mask;
};

class CChain {
 public:
  // processors: 1, every stage on one thread; 2, the first five stages on one and the
  // last four on the other, the line crossing a ring between them.
  // engineBuffers: records of the scanner's buffer size in the engine's rings, else a
  // line a record.
  CChain(Scanner& scanner, int colours, int processors, bool engineBuffers) : m_output("SWS", 0) {
    m_lineBytes = kCameras * kPixelsPerCamera * colours * 2;
    m_recordBytes = engineBuffers ? kRawBufferBytes / m_lineBytes * m_lineBytes : m_lineBytes;
    const int records = engineBuffers ? kEngineBuffers : kRingBuffers;
    std::vector<CCalculation*> list = {new CCalcMakeLines(nullptr), new CCalcCamDelay(&m_memory),
                                       new CCalcBlackCorrection, new CCalcPixelGainOffset(&m_memory),
                                       new CCalcDenoise(&m_memory)};
    if (colours == 3) {
      list.push_back(new CCalcLineDelay);
    } else {
      list.push_back(new CCalcInterpolationOddEven);
    }
    list.push_back(new CCalcLinearity);
    list.push_back(new CCalcMakeBuffers(nullptr));
    // The feeder's copy into the ring, then one per stage (the last stage's into the
    // output ring); a second processor's first stage copies the line out of its ring.
    m_stages = static_cast<int>(list.size()) + 1;
    for (int i = 0; i < processors; ++i) m_processors.push_back(std::make_unique<CProcessor>(i));
    for (std::size_t s = 0; s < list.size(); ++s)
      m_processors[processors == 2 && s >= 5 ? 1 : 0]->AddCalculation(list[s]);
    m_processors.front()->SetFirstProcessor();
    for (std::size_t i = 0; i < m_processors.size(); ++i) {
      m_processors[i]->SetSuccessor(i + 1 < m_processors.size() ? static_cast<CUnit*>(m_processors[i + 1].get())
                                                                : static_cast<CUnit*>(&m_output));
    }
    bool chain16 = false;
    bool added[NR_CALCULATIONS] = {};
    bool enable[NR_CALCULATIONS];
    std::fill(std::begin(enable), std::end(enable), true);
    for (auto& p : m_processors) {
      p->Init(&scanner.data, true, true, &chain16, eCalcSSE41, records, m_recordBytes, added, &m_memory, eRegular);
      p->EnableCalculations(enable);
    }
    for (CCalculation* c : list) c->Notify(eMode);
    m_output.SetSharedMemory(&m_memory);
    m_output.Init(nullptr, false, eCalcNormal, false, records, m_recordBytes);
    CImPar parameters;
    parameters.m_iNrColors = colours;
    parameters.m_iBytesPerSample = 2;
    parameters.SetNrCam(kCameras);
    for (int c = 0; c < kCameras; ++c) parameters.SetPixelsPerCamera(c, kPixelsPerCamera);
    m_ok = m_processors.front()->SetupForScan(&parameters, &scanner.mask) == 0;
  }
  ~CChain() {
    m_output.TryUnlock();
    for (auto it = m_processors.rbegin(); it != m_processors.rend(); ++it) (*it)->Stop();
  }
  bool Ok() const { return m_ok; }
  int LineBytes() const { return m_lineBytes; }
  int Copies() const { return m_stages; }

  struct tOutcome {
    long long lines = 0;
    int errVal = 0;     // of the last buffer
    int returnVal = 0;  // of the last buffer
    std::uint64_t hash = 0;  // of the output bytes, when asked for
    bool Clean() const { return errVal == 0 && returnVal == 0; }
  };

  // One scan; seconds from the first line written to the last buffer read. The output is
  // hashed only when `hash` is set (a check, not a timed scan).
  double Scan(const std::vector<unsigned char>& line, long long* linesOut, tOutcome* outcome = nullptr,
              bool hash = false) {
    for (auto& p : m_processors) p->ResetBufferSystem();
    m_output.ResetBufferSystem();
    m_processors.front()->QuickSetupForScan();
    for (auto& p : m_processors) p->Start();
    CProcessor& first = *m_processors.front();
    long long lines = 0;
    tOutcome seen;
    std::uint64_t h = 1469598103934665603ULL;
    std::thread reader([&] {
      pthread_setname_np(pthread_self(), "bench.reader");
      for (;;) {
        tBuffer* b = m_output.AllocateReadBuffer();
        if (b == nullptr) return;
        const bool last = b->bLastBuffer;
        lines += b->lNrUsed / m_lineBytes;
        if (hash) {
          for (int i = 0; i < b->lNrUsed; ++i) h = (h ^ b->pData[i]) * 1099511628211ULL;
        }
        if (last) {
          seen.errVal = b->ErrVal;
          seen.returnVal = b->ReturnVal;
        }
        m_output.SubmitReadBuffer();
        if (last) return;
      }
    });
    const Clock::time_point t0 = Clock::now();
    // The raw stream of kLines lines in records of m_recordBytes (the last one shorter).
    const long long total = static_cast<long long>(kLines) * m_lineBytes;
    for (long long at = 0; at < total;) {
      tBuffer* b = first.AllocateWriteBuffer();
      if (b == nullptr) break;
      const int bytes = static_cast<int>(std::min<long long>(m_recordBytes, total - at));
      for (int done = 0; done < bytes;) {
        const int inLine = static_cast<int>((at + done) % m_lineBytes);
        const int n = std::min(bytes - done, m_lineBytes - inLine);
        std::memcpy(b->pData + done, line.data() + inLine, static_cast<std::size_t>(n));
        done += n;
      }
      b->lNrUsed = bytes;
      at += bytes;
      first.SubmitWriteBuffer();
    }
    tBuffer* last = first.AllocateWriteBuffer();
    if (last != nullptr) {
      last->bLastBuffer = true;
      first.SubmitWriteBuffer();
    }
    reader.join();
    const double s = Seconds(t0, Clock::now());
    for (auto& p : m_processors) {
      while (!p->IsIdle()) std::this_thread::yield();
    }
    *linesOut = lines;
    if (outcome != nullptr) {
      seen.lines = lines;
      seen.hash = h;
      *outcome = seen;
    }
    return s;
  }

 private:
  int m_lineBytes = 0;
  int m_recordBytes = 0;
  int m_stages = 0;
  bool m_ok = false;
  CSharedMemory m_memory{0, "bench"};
  CBufferSystem m_output;
  std::vector<std::unique_ptr<CProcessor>> m_processors;
};

// The same number of line copies on one thread, every copy into a block of a 20-block
// ring as the chain's rings and stage slots are.
double RunMemcpy(int copies, const std::vector<unsigned char>& line) {
  const std::size_t bytes = line.size();
  std::vector<std::vector<std::vector<unsigned char>>> rings(
      static_cast<std::size_t>(copies), std::vector<std::vector<unsigned char>>(2, std::vector<unsigned char>(bytes)));
  const Clock::time_point t0 = Clock::now();
  for (int n = 0; n < kLines; ++n) {
    const unsigned char* from = line.data();
    for (auto& ring : rings) {
      unsigned char* to = ring[static_cast<std::size_t>(n) % ring.size()].data();
      std::memcpy(to, from, bytes);
      from = to;
    }
    benchmark::ClobberMemory();
  }
  return Seconds(t0, Clock::now());
}

// args: colours (3: RGB16, 1: gray16), processor threads (1 or 2), records (0: a line
// each, 1: the scanner's buffer size)
void BM_RawLineChain(benchmark::State& state) {
  CPortThread::SetCallBacks(&qx::testing::StartStdThread);
  const int colours = static_cast<int>(state.range(0));
  Scanner scanner;
  CChain chain(scanner, colours, static_cast<int>(state.range(1)), state.range(2) != 0);
  if (!chain.Ok()) {
    state.SkipWithError("chain set-up failed");
    CPortThread::SetCallBacks(nullptr);
    return;
  }
  std::vector<unsigned char> line(static_cast<std::size_t>(chain.LineBytes()));
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<unsigned char>((i * 13) ^ (i >> 7));
  long long linesOut = 0;
  // First touch of every ring and stage block, and the check of what the chain gives
  // beside the plain form: a line a record on one processor.
  CChain::tOutcome got, plain;
  chain.Scan(line, &linesOut, &got, true);
  {
    CChain reference(scanner, colours, 1, false);
    if (reference.Ok()) reference.Scan(line, &linesOut, &plain, true);
    if (!reference.Ok() || !plain.Clean() || plain.lines < 1) {
      state.SkipWithError("the one-line-record chain failed");
      CPortThread::SetCallBacks(nullptr);
      return;
    }
  }
  if (!got.Clean() || got.lines != plain.lines || got.hash != plain.hash) {
    state.SkipWithError(!got.Clean() ? "the scan ended with an error code in its last buffer"
                                     : "the output differs from the one-line-record chain's");
    CPortThread::SetCallBacks(nullptr);
    return;
  }
  bool clean = true;
  double ours = 1e9, peer = 1e9, csLine = 1e9, vcsLine = 1e9, cpuPerWall = 0.0, cpuLine = 1e9;
  bool peerFirst = false;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      qx::bench::InTurn(
          peerFirst,
          [&] {
            const tUsage u0 = Usage();
            CChain::tOutcome timed;
            const double o = chain.Scan(line, &linesOut, &timed);
            const tUsage u1 = Usage();
            clean = clean && timed.Clean() && timed.lines == plain.lines;
            if (o < ours) {
              ours = o;
              cpuPerWall = (u1.cpu - u0.cpu) / o;
            }
            csLine = std::min(csLine, static_cast<double>(u1.switches - u0.switches) / kLines);
            vcsLine = std::min(vcsLine, static_cast<double>(u1.voluntary - u0.voluntary) / kLines);
            cpuLine = std::min(cpuLine, (u1.cpu - u0.cpu) / kLines);
          },
          [&] { peer = std::min(peer, RunMemcpy(chain.Copies(), line)); });
    }
  }
  if (!clean) {
    state.SkipWithError("a timed scan ended with an error code or another line count");
    CPortThread::SetCallBacks(nullptr);
    return;
  }
  const double interface = kInterfaceBytesPerSecond / chain.LineBytes();
  state.counters["lines_s"] = kLines / ours;
  state.counters["lines_out"] = static_cast<double>(linesOut);
  state.counters["interface_lines_s"] = interface;
  state.counters["of_interface"] = kLines / ours / interface;
  state.counters["memcpy_lines_s"] = kLines / peer;
  state.counters["of_memcpy"] = peer / ours;
  state.counters["cs_line"] = csLine;
  state.counters["vcs_line"] = vcsLine;
  state.counters["cpu_per_wall"] = cpuPerWall;
  state.counters["cpu_us_line"] = cpuLine * 1e6;
  state.counters["cpu_lines_s"] = 1.0 / cpuLine;
  CPortThread::SetCallBacks(nullptr);
}

BENCHMARK(BM_RawLineChain)->ArgsProduct({{3, 1}, {1, 2}, {0, 1}})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
