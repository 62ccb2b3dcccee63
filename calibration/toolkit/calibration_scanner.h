#pragma once

// The calibration layer's handle on one scanner of the flat interface: library and
// scanner life, identification and model predicates, the process-wide reservation,
// status, paper handling and waits, the scan window and scan control. It owns the command
// objects that share its handle and the cache of the scanner's inquiry pages.
//
// Every operation that issues a command keeps its result in m_ErrorNo; a check condition
// (2) is replaced by the scanner's sense value where the operation says so. One object is
// used from one thread at a time, and one calibration runs at a time in a process.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "access/scan_api.h"
#include "calibration/toolkit/adjust.h"
#include "calibration/toolkit/color_matrix.h"
#include "calibration/toolkit/calibration_exports.h"
#include "calibration/toolkit/diagnostics.h"
#include "calibration/toolkit/edge_adjust.h"
#include "calibration/toolkit/gain_offset.h"
#include "calibration/toolkit/ghost.h"
#include "calibration/toolkit/inquiry_pages.h"
#include "calibration/toolkit/scaling.h"
#include "calibration/toolkit/scanner_interface.h"
#include "runtime/clock.h"


enum ScanModeType : int { kScanModeBlackWhite = 1, kScanModeGray = 2, kScanModeColor = 3 };

// A side of the scanner: 0 left; any other value right.
enum _eOrmSide : int { eOrmSideLeft = 0, eOrmSideRight = 1 };

class CScanner;

// The record the two adjustment thread entries take: the caller starts a thread on one
// of them with this record, and reads `result` once `running` has been cleared.
struct tScannerThreadRecord {
  int result = 0;
  bool running = false;
  CScanner* scanner = nullptr;
};

// Entries for a thread, taking a tScannerThreadRecord: they run the scanner's own
// adjustment and stitch (or only its stitch, leaving the adjustment), store the result in
// the record and then clear its running flag; both return 0. Not exported: the record
// holds a CScanner, which no host can make.
extern "C" int Thread_Scanner_Adjust(void* record);
extern "C" int Thread_Scanner_StitchAndLeaveAdjustmentUnchanged(void* record);

struct tRegisteredScanner {
  int handle = 0;
  int second = 0;  // always 0
  std::string name;
  int communication = 0;  // the flat interface's hardware type
};

// The scanner's statistics record as GetScannerStatistics fills it from the block (READ
// 0x82), its fields in the order of the block; a field the block does not reach stays 0.
// Texts end in a zero.
struct sScannerStatistics {
  std::uint32_t iNumberOfScans = 0;  // block bytes 1-4
  std::uint32_t iNumberOfScansWithExtendedThickness = 0;
  std::uint32_t iTotalLengthOfScannedDocuments_Inch = 0;
  std::uint32_t iTotalLengthDocumentsMovement_Inch = 0;
  std::uint32_t iTotalTime_MotorCurrent_Sec = 0;
  std::uint32_t iTotalTime_LightOn_Sec = 0;  // bytes 21-24
  std::uint32_t iTotalTime_PowerUp_Sec = 0;
  std::uint32_t iTotalTime_PowerDown_Sec = 0;
  std::uint32_t iNumber_OfErrors = 0;  // bytes 33-36
  std::uint16_t iNumber_WritsToFlash = 0;  // bytes 37-38
  std::uint16_t iNumber_Calibrations = 0;
  char txtLastCalibrationTimeStamp[33] = {};  // bytes 41-72
  std::uint32_t iNumber_DocumentLoads = 0;  // bytes 73-76
  std::uint32_t iNumber_ColdBoots = 0;
  std::uint32_t iNumber_WarmBoots = 0;
  std::uint32_t iNumber_Boots = 0;
  char txtBornOnDate[33] = {};  // bytes 89-120
  std::uint32_t iOOB_Time_left = 0;  // bytes 121-124
  // Areas (00-14), (15-19), ... (65-69) and (70-100) of the temperature histogram.
  std::uint16_t iTemperature_Area[13] = {};  // bytes 125-150
  std::uint32_t iSelftest_temperature_accumulated = 0;  // bytes 151-154
  std::uint16_t iNo_of_Selftest_temperature_adds = 0;  // bytes 155-156
};

class CScanner {
 public:
  explicit CScanner(QX::IClock& clock = QX::SystemClock());
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  // ---- Virtual operations a derived class or a simulation may answer differently, in
  // the order of their slots ----
  virtual int GetCCDBlackPosition(int* start, int* stop);
  virtual int GetKPlatePosition(_eOrmSide side, int& start, int& stop);
  virtual int CIS_ReadStartStop(int* start, int* stop, int n);
  virtual ~CScanner();
  virtual int GetStitchValues(int* values);
  virtual std::string GetScannerNameEx();
  virtual int GetGeneration();
  virtual bool IsColorScanner();
  virtual int GetCameraCount();
  virtual int Cis_Support_Multible_Modes_Count();
  virtual int GetSoftwareScannerFamily();
  virtual int GetPhysicalResolution();
  virtual int BackupCalibration(const char* file);
  virtual int RestoreCalibration(const char* file);

  // ---- Library and scanner life ----
  int OpenLibrary();
  // Opens the library with the caller-identification phrase of the maker's own tools, the
  // one constant the access library compares (never logged). It only switches the
  // library's view of its caller for those tools and grants nothing else.
  int ScanOpenLib2_Test();
  int OpenScanner(int n, bool bApplyDataProcessing);
  int CloseScanner(bool bCloseLibrary);
  int CloseLibrary();
  int RegisterAllScanners();
  int GetScannerCount();
  const std::vector<tRegisteredScanner>& RegisteredScanners() const { return m_scanners; }
  std::string GetScannerNameAndCommunication();
  int GetScannerCommunicationMethod();
  void SetScannerHandle(int handle);
  int GetScannerHandle() const { return m_hScanner; }
  bool IsOpen() const;
  int RescanScsiBus();
  void ClearAllBuffers_ExceptScannerArrays();
  void ClearAllBuffers();
  int GetErrorNo() const { return m_ErrorNo; }
  int GetLastErrorNo();
  void GetRealError(int& code) const;
  // Whether a failure is that of a scanner the transport gave up as silent: the run's
  // waits end on it with its code, as every other command's failure ends a task.
  static bool GivenUp(int code);
  int GetLastAsc() const { return scanGetLastAsc(m_hScanner); }
  int WriteTextToLog(const char* text);

  // ---- Identification ----
  // A new array the caller frees with delete[].
  char* GetScannerName();
  int GetSerialNumber(char* twelve);
  std::string GetSerialNumberEx();
  std::string GetFirmwareVersionText();
  std::string GetFirmwareBuildText();
  int GetFirmwareVersion();
  int GetFirmwareBuild();
  int GetHardwareRevision(int& a, int& b);
  int SetHardwareRevision(int revision);
  int GetMainboardID(char* id);
  bool IsMissingMainboardID();
  int GetBornOnDate(char* thirtyTwo);
  int GetVariantCount();
  // out holds at least 32 bytes.
  int GetVariantIDString(int i, char* out);
  int GetSelectedVariantIDString(char* out);
  int GetVendorIDCount();
  // Copies at most 32 bytes, and only bytes the scanner sent; out holds 32 bytes.
  int GetVendorIDString(int i, char* out);
  int SetVendorIDString(const char* text);
  // Text i of a vendor-identification reply of `size` bytes into out (32 bytes).
  static void CopyVendorIDString(const unsigned char* reply, std::size_t size, int i, char* out);
  bool Uses_FLASH_2();
  int GetScanWidthInch();
  double GetRgbLineSpacing();
  bool UseFastLoad();
  bool Has_Motor();
  bool SupportsBasicCalibration_0xFD_0x24();
  double Get_LCA_um_per_Pixel();

  // ---- Model predicates ----
  bool IsCISScanner();
  bool IsFlatBedScanner();
  bool Is_oTarn();
  bool IsHarlo();
  bool IsHarloOrNewer();
  bool IsSorrelOrHarlo();
  bool IsMiravoScanner();
  bool IsDuzerBilume_CIS();
  bool IsVyScanner();
  bool IsRK_Scanner();
  bool IsEndCamera(int camera);
  bool IsScannerEnd(int area, int side);

  // ---- Reservation: one flag for the whole process ----
  // Throws a constant text on a nested reserve (bCheck) or a release without a reserve.
  int ReserveScanner(bool bCheck);
  int ReleaseScanner(bool bCheck);
  static bool IsReserved();

  // ---- Status ----
  int GetScannerStatus(unsigned char* buffer, int& received, int length);
  int GetScannerMode();
  int G5_GetPaperStatus();
  int GetPaperStatus();
  // The text of a paper status; constant for the known codes, the object's own text
  // (valid until the next call) for another.
  const char* GetPaperStatus_Text();
  bool GetPaperStatusAndPosition(unsigned char& status, int& position);
  bool IsMediaMissing();
  bool IsMediaInScanner();
  bool CanPaperBeLoaded();
  int IsExtendedThicknessEnabled();
  int IgnorPaperError(int& code);
  bool IsMediaLoaded(unsigned maxInch, bool* ready, unsigned char mask, unsigned char& kind);
  int GetCalibrationError();
  int GetTimeSinceScannerBoot(int& seconds);
  int GetTimeSinceScannerAdjust(int& seconds);
  int Tobrin_TimeSinceLastAdjustment();
  int GetRemainingWarmUpTime(int* seconds);
  int Get_AutoGuide_SensorStatus(bool& a, bool& b, bool& c);
  bool ScannerWasInSafeMode();
  bool IsScannerInSelfTestMode(int handle);
  int TestUnitReady() { return scanTestUnitReady(m_hScanner); }

  // ---- Paper waits and moves ----
  int PaperReady(int seconds, bool bNoPaperOk);
  int G5_PaperSteady(int seconds);
  int PaperAtEnd(int seconds);
  int Tobrin_PaperReady();
  int LoadPaper();
  int LoadPaperIfNeeded();
  int MovePaperToStart(bool bNoWait);
  int MovePaperToEnd();
  int MovePaperToWindow();
  int MovePaperRelative(int distance);
  int MovePaperAbsolute(int position);
  int EjectPaperFront();
  int UnloadPaper() { return EjectPaperFront(); }
  int EjectPaperBack();
  int PaperForward(bool on);
  int PaperBackward(bool on);
  int EnablePaperMove(bool on);
  int ResumeNormalOperation(bool bReload);
  int EnableAutoload();
  int DisableAutoload();
  int G5_ExtendedPaperHandling(bool on);
  int UseSensorlessScanning(bool on);

  // ---- Wake-up, reboot waits, lamp and power ----
  int WakeScanner();
  int Tobrin_WaitForModeReady();
  int WaitForModeReadyAfterReboot(int seconds);
  int WaitForScannerReadyAfterReboot(int seconds, bool bSkipSafeModeCheck);
  void WaitForNormalScanner();
  int SetLampOn();
  int SetLampOff();
  int GetLampOnOff(int);
  void LampOn();
  int PoverUp();
  int PoverDown();
  bool IsPoverUp();
  int ResetLampOnHoure();
  int GetLampLightOn_Seconds(int& seconds);

  // ---- Scan window and scan control ----
  int SetWindow(unsigned x, unsigned y, unsigned w, unsigned h);
  void SetWindow_Resolution(unsigned resolution);
  int SetWindow(ScanModeType mode, int resolution, unsigned x, unsigned y, unsigned w, unsigned h,
                unsigned char threshold, unsigned word52, unsigned char, unsigned char,
                unsigned char, int word56, int byte68);
  int SendSetWindowCommand();
  int SendScanCommand(unsigned char windowId);
  int Scan(unsigned char* buffer, int length, int& received);
  // A drain that ended with the scanner still sending is the stop's failure when the SEND
  // itself did not fail.
  int StopScanning();
  int ResetScanSystem();
  // Drains what the scanner still holds: 0 when it has stopped sending; else the wait
  // limit's code (1185) when it gave up there, or "User cancelled." (120) when a cancel
  // ended the drain first.
  int EnsureScanIsStopped();
  int MakeGammaCurve(double gamma, int brightness, int contrast);

  // The SET WINDOW block the window record gives, and its length.
  int BuildSetWindowBlock(unsigned char* block255);

  // ---- CIS modes ----
  // The dpi of mode i (modes are the set bits of page 0xC1 byte 125, lowest first).
  int Get_Multible_Modes_Indexed(int i);
  int MaxResolution();
  int Cis_SelectMode(int dpi);
  int Cis_GetSelectMode(int& dpi);
  int Get_Selected_Modes_Index(int& index);
  int Get_UseModeForDPI(int dpi, int& index);
  int Cis_GetCurrentUseModeIndex();
  int CIS_SelectModeForDPI(int dpi);
  int CIS_SelectModeClosestToDPI(int dpi, int& chosen);

  // ---- Camera pixel counts ----
  int GetCameraPhysicalPixels(int& a, int& b, int& c, int& d);
  int GetCameraPhysicalPixels(int& a, int& b, int& c, int& d, int& e, int& f, int& g, int& h, int);
  int GetCameraPhysicalPixels(int& a, int& b, int& c, int& d, int& e, int& f, int& g, int& h);
  // pixels holds 8 values.
  int GetCameraPhysicalPixels(int* pixels);
  // pixels holds `max` values.
  int GetCameraPixels(int* pixels, int max);
  // valuesPerCamera: segments x subsegments; out holds `max` values, refused (-115, nothing
  // more read) when the reply would carry more.
  int ReadSubsegmentLayout(int& valuesPerCamera, std::uint16_t* out, int max);
  int GetPictureWidth(int& width);

  // ---- CIS start/stop, white and black patches ----
  // Camera counts are checked (1 to 8) before any buffer is filled: else kBadCameraCount.
  int CIS_SaveStartStop(const unsigned char* buffer, int length);
  int CIS_SaveStartStop(const int* start, const int* stop, int n);
  int CIS_ReadStartStop(unsigned char* buffer, int length, bool bFirstPixel);
  int CIS_ReadStartForCamera(int camera, int& start, int& stop, bool bFirstPixel);
  int CIS_CorrectForStartPhysicalPixel(int perCamera, const int* in, int* out);
  int CIS_MakeNeutralCorrectionWithStartPhysicalPixel(int perCamera, const int* in, int* out);
  // From the process-wide caches (refilled when the physical resolution changes); -1 for
  // a camera outside 0 to 7.
  int CIS_GetStart(int camera);
  int CIS_GetStop(int camera);
  bool UseStaticStartStop();
  bool CIS_Use_WhitePatch_2();
  bool CIS_Has_BlackPatch();
  // Null value pointers are skipped (saved as 0, not filled on reading).
  int CIS_SaveStartStopWhiteBlack(const int* s1, const int* e1, const int* s2, const int* e2, const int* s3,
                                  const int* e3, const double* v1a, const double* v1b, const double* v1c,
                                  const double* v1d, const double* v2a, const double* v2b, const double* v2c,
                                  const double* v2d, const double* v3a, const double* v3b, const double* v3c,
                                  const double* v3d, int n);
  int CIS_ReadStartStopWhiteBlack(int* s1, int* e1, int* s2, int* e2, int* s3, int* e3, double* v1a,
                                  double* v1b, double* v1c, double* v1d, double* v2a, double* v2b, double* v2c,
                                  double* v2d, double* v3a, double* v3b, double* v3c, double* v3d, int n);
  int CIS_SaveStartStopWhiteBlack(const unsigned char* buffer, int length);
  int CIS_ReadStartStopWhiteBlack(unsigned char* buffer, int length);
  int CIS_GetCamera_StartStopWhiteBlack(int camera, int& s1, int& e1, int& s2, int& e2, int& s3, int& e3);

  // ---- K-plate and CCD black ----
  int SetKPlatePosition(_eOrmSide side, int start, int stop);
  int GetKPlateIntensity(_eOrmSide side, double& a, double& b, double& c, double& d);
  int SetKPlateIntensity(_eOrmSide side, double a, double b, double c, double d);
  int GetKPLateLeftToZeroOffset(int& offset);
  int GetCCDStartStopPosition_ByDesign(int* start, int* stop);
  int GetCCDBlackStart(int camera);
  int GetCCDBlackStop(int camera);
  int SetCCDBlackLevels(const double* a, const double* b, const double* c, const double* d);
  int GetCCDBlackLevels(double* a, double* b, double* c, double* d);

  // ---- Stitch ----
  int GetStitchValues(int* a, int* b, int* c);
  int SetStitchValues(int a, int b, int c);
  // Seven values, limited to the scanner's range: -100 when any was limited.
  int SetStitchValues(const int* values);
  int GetStitchValues_Extended(int* a, int* b, int* c);
  int SetExtendedStitchValues(int a, int b, int c);
  int GetStitchLimits(int areas, int* min, int* max);
  int GetBlurStitchValue(int& value);
  int ResetLiveStitchAlign();
  int GetLiveStitchAlign(char* stitch, char* align);
  int GetStitchOffset();
  int GetStitchOffset(ScanModeType mode);
  int EstimateStitchLines_1200(int& a, int& b, int& c);
  int GetUnstitchedExtraPixels(int area, int& pixels);
  int StitchLeavingAdjustmentUnchanged(CAdjust::AdjustOption option);

  // ---- Alignment and adjustment state ----
  int GetCISAlignment(char* values);
  int SetCISAlignment(const unsigned char* values, bool bRelative, bool bIndependent);
  // Seven measured delays, areas AB to GH; 1036 when a software scanner cannot delay them.
  int SetCISAlignment(const double* values, bool bRelative);
  bool CheckForAlignmentValuesWithinLimits(const signed char* values, int n);
  int GetAdjustStatusBit(bool& a, bool& b);
  bool NeedsAdjust();
  bool IsAdjusted();
  bool IsAdjusting();

  // ---- Lens and scan-line correction ----
  // Factors outside 50000 to 150000 become 100000, in `factors` too.
  int SetLensCorrectionFactor(int n, int* factors, const int* positions);
  int SetLensCorrectionFactor_Neutral(int n);
  int GetLensCorrectionAreaCount(int& count);
  // factors and positions hold kMaxLensEntries values; n is at most that.
  int GetLensCorrectionFactor(int& n, int* factors, int* positions);
  int GetLensCorrectionDivisions() { return kLensDivisions; }
  void Log_Lens_Correction_Values(const int* factors, const int* positions);
  int Remember_LensCorrection_CameraValues();
  int Restore_LensCorrection_CameraValues();
  int SetDefault_LensCorrection_CameraValues();
  // A byte index 4a + b outside the 32-byte cache answers kIndexTooBig and leaves d.
  int Get_LPF_Displacement(int a, int b, int& d);
  int Set_ScanLine_Correction(double value);
  int Get_ScanLine_Correction(double& value);

  // ---- Camera screws and motors (cameras 0 to 7; another answers -1) ----
  int CameraScrew_TurnLeft(unsigned char screw, int steps);
  int CameraScrew_TurnRight(unsigned char screw, int steps);
  int CameraMotorStep(int camera, int steps);
  int CameraMotorForward(int camera);
  int CameraMotorReverse(int camera);
  int CameraMotorStop(int camera);
  int CameraMotorStopAll();
  bool CameraMotorsKeepAlive();

  // Forgets the process-wide caches of start/stop, black positions and patches, the LPF
  // displacements and the motor keep-alive reference (another scanner in the process).
  static void ResetProcessCaches();

  static constexpr int kLensDivisions = 16;
  static constexpr int kMaxLensEntries = 1000;
  // A camera or byte index beyond its table: 0x2601, invalid field.
  static constexpr int kIndexTooBig = 9729;

  // ---- Camera counts of the pages ----
  // Per-camera buffers hold at most kMaxCameras cameras: the camera count (slot 9) into n
  // and 0 when it is 1 to 8; kBadCameraCount (nothing is to be sent) otherwise.
  static constexpr int kMaxCameras = 8;
  static constexpr int kBadCameraCount = -115;
  int CheckedCameraCount(int& n);

  // ---- Gain, offset and light ----
  // g and o hold 24 values (plain layout), 32 (colour and black-and-white layout), or 256
  // for the form that chooses the layout by the page.
  int GetGainOffset(short* g, short* o);
  int GetGainOffset_RGB_BW(short* g, short* o);
  int SetGainOffset_RGB_BW(const short* g, const short* o);
  int GetGainOffset(short* g, short* o, int& count);
  // Saved whole: count offsets, then count gains, 16-bit in host order. A failed read
  // leaves any earlier file as it was.
  int SaveGainOffsetToFile(const char* path);
  int CIS_SetGainOffset(const CGainOffset* go);
  int CIS_GetGainOffset(CGainOffset* go);
  int GetLightLevels(unsigned char* sixtyFour);
  int GetLightCurrent(unsigned char* sixtyFour);
  int SetLightLevels(const unsigned char* sixtyFour, bool flag);
  int SetLightCurrent(const unsigned char* sixtyFour, bool flag);
  int GetPanchromaticLightLevels(unsigned char* fortyEight);
  int GetPanchromaticLightCurrents(unsigned char* fortyEight);
  int SetPanchromaticLightLevels(const unsigned char* fortyEight, bool flag);
  int SetPanchromaticLightCurrents(const unsigned char* fortyEight, bool flag);
  // -1 for an index outside the 24 values.
  int GetPanchromaticLightCurrent(int i, int j, bool bRefresh);
  int SetLiveLightLevels_RGB(const unsigned char* fortyEight, bool flag);
  int SetLiveLightCurrents_RGB(const unsigned char* fortyEight, bool flag);
  int NewDuty(int colour, bool bRestore);
  int SetAdjustedWhitePoint_RAW(int a, int b, int c, int d, int e, int f);
  int SetAdjustedWhitePoint_255(int a, int b, int c, int d, int e, int f, bool bWaitForPaper);
  int UseCorrectedFunction(bool on);
  int Get_UseCorrectedFunction(bool& on);
  int Remember_UseCameraPixelCalibration();
  int Restore_UseCameraPixelCalibration();
  int UseGrayCalibration(bool a, bool b);
  int Get_UseGrayCalibration(bool& on);
  int Remember_UseGrayCalibration();
  int Restore_UseGrayCalibration();
  int SetEnableGrayToneMatchValues(bool on);
  int GetEnableGrayToneMatchValues(bool& on);
  int GetGrayToneMatchValues(unsigned char* buffer, int length);
  int SetGrayToneMatchValues(const unsigned char* buffer, int length);
  int GetLengthGrayToneMatchBuffer();
  int Set_UseLostPixelMask(bool on);
  int Get_UseLostPixelMask(bool& on);
  int Uses16BitCalibration();
  int SetQualityMode(bool on);
  int GetQualityMode(bool& on);
  int EnableCalculations(const bool* five);
  int GetEnableCalculations(bool* five);
  int EnableAllCalculations_LeavingProgram(bool on);
  int EnableAllCalculations(bool on);
  int EnableAllCalculations_AllUseModes();
  int LiveGrayMatch_ON(bool on);
  int GetLiveGrayMatch_ON(bool& on);
  int ColorFringingCorrection_ON(bool on);
  int GetColorFringingCorrection_ON(bool& on);
  int SetHideCtrlRamArtifacts(bool on);
  int GetHideCtrlRamArtifacts(bool* on);
  int SetCalibratePreLinesPatches(bool on);
  // Forgets the process-wide light caches (the panchromatic currents and the levels the
  // first NewDuty saved), as at the start of the process.
  static void ClearLightCaches();

  // ---- Calibration storage, statistics, remembered settings, service commands ----
  int StoreInFlash();
  int SaveCalibrationValuesToFLASH(const char* text);
  int SaveCalibrationValuesToFLASH_2();
  int StoreInFlash_WithCurrentTimeStamp();
  // out holds 33 bytes and always ends in a zero.
  int ReadTimeStamp(char* out);
  int UseDefaultCalibrationParameterValues();
  int EnableProfileWrite();
  int EraseLPF();
  // *line becomes a new array the caller frees with delete[] when bytes arrived; marks
  // holds 3 values, or cameras - 1 when there are more than 4 cameras.
  int GetFlashLightProfile(unsigned char** line, int& received, int* marks);
  // A light-profile line is larger than any real scanner's: refused before allocating.
  static constexpr int kMaxProfileBytes = 16 * 1024 * 1024;
  int GetStatistics(unsigned char* buffer256, int& received);
  int GetScannerStatistics(sScannerStatistics* statistics);
  int Remember_PaperHandling();
  int Restore_PaperHandling();
  int Remember_SoftwareScannerSettings();
  int Restore_SoftwareScannerSettings();
  int Remember_MaxOriginalMoveSpeed();
  int Get_MaxOriginalMoveSpeed(double& inchPerSecond);
  int Set_MaxOriginalMoveSpeed(double inchPerSecond, bool bBuffer);
  int Restore_MaxOriginalMoveSpeed(bool bBuffer);
  int Remember_UserSettings();
  int Restore_UserSettings();
  void WM_ResetScannerSettings();
  int WM_RememberScannerSettings();
  int WM_RestoreScannerSettings();
  int OrmTermCommand(const char* text, int waitMs);
  // *buffer becomes a new 65,536-byte array the caller frees with delete[].
  int ReadHyperTernminal(char** buffer, int& received);
  int ChangeToUSB3(bool bUsb3, bool qualifier);
  int Use_CFC(bool on, int mode);
  int GetStopsBeforeSpeedReduction(int& stops);
  int SetStopsBeforeSpeedReduction(int stops);
  int ReturnCarriageAndRecalculatePositions();
  bool HasBlackBackground();
  int EnableBlackBackground(bool on);

  // The longest a wait the scanner's own state does not end may last (a TEST UNIT READY
  // loop while the scanner is becoming ready, a mode or paper wait without its own limit,
  // the drain after a stop).
  static constexpr std::int64_t kUnboundedWaitLimitMs = 90'000;

  // Where a light-current search keeps the lamp currents it must give back while the
  // scanner holds zero currents (see kept_light_currents.h): a file in the folder the host
  // keeps the run's files in; empty keeps nothing.
  std::string m_sKeptLightCurrentsPath;

  // Members, in the order the calibration procedures know them.
  int m_iCameraMotorState[8] = {3, 3, 3, 3, 3, 3, 3, 3};
  bool m_bNoPaperHandling = false;
  int m_iSelectedCisDpi = -1;
  bool m_bExtendedYResolution = false;
  bool m_bPendingYResolution = false;
  int m_iPendingYResolution = -1;
  int m_iRememberedMoveSpeed = 0;
  bool m_bMoveSpeedRemembered = false;
  std::uint8_t m_ucRememberedPaperHandling = 0;
  std::uint8_t m_ucRememberedLoadMethod[2] = {};
  bool m_bPaperHandlingRemembered = false;
  std::uint8_t m_ucRememberedSoftwareSettings = 0;
  bool m_bSoftwareSettingsRemembered = false;
  bool m_bNoPaperAllowed = false;
  std::vector<tRegisteredScanner> m_scanners;
  bool m_bWindowBit5 = false;
  bool m_bWindowBit6 = false;
  ScanModeType m_ScanMode = ScanModeType{0};
  std::uint32_t m_uiXResolution = 0;
  std::uint32_t m_uiYResolution = 0;
  std::uint32_t m_uiWindowX = 0;
  std::uint32_t m_uiWindowY = 0;
  std::uint32_t m_uiWindowWidth = 0;
  std::uint32_t m_uiWindowHeight = 0;
  std::uint8_t m_ucThreshold = 0;
  std::uint32_t m_uiWindowWord52 = 0;
  std::int32_t m_iWindowWord56 = 0;
  std::uint8_t m_ucWindowByte68 = 0;
  std::uint8_t m_ucWindowByte76 = 0;
  std::uint8_t m_ucWindowByte82 = 0;
  int m_ErrorNo = 0;
  int m_hScanner = -1;
  bool m_bLibraryOpen = false;
  bool m_bScannerOpen = false;

 protected:
  QX::IClock& m_clock;

 public:
  CScannerInterface m_ScannerInterface;
  CInquiryPages m_InquiryPages;
  CGhost m_Ghost;
  CDiagnostics m_Diagnostics;
  CAdjust m_Adjust;
  CEdgeAdjust m_EdgeAdjust;
  CColorMatrix m_ColorMatrix;
  CScaling m_Scaling;
  bool m_bRememberedCorrectedFunction = false;
  bool m_bRememberedGrayCalibration = false;
  std::vector<int> m_LensFactors;
  std::vector<int> m_LensPositions;
  std::uint32_t m_uiTickBase = 0;

  // The process-wide window offset counter (0 to 9).
  static std::atomic<int> s_windowOffset;

 private:
  int ReadStatus(unsigned char* buffer, int length, int& received);
  bool ShortCircuitPaper() { return m_bNoPaperHandling || !Has_Motor(); }
  int ObjectPosition(unsigned char function, unsigned position);
  int TerminalText(const char* text, int length);
  void Pause(std::int64_t ms) { m_clock.SleepMs(ms); }
  int PaperWaitTimeout() const;
  int ModeDpiOfBit(int bit);
  unsigned ModeBits();
  int MultiPurposeRead(unsigned char item, unsigned char* buffer, int length);
  int ReadStartStopEntries(unsigned char id, int* start, int* stop, int n);
  int ReadPositions(unsigned char item, int* start, int* stop);
  int WhiteBlackLength(int n);
  int SendMotor(unsigned short qualifier, int camera);
  int TurnScrew(unsigned char screw, std::int64_t steps);
  static void ResetStitchCaches();
  int WriteMoveSpeed(int raw, bool bBuffer);

  std::string m_unknownPaperStatus;
  static std::atomic<bool> s_reserved;
};

// Half away from zero.
int DoubleToInt(double value);
// The mean of buffer[from], buffer[from + step], ... up to index to; 0.0 when from > to
// or step < 1.
double GetBufferAverage(const unsigned char* buffer, int from, int to, int step);
// Bit 2 of an adjustment status byte.
inline bool LastAdjustSuccessful(unsigned char status) { return (status & 0x04) != 0; }
