#pragma once

// Identification of the calibration sheet lying in the scanner, before a PC-aided basic
// calibration: a window of the sheet is scanned, the start of its black area found, the
// printed bar field located by its thick top line and four corners, its cells measured
// into the bar-code decoder, and the white and black references the bar code carries
// (CIE L*a*b*) turned into the RGB levels and targets the basic calibration works with.
//
// The steps and fields belong to the PC-aided basic calibration object, which owns this
// part and answers the two services it needs through ISheetIdentificationHost.

#include <cstdint>
#include <memory>

#include "calibration/toolkit/colour_science.h"
#include "calibration/toolkit/orm_bar_code.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_scan.h"
#include "calibration/toolkit/sheet_layout.h"
#include "runtime/clock.h"

class CScanner;

enum PCABC_SheetType : std::int32_t {
  ORM_CALIBRATION_SHEET_UNDEFINED = 0,
  ORM_CALIBRATION_SHEET_WHITE = 1,
  ORM_CALIBRATION_SHEET_2001 = 2,
  ORM_CALIBRATION_SHEET_MANUAL = 3,
};

// What the identification asks of the PC-aided basic calibration object.
class ISheetIdentificationHost {
 public:
  virtual ~ISheetIdentificationHost() = default;
  virtual void ShowTheText(const char* text) = 0;
  // Stops the scanner's basic calibration mode; 0 or an error.
  virtual int StopBasicCalibration() = 0;
};

// Until the basic calibration object is there: the text goes to the calibration log,
// and stopping fails with kNotAvailable.
class CNoBasicCalibrationHost : public ISheetIdentificationHost {
 public:
  static constexpr int kNotAvailable = -1;
  void ShowTheText(const char* text) override;
  int StopBasicCalibration() override { return kNotAvailable; }
};

class CSheetIdentification {
 public:
  // The bar field: 20 rows by 40 columns of cells.
  static constexpr int kFieldRows = 20;
  static constexpr int kFieldColumns = 40;
  static constexpr int kNoPaper = 0x3A00;
  static constexpr int kNoPicture = -11;
  static constexpr int kNoCameraPixels = -12;
  static constexpr int kNoScanner = -1;

  explicit CSheetIdentification(QX::IClock& clock = QX::SystemClock());
  ~CSheetIdentification();
  CSheetIdentification(const CSheetIdentification&) = delete;
  CSheetIdentification& operator=(const CSheetIdentification&) = delete;

  // The type is set to 2 once the picture passed its checks; the caller initialises it.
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
  // Saves m_Pic unchanged; false when it could not be written.
  bool SaveAsTiff(const char* path);

  CScanner* m_ptrScanner = nullptr;
  char m_szProgramPath[512] = {};
  CPicture m_Pic;
  CSheetLayout m_SheetLayout;
  COrmBarCode m_BarCode;
  PCABC_SheetType m_iSheetType = ORM_CALIBRATION_SHEET_UNDEFINED;
  std::unique_ptr<CScan> m_pScan;
  char m_szMessage[300] = {};
  bool m_bSaveLightProfileFiles = false;
  bool m_bAbortRequested = false;
  bool m_bSheetOption1 = false;
  bool m_bSheetOption2 = false;
  bool m_bSheetState[5] = {};
  int m_iGrayPivot = 100;
  double m_dBlackAreaStart = 0.0;
  double m_dBlackAreaStartPixels = 0.0;
  int m_iScanWindowSelect = 0;
  int m_iScanWindowParameter = 0;
  bool m_bKeepAreaBuffers = false;
  std::uint8_t m_ucBWWindowParameter = 0;
  double m_dWhiteLevel[4] = {};
  double m_dBlackLevel[4] = {};
  double m_dWhiteTarget[3] = {};
  double m_dBlackTarget[3] = {};
  double m_dWhiteLevelSheet[3] = {};
  double m_dBlackLevelSheet[3] = {};
  // Tick count (ms) at the start of the last identification.
  std::uint32_t m_dwStart = 0;
  // Not owned; the missing-object host unless the owner sets itself.
  ISheetIdentificationHost* m_pHost;

 private:
  // Step 3 on: the bar-line search and, once the field is read, the references.
  int SearchBarLines(PCABC_SheetType& type);
  void TakeReferences(PCABC_SheetType& type);
  // Lab to the RGB of the basic calibration (NTSC primaries, linear); the fallback when a
  // channel leaves 0..255.
  bool LabToTarget(const double* lab, const double* fallback, double* target, const char* format);
  void SavePicture(const char* name);

  QX::IClock& m_clock;
  CNoBasicCalibrationHost m_noHost;
};

// The record of the identification thread: the object, whether it runs, the failed
// step, the sheet type it found and the result.
struct tSheetIdentificationThread {
  CSheetIdentification* object = nullptr;
  bool m_bRunning = false;
  int m_iFailedStep = 0;
  std::int32_t m_iProgram = 0;  // the sheet type
  int m_iResult = 0;
};

// Thread body; returns 0.
int Thread_IdentifyCalibrationSheet(void* record);
