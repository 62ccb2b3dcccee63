#pragma once

// The models the simulated scanner serves (31 of them), for the tests and benchmarks that
// run every one.

#include <vector>

namespace qx::testing {

inline std::vector<int> SimulatedModels() {
  std::vector<int> models;
  for (int m = 1; m <= 18; ++m) models.push_back(m);
  for (int m = 23; m <= 30; ++m) models.push_back(m);
  for (int m : {33, 34, 35, 37, 38}) models.push_back(m);
  return models;
}

}  // namespace qx::testing
