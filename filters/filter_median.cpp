/*
 * Replaces gray pixels by the median of the 2r + 1 pixels around them, along the line in one stage
 * and down the column in the other. Both open a page through Accept, which checks it and fixes
 * radius, line size and routine, and both leave the sorting to CalculateMedian, to which they pass
 * one pointer per tap. The horizontal stage answers each submitted line at once, while the
 * vertical one runs r lines behind and sends the rest from Flush. Flush therefore has to come
 * before ClosePage, whose Cleanup drops the held lines.
 */
#include "filters/filter_median.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "filters/median_kernels.h"

namespace QX {

namespace {

enum : int {
  eMedianHorizontalInvalidRadius = 1094,      // "CFilterMedianHorizontal invalid radius"
  eMedianHorizontalInvalidColorDepth = 1095,  // "CFilterMedianHorizontal invalid color depth"
  eMedianVerticalInvalidRadius = 1096,        // "CFilterMedianVertical invalid radius"
  eMedianVerticalInvalidColorDepth = 1097,    // "CFilterMedianVertical invalid color depth"
  eMedianHorizontalSseRequired = 1098,        // "CFilterMedianHorizontal SSE required"
  eMedianVerticalSseRequired = 1099,          // "CFilterMedianVertical SSE required"
};

// Sizes the pointer arrays in both stages, 2 * 4 + 1 = 9 entries. A larger value also needs median
// routines that take more than 9 taps.
constexpr int kMaxRadius = 4;

}  // namespace

// The first failed check decides the row, so a page with a wrong depth and a wrong radius reports
// the depth. The header is stored even on a refusal; radius, line size and routine change only on
// acceptance.
int CFilterMedianBase::Accept(const ImageTransferHeader& header, int depthRow, int radiusRow, int sseRow) {
  m_header = header;
  // A width without a usable line size is reported under the depth row too.
  if (header.colorDepth != eColorDepthGray8 || UsableLineBytes(header.colorDepth, header.width) == 0) {
    return depthRow;
  }
  if (m_options.radius < 1 || m_options.radius > kMaxRadius) return radiusRow;
  if (!m_cpu.sse2 || !m_cpu.sse3) return sseRow;
  // Working from a copy keeps the window and the buffer sizes fixed if the option is changed
  // during the page.
  m_iRadius = m_options.radius;
  m_iLineBytes = UsableLineBytes(header.colorDepth, header.width);
  m_bSse = m_cpu.sse2;  // the only set the routine uses
  return 0;
}

void CFilterMedianBase::CalculateMedian(const std::uint8_t* const* sources, std::uint8_t* destination) const {
  const int taps = 2 * m_iRadius + 1;
  if (m_bSse) {
    MedianBytesSSE(sources, taps, destination, m_iLineBytes);
  } else {
    MedianBytesScalar(sources, taps, destination, m_iLineBytes);
  }
}

// ---- Horizontal ----

ImageTransferResult CFilterMedianHorizontal::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    // Comes before the checks, so that after a refusal GetLine returns null instead of an earlier
    // page's buffer.
    Cleanup();
    const int row = Accept(header, eMedianHorizontalInvalidColorDepth, eMedianHorizontalInvalidRadius,
                           eMedianHorizontalSseRequired);
    if (row != 0) return FilterError(row);
    // Needs the values Accept has just set; the sum is formed in 64 bits so that a very wide line
    // cannot overflow it.
    m_padded = AllocateStageBuffer(std::int64_t{m_iLineBytes} + 2 * m_iRadius, 0);
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterMedianHorizontal::GetLine() { return m_padded ? m_padded.get() + m_iRadius : nullptr; }

ImageTransferResult CFilterMedianHorizontal::SubmitLine() {
  return GuardStage([&] {
    unsigned char* out = nullptr;
    const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
    if (r.Failed()) return r;
    unsigned char* line = m_padded.get() + m_iRadius;
    std::memset(m_padded.get(), line[0], static_cast<std::size_t>(m_iRadius));
    std::memset(line + m_iLineBytes, line[m_iLineBytes - 1], static_cast<std::size_t>(m_iRadius));
    const std::uint8_t* sources[2 * kMaxRadius + 1];
    // Source k is the padded line shifted by k bytes, so at position x the sources hold pixels x -
    // r to x + r. This lets a routine that takes medians across lines work along one line.
    for (int k = 0; k < 2 * m_iRadius + 1; ++k) sources[k] = m_padded.get() + k;
    CalculateMedian(sources, out);
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterMedianHorizontal::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterMedianHorizontal::ClosePage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().ClosePage();
  });
}

ImageTransferResult CFilterMedianHorizontal::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterMedianHorizontal::Cleanup() { m_padded.reset(); }

// ---- Vertical ----

ImageTransferResult CFilterMedianVertical::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    Cleanup();
    const int row =
        Accept(header, eMedianVerticalInvalidColorDepth, eMedianVerticalInvalidRadius, eMedianVerticalSseRequired);
    if (row != 0) return FilterError(row);
    m_iRingSize = 2 * m_iRadius + 1;
    m_ring = AllocateStageBuffer(std::int64_t{m_iRingSize} * m_iLineBytes, 0);
    m_iLineCounter = -1;
    m_iSent = 0;
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterMedianVertical::GetLine() {
  if (!m_ring) return nullptr;
  return Slot(++m_iLineCounter);
}

ImageTransferResult CFilterMedianVertical::DoSubmitLine(std::int64_t o) {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  const std::uint8_t* sources[2 * kMaxRadius + 1];
  for (int k = 0; k < m_iRingSize; ++k) {
    sources[k] = Slot(std::clamp<std::int64_t>(o - m_iRadius + k, 0, m_iLineCounter));
  }
  CalculateMedian(sources, out);
  // Counted before the line is submitted, so a line the next receiver fails on is not sent again.
  ++m_iSent;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterMedianVertical::SubmitLine() {
  return GuardStage([&] {
    if (m_iLineCounter < 0) throw std::logic_error("CFilterMedianVertical::SubmitLine without GetLine");
    // Line c is in: output line c - r has its whole window now.
    const std::int64_t o = m_iLineCounter - m_iRadius;
    if (o < m_iSent) return ImageTransferResult{};
    return DoSubmitLine(o);
  });
}

ImageTransferResult CFilterMedianVertical::Flush() {
  return GuardStage([&] {
    // The held lines, each window below the page filled with copies of the last line;
    // a second Flush finds nothing held.
    while (m_iSent <= m_iLineCounter) {
      const ImageTransferResult r = DoSubmitLine(m_iSent);
      if (r.Failed()) return r;
    }
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterMedianVertical::ClosePage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().ClosePage();
  });
}

ImageTransferResult CFilterMedianVertical::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

// With these values Flush finds nothing to send and does not touch the released ring, and
// SubmitLine throws until GetLine is called on a new page.
void CFilterMedianVertical::Cleanup() {
  m_ring.reset();
  m_iLineCounter = -1;
  m_iSent = 0;
}

}  // namespace QX
