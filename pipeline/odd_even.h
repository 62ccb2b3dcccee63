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

#include <cstddef>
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
  // The checked list as moves: a run of input pixels whose places rise by one (a camera
  // read in image order) is one copy; an odd/even camera's two runs whose places rise by
  // two and lie between each other are woven together (src the run at the even place,
  // src2 the other); any other run rising by two is moved pixel by pixel.
  enum class eMove { Copy, Stride2, Weave };
  struct tMove {
    eMove kind;
    int src;
    int src2;
    int dst;
    int len;   // pixels of src (for Weave, src has len, src2 has len or len - 1)
    int len2;
  };
  void MakeMoves(const int* list, int n);
  std::vector<tMove> m_Moves;
};

namespace qx::pipeline {

// Weaves two runs of pixels of `bytes` bytes (1, 2, 3 or 6): out holds a[0], b[0], a[1],
// b[1], … for n pixels of each. The plain form and the SSSE3 form (SSE2 for 1 and 2 bytes);
// WeavePixels takes the SSSE3 form where the processor has it.
void WeavePixelsNormal(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n,
                       std::size_t bytes);
void WeavePixelsSsse3(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n,
                      std::size_t bytes);
void WeavePixels(const unsigned char* a, const unsigned char* b, unsigned char* out, std::size_t n, std::size_t bytes);

}  // namespace qx::pipeline
