#pragma once

// The colour quarter turn's inner loop: sixteen neighbouring page columns read down (or
// up) the rows of a tile and written to sixteen lines at once. The vectorised routine
// moves four rows at a time; the simple one is its twin and finishes what it leaves.

#include <cstddef>
#include <cstdint>

namespace QX::readback {

// Whether the processor runs TransposeColumns24Sse (SSSE3), read once.
bool HasColumnTransposeSse();

// Copies rows [from, rows) of the 16 three-byte pixels at `row` (row k at
// row + k x rowStep bytes, rowStep of either sign) to pixel k of outs[0..15]: outs[j]
// takes pixel j of each row. Answers the first row not copied: the vectorised routine
// stops before the last rows that do not fill a group of four.
std::int64_t TransposeColumns24Sse(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                   std::int64_t rows, std::uint8_t* const outs[16]);
std::int64_t TransposeColumns24Simple(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                      std::int64_t rows, std::uint8_t* const outs[16]);

}  // namespace QX::readback
