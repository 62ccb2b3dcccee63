// The live gain/offset's adjustment pass and the K-plate intensity scans beside memcpy of
// the buffer and beside the fake scanner's optics model delivering the same line, in the
// same run: a 54-inch line at 1200 dpi (8 cameras of 8,100 pixels, 64,800 RGB pixels,
// 194,400 bytes). Ours per buffer is one Do_Impl pass plus one scan of
// Find_WhitePatchIntensity (its 23 scans replayed from the buffer, divided by 23; each
// scan includes the continuous scan's own copy and split of the buffer). The model's
// figure is the time it takes to make the line it delivers. Goal: ours below 10 % of it.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/line_yardsticks.h"
#include "calibration/sensor/live_gain_offset.h"
#include "calibration/stitching/three_x_kplate.h"
#include "runtime/byte_order.h"
#include "testing/calibration_optics_model.h"
#include "testing/cont_scan_line.h"
#include "testing/layout_scanner.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

constexpr int kCameras = 8;
constexpr int kCameraPixels = 8100;
constexpr int kPixels = kCameras * kCameraPixels;
constexpr int kDpi = 1200;
constexpr int kScans = 23;  // of Find_WhitePatchIntensity with data on every scan

void Describe(CScanner& scanner) {
  std::vector<std::uint8_t> c1(255, 0), c3(255, 0);
  c1[3] = c3[3] = 250;
  QX::PutBe32(&c1[4], 7);
  c1[8] = 1;
  c1[19] = kCameras;
  c1[128] = 12;
  c1[125] = 0x04;
  QX::PutBe16(&c1[135 + 4], kDpi);
  QX::PutBe32(&c3[8], kDpi);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC3, c3);
}

// The line as the scan's current buffer, and replayed by every further read.
void Load(CContScan& scan, const std::vector<std::uint8_t>& line) {
  qx::testing::LoadContScanLine(scan, line, true, kDpi, std::vector<int>(kCameras, kCameraPixels));
  CPicture& pic = scan.m_Pic;
  const int stride = pic.m_iLength;
  scan.m_pLogData = new std::uint8_t[static_cast<std::size_t>(stride)]();
  std::memcpy(scan.m_pLogData, line.data(), line.size());
  scan.m_iLogLength = stride;
  scan.m_bViewLog = true;
}

void BM_LiveGainOffsetPassAndKPlateScan(benchmark::State& state) {
  std::vector<qx::testing::OpticsCameraLayout> layouts;
  for (int c = 0; c < kCameras; ++c) {
    auto l = qx::testing::StandardCameraLayout(kCameraPixels, kDpi);
    l.ccdBlackFirst = 10;
    l.ccdBlackEnd = 41;
    if (c == 0) l.kPlateFirst = 100, l.kPlateEnd = 400;
    if (c == kCameras - 1) l.kPlateFirst = 7600, l.kPlateEnd = 7900;
    layouts.push_back(l);
  }
  auto model = qx::testing::MakeOpticsModel(layouts, 1);
  model->SetNoise(1.0);
  qx::testing::LayoutScanner scanner;
  Describe(scanner);
  CContScan scan(&scanner);
  const qx::testing::Bytes first = model->Line(true);
  Load(scan, first);
  CLiveGainOffset lgo(&scanner);
  lgo.Do_Impl(&scan);  // the first pass only sends the start values
  std::vector<double> pass, kplate;
  qx::bench::LineYardsticks yardsticks(first, *model);
  for (auto _ : state) {
    yardsticks.Round([&] {
      pass.push_back(WallMicroseconds([&] { benchmark::DoNotOptimize(lgo.Do_Impl(&scan)); }));
      C3X_KPlate k;
      k.m_iStart_Camera_A = 100;
      k.m_iStop_Camera_A = 399;
      k.m_iStart_EndCamera = 7 * kCameraPixels + 7600;
      k.m_iStop_EndCamera = 7 * kCameraPixels + 7899;
      kplate.push_back(WallMicroseconds([&] { k.Find_WhitePatchIntensity(&scan); }) / kScans);
      if (k.m_iWhitePatchIntensity_Count[0][0] != 12) state.SkipWithError("the K-plate scans did not sum 12");
    });
  }
  const double c = Median(yardsticks.copies), m = Median(yardsticks.delivery), p = Median(pass), k = Median(kplate);
  state.counters["memcpy_us"] = c;
  state.counters["model_line_us"] = m;
  state.counters["do_impl_us"] = p;
  state.counters["kplate_scan_us"] = k;
  state.counters["ours_us"] = p + k;
  state.counters["ours_vs_memcpy"] = (p + k) / c;
  state.counters["ours_vs_model"] = (p + k) / m;
  state.counters["goal_vs_model_max"] = 0.10;
}
BENCHMARK(BM_LiveGainOffsetPassAndKPlateScan)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
