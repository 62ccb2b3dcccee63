/*
 * Holds the table with one record per scanner handle, the library-wide state beside it, and the
 * functions that reset and release what a record points to. A data retriever works on its record's
 * engine and model configuration on a thread of its own, so these may be freed only once it has
 * stopped; EndScanOf gives that answer, and ClearConnectedScannerInfo builds on it to empty the
 * whole table. The reservation and accounting functions keep no reservation or account data.
 */
#include "access/scanner_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "access/host_processing.h"
#include "access/raw_file.h"
#include "access/models/conf_mgr.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "runtime/port_functions.h"
#include "runtime/port_thread.h"

// Starts as zeros, but a reset record also holds -1 and 0xFF values, so InitConnectedScannerInfo
// has to run before code relies on those.
tScannerEntry g_ScannerInfo[kScanMaxHandles] = {};
int g_n[kScanMaxHandles] = {};
OrmLowLevelScannerInterface* g_pScanner = nullptr;
int g_refCount = 0;
CRIT_SECT g_csOrmKestrel;
int g_bApplyDataProcessing = -1;
bool g_bCalledBy_WM_WT_RV = false;
bool g_bBrenwickCall = false;
int g_BootType = 0;
std::uint32_t g_dwMyProcessId = 0;
char g_psTraceFolderPath[kFolderPathSize] = {};
char g_psTmpFolderPath[kFolderPathSize] = {};
int g_SrbTagImageBuffers = 0;
int g_ImageBuffersNo = 0;
std::uint8_t bScanSetWindowAccountInfo = 0;
unsigned char g_GigabitscannerProperties[11] = {};

// Handle 0 is never given out, and -1 means that none is free. The search reserves nothing: until
// the caller sets bIsSoftwareScanner, the next call returns the same handle.
int FindFirstAvailableHScanner() {
  for (int h = 1; h < kScanResetHandles; ++h) {
    if (g_ScannerInfo[h].bIsSoftwareScanner == 0) return h;
  }
  return -1;
}

int ConvertLocal2GlobalScannerHandle(int h) { return h; }

void DeleteConfMgr(int h) {
  if (!IsLegalHandle(h)) return;
  // Only this record's pointer is cleared. A duplicate sharing the configuration would keep a
  // pointer to freed memory, so duplicates have to be closed first.
  delete g_ScannerInfo[h].pConfMgr;
  g_ScannerInfo[h].pConfMgr = nullptr;
}

void DeleteEngine(int h) {
  tScannerEntry& record = g_ScannerInfo[h];
  if (record.pCorvane != nullptr) HostProcessing().StopAndDeleteEngine(record.pCorvane);
  record.pCorvane = nullptr;
}

int EndScanOf(int h) {
  tScannerEntry& record = g_ScannerInfo[h];
  const int stopped = record.pCorvane != nullptr ? HostProcessing().CheckForCorvaneStopped(h, nullptr) : 0;
  // The thread decides the result, not the engine: a stop error no longer counts once the thread
  // has ended, while a stop result of 0 with the thread still running gives -115.
  if (record.pDataRetriever == nullptr || !record.pDataRetriever->IsRunning()) return 0;
  return stopped != 0 ? stopped : SCAN_RESULT_NOT_SUPPORTED;
}

void ReleaseDataRetriever(int h) {
  tScannerEntry& record = g_ScannerInfo[h];
  if (record.pDataRetriever == nullptr) return;
  if (record.pDataRetriever->IsRunning()) HostProcessing().Log(false, "Warning: hDataRetriever still running");
  // A retriever that still runs compares its record's thread object with its own until it
  // ends: the object goes with the thread then.
  CPortThread::DeleteWhenStopped(record.pDataRetriever);
  record.pDataRetriever = nullptr;
}

std::vector<int> DuplicatesOf(int h) {
  CKestrelLock lock;
  std::vector<int> duplicates;
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pConfMgr == nullptr) return duplicates;
  // Handle 5 can have duplicates at 37 and 69. Those numbers can also belong to separate scanners,
  // so the shared configuration decides. For h = 37 the first candidate is h itself and the
  // second, 101, is outside the table.
  for (int d : {h | kScanFirstDuplicateHandle, h | 2 * kScanFirstDuplicateHandle}) {
    if (d != h && IsLegalHandle(d) && g_ScannerInfo[d].bIsSoftwareScanner != 0 &&
        g_ScannerInfo[d].pConfMgr == g_ScannerInfo[h].pConfMgr) {
      duplicates.push_back(d);
    }
  }
  return duplicates;
}

extern "C" QX_EXPORT int DumpGlobalTable(void) { return 1; }

void InitializeProcessInfo() { g_dwMyProcessId = GetCurrentProcessId(); }

bool CheckLibReserved() { return false; }
bool CheckUnitReserved(int /*h*/, bool /*write*/) { return false; }
void SetPowerState(bool /*on*/) {}
int CheckAndSetBornOnDate(int /*h*/) { return 0; }
void ChangeSettingsBecauseOfKestrelIni(CConfMgr* /*configuration*/) {}

void SetAccountInfo(int /*h*/, const unsigned char* /*accountData*/) {}
void SubmitAccountInfo(int /*h*/, bool /*flag*/, std::uint16_t /*value*/) {}
void UpdateScanLines(int /*h*/, const unsigned char* /*imageData*/, int /*bytes*/) {}

extern "C" QX_EXPORT unsigned char* GetReservationKey(void) { return nullptr; }

extern "C" QX_EXPORT int scanReserveLib(void) {
  CKestrelLock lock;
  qx::access::TraceLine(2, " Lib now reserved by process: %u", g_dwMyProcessId);
  SetPowerState(true);
  return 1;
}

// The result depends only on the stored process id: 1 while it is 0, as before
// InitializeProcessInfo runs, and 0 afterwards, even following scanReserveLib.
extern "C" QX_EXPORT int scanReleaseLib(void) {
  CKestrelLock lock;
  if (g_dwMyProcessId == 0) {
    SetPowerState(false);
    return 1;
  }
  qx::access::TraceLine(2, " Process not allowed to release lib, ReservedProcessId: %d", 0);
  return 0;
}

extern "C" QX_EXPORT void SetOneTouchReservationKey(int handle, const unsigned char* key) {
  CKestrelLock lock;
  if (g_pScanner != nullptr) g_pScanner->SetOneTouchReservationKey(handle, key);
}

extern "C" QX_EXPORT int HasNoOfSTIscannersChanged(void) {
  CKestrelLock lock;
  return g_pScanner != nullptr ? g_pScanner->HasNoOfSTIscannersChanged() : 0;
}

extern "C" QX_EXPORT int scanApplicationAccountInfo(int /*handle*/, const void* /*accountInfo*/) {
  return 0;
}

extern "C" QX_EXPORT int logApplicationAccountInfo(int /*handle*/, const void* /*accountInfo*/) {
  return 0;
}

void ClearHostCallbacks(tScannerEntry& record) {
  record.fpGetEmptyRawBuffer = nullptr;
  record.fpHandOverRawBuffer = nullptr;
  record.fpEndOfRawScan = nullptr;
  record.fpGetFilledRawBuffer = nullptr;
  record.fpGiveBackRawBuffer = nullptr;
  record.fpEndOfConversion = nullptr;
}

void ResetRetrieverState(tScannerEntry& record, std::int32_t retrieverWord) {
  StoreFlag(record.bRetrieverRunning, 0);
  StoreFlag(record.bRetrieverBusy, 0);
  record.bLastBufferRead = 1;
  record.uiBuffersRead = 0;
  record.bReadStarted = 0;
  record.iRetrieverWord = retrieverWord;
}

namespace {

// The fields both the reset and the clear give a record of an open library.
void ResetRecord(tScannerEntry& record) {
  record.bIsSoftwareScanner = 0;
  // The pointers are overwritten, not freed. Objects the record owns have to be released before,
  // or be left to a running thread on purpose.
  record.pCorvane = nullptr;
  record.pScannerData = nullptr;
  record.pLineMask = nullptr;
  std::memset(record.szLastCalibrationTime, 0xFF, sizeof record.szLastCalibrationTime);
  for (int i = 0; i < kReportedErrors; ++i) record.iReportedErrors[i] = -1;
  record.iSpecialFlashVersion = -1;
  record.bNewerSpecialFlashVersion = 0;
  record.iSpecialFlashInterface = -1;
  record.pConfMgr = nullptr;
  record.iInitMode = 0;
  ClearHostCallbacks(record);
  record.pDataRetriever = nullptr;
  ResetRetrieverState(record, 0);
  record.pRecordingRawFile = nullptr;
  record.pReplayRawFile = nullptr;
  record.bQuickSetup = 0;
  record.bAllPixelsMode = 0;
  record.iReportedResolutionX = -1;
  record.iReportedResolutionY = -1;
  record.bReportedBinning = 255;
}

}  // namespace

void InitConnectedScannerInfo() {
  for (int h = 0; h < kScanMaxHandles; ++h) ResetRecord(g_ScannerInfo[h]);
}

void ClearConnectedScannerInfo() {
  IHostProcessing& processing = HostProcessing();
  // A data retriever that still runs after the stop wait works on its engine and model
  // configuration: neither is freed then (the record forgets them), so that the thread
  // never touches freed memory. Its thread object goes with the thread.
  bool running[kScanMaxHandles] = {};
  // Collected for all handles before anything is deleted, because a configuration that a running
  // thread uses may be shared with an idle record.
  std::vector<CConfMgr*> inUse;
  for (int h = 0; h < kScanMaxHandles; ++h) {
    tScannerEntry& record = g_ScannerInfo[h];
    if (record.pDataRetriever == nullptr || !record.pDataRetriever->IsRunning()) continue;
    // The thread may finish during the wait in EndScanOf, so that result, not the IsRunning check
    // before it, decides whether the record's objects are kept.
    running[h] = EndScanOf(h) != 0;
    if (running[h]) {
      processing.Log(false, "Warning: hDataRetriever still running");
      CConfMgr* configuration = record.pConfMgr;
      inUse.push_back(configuration);
    }
  }
  // Every record owns its engine (a duplicate has an engine of its own that borrows the
  // scanner data of its physical handle's engine), so duplicates (32 and above) go first.
  // A model configuration may be shared with a duplicate: each is deleted once.
  std::vector<CConfMgr*> deleted;
  for (int h = kScanMaxHandles - 1; h >= 0; --h) {
    tScannerEntry& record = g_ScannerInfo[h];
    CPortThread::DeleteWhenStopped(record.pDataRetriever);
    if (!running[h]) {
      if (record.pCorvane != nullptr) processing.StopAndDeleteEngine(record.pCorvane);
      delete record.pRecordingRawFile;
      delete record.pReplayRawFile;
    }
    CConfMgr* configuration = record.pConfMgr;
    if (configuration != nullptr &&
        std::find(inUse.begin(), inUse.end(), configuration) == inUse.end() &&
        std::find(deleted.begin(), deleted.end(), configuration) == deleted.end()) {
      // If 5 and 37 share a configuration, 37 comes first and deletes it; 5 then finds the pointer
      // in the list and skips it.
      deleted.push_back(configuration);
      delete configuration;
    }
    // Has to come last, since the steps above still read the record's pointers.
    ResetRecord(record);
  }
  processing.ReleaseSpecialFlashCaches();
}
