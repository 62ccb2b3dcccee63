// Size detection. The version 5 detector on an A0 page at 300 dpi in 8-bit gray
// (9933 x 14043 pixels: reduction to 100 dpi, 9-tap medians across and along, the step
// votes) in MPix/s of input pixels, beside libvips's plain 3 x 3 median (`rank`) of the
// same pixels on one thread, each run alternately in every iteration, on process CPU
// time. And the byte median routines: the SSE routine beside its scalar twin on the
// same lines, 3 and 9 taps.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/a0_sheet.h"
#include "bench/bench_clock.h"
#include "bench/null_receiver.h"
#include "filters/filter_size_detect5.h"
#include "filters/median_kernels.h"
#include "testing/sheet_page.h"

#ifdef QX_HAVE_VIPS
#include "bench/vips_peer.h"
#endif

namespace {

using qx::bench::ProcessSeconds;

qx::testing::SheetPage A0Page() { return qx::testing::SheetPage(qx::bench::A0SheetLayout()); }

#ifdef QX_HAVE_VIPS
const qx::bench::VipsOneThread g_vipsStart("size_detect_bench");

// libvips's 3 x 3 median of the page into memory; false when it fails.
bool VipsMedian(const std::vector<unsigned char>& page, int width, int length) {
  VipsImage* in = vips_image_new_from_memory(page.data(), page.size(), width, length, 1, VIPS_FORMAT_UCHAR);
  VipsImage* out = nullptr;
  const int failed = vips_rank(in, &out, 3, 3, 4, nullptr);
  return qx::bench::VipsRunAndRelease(in, out, failed);
}
#endif

void BM_SizeDetect5A0(benchmark::State& state) {
  const qx::testing::SheetPage sheet = A0Page();
  const int width = sheet.Width(), length = sheet.Length();
  const std::size_t lineBytes = static_cast<std::size_t>(width);
  std::vector<unsigned char> page(lineBytes * static_cast<std::size_t>(length));
  for (int y = 0; y < length; ++y) sheet.FillLine(y, page.data() + static_cast<std::size_t>(y) * lineBytes);
  QX::CFilterSizeDetect5Flatbed2017 detector;
  detector.m_settings = {QX::eEdgeTop, 8, 40, 8, 40};
  qx::bench::NullReceiver receiver;
  detector.SetReceiver(&receiver);
  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double t0 = ProcessSeconds();
    if (detector.OpenPage(sheet.Header()).Failed()) {
      state.SkipWithError("OpenPage failed");
      return;
    }
    for (int y = 0; y < length; ++y) {
      std::memcpy(detector.GetLine(), page.data() + static_cast<std::size_t>(y) * lineBytes, lineBytes);
      detector.SubmitLine();
    }
    detector.Flush();
    if (detector.ClosePage().Failed() || !detector.GetResult().found) state.SkipWithError("no result");
    const double t1 = ProcessSeconds();
    ours += t1 - t0;
    state.SetIterationTime(t1 - t0);
#ifdef QX_HAVE_VIPS
    if (!VipsMedian(page, width, length)) state.SkipWithError("vips rank failed");
    peer += ProcessSeconds() - t1;
#endif
  }
  const double mpix = static_cast<double>(state.iterations()) * width * length / 1e6;
  state.counters["MPix/s"] = mpix / ours;
  if (peer > 0) {
    state.counters["vips_rank3x3_MPix/s"] = mpix / peer;
    state.counters["ratio"] = peer / ours;
  }
}

// 4,000 lines of 3,311 bytes (an A0 line at 100 dpi) through one routine.
double RunMedian(bool sse, int taps, const std::vector<std::vector<std::uint8_t>>& rows,
                 std::vector<std::uint8_t>& out) {
  const int n = static_cast<int>(out.size());
  const double t0 = ProcessSeconds();
  for (int y = 0; y < 4000; ++y) {
    const std::uint8_t* sources[9];
    for (int k = 0; k < taps; ++k) sources[k] = rows[static_cast<std::size_t>((y + k) % rows.size())].data();
    if (sse) {
      QX::MedianBytesSSE(sources, taps, out.data(), n);
    } else {
      QX::MedianBytesScalar(sources, taps, out.data(), n);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return ProcessSeconds() - t0;
}

void BM_MedianBytes(benchmark::State& state) {
  const int taps = static_cast<int>(state.range(0));
  constexpr int kWidth = 3311;
  std::vector<std::vector<std::uint8_t>> rows(16, std::vector<std::uint8_t>(kWidth));
  std::uint32_t seed = 1;
  for (auto& row : rows) {
    for (auto& b : row) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
  }
  std::vector<std::uint8_t> out(kWidth);
  double sse = 0, scalar = 0;
  for (auto _ : state) {
    const double s = RunMedian(true, taps, rows, out);
    sse += s;
    scalar += RunMedian(false, taps, rows, out);
    state.SetIterationTime(s);
  }
  const double mpix = static_cast<double>(state.iterations()) * 4000.0 * kWidth / 1e6;
  state.counters["SSE_MPix/s"] = mpix / sse;
  state.counters["scalar_MPix/s"] = mpix / scalar;
  state.counters["ratio"] = scalar / sse;
}

BENCHMARK(BM_SizeDetect5A0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MedianBytes)->Arg(3)->Arg(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
