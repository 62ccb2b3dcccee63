#pragma once

// The PC-aided basic calibration of the main brand's scanners: one object per task run
// holds the state, buffers and reference levels every step shares, and every step is a
// member. The sequence (Thread_DoBasicCalibration) enters test mode and, per CIS mode,
// calibrates light current and level, gain and offset (in the firmware, estimated,
// stepwise or live), the K-plate and the CIS start/stop positions, then the light
// profiles, written into the scanner camera by camera.
//
// One thread runs the steps of one object; Abort may come from another thread and only
// sets flags (atomics) that the steps poll, and forwards the stop to the engine at work.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calibration/basic/basic_calibration_engines.h"
#include "calibration/basic/basic_calibration_results.h"
#include "calibration/basic/basic_calibration_settings.h"
#include "calibration/basic/first_line_calibration.h"
#include "calibration/basic/lens_correction.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/colour_science.h"
#include "calibration/toolkit/orm_bar_code.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_scan.h"
#include "calibration/toolkit/sheet_layout.h"
#include "runtime/clock.h"
#include "runtime/port_memory.h"

class CCISStartStopCalibration;
class CContScan;

// Colours of the light-profile steps; 3 is not used by the object but names as gray.
enum _eColor : int { eColorRed = 0, eColorGreen = 1, eColorBlue = 2, eColorGray = 4 };

enum enumPROGRAM : int { ePROGRAM_Default = 0 };

// What the sheet identification found; it only ever yields 0 or 2.
enum PCABC_SheetType : std::int32_t {
  ORM_CALIBRATION_SHEET_UNDEFINED = 0,
  ORM_CALIBRATION_SHEET_WHITE = 1,
  ORM_CALIBRATION_SHEET_2001 = 2,
  ORM_CALIBRATION_SHEET_MANUAL = 3,
};

// The four profile kinds of one colour: 0 white reference, 1 white background (or the
// low bytes of 16-bit white gains), 2 black reference, 3 low bytes of 16-bit offsets.
struct PCABC_LightProfiles {
  std::vector<std::uint8_t> m_Kind[4];
};

// The record the thread bodies take. The task builds it with running true, failed step 0
// and program 3.
struct tPCABC_ThreadRecord {
  class CPCAidedBasicCalibration* m_pObject = nullptr;
  std::atomic<bool> m_bRunning{true};
  // 3 analogue or illumination step, 4 black/white area, 5 background, 6 profile saving,
  // 7 profile restore, 8 adjust and stitch, 9 saving to flash, 10 CIS start/stop.
  int m_iFailedStep = 0;
  // 1: only remove the old light-profile files. The sheet identification's thread body
  // returns the sheet type here.
  int m_iProgram = 3;
  int m_iResult = 0;
};

// A block from orm_malloc (the host's allocation hook), released with orm_free.
template <typename T>
class COrmBlock {
 public:
  COrmBlock() = default;
  ~COrmBlock() { Reset(); }
  COrmBlock(const COrmBlock&) = delete;
  COrmBlock& operator=(const COrmBlock&) = delete;
  // `count` elements, every byte set to `fill`; the caller has bounded the count.
  void Allocate(std::size_t count, unsigned char fill);
  void Reset();
  T* get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  std::size_t size() const { return m_n; }
  T& operator[](std::size_t i) const { return m_p[i]; }

 private:
  T* m_p = nullptr;
  std::size_t m_n = 0;
};

class CPCAidedBasicCalibration {
 public:
  // Results beyond the calibration errors.
  static constexpr int kWrongBufferState = -11;
  static constexpr int kNoCameraPixels = 9729;  // 0x2601
  static constexpr int kFirmwareCalibrationFailed = 0x9130;
  static constexpr int kModes = 4;  // rows of the per-mode tables
  static constexpr int kCameras = 8;
  static constexpr int kPatchBufferMax = 288;
  // The firmware calibration's status poll ends after this long on the object's clock
  // (the scanner normally finishes within minutes).
  static constexpr std::int64_t kFirmwareCalibrationLimitMs = 10 * 60 * 1000;
  std::int64_t m_iFirmwareCalibrationLimitMs = kFirmwareCalibrationLimitMs;
  // The area-scan picture buffer: its size comes from the scanner's counts and buffer
  // size, so it is worked out in 64 bits and refused (-11) above the picture limit.
  static constexpr std::int64_t kMaxScanPictureBytes = kMaxPictureBytes;

  CPCAidedBasicCalibration(CScanner* scanner, enumPROGRAM program,
                           basic_calibration::IBasicCalibrationEngines& engines = basic_calibration::DefaultEngines(),
                           QX::IClock& clock = QX::SystemClock());
  ~CPCAidedBasicCalibration();
  CPCAidedBasicCalibration(const CPCAidedBasicCalibration&) = delete;
  CPCAidedBasicCalibration& operator=(const CPCAidedBasicCalibration&) = delete;

  // ---- Object (buffers, scan set-up, test mode, abort, helpers) ----
  void ResetBuffers();
  void RemoveProfiles() { ResetBuffers(); }
  int SetUpBuffers(ScanModeType mode);
  int SetUpScan(double x, double y, double width, double height, ScanModeType mode, int resolution);
  int InitTest();
  // The window parameter of an area scan (SET WINDOW byte 68).
  static int WindowParameter(bool colourScanner, int hardwareType, int generation, int scanWindowParameter,
                             bool whiteBlackArea, ScanModeType mode, bool flatBed);
  void Abort();
  void CalibrationFailed() { m_bCalibrationFailed = true; }
  bool HasCalibrationFailed(int result) const {
    return m_bCalibrationFailed || result != 0 || m_iLastResult != 0;
  }
  bool SupportPCAidedBasicCalibration();
  bool SupportOldBasicCalibration();
  bool Support_Live_Gain_Offset_Calibration();
  int GetCameraIndex(int pixel, int& camera);
  void SetByteColumn(CPicture& picture, int column, std::uint8_t value);
  static void GetPrePostIndex(int& pre, int& post, int step, int offset, int low, int high, int gap, int centre,
                              int count);
  void MakeDefaultBackgroundProfiles();
  int ScanBackGround();
  void SetDefaultValues();
  // The standard sheet's levels and bar-code references, for a run without a sheet read.
  void UseDefaultCalibrationParameterValues();

  // ---- Services ----
  bool SetUICallback(void (*callback)(const char*));
  void ShowTheText(const char* text);
  int StopBasicCalibration();
  int SaveValuesToFlash(const char* text);
  int ExitTest();

  // ---- Calibration-sheet identification ----
  // Results of the identification besides the calibration errors.
  static constexpr int kSheetNoPaper = 0x3A00;
  static constexpr int kSheetNoPicture = -11;
  static constexpr int kSheetNoCameraPixels = -12;
  // The bar field: 20 rows by 40 columns of cells.
  static constexpr int kFieldRows = 20;
  static constexpr int kFieldColumns = 40;
  // Sets the type to 2 once the picture passed its checks; the caller initialises it.
  int IdentifySheet(PCABC_SheetType& type);
  int IdentifySheet_New(PCABC_SheetType& type);
  bool FindStartOfBlackArea();
  // Always true.
  bool DetermineGrayPivot();
  // The generation is not used.
  bool NTSCToNativeRGB(int generation, TypefRGB* colour);
  // xs and ys hold four corners: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
  bool FindBarLinesCorner(int x, int y, int level, int* xs, int* ys);
  // The decoder's ReadData after every cell was measured.
  bool ReadBarLines(const int* xs, const int* ys);

  // ---- Sequence and thread bodies ----
  static int Thread_DoBasicCalibration(void* record);
  // The sheet type goes to the record's m_iProgram; a failure stops the scanner's basic
  // calibration and names step 2.
  static int Thread_IdentifyCalibrationSheet(void* record);
  static int Thread_Adjust(void* record);
  static int Thread_SaveCalibrationValuesToFLASH(void* record);
  static int Thread_RestoreAllProfilesToScanner(void* record);
  int DoInternalBasicCalibration();
  int StartInternalBasicCalibration(bool referenceOnly);

  // ---- Analogue and illumination steps ----
  int DoLightCurrentCalibration();
  int DoLightLevelCalibration();
  int Live_Gain_Offset_Calibration();
  int Detect_K_Plate();
  int CheckBlackPatches(CPicture& picture);
  int ReadAndCheckPatchValues();
  int WritePatchValues();
  void LogGainOffset();
  int ReadGainOffset();
  // Passes of the live gain/offset loop, and its scan modes in order.
  int LivePasses() const;
  std::vector<ScanModeType> LiveModes();
  // The patch-value buffer's length for `cameras`: min(cameras x 36, 288), 0 for none.
  static int PatchBufferLength(int cameras);
  // The white, black and second white value (word / 256) of camera c and colour k (0..3)
  // in a patch-value buffer of `length` bytes; false when they lie outside it.
  static bool PatchValue(const std::uint8_t* buffer, int length, int cameras, int section, int camera, int colour,
                         double& value);
  // A patch-value buffer of `length` bytes into the result record's slot of the current
  // mode and the start/stop engine's record, with the patch checks of the colours used.
  void ApplyPatchValues(const std::uint8_t* row, int length, int cameras, bool colour);

  // ---- Light profiles in the scanner ----
  int InitializeProfiles();
  int ReadProfileFromScanner(int kind, _eColor colour, std::uint8_t* data);
  int ReadAllProfilesFromScanner();
  int WriteProfileToScanner(int kind, _eColor colour, std::uint8_t* data);
  int RestoreAllProfilesToScanner();
  int RestoreAllProfilesToScanner_Impl();
  void ReadAllProfilesFromDisk(const char* folder, int index);
  void Save_LPF(const char* name, CPicture* picture);
  static bool IsSaturatedLPF(const std::uint8_t* profile, int count, int limit);
  int Test2();
  // Colour code sent to the scanner and written into files: Red 0, Green 1, Blue 2, Gray 3.
  static int ColourCode(int colour);
  // The pixel indices of a simulated bad-pixel list (decimal numbers separated by any
  // non-digit) below `total`; longer numbers and indices at or past it are ignored.
  static std::vector<int> ParseBadPixelList(const std::string& text, int total);

  // ---- Filters and checks ----
  void MedianFilterProfil(std::uint8_t* profile, int threshold, int width);
  // The median filter over elements s .. e (absolute) of a camera ending before `end`,
  // whose window s - half .. e + half lies inside it; the number of elements changed.
  static int MedianFilterRange(std::uint8_t* profile, int s, int e, int half, int end, int threshold);
  bool LookForReducedIntensity(std::uint8_t* profile);
  // The check over elements first .. end - 1 (absolute) of camera c.
  bool ReducedIntensityRange(const std::uint8_t* profile, int c, int first, int end);
  void Sorrel_Modify_SpecialAreas(std::uint8_t* profile);
  // Sets the elements of each range [first, end) inside 0 .. n - 1 to the mean of all n.
  static void SetRangesToMean(std::uint8_t* profile, int n, const long long (*ranges)[2], int count);
  void SetLowPassFiltration(bool on, int width);
  void LowPassFilterBuffer(bool colour, int channel, std::uint8_t* out, const std::int32_t* in, int count,
                           int lines);
  void LowPassFilterBuffer(bool colour, int channel, double* out, const std::int32_t* in, int count, int lines);
  static bool IsValidLightProfile(const std::uint8_t* profile, int n);
  // Where camera c's elements start in a profile that lies camera after camera.
  int CameraStart(int camera) const;

  // ---- Light-profile calculation and cleaning ----
  // A profile holds m_iAreaBufferLength elements (three times that for colour); the
  // caller owns it.
  // The strip of one area, `centre` inches down the sheet, scanned or loaded.
  int ScanLightProfileArea(CPicture& picture, const char* name, bool white, ScanModeType mode, double centre);
  int CalcLightProfile(CPicture& picture, std::int32_t* profile, int& lines);
  int AddSimulatedBadPixels(CPicture& picture);
  int WhiteLightProfileScanRemoveScratches(CPicture& picture, std::uint8_t width);
  int BlackLightProfileScanRemoveScratches(CPicture& picture);
  int LightProfileRemoveColoredStribes(CPicture& picture, std::int32_t* profile, int& lines);
  int LightProfileAddMissingValues(CPicture& picture, std::int32_t* profile, int& lines);
  int LightProfileRemoveLevelStribes(CPicture& picture, std::int32_t* profile, int& scale);
  // The white and black references from one scan of each sheet patch, cleaned: method 1
  // with coloured- and level-stripe removal, method 2 without.
  int ScanAndCalcLightProfilesMethod1() { return ScanAndCalcLightProfiles(1); }
  int ScanAndCalcLightProfilesMethod2() { return ScanAndCalcLightProfiles(2); }
  int ScanAndCalcLightProfiles(int method);
  // Adds `lines` rows of `rowBytes` bytes at `data` into `sums`, dust specks on each
  // camera's sub-segments replaced by their neighbours (the layout is read once).
  void DustReduction_AddBuffer(std::int32_t* sums, const std::uint8_t* data, int lines, int rowBytes, bool colour);
  // The walk over one row: cameras of `cameraPixels`, `perCamera` sub-segment entries each
  // (none: a plain sum); nothing outside a camera's bytes or the row is read.
  static void DustReduceRow(std::int32_t* sums, const std::uint8_t* row, int rowBytes, int b, const int* cameraPixels,
                            int cameras, const std::uint16_t* layout, int perCamera, int span, double limit);
  // The same walk over `lines` rows lying one after another, column block by column block
  // down all of them.
  static void DustReduceRows(std::int32_t* sums, const std::uint8_t* data, int lines, int rowBytes, int b,
                             const int* cameraPixels, int cameras, const std::uint16_t* layout, int perCamera,
                             int span, double limit);
  // The next numbered debug picture under m_szProgramPath, and m_Pic under a path.
  void SaveAsTiff(CPicture& picture, const char* name);
  void SaveAsTiff(const char* path);
  bool LoadAsTiff(CPicture& picture, const char* name, ScanModeType mode, int resolution);
  bool LineIsBlack(const std::uint8_t* line);
  // The offset, white and background profiles from the area sums, into the scanner.
  int SaveBuffersAsLightProfiles();
  // ---- Black and white area reading ----
  // Reads the started area scan (white sums, black edge, skip, black sums), then stops it.
  int Read_BW_Area();
  int Read_BW_Area_BigBuffer();
  // Reads with no data end after this long on the object's clock (993).
  static constexpr std::int64_t kNoDataLimitMs = 60 * 1000;
  std::int64_t m_iNoDataLimitMs = kNoDataLimitMs;
  // ---- Black and white area scan, building blocks ----
  // A negative method in the settings chosen for the scanner, with its warning count and
  // limits; false (nothing written) when the settings name a method or the scanner has
  // no automatic choice.
  static bool ChooseLightProfileMethod(bool harloOrNewer, bool cis, int family, tBasicCalibrationSettings& settings);
  // The windows of a pass, in inches down the sheet.
  struct AreaWindows {
    bool blackStrip = false;
    double mainTop = 0, mainHeight = 0, stripTop = 0, stripHeight = 0;
  };
  static AreaWindows BlackWhiteAreaWindows(const CSheetLayout& layout, bool blackWithoutLight, int resolution);
  // A later pass's white sums rescaled to the first pass's count, kept where larger;
  // false, nothing merged, for a pass without lines.
  static bool MergeWhitePass(std::int32_t* merged, const std::int32_t* sums, std::size_t n, int referenceCount,
                             int count);
  // The black and white area scan of a CIS mode (m_iAreaScanPasses passes merged), and
  // one pass: a light-profile method or the classic colour and gray reading.
  int ScanBlackWhiteArea();
  int ScanBlackWhiteArea_Impl();
  // One byte column of `rows` rows `stride` bytes apart, cleaned in place: the white form
  // keeps the best band of `width` levels (0 elsewhere), the black form the best band of
  // five low levels below `top` (255 elsewhere). True when the whole column was removed.
  static bool RemoveWhiteScratchesColumn(std::uint8_t* column, int rows, std::int64_t stride, int width);
  static bool RemoveBlackScratchesColumn(std::uint8_t* column, int rows, std::int64_t stride, int top);

  // ---- Files on disk ----
  static void MakeProfileFileName(const char* prefix, int kind, int colour, char* out, int mode);
  void SaveProfilesToDisk(const std::uint8_t* profile, int length, int kind, int colour, const char* prefix,
                          int mode);
  void ReadProfilesFromDisk(std::uint8_t* buffer, int length, int kind, int colour, const char* prefix, int mode);
  void RemoveOld_LPF_Files();
  static const char* ColourName(int colour);

  // ---- Lens correction and the carriage first-line calibration ----
  // Creates the test object on first need; true when one exists.
  bool EnableLensCorrection();
  void DisableLensCorrection() { m_pLensCorrection.reset(); }
  // Always 0: what happened shows in m_bLensCorrectionScanned and the test's m_bResult.
  int DoLensCorrection();
  int DoLensCorrection_Scan();
  void CalibrateZ4CarriagePosition();
  // The carriage return polls the paper status while it reads "loading" (32) at most
  // this long on the object's clock.
  static constexpr std::int64_t kCarriageLoadingLimitMs = 90 * 1000;
  std::unique_ptr<CLensCorrection> m_pLensCorrection;
  std::unique_ptr<CZ4CalibrateFirstLine> m_pFirstLineCalibration;

  // ---- Fields ----
  std::unique_ptr<CCISStartStopCalibration> m_pStartStopCalibration;
  CResults_BasicCalibration* m_pResults = nullptr;
  // The automatic light-profile method choice writes into it.
  tBasicCalibrationSettings* m_pSettings = nullptr;
  CScanner* m_ptrScanner = nullptr;

  PCABC_LightProfiles m_LightProfiles[4];
  char m_szProgramPath[512] = {};
  bool m_bReducedIntensityCamera[kCameras] = {};
  bool m_bReducedIntensityMode[kModes][kCameras] = {};
  std::uint8_t m_ucReducedIntensityLevel[kModes][kCameras] = {};
  std::uint8_t m_ucSimulatedBadPixelValue[4] = {};
  int m_iCameraPhysicalPixels[kCameras] = {};
  std::string m_sSimulatedBadPixels[4];

  double m_dStartStopLimits[6] = {50, 255, 50, 255, 0, 255};
  double m_dWhiteLevel[4] = {219, 218, 208, 218};
  double m_dBlackLevel[4] = {8, 8, 8, 8};
  double m_dWhiteTarget[3] = {};
  double m_dBlackTarget[3] = {};
  double m_dWhiteLevelSheet[3] = {};
  double m_dBlackLevelSheet[3] = {};

  CPicture m_Pic;
  CSheetLayout m_SheetLayout;
  int m_iLastResult = 0;
  COrmBarCode m_BarCode;
  int m_iSheetType = 0;

  bool m_bSimulatedBadPixels = false;
  bool m_bSaveLightProfileFiles = true;
  bool m_bQuietLog = false;
  bool m_bLensCorrectionScanned = false;
  bool m_bSaveErrorPictures = false;
  bool m_bSoftwareGainOffsetUsed = false;
  bool m_bMultiModeFirmware = false;
  bool m_bMultiModeCIS = false;
  bool m_bReducedIntensityFound = false;
  bool m_bStartStopOption = false;
  std::atomic<bool> m_bAbortRequested{false};
  std::atomic<bool> m_bCalibrationFailed{false};
  bool m_bReducedIntensityCheck = true;
  bool m_bReducedIntensityDontFail = true;
  bool m_bMedianFilterProfile = false;
  bool m_bCISLightLevel_StdDev_Use = true;
  bool m_bSaturationCheckDisabled = false;
  bool m_bProfilesInScanner = false;
  bool m_bSheetOption1 = true;
  bool m_bSheetOption2 = false;
  bool m_bScanBlackWithoutLight = false;
  bool m_bLensCorrection = false;
  bool m_bBlackBackground = false;
  bool m_bSheetState[5] = {false, false, true, true, false};

  int m_iModeIndex = 0;
  int m_iMedianFilterThreshold = 5;
  int m_iMedianFilterWindow = 51;
  int m_iCISLightLevel_StdDevLimit_Count = 100;
  int m_iDustSpan = 6;
  double m_dDustLimit = 0.5;
  double m_dReducedIntensityCheck_Limit = 6.0;
  double m_dCISLightLevel_StdDevLimit = 0.2;
  double m_dFirstLineOverride = -1001.0;
  double m_dBlackPatchLimit = 50.0;
  double m_dBlackAreaStart = 0.0;

  // Area buffers (L = m_iAreaBufferLength elements, colour ones 3 L).
  COrmBlock<std::uint8_t> m_pucProfileBuffer;
  COrmBlock<std::uint8_t> m_pucProfileLowBuffer;
  COrmBlock<std::int32_t> BlackAreaBuffer_RGB;
  COrmBlock<std::int32_t> WhiteAreaBuffer_RGB;
  COrmBlock<std::int32_t> BlackAreaBuffer_GRAY;
  COrmBlock<std::int32_t> WhiteAreaBuffer_GRAY;
  COrmBlock<std::int32_t> BackGroundBuffer_RGB;
  COrmBlock<std::int32_t> BackGround_GRAY;
  COrmBlock<double> m_pWork[12];
  COrmBlock<double> m_pExtra[3];

  char m_szTimeStamp[33] = {};
  char m_szFailureText[1000] = {};
  char m_szMessage[300] = {};
  std::uint8_t m_ucColorMatrix[3][18] = {};
  std::uint8_t m_ucSavedColorMatrices[54] = {};
  std::uint8_t m_ucPatchValues[kModes][kPatchBufferMax] = {};
  short m_sGain[32] = {};
  short m_sOffset[32] = {};
  int m_iCameraPixels[kCameras] = {};
  double m_dOffsetFactor[4] = {};
  char m_szProgramVersion[100] = {};
  char m_szProgramBuild[100] = {};
  void (*m_pfnUICallback)(const char*) = nullptr;
  int m_iScanWindowSelect = 0;
  std::vector<std::uint16_t> m_SubsegmentLayout;

  const char* m_sTextSaveValues = "Save Values to FLASH";
  const char* m_sTextScanArea = "Scan Black White Area";
  const char* m_sTextGainOffset = "Gain/Offset";
  const char* m_sTextBWReceived = "BW Received";
  const char* m_sTextScanLine = "ScanLine";
  const char* m_sTextStoreProfiles = "Store Light Profiles";
  const char* m_sTextRestoreMatrix = "Restore Color Matrix";
  const char* m_sTextDone = "Done";
  const char* m_sTextReadProfiles = "Read Profiles From Scanner";

  bool m_bSoftwareGainOffset = true;
  bool m_bPageC6Flag = false;
  bool m_bBlackReferenceProfile = false;
  bool m_bLowPassFiltration = false;
  bool m_bRestoringProfiles = false;
  bool m_bWhiteBlackArea = true;
  bool m_bKeepAreaBuffers = false;
  std::uint8_t m_ucBWWindowParameter = 0;
  std::uint8_t m_iGrayPivot = 0;
  int m_iAreaScanPasses = 1;
  int m_iLowPassFiltrationWidth = 1;
  int m_iCountLine_Black_RGB = 0, m_iCountLine_White_RGB = 0;
  int m_iCountLine_Black_GRAY = 0, m_iCountLine_White_GRAY = 0;
  int m_iCountLine_Background_RGB = 0, m_iCountLine_Background_GRAY = 0;
  int m_iSubsegmentCount = -1;
  int m_iScanWindowParameter = 100;
  int m_iCurrentCameraLength = 0;
  int m_iAreaBufferLength = 0;
  int m_iTotalPixels = 0;
  double m_dBlackAreaStartPixels = 0.0;
  // The scan object of the identification, kept for later scans.
  std::unique_ptr<CScan> m_pScan;
  // When the last sheet identification started (ms on the object's clock; the object's
  // creation until one ran): the firmware calibration logs the time since.
  std::int64_t m_iSheetStartMs = 0;
  std::string m_strAreaNameDpi;
  std::string m_strAreaName;
  int m_iPictureCounter = 0;
  bool m_bWhiteArea = false;
  double m_dColorMean[3] = {};
  bool m_bSaveTiff = false;

  // The K-plate reference of the first full detection, scaled by the later CIS modes.
  // Kept by the object (a task run), not the process: another scanner must not inherit it.
  double m_dKPlateReferenceIntensity = -1.0;
  int m_iKPlateReferenceResolution = -1;
  int m_iKPlateReferencePosition[4] = {};

 private:
  friend class CPCAidedBasicCalibrationTestAccess;
  // Run by the sequence; the thread record carries the outcome.
  int RunSequence(tPCABC_ThreadRecord& record);
  int EndsWith(tPCABC_ThreadRecord& record, int step);
  int CisStartStop(tPCABC_ThreadRecord& record);
  int LightProfileSteps(tPCABC_ThreadRecord& record);
  int AbortExit(tPCABC_ThreadRecord& record);
  void PictureForMode(ScanModeType mode);
  int MovePaperNoReverse(int position);
  int FirmwareCalibration();
  // The identification after its checks: the bar-line search and, once the field is
  // read, the references; a Lab reference into an RGB target (the fallback when a channel
  // leaves 0..255).
  int SearchBarLines(PCABC_SheetType& type);
  void TakeReferences(PCABC_SheetType& type);
  bool LabToTarget(const double* lab, const double* fallback, double* target, const char* format);
  void SaveSheetPicture(const char* name);

  void ReadFinalGainOffset();
  void WaitMs(std::int64_t ms) { m_clock.SleepMs(ms); }
  // Physical pixel counts into m_iCameraPhysicalPixels; the read's result.
  int ReadPhysicalPixels();
  int TotalPhysicalPixels() const;
  int CamerasOfScanner();
  bool ReadCameraStartStop(int camera, int& start, int& stop);
  bool PageFlag(std::uint8_t page, unsigned char byte, unsigned char bit);
  int PageInt32(std::uint8_t page, unsigned char byte);
  // Area reading: the first `lines` rows of m_Pic into sums (dust reduced or plain), the
  // debug picture `name` (prefix, suffix), the ruler, and the white level check of a row.
  void AddAreaLines(std::int32_t* sums, int lines, int rowBytes, bool dust);
  void AreaPicture(const char* name, const char* suffix);
  void PaintAreaRuler(int lines, int rowBytes, std::uint8_t dark);
  bool WhiteLevelLineIsLow(const std::uint8_t* row, int rowBytes, int line, bool cis);
  // One classic reading in colour or gray with its black strip; the bounded repeat of a
  // measurement that found no white line (306 after the last).
  int AreaPass(bool colour, const AreaWindows& w, bool software, bool patches);
  int RepeatWithoutWhite(bool colour);
  bool m_bRepeatingWhite = false;

  basic_calibration::IBasicCalibrationEngines& m_engines;
  QX::IClock& m_clock;
  // Guards the engine that Abort forwards to while the sequence creates or deletes it.
  std::mutex m_engineLock;
  std::unique_ptr<basic_calibration::IGainOffsetEngine> m_pCisGainOffset;
  std::unique_ptr<basic_calibration::IGainOffsetEngine> m_pCisBinGainOffset;
  // Diagnostic errors after adjust and stitch are not taken as its result (a special
  // build of the firmware reports them for information).
  static std::atomic<bool> s_bSpecialBuild;
  // The one-shot retry of a scan start the scanner refused with 0x3B09.
  bool m_bScanRetry = true;
};
