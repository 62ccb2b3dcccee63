#pragma once

// CCalcScale: brings a line stream from the input resolution (dpi_x, dpi_y) to the
// requested one, up or down in both directions, gray or RGB, 8-bit or 16-bit. The engine
// places it after the chroma filter (eSCA1) or after stitching (eSCA2).
//
// Up: bilinear interpolation between neighbouring input pixels and lines. Down: whole
// blocks of kx x ky input pixels are summed (kx = the ratio rounded), then interpolated
// bilinearly between block sums for the rest of the ratio. Weights are sixteenths;
// results truncate. Output line j lies at input line j x dpi_y / (ky x requested_dpi_y)
// and output pixel x at x x dpi_x / (kx x requested_dpi_x); both positions are worked
// out in exact integer arithmetic, so that wide lines get the same weights as narrow
// ones. At the right end the neighbour past the last input pixel (or block) is that
// pixel (block) again.
//
// A scaling stage may make no output line for an input line (lNrUsed 0) or several
// (the stage asks to be called again with the repeat flag).

#include <cstdint>
#include <vector>

#include "pipeline/calculation.h"

class CCalcScale : public CCalculation {
 public:
  // The set-up result for a request that is up in one direction and down in the other,
  // or that names no resolution; the later stages are not set up.
  static constexpr int kRefused = 9730;

  // id eSCA1 or eSCA2; any other raises "Unexpected calc type in CalcScale".
  explicit CCalcScale(eCalc id);
  ~CCalcScale() override;

  // Names its id as well: the two scaling stages are one class.
  std::string GetClassName() const override;
  void Notify(eNotification) override {}
  int GuessPixelsPerCamera();
  void DeleteSumBuffers();
  void DeleteLines();

  int Kx() const { return m_kx; }
  int Ky() const { return m_ky; }
  bool IsDown() const { return m_bDown; }

 protected:
  void IndividualInit(bool) override { IndividualReinit(); }
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;

  bool UpGray(bool repeat);
  bool UpColor(bool repeat);
  bool DownGray(bool repeat);
  bool DownColor(bool repeat);
  void SwapLines(bool more);
  void SwapSums(bool more);

 private:
  using tScaleOp = bool (CCalcScale::*)(bool);
  template <int C, typename T>
  bool Up();
  template <int C, typename T>
  bool Down(bool repeat);
  template <int C, typename T>
  void AddToSums();
  // The output line of this pass with room checked; null without one.
  unsigned char* OutputLine();
  void Empty();
  void ZeroAll();

  tScaleOp m_pScale = nullptr;
  bool m_bDown = false;
  int m_kx = 1;
  int m_ky = 1;
  // The ratios as fractions: x and y positions are num / den of an input pixel or line
  // (or block).
  std::int64_t m_xNum = 1, m_xDen = 1, m_yNum = 1, m_yDen = 1;
  int m_NrInputLines = 0;
  int m_j = 0;
  int m_NrOut = 0;  // output pixels a line
  std::vector<std::uint32_t> m_SumCur, m_SumPrev;
  int m_SumCapacity = 0;
  std::vector<unsigned char> m_LineCur, m_LinePrev;
  int m_LineCapacity = 0;
  // Per output pixel: the left and right input pixel (or block) and the right one's
  // weight in sixteenths.
  std::vector<int> m_x0, m_x1, m_wx;
};
