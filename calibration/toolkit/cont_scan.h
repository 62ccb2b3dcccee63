#pragma once

// The continuous ("oscilloscope") scan: one window across the whole scanner width read
// buffer after buffer. Each buffer lands in m_Pic, is split into one line per colour
// channel, cleaned (saturated edges, invisible pixels, channel swaps and shifts) and may
// be recorded or replaced by a recorded one (CContScanReccorder). Around it: a flat-field
// correction from averaged background buffers, a median filter of that background, a
// check for CIS noise, a marker line for overlays, and the export of one buffer as an
// .ovk file with its replay.
//
// Buffers are reused between steps and only reallocated when a length grows. The
// sensor calibrations derive from this class and set its switches directly.

#include <algorithm>
#include <cstdint>
#include <string>

#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture.h"

class CContScanReccorder;
class COvkFileHeader;

enum eOrmColor : int {
  ORM_COLOR_RED = 0,
  ORM_COLOR_GREEN = 1,
  ORM_COLOR_BLUE = 2,
  ORM_COLOR_RGB = 3,
  ORM_COLOR_GRAY = 4,
};

class CContScan {
 public:
  explicit CContScan(CScanner* scanner = nullptr);
  ~CContScan();
  CContScan(const CContScan&) = delete;
  CContScan& operator=(const CContScan&) = delete;

  void SetScanner(CScanner* scanner) { m_ptrScanner = scanner; }
  void SetScanSpeed(int speed) { m_iScanSpeed = speed; }
  void SetScanHeight(double inches) { m_dScanHeight = inches; }

  // Set-up and reading. Results are 0, the flat interface's codes, or sense values.
  // A window whose buffers would pass the picture limit is refused (-115).
  int InitScan(ScanModeType mode);
  int SetUpScan(double x, double y, double width, double height, ScanModeType mode, int dpi, int speed);
  // The set-up's picture buffer: twice the read length `length` (a larger earlier one is
  // kept); a replay without a scanner takes it directly. False above the picture limit.
  bool TakePictureBuffer(int length);
  int DoScan_2();
  int ReadBuffer();
  void SplitBuffer();
  int StopScanning();

  // 0 red, 1 and 3 green (a gray line too), 2 blue, else null.
  std::uint8_t* GetBuffer(int channel);
  void MarkBuffer(int pos, int value);
  void ResetMarkerBuffer();
  const std::uint8_t* MarkerBuffer() const { return m_bufferMarker; }

  int GetAdjustedColor();
  int GetUnadjustedColor();
  int SelectAdjustedColor();

  // Flat field: sums of m_iBackgroundFrames buffers, then factors 214 / mean. Calls
  // after the conversion leave the factors as they are.
  void Analyze_Background();
  void DoSelfAdjust();
  void ResetBackground();
  void ResetQuickCorrect();
  const double* Background() const { return m_ptrBackground; }
  int BackgroundLength() const { return m_iBackgroundLength; }

  // Median of 255 values (every second value of the channel around each sample) over the
  // background of camera A; the element at index 128 of the descending order.
  void MedianFiltration();
  // The same through InsertInSortedArray, as the filter was first written: kept as the
  // reference the selection must equal.
  void MedianFiltrationBySorting();
  static void InsertInSortedArray(double* a, double v, int n);

  // Where two cameras' images meet, per camera in m_iWireFirst and m_iWireLast (pixel
  // columns of the whole line). Values outside the line count as 0.
  bool FindStitchWires();

  void Reset_255_Values();
  void ZeroNonVisiblePixels();
  bool BufferWithoutCISNoise();
  static bool BufferWithoutCISNoise(const CPicture& picture, const char* message);
  int IgnorPaperError(int& result);

  // Writes the current buffer as an oscilloscope .ovk file; false when it cannot be
  // created (a symbolic link, another user's file) or written.
  bool SaveOscillScan(const char* file, bool withId, const char* id, int m1, int m2, int m3, int c1, int c2,
                      int c3, const char* text);
  // Writes an MTF .ovk file: the same header opened by "[MTF]" with the width of the
  // picture's line, then the line, the five lines b1 to b5 (width bytes each; a null one
  // as zeros), i1 to i3 (32-bit little-endian), d[0..6] (IEEE 754 doubles, little-endian)
  // and f[0..6] (one byte each, 1 for true).
  bool Save_MTF_Scan(const char* file, bool withId, const char* id, int m1, int m2, int m3, int c1, int c2, int c3,
                     const std::uint8_t* b1, const std::uint8_t* b2, const std::uint8_t* b3, const std::uint8_t* b4,
                     const std::uint8_t* b5, int i1, int i2, int i3, const double* d, const bool* f,
                     const char* text);
  // Loads the sharpness sheet: paper moves on, a second's pause, the sheet to 6 inches
  // (OBJECT POSITION 1/7200), then the paper wait. The position's result; -152 without a
  // scanner.
  int Load_MTF_Sheet();
  // Loads an exported file for replay. False, nothing loaded, when it cannot be opened,
  // its header length does not lie inside it (or passes the header limit), or its
  // "Width=" passes the bytes that follow.
  bool ReadLog(const char* file);
  // The next whole frame of the loaded file into the picture buffer, then split. A frame
  // that would run past the loaded data is never played: the index wraps to 0 first.
  bool ViewLog();

  void InitializeReccorder();
  CContScanReccorder* Reccorder() { return m_pRecorder; }
  void RemoveBuffers();
  void Start_Logging() {}
  void LogScan() {}

  // Bytes of the picture buffer (twice the read length).
  int BufferBytes() const { return m_iBufferBytes; }
  // The bytes of m_Pic that hold data when another reader filled it (a single raw scan
  // into the picture), at most its length; SplitBuffer splits no more than these.
  void SetBufferBytes(int bytes) { m_iBufferBytes = std::clamp(bytes, 0, std::max(m_Pic.m_iLength, 0)); }
  int RawLength() const { return m_iRawLength; }
  int MarkerLength() const { return m_iMarkerLength; }

  // Switches and state, in the order the sensor calibrations know them.
  bool m_bReserved0 = false;
  bool m_bHalfPixelsPending = false;
  bool m_bHalfPixels = false;
  bool m_bViewLog = false;
  std::uint8_t* m_pLogData = nullptr;
  int m_iLogLength = -1;
  int m_iLogIndex = 0;
  bool m_bReset255 = false;
  int m_iLogCount = 0;
  int m_iLogLimit = 20;
  bool m_bCorrected = false;
  std::uint32_t m_uiReadMs = 0;
  bool m_bKeepCisMode = false;
  int m_iScanSpeed = 255;
  int m_iResolution = -1;
  double m_dScanHeight = 0.0;
  double m_dTop = 0.0;
  CScanner* m_ptrScanner = nullptr;
  CPicture m_Pic;
  int m_eColor = ORM_COLOR_GREEN;
  int m_iSelectedCamera = 0;
  int m_iReserved1 = 1;
  std::uint8_t* m_pRed = nullptr;
  std::uint8_t* m_pGreen = nullptr;
  std::uint8_t* m_pBlue = nullptr;
  bool m_bGamma22 = false;
  bool m_bWindowBit5 = false;
  bool m_bWindowBit6 = false;
  bool m_bGainTimes4 = false;
  bool m_bZeroNonVisible = false;
  std::uint8_t* m_pSpare1 = nullptr;
  std::uint8_t* m_pSpare2 = nullptr;
  int m_iSpareCounter = 0;
  bool m_bSwapRG = false, m_bSwapGB = false, m_bSwapRB = false;
  bool m_bShiftRedRight = false, m_bShiftGreenRight = false, m_bShiftBlueRight = false;
  bool m_bShiftRedLeft = false, m_bShiftGreenLeft = false, m_bShiftBlueLeft = false;
  std::uint8_t* m_bufferMarker = nullptr;
  int m_iMarkerLength = 0;
  int m_iRawLength = 0;
  int m_iWireLast[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int m_iWireFirst[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  std::uint16_t m_usSpare = 0;
  int m_iBackgroundCount = -1;
  int m_iBackgroundFrames = 20;
  double* m_ptrBackground = nullptr;
  int m_iBackgroundLength = -1;
  bool m_bCustomScanCommand = false;
  std::uint8_t m_ucScanCommand = 0xFD;
  std::string m_szError;

  // The guard mark after the marker line's spare bytes.
  static constexpr std::uint8_t kMarkerGuard[3] = {0xA5, 0x5A, 0xC3};

 private:
  friend class CContScanReccorder;
  bool SoftwareScanner();
  bool RgbCorrection();
  // (Re)creates the three channel lines with m_iRawLength bytes each.
  void AllocateChannelLines();
  void PutExportHeader(COvkFileHeader& header, bool mtf, int width, bool withId, const char* id, int m1, int m2,
                       int m3, int c1, int c2, int c3, const char* text);
  void AllocateMarker();
  // Pixels of the current width whose bytes lie inside the buffer and the channel lines.
  int SplitPixels() const;
  void ShiftChannel(std::uint8_t* line, int channel, bool right, int pixels);

  CContScanReccorder* m_pRecorder = nullptr;
  int m_iBufferBytes = 0;
};

// A whole picture collected line by line with the continuous scan.
class CContScanPicture {
 public:
  // Collects `lines` lines into pic (or until it is full); the last step's result, 0 then.
  // A step that adds no line (nothing read, no lines, or CIS noise) pauses 200 ms on the
  // scanner's clock; once nothing has been added for CScanner::kUnboundedWaitLimitMs the
  // collection ends with the calibration code of id 1185, and a cancel request ends it
  // with that of id 120.
  static int ScanPicture(CScanner* scanner, CPicture* pic, int lines, PICTURE_DATA kind);
  static bool BufferWithoutCISNoise(CPicture* pic) {
    return pic == nullptr ||
           CContScan::BufferWithoutCISNoise(*pic, "CContScanPicture::BufferWithoutCISNoise()     Noise detected.");
  }
};
