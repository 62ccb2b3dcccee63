#pragma once

// The stitching stages: they join the cameras of a line into one continuous line.
// Neighbouring cameras see the same strip of the page (the overlap, s pixels at a
// boundary by its live-stitch width) and the firmware sends a few random stitch pixels
// at camera ends; a camera drops its random pixels and its share of each overlap (the
// camera left of a boundary the larger half, s/2 rounded away from zero, the one right
// of it the rest) and the kept parts are written one after another.
//
// CCalcStitch is the plain cut-and-join base (no stage id of its own; the live alignment
// stage builds on it too). CCalcBlurredStitch is the stage the engine puts into the
// chain: it cross-fades the two cameras across every boundary instead of cutting hard
// (switched by DoBlur) and, for debugging, marks every seam black 20 pixels to either
// side ("MARK_STITCH_AREA" of section "EXTRAS").
//
// Geometry that would cut outside the line (removals that move the write position
// before the line's start, kept pixels beyond the input line) is refused at set-up; a
// cross-fade or a seam mark that would fall outside the line is left out.

#include <vector>

#include "matching/cut_and_join.h"
#include "pipeline/calculation.h"

class CCalcStitch : public CCalculation {
 public:
  CCalcStitch();

  std::string GetClassName() const override { return "CCalcStitch:"; }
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

  // The output buffer of the pass, checked to hold every pixel the cut writes; null
  // when the pass has none.
  unsigned char* OutputLine();
  const qx::matching::tCutPlan& Plan() const { return m_Plan; }
  int Colours() const { return m_Colours; }

  int NrCam = 0;
  // Per camera, for the scan: pixels in the input line, and pixels dropped at its start
  // and its end.
  std::vector<int> m_pNrActiveImagePixelsPerCam;
  std::vector<int> m_pNrPixRemoveLeft;
  std::vector<int> m_pNrPixRemoveRight;

 private:
  qx::matching::tCutPlan m_Plan;
  int m_Colours = 1;
};

class CCalcBlurredStitch : public CCalcStitch {
 public:
  CCalcBlurredStitch();

  std::string GetClassName() const override { return "CCalcBlurredStitch:"; }
  void Notify(eNotification) override {}
  void DoBlur(bool blur) override;
  bool IsBlurred() const { return m_bBlur; }

  // Pixels from a seam to each of its marks.
  static constexpr int kSeamMarkDistance = 20;

 protected:
  int IndividualSetupForScan(CLineMask* mask) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;

 private:
  template <typename T>
  void Join(const unsigned char* line);

  bool m_bBlur = true;
  bool m_bMarkStitchArea = false;
  // Per camera c >= 1: the overlap positions j of boundary c-1 whose samples all lie
  // inside the line, [m_FadeFirst[c], m_FadeEnd[c]).
  std::vector<int> m_FadeFirst;
  std::vector<int> m_FadeEnd;
};
