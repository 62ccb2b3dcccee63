#pragma once

// A chain stage that cuts a band of fixed half width out of the middle of every line
// and joins the two halves, so a book's spine disappears from the page. The memory
// reader owns one and puts it in front of its receiver when a radius is set.

#include <cstdint>
#include <memory>

#include "image/image_transfer.h"

namespace QX {

class CFilterSpineRemoval : public IImageTransferReceiver, public IImageTransferConnection {
 public:
  CFilterSpineRemoval() = default;
  ~CFilterSpineRemoval() override = default;
  CFilterSpineRemoval(const CFilterSpineRemoval&) = delete;
  CFilterSpineRemoval& operator=(const CFilterSpineRemoval&) = delete;

  ImageTransferResult OpenDocument() override;
  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;
  ImageTransferResult CloseDocument() override;
  ImageTransferResult CancelDocument() override;

  // Half width of the band; 0 or less makes the stage transparent. Takes effect at the
  // next OpenPage.
  void SetSpineRadius(std::int32_t radius) { m_iSpineRadius = radius; }
  std::int32_t GetSpineRadius() const { return m_iSpineRadius; }

  // Writes the output line of a 1-bit page: both parts bit by bit, the bits behind
  // the output width left 0.
  void CopyBw(unsigned char* out) const;
  // Frees the stage's own input line.
  void Cleanup();

 private:
  ImageTransferHeader m_headerInput;
  ImageTransferHeader m_headerOutput;
  std::int32_t m_iSpineRadius = 0;
  std::int32_t m_iPartWidth = 0;     // pixels kept on each side of the band
  std::int32_t m_iOutLineBytes = 0;  // bytes of an output line
  std::int32_t m_iSpineBytes = 0;    // bytes of the removed band (whole-byte depths)
  std::unique_ptr<unsigned char[]> m_pLine;  // the upstream writes whole input lines here
};

}  // namespace QX
