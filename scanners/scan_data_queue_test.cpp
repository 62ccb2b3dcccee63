#include "scanners/scan_data_queue.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/scanner_result_codes.h"
#include "runtime/result_codes.h"
#include "scanners/image_data_read_thread.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"

namespace QX {
namespace {

constexpr int kEndOfMedium = static_cast<int>(0x846403F2u);  // facility 100, 1010

std::uint8_t StreamByte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// Elements the producer can fill before the ring is full.
int FillUntilFull(CLockFreeScanDataQueue& ring, std::vector<ScanDataElem*>* seen = nullptr) {
  int n = 0;
  while (ScanDataElem* e = ring.BeginProduce()) {
    if (seen != nullptr) seen->push_back(e);
    e->filled = n + 1;
    ring.EndProduce();
    ++n;
  }
  return n;
}

TEST(ScanDataQueue, HoldsCountMinusOneElementsInOrder) {
  for (int count : {2, 3, 7, 100}) {
    CLockFreeScanDataQueue ring;
    ring.SetSize(count, 64);
    EXPECT_EQ(ring.BeginConsume(), nullptr);
    ASSERT_EQ(FillUntilFull(ring), count - 1) << count;
    for (int i = 1; i < count; ++i) {
      ScanDataElem* e = ring.BeginConsume();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->filled, i);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(e->data) % 16, 0u);
      ring.EndConsume();
    }
    EXPECT_EQ(ring.BeginConsume(), nullptr);
    EXPECT_EQ(FillUntilFull(ring), count - 1) << "a drained ring fills again";
  }
}

TEST(ScanDataQueue, OneElementOrNoneIsAlwaysFull) {
  for (int count : {0, 1}) {
    CLockFreeScanDataQueue ring;
    ring.SetSize(count, 16);
    EXPECT_EQ(ring.BeginProduce(), nullptr);
    EXPECT_EQ(ring.BeginConsume(), nullptr);
  }
  CLockFreeScanDataQueue empty;
  EXPECT_EQ(empty.BeginProduce(), nullptr);
  EXPECT_EQ(empty.BeginConsume(), nullptr);
}

TEST(ScanDataQueue, SameGeometryResetsTheElementsAndANewOneRebuilds) {
  CLockFreeScanDataQueue ring;
  ring.SetSize(4, 32);
  std::vector<ScanDataElem*> first;
  FillUntilFull(ring, &first);
  first[0]->result = 5;
  std::memset(first[0]->data, 0xAB, 32);
  ring.BeginConsume();
  ring.EndConsume();

  ring.SetSize(4, 32);  // reset: same elements, counters cleared, producer back at the start
  std::vector<ScanDataElem*> again;
  for (ScanDataElem* e = ring.BeginProduce(); e != nullptr; e = ring.BeginProduce()) {
    EXPECT_EQ(e->filled, 0);
    EXPECT_EQ(e->result, 0);
    again.push_back(e);
    ring.EndProduce();
  }
  EXPECT_EQ(again, first);
  EXPECT_EQ(first[0]->data[0], 0xAB) << "a reset keeps the data areas";

  ring.SetSize(5, 32);
  EXPECT_EQ(ring.Count(), 5);
  EXPECT_EQ(FillUntilFull(ring), 4);
  ring.SetSize(5, 48);
  EXPECT_EQ(ring.ElementSize(), 48);
  EXPECT_EQ(FillUntilFull(ring), 4);
}

// A scanner that delivers a numbered byte stream in READs of varying size, then the end
// of the medium; optionally with READs that bring nothing in between.
class StreamSource : public IScanDataSource {
 public:
  StreamSource(std::uint64_t total, int emptyEvery = 0) : m_total(total), m_emptyEvery(emptyEvery) {}
  int GetImageData(std::uint8_t* buffer, int length, int& count) override {
    ++m_reads;
    count = 0;
    if (m_emptyEvery != 0 && m_reads % m_emptyEvery == 0) return 0;
    if (m_at >= m_total) return kEndOfMedium;
    const std::uint64_t want = std::min<std::uint64_t>(length - (m_reads % 7) * 13, m_total - m_at);
    for (std::uint64_t i = 0; i < want; ++i) buffer[i] = StreamByte(m_at + i);
    m_at += want;
    count = static_cast<int>(want);
    return 0;
  }
  std::atomic<int> m_reads{0};

 private:
  std::uint64_t m_total;
  int m_emptyEvery;
  std::uint64_t m_at = 0;
};

TEST(ImageDataReadThread, StreamsSixtyFourMiBThroughTheRingInOrderWithTheEndPublishedLast) {
  constexpr std::uint64_t kTotal = 64ull << 20;
  CLockFreeScanDataQueue ring;
  ring.SetSize(8, 256 * 1024);
  StreamSource source(kTotal, 50);
  // The system clock: on a test clock whose pauses take no time, the worker's limit for
  // a ring left full would run out while this slower (sanitized) consumer still empties it.
  CImageDataReadThread reader;
  reader.SetRing(&ring);
  reader.SetSource(&source);
  reader.StartReadingData(1 << 30);  // asks no more than an element holds

  std::uint64_t at = 0;
  int endResult = 0;
  bool mismatch = false;
  while (endResult == 0) {
    // A worker that ends without its end element must fail the test, not hang it.
    ScanDataElem* e = nullptr;
    ASSERT_TRUE(qx::testing::WaitUntil("the element after byte " + std::to_string(at),
                                       [&] { return (e = ring.BeginConsume()) != nullptr; }));
    ASSERT_LE(e->filled, ring.ElementSize());
    for (int i = 0; i < e->filled && !mismatch; ++i) mismatch = e->data[i] != StreamByte(at + i);
    ASSERT_FALSE(mismatch) << "at byte " << at;
    if (e->result == 0) {
      EXPECT_GT(e->filled, 0) << "no element is published empty while data flow";
    }
    at += static_cast<std::uint64_t>(e->filled);
    endResult = e->result;
    ring.EndConsume();
  }
  EXPECT_EQ(endResult, kEndOfMedium);
  EXPECT_EQ(at, kTotal);
  reader.StopReadingData();
  EXPECT_EQ(ring.BeginConsume(), nullptr) << "nothing follows the end element";
  EXPECT_EQ(reader.UnpublishedResult(), 0);
}

class EmptySource : public IScanDataSource {
 public:
  int GetImageData(std::uint8_t*, int, int& count) override {
    count = 0;
    ++reads;
    return 0;
  }
  std::atomic<int> reads{0};
};

class FullSource : public IScanDataSource {
 public:
  int GetImageData(std::uint8_t*, int length, int& count) override {
    count = length;
    return 0;
  }
};

TEST(ImageDataReadThread, ReadsThatBringNothingPauseAndEndAtTheStallLimit) {
  CLockFreeScanDataQueue ring;
  ring.SetSize(3, 64);
  EmptySource source;
  qx::testing::FakeClock clock;
  CImageDataReadThread reader;
  reader.SetRing(&ring);
  reader.SetSource(&source);
  reader.SetClock(&clock);
  reader.SetStallLimitMs(1000);
  reader.StartReadingData(64);
  ScanDataElem* e = nullptr;
  ASSERT_TRUE(qx::testing::WaitUntil("the stall's element", [&] { return (e = ring.BeginConsume()) != nullptr; }));
  EXPECT_EQ(e->result, nsTAVI::ScannerComponentErrorCode(79));
  EXPECT_EQ(e->filled, 0);
  reader.StopReadingData();
  // One READ per 10 ms pause, not a spin: about 100 in the second allowed.
  EXPECT_GE(clock.SleptMs(), 1000);
  EXPECT_LE(source.reads.load(), 1000 / CImageDataReadThread::kPollMs + 2);
}

// A stop request ends each of the worker's polls within one pause: READs that bring
// nothing, and a ring nobody empties.
TEST(ImageDataReadThread, AStopEndsEveryPollWithoutPublishing) {
  struct Case {
    const char* name;
    IScanDataSource* source;
  };
  EmptySource empty;
  FullSource full;
  for (const Case& c : {Case{"empty reads", &empty}, Case{"full ring", &full}}) {
    SCOPED_TRACE(c.name);
    CLockFreeScanDataQueue ring;
    ring.SetSize(3, 64);
    qx::testing::CountingClock clock;  // real pauses: the worker is still polling at the stop
    CImageDataReadThread reader;
    reader.SetRing(&ring);
    reader.SetSource(c.source);
    reader.SetClock(&clock);
    reader.SetStallLimitMs(std::int64_t{1} << 40);
    reader.StartReadingData(64);
    EXPECT_TRUE(qx::testing::WaitUntil("the worker's pauses", [&] { return clock.SleptMs() >= 30; }));
    reader.RequestStop();
    reader.StopReadingData();
    int published = 0;
    while (ScanDataElem* e = ring.BeginConsume()) {
      EXPECT_EQ(e->result, 0);
      ++published;
      ring.EndConsume();
    }
    EXPECT_EQ(published, c.source == &full ? 2 : 0);
    EXPECT_EQ(reader.UnpublishedResult(), nsTAVI::ScannerComponentErrorCode(48));
  }
}

// Time passes only in the worker's pauses; the longest single pause is kept.
class PauseRecordingClock : public IClock {
 public:
  std::int64_t NowMs() override { return m_now.load(); }
  void SleepMs(std::int64_t ms) override {
    m_now.fetch_add(ms);
    std::int64_t longest = m_longest.load();
    while (ms > longest && !m_longest.compare_exchange_weak(longest, ms)) {
    }
  }
  std::int64_t SleptMs() const { return m_now.load(); }
  std::int64_t LongestPauseMs() const { return m_longest.load(); }

 private:
  std::atomic<std::int64_t> m_now{0};
  std::atomic<std::int64_t> m_longest{0};
};

// A full ring is looked at again after a short pause (an element of a scanner's buffer
// size is emptied in well under the READ pause, and a longer one let the ring run dry),
// until the limit.
TEST(ImageDataReadThread, ARingLeftFullPastTheLimitEndsTheWorkerWithTheTimeOut) {
  CLockFreeScanDataQueue ring;
  ring.SetSize(3, 64);
  FullSource source;
  PauseRecordingClock clock;
  CImageDataReadThread reader;
  reader.SetRing(&ring);
  reader.SetSource(&source);
  reader.SetClock(&clock);
  reader.SetStallLimitMs(500);
  reader.StartReadingData(64);
  EXPECT_TRUE(qx::testing::WaitUntil("the worker's time-out", [&] { return reader.UnpublishedResult() != 0; }));
  reader.StopReadingData();
  EXPECT_EQ(reader.UnpublishedResult(), nsTAVI::ScannerComponentErrorCode(79));
  EXPECT_GE(clock.SleptMs(), 500);
  EXPECT_EQ(clock.LongestPauseMs(), CImageDataReadThread::kFullPollMs);
}

class ThrowingSource : public IScanDataSource {
 public:
  int GetImageData(std::uint8_t*, int, int&) override { throw std::runtime_error("device gone"); }
};

TEST(ImageDataReadThread, AnExceptionWhileReadingIsCode58InTheLastElement) {
  CLockFreeScanDataQueue ring;
  ring.SetSize(3, 64);
  ThrowingSource source;
  CImageDataReadThread reader;
  reader.SetRing(&ring);
  reader.SetSource(&source);
  reader.StartReadingData(64);
  ScanDataElem* e = nullptr;
  ASSERT_TRUE(qx::testing::WaitUntil("the exception's element", [&] { return (e = ring.BeginConsume()) != nullptr; }));
  EXPECT_EQ(e->result, nsTAVI::ScannerComponentErrorCode(58));
  reader.StopReadingData();
}

// A clock that fails: the worker only asks it outside a READ when the ring is full.
class FailingClock : public IClock {
 public:
  std::int64_t NowMs() override { throw std::runtime_error("clock gone"); }
  void SleepMs(std::int64_t) override {}
};

TEST(ImageDataReadThread, AnExceptionOutsideAReadEndsTheWorkerWithCode58AndItsText) {
  CLockFreeScanDataQueue ring;
  ring.SetSize(3, 64);
  FillUntilFull(ring);
  FullSource source;
  FailingClock clock;
  CImageDataReadThread reader;
  reader.SetRing(&ring);
  reader.SetSource(&source);
  reader.SetClock(&clock);
  ::testing::internal::CaptureStderr();
  reader.StartReadingData(64);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reader.UnpublishedResult() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  reader.StopReadingData();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(reader.UnpublishedResult(), nsTAVI::ScannerComponentErrorCode(58)) << "waited 10 s for the worker to end";
  EXPECT_EQ(err, "Exception caught in CImageDataReadThread::WorkerThread\n");
}

}  // namespace
}  // namespace QX
