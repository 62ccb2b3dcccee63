#pragma once

// CCalcInterpolationOddEven: on sensors with odd/even readout the odd and the even pixels
// of a line are exposed at slightly different moments. The stage mixes every pixel of a
// line with the same pixel of the previous line, odd pixels with one weight and even
// pixels with another (32nds of the current line), so both land on a common position.
// Gray 16-bit lines only; the first line of a scan is only kept, so the output is one
// line shorter than the input.
//
// Weights come from the scanner's filter parameters (method, default odd and even
// factors), the sub-mode the scanner exposes in (carried by each buffer) and the
// "ODD_IP" / "EVEN_IP" overrides of section EXTRAS. Normal: (cur x W + prev x (32 - W))
// >> 5. SSE2 (also for SSE4.1): whole blocks of 8 pixels that leave at least one pixel
// after them use the halved samples, 2 x (((cur >> 1) x W + (prev >> 1) x W') >> 5) with
// the sum saturated to 16 bits, an even value 0 to 2 below Normal; the rest as Normal.
//
// A pixel is odd when its bit (least significant first) in the odd/even table is set; a
// pixel beyond the table counts as even. A line longer than the stage's line stores is
// refused at set-up.

#include <array>
#include <string>
#include <vector>

#include "pipeline/calculation.h"

class CCalcInterpolationOddEven : public CCalculation {
 public:
  CCalcInterpolationOddEven();

  std::string GetClassName() const override { return "CCalcInterpolationOddEven:"; }
  void Notify(eNotification what) override;
  // The step: takes the buffer's sub-mode, then the common step, with an output from the
  // second line on (and always for the last buffer).
  void Process(const tBuffer* in) override;
  using CCalculation::Process;

  void GetFactors();
  void ChangeInterpolationNumbers();

  int OddWeight() const { return m_OddWeightingFactor; }
  int EvenWeight() const { return m_EvenWeightingFactor; }
  int OddOneMinusWeight() const { return m_OddOneMinusWeightingFactor; }
  int EvenOneMinusWeight() const { return m_EvenOneMinusWeightingFactor; }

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

 private:
  using tBlend = void (*)(const unsigned short*, const unsigned short*, unsigned short*, int, const unsigned char*,
                          int, int, int, int, int);
  // Stores the line and blends it with the previous one into the output, when there is one.
  bool Blend(const unsigned char* line, tBlend blend);

  int m_UsedExposuresPerLine = -1;
  int m_OddWeightingFactor = 16;
  int m_OddOneMinusWeightingFactor = 16;
  int m_EvenWeightingFactor = 16;
  int m_EvenOneMinusWeightingFactor = 16;
  std::array<std::vector<unsigned char>, 2> m_pLines;
  int m_LineBufferSize = 0;
  int m_OddEvenInterpolationMethod = -1;
  double m_DefaultEvenInterpolationFactor = 16.0;
  double m_DefaultOddInterpolationFactor = 16.0;
  int m_OddIP = -1;
  int m_EvenIP = -1;
};

namespace qx::pipeline {

// One line of the odd/even blend: out[i] from cur[i] and prev[i] with (odd, oddOther) for
// pixels whose bit is set in `odd` (bytes of the table, least significant bit first) and
// (even, evenOther) for the others. Plain arithmetic, and the SSE2 form (halved samples in
// the blocks of 8 described above).
void OddEvenBlendNormal(const unsigned short* cur, const unsigned short* prev, unsigned short* out, int n,
                        const unsigned char* odd, int oddBytes, int oddW, int oddOther, int evenW, int evenOther);
void OddEvenBlendSse2(const unsigned short* cur, const unsigned short* prev, unsigned short* out, int n,
                      const unsigned char* odd, int oddBytes, int oddW, int oddOther, int evenW, int evenOther);

}  // namespace qx::pipeline
