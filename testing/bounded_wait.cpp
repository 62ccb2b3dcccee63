/*
 * Gives a test two ways to stop waiting, with one shared message text. The deadline is polled by
 * the waiting loop and reports through gtest; the watchdog waits on its own thread and ends the
 * process unless its destructor runs in time.
 */
#include "testing/bounded_wait.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qx::testing {

std::string GaveUpWaitingFor(const std::string& what, std::chrono::milliseconds bound) {
  return "gave up after " + std::to_string(bound.count()) + " ms waiting for " + what;
}

CDeadline::CDeadline(std::string what, std::chrono::milliseconds bound)
    : m_what(std::move(what)), m_bound(bound), m_end(std::chrono::steady_clock::now() + bound) {}

bool CDeadline::Passed() {
  if (std::chrono::steady_clock::now() <= m_end) return false;
  // An empty text marks the failure as reported: later calls still return true but add nothing.
  if (!m_what.empty()) ADD_FAILURE() << GaveUpWaitingFor(m_what, m_bound);
  m_what.clear();  // one failure per wait
  return true;
}

CWatchdog::CWatchdog(std::string what, std::chrono::milliseconds bound) {
  m_thread = std::thread([this, what = std::move(what), bound] {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers spurious wake-ups and a destructor that set the flag before this wait
    // began.
    if (m_changed.wait_for(lock, bound, [this] { return m_done; })) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name =
        test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : std::string("(no test)");
    // Written whole and flushed: nothing else of the binary's output comes after it.
    std::fflush(stdout);
    std::fprintf(stderr, "[  FAILED  ] %s: %s; a thread is stuck in the code under test, so the binary ends here\n",
                 name.c_str(), GaveUpWaitingFor(what, bound).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  });
}

CWatchdog::~CWatchdog() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
  }
  m_changed.notify_all();
  // The thread uses the mutex and flag, so it must end before they are destroyed.
  m_thread.join();
}

}  // namespace qx::testing
