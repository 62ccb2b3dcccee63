// CModeData: the lists of pixels to insert into and remove from each camera's line. Gap
// pixels (missing between cameras) and scaling pixels (the mode's X scaling, the EHA
// sensor factor and the local factors along the camera) are merged into one ascending
// list of pixels to add; a scale below 1 gives pixels to remove.

#include <algorithm>
#include <cmath>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/mode_data.h"

namespace {

// Number of sections made when a camera has no local factors yet. SetLocalXScalingFactors accepts
// up to twice as many.
constexpr int kNrLocalFactors = 16;

}  // namespace

// Replaces one camera's gap ranges and rebuilds its pixel lists. All checks come before the copy,
// so a refused set leaves the stored ranges as they were.
void CModeData::SetMissingGapPixels(int cam, const tPixelRangeSet& set) {
  CheckCamera(cam);
  // The set comes from the scanner's flash: its count and every range are checked, since
  // the line mask fills a missing-pixel set of kMaxMissingPixels flags per range.
  if (set.NrRanges < 0 || set.NrRanges > kMaxPixelRanges) RAISE_ENGINE_ERROR("Invalid number of gap pixel ranges");
  for (int i = 0; i < set.NrRanges; ++i) {
    const tPixelRange& r = set.Ranges[i];
    if (r.First < 0 || r.First > kMaxCameraPixels || r.Count < 0 || r.Count > kMaxMissingPixels) {
      RAISE_ENGINE_ERROR("Invalid gap pixel range");
    }
  }
  tCamData& c = m_pCamData[static_cast<std::size_t>(cam)];
  c.MissingGapPixels = set;
  // Slots behind NrRanges may hold anything in the caller's set. They are stored as {-1, -1}, so
  // they cannot be taken for ranges.
  for (int i = set.NrRanges; i < kMaxPixelRanges; ++i) c.MissingGapPixels.Ranges[i] = {-1, -1};
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "CModeData::SetMissingGapPixels: " << "\n";
    CLog& log = CLog::GetLog() << "  iCamNr: " << cam << ", NrGapPixels: " << set.NrRanges;
    for (int i = 0; i < set.NrRanges; ++i) log << ", (" << set.Ranges[i].First << "," << set.Ranges[i].Count << ")";
    log << "\n";
  }
  RecalculateMissingAndAbundantPixels(cam);
}

void CModeData::GetMissingGapPixels(int cam, tPixelRangeSet* set) const { *set = Camera(cam).MissingGapPixels; }

bool CModeData::HasMissingGapPixels() const {
  return std::any_of(m_pCamData.begin(), m_pCamData.end(),
                     [](const tCamData& c) { return c.MissingGapPixels.NrRanges > 0; });
}

// Makes neutral factors only when none are stored and the physical image area is known. Existing
// factors are left alone, so their starts do not follow a later change of the area. The division
// comes first: a length of 160 from pixel 8 gives starts 8, 18, 28 up to 158, and a remainder
// falls to the last section.
void CModeData::InitLocalFactors(int cam) {
  tCamData& c = Cam(cam);
  const int length = c.PhysicalAreaLength[eIM];
  const int start = c.IdxStartPhysical[eIM];
  if (!c.LocalFactors.empty() || length < 1 || start < 0) return;
  for (int k = 0; k < kNrLocalFactors; ++k) c.LocalFactors.push_back(tLocalFactor{length / kNrLocalFactors * k + start, 0, 1.0});
}

// Stores a camera's factors and rebuilds its lists. An n of 0 is allowed, even with a null
// pointer: the list is emptied, and the recalculation fills it with neutral factors if the image
// area is known.
void CModeData::SetLocalXScalingFactors(int cam, int n, const tLocalFactor* f) {
  tCamData& c = Cam(cam);
  // The factors come from the scanner's flash; a camera has sixteen.
  if (n < 0 || n > 2 * kNrLocalFactors || (n > 0 && f == nullptr)) {
    RAISE_ENGINE_ERROR("Invalid number of local X scaling factors");
  }
  for (int i = 0; i < n; ++i) {
    // The condition is the negation of "inside the range", so NaN is refused too, as its
    // comparisons are both false.
    if (f[i].Start < 0 || f[i].Start > kMaxCameraPixels || !(f[i].Factor > 0.0 && f[i].Factor < 4.0)) {
      RAISE_ENGINE_ERROR("Invalid local X scaling factor");
    }
  }
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "SetLocalXScalingFactors (iCamNr: " << cam << ", mode: " << m_OpticalResolution
                   << "): factor (index)" << "\n";
    CLog& log = CLog::GetLog() << "  ";
    for (int i = 0; i < n; ++i) log << f[i].Factor << " (" << f[i].Start << "), ";
    log << "\n";
  }
  c.LocalFactors.assign(f, f + n);
  RecalculateMissingAndAbundantPixels(cam);
}

// Makes the neutral factors first if there are none, which is why it is not const. The output is
// zeroed and filled as far as possible before a wrong count raises the error: with 2 stored and 16
// asked, the first two entries are set and the rest stay 0.
void CModeData::GetLocalXScalingFactors(int cam, int n, tLocalFactor* f) {
  CheckCamera(cam);
  if (n < 0) RAISE_ENGINE_ERROR("GetLocalXScalingFactors: not correct number of factors");
  for (int i = 0; i < n; ++i) f[i] = tLocalFactor{0, 0, 0.0};
  InitLocalFactors(cam);
  const tCamData& c = m_pCamData[static_cast<std::size_t>(cam)];
  const int count = static_cast<int>(c.LocalFactors.size());
  for (int i = 0; i < std::min(n, count); ++i) f[i] = tLocalFactor{c.LocalFactors[static_cast<std::size_t>(i)].Start, 0,
                                                                   c.LocalFactors[static_cast<std::size_t>(i)].Factor};
  if (count != n) {
    ENGINE_LOG(2) << "GetLocalXScalingFactors: NOT CORRECT NUMBER OF FACTORS: NrFactors = " << n << ", i = " << count
                  << "\n";
    RAISE_ENGINE_ERROR("GetLocalXScalingFactors: not correct number of factors");
  }
}

// Reports the fixed section count, not the size of the stored list; after two factors are stored
// it still gives 16.
void CModeData::GetNrLocalXScalingFactors(int cam, int* n) const {
  CheckCamera(cam);
  *n = kNrLocalFactors;
}

void CModeData::SetXScal(double x) {
  ENGINE_LOG(2) << "m_XScal (mode: " << m_OpticalResolution << " dpi): " << x << "\n";
  m_XScal = x;
  // The cameras must be taken in ascending order, because each one starts with the rounding
  // remainder of its left neighbour.
  for (int c = 0; c < m_NrCam; ++c) RecalculateMissingAndAbundantPixels(c);
}

// When switched off, only the gap pixels remain: both the scaling pixels and the pixels to remove
// stay empty.
void CModeData::ApplyEHA(bool b) {
  ENGINE_LOG(1) << "ApplyEHA: " << b << "\n";
  m_bEHA_Applied = b;
  for (int c = 0; c < m_NrCam; ++c) RecalculateMissingAndAbundantPixels(c);
}

// The sensor's X correction in 1/1000 percent.
int CModeData::GetROHMFactor() const { return m_ScannerType == eScannerType1 ? 157 : 0; }

// Rebuilds the lists of one camera from its stored gap ranges and factors. It has to run after a
// change to either of them, to m_XScal or to m_bEHA_Applied.
void CModeData::RecalculateMissingAndAbundantPixels(int cam) {
  tCamData& c = Cam(cam);
  ENGINE_LOG(2) << "RecalculateMissingAndAbundantPixels (Mode: " << m_OpticalResolution << " dpi, iCamNr: " << cam
                << ", m_bEHA_Applied: " << m_bEHA_Applied << "): " << "\n";
  c.FactorPixelsToAdd.clear();
  c.PixelsToAdd.clear();
  c.PixelsToRemove.clear();
  // Rebuilt every time, so that gap pixels calibrated again take effect at once.
  c.GapPixelsToAdd.clear();
  for (int i = 0; i < c.MissingGapPixels.NrRanges; ++i) c.GapPixelsToAdd.push_back(c.MissingGapPixels.Ranges[i]);
  InitLocalFactors(cam);
  if (m_bEHA_Applied) {
    // A value of 157 gives 1.00157, about 1.57 extra pixels per 1000.
    const double rohm = 1.0 + GetROHMFactor() / 1000.0 / 100.0;
    ENGINE_LOG(2) << "  dROHM_Factor                             : " << rohm << "\n";
    c.AppliedLocalFactors.clear();
    for (const tLocalFactor& f : c.LocalFactors) c.AppliedLocalFactors.push_back({f.Start, 0, f.Factor * m_XScal * rohm});
    double leftover = 0.0;
    // The remainder is used only if the left neighbour was the last camera calculated. In other
    // cases the camera starts at 0, so recalculating camera 1 twice in a row drops the carry the
    // second time.
    if (cam > 0 && m_LeftoverCamera == cam - 1) {
      leftover = m_Leftover;
      ENGINE_LOG(2) << "  Adding leftover " << m_Leftover << " from camera " << m_LeftoverCamera << "\n";
    }
    const std::vector<tLocalFactor>& applied = c.AppliedLocalFactors;
    for (std::size_t i = 0; i < applied.size(); ++i) {
      const int distance = i + 1 < applied.size() ? applied[i + 1].Start - applied[i].Start + 1
                                                  : c.IdxEndPhysical[eIM] - applied[i].Start + 1;
      AddOneFactorArea(cam, applied[i].Start, distance, applied[i].Factor, &leftover);
    }
    m_LeftoverCamera = cam;
    m_Leftover = leftover;
  }
  CombineTwoList(c.GapPixelsToAdd, c.FactorPixelsToAdd, c.PixelsToAdd);
  if (g_iLogLevel >= 3) PrintLists(cam);
}

// Appends the pixels one section needs to FactorPixelsToAdd or PixelsToRemove, without clearing
// them. The leftover is what was rounded up too much so far; a negative one is still owed. For 40
// pixels at 1.0625, 2.5 extra pixels round to 3 and leave 0.5, so a next section needing 2.5 gets
// 2.
void CModeData::AddOneFactorArea(int cam, int start, int distance, double factor, double* leftover) {
  tCamData& c = Cam(cam);
  if (distance < 1) {
    ENGINE_LOG(0) << "  Distance <= 0" << "\n";
    return;
  }
  const double extra = (factor - 1.0) * distance;
  const double x = extra - *leftover;
  int n = 0;
  // Less than half a pixel adds nothing and is owed to the next section: 0.4 leaves -0.4, and a
  // following 0.3 then makes 0.7, which gives one pixel.
  if (x > -0.5 && x < 0.5) {
    *leftover = -x;
  } else {
    n = RoundDouble(x);
    *leftover = n - x;
  }
  // A factor from the flash could ask for more pixels than the area or a line has.
  const int most = std::min(distance, kMaxCameraPixels);
  // The leftover was set before this limit, so pixels cut off here are dropped and not passed on.
  n = std::clamp(n, -most, most);
  // The wider type keeps k * span from overflowing int.
  const long long span = distance;
  if (n > 0) {
    // The n pixels divide the section into n + 1 equal parts: start 50, distance 40 and n = 3 give
    // 60, 70 and 80.
    for (int k = 1; k <= n; ++k) c.FactorPixelsToAdd.push_back({static_cast<int>(start + k * span / (n + 1)), 1});
  } else if (n < 0) {
    for (int k = 1; k <= -n; ++k) c.PixelsToRemove.push_back({static_cast<int>(start + k * span / (-n + 1)), 1});
  }
  ENGINE_LOG(3) << "  ExtraPixels : " << extra << ", NrPixelsToAdd : " << n << "\n";
}

// Appends to the destination; CombineTwoList empties it beforehand.
void CModeData::CopyList(const std::vector<tPixelRange>& source, std::vector<tPixelRange>& destination) {
  destination.insert(destination.end(), source.begin(), source.end());
}

int CModeData::GetTempNextFP(const std::vector<tPixelRange>& list, std::size_t position) {
  return position + 1 < list.size() ? list[position + 1].First : -1;
}

// Merges the gap pixels and the scaling pixels into one ascending list; a scaling pixel
// within 9 pixels of a gap range is moved away from it.
void CModeData::CombineTwoList(const std::vector<tPixelRange>& gaps, std::vector<tPixelRange>& factors,
                               std::vector<tPixelRange>& combined) {
  combined.clear();
  if (gaps.empty()) {
    CopyList(factors, combined);
  } else if (factors.empty()) {
    CopyList(gaps, combined);
  } else {
    // Both inputs must be ascending. The two indices walk through them, and prev is the start of
    // the entry appended last. Moved scaling pixels are changed in the caller's list as well.
    std::size_t a = 0, b = 0;
    int prev = -1;
    auto appendGap = [&] {
      combined.push_back(gaps[a]);
      prev = gaps[a].First;
      ENGINE_LOG(3) << "CloseTo: (*itMGP).Start: " << prev << "\n";
      ++a;
    };
    auto appendFactor = [&] {
      combined.push_back(factors[b]);
      prev = factors[b].First;
      ENGINE_LOG(3) << "CloseTo: (*itFP).Start: " << prev << "\n";
      ++b;
    };
    while (a < gaps.size() && b < factors.size()) {
      tPixelRange& f = factors[b];
      const int gapStart = gaps[a].First;
      if (!CloseTo(f.First, gapStart)) {
        if (f.First < gapStart) {
          appendFactor();
        } else {
          appendGap();
        }
      } else if (f.First < gapStart) {
        // The scaling pixel lies just before the gap and moves back to the middle between the last
        // entry and the gap, or the next scaling pixel if that comes sooner, but stays behind
        // prev. With prev 80, pixel 95 and gap 100 it becomes 90.
        const int next = b + 1 < factors.size() ? GetTempNextFP(factors, b) : gapStart;
        f.First = std::max(std::min((next + prev) / 2, (gapStart + prev) / 2), prev + 1);
        appendFactor();
        // If another scaling pixel starts at or before the gap, the gap has to wait. After the
        // last scaling pixel next equals gapStart, and the loop below appends the gap.
        if (gapStart < next) appendGap();
      } else {
        // The scaling pixel lies on or just behind the gap, so the gap goes first. The pixel moves
        // halfway to its successor, at most 10 on: gap 100 and a last pixel 101 give (100 + 110) /
        // 2 = 105.
        const int next = b + 1 < factors.size() ? GetTempNextFP(factors, b) : gapStart + 10;
        f.First = std::min((gapStart + next) / 2, gapStart + 10);
        appendGap();
        appendFactor();
      }
    }
    while (a < gaps.size()) combined.push_back(gaps[a++]);
    while (b < factors.size()) combined.push_back(factors[b++]);
  }
  // Starts must rise strictly, so equal starts raise the error too. This also checks lists that
  // were only copied.
  for (std::size_t i = 1; i < combined.size(); ++i) {
    if (combined[i].First <= combined[i - 1].First) {
      if (g_iLogLevel > 0) {
        CLog::GetLog() << "(*it).Start: " << combined[i].First << "\n";
        CLog::GetLog() << "PrevValue  : " << combined[i - 1].First << "\n";
      }
      // This function is static and has no mode to print with, so an empty one is used;
      // PrintOneList only prints the camera number, so -1 does no harm.
      CModeData none;
      none.PrintOneList(-1, "ListOfMissingGapPixels: ", gaps);
      none.PrintOneList(-1, "ListOfFactorPixels    : ", factors);
      none.PrintOneList(-1, "CombinedList          : ", combined);
      RAISE_ENGINE_ERROR("Error in list of to be added pixels");
    }
  }
}

void CModeData::GetPixelsToAdd(int cam, std::vector<tPixelRange>* list) const { *list = Camera(cam).PixelsToAdd; }

void CModeData::GetPixelsToRemove(int cam, std::vector<tPixelRange>* list) const {
  *list = Camera(cam).PixelsToRemove;
}

void CModeData::PrintOneList(int cam, const char* name, const std::vector<tPixelRange>& list) const {
  if (g_iLogLevel <= 0) return;
  CLog& log = CLog::GetLog() << "  LIST (iCamNr: " << cam << ", mode: " << m_OpticalResolution << ") : " << name;
  if (list.empty()) {
    log << " -- list empty";
  } else {
    log << " -- size: " << static_cast<int>(list.size()) << ", idx(nr)-- ";
    for (const tPixelRange& r : list) CLog::GetLogNoTime() << r.First << "(" << r.Count << "),";
  }
  CLog::GetLogNoTime() << "\n";
}

// Runs after the merge, so FactorPixelsToAdd is shown with its moved positions.
void CModeData::PrintLists(int cam) const {
  const tCamData& c = Camera(cam);
  PrintOneList(cam, "GapPixelsToAdd   ", c.GapPixelsToAdd);
  PrintOneList(cam, "FactorPixelsToAdd", c.FactorPixelsToAdd);
  PrintOneList(cam, "PixelsToAdd      ", c.PixelsToAdd);
  PrintOneList(cam, "PixelsToRemove   ", c.PixelsToRemove);
}
