#include "filters/filter_crop.h"

#include <cstring>

namespace QX {

namespace {

enum : int {
  eCropInvalidColorDepth = 1025,  // "Crop Filter: Invalid color depth"
  eCropInvalidLeftRight = 1026,   // "Crop Filter: Invalid left/right"
  eCropInvalidTopBottom = 1027,   // "Crop Filter: Invalid top/bottom"
};

constexpr std::int64_t kSlotAlignment = 64;

}  // namespace

void CFilterCrop::CopyBW(unsigned char* destination, const unsigned char* source) const {
  CopyBits(destination, source, m_bits);
}

ImageTransferResult CFilterCrop::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    m_headerOut = header;
    const FilterCropOptions o = m_options;
    if (UsableLineBytes(header.colorDepth, header.width) == 0) {
      return FilterError(eCropInvalidColorDepth);
    }
    if (o.left < 0 || o.right < 0 || std::int64_t{o.left} + o.right >= header.width) {
      return FilterError(eCropInvalidLeftRight);
    }
    if (o.top < 0 || o.bottom < 0) {
      return FilterError(eCropInvalidTopBottom);
    }
    if (header.length >= 1) {
      if (std::int64_t{o.top} + o.bottom >= header.length) {
        return FilterError(eCropInvalidTopBottom);
      }
      m_headerOut.length = header.length - o.top - o.bottom;
    }
    m_headerOut.width = header.width - o.left - o.right;
    Cleanup();
    m_page = o;
    m_bBitLines = header.colorDepth == eColorDepthBW;
    m_iHeldLines = std::int64_t{o.top} + o.bottom;
    m_iLineBytesOut = UsableLineBytes(header.colorDepth, m_headerOut.width);
    m_iLeftBytes = static_cast<std::int32_t>(LineBytes(header.colorDepth, o.left));
    const std::int64_t lineBytes = UsableLineBytes(header.colorDepth, header.width);
    m_bits = PlanBitCopy(lineBytes, o.left, m_headerOut.width);
    // Every slot starts a cache line, as the first does: a short line is written there
    // and read back a few lines later.
    m_iSlotBytes = (lineBytes + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
    m_ring = AllocateStageLine((std::int64_t{o.bottom} + 1) * m_iSlotBytes, 0);
    m_pRingEnd = m_ring.line + (std::int64_t{o.bottom} + 1) * m_iSlotBytes;
    m_pWriteSlot = m_ring.line;
    m_iReceived = 0;
    return NextReceiver().OpenPage(m_headerOut);
  });
}

unsigned char* CFilterCrop::GetLine() { return m_pWriteSlot; }

void CFilterCrop::CopyBytes(unsigned char* destination, const unsigned char* source) const {
  std::memcpy(destination, source + m_iLeftBytes, static_cast<std::size_t>(m_iLineBytesOut));
}

ImageTransferResult CFilterCrop::SubmitLine() {
  return GuardStage([&] {
    // The slot after the one the line just went to holds line received - bottom (the
    // ring has bottom + 1 slots); it is the next line's slot too.
    unsigned char* const slot = m_pWriteSlot + m_iSlotBytes == m_pRingEnd ? m_ring.line : m_pWriteSlot + m_iSlotBytes;
    m_pWriteSlot = slot;
    if (++m_iReceived <= m_iHeldLines) return ImageTransferResult{};
    IImageTransferReceiver& next = NextReceiver();
    unsigned char* out = nullptr;
    const ImageTransferResult r = TakeNextLine(next, out);
    if (r.Failed()) return r;
    if (m_bBitLines) {
      CopyBW(out, slot);
    } else {
      CopyBytes(out, slot);
    }
    return next.SubmitLine();
  });
}

ImageTransferResult CFilterCrop::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterCrop::ClosePage() {
  return GuardStage([&] {
    if (m_iReceived < m_iHeldLines) {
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
  m_ring = StageLine{};
  m_pWriteSlot = nullptr;
  m_pRingEnd = nullptr;
  m_iReceived = 0;
}

}  // namespace QX
