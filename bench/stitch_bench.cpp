// The wide-sheet stitcher.
//
// BM_StitchReadOut: the stitched read-out of a two-pass A0 300-dpi gray page (9,934 x
// 14,043 pixels; passes of 5,267 x 14,043 usable pixels overlapping by 2 inches, the right
// one turned by 0.3 degrees and shifted by a fraction of a pixel) into a null receiver,
// beside libvips doing the same work on the same passes in memory through its API on one
// thread into a sink: `affine` of the right pass (bilinear, the same rotation and shift)
// and `merge` with the left one at the same offset, blending across the whole overlap.
// Both sides run alternately; the figures are process CPU seconds and MPix/s of the
// stitched page, and the ratio ours / peer in speed.
//
// BM_AlignmentDense: the pair search of 300 x 300 features spread over a 3,000-line band,
// as a dense page gives them. BM_CancelLatency: the pathological search (300 features in
// two tight clusters per pass, so that nearly every pair of pairs is a candidate, which
// would run for hours) is cancelled from another thread after 50 ms; the figure is the
// time from the cancel to the return, beside its limit of 100 ms.

#include <benchmark/benchmark.h>
#include "bench/vips_peer.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "bench/null_receiver.h"
#include "formats/stitch_pages_reader.h"
#include "testing/stitch_passes.h"
#include "formats/stitch_pages_writer.h"

namespace {

using qx::testing::GrayImage;

constexpr int kDpi = 300;
constexpr int kPassWidth = 5267;
constexpr int kLength = 14043;
constexpr int kOverlap = 2 * kDpi;
constexpr double kDegrees = 0.3;
constexpr float kShiftX = kPassWidth - kOverlap + 0.4f;
constexpr float kShiftY = 3.7f;

const std::string& Folder() {
  static const qx::bench::BenchFolder folder("qx_stitch_bench");
  return folder.Path();
}

// A page with texture at every scale, cheap to draw.
std::uint8_t PagePixel(int x, int y) { return static_cast<std::uint8_t>(((x >> 3) ^ (y >> 3)) * 29 + ((x * y) >> 9)); }

struct Passes {
  GrayImage left;
  GrayImage right;
  std::unique_ptr<QX::CStitchPagesWriter> writer;
};

Passes& ReadOutPasses() {
  Folder();
  static Passes passes = [] {
    Passes p;
    p.left = {kPassWidth, kLength, std::vector<std::uint8_t>(static_cast<std::size_t>(kPassWidth) * kLength)};
    p.right = p.left;
    const QX::CMapper rightToPage = qx::testing::Rigid(kDegrees, kShiftX, kShiftY);
    for (int y = 0; y < kLength; ++y) {
      for (int x = 0; x < kPassWidth; ++x) {
        p.left.pixels[static_cast<std::size_t>(y) * kPassWidth + x] = PagePixel(x, y);
        float X = 0, Y = 0;
        rightToPage.Map(x, y, &X, &Y);
        p.right.pixels[static_cast<std::size_t>(y) * kPassWidth + x] = PagePixel(static_cast<int>(X), static_cast<int>(Y));
      }
    }
    p.writer = std::make_unique<QX::CStitchPagesWriter>();
    std::snprintf(p.writer->filePath, sizeof p.writer->filePath, "%s", Folder().c_str());
    p.writer->OpenDocument();
    qx::testing::SendPass(*p.writer, p.left, kDpi, false);
    qx::testing::SendPass(*p.writer, p.right, kDpi, false);
    p.writer->CloseDocument();
    p.writer->m_mappers[0] = rightToPage.Reverse();
    return p;
  }();
  return passes;
}

const qx::bench::VipsOneThread g_vipsStart("stitch_bench");

int TouchRegion(VipsRegion* region, VipsRect* area, void* sum) {
  for (int y = 0; y < area->height; ++y) *static_cast<std::uint64_t*>(sum) += *VIPS_REGION_ADDR(region, area->left, area->top + y);
  return 0;
}

bool OursReadOut(QX::CStitchPagesWriter& writer, std::int64_t& pixels) {
  QX::CStitchPagesReader reader;
  qx::bench::NullReceiver sink;
  reader.SetReceiver(&sink);
  reader.SetStitchPageWriter(&writer);
  if (reader.OpenPage(0).code != 0) return false;
  for (;;) {
    const QX::ImageTransferResult r = reader.SendLine();
    if (r.code != 0) return false;
    if (r.state == QX::eTransferNoMoreLines) break;
  }
  reader.SendFlush();
  pixels = static_cast<std::int64_t>(writer.m_width) * (writer.m_bottom - writer.m_top);
  return reader.ClosePage().code == 0;
}

bool VipsReadOut(Passes& p, std::uint64_t& sum, std::int64_t& pixels) {
  VipsImage* left = vips_image_new_from_memory(p.left.pixels.data(), p.left.pixels.size(), kPassWidth, kLength, 1, VIPS_FORMAT_UCHAR);
  VipsImage* right = vips_image_new_from_memory(p.right.pixels.data(), p.right.pixels.size(), kPassWidth, kLength, 1, VIPS_FORMAT_UCHAR);
  if (left == nullptr || right == nullptr) return false;
  const double a = kDegrees * 3.14159265358979323846 / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  // The turned right pass in an area with room for the turn; its origin (the page point
  // (floor shift x, floor shift y)) is pixel (pad, pad) of that area.
  const int pad = 80;
  VipsInterpolate* bilinear = vips_interpolate_new("bilinear");
  VipsArrayInt* area = vips_array_int_newv(4, -pad, -pad, kPassWidth + 2 * pad, kLength + 2 * pad);
  VipsImage* turned = nullptr;
  VipsImage* merged = nullptr;
  int failed = vips_affine(right, &turned, c, -s, s, c, "interpolate", bilinear, "odx", static_cast<double>(kShiftX - std::floor(kShiftX)),
                           "ody", static_cast<double>(kShiftY - std::floor(kShiftY)), "oarea", area, nullptr);
  if (failed == 0) {
    const int dx = -(static_cast<int>(std::floor(kShiftX)) - pad);
    const int dy = -(static_cast<int>(std::floor(kShiftY)) - pad);
    failed = vips_merge(left, turned, &merged, VIPS_DIRECTION_HORIZONTAL, dx, dy, "mblend", kOverlap, nullptr);
  }
  const bool ok = failed == 0 && vips_sink_disc(merged, TouchRegion, &sum) == 0;
  if (ok) pixels = static_cast<std::int64_t>(merged->Xsize) * merged->Ysize;
  if (merged != nullptr) g_object_unref(merged);
  if (turned != nullptr) g_object_unref(turned);
  vips_area_unref(VIPS_AREA(area));
  g_object_unref(bilinear);
  g_object_unref(right);
  g_object_unref(left);
  return ok;
}

void BM_StitchReadOut(benchmark::State& state) {
  Passes& p = ReadOutPasses();
  std::uint64_t vipsSum = 0;
  double ours = 0, peer = 0;
  std::int64_t ourPixels = 0, peerPixels = 0;
  for (auto _ : state) {
    const double t0 = qx::bench::ProcessSeconds();
    if (!OursReadOut(*p.writer, ourPixels)) {
      state.SkipWithError("read-out failed");
      break;
    }
    const double t1 = qx::bench::ProcessSeconds();
    if (!VipsReadOut(p, vipsSum, peerPixels)) {
      state.SkipWithError("vips failed");
      break;
    }
    const double t2 = qx::bench::ProcessSeconds();
    ours += t1 - t0;
    peer += t2 - t1;
    state.SetIterationTime(t1 - t0);
  }
  benchmark::DoNotOptimize(vipsSum);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["vips_s"] = peer / n;
  state.counters["ours_MPix_s"] = static_cast<double>(ourPixels) * n / ours / 1e6;
  state.counters["vips_MPix_s"] = static_cast<double>(peerPixels) * n / peer / 1e6;
  state.counters["speed_ratio"] = (static_cast<double>(ourPixels) / ours) / (static_cast<double>(peerPixels) / peer);
}

BENCHMARK(BM_StitchReadOut)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A writer whose passes have the sizes of a 200-dpi pair (700 x 3000 usable), ready for
// the pair search over the feature lists the benchmark puts in.
QX::CStitchPagesWriter& AlignmentWriter() {
  static std::unique_ptr<QX::CStitchPagesWriter> writer = [] {
    auto w = std::make_unique<QX::CStitchPagesWriter>();
    std::snprintf(w->filePath, sizeof w->filePath, "%s", Folder().c_str());
    const GrayImage blank{700, 3000, std::vector<std::uint8_t>(700 * 3000, 200)};
    w->OpenDocument();
    qx::testing::SendPass(*w, blank, 200, false);
    qx::testing::SendPass(*w, blank, 200, false);
    return w;
  }();
  return *writer;
}

void SetFeatures(QX::CStitchPagesWriter& w, bool clustered) {
  std::mt19937 random(5);
  for (auto& list : w.m_features) list.clear();
  for (int i = 0; i < 300; ++i) {
    QX::CFeatureDetector::tFeatureInfo f0, f1;
    if (clustered) {
      const int top = i < 150 ? 0 : 2900;
      f0.x = 300 + static_cast<int>(random() % 40);
      f0.y = top + static_cast<int>(random() % 40);
      f1.x = static_cast<int>(random() % 40);
      f1.y = top + static_cast<int>(random() % 40);
    } else {
      f0.x = 300 + static_cast<int>(random() % 400);
      f0.y = static_cast<int>(random() % 3000);
      f1.x = f0.x - 300 + static_cast<int>(random() % 3);
      f1.y = f0.y + 7 + static_cast<int>(random() % 3);
      if (i % 3 == 0) f1.y = static_cast<int>(random() % 3000);  // a third without partner
    }
    w.m_features[0].push_back(f0);
    w.m_features[1].push_back(f1);
  }
  std::sort(w.m_features[0].begin(), w.m_features[0].end(), QX::CFeatureDetector::YLessThanPredictor);
  std::sort(w.m_features[1].begin(), w.m_features[1].end(), QX::CFeatureDetector::YLessThanPredictor);
  w.m_mode = 2;
}

void BM_AlignmentDense(benchmark::State& state) {
  QX::CStitchPagesWriter& w = AlignmentWriter();
  for (auto _ : state) {
    SetFeatures(w, false);
    const double t0 = qx::bench::ProcessSeconds();
    float confidence = 0;
    if (w.CalculateAlignment(&confidence) != 0 || w.UsedFallback()) {
      state.SkipWithError("no alignment");
      break;
    }
    state.SetIterationTime(qx::bench::ProcessSeconds() - t0);
  }
}

BENCHMARK(BM_AlignmentDense)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CancelLatency(benchmark::State& state) {
  QX::CStitchPagesWriter& w = AlignmentWriter();
  double worst = 0;
  for (auto _ : state) {
    SetFeatures(w, true);
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&] {
      // Well inside the search, which would run for hours.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancelled = std::chrono::steady_clock::now();
      w.m_cancel = true;
    });
    float confidence = 0;
    w.CalculateAlignment(&confidence);
    const auto done = std::chrono::steady_clock::now();
    canceller.join();
    const double latency = std::chrono::duration<double>(done - cancelled).count();
    worst = std::max(worst, latency);
    state.SetIterationTime(latency);
  }
  state.counters["worst_latency_ms"] = worst * 1000;
  state.counters["limit_ms"] = 100;
}

BENCHMARK(BM_CancelLatency)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
