#pragma once

// CLineMask: which sensor pixels of every camera a raw-line scanner transfers, per optical
// mode. Per mode and camera it keeps one mask byte per camera pixel (1 transferred, 0
// not), the areas on the camera line (image, dummy patches, K-plates, CCD black) with how
// many of their pixels are transferred and where those land in the transferred line, the
// pipeline offsets and pixel shifts of the Control RAM, the segment layout, the random
// stitch pixels at both camera sides and the missing-pixel sets to insert. It also turns
// the masks into the Control-RAM bitmap the scanner receives (line_mask_control_ram.cpp).
//
// Every camera operation acts on the applied mode. Indices that reach a buffer are
// checked: a bad camera, area, pixel, segment or set size raises the engine error and
// changes nothing.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "access/models/model_types.h"
#include "engine/engine_unit.h"
#include "engine/mode_data.h"

// One boundary pixel of a gap: its index in the camera's transfer order and what the
// missing-pixel stage does with it.
struct tBoundaryPixel {
  std::int32_t Index;
  tAction Action;
};

// Pixels to insert between two transferred pixels of a camera.
struct tMissingPixelSet {
  tBoundaryPixel Pixel1;
  tBoundaryPixel Pixel2;
  std::int32_t NrMissingPixels;  // 0 to kMaxMissingPixels
  bool IncludedInImage[kMaxMissingPixels];
  std::int32_t NrPixelsToBeAdded;
  std::int32_t ChangeInPixels;  // NrPixelsToBeAdded less one per eRemove boundary pixel
};

// A segment's parts in the Control-RAM stream: Ref, DummyStart, image pixels, DummyEnd.
using tSegmentLayout = tSegment;

struct tMaskArea {
  std::int32_t NrPxs;
  std::int32_t NrActivePxs;
  std::int32_t IdxStart, IdxEnd;                    // camera pixels, end inclusive
  std::int32_t IdxStartMasked, IdxEndMasked;        // among the camera's transferred pixels
  std::int32_t IdxStartMaskedAbs, IdxEndMaskedAbs;  // in the whole transferred line
};

struct tCamMask {
  std::int32_t NrPxs = -1;
  std::int32_t NrActivePxs = -1;
  eAreaType AreaList[NR_AREA_TYPES];
  tMaskArea Area[NR_AREA_TYPES];
  std::vector<unsigned char> Mask;  // NrPxs bytes once made
  std::int32_t PixelsLeftCamera = 0, PixelsRightCamera = 0;
  std::int32_t NrRandomPixels[2] = {0, 0};
  std::int32_t PipeLineOffset[2] = {0, 0};  // per eScanMode
  std::int32_t PixelShift[2] = {0, 0};      // per eScanMode
  std::int32_t NrDummyStartPxs = 0;
  std::int32_t NrTotalPxs = 0;
  std::vector<tMissingPixelSet> MissingPixelSets;
  std::int32_t NrSegments = 0;
  std::vector<tSegmentLayout> SegmentLayout[2];  // per eScanMode

  tCamMask();
};

struct tModeMask {
  std::int32_t OpticalResolution = -1;
  std::unique_ptr<tCamMask[]> pCamMask;
  std::int32_t TotNrActivePxs[NR_AREA_TYPES] = {};
};

class CLineMask : public CPadding {
 public:
  CLineMask() = default;
  ~CLineMask();
  CLineMask(const CLineMask&) = delete;
  CLineMask& operator=(const CLineMask&) = delete;

  // ---- Set-up and modes ----
  void DeleteAll();
  void SetNrModes(int n);  // 1 to CScannerData::kMaxNrModes
  // 1 to kMaxNrCameras; refused (nothing changed) before SetNrModes or out of range.
  void SetNrCam(int n);
  void SetOpticalResolution(int dpi);
  bool ApplyMode(int dpi);
  bool ApplyModeByIndex(int index);
  int GetAppliedModeIndex() const { return m_CurrentMode; }
  int GetNrCam() const { return m_NrCam; }
  int GetNrModes() const { return m_NrModes; }
  void SetScanMode(eScanMode mode);
  eScanMode GetScanMode() const { return m_ScanMode; }
  void AllPixelsRequested(bool all);
  bool AreAllPixelsRequested() const { return m_bAllPixelsRequested; }

  // ---- Camera layout ----
  // 0 to kMaxCameraPixels. A camera that has a mask keeps its bytes up to the new length;
  // added bytes are 0 (not transferred).
  void SetNrPixels(int cam, int n);
  int GetNrPixels(int cam);
  int GetNrPixels(int cam, eAreaType area);
  void SetNrTotalPixels(int cam, int n);
  int GetNrTotalPixels(int cam);
  void SetNrDummyStartPixels(int cam, int n);
  int GetNrActivePixels(int cam);
  int GetNrActivePixels(int cam, eAreaType area);
  int GetTotNrActivePixels(eAreaType area);
  void SetPipeLineOffset(eScanMode mode, int cam, int value);
  void SetPixelShift(eScanMode mode, int cam, int value);  // 0 or 1
  int GetSumOfPipeLineOffsets(eScanMode mode);
  void SetRandomStitchPixels(int cam, int left, int right);
  int GetRandomStitchPixels(int cam, eSide side);
  void SetZeroNrRandomPixels(int cam, eSide side);
  void IncrNrRandomPixels(int cam, eSide side);
  int GetNrRandomPixels(int cam, eSide side);
  void SetNrSegments(int cam, int n);  // 0 to kMaxNrSegments
  void SetSegmentLayout(int cam, eScanMode mode, int segment, int total, int ref, int dummyStart, int image,
                        int dummyEnd);

  // ---- Areas ----
  void SetListOfAreas(int cam, const eAreaType* list);
  // The area must lie within the camera's mask (an empty area, end < start or start < 0,
  // is always accepted).
  void SetArea(int cam, eAreaType area, int start, int end);
  void GetArea(int cam, eAreaType area, int* nrPxs, int* idxStart, int* idxEnd);
  void GetAreaAbs(int cam, eAreaType area, int* nrActive, int* idxStartAbs, int* idxEndAbs);
  void RestartAreas(int cam);
  int GetNextArea(int cam);
  bool Compare2Areas(int cam, eAreaType a, eAreaType b);
  bool CheckAreas(int cam);
  void IndexAreas(int nrFix);
  void ReadyMasking(bool log, int nrFix);
  int GetNrFixAreaPixelsAfterWhitePatchLeft() const { return m_NrFixAreaPixelsAfterWhitePatchLeft; }
  void LogAreas();

  // ---- Masking ----
  void Unmask(int cam, eAreaType area, int i) { SetMaskValue(cam, area, i, 1); }
  void Mask(int cam, eAreaType area, int i) { SetMaskValue(cam, area, i, 0); }
  // Unmasks, of the `count` pixels of an area from index `first`, those `take(i)` selects
  // (asked once per pixel, in order), keeping the counts once for the run; answers how
  // many it unmasked. The run must lie within the area and the mask and be wholly masked:
  // otherwise nothing changes, `take` is not asked and -1 is answered, so the caller can
  // go pixel by pixel and get each pixel's own refusal.
  template <class F>
  int UnmaskRun(int cam, eAreaType area, int first, int count, F&& take) {
    tModeMask& mode = Applied();
    if (cam < 0 || cam >= m_NrCam || !mode.pCamMask || area < 0 || area >= NR_AREA_TYPES) return -1;
    tCamMask& c = mode.pCamMask[cam];
    tMaskArea& a = c.Area[area];
    const long p = static_cast<long>(a.IdxStart) + first;
    if (first < 0 || count < 0 || static_cast<long>(first) + count > a.NrPxs || p < 0 ||
        p + count > static_cast<long>(c.Mask.size())) {
      return -1;
    }
    unsigned char* run = c.Mask.data() + p;
    if (std::any_of(run, run + count, [](unsigned char b) { return b != 0; })) return -1;
    int n = 0;
    for (int i = 0; i < count; ++i) {
      if (take(first + i)) {
        run[i] = 1;
        ++n;
      }
    }
    a.NrActivePxs += n;
    c.NrActivePxs += n;
    mode.TotNrActivePxs[area] += n;
    return n;
  }
  // Masks camera pixel p; p must lie within the mask and be transferred.
  void MaskOnePixel(int cam, int p);
  void UnmaskArea(int cam, eAreaType area);
  void MaskArea(int cam, eAreaType area);
  void UnmaskAllAreas(int cam);
  void MaskAllAreas(int cam);
  void ResetLineMask();
  void UnmaskAll(int cam);
  void MaskAll(int cam);
  unsigned char GetMaskValue(int cam, eAreaType area, int i);
  int GetFirstMaskedPixel(int cam, eAreaType area);
  int GetLastMaskedPixel(int cam, eAreaType area);
  void LogLineMask();

  // ---- Missing-pixel sets ----
  // NrMissingPixels above kMaxMissingPixels or below 0 is refused.
  void AddMissingPixelSet(int cam, tMissingPixelSet set);
  void GetPixelsToAdd(int cam, std::vector<tMissingPixelSet>* out);
  void ClearMissingPixelSet(int cam);

  // ---- Control-RAM bitmap (line_mask_control_ram.cpp) ----
  // Builds the bitmap of the applied mode into pBuffer (iBufferLength bytes) with the
  // per-camera region offsets, lengths and byte counts (iMaxNrCam entries each). Every
  // bit and byte it writes is checked against its buffer: a bitmap too short for the
  // cameras raises "Control RAM buffer too small".
  void CreateControlRAMBufferFromLineMask(int iMaxNrCam, int* pOffset, int* pLength, int* pNrBytes,
                                          unsigned char* pBuffer, int iBufferLength, bool bUpsampled,
                                          bool bTwoCamerasPerBoard, bool bAllSensorPixels, eOddEvenPixels order,
                                          int iOddEvenExtraBits, int iBytesPerSample, unsigned char* pOddEvenMarks);
  void AddSegmentPartPixels(int cam, int segment, eSegmentPart part, bool bSet, unsigned char* pBuffer,
                            int iBufferLength, int* pBitPos, int* pNrBytes);
  void LogControlRAMBuffer(int iMaxNrCam, const int* pOffset, const int* pLength, const unsigned char* pBuffer,
                           int iBufferLength, bool bTwoCamerasPerBoard);
  void GetFirstSetByteAndBitNr(int* byte, int* bit) const;
  void GetLastSetByteAndBitNr(int* byte, int* bit) const;
  int* GetListOfIndices() { return m_ListOfIndices.empty() ? nullptr : m_ListOfIndices.data(); }
  int GetNrListOfIndices() const { return static_cast<int>(m_ListOfIndices.size()); }
  void MakeDefaultListOfIndices();
  // Replaces the list (the emulation's own order of the transferred pixels, or a test's).
  void SetListOfIndices(std::vector<int> list) { m_ListOfIndices = std::move(list); }

  // Read access for the stages and tests.
  const tCamMask& Camera(int cam);
  const tModeMask& AppliedMode();

 private:
  struct tBuild;  // the state of one Control-RAM build
  void DoOddEvenPerCamera(int cam, tBuild& build);
  void DoOddEvenPerSegment(int cam, tBuild& build);
  void SetImagePixelBits(int cam, int first, int count, tBuild& build);

  // The applied mode and a camera of it, checked; inline, as every masking call asks.
  tModeMask& Applied() {
    if (m_CurrentMode < 0 || m_CurrentMode >= m_NrModes) NoModeApplied();
    return m_pModeMask[m_CurrentMode];
  }
  tCamMask& Cam(int cam) {
    tModeMask& mode = Applied();
    if (cam < 0 || cam >= m_NrCam || !mode.pCamMask) InvalidCamera(cam);
    return mode.pCamMask[cam];
  }
  [[noreturn, gnu::cold, gnu::noinline]] static void NoModeApplied();
  [[noreturn, gnu::cold, gnu::noinline]] static void InvalidCamera(int cam);
  static void CheckAreaType(eAreaType area);
  void CheckPixel(int cam, eAreaType area, int i);
  // Unmask (value 1) or mask (value 0) one pixel of an area, keeping the area's, the
  // camera's and the mode's counts. Inline: a scan's set-up makes one call per
  // transferred pixel; anything out of place goes to the refusal.
  void SetMaskValue(int cam, eAreaType area, int i, unsigned char value) {
    tModeMask& mode = Applied();
    if (cam < 0 || cam >= m_NrCam || !mode.pCamMask) InvalidCamera(cam);
    tCamMask& c = mode.pCamMask[cam];
    if (area < 0 || area >= NR_AREA_TYPES) RefuseMaskValue(cam, area, i, value);
    tMaskArea& a = c.Area[area];
    const long p = static_cast<long>(a.IdxStart) + i;
    if (i < 0 || i >= a.NrPxs || p < 0 || p >= static_cast<long>(c.Mask.size()) || c.Mask[p] == value) {
      RefuseMaskValue(cam, area, i, value);
    }
    c.Mask[p] = value;
    const int step = value == 1 ? 1 : -1;
    a.NrActivePxs += step;
    c.NrActivePxs += step;
    mode.TotNrActivePxs[area] += step;
  }
  // Raises the engine error for a pixel SetMaskValue cannot set.
  [[noreturn, gnu::cold, gnu::noinline]] void RefuseMaskValue(int cam, eAreaType area, int i, unsigned char value);
  tMaskArea& AreaOf(int cam, eAreaType area) { return Cam(cam).Area[area]; }
  // How far IndexAreas has moved an area since SetArea placed it (all pixels requested).
  int& AreaShift(int cam, eAreaType area);

  int m_NrCam = 0;
  int m_NrModes = 0;
  int m_CurrentMode = -1;
  eScanMode m_ScanMode = eColorTone;
  std::unique_ptr<tModeMask[]> m_pModeMask;
  bool m_bAllPixelsRequested = false;
  int m_FirstSetByteNr = 0, m_FirstSetBitNr = 0, m_LastSetByteNr = 0, m_LastSetBitNr = 0;
  std::vector<int> m_ListOfIndices;
  int m_CurrentArea = -1;
  int m_NrFixAreaPixelsAfterWhitePatchLeft = 0;
  std::vector<int> m_AreaShift;  // per mode, camera and area
};
