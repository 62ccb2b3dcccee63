#pragma once

// Processor time of the calling thread (user and system, so file writes count), which
// the other processes of a busy machine do not inflate, and the time a piece of work
// takes by it.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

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

// Wall-clock microseconds a piece of work takes: for work that waits on a peer (a fake
// scanner's thread, a file system), where the calling thread's processor time says little.
inline double WallMicroseconds(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Runs `ours` and `peer` in turn, the side that went second going first next time
// (`peerFirst` carries the turn between rounds), so neither side always meets a warm or a
// cold cache.
inline void InTurn(bool& peerFirst, auto&& ours, auto&& peer) {
  if (peerFirst) {
    peer();
    ours();
  } else {
    ours();
    peer();
  }
  peerFirst = !peerFirst;
}

// The middle sample (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

}  // namespace qx::bench
