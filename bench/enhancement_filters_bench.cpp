// Throughput of the enhancement stages on a 300-dpi A0 page (9933 x 14043 pixels), each
// line written into the stage as a scanner would (a copy from a band of 64 pattern
// lines) and pushed into a sink, in MPix/s of page pixels on process CPU time.
//  - BM_Sharpen: the unsharp mask (radius 1, amount 1, threshold 0) on gray and colour,
//    beside libvips's sharpen of the same pixels on one thread (sigma radius / sqrt 2,
//    the Gaussian of our weights) drained into a sink, alternating page by page, and
//    the ratio peer time / our time (above 1: ours is faster).
//  - BM_Cfc: the chroma filter, radius 2, simple and SSE routines alternating.
//  - BM_Despeckle: despeckle and hole fill of size 3 on a 1-bit page with specks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/null_receiver.h"
#include "filters/filter_cfc.h"
#include "filters/filter_spot_removal.h"
#include "filters/filter_sharp.h"

#ifdef QX_HAVE_VIPS
#include "bench/vips_peer.h"
#endif

namespace {

using qx::bench::NullReceiver;
using qx::bench::ProcessSeconds;

constexpr int kWidth = 9933;    // 33.1 inches at 300 dpi
constexpr int kLength = 14043;  // 46.8 inches
constexpr int kBand = 64;

QX::ImageTransferHeader Header(QX::ColorDepthType depth) {
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = kWidth;
  header.length = kLength;
  header.dpiX = header.dpiY = 300;
  return header;
}

// A band of a scanned page: a smooth gradient with noise and dark strokes (gray and
// colour), or 1-bit lines of white paper with text-like strokes and specks.
std::vector<unsigned char> Band(QX::ColorDepthType depth) {
  const auto lineBytes = static_cast<std::size_t>(QX::UsableLineBytes(depth, kWidth));
  std::vector<unsigned char> band(lineBytes * kBand);
  std::mt19937 random(7);
  for (int y = 0; y < kBand; ++y) {
    unsigned char* line = band.data() + y * lineBytes;
    if (depth == QX::eColorDepthBW) {
      std::memset(line, 0xFF, lineBytes);
      for (int x = 0; x < kWidth; ++x) {
        const bool stroke = (x / 40) % 7 == 0 && (y / 8) % 3 == 0;
        const bool speck = random() % 400 == 0;
        if (stroke || speck) line[x / 8] = static_cast<unsigned char>(line[x / 8] & ~(0x80u >> (x % 8)));
      }
      continue;
    }
    const int channels = depth == QX::eColorDepthRGB24 ? 3 : 1;
    for (int x = 0; x < kWidth; ++x) {
      const int base = (x / 60) % 9 == 0 ? 30 : 120 + (x % 512) / 8;
      for (int c = 0; c < channels; ++c) {
        line[x * channels + c] = static_cast<unsigned char>(std::clamp(base + 10 * c + int(random() % 9) - 4, 0, 255));
      }
    }
  }
  return band;
}

// One page through `stage` into a null receiver; its process CPU seconds.
double PushPage(QX::CFilter& stage, const QX::ImageTransferHeader& header, const std::vector<unsigned char>& band) {
  const auto lineBytes = static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width));
  const double start = ProcessSeconds();
  if (stage.OpenPage(header).Failed()) return -1;
  int codes = 0;
  for (int y = 0; y < header.length; ++y) {
    std::memcpy(stage.GetLine(), band.data() + (y % kBand) * lineBytes, lineBytes);
    codes |= stage.SubmitLine().code;
  }
  codes |= stage.ClosePage().code;
  // A failed line or close: no time.
  return codes == 0 ? ProcessSeconds() - start : -1;
}

constexpr double kPagePixels = double{kWidth} * kLength;

#ifdef QX_HAVE_VIPS
const qx::bench::VipsOneThread g_vipsStart("enhancement_filters_bench");

// libvips's sharpen of the same page: the band replicated down the page, sharpened,
// drained into a sink. Process CPU seconds, or -1 when it fails.
double VipsSharpenPage(const std::vector<unsigned char>& band, int bands, double sigma) {
  const double start = ProcessSeconds();
  VipsImage* in = vips_image_new_from_memory(band.data(), band.size(), kWidth, kBand, bands, VIPS_FORMAT_UCHAR);
  if (in == nullptr) return -1;
  in->Type = bands == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  VipsImage* tall = nullptr;
  VipsImage* page = nullptr;
  VipsImage* out = nullptr;
  int failed = vips_replicate(in, &tall, 1, (kLength + kBand - 1) / kBand, nullptr);
  if (failed == 0) failed = vips_crop(tall, &page, 0, 0, kWidth, kLength, nullptr);
  if (failed == 0) failed = vips_sharpen(page, &out, "sigma", sigma, nullptr);
  double average = 0;
  if (failed == 0) failed = vips_avg(out, &average, nullptr);  // the sink: every pixel computed, none kept
  benchmark::DoNotOptimize(average);
  if (out != nullptr) g_object_unref(out);
  if (page != nullptr) g_object_unref(page);
  if (tall != nullptr) g_object_unref(tall);
  g_object_unref(in);
  return failed == 0 ? ProcessSeconds() - start : -1;
}
#endif

void BM_Sharpen(benchmark::State& state) {
  const QX::ColorDepthType depth = state.range(0) != 0 ? QX::eColorDepthRGB24 : QX::eColorDepthGray8;
  const std::vector<unsigned char> band = Band(depth);
  QX::CFilterSharp stage;
  stage.options = {1.0, 1.0, 0};
  NullReceiver sink;
  stage.SetReceiver(&sink);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double t = PushPage(stage, Header(depth), band);
    if (t < 0) {
      state.SkipWithError("a page failed");
      return;
    }
    ours += t;
    state.SetIterationTime(t);
#ifdef QX_HAVE_VIPS
    const double v = VipsSharpenPage(band, depth == QX::eColorDepthRGB24 ? 3 : 1, stage.options.radius / std::sqrt(2.0));
    if (v < 0) {
      state.SkipWithError("vips sharpen failed");
      return;
    }
    peer += v;
#endif
  }
  const double mpix = static_cast<double>(state.iterations()) * kPagePixels / 1e6;
  state.counters["MPix/s"] = mpix / ours;
  if (peer > 0) {
    state.counters["vips_MPix/s"] = mpix / peer;
    state.counters["ratio"] = peer / ours;
  }
}

// Two stages on the same page, alternating page by page; the manual time is the first's.
void RunPair(benchmark::State& state, QX::CFilter& first, QX::CFilter& second, QX::ColorDepthType depth,
             const char* firstName, const char* secondName) {
  const std::vector<unsigned char> band = Band(depth);
  NullReceiver sink;
  first.SetReceiver(&sink);
  second.SetReceiver(&sink);
  double firstTime = 0, secondTime = 0;
  for (auto _ : state) {
    const double a = PushPage(first, Header(depth), band);
    const double b = PushPage(second, Header(depth), band);
    if (a < 0 || b < 0) {
      state.SkipWithError("a page failed");
      return;
    }
    firstTime += a;
    secondTime += b;
    state.SetIterationTime(a);
  }
  const double mpix = static_cast<double>(state.iterations()) * kPagePixels / 1e6;
  state.counters[firstName] = mpix / firstTime;
  state.counters[secondName] = mpix / secondTime;
}

// The SSE routines against their simple twins, radius 2 (a 5-line median).
void BM_Cfc(benchmark::State& state) {
  QX::CFilterCFC sse, simple;
  sse.options = {2, QX::eAlgorithmSSE};
  simple.options = {2, QX::eAlgorithmSimple};
  RunPair(state, sse, simple, QX::eColorDepthRGB24, "sse_MPix/s", "simple_MPix/s");
}

void BM_Despeckle(benchmark::State& state) {
  QX::CFilterDespeckle despeckle;
  QX::CFilterHolefill holefill;
  despeckle.size = holefill.size = 3;
  RunPair(state, despeckle, holefill, QX::eColorDepthBW, "despeckle_MPix/s", "holefill_MPix/s");
}

BENCHMARK(BM_Sharpen)->ArgName("colour")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cfc)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Despeckle)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
