#pragma once

// Makes a page exactly as wide and as long as requested: skips pixels at the start of
// each line and lines at the top, cuts or pads each line to the width, drops lines past
// the length and pads the page with white lines up to it. An own-buffer stage for
// depths 1 to 4; added pixels and lines are white (bytes 0xFF, set bits, index 255).

#include <cstdint>
#include <cstring>

#include "filters/filter_crop.h"
#include "filters/filter_stage.h"

namespace QX {

struct FilterFitOptions {
  std::int32_t left = 0;    // pixels skipped at the start of each input line
  std::int32_t top = 0;     // number (from 1) of the first input line sent; 0 and 1 both send all
  std::int32_t width = 0;   // output width; 0: the input width
  std::int32_t length = 0;  // output length; 0: the input length, nothing dropped or padded
};

class CFilterFit : public CFilter {
 public:
  FilterFitOptions m_options;  // read at OpenPage

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // One output line from one input line: of 1-bit pixels, or of whole-byte pixels
  // (1 or 3 bytes, by the depth).
  void FitLine1bit(const unsigned char* source, unsigned char* destination) const;
  void FitLineBytes(const unsigned char* source, unsigned char* destination) const;
  void Cleanup();

 private:
  // The line routine chosen at OpenPage by the depth: 1, 8 or 24 bits a pixel.
  int m_iRoutineBits = 0;
  ImageTransferHeader m_headerIn;
  ImageTransferHeader m_headerOut;
  FilterFitOptions m_page;  // the options as the page opened
  std::int32_t m_iLineBytesOut = 0;
  std::int32_t m_iReceived = 0;
  std::int32_t m_iSent = 0;
  StageLine m_input;
  // 1-bit lines, worked out at OpenPage: the copy of the kept pixels (none when
  // m_iCopied is 0), how many there are, and the first output byte wholly white.
  BitCopyPlan m_bits;
  std::int64_t m_iCopied = 0;
  std::int64_t m_iFirstWhiteByte = 0;
};

// Inline: it runs once per 1-bit line, and a call around it cost as much as the copy of
// a short line.
inline void CFilterFit::FitLine1bit(const unsigned char* source, unsigned char* destination) const {
  // Every pixel past the input's last one is white, also inside the last byte that
  // still holds input pixels (the plan's fill), and so are the bytes past it.
  if (m_iCopied > 0) CopyBits(destination, source, m_bits);
  if (m_iFirstWhiteByte < m_iLineBytesOut) {
    std::memset(destination + m_iFirstWhiteByte, 0xFF, static_cast<std::size_t>(m_iLineBytesOut - m_iFirstWhiteByte));
  }
}

}  // namespace QX
