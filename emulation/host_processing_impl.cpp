/*
 * Answers the access library's calls by forwarding them to the free functions of qx::emulation or
 * to the engine that g_ScannerInfo holds for the handle. The entries that can throw in their work
 * run it as a lambda inside Guard, which turns an exception into log lines and a fixed answer.
 * Engine pointers are looked up anew for each call and are not kept here, so an engine replaced in
 * the record is seen by the next call. A static object hands the one shared CHostProcessing to the
 * access library during static initialisation. The exported C functions at the end take a
 * CKestrelLock first and then go through the same Guard.
 */
#include "emulation/host_processing_impl.h"
#include "emulation/calibration_flash.h"
#include "emulation/calibration_flash_lock.h"
#include "emulation/data_retriever.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "access/library.h"
#include "access/models/conf_mgr.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "emulation/emulation.h"
#include "emulation/engine_use.h"
#include "emulation/read_emulation.h"
#include "engine/corvane.h"
#include "engine/engine_log.h"
#include "runtime/port_thread.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Stands both for a refused precondition and for a caught exception, so the result alone does not
// tell a caller which of the two happened; the logs do.
constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;

// The handle check must come first because it protects the array index. Null means either an
// illegal handle or a record without an engine, and callers treat both alike.
CCorvane* EngineOf(int h) { return IsLegalHandle(h) ? g_ScannerInfo[h].pCorvane : nullptr; }

// What an entry logs when it catches an exception: the engine-log error line and the
// access-log line. The commands' own texts are listed; other entries log the same form.
struct tCaughtTexts {
  // The key: compared by strcmp with the name given to Guard, so the two spellings must stay
  // identical or the row is not found.
  const char* entry;
  const char* engine;
  const char* trace;
};
constexpr tCaughtTexts kCaughtTexts[] = {
    {"Corvane_scanInquiryPage", "Error in Corvane_scanInquiryPage", " Caught ERROR in Corvane_scanInquiryPage"},
    {"Corvane_scanSetWindow", "Error in Corvane_scanSetWindow", " Caught ERROR in Corvane_scanSetWindow"},
    {"Corvane_scanReadBuffer", "Error in Corvane_scanReadBuffer", " Caught ERROR in Corvane_scanReadBuffer"},
    {"Corvane_scanWriteBuffer", "Error in Corvane_scanWriteBuffer", " Caught ERROR in Corvane_scanWriteBuffer"},
    {"Corvane_scanSend", "Error in Corvane_scanSend", " Caught ERROR in Corvane_scanSend"},
    {"CheckForCorvaneStopped", "Error in CheckForCorvaneStopped", " Caught ERROR in CheckForCorvaneStopped"},
};

// Logs an exception caught in an entry (both logs, then what was thrown) and gives `error`.
template <typename T>
T Caught(int h, const char* entry, const char* what, T error) {
  // The stack buffers need no heap, which matters when the exception being logged is a failed
  // allocation. snprintf cuts what does not fit: "Error in " takes 9 characters, so 118 characters
  // of an entry name fit in 128 bytes with the terminator.
  char engine[128];
  char trace[128];
  std::snprintf(engine, sizeof engine, "Error in %s", entry);
  std::snprintf(trace, sizeof trace, " Caught ERROR in %s", entry);
  // A matching row replaces the texts built above; without a match the built ones stay.
  for (const tCaughtTexts& t : kCaughtTexts) {
    if (std::strcmp(t.entry, entry) != 0) continue;
    std::snprintf(engine, sizeof engine, "%s", t.engine);
    std::snprintf(trace, sizeof trace, "%s", t.trace);
  }
  // The access-library lines are written before the engine log is tried, so they exist even when
  // the engine log throws.
  TraceLine(1, "%s", trace);
  TraceLine(1, "  Exception: %s", what);
  // "Exception: " takes 11 characters, which leaves 244 for the text of the exception; a longer
  // one is cut in the engine log.
  char line[256];
  std::snprintf(line, sizeof line, "Exception: %s", what);
  // This runs inside a handler of the noexcept Guard, so an exception leaving from here would end
  // the process through std::terminate.
  try {
    // h is passed on as the entry gave it, including the -1 of the entries that have no handle.
    EngineLog(h, true, engine);
    EngineLog(h, false, line);
  } catch (...) {
    // The engine log failed as well; the access-library lines stand.
  }
  return error;
}

// Runs an entry's body; nothing thrown leaves it.
template <typename F, typename T = decltype(std::declval<F>()())>
T Guard(int h, const char* entry, T error, F&& body) noexcept {
  try {
    // T is deduced from `error`, and the body's result is converted to it: an entry passing false
    // gets a bool, one passing 0 an int. Void entries pass 0 and drop the result.
    return body();
  } catch (const char* text) {
    // A thrown null pointer is replaced by an empty text because the %s in Caught needs a valid
    // string.
    return Caught(h, entry, text != nullptr ? text : "", error);
  } catch (const std::exception& e) {
    // The text of what() belongs to the exception, which lives until this handler ends; Caught
    // formats it before that, so no copy is needed here.
    return Caught(h, entry, e.what(), error);
  } catch (...) {
    return Caught(h, entry, "unknown exception", error);
  }
}

// Defined before g_installer: objects of one source file are initialised in the order of their
// definition, so this one exists when its address is handed out.
CHostProcessing g_processing;

// Exists for its constructor, which runs during static initialisation. The language sets no order
// between source files there, so SetHostProcessing has to work before the globals of other files
// are initialised.
struct tInstaller {
  tInstaller() { SetHostProcessing(&g_processing); }
} g_installer;

}  // namespace

CHostProcessing& Processing() { return g_processing; }
void Install() { SetHostProcessing(&g_processing); }

int CHostProcessing::Corvane_scanInquiryPage(int h, std::uint8_t* buffer, std::uint8_t length, std::uint8_t page) {
  // Capturing by reference is fine in all these wrappers because Guard runs the lambda before it
  // returns, while the parameters still exist.
  return Guard(h, "Corvane_scanInquiryPage", kNotSupported,
               [&] { return qx::emulation::ScanInquiryPage(h, buffer, length, page); });
}

int CHostProcessing::Corvane_scanScan(int h, std::uint8_t* list, std::uint8_t length) {
  return Guard(h, "Corvane_scanScan", kNotSupported, [&] { return qx::emulation::ScanScan(h, list, length); });
}

int CHostProcessing::Corvane_scanRead(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                                      std::uint16_t qualifier, int* bytes, bool* forward, TAKE_CRIT_SECT* lock) {
  // When an exception is caught, Guard does not touch the output parameters: *bytes and *forward
  // hold whatever was in them at the throw, so the result has to be looked at first.
  return Guard(h, "Corvane_scanRead", kNotSupported, [&] {
    return qx::emulation::ScanRead(h, buffer, length, type, qualifier, bytes, forward, lock);
  });
}

int CHostProcessing::Corvane_scanSetWindow(int h, std::uint8_t* block, std::uint16_t length) {
  return Guard(h, "Corvane_scanSetWindow", kNotSupported, [&] { return qx::emulation::ScanSetWindow(h, block, length); });
}

int CHostProcessing::Corvane_scanReadBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                                            std::uint32_t offset, std::uint32_t length, bool* forward) {
  return Guard(h, "Corvane_scanReadBuffer", kNotSupported,
               [&] { return qx::emulation::ScanReadBuffer(h, buffer, mode, id, offset, length, forward); });
}

int CHostProcessing::Corvane_scanWriteBuffer(int h, std::uint8_t* buffer, std::uint8_t mode, std::uint8_t id,
                                             std::uint32_t offset, std::uint32_t length, bool* forward) {
  return Guard(h, "Corvane_scanWriteBuffer", kNotSupported,
               [&] { return qx::emulation::ScanWriteBuffer(h, buffer, mode, id, offset, length, forward); });
}

int CHostProcessing::Corvane_scanSend(int h, std::uint8_t* buffer, int length, std::uint8_t type,
                                      std::uint16_t qualifier, bool* forward, TAKE_CRIT_SECT* lock) {
  return Guard(h, "Corvane_scanSend", kNotSupported,
               [&] { return qx::emulation::ScanSendTable(h, buffer, length, type, qualifier, forward, lock); });
}

// The answer for an exception is true, the busy side: a check that fails must not let a caller go
// on as if the data were free.
bool CHostProcessing::ScannerDataBusy(int h) {
  // h itself counts: a duplicate made now would share the data its scan reads.
  return Guard(h, "ScannerDataBusy", true, [&] {
    // Without an engine the answer is false at once, and the data shared with other handles is not
    // looked at.
    if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr) return false;
    // IsIdle reports through this variable and through its result. A result other than 0 counts as
    // scanning even though idle may still be true, so a failed query is taken as busy.
    bool idle = true;
    const tScannerEntry& record = g_ScannerInfo[h];
    // The retriever is asked as well: with an IsIdle result of 0 and idle true, a retriever that
    // still runs makes the handle busy.
    const bool scanning = record.pCorvane->IsIdle(&idle) != 0 || !idle ||
                          (record.pDataRetriever != nullptr && record.pDataRetriever->IsRunning());
    // The other handles are asked only when this one is quiet, since || stops at the first true.
    return scanning || qx::emulation::SharedScannerDataBusy(h);
  });
}

int CHostProcessing::CheckForCorvaneStopped(int h, TAKE_CRIT_SECT* lock) {
  return Guard(h, "CheckForCorvaneStopped", kNotSupported, [&] {
    // This inner handler takes the exception before Guard can, so the logs get the two fixed lines
    // without the exception's own text. Guard then catches only what the logging in the handler
    // throws.
    try {
      return qx::emulation::CheckForCorvaneStopped(h, lock);
    } catch (...) {
      EngineLog(h, true, "Error in CheckForCorvaneStopped");
      TraceLine(1, " Caught ERROR in CheckForCorvaneStopped");
      return kNotSupported;
    }
  });
}

int CHostProcessing::CheckForStatusReady(int h, const char* caller) {
  // The qualified name picks the free function. Inside the class the bare name would find this
  // method itself, which would then call itself without end; the same holds for the other entries
  // that share their name with a free function.
  return Guard(h, "CheckForStatusReady", kNotSupported, [&] { return qx::emulation::CheckForStatusReady(h, caller); });
}

int CHostProcessing::INTERNAL_scanReserveUnit(int h, bool reserve) {
  return Guard(h, "INTERNAL_scanReserveUnit", kNotSupported,
               [&] { return qx::emulation::INTERNAL_scanReserveUnit(h, reserve); });
}

int CHostProcessing::INTERNAL_scanReleaseUnit(int h, bool keep, std::uint32_t processId) {
  return Guard(h, "INTERNAL_scanReleaseUnit", kNotSupported,
               [&] { return qx::emulation::INTERNAL_scanReleaseUnit(h, keep, processId); });
}

int CHostProcessing::GetAreaLayout(int h) {
  return Guard(h, "GetAreaLayout", kNotSupported, [&] {
    // This needs the record's scanner data but no engine, so it also answers for a handle whose
    // engine pointer is null.
    if (!IsLegalHandle(h) || g_ScannerInfo[h].pScannerData == nullptr) return kNotSupported;
    CScannerData* data = g_ScannerInfo[h].pScannerData;
    // The mode index is read at the time of the call, so the mode to be asked about must be
    // applied before calling.
    return qx::emulation::GetAreaLayout(h, data->GetNrCam(), data->GetNrModes(), data->GetAppliedModeIndex());
  });
}

int CHostProcessing::RewriteScaling(int h) {
  return Guard(h, "RewriteScaling", kNotSupported, [&] { return qx::emulation::RewriteScaling(h); });
}

int CHostProcessing::RewriteCCDAndKPLateStopStart(int h) {
  return Guard(h, "RewriteCCDAndKPLateStopStart", kNotSupported,
               [&] { return qx::emulation::RewriteCCDAndKPLateStopStart(h); });
}

void CHostProcessing::LogAnalogGainOffsetValues(int h, std::uint8_t* buffer, std::uint32_t length) {
  Guard(h, "LogAnalogGainOffsetValues", 0, [&] { return qx::emulation::LogAnalogGainOffsetValues(h, buffer, length); });
}

void CHostProcessing::LogLightLevelValues(int h, std::uint8_t id, std::uint8_t* buffer, std::uint32_t length,
                                          const char* heading) {
  Guard(h, "LogLightLevelValues", 0,
        [&] { return qx::emulation::LogLightLevelValues(h, id, buffer, length, heading); });
}

// Without an engine *list is left as the caller passed it; the same goes for *requested in
// GetStitchedImageRequested below.
int CHostProcessing::GetPermanent(int h, eEnableCalc* list) {
  return Guard(h, "GetPermanent", kNotSupported, [&] {
    CCorvane* engine = EngineOf(h);
    return engine != nullptr ? engine->GetPermanent(list) : kNotSupported;
  });
}

int CHostProcessing::GetStitchedImageRequested(int h, bool* requested) {
  return Guard(h, "GetStitchedImageRequested", kNotSupported, [&] {
    CCorvane* engine = EngineOf(h);
    return engine != nullptr ? engine->GetStitchedImageRequested(requested) : kNotSupported;
  });
}

void CHostProcessing::Log(bool error, const char* text) {
  // -1 stands in for a handle in the entries that have none; it matters only if Guard has an
  // exception to log.
  Guard(-1, "Log", 0, [&] {
    // The same line an engine's own Log writes; the seam names no handle, so an error
    // goes to no handle's error report.
    ENGINE_LOG(1) << "###    KESTREL logs: " << (text != nullptr ? text : "") << "   ###" << "\n";
    // An error also goes to the access-library log; other texts go to the engine log alone. A null
    // text is written as an empty one in both.
    if (error) TraceLine(1, " %s", text != nullptr ? text : "");
    return 0;
  });
}

void CHostProcessing::LogText(int h, const char* text) {
  Guard(h, "LogText", 0, [&] {
    // The text is dropped silently when the handle has no engine. The false marks it as an
    // ordinary line, not an error.
    if (CCorvane* engine = EngineOf(h)) engine->Log(false, text != nullptr ? text : "");
    return 0;
  });
}

void CHostProcessing::SetCallBacks(const tCallbacks& callbacks) {
  Guard(-1, "SetCallBacks", 0, [&] {
    // A static call on the class, so the callbacks are not tied to the engine of one handle.
    CCorvane::SetCallBacks(callbacks);
    return 0;
  });
}

// The caller gives up the engine here and gets no sign whether it was deleted or left to a waiting
// READ, so it must not use the pointer afterwards in either case.
void CHostProcessing::StopAndDeleteEngine(CCorvane* engine) {
  Guard(-1, "StopAndDeleteEngine", 0, [&] {
    if (engine == nullptr) return 0;
    // An image READ may wait in the engine without the library lock: the engine is
    // stopped, which ends that wait, and deleted once the READ has left it.
    if (!WithdrawEngine(engine)) {
      TraceLine(1, " An image READ still waits in an engine to be deleted: the engine is left to it");
      return 0;
    }
    // Reached only after WithdrawEngine has returned true. If that call throws, Guard ends the
    // body before this line and the engine is not deleted.
    delete engine;
    return 0;
  });
}

// Called last when the scanner table is cleared: the scan preparation's work buffers go too.
void CHostProcessing::ReleaseSpecialFlashCaches() { ReleaseControlRAMBuffers(); }

// The two unnamed parameters, index and scratch in the class declaration, are not used: nothing is
// read from or written to them.
int CHostProcessing::ReadWriteData(int h, bool load, eDataType type, int, std::uint8_t* buffer, std::uint32_t size,
                                   std::uint32_t& position, std::uint32_t&) {
  return Guard(h, "ReadWriteData", kNotSupported, [&] {
    if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr) return kNotSupported;
    // Raw files carry their data sets in the layout the writer always makes, the newest;
    // a restore with the handle's older version would misplace every later set.
    CSpecialFlashLock lock(kSpecialFlashLockName, kSpecialFlashLockMs);
    if (!lock.Lock()) {
      EngineLog(h, true, "Error: WaitForSingleObject on read special flash failed");
      return kNotSupported;
    }
    // The cursor counts in int, so a larger size is capped: 0x80000000 gives an end of 0x7FFFFFFF.
    const int end = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
    // A position equal to end passes and leaves no bytes. Since end is at most 0x7FFFFFFF, this
    // check also makes the cast of position to int below lossless.
    if (position > static_cast<std::uint32_t>(end)) return kNotSupported;
    tRecordCursor cursor{buffer, static_cast<int>(position), end};
    // One sum for each special flash version, all starting at zero for this call.
    std::int32_t sums[kSFVersions] = {};
    // A null buffer is reported to ReadWriteDataVersion by a flag of its own, next to the cursor
    // that carries the same null pointer.
    const int r = ReadWriteDataVersion(h, load, type, buffer == nullptr, cursor, sums, kNewestSFVersion);
    // Written back whatever r says, so the position can have moved after an error result too. The
    // early returns above leave it unchanged.
    position = static_cast<std::uint32_t>(cursor.position);
    return r;
  });
}

void CHostProcessing::NotifyEngine(int h, int what) {
  Guard(h, "NotifyEngine", 0, [&] {
    // The cast does no range check, so `what` must be a value of eNotification.
    if (CCorvane* engine = EngineOf(h)) engine->Notify(static_cast<eNotification>(what));
    return 0;
  });
}

// The third page is ignored and not filled: a caller that needs page 0xC7 has to get it another
// way.
bool CHostProcessing::FindConfiguration(int h, std::uint8_t* pageC0, std::uint8_t* pageC1, std::uint8_t*) {
  return Guard(h, "FindConfiguration", false, [&] { return qx::emulation::FindConfiguration(h, pageC0, pageC1); });
}

CCorvane* CHostProcessing::CreateEngine(tEngineErrorCallback onError, int h, int h2, CScannerData* data,
                                        CLineMask* mask, eMemoryMode mode, int sharedMemorySize,
                                        CConfMgr* configuration, bool calledByTools) {
  // The typed null makes T a CCorvane*; a bare nullptr would deduce std::nullptr_t. The lambda
  // names its return type because its returns, nullptr and engine, have different types.
  return Guard(h, "CreateEngine", static_cast<CCorvane*>(nullptr), [&]() -> CCorvane* {
    if (configuration == nullptr) {
      // A software scanner without a model (family 6) has nothing an engine could use.
      TraceLine(1, " No engine without a model configuration (hScanner = %d)", h);
      return nullptr;
    }
    auto* engine = new CCorvane(onError, h, h2, data, mask, mode, sharedMemorySize, configuration, calledByTools);
    // The engine is registered before the pointer is handed out. From then on it is the caller's,
    // and StopAndDeleteEngine is the way to end it.
    RegisterEngine(engine, mode);
    return engine;
  });
}

int CHostProcessing::InitEngine(int h, bool sixteenBitInput, bool sixteenBitCalculation, eCalcMode mode) {
  return Guard(h, "InitEngine", kNotSupported, [&] {
    // A new engine holds no buffer of an earlier scan: a last buffer remembered for the
    // handle went with the engine it was handed to.
    TakeLastBufferInEngine(h);
    // Looked up after the remembered buffer is dropped, so that buffer goes even when the handle
    // has no engine and the answer is not supported.
    CCorvane* engine = EngineOf(h);
    return engine != nullptr ? engine->Init(sixteenBitInput, sixteenBitCalculation, mode, 0) : kNotSupported;
  });
}

CScannerData* CHostProcessing::EngineScannerData(int h) {
  return Guard(h, "EngineScannerData", static_cast<CScannerData*>(nullptr), [&]() -> CScannerData* {
    CCorvane* engine = EngineOf(h);
    // Null means an illegal handle, no engine or a caught exception, so callers must test the
    // pointer before using it.
    return engine != nullptr ? engine->GetScannerRef() : nullptr;
  });
}

CLineMask* CHostProcessing::EngineLineMask(int h) {
  return Guard(h, "EngineLineMask", static_cast<CLineMask*>(nullptr), [&]() -> CLineMask* {
    CCorvane* engine = EngineOf(h);
    return engine != nullptr ? engine->GetLineMaskRef() : nullptr;
  });
}

void CHostProcessing::SetScanPhysicalWidthAndDpiAllowed(int h, bool allowed) {
  Guard(h, "SetScanPhysicalWidthAndDpiAllowed", 0, [&] {
    // Without an engine the setting is lost, not kept for an engine made later, so the engine has
    // to be in the record first.
    if (CCorvane* engine = EngineOf(h)) engine->SetScanPhysicalWidthAndDpiAllowed(allowed);
    return 0;
  });
}

namespace {

// An engine call of a record: its result, or -115 without an engine.
template <typename F>
int WithEngine(int h, const char* entry, F&& call) {
  return Guard(h, entry, kNotSupported, [&] {
    CCorvane* engine = EngineOf(h);
    // The engine is passed as a reference, so the lambdas of the entries below need no null check
    // of their own.
    return engine != nullptr ? call(*engine) : kNotSupported;
  });
}

}  // namespace

int CHostProcessing::GetBufferSize(int h, int* size) {
  return WithEngine(h, "GetBufferSize", [&](CCorvane& e) { return e.GetBufferSize(size); });
}
int CHostProcessing::SetBufferSize(int h, int size) {
  return WithEngine(h, "SetBufferSize", [&](CCorvane& e) { return e.SetBufferSize(size); });
}
int CHostProcessing::GetPadding(int h, int type, int side, int* value) {
  return WithEngine(h, "GetPadding", [&](CCorvane& e) {
    // The seam carries type and side as plain ints; they are cast unchecked and must be values of
    // ePaddingType and eSide.
    return e.GetPadding(static_cast<ePaddingType>(type), static_cast<eSide>(side), value);
  });
}
int CHostProcessing::SetPadding(int h, int type, int side, int value) {
  return WithEngine(h, "SetPadding", [&](CCorvane& e) {
    return e.SetPadding(static_cast<ePaddingType>(type), static_cast<eSide>(side), value);
  });
}
int CHostProcessing::GetSetWindowSizes(int h, int* a, int* b) {
  return WithEngine(h, "GetSetWindowSizes", [&](CCorvane& e) { return e.GetSetWindowSizes(a, b); });
}
int CHostProcessing::SetSetWindowSizes(int h, int a, int b) {
  return WithEngine(h, "SetSetWindowSizes", [&](CCorvane& e) { return e.SetSetWindowSizes(a, b); });
}

eCalcMode CHostProcessing::HostCalcMode() { return DetectHostCalcMode(); }

int CHostProcessing::GetProductIdentification(int h, std::uint8_t* pageC0, std::uint8_t* pageC1,
                                              std::uint8_t* pageC7) {
  return Guard(h, "GetProductIdentification", kNotSupported,
               [&] { return qx::emulation::GetProductIdentification(h, pageC0, pageC1, pageC7); });
}

int CHostProcessing::SetCalcInCorvane(int h) {
  return Guard(h, "SetCalcInCorvane", kNotSupported, [&] { return qx::emulation::SetCalcInCorvane(h); });
}

// The parameter is a reference to an array, so the compiler refuses a caller whose array does not
// have exactly kVendorInquiryPages pointers.
int CHostProcessing::GetScannerDesignData(int h, std::uint8_t* const (&pages)[kVendorInquiryPages]) {
  return Guard(h, "GetScannerDesignData", kNotSupported, [&] { return qx::emulation::GetScannerDesignData(h, pages); });
}

bool CHostProcessing::ReadSpecialFlashIfRequired(int h, bool bootMode) {
  return Guard(h, "ReadSpecialFlashIfRequired", false,
               [&] { return qx::emulation::ReadSpecialFlashIfRequired(h, bootMode); });
}

// False has two meanings: the scanner reports no 16-bit mode, or the question could not be
// answered.
bool CHostProcessing::GetPrecisionBitModesAndHas16Bit(int h, std::uint8_t* pageC1) {
  return Guard(h, "GetPrecisionBitModesAndHas16Bit", false,
               [&] { return qx::emulation::GetPrecisionBitModesAndHas16Bit(h, pageC1); });
}

int CHostProcessing::GetAfterInit(int h, std::uint8_t* pageC1, std::uint8_t* pageC7) {
  return Guard(h, "GetAfterInit", kNotSupported, [&] { return qx::emulation::GetAfterInit(h, pageC1, pageC7); });
}

}  // namespace qx::emulation

// ---- Exported ------------------------------------------------------------------------------------

extern "C" QX_EXPORT int IsCorvaneScanner(int handle) {
  return GuardedEntry([&] {
    // Taken outside Guard, so an exception from the lock itself is left to GuardedEntry. The lock
    // is held until the lambda returns, which covers the whole body and any logging in Guard.
    CKestrelLock lock;
    // Guard works with bool here, and the result becomes 1 or 0 for C callers; a caught exception
    // therefore reads as 0.
    return qx::emulation::Guard(handle, "IsCorvaneScanner", false,
                                [&] { return qx::emulation::IsCorvaneScanner(handle); })
               ? 1
               : 0;
  });
}

extern "C" QX_EXPORT int ReadWriteAnalogGainOffset(int handle, unsigned char* buffer, int* position, int sizeOnly,
                                                    int toScanner, int cameras) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return qx::emulation::Guard(handle, "ReadWriteAnalogGainOffset", SCAN_RESULT_NOT_SUPPORTED, [&] {
      // A negative position has to be refused before the next check, where INT_MAX - *position
      // would overflow.
      if (!IsLegalHandle(handle) || position == nullptr || *position < 0 || cameras < 0) return SCAN_RESULT_NOT_SUPPORTED;
      // The record is 32 bytes a camera; the host sized its buffer for the cameras it gives.
      if (cameras > (INT_MAX - *position) / 32) return SCAN_RESULT_NOT_SUPPORTED;
      // The division above keeps this sum within int. With *position 64 and 4 cameras the end is
      // 64 + 128 = 192; from position 0 at most 67108863 cameras pass.
      qx::emulation::tRecordCursor cursor{buffer, *position, *position + 32 * cameras};
      const int result =
          qx::emulation::ReadWriteAnalogGainOffset(handle, cursor, sizeOnly != 0, toScanner != 0, cameras);
      *position = cursor.position;
      // By now the caller's position has moved to where the cursor stopped, even for an error
      // result; the refusals above leave it as it was.
      return result;
    });
  });
}

extern "C" QX_EXPORT int TestScannerSettings(int handle) {
  return GuardedEntry([&] {
    CKestrelLock lock;
    return qx::emulation::Guard(handle, "TestScannerSettings", SCAN_RESULT_NOT_SUPPORTED,
                                [&] { return qx::emulation::TestScannerSettings(handle); });
  });
}
