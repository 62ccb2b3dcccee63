/*
 * Runs pages through the attached colour engine and on to the next receiver. Opening a page starts
 * the engine and does the work needed once: a table for gray, a new palette for indexed.
 * Submitting a line then changes the receiver's own buffer in place, so each submission needs a
 * GetLine before it. The engine is closed when the page ends, but stays attached for the next one.
 */
#include "filters/filter_icc.h"

#include <algorithm>

#include "filters/color_to_gray_kernels.h"

namespace QX {

namespace {

enum IccRow : int {
  eIccInvalidDepth = 1060,           // "ICC Filter: Invalid color depth"
  eIccCreateTransformFailed = 1065,  // "ICC Filter: CreateColorTransform failed"
};

}  // namespace

CFilterIcc::~CFilterIcc() { CloseTransform(); }

void CFilterIcc::SetTransform(std::unique_ptr<IIccTransform> transform) {
  // The old engine is closed before the assignment below destroys it.
  CloseTransform();
  m_transform = std::move(transform);
}

void CFilterIcc::CloseTransform() {
  if (m_transform) m_transform->Close();
}

// Sends all 256 grays through the engine as equal triplets and reduces each result to its luma,
// since the engine may return a tinted colour. If it adds 10 to green, gray 200 becomes (200, 210,
// 200) and the table holds 206.
std::int32_t CFilterIcc::BuildGrayTable() {
  std::uint8_t ramp[256 * 3];
  for (int i = 0; i < 256; ++i) ramp[3 * i] = ramp[3 * i + 1] = ramp[3 * i + 2] = static_cast<std::uint8_t>(i);
  const std::int32_t code = m_transform->Translate(ramp, 256);
  if (code != 0) return code;
  for (int i = 0; i < 256; ++i) m_grayTable[i] = Luma8(ramp[3 * i], ramp[3 * i + 1], ramp[3 * i + 2]);
  return 0;
}

// Needs m_outHeader to be a copy of m_header already: only the three colours of the first `count`
// entries are written, so the fourth byte and later entries keep the input's values.
std::int32_t CFilterIcc::TranslatePalette() {
  // The palette has 256 entries whatever count the header claims.
  const int count = std::clamp(m_header.paletteCount, 0, 256);
  std::uint8_t rgb[256 * 3];
  for (int k = 0; k < count; ++k) {
    rgb[3 * k] = m_header.palette[k].red;
    rgb[3 * k + 1] = m_header.palette[k].green;
    rgb[3 * k + 2] = m_header.palette[k].blue;
  }
  const std::int32_t code = m_transform->Translate(rgb, count);
  if (code != 0) return code;
  for (int k = 0; k < count; ++k) {
    m_outHeader.palette[k].red = rgb[3 * k];
    m_outHeader.palette[k].green = rgb[3 * k + 1];
    m_outHeader.palette[k].blue = rgb[3 * k + 2];
  }
  return 0;
}

ImageTransferResult CFilterIcc::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    // Cleared before any check, so cancelling after a refused page does not reach a receiver that
    // was not opened.
    m_bPagePassedOn = false;
    const bool depth = header.colorDepth == eColorDepthGray8 || header.colorDepth == eColorDepthRGB24 ||
                       header.colorDepth == eColorDepthIndexed;
    m_iLineBytes = UsableLineBytes(header.colorDepth, header.width);
    if (!depth || m_iLineBytes == 0) return FilterError(eIccInvalidDepth);
    // Without an engine there is no transform to build.
    if (!m_transform) return FilterError(eIccCreateTransformFailed);
    // Releases whatever an earlier page left open before the engine is started again.
    m_transform->Close();
    m_header = header;
    m_pLine = nullptr;
    std::int32_t code = m_transform->Initialize(options);
    if (code != 0) return ImageTransferResult{code, 0};
    m_outHeader = m_header;
    if (header.colorDepth == eColorDepthGray8) {
      code = BuildGrayTable();
    } else if (header.colorDepth == eColorDepthIndexed) {
      code = TranslatePalette();
    }
    if (code != 0) return ImageTransferResult{code, 0};
    // Set before the call, so a receiver whose own OpenPage fails is still told of a cancel.
    m_bPagePassedOn = true;
    return NextReceiver().OpenPage(m_outHeader);
  });
}

unsigned char* CFilterIcc::GetLine() {
  return GuardGetLine([&] { return m_pLine = NextReceiver().GetLine(); });
}

ImageTransferResult CFilterIcc::SubmitLine() {
  return GuardStage([&] {
    // The line lives in the next receiver's buffer; without one there is no line.
    if (m_pLine == nullptr) return FilterError(eFilterNextBufferNull);
    unsigned char* line = m_pLine;
    // Used up even if the translation fails: a second SubmitLine without a new GetLine gets
    // eFilterNextBufferNull instead of translating the same bytes twice.
    m_pLine = nullptr;
    switch (m_header.colorDepth) {
      case eColorDepthRGB24: {
        const std::int32_t code = m_transform->Translate(line, m_header.width);
        if (code != 0) return ImageTransferResult{code, 0};
        break;
      }
      case eColorDepthGray8:
        // One table lookup a byte; the engine is not called for gray lines.
        for (int i = 0; i < m_iLineBytes; ++i) line[i] = m_grayTable[line[i]];
        break;
      case eColorDepthIndexed: break;  // the colours live in the translated palette
      default: return FilterError(eIccInvalidDepth);
    }
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterIcc::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterIcc::ClosePage() {
  return GuardStage([&] {
    CloseTransform();
    return NextReceiver().ClosePage();
  });
}

ImageTransferResult CFilterIcc::CancelPage() {
  return GuardStage([&] {
    CloseTransform();
    return m_bPagePassedOn ? NextReceiver().CancelPage() : ImageTransferResult{};
  });
}

}  // namespace QX
