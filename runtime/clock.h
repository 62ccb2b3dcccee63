#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace QX {

// Where the library reads time and sleeps. Every wait on a device, a peer or a timer goes
// through a clock, so that tests can hand in one whose sleeps take no real time and every
// time-out runs in milliseconds. Time is monotonic: a changed system date moves nothing.
class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since an arbitrary start; never goes back.
  virtual std::int64_t NowMs() = 0;
  // Sleeps about ms milliseconds (0 yields the processor).
  virtual void SleepMs(std::int64_t ms) = 0;
};

// The process clock: std::chrono::steady_clock and a real sleep.
IClock& SystemClock();

// Sleeps until deadlineMs on clock, in steps of at most stepMs, and returns early (true)
// once stop becomes true; false when the deadline passed. A stop request therefore ends
// every wait within one step.
bool SleepUntilOrStopped(IClock& clock, std::int64_t deadlineMs,
                         const std::atomic<bool>& stop, std::int64_t stepMs = 10);

}  // namespace QX
