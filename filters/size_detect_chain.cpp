/*
 * Runs a page through a chain of stages that is linked anew at every OpenPage, while the stage
 * objects themselves are kept for later pages. m_pHead is both the entry of the chain and the sign
 * of an open page: line calls without it throw, and CancelPage without it does nothing.
 */
#include "filters/size_detect_chain.h"

#include <stdexcept>

#include "filters/filter_color_depth.h"
#include "filters/filter_scale.h"

namespace QX {

// Defined here because the header only declares the two filter classes, and destroying their
// unique_ptr members needs the complete types.
CFilterSizeDetectChain::CFilterSizeDetectChain() = default;
CFilterSizeDetectChain::~CFilterSizeDetectChain() = default;

IImageTransferReceiver& CFilterSizeDetectChain::Head() {
  if (m_pHead == nullptr) throw std::logic_error("Size detector driven without an open page");
  return *m_pHead;
}

// Each added stage goes in front of the current head, so the one added last sees the page first,
// and m_pHead must already be set. A 200 x 100 dpi page gets the factors 0.5 and 1; OpenPage has
// refused resolutions that would divide by zero.
void CFilterSizeDetectChain::AddScaleFilter() {
  if (m_header.dpiX == kSizeDetectDpi && m_header.dpiY == kSizeDetectDpi) return;
  if (!m_pScale) m_pScale = std::make_unique<CFilterScale>();
  m_pScale->m_options = {};
  m_pScale->m_options.scaleX = static_cast<double>(kSizeDetectDpi) / m_header.dpiX;
  m_pScale->m_options.scaleY = static_cast<double>(kSizeDetectDpi) / m_header.dpiY;
  m_pScale->m_options.type = 1;
  m_pScale->SetReceiver(m_pHead);
  m_pHead = m_pScale.get();
}

void CFilterSizeDetectChain::AddColorDepthFilter() {
  if (m_header.colorDepth == eColorDepthGray8) return;
  if (!m_pColorDepth) m_pColorDepth = std::make_unique<CFilterColorDepth>();
  m_pColorDepth->options = FilterColorDepthOptions{};
  m_pColorDepth->options.colorDepth = eColorDepthGray8;
  m_pColorDepth->SetReceiver(m_pHead);
  m_pHead = m_pColorDepth.get();
}

ImageTransferResult CFilterSizeDetectChain::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    m_result = {};
    // Cleared before the header check, so that a refused page does not leave the previous chain
    // reachable.
    m_pHead = nullptr;
    m_header = header;
    if (header.dpiX <= 0 || header.dpiY <= 0) return FilterError(InvalidArgRow());
    SetupChain();
    return m_pHead->OpenPage(header);
  });
}

unsigned char* CFilterSizeDetectChain::GetLine() {
  return GuardGetLine([&] { return Head().GetLine(); });
}

ImageTransferResult CFilterSizeDetectChain::SubmitLine() {
  return GuardStage([&] { return Head().SubmitLine(); });
}

ImageTransferResult CFilterSizeDetectChain::Flush() {
  return GuardStage([&] { return Head().Flush(); });
}

ImageTransferResult CFilterSizeDetectChain::ClosePage() {
  return GuardStage([&] {
    const ImageTransferResult r = Head().ClosePage();
    if (r.Failed()) return r;  // the chain stays for the caller's CancelPage
    DetermineResult();
    m_pHead = nullptr;
    return r;
  });
}

ImageTransferResult CFilterSizeDetectChain::CancelPage() {
  return GuardStage([&] {
    if (m_pHead == nullptr) return ImageTransferResult{};
    const ImageTransferResult r = m_pHead->CancelPage();
    m_pHead = nullptr;
    return r;
  });
}

}  // namespace QX
