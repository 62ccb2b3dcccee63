// numpy as the peer of the calibration engines' per-column statistics: the same byte
// pattern our side fills, built in numpy and reduced along axis 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "testing/python_oracle.h"

namespace qx::bench {

// Byte i of row `row` of the shared pattern.
inline std::uint8_t PatternByte(int row, int i) {
  return static_cast<std::uint8_t>((row * 31 + i * 7 + (i >> 9)) & 0xFF);
}

// The shared pattern in numpy: row k's bytes over the int64 column indices `i`.
inline constexpr const char* kNumpyPatternRow = "((k * 31 + i * 7 + (i >> 9)) & 0xFF)";

// numpy's best time in microseconds over `repeats` for `reduction` (an expression of the
// uint8 array `a`, rows x bytes, e.g. "a.mean(axis=0)"), or -1 when numpy cannot run;
// `check` receives element 12345 of the result. `row` builds row k from the column
// indices i (a bench with bytes of its own passes their numpy twin). Timed by the wall
// clock, or by python's thread clock beside a side timed by ThreadSeconds.
inline double NumpyAxis0Microseconds(const char* reduction, int rows, int bytes, int repeats, double& check,
                                     const char* row = kNumpyPatternRow, bool threadTime = false) {
  const std::string clock = threadTime ? "time.thread_time()" : "time.perf_counter()";
  const std::string script = std::string(
                                 "import sys, time, numpy as np\n"
                                 "e, n, r = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])\n"
                                 "i = np.arange(n, dtype=np.int64)\n"
                                 "a = np.stack([(") +
                             row +
                             std::string(").astype(np.uint8) for k in range(e)])\n"
                                 "best = 1e30\n"
                                 "for _ in range(r):\n"
                                 "    t = ") +
                             clock + "; s = " + reduction + "; best = min(best, " + clock + " - t)\n"
                             "print(best * 1e6, float(s[12345]))\n";
  bool ok = false;
  const std::string out =
      qx::testing::RunPython(script, {std::to_string(rows), std::to_string(bytes), std::to_string(repeats)}, ok);
  if (!ok) return -1.0;
  double us = -1.0;
  if (std::sscanf(out.c_str(), "%lf %lf", &us, &check) != 2) return -1.0;
  return us;
}

}  // namespace qx::bench
