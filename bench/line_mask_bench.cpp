// Per-scan set-up of the sensor selection: the line mask of a scan and its Control-RAM
// bitmap (CalculateLineMask, then CalcControlRAMBuffer) for six cameras at 1,200 dpi over
// a 60-inch sensor (12,216 positions per camera, 12,000 image pixels, overlap at the
// seams with stitch doubling), beside the memory-traffic floor: a plain loop that reads
// every sensor position's mask byte once and packs it into a bitmap.
//
// Each side runs alternately, five times per iteration; the figures are the best times in
// milliseconds (thread processor time) and the ratio ours / floor. Goals: within 10x of
// the floor and under 50 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "access/models/conf_mgr.h"
#include "bench/bench_clock.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"

namespace {

constexpr int kCameras = 6;
constexpr int kDpi = 1200;
constexpr int kDummy = 8;
constexpr int kReal = 12200;
constexpr int kTotal = kReal + 2 * kDummy;
constexpr int kImageStart = 100;
constexpr int kImage = 12000;
constexpr int kOverlap = 16;
constexpr int kBitmapBytes = kCameras * (kTotal + 7) / 8 + 64;

class CSetup {
 public:
  CSetup() : m_data(nullptr), m_manager(nullptr, &m_data, &m_mask, eRegular, &m_conf, false) {
    m_data.SetNrModes(1);
    m_data.AddMode(0, kDpi, 1);
    m_data.SetNrCam(kCameras);
    m_data.ApplyModeByIndex(0);
    for (int c = 0; c < kCameras; ++c) {
      m_data.SetCameraLayout(c, kDummy, kReal, kDummy, kTotal);
      m_data.SetAreaLayout(c, eIM, kImageStart, kImage, kImageStart, kImage);
      m_data.SetStitchLimits(c, c == 0 ? 0 : kOverlap, c == kCameras - 1 ? 0 : kOverlap);
    }
    m_data.SetAreaLayout(0, eDW_L, 10, 50, -1, -1);
    m_mask.SetNrModes(1);
    m_mask.SetNrCam(kCameras);
    m_mask.ApplyModeByIndex(0);
    m_mask.SetOpticalResolution(kDpi);
    for (int c = 0; c < kCameras; ++c) m_mask.SetPipeLineOffset(eColorTone, c, 4);
    m_manager.InitLineMask();
    CImPar& p = m_manager.m_ScanParameters;
    ScanPar::DpiX(p) = kDpi;
    ScanPar::Width(p) = 60 * 1200;
    ScanPar::OffsetX(p) = 0;
    ScanPar::ColorsPerPixel(p) = 3;
    ScanPar::BytesPerSample(p) = 1;
    ScanPar::OutputType(p) = eStitched;
    m_manager.m_ActiveCalcs[eST] = true;
    m_manager.m_ActiveCalcs[eLGO] = true;
  }

  // One scan's set-up; answers the transferred pixels, or -1 when a step failed.
  int Run() {
    if (!m_data.ApplyMode(kDpi) || !m_mask.ApplyMode(kDpi)) return -1;
    m_manager.CalculateLineMask();
    m_manager.CalcControlRAMBuffer(8, m_offset, m_length, m_bitmap.data(), kBitmapBytes, false, false, false, eOE_None,
                                   0, 1, nullptr);
    return ScanPar::ActualPixelsPerLine(m_manager.m_ScanParameters);
  }

 private:
  CScannerData m_data;
  CConfMgr m_conf;
  CLineMask m_mask;
  CSWS_Manager m_manager;
  std::vector<unsigned char> m_bitmap = std::vector<unsigned char>(kBitmapBytes);
  int m_offset[8] = {};
  int m_length[8] = {};
};

// The floor: every sensor position's mask byte read once and packed into the bitmap.
int Floor(const std::vector<unsigned char>& mask, std::vector<unsigned char>& bitmap) {
  std::fill(bitmap.begin(), bitmap.end(), 0);
  int set = 0;
  for (std::size_t p = 0; p < mask.size(); ++p) {
    bitmap[p >> 3] |= static_cast<unsigned char>(mask[p] << (p & 7));
    set += mask[p];
  }
  return set;
}

void BM_LineMaskSetup(benchmark::State& state) {
  CSetup setup;
  std::vector<unsigned char> mask(static_cast<std::size_t>(kCameras) * kTotal);
  for (std::size_t p = 0; p < mask.size(); ++p) mask[p] = (p % kTotal) >= kDummy + kImageStart;
  std::vector<unsigned char> bitmap(kBitmapBytes);
  double ours = 1e9, floor = 1e9;
  int pixels = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      ours = std::min(ours, qx::bench::Seconds([&] { pixels = setup.Run(); }));
      floor = std::min(floor, qx::bench::Seconds([&] { benchmark::DoNotOptimize(Floor(mask, bitmap)); }));
    }
  }
  if (pixels <= 0) {
    state.SkipWithError("the line mask set-up failed");
    return;
  }
  state.counters["pixels_per_line"] = pixels;
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["ratio"] = ours / floor;
}

BENCHMARK(BM_LineMaskSetup)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
