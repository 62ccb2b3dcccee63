/*
 * Passes a gray page through to the next receiver while gathering per-column deviation statistics,
 * and turns them into sheet edges at the end. Lines come in as pairs of GetLine and SubmitLine;
 * ClosePage runs ProcessData while the buffers still exist, then releases them. The buffers double
 * as the page state: without them GetLine returns null and ClosePage throws. The front end links
 * the core into a filter chain.
 */
#include "filters/filter_size_detect4.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "filters/moving_median.h"

namespace QX {

namespace {

enum : int {
  eSizeDetect4InvalidArg = 1036,   // "SizeDetect3Matlab Filter: Invalid arg"
  eSizeDetect4OutOfMemory = 1037,  // "SizeDetect3Matlab Filter: Out of memory"
};

constexpr float kDeviationCap = 8.0f;
constexpr std::int32_t kDeviationRadius = 19;  // running median of 39 columns
constexpr std::int32_t kMinWidth = 2 * kDeviationRadius + 1;

}  // namespace

// ---- Core ----

CFilterSizeDetect4Deviation2016Impl::CFilterSizeDetect4Deviation2016Impl() = default;
CFilterSizeDetect4Deviation2016Impl::~CFilterSizeDetect4Deviation2016Impl() = default;

ImageTransferResult CFilterSizeDetect4Deviation2016Impl::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    // Cleared before the arguments are checked, so a refused page does not keep the result of the
    // page before it.
    m_result = {};
    m_header = header;
    if (header.colorDepth != eColorDepthGray8 || header.dpiX != kSizeDetectDpi || header.width < kMinWidth) {
      return FilterError(eSizeDetect4InvalidArg);
    }
    m_iLines = 0;
    const std::int32_t w = header.width;
    try {
      // One line more than the depth: the ring holds the current line and the two before it.
      m_pStatistics = std::make_unique<CLineArray<unsigned char>>(w, m_iStatisticsDepth + 1);
      m_pRefinement = std::make_unique<CLineArray<unsigned char>>(w, m_iRefinementLines);
      m_pDeviation = std::make_unique<CLine<float>>(w);
      m_pMinimum = std::make_unique<CLine<float>>(w);
      m_pMaximum = std::make_unique<CLine<float>>(w);
      m_pRange = std::make_unique<CLine<float>>(w);
    } catch (const std::bad_alloc&) {
      DeleteAll();
      return FilterError(eSizeDetect4OutOfMemory);
    }
    // The minimum starts above the cap of 8, so the first measured deviation of a column replaces
    // it.
    std::fill(m_pMinimum->Data(), m_pMinimum->Data() + w, 255.0f);
    m_pCurrent = nullptr;
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterSizeDetect4Deviation2016Impl::GetLine() {
  if (!m_pStatistics) return nullptr;
  m_pCurrent = m_pStatistics->NextRingLine().Data();
  return m_pCurrent;
}

ImageTransferResult CFilterSizeDetect4Deviation2016Impl::SubmitLine() {
  return GuardStage([&] {
    if (m_pCurrent == nullptr) throw std::logic_error("SubmitLine without GetLine");
    const std::int32_t w = m_header.width;
    std::memcpy(m_pRefinement->NextRingLine().Data(), m_pCurrent, static_cast<std::size_t>(w));
    const std::int32_t n = m_iLines;
    // n is the zero-based index of this line. With a depth of 2 the ring is first full at n = 2,
    // and n % 1 is 0, so each line from the third on is measured.
    if (n >= m_iStatisticsDepth && n % (m_iStatisticsDepth / 2) == 0) {
      float* dev = m_pDeviation->Data();
      m_pStatistics->CalcSTD(m_pDeviation.get(), 0, m_iStatisticsDepth);
      for (std::int32_t x = 0; x < w; ++x) dev[x] = std::min(dev[x], kDeviationCap);
      // Zeros stand in for columns outside the line. At column 0 the window holds 19 zeros and 20
      // real values, so the median is the smallest of those 20.
      MovingMedian::Apply_n(dev, w, dev, kDeviationRadius, MovingMedian::eEdgeFill, 0.0f);
      float* lo = m_pMinimum->Data();
      float* hi = m_pMaximum->Data();
      for (std::int32_t x = 0; x < w; ++x) {
        lo[x] = std::min(lo[x], dev[x]);
        hi[x] = std::max(hi[x], dev[x]);
      }
    }
    ++m_iLines;
    unsigned char* out = nullptr;
    const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
    if (r.Failed()) return r;
    std::memcpy(out, m_pCurrent, static_cast<std::size_t>(w));
    return NextReceiver().SubmitLine();
  });
}

ImageTransferResult CFilterSizeDetect4Deviation2016Impl::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

// Moves the right edge to one past the last column, so it must run just once per page, after
// ProcessData.
void CFilterSizeDetect4Deviation2016Impl::UpdateMargins() {
  if (m_bSideLoad) m_result.left = 0;
  m_result.right += 1;
  m_result.found = true;
  m_result.dpiX = m_header.dpiX;
  m_result.dpiY = m_header.dpiY;
}

ImageTransferResult CFilterSizeDetect4Deviation2016Impl::ClosePage() {
  return GuardStage([&] {
    if (!m_pStatistics) throw std::logic_error("ClosePage without an open page");
    ProcessData();
    m_result.top = 0;
    m_result.bottom = m_iLines - 1;
    // The marker line: white at the two edges on black.
    unsigned char* marker = nullptr;
    ImageTransferResult sent = TakeNextLine(NextReceiver(), marker);
    if (!sent.Failed()) {
      UpdateMargins();
      std::memset(marker, 0, static_cast<std::size_t>(m_header.width));
      marker[m_result.left] = 255;
      // right is already one past the edge here: an edge at column 700 has become 701 and marks
      // column 700.
      marker[m_result.right - 1] = 255;
      sent = NextReceiver().SubmitLine();
    }
    DeleteAll();
    // If the marker line did not get through, the measured edges are dropped as well.
    if (sent.Failed()) m_result = {};
    return ClosePageAfter(NextReceiver(), sent);
  });
}

ImageTransferResult CFilterSizeDetect4Deviation2016Impl::CancelPage() {
  return GuardStage([&] {
    DeleteAll();
    return NextReceiver().CancelPage();
  });
}

void CFilterSizeDetect4Deviation2016Impl::DeleteAll() {
  m_pStatistics.reset();
  m_pRefinement.reset();
  m_pDeviation.reset();
  m_pMinimum.reset();
  m_pMaximum.reset();
  m_pRange.reset();
  m_pCurrent = nullptr;
}

// ---- Front end ----

int CFilterSizeDetect4Deviation2016::InvalidArgRow() const { return eSizeDetect4InvalidArg; }

void CFilterSizeDetect4Deviation2016::AddDetection() {
  m_detect.m_bSideLoad = m_bSideLoad;
  m_detect.SetReceiver(m_pHead);
  m_pHead = &m_detect;
}

// Built from the last stage to the first: each step puts its filter in front of m_pHead, so the
// calls run against the path of the data.
void CFilterSizeDetect4Deviation2016::SetupChain() {
  m_pHead = &NextReceiver();
  AddDetection();
  AddScaleFilter();
  AddColorDepthFilter();
}

}  // namespace QX
