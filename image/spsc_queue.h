#pragma once

// A lock-free ring for exactly one pushing and one popping thread. Each side keeps its
// own index and a cached copy of the other side's on a cache line of its own, and
// reads the other side's real index only when the cached one says the ring is full
// (or empty): a push or pop then usually touches no line the other thread writes.
// The capacity, a power of two, is set while no thread uses the ring.

#include <atomic>
#include <cstddef>
#include <memory>

namespace QX {

template <typename T>
class CSpscQueue {
 public:
  // Empties the ring and gives it room for `capacity` items (a power of two, at least
  // 1); only while neither side uses it.
  void SetCapacity(std::size_t capacity) {
    m_items = std::make_unique<T[]>(capacity);
    m_mask = capacity - 1;
    m_head.store(0, std::memory_order_relaxed);
    m_tail.store(0, std::memory_order_relaxed);
    m_tailCache = 0;
    m_headCache = 0;
  }
  std::size_t Capacity() const { return m_items == nullptr ? 0 : m_mask + 1; }

  // Producer side. A push onto a full ring is dropped and reported false.
  bool Push(const T& item) {
    if (m_items == nullptr) return false;
    const std::size_t tail = m_tail.load(std::memory_order_relaxed);
    if (tail - m_headCache > m_mask) {
      m_headCache = m_head.load(std::memory_order_acquire);
      if (tail - m_headCache > m_mask) return false;
    }
    m_items[tail & m_mask] = item;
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
    item = m_items[head & m_mask];
    m_head.store(head + 1, std::memory_order_release);
    return true;
  }

  // A snapshot of both real indices, for either side deciding whether to wait.
  bool Empty() const {
    return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
  }

  // A snapshot of the items queued, for either side.
  std::size_t Size() const {
    const std::size_t head = m_head.load(std::memory_order_acquire);
    return m_tail.load(std::memory_order_acquire) - head;
  }

 private:
  alignas(64) std::atomic<std::size_t> m_head{0};  // next slot to pop
  std::size_t m_tailCache = 0;                     // consumer's copy of m_tail
  alignas(64) std::atomic<std::size_t> m_tail{0};  // next slot to push
  std::size_t m_headCache = 0;                     // producer's copy of m_head
  alignas(64) std::unique_ptr<T[]> m_items;
  std::size_t m_mask = 0;
};

}  // namespace QX
