#include "runtime/port_thread.h"

#include <pthread.h>

#include <cstdio>
#include <string>

std::atomic<tCreateThreadCallback> CPortThread::m_fpCreateCb{nullptr};

namespace {

// The system keeps thread names of at most 15 characters; a longer name is stored as its
// first 14 characters and "*" so the cut shows.
constexpr std::size_t kMaxThreadName = 15;

// Handed to the host's new thread, which frees it. It carries its own copy of the name,
// so the new thread never reads the owner while the owner is started again.
struct StartRecord {
  void (*entry)(void*);
  void* argument;
  std::shared_ptr<std::atomic<std::int64_t>> running;
  std::string name;
  CPortThread* owner;
};

// The states of a start (CPortThread::m_hThread).
constexpr std::int64_t kStopped = -1;
constexpr std::int64_t kRunning = 1;
constexpr std::int64_t kRunningOwnerGone = 2;

}  // namespace

bool CPortThread::Start(void (*entry)(void*), void* argument, const char* name,
                        tOrmThreadPriority priority, int stackSize) {
  m_strThreadName = name != nullptr ? name : "";
  if (m_strThreadName.size() > kMaxThreadName) {
    m_strThreadName = m_strThreadName.substr(0, kMaxThreadName - 1) + "*";
  }
  m_ePriority = priority;
  m_iStackSize = stackSize;

  if (IsRunning()) {
    return false;
  }
  const tCreateThreadCallback create = m_fpCreateCb.load();
  if (!m_bUseCallBacks || create == nullptr) {
    // The host's standard output is the host's own: the library reports on standard error.
    std::fputs("No thread create callback available, no thread created\n", stderr);
    return false;
  }

  m_bStartedByCallback = true;
  m_hThread = std::make_shared<std::atomic<std::int64_t>>(kRunning);
  auto* record = new StartRecord{entry, argument, m_hThread, m_strThreadName, this};
  // The stack size asked of Start is not passed on: the host gets the platform default.
  create(name != nullptr ? name : "", static_cast<int>(priority), GetStackSize(),
         &CPortThread::WrapperFunctionStart, record);
  return true;
}

bool CPortThread::IsRunning() const { return m_hThread->load() != kStopped; }

void CPortThread::SetThreadStopped() {
  // An object given up meanwhile is deleted by the start wrapper, after the body.
  std::int64_t running = kRunning;
  m_hThread->compare_exchange_strong(running, kStopped);
}

void CPortThread::DeleteWhenStopped(CPortThread* thread) {
  if (thread == nullptr) return;
  // Either the thread still runs and takes the object over, or it has ended (or never
  // ran) and the object goes now: the exchange decides it once, against the wrapper's.
  std::int64_t running = kRunning;
  if (thread->m_hThread->compare_exchange_strong(running, kRunningOwnerGone)) return;
  delete thread;
}

void CPortThread::SetCallBacks(tCreateThreadCallback callback) { m_fpCreateCb.store(callback); }

unsigned int CPortThread::GetStackSize() {
  pthread_attr_t attributes;
  std::size_t size = 0;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return static_cast<unsigned int>(size);
}

void CPortThread::WrapperFunctionStart(void* record) {
  auto* start = static_cast<StartRecord*>(record);
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->entry(start->argument);
  // The body may have marked its start stopped already, after which the owner may be gone
  // or running another thread: only this start's own state is touched, and the owner only
  // when it was handed to this thread.
  if (start->running->exchange(kStopped) == kRunningOwnerGone) delete start->owner;
  delete start;
}
