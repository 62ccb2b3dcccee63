#pragma once

// The contract every filter stage passes, run through a scripted source and a capture
// receiver: a refused header opens nothing downstream, repeated Flush sends nothing
// twice, a downstream failure comes back unchanged, a missing downstream buffer is
// 1035, an exception downstream becomes a filter code instead of leaving the stage,
// and a stage serves page after page alike.
//
// A stage's test file registers its cases:
//   INSTANTIATE_TEST_SUITE_P(Mirror, FilterContract, ::testing::Values(MirrorCase()));

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "image/filter.h"
#include "image/image_transfer.h"

namespace qx::testing {

struct FilterContractCase {
  std::string name;
  // A fresh stage with the options of the case set.
  std::function<std::unique_ptr<QX::CFilter>()> make;
  // A page the stage accepts, played with `lines` lines (at least 2); the stage must
  // send at least one line for it.
  QX::ImageTransferHeader page;
  int lines = 0;
  // A page the stage refuses at OpenPage, and the filter-table row it answers.
  QX::ImageTransferHeader refused;
  int refusedRow = 0;
};

inline std::ostream& operator<<(std::ostream& out, const FilterContractCase& c) { return out << c.name; }

class FilterContract : public ::testing::TestWithParam<FilterContractCase> {};

// Names the instantiated cases after their `name`.
inline std::string FilterContractName(const ::testing::TestParamInfo<FilterContractCase>& info) {
  return info.param.name;
}

}  // namespace qx::testing
