// Hand-off rate of the engine's line ring (CBufferSystem: two counting semaphores) between
// a producer and a consumer thread, beside two peers carrying the same block pointers in
// the same way (a free queue and a filled queue): the image chain's lock-free
// single-producer single-consumer queue (the waiting side yields), and a mutex/condition
// variable queue. 1, 2, 10 and 20 records of 64 bytes and of 4 MiB; the producer stamps
// the first 8 bytes of a block and the consumer reads them back, as a stage would look at
// a buffer's head.
//
// Each side runs three times, alternately, in one benchmark; the figures are the best
// hand-offs per second of each side and the ratios ours / peer. Goals: at least the
// mutex/condition-variable queue (ratio_mutex >= 1) and within half of the lock-free
// queue (ratio_lockfree >= 0.5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/buffer_system.h"
#include "image/spsc_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHandOffs = 200000;
constexpr std::size_t kQueueCapacity = 32;  // at least the 20 records

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The stamps 0 … kHandOffs - 1 each read once, in any order.
constexpr std::int64_t kStampSum = std::int64_t{kHandOffs} * (kHandOffs - 1) / 2;

void Stamp(unsigned char* block, std::int64_t i) { std::memcpy(block, &i, sizeof i); }
std::int64_t ReadStamp(const unsigned char* block) {
  std::int64_t i = 0;
  std::memcpy(&i, block, sizeof i);
  return i;
}

double RunRing(int records, int blockBytes) {
  CSharedMemory memory(0, "bench");
  CBufferSystem ring("Bench");
  ring.SetSharedMemory(&memory);
  ring.SetSize(records, blockBytes);
  ring.ResetBufferSystem();
  std::int64_t sum = 0;
  const Clock::time_point t0 = Clock::now();
  std::thread consumer([&] {
    for (int i = 0; i < kHandOffs; ++i) {
      tBuffer* b = ring.AllocateReadBuffer();
      if (b == nullptr) return;
      sum += ReadStamp(b->pData);
      ring.SubmitReadBuffer();
    }
  });
  for (int i = 0; i < kHandOffs; ++i) {
    tBuffer* b = ring.AllocateWriteBuffer();
    if (b == nullptr) break;
    Stamp(b->pData, i);
    b->lNrUsed = 8;
    ring.SubmitWriteBuffer();
  }
  consumer.join();
  const double s = Seconds(t0, Clock::now());
  // A hand-off lost or read twice: no rate.
  return sum == kStampSum ? kHandOffs / s : -1;
}

std::vector<std::vector<unsigned char>> Blocks(int records, int blockBytes) {
  return std::vector<std::vector<unsigned char>>(static_cast<std::size_t>(records),
                                                 std::vector<unsigned char>(static_cast<std::size_t>(blockBytes)));
}

// The lock-free queue with its waiting side yielding, as a consumer without a semaphore
// must.
class CYieldingQueue {
 public:
  CYieldingQueue() { m_queue.SetCapacity(kQueueCapacity); }
  void Push(unsigned char* b) {
    while (!m_queue.Push(b)) std::this_thread::yield();
  }
  unsigned char* Pop() {
    unsigned char* b = nullptr;
    while (!m_queue.Pop(b)) std::this_thread::yield();
    return b;
  }

 private:
  QX::CSpscQueue<unsigned char*> m_queue;
};

class CGuardedQueue {
 public:
  void Push(unsigned char* b) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_items.push_back(b);
    }
    m_ready.notify_one();
  }
  unsigned char* Pop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ready.wait(lock, [this] { return !m_items.empty(); });
    unsigned char* b = m_items.front();
    m_items.pop_front();
    return b;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<unsigned char*> m_items;
};

// A peer: the blocks go round through a free queue and a filled queue.
template <typename Queue>
double RunQueues(int records, int blockBytes) {
  auto blocks = Blocks(records, blockBytes);
  Queue freeBlocks, filledBlocks;
  for (auto& b : blocks) freeBlocks.Push(b.data());
  std::int64_t sum = 0;
  const Clock::time_point t0 = Clock::now();
  std::thread consumer([&] {
    for (int i = 0; i < kHandOffs; ++i) {
      unsigned char* b = filledBlocks.Pop();
      sum += ReadStamp(b);
      freeBlocks.Push(b);
    }
  });
  for (int i = 0; i < kHandOffs; ++i) {
    unsigned char* b = freeBlocks.Pop();
    Stamp(b, i);
    filledBlocks.Push(b);
  }
  consumer.join();
  const double s = Seconds(t0, Clock::now());
  return sum == kStampSum ? kHandOffs / s : -1;
}

// args: records, block bytes
void BM_HandOff(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const int blockBytes = static_cast<int>(state.range(1));
  double ours = 0, lockFree = 0, mutex = 0;
  bool right = true;
  const auto best = [&](double& kept, double rate) {
    right = right && rate > 0;
    kept = std::max(kept, rate);
  };
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      best(ours, RunRing(records, blockBytes));
      best(lockFree, RunQueues<CYieldingQueue>(records, blockBytes));
      best(mutex, RunQueues<CGuardedQueue>(records, blockBytes));
    }
  }
  if (!right) {
    state.SkipWithError("a hand-off was lost or read twice");
    return;
  }
  state.counters["ours_per_s"] = ours;
  state.counters["lockfree_per_s"] = lockFree;
  state.counters["mutex_per_s"] = mutex;
  state.counters["ratio_lockfree"] = ours / lockFree;
  state.counters["ratio_mutex"] = ours / mutex;
}

BENCHMARK(BM_HandOff)
    ->ArgsProduct({{1, 2, 10, 20}, {64, 4 << 20}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
