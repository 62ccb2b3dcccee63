/*
 * Chains are assembled from the receiver backwards: a target method links its last converter to
 * the receiver, then passes that link on as the receiver for the steps before it, until a method
 * meets the input depth and stores the head. ConvertToGray and ConvertToColor are the shared 8-bit
 * stations that the other targets build on, except where 16-bit data can stay at 16 bits. OpenPage
 * has to come first, because it runs Initialize and so sets m_pChainHead, which the line calls
 * forward to. A refused depth leaves that head null.
 */
#include "filters/filter_color_depth.h"

#include <algorithm>

namespace QX {

namespace {

constexpr int kUnsupportedConversionRow = 1030;  // "ColorDepth Filter: Unsupported conversion"

}  // namespace

// Discards a half-built chain as well as reporting the refusal. With an indexed target and input
// depth 9, ColorToIndexedColor is already linked and named when ConvertToColor finds no case for 9
// and ends here.
std::int32_t CFilterColorDepth::Unsupported() {
  m_pChainHead = nullptr;
  m_chainNames.clear();
  return FilterErrorCode(kUnsupportedConversionRow);
}

// A converter has one receiver, so it may stand only once in a chain; a second link would redirect
// the first. In nested calls the inner Link runs first, as an argument, so inserting each name at
// the front leaves the list in data order.
IImageTransferReceiver* CFilterColorDepth::Link(CFilter& converter, const char* name,
                                                IImageTransferReceiver* receiver) {
  converter.SetReceiver(receiver);
  m_chainNames.insert(m_chainNames.begin(), name);
  return &converter;
}

std::int32_t CFilterColorDepth::ConvertToGray(std::int32_t in, IImageTransferReceiver* receiver) {
  switch (in) {
    case eColorDepthBW: m_pChainHead = Link(m_bwToGray, "BwToGray", receiver); return 0;
    case eColorDepthGray8: m_pChainHead = receiver; return 0;
    case eColorDepthRGB24: m_pChainHead = Link(m_colorToGray, "ColorToGray", receiver); return 0;
    // This method delegates only indexed input to ConvertToColor, which delegates only black and
    // white back, so the mutual calls cannot loop.
    case eColorDepthIndexed: return ConvertToColor(in, Link(m_colorToGray, "ColorToGray", receiver));
    case eColorDepthGray16: m_pChainHead = Link(m_16To8, "16To8Bit", receiver); return 0;
    case eColorDepthRGB48:
      // Gray is weighted from the full 16-bit samples and reduced to 8 bits afterwards.
      m_pChainHead = Link(m_colorToGray, "ColorToGray", Link(m_16To8, "16To8Bit", receiver));
      return 0;
    default: return Unsupported();
  }
}

std::int32_t CFilterColorDepth::ConvertToColor(std::int32_t in, IImageTransferReceiver* receiver) {
  switch (in) {
    // For an indexed target the receiver here is already ColorToIndexedColor; GrayToColor goes in
    // front of it, then ConvertToGray adds BwToGray and stores the head.
    case eColorDepthBW: return ConvertToGray(in, Link(m_grayToColor, "GrayToColor", receiver));
    case eColorDepthGray8: m_pChainHead = Link(m_grayToColor, "GrayToColor", receiver); return 0;
    case eColorDepthRGB24: m_pChainHead = receiver; return 0;
    case eColorDepthIndexed: m_pChainHead = Link(m_indexedToColor, "IndexedColorToColor", receiver); return 0;
    case eColorDepthGray16:
      m_pChainHead = Link(m_16To8, "16To8Bit", Link(m_grayToColor, "GrayToColor", receiver));
      return 0;
    case eColorDepthRGB48: m_pChainHead = Link(m_16To8, "16To8Bit", receiver); return 0;
    default: return Unsupported();
  }
}

std::int32_t CFilterColorDepth::ConvertToGray16(std::int32_t in, IImageTransferReceiver* receiver) {
  // Handled apart because the general path below runs through 8-bit gray and would lose the low
  // bits.
  if (in == eColorDepthRGB48) {
    m_pChainHead = Link(m_colorToGray, "ColorToGray", receiver);
    return 0;
  }
  if (in < eColorDepthBW || in > eColorDepthGray16) return Unsupported();
  return ConvertToGray(in, Link(m_8To16, "8To16Bit", receiver));
}

std::int32_t CFilterColorDepth::ConvertToColor16(std::int32_t in, IImageTransferReceiver* receiver) {
  if (in == eColorDepthGray16) {
    m_pChainHead = Link(m_grayToColor, "GrayToColor", receiver);
    return 0;
  }
  // Initialize passes equal depths through, so RGB48 gets past this check only on a direct call,
  // and would then be reduced to 8 bits and widened again.
  if (in < eColorDepthBW || in > eColorDepthRGB48) return Unsupported();
  return ConvertToColor(in, Link(m_8To16, "8To16Bit", receiver));
}

// Settings are copied while the chain is built, so they are in place before the converter's own
// OpenPage runs.
std::int32_t CFilterColorDepth::ConvertToBwThreshold(std::int32_t in, IImageTransferReceiver* receiver) {
  m_grayToBwThreshold.threshold = options.threshold;
  m_grayToBwThreshold.thresholdMode = options.thresholdMode;
  return ConvertToGray(in, Link(m_grayToBwThreshold, "GrayToBwThreshold", receiver));
}

std::int32_t CFilterColorDepth::ConvertToBwAdaptive(std::int32_t in, IImageTransferReceiver* receiver) {
  m_grayToBwAdaptive.adaptiveVersion = options.adaptiveVersion;
  m_grayToBwAdaptive.adaptiveLevel = options.adaptiveLevel;
  m_grayToBwAdaptive.adaptiveReserved1 = options.adaptiveReserved1;
  m_grayToBwAdaptive.adaptiveReserved2 = options.adaptiveReserved2;
  return ConvertToGray(in, Link(m_grayToBwAdaptive, "GrayToBwAdaptive", receiver));
}

// Both palettes are copied in full, whatever paletteCount says, and the count is not checked here:
// a bad one surfaces when the converter opens the page.
std::int32_t CFilterColorDepth::ConvertToIndexedColor(std::int32_t in, IImageTransferReceiver* receiver) {
  std::copy(std::begin(options.matchPalette), std::end(options.matchPalette), m_colorToIndexed.matchPalette);
  std::copy(std::begin(options.palette), std::end(options.palette), m_colorToIndexed.palette);
  m_colorToIndexed.paletteCount = options.paletteCount;
  return ConvertToColor(in, Link(m_colorToIndexed, "ColorToIndexedColor", receiver));
}

std::int32_t CFilterColorDepth::Initialize(std::int32_t in) {
  m_chainNames.clear();
  m_pChainHead = m_pReceiver;
  if (options.colorDepth == in) return 0;
  // The head stays null until a target method completes a chain, so the pass-through value set
  // above cannot outlive a refusal.
  m_pChainHead = nullptr;
  IImageTransferReceiver* next = m_pReceiver;
  switch (options.colorDepth) {
    case eColorDepthBW:
      return options.bwConversion == 0 ? ConvertToBwThreshold(in, next) : ConvertToBwAdaptive(in, next);
    case eColorDepthGray8: return ConvertToGray(in, next);
    case eColorDepthRGB24: return ConvertToColor(in, next);
    case eColorDepthIndexed: return ConvertToIndexedColor(in, next);
    case eColorDepthGray16: return ConvertToGray16(in, next);
    case eColorDepthRGB48: return ConvertToColor16(in, next);
    default: return Unsupported();
  }
}

ImageTransferResult CFilterColorDepth::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    if (m_pReceiver == nullptr) NextReceiver();  // throws: no chain without an end
    const std::int32_t code = Initialize(header.colorDepth);
    // Returning here keeps the receiver from seeing an OpenPage for a page that has no chain.
    if (code != 0) return ImageTransferResult{code, 0};
    return m_pChainHead->OpenPage(header);
  });
}

// The calls below need an open page; without a chain (a refused page) they answer the
// refusal's code instead of reaching a receiver.
unsigned char* CFilterColorDepth::GetLine() {
  return GuardGetLine([&] { return m_pChainHead != nullptr ? m_pChainHead->GetLine() : nullptr; });
}

ImageTransferResult CFilterColorDepth::SubmitLine() {
  return GuardStage([&] {
    return m_pChainHead != nullptr ? m_pChainHead->SubmitLine() : FilterError(kUnsupportedConversionRow);
  });
}

ImageTransferResult CFilterColorDepth::Flush() {
  return GuardStage(
      [&] { return m_pChainHead != nullptr ? m_pChainHead->Flush() : FilterError(kUnsupportedConversionRow); });
}

ImageTransferResult CFilterColorDepth::ClosePage() {
  return GuardStage(
      [&] { return m_pChainHead != nullptr ? m_pChainHead->ClosePage() : FilterError(kUnsupportedConversionRow); });
}

// Cancelling without a chain succeeds, unlike the calls above, since nothing downstream was
// opened.
ImageTransferResult CFilterColorDepth::CancelPage() {
  return GuardStage([&] { return m_pChainHead != nullptr ? m_pChainHead->CancelPage() : ImageTransferResult{}; });
}

}  // namespace QX
