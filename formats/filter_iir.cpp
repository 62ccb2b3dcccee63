#include "formats/filter_iir.h"

#include <algorithm>
#include <cstring>

#include "formats/file_result_codes.h"

namespace QX {

namespace {

// The filter's output step: the sum scaled back by 1024, kept to 0..255.
inline unsigned char Quantize(std::int32_t sum) {
  if (sum >= 256 * 1024) return 255;
  const std::int32_t value = sum / 1024;
  return static_cast<unsigned char>(value < 0 ? 0 : value);
}

}  // namespace

ImageTransferResult CFilterIIR::OpenPage(const ImageTransferHeader& header) {
  if (header.colorDepth != eColorDepthGray8 || header.width <= 0) return FileError(eFileStitchWriterInvalidArgument);
  const std::size_t width = static_cast<std::size_t>(header.width);
  m_width = header.width;
  m_lineIndex = 0;
  m_input.assign(width, 0);
  m_h.assign(3 * width, 0);
  m_v.assign(3 * width, 0);
  return NextReceiver().OpenPage(header);
}

void CFilterIIR::FilterHorizontally(unsigned char* h) const {
  const unsigned char* in = m_input.data();
  const std::int32_t last = m_width - 1;
  for (std::int32_t x = 0; x < m_width; ++x) {
    const std::int32_t sum = 100 * in[std::min(x, last)] + 200 * in[std::min(x + 1, last)] + 100 * in[std::min(x + 2, last)] +
                             965 * h[std::max(x - 1, 0)] - 341 * h[std::max(x - 2, 0)];
    h[x] = Quantize(sum);
  }
}

ImageTransferResult CFilterIIR::SubmitLine() {
  const std::size_t width = static_cast<std::size_t>(m_width);
  if (m_lineIndex == 0) {
    // The recursion starts from the first line itself: its own left pixel is the history
    // of the first horizontal step (the steady state of a constant start, so the gain stays
    // 1), and the filtered line stands for the lines before the page.
    m_h[0] = m_input[0];
    FilterHorizontally(m_h.data());
    std::memcpy(m_h.data() + width, m_h.data(), width);
    std::memcpy(m_h.data() + 2 * width, m_h.data(), width);
    std::memcpy(m_v.data(), m_h.data(), width);
    std::memcpy(m_v.data() + width, m_h.data(), width);
    std::memcpy(m_v.data() + 2 * width, m_h.data(), width);
  }
  const std::size_t k = static_cast<std::size_t>(m_lineIndex % 3);
  const std::size_t k1 = (k + 2) % 3;
  const std::size_t k2 = (k + 1) % 3;
  unsigned char* h = m_h.data() + k * width;
  FilterHorizontally(h);
  const unsigned char* h1 = m_h.data() + k1 * width;
  const unsigned char* h2 = m_h.data() + k2 * width;
  unsigned char* v = m_v.data() + k * width;
  const unsigned char* v1 = m_v.data() + k1 * width;
  const unsigned char* v2 = m_v.data() + k2 * width;
  unsigned char* out = NextReceiver().GetLine();
  if (out == nullptr) return FileError(eFileNextBufferNull);
  for (std::size_t x = 0; x < width; ++x) {
    const unsigned char value = Quantize(100 * h[x] + 200 * h1[x] + 100 * h2[x] + 965 * v1[x] - 341 * v2[x]);
    v[x] = value;
    out[x] = value;
  }
  ++m_lineIndex;
  return NextReceiver().SubmitLine();
}

void CFilterIIR::Cleanup() {
  m_input = {};
  m_h = {};
  m_v = {};
}

ImageTransferResult CFilterIIR::ClosePage() {
  Cleanup();
  return NextReceiver().ClosePage();
}

ImageTransferResult CFilterIIR::CancelPage() {
  Cleanup();
  return NextReceiver().CancelPage();
}

}  // namespace QX
