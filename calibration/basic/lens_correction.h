#pragma once

// The lens correction: the scanner divides every camera's width into 16 areas and
// magnifies each by a factor (100000 = 1.0) from a start pixel on. The test scans the
// centimetre ruler of the calibration sheet, finds the centre of every centimetre mark in
// each camera's part of the picture, compares the distances with one nominal centimetre
// (r / 2.54 pixels) and writes the factors, for the other CIS modes too when asked. On CIS
// scanners it also counts the centimetres across the picture (m_dXFactor) for the X
// scaling.
//
// Everything runs on the basic calibration's thread; Abort may come from another thread
// and only sets the scan object's flag.

#include <array>
#include <cstdint>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_scan.h"
#include "calibration/toolkit/sheet_layout.h"
#include "runtime/clock.h"

// The working record of one camera.
class CLensCorrection_Data {
 public:
  static constexpr int kMaxCenters = 100;
  static constexpr int kTableEntries = 17;

  CLensCorrection_Data() { Reset(); }
  CLensCorrection_Data(const CLensCorrection_Data&) = delete;
  CLensCorrection_Data& operator=(const CLensCorrection_Data&) = delete;

  // Clears the findings; 16 areas with neutral factors and undetermined start pixels.
  void Reset();
  // The same, but the factors of the last calculation stay.
  void Reset_2();

  bool m_bFailed = false;
  std::array<double, kMaxCenters> ptr_dCenter{};
  int m_iCountCenter = 0;
  int m_iDivisions = 16;
  std::array<int, kTableEntries> ptr_iFactor{};
  // Entry 16 is the camera picture's width.
  std::array<int, kTableEntries> ptr_iStartPixel{};
  int m_iStitchWire[2] = {};
  int m_iStitchWireCount = 0;
  int m_iFirstVisiblePix = -1;
  int m_iLastVisiblePix = -1;
  CPicture m_Pic;
};

class CLensCorrection {
 public:
  static constexpr int kCameras = 8;
  static constexpr int kNeutralFactor = 100000;

  // What the analysis needs to know of the scanner. Read from m_ptrScanner when the test
  // analyses; without a scanner the values set here hold (a resolution of 0 is taken from
  // the picture).
  struct ScannerFacts {
    bool cis = true;
    bool flatBed = false;
    bool sorrelOrHarlo = false;
    bool flag124 = false;  // inquiry page 0xC1 byte 124 bit 0
    int cameras = 1;
    int physicalResolution = 0;
  };

  explicit CLensCorrection(QX::IClock& clock = QX::SystemClock());
  ~CLensCorrection() = default;
  CLensCorrection(const CLensCorrection&) = delete;
  CLensCorrection& operator=(const CLensCorrection&) = delete;

  bool UseLensCorrection();
  void SetSavePath(const char* path, const char* name);
  int DoTest();
  int DoTest_Impl();
  // Analyses `pic` instead of scanning; the picture's buffer moves into the test.
  int AnalyzePic(CPicture* pic);
  int ScanPicture();
  bool AnalyzePicture();
  bool Analyze_Camera(int camera);
  bool Enforce_CM_Rule(int camera);
  bool CalculateCorrection(int camera);
  bool SaveCorrections();
  int SaveFactorsOtherModeBasedOnThisMode(int mode, int baseDpi, int count, const int* starts, const int* factors);
  int Save_XAxis_Factor();
  bool GetOldLensCorrectionValues();
  void SetDefaultValues();
  void SaveDummyValues() {}
  void SavePicAsTiff();
  void LoadPicture();
  bool CorrectGrayPicture_32_32(double gain, double blackDivisor, const unsigned char* black,
                                const unsigned char* white);
  bool CorrectGrayPicture_0_64(double gain, double blackDivisor, const unsigned char* black,
                               const unsigned char* white);
  void Abort() { m_Scan.m_bAbort = true; }

  // The scan window of the ruler stripe, in inches (x is 0).
  struct Window {
    double top = 0, width = 0, height = 0;
  };
  Window RulerWindow();
  // Facts of m_ptrScanner into m_Facts (nothing without a scanner).
  void ReadScannerFacts();

  std::uint8_t m_iGrayPivot = 0;
  CPicture m_Pic;
  char m_szSavePath[512] = {};
  char m_szName[512] = "nothing";
  int m_iCurrentCamera = 0;
  CLensCorrection_Data m_Data[kCameras];
  double m_dXFactor = 1.0;
  int m_iDivisions = 16;
  double m_dCmMeasured = -1.0;
  double m_dCmNominal = -1.0;
  CScanner* m_ptrScanner = nullptr;
  bool m_bVerifyOnly = false;
  bool m_bResult = false;
  bool m_bAnalyzeGivenPicture = false;
  CPicture* m_pGivenPicture = nullptr;
  bool m_bSaveXAxisFactor = false;
  bool m_bSaveToScanner = true;
  bool m_bSaveDebugPictures = false;
  bool m_bSaveOtherModes = false;
  bool m_bNeutralDuringScan = false;
  CSheetLayout m_SheetLayout;
  CScan m_Scan;
  ScannerFacts m_Facts;

 private:
  bool Flag124();
  bool CorrectGrayPicture(double gain, double blackDivisor, const unsigned char* black, const unsigned char* white,
                          bool signedBlack);
  void WaitMs(std::int64_t ms) { m_clock.SleepMs(ms); }
  QX::IClock& m_clock;
};

// The record of Thread_LensCorrection_DoTest: the caller fills it, sets running and
// reads the result once running is clear.
struct tLensCorrectionThreadRecord {
  int m_iResult = 0;
  std::atomic<int> m_iRunning{0};
  CScanner* m_pScanner = nullptr;
  CLensCorrection* m_pTest = nullptr;
};
int Thread_LensCorrection_DoTest(void* record);
