#pragma once

// The colour calibration run: per CIS scan mode the IT8 target of the calibration sheet
// is scanned into this picture, located and measured, and its colour-correction matrix
// computed and written into the scanner as matrix types 0 (applied to scans) and 1 (the
// stored sRGB matrix), or, in verification mode, the stored matrix is checked against
// the reference data. Files of the run go to "ColorCalibration/" of the result folder.

#include <cstdint>
#include <memory>
#include <string>

#include "calibration/colour/matrix_color_calibration.h"
#include "calibration/toolkit/picture.h"
#include "calibration/toolkit/picture_scan.h"
#include "runtime/clock.h"

class CScanner;

class CCV2_ColorCalibration : public CPicture {
 public:
  // A scanner has at most eight CIS modes; verification results past this are not kept.
  static constexpr int kMaxVerify = 10;
  static constexpr double kMaxALE = 20.0;

  explicit CCV2_ColorCalibration(QX::IClock& clock = QX::SystemClock());
  ~CCV2_ColorCalibration();

  void SetScanner(CScanner* scanner);
  CScanner* Scanner() { return m_pScanner; }

  // `folder` ends in '/'; `it8File` is a file name inside the IT8 folder.
  std::uint32_t DoCalibration(const char* folder, const char* it8File);
  std::uint32_t ProcessScanMode();
  std::uint32_t DoScan();
  // Calibration error 1032 when the stored sRGB matrix is the unit matrix, else 0 (or the
  // scanner's error when it cannot be read).
  std::uint32_t CheckForUnityMatrix();
  std::string GetFilename(const std::string& suffix) const;
  int SetGenerationCSC();
  void Abort();

  bool m_bAbort = false;
  std::uint32_t m_iResult = 0;
  bool m_bMakeColorFolder = false;
  char m_szIT8Folder[512] = {};
  int m_iVerifyCount = 0;
  double m_dVerifyALE[kMaxVerify] = {};
  std::unique_ptr<CScan> m_pScan;
  CMatrixColorCalibration m_MatrixCalc;
  char m_szFolder[512] = {};
  char m_szIT8File[512] = {};
  int m_iMaxRescans = 5;
  bool m_bFixedPosition = false;
  double m_dPosX = -1.0;
  double m_dPosY = -1.0;
  bool m_bCalculate = true;
  int m_iMaxDpi = 400;
  CScanner* m_pScanner = nullptr;
  int m_iScanMode = 0;
  int m_iRescan = 0;
  bool m_bSaveTiff = false;
  bool m_bSaveErrorTiff = false;

 private:
  // Logs "Set sRGB matrix DPI:" with the mode and the three rows of the matrix.
  static void LogMatrix(int dpi, const double* matrix);
  std::uint32_t Fail(unsigned int id);
};
