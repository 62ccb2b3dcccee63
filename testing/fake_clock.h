#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/clock.h"

namespace qx::testing {

// A clock whose sleeps advance its own time at once (after yielding the processor, so
// other threads run): a wait of 60 s takes microseconds. Thread-safe; time starts at
// startMs and moves only through SleepMs and Advance.
class FakeClock final : public QX::IClock {
 public:
  explicit FakeClock(std::int64_t startMs = 1'000'000) : m_now(startMs) {}
  std::int64_t NowMs() override { return m_now.load(std::memory_order_acquire); }
  void SleepMs(std::int64_t ms) override;
  void Advance(std::int64_t ms) { m_now.fetch_add(ms, std::memory_order_acq_rel); }
  // Total milliseconds slept through this clock, to check how long code chose to wait.
  std::int64_t SleptMs() const { return m_slept.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> m_now;
  std::atomic<std::int64_t> m_slept{0};
};

}  // namespace qx::testing
