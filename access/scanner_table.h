#pragma once

// The state of the flat scanner-access interface: the table of scanner records indexed
// by handle, the per-handle open counts, the current low-level scanner object with the
// library's reference count, the library lock, the process-wide switches, and the small
// functions around the table and the (inactive) reservation between processes.
//
// Everything here is read and written under the library lock g_csOrmKestrel, except the
// retriever flags of a record, which the data-retriever thread writes without it (use
// LoadFlag / StoreFlag for those).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "access/scan_api.h"
#include "runtime/port_sync.h"

class CCorvane;
class CScannerData;
class CLineMask;
class CConfMgr;
class CPortThread;
class OrmRawFile;
class OrmLowLevelScannerInterface;

// Host callbacks of a raw scan and of a conversion scan; the record layout of their
// argument belongs to the host-side processing.
using tRawBufferCallback = int (*)(void* record);
using tRawEndCallback = void (*)(int result, int lines);
using tRawBufferReturnCallback = void (*)(void* buffer);
using tRawFilledBufferCallback = int (*)(void* record, int* engineBytes);


// Valid handles are 0 to 99; duplicates of h are h | 32 and h | 64.
constexpr int kScanMaxHandles = SCAN_MAX_HANDLES;
// Handles a scanner can be given, and that the keep-alive visits: 0 to 98. The reset and
// the clear of the table touch all kScanMaxHandles records, since handle 99 (3 | 32 | 64)
// can hold a duplicate with an engine and a shared configuration.
constexpr int kScanResetHandles = 99;
// Handles below this own their engine and model configuration; above are duplicates.
constexpr int kScanFirstDuplicateHandle = 32;
constexpr int kCalibrationTimeSize = 32;
constexpr int kCalibrationDataTypes = 4;
constexpr int kReportedErrors = 3;

// One record of g_ScannerInfo, the per-handle state shared with the host-side processing.
// Packed (one-byte alignment): its layout is shared with code built apart.
#pragma pack(push, 1)
struct tScannerEntry {
  std::uint8_t bIsSoftwareScanner;   // also set for simulated scanners and duplicates
  CCorvane* pCorvane;                // owned; null for scanners that process in firmware
  CScannerData* pScannerData;        // borrowed from the engine
  CLineMask* pLineMask;              // borrowed from the engine
  char szLastCalibrationTime[kCalibrationDataTypes][kCalibrationTimeSize];  // unset: 0xFF
  std::int32_t iReportedErrors[kReportedErrors];  // -1: none
  std::int32_t iSpecialFlashVersion;              // -1 unknown
  std::uint8_t bNewerSpecialFlashVersion;
  std::int32_t iSpecialFlashInterface;            // -1 unknown
  CConfMgr* pConfMgr;                             // owned, shared (not owned) by a duplicate
  std::int32_t iInitMode;                         // 0 combined, 1 raw, 2 conversion scan
  tRawBufferCallback fpGetEmptyRawBuffer;
  tRawBufferCallback fpHandOverRawBuffer;
  tRawEndCallback fpEndOfRawScan;
  tRawFilledBufferCallback fpGetFilledRawBuffer;
  tRawBufferReturnCallback fpGiveBackRawBuffer;
  tRawEndCallback fpEndOfConversion;
  tRecordingDoneCallback fpRecordingDone;
  CPortThread* pDataRetriever;                    // owned
  std::uint8_t bRetrieverRunning;                 // written by the retriever without the lock
  std::uint8_t bRetrieverBusy;                    // written by the retriever without the lock
  std::uint8_t bLastBufferRead;
  std::uint32_t uiBuffersRead;
  std::uint8_t bReadStarted;
  std::int32_t iRetrieverWord;
  std::int32_t iSimulatedModel;                   // 0: not a simulated scanner
  OrmRawFile* pRecordingRawFile;
  OrmRawFile* pReplayRawFile;
  std::uint8_t bQuickSetup;
  std::uint8_t bAllPixelsMode;
  std::int32_t iReportedResolutionX;              // -1 not yet known
  std::int32_t iReportedResolutionY;
  std::uint8_t bReportedBinning;                  // 255 not yet known
};
#pragma pack(pop)

static_assert(sizeof(void*) == 8, "the record layout is that of a 64-bit process");
static_assert(sizeof(tScannerEntry) == 293);
static_assert(offsetof(tScannerEntry, pCorvane) == 1);
static_assert(offsetof(tScannerEntry, szLastCalibrationTime) == 25);
static_assert(offsetof(tScannerEntry, iReportedErrors) == 153);
static_assert(offsetof(tScannerEntry, iSpecialFlashVersion) == 165);
static_assert(offsetof(tScannerEntry, iSpecialFlashInterface) == 170);
static_assert(offsetof(tScannerEntry, pConfMgr) == 174);
static_assert(offsetof(tScannerEntry, iInitMode) == 182);
static_assert(offsetof(tScannerEntry, fpGetEmptyRawBuffer) == 186);
static_assert(offsetof(tScannerEntry, fpRecordingDone) == 234);
static_assert(offsetof(tScannerEntry, pDataRetriever) == 242);
static_assert(offsetof(tScannerEntry, bRetrieverRunning) == 250);
static_assert(offsetof(tScannerEntry, uiBuffersRead) == 253);
static_assert(offsetof(tScannerEntry, iRetrieverWord) == 258);
static_assert(offsetof(tScannerEntry, iSimulatedModel) == 262);
static_assert(offsetof(tScannerEntry, pRecordingRawFile) == 266);
static_assert(offsetof(tScannerEntry, bQuickSetup) == 282);
static_assert(offsetof(tScannerEntry, iReportedResolutionX) == 284);
static_assert(offsetof(tScannerEntry, bReportedBinning) == 292);

// The retriever flags are single bytes that the data-retriever thread writes without the
// library lock; every access goes through these.
inline std::uint8_t LoadFlag(std::uint8_t& flag) {
  return std::atomic_ref<std::uint8_t>(flag).load(std::memory_order_acquire);
}
inline void StoreFlag(std::uint8_t& flag, std::uint8_t value) {
  std::atomic_ref<std::uint8_t>(flag).store(value, std::memory_order_release);
}

extern tScannerEntry g_ScannerInfo[kScanMaxHandles];
extern int g_n[kScanMaxHandles];

extern OrmLowLevelScannerInterface* g_pScanner;
extern int g_refCount;

// The library lock (recursive).
using CRIT_SECT = CPortCritSection;
extern CRIT_SECT g_csOrmKestrel;
// Carries the library lock into the host-side processing, so that its long waits can
// leave and re-enter it.
struct TAKE_CRIT_SECT {
  CRIT_SECT* pCritSect;
};

// Holds the library lock for a scope.
class CKestrelLock {
 public:
  CKestrelLock() { g_csOrmKestrel.Enter(); }
  ~CKestrelLock() { g_csOrmKestrel.Leave(); }
  CKestrelLock(const CKestrelLock&) = delete;
  CKestrelLock& operator=(const CKestrelLock&) = delete;
};

extern int g_bApplyDataProcessing;  // -1 (on) at load
extern bool g_bCalledBy_WM_WT_RV;   // the caller is one of the maker's client tools
extern bool g_bBrenwickCall;        // the caller is the maker's scanning application
extern int g_BootType;
extern std::uint32_t g_dwMyProcessId;
constexpr int kFolderPathSize = 200;
extern char g_psTraceFolderPath[kFolderPathSize];
extern char g_psTmpFolderPath[kFolderPathSize];

// Image-buffer tagging of READ (a host may switch it on; the library never does).
extern int g_SrbTagImageBuffers;
extern int g_ImageBuffersNo;
// Set by every SET WINDOW, cleared by the accounting submit.
extern std::uint8_t bScanSetWindowAccountInfo;

// Whether h indexes a record (0 to 99).
inline bool IsLegalHandle(int h) { return h >= 0 && h < kScanMaxHandles; }
// Whether h is a handle in use: opened by scanOpenScanner and not closed yet, or a
// simulated or duplicate software scanner (which keep no open count).
inline bool IsOpenHandle(int h) {
  return IsLegalHandle(h) && (g_n[h] > 0 || g_ScannerInfo[h].bIsSoftwareScanner != 0);
}

// The smallest handle from 1 to 98 whose record is not in use, or -1.
int FindFirstAvailableHScanner();
int ConvertLocal2GlobalScannerHandle(int h);
// Deletes the record's model configuration (nothing when it has none).
void DeleteConfMgr(int h);
// Stops and deletes the record's engine (nothing when it has none).
void DeleteEngine(int h);
// Stops the scan of h and waits (bounded) for its engine and data retriever to come to
// rest; the caller holds the library lock, which the retriever, once told to stop, does
// not wait for. 0 when no retriever of h runs any more; else the wait's failure (-115
// when it names none): the caller must then free nothing the retriever uses.
int EndScanOf(int h);
// Lets the record's data-retriever thread object go: deleted now, or, when its thread
// still runs (the engine log warns), by that thread as it ends.
void ReleaseDataRetriever(int h);
// The open duplicates of h: records h | 32 and h | 64 that share its model configuration
// (and its engine's scanner data). Under the library lock.
std::vector<int> DuplicatesOf(int h);
void InitializeProcessInfo();

// Reservation between processes: nothing is ever reserved on this platform.
bool CheckLibReserved();
bool CheckUnitReserved(int h, bool write);
void SetPowerState(bool on);
int CheckAndSetBornOnDate(int h);
void ChangeSettingsBecauseOfKestrelIni(CConfMgr* configuration);

// Accounting: nothing is kept on this platform.
void SetAccountInfo(int h, const unsigned char* accountData);
void SubmitAccountInfo(int h, bool flag, std::uint16_t value);
void UpdateScanLines(int h, const unsigned char* imageData, int bytes);

// Sets the six host callbacks of a raw or conversion scan to null.
void ClearHostCallbacks(tScannerEntry& record);
// The data retriever's state of a record without a scan: not running, not busy, last
// buffer read, nothing read, and the given retriever word.
void ResetRetrieverState(tScannerEntry& record, std::int32_t retrieverWord);

// Resets the records of handles 0 to 99 to the values of an open library; deletes
// nothing. The recording-done callback and the simulated model are kept.
void InitConnectedScannerInfo();
// Stops and releases what the records of handles 0 to 99 own (engines and model
// configurations of handles below 32, raw files and data-retriever thread objects of all) and resets
// them. A duplicate's shared pointers are cleared without deletion. A data-retriever
// thread that still runs is left alive (its object is not deleted) and logged.
void ClearConnectedScannerInfo();
