#pragma once

// A lock-free ring for exactly one pushing and one popping thread. Each side keeps its
// own index and a cached copy of the other side's on a cache line of its own, and
// reads the other side's real index only when the cached one says the ring is full
// (or empty): a push or pop then usually touches no line the other thread writes.

#include <atomic>
#include <cstddef>

namespace QX {

template <typename T, std::size_t N>
class CSpscQueue {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the capacity is a power of two");

 public:
  // Producer side. A push onto a full ring is dropped and reported false.
  bool Push(const T& item) {
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    if (tail - m_headCache == N) {
      m_headCache = m_head.load(std::memory_order_acquire);
      if (tail - m_headCache == N) return false;
    }
    m_items[tail & (N - 1)] = item;
    m_tail.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer side. False when the ring is empty.
  bool Pop(T& item) {
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    if (head == m_tailCache) {
      m_tailCache = m_tail.load(std::memory_order_acquire);
      if (head == m_tailCache) return false;
    }
    item = m_items[head & (N - 1)];
    m_head.store(head + 1, std::memory_order_release);
    return true;
  }

  // A snapshot of both real indices, for either side deciding whether to wait.
  bool Empty() const {
    return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
  }

 private:
  alignas(64) std::atomic<std::size_t> m_head{0};  // next slot to pop
  std::size_t m_tailCache = 0;                     // consumer's copy of m_tail
  alignas(64) std::atomic<std::size_t> m_tail{0};  // next slot to push
  std::size_t m_headCache = 0;                     // producer's copy of m_head
  alignas(64) T m_items[N]{};
};

}  // namespace QX
