/*
 * Applies a 3x3 colour matrix to 24-bit lines. OpenPage lets the selector choose a routine,
 * allocates the line buffer and turns the options into fixed-point coefficients, which then serve
 * the whole page. SubmitLine computes straight from the stage's own line into the buffer taken
 * from downstream. In compare mode the simple and SSE results are checked against each other, and
 * a line on which they differ is not sent.
 */
#include "filters/filter_csc.h"

#include <cstring>

namespace QX {

namespace {

constexpr int kInvalidRow = 1032;  // "CSC Filter: Invalid color depth"

}  // namespace

CFilterCSC::CFilterCSC() = default;

void CFilterCSC::GenerateCSC() {
  float m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (options.matrixMode == 1) std::memcpy(m, options.matrix, sizeof m);
  // Each row of the saturation matrix sums to 1 + 2s - 2s = 1, so gray pixels keep their value up
  // to rounding. Saturation -100 gives s = -1/3 and 1/3 in every place.
  const float s = static_cast<float>(options.saturation) / 300.0f;
  float sat[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) sat[i][j] = i == j ? 1 + 2 * s : -s;
  }
  // The saturation acts on the pixel first, the matrix second: R = M x S.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const float r = ((sat[0][j] * m[i][0] + 0.0f) + sat[1][j] * m[i][1]) + sat[2][j] * m[i][2];
      float scaled = r * 256.0f;
      // Adding half away from zero makes the truncation below round to nearest: -85.33 becomes
      // -85.83 and then -85, and 426.67 becomes 427.17 and then 427.
      scaled = scaled < 0 ? scaled - 0.5f : scaled + 0.5f;
      // Truncated toward zero, then kept to its low 16 bits as a signed value. A value
      // beyond the range of long long (or not a number) has no low bits to keep: 0.
      const float limit = 9.2e18f;
      const long long whole = (scaled > -limit && scaled < limit) ? static_cast<long long>(scaled) : 0;
      m_coefficients[i][j] = static_cast<std::int16_t>(static_cast<std::uint16_t>(whole & 0xFFFF));
    }
  }
}

ImageTransferResult CFilterCSC::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
    if (header.colorDepth != eColorDepthRGB24 || bytes == 0 || !selector.DetermineAlgorithm(algorithm, m_chosen)) {
      return FilterError(kInvalidRow);
    }
    Cleanup();
    m_header = header;
    m_pLine = AllocateStageBuffer(bytes, 0);
    if (m_chosen == eAlgorithmCompare) m_pScratch = AllocateStageBuffer(bytes, 0);
    GenerateCSC();
    m_iLineCount = 0;
    return NextReceiver().OpenPage(m_header);
  });
}

bool CFilterCSC::CompareAlgorithms(const std::uint8_t* in, std::uint8_t* out, int n) {
  CalculateSimple(in, out, n);
  // Without SSE there is nothing to compare with, and the simple result already in `out` stands.
  if (!selector.SupportsAlgorithm(eAlgorithmSSE)) return true;
  CalculateSSE(in, m_pScratch.get(), n);
  return FirstDifference(out, m_pScratch.get(), 3 * static_cast<std::size_t>(n)) < 0;
}

bool CFilterCSC::Calculate(const std::uint8_t* in, std::uint8_t* out, int n) {
  switch (m_chosen) {
    case eAlgorithmSSE: CalculateSSE(in, out, n); return true;
    case eAlgorithmCompare: return CompareAlgorithms(in, out, n);
    default: CalculateSimple(in, out, n); return true;
  }
}

ImageTransferResult CFilterCSC::SubmitLine() {
  return GuardStage([&] {
    unsigned char* out = nullptr;
    const ImageTransferResult taken = TakeNextLine(NextReceiver(), out);
    if (taken.Failed()) return taken;
    if (!Calculate(m_pLine.get(), out, m_header.width)) {
      // The count is of lines handed on before this one, so a mismatch on the third line gives -2.
      // It is not advanced here, and the page stays open for more lines.
      return ImageTransferResult{m_iLineCount == 0 ? kFirstLineMismatch : -m_iLineCount, 0};
    }
    ++m_iLineCount;
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterCSC::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

ImageTransferResult CFilterCSC::ClosePage() {
  // The buffers go before the call downstream, so they are released even if that call fails or
  // throws.
  Cleanup();
  return GuardStage([&] { return NextReceiver().ClosePage(); });
}

ImageTransferResult CFilterCSC::CancelPage() {
  Cleanup();
  return GuardStage([&] { return NextReceiver().CancelPage(); });
}

void CFilterCSC::Cleanup() {
  m_pLine.reset();
  m_pScratch.reset();
}

}  // namespace QX
