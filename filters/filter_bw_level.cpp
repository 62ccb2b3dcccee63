/*
 * Converts gray and RGB lines through a table of 256 offsets that OpenPage builds once from the
 * black and white levels. OpenPage also copies the levels, width and chosen routine, so a change
 * to the options waits for the next page. Upstream fills the line store, SubmitLine converts it
 * straight into the next receiver's buffer through Calculate, and ClosePage or CancelPage empties
 * the store.
 */
#include "filters/filter_bw_level.h"

namespace QX {

namespace {

constexpr int kInvalidDepthRow = 1106;  // "BWLevel Filter: Invalid color depth"
constexpr int kInvalidPointRow = 1107;  // "BWLevel Filter: Invalid b/w point"
constexpr std::int32_t kCompareMismatch = -1;

}  // namespace

ImageTransferResult CFilterBWLevel::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
    if ((header.colorDepth != eColorDepthGray8 && header.colorDepth != eColorDepthRGB24) || bytes == 0) {
      return FilterError(kInvalidDepthRow);
    }
    // Equal levels would leave no range to stretch.
    if (options.blackLevel >= options.whiteLevel) return FilterError(kInvalidPointRow);
    if (!selector.DetermineAlgorithm(algorithm, m_chosen)) return FilterError(kInvalidDepthRow);
    // The refusals above return before the next receiver hears of the page.
    m_iDepth = header.colorDepth;
    m_iWidth = header.width;
    m_black = options.blackLevel;
    m_white = options.whiteLevel;
    m_line.assign(static_cast<std::size_t>(bytes), 0);
    m_scratch.assign(m_chosen == eAlgorithmCompare ? static_cast<std::size_t>(bytes) : 0, 0);
    BuildBWLevelOffsets(m_black, m_white, m_offsets);
    return NextReceiver().OpenPage(header);
  });
}

// Compare mode leaves the simple result in `out` and puts the SSE result in the scratch line; a
// byte more than 1 apart gives code -1. `n` counts pixels and `bytes` the bytes compared, so an
// RGB line passes 3 x n.
ImageTransferResult CFilterBWLevel::Calculate(SimpleRoutine simple, SseRoutine sse, const std::uint8_t* in,
                                              std::uint8_t* out, int n, int bytes) {
  switch (m_chosen) {
    case eAlgorithmSSE: sse(m_offsets, m_black, m_white, in, out, n); break;
    case eAlgorithmCompare:
      simple(m_offsets, in, out, n);
      sse(m_offsets, m_black, m_white, in, m_scratch.data(), n);
      if (FirstDifference(out, m_scratch.data(), static_cast<std::size_t>(bytes), 1) >= 0) {
        return {kCompareMismatch, 0};
      }
      break;
    default: simple(m_offsets, in, out, n); break;
  }
  return {};
}

ImageTransferResult CFilterBWLevel::Calculate_Gray(const std::uint8_t* in, std::uint8_t* out, int n) {
  return Calculate(BWLevelGraySimple, m_sseGray, in, out, n, n);
}

ImageTransferResult CFilterBWLevel::Calculate_RGB(const std::uint8_t* in, std::uint8_t* out, int n) {
  return Calculate(BWLevelRgbSimple, m_sseRgb, in, out, n, 3 * n);
}

ImageTransferResult CFilterBWLevel::SubmitLine() {
  return GuardStage([&] {
    unsigned char* out = nullptr;
    const ImageTransferResult taken = TakeNextLine(NextReceiver(), out);
    if (taken.Failed()) return taken;
    ImageTransferResult result;
    if (m_iDepth == eColorDepthGray8) {
      result = Calculate_Gray(m_line.data(), out, m_iWidth);
    } else if (m_iDepth == eColorDepthRGB24) {
      result = Calculate_RGB(m_line.data(), out, m_iWidth);
    } else {
      return FilterError(kInvalidDepthRow);
    }
    // A mismatch leaves the taken buffer unsubmitted, so the bad line goes no further.
    if (result.Failed()) return result;
    return NextReceiver().SubmitLine();
  });
}

// A flush leaves the page open: lines may follow, so the line store stays.
ImageTransferResult CFilterBWLevel::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterBWLevel::ClosePage() {
  // Cleaning up first empties the store even when the next receiver's close fails.
  CleanUp();
  return GuardStage([&] { return NextReceiver().ClosePage(); });
}

ImageTransferResult CFilterBWLevel::CancelPage() {
  CleanUp();
  return GuardStage([&] { return NextReceiver().CancelPage(); });
}

void CFilterBWLevel::CleanUp() {
  // While the store is empty, GetLine returns null.
  m_line.clear();  // keeps its storage for the next page
  m_iDepth = 0;
}

}  // namespace QX
