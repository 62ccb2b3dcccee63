#pragma once

// The two stages that turn 8-bit gray lines into 1-bit lines (set bit white, first
// pixel in the most significant bit): a fixed threshold or Floyd-Steinberg error
// diffusion, and the adaptive document dither.

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/dither_adaptive_2006.h"
#include "filters/filter_stage.h"

namespace QX {

// Own-buffer stage. Mode 0 thresholds each line as it comes; mode 1 diffuses the error
// of each line into the next and so sends each line one line later, the last one at
// the page's Flush (or ClosePage).
class CFilterGrayToBwThreshold : public CFilter {
 public:
  std::uint8_t threshold = 128;   // a gray value above it becomes white
  std::int32_t thresholdMode = 0; // 0 plain threshold, 1 Floyd-Steinberg (always at 128)

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_pCurrent; }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Writes `line` as one 1-bit line into the next receiver's buffer and submits it.
  ImageTransferResult ApplyThreshold(const std::uint8_t* line);
  // Writes the held line, spreading its error into the current line, and submits it.
  ImageTransferResult ApplyFloydSteinberg();

 private:
  // Sends the held line once, if the page has one.
  ImageTransferResult EmitHeldLine();
  void Cleanup();

  ImageTransferHeader m_header;
  std::int32_t m_iInputLineBytes = 0;
  std::int32_t m_iOutputLineBytes = 0;
  std::vector<std::uint8_t> m_store;  // two input lines
  std::uint8_t* m_pCurrent = nullptr;
  std::uint8_t* m_pHeld = nullptr;
  std::int32_t m_iLineCount = 0;
  std::uint8_t m_threshold = 128;  // the threshold of the open page
  bool m_bFlushed = false;
};

// Own-buffer stage around the adaptive dither of version 2006.
class CFilterGrayToBwAdaptive : public CFilter {
 public:
  std::int32_t adaptiveVersion = 0;  // 2006; 2012 has no dither and is refused
  std::int32_t adaptiveLevel = 0;    // the dither's level is adaptiveLevel - 100
  std::int32_t adaptiveReserved1 = 0;
  std::int32_t adaptiveReserved2 = 37;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override { return m_input.empty() ? nullptr : m_input.data(); }
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

 private:
  ImageTransferResult SubmitOutputLine();
  ImageTransferResult FlushLines();
  void Cleanup();

  bool m_bFlushed = false;
  ImageTransferHeader m_header;
  std::int32_t m_iInputLineBytes = 0;
  std::int32_t m_iOutputLineBytes = 0;
  std::vector<std::uint8_t> m_input;
  std::vector<std::uint8_t> m_output;
  std::int32_t m_iLinesIn = 0;
  std::int32_t m_iLinesOut = 0;
  std::unique_ptr<IDither> m_dither;
};

}  // namespace QX
