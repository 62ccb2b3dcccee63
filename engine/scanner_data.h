#pragma once

// CScannerData: everything the engine knows about one raw-line scanner: one CModeData
// per optical mode (an optical resolution with its binning), the mode that is applied,
// and the values that hold for the scanner as a whole (camera count, prescan resolution,
// camera delay per 100 mm, X and Y scaling, which reference patches exist, the model's
// filter parameters). The design-data reader and the emulated firmware commands fill it,
// applying each mode in turn and setting it through the applied-mode members; the set-up
// manager, the engine and the stages read it.
//
// Most members hand their arguments to the CModeData member of the same name, of the
// applied mode, of every mode or of the first mode. "Wrapped" members turn any error of
// the mode into a second engine error with their own text ("Caught ERROR in
// CScannerData::" + name); "plain" ones let the mode's error through.
//
// A refused call changes nothing: counts and indices are checked before anything is
// stored, and a scaling that cannot reach its allowed range is refused whole.

#include <memory>
#include <vector>

#include "access/models/model_types.h"
#include "engine/mode_data.h"

// What the scanner data tells its manager when something it depends on changed. The
// set-up manager implements it; tests count the notifications.
class IScannerDataListener {
 public:
  virtual ~IScannerDataListener() = default;
  virtual void Notify(eNotification what) = 0;
};

class CScannerData {
 public:
  // Construction without a listener raises "CScannerData::CScannerData(void) not to be
  // called".
  CScannerData();
  explicit CScannerData(IScannerDataListener* pManager);
  ~CScannerData() { DeleteAll(); }
  CScannerData(const CScannerData&) = delete;
  CScannerData& operator=(const CScannerData&) = delete;
  void DeleteAll();

  // ---- Modes ----
  void SetNrModes(int count);  // 1 to kMaxNrModes, once in the object's life
  bool AddMode(int index, int dpi, unsigned char binning);
  int GetNrModes() const { return m_NrModes; }
  int GetModeByIndex(int index);
  bool HasMode(int dpi);
  bool FindRelatedMode(int ReqDpi, int* pRelatedMode, int* pRelatedModeIndex);
  bool ApplyMode(int dpi);
  bool ApplyModeByIndex(int index);
  int GetAppliedMode();
  int GetAppliedModeIndex() const { return m_AppliedModeIndex; }
  int GetRealOpticalResolution();
  int GetMaxOpticalResolution();
  int GetMinOpticalResolution();
  int GetNextHigherMode(int dpi);
  int GetBinning(int dpi);
  int SetDefaults(int modeIndex, eDataType type);

  // ---- Cameras and per-camera maxima ----
  void SetNrCam(int count);  // 1 to kMaxNrCameras
  int GetNrCam() const { return m_NrCam; }
  int GetMaxNrPixels(int camera);
  int GetMaxTotalPixels();
  int GetCamDelay(int iCamNr, int ReqDpiY, int* pChosenRes, double* pDelay);
  void GetMaxCamDelayForThisCamera(int camera, int* pMax);
  void GetMaxLineDelay(int camera, int colour, int* pMax);
  void GetMaxLineDelay(int camera, int* pMax);

  // ---- Scanner-wide values ----
  void SetPrescanDpi(int dpi) { m_PrescanDpi = dpi; }
  int GetPrescanDpi() const { return m_PrescanDpi; }
  void SetCameraDelay_100mm(unsigned int v) { m_CameraDelay_100mm = v; }
  unsigned int GetCameraDelay_100mm() const { return m_CameraDelay_100mm; }
  void SetCalibratePreLinesPatches(bool b) { m_bCalibratePreLinesPatches = b; }
  bool GetCalibratePreLinesPatches() const { return m_bCalibratePreLinesPatches; }
  void SetPatchAvailable(eAreaType area, bool available);
  bool GetPatchAvailable(eAreaType area) const;
  void SetPatchPreLinesDistance(int distance);
  int GetPatchPreLinesDistance() const { return m_PatchPreLinesDistance; }
  void SetFilterPars(const tFilterPars* pars) { m_FilterPars = *pars; }
  void GetFilterPars(tFilterPars* pars) const { *pars = m_FilterPars; }
  void Notify(eNotification n);

  // ---- Applied mode: pixel counts ----
  int GetNrRealPixels(int cam);
  int GetNrPixels(int cam, eAreaType area);
  int GetTotalNrPixels(eAreaType area);
  int GetTotalNrPixelsAllAreas();
  int GetTotalNrPixelsNonImage();
  int GetNrDummyStartPixels(int cam);
  int GetNrTotalPixels(int cam);
  int GetSumOfTotalPixels();
  int GetMaxNrRandomStitchPixels();
  int GetTotalNrPhysicalPixels();

  // ---- Applied mode: areas and layout ----
  void GetPhysicalArea(int cam, eAreaType area, int* start, int* end);
  void GetOrgPhysicalArea(int cam, eAreaType area, int* start, int* end);
  void GetLogicalArea(int cam, eAreaType area, int* start, int* end);
  void GetOrgLogicalArea(int cam, eAreaType area, int* start, int* end);
  void SetAreaLayout(int cam, eAreaType area, int startPhys, int lenPhys, int startLog, int lenLog);
  void ClearAreaLayout(int cam, eAreaType area);
  void GetListOfAreas(int cam, eAreaType* list);
  void SetCameraLayout(int cam, int dummyStart, int real, int dummyEnd, int total);
  void GetCameraLayout(int cam, int* dummyStart, int* real, int* dummyEnd, int* total);
  void SetNrSegments(int cam, int n);
  int GetNrSegments(int cam);
  void SetSegmentLayout(int cam, eScanMode mode, int segment, int sgTotal, int ref, int dummyStart, int image,
                        int dummyEnd);
  void GetSegmentLayout(int cam, eScanMode mode, int segment, int* sgTotal, int* ref, int* dummyStart, int* image,
                        int* dummyEnd);
  void SetLostPixels(eScanMode mode, eEnds end, int n);
  int GetLostPixels(eScanMode mode, eEnds end);
  int SetShielding(bool bCorrect);
  void DoUpdateAreasForStitchValues(bool b);
  void SetStitchLimits(int cam, int left, int right);
  void GetStitchLimits(int cam, int* left, int* right);

  // ---- Applied mode: missing and inserted pixels ----
  void GetMissingGapPixels(int cam, tPixelRangeSet* set);
  void SetMissingGapPixels(int cam, tPixelRangeSet set);
  bool HasMissingGapPixels();
  void GetPixelsToAdd(int cam, std::vector<tPixelRange>* list);
  void GetPixelsToRemove(int cam, std::vector<tPixelRange>* list);

  // ---- Applied mode: resolution and widths ----
  int GetOpticalResolution();
  int GetOrgScanWidth();
  void SetOrgScanWidth(int v);
  int GetAllowedScanWidth();
  void SetAllowedScanWidth(int v);
  int GetPhysicalWidth();
  void SetPhysicalWidth(int v);
  int GetMinScanWidth();
  void SetMinScanWidth(int v);
  int GetMaxDpiX();
  void SetMaxDpiX(int v);
  int GetMinDpiX();
  void SetMinDpiX(int v);
  int GetMaxDpiY();
  void SetMaxDpiY(int v);
  int GetMinDpiY();
  void SetMinDpiY(int v);
  void SetColorsPerPixel(eColorsPerPixel colors);
  void SetModeSupport(eModeSupport support);
  eModeSupport GetModeSupport();

  // ---- Applied mode: delays ----
  bool HasCameraDelay();
  int GetMaxCamDelayForCurrentMode();
  void SetCameraCoarseDelay(int cam, int value);
  void SetCameraFineDelay(int cam, int value);
  void GetLineDelay(int cam, int colour, int* value);
  void SetLineDelay(int cam, int colour, int value);
  void SetMaxLineDelay(int v);
  int GetMaxLineDelay();
  bool HasLineDelay();
  int GetResultingCamDelay(int cam, double* delay);
  void GetCamDelay(int cam, int* coarse, int* fine);

  // ---- Applied mode: radiometric values ----
  void GetBlackWhiteRefValues(int* black, int* white);
  void SetBlackWhiteRefValues(const int* black, const int* white);
  void SetPixelShiftOffset(int v);
  int GetPixelShiftOffset();
  unsigned char* GetPixelGain(int cam, int colour, int* n, bool bMSB);
  void SetPixelGain(int cam, int colour, int* n, bool bMSB, bool* pbUncalibrated);
  unsigned char* GetPixelOffset(int cam, int colour, int* n, bool bMSB);
  void SetPixelOffset(int cam, int colour, int* n, bool bMSB, bool* pbUncalibrated);
  void GetLinearity(int cam, int colour, tLinearityPoints* p);
  void GetCSC(eColorSpace space, int cam, short m[3][3]);
  void SetCSC(eColorSpace space, int cam, const short m[3][3]);
  void SetCSC(eColorSpace space, const short m[3][3]);
  bool HasUnityMatrix(eColorSpace space);
  void SetSlopeLimit(int v);
  int GetSlopeLimit();
  void SetGrayToneMatchMode(bool b);
  bool GetGrayToneMatchMode();

  // ---- Applied mode: patches ----
  int GetDummyPatchRef(int cam, eAreaType area, int colour);
  void SetDummyPatchRef(int cam, eAreaType area, int colour, int value);
  int GetCenterOffsetCalibration();
  void SetCenterOffsetCalibration(int v);
  bool IsPatchCalibrated(eAreaType area);
  bool BasicPatchesCalibrated();
  int GetBlackAreaDistance(int cam, eAreaType area);
  void SetBlackAreaDistance(int cam, eAreaType area, int value);
  void SetKPlateIntensities(eSide side, tIntensities intensities);
  void GetKPlateIntensities(eSide side, tIntensities* intensities);
  int SetKPlatePosition(eSide side, int start, int length);
  void GetKPlatePosition(eSide side, int* start, int* length);
  int SetCCDBlackPosition(int cam, int start, int length);
  void GetCCDBlackPosition(int cam, int* start, int* length);
  void SetCCDBlackLevels(int cam, tIntensities levels);
  void GetCCDBlackLevels(int cam, tIntensities* levels);

  // ---- Applied mode: gray-tone matching and local X scaling ----
  void SetNrGrayToneMatchValues(int cam, int n);
  void GetNrGrayToneMatchValues(int cam, int* n);
  void SetGrayToneMatchValue(int point, int cam, int colour, eSide side, int value);
  void GetGrayToneMatchValue(int point, int cam, int colour, eSide side, int* value);
  void SetNrLocalXScalingFactors(int cam, int n);
  void GetNrLocalXScalingFactors(int cam, int* n);
  void SetLocalXScalingFactors(int cam, int n, const tLocalFactor* f);
  void GetLocalXScalingFactors(int cam, int n, tLocalFactor* f);
  int GetROHMFactor();

  // ---- Applied mode, plain ----
  int GetUsedStitchSet();
  int GetSideOffset(eSide side);
  eLGOType GetLGOType();
  void SetBoundaryLiveAlignment(int boundary, double delay);
  double GetBoundaryLiveAlignment(int boundary);
  void ResetLiveAlignment();
  void SetBoundaryLiveStitch(int boundary, double value);
  int GetBoundaryLiveStitch(int boundary);
  int GetBoundaryLiveStitch(int boundary, int dpi);
  void ResetLiveStitch();

  // ---- Every mode / first mode ----
  void ApplyEHA(bool b);
  bool IsEHAApplied();
  void SetCenterOffset(int v);
  void SetSideOffset(eSide side, int v);
  void SetIgnoreLiveValues(bool b);
  bool GetIgnoreLiveValues();
  void SetLGOType(eLGOType type);
  void SetScannerType(eScannerType type);
  void SetCenterLoad(bool b);

  // ---- Scaling, stitch sets and scanner-wide switches ----
  void SetXScalCalib(int value);
  void SetXScalGUI(int value);
  int GetXScalCalib() const { return m_XScalCalibOrg; }
  int GetXScalGUI() const { return m_XScalGUIOrg; }
  double GetXScal() const { return m_XScal; }
  void CalcAndSetXScal();
  void SetYScalCalib(int value);
  void SetYScalGUI(int value);
  // Refuses a minimum above the maximum and a range the scaling cannot reach ("Y scaling
  // range cannot be reached"), changing nothing.
  void SetAllowedYScalRange(int min, int max);
  int GetYScalCalib() const { return m_YScalCalibOrg; }
  int GetYScalGUI() const { return m_YScalGUIOrg; }
  int GetYScal() const { return m_YScal; }
  void CalcYScal();
  void SetDpiModeYScalCalib(int dpiMode, int value);
  int GetDpiModeYScalCalib(int dpiMode) const;
  void SetDpiModeDependentYScalingSupport(bool b);
  bool GetDpiModeDependentYScalingSupport() const { return m_DpiModeDependentYScalingSupport; }
  void SetCameraBoundaryStitchValue(int set, int boundary, int value);
  void SetCameraBoundaryHiddenStitchValue(int set, int boundary, int value);
  void GetCameraBoundaryStitchValue(int set, int boundary, int* value);
  int UseStitchSet(int set);
  int ActivateCurrentStitchValues();
  bool ExtThicknessSupport(bool b);
  bool ExtThicknessSupport() const { return m_bExtThicknessSupport; }
  bool DisableGrayPatches(bool b) { return m_bDisableGrayPatches = b; }
  bool DisableGrayPatches() const { return m_bDisableGrayPatches; }
  bool IsCISScanner();
  bool IsCCDScanner();

  // The mode record at an index, for the stages and tests.
  const CModeData& Mode(int index) const;

  static constexpr int kMaxNrModes = 20;  // the inquiry page holds twenty resolutions

 private:
  CModeData& Applied();
  CModeData& First();
  void StepYScal();

  int m_NrCam = 0;
  int m_NrModes = 0;
  int m_AppliedModeIndex = -1;
  unsigned int m_CameraDelay_100mm = 0;
  bool m_bCalibratePreLinesPatches = false;
  IScannerDataListener* m_pManager = nullptr;
  std::unique_ptr<CModeData[]> m_pModes;
  int m_PrescanDpi = 0;
  int m_XScalCalibOrg = 0;
  int m_YScalCalibOrg = 0;
  int m_DpiModeYScalCalib[3] = {0, 0, 0};
  int m_XScalGUIOrg = 0;
  int m_YScalGUIOrg = 0;
  int m_YScalMin = -10000;
  int m_YScalMax = 10000;
  double m_XScal = 0.0;
  int m_YScal = 0;
  bool m_bPatchAvailable[NR_AREA_TYPES] = {false, true, false, true, false, false, false};
  int m_PatchPreLinesDistance = 0;
  bool m_DpiModeDependentYScalingSupport = false;
  bool m_bDisableGrayPatches = false;
  bool m_bExtThicknessSupport = false;
  tFilterPars m_FilterPars{};
};
