#pragma once

// One-dimensional medians of 2r + 1 taps (r = radius 1..4) over 8-bit gray pages, which
// remove isolated spikes: CFilterMedianHorizontal along each line (own buffer: the line
// is padded with r copies of its end pixels), CFilterMedianVertical down each column
// (buffering: a ring of 2r + 1 lines, the r lines above and below the page standing in
// as copies of the first and last line; r lines are held until Flush). The medians run
// the SSE routine wherever the processor has SSE2, its scalar twin otherwise; a
// processor without SSE2 or SSE3 is refused at OpenPage.

#include <cstdint>

#include "filters/filter_stage.h"

namespace QX {

struct FilterMedianOptions {
  std::int32_t radius = 0;  // 1..4: 3, 5, 7 or 9 taps; must be set before OpenPage
};

// What the two stages share: the option, the page's line size, the processor path.
class CFilterMedianBase : public CFilter {
 public:
  FilterMedianOptions m_options;  // read at OpenPage

  // Processor features the routine is chosen for; tests set them.
  void SetCpuFeatures(CpuFeatures cpu) { m_cpu = cpu; }

 protected:
  // Checks the header and the radius in the stage's order and rows and, when they are
  // accepted (0), takes the page's header, radius, line size and routine.
  int Accept(const ImageTransferHeader& header, int depthRow, int radiusRow, int sseRow);
  // The median of the page's taps from `sources` into `destination`.
  void CalculateMedian(const std::uint8_t* const* sources, std::uint8_t* destination) const;

  ImageTransferHeader m_header;
  std::int32_t m_iRadius = 0;  // the radius as the page opened
  std::int32_t m_iLineBytes = 0;
  bool m_bSse = false;

 private:
  CpuFeatures m_cpu = CpuFeatures::Detected();
};

class CFilterMedianHorizontal : public CFilterMedianBase {
 public:
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup();

 private:
  StageBuffer m_padded;  // r margin bytes, the line, r margin bytes
};

class CFilterMedianVertical : public CFilterMedianBase {
 public:
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  void Cleanup();

 private:
  // Sends output line `o`: the median over lines o - r .. o + r, clamped to the lines
  // 0 .. last received, all of which are still in the ring.
  ImageTransferResult DoSubmitLine(std::int64_t o);
  unsigned char* Slot(std::int64_t line) { return m_ring.get() + (line % m_iRingSize) * m_iLineBytes; }

  StageBuffer m_ring;
  std::int32_t m_iRingSize = 0;
  std::int64_t m_iLineCounter = -1;  // the line handed out by the last GetLine
  std::int64_t m_iSent = 0;          // output lines sent
};

}  // namespace QX
