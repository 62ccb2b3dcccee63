#include "runtime/port_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PortCritSection, IsRecursiveAndExcludesOtherThreads) {
  CPortCritSection lock;
  lock.Enter();
  lock.Enter();  // the owner may enter again
  lock.Leave();
  lock.Leave();

  // Unsynchronised counter: only the lock keeps the increments apart (the thread
  // sanitizer reports any overlap).
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock.Enter();
        lock.Enter();
        ++counter;
        lock.Leave();
        lock.Leave();
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter, 8000);

  lock.Delete();
  lock.Init();  // a deleted lock can be made anew
  lock.Enter();
  lock.Leave();
}

TEST(PortCritSection, TryEnterSucceedsForTheOwnerAndFailsForOthers) {
  CPortCritSection lock;
  ASSERT_TRUE(lock.TryEnter());
  ASSERT_TRUE(lock.TryEnter());  // recursive for the owner
  bool other = true;
  std::thread([&] { other = lock.TryEnter(); }).join();
  EXPECT_FALSE(other);
  lock.Leave();
  lock.Leave();
  std::thread([&] {
    other = lock.TryEnter();
    if (other) lock.Leave();
  }).join();
  EXPECT_TRUE(other);
}

TEST(PortCritSection, TryEnterForWaitsForTheHolderAndGivesUpAfterItsTime) {
  CPortCritSection lock;
  ASSERT_TRUE(lock.TryEnterFor(0));  // free: entered at once
  ASSERT_TRUE(lock.TryEnterFor(10));  // recursive for the owner
  // Held by this thread: another gives up after about its time, not at once.
  bool other = true;
  double waited = 0.0;
  std::thread([&] {
    const auto start = std::chrono::steady_clock::now();
    other = lock.TryEnterFor(50);
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (other) lock.Leave();
  }).join();
  EXPECT_FALSE(other);
  EXPECT_GE(waited, 0.045);
  // Released while the other waits: it enters well before its bound runs out.
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    other = lock.TryEnterFor(60000);
    if (other) lock.Leave();
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto released = std::chrono::steady_clock::now();
  lock.Leave();
  lock.Leave();
  waiter.join();
  EXPECT_TRUE(other);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count(), 30.0);
}

TEST(PortSemaphore, CreateLabelsAndStartsAtTheInitialCount) {
  CPortSemaphore semaphore;
  EXPECT_FALSE(semaphore.IsCreated());
  EXPECT_TRUE(semaphore.Create(2, 5, "work"));
  EXPECT_TRUE(semaphore.IsCreated());
  EXPECT_EQ(std::string(semaphore.GetName()), "work_" + std::to_string(::getpid()));
  EXPECT_EQ(semaphore.WaitFor(0), 0);
  EXPECT_EQ(semaphore.WaitFor(0), 0);
  EXPECT_EQ(semaphore.WaitFor(0), CPortSemaphore::eWaitTimeout);

  // The maximum is not enforced.
  EXPECT_TRUE(semaphore.Create(0, 1, ""));
  EXPECT_STREQ(semaphore.GetName(), "");
  EXPECT_EQ(semaphore.Release(), 0);
  EXPECT_EQ(semaphore.Release(), 0);
  EXPECT_EQ(semaphore.WaitFor(), 0);
  EXPECT_EQ(semaphore.WaitFor(), 0);

  EXPECT_TRUE(semaphore.Close());
  EXPECT_FALSE(semaphore.IsCreated());
  EXPECT_STREQ(semaphore.GetName(), "");
}

TEST(PortSemaphore, WaitBlocksUntilReleased) {
  CPortSemaphore semaphore;
  semaphore.Create(0, 1, "block");
  std::atomic<bool> released{false};
  std::atomic<bool> passedBeforeRelease{false};
  int result = -2;
  std::thread waiter([&] {
    result = semaphore.WaitFor();
    passedBeforeRelease = !released.load();
  });
  released = true;
  EXPECT_EQ(semaphore.Release(), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(passedBeforeRelease.load());
}

TEST(PortSemaphore, TimedWaitEndsWithItsOwnResult) {
  CPortSemaphore semaphore;
  semaphore.Create(0, 1, "timed");
  // The time-out is in milliseconds: the wait lasts 50 ms, not 50 us nor 50 s. It can
  // never end early; the upper bound leaves room for any load on the machine.
  const auto start = std::chrono::steady_clock::now();
  const int result = semaphore.WaitFor(50);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, CPortSemaphore::eWaitTimeout);
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::seconds(10));

  std::thread releaser([&] { semaphore.Release(); });
  EXPECT_EQ(semaphore.WaitFor(60000), 0);
  releaser.join();
}

TEST(PortSemaphore, UnusableSemaphoresReportFailure) {
  CPortSemaphore never;
  EXPECT_EQ(never.WaitFor(), -1);
  EXPECT_EQ(never.WaitFor(10), -1);
  EXPECT_EQ(never.Release(), -1);
  EXPECT_TRUE(never.Close());

  // A refused creation still counts as created, and its waits fail.
  CPortSemaphore refused;
  EXPECT_FALSE(refused.Create(0, -1, "refused"));
  EXPECT_TRUE(refused.IsCreated());
  EXPECT_EQ(refused.WaitFor(), -1);
  EXPECT_EQ(refused.WaitFor(10), -1);
  EXPECT_EQ(refused.Release(), -1);

  // An initial count below zero leaves the count at zero instead of hanging.
  CPortSemaphore negative;
  EXPECT_TRUE(negative.Create(-1, 1, "negative"));
  EXPECT_EQ(negative.WaitFor(0), CPortSemaphore::eWaitTimeout);
}

TEST(PortNamedSemaphoreProtection, LockSucceedsAtOnceForEveryHolder) {
  const char* name = "Orm_Kestrel_SpecialFlashAccess";
  CNamedSemaphoreProtection first(name, 120000);
  CNamedSemaphoreProtection second(name, 120000);
  EXPECT_TRUE(first.Lock());
  EXPECT_TRUE(second.Lock());  // excludes no other holder of the same name
  EXPECT_TRUE(first.Lock());   // locking again keeps (and does not leak) the held semaphore
  first.Unlock();
  first.Unlock();
  EXPECT_TRUE(first.Lock());
  // second and first are released by their destructors; one never locked does nothing.
  CNamedSemaphoreProtection unused(name, 0);
}

}  // namespace
