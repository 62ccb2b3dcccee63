// Replays an A0 600-dpi page (19,866 x 28,087 pixels: 558 MB gray, 1.67 GB colour)
// through the memory reader into a null receiver: at scale 1, turned by 90 degrees,
// halved by nearest pixel and turned by 0.3 degrees (bilinear), with the page in memory
// and with a budget of a tenth of it (the rest in the cache file). In every iteration
// the peer does the same work on the same pixels in memory: libvips through its API on
// one thread, into a sink that touches every region it is handed (no file, no process
// start) — `copy`, `rot d90`, `subsample 2 2` and `rotate 0.3` with the bilinear
// interpolator. Both sides run in turn, the one going first changing with every
// iteration; the figures are process CPU seconds of each (libvips's worker thread
// counts) and the ratio peer / ours. Our replay runs on the calling thread alone: its
// thread CPU seconds and wall seconds are given too, the machine may be shared. The
// 0.3-degree turn also runs OpenCV's warpAffine (bilinear, one thread, into an output
// kept between iterations) where its development files are installed, as a third side
// going in turn with ours beside libvips.
//
// A quarter turn under the tenth budget crosses a column of tiles larger than the
// budget with every output line; the reader reads such lines a band at a time.

#include <benchmark/benchmark.h>
#include "bench/vips_peer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#ifdef QX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "bench/bench_clock.h"
#include "bench/bench_folder.h"
#include "image/store/image_data_storage.h"
#include "image/store/memory.h"
#include "image/store/memory_reader.h"

namespace {

constexpr int kWidth = 19866;
constexpr int kLength = 28087;

std::int64_t LineBytes(int bands) { return static_cast<std::int64_t>(bands) * kWidth; }
std::int64_t PageBytes(int bands) { return LineBytes(bands) * kLength; }

// Page line y: a smooth pattern with some texture, the same for the store and for vips.
void PageLine(int bands, int y, unsigned char* out) {
  for (int x = 0; x < kWidth; ++x) {
    const unsigned char v[3] = {static_cast<unsigned char>((x + y) >> 4),
                                static_cast<unsigned char>((x * 3 + (y >> 2)) & 0xFF),
                                static_cast<unsigned char>((x ^ y) & 0xFF)};
    if (bands == 1) {
      out[x] = static_cast<unsigned char>(v[0] ^ v[2]);
    } else {
      std::memcpy(out + 3 * x, v, 3);
    }
  }
}

using qx::bench::BenchFolder;

const std::string& Folder() {
  static const BenchFolder folder("qx_memory_reader_bench");
  return folder.Path();
}

// Process CPU time: the machine may be shared, and libvips's worker thread counts.
using qx::bench::ProcessSeconds;
using qx::bench::ThreadSeconds;

// The stored page and the same pixels in one block for libvips, one depth and budget
// (in tenths of the page) at a time, built on first use.
struct Page {
  std::unique_ptr<QX::CMemory> store;
  std::vector<unsigned char> pixels;
  bool stored = false;  // every step of the store answered code 0
};

Page& PageFor(int bands, std::int64_t budgetTenths) {
  Folder();  // made first, so that it goes after the pages
  static std::map<std::int64_t, Page> pages;
  const std::int64_t key = bands * 100 + budgetTenths;
  if (pages.count(key) != 0) return pages[key];
  pages.clear();  // one page at a time
  Page& page = pages[key];
  const std::int64_t budget = PageBytes(bands) * budgetTenths / 10;
  QX::SetPageStoreTotalMemory(static_cast<std::uint64_t>(2 * budget));  // 50 % of it
  page.store = std::make_unique<QX::CMemory>();
  page.store->m_writer.m_options.SetCachePath(Folder() + "/page.cache");
  page.pixels.resize(static_cast<std::size_t>(PageBytes(bands)));
  QX::ImageTransferHeader header;
  header.colorDepth = bands == 1 ? QX::eColorDepthGray8 : QX::eColorDepthRGB24;
  header.width = kWidth;
  header.length = kLength;
  header.dpiX = header.dpiY = 600;
  int codes = page.store->m_writer.OpenPage(header).code;
  for (int y = 0; y < kLength && codes == 0; ++y) {
    unsigned char* line = page.pixels.data() + y * LineBytes(bands);
    PageLine(bands, y, line);
    std::memcpy(page.store->m_writer.GetLine(), line, static_cast<std::size_t>(LineBytes(bands)));
    codes |= page.store->m_writer.SubmitLine().code;
  }
  codes |= page.store->m_writer.ClosePage().code;
  page.stored = codes == 0;
  QX::SetPageStoreTotalMemory(0);
  return page;
}

// The end of the chain: one line buffer; every line's first byte is summed, so the line
// counts as used.
class SumReceiver : public QX::IImageTransferReceiver {
 public:
  QX::ImageTransferResult OpenDocument() override { return {}; }
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_line.assign(static_cast<std::size_t>(QX::LineBytes(header.colorDepth, header.width)), 0);
    return {};
  }
  unsigned char* GetLine() override { return m_line.data(); }
  QX::ImageTransferResult SubmitLine() override {
    m_sum += m_line[0];
    benchmark::ClobberMemory();
    return {};
  }
  QX::ImageTransferResult Flush() override { return {}; }
  QX::ImageTransferResult ClosePage() override { return {}; }
  QX::ImageTransferResult CancelPage() override { return {}; }
  QX::ImageTransferResult CloseDocument() override { return {}; }
  QX::ImageTransferResult CancelDocument() override { return {}; }

  std::uint64_t m_sum = 0;

 private:
  std::vector<unsigned char> m_line;
};

enum Mode : int { kScale1 = 0, kTurn90 = 1, kNearestHalf = 2, kRotate03 = 3 };
constexpr double kSlant = 0.3;  // degrees

// One replay of the stored page; false when it does not complete.
bool ReplayPage(QX::CMemory& store, Mode mode, SumReceiver& receiver) {
  QX::CMemoryReader reader(store.m_image, QX::eMemoryReaderTypeSdk);
  reader.SetReceiver(&receiver);
  switch (mode) {
    case kScale1:
      break;
    case kTurn90:
      reader.m_options.m_dAngle = std::numbers::pi / 2;
      reader.m_options.m_dWidth = kLength;
      reader.m_options.m_dLength = kWidth;
      break;
    case kNearestHalf:
      reader.m_options.m_dScale = 0.5;
      break;
    case kRotate03: {
      reader.m_options.m_dAngle = kSlant * std::numbers::pi / 180.0;
      double w = 0, h = 0;
      reader.GetDimensions(reader.m_options.m_dAngle, w, h);
      reader.m_options.m_dWidth = w;
      reader.m_options.m_dLength = h;
      break;
    }
  }
  if (reader.OpenPage(0).code != 0) return false;
  const std::int32_t lines = reader.GetOutputHeader().length;
  for (std::int32_t k = 0; k < lines; ++k) {
    const QX::ImageTransferResult r = reader.SendLine();
    if (r.code != 0 || r.state != 0) return false;
  }
  return reader.SendFlush().code == 0 && reader.ClosePage().code == 0;
}

const qx::bench::VipsOneThread g_vipsStart("memory_reader_bench");

int TouchRegion(VipsRegion* region, VipsRect* area, void* sum) {
  // One byte per line of the strip, as our receiver takes one per line.
  for (int y = 0; y < area->height; ++y) {
    *static_cast<std::uint64_t*>(sum) += *VIPS_REGION_ADDR(region, area->left, area->top + y);
  }
  return 0;
}

// The same operation by libvips on the page's pixels in memory, into a sink.
bool Vips(Page& page, int bands, Mode mode, std::uint64_t& sum) {
  VipsImage* in = vips_image_new_from_memory(page.pixels.data(), page.pixels.size(), kWidth, kLength, bands,
                                             VIPS_FORMAT_UCHAR);
  if (in == nullptr) return false;
  VipsImage* out = nullptr;
  int failed = 0;
  switch (mode) {
    case kScale1:
      failed = vips_copy(in, &out, nullptr);
      break;
    case kTurn90:
      failed = vips_rot(in, &out, VIPS_ANGLE_D90, nullptr);
      break;
    case kNearestHalf:
      failed = vips_subsample(in, &out, 2, 2, nullptr);
      break;
    case kRotate03: {
      VipsInterpolate* bilinear = vips_interpolate_new("bilinear");
      std::vector<double> white(static_cast<std::size_t>(bands), 255.0);
      VipsArrayDouble* background = vips_array_double_new(white.data(), bands);
      failed = vips_rotate(in, &out, kSlant, "interpolate", bilinear, "background", background, nullptr);
      vips_area_unref(VIPS_AREA(background));
      g_object_unref(bilinear);
      break;
    }
  }
  const bool ok = failed == 0 && vips_sink_disc(out, TouchRegion, &sum) == 0;
  if (out != nullptr) g_object_unref(out);
  g_object_unref(in);
  return ok;
}

#ifdef QX_HAVE_OPENCV
// The 0.3-degree turn by OpenCV on one thread: the page turned about its centre into an
// output of our canvas's size, white outside it.
bool OpenCvTurn(Page& page, int bands, double width, double height, cv::Mat& out) {
  cv::setNumThreads(0);
  const cv::Mat in(kLength, kWidth, bands == 1 ? CV_8UC1 : CV_8UC3, page.pixels.data());
  cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(kWidth / 2.0f, kLength / 2.0f), kSlant, 1.0);
  turn.at<double>(0, 2) += (width - kWidth) / 2.0;
  turn.at<double>(1, 2) += (height - kLength) / 2.0;
  cv::warpAffine(in, out, turn, cv::Size(static_cast<int>(width), static_cast<int>(height)), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar::all(255));
  return !out.empty();
}
#endif

// args: bands (1 gray, 3 colour), mode (Replay), budget in tenths of the page.
void BM_Replay(benchmark::State& state) {
  const int bands = static_cast<int>(state.range(0));
  const auto mode = static_cast<Mode>(state.range(1));
  const std::int64_t budgetTenths = state.range(2);
  Page& page = PageFor(bands, budgetTenths);
  if (!page.stored) {
    state.SkipWithError("storing the page failed");
    return;
  }
  SumReceiver receiver;
  std::uint64_t vipsSum = 0;
  double ours = 0, peer = 0, oursThread = 0, oursWall = 0, openCv = 0;
#ifdef QX_HAVE_OPENCV
  cv::Mat cvOut;
#endif
  bool peerFirst = false;
  for (auto _ : state) {
    bool failed = false;
    double ourCpu = 0;
    auto runOurs = [&] {
      if (failed) return;
      const double t0 = ProcessSeconds();
      const double thread0 = ThreadSeconds();
      bool replayed = false;
      const double wall = qx::bench::WallMicroseconds([&] { replayed = ReplayPage(*page.store, mode, receiver); });
      if (!replayed) {
        state.SkipWithError("replay failed");
        failed = true;
        return;
      }
      oursWall += wall * 1e-6;
      oursThread += ThreadSeconds() - thread0;
      ourCpu = ProcessSeconds() - t0;
    };
    // libvips, and for the slight turn OpenCV as a third side: both go in turn with ours.
    auto runPeers = [&] {
      if (failed) return;
      const double t1 = ProcessSeconds();
      if (!Vips(page, bands, mode, vipsSum)) {
        state.SkipWithError("vips failed");
        failed = true;
        return;
      }
      peer += ProcessSeconds() - t1;
#ifdef QX_HAVE_OPENCV
      if (mode == kRotate03) {
        QX::CMemoryReader reader(page.store->m_image, QX::eMemoryReaderTypeSdk);
        double w = 0, h = 0;
        reader.GetDimensions(kSlant * std::numbers::pi / 180.0, w, h);
        const double c0 = ThreadSeconds();
        if (!OpenCvTurn(page, bands, w, h, cvOut)) {
          state.SkipWithError("OpenCV failed");
          failed = true;
          return;
        }
        openCv += ThreadSeconds() - c0;
      }
#endif
    };
    qx::bench::InTurn(peerFirst, runOurs, runPeers);
    if (failed) break;
    ours += ourCpu;
    state.SetIterationTime(ourCpu);
  }
  benchmark::DoNotOptimize(receiver.m_sum);
  benchmark::DoNotOptimize(vipsSum);
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["vips_s"] = peer / n;
  state.counters["ratio"] = peer / ours;
  state.counters["ours_thread_s"] = oursThread / n;
  state.counters["ours_wall_s"] = oursWall / n;
  if (openCv > 0) {
    state.counters["opencv_s"] = openCv / n;
    state.counters["opencv_ratio"] = openCv / oursThread;
  }
  state.counters["budget_MB"] = static_cast<double>(PageBytes(bands) * budgetTenths / 10) / 1e6;
  state.SetBytesProcessed(state.iterations() * PageBytes(bands));  // the stored page, replayed whole
}

BENCHMARK(BM_Replay)
    ->ArgNames({"bands", "mode", "budget_tenths"})
    ->ArgsProduct({{1, 3}, {kScale1, kTurn90, kNearestHalf, kRotate03}, {20, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
