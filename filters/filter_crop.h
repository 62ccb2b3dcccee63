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

// A copy of `width` bits of a line of `sourceBytes` bytes starting at bit `first` (most
// significant first) to the start of another buffer, worked out once per page so that
// a line's copy does no bookkeeping of its own (a 75-byte line costs as little as the
// checks around it).
using BitCopyLanes = std::uint16_t __attribute__((vector_size(16)));

struct BitCopyPlan {
  std::int64_t offset = 0;  // first source byte: first / 8
  std::int64_t bytes = 0;   // output bytes
  std::int64_t both = 0;    // output bytes whose second source byte lies inside the line
  unsigned shift = 0;       // first % 8
  // In every byte of the 16-bit lanes: the bits s[k] << shift keeps, and the same for
  // s[k + 1] >> (8 - shift); spread over the lanes once here, not once per line.
  BitCopyLanes highMask{};
  BitCopyLanes lowMask{};
  unsigned char lastMask = 0xFF;  // the bits of the last output byte inside `width`
  unsigned char lastFill = 0;     // what the bits of the last output byte past `width` become
};

constexpr BitCopyPlan PlanBitCopy(std::int64_t sourceBytes, std::int64_t first, std::int64_t width) noexcept {
  BitCopyPlan plan;
  plan.offset = first / 8;
  plan.bytes = (width + 7) / 8;
  plan.shift = static_cast<unsigned>(first % 8);
  // Past the line's end the second source byte counts as 0.
  plan.both = std::min(plan.bytes, sourceBytes - plan.offset - 1);
  const auto high = static_cast<std::uint16_t>((0xFFu << plan.shift) & 0xFFu);
  const auto low = static_cast<std::uint16_t>(0xFFu >> (8 - plan.shift));
  plan.highMask = BitCopyLanes{} + static_cast<std::uint16_t>(high | high << 8);
  plan.lowMask = BitCopyLanes{} + static_cast<std::uint16_t>(low | low << 8);
  if (width % 8 != 0) plan.lastMask = static_cast<unsigned char>(0xFF00u >> (width % 8));
  return plan;
}

// Runs `plan` on one line; the bits of the last output byte past the width become those
// of `lastFill` (0 unless the caller pads with set bits).
// Inline: it runs once per 1-bit line of the crop and fit stages.
//
// Output byte k is (s[k] << n) | (s[k + 1] >> (8 - n)). Sixteen bytes at a time it is
// computed in 16-bit lanes (plain vector code, no processor extension beyond the
// baseline): a lane's low byte is s[k], its high byte s[k + 1], and a mask per byte
// keeps what each shift brought into it. A line of 16 bytes or more ends with one more
// block ending at its last byte, overlapping the one before (it writes the same
// values), instead of a byte loop; shorter lines take the byte loop. Up to 80 bytes (a
// 600-pixel line) the copy is five blocks in a row, the later ones pulled back to end at
// the last byte, with no loop: with the loop, where it fell in the code alone moved
// the crop stage's short-line figure by up to three times (a build aligning loops to 64
// bytes ran it at a third of its usual speed); the blocks in a row do not move.
[[gnu::always_inline]] inline void CopyBits(unsigned char* __restrict destination,
                                            const unsigned char* __restrict source,
                                            const BitCopyPlan& plan) noexcept {
  const unsigned char* s = source + plan.offset;
  const std::int64_t bytes = plan.bytes;
  if (plan.shift == 0) {
    std::memcpy(destination, s, static_cast<std::size_t>(bytes));
  } else {
    const unsigned shift = plan.shift;
    const std::int64_t both = plan.both;
    std::int64_t k = 0;
    if (both >= 16) {
      const BitCopyLanes highMask = plan.highMask;
      const BitCopyLanes lowMask = plan.lowMask;
      const auto block = [&](std::int64_t at) {
        BitCopyLanes a;
        BitCopyLanes b;
        std::memcpy(&a, s + at, 16);
        std::memcpy(&b, s + at + 1, 16);
        const BitCopyLanes out = ((a << shift) & highMask) | ((b >> (8 - shift)) & lowMask);
        std::memcpy(destination + at, &out, 16);
      };
      if (both <= 80) {
        const std::int64_t last = both - 16;
        block(0);
        block(std::min<std::int64_t>(16, last));
        block(std::min<std::int64_t>(32, last));
        block(std::min<std::int64_t>(48, last));
        block(last);
      } else {
        for (; k + 16 <= both; k += 16) block(k);
        if (k < both) block(both - 16);
      }
      k = both;
    } else {
      for (; k < both; ++k) {
        destination[k] = static_cast<unsigned char>((s[k] << shift) | (s[k + 1] >> (8 - shift)));
      }
    }
    // The copy ends inside the line, so at most the last output byte has no second
    // source byte.
    if (k < bytes) {
      destination[k] = static_cast<unsigned char>(s[k] << shift);
    }
  }
  destination[bytes - 1] = static_cast<unsigned char>((destination[bytes - 1] & plan.lastMask) | plan.lastFill);
}

// Copies `width` bits of `source` starting at bit `first` to the start of
// `destination` (PlanBitCopy and its run in one call); `sourceBytes` bounds what is read.
inline void CopyBits(unsigned char* __restrict destination, const unsigned char* __restrict source,
                     std::int64_t sourceBytes, std::int64_t first, std::int64_t width) noexcept {
  CopyBits(destination, source, PlanBitCopy(sourceBytes, first, width));
}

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
  std::int32_t m_iLineBytesIn = 0;
  std::int32_t m_iLineBytesOut = 0;
  std::int32_t m_iLeftBytes = 0;
  std::int64_t m_iReceived = 0;
  unsigned char* m_pWrite = nullptr;          // the slot GetLine hands out; null: no page
  const unsigned char* m_pRingEnd = nullptr;  // past the ring's last slot
  std::int64_t m_iHeld = 0;                   // top + bottom: lines before the first sent
  BitCopyPlan m_bits;                         // 1-bit lines: the copy of the kept pixels
};

}  // namespace QX
