/*
 * Cuts margins off a page while its lines stream through. OpenPage checks the margins, works out
 * the output header and the per-line copy, and sets up a ring of input lines. The caller then
 * fills the slot from GetLine and calls SubmitLine, which sends on the line that arrived `bottom`
 * lines earlier once the top lines have passed. ClosePage settles whether a page of open length
 * was long enough, and m_pWrite is null whenever no page is open.
 */
#include "filters/filter_crop.h"

#include <cstring>

namespace QX {

namespace {

enum : int {
  eCropInvalidColorDepth = 1025,  // "Crop Filter: Invalid color depth"
  eCropInvalidLeftRight = 1026,   // "Crop Filter: Invalid left/right"
  eCropInvalidTopBottom = 1027,   // "Crop Filter: Invalid top/bottom"
};

}  // namespace

void CFilterCrop::CopyBW(unsigned char* destination, const unsigned char* source) const {
  CopyBits(destination, source, m_bits);
}

ImageTransferResult CFilterCrop::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    m_headerIn = header;
    m_headerOut = header;
    const FilterCropOptions o = m_options;
    if (UsableLineBytes(header.colorDepth, header.width) == 0) {
      return FilterError(eCropInvalidColorDepth);
    }
    // The sum is taken in 64 bits so that two huge margins cannot wrap, and equality is refused
    // because at least one pixel must remain.
    if (o.left < 0 || o.right < 0 || std::int64_t{o.left} + o.right >= header.width) {
      return FilterError(eCropInvalidLeftRight);
    }
    if (o.top < 0 || o.bottom < 0) {
      return FilterError(eCropInvalidTopBottom);
    }
    // An open length cannot be checked against the margins yet; ClosePage does that from the
    // number of lines received.
    if (header.length >= 1) {
      if (std::int64_t{o.top} + o.bottom >= header.length) {
        return FilterError(eCropInvalidTopBottom);
      }
      m_headerOut.length = header.length - o.top - o.bottom;
    }
    m_headerOut.width = header.width - o.left - o.right;
    Cleanup();
    m_iLineBytesIn = UsableLineBytes(header.colorDepth, header.width);
    m_iLineBytesOut = UsableLineBytes(header.colorDepth, m_headerOut.width);
    m_iLeftBytes = static_cast<std::int32_t>(LineBytes(header.colorDepth, o.left));
    m_bits = PlanBitCopy(m_iLineBytesIn, o.left, m_headerOut.width);
    const std::int64_t ringBytes = (std::int64_t{o.bottom} + 1) * m_iLineBytesIn;
    m_ring = AllocateStageBuffer(ringBytes, 0);
    m_iReceived = 0;
    m_pWrite = m_ring.get();
    m_pRingEnd = m_ring.get() + ringBytes;
    m_iHeld = std::int64_t{o.top} + o.bottom;
    return NextReceiver().OpenPage(m_headerOut);
  });
}

unsigned char* CFilterCrop::GetLine() {
  return m_pWrite;
}

ImageTransferResult CFilterCrop::SubmitLine() {
  return GuardStage([&] {
    // No page open: there is no line to take.
    if (m_pWrite == nullptr) return FilterError(kFilterStageExceptionRow);
    // The slot after the one the line just went to holds line n - bottom (the ring has
    // bottom + 1 slots); the next line goes there.
    unsigned char* stored = m_pWrite + m_iLineBytesIn;
    if (stored == m_pRingEnd) stored = m_ring.get();
    m_pWrite = stored;
    if (++m_iReceived <= m_iHeld) return ImageTransferResult{};
    unsigned char* out = nullptr;
    const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
    if (r.Failed()) return r;
    if (m_headerIn.colorDepth == eColorDepthBW) {
      CopyBW(out, stored);
    } else {
      std::memcpy(out, stored + m_iLeftBytes, static_cast<std::size_t>(m_iLineBytesOut));
    }
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterCrop::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterCrop::ClosePage() {
  return GuardStage([&] {
    // Exactly top + bottom lines is accepted and sends nothing; one fewer is refused, before the
    // ring is released or downstream is closed.
    if (m_iReceived < m_iHeld) {
      return FilterError(eCropInvalidTopBottom);
    }
    Cleanup();
    return NextReceiver().ClosePage();
  });
}

ImageTransferResult CFilterCrop::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterCrop::Cleanup() {
  m_ring.reset();
  m_pWrite = nullptr;
  m_pRingEnd = nullptr;
  m_iReceived = 0;
}

}  // namespace QX
