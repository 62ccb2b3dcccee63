#pragma once

// CBufferSystem: a ring of line buffers between exactly one producer thread and one
// consumer thread. Two counting semaphores carry the records: the producer waits on the
// free one and releases the filled one, the consumer the other way round, so each
// record's header and data are touched by one side at a time. Sequence numbers check (in
// the log) that records are read in the order they were written.
//
// Stopping: TryUnlock wakes a producer or consumer waiting on the ring; it and every
// later Allocate return null until the next ResetBufferSystem. The destructor stops the
// ring and waits until no thread is inside an Allocate any more, so a ring never goes
// away under a waiting thread; its owner joins the threads that use the ring before it
// destroys it, so none can call in afterwards.

#include <atomic>

#include "engine/engine_unit.h"
#include "runtime/port_sync.h"

class CBufferSystem : public CUnit {
 public:
  explicit CBufferSystem(const char* name);
  // Named name + id + "-" ("Proc" and 12 give "Proc12-"), at most 31 characters.
  CBufferSystem(const char* name, int id);
  ~CBufferSystem() override;
  CBufferSystem(const CBufferSystem&) = delete;
  CBufferSystem& operator=(const CBufferSystem&) = delete;

  void SetSharedMemory(CSharedMemory* memory) { m_pSharedMemory = memory; }
  using CUnit::Init;  // the unit's own Init stays, doing nothing
  // Sizes the ring when both values are above 0; the other arguments serve the unit
  // interface only.
  void Init(CScannerData* data, bool input16Bit, eCalcMode mode, bool rigid, int nrBuffers, int bufferSize);
  // nrBuffers records of bufferSize bytes each (both at least 1, else "Invalid buffer
  // size"); needs the shared memory. Runs while no thread uses the ring.
  void SetSize(int nrBuffers, int bufferSize);
  // Readies the ring for a scan: semaphores anew, indices and headers reset, stop cleared.
  void ResetBufferSystem();
  void ResetSemaphores();
  void DeleteAll();
  // -1: every record in use again; 1: one record only; anything else raises
  // "Unhandled nr buffer value".
  void UseMaxNrBuffer(int n);

  // Producer: the next free record, its header reset; null once stopped or after an
  // internal failure.
  tBuffer* AllocateWriteBuffer() override;
  void SubmitWriteBuffer() override;
  // Consumer: the next filled record; null once stopped.
  tBuffer* AllocateReadBuffer() override;
  void SubmitReadBuffer() override;
  // Wakes both sides; they and every later Allocate answer null until the next reset.
  void TryUnlock();
  bool IsStopped() const { return m_bStopped.load(std::memory_order_acquire); }

  int SetupForScan(CImPar*, CLineMask*) override { return 0; }
  int QuickSetupForScan() override { return 0; }
  int SetOddEvenPixels(eOddEvenPixels, unsigned char*, int) override { return 0; }
  void Process(const tBuffer*) override {}
  void Print() override;

  int GetID() const { return m_ID; }
  const char* GetName() const { return m_Name; }
  int GetNrBuffers() const { return m_NrBuffers; }
  int GetBufferSize() const { return m_BufferSize; }
  int GetMaxDifference() const { return m_MaxDifference.load(std::memory_order_relaxed); }
  // Threads inside an Allocate at this moment (the destructor waits for them to leave).
  int GetNrInside() const { return m_NrInside.load(std::memory_order_acquire); }

 private:
  void ConstructorInit(const char* name);
  void AwaitHandOver(bool producer) const;
  void ModifyDifference(int delta);
  void LogDifference();
  void CheckWriteNr();
  void CheckReadNr();
  static void ResetHeader(tBuffer& buffer);

  CSharedMemory* m_pSharedMemory = nullptr;
  int m_ID = 0;
  tBuffer* m_pBuffer = nullptr;
  int m_NrBuffers = -1;
  int m_MaxNrBuffers = -1;
  int m_BufferSize = -1;
  int m_InitialCountFreeBuffers = 0;
  int m_InitialCountFilledBuffers = 0;
  CPortSemaphore m_SemaphoreFreeBuffers;
  CPortSemaphore m_SemaphoreFilledBuffers;
  int m_CurrentWrite = -1;  // producer's
  int m_CurrentRead = -1;   // consumer's
  bool m_bFirstWriteSubmitted = false;
  bool m_bFirstReadSubmitted = false;
  // Both sides change these; they feed the log and tell a side whether a record is
  // about to be handed over (AwaitHandOver).
  std::atomic<int> m_CurrentDifference{0};
  std::atomic<int> m_MaxDifference{0};
  char m_Name[32] = {};
  double m_WriteStartTime = 0, m_WriteEndTime = 0, m_ReadStartTime = 0, m_ReadEndTime = 0;
  // Each side writes its own and reads the other's for the checks' log lines.
  std::atomic<int> m_LastReadNr{-1};
  std::atomic<int> m_LastWriteNr{-1};
  std::atomic<bool> m_bStopped{false};
  std::atomic<int> m_NrInside{0};  // threads inside an Allocate
};
