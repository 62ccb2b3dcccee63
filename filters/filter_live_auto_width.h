#pragma once

// Cuts a page to the width of the sheet while it is still being scanned. The lines up
// to the end of a detection band go to an owned size detector; the band's own lines
// are kept. Once the band is complete the detected left and right edges, widened by a
// margin, decide the output chain: a crop where the page is wider, a white border where
// it is narrower. Only then is the receiver opened, the kept lines replayed, and every
// later line passed on. A buffering stage: the receiver sees the final width from its
// first line on.
//
// The page that reaches the receiver starts at the band start (the requested top
// offset), whether the band start lies before or after the band stop, and has the
// announced length less the band start. A page that ends before the band stop is
// measured on the lines it has and sent whole at ClosePage.

#include <cstdint>

#include "filters/filter_auto_size_detect.h"
#include "filters/filter_border.h"
#include "filters/filter_crop.h"
#include "image/filter_fork.h"

namespace QX {

struct FilterLiveAutoWidthOptions {
  float bandStart = 0.0f;  // inches from the page's first line: where the output page starts
  float bandStop = 0.0f;   // inches: where detection ends; must give at least one line
  double margin = 0.0;     // percent of the detected width added, half at each side
  FilterAutoSizeDetectOptions sizeDetect;
  bool enabled = false;    // read only by the owner, which then puts the stage in its chain
};

class CFilterLiveAutoWidth : public CFilter {
 public:
  FilterLiveAutoWidthOptions m_options;  // read at OpenPage

  CFilterLiveAutoWidth() = default;
  ~CFilterLiveAutoWidth() override { Cleanup(); }
  CFilterLiveAutoWidth(const CFilterLiveAutoWidth&) = delete;
  CFilterLiveAutoWidth& operator=(const CFilterLiveAutoWidth&) = delete;

  // 1100 "CFilterLiveAutoWidth invalid arg" for a band start below 0, a band start more
  // than 1,000,000 inches after the band stop, a band stop before the first line, or a
  // band beyond 32-bit line numbers, a resolution of 0 or less, or a line without a
  // usable size.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup();

  // Pixels to cut at the start and the end of a line of `header` for a detected `size`
  // widened by `margin` percent; negative counts are pixels to add. A result without
  // a resolution keeps the whole width.
  static void EdgeGaps(const SizeDetectResult& size, const ImageTransferHeader& header, double margin,
                       std::int32_t& left, std::int32_t& rightGap);

  // The detector's result of the last band (or of a page shorter than the band).
  const SizeDetectResult& DetectedSize() const { return m_detector.result; }

 private:
  ImageTransferResult OpenPage_SizeDetect();
  ImageTransferResult SubmitLine_SizeDetect();
  ImageTransferResult SizeDetectDone();
  ImageTransferResult ClosePage_SizeDetect(bool cancel);
  ImageTransferResult OpenPage_Next();
  ImageTransferResult SubmitLine_Next(const unsigned char* line);
  ImageTransferResult ClosePage_Next(bool cancel);

  ImageTransferHeader m_header;
  ImageTransferHeader m_detectionHeader;
  CFilterAutoSizeDetect m_detector;
  CFilterBorder m_border;
  CFilterCrop m_crop;
  // A fork without receivers takes every line and drops it: the end of the detection
  // branch (the file formats' void writer lies above the filters).
  CFilterFork m_void;
  StageBuffer m_band;
  IImageTransferReceiver* m_pOutputHead = nullptr;
  unsigned char* m_pCurrentLine = nullptr;
  FilterLiveAutoWidthOptions m_page;  // the options as the page opened
  std::int32_t m_iBandLines = 0;
  std::int32_t m_iLineBytes = 0;
  std::int64_t m_iReceived = 0;
  std::int32_t m_iBandStartLine = 0;
  std::int32_t m_iBandStopLine = 0;
  bool m_bDetecting = false;
  bool m_bOutputOpen = false;
};

}  // namespace QX
