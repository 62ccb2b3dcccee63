#pragma once

// What the horizontal and vertical resampling stages share: their options, the bin
// size of the interpolating reduction, the checks of OpenPage and the exact integer
// division of a weighted bin sum.

#include <cmath>
#include <cstdint>

#include "filters/filter_stage.h"

namespace QX {

// "Scale Filter: Invalid arg": a depth other than 1 to 4, or a factor or sampling the
// stages cannot run.
inline constexpr int kScaleInvalidArgRow = 1043;

struct FilterScaleAxisOptions {
  float scale = 1.0f;     // output size = input size x scale
  std::int32_t type = 0;  // 1: the axis's resolution in the header follows the factor
  std::int32_t sampling = 0;  // 0 nearest; 1 interpolating (box sums into bins when shrinking)
};

// Bin sums are 16-bit: 255 x n must fit, so n is at most 257.
inline constexpr int kMaxBinSize = 257;

// The bin size n of the interpolating path: trunc(1 / scale + 0.5) with the division in
// single precision, at least 1; 0 when the factor is outside what the stages support
// (not a positive finite number, or n beyond kMaxBinSize).
inline int ResampleBinSize(float scale) {
  if (!std::isfinite(scale) || scale <= 0.0f) return 0;
  const double n = std::trunc(static_cast<double>(1.0f / scale) + 0.5);
  if (n > kMaxBinSize) return 0;
  return n < 1.0 ? 1 : static_cast<int>(n);
}

// The sampling a page of `depth` runs with: palette indexes are never blended, so an
// indexed page samples nearest. -1 for a sampling other than 0 and 1.
inline int PageSampling(std::int32_t depth, std::int32_t sampling) {
  if (sampling != 0 && sampling != 1) return -1;
  return depth == eColorDepthIndexed ? 0 : sampling;
}

// The resolution that follows a factor: trunc(float(dpi) x scale + 0.5).
inline std::int32_t ScaledDpi(std::int32_t dpi, float scale) {
  return static_cast<std::int32_t>(std::trunc(static_cast<double>(static_cast<float>(dpi) * scale) + 0.5));
}

// Division by 16 n of a weighted bin sum (at most 16 x 255 x n): a shift when n is a
// power of two, else a multiplication that is exact for every numerator below 2^22 and
// every n up to kMaxBinSize.
class CBinDivider {
 public:
  explicit CBinDivider(int n = 1) : m_multiplier(((std::uint64_t{1} << kShift) + 16u * n - 1) / (16u * n)) {
    if ((n & (n - 1)) == 0) m_iShift = 4 + __builtin_ctz(static_cast<unsigned>(n));
  }
  std::uint32_t operator()(std::uint32_t numerator) const {
    return static_cast<std::uint32_t>((numerator * m_multiplier) >> kShift);
  }
  // log2(16 n) when n is a power of two, else -1.
  int Shift() const { return m_iShift; }

  // out[k] = (a[k] x wa + b[k] x wb) / (16 n) for k < count; one loop per divisor kind,
  // so that the compiler can vectorise the shifting one.
  template <class Sum>
  void Blend(unsigned char* out, const Sum* a, unsigned wa, const Sum* b, unsigned wb, std::int64_t count,
             std::int64_t stride = 1) const {
    if (m_iShift >= 0) {
      const int shift = m_iShift;
      for (std::int64_t k = 0; k < count; ++k) {
        out[k] = static_cast<unsigned char>((a[k * stride] * wa + b[k * stride] * wb) >> shift);
      }
    } else {
      for (std::int64_t k = 0; k < count; ++k) out[k] = static_cast<unsigned char>((*this)(a[k * stride] * wa + b[k * stride] * wb));
    }
  }

 private:
  static constexpr int kShift = 36;
  std::uint64_t m_multiplier;
  int m_iShift = -1;
};

}  // namespace QX
