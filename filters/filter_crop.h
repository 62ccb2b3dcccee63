#pragma once

// Removes pixels at the start and end of every line and lines at the top and bottom of
// a page, also of a page whose length is open: the last `bottom` lines are recognised by
// holding them back in a ring of bottom + 1 lines (a buffering stage). Every depth 1..6;
// 1-bit lines are shifted bit by bit.

#include <cstdint>

#include "filters/filter_stage.h"

namespace QX {

struct FilterCropOptions {
  std::int32_t left = 0;    // pixels removed at the start of each line
  std::int32_t top = 0;     // lines removed at the top
  std::int32_t right = 0;   // pixels removed at the end of each line
  std::int32_t bottom = 0;  // lines removed at the bottom
};

class CFilterCrop : public CFilter {
 public:
  FilterCropOptions m_options;  // read at OpenPage

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Output bits 0 .. output width - 1 of `destination` from input bits left ...; the
  // bits of the last output byte past the width are 0.
  void CopyBW(unsigned char* destination, const unsigned char* source) const;
  void Cleanup();

 private:
  ImageTransferHeader m_headerIn;
  ImageTransferHeader m_headerOut;
  StageBuffer m_ring;
  FilterCropOptions m_page;  // the options as the page opened
  std::int32_t m_iRingLines = 0;
  std::int32_t m_iLineBytesIn = 0;
  std::int32_t m_iLineBytesOut = 0;
  std::int32_t m_iLeftBytes = 0;
  std::int64_t m_iReceived = 0;
  std::int32_t m_iWriteSlot = 0;  // the ring slot GetLine hands out: received mod ring lines
};

// Copies `width` bits of `source` starting at bit `first` (most significant first) to
// the start of `destination`; the bits of its last byte past `width` become 0.
// `sourceBytes` bounds what is read.
void CopyBits(unsigned char* destination, const unsigned char* source, std::int64_t sourceBytes, std::int64_t first,
              std::int64_t width) noexcept;

}  // namespace QX
