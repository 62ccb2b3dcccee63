#pragma once

// Adds a frame around a page: pixels before and after every line and fill lines above
// the first and below the last line, white (bytes 0xFF) or, in edge mode, repeating
// the outermost pixels and lines. An own-buffer stage for depths 2 to 6; edge mode
// works on depths 2, 3 and 4.

#include <cstdint>

#include "filters/filter_stage.h"

namespace QX {

struct FilterBorderOptions {
  std::int32_t left = 0;    // pixels added before each line
  std::int32_t top = 0;     // lines added above the page
  std::int32_t right = 0;   // pixels added after each line
  std::int32_t bottom = 0;  // lines added below the page
  bool repeatEdges = false; // false: white; true: repeat the edge pixels and lines
};

class CFilterBorder : public CFilter {
 public:
  FilterBorderOptions m_options;  // read at OpenPage

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Sends `count` fill lines (in edge mode rebuilt from the input buffer first).
  ImageTransferResult SubmitFillBuffers(int count);
  void Cleanup();

 private:
  // Writes the framed input line into `out` (output line bytes); false for a depth edge
  // mode cannot repeat.
  bool Frame(unsigned char* out) const;

  ImageTransferHeader m_headerIn;
  ImageTransferHeader m_headerOut;
  StageBuffer m_input;
  StageBuffer m_fill;
  FilterBorderOptions m_page;  // the options as the page opened
  std::int32_t m_iLineBytesIn = 0;
  std::int32_t m_iLeftBytes = 0;
  std::int32_t m_iRightBytes = 0;
  std::int32_t m_iLineBytesOut = 0;
  bool m_bFirstLine = false;
  bool m_bFlushed = false;
};

}  // namespace QX
