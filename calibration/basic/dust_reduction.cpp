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
// Planned pixels (those an end rule touches) a window of a sub-segment holds at most.
constexpr int kPlans = 16;
// Lines ahead whose block is fetched into the cache while a line is added: the block
// starts a new stream in memory on every line, which the processor's own prefetching
// picks up late.
constexpr int kFetchAhead = 4;

// Callers pass bytes > 0. (An early return here made the compiler drop every prefetch.)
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

// Where a pixel takes its neighbours at distance k (1: the span, 2: twice it), and
// whether it may be replaced by them: a neighbour before the start is taken past the
// pixel instead, one at the end before it, and neither may lie outside the sub-segment.
// Pixels of at most 3 bytes.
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

// Adds the planned pixel of `row` into `partial`, which starts at byte `base`.
void ApplyPlan(const EdgePlan& plan, const std::uint8_t* row, int b, int threshold, std::uint16_t* partial,
               std::int64_t base) {
  int chosen = 0;
  for (int k = 1; k <= 2 && chosen == 0; ++k) {
    if (!plan.use[k]) continue;
    for (int ch = 0; ch < b; ++ch) {
      const int v = row[plan.p + ch], a = row[plan.before[k][ch]], z = row[plan.after[k][ch]];
      if (2 * v - a - z - 2 * std::abs(a - z) >= threshold) chosen = k;
    }
  }
  for (int ch = 0; ch < b; ++ch) {
    const int value =
        chosen == 0 ? row[plan.p + ch] : (row[plan.before[chosen][ch]] + row[plan.after[chosen][ch]]) / 2;
    std::uint16_t& out = partial[plan.p + ch - base];
    out = static_cast<std::uint16_t>(out + value);
  }
}

// How the pixels of a sub-segment are walked. Away from its ends, every neighbour lies
// where it is asked for, so the kernels test without the end rules: with both distances
// (far), or only the span where the pixel is too near an end for twice it. Within a span
// of an end nothing is replaced. The few pixels where an end rule moves a neighbour get
// a plan of their own.
enum class Walk : std::uint8_t { kPlain, kNear, kFar, kPlan };

Walk Classify(std::int64_t p, std::int64_t start, std::int64_t end, int b, std::int64_t span) {
  // A negative span turns the neighbours around; the plans follow the rule as it reads.
  if (span < 0) return Walk::kPlan;
  const std::int64_t fromStart = p - start, toEnd = end - p;
  if (fromStart < span || toEnd < span) return Walk::kPlain;
  // The nearer neighbours keep their places when neither end rule can move them.
  const bool nearKept = fromStart > span && toEnd >= span + 2 * b;
  const bool farKept = fromStart > 2 * span && toEnd >= 2 * span + 2 * b;
  if (farKept) return Walk::kFar;
  if (nearKept && (fromStart < 2 * span || toEnd < 2 * span)) return Walk::kNear;
  return Walk::kPlan;
}

// A run of pixels walked alike, or one planned pixel (`plan` its index).
struct Run {
  Walk walk = Walk::kPlain;
  std::int64_t from = 0, to = 0;
  int plan = 0;
};
constexpr int kRuns = 16;

// Whole pixels [from, to) of the sub-segment [start, end) of every line, in windows of at
// most a column block, kRuns runs and kPlans plans, each summed in 16 bits over at most
// kBlockLines lines.
void SegmentColumns(std::int32_t* sums, const std::uint8_t* data, int lines, std::int64_t rowBytes, int b,
                    std::int64_t from, std::int64_t to, std::int64_t start, std::int64_t end, std::int64_t span,
                    int threshold, std::uint16_t* partial) {
  EdgePlan plans[kPlans];
  Run runs[kRuns];
  const int block = kColumnBlock / b * b;
  while (from < to) {
    int runCount = 0, planCount = 0;
    std::int64_t p = from;
    for (; p < to && p + b - from <= block; p += b) {
      const Walk walk = Classify(p, start, end, b, span);
      if (walk != Walk::kPlan && runCount > 0 && runs[runCount - 1].walk == walk) {
        runs[runCount - 1].to = p + b;
        continue;
      }
      if (runCount == kRuns || (walk == Walk::kPlan && planCount == kPlans)) break;
      runs[runCount] = Run{walk, p, p + b, planCount};
      ++runCount;
      if (walk == Walk::kPlan) plans[planCount++] = MakePlan(p, start, end, b, span);
    }
    const int n = static_cast<int>(p - from);
    // What a line of the window reads: its bytes and their neighbours in the sub-segment.
    const std::int64_t reach = 2 * std::abs(span);
    const std::int64_t low = std::max(start, from - reach), high = std::min(end, p + reach);
    for (int first = 0; first < lines; first += kBlockLines) {
      const int last = std::min(lines, first + kBlockLines);
      for (int line = first; line < last; ++line) {
        if (line + kFetchAhead < lines) FetchBlock(data + (line + kFetchAhead) * rowBytes + low, high - low);
        const std::uint8_t* row = data + line * rowBytes;
        for (int r = 0; r < runCount; ++r) {
          const Run& run = runs[r];
          std::uint16_t* out = partial + (run.from - from);
          const int bytes = static_cast<int>(run.to - run.from);
          switch (run.walk) {
            case Walk::kPlain:
              for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint16_t>(out[i] + row[run.from + i]);
              break;
            case Walk::kNear:
            case Walk::kFar:
              qx::calibration::AddDustLine16(row + run.from, bytes, b, span, run.walk == Walk::kFar, threshold, out);
              break;
            case Walk::kPlan:
              ApplyPlan(plans[run.plan], row, b, threshold, partial, from);
              break;
          }
        }
      }
      qx::calibration::WidenInto32(partial, n, sums + from);
    }
    from = p;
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
  // Pixels of one to three bytes (gray, colour); others are summed plainly.
  if (b > 3) perCamera = 0;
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
      const std::int64_t pixelsEnd = start + (end - start) / b * b;
      SegmentColumns(sums, data, lines, rowBytes, b, start, pixelsEnd, start, end, s, threshold2, partial);
      if (pixelsEnd > start) plainFrom = pixelsEnd;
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
