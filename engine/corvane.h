#pragma once

// CCorvane: the only door into the software scanner engine. The access library makes one
// per scanner handle of the family that leaves its image processing to the host, and the
// host-processing emulation drives it for every emulated firmware command. Behind it
// stands one set-up manager, which owns the rest of the engine; the facade owns the
// manager and the engine's allocator, starts and ends the engine session log, keeps the
// scan-settings log in step with the scans and turns every error into a result code:
// 0 success, 0xE000 failure (SetWindowBuffer and SetupForScan pass the manager's own
// result through), with the line "Caught ERROR in CCorvane::<method>" in the engine log.
//
// Errors an engine raises while one of its calls runs are reported to its error
// callback with its own scanner handle, whatever engines were made after it.
//
// Threads: construction, destruction, Init and the set-up calls come one at a time from
// the access library's commands; the write pair runs on the data retriever's thread and
// the read pair on the READ thread. SetCallBacks may come at any time.

#include <memory>

#include "engine/engine_vocabulary.h"
#include "engine/sws_manager.h"
#include "runtime/process_log.h"

class CConfMgr;
class CLineMask;
class CScannerData;
class CSharedMemory;
class ISWSStageFactory;
struct tCallbacks;

class CCorvane {
 public:
  using tErrorCallback = int (*)(int handle, char* text);

  // Opens an engine session (the session log counts it); a failure of the manager's
  // construction reaches the caller, with the session closed again.
  CCorvane(tErrorCallback onError, int scannerHandle, int nameNumber, CScannerData* data, CLineMask* mask,
           eMemoryMode memoryMode, int sharedMemorySize, CConfMgr* conf, bool calledByTools);
  ~CCorvane();
  CCorvane(const CCorvane&) = delete;
  CCorvane& operator=(const CCorvane&) = delete;

  // Where the engine's stages come from (null: the built-in ones); before Init.
  void SetStageFactory(ISWSStageFactory* factory);

  int GetExpectedBytesPerLine(int* bytes);
  int GetCurrentScanParameters(CImPar* parameters);
  int GetInputParameters(CImPar* parameters);
  int GetOutputParameters(CImPar* parameters);
  // 0xE000 also when a processor thread did not stop within its bound.
  int Stop();
  int IsIdle(bool* idle);
  int SetGammaBuffer(unsigned char* table, int length, ePrecision precision);
  int SetBWPointBuffer(unsigned char* buffer, int length);
  // The manager's per-camera byte counts; null after an error.
  int* GetBytesPerCamera(eEnds end, int* nrCam);
  int SetWindowBuffer(unsigned char* block, int length);
  // maxNrLines as the manager takes it: above 0 the engine's rings hold one record and
  // the first and last stages that many lines, -1 or 0 a normal scan. (Named the mode
  // index elsewhere; the manager, the only user of the value, reads it as a line limit.)
  int SetupForScan(int maxNrLines, eOddEvenPixels order);
  int QuickSetupForScan();
  int SetOddEvenPixels(eOddEvenPixels order, unsigned char* table, int length);
  int CalcControlRAMBuffer(int maxNrCam, int* offsets, int* lengths, unsigned char* buffer, int bufferLength,
                           bool upsampled, bool lostPixels, bool twoCamerasPerBoard, eOddEvenPixels order,
                           int oddEvenExtraBits, int bytesPerSample, unsigned char* oddEvenMarks);
  // Null after an error or once the engine is stopped.
  tBuffer* AllocateWriteBuffer();
  void SubmitWriteBuffer();
  tBuffer* AllocateReadBuffer();
  void SubmitReadBuffer(int taken);
  CScannerData* GetScannerRef();
  CLineMask* GetLineMaskRef();
  void SetHighQualityMode(bool on);
  bool GetHighQualityMode();
  int SetBufferSize(int size);
  int GetBufferSize(int* size);
  int Notify(eNotification item);
  void NotificationOfStopRequest(bool stopRequest);
  int StitchedImageRequested(bool requested);
  int GetStitchedImageRequested(bool* requested);
  int AllRealPixelsRequested(bool requested);
  // -1 after an error.
  int GetScanMode();
  int SetPermanent(eEnableCalc* list);
  int GetPermanent(eEnableCalc* list);
  int SetVolatile(eEnableCalc* list);
  int SetUseMode(int dpi);
  int GetUseMode(int* dpi);
  int ApplyMode(int dpi, bool* applied);
  int ApplyModeByIndex(int index, bool* applied);
  int RememberMode();
  int ReSetMode();
  int AddCalculations(bool* list);
  int SetShowNonImagePixels(bool show);
  int GetShowNonImagePixels(bool* show);
  int SetPadding(ePaddingType type, eSide side, int bytes);
  int GetPadding(ePaddingType type, eSide side, int* bytes);
  int SetScanPhysicalWidthAndDpiAllowed(bool allowed);
  int IsScanPhysicalWidthAndDpiAllowed(bool* allowed);
  int Bypass(bool bypass);
  int DoPerformanceTest(int n);
  int GetProcessedInfo(tProcessedInfo* first, tProcessedInfo* last);
  int GetNrLinesLostInConversion(int* lines);
  int ResetBufferSystem();
  int GetNrScans() const { return m_iNrScans; }
  int WriteBitModeToUse(CSWS_Manager::tBitMode mode);
  int ReadBitModeToUse(CSWS_Manager::tBitMode* mode);
  int AddBitModeAvailable(CSWS_Manager::tBitMode mode);
  int SetSetWindowSizes(int min, int max);
  int GetSetWindowSizes(int* min, int* max);
  int SetSpeedRequirement(eScanMode mode, int dpi, int speed);
  int SetFilePath48BitTiff(char* path);
  int SetFilePath48BitTiff_ICC(char* path);
  int SetFilePath48BitTiff_UseBifTiff(bool use);
  int GetHasCalcThatNeedsToKnowNumberOfExposuresPerScanline(bool* needs);
  int ScanBrailleBottomTurnOfTop();
  int ScanBrailleTopTurnOfBottom();
  int IsConverting(bool converting);
  // Starts the engine; the last argument is not used. The scan-settings log is opened
  // whether the engine started or not.
  int Init(bool input16Bit, bool calc16Bit, eCalcMode mode, int unused);
  // scanMode: the SCAN command's mode byte, for the scan-settings log.
  int Start(unsigned char scanMode);

  // The host's callback record: its create-thread callback for every engine thread; its
  // trace folder and logging switch while engine logging is off (so the first folder
  // stays once logging is on); its remove-file callback whenever a trace folder is given.
  static void SetCallBacks(const tCallbacks& callbacks);
  static void InitLogging();
  static void ExitLogging();

  void OpenLogSettings();
  void CloseLogSettings();
  void LogScanSettings(unsigned char scanMode);
  static void LogText(const char* text);

  // A line "###    KESTREL logs: <text>[ <value>]   ###" at log level 2 and above; with
  // report set also the error text to the registered error callback.
  void Log(bool report, const char* text);
  void Log(bool report, const char* text, const char* text2);
  void Log(bool report, const char* text, const char* text2, const char* text3);
  void Log(bool report, const char* text, int value);
  void Log(bool report, const char* text, long value);
  void Log(bool report, const char* text, char value);
  void Log(bool report, const char* text, double value);
  void Log(bool report, const char* text, bool value);

  CSWS_Manager* GetManager() const { return m_pManager.get(); }

 private:
  // Runs body with this engine's error scope; a caught error logs
  // "Caught ERROR in CCorvane::" + method and gives `error`. entry: the closing text of
  // the entry line (null: none).
  template <typename F>
  auto Guard(const char* method, const char* entry, decltype(std::declval<F>()()) error, F&& body)
      -> decltype(body());
  void EntryLine(const char* closing);
  void CaughtError(const char* method);

  std::unique_ptr<CSharedMemory> m_pSharedMemory;
  std::unique_ptr<CSWS_Manager> m_pManager;
  int m_iNrScans = 0;
  tErrorCallback m_fpErrorCallback;
  int m_iScannerHandle;
};
