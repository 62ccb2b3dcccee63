// Throughput of the filter collection on a 300-dpi A0 page (9,933 x 14,043 pixels), gray
// and RGB, with 0, 1, 4 and 12 members enabled, beside the bare chain: the same member
// stages with the same options wired straight to each other and driven on the calling
// thread. Each iteration runs one page through the collection and then one through the
// bare chain, so the sides alternate; the figures are lines per second of wall time
// (the collection's gain is running its members side by side) and the ratio
// collection / bare.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/document_page.h"
#include "bench/null_receiver.h"
#include "filters/filter_collection.h"

namespace {

constexpr int kWidth = 9933;    // 33.11 inches at 300 dpi
constexpr int kLength = 14043;  // 46.81 inches
constexpr int kDistinctLines = 120;

using qx::bench::NullReceiver;

QX::ImageTransferHeader Header(QX::ColorDepthType depth) {
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = kWidth;
  header.length = kLength;
  header.dpiX = header.dpiY = 300;
  return header;
}

// A band of document lines (text, halftone, noise) that the page repeats.
std::vector<std::vector<unsigned char>> Band(QX::ColorDepthType depth) {
  std::mt19937 noise(7);
  std::vector<std::vector<unsigned char>> band;
  const int bytes = QX::UsableLineBytes(depth, kWidth);
  for (int y = 0; y < kDistinctLines; ++y) {
    std::vector<unsigned char> line(static_cast<std::size_t>(bytes));
    for (int x = 0; x < kWidth; ++x) {
      // Rows 200 .. 320 of the document hold text and the halftone.
      const std::uint8_t g = qx::bench::DocumentGray(x * 2 + 600, 200 + y, noise);
      if (depth == QX::eColorDepthGray8) {
        line[static_cast<std::size_t>(x)] = g;
      } else {
        line[3 * static_cast<std::size_t>(x)] = g;
        line[3 * static_cast<std::size_t>(x) + 1] = static_cast<std::uint8_t>(g > 10 ? g - 3 : g);
        line[3 * static_cast<std::size_t>(x) + 2] = static_cast<std::uint8_t>(g > 20 ? g - 8 : g);
      }
    }
    band.push_back(std::move(line));
  }
  return band;
}

// The options of 0, 1, 4 or 12 members, as a scan sets them.
void SetMembers(QX::FilterCollectionOptions& o, int members) {
  if (members >= 1) o.mirror = true;
  if (members >= 4) {
    o.bwLevelOptions = {8, 245};
    o.lutOptions.gamma = 1.2f;
    o.printerMargins = {50, 50, 50, 50};
  }
  if (members >= 12) {
    o.sizeDetectOptions.version = 5;
    o.sizeDetectOptions.version5 = {QX::eEdgeTop, 8, 40, 8, 40};
    o.sharpOptions = {1.0, 2.0, 2};
    o.rotateOptions.angle = 0.005f;
    o.snapLengthOptions.bufferLines = 50;
    o.snapLengthOptions.lengths[0] = kLength + 200;
    o.scaleToSizeOptions = {9600, 0, 0.0, 1.0, 1};
    o.scaleOptions.scaleX = 0.8;
    o.scaleOptions.scaleY = 0.8;
    o.fitOptions = {10, 10, 7000, 10000};
    o.colorDepthOptions.colorDepth = QX::eColorDepthBW;
  }
}

// The bare chain of the same members in the collection's data order, wired straight to
// one another: what the collection runs, without its thread stages.
struct BareChain {
  QX::CFilterAutoSizeDetect sizeDetect;
  QX::CFilterFork sizeDetectFork, sizeDetectVoid;
  QX::CFilterBWLevel bwLevel;
  QX::CFilterLut lut{1u};
  QX::CFilterSharp sharp;
  QX::CFilterRotate rotate;
  QX::CFilterSnapLength snapLength;
  QX::CFilterMirror mirror;
  QX::CFilterScaleToSize scaleToSize;
  QX::CFilterScale scale;
  QX::CFilterFit fit;
  QX::CFilterCrop printerMargins;
  QX::CFilterColorDepth colorDepth;
  QX::IImageTransferReceiver* head = nullptr;

  BareChain(const QX::FilterCollectionOptions& o, int members, QX::IImageTransferReceiver* sink) {
    head = sink;
    const auto link = [this](QX::CFilter& stage) {
      stage.SetReceiver(head);
      head = &stage;
    };
    if (members >= 12) {
      colorDepth.options = o.colorDepthOptions;
      link(colorDepth);
    }
    if (members >= 4) {
      printerMargins.m_options = o.printerMargins;
      link(printerMargins);
    }
    if (members >= 12) {
      fit.m_options = o.fitOptions;
      link(fit);
      scale.m_options = o.scaleOptions;
      link(scale);
      scaleToSize.m_options = o.scaleToSizeOptions;
      link(scaleToSize);
    }
    if (members >= 1) {
      mirror.mirror = true;
      link(mirror);
    }
    if (members >= 12) {
      snapLength.m_options = o.snapLengthOptions;
      link(snapLength);
      rotate.m_options = o.rotateOptions;
      link(rotate);
      sharp.options = o.sharpOptions;
      link(sharp);
    }
    if (members >= 4) {
      lut.options = o.lutOptions;
      link(lut);
      bwLevel.options = o.bwLevelOptions;
      link(bwLevel);
    }
    if (members >= 12) {
      sizeDetect.m_options = o.sizeDetectOptions;
      sizeDetect.SetReceiver(&sizeDetectVoid);
      sizeDetectFork.SetReceivers({&sizeDetect, head});
      head = &sizeDetectFork;
    }
  }
};

// One page through `stage`; the wall time it took.
double RunPage(QX::IImageTransferReceiver& stage, const QX::ImageTransferHeader& header,
               const std::vector<std::vector<unsigned char>>& band, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  if (stage.OpenPage(header).Failed()) state.SkipWithError("OpenPage failed");
  for (int y = 0; y < kLength; ++y) {
    const std::vector<unsigned char>& line = band[static_cast<std::size_t>(y % kDistinctLines)];
    std::memcpy(stage.GetLine(), line.data(), line.size());
    if (stage.SubmitLine().Failed()) {
      state.SkipWithError("SubmitLine failed");
      break;
    }
  }
  if (stage.Flush().Failed() || stage.ClosePage().Failed()) state.SkipWithError("ClosePage failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// args: members, RGB (1) or gray (0).
void BM_FilterCollection(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  const QX::ColorDepthType depth = state.range(1) != 0 ? QX::eColorDepthRGB24 : QX::eColorDepthGray8;
  const QX::ImageTransferHeader header = Header(depth);
  const auto band = Band(depth);

  NullReceiver collectionSink;
  QX::CFilterCollection collection;
  SetMembers(collection.options, members);
  collection.SetReceiver(&collectionSink);
  NullReceiver bareSink;
  BareChain bare(collection.options, members, &bareSink);

  double ours = 0, peer = 0;
  for (auto _ : state) {
    const double t = RunPage(collection, header, band, state);
    ours += t;
    peer += RunPage(*bare.head, header, band, state);
    state.SetIterationTime(t);
  }
  if (static_cast<int>(collection.ChainNames().size()) != members) state.SkipWithError("wrong member count");
  const double lines = static_cast<double>(state.iterations()) * kLength;
  state.counters["lines/s"] = lines / ours;
  state.counters["bare_lines/s"] = lines / peer;
  state.counters["ratio_bare"] = peer / ours;
}

BENCHMARK(BM_FilterCollection)
    ->ArgNames({"members", "rgb"})
    ->ArgsProduct({{0, 1, 4, 12}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
