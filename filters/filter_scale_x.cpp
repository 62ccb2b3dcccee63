/*
 * Changes the width of each line of a page in two phases. OpenPage checks the header, settles on
 * one of three sampling methods and has the matching Plan method work out which input samples feed
 * each output pixel. SubmitLine then applies that plan to the line the caller wrote into the
 * GetLine buffer and puts the result straight into the next receiver's line. OpenPage has to come
 * first, because Cleanup, which ClosePage and CancelPage run, drops both the input buffer and the
 * plan.
 */
#include "filters/filter_scale_x.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace QX {

namespace {

// trunc(float(W - 1) x scale) + 1, the output width of W input pixels; 0 when it does
// not fit the header.
std::int32_t ScaledWidth(std::int32_t width, float scale) {
  // 100 pixels at scale 0.5 give trunc(49.5) + 1 = 50.
  const double w = std::trunc(static_cast<double>(static_cast<float>(width - 1) * scale)) + 1.0;
  // The negated comparison also catches NaN, for which a plain w < 1.0 would be false.
  if (!(w >= 1.0) || w > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(w);
}

}  // namespace

// Header and options are checked before Cleanup(), so a refused page leaves the members as they
// were. The next receiver is opened last, with the header that carries the new width.
ImageTransferResult CFilterScaleX::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const FilterScaleAxisOptions o = m_options;
    const int sampling = PageSampling(header.colorDepth, o.sampling);
    const int n = ResampleBinSize(o.scale);
    if (header.colorDepth < eColorDepthBW || header.colorDepth > eColorDepthIndexed ||
        UsableLineBytes(header.colorDepth, header.width) == 0 || sampling < 0 || n == 0) {
      return FilterError(kScaleInvalidArgRow);
    }
    ImageTransferHeader out = header;
    out.width = ScaledWidth(header.width, o.scale);
    if (out.width == 0 || UsableLineBytes(header.colorDepth, out.width) == 0) {
      return FilterError(kScaleInvalidArgRow);
    }
    if (o.type == 1) out.dpiX = ScaledDpi(header.dpiX, o.scale);
    Cleanup();
    m_iDepth = header.colorDepth;
    m_iWidthIn = header.width;
    m_iWidthOut = out.width;
    m_iSampling = sampling;
    // Bins apply to sampling 1 alone; there a size of 1 selects the linear plan.
    m_iBinSize = sampling == 1 ? n : 1;
    m_divide = CBinDivider(m_iBinSize);
    m_input = AllocateStageBuffer(UsableLineBytes(header.colorDepth, header.width), 0);
    if (sampling == 0) {
      PlanNearest(o.scale);
    } else if (m_iBinSize == 1) {
      PlanLinear(o.scale);
    } else {
      // The argument is the number of output pixels per bin: bins of 2 at scale 0.45 give 0.9.
      PlanBins(static_cast<float>(m_iBinSize) * o.scale);
    }
    return NextReceiver().OpenPage(out);
  });
}

void CFilterScaleX::PlanNearest(float scale) {
  m_source.resize(static_cast<std::size_t>(m_iWidthOut));
  for (std::int32_t o = 0; o < m_iWidthOut; ++o) {
    // At scale 2, three input pixels become five outputs that read pixels 0, 0, 1, 1, 2. The cap
    // at the last pixel is applied before the cast, so a quotient rounded too high can't index
    // past the line.
    const double p = std::trunc(static_cast<double>(static_cast<float>(o) / scale));
    m_source[o] = static_cast<std::int32_t>(std::min<double>(p, m_iWidthIn - 1));
  }
}

void CFilterScaleX::PlanLinear(float scale) {
  m_source.resize(static_cast<std::size_t>(m_iWidthOut));
  m_weight.resize(static_cast<std::size_t>(m_iWidthOut));
  for (std::int32_t o = 0; o < m_iWidthOut; ++o) {
    const float p = static_cast<float>(o) / scale;
    std::int32_t i = static_cast<std::int32_t>(p);
    // The fraction becomes the weight of the right neighbour: at scale 2, output 3 lies at 1.5, so
    // i = 1 and w = 8.
    int w = static_cast<int>((p - static_cast<float>(i)) * 16.0f);
    // The last input pixel has no right neighbour.
    if (i >= m_iWidthIn - 1) {
      i = m_iWidthIn - 1;
      w = 0;
    }
    m_source[o] = i;
    m_weight[o] = static_cast<std::uint8_t>(std::clamp(w, 0, 16));
  }
}

// Output o interpolates between bins m_source[o] - 1 and m_source[o] (indexes into the
// sums, whose slot 0 is the zero bin before the first); the outputs past the last
// bin's reach take the tail: the unfinished bin completed with copies of the last
// pixel, or else the last complete bin.
void CFilterScaleX::PlanBins(float binScale) {
  const std::int32_t n = m_iBinSize;
  const std::int32_t complete = m_iWidthIn / n;
  const bool partial = m_iWidthIn % n != 0;
  // Width 7 with bins of 3 takes 4 slots per channel: the zero bin, two complete bins and one
  // unfinished. SubmitLine8 derives its bin count from this size, so the channel factor here must
  // match the one SubmitLine passes.
  m_sums.assign(static_cast<std::size_t>(complete + (partial ? 1 : 0) + 1) * (m_iDepth == eColorDepthRGB24 ? 3 : 1), 0);
  m_source.assign(static_cast<std::size_t>(m_iWidthOut), 0);
  m_weight.assign(static_cast<std::size_t>(m_iWidthOut), 16);
  std::int32_t o = 0;
  for (std::int32_t b = 0; b < complete && o < m_iWidthOut; ++b) {
    // Last output that lies at or before bin b; the inner loop assigns all outputs up to it that
    // earlier bins have not taken.
    const double last = std::trunc(static_cast<double>(static_cast<float>(b) * binScale));
    for (; o < m_iWidthOut && o <= last; ++o) {
      // The weight belongs to bin b, the rest of the 16 to bin b - 1. With binScale 0.9, output 1
      // lies at 1.11, so it is taken at b = 2 with w = 1. Output 0 gets w = 16, which leaves the
      // zero bin without influence.
      const int w = static_cast<int>((static_cast<float>(o) / binScale - static_cast<float>(b - 1)) * 16.0f);
      m_source[o] = b + 1;
      m_weight[o] = static_cast<std::uint8_t>(std::clamp(w, 0, 16));
    }
  }
  const std::int32_t tail = partial ? complete + 1 : complete;
  for (; o < m_iWidthOut; ++o) {
    m_source[o] = tail;
    m_weight[o] = 16;
  }
}

unsigned char* CFilterScaleX::GetLine() { return m_input.get(); }

void CFilterScaleX::SubmitLine8(unsigned char* out, int channels) {
  const unsigned char* in = m_input.get();
  const std::int32_t wOut = m_iWidthOut;
  if (m_iSampling == 0) {
    const std::int32_t* src = m_source.data();
    if (channels == 1) {
      for (std::int32_t o = 0; o < wOut; ++o) out[o] = in[src[o]];
    } else {
      for (std::int32_t o = 0; o < wOut; ++o) std::memcpy(out + 3 * o, in + 3 * std::int64_t{src[o]}, 3);
    }
    return;
  }
  if (m_iBinSize == 1) {
    for (int c = 0; c < channels; ++c) {
      for (std::int32_t o = 0; o < wOut; ++o) {
        const std::int64_t i = std::int64_t{m_source[o]} * channels + c;
        const unsigned w = m_weight[o];
        // With weight 0 the neighbour isn't read, which keeps the last pixel from reaching beyond
        // the line.
        const unsigned right = w != 0 ? in[i + channels] : 0u;
        // The weights add up to 16, so the shift by 4 restores the range: 100 and 200 with w = 8
        // give 2400 >> 4 = 150.
        out[std::int64_t{o} * channels + c] = static_cast<unsigned char>((in[i] * (16u - w) + right * w) >> 4);
      }
    }
    return;
  }
  // Bin sums of every channel side by side: bin b's sums go to slot b + 1, slot 0 is the
  // zero bin before the first; an unfinished last bin is completed with copies of the
  // last pixel.
  const std::int32_t n = m_iBinSize;
  const std::int32_t width = m_iWidthIn;
  std::uint16_t* sums = m_sums.data();
  const std::int64_t bins = static_cast<std::int64_t>(m_sums.size()) / channels - 1;
  const std::int64_t complete = width / n;
  const unsigned char* pixel = in;
  for (std::int64_t b = 1; b <= complete; ++b) {
    for (int c = 0; c < channels; ++c) {
      unsigned s = 0;
      for (std::int32_t k = 0; k < n; ++k) s += pixel[k * channels + c];
      sums[b * channels + c] = static_cast<std::uint16_t>(s);
    }
    pixel += std::int64_t{n} * channels;
  }
  if (bins > complete) {
    // Width 7 with bins of 3 leaves one pixel, so the last pixel is added 2 more times. After the
    // loop above, pixel points at the first pixel of the unfinished bin.
    const std::int32_t missing = n - width % n;
    const unsigned char* last = in + std::int64_t{width - 1} * channels;
    for (int c = 0; c < channels; ++c) {
      unsigned s = missing * static_cast<unsigned>(last[c]);
      for (std::int32_t k = 0; k < width % n; ++k) s += pixel[k * channels + c];
      sums[bins * channels + c] = static_cast<std::uint16_t>(s);
    }
  }
  for (std::int32_t o = 0; o < wOut; ++o) {
    const std::int64_t b = m_source[o];
    const unsigned w = m_weight[o];
    // The plan never stores a source below 1, so slot b - 1 exists even for the first output.
    m_divide.Blend(out + std::int64_t{o} * channels, sums + (b - 1) * channels, 16u - w, sums + b * channels, w,
                   channels);
  }
}

void CFilterScaleX::SubmitLine1(unsigned char* out) {
  const unsigned char* in = m_input.get();
  // Pixels are packed from the highest bit down: pixel 10 is bit 5 of byte 1.
  auto bit = [in](std::int64_t x) -> unsigned { return (in[x >> 3] >> (7 - (x & 7))) & 1u; };
  // Clears as well as sets, so the result doesn't depend on what the receiver's buffer held.
  auto put = [out](std::int64_t o, bool set) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (o & 7));
    if (set) {
      out[o >> 3] |= mask;
    } else {
      out[o >> 3] &= static_cast<unsigned char>(~mask);
    }
  };
  const std::int32_t wOut = m_iWidthOut;
  if (m_iSampling == 0) {
    for (std::int32_t o = 0; o < wOut; ++o) put(o, bit(m_source[o]) != 0);
    return;
  }
  if (m_iBinSize == 1) {
    for (std::int32_t o = 0; o < wOut; ++o) {
      const unsigned w = m_weight[o];
      const unsigned right = w != 0 ? bit(m_source[o] + 1) : 0u;
      // Half of the full weight is enough to set the pixel: a clear and a set neighbour at w = 8
      // give 8.
      put(o, (16u - w) * bit(m_source[o]) + w * right >= 8u);
    }
    return;
  }
  const std::int32_t n = m_iBinSize;
  const std::int32_t width = m_iWidthIn;
  // Set-bit counts of the bins, slot 0 the zero bin; the counts fit the sums of the
  // 8-bit path, so the same plan serves.
  std::vector<std::uint16_t>& sums = m_sums;
  std::int32_t x = 0;
  for (std::size_t b = 0; b + 1 < sums.size(); ++b) {
    unsigned s = 0;
    const std::int32_t end = std::min<std::int32_t>(x + n, width);
    const std::int32_t count = end - x;
    for (; x < end; ++x) s += bit(x);
    if (count < n) s += static_cast<unsigned>(n - count) * bit(width - 1);
    sums[b + 1] = static_cast<std::uint16_t>(s);
  }
  for (std::int32_t o = 0; o < wOut; ++o) {
    const std::int32_t b = m_source[o];
    const unsigned w = m_weight[o];
    // A count reaches n and the weights add up to 16, so half of the maximum is 8n; for n = 4 the
    // limit is 32.
    put(o, (16u - w) * sums[b - 1] + w * sums[b] >= 8u * static_cast<unsigned>(n));
  }
}

ImageTransferResult CFilterScaleX::SubmitLine() {
  return GuardStage([&] {
    unsigned char* out = nullptr;
    // The output line is fetched before any work, and a failure here returns without submitting
    // anything.
    const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
    if (r.Failed()) return r;
    switch (m_iDepth) {
      case eColorDepthBW: SubmitLine1(out); break;
      case eColorDepthRGB24: SubmitLine8(out, 3); break;
      default: SubmitLine8(out, 1); break;
    }
    return NextReceiver().SubmitLine();
  });
}

// Each input line is passed on within its own SubmitLine, so no output is pending here.
ImageTransferResult CFilterScaleX::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterScaleX::ClosePage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().ClosePage();
  });
}

ImageTransferResult CFilterScaleX::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

// Also run by OpenPage before it builds a new plan. shrink_to_fit asks for the memory back, which
// clear() alone would keep.
void CFilterScaleX::Cleanup() {
  m_input.reset();
  m_source.clear();
  m_source.shrink_to_fit();
  m_weight.clear();
  m_weight.shrink_to_fit();
  m_sums.clear();
  m_sums.shrink_to_fit();
}

}  // namespace QX
