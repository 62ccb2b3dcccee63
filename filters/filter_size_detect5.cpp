/*
 * Finds the four edges of a sheet from brightness steps between neighbouring pixels, while the
 * page passes through unchanged. Steps across a line are voted on over the last 25 lines and add
 * one entry per line to the left and right lists; steps between lines are voted on over 24 columns
 * and update one top and bottom entry per column. ClosePage smooths the lists, takes their
 * extremes and fits them to the page. The front end puts reducing filters ahead of this stage and
 * converts its result back to uncropped positions.
 */
#include "filters/filter_size_detect5.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "filters/filter_median.h"
#include "filters/moving_median.h"

namespace QX {

namespace {

enum : int {
  eSizeDetect5InvalidArg = 1093,  // "SizeDetect5Flatbed2017 invalid arg (color depth or dpi)"
};

constexpr int kStepThreshold = 5;  // a step: neighbours differ by more than this
constexpr int kStepLines = 25;     // lines that vote on a step across
constexpr int kStepVotes = 12;     // a step needs more votes than this
constexpr int kColumnHalf = 12;    // vertical steps vote over x - 11 .. x + 12
constexpr int kEdgeRadius = 12;    // running median of the edge lists: 25 values
constexpr int kBorderZone = 19;    // edges this close to the border go onto it
constexpr int kMedianRadius = 4;   // 9-tap medians of the reduction
// The measuring stage needs a window of lines across (25) and of columns along (24
// plus the running medians of 25 values over the per-line and per-column lists).
constexpr std::int32_t kMinWidth = 2 * kEdgeRadius + 1;
constexpr std::int32_t kMinLines = kStepLines - 1 + 2 * kEdgeRadius + 1;

}  // namespace

// ---- Measuring stage ----

ImageTransferResult CFilterSizeDetect5Flatbed2017Impl::OpenPage(const ImageTransferHeader& header) {
  return GuardStage([&] {
    m_result = {};
    if (header.colorDepth != eColorDepthGray8 || header.dpiX != kSizeDetectDpi || header.dpiY != kSizeDetectDpi ||
        header.width < kMinWidth) {
      return FilterError(eSizeDetect5InvalidArg);
    }
    Cleanup();
    m_header = header;
    // Fixed for the whole page here; a later change of m_iEdgeMask takes effect at the next
    // OpenPage.
    m_iMask = m_iEdgeMask;
    const std::int64_t w = header.width;
    m_lineRing = AllocateStageBuffer(2 * w, 0);
    m_stepRing = AllocateStageBuffer(kStepLines * w, 0);
    m_verticalSteps = AllocateStageBuffer(w, 0);
    m_votes = AllocateStageBuffer(w, 0);
    m_iLines = 0;
    m_pCurrent = m_pPrevious = m_pCurrentSteps = nullptr;
    return NextReceiver().OpenPage(header);
  });
}

unsigned char* CFilterSizeDetect5Flatbed2017Impl::GetLine() {
  if (!m_lineRing) return nullptr;
  const std::int64_t w = m_header.width;
  // The two slots alternate with m_iLines, which SubmitLine advances, so GetLine must be called
  // once per submitted line. A second call in a row returns the same slot and makes the previous
  // line equal to the current one, which hides the steps between them.
  m_pPrevious = m_pCurrent;
  m_pCurrent = m_lineRing.get() + (m_iLines % 2) * w;
  m_pCurrentSteps = m_stepRing.get() + (m_iLines % kStepLines) * w;
  return m_pCurrent;
}

// Flag x marks a step between columns x and x + 1: values 100 and 106 set it, 100 and 105 do not.
// The last column has no right neighbour and gets 0.
void CFilterSizeDetect5Flatbed2017Impl::DiffColumns() {
  const std::int32_t w = m_header.width;
  const unsigned char* cur = m_pCurrent;
  for (std::int32_t x = 0; x + 1 < w; ++x) {
    m_pCurrentSteps[x] = std::abs(cur[x + 1] - cur[x]) > kStepThreshold ? 1 : 0;
  }
  m_pCurrentSteps[w - 1] = 0;
}

// The median of 25 flags is a majority vote, so counting replaces sorting: 13 set flags give 1, 12
// give 0. The order of the ring's lines does not matter, but all 25 must be filled, which
// SubmitLine ensures by its line count.
void CFilterSizeDetect5Flatbed2017Impl::MedianRows() {
  const std::int32_t w = m_header.width;
  unsigned char* votes = m_votes.get();
  // Column sums of 25 flag lines fit a byte.
  std::memcpy(votes, m_stepRing.get(), static_cast<std::size_t>(w));
  for (int r = 1; r < kStepLines; ++r) {
    const unsigned char* steps = m_stepRing.get() + std::int64_t{r} * w;
    for (std::int32_t x = 0; x < w; ++x) votes[x] = static_cast<unsigned char>(votes[x] + steps[x]);
  }
  for (std::int32_t x = 0; x < w; ++x) votes[x] = votes[x] > kStepVotes ? 1 : 0;
}

// Takes the outermost voted steps. As flag x lies between x and x + 1, flags at 10 and 200 give
// left 10 and right 201, the columns just outside the steps. Without votes the entries are
// INT32_MAX and 0, which lose against any real edge in the later minimum and maximum.
void CFilterSizeDetect5Flatbed2017Impl::FindLeftRight() {
  const std::int32_t w = m_header.width;
  const unsigned char* votes = m_votes.get();
  std::int32_t left = INT32_MAX, right = 0;
  for (std::int32_t x = 0; x < w; ++x) {
    if (votes[x] != 0) {
      left = x;
      break;
    }
  }
  for (std::int32_t x = w - 1; x >= 0; --x) {
    if (votes[x] != 0) {
      right = x + 1;
      break;
    }
  }
  m_lefts.push_back(left);
  m_rights.push_back(right);
}

void CFilterSizeDetect5Flatbed2017Impl::MedianColumns() {
  const std::int32_t w = m_header.width;
  const unsigned char* vs = m_verticalSteps.get();
  unsigned char* votes = m_votes.get();
  // The buffer still holds the votes of MedianRows. The 12 columns at either end have no full
  // window and must read as 0.
  std::memset(votes, 0, static_cast<std::size_t>(w));
  // Running sum of vs[x - 11 .. x + 12] for x = 12 .. w - 13 (w is at least 25).
  int sum = 0;
  for (std::int32_t k = 1; k <= 2 * kColumnHalf; ++k) sum += vs[k];
  for (std::int32_t x = kColumnHalf; x < w - kColumnHalf; ++x) {
    // At x = 13 column 25 enters and column 1 leaves, which turns the window 1 .. 24 into 2 .. 25.
    if (x > kColumnHalf) sum += vs[x + kColumnHalf] - vs[x - kColumnHalf];
    votes[x] = sum > kStepVotes ? 1 : 0;
  }
}

void CFilterSizeDetect5Flatbed2017Impl::FindTopBottom() {
  const std::int32_t w = m_header.width;
  // Filled at the second line of a page, since Cleanup leaves the lists empty. The start values
  // stand for a column without a step.
  if (m_tops.empty()) {
    m_tops.assign(static_cast<std::size_t>(w), INT32_MAX);
    m_bottoms.assign(static_cast<std::size_t>(w), INT32_MIN);
  }
  const unsigned char* votes = m_votes.get();
  // A step between the previous and the current line is at the current line's index.
  const std::int32_t line = m_iLines - 1;
  for (std::int32_t x = 0; x < w; ++x) {
    if (votes[x] != 0) {
      m_tops[static_cast<std::size_t>(x)] = std::min(m_tops[static_cast<std::size_t>(x)], line);
      // Lines arrive in rising order, so the latest one is also the largest.
      m_bottoms[static_cast<std::size_t>(x)] = line;
    }
  }
}

ImageTransferResult CFilterSizeDetect5Flatbed2017Impl::SubmitLineToNext() {
  unsigned char* out = nullptr;
  const ImageTransferResult r = TakeNextLine(NextReceiver(), out);
  if (r.Failed()) return r;
  std::memcpy(out, m_pCurrent, static_cast<std::size_t>(m_header.width));
  return NextReceiver().SubmitLine();
}

ImageTransferResult CFilterSizeDetect5Flatbed2017Impl::SubmitLine() {
  return GuardStage([&] {
    if (m_pCurrent == nullptr) throw std::logic_error("SubmitLine without GetLine");
    ++m_iLines;
    DiffColumns();
    // Both halves of this method use m_votes, so the left and right entries must be taken before
    // MedianColumns overwrites it.
    if (m_iLines >= kStepLines) {
      MedianRows();
      FindLeftRight();
    }
    // The first line has no predecessor; m_pPrevious is null until the second GetLine.
    if (m_iLines >= 2) {
      const std::int32_t w = m_header.width;
      unsigned char* vs = m_verticalSteps.get();
      for (std::int32_t x = 0; x < w; ++x) vs[x] = std::abs(m_pPrevious[x] - m_pCurrent[x]) > kStepThreshold ? 1 : 0;
      MedianColumns();
      FindTopBottom();
    }
    return SubmitLineToNext();
  });
}

ImageTransferResult CFilterSizeDetect5Flatbed2017Impl::Flush() {
  return GuardStage([&] { return NextReceiver().Flush(); });
}

namespace {

// The lists smoothed in place by a running median of 25 values, the ends extended by
// the list's "nothing found" value.
void SmoothEdges(std::vector<std::int32_t>& low, std::vector<std::int32_t>& high) {
  // A low value survives only if 13 of the 25 entries are at or below it, so a lone outlier
  // vanishes. At the first entry 12 fills join 13 real values and the median is the largest of
  // these, so the list ends cannot pull the edge outwards.
  MovingMedian::Apply_n(low.begin(), static_cast<std::int32_t>(low.size()), low.begin(), kEdgeRadius,
                        MovingMedian::eEdgeFill, std::int32_t{INT32_MAX});
  MovingMedian::Apply_n(high.begin(), static_cast<std::int32_t>(high.size()), high.begin(), kEdgeRadius,
                        MovingMedian::eEdgeFill, std::int32_t{INT32_MIN});
}

}  // namespace

void CFilterSizeDetect5Flatbed2017Impl::DetermineLeftRightResult(std::int32_t& left, std::int32_t& right) {
  SmoothEdges(m_lefts, m_rights);
  // The outermost smoothed entry counts, so a tilted sheet gets the box around it. The list must
  // not be empty, which the line check in ClosePage guarantees.
  left = *std::min_element(m_lefts.begin(), m_lefts.end());
  right = *std::max_element(m_rights.begin(), m_rights.end());
}

void CFilterSizeDetect5Flatbed2017Impl::DetermineTopBottomResult(std::int32_t& top, std::int32_t& bottom) {
  SmoothEdges(m_tops, m_bottoms);
  top = *std::min_element(m_tops.begin(), m_tops.end());
  bottom = *std::max_element(m_bottoms.begin(), m_bottoms.end());
}

void CFilterSizeDetect5Flatbed2017Impl::SanitizeResults(std::int32_t& left, std::int32_t& top, std::int32_t& right,
                                                        std::int32_t& bottom) const {
  const std::int32_t w = m_header.width, n = m_iLines;
  // If no step was found, left or top is still INT32_MAX and the test fails. The whole page then
  // becomes the result, even when the other pair of edges was found.
  if (left < right && top < bottom) {
    if (left <= kBorderZone) left = 0;
    if (top <= kBorderZone) top = 0;
  } else {
    left = 0;
    top = 0;
    right = w - 1;
    bottom = n - 1;
  }
  // The counterpart of the left border zone: with w = 850 a right edge of 830 or more, at most 19
  // columns short of 849, becomes 849.
  if (std::int64_t{right} + kBorderZone + 1 >= w) right = w - 1;
  if (std::int64_t{bottom} + kBorderZone + 1 >= n) bottom = n - 1;
  if (left >= w) left = 0;
  if (top >= n) top = 0;
  if (right < 0 || right >= w) right = w - 1;
  if (bottom < 0 || bottom >= n) bottom = n - 1;
  // Applied last, so a masked edge lies on the page border whatever was measured.
  if (m_iMask & eEdgeLeft) left = 0;
  if (m_iMask & eEdgeRight) right = w - 1;
  if (m_iMask & eEdgeTop) top = 0;
  if (m_iMask & eEdgeBottom) bottom = n - 1;
}

ImageTransferResult CFilterSizeDetect5Flatbed2017Impl::ClosePage() {
  return GuardStage([&] {
    if (m_iLines < kMinLines) {
      // Too short for the running medians of the edge lists: nothing can be measured.
      // The caller ends the failed page with CancelPage.
      Cleanup();
      return FilterError(eSizeDetect5InvalidArg);
    }
    std::int32_t left, top, right, bottom;
    DetermineLeftRightResult(left, right);
    DetermineTopBottomResult(top, bottom);
    SanitizeResults(left, top, right, bottom);
    m_result = {left, top, right, bottom, kSizeDetectDpi, kSizeDetectDpi, true};
    Cleanup();
    return NextReceiver().ClosePage();
  });
}

ImageTransferResult CFilterSizeDetect5Flatbed2017Impl::CancelPage() {
  return GuardStage([&] {
    Cleanup();
    return NextReceiver().CancelPage();
  });
}

// Both the reset before a page and the release after it. Afterwards GetLine returns null and
// SubmitLine throws, while m_result, m_header and m_iLines stay as they are.
void CFilterSizeDetect5Flatbed2017Impl::Cleanup() {
  m_lineRing.reset();
  m_stepRing.reset();
  m_verticalSteps.reset();
  m_votes.reset();
  m_pCurrent = m_pPrevious = m_pCurrentSteps = nullptr;
  m_lefts.clear();
  m_rights.clear();
  m_tops.clear();
  m_bottoms.clear();
}

// ---- Front end ----

CFilterSizeDetect5Flatbed2017::CFilterSizeDetect5Flatbed2017() = default;
CFilterSizeDetect5Flatbed2017::~CFilterSizeDetect5Flatbed2017() = default;

int CFilterSizeDetect5Flatbed2017::InvalidArgRow() const { return eSizeDetect5InvalidArg; }

void CFilterSizeDetect5Flatbed2017::AddDetection() {
  m_detect.m_iEdgeMask = m_page.edgeMask;
  m_detect.SetReceiver(m_pReceiver);
  m_pHead = &m_detect;
}

void CFilterSizeDetect5Flatbed2017::AddCropFilter() {
  if (m_page.cropLeft == 0 && m_page.cropTop == 0 && m_page.cropRight == 0 && m_page.cropBottom == 0) return;
  m_crop.m_options = {m_page.cropLeft, m_page.cropTop, m_page.cropRight, m_page.cropBottom};
  m_crop.SetReceiver(m_pHead);
  m_pHead = &m_crop;
}

void CFilterSizeDetect5Flatbed2017::AddMedianFilter() {
  // The two filters are created once and kept, but radius, CPU features and receivers are set for
  // every page, because m_pHead may be the crop filter on one page and the measuring stage on the
  // next.
  if (!m_pMedianVertical) m_pMedianVertical = std::make_unique<CFilterMedianVertical>();
  if (!m_pMedianHorizontal) m_pMedianHorizontal = std::make_unique<CFilterMedianHorizontal>();
  m_pMedianVertical->m_options.radius = kMedianRadius;
  m_pMedianVertical->SetCpuFeatures(m_cpu);
  m_pMedianVertical->SetReceiver(m_pHead);
  m_pMedianHorizontal->m_options.radius = kMedianRadius;
  m_pMedianHorizontal->SetCpuFeatures(m_cpu);
  m_pMedianHorizontal->SetReceiver(m_pMedianVertical.get());
  m_pHead = m_pMedianHorizontal.get();
}

void CFilterSizeDetect5Flatbed2017::SetupChain() {
  // The copy keeps the margins used by the chain and by DetermineResult the same, even if
  // m_settings changes during the page. The filters are then added from last to first: lines reach
  // the horizontal median, the vertical one, the crop filter if there is one, and the measuring
  // stage.
  m_page = m_settings;
  AddDetection();
  AddCropFilter();
  AddMedianFilter();
  AddScaleFilter();
  AddColorDepthFilter();
}

void CFilterSizeDetect5Flatbed2017::DetermineResult() {
  const SizeDetectResult m = m_detect.GetResult();
  const std::int32_t w = m_detect.Width(), n = m_detect.Lines();
  const std::int32_t cropLeft = std::max(m_page.cropLeft, 0), cropTop = std::max(m_page.cropTop, 0);
  const std::int32_t cropRight = std::max(m_page.cropRight, 0), cropBottom = std::max(m_page.cropBottom, 0);
  m_result = m;
  // 0 means the page border and stays 0; other positions move by the margin cut off before them,
  // so with a cropLeft of 10 a left of 50 becomes 60.
  m_result.left = m.left > 0 ? m.left + cropLeft : m.left;
  m_result.top = m.top > 0 ? m.top + cropTop : m.top;
  // An edge on the border of the cropped image is the border of the whole page: both
  // margins lie before it.
  m_result.right = m.right < w - 1 ? m.right + cropLeft : m.right + cropLeft + cropRight;
  // With cropTop 10, cropBottom 5 and n = 800, a bottom of 700 becomes 710, while 799 becomes 814,
  // the last of 815 lines.
  m_result.bottom = m.bottom < n - 1 ? m.bottom + cropTop : m.bottom + cropTop + cropBottom;
}

}  // namespace QX
