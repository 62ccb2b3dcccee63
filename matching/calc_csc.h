#pragma once

// CCalcCSC: the colour-space conversion stage. Every RGB pixel of a colour line is
// multiplied by a 3 x 3 matrix of fixed-point coefficients (8 fractional bits, 256 =
// 1.0), one matrix per output colour space, read from the scanner data. A saturation
// setting other than 0 ("not set") or 100 pulls each row's coefficients towards (below
// 100) or away from (above 100) the row's mean once per scan. 16-bit lines are split
// over two workers ("SWS.CSC"), each writing only its own pixel range.
//
// Kernels (S = M[r][0] R + M[r][1] G + M[r][2] B in 32-bit signed arithmetic):
//   exact (Normal 8/16, SSE4.1 16): (S + 128) >> 8, clamped to the sample range;
//   SSE2 8: no rounding term, negative S gives 0, except the line's last three pixels
//     (exact); results may be 1 lower than exact;
//   SSE2 16: groups of 8 pixels on halved samples, out = 2 clamp((2P + 128) >> 9, 0,
//     32767): even, within 8 of exact; the rest of the range is exact.

#include <cstdint>
#include <list>
#include <vector>

#include "pipeline/calculation.h"
#include "pipeline/parallel.h"

class CCalcCSC : public CCalculation {
 public:
  using tMatrix = short[3][3];

  CCalcCSC();
  ~CCalcCSC() override;

  std::string GetClassName() const override { return "CCalcCSC:"; }
  // eCSCMatrix and eMode reload the stored matrices (when the scanner data is set).
  void Notify(eNotification what) override;

  // The matrix of a colour space (0 NTSC, 1 sRGB) as stored and as prepared for the scan.
  const tMatrix& StoredMatrix(int colorSpace) const { return m_CSC[colorSpace]; }
  const tMatrix& WorkingMatrix(int colorSpace) const { return m_WorkCSC[colorSpace]; }
  const std::vector<int>& BeginPixels() const { return m_BeginPixel; }
  const std::vector<int>& EndPixels() const { return m_EndPixel; }
  std::size_t NrWorkers() const { return m_Workers.size(); }

  // The saturation rule on a stored matrix (sat 0 or 100: a copy).
  static void Saturate(const tMatrix& stored, int saturation, tMatrix& working);
  // The kernels on `pixels` RGB pixels; in and out may not overlap.
  static void ApplyNormal_8(const tMatrix& m, const unsigned char* in, unsigned char* out, int pixels);
  static void ApplySSE2_8(const tMatrix& m, const unsigned char* in, unsigned char* out, int pixels);
  static void ApplyNormal_16(const tMatrix& m, const std::uint16_t* in, std::uint16_t* out, int pixels);
  static void ApplySSE2_16(const tMatrix& m, const std::uint16_t* in, std::uint16_t* out, int pixels);
  static void ApplySSE41_16(const tMatrix& m, const std::uint16_t* in, std::uint16_t* out, int pixels);

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override { return 0; }
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  void InitParallel(int nrWorkers) override;

 private:
  struct tWorkerRecord {
    CCalcCSC* stage = nullptr;
    const unsigned char* line = nullptr;
  };

  static void ThreadProcess_16(void* record, int area);
  void Apply_16(const std::uint16_t* in, std::uint16_t* out, int pixels) const;
  // The working matrix of this scan's colour space, checked output room; null line: nothing.
  unsigned char* OutputLine(int bytes) const;

  tMatrix m_CSC[2] = {};
  tMatrix m_WorkCSC[2] = {};
  tWorkerRecord m_Worker;
  int m_NrAreas = 2;
  bool m_bWorkersCreated = false;
  std::vector<int> m_BeginPixel;
  std::vector<int> m_EndPixel;
  int m_ColorSpace = 0;
  std::list<CParallel> m_Workers;
};
