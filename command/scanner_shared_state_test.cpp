/*
 * Drives the shared state with a fake clock and counting readers, so that each test can tell a
 * cached answer from a new read. Time moves only when a test advances the clock, which makes the
 * 99 and 100 ms limits exact. The tests share process-wide state, so the fixture resets it on both
 * sides of each one.
 */
#include "command/scanner_shared_state.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace nsTAVI {
namespace {

class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override { CScannerSharedState::Forget(); }
  void TearDown() override { CScannerSharedState::Forget(); }

  // A status reader that counts its reads and answers `result` with byte 1 = `media`.
  CScannerSharedState::StatusReader Reader(int& reads, int result, std::uint8_t media) {
    // The counter is captured by reference and must outlive the reader; the result and media byte
    // are copied.
    return [&reads, result, media](std::uint8_t* image) {
      ++reads;
      std::memset(image, 0, 256);
      image[1] = media;
      // Marks the last byte of the image, so a copy that stops short of 256 bytes is noticed.
      image[255] = 0xEE;
      return result;
    };
  }

  qx::testing::FakeClock clock;
};

// Handle 2 is read at time 0, served from the cache at 99 ms and read again at 100 ms. Handle 3
// has its own read and age, so the counter ends at 3.
TEST_F(SharedStateTest, StatusIsKeptFor100MillisecondsPerHandle) {
  struct Step {
    int handle;
    std::int64_t advanceMs;
    std::uint8_t media;  // what a read would answer
    std::uint8_t seen;   // what the caller gets
    int reads;           // reads so far
  };
  const Step steps[] = {
      {2, 0, 0x10, 0x10, 1},   // first read
      {3, 0, 0x30, 0x30, 2},   // another scanner is read, not served handle 2's answer
      {2, 99, 0x11, 0x10, 2},  // 99 ms later: cached
      {3, 0, 0x11, 0x30, 2},
      {2, 1, 0x12, 0x12, 3},   // 100 ms: read again
  };
  int reads = 0;
  for (const Step& s : steps) {
    clock.Advance(s.advanceMs);
    std::uint8_t out[256] = {};
    EXPECT_EQ(CScannerSharedState::Status(s.handle, clock, out, 256, Reader(reads, 0, s.media)), 0);
    EXPECT_EQ(out[1], s.seen);
    EXPECT_EQ(out[255], 0xEE);
    EXPECT_EQ(reads, s.reads);
  }
}

TEST_F(SharedStateTest, FailedStatusReadIsCopiedReturnedAndRetriedOnTheNextCall) {
  int reads = 0;
  // The nines show which bytes the call wrote: with a length of 2, the last two must keep them.
  std::uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(CScannerSharedState::Status(2, clock, out, 2, Reader(reads, 0x2400, 0x13)), 0x2400);
  EXPECT_EQ(out[1], 0x13);
  EXPECT_EQ(out[2], 9);  // only the bytes asked for
  // The clock has not moved, so it is the earlier failure, not age, that forces this second read.
  EXPECT_EQ(CScannerSharedState::Status(2, clock, out, 2, Reader(reads, 0, 0x20)), 0);
  EXPECT_EQ(out[1], 0x20);
  EXPECT_EQ(reads, 2);
}

TEST_F(SharedStateTest, AStatusFromAnotherClockInTheFutureIsStale) {
  int reads = 0;
  // A result stamped by this clock lies ahead of the fixture's clock, so its age is negative and
  // must not count as fresh.
  qx::testing::FakeClock later(5'000'000);
  std::uint8_t out[2];
  CScannerSharedState::Status(2, later, out, 2, Reader(reads, 0, 0x10));
  CScannerSharedState::Status(2, clock, out, 2, Reader(reads, 0, 0x20));
  EXPECT_EQ(out[1], 0x20);
  EXPECT_EQ(reads, 2);
}

TEST_F(SharedStateTest, PaperLoadMethodIsKeptHalfASecondAndAFailureLeavesTheOutputs) {
  int reads = 0;
  int result = 0;
  // Byte 0 is the value and byte 1 the method, so this record must come back as method 2, value
  // 80.
  std::uint8_t record[2] = {80, 2};
  auto read = [&](std::uint8_t* r) {
    ++reads;
    std::memcpy(r, record, 2);
    return result;
  };
  // Neither -1 can come from a record byte, so finding it again proves that the failed call left
  // the outputs alone.
  int method = -1, value = -1;
  result = 0x2400;
  EXPECT_EQ(CScannerSharedState::PaperLoadMethod(2, clock, method, value, read), 0x2400);
  EXPECT_EQ(method, -1);
  EXPECT_EQ(value, -1);
  result = 0;
  EXPECT_EQ(CScannerSharedState::PaperLoadMethod(2, clock, method, value, read), 0);
  EXPECT_EQ(method, 2);
  EXPECT_EQ(value, 80);
  // The reader would now answer 10, so an 80 at 499 ms can only come from the cache.
  record[0] = 10;
  clock.Advance(499);
  EXPECT_EQ(CScannerSharedState::PaperLoadMethod(2, clock, method, value, read), 0);
  EXPECT_EQ(value, 80);
  EXPECT_EQ(CScannerSharedState::PaperLoadMethod(3, clock, method, value, read), 0);
  EXPECT_EQ(value, 10);  // another scanner reads its own
  clock.Advance(1);
  EXPECT_EQ(CScannerSharedState::PaperLoadMethod(2, clock, method, value, read), 0);
  EXPECT_EQ(value, 10);
  // The four reads are the failure, the first success, the one for handle 3 and the one at 500 ms.
  EXPECT_EQ(reads, 4);
}

// The flag set inside the body must last after the call returns, and only for handle 2.
TEST_F(SharedStateTest, AMotorReservationOnOneScannerDoesNotCountForAnother) {
  CScannerSharedState::WithMotorReservation(2, [](bool& reserved) {
    reserved = true;
    return 0;
  });
  EXPECT_TRUE(CScannerSharedState::MotorReserved(2));
  EXPECT_FALSE(CScannerSharedState::MotorReserved(3));
}

// Of 200 calls from four threads, the first to get the status lock reads; the others wait for it
// and copy its image.
TEST_F(SharedStateTest, ConcurrentPollsOfOneScannerShareOneRead) {
  std::atomic<int> reads{0};
  auto read = [&](std::uint8_t* image) {
    reads.fetch_add(1);
    image[1] = 0x30;
    return 0;
  };
  std::vector<std::thread> threads;
  // Atomic because the threads increment it outside the lock of the shared state.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::uint8_t out[2] = {};
        if (CScannerSharedState::Status(2, clock, out, 2, read) != 0 || out[1] != 0x30) ++wrong;
      }
    });
  }
  // All threads must end before the counters are checked and before the locals they capture by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(reads.load(), 1);  // the clock never moved
}

}  // namespace
}  // namespace nsTAVI
