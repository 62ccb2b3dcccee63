// Throughput of chains of filter thread stages, beside a plain memcpy of the same bytes.
// Long lines: a 60-inch colour line at 1200 dpi (72,000 pixels, 216,000 bytes).
// Short lines: a 600-pixel 1-bit line (75 bytes).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

#include "bench/null_receiver.h"
#include "image/filter_thread.h"

namespace {

constexpr int kLongWidth = 72000;  // RGB 24
constexpr int kShortWidth = 600;   // 1 bit

using qx::bench::NullReceiver;

QX::ImageTransferHeader Header(bool longLines) {
  QX::ImageTransferHeader header;
  header.colorDepth = longLines ? QX::eColorDepthRGB24 : QX::eColorDepthBW;
  header.width = longLines ? kLongWidth : kShortWidth;
  return header;
}

// Lines per page: enough that starting the threads of a page does not count.
int LinesPerPage(bool longLines) { return longLines ? 2000 : 200000; }

long Switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

void Report(benchmark::State& state, std::size_t lineBytes, int linesPerPage) {
  const double lines = static_cast<double>(state.iterations()) * linesPerPage;
  state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(lines * static_cast<double>(lineBytes)));
}

// args: stages, long lines (1) or short (0)
void BM_FilterThreadChain(benchmark::State& state) {
  const int stages = static_cast<int>(state.range(0));
  const bool longLines = state.range(1) != 0;
  const QX::ImageTransferHeader header = Header(longLines);
  const std::size_t lineBytes = static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width));
  const int linesPerPage = LinesPerPage(longLines);

  NullReceiver sink;
  std::vector<std::unique_ptr<QX::CFilterThread>> chain(static_cast<std::size_t>(stages));
  for (auto& stage : chain) stage = std::make_unique<QX::CFilterThread>();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    chain[i]->SetReceiver(i + 1 < chain.size() ? static_cast<QX::IImageTransferReceiver*>(chain[i + 1].get()) : &sink);
  }
  std::vector<unsigned char> line(lineBytes, 0x5A);
  const long switches = Switches();

  for (auto _ : state) {
    QX::CFilterThread& front = *chain.front();
    if (front.OpenPage(header).Failed()) state.SkipWithError("OpenPage failed");
    for (int i = 0; i < linesPerPage; ++i) {
      std::memcpy(front.GetLine(), line.data(), lineBytes);
      if (front.SubmitLine().Failed()) state.SkipWithError("SubmitLine failed");
    }
    if (front.ClosePage().Failed()) state.SkipWithError("ClosePage failed");
  }
  state.counters["switches/line"] =
      static_cast<double>(Switches() - switches) / (static_cast<double>(state.iterations()) * linesPerPage);
  Report(state, lineBytes, linesPerPage);
}

// The same bytes copied once per line with memcpy, on one thread.
void BM_Memcpy(benchmark::State& state) {
  const bool longLines = state.range(0) != 0;
  const QX::ImageTransferHeader header = Header(longLines);
  const std::size_t lineBytes = static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width));
  const int linesPerPage = LinesPerPage(longLines);
  std::vector<unsigned char> from(lineBytes, 0x5A);
  std::vector<unsigned char> to(lineBytes);
  for (auto _ : state) {
    for (int i = 0; i < linesPerPage; ++i) {
      std::memcpy(to.data(), from.data(), lineBytes);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
  }
  Report(state, lineBytes, linesPerPage);
}

// The least any thread hand-over can cost: the same two copies per line (the upstream's
// and the stage's), the same eight buffers, passed between two spinning threads with
// nothing else. The gap between this and a one-stage chain is the stage's own cost;
// the gap between this and BM_Memcpy is moving the bytes between processor cores.
void BM_SpinningHandOver(benchmark::State& state) {
  const bool longLines = state.range(0) != 0;
  const QX::ImageTransferHeader header = Header(longLines);
  const std::size_t lineBytes = static_cast<std::size_t>(QX::UsableLineBytes(header.colorDepth, header.width));
  const int linesPerPage = LinesPerPage(longLines);
  constexpr std::size_t kBuffers = 8;
  const std::size_t stride = (lineBytes + 63) / 64 * 64;
  std::vector<unsigned char> buffers(stride * kBuffers + 64);
  std::vector<unsigned char> line(lineBytes, 0x5A);
  std::vector<unsigned char> sink(lineBytes);
  unsigned char* const first = buffers.data() + (64 - reinterpret_cast<std::uintptr_t>(buffers.data()) % 64) % 64;

  for (auto _ : state) {
    alignas(64) std::atomic<std::size_t> produced{0};
    alignas(64) std::atomic<std::size_t> consumed{0};
    const std::size_t total = static_cast<std::size_t>(linesPerPage);
    std::thread consumer([&] {
      for (std::size_t n = 0; n < total; ++n) {
        while (produced.load(std::memory_order_acquire) == n) __builtin_ia32_pause();
        std::memcpy(sink.data(), first + stride * (n % kBuffers), lineBytes);
        benchmark::DoNotOptimize(sink.data());
        consumed.store(n + 1, std::memory_order_release);
      }
    });
    for (std::size_t n = 0; n < total; ++n) {
      while (n - consumed.load(std::memory_order_acquire) == kBuffers) __builtin_ia32_pause();
      std::memcpy(first + stride * (n % kBuffers), line.data(), lineBytes);
      produced.store(n + 1, std::memory_order_release);
    }
    consumer.join();
  }
  Report(state, lineBytes, linesPerPage);
}

BENCHMARK(BM_Memcpy)->ArgName("long")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpinningHandOver)->ArgName("long")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterThreadChain)
    ->ArgNames({"stages", "long"})
    ->ArgsProduct({{1, 4, 12}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
