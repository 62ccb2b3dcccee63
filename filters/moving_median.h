#pragma once

// A running median of odd window 2 x radius + 1 over a sequence, the sequence extended
// at both ends by its end samples or by a fill value. The window is kept sorted in a
// vector of fixed size: a step is two bisections and two shifts, and nothing is
// allocated after the start. The output may be the input itself: output i is written
// only after input i + radius has been read.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace QX::MovingMedian {

enum EdgeType : std::int32_t {
  eEdgeNearest = 0,  // the nearest end sample
  eEdgeFill = 1,     // every other value: the caller's fill value
};

// One step: the oldest value of the window leaves the sorted pool, `value` enters it and
// takes the oldest value's place in the history.
template <class T>
void UpdatePoolAndHistory(std::vector<T>& pool, std::vector<T>& history, std::int32_t& position, T value) {
  const T old = history[static_cast<std::size_t>(position)];
  pool.erase(std::lower_bound(pool.begin(), pool.end(), old));
  pool.insert(std::lower_bound(pool.begin(), pool.end(), value), value);
  history[static_cast<std::size_t>(position)] = value;
  position = (position + 1) % static_cast<std::int32_t>(history.size());
}

// Writes to out[0 .. n - 1] the median of in[i - radius .. i + radius] with positions
// outside 0 .. n - 1 replaced by the fill (edge 0: in[0] before, in[n - 1] after).
// std::runtime_error when n <= 2 x radius or radius < 0; nothing is written then.
template <class InputIt, class OutputIt, class T>
void Apply_n(InputIt in, std::int32_t n, OutputIt out, std::int32_t radius, EdgeType edge, T value) {
  if (radius < 0 || std::int64_t{n} <= 2 * std::int64_t{radius}) {
    throw std::runtime_error("Mismatch between input iterator and median diameter.");
  }
  const std::size_t d = 2 * static_cast<std::size_t>(radius) + 1;
  T fill = edge != eEdgeNearest ? value : static_cast<T>(in[0]);
  std::vector<T> pool(d, fill);
  std::vector<T> history(d, fill);
  std::int32_t position = 0;
  for (std::int32_t i = 0; i < radius; ++i) {
    UpdatePoolAndHistory(pool, history, position, static_cast<T>(in[i]));
  }
  for (std::int32_t i = radius; i < n; ++i) {
    UpdatePoolAndHistory(pool, history, position, static_cast<T>(in[i]));
    out[i - radius] = pool[static_cast<std::size_t>(radius)];
  }
  if (edge == eEdgeNearest) fill = static_cast<T>(in[n - 1]);
  for (std::int32_t i = n - radius; i < n; ++i) {
    UpdatePoolAndHistory(pool, history, position, fill);
    out[i] = pool[static_cast<std::size_t>(radius)];
  }
}

}  // namespace QX::MovingMedian
