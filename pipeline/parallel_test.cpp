/*
 * Exercises the worker cycle of CParallel and the area arithmetic of CDivideCalc. The cycle tests
 * hand Process small jobs that write only the data of their own index, and read the results after
 * Process has returned, so plain ints and vectors suffice without a lock. Threads are steered
 * through the create-thread callback, which can start a real thread, be absent, or accept a thread
 * and keep its entry for a later start. The division tests compare pixel ranges with worked-out
 * tables, and one test joins both halves by comparing a parallel run with a serial one.
 */
#include "pipeline/parallel.h"

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/port_thread.h"
#include "testing/engine_log_file.h"
#include "testing/fake_clock.h"
#include "testing/thread_callback.h"

namespace {

// Per-worker counters of the jobs run; each worker writes only its own entry.
struct Counts {
  // Room for the indexes 0 to 7. The job does not check its index against this, so a test with
  // more workers needs larger arrays.
  std::array<int, 8> runs{};
  std::array<int, 8> lastIndexSeen{};
  int failIndex = -1;  // this worker's job raises
};

// The run is counted before the throw, so a failing job shows in `runs` too. The literal arrives
// as const char*, the type the tests also catch for an engine error.
void CountJob(void* argument, int index) {
  auto* counts = static_cast<Counts*>(argument);
  ++counts->runs[static_cast<std::size_t>(index)];
  counts->lastIndexSeen[static_cast<std::size_t>(index)] = index;
  if (index == counts->failIndex) throw "job failed";
}

// Holds the entry of a thread the host accepted but never ran.
struct HeldThread {
  void (*entry)(void*) = nullptr;
  void* record = nullptr;
};
// Room for one thread: a second accepted start overwrites the first, so the tests that use it set
// up a single worker.
HeldThread g_held;

// Accepts the start but runs nothing; entry and record are kept so that a test can run them later
// on a thread of its own. The null result does not count as a refusal: the start-wait test sees
// IsRunning true after it.
void* AcceptWithoutRunning(const char*, int, unsigned int, void (*entry)(void*), void* record) {
  g_held = {entry, record};
  return nullptr;
}

// The create-thread callback and the start wait are process-wide: each test leaves the
// std::thread callback and the default wait behind.
class Parallel : public qx::testing::EngineLogFile {
 protected:
  void SetUp() override {
    EngineLogFile::SetUp();
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
  }
  void TearDown() override {
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    CParallel::SetStartWait(nullptr, 10'000);
    EngineLogFile::TearDown();
  }
};

TEST_F(Parallel, SetupNamesWorkersAndEveryCycleRunsEachIndexOnce) {
  Counts counts;
  std::list<CParallel> workers;
  CParallel::Setup(workers, CountJob, &counts, "SWS.DNS", 3);
  ASSERT_EQ(workers.size(), 3u);
  int i = 0;
  for (const CParallel& w : workers) {
    EXPECT_EQ(w.GetThreadName(), "SWS.DNS." + std::to_string(i));
    EXPECT_EQ(w.GetIndex(), i);
    EXPECT_TRUE(w.IsRunning());
    ++i;
  }
  // Which thread runs a job may change from cycle to cycle; the counters check only that each
  // index ran once per cycle.
  for (int cycle = 0; cycle < 50; ++cycle) CParallel::Process(workers);
  for (int w = 0; w < 3; ++w) {
    EXPECT_EQ(counts.runs[static_cast<std::size_t>(w)], 50);
    EXPECT_EQ(counts.lastIndexSeen[static_cast<std::size_t>(w)], w);
  }
  const int firstID = workers.front().GetID();

  // A second set-up ends the three threads before making two new workers.
  CParallel::Setup(workers, CountJob, &counts, "SWS.BCO", 2);
  ASSERT_EQ(workers.size(), 2u);
  // IDs come from a process-wide counter raised by each constructor. The first three workers hold
  // firstID to firstID + 2, so a new one lies above that.
  EXPECT_GT(workers.front().GetID(), firstID + 2);
  EXPECT_EQ(workers.back().GetThreadName(), "SWS.BCO.1");
  CParallel::Process(workers);
  EXPECT_EQ(counts.runs[0], 51);
  // Index 2 has no worker in the new list and stays at 50, while index 0 goes from 50 to 51.
  EXPECT_EQ(counts.runs[2], 50);
  EXPECT_NE(Text().find("CParallel::Setup - SWS.BCO.1"), std::string::npos);
}

TEST_F(Parallel, EmptyListAndNonPositiveCountRunNothing) {
  Counts counts;
  std::list<CParallel> workers;
  CParallel::Setup(workers, CountJob, &counts, "SWS.LD", 0);
  EXPECT_TRUE(workers.empty());
  CParallel::Process(workers);  // returns at once
  EXPECT_EQ(counts.runs[0], 0);
}

TEST_F(Parallel, NameLongerThanTheSystemKeepsIsLoggedAndTheWorkerStillRuns) {
  Counts counts;
  std::list<CParallel> workers;
  CParallel::Setup(workers, CountJob, &counts, "SWS.LA.Align12", 1);  // "SWS.LA.Align12.0": 16
  EXPECT_NE(Text().find("Error: CParallel::Setup thread name too long: SWS.LA.Align12.0"), std::string::npos);
  CParallel::Process(workers);
  EXPECT_EQ(counts.runs[0], 1);
}

TEST_F(Parallel, WorkerWithoutAThreadMakesProcessRaiseBeforeAnyJobRuns) {
  Counts counts;
  std::list<CParallel> workers;
  CParallel::Setup(workers, CountJob, &counts, "SWS.CSC", 2);
  // Takes the callback away only after two workers have their threads, so just the third one,
  // added by hand, fails.
  CPortThread::SetCallBacks(nullptr);
  CParallel& failed = workers.emplace_back();
  EXPECT_FALSE(failed.Setup(CountJob, &counts, "SWS.CSC.2", 2));
  EXPECT_FALSE(failed.IsRunning());
  // The index 2 was stored before the start failed, but GetIndex gives it out only while `running`
  // holds.
  EXPECT_EQ(failed.GetIndex(), -1);
  EXPECT_NE(Text().find("Error: CParallel::Setup thread start FAILED"), std::string::npos);

  EXPECT_THROW(CParallel::Process(workers), const char*);
  EXPECT_EQ(counts.runs[0] + counts.runs[1] + counts.runs[2], 0) << "no worker may be left mid-job";

  // Without the worker that has no thread the others still run.
  workers.pop_back();
  CParallel::Process(workers);
  EXPECT_EQ(counts.runs[0] + counts.runs[1], 2);
}

TEST_F(Parallel, ThreadTheHostNeverRunsEndsProcessAndDestructionWithinTheStartWait) {
  qx::testing::FakeClock clock;
  // The clock must outlive the workers: Process and the destructor both read it while they wait
  // for the thread to come alive.
  CParallel::SetStartWait(&clock, 2'000);
  CPortThread::SetCallBacks(AcceptWithoutRunning);
  Counts counts;
  {
    std::list<CParallel> workers;
    CParallel::Setup(workers, CountJob, &counts, "SWS.LGO_K", 1);
    ASSERT_TRUE(workers.front().IsRunning()) << "the host accepted the thread";
    try {
      CParallel::Process(workers);
      ADD_FAILURE() << "Process must not wait for a thread that never runs";
    } catch (const char* message) {
      EXPECT_STREQ(message, "CParallel::Process: a worker thread did not start");
    }
    // The wait ends only when the clock has reached its start plus 2000 ms; 1'000'000 is taken as
    // the fake clock's starting time.
    EXPECT_GE(clock.NowMs() - 1'000'000, 2'000);
  }  // destroying the worker gives up on its thread as well
  EXPECT_NE(Text().find("never started; abandoned"), std::string::npos);
  // When the host runs the thread after all, it finds the stop and ends at once.
  ASSERT_NE(g_held.entry, nullptr);
  // The abandoned worker's shared block is still allocated, so the late body can use it: it sets
  // `alive`, sees `stop` before it looks for a job, and returns, which lets the join finish.
  std::thread late(g_held.entry, g_held.record);
  late.join();
  EXPECT_EQ(counts.runs[0], 0);
}

TEST_F(Parallel, ThreadStartedLateIsWaitedForAndRuns) {
  CPortThread::SetCallBacks(AcceptWithoutRunning);
  Counts counts;
  std::list<CParallel> workers;
  CParallel::Setup(workers, CountJob, &counts, "SWS.LGO_P", 1);
  std::thread late(g_held.entry, g_held.record);
  // The thread may or may not have begun by now. Either way Process posts nothing until the body
  // has set `alive`, here with the default wait.
  CParallel::Process(workers);
  EXPECT_EQ(counts.runs[0], 1);
  // Must come before the join: the destructor sets `stop` and wakes the worker, and without that
  // the body would loop on and the join would never return.
  workers.clear();
  late.join();
}

TEST_F(Parallel, ErrorOfAJobIsRaisedByProcessAfterAllJobsAndWorkersGoOn) {
  Counts counts;
  counts.failIndex = 1;
  std::list<CParallel> workers;
  CParallel::Setup(workers, CountJob, &counts, "SWS.LA.Match", 3);
  try {
    CParallel::Process(workers);
    ADD_FAILURE() << "the job's error must reach the stage";
  } catch (const char* message) {
    EXPECT_STREQ(message, "job failed");
  }
  EXPECT_EQ(counts.runs[0], 1);
  EXPECT_EQ(counts.runs[2], 1);
  // Changed between cycles only, when no job is running, so the jobs can read it without a lock.
  counts.failIndex = -1;
  CParallel::Process(workers);
  // The failed run was counted as well, so one failed and one good cycle make 2.
  EXPECT_EQ(counts.runs[1], 2) << "the worker whose job failed keeps serving";
}

// The work of a stage on one line, split by areas: parallel and serial give the same bytes.
struct AreaWork {
  std::vector<unsigned char> in, out;
  std::vector<CDivideCalc> areas;
};

// Reads one sample to the left of its area, which may belong to the neighbour. That needs no
// ordering, since `in` stays unchanged during a cycle and `out` is written only inside [start,
// end).
void TransformArea(AreaWork& w, const CDivideCalc& area) {
  for (int p = area.GetStartPixel(); p < area.GetEndPixel(); ++p) {
    const auto i = static_cast<std::size_t>(p);
    w.out[i] = static_cast<unsigned char>(w.in[i] * 7 + (i > 0 ? w.in[i - 1] : 0));
  }
}

void AreaJob(void* argument, int index) {
  auto* w = static_cast<AreaWork*>(argument);
  TransformArea(*w, w->areas[static_cast<std::size_t>(index)]);
}

TEST_F(Parallel, AreasWorkedInParallelGiveTheSerialBytes) {
  for (int nrAreas : {1, 3, 5}) {
    AreaWork w;
    const int length = 10'007;
    w.in.resize(length);
    for (int i = 0; i < length; ++i) w.in[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 31 + 5);
    for (int a = 0; a < nrAreas; ++a) {
      // With 3 areas the width 3335 is cut to 3332 by the grid of 4. Area 2 would start at 6668
      // but is joined to the end of area 1 at 6664, and its end moves from 10'000 to 10'007.
      w.areas.emplace_back(a, nrAreas, 4).SetStartEndPixel(length);
    }
    w.out.assign(length, 0);
    for (const CDivideCalc& area : w.areas) TransformArea(w, area);
    const std::vector<unsigned char> serial = w.out;

    // Cleared again, so that bytes the workers did not write cannot pass as leftovers of the
    // serial run.
    w.out.assign(length, 0);
    std::list<CParallel> workers;
    CParallel::Setup(workers, AreaJob, &w, "SWS.CFC", nrAreas);
    CParallel::Process(workers);
    EXPECT_EQ(w.out, serial) << nrAreas << " areas";
  }
}

struct DivisionCase {
  int length, nrAreas, alignment;
  std::vector<std::pair<int, int>> areas;  // [start, end)
};

TEST(DivideCalc, AreasMeetWithoutGapAndTheLastEndsAtTheLine) {
  // In the second row 334 pixels per area shrink to 332 on the grid of 4, so area 1 ends at 664.
  // Area 2 would start at 668 but takes that 664, and its end moves from 1000 to 1002.
  const DivisionCase cases[] = {
      {1000, 3, -1, {{0, 333}, {333, 666}, {666, 1000}}},
      {1002, 3, 4, {{0, 332}, {332, 664}, {664, 1002}}},
      {10, 1, -1, {{0, 10}}},
      {7, 2, 4, {{0, 0}, {0, 7}}},  // areas narrower than the grid: the last takes it all
      {100, 4, 0, {{0, 25}, {25, 50}, {50, 75}, {75, 100}}},  // alignment 0: none
  };
  for (const DivisionCase& c : cases) {
    for (int a = 0; a < c.nrAreas; ++a) {
      CDivideCalc area(a, c.nrAreas, c.alignment);
      area.SetStartEndPixel(c.length);
      const auto expected = c.areas[static_cast<std::size_t>(a)];
      EXPECT_EQ(area.GetStartPixel(), expected.first) << c.length << "/" << c.nrAreas << " area " << a;
      EXPECT_EQ(area.GetEndPixel(), expected.second) << c.length << "/" << c.nrAreas << " area " << a;
    }
  }
}

TEST(DivideCalc, RefusesAnAreaCountOrIndexThatWouldDivideByZeroOrNameNoArea) {
  // The three cases are a count of zero, an index equal to the count (the last valid one is count
  // - 1) and an index below zero.
  EXPECT_THROW(CDivideCalc(0, 0, -1), const char*);
  EXPECT_THROW(CDivideCalc(3, 3, -1), const char*);
  EXPECT_THROW(CDivideCalc(-1, 3, 4), const char*);
}

}  // namespace

namespace {

// The threads each job ran on, one entry per worker index; each job lasts 200 us, long
// enough to be worth a worker's wake-up.
struct ThreadsSeen {
  std::array<std::thread::id, 8> ids{};
};

// Lasts four times the 50 us from which Process finds a sleeping worker worth waking. The duration
// is known only after a first run, so such wake-ups start with the second cycle.
void RecordThread(void* argument, int index) {
  static_cast<ThreadsSeen*>(argument)->ids[static_cast<std::size_t>(index)] = std::this_thread::get_id();
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (std::chrono::steady_clock::now() < end) {
  }
}

TEST_F(Parallel, OnOneProcessorTheStageRunsEveryJobItselfAndOnSeveralTheWorkersHelp) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two processors";
  // Searches for the lowest processor the mask allows, since processor 0 need not be among them.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  for (bool single : {true, false}) {
    // Must precede Setup, which stores for each worker whether the calling thread may use more
    // than one processor. The cycles go by that stored answer, so the mask can be widened again
    // before them.
    ASSERT_EQ(sched_setaffinity(0, sizeof(single ? one : all), single ? &one : &all), 0);
    ThreadsSeen seen;
    std::list<CParallel> workers;
    CParallel::Setup(workers, RecordThread, &seen, "SWS.LD", 4);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);  // the test's own threads run free again
    int elsewhere = 0;
    for (int cycle = 0; cycle < 50; ++cycle) {
      // Back to the id that stands for no thread, so a job left out of this cycle is not hidden by
      // the id from the last one.
      seen.ids = {};
      CParallel::Process(workers);
      for (int i = 0; i < 4; ++i) {
        ASSERT_NE(seen.ids[static_cast<std::size_t>(i)], std::thread::id{}) << "job " << i << " ran";
        if (seen.ids[static_cast<std::size_t>(i)] != std::this_thread::get_id()) ++elsewhere;
      }
    }
    if (single) {
      EXPECT_EQ(elsewhere, 0) << "no worker woken on one processor";
    } else {
      // The split between stage and workers depends on timing, so one job out of the 200 run
      // elsewhere is enough.
      EXPECT_GT(elsewhere, 0) << "workers take jobs on several processors";
    }
  }
}

}  // namespace
