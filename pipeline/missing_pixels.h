#pragma once

// CCalcAddPixels: puts back the pixels a sensor cannot deliver (at the seams between its
// segments, or where the line mask left pixels out). The line mask describes each gap of
// a camera as one tMissingPixelSet: the two delivered pixels around it, whether each of
// them stays, how many pixels are missing and which of those enter the image. The stage
// copies every camera's delivered pixels into the wider output line and fills the opened
// slots by linear interpolation between the two border pixels; each inserted pixel is
// weighted by its true position in the gap, also when its neighbours are left out.
//
// The sets are scanner data used as positions in the line: at set-up every set is
// walked once against the camera's input and output pixels, and a set that would read
// or write outside its camera is refused with "Missing pixel set outside the camera
// line" before any line is processed.
//
// [EXTRAS] MARK_INTERPOLATED_PIXELS = 1 marks, for a visual check of where gaps lie, one
// output pixel before every gap and one delivered pixel after it black.

#include <vector>

#include "engine/line_mask.h"
#include "pipeline/calculation.h"

class CCalcAddPixels : public CCalculation {
 public:
  CCalcAddPixels();

  std::string GetClassName() const override { return "CCalcAddPixels:"; }
  void Notify(eNotification) override {}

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

 private:
  template <typename Sample>
  void Run(const unsigned char* line);
  // Refuses a camera's sets that would read or write outside the camera's input or
  // output pixels.
  void CheckSets(int cam) const;
  void LogSets(int cam) const;

  int m_NrCameras = 0;
  std::vector<std::vector<tMissingPixelSet>> m_pMissingPixelsData;  // per camera; empty before init
  bool m_bMarkInterpolatedPixels = false;
  // The input line, copied when marking is on: marking blackens delivered pixels before
  // they are copied on, and the input belongs to the predecessor.
  std::vector<unsigned char> m_MarkedInput;
};
