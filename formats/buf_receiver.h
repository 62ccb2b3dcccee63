#pragma once

// A receiver that keeps the newest lines of a gray or colour page in a ring its owner
// reads directly while the page is open: the k-th line (from 0) goes to ring line
// k modulo m_nLines. With a ring of 0 lines every GetLine hands out the owner's m_pLine.

#include <cstdint>
#include <memory>
#include <vector>

#include "image/image_transfer.h"
#include "image/line_buffer.h"

namespace QX {

class CBufReceiver : public IImageTransferReceiver {
 public:
  CBufReceiver() = default;
  ~CBufReceiver() override { Cleanup(); }

  ImageTransferResult OpenDocument() override { return {}; }
  // 1102 for a depth other than 2 or 3 (the old ring is kept then).
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override { return {}; }
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override { return ClosePage(); }
  ImageTransferResult CloseDocument() override { return {}; }
  ImageTransferResult CancelDocument() override { return {}; }

  unsigned char* m_pLine = nullptr;   // not owned; set by the owner
  std::int32_t m_nLines = 0;          // ring size, set before OpenPage; 0: no ring
  std::int32_t m_nReceived = 0;       // lines submitted since OpenPage
  std::vector<unsigned char*> m_ppLines;  // ring lines, into one owned block

 private:
  void Cleanup();

  std::unique_ptr<unsigned char, LineBufferFree> m_block;
};

}  // namespace QX
