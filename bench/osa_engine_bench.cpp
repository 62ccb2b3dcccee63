// The continuous-scan stitch and alignment engine's measurement of one buffer (line and
// K-plate detection, filter, analysis and position finding, as DoTest runs them) on a
// line of 8 cameras of 8,100 RGB pixels (64,800 pixels) at 600 dpi showing the internal
// line target, beside memcpy of the same line and the 100 ms pacing of the stepped
// adjustment, in the same run. Goal: under 5 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_clock.h"
#include "calibration/stitching/osa_engine.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

constexpr int kCameras = 8;
constexpr int kCameraPixels = 8100;
constexpr int kLine = kCameras * kCameraPixels;
constexpr int kDpi = 600;
constexpr double kPacingUs = 100000.0;

// Vertical lines every 5 mm and one slant crossing per cell, 0.7 mm wide, the colours'
// crossings 0.25 mm apart; a K-plate pair at both ends of the line.
void Render(CPicture& pic) {
  const double mm = kDpi / 25.4;
  for (int x = 0; x < kLine; ++x) {
    const double at = x / mm;
    std::uint8_t v[3];
    for (int k = 0; k < 3; ++k) {
      const double cell = std::fmod(at, 5.0);
      const double slant = 2.0 + 0.25 * (1 - k) + (static_cast<int>(at / 5.0) % 2 != 0 ? 0.6 : 0.0);
      const bool dark = cell < 0.35 || cell > 4.65 || std::fabs(cell - slant) < 0.35;
      v[k] = dark ? 10 : 200;
    }
    pic.SetPixel(x, 0, v[0], v[1], v[2]);
  }
}

void BM_OsaMeasurePerBuffer(benchmark::State& state) {
  CContScan scan;
  scan.m_Pic.MakePic(kDpi, kLine, 1, PIC_RGB, 200, 200, 200);
  for (int c = 0; c < kCameras; ++c) scan.m_Pic.SetPixCamera(c, kCameraPixels);
  scan.m_iRawLength = kLine;
  Render(scan.m_Pic);
  auto layout = std::make_unique<CSorrelCameraLayout>(nullptr);
  layout->m_iDPI = kDpi;
  layout->m_iCameraCount = kCameras;
  for (int c = 0; c < kCameras; ++c) {
    layout->m_iCisStart[c] = 40;
    layout->m_iCisStop[c] = kCameraPixels - 40;
    layout->m_iBlackStop[c] = 20;
  }
  layout->m_iKPlateStart[0] = 40;
  layout->m_iKPlateStop[0] = 400;
  layout->m_iKPlateStart[1] = kCameraPixels - 400;
  layout->m_iKPlateStop[1] = kCameraPixels - 40;
  COscilloscopeStitchAndAlignment engine;
  engine.SetLayout(std::move(layout));
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(kLine) * 3);
  std::vector<double> ours, memcpys;
  bool peerFirst = false;
  for (auto _ : state) {
    qx::bench::InTurn(
        peerFirst,
        [&] {
          engine.m_dwResult = 0;
          ours.push_back(WallMicroseconds([&] {
            engine.DetectLines(&scan);
            engine.DetectKPlates(&scan);
            engine.FilterLines(&scan);
            engine.AnalyzeLines(&scan);
            engine.FindPosition(&scan);
          }));
        },
        [&] {
          memcpys.push_back(WallMicroseconds([&] {
            std::memcpy(copy.data(), scan.m_Pic.Data(), copy.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
          }));
        });
    if (engine.m_Data[3][0].m_pColor[1].m_iLines < 3) state.SkipWithError("the target's lines were not found");
  }
  const double o = Median(ours), m = Median(memcpys);
  state.counters["measure_us"] = o;
  state.counters["memcpy_line_us"] = m;
  state.counters["pacing_us"] = kPacingUs;
  state.counters["ours_vs_memcpy"] = o / m;
  state.counters["ours_vs_pacing"] = o / kPacingUs;
  state.counters["goal_us_max"] = 5000.0;
}
BENCHMARK(BM_OsaMeasurePerBuffer)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
