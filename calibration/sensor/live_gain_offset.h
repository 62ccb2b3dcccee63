#pragma once

// Live gain/offset calibration: moves the analogue front end's gain and offset per camera,
// colour and odd/even pixel group while a continuous scan runs over the scanner's internal
// reference. Per CIS mode a record (CLiveGainOffset_Data) holds targets, limits, step,
// the learned call delay and even phase, and the front-end values. Three phases per
// mode: a learning set-up sends a step, learning measures after how many buffers it shows
// and at which pixel phase the even pixels lie, calibrating runs one adjustment pass every
// call-delay buffers. One thread (the scan's driver); no locks.

#include <cstdint>

#include "calibration/toolkit/cont_scan.h"
#include "calibration/toolkit/gain_offset.h"

// The host's settings record, fields in this order; negative (or, for the data width,
// below 1) keeps the record's own value.
struct tLiveGainOffsetSettings {
  std::int32_t iLoopLimit = -1;  // of the basic calibration's loop; not copied here
  std::int32_t iDataWidth = -1;
  std::int32_t iBlack_Done_Limit = -1;
  std::int32_t iBlack_MaxAllowed = -1;
  std::int32_t iWhite_Done_Limit = -1;
  std::int32_t iWhite_MinAllowed = -1;
  std::uint8_t bCheckLightProfile = 0;
  std::int32_t iProfileSections = 50;
  std::int32_t iProfileMinLevel = 50;
  std::int32_t iProfileMinLevelEdge = 50;
  std::int32_t iProfileMaxLevel = 254;
};

// One CIS mode's block of the host's results record: per camera, colour (red, green,
// blue, gray) and group (0 odd, 1 even) the highest light-profile section level and that
// section's first and end pixel. The host clears it before the step.
struct tLiveGainOffsetResultBlock {
  std::int32_t iMaxLevel[8][4][2];
  std::int32_t iMaxLevelFirst[8][4][2];
  std::int32_t iMaxLevelEnd[8][4][2];
};

// The part of the host's calibration results the live gain/offset fills.
struct tLiveGainOffsetResults {
  std::int32_t iState;  // bit n: camera n failed the light-profile check
  tLiveGainOffsetResultBlock block[3];
};

class CLiveGainOffset_Data {
 public:
  explicit CLiveGainOffset_Data(CScanner* scanner);
  ~CLiveGainOffset_Data();
  CLiveGainOffset_Data(const CLiveGainOffset_Data&) = delete;
  CLiveGainOffset_Data& operator=(const CLiveGainOffset_Data&) = delete;

  // The gray picture's state for a gray scan, else the colour picture's.
  int* GetState(CContScan* scan);
  bool Done(ScanModeType mode);
  // Moves the offsets and gains of one camera and colour (0..2, or 3 gray) one step;
  // 0 or the first composite code raised. Do2 is the rule of family 38.
  unsigned int Do(int camera, int colour, int blackOdd, int whiteOdd, int blackEven, int whiteEven,
                  CContScan* scan);
  unsigned int Do2(int camera, int colour, int blackOdd, int whiteOdd, int blackEven, int whiteEven,
                   CContScan* scan);
  void LogValues(CContScan* scan);

  int m_iDPI = -1;
  int m_iCallDelay[2] = {-1, -1};  // gray, colour
  int m_iStep_Gray = 64;
  int m_iStep_Color = 64;
  int m_iDataWidth = 100;
  bool m_bFirstPass[2] = {true, true};  // colour, gray
  int m_iBlack_Target = 10;
  int m_iBlack_Done_Limit = 4;
  int m_iBlack_MaxAllowed = 30;
  bool m_bFixedOffset = false;
  int m_iWhite_Target = 200;
  int m_iWhite_Done_Limit = 7;
  int m_iWhite_MinAllowed = 180;
  bool m_bCheckLimits = true;
  int m_iBlack_SumDiff = 0;
  int m_iWhite_SumDiff = 0;
  bool m_CheckAndSetGobalCameraFailedNow = false;
  CGainOffset* m_pGainOffset = nullptr;
  int m_iEvenIndex_Offset[8];
  int m_iBlackStart[8];
  int m_iBlackEnd[8];
  int m_iLevel[8][4][4];  // black odd, white odd, black even, white even
  int m_iState[2] = {0, 0};  // gray, colour
  int m_iFamily = 0;
  bool m_bDone[2] = {true, true};  // gray, colour

  // The scanner's cameras (1..8): the front-end block always has room for eight.
  int m_iCameras = 1;

 private:
  unsigned int Step(int camera, int colour, int blackOdd, int whiteOdd, int blackEven, int whiteEven, bool family38);
};

class CLiveGainOffset {
 public:
  explicit CLiveGainOffset(CScanner* scanner);
  ~CLiveGainOffset();
  CLiveGainOffset(const CLiveGainOffset&) = delete;
  CLiveGainOffset& operator=(const CLiveGainOffset&) = delete;

  static constexpr int kMaxModes = 3;

  // The record of the scan's resolution, creating all records on first use; null when
  // none has it.
  CLiveGainOffset_Data* GetActual(CContScan* scan);
  // One call per received buffer: 0 or a composite result code.
  unsigned int Do(CContScan* scan);
  bool Done(CContScan* scan);
  unsigned int Learning_Setup(CContScan* scan, CLiveGainOffset_Data* data);
  unsigned int Learning(CContScan* scan, CLiveGainOffset_Data* data);
  // One adjustment pass over the current buffer: 0, -1 without a record, or a code.
  unsigned int Do_Impl(CContScan* scan);
  void LogValues(CContScan* scan);
  // Starts the current record from the gains and offsets the front end holds now.
  void PreserveScannerPreviousCalibration(CContScan* scan);

  bool m_bUseWindow[8] = {};
  int m_iWinStart[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int m_iWinEnd[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  bool m_bSingleCamera = false;
  int m_iCall_Do = 0;
  int m_iCall_EmptyBuffer = 0;
  int m_iCall_LastDPI = -1;
  int m_iTopDpi = -1;
  int m_iModeCount = 0;
  int m_iCall_LastMode = 0;
  int m_iCall_Learning = 0;
  int m_iCall_Calibrating = -1;
  int m_iDataWidth = -1;
  int m_iBlack_Done_Limit = -1;
  int m_iBlack_MaxAllowed = -1;
  int m_iWhite_Done_Limit = -1;
  int m_iWhite_MinAllowed = -1;
  bool m_bCheckLightProfile = false;
  int m_iProfileSections = 50;
  int m_iProfileMinLevel = 50;
  int m_iProfileMinLevelEdge = 50;
  int m_iProfileMaxLevel = 254;
  int m_iFailedCameras = -1;
  tLiveGainOffsetResultBlock* m_pResultBlock = nullptr;
  CLiveGainOffset_Data* m_pData[kMaxModes] = {};
  bool m_bDark[8][4] = {};
  double m_dLearnRef[8][4][4];

 private:
  unsigned int CheckLightProfile(CContScan* scan, CLiveGainOffset_Data* data);

  CScanner* m_pScanner = nullptr;
};

// Raises value to low when below it, then lowers it to high when above it.
void CheckInterval(short& value, short low, short high);
