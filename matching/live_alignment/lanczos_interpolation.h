#pragma once

// Lanczos (3 lobes) interpolation: the up-sampling of a matcher profile and the
// resampling of one camera's bytes at a fractional row position of the ring.
//
// The kernel is L(t) = 3 sin(pi t) sin(pi t / 3) / (pi t)^2 for 0 < |t| < 3, 1 at 0 and 0
// beyond; pi t, the sines and the numerator are single precision, the square and the
// division double, the result single. Whole numbers other than 0 give the small values
// that single-precision sines leave, not exact zeros.

#include <vector>

#include "matching/live_alignment/row_ring.h"

namespace LiveAlignment {

enum InterpolationType : int {
  eInterpolationInteger = 1,  // fixed point, 10-bit truncated weights
  eInterpolationVector = 2,   // 16-byte blocks, 14-bit rounded weights summing to one
};

namespace LanczosInterpolation {

float Lanczos3(float t);

// out = in up-sampled by factor (n x factor values): out[i x factor + q] is the value at
// input position i + q / factor, from the input extended linearly by two values in front
// and three behind. A single value gives factor copies of it; no input gives none.
void UpsampleFloatVector(const std::vector<float>& in, std::vector<float>& out, int factor);

// Resample camera's bytes at row position x into the ring's output row: the six rows
// trunc(x) - 2 .. trunc(x) + 3 weighted by L(f - k), f = x - trunc(x). When the outer rows
// are not in the ring the camera's bytes are copied from the nearest row (or, when that
// is not held either, from outputRow). An inactive camera is left alone.
void CalculateRowIntegerOptimization(const Camera& camera, float x, const CircularIterator& outputRow);
// The integer method's sum over bytes begin .. end - 1 of the six rows with weights w
// (10-bit, out = clamp(sum >> 10, 0, 255)): the scalar form, its SSE2 and AVX2 twins
// (same bytes to the bit), and IntegerRow, which takes the AVX2 twin where the processor
// has it.
void IntegerRowScalar(const unsigned char* const rows[6], const int w[6], unsigned char* out, int begin, int end);
void IntegerRowSse2(const unsigned char* const rows[6], const int w[6], unsigned char* out, int begin, int end);
void IntegerRowAvx2(const unsigned char* const rows[6], const int w[6], unsigned char* out, int begin, int end);
void IntegerRow(const unsigned char* const rows[6], const int w[6], unsigned char* out, int begin, int end);
// As above with 14-bit weights normalised to 16384 and rounding; cameras below 16 pixels
// take the integer method.
void CalculateRow(const Camera& camera, float x, const CircularIterator& outputRow);

}  // namespace LanczosInterpolation
}  // namespace LiveAlignment
