#pragma once

// The ring between a main-brand driver's read thread (the one producer) and the driver
// itself (the one consumer). Elements are allocated when the ring is built and reused
// page after page; the two shared pointers are atomics with sequentially consistent
// stores, and the producer writes an element whole before it publishes it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace QX {

struct ScanDataElem {
  ScanDataElem() = default;
  // A data area of `size` bytes aligned to 16, not cleared.
  explicit ScanDataElem(int size);
  ScanDataElem(const ScanDataElem&) = delete;
  ScanDataElem& operator=(const ScanDataElem&) = delete;

  void Reset() {
    filled = 0;
    result = 0;
  }

  bool allocated = false;
  ScanDataElem* next = nullptr;  // not owned
  std::uint8_t* data = nullptr;
  std::int32_t filled = 0;  // bytes received into data
  std::int32_t result = 0;  // code of the read that ended the stream; 0 while data flow
  std::unique_ptr<std::uint8_t[]> raw;
};

class CLockFreeScanDataQueue {
 public:
  CLockFreeScanDataQueue() = default;
  ~CLockFreeScanDataQueue() { Cleanup(); }
  CLockFreeScanDataQueue(const CLockFreeScanDataQueue&) = delete;
  CLockFreeScanDataQueue& operator=(const CLockFreeScanDataQueue&) = delete;

  // Builds a ring of `count` elements of `size` bytes, or only resets it when both are
  // unchanged. At most count - 1 elements hold unread data; a ring of one element or
  // none is always full. Only while no producer runs.
  void SetSize(int count, int size);

  // Producer: the element to fill, or null when the ring is full; then publish it.
  ScanDataElem* BeginProduce();
  void EndProduce();
  // Consumer: the oldest published element, or null when the ring is empty; then hand
  // it back.
  ScanDataElem* BeginConsume();
  void EndConsume();

  void Cleanup();

  int Count() const { return m_iCount; }
  int ElementSize() const { return m_iSize; }

 private:
  ScanDataElem* m_pProduce = nullptr;  // producer only
  std::atomic<ScanDataElem*> m_pConsumed{nullptr};
  std::atomic<ScanDataElem*> m_pProduced{nullptr};
  ScanDataElem* m_pFirstProduce = nullptr;
  ScanDataElem* m_pFirstProduced = nullptr;
  int m_iCount = 0;
  int m_iSize = 0;
};

}  // namespace QX
