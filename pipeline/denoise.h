#pragma once

// CCalcDenoise: removes pixel noise from 16-bit lines with an edge-preserving 3 × 3
// filter. Each sample is pulled towards the mean of its neighbourhood (the same colour
// in the previous, the same and the next line, one pixel to each side): by three
// quarters when it differs by at most 512 from that mean, by three eighths up to 2048,
// not at all beyond. The stage keeps the last three lines in a ring and puts each line
// out one line late, when the next one has arrived; the last line is filtered with a
// zero line as its next one when the scan ends. Cameras are filtered one by one, or each
// on a worker of its own ("SWS.DNS.<camera>", key PARALLEL_DNS of section PARALLEL).
//
// Two arithmetics: Normal divides the neighbourhood's sum by 9 and rounds the correction
// towards zero; SSE4.1 (calculation mode 2) multiplies by 3640 / 32768 and rounds towards
// minus infinity, so it comes out slightly lower (a flat 32768 gives 32762). Both keep a
// sample that differs by more than 2048, however far. At the two ends of the line a
// missing neighbour is the pixel itself.
//
// Every line that arrives is filtered and put out, the one a last buffer carries too,
// and an empty buffer that carries an error code is passed on.

#include <cstdint>
#include <list>

#include "pipeline/calculation.h"
#include "pipeline/parallel.h"

namespace qx::pipeline {

// The three lines around the one being filtered.
struct tDenoiseRows {
  const std::uint16_t* previous;
  const std::uint16_t* middle;
  const std::uint16_t* next;
  int samples;  // of each line; neighbours outside it are the sample itself
};

// Filters samples first … first + n − 1 of the middle row (p samples a pixel) into out.
// Normal: the Normal arithmetic throughout. Sse41: the first pixel and the end by the
// Normal arithmetic, blocks of eight between by the SSE4.1 arithmetic; its scalar twin
// gives the same results without vector instructions.
void DenoiseRunNormal(const tDenoiseRows& rows, std::uint16_t* out, int first, int n, int p);
void DenoiseRunSse41(const tDenoiseRows& rows, std::uint16_t* out, int first, int n, int p);
void DenoiseRunSse41Scalar(const tDenoiseRows& rows, std::uint16_t* out, int first, int n, int p);
// The SSE4.1 arithmetic with eight lanes a step (AVX2): the same samples as DenoiseRunSse41.
// Only where the processor has AVX2; the stage takes it then.
void DenoiseRunSse41Avx2(const tDenoiseRows& rows, std::uint16_t* out, int first, int n, int p);

}  // namespace qx::pipeline

class CCalcDenoise : public CCalculation {
 public:
  explicit CCalcDenoise(CSharedMemory* sharedMemory = nullptr);
  ~CCalcDenoise() override;

  std::string GetClassName() const override { return "CCalcDenoise:"; }
  void Notify(eNotification) override {}
  using CCalculation::Process;
  // The line flow: a line is stored and the previous one put out; the last buffer puts
  // out what is held, then itself.
  void Process(const tBuffer* in, bool bAlloc, bool bRepeat) override;

  // The filtering of one camera's part of the middle line (a worker's job).
  void ProcessOneCamera_Normal_16(int camera);
  std::size_t NrWorkers() const { return m_ParallelWorkers.size(); }

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;
  void InitParallel(int nrWorkers) override;

 private:
  static void ThreadProcessOneCamera(void* stage, int camera);
  // One line through the common step; zero: the line is a zero line.
  void Step(const tBuffer& header, bool allocate, bool zero);
  std::uint16_t* Slot(int k) const { return reinterpret_cast<std::uint16_t*>(m_pRing[k]); }

  unsigned char* m_pRing[3] = {};  // the last three lines; line k in slot k modulo 3
  int m_RingBytes = 0;
  CSharedMemory* m_pSharedMemory;
  std::list<CParallel> m_ParallelWorkers;
  bool m_bZeroLine = false;  // the line of the step under way is the zero line
};
