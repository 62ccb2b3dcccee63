#include "filters/filter_sharp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace QX {

namespace {

constexpr int kInvalidArgRow = 1041;   // "Sharp Filter: Invalid arg"
constexpr int kOutOfMemoryRow = 1042;  // "Sharp Filter: Out of memory"

constexpr double kRadiusFactor = 1.5174271293851462;  // sqrt(ln 10)
constexpr double kMinAmount = 1e-6;
// Above this the correction cannot leave 0..255 any further: |D| <= 255 x S.
constexpr std::int32_t kMaxThreshold = 255;

// Exact division of numerators below 2^31 by a fixed divisor, as a multiply and a
// shift: with s = 31 + ceil(log2 d) and m = ceil(2^s / d), n x m >> s = n / d for every
// such n. A per-pixel integer division costs several times more.
class CDivider {
 public:
  explicit CDivider(std::uint32_t divisor) {
    int bits = 0;
    while ((std::uint64_t{1} << bits) < divisor) ++bits;
    m_iShift = 31 + bits;
    m_multiplier = ((std::uint64_t{1} << m_iShift) + divisor - 1) / divisor;
  }
  std::uint32_t operator()(std::uint32_t numerator) const {
    return static_cast<std::uint32_t>((numerator * m_multiplier) >> m_iShift);
  }
  // Division truncating toward zero of a signed numerator of magnitude below 2^31.
  std::int32_t Signed(std::int32_t numerator) const {
    return numerator < 0 ? -static_cast<std::int32_t>((*this)(static_cast<std::uint32_t>(-numerator)))
                         : static_cast<std::int32_t>((*this)(static_cast<std::uint32_t>(numerator)));
  }

 private:
  std::uint64_t m_multiplier = 1;
  int m_iShift = 0;
};

bool IsGrayRamp(const ImageTransferHeader& header) {
  if (header.paletteCount != 256) return false;
  for (int i = 0; i < 256; ++i) {
    const auto& e = header.palette[i];
    if (e.blue != i || e.green != i || e.red != i) return false;
  }
  return true;
}

}  // namespace

int CFilterSharp::KernelRadius(double radius) {
  return static_cast<std::uint16_t>(static_cast<std::int64_t>(radius * kRadiusFactor + 0.9));
}

ImageTransferResult CFilterSharp::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&]() -> ImageTransferResult {
    Cleanup();
    m_header = header;
    const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
    const bool gray =
        header.colorDepth == eColorDepthGray8 || (header.colorDepth == eColorDepthIndexed && IsGrayRamp(header));
    if (bytes == 0 || (!gray && header.colorDepth != eColorDepthRGB24)) return FilterError(kInvalidArgRow);
    // A radius or gain that is not a number, or a negative radius (whose kernel radius
    // would wrap to thousands of taps), is outside what the stage computes.
    if (!std::isfinite(options.radius) || !std::isfinite(options.amount) || options.radius < 0) {
      return FilterError(kInvalidArgRow);
    }
    if (options.radius * kRadiusFactor + 0.9 >= 65536.0) return FilterError(kInvalidArgRow);
    m_bColour = !gray;
    m_iWidth = header.width;
    m_iLineBytes = bytes;
    m_bFlushed = false;
    m_iRadius = KernelRadius(options.radius);
    m_bActive = m_iRadius != 0 && options.amount >= kMinAmount;
    if (m_bActive) {
      const int r = m_iRadius;
      m_kernel.assign(static_cast<std::size_t>(2 * r + 1), 0);
      m_kernel[static_cast<std::size_t>(r)] = 100;
      std::int64_t sum = 100;
      for (int i = 1; i <= r; ++i) {
        const double weight = std::exp(static_cast<double>(-(i * i)) / (options.radius * options.radius)) * 100.0 + 0.5;
        const auto w = static_cast<std::int32_t>(weight);
        m_kernel[static_cast<std::size_t>(r + i)] = m_kernel[static_cast<std::size_t>(r - i)] = w;
        sum += 2 * std::int64_t{w};
      }
      const double gain = options.amount * 10.0 + 0.5;
      // The output divides by 10 x S in 16 bits and multiplies differences of up to
      // 255 x S by the gain in 32 bits; beyond that the arithmetic would wrap.
      if (10 * sum > std::numeric_limits<std::uint16_t>::max() || gain >= 65536.0 ||
          255 * sum * static_cast<std::int64_t>(gain) + 10 * sum > std::numeric_limits<std::int32_t>::max() ||
          options.threshold < 0) {
        Cleanup();
        return FilterError(kInvalidArgRow);
      }
      m_iKernelSum = static_cast<std::int32_t>(sum);
      m_iGain = static_cast<std::int32_t>(gain);
      m_iThreshold = m_iKernelSum * std::min(options.threshold, kMaxThreshold);
      try {
        m_iInputSize = r + 1;
        m_input = AllocateStageBuffer(std::int64_t{m_iInputSize} * m_iLineBytes, 0);
        m_iLightSize = 2 * r + 1;
        m_light = AllocateStageBuffer(std::int64_t{m_iLightSize} * m_iWidth, 0);
        m_padded.assign(static_cast<std::size_t>(m_iWidth) + 2 * static_cast<std::size_t>(r), 0);
        m_vertical.assign(static_cast<std::size_t>(m_iWidth), 0);
      } catch (const std::bad_alloc&) {
        return FilterError(kOutOfMemoryRow);
      }
    }
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterSharp::GetLine() {
  if (!m_bActive) return GuardGetLine([&] { return NextReceiver().GetLine(); });
  if (!m_input || m_bFlushed) return nullptr;
  return InputSlot((m_iInputHead + m_iInputCount) % m_iInputSize);
}

// Horizontal low-pass of one line's lightness: the lightness with r copies of the end
// pixels on both sides, then the kernel along it, divided by S (gray) or 10 x S
// (colour, whose lightness is ten times a level).
void CFilterSharp::LowPass(const std::uint8_t* src, std::uint8_t* dst) {
  const int r = m_iRadius;
  const std::int32_t width = m_iWidth;
  std::uint16_t* padded = m_padded.data();
  std::uint16_t* line = padded + r;
  if (m_bColour) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = src + 3 * std::int64_t{x};
      line[x] = static_cast<std::uint16_t>(3 * p[0] + 6 * p[1] + p[2]);
    }
  } else {
    for (std::int32_t x = 0; x < width; ++x) line[x] = src[x];
  }
  std::fill(padded, line, line[0]);
  std::fill(line + width, line + width + r, line[width - 1]);
  const CDivider divide(static_cast<std::uint32_t>(m_bColour ? 10 * m_iKernelSum : m_iKernelSum));
  const std::int32_t* w = m_kernel.data();
  const int taps = 2 * r + 1;
  for (std::int32_t x = 0; x < width; ++x) {
    std::uint32_t sum = 0;
    for (int k = 0; k < taps; ++k) sum += static_cast<std::uint32_t>(padded[x + k]) * static_cast<std::uint32_t>(w[k]);
    dst[x] = static_cast<std::uint8_t>(divide(sum));
  }
}

void CFilterSharp::VerticalSum() {
  const int taps = 2 * m_iRadius + 1;
  std::int32_t* sum = m_vertical.data();
  const std::int32_t width = m_iWidth;
  std::fill(sum, sum + width, 0);
  for (int j = 0; j < taps; ++j) {
    const std::uint8_t* row = LightSlot((m_iLightStart + j) % m_iLightSize);
    const std::int32_t w = m_kernel[static_cast<std::size_t>(j)];
    for (std::int32_t x = 0; x < width; ++x) sum[x] += row[x] * w;
  }
}

void CFilterSharp::Output(const std::uint8_t* src, std::uint8_t* dst) {
  VerticalSum();
  const std::int32_t* sum = m_vertical.data();
  const std::int32_t S = m_iKernelSum, T = m_iThreshold, G = m_iGain;
  const std::int32_t width = m_iWidth;
  if (!m_bColour) {
    const CDivider divide(static_cast<std::uint32_t>(10 * S));
    for (std::int32_t x = 0; x < width; ++x) {
      const std::int32_t D = S * src[x] - sum[x];
      std::int32_t q = 0;
      if (D > T) {
        q = divide.Signed((D - T) * G);
      } else if (D < -T) {
        q = divide.Signed((D + T) * G);
      }
      dst[x] = static_cast<std::uint8_t>(std::clamp(src[x] + q, 0, 255));
    }
    return;
  }
  const auto M = static_cast<std::uint16_t>(10 * S);
  const std::int32_t H = M / 2;
  const CDivider divide(M);
  const CDivider byTen(10);
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint8_t* p = src + 3 * std::int64_t{x};
    std::uint8_t* o = dst + 3 * std::int64_t{x};
    const auto L = static_cast<std::int32_t>(byTen(static_cast<std::uint32_t>(3 * p[0] + 6 * p[1] + p[2])));
    const std::int32_t D = L * S - sum[x];
    std::int32_t q = 0;
    if (D > T) {
      q = divide.Signed(H + (D - T) * G);
    } else if (D < -T) {
      const std::int32_t v = (D + T) * G;
      q = divide.Signed(v < 0 ? v - H : H + v);
    }
    // Beyond +-255 every correction saturates alike; the clamp keeps a large gain from
    // wrapping the 16-bit correction into the opposite sign.
    q = std::clamp(q, -32768, 32767);
    if (q > 0) {
      // Brighten: the largest channel rises by q, the others in proportion.
      const std::int32_t m = std::max({p[0], p[1], p[2]});
      if (m == 0) {
        std::memcpy(o, p, 3);
        continue;
      }
      const std::int32_t n = std::min(255, m + q);
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(p[c] * n / m);
    } else if (q < 0) {
      // Darken: the same on the complements, so a white pixel stays white.
      const std::int32_t m = 255 - std::min({p[0], p[1], p[2]});
      if (m == 0) {
        std::memcpy(o, p, 3);
        continue;
      }
      const std::int32_t n = std::min(255, m - q);
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(255 - (255 - p[c]) * n / m);
    } else {
      std::memcpy(o, p, 3);
    }
  }
}

ImageTransferResult CFilterSharp::SendFiltered(std::int32_t slot) {
  unsigned char* out = nullptr;
  const ImageTransferResult taken = TakeNextLine(NextReceiver(), out);
  if (taken.Failed()) return taken;
  Output(InputSlot(slot), out);
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterSharp::SubmitLine() {
  return GuardStage([&]() -> ImageTransferResult {
    if (!m_bActive) return NextReceiver().SubmitLine();
    if (!m_input || m_bFlushed) throw std::logic_error("CFilterSharp::SubmitLine without an open page");
    const std::int32_t written = (m_iInputHead + m_iInputCount) % m_iInputSize;
    LowPass(InputSlot(written), LightSlot((m_iLightStart + m_iLightCount) % m_iLightSize));
    if (m_iInputCount < m_iInputSize) {
      ++m_iInputCount;
    } else {
      m_iInputHead = (m_iInputHead + 1) % m_iInputSize;
    }
    if (m_iLightCount == m_iLightSize) {
      m_iLightStart = (m_iLightStart + 1) % m_iLightSize;
    } else {
      if (m_iLightCount == 0) {
        // The first line's low-pass stands r + 1 times: the top edge repeats it.
        for (int k = 1; k <= m_iRadius; ++k) std::memcpy(LightSlot(k), LightSlot(0), static_cast<std::size_t>(m_iWidth));
        m_iLightCount = m_iRadius + 1;
      } else {
        ++m_iLightCount;
      }
      if (m_iLightCount < m_iLightSize) return {};
    }
    return SendFiltered(m_iInputHead);
  });
}

ImageTransferResult CFilterSharp::Flush() {
  return GuardStage([&]() -> ImageTransferResult {
    if (m_bActive && m_input && !m_bFlushed) {
      m_bFlushed = true;
      if (m_iInputCount < m_iInputSize) {
        // At most r lines: none went out, and they leave unchanged.
        for (std::int32_t k = 0; k < m_iInputCount; ++k) {
          unsigned char* out = nullptr;
          ImageTransferResult result = TakeNextLine(NextReceiver(), out);
          if (result.Failed()) return result;
          std::memcpy(out, InputSlot((m_iInputHead + k) % m_iInputSize), static_cast<std::size_t>(m_iLineBytes));
          result = NextReceiver().SubmitLine();
          if (result.Failed()) return result;
        }
      } else {
        for (std::int32_t k = 1; k < m_iInputCount; ++k) {
          // The bottom edge repeats the last line's low-pass.
          const std::int32_t newest = (m_iLightStart + m_iLightCount - 1) % m_iLightSize;
          std::memcpy(LightSlot((m_iLightStart + m_iLightCount) % m_iLightSize), LightSlot(newest),
                      static_cast<std::size_t>(m_iWidth));
          m_iLightStart = (m_iLightStart + 1) % m_iLightSize;
          const ImageTransferResult result = SendFiltered((m_iInputHead + k) % m_iInputSize);
          if (result.Failed()) return result;
        }
      }
    }
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterSharp::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult flushed = Flush();
    Cleanup();
    return ClosePageAfter(NextReceiver(), flushed);
  });
}

ImageTransferResult CFilterSharp::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterSharp::Cleanup() {
  m_kernel.clear();
  m_input.reset();
  m_light.reset();
  m_padded.clear();
  m_vertical.clear();
  m_bActive = false;
  m_iInputHead = m_iInputCount = m_iInputSize = 0;
  m_iLightStart = m_iLightCount = m_iLightSize = 0;
}

}  // namespace QX
