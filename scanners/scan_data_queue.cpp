#include "scanners/scan_data_queue.h"

#include <new>
#include <stdexcept>

namespace QX {

ScanDataElem::ScanDataElem(int size) {
  if (size < 0) return;
  const std::size_t bytes = static_cast<std::size_t>(size) + 15;
  // Left as it comes: the reader writes an area before it publishes it and the driver
  // reads only the bytes received, so a ring of 50 MiB costs only what a page touches.
  raw.reset(new (std::nothrow) std::uint8_t[bytes]);
  if (!raw) return;
  const auto address = reinterpret_cast<std::uintptr_t>(raw.get());
  data = raw.get() + ((16 - address % 16) % 16);
  allocated = true;
  Reset();
}

void CLockFreeScanDataQueue::SetSize(int count, int size) {
  if (m_pProduce != nullptr && count == m_iCount && size == m_iSize) {
    m_pProduce = m_pFirstProduce;
    m_pConsumed.store(m_pFirstProduced);
    m_pProduced.store(m_pFirstProduced);
    ScanDataElem* e = m_pProduce;
    do {
      e->Reset();
      e = e->next;
    } while (e != m_pProduce);
    return;
  }
  Cleanup();
  m_iCount = count;
  m_iSize = size;
  // Elements are chained as they are made, so a failure part-way leaves a ring that
  // Cleanup can walk.
  auto make = [&]() {
    auto* e = new ScanDataElem(size);
    if (!e->allocated) {
      delete e;
      throw std::runtime_error("Out of memory");
    }
    return e;
  };
  ScanDataElem* first = make();
  first->next = first;
  m_pProduced.store(first);
  m_pConsumed.store(first);
  m_pProduce = first;
  try {
    for (int i = 1; i < count; ++i) {
      ScanDataElem* e = make();
      e->next = m_pProduce;
      first->next = e;  // keeps the cycle closed while it grows
      m_pProduce = e;
    }
  } catch (...) {
    Cleanup();
    m_iCount = 0;
    m_iSize = 0;
    throw;
  }
  first->next = m_pProduce;
  m_pFirstProduce = m_pProduce;
  m_pFirstProduced = first;
}

ScanDataElem* CLockFreeScanDataQueue::BeginProduce() {
  if (m_pProduce == nullptr || m_pProduce == m_pConsumed.load()) return nullptr;
  return m_pProduce;
}

void CLockFreeScanDataQueue::EndProduce() {
  m_pProduced.store(m_pProduce);
  m_pProduce = m_pProduce->next;
}

ScanDataElem* CLockFreeScanDataQueue::BeginConsume() {
  ScanDataElem* consumed = m_pConsumed.load();
  if (consumed == nullptr || consumed == m_pProduced.load()) return nullptr;
  return consumed->next;
}

void CLockFreeScanDataQueue::EndConsume() { m_pConsumed.store(m_pConsumed.load()->next); }

void CLockFreeScanDataQueue::Cleanup() {
  if (m_pProduce == nullptr) return;
  ScanDataElem* start = m_pProduce;
  ScanDataElem* e = start;
  do {
    ScanDataElem* next = e->next;
    delete e;
    e = next;
  } while (e != start);
  m_pProduce = nullptr;
  m_pConsumed.store(nullptr);
  m_pProduced.store(nullptr);
  m_pFirstProduce = nullptr;
  m_pFirstProduced = nullptr;
}

}  // namespace QX
