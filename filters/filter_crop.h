#pragma once

// Removes pixels at the start and end of every line and lines at the top and bottom of
// a page, also of a page whose length is open: the last `bottom` lines are recognised by
// holding them back in a ring of bottom + 1 lines (a buffering stage). Every depth 1..6;
// 1-bit lines are shifted bit by bit.

#include <algorithm>
#include <cstdint>
#include <cstring>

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
// `sourceBytes` bounds what is read. Inline: the copy runs once per 1-bit line of the
// crop and fit stages, where a call costs as much as a short line's bytes.
//
// Output byte k is (s[k] << n) | (s[k + 1] >> (8 - n)). Sixteen bytes at a time it is
// computed in 16-bit lanes (plain vector code, no processor extension beyond the
// baseline): a lane's low byte is s[k], its high byte s[k + 1], and a mask per byte
// keeps what each shift brought into it. The byte loop is its scalar twin for the rest.
inline void CopyBits(unsigned char* __restrict destination, const unsigned char* __restrict source,
                     std::int64_t sourceBytes, std::int64_t first, std::int64_t width) noexcept {
  const std::int64_t bytes = (width + 7) / 8;
  const unsigned char* s = source + first / 8;
  const unsigned shift = static_cast<unsigned>(first % 8);
  if (shift == 0) {
    std::memcpy(destination, s, static_cast<std::size_t>(bytes));
  } else {
    // Bytes whose second source byte lies inside the line; past its end that byte
    // counts as 0.
    const std::int64_t both = std::min(bytes, sourceBytes - first / 8 - 1);
    std::int64_t k = 0;
    using Lanes = std::uint16_t __attribute__((vector_size(16)));
    const auto high = static_cast<std::uint16_t>((0xFFu << shift) & 0xFFu);
    const auto low = static_cast<std::uint16_t>(0xFFu >> (8 - shift));
    const Lanes highMask = Lanes{} + static_cast<std::uint16_t>(high | high << 8);
    const Lanes lowMask = Lanes{} + static_cast<std::uint16_t>(low | low << 8);
    for (; k + 16 <= both; k += 16) {
      Lanes a;
      Lanes b;
      std::memcpy(&a, s + k, 16);
      std::memcpy(&b, s + k + 1, 16);
      const Lanes out = ((a << shift) & highMask) | ((b >> (8 - shift)) & lowMask);
      std::memcpy(destination + k, &out, 16);
    }
    for (; k < both; ++k) {
      destination[k] = static_cast<unsigned char>((s[k] << shift) | (s[k + 1] >> (8 - shift)));
    }
    for (; k < bytes; ++k) {
      destination[k] = static_cast<unsigned char>(s[k] << shift);
    }
  }
  if (width % 8 != 0) {
    destination[bytes - 1] &= static_cast<unsigned char>(0xFF00u >> (width % 8));
  }
}

}  // namespace QX
