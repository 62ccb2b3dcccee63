#pragma once

// CCalcLinearity: makes every camera's response linear and applies the scan's black and
// white points. Per camera and colour (0 … 2 red, green, blue; 3 gray) a look-up table is
// built from the scanner data's five linearity points (black point, three gray points,
// white point, each an input and an output level on the 16-bit scale); a second table
// adds the user's black/white point of the scan and is the one applied, one look-up per
// sample. With gray matching at run time only camera 0's tables exist, without the gray
// points, and serve every camera.
//
// A curve segment of no width (the last gray point at the white point's input) maps
// that input to the white point's output instead of dividing zero by zero, and a curve or
// black/white correction beyond the table's range is limited to 0 … 65535. A black point
// the curve never reaches makes the whole table the black output.

#include <cstdint>
#include <vector>

#include "engine/mode_data.h"
#include "pipeline/calculation.h"

namespace qx::pipeline {

// The linearity curve of one set of points into `lut` (`size` entries, 256 or 65536;
// `maximum` 255 or 65535), in single precision as the stage computes it.
void LinearityCurve(const tLinearityPoints& p, int size, int maximum, std::uint16_t* lut);

// The curve `curve` with the user's black point (bi → bo) and white point (wi → wo) into
// `lut`. Raises "(i != iWP)" when the white point falls before the black point's entry.
void LinearityWithBWPoint(const std::uint16_t* curve, int size, int maximum, int bi, int bo, int wi, int wo,
                          std::uint16_t* lut);

}  // namespace qx::pipeline

class CCalcLinearity : public CCalculation {
 public:
  CCalcLinearity();
  ~CCalcLinearity() override;

  std::string GetClassName() const override { return "CCalcLinearity:"; }
  void Notify(eNotification what) override;

  // Read by tests: the applied table of a camera and colour, and the curve.
  const std::uint16_t* Lut(int cam, int colour) const { return Table(m_LutWithBW, cam, colour); }
  const std::uint16_t* Curve(int cam, int colour) const { return Table(m_LutWithoutBW, cam, colour); }
  int NrRelevantCameras() const { return m_NrRelevantCameras; }

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override { return 0; }
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;

  void InitLuts();
  void DeleteAll();
  void CreateLutWithoutUserBWPoint(int cam, int colour);
  void ApplyUserBWPoint(CLineMask* mask);
  bool IsEqualBWPoints();
  void InitBWPoints();
  void CopyBWPoints();
  void UpdateLinearityLuts();

 private:
  template <typename Sample>
  void Run(const unsigned char* line);
  std::size_t TableIndex(int cam, int colour) const {
    return (static_cast<std::size_t>(cam) * 4 + static_cast<std::size_t>(colour)) *
           static_cast<std::size_t>(m_TableSize);
  }
  const std::uint16_t* Table(const std::vector<std::uint16_t>& set, int cam, int colour) const {
    return set.empty() ? nullptr : set.data() + TableIndex(cam, colour);
  }

  int m_NrCameras = 0;
  int m_TableSize = 0;
  int m_Maximum = 0;
  std::vector<int> m_pNrActiveImagePixelsPerCam;
  std::vector<tLinearityPoints> m_pLinearity;  // [relevant camera × 4 + colour]
  std::vector<std::uint16_t> m_LutWithoutBW;   // the curves
  // The points each curve was last made from (valid where the flag is set): a curve is
  // made anew only when its points change, not at every mode notification.
  std::vector<tLinearityPoints> m_CurveBuiltFrom;
  std::vector<char> m_CurveBuilt;
  std::vector<std::uint16_t> m_LutWithBW;      // the curves with the user BW point: applied
  int m_LastBWPoints[16] = {};
  bool m_bRuntimeGrayMatching = false;
  int m_NrRelevantCameras = 0;
};
