#include "runtime/clock.h"

#include <algorithm>
#include <ctime>
#include <thread>

#include "runtime/wall_clock.h"

namespace QX {

namespace {

class CSystemClock final : public IClock {
 public:
  std::int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(std::int64_t ms) override {
    if (ms <= 0) {
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

std::atomic<WallClock> g_wallClock{nullptr};

}  // namespace

void SetWallClock(WallClock clock) { g_wallClock.store(clock); }

std::time_t WallNow() {
  const WallClock clock = g_wallClock.load();
  return clock != nullptr ? clock() : std::time(nullptr);
}

IClock& SystemClock() {
  // Never destroyed: a thread still running while the process ends (a host's, or one the
  // library had to leave behind) may ask it the time after every static is gone.
  static CSystemClock* const clock = new CSystemClock;
  return *clock;
}

bool SleepUntilOrStopped(IClock& clock, std::int64_t deadlineMs,
                         const std::atomic<bool>& stop, std::int64_t stepMs) {
  stepMs = std::max<std::int64_t>(stepMs, 1);
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return true;
    const std::int64_t left = deadlineMs - clock.NowMs();
    if (left <= 0) return false;
    clock.SleepMs(std::min(left, stepMs));
  }
}

}  // namespace QX
