// Throughput of chains of filter thread stages, beside two spinning threads handing the
// same lines over and a plain memcpy of the same bytes, in the same iterations.
// Long lines: a 60-inch colour line at 1200 dpi (72,000 pixels, 216,000 bytes).
// Short lines: a 600-pixel 1-bit line (75 bytes).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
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

// One page of lines through a chain of `stages` thread stages into a null receiver.
double RunChain(std::vector<std::unique_ptr<QX::CFilterThread>>& chain, const QX::ImageTransferHeader& header,
                const std::vector<unsigned char>& line, int linesPerPage, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  QX::CFilterThread& front = *chain.front();
  if (front.OpenPage(header).Failed()) state.SkipWithError("OpenPage failed");
  for (int i = 0; i < linesPerPage; ++i) {
    std::memcpy(front.GetLine(), line.data(), line.size());
    if (front.SubmitLine().Failed()) state.SkipWithError("SubmitLine failed");
  }
  if (front.ClosePage().Failed()) state.SkipWithError("ClosePage failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same bytes copied once per line with memcpy, on one thread.
double RunMemcpy(const std::vector<unsigned char>& line, int linesPerPage) {
  std::vector<unsigned char> to(line.size());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < linesPerPage; ++i) {
    std::memcpy(to.data(), line.data(), line.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The least any thread hand-over can cost: the same two copies per line (the upstream's
// and the stage's) through a ring of eight buffers, passed between two spinning
// threads with nothing else. The gap between this and a one-stage chain is the stage's
// own cost; the gap between this and the memcpy is moving the bytes between cores. (On
// a loaded machine a spinning side that loses its core stalls the other.)
double RunSpinningHandOver(const std::vector<unsigned char>& line, int linesPerPage) {
  constexpr std::size_t kBuffers = 8;
  const std::size_t lineBytes = line.size();
  const std::size_t stride = (lineBytes + 63) / 64 * 64;
  std::vector<unsigned char> buffers(stride * kBuffers + 64);
  std::vector<unsigned char> sink(lineBytes);
  unsigned char* const first = buffers.data() + (64 - reinterpret_cast<std::uintptr_t>(buffers.data()) % 64) % 64;
  alignas(64) std::atomic<std::size_t> produced{0};
  alignas(64) std::atomic<std::size_t> consumed{0};
  const std::size_t total = static_cast<std::size_t>(linesPerPage);
  const auto start = std::chrono::steady_clock::now();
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
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// args: stages, long lines (1) or short (0). Each iteration runs one page through the
// chain, then the spinning hand-over, then the memcpy, so the sides alternate; the
// figures are lines per second of each and the ratios chain / peer.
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
  const std::vector<unsigned char> line(lineBytes, 0x5A);
  double ours = 0, spin = 0, copy = 0;
  long switches = 0;
  for (auto _ : state) {
    const long before = Switches();
    const double t = RunChain(chain, header, line, linesPerPage, state);
    switches += Switches() - before;
    ours += t;
    spin += RunSpinningHandOver(line, linesPerPage);
    copy += RunMemcpy(line, linesPerPage);
    state.SetIterationTime(t);
  }
  const double lines = static_cast<double>(state.iterations()) * linesPerPage;
  state.counters["switches/line"] = static_cast<double>(switches) / lines;
  state.counters["lines/s"] = lines / ours;
  state.counters["spin_lines/s"] = lines / spin;
  state.counters["memcpy_lines/s"] = lines / copy;
  state.counters["ratio_spin"] = spin / ours;
  state.counters["ratio_memcpy"] = copy / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(lines * static_cast<double>(lineBytes)));
}

BENCHMARK(BM_FilterThreadChain)
    ->ArgNames({"stages", "long"})
    ->ArgsProduct({{1, 4, 12}, {1, 0}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
