#pragma once

// CProcessor: one input ring of line buffers, an ordered list of stages and one worker
// thread ("SWS.Proc." + id). The thread takes each filled buffer from the ring and runs
// it through the stages; the last stage writes into the successor, which is the next
// processor (its ring) or the engine's output ring. The processor owns its stages.
//
// Ending a scan:
//   - the thread ends by itself after the buffer that carries bLastBuffer;
//   - a stage error ends it too: it injects a last buffer with ReturnVal 2 and ErrVal
//     0xE000 into its first stage (so every following processor ends and the reader of
//     the output ring sees the error) and then stops its own ring, so a predecessor
//     writing into it is not left waiting for a free buffer: its writes come back empty
//     until the next ResetBufferSystem, while it reads on to its own last buffer;
//   - Stop wakes the thread out of its ring and waits, within a bound, for it to end.
//     A processor whose thread waits for a free buffer of a full successor ring is
//     released only when that ring is stopped too, so the engine stops its processors
//     from the last to the first and stops its own output ring first.

#include <atomic>
#include <cstdint>
#include <list>

#include "engine/buffer_system.h"
#include "pipeline/calculation.h"
#include "runtime/clock.h"
#include "runtime/port_thread.h"

class CProcessor : public CUnit {
 public:
  explicit CProcessor(int id);
  // Deletes the stages. A thread still running is stopped first (Stop).
  ~CProcessor() override;
  CProcessor(const CProcessor&) = delete;
  CProcessor& operator=(const CProcessor&) = delete;

  // ---- Building the chain ----------------------------------------------------------------
  // Appends the stage (owned from now on): the previous last stage feeds it, it feeds
  // the processor's successor.
  void AddCalculation(CCalculation* calculation);
  void SetFirstProcessor() { m_bFirstProcessor = true; }
  // The processor's output; the last stage that is not bypassed gets it as successor.
  void SetSuccessor(CUnit* successor);

  // ---- Initialisation --------------------------------------------------------------------
  using CUnit::Init;
  // Sizes the ring (the first processor: nrBuffers of bufferSize bytes; every other one:
  // 20 buffers, or [BUFFERING_SYSTEM] NR_INBETWEEN_BUFFERS when OVERRULE is 1, of one
  // line of the widest scan by the memory mode; none in eZero) and initialises the
  // stages. chain16Bit carries, from processor to processor, whether the data leaving the
  // previous stage is 16-bit (false at the start). calcAdded is not read.
  void Init(CScannerData* data, bool input16Bit, bool calc16Bit, bool* chain16Bit, eCalcMode mode, int nrBuffers,
            int bufferSize, bool* calcAdded, CSharedMemory* memory, eMemoryMode memoryMode);
  // Re-initialises the stages that are on (nothing when none is).
  void Reinit(bool input16Bit, bool calc16Bit, bool* chain16Bit, eCalcMode mode, bool* calcAdded,
              eMemoryMode memoryMode);

  // ---- Switching stages ------------------------------------------------------------------
  // enable has one entry per stage id 0 to 23; the first, last and writer stages are
  // always on. Returns whether any stage is on.
  bool EnableCalculations(bool* enable);
  // Every stage's successor becomes the next stage of the list again.
  void ReinitCalculations();
  int GetNrActiveCalc() const { return m_NrActiveCalc; }

  // ---- Settings passed to the stages -----------------------------------------------------
  // Limits the ring to one buffer when nrLines > 0 (else all) and hands the limit to
  // the first and the last stage.
  void SetMaxNrLines(int nrLines);
  void SetCalcPars(tCalcPars* pars);
  void Notify(eNotification what);
  void SetGammaBuffer(unsigned char* table, int length, ePrecision precision);
  void DoBlur(bool blur);
  void SetPadding(ePaddingType type, eSide side, int bytes);
  // The value of the last padded stage whose value is above 0, else 0.
  int GetPadding(ePaddingType type, eSide side) const;
  // Those of the first (input) and last (output) stage; without stages the block is
  // marked unset.
  void GetInputParameters(CImPar* parameters) const;
  void GetOutputParameters(CImPar* parameters) const;
  // The first stage's counts into first, the last stage's into last; untouched when the
  // processor holds neither.
  void GetProcessedInfo(tProcessedInfo* first, tProcessedInfo* last) const;

  // ---- Unit slots ------------------------------------------------------------------------
  void Print() override;
  int SetupForScan(CImPar* in, CLineMask* mask) override;
  int QuickSetupForScan() override;
  int SetOddEvenPixels(eOddEvenPixels type, unsigned char* table, int n) override;
  // Starts the thread when a stage is on.
  void Start() override;
  void Process(const tBuffer*) override {}
  tBuffer* AllocateWriteBuffer() override { return m_BufferSystem.AllocateWriteBuffer(); }
  void SubmitWriteBuffer() override { m_BufferSystem.SubmitWriteBuffer(); }
  tBuffer* AllocateReadBuffer() override { return m_BufferSystem.AllocateReadBuffer(); }
  void SubmitReadBuffer() override { m_BufferSystem.SubmitReadBuffer(); }

  // ---- Running ---------------------------------------------------------------------------
  // Stops the ring (waking the thread and a predecessor waiting for room in it, also
  // when this thread has already ended) and waits for the thread to end within the stop
  // time-out. True when no thread runs any more; false, with a warning in the log, when
  // it still runs (no thread is killed).
  bool Stop();
  bool IsIdle() const;
  // Readies the ring for the next scan (also after Stop or an error stopped it).
  void ResetBufferSystem() { m_BufferSystem.ResetBufferSystem(); }
  // The ring logs the traffic of both sides at log level above 3; nothing to switch.
  void DoLogReadSide() {}
  void DoLogWriteSide() {}
  // Where Stop reads time and sleeps, and how long it waits (milliseconds).
  void SetStopWait(QX::IClock* clock, std::int64_t timeoutMs);
  static constexpr std::int64_t kDefaultStopTimeoutMs = 2000;
  // Upper bound of NR_INBETWEEN_BUFFERS: each buffer holds a line of the widest scan.
  static constexpr int kMaxInBetweenBuffers = 256;

  // ---- Performance test ------------------------------------------------------------------
  double DoPerformanceTest(int n);
  double GetNrPerformanceSeconds(double* start, double* end, bool* done) const;
  // One log line per stage: "<id>: <seconds> seconds (<percent of total>%)".
  void PrintPerformanceTest(double totalSeconds);

  int GetID() const { return m_ID; }
  bool IsFirstProcessor() const { return m_bFirstProcessor; }
  CBufferSystem& GetBufferSystem() { return m_BufferSystem; }
  CCalculation* GetFirstCalc() const { return m_pFirstCalc; }
  const std::list<CCalculation*>& GetCalculations() const { return m_Calculations; }

 private:
  void InitBufferSystems(CScannerData* data, bool calc16Bit, eCalcMode mode, int nrBuffers, int bufferSize,
                         CSharedMemory* memory, eMemoryMode memoryMode);
  void InitCalculations(CScannerData* data, bool input16Bit, bool calc16Bit, bool* chain16Bit, eCalcMode mode,
                        bool reinit, eMemoryMode memoryMode);
  static void ReadAndProcess(void* processor);
  void RunScan();
  void InjectErrorBuffer();
  // Sends the error last buffer down the chain (reporting, not raising, a failure).
  void EndStream();

  int m_ID;
  // Written by the thread only; the engine reads processor state only while it is idle.
  bool m_bLastBufferSeen = false;
  CBufferSystem m_BufferSystem;
  std::list<CCalculation*> m_Calculations;
  CCalculation* m_pFirstCalc = nullptr;
  CCalculation* m_pFirstActiveCalc = nullptr;
  CUnit* m_pSuccessor = nullptr;
  CPortThread m_Thread;
  bool m_bFirstProcessor = false;
  int m_NrActiveCalc = 0;
  QX::IClock* m_pStopClock = nullptr;  // null: the system clock
  std::int64_t m_StopTimeoutMs = kDefaultStopTimeoutMs;
};
