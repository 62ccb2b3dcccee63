#pragma once

// The cached readers and writers of the automatic reader and writer: created with their
// default constructor on first need, then kept.

#include <memory>

namespace QX {

template <typename T>
T* Cached(std::unique_ptr<T>& slot) {
  if (!slot) slot = std::make_unique<T>();
  return slot.get();
}

}  // namespace QX
