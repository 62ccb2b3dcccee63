// The measurement of the stitch areas: on the picture part of every joint the sheet's
// horizontal line on both sides, the centimetre ticks above it and the sloped alignment
// lines below it, and from them the stitching and the alignment correction.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "calibration/stitching/task_alignment.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"

namespace {

// Turns a test error id into the result value that the steps return; 0 stays reserved for success.
int Code(unsigned id) { return MapOrmTestErrorIDToOrmResult(id); }

constexpr unsigned kPictureNull = 806;
constexpr unsigned kPictureTooShort = 807;
constexpr unsigned kHorizontalLine = 884;
constexpr unsigned kTickNotTraced = 885;
constexpr unsigned kTooFewTicks = 886;
constexpr unsigned kGapTooLarge = 887;
constexpr unsigned kTickDistance = 925;

const char* const kNoHorizontalLine = "Error: unable to find horizontal line during stitch & alignment";
const char* const kNoLineCentre = "Error: unable to find center of horizontal line during stitch & alignment";

// A gap across the joint beyond this many tick pitches is no plausible overlap.
constexpr double kMaxGapPitches = 2.05;

// Area 0 is logged as AB, area 1 as BC: the two letters name the cameras on either side of the
// joint.
char First(int area) { return static_cast<char>('A' + area); }
char Second(int area) { return static_cast<char>('B' + area); }

}  // namespace

// Every measuring step gets its picture here, so the index and the record's sizes are checked in
// one place and the steps can index the vectors directly. The pointer leads into the scan's own
// array; the caller does not own it.
CPicture* CTaskAlignment::Part(int area) {
  if (m_StitchAreaScan.m_pPictureParts == nullptr || area < 0 || area >= kMaxAreas) return nullptr;
  // The pass record must hold the area: steps called without the set-up find no picture.
  const CTaskAlignment_Result& r = *m_pResult;
  const std::size_t a = static_cast<std::size_t>(area);
  // All seven vectors must reach the area, and the per-side ones need both sides. A record sized
  // only partly counts as no picture.
  if (r.m_vecHorizontalLine.size() <= a || r.m_vecCmTicks.size() <= a || r.m_vecAlignmentLines.size() <= a ||
      r.m_vecAlignmentDifferences.size() <= a || r.m_vecStitchingCorrection.size() <= a ||
      r.m_vecAlignmentCorrection.size() <= a || r.m_vecAlignmentAmplitude.size() <= a ||
      r.m_vecHorizontalLine[a].size() < 2 || r.m_vecCmTicks[a].size() < 2 || r.m_vecAlignmentLines[a].size() < 2)
    return nullptr;
  return &m_StitchAreaScan.m_pPictureParts[area];
}

// Measures the areas in order, and the first failing step ends the whole analysis, leaving later
// areas unmeasured. The order within an area is fixed: the ticks are searched relative to the
// horizontal line, the stitching correction needs the ticks, and in calibration mode the left
// alignment column depends on that correction. The alignment lines are appended, so the pass
// record must hold empty lists before each run.
int CTaskAlignment::Analyze() {
  m_pLogger->WriteLineFormat(2, "CTaskAlignment::Analyze");
  if (m_StitchAreaScan.m_pPictureParts == nullptr) return Code(kPictureNull);
  CTaskAlignment_Result& r = *m_pResult;
  for (int area = 0; area < m_iNumberOfStitches && area < kMaxAreas; ++area) {
    int result = FindHorizontalLine(area, 0);
    if (result == 0) result = FindHorizontalLine(area, 1);
    if (result == 0) result = FindCmTicks(area, 0);
    if (result == 0) result = FindCmTicks(area, 1);
    if (result == 0) result = CalculateStitchingCorrection(area);
    for (int side = 0; side < 2 && result == 0; ++side) {
      result = FindAlignmentLines(area, side);
      if (result == 0 && m_pLogger->GetLogLevel() > 1) {
        m_pLogger->WriteFormat(2, "Alignment Lines\t%c%c\t%s\t", First(area), Second(area), g_arrSide[side]);
        for (double row : r.m_vecAlignmentLines[static_cast<std::size_t>(area)][static_cast<std::size_t>(side)])
          m_pLogger->WriteFormat(2, "%f\t", row);
        m_pLogger->WriteLine(2, eNoTimeStamp, "");
      }
    }
    if (result == 0) result = CalculateAlignmentCorrection(area);
    if (result != 0) return result;
  }
  if (m_bSaveCorrectedScan) return SaveCorrectedScan();
  return 0;
}

// Finds the line on one side of the joint in two stages: a coarse row from strips three quarters
// of an inch wide, then the mean centre of ten columns next to the joint. At 200 dpi with the
// joint at column 200, the left strip covers columns 49 to 199 and the right one 200 to 350.
int CTaskAlignment::FindHorizontalLine(int area, int side) {
  CPicture* pic = Part(area);
  if (pic == nullptr) return Code(kPictureNull);
  const int dpi = pic->m_iResolution;
  const int pc = pic->PixCamera(area);
  const int w = 3 * dpi / 4;
  const int x0 = side == 0 ? pc - 1 - w : pc;
  const int x1 = side == 0 ? pc - 1 : pc + w;
  const int y0 = static_cast<int>(dpi * m_dSearchStart);
  const int y1 = pic->m_iHeight - 1;
  const char* sideName = g_arrSide[side];
  // Both texts end in the same code, so only the log tells whether the line itself or its centre
  // was missed.
  auto fail = [&](const char* text) {
    m_pLogger->WriteLineFormat(0, "%s", text);
    return Code(kHorizontalLine);
  };
  std::uint8_t pivot[3] = {};
  if (!pic->FindPivot(pivot, x0, x1, y0, y1, 0.01, 0.1, 0.25)) return fail(kNoHorizontalLine);
  // A gray picture fills only the first channel that matters here; copying it gives FindLine a
  // full three-channel threshold.
  if (!pic->IsColor()) pivot[1] = pivot[2] = pivot[0];
  const int white = pic->FindLine(x0, x1, y0, y1, pivot, CPicture::eLinesLighter, dpi / 5, 0.95);
  if (white < 0) return fail(kNoHorizontalLine);
  m_pLogger->WriteLineFormat(2, "White Line\t%c%c\t%s\t%i", First(area), Second(area), sideName, white);
  // The dark search starts at the light row found before, so dark content above that row cannot be
  // taken for the line.
  const int top = pic->FindLine(x0, x1, white, y1, pivot, CPicture::eLinesDarker, 1, 0.95);
  if (top < 0) return fail(kNoHorizontalLine);
  // On a tall band a line in the lower half is refused, as the alignment lines still have to fit
  // below it.
  if (BandHeight() > 75.0 && top > pic->m_iHeight / 2) return fail(kNoHorizontalLine);
  m_pLogger->WriteLineFormat(2, "Horizontal Line\t%c%c\t%s\t%i", First(area), Second(area), sideName, top);
  // The ten columns are pc - 11 to pc - 2 on the left and pc to pc + 9 on the right. Staying close
  // to the joint keeps a tilted line from adding a false offset between the sides.
  const int first = side == 1 ? pc : pc - 11;
  double sum = 0.0;
  for (int i = 0; i < 10; ++i) {
    double centre = 0.0;
    // One column without a centre fails the side; the mean is never taken from fewer than ten
    // values.
    if (!pic->FindCenterOfHorizontalLine(first + i, top - 10, y1, pivot[0], centre, 0)) return fail(kNoLineCentre);
    sum += centre;
  }
  const double mean = sum / 10.0;
  m_pResult->m_vecHorizontalLine[static_cast<std::size_t>(area)][static_cast<std::size_t>(side)] = mean;
  m_pLogger->WriteLineFormat(2, "Horizontal Line Center\t%c%c\t%s\t%.2f", First(area), Second(area), sideName, mean);
  return 0;
}

// Walks along one pixel row through the ticks of one camera and collects the mean column of each
// stroke that has the height of a centimetre tick. The list is cleared first, so a repeated call
// does not add to old ticks. Needs the row stored by FindHorizontalLine for the same side.
int CTaskAlignment::FindCmTicks(int area, int side) {
  CPicture* pic = Part(area);
  if (pic == nullptr) return Code(kPictureNull);
  if (pic->m_iHeight <= 10) return Code(kPictureTooShort);
  std::vector<double>& ticks = m_pResult->m_vecCmTicks[static_cast<std::size_t>(area)][static_cast<std::size_t>(side)];
  ticks.clear();
  const char* sideName = g_arrSide[side];
  const int dpi = pic->m_iResolution;
  const int pivot = pic->FindGrayPivot(0, 50, 75, 5);
  const double line = m_pResult->m_vecHorizontalLine[static_cast<std::size_t>(area)][static_cast<std::size_t>(side)];
  // The search row lies 5 mm above the line: at 200 dpi a line centre of 201.5 gives 201.5 - 39.4
  // + 0.5, so row 162.
  int y = static_cast<int>(line - dpi * 5.0 / 25.4 + 0.5);
  const int pc = pic->PixCamera(area);
  const int start = side == 0 ? 0 : pc;
  const int xe = side == 0 ? pc - 1 : pc + pic->PixCamera(area + 1) - 1;
  // At 200 dpi h is 1 and s is 4, and the search window is the two rows y - 1 and y. The lower
  // bound of 1 for s keeps the walk moving at very low resolutions.
  const int h = dpi / 200;
  const int s = std::max(dpi / 50, 1);
  const double pitch = dpi / 2.54;
  int x = start;
  bool atStart = true;
  while (true) {
    bool inStroke = false;
    // Checks whether the walk stands on a dark pixel within the window; if so it steps one column
    // further before searching. Negative intensities mean no pixel and do not count as dark.
    for (int row = y - h; row <= y - h + dpi / 100 - 1 && !inStroke; ++row) {
      const int v = pic->GetIntensityAt(x, row, 1, 1);
      inStroke = v >= 0 && v < pivot;
    }
    if (inStroke) ++x;
    int found = -1;
    const bool any = pic->FindVerticalLineAtPixelRow(y - h, atStart ? x : x + 2, dpi / 100, pivot, found, 0);
    atStart = false;
    // Every round moves x right of where it was, so the search ends at xe.
    if (!any || found >= xe || found < 1) break;
    x = found;
    m_pLogger->WriteLineFormat(3, "Tick\t%c%c\t%s\t%i", First(area), Second(area), sideName, x);
    int topX = 0, topY = 0, bottomX = 0, bottomY = 0;
    if (!pic->SeekBlackUp(x, y, topX, topY, pivot) || !pic->SeekBlackDown(x, y, bottomX, bottomY, pivot))
      return Code(kTickNotTraced);
    const int middle = (topY + bottomY) / 2;
    // The search row follows the middle of the traced stroke, which keeps it on the ticks when the
    // sheet is skewed. A shift of dpi / 25 or more, 8 rows at 200 dpi, is ignored.
    if (std::abs(y - middle) < dpi / 25) y = middle;
    const int length = bottomY - topY;
    // At 200 dpi a stroke must span 32 to 48 rows, roughly 4 to 6 mm. Others are skipped, and the
    // walk goes on just right of them.
    if (length < 4 * dpi / 25 || length > 6 * dpi / 25) continue;
    m_pLogger->WriteLineFormat(2, "CM Tick\t%c%c\t%s\t%i", First(area), Second(area), sideName, x);
    double sum = 0.0;
    int count = 0;
    for (int row = topY; row <= bottomY; ++row) {
      double centre = 0.0;
      // Each row of the stroke yields its own centre, and their average gives a column finer than
      // one pixel. The search range is clipped to the picture, and rows without a centre are left
      // out.
      if (pic->FindCenterOfVerticalLine(row, std::max(x - s, 0), std::min(pic->m_iWidth - 1, x + s),
                                        static_cast<std::uint8_t>(std::clamp(pivot, 0, 255)), centre, 0, -1, -1)) {
        sum += centre;
        ++count;
      }
    }
    if (count > 0) {
      const double average = sum / count;
      // A stroke within s columns of either end of the camera's range may be cut off, which would
      // shift its centre, so it is not kept.
      if (average > start + s && average < xe - s) {
        ticks.push_back(average);
        m_pLogger->WriteLineFormat(2, "Average CM Tick\t%c%c\t%s\t%f", First(area), Second(area), sideName, average);
      }
      // Jumps most of a pitch ahead, 64 of 78.7 columns at 200 dpi, to pass over the strokes
      // between two centimetre ticks.
      x = std::max(static_cast<int>(average) + 16 * s, x);
    }
    if (ticks.size() >= 2) {
      const double d = ticks[ticks.size() - 1] - ticks[ticks.size() - 2];
      // Neighbouring ticks must be one centimetre apart within ten percent, 70.9 to 86.6 columns
      // at 200 dpi. A missed or extra tick would otherwise falsify the gap across the joint.
      if (d < pitch - pitch / 10 || d > pitch + pitch / 10) {
        m_pLogger->WriteLineFormat(1, "Error: CTaskAlignment::FindCmTicks Distance error");
        return Code(kTickDistance);
      }
    }
    x += s;
    if (x >= xe) break;
  }
  return ticks.size() < 2 ? Code(kTooFewTicks) : 0;
}

// Expresses the distance from the last left tick to the first right tick in pitches. Cameras that
// join exactly give a whole number, so the remainder is the correction: positive for an overlap,
// negative for a gap. With a pitch of 80, parts of 40 and 64 columns make 0.5 + 0.8 = 1.3 pitches;
// the remainder 0.3 gives 0.3 / 1.3 * 104 = 24 pixels.
int CTaskAlignment::CalculateStitchingCorrection(int area) {
  CPicture* pic = Part(area);
  if (pic == nullptr) return Code(kPictureNull);
  const auto& sides = m_pResult->m_vecCmTicks[static_cast<std::size_t>(area)];
  const std::vector<double>& L = sides[0];
  const std::vector<double>& R = sides[1];
  if (L.size() < 2 || R.size() < 2) return Code(kTooFewTicks);
  const double pc = pic->PixCamera(area);
  const double pitchL = L[L.size() - 1] - L[L.size() - 2];
  const double pitchR = R[1] - R[0];
  double correction = 0.0;
  // Each side is measured in its own pitch, taken from the two ticks nearest the joint. A zero
  // pitch would divide by zero and leaves the correction at 0.
  if (pitchL != 0.0 && pitchR != 0.0) {
    const double fL = (pc - L.back()) / pitchL;
    const double fR = (R[0] - pc) / pitchR;
    const double total = fL + fR;
    if (std::fabs(total) > kMaxGapPitches) return Code(kGapTooLarge);
    // Whole pitches are taken off until less than half a pitch remains: 1.625 becomes 0.625 and
    // then -0.375, a gap instead of a large overlap.
    double t = total;
    while (t >= 0.5) t -= 1.0;
    // Ticks exactly on the joint from both sides: no measurable overlap.
    if (total != 0.0) correction = fL * t / total * pitchL + fR * t / total * pitchR;
  }
  m_pResult->m_vecStitchingCorrection[static_cast<std::size_t>(area)] = correction;
  return 0;
}

// Follows one pixel column downwards from the horizontal line and records the centre row of each
// sloped line it crosses. Finding none is no error; the correction then rests on the horizontal
// line alone.
int CTaskAlignment::FindAlignmentLines(int area, int side) {
  CPicture* pic = Part(area);
  if (pic == nullptr) return Code(kPictureNull);
  const int dpi = pic->m_iResolution;
  const int pc = pic->PixCamera(area);
  int column = side == 1 ? pc : pc - 1;
  int negative = 0;
  if (side == 0 && m_iMode == 0) {
    // In calibration mode the left column must show the same spot of the sheet as the right one.
    // An overlap of k pixels moves it k columns left. For a gap there is no column further right,
    // so the rows are shifted instead: the lines fall one row per column, and a correction of -2
    // adds 2 to each row.
    const int k = ConvertCorrection(m_pResult->m_vecStitchingCorrection[static_cast<std::size_t>(area)],
                                    m_iResolution, m_iResolution);
    if (k >= 0)
      column = pc - 1 - k;
    else
      negative = k;
  }
  const char* sideName = g_arrSide[side];
  m_pLogger->WriteLineFormat(2, "Search Column\t%c%c\t%s\t%i", First(area), Second(area), sideName, column);
  m_pLogger->WriteLineFormat(2, "Negative Stitching Correction\t%c%c\t%s\t%i", First(area), Second(area), sideName,
                             negative);
  std::vector<double>& lines =
      m_pResult->m_vecAlignmentLines[static_cast<std::size_t>(area)][static_cast<std::size_t>(side)];
  const int pivot = pic->FindGrayPivot(column, column, 75, 5);
  const std::uint8_t level = static_cast<std::uint8_t>(std::clamp(pivot, 0, 255));
  const double line = m_pResult->m_vecHorizontalLine[static_cast<std::size_t>(area)][static_cast<std::size_t>(side)];
  // Starts 1 mm below the line centre, so the horizontal line itself is not picked up again.
  int y = static_cast<int>(dpi / 25.4 + line + 0.5);
  const int end = pic->m_iHeight - 1;
  double previous = -1.0;
  while (true) {
    double c = 0.0;
    if (!pic->FindCenterOfHorizontalLine(column, y, end, level, c, 0)) break;
    // Lines further apart than 0.2 inch, 40 rows at 200 dpi, no longer belong to the pattern and
    // end the search.
    if (previous > 0 && c - previous > 0.2 * dpi) break;
    const double width = pic->m_dLineWidth;
    int next = 0;
    // Only strokes 0.01 to 0.03 inch thick count, 2 to 6 rows at 200 dpi. After a hit the search
    // resumes 0.05 inch below its centre.
    if (width >= 0.01 * dpi && width <= 0.03 * dpi) {
      lines.push_back(c - negative);
      previous = c;
      next = static_cast<int>(0.05 * dpi + c);
    } else {
      // Any other dark run is followed to its lower end and left two rows behind, so it is not met
      // a second time.
      int row = static_cast<int>(c + 0.5);
      while (row <= end) {
        const int v = pic->GetPixelColorValue(column, row, 0);
        if (v < 0 || v >= pivot) break;
        ++row;
      }
      next = row + 2;
    }
    // A line found at or above the start would be found again.
    if (next <= y) next = y + 1;
    y = next;
    if (y >= end) break;
  }
  return 0;
}

// Pairs the lines of both sides and averages their row differences together with that of the
// horizontal line. The 1.0 taken off each pair is the row a sloped line falls between the two
// adjacent columns.
int CTaskAlignment::CalculateAlignmentCorrection(int area) {
  if (Part(area) == nullptr) return Code(kPictureNull);
  const std::size_t a = static_cast<std::size_t>(area);
  CTaskAlignment_Result& r = *m_pResult;
  const double d = r.m_vecHorizontalLine[a][1] - r.m_vecHorizontalLine[a][0];
  const std::vector<double>& L = r.m_vecAlignmentLines[a][0];
  const std::vector<double>& R = r.m_vecAlignmentLines[a][1];
  int oR = 0, oL = 0;
  // The pairing compares second lines; with fewer than two on a side the lists are
  // taken as they are.
  if (L.size() >= 2 && R.size() >= 2) {
    // One side may have caught an extra line at the top. The horizontal line's offset d decides:
    // with left 100, 130, right 105, 135 and d = 34, the errors are 30, 0 and 60, so the first
    // right line is skipped.
    const double e0 = std::fabs(d - (R[0] - L[0] - 1.0));
    const double e1 = std::fabs(d - (R[1] - L[0] - 1.0));
    const double e2 = std::fabs(d - (R[0] - L[1] - 1.0));
    if (e1 < e0 && e1 < e2)
      oR = 1;
    else if (e0 > e2)
      oL = 1;
  }
  m_pLogger->WriteLineFormat(2, "Offset Left\t%c%c\t%i", First(area), Second(area), oR);
  m_pLogger->WriteLineFormat(2, "Offset Right\t%c%c\t%i", First(area), Second(area), oL);
  std::vector<double>& differences = r.m_vecAlignmentDifferences[a];
  const int n = std::max(0, std::min(static_cast<int>(R.size()) - oR, static_cast<int>(L.size()) - oL));
  for (int i = 0; i < n; ++i)
    differences.push_back(R[static_cast<std::size_t>(oR + i)] - L[static_cast<std::size_t>(oL + i)] - 1.0);
  // With d always in the list there is at least one value, so the mean below never divides by
  // zero.
  differences.push_back(d);
  double sum = 0.0, largest = -1e9, smallest = 1e9;
  // Only the n + 1 values added by this call are used, even if the list already held some.
  const std::size_t first = differences.size() - static_cast<std::size_t>(n + 1);
  for (std::size_t i = first; i < differences.size(); ++i) {
    sum += differences[i];
    largest = std::max(largest, differences[i]);
    smallest = std::min(smallest, differences[i]);
  }
  r.m_vecAlignmentCorrection[a] = sum / (n + 1);
  r.m_vecAlignmentAmplitude[a] = largest - smallest;
  return 0;
}

// Writes the part as it would look with its corrections applied: the left half, then the right
// half moved by whole pixels. A part that cannot be shown is skipped with result 0, so this
// picture does not fail the measurement.
int CTaskAlignment::SaveCorrectedScan(const std::string& name, int area) {
  CPicture* source = Part(area);
  if (source == nullptr) return Code(kPictureNull);
  const int w = source->m_iWidth;
  const int h = source->m_iHeight;
  const std::size_t a = static_cast<std::size_t>(area);
  const int s = ConvertCorrection(m_pResult->m_vecStitchingCorrection[a], m_iResolution, m_iResolution);
  const int al = ConvertCorrection(m_pResult->m_vecAlignmentCorrection[a], m_iResolution, m_iResolution);
  // An overlap cuts its columns off the left half, while a gap is filled with mid gray. For a
  // width of 400, a correction of 3 gives 197 + 200 = 397 columns and -2 gives 200 + 2 + 200 =
  // 402.
  const int leftCount = w / 2 - std::max(s, 0);
  // w - s for the even widths of the parts.
  const int outWidth = leftCount + std::max(-s, 0) + w / 2;
  const int outHeight = h - std::abs(al);
  // A correction larger than the part leaves nothing to show.
  if (leftCount < 0 || outHeight < 1 || !source->IsGrayTone() || source->Data() == nullptr ||
      static_cast<std::int64_t>(source->m_iReceived) < static_cast<std::int64_t>(w) * h)
    return 0;
  CPicture corrected;
  if (!corrected.Allocate_Pix(outWidth, outHeight, source->m_iResolution, PIC_GRAY)) return 0;
  const std::uint8_t* in = source->Data();
  std::uint8_t* out = corrected.Data();
  for (int row = 0; row < outHeight; ++row) {
    std::uint8_t* o = out + static_cast<std::int64_t>(row) * outWidth;
    // A positive alignment correction starts the right half that many rows lower, a negative one
    // the left half. The output is shorter by the same amount, so neither side reads past the last
    // row.
    const std::uint8_t* left = in + static_cast<std::int64_t>(row + std::max(-al, 0)) * w;
    const std::uint8_t* right = in + static_cast<std::int64_t>(row + std::max(al, 0)) * w + w / 2;
    std::copy(left, left + leftCount, o);
    o += leftCount;
    if (s < 0) o = std::fill_n(o, -s, std::uint8_t{128});
    std::copy(right, right + w / 2, o);
  }
  corrected.m_iReceived = outWidth * outHeight;
  corrected.CalculateHeight();
  // The base class must be named, because this class's own SaveScan without arguments hides the
  // inherited one.
  CTaskBase::SaveScan(name.c_str(), corrected);
  return 0;
}
