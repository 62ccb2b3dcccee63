#pragma once

#include <cstddef>
#include <string>

namespace qx::testing {

// A colour profile of `size` bytes (at least 132) that readers which check profiles
// accept: a version 2 display profile in `colorSpace` ("RGB " or "GRAY") with an XYZ
// connection space and an empty tag table, followed by patterned filler bytes.
std::string MakeIccProfile(std::size_t size, const char* colorSpace = "RGB ");

}  // namespace qx::testing
