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
};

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
  m_hThread = std::make_shared<std::atomic<std::int64_t>>(1);
  auto* record = new StartRecord{entry, argument, m_hThread, m_strThreadName};
  // The stack size asked of Start is not passed on: the host gets the platform default.
  create(name != nullptr ? name : "", static_cast<int>(priority), GetStackSize(),
         &CPortThread::WrapperFunctionStart, record);
  return true;
}

bool CPortThread::IsRunning() const { return m_hThread->load() != -1; }

void CPortThread::SetThreadStopped() { m_hThread->store(-1); }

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
  // or running another thread: only this start's own state is touched.
  start->running->store(-1);
  delete start;
}
