#pragma once

// CSWS: the processing engine of one software-scanner instance. It builds and owns the
// chain of processor threads and their calculation stages (sws_chain.cpp), owns the
// output ring "SWS" that the emulated READ drains, takes the data retriever's raw lines
// into the first processor (or straight into the output ring when every calculation is
// bypassed), lets the reader consume an output buffer in several partial reads, and
// starts, stops, re-links and queries the processors.
//
// Threads: set-up, Start, Stop and the forwards run on the thread of the emulated
// command; the write pair on the data retriever's thread, the read pair on the READ
// thread. Each ring has one producer and one consumer; the engine adds no lock.

#include <memory>
#include <string>
#include <vector>

#include "engine/buffer_system.h"
#include "engine/engine_unit.h"
#include "engine/sws_manager.h"
#include "engine/sws_stages.h"
#include "pipeline/processor.h"
#include "runtime/port_sync.h"


class CSWS : public CUnit, public ISWSParameters {
 public:
  CSWS(CScannerData* data, CSharedMemory* memory);
  // Stops what still runs (see Stop), then deletes the processors in chain order.
  ~CSWS() override;
  CSWS(const CSWS&) = delete;
  CSWS& operator=(const CSWS&) = delete;

  // ---- Configuration, in the order the manager's Init calls it ----
  void SetScanPhysicalWidthAndDpiAllowed(bool allowed);
  bool IsScanPhysicalWidthAndDpiAllowed() const { return m_bScanPhysicalWidthAndDpiAllowed; }
  void SetUseLiveAlignmentV2(bool use) { m_bUseLiveAlignmentV2 = use; }
  // Where the chain's stages come from; null: the built-in stages (BuiltInStages()).
  // Set before AddProcessorsAndCalculations; the factory stays the caller's.
  void SetStageFactory(ISWSStageFactory* factory);
  // Builds the chain once (sws_chain.cpp). calcAdded has NR_CALCULATIONS entries: true
  // on entry asks for the stage, on return tells whether it was built. Returns 1 when no
  // stage is wanted, else nrProcessors. A wanted stage whose scanner condition and
  // switch hold but of which this build has no implementation raises
  // "Calculation not available: " + its name.
  int AddProcessorsAndCalculations(int nrProcessors, bool* calcAdded);
  void SetBufferSize(int size);
  int GetBufferSize() const { return m_BufferSize; }
  using CUnit::Init;
  // Sizes the output ring and the processors' input rings by the memory mode and
  // initialises the processors.
  void Init(CScannerData* data, bool input16Bit, bool calc16Bit, eCalcMode mode, bool* calcAdded,
            eMemoryMode memoryMode);

  // ---- Per scan (ISWSParameters: what the manager's set-up calls) ----
  bool EnableCalculations(bool* active) override;
  void ReinitCalculations() override;
  void DoBlur(bool blur) override;
  // Re-initialises the processors for the active list, then re-links the chain from its
  // end so that processors without an active stage are bridged over.
  void Reinit(bool input16Bit, bool calc16Bit, eCalcMode mode, bool* active, eMemoryMode memoryMode) override;
  int SetupForScan(CImPar* parameters, CLineMask* mask) override;
  // n above 0: rings limited to one record (and the first and last stages to n lines);
  // else every record in use.
  void SetMaxNrLines(int n) override;
  void SetCalcPars(tCalcPars* pars) override;
  void Notify(eNotification item) override;
  void GetInputParameters(CImPar* parameters) override;
  void GetOutputParameters(CImPar* parameters) override;
  int GetPadding(ePaddingType type, eSide side) override;

  void SetGammaBuffer(unsigned char* table, int length, ePrecision precision);
  void GetProcessedInfo(tProcessedInfo* first, tProcessedInfo* last);
  void SetPadding(ePaddingType type, eSide side, int bytes);
  void ResetBufferSystem();
  void Bypass(bool bypass);
  bool IsBypassed() const { return m_bBypass; }
  bool CheckForArea(int camera, eAreaType type);

  // ---- Units ----
  void Print() override;
  int QuickSetupForScan() override;
  int SetOddEvenPixels(eOddEvenPixels order, unsigned char* list, int count) override;
  // Starts every processor with an active stage (none while bypassed).
  void Start() override;
  void Process(const tBuffer*) override {}
  // Data retriever: a record of the first processor's ring, or of the output ring when
  // bypassed or chainless.
  tBuffer* AllocateWriteBuffer() override;
  void SubmitWriteBuffer() override;
  // READ: the unread rest of the current output buffer, or the next filled one (blocks);
  // null once the engine is stopped.
  tBuffer* AllocateReadBuffer() override;
  using CUnit::SubmitReadBuffer;
  // The reader took `taken` bytes; the record goes back when none are left. More than
  // the rest raises "Read more than was available".
  void SubmitReadBuffer(int taken);

  // Stops the output ring, then every processor from the last to the first (each wakes
  // its ring and waits for its thread within a bound). False, with "Not all stopped" in
  // the log, when a thread did not end; the caller reports it. The rings answer null
  // until the next ResetBufferSystem.
  bool Stop();
  bool IsIdle();

  // ---- Performance test ----
  double DoPerformanceTest(int n);
  double GetNrPerformanceSeconds(double* start, double* end, bool* done);
  void PrintPerformanceTest(double seconds);

  // ---- What the build made (tests, Print) ----
  struct tPlacement {
    int processor;     // id of the processor that holds the stage
    eCalc calc;        // eML, eMB, eWRI or 0 to 23
    std::string name;  // stage text; for writers their name ("25_INPUT", "13_CFC1")
  };
  const std::vector<tPlacement>& GetPlacement() const { return m_Placement; }
  int GetNrProcessors() const { return static_cast<int>(m_Processors.size()); }
  CProcessor* GetProcessor(int index) const { return m_Processors.at(static_cast<std::size_t>(index)).get(); }
  CBufferSystem& GetOutputRing() { return m_BufferSystem; }

  // ---- Chain building (sws_chain.cpp) ----
  CProcessor* InstantiateProcessor(int id);
  void InstantiateProcessorIfNeeded(CProcessor** current, int& id, int nrProcessors);
  void AddProcessor(CProcessor* processor);
  bool AddCalcWriter(CProcessor* processor, bool* list, eCalc position, int index);

 private:
  // Appends a made stage to the processor and records where it went.
  void Append(CProcessor* processor, CCalculation* stage, eCalc calc, const std::string& name);
  // The stage of the request, or the "Calculation not available" error.
  CCalculation* Make(const tStageRequest& request);
  bool AddStage(CProcessor* processor, bool* list, eCalc calc, const tStageRequest& request);
  void EmptyReadBuffer();

  std::vector<std::unique_ptr<CProcessor>> m_Processors;
  CBufferSystem m_BufferSystem;
  tBuffer m_ReadBuffer;
  bool m_bReadRecordHeld = false;  // m_ReadBuffer holds a record of the output ring
  CProcessor* m_pFirstProcessor = nullptr;
  CScannerData* m_pScannerData;
  int m_BufferSize = -1;
  CPortCritSection m_CritSection;
  bool m_bBypass = false;
  CSharedMemory* m_pSharedMemory;
  bool m_bScanPhysicalWidthAndDpiAllowed = false;
  bool m_bUseLiveAlignmentV2 = false;

  ISWSStageFactory* m_pStageFactory;
  std::vector<tPlacement> m_Placement;
  int m_NrStagesOnCurrent = 0;  // stages of the processor being filled by the build
  CCalculation* m_pCamDelay = nullptr;  // handed to live alignment
};
