#pragma once

// The horizontal predictor of TIFF (Predictor 2) in front of an encoder: each sample
// becomes its difference from the same sample of the pixel before, in place in the
// encoder's buffer, from the end of the line to its start; 16-bit samples are taken in
// host order.

#include <cstdint>

#include "formats/file_encoder.h"

namespace QX {

class CDifferencingFilter : public CFileFilter {
 public:
  ImageTransferResult OpenDocument() override { return NextReceiver().OpenDocument(); }
  // Depths 2, 3, 5, 6; else 1015. Opens the next receiver.
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult ClosePage() override { return NextReceiver().ClosePage(); }
  ImageTransferResult CancelPage() override { return NextReceiver().CancelPage(); }

  // Differences one line of `width` pixels of `depth` in place; false for another depth.
  static bool DifferenceLine(unsigned char* line, std::int32_t depth, std::int32_t width);

 private:
  ImageTransferHeader m_header;
  unsigned char* m_pLine = nullptr;
};

}  // namespace QX
