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

struct tCallbacks;

// The engine's error callback: the handle and an error text.
using tEngineErrorCallback = int (*)(int h, char* text);
// What NotifyEngine tells the engine changed (eNotification values).
constexpr int kNotifyCameraFineDelay = 6;
constexpr int kNotifyMode = 3;
// Inquiry pages 0xC0 to 0xC7, in that order (each at least 255 bytes).
constexpr int kVendorInquiryPages = 8;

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

  // Whether a handle sharing the scanner data of h has a scan under way (its engine not
  // at rest): what changes that data (a new duplicate's set-up) waits for none and is
  // refused. Without a host-side processing nothing scans.
  virtual bool ScannerDataBusy(int) { return false; }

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

  // ---- Identifying a scanner and setting up its engine ----
  // Model identification from pages 0xC0, 0xC1 and 0xC7: true for a software scanner; the
  // model configuration it makes goes into the record of h with the software-scanner flag.
  // False for a scanner that processes in firmware, or one of an unknown family.
  virtual bool FindConfiguration(int h, std::uint8_t* pageC0, std::uint8_t* pageC1,
                                 std::uint8_t* pageC7) = 0;
  // Makes the host-side engine of handle h (h2 the handle it reports as well). Null scanner
  // data and line mask: the engine makes its own; a duplicate passes those of the handle it
  // duplicates. The caller owns the engine (StopAndDeleteEngine). Null when no engine can
  // be made.
  virtual CCorvane* CreateEngine(tEngineErrorCallback onError, int h, int h2, CScannerData* data,
                                 CLineMask* mask, eMemoryMode mode, int sharedMemorySize,
                                 CConfMgr* configuration, bool calledByTools) = 0;
  // Initialises the engine of h for the bit modes and calculation variant: 0 or an error.
  virtual int InitEngine(int h, bool sixteenBitInput, bool sixteenBitCalculation,
                         eCalcMode mode) = 0;
  // The scanner data and line mask of the engine of h (borrowed), or null.
  virtual CScannerData* EngineScannerData(int h) = 0;
  virtual CLineMask* EngineLineMask(int h) = 0;
  virtual void SetScanPhysicalWidthAndDpiAllowed(int h, bool allowed) = 0;
  virtual int GetBufferSize(int h, int* size) = 0;
  virtual int SetBufferSize(int h, int size) = 0;
  virtual int GetPadding(int h, int type, int side, int* value) = 0;
  virtual int SetPadding(int h, int type, int side, int value) = 0;
  virtual int GetSetWindowSizes(int h, int* a, int* b) = 0;
  virtual int SetSetWindowSizes(int h, int a, int b) = 0;
  // The host's calculation variant (eCalcNormal when it has no SSE2).
  virtual eCalcMode HostCalcMode() = 0;
  // Takes the product identification into the engine of h: 0 or an error.
  virtual int GetProductIdentification(int h, std::uint8_t* pageC0, std::uint8_t* pageC1,
                                       std::uint8_t* pageC7) = 0;
  // Adds the model's list of calculations to the engine of h: 0 or an error.
  virtual int SetCalcInCorvane(int h) = 0;
  // Loads the design data of the scanner into the engine of h: 0 or an error.
  virtual int GetScannerDesignData(int h, std::uint8_t* const (&pages)[kVendorInquiryPages]) = 0;
  // Reads the calibration records from the scanner's special flash when needed.
  virtual bool ReadSpecialFlashIfRequired(int h, bool bootMode) = 0;
  // Registers the bit modes of page 0xC1 with the engine; whether a 16-bit mode exists.
  virtual bool GetPrecisionBitModesAndHas16Bit(int h, std::uint8_t* pageC1) = 0;
  // Reads padding, offsets, thickness support, scaling range, set-window sizes and speeds
  // into the engine of h, stopping at the first failure: 0 or that failure. The speeds,
  // the Y scaling range and the speed flag are on page 0xC7.
  virtual int GetAfterInit(int h, std::uint8_t* pageC1, std::uint8_t* pageC7) = 0;
};

// The installed host-side processing, or the built-in stand-in.
IHostProcessing& HostProcessing();
// Installs an implementation (null: the stand-in again). The caller keeps ownership.
void SetHostProcessing(IHostProcessing* processing);
// The host's calculation variant: SSE4.1, SSE2, or eCalcNormal without either.
eCalcMode DetectHostCalcMode();
// A line "text value" of the engine log of the installed processing.
void LogWithValue(bool error, const char* text, int value);
