// The command object of a scanner with the vendor's operations: each one or two primitives
// of the basic command object with a fixed data type, qualifier, buffer id, length and byte
// order. It also owns the scanner's SET WINDOW block, its three gamma tables, the scan
// mode, the batch state, the black-and-white point and the automatic move after a scan,
// and applies them before a scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command/basic_scanner.h"
#include "command/gamma_table.h"
#include "command/scanner_records.h"
#include "command/set_window_parms.h"
#include "runtime/clock.h"

namespace nsTAVI {

using ScanModeType = int;
enum : ScanModeType {
  kScanModeGray8 = 0x80,
  kScanModeColor24 = 0x100,
};

using AutoMoveType = int;
enum : AutoMoveType {
  kAutoMoveNone = 0,
  kAutoMoveUnload = 1,
  kAutoMoveEject = 2,
  kAutoMoveLoad = 3,
  kAutoMoveEjectBack = 4,
};

// The attributes the vendor operations read.
enum : AttributeIdType {
  kAttrNumberOfCameras = 18,
  kAttrBufferSize = 20,
  kAttrMaxSetWindowParamSize = 30,
  kAttrLensCorrection = 42,
  kAttrFastBatchMode = 59,
  kAttrSoftwareScanner = 61,
  kAttrScannerFamily = 62,
  kAttrSizeOfGammaTable = 104,
  kAttrDisplayLedMask = 143,
};

class CGenericScanner : public CBasicScanner {
 public:
  // The longest a transport wait polls before it gives up, unless set otherwise.
  static constexpr std::int64_t kDefaultWaitLimitMs = 600'000;
  // Cameras a scanner may report; the stitch and line buffers are sized by the count.
  static constexpr int kMaxCameras = 255;

  // `clock` times the status and paper caches, the pauses and the waits.
  CGenericScanner(int handle, const std::string& name, QX::IClock& clock = QX::SystemClock());
  ~CGenericScanner() override;
  CGenericScanner(const CGenericScanner&) = delete;
  CGenericScanner& operator=(const CGenericScanner&) = delete;

  // Power and scanning.
  int StopScanning();
  int PowerDown();
  int ConditionalSleep();
  int GetImageData(std::uint8_t* buffer, int length, int& count);

  // Status.
  int GetStatus(std::uint8_t* buffer, int length);
  int GetStatus(SCANNER_STATUS& status);
  int GetByteInStatusField(int index, std::uint8_t& value);
  int GetDwordInStatusField(int index, std::uint32_t& value);
  int GetMediaStatus(MediaStatusType& status);
  int GetCurrentLoadPosition();
  int IsPaperGuideInExtThicknessPosition(bool& extended);
  int GetAdjustmentStatus(std::uint8_t& value);
  int GetAdjustmentErrors(std::uint8_t& value);
  int GetStitchErrors(std::uint8_t& value);
  std::vector<int> GetPaperSensorInfo();
  bool IsOriginalPresent();
  bool IsLoading();
  bool IsEjecting();
  bool IsReadyToEjectOrLoad();
  int GetStatistics(SCANNER_STATISTICS& statistics);
  int GetBytesPerLine(int& bytes);
  int GetStitchLimits(int& minimum, int& maximum);

  // Batch mode, resolution function, quality, panel.
  int SetBatchMode(bool on);
  int IncrementScanCount();
  int GetResolutionFunction(int& function);
  int SetResolutionFunction(int function);
  int SetQualityLevel(bool high);
  int HighQualitySet(bool& high);
  int SetReadyLED(bool on);
  int GetSpeedControl(std::uint8_t& value);
  int SetSpeedControl(std::uint8_t value);
  int SetCustomStitchOffsets(bool a, bool b);
  int GetCustomStitchOffsets(bool& a, bool& b);
  int MoveOriginal(const std::string& text);
  int ApplyBWPoint();
  int ApplyGammaCurve();

  // Buffers.
  int SetVerticalAdjustment(int value);
  int GetVerticalAdjustment(int& value);
  int SetHorizontalAdjustment(int value);
  int GetHorizontalAdjustment(int& value);
  int SetPaperLoadMethod(int method, int value);
  int GetPaperLoadMethod(int& method, int& value);
  int SetPaperHandlingMethod(int method);
  int GetPaperHandlingMethod(int& method);
  int SetMaxOriginalMoveSpeed(int speed);
  int GetMaxOriginalMoveSpeed(int& speed);
  int SetMediaOffsetsNoFlash(int a, int b, int c);
  int GetStitchOffsets(std::vector<std::int8_t>& offsets, bool setA);
  int SetStitchOffsets(const std::vector<std::int8_t>& offsets, bool setA);
  int GetColorSpaceMatrix(int colorSpace, std::int16_t* coefficients);
  int ResetColorSpaceMatrix();
  int SetUse16BitFromScannerToSws(bool on);
  int SetLightSource(int source);
  int Setup16BitDuplicateFile(const std::string& text1, const std::string& text2, bool flag);

  // Transport.
  int LoadObject();
  int UnloadObject();
  int EjectObject(int parameter);
  int SetReadyMode();
  int MoveToLine(int line);
  int SetAccountingPrintInfo(const std::string& text);
  // The text sent once with the next scan start, then emptied.
  void SetAccountingScanInfo(const std::string& text) { m_accountingText = text; }

  // Scan set-up.
  void SetScanMode(ScanModeType mode);
  ScanModeType GetScanMode() const { return m_scanMode; }
  void SetWindowParm(WindowParameterType type, std::int32_t value);
  std::int32_t GetWindowParm(WindowParameterType type);
  bool HasWindowParm(WindowParameterType type);
  int SetScanWindow();
  int ApplySetWindowParms();
  int ApplyAllScanParms();
  int ApplySetWindowAndStartScan(bool skipScanParms);
  void SetGammaCurve(const std::uint8_t* table, char channel, int size);
  bool SupportsAutoMove();
  void SetAutoMove(AutoMoveType type);
  int DoAutoMove();

  // Waits for the transport: each polls the media status every 10 ms until the movement
  // ends, the wait limit passes or a stop is requested (both answer false).
  bool WaitForMoveToFinish();
  bool WaitForEjectToFinish();
  bool WaitForLoadToFinish();
  bool WaitForUnloadToFinish();
  void SetWaitLimitMs(std::int64_t ms) { m_waitLimitMs = ms; }
  // Ends a running wait and every later one until ClearStopRequest.
  void RequestStop() { m_stop.store(true); }
  void ClearStopRequest() { m_stop.store(false); }

  int GetBatchState() const { return m_batchState; }
  int GetScanCount() const { return m_scanCount; }

 private:
  struct WaitRule;
  bool WaitFor(const WaitRule& rule);
  int ReadData(std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier);
  int SendData(const std::uint8_t* data, int length, std::uint8_t type, std::uint16_t qualifier);
  int ReadBufferAt(std::uint8_t* buffer, std::uint8_t id, std::uint32_t offset, std::uint32_t length);
  int WriteBufferAt(const std::uint8_t* data, std::uint8_t id, std::uint32_t length);
  int SendOneZero(std::uint8_t type, std::uint16_t qualifier);
  int GetBe32Buffer(std::uint8_t id, int& value);
  int PutBe32Buffer(std::uint8_t id, std::uint32_t value);
  int CameraCount();
  int WriteLightSource(std::uint16_t tag);
  int PositionWhenReady(int type, int count);
  CSetWindowParms& SetWinParms();

  QX::IClock& m_clock;
  std::atomic<bool> m_stop{false};
  std::int64_t m_waitLimitMs = kDefaultWaitLimitMs;

  ScanModeType m_scanMode = kScanModeColor24;
  int m_batchState = 0;
  CGammaTable m_red, m_green, m_blue;
  int m_bwPoint[2] = {255, 0};
  std::string m_accountingText;
  AutoMoveType m_autoMove = kAutoMoveNone;
  int m_scanCount = 0;
  std::unique_ptr<CSetWindowParms> m_window;
  std::vector<std::uint8_t> m_lastWindow;
  std::vector<std::uint8_t> m_lastGamma;
};

}  // namespace nsTAVI
