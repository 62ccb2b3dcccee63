#pragma once

// CCalcCamDelay: lines the cameras up along the paper. Neighbouring cameras sit in two
// staggered rows, so a paper line reaches one row some lines later than the other; the
// stage delays each camera's pixels by its delay in whole lines through a ring of stored
// lines per camera, so every output line holds, for each camera, the line that camera
// delivered that many lines earlier. Delays come from the scanner data in lines at the
// optical resolution and are converted to the scan's transport resolution and rounded
// (halves up); the first (largest delay) lines of a scan only fill the rings and the
// output image is that much shorter. Samples are only copied.
//
// The rings are sized once, for the worst case of the scanner, and a delay or a camera
// line that would not fit its ring is refused at set-up ("Camera delay values are too
// high!", "Camera line longer than its delay ring"), never indexed.

#include <string>
#include <vector>

#include "pipeline/calculation.h"

class CCalcCamDelay : public CCalculation {
 public:
  struct tCamDelayData {
    int m_NrPixels = 0;
    int m_RingPos = 0;
    double m_DelayOpticalRes = 0.0;
    int m_DelayCurrentRes = 0;
    std::vector<unsigned char*> m_ppLines;  // MaxDelay lines inside one block
    // Bytes of each line written since the block was made; the rest reads as zeros.
    std::vector<int> m_WrittenBytes;
    int m_LengthOfLine = 0;
    int m_LengthOfBlock = 0;
    double NotHonouredDelay = 0.0;
  };

  // The allocator of the ring blocks (not owned; null: the ordinary allocator).
  explicit CCalcCamDelay(CSharedMemory* sharedMemory);
  ~CCalcCamDelay() override;

  std::string GetClassName() const override { return "CCalcCamDelay:"; }
  void Notify(eNotification what) override;
  void Process(const tBuffer* in) override;
  using CCalculation::Process;

  void DeleteAll();
  // Raises "Camera delay values are too high!" when the camera's delay exceeds maxDelay.
  void CheckForTooHighDelays(int camera, int maxDelay);
  double GetNotHonoredDelay(int camera) const;
  int GetDelayCurrentRes(int camera) const;
  int GetMaxCurrentDelay() const { return m_MaxCurrentDelay; }
  int GetRingLines(int camera) const;

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;

 private:
  void Allocate();
  void ApplyModeDelays();
  void Delay(const unsigned char* line, int sampleBytes);

  int m_NrCameras = 0;
  std::vector<tCamDelayData> m_pCamDelayData;
  double m_DelayResolution = -1.0;
  int m_MaxCurrentDelay = 0;
  bool m_bWiden = false;
  CSharedMemory* m_pSharedMemory;
};
