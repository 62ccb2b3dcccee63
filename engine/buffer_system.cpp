#include "engine/buffer_system.h"

#include <immintrin.h>
#include <sched.h>

#include <chrono>
#include <thread>

#include "engine/engine_utilities.h"
#include "engine/session_log.h"
#include "runtime/port_functions.h"
#include "runtime/port_memory.h"

namespace {

std::atomic<int> g_NextBufferSystemID{0};

// Looks a side takes, a pause apart (about a microsecond or two in all), before it sleeps:
// a record about to come is taken without a sleep. No yields: on a core shared with the
// other side each one is a context switch. No longer spin either, on any number of
// processors: a scan runs a ring per processor thread, up to twenty of them, and their
// waits spun away more of a calibration's processor time than any stage used, while
// the batched wakes keep the sleeps to one per batch.
constexpr int kHandOverSpins = 64;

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

// On several processors, the ring less an eighth of it (at least one record): the side
// woken runs beside the other one over that eighth, and each wake carries most of the
// ring. Half the ring woke the second processor of the two-processor raw-line chain
// every 10 lines of its 20-line ring; with the ring less an eighth (18 lines) and the
// longer spin below, the chain (RGB, the engine's buffers, two shared cores) went from
// 0.18-0.22 to 0.12-0.16 context switches a line (bench/raw_line_chain_bench, taking
// turns). The whole ring when the process may run on one processor only: there the
// sides can only take turns, and a side woken before the other one has to wait takes
// the core from it and splits each turn in two (0.09 context switches a line instead
// of 0.055).
int WakeThreshold(int nrBuffers, bool oneProcessor) {
  if (oneProcessor) return nrBuffers;
  const int slack = nrBuffers / 8 > 1 ? nrBuffers / 8 : 1;
  return nrBuffers - slack > 1 ? nrBuffers - slack : 1;
}

// A producer that found the ring full is woken once half of it is free (all of it on one
// processor): it may be the reader of a device, which must not be kept from reading
// while most of the ring drains.
int FreeWakeThreshold(int nrBuffers, bool oneProcessor) {
  if (oneProcessor) return nrBuffers;
  return nrBuffers / 2 > 1 ? nrBuffers / 2 : 1;
}

bool OnOneProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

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
  m_bReady = false;
}

void CBufferSystem::ResetSemaphores() {
  if (m_NrBuffers <= 0) return;
  m_Submitted.store(0, std::memory_order_relaxed);
  m_GivenBack.store(0, std::memory_order_relaxed);
  m_WriteTaken = m_ReadTaken = 0;
  m_bOneProcessor = OnOneProcessor();
  m_WakeThreshold = WakeThreshold(m_NrBuffers, m_bOneProcessor);
  m_FreeWakeThreshold = FreeWakeThreshold(m_NrBuffers, m_bOneProcessor);
  m_bReady = true;
  if (g_iLogLevel >= 4) {
    CLog::GetLog() << "  Free buffers: " << m_NrBuffers << ", wake threshold: " << m_WakeThreshold << "\n";
  }
  m_CurrentWrite = m_CurrentRead = -1;
  m_MaxDifference = 0;
}

void CBufferSystem::ResetBufferSystem() {
  ResetSemaphores();
  m_CurrentWrite = m_CurrentRead = -1;
  m_bFirstWriteSubmitted = m_bFirstReadSubmitted = false;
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

bool CBufferSystem::HasRecord(bool producer) const {
  if (producer) return m_WriteTaken - m_GivenBack.load(std::memory_order_seq_cst) < static_cast<unsigned>(m_NrBuffers);
  return m_Submitted.load(std::memory_order_seq_cst) != m_ReadTaken;
}

bool CBufferSystem::AwaitRecord(bool producer) {
  for (int i = 0; i < kHandOverSpins; ++i) {
    if (HasRecord(producer)) return !IsStopped();
    if (IsStopped()) return false;
    _mm_pause();
  }
  std::atomic<bool>& asleep = producer ? m_bProducerAsleep : m_bConsumerAsleep;
  std::condition_variable& wake = producer ? m_ProducerWake : m_ConsumerWake;
  std::unique_lock<std::mutex> lock(m_WaitLock);
  // Set before the last look: a side that hands a record over after that look sees the
  // flag (both sequentially consistent) and wakes this one through the lock.
  asleep.store(true, std::memory_order_seq_cst);
  while (!HasRecord(producer) && !IsStopped()) {
    // The other side wakes this one only for a batch; a partial one is taken after the
    // wait runs out.
    wake.wait_for(lock, std::chrono::milliseconds(m_PartialBatchWaitMs));
  }
  asleep.store(false, std::memory_order_relaxed);
  return !IsStopped();
}

void CBufferSystem::WakeOther(bool producer, unsigned ready, bool force) {
  std::atomic<bool>& asleep = producer ? m_bConsumerAsleep : m_bProducerAsleep;
  if (!asleep.load(std::memory_order_seq_cst)) return;
  const int threshold = producer ? m_WakeThreshold : m_FreeWakeThreshold;
  if (!force && ready < static_cast<unsigned>(threshold)) return;
  { std::lock_guard<std::mutex> lock(m_WaitLock); }
  (producer ? m_ConsumerWake : m_ProducerWake).notify_one();
}

void CBufferSystem::TryUnlock() {
  m_bStopped.store(true, std::memory_order_seq_cst);
  { std::lock_guard<std::mutex> lock(m_WaitLock); }
  m_ProducerWake.notify_all();
  m_ConsumerWake.notify_all();
}

tBuffer* CBufferSystem::AllocateWriteBuffer() {
  CInside inside(m_NrInside);
  try {
    if (IsStopped() || m_pBuffer == nullptr || m_NrBuffers < 1 || !m_bReady) return nullptr;
    if (++m_CurrentWrite >= m_NrBuffers) m_CurrentWrite = 0;
    const int nr = m_LastWriteNr.load(std::memory_order_relaxed) + 1;
    m_LastWriteNr.store(nr, std::memory_order_relaxed);
    if (!m_bFirstWriteSubmitted && g_iLogLevel >= 4) {
      CLog::GetLog() << "  First request for allocate write buffer : " << m_CurrentWrite << "\n";
    }
    if (!AwaitRecord(true)) return nullptr;
    ++m_WriteTaken;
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
  const unsigned submitted = m_Submitted.load(std::memory_order_relaxed) + 1;
  m_Submitted.store(submitted, std::memory_order_seq_cst);
  const unsigned filled = submitted - m_GivenBack.load(std::memory_order_relaxed);
  // The end of the data wakes the consumer at once: no batch follows it.
  WakeOther(true, filled, last);
  ModifyDifference(static_cast<int>(filled));
  if (last && g_iLogLevel >= 4) {
    CLog::GetLog() << "  Released last write buffer : " << m_CurrentWrite << "\n";
    m_WriteEndTime = GetNrSeconds();
    CLog::GetLog() << "  Time it took to write buffers : " << m_WriteEndTime - m_WriteStartTime << ", ID : " << m_ID
                   << "\n";
  }
}

tBuffer* CBufferSystem::AllocateReadBuffer() {
  CInside inside(m_NrInside);
  if (IsStopped() || m_pBuffer == nullptr || m_NrBuffers < 1 || !m_bReady) return nullptr;
  if (++m_CurrentRead >= m_NrBuffers) m_CurrentRead = 0;
  m_LastReadNr.store(m_LastReadNr.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!m_bFirstReadSubmitted && g_iLogLevel >= 4) {
    CLog::GetLog() << "  First request for allocate read buffer : " << m_CurrentRead << "\n";
  }
  if (!AwaitRecord(false)) return nullptr;
  ++m_ReadTaken;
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
  const unsigned given = m_GivenBack.load(std::memory_order_relaxed) + 1;
  m_GivenBack.store(given, std::memory_order_seq_cst);
  const unsigned filled = m_Submitted.load(std::memory_order_relaxed) - given;
  WakeOther(false, static_cast<unsigned>(m_NrBuffers) - filled, false);
  ModifyDifference(static_cast<int>(filled));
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

void CBufferSystem::ModifyDifference(int now) {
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
