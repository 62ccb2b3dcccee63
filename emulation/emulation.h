#pragma once

// The host-side processing of scanners that leave their image processing to the host:
// the frame every emulated command shares (error rows, time stamps, the loggers, the
// choice of stages), the commands it sends straight to the firmware with the counted
// unit reservation, model identification, the design data and the after-init values,
// and the small services the emulated commands share.
//
// Everything runs under the library lock of the access library (the direct commands
// take it themselves); none of these functions is thread-safe on its own.
//
// Results are plain ints: 0 good, -115 refused or failed, the firmware's code for a
// failed firmware command, 0xE000 for a failed engine call.

#include <cstddef>
#include <cstdint>

#include "access/scanner_table.h"
#include "engine/engine_vocabulary.h"

class CConfMgr;
class CScannerData;

namespace qx::emulation {

// ---- Frame -------------------------------------------------------------------------------------

// The row (0 to 469) of the scanner error table whose id is the low 16 bits of code, or -1.
int FindErrorIndex(int code);
// The local date and time as "d/m-yyyy hh:mm:ss" into text (at least 33 bytes); false and
// "no time stamp" when the stamp would not fit 32 characters.
bool CreateTimeStamp(char* text);
// SET WINDOW block into the access-library log, one line per byte (trace level above 0).
void LogBuffer(const std::uint8_t* buffer, std::uint16_t length);
// Buffer 0x38 (analogue gain and offset) into the engine log of h; 0.
int LogAnalogGainOffsetValues(int h, const std::uint8_t* buffer, std::uint32_t length);
// Light-level buffers 0x18, 0x19, 0x1B, 0x1C into the engine log of h; 0.
int LogLightLevelValues(int h, std::uint8_t id, const std::uint8_t* buffer, std::uint32_t length,
                        const char* title);
// Chooses the engine's stages from the model configuration, or none with
// [SCANNER] DISABLE_PROCESSING; gray patches go when gray or colour matching stays.
int SetCalcInCorvane(int h);
// Drains the engine of h after a stop request (at most 60 reads), leaving the library lock
// during its pauses when lock is given.
int TryUnlock(int h, TAKE_CRIT_SECT* lock);
// Whether another handle sharing the scanner data of h (a duplicate, or the handle it
// duplicates) has a scan under way, its engine not at rest: a SET WINDOW or SCAN of h
// would change the mode and settings that scan's stages read while they run.
bool SharedScannerDataBusy(int h);

// A line of the engine log of h (nothing when h has no engine).
void EngineLog(int h, bool error, const char* text);
void EngineLog(int h, bool error, const char* text, int value);
// The trace line of a pixel table (kind 0 to 3: gain MSB, gain LSB, offset MSB, offset
// LSB) whose size does not match the command's length.
extern const char* const kPixelTableCopyErrors[4];
// A line of the engine log of h made from a printf format.
void EngineLogFormat(int h, bool error, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same, and the line after a blank in the trace (level 1).
void EngineLogAndTrace(int h, bool error, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- Direct firmware commands ------------------------------------------------------------------

int INTERNAL_scanSend(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                      std::uint16_t qualifier);
int INTERNAL_scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                            std::uint32_t offset, std::uint32_t length);
int INTERNAL_scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                             std::uint32_t offset, std::uint32_t length);
// Counted reservation of the unit of h: the firmware is asked on the first only. Counts
// are kept per scanner (a duplicate counts with its scanner), at most kMaxReservations.
int INTERNAL_scanReserveUnit(int h, bool reserve);
int INTERNAL_scanReleaseUnit(int h, bool keep, std::uint32_t processId);
int INTERNAL_ReserveUnitIfRequired(int h, bool* reserved);
int INTERNAL_SetExpectedBytesPerLine(int h, int bytesPerLine);
// The reservation count of the scanner of h (0 without library).
std::uint32_t ReservationCount(int h);
constexpr std::uint32_t kMaxReservations = 1000;

// ---- Model identification and after-init values ------------------------------------------------

// Reads pages 0xC0 and 0xC1 into the buffers (256 bytes each) and makes the model
// configuration of the family: true for a software scanner.
bool FindConfiguration(int h, std::uint8_t* pageC0, std::uint8_t* pageC1);
// Padding, side offsets, thickness support, Y scaling range, set-window sizes and speeds,
// stopping at the first failure. The speeds, Y range and speed flag come from page 0xC7.
int GetAfterInit(int h, const std::uint8_t* pageC1, const std::uint8_t* pageC7);
int GetPadding(int h, const std::uint8_t* pageC1);
int GetOffsets(int h);
int SetOffsets(int h, const std::uint8_t* buffer);
int GetExtendedThicknessSupport(int h);
int GetAllowedYScalRange(int h, const std::uint8_t* pageC7);
int GetSetWindowSizes(int h, const std::uint8_t* pageC1);
int GetSpeeds(int h, const std::uint8_t* pageC7);
bool GetPrecisionBitModesAndHas16Bit(int h, const std::uint8_t* pageC1);
int GetFilterPars(int h);
int GetReportedResolutionX(int h);
int GetReportedResolutionY(int h);
int GetReportedBinning(int h);
// Save eSF (and the Y scaling into buffer 0x00) or eRest to the special flash.
int RewriteScaling(int h);
int RewriteCCDAndKPLateStopStart(int h);
// The padding of page 0xC1 byte 127 (a value v above 128 is 2^(v-128)); -1 for a shift
// an int cannot hold.
int PaddingOfByte(std::uint8_t value);

// ---- Design data -------------------------------------------------------------------------------

// pages: 0xC0 to 0xC7 as read at the open (256 bytes each).
int GetScannerDesignData(int h, std::uint8_t* const (&pages)[8]);
int GetProductIdentification(int h, const std::uint8_t* pageC0, const std::uint8_t* pageC1,
                             const std::uint8_t* pageC7);
int AddMode(int h, int dpi, int index, unsigned char binning);
bool IgnoreLowestBinningMode(int h, unsigned char bits, const std::uint8_t* pageC1);
// The area layout of mode index `mode`: design start/stop, stitch values, stitch limits.
int GetAreaLayout(int h, int cameras, int modes, int mode);
// The logical area of a host-managed camera around its physical start and stop: widened
// by the cameras' overlap towards each neighbour, never before pixel 0 nor past the
// camera's real pixels.
void LogicalStartStop(CScannerData& data, CConfMgr& model, int camera, int cameras, int start, int stop,
                      int* logicalStart, int* logicalStop);
// Whether page 0xC1 marks h as a software scanner (read from the scanner).
bool IsCorvaneScanner(int h);
// The most cameras the design data takes.
constexpr int kMaxCameras = 8;
// The scanner transfer buffer is at most this large.
constexpr int kMaxBufferSize = 0x400000;

// ---- Services ----------------------------------------------------------------------------------

int ReadLiveValues(int h, std::uint8_t* buffer, int length);
// A live alignment as its reply byte: rounded half away from zero, low 8 bits.
std::uint8_t LiveAlignmentByte(double alignment);
int ResetLiveValues(int h);
bool GetSlotraStatus(int h);
bool HasReportedBinning(int h, int dpi);
int RereadAreaLayoutIfNeeded(int h);
int SetCalibrationStatus(int h, bool status, const char* text);
int TestOneScannerSetting(int h, CConfMgr* configuration);
int TestScannerSettings(int h);
// The special-flash refresh at the open (emulation/calibration_flash.h): true on success.
bool ReadSpecialFlashIfRequired(int h, bool bootMode);

// ---- Inquiry -----------------------------------------------------------------------------------

// Overwrites the host-decided fields of an answered vendor inquiry page in place, never
// past length; 0, or -115 for a handle without engine.
int ScanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length, std::uint8_t page);
// One data byte 1 with SEND 0xFD/0x33 straight to the scanner; its result is only logged.
void SendRequestForExtraDummyExposure(int h);

// ---- Status polls and SET WINDOW ---------------------------------------------------------------

// Polls the status (at most 50 re-reads, 200 ms apart) until state or media is ready;
// 0, -115 when it never was, or the failed read's code.
int CheckForStatusReady(int h, const char* caller);
// Polls for up to `seconds` (5 re-reads a second) until state and media are both ready.
bool CheckForScannerReady(int h, int seconds);
// Tells the firmware the applied camera mode (buffer 0xA2, big-endian dpi), up to 100
// attempts 200 ms apart.
int SetCameraModeInFW(int h);
// The set-window work block's size: longer blocks are refused.
constexpr unsigned kSetWindowBlockBytes = 256;
// SET WINDOW: readiness, the engine's check and rewrite, then the firmware.
int ScanSetWindow(int h, const std::uint8_t* block, std::uint16_t length);

// ---- SCAN: preparation, Control RAM, the data retriever's start ------------------------------

// SCAN of a software scanner: batch or full preparation of engine and firmware, the
// firmware's SCAN, the data retriever and the engine's start. A running retriever is
// refused before anything is sent; a retriever that does not start after the firmware's
// SCAN gets the firmware a stop and the answer -115.
int ScanScan(int h, std::uint8_t* list, std::uint8_t length);
// Sets up engine and firmware for a scan; may turn *scanValue 0xFC into 0xFD.
int PrepareForScan(int h, int* scanValue, bool normalScan);
// One Control-RAM chunk (byte 0 the camera or board, then its bitmap part) to buffer 0x95.
int SetControlRAMInFW(int h, std::uint8_t* chunk, int length);
// Sends each camera's (one per board) or board's (two per board: its second camera's)
// part of the bitmap as a chunk; every part is checked against the bitmap's size and
// the 8-camera tables first. *sent counts from 1, as logged.
int UploadControlRAM(int h, const int* offsets, const int* lengths, int cameras, int camerasPerBoard,
                     const std::uint8_t* bitmap, std::uint8_t* chunk, std::size_t size, int* sent);
// The bytes the Control-RAM work buffers need for the scan set up on h (-1 when the
// engine has no scan mode).
std::int64_t ControlRAMBytesNeeded(int h, eOddEvenPixels order, int oddEvenCount);
// The work buffers' recorded size, and their release when the scanner table is cleared.
std::size_t ControlRAMBufferSize();
void ReleaseControlRAMBuffers();
// The bytes per line of the engine's output, or -115.
int GetBytesPerLine(int h);
// The data-retriever body of a scan, chosen by the record's requested scan mode, raw
// files and simulation; null (logged) when none applies.
struct tRetriever {
  void (*body)(void*);
  const char* bodyName;
  const char* threadName;
  int priority;  // a tOrmThreadPriority
};
const tRetriever* ChooseRetriever(int h);

// ---- Reference patches, gray-tone matching, scan-mode settings ----------------------------------

// White and black patch block (12-byte entries, section s of camera c at (s x cameras of
// the data model + c) x 12) into the data model and back; at most the data model's
// cameras are taken.
int GetWhiteAndBlackPatchInfo(int h, int cameras, const std::uint8_t* block, std::uint32_t length);
int ReadWhiteAndBlackPatchInfo(int h, int cameras, std::uint8_t* block, std::uint32_t length);
// Calibrated start/stop block (6 bytes per camera: u16 start, a byte, u16 stop, a byte)
// of a host-managed model into the data model's image areas.
int GetPhysicalAndLogicalStartStopCalibrated(int h, int cameras, int unused, const std::uint8_t* block,
                                             std::uint32_t length);
// Gray-tone match block (current layout, or the old one with 4 cameras for a model with
// hardware processing) into the data model.
int GetGrayToneMatchValues(int h, int cameras, int unused, const std::uint8_t* block, std::uint32_t length);
// Four 4096-entry identity tables (12 to 8 bits); the buffer must hold all of them.
constexpr std::uint32_t kUnityGammaBytes = 0x4000;
int MakeUnityGammaRAM(std::uint8_t* buffer, std::uint32_t length, int precision);
// For SCAN 0xFC/0xFD: the engine's output must be gray or colour as the scan asks
// (colours of the engine's output: 1 gray, 3 colour).
bool ScanMatchesWindow(int scanMode, int colours, eModeSupport support);
int CheckMatchSetWindowAndScanScan(int h, int scanMode);
// The volatile stage list of a SCAN mode (into list, 24 entries) and its hand-over to the engine.
int StageListForScanMode(int h, int scanMode, eEnableCalc* list);
int SetSettingsForScanMode(int h, int scanMode);
int SetSettingsAtExistTestMode(int h);
// The inquiry fields the emulation overwrites, at trace level 3 and above; only bytes
// inside length are read.
void LogScanInquiryPageChanges(int h, bool overwriting, bool before, std::uint8_t page, const std::uint8_t* data,
                               std::uint32_t length, int additionalLength);

}  // namespace qx::emulation

namespace qx::emulation {

// ---- Configuration lists, READ BUFFER, WRITE BUFFER, SEND ---------------------------------------

// The special-flash store as the command emulation uses it: saves of changed data sets,
// reloads, the file mirror, erases and the calibration time stamps. By default the
// handle's special flash; tests install a double.
class ISpecialFlashStore {
 public:
  virtual ~ISpecialFlashStore() = default;
  // Saves a changed data set (with the calibration time stamp text, or null).
  virtual int WriteLocked(int h, eDataType type, const char* stamp) = 0;
  // Reloads a data set into the data model; stamp (33 bytes, or null) gets its time stamp.
  virtual int ReadLocked(int h, eDataType type, char* stamp) = 0;
  // The `length` bytes at path name the file (not zero-terminated).
  virtual int ReadFromFile(int h, eDataType type, const char* path, std::uint32_t length) = 0;
  virtual int WriteToFile(int h, eDataType type, const char* path, std::uint32_t length) = 0;
  // list: 16 flags by data type.
  virtual int EraseList(int h, const bool* list) = 0;
  virtual int Erase(int h, eDataType type) = 0;
  virtual int SetLastCalibrationTime(int h, eDataType type, const char* stamp) = 0;
};
ISpecialFlashStore& SpecialFlash();
// Installs a store (null: the refusing one again).
void SetSpecialFlashStore(ISpecialFlashStore* store);
// Black and white reference values of SEND 0xFD/0x24 and 0x26 into the data model; -115
// for fewer than six bytes.
int SendBWRefValues(int h, const std::uint8_t* buffer, int length);

// Lists of buffer 0xEA (output bit depths) and 0xEB (hidden service parameters): apply
// a written list or fill a read list in place. 0, 0x1A00 for an entry running past the
// list (a text entry's zero must lie inside it), 0x2602 for a bad id or value, or the
// failing call's code; entries before a failure stay applied.
int GetExpectedLength(int h, int id);
int GetSecretExpectedLength(int h, int id, int cameras);
int ApplyList(int h, std::uint8_t* list, int length);
int FillInList(int h, std::uint8_t* list, int length);
int ApplySecretList(int h, std::uint8_t* list, int length);
int FillInSecretList(int h, std::uint8_t* list, int length);
// Light profiles of every camera, stitch values and (CIS) alignment in every mode, read
// through the flat interface; a failed read counts as not calibrated. The applied mode
// is applied again afterwards.
int CheckCalibration(int h, bool* calibrated);
int CheckProfiles(int h, bool* calibrated);
int CheckStitching(int h, bool* calibrated);
int CheckAlignment(int h, bool* calibrated);

// WRITE BUFFER and SEND of a software scanner, as READ BUFFER. Both may rewrite the
// caller's buffer before it is forwarded (WRITE BUFFER 0x00 Y scaling, 0x08/0x48 paper
// edge; SEND 0x03 gamma with hardware processing, 0xFF enable list).
int ScanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id, std::uint32_t offset,
                    std::uint32_t length, bool* forward);
int ScanSendTable(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier, bool* forward,
             TAKE_CRIT_SECT* lock);
// READ BUFFER of a software scanner: answered on the host (forward cleared), left for the
// firmware (forward set, 0) or refused. Nothing is written past length.
int ScanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id, std::uint32_t offset,
                   std::uint32_t length, bool* forward);
// The calibrated Y scaling values the engine keeps per dpi mode.
constexpr int kDpiModes = 3;

}  // namespace qx::emulation
