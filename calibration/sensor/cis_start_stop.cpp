/*
 * Adds up scanned lines per pixel and colour and derives from them where each camera's usable
 * pixels and its white and black patches start and end. SetBuffer feeds lines into 16-bit block
 * sums, which SettleSums moves into the 32-bit sums before they are read. When the set number of
 * lines is reached, Calculate smooths the sums and takes the positions from a search or from the
 * scanner's stored table. The patch levels are then measured from the unsmoothed sums. Without a
 * black patch a dark pass has to run first, because the later light pass uses the black level it
 * stored.
 */
#include "calibration/sensor/cis_start_stop.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/sensor/byte_line_sums.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/numeric_helpers.h"
#include "calibration/toolkit/picture.h"

namespace {

constexpr int kPositionArrays = 16;

char Letter(int camera) { return static_cast<char>('A' + camera); }

}  // namespace

CCISStartStop::CCISStartStop() { Reset(); }

CCISStartStop::~CCISStartStop() = default;

// Swapping with an empty vector frees the memory, which clear() would not have to do. The empty
// rolling buffers also make the next SetBuffer allocate again. The line limit and the measured
// patch levels are left alone, so a black level from a dark pass outlives a reset.
void CCISStartStop::Reset() {
  m_iError = kOk;
  m_bGray = 0;
  for (int k = 0; k < kColours; ++k) {
    std::vector<std::int32_t>().swap(m_sum[k]);
    qx::calibration::tBlockSums().swap(m_partial[k]);
    std::vector<std::int32_t>().swap(m_rolling[k]);
    std::vector<std::int32_t>().swap(m_rollingCopy[k]);
  }
  m_iPartialLines = 0;
  m_uPartialColours = 0;
  // A count of -1 means that no buffers exist yet, and SetBuffer takes no line until Allocate has
  // set it to 0.
  m_iCount = m_iCameraCount = m_iLength = m_iResolution = m_iPixPerCamera = -1;
  m_pPicture = nullptr;
  m_bCalculated = m_bRawSignal = m_bDeadSubCIS = m_bDone = m_bDataSent = false;
  std::memset(m_bDeadSubCISFlag, 0, sizeof m_bDeadSubCISFlag);
  m_dWidth = -1.0;
  m_iZeroPixels = m_iFullPixels = 0;
  int* positions[kPositionArrays] = {m_iCamFirstPix, m_iCamEndPix, m_iCamAverage, m_iLightFirst,
                                     m_iLightLast,   m_iPatchEdge, m_iEndLight,   m_iStart,
                                     m_iEnd,         m_iWhiteStart, m_iWhiteEnd,  m_iBlackStart,
                                     m_iBlackEnd,    m_iWhite_2_Start, m_iWhite_2_End, m_iCamEndPos};
  // The pixel sums of the cameras are not positions: they start at 0.
  for (int a = 0; a < kPositionArrays - 1; ++a) std::fill(positions[a], positions[a] + kCameras, -1);
  std::fill(m_iCamEndPos, m_iCamEndPos + kCameras, 0);
}

// A number out of range is refused and the earlier limit stays in force.
bool CCISStartStop::SetCountBufferMax(int lines) {
  if (lines < 1 || lines > kMaxLines) return false;
  m_iCountBufferMax = lines;
  return true;
}

// Indexes out of range answer false instead of reading outside the table.
bool CCISStartStop::DeadSubCisFlag(int camera, int sub) const {
  return camera >= 0 && camera < kCameras && sub >= 0 && sub < kSubCis && m_bDeadSubCISFlag[camera][sub];
}

bool CCISStartStop::Initialized() const {
  if (m_iCount == -1 || m_iCountBufferMax == -1 || m_iCameraCount == -1 || m_iResolution == -1) return false;
  return m_dWidth > 0.0;
}

// Starts a new measurement at the current length. With no valid length nothing changes, so the
// count keeps its value.
void CCISStartStop::Allocate() {
  if (m_iLength < 1) return;
  const auto n = static_cast<std::size_t>(m_iLength);
  for (int k = 0; k < kColours; ++k) {
    // The copy is cleared only when the length changes: the smoothed lines of a raw pass stay
    // readable while the next pass is collected.
    if (m_rollingCopy[k].size() != n) m_rollingCopy[k].assign(n, 0);
    m_sum[k].assign(n, 0);
    m_partial[k].assign(n, 0);
    m_rolling[k].assign(n, 0);
  }
  m_iCount = 0;
  m_iPartialLines = 0;
  m_uPartialColours = 0;
  m_bDone = false;
  m_iPatchWidth = 40;
  // Adding 0.5 rounds to the nearest pixel: 300 dpi x 10.5 over 4 cameras is 787.5 and becomes
  // 788.
  m_iPixPerCamera = m_iCameraCount > 0 ? static_cast<int>(m_iResolution * m_dWidth / m_iCameraCount + 0.5) : -1;
}

// Adds one line, with a null pointer for a colour that was not scanned. The first line fixes the
// record's length: later ones are cut to it, and a shorter one adds to its own pixels only.
void CCISStartStop::SetBuffer(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                              const std::uint8_t* gray, int length) {
  if (length < 1) return;
  if (m_rolling[0].empty()) {
    m_iLength = std::min(length, kMaxLength);
    Allocate();
  }
  // The sums are 32-bit: a line that could overflow them is not taken.
  if (m_iCount < 0 || m_iCount >= kMaxLines) return;
  const int n = std::min(length, m_iLength);
  const std::uint8_t* lines[kColours] = {red, green, blue, gray};
  // Counted in 64 bits and then capped, so the int members stop at their maximum instead of
  // wrapping.
  std::int64_t zeros = m_iZeroPixels, full = m_iFullPixels;
  for (int k = 0; k < kColours; ++k) {
    if (lines[k] == nullptr) continue;
    // Marks the colour as having bytes in the open block, so that SettleSums can pass over the
    // others.
    m_uPartialColours |= 1u << k;
    const qx::calibration::tByteEdgeCounts counts = qx::calibration::AddLine16(lines[k], n, m_partial[k].data());
    zeros += counts.zeros;
    full += counts.full;
  }
  m_iZeroPixels = static_cast<int>(std::min<std::int64_t>(0x7FFFFFFF, zeros));
  m_iFullPixels = static_cast<int>(std::min<std::int64_t>(0x7FFFFFFF, full));
  // The 257th line fills a block: 257 x 255 = 65,535 is the most a 16-bit sum can hold, so it must
  // be emptied before another line is added.
  if (++m_iPartialLines == qx::calibration::kBlockLines) SettleSums();
  ++m_iCount;
  // The count is raised before this test because Calculate divides by it. With an equality test
  // the calculation starts once, and lines added after that do not repeat it.
  if (m_iCount == m_iCountBufferMax) {
    m_bDone = true;
    Calculate();
  }
}

// Brings the 32-bit sums up to date, and must run before m_sum is read. It is const so that the
// reading methods can call it: the totals stay the same and only move from the block to the sums.
// Calling it again without new lines does nothing.
void CCISStartStop::SettleSums() const {
  if (m_iPartialLines == 0) return;
  for (int k = 0; k < kColours; ++k) {
    if ((m_uPartialColours & (1u << k)) != 0 && m_partial[k].size() == m_sum[k].size() && !m_sum[k].empty()) {
      qx::calibration::WidenInto32(m_partial[k].data(), static_cast<int>(m_sum[k].size()), m_sum[k].data());
    }
  }
  m_iPartialLines = 0;
  m_uPartialColours = 0;
}

// Writes the mean line of each colour asked for, rounded to nearest by adding half the count
// first: a sum of 10 over 4 lines gives (10 + 2) / 4 = 3. Null outputs are skipped, and without
// lines the buffers stay untouched.
void CCISStartStop::GetBuffer(std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue, std::uint8_t* gray,
                              int n) const {
  if (m_iCount < 1 || n < 1) return;
  SettleSums();
  n = std::min(n, m_iLength);
  std::uint8_t* out[kColours] = {red, green, blue, gray};
  const std::int32_t half = m_iCount / 2;
  for (int k = 0; k < kColours; ++k) {
    if (out[k] == nullptr || m_sum[k].empty()) continue;
    for (int i = 0; i < n; ++i) out[k][i] = static_cast<std::uint8_t>((m_sum[k][static_cast<std::size_t>(i)] + half) / m_iCount);
  }
}

const std::int32_t* CCISStartStop::Rolling(int colour) const {
  return colour >= 0 && colour < kColours && !m_rolling[colour].empty() ? m_rolling[colour].data() : nullptr;
}
const std::int32_t* CCISStartStop::RollingCopy(int colour) const {
  return colour >= 0 && colour < kColours && !m_rollingCopy[colour].empty() ? m_rollingCopy[colour].data() : nullptr;
}

// An unset count of -1 becomes 0, so loops over the cameras do not run, and a count too large
// cannot index past the per-camera arrays.
int CCISStartStop::Cameras() const { return std::clamp(m_iCameraCount, 0, kCameras); }

// Camera c's pixels in the line, cut to the record's length: a picture that claims more
// pixels than the lines carried never makes the search read past them.
int CCISStartStop::CameraStart(int camera) const {
  // Without a picture both start and end are 0, which makes the camera's range empty.
  if (m_pPicture == nullptr) return 0;
  return std::clamp(m_pPicture->PixSumCameras(camera - 1), 0, std::max(m_iLength, 0));
}
int CCISStartStop::CameraEnd(int camera) const {
  if (m_pPicture == nullptr) return 0;
  return std::clamp(m_pPicture->PixSumCameras(camera), 0, std::max(m_iLength, 0));
}
int CCISStartStop::PictureResolution() const {
  return m_pPicture != nullptr && m_pPicture->m_iResolution > 0 ? m_pPicture->m_iResolution : m_iResolution;
}

// Mean of the pixels from `from` up to but excluding `to`, clipped to the line and truncated to an
// integer. An empty range gives 0, which the callers treat like a camera without signal.
int CCISStartStop::Mean(const std::int32_t* line, int from, int to) const {
  from = std::max(from, 0);
  to = std::min(to, m_iLength);
  if (from >= to) return 0;
  long long sum = 0;
  for (int i = from; i < to; ++i) sum += line[i];
  return static_cast<int>(sum / (to - from));
}

// Fills in the colour slots in use: 3 alone for gray, otherwise 0 to 2. The caller's array needs
// room for three.
void CCISStartStop::ActiveColours(int* colours, int& n) const {
  if (m_bGray != 0) {
    colours[0] = 3;
    n = 1;
  } else {
    colours[0] = 0;
    colours[1] = 1;
    colours[2] = 2;
    n = 3;
  }
}

// Smooths the mean line with a ring of 2h + 1 values. While the ring fills, results go to the
// index just read; after that they go h pixels back, to the middle of the window. With h = 2 the
// first loop writes 0 to 4 and the second starts at 3, so 3 and 4 are replaced by centred values.
void CCISStartStop::Calculate_RollingDouble() {
  if (m_iCount < 1 || m_iLength < 1) return;
  SettleSums();
  const int h = m_iRollingHalf;
  int colours[3];
  int n = 0;
  ActiveColours(colours, n);
  for (int a = 0; a < n; ++a) {
    const int k = colours[a];
    const std::int32_t* sum = m_sum[k].data();
    std::int32_t* rolling = m_rolling[k].data();
    CRollingDouble ring;
    ring.SetCount(2 * h + 1);
    // Dividing by the line count puts the smoothed values on the 0 to 255 scale of the bytes,
    // whatever the number of lines, and the fixed threshold in DeadSubCisTest relies on that.
    const double count = m_iCount;
    for (int i = 0; i <= 2 * h && i < m_iLength; ++i) {
      ring.SetValue(sum[i] / count);
      rolling[i] = static_cast<std::int32_t>(ring.GetValue());
    }
    for (int i = 2 * h + 1; i <= m_iLength - h - 1; ++i) {
      ring.SetValue(sum[i] / count);
      rolling[i - h] = static_cast<std::int32_t>(ring.GetValue());
    }
    if (m_bRawSignal) m_rollingCopy[k] = m_rolling[k];
  }
}

// Mean level per pixel and line of one window, stored under colour and camera and also returned. A
// sum of 800,000 over 40 pixels and 100 lines gives 200.0. The stored value is zeroed first, so an
// empty window or a record without lines leaves 0 and not an older result.
double CCISStartStop::PatchIntensity(double (&store)[kColours * kCameras], const int (&start)[kCameras],
                                     const int (&end)[kCameras], int colour, int camera) {
  if (colour < 0 || colour > 3) {
    Log_Msg_Int("Error: iColor value bad", colour);
    return 0.0;
  }
  if (camera < 0 || camera > 7) {
    Log_Msg_Int("Error: iCameravalue bad", camera);
    return 0.0;
  }
  double& value = store[colour * kCameras + camera];
  value = 0.0;
  if (m_sum[colour].empty() || m_iCount < 1) return 0.0;
  SettleSums();
  // A window reaching past the line is measured over the part inside it.
  const int from = std::max(start[camera], 0);
  const int to = std::min(end[camera], m_iLength);
  if (from >= to) return 0.0;
  long long s = 0;
  for (int i = from; i < to; ++i) s += m_sum[colour][static_cast<std::size_t>(i)];
  if (s >= 1 && start[camera] < end[camera]) {
    value = static_cast<double>(s) / (static_cast<double>(to - from) * m_iCount);
  }
  return value;
}

double CCISStartStop::CalculateWhitePatchIntensity(int colour, int camera) {
  return PatchIntensity(m_dWhitePatch, m_iWhiteStart, m_iWhiteEnd, colour, camera);
}
double CCISStartStop::CalculateBlackPatchIntensity(int colour, int camera) {
  return PatchIntensity(m_dBlackPatch, m_iBlackStart, m_iBlackEnd, colour, camera);
}
double CCISStartStop::CalculateWhite_2_PatchIntensity(int colour, int camera) {
  return PatchIntensity(m_dWhite_2_Patch, m_iWhite_2_Start, m_iWhite_2_End, colour, camera);
}

// The returned values are dropped on purpose: each call also stores its result in the member
// table.
void CCISStartStop::PatchIntensities(int camera, bool white2) {
  int colours[3];
  int n = 0;
  ActiveColours(colours, n);
  for (int a = 0; a < n; ++a) {
    CalculateWhitePatchIntensity(colours[a], camera);
    CalculateBlackPatchIntensity(colours[a], camera);
    if (white2) CalculateWhite_2_PatchIntensity(colours[a], camera);
  }
}

// The missing black patch is tested first, so it takes precedence over the static table, which
// that path consults by itself.
void CCISStartStop::Calculate() {
  if (m_pScanner != nullptr && !m_pScanner->CIS_Has_BlackPatch()) {
    Calculate_WhenNoBlackPatchAvailable();
  } else if (m_pScanner != nullptr && m_pScanner->UseStaticStartStop()) {
    Calculate_UseStaticStartStop();
  } else {
    // The standard search.
    Calculate_RollingDouble();
    if (m_iLength < 1 || m_iCount < 1) return;
    for (int n = 0; n < kCameras; ++n) m_iCamEndPos[n] = m_pPicture != nullptr ? m_pPicture->PixSumCameras(n) : 0;
    // The search runs on one signal only, gray or green, and the positions found there serve the
    // other colours too.
    const std::int32_t* B = m_rolling[m_bGray != 0 ? 3 : 1].data();
    const int h = m_iRollingHalf;
    const int r = PictureResolution();
    const int cameras = Cameras();
    for (int c = 0; c < cameras; ++c) {
      int s = CameraStart(c);
      const int e = CameraEnd(c);
      m_iCamFirstPix[c] = s;
      m_iCamEndPix[c] = e;
      m_iPicWidth = m_pPicture != nullptr ? m_pPicture->m_iWidth : -1;
      const int M = Mean(B, s, e);
      m_iCamAverage[c] = M;
      // A raw pass only records the camera's range and average; no edges are searched.
      if (m_bRawSignal) continue;
      DeadSubCisTest(B, c, s, e);
      const int half = M / 2;
      // Bright at the start but dark one window further on means a short bright stretch at the
      // camera's edge. It is skipped, or the search below would take it for the first light pixel.
      if (s + 2 * h + 1 < e && B[s] > half && B[s + 2 * h + 1] <= half) s += 2 * h + 1;
      if (M <= 0) continue;
      for (int x = s; x < e; ++x) {
        if (B[x] > half) {
          m_iLightFirst[c] = x;
          break;
        }
      }
      // Searches leftwards from the camera's end in three steps, each starting from the result of
      // the one before: the end of the light, the edge where the dark patch begins, and the last
      // light pixel before that patch. Two neighbouring pixels must agree, so a single outlier
      // does not count as an edge. A step that finds nothing leaves its position unchanged, and -1
      // stops the steps after it.
      if (e - 20 > s + 1) {
        for (int x = e - 20; x >= s + 2; --x) {
          if (B[x] > half && B[x - 1] > half) {
            m_iEndLight[c] = x;
            break;
          }
        }
        if (m_iEndLight[c] != -1) {
          // Jumps a sixth of an inch, 100 pixels at 600 dpi, before looking for the dark patch;
          // the step after it jumps an eighth.
          for (int x = std::min(m_iEndLight[c] - r / 6, e - 1); x >= s + 2; --x) {
            if (B[x] < half && B[x - 1] < half) {
              m_iPatchEdge[c] = x;
              break;
            }
          }
        }
        if (m_iPatchEdge[c] != -1) {
          for (int x = std::min(m_iPatchEdge[c] - r / 8, e - 1); x >= s + 2; --x) {
            if (B[x] > half && B[x - 1] > half) {
              m_iLightLast[c] = x;
              break;
            }
          }
        }
      }
    }
    if (!m_bRawSignal) {
      long long total = 0;
      // The cameras together must see at least the nominal width. What they see beyond it is cut
      // evenly from both sides of each: two cameras with 5200 light pixels against 17 inches at
      // 600 dpi have 10,400 - 10,200 = 200 too many, so each side loses 200 / 4 = 50.
      for (int c = 0; c < cameras; ++c) total += m_iLightLast[c] - m_iLightFirst[c];
      const long long excess = total - static_cast<long long>(m_dWidth * m_iResolution);
      if (excess < 0) {
        Log_Msg(("ERROR:   Not enough Light Pixels.  " + std::string(48, '-')).c_str(), true);
        m_iError = kNotEnoughLight;
        return;
      }
      const bool white2 = m_pScanner != nullptr && m_pScanner->CIS_Use_WhitePatch_2();
      const int trim = cameras > 0 ? static_cast<int>(excess / (2 * cameras)) : 0;
      const int halfPatch = m_iPatchWidth / 2;
      long long calWidth = 0;
      for (int c = 0; c < cameras; ++c) {
        m_iStart[c] = m_iLightFirst[c] + trim;
        m_iEnd[c] = m_iLightLast[c] - trim;
        // Each patch window is centred between the edges found around it. With the light ending at
        // 990, the patch edge at 840 and the last light pixel at 780, the centres are 915 and 810,
        // and a patch width of 40 gives 895 to 935 and 790 to 830.
        const int white = (m_iEndLight[c] + m_iPatchEdge[c]) / 2;
        const int black = (m_iLightLast[c] + m_iPatchEdge[c]) / 2;
        m_iWhiteStart[c] = white - halfPatch;
        m_iWhiteEnd[c] = white + halfPatch;
        m_iBlackStart[c] = black - halfPatch;
        m_iBlackEnd[c] = black + halfPatch;
        Log_Msg_Format(true, "Camera = %c   Start = %5d   End =%5d   CameraWidth %5d (%5d %5d)", Letter(c), m_iStart[c], m_iEnd[c],
             m_iCamEndPix[c] - m_iCamFirstPix[c], m_iCamFirstPix[c], m_iCamEndPix[c]);
        PatchIntensities(c, white2);
        calWidth += m_iEnd[c] - m_iStart[c];
      }
      Log_Msg_Format(true, "Cal Pixel Width %d (%6.2f)", static_cast<int>(calWidth),
           m_iResolution > 0 ? static_cast<double>(calWidth) / m_iResolution : 0.0);
      m_bCalculated = true;
    }
    Check_StartStopValues();
    // The picture serves one calculation: without setting it again, the next one would find empty
    // camera ranges.
    m_pPicture = nullptr;
  }
}

// Splits the camera into kSubCis windows and reports one as dead when fewer than w / 120 of its
// pixels exceed 30. At 1200 pixels that is fewer than 10 lit out of 100. Below 120 pixels the
// limit is 0, so nothing is reported. Stopping w / 24 before the end keeps a small remainder from
// counting as a window of its own.
void CCISStartStop::DeadSubCisTest(const std::int32_t* B, int camera, int from, int to) {
  const int w = to - from;
  if (from >= to - w / 24) return;
  // A camera narrower than twelve pixels is tested as one window.
  const int sub = w / kSubCis > 0 ? w / kSubCis : w;
  for (int p = from; p < to - w / 24; p += sub) {
    int light = 0;
    for (int x = p; x < std::min(p + sub, m_iLength); ++x) light += B[x] > 30;
    if (light < w / 120) {
      // Integer division can leave one window more than there are sub-CIS: 131 pixels in steps of
      // 10 reach a start at 120, index 12, which is booked on the last one.
      const int index = std::min((p - from) / sub, kSubCis - 1);
      Log_Msg_Format(true, "ERROR:   Dead Sub CIS : Camera %c  sub-CIS %d", Letter(camera), index);
      m_bDeadSubCIS = true;
      m_bDeadSubCISFlag[camera][index] = true;
      m_iError = kDeadSubCis;
      CCamera::SetGlobalCameraFailed(camera);
    }
  }
}

// Takes the positions from the scanner instead of searching for them. The table counts from each
// camera's first pixel, so the camera's start in the line is added to each value. The smoothed
// lines are still computed but do not influence the windows.
void CCISStartStop::Calculate_UseStaticStartStop() {
  if (m_pScanner == nullptr) return;
  Calculate_RollingDouble();
  const int cameras = Cameras();
  int start[kCameras] = {}, end[kCameras] = {};
  m_pScanner->CIS_ReadStartStop(start, end, cameras);
  int ws[kCameras] = {}, we[kCameras] = {}, bs[kCameras] = {}, be[kCameras] = {}, w2s[kCameras] = {},
      w2e[kCameras] = {};
  m_pScanner->CIS_ReadStartStopWhiteBlack(ws, we, bs, be, w2s, w2e, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, cameras);
  const bool white2 = m_pScanner->CIS_Use_WhitePatch_2();
  for (int c = 0; c < cameras; ++c) {
    const int s = CameraStart(c);
    m_iStart[c] = start[c] + s;
    m_iEnd[c] = end[c] + s;
    m_iWhiteStart[c] = ws[c] + s;
    m_iWhiteEnd[c] = we[c] + s;
    m_iBlackStart[c] = bs[c] + s;
    m_iBlackEnd[c] = be[c] + s;
    m_iWhite_2_Start[c] = w2s[c] + s;
    m_iWhite_2_End[c] = w2e[c] + s;
    m_iCamFirstPix[c] = s;
    m_iCamEndPix[c] = CameraEnd(c);
    PatchIntensities(c, white2);
  }
  m_bCalculated = true;
}

// Works in two passes. The raw pass, with the lamp off, measures the black level of each camera;
// the next one, with light, reads it back from m_dBlackPatch and looks for the end of the light
// against the white strip at the camera's end. The search is repeated for each active colour, and
// a later colour overwrites the positions of an earlier one.
void CCISStartStop::Calculate_WhenNoBlackPatchAvailable() {
  if (m_pScanner == nullptr) return;
  Calculate_RollingDouble();
  if (m_iLength < 1 || m_iCount < 1) return;
  for (int n = 0; n < kCameras; ++n) m_iCamEndPos[n] = m_pPicture != nullptr ? m_pPicture->PixSumCameras(n) : 0;
  const int h = m_iRollingHalf;
  const int r = PictureResolution();
  const int cameras = Cameras();
  const bool staticTable = !m_bRawSignal && m_pScanner->UseStaticStartStop();
  const bool white2 = !m_bRawSignal && m_pScanner->CIS_Use_WhitePatch_2();
  int blur = 0;
  // Without a blur value from the scanner the cameras are not narrowed.
  if (!m_bRawSignal && m_pScanner->GetBlurStitchValue(blur) != 0) blur = 0;
  const long long width1200 = m_pScanner->m_InquiryPages.GetInt32(0xC1, 28, 0);
  int colours[3];
  int n = 0;
  ActiveColours(colours, n);
  long long allWidth = 0;
  for (int a = 0; a < n; ++a) {
    const int k = colours[a];
    const std::int32_t* B = m_rolling[k].data();
    for (int c = 0; c < cameras; ++c) {
      int s = CameraStart(c);
      const int e = CameraEnd(c);
      m_iCamFirstPix[c] = s;
      m_iCamEndPix[c] = e;
      if (m_bRawSignal) {
        // The dark pass: the black level is the camera's first pixels with the lamp off.
        m_iBlackStart[c] = s;
        m_iBlackEnd[c] = s + m_iPatchWidth;
        Log_Msg_Format(true, " BlackPatch(%d) = %6.2f", c, CalculateBlackPatchIntensity(k, c));
        // The window was needed only for this measurement. The marker makes Check_StartStopValues
        // skip it and tells the light pass to set the camera's start itself.
        m_iBlackStart[c] = m_iBlackEnd[c] = kNoWindow;
        continue;
      }
      const double K = m_dBlackPatch[k * kCameras + c];
      // Half an inch is left out at both ends, so that the strip at the end does not distort the
      // average.
      const int a0 = s + r / 2, b0 = e - r / 2;
      const int M = Mean(B, a0, b0);
      m_iCamAverage[c] = M;
      DeadSubCisTest(B, c, std::max(a0, 0), std::min(b0, m_iLength));
      const int Kr = static_cast<int>(K + 0.5);
      Log_Msg_Format(true, "Camera %c IP_AVG = %d  BlackPatch = %d  Limit = %d", Letter(c), M, Kr, (M - Kr) * 70 / 100 + Kr);
      if (M <= 0) continue;
      // Compares 42 pixels of the strip near the camera's end with 42 pixels half an inch further
      // in. The limit lies 70 percent of the way up from the first to the second: with 150 and 200
      // it is 35 + 150 = 185, and the first pixel at or below it ends the light.
      const int W = Mean(B, e - h - 44, e - h - 2);
      const int I = Mean(B, e - r / 2 - 42, e - r / 2);
      const int limit = (I - W) * 7 / 10 + W;
      Log_Msg_Format(true, "Camera %c IP_AVG_End = %d  WhitePatch = %d  Limit = %d", Letter(c), I, W, limit);
      for (int x = std::max(e - r / 2 - 42, 0); x < std::min(e - h - 2, m_iLength); ++x) {
        if (B[x] <= limit) {
          m_iLightLast[c] = x;
          break;
        }
      }
      if (staticTable) {
        int ws = 0, we = 0, unused1 = 0, unused2 = 0, w2s = 0, w2e = 0;
        m_pScanner->CIS_GetCamera_StartStopWhiteBlack(c, ws, we, unused1, unused2, w2s, w2e);
        m_iWhiteStart[c] = ws + s;
        m_iWhiteEnd[c] = we + s;
        m_iWhite_2_Start[c] = w2s + s;
        m_iWhite_2_End[c] = w2e + s;
        m_iStart[c] = m_pScanner->CIS_GetStart(c) + s;
        m_iEnd[c] = m_pScanner->CIS_GetStop(c) + s;
      } else {
        if (m_iBlackStart[c] == kNoWindow) m_iStart[c] = s + (c > 0 ? blur : 0);
        // The blur margin is taken off only where two cameras meet: the first camera keeps its
        // start and an end camera its stop.
        m_iEnd[c] = m_iLightLast[c] - (m_pScanner->IsEndCamera(c) ? 0 : blur);
        const int maxw = cameras > 0 ? static_cast<int>(r * (width1200 / 1200.0) / cameras) : 0;
        // A camera wider than its share of the page width is narrowed around its centre. With
        // 20,400 in 1200ths of an inch, 600 dpi and two cameras, the share is 600 x 17 / 2 = 5100
        // pixels.
        if (m_iEnd[c] - m_iStart[c] > maxw) {
          const int centre = (m_iEnd[c] + m_iStart[c]) / 2;
          m_iStart[c] = centre - maxw / 2;
          m_iEnd[c] = centre + maxw / 2;
        }
        const int white = ((e - h - 2) + m_iLightLast[c]) / 2;
        m_iWhiteStart[c] = white - m_iPatchWidth / 2;
        m_iWhiteEnd[c] = white + m_iPatchWidth / 2;
        if (white2) {
          m_iWhite_2_Start[c] = m_iStart[c];
          m_iWhite_2_End[c] = m_iStart[c] + 42;
        }
      }
      const int pix = m_iEnd[c] - m_iStart[c];
      Log_Msg_Format(true, "Camera = %c   Start = %5d   End =%5d   CameraWidth %5d (%5d %5d)", Letter(c), m_iStart[c], m_iEnd[c],
           e - s, s, e);
      Log_Msg_Format(true, "Camera = %c   PixWidth %5d   (%.2f)", Letter(c), pix, r > 0 ? static_cast<double>(pix) / r : 0.0);
      for (int b = 0; b < n; ++b) {
        CalculateWhitePatchIntensity(colours[b], c);
        if (white2) CalculateWhite_2_PatchIntensity(colours[b], c);
      }
      allWidth += pix;
      Log_Msg_Format(true, "All Cameras   PixWidth %5d   (%.2f)", static_cast<int>(allWidth), r > 0 ? static_cast<double>(allWidth) / r : 0.0);
      Log_Msg_Format(true, "All Rohm+Gap  PixWidth %5d   (%.2f)", m_iEnd[c] - CameraStart(0),
           r > 0 ? static_cast<double>(m_iEnd[c] - CameraStart(0)) / r : 0.0);
      m_bCalculated = true;
      Check_StartStopValues();
    }
  }
  m_pPicture = nullptr;
}

// Checks that the start, white and black windows lie within their camera. It does nothing once an
// error is set, so the first one is kept. Windows that are unset or marked kNoWindow are skipped.
// A value equal to the camera's end passes, since window ends are exclusive.
void CCISStartStop::Check_StartStopValues() {
  if (m_iError != kOk || m_bDeadSubCIS || m_bRawSignal || Cameras() == 0) return;
  for (int c = 0; c < Cameras(); ++c) {
    const int pairs[3][2] = {{m_iStart[c], m_iEnd[c]}, {m_iWhiteStart[c], m_iWhiteEnd[c]},
                             {m_iBlackStart[c], m_iBlackEnd[c]}};
    for (const auto& p : pairs) {
      if (p[0] == -1 || p[0] == kNoWindow) continue;
      auto outside = [&](int v) { return v < m_iCamFirstPix[c] || v > m_iCamEndPix[c]; };
      if (outside(p[0]) || outside(p[1])) {
        m_iError = kValueOutsideCamera;
        Log_Msg_Int("Error: CIS_SS_ERROR_START_STOP_VALUE_ERROR Camera", c);
        // Leaves only the loop over the windows: a camera is logged once, and the next ones are
        // still checked.
        break;
      }
    }
  }
}
