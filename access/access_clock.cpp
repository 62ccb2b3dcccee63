/*
 * Holds one replaceable clock for the interface in an atomic pointer, falling back to the system
 * clock while that is null.
 */
#include "access/access_clock.h"

#include <atomic>

namespace {
std::atomic<QX::IClock*> g_pAccessClock{nullptr};
}  // namespace

QX::IClock& AccessClock() {
  QX::IClock* clock = g_pAccessClock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : QX::SystemClock();
}

void SetAccessClock(QX::IClock* clock) { g_pAccessClock.store(clock, std::memory_order_release); }
