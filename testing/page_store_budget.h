#pragma once

#include <cstdint>

#include "image/store/image_data_storage.h"

namespace qx::testing {

// Makes the page store compute its memory budgets from `totalBytes` instead of the
// machine's memory while the object lives, so that small pages can be made to overflow
// their budget. Pages opened while it lives keep their budget.
class ScopedPageStoreTotalMemory {
 public:
  explicit ScopedPageStoreTotalMemory(std::uint64_t totalBytes) { QX::SetPageStoreTotalMemory(totalBytes); }
  ~ScopedPageStoreTotalMemory() { QX::SetPageStoreTotalMemory(0); }
  ScopedPageStoreTotalMemory(const ScopedPageStoreTotalMemory&) = delete;
  ScopedPageStoreTotalMemory& operator=(const ScopedPageStoreTotalMemory&) = delete;
};

}  // namespace qx::testing
