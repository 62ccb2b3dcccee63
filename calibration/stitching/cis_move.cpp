/*
 * Tracks how two vertical lines near both ends of each camera drift while a scan runs. The host
 * calls DoTest repeatedly: the first call lays out the search windows, and each call then reads a
 * buffer, rejects flat sensor output and, when a sample is due, searches the windows and appends
 * to their tables. The joins come last, computed from the camera samples just stored. m_iSample is
 * the index that ties the tables together, so it advances only after they are written.
 */
#include "calibration/stitching/cis_move.h"

#include <algorithm>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cont_scan.h"

namespace {

constexpr unsigned kNoDataInLastScan = 993;
constexpr int kStartWindowOffset = 300;  // pixels from a camera's first pixel
constexpr int kEndWindowOffset = 440;    // pixels before a camera's end
constexpr std::uint8_t kLineLevel = 40;
constexpr std::uint32_t kSampleIntervalMs = 1000;

// Copies the first `keep` entries into a zeroed array before freeing the old one, so `keep` must
// not exceed the old capacity. Pointers into the old array dangle afterwards.
template <typename T>
void Renew(T*& array, int capacity, int keep) {
  T* fresh = new T[static_cast<std::size_t>(capacity)]();
  if (array != nullptr && keep > 0) std::copy(array, array + keep, fresh);
  delete[] array;
  array = fresh;
}

}  // namespace

// ---- CCISMoveDataElement ----------------------------------------------------------------

void CCISMoveDataElement::Initialize(int capacity) {
  // At least one entry, because Grow doubles the capacity and could never leave zero.
  m_iCapacity = std::max(capacity, 1);
  m_iSearchStart = -1;
  m_iSearchEnd = -1;
  m_iCount = 0;
  m_fMoveMax = m_fMoveMin = m_fDistanceMax = m_fDistanceMin = 0.0f;
  ReleaseAll();
  Allocate();
}

void CCISMoveDataElement::Allocate() {
  Renew(m_pTime, m_iCapacity, 0);
  Renew(m_pLineA, m_iCapacity, 0);
  Renew(m_pLineB, m_iCapacity, 0);
  Renew(m_pMove, m_iCapacity, 0);
  Renew(m_pDistance, m_iCapacity, 0);
}

void CCISMoveDataElement::Grow() {
  const int keep = std::max(m_iCount, 0);
  m_iCapacity *= 2;
  Renew(m_pTime, m_iCapacity, keep);
  Renew(m_pLineA, m_iCapacity, keep);
  Renew(m_pLineB, m_iCapacity, keep);
  Renew(m_pMove, m_iCapacity, keep);
  Renew(m_pDistance, m_iCapacity, keep);
}

// Nulling the pointers makes a repeated release harmless and lets SetData recognise an element
// without arrays.
void CCISMoveDataElement::ReleaseAll() {
  delete[] m_pTime;
  delete[] m_pLineA;
  delete[] m_pLineB;
  delete[] m_pMove;
  delete[] m_pDistance;
  m_pTime = nullptr;
  m_pLineA = m_pLineB = m_pMove = m_pDistance = nullptr;
}

void CCISMoveDataElement::SetData(int time, float a, float b) {
  // An element never initialised takes its first sample into fresh arrays.
  if (m_pTime == nullptr || m_iCount < 0 || m_iCount >= m_iCapacity) {
    // Initialize resets the search window to -1, which would make DetectLines skip this element
    // from then on, so the window is carried across it.
    const int search[2] = {m_iSearchStart, m_iSearchEnd};
    if (m_pTime == nullptr || m_iCount < 0) Initialize(kInitialCapacity);
    m_iSearchStart = search[0], m_iSearchEnd = search[1];
    while (m_iCount >= m_iCapacity) Grow();
  }
  const int n = m_iCount;
  m_pTime[n] = time;
  m_pLineA[n] = a;
  m_pLineB[n] = b;
  m_pMove[n] = a - m_pLineA[0];
  // A widening gap counts as negative: with b 1000 and a 1100 at first, then 1002 and 1103, the
  // move is 3 and the distance is (1002 - 1103) - (1000 - 1100) = -1.
  m_pDistance[n] = (b - a) - (m_pLineB[0] - m_pLineA[0]);
  if (m_iCamera >= 0) {
    Log_Msg_Format(true, "CIS_Move Cam %c Side %d %6d\t%8.3f\t%8.3f", 'A' + m_iCamera, m_iSide, time - m_pTime[0], a, b);
  } else {
    // A join keeps its index in m_iSide: the join of camera m_iSide and the next.
    Log_Msg_Format(true, "CIS_Move Tran %c%c %6d\t%8.3f\t%8.3f", 'A' + m_iSide, 'A' + m_iSide + 1, time - m_pTime[0], a,
                   b);
  }
  if (n == 0) {
    m_fMoveMax = m_fMoveMin = m_pMove[0];
    m_fDistanceMax = m_fDistanceMin = m_pDistance[0];
  } else {
    m_fMoveMax = std::max(m_fMoveMax, m_pMove[n]);
    m_fMoveMin = std::min(m_fMoveMin, m_pMove[n]);
    m_fDistanceMax = std::max(m_fDistanceMax, m_pDistance[n]);
    m_fDistanceMin = std::min(m_fDistanceMin, m_pDistance[n]);
  }
  ++m_iCount;
  // Leaves a free slot for the next sample. Growing replaces the arrays, so a reader must fetch
  // their pointers again after each DoTest.
  if (m_iCount >= m_iCapacity) Grow();
}

// ---- CCISMove ----------------------------------------------------------------------------

CCISMove::CCISMove(QX::IClock& clock) : m_clock(clock) {
  for (auto& camera : m_Camera) {
    for (auto& side : camera) side.Initialize(CCISMoveDataElement::kInitialCapacity);
  }
  for (int c = 0; c < kCameras; ++c) {
    m_Join[c].Initialize(CCISMoveDataElement::kInitialCapacity);
    m_Join[c].m_iSide = c;
  }
}

int CCISMove::ReadBuffer(CContScan* scan) { return scan->DoScan_2(); }

int CCISMove::CameraCount(CContScan* scan) {
  if (scan->m_ptrScanner == nullptr) return 0;
  // The cap keeps camera indices inside m_Camera and m_Join.
  return std::min<int>(scan->m_ptrScanner->m_InquiryPages.GetUInt8(0xC1, 19, 0), kCameras);
}

int CCISMove::DoTest(CContScan* scan) {
  if (scan == nullptr) return 0;
  if (m_bFirst) {
    // Windows are laid out once per object; a later change of resolution does not move them.
    m_bFirst = false;
    const CPicture& picture = scan->m_Pic;
    const int cameras = CameraCount(scan);
    for (int c = 0; c < cameras; ++c) {
      for (int side = 0; side < 2; ++side) {
        CCISMoveDataElement& e = m_Camera[c][side];
        // For a camera ending at pixel 7000 and a resolution of 300, the right window runs from
        // 6560 to 6860.
        e.m_iSearchStart = side == 0 ? picture.PixSumCameras(c - 1) + kStartWindowOffset
                                     : picture.PixSumCameras(c) - kEndWindowOffset;
        e.m_iSearchEnd = e.m_iSearchStart + picture.m_iResolution;  // one inch
        e.m_iCamera = c;
        e.m_iSide = side;
      }
    }
    m_iSelCamera = 0;
    m_iSelSide = 1;
    m_iSelJoin = -1;
  }
  return DetectLines(scan);
}

int CCISMove::DetectLines(CContScan* scan) {
  // Every call reads a buffer, even when no sample is due. Noise allows at most 51 reads, the
  // first and kNoiseRetries more; a read error ends the loop at once.
  for (int read = 0;; ++read) {
    const int result = ReadBuffer(scan);
    if (result != 0) return result;
    if (BufferWithoutCISNoise(scan)) break;
    if (read >= kNoiseRetries) return MapOrmTestErrorIDToOrmResult(kNoDataInLastScan);
  }
  const std::uint32_t now = Now();
  if (m_dwStart == 0) m_dwStart = m_dwNext = now;
  // Tick counts wrap: "due" is a signed difference.
  if (static_cast<std::int32_t>(m_dwNext - now) > 0) return 0;
  scan->ResetMarkerBuffer();
  const int time = static_cast<int>(now - m_dwStart);
  const int cameras = CameraCount(scan);
  for (int c = 0; c < cameras; ++c) {
    DetectLines(scan, &m_Camera[c][0], time);
    DetectLines(scan, &m_Camera[c][1], time);
  }
  for (int c = 0; c + 1 < cameras; ++c) {
    const CCISMoveDataElement& left = m_Camera[c][1];
    const CCISMoveDataElement& right = m_Camera[c + 1][0];
    // Still the index of the entries appended above. If either window lacks that entry, the join
    // gets none.
    const int n = m_iSample;
    if (left.m_iCount <= n || right.m_iCount <= n) continue;
    // The left camera's movement minus the right's: 3 pixels against 1 gives 2. Sample 0 gives 0.
    const float a = (left.m_pLineA[n] - left.m_pLineA[0]) - (right.m_pLineA[n] - right.m_pLineA[0]);
    const float b = (left.m_pLineB[n] - left.m_pLineB[0]) - (right.m_pLineB[n] - right.m_pLineB[0]);
    m_Join[c].SetData(time, a, b);
  }
  m_bNewData = true;
  // Deadlines count from the start, so a late call does not push later ones back: with m_iSample
  // at 5 the next is due 5000 ms after the start.
  m_dwNext = m_dwStart + static_cast<std::uint32_t>(m_iSample) * kSampleIntervalMs;
  ++m_iSample;
  return 0;
}

void CCISMove::DetectLines(CContScan* scan, CCISMoveDataElement* element, int time) {
  if (element == nullptr || element->m_iSearchStart < 0) return;
  CPicture& picture = scan->m_Pic;
  double first = -1.0;
  double second = -1.0;
  int from = element->m_iSearchStart;
  // Green of a colour line; a gray line has only the one byte a pixel.
  const int channel = picture.IsColor() ? 1 : 0;
  if (picture.FindCenterOfVerticalLine(0, from, element->m_iSearchEnd, kLineLevel, first, channel, -1, -1)) {
    scan->MarkBuffer(static_cast<int>(first), 2);
    // Continues past the first line's far edge, or the same line would be found again as the
    // second.
    from = static_cast<int>(picture.m_dEdgeSecond) + 1;
  } else {
    first = -1.0;
  }
  if (!picture.FindCenterOfVerticalLine(0, from, element->m_iSearchEnd, kLineLevel, second, channel, -1, -1)) {
    second = -1.0;
  } else {
    scan->MarkBuffer(static_cast<int>(second), 2);
  }
  // The second line goes in as a, which supplies the move, and the first as b. A missing line is
  // stored as -1.0, so the tables stay aligned by index.
  element->SetData(time, static_cast<float>(second), static_cast<float>(first));
}

bool CCISMove::BufferWithoutCISNoise(CContScan* scan) {
  const std::uint8_t* green = scan->GetBuffer(1);
  const int r = scan->m_Pic.m_iResolution;
  const int length = scan->m_iRawLength;
  const int cameras = CameraCount(scan);
  // With nothing to examine the buffer counts as usable, so no retries are spent on it.
  if (green == nullptr || r < 1 || cameras < 1) return true;
  // Every 4th pixel of the r pixels from `start` equal to the first, which is neither
  // black nor saturated: a CIS that outputs a flat level. Windows outside the line are
  // not examined.
  const auto flat = [&](int start) {
    if (start < 0 || start + r > length) return false;
    const std::uint8_t value = green[start];
    if (value < 1 || value > 254) return false;
    for (int i = 4; i < r; i += 4) {
      if (green[start + i] != value) return false;
    }
    return true;
  };
  // One flat window at either end of a camera rejects the whole buffer.
  for (int c = 0; c < cameras; ++c) {
    if (flat(scan->m_Pic.PixSumCameras(c - 1))) {
      Log_Msg("CLightLevelCalibration::BufferWithoutCISNoise()     Noise detected.", true);
      return false;
    }
    if (flat(scan->m_Pic.PixSumCameras(c) - r)) return false;
  }
  return true;
}

CCISMoveDataElement* CCISMove::GetSelectedData() {
  // A negative camera selects a join instead. The element stays owned by this object; null means
  // the selection is out of range.
  if (m_iSelCamera < 0) return m_iSelJoin >= 0 && m_iSelJoin < kCameras ? &m_Join[m_iSelJoin] : nullptr;
  if (m_iSelCamera >= kCameras || m_iSelSide < 0 || m_iSelSide > 1) return nullptr;
  return &m_Camera[m_iSelCamera][m_iSelSide];
}
