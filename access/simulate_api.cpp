// Simulated scanners and the choice of what a handle's next scan does with the camera
// data (combined, raw or conversion).

#include "access/simulate_api.h"

#include <bitset>
#include <cstdio>
#include <vector>

#include "access/command_frame.h"
#include "access/error_texts.h"
#include "access/host_processing.h"
#include "access/library.h"
#include "access/models/conf_mgr.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/raw_file.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "access/simulate_scanner.h"
#include "access/trace.h"
#include "runtime/port_thread.h"

using qx::access::CommandFrame;
using qx::access::CTraceScope;
using qx::access::RunFramed;
using qx::access::TraceCall;
using qx::access::TraceLine;

namespace {

// Models 0 and 36 name no scanner: they have no configuration, so no engine.
constexpr eSimulateScanner kNoModel = 0;
constexpr eSimulateScanner kNoModel36 = 36;

// The retriever word of a closed handle.
constexpr std::int32_t kNoRetrieverWord = -1;

// Special-flash answers of a simulated scanner: version 5 with the newer interface.
constexpr int kSimulatedSpecialFlashVersion = 5;
constexpr int kSimulatedSpecialFlashInterface = 1;

// The vendor inquiry pages the engine's set-up reads.
constexpr std::uint8_t kPageC0 = 0xC0;
constexpr std::uint8_t kPageC1 = 0xC1;
constexpr std::uint8_t kPageC7 = 0xC7;

// Handles that simulateOpenScanner opened and simulateCloseScanner has not closed yet;
// the library's reference count holds one count per handle here, so the simulated
// scanner object lives until the last of them is closed. Read and written under the
// library lock.
std::bitset<kScanMaxHandles> g_simulatedHandles;

// What a closed simulated handle's record holds: no engine, configuration, retriever,
// callbacks or raw files. Deletes what the record owns.
void ReleaseSimulatedRecord(int h) {
  tScannerEntry& record = g_ScannerInfo[h];
  record.bIsSoftwareScanner = 0;
  DeleteEngine(h);
  record.pScannerData = nullptr;
  record.pLineMask = nullptr;
  DeleteConfMgr(h);
  ReleaseDataRetriever(h);
  record.iInitMode = 0;
  ClearHostCallbacks(record);
  ResetRetrieverState(record, kNoRetrieverWord);
  ReleaseRawFiles(h);
}

// Counts a simulated handle open (one count of the simulated scanner object per handle).
void CountSimulatedHandle(int h) {
  if (g_simulatedHandles.test(h)) return;
  g_simulatedHandles.set(h);
  ++g_refCount;
}

// Counts it closed; the last one deletes the simulated scanner object.
void UncountSimulatedHandle(int h) {
  if (!g_simulatedHandles.test(h)) return;
  g_simulatedHandles.reset(h);
  if (g_pScanner == nullptr) return;
  if (--g_refCount <= 0) {
    g_refCount = 0;
    delete g_pScanner;
    g_pScanner = nullptr;
  }
}

// Sets up an engine for the simulated scanner h, whose record has its configuration:
// false when no engine can be made. The steps after the engine's creation report
// nothing that would stop the open.
bool SetUpSimulatedEngine(int h) {
  IHostProcessing& processing = HostProcessing();
  tScannerEntry& record = g_ScannerInfo[h];
  CConfMgr* configuration = record.pConfMgr;
  CCorvane* engine = processing.CreateEngine(&LogOrmError, h, h, nullptr, nullptr, eRegular,
                                             configuration->GetSharedMemorySize(eRegular),
                                             configuration, g_bCalledBy_WM_WT_RV);
  if (engine == nullptr) return false;
  record.pCorvane = engine;
  record.pScannerData = processing.EngineScannerData(h);
  record.pLineMask = processing.EngineLineMask(h);

  // The design data comes straight from the simulated scanner, not through the emulation.
  std::uint8_t pages[kVendorInquiryPages][kInquiryPageBufferSize] = {};
  std::uint8_t* const all[kVendorInquiryPages] = {pages[0], pages[1], pages[2], pages[3],
                                                  pages[4], pages[5], pages[6], pages[7]};
  for (int i = 0; i < kVendorInquiryPages; ++i) {
    INTERNAL_scanInquiryPage(h, all[i], kInquiryPageLength, static_cast<std::uint8_t>(kPageC0 + i));
  }
  processing.GetScannerDesignData(h, all);
  processing.SetCalcInCorvane(h);
  processing.InitEngine(h, false, true, eCalcSSE2);

  if (record.pDataRetriever == nullptr) record.pDataRetriever = new CPortThread;
  ReleaseRawFiles(h);
  record.iSpecialFlashVersion = kSimulatedSpecialFlashVersion;
  record.bNewerSpecialFlashVersion = 0;
  record.iSpecialFlashInterface = kSimulatedSpecialFlashInterface;

  processing.GetAfterInit(h, all[kPageC1 - kPageC0], all[kPageC7 - kPageC0]);
  processing.NotifyEngine(h, kNotifyMode);
  return true;
}

// Releases what the records of handles 0 to 99 own, resets them and zeroes the open
// counts: the table of a library that has just opened or closed.
void ClearTable() {
  CKestrelLock lock;
  ClearConnectedScannerInfo();
  for (int& count : g_n) count = 0;
}

}  // namespace

bool IsOpenSimulatedHandle(int h) {
  CKestrelLock lock;
  return IsLegalHandle(h) && g_simulatedHandles.test(h);
}

int SetSimulateScanner(int h, eSimulateScanner model) {
  if (!IsLegalHandle(h)) return SCAN_RESULT_ILLEGAL_HANDLE;
  CKestrelLock lock;
  tScannerEntry& record = g_ScannerInfo[h];
  record.iSimulatedModel = model;
  int result = 0;
  if (record.pConfMgr == nullptr && model != kNoModel && model != kNoModel36) {
    record.pConfMgr = CreateConfMgrForSimulation(model);
    if (record.pConfMgr == nullptr) {
      TraceLine(1, "Unhandled scanner to simulate: %d", model);
      result = SCAN_RESULT_NOT_SUPPORTED;
    }
  }
  if (record.pCorvane != nullptr && record.pConfMgr != nullptr) {
    char line[128];
    std::snprintf(line, sizeof line, "Opened (simulation) family: %s",
                  record.pConfMgr->GetFamilyName());
    HostProcessing().Log(false, line);
  }
  return result;
}

extern "C" QX_EXPORT int simulateOpenLib(void) {
  return GuardedEntry([&] {
    InitLogging();
    TraceCall("simulateOpenLib");
    CTraceScope scope("simulateOpenLib");
    // What the records still own from handles a host left open is released, not
    // forgotten; those handles stay counted until their simulateCloseScanner.
    ClearTable();
    return scope.Return(0);
  });
}

extern "C" QX_EXPORT int simulateOpenLib2(void) {
  return GuardedEntry([&] {
    TraceCall("simulateOpenLib2");
    CTraceScope scope("simulateOpenLib2");
    return scope.Return(simulateOpenLib());
  });
}

extern "C" QX_EXPORT int simulateCloseLib(void) {
  return GuardedEntry([&] {
    TraceCall("simulateCloseLib");
    {
      CTraceScope scope("simulateCloseLib");
      ClearTable();
    }
    ExitLogging();
    return 0;
  });
}

extern "C" QX_EXPORT int simulateOpenScanner(int* handle, eSimulateScanner model) {
  TraceCall("simulateOpenScanner");
  TraceLine(3, "  --  model :%d", model);
  return RunFramed(CommandFrame{"simulateOpenScanner", -1}, [&] {
    if (handle == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
    *handle = -1;
    const bool created = g_pScanner == nullptr;
    if (created) g_pScanner = new CScannerWrapper(new CSimulateScanner);
    const int h = FindFirstAvailableHScanner();
    // A failed open leaves nothing: no record in use, no object made for it alone.
    auto undo = [&] {
      if (h >= 0) {
        ReleaseSimulatedRecord(h);
        g_ScannerInfo[h].iSimulatedModel = 0;
      }
      if (created) {
        delete g_pScanner;
        g_pScanner = nullptr;
      }
    };
    bool opened = false;
    try {
      if (h >= 0) {
        tScannerEntry& record = g_ScannerInfo[h];
        const int set = SetSimulateScanner(h, model);
        record.bIsSoftwareScanner = 1;
        // Without a configuration (models 0, 36 and those not simulated) there is no
        // engine to make: the handle is not opened.
        opened = set == 0 && record.pConfMgr != nullptr && SetUpSimulatedEngine(h);
        if (!opened) TraceLine(1, " No engine for simulated scanner %d", model);
      }
    } catch (...) {
      undo();
      throw;
    }
    if (!opened) {
      undo();
      return h < 0 ? SCAN_RESULT_NOT_REACHABLE : SCAN_RESULT_NOT_SUPPORTED;
    }
    CountSimulatedHandle(h);
    *handle = h;
    return 0;
  });
}

extern "C" QX_EXPORT int simulateCloseScanner(int h) {
  TraceCall("simulateCloseScanner");
  return RunFramed(CommandFrame{"simulateCloseScanner", h}, [&] {
    if (!IsLegalHandle(h)) return SCAN_RESULT_ILLEGAL_HANDLE;
    // Only a handle simulateOpenScanner opened: closing any other record here would
    // delete what a scanner or a duplicate still uses.
    if (!g_simulatedHandles.test(h)) return SCAN_RESULT_NOT_OPEN;
    // Duplicates borrow the handle's configuration and scanner data: they are closed
    // first. Each scan ends before its engine goes; a retriever that did not end keeps
    // the handle open.
    for (int d : DuplicatesOf(h)) {
      if (const int closed = simulateCloseDuplicateScanner(d); closed != 0) return closed;
    }
    if (const int running = EndScanOf(h); running != 0) return running;
    ReleaseSimulatedRecord(h);
    UncountSimulatedHandle(h);
    SetSimulateScanner(h, kNoModel);
    return 0;
  });
}

extern "C" QX_EXPORT int simulateOpenDuplicateScanner(int h, int* duplicate, int kind) {
  TraceCall("simulateOpenDuplicateScanner");
  return RunFramed(CommandFrame{"simulateOpenDuplicateScanner", h}, [&] {
    // Without the output the duplicate could never be closed.
    if (duplicate == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
    const int result = OpenDuplicateScanner(h, duplicate, kind);
    if (result != 0) return result;
    const int d = *duplicate;
    // The duplicate shares the configuration of h: only the model is recorded.
    SetSimulateScanner(d, g_ScannerInfo[h].iSimulatedModel);
    tScannerEntry& record = g_ScannerInfo[d];
    record.iSpecialFlashVersion = kSimulatedSpecialFlashVersion;
    record.bNewerSpecialFlashVersion = 0;
    record.iSpecialFlashInterface = kSimulatedSpecialFlashInterface;
    return result;
  });
}

extern "C" QX_EXPORT int simulateCloseDuplicateScanner(int d) {
  return GuardedEntry([&] {
    TraceCall("simulateCloseDuplicateScanner");
    // A simulated scanner's own handle is closed by simulateCloseScanner, which also
    // deletes its configuration and counts it closed.
    if (IsOpenSimulatedHandle(d)) return SCAN_RESULT_NOT_SUPPORTED;
    CKestrelLock lock;
    const bool open = IsLegalHandle(d) && g_ScannerInfo[d].pCorvane != nullptr;
    const int result = CloseDuplicateScanner(d);
    // The record tells whether the duplicate was closed: a close whose scan did not come
    // to rest in time answers -115 as a refused one does, yet the duplicate is gone (its
    // READ under way was answered), and its model goes with it.
    if (!open || g_ScannerInfo[d].pCorvane != nullptr) return result;
    CTraceScope scope("simulateCloseDuplicateScanner");
    SetSimulateScanner(d, kNoModel);
    return scope.Return(0);
  });
}

namespace {

// Sets the initialisation mode of h and, with setCallbacks, the callbacks of that mode
// (the others are null); raw files attached to the record go.
template <typename SetCallbacks>
int InitScanMode(const char* name, int h, const char* logText, int mode, bool callbacksGiven,
                 SetCallbacks&& setCallbacks) {
  TraceCall(name);
  return RunFramed(CommandFrame{name, h}, [&] {
    if (!IsLegalHandle(h)) return SCAN_RESULT_ILLEGAL_HANDLE;
    // The data retriever calls every one of them during the scan: a missing one is
    // refused now, and the handle keeps what it had.
    if (!callbacksGiven) return SCAN_RESULT_NOT_SUPPORTED;
    HostProcessing().Log(false, logText);
    tScannerEntry& record = g_ScannerInfo[h];
    record.iInitMode = mode;
    ClearHostCallbacks(record);
    setCallbacks(record);
    ReleaseRawFiles(h);
    return 0;
  });
}

}  // namespace

extern "C" QX_EXPORT int scanInitCombined(int h) {
  return InitScanMode("scanInitCombined", h, "Combined scan requested by client", 0, true,
                      [](tScannerEntry&) {});
}

extern "C" QX_EXPORT int scanInitRaw(int h, tRawBufferCallback getEmptyRawBuffer,
                                     tRawBufferCallback handOverRawBuffer,
                                     tRawEndCallback endOfRawScan) {
  const bool given = getEmptyRawBuffer != nullptr && handOverRawBuffer != nullptr && endOfRawScan != nullptr;
  return InitScanMode("scanInitRaw", h, "Raw scan requested by client", 1, given, [&](tScannerEntry& record) {
    record.fpGetEmptyRawBuffer = getEmptyRawBuffer;
    record.fpHandOverRawBuffer = handOverRawBuffer;
    record.fpEndOfRawScan = endOfRawScan;
  });
}

extern "C" QX_EXPORT int scanInitConvert(int h, tRawFilledBufferCallback getFilledRawBuffer,
                                         tRawBufferReturnCallback giveBackRawBuffer,
                                         tRawEndCallback endOfConversion) {
  const bool given =
      getFilledRawBuffer != nullptr && giveBackRawBuffer != nullptr && endOfConversion != nullptr;
  return InitScanMode("scanInitConvert", h, "Conversion scan requested by client", 2, given,
                      [&](tScannerEntry& record) {
                        record.fpGetFilledRawBuffer = getFilledRawBuffer;
                        record.fpGiveBackRawBuffer = giveBackRawBuffer;
                        record.fpEndOfConversion = endOfConversion;
                      });
}
