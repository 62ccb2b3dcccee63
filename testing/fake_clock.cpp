#include "testing/fake_clock.h"

#include <thread>

namespace qx::testing {

void FakeClock::SleepMs(std::int64_t ms) {
  std::this_thread::yield();
  if (ms <= 0) return;
  m_slept.fetch_add(ms, std::memory_order_acq_rel);
  m_now.fetch_add(ms, std::memory_order_acq_rel);
}

}  // namespace qx::testing
