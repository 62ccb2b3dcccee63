#pragma once

// The work of the bar-code reading task on its picture: the search for the bar code's
// frame (a dark line at its top and at its bottom, optionally size markers along both
// sides), the measurement of the 20 x 40 cells, the decoding, the check that the sheet
// is allowed, and the sheet's white and black references in RGB. The task wraps these
// steps with its scan, its stored scans and its result keys.

#include <cstdint>
#include <string>
#include <vector>

#include "calibration/toolkit/orm_bar_code.h"
#include "calibration/toolkit/picture.h"

class CPatchPosition;
class CResultBase;

// What the reading needs of the scanner beyond the picture: the conditions of the known
// sheet prints whose bar codes carry wrong values.
struct BarCodeScanner {
  bool duzerBilumeCis = false;
  bool harlo = false;
  int family = 0;
};

// Where and how the bar-code strip is scanned.
struct BarCodeScanWindow {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  int resolution = 200;
  int mode = 2;  // ScanModeType: 2 gray, 3 colour
};

// The window of the bar-code patch: with x or width -1, one camera width in front of the
// last camera. `scanWidth1200` is the scan width in 1/1200 inch (inquiry page 0xC1 byte
// 28), `pageC1Byte8` byte 8 of that page. A camera count below 1 counts as 1.
BarCodeScanWindow BarCodeScanWindowFor(const CPatchPosition& patch, int cameras, std::int32_t scanWidth1200,
                                       bool miravo, int pageC1Byte8);

// The scan and the stored scans, which the task supplies.
class IBarCodeScans {
 public:
  virtual ~IBarCodeScans() = default;
  // A load-scans folder is set: the picture is loaded instead of scanned.
  virtual bool LoadsScans() const = 0;
  virtual bool SavesScans() const = 0;
  virtual int Scan(CPicture& picture) = 0;
  virtual int LoadScan(const char* name, CPicture& picture) = 0;
  virtual void SaveScan(const char* name, CPicture& picture) = 0;
};

class CBarCodeReader {
 public:
  static constexpr const char* kScanName = "BarCodeScan.tif";
  static constexpr const char* kMarkedScanName = "BarCodeScan_Marked.tif";

  CBarCodeReader();

  // The task's work: load or scan (saving the scan when asked), read the frame and cells
  // (saving the marked scan when asked), then decode. 0 or a calibration result code.
  int Run(IBarCodeScans& scans);
  // After the task: a failed run's scan is kept when the task flag is set and the scans
  // are not saved anyway.
  void AfterRun(int result, bool taskFlag, IBarCodeScans& scans);

  // Frame search, size markers and cell measurement on the picture; 0 or the error of
  // the last search window (859 top line, 858 bottom line, 937 lines too close). Marks
  // the picture when `mark` is set.
  int ReadBarCode(bool mark);
  // Decodes the measured cells, checks the sheet and works out the references.
  int ParseBarCode();

  // The task's result keys, in the section of the task.
  void SaveResults(CResultBase& sink, const char* section) const;

  CPicture& Picture() { return m_Picture; }
  const COrmBarCode& BarCode() const { return m_BarCode; }
  COrmBarCode& BarCode() { return m_BarCode; }
  std::uint8_t GrayPivot() const { return m_uGrayPivot; }
  void GetWhite(double out[3]) const;
  void GetBlack(double out[3]) const;
  // The bar code's IT8 name when it is a plain file name (see SafeIT8Name), else empty.
  std::string GetIT8() const;
  const std::string& GetUniqueIdentifier() const { return m_sUniqueIdentifier; }
  // x and y of the top-left, top-right, bottom-left and bottom-right corner.
  const int* Corners() const { return m_iCorners; }
  const std::vector<int>& LeftMarkers() const { return m_LeftMarkers; }
  const std::vector<int>& RightMarkers() const { return m_RightMarkers; }
  bool MarkersFound() const { return m_bMarkersFound; }

  // Settings of the family's bar-code block.
  double m_dBlackOffset[3] = {0.0, 0.0, 0.0};
  bool m_bOverrideBlack = false;
  bool m_bOverrideWhite = false;
  double m_dBlackOverrideLab[3] = {-1.0, -1.0, -1.0};
  double m_dWhiteOverrideLab[3] = {-1.0, -1.0, -1.0};
  std::vector<std::string> m_AllowedSheets;
  BarCodeScanner m_Scanner;

 private:
  enum { eTopLeftX, eTopLeftY, eTopRightX, eTopRightY, eBottomLeftX, eBottomLeftY, eBottomRightX, eBottomRightY };

  bool FindBarCodeTop(int x0, int x1);
  bool FindBarCodeBottom();
  bool FindSizeMarkers(bool mark);
  void MeasureBarCodeValues(bool useMarkers, bool mark);
  void LogBarCodeValues() const;
  void LogSizeMarkers() const;
  void LogBarCode() const;
  int CheckSheetAllowed() const;
  void FixBadSheets(const double whiteLab[3], const double blackLab[3]);
  // Black reference from Lab plus the black offsets, each channel at least 0.
  void SetBlackFromLab(const double lab[3]);
  static void Lab2Rgb(const double lab[3], double rgb[3]);

  CPicture m_Picture;
  COrmBarCode m_BarCode;
  std::uint8_t m_uGrayPivot = 0;
  std::string m_sUniqueIdentifier;
  double m_dWhite[3] = {0.0, 0.0, 0.0};
  double m_dBlack[3] = {0.0, 0.0, 0.0};
  int m_iCorners[8] = {};
  std::vector<int> m_LeftMarkers;
  std::vector<int> m_RightMarkers;
  bool m_bMarkersFound = false;
};
