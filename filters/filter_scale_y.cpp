/*
 * Changes the number of lines of a page while the lines stream through. Each SubmitLine sends the
 * output lines that the newest input line, or the bin it completes, makes computable, which may be
 * none or several, and Finish sends those still owed at the end of the page. The Send methods take
 * a line from the next receiver, fill it and count it in m_iSent; that counter and m_iReceived
 * decide what is due next. OpenPage sets up buffers and counters, and ClosePage must run Finish
 * before Cleanup releases them.
 */
#include "filters/filter_scale_y.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "image/helper_functions.h"

namespace QX {

namespace {

// Weight in sixteenths of the line or bin before position, for an output that lies at q: position
// 3 and q = 2.25 give 12, leaving 4 for the current one. In CFilterScaleX the stored weight
// belongs to the later sample instead.
int Weight(float position, float q) {
  return std::clamp(static_cast<int>((position - q) * 16.0f), 0, 16);
}

}  // namespace

std::int32_t CFilterScaleY::ScaledLength(std::int32_t lines, float scale, int sampling) {
  if (lines <= 0) return 0;
  const float span = static_cast<float>(lines - 1) * scale;
  // Nearest sampling rounds the span, the other methods truncate it and add 1: 3 lines at scale 2
  // have a span of 4 and become 4 or 5 lines.
  const double length = sampling == 0 ? std::trunc(static_cast<double>(span + 0.5f)) : std::trunc(double{span}) + 1.0;
  // A length that is NaN or too large yields 0, which OpenPage refuses when the input length is
  // known.
  if (!(length < std::numeric_limits<std::int32_t>::max())) return 0;
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(length));
}

ImageTransferResult CFilterScaleY::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    // Cleanup comes first here, so a refused header leaves the stage without buffers and marked as
    // finished.
    Cleanup();
    const FilterScaleAxisOptions o = m_options;
    const int sampling = PageSampling(header.colorDepth, o.sampling);
    const int n = ResampleBinSize(o.scale);
    if (header.colorDepth < eColorDepthBW || header.colorDepth > eColorDepthIndexed ||
        UsableLineBytes(header.colorDepth, header.width) == 0 || sampling < 0 || n == 0) {
      return FilterError(kScaleInvalidArgRow);
    }
    m_headerInput = header;
    m_headerOutput = header;
    m_headerOutput.length = ScaledLength(header.length, o.scale, sampling);
    // An input length of 0 or less means the length isn't known yet; it is accepted and passed on
    // as 0.
    if (header.length > 0 && m_headerOutput.length == 0) return FilterError(kScaleInvalidArgRow);
    if (o.type == 1) m_headerOutput.dpiY = ScaledDpi(header.dpiY, o.scale);
    m_page = o;
    m_iSampling = sampling;
    m_iBinSize = sampling == 1 ? n : 1;
    m_fBinScale = static_cast<float>(m_iBinSize) * o.scale;
    m_divide = CBinDivider(m_iBinSize);
    m_iLineBytes = UsableLineBytes(header.colorDepth, header.width);
    // Number of values handled per line. On a BW page this is one per pixel, not per byte, because
    // every bit gets its own sum.
    m_iSamples = header.colorDepth == eColorDepthRGB24 ? m_iLineBytes : header.width;
    // Only interpolation between lines needs the previous line itself; nearest sampling uses the
    // current one, and bins keep their history in the sums.
    const bool twoLines = sampling == 1 && m_iBinSize == 1;
    m_lines = AllocateStageBuffer(std::int64_t{m_iLineBytes} * (twoLines ? 2 : 1), 0);
    m_pCurrent = m_lines.get();
    m_pPrevious = twoLines ? m_lines.get() + m_iLineBytes : nullptr;
    if (sampling == 1 && m_iBinSize >= 2) {
      m_sumRows = AllocateStageBuffer(std::int64_t{m_iSamples} * 2 * sizeof(std::uint16_t), 0);
      m_pPreviousSums = reinterpret_cast<std::uint16_t*>(m_sumRows.get());
      m_pCurrentSums = m_pPreviousSums + m_iSamples;
    }
    m_iReceived = 0;
    m_iSent = 0;
    m_iLimit = header.length > 0 ? m_headerOutput.length : std::numeric_limits<std::int32_t>::max();
    m_bFinished = false;
    return NextReceiver().OpenPage(m_headerOutput);
  });
}

// Interpolation swaps the two line buffers in SubmitLine, so the pointer has to be fetched again
// for each line.
unsigned char* CFilterScaleY::GetLine() { return m_pCurrent; }

ImageTransferResult CFilterScaleY::SendCopy(const unsigned char* line) {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  std::memcpy(out, line, static_cast<std::size_t>(m_iLineBytes));
  ++m_iSent;
  return NextReceiver().SubmitLine();
}

// w is the weight of the previous line: 100 before 200 with w = 12 gives (1200 + 800) >> 4 = 125.
ImageTransferResult CFilterScaleY::SendBlend(const unsigned char* previous, const unsigned char* current, unsigned w) {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  if (m_headerInput.colorDepth == eColorDepthBW) {
    // A bit is set when the weighted bits reach half the scale.
    std::memset(out, 0, static_cast<std::size_t>(m_iLineBytes));
    for (std::int32_t x = 0; x < m_iSamples; ++x) {
      const unsigned shift = 7u - static_cast<unsigned>(x & 7);
      const unsigned p = (previous[x >> 3] >> shift) & 1u, c = (current[x >> 3] >> shift) & 1u;
      if (p * w + c * (16u - w) >= 8u) out[x >> 3] |= static_cast<unsigned char>(1u << shift);
    }
  } else {
    for (std::int32_t k = 0; k < m_iSamples; ++k) {
      out[k] = static_cast<unsigned char>((previous[k] * w + current[k] * (16u - w)) >> 4);
    }
  }
  ++m_iSent;
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterScaleY::SendBins(const std::uint16_t* previous, const std::uint16_t* current, unsigned w) {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  if (m_headerInput.colorDepth == eColorDepthBW) {
    // Counts go up to the bin size and weights add up to 16, so this is half of the maximum.
    const unsigned half = 8u * static_cast<unsigned>(m_iBinSize);
    std::memset(out, 0, static_cast<std::size_t>(m_iLineBytes));
    for (std::int32_t x = 0; x < m_iSamples; ++x) {
      if (previous[x] * w + current[x] * (16u - w) >= half) {
        out[x >> 3] |= static_cast<unsigned char>(0x80u >> (x & 7));
      }
    }
  } else {
    m_divide.Blend(out, previous, w, current, 16u - w, m_iSamples);
  }
  ++m_iSent;
  return NextReceiver().SubmitLine();
}

// Adds to what the row already holds, so a row must be zero when its bin starts. Finish uses times
// to fill up an incomplete bin in one call.
void CFilterScaleY::AddToSums(std::uint16_t* sums, const unsigned char* line, unsigned times) {
  if (m_headerInput.colorDepth == eColorDepthBW) {
    for (std::int32_t x = 0; x < m_iSamples; ++x) {
      sums[x] = static_cast<std::uint16_t>(sums[x] + times * ((line[x >> 3] >> (7 - (x & 7))) & 1u));
    }
  } else {
    for (std::int32_t k = 0; k < m_iSamples; ++k) sums[k] = static_cast<std::uint16_t>(sums[k] + times * line[k]);
  }
}

ImageTransferResult CFilterScaleY::SubmitLine() {
  return GuardStage([&] {
    if (m_bFinished) {
      ++m_iReceived;  // past the announced length: nothing more is owed
      return ImageTransferResult{};
    }
    const float s = m_page.scale;
    const std::int64_t i = m_iReceived++;
    ImageTransferResult r;
    if (m_iSampling == 0) {
      while (!r.Failed() && m_iSent < m_iLimit &&
             std::trunc(static_cast<double>(static_cast<float>(m_iSent) / s)) <= static_cast<double>(i)) {
        r = SendCopy(m_pCurrent);
      }
    } else if (m_iBinSize == 1) {
      const float fi = static_cast<float>(i);
      while (!r.Failed() && m_iSent < m_iLimit && static_cast<float>(m_iSent) <= m_fBinScale * fi) {
        // The lower bound keeps rounding from placing the output before the previous line.
        const float q = std::max(fi - 1.0f, static_cast<float>(m_iSent) / s);
        r = SendBlend(m_pPrevious, m_pCurrent, static_cast<unsigned>(Weight(fi, q)));
      }
      std::swap(m_pPrevious, m_pCurrent);
    } else {
      AddToSums(m_pCurrentSums, m_pCurrent, 1);
      if (i % m_iBinSize == m_iBinSize - 1) {
        const float b = static_cast<float>(i / m_iBinSize);
        while (!r.Failed() && m_iSent < m_iLimit && static_cast<float>(m_iSent) <= b * m_fBinScale) {
          const float q = std::max(b - 1.0f, static_cast<float>(m_iSent) / m_fBinScale);
          r = SendBins(m_pPreviousSums, m_pCurrentSums, static_cast<unsigned>(Weight(b, q)));
        }
        // The full bin becomes the previous one. The row taken over still holds an older bin and
        // must be cleared before the next line is added.
        std::swap(m_pPreviousSums, m_pCurrentSums);
        std::fill_n(m_pCurrentSums, m_iSamples, 0);
      }
    }
    if (r.Failed()) return r;
    // With a known length the remaining lines go out together with the last input line; otherwise
    // they wait for Flush or ClosePage.
    if (m_headerInput.length > 0 && m_iReceived == m_headerInput.length) return Finish();
    return r;
  });
}

// Runs once per page: the flag is set before anything is sent, so a second call, or one after a
// failure, sends nothing more. Without any input line no output is owed.
ImageTransferResult CFilterScaleY::Finish() {
  if (m_bFinished || m_iReceived == 0) return {};
  m_bFinished = true;
  // A page that ended before its announced length owes the lines of what arrived.
  const std::int32_t limit =
      m_iReceived >= m_headerInput.length && m_headerInput.length > 0
          ? m_iLimit
          : ScaledLength(static_cast<std::int32_t>(std::min<std::int64_t>(m_iReceived, INT32_MAX)), m_page.scale,
                         m_iSampling);
  ImageTransferResult r;
  if (m_iSampling == 0 || m_iBinSize == 1) {
    // The last line: the current buffer when sampling nearest, the previous one (after
    // the swap) when interpolating.
    const unsigned char* last = m_iSampling == 0 ? m_pCurrent : m_pPrevious;
    while (!r.Failed() && m_iSent < limit) r = SendCopy(last);
    return r;
  }
  // Without a remainder, the last complete bin is in m_pPreviousSums after the swap, which is why
  // the final loop gives that row the full weight of 16.
  const std::int64_t partial = m_iReceived % m_iBinSize;
  if (partial != 0) {
    // The unfinished bin, completed with copies of the last line (still in the input
    // buffer), interpolated like a complete one; the lines past it take its average.
    AddToSums(m_pCurrentSums, m_pCurrent, static_cast<unsigned>(m_iBinSize - partial));
    // Index of the unfinished bin: 7 lines in bins of 3 make it bin 2, after the last line was
    // added 2 more times.
    const float b = static_cast<float>(m_iReceived / m_iBinSize);
    while (!r.Failed() && m_iSent < limit && static_cast<float>(m_iSent) <= b * m_fBinScale) {
      const float q = std::max(b - 1.0f, static_cast<float>(m_iSent) / m_fBinScale);
      r = SendBins(m_pPreviousSums, m_pCurrentSums, static_cast<unsigned>(Weight(b, q)));
    }
    while (!r.Failed() && m_iSent < limit) r = SendBins(m_pCurrentSums, m_pCurrentSums, 0);
    return r;
  }
  while (!r.Failed() && m_iSent < limit) r = SendBins(m_pPreviousSums, m_pCurrentSums, 16);
  return r;
}

// Ends the output of the page, even before the announced length: lines submitted afterwards are
// counted but not sent.
ImageTransferResult CFilterScaleY::Flush() {
  return GuardStage([&] {
    const ImageTransferResult r = Finish();
    if (r.Failed()) return r;
    return NextReceiver().Flush();
  });
}

// The values labelled m_options come from m_page, the copy taken at OpenPage, so they show what
// the page was really scaled with.
std::string CFilterScaleY::LengthInfo() const {
  std::ostringstream text;
  text << "CFilterScaleY - " << "m_headerInput.length=" << m_headerInput.length << " ; "
       << "m_headerInput.colorDepth=" << m_headerInput.colorDepth << " ; "
       << "m_options.scale=" << static_cast<double>(m_page.scale) << " ; " << "m_options.type=" << m_page.type
       << " ; " << "m_options.sampling=" << m_page.sampling << " ; ";
  return text.str();
}

ImageTransferResult CFilterScaleY::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult r = Finish();
    // The count is compared only when all owed lines went out, since a failed receiver would leave
    // it short anyway.
    if (!r.Failed()) CHelperFunctions::CheckOutputLength(m_headerOutput.length, m_iSent, LengthInfo());
    Cleanup();
    return ClosePageAfter(NextReceiver(), r);
  });
}

// Unlike ClosePage, drops the owed lines instead of sending them.
ImageTransferResult CFilterScaleY::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterScaleY::Cleanup() {
  m_lines.reset();
  m_sumRows.reset();
  m_pPrevious = m_pCurrent = nullptr;
  m_pPreviousSums = m_pCurrentSums = nullptr;
  // With the buffers gone, this flag keeps SubmitLine and Finish from using the null pointers
  // until the next OpenPage.
  m_bFinished = true;
}

}  // namespace QX
