/*
 * Puts a guarded layer of plain calls in front of one set-up manager. A call typically enters
 * Guard, which sets the error scope for this engine's handle, may write an entry line, runs a
 * small lambda on the manager and turns an exception into a fixed error value. Construction opens
 * the log session, then makes the shared memory and the manager that works on it; destruction
 * releases them in the reverse order. The Log overloads go round the manager: they build text for
 * the engine log and, on request, for the error callback.
 */
#include "engine/corvane.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include "access/scan_api.h"
#include "engine/engine_log.h"
#include "engine/scan_settings_log.h"
#include "engine/session_log.h"
#include "runtime/port_thread.h"

namespace {

// As an int this is 57344, a positive number, so callers must compare a result with 0; a test for
// a negative value would take a failure for a success.
constexpr int kEngineFailure = 0xE000;
constexpr const char* kStars =
    "***************************************************  NEW SCAN  "
    "******************************************************";

// The closing text of a plain entry line.
std::string Closing(const char* method) { return std::string(" )::") + method + "---"; }

}  // namespace

// The session is opened first because the steps after it already write to its log, and the manager
// is made last because it is handed a pointer to the shared memory. A failure after the session is
// open is undone in the handler and thrown on, so the caller gets no object and the destructor
// does not run.
CCorvane::CCorvane(tErrorCallback onError, int scannerHandle, int nameNumber, CScannerData* data, CLineMask* mask,
                   eMemoryMode memoryMode, int sharedMemorySize, CConfMgr* conf, bool calledByTools)
    : m_fpErrorCallback(onError), m_iScannerHandle(scannerHandle) {
  // Stands outside the try block: if opening the session itself fails, the handler must not close
  // one.
  InitLogging();
  try {
    ENGINE_LOG(0) << "---NEW SOFTWARE SCANNER INSTANCE--- (hScanner : " << scannerHandle << ")" << "\n";
    m_iNrScans = 0;
    CLog::SetRefToOrmErrors(onError, scannerHandle);
    char name[32];
    // Number 3 gives "Orm_Corvane3". The prefix takes 11 characters and an int at most 11 more
    // with its sign, so 32 bytes also hold the terminating zero.
    std::snprintf(name, sizeof name, "Orm_Corvane%d", nameNumber);
    m_pSharedMemory = std::make_unique<CSharedMemory>(static_cast<unsigned int>(sharedMemorySize), name);
    // Covers the manager's construction only. It ends with the try block, so the handler below
    // already runs without it.
    CEngineErrorScope scope(m_fpErrorCallback, m_iScannerHandle);
    // The manager gets a bare pointer to the shared memory, which stays owned here and so has to
    // outlive it.
    m_pManager = std::make_unique<CSWS_Manager>(m_pSharedMemory.get(), data, mask, memoryMode, conf, calledByTools);
    ENGINE_LOG(0) << "Corvane MemoryMode: " << memoryMode << "\n";
    ENGINE_LOG(0) << "  Shared memory size: " << sharedMemorySize << "\n";
  } catch (...) {
    // The session this construction opened ends with it, or the log would never close.
    m_pManager.reset();
    // Comes after the manager, which was given a pointer to it. The members would release both by
    // themselves, but only once this handler is left, when the session is already closed.
    m_pSharedMemory.reset();
    ExitLogging();
    throw;
  }
}

// Releases the manager before the memory it works on, and closes the settings log and the session
// last so that the closing line can still be written. The catch is needed because an exception
// that leaves a destructor ends the process.
CCorvane::~CCorvane() {
  try {
    CEngineErrorScope scope(m_fpErrorCallback, m_iScannerHandle);
    m_pManager.reset();
    m_pSharedMemory.reset();
    ENGINE_LOG(0) << "---DELETED SOFTWARE SCANNER INSTANCE---" << "\n";
    m_iNrScans = 0;
    CloseLogSettings();
    ExitLogging();
  } catch (...) {
  }
}

// Does not go through Guard: an exception from the manager reaches the caller, and no error scope
// is set for the call.
void CCorvane::SetStageFactory(ISWSStageFactory* factory) { m_pManager->SetStageFactory(factory); }

// With the closing text for Stop the line reads "---CCorvane( <mode> )::Stop---". It asks the
// manager for the mode, so it may run only while the manager exists.
void CCorvane::EntryLine(const char* closing) {
  ENGINE_LOG(0) << "---CCorvane( " << m_pManager->GetMemoryMode() << closing << "\n";
}

// Names the method only. Guard catches without looking at the exception, so its text does not
// appear in this line.
void CCorvane::CaughtError(const char* method) {
  ENGINE_LOG(0) << "Caught ERROR in CCorvane::" << method << "\n";
}

// The type of error is taken from what body returns, so the normal and the failing path give the
// same type: a body that returns a tBuffer* needs a tBuffer* as its error value. The body may
// capture by reference, since it runs before Guard returns.
template <typename F>
auto CCorvane::Guard(const char* method, const char* entry, decltype(std::declval<F>()()) error, F&& body)
    -> decltype(body()) {
  // Set before the try block so that it is still in force while the handler logs the caught error.
  CEngineErrorScope scope(m_fpErrorCallback, m_iScannerHandle);
  try {
    // Inside the try block because the entry line calls the manager too; a failure there gives the
    // error value, and body is then not run.
    if (entry != nullptr) EntryLine(entry);
    return body();
  } catch (...) {
    // Logging can fail as well. A second exception is dropped here, so the caller still gets the
    // error value.
    try {
      CaughtError(method);
    } catch (...) {
    }
    return error;
  }
}

// The plain forwarding methods: no entry line, 0 or 0xE000.
#define QX_FORWARD(method, call)                    \
  Guard(method, nullptr, kEngineFailure, [&] {      \
    call;                                           \
    return 0;                                       \
  })
// The same with the plain entry line.
#define QX_FORWARD_LOGGED(method, call)                              \
  Guard(method, Closing(method).c_str(), kEngineFailure, [&] {       \
    call;                                                            \
    return 0;                                                        \
  })

// The pattern of the getters that assign through a pointer: the target is written only after the
// manager's call has returned. When that call throws, the result is 0xE000 and *bytes keeps its
// old value, so callers must check the result first.
int CCorvane::GetExpectedBytesPerLine(int* bytes) {
  return QX_FORWARD("GetExpectedBytesPerLine", *bytes = m_pManager->GetExpectedBytesPerLine());
}
int CCorvane::GetCurrentScanParameters(CImPar* p) {
  return QX_FORWARD("GetCurrentScanParameters", m_pManager->GetCurrentScanParameters(p));
}
int CCorvane::GetInputParameters(CImPar* p) { return QX_FORWARD("GetInputParameters", m_pManager->GetInputParameters(p)); }
int CCorvane::GetOutputParameters(CImPar* p) {
  return QX_FORWARD("GetOutputParameters", m_pManager->GetOutputParameters(p));
}
int CCorvane::Stop() { return QX_FORWARD_LOGGED("Stop", m_pManager->Stop()); }
// After 0xE000 *idle still holds what the caller put there, which says nothing about the engine.
int CCorvane::IsIdle(bool* idle) { return QX_FORWARD_LOGGED("IsIdle", *idle = m_pManager->IsIdle()); }

// Gives Guard no entry text and writes the entry line itself, because the "NEW SCAN" banner has to
// stand above it; Guard would put the entry line first.
int CCorvane::SetGammaBuffer(unsigned char* table, int length, ePrecision precision) {
  return Guard("SetGammaBuffer", nullptr, kEngineFailure, [&] {
    ENGINE_LOG(0) << kStars << "\n";
    EntryLine(Closing("SetGammaBuffer").c_str());
    m_pManager->SetGammaBuffer(table, length, precision);
    return 0;
  });
}

int CCorvane::SetBWPointBuffer(unsigned char* buffer, int length) {
  return QX_FORWARD_LOGGED("SetBWPointBuffer", m_pManager->SetBWPointBuffer(buffer, length));
}

int* CCorvane::GetBytesPerCamera(eEnds end, int* nrCam) {
  return Guard("GetBytesPerCamera", Closing("GetBytesPerCamera").c_str(), static_cast<int*>(nullptr),
               [&] { return m_pManager->GetBytesPerCamera(end, nrCam); });
}

// A non-zero result can come from the manager as well as from a caught error. Only the second
// leaves a "Caught ERROR" line in the log.
int CCorvane::SetWindowBuffer(unsigned char* block, int length) {
  return Guard("SetWindowBuffer", Closing("SetWindowBuffer").c_str(), kEngineFailure,
               [&] { return m_pManager->SetWindowBuffer(block, length); });
}

// The manager does its set-up first and the pixel order is looked at afterwards, only to name it
// in the log. An order outside the four known ones is therefore raised as an error after the
// manager has already been called with it.
int CCorvane::SetupForScan(int maxNrLines, eOddEvenPixels order) {
  return Guard("SetupForScan", Closing("SetupForScan").c_str(), kEngineFailure, [&] {
    const int result = m_pManager->SetupForScan(maxNrLines, order);
    const char* text = nullptr;
    switch (order) {
      case eOE_None:
        text = "OddEvenPixelsType: eOE_None";
        break;
      case eOE_PerCamera:
        text = "OddEvenPixelsType: eOE_PerCamera";
        break;
      case eOE_PerSegment:
        text = "OddEvenPixelsType: eOE_PerSegment";
        break;
      case eOE_Undefined:
        text = "OddEvenPixelsType: eOE_Undefined";
        break;
      default:
        // Text is still null on this path, so control must not go on to the log line below.
        RAISE_ENGINE_ERROR("Undefined OddEvenPixelsType");
    }
    ENGINE_LOG(2) << text << "\n";
    // Counts set-ups that came back without an exception, whatever their result code: a non-zero
    // result from the manager still adds one, a throw adds none.
    ++m_iNrScans;
    return result;
  });
}

// Leaves m_iNrScans alone, so GetNrScans() does not count a quick set-up.
int CCorvane::QuickSetupForScan() { return QX_FORWARD_LOGGED("QuickSetupForScan", m_pManager->QuickSetupForScan()); }

int CCorvane::SetOddEvenPixels(eOddEvenPixels order, unsigned char* table, int length) {
  return QX_FORWARD_LOGGED("SetOddEvenPixels", m_pManager->SetOddEvenPixels(order, table, length));
}

int CCorvane::CalcControlRAMBuffer(int maxNrCam, int* offsets, int* lengths, unsigned char* buffer, int bufferLength,
                                   bool upsampled, bool lostPixels, bool twoCamerasPerBoard, eOddEvenPixels order,
                                   int oddEvenExtraBits, int bytesPerSample, unsigned char* oddEvenMarks) {
  return QX_FORWARD_LOGGED("CalcControlRAMBuffer",
                           m_pManager->CalcControlRAMBuffer(maxNrCam, offsets, lengths, buffer, bufferLength,
                                                            upsampled, lostPixels, twoCamerasPerBoard, order,
                                                            oddEvenExtraBits, bytesPerSample, oddEvenMarks));
}

// Passes no entry text, so handing out buffers adds no line to the log unless an error is caught.
tBuffer* CCorvane::AllocateWriteBuffer() {
  return Guard("AllocateWriteBuffer", nullptr, static_cast<tBuffer*>(nullptr),
               [&] { return m_pManager->AllocateWriteBuffer(); });
}

// The lambda returns 0 only because Guard needs a value to return. It is dropped here, so a failed
// submit shows in the log and not to the caller.
void CCorvane::SubmitWriteBuffer() {
  Guard("SubmitWriteBuffer", nullptr, 0, [&] {
    m_pManager->SubmitWriteBuffer();
    return 0;
  });
}

tBuffer* CCorvane::AllocateReadBuffer() {
  return Guard("AllocateReadBuffer", nullptr, static_cast<tBuffer*>(nullptr),
               [&] { return m_pManager->AllocateReadBuffer(); });
}

// As with the write side, the caller is not told of a failure; the only trace from this layer is
// the "Caught ERROR" line.
void CCorvane::SubmitReadBuffer(int taken) {
  Guard("SubmitReadBuffer", nullptr, 0, [&] {
    m_pManager->SubmitReadBuffer(taken);
    return 0;
  });
}

CScannerData* CCorvane::GetScannerRef() {
  return Guard("GetScannerRef", Closing("GetScannerRef").c_str(), static_cast<CScannerData*>(nullptr),
               [&] { return m_pManager->GetScannerRef(); });
}

CLineMask* CCorvane::GetLineMaskRef() {
  return Guard("GetLineMaskRef", Closing("GetLineMaskRef").c_str(), static_cast<CLineMask*>(nullptr),
               [&] { return m_pManager->GetLineMaskRef(); });
}

void CCorvane::SetHighQualityMode(bool on) {
  Guard("SetHighQualityMode", nullptr, 0, [&] {
    ENGINE_LOG(0) << "---CCorvane( " << m_pManager->GetMemoryMode() << " )::SetHighQualityMode--- : " << on
                  << ", NOT YET SUPPORTED" << "\n";
    return 0;
  });
}

bool CCorvane::GetHighQualityMode() {
  return Guard("GetHighQualityMode", " )::GetHighQualityMode---, NOT YET SUPPORTED", false, [&] { return false; });
}

int CCorvane::SetBufferSize(int size) { return QX_FORWARD_LOGGED("SetBufferSize", m_pManager->SetBufferSize(size)); }
int CCorvane::GetBufferSize(int* size) { return QX_FORWARD_LOGGED("GetBufferSize", m_pManager->GetBufferSize(size)); }
int CCorvane::Notify(eNotification item) { return QX_FORWARD_LOGGED("Notify", m_pManager->Notify(item)); }

// Writes to the log and nothing else. The manager is not told, so this call does not stop a scan;
// Stop() does that.
void CCorvane::NotificationOfStopRequest(bool stopRequest) {
  Guard("NotificationOfStopRequest", Closing("NotificationOfStopRequest").c_str(), 0, [&] {
    ENGINE_LOG(0) << (stopRequest ? "    Stop getting data, there was a stop request"
                                  : "    Stop getting data, scan is ready")
                  << "\n";
    return 0;
  });
}

// Writes its own entry line because the common one has no place for the value. The line comes
// before the manager's call, so the requested value is on record even when that call fails.
int CCorvane::StitchedImageRequested(bool requested) {
  return Guard("StitchedImageRequested", nullptr, kEngineFailure, [&] {
    ENGINE_LOG(0) << "---CCorvane( " << m_pManager->GetMemoryMode() << " )::StitchedImageRequested : " << requested
                  << "\n";
    m_pManager->StitchedImageRequested(requested);
    return 0;
  });
}

int CCorvane::GetStitchedImageRequested(bool* requested) {
  return QX_FORWARD("GetStitchedImageRequested", m_pManager->GetStitchedImageRequested(requested));
}

int CCorvane::AllRealPixelsRequested(bool requested) {
  return Guard("AllRealPixelsRequested", nullptr, kEngineFailure, [&] {
    ENGINE_LOG(0) << "---CCorvane( " << m_pManager->GetMemoryMode() << " )::AllRealPixelsRequested : " << requested
                  << "\n";
    m_pManager->AllRealPixelsRequested(requested);
    return 0;
  });
}

int CCorvane::GetScanMode() {
  return Guard("GetScanMode", Closing("GetScanMode").c_str(), -1,
               [&] { return static_cast<int>(m_pManager->GetScanMode()); });
}

int CCorvane::SetPermanent(eEnableCalc* list) { return QX_FORWARD("SetPermanent", m_pManager->SetPermanent(list)); }
int CCorvane::GetPermanent(eEnableCalc* list) { return QX_FORWARD("GetPermanent", m_pManager->GetPermanent(list)); }
int CCorvane::SetVolatile(eEnableCalc* list) { return QX_FORWARD("SetVolatile", m_pManager->SetVolatile(list)); }
int CCorvane::SetUseMode(int dpi) { return QX_FORWARD("SetUseMode", m_pManager->SetUseMode(dpi)); }
int CCorvane::GetUseMode(int* dpi) { return QX_FORWARD("GetUseMode", m_pManager->GetUseMode(dpi)); }

// There are two ways to 0xE000. When the manager answers false, *applied becomes false and no
// error line is logged; when it throws, the error line is logged and *applied keeps its old value.
int CCorvane::ApplyMode(int dpi, bool* applied) {
  return Guard("ApplyMode", nullptr, kEngineFailure, [&] {
    *applied = m_pManager->ApplyMode(dpi);
    return *applied ? 0 : kEngineFailure;
  });
}

int CCorvane::ApplyModeByIndex(int index, bool* applied) {
  return Guard("ApplyModeByIndex", nullptr, kEngineFailure, [&] {
    *applied = m_pManager->ApplyModeByIndex(index);
    return *applied ? 0 : kEngineFailure;
  });
}

int CCorvane::RememberMode() { return QX_FORWARD("RememberMode", m_pManager->RememberMode()); }
int CCorvane::ReSetMode() { return QX_FORWARD("ReSetMode", m_pManager->ReSetMode()); }
int CCorvane::AddCalculations(bool* list) { return QX_FORWARD("AddCalculations", m_pManager->AddCalculations(list)); }
int CCorvane::SetShowNonImagePixels(bool show) {
  return QX_FORWARD("SetShowNonImagePixels", m_pManager->SetShowNonImagePixels(show));
}
int CCorvane::GetShowNonImagePixels(bool* show) {
  return QX_FORWARD("GetShowNonImagePixels", m_pManager->GetShowNonImagePixels(show));
}

// The size is logged before the manager sees it, so a padding that makes the manager throw can
// still be read in the log.
int CCorvane::SetPadding(ePaddingType type, eSide side, int bytes) {
  return Guard("SetPadding", nullptr, kEngineFailure, [&] {
    ENGINE_LOG(2) << "SetPadding: " << bytes << " (bytes)" << "\n";
    m_pManager->SetPadding(type, side, bytes);
    return 0;
  });
}

int CCorvane::GetPadding(ePaddingType type, eSide side, int* bytes) {
  return QX_FORWARD("GetPadding", *bytes = m_pManager->GetPadding(type, side));
}
int CCorvane::SetScanPhysicalWidthAndDpiAllowed(bool allowed) {
  return QX_FORWARD("SetScanPhysicalWidthAndDpiAllowed", m_pManager->SetScanPhysicalWidthAndDpiAllowed(allowed));
}
int CCorvane::IsScanPhysicalWidthAndDpiAllowed(bool* allowed) {
  return QX_FORWARD("IsScanPhysicalWidthAndDpiAllowed", *allowed = m_pManager->IsScanPhysicalWidthAndDpiAllowed());
}
int CCorvane::Bypass(bool bypass) { return QX_FORWARD("Bypass", m_pManager->Bypass(bypass)); }
int CCorvane::DoPerformanceTest(int n) { return QX_FORWARD("DoPerformanceTest", m_pManager->DoPerformanceTest(n)); }
int CCorvane::GetProcessedInfo(tProcessedInfo* first, tProcessedInfo* last) {
  return QX_FORWARD("GetProcessedInfo", m_pManager->GetProcessedInfo(first, last));
}
int CCorvane::GetNrLinesLostInConversion(int* lines) {
  return QX_FORWARD("GetNrLinesLostInConversion", *lines = m_pManager->GetNrLinesLostInConversion());
}
int CCorvane::ResetBufferSystem() { return QX_FORWARD("ResetBufferSystem", m_pManager->ResetBufferSystem()); }

// A false from the manager becomes 0xE000 without a "Caught ERROR" line, so a missing line does
// not mean that the mode was taken.
int CCorvane::WriteBitModeToUse(CSWS_Manager::tBitMode mode) {
  return Guard("WriteBitModeToUse", nullptr, kEngineFailure,
               [&] { return m_pManager->WriteBitModeToUse(mode) ? 0 : kEngineFailure; });
}

int CCorvane::ReadBitModeToUse(CSWS_Manager::tBitMode* mode) {
  return Guard("ReadBitModeToUse", nullptr, kEngineFailure,
               [&] { return m_pManager->ReadBitModeToUse(mode) ? 0 : kEngineFailure; });
}

// An error is logged under the manager's spelling, "AddBitModesAvailable"; search the log for that
// name.
int CCorvane::AddBitModeAvailable(CSWS_Manager::tBitMode mode) {
  return QX_FORWARD("AddBitModesAvailable", m_pManager->AddBitModesAvailable(mode));
}
int CCorvane::SetSetWindowSizes(int min, int max) {
  return QX_FORWARD("SetSetWindowSizes", m_pManager->SetSetWindowSizes(min, max));
}
int CCorvane::GetSetWindowSizes(int* min, int* max) {
  return QX_FORWARD("GetSetWindowSizes", m_pManager->GetSetWindowSizes(min, max));
}
int CCorvane::SetSpeedRequirement(eScanMode mode, int dpi, int speed) {
  return QX_FORWARD("SetSpeedRequirement", m_pManager->SetSpeedRequirement(mode, dpi, speed));
}
int CCorvane::SetFilePath48BitTiff(char* path) {
  return QX_FORWARD("SetFilePath48BitTiff", m_pManager->SetFilePath48BitTiff(path));
}
int CCorvane::SetFilePath48BitTiff_ICC(char* path) {
  return QX_FORWARD("SetFilePath48BitTiff_ICC", m_pManager->SetFilePath48BitTiff_ICC(path));
}
int CCorvane::SetFilePath48BitTiff_UseBifTiff(bool use) {
  return QX_FORWARD("SetFilePath48BitTiff_UseBifTiff", m_pManager->SetFilePath48BitTiff_UseBigTiff(use));
}
int CCorvane::GetHasCalcThatNeedsToKnowNumberOfExposuresPerScanline(bool* needs) {
  return QX_FORWARD("GetHasCalcThatNeedsToKnowNumberOfExposuresPerScanline",
                    *needs = m_pManager->HasCalcThatNeedsToKnowNumberOfExposuresPerScanline());
}
int CCorvane::ScanBrailleBottomTurnOfTop() {
  return QX_FORWARD("ScanBrailleBottomTurnOfTop", m_pManager->ScanBrailleBottomTurnOfTop());
}
int CCorvane::ScanBrailleTopTurnOfBottom() {
  return QX_FORWARD("ScanBrailleTopTurnOfBottom", m_pManager->ScanBrailleTopTurnOfBottom());
}

int CCorvane::IsConverting(bool converting) {
  return Guard("IsConverting", nullptr, kEngineFailure, [&] {
    ENGINE_LOG(0) << "---CCorvane( " << m_pManager->GetMemoryMode() << " )::IsConverting(" << converting << ")"
                  << "\n";
    m_pManager->IsConverting(converting);
    return 0;
  });
}

// Uses two guards, so that the settings log is opened after a failed start too and a failure to
// open it cannot change the result, which is fixed by then.
int CCorvane::Init(bool input16Bit, bool calc16Bit, eCalcMode mode, int) {
  const int result = QX_FORWARD_LOGGED("Init", m_pManager->Init(nullptr, input16Bit, calc16Bit, mode));
  // A failure here is logged as "Caught ERROR in CCorvane::OpenLogSettings" and its 0 is dropped.
  Guard("OpenLogSettings", nullptr, 0, [&] {
    ENGINE_LOG(1) << "Calling OpenLogSettings" << "\n";
    OpenLogSettings();
    return 0;
  });
  return result;
}

// The settings are logged before the manager starts. Both steps share one guard, so an exception
// while logging gives 0xE000 and the manager is not started. The block is a macro argument, and
// braces do not protect commas there: a comma outside parentheses would split it.
int CCorvane::Start(unsigned char scanMode) {
  return QX_FORWARD_LOGGED("Start", {
    if (g_ScanSettingsLog.IsOpened()) LogScanSettings(scanMode);
    m_pManager->Start();
  });
}

#undef QX_FORWARD
#undef QX_FORWARD_LOGGED

void CCorvane::SetCallBacks(const tCallbacks& callbacks) {
  // Set before the folder is looked at, so a record without a trace folder still supplies the
  // thread callback.
  CPortThread::SetCallBacks(callbacks.fpCreateThread);
  if (callbacks.psTraceFolderPath == nullptr) return;
  if (!g_bEngineLogging) {
    // A folder that does not fit is not cut into another one: logging stays off.
    if (std::strlen(callbacks.psTraceFolderPath) < sizeof g_szEngineLogFolder) {
      // The test above is a strict "less than", which leaves room for the terminating zero. The
      // folder is stored even when bLogging is 0; logging then stays off and a later call can
      // replace the folder.
      std::strcpy(g_szEngineLogFolder, callbacks.psTraceFolderPath);
      g_bEngineLogging = callbacks.bLogging != 0;
    }
  }
  g_fpRemoveFile = callbacks.fpRemoveFile;
}

// Calls have to be paired with ExitLogging. An engine opens one session in its constructor and
// closes it in the destructor or in the constructor's handler, so outside callers must balance
// their own calls.
void CCorvane::InitLogging() { InitEngineLogging(); }
void CCorvane::ExitLogging() { ExitEngineLogging(); }

// The leading :: picks the free function. Inside the class the bare name means the member, so
// CloseLogSettings() and LogText(text) would call themselves without end.
void CCorvane::OpenLogSettings() { ::OpenLogSettings(m_pManager.get()); }
void CCorvane::CloseLogSettings() { ::CloseLogSettings(); }
void CCorvane::LogScanSettings(unsigned char scanMode) { ::LogScanSettings(m_pManager.get(), scanMode); }
void CCorvane::LogText(const char* text) { ::LogText(text); }

namespace {

// The engine log line of the Log family and, when reported, the error text.
void KestrelLog(bool report, const std::string& logged, const std::string& reported, CLog::tErrorCallback callback,
                int handle) {
  ENGINE_LOG(1) << "###    KESTREL logs: " << logged << "   ###" << "\n";
  if (!report) return;
  // The Log overloads do not run through Guard, so the callback and handle of the reporting engine
  // are set here.
  CEngineErrorScope scope(callback, handle);
  // A local copy with the line end added; it also gives the callback side writable characters,
  // which the const argument could not.
  std::string text = reported + "\n";
  CLog::LogToOrmErrors(text.data());
}

// Building a std::string from a null pointer is undefined, so a null text is turned into an empty
// one first.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void CCorvane::Log(bool report, const char* text) {
  KestrelLog(report, Text(text), Text(text), m_fpErrorCallback, m_iScannerHandle);
}

// The separating space is added even when a part is null: "a" and null give "a " with the space at
// the end.
void CCorvane::Log(bool report, const char* text, const char* text2) {
  const std::string both = Text(text) + " " + Text(text2);
  KestrelLog(report, both, both, m_fpErrorCallback, m_iScannerHandle);
}

// A null in the middle leaves both spaces, so "a", null and "c" give "a", two spaces and "c".
void CCorvane::Log(bool report, const char* text, const char* text2, const char* text3) {
  const std::string all = Text(text) + " " + Text(text2) + " " + Text(text3);
  KestrelLog(report, all, all, m_fpErrorCallback, m_iScannerHandle);
}

void CCorvane::Log(bool report, const char* text, int value) {
  KestrelLog(report, Text(text) + " " + std::to_string(value), Text(text) + " : " + std::to_string(value),
             m_fpErrorCallback, m_iScannerHandle);
}

void CCorvane::Log(bool report, const char* text, long value) {
  KestrelLog(report, Text(text) + " " + std::to_string(value), Text(text) + " : " + std::to_string(value),
             m_fpErrorCallback, m_iScannerHandle);
}

// Adds the character itself: 'A' is logged as A. Going through std::to_string, as for int, would
// log its code, 65.
void CCorvane::Log(bool report, const char* text, char value) {
  KestrelLog(report, Text(text) + " " + value, Text(text) + " : " + value, m_fpErrorCallback, m_iScannerHandle);
}

void CCorvane::Log(bool report, const char* text, double value) {
  std::ostringstream number;
  number << value;
  KestrelLog(report, Text(text) + " " + number.str(), Text(text) + " : " + number.str(), m_fpErrorCallback,
             m_iScannerHandle);
}

// True is T in the engine log but 1 in the reported error, and false is F and 0. A pointer to
// something other than char also converts to bool and would end up here.
void CCorvane::Log(bool report, const char* text, bool value) {
  KestrelLog(report, Text(text) + " " + (value ? "T" : "F"), Text(text) + " : " + (value ? "1" : "0"),
             m_fpErrorCallback, m_iScannerHandle);
}
