/*
 * Builds the per-mode, per-camera pixel masks and turns them into positions in the transferred
 * line. A set-up runs SetNrModes, SetNrCam, then for each mode ApplyModeByIndex, SetNrPixels and
 * SetArea, after which pixels are masked or unmasked and IndexAreas numbers the result. Camera
 * calls find their record through m_CurrentMode, so the same call writes elsewhere once another
 * mode is applied. The mask bytes are the basis: several calls update just some of the pixel
 * counts, and IndexAreas recounts them from the bytes unless all pixels are requested. GetNextArea
 * keeps its place in one cursor, m_CurrentArea, shared by every walk over areas.
 */
#include "engine/line_mask.h"

#include <algorithm>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scanner_data.h"

namespace {

// An area found by GetNextArea lies at most this many pixels after the previous one.
constexpr int kMaxAreaDistance = 99999;

// The mark of an area that was not placed yet. Its NrPxs is -1, whereas an empty area given to
// SetArea has 0. The start of -1 keeps it out of the GetNextArea walk, and Compare2Areas lets it
// pass as overlapping nothing.
tMaskArea NoArea() { return tMaskArea{-1, -1, -1, -1, -1, -1, -1, -1}; }

}  // namespace

tCamMask::tCamMask() {
  std::fill(std::begin(AreaList), std::end(AreaList), eUndefinedArea);
  std::fill(std::begin(Area), std::end(Area), NoArea());
}

CLineMask::~CLineMask() {
  DeleteAll();
  Init();
}

// ---- Set-up and modes ------------------------------------------------------------------

void CLineMask::DeleteAll() {
  // Frees the camera records of every mode along with their masks. With m_CurrentMode back at -1,
  // calls that need an applied mode are refused until one is applied again. The scan mode and the
  // all-pixels flag are settings of the object and stay as they are.
  m_pModeMask.reset();
  m_ListOfIndices.clear();
  m_ListOfIndices.shrink_to_fit();
  m_NrCam = 0;
  m_NrModes = 0;
  m_CurrentMode = -1;
  m_AreaShift.clear();
}

// The range is checked before DeleteAll, so a refused number leaves the old modes in place. An
// accepted one discards them, even when the number is the same as before.
void CLineMask::SetNrModes(int n) {
  if (n < 1 || n > CScannerData::kMaxNrModes) RAISE_ENGINE_ERROR("Impossible number of modes in line mask");
  DeleteAll();
  m_pModeMask = std::make_unique<tModeMask[]>(n);
  m_NrModes = n;
  // Cameras do not exist yet: loops up to m_NrCam run zero times and Cam refuses every index until
  // SetNrCam has been called.
  m_NrCam = -1;
}

// The new camera records are made whole before any is installed, so a refused call leaves
// the line mask as it was.
void CLineMask::SetNrCam(int n) {
  // Works on all modes at once and needs none to be applied. The optical resolutions survive, but
  // masks, areas, segment layouts and missing-pixel sets of earlier cameras are dropped.
  if (!m_pModeMask) RAISE_ENGINE_ERROR("Modes not yet inited in line mask");
  if (n < 1 || n > kMaxNrCameras) RAISE_ENGINE_ERROR("Impossible number of cameras in line mask");
  std::vector<std::unique_ptr<tCamMask[]>> made;
  for (int m = 0; m < m_NrModes; ++m) made.push_back(std::make_unique<tCamMask[]>(n));
  for (int m = 0; m < m_NrModes; ++m) {
    m_pModeMask[m].pCamMask = std::move(made[m]);
    std::fill(std::begin(m_pModeMask[m].TotNrActivePxs), std::end(m_pModeMask[m].TotNrActivePxs), 0);
  }
  m_NrCam = n;
  // The new areas have not been moved, so every shift starts at 0. The table has to be resized
  // together with m_NrCam, which AreaShift uses as its stride.
  m_AreaShift.assign(static_cast<std::size_t>(m_NrModes) * n * NR_AREA_TYPES, 0);
}

void CLineMask::NoModeApplied() { RAISE_ENGINE_ERROR("No mode applied in line mask"); }

void CLineMask::InvalidCamera(int cam) {
  ENGINE_LOG(1) << "Camera number: " << cam << "\n";
  RAISE_ENGINE_ERROR("invalid camera number");
}

// The reference stays valid until SetNrCam, SetNrModes or DeleteAll replaces the camera records.
const tCamMask& CLineMask::Camera(int cam) { return Cam(cam); }
const tModeMask& CLineMask::AppliedMode() { return Applied(); }

// Guards the arrays of NR_AREA_TYPES entries, since a number cast to eAreaType can lie outside
// them.
void CLineMask::CheckAreaType(eAreaType area) {
  if (area < 0 || area >= NR_AREA_TYPES) RAISE_ENGINE_ERROR("Unhandled AreaType");
}

// Writes to the applied mode, so a new mode has to be selected with ApplyModeByIndex first.
// ApplyMode can find it by dpi afterwards.
void CLineMask::SetOpticalResolution(int dpi) { Applied().OpticalResolution = dpi; }

// The search does not stop at a match, so if two modes share a resolution the one with the highest
// index is applied. If none matches, the error is raised and the mode applied before stays
// current.
bool CLineMask::ApplyMode(int dpi) {
  bool found = false;
  for (int m = 0; m < m_NrModes; ++m) {
    if (m_pModeMask[m].OpticalResolution == dpi) {
      m_CurrentMode = m;
      found = true;
      ENGINE_LOG(2) << "Applied mode in linemask: " << m << " (" << dpi << " dpi)" << "\n";
    }
  }
  if (!found) RAISE_ENGINE_ERROR("Mode not found in CLineMask");
  return true;
}

bool CLineMask::ApplyModeByIndex(int index) {
  if (index < 0 || index >= m_NrModes) RAISE_ENGINE_ERROR("Incorrect mode index in linemask");
  m_CurrentMode = index;
  return true;
}

void CLineMask::SetScanMode(eScanMode mode) {
  // Any value other than eGrayTone is stored as eColorTone, so m_ScanMode holds one of these two.
  m_ScanMode = mode == eGrayTone ? eGrayTone : eColorTone;
  ENGINE_LOG(1) << "CLineMask, m_ScanMode: " << (mode == eGrayTone ? "Gray" : "RGB") << "\n";
}

void CLineMask::AllPixelsRequested(bool all) {
  m_bAllPixelsRequested = all;
  ENGINE_LOG(2) << "m_bAllPixelsRequested: " << all << "\n";
}

// ---- Camera layout ---------------------------------------------------------------------

void CLineMask::SetNrPixels(int cam, int n) {
  // Has to come before SetArea, which checks against NrPxs: that starts at -1, so any non-empty
  // area would be refused. Areas already placed are not adjusted when the length changes.
  tCamMask& c = Cam(cam);
  if (n < 0 || n > kMaxCameraPixels) RAISE_ENGINE_ERROR("invalid number of pixels in line mask");
  c.NrPxs = n;
  c.Mask.resize(static_cast<std::size_t>(n), 0);
}

int CLineMask::GetNrPixels(int cam) { return Cam(cam).NrPxs; }

// Answers -1 for an area that was not placed and 0 for one set as empty.
int CLineMask::GetNrPixels(int cam, eAreaType area) {
  CheckAreaType(area);
  return AreaOf(cam, area).NrPxs;
}

void CLineMask::SetNrTotalPixels(int cam, int n) {
  tCamMask& c = Cam(cam);
  if (n < 0 || n > kMaxCameraPixels) RAISE_ENGINE_ERROR("invalid number of pixels in line mask");
  c.NrTotalPxs = n;
  ENGINE_LOG(2) << "CLineMask::SetNrTotalPixels: " << n << "\n";
}

int CLineMask::GetNrTotalPixels(int cam) {
  const int n = Cam(cam).NrTotalPxs;
  ENGINE_LOG(0) << "CLineMask::GetNrTotalPixels: " << n << "\n";
  return n;
}

void CLineMask::SetNrDummyStartPixels(int cam, int n) {
  tCamMask& c = Cam(cam);
  if (n < 0 || n > kMaxCameraPixels) RAISE_ENGINE_ERROR("invalid number of pixels in line mask");
  c.NrDummyStartPxs = n;
}

int CLineMask::GetNrActivePixels(int cam) { return Cam(cam).NrActivePxs; }

int CLineMask::GetNrActivePixels(int cam, eAreaType area) {
  CheckAreaType(area);
  return AreaOf(cam, area).NrActivePxs;
}

// The sum over the cameras for one area type. SetMaskValue and UnmaskRun keep it up to date pixel
// by pixel, while UnmaskArea, MaskArea and MaskOnePixel leave it for IndexAreas to recount.
int CLineMask::GetTotNrActivePixels(eAreaType area) {
  CheckAreaType(area);
  return Applied().TotNrActivePxs[area];
}

void CLineMask::SetPipeLineOffset(eScanMode mode, int cam, int value) {
  ENGINE_LOG(1) << "SetPipeLineOffset. Mode (0 = gray, 1 = color): " << static_cast<int>(mode) << ", iCamNr: " << cam
                << ", PipeLineOffset: " << value << "\n";
  tCamMask& c = Cam(cam);
  // The mode is used as an index into a two-entry array, so other values must be refused before
  // the write.
  if (mode != eGrayTone && mode != eColorTone) RAISE_ENGINE_ERROR("Unhandled scan mode");
  if (value < 0 || value > kMaxCameraPixels) RAISE_ENGINE_ERROR("invalid pipeline offset");
  c.PipeLineOffset[mode] = value;
}

void CLineMask::SetPixelShift(eScanMode mode, int cam, int value) {
  ENGINE_LOG(1) << "SetPixelShift. Mode: " << static_cast<int>(mode) << ", iCamNr: " << cam
                << ", PixelShift: " << value << "\n";
  tCamMask& c = Cam(cam);
  if (mode != eGrayTone && mode != eColorTone) RAISE_ENGINE_ERROR("Unhandled scan mode");
  if (value != 0 && value != 1) RAISE_ENGINE_ERROR("invalid pixel shift");
  c.PixelShift[mode] = value;
}

int CLineMask::GetSumOfPipeLineOffsets(eScanMode mode) {
  int sum = 0;
  // Gray reads entry 0 and any other mode reads entry 1, so no mode can index past the two
  // entries.
  for (int cam = 0; cam < m_NrCam; ++cam) sum += Cam(cam).PipeLineOffset[mode == eGrayTone ? 0 : 1];
  ENGINE_LOG(2) << "GetSumOfPipeLineOffsets: " << sum << "\n";
  return sum;
}

void CLineMask::SetRandomStitchPixels(int cam, int left, int right) {
  tCamMask& c = Cam(cam);
  c.PixelsLeftCamera = left;
  c.PixelsRightCamera = right;
  ENGINE_LOG(2) << "LineMask::SetRandomStitchPixels, camera number: " << cam << "\n";
  ENGINE_LOG(2) << "  m_pModeMask[m_CurrentMode].pCamMask[iCamNr].PixelsLeftCamera: " << left << "\n";
  ENGINE_LOG(2) << "  m_pModeMask[m_CurrentMode].pCamMask[iCamNr].PixelsRightCamera: " << right << "\n";
}

int CLineMask::GetRandomStitchPixels(int cam, eSide side) {
  const tCamMask& c = Cam(cam);
  return side == eLeft ? c.PixelsLeftCamera : c.PixelsRightCamera;
}

// These counters are separate from the PixelsLeftCamera and PixelsRightCamera values of
// SetRandomStitchPixels. Entry 0 is the left side and entry 1 is used for any other side.
void CLineMask::SetZeroNrRandomPixels(int cam, eSide side) { Cam(cam).NrRandomPixels[side == eLeft ? 0 : 1] = 0; }
void CLineMask::IncrNrRandomPixels(int cam, eSide side) { ++Cam(cam).NrRandomPixels[side == eLeft ? 0 : 1]; }
int CLineMask::GetNrRandomPixels(int cam, eSide side) { return Cam(cam).NrRandomPixels[side == eLeft ? 0 : 1]; }

void CLineMask::SetNrSegments(int cam, int n) {
  tCamMask& c = Cam(cam);
  if (n < 0 || n > kMaxNrSegments) RAISE_ENGINE_ERROR("Impossible number of segments in line mask");
  c.NrSegments = n;
  // Both scan modes get n zeroed layouts and lose the earlier ones, so SetSegmentLayout has to be
  // called again after this.
  for (auto& layouts : c.SegmentLayout) layouts.assign(static_cast<std::size_t>(n), tSegmentLayout{0, 0, 0, 0, 0});
  ENGINE_LOG(2) << "m_pModeMask[m_CurrentMode].pCamMask[iCamNr].NrSegments: " << n << "\n";
}

void CLineMask::SetSegmentLayout(int cam, eScanMode mode, int segment, int total, int ref, int dummyStart,
                                 int image, int dummyEnd) {
  ENGINE_LOG(1) << "SetSegmentLayout, iCamNr : " << cam << ", iSgNr : " << segment << ", SgTotalPixels : " << total
                << ", Ref : " << ref << ", DummyStart : " << dummyStart << ", ImagePixels : " << image
                << ", DummyEnd : " << dummyEnd << "\n";
  tCamMask& c = Cam(cam);
  if (mode != eGrayTone && mode != eColorTone) RAISE_ENGINE_ERROR("Unhandled scan mode");
  if (segment < 0 || segment >= c.NrSegments) RAISE_ENGINE_ERROR("invalid segment number");
  // Each value is checked on its own before anything is stored, so a refused call leaves the
  // segment's old layout whole.
  for (int v : {total, ref, dummyStart, image, dummyEnd}) {
    if (v < 0 || v > kMaxCameraPixels) RAISE_ENGINE_ERROR("invalid segment layout");
  }
  c.SegmentLayout[mode][segment] = tSegmentLayout{total, ref, dummyStart, image, dummyEnd};
}

// ---- Areas -----------------------------------------------------------------------------

void CLineMask::SetListOfAreas(int cam, const eAreaType* list) {
  // The list must hold NR_AREA_TYPES entries, because that many are read whatever it contains.
  tCamMask& c = Cam(cam);
  std::fill(std::begin(c.AreaList), std::end(c.AreaList), eUndefinedArea);
  for (int i = 0; i < NR_AREA_TYPES; ++i) c.AreaList[i] = list[i];
}

int& CLineMask::AreaShift(int cam, eAreaType area) {
  // Flat index in the order mode, camera, area. With 2 cameras, mode 1, camera 0 and area 3 give
  // (1 * 2 + 0) * NR_AREA_TYPES + 3. Nothing is checked here, so callers must have validated
  // camera and area first, as SetArea does through Cam and CheckAreaType.
  return m_AreaShift[(static_cast<std::size_t>(m_CurrentMode) * m_NrCam + cam) * NR_AREA_TYPES + area];
}

void CLineMask::SetArea(int cam, eAreaType area, int start, int end) {
  CheckAreaType(area);
  tCamMask& c = Cam(cam);
  // Both ends are inclusive: 10 to 19 is 10 pixels. A reversed range or a negative start counts as
  // empty, yet the indices are still stored as given.
  const int n = (end < start || start < 0) ? 0 : end - start + 1;
  // An empty area covers no mask byte and needs no bounds check. A non-empty one must end below
  // NrPxs, because UnmaskArea fills its bytes without a check of its own.
  if (n > 0 && end >= c.NrPxs) {
    ENGINE_LOG(0) << "iCamNr: " << cam << ", Area: " << ConvertToAreaString(area) << ", IdxStart: " << start
                  << ", IdxEnd: " << end << ", NrPxs: " << c.NrPxs << "\n";
    RAISE_ENGINE_ERROR("Area beyond the line mask");
  }
  tMaskArea& a = c.Area[area];
  a.IdxStart = a.IdxStartMasked = start;
  a.IdxEnd = a.IdxEndMasked = end;
  a.NrPxs = a.NrActivePxs = n;
  // The start and end just stored are the new reference position, so a shift left from an earlier
  // indexing must not be undone on them.
  AreaShift(cam, area) = 0;
  UnmaskArea(cam, area);
}

// The positions are camera pixels with an inclusive end. With all pixels requested they are the
// moved ones once IndexAreas has run.
void CLineMask::GetArea(int cam, eAreaType area, int* nrPxs, int* idxStart, int* idxEnd) {
  CheckAreaType(area);
  const tMaskArea& a = AreaOf(cam, area);
  *nrPxs = a.NrPxs;
  *idxStart = a.IdxStart;
  *idxEnd = a.IdxEnd;
}

// The positions come from IndexAreas. SetArea does not touch them, so they are out of date until
// the line is indexed again.
void CLineMask::GetAreaAbs(int cam, eAreaType area, int* nrActive, int* idxStartAbs, int* idxEndAbs) {
  CheckAreaType(area);
  const tMaskArea& a = AreaOf(cam, area);
  *nrActive = a.NrActivePxs;
  *idxStartAbs = a.IdxStartMaskedAbs;
  *idxEndAbs = a.IdxEndMaskedAbs;
}

// The cursor does not belong to a camera, hence the unused argument. Finish the walk of one camera
// before starting that of another.
void CLineMask::RestartAreas(int) { m_CurrentArea = -1; }

// The areas in line order: by start pixel, and by area type among areas that start at the
// same pixel. Each call moves strictly forward in that order, so a walk ends even when
// two areas share their start.
int CLineMask::GetNextArea(int cam) {
  // Example: type 0 starts at 50, types 2 and 3 start at 0. The first call takes 2, as 3 does not
  // start earlier. The second skips 2 as current and takes 3. The third skips 2 as visited and
  // takes 0. The fourth finds nothing and answers -1, which also resets the cursor, so a further
  // call would begin the walk again.
  const tCamMask& c = Cam(cam);
  const int refStart = m_CurrentArea < 0 ? 0 : c.Area[m_CurrentArea].IdxStart;
  int best = -1;
  for (int t = 0; t < NR_AREA_TYPES; ++t) {
    if (t == m_CurrentArea) continue;
    const int start = c.Area[t].IdxStart;
    // Drops the areas already passed and, as refStart is at least 0, those with a start of -1.
    if (start < refStart || start - refStart > kMaxAreaDistance) continue;
    if (m_CurrentArea >= 0 && start == refStart && t < m_CurrentArea) continue;  // visited before
    if (best < 0 || start < c.Area[best].IdxStart) best = t;
  }
  m_CurrentArea = best;
  return best;
}

// Answers true when the two areas do not overlap. An area compared with itself, or with one whose
// start and end are both -1, counts as no overlap.
bool CLineMask::Compare2Areas(int cam, eAreaType a, eAreaType b) {
  CheckAreaType(a);
  CheckAreaType(b);
  if (a == b) return true;
  const tCamMask& c = Cam(cam);
  const tMaskArea& A = c.Area[a];
  const tMaskArea& B = c.Area[b];
  if ((A.IdxStart == -1 && A.IdxEnd == -1) || (B.IdxStart == -1 && B.IdxEnd == -1)) return true;
  // Ends are inclusive, so the comparison is strict: 10 to 19 and 20 to 29 are disjoint, while 0
  // to 10 and 10 to 19 share pixel 10 and are not.
  const bool disjoint = B.IdxStart <= A.IdxStart ? B.IdxEnd < A.IdxStart : B.IdxStart > A.IdxEnd;
  if (!disjoint && g_iLogLevel > 1) {
    const bool bFirst = B.IdxStart <= A.IdxStart;
    CLog::GetLog() << "CLineMask::CheckAreas: end(" << ConvertToAreaString(bFirst ? b : a) << ") >= start("
                   << ConvertToAreaString(bFirst ? a : b) << ")" << "\n";
    for (const tMaskArea* x : {&A, &B}) {
      CLog::GetLog() << "  start: " << x->IdxStart << "\n";
      CLog::GetLog() << "  end  : " << x->IdxEnd << "\n";
    }
  }
  return disjoint;
}

// Reversed areas are ruled out first, because the overlap test relies on start not lying after
// end. The check stops at the first fault and answers false without raising an error.
bool CLineMask::CheckAreas(int cam) {
  const tCamMask& c = Cam(cam);
  for (int t = 0; t < NR_AREA_TYPES; ++t) {
    const tMaskArea& a = c.Area[t];
    if (a.IdxStart >= 0 && a.IdxEnd >= 0 && a.IdxStart > a.IdxEnd) {
      ENGINE_LOG(1) << "CLineMask::CheckAreas: start >= end, for area: " << ConvertToAreaString(eAreaType(t)) << "\n";
      ENGINE_LOG(1) << "  start: " << a.IdxStart << "\n";
      ENGINE_LOG(1) << "  end: " << a.IdxEnd << "\n";
      return false;
    }
  }
  for (int i = 0; i < NR_AREA_TYPES; ++i) {
    for (int j = 0; j < NR_AREA_TYPES; ++j) {
      if (i != j && !Compare2Areas(cam, eAreaType(i), eAreaType(j))) return false;
    }
  }
  return true;
}

void CLineMask::IndexAreas(int nrFix) {
  // Kept for GetNrFixAreaPixelsAfterWhitePatchLeft. With masks in use the value does not affect
  // the indexing below.
  m_NrFixAreaPixelsAfterWhitePatchLeft = nrFix;
  tModeMask& mode = Applied();
  if (!m_bAllPixelsRequested) {
    // Pixels transferred by the cameras before the current one, which turns a position within a
    // camera into one in the whole line.
    int offset = 0;
    for (int cam = 0; cam < m_NrCam; ++cam) {
      tCamMask& c = Cam(cam);
      c.NrActivePxs = 0;
      for (tMaskArea& a : c.Area) {
        int active = 0;
        // SetNrPixels may have shortened the mask after the area was placed, so the count covers
        // just the part that still has bytes.
        if (a.NrPxs > 0 && a.IdxStart >= 0 && a.IdxStart < static_cast<int>(c.Mask.size())) {
          const int end = std::min(a.IdxStart + a.NrPxs, static_cast<int>(c.Mask.size()));
          active = static_cast<int>(std::count(c.Mask.begin() + a.IdxStart, c.Mask.begin() + end, 1));
        }
        a.NrActivePxs = active;
        // The camera count becomes the sum over its areas. Unmasked pixels outside every area do
        // not add to it, and this replaces whatever UnmaskAll or MaskOnePixel left there.
        c.NrActivePxs += active;
      }
      int previousEnd = -1;
      // An earlier walk may have been left halfway, and the numbering must begin at the first area
      // of the line.
      RestartAreas(cam);
      for (int t = GetNextArea(cam); t >= 0; t = GetNextArea(cam)) {
        tMaskArea& a = c.Area[t];
        if (a.NrActivePxs >= 1) {
          // Areas are packed without gaps in line order. If the first has 2 active pixels and the
          // next 6, they get 0 to 1 and 2 to 7. The camera then adds 8 to the offset, so the next
          // camera's first active area starts at 8 in the whole line.
          a.IdxStartMasked = previousEnd + 1;
          a.IdxEndMasked = a.IdxStartMasked + a.NrActivePxs - 1;
          previousEnd = a.IdxEndMasked;
          a.IdxStartMaskedAbs = a.IdxStartMasked + offset;
          a.IdxEndMaskedAbs = a.IdxEndMasked + offset;
        } else {
          // An area without active pixels takes no room and leaves previousEnd alone. Its zeros
          // look like an area at the start of the line, so NrActivePxs has to be consulted to tell
          // them apart.
          a.IdxStartMasked = a.IdxEndMasked = 0;
          a.IdxStartMaskedAbs = a.IdxEndMaskedAbs = 0;
        }
      }
      offset += c.NrActivePxs;
    }
    for (int t = 0; t < NR_AREA_TYPES; ++t) {
      mode.TotNrActivePxs[t] = 0;
      for (int cam = 0; cam < m_NrCam; ++cam) mode.TotNrActivePxs[t] += Cam(cam).Area[t].NrActivePxs;
    }
    return;
  }
  // All pixels: the fixed pixels after the left white patch are left out of the line, so
  // the areas after that patch move left by nrFix. The move is made once from the
  // positions the areas were set to, however often the line is indexed.
  const int fix = nrFix < 1 ? 0 : nrFix;
  int offset = 0;
  for (int cam = 0; cam < m_NrCam; ++cam) {
    tCamMask& c = Cam(cam);
    c.NrActivePxs = c.NrPxs - fix;
    for (int t = 0; t < NR_AREA_TYPES; ++t) {
      tMaskArea& a = c.Area[t];
      if (a.NrPxs >= 1 && t != eDW_L) {
        int& shift = AreaShift(cam, eAreaType(t));
        // Adding the old shift restores the position from SetArea before the new one is taken off.
        // An area set at 100 moves to 95 with a fix of 5; indexing again gives 95 + 5 - 5 = 95,
        // and a later fix of 2 gives 95 + 5 - 2 = 98.
        a.IdxStart += shift - fix;
        a.IdxEnd += shift - fix;
        shift = fix;
      }
      // The mask bytes are not consulted in this mode: each area counts in full, so its masked
      // positions equal its camera positions after the move.
      a.NrActivePxs = a.NrPxs;
      a.IdxStartMasked = a.IdxStart;
      a.IdxEndMasked = a.IdxEnd;
      a.IdxStartMaskedAbs = a.IdxStartMasked + offset;
      a.IdxEndMaskedAbs = a.IdxEndMasked + offset;
    }
    offset += c.NrPxs - fix;
  }
}

// The line is indexed in every case. The consistency check sits in LogAreas, so it runs just when
// logging is asked for and the log level is above 1.
void CLineMask::ReadyMasking(bool log, int nrFix) {
  IndexAreas(nrFix);
  if (log && g_iLogLevel > 1) LogAreas();
}

// Besides logging, this recomputes the running position over all cameras and raises an error if
// the indices disagree with it. It uses the shared area cursor, so it must not be called in the
// middle of another walk.
void CLineMask::LogAreas() {
  int total = 0;
  for (int cam = 0; cam < m_NrCam; ++cam) {
    tCamMask& c = Cam(cam);
    CLog::GetLog() << "=== iCamNr : " << cam << " ===" << "\n";
    CLog::GetLog() << "  NrPxs : " << c.NrPxs << "  NrActivePxs : " << c.NrActivePxs
                   << "  NrDummyStartPxs : " << c.NrDummyStartPxs << "  NrTotalPxs : " << c.NrTotalPxs << "\n";
    // The packing rule checked below belongs to masked lines; with all pixels requested the areas
    // need not follow each other without gaps.
    if (m_bAllPixelsRequested) continue;
    RestartAreas(cam);
    for (int t = GetNextArea(cam); t >= 0; t = GetNextArea(cam)) {
      const tMaskArea& a = c.Area[t];
      const char* name = ConvertToAreaString(eAreaType(t));
      if (a.NrPxs == 0) {
        CLog::GetLog() << "  area : " << name << " is not present" << "\n";
      } else {
        CLog::GetLog() << "  area : " << name << ", NrPxs : " << a.NrPxs << ", NrActivePxs : " << a.NrActivePxs
                       << ", IdxStart : " << a.IdxStart << ", IdxEnd : " << a.IdxEnd << "\n";
        CLog::GetLog() << "                           IdxStartMasked : " << a.IdxStartMasked
                       << ", IdxEndMasked : " << a.IdxEndMasked << ", IdxStartMaskedAbs : " << a.IdxStartMaskedAbs
                       << ", IdxEndMaskedAbs : " << a.IdxEndMaskedAbs << "\n";
      }
      // A start of 0 belongs either to the first area of the line or to one without active pixels,
      // so it is not checked. With 2 pixels before it, an area of 6 must start at 2, and its end 7
      // plus 1 must equal the new total of 8.
      const bool check = a.IdxStartMaskedAbs > 0;
      bool ok = !check || a.IdxStartMaskedAbs == total;
      total += a.NrActivePxs;
      ok = ok && (!check || a.IdxEndMaskedAbs + 1 == total);
      if (!ok) {
        ENGINE_LOG(0) << "  Error in mask indexing" << "\n";
        RAISE_ENGINE_ERROR("  Error in mask indexing");
      }
    }
  }
}

// ---- Masking ---------------------------------------------------------------------------

void CLineMask::CheckPixel(int cam, eAreaType area, int i) {
  // The number i counts from the start of the area. It is checked against the area and also
  // against the mask, whose length can change after the area was placed.
  CheckAreaType(area);
  const tCamMask& c = Cam(cam);
  const tMaskArea& a = c.Area[area];
  const long p = static_cast<long>(a.IdxStart) + i;
  if (i < 0 || i >= a.NrPxs || p < 0 || p >= static_cast<long>(c.Mask.size())) {
    ENGINE_LOG(0) << "iCamNr: " << cam << ", Area: " << ConvertToAreaString(area) << ", PixelNr: " << i << "\n";
    ENGINE_LOG(0) << "  m_pModeMask[m_CurrentMode].pCamMask[iCamNr].Area[Area].NrPxs: " << a.NrPxs << "\n";
    RAISE_ENGINE_ERROR("invalid pixel number");
  }
}

void CLineMask::RefuseMaskValue(int cam, eAreaType area, int i, unsigned char value) {
  // SetMaskValue comes here for several reasons. CheckPixel raises the error for a bad area or
  // pixel number, so if it returns, the byte already held the requested value and the messages
  // below fit.
  CheckPixel(cam, area, i);
  const tMaskArea& a = Cam(cam).Area[area];
  ENGINE_LOG(0) << "iCamNr: " << cam << ", Area: " << ConvertToAreaString(area) << ", PixelNr: " << i;
  if (value == 1) ENGINE_LOG(0) << ", AbsPixelNr: " << a.IdxStart + i;
  ENGINE_LOG(0) << "\n";
  ENGINE_LOG(0) << "  m_pModeMask[m_CurrentMode].pCamMask[iCamNr].Area[Area].NrPxs: " << a.NrPxs << "\n";
  RAISE_ENGINE_ERROR(value == 1 ? "pixel already unmasked" : "pixel already masked");
}

void CLineMask::MaskOnePixel(int cam, int p) {
  tCamMask& c = Cam(cam);
  if (p < 0 || p >= static_cast<int>(c.Mask.size())) {
    ENGINE_LOG(0) << "iCamNr: " << cam << ", PixelNr: " << p << ", NrPxs: " << c.NrPxs << "\n";
    RAISE_ENGINE_ERROR("invalid pixel number");
  }
  // A second masking is refused, as it would lower NrActivePxs twice for one pixel.
  if (c.Mask[p] != 1) RAISE_ENGINE_ERROR("pixel already masked");
  c.Mask[p] = 0;
  // Here p counts from the start of the camera and no area is looked up, so the area and mode
  // counts wait for IndexAreas.
  --c.NrActivePxs;
}

void CLineMask::UnmaskArea(int cam, eAreaType area) {
  CheckAreaType(area);
  tCamMask& c = Cam(cam);
  tMaskArea& a = c.Area[area];
  // Sets the area's own count and leaves the camera and mode counts as they were.
  a.NrActivePxs = a.NrPxs;
  // An area that was not placed has NrPxs and IdxStart of -1, and the test keeps its start from
  // being used as a mask position.
  if (a.NrPxs > 0) std::fill_n(c.Mask.begin() + a.IdxStart, a.NrPxs, 1);
}

void CLineMask::MaskArea(int cam, eAreaType area) {
  CheckAreaType(area);
  tCamMask& c = Cam(cam);
  tMaskArea& a = c.Area[area];
  a.NrActivePxs = 0;
  if (a.NrPxs > 0) std::fill_n(c.Mask.begin() + a.IdxStart, a.NrPxs, 0);
}

void CLineMask::UnmaskAllAreas(int cam) {
  for (int t = 0; t < NR_AREA_TYPES; ++t) UnmaskArea(cam, eAreaType(t));
}

// Clears the whole mask, including bytes outside the areas, and unlike MaskAll it sets the area
// counts to 0 as well.
void CLineMask::MaskAllAreas(int cam) {
  tCamMask& c = Cam(cam);
  c.NrActivePxs = 0;
  for (tMaskArea& a : c.Area) a.NrActivePxs = 0;
  std::fill(c.Mask.begin(), c.Mask.end(), 0);
}

void CLineMask::ResetLineMask() {
  // Covers the cameras of the applied mode; the masks of other modes keep their bytes.
  for (int cam = 0; cam < m_NrCam; ++cam) MaskAllAreas(cam);
}

// Sets every byte and the camera count, but the area counts keep their values until they are
// indexed or set again.
void CLineMask::UnmaskAll(int cam) {
  tCamMask& c = Cam(cam);
  c.NrActivePxs = c.NrPxs;
  std::fill(c.Mask.begin(), c.Mask.end(), 1);
}

void CLineMask::MaskAll(int cam) {
  tCamMask& c = Cam(cam);
  c.NrActivePxs = 0;
  std::fill(c.Mask.begin(), c.Mask.end(), 0);
}

unsigned char CLineMask::GetMaskValue(int cam, eAreaType area, int i) {
  CheckPixel(cam, area, i);
  const tCamMask& c = Cam(cam);
  return c.Mask[c.Area[area].IdxStart + i];
}

// Looks for a byte of 1, that is, a transferred pixel, although MaskOnePixel uses the word for
// setting 0. The answer is a camera pixel: an area starting at 100 with bytes 0, 0, 1 gives 102.
// It is -1 when no pixel is transferred or the area is empty.
int CLineMask::GetFirstMaskedPixel(int cam, eAreaType area) {
  CheckAreaType(area);
  const tMaskArea& a = AreaOf(cam, area);
  for (int i = 0; i < a.NrPxs; ++i) {
    if (GetMaskValue(cam, area, i) == 1) return a.IdxStart + i;
  }
  return -1;
}

// Same search from the end of the area backwards, with the same kind of answer.
int CLineMask::GetLastMaskedPixel(int cam, eAreaType area) {
  CheckAreaType(area);
  const tMaskArea& a = AreaOf(cam, area);
  for (int i = a.NrPxs - 1; i >= 0; --i) {
    if (GetMaskValue(cam, area, i) == 1) return a.IdxStart + i;
  }
  return -1;
}

void CLineMask::LogLineMask() {
  // Writes one log entry per pixel of every camera, so the level is tested before the loops start.
  if (g_iLogLevel <= 0) return;
  for (int cam = 0; cam < m_NrCam; ++cam) {
    const tCamMask& c = Cam(cam);
    int active = 0;
    for (std::size_t i = 0; i < c.Mask.size(); ++i) {
      CLog::GetLog() << "iCamNr: " << cam << ", i: " << static_cast<int>(i) << ", pixel: " << int(c.Mask[i]) << "\n";
      // Counted afresh from the bytes, so the log shows it beside the stored NrActivePxs and a
      // difference between the two becomes visible.
      active += c.Mask[i] == 1;
    }
    CLog::GetLog() << "iCamNr: " << cam << ", ActivePixels:" << active << "\n";
    CLog::GetLog() << "iCamNr: " << cam << ", m_pModeMask[m_CurrentMode].pCamMask[iCamNr].NrActivePxs:"
                   << c.NrActivePxs << "\n";
  }
}

// ---- Missing-pixel sets ----------------------------------------------------------------

void CLineMask::AddMissingPixelSet(int cam, tMissingPixelSet set) {
  tCamMask& c = Cam(cam);
  // IncludedInImage has kMaxMissingPixels entries, and the logging loop below indexes it up to
  // NrMissingPixels.
  if (set.NrMissingPixels < 0 || set.NrMissingPixels > kMaxMissingPixels) {
    RAISE_ENGINE_ERROR("Too many missing pixels in one set");
  }
  // Derived here, overwriting what the caller filled in. With 3 pixels to add and one of the two
  // boundary pixels marked eRemove, the line grows by 3 - 1 = 2. The set is a copy, so the
  // caller's own stays unchanged.
  set.ChangeInPixels = set.NrPixelsToBeAdded - (set.Pixel1.Action == eRemove) - (set.Pixel2.Action == eRemove);
  if (g_iLogLevel > 3) {
    const char* pad = "                               ";
    CLog::GetLog() << "AddMissingPixelSet, iCamNr: " << cam << ", OneSet.Pixel1.Index : " << set.Pixel1.Index
                   << ", OneSet.Pixel1.Action : " << set.Pixel1.Action << "\n";
    CLog::GetLog() << pad << "OneSet.Pixel2.Index : " << set.Pixel2.Index
                   << ", OneSet.Pixel2.Action : " << set.Pixel2.Action << "\n";
    CLog::GetLog() << pad << "OneSet.NrMissingPixels : " << set.NrMissingPixels
                   << ", OneSet.NrPixelsToBeAdded : " << set.NrPixelsToBeAdded
                   << ", OneSet.ChangeInPixels : " << set.ChangeInPixels << "\n";
    for (int i = 0; i < set.NrMissingPixels; ++i) {
      CLog::GetLog() << pad << "OneSet.IncludedInImage[" << i << "] : " << (set.IncludedInImage[i] ? "T" : "F")
                     << "\n";
    }
  }
  c.MissingPixelSets.push_back(set);
}

// Replaces the contents of the caller's vector with a copy, in the order the sets were added.
void CLineMask::GetPixelsToAdd(int cam, std::vector<tMissingPixelSet>* out) { *out = Cam(cam).MissingPixelSets; }

void CLineMask::ClearMissingPixelSet(int cam) { Cam(cam).MissingPixelSets.clear(); }
