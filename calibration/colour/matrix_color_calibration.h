#pragma once

// The colour-correction (CSC) matrix of one recognised IT8 scan: the sheet's IT8
// reference file is read, each reference patch paired with the colour the finder
// measured, the colour error of the scan (ALE) measured, and the 3 x 3 matrix that maps
// the measured RGB onto the reference RGB found by least squares.

#include <cstdint>
#include <memory>
#include <vector>

#include "calibration/colour/find_it8.h"
#include "calibration/colour/orm_matrix.h"

class CScanner;

// One patch. A reference line's numbers 1 to 3, 7 and 8 are kept, not used.
struct tColorPatch {
  float fRed = 0, fGreen = 0, fBlue = 0;  // 0..255
  float fNum1 = 0, fNum2 = 0, fNum3 = 0;
  float fLabL = 0, fLabA = 0, fLabB = 0;  // CIE L*a*b* (D50)
  float fNum7 = 0, fNum8 = 0;
  char szName[10] = {};  // A1 .. L22, GS0 .. GS23
  bool bValid = true;
};

class CMatrixColorCalibration {
 public:
  // 264 colour patches and 24 gray patches.
  static constexpr int kSets = 288;
  // A reference file holds 288 lines of about 100 characters; only this many of its
  // first bytes are read, which leaves room for long headers.
  static constexpr long kMaxReferenceBytes = 1 << 20;

  enum { eRunning = 1, eCompleted = 2, eOpenFailed = 3, eEmpty = 4, eNotIT8 = 5 };

  CMatrixColorCalibration();
  CMatrixColorCalibration(const CMatrixColorCalibration&) = delete;
  CMatrixColorCalibration& operator=(const CMatrixColorCalibration&) = delete;

  CScanner*& Scanner() { return m_pScanner; }

  // False when the reference file cannot be used, when the finder is missing, or when
  // the file names none of the 108 patches the ALE is measured on.
  bool Calculate_dE(CFindIT8* finder, const char* refFile, bool sRGB);
  // False when the reference file cannot be used or the matrix cannot be solved (a
  // singular normal matrix, or numbers of the file that are not finite); m_dMatrix then
  // keeps its previous value.
  bool Calculate_CSC(CFindIT8* finder, const char* refFile, bool sRGB, int dpi);
  bool ReadIT8RefFile();
  bool ReadIT8RefFile(const char* path);
  bool ExtractDataSets(CFindIT8* finder, bool sRGB);
  int Do_Delta_E();
  // Throws OrmMath::OrmMatrixError when the normal matrix is singular.
  void DoMatrixColorCalculation(bool sRGB);
  bool Reverse_Gamma22(CFindIT8* finder);

  // ---- Camera gain/offset vectors (scanner buffer 58) ----
  // One pixel: output = (raw - fOffset) x fGain.
  struct tGainOffset {
    float fGain = 0;
    float fOffset = 0;
  };
  // Buffer 58 holds per camera and colour: kind 0 the gain (or its high byte), 1 its low
  // byte, 2 the offset (or its high byte), 3 its low byte.
  static constexpr int kProfileBuffer = 58;
  static constexpr int kProfileLengthBuffer = 156;
  static constexpr int kCisModeBuffer = 224;
  // The pictures carry at most eight cameras.
  static constexpr int kMaxCameras = 8;

  virtual ~CMatrixColorCalibration() = default;
  virtual bool ReadCameraProfileVector(int kind, int camera, int colour, std::vector<unsigned char>& bytes);
  virtual bool WriteCameraProfileVector(int kind, int camera, int colour, std::vector<unsigned char>& bytes);
  bool ReadCameraGainOffsetVector(int camera, int colour, std::vector<tGainOffset>& pixels);
  bool WriteCameraGainOffsetVector(int camera, int colour, std::vector<tGainOffset>& pixels);
  // Maps every camera's vector of the colour so that raw a gives b and raw c gives d.
  // Every camera is read and mapped before the first write; a failed write puts the
  // read values back into the cameras already written.
  bool AdjustGainOffsetProfile(int colour, float scanBlack, float refBlack, float scanWhite, float refWhite);
  // False, before any scanner access, without the gray scale as the last 24 data sets.
  bool AdjustGainOffsetAndScannedRGBValues();
  // The byte encoding of one pixel for the current format flags, and back.
  void EncodePixel(const tGainOffset& pixel, unsigned char* kinds) const;
  tGainOffset DecodePixel(const unsigned char* kinds) const;

  int m_iStatus = 0;
  double m_dMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double m_dALE = -1.0;
  double m_dWhiteLevel = 214.0;
  CScanner* m_pScanner = nullptr;
  OrmMath::OrmMatrix m_ScanRGB, m_RefRGB, m_ScanT, m_Normal, m_NormalInv, m_Pseudo, m_CSC;
  char m_szIT8RefFile[512] = {};
  std::unique_ptr<tColorPatch[]> m_pRefRecords;
  int m_iRefCount = 0;
  std::vector<char> m_pFileBuffer;
  std::unique_ptr<tColorPatch[]> m_pScanSets;
  std::unique_ptr<tColorPatch[]> m_pRefSets;
  int m_iSetCount = 0;
  int m_iProfileLength = 0;
  bool m_bOffset16 = false;
  bool m_bPlainValues = false;
  bool m_bGain16 = false;
  float m_fOffsetScale = 4.0f;
  bool m_bAdjustGainOffset = false;

 private:
  void SetPath(const char* path);
  // Parses one data line into the next record; false (logged) when it is not taken.
  bool ParseDataLine(const char* line);
  void LogStatistics(int dpi, const std::vector<float>& dE);
};
