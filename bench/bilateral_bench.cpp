// Bilateral smoothing at radius 10: the stage the filter collection inserts (border,
// the core with its four workers, crop) on a band of 512 lines from the middle of an
// A0 page at 300 dpi (9933 pixels a line, a skewed sheet with text on a noisy platen),
// gray and RGB, in MPix/s of page pixels; a whole A0 page (9933 x 14043) takes 27.4
// times the band's time. Beside it, in the same iterations and alternately, OpenCV's
// bilateralFilter on the same pixels with four threads, the same disc (diameter 21),
// the same weights (its colour sigma is three times ours: it weighs the sum of the
// channel differences, we their mean) and repeated edge pixels, so both do the same
// work; "max_diff" is the largest difference between the two results. The figures are
// wall-clock throughput (both sides run four threads) and, as "cpu" figures, page
// pixels per second of processor time of the whole process, which the other users of a
// shared machine do not inflate.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/a0_sheet.h"
#include "bench/bench_clock.h"
#include "bench/null_receiver.h"
#include "filters/filter_bilateral.h"
#include "runtime/port_thread.h"
#include "testing/thread_callback.h"

#ifdef QX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kRadius = 10;
constexpr float kRangeSigma = 30.0f;
constexpr float kSpatialSigma = 5.0f;
constexpr int kThreads = 4;
constexpr int kBandLines = 512;

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Band {
  QX::ImageTransferHeader header;
  std::size_t lineBytes = 0;
  std::vector<std::uint8_t> pixels;
};

// Lines 6766 .. 7277 of the A0 page: the middle of the sheet, text and platen.
Band A0Band(QX::ColorDepthType depth) {
  const qx::testing::SheetPage page(qx::bench::A0SheetLayout(depth));
  Band band;
  band.header = page.Header();
  band.header.length = kBandLines;
  band.lineBytes = static_cast<std::size_t>(QX::UsableLineBytes(depth, page.Width()));
  band.pixels.resize(band.lineBytes * kBandLines);
  const int first = (page.Length() - kBandLines) / 2;
  for (int y = 0; y < kBandLines; ++y) page.FillLine(first + y, band.pixels.data() + band.lineBytes * y);
  return band;
}

// Keeps the lines it receives, one after the other, in a page buffer.
class PageReceiver : public qx::bench::NullReceiver {
 public:
  explicit PageReceiver(std::vector<std::uint8_t>& page) : m_page(page) {}
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_lineBytes = static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width));
    m_line = 0;
    return {};
  }
  unsigned char* GetLine() override {
    return (m_line + 1) * m_lineBytes <= m_page.size() ? m_page.data() + m_line * m_lineBytes : nullptr;
  }
  QX::ImageTransferResult SubmitLine() override {
    ++m_line;
    return {};
  }
  std::size_t Lines() const { return m_line; }

 private:
  std::vector<std::uint8_t>& m_page;
  std::size_t m_lineBytes = 0;
  std::size_t m_line = 0;
};

bool RunOurs(QX::CFilterBilateral& stage, const Band& band, PageReceiver& receiver) {
  if (stage.OpenPage(band.header).Failed()) return false;
  for (int y = 0; y < kBandLines; ++y) {
    unsigned char* line = stage.GetLine();
    if (line == nullptr) return false;
    std::memcpy(line, band.pixels.data() + band.lineBytes * y, band.lineBytes);
    if (stage.SubmitLine().Failed()) return false;
  }
  return !stage.ClosePage().Failed() && receiver.Lines() == static_cast<std::size_t>(kBandLines);
}

void BM_BilateralA0Band(benchmark::State& state) {
  const QX::ColorDepthType depth = state.range(0) == 3 ? QX::eColorDepthRGB24 : QX::eColorDepthGray8;
  const int channels = depth == QX::eColorDepthRGB24 ? 3 : 1;
  // Worker threads are started through the host's create-thread callback, as the
  // library's session installs it.
  CPortThread::SetCallBacks(&qx::testing::StartStdThread);
  const Band band = A0Band(depth);
  const int width = band.header.width;
  std::vector<std::uint8_t> ours(band.pixels.size());
  PageReceiver receiver(ours);
  QX::CFilterBilateral stage;
  stage.Options().rangeSigma = kRangeSigma;
  stage.Options().spatialSigma = kSpatialSigma;
  stage.Options().radius = kRadius;
  stage.SetReceiver(&receiver);
#ifdef QX_HAVE_OPENCV
  cv::setNumThreads(kThreads);
  cv::Mat source(kBandLines, width, channels == 3 ? CV_8UC3 : CV_8UC1, const_cast<std::uint8_t*>(band.pixels.data()));
  cv::Mat peer;
#endif
  double oursWall = 0, oursCpu = 0, peerWall = 0, peerCpu = 0;
  for (auto _ : state) {
    double w0 = WallSeconds(), c0 = qx::bench::ProcessSeconds();
    if (!RunOurs(stage, band, receiver)) {
      state.SkipWithError("the bilateral stage failed");
      return;
    }
    double w1 = WallSeconds(), c1 = qx::bench::ProcessSeconds();
    oursWall += w1 - w0;
    oursCpu += c1 - c0;
    state.SetIterationTime(w1 - w0);
#ifdef QX_HAVE_OPENCV
    w0 = WallSeconds();
    c0 = qx::bench::ProcessSeconds();
    cv::bilateralFilter(source, peer, 2 * kRadius + 1, kRangeSigma * (channels == 3 ? 3 : 1), kSpatialSigma,
                        cv::BORDER_REPLICATE);
    w1 = WallSeconds();
    c1 = qx::bench::ProcessSeconds();
    peerWall += w1 - w0;
    peerCpu += c1 - c0;
#endif
  }
  const double mpix = static_cast<double>(state.iterations()) * width * kBandLines / 1e6;
  state.counters["threads"] = QX::CFilterBilateralX::kWorkers;
  state.counters["MPix/s"] = mpix / oursWall;
  state.counters["cpu_MPix/s"] = mpix / oursCpu;
  state.counters["A0_page_s"] = oursWall / static_cast<double>(state.iterations()) * 14043.0 / kBandLines;
#ifdef QX_HAVE_OPENCV
  int maxDiff = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    maxDiff = std::max(maxDiff, std::abs(static_cast<int>(ours[i]) - static_cast<int>(peer.data[i])));
  }
  state.counters["opencv_threads"] = cv::getNumThreads();
  state.counters["opencv_MPix/s"] = mpix / peerWall;
  state.counters["opencv_cpu_MPix/s"] = mpix / peerCpu;
  state.counters["ratio"] = oursWall / peerWall;  // our time over OpenCV's: the goal is 1.5 at most
  state.counters["cpu_ratio"] = oursCpu / peerCpu;
  state.counters["max_diff"] = maxDiff;
#endif
}

BENCHMARK(BM_BilateralA0Band)
    ->Arg(1)
    ->Arg(3)
    ->ArgName("channels")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
