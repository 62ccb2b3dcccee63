/*
 * Fits a page line by line on its way to the next receiver. Opening a page freezes the options and
 * works out the copied span and line sizes that the line calls rely on. The sender fills the
 * stage's own line, and submitting it either drops it or writes a fitted copy into the receiver's
 * buffer. Counts of lines received and sent decide what is dropped and how many white lines a
 * flush adds.
 */
#include "filters/filter_fit.h"

#include <algorithm>
#include <cstring>

namespace QX {

namespace {

// "Fit-filter invalid argument": a depth the stage does not fit, or options outside
// the page.
enum : int { eFitInvalidArgument = 4 };

}  // namespace

ImageTransferResult CFilterFit::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const FilterFitOptions o = m_options;
    m_headerIn = header;
    switch (header.colorDepth) {
      case eColorDepthBW: m_iRoutineBits = 1; break;
      case eColorDepthGray8:
      case eColorDepthIndexed: m_iRoutineBits = 8; break;
      case eColorDepthRGB24: m_iRoutineBits = 24; break;
      default: return FilterError(eFitInvalidArgument);
    }
    m_headerOut = header;
    if (o.width != 0) m_headerOut.width = o.width;
    if (o.length != 0) m_headerOut.length = o.length;
    // The line routines read from pixel `left` on and write the whole output line.
    if (UsableLineBytes(header.colorDepth, header.width) == 0 || o.left < 0 || o.left > header.width ||
        o.width < 0 || o.length < 0 || UsableLineBytes(header.colorDepth, m_headerOut.width) == 0) {
      return FilterError(eFitInvalidArgument);
    }
    Cleanup();
    m_page = o;
    m_iReceived = 0;
    m_iSent = 0;
    m_iLineBytesOut = UsableLineBytes(header.colorDepth, m_headerOut.width);
    m_input = AllocateStageLine(UsableLineBytes(header.colorDepth, header.width), 0);
    // With 20 input pixels, left 3 and output width 24 this is min(17, 24) = 17. A left equal to
    // the input width gives 0, and every line sent is wholly white.
    m_iCopied = std::min<std::int64_t>(header.width - o.left, m_headerOut.width);
    m_iFirstWhiteByte = (m_iCopied + 7) / 8;
    if (m_iRoutineBits == 1 && m_iCopied > 0) {
      // The pixels of the last copied byte past the input's last one are white.
      m_bits = PlanBitCopy(LineBytes(eColorDepthBW, header.width), o.left, m_iCopied);
      // With 17 copied pixels the third byte holds one pixel, so its other seven bits come from
      // the fill, 0x7F.
      m_bits.lastFill = static_cast<unsigned char>(~m_bits.lastMask);
    }
    return NextReceiver().OpenPage(m_headerOut);
  });
}

unsigned char* CFilterFit::GetLine() { return m_input.line; }

void CFilterFit::FitLineBytes(const unsigned char* source, unsigned char* destination) const {
  const std::int64_t pixelBytes = m_iRoutineBits / 8;
  const std::int64_t copied = m_iCopied;
  // RGB24, 30 pixels fitted to 40 with left 3: 81 bytes are copied from offset 9, then 13 pixels,
  // 39 bytes, are set white.
  std::memcpy(destination, source + pixelBytes * m_page.left, static_cast<std::size_t>(pixelBytes * copied));
  if (copied < m_headerOut.width) {
    std::memset(destination + pixelBytes * copied, 0xFF,
                static_cast<std::size_t>(pixelBytes * (m_headerOut.width - copied)));
  }
}

ImageTransferResult CFilterFit::SubmitLine() {
  return GuardStage([&] {
    ++m_iReceived;
    if (m_iReceived < m_page.top) return ImageTransferResult{};
    // Lines past the length still report success, so the sender can go on to the end of its page.
    if (m_page.length != 0 && m_iSent >= m_page.length) return ImageTransferResult{};
    ++m_iSent;
    unsigned char* out = nullptr;
    const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
    if (r.Failed()) return r;
    if (m_iRoutineBits == 1) {
      FitLine1bit(m_input.line, out);
    } else {
      FitLineBytes(m_input.line, out);
    }
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterFit::Flush() {
  return GuardStage([&] {
    // After 400 lines of a requested 500 this sends 100. The count then equals the length, so the
    // flush inside ClosePage adds nothing after an explicit one.
    while (m_page.length != 0 && m_iSent < m_page.length) {
      unsigned char* out = nullptr;
      ImageTransferResult r = TakeNextLine(NextReceiver(), out);
      if (r.Failed()) return r;
      std::memset(out, 0xFF, static_cast<std::size_t>(m_iLineBytesOut));
      r = NextReceiver().SubmitLine();
      if (r.Failed()) return r;
      ++m_iSent;
    }
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterFit::ClosePage() {
  return GuardStage([&] {
    // A failed flush is held, not returned at once, so the line buffer is released and the close
    // step still runs.
    const ImageTransferResult flushed = Flush();
    Cleanup();
    return ClosePageAfter(NextReceiver(), flushed);
  });
}

ImageTransferResult CFilterFit::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterFit::Cleanup() { m_input = StageLine{}; }

}  // namespace QX
