#pragma once

// The quarter turn's inner loop: sixteen neighbouring page columns read down (or up)
// the rows of a tile and written to sixteen lines at once. The vectorised routines move
// four rows at a time (colour, SSSE3), blocks of 8 rows (colour, AVX2) or blocks of 16
// rows (gray, 16 bytes a line a block); the simple ones are their twins and finish what
// they leave; a wider AVX2 one turns 32 gray columns at once.

#include <cstddef>
#include <cstdint>

namespace QX::readback {

// Whether the processor runs TransposeColumns24Sse and TransposeColumns8Sse (SSSE3),
// read once.
bool HasColumnTransposeSse();

// Copies rows [from, rows) of the 16 three-byte pixels at `row` (row k at
// row + k x rowStep bytes, rowStep of either sign) to pixel k of outs[0..15]: outs[j]
// takes pixel j of each row. Answers the first row not copied: the vectorised routine
// stops before the last rows that do not fill a group of four.
// The gray twins do the same with one-byte pixels; the vectorised one stops before the
// last rows that do not fill a block of sixteen.
std::int64_t TransposeColumns24Sse(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                   std::int64_t rows, std::uint8_t* const outs[16]);
std::int64_t TransposeColumns24Simple(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                      std::int64_t rows, std::uint8_t* const outs[16]);
std::int64_t TransposeColumns8Sse(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                  std::int64_t rows, std::uint8_t* const outs[16]);
std::int64_t TransposeColumns8Simple(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                     std::int64_t rows, std::uint8_t* const outs[16]);

// Whether the processor runs TransposeColumns8Avx2 and TransposeColumns24Avx2 (AVX2),
// read once.
bool HasColumnTransposeAvx2();

// The gray turn 32 columns wide: column j of the 32 at `row` goes to outs[j], in blocks
// of 16 rows (two 16 x 16 blocks side by side in one register's halves), stopping before
// the last rows that do not fill a block. TransposeColumns8Simple on each half is its twin.
std::int64_t TransposeColumns8Avx2(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                   std::int64_t rows, std::uint8_t* const outs[32]);

// The colour turn in blocks of 8 rows (AVX2): the same as TransposeColumns24Sse, which
// with TransposeColumns24Simple is its twin, stopping before the last rows that do not
// fill a block of eight.
std::int64_t TransposeColumns24Avx2(const std::uint8_t* row, std::ptrdiff_t rowStep, std::int64_t from,
                                    std::int64_t rows, std::uint8_t* const outs[16]);

}  // namespace QX::readback
