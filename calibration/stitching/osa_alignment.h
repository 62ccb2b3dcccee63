#pragma once

// The stitch and alignment calibration of scanners with camera adjustment motors, on a
// sheet carrying a centimetre pattern with a horizontal line (the CM pattern) and, lower
// down, the line target of the continuous-scan engine (the adder target):
//   1. one gray scan of the CM pattern measures where the horizontal line lies at the
//      start and end of every camera and how it steps from camera to camera;
//   2. the paper moves to the adder target and a continuous scan drives the engine step
//      by step until every camera's motor has brought it into line;
//   3. the engine's stitch goes into every CIS mode;
//   4. the CM pattern is scanned once more by the automatic stitch, which checks the
//      vertical alignment and corrects the stitch from the pattern's diagonal lines.
// Every path after the continuous scan started stops the camera motors and the scan and
// lets the paper move again.

#include <cstdint>
#include <memory>
#include <string>

#include "calibration/stitching/osa_engine.h"
#include "calibration/stitching/osa_auto_stitch_check.h"
#include "calibration/stitching/osa_stitch_check.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_scan.h"
#include "calibration/toolkit/sheet_layout.h"
#include "runtime/clock.h"

// The scanner operations of the test, behind a seam so that a test answers paper
// handling, CIS modes and the stitch values with a model; COsaScanner asks the scanner.
class IOsaScanner {
 public:
  virtual ~IOsaScanner() = default;
  virtual bool IsHarloOrNewer(CScanner& scanner) = 0;
  virtual bool IsSorrelOrHarlo(CScanner& scanner) = 0;
  virtual bool IsColorScanner(CScanner& scanner) = 0;
  virtual bool IsMediaMissing(CScanner& scanner) = 0;
  virtual int GetCameraCount(CScanner& scanner) = 0;
  virtual int GetPhysicalResolution(CScanner& scanner) = 0;
  // The full scan width, 1/1200 inch (inquiry page 0xC1, bytes 28-31).
  virtual int GetScanWidth1200(CScanner& scanner) = 0;
  // Inquiry page 0xC1 byte 124 bit 0.
  virtual bool IsSoftwareScanner(CScanner& scanner) = 0;
  virtual int LoadPaper(CScanner& scanner) = 0;
  virtual int PaperReady(CScanner& scanner, int seconds, bool bNoPaperOk) = 0;
  virtual int MovePaperAbsolute(CScanner& scanner, int position) = 0;
  virtual int EnablePaperMove(CScanner& scanner, bool on) = 0;
  virtual int CameraMotorStopAll(CScanner& scanner) = 0;
  virtual int DisableAdjust(CScanner& scanner) = 0;
  virtual int EnableCalculations(CScanner& scanner, const bool* five) = 0;
  virtual int Cis_Support_Multible_Modes_Count(CScanner& scanner) = 0;
  virtual int Get_Multible_Modes_Indexed(CScanner& scanner, int i) = 0;
  virtual int CIS_SelectModeForDPI(CScanner& scanner, int dpi) = 0;
  // Seven values each; the write answers -100 when the scanner limited one.
  virtual int GetStitchValues(CScanner& scanner, int* values) = 0;
  virtual int SetStitchValues(CScanner& scanner, const int* values) = 0;
  // The gray scan of the CM pattern into the scan's picture.
  virtual int ScanCM(CScan& scan, double top, double width, double height, int dpi) = 0;
  // Starts (colour) and stops the continuous scan of the adder target.
  virtual int StartContScan(CContScan& scan) = 0;
  virtual int StopContScan(CContScan& scan) = 0;
};

class COsaScanner : public IOsaScanner {
 public:
  bool IsHarloOrNewer(CScanner& scanner) override;
  bool IsSorrelOrHarlo(CScanner& scanner) override;
  bool IsColorScanner(CScanner& scanner) override;
  bool IsMediaMissing(CScanner& scanner) override;
  int GetCameraCount(CScanner& scanner) override;
  int GetPhysicalResolution(CScanner& scanner) override;
  int GetScanWidth1200(CScanner& scanner) override;
  bool IsSoftwareScanner(CScanner& scanner) override;
  int LoadPaper(CScanner& scanner) override;
  int PaperReady(CScanner& scanner, int seconds, bool bNoPaperOk) override;
  int MovePaperAbsolute(CScanner& scanner, int position) override;
  int EnablePaperMove(CScanner& scanner, bool on) override;
  int CameraMotorStopAll(CScanner& scanner) override;
  int DisableAdjust(CScanner& scanner) override;
  int EnableCalculations(CScanner& scanner, const bool* five) override;
  int Cis_Support_Multible_Modes_Count(CScanner& scanner) override;
  int Get_Multible_Modes_Indexed(CScanner& scanner, int i) override;
  int CIS_SelectModeForDPI(CScanner& scanner, int dpi) override;
  int GetStitchValues(CScanner& scanner, int* values) override;
  int SetStitchValues(CScanner& scanner, const int* values) override;
  int ScanCM(CScan& scan, double top, double width, double height, int dpi) override;
  int StartContScan(CContScan& scan) override;
  int StopContScan(CContScan& scan) override;
};

class COSA {
 public:
  static constexpr int kCameras = 8;
  static constexpr double kNotFound = -1e9;
  // The adjustment loop's limit on the scanner's clock.
  static constexpr std::uint32_t kAdjustLimitMs = 600000;

  // The engine is created here unless one is handed in (a test's, with its own scan step).
  // The CM scan pauses on `clock`; the adjustment runs on the scanner's clock, as the
  // engine does.
  explicit COSA(std::unique_ptr<COscilloscopeStitchAndAlignment> engine = nullptr,
                QX::IClock& clock = QX::SystemClock());
  virtual ~COSA();
  COSA(const COSA&) = delete;
  COSA& operator=(const COSA&) = delete;

  void SetOsaScanner(IOsaScanner& operations) { m_pOperations = &operations; }
  IOsaScanner& Operations() { return *m_pOperations; }
  // The automatic stitch of the last step (by default a real automatic-stitch object on
  // this test's scanner); tests hand in a double.
  void SetStitchCheck(IOsaStitchCheck& check) { m_pStitchCheck = &check; }

  // Each step answers SCAN_RESULT_NOT_OPEN without a scanner.
  int DoTest();
  void Reset();
  int DoScanCM();
  int DoCalculationCM();
  int DoScanAdder();
  int DoCalculationAdder();
  int SaveStitchValues();
  int StitchUsingCMPattern();
  void StoreStartValues();
  void StoreStopValues();
  // Each writes only when the picture its test names holds more than 100 received bytes;
  // false when nothing was written.
  bool SaveScan_OVK(const char* name, const CPicture* picture);
  bool SaveScan_TIF(CPicture* picture, const char* name);
  void SaveAllFiles(const char* folder);
  // "OSA_Scan_%3d.ovk" of recorded engine picture i.
  static std::string RecordedScanName(int i);

  CScanner* m_pScanner = nullptr;
  CPicture m_Picture;
  CScan m_Scan;
  CContScan m_ContScan;
  const CSheetLayout* m_pSheetLayout = nullptr;
  std::unique_ptr<COscilloscopeStitchAndAlignment> m_pOSA;
  bool m_bSaveScans = false;
  bool m_bSaveOnError = false;
  std::string m_strPath;
  double m_dVerticalAlignmentLimit = 2.0;
  int m_iStartRow[kCameras];
  int m_iEndRow[kCameras];
  double m_dStart[kCameras];
  double m_dEnd[kCameras];
  double m_dTilt[kCameras];
  double m_dHorizontalLinePosition = kNotFound;
  double m_dHorizontalLineAlignmentVariation = 1e9;
  double m_dHorizontalLineAlignmentLimit = 5.0;
  double m_dAdderOffset_mm = 45.0;
  double m_dCmScanTop = 17.5;
  double m_dCmScanHeight = 2.5;
  double m_dStartDist[kCameras];
  double m_dStopDist[kCameras];
  IOsaStitchCheck* m_pAutoStitch = nullptr;  // alive only inside StitchUsingCMPattern
  bool m_bStartStored = false;
  bool m_bStopStored = false;
  int m_iAdderPosition = 0;

 protected:
  // One step of the engine on the continuous scan; tests script it.
  virtual std::uint32_t EngineStep();

 private:
  IOsaScanner& Ops() { return *m_pOperations; }
  QX::IClock& Clock();
  int Cameras();
  bool NewerFamily();
  // The folder of saved files with a separator at its end: m_strPath, or the program
  // folder when it is empty.
  std::string Folder() const;
  // The horizontal line at the start or end of camera c: its row and mean centre.
  int FindLine(int c, bool atStart, int pivot, int w);
  // Writes per CIS mode dpi x stitch[i] / resolution for the first `count` values of
  // `size`; 986 when the scanner limited one (the other modes are still written).
  int WriteStitchPerMode(const double* stitch, int count, int size, int resolution);
  bool AllCamerasDone(int cameras) const;

  COsaScanner m_defaultOperations;
  IOsaScanner* m_pOperations;
  CAutoStitchOsaCheck m_autoStitchCheck;
  IOsaStitchCheck* m_pStitchCheck;
};
