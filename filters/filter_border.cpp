/*
 * Frames a page while its lines stream through. OpenPage announces the enlarged size, each input
 * line is then written with its side margins straight into the next receiver's line buffer, and
 * the top and bottom margins go out as extra lines around them. Upstream fills m_input, while
 * m_fill holds one full-width margin line. The top margin waits for the first SubmitLine because
 * repeated edges need that line's pixels, and Flush sends the bottom margin while m_input still
 * holds the last line.
 */
#include "filters/filter_border.h"

#include <cstring>
#include <limits>

namespace QX {

namespace {

enum : int { eBorderInvalidColorDepth = 1007 };  // "Border Filter: Invalid color depth"

// Repeats the `pixelBytes`-byte pixel at `pixel` `count` times from `out` on.
void RepeatPixel(unsigned char* out, const unsigned char* pixel, int pixelBytes, std::int32_t count) {
  if (pixelBytes == 1) {
    std::memset(out, *pixel, static_cast<std::size_t>(count));
    return;
  }
  for (std::int32_t i = 0; i < count; ++i, out += pixelBytes) std::memcpy(out, pixel, static_cast<std::size_t>(pixelBytes));
}

}  // namespace

ImageTransferResult CFilterBorder::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const FilterBorderOptions o = m_options;
    m_headerIn = header;
    m_headerOut = header;
    // Summed in 64 bits so the limit check below sees the true size: width 2147483640 with margins
    // of 10 and 10 gives 2147483660, above the 32-bit maximum, and is refused.
    const std::int64_t width = std::int64_t{header.width} + o.left + o.right;
    const std::int64_t length = std::int64_t{header.length} + o.top + o.bottom;
    // Negative margins would address bytes before the line; a frame beyond 32-bit
    // sizes cannot be described by the header.
    if (header.colorDepth < eColorDepthGray8 || header.colorDepth > eColorDepthRGB48 ||
        UsableLineBytes(header.colorDepth, header.width) == 0 || o.left < 0 || o.top < 0 || o.right < 0 ||
        o.bottom < 0 || width > std::numeric_limits<std::int32_t>::max() ||
        UsableLineBytes(header.colorDepth, static_cast<std::int32_t>(width)) == 0 ||
        (header.length > 0 && length > std::numeric_limits<std::int32_t>::max())) {
      return FilterError(eBorderInvalidColorDepth);
    }
    m_headerOut.width = static_cast<std::int32_t>(width);
    // A length of 0 or below is passed on as it came, yet the margin lines are still sent.
    if (header.length > 0) m_headerOut.length = static_cast<std::int32_t>(length);
    Cleanup();
    // Later calls read this copy, so changing m_options during a page cannot disagree with the
    // buffer sizes.
    m_page = o;
    m_iLineBytesIn = UsableLineBytes(header.colorDepth, header.width);
    m_iLineBytesOut = UsableLineBytes(header.colorDepth, m_headerOut.width);
    m_iLeftBytes = static_cast<std::int32_t>(LineBytes(header.colorDepth, o.left));
    m_iRightBytes = static_cast<std::int32_t>(LineBytes(header.colorDepth, o.right));
    m_input = AllocateStageBuffer(m_iLineBytesIn, 0);
    // Without repeatEdges nothing rewrites this buffer, so these 0xFF bytes are the margin lines.
    m_fill = AllocateStageBuffer(m_iLineBytesOut, 0xFF);
    m_bFirstLine = true;
    m_bFlushed = false;
    return NextReceiver().OpenPage(m_headerOut);
  });
}

// Hands out the same buffer for every line, and null after Cleanup.
unsigned char* CFilterBorder::GetLine() { return m_input.get(); }

// Builds one whole output line from m_input; false means repeated edges were asked for at a depth
// not handled here, which callers turn into error 1007.
bool CFilterBorder::Frame(unsigned char* out) const {
  std::memcpy(out + m_iLeftBytes, m_input.get(), static_cast<std::size_t>(m_iLineBytesIn));
  if (!m_page.repeatEdges) {
    std::memset(out, 0xFF, static_cast<std::size_t>(m_iLeftBytes));
    std::memset(out + m_iLeftBytes + m_iLineBytesIn, 0xFF, static_cast<std::size_t>(m_iRightBytes));
    return true;
  }
  const int depth = m_headerIn.colorDepth;
  if (depth != eColorDepthGray8 && depth != eColorDepthRGB24 && depth != eColorDepthIndexed) return false;
  const int pixelBytes = depth == eColorDepthRGB24 ? 3 : 1;
  RepeatPixel(out, m_input.get(), pixelBytes, m_page.left);
  // The source is the last input pixel: in a 120-byte RGB24 line it starts at byte 117.
  RepeatPixel(out + m_iLeftBytes + m_iLineBytesIn, m_input.get() + m_iLineBytesIn - pixelBytes, pixelBytes,
              m_page.right);
  return true;
}

ImageTransferResult CFilterBorder::SubmitFillBuffers(int count) {
  return GuardStage([&] {
    // Framing m_input here also fills the corners.
    if (m_page.repeatEdges && !Frame(m_fill.get())) return FilterError(eBorderInvalidColorDepth);
    for (int i = 0; i < count; ++i) {
      unsigned char* out = nullptr;
      ImageTransferResult r = TakeNextLine(NextReceiver(), out);
      if (r.Failed()) return r;
      std::memcpy(out, m_fill.get(), static_cast<std::size_t>(m_iLineBytesOut));
      r = NextReceiver().SubmitLine();
      if (r.Failed()) return r;
    }
    return ImageTransferResult{};
  });
}

ImageTransferResult CFilterBorder::SubmitLine() {
  return GuardStage([&] {
    if (m_bFirstLine) {
      m_bFirstLine = false;
      const ImageTransferResult r = SubmitFillBuffers(m_page.top);
      if (r.Failed()) return r;
    }
    unsigned char* out = nullptr;
    const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
    if (r.Failed()) return r;
    if (!Frame(out)) return FilterError(eBorderInvalidColorDepth);
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterBorder::Flush() {
  return GuardStage([&] {
    if (m_bFlushed) return ImageTransferResult{};
    // Set before sending, so the Flush inside ClosePage adds no second bottom margin.
    m_bFlushed = true;
    const ImageTransferResult r = SubmitFillBuffers(m_page.bottom);
    if (r.Failed()) return r;
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterBorder::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult flushed = Flush();
    // Must follow Flush, which reads both buffers.
    Cleanup();
    return ClosePageAfter(NextReceiver(), flushed);
  });
}

ImageTransferResult CFilterBorder::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterBorder::Cleanup() {
  m_input.reset();
  m_fill.reset();
}

}  // namespace QX
