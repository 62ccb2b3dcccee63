#pragma once

// The live alignment stage (eLA): removes the misalignment of adjacent cameras in the
// transport direction while the page streams. Every row enters a ring of 275 rows, the
// matcher measures each camera boundary in its overlap parts, and the row aligner
// resamples each camera's rows so that they line up with the reference camera in the
// middle of the active ones.
//
// The stage delays the image by a fixed number of rows: nothing comes out until the
// matcher's first low-passed row is 17 rows behind the window (row S + WSW + LPW + 31 of
// the scan: 218 in V1, 214 in V2 at 600 dpi); then one input step sends rows 0 to the
// catch-up end, every further input row one row, and the end of the scan flushes the
// rest, each row exactly once, followed by one empty buffer that carries the end of the
// scan and the codes of the input's end buffer. A scan that ends while the stage is
// still filling gets its rows unaligned, then the end. Whenever the input is the end of
// the scan the stage takes an output buffer, so the end is never forwarded before the
// rows it holds.
//
// Without an active boundary (one camera, or every boundary fully overlapped) the stage
// is bypassed: rows pass through unchanged, fully overlapped cameras filled from their
// neighbour. 16-bit rows pass through unchanged: the ring holds 8-bit rows only.

#include <cstdint>
#include <vector>

#include "matching/live_alignment/alignment_stage.h"
#include "matching/live_alignment/matching.h"
#include "matching/live_alignment/row_alignment.h"
#include "matching/live_alignment/row_ring.h"
#include "matching/stitch.h"

class CCalcCamDelay;

namespace LiveAlignment {

class CalcLiveAlignment : public CCalcStitch, public AlignmentStage {
 public:
  static constexpr int kRingRows = 275;

  enum tState : int { eFilling = 0, eCatchingUp = 1, eAligning = 2, eFlushing = 3, eFinished = 4 };

  // The camera-delay stage is accepted and not used.
  CalcLiveAlignment(CCalcCamDelay* cameraDelay, bool useV2);
  ~CalcLiveAlignment() override;

  std::string GetClassName() const override { return "CalcLiveAlignmentDev:"; }
  using CCalculation::Process;
  void Process(const tBuffer* in) override;
  void Notify(eNotification) override {}

  // ---- What the matcher and the row aligner read -----------------------------------------
  int GetCurrentDpi() const override;
  int GetNumberOfCameras() const override { return m_NrCameras; }
  int GetNumberOfBoundaries() const override { return m_NrBoundaries; }
  const std::vector<Camera>& GetCameras() const override { return m_Cameras; }
  const Camera& GetCamera(unsigned char c) const { return m_Cameras.at(c); }
  const BoundaryInfo& GetBoundaryMetrics(int b) const override { return m_Boundaries.at(static_cast<std::size_t>(b)); }
  CircularImageBuffer& GetImageBuffer() override { return m_Ring; }
  bool IsParallelProcessingEnabled() const override { return m_bParallel; }
  Matching& GetMatching() { return m_Matching; }
  RowAlignment& GetRowAlignment() { return m_RowAlignment; }

  tState GetState() const { return m_State; }
  bool IsBypassed() const { return m_bBypass; }
  bool UsesV2() const { return m_bV2; }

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
  bool ProcessRow(const unsigned char* data, bool repeat);
  bool PassUnchanged(const unsigned char* data);
  void AnalyseForSpecialScanEdgeConditions();
  void GenerateCameraPath();
  void AdvanceAll();
  // The output buffer's data, checked to hold a row; null without an output buffer.
  unsigned char* OutData() const;
  int RowBytes() const;
  // Runs a part's step; a failure is logged with `what` and raised again.
  template <typename Step>
  auto Guarded(const char* what, Step step) -> decltype(step());

  int m_NrCameras = 0;
  int m_NrBoundaries = 0;
  BoundaryInfo::Counts m_PixelsPerCamera;
  BoundaryInfo::Counts m_LeftRandomPixels;
  BoundaryInfo::Counts m_RightRandomPixels;
  tBuffer m_SavedHeader;
  bool m_bV2 = false;
  bool m_bPassOn = false;
  CircularImageBuffer m_Ring;
  std::vector<BoundaryInfo> m_Boundaries;
  std::vector<Camera> m_Cameras;
  Matching m_Matching;
  RowAlignment m_RowAlignment;
  tState m_State = eFilling;
  bool m_bBypass = false;
  // The input of the step under way (the caller's buffer or the stage's own slot), and
  // whether the end of the scan has been seen in it.
  const tBuffer* m_pInput = nullptr;
  bool m_bEnding = false;
};

}  // namespace LiveAlignment
