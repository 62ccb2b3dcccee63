#pragma once

#include <cstdint>

#include <pthread.h>
#include <semaphore.h>

// A recursive mutex: the owning thread may Enter again and must Leave as often. Failures
// of the system calls are printed on standard output and not returned.
class CPortCritSection {
 public:
  CPortCritSection();
  ~CPortCritSection();
  CPortCritSection(const CPortCritSection&) = delete;
  CPortCritSection& operator=(const CPortCritSection&) = delete;

  void Init();
  void Enter();
  // Enters only when no other thread holds the section; true when entered.
  bool TryEnter();
  // Waits (blocked, not spinning) up to ms milliseconds for the section; true when entered.
  bool TryEnterFor(std::int64_t ms);
  void Leave();
  void Delete();

 private:
  pthread_mutex_t m_Mutex;
  pthread_mutexattr_t m_MutexAttr;
  bool m_bInitialised = false;  // guards against destroying the mutex twice
};

// A counting semaphore private to the process. The name only labels it.
class CPortSemaphore {
 public:
  // WaitFor(milliseconds) when the time ran out (neither 0 nor -1).
  static constexpr int eWaitTimeout = 258;

  CPortSemaphore();
  ~CPortSemaphore();
  CPortSemaphore(const CPortSemaphore&) = delete;
  CPortSemaphore& operator=(const CPortSemaphore&) = delete;

  // Count starts at initial; the maximum is recorded, not enforced. The object counts as
  // created afterwards even when the system refused (its waits then report -1); the result
  // says whether the semaphore really exists.
  bool Create(int initial, int maximum, const char* name);
  // 0 when the semaphore was taken, -1 when the wait failed.
  int WaitFor();
  // 0 when taken, -1 when the wait failed, eWaitTimeout when the time ran out.
  int WaitFor(int milliseconds);
  // Adds one; 0 or -1.
  int Release();
  // True when the semaphore was destroyed (or none existed); clears the object.
  bool Close();
  bool IsCreated() const { return m_bCreated; }
  const char* GetName() const { return m_szName; }

 private:
  int m_iMaxCount = 0;
  int m_iInitCount = 0;
  char m_szName[512] = {};
  bool m_bCreated = false;
  sem_t m_Semaphore;
  bool m_bInitialised = false;  // the system semaphore exists (Create may have failed)
};

// The guard of special-flash and raw-file access. Lock always succeeds at once and
// excludes no other caller: each Lock makes its own private semaphore.
class CNamedSemaphoreProtection {
 public:
  // The name is the caller's text and must outlive the object; the time-out (ms) is kept.
  CNamedSemaphoreProtection(const char* name, unsigned int timeoutMs);
  ~CNamedSemaphoreProtection();
  CNamedSemaphoreProtection(const CNamedSemaphoreProtection&) = delete;
  CNamedSemaphoreProtection& operator=(const CNamedSemaphoreProtection&) = delete;

  bool Lock();
  void Unlock();

 private:
  CPortSemaphore* m_pSemaphore = nullptr;
  const char* m_pszName;
  unsigned int m_uiTimeout;
};
