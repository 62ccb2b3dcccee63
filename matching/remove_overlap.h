#pragma once

// CCalcRemoveOverlap: joins the cameras of a line without stitching them. Every camera
// drops the pixels that do not belong to the joined image and the kept parts are written
// one after another, no sample changed: in a stitched scan only the random stitch pixels
// the firmware adds at camera ends, in an unstitched scan the parts of each camera that
// lie outside its physical area (scaled from the optical resolution to the scan's).
// Removals that would cut outside the line are refused at set-up.

#include <vector>

#include "matching/cut_and_join.h"
#include "pipeline/calculation.h"

class CCalcRemoveOverlap : public CCalculation {
 public:
  CCalcRemoveOverlap();

  std::string GetClassName() const override { return "CCalcRemoveOverlap:"; }
  void Notify(eNotification) override {}

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override { return 0; }
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;

 private:
  void Cut(const unsigned char* line, int bytesPerSample);

  int m_NrCamOverlap = 0;
  std::vector<int> m_pNrActiveImagePixelsPerCam;
  std::vector<int> m_pNrPixOverlapLeft;
  std::vector<int> m_pNrPixOverlapRight;
  qx::matching::tCutPlan m_Plan;
  int m_Colours = 1;
};
