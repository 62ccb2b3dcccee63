#include "runtime/port_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "runtime/port_sync.h"
#include "testing/heap_usage.h"
#include "testing/bounded_wait.h"
#include "testing/thread_callback.h"

namespace {

// What the host callback was handed, recorded on the thread that calls Start.
struct CallbackLog {
  int calls = 0;
  std::string name;
  int priority = -1;
  unsigned int stackSize = 0;
  void (*entry)(void*) = nullptr;
  void* record = nullptr;
};
CallbackLog g_callbacks;

// Records the call, then starts the thread as a host would.
void* RecordAndStart(const char* name, int priority, unsigned int stackSize, void (*entry)(void*),
                     void* record) {
  ++g_callbacks.calls;
  g_callbacks.name = name;
  g_callbacks.priority = priority;
  g_callbacks.stackSize = stackSize;
  return qx::testing::StartStdThread(name, priority, stackSize, entry, record);
}

// Records the call and starts nothing; the test runs the entry itself.
void* RecordOnly(const char* name, int priority, unsigned int stackSize, void (*entry)(void*),
                 void* record) {
  ++g_callbacks.calls;
  g_callbacks.name = name;
  g_callbacks.priority = priority;
  g_callbacks.stackSize = stackSize;
  g_callbacks.entry = entry;
  g_callbacks.record = record;
  return nullptr;
}

// Every wait on another thread ends by itself.
constexpr int kBoundMs = static_cast<int>(qx::testing::kWaitBound.count());

// The argument of the test bodies: the thread's system name and a gate to hold it.
struct Body {
  std::string systemName;
  CPortSemaphore started;
  CPortSemaphore proceed;
  bool hold = false;
  Body() {
    started.Create(0, 1, "");
    proceed.Create(0, 1, "");
  }
};

void RunBody(void* argument) {
  auto* body = static_cast<Body*>(argument);
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  body->systemName = name;
  body->started.Release();
  if (body->hold) {
    body->proceed.WaitFor(kBoundMs);
  }
}

void WaitUntilStopped(const CPortThread& thread) {
  EXPECT_TRUE(qx::testing::WaitUntil("the thread to end", [&] { return !thread.IsRunning(); }));
}

// The create-thread callback is process-wide: each test leaves it removed.
class PortThread : public ::testing::Test {
 protected:
  void SetUp() override { g_callbacks = CallbackLog{}; }
  void TearDown() override { CPortThread::SetCallBacks(nullptr); }
};

TEST_F(PortThread, StartsTheEntryOnANamedHostThread) {
  CPortThread::SetCallBacks(RecordAndStart);
  const struct {
    const char* name;
    const char* stored;
  } cases[] = {
      {"KR.KeepAlive", "KR.KeepAlive"},
      {"exactly15chars!", "exactly15chars!"},
      {"abcdefghijklmnopqrst", "abcdefghijklmn*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CPortThread thread;
    Body body;
    EXPECT_FALSE(thread.IsRunning());
    ASSERT_TRUE(thread.Start(RunBody, &body, c.name, eOrmThreadPriorityNormal, -1000));
    EXPECT_EQ(body.started.WaitFor(kBoundMs), 0);
    WaitUntilStopped(thread);
    EXPECT_EQ(thread.GetThreadName(), c.stored);
    EXPECT_EQ(body.systemName, c.stored);
    // The host gets the name as given, the priority, and the platform's stack size
    // instead of the one asked of Start.
    EXPECT_EQ(g_callbacks.name, c.name);
    EXPECT_EQ(g_callbacks.priority, 1);
    EXPECT_EQ(g_callbacks.stackSize, CPortThread::GetStackSize());
  }
  EXPECT_GT(CPortThread::GetStackSize(), 0u);
}

// The message goes to standard error: the host's standard output is the host's own.
TEST_F(PortThread, WithoutACallbackNothingStartsAndStandardErrorSaysSo) {
  CPortThread thread;
  Body body;
  const auto start = [&] {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(thread.Start(RunBody, &body, "Remaining", eOrmThreadPriorityNormal, -1000));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "No thread create callback available, no thread created\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  };
  start();
  EXPECT_FALSE(thread.IsRunning());

  // An installed callback is not used while the object is told not to use it.
  CPortThread::SetCallBacks(RecordAndStart);
  thread.UseCallBacksIfAvailable(false);
  start();
  EXPECT_EQ(g_callbacks.calls, 0);
  EXPECT_FALSE(thread.IsRunning());
}

TEST_F(PortThread, SecondStartWhileRunningIsRefused) {
  CPortThread::SetCallBacks(RecordAndStart);
  CPortThread thread;
  Body body;
  body.hold = true;
  ASSERT_TRUE(thread.Start(RunBody, &body, "SWS.Proc.1", eOrmThreadPriorityNormal, -1000));
  EXPECT_EQ(body.started.WaitFor(kBoundMs), 0);
  EXPECT_TRUE(thread.IsRunning());

  Body other;
  EXPECT_FALSE(thread.Start(RunBody, &other, "SWS.Proc.2", eOrmThreadPriorityNormal, -1000));
  EXPECT_EQ(g_callbacks.calls, 1);

  body.proceed.Release();
  WaitUntilStopped(thread);
  // Once the thread has ended the object starts again.
  Body again;
  ASSERT_TRUE(thread.Start(RunBody, &again, "SWS.Proc.3", eOrmThreadPriorityHigh, -1000));
  EXPECT_EQ(again.started.WaitFor(kBoundMs), 0);
  WaitUntilStopped(thread);
  EXPECT_EQ(g_callbacks.calls, 2);
  EXPECT_EQ(g_callbacks.priority, 0);
}

TEST_F(PortThread, RunsFromHandOverUntilTheBodyEndsOrIsMarkedStopped) {
  CPortThread::SetCallBacks(RecordOnly);
  char ownName[16] = {};
  pthread_getname_np(pthread_self(), ownName, sizeof ownName);
  CPortThread thread;
  Body body;

  // A body may mark the object stopped itself.
  ASSERT_TRUE(thread.Start(RunBody, &body, "KR.CombFile", eOrmThreadPriorityNormal, -1000));
  EXPECT_TRUE(thread.IsRunning());  // handed to the host, not yet run
  thread.SetThreadStopped();
  EXPECT_FALSE(thread.IsRunning());
  g_callbacks.entry(g_callbacks.record);  // the host's thread, run here; frees its record

  // Otherwise the wrapper marks it stopped when the body returns.
  ASSERT_TRUE(thread.Start(RunBody, &body, "KR.File2Raw", eOrmThreadPriorityNormal, -1000));
  EXPECT_TRUE(thread.IsRunning());
  g_callbacks.entry(g_callbacks.record);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(body.systemName, "KR.File2Raw");
  pthread_setname_np(pthread_self(), ownName);
}

// A body that says it is stopped lets its owner go at once (a data retriever does so): the
// ending thread then touches neither the destroyed owner nor a later start of another one.
TEST_F(PortThread, AnOwnerMayGoOnceItsBodyHasSaidItStopped) {
  CPortThread::SetCallBacks(RecordOnly);
  auto owner = std::make_unique<CPortThread>();
  Body body;
  ASSERT_TRUE(owner->Start(RunBody, &body, "KR.CombScan", eOrmThreadPriorityHigh, -1000));
  void* first = g_callbacks.record;
  owner->SetThreadStopped();  // what the body does last
  owner.reset();
  g_callbacks.entry(first);  // the wrapper's end, after the owner is gone (ASan)

  CPortThread thread;
  ASSERT_TRUE(thread.Start(RunBody, &body, "KR.Convert", eOrmThreadPriorityHigh, -1000));
  void* old = g_callbacks.record;
  thread.SetThreadStopped();
  ASSERT_TRUE(thread.Start(RunBody, &body, "KR.File2File", eOrmThreadPriorityHigh, -1000));
  void* current = g_callbacks.record;
  g_callbacks.entry(old);  // the earlier start ends late
  EXPECT_TRUE(thread.IsRunning()) << "an earlier start's end must not stop the current one";
  g_callbacks.entry(current);
  EXPECT_FALSE(thread.IsRunning());
}

// A body that still uses its own thread object, as the data retriever compares it with
// its record's: the name is read from the object.
struct OwnerUse {
  CPortThread* owner = nullptr;
  std::string name;
};

void UseOwner(void* argument) {
  auto* use = static_cast<OwnerUse*>(argument);
  if (use->owner != nullptr) use->name = use->owner->GetThreadName();
}

// An object given up while its thread runs lives until the body has returned and then
// goes (the address sanitizer sees a read of it freed early, and the heap count the bytes
// it would keep); one whose thread has ended, or marked itself stopped, goes at once.
// Each case runs twice and the second is counted: glibc's allocator counts a freed block
// it keeps in its per-thread cache as in use, so the first start in a process (run alone,
// or after tests that freed no block of those sizes) seemed to keep 32-160 bytes. The second
// reuses what the first freed, and a block that either start kept still shows.
TEST_F(PortThread, AnObjectGivenUpGoesWithItsThread) {
  CPortThread::SetCallBacks(RecordOnly);
  struct Case {
    const char* name;
    bool runBefore;   // the wrapper has run the body before the object is given up
    bool markStopped; // the body's own mark (its last use of the object) before it is given up
  } cases[] = {{"given up while it runs", false, false},
               {"given up after its thread ended", true, false},
               {"given up after the body said it stopped", false, true}};
  // The bytes one start of the case leaves on the heap.
  const auto left = [](const Case& c) -> std::int64_t {
    OwnerUse use;
    const std::size_t empty = qx::testing::HeapBytesInUse();
    use.owner = new CPortThread;
    if (!use.owner->Start(UseOwner, &use, "KR.CombScan", eOrmThreadPriorityHigh, 0)) {
      ADD_FAILURE() << "not started";
      delete use.owner;
      return 0;
    }
    void* record = g_callbacks.record;
    CPortThread* const thread = use.owner;
    if (c.runBefore) g_callbacks.entry(record);
    if (c.markStopped) {
      thread->SetThreadStopped();
      use.owner = nullptr;
    }
    CPortThread::DeleteWhenStopped(thread);
    if (!c.runBefore) g_callbacks.entry(record);
    EXPECT_EQ(use.name, c.markStopped ? "" : "KR.CombScan");
    return static_cast<std::int64_t>(qx::testing::HeapBytesInUse()) - static_cast<std::int64_t>(empty);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    left(c);
    // Nothing of the start is left: neither the object nor its start record.
    EXPECT_EQ(left(c), 0);
  }
}

}  // namespace
