#pragma once

// Turns a page by a small angle (deskew) while it streams: a ring holds the most recent
// input lines, just deep enough for the lines one output line can touch, and each output
// line goes out as soon as the input lines under it are in. The output page is the
// bounding box of the turned page; box pixels outside the page are white. Nearest
// sampling; depths 2 and 3; the page length must be announced, since the box depends
// on it.

#include <cstdint>
#include <vector>

#include "filters/filter_stage.h"

namespace QX {

struct FilterRotateOptions {
  float angle = 0.0f;  // radians

  // True when the angle is a whole number of turns (within 1e-6): no stage is needed.
  bool IsDisabled() const;
};

// v + 0.5 (or - 0.5 below 0) in double precision, truncated: halves go away from zero.
std::int32_t roundToInt(float v);

class CFilterRotate : public CFilter {
 public:
  FilterRotateOptions m_options;  // read at OpenPage

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Builds and sends output line `lines sent`.
  ImageTransferResult CalcAndSendLine();
  void Cleanup();

  // The ring depth of the open page, in lines.
  std::int32_t RingLines() const { return m_iRingSize; }

 private:
  ImageTransferHeader m_header;
  float m_fCos = 1.0f, m_fSin = 0.0f;
  std::int32_t m_iPixelBytes = 1;
  std::int32_t m_iReceived = 0;
  std::int32_t m_iWidthOut = 0;
  std::int32_t m_iSent = 0;
  std::int32_t m_iLengthOut = 0;
  std::int32_t m_iOffsetX = 0;
  std::int32_t m_iOffsetY = 0;
  std::int32_t m_iRingStart = 0;
  std::int32_t m_iRingFill = 0;
  std::int32_t m_iRingSize = 0;
  std::int32_t m_iLineBytes = 0;
  StageBuffer m_ring;  // m_iRingSize input lines
};

}  // namespace QX
