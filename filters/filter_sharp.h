#pragma once

// Unsharp mask of 8-bit gray and 24-bit colour pages: every pixel is pushed away from a
// Gaussian low-pass of the lightness around it by a gain, differences up to a threshold
// being ignored (coring). Colour pages correct the lightness (3 x b0 + 6 x b1 + b2) and
// carry it into the three channels by scaling, so the hue stays. The Gaussian is
// separable: each line is low-passed horizontally as it arrives, the vertical pass runs
// once r more lines are in, so the stage holds r lines (buffering) and sends them at
// Flush. All arithmetic is integer; the stage is active when its kernel radius is
// non-zero and the gain is at least 1e-6, and passes everything through otherwise.

#include <cstdint>
#include <vector>

#include "filters/filter_stage.h"

namespace QX {

struct FilterSharpOptions {
  double radius = 0;           // Gaussian width in pixels: weights exp(-i^2 / radius^2)
  double amount = 0;           // gain of the correction
  std::int32_t threshold = 0;  // coring threshold in lightness levels
};

class CFilterSharp : public CFilter {
 public:
  FilterSharpOptions options;  // read at OpenPage; not to be changed while a page is open

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup();

  // The kernel radius r for an option radius: trunc(radius x sqrt(ln 10) + 0.9), where
  // the weight has fallen to about a tenth of the centre's.
  static int KernelRadius(double radius);
  // The page's kernel (2r + 1 weights, centre 100) and its sum; empty when inactive.
  const std::vector<std::int32_t>& Kernel() const { return m_kernel; }
  std::int32_t KernelSum() const { return m_iKernelSum; }

 private:
  // Line work of the open page.
  void LowPass(const std::uint8_t* src, std::uint8_t* dst);
  void Output(const std::uint8_t* src, std::uint8_t* dst);
  // The vertical pass of the window (oldest lightness line first) into m_vertical.
  void VerticalSum();
  // Sends input ring slot `slot` through the output routine.
  ImageTransferResult SendFiltered(std::int32_t slot);

  unsigned char* InputSlot(std::int32_t slot) { return m_input.get() + std::int64_t{slot} * m_iLineBytes; }
  unsigned char* LightSlot(std::int32_t slot) { return m_light.get() + std::int64_t{slot} * m_iWidth; }

  ImageTransferHeader m_header;
  bool m_bActive = false;
  bool m_bColour = false;
  bool m_bFlushed = false;
  std::int32_t m_iWidth = 0;
  std::int32_t m_iLineBytes = 0;
  std::int32_t m_iRadius = 0;  // r
  std::vector<std::int32_t> m_kernel;
  std::int32_t m_iKernelSum = 0;  // S
  std::int32_t m_iGain = 0;       // G = amount x 10, rounded
  std::int32_t m_iThreshold = 0;  // T = S x threshold

  StageBuffer m_input;  // r + 1 lines waiting to be output
  std::int32_t m_iInputHead = 0, m_iInputCount = 0, m_iInputSize = 0;
  StageBuffer m_light;  // 2r + 1 low-passed lightness lines
  std::int32_t m_iLightStart = 0, m_iLightCount = 0, m_iLightSize = 0;

  // Per-line scratch, sized at OpenPage: the line's lightness with r edge copies on
  // each side, and the vertical sums.
  std::vector<std::uint16_t> m_padded;
  std::vector<std::int32_t> m_vertical;
};

}  // namespace QX
