#pragma once

// CCalcLGO_Patches: the line gain/offset stage of contact-sensor scanners. Each camera's
// line carries, outside its image pixels, a black and a white dummy patch at its right end
// ("DB R", "DW R") and on most models a white patch at its left end ("DW L"). Every line
// the stage measures them per camera and colour, derives a right factor (right white patch)
// and a left factor (left white patch) against the patches' stored references, and scales
// each image sample's distance from the camera's black level: with the right factor over
// most of the camera, blended linearly from the left factor near the camera's left end
// (the border curve, the first BORDER_CURVE_VALUE percent of the sensor). The output line
// holds the image pixels only, camera after camera, as 16-bit samples.
//
// The patch pre-lines stage derives from this one: it measures differently but corrects
// every camera the same way.

#include <cstdint>
#include <vector>

#include "pipeline/camera_correction.h"
#include "pipeline/line_gain_offset.h"

// The side-patch correction at 64 per 8-bit level: d = x - B (negative: 0), then
// (d × G) >> 13 limited to 0 … 32640 and doubled: (x - B) × G / 4096 on the 16-bit scale,
// at most 65280. The constants are the right factor's, except in the groups at the start
// of the camera whose relative sensor position w lies before the border curve's end cb:
// there the factor runs linearly from the left factor (w = 0) to the right one (w = cb),
// its gain rounded from (blend + 0.5) / cb. The frame calls Group (or Lane for lanes 0 … 7)
// once per group in order, so the formula counts the groups to find each one's position;
// a formula serves one camera run.
struct tSidePatchFormula {
  static constexpr int shift8 = 6;
  static constexpr int shift16 = 2;

  const double* positions = nullptr;  // per group: positions[8 × group]
  double right[4] = {};               // factors (dFactor) of the right and the left side
  double left[4] = {};
  double black64[4] = {};             // 64 × the measured black level
  double scale = 64.0;
  double breakPoint = 0.0;
  bool colour = false;

  mutable int group = 0;
  mutable bool blending = true;
  mutable std::int16_t gain[4] = {};
  mutable std::int16_t blackConstant[4] = {};
  mutable qx::pipeline::tLanePattern gainPattern;
  mutable qx::pipeline::tLanePattern blackPattern;

  // The black constant of colour index k for a factor: it keeps the black level in place.
  std::int16_t Black(double factor, int k) const;
  // The right side's constants from now on.
  void UseRight() const;
  void NextGroup() const;
  __m128i Group(__m128i x, int pos) const;
  std::uint16_t Lane(std::int16_t x, int pos, int lane) const;
  std::uint16_t Tail(double x, int colour) const;
};

class CCalcLGO_Patches : public CCalcLineGainOffset {
 public:
  CCalcLGO_Patches();
  ~CCalcLGO_Patches() override;

  std::string GetClassName() const override { return "CCalcLGO_Patches:"; }
  void Notify(eNotification what) override;

  // Read by tests and the chain's logs.
  bool IgnoreBlackPatches() const { return m_bIgnoreBlackPatches; }
  bool IgnoreWhitePatchLeft() const { return m_bIgnoreWhitePatchLeft; }
  double CurveBreakPoint() const { return m_CurveBreakPoint; }
  double FactorOf(int cam, int side, int colour) const { return dFactor[cam][side][colour]; }
  short RoundedFactorOf(int cam, int side, int colour) const { return sFactor[cam][side][colour]; }

  // The black constant of colour index k of camera `cam` for a gain factor F (a dFactor
  // value), at 64 per 8-bit level (tSidePatchFormula::Black).
  short BlackConstant(int cam, double factor, int k) const;
  // The correction of camera `cam` with this line's factors and black level.
  tSidePatchFormula Formula(int cam) const;
  // Relative sensor position (0 at the start of the camera's sensor, 1 at its end) of the
  // output sample with index o of camera `cam`.
  double RelativePosition(int cam, int o) const;

 protected:
  // For the pre-line stage: `dumpName` is its dump file, `keyLogLevel` the log level
  // above which the settings read are logged.
  CCalcLGO_Patches(const char* dumpName, int keyLogLevel);

  void IndividualInit(bool bReinitOnly) override;
  using CCalcLineGainOffset::IndividualSetupForScan;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;
  void InitParallel(int nrWorkers) override;
  eAreaType Convert(int patch) override;
  void CalculateAvgs(const unsigned char* line) override;
  void CalculateFactors(const unsigned char* line, double (*dFactorTable)[2][4], short (*sFactorTable)[2][4]) override;
  int GetMaxNrPatches() override { return 3; }
  void ProcessOneCamera_SSE2_16(int cam) override;

  // Patch indices.
  static constexpr int kBlackRight = 0;
  static constexpr int kWhiteRight = 1;
  static constexpr int kWhiteLeft = 2;
  // Factor sides.
  static constexpr int kSideLeft = 0;
  static constexpr int kSideRight = 1;

  // Record colour index of colour offset k: k on a colour line, 3 on a gray one.
  int ColourIndex(int k) const { return m_ImParsInput.m_iNrColors == 3 ? k : 3; }
  // Colour offsets measured per pixel: 3 on a colour line, else 1.
  int ColourOffsets() const { return m_ImParsInput.m_iNrColors == 3 ? 3 : 1; }
  // The left patch is used only when it is available, wanted and measured.
  void DecideWhitePatchLeft();
  // Factors of one side (white patch `white`, factor side `side`) from the measured
  // values; the zero-difference report for a white patch that measures as the black one.
  void SideFactors(int white, int side, double (*dF)[2][4], short (*sF)[2][4]);
  // Writes the factors of one side to the dump ("FactorR(" or "FactorL(").
  void DumpFactors(const char* name, int side);

  bool m_bIgnoreBlackPatches = false;
  bool m_bIgnoreWhitePatchLeft = false;
  bool m_bIgnoreWhitePatchLeftViaInifile = false;
  double m_CurveBreakPoint = 0.25;
  // Per output sample index: the relative sensor position of the group of eight samples
  // starting there. Refreshed on the lines that set m_bPositionsDue.
  std::vector<double> m_pRelPixelPos;
  bool m_bPositionsDue = false;
  // Of the scan, for the positions (read by the workers, so never asked of the scanner
  // data while they run): optical and horizontal resolution, sensor pixels per camera.
  int m_OpticalResolution = 0;
  int m_DpiX = 0;
  std::vector<int> m_RealPixels;

 private:
  void ReadSettings(int keyLogLevel);
  static void ThreadProcessOneCamera_SSE2_16(void* stage, int cam);
};
