#pragma once

// The output stage of a main-brand driver: builds the page header and passes lines to
// the downstream receiver. Despite its name it runs on the caller's thread.

#include <cstdint>

#include "image/image_transfer.h"
#include "scanners/base_scanner.h"

namespace QX {

class COutputThread {
 public:
  COutputThread() = default;

  void SetColorDepth(std::int32_t depth) { m_iColorDepth = depth; }
  void SetBytesPerLine(std::int32_t bytes) { m_iBytesPerLine = bytes; }

  ImageTransferResult FillImageHeader(const ScannerOptions& options);
  ImageTransferResult SendOpenPage(IImageTransferReceiver* receiver, const ScannerOptions& options);
  // Copies at most the line size of the page header into the receiver's buffer: a
  // colour line of a byte count that is no multiple of 3 loses its last bytes.
  ImageTransferResult SendLine(IImageTransferReceiver* receiver, const std::uint8_t* line, int length);
  ImageTransferResult SendFlush(IImageTransferReceiver* receiver) const;
  ImageTransferResult SendClosePage(IImageTransferReceiver* receiver) const;
  ImageTransferResult SendCancelPage(IImageTransferReceiver* receiver) const;

  const ImageTransferHeader& Header() const { return m_Header; }
  std::int32_t LinesSent() const { return m_iLinesSent; }
  bool PageOpen() const { return m_bPageOpen; }

 private:
  std::int32_t m_iColorDepth = 0;
  ImageTransferHeader m_Header;
  std::int32_t m_iBytesPerLine = 0;
  std::int32_t m_iLinesSent = 0;
  bool m_bPageOpen = false;
};

// Lines of a page of `length` units (1/1200 inch) at `resolution` dpi, rounded to the
// nearest line; 0 for no length. Computed in 64 bits and kept within int32.
std::int32_t PageLines(std::int32_t resolution, std::int32_t length);

}  // namespace QX
