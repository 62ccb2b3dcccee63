#pragma once

// The yardsticks of a pass a host runs once per received line: a memcpy of the line, and
// the fake scanner's optics model delivering a line of the same size. Each round runs the
// pass and the yardsticks in turn (qx::bench::InTurn), so neither meets only warm caches.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_clock.h"
#include "testing/calibration_optics_model.h"

namespace qx::bench {

class LineYardsticks {
 public:
  LineYardsticks(const std::vector<std::uint8_t>& line, qx::testing::CalibrationOpticsModel& model)
      : m_line(line), m_target(line.size()), m_model(model) {}

  // One round: `pass` (which times itself, so it can leave its set-up out) and the two
  // yardsticks, in turn.
  void Round(auto&& pass) {
    InTurn(m_peerFirst, pass, [&] {
      copies.push_back(WallMicroseconds([&] {
        std::memcpy(m_target.data(), m_line.data(), m_line.size());
        benchmark::DoNotOptimize(m_target.data());
        benchmark::ClobberMemory();
      }));
      qx::testing::Bytes delivered;
      delivery.push_back(WallMicroseconds([&] { delivered = m_model.Line(true); }));
      benchmark::DoNotOptimize(delivered.data());
    });
  }

  std::vector<double> copies, delivery;  // microseconds per round

 private:
  const std::vector<std::uint8_t>& m_line;
  std::vector<std::uint8_t> m_target;
  qx::testing::CalibrationOpticsModel& m_model;
  bool m_peerFirst = false;
};

}  // namespace qx::bench
