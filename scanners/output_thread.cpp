/*
 * Passes scanned lines on to an image receiver as one page. SendOpenPage derives the header from
 * the bytes per line, colour depth and options, so these must be set first. The header's length
 * then caps the lines SendLine delivers, and m_bPageOpen decides whether a close or cancel reaches
 * the receiver.
 */
#include "scanners/output_thread.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "command/scanner_result_codes.h"
#include "filters/filter_stage.h"

namespace QX {

namespace {

constexpr int kUnsupportedColorDepth = 70;

ImageTransferResult UnsupportedDepth() {
  return {nsTAVI::ScannerComponentErrorCode(kUnsupportedColorDepth), 0};
}

}  // namespace

std::int32_t PageLines(std::int32_t resolution, std::int32_t length) {
  // Length counts 1/1200 inch, and adding 600 rounds to the nearest line: 300 dpi with length 1002
  // is 250.5 and gives 251. The product needs 64 bits.
  const std::int64_t lines = (std::int64_t{resolution} * length + 600) / 1200;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(lines, 0, std::numeric_limits<std::int32_t>::max()));
}

ImageTransferResult COutputThread::FillImageHeader(const ScannerOptions& options) {
  std::int32_t width = 0;
  if (m_iColorDepth == eColorDepthGray8) {
    width = m_iBytesPerLine;
  } else if (m_iColorDepth == eColorDepthRGB24) {
    // Leftover bytes are dropped: 301 bytes give 100 pixels.
    width = m_iBytesPerLine / 3;
  } else {
    return UnsupportedDepth();
  }
  m_Header.colorDepth = static_cast<ColorDepthType>(m_iColorDepth);
  m_Header.width = width;
  m_Header.length = PageLines(options.m_iYResolution, options.m_iLength);
  m_Header.dpiX = options.m_iXResolution;
  m_Header.dpiY = options.m_iYResolution;
  m_Header.paletteCount = 0;
  return {};
}

ImageTransferResult COutputThread::SendOpenPage(IImageTransferReceiver* receiver,
                                                const ScannerOptions& options) {
  m_bPageOpen = false;
  if (m_iColorDepth != eColorDepthGray8 && m_iColorDepth != eColorDepthRGB24) return UnsupportedDepth();
  if (const ImageTransferResult r = FillImageHeader(options); r.Failed()) return r;
  // Set before the receiver is called, so a page whose OpenPage fails can still be cancelled or
  // closed.
  m_bPageOpen = true;
  const ImageTransferResult r = receiver->OpenPage(m_Header);
  if (!r.Failed()) m_iLinesSent = 0;
  return r;
}

ImageTransferResult COutputThread::SendLine(IImageTransferReceiver* receiver, const std::uint8_t* line,
                                            int length) {
  if (length <= 0) return {};
  ++m_iLinesSent;
  // Lines past the cap are counted and dropped as a success. A header length of 0 means no cap.
  if (m_Header.length != 0 && m_iLinesSent > m_Header.length) return {};
  if (receiver == nullptr) return {};
  unsigned char* target = nullptr;
  if (const ImageTransferResult r = TakeNextLine(*receiver, target); r.Failed()) return r;
  // The receiver's buffer holds one line of the header's size, which for colour is the
  // byte count rounded down to whole pixels.
  const std::int64_t lineBytes = LineBytes(m_Header.colorDepth, m_Header.width);
  std::memcpy(target, line, static_cast<std::size_t>(std::min<std::int64_t>(length, lineBytes)));
  return receiver->SubmitLine();
}

ImageTransferResult COutputThread::SendFlush(IImageTransferReceiver* receiver) const {
  // Unlike close and cancel, a flush does not ask whether a page is open.
  return receiver != nullptr ? receiver->Flush() : ImageTransferResult{};
}

ImageTransferResult COutputThread::SendClosePage(IImageTransferReceiver* receiver) const {
  return m_bPageOpen && receiver != nullptr ? receiver->ClosePage() : ImageTransferResult{};
}

ImageTransferResult COutputThread::SendCancelPage(IImageTransferReceiver* receiver) const {
  return m_bPageOpen && receiver != nullptr ? receiver->CancelPage() : ImageTransferResult{};
}

}  // namespace QX
