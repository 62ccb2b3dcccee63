#pragma once

// CCalcBlackCorrection: removes each camera's dark level from every sample of the line.
// The dark level of a camera and colour is the plain mean of its "CCD BL" averages over
// the last 200 lines of the scan (fewer at the start of a scan); it is subtracted and a
// pedestal of 10 levels of the 8-bit scale added, so black lands at 2560 on the 16-bit
// output scale. The line keeps its layout (every pixel of every camera, reference areas
// included), written as 16-bit samples; 8-bit input is widened with dither.

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/camera_correction.h"
#include "pipeline/line_gain_offset.h"

// The correction on the working scale of 128 per level: output = 2 × (x − B + 1280)
// limited to 0 … 65280, B the dark level × 128 rounded. The lanes drop the lowest bit of a
// 16-bit input (shifted right by one); the tail keeps it.
struct tBlackCorrectionFormula {
  static constexpr int shift8 = 7;
  static constexpr int shift16 = 1;
  std::int16_t black[4] = {};  // per colour index, 128 per level
  qx::pipeline::tLanePattern pattern;

  // darkLevel: per colour index on the 8-bit scale.
  tBlackCorrectionFormula(const double (&darkLevel)[4], bool colour);
  __m128i Group(__m128i x, int pos) const;
  std::uint16_t Lane(std::int16_t x, int pos, int lane) const;
  std::uint16_t Tail(double x, int colour) const;
};

class CCalcBlackCorrection : public CCalcLineGainOffset {
 public:
  // Dark averages kept per camera and colour.
  static constexpr int kHistoryLines = 200;

  CCalcBlackCorrection();
  ~CCalcBlackCorrection() override;

  std::string GetClassName() const override { return "CCalcBlackCorrection:"; }

 protected:
  using CCalcLineGainOffset::IndividualSetupForScan;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;
  void InitParallel(int nrWorkers) override;
  eAreaType Convert(int patch) override;
  void CalculateAvgs(const unsigned char* line) override;
  void CalculateFactors(const unsigned char*, double (*)[2][4], short (*)[2][4]) override {}
  int GetMaxNrPatches() override { return 3; }
  void ProcessOneCamera_SSE2_16(int cam) override;

 private:
  static void ThreadProcessOneCamera_SSE2_16(void* stage, int i);
  void ClearHistory();

  std::vector<double> m_pSlowHistory;  // [cam][colour][line mod 200]
  std::vector<double> m_pSlowSum;      // [cam][colour]
};
