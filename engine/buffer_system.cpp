#include "engine/buffer_system.h"

#include <thread>

#include "engine/engine_utilities.h"
#include "engine/session_log.h"
#include "runtime/port_functions.h"
#include "runtime/port_memory.h"

namespace {

std::atomic<int> g_NextBufferSystemID{0};

// Yields a side makes before it sleeps on its semaphore.
constexpr int kHandOverYields = 64;

// Counts a thread inside an Allocate for the life of the object.
class CInside {
 public:
  explicit CInside(std::atomic<int>& count) : m_count(count) { m_count.fetch_add(1, std::memory_order_acq_rel); }
  ~CInside() { m_count.fetch_sub(1, std::memory_order_acq_rel); }
  CInside(const CInside&) = delete;
  CInside& operator=(const CInside&) = delete;

 private:
  std::atomic<int>& m_count;
};

}  // namespace

CBufferSystem::CBufferSystem(const char* name) { ConstructorInit(name); }

CBufferSystem::CBufferSystem(const char* name, int id) {
  char full[32];
  sprintf_s(full, sizeof full, "%s%d-", name != nullptr ? name : "", id);
  ConstructorInit(full);
}

void CBufferSystem::ConstructorInit(const char* name) {
  m_ID = g_NextBufferSystemID.fetch_add(1);
  strcpy_s(m_Name, sizeof m_Name, name != nullptr ? name : "");
}

CBufferSystem::~CBufferSystem() {
  // A thread still waiting on the ring is woken and has left before the records go.
  if (m_NrInside.load(std::memory_order_acquire) > 0) {
    TryUnlock();
    while (m_NrInside.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }
  DeleteAll();
}

void CBufferSystem::Init(CScannerData*, bool, eCalcMode, bool, int nrBuffers, int bufferSize) {
  if (g_iLogLevel >= 3) CLog::GetLog() << "CBufferSystem::Init, ID: " << m_ID << "\n";
  if (nrBuffers > 0 && bufferSize > 0) SetSize(nrBuffers, bufferSize);
}

void CBufferSystem::ResetHeader(tBuffer& buffer) {
  buffer.bLastBuffer = false;
  buffer.lNrUsed = 0;
  buffer.ReturnVal = 0;
  buffer.ErrVal = 0;
  buffer.dTimeStamp = -1.0;
  buffer.NrLineDelayLinesReset = 0;
  buffer.UsedExposuresPerLine = -1;
  buffer.Nr = -1;
  buffer.bSkip = false;
}

void CBufferSystem::SetSize(int nrBuffers, int bufferSize) {
  if (nrBuffers < 1 || bufferSize < 1) RAISE_ENGINE_ERROR("Invalid buffer size");
  if (m_pSharedMemory == nullptr) RAISE_ENGINE_ERROR("No shared memory for the buffer system");
  if (m_pBuffer != nullptr && m_BufferSize > 65535) {
    CLog::GetLog() << "*** WARNING in CBufferSystem::SetSize. Reallocation" << "\n";
  }
  DeleteAll();
  if (g_iLogLevel >= 3) {
    CLog::GetLog() << "CBufferSystem::SetSize, ID: " << m_ID << ", lNrBuffers : " << nrBuffers
                   << " ,lBufferSize : " << bufferSize << "\n";
  }
  tBuffer* records = new tBuffer[static_cast<std::size_t>(nrBuffers)];
  int made = 0;
  try {
    for (; made < nrBuffers; ++made) {
      char name[36];
      sprintf_s(name, sizeof name, "%s%d", m_Name, made);
      records[made].pData = m_pSharedMemory->GetMemory(static_cast<unsigned int>(bufferSize), name);
      records[made].lBufferSize = bufferSize;
    }
  } catch (...) {
    // The ring stays without records rather than with some.
    for (int i = 0; i < made; ++i) {
      if (!m_pSharedMemory->IsSharedMemory(records[i].pData)) orm_free(eMemoryTypeDefault, records[i].pData);
    }
    delete[] records;
    throw;
  }
  m_pBuffer = records;
  m_NrBuffers = nrBuffers;
  m_MaxNrBuffers = -1;
  m_BufferSize = bufferSize;
  if (g_iLogLevel >= 3) CLog::GetLog() << "SetSize: m_NrBuffers: " << m_NrBuffers << "\n";
  m_CurrentWrite = m_CurrentRead = -1;
  m_CurrentDifference = 0;
  m_MaxDifference = 0;
}

void CBufferSystem::DeleteAll() {
  if (m_pBuffer != nullptr) {
    if (m_NrBuffers < m_MaxNrBuffers) m_NrBuffers = m_MaxNrBuffers;
    for (int i = 0; i < m_NrBuffers; ++i) {
      tBuffer& b = m_pBuffer[i];
      if (b.pData != nullptr && (m_pSharedMemory == nullptr || !m_pSharedMemory->IsSharedMemory(b.pData))) {
        orm_free(eMemoryTypeDefault, b.pData);
      }
      ResetHeader(b);
      b.pData = nullptr;
      b.lBufferSize = 0;
    }
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
  }
  m_NrBuffers = 0;
  m_MaxNrBuffers = -1;
  for (CPortSemaphore* s : {&m_SemaphoreFreeBuffers, &m_SemaphoreFilledBuffers}) {
    if (s->IsCreated()) {
      if (g_iLogLevel >= 4) CLog::GetLog() << "  Deleting semaphores" << "\n";
      s->Close();
    }
  }
}

void CBufferSystem::ResetSemaphores() {
  m_InitialCountFilledBuffers = 0;
  m_InitialCountFreeBuffers = m_NrBuffers;
  if (m_NrBuffers <= 0) return;
  if (m_SemaphoreFreeBuffers.IsCreated() && !m_SemaphoreFreeBuffers.Close() && g_iLogLevel >= 1) {
    CLog::GetLog() << "m_SemaphoreFreeBuffers.Close failed" << "\n";
  }
  if (m_SemaphoreFilledBuffers.IsCreated() && !m_SemaphoreFilledBuffers.Close() && g_iLogLevel >= 1) {
    CLog::GetLog() << "m_SemaphoreFilledBuffers.Close failed" << "\n";
  }
  char name[64];
  sprintf_s(name, sizeof name, "FreeBuffersSemaphore_BufferSystem_%d", m_ID);
  m_SemaphoreFreeBuffers.Create(m_InitialCountFreeBuffers, m_NrBuffers, name);
  sprintf_s(name, sizeof name, "FilledBuffersSemaphore_BufferSystem_%d", m_ID);
  m_SemaphoreFilledBuffers.Create(m_InitialCountFilledBuffers, m_NrBuffers, name);
  if (g_iLogLevel >= 4) {
    CLog::GetLog() << "m_SemaphoreFreeBuffers: m_InitialCountFreeBuffers: " << m_InitialCountFreeBuffers << "\n";
    CLog::GetLog() << "m_SemaphoreFilledBuffers: m_InitialCountFilledBuffers: " << m_InitialCountFilledBuffers
                   << "\n";
  }
  m_CurrentWrite = m_CurrentRead = -1;
  m_CurrentDifference = 0;
  m_MaxDifference = 0;
}

void CBufferSystem::ResetBufferSystem() {
  ResetSemaphores();
  m_CurrentWrite = m_CurrentRead = -1;
  m_bFirstWriteSubmitted = m_bFirstReadSubmitted = false;
  m_CurrentDifference = 0;
  m_MaxDifference = 0;
  for (int i = 0; i < m_NrBuffers && m_pBuffer != nullptr; ++i) ResetHeader(m_pBuffer[i]);
  m_LastReadNr = -1;
  m_LastWriteNr = -1;
  m_bStopped.store(false, std::memory_order_release);
}

void CBufferSystem::UseMaxNrBuffer(int n) {
  if (n != -1 && n != 1) RAISE_ENGINE_ERROR("Unhandled nr buffer value");
  if (m_MaxNrBuffers < 1) m_MaxNrBuffers = m_NrBuffers;
  m_NrBuffers = n == -1 ? m_MaxNrBuffers : 1;
}

// A thread woken from sleep on a semaphore costs far more than a few yields, and while
// both sides run the other one is usually about to hand a record over. So a side yields
// while the count of submitted records that were not given back says nothing is there for
// it, a bounded number of times, before it waits on the semaphore. The count is raised
// and lowered after the semaphore's release, so when it says a record is there, the
// semaphore has it: the wait that follows does not sleep.
void CBufferSystem::AwaitHandOver(bool producer) const {
  for (int i = 0; i < kHandOverYields && !IsStopped(); ++i) {
    const int submitted = m_CurrentDifference.load(std::memory_order_relaxed);
    if (producer ? submitted < m_NrBuffers : submitted > 0) return;
    std::this_thread::yield();
  }
}

void CBufferSystem::TryUnlock() {
  m_bStopped.store(true, std::memory_order_release);
  // At most one thread waits on each semaphore; one unit each wakes it.
  if (m_SemaphoreFreeBuffers.IsCreated()) m_SemaphoreFreeBuffers.Release();
  if (m_SemaphoreFilledBuffers.IsCreated()) m_SemaphoreFilledBuffers.Release();
}

tBuffer* CBufferSystem::AllocateWriteBuffer() {
  CInside inside(m_NrInside);
  try {
    if (IsStopped() || m_pBuffer == nullptr || m_NrBuffers < 1 || !m_SemaphoreFreeBuffers.IsCreated()) {
      return nullptr;
    }
    if (++m_CurrentWrite >= m_NrBuffers) m_CurrentWrite = 0;
    const int nr = m_LastWriteNr.load(std::memory_order_relaxed) + 1;
    m_LastWriteNr.store(nr, std::memory_order_relaxed);
    if (!m_bFirstWriteSubmitted && g_iLogLevel >= 4) {
      CLog::GetLog() << "  First request for allocate write buffer : " << m_CurrentWrite << "\n";
    }
    AwaitHandOver(true);
    if (m_SemaphoreFreeBuffers.WaitFor() != 0 || IsStopped()) return nullptr;
    tBuffer& b = m_pBuffer[m_CurrentWrite];
    ResetHeader(b);
    b.Nr = nr;
    return &b;
  } catch (...) {
    if (g_iLogLevel >= 1) CLog::GetLog() << "  Error in CBufferSystem::AllocateWriteBuffer" << "\n";
    return nullptr;
  }
}

void CBufferSystem::SubmitWriteBuffer() {
  if (m_pBuffer == nullptr || m_CurrentWrite < 0) return;
  if (!m_bFirstWriteSubmitted) {
    m_bFirstWriteSubmitted = true;
    if (g_iLogLevel >= 4) m_WriteStartTime = GetNrSeconds();
  }
  CheckWriteNr();
  // Read before the hand-over: afterwards the record belongs to the consumer.
  const bool last = m_pBuffer[m_CurrentWrite].bLastBuffer;
  m_SemaphoreFilledBuffers.Release();
  ModifyDifference(+1);
  if (last && g_iLogLevel >= 4) {
    CLog::GetLog() << "  Released last write buffer : " << m_CurrentWrite << "\n";
    m_WriteEndTime = GetNrSeconds();
    CLog::GetLog() << "  Time it took to write buffers : " << m_WriteEndTime - m_WriteStartTime << ", ID : " << m_ID
                   << "\n";
  }
}

tBuffer* CBufferSystem::AllocateReadBuffer() {
  CInside inside(m_NrInside);
  if (IsStopped() || m_pBuffer == nullptr || m_NrBuffers < 1 || !m_SemaphoreFilledBuffers.IsCreated()) {
    return nullptr;
  }
  if (++m_CurrentRead >= m_NrBuffers) m_CurrentRead = 0;
  m_LastReadNr.store(m_LastReadNr.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!m_bFirstReadSubmitted && g_iLogLevel >= 4) {
    CLog::GetLog() << "  First request for allocate read buffer : " << m_CurrentRead << "\n";
  }
  AwaitHandOver(false);
  if (m_SemaphoreFilledBuffers.WaitFor() != 0 || IsStopped()) return nullptr;
  CheckReadNr();
  return &m_pBuffer[m_CurrentRead];
}

void CBufferSystem::SubmitReadBuffer() {
  if (m_pBuffer == nullptr || m_CurrentRead < 0) return;
  if (!m_bFirstReadSubmitted) {
    m_bFirstReadSubmitted = true;
    if (g_iLogLevel >= 4) m_ReadStartTime = GetNrSeconds();
  }
  const bool last = m_pBuffer[m_CurrentRead].bLastBuffer;
  m_SemaphoreFreeBuffers.Release();
  ModifyDifference(-1);
  if (last) {
    if (g_iLogLevel >= 4) {
      CLog::GetLog() << "  Released last read buffer : " << m_CurrentRead << "\n";
      m_ReadEndTime = GetNrSeconds();
      CLog::GetLog() << "  Time it took to read buffers : " << m_ReadEndTime - m_ReadStartTime << ", ID : " << m_ID
                     << "\n";
    }
    LogDifference();
  }
}

void CBufferSystem::ModifyDifference(int delta) {
  const int now = m_CurrentDifference.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (g_iLogLevel >= 4) CLog::GetLog() << "  m_CurrentDifference : " << now << "\n";
  int max = m_MaxDifference.load(std::memory_order_relaxed);
  while (now > max && !m_MaxDifference.compare_exchange_weak(max, now, std::memory_order_relaxed)) {
  }
}

void CBufferSystem::LogDifference() {
  if (g_iLogLevel >= 4) {
    CLog::GetLog() << "    buffer ID : " << m_ID << ", m_MaxDifference : " << GetMaxDifference() << "\n";
  }
}

void CBufferSystem::CheckWriteNr() {
  if (g_iLogLevel < 1) return;
  const int nr = m_pBuffer[m_CurrentWrite].Nr;
  const int lastWrite = m_LastWriteNr.load(std::memory_order_relaxed);
  const int lastRead = m_LastReadNr.load(std::memory_order_relaxed);
  if (nr != lastWrite) {
    CLog::GetLogNoTime() << "ERROR --- m_pBuffer[m_CurrentWrite].Nr: " << nr << ", m_LastWriteNr: " << lastWrite
                         << "\n";
  }
  if (lastWrite < lastRead) {
    CLog::GetLogNoTime() << "ERROR --- m_LastWriteNr: " << lastWrite << " < m_LastReadNr: " << lastRead << "\n";
  }
}

void CBufferSystem::CheckReadNr() {
  if (g_iLogLevel < 1) return;
  const int nr = m_pBuffer[m_CurrentRead].Nr;
  const int lastRead = m_LastReadNr.load(std::memory_order_relaxed);
  const int lastWrite = m_LastWriteNr.load(std::memory_order_relaxed);
  if (nr != lastRead) {
    CLog::GetLogNoTime() << "ERROR --- m_pBuffer[m_CurrentRead].Nr: " << nr << ", m_LastReadNr: " << lastRead << "\n";
  }
  if (lastRead > lastWrite) {
    CLog::GetLogNoTime() << "ERROR --- m_LastReadNr: " << lastRead << " > m_LastWriteNr: " << lastWrite << "\n";
  }
}

void CBufferSystem::Print() {
  if (g_iLogLevel < 3) return;
  CLog::GetLog() << "BufferSystem : " << "\n";
  CLog::GetLog() << "NrBuffers : " << m_NrBuffers << "\n";
  CLog::GetLog() << "BufferSize : " << m_BufferSize << "\n";
}
