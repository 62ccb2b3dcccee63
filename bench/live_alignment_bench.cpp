// The live alignment stage as a whole: 5 cameras x 7,200 gray pixels a line at 600 dpi,
// 2,000 lines a scan whose outer cameras slip by a few rows, from the first line in to
// the end of the scan out (fill, catch-up, align, flush), V1, on the calling thread (no
// workers). The lines go into the stage's own input as the previous stage of its
// processor would hand them, and out into a sink that keeps one buffer and counts.
//
// Peer: libvips on one thread resampling the same 2,000 lines of 36,000 pixels along the
// page with the lanczos3 kernel, written to memory. libvips's affine has no lanczos3
// interpolator (its interpolators stop at bicubic), so the peer is `reducev` with the
// lanczos3 kernel at a factor of 1.0001: six taps along the page for every sample, at a
// fractional row position for every row, as the stage's resampling does. Goal: our
// lines/s above the scanner's line rate, 1,800 lines/s (the floor); the ratio ours /
// peer in speed is printed beside it. Each side runs three times, alternately.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_folder.h"
#include "engine/corvane_ini.h"
#include "engine/scan_parameters.h"
#include "matching/live_alignment/calc_live_alignment.h"
#include "testing/slipping_cameras.h"

#ifdef QX_HAVE_VIPS
#include "bench/vips_peer.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCameras = 5;
constexpr int kPixelsPerCamera = 7200;
constexpr int kDpi = 600;
constexpr int kLines = 2000;
constexpr int kDistinctLines = 256;  // drawn once, then repeated along the scan
constexpr double kFloor = 1800.0;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Setup {
  Setup() {
    const std::string ini = folder.Path() + "/Corvane.ini";
    FILE* f = std::fopen(ini.c_str(), "w");
    if (f != nullptr) {
      std::fputs("[PARALLEL]\nPARALLEL_LA=0\nPARALLEL_LA_MATCH=0\n", f);
      std::fclose(f);
    }
    qx::engine::SetSettingsFolders(folder.Path().c_str(), folder.Path().c_str());
    scan.layout = qx::testing::tSlippingCameras::DefaultLayout(kCameras, kPixelsPerCamera, 30);
    scan.shift = [](int camera, int row) { return camera == 0 ? 2.0 + row % 7 / 7.0 : camera == 4 ? -1.5 : 0.0; };
    scan.layout.FillRandomPixels(scanner.mask);
    for (int r = 0; r < kDistinctLines; ++r) lines.push_back(scan.Row(r));
  }
  qx::bench::BenchFolder folder{"qx_la_bench"};
  // Its widest line holds 36,000 pixels: five cameras at 2,400 dpi.
  qx::testing::tSlippingScanner scanner{kCameras, 2400};
  qx::testing::tSlippingCameras scan;
  std::vector<std::vector<std::uint8_t>> lines;
};

// The stage's successor: one buffer, handed out again and again; counts the rows and
// the end of the scan.
class CCountingSink : public CUnit {
 public:
  CCountingSink() : m_block(1 << 20) {}
  tBuffer* AllocateWriteBuffer() override {
    m_buffer = tBuffer{};
    m_buffer.pData = m_block.data();
    m_buffer.lBufferSize = static_cast<int>(m_block.size());
    return &m_buffer;
  }
  void SubmitWriteBuffer() override {
    if (m_buffer.lNrUsed > 0) ++m_Rows;
    if (m_buffer.bLastBuffer) m_bEnded = true;
  }
  void Process(const tBuffer*) override {}
  // Rows since the last call, and whether the scan ended.
  bool TakeScan(int* rows) {
    *rows = m_Rows;
    m_Rows = 0;
    const bool ended = m_bEnded;
    m_bEnded = false;
    return ended;
  }

 private:
  std::vector<unsigned char> m_block;
  tBuffer m_buffer;
  int m_Rows = 0;
  bool m_bEnded = false;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

double OurScan(LiveAlignment::CalcLiveAlignment& stage, CCountingSink& sink, bool first) {
  Setup& s = Shared();
  if (!first) stage.QuickSetupForScan();
  const auto start = Clock::now();
  for (int r = 0; r < kLines; ++r) {
    std::vector<std::uint8_t>& line = s.lines[static_cast<std::size_t>(r % kDistinctLines)];
    tBuffer b;
    b.pData = line.data();
    b.lBufferSize = static_cast<int>(line.size());
    b.lNrUsed = b.lBufferSize;
    stage.Process(&b);
  }
  tBuffer end;
  end.bLastBuffer = true;
  end.lNrUsed = 0;
  stage.Process(&end);
  const double seconds = Seconds(start, Clock::now());
  int rows = 0;
  if (!sink.TakeScan(&rows) || rows != kLines) return -1.0;
  return seconds;
}

#ifdef QX_HAVE_VIPS
double PeerScan(const std::vector<std::uint8_t>& image) {
  static qx::bench::VipsOneThread vips("live_alignment_bench");
  const int width = kCameras * kPixelsPerCamera;
  const auto start = Clock::now();
  VipsImage* in = vips_image_new_from_memory(image.data(), image.size(), width, kLines, 1, VIPS_FORMAT_UCHAR);
  VipsImage* out = nullptr;
  const int failed = vips_reducev(in, &out, 1.0001, "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
  const bool ok = qx::bench::VipsRunAndRelease(in, out, failed);
  const double seconds = Seconds(start, Clock::now());
  return ok ? seconds : -1.0;
}
#endif

void BM_LiveAlignmentStage(benchmark::State& state) {
  Setup& s = Shared();
  CCountingSink sink;
  LiveAlignment::CalcLiveAlignment stage(nullptr, false);
  stage.SetSuccessor(&sink);
  stage.Init(&s.scanner.data, false, false, false, eCalcNormal, false, eRegular);
  CImPar in;
  s.scan.layout.FillParameters(in, kDpi);
  ScanPar::ActualPixelsPerLine(in) = s.scan.RowPixels();
  ScanPar::BytesPerLine(in) = s.scan.RowPixels();
  if (stage.SetupForScan(&in, &s.scanner.mask) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
#ifdef QX_HAVE_VIPS
  std::vector<std::uint8_t> image;
  for (int r = 0; r < kLines; ++r) {
    const auto& line = s.lines[static_cast<std::size_t>(r % kDistinctLines)];
    image.insert(image.end(), line.begin(), line.end());
  }
#endif
  double ours = 1e300, peer = 1e300;
  bool first = true;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const double o = OurScan(stage, sink, first);
      first = false;
      if (o < 0.0) {
        state.SkipWithError("the scan did not end");
        return;
      }
      ours = std::min(ours, o);
#ifdef QX_HAVE_VIPS
      const double p = PeerScan(image);
      if (p < 0.0) {
        state.SkipWithError("libvips failed");
        return;
      }
      peer = std::min(peer, p);
#endif
    }
    state.SetIterationTime(ours);
  }
  state.counters["lines/s"] = kLines / ours;
  state.counters["floor_lines/s"] = kFloor;
  state.counters["floor_met"] = kLines / ours >= kFloor ? 1 : 0;
#ifdef QX_HAVE_VIPS
  state.counters["vips_lanczos3_lines/s"] = kLines / peer;
  state.counters["ratio"] = peer / ours;
#endif
}

}  // namespace

BENCHMARK(BM_LiveAlignmentStage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
