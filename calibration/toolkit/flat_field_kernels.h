#pragma once

// The continuous scan's per-buffer byte work: a colour buffer split into its three
// planes, and bytes scaled by flat-field factors. A scaled byte is the product taken as
// a double, held to 0..255 and truncated (a NaN product gives 0), so every form below
// gives the same bytes; the AVX2 forms run where the processor has AVX2, the scalar
// twins everywhere else and in the tests' comparisons.

#include <cstdint>

namespace qx::calibration {

// out[i] = held(in[i] * factor[i * factorStep]) for i below n, in place.
void FlatFieldBytes(std::uint8_t* bytes, const double* factor, int factorStep, int n);
void FlatFieldBytesScalar(std::uint8_t* bytes, const double* factor, int factorStep, int n);

// The three planes and the colour buffer scaled in place, as FlatFieldBytes on each
// plane (factors rgb-interleaved, plane c from factor + c, every third) and then on the
// buffer; the planes must be three distinct blocks. Where a stretch of the planes is
// the buffer's split, as after SplitRgb, the buffer is scaled once and split again.
void FlatFieldColour(std::uint8_t* rgb, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue,
                     const double* factor, int pixels);

// red[i], green[i], blue[i] = rgb[3i], rgb[3i + 1], rgb[3i + 2] for i below pixels.
void SplitRgb(const std::uint8_t* rgb, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue, int pixels);
void SplitRgbScalar(const std::uint8_t* rgb, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue,
                    int pixels);

}  // namespace qx::calibration
