#pragma once

// CCalculation: the base of every processing stage of the software scanner. A stage gets
// one image line at a time in a tBuffer, transforms it and hands the result to its
// successor. Inside one processor the stages call one another on the processor's thread:
// a stage takes its successor's own input slot (AllocateWriteBuffer), writes its output
// line straight into it and runs the successor (Process), so a line passes every stage of
// the processor, nested, before the processor takes the next buffer. The last stage of a
// processor writes into the next processor's ring or into the engine's output ring.
//
// What a concrete stage provides:
//   - its constructor sets m_Type;
//   - GetClassName(): the class name that Print logs ("CCalcPerf:"); the base has none,
//     and Print of a stage without one raises "Unknown calculation";
//   - IndividualInit(reinit): its own state (allocated here, never per line), then the
//     variant, usually by running IndividualReinit;
//   - IndividualReinit(): checks the precision flags it supports and selects its variant
//     with SelectVariant (the standard table or its own);
//   - IndividualSetupForScan(mask) / IndividualQuickSetupForScan(): per-scan state from
//     m_ImParsInput, adjusting m_ImParsOutput; 0 is success;
//   - IndividualProcessor(line, repeat, &passOn): one input line into m_pBufOut (when
//     set); true asks for one more output line from the same input; usually
//     `return RunVariant(line, repeat);`;
//   - Notify(what); the variant slots it implements.
// Stages that use workers keep their own list of them (destroyed with the stage, which
// ends their threads) and set them up from InitParallel.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "access/models/image_parameters.h"
#include "engine/engine_unit.h"
#include "engine/engine_vocabulary.h"

// What the first and the last stage counted in a scan; the engine reads it through the
// processors.
struct tProcessedInfo {
  std::int64_t NrBytes = 0;
  double StartSeconds = 0.0;
  double EndSeconds = 0.0;
  double NrSeconds = 0.0;  // EndSeconds - StartSeconds
  std::int32_t NrLines = 0;
  std::int32_t Dpi_y = 0;        // of the stage's input
  std::int32_t BytesPerLine = 0;  // of the stage's input
};

// Handed to every stage after each per-scan set-up.
#pragma pack(push, 1)
struct tCalcPars {
  std::int32_t BrailleGainFactor = 0;  // 0 or 1; read by the pixel gain/offset stage
  unsigned char LightOff = 0;          // light-off bits; read by the patch pre-lines stage
};
#pragma pack(pop)

// Precision of the gamma tables the application sends; the gamma stage accepts only the
// 12-bit gamma RAM.
enum ePrecision : int {
  ePrecision8Bit = 0,
  ePrecision12Bit = 1,
};

namespace qx::pipeline {

// Bytes of one line of the widest scan, the size of every stage's line block and of
// every ring between processors: eRegular 3 x widest line x sample bytes; eLight that
// share of the prescan resolution plus per camera 1512 (contact sensors) or 5940 (CCD)
// sample bytes; eZero none. Raises "Unhandled memory mode" for another mode and "Line
// block size out of range" for a size beyond an int.
int LineBlockBytes(CScannerData& data, bool calc16Bit, eMemoryMode mode);

}  // namespace qx::pipeline

class CCalculation : public CUnit {
 public:
  // A variant slot, and a stage's six-entry choice of slots (Algorithms below).
  using tProcessVariant = bool (CCalculation::*)(const unsigned char*, bool);
  using tVariantTable = std::array<tProcessVariant, 6>;

  CCalculation();
  ~CCalculation() override;
  CCalculation(const CCalculation&) = delete;
  CCalculation& operator=(const CCalculation&) = delete;

  // ---- Unit slots ------------------------------------------------------------------------
  using CUnit::Init;  // the unit's own Init does nothing; stages use the one below
  // Logs the class name (log level above 0); raises "Unknown calculation" for a stage
  // without one.
  void Print() override;
  // Input parameters = *in, output = input, then the stage's own set-up, the output line
  // size, the per-camera pixel and byte positions, the line-block check, and the
  // successor's set-up with this stage's output parameters.
  int SetupForScan(CImPar* in, CLineMask* mask) override;
  int QuickSetupForScan() override;
  // Keeps a zero-padded copy of the table (n rounded up to a multiple of 8 bytes) and
  // hands that copy and its size to the successor.
  int SetOddEvenPixels(eOddEvenPixels type, unsigned char* table, int n) override;
  // The guarded step: Process(in, true, false); an error raised inside is logged and
  // raised again as "Caught ERROR in CCalculation::Process".
  void Process(const tBuffer* in) override;
  // The same guard around Process(in, bAlloc, false), for stages that hold lines back
  // (an output taken before the error still goes on, empty, so a ring stays in step).
  void GuardedProcess(const tBuffer* in, bool bAlloc);
  // The stage's own input slot with its header reset (data, size, codes, time stamp and
  // sequence number kept).
  tBuffer* AllocateWriteBuffer() override;
  tBuffer* AllocateReadBuffer() override { return &m_Buffer; }

  // ---- Initialisation --------------------------------------------------------------------
  // First initialisation (reinit false, once per stage: sizes the line block by the
  // memory mode, allocates the per-camera arrays, runs IndividualInit(false)) or
  // re-initialisation (reinit true: flags and mode only, then IndividualReinit).
  void Init(CScannerData* data, bool input16Bit, bool calc16Bit, bool output16Bit, eCalcMode mode, bool reinit,
            eMemoryMode memoryMode);

  void SetSuccessor(CUnit* successor) { m_pSuccessor = successor; }
  CUnit* GetSuccessor() const { return m_pSuccessor; }
  void GetInputParameters(CImPar* parameters) const { *parameters = m_ImParsInput; }
  void GetOutputParameters(CImPar* parameters) const { *parameters = m_ImParsOutput; }
  void GetPrecisionData(bool* input16Bit, bool* calc16Bit, bool* output16Bit) const;

  // ---- Switching on and off -------------------------------------------------------------
  // The successor's successor becomes this stage's successor; raises "Could not bypass
  // this calculation" when the successor is not a stage.
  void BypassSuccessor();
  void IsByPassed(bool bypassed);
  bool IsByPassed() const { return m_bByPassed; }

  // ---- The step --------------------------------------------------------------------------
  // The common step; in is the source line, or null for the stage's own slot. bAlloc:
  // take an output buffer for the first pass; bRepeat: the first pass is a repeat. A
  // stage that overrides it adds `using CCalculation::Process;` so the guarded step
  // stays visible.
  virtual void Process(const tBuffer* in, bool bAlloc, bool bRepeat);
  // The end of every pass: runs the successor on an output worth passing on, and makes
  // sure error codes and the last buffer travel on even when the pass made no output.
  void ErrorCheck(bool bPassOn, const tBuffer* in);
  // Turns a last buffer that carries the end-of-data marker after a scan without any
  // data into the no-data error.
  void CheckForZeroBytesInScan(tBuffer* buffer);

  // ---- Stage settings the engine reaches through the processors ------------------------
  virtual void Notify(eNotification what) = 0;
  virtual eCalc GetType() const { return m_Type; }
  virtual void GetProcessedInfo(tProcessedInfo* info) const;
  virtual void SetCalcPars(tCalcPars* pars);
  // The line limit of the first and the last stage; other stages ignore it.
  virtual void SetMaxNrLines(int nrLines);
  // The gamma tables of the gamma stage; other stages ignore them.
  virtual void SetGammaBuffer(unsigned char* table, int length, ePrecision precision);
  // The blur switch of the stitching stages; other stages ignore it.
  virtual void DoBlur(bool blur);
  // The class name Print logs ("CCalcPerf:"); empty for none.
  virtual std::string GetClassName() const { return std::string(); }

  // ---- Performance test ------------------------------------------------------------------
  // n = 0 runs the stage's test on the calling thread; other values do nothing. Returns
  // 0.0. The stage must be initialised and set up for a scan first.
  double DoPerformanceTest(int n);
  static void PerfTester(void* calculation);
  // The test's seconds; start, end and whether it finished go to the arguments.
  double GetNrPerformanceSeconds(double* start, double* end, bool* done) const;

  // At log level above 2: "Calculation <id> runs parallel: YES|NO".
  void LogParallel() const;

  // Line block the test of one stage processes (the input and the output each hold this
  // many bytes, or the stage's line when that is longer).
  static constexpr int kPerformanceBlockSize = 1500000;
  static constexpr int kPerformanceRounds = 5000;

 protected:
  // ---- Stage slots -----------------------------------------------------------------------
  virtual void IndividualInit(bool reinit) = 0;
  virtual int IndividualSetupForScan(CLineMask* mask) = 0;
  virtual int IndividualQuickSetupForScan() = 0;
  virtual void IndividualReinit() = 0;
  virtual bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) = 0;
  // Variant slots; the base raises "CCalculation::<slot> in abstract class".
  virtual bool ProcessNormal_8(const unsigned char* line, bool repeat);
  virtual bool ProcessNormal_16(const unsigned char* line, bool repeat);
  virtual bool ProcessSSE2_8(const unsigned char* line, bool repeat);
  virtual bool ProcessSSE2_16(const unsigned char* line, bool repeat);
  virtual void InitParallel(int nrWorkers);

  // ---- Variant choice --------------------------------------------------------------------
  // Entry m_CalcMode x 2 + (1 for 16-bit calculation) names the slot the stage runs; the
  // calculation mode itself comes from the host's processor features (GetHostInfo). There
  // is no slot of its own for SSE4.1: mode 2 runs what its entries name.
  static const tVariantTable kStandardVariants;   // Normal / SSE2 / SSE2
  static const tVariantTable kNormal16Variants;   // 16-bit always Normal (CSC, line delay)
  static const tVariantTable kNormalOnlyVariants;  // Normal in every mode (denoise)
  // Selects the entry of the table for m_CalcMode and m_b16BitCalc (a mode outside 0 to 2
  // counts as Normal).
  void SelectVariant(const tVariantTable& table);
  bool RunVariant(const unsigned char* line, bool repeat) { return (this->*m_pProcess)(line, repeat); }
  tProcessVariant GetSelectedVariant() const { return m_pProcess; }

  // ---- Fields ----------------------------------------------------------------------------
  eCalc m_Type = eNoCalc;
  tBuffer m_Buffer;  // the stage's own input slot; its data block is owned
  CUnit* m_pSuccessor = nullptr;
  CImPar m_ImParsInput;
  CImPar m_ImParsOutput;
  bool m_b16BitInput = false;
  bool m_b16BitCalc = false;
  bool m_b16BitOutput = false;
  eCalcMode m_CalcMode = eCalcNormal;
  int m_LineCounter = 0;
  tBuffer* m_pBufOut = nullptr;  // output of the pass under way; null between passes
  CScannerData* m_pScannerData = nullptr;
  std::vector<unsigned char> m_OddEvenPixels;  // the stage's copy of the odd/even table
  int m_OddEvenPixelsSize = 0;
  double m_NrPerformanceSeconds = 0.0;
  double m_NrStartSeconds = 0.0;
  double m_NrEndSeconds = 0.0;
  bool m_bPerformanceDone = false;
  std::int64_t m_NrBytesProcessed = 0;
  int m_NrLines = 0;
  eMemoryMode m_MemoryMode = eRegular;
  bool m_bByPassed = false;
  tFilterPars m_FilterPars{};
  int m_PendingUsedExposuresPerLine = -1;
  bool m_bProcessEmptyBuffers = false;
  int m_NrCam = 0;
  // Per camera: first and last pixel in the input line and the byte offsets of those
  // pixels; m_NrCam entries each after the first initialisation.
  std::vector<int> m_pFirstPixel;
  std::vector<int> m_pLastPixel;
  std::vector<int> m_pFirstByte;
  std::vector<int> m_pLastByte;
  bool m_bParallel = false;

 private:
  void FirstInit(CScannerData* data, bool calc16Bit);
  void ForwardHeader(const tBuffer& header);
  void LogPrecision() const;
  void LogParameters() const;
  void RunPerformanceTest();

  tProcessVariant m_pProcess = nullptr;
  bool m_bOutputTaken = false;  // m_pBufOut was taken from the successor and not yet handed on
};
