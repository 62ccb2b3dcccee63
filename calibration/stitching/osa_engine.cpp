/*
 * Runs one measuring and adjusting step for a row of cameras. DoTest scans, finds vertical lines
 * at both ends of each camera's part of the picture, and matches them across red, green and blue.
 * Line spacing is turned into a height per camera side, the heights are chained into a distance
 * per camera, and a per-camera state machine turns those distances into motor commands. Stages
 * pass data through m_Data and m_dDist and must run in that order, since each one reads what the
 * one before it wrote. They also share m_dwResult: once it is nonzero, the later stages return
 * without doing anything.
 */
#include "calibration/stitching/osa_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"

namespace {

// Values passed to MarkBuffer to annotate the scan. The engine does not read them back, so they
// have no influence on the measurement.
constexpr int kMarkRemoved = 1;
constexpr int kMarkAccepted = 2;
constexpr int kMarkUsableRange = 3;
constexpr int kMarkMeasuring = 4;

}  // namespace

// Returns false when the list is full, which FindLines takes as the signal to end its search.
bool COSA_Data_Color::AddLine(double centre, double left, double right) {
  if (m_iLines >= kMaxLines) return false;
  m_pLines[m_iLines++] = {centre, left, right};
  return true;
}

// Closes the gap, so every later line moves down by one index. Triples hold indices into these
// lists, so a caller that removes a line in front of them must lower their index for that colour
// too.
void COSA_Data_Color::RemoveLine(int index) {
  if (index < 0 || index >= m_iLines) return;
  for (int i = index; i + 1 < m_iLines; ++i) m_pLines[i] = m_pLines[i + 1];
  --m_iLines;
  m_pLines[m_iLines] = COSA_Line{};
}

// Looks for the first green and the first blue line, from the given indices on, whose centre is
// less than 2 pixels from the red one. With red at 100.0 and green lines at 97.5 and 101.2, the
// first is skipped and index 1 is returned. Both outputs are written even when the result is
// false, so one of them may hold a valid index while the other is -1.
bool COSA_Data::IsRedVerticalLine(int red, int greenFrom, int blueFrom, int& green, int& blue) const {
  green = -1;
  blue = -1;
  const COSA_Data_Color& r = m_pColor[0];
  if (red < 0 || red >= r.m_iLines) return false;
  const double centre = r.m_pLines[red].centre;
  auto walk = [centre](const COSA_Data_Color& list, int from) {
    for (int i = std::max(from, 0); i < list.m_iLines; ++i) {
      const double c = list.m_pLines[i].centre;
      // Stopping early relies on the centres rising with the index. FindLines provides that by
      // searching from left to right.
      if (c - centre > 2.0) break;
      if (std::fabs(c - centre) < 2.0) return i;
    }
    return -1;
  };
  green = walk(m_pColor[1], greenFrom);
  blue = walk(m_pColor[2], blueFrom);
  return green >= 0 && blue >= 0;
}

// Drops the match only; the three lines it referred to stay in their colour lists.
void COSA_Data::RemoveTriple(int index) {
  if (index < 0 || index >= m_iTriples) return;
  for (int i = index; i + 1 < m_iTriples; ++i) m_pTriples[i] = m_pTriples[i + 1];
  --m_iTriples;
  m_pTriples[m_iTriples] = COSA_Triple{};
}

// Empties lines and triples but leaves m_iLineInfo and the heights alone. A side that cannot be
// analysed in this step therefore still offers its last height to FindPosition.
void COSA_Data::ClearLines() {
  for (COSA_Data_Color& colour : m_pColor) {
    for (int i = 0; i < colour.m_iLines; ++i) colour.m_pLines[i] = COSA_Line{};
    colour.m_iLines = 0;
  }
  for (int i = 0; i < m_iTriples; ++i) m_pTriples[i] = COSA_Triple{};
  m_iTriples = 0;
}

COscilloscopeStitchAndAlignment::COscilloscopeStitchAndAlignment() {
  for (CRollingDouble& mean : m_rdDist) mean.SetCount(50);
  m_rdKPlateDiff.SetCount(50);
  // A value this low means that no pre-alignment figure is set; PreAlignmentFails accepts entries
  // above -10000 only.
  std::fill(std::begin(m_dAlignDiff_Pre), std::end(m_dAlignDiff_Pre), -1e9);
  std::fill(std::begin(m_ReverseAllowed), std::end(m_ReverseAllowed), true);
  std::fill(std::begin(m_ForwardAllowed), std::end(m_ForwardAllowed), true);
}

COscilloscopeStitchAndAlignment::~COscilloscopeStitchAndAlignment() = default;

const char* COscilloscopeStitchAndAlignment::StatusName(int status) {
  // Indexed directly by the status value, so the order must follow the status constants. The
  // padding to ten characters keeps the columns of the log line aligned.
  static const char* const kNames[] = {"IDLE      ", "MEASURE_ST", "PARKED    ", "MOTOR_STRT", "MOTOR_RUN ", "WAIT_1_SEC",
                                       "MEASURE_50", "MOTOR_XSEC", "FAILED    ", "ENDED     ", "DONE      "};
  if (status < 0 || status > OSA_CA_STATUS_DONE) return "-invalid- ";
  return kNames[status];
}

// Gives 0 until Initialize has created the layout, and is limited to kCameras because the result
// bounds loops over fixed arrays.
int COscilloscopeStitchAndAlignment::CameraCount() const {
  if (!m_ptrLayout) return 0;
  return std::clamp(m_ptrLayout->m_iCameraCount, 0, kCameras);
}

// Pixels taken up by cameras 0 to n. A negative n gives 0, so PixSum(scan, c - 1) is the picture
// column where camera c begins, camera 0 included.
int COscilloscopeStitchAndAlignment::PixSum(const CContScan* scan, int n) {
  return n < 0 ? 0 : std::max(scan->m_Pic.PixSumCameras(std::min(n, kCameras - 1)), 0);
}

void COscilloscopeStitchAndAlignment::CalculateSlantLines() {
  m_dSlope[0] = 1.0;
  m_dSlope[1] = -1.0;
  m_dOffset[0] = -0.45;
  m_dOffset[1] = m_dLineDistance_mm + 0.45;
}

// Prepares a new run by clearing the limit timer, the failure flags and the counters. The layout
// and the slant lines are made once and kept for later runs.
void COscilloscopeStitchAndAlignment::Initialize(CContScan* scan) {
  m_bCheckPreAlignment = true;
  m_bLimitTimerStarted = false;
  m_bLimitActive = false;
  std::fill(std::begin(m_iOvershootCount), std::end(m_iOvershootCount), 0);
  std::fill(std::begin(m_bCameraFailed), std::end(m_bCameraFailed), false);
  // The counters belong to one run of this engine, so a new run starts them afresh.
  m_iEmptyScans = 0;
  m_iFailedRuns = 0;
  if (!m_ptrLayout) m_ptrLayout = std::make_unique<CSorrelCameraLayout>(scan != nullptr ? scan->m_ptrScanner : nullptr);
  // A negative distance means it has not been worked out yet. Without a scan there is no
  // resolution, so it stays negative and a later call can fill it in. The conversion is dots per
  // inch times millimetres over 25.4: 5.08 mm at 600 dpi is 120 pixels.
  if (m_dLineDistance < 0.0) {
    CalculateSlantLines();
    if (scan != nullptr) m_dLineDistance = scan->m_Pic.m_iResolution * m_dLineDistance_mm / 25.4;
  }
  for (int j = 0; j < kCameras - 1; ++j)
    Log_Msg_Format(true, "m_dAlignDiff_Pre[%c] % 4.2f", 'A' + j, m_dAlignDiff_Pre[j]);
}

int COscilloscopeStitchAndAlignment::ScanStep(CContScan* scan, int& received) {
  const int result = scan->DoScan_2();
  received = scan->m_Pic.m_iReceived;
  return result;
}

// Decides two things in DoTest: whether five extra scans are made, and, together with
// SorrelOrHarlo, which motor control is used.
bool COscilloscopeStitchAndAlignment::SixBuffersPerTest(CContScan* scan) {
  return scan->m_ptrScanner != nullptr && scan->m_ptrScanner->IsHarloOrNewer();
}

bool COscilloscopeStitchAndAlignment::SorrelOrHarlo(CContScan* scan) {
  return scan->m_ptrScanner != nullptr && scan->m_ptrScanner->IsSorrelOrHarlo();
}

// Reads one scan and records the first error in m_dwResult. The count of empty scans lives across
// calls and steps, and a single scan with data sets it back to zero.
int COscilloscopeStitchAndAlignment::DoScan(CContScan* scan) {
  // An earlier error is returned without touching the scanner, so repeated calls in DoTest cannot
  // overwrite it.
  if (m_dwResult != 0) return static_cast<int>(m_dwResult);
  if (scan == nullptr) return static_cast<int>(m_dwResult = static_cast<std::uint32_t>(SCAN_RESULT_NOT_SUPPORTED));
  int received = 0;
  int result = ScanStep(scan, received);
  if (result != 0) {
    if (scan->m_ptrScanner != nullptr) scan->m_ptrScanner->GetRealError(result);
    m_dwResult = static_cast<std::uint32_t>(result);
    Log_Msg_Hex("COscilloscopeStitchAndAlignment::DoScan Error", result);
  }
  if (received > 0) {
    m_iEmptyScans = 0;
  } else if (++m_iEmptyScans >= kEmptyScanLimit) {
    // Any run of ten or more empty scans fails, not only the tenth.
    Log_Msg("ERROR_SCAN_NO_DATA_RECEIVED x 10 in a row.", true);
    // A scan error that is already recorded takes priority over the no-data error.
    if (m_dwResult == 0) m_dwResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(993));
  }
  return static_cast<int>(m_dwResult);
}

// Performs one complete step and returns 0 while the run may go on. With a null scan, DoScan sets
// an error and the stages return at once, so the pointer is not used further.
std::uint32_t COscilloscopeStitchAndAlignment::DoTest(CContScan* scan) {
  m_dwResult = 0;
  DoScan(scan);
  // These make six scans in all before the single detection pass. If one fails, the remaining
  // calls return its error without scanning.
  if (scan != nullptr && SixBuffersPerTest(scan))
    for (int i = 0; i < 5; ++i) DoScan(scan);
  DetectLines(scan);
  DetectKPlates(scan);
  FilterLines(scan);
  AnalyzeLines(scan);
  FindPosition(scan);
  // A zero result also implies that scan is not null, because DoScan reports an error for a null
  // one. The calls below depend on that.
  if (m_dwResult == 0) {
    if (SixBuffersPerTest(scan) || SorrelOrHarlo(scan))
      ActHarlo(scan);
    else
      Act(scan);
  }
  if (m_dwResult != 0) {
    // Failures add up over the whole run; a good step does not reset the count. With m_iMaxRetries
    // at 3, the first three failures are logged and cleared so that the caller carries on, and the
    // fourth is returned after the motors are stopped.
    const int previous = m_iFailedRuns++;
    if (previous < m_iMaxRetries) {
      Log_Msg_Format(true, "COscilloscopeStitchAndAlignment::DoTest retrying %d on error %d", m_iFailedRuns,
                     static_cast<int>(m_dwResult));
      m_dwResult = 0;
    } else {
      // The run ends on this error: no motor may keep running.
      StopMotors(scan);
    }
  }
  return m_dwResult;
}

// Collects lines wider than minWidth between start and end, from left to right, using the
// picture's edge search at the given threshold. A limit of zero or less means no limit; otherwise
// the search ends once that many lines have been accepted. Lines that are too narrow are passed
// over and do not count.
void COscilloscopeStitchAndAlignment::FindLines(CContScan* scan, int start, int end, int colour, double minWidth,
                                                int threshold, COSA_Data_Color& list, int limit) {
  CPicture& pic = scan->m_Pic;
  int found = 0;
  int from = start;
  double centre = 0.0;
  while (from < end && pic.FindCenterOfVerticalLine(0, from, end, static_cast<std::uint8_t>(threshold), centre,
                                                    colour, -1, -1)) {
    const double left = pic.m_dEdgeFirst;
    const double right = pic.m_dEdgeSecond;
    if (right - left > minWidth) {
      if (!list.AddLine(centre, left, right)) break;
      // Adding 0.5 before the cast rounds to the nearest column, so 100.6 marks column 101.
      scan->MarkBuffer(static_cast<int>(centre + 0.5), kMarkAccepted);
      if (limit > 0 && ++found >= limit) break;
    }
    // Always move right, so the search ends.
    from = std::max(static_cast<int>(right) + 1, from + 1);
  }
}

namespace {

// Threshold of a window in one colour of row 0: (min, max) of its pixels, or false when
// the window does not lie inside the line.
bool WindowRange(const CPicture& pic, int start, int end, int colour, int& low, int& high) {
  // Both ends belong to the window, so an end equal to the picture width is already outside.
  if (start < 0 || end >= pic.m_iWidth || start >= end || pic.Data() == nullptr) return false;
  low = 255;
  high = 0;
  for (int x = start; x <= end; ++x) {
    const int v = pic.GetPixelColorValue(x, 0, colour);
    // A negative value means the pixel could not be read, and then the whole window is given up
    // rather than thresholded on part of its pixels.
    if (v < 0) return false;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  return true;
}

}  // namespace

// Refills m_Data with the lines of two windows per camera, side 0 at its left end and side 1 at
// its right end. Each window is 24 mm wide, which at 600 dpi is 566.9, rounded to 567 pixels.
void COscilloscopeStitchAndAlignment::DetectLines(CContScan* scan) {
  if (m_dwResult != 0 || scan == nullptr) return;
  if (!m_ptrLayout) Initialize(scan);
  scan->ResetMarkerBuffer();
  const CSorrelCameraLayout& layout = *m_ptrLayout;
  const int dpi = scan->m_Pic.m_iResolution;
  const int window = static_cast<int>(dpi * 24 / 25.4 + 0.5);
  const int cameras = CameraCount();
  for (int c = 0; c < cameras; ++c) {
    const int before = PixSum(scan, c - 1);
    // The first camera starts at its usable edge. The others start two pixels past their black
    // area, counted from the column where the camera begins.
    const int left = c == 0 ? layout.m_iCisStart[0] : before + layout.m_iBlackStop[c] + 2;
    // The last camera ends a fifth of an inch before its usable edge, 120 pixels at 600 dpi. Every
    // other camera is used up to its last pixel.
    const int rightEnd = c == cameras - 1 ? before + layout.m_iCisStop[c] - dpi / 5 : PixSum(scan, c);
    const int starts[2] = {left, rightEnd - window - 1};
    const int ends[2] = {left + window, rightEnd - 1};
    for (int s = 0; s < 2; ++s) {
      COSA_Data& side = m_Data[c][s];
      side.ClearLines();
      // A starting value only; AnalyzeSide replaces it once it has compared the two intervals of
      // the side.
      side.m_bInPlace = true;
      for (int k = 0; k < cameras; ++k) {
        const int offset = PixSum(scan, k - 1);
        scan->MarkBuffer(offset + layout.m_iCisStart[k], kMarkUsableRange);
        scan->MarkBuffer(offset + layout.m_iCisStop[k], kMarkUsableRange);
      }
      for (int colour = 0; colour < 3; ++colour) {
        int low = 0, high = 0;
        // A colour whose window cannot be read stays empty, and AnalyzeSide then leaves the side
        // early.
        if (!WindowRange(scan->m_Pic, starts[s], ends[s], colour, low, high)) continue;
        // The threshold sits a third of the way up from the darkest pixel: with values from 30 to
        // 210 it is 90.
        FindLines(scan, starts[s], ends[s], colour, 5.0, low + (high - low) / 3, side.m_pColor[colour], -1);
      }
    }
  }
}

// Measures the plates at the two outer ends, in the first and the last camera. Each side needs two
// lines in every colour, and their position gives m_dKPlateDiff. The value of side 0 is where
// FindPosition starts its chain, so this must run before it.
void COscilloscopeStitchAndAlignment::DetectKPlates(CContScan* scan) {
  if (m_dwResult != 0 || scan == nullptr) return;
  if (!m_ptrLayout) Initialize(scan);
  const CSorrelCameraLayout& layout = *m_ptrLayout;
  const int cameras = CameraCount();
  if (cameras < 1) return;
  const double dpi = scan->m_Pic.m_iResolution;
  // Three quarters of 0.3 mm, about 5.3 pixels at 600 dpi. Anything narrower is not taken for a
  // plate line.
  const double minWidth = dpi * (0.3 / 25.4) * 0.75;
  // Column where the last camera begins; with one camera the index is negative and this is 0.
  const int p = PixSum(scan, cameras - 2);
  const int starts[2] = {layout.m_iKPlateStart[0], p + layout.m_iKPlateStart[1] + 10};
  const int ends[2] = {layout.m_iKPlateStop[0] - 14, p + layout.m_iKPlateStop[1] - 2};
  // Nominal spacing of the two lines, 0.86 mm, or about 20.3 pixels at 600 dpi.
  const double d = dpi * (0.86 / 25.4);
  for (int s = 0; s < 2; ++s) {
    COSA_Data_Color lines[3];
    bool complete = true;
    for (int colour = 0; colour < 3; ++colour) {
      int low = 0, high = 0;
      if (WindowRange(scan->m_Pic, starts[s], ends[s], colour, low, high))
        FindLines(scan, starts[s], ends[s], colour, minWidth, (low + high) >> 1, lines[colour], 2);
      if (m_iLogLevel > 1)
        for (int n = 0; n < lines[colour].m_iLines; ++n)
          Log_Msg_Format(true, "DetectKPlates line: side %d, color %d, number %d: %.2f", s, colour, n,
                         lines[colour].m_pLines[n].centre);
      complete = complete && lines[colour].m_iLines >= 2;
    }
    // A colour without both lines leaves the side's difference as it was.
    if (!complete) continue;
    const double r0 = lines[0].Centre(0), r1 = lines[0].Centre(1);
    const double g0 = lines[1].Centre(0), g1 = lines[1].Centre(1);
    const double b0 = lines[2].Centre(0), b1 = lines[2].Centre(1);
    // The amount by which the green spacing departs from nominal. It carries no direction yet; the
    // order of red and blue below supplies the sign.
    double diff = (g1 - g0) - d;
    if (s == 0) {
      if (b1 > r1) diff = -diff;
      // When red and blue both lie to the right of green, the spacing is dropped and half the
      // red-blue distance is used. With red at 120, green at 118 and blue at 121 the result is
      // (120 - 121) * 0.5 = -0.5.
      if (r1 > g1 && b1 > g1) diff = (r1 - b1) * 0.5;
      m_dKPlateDiff[0] = diff;
      m_rdKPlateDiff.SetValue(diff);
    } else {
      // The right side is judged by the first line of each pair, where the left side uses the
      // second, and the comparisons are mirrored to match.
      if (r0 > b0) diff = -diff;
      if (g0 > r0 && g0 > b0) diff = (b0 - r0) * 0.5;
      m_dKPlateDiff[1] = diff;
    }
  }
  if (m_iLogLevel > 1)
    Log_Msg_Format(true, "DetectKPlates m_dKPlateDiff[0] %.2f, m_dKPlateDiff[1] %.2f", m_dKPlateDiff[0],
                   m_dKPlateDiff[1]);
}

namespace {

// Removes the lines of every colour before its index in the first triple, so that the
// first triple becomes (0, 0, 0).
void DropLeadingLines(CContScan* scan, COSA_Data& side) {
  // Taken as a copy because the loop below lowers the indices of this same triple.
  const COSA_Triple first = side.m_pTriples[0];
  for (int colour = 0; colour < 3; ++colour) {
    const int n = first.index[colour];
    for (int i = 0; i < n; ++i) {
      scan->MarkBuffer(static_cast<int>(side.m_pColor[colour].Centre(0) + 0.5), kMarkRemoved);
      // Index 0 each time, because the list moves down after every removal.
      side.m_pColor[colour].RemoveLine(0);
    }
    // Every triple moves by the same amount, so each still points at the line it was matched with.
    for (int t = 0; t < side.m_iTriples; ++t) side.m_pTriples[t].index[colour] -= n;
  }
}

// Equal indices mean that the same number of lines comes before the first match in each colour,
// which is the state FilterLines works towards.
bool AllEqual(const COSA_Triple& t) { return t.index[0] == t.index[1] && t.index[1] == t.index[2]; }
bool AnyZero(const COSA_Triple& t) { return t.index[0] == 0 || t.index[1] == 0 || t.index[2] == 0; }

}  // namespace

// Tests each line from index `from` up to `to` for a partner one centimetre away, within the
// tolerance, among the lines of the half-open index window. Lines without one are removed. At 600
// dpi a centimetre is 236.2 pixels, so a line at 100 needs one near 336.2. The caller must pass
// lines that come before the first triple, because every triple index is lowered with each
// removal.
void COscilloscopeStitchAndAlignment::MatchInterCmLines(CContScan* scan, COSA_Data* side, int colour, int from, int to,
                                                        int windowFrom, int windowTo, COSA_Data_Color* list,
                                                        bool forward) {
  if (side == nullptr || list == nullptr || colour < 0 || colour > 2) return;
  if (from < 0 || to < 0 || from >= to || from > side->m_iMaxTriples || to > side->m_iMaxTriples) return;
  const double cm = forward ? m_dPixPerCm : -m_dPixPerCm;
  int i = from;
  // Counts lines looked at, not positions. A removal brings the next line to the same index i, so
  // i advances only past lines that are kept.
  for (int examined = 0; examined < to - from; ++examined) {
    if (i >= list->m_iLines) break;
    const double target = list->m_pLines[i].centre + cm;
    bool partner = false;
    for (int j = std::max(windowFrom, 0); j < std::min(windowTo, list->m_iLines) && !partner; ++j) {
      const double c = list->m_pLines[j].centre;
      partner = c > target - m_dSpacingTolerance && c < target + m_dSpacingTolerance;
    }
    if (partner) {
      ++i;
      continue;
    }
    if (scan != nullptr) scan->MarkBuffer(static_cast<int>(list->m_pLines[i].centre + 0.5), kMarkRemoved);
    list->RemoveLine(i);
    // The window lies behind the removed line, so both its bounds move down with the list.
    --windowFrom;
    --windowTo;
    for (int t = 0; t < side->m_iTriples; ++t) --side->m_pTriples[t].index[colour];
  }
}

// Builds the triples afresh from the detected lines, discards those that do not fit the
// half-centimetre grid, then removes leading lines so that the three colour lists start at the
// same physical line. AnalyzeSide later uses one index for all three lists and depends on this.
void COscilloscopeStitchAndAlignment::FilterLines(CContScan* scan) {
  if (m_dwResult != 0 || scan == nullptr) return;
  m_dPixPerCm = scan->m_Pic.m_iResolution / 2.54;
  const int cameras = CameraCount();
  for (int c = 0; c < cameras; ++c) {
    for (int s = 0; s < 2; ++s) {
      COSA_Data& side = m_Data[c][s];
      // 1. Triples of lines seen in all three colours.
      side.m_iTriples = 0;
      int g0 = 0, b0 = 0;
      for (int r = 0; r < side.m_pColor[0].m_iLines && side.m_iTriples < side.m_iMaxTriples; ++r) {
        int green = -1, blue = -1;
        if (!side.IsRedVerticalLine(r, g0, b0, green, blue)) continue;
        side.m_pTriples[side.m_iTriples++] = COSA_Triple{{r, green, blue}};
        // The next search begins behind the lines just used, so a green or blue line belongs to at
        // most one triple.
        g0 = green + 1;
        b0 = blue + 1;
      }
      // 2. Half-centimetre spacing.
      const double half = m_dPixPerCm * 0.5;
      const double lo = half - m_dSpacingTolerance, hi = half + m_dSpacingTolerance;
      auto spacing = [&side](int i) {
        return side.m_pColor[0].Centre(side.m_pTriples[i + 1].index[0]) -
               side.m_pColor[0].Centre(side.m_pTriples[i].index[0]);
      };
      auto fine = [&](int i) {
        const double d = spacing(i);
        return lo < d && d < hi;
      };
      for (int i = 0; i + 1 < side.m_iTriples; ++i) {
        if (fine(i)) continue;
        if (i == 0) {
          // If the second gap is good, the first triple is the odd one out; otherwise the second
          // is removed. With just two triples nothing shows which is wrong, so both stay.
          if (side.m_iTriples > 2) side.RemoveTriple(fine(1) ? 0 : 1);
        } else {
          // A good previous gap vouches for triple i, so its successor goes. With red lines at
          // 100, 218, 300 and 336, 600 dpi and a tolerance of 5, the gap of 82 after 218 is wrong
          // while the 118 before it is right. The triple at 300 is removed, and the remaining gaps
          // are both 118.
          side.RemoveTriple(fine(i - 1) ? i + 1 : i);
        }
      }
      if (side.m_iTriples < 1) continue;
      // 3. Leading lines before a first triple that starts at a colour's first line.
      if (!AllEqual(side.m_pTriples[0]) && AnyZero(side.m_pTriples[0])) DropLeadingLines(scan, side);
      // 4. Leading lines need a partner one centimetre on.
      if (side.m_iTriples > 2)
        for (int colour = 0; colour < 3; ++colour)
          MatchInterCmLines(scan, &side, colour, 0, side.m_pTriples[0].index[colour], side.m_pTriples[1].index[colour],
                            side.m_pTriples[2].index[colour], &side.m_pColor[colour], true);
      // 5. Equalise the first triple.
      const COSA_Triple first = side.m_pTriples[0];
      if (AllEqual(first)) continue;
      if (AnyZero(first)) {
        DropLeadingLines(scan, side);
        continue;
      }
      // Each colour with more leading lines than the smallest count loses its first line, so (2,
      // 1, 1) becomes (1, 1, 1).
      const int smallest = std::min({first.index[0], first.index[1], first.index[2]});
      for (int colour = 0; colour < 3; ++colour) {
        if (first.index[colour] <= smallest) continue;
        scan->MarkBuffer(static_cast<int>(side.m_pColor[colour].Centre(0) + 0.5), kMarkRemoved);
        side.m_pColor[colour].RemoveLine(0);
        for (int t = 0; t < side.m_iTriples; ++t) --side.m_pTriples[t].index[colour];
      }
    }
  }
}

bool COscilloscopeStitchAndAlignment::FindSingelLineHeight(double r, double g, double b, double* line0, double* line1,
                                                           COSA_Data* side) {
  if (side != nullptr) {
    side->m_dColorPos[0] = r;
    side->m_dColorPos[1] = g;
    side->m_dColorPos[2] = b;
  }
  const double x[3] = {r, g, b};
  double a[3], bp[3];
  for (int k = 0; k < 3; ++k) {
    a[k] = m_dSlope[0] * x[k] + m_dOffset[0];
    bp[k] = m_dSlope[1] * x[k] + m_dOffset[1];
  }
  const double m = std::max(std::fabs(a[0] - a[1]), std::fabs(a[1] - a[2]));
  if (m > a[1]) {
    if (std::fabs(a[0] - a[1]) > std::fabs(a[1] - a[2]))
      a[2] = a[1] - m;
    else
      bp[0] = m + bp[1];
  }
  // Which slant line each colour lies on, per case.
  static constexpr int kCases[6][3] = {{0, 0, 0}, {0, 0, 1}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}, {1, 0, 0}};
  auto value = [&](int k, int line) { return line == 0 ? a[k] : bp[k]; };
  int best = -1;
  double bound = 1e6;
  for (int c = 0; c < 6; ++c) {
    const double d1 = value(0, kCases[c][0]) - value(1, kCases[c][1]);
    const double d2 = value(1, kCases[c][1]) - value(2, kCases[c][2]);
    // Zero or rising steps rule the combination out, however even they are.
    if (d1 <= 0.0 || d2 <= 0.0) continue;
    if (std::fabs(d1 - d2) < bound) {
      bound = std::fabs(d1 - d2);
      best = c;
    }
  }
  for (int k = 0; k < 3; ++k) {
    // With no usable combination the raw values of both lines are handed out and the side keeps
    // the heights it had. The return value is true in this case as well.
    if (best < 0) {
      if (line0 != nullptr) line0[k] = a[k];
      if (line1 != nullptr) line1[k] = bp[k];
      continue;
    }
    const int on = kCases[best][k];
    if (side != nullptr) side->m_dHeightRGB[k] = value(k, on);
    // The line the colour was assigned to gets its plain value; the value on the other line is
    // returned negated.
    if (line0 != nullptr) line0[k] = on == 0 ? a[k] : -a[k];
    if (line1 != nullptr) line1[k] = on == 1 ? bp[k] : -bp[k];
  }
  return true;
}

// Moves three heights up by a quarter of the line distance, wrapping at the full distance. The
// colours may wrap separately, so the last two steps bring them together again. With a distance of
// 4, heights 3.1, 2.9 and 2.8 become 0.1, 3.9 and 3.8, and red is then lifted to 4.1, above green
// as before.
void COscilloscopeStitchAndAlignment::DisplaceHalfCmPosition(double* h) {
  const double l = m_dLineDistance_mm;
  for (int k = 0; k < 3; ++k) {
    h[k] += l * 0.25;
    if (h[k] > l) h[k] -= l;
  }
  if (h[1] - h[2] < -l / 2) h[2] -= l;
  if (h[0] - h[1] < -l / 2) h[0] += l;
}

// Works out heights for two sets of three positions. Whether the positions rise or fall from
// colour to colour, and which half of the 5 mm cell the other set lies in, selects a line segment
// for each colour. Each output array needs room for three values. A negative first-set position is
// refused before anything is written.
bool COscilloscopeStitchAndAlignment::FindLineHeights(double x0, double x1, double x2, double y0, double y1,
                                                      double y2, double* h0, double* h1, double* g0, double* g1) {
  if (x0 < 0.0 || x1 < 0.0 || x2 < 0.0) return false;
  const double l = m_dLineDistance_mm;
  int ix[3], iy[3];
  if (x0 < x1 && x1 < x2) {
    ix[0] = y0 < 2.5 ? 2 : 3, ix[1] = 3, ix[2] = y2 < 2.5 ? 2 : 3;
  } else if (x0 < x1) {
    ix[0] = 3, ix[1] = y1 < 2.5 ? 2 : 3, ix[2] = 2;
  } else if (x1 < x2) {
    ix[0] = 2, ix[1] = y1 > 2.5 ? 1 : 2, ix[2] = 1;
  } else {
    ix[0] = y0 > 2.5 ? 3 : 2, ix[1] = 2, ix[2] = y2 < 2.5 ? 2 : 1;
  }
  if (y0 < y1 && y1 < y2) {
    iy[0] = x0 < 2.5 ? 3 : 2, iy[1] = 3, iy[2] = x2 < 2.5 ? 3 : 2;
  } else if (y0 < y1) {
    iy[0] = 3, iy[1] = x1 < 2.5 ? 3 : 2, iy[2] = 2;
  } else if (y1 < y2) {
    iy[0] = 2, iy[1] = x1 > 2.5 ? 2 : 1, iy[2] = 1;
  } else {
    iy[0] = x0 > 2.5 ? 2 : 3, iy[1] = 2, iy[2] = x2 < 2.5 ? 1 : 2;
  }
  const double xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
  auto on = [&](double v, int index) {
    const int line = index % 2;
    return m_dSlope[line] * v + m_dOffset[line] + (index / 2 - 1) * l;
  };
  for (int k = 0; k < 3; ++k) {
    h0[k] = xs[k];
    h1[k] = on(xs[k], ix[k]);
    g0[k] = ys[k];
    g1[k] = on(ys[k], iy[k]) + 2.5 - 0.45;
  }
  for (int k = 2; k >= 0; --k) {
    // A second height that lies one whole line distance above the first, to within 0.1, is the
    // same height one period on, so it is brought down.
    const double d = g1[k] - h1[k];
    if (d > l - 0.1 && d < l + 0.1) g1[k] -= l;
  }
  // Accepted if the steps between the colours add up to no more than 1.0 in both sets.
  return std::fabs(h1[0] - h1[1]) + std::fabs(h1[1] - h1[2]) <= 1.0 &&
         std::fabs(g1[0] - g1[1]) + std::fabs(g1[1] - g1[2]) <= 1.0;
}

// Decides from the height differences between the two intervals which of them is the raised one.
// Differences of about 1.2 give in place, 3.5 or -1.2 give not in place, and -3.7 gives in place
// again. Mixed signs close to zero count as not in place.
void COscilloscopeStitchAndAlignment::SetPlacement(COSA_Data& side, double dR, double dG, double dB) {
  if (dR > 0.0 && dG > 0.0 && dB > 0.0)
    side.m_bInPlace = dR < 3.0 && dG < 3.0 && dB < 3.0;
  else if (dR > -3.0 && dG > -3.0 && dB > -3.0)
    side.m_bInPlace = false;
  else
    side.m_bInPlace = true;
}

// Turns the lines of one camera side into m_dSideHeight in pixels. Any early return leaves the
// previous height standing, so a side that is briefly unreadable does not disturb the distance
// chain. Only inconsistent heights raise an error.
void COscilloscopeStitchAndAlignment::AnalyzeSide(CContScan* scan, int c, int s) {
  COSA_Data& d = m_Data[c][s];
  const COSA_Data_Color* col = d.m_pColor;
  if (m_iLogLevel > 1)
    Log_Msg_Format(true, "AnalyzeLines camera %c, side %d, iRedLines %d, iGreenLines %d, iBlueLines %d", 'A' + c, s,
                   col[0].m_iLines, col[1].m_iLines, col[2].m_iLines);
  if (col[0].m_iLines < 1 || col[1].m_iLines < 1 || col[2].m_iLines < 1) return;
  // 2. The first line matched in all three colours among the first three of each.
  int info[5] = {0, 0, 0, 0, -1};
  bool found = false;
  for (int ir = 0; ir < std::min(3, col[0].m_iLines) && !found; ++ir)
    for (int ig = 0; ig < std::min(3, col[1].m_iLines) && !found; ++ig)
      for (int ib = 0; ib < std::min(3, col[2].m_iLines) && !found; ++ib) {
        const double r = col[0].Centre(ir), g = col[1].Centre(ig), b = col[2].Centre(ib);
        // All three pairs must agree within 2 pixels, so two colours cannot match merely through a
        // third that lies between them.
        if (std::fabs(r - g) >= 2.0 || std::fabs(g - b) >= 2.0 || std::fabs(r - b) >= 2.0) continue;
        found = true;
        // The first index is the common start, and entries 0 to 2 hold the extra lines of each
        // colour, so colour k has its matched line at info[k] + info[3]. A match at red 1, green
        // 0, blue 0 gives extras 1, 0, 0, start 0 and flag 1. A match at 1, 1, 1 gives no extras,
        // start 1 and flag 0.
        int first = ir;
        if (ir >= ig) {
          first = std::min(ig, ib);
          info[0] = ir - first;
        }
        info[1] = ig - first;
        info[2] = ib - first;
        info[3] = first;
        info[4] = first == 0 ? 1 : 0;
      }
  std::copy(info, info + 5, d.m_iLineInfo);
  // A side without a matched line has no defined heights: it keeps the previous ones.
  if (!found) return;
  const int flag = info[4];
  // 3.-4. Span (5.0 mm) and the two intervals per colour, in millimetres.
  double first[3], second[3];
  for (int k = 0; k < 3; ++k) {
    const COSA_Data_Color& list = col[k];
    const int o = info[k];
    const int m = o + info[3];
    auto line = [&list](int i) { return list.Centre(i); };
    // The formulas below read up to index m + 2 or o + 3, so a list too short for either ends the
    // analysis of this side.
    if (m < 0 || m + 2 >= list.m_iLines || o < 0 || o + 3 >= list.m_iLines) return;
    const double span = line(m + 2) - line(m);
    if (!(span > 0.0)) return;
    d.m_pColor[k].m_dSpan = span;
    double i1, i2;
    if (flag == 1) {
      i1 = line(o + 1) - line(o);
      i2 = line(o + 3) - line(o + 2);
    } else {
      // Here the matched line is not the first, so its counterpart one span earlier is calculated
      // instead of read from the list.
      i1 = line(o) - (line(m) - span);
      i2 = line(o + 2) - line(m);
    }
    // Dividing by the measured span rather than by a nominal one takes resolution and scale out of
    // the result.
    first[k] = i1 / (span / 5.0);
    second[k] = i2 / (span / 5.0);
  }
  d.m_dInterval[0] = (first[0] + first[1] + first[2]) / 3.0;
  d.m_dInterval[1] = (second[0] + second[1] + second[2]) / 3.0;
  // 5. Heights of both intervals and their consistency.
  COSA_Data one, two;
  double scratch0[3], scratch1[3];
  FindSingelLineHeight(first[0], first[1], first[2], scratch0, scratch1, &one);
  FindSingelLineHeight(second[0], second[1], second[2], scratch0, scratch1, &two);
  const double dR = one.m_dHeightRGB[0] - two.m_dHeightRGB[0];
  const double dG = one.m_dHeightRGB[1] - two.m_dHeightRGB[1];
  const double dB = one.m_dHeightRGB[2] - two.m_dHeightRGB[2];
  const double dAvg = (dR + dG + dB) / 3.0;
  // Red may differ from the average by a tenth of that average. Differences of 1.30, 1.20 and 1.25
  // average 1.25, which allows 1.125 to 1.375, so 1.30 passes.
  const double dLimit = std::fabs(0.1 * dAvg);
  if (dR < dAvg - dLimit || dR > dAvg + dLimit) {
    Log_Msg_Format(true,
                   "ERROR: AnalyzeLines camera %c, side %d, line found: dR %.2f, dG %.2f, dB %.2f, dAVG %.2f, dLimit %.2f",
                   'A' + c, s, dR, dG, dB, dAvg, dLimit);
    m_dwResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1025));
  } else if (m_iLogLevel > 1) {
    Log_Msg_Format(true, "AnalyzeLines camera %c, side %d, line found: dR %.2f, dG %.2f, dB %.2f, dAVG %.2f, dLimit %.2f",
                   'A' + c, s, dR, dG, dB, dAvg, dLimit);
  }
  // 6. Placement, and the quarter-line shift of the interval that lies in a raised cell.
  // The measured placement says which one it is wherever the window starts; the first-index
  // flag alone says so only for a window whose first whole cell is a plain one.
  SetPlacement(d, dR, dG, dB);
  // References, not copies: the shift below changes `one` or `two` itself, and the values are then
  // stored with the unshifted interval first.
  COSA_Data& shifted = d.m_bInPlace ? two : one;
  COSA_Data& kept = d.m_bInPlace ? one : two;
  DisplaceHalfCmPosition(shifted.m_dHeightRGB);
  for (int k = 0; k < 3; ++k) {
    d.m_pColor[k].m_dHeightPos[0] = kept.m_dColorPos[k];
    d.m_pColor[k].m_dHeight[0] = kept.m_dHeightRGB[k];
    d.m_pColor[k].m_dHeightPos[1] = shifted.m_dColorPos[k] + 5.0;
    d.m_pColor[k].m_dHeight[1] = shifted.m_dHeightRGB[k];
  }
  // 7. Reference triple.
  if (d.m_iTriples < 1) return;
  // The left side measures at its first triple. The right side takes the last triple whose green
  // line is still inside the camera's usable area, which is the one nearest to the join.
  int ref = 0;
  if (s == 1) {
    const int end = PixSum(scan, c - 1) + m_ptrLayout->m_iCisStop[c];
    ref = -1;
    for (int t = 0; t < d.m_iTriples; ++t) {
      if (col[1].Centre(d.m_pTriples[t].index[1]) >= end) break;
      ref = t;
    }
    if (ref < 0) return;
  }
  // The height calculation needs two more lines after the reference, so the last triple is avoided
  // when an earlier one exists.
  if (ref == d.m_iTriples - 1 && ref > 0) --ref;
  // Green's index serves for all three colours below, which holds as long as FilterLines has lined
  // up the starts of the lists.
  const int a = d.m_pTriples[ref].index[1];
  if (a < 0) return;
  // 8. Heights of the reference line.
  double ratio[3];
  for (int k = 0; k < 3; ++k) {
    const COSA_Data_Color& list = col[k];
    if (a + 2 >= list.m_iLines) return;
    const double whole = list.Centre(a + 2) - list.Centre(a);
    if (!(whole > 0.0)) return;
    // Distance to the next line as a share of the distance to the one after it, on the 5 mm scale:
    // lines at 100, 140 and 218 give 40 / 118 * 5 = 1.69.
    ratio[k] = (list.Centre(a + 1) - list.Centre(a)) / whole * 5.0;
  }
  FindSingelLineHeight(ratio[0], ratio[1], ratio[2], scratch0, scratch1, &d);
  // 9. Shift as the interval of the same parity (by the measured placement, as in step 6).
  bool set = d.m_bInPlace;
  // Raised and plain intervals alternate from line to line, so an odd line number turns the choice
  // round. First index 1 with reference 2 makes 3, which flips it.
  if ((d.m_pTriples[0].index[1] + ref) % 2 != 0) set = !set;
  if (!set) DisplaceHalfCmPosition(d.m_dHeightRGB);
  // 10. In pixels.
  d.m_dSideHeight = (d.m_dHeightRGB[0] + d.m_dHeightRGB[1] + d.m_dHeightRGB[2]) / 3.0 * scan->m_Pic.m_iResolution / 25.4;
}

// Ends at the first side that reports an error, leaving the remaining sides with their earlier
// values.
void COscilloscopeStitchAndAlignment::AnalyzeLines(CContScan* scan) {
  if (m_dwResult != 0 || scan == nullptr || !m_ptrLayout) return;
  const int cameras = CameraCount();
  for (int c = 0; c < cameras && m_dwResult == 0; ++c)
    for (int s = 0; s < 2 && m_dwResult == 0; ++s) AnalyzeSide(scan, c, s);
}

// Combines the side heights into one distance per camera and works out the horizontal offset at
// each join. The distances drive the motors; the offsets go to m_dStitch with a validity flag.
void COscilloscopeStitchAndAlignment::FindPosition(CContScan* scan) {
  if (m_dwResult != 0 || scan == nullptr || !m_ptrLayout) return;
  const int cameras = CameraCount();
  const CSorrelCameraLayout& layout = *m_ptrLayout;
  // 1. Debug overlay: each side's first matched red line, then the legend.
  for (int c = 0; c < cameras; ++c)
    for (const COSA_Data& side : m_Data[c]) {
      const int red = side.m_iLineInfo[0] + side.m_iLineInfo[3];
      if (side.m_iLineInfo[4] >= 0) scan->MarkBuffer(static_cast<int>(side.m_pColor[0].Centre(red) + 0.5), kMarkMeasuring);
    }
  for (int i = 0; i < 10; ++i) scan->MarkBuffer(i, i);
  // 2. Alignment chain.
  if (cameras > 0) m_dDist[0] = m_dKPlateDiff[0];
  // Each camera adds the height step at the join to its left. With a distance of 0.4 for camera 0,
  // and heights of 12.0 and 12.6 on the two sides of the join, camera 1 gets 1.0. A change at one
  // camera therefore shifts every camera after it.
  for (int c = 1; c < cameras; ++c)
    m_dDist[c] = m_dDist[c - 1] + (m_Data[c][0].m_dSideHeight - m_Data[c - 1][1].m_dSideHeight);
  // 3. Stitch per join.
  const double cm = scan->m_Pic.m_iResolution / 2.54;
  auto joinLine = [](COSA_Data& side) {
    const int* info = side.m_iLineInfo;
    // The unsigned cast turns -1 into a huge number, so a side without a matched line is refused
    // by the same range check.
    if (static_cast<unsigned>(info[3]) >= 10u || static_cast<unsigned>(info[4]) >= 10u) return false;
    // Moves on by two lines when flag and placement agree, so that the line chosen depends on the
    // measured placement and not just on where the window happened to start.
    const int n = ((info[4] == 1) == side.m_bInPlace) ? 2 : 0;
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) {
      const int i = info[k] + info[3] + n;
      if (i < 0 || i >= side.m_pColor[k].m_iLines) return false;
      sum += side.m_pColor[k].Centre(i);
    }
    side.m_dAvgLinePos = sum / 3.0;
    return true;
  };
  for (int c = 0; c < kCameras - 1; ++c) {
    // The flag must be checked before m_dStitch is used, because a join that cannot be measured
    // keeps its old number.
    m_bStitchValid[c] = false;
    if (c + 1 >= cameras) continue;
    COSA_Data& right = m_Data[c][1];
    COSA_Data& left = m_Data[c + 1][0];
    if (!joinLine(right) || !joinLine(left)) continue;
    // Distance of the left line from its camera's first usable column, minus that of the right
    // line from its camera's last one, plus one. With 30 and -200 this is 231, and at 600 dpi the
    // loop below takes off a centimetre of 236.2, leaving -5.2.
    double stitch = (left.m_dAvgLinePos - (PixSum(scan, c) + layout.m_iCisStart[c + 1])) -
                    (right.m_dAvgLinePos - (PixSum(scan, c - 1) + layout.m_iCisStop[c])) + 1.0;
    // Two rounds bring any value up to 2.5 cm either way into the range of half a centimetre
    // around zero.
    for (int i = 0; i < 2; ++i) {
      if (stitch > cm / 2)
        stitch -= cm;
      else if (stitch < -cm / 2)
        stitch += cm;
    }
    m_dStitch[c] = stitch;
    m_bStitchValid[c] = true;
  }
}

// Any command other than forward or reverse stops the motor. The callers keep m_bMotorRunning up
// to date, as this does not.
void COscilloscopeStitchAndAlignment::Motor(CContScan* scan, int camera, eMotor command) {
  CScanner* scanner = scan != nullptr ? scan->m_ptrScanner : nullptr;
  if (scanner == nullptr) return;
  if (command == kMotorForward)
    scanner->CameraMotorForward(camera);
  else if (command == kMotorReverse)
    scanner->CameraMotorReverse(camera);
  else
    scanner->CameraMotorStop(camera);
}

void COscilloscopeStitchAndAlignment::MotorsKeepAlive(CContScan* scan) {
  if (scan != nullptr && scan->m_ptrScanner != nullptr) scan->m_ptrScanner->CameraMotorsKeepAlive();
}

// Gives -1 when there is no scanner or the camera number is out of range; ActHarlo folds that
// value into 3, its halted state.
int COscilloscopeStitchAndAlignment::MotorState(CContScan* scan, int camera) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr || camera < 0 || camera >= kCameras) return -1;
  return scan->m_ptrScanner->m_iCameraMotorState[camera];
}

// Cut to 32 bits, so compare times by unsigned subtraction, as Act does; the difference stays
// right when the counter wraps.
std::uint32_t COscilloscopeStitchAndAlignment::NowMs(CContScan* scan) {
  if (scan == nullptr || scan->m_ptrScanner == nullptr) return 0;
  return static_cast<std::uint32_t>(scan->m_ptrScanner->m_ScannerInterface.Clock().NowMs());
}

// A camera may make its fine move once every camera before it has reached FAILED or a later
// status. Its distance includes the heights of those cameras, so it would shift again if they were
// still moving. Camera 0 has nobody to wait for.
int COscilloscopeStitchAndAlignment::OKtoRunMotorForShortPeriod(int camera) const {
  for (int c = 0; c < std::min(camera, kCameras); ++c)
    if (m_iStatus[c] < OSA_CA_STATUS_FAILED) return OSA_CA_STATUS_PARKED;
  return OSA_CA_STATUS_START_MOTOR;
}

// Works from m_bMotorRunning, so every start must set that flag or the motor is missed here. A
// stopped camera is also disabled, which keeps Act from starting it again.
void COscilloscopeStitchAndAlignment::StopMotors(CContScan* scan) {
  for (int c = 0; c < kCameras; ++c) {
    if (!m_bMotorRunning[c]) continue;
    m_bMotorRunning[c] = false;
    Motor(scan, c, kMotorStop);
    m_iStatus[c] = OSA_CA_STATUS_ENDED;
    m_bCameraEnabled[c] = false;
  }
}

void COscilloscopeStitchAndAlignment::StartMotor(CContScan* scan, int c, double v) {
  Motor(scan, c, v > 0.0 ? kMotorForward : kMotorReverse);
  m_bMotorRunning[c] = true;
}

// Each camera's distance into its rolling mean; `v` receives the means.
void COscilloscopeStitchAndAlignment::RollDistances(double (&v)[kCameras]) {
  // Covers all kCameras entries, present or not. The counter tells the state machines when the
  // mean has been filled since its last reset.
  for (int c = 0; c < kCameras; ++c) {
    m_rdDist[c].SetValue(m_dDist[c]);
    ++m_iDistValues[c];
    v[c] = m_rdDist[c].GetValue();
  }
}

// Motor control for scanners without the stepped mode: logs the step, checks the pre-alignment and
// the limits, then moves each enabled camera on by one state. An error found in a check returns
// before further motor commands are given.
void COscilloscopeStitchAndAlignment::Act(CContScan* scan) {
  if (m_dwResult != 0 || scan == nullptr) return;
  // 1. A copy of every thousandth scan.
  Record(scan, m_iActCalls);
  // 2. Rolling means.
  const int cameras = std::max(CameraCount(), 1);
  double v[kCameras] = {};
  RollDistances(v);
  // 3. Status line.
  char text[600];
  int used = std::snprintf(text, sizeof text, "% 8d bytes,% 4d msec, KPlateDiff[0]% 6.2f, KPlateDiff[1]% 6.2f",
                           scan->m_Pic.m_iReceived, static_cast<int>(scan->m_uiReadMs), m_dKPlateDiff[0],
                           m_dKPlateDiff[1]);
  // snprintf returns the length it wanted, which can exceed the buffer. The test on `used` ends
  // the loop then, before the remaining size could go below zero.
  for (int c = 0; c < cameras && used > 0 && used < static_cast<int>(sizeof text); ++c)
    used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), "  %c:% 6.2f,% 6.2f%11.15s (%d) ",
                          'A' + c, m_dDist[c], v[c], StatusName(m_iStatus[c]), MotorState(scan, c));
  Log_Msg(text, true);
  // 4. Pre-alignment check, once.
  if (PreAlignmentFails(scan, v)) return;
  // 5. Wrong-way limits.
  const std::uint32_t now = NowMs(scan);
  // The limits come into force in stages. The timer starts once camera 0 has left its first
  // measurement, and more than two seconds later the limits are taken from the current means.
  if (!m_bLimitTimerStarted) {
    if (m_iStatus[0] > OSA_CA_STATUS_MEASURE_START) {
      m_dwLimitStart = now;
      m_bLimitTimerStarted = true;
    }
  } else if (!m_bLimitActive) {
    if (now - m_dwLimitStart > 2000u) {
      m_bLimitActive = true;
      for (int c = 0; c < cameras; ++c) {
        m_dWWW_Limit[c] = std::fabs(v[c]) + m_dWWW_Margin;
        Log_Msg_Format(true, "Init. m_dWWW_Limit[%c] = %.2f", 'A' + c, m_dWWW_Limit[c]);
      }
    }
  } else {
    for (int c = 0; c < cameras; ++c) {
      // Limits can shrink but not grow. A mean of -6.0 with a margin of 2.0 gives 8.0; when the
      // mean reaches 4.0 the limit drops to 6.0, and a distance of 6.5 then counts as moving the
      // wrong way.
      if (std::fabs(v[c]) + m_dWWW_Margin < m_dWWW_Limit[c]) m_dWWW_Limit[c] = std::fabs(v[c]) + m_dWWW_Margin;
      Log_Msg_Format(true, "New m_dWWW_Limit[%c] = %.2f", 'A' + c, m_dWWW_Limit[c]);
    }
  }
  // 6. Every enabled camera.
  for (int c = 0; c < kCameras; ++c) {
    if (!m_bCameraEnabled[c]) continue;
    // Tests the distance of this very scan and not the rolling mean, which would show a wrong
    // movement later.
    if (m_bLimitActive && std::fabs(m_dDist[c]) > m_dWWW_Limit[c]) {
      Log_Msg_Format(true, "ERROR: Camera %c moving in wrong direction: %.2f, limit %.2f", 'A' + c, m_dDist[c],
                     m_dWWW_Limit[c]);
      m_bCameraFailed[c] = true;
      m_dwResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1038));
      StopMotors(scan);
      return;
    }
    if (m_iStatus[c] <= OSA_CA_STATUS_MOTOR_X_SEC) AdvanceCamera(scan, c, v[c]);
  }
  // 7.
  MotorsKeepAlive(scan);
}

// Moves one camera by at most one state per call. It measures, runs the motor until the mean is
// under 0.95 pixels, then alternates short timed pulses with fresh measurements until the mean is
// within 0.05 or has changed sign.
void COscilloscopeStitchAndAlignment::AdvanceCamera(CContScan* scan, int c, double v) {
  const char letter = static_cast<char>('A' + c);
  const std::uint32_t now = NowMs(scan);
  int& state = m_iStatus[c];
  switch (state) {
    case OSA_CA_STATUS_IDLE:
      m_rdDist[c].SetCount(50);
      m_iDistValues[c] = 0;
      state = OSA_CA_STATUS_MEASURE_START;
      break;
    case OSA_CA_STATUS_MEASURE_START:
      // The mean has cycled once its write position reaches the last of its 50 places.
      if (m_iDistValues[c] < 49) break;
      // Kept from the first camera that gets here; later cameras find it filled.
      if (m_StartPicture.Data() == nullptr) m_StartPicture.MakeCopy(scan->m_Pic);
      if (std::fabs(v) < 0.05) {
        Log_Msg_Format(true, "Camera %c below start limit ( %.2f )", letter, v);
        m_bCameraEnabled[c] = false;
        state = OSA_CA_STATUS_DONE;
      } else {
        state = OSA_CA_STATUS_START_MOTOR;
      }
      break;
    case OSA_CA_STATUS_PARKED:
      state = OKtoRunMotorForShortPeriod(c);
      break;
    case OSA_CA_STATUS_START_MOTOR:
      if (std::fabs(v) > 1000.0) {
        Log_Msg_Format(true, "Camera %c > 1000 pix ( %.2f )", letter, v);
        Log_Msg_Format(true, "OSA::ERROR::FAILED::Camera %c Dist %6.2f", letter, v);
        state = OSA_CA_STATUS_FAILED;
      } else if (std::fabs(v) < 0.95 && OKtoRunMotorForShortPeriod(c) == OSA_CA_STATUS_PARKED) {
        // Below 0.95 pixels a camera waits for its turn, while larger distances are run down side
        // by side with the other cameras.
        Log_Msg_Format(true, "OSA::Camera %c Dist %6.2f ( OSA_CA_STATUS_PARKED )", letter, v);
        state = OSA_CA_STATUS_PARKED;
      } else {
        StartMotor(scan, c, v);
        // Remembered so that a later change of sign can be recognised as having gone past the
        // target.
        m_bDirectionPositive[c] = v > 0.0;
        Log_Msg_Format(true, "OSA::Camera %c Dist %6.2f", letter, v);
        // A distance this short is already under the stopping threshold of the running state, so
        // it gets a timed pulse instead.
        if (std::fabs(v) < 0.95) {
          m_dwTimeStamp[c] = now;
          state = OSA_CA_STATUS_MOTOR_X_SEC;
        } else {
          state = OSA_CA_STATUS_MOTOR_RUNNING;
        }
      }
      break;
    case OSA_CA_STATUS_MOTOR_RUNNING:
      if ((v > 0.0) == m_bDirectionPositive[c]) {
        if (std::fabs(v) >= 0.95) break;
        Motor(scan, c, kMotorStop);
        m_bMotorRunning[c] = false;
        m_iMeasureCount[c] = 0;
        m_iOvershootCount[c] = 0;
        m_dwTimeStamp[c] = now;
        state = OKtoRunMotorForShortPeriod(c) == OSA_CA_STATUS_START_MOTOR ? OSA_CA_STATUS_MEASURE_50
                                                                           : OSA_CA_STATUS_PARKED;
      } else if (++m_iOvershootCount[c] > 12) {
        // Reached on the thirteenth reading with the opposite sign. Fewer are tolerated, since the
        // mean can swing around zero.
        Motor(scan, c, kMotorStop);
        m_bMotorRunning[c] = false;
        m_bCameraEnabled[c] = false;
        Log_Msg_Format(true, "Camera %c Diff Position > 12 ( %.2f )", letter, v);
        Log_Msg_Format(true, "OSA::WARNING::Overshoot::Camera %c Dist %6.2f", letter, v);
        state = OSA_CA_STATUS_DONE;
      }
      break;
    case OSA_CA_STATUS_WAIT_1_SEC:
      if (now - m_dwTimeStamp[c] > 1000u) {
        m_iMeasureCount[c] = 0;
        m_iOvershootCount[c] = 0;
        state = OSA_CA_STATUS_MEASURE_50;
      }
      break;
    case OSA_CA_STATUS_MEASURE_50:
      // Waiting 50 steps replaces all 50 values of the rolling mean, so the decision rests on
      // readings taken after the motor stopped.
      if (m_iMeasureCount[c] < 50) {
        ++m_iMeasureCount[c];
      } else if (std::fabs(v) <= 0.05) {
        m_bCameraEnabled[c] = false;
        state = OSA_CA_STATUS_DONE;
      } else if ((v > 0.0) != m_bDirectionPositive[c]) {
        // The camera has passed zero. It is finished where it stands, and no pulse is given in the
        // other direction.
        Log_Msg_Format(true, "Camera %c Too long ( %.2f ) ( %d %d )", letter, v, v > 0.0 ? 1 : 0,
                       m_bDirectionPositive[c] ? 1 : 0);
        m_bCameraEnabled[c] = false;
        state = OSA_CA_STATUS_DONE;
      } else {
        StartMotor(scan, c, v);
        m_dwTimeStamp[c] = now;
        state = OSA_CA_STATUS_MOTOR_X_SEC;
      }
      break;
    case OSA_CA_STATUS_MOTOR_X_SEC: {
      // Two seconds for a mean above 2 pixels, otherwise a fifth of a second.
      const std::uint32_t pulse = std::fabs(v) > 2.0 ? 2000u : 200u;
      if (now - m_dwTimeStamp[c] > pulse) {
        Motor(scan, c, kMotorStop);
        m_bMotorRunning[c] = false;
        m_iMeasureCount[c] = 0;
        m_iOvershootCount[c] = 0;
        Log_Msg_Format(true, "dwTime %u, m_dwTimeStamp[iCamera] %u, TimeUsed %u", now, m_dwTimeStamp[c],
                       now - m_dwTimeStamp[c]);
        state = OSA_CA_STATUS_MEASURE_50;
      }
      break;
    }
    default:
      break;
  }
}

// Keeps a copy of the scan on calls 0, 1000, 2000 and so on. Each control mode passes its own
// counter. A full store, a spent budget or a failed copy skips the recording without an error, and
// the counter advances regardless.
void COscilloscopeStitchAndAlignment::Record(CContScan* scan, int& calls) {
  // Within the count and the byte budget.
  if (calls % 1000 == 0 && m_iRecorded < kMaxRecorded) {
    const std::int64_t bytes = std::max(scan->m_Pic.m_iLength, 0);
    if (m_iRecordedBytes + bytes <= kRecordedBytesBudget) {
      auto copy = std::make_unique<CPicture>();
      if (copy->MakeCopy(scan->m_Pic)) {
        m_pRecorded[m_iRecorded++] = std::move(copy);
        m_iRecordedBytes += bytes;
      }
    }
  }
  ++calls;
}

// Compares the height steps between neighbouring cameras with the stored ones. It acts once per
// run, on the first step where a stored value exists, and returns true after recording an error
// and stopping the motors.
bool COscilloscopeStitchAndAlignment::PreAlignmentFails(CContScan* scan, const double* v) {
  if (!m_bCheckPreAlignment || !(m_dAlignDiff_Pre[0] > -10000.0)) return false;
  m_bCheckPreAlignment = false;
  for (int j = 0; j < kCameras - 1 && m_dAlignDiff_Pre[j] > -10000.0; ++j) {
    const double diff = std::fabs(v[j + 1] - v[j]);
    // A join may exceed its stored difference by 5 pixels: with 3.0 stored, 7.9 passes and 8.4
    // fails.
    if (std::fabs(m_dAlignDiff_Pre[j]) + 5.0 < diff) {
      Log_Msg_Format(true, "Error: Stitch area %d pre-alignment diff. %.2f > inititial diff. %.2f", j, diff,
                     m_dAlignDiff_Pre[j]);
      m_dwResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(1038));
      StopMotors(scan);
      return true;
    }
    Log_Msg_Format(true, "Stitch area %d pre-alignment diff. %.2f <= inititial diff. %.2f", j, diff,
                   m_dAlignDiff_Pre[j]);
  }
  return false;
}

void COscilloscopeStitchAndAlignment::MotorStep(CContScan* scan, int camera, int steps) {
  if (scan != nullptr && scan->m_ptrScanner != nullptr) scan->m_ptrScanner->CameraMotorStep(camera, steps);
}

void COscilloscopeStitchAndAlignment::SleepMs(CContScan* scan, std::uint32_t ms) {
  if (scan != nullptr && scan->m_ptrScanner != nullptr) scan->m_ptrScanner->m_ScannerInterface.Clock().SleepMs(ms);
}

std::uint32_t COscilloscopeStitchAndAlignment::TimerMs(CContScan* scan) {
  // The time base starts with the first step; its readings are 31-bit milliseconds.
  const std::uint32_t now = NowMs(scan);
  if (!m_bTimerStarted) {
    m_bTimerStarted = true;
    m_dwTimerStart = now;
  }
  return (now - m_dwTimerStart) & 0x7FFFFFFFu;
}

// Motor control for the stepped mode. m_iHarloPhase counts down to 0 each time all cameras have
// come to rest: odd phases set a new target, even ones insert a pause, and phase 0 does the fine
// adjustment. All times are relative to the first step.
void COscilloscopeStitchAndAlignment::ActHarlo(CContScan* scan) {
  if (m_dwResult != 0 || scan == nullptr) return;
  // 1. Recording and the rolling means.
  Record(scan, m_iHarloCalls);
  const int cameras = std::max(CameraCount(), 1);
  double v[kCameras] = {};
  RollDistances(v);
  std::uint32_t now = TimerMs(scan);
  // 2. Status line.
  static const char* const kMotorNames[] = {"ERR", "FWD", "REV", "HLT"};
  char text[600];
  int used = std::snprintf(text, sizeof text, "% 8d, % 8d bytes, KPlateDiff[0]% 6.2f, KPlateDiff[1]% 6.2f, Target% 3.1f (%d) ",
                           static_cast<int>(now), scan->m_Pic.m_iReceived, m_dKPlateDiff[0], m_dKPlateDiff[1],
                           m_TargetStopLimit, m_iHarloPhase);
  for (int c = 0; c < cameras && used > 0 && used < static_cast<int>(sizeof text); ++c) {
    const int state = m_iStatus[c];
    const char* name = state == OSA_CA_STATUS_MEASURE_50    ? "MEASURE"
                       : state == OSA_CA_STATUS_MOTOR_X_SEC ? "MOTOR_STEP"
                                                            : StatusName(state);
    // The remainder of a negative number is negative in C++, so 4 is added before the second
    // remainder; -1 becomes 3 and stays inside the table.
    const int motor = ((MotorState(scan, c) % 4) + 4) % 4;
    used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), " %c:% 6.2f%11s %3s ", 'A' + c,
                          v[c], name, kMotorNames[motor]);
  }
  Log_Msg(text, true);
  // 3.
  if (PreAlignmentFails(scan, v)) return;
  // Extremes, their middle and the reference camera.
  int lo = 0, hi = 0;
  for (int c = 1; c < cameras; ++c) {
    if (v[c] < v[lo]) lo = c;
    if (v[c] > v[hi]) hi = c;
  }
  const double mid = (v[lo] + v[hi]) / 2.0;
  int b = 0;
  for (int c = 1; c < cameras; ++c) {
    // Picks the camera farthest from the target, replaced by the highest or lowest one when a
    // direction is closed to it. All that is used of it is its absolute mean, which later decides
    // whether small steps are allowed.
    if (std::fabs(v[c] - m_TargetStopLimit) <= std::fabs(v[b] - m_TargetStopLimit)) continue;
    b = c;
    if (!m_ForwardAllowed[b]) b = hi;
    if (!m_ReverseAllowed[b]) b = lo;
  }
  const double vb = std::fabs(v[b]);
  const double s = m_dStepLimit;
  // 4. Phase control while no camera runs, waits or measures.
  bool settled = true;
  for (int c = 0; c < cameras; ++c)
    settled = settled && (m_iStatus[c] == OSA_CA_STATUS_PARKED || m_iStatus[c] == OSA_CA_STATUS_DONE);
  if (settled) {
    const int phase = m_iHarloPhase;
    if (phase == 0) {
      // In the last phase everything is finished once no camera is outside the step limit in a
      // direction it may still correct.
      bool moving = false;
      for (int c = 0; c < cameras; ++c)
        if (m_iStatus[c] != OSA_CA_STATUS_DONE)
          moving = moving || (v[c] > s && m_ReverseAllowed[c]) || (v[c] < -s && m_ForwardAllowed[c]);
      if (!moving)
        for (int c = 0; c < cameras; ++c) m_iStatus[c] = OSA_CA_STATUS_DONE;
    } else if (phase % 2 != 0) {
      // Indexed by half the phase: phase 15 and above aim at 2.5, phase 7 at 1.7, phase 3 at 1.5
      // and phase 1 at 0.0, so the target comes down towards zero as the phases run out.
      static constexpr double kTargets[8] = {0.0, 1.5, 1.6, 1.7, 1.8, 1.9, 2.0, 2.5};
      const double x = kTargets[std::min(phase / 2, 7)];
      if (m_TargetStopLimit != x) {
        // A new target opens one direction and closes the other, so the cameras approach it from
        // one side.
        const bool forward = m_TargetStopLimit < x;
        for (int c = 0; c < kCameras; ++c) {
          m_ForwardAllowed[c] = forward;
          m_ReverseAllowed[c] = !forward;
        }
      }
      m_TargetStopLimit = x;
      if (phase == 1)
        m_dStepLimit = 0.03;
      else
        for (int c = 0; c < cameras; ++c) m_iStatus[c] = OSA_CA_STATUS_START_MOTOR;
    } else {
      // Sets a deadline three seconds ahead; the cameras return to PARKED after it, and the next
      // phase can begin.
      for (int c = 0; c < cameras; ++c) {
        m_iStatus[c] = OSA_CA_STATUS_WAIT_1_SEC;
        m_dwTimeStamp[c] = now + 3000;
      }
    }
    if (m_iHarloPhase > 0) --m_iHarloPhase;
  }
  // 5. Every camera.
  for (int c = 0; c < cameras; ++c) AdvanceCameraHarlo(scan, c, v[c], mid, vb, now);
  // 6. At least 100 ms between two steps.
  now = TimerMs(scan);
  // With the last step at 1000 and the time now 1040, this waits 60 ms.
  if (now < m_dwLastStep + 100u) SleepMs(scan, m_dwLastStep + 100u - now);
  m_dwLastStep = now;
}

// One state transition for one camera, measured against the current target instead of zero. In
// this method m_dwTimeStamp is a deadline in the future, while AdvanceCamera stores the time at
// which something began.
void COscilloscopeStitchAndAlignment::AdvanceCameraHarlo(CContScan* scan, int c, double v, double mid, double vb,
                                                         std::uint32_t now) {
  const char letter = static_cast<char>('A' + c);
  const double u = v - m_TargetStopLimit;
  const double s = m_dStepLimit;
  const bool waited = now > m_dwTimeStamp[c];
  int& state = m_iStatus[c];
  auto parkedLog = [&](bool starting) {
    Log_Msg_Format(true,
                   starting ? "OSA_CA_STATUS_START_MOTOR parked: camera %c, CurrentValue %6.2f, m_TargetStopLimit %.2f, m_ReverseAllowed %d, m_ForwardAllowed %d"
                            : "OSA_CA_STATUS_MOTOR_RUNNING parked: camera %c, CurrentValue %6.2f, m_TargetStopLimit %.2f, m_ReverseAllowed %d, m_ForwardAllowed %d",
                   letter, u, m_TargetStopLimit, m_ReverseAllowed[c] ? 1 : 0, m_ForwardAllowed[c] ? 1 : 0);
  };
  // Starts a limited move and sets the time after which MOTOR_X_SEC halts it; the sign of `steps`
  // gives the direction.
  auto step = [&](int steps, std::uint32_t wait) {
    MotorStep(scan, c, steps);
    m_bMotorRunning[c] = true;
    m_dwTimeStamp[c] = now + wait;
    state = OSA_CA_STATUS_MOTOR_X_SEC;
  };
  // Leaves the state unchanged, so each caller decides what follows.
  auto stop = [&] {
    Motor(scan, c, kMotorStop);
    m_bMotorRunning[c] = false;
  };
  switch (state) {
    case OSA_CA_STATUS_IDLE:
      m_rdDist[c].SetCount(50);
      m_iDistValues[c] = 0;
      m_dwTimeStamp[c] = now + 5000;
      state = OSA_CA_STATUS_MEASURE_START;
      break;
    case OSA_CA_STATUS_MEASURE_START:
      if (m_iDistValues[c] < 49) break;
      if (m_StartPicture.Data() == nullptr) m_StartPicture.MakeCopy(scan->m_Pic);
      state = OSA_CA_STATUS_START_MOTOR;
      break;
    case OSA_CA_STATUS_PARKED:
      if (m_iHarloPhase != 0) break;
      // Only cameras on the outer side of the middle move. With means of 0.40 and 0.10 and target
      // 0 the middle is 0.25, so the first is corrected and the second waits.
      if ((u > mid && u > s && m_ReverseAllowed[c]) || (u < mid && u < -s && m_ForwardAllowed[c])) {
        m_dwTimeStamp[c] = now + 2000;
        state = OSA_CA_STATUS_MEASURE_50;
      }
      break;
    case OSA_CA_STATUS_START_MOTOR:
      if (std::fabs(u) > 1000.0) {
        Log_Msg_Format(true, "Camera %c > 1000 pix ( %.2f )", letter, u);
        Log_Msg_Format(true, "OSA::ERROR::FAILED::Camera %c Dist %6.2f", letter, u);
        state = OSA_CA_STATUS_FAILED;
      } else if (u < -s && m_ForwardAllowed[c]) {
        // Closes the opposite direction until a new target opens it again. Note the pairing:
        // m_ForwardAllowed covers values below the target, which are corrected with the reverse
        // command.
        m_ReverseAllowed[c] = false;
        Motor(scan, c, kMotorReverse);
        m_bMotorRunning[c] = true;
        m_dwTimeStamp[c] = now + 1000;
        state = OSA_CA_STATUS_MOTOR_RUNNING;
      } else if (u > s && m_ReverseAllowed[c]) {
        m_ForwardAllowed[c] = false;
        Motor(scan, c, kMotorForward);
        m_bMotorRunning[c] = true;
        m_dwTimeStamp[c] = now + 1000;
        state = OSA_CA_STATUS_MOTOR_RUNNING;
      } else {
        stop();
        parkedLog(true);
        state = OSA_CA_STATUS_PARKED;
      }
      break;
    case OSA_CA_STATUS_MOTOR_RUNNING:
      // The motor is halted as soon as the value comes within the step limit of the target or
      // passes it, seen from the direction that is open.
      if ((u < s && m_ReverseAllowed[c]) || (u > -s && m_ForwardAllowed[c])) {
        stop();
        m_dwTimeStamp[c] = now;
        parkedLog(false);
        state = OSA_CA_STATUS_PARKED;
      } else if (waited) {
        const int motor = ((MotorState(scan, c) % 4) + 4) % 4;
        // A motor that still reports movement gets its command again about once a second. One that
        // reports anything else is halted, and the camera stays in this state until its value
        // allows it to park.
        if (motor == 1 || motor == 2) {
          Motor(scan, c, motor == 1 ? kMotorForward : kMotorReverse);
          m_bMotorRunning[c] = true;
          m_dwTimeStamp[c] = now + 1000;
        } else {
          stop();
        }
      }
      break;
    case OSA_CA_STATUS_WAIT_1_SEC:
      if (waited) {
        m_dwTimeStamp[c] = now;
        state = OSA_CA_STATUS_PARKED;
      }
      break;
    case OSA_CA_STATUS_MEASURE_50:
      if (!waited) break;
      // Set before the decision, so a branch that merely halts the motor looks again after two
      // seconds. A step replaces it with its own shorter time.
      m_dwTimeStamp[c] = now + 2000;
      if (u < -s && m_ForwardAllowed[c]) {
        m_ReverseAllowed[c] = false;
        // Far from the target the move is 200 steps, closer in it is 50. With a step limit of
        // 0.03, -0.6 leads to -200. At -0.2 the camera makes -50 if the middle lies above it or
        // the reference mean is under 0.06, and otherwise holds.
        if (u <= -0.5 - s)
          step(-200, 200);
        else if (mid > u || vb < 2 * s)
          step(-50, 50);
        else
          stop();
      } else if (u > s && m_ReverseAllowed[c]) {
        m_ForwardAllowed[c] = false;
        if (u >= 0.5 + s)
          step(200, 200);
        else if (u > mid || vb < 2 * s)
          step(50, 50);
        else
          stop();
      } else {
        stop();
        state = OSA_CA_STATUS_PARKED;
      }
      break;
    case OSA_CA_STATUS_MOTOR_X_SEC:
      if (waited) {
        stop();
        // Two seconds without movement before the next decision, so that the mean takes in
        // readings from the new position.
        m_dwTimeStamp[c] = now + 2000;
        state = OSA_CA_STATUS_MEASURE_50;
      }
      break;
    case OSA_CA_STATUS_DONE:
      m_bCameraEnabled[c] = false;
      break;
    default:
      break;
  }
}
