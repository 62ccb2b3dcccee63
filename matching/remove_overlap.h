#pragma once

// CCalcRemoveOverlap: joins the cameras of a line without stitching them. Every camera
// drops the pixels that do not belong to the joined image and the kept parts are written
// one after another, no sample changed: in a stitched scan only the random stitch pixels
// the firmware adds at camera ends, in an unstitched scan the parts of each camera that
// lie outside its physical area (scaled from the optical resolution to the scan's).
// Removals that would cut outside the line are refused at set-up.

#include <vector>

#include "matching/cut_and_join.h"

class CCalcRemoveOverlap : public CCalcCutAndJoin {
 public:
  CCalcRemoveOverlap();

  std::string GetClassName() const override { return "CCalcRemoveOverlap:"; }

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  void IndividualReinit() override;

 private:
  int m_NrCamOverlap = 0;
  std::vector<int> m_pNrActiveImagePixelsPerCam;
  std::vector<int> m_pNrPixOverlapLeft;
  std::vector<int> m_pNrPixOverlapRight;
};
