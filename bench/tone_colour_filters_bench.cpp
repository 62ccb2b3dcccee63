// Throughput of the colour, tone and pixel-format stages, each line pushed through the
// stage into a sink: colour lines of 216,000 bytes (72,000 pixels, 60 inches at 1200
// dpi) and gray lines of 26,400 pixels. Stages with an SSE routine run it beside their
// simple routine in the same run; BM_SseOverSimple times both on the same lines and
// reports the ratio against the goal of 3. BM_PaletteOpenPage times the
// colour-to-indexed converter's OpenPage, building its colour table for a new palette
// and keeping it for a palette that returns.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "bench/null_receiver.h"
#include "filters/filter_bw_level.h"
#include "filters/filter_color_depth.h"
#include "filters/filter_csc.h"
#include "filters/filter_lut.h"
#include "filters/gray_to_bw_converters.h"
#include "filters/pixel_format_converters.h"

namespace {

using qx::bench::NullReceiver;

constexpr int kColourWidth = 72000;
constexpr int kGrayWidth = 26400;
constexpr int kLinesPerPage = 64;

QX::ImageTransferHeader Header(QX::ColorDepthType depth, int width) {
  QX::ImageTransferHeader header;
  header.colorDepth = depth;
  header.width = width;
  return header;
}

std::vector<unsigned char> Noise(std::size_t bytes) {
  std::mt19937 random(3);
  std::vector<unsigned char> line(bytes);
  for (auto& v : line) v = static_cast<unsigned char>(random());
  return line;
}

// One page of kLinesPerPage lines through `stage`. The contents are written into the
// stage's buffer at the page's first line only (the buffer stays the same), so a
// line's time is the stage's own work, not the upstream's copy.
// Answers the codes of every step or'ed together.
int PushPage(QX::CFilter& stage, const QX::ImageTransferHeader& header, const std::vector<unsigned char>& line) {
  int codes = stage.OpenPage(header).code;
  for (int i = 0; i < kLinesPerPage; ++i) {
    unsigned char* buffer = stage.GetLine();
    if (i == 0) std::memcpy(buffer, line.data(), line.size());
    codes |= stage.SubmitLine().code;
  }
  codes |= stage.Flush().code;
  codes |= stage.ClosePage().code;
  return codes;
}

// A receiver that keeps every line it gets: the check of a stage's two routines.
class KeepingReceiver : public NullReceiver {
 public:
  QX::ImageTransferResult OpenPage(const QX::ImageTransferHeader& header) override {
    m_bytes = static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width));
    return NullReceiver::OpenPage(header);
  }
  QX::ImageTransferResult SubmitLine() override {
    m_kept.insert(m_kept.end(), GetLine(), GetLine() + m_bytes);
    return NullReceiver::SubmitLine();
  }
  const std::vector<unsigned char>& Kept() const { return m_kept; }

 private:
  std::size_t m_bytes = 0;
  std::vector<unsigned char> m_kept;
};

void Run(benchmark::State& state, QX::CFilter& stage, QX::ColorDepthType depth, int width) {
  NullReceiver sink;
  stage.SetReceiver(&sink);
  const QX::ImageTransferHeader header = Header(depth, width);
  const std::vector<unsigned char> line = Noise(static_cast<std::size_t>(QX::UsableLineBytes(depth, width)));
  int codes = 0;
  for (auto _ : state) codes |= PushPage(stage, header, line);
  if (codes != 0 || sink.Lines() != static_cast<long long>(state.iterations()) * kLinesPerPage) {
    state.SkipWithError("the stage failed or lost lines");
    return;
  }
  const double pixels = static_cast<double>(state.iterations()) * kLinesPerPage * width;
  state.counters["MPix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
}

// The stages with an SSE routine; range(0): algorithm (1 simple, 2 SSE).
void BM_ColorToGray(benchmark::State& state) {
  QX::CFilterColorToGray stage;
  stage.algorithm = static_cast<std::int32_t>(state.range(0));
  Run(state, stage, QX::eColorDepthRGB24, kColourWidth);
}

void BM_CSC(benchmark::State& state) {
  QX::CFilterCSC stage;
  stage.options.saturation = 30;
  stage.algorithm = static_cast<std::int32_t>(state.range(0));
  Run(state, stage, QX::eColorDepthRGB24, kColourWidth);
}

void BM_BWLevelGray(benchmark::State& state) {
  QX::CFilterBWLevel stage;
  stage.options = {12, 240};
  stage.algorithm = static_cast<std::int32_t>(state.range(0));
  Run(state, stage, QX::eColorDepthGray8, kGrayWidth);
}

void BM_BWLevelRgb(benchmark::State& state) {
  QX::CFilterBWLevel stage;
  stage.options = {12, 240};
  stage.algorithm = static_cast<std::int32_t>(state.range(0));
  Run(state, stage, QX::eColorDepthRGB24, kColourWidth);
}

BENCHMARK(BM_ColorToGray)->ArgName("algorithm")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CSC)->ArgName("algorithm")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BWLevelGray)->ArgName("algorithm")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BWLevelRgb)->ArgName("algorithm")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Both routines of one stage on the same lines, alternating, so that the ratio is
// measured in one run on one machine state. range(0): 0 colour to gray, 1 CSC, 2 level
// gray, 3 level RGB.
void BM_SseOverSimple(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  auto make = [which](std::int32_t algorithm) -> std::unique_ptr<QX::CFilter> {
    switch (which) {
      case 0: {
        auto s = std::make_unique<QX::CFilterColorToGray>();
        s->algorithm = algorithm;
        return s;
      }
      case 1: {
        auto s = std::make_unique<QX::CFilterCSC>();
        s->options.saturation = 30;
        s->algorithm = algorithm;
        return s;
      }
      default: {
        auto s = std::make_unique<QX::CFilterBWLevel>();
        s->options = {12, 240};
        s->algorithm = algorithm;
        return s;
      }
    }
  };
  const QX::ColorDepthType depth = which == 2 ? QX::eColorDepthGray8 : QX::eColorDepthRGB24;
  const int width = which == 2 ? kGrayWidth : kColourWidth;
  const QX::ImageTransferHeader header = Header(depth, width);
  const std::vector<unsigned char> line = Noise(static_cast<std::size_t>(QX::UsableLineBytes(depth, width)));
  std::unique_ptr<QX::CFilter> simple = make(1), sse = make(2);
  {
    // The SSE routine gives the simple one's bytes; the level stage's at most one below.
    KeepingReceiver simpleLines, sseLines;
    simple->SetReceiver(&simpleLines);
    sse->SetReceiver(&sseLines);
    bool same = PushPage(*simple, header, line) == 0 && PushPage(*sse, header, line) == 0 &&
                simpleLines.Lines() == kLinesPerPage && simpleLines.Kept().size() == sseLines.Kept().size();
    const int below = which >= 2 ? 1 : 0;
    for (std::size_t i = 0; same && i < simpleLines.Kept().size(); ++i) {
      const int d = simpleLines.Kept()[i] - sseLines.Kept()[i];
      same = d >= 0 && d <= below;
    }
    if (!same) {
      state.SkipWithError("the SSE routine's lines differ from the simple one's, or a page failed");
      return;
    }
  }
  NullReceiver sink;
  simple->SetReceiver(&sink);
  sse->SetReceiver(&sink);
  using Clock = std::chrono::steady_clock;
  Clock::duration simpleTime{}, sseTime{};
  int codes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    codes |= PushPage(*simple, header, line);
    const auto t1 = Clock::now();
    codes |= PushPage(*sse, header, line);
    const auto t2 = Clock::now();
    simpleTime += t1 - t0;
    sseTime += t2 - t1;
  }
  if (codes != 0) {
    state.SkipWithError("a page failed");
    return;
  }
  const double pixels = static_cast<double>(state.iterations()) * kLinesPerPage * width;
  const double simpleRate = pixels / std::chrono::duration<double>(simpleTime).count() / 1e6;
  const double sseRate = pixels / std::chrono::duration<double>(sseTime).count() / 1e6;
  state.counters["simple_MPix/s"] = simpleRate;
  state.counters["sse_MPix/s"] = sseRate;
  state.counters["ratio"] = sseRate / simpleRate;
  state.counters["goal"] = 3;
}

BENCHMARK(BM_SseOverSimple)->ArgName("stage")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The stages without an SSE routine.
void BM_Lut(benchmark::State& state) {
  QX::CFilterLut stage(1);
  stage.options.gamma = 1.8f;
  const bool colour = state.range(0) != 0;
  Run(state, stage, colour ? QX::eColorDepthRGB24 : QX::eColorDepthGray8, colour ? kColourWidth : kGrayWidth);
}

void BM_GrayToBwThreshold(benchmark::State& state) {
  QX::CFilterGrayToBwThreshold stage;
  stage.thresholdMode = static_cast<std::int32_t>(state.range(0));
  Run(state, stage, QX::eColorDepthGray8, kGrayWidth);
}

void BM_GrayToBwAdaptive(benchmark::State& state) {
  QX::CFilterGrayToBwAdaptive stage;
  stage.adaptiveVersion = 2006;
  Run(state, stage, QX::eColorDepthGray8, kGrayWidth);
}

void BM_ColorToIndexedLines(benchmark::State& state) {
  QX::CFilterColorToIndexedColor stage;
  stage.paletteCount = 256;
  for (int i = 0; i < 256; ++i) stage.matchPalette[i] = stage.palette[i] = {static_cast<std::uint8_t>(i), 0, 0, 0};
  Run(state, stage, QX::eColorDepthRGB24, kColourWidth);
}

void BM_ColorDepthColourToBw(benchmark::State& state) {
  QX::CFilterColorDepth stage;
  stage.options.colorDepth = QX::eColorDepthBW;
  stage.options.bwConversion = 1;
  stage.options.adaptiveVersion = 2006;
  Run(state, stage, QX::eColorDepthRGB24, kColourWidth);
}

BENCHMARK(BM_Lut)->ArgName("colour")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrayToBwThreshold)->ArgName("mode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrayToBwAdaptive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColorToIndexedLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColorDepthColourToBw)->Unit(benchmark::kMillisecond);

// OpenPage of the colour-to-indexed converter; range(0): 0 a new palette each page
// (the table is built), 1 the same palette each page (the table is kept).
void BM_PaletteOpenPage(benchmark::State& state) {
  const bool same = state.range(0) != 0;
  QX::CFilterColorToIndexedColor stage;
  NullReceiver sink;
  stage.SetReceiver(&sink);
  stage.paletteCount = 256;
  std::mt19937 random(9);
  auto fill = [&] {
    for (int i = 0; i < 256; ++i) {
      stage.matchPalette[i] = stage.palette[i] = {static_cast<std::uint8_t>(random()),
                                                  static_cast<std::uint8_t>(random()),
                                                  static_cast<std::uint8_t>(random()), 0};
    }
  };
  fill();
  const QX::ImageTransferHeader header = Header(QX::eColorDepthRGB24, kColourWidth);
  int codes = 0;
  for (auto _ : state) {
    if (!same) {
      state.PauseTiming();
      fill();
      state.ResumeTiming();
    }
    codes |= stage.OpenPage(header).code;
    stage.CancelPage();
  }
  if (codes != 0) {
    state.SkipWithError("OpenPage failed");
    return;
  }
  state.counters["tables"] = stage.LutBuilds();
}

BENCHMARK(BM_PaletteOpenPage)->ArgName("same")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
