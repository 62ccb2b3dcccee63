#include "filters/gray_to_bw_converters.h"

#include <algorithm>
#include <cstring>

namespace QX {

namespace {

enum GrayToBwRow : int {
  eThresholdInvalid = 1048,        // "GrayToBwThreshold Filter: Out of memory"
  eAdaptiveInvalidDepth = 1052,    // "GrayToBwAdaptive Filter: Out of memory"
  eAdaptiveInvalidVersion = 1053,  // "GrayToBwAdaptive Filter: Invalid version"
};

constexpr std::int32_t kVersion2006 = 2006;
constexpr std::uint8_t kFloydSteinbergThreshold = 128;

}  // namespace

// Threshold and Floyd-Steinberg.

ImageTransferResult CFilterGrayToBwThreshold::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    Cleanup();
    if (header.colorDepth != eColorDepthGray8 || UsableLineBytes(eColorDepthGray8, header.width) == 0 ||
        (thresholdMode != 0 && thresholdMode != 1)) {
      return FilterError(eThresholdInvalid);
    }
    m_header = header;
    m_iInputLineBytes = header.width;
    m_iOutputLineBytes = UsableLineBytes(eColorDepthBW, header.width);
    m_iLineCount = 0;
    m_bFlushed = false;
    m_threshold = thresholdMode == 1 ? kFloydSteinbergThreshold : threshold;
    m_store.assign(2 * static_cast<std::size_t>(m_iInputLineBytes), 0);
    m_pCurrent = m_store.data();
    m_pHeld = m_store.data() + m_iInputLineBytes;
    ImageTransferHeader out = header;
    out.colorDepth = eColorDepthBW;
    return NextReceiver().OpenPage(out);
  });
}

ImageTransferResult CFilterGrayToBwThreshold::ApplyThreshold(const std::uint8_t* line) {
  unsigned char* out = nullptr;
  const ImageTransferResult taken = TakeNextLine(NextReceiver(), out);
  if (taken.Failed()) return taken;
  std::memset(out, 0, static_cast<std::size_t>(m_iOutputLineBytes));
  for (int i = 0; i < m_iInputLineBytes; ++i) {
    if (line[i] > m_threshold) out[i >> 3] |= static_cast<unsigned char>(0x80u >> (i & 7));
  }
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterGrayToBwThreshold::ApplyFloydSteinberg() {
  std::uint8_t* h = m_pHeld;
  std::uint8_t* c = m_pCurrent;
  const int width = m_iInputLineBytes;
  auto add = [](std::uint8_t& v, int delta) { v = static_cast<std::uint8_t>(std::clamp(v + delta, 0, 255)); };
  // The held line is complete once its own pixels have spread their error to the
  // right; each pixel's bit is decided before that.
  for (int i = 0; i < width; ++i) {
    const int e = h[i] > m_threshold ? h[i] - 255 : h[i];
    // The first and the last pixel of a line pass no error on.
    if (i > 0 && i < width - 1) {
      add(h[i + 1], 7 * e / 16);
      add(c[i - 1], 3 * e / 16);
      add(c[i], 5 * e / 16);
      add(c[i + 1], e / 16);
    }
  }
  return ApplyThreshold(h);
}

ImageTransferResult CFilterGrayToBwThreshold::SubmitLine() {
  return GuardStage([&] {
    ++m_iLineCount;
    ImageTransferResult result;
    if (thresholdMode == 0) {
      result = ApplyThreshold(m_pCurrent);
    } else if (thresholdMode == 1) {
      if (m_iLineCount > 1) result = ApplyFloydSteinberg();
    } else {
      // OpenPage refuses other modes; one changed while the page is open ends here.
      return FilterError(eThresholdInvalid);
    }
    std::swap(m_pCurrent, m_pHeld);
    return result;
  });
}

ImageTransferResult CFilterGrayToBwThreshold::EmitHeldLine() {
  if (m_bFlushed) return {};
  m_bFlushed = true;
  if (thresholdMode != 1 || m_iLineCount == 0) return {};
  return ApplyThreshold(m_pHeld);
}

ImageTransferResult CFilterGrayToBwThreshold::Flush() {
  return GuardStage([&] {
    const ImageTransferResult held = EmitHeldLine();
    if (held.Failed()) return held;
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterGrayToBwThreshold::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult held = EmitHeldLine();
    Cleanup();
    return ClosePageAfter(NextReceiver(), held);
  });
}

ImageTransferResult CFilterGrayToBwThreshold::CancelPage() {
  Cleanup();
  return GuardStage([&] { return NextReceiver().CancelPage(); });
}

void CFilterGrayToBwThreshold::Cleanup() {
  m_store.clear();  // keeps its storage for the next page
  m_pCurrent = nullptr;
  m_pHeld = nullptr;
}

// Adaptive.

ImageTransferResult CFilterGrayToBwAdaptive::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    if (header.colorDepth != eColorDepthGray8 || UsableLineBytes(eColorDepthGray8, header.width) == 0) {
      return FilterError(eAdaptiveInvalidDepth);
    }
    if (adaptiveVersion != kVersion2006) return FilterError(eAdaptiveInvalidVersion);
    Cleanup();
    m_header = header;
    m_iInputLineBytes = header.width;
    m_iOutputLineBytes = UsableLineBytes(eColorDepthBW, header.width);
    m_input.assign(static_cast<std::size_t>(m_iInputLineBytes), 0);
    m_output.assign(static_cast<std::size_t>(m_iOutputLineBytes), 0);
    m_iLinesIn = 0;
    m_iLinesOut = 0;
    DitherAdaptive2006Options options;
    options.width = header.width;
    options.level = adaptiveLevel - 100;
    m_dither = std::make_unique<CDitherAdaptive2006>(options);
    // The dither puts out the line before its newest but one: a white line above the
    // page makes its first output the page's first line, so every line comes out in
    // its place and the page needs no lines of its own to be put out.
    std::vector<std::uint8_t> white(static_cast<std::size_t>(m_iInputLineBytes), 255);
    m_dither->Dither(m_output.data(), white.data());
    m_bFlushed = false;
    ImageTransferHeader out = header;
    out.colorDepth = eColorDepthBW;
    return NextReceiver().OpenPage(out);
  });
}

ImageTransferResult CFilterGrayToBwAdaptive::SubmitOutputLine() {
  unsigned char* out = nullptr;
  const ImageTransferResult taken = TakeNextLine(NextReceiver(), out);
  if (taken.Failed()) return taken;
  std::memcpy(out, m_output.data(), static_cast<std::size_t>(m_iOutputLineBytes));
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterGrayToBwAdaptive::SubmitLine() {
  return GuardStage([&] {
    ++m_iLinesIn;
    if (!m_dither->Dither(m_output.data(), m_input.data())) return ImageTransferResult{};
    ++m_iLinesOut;
    return SubmitOutputLine();
  });
}

// White lines below the page push its last lines out of the dither.
ImageTransferResult CFilterGrayToBwAdaptive::FlushLines() {
  if (m_bFlushed || !m_dither) return {};
  m_bFlushed = true;
  std::fill(m_input.begin(), m_input.end(), 255);
  while (m_iLinesOut < m_iLinesIn) {
    if (!m_dither->Dither(m_output.data(), m_input.data())) continue;
    const ImageTransferResult result = SubmitOutputLine();
    if (result.Failed()) return result;
    ++m_iLinesOut;
  }
  return {};
}

ImageTransferResult CFilterGrayToBwAdaptive::Flush() {
  return GuardStage([&] {
    if (m_bFlushed) return ImageTransferResult{};
    const ImageTransferResult result = FlushLines();
    if (result.Failed()) return result;
    return NextReceiver().Flush();
  });
}

ImageTransferResult CFilterGrayToBwAdaptive::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult flushed = Flush();
    Cleanup();
    // The page ends downstream either way; a failed flush is what the caller learns.
    const ImageTransferResult closed = NextReceiver().ClosePage();
    return flushed.Failed() ? flushed : closed;
  });
}

ImageTransferResult CFilterGrayToBwAdaptive::CancelPage() {
  Cleanup();
  return GuardStage([&] { return NextReceiver().CancelPage(); });
}

void CFilterGrayToBwAdaptive::Cleanup() {
  m_dither.reset();
  m_input.clear();
  m_input.shrink_to_fit();
}

}  // namespace QX
