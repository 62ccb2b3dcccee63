// Which sensor pixels the scanner transfers for a scan: the areas of every camera, the
// image pixels that give the requested width and resolution, the overlap pixels at the
// seams, the neighbours of gap pixels and the reference patches.

#include <algorithm>
#include <cmath>

#include "access/models/conf_mgr.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"

namespace {

// Overlapping reference areas are kept this many pixels away from the image area.
constexpr int kAreaMargin = 5;

// An index of -1 means that the set has no neighbour yet. tImageWalk::Close drops a set whose left
// neighbour still has a negative index.
tMissingPixelSet EmptySet() {
  tMissingPixelSet set{};
  set.Pixel1 = {-1, eNotUsed};
  set.Pixel2 = {-1, eNotUsed};
  return set;
}

}  // namespace

// Without an engine there is no padding, so the line mask can be calculated before one exists.
int CSWS_Manager::EnginePadding(eSide side) {
  return m_pEngine != nullptr ? m_pEngine->GetPadding(eScanLinePadding, side) : 0;
}

// These calculations compare or blend the two sides of a seam. ReinitLineMask widens the stitched
// image areas when one of them is active and refuses real or total pixel output.
bool CSWS_Manager::HasCalcThatNeedsOverlap() const {
  return IsCalcActive(eST) || IsCalcActive(eGM) || IsCalcActive(eCM) || IsCalcActive(eLA);
}

// A scan needs at least one camera; every per-camera share below divides by the count.
void CSWS_Manager::RequireCameras() const {
  // The upper limit keeps loops over m_NrCam inside the cameras that the mask knows.
  if (m_NrCam < 1 || m_NrCam > m_pLineMask->GetNrCam()) RAISE_ENGINE_ERROR("No cameras in the line mask");
}

// Takes the camera count from the scanner data and copies the pixel and segment layout of each
// mode into the mask. Both objects are left in the last mode of the loop, so the mode of the scan
// has to be applied after this.
void CSWS_Manager::InitLineMask() {
  CLineMask& mask = *m_pLineMask;
  m_NrCam = m_pScannerData->GetNrCam();
  if (m_NrCam >= 1 && m_ScanParameters.GetNrCam() != m_NrCam) {
    // The record's camera count is set once; a new count takes a new record with the
    // same scan values.
    CImPar fresh;
    // The values are copied field by field, so a scan value added to the record needs a line here
    // or it is lost when the camera count changes.
    std::copy(std::begin(m_ScanParameters.m_iScanPar), std::end(m_ScanParameters.m_iScanPar), fresh.m_iScanPar);
    std::copy(std::begin(m_ScanParameters.m_iScanPar2), std::end(m_ScanParameters.m_iScanPar2), fresh.m_iScanPar2);
    std::copy(std::begin(m_ScanParameters.m_iScanPar3), std::end(m_ScanParameters.m_iScanPar3), fresh.m_iScanPar3);
    fresh.m_iScanPar4 = m_ScanParameters.m_iScanPar4;
    fresh.m_iNrColors = m_ScanParameters.m_iNrColors;
    fresh.m_iBytesPerSample = m_ScanParameters.m_iBytesPerSample;
    fresh.SetNrCam(m_NrCam);
    m_ScanParameters = fresh;
  }
  for (int m = 0; m < m_pScannerData->GetNrModes(); ++m) {
    // The scanner data and the mask have to stand in the same mode, because the layout getters and
    // setters below carry no mode and act on the current one.
    if (!m_pScannerData->ApplyModeByIndex(m)) RAISE_ENGINE_ERROR("Error in setting mode in CScannerData");
    mask.ApplyModeByIndex(m);
    for (int c = 0; c < m_NrCam; ++c) {
      mask.SetNrPixels(c, m_pScannerData->GetNrRealPixels(c));
      mask.SetNrTotalPixels(c, m_pScannerData->GetNrTotalPixels(c));
      mask.SetNrDummyStartPixels(c, m_pScannerData->GetNrDummyStartPixels(c));
      const int segments = m_pScannerData->GetNrSegments(c);
      if (segments > 0) {
        mask.SetNrSegments(c, segments);
        for (int s = 0; s < segments; ++s) {
          // Both scan modes are stored because the choice between them is made later, in
          // CalculateLineMask.
          for (eScanMode mode : {eGrayTone, eColorTone}) {
            int total, ref, dummyStart, image, dummyEnd;
            m_pScannerData->GetSegmentLayout(c, mode, s, &total, &ref, &dummyStart, &image, &dummyEnd);
            mask.SetSegmentLayout(c, mode, s, total, ref, dummyStart, image, dummyEnd);
          }
        }
      }
    }
  }
}

// Starts from a reset mask and sets the scan mode before choosing the path. Grey applies to
// exactly one colour per pixel, and other counts are treated as colour.
void CSWS_Manager::CalculateLineMask() {
  RequireCameras();
  m_pLineMask->ResetLineMask();
  m_pLineMask->SetScanMode(ScanPar::ColorsPerPixel(m_ScanParameters) == 1 ? eGrayTone : eColorTone);
  if (m_bAllRealPixelsRequested) {
    CalculateLineMask_AllPixels();
  } else {
    CalculateLineMask_NotAllPixels();
  }
  ENGINE_LOG(1) << "LineMask just calculated: m_ScanParameters.actualPixelsPerLine : "
                << ScanPar::ActualPixelsPerLine(m_ScanParameters) << "\n";
}

// Masks everything and then opens what the scan needs: the reference patches when line gain/offset
// is active, then the image pixels for the requested width and offset. Padding is derived last,
// from the active pixels that result.
void CSWS_Manager::CalculateLineMask_NotAllPixels() {
  RequireCameras();
  CLineMask& mask = *m_pLineMask;
  const int outputType = ScanPar::OutputType(m_ScanParameters);
  ENGINE_LOG(1) << (outputType == eStitched ? "Calculating line mask for stitched data:"
                                            : "Calculating line mask for unstitched data:")
                << "\n";
  // This has to come first: it sets the image areas and the seam overlaps that AddImageToLineMask
  // reads.
  ReinitLineMask();
  mask.AllPixelsRequested(false);
  for (int c = 0; c < m_NrCam; ++c) {
    mask.MaskAll(c);
    mask.MaskAllAreas(c);
    // The counts start from zero because AddImageToLineMask raises them one by one for doubled
    // pixels.
    mask.SetZeroNrRandomPixels(c, eLeft);
    mask.SetZeroNrRandomPixels(c, eRight);
  }
  if (IsCalcActive(eLGO)) {
    AddPatchesToLineMask();
  } else {
    ENGINE_LOG(2) << "No LineGainOffset active (as positions/intensities of black/white patches or kplates are unknown"
                  << "\n";
  }
  const int opt = m_pScannerData->GetOpticalResolution();
  const int dpiX = ScanPar::DpiX(m_ScanParameters);
  // The offset is converted with the optical resolution because it is compared with sensor
  // positions. The width uses the requested resolution because it is compared with the number of
  // pixels taken.
  const int offsetPix = Calc1200InchToPix(ScanPar::OffsetX(m_ScanParameters), opt);
  int widthPix = Calc1200InchToPix(ScanPar::Width(m_ScanParameters), dpiX);
  if (outputType == eUnstitched) {
    // Each seam adds width on both of its sides. At 600 dpi with a factor of 0.1 and 3 cameras
    // this is 2 * 600 * 0.1 * 2 = 240 pixels, and the 0.5 rounds to the nearest whole pixel.
    const int extra = static_cast<int>(2.0 * dpiX * m_pConfMgr->GetUnstitchedFactor() * (m_NrCam - 1) + 0.5);
    widthPix += extra;
    ENGINE_LOG(2) << "Adding pixels to width because of un-stitched scan request: " << extra
                  << ", new width: " << widthPix << "\n";
  }
  const int n = AddImageToLineMask(widthPix, offsetPix, opt);
  mask.ReadyMasking(false, 0);
  // Padding depends on the total of active pixels, so it has to follow the patches and the image.
  // The mask is told that masking is ready once before and once after it.
  AddPaddingPixelsToLineMask();
  mask.ReadyMasking(true, 0);
  CheckParameters(n, widthPix);
}

// Opens all pixels of the cameras and then masks the configured areas to fix, recording each as a
// missing-pixel set so that its pixels can be filled in again.
void CSWS_Manager::CalculateLineMask_AllPixels() {
  RequireCameras();
  CLineMask& mask = *m_pLineMask;
  m_PaddingPixels[eLeft] = m_PaddingPixels[eRight] = 0;
  int added = 0;
  ENGINE_LOG(1) << "Calculating line mask for 'all real pixels' data:" << "\n";
  ReinitLineMask();
  mask.AllPixelsRequested(true);
  for (int c = 0; c < m_NrCam; ++c) {
    mask.UnmaskAll(c);
    mask.SetZeroNrRandomPixels(c, eLeft);
    mask.SetZeroNrRandomPixels(c, eRight);
  }
  std::vector<tPixelRange> ranges;
  const bool fix = m_pConfMgr->GetAreaToFix(m_pScannerData->GetOpticalResolution(), &ranges) && !ranges.empty();
  if (fix) {
    for (const tPixelRange& range : ranges) {
      // One missing-pixel set holds at most kMaxMissingPixels pixels.
      if (range.Count < 0 || range.Count > kMaxMissingPixels || range.First < 1) {
        RAISE_ENGINE_ERROR("Area to fix does not fit a missing-pixel set");
      }
      for (int c = 0; c < m_NrCam; ++c) {
        for (int p = range.First; p < range.First + range.Count; ++p) mask.MaskOnePixel(c, p);
        mask.ClearMissingPixelSet(c);
        tMissingPixelSet set = EmptySet();
        // The indices count transferred pixels, and masked pixels take no index. With a single
        // range of First 100 and Count 2, pixel 99 keeps index 99 and pixel 102 arrives at index
        // 100, so the neighbours are First - 1 and First.
        set.Pixel1 = {range.First - 1, eKeep};
        set.Pixel2 = {range.First, eKeep};
        set.NrMissingPixels = range.Count;
        for (int i = 0; i < range.Count; ++i) set.IncludedInImage[i] = true;
        set.NrPixelsToBeAdded = range.Count;
        // Both neighbours are eKeep, so the count rises by exactly range.Count per camera.
        CountActuallyAddedPixels(&added, &set);
        mask.AddMissingPixelSet(c, set);
      }
    }
  }
  const int v = fix ? added : -1;
  // The total covers all cameras, which share the same ranges, so the division gives the share of
  // one camera: 3 cameras with 2 pixels each count 6, which gives 2.
  mask.ReadyMasking(false, v / m_NrCam);
  for (int c = 0; c < m_NrCam; ++c) {
    int pixels = mask.GetNrActivePixels(c);
    // When non-image pixels are shown, the count is that of the whole sensor line, and camera 0
    // leaves room for the engine's left padding.
    if (m_bShowNonImagePixels) {
      pixels = mask.GetNrTotalPixels(c) - (c == 0 ? EnginePadding(eLeft) : 0);
    }
    m_ScanParameters.SetPixelsPerCamera(c, pixels);
  }
  AddPaddingPixelsToLineMask();
  mask.ReadyMasking(true, v / m_NrCam);
}

// Works in passes: find the image area and overlap of each camera, even out the overlaps at the
// seams, and then write the areas to the mask. The area lists are checked last, when the final
// areas are in place.
void CSWS_Manager::ReinitLineMask() {
  RequireCameras();
  CLineMask& mask = *m_pLineMask;
  ENGINE_LOG(2) << "ReinitLineMask" << "\n";
  // start and end already include the overlap, and left and right tell how much of the area is
  // overlap.
  struct tEntry {
    int start, end, left, right;
  };
  std::vector<tEntry> image(static_cast<std::size_t>(m_NrCam));
  const int outputType = ScanPar::OutputType(m_ScanParameters);
  for (int c = 0; c < m_NrCam; ++c) {
    // Starts at 1 because the image area is written further down, after the seams have been
    // settled.
    for (int t = 1; t < NR_AREA_TYPES; ++t) {
      int start, end;
      m_pScannerData->GetPhysicalArea(c, eAreaType(t), &start, &end);
      mask.SetArea(c, eAreaType(t), start, end);
    }
    int start, end;
    m_pScannerData->GetPhysicalArea(c, eIM, &start, &end);
    tEntry entry{start, end, 0, 0};
    switch (outputType) {
      case eStitched:
        if (HasCalcThatNeedsOverlap()) {
          int left, right;
          m_pScannerData->GetStitchLimits(c, &left, &right);
          // The overlap would begin before the camera's first pixel, so it is cut to the pixels
          // that exist and the widened area starts at 0.
          if (start - left < 0) {
            ENGINE_LOG(0) << "Warning : Blurred stitching would give problems on this scanner:" << "\n";
            ENGINE_LOG(0) << "  iCamNr: " << c << ", IdxStart: " << start << ", StitchLimitLeft: " << left << "\n";
            left = start;
            ENGINE_LOG(0) << "  but we fix: " << c << ", IdxStart: " << start << ", StitchLimitLeft: " << left
                          << "\n";
          }
          // The same at the camera's other end: a stored stitch value within its legal range
          // moves the image area's end up to half of it toward the camera's last pixel, and
          // the random pixels beyond it would run off the camera (the scan was refused).
          const int last = std::min(mask.GetNrTotalPixels(c), mask.GetNrPixels(c)) - 1;
          if (end + right > last) {
            ENGINE_LOG(0) << "Warning : Blurred stitching would give problems on this scanner:" << "\n";
            ENGINE_LOG(0) << "  iCamNr: " << c << ", IdxEnd: " << end << ", StitchLimitRight: " << right << "\n";
            // With an end of 7290, an overlap of 20 and a last pixel of 7299, 9 pixels remain. If
            // the image area itself ends past the last pixel the overlap becomes 0, and the range
            // check below raises.
            right = std::max(last - end, 0);
            ENGINE_LOG(0) << "  but we fix: " << c << ", IdxEnd: " << end << ", StitchLimitRight: " << right << "\n";
          }
          int proposedStart, proposedEnd;
          // The widened area may run into a reference area, in which case the overlap is
          // shortened. With a start of 100, an overlap of 30 and a reference area ending at 80,
          // the proposed start is 85 and the overlap becomes 15.
          if (DoesImageAreaOverlapWithOtherArea(c, start - left, end + right, &proposedStart, &proposedEnd)) {
            if (start - proposedStart != left) {
              left = start - proposedStart;
              ENGINE_LOG(0) << "  but we fix again (left side): " << c << ", IdxStart: " << start
                            << ", StitchLimitLeft: " << left << "\n";
            }
            if (proposedEnd - end != right) {
              right = proposedEnd - end;
              ENGINE_LOG(0) << "  but we fix again (right side): " << c << ", IdxEnd: " << end
                            << ", StitchLimitRight: " << right << "\n";
            }
          }
          entry = {start - left, end + right, left, right};
        }
        break;
      case eUnstitched: {
        m_pScannerData->GetLogicalArea(c, eIM, &start, &end);
        int proposedStart, proposedEnd;
        // Unstitched output needs its logical area complete, so a collision with another area is
        // refused here instead of being trimmed.
        if (DoesImageAreaOverlapWithOtherArea(c, start, end, &proposedStart, &proposedEnd)) {
          RAISE_ENGINE_ERROR("Simply not enough pixels to add logical areas to the image areas");
        }
        entry = {start, end, 0, 0};
        break;
      }
      case eRealPixels:
      case eTotalPixels:
        if (HasCalcThatNeedsOverlap()) {
          RAISE_ENGINE_ERROR("Error in requested output type (real/total pixels && overlap in scan)");
        }
        break;
      default:
        RAISE_ENGINE_ERROR("Error in requested output type (unknown output type)");
    }
    // The image area must lie on the camera's mask.
    if (entry.start < 0 || entry.end >= mask.GetNrTotalPixels(c) || entry.end >= mask.GetNrPixels(c)) {
      ENGINE_LOG(0) << "iCamNr    : " << c << "\n";
      ENGINE_LOG(0) << "  area    : " << ConvertToAreaString(eIM) << "\n";
      ENGINE_LOG(0) << "  IdxStart: " << entry.start << "\n";
      ENGINE_LOG(0) << "  IdxEnd  : " << entry.end << "\n";
      RAISE_ENGINE_ERROR("Error in mask layout data");
    }
    image[c] = entry;
  }
  // At each seam both cameras keep the smaller overlap; the one that had more gives the
  // difference back from its image area.
  for (int c = 0; c + 1 < m_NrCam; ++c) {
    tEntry& a = image[c];
    tEntry& b = image[c + 1];
    // With a right overlap of 20 against a left overlap of 12, the left camera's area ends 8
    // pixels earlier and both overlaps are 12. A seam changes just the two sides that meet there,
    // so the order of the seams does not matter.
    if (a.right > b.left) {
      a.end -= a.right - b.left;
      a.right = b.left;
    } else if (b.left > a.right) {
      b.start += b.left - a.right;
      b.left = a.right;
    }
  }
  for (int c = 0; c < m_NrCam; ++c) {
    mask.SetArea(c, eIM, image[c].start, image[c].end);
    mask.SetRandomStitchPixels(c, image[c].left, image[c].right);
  }
  for (int c = 0; c < m_NrCam; ++c) {
    eAreaType list[NR_AREA_TYPES];
    // The list is a local array, so it is initialised before the scanner data fills in its
    // entries.
    InitListOfAreas(list);
    m_pScannerData->GetListOfAreas(c, list);
    mask.SetListOfAreas(c, list);
    if (!mask.CheckAreas(c)) {
      ENGINE_LOG(1) << "CameraNr: " << c << "\n";
      RAISE_ENGINE_ERROR("Error in camera layout data");
    }
  }
}

// Tells whether a calibrated area touches the window from start to end, and proposes a window that
// stays clear of it. An area lying strictly inside the window is reported as overlap but leaves
// the proposal unchanged.
bool CSWS_Manager::DoesImageAreaOverlapWithOtherArea(int cam, int start, int end, int* pStart, int* pEnd) {
  *pStart = start;
  *pEnd = end;
  bool overlap = false;
  for (int t = 1; t < NR_AREA_TYPES; ++t) {
    if (!m_pScannerData->IsPatchCalibrated(eAreaType(t))) continue;
    int aStart, aEnd;
    m_pScannerData->GetPhysicalArea(cam, eAreaType(t), &aStart, &aEnd);
    if (aStart < 0 && aEnd < 0) continue;  // not on this camera
    // The test uses the window as trimmed so far, so an area that an earlier trim has already
    // cleared no longer counts.
    if (aEnd < *pStart || aStart > *pEnd) continue;
    overlap = true;
    const bool coversStart = aStart <= *pStart;
    const bool reachesEnd = aEnd >= *pEnd;
    // With a window of 70 to 500 and an area of 60 to 80, the start moves to 85. An area covering
    // both ends moves both, which leaves no window and raises below.
    if (coversStart) *pStart = aEnd + kAreaMargin;
    if (reachesEnd) *pEnd = aStart - kAreaMargin;
  }
  if (*pStart >= *pEnd) {
    ENGINE_LOG(0) << "iCamNr: " << cam << "\n";
    ENGINE_LOG(0) << "  *pIdxProposedStart: " << *pStart << "\n";
    ENGINE_LOG(0) << "  *pIdxProposedEnd  : " << *pEnd << "\n";
    RAISE_ENGINE_ERROR("*pIdxProposedEnd <= *pIdxProposedStart");
  }
  return overlap;
}

// Opens the pixels of the available patches that lie on a camera. It has to run after the areas
// are set and the mask is closed, because it reads the areas back from the mask.
void CSWS_Manager::AddPatchesToLineMask() {
  CLineMask& mask = *m_pLineMask;
  ENGINE_LOG(2) << "LineGainOffset active: add pixels for this purpose" << "\n";
  for (int c = 0; c < m_NrCam; ++c) {
    for (int t = 1; t < NR_AREA_TYPES; ++t) {
      const auto area = eAreaType(t);
      if (!m_pScannerData->GetPatchAvailable(area)) continue;
      if (mask.GetNrPixels(c, area) > 0) {
        int n, start, end;
        mask.GetArea(c, area, &n, &start, &end);
        ENGINE_LOG(2) << "  Patch (" << ConvertToAreaString(area) << "), IdxStart: " << start << ", IdxEnd: " << end
                      << "\n";
        // The index counts from the start of the area, not of the sensor, and end is inclusive.
        for (int i = 0; i <= end - start; ++i) {
          mask.Unmask(c, area, i);
          ENGINE_LOG(3) << "Picking pixel of(" << ConvertToAreaString(area) << "): ------------   " << i << "\n";
        }
      } else {
        ENGINE_LOG(3) << "No pixels for area: " << ConvertToAreaString(area) << "\n";
      }
    }
  }
}

namespace {

// The walk of AddImageToLineMask over all cameras.
struct tImageWalk {
  // The first three members are filled by position in AddImageToLineMask, so their order matters.
  // The walk is shared by all cameras, which lets the resolution pattern run on across a seam
  // instead of restarting.
  CLineMask& mask;
  int dpiX;
  int opt;
  int nrImage = 0;
  long accumulator = 0;  // dpiX of every opt pixels are taken
  int added = 0;
  int removed = 0;
  tMissingPixelSet pending = EmptySet();
  bool pendingOpen = false;
  int cam = 0;
  int transferIndex = -1;

  // The accumulator's verdict on the next pixel.
  bool Take() {
    // With opt 600 and dpiX 400 the accumulator goes 0, 200, -200, 0, which reads as take, skip,
    // take: two pixels of every three. When dpiX equals opt it stays at 0 and each pixel is taken.
    if (accumulator > 0) {
      accumulator -= dpiX;
      return false;
    }
    accumulator += opt - dpiX;
    return true;
  }
  void UnmaskImage(int areaIndex) {
    mask.Unmask(cam, eIM, areaIndex);
    // Counts the pixels transferred for this camera, including those opened just as neighbours of
    // a gap. Such neighbours do not raise nrImage.
    ++transferIndex;
  }
  // Finishes the open gap set with its right neighbour. A set without a usable left neighbour is
  // dropped, and the state is cleared either way so that the next gap starts fresh.
  void Close(tBoundaryPixel right) {
    if (!pendingOpen) return;
    pending.Pixel2 = right;
    if (pending.Pixel1.Index >= 0) {
      CSWS_Manager::CountActuallyAddedPixels(&added, &pending);
      mask.AddMissingPixelSet(cam, pending);
    }
    pending = EmptySet();
    pendingOpen = false;
  }
};

}  // namespace

// Walks the cameras from left to right, skips the offset, and opens pixels at the requested
// resolution until the width is reached. Returns the number of image pixels without the extra ones
// taken for live stitching, so that CheckParameters can compare it with the requested width.
int CSWS_Manager::AddImageToLineMask(int widthPix, int offsetPix, int opt) {
  RequireCameras();
  CLineMask& mask = *m_pLineMask;
  const int dpiX = ScanPar::DpiX(m_ScanParameters);
  // dpiX and opt drive the accumulator, and opt is a divisor in the doubling test.
  if (dpiX < 1 || opt < 1) RAISE_ENGINE_ERROR("Invalid resolution for the line mask");
  const bool sstc = IsCalcActive(eSSTC);
  tImageWalk walk{mask, dpiX, opt};
  // The per-pixel trace, decided once: the level does not change during the walk.
  const bool trace = g_iLogLevel > 3;
  int absOffset = 0;
  int liveStitch = 0;
  // Kept outside the camera loop because the decision made in the right overlap of one camera is
  // used in the left overlap of the next.
  bool doubling = false;
  int shift = 0;
  ENGINE_LOG(1) << "Pixel offset (optical pixels) requested by user : " << offsetPix << "\n";
  ENGINE_LOG(1) << "WidthPix used in LineMask, client requested     : " << widthPix << "\n";

  for (int c = 0; c < m_NrCam; ++c) {
    walk.cam = c;
    mask.ClearMissingPixelSet(c);
    std::vector<tPixelRange> toAdd, toRemove;
    m_pScannerData->GetPixelsToAdd(c, &toAdd);
    m_pScannerData->GetPixelsToRemove(c, &toRemove);
    const int left = mask.GetRandomStitchPixels(c, eLeft);
    const int right = mask.GetRandomStitchPixels(c, eRight);
    ENGINE_LOG(2) << "ExtraShiftInIndexInMaskBecauseOfBlurring : " << shift << "\n";
    if (HasCalcThatNeedsOverlap()) {
      ENGINE_LOG(2) << "Overlap pixels requested (blurring/live gray match/live alignment), add extra pixels for that "
                       "purpose"
                    << "\n";
    }
    ENGINE_LOG(2) << "NrImagePixelsInFinalImage start - camera " << c << " : " << walk.nrImage << "\n";
    ENGINE_LOG(2) << "  RandomStitchPixelsLeftCamera[" << c << "] : " << left << "\n";
    ENGINE_LOG(2) << "  RandomStitchPixelsRightCamera[" << c << "] : " << right << "\n";
    int n, areaStart, areaEnd;
    mask.GetArea(c, eIM, &n, &areaStart, &areaEnd);
    // The stored area includes the overlaps. The walk covers the part between them, so pixel k of
    // the walk lies at start + k on the sensor and at left + k in the area.
    const int start = areaStart + left;
    const int end = areaEnd - right;
    ENGINE_LOG(3) << "GetPhysicalArea (excluding random pixels, but may be including logical start/stop additions),"
                     "  IdxStart: "
                  << start << ", IdxEnd: " << end << "\n";
    const int N = end - start + 1;
    // The camera lies wholly before the requested offset. Its length still counts towards the
    // offset, corrected for gap pixels to add and remove, and no pixel of it is opened.
    if (absOffset + end - start < offsetPix) {
      absOffset += end - start + static_cast<int>(toAdd.size()) - static_cast<int>(toRemove.size());
      shift = 0;
      ENGINE_LOG(2) << "iCamNr: " << c << ", PixelsToAdd_Cam.size(): " << toAdd.size()
                    << ", PixelsToRemove_Cam.size():  " << toRemove.size() << "\n";
      ENGINE_LOG(3) << "Stop line masking for camera: " << c
                    << " because (AbsPixelOffset + IdxEnd - IdxStart >= OffsetPix)" << "\n";
      continue;
    }
    if (c > 0 && walk.nrImage > 0) {
      // The live stitch shift at a seam changes the width to collect once an earlier camera has
      // delivered pixels. With a width of 7000 and a shift of 10, the walk collects 7010 and the
      // correction at the end returns 7000.
      const int live = m_pScannerData->GetBoundaryLiveStitch(c - 1, dpiX);
      widthPix += live;
      liveStitch -= live;
      ENGINE_LOG(2) << "WidthPix changed to : " << widthPix << "\n";
    }
    // Doubling at the previous seam may already have opened pixels at the start of this camera,
    // and they are transferred first. With 5 of them the index starts at 4, so the next opened
    // pixel gets 5.
    walk.transferIndex = shift - 1;
    shift = 0;
    const int nextLeft = c + 1 < m_NrCam ? mask.GetRandomStitchPixels(c + 1, eLeft) : 0;
    bool skipped = false;
    bool previousTaken = false;
    // The fast path needs neither the gap lists nor a trace line per pixel.
    bool runs = !sstc && !trace;
    int first = -1;
    int last = -1;
    for (int k = 0;; ++k) {
      if (walk.nrImage >= widthPix) {
        ENGINE_LOG(3) << "Stop line masking for camera: " << c
                      << ", because (NrImagePixelsInFinalImage >= WidthPix)" << "\n";
        break;
      }
      if (k >= N) {
        ENGINE_LOG(3) << "Stop line masking for camera: " << c
                      << ", because (iPixelNr >= NrImagePixelsInCamera)" << "\n";
        if (c == m_NrCam - 1) {
          ENGINE_LOG(1) << "  NrImagePixelsInFinalImage : " << walk.nrImage << "\n";
          ENGINE_LOG(1) << "  WidthPix :" << widthPix << "\n";
          ENGINE_LOG(1) << "We are not able to give all the pixels that are requested !!!" << "\n";
        }
        break;
      }
      // The window's offset comes from the host's block: far below 0 it must not wrap.
      if (k < static_cast<long long>(offsetPix) - absOffset) {
        if (!skipped) {
          skipped = true;
          // Gap pixels in the skipped part shift the offset, and their number is estimated once
          // from the skipped fraction. With 1000 of 4000 pixels to skip and 8 gap entries to add,
          // a quarter gives 2, so the walk starts at k = 998.
          const double f = end > start ? (static_cast<double>(offsetPix) - absOffset) / (end - start) : 0.0;
          absOffset += static_cast<int>(static_cast<double>(toAdd.size()) * f) -
                       static_cast<int>(static_cast<double>(toRemove.size()) * f);
        }
        previousTaken = false;
        continue;
      }
      // A plain stretch (no gap lists, no open gap set, no trace, clear of both seam
      // overlaps and short enough that the width cannot be reached inside it): its pixels
      // differ only in the accumulator's verdict, so it is unmasked as one run. A run the
      // mask refuses goes pixel by pixel for the rest of the camera.
      if (runs && !walk.pendingOpen && (c == 0 || k >= left)) {
        // A position yields at most one image pixel, so a run no longer than the missing width
        // cannot overshoot it. At lower resolutions the width is then reached in several runs.
        long stop = std::min(static_cast<long>(N), static_cast<long>(k) + widthPix - walk.nrImage);
        // The run stops where the next camera's overlap begins, because doubling is decided pixel
        // by pixel there.
        if (c + 1 < m_NrCam) stop = std::min(stop, static_cast<long>(N - nextLeft));
        if (stop > k) {
          // The callback moves the accumulator, so the fallback relies on a refused run not having
          // called it. Otherwise the same pixels would be counted twice.
          const int taken = mask.UnmaskRun(c, eIM, left + k, static_cast<int>(stop - k), [&](int i) {
            previousTaken = walk.Take();
            if (previousTaken) {
              if (first < 0) first = start + i - left;
              last = start + i - left;
            }
            return previousTaken;
          });
          if (taken >= 0) {
            walk.transferIndex += taken;
            walk.nrImage += taken;
            // One less than stop, because the loop adds 1 before the next pass.
            k = static_cast<int>(stop) - 1;
            continue;
          }
          runs = false;
        }
      }
      tPixelRange range{};
      // The range describes pixels missing just before this sensor pixel, so they are handled
      // before the pixel itself.
      if (sstc && IsPixelToAdd(&toAdd, start + k, &range)) {
        if (range.Count < 0 || range.Count > kMaxMissingPixels) {
          RAISE_ENGINE_ERROR("Too many missing pixels in one set");
        }
        for (int i = 0; i < range.Count; ++i) {
          // Missing pixels pass through the accumulator like real ones. Those it rejects are not
          // filled in and do not count towards the width, so a gap can pass without opening a set.
          if (!walk.Take()) continue;
          ++walk.nrImage;
          if (!walk.pendingOpen) {
            walk.pendingOpen = true;
            walk.pending.NrMissingPixels = range.Count;
            if (previousTaken) {
              // The pixel before the gap is in the image anyway, so it serves as left neighbour
              // and is kept.
              walk.pending.Pixel1 = {walk.transferIndex, eKeep};
            } else if (k > 0) {
              // The pixel before the gap was not taken. It is opened as a source for the fill and
              // marked eRemove so that it does not stay in the image.
              walk.UnmaskImage(left + k - 1);
              if (trace) CLog::GetLog() << "Adding pixel (before):------------   " << start + k - 1 << "\n";
              walk.pending.Pixel1 = {walk.transferIndex, eRemove};
            } else {
              walk.pending.Pixel1 = {walk.transferIndex, eRemove};
              ENGINE_LOG(0) << "iPixelNr: " << 0 << "\n";
              ENGINE_LOG(0) << "TO DO : possibly a not corrected missing pixel" << "\n";
            }
          }
          walk.pending.IncludedInImage[i] = true;
          ++walk.pending.NrPixelsToBeAdded;
        }
      }
      // A removed pixel leaves before Take is called, so it stays masked and does not advance the
      // resolution pattern. An open gap set waits for the next pixel.
      if (sstc && IsPixelToRemove(&toRemove, start + k, &range)) {
        walk.removed += range.Count;
        previousTaken = false;
        continue;
      }
      const bool taken = walk.Take();
      if (!taken) {
        if (trace) CLog::GetLog() << "Not adding pixel:--------   " << start + k << "\n";
        // The accumulator rejects this pixel, but the open gap still needs a right neighbour, so
        // it is transferred and marked for removal.
        if (walk.pendingOpen) {
          walk.UnmaskImage(left + k);
          walk.Close({walk.transferIndex, eRemove});
        }
        previousTaken = false;
        continue;
      }
      walk.UnmaskImage(left + k);
      if (trace) CLog::GetLog() << "Adding pixel:------------   " << start + k << "\n";
      ++walk.nrImage;
      // Comes after UnmaskImage so that the index is that of this pixel. Without an open gap the
      // call does nothing.
      walk.Close({walk.transferIndex, eKeep});
      previousTaken = true;
      if (first < 0) first = start + k;
      last = start + k;
      // Stitch doubling: a pixel in the next camera's overlap is also taken from that
      // camera while the width still needs more than this camera can give.
      if (c + 1 < m_NrCam) {
        if (k >= N - nextLeft) {
          // The right side estimates how many image pixels this camera can still give. At 300 of
          // 600 dpi with 10 positions left that is 5, so doubling needs more than 5 pixels still
          // to come.
          if (widthPix - walk.nrImage > static_cast<int>(static_cast<double>(dpiX) / opt * (N - k))) {
            // Maps the last nextLeft positions of this camera to indices 0 up to nextLeft - 1 of
            // the next one.
            mask.Unmask(c + 1, eIM, nextLeft + k - N);
            mask.IncrNrRandomPixels(c + 1, eLeft);
            // Counted for the next camera, whose transfer index has to start behind these pixels.
            ++shift;
            doubling = true;
            if (trace) CLog::GetLog() << "Doubling pixel: " << start + k << ", camera on the right: " << c + 1 << "\n";
          } else {
            doubling = false;
            if (trace) CLog::GetLog() << "NOT Doubling pixel: " << start + k << ", camera on the right: " << c + 1 << "\n";
          }
        }
      }
      if (c > 0 && k < left) {
        if (doubling) {
          // Position k of the previous camera's right overlap. With an area of 1000 pixels and an
          // overlap of 20, k = 0 gives index 980. ReinitLineMask made the two overlaps of a seam
          // equal, which keeps the index inside the area.
          const int index = mask.GetNrPixels(c - 1, eIM) + k - mask.GetRandomStitchPixels(c - 1, eRight);
          mask.Unmask(c - 1, eIM, index);
          mask.IncrNrRandomPixels(c - 1, eRight);
          if (trace) CLog::GetLog() << "Doubling pixel: " << start + k << ", camera on the left: " << c - 1 << "\n";
        } else {
          if (trace) CLog::GetLog() << "NOT Doubling pixel: " << start + k << ", camera on the left: " << c - 1 << "\n";
        }
      }
    }
    ENGINE_LOG(3) << "--First pixel in control ram: " << first << "\n";
    ENGINE_LOG(3) << "--Last pixel in control ram: " << last << "\n";
    absOffset += mask.GetNrPixels(c);
    ENGINE_LOG(2) << "NrImagePixelsInFinalImage end - camera " << c << " : " << walk.nrImage << "\n";
  }
  // liveStitch holds the negated sum of the seam shifts, so adding it takes them out of the result
  // again.
  const int result = walk.nrImage + liveStitch;
  LogCounts(result, walk.added, walk.removed);
  return result;
}

// Adds the net change that a set makes to the line: missing pixels that are filled in, less the
// neighbours transferred for the fill and then removed. Three filled pixels with one eRemove
// neighbour add 2.
void CSWS_Manager::CountActuallyAddedPixels(int* count, const tMissingPixelSet* set) {
  if (set->Pixel1.Action == eRemove) --*count;
  if (set->Pixel2.Action == eRemove) --*count;
  // The second limit keeps the loop inside the array even if the set claims more pixels than it
  // can hold.
  for (int i = 0; i < set->NrMissingPixels && i < kMaxMissingPixels; ++i) *count += set->IncludedInImage[i];
}

void CSWS_Manager::LogCounts(int nrImagePixels, int added, int removed) {
  ENGINE_LOG(2) << "NrImagePixelsInFinalImage : " << nrImagePixels << "\n";
  ENGINE_LOG(2) << "NrActuallyAddedPixels     : " << added << "\n";
  ENGINE_LOG(2) << "NrRemovedPixels           : " << removed << "\n";
  // Guards the division when no image pixel was collected. The percentage is a whole number, so
  // changes below one percent show as 0.
  if (nrImagePixels > 0) {
    ENGINE_LOG(2) << "  Relative change : " << (added - removed) * 100 / nrImagePixels << "%" << "\n";
  }
}

// Works out the padding of each side from the same pixel total, as if the other side had none.
// AdjustForPaddingPerLine returns the padded length, and the difference from the total is the
// number of pixels to add.
void CSWS_Manager::AddPaddingPixelsToLineMask() {
  RequireCameras();
  int total = 0;
  for (int c = 0; c < m_NrCam; ++c) total += m_pLineMask->GetNrActivePixels(c);
  const int colours = std::max(ScanPar::ColorsPerPixel(m_ScanParameters), 1);
  const int bytes = std::max(ScanPar::BytesPerSample(m_ScanParameters), 1);
  for (eSide side : {eLeft, eRight}) {
    const int padding = EnginePadding(side);
    // A side without engine padding is set to 0, which also clears a value left from an earlier
    // scan.
    m_PaddingPixels[side] = padding > 0 ? AdjustForPaddingPerLine(padding, total, bytes, colours) - total : 0;
  }
}

// Stores the pixels per camera in the scan record and reports how the result compares with the
// request. A different width is logged and does not stop the scan.
void CSWS_Manager::CheckParameters(int nrImagePixels, int widthPix) {
  RequireCameras();
  for (int c = 0; c < m_NrCam; ++c) {
    int pixels = 0;
    // Patches count as well as the image, because their pixels are transferred too. A negative
    // area count is taken as 0 so that it cannot lower the sum.
    for (int t = 0; t < NR_AREA_TYPES; ++t) pixels += std::max(m_pLineMask->GetNrActivePixels(c, eAreaType(t)), 0);
    m_ScanParameters.SetPixelsPerCamera(c, pixels);
  }
  const int actual = ScanPar::ActualPixelsPerLine(m_ScanParameters);
  if (nrImagePixels != widthPix) {
    if (widthPix > nrImagePixels) {
      ENGINE_LOG(1) << "We can not give as many pixels as requested, but we give as many as we can" << "\n";
    } else {
      ENGINE_LOG(0) << "Too many pixels requested in line mask, can occur once in a while" << "\n";
    }
    ENGINE_LOG(0) << "  NrImagePixelsInFinalImage           : " << nrImagePixels << "\n";
    ENGINE_LOG(0) << "  m_ScanParameters.actualPixelsPerLine: " << actual << "\n";
    ENGINE_LOG(0) << "  WidthPix                            : " << widthPix << "\n";
  } else {
    ENGINE_LOG(1) << "Client gets the number of pixels it requested : " << widthPix << "\n";
  }
}

// Looks for a range that starts exactly at this pixel, so a pixel further inside a range is not
// found. The first match wins, and `found` stays unchanged when the result is false.
bool CSWS_Manager::IsPixelToAdd(const std::vector<tPixelRange>* list, int pixel, tPixelRange* found) const {
  if (!IsCalcActive(eSSTC)) return false;
  for (const tPixelRange& range : *list) {
    if (range.First == pixel) {
      *found = range;
      return true;
    }
  }
  return false;
}

bool CSWS_Manager::IsPixelToRemove(const std::vector<tPixelRange>* list, int pixel, tPixelRange* found) const {
  // The lookup is the same for both kinds, and the list passed in decides whether the match means
  // adding or removing.
  return IsPixelToAdd(list, pixel, found);
}

// Returns the position of the matching range instead of a copy, and leaves `index` unchanged when
// nothing matches. The loop is limited by the array size as well as by the stored count.
bool CSWS_Manager::IsMissingPixel(const tPixelRangeSet* set, int pixel, int* index) const {
  if (!IsCalcActive(eSSTC)) return false;
  for (int i = 0; i < set->NrRanges && i < kMaxPixelRanges; ++i) {
    if (set->Ranges[i].First == pixel) {
      *index = i;
      return true;
    }
  }
  return false;
}
