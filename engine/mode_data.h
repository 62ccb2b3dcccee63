#pragma once

// CModeData: everything the engine knows about one optical mode of a raw-line scanner
// (one optical resolution with its binning): scan-width and resolution limits, the
// layout of every camera's line (dummy and real pixels, segments, the areas beside the
// image), the stitch values at the camera boundaries, the per-mode calibration values and
// the lists of pixels to insert or remove. CScannerData keeps one per mode.
//
// Cameras are numbered 0 to m_NrCam - 1 from the left; boundary b lies between cameras b
// and b + 1. Colour index 0 to 2 are the colour channels, 3 the gray channel. Positions
// are pixel indices on a camera line, end indices inclusive; "Org" values are the ones set
// from the design or calibration data, the current ones are derived from them.
//
// Indices and counts come from the scanner (design data and flash records): every one is
// checked before anything is stored, and a refused call raises the engine error and
// leaves the mode as it was. The area checks return 0xE004 instead of raising.

#include <vector>

#include "access/models/model_types.h"
#include "engine/engine_vocabulary.h"

// Result of the area checks and corrections when a layout had to be cut.
constexpr int kAreaError = 0xE004;

// Limits of what the scanner may describe.
constexpr int kMaxNrCameras = 8;          // the line is divided among at most eight cameras
constexpr int kNrColors = 4;              // three colour channels and gray
constexpr int kNrLineDelayColors = 3;
constexpr int kNrGrayToneMatchPoints = 3;
constexpr int kMaxPixelRanges = 30;       // ranges of a tPixelRangeSet
constexpr int kMaxMissingPixels = 256;    // pixels of one missing-pixel set of the line mask
constexpr int kMaxNrSegments = 64;
// What a design may describe: pixels of one camera line (positions, lengths and stitch
// values stay within it), optical resolutions, widths and offsets in 1/1200 inch, and
// 16-bit intensities. Within them no position arithmetic of the engine can overflow.
constexpr int kMaxCameraPixels = 1 << 16;
constexpr int kMaxOpticalResolution = 65535;
constexpr int kMaxWidth_1200 = 1 << 20;
constexpr int kMaxOffset_1200 = 1 << 16;
constexpr int kMaxIntensity = 0xFFFF;
// Delays in lines (line delays, camera coarse and fine delays), either sign. Scaled to the
// highest transport resolution (at most kMaxOpticalResolution lines per optical line) and
// taken as the spread of one camera's colours, a delay still fits an int.
constexpr int kMaxDelayLines = 1 << 13;
constexpr int kNrStitchSets = 2;          // 0 the calibrated set, 1 the hidden set

struct tLocalFactor {
  int Start;  // pixel index
  int Spare;  // 0 in every entry the engine makes
  double Factor;
};

struct tLinearityPoint {
  int In;
  int Out;
};

// 16-bit intensities, 0xFF00 full white.
struct tLinearityPoints {
  tLinearityPoint BP, GP1, GP2, GP3, WP;
};

// One intensity per colour.
struct tIntensities {
  int Intensity[kNrColors];
};

// Up to 30 runs of pixels; entries beyond NrRanges hold (-1, -1).
struct tPixelRangeSet {
  tPixelRange Ranges[kMaxPixelRanges];
  int NrRanges;
};

struct tBoundaryValues {
  int BoundaryNr;
  int StitchValue;  // pixels of overlap removed at the boundary
  double LiveStitch;
  int LiveStitchPixels;
  double LiveAlignment;
  int HiddenStitchValue;
};

struct tCamData {
  int CamNr = 0;
  int AreaList[NR_AREA_TYPES];
  int NrDummyStartPixels = 0;
  int NrRealPixels = 0;
  int NrDummyEndPixels = 0;
  int NrTotalPixels = 0;
  int IdxOrgStartPhysical[NR_AREA_TYPES];
  int OrgPhysicalAreaLength[NR_AREA_TYPES];
  int IdxStartPhysical[NR_AREA_TYPES];
  int IdxEndPhysical[NR_AREA_TYPES];
  int PhysicalAreaLength[NR_AREA_TYPES];
  int IdxOrgStartLogical[NR_AREA_TYPES];
  int OrgLogicalAreaLength[NR_AREA_TYPES];
  int IdxStartLogical[NR_AREA_TYPES];
  int IdxEndLogical[NR_AREA_TYPES];
  int LogicalAreaLength[NR_AREA_TYPES];
  int StitchLimitLeft = 0;
  int StitchLimitRight = 0;
  int DummyPatchRef[NR_AREA_TYPES][kNrColors];
  int PatchBlackAreaDistance[NR_AREA_TYPES];
  int LineDelay[kNrLineDelayColors] = {};
  int CameraCoarseDelay = 0;
  int CameraFineDelay = 0;
  double CumulatedLiveAlignment = 0.0;
  // Per colour one byte per delivered pixel (NrTotalPixels), made by SetCameraLayout.
  std::vector<unsigned char> PixelGainMSB[kNrColors], PixelGainLSB[kNrColors];
  std::vector<unsigned char> PixelOffsetMSB[kNrColors], PixelOffsetLSB[kNrColors];
  int NrGrayToneMatchValues = 0;
  int GrayToneMatchValues[kNrGrayToneMatchPoints][kNrColors][2] = {};
  tLinearityPoints Linearity[kNrColors];
  short CSC[NR_COLOR_SPACES][3][3];
  tPixelRangeSet MissingGapPixels;
  int NrSegments = 0;
  std::vector<tSegment> Segments[2];  // per eScanMode
  std::vector<tLocalFactor> LocalFactors, AppliedLocalFactors;
  std::vector<tPixelRange> GapPixelsToAdd, FactorPixelsToAdd, PixelsToAdd, PixelsToRemove;

  explicit tCamData(int camera = 0);
  void LogStartEnd(eAreaType area, int resolution) const;
};

class CModeData {
 public:
  CModeData() = default;
  ~CModeData() { DeleteAll(); }

  // ---- Lifetime and cameras ----
  void DeleteAll();
  // 1 to kMaxNrCameras cameras, else "Impossible number of cameras".
  void SetNrCam(int n);
  int GetNrCam() const { return m_NrCam; }

  // ---- Layout ----
  void SetCameraLayout(int cam, int dummyStart, int real, int dummyEnd, int total);
  void GetCameraLayout(int cam, int* dummyStart, int* real, int* dummyEnd, int* total) const;
  void SetNrSegments(int cam, int n);
  int GetNrSegments(int cam) const;
  void SetSegmentLayout(int cam, eScanMode mode, int segment, int sgTotalPixels, int ref, int dummyStart,
                        int imagePixels, int dummyEnd);
  void GetSegmentLayout(int cam, eScanMode mode, int segment, int* sgTotalPixels, int* ref, int* dummyStart,
                        int* imagePixels, int* dummyEnd) const;
  void SetAreaLayout(int cam, eAreaType area, int startPhysOrg, int lenPhysOrg, int startLogOrg, int lenLogOrg);
  // Takes a patch area (not the image) out of the camera's layout, as if it was never set.
  void ClearAreaLayout(int cam, eAreaType area);
  void AddAreaToList(int cam, eAreaType area, int start, int end);
  bool IsAreaInList(int cam, eAreaType area) const;
  void InitAreaList();
  void LogAreaList(int cam) const;
  void GetPhysicalArea(int cam, eAreaType area, int* start, int* end) const;
  void GetOrgPhysicalArea(int cam, eAreaType area, int* start, int* end) const;
  void GetLogicalArea(int cam, eAreaType area, int* start, int* end) const;
  void GetOrgLogicalArea(int cam, eAreaType area, int* start, int* end) const;

  // ---- Pixel counts ----
  int GetNrRealPixels(int cam) const;
  int GetNrPixels(int cam, eAreaType area) const;
  int GetNrDummyStartPixels(int cam) const;
  int GetNrTotalPixels(int cam) const;
  int GetTotalNrPhysicalPixels() const;
  int GetTotalNrTotalPixels() const;
  int GetSumOfTotalPixels() const;
  int GetTotalNrPixels(eAreaType area) const;
  int GetTotalNrPixelsAllAreas() const;
  int GetTotalNrPixelsNonImage() const;

  // ---- Scalars ----
  void SetOrgScanWidth(int v);
  int GetOrgScanWidth() const { return m_OrgScanWidth; }
  void SetAllowedScanWidth(int v);
  int GetAllowedScanWidth() const { return m_AllowedScanWidth; }
  void SetPhysicalWidth(int v);
  int GetPhysicalWidth() const { return m_PhysicalScanWidth; }
  void SetMinScanWidth(int v);
  int GetMinScanWidth() const { return m_MinScanWidth; }
  void SetMaxDpiX(int v);
  int GetMaxDpiX() const { return m_MaxDpiX; }
  void SetMinDpiX(int v);
  int GetMinDpiX() const { return m_MinDpiX; }
  void SetMaxDpiY(int v);
  int GetMaxDpiY() const { return m_MaxDpiY; }
  void SetMinDpiY(int v);
  int GetMinDpiY() const { return m_MinDpiY; }
  void SetOpticalResolution(int dpi, unsigned char binning);
  int GetOpticalResolution() const { return m_OpticalResolution; }
  int GetBinning() const { return m_Binning; }
  void SetModeSupport(eModeSupport support);
  eModeSupport GetModeSupport() const { return m_ModeSupport; }
  void SetColorsPerPixel(eColorsPerPixel colors) { m_ColorsPerPixel = colors; }
  eColorsPerPixel GetColorsPerPixel() const { return m_ColorsPerPixel; }
  void SetLostPixels(eScanMode mode, eEnds end, int n);
  int GetLostPixels(eScanMode mode, eEnds end) const;
  int GetMaxNrRandomStitchPixels() const { return m_MaxNrRandomStitchPixels; }

  // ---- Defaults ----
  int SetDefaults(eDataType type);
  void SetDefaultsPGO(int cam);
  void SetUncalibratedWhiteBlackPatchIntensities(int cam);
  void SetUncalibratedKPLateAndCCDBlackIntensities(int cam);
  void SetUncalibratedPatchBlackAreaDistance(int cam);

  // ---- Area corrections, stitch values, shielding ----
  int UpdateStartEndValues(int cam, eAreaType area);
  int UpdateForStitchValues(int cam, eAreaType area);
  int CheckValuesToBeWithinRealPixels(int cam, eAreaType area);
  int CheckAreas(int cam, eAreaType area) const;
  int CrossCheckAreas(int cam, eAreaType a, eAreaType b) const;
  void CorrectFor_CameraStart(int cam);
  void CorrectFor_CameraEnd(int cam);
  void CorrectFor_OtherArea(int cam, eAreaType area);
  int PossiblyCorrectAndCheckAreas(bool bCorrect, int maxWidthInPixels);
  int CorrectForShielding(eAreaType area, bool bCorrect);
  int SetShielding(bool bCorrect);
  void SetStitchLimits(int cam, int left, int right);
  void GetStitchLimits(int cam, int* left, int* right) const;
  void SetCameraBoundaryStitchValue(int set, int boundary, int value);
  void GetCameraBoundaryStitchValue(int set, int boundary, int* value) const;
  void SetCameraBoundaryHiddenStitchValue(int set, int boundary, int value);
  int UseStitchSet(int set);
  int GetUsedStitchSet() const { return m_UsedStitchSet; }
  int ActivateCurrentStitchValues();
  int DoSetStitchValueAfterProcessing(int boundary);
  void DoUpdateAreasForStitchValues(bool b);
  int SetDefaultStitch(int boundary);

  // ---- Calibration values ----
  unsigned char* GetPixelGain(int cam, int colour, int* n, bool bMSB);
  unsigned char* GetPixelOffset(int cam, int colour, int* n, bool bMSB);
  void SetPixelGain(int cam, int colour, int* n, bool bMSB, bool* pbUncalibrated);
  void SetPixelOffset(int cam, int colour, int* n, bool bMSB, bool* pbUncalibrated);
  static int SimulateGainCCD(int n, int i);
  static int SimulateGainCIS(int n, int i);
  static int SimulateOffsetCCD(int n, int i);
  static int SimulateOffsetCIS(int n, int i);
  void SetPixelShiftOffset(int v);
  int GetPixelShiftOffset() const { return m_OffsetShift; }

  void SetDefaultCSC(int cam);
  void SetCSC(eColorSpace space, int cam, const short m[3][3]);
  void SetCSC(eColorSpace space, const short m[3][3]);
  void GetCSC(eColorSpace space, int cam, short m[3][3]) const;
  bool HasUnityMatrix(eColorSpace space) const;

  void SetLinearity(int cam, int colour, const tLinearityPoints* p);
  void GetLinearity(int cam, int colour, tLinearityPoints* p) const;
  void CalculateLinearityRAM();
  void CalculateNeutralLinearityRAM();
  void SetGrayToneMatchMode(bool b);
  void ReSetGrayToneMatchMode();
  bool GetGrayToneMatchMode() const { return m_bGrayToneMatchMode; }
  void SetNrGrayToneMatchValues(int cam, int n);
  void GetNrGrayToneMatchValues(int cam, int* n) const;
  void SetGrayToneMatchValue(int point, int cam, int colour, eSide side, int value);
  void GetGrayToneMatchValue(int point, int cam, int colour, eSide side, int* value) const;

  void SetBlackWhiteRefValues(const int* black, const int* white);
  void GetBlackWhiteRefValues(int* black, int* white) const;
  void SetDummyPatchRef(int cam, eAreaType area, int colour, int value);
  int GetDummyPatchRef(int cam, eAreaType area, int colour) const;
  bool IsPatchCalibrated(eAreaType area);
  bool BasicPatchesCalibrated(bool* flags);
  void GetListOfAreas(int cam, eAreaType* list);
  void SetPatchBlackAreaDistance(int cam, eAreaType area, int value);
  int GetPatchBlackAreaDistance(int cam, eAreaType area) const;
  void SetKPlateIntensities(eSide side, tIntensities intensities);
  void GetKPlateIntensities(eSide side, tIntensities* intensities) const;
  int SetKPlatePosition(eSide side, int start, int length);
  void GetKPlatePosition(eSide side, int* start, int* length) const;
  void SetCCDBlackLevels(int cam, tIntensities levels);
  void GetCCDBlackLevels(int cam, tIntensities* levels) const;
  int SetCCDBlackPosition(int cam, int start, int length);
  void GetCCDBlackPosition(int cam, int* start, int* length) const;
  void SetCenterOffsetCalibration(int v);
  int GetCenterOffsetCalibration() const { return m_CenterOffsetCalibration_1200; }

  void SetCameraCoarseDelay(int cam, int value);
  void SetCameraFineDelay(int cam, int value);
  void GetCamDelay(int cam, int* coarse, int* fine) const;
  int GetResultingCamDelay(int cam, double* delay);
  int GetMaxCamDelayForCurrentMode();
  bool HasCameraDelay() const;
  void SetLineDelay(int cam, int colour, int value);
  void GetLineDelay(int cam, int colour, int* value) const;
  void SetMaxLineDelay(int v);
  int GetMaxLineDelay() const { return m_MaxLineDelay; }
  bool HasLineDelay() const { return m_MaxLineDelay != 0; }

  void SetBoundaryLiveAlignment(int boundary, double delay);
  double GetBoundaryLiveAlignment(int boundary) const;
  void ResetLiveAlignment();
  void SetBoundaryLiveStitch(int boundary, double value);
  int GetBoundaryLiveStitch(int boundary) const;
  int GetBoundaryLiveStitch(int boundary, int dpi) const;
  void ResetLiveStitch();
  void SetIgnoreLiveValues(bool b);
  bool GetIgnoreLiveValues() const { return m_bIgnoreLiveValues; }

  void SetSlopeLimit(int v);
  int GetSlopeLimit() const { return m_SlopeLimit; }
  void SetCenterOffset(int v);
  void SetSideOffset(eSide side, int v);
  int GetSideOffset(eSide side) const;
  void SetLGOType(eLGOType type) { m_LGOType = type; }
  eLGOType GetLGOType() const { return m_LGOType; }
  void SetScannerType(eScannerType type) { m_ScannerType = type; }
  void SetCenterLoad(bool b) { m_bCenterLoad = b; }

  // ---- Pixel insertion and removal ----
  void SetMissingGapPixels(int cam, const tPixelRangeSet& set);
  void GetMissingGapPixels(int cam, tPixelRangeSet* set) const;
  bool HasMissingGapPixels() const;
  void SetLocalXScalingFactors(int cam, int n, const tLocalFactor* f);
  void GetLocalXScalingFactors(int cam, int n, tLocalFactor* f);
  void GetNrLocalXScalingFactors(int cam, int* n) const;
  void SetNrLocalXScalingFactors(int, int) {}
  void InitLocalFactors(int cam);
  void SetXScal(double x);
  double GetXScal() const { return m_XScal; }
  void ApplyEHA(bool b);
  bool IsEHAApplied() const { return m_bEHA_Applied; }
  int GetROHMFactor() const;
  void RecalculateMissingAndAbundantPixels(int cam);
  void AddOneFactorArea(int cam, int start, int distance, double factor, double* leftover);
  static void CombineTwoList(const std::vector<tPixelRange>& gaps, std::vector<tPixelRange>& factors,
                             std::vector<tPixelRange>& combined);
  static void CopyList(const std::vector<tPixelRange>& source, std::vector<tPixelRange>& destination);
  static int GetTempNextFP(const std::vector<tPixelRange>& list, std::size_t position);
  static bool CloseTo(int a, int b) { return a - b >= -9 && a - b <= 9; }
  void GetPixelsToAdd(int cam, std::vector<tPixelRange>* list) const;
  void GetPixelsToRemove(int cam, std::vector<tPixelRange>* list) const;
  void PrintOneList(int cam, const char* name, const std::vector<tPixelRange>& list) const;
  void PrintLists(int cam) const;

  // Read access for the stages and tests.
  const tCamData& Camera(int cam) const;
  const tBoundaryValues& Boundary(int set, int boundary) const;

 private:
  tCamData& Cam(int cam);
  void CheckCamera(int cam) const;
  void CheckCamera(int cam, const char* message) const;
  static void CheckArea(eAreaType area);
  static void CheckColour(int colour, int count);
  void CheckBoundary(int boundary) const;
  static void CheckSide(eSide side);
  static void CheckRange(int value, int low, int high, const char* message);
  void CheckStitchSet(int set) const;
  tBoundaryValues& Used(int boundary) { return m_pStitchSets[m_UsedStitchSet][boundary]; }
  const tBoundaryValues& Used(int boundary) const { return m_pStitchSets[m_UsedStitchSet][boundary]; }
  int StitchShareAtStart(int boundary) const;
  int StitchShareAtEnd(int boundary) const;
  void SetPlane(std::vector<unsigned char>* planes, int cam, int colour, int* n, unsigned char neutral,
                const char* label, bool* pbUncalibrated);
  int SetPatchPosition(int cam, eAreaType area, int start, int length, const char* label);
  int LastCamera() const { return m_NrCam - 1; }
  void ComputeCumulatedLiveAlignment();

  int m_OrgScanWidth = -1;
  int m_AllowedScanWidth = -1;
  int m_PhysicalScanWidth = -1;
  int m_MinScanWidth = -1;
  int m_MaxDpiX = -1;
  int m_MinDpiX = -1;
  int m_MaxDpiY = -1;
  int m_MinDpiY = -1;
  int m_NrCam = -1;
  int m_OpticalResolution = -1;
  unsigned char m_Binning = 0xFF;
  std::vector<tCamData> m_pCamData;
  std::vector<std::vector<tBoundaryValues>> m_pStitchSets;
  int m_NrStitchSets = kNrStitchSets;
  int m_UsedStitchSet = 0;
  int m_MaxNrRandomStitchPixels = 0;
  bool m_bDoUpdateAreasForStitchValues = true;
  int m_BlackRef[kNrColors] = {0, 0, 0, 0};
  int m_WhiteRef[kNrColors] = {0xFF00, 0xFF00, 0xFF00, 0xFF00};
  int m_OffsetShift = 0;
  int m_SlopeLimit = 0;
  eModeSupport m_ModeSupport = eGrayAndColor;
  bool m_bGrayToneMatchMode = true;
  eColorsPerPixel m_ColorsPerPixel = eThreeColors;
  int m_LostPixels[2][NR_ENDS] = {};
  double m_XScal = 1.0;
  bool m_bEHA_Applied = true;
  int m_LeftoverCamera = -1;
  double m_Leftover = 0.0;
  int m_CenterOffset_1200 = 0;
  int m_CenterOffsetCalibration_1200 = 0;
  int m_OffsetAddition_1200[2] = {};
  int m_EffectiveOffsetAddition_1200[2] = {};
  bool m_bUnityMatrix[NR_COLOR_SPACES] = {true, true};
  bool m_bPatchCalibrated[NR_AREA_TYPES] = {true, false, false, false, false, false, false};
  bool m_bIgnoreLiveValues = false;
  eLGOType m_LGOType = eLGO_None;
  eScannerType m_ScannerType = eScannerTypeNone;
  bool m_bCenterLoad = true;
  int m_MaxLineDelay = 0;
};
