/*
 * Narrows every line of a page by dropping its middle columns on the way from the upstream writer
 * to the next receiver. OpenPage works out the kept width and the byte counts and allocates the
 * line that GetLine hands upstream; SubmitLine then copies the two kept parts into the receiver's
 * own buffer. OpenPage must therefore come before the first GetLine, and ClosePage or CancelPage
 * frees the line.
 */
#include "image/store/spine_removal.h"

#include <cstring>

#include "image/image_result_codes.h"

namespace QX {

ImageTransferResult CFilterSpineRemoval::OpenDocument() { return NextReceiver().OpenDocument(); }

ImageTransferResult CFilterSpineRemoval::OpenPage(const ImageTransferHeader& header) {
  if (m_iSpineRadius <= 0) {
    return NextReceiver().OpenPage(header);
  }
  m_headerInput = header;
  m_headerOutput = header;

  // The halving rounds down, so an odd width loses its extra column to the band: width 1001 with
  // radius 100 keeps 400 pixels a side and drops 201.
  const std::int32_t partWidth = header.width / 2 - m_iSpineRadius;
  if (partWidth <= 0) {
    return MemoryError(eSpineRemovalInvalidRadius);
  }
  m_iPartWidth = partWidth;
  m_headerOutput.width = 2 * partWidth;

  const int bits = BitsPerPixel(header.colorDepth);
  if (bits == 0) {
    // No pixel format: nothing is cut, and the upstream has no line to write.
    m_iOutLineBytes = 0;
    m_iSpineBytes = 0;
    // An array of length 0 is still a non-null pointer, so GetLine does not look like a failure.
    m_pLine = std::make_unique<unsigned char[]>(0);
  } else {
    // The input line is sized from the header; one that does not fit the stage's
    // 32-bit byte counts cannot be cut.
    const std::int32_t inLineBytes = UsableLineBytes(header.colorDepth, header.width);
    if (inLineBytes == 0) {
      return MemoryError(eSpineRemovalInvalidRadius);
    }
    m_iOutLineBytes = static_cast<std::int32_t>(LineBytes(header.colorDepth, 2 * partWidth));
    m_iSpineBytes = static_cast<std::int32_t>(LineBytes(header.colorDepth, header.width - 2 * partWidth));
    m_pLine = std::make_unique<unsigned char[]>(static_cast<std::size_t>(inLineBytes));  // zero-filled
  }
  return NextReceiver().OpenPage(m_headerOutput);
}

unsigned char* CFilterSpineRemoval::GetLine() {
  if (m_iSpineRadius <= 0) {
    return NextReceiver().GetLine();
  }
  return m_pLine.get();
}

ImageTransferResult CFilterSpineRemoval::SubmitLine() {
  IImageTransferReceiver& receiver = NextReceiver();
  if (m_iSpineRadius <= 0) {
    return receiver.SubmitLine();
  }
  unsigned char* out = receiver.GetLine();
  if (out == nullptr) {
    return MemoryError(eSpineRemovalNullNextBuffer);
  }
  if (m_pLine != nullptr && m_iOutLineBytes > 0) {
    if (m_headerInput.colorDepth == eColorDepthBW) {
      CopyBw(out);
    } else {
      // Whole-byte pixels: each part is half of the output line.
      const std::size_t half = static_cast<std::size_t>(m_iOutLineBytes / 2);
      std::memcpy(out, m_pLine.get(), half);
      // RGB24 at width 1000 and radius 100 has a half of 1200 bytes and a band of 600, so the
      // right part starts at byte 1800, pixel 600.
      std::memcpy(out + half, m_pLine.get() + half + m_iSpineBytes, half);
    }
  }
  return receiver.SubmitLine();
}

void CFilterSpineRemoval::CopyBw(unsigned char* out) const {
  // The loop only sets bits, so whatever the receiver's buffer held must be cleared first.
  std::memset(out, 0, static_cast<std::size_t>(m_iOutLineBytes));
  const unsigned char* in = m_pLine.get();
  const std::int32_t band = m_headerInput.width - 2 * m_iPartWidth;
  const std::int32_t outWidth = 2 * m_iPartWidth;
  for (std::int32_t i = 0; i < outWidth; ++i) {
    const std::int32_t source = i < m_iPartWidth ? i : i + band;
    if (in[source >> 3] & (0x80u >> (source & 7))) {
      out[i >> 3] = static_cast<unsigned char>(out[i >> 3] | (0x80u >> (i & 7)));
    }
  }
}

ImageTransferResult CFilterSpineRemoval::Flush() { return NextReceiver().Flush(); }

ImageTransferResult CFilterSpineRemoval::ClosePage() {
  Cleanup();
  return NextReceiver().ClosePage();
}

ImageTransferResult CFilterSpineRemoval::CancelPage() {
  Cleanup();
  return NextReceiver().CancelPage();
}

ImageTransferResult CFilterSpineRemoval::CloseDocument() { return NextReceiver().CloseDocument(); }

ImageTransferResult CFilterSpineRemoval::CancelDocument() { return NextReceiver().CancelDocument(); }

// With a radius set, GetLine returns null from here until the next OpenPage.
void CFilterSpineRemoval::Cleanup() { m_pLine.reset(); }

}  // namespace QX
