#pragma once

// A lock-free ring for exactly one pushing and one popping thread. The two indices sit
// on cache lines of their own so that the threads do not fight over one line.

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
    if (tail - m_head.load(std::memory_order_acquire) == N) return false;
    m_items[tail & (N - 1)] = item;
    m_tail.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer side. False when the ring is empty.
  bool Pop(T& item) {
    const std::size_t head = m_head.load(std::memory_order_relaxed);
    if (head == m_tail.load(std::memory_order_acquire)) return false;
    item = m_items[head & (N - 1)];
    m_head.store(head + 1, std::memory_order_release);
    return true;
  }

  // A snapshot; exact when called by either end while the other is idle.
  bool Empty() const {
    return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
  }

 private:
  alignas(64) std::atomic<std::size_t> m_head{0};  // next slot to pop
  alignas(64) std::atomic<std::size_t> m_tail{0};  // next slot to push
  alignas(64) T m_items[N]{};
};

}  // namespace QX
