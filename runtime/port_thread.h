#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Passed through to the host's create-thread callback unchanged; what the values mean is
// the host's choice. Threads that feed on the device ask for the higher one.
enum tOrmThreadPriority : int {
  eOrmThreadPriorityHigh = 0,
  eOrmThreadPriorityNormal = 1,
};

// The host's create-thread callback: (thread name, priority, stack size in bytes, entry,
// argument). It must start a thread that runs entry(argument); its result is ignored.
using tCreateThreadCallback = void* (*)(const char* name, int priority, unsigned int stackSize,
                                        void (*entry)(void*), void* argument);

// A worker thread started only through the host's create-thread callback. Without the
// callback no thread starts. Destroying the object neither stops nor waits for its
// thread: the owner stops the thread first (a stop flag, then polling IsRunning).
class CPortThread {
 public:
  CPortThread() = default;
  CPortThread(const CPortThread&) = delete;
  CPortThread& operator=(const CPortThread&) = delete;

  // False when this object's thread still runs or no callback can start one.
  bool Start(void (*entry)(void*), void* argument, const char* name,
             tOrmThreadPriority priority, int stackSize);
  bool IsRunning() const;
  // Thread bodies call this when they finish.
  void SetThreadStopped();
  // Gives up an object its owner no longer keeps: deleted now when no thread of it runs,
  // else by its thread once the body has returned, so that the body may still use it and
  // its address is not taken by another object while the thread could compare with it.
  static void DeleteWhenStopped(CPortThread* thread);
  void UseCallBacksIfAvailable(bool use) { m_bUseCallBacks = use; }
  const std::string& GetThreadName() const { return m_strThreadName; }

  // Installs the create-thread callback for all objects (null removes it).
  static void SetCallBacks(tCreateThreadCallback callback);
  // The platform's default thread stack size in bytes.
  static unsigned int GetStackSize();
  // The body the host's new thread runs; takes ownership of the start record.
  static void WrapperFunctionStart(void* record);

 private:
  tOrmThreadPriority m_ePriority = eOrmThreadPriorityHigh;
  int m_iStackSize = 0;
  bool m_bUseCallBacks = true;
  bool m_bStartedByCallback = false;
  std::string m_strThreadName;
  // -1 while no thread runs, 1 while a thread started by this object runs, 2 while it
  // runs and deletes this object when it ends (DeleteWhenStopped). Each start
  // has its own state, shared with the thread's start record: once its body has said it
  // is stopped the owner may be destroyed or started again, and the ending thread marks
  // only its own start stopped. Written by that thread and read by others, hence atomic.
  std::shared_ptr<std::atomic<std::int64_t>> m_hThread = std::make_shared<std::atomic<std::int64_t>>(-1);

  // Installed by any host thread (an entry point's call) while the library's own threads
  // start theirs: read and written whole.
  static std::atomic<tCreateThreadCallback> m_fpCreateCb;
};
