#pragma once

// Resamples every line of a page to a new width: nearest, linear in sixteenths, or,
// when shrinking by about an integer ratio n of 2 or more, box sums over bins of n
// pixels interpolated between neighbouring bins. An own-buffer stage for depths 1 to 4
// (indexed pages sample nearest). The positions and weights of a page are computed
// once at OpenPage, so a line costs one pass over its pixels.

#include <cstdint>
#include <vector>

#include "filters/resample_common.h"

namespace QX {

class CFilterScaleX : public CFilter {
 public:
  FilterScaleAxisOptions m_options;  // read at OpenPage

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup();

 private:
  // Output position o reads input sample (or bin) m_source[o] and the one before or
  // after it with the weight m_weight[o] in sixteenths.
  void PlanNearest(float scale);
  void PlanLinear(float scale);
  void PlanBins(float binScale);

  void SubmitLine1(unsigned char* out);
  void SubmitLine8(unsigned char* out, int channels);

  StageBuffer m_input;
  std::int32_t m_iWidthIn = 0;
  std::int32_t m_iWidthOut = 0;
  std::int32_t m_iDepth = 0;
  int m_iSampling = 0;
  int m_iBinSize = 1;  // n
  CBinDivider m_divide;
  std::vector<std::int32_t> m_source;
  std::vector<std::uint8_t> m_weight;
  std::vector<std::uint16_t> m_sums;  // bin sums of one channel, led by a zero bin
};

}  // namespace QX
