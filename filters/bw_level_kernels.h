#pragma once

// Pixel routines of the black/white level stretch: black level b becomes 0, white
// level w becomes 255. RGB pixels get the offset of their luma added to all three
// channels. The SSE routines use a 14-bit fixed-point factor and may come out one
// level below the scalar ones, never more.

#include <cstdint>

namespace QX {

// Offset table of the scalar routines: entry i = 255 x (i - b) div (w - b) - i, the
// division truncating toward zero. Requires b < w.
void BuildBWLevelOffsets(std::uint8_t black, std::uint8_t white, std::int32_t table[256]) noexcept;

void BWLevelGraySimple(const std::int32_t table[256], const std::uint8_t* in, std::uint8_t* out, int n) noexcept;
void BWLevelRgbSimple(const std::int32_t table[256], const std::uint8_t* in, std::uint8_t* out, int n) noexcept;
// Sixteen gray pixels a step; lines of 15 pixels or fewer and the remainder take the
// scalar routine. Needs SSE2, SSE3, SSSE3 and SSE4.1.
void BWLevelGraySSE(const std::int32_t table[256], std::uint8_t black, std::uint8_t white, const std::uint8_t* in,
                    std::uint8_t* out, int n) noexcept;
// Four RGB pixels a step; lines of 5 pixels or fewer and the last 2 to 5 pixels take
// the scalar routine.
void BWLevelRgbSSE(const std::int32_t table[256], std::uint8_t black, std::uint8_t white, const std::uint8_t* in,
                   std::uint8_t* out, int n) noexcept;

}  // namespace QX
