#pragma once

// The version 5 size detector, for flatbed-like pages of a sheet on a darker platen.
// CFilterSizeDetect5Flatbed2017 reduces the page to a small smooth gray image (gray,
// 100 dpi, 9-tap medians across and along, margins cropped) and feeds it to its measuring
// stage, CFilterSizeDetect5Flatbed2017Impl, which marks brightness steps between
// neighbouring pixels, keeps the steps a majority of the neighbourhood confirms, and at
// ClosePage takes the outermost confirmed steps (smoothed by a running median) as the
// sheet's edges. The reduced lines go on to the detector's receiver.
//
// Positions are pixels and lines of the 100-dpi page, where the steps are: left the
// platen column before the sheet and right the one after it, top the sheet's first line
// and bottom the line after its last. An edge the measurement puts on the border of the
// cropped image (an edge within 20 pixels of it, or none seen) is the border of the
// whole page.

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/filter_crop.h"
#include "filters/filter_stage.h"
#include "filters/size_detect_base.h"
#include "filters/size_detect_chain.h"

namespace QX {

class CFilterMedianHorizontal;
class CFilterMedianVertical;

// Edge mask bits: an edge whose bit is set is not measured but put on the border.
enum SizeDetectEdge : std::int32_t {
  eEdgeLeft = 1,
  eEdgeTop = 2,
  eEdgeRight = 4,
  eEdgeBottom = 8,
};

struct SizeDetect5Settings {
  std::int32_t edgeMask = eEdgeTop;
  std::int32_t cropLeft = 0;  // pixels and lines of the 100-dpi image
  std::int32_t cropTop = 0;
  std::int32_t cropRight = 0;
  std::int32_t cropBottom = 0;
};

class CFilterSizeDetect5Flatbed2017Impl : public CFilterSizeDetectBase {
 public:
  std::int32_t m_iEdgeMask = eEdgeTop;  // read at OpenPage

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  SizeDetectResult GetResult() const override { return m_result; }

  // Width and lines of the last page measured.
  std::int32_t Width() const { return m_header.width; }
  std::int32_t Lines() const { return m_iLines; }

  void Cleanup();

  // Steps across the current line into the current step-ring line.
  void DiffColumns();
  // Votes of the 25 step-ring lines per column.
  void MedianRows();
  void FindLeftRight();
  // Votes of 24 neighbouring vertical steps per column.
  void MedianColumns();
  void FindTopBottom();
  void DetermineLeftRightResult(std::int32_t& left, std::int32_t& right);
  void DetermineTopBottomResult(std::int32_t& top, std::int32_t& bottom);
  void SanitizeResults(std::int32_t& left, std::int32_t& top, std::int32_t& right, std::int32_t& bottom) const;
  ImageTransferResult SubmitLineToNext();

 private:
  std::int32_t m_iMask = eEdgeTop;  // the mask as the page opened
  SizeDetectResult m_result;
  ImageTransferHeader m_header;
  std::int32_t m_iLines = 0;
  StageBuffer m_lineRing;  // 2 lines
  StageBuffer m_stepRing;  // 25 lines of step flags
  StageBuffer m_verticalSteps;
  StageBuffer m_votes;
  unsigned char* m_pCurrent = nullptr;
  unsigned char* m_pPrevious = nullptr;
  unsigned char* m_pCurrentSteps = nullptr;
  std::vector<std::int32_t> m_lefts;
  std::vector<std::int32_t> m_rights;
  std::vector<std::int32_t> m_tops;
  std::vector<std::int32_t> m_bottoms;
};

class CFilterSizeDetect5Flatbed2017 : public CFilterSizeDetectChain {
 public:
  CFilterSizeDetect5Flatbed2017();
  ~CFilterSizeDetect5Flatbed2017() override;

  SizeDetect5Settings m_settings;  // read at OpenPage

  // Processor features of the median stages; tests set them.
  void SetCpuFeatures(CpuFeatures cpu) { m_cpu = cpu; }

  // The inner chain, built backwards from the measuring stage at every OpenPage:
  // measuring stage, crop, medians, scale, colour depth.
  void SetupChain() override;
  void AddDetection();
  void AddCropFilter();
  void AddMedianFilter();
  // The edges in pixels and lines of the 100-dpi page before its margins were cropped.
  void DetermineResult() override;

 private:
  int InvalidArgRow() const override;

  SizeDetect5Settings m_page;  // the settings as the page opened
  CFilterCrop m_crop;
  CFilterSizeDetect5Flatbed2017Impl m_detect;
  std::unique_ptr<CFilterMedianHorizontal> m_pMedianHorizontal;
  std::unique_ptr<CFilterMedianVertical> m_pMedianVertical;
  CpuFeatures m_cpu = CpuFeatures::Detected();
};

}  // namespace QX
