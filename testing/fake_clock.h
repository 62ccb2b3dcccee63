#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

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

// The system's own time and real sleeps, counted: for tests where a peer on another
// thread must get real time to act (a loss noticed "at once" must not race a fake clock
// whose sleeps pass no time at all), while the test still checks how long the code slept.
class CountingClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return QX::SystemClock().NowMs(); }
  void SleepMs(std::int64_t ms) override {
    if (ms > 0) m_slept.fetch_add(ms, std::memory_order_acq_rel);
    QX::SystemClock().SleepMs(ms);
  }
  std::int64_t SleptMs() const { return m_slept.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> m_slept{0};
};

// The system's time run `speed` times faster: a wait of N ms takes N / speed ms of real
// time, and time read from it has passed `speed` times as fast. For whole runs in which
// several threads wait at once (a countdown, a keep-alive, a scanner's motors): each waits
// its own time as on a real clock, so no thread's waits push another's on, and a waiting
// thread uses no processor. Work done meanwhile counts `speed` times over, so a speed
// suits work that is short beside the waits.
class SpedUpClock final : public QX::IClock {
 public:
  explicit SpedUpClock(int speed)
      : m_speed(speed < 1 ? 1 : speed), m_start(QX::SystemClock().NowMs()), m_real(m_start) {}
  std::int64_t NowMs() override {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_start + (QX::SystemClock().NowMs() - m_real) * m_speed;
  }
  void SleepMs(std::int64_t ms) override {
    if (ms > 0) m_slept.fetch_add(ms, std::memory_order_acq_rel);
    const std::int64_t speed = Speed();
    QX::SystemClock().SleepMs(ms > 0 ? (ms + speed - 1) / speed : 0);
  }
  int Speed() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<int>(m_speed);
  }
  // From now on time runs `speed` times faster; what it read so far stays (a run's later
  // part whose work is long beside its waits).
  void SetSpeed(int speed) {
    std::lock_guard<std::mutex> hold(m_lock);
    const std::int64_t real = QX::SystemClock().NowMs();
    m_start += (real - m_real) * m_speed;
    m_real = real;
    m_speed = speed < 1 ? 1 : speed;
  }
  std::int64_t SleptMs() const { return m_slept.load(std::memory_order_acquire); }

 private:
  mutable std::mutex m_lock;
  std::int64_t m_speed;
  std::int64_t m_start;  // the time read at m_real (the system's)
  std::int64_t m_real;
  std::atomic<std::int64_t> m_slept{0};
};

}  // namespace qx::testing
