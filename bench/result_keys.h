#pragma once

// Result keys as calibration tasks write them, for the benchmarks of the result file.

#include <string>
#include <vector>

namespace qx::bench {

struct ResultEntry {
  std::string key;
  std::string value;
};

// `count` keys: a resolution prefix, a camera and a measurement, with a number each.
inline std::vector<ResultEntry> ResultKeys(int count) {
  std::vector<ResultEntry> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back({std::to_string(150 * (1 + i % 4)) + "DPI_Camera" + static_cast<char>('A' + i % 8) + "_Gain" +
                           std::to_string(i),
                       std::to_string(1000 + 37 * i)});
  }
  return entries;
}

}  // namespace qx::bench
