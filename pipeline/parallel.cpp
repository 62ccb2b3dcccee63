#include "pipeline/parallel.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "engine/engine_log.h"
#include "runtime/clock.h"
#include "runtime/port_sync.h"
#include "runtime/port_thread.h"

// Thread names the system keeps whole; longer ones are cut by the thread layer.
constexpr std::size_t kMaxThreadName = 15;

// A cycle's job moves kIdle -> kPosted (the stage) -> kTaken (the worker) -> kDone (the
// worker) -> kIdle (the stage), or kPosted -> kIdle when the stage ran it itself.
enum eJobState : int { kIdle = 0, kPosted = 1, kTaken = 2, kDone = 3 };

struct CParallel::tShared {
  CPortThread thread;
  CPortSemaphore work;  // wakes the worker when it sleeps; may run ahead of the jobs
  CPortSemaphore done;  // wakes the stage when it sleeps on this worker's job
  std::atomic<int> state{kIdle};
  std::atomic<bool> sleeping{false};       // the worker sleeps (or is about to) on `work`
  std::atomic<bool> stageWaiting{false};   // the stage sleeps (or is about to) on `done`
  bool wake = true;  // more than one processor: worth waking the worker and spinning
  // How long the job took last (ns; -1: not yet run). Written by whichever thread ran it,
  // read by the stage after the cycle.
  std::atomic<std::int64_t> jobNs{-1};
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{false};    // the thread body has begun
  std::atomic<bool> running{false};  // started and not yet ended
  tJob job = nullptr;
  void* argument = nullptr;
  int index = -1;
  // The job's error of the current cycle; written by the worker before it releases
  // `done`, read by the stage after waiting on it (the semaphore orders the two).
  std::exception_ptr error;
};

namespace {

std::atomic<int> g_NextParallelID{0};

// How long a worker or the stage spins before it sleeps: a job or its end usually
// follows within microseconds, and a sleep and its wake-up cost a context switch each.
constexpr std::chrono::microseconds kSpin{30};
// A sleeping worker is woken only for a job that took at least this long last time: a
// wake-up costs the stage a system call and the worker tens of microseconds before it
// runs, which a shorter job does not repay. A job the stage ran itself is timed too, so
// a job that grows gets its worker back.
constexpr std::int64_t kWakeWorthNs = 50'000;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs the job and records how long it took.
template <typename Shared>
void TimedJob(Shared& s) {
  const std::int64_t t0 = NowNs();
  s.job(s.argument, s.index);
  s.jobNs.store(NowNs() - t0, std::memory_order_relaxed);
}

// Spins until `ready` holds or kSpin has passed (at once when `spin` is false); the
// clock is read every 32 pauses only.
template <typename Ready>
void SpinFor(bool spin, Ready ready) {
  if (!spin) return;
  const auto end = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return;
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() >= end) return;
  }
}

// Processors this thread may run on. On one, a worker can only ever run instead of the
// stage, never beside it: the stage then runs every job itself and no worker is woken.
int ProcessorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return CPU_COUNT(&set);
}
std::atomic<QX::IClock*> g_pStartClock{nullptr};
std::atomic<std::int64_t> g_StartTimeoutMs{10'000};

// Workers whose thread never came alive: kept reachable rather than freed, since the
// host may still run the thread; a handful at most in a process's life. The list is
// never destroyed, so it still holds them at exit.
std::mutex g_AbandonedMutex;
std::vector<void*>* const g_pAbandoned = new std::vector<void*>;

QX::IClock& StartClock() {
  QX::IClock* clock = g_pStartClock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : QX::SystemClock();
}

}  // namespace

CParallel::CParallel() : m_ID(g_NextParallelID.fetch_add(1)), m_pShared(new tShared) {}

CParallel::~CParallel() {
  // The thread layer counts the thread as running from its start until the body has
  // returned and it touches the worker no more.
  if (m_pShared->thread.IsRunning()) {
    Stop();
    if (!AwaitAlive()) {
      // The host accepted the thread but never ran it: waiting for its end could last
      // for ever. Its memory stays, so a late start finds the stop flag and ends.
      ENGINE_LOG(0) << "Error: CParallel worker " << m_pShared->thread.GetThreadName()
                    << " never started; abandoned\n";
      std::lock_guard<std::mutex> lock(g_AbandonedMutex);
      g_pAbandoned->push_back(m_pShared);
      return;
    }
    // Jobs run only inside Process on the stage's thread, which is this one, so the
    // woken thread ends without delay.
    while (m_pShared->thread.IsRunning()) QX::SystemClock().SleepMs(1);
  }
  m_pShared->work.Close();
  m_pShared->done.Close();
  delete m_pShared;
}

void CParallel::SetStartWait(QX::IClock* clock, std::int64_t timeoutMs) {
  g_pStartClock.store(clock, std::memory_order_release);
  g_StartTimeoutMs.store(timeoutMs, std::memory_order_release);
}

void CParallel::Setup(std::list<CParallel>& workers, tJob job, void* argument, const char* name, int n) {
  workers.clear();  // each old worker ends its thread first
  for (int i = 0; i < n; ++i) {
    char threadName[64];
    std::snprintf(threadName, sizeof threadName, "%s.%d", name != nullptr ? name : "", i);
    CParallel& worker = workers.emplace_back();
    if (worker.Setup(job, argument, threadName, i)) {
      ENGINE_LOG(0) << "CParallel::Setup - " << threadName << "\n";
    } else {
      ENGINE_LOG(0) << "Error: in CParallel::Setup - " << threadName << "\n";
    }
  }
}

bool CParallel::Setup(tJob job, void* argument, const char* threadName, int index) {
  tShared& s = *m_pShared;
  if (s.running.load(std::memory_order_acquire) || s.work.IsCreated()) return false;
  char name[64];
  std::snprintf(name, sizeof name, "parallel_semaphore_worktodo_%d", m_ID);
  bool created = s.work.Create(0, 1, name);
  std::snprintf(name, sizeof name, "parallel_semaphore_workdone_%d", m_ID);
  created = s.done.Create(0, 1, name) && created;
  s.job = job;
  s.argument = argument;
  s.index = index;
  s.wake = ProcessorsAvailable() > 1;
  const char* text = threadName != nullptr ? threadName : "";
  if (std::strlen(text) > kMaxThreadName) {
    ENGINE_LOG(0) << "Error: CParallel::Setup thread name too long: " << text << "\n";
  }
  s.running.store(true, std::memory_order_release);
  if (!created || !s.thread.Start(&CParallel::WorkerBody, &s, text, eOrmThreadPriorityNormal, -1000)) {
    s.running.store(false, std::memory_order_release);
    ENGINE_LOG(0) << "Error: CParallel::Setup thread start FAILED\n";
    return false;
  }
  return true;
}

void CParallel::WorkerBody(void* shared) {
  tShared& s = *static_cast<tShared*>(shared);
  s.alive.store(true, std::memory_order_release);
  for (;;) {
    // A job posted, or the stop: spin a while, then sleep until the stage wakes us.
    int expected = kPosted;
    SpinFor(s.wake, [&] {
      return s.state.load(std::memory_order_acquire) == kPosted || s.stop.load(std::memory_order_acquire);
    });
    if (s.stop.load(std::memory_order_acquire)) break;
    if (!s.state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) {
      // Announce the sleep before the last look, so a job posted meanwhile is either seen
      // here or wakes us (the stage posts, then looks at `sleeping`).
      s.sleeping.store(true, std::memory_order_seq_cst);
      if (s.state.load(std::memory_order_seq_cst) != kPosted && !s.stop.load(std::memory_order_seq_cst)) {
        if (s.work.WaitFor() != 0) break;  // the semaphore is gone: no job can come
      }
      s.sleeping.store(false, std::memory_order_relaxed);
      continue;
    }
    if (s.job != nullptr) {
      try {
        TimedJob(s);
      } catch (...) {
        // Nothing may leave a thread body: the stage raises it when the cycle ends.
        s.error = std::current_exception();
      }
    } else {
      ENGINE_LOG(0) << "Error: CParallel::FunctionWrapper m_fncPtr is NULL!!\n";
    }
    s.state.store(kDone, std::memory_order_seq_cst);
    if (s.stageWaiting.exchange(false, std::memory_order_seq_cst)) s.done.Release();
  }
  s.running.store(false, std::memory_order_release);
  // The thread layer marks the thread stopped once this body has returned; the owner
  // waits for that before it frees the worker.
}

bool CParallel::AwaitAlive() const {
  if (m_pShared->alive.load(std::memory_order_acquire)) return true;
  QX::IClock& clock = StartClock();
  const std::int64_t deadline = clock.NowMs() + g_StartTimeoutMs.load(std::memory_order_acquire);
  while (!m_pShared->alive.load(std::memory_order_acquire)) {
    if (clock.NowMs() >= deadline) return false;
    clock.SleepMs(1);
  }
  return true;
}

void CParallel::Process(std::list<CParallel>& workers) {
  // Every worker is checked before any is released, so a refused cycle leaves no job
  // running behind it.
  for (const CParallel& worker : workers) {
    if (!worker.m_pShared->running.load(std::memory_order_acquire)) {
      RAISE_ENGINE_ERROR("CParallel::Process: a worker has no running thread");
    }
    if (!worker.AwaitAlive()) {
      RAISE_ENGINE_ERROR("CParallel::Process: a worker thread did not start");
    }
  }
  // Post every job; wake a sleeping worker only where it can run beside this thread and
  // its job is long enough to repay the wake-up.
  for (CParallel& worker : workers) {
    tShared& s = *worker.m_pShared;
    s.state.store(kPosted, std::memory_order_seq_cst);
    const bool worth = s.jobNs.load(std::memory_order_relaxed) >= kWakeWorthNs;
    if (s.wake && worth && s.sleeping.load(std::memory_order_seq_cst)) s.work.Release();
  }
  // This thread runs the jobs no worker has taken yet, from the last one back, so the
  // workers that are awake find theirs at the front.
  std::exception_ptr first;
  for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
    tShared& s = *it->m_pShared;
    int expected = kPosted;
    if (!s.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) continue;
    if (s.job == nullptr) continue;
    try {
      TimedJob(s);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  bool waitFailed = false;
  for (CParallel& worker : workers) {
    tShared& s = *worker.m_pShared;
    if (s.state.load(std::memory_order_acquire) == kIdle) continue;  // run here
    SpinFor(s.wake, [&] { return s.state.load(std::memory_order_acquire) == kDone; });
    while (s.state.load(std::memory_order_seq_cst) != kDone) {
      s.stageWaiting.store(true, std::memory_order_seq_cst);
      if (s.state.load(std::memory_order_seq_cst) == kDone) break;
      if (s.done.WaitFor() != 0) {
        waitFailed = true;
        break;
      }
    }
    s.stageWaiting.store(false, std::memory_order_relaxed);
    if (waitFailed) continue;
    if (s.error && !first) first = s.error;
    s.error = nullptr;
    s.state.store(kIdle, std::memory_order_relaxed);
  }
  if (first) {
    ENGINE_LOG(0) << "Error: a CParallel job raised an error\n";
    std::rethrow_exception(first);
  }
  if (waitFailed) RAISE_ENGINE_ERROR("CParallel::Process: waiting for a worker failed");
}

bool CParallel::Stop() {
  m_pShared->stop.store(true, std::memory_order_release);
  m_pShared->work.Release();
  return true;
}

bool CParallel::IsRunning() const { return m_pShared->running.load(std::memory_order_acquire); }

int CParallel::GetIndex() const {
  return m_pShared->running.load(std::memory_order_acquire) ? m_pShared->index : -1;
}

const std::string& CParallel::GetThreadName() const { return m_pShared->thread.GetThreadName(); }

// ---- Area division -----------------------------------------------------------------------

CDivideCalc::CDivideCalc(int areaIndex, int nrAreas, int alignment)
    : m_AreaIndex(areaIndex), m_NrAreas(nrAreas), m_Alignment(alignment) {
  // Both divide every position; a count or index from the settings must not make them
  // divide by zero or name an area that is not there.
  if (nrAreas < 1 || areaIndex < 0 || areaIndex >= nrAreas) {
    RAISE_ENGINE_ERROR("Invalid area division");
  }
  if (m_Alignment <= 0) m_Alignment = -1;
}

void CDivideCalc::CalcStartEndPixel(int area, int lineLength, int& start, int& end) const {
  const int s = static_cast<int>(static_cast<std::int64_t>(area) * lineLength / m_NrAreas);
  const int width = lineLength / m_NrAreas;
  if (m_Alignment == -1) {
    start = s;
    end = s + width;
  } else {
    start = (s / m_Alignment) * m_Alignment;
    end = start + (width / m_Alignment) * m_Alignment;
  }
}

void CDivideCalc::SetStartEndPixel(int lineLength) {
  int start = 0;
  int end = 0;
  CalcStartEndPixel(m_AreaIndex, lineLength, start, end);
  if (m_AreaIndex > 0) {
    int previousStart = 0;
    CalcStartEndPixel(m_AreaIndex - 1, lineLength, previousStart, start);
  }
  if (end > lineLength || (m_AreaIndex == m_NrAreas - 1 && end < lineLength)) end = lineLength;
  m_StartPixel = start;
  m_EndPixel = end;
  ENGINE_LOG(2) << "CDivideCalc : m_AreaIndex: " << m_AreaIndex << ", m_NrAreas: " << m_NrAreas
                << ", m_StartPixel: " << m_StartPixel << ", m_EndPixel: " << m_EndPixel
                << ", m_Alignment: " << m_Alignment << "\n";
}
