/*
 * Runs the entry on a detached std::thread, ignoring name, priority and stack size, and returns
 * null.
 */
#include "testing/thread_callback.h"

#include <thread>

namespace qx::testing {

void* StartStdThread(const char* /*name*/, int /*priority*/, unsigned int /*stackSize*/,
                     void (*entry)(void*), void* argument) {
  std::thread(entry, argument).detach();
  return nullptr;
}

}  // namespace qx::testing
