// The automatic stitch on a rendered 54-inch stitching-sheet band at 600 dpi (six cameras
// of 5,400 pixels, 4 inches: 77.8 MB of gray pixels), in the same run:
//   analysis: AnalyzeStitchPicture and StitchFromDiagonalLines beside one pass summing the
//             band's bytes; goal: at most 20 times the pass.
//   scan:     the whole stitching-sheet scan (ScanSheet: window, paper, the own read loop
//             over loopback, trimming and the analysis) of the same band from the fake
//             network scanner, reported with its throughput; no goal of its own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/fake_scanner_session.h"
#include "calibration/stitching/auto_stitch.h"
#include "runtime/byte_order.h"
#include "testing/stitching_sheet.h"

namespace {

using qx::bench::Median;
using qx::bench::Seconds;
using qx::bench::WallMicroseconds;
using qx::testing::Bytes;

constexpr int kHandle = 2;
constexpr int kDpi = 600;
constexpr int kCameras = 6;
constexpr int kCameraPixels = 54 * kDpi / kCameras;

// The scan's pauses (paper settling, the scanner's start-up) belong to the scanner, not
// to this code: they take no time here.
class NoWaitClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return m_now; }
  void SleepMs(std::int64_t ms) override { m_now += ms; }

 private:
  std::int64_t m_now = 0;
};

qx::testing::StitchingSheet Band() {
  qx::testing::StitchingSheet sheet;
  sheet.dpi = kDpi;
  sheet.cameraPixels.assign(kCameras, kCameraPixels);
  sheet.overlap = {2.4, -1.3, 0.7, 3.1, -2.2};
  sheet.alignment = {0.6, -0.4, 1.2, -0.8, 0.3};
  sheet.heightInch = 4.0;
  sheet.lineTop = 1.4 * kDpi;
  return sheet;
}

qx::testing::SheetScannerPages Pages() {
  qx::testing::SheetScannerPages pages;
  pages.cameras = kCameras;
  pages.widthInch = 54.0;
  pages.dpi = kDpi;
  pages.cis = true;  // the stitching sheet is scanned over the full width
  pages.generation = 5;
  pages.transfer = 1 << 20;
  return pages;
}

void BM_AnalyzeStitchPicture(benchmark::State& state) {
  NoWaitClock clock;
  CAutoStitch stitch(clock);
  qx::testing::DescribeSheetScanner(Pages(), stitch.m_Scanner);
  stitch.m_bWriteCISAlignment = false;
  stitch.m_iStitchLimitMin[0] = -30;
  stitch.m_iStitchLimitMax[0] = 30;
  if (!qx::testing::RenderStitchingSheet(Band(), stitch.m_Pic)) {
    state.SkipWithError("band not rendered");
    return;
  }
  const std::uint8_t* pixels = stitch.m_Pic.Data();
  const std::size_t bytes = static_cast<std::size_t>(stitch.m_Pic.m_iReceived);
  std::vector<double> pass, ours;
  bool measured = true;
  bool peerFirst = false;
  for (auto _ : state) {
    qx::bench::InTurn(
        peerFirst,
        [&] {
          ours.push_back(Seconds([&] {
            stitch.AnalyzeStitchPicture();
            measured &= stitch.StitchFromDiagonalLines();
          }));
        },
        [&] {
          pass.push_back(Seconds([&] {
            std::uint64_t sum = std::accumulate(pixels, pixels + bytes, std::uint64_t{0});
            benchmark::DoNotOptimize(sum);
          }));
        });
  }
  if (!measured) state.SkipWithError("a seam was not measured");
  const double p = Median(pass) * 1e3, o = Median(ours) * 1e3;
  state.counters["sum_pass_ms"] = p;
  state.counters["analysis_ms"] = o;
  state.counters["ratio"] = o / p;
  state.counters["goal_ratio_max"] = 20.0;
  state.counters["seam_A_overlap_px"] = stitch.m_dStitchCorrection[0] - stitch.m_dVerticalAlignment[0];
}
BENCHMARK(BM_AnalyzeStitchPicture)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// A throughput figure with no peer and no goal: nothing to run in turn with it.
void BM_StitchingSheetScanOnFake(benchmark::State& state) {
  qx::bench::FakeScannerSession session{"qx_autostitch_bench"};
  Bytes c0(255, 0);
  c0[3] = 250;
  session.fake.SetInquiryPage(0xC0, c0);
  session.fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(false));
  Bytes status(21, 0);
  status[1] = 0x30;
  session.fake.SetReadData(0x80, 0, status);
  Bytes counts(16, 0);
  for (int c = 0; c < kCameras; ++c) QX::PutBe16(&counts[2 * c], kCameraPixels);
  session.fake.SetReadData(0xFF, 2, counts);
  const Bytes band = qx::testing::StitchingSheetBytes(Band());
  session.fake.SetScanPage(band);
  if (!session.Open(kHandle, false)) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  NoWaitClock clock;
  CAutoStitch stitch(clock);
  stitch.OpenScannerByHandle(kHandle);
  qx::testing::DescribeSheetScanner(Pages(), stitch.m_Scanner);
  stitch.m_bWriteCISAlignment = false;
  std::vector<double> scan;
  bool ok = true;
  for (auto _ : state) {
    scan.push_back(WallMicroseconds([&] { ok &= stitch.ScanSheet(eAutoStitch_Scan_Stitching); }));
    ok &= stitch.m_Pic.m_iReceived == static_cast<int>(band.size());
  }
  if (!ok) state.SkipWithError("the band was not scanned whole");
  const double s = Median(scan) / 1e3;
  state.counters["scan_ms"] = s;
  state.counters["band_MB"] = band.size() / 1e6;
  state.counters["MB_per_s"] = band.size() / 1e3 / s;
}
BENCHMARK(BM_StitchingSheetScanOnFake)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
