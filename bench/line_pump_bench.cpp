// The SDK's line pump (the protocol steps, a cancel-flag snapshot per line and the state
// checks) moving an A0 page at 300 dpi gray from a null source to the void writer, beside
// a direct loop of the same source calls without the pump, taking turns in the same run
// (the side that went second goes first next). Figures in lines per second, by wall
// clock and by the thread's processor time (cpu_ratio); goal: the pump at 90 % or more of
// the direct loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/bench_clock.h"
#include "formats/void_writer.h"
#include "sdk/implementation.h"
#include "sdk/line_pump.h"

namespace {

using qx::bench::Median;

using Clock = std::chrono::steady_clock;

// A source whose lines are whatever the receiver's buffer holds: only the protocol costs.
class NullSource : public QX::IImageTransferSource {
 public:
  NullSource(int width, int lines) : m_lines(lines) {
    m_header.colorDepth = QX::eColorDepthGray8;
    m_header.width = width;
    m_header.length = lines;
  }
  QX::ImageTransferResult OpenPage(int) override {
    m_sent = 0;
    return NextReceiver().OpenPage(m_header);
  }
  // Not inlined into the direct loop: both sides pay the same call.
  [[gnu::noinline]] QX::ImageTransferResult SendLine() override {
    if (m_sent >= m_lines) return {0, QX::eTransferNoMoreLines};
    unsigned char* line = NextReceiver().GetLine();
    benchmark::DoNotOptimize(line);
    ++m_sent;
    return NextReceiver().SubmitLine();
  }
  QX::ImageTransferResult SendFlush() override { return NextReceiver().Flush(); }
  QX::ImageTransferResult ClosePage() override { return NextReceiver().ClosePage(); }
  QX::ImageTransferResult CancelPage() override { return NextReceiver().CancelPage(); }
  int Sent() const { return m_sent; }

 private:
  QX::ImageTransferHeader m_header;
  int m_lines;
  int m_sent = 0;
};

// The same calls in the same order, through the same interface (no call the compiler
// could see through), without checks between them.
[[gnu::noinline]] int DirectLoop(QX::IImageTransferSource& source) {
  int code = source.OpenDocument().code;
  code |= source.OpenPage(0).code;
  for (;;) {
    const QX::ImageTransferResult r = source.SendLine();
    if (r.code != 0 || r.state != QX::eTransferLineSent) break;
  }
  code |= source.SendFlush().code;
  code |= source.ClosePage().code;
  code |= source.CloseDocument().code;
  return code;
}

void BM_LinePumpBesideDirectLoop(benchmark::State& state) {
  constexpr int kWidth = 9933, kLines = 14043;  // A0 at 300 dpi
  // A page takes some 25 us, near the clock's own jitter: each sample times several pages.
  constexpr int kPagesPerSample = 16;
  QX::CVoidWriter writer;
  NullSource source(kWidth, kLines);
  source.SetReceiver(&writer);
  QxSdkImplementation::GuardedState guarded;
  guarded.StartOperation(QxSdkImplementation::eScanning);
  std::vector<double> pump, direct, pumpCpu, directCpu;
  bool peerFirst = false;
  const double lines = static_cast<double>(kLines) * kPagesPerSample;
  const auto sample = [&](std::vector<double>& wall, std::vector<double>& cpu, auto&& page) {
    // The thread's processor clock is a system call: read outside the wall-clock span.
    const double c0 = qx::bench::ThreadSeconds();
    const auto t0 = Clock::now();
    for (int n = 0; n < kPagesPerSample; ++n) {
      if (!page()) return;
    }
    const auto t1 = Clock::now();
    cpu.push_back(lines / (qx::bench::ThreadSeconds() - c0));
    wall.push_back(lines / std::chrono::duration<double>(t1 - t0).count());
  };
  for (auto _ : state) {
    qx::bench::InTurn(
        peerFirst,
        [&] {
          sample(pump, pumpCpu, [&] {
            if (QxSdkImplementation::Transfer::SendDocument(source, guarded).code == 0 && source.Sent() == kLines) {
              return true;
            }
            state.SkipWithError("pump failed");
            return false;
          });
        },
        [&] {
          sample(direct, directCpu, [&] {
            if (DirectLoop(source) == 0 && source.Sent() == kLines) return true;
            state.SkipWithError("direct loop failed");
            return false;
          });
        });
  }
  const double p = Median(pump), d = Median(direct);
  state.counters["pump_lines_per_s"] = p;
  state.counters["direct_lines_per_s"] = d;
  state.counters["ratio"] = p / d;
  state.counters["cpu_ratio"] = Median(pumpCpu) / Median(directCpu);
  state.counters["goal_ratio"] = 0.9;
}
BENCHMARK(BM_LinePumpBesideDirectLoop)->Iterations(15)->Repetitions(3)->UseRealTime();

}  // namespace
