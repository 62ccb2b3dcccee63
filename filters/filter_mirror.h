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

  // Processor features the line routine is chosen by (SSE where they allow); tests set
  // them.
  void SetCpuFeatures(CpuFeatures cpu) { m_cpu = cpu; }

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
  bool m_bSse = false;
  CpuFeatures m_cpu = CpuFeatures::Detected();
};

// Reverses the order of `width` pixels of `pixelBytes` bytes each in place.
void MirrorLine(unsigned char* line, int width, int pixelBytes) noexcept;
// The same with SSE routines for 1- and 3-byte pixels; only where the processor has
// SSE2, SSE3, SSSE3 and SSE4.1.
void MirrorLineSse(unsigned char* line, int width, int pixelBytes) noexcept;

}  // namespace QX
