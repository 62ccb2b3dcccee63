// A main-brand page's data path: a fake scanner answers each image READ with a copy of
// an element's worth of bytes; the read thread puts them into the ring, and the consumer
// cuts them into lines that the output stage hands to a null receiver. In the same run
// the same elements travel through the peer: a producer thread and a bare single-
// producer, single-consumer queue of the same element pointers (with a second queue
// that hands the emptied elements back), feeding the same consumer.
//
// Figures: our MB/s, the peer's, and ours as a share of it (goal: at least 90 % and at
// least 140 MB/s), and the share by the processor time of the process (cpu_share). Run
// with --benchmark_repetitions=3; each iteration runs both sides, taking turns (the side
// that went second goes first next).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/null_receiver.h"
#include "image/spsc_queue.h"
#include "scanners/image_data_read_thread.h"
#include "scanners/output_thread.h"
#include "scanners/scan_data_queue.h"
#include "scanners/scan_line_cutter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kElementBytes = 1 << 20;   // a scanner's buffer size
constexpr int kElements = 50;            // 50 MiB of ring
constexpr int kLineBytes = 3 * 14400;    // a 24-inch colour line at 600 dpi
constexpr std::int64_t kPageBytes = 512ll << 20;
constexpr int kEndOfMedium = static_cast<int>(0x846403F2u);

// The scanner: every READ is a copy of `length` pattern bytes, the last one shorter.
class FakeScanner : public QX::IScanDataSource {
 public:
  FakeScanner() : m_pattern(kElementBytes) {
    for (int i = 0; i < kElementBytes; ++i) m_pattern[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
  }
  void Rewind() { m_left = kPageBytes; }
  int GetImageData(std::uint8_t* buffer, int length, int& count) override {
    if (m_left <= 0) {
      count = 0;
      return kEndOfMedium;
    }
    count = static_cast<int>(std::min<std::int64_t>(length, m_left));
    std::memcpy(buffer, m_pattern.data(), static_cast<std::size_t>(count));
    m_left -= count;
    return 0;
  }

 private:
  std::vector<std::uint8_t> m_pattern;
  std::int64_t m_left = 0;
};

// The consumer both sides share: the driver's line cutter, whole lines out through the
// output stage.
class LineCutter {
 public:
  LineCutter() {
    m_cutter.Reset(kElementBytes, kLineBytes);
    m_out.SetColorDepth(QX::eColorDepthRGB24);
    m_out.SetBytesPerLine(kLineBytes);
    m_out.SendOpenPage(&m_receiver, QX::ScannerOptions{});
  }
  void Take(const QX::ScanDataElem& e) {
    const std::size_t lines = m_cutter.Append(e.data, static_cast<std::size_t>(e.filled));
    for (std::size_t i = 0; i < lines; ++i) m_codes |= m_out.SendLine(&m_receiver, m_cutter.Line(i), kLineBytes).code;
    m_lines += static_cast<std::int64_t>(lines);
  }
  // Every line of the page handed on with code 0, the page ended by the end of the medium.
  bool Whole(int endCode) const { return m_codes == 0 && m_lines == kPageBytes / kLineBytes && endCode == kEndOfMedium; }

 private:
  qx::bench::NullReceiver m_receiver;
  int m_codes = 0;
  std::int64_t m_lines = 0;
  QX::COutputThread m_out;
  QX::CScanLineCutter m_cutter;
};

// Seconds of one page by the wall clock and by the processor time of the whole process
// (both threads of a side).
struct tTimes {
  double wall = 0, cpu = 0;
  bool whole = true;
};

tTimes RunOurs(FakeScanner& scanner, QX::CLockFreeScanDataQueue& ring) {
  LineCutter cutter;
  QX::CImageDataReadThread reader;
  reader.SetRing(&ring);
  reader.SetSource(&scanner);
  ring.SetSize(kElements, kElementBytes);
  scanner.Rewind();
  const Clock::time_point t0 = Clock::now();
  const double c0 = qx::bench::ProcessSeconds();
  reader.StartReadingData(kElementBytes);
  int end = 0;
  for (;;) {
    QX::ScanDataElem* e = ring.BeginConsume();
    if (e == nullptr) {
      std::this_thread::yield();
      continue;
    }
    cutter.Take(*e);
    const int result = e->result;
    ring.EndConsume();
    if (result != 0) {
      end = result;
      break;
    }
  }
  reader.StopReadingData();
  const double cpu = qx::bench::ProcessSeconds() - c0;
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu, cutter.Whole(end)};
}

tTimes RunPeer(FakeScanner& scanner, std::vector<QX::ScanDataElem*>& elements) {
  LineCutter cutter;
  QX::CSpscQueue<QX::ScanDataElem*> filled, empty;
  filled.SetCapacity(64);
  empty.SetCapacity(64);
  for (QX::ScanDataElem* e : elements) empty.Push(e);
  scanner.Rewind();
  const Clock::time_point t0 = Clock::now();
  const double c0 = qx::bench::ProcessSeconds();
  std::thread producer([&] {
    for (;;) {
      QX::ScanDataElem* e = nullptr;
      while (!empty.Pop(e)) std::this_thread::yield();
      e->Reset();
      int count = 0;
      e->result = scanner.GetImageData(e->data, kElementBytes, count);
      e->filled = count;
      const int result = e->result;
      while (!filled.Push(e)) std::this_thread::yield();
      if (result != 0) return;
    }
  });
  int end = 0;
  for (;;) {
    QX::ScanDataElem* e = nullptr;
    if (!filled.Pop(e)) {
      std::this_thread::yield();
      continue;
    }
    cutter.Take(*e);
    const int result = e->result;
    empty.Push(e);
    if (result != 0) {
      end = result;
      break;
    }
  }
  producer.join();
  const double cpu = qx::bench::ProcessSeconds() - c0;
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu, cutter.Whole(end)};
}

void BM_ScanDataPath(benchmark::State& state) {
  FakeScanner scanner;
  QX::CLockFreeScanDataQueue ring;
  std::vector<std::unique_ptr<QX::ScanDataElem>> owned;
  std::vector<QX::ScanDataElem*> elements;
  for (int i = 0; i < kElements; ++i) {
    owned.push_back(std::make_unique<QX::ScanDataElem>(kElementBytes));
    elements.push_back(owned.back().get());
  }
  tTimes ours, peer;
  bool peerFirst = false;
  const auto add = [](tTimes& sum, tTimes run) {
    sum.wall += run.wall;
    sum.cpu += run.cpu;
    sum.whole = sum.whole && run.whole;
  };
  for (auto _ : state) {
    qx::bench::InTurn(
        peerFirst, [&] { add(ours, RunOurs(scanner, ring)); }, [&] { add(peer, RunPeer(scanner, elements)); });
  }
  if (!ours.whole || !peer.whole) {
    state.SkipWithError("a page lost lines, a line failed or the page did not end at the end of the medium");
    return;
  }
  const double mb = static_cast<double>(state.iterations()) * static_cast<double>(kPageBytes) / 1e6;
  state.counters["MB/s"] = mb / ours.wall;
  state.counters["spsc_MB/s"] = mb / peer.wall;
  state.counters["share"] = peer.wall / ours.wall;
  state.counters["cpu_share"] = peer.cpu / ours.cpu;
}

BENCHMARK(BM_ScanDataPath)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
