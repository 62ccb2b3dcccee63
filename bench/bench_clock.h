#pragma once

// Processor time of the calling thread (user and system, so file writes count), which
// the other processes of a busy machine do not inflate, and the time a piece of work
// takes by it.

#include <ctime>

namespace qx::bench {

inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor time of the whole process: a peer's worker threads (libvips runs one even
// with a concurrency of 1) count as well as the calling thread.
inline double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double Seconds(auto&& work) {
  const double start = ThreadSeconds();
  work();
  return ThreadSeconds() - start;
}

}  // namespace qx::bench
