#pragma once

// What the flat interface asks of the host-side processing of scanners that leave their
// image processing to the host: the emulated firmware commands, the waits for the
// engine, the counted unit reservation, the engine's log and its queries. The access
// library owns this interface; the host-processing subsystem implements it and installs
// itself with SetHostProcessing.
//
// Until one is installed, the built-in stand-in answers every command with -115 (an
// error of the host-side processing) and writes nothing: no scanner can then be a
// software scanner, because only the host-side processing gives a record its engine.

#include <cstdint>

#include "access/scanner_table.h"
#include "engine/engine_vocabulary.h"
#include "runtime/memory_and_gap_modes.h"

struct tCallbacks;

// Notifications of NotifyEngine.
constexpr int kNotifyMode = 3;
constexpr int kNotifyCameraFineDelay = 6;
// The vendor inquiry pages whose contents are the scanner's design data.
constexpr std::uint8_t kFirstDesignDataPage = 0xC0;
constexpr int kDesignDataPages = 8;
constexpr int kDesignDataPageLength = 255;

class IHostProcessing {
 public:
  virtual ~IHostProcessing() = default;

  // ---- Emulated commands of a software scanner (engine in the record) ----
  // Patches an inquiry page that the firmware read; its result is the command's result.
  virtual int Corvane_scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length,
                                      std::uint8_t page) = 0;
  virtual int Corvane_scanScan(int h, std::uint8_t* list, std::uint8_t length) = 0;
  // forward (initialised true by the caller) stays true when the firmware must answer.
  // lock carries the library lock, which the wait for data may leave and re-enter.
  virtual int Corvane_scanRead(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                               std::uint16_t qualifier, int* bytes, bool* forward,
                               TAKE_CRIT_SECT* lock) = 0;
  virtual int Corvane_scanSetWindow(int h, std::uint8_t* block, std::uint16_t length) = 0;
  virtual int Corvane_scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode,
                                     std::uint8_t id, std::uint32_t offset, std::uint32_t length,
                                     bool* forward) = 0;
  virtual int Corvane_scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode,
                                      std::uint8_t id, std::uint32_t offset,
                                      std::uint32_t length, bool* forward) = 0;
  virtual int Corvane_scanSend(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                               std::uint16_t qualifier, bool* forward, TAKE_CRIT_SECT* lock) = 0;

  // ---- Waits ----
  // Waits (bounded) until the engine of h is idle and its data retriever ended.
  virtual int CheckForCorvaneStopped(int h, TAKE_CRIT_SECT* lock) = 0;
  // Waits (bounded) until the scanner reports ready before a scan.
  virtual int CheckForStatusReady(int h, const char* caller) = 0;

  // ---- Direct firmware commands: the counted unit reservation ----
  virtual int INTERNAL_scanReserveUnit(int h, bool reserve) = 0;
  virtual int INTERNAL_scanReleaseUnit(int h, bool keep, std::uint32_t processId) = 0;

  // ---- After buffer commands ----
  // Reads the area layout again with the counts of the record's scanner data.
  virtual int GetAreaLayout(int h) = 0;
  virtual int RewriteScaling(int h) = 0;
  virtual int RewriteCCDAndKPLateStopStart(int h) = 0;
  virtual void LogAnalogGainOffsetValues(int h, std::uint8_t* buffer, std::uint32_t length) = 0;
  virtual void LogLightLevelValues(int h, std::uint8_t id, std::uint8_t* buffer,
                                   std::uint32_t length, const char* heading) = 0;

  // ---- The engine of a record ----
  // Fills the engine's 24-entry permanent enable list; 0 or an error code.
  virtual int GetPermanent(int h, eEnableCalc* list) = 0;
  virtual int GetStitchedImageRequested(int h, bool* requested) = 0;
  // A line of the engine log (with error: also to the engine's error report).
  virtual void Log(bool error, const char* text) = 0;
  // A client text into the engine log of h.
  virtual void LogText(int h, const char* text) = 0;
  // Hands the host's callback record to the engine.
  virtual void SetCallBacks(const tCallbacks& callbacks) = 0;
  // Stops and deletes an engine the table owns.
  virtual void StopAndDeleteEngine(CCorvane* engine) = 0;
  // Releases the special-flash caches of the emulation when the library closes.
  virtual void ReleaseSpecialFlashCaches() = 0;

  // ---- Calibration data sets of raw scan files ----
  // Stores (load false) the data set `type` of h into buffer at position, or loads it
  // (load true) from there, reading nothing at or past `size`; advances position past the
  // set. 0 or an error code.
  virtual int ReadWriteData(int h, bool load, eDataType type, int index, std::uint8_t* buffer,
                            std::uint32_t size, std::uint32_t& position,
                            std::uint32_t& scratch) = 0;
  // Tells the engine of h that a setting (eNotification value) changed.
  virtual void NotifyEngine(int h, int what) = 0;

  // ---- Making and setting up the engine of a record ----
  // A new engine for handle h (engine handle h2) reporting its errors to onError; null
  // scanner data and line mask make the engine create its own. Null when no engine can
  // be made (always, until the host-side processing is installed). The table owns it
  // and deletes it with StopAndDeleteEngine.
  virtual CCorvane* CreateEngine(int (*onError)(int h, char* text), int h, int h2,
                                 CScannerData* data, CLineMask* mask, eMemoryMode mode,
                                 int sharedMemorySize, CConfMgr* configuration,
                                 bool calledByTools) = 0;
  // The engine's scanner data and line mask, which the record borrows.
  virtual CScannerData* GetScannerRef(CCorvane* engine) = 0;
  virtual CLineMask* GetLineMaskRef(CCorvane* engine) = 0;
  // Takes the design data of h from its vendor inquiry pages 0xC0 to 0xC7 (in page order).
  virtual int GetScannerDesignData(int h, std::uint8_t (*pages)[kDesignDataPageLength]) = 0;
  virtual int SetCalcInCorvane(int h) = 0;
  // Initialises the engine of h for its bit modes and calculation variant.
  virtual int InitEngine(int h, bool sixteenBitInput, bool sixteenBitCalculation,
                         int calcMode) = 0;
  // What the emulation derives from pages 0xC1 and 0xC4 once the engine is initialised.
  virtual int GetAfterInit(int h, const std::uint8_t* pageC1, const std::uint8_t* pageC4) = 0;
};


// The installed host-side processing, or the built-in stand-in.
IHostProcessing& HostProcessing();
// Installs an implementation (null: the stand-in again). The caller keeps ownership.
void SetHostProcessing(IHostProcessing* processing);
