#pragma once

namespace qx::testing {

// A host create-thread callback, as a host would install it: starts a detached
// std::thread that runs the entry with its argument. The signature matches the
// library's create-thread callback (name, priority, stack size, entry, argument).
void* StartStdThread(const char* name, int priority, unsigned int stackSize,
                     void (*entry)(void*), void* argument);

}  // namespace qx::testing
