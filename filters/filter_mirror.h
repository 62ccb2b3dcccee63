#pragma once

// Mirrors every line left to right (the page flipped about its vertical axis), in
// place in the next receiver's buffer; the header and the line count stay. Depths 2
// to 6; a pixel's bytes keep their order.

#include "filters/filter_stage.h"

namespace QX {

class CFilterMirror : public CFilter {
 public:
  // When false, lines pass unchanged. Taken at OpenPage.
  bool mirror = false;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

 private:
  ImageTransferHeader m_header;
  unsigned char* m_pLine = nullptr;  // the next receiver's buffer of the current line
  int m_iPixelBytes = 0;
  bool m_bMirror = false;  // the option, as the page opened
};

// Reverses the order of `width` pixels of `pixelBytes` bytes each in place.
void MirrorLine(unsigned char* line, int width, int pixelBytes) noexcept;

}  // namespace QX
