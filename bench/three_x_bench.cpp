// One pass of the three-X measurement (C3X::DoTest: per camera the K-plates, three rough
// X windows, SWU marks, stitch wires, focus and MTF) on one buffer of 8 cameras of 8,100
// RGB pixels (64,800 pixels, 194,400 bytes) at 600 dpi showing the internal target,
// beside the fake scanner's optics model delivering a line of the same size and memcpy
// of the buffer, in the same run. A host calls the pass once per received buffer, so the
// goal is a pass shorter than the buffer's delivery (ratio below 1).

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_clock.h"
#include "bench/line_yardsticks.h"
#include "calibration/stitching/three_x.h"
#include "runtime/byte_order.h"
#include "testing/calibration_optics_model.h"
#include "testing/cont_scan_line.h"
#include "testing/layout_scanner.h"
#include "testing/three_x_target.h"

namespace {

using qx::bench::Median;
using qx::bench::WallMicroseconds;

constexpr int kCameras = 8;
constexpr int kCameraPixels = 8100;
constexpr int kPixels = kCameras * kCameraPixels;
constexpr int kDpi = 600;

void Describe(CScanner& scanner) {
  std::vector<std::uint8_t> c1(255, 0), c3(255, 0), c4(255, 0);
  c1[3] = c3[3] = c4[3] = 250;
  QX::PutBe32(&c1[4], 7);
  c1[8] = 1;
  c1[19] = kCameras;
  c1[128] = 12;
  QX::PutBe32(&c3[8], kDpi);
  c4[56] = 8;  // RGB line spacing
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  scanner.m_InquiryPages.SetBuffer(0xC4, c4);
}

void BM_ThreeXPassBesideDelivery(benchmark::State& state) {
  qx::testing::ThreeXTarget target;
  target.pixels.assign(kCameras, kCameraPixels);
  for (auto& camera : target.rowOffset)
    for (double& side : camera) side = 8.0;
  std::vector<std::uint8_t> line;
  line.reserve(static_cast<std::size_t>(kPixels) * 3);
  for (int x = 0; x < kPixels; ++x)
    for (int k = 0; k < 3; ++k) line.push_back(static_cast<std::uint8_t>(target.Level(x, k)));

  qx::testing::LayoutScanner scanner;
  Describe(scanner);
  CContScan scan(&scanner);
  qx::testing::LoadContScanLine(scan, line, true, kDpi, std::vector<int>(kCameras, kCameraPixels));

  std::vector<qx::testing::OpticsCameraLayout> layouts(kCameras, qx::testing::StandardCameraLayout(kCameraPixels, kDpi));
  auto model = qx::testing::MakeOpticsModel(layouts, 1);
  model->SetNoise(1.0);

  C3X x;
  x.DoTest(&scan);  // the layout and the focus vectors are made once
  std::vector<double> ours;
  qx::bench::LineYardsticks yardsticks(line, *model);
  for (auto _ : state) {
    yardsticks.Round([&] { ours.push_back(WallMicroseconds([&] { x.DoTest(&scan); })); });
    if (x.m_eSideError[3][X3_MIDDEL] != ERROR_3X_NONE || x.m_X.m_dWireCenter[3][1][1][0] < 0.0)
      state.SkipWithError("the target's middle window or wires were not found");
  }
  const double o = Median(ours), d = Median(yardsticks.delivery), c = Median(yardsticks.copies);
  state.counters["pass_us"] = o;
  state.counters["fake_delivery_us"] = d;
  state.counters["memcpy_us"] = c;
  state.counters["pass_vs_delivery"] = o / d;
  state.counters["pass_vs_memcpy"] = o / c;
  state.counters["goal_vs_delivery_max"] = 1.0;
}
BENCHMARK(BM_ThreeXPassBesideDelivery)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
