/*
 * Answers the calls of the host-processing interface without real engines. Most methods turn their
 * arguments into text with Format and pass it to Record, which stores the call and looks up the
 * scripted result. Output parameters are filled from values the test set beforehand, mostly
 * without regard to that result. Engines, scanner data and line masks are mere addresses that
 * serve for comparison. One mutex guards calls, log, results and engine values; the inline setters
 * of the header do not take it, so use them before other threads make calls.
 */
#include "testing/recording_host_processing.h"

#include <cstdarg>
#include <cstdio>

#include "access/models/models.h"

namespace qx::testing {

namespace {

// The attribute makes the compiler check the arguments against the format string; it stands on a
// separate declaration because a function definition cannot carry it there.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  // Text beyond 511 characters is cut off, so a long heading or log text is recorded shortened.
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// Distinct addresses that no code dereferences.
alignas(8) char g_fakeEngines[128];
alignas(8) char g_fakeScannerData[128];
alignas(8) char g_fakeLineMasks[128];

}  // namespace

// Numbers 0 to 127 give addresses one byte apart, and 128 wraps round to the address of 0. n must
// not be negative, because % keeps the sign and the index would leave the array.
CCorvane* FakeEngine(int n) { return reinterpret_cast<CCorvane*>(&g_fakeEngines[n % 128]); }
CScannerData* FakeScannerData(int n) {
  return reinterpret_cast<CScannerData*>(&g_fakeScannerData[n % 128]);
}
CLineMask* FakeLineMask(int n) { return reinterpret_cast<CLineMask*>(&g_fakeLineMasks[n % 128]); }

RecordingHostProcessing::RecordingHostProcessing() { SetHostProcessing(this); }
RecordingHostProcessing::~RecordingHostProcessing() { SetHostProcessing(nullptr); }

// The name must match exactly what the method passes to Record. The result stays in force for
// every later call of that name until it is set again; Clear does not remove it.
void RecordingHostProcessing::SetResult(const std::string& name, int result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_results[name] = result;
}

std::vector<std::string> RecordingHostProcessing::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

std::vector<std::string> RecordingHostProcessing::CallsOf(const std::string& name) const {
  std::vector<std::string> out;
  // Calls() takes the mutex itself and returns a copy; locking here as well would lock a
  // non-recursive mutex twice.
  for (const std::string& call : Calls()) {
    // This is a prefix match: "Corvane_scanRead" also finds the Corvane_scanReadBuffer calls,
    // while "Corvane_scanRead(" finds its own alone.
    if (call.rfind(name, 0) == 0) out.push_back(call);
  }
  return out;
}

std::vector<std::string> RecordingHostProcessing::LogLines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

// Forgets calls and log lines but keeps scripted results, engine values and flags, so a test can
// clear between two steps without setting up again.
void RecordingHostProcessing::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.clear();
  m_log.clear();
}

// The call is stored even when its scripted result is a failure. After SetResult("GetPadding", 5),
// GetPadding for handle 2, type 0, side 1 stores "GetPadding(2, 0, 1)" and returns 5. Callers must
// not hold m_mutex, since it is taken here.
int RecordingHostProcessing::Record(const std::string& name, const std::string& arguments) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(name + "(" + arguments + ")");
  auto it = m_results.find(name);
  return it != m_results.end() ? it->second : 0;
}

// The buffer is not filled, so the caller sees its old content. Page 0xC1 with length 255 on
// handle 0 is stored as "Corvane_scanInquiryPage(0, 255, 0xC1)".
int RecordingHostProcessing::Corvane_scanInquiryPage(int h, std::uint8_t*, std::uint8_t length,
                                                     std::uint8_t page) {
  return Record("Corvane_scanInquiryPage", Format("%d, %u, 0x%02X", h, length, page));
}

int RecordingHostProcessing::Corvane_scanScan(int h, std::uint8_t*, std::uint8_t length) {
  return Record("Corvane_scanScan", Format("%d, %u", h, length));
}

int RecordingHostProcessing::Corvane_scanRead(int h, std::uint8_t*, int length, std::uint8_t type,
                                              std::uint16_t qualifier, int* bytes, bool* forward,
                                              TAKE_CRIT_SECT* lock) {
  *forward = m_forward;
  // A command kept from the firmware reports the full length as read, though the buffer is left
  // untouched. A forwarded one leaves the count alone.
  if (!m_forward && bytes != nullptr) *bytes = length;
  // The text says "yes" only if the passed lock refers to g_csOrmKestrel; a null lock and a lock
  // on another section both give "no".
  return Record("Corvane_scanRead", Format("%d, %d, 0x%02X, %u, lock %s", h, length, type, qualifier,
                                           lock != nullptr && lock->pCritSect == &g_csOrmKestrel ? "yes" : "no"));
}

int RecordingHostProcessing::Corvane_scanSetWindow(int h, std::uint8_t*, std::uint16_t length) {
  return Record("Corvane_scanSetWindow", Format("%d, %u", h, length));
}

int RecordingHostProcessing::Corvane_scanReadBuffer(int h, std::uint8_t*, std::uint8_t mode, std::uint8_t id,
                                                    std::uint32_t offset, std::uint32_t length,
                                                    bool* forward) {
  *forward = m_forward;
  return Record("Corvane_scanReadBuffer", Format("%d, %u, 0x%02X, %u, %u", h, mode, id, offset, length));
}

int RecordingHostProcessing::Corvane_scanWriteBuffer(int h, std::uint8_t*, std::uint8_t mode, std::uint8_t id,
                                                     std::uint32_t offset, std::uint32_t length,
                                                     bool* forward) {
  *forward = m_forward;
  return Record("Corvane_scanWriteBuffer", Format("%d, %u, 0x%02X, %u, %u", h, mode, id, offset, length));
}

// Unlike in Corvane_scanRead, the lock does not show up in the recorded text.
int RecordingHostProcessing::Corvane_scanSend(int h, std::uint8_t*, int length, std::uint8_t type,
                                              std::uint16_t qualifier, bool* forward, TAKE_CRIT_SECT*) {
  *forward = m_forward;
  return Record("Corvane_scanSend", Format("%d, %d, 0x%02X, %u", h, length, type, qualifier));
}

int RecordingHostProcessing::CheckForCorvaneStopped(int h, TAKE_CRIT_SECT*) {
  return Record("CheckForCorvaneStopped", Format("%d", h));
}

int RecordingHostProcessing::CheckForStatusReady(int h, const char* caller) {
  return Record("CheckForStatusReady", Format("%d, %s", h, caller));
}

int RecordingHostProcessing::INTERNAL_scanReserveUnit(int h, bool reserve) {
  return Record("INTERNAL_scanReserveUnit", Format("%d, %d", h, reserve ? 1 : 0));
}

int RecordingHostProcessing::INTERNAL_scanReleaseUnit(int h, bool keep, std::uint32_t processId) {
  return Record("INTERNAL_scanReleaseUnit", Format("%d, %d, %u", h, keep ? 1 : 0, processId));
}

int RecordingHostProcessing::GetAreaLayout(int h) { return Record("GetAreaLayout", Format("%d", h)); }
int RecordingHostProcessing::RewriteScaling(int h) { return Record("RewriteScaling", Format("%d", h)); }
int RecordingHostProcessing::RewriteCCDAndKPLateStopStart(int h) {
  return Record("RewriteCCDAndKPLateStopStart", Format("%d", h));
}

void RecordingHostProcessing::LogAnalogGainOffsetValues(int h, std::uint8_t*, std::uint32_t length) {
  Record("LogAnalogGainOffsetValues", Format("%d, %u", h, length));
}

void RecordingHostProcessing::LogLightLevelValues(int h, std::uint8_t id, std::uint8_t*, std::uint32_t length,
                                                  const char* heading) {
  Record("LogLightLevelValues", Format("%d, 0x%02X, %u, %s", h, id, length, heading));
}

int RecordingHostProcessing::GetPermanent(int h, eEnableCalc* list) {
  // Just the ePGO entry is written, whatever the result; the other entries keep what the caller
  // put there, so the list must be long enough for that index.
  list[ePGO] = static_cast<eEnableCalc>(m_pgo);
  return Record("GetPermanent", Format("%d", h));
}

int RecordingHostProcessing::GetStitchedImageRequested(int h, bool* requested) {
  *requested = m_stitched;
  return Record("GetStitchedImageRequested", Format("%d", h));
}

// Goes to the separate log list and not through Record, so it does not appear in Calls(), has no
// scripted result and is not shortened. Errors start with "E ", other lines with two spaces.
void RecordingHostProcessing::Log(bool error, const char* text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log.push_back(std::string(error ? "E " : "  ") + text);
}

// Counts as a call, so the text is found through Calls() and not through LogLines().
void RecordingHostProcessing::LogText(int h, const char* text) {
  Record("LogText", Format("%d, %s", h, text));
}

// The callbacks are neither kept nor called; the text holds the logging setting alone.
void RecordingHostProcessing::SetCallBacks(const tCallbacks& callbacks) {
  Record("SetCallBacks", Format("logging %d", callbacks.bLogging));
}

void RecordingHostProcessing::StopAndDeleteEngine(CCorvane* engine) {
  // Nothing is deleted, as a fake engine is an address inside a static array. How %p looks depends
  // on the platform, so compare with a pointer formatted the same way.
  Record("StopAndDeleteEngine", Format("%p", static_cast<void*>(engine)));
}

void RecordingHostProcessing::ReleaseSpecialFlashCaches() { Record("ReleaseSpecialFlashCaches", ""); }

int RecordingHostProcessing::ReadWriteData(int h, bool load, eDataType type, int index,
                                           std::uint8_t* buffer, std::uint32_t size,
                                           std::uint32_t& position, std::uint32_t&) {
  // Recorded before any check and before the position moves, so the text shows where the set
  // begins.
  const int result = Record("ReadWriteData", Format("%d, %s, %d, %d, at %u", h,
                                                    load ? "load" : "store", type, index,
                                                    position));
  // A scripted failure wins and is returned as it is. The type is checked before it serves as an
  // index into the four set sizes.
  if (result != 0 || type < 0 || type > 3) return result != 0 ? result : -1;
  const std::uint32_t n = m_setSizes[type];
  // The first test keeps the unsigned subtraction from wrapping. With size 10, position 8 and a
  // set of 4 bytes, 2 bytes are left and the call fails before touching the buffer.
  if (position > size || size - position < n) return -1;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Storing type 2 writes the letter 'c'; loading expects the same letter and stops at the first
    // other byte.
    if (!load) {
      buffer[position + i] = static_cast<std::uint8_t>('a' + type);
    } else if (buffer[position + i] != 'a' + type) {
      return -1;
    }
  }
  // The position moves on success alone, so sets follow each other without gaps: sizes 3 and 2
  // take it from 0 to 3 to 5. An empty set succeeds and leaves it where it was.
  position += n;
  return 0;
}

void RecordingHostProcessing::NotifyEngine(int h, int what) {
  Record("NotifyEngine", Format("%d, %d", h, what));
}

// The outcome depends on the handle and page 0xC1; a result scripted for this name has no effect.
// The page must reach at least byte 128.
bool RecordingHostProcessing::FindConfiguration(int h, std::uint8_t*, std::uint8_t* pageC1,
                                                std::uint8_t*) {
  Record("FindConfiguration", Format("%d", h));
  // The handle is checked before it indexes g_ScannerInfo.
  if (!IsLegalHandle(h) || pageC1 == nullptr || pageC1[124] == 0) return false;
  CConfMgr* configuration = CreateConfMgrForFamily(pageC1[128]);
  // Creation comes before DeleteConfMgr, so a family code that yields no configuration leaves the
  // handle's record as it was.
  if (configuration == nullptr) return false;
  DeleteConfMgr(h);
  g_ScannerInfo[h].pConfMgr = configuration;
  g_ScannerInfo[h].bIsSoftwareScanner = 1;
  return true;
}

// Pointers are recorded by what they stand for: "own" for null, "of h" for the fake that belongs
// to the handle, "other" for the rest. The comparison uses the low five bits of h, so handle 35
// matches the scanner data of handle 3, since 35 & 31 is 3. The returned engine uses h in full.
CCorvane* RecordingHostProcessing::CreateEngine(tEngineErrorCallback onError, int h, int h2,
                                                CScannerData* data, CLineMask* mask,
                                                eMemoryMode mode, int sharedMemorySize,
                                                CConfMgr* configuration, bool calledByTools) {
  const int result = Record(
      "CreateEngine",
      Format("%d, %d, data %s, mask %s, mode %d, memory %d, configuration %s, tools %d, callback %s",
             h, h2, data == nullptr ? "own" : (data == FakeScannerData(h & 31) ? "of h" : "other"),
             mask == nullptr ? "own" : (mask == FakeLineMask(h & 31) ? "of h" : "other"), mode,
             sharedMemorySize, configuration != nullptr ? "yes" : "no", calledByTools ? 1 : 0,
             onError != nullptr ? "yes" : "no"));
  return result != 0 ? nullptr : FakeEngine(h);
}

int RecordingHostProcessing::InitEngine(int h, bool sixteenBitInput, bool sixteenBitCalculation,
                                        eCalcMode mode) {
  return Record("InitEngine", Format("%d, %d, %d, %d", h, sixteenBitInput ? 1 : 0,
                                     sixteenBitCalculation ? 1 : 0, mode));
}

// Returns the address that CreateEngine recognises as "of h" for handles below 32; a scripted
// result is ignored.
CScannerData* RecordingHostProcessing::EngineScannerData(int h) {
  Record("EngineScannerData", Format("%d", h));
  return FakeScannerData(h);
}

CLineMask* RecordingHostProcessing::EngineLineMask(int h) {
  Record("EngineLineMask", Format("%d", h));
  return FakeLineMask(h);
}

void RecordingHostProcessing::SetScanPhysicalWidthAndDpiAllowed(int h, bool allowed) {
  Record("SetScanPhysicalWidthAndDpiAllowed", Format("%d, %d", h, allowed ? 1 : 0));
}

// Values are kept per pair of handle and name. The -1 for a value not yet set also reaches callers
// of GetBufferSize, GetPadding and GetSetWindowSizes.
int RecordingHostProcessing::EngineValue(int h, const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_engineValues.find({h, name});
  return it != m_engineValues.end() ? it->second : -1;
}

void RecordingHostProcessing::SetEngineValue(int h, const std::string& name, int value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_engineValues[{h, name}] = value;
}

int RecordingHostProcessing::GetBufferSize(int h, int* size) {
  *size = EngineValue(h, "buffer");
  return Record("GetBufferSize", Format("%d", h));
}

int RecordingHostProcessing::SetBufferSize(int h, int size) {
  // Stored even when a failure is scripted, so check the result and the value separately.
  // SetEngineValue releases the mutex before Record takes it.
  SetEngineValue(h, "buffer", size);
  return Record("SetBufferSize", Format("%d, %d", h, size));
}

int RecordingHostProcessing::GetPadding(int h, int type, int side, int* value) {
  *value = EngineValue(h, Format("padding %d %d", type, side));
  return Record("GetPadding", Format("%d, %d, %d", h, type, side));
}

int RecordingHostProcessing::SetPadding(int h, int type, int side, int value) {
  SetEngineValue(h, Format("padding %d %d", type, side), value);
  return Record("SetPadding", Format("%d, %d, %d, %d", h, type, side, value));
}

int RecordingHostProcessing::GetSetWindowSizes(int h, int* a, int* b) {
  *a = EngineValue(h, "window a");
  *b = EngineValue(h, "window b");
  return Record("GetSetWindowSizes", Format("%d", h));
}

int RecordingHostProcessing::SetSetWindowSizes(int h, int a, int b) {
  // The two sizes are stored in two separate locked steps under names GetSetWindowSizes reads
  // back.
  SetEngineValue(h, "window a", a);
  SetEngineValue(h, "window b", b);
  return Record("SetSetWindowSizes", Format("%d, %d, %d", h, a, b));
}

// The answer comes from SetHostCalcMode; a result scripted for this name is ignored.
eCalcMode RecordingHostProcessing::HostCalcMode() {
  Record("HostCalcMode", "");
  return m_calcMode;
}

int RecordingHostProcessing::GetProductIdentification(int h, std::uint8_t*, std::uint8_t*,
                                                      std::uint8_t*) {
  return Record("GetProductIdentification", Format("%d", h));
}

int RecordingHostProcessing::SetCalcInCorvane(int h) {
  return Record("SetCalcInCorvane", Format("%d", h));
}

int RecordingHostProcessing::GetScannerDesignData(
    int h, std::uint8_t* const (&pages)[kVendorInquiryPages]) {
  int present = 0;
  // Null entries are allowed and not counted; the reference to an array fixes the number of pages
  // at compile time.
  for (std::uint8_t* page : pages) present += page != nullptr ? 1 : 0;
  return Record("GetScannerDesignData", Format("%d, %d pages", h, present));
}

// The result is read as a status here, so a test scripts a non-zero value to make the read fail.
bool RecordingHostProcessing::ReadSpecialFlashIfRequired(int h, bool bootMode) {
  return Record("ReadSpecialFlashIfRequired", Format("%d, boot %d", h, bootMode ? 1 : 0)) == 0;
}

// The result is the answer itself here, so the unscripted 0 reads as false.
bool RecordingHostProcessing::GetPrecisionBitModesAndHas16Bit(int h, std::uint8_t*) {
  return Record("GetPrecisionBitModesAndHas16Bit", Format("%d", h)) != 0;
}

int RecordingHostProcessing::GetAfterInit(int h, std::uint8_t*, std::uint8_t*) {
  return Record("GetAfterInit", Format("%d", h));
}

}  // namespace qx::testing
