#pragma once

// CBufferSystem: a ring of line buffers between exactly one producer thread and one
// consumer thread. Two counts carry the records: the records the producer submitted and
// those the consumer gave back, so each record's header and data are touched by one side
// at a time. Sequence numbers check (in the log) that records are read in the order they
// were written.
//
// Hand-offs come in batches: a side that finds nothing for it spins briefly (a
// microsecond or two), then sleeps. The
// other side wakes a sleeping consumer only once the ring less an eighth of it is ready
// (at least one record kept back, at least one ready), and a sleeping producer once half
// the ring is free (a device's reader must not wait while most of the ring drains);
// the whole ring for either when the process may run on one processor only. The last
// buffer of a scan and a stop wake at once. A batch below that which the other side
// leaves for longer (it has stopped producing or reading without ending) is taken after
// at most kPartialBatchWaitMs. Each wake costs the machine a context switch or two; per
// batch of most of the ring instead of per record, a line of the raw-line chain costs a
// small fraction of one.
//
// Stopping: TryUnlock wakes a producer or consumer waiting on the ring; it and every
// later Allocate return null until the next ResetBufferSystem. The destructor stops the
// ring and waits until no thread is inside an Allocate any more, so a ring never goes
// away under a waiting thread; its owner joins the threads that use the ring before it
// destroys it, so none can call in afterwards.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "engine/engine_unit.h"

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
  // Records that must be ready for a sleeping consumer, and free for a sleeping
  // producer, before the other side wakes it.
  int GetWakeThreshold() const { return m_WakeThreshold; }
  int GetFreeWakeThreshold() const { return m_FreeWakeThreshold; }

  // The longest a sleeping side leaves a batch below the wake threshold.
  static constexpr int kPartialBatchWaitMs = 50;
  // Another such wait for this ring; set while no thread uses it.
  void SetPartialBatchWaitMs(int ms) { m_PartialBatchWaitMs = ms; }

 private:
  void ConstructorInit(const char* name);
  // Waits until the side has a record, or the ring is stopped (false).
  bool AwaitRecord(bool producer);
  bool HasRecord(bool producer) const;
  // Wakes the other side when it sleeps and `ready` records are there for it (or always,
  // with force).
  void WakeOther(bool producer, unsigned ready, bool force);
  void ModifyDifference(int now);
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
  bool m_bReady = false;     // sized and reset for a scan
  // Records that wake a sleeping consumer (the ring less an eighth, at least 1) and free
  // records that wake a sleeping producer (half the ring, at least 1); all of the ring
  // on one processor.
  int m_WakeThreshold = 1;
  int m_FreeWakeThreshold = 1;
  bool m_bOneProcessor = false;  // the process may run on one processor only (at the reset)
  int m_PartialBatchWaitMs = kPartialBatchWaitMs;
  int m_CurrentWrite = -1;  // producer's
  int m_CurrentRead = -1;   // consumer's
  bool m_bFirstWriteSubmitted = false;
  bool m_bFirstReadSubmitted = false;
  // Records the producer submitted and the consumer gave back since the reset (counts
  // wrap; only their differences are used). Each side writes one and reads the other.
  std::atomic<unsigned> m_Submitted{0};
  std::atomic<unsigned> m_GivenBack{0};
  unsigned m_WriteTaken = 0;  // producer's: records allocated for writing
  unsigned m_ReadTaken = 0;   // consumer's: records allocated for reading
  // A side sets its flag under the lock before it sleeps; the other side takes the lock
  // to wake it, so no wake falls between the sleeper's last look and its sleep.
  std::mutex m_WaitLock;
  std::condition_variable m_ProducerWake;
  std::condition_variable m_ConsumerWake;
  std::atomic<bool> m_bProducerAsleep{false};
  std::atomic<bool> m_bConsumerAsleep{false};
  std::atomic<int> m_MaxDifference{0};
  char m_Name[32] = {};
  double m_WriteStartTime = 0, m_WriteEndTime = 0, m_ReadStartTime = 0, m_ReadEndTime = 0;
  // Each side writes its own and reads the other's for the checks' log lines.
  std::atomic<int> m_LastReadNr{-1};
  std::atomic<int> m_LastWriteNr{-1};
  std::atomic<bool> m_bStopped{false};
  std::atomic<int> m_NrInside{0};  // threads inside an Allocate
};
