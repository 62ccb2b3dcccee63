/*
 * FakeClock's sleeps just add to atomics, while PacedClock keeps its time under a mutex, moves it
 * only for registered driver threads and wakes the other sleepers through a condition variable.
 */
#include "testing/fake_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qx::testing {

void FakeClock::SleepMs(std::int64_t ms) {
  std::this_thread::yield();
  if (ms <= 0) return;
  m_slept.fetch_add(ms, std::memory_order_acq_rel);
  m_now.fetch_add(ms, std::memory_order_acq_rel);
}

void PacedClock::SleepMs(std::int64_t ms) {
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  m_slept.fetch_add(ms, std::memory_order_acq_rel);
  // Rounds up, so 5 ms at speed 10 waits (5 + 9) / 10 = 1 ms, not 0.
  const auto real = std::chrono::milliseconds((ms + m_speed - 1) / m_speed);
  std::unique_lock<std::mutex> hold(m_lock);
  if (Drives(std::this_thread::get_id())) {
    m_now += ms;
    // Released before the real sleep, so other threads can read the time meanwhile.
    hold.unlock();
    m_moved.notify_all();
    std::this_thread::sleep_for(real);
    return;
  }
  const std::int64_t end = m_now + ms;
  m_moved.wait_until(hold, std::chrono::steady_clock::now() + real, [&] { return m_now >= end; });
}

bool PacedClock::Drives(std::thread::id id) const {
  return std::find(m_drivers.begin(), m_drivers.end(), id) != m_drivers.end();
}

PacedClock::Driving::Driving(PacedClock& clock) : m_clock(clock), m_id(std::this_thread::get_id()) {
  std::lock_guard<std::mutex> hold(m_clock.m_lock);
  m_clock.m_drivers.push_back(m_id);
}

PacedClock::Driving::~Driving() {
  std::lock_guard<std::mutex> hold(m_clock.m_lock);
  const auto it = std::find(m_clock.m_drivers.begin(), m_clock.m_drivers.end(), m_id);
  // Removes one entry only, so an outer Driving on the same thread keeps driving.
  if (it != m_clock.m_drivers.end()) m_clock.m_drivers.erase(it);
}

}  // namespace qx::testing
