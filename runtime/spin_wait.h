#pragma once

// A thread about to sleep on a condition variable until another thread has done its
// part may first watch for a few microseconds: when the other side is about to finish,
// a sleep and a wake-up would cost more than the wait itself. The watch is short so
// that on a busy machine a watching thread takes little processor time from the thread
// it waits for.

namespace QX {

// Rounds of the watch, each one pause instruction: a few microseconds.
inline constexpr int kSpinRounds = 256;

// True as soon as `ready()` is; false when it still is not after the watch.
template <typename Ready>
bool SpinUntil(Ready ready) {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
  }
  return ready();
}

}  // namespace QX
