#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
// time, and time read from it has passed `speed` times as fast. For a scanner in a process
// of its own beside a host whose clock runs fast too (the demonstration scanner's --speed):
// each thread waits its own time as on a real clock, and a waiting thread uses no
// processor. Work done meanwhile counts `speed` times over, so what a run measures against
// it changes with the machine's speed and load; whole runs in one process use PacedClock.
class SpedUpClock final : public QX::IClock {
 public:
  explicit SpedUpClock(int speed) : m_speed(speed < 1 ? 1 : speed), m_start(QX::SystemClock().NowMs()) {}
  std::int64_t NowMs() override { return m_start + (QX::SystemClock().NowMs() - m_start) * m_speed; }
  void SleepMs(std::int64_t ms) override {
    if (ms > 0) m_slept.fetch_add(ms, std::memory_order_acq_rel);
    QX::SystemClock().SleepMs(ms > 0 ? (ms + m_speed - 1) / m_speed : 0);
  }
  std::int64_t SleptMs() const { return m_slept.load(std::memory_order_acquire); }

 private:
  const std::int64_t m_speed;
  const std::int64_t m_start;  // the system's time when it began
  std::atomic<std::int64_t> m_slept{0};
};

// Time that passes only with the waits of the threads that drive a run (those that hold a
// Driving): a sleep of one of them moves the time on by its length at once and takes
// ms / speed of real time, so that the other threads (the scanner's, the data retriever)
// get their share of the processor. Any other thread's sleep (the countdown's, the
// keep-alive's) moves nothing: it ends when the time has reached its end, or after its
// ms / speed of real time, whichever comes first. Work, reads and the background threads'
// waits take none of its time, so a scanner model's motors and boots, which move on it,
// end where the host's waits put them, however fast or busy the machine is.
class PacedClock final : public QX::IClock {
 public:
  explicit PacedClock(int speed, std::int64_t startMs = 1'000'000) : m_speed(speed < 1 ? 1 : speed), m_now(startMs) {}
  std::int64_t NowMs() override {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_now;
  }
  void SleepMs(std::int64_t ms) override;
  std::int64_t SleptMs() const { return m_slept.load(std::memory_order_acquire); }

  // While it lives, the thread that made it drives the clock.
  class Driving {
   public:
    explicit Driving(PacedClock& clock);
    ~Driving();
    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

   private:
    PacedClock& m_clock;
    std::thread::id m_id;
  };

 private:
  bool Drives(std::thread::id id) const;  // with m_lock held
  const std::int64_t m_speed;
  mutable std::mutex m_lock;
  std::condition_variable m_moved;
  std::int64_t m_now;
  std::vector<std::thread::id> m_drivers;
  std::atomic<std::int64_t> m_slept{0};
};

}  // namespace qx::testing
