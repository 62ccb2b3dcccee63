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
  std::int64_t cameraStart = 0;
  for (int c = 0; c < cameras && perCamera > 0 && layout != nullptr; ++c) {
    const std::int64_t cameraEnd = std::min<std::int64_t>(cameraStart + std::int64_t{cameraPixels[c]} * b, rowBytes);
    std::int64_t start = cameraStart;
    for (int j = 0; j < perCamera && start < cameraEnd; ++j) {
      // Sub-segments are held inside their camera whatever the layout says.
      const std::int64_t end =
          std::min<std::int64_t>(start + std::int64_t{layout[static_cast<std::size_t>(c) * perCamera + j]} * b, cameraEnd);
      plain(start);
      for (std::int64_t p = start; p + b <= end; p += b) {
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
        plainFrom = p + b;
      }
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
