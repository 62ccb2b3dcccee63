// CModeData: lifetime, camera and segment layout, the area list, pixel counts, scalars
// and the defaults per calibration data type.

#include "engine/mode_data.h"

#include <algorithm>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"

// Puts a camera into the "nothing set" state: -1 marks an empty list slot, an unknown position or
// a missing reference value, and lengths are 0. Later code tests for these values, for instance
// AddAreaToList when it looks for a free slot, so a new per-area array needs its start value here
// as well.
tCamData::tCamData(int camera) : CamNr(camera) {
  for (int a = 0; a < NR_AREA_TYPES; ++a) {
    AreaList[a] = -1;
    IdxOrgStartPhysical[a] = IdxStartPhysical[a] = IdxEndPhysical[a] = -1;
    IdxOrgStartLogical[a] = IdxStartLogical[a] = IdxEndLogical[a] = -1;
    OrgPhysicalAreaLength[a] = PhysicalAreaLength[a] = 0;
    OrgLogicalAreaLength[a] = LogicalAreaLength[a] = 0;
    PatchBlackAreaDistance[a] = -1;
    for (int c = 0; c < kNrColors; ++c) DummyPatchRef[a][c] = -1;
  }
  for (tLinearityPoints& p : Linearity) p = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0xFF00, 0xFF00}};
  for (auto& matrix : CSC) {
    for (int r = 0; r < 3; ++r) {
      // The matrix is diagonal, so by default no colour contributes to another one.
      for (int c = 0; c < 3; ++c) matrix[r][c] = r == c ? 256 : 0;
    }
  }
  // NrRanges is 0, so no range is in use; -1 marks both ends of the entries as unset.
  for (tPixelRange& r : MissingGapPixels.Ranges) r = {-1, -1};
  MissingGapPixels.NrRanges = 0;
}

// The logical values are written for eIM only, the one area for which SetAreaLayout stores them.
// The area is used as an index without a check, so the caller must pass a valid type.
void tCamData::LogStartEnd(eAreaType area, int resolution) const {
  CLog& log = CLog::GetLog();
  log << "resolution: " << resolution << ", iCamNr: " << CamNr << ", IdxOrgStartPhysical: " << IdxOrgStartPhysical[area];
  if (area == eIM) log << ", IdxOrgStartLogical: " << IdxOrgStartLogical[area];
  log << ", IdxStartPhysical - IdxEndPhysical: " << IdxStartPhysical[area] << " - " << IdxEndPhysical[area];
  if (area == eIM) {
    log << ", IdxStartLogical - IdxEndLogical: " << IdxStartLogical[area] << " - " << IdxEndLogical[area];
  }
  log << "\n";
}

// ---- Checks of what the scanner describes ----------------------------------------------

void CModeData::CheckCamera(int cam) const { CheckCamera(cam, "invalid camera number"); }

// Both limits are needed. DeleteAll empties m_pCamData but leaves m_NrCam as it was, so the count
// alone would let a number through that has no entry. The message is a parameter because the
// segment layout methods report the same error with another spelling.
void CModeData::CheckCamera(int cam, const char* message) const {
  if (cam < 0 || cam >= m_NrCam || cam >= static_cast<int>(m_pCamData.size())) RAISE_ENGINE_ERROR(message);
}

// The area types index fixed arrays in tCamData, so methods call this before using a type that
// came from outside.
void CModeData::CheckArea(eAreaType area) {
  if (area < 0 || area >= NR_AREA_TYPES) RAISE_ENGINE_ERROR("Unhandled area type");
}

// The caller passes the number of colours that applies to its own data; valid values are 0 to
// count - 1.
void CModeData::CheckColour(int colour, int count) {
  if (colour < 0 || colour >= count) RAISE_ENGINE_ERROR("invalid color");
}

// A boundary lies between two neighbouring cameras, so there is one fewer than cameras: three
// cameras have boundaries 0 and 1, and a single camera has none.
void CModeData::CheckBoundary(int boundary) const {
  if (boundary >= m_NrCam - 1) RAISE_ENGINE_ERROR("iBoundaryNr >= m_NrCam - 1");
  if (boundary < 0) RAISE_ENGINE_ERROR("invalid boundary number");
}

void CModeData::CheckSide(eSide side) {
  if (side != eLeft && side != eRight) RAISE_ENGINE_ERROR("invalid side");
}

// Both limits are inclusive, and the caller chooses the error text.
void CModeData::CheckRange(int value, int low, int high, const char* message) {
  if (value < low || value > high) RAISE_ENGINE_ERROR(message);
}

void CModeData::CheckStitchSet(int set) const {
  if (set < 0 || set >= m_NrStitchSets) RAISE_ENGINE_ERROR("invalid stitch set number");
}

// The reference points into m_pCamData and must not be kept across SetNrCam or DeleteAll, which
// clear that vector.
tCamData& CModeData::Cam(int cam) {
  CheckCamera(cam);
  return m_pCamData[static_cast<std::size_t>(cam)];
}

const tCamData& CModeData::Camera(int cam) const {
  CheckCamera(cam);
  return m_pCamData[static_cast<std::size_t>(cam)];
}

// Set and boundary are checked separately, since each has its own limit and its own error text.
const tBoundaryValues& CModeData::Boundary(int set, int boundary) const {
  CheckStitchSet(set);
  CheckBoundary(boundary);
  return m_pStitchSets[static_cast<std::size_t>(set)][static_cast<std::size_t>(boundary)];
}

// ---- Lifetime and cameras ----------------------------------------------------------------

void CModeData::DeleteAll() {
  // The camera count and the number of stitch sets are kept; SetNrCam uses the latter to build the
  // sets again.
  m_pCamData.clear();
  m_pStitchSets.clear();
  m_UsedStitchSet = 0;
}

// Starts the mode afresh: layouts, areas, calibration values and stitch boundaries of all cameras
// are dropped, even when the number stays the same. It therefore has to come before any per-camera
// setting. The range is checked before DeleteAll, so a refused number leaves the existing cameras
// alone.
void CModeData::SetNrCam(int n) {
  if (n < 1 || n > kMaxNrCameras) RAISE_ENGINE_ERROR("Impossible number of cameras");
  DeleteAll();
  ENGINE_LOG(1) << "Setting Nr cameras (ModeData): " << n << "\n";
  m_NrCam = n;
  // Each entry is built with its own index as CamNr, which the log lines later print.
  for (int c = 0; c < n; ++c) m_pCamData.emplace_back(c);
  m_pStitchSets.assign(static_cast<std::size_t>(m_NrStitchSets), std::vector<tBoundaryValues>());
  for (auto& set : m_pStitchSets) {
    // Every stitch set gets n - 1 boundaries numbered from 0 with zero values; with one camera the
    // lists stay empty.
    for (int b = 0; b < n - 1; ++b) set.push_back(tBoundaryValues{b, 0, 0.0, 0, 0.0, 0});
  }
  // The leftover values refer to the camera setup just removed, and -1 means that no camera has
  // one.
  m_MaxNrRandomStitchPixels = 0;
  m_LeftoverCamera = -1;
  m_Leftover = 0.0;
  InitAreaList();
}

// ---- Layout ----------------------------------------------------------------------------------

void CModeData::SetCameraLayout(int cam, int dummyStart, int real, int dummyEnd, int total) {
  // Stores the pixel counts of a camera and gives its gain and offset planes their size. If the
  // camera has segments, SetNrSegments and SetSegmentLayout for both scan modes must come first,
  // because the counts are compared with the segments here. Nothing is stored until all checks
  // have passed.
  ENGINE_LOG(1) << "SetCameraLayout, iCamNr : " << cam << ", NrDummyStartPixels : " << dummyStart
                << ", NrRealPixels : " << real << ", NrDummyEndPixels : " << dummyEnd
                << ", NrTotalPixels : " << total << "\n";
  tCamData& c = Cam(cam);
  // The planes are sized by the total and read for the real pixels.
  if (dummyStart < 0 || real < 0 || dummyEnd < 0 || total < 0 || real > total || total > kMaxCameraPixels) {
    RAISE_ENGINE_ERROR("Invalid camera layout");
  }
  // Without segments there is nothing to compare. Otherwise each scan mode must match by itself:
  // two segments with Ref 2, DummyStart 3, ImagePixels 40 and DummyEnd 5 need real = 80 and total
  // = 100. Segments still at zero from SetNrSegments fail for any camera with pixels.
  if (c.NrSegments > 0) {
    for (int mode = 0; mode < 2; ++mode) {
      // The sums are 64 bits wide because the segment parts have no upper limit in
      // SetSegmentLayout and could overflow an int.
      long long image = 0, all = 0;
      for (const tSegment& s : c.Segments[mode]) {
        image += s.ImagePixels;
        all += static_cast<long long>(s.Ref) + s.DummyStart + s.ImagePixels + s.DummyEnd;
      }
      if (image != real || all != total) {
        ENGINE_LOG(0) << "iScanMode                        : " << mode << "\n";
        ENGINE_LOG(0) << "CountNrRealPixels                : " << static_cast<long long>(image) << "\n";
        ENGINE_LOG(0) << "m_pCamData[iCamNr].NrRealPixels  : " << real << "\n";
        ENGINE_LOG(0) << "CountNrTotalPixels               : " << static_cast<long long>(all) << "\n";
        ENGINE_LOG(0) << "m_pCamData[iCamNr].NrTotalPixels : " << total << "\n";
        RAISE_ENGINE_ERROR("Segment layout does not match on real and/or total pixels");
      }
    }
  }
  c.NrDummyStartPixels = dummyStart;
  c.NrRealPixels = real;
  c.NrDummyEndPixels = dummyEnd;
  c.NrTotalPixels = total;
  for (int colour = 0; colour < kNrColors; ++colour) {
    for (auto* plane : {&c.PixelGainMSB[colour], &c.PixelGainLSB[colour], &c.PixelOffsetMSB[colour],
                        &c.PixelOffsetLSB[colour]}) {
      // assign both resizes the plane and overwrites it, so gains and offsets from before a new
      // layout are lost.
      plane->assign(static_cast<std::size_t>(total), 0);
    }
  }
  // Must follow the resizing, since it fills the planes at the size they have then.
  SetDefaultsPGO(cam);
}

void CModeData::GetCameraLayout(int cam, int* dummyStart, int* real, int* dummyEnd, int* total) const {
  const tCamData& c = Camera(cam);
  *dummyStart = c.NrDummyStartPixels;
  *real = c.NrRealPixels;
  *dummyEnd = c.NrDummyEndPixels;
  *total = c.NrTotalPixels;
}

// Also resets the segments of both scan modes to zero, even when the number does not change, so
// the segment layouts have to be given again afterwards. 0 is allowed and turns off the comparison
// in SetCameraLayout.
void CModeData::SetNrSegments(int cam, int n) {
  tCamData& c = Cam(cam);
  if (n < 0 || n > kMaxNrSegments) RAISE_ENGINE_ERROR("Invalid number of segments");
  c.NrSegments = n;
  for (auto& list : c.Segments) list.assign(static_cast<std::size_t>(n), tSegment{0, 0, 0, 0, 0});
  ENGINE_LOG(2) << "m_pCamData[" << cam << "].NrSegments: " << n << "\n";
}

int CModeData::GetNrSegments(int cam) const { return Camera(cam).NrSegments; }

void CModeData::SetSegmentLayout(int cam, eScanMode mode, int segment, int sgTotalPixels, int ref,
                                 int dummyStart, int imagePixels, int dummyEnd) {
  ENGINE_LOG(1) << "SetSegmentLayout, iCamNr : " << cam << ", iSgNr : " << segment << ", SgTotalPixels : "
                << sgTotalPixels << ", Ref : " << ref << ", DummyStart : " << dummyStart << ", ImagePixels : "
                << imagePixels << ", DummyEnd : " << dummyEnd << "\n";
  // Uses the variant with its own text and then indexes directly; Cam() would raise the same error
  // in its own wording.
  CheckCamera(cam, "Invalid camera number");
  tCamData& c = m_pCamData[static_cast<std::size_t>(cam)];
  // The mode and segment number are used as indices right after this, so they are refused together
  // with negative sizes.
  if (sgTotalPixels < 0 || ref < 0 || dummyStart < 0 || imagePixels < 0 || dummyEnd < 0 ||
      (mode != eGrayTone && mode != eColorTone) || segment < 0 || segment >= c.NrSegments) {
    RAISE_ENGINE_ERROR("Invalid segment layout");
  }
  c.Segments[mode][static_cast<std::size_t>(segment)] = tSegment{sgTotalPixels, ref, dummyStart, imagePixels, dummyEnd};
}

void CModeData::GetSegmentLayout(int cam, eScanMode mode, int segment, int* sgTotalPixels, int* ref,
                                 int* dummyStart, int* imagePixels, int* dummyEnd) const {
  CheckCamera(cam, "Invalid camera number");
  const tCamData& c = m_pCamData[static_cast<std::size_t>(cam)];
  // Same index rules as in SetSegmentLayout. The outputs are written only after this check, so
  // they keep their values when it raises.
  if ((mode != eGrayTone && mode != eColorTone) || segment < 0 || segment >= c.NrSegments) {
    RAISE_ENGINE_ERROR("Invalid segment layout");
  }
  const tSegment& s = c.Segments[mode][static_cast<std::size_t>(segment)];
  *sgTotalPixels = s.SgTotalPixels;
  *ref = s.Ref;
  *dummyStart = s.DummyStart;
  *imagePixels = s.ImagePixels;
  *dummyEnd = s.DummyEnd;
}

void CModeData::InitAreaList() {
  // Empties only the order list. Stored positions and lengths stay, but IsAreaInList then answers
  // false, so the next SetAreaLayout adds the area again.
  for (tCamData& c : m_pCamData) std::fill(std::begin(c.AreaList), std::end(c.AreaList), -1);
}

bool CModeData::IsAreaInList(int cam, eAreaType area) const {
  const tCamData& c = Camera(cam);
  // Compares with all slots, as the list may hold any area type at any place.
  return std::find(std::begin(c.AreaList), std::end(c.AreaList), static_cast<int>(area)) != std::end(c.AreaList);
}

// Expects an area that is not in the list yet; SetAreaLayout makes sure of that. The error for an
// overlap is raised before the list is changed.
void CModeData::AddAreaToList(int cam, eAreaType area, int start, int end) {
  CheckArea(area);
  tCamData& c = Cam(cam);
  int slot = -1;
  for (int i = 0; i < NR_AREA_TYPES; ++i) {
    const int held = c.AreaList[i];
    if (held != -1) {
      const int s = c.IdxOrgStartPhysical[held];
      if (start < s) {
        if (end >= s) RAISE_ENGINE_ERROR("Error in layout data");
        slot = i;
      }
    } else if (slot == -1) {
      slot = i;
    }
  }
  if (slot == -1) RAISE_ENGINE_ERROR("Area must be inserted somewhere");
  // Moves the entries up from the back, so that each is copied before it is overwritten. The last
  // slot is free at this point: there is one slot per area type, each type is listed once, and the
  // new one is still missing.
  for (int i = NR_AREA_TYPES - 1; i > slot; --i) c.AreaList[i] = c.AreaList[i - 1];
  c.AreaList[slot] = area;
}

// Takes the area as the scanner describes it, keeps those original values, and derives the current
// ones from them through UpdateStartEndValues. The logical pair is used for eIM only and ignored
// for the other types.
void CModeData::SetAreaLayout(int cam, eAreaType area, int startPhys, int lenPhys, int startLog, int lenLog) {
  CheckArea(area);
  CheckCamera(cam);
  if (g_iLogLevel > 1) {
    CLog& log = CLog::GetLog() << "SetAreaLayout, iCamNr: " << cam << ", AreaType : " << ConvertToAreaString(area)
                               << ", StrtPhys (org) : " << startPhys << ", LenPhys (org) : " << lenPhys;
    // A logical pair with -1 in it is left out of the log line, as it carries no position.
    if (startLog != -1 && lenLog != -1) log << ", StrtLog (org) : " << startLog << ", LenLog (org) : " << lenLog;
    log << "\n";
  }
  // -1 in either value means that there is no such area. This is not an error, and a layout the
  // area got earlier stays as it is; removing one is the task of ClearAreaLayout.
  if (startPhys == -1 || lenPhys == -1) {
    ENGINE_LOG(0) << "Area not added, because start/length equal -1" << "\n";
    return;
  }
  // A start before the first real pixel is cut to it (with its warning) when the current
  // values are derived; only a start beyond any camera line is refused.
  CheckRange(startPhys, -kMaxCameraPixels, kMaxCameraPixels, "Invalid area layout");
  CheckRange(lenPhys, 0, kMaxCameraPixels, "Invalid area layout");
  if (area == eIM) {
    CheckRange(startLog, -kMaxCameraPixels, kMaxCameraPixels, "Invalid area layout");
    CheckRange(lenLog, 0, kMaxCameraPixels, "Invalid area layout");
  }
  tCamData& c = m_pCamData[static_cast<std::size_t>(cam)];
  // Listing comes before storing: AddAreaToList raises on an overlap, and the stored values are
  // then still the old ones. The last pixel is start + length - 1, so start 60 with length 900
  // ends at 959. An area already listed keeps its slot and just gets new values.
  if (!IsAreaInList(cam, area)) AddAreaToList(cam, area, startPhys, startPhys + lenPhys - 1);
  c.IdxOrgStartPhysical[area] = startPhys;
  c.OrgPhysicalAreaLength[area] = lenPhys;
  if (area == eIM) {
    c.IdxOrgStartLogical[area] = startLog;
    c.OrgLogicalAreaLength[area] = lenLog;
  }
  // Has to come last, because it works from the original values stored above.
  UpdateStartEndValues(cam, area);
}

// Returns an area to the state the constructor gives it, both in the list and in its physical
// values. It may be called for an area that was never set. The image area cannot be cleared and
// raises.
void CModeData::ClearAreaLayout(int cam, eAreaType area) {
  CheckArea(area);
  CheckCamera(cam);
  if (area == eIM) RAISE_ENGINE_ERROR("Unhandled area type");
  ENGINE_LOG(1) << "ClearAreaLayout, iCamNr: " << cam << ", AreaType : " << ConvertToAreaString(area) << "\n";
  tCamData& c = m_pCamData[static_cast<std::size_t>(cam)];
  // std::remove closes the gap and keeps the order of the other areas, but leaves old values
  // behind the new end. They must be set to -1, or they would look like listed areas and take up
  // free slots.
  int* const end = std::remove(std::begin(c.AreaList), std::end(c.AreaList), static_cast<int>(area));
  std::fill(end, std::end(c.AreaList), -1);
  c.IdxOrgStartPhysical[area] = c.IdxStartPhysical[area] = c.IdxEndPhysical[area] = -1;
  c.OrgPhysicalAreaLength[area] = c.PhysicalAreaLength[area] = 0;
}

void CModeData::LogAreaList(int cam) const {
  // Returns before the camera is checked, so an invalid number raises only when the log level is 2
  // or higher.
  if (g_iLogLevel < 2) return;
  const tCamData& c = Camera(cam);
  CLog::GetLog() << "Area List for Camera: " << cam << "\n";
  for (int i = 0; i < NR_AREA_TYPES; ++i) {
    const int a = c.AreaList[i];
    if (a == -1) continue;
    CLog::GetLog() << "  index : " << i << ", Area: " << ConvertToAreaString(static_cast<eAreaType>(a)) << "\n";
    CLog::GetLog() << "    start: " << c.IdxStartPhysical[a] << "\n";
    CLog::GetLog() << "       start (org): " << c.IdxOrgStartPhysical[a] << "\n";
    CLog::GetLog() << "       length (org): " << c.OrgPhysicalAreaLength[a] << "\n";
    CLog::GetLog() << "       length: " << c.PhysicalAreaLength[a] << "\n";
    CLog::GetLog() << "    end  : " << c.IdxEndPhysical[a] << "\n";
  }
}

// Gives the current bounds, as opposed to GetOrgPhysicalArea, which gives the ones passed to
// SetAreaLayout. An area that was never set has -1 for both.
void CModeData::GetPhysicalArea(int cam, eAreaType area, int* start, int* end) const {
  CheckArea(area);
  const tCamData& c = Camera(cam);
  *start = c.IdxStartPhysical[area];
  *end = c.IdxEndPhysical[area];
}

// The end is not stored but worked out: start 60 and length 900 give 959. For an area never set,
// -1 and 0 give start -1 and end -2, so test the start to see whether the area exists.
void CModeData::GetOrgPhysicalArea(int cam, eAreaType area, int* start, int* end) const {
  CheckArea(area);
  const tCamData& c = Camera(cam);
  *start = c.IdxOrgStartPhysical[area];
  *end = c.IdxOrgStartPhysical[area] + c.OrgPhysicalAreaLength[area] - 1;
}

void CModeData::GetLogicalArea(int cam, eAreaType area, int* start, int* end) const {
  CheckArea(area);
  const tCamData& c = Camera(cam);
  *start = c.IdxStartLogical[area];
  *end = c.IdxEndLogical[area];
}

// SetAreaLayout fills these values for eIM only; the other types give start -1 and end -2.
void CModeData::GetOrgLogicalArea(int cam, eAreaType area, int* start, int* end) const {
  CheckArea(area);
  const tCamData& c = Camera(cam);
  *start = c.IdxOrgStartLogical[area];
  *end = c.IdxOrgStartLogical[area] + c.OrgLogicalAreaLength[area] - 1;
}

// ---- Pixel counts ------------------------------------------------------------------------------

int CModeData::GetNrRealPixels(int cam) const { return Camera(cam).NrRealPixels; }

// This is the current length, not the original one, and it is 0 for an area that is not set.
int CModeData::GetNrPixels(int cam, eAreaType area) const {
  CheckArea(area);
  return Camera(cam).PhysicalAreaLength[area];
}

int CModeData::GetNrDummyStartPixels(int cam) const { return Camera(cam).NrDummyStartPixels; }
int CModeData::GetNrTotalPixels(int cam) const { return Camera(cam).NrTotalPixels; }

// Despite the name, this adds up the real pixels of the cameras; dummy pixels are included only in
// GetTotalNrTotalPixels.
int CModeData::GetTotalNrPhysicalPixels() const {
  int sum = 0;
  for (const tCamData& c : m_pCamData) sum += c.NrRealPixels;
  return sum;
}

int CModeData::GetTotalNrTotalPixels() const {
  int sum = 0;
  for (const tCamData& c : m_pCamData) sum += c.NrTotalPixels;
  return sum;
}

// Same value as GetTotalNrTotalPixels, with a log line added.
int CModeData::GetSumOfTotalPixels() const {
  const int sum = GetTotalNrTotalPixels();
  ENGINE_LOG(2) << "GetSumOfTotalPixels: " << sum << "\n";
  return sum;
}

// Adds up the current physical lengths over the cameras. A camera without the area, whose bounds
// are -1, adds nothing and is not an error; it gives a warning when logging is on.
int CModeData::GetTotalNrPixels(eAreaType area) const {
  CheckArea(area);
  int sum = 0;
  for (const tCamData& c : m_pCamData) {
    const int start = c.IdxStartPhysical[area];
    const int end = c.IdxEndPhysical[area];
    if (end >= 0 && start >= 0 && end > start) {
      sum += end - start + 1;
    } else if (g_iLogLevel > 0) {
      CLog::GetLog() << "Warning: " << "\n";
      CLog::GetLog() << "  m_pCamData[" << c.CamNr << "].IdxStartPhysical[" << ConvertToAreaString(area)
                     << "] = " << start << "\n";
      CLog::GetLog() << "  m_pCamData[" << c.CamNr << "].IdxEndPhysical[" << ConvertToAreaString(area)
                     << "] = " << end << "\n";
    }
  }
  return sum;
}

int CModeData::GetTotalNrPixelsAllAreas() const {
  int sum = 0;
  // Every area type is asked for, so types that no camera uses fill the log with warnings when
  // logging is on.
  for (int a = 0; a < NR_AREA_TYPES; ++a) sum += GetTotalNrPixels(static_cast<eAreaType>(a));
  return sum;
}

int CModeData::GetTotalNrPixelsNonImage() const {
  int sum = 0;
  // Starting at 1 leaves out the area type with value 0. The result therefore depends on the order
  // of eAreaType, and reordering that enum would change which area is skipped.
  for (int a = 1; a < NR_AREA_TYPES; ++a) sum += GetTotalNrPixels(static_cast<eAreaType>(a));
  return sum;
}

// ---- Scalars -------------------------------------------------------------------------------------

// Widths in 1/1200 inch. -1 is only the "not set" of a new mode: a width given is one.
#define QX_MODE_WIDTH_SETTER(Name, member, text) \
  void CModeData::Name(int v) { \
    ENGINE_LOG(1) << text << v << "\n"; \
    CheckRange(v, 0, kMaxWidth_1200, "Invalid scan width"); \
    member = v; \
  }
// The generated setters log the value first and check it afterwards, so a refused width still
// appears in the log while the member keeps its old value. Limits are inclusive, and -1 cannot be
// set again once a width was given.
QX_MODE_WIDTH_SETTER(SetOrgScanWidth, m_OrgScanWidth, "Setting SetOrgScanWidth: ")
QX_MODE_WIDTH_SETTER(SetAllowedScanWidth, m_AllowedScanWidth, "Setting SetAllowedScanWidth: ")
QX_MODE_WIDTH_SETTER(SetPhysicalWidth, m_PhysicalScanWidth, "Setting SetPhysicalWidth: ")
QX_MODE_WIDTH_SETTER(SetMinScanWidth, m_MinScanWidth, "Setting SetMinScanWidth: ")
#undef QX_MODE_WIDTH_SETTER

// Resolution limits are resolutions like the optical one; line delays are scaled by them.
#define QX_MODE_SETTER(Name, member, text) \
  void CModeData::Name(int v) { \
    ENGINE_LOG(1) << text << v << "\n"; \
    CheckRange(v, 1, kMaxOpticalResolution, "Invalid resolution"); \
    member = v; \
  }
QX_MODE_SETTER(SetMaxDpiX, m_MaxDpiX, "Setting MaxDpiX: ")
QX_MODE_SETTER(SetMinDpiX, m_MinDpiX, "Setting MinDpiX: ")
QX_MODE_SETTER(SetMaxDpiY, m_MaxDpiY, "Setting MaxDpiY: ")
QX_MODE_SETTER(SetMinDpiY, m_MinDpiY, "Setting MinDpiY: ")
#undef QX_MODE_SETTER

void CModeData::SetOpticalResolution(int dpi, unsigned char binning) {
  ENGINE_LOG(1) << "Optical resolution (from 0xC1, bytes 125/135-150): " << dpi << ", Binning: "
                << static_cast<int>(binning) << "\n";
  CheckRange(dpi, 1, kMaxOpticalResolution, "Invalid optical resolution");
  // A mode's binning is one bit of the scanner's binning byte, or all bits set when the
  // scanner names no binning.
  if (binning != 0xFF && (binning == 0 || (binning & (binning - 1)) != 0)) RAISE_ENGINE_ERROR("Invalid binning");
  // Reached only when both arguments are valid, so the two members change together or not at all.
  // The bit test clears the lowest set bit: 0x04 & 0x03 is 0 and passes, 0x06 & 0x05 leaves 0x04
  // and raises. Zero would pass that test and is therefore refused separately.
  m_OpticalResolution = dpi;
  m_Binning = binning;
}

void CModeData::SetModeSupport(eModeSupport support) {
  ENGINE_LOG(2) << "SetModeSupport: " << ConvertModeSupportToString(support) << "\n";
  m_ModeSupport = support;
}

void CModeData::SetLostPixels(eScanMode mode, eEnds end, int n) {
  // A wrong end raises, but a scan mode other than the two tone modes is ignored without an error.
  // The number itself is stored as given.
  if (end != eFirstEnd && end != eLastEnd) RAISE_ENGINE_ERROR("invalid end");
  if (mode != eGrayTone && mode != eColorTone) return;
  ENGINE_LOG(1) << (mode == eGrayTone ? "SetLostPixels, ScanMode: GrayTone, End: "
                                      : "SetLostPixels, ScanMode: ColorTone, End: ")
                << static_cast<int>(end) << ", NrLostPixels: " << n << "\n";
  m_LostPixels[mode][end] = n;
}

int CModeData::GetLostPixels(eScanMode mode, eEnds end) const {
  // Stricter than the setter: an unknown scan mode raises as well, since there is no stored value
  // to return for it.
  if ((end != eFirstEnd && end != eLastEnd) || (mode != eGrayTone && mode != eColorTone)) {
    RAISE_ENGINE_ERROR("invalid end");
  }
  return m_LostPixels[mode][end];
}

// ---- Defaults ----------------------------------------------------------------------------------

int CModeData::SetDefaults(eDataType type) {
  // Resets the data of one calibration type to uncalibrated defaults. The result is 0, or the
  // first non-zero code from SetDefaultStitch; an unknown type raises.
  switch (type) {
    case eLPF:
      for (int c = 0; c < m_NrCam; ++c) SetDefaultsPGO(c);
      return 0;
    case eRest: {
      for (int c = 0; c < m_NrCam; ++c) {
        // Which reference intensities are reset depends on m_LGOType: the dummy patches, or the K
        // plates with the CCD black area. For other types neither group is touched.
        if (m_LGOType == eLGO_DummyPatches || m_LGOType == eLGO_PatchPreLines) {
          SetUncalibratedWhiteBlackPatchIntensities(c);
        } else if (m_LGOType == eLGO_KPlates) {
          SetUncalibratedKPLateAndCCDBlackIntensities(c);
        }
        SetDefaultCSC(c);
        SetCameraFineDelay(c, 0);
      }
      for (int b = 0; b < m_NrCam - 1; ++b) {
        // A failing boundary ends the reset at once. The cameras and the earlier boundaries have
        // their defaults by then, but the later boundaries and the neutral linearity have not been
        // handled.
        const int r = SetDefaultStitch(b);
        if (r != 0) return r;
      }
      CalculateNeutralLinearityRAM();
      return 0;
    }
    case eSF:
      for (tCamData& c : m_pCamData) {
        c.LocalFactors.clear();
        c.AppliedLocalFactors.clear();
      }
      return 0;
    case eFSLP:
      // The distances and the centre offset are reset for this type only; for the others the call
      // does nothing and still returns 0.
      if (m_LGOType == eLGO_PatchPreLines) {
        for (int c = 0; c < m_NrCam; ++c) SetUncalibratedPatchBlackAreaDistance(c);
        SetCenterOffsetCalibration(0);
      }
      return 0;
    case eAll:
      // Calls itself once per type, in this order, and stops at the first non-zero result. If the
      // stitch defaults in eRest fail, eSF and eFSLP are not reset.
      for (eDataType t : {eLPF, eRest, eSF, eFSLP}) {
        const int r = SetDefaults(t);
        if (r != 0) return r;
      }
      return 0;
    default:
      RAISE_ENGINE_ERROR("Unhandled data type in CModeData::SetDefaults");
  }
}

// Gives all pixels of a camera the same gain, 0x10 in the high plane and 0 in the low one, and
// offset 0. The fills keep the size the planes have, so before SetCameraLayout has sized them they
// do nothing. Called from there and from SetDefaults with eLPF.
void CModeData::SetDefaultsPGO(int cam) {
  tCamData& c = Cam(cam);
  bool uncalibrated = false;
  int n = 0;
  for (int colour = 0; colour < kNrColors; ++colour) {
    std::fill(c.PixelGainMSB[colour].begin(), c.PixelGainMSB[colour].end(), 0x10);
    std::fill(c.PixelGainLSB[colour].begin(), c.PixelGainLSB[colour].end(), 0);
    std::fill(c.PixelOffsetMSB[colour].begin(), c.PixelOffsetMSB[colour].end(), 0);
    std::fill(c.PixelOffsetLSB[colour].begin(), c.PixelOffsetLSB[colour].end(), 0);
    // Runs after the fills so that it sees the default planes. n carries on from call to call and
    // from colour to colour, and both locals are dropped at the end.
    SetPixelGain(cam, colour, &n, true, &uncalibrated);
    SetPixelGain(cam, colour, &n, false, &uncalibrated);
    SetPixelOffset(cam, colour, &n, true, &uncalibrated);
    SetPixelOffset(cam, colour, &n, false, &uncalibrated);
  }
}

void CModeData::SetUncalibratedWhiteBlackPatchIntensities(int cam) {
  tCamData& c = Cam(cam);
  // -1 is the same "no reference" value the constructor sets, here for all colours of the three
  // patch areas.
  for (eAreaType a : {eDB_R, eDW_R, eDW_L}) std::fill(std::begin(c.DummyPatchRef[a]), std::end(c.DummyPatchRef[a]), -1);
}

// Counterpart of SetUncalibratedWhiteBlackPatchIntensities for the eLGO_KPlates type; the two
// cover different areas, so neither undoes the other.
void CModeData::SetUncalibratedKPLateAndCCDBlackIntensities(int cam) {
  tCamData& c = Cam(cam);
  for (eAreaType a : {eKP_L, eKP_R, eCCD_BL}) {
    std::fill(std::begin(c.DummyPatchRef[a]), std::end(c.DummyPatchRef[a]), -1);
  }
}

void CModeData::SetUncalibratedPatchBlackAreaDistance(int cam) {
  tCamData& c = Cam(cam);
  // -1 again means not calibrated, as after construction; 0 would read as a real distance.
  for (eAreaType a : {eDB_R, eDW_R, eDW_L}) c.PatchBlackAreaDistance[a] = -1;
}
