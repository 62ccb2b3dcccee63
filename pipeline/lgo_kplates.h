#pragma once

// CCalcLGO_KPlates: line gain/offset of CCD scanners from the two white K-plates at the
// ends of the scan width ("KP L" in the first camera's view, "KP R" in the last one's)
// and each camera's dark CCD pixels ("CCD BL"). Per line the plates and dark levels are
// measured and smoothed (weight 0.98 on the old value), one gain per camera and colour is
// derived from the references stored for these areas, and gain and dark level are applied
// to the camera's image pixels. The output line holds only the cameras' image pixels, as
// 16-bit samples with the dark level at 2560. A line whose own dark average exceeds 20
// levels in any camera and colour carries 0xE009.

#include <cstdint>
#include <string>

#include "pipeline/camera_correction.h"
#include "pipeline/line_gain_offset.h"

// Gain and dark level on the working scale of 64 per level: output = (x − B) × G / 8192 ×
// 2 + 2560, limited to 0 … 65280, with G the gain scaled by 64 (16384 is unit gain). The
// lanes drop the lowest two bits of a 16-bit input and the lowest bit of the result; the
// tail computes in double with the unrounded gain.
struct tKPlateFormula {
  static constexpr int shift8 = 6;
  static constexpr int shift16 = 2;
  std::int16_t black[4] = {};  // per colour index, 64 per level
  double gain[4] = {};         // per colour index, 256 is unit gain
  qx::pipeline::tLanePattern blackPattern;
  qx::pipeline::tLanePattern gainPattern;

  // darkLevel on the 8-bit scale; factor and rounded: the stage's factors (scaled by
  // factorScale, 64) of one camera, per colour index.
  tKPlateFormula(const double (&darkLevel)[4], const double (&factor)[4], const short (&rounded)[4],
                 double factorScale, bool colour);
  __m128i Group(__m128i x, int pos) const;
  std::uint16_t Lane(std::int16_t x, int pos, int lane) const;
  std::uint16_t Tail(double x, int colour) const;
};

// Widening only, for scans without K-plate correction and for lines that carry an error:
// a 16-bit sample is taken as it is, an 8-bit one becomes (sample × 64 + dither) × 4;
// limited to 0 … 65280.
struct tWideningFormula {
  static constexpr int shift8 = 6;
  static constexpr int shift16 = 0;
  bool input16 = false;

  __m128i Group(__m128i x, int pos) const;
  std::uint16_t Lane(std::int16_t x, int pos, int lane) const;
  std::uint16_t Tail(double x, int colour) const;
};

class CCalcLGO_KPlates : public CCalcLineGainOffset {
 public:
  // A line whose own dark average of a camera and colour exceeds this many levels of the
  // 8-bit scale carries 0xE009.
  static constexpr double kMaxDarkLevel = 20.0;

  CCalcLGO_KPlates();
  ~CCalcLGO_KPlates() override;

  std::string GetClassName() const override { return "CCalcLGO_KPlates:"; }
  // Passes on a table with one bit per kept (image) pixel, its length the count of kept
  // pixels rounded up to a multiple of 8.
  int SetOddEvenPixels(eOddEvenPixels type, unsigned char* table, int n) override;

  double Gain(int cam, int colour) const { return dFactor[cam][1][colour]; }
  short RoundedGain(int cam, int colour) const { return sFactor[cam][1][colour]; }

 protected:
  using CCalcLineGainOffset::IndividualSetupForScan;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;
  void InitParallel(int nrWorkers) override;
  eAreaType Convert(int patch) override;
  void CalculateAvgs(const unsigned char* line) override;
  void CalculateFactors(const unsigned char* line, double (*dF)[2][4], short (*sF)[2][4]) override;
  int GetMaxNrPatches() override { return 3; }
  void ProcessOneCamera_SSE2_16(int cam) override;

 private:
  static void ThreadProcessOneCamera_SSE2_16(void* stage, int i);
  // Bit count of the compacted table rounded up to a multiple of 8; writes the bits into
  // m_OddEvenPixels when bWrite. Reads at most n bytes of the table.
  int DetermineLengthAndWrite(const unsigned char* table, int n, bool bWrite);

  bool m_bNoKplateCorrection = false;
  bool m_bBlackErrorLogged = false;
  // This line is not corrected (it carries an error): its image pixels are only widened.
  bool m_bWidenOnly = false;
};
