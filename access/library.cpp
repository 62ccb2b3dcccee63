// The life cycle of the flat interface: the host's callbacks, opening and closing the
// library, the host-side processing switch and client texts for the engine log.

#include "access/library.h"

#include <cstdio>
#include <cstring>

#include "access/host_processing.h"
#include "access/scanner_wrapper.h"
#include "access/trace.h"
#include "access/transport/linux_scanner.h"
#include "runtime/port_functions.h"
#include "runtime/port_thread.h"
#include "runtime/private_path.h"
#include "runtime/result_codes.h"
#include "runtime/zx_log.h"

using qx::access::CTraceScope;
using qx::access::TraceCall;
using qx::access::TraceLine;

static_assert(sizeof(tCallbacks) == 88);
static_assert(offsetof(tCallbacks, psTraceFolderPath) == 40);
static_assert(offsetof(tCallbacks, fpRemoveFile) == 56);
static_assert(offsetof(tCallbacks, bLogging) == 64);
static_assert(offsetof(tCallbacks, bVerbose) == 65);
static_assert(offsetof(tCallbacks, dwTcpPort) == 66);
static_assert(offsetof(tCallbacks, szScannerAddress) == 70);

namespace {

// The phrases by which the maker's own client tools (40 characters) and its scanning
// application (24 characters) identify themselves to scanOpenLib2. They only mark a
// client, but they are never written to a log.
constexpr char kClientToolsPhrase[] = "qx_sdk/client-tools:calibration+service.";
constexpr char kScanApplicationPhrase[] = "qx_sdk/scan-application.";
static_assert(sizeof kClientToolsPhrase == 40 + 1);
static_assert(sizeof kScanApplicationPhrase == 24 + 1);

OrmLowLevelScannerInterface* CreateLinuxScanner() { return new LinuxScanner(); }

tLowLevelScannerFactory g_fpCreateTransport = nullptr;

// A folder text that the folder fields (and the logs' paths built on them) hold whole.
bool FolderFits(const char* folder) {
  return folder == nullptr || strnlen(folder, kFolderPathSize) < kFolderPathSize;
}

void TraceTimeStamp(const char* what) {
  char time[32] = {};
  char date[32] = {};
  _strtime(time);
  _strdate(date);
  TraceLine(1, "%s%s on %s", what, time, date);
}

}  // namespace

void SetLowLevelScannerFactory(tLowLevelScannerFactory factory) { g_fpCreateTransport = factory; }

const char* ClientToolsPhrase() { return kClientToolsPhrase; }
const char* ScanApplicationPhrase() { return kScanApplicationPhrase; }

bool IsClientToolsPhrase(const char* phrase) {
  return phrase != nullptr && std::strcmp(phrase, kClientToolsPhrase) == 0;
}

bool IsScanApplicationPhrase(const char* phrase) {
  return phrase != nullptr && std::strcmp(phrase, kScanApplicationPhrase) == 0;
}

bool ScannerGivenUp() {
  CKestrelLock lock;
  return LinuxScanner::IsGivenUp();
}

extern "C" QX_EXPORT int setCallBacks(tCallbacks callbacks) {
  return GuardedEntry([&] {
    TraceCall("setCallBacks");
    // The folders, switches and the transport's settings are read by every command: they
    // change only while no command runs.
    CKestrelLock lock;
    CTraceScope scope("setCallBacks");
    // A folder cut short would name another folder (its parent, or a prefix of a name):
    // the logs would land there. Such a record is refused whole.
    if (!FolderFits(callbacks.psTraceFolderPath) || !FolderFits(callbacks.psTmpFolderPath)) {
      TraceLine(1, " Trace or temporary folder longer than %d characters: callbacks refused",
                kFolderPathSize - 1);
      return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    }
    strcpy_s(g_psTraceFolderPath, sizeof g_psTraceFolderPath, "");
    strcpy_s(g_psTmpFolderPath, sizeof g_psTmpFolderPath, "");
    if (callbacks.psTraceFolderPath != nullptr) {
      strncpy_s(g_psTraceFolderPath, sizeof g_psTraceFolderPath, callbacks.psTraceFolderPath,
                sizeof g_psTraceFolderPath - 1);
    }
    if (callbacks.psTmpFolderPath != nullptr) {
      strncpy_s(g_psTmpFolderPath, sizeof g_psTmpFolderPath, callbacks.psTmpFolderPath,
                sizeof g_psTmpFolderPath - 1);
    }
    if (callbacks.bLogging != 0) {
      g_iTraceLevel.store(3);
      InitLogging();
    } else {
      // The log of a library whose logging is switched off is closed before it is removed.
      ExitLogging();
      g_iTraceLevel.store(0);
      // Without a trace folder the path would name a file at the root of the file system;
      // in a folder others can write to, only one's own log is removed.
      if (g_psTraceFolderPath[0] != '\0') {
        char path[kFolderPathSize + 32];
        std::snprintf(path, sizeof path, "%s/LOGKestrel.log", g_psTraceFolderPath);
        if (QX::MayRemoveFileIn(g_psTraceFolderPath, path)) {
          if (callbacks.fpRemoveFile != nullptr) {
            callbacks.fpRemoveFile(path);
          } else {
            std::remove(path);
          }
        }
      }
    }
    const int result = LinuxScanner::setCallBacks(callbacks);
    CPortThread::SetCallBacks(callbacks.fpCreateThread);
    HostProcessing().SetCallBacks(callbacks);
    return scope.Return(result);
  });
}

extern "C" QX_EXPORT int scanOpenLib(void) {
  return GuardedEntry([&] {
    InitLogging();
    TraceCall("scanOpenLib");
    CKestrelLock lock;
    // The counts and records are reset on every open. What the records still own from
    // handles a host left open is released first: those handles count as closed now.
    ClearConnectedScannerInfo();
    for (int& count : g_n) count = 0;
    CTraceScope scope("scanOpenLib");
    ++g_refCount;
    if (g_refCount >= 2 && !CheckLibReserved()) return scope.Return(0);
    InitializeProcessInfo();
    if (CheckLibReserved()) {
      --g_refCount;
      return scope.Return(SCAN_RESULT_LIB_RESERVED);
    }
    delete g_pScanner;
    g_pScanner = nullptr;
    OrmLowLevelScannerInterface* transport =
        g_fpCreateTransport != nullptr ? g_fpCreateTransport() : CreateLinuxScanner();
    g_pScanner = new CScannerWrapper(transport);
    const int result = g_pScanner->scanOpenLib();
    if (result != 0) {
      if (result != SCAN_RESULT_NOT_REACHABLE && g_iTraceLevel.load() >= 1) {
        TraceLine(1, " failed to open library %d", result);
        ExitLogging();
      }
      delete g_pScanner;
      g_pScanner = nullptr;
      --g_refCount;
    } else {
      TraceTimeStamp(" library opened at ");
    }
    WriteAscLogging(-1, result, "scanOpenLib()");
    return scope.Return(result);
  });
}

extern "C" QX_EXPORT int scanOpenLib2(const char* phrase) {
  return GuardedEntry([&] {
    InitLogging();
    TraceCall("scanOpenLib2");
    CKestrelLock lock;
    CTraceScope scope("scanOpenLib2");
    g_bCalledBy_WM_WT_RV = false;
    if (IsClientToolsPhrase(phrase)) g_bCalledBy_WM_WT_RV = true;
    if (IsScanApplicationPhrase(phrase)) g_bBrenwickCall = true;
    return scope.Return(scanOpenLib());
  });
}

extern "C" QX_EXPORT int scanCloseLib(void) {
  return GuardedEntry([&] {
    TraceCall("scanCloseLib");
    CKestrelLock lock;
    g_bCalledBy_WM_WT_RV = false;
    CTraceScope scope("scanCloseLib");
    if (g_pScanner == nullptr) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    // A library object without an open counted is a broken state, not a second close.
    if (g_refCount < 1) return scope.Return(SCAN_RESULT_NOT_SUPPORTED);
    if (--g_refCount > 0) return scope.Return(0);
    ClearConnectedScannerInfo();
    const int result = g_pScanner->scanCloseLib();
    delete g_pScanner;
    g_pScanner = nullptr;
    TraceTimeStamp(" Library closed at ");
    for (int& count : g_n) count = 0;
    OrmResultKestrelNS::Clear();
    scope.Return(result);
    ExitLogging();
    return result;
  });
}

extern "C" QX_EXPORT int scanClose(void) {
  return GuardedEntry([&] {
    TraceCall("scanClose");
    CKestrelLock lock;
    if (CheckLibReserved()) return SCAN_RESULT_LIB_RESERVED;
    CTraceScope scope("scanClose");
    if (g_pScanner == nullptr) return scope.Return(0);
    int result = g_pScanner->scanClose();
    if (result == 0) result = scanCloseLib();
    return scope.Return(result);
  });
}

extern "C" QX_EXPORT int scanApplyDataProcessing(int on) {
  return GuardedEntry([&] {
    TraceCall("scanApplyDataProcessing");
    CKestrelLock lock;
    CTraceScope scope("scanApplyDataProcessing");
    g_bApplyDataProcessing = on != 0 ? -1 : 0;
    return scope.Return(0);
  });
}

extern "C" QX_EXPORT int scanWriteTextToLog(int handle, const char* text) {
  return GuardedEntry([&] {
    TraceCall("scanWriteTextToLog");
    CKestrelLock lock;
    CTraceScope scope("scanWriteTextToLog");
    if (IsLegalHandle(handle) && g_ScannerInfo[handle].pCorvane != nullptr && text != nullptr) {
      HostProcessing().LogText(handle, text);
    }
    return scope.Return(0);
  });
}
