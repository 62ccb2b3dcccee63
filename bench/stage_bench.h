#pragma once

// Measuring one stage of the raw-line chain on the calling thread beside memcpy of the
// same line: the stage writes into one warm output block; each round times `lines` passes
// of the stage over the line, then as many copies of it into a block of its own, for
// `rounds` rounds. The counters are the best MB/s of each side (input bytes per second)
// under "<name>_MB/s" and "memcpy_MB/s", and "ratio", ours / memcpy of the best times.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "pipeline/calculation.h"
#include "testing/exact_buffer_unit.h"

namespace qx::bench {

// The stage's successor: one warm output block of a line, handed out for every line,
// nothing done with what is written there but counting the lines and their codes.
class CLineBlockUnit : public qx::testing::CExactBufferUnit {
 public:
  explicit CLineBlockUnit(int bytes) : CExactBufferUnit(bytes) {}
  unsigned char Last() const { return Block().back(); }
  long long Lines() const { return m_lines; }
  bool Clean() const { return m_clean; }

 protected:
  void Submitted(const tBuffer& b) override {
    if (b.lNrUsed > 0) ++m_lines;
    m_clean = m_clean && b.ErrVal == 0 && b.ReturnVal == 0;
  }

 private:
  long long m_lines = 0;
  bool m_clean = true;
};

// `stage` is set up for lines of line.size() bytes and writes into `sink`, counted from 0.
inline void StageBesideMemcpy(benchmark::State& state, const std::string& name, CCalculation& stage,
                              const CLineBlockUnit& sink, std::vector<unsigned char>& line, int lines, int rounds) {
  std::vector<unsigned char> out(line.size());
  tBuffer in;
  in.pData = line.data();
  in.lBufferSize = static_cast<int>(line.size());
  in.lNrUsed = static_cast<int>(line.size());
  double best = 1e9, bestPeer = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      best = std::min(best, Seconds([&] {
        for (int n = 0; n < lines; ++n) stage.Process(&in);
      }));
      benchmark::DoNotOptimize(sink.Last());
      bestPeer = std::min(bestPeer, Seconds([&] {
        for (int n = 0; n < lines; ++n) {
          std::memcpy(out.data(), line.data(), line.size());
          benchmark::ClobberMemory();
        }
      }));
      benchmark::DoNotOptimize(out.back());
    }
  }
  // Every line passed came out, none with an error code.
  const long long passed = static_cast<long long>(lines) * rounds * static_cast<long long>(state.iterations());
  if (!sink.Clean() || sink.Lines() != passed) {
    state.SkipWithError("the stage did not hand every line on, or handed on an error");
    return;
  }
  const double megabytes = static_cast<double>(line.size()) * lines / 1e6;
  state.counters[name + "_MB/s"] = megabytes / best;
  state.counters["memcpy_MB/s"] = megabytes / bestPeer;
  state.counters["ratio"] = bestPeer / best;
}

}  // namespace qx::bench
