// The raw-line chain at the scanner's line rate: synthetic raw lines of a five-camera
// model at 1,200 dpi (the active pixels of a stitched scan: 19,122 in five cameras, 16
// bits a sample, RGB or gray; see Scanner below) fed through the library's own stages on one processor thread, as a scan runs them: first stage (raw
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
// the lines and their bytes equal those of the same chain run with a line a record on
// one processor, and that run's output is the reference page's (a hash of its bytes,
// levels from black to white, few zeros). A wrong result fails the run (bench_main ends
// with status 1).
//
// Figures, each side run three times alternately, best of each:
//   - lines_s beside the line rate the chain must keep at 1,200 dpi, the scanner
//     interface's 209,715,200 B/s over the raw line (114,732 B RGB16: 1,828 lines/s;
//     38,244 B gray16: 5,484 lines/s): "of_interface" (goal >= 1.0 on one core, >= 1.6 on
//     two). The interface is what binds: the fastest colour speed the engine takes from a
//     scanner (below 5,400/1,200 inch a second) would be 5,400 lines/s at 1,200 dpi, three
//     times what the interface carries of these lines;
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
#include <cstdio>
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
constexpr int kDpi = 1200;  // the design's cameras hold 4,064 pixels at 1,200 dpi
constexpr int kBlackPoint = 6;
constexpr int kWhitePoint = 235;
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

// The scanner as a scan sets it up. Design data of the synthetic five-camera family at
// 1,200 dpi: 4,000 real pixels a camera, its image area from pixel 80 for 3,840 pixels
// (3,789 to 3,816 once the stitch values have trimmed it), and the camera's shielded
// dark pixels at its right end (3,976 to 3,999), which the black correction averages.
// The line mask marks the image area and the dark pixels of every camera active, as
// the set-up marks them for a stitched scan: the raw line is those 3,813 to 3,840 pixels
// a camera, 19,122 in all. The pixel gain/offset tables are a calibrated camera's
// (gains 1.15 to 1.40 across the camera for its lens fall-off, offsets about the black
// pedestal the black correction leaves), and the user black and white points stretch
// the linearity table.
constexpr int kDarkStart = 3976;
constexpr int kDarkPixels = 24;
struct Scanner {
  Scanner() : data(&listener) {
    qx::testing::tDesignData design;
    design.nrCameras = kCameras;
    design.dpis = {kDpi};
    design.binnings = {1};
    qx::testing::FillScannerData(data, design);
    data.ApplyMode(kDpi);
    for (int c = 0; c < kCameras; ++c) data.SetAreaLayout(c, eCCD_BL, kDarkStart, kDarkPixels, -1, -1);
    Calibrate();
    qx::testing::FillLineMask(mask, data);
    mask.ApplyModeByIndex(0);
    for (int c = 0; c < kCameras; ++c) {
      mask.SetNrPixels(c, data.GetNrRealPixels(c));
      mask.SetNrTotalPixels(c, data.GetNrTotalPixels(c));
      mask.SetNrDummyStartPixels(c, data.GetNrDummyStartPixels(c));
      mask.MaskAll(c);
      mask.MaskAllAreas(c);
      for (eAreaType area : {eIM, eCCD_BL}) {
        int start = -1, end = -1;
        data.GetPhysicalArea(c, area, &start, &end);
        mask.SetArea(c, area, start, end);  // marks the area active
      }
    }
    mask.ReadyMasking(false, 0);
  }
  int ActivePixels(int cam) { return mask.GetNrActivePixels(cam); }

  void Calibrate() {
    for (int c = 0; c < kCameras; ++c) {
      for (int colour = 0; colour < 4; ++colour) {
        int n = 0;
        unsigned char* gainHigh = data.GetPixelGain(c, colour, &n, true);
        unsigned char* gainLow = data.GetPixelGain(c, colour, &n, false);
        unsigned char* offsetHigh = data.GetPixelOffset(c, colour, &n, true);
        unsigned char* offsetLow = data.GetPixelOffset(c, colour, &n, false);
        for (int p = 0; p < n; ++p) {
          const double x = 2.0 * p / n - 1.0;
          const int gain = static_cast<int>(4096.0 * (1.15 + 0.25 * x * x + 0.01 * colour));  // 4096: unit gain
          const int offset = 2 * (1280 + (p * 7 + c * 3 + colour) % 96);  // the pedestal, 16-bit scale
          gainHigh[p] = static_cast<unsigned char>(gain >> 8);
          gainLow[p] = static_cast<unsigned char>(gain);
          offsetHigh[p] = static_cast<unsigned char>(offset >> 8);
          offsetLow[p] = static_cast<unsigned char>(offset);
        }
      }
    }
  }
  qx::testing::CountingListener listener;
  CScannerData data;
  CLineMask mask;
};

// kPageLines raw lines as the scanner sends them: per camera its image pixels (a page
// of gray ramps, coloured bands and thin dark strokes that move from line to line, at
// 16-bit levels from about 0x1400 to 0xD000) and then its dark pixels (about 0x0A00,
// the design's black level, with a little noise), each pixel its colours' samples.
constexpr int kPageLines = 16;
// FNV-1a of the output bytes of kLines lines of this page (gray: one line less, which
// the odd/even interpolation keeps back).
constexpr std::uint64_t kReferenceHashRgb = 0xd8083c64bd193445ULL;
constexpr std::uint64_t kReferenceHashGray = 0x5c1301400e8afc54ULL;
std::vector<unsigned char> RawPage(Scanner& scanner, int colours) {
  std::vector<std::uint16_t> samples;
  for (int y = 0; y < kPageLines; ++y) {
    for (int c = 0; c < kCameras; ++c) {
      int image = 0, start = 0, end = 0;
      scanner.mask.GetAreaAbs(c, eIM, &image, &start, &end);
      for (int p = 0; p < scanner.ActivePixels(c); ++p) {
        for (int k = 0; k < colours; ++k) {
          int v;
          if (p < image) {
            const int x = c * image + p;
            v = 0x1400 + (x * 11 + y * 97) % 0xB000 + ((x / 300 + k) % 3) * 0x0600;
            if ((x + 3 * y) % 173 < 4) v = 0x1800;  // a stroke
          } else {
            v = 0x0A00 + (p * 5 + y * 3 + k) % 24;
          }
          samples.push_back(static_cast<std::uint16_t>(v));
        }
      }
    }
  }
  std::vector<unsigned char> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

class CChain {
 public:
  // processors: 1, every stage on one thread; 2, the first five stages on one and the
  // last four on the other, the line crossing a ring between them.
  // engineBuffers: records of the scanner's buffer size in the engine's rings, else a
  // line a record.
  CChain(Scanner& scanner, int colours, int processors, bool engineBuffers) : m_output("SWS", 0) {
    m_lineBytes = 0;
    for (int c = 0; c < kCameras; ++c) m_lineBytes += scanner.ActivePixels(c) * colours * 2;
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
    ScanPar::OutputType(parameters) = eStitched;
    parameters.SetNrCam(kCameras);
    for (int c = 0; c < kCameras; ++c) parameters.SetPixelsPerCamera(c, scanner.ActivePixels(c));
    // A user's black point of 6 and white point of 235 in every channel (8-bit units).
    for (int ch = 0; ch < ScanPar::kNrBWChannels; ++ch) {
      ScanPar::BWPoint(parameters, ch, ScanPar::eBP_In) = kBlackPoint;
      ScanPar::BWPoint(parameters, ch, ScanPar::eBP_Out) = 0;
      ScanPar::BWPoint(parameters, ch, ScanPar::eWP_In) = kWhitePoint;
      ScanPar::BWPoint(parameters, ch, ScanPar::eWP_Out) = 255;
    }
    scanner.mask.SetScanMode(colours == 1 ? eGrayTone : eColorTone);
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
    // The output's 16-bit samples, when hashed: how many, how many zero, their range.
    long long samples = 0;
    long long zeros = 0;
    int low = 65535;
    int high = 0;
    bool Clean() const { return errVal == 0 && returnVal == 0; }
  };

  // One scan; seconds from the first line written to the last buffer read. The output is
  // hashed only when `hash` is set (a check, not a timed scan).
  // page: kPageLines raw lines, fed round and round.
  double Scan(const std::vector<unsigned char>& page, long long* linesOut, tOutcome* outcome = nullptr,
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
          for (int i = 0; i + 1 < b->lNrUsed; i += 2) {
            std::uint16_t v;
            std::memcpy(&v, b->pData + i, sizeof v);
            seen.samples += 1;
            seen.zeros += v == 0 ? 1 : 0;
            seen.low = std::min<int>(seen.low, v);
            seen.high = std::max<int>(seen.high, v);
          }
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
        const long long inPage = (at + done) % (static_cast<long long>(kPageLines) * m_lineBytes);
        const int n = std::min(bytes - done, m_lineBytes - static_cast<int>(inPage % m_lineBytes));
        std::memcpy(b->pData + done, page.data() + inPage, static_cast<std::size_t>(n));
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
double RunMemcpy(int copies, const std::vector<unsigned char>& page, int lineBytes) {
  const auto bytes = static_cast<std::size_t>(lineBytes);
  std::vector<std::vector<std::vector<unsigned char>>> rings(
      static_cast<std::size_t>(copies), std::vector<std::vector<unsigned char>>(2, std::vector<unsigned char>(bytes)));
  const Clock::time_point t0 = Clock::now();
  for (int n = 0; n < kLines; ++n) {
    const unsigned char* from = page.data() + static_cast<std::size_t>(n % kPageLines) * bytes;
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
  const std::vector<unsigned char> line = RawPage(scanner, colours);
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
  // What the chain gives for the page, apart from how it is run: most samples live (the
  // dark pixels and the strokes that the black point clips make the zeros), the levels
  // spread from black to white, and the bytes those of the reference run kept here. A
  // stage that stops working, or works differently, changes the hash; a change of a
  // stage's arithmetic on purpose takes a new reference.
  const std::uint64_t expected = colours == 3 ? kReferenceHashRgb : kReferenceHashGray;
  if (plain.zeros * 20 > plain.samples || plain.low != 0 || plain.high < 0xF000 || plain.hash != expected) {
    std::fprintf(stderr, "RGB/gray %d: %lld lines, hash %016llx, %lld samples, %lld zero, levels %d to %d\n", colours,
                 plain.lines, static_cast<unsigned long long>(plain.hash), plain.samples, plain.zeros, plain.low,
                 plain.high);
    state.SkipWithError("the chain's output is not the reference page's");
    CPortThread::SetCallBacks(nullptr);
    return;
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
          [&] { peer = std::min(peer, RunMemcpy(chain.Copies(), line, chain.LineBytes())); });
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
