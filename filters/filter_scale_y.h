#pragma once

// Resamples the sequence of lines of a page to a new length: nearest, linear in
// sixteenths between neighbouring lines, or, when shrinking by about an integer ratio n
// of 2 or more, 16-bit sums over bins of n lines interpolated between neighbouring
// bins. Depths 1 to 4 (indexed pages sample nearest). Holds at most two lines or two
// rows of sums, never the page.
//
// Output line o stands where input position o / scale (o / binScale in bins) falls, the
// same rule as along a line: the first output line is the first input line (or bin),
// and an unfinished last bin is completed with copies of the last line, so the
// interpolating path delivers trunc((L - 1) x scale) + 1 lines of an L-line page.

#include <cstdint>
#include <string>

#include "filters/resample_common.h"

namespace QX {

class CFilterScaleY : public CFilter {
 public:
  FilterScaleAxisOptions m_options;  // read at OpenPage

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup();

  // The output length of `lines` input lines (0 stays 0); at least 1 line for a page
  // with lines, since a length of 0 would announce an open page.
  static std::int32_t ScaledLength(std::int32_t lines, float scale, int sampling);

 private:
  // Sends the lines the page still owes once its last line is in (at the announced last
  // line, else at Flush or ClosePage).
  ImageTransferResult Finish();
  ImageTransferResult SendCopy(const unsigned char* line);
  ImageTransferResult SendBlend(const unsigned char* previous, const unsigned char* current, unsigned w);
  ImageTransferResult SendBins(const std::uint16_t* previous, const std::uint16_t* current, unsigned w);
  void AddToSums(std::uint16_t* sums, const unsigned char* line, unsigned times);
  std::string LengthInfo() const;

  FilterScaleAxisOptions m_page;  // the options as the page opened
  ImageTransferHeader m_headerInput;
  ImageTransferHeader m_headerOutput;
  StageBuffer m_lines;  // the current line, and for n = 1 the previous one after it
  StageBuffer m_sumRows;  // two rows of 16-bit sums for n >= 2
  unsigned char* m_pPrevious = nullptr;
  unsigned char* m_pCurrent = nullptr;
  std::uint16_t* m_pPreviousSums = nullptr;
  std::uint16_t* m_pCurrentSums = nullptr;
  std::int64_t m_iReceived = 0;
  std::int32_t m_iSent = 0;
  std::int32_t m_iLimit = 0;  // lines the page sends at most (its announced length)
  std::int32_t m_iLineBytes = 0;
  std::int32_t m_iSamples = 0;  // samples a line: pixels of 1, 2 and 4, bytes of 3
  int m_iSampling = 0;
  int m_iBinSize = 1;
  float m_fBinScale = 1.0f;
  bool m_bFinished = false;
  CBinDivider m_divide;
};

}  // namespace QX
