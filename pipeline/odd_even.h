#pragma once

// CCalcOddEven: puts every pixel of a line at its place in the image. Sensors read out
// odd and even pixels in an interleaved order; the line mask keeps, for the current scan,
// the output position of every transferred pixel (its list of indices). Input pixel k
// (cameras in input order) goes to output pixel L[k]; a colour pixel moves its three
// samples together. Positions the list does not name are left as they are.
//
// The list comes from the scanner's line mask, so it is checked before it is used: at
// set-up (and again whenever the mask hands out a different list) every entry the line
// needs must name a pixel inside the output line, else the set-up (or the line) raises
// "Odd/even list of indices out of range".

#include <string>
#include <vector>

#include "pipeline/calculation.h"

class CCalcOddEven : public CCalculation {
 public:
  CCalcOddEven();

  std::string GetClassName() const override { return "CCalcOddEven:"; }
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
  template <typename Sample>
  void Reorder(const unsigned char* line);
  // Raises unless the first NrInputPixels() entries of the mask's list name output pixels.
  void CheckListOfIndices(const int* list);
  int NrInputPixels() const;

  int m_NrCamOE = 0;
  std::vector<int> m_pNrActiveImagePixelsPerCam;
  const int* m_pListOfIndices = nullptr;
  CLineMask* m_pLineMask = nullptr;
  // The list last checked and the line it was checked for.
  const int* m_pCheckedList = nullptr;
  int m_CheckedListSize = -1;
  // The checked list as runs of input pixels whose places rise by one or by two: a camera
  // read in image order is one run, an odd/even camera two.
  struct tRun {
    int src;
    int dst;
    int len;
    int step;
  };
  std::vector<tRun> m_Runs;
};
