// CScannerData: the mode array and its bookkeeping, the forwarding to the applied mode,
// every mode or the first mode, and the notifications to the manager.

#include "engine/scanner_data.h"

#include <algorithm>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"

// Raises so that an object is not built without the choice of a listener and the filter default
// that the other constructor sets.
CScannerData::CScannerData() { RAISE_ENGINE_ERROR("CScannerData::CScannerData(void) not to be called"); }

// A null pManager is accepted, because Notify tests the pointer before using it.
CScannerData::CScannerData(IScannerDataListener* pManager) : m_pManager(pManager) {
  // The chroma filter's correction depth is 2 until the model's parameters arrive.
  m_FilterPars.iCFCCorrectionDepth = 2;
}

void CScannerData::DeleteAll() {
  m_pModes.reset();  // the records go from the last to the first
}

// Gives the forwarding methods below their target. ApplyMode must have succeeded first, otherwise
// this raises instead of indexing outside the array. The reference points into m_pModes, so it
// must not be kept across DeleteAll.
CModeData& CScannerData::Applied() {
  if (m_AppliedModeIndex < 0 || m_AppliedModeIndex >= m_NrModes) RAISE_ENGINE_ERROR("No mode applied");
  return m_pModes[static_cast<std::size_t>(m_AppliedModeIndex)];
}

// Serves values whose setters write every mode alike, such as the LGO type and the EHA flag: any
// record could answer, so no mode needs to be applied, but SetNrModes must have run.
CModeData& CScannerData::First() {
  if (m_NrModes < 1 || m_pModes == nullptr) RAISE_ENGINE_ERROR("No modes added yet");
  return m_pModes[0];
}

// Read-only access to a mode by position, whichever mode is applied.
const CModeData& CScannerData::Mode(int index) const {
  if (index < 0 || index >= m_NrModes) RAISE_ENGINE_ERROR("Invalid index for camera modes");
  return m_pModes[static_cast<std::size_t>(index)];
}

// ---- Modes ----------------------------------------------------------------------------------------

void CScannerData::SetNrModes(int count) {
  WithCaughtError("Caught ERROR in CScannerData::SetNrModes", [&] {
    ENGINE_LOG(2) << "Number of modes: " << count << "\n";
    // The count comes from the scanner's inquiry data.
    if (count <= 0 || count > kMaxNrModes) RAISE_ENGINE_ERROR("Invalid number of modes set");
    // A second call is refused: a new array would drop everything stored in the existing modes and
    // leave references handed out by Applied() dangling.
    if (m_pModes != nullptr) RAISE_ENGINE_ERROR("Number of modes already set");
    m_pModes = std::make_unique<CModeData[]>(static_cast<std::size_t>(count));
    // Set only after the allocation has succeeded. If make_unique throws, the count is unchanged
    // and the loops over the modes do not run past what exists.
    m_NrModes = count;
  });
}

// Fills a slot that SetNrModes has already created; it does not extend the array. Resolutions are
// not compared here, yet HasMode and ApplyMode raise when two slots share one, so each index needs
// its own dpi.
bool CScannerData::AddMode(int index, int dpi, unsigned char binning) {
  return WithCaughtError("Caught ERROR in CScannerData::AddMode", [&] {
    if (index < 0 || index >= m_NrModes) RAISE_ENGINE_ERROR("Invalid mode index");
    m_pModes[static_cast<std::size_t>(index)].SetOpticalResolution(dpi, binning);
    return true;
  });
}

int CScannerData::GetModeByIndex(int index) {
  return WithCaughtError("Caught ERROR in CScannerData::GetModeByIndex", [&] {
    if (index >= 0 && index < m_NrModes) return m_pModes[static_cast<std::size_t>(index)].GetOpticalResolution();
    // The index goes to the log because the error text does not carry it.
    ENGINE_LOG(0) << "GetModeByIndex, index: " << index << "\n";
    RAISE_ENGINE_ERROR("Invalid index for camera modes");
  });
}

// Walks the whole array instead of stopping at the first match, so that duplicates are noticed.
// With modes 300, 600 and 600, asking for 300 gives true, 400 gives false and 600 raises.
bool CScannerData::HasMode(int dpi) {
  return WithCaughtError("Caught ERROR in CScannerData::HasMode", [&] {
    int matches = 0;
    for (int i = 0; i < m_NrModes; ++i) {
      // The short circuit matters: matches is incremented only when the resolution is equal.
      if (m_pModes[static_cast<std::size_t>(i)].GetOpticalResolution() == dpi && ++matches > 1) {
        RAISE_ENGINE_ERROR("Two of the same modes found");
      }
    }
    if (matches == 0) ENGINE_LOG(0) << "Mode not found: " << dpi << "\n";
    return matches == 1;
  });
}

// Picks the lowest mode that is not below the request. With modes 300, 600 and 1200 and ReqDpi
// 400, 300 is skipped, 600 is kept at a distance of 200, and 1200 loses at 800, so the results are
// 600 and index 1. On equal distances the strict comparison keeps the earlier index.
bool CScannerData::FindRelatedMode(int ReqDpi, int* pRelatedMode, int* pRelatedModeIndex) {
  return WithCaughtError("Caught ERROR in CScannerData::FindRelatedMode", [&] {
    *pRelatedMode = *pRelatedModeIndex = -1;
    // A distance, not a resolution: a mode 100000 dpi or more above the request is not considered.
    long long best = 100000;
    for (int i = 0; i < m_NrModes; ++i) {
      const int r = m_pModes[static_cast<std::size_t>(i)].GetOpticalResolution();
      // The subtraction is done in long long because a large negative ReqDpi would overflow an
      // int.
      if (r >= ReqDpi && static_cast<long long>(r) - ReqDpi < best) {
        best = static_cast<long long>(r) - ReqDpi;
        *pRelatedModeIndex = i;
      }
    }
    // Reached when the request is above every mode, for example 2400 with a highest mode of 1200.
    // GetNextHigherMode handles the same case by returning the request itself. Both outputs are
    // still -1 here.
    if (*pRelatedModeIndex == -1) RAISE_ENGINE_ERROR("No mode found. Big error.");
    *pRelatedMode = m_pModes[static_cast<std::size_t>(*pRelatedModeIndex)].GetOpticalResolution();
    ENGINE_LOG(2) << "ReqDpi             : " << ReqDpi << "\n";
    ENGINE_LOG(2) << "*pRelatedMode      : " << *pRelatedMode << "\n";
    ENGINE_LOG(2) << "*pRelatedModeIndex : " << *pRelatedModeIndex << "\n";
    return true;
  });
}

// Selects the mode that Applied() returns from then on. The match must be exact; a caller with an
// arbitrary resolution has to map it first, for instance with FindRelatedMode. The loop continues
// after a match so that a second mode with the same dpi raises.
bool CScannerData::ApplyMode(int dpi) {
  return WithCaughtError("Caught ERROR in CScannerData::ApplyMode", [&] {
    bool found = false;
    for (int i = 0; i < m_NrModes; ++i) {
      if (m_pModes[static_cast<std::size_t>(i)].GetOpticalResolution() != dpi) continue;
      if (found) RAISE_ENGINE_ERROR("Two of the same camera modes found");
      found = true;
      // Applying the current mode again is only logged. The listener is not notified, since the
      // selection has not changed.
      if (i == m_AppliedModeIndex) {
        ENGINE_LOG(1) << "********************************  APPLIED CAMERA MODE (AGAIN): " << i << " = " << dpi
                      << " (dpi)  ***********************************" << "\n";
      } else {
        // The index is stored before Notify, so a listener that calls back into the forwarding
        // getters already reads the new mode.
        m_AppliedModeIndex = i;
        ENGINE_LOG(1) << "********************************  APPLIED CAMERA MODE: " << i << " = " << dpi
                      << " (dpi)  ***********************************" << "\n";
        Notify(eMode);
      }
    }
    // Without a match the index was not touched, so the previously applied mode stays in force.
    if (!found) {
      ENGINE_LOG(0) << "Mode could not be found: OpticalResolution: " << dpi << " (dpi)" << "\n";
      RAISE_ENGINE_ERROR("Mode not found");
    }
    return true;
  });
}

// Goes through the resolution instead of setting the index directly, so the duplicate check, the
// log line and the notification of ApplyMode apply here too.
bool CScannerData::ApplyModeByIndex(int index) {
  return WithCaughtError("Caught ERROR in CScannerData::ApplyModeByIndex", [&] { return ApplyMode(GetModeByIndex(index)); });
}

// Returns the applied mode's dpi, not its index.
int CScannerData::GetAppliedMode() {
  return WithCaughtError("Caught ERROR in CScannerData::GetAppliedMode", [&] { return Applied().GetOpticalResolution(); });
}

// Same search as GetMaxOpticalResolution, except that without modes the result is 0 instead of -1.
int CScannerData::GetRealOpticalResolution() {
  return WithCaughtError("Caught ERROR in CScannerData::GetRealOpticalResolution", [&] {
    int best = 0;
    for (int i = 0; i < m_NrModes; ++i) best = std::max(best, m_pModes[static_cast<std::size_t>(i)].GetOpticalResolution());
    return best;
  });
}

// The -1 returned without modes lets GetNextHigherMode hand back any request of 0 or more
// unchanged.
int CScannerData::GetMaxOpticalResolution() {
  return WithCaughtError("Caught ERROR in CScannerData::GetMaxOpticalResolution", [&] {
    int best = -1;
    for (int i = 0; i < m_NrModes; ++i) best = std::max(best, m_pModes[static_cast<std::size_t>(i)].GetOpticalResolution());
    return best;
  });
}

// Without modes the starting value 100000 comes back, so a caller cannot take the result as a real
// mode before modes are added.
int CScannerData::GetMinOpticalResolution() {
  return WithCaughtError("Caught ERROR in CScannerData::GetMinOpticalResolution", [&] {
    int best = 100000;
    for (int i = 0; i < m_NrModes; ++i) best = std::min(best, m_pModes[static_cast<std::size_t>(i)].GetOpticalResolution());
    return best;
  });
}

// Rounds a resolution up to an existing mode. With modes 300, 600 and 1200, 400 gives 600, 600
// gives 600, and 2400 is returned as it is because no mode reaches it.
int CScannerData::GetNextHigherMode(int dpi) {
  // Past this test at least one mode is at or above dpi, so the loop finds a candidate to replace
  // the large starting value.
  if (GetMaxOpticalResolution() < dpi) return dpi;
  int kept = 1000000;
  for (int i = 0; i < m_NrModes; ++i) {
    const int r = m_pModes[static_cast<std::size_t>(i)].GetOpticalResolution();
    if (r >= dpi && r < kept) kept = r;
  }
  return kept;
}

// Combines the binning bits of all modes at or below dpi. If the 300 mode holds 2 and the 600 mode
// holds 1, then 300 gives 2 and 600 gives 2 | 1 = 3. Below the lowest mode the result is 0.
int CScannerData::GetBinning(int dpi) {
  int binning = 0;
  for (int i = 0; i < m_NrModes; ++i) {
    const CModeData& m = m_pModes[static_cast<std::size_t>(i)];
    if (m.GetOpticalResolution() <= dpi) binning |= m.GetBinning();
  }
  return binning;
}

// Works on the mode named by index, which need not be the applied one. The eMode notification
// follows in either case, after the defaults are in place.
int CScannerData::SetDefaults(int modeIndex, eDataType type) {
  return WithCaughtError("Caught ERROR in CScannerData::SetDefaults", [&] {
    if (modeIndex < 0 || modeIndex >= m_NrModes) RAISE_ENGINE_ERROR("Unhandled mode in CScannerData::SetDefaults");
    const int r = m_pModes[static_cast<std::size_t>(modeIndex)].SetDefaults(type);
    Notify(eMode);
    return r;
  });
}

// ---- Cameras and maxima -------------------------------------------------------------------------

void CScannerData::SetNrCam(int count) {
  // Call this after SetNrModes: the count is passed on only to modes that exist now, and
  // SetNrModes does not hand m_NrCam to the records it creates.
  WithCaughtError("Caught ERROR in CScannerData::SetNrCam", [&] {
    ENGINE_LOG(1) << "Setting Nr cameras (ScannerData): " << count << "\n";
    // The count comes from the design data; the line is divided among at most eight.
    if (count <= 0 || count > kMaxNrCameras) RAISE_ENGINE_ERROR("Impossible number of cameras");
    m_NrCam = count;
    for (int i = 0; i < m_NrModes; ++i) m_pModes[static_cast<std::size_t>(i)].SetNrCam(count);
  });
}

// Takes the maximum over all modes, so the result does not depend on the applied mode and is not
// less than GetNrRealPixels(camera) for any of them. It is 0 without modes.
int CScannerData::GetMaxNrPixels(int camera) {
  return WithCaughtError("Caught ERROR in CScannerData::GetMaxNrPixels", [&] {
    int best = 0;
    for (int i = 0; i < m_NrModes; ++i) best = std::max(best, m_pModes[static_cast<std::size_t>(i)].GetNrRealPixels(camera));
    return best;
  });
}

// The maximum over all modes of a whole line's total, where GetMaxNrPixels looks at one camera.
int CScannerData::GetMaxTotalPixels() {
  return WithCaughtError("Caught ERROR in CScannerData::GetMaxTotalPixels", [&] {
    int best = 0;
    for (int i = 0; i < m_NrModes; ++i) best = std::max(best, m_pModes[static_cast<std::size_t>(i)].GetTotalNrTotalPixels());
    return best;
  });
}

// Reads the delay from the mode that fits ReqDpiY, not from the applied mode as the overload with
// coarse and fine values does. With modes 600 and 1200, a request of 700 sets *pChosenRes to 1200
// and *pDelay to that mode's delay, so the caller can see which resolution the delay belongs to.
int CScannerData::GetCamDelay(int iCamNr, int ReqDpiY, int* pChosenRes, double* pDelay) {
  return WithCaughtError("Caught ERROR in CScannerData::GetCamDelay(int iCamNr, int ReqDpiY, int* pChosenRes, int* pDelay)", [&] {
    *pChosenRes = -1;
    int index = -1;
    FindRelatedMode(ReqDpiY, pChosenRes, &index);
    return m_pModes[static_cast<std::size_t>(index)].GetResultingCamDelay(iCamNr, pDelay);
  });
}

// *pMax is input as well as output: it is only raised, not reset. The caller must initialise it,
// and can pass the same variable for several cameras to get their common maximum.
void CScannerData::GetMaxCamDelayForThisCamera(int camera, int* pMax) {
  WithCaughtError("Caught ERROR in CScannerData::GetMaxCamDelayForThisCamera", [&] {
    double delay = 0.0;
    for (int i = 0; i < m_NrModes; ++i) {
      m_pModes[static_cast<std::size_t>(i)].GetResultingCamDelay(camera, &delay);
      // Compares the unrounded delay with the rounded maximum. From 0, a delay of 2.5 stores 3; a
      // following 2.8 is not above 3 and changes nothing, while 3.6 stores 4.
      if (delay > *pMax) *pMax = RoundDouble(delay);  // delay >= 0: half up, saturated
    }
  });
}

// Raises *pMax over all modes for one camera and colour. As in GetMaxCamDelayForThisCamera, the
// caller supplies the starting value.
void CScannerData::GetMaxLineDelay(int camera, int colour, int* pMax) {
  WithCaughtError("Caught ERROR in CScannerData::GetMaxLineDelay", [&] {
    int delay = 0;
    for (int i = 0; i < m_NrModes; ++i) {
      m_pModes[static_cast<std::size_t>(i)].GetLineDelay(camera, colour, &delay);
      if (delay > *pMax) *pMax = delay;
    }
  });
}

// Unlike the overload with a colour, this one clears *pMax first, so an earlier value does not
// count.
void CScannerData::GetMaxLineDelay(int camera, int* pMax) {
  WithCaughtError("Caught ERROR in CScannerData::GetMaxLineDelay", [&] {
    *pMax = 0;
    for (int colour = 0; colour < kNrLineDelayColors; ++colour) {
      // Must start at 0 for each colour, because the called overload compares against the value it
      // is given.
      int m = 0;
      GetMaxLineDelay(camera, colour, &m);
      *pMax = std::max(*pMax, m);
    }
  });
}

// ---- Scanner-wide values ---------------------------------------------------------------------------

void CScannerData::SetPatchAvailable(eAreaType area, bool available) {
  WithCaughtError("Caught ERROR in CScannerData::SetPatchAvailable", [&] {
    // The area is used as an array index, so values outside the enumeration's range, negative ones
    // included, are stopped before the write.
    if (area < 0 || area >= NR_AREA_TYPES) RAISE_ENGINE_ERROR("Unhandled area type");
    m_bPatchAvailable[area] = available;
    ENGINE_LOG(2) << "m_bPatchAvailable[" << ConvertToAreaString(area) << "]: " << available << "\n";
  });
}

// Raises directly, without the WithCaughtError wrapper that the setter uses.
bool CScannerData::GetPatchAvailable(eAreaType area) const {
  if (area < 0 || area >= NR_AREA_TYPES) RAISE_ENGINE_ERROR("Unhandled area type");
  return m_bPatchAvailable[area];
}

void CScannerData::SetPatchPreLinesDistance(int distance) {
  WithCaughtError("Caught ERROR in CScannerData::SetPatchPreLinesDistance", [&] {
    m_PatchPreLinesDistance = distance;
    ENGINE_LOG(2) << "m_PatchPreLinesDistance: " << distance << "\n";
  });
}

// The listener is called synchronously. Callers therefore change the data first and notify
// afterwards, so that it can read the new state back.
void CScannerData::Notify(eNotification n) {
  WithCaughtError("Caught ERROR in CScannerData::Notify", [&] {
    if (m_pManager != nullptr) m_pManager->Notify(n);
  });
}

// ---- Forwarding ------------------------------------------------------------------------------------

#define QX_APPLIED_TEXT(ret, Name, params, args, text) \
  ret CScannerData::Name params { \
    return WithCaughtError(text, [&] { return Applied().Name args; }); \
  }
// Builds the error text from the method name. params is the parenthesised declaration list and
// args the matching call list: QX_APPLIED(int, GetNrSegments, (int cam), (cam)) defines
// GetNrSegments(int cam) returning Applied().GetNrSegments(cam) inside the wrapper. Use
// QX_APPLIED_TEXT where the text must differ from the name.
#define QX_APPLIED(ret, Name, params, args) QX_APPLIED_TEXT(ret, Name, params, args, "Caught ERROR in CScannerData::" #Name)
// Forwards without the wrapper, so no text naming the method is supplied on an error. Applied()
// still raises when no mode is applied.
#define QX_APPLIED_PLAIN(ret, Name, params, args) \
  ret CScannerData::Name params { return Applied().Name args; }
// Writes the value to each existing mode and needs no applied mode. Before SetNrModes the loop has
// nothing to visit and the value is not kept, so call these setters afterwards.
#define QX_EVERY_PLAIN(Name, params, args) \
  void CScannerData::Name params { \
    for (int i = 0; i < m_NrModes; ++i) m_pModes[static_cast<std::size_t>(i)].Name args; \
  }

// These forwards read and write the applied mode alone. A value set here is not carried over when
// ApplyMode selects another mode; to fill several modes, apply each in turn and repeat the
// setters. The generated setters send no notification.
QX_APPLIED(int, GetNrRealPixels, (int cam), (cam))
QX_APPLIED(int, GetNrPixels, (int cam, eAreaType area), (cam, area))
QX_APPLIED(int, GetTotalNrPixels, (eAreaType area), (area))
QX_APPLIED(int, GetTotalNrPixelsAllAreas, (), ())
QX_APPLIED(int, GetTotalNrPixelsNonImage, (), ())
QX_APPLIED(int, GetNrDummyStartPixels, (int cam), (cam))
QX_APPLIED(int, GetNrTotalPixels, (int cam), (cam))
QX_APPLIED(int, GetSumOfTotalPixels, (), ())
QX_APPLIED(int, GetMaxNrRandomStitchPixels, (), ())

int CScannerData::GetTotalNrPhysicalPixels() {
  // Written out instead of generated because the result is also logged.
  return WithCaughtError("Caught ERROR in CScannerData::GetTotalNrPhysicalPixels", [&] {
    const int n = Applied().GetTotalNrPhysicalPixels();
    ENGINE_LOG(3) << "Total Nr Physical Pixels: " << n << "\n";
    return n;
  });
}

// The arguments are passed on by position, so the order in the args list must match the order the
// mode's method expects, above all in the lists of equal int parameters.
QX_APPLIED(void, GetPhysicalArea, (int cam, eAreaType area, int* start, int* end), (cam, area, start, end))
QX_APPLIED(void, GetOrgPhysicalArea, (int cam, eAreaType area, int* start, int* end), (cam, area, start, end))
QX_APPLIED(void, GetLogicalArea, (int cam, eAreaType area, int* start, int* end), (cam, area, start, end))
QX_APPLIED(void, GetOrgLogicalArea, (int cam, eAreaType area, int* start, int* end), (cam, area, start, end))
QX_APPLIED(void, SetAreaLayout, (int cam, eAreaType area, int sp, int lp, int sl, int ll), (cam, area, sp, lp, sl, ll))
QX_APPLIED(void, ClearAreaLayout, (int cam, eAreaType area), (cam, area))
QX_APPLIED(void, GetListOfAreas, (int cam, eAreaType* list), (cam, list))
QX_APPLIED(void, SetCameraLayout, (int cam, int ds, int real, int de, int total), (cam, ds, real, de, total))
QX_APPLIED(void, GetCameraLayout, (int cam, int* ds, int* real, int* de, int* total), (cam, ds, real, de, total))
QX_APPLIED(void, SetNrSegments, (int cam, int n), (cam, n))
QX_APPLIED(int, GetNrSegments, (int cam), (cam))
QX_APPLIED(void, SetSegmentLayout, (int cam, eScanMode mode, int sg, int a, int b, int c, int d, int e),
           (cam, mode, sg, a, b, c, d, e))
QX_APPLIED(void, GetSegmentLayout, (int cam, eScanMode mode, int sg, int* a, int* b, int* c, int* d, int* e),
           (cam, mode, sg, a, b, c, d, e))
QX_APPLIED(void, SetLostPixels, (eScanMode mode, eEnds end, int n), (mode, end, n))
QX_APPLIED(int, GetLostPixels, (eScanMode mode, eEnds end), (mode, end))
QX_APPLIED(int, SetShielding, (bool b), (b))
QX_APPLIED(void, DoUpdateAreasForStitchValues, (bool b), (b))
QX_APPLIED(void, SetStitchLimits, (int cam, int left, int right), (cam, left, right))
QX_APPLIED(void, GetStitchLimits, (int cam, int* left, int* right), (cam, left, right))

QX_APPLIED(void, GetMissingGapPixels, (int cam, tPixelRangeSet* set), (cam, set))
QX_APPLIED(void, SetMissingGapPixels, (int cam, tPixelRangeSet set), (cam, set))
QX_APPLIED(bool, HasMissingGapPixels, (), ())
QX_APPLIED(void, GetPixelsToAdd, (int cam, std::vector<tPixelRange>* list), (cam, list))
QX_APPLIED(void, GetPixelsToRemove, (int cam, std::vector<tPixelRange>* list), (cam, list))

QX_APPLIED(int, GetOpticalResolution, (), ())
QX_APPLIED(int, GetOrgScanWidth, (), ())
QX_APPLIED(void, SetOrgScanWidth, (int v), (v))
QX_APPLIED(int, GetAllowedScanWidth, (), ())
QX_APPLIED(void, SetAllowedScanWidth, (int v), (v))
QX_APPLIED(int, GetPhysicalWidth, (), ())
QX_APPLIED(void, SetPhysicalWidth, (int v), (v))
QX_APPLIED(int, GetMinScanWidth, (), ())
QX_APPLIED(void, SetMinScanWidth, (int v), (v))
QX_APPLIED(int, GetMaxDpiX, (), ())
QX_APPLIED(void, SetMaxDpiX, (int v), (v))
QX_APPLIED(int, GetMinDpiX, (), ())
QX_APPLIED(void, SetMinDpiX, (int v), (v))
QX_APPLIED(int, GetMaxDpiY, (), ())
QX_APPLIED(void, SetMaxDpiY, (int v), (v))
QX_APPLIED(int, GetMinDpiY, (), ())
QX_APPLIED(void, SetMinDpiY, (int v), (v))
QX_APPLIED(void, SetColorsPerPixel, (eColorsPerPixel c), (c))
QX_APPLIED_TEXT(void, SetModeSupport, (eModeSupport s), (s),
                "Caught ERROR in CScannerData::SetModeSupport(eModeSupport modeSupport)")
QX_APPLIED_TEXT(eModeSupport, GetModeSupport, (), (), "Caught ERROR in CScannerData::GetModeSupport(void)")

QX_APPLIED(bool, HasCameraDelay, (), ())
QX_APPLIED(int, GetMaxCamDelayForCurrentMode, (), ())
QX_APPLIED(void, SetCameraCoarseDelay, (int cam, int v), (cam, v))
QX_APPLIED(void, SetCameraFineDelay, (int cam, int v), (cam, v))
QX_APPLIED(void, GetLineDelay, (int cam, int colour, int* v), (cam, colour, v))
QX_APPLIED(void, SetLineDelay, (int cam, int colour, int v), (cam, colour, v))
QX_APPLIED(void, SetMaxLineDelay, (int v), (v))
QX_APPLIED(bool, HasLineDelay, (), ())
QX_APPLIED_TEXT(int, GetResultingCamDelay, (int cam, double* d), (cam, d),
                "Caught ERROR in CScannerData::GetResultingCamDelay(int iCamNr, int* pDelay)")
QX_APPLIED_TEXT(void, GetCamDelay, (int cam, int* coarse, int* fine), (cam, coarse, fine),
                "Caught ERROR in CScannerData::GetCamDelay(int iCamNr, int* pCoarseDelay, int* pFineDelay)")

int CScannerData::GetMaxLineDelay() {
  // The overload without a camera asks the applied mode only; the overloads with a camera search
  // all modes.
  return WithCaughtError("Caught ERROR in CScannerData::GetMaxLineDelay", [&] { return Applied().GetMaxLineDelay(); });
}

// As generated forwards, the setters in this group do not notify the listener. A setter that must
// do so is written out by hand, like those that follow.
QX_APPLIED(void, GetBlackWhiteRefValues, (int* b, int* w), (b, w))
QX_APPLIED(void, SetPixelShiftOffset, (int v), (v))
QX_APPLIED(int, GetPixelShiftOffset, (), ())
QX_APPLIED(unsigned char*, GetPixelGain, (int cam, int colour, int* n, bool msb), (cam, colour, n, msb))
QX_APPLIED(void, SetPixelGain, (int cam, int colour, int* n, bool msb, bool* u), (cam, colour, n, msb, u))
QX_APPLIED(unsigned char*, GetPixelOffset, (int cam, int colour, int* n, bool msb), (cam, colour, n, msb))
QX_APPLIED(void, SetPixelOffset, (int cam, int colour, int* n, bool msb, bool* u), (cam, colour, n, msb, u))
QX_APPLIED(void, GetLinearity, (int cam, int colour, tLinearityPoints* p), (cam, colour, p))
QX_APPLIED(void, GetCSC, (eColorSpace s, int cam, short m[3][3]), (s, cam, m))
QX_APPLIED(void, SetSlopeLimit, (int v), (v))
QX_APPLIED(int, GetSlopeLimit, (), ())

void CScannerData::SetCSC(eColorSpace space, int cam, const short m[3][3]) {
  // The form for one camera sends no eCSCMatrix notification; the form without a camera does.
  WithCaughtError("Caught ERROR in CScannerData::SetCSC", [&] { Applied().SetCSC(space, cam, m); });
}

void CScannerData::SetCSC(eColorSpace space, const short m[3][3]) {
  WithCaughtError("Caught ERROR in CScannerData::SetCSC", [&] {
    // Stored before the notification, so the listener finds the new matrix when it reads it back.
    Applied().SetCSC(space, m);
    Notify(eCSCMatrix);
  });
}

// Both steps act on the same mode record, and the single notification comes after them, so the
// listener does not see the new reference values together with the old gray tone match state.
void CScannerData::SetBlackWhiteRefValues(const int* black, const int* white) {
  WithCaughtError("Caught ERROR in CScannerData::SetBlackWhiteRefValues", [&] {
    CModeData& mode = Applied();
    mode.SetBlackWhiteRefValues(black, white);
    mode.ReSetGrayToneMatchMode();
    Notify(eLinearityPoints);
  });
}

// Shares the eLinearityPoints notification with SetBlackWhiteRefValues. It is sent on every
// successful call, even if b equals the current setting.
void CScannerData::SetGrayToneMatchMode(bool b) {
  WithCaughtError("Caught ERROR in CScannerData::SetGrayToneMatchMode", [&] {
    ENGINE_LOG(0) << "---CScannerData::SetGrayToneMatchMode : " << b << "\n";
    Applied().SetGrayToneMatchMode(b);
    Notify(eLinearityPoints);
  });
}

bool CScannerData::GetGrayToneMatchMode() {
  return WithCaughtError("Caught ERROR in CScannerData::GetGrayToneMatchMode", [&] {
    ENGINE_LOG(0) << "---CScannerData::GetGrayToneMatchMode---" << "\n";
    return Applied().GetGrayToneMatchMode();
  });
}

bool CScannerData::BasicPatchesCalibrated() {
  return WithCaughtError("Caught ERROR in CScannerData::BasicPatchesCalibrated", [&] {
    // With this flag set the answer is true without looking at the mode, so no mode has to be
    // applied.
    if (m_bCalibratePreLinesPatches) return true;
    // Patch availability is kept once for the whole scanner, so the array is handed to the mode
    // for its check.
    return Applied().BasicPatchesCalibrated(m_bPatchAvailable);
  });
}

QX_APPLIED(int, GetDummyPatchRef, (int cam, eAreaType a, int colour), (cam, a, colour))
QX_APPLIED(void, SetDummyPatchRef, (int cam, eAreaType a, int colour, int v), (cam, a, colour, v))
QX_APPLIED(int, GetCenterOffsetCalibration, (), ())
QX_APPLIED(void, SetCenterOffsetCalibration, (int v), (v))
QX_APPLIED(bool, IsPatchCalibrated, (eAreaType a), (a))

int CScannerData::GetBlackAreaDistance(int cam, eAreaType area) {
  // The mode's method has a different name, GetPatchBlackAreaDistance, which the macros cannot
  // express because they use one name for both sides.
  return WithCaughtError("Caught ERROR in CScannerData::GetPatchBlackAreaDistance",
                 [&] { return Applied().GetPatchBlackAreaDistance(cam, area); });
}

void CScannerData::SetBlackAreaDistance(int cam, eAreaType area, int value) {
  WithCaughtError("Caught ERROR in CScannerData::SetPatchBlackAreaDistance",
          [&] { Applied().SetPatchBlackAreaDistance(cam, area, value); });
}

// No wrapper is used in this group, so an error raised by the mode passes through without a text
// from this class.
QX_APPLIED_PLAIN(void, SetKPlateIntensities, (eSide s, tIntensities i), (s, i))
QX_APPLIED_PLAIN(void, GetKPlateIntensities, (eSide s, tIntensities* i), (s, i))
QX_APPLIED_PLAIN(int, SetKPlatePosition, (eSide s, int start, int length), (s, start, length))
QX_APPLIED_PLAIN(void, GetKPlatePosition, (eSide s, int* start, int* length), (s, start, length))
QX_APPLIED_PLAIN(int, SetCCDBlackPosition, (int cam, int start, int length), (cam, start, length))
QX_APPLIED_PLAIN(void, GetCCDBlackPosition, (int cam, int* start, int* length), (cam, start, length))
QX_APPLIED_PLAIN(void, SetCCDBlackLevels, (int cam, tIntensities l), (cam, l))
QX_APPLIED_PLAIN(void, GetCCDBlackLevels, (int cam, tIntensities* l), (cam, l))

QX_APPLIED(void, SetNrGrayToneMatchValues, (int cam, int n), (cam, n))
QX_APPLIED(void, GetNrGrayToneMatchValues, (int cam, int* n), (cam, n))
QX_APPLIED(void, SetGrayToneMatchValue, (int p, int cam, int colour, eSide s, int v), (p, cam, colour, s, v))
QX_APPLIED(void, GetGrayToneMatchValue, (int p, int cam, int colour, eSide s, int* v), (p, cam, colour, s, v))
QX_APPLIED(void, SetNrLocalXScalingFactors, (int cam, int n), (cam, n))
QX_APPLIED(void, GetNrLocalXScalingFactors, (int cam, int* n), (cam, n))
QX_APPLIED(void, SetLocalXScalingFactors, (int cam, int n, const tLocalFactor* f), (cam, n, f))
QX_APPLIED(void, GetLocalXScalingFactors, (int cam, int n, tLocalFactor* f), (cam, n, f))
QX_APPLIED_TEXT(int, GetROHMFactor, (), (), "Caught ERROR in CScannerData::GetGlobalROHMFactor")

QX_APPLIED_PLAIN(int, GetUsedStitchSet, (), ())
QX_APPLIED_PLAIN(int, GetSideOffset, (eSide s), (s))
QX_APPLIED_PLAIN(bool, HasUnityMatrix, (eColorSpace s), (s))
QX_APPLIED_PLAIN(eLGOType, GetLGOType, (), ())
QX_APPLIED_PLAIN(void, SetBoundaryLiveAlignment, (int b, double d), (b, d))
QX_APPLIED_PLAIN(double, GetBoundaryLiveAlignment, (int b), (b))
QX_APPLIED_PLAIN(void, ResetLiveAlignment, (), ())
QX_APPLIED_PLAIN(void, SetBoundaryLiveStitch, (int b, double v), (b, v))
QX_APPLIED_PLAIN(int, GetBoundaryLiveStitch, (int b), (b))
QX_APPLIED_PLAIN(int, GetBoundaryLiveStitch, (int b, int dpi), (b, dpi))
QX_APPLIED_PLAIN(void, ResetLiveStitch, (), ())

QX_EVERY_PLAIN(SetCenterOffset, (int v), (v))
QX_EVERY_PLAIN(SetSideOffset, (eSide s, int v), (s, v))
QX_EVERY_PLAIN(SetIgnoreLiveValues, (bool b), (b))
QX_EVERY_PLAIN(SetLGOType, (eLGOType t), (t))
QX_EVERY_PLAIN(SetScannerType, (eScannerType t), (t))

void CScannerData::SetCenterLoad(bool b) {
  // Does what QX_EVERY_PLAIN generates, written out so that the value is logged once after all
  // modes have it.
  for (int i = 0; i < m_NrModes; ++i) m_pModes[static_cast<std::size_t>(i)].SetCenterLoad(b);
  ENGINE_LOG(2) << "CenterLoad : " << b << "\n";
}

// Sets every mode, like the QX_EVERY_PLAIN setters, but inside the error wrapper.
void CScannerData::ApplyEHA(bool b) {
  WithCaughtError("Caught ERROR in CScannerData::ApplyEHA", [&] {
    for (int i = 0; i < m_NrModes; ++i) m_pModes[static_cast<std::size_t>(i)].ApplyEHA(b);
  });
}

// The first mode can answer for all because ApplyEHA writes the same flag to each. Without modes
// First() raises.
bool CScannerData::IsEHAApplied() {
  return WithCaughtError("Caught ERROR in CScannerData::IsEHAApplied", [&] { return First().IsEHAApplied(); });
}

// Reads the flag that SetIgnoreLiveValues writes to every mode, so the result does not depend on
// the applied mode.
bool CScannerData::GetIgnoreLiveValues() { return First().GetIgnoreLiveValues(); }

// Derives the sensor kind from the LGO type, so SetLGOType must have run for a meaningful answer.
// Two types count as CIS.
bool CScannerData::IsCISScanner() {
  const eLGOType t = First().GetLGOType();
  return t == eLGO_DummyPatches || t == eLGO_PatchPreLines;
}

// Not the negation of IsCISScanner: for an LGO type other than the three tested in these two
// methods, both return false.
bool CScannerData::IsCCDScanner() { return First().GetLGOType() == eLGO_KPlates; }
