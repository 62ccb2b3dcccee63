#pragma once

// Parallel workers of a stage and the division of a line into areas.
//
// CParallel is one worker thread of a stage. A stage keeps a list of them, sets them up
// once (one per camera or boundary) and in each step runs one job on all of them with
// Process, which returns only when every worker has finished: workers never outlive a
// step, so the stage needs no lock. Each worker runs the same job with the stage as
// argument and its own index; workers of one list must write disjoint data.
//
// Process never waits for ever: a worker whose thread could not be started makes it
// raise an engine error before any job runs, and so does a worker whose thread the host
// accepted but never ran (it is given a bounded time to come alive). An error raised by
// a job is caught on the worker's thread and raised again by Process once every worker
// is done, so it becomes the stage's error instead of ending the process.
//
// Hand-off: Process posts the jobs and runs on its own thread every job no worker has
// taken yet (so a cycle never waits for a wake-up that would only take the stage's
// place); workers and the stage spin briefly before they sleep. A worker asleep is woken
// only when the process may run on more than one processor (its affinity at set-up) and
// its job took at least 50 microseconds last time (a first job runs on the stage): on
// one processor, or for short jobs, the stage runs every job and no thread is switched
// to per line.

#include <cstdint>
#include <list>
#include <string>

namespace QX {
class IClock;
}

class CParallel {
 public:
  // The job: (argument, worker index).
  using tJob = void (*)(void* argument, int index);

  CParallel();
  // Ends the worker's thread first (see Stop), then frees the worker.
  ~CParallel();
  CParallel(const CParallel&) = delete;
  CParallel& operator=(const CParallel&) = delete;

  // Replaces the workers of the list by n new ones named "<name>.<index>", each set up
  // with the job and argument; a worker whose set-up failed stays in the list (and makes
  // Process refuse). n <= 0 leaves the list empty.
  static void Setup(std::list<CParallel>& workers, tJob job, void* argument, const char* name, int n);
  // Starts this worker's thread through the host's create-thread callback; false when
  // no thread could be started (or the worker was set up already).
  bool Setup(tJob job, void* argument, const char* threadName, int index);
  // One cycle: every job runs once, on its worker or on this thread; returns when all are
  // done.
  // An empty list returns at once. Raises before releasing any worker when one has no
  // thread; raises the first job's error after all are done.
  static void Process(std::list<CParallel>& workers);
  // Asks the worker's thread to end and wakes it; true.
  bool Stop();

  bool IsRunning() const;
  int GetIndex() const;
  int GetID() const { return m_ID; }
  const std::string& GetThreadName() const;

  // How long (ms, on the clock) a started worker may take to come alive before Process
  // and the destructor give up on it. Defaults: the system clock and 10 s. Null restores
  // the system clock. For tests, which hand in a fake clock.
  static void SetStartWait(QX::IClock* clock, std::int64_t timeoutMs);

 private:
  struct tShared;
  static void WorkerBody(void* shared);
  // True once the worker's thread runs; waits up to the start time-out for it.
  bool AwaitAlive() const;

  int m_ID;
  // Everything the worker's thread touches. Freed by the destructor after the thread
  // has ended; left allocated when the thread never came alive, so that a thread the
  // host runs late still finds valid memory (and ends at once).
  tShared* m_pShared;
};

// Divides a line of a given length into a fixed number of areas, optionally with each
// area starting on a multiple of an alignment; neighbouring areas meet without gap or
// overlap and the last one ends at the line's end. Pixels are [start, end).
class CDivideCalc {
 public:
  // alignment -1: none.
  CDivideCalc(int areaIndex, int nrAreas, int alignment);
  virtual ~CDivideCalc() = default;

  void SetStartEndPixel(int lineLength);
  // The raw division of one area, before neighbours are joined and the end clamped.
  void CalcStartEndPixel(int area, int lineLength, int& start, int& end) const;

  int GetAreaIndex() const { return m_AreaIndex; }
  int GetNrAreas() const { return m_NrAreas; }
  int GetStartPixel() const { return m_StartPixel; }
  int GetEndPixel() const { return m_EndPixel; }
  int GetAlignment() const { return m_Alignment; }

 protected:
  int m_AreaIndex;
  int m_NrAreas;
  int m_StartPixel = 0;
  int m_EndPixel = 0;
  int m_Alignment;
};
