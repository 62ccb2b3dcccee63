#pragma once

// Bounds on what a test waits for. A wait that ends only when the code under test works
// must not hold the binary when it does not: it gives up after a bound and fails with a
// message naming what it waited for.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qx::testing {

// What the waits take is milliseconds, even sanitized on a loaded machine; a fault then
// costs half a minute instead of the runner's time-out.
inline constexpr std::chrono::milliseconds kWaitBound{30000};

// The text of a wait that gave up.
std::string GaveUpWaitingFor(const std::string& what, std::chrono::milliseconds bound);

// Polls `done` until it holds; a failure naming `what` once `bound` has passed. Yields
// while the wait is short, so hand-overs between threads stay quick, then sleeps, so a
// long wait does not hold a core.
template <class Condition>
::testing::AssertionResult WaitUntil(const std::string& what, Condition done,
                                     std::chrono::milliseconds bound = kWaitBound) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > bound) return ::testing::AssertionFailure() << GaveUpWaitingFor(what, bound);
    if (waited < std::chrono::milliseconds(1)) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return ::testing::AssertionSuccess();
}

// For a loop that drives the code under test a step at a time (a page pumped line by
// line): Passed() turns true once the bound has passed, after adding a failure naming
// what the loop waited for.
class CDeadline {
 public:
  explicit CDeadline(std::string what, std::chrono::milliseconds bound = kWaitBound);
  bool Passed();

 private:
  std::string m_what;
  std::chrono::milliseconds m_bound;
  std::chrono::steady_clock::time_point m_end;
};

// For a call that blocks inside the code under test (a stop, a join, a destructor, a
// future's result): should the watchdog's scope not end within the bound, a thread is
// stuck in that code and can never be joined, so the binary ends at once with a failure
// naming what it waited for and the running test.
class CWatchdog {
 public:
  explicit CWatchdog(std::string what, std::chrono::milliseconds bound = kWaitBound);
  ~CWatchdog();
  CWatchdog(const CWatchdog&) = delete;
  CWatchdog& operator=(const CWatchdog&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_done = false;
  std::thread m_thread;
};

// `call` under a watchdog; its result.
template <class Call>
decltype(auto) WithinBound(const std::string& what, Call&& call) {
  CWatchdog watchdog(what);
  return call();
}

}  // namespace qx::testing
