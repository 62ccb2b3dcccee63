// Dust on the black area: while black lines are summed, a pixel that stands out from its
// neighbours on the same sensor sub-segment is added as their mean instead.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "calibration/basic/dust_line_sums.h"
#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/sensor/byte_line_sums.h"
#include "calibration/toolkit/calibration_log.h"

namespace {

constexpr int kLayoutEntries = 96;
constexpr int kLayoutAsks = 5;
constexpr int kLayoutTooSmall = -115;

using qx::calibration::kBlockLines;

// Columns are walked in blocks of this many bytes down all the lines (63 vectors of 64,
// 1,344 colour pixels): the block's 16-bit sums stay in the first-level cache.
constexpr int kColumnBlock = 4032;
// Pixels at the ends of a sub-segment whose neighbours are worked out at once.
constexpr int kPlans = 64;
// Lines ahead whose block is fetched into the cache while a line is added: the block
// starts a new stream in memory on every line, which the processor's own prefetching
// picks up late.
constexpr int kFetchAhead = 4;

void FetchBlock(const std::uint8_t* from, std::int64_t bytes) {
  for (std::int64_t i = 0; i < bytes; i += 64) __builtin_prefetch(from + i);
  __builtin_prefetch(from + bytes - 1);
}

// Columns [from, to) of every line added as they are.
void PlainColumns(std::int32_t* sums, const std::uint8_t* data, int lines, std::int64_t rowBytes, std::int64_t from,
                  std::int64_t to, std::uint16_t* partial) {
  for (std::int64_t x = from; x < to; x += kColumnBlock) {
    const int n = static_cast<int>(std::min<std::int64_t>(kColumnBlock, to - x));
    for (int first = 0; first < lines; first += kBlockLines) {
      const int last = std::min(lines, first + kBlockLines);
      for (int line = first; line < last; ++line) {
        if (line + kFetchAhead < lines) FetchBlock(data + (line + kFetchAhead) * rowBytes + x, n);
        qx::calibration::AddLine16(data + line * rowBytes + x, n, partial);
      }
      qx::calibration::WidenInto32(partial, n, sums + x);
    }
  }
}

// Bytes [from, to) of a sub-segment's interior (whole pixels, every neighbour inside it)
// of every line, with the dust test.
void InteriorColumns(std::int32_t* sums, const std::uint8_t* data, int lines, std::int64_t rowBytes, int b,
                     std::int64_t from, std::int64_t to, std::int64_t span, int threshold, std::uint16_t* partial) {
  const int block = kColumnBlock / b * b;
  for (std::int64_t x = from; x < to; x += block) {
    const int n = static_cast<int>(std::min<std::int64_t>(block, to - x));
    for (int first = 0; first < lines; first += kBlockLines) {
      const int last = std::min(lines, first + kBlockLines);
      for (int line = first; line < last; ++line) {
        if (line + kFetchAhead < lines) FetchBlock(data + (line + kFetchAhead) * rowBytes + x - 2 * span, n + 4 * span);
        qx::calibration::AddDustLine16(data + line * rowBytes + x, n, b, span, threshold, partial);
      }
      qx::calibration::WidenInto32(partial, n, sums + x);
    }
  }
}

// Where a pixel near a sub-segment's ends takes its neighbours at distance k (1: the
// span, 2: twice it), and whether it may be replaced by them: a neighbour before the
// start is taken past the pixel instead, one at the end before it, and neither may lie
// outside the sub-segment.
struct EdgePlan {
  std::int64_t p = 0;
  bool use[3] = {};
  std::int64_t before[3][3] = {}, after[3][3] = {};
};

EdgePlan MakePlan(std::int64_t p, std::int64_t start, std::int64_t end, int b, std::int64_t span) {
  EdgePlan plan;
  plan.p = p;
  for (int k = 1; k <= 2; ++k) {
    bool inside = true;
    for (int ch = 0; ch < b && inside; ++ch) {
      std::int64_t before = p - k * span + ch, after = p + k * span + ch;
      if (before <= start) before = after + b;
      if (after >= end - b) after = before - b;
      plan.before[k][ch] = before;
      plan.after[k][ch] = after;
      inside = before >= start && before < end && after >= start && after < end;
    }
    plan.use[k] = inside && p >= start + k * span && p <= end - k * span;
  }
  return plan;
}

// kB: the pixel's bytes when known here (1 or 3, so the loops unroll), else 0 and b.
template <int kB>
void ApplyPlan(const EdgePlan& plan, const std::uint8_t* row, int b, int threshold, std::int32_t* sums) {
  const int bytes = kB != 0 ? kB : b;
  int chosen = 0;
  for (int k = 1; k <= 2 && chosen == 0; ++k) {
    if (!plan.use[k]) continue;
    for (int ch = 0; ch < bytes; ++ch) {
      const int v = row[plan.p + ch], a = row[plan.before[k][ch]], z = row[plan.after[k][ch]];
      if (2 * v - a - z - 2 * std::abs(a - z) >= threshold) chosen = k;
    }
  }
  for (int ch = 0; ch < bytes; ++ch)
    sums[plan.p + ch] +=
        chosen == 0 ? row[plan.p + ch] : (row[plan.before[chosen][ch]] + row[plan.after[chosen][ch]]) / 2;
}

// The plans' bytes and neighbours lie in [low, high) of each line.
template <int kB>
void ApplyPlans(const EdgePlan* plans, int count, const std::uint8_t* data, int lines, std::int64_t rowBytes, int b,
                int threshold, std::int32_t* sums, std::int64_t low, std::int64_t high) {
  for (int line = 0; line < lines; ++line) {
    if (line + kFetchAhead < lines) FetchBlock(data + (line + kFetchAhead) * rowBytes + low, high - low);
    for (int i = 0; i < count; ++i) ApplyPlan<kB>(plans[i], data + line * rowBytes, b, threshold, sums);
  }
}

// The pixels [from, to) near a sub-segment's ends, of every line: their neighbours are
// worked out once for all the lines.
void EdgeColumns(std::int32_t* sums, const std::uint8_t* data, int lines, std::int64_t rowBytes, int b,
                 std::int64_t from, std::int64_t to, std::int64_t start, std::int64_t end, std::int64_t span,
                 int threshold) {
  EdgePlan plans[kPlans];
  while (from < to) {
    int count = 0;
    for (; count < kPlans && from < to; ++count, from += b) plans[count] = MakePlan(from, start, end, b, span);
    const std::int64_t low = std::max(start, plans[0].p - 2 * span);
    const std::int64_t high = std::min(end, plans[count - 1].p + b + 2 * span);
    if (b == 3)
      ApplyPlans<3>(plans, count, data, lines, rowBytes, b, threshold, sums, low, high);
    else if (b == 1)
      ApplyPlans<1>(plans, count, data, lines, rowBytes, b, threshold, sums, low, high);
    else
      ApplyPlans<0>(plans, count, data, lines, rowBytes, b, threshold, sums, low, high);
  }
}

}  // namespace

void CPCAidedBasicCalibration::DustReduceRow(std::int32_t* sums, const std::uint8_t* row, int rowBytes, int b,
                                             const int* cameraPixels, int cameras, const std::uint16_t* layout,
                                             int perCamera, int span, double limit) {
  DustReduceRows(sums, row, 1, rowBytes, b, cameraPixels, cameras, layout, perCamera, span, limit);
}

void CPCAidedBasicCalibration::DustReduceRows(std::int32_t* sums, const std::uint8_t* data, int lines, int rowBytes,
                                              int b, const int* cameraPixels, int cameras,
                                              const std::uint16_t* layout, int perCamera, int span, double limit) {
  if (lines < 1 || rowBytes < 1 || b < 1) return;
  // On a cache line, as the kernels' block sums are kept (see byte_line_sums.h).
  alignas(64) std::uint16_t partial[kColumnBlock] = {};
  // Bytes the walk does not reach (no layout, entries short of the camera, the row's
  // tail) are summed as they are: no column is left without its lines.
  std::int64_t plainFrom = 0;
  const auto plain = [&](std::int64_t to) {
    if (to > plainFrom) PlainColumns(sums, data, lines, rowBytes, plainFrom, to, partial);
    plainFrom = std::max(plainFrom, to);
  };
  // The test row - (a + z) / 2 - |a - z| > limit over bytes, doubled: an integer at
  // least threshold2 (a limit beyond any byte difference finds no dust).
  constexpr int kNoDust = 1 << 20;
  const double doubled = 2.0 * limit;
  const int threshold2 = !(doubled < kNoDust) ? kNoDust
                         : doubled < -kNoDust ? -kNoDust
                                              : static_cast<int>(std::floor(doubled)) + 1;
  // No three bytes pass a doubled test above 2 x 255: such a walk is a plain sum.
  if (threshold2 > 2 * 255) perCamera = 0;
  const std::int64_t s = span;
  std::int64_t cameraStart = 0;
  for (int c = 0; c < cameras && perCamera > 0 && layout != nullptr; ++c) {
    const std::int64_t cameraEnd = std::min<std::int64_t>(cameraStart + std::int64_t{cameraPixels[c]} * b, rowBytes);
    std::int64_t start = cameraStart;
    for (int j = 0; j < perCamera && start < cameraEnd; ++j) {
      // Sub-segments are held inside their camera whatever the layout says.
      const std::int64_t end =
          std::min<std::int64_t>(start + std::int64_t{layout[static_cast<std::size_t>(c) * perCamera + j]} * b, cameraEnd);
      plain(start);
      // Inside the sub-segment, away from its ends by more than two spans, every
      // neighbour lies where it is asked for and both replacements are allowed: there
      // the kernels test without the end rules.
      std::int64_t interiorFirst = end, interiorEnd = end;
      if (span > 0) {
        interiorFirst = start + ((2 * s) / b + 1) * b;
        interiorEnd = end - b - 2 * s - (b - 1);
      }
      const std::int64_t pixelsEnd = start + (end - start) / b * b;
      const std::int64_t frontEnd = std::min(interiorFirst, pixelsEnd);
      EdgeColumns(sums, data, lines, rowBytes, b, start, frontEnd, start, end, s, threshold2);
      std::int64_t backFrom = frontEnd;
      if (frontEnd < interiorEnd) {
        backFrom = frontEnd + (interiorEnd - frontEnd + b - 1) / b * b;
        InteriorColumns(sums, data, lines, rowBytes, b, frontEnd, backFrom, s, threshold2, partial);
      }
      EdgeColumns(sums, data, lines, rowBytes, b, backFrom, pixelsEnd, start, end, s, threshold2);
      if (pixelsEnd > start) plainFrom = std::max(backFrom, pixelsEnd);
      start = end;
    }
    cameraStart = cameraEnd;
  }
  plain(rowBytes);
}

void CPCAidedBasicCalibration::DustReduction_AddBuffer(std::int32_t* sums, const std::uint8_t* data, int lines,
                                                       int rowBytes, bool colour) {
  Log_Msg("CPCAidedBasicCalibration::DustReduction_AddBuffer", true);
  if (sums == nullptr || data == nullptr || lines < 1 || rowBytes < 1) return;
  if (m_SubsegmentLayout.empty() && m_ptrScanner != nullptr) {
    m_iSubsegmentCount = -1;
    int entries = kLayoutEntries;
    for (int ask = 0; ask < kLayoutAsks; ++ask) {
      m_SubsegmentLayout.assign(static_cast<std::size_t>(entries), 0);
      const int rc = m_ptrScanner->ReadSubsegmentLayout(m_iSubsegmentCount, m_SubsegmentLayout.data(), entries);
      if (rc != kLayoutTooSmall) {
        if (rc != 0) m_iSubsegmentCount = -1;
        break;
      }
      m_iSubsegmentCount = -1;
      entries *= 2;
    }
  }
  const int b = colour ? 3 : 1;
  const int cameras = std::clamp(m_ptrScanner != nullptr ? m_ptrScanner->GetCameraCount() : 0, 0, kCameras);
  // A layout that does not hold every camera's entries is not used: the lines are summed
  // plainly.
  const bool usable = m_iSubsegmentCount > 0 &&
                      static_cast<std::int64_t>(m_iSubsegmentCount) * cameras <=
                          static_cast<std::int64_t>(m_SubsegmentLayout.size());
  const int span = b * m_iDustSpan;
  DustReduceRows(sums, data, lines, rowBytes, b, m_iCameraPhysicalPixels, cameras,
                 usable ? m_SubsegmentLayout.data() : nullptr, usable ? m_iSubsegmentCount : 0, span, m_dDustLimit);
}
