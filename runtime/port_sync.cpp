#include "runtime/port_sync.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "runtime/port_functions.h"

CPortCritSection::CPortCritSection() { Init(); }

CPortCritSection::~CPortCritSection() { Delete(); }

void CPortCritSection::Init() {
  if (m_bInitialised) {
    Delete();
  }
  int rc = pthread_mutexattr_init(&m_MutexAttr);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_mutexattr_init failed : %d\n", rc);
  }
  rc = pthread_mutexattr_settype(&m_MutexAttr, PTHREAD_MUTEX_RECURSIVE);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_mutexattr_settype failed : %d\n", rc);
  }
  rc = pthread_mutex_init(&m_Mutex, &m_MutexAttr);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_mutex_init failed : %d\n", rc);
  }
  m_bInitialised = true;
}

void CPortCritSection::Enter() {
  const int rc = pthread_mutex_lock(&m_Mutex);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_mutex_lock failed : %d\n", rc);
  }
}

bool CPortCritSection::TryEnter() { return pthread_mutex_trylock(&m_Mutex) == 0; }

bool CPortCritSection::TryEnterFor(std::int64_t ms) {
  // The wait's end is on the real-time clock, as pthread_mutex_timedlock takes it; a date
  // change only moves this one bound, which callers take as a step, not as a limit.
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  ms = std::max<std::int64_t>(ms, 0);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  return pthread_mutex_timedlock(&m_Mutex, &until) == 0;
}

void CPortCritSection::Leave() {
  const int rc = pthread_mutex_unlock(&m_Mutex);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_mutex_unlock failed : %d\n", rc);
  }
}

void CPortCritSection::Delete() {
  if (!m_bInitialised) {
    return;
  }
  m_bInitialised = false;
  const int rc = pthread_mutex_destroy(&m_Mutex);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_mutex_destroy failed : %d\n", rc);
  }
  pthread_mutexattr_destroy(&m_MutexAttr);
}

CPortSemaphore::CPortSemaphore() = default;

CPortSemaphore::~CPortSemaphore() { Close(); }

bool CPortSemaphore::Create(int initial, int maximum, const char* name) {
  if (m_bCreated) {
    Close();
  }
  m_iInitCount = initial;
  m_iMaxCount = maximum;
  if (name != nullptr && name[0] != '\0') {
    sprintf_s(m_szName, sizeof m_szName, "%s_%d", name, static_cast<int>(::getpid()));
  }
  // Made at the maximum, then taken down to the initial count. The takes never block,
  // so an initial count below 0 leaves the count at 0 instead of hanging.
  m_bInitialised = maximum >= 0 && sem_init(&m_Semaphore, 0, static_cast<unsigned int>(maximum)) == 0;
  if (m_bInitialised) {
    for (long i = 0; i < static_cast<long>(maximum) - initial; ++i) {
      if (sem_trywait(&m_Semaphore) != 0) {
        break;
      }
    }
  }
  m_bCreated = true;
  return m_bInitialised;
}

int CPortSemaphore::WaitFor() {
  if (!m_bInitialised) {
    return -1;
  }
  int rc;
  do {
    rc = sem_wait(&m_Semaphore);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int CPortSemaphore::WaitFor(int milliseconds) {
  if (!m_bInitialised) {
    return -1;
  }
  // sem_timedwait takes a wall-clock deadline; it is the wait that race checkers and
  // every C library know (the monotonic variant is not seen by the thread sanitizer).
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const long wait = milliseconds > 0 ? milliseconds : 0;
  deadline.tv_sec += wait / 1000;
  deadline.tv_nsec += (wait % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    rc = sem_timedwait(&m_Semaphore, &deadline);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    return 0;
  }
  return errno == ETIMEDOUT ? eWaitTimeout : -1;
}

int CPortSemaphore::Release() {
  if (!m_bInitialised) {
    return -1;
  }
  return sem_post(&m_Semaphore) == 0 ? 0 : -1;
}

bool CPortSemaphore::Close() {
  bool destroyed = true;
  if (m_bInitialised) {
    const int rc = sem_destroy(&m_Semaphore);
    if (rc != 0) {
      std::fprintf(stderr, "sem_destroy, rc: %d, EBUSY: %d\n", rc, EBUSY);
      destroyed = false;
    }
    m_bInitialised = false;
  }
  m_bCreated = false;
  m_iInitCount = 0;
  m_iMaxCount = 0;
  m_szName[0] = '\0';
  return destroyed;
}

CNamedSemaphoreProtection::CNamedSemaphoreProtection(const char* name, unsigned int timeoutMs)
    : m_pszName(name), m_uiTimeout(timeoutMs) {}

CNamedSemaphoreProtection::~CNamedSemaphoreProtection() { Unlock(); }

bool CNamedSemaphoreProtection::Lock() {
  // A second Lock keeps the semaphore already held rather than leaking it.
  if (m_pSemaphore == nullptr) {
    m_pSemaphore = new CPortSemaphore();
    m_pSemaphore->Create(0, 1, m_pszName);
  }
  return true;
}

void CNamedSemaphoreProtection::Unlock() {
  if (m_pSemaphore == nullptr) {
    return;
  }
  m_pSemaphore->Release();
  m_pSemaphore->Close();
  delete m_pSemaphore;
  m_pSemaphore = nullptr;
}
