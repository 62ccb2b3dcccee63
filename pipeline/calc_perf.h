#pragma once

// CCalcPerf: a synthetic load stage for measuring the chain's throughput. It passes each
// line on unchanged except for the region it overwrites with busy-work: for i = 0 to
// load - 9 the 16 input bytes at i modulo the line length, taken as four little-endian
// 32-bit words, are doubled (modulo 2^32) into the output at the same place. A load of 8
// or less is a plain copy.
//
// Blocks that would reach past the line's end are shortened to the bytes of the line:
// their in-line bytes come out as the whole block's would (doubling carries only
// upward), and nothing past the line is read or written.

#include <vector>

#include "pipeline/calculation.h"

class CCalcPerf : public CCalculation {
 public:
  explicit CCalcPerf(int load);

  std::string GetClassName() const override { return "CCalcPerf:"; }
  void Notify(eNotification) override {}
  // The load on one line into the output buffer of the pass (nothing without one).
  void DoCalc(const unsigned char* line);
  int GetLoad() const { return m_NrPixels; }

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  // Normal runs the scalar load, SSE2 (and SSE4.1) the vector one; both give the same
  // bytes.
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;

 private:
  void Run(const unsigned char* line, bool vector);

  int m_NrCamPerf = 0;
  std::vector<int> m_pNrActiveImagePixelsPerCam;
  int m_NrPixels;
};

namespace qx::pipeline {

// The load of CCalcPerf on a line of `bytes` bytes from `in` into `out` (which already
// holds the copy): scalar and SSE2 twins.
void PerfLoadScalar(const unsigned char* in, unsigned char* out, int bytes, int load);
void PerfLoadSse2(const unsigned char* in, unsigned char* out, int bytes, int load);

}  // namespace qx::pipeline
