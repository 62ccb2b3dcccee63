#include "filters/filter_cfc.h"

#include <stdexcept>

namespace QX {

namespace {

constexpr int kInvalidArgRow = 33;       // "CFC invalid arg": a routine the processor cannot run
constexpr int kInvalidDepthRow = 1033;   // "CFC Filter: Invalid color depth"
constexpr int kInvalidRadiusRow = 1101;  // "CFC Filter: Invalid radius"

}  // namespace

ImageTransferResult CFilterCFC::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    Cleanup();
    const std::int32_t bytes = UsableLineBytes(header.colorDepth, header.width);
    if (header.colorDepth != eColorDepthRGB24 || bytes == 0) return FilterError(kInvalidDepthRow);
    if (options.radius < 0 || options.radius > kMaxRadius) return FilterError(kInvalidRadiusRow);
    if (!selector.DetermineAlgorithm(options.algorithm, m_chosen)) return FilterError(kInvalidArgRow);
    m_header = header;
    m_iRadius = options.radius;
    m_iWindow = 2 * m_iRadius + 1;
    m_iWidth = header.width;
    m_iReceived = m_iPassed = 0;
    m_bFlushed = false;
    const auto plane = static_cast<std::size_t>(m_iWindow) * static_cast<std::size_t>(m_iWidth);
    m_x.assign(plane, 0);
    m_y.assign(plane, 0);
    m_v.assign(plane, 0);
    m_xRows.resize(static_cast<std::size_t>(m_iWindow));
    m_yRows.resize(static_cast<std::size_t>(m_iWindow));
    for (std::int32_t k = 0; k < m_iWindow; ++k) {
      m_xRows[static_cast<std::size_t>(k)] = Row(m_x, k);
      m_yRows[static_cast<std::size_t>(k)] = Row(m_y, k);
    }
    m_medianX.assign(static_cast<std::size_t>(m_iWidth), 0);
    m_medianY.assign(static_cast<std::size_t>(m_iWidth), 0);
    m_bOpen = true;
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterCFC::GetLine() {
  if (!m_bOpen) return nullptr;
  if (m_pCurrent == nullptr) m_pCurrent = GuardGetLine([&] { return NextReceiver().GetLine(); });
  return m_pCurrent;
}

ImageTransferResult CFilterCFC::DoSubmitLine() {
  ++m_iPassed;
  m_pCurrent = nullptr;
  return NextReceiver().SubmitLine();
}

bool CFilterCFC::Rebuild(std::int64_t n, const std::int16_t* x, const std::int16_t* y) {
  return CXyvToRgb::Apply(x, y, Row(m_v, n), m_pCurrent, m_chosen, 0, m_iWidth);
}

ImageTransferResult CFilterCFC::SubmitLine() {
  return GuardStage([&]() -> ImageTransferResult {
    if (!m_bOpen || m_pCurrent == nullptr) throw std::logic_error("CFilterCFC::SubmitLine without a line");
    const std::int64_t n = m_iReceived++;
    if (!CRgbToXyv::Apply(m_pCurrent, Row(m_x, n), Row(m_y, n), Row(m_v, n), m_chosen, 0, m_iWidth)) {
      return {kCompareMismatch, 0};
    }
    if (m_iReceived <= m_iRadius) return DoSubmitLine();  // the first lines leave as they came
    if (m_iReceived < m_iWindow) return {};                // held until the window is full
    // Line n - r has its whole window: the ring's order does not matter to a median.
    if (!m_median(m_xRows.data(), m_iWindow, m_medianX.data(), m_chosen, 0, m_iWidth) ||
        !m_median(m_yRows.data(), m_iWindow, m_medianY.data(), m_chosen, 0, m_iWidth) ||
        !Rebuild(n - m_iRadius, m_medianX.data(), m_medianY.data())) {
      return {kCompareMismatch, 0};
    }
    return DoSubmitLine();
  });
}

// Sends the held lines as plain reconversions; it does not forward the flush.
ImageTransferResult CFilterCFC::Flush() {
  return GuardStage([&]() -> ImageTransferResult {
    if (!m_bOpen || m_bFlushed || m_iReceived <= m_iPassed) return {};
    m_bFlushed = true;
    for (std::int64_t m = m_iPassed; m < m_iReceived; ++m) {
      if (GetLine() == nullptr) return FilterError(eFilterNextBufferNull);  // the rest is dropped
      if (!Rebuild(m, Row(m_x, m), Row(m_y, m))) return {kCompareMismatch, 0};
      const ImageTransferResult result = DoSubmitLine();
      if (result.Failed()) return result;
    }
    return {};
  });
}

// The next receiver's page is closed whether or not the flush went through; a failed
// flush is what the close reports.
ImageTransferResult CFilterCFC::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult flushed = Flush();
    Cleanup();
    const ImageTransferResult closed = NextReceiver().ClosePage();
    return flushed.Failed() ? flushed : closed;
  });
}

ImageTransferResult CFilterCFC::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

void CFilterCFC::Cleanup() {
  m_pCurrent = nullptr;
  m_bOpen = false;
  m_x.clear();
  m_y.clear();
  m_v.clear();
  m_xRows.clear();
  m_yRows.clear();
  m_medianX.clear();
  m_medianY.clear();
}

}  // namespace QX
