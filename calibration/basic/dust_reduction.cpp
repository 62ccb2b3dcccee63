// Dust on the black area: while black lines are summed, a pixel that stands out from its
// neighbours on the same sensor sub-segment is added as their mean instead.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"

namespace {

constexpr int kLayoutEntries = 96;
constexpr int kLayoutAsks = 5;
constexpr int kLayoutTooSmall = -115;

}  // namespace

void CPCAidedBasicCalibration::DustReduceRow(std::int32_t* sums, const std::uint8_t* row, int rowBytes, int b,
                                             const int* cameraPixels, int cameras, const std::uint16_t* layout,
                                             int perCamera, int span, double limit) {
  // Bytes the walk does not reach (no layout, entries short of the camera, the row's
  // tail) are summed as they are: no column is left without its lines.
  std::int64_t plainFrom = 0;
  const auto plain = [&](std::int64_t to) {
    for (std::int64_t i = plainFrom; i < to; ++i) sums[i] += row[i];
    plainFrom = std::max(plainFrom, to);
  };
  // The test row - (a + z) / 2 - |a - z| > limit over bytes, doubled: an integer at
  // least threshold2 (a limit beyond any byte difference finds no dust).
  constexpr int kNoDust = 1 << 20;
  const double doubled = 2.0 * limit;
  const int threshold2 = !(doubled < kNoDust) ? kNoDust
                         : doubled < -kNoDust ? -kNoDust
                                              : static_cast<int>(std::floor(doubled)) + 1;
  std::int64_t cameraStart = 0;
  for (int c = 0; c < cameras && perCamera > 0 && layout != nullptr; ++c) {
    const std::int64_t cameraEnd = std::min<std::int64_t>(cameraStart + std::int64_t{cameraPixels[c]} * b, rowBytes);
    std::int64_t start = cameraStart;
    for (int j = 0; j < perCamera && start < cameraEnd; ++j) {
      // Sub-segments are held inside their camera whatever the layout says.
      const std::int64_t end =
          std::min<std::int64_t>(start + std::int64_t{layout[static_cast<std::size_t>(c) * perCamera + j]} * b, cameraEnd);
      plain(start);
      const auto general = [&](std::int64_t p) {
        std::int64_t pre[3][3] = {}, post[3][3] = {};
        bool dust[3] = {}, inside[3] = {};
        for (int k = 1; k <= 2; ++k) {
          inside[k] = true;
          for (int ch = 0; ch < b; ++ch) {
            std::int64_t before = p - k * span + ch, after = p + k * span + ch;
            if (before <= start) before = after + b;
            if (after >= end - b) after = before - b;
            pre[k][ch] = before;
            post[k][ch] = after;
            // Neighbours past the sub-segment (a short one) are not used at all.
            if (before < start || before >= end || after < start || after >= end) {
              inside[k] = false;
              break;
            }
            const double a = row[before], z = row[after];
            if (row[p + ch] - (a + z) / 2 - std::fabs(a - z) > limit) dust[k] = true;
          }
        }
        const bool use1 = dust[1] && inside[1] && p >= start + span && p <= end - span;
        const bool use2 = !use1 && dust[2] && inside[2] && p >= start + 2 * span && p <= end - 2 * span;
        const int k = use1 ? 1 : use2 ? 2 : 0;
        for (int ch = 0; ch < b; ++ch)
          sums[p + ch] += k == 0 ? row[p + ch] : (row[pre[k][ch]] + row[post[k][ch]]) / 2;
      };
      // Inside the sub-segment, away from its ends by more than two spans, every
      // neighbour lies where it is asked for and both replacements are allowed: the same
      // test in integers (twice each side), without the end rules.
      std::int64_t interiorFirst = end, interiorEnd = end;
      if (span > 0) {
        const std::int64_t skip = (2 * std::int64_t{span}) / b + 1;
        interiorFirst = start + skip * b;
        interiorEnd = end - b - 2 * std::int64_t{span} - (b - 1);
      }
      std::int64_t p = start;
      for (; p + b <= end && p < interiorFirst; p += b) general(p);
      const std::int64_t s1 = span, s2 = 2 * std::int64_t{span};
      // Blocks of whole pixels: the test of every byte first (no branch, so the compiler
      // runs it many bytes at a time), then the bytes added; a block without dust is added
      // as it is.
      constexpr std::int64_t kBlock = 3 * 1024;
      const std::int16_t t16 = static_cast<std::int16_t>(std::clamp(threshold2, -1021, 511));
      std::uint8_t flags[kBlock];
      while (p < interiorEnd) {
        const std::int64_t n = std::min<std::int64_t>(kBlock, (interiorEnd - p + b - 1) / b * b);
        const std::uint8_t* q = row + p;
        std::uint8_t any = 0;
        if (threshold2 >= 1 && threshold2 <= 255) {
          // In bytes: 2 (v - max) - |a - z| >= t holds just when v - max, cut at 0, is at
          // least the rounded-up half of t + |a - z|.
          const std::uint8_t t8 = static_cast<std::uint8_t>(threshold2);
          for (std::int64_t i = 0; i < n; ++i) {
            const std::uint8_t v = q[i];
            const std::uint8_t a1 = q[i - s1], z1 = q[i + s1], a2 = q[i - s2], z2 = q[i + s2];
            const std::uint8_t hi1 = a1 > z1 ? a1 : z1, lo1 = a1 > z1 ? z1 : a1;
            const std::uint8_t hi2 = a2 > z2 ? a2 : z2, lo2 = a2 > z2 ? z2 : a2;
            const std::uint8_t u1 = static_cast<std::uint8_t>(v > hi1 ? v - hi1 : 0);
            const std::uint8_t u2 = static_cast<std::uint8_t>(v > hi2 ? v - hi2 : 0);
            const std::uint8_t need1 = static_cast<std::uint8_t>((t8 + static_cast<std::uint8_t>(hi1 - lo1) + 1) >> 1);
            const std::uint8_t need2 = static_cast<std::uint8_t>((t8 + static_cast<std::uint8_t>(hi2 - lo2) + 1) >> 1);
            const std::uint8_t f = static_cast<std::uint8_t>((u1 >= need1 ? 1 : 0) | (u2 >= need2 ? 2 : 0));
            flags[i] = f;
            any |= f;
          }
        } else {
          // In 16 bits: the doubled test lies within -1020 .. 510.
          for (std::int64_t i = 0; i < n; ++i) {
            const std::int16_t v2 = static_cast<std::int16_t>(2 * q[i]);
            const std::int16_t a1 = q[i - s1], z1 = q[i + s1], a2 = q[i - s2], z2 = q[i + s2];
            const std::int16_t d1 = static_cast<std::int16_t>(a1 > z1 ? a1 - z1 : z1 - a1);
            const std::int16_t d2 = static_cast<std::int16_t>(a2 > z2 ? a2 - z2 : z2 - a2);
            const std::int16_t x1 = static_cast<std::int16_t>(v2 - a1 - z1 - 2 * d1);
            const std::int16_t x2 = static_cast<std::int16_t>(v2 - a2 - z2 - 2 * d2);
            const std::uint8_t f = static_cast<std::uint8_t>((x1 >= t16 ? 1 : 0) | (x2 >= t16 ? 2 : 0));
            flags[i] = f;
            any |= f;
          }
        }
        std::int32_t* out = sums + p;
        if (any == 0) {
          for (std::int64_t i = 0; i < n; ++i) out[i] += q[i];
        } else {
          for (std::int64_t i = 0; i < n; i += b) {
            int f = 0;
            for (int ch = 0; ch < b; ++ch) f |= flags[i + ch];
            const std::int64_t s = (f & 1) != 0 ? s1 : (f & 2) != 0 ? s2 : 0;
            for (int ch = 0; ch < b; ++ch)
              out[i + ch] += s == 0 ? q[i + ch] : (q[i + ch - s] + q[i + ch + s]) / 2;
          }
        }
        p += n;
      }
      for (; p + b <= end; p += b) general(p);
      if (p > start) plainFrom = p;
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
  for (int line = 0; line < lines; ++line)
    DustReduceRow(sums, data + static_cast<std::int64_t>(line) * rowBytes, rowBytes, b, m_iCameraPhysicalPixels,
                  cameras, usable ? m_SubsegmentLayout.data() : nullptr, usable ? m_iSubsegmentCount : 0, span,
                  m_dDustLimit);
}
