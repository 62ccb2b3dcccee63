#include "engine/buffer_system.h"

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/bounded_wait.h"
#include "testing/engine_log_file.h"

namespace {

using qx::testing::EngineLogFile;
using namespace std::chrono_literals;

// A sized ring, ready for a scan.
struct Ring {
  Ring(int nrBuffers, int bufferSize, const char* name = "Test") : ring(name) {
    ring.SetSharedMemory(&memory);
    ring.Init(nullptr, false, eCalcNormal, false, nrBuffers, bufferSize);
    ring.ResetBufferSystem();
  }
  CSharedMemory memory{0, "test"};
  CBufferSystem ring;
};

void Write(CBufferSystem& ring, int value) {
  tBuffer* b = ring.AllocateWriteBuffer();
  ASSERT_NE(b, nullptr);
  std::memcpy(b->pData, &value, sizeof value);
  b->lNrUsed = sizeof value;
  ring.SubmitWriteBuffer();
}

TEST(Padding, IsZeroUntilSetAndRefusesUnknownTypes) {
  CPadding padding;
  for (ePaddingType t : {eScanLinePadding, ePaddingType1}) {
    for (eSide s : {eLeft, eRight}) EXPECT_EQ(padding.GetPadding(t, s), 0);
  }
  padding.SetPadding(eScanLinePadding, eRight, 16);
  EXPECT_EQ(padding.GetPadding(eScanLinePadding, eRight), 16);
  EXPECT_EQ(padding.GetPadding(eScanLinePadding, eLeft), 0);
  EXPECT_THROW(padding.SetPadding(static_cast<ePaddingType>(2), eLeft, 1), const char*);
  EXPECT_THROW(padding.GetPadding(eScanLinePadding, static_cast<eSide>(-1)), const char*);
}

TEST(BufferSystem, HandsRecordsOverInRingOrderWithGrowingNumbersAcrossTheWrap) {
  Ring r(3, 16);
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 10; ++i) {
    Write(r.ring, i);
    tBuffer* b = r.ring.AllocateReadBuffer();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(int{b->Nr}, i);
    int value = -1;
    std::memcpy(&value, b->pData, sizeof value);
    EXPECT_EQ(value, i);
    EXPECT_EQ(int{b->lBufferSize}, 16);
    unsigned char* const data = b->pData;  // the header is packed: no reference to its fields
    if (i < 3) blocks.push_back(data);
    EXPECT_EQ(data, blocks[static_cast<std::size_t>(i % 3)]) << "record index wraps to 0 after 3";
    r.ring.SubmitReadBuffer();
  }
}

// A full ring: a write on another thread waits (checked after a while, so a write that
// does not wait is seen) until one record is read and given back; the record it then
// gets is the one given back.
tBuffer* WriteWaitsForARecordGivenBack(CBufferSystem& ring, unsigned char** given) {
  qx::testing::CWatchdog watchdog("the waiting write to get the record given back");
  std::atomic<bool> done{false};
  auto producer = std::async(std::launch::async, [&] {
    tBuffer* b = ring.AllocateWriteBuffer();
    done = true;
    return b;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done) << "the write must wait for a free record";
  tBuffer* first = ring.AllocateReadBuffer();
  EXPECT_NE(first, nullptr);
  *given = first != nullptr ? first->pData : nullptr;
  ring.SubmitReadBuffer();
  return producer.get();
}

TEST(BufferSystem, ProducerBlocksAfterNWritesUntilTheConsumerGivesOneBack) {
  Ring r(4, 8);
  for (int i = 0; i < 4; ++i) Write(r.ring, i);
  unsigned char* firstBlock = nullptr;
  tBuffer* fifth = WriteWaitsForARecordGivenBack(r.ring, &firstBlock);
  ASSERT_NE(fifth, nullptr);
  unsigned char* const fifthBlock = fifth->pData;
  EXPECT_EQ(fifthBlock, firstBlock);
  EXPECT_EQ(int{fifth->Nr}, 4);
  EXPECT_EQ(int{fifth->lNrUsed}, 0) << "the header is reset for the producer";
}

TEST(BufferSystem, UseMaxNrBufferLimitsToOneRecordAndRestoresTheFullCount) {
  Ring r(5, 8);
  r.ring.UseMaxNrBuffer(1);
  r.ring.UseMaxNrBuffer(1);
  EXPECT_EQ(r.ring.GetNrBuffers(), 1);
  r.ring.ResetBufferSystem();
  Write(r.ring, 1);
  unsigned char* given = nullptr;
  EXPECT_NE(WriteWaitsForARecordGivenBack(r.ring, &given), nullptr) << "one record only";

  r.ring.UseMaxNrBuffer(-1);
  EXPECT_EQ(r.ring.GetNrBuffers(), 5);
  r.ring.UseMaxNrBuffer(1);
  r.ring.DeleteAll();  // every one of the five blocks is released (the leak check sees it)
  EXPECT_EQ(r.ring.GetNrBuffers(), 0);
}

TEST(BufferSystem, UseMaxNrBufferRefusesOtherCountsAndChangesNothing) {
  Ring r(3, 8);
  EXPECT_THROW(r.ring.UseMaxNrBuffer(2), const char*);
  EXPECT_THROW(r.ring.UseMaxNrBuffer(0), const char*);
  EXPECT_EQ(r.ring.GetNrBuffers(), 3);
}

TEST(BufferSystem, RingWithoutRecordsHasNoSemaphoresAndGivesNoBuffers) {
  for (auto [count, size] : {std::pair{0, 64}, std::pair{4, 0}}) {
    Ring r(count, size);
    EXPECT_EQ(r.ring.GetNrBuffers(), -1);
    EXPECT_EQ(r.ring.AllocateWriteBuffer(), nullptr);
    EXPECT_EQ(r.ring.AllocateReadBuffer(), nullptr);
  }
  CBufferSystem unsized("NoMemory");
  EXPECT_THROW(unsized.SetSize(2, 64), const char*) << "no allocator set";
}

TEST(BufferSystem, StopWakesAWaitingConsumerAndProducerAtOnce) {
  // The ring's own wait runs far past the watchdog: a waiter back before the watchdog
  // fires was woken by the stop, on any machine. Should it not wake, its future could
  // never be destroyed, so the watchdog ends the binary.
  qx::testing::CWatchdog watchdog("the threads waiting in the ring to be woken by TryUnlock");
  Ring r(2, 8);
  r.ring.SetPartialBatchWaitMs(static_cast<int>(std::chrono::milliseconds(10min).count()));
  const auto stopWakes = [&r](auto waiter, const char* inside) {
    auto waiting = std::async(std::launch::async, waiter);
    ASSERT_TRUE(qx::testing::WaitUntil(inside, [&] { return r.ring.GetNrInside() == 1; }));
    std::this_thread::sleep_for(10ms);  // past its spin: asleep (sooner, the stop only finds it earlier)
    r.ring.TryUnlock();
    EXPECT_EQ(waiting.get(), nullptr);
  };
  stopWakes([&] { return r.ring.AllocateReadBuffer(); }, "the consumer inside the ring");

  r.ring.ResetBufferSystem();
  Write(r.ring, 1);
  Write(r.ring, 2);
  stopWakes([&] { return r.ring.AllocateWriteBuffer(); }, "the producer inside the ring");
  EXPECT_EQ(r.ring.AllocateReadBuffer(), nullptr) << "a stopped ring gives nothing until reset";

  r.ring.ResetBufferSystem();
  Write(r.ring, 3);
  tBuffer* b = r.ring.AllocateReadBuffer();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(int{b->Nr}, 0);
}

TEST(BufferSystem, DestroyingTheRingWakesAThreadWaitingOnItFirst) {
  qx::testing::CWatchdog watchdog("the ring to wake its waiting consumer and go");
  CSharedMemory memory(0, "test");
  auto ring = std::make_unique<CBufferSystem>("Gone");
  ring->SetSharedMemory(&memory);
  ring->SetSize(2, 8);
  ring->ResetBufferSystem();
  CBufferSystem* raw = ring.get();
  auto consumer = std::async(std::launch::async, [raw] { return raw->AllocateReadBuffer() == nullptr; });
  // The ring goes only once the consumer waits in it: a consumer that started later would
  // call into a ring already destroyed.
  EXPECT_TRUE(qx::testing::WaitUntil("the consumer inside the ring", [raw] { return raw->GetNrInside() != 0; }));
  EXPECT_EQ(raw->GetNrInside(), 1);
  ring.reset();
  EXPECT_TRUE(consumer.get());
}

// A consumer asleep on an empty ring is woken for a batch: a full wake threshold of
// records, or the last buffer of a scan, which no batch follows. Fewer records than the
// threshold wake it only once the partial-batch wait has run out, so it comes back with
// them no sooner than that; nothing is left waiting for ever.
TEST(BufferSystem, SleepingConsumerIsWokenForABatchOrTheLastBufferAndTakesAPartialBatchAfterTheWait) {
  qx::testing::CWatchdog watchdog("the sleeping consumer to get its records");
  struct Case {
    const char* name;
    bool fullBatch;  // a wake threshold of records, else one
    bool last;       // the one record ends the scan
  } cases[] = {{"partial batch", false, false}, {"full batch", true, false}, {"last buffer", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(8, 8);
    const int threshold = r.ring.GetWakeThreshold();
    ASSERT_TRUE(threshold == 7 || threshold == 8) << "the ring less an eighth, or all of it on one processor";
    const auto t0 = std::chrono::steady_clock::now();  // the consumer's wait starts later
    auto consumer = std::async(std::launch::async, [&] {
      tBuffer* b = r.ring.AllocateReadBuffer();
      return std::pair{std::chrono::steady_clock::now(), b != nullptr ? int{b->Nr} : -1};
    });
    ASSERT_TRUE(qx::testing::WaitUntil("the consumer inside the ring", [&] { return r.ring.GetNrInside() == 1; }));
    std::this_thread::sleep_for(10ms);  // past its spin: asleep
    const int records = c.fullBatch ? threshold : 1;
    for (int i = 0; i < records; ++i) {
      tBuffer* b = r.ring.AllocateWriteBuffer();
      ASSERT_NE(b, nullptr);
      b->bLastBuffer = c.last;
      r.ring.SubmitWriteBuffer();
    }
    const auto [woken, nr] = consumer.get();
    EXPECT_EQ(nr, 0);
    if (!c.fullBatch && !c.last) {
      EXPECT_GE(woken - t0, std::chrono::milliseconds(CBufferSystem::kPartialBatchWaitMs))
          << "a partial batch does not wake the consumer";
    }
  }
}

// A producer asleep on a full ring is woken once half the ring is free (all of it on one
// processor), sooner than a consumer's batch, so a device's reader gets back to reading
// early; one record given back wakes it only after the partial-batch wait.
TEST(BufferSystem, SleepingProducerIsWokenOnceHalfTheRingIsFree) {
  qx::testing::CWatchdog watchdog("the sleeping producer to get a free record");
  for (const bool halfFree : {false, true}) {
    SCOPED_TRACE(halfFree ? "half the ring given back" : "one record given back");
    Ring r(8, 8);
    const int threshold = r.ring.GetFreeWakeThreshold();
    ASSERT_TRUE(threshold == 4 || threshold == 8) << "half the ring, or all of it on one processor";
    if (threshold == 8) {
      EXPECT_EQ(r.ring.GetWakeThreshold(), 8);
    } else {
      EXPECT_EQ(r.ring.GetWakeThreshold(), 7) << "a consumer waits for the ring less an eighth";
    }
    for (int i = 0; i < 8; ++i) Write(r.ring, i);
    const auto t0 = std::chrono::steady_clock::now();
    auto producer = std::async(std::launch::async, [&] {
      tBuffer* b = r.ring.AllocateWriteBuffer();
      return std::pair{std::chrono::steady_clock::now(), b != nullptr ? int{b->Nr} : -1};
    });
    ASSERT_TRUE(qx::testing::WaitUntil("the producer inside the ring", [&] { return r.ring.GetNrInside() == 1; }));
    std::this_thread::sleep_for(10ms);  // past its spin: asleep
    for (int i = 0; i < (halfFree ? threshold : 1); ++i) {
      ASSERT_NE(r.ring.AllocateReadBuffer(), nullptr);
      r.ring.SubmitReadBuffer();
    }
    const auto [woken, nr] = producer.get();
    EXPECT_EQ(nr, 8);
    if (!halfFree && threshold > 1) {
      EXPECT_GE(woken - t0, std::chrono::milliseconds(CBufferSystem::kPartialBatchWaitMs))
          << "one free record does not wake the producer";
    }
  }
}

// Producer and consumer on their own threads, as the data retriever and a processor
// run a ring; every value and sequence number must arrive in order.
TEST(BufferSystem, CarriesManyBuffersBetweenTwoThreadsInOrder) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kBuffers = 100000;  // the thread checker slows every hand-off
#else
  constexpr int kBuffers = 1000000;
#endif
  qx::testing::CWatchdog watchdog("every buffer carried between the two threads");
  Ring r(8, 64);
  std::thread producer([&] {
    for (int i = 0; i < kBuffers; ++i) {
      tBuffer* b = r.ring.AllocateWriteBuffer();
      if (b == nullptr) return;
      std::memcpy(b->pData, &i, sizeof i);
      b->lNrUsed = sizeof i;
      b->bLastBuffer = i == kBuffers - 1;
      r.ring.SubmitWriteBuffer();
    }
  });
  int received = 0;
  bool inOrder = true;
  for (;;) {
    tBuffer* b = r.ring.AllocateReadBuffer();
    ASSERT_NE(b, nullptr);
    int value = -1;
    std::memcpy(&value, b->pData, sizeof value);
    inOrder = inOrder && value == received && b->Nr == received;
    const bool last = b->bLastBuffer;
    r.ring.SubmitReadBuffer();
    ++received;
    if (last) break;
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received, kBuffers);
}

using BufferSystemLog = EngineLogFile;

TEST_F(BufferSystemLog, NamesRingsAndBlocksByProcessorAndIndex) {
  OpenLog(3);
  CSharedMemory memory(0, "test");
  CBufferSystem ring("Proc", 12);
  EXPECT_STREQ(ring.GetName(), "Proc12-");
  ring.SetSharedMemory(&memory);
  ring.SetSize(2, 64);
  const std::string text = Text();
  EXPECT_NE(text.find("--- SharedMemory::GetMemory Proc12-0 : 64\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--- SharedMemory::GetMemory Proc12-1 : 64\n"), std::string::npos) << text;
  CBufferSystem longName("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ", 5);
  EXPECT_EQ(std::strlen(longName.GetName()), 31u);
}

TEST_F(BufferSystemLog, ChangedSequenceNumberIsLoggedAndTheBufferStillDelivered) {
  Ring r(2, 8);
  tBuffer* b = r.ring.AllocateWriteBuffer();
  ASSERT_NE(b, nullptr);
  b->Nr = 7;
  r.ring.SubmitWriteBuffer();
  EXPECT_NE(Text().find("ERROR --- m_pBuffer[m_CurrentWrite].Nr: 7, m_LastWriteNr: 0\n"), std::string::npos)
      << Text();
  tBuffer* read = r.ring.AllocateReadBuffer();
  ASSERT_NE(read, nullptr);
  EXPECT_NE(Text().find("ERROR --- m_pBuffer[m_CurrentRead].Nr: 7, m_LastReadNr: 0\n"), std::string::npos)
      << Text();
}

}  // namespace
