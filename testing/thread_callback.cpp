#include "testing/thread_callback.h"

#include <thread>

namespace qx::testing {
namespace {
std::atomic<int> g_started{0};
}

void* StartStdThread(const char* /*name*/, int /*priority*/, unsigned int /*stackSize*/,
                     void (*entry)(void*), void* argument) {
  ++g_started;
  std::thread(entry, argument).detach();
  return nullptr;
}

int StartedThreadCount() { return g_started.load(); }

}  // namespace qx::testing
