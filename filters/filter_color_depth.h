#pragma once

// Turns a page of any colour depth into any other by chaining the single-step
// converters it owns; the chain is built for each page from the page's depth and the
// options, and every line call goes straight to its first link.

#include <cstdint>
#include <string>
#include <vector>

#include "filters/filter_stage.h"
#include "filters/gray_to_bw_converters.h"
#include "filters/pixel_format_converters.h"

namespace QX {

struct FilterColorDepthOptions {
  std::int32_t colorDepth = 0;       // target ColorDepthType
  std::int32_t bwConversion = 0;     // target 1: 0 threshold, other adaptive
  std::int32_t adaptiveVersion = 0;  // handed to the adaptive converter
  std::int32_t adaptiveLevel = 0;
  std::int32_t adaptiveReserved1 = 0;
  std::int32_t adaptiveReserved2 = 37;
  std::uint8_t threshold = 128;      // handed to the threshold converter
  std::int32_t thresholdMode = 0;
  ImageTransferPaletteEntry matchPalette[256];  // handed to the colour-to-indexed converter
  ImageTransferPaletteEntry palette[256];
  std::int32_t paletteCount = 0;
};

class CFilterColorDepth : public CFilter {
 public:
  FilterColorDepthOptions options;

  ImageTransferResult OpenPage(const ImageTransferHeader& header) override;
  unsigned char* GetLine() override;
  ImageTransferResult SubmitLine() override;
  ImageTransferResult Flush() override;
  ImageTransferResult ClosePage() override;
  ImageTransferResult CancelPage() override;

  // Builds the chain for pages of `inputDepth`; 0 or the composite code of 1030.
  std::int32_t Initialize(std::int32_t inputDepth);
  std::int32_t ConvertToGray(std::int32_t inputDepth, IImageTransferReceiver* receiver);
  std::int32_t ConvertToColor(std::int32_t inputDepth, IImageTransferReceiver* receiver);
  std::int32_t ConvertToGray16(std::int32_t inputDepth, IImageTransferReceiver* receiver);
  std::int32_t ConvertToColor16(std::int32_t inputDepth, IImageTransferReceiver* receiver);
  std::int32_t ConvertToBwThreshold(std::int32_t inputDepth, IImageTransferReceiver* receiver);
  std::int32_t ConvertToBwAdaptive(std::int32_t inputDepth, IImageTransferReceiver* receiver);
  std::int32_t ConvertToIndexedColor(std::int32_t inputDepth, IImageTransferReceiver* receiver);

  // The converters of the current chain, first link first, by class name without
  // "CFilter"; empty for a pass-through or no chain.
  const std::vector<std::string>& ChainNames() const { return m_chainNames; }

  CFilterColorToIndexedColor& ColorToIndexedColor() { return m_colorToIndexed; }

 private:
  // Puts `converter` in front of the chain built so far, towards `receiver`.
  IImageTransferReceiver* Link(CFilter& converter, const char* name, IImageTransferReceiver* receiver);
  std::int32_t Unsupported();

  CFilter16To8Bit m_16To8;
  CFilter8To16Bit m_8To16;
  CFilterBwToGray m_bwToGray;
  CFilterGrayToBwAdaptive m_grayToBwAdaptive;
  CFilterGrayToBwThreshold m_grayToBwThreshold;
  CFilterColorToGray m_colorToGray;
  CFilterColorToIndexedColor m_colorToIndexed;
  CFilterGrayToColor m_grayToColor;
  CFilterIndexedColorToColor m_indexedToColor;
  IImageTransferReceiver* m_pChainHead = nullptr;
  std::vector<std::string> m_chainNames;
};

}  // namespace QX
