/*
 * Checks the process clock against real time, and the stoppable wait on a fake clock, where a
 * minute's wait takes no real time.
 */
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fake_clock.h"

namespace {

TEST(Clock, SystemClockIsMonotonicAndSleeps) {
  QX::IClock& clock = QX::SystemClock();
  const std::int64_t start = clock.NowMs();
  clock.SleepMs(5);
  EXPECT_GE(clock.NowMs() - start, 5);
}

TEST(Clock, SleepUntilReachesTheDeadlineOnAFakeClock) {
  qx::testing::FakeClock clock;
  std::atomic<bool> stop{false};
  const std::int64_t deadline = clock.NowMs() + 60'000;
  EXPECT_FALSE(QX::SleepUntilOrStopped(clock, deadline, stop, 100));
  EXPECT_GE(clock.NowMs(), deadline);
  // The last sleep is cut to the time left, so the wait overshoots by less than one step.
  EXPECT_LT(clock.NowMs(), deadline + 100);
}

TEST(Clock, SleepUntilEndsWhenStopped) {
  qx::testing::FakeClock clock;
  std::atomic<bool> stop{true};
  EXPECT_TRUE(QX::SleepUntilOrStopped(clock, clock.NowMs() + 1'000'000, stop));
  EXPECT_EQ(clock.SleptMs(), 0);
}

}  // namespace
