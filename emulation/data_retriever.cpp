// The data-retriever thread bodies and what they share: the firmware READ loop, the
// exposures query, the raw-data log and the end of a scan.
//
// Log lines are formatted into buffers of the thread's own; the process-wide text buffer
// of the emulation is never touched here, since the thread does not hold the library
// lock while it logs.

#include "emulation/data_retriever.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "access/access_clock.h"
#include "access/models/image_parameters.h"
#include "access/raw_file.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/emulation.h"
#include "emulation/read_emulation.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "engine/scan_parameters.h"
#include "pipeline/tif_writer.h"
#include "runtime/port_thread.h"
#include "runtime/private_path.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
constexpr int kCheckCondition = SCAN_RESULT_CHECK_CONDITION;
constexpr int kEndOfMedium = 0x3B09;
constexpr int kPaused = 0x3A89;
constexpr int kEngineFailure = 0xE000;
constexpr int kBigRead = 3 * 1024 * 1024;
constexpr int kResumePauseMs = 100;
constexpr int kLineDelayReset = 30;
constexpr int kExposureBytes = 112;

// Set by a body when it hands the engine its last buffer, taken by the READ of it.
std::atomic<std::uint8_t> g_lastInEngine[kScanMaxHandles];

// The raw-data log's number: counts from 1 per process.
std::atomic<int> g_rawLogNumber{0};

// What a body works on, taken from the record under the library lock at its start.
struct tRun {
  int h = -1;
  tScannerEntry* record = nullptr;
  CCorvane* engine = nullptr;
  CPortThread* thread = nullptr;
  OrmRawFile* input = nullptr;
  OrmRawFile* output = nullptr;
  tRawBufferCallback getEmpty = nullptr;
  tRawBufferCallback handOver = nullptr;
  tRawEndCallback endOfRaw = nullptr;
  tRawFilledBufferCallback getFilled = nullptr;
  tRawBufferReturnCallback giveBack = nullptr;
  tRawEndCallback endOfConversion = nullptr;
  tRecordingDoneCallback recordingDone = nullptr;
  bool allPixels = false;
  int bufferSize = 0;

  bool Running() const { return LoadFlag(record->bRetrieverRunning) != 0; }
  void Log(const char* text) const {
    if (engine != nullptr) engine->Log(false, text);
  }
  void Log(const char* text, int value) const {
    if (engine != nullptr) engine->Log(false, text, value);
  }
  void Log(const char* text, double value) const {
    if (engine != nullptr) engine->Log(false, text, value);
  }
};

// The library lock for the retriever of h. It is waited for only while the scan runs: a
// thread that stops the scan may hold the lock while it waits for this thread to end
// (closing a scanner or the library does), so once the running flag is cleared the
// retriever goes on towards its end without the lock instead of waiting for it. What the
// retriever then reads of the record stays as it is until its thread has ended: whoever
// frees it waits for that first.
class CRetrieverLock {
 public:
  // Longest single wait for the lock before the running flag is read again.
  static constexpr std::int64_t kLockStepMs = 5;

  explicit CRetrieverLock(int h) {
    std::uint8_t& running = g_ScannerInfo[h].bRetrieverRunning;
    if (g_csOrmKestrel.TryEnter()) {
      m_entered = true;
      return;
    }
    // Blocked on the lock in short steps, the running flag read between them: a thread
    // that clears it while holding the lock waits at most one step for this one to go on.
    // (It used to spin with sched_yield, some 30,000 calls in a whole calibration.)
    while (LoadFlag(running) != 0) {
      if (g_csOrmKestrel.TryEnterFor(kLockStepMs)) {
        m_entered = true;
        return;
      }
    }
  }
  ~CRetrieverLock() {
    if (m_entered) g_csOrmKestrel.Leave();
  }
  CRetrieverLock(const CRetrieverLock&) = delete;
  CRetrieverLock& operator=(const CRetrieverLock&) = delete;
  bool Entered() const { return m_entered; }

 private:
  bool m_entered = false;
};

// Takes what the body needs; the running flag was set by the SCAN that started the
// thread, so a stop that came before this body ran is not lost. False when the handle has
// no record of a scan (the body then only ends).
bool Begin(void* handleField, tRun& run, bool lastBufferRead) {
  if (handleField == nullptr) return false;
  // The handle word sits in a packed record, at any alignment: copied, not dereferenced.
  std::int32_t h = 0;
  std::memcpy(&h, handleField, sizeof h);
  if (!IsLegalHandle(h)) return false;
  CRetrieverLock lock(h);
  tScannerEntry& record = g_ScannerInfo[h];
  run.h = h;
  run.record = &record;
  run.engine = record.pCorvane;
  run.thread = record.pDataRetriever;
  run.input = record.pReplayRawFile;
  run.output = record.pRecordingRawFile;
  run.getEmpty = record.fpGetEmptyRawBuffer;
  run.handOver = record.fpHandOverRawBuffer;
  run.endOfRaw = record.fpEndOfRawScan;
  run.getFilled = record.fpGetFilledRawBuffer;
  run.giveBack = record.fpGiveBackRawBuffer;
  run.endOfConversion = record.fpEndOfConversion;
  run.recordingDone = record.fpRecordingDone;
  run.allPixels = record.bAllPixelsMode != 0;
  g_lastInEngine[h].store(0, std::memory_order_release);
  StoreFlag(record.bRetrieverBusy, 1);
  StoreFlag(record.bLastBufferRead, lastBufferRead ? 1 : 0);
  if (lock.Entered()) record.uiBuffersRead = 0;
  if (run.engine != nullptr && run.engine->GetBufferSize(&run.bufferSize) != 0) run.bufferSize = 0;
  return true;
}

// The end every body shares: the flags. A record that no longer names this thread (the
// library was closed meanwhile) is left alone. The thread object is marked stopped by the
// thread's start wrapper once the body has returned, as the thread's last touch of it: a
// body that marked it itself would let the owner delete the object before the wrapper
// marks it again.
void Finish(void*, const tRun& run, bool setLastBufferRead) {
  if (run.record == nullptr) return;
  CRetrieverLock lock(run.h);
  if (run.record->pDataRetriever == run.thread) {
    StoreFlag(run.record->bRetrieverRunning, 0);
    StoreFlag(run.record->bRetrieverBusy, 0);
    if (lock.Entered()) run.record->bAllPixelsMode = 0;
    if (setLastBufferRead) StoreFlag(run.record->bLastBufferRead, 1);
  }
}

int LastAsc(int h) {
  CRetrieverLock lock(h);
  return lock.Entered() && g_pScanner != nullptr ? g_pScanner->scanGetLastAsc(h) : 0;
}

void SetLastAsc(int h, int asc) {
  CRetrieverLock lock(h);
  if (lock.Entered() && g_pScanner != nullptr) g_pScanner->scanSetLastAsc(h, static_cast<std::uint32_t>(asc));
}

// One READ straight from the firmware under the library lock; *read 0 when it failed (or
// a stop came while the lock was held elsewhere: result 0).
int FirmwareRead(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier, int* read) {
  CRetrieverLock lock(h);
  *read = 0;
  if (!lock.Entered()) return 0;
  if (g_pScanner == nullptr) return SCAN_RESULT_NOT_REACHABLE;
  std::uint32_t count = 0;
  const int result = g_pScanner->scanRead(h, buffer, static_cast<std::uint32_t>(length), type, qualifier, &count);
  if (result == 0) *read = static_cast<int>(std::min<std::uint32_t>(count, static_cast<std::uint32_t>(length)));
  return result;
}

int ExpectedLines(const tRun& run, long long lines) {
  int lost = 0;
  if (run.engine != nullptr && run.engine->GetNrLinesLostInConversion(&lost) != 0) lost = 0;
  const long long expected = lines - lost;
  if (expected < 0) return 0;
  return expected > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(expected);
}

// Whole scanner lines of a chunk that fits the engine's buffer (the buffer itself without
// a line length).
int ChunkOfWholeLines(int bufferSize, int bytesPerLine) {
  if (bytesPerLine <= 0 || bytesPerLine > bufferSize) return bufferSize;
  return bufferSize - bufferSize % bytesPerLine;
}

// Hands the engine one more buffer marked last; false when the engine takes none (it was
// stopped).
bool SubmitLast(const tRun& run, int result, int asc) {
  tBuffer* buffer = run.engine != nullptr ? run.engine->AllocateWriteBuffer() : nullptr;
  if (buffer == nullptr) return false;
  buffer->lNrUsed = 0;
  buffer->bLastBuffer = true;
  buffer->ReturnVal = result;
  buffer->ErrVal = asc;
  g_lastInEngine[run.h].store(1, std::memory_order_release);
  run.engine->SubmitWriteBuffer();
  return true;
}

// Submits a filled buffer; one marked last is remembered for the READ.
void Submit(const tRun& run, tBuffer* buffer) {
  if (buffer->bLastBuffer) g_lastInEngine[run.h].store(1, std::memory_order_release);
  run.engine->SubmitWriteBuffer();
}

// ---- Raw-data log --------------------------------------------------------------------------

struct tRawLog {
  int fd = -1;
  std::unique_ptr<CTIFWriter> tif;
  int lineBytes = 0;
  // The start of a line whose rest comes with the next READ (at most a line).
  std::vector<std::uint8_t> partial;
};

void WriteRow(tRawLog& log, const std::uint8_t* row) {
  unsigned char* out = log.tif->GetLine();
  if (out == nullptr) throw "NULL buffer received from pTifWriter";
  std::memcpy(out, row, static_cast<std::size_t>(log.lineBytes));
  log.tif->SubmitLine();
}

// Creates path exclusively, private to the user, never through a link: -1 when taken.
int CreateExclusive(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void OpenRaw(tRawLog& log, CImPar& input, const tRun& run) {
  if (ReadCorvaneIniFile("EXTRAS", "LOG_RAW_DATA", 0) != 1) return;
  char folder[260] = {};
  if (!FindPathOfIniFile("Corvane.ini", folder, nullptr)) return;
  // A folder others may write to is used only where they cannot swap our files.
  if (QX::IsSharedFolder(folder) && !QX::IsStickySharedFolder(folder)) {
    run.Log("Raw data not logged: the settings folder is shared");
    return;
  }
  char bin[320];
  char tif[320];
  for (;;) {
    const int number = ++g_rawLogNumber;
    if (number > kMaxRawLogNumber) {
      run.Log("Raw data not logged: no free file number");
      return;
    }
    std::snprintf(bin, sizeof bin, "%s/raw_data_%d.bin", folder, number);
    std::snprintf(tif, sizeof tif, "%s/raw_data_%d.tif", folder, number);
    const int fd = CreateExclusive(bin);
    if (fd < 0) {
      if (errno == EEXIST || errno == ELOOP) continue;
      run.Log("Raw data not logged: cannot create the file");
      return;
    }
    // The image's name is held by an empty file of ours until the writer puts the
    // finished image in its place.
    const int placeholder = CreateExclusive(tif);
    if (placeholder < 0) {
      ::close(fd);
      ::unlink(bin);
      if (errno == EEXIST || errno == ELOOP) continue;
      run.Log("Raw data not logged: cannot create the file");
      return;
    }
    ::close(placeholder);
    log.fd = fd;
    break;
  }
  const int samples = ScanPar::BytesPerSample(input) == 2 ? 2 : 1;
  const int colours = ScanPar::ColorsPerPixel(input) == 1 ? 1 : 3;
  const tColorDepth depth = colours == 1 ? (samples == 2 ? eCDGray16 : eCDGray) : (samples == 2 ? eCDColor48 : eCDColor);
  const int width = ScanPar::ActualPixelsPerLine(input);
  log.lineBytes = width * colours * samples;
  auto writer = std::make_unique<CTIFWriter>();
  writer->SetOptions(CTIFWriter::eNone, false, nullptr, false, 8 * samples);
  writer->SetFileMode(0600);
  writer->SetFilePath(tif);
  const int dpi = ScanPar::DpiX(input) > 0 ? ScanPar::DpiX(input) : 0;
  if (log.lineBytes > 0 && writer->Open(depth, width, 0, dpi, nullptr, 0) == 0) {
    log.tif = std::move(writer);
  } else {
    run.Log("Raw data image not logged: the writer did not open");
  }
}

void WriteRaw(tRawLog& log, const std::uint8_t* data, int length) {
  if (length <= 0) return;
  if (log.fd >= 0) {
    for (int done = 0; done < length;) {
      const ssize_t n = ::write(log.fd, data + done, static_cast<std::size_t>(length - done));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ::close(log.fd);
        log.fd = -1;
        break;
      }
      done += static_cast<int>(n);
    }
  }
  if (log.tif != nullptr && log.lineBytes > 0) {
    // A READ need not end on a line: the rest of a line joins its start from before.
    int at = 0;
    if (!log.partial.empty()) {
      const int missing = log.lineBytes - static_cast<int>(log.partial.size());
      const int take = std::min(missing, length);
      log.partial.insert(log.partial.end(), data, data + take);
      at = take;
      if (static_cast<int>(log.partial.size()) < log.lineBytes) return;
      WriteRow(log, log.partial.data());
      log.partial.clear();
    }
    for (; at + log.lineBytes <= length; at += log.lineBytes) WriteRow(log, data + at);
    log.partial.assign(data + at, data + length);
  }
}

void CloseRaw(tRawLog& log) {
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
  if (log.tif != nullptr) log.tif->Close(0);
  log.tif.reset();
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The combined scan's loop (steps 3 to 5 of the scanner-to-engine body); the result and
// ASC of its end.
void CombinedLoop(const tRun& run, tRawLog& log, bool& stopped, int& lastResult, tBuffer*& held) {
  bool goOn = true;
  while (goOn && run.Running()) {
    tBuffer* buffer = run.engine->AllocateWriteBuffer();
    if (buffer == nullptr) {
      run.Log("The engine takes no more buffers");
      return;
    }
    held = buffer;
    bool firstTry = false;
    int used = 0;
    const int result = ReadFullBuffers(run.h, buffer->pData, buffer->lBufferSize, 0x00, 0, &used, &firstTry);
    buffer->lNrUsed = used;
    lastResult = result;
    WriteRaw(log, buffer->pData, used);
    if (result == 0) {
      buffer->ReturnVal = 0;
      buffer->ErrVal = 0;
    } else if (result == kCheckCondition && LastAsc(run.h) == kPaused) {
      if (!run.allPixels) run.Log("Scan Stop/Start occurred, sending resume to scanner");
      buffer->UsedExposuresPerLine = GetUsedExposuresPerLine(run.h);
      buffer->NrLineDelayLinesReset = kLineDelayReset;
      AccessClock().SleepMs(kResumePauseMs);
      int resumed = 0;
      int asc = 0;
      {
        CRetrieverLock lock(run.h);
        std::uint8_t one = 1;
        resumed = !lock.Entered() ? 0 : g_pScanner != nullptr ? g_pScanner->scanScan(run.h, &one, 1) : SCAN_RESULT_NOT_REACHABLE;
        if (resumed == kCheckCondition && g_pScanner != nullptr) asc = g_pScanner->scanGetLastAsc(run.h);
      }
      if (resumed == 0 || (resumed == kCheckCondition && (asc >> 8) == 0x3A && run.allPixels)) {
        SetLastAsc(run.h, 0);
        buffer->ReturnVal = 0;
        buffer->ErrVal = 0;
        lastResult = 0;
      } else {
        buffer->ReturnVal = resumed;
        buffer->ErrVal = resumed == kCheckCondition ? asc : kPaused;
        buffer->bLastBuffer = true;
        lastResult = resumed;
      }
    } else {
      buffer->ReturnVal = result;
      buffer->ErrVal = result == kCheckCondition ? LastAsc(run.h) : 0;
      buffer->bLastBuffer = true;
    }
    goOn = buffer->ReturnVal == 0 && buffer->ErrVal == 0;
    held = nullptr;
    Submit(run, buffer);
  }
  stopped = goOn;
}

// Step 5: a stop ends the scan with a last buffer of the stop's result.
void EndAfterStop(const tRun& run, int lastResult) {
  int asc = LastAsc(run.h);
  int result = lastResult;
  if (asc == 0 && lastResult == 0) {
    result = kCheckCondition;
    asc = kEndOfMedium;
    SetLastAsc(run.h, kEndOfMedium);
  }
  SubmitLast(run, result, asc);
}

}  // namespace

bool LastBufferInEngine(int h) {
  return IsLegalHandle(h) && g_lastInEngine[h].load(std::memory_order_acquire) != 0;
}

void TakeLastBufferInEngine(int h) {
  if (IsLegalHandle(h)) g_lastInEngine[h].store(0, std::memory_order_release);
}

void AddMarker(tBuffer*, const CImPar&) {}

int ReadFullBuffers(int h, std::uint8_t* buffer, int length, std::uint8_t dataType, std::uint16_t qualifier,
                    int* read, bool* firstTry) {
  int count = 0;
  int result = 0;
  int rounds = 0;
  if (!IsLegalHandle(h) || buffer == nullptr || length <= 0) {
    if (read != nullptr) *read = 0;
    if (firstTry != nullptr) *firstTry = false;
    return kNotSupported;
  }
  CCorvane* engine = nullptr;
  {
    CRetrieverLock lock(h);
    if (lock.Entered()) engine = g_ScannerInfo[h].pCorvane;
  }
  while (LoadFlag(g_ScannerInfo[h].bRetrieverRunning) != 0) {
    ++rounds;
    int n = 0;
    result = FirmwareRead(h, buffer + count, length - count, dataType, qualifier, &n);
    if (engine != nullptr) {
      engine->Log(false,
                  n <= kBigRead ? "Sleeping a lot (~100 ms), NrBytes received in g_pScanner->scanRead"
                                : "Sleeping a little (~10 ms), NrBytes received in g_pScanner->scanRead",
                  n);
    }
    count += n;
    if (result != 0 || count != 0 || count >= length) break;
    // Only an empty READ is tried again, and that at once after a millisecond: data is
    // taken from the scanner as soon as it arrives.
    AccessClock().SleepMs(1);
  }
  if (firstTry != nullptr) *firstTry = rounds == 1;
  if (read != nullptr) *read = count;
  return result;
}

int GetUsedExposuresPerLine(int h) {
  CCorvane* engine = nullptr;
  if (IsLegalHandle(h)) {
    CRetrieverLock lock(h);
    if (lock.Entered()) engine = g_ScannerInfo[h].pCorvane;
  }
  bool needs = false;
  if (engine == nullptr || engine->GetHasCalcThatNeedsToKnowNumberOfExposuresPerScanline(&needs) != 0 || !needs) {
    return -1;
  }
  std::uint8_t reply[kExposureBytes] = {};
  int n = 0;
  const int result = FirmwareRead(h, reply, kExposureBytes, 0x80, 0xF0, &n);
  int value = -1;
  if (result == 0 && n == kExposureBytes) {
    const std::uint32_t v = std::uint32_t{reply[80]} << 24 | std::uint32_t{reply[81]} << 16 |
                            std::uint32_t{reply[82]} << 8 | reply[83];
    value = v > 0x7FFFFFFFu ? -1 : static_cast<int>(v);
  } else if (result == kCheckCondition) {
    engine->Log(false, "Reading UsedExposuresPerLine failed, asc", LastAsc(h));
  } else {
    engine->Log(false, "Reading UsedExposuresPerLine failed, ret", result);
  }
  engine->Log(false, "  used exposures pr line", value);
  return value;
}

// ---- Bodies ----------------------------------------------------------------------------------

void GetDataFromScannerToSWScanner(void* handleField) {
  tRun run;
  if (!Begin(handleField, run, false) || run.engine == nullptr) {
    Finish(handleField, run, true);
    return;
  }
  TraceLine(2, " Start GetDataFromScannerToSWScanner() ");
  const auto start = std::chrono::steady_clock::now();
  tRawLog log;
  bool stopped = false;
  int lastResult = 0;
  tBuffer* held = nullptr;
  try {
    CImPar input;
    run.engine->GetInputParameters(&input);
    bool simulated = false;
    {
      CRetrieverLock lock(run.h);
      simulated = g_ScannerInfo[run.h].iSimulatedModel != 0;
    }
    if (!simulated) OpenRaw(log, input, run);
    CombinedLoop(run, log, stopped, lastResult, held);
    CloseRaw(log);
    run.Log("Time it took for retrieving all data : ", Seconds(start));
    if (stopped) {
      EndAfterStop(run, lastResult);
      TraceLine(2, " Stop GetDataFromScannerToSWScanner(), because there was a stop requested");
      run.Log("Stop GetDataFromScannerToSWScanner(), because there was a stop requested");
    } else {
      TraceLine(2, " Stop GetDataFromScannerToSWScanner(), because the scan is simply ready");
      run.Log("Stop GetDataFromScannerToSWScanner(), because the scan is simply ready");
    }
  } catch (...) {
    try {
      CloseRaw(log);
    } catch (...) {
    }
    run.Log("Exception in GetDataFromScannerToSWScanner, the scan ends");
    if (held != nullptr) {
      // The buffer taken when it happened becomes the last one: the ring's producer holds
      // one buffer at a time.
      held->bLastBuffer = true;
      held->ReturnVal = kEngineFailure;
      held->ErrVal = 0;
      Submit(run, held);
    } else {
      SubmitLast(run, kEngineFailure, 0);
    }
  }
  run.Log("GetDataFromScannerToSWScanner STOPPED ...");
  char empty[1] = {};
  run.engine->SetFilePath48BitTiff(empty);
  run.engine->SetFilePath48BitTiff_ICC(empty);
  Finish(handleField, run, false);
}

void SendSameDataManyTimesToSWScanner(void* handleField) {
  tRun run;
  if (!Begin(handleField, run, false) || run.engine == nullptr) {
    Finish(handleField, run, true);
    return;
  }
  try {
    // The first buffer of the scanner, read once, then handed to the engine again and
    // again until a stop: a steady load for measuring the engine.
    std::vector<std::uint8_t> first(static_cast<std::size_t>(run.bufferSize > 0 ? run.bufferSize : 0));
    int used = 0;
    bool firstTry = false;
    const int result = first.empty() ? kNotSupported
                                     : ReadFullBuffers(run.h, first.data(), static_cast<int>(first.size()), 0x00, 0,
                                                       &used, &firstTry);
    if (result != 0) {
      SubmitLast(run, result, result == kCheckCondition ? LastAsc(run.h) : 0);
    } else {
      bool fed = true;
      while (run.Running()) {
        tBuffer* buffer = run.engine->AllocateWriteBuffer();
        if (buffer == nullptr) {
          fed = false;
          break;
        }
        const int n = std::min(used, static_cast<int>(buffer->lBufferSize));
        std::memcpy(buffer->pData, first.data(), static_cast<std::size_t>(n));
        buffer->lNrUsed = n;
        Submit(run, buffer);
      }
      if (fed) EndAfterStop(run, 0);
    }
  } catch (...) {
    run.Log("Exception in SendSameDataManyTimesToSWScanner, the scan ends");
    SubmitLast(run, kEngineFailure, 0);
  }
  run.Log("SendSameDataManyTimesToSWScanner STOPPED ...");
  Finish(handleField, run, false);
}

void GetDataFromFileToSWScanner(void* handleField) {
  tRun run;
  if (!Begin(handleField, run, false) || run.engine == nullptr) {
    Finish(handleField, run, true);
    return;
  }
  const int chunk = ChunkOfWholeLines(run.bufferSize, ExpectedBytesPerLineOf(run.engine));
  int result = 0;
  bool ended = false;
  try {
    while (run.Running()) {
      tBuffer* buffer = run.engine->AllocateWriteBuffer();
      if (buffer == nullptr) {
        ended = true;
        break;
      }
      const int want = std::min(chunk, static_cast<int>(buffer->lBufferSize));
      const std::size_t n = run.input != nullptr ? run.input->ReadImageData(buffer->pData, static_cast<std::size_t>(want)) : 0;
      buffer->lNrUsed = static_cast<std::int32_t>(n);
      run.Log("NrRead:", static_cast<int>(n));
      if (n == 0) {
        buffer->ReturnVal = kCheckCondition;
        buffer->ErrVal = kEndOfMedium;
        buffer->bLastBuffer = true;
        SetLastAsc(run.h, kEndOfMedium);
        Submit(run, buffer);
        ended = true;
        run.Log("Stop GetDataFromFileToSWScanner(), because the scan is simply ready");
        break;
      }
      Submit(run, buffer);
    }
    if (!ended) {
      int asc = LastAsc(run.h);
      if (asc == 0 && result == 0) {
        result = kCheckCondition;
        asc = kEndOfMedium;
        SetLastAsc(run.h, asc);
      }
      SubmitLast(run, result, asc);
      run.Log("Stop GetDataFromFileToSWScanner(), because there was a stop requested");
    }
  } catch (...) {
    run.Log("Exception in GetDataFromFileToSWScanner, the scan ends");
    SubmitLast(run, kEngineFailure, 0);
  }
  if (run.input != nullptr) run.input->Close();
  run.Log("GetDataFromFileToSWScanner STOPPED ...");
  Finish(handleField, run, false);
}

void GetDataFromScannerToRaw(void* handleField) {
  tRun run;
  if (!Begin(handleField, run, true)) {
    Finish(handleField, run, true);
    return;
  }
  const int bytesPerLine = ExpectedBytesPerLineOf(run.engine);
  TraceLine(2, " Start GetDataFromScannerToRaw(), NrExpectedBytesPerLineFromScanner: %d", bytesPerLine);
  run.Log("Start GetDataFromScannerToRaw(), NrExpectedBytesPerLineFromScanner:", bytesPerLine);
  const auto start = std::chrono::steady_clock::now();
  long long bytes = 0;
  long long lines = 0;
  int result = 0;
  int asc = 0;
  bool stopped = true;
  while (run.Running()) {
    tBuffer record;
    record.pData = nullptr;
    record.lBufferSize = run.bufferSize;
    record.dTimeStamp = -1.0;
    record.UsedExposuresPerLine = -1;
    if (run.getEmpty != nullptr) run.getEmpty(&record);
    if (record.pData == nullptr) {
      run.Log("GetEmptyRawBuffer gave NULL buffer");
      result = kNotSupported;
      asc = kNotSupported;
      stopped = false;
      break;
    }
    // Never more than the engine's buffer, nor more than the client says its buffer holds.
    const int room = std::max(0, std::min(run.bufferSize, static_cast<int>(record.lBufferSize)));
    int used = 0;
    bool firstTry = false;
    result = ReadFullBuffers(run.h, record.pData, room, 0x00, 0, &used, &firstTry);
    asc = result == kCheckCondition ? LastAsc(run.h) : 0;
    record.lNrUsed = used;
    record.ReturnVal = result;
    record.ErrVal = asc;
    record.bLastBuffer = result != 0;
    if (run.handOver != nullptr) run.handOver(&record);
    run.Log("NrBytes: ", used);
    bytes += used;
    if (bytesPerLine > 0) lines += used / bytesPerLine;
    if (result != 0 || asc != 0) {
      stopped = false;
      break;
    }
  }
  if (stopped) {
    result = 0;
    asc = LastAsc(run.h);
    TraceLine(2, " Stop GetDataFromScannerToRaw(), because there was a stop requested");
    run.Log("Stop GetDataFromScannerToRaw(), because there was a stop requested");
  } else {
    TraceLine(2, " Stop GetDataFromScannerToRaw(), because the scan is simply ready");
    run.Log("Stop GetDataFromScannerToRaw(), because the scan is simply ready");
  }
  const int expected = ExpectedLines(run, lines);
  {
    CRetrieverLock lock(run.h);
    if (run.record->pDataRetriever == run.thread) StoreFlag(run.record->bLastBufferRead, 1);
  }
  if (run.endOfRaw != nullptr) run.endOfRaw(result, expected);
  const double seconds = Seconds(start);
  run.Log("  Nr lines in raw scan:", static_cast<int>(lines));
  run.Log("  Nr bytes in raw scan:", static_cast<double>(bytes));
  if (seconds > 0) {
    run.Log("     raw scan performance in MB/s:", static_cast<double>(bytes) / 1048576.0 / seconds);
  } else {
    run.Log("     raw scan performance could not be measured");
  }
  run.Log("    ->Expected nr lines in convert scan (we are in raw scan):", expected);
  run.Log("      ->return val:", result);
  run.Log("      ->error val:", asc);
  run.Log("GetDataFromScannerToRaw STOPPED ...");
  Finish(handleField, run, true);
}

void GetDataFromScannerToFile(void* handleField) {
  tRun run;
  if (!Begin(handleField, run, true)) {
    Finish(handleField, run, true);
    return;
  }
  const int bytesPerLine = ExpectedBytesPerLineOf(run.engine);
  run.Log("Start GetDataFromScannerToFile(), NrExpectedBytesPerLineFromScanner:", bytesPerLine);
  std::vector<std::uint8_t> work(static_cast<std::size_t>(std::max(run.bufferSize, 0)));
  long long lines = 0;
  int result = work.empty() ? kNotSupported : 0;
  int asc = 0;
  bool stopped = !work.empty();
  while (!work.empty() && run.Running()) {
    int n = 0;
    result = FirmwareRead(run.h, work.data(), static_cast<int>(work.size()), 0x00, 0, &n);
    if (result == kCheckCondition) asc = LastAsc(run.h);
    const std::size_t written = run.output != nullptr && n > 0 ? run.output->WriteImageData(work.data(), static_cast<std::size_t>(n)) : 0;
    run.Log("NrRead:", n);
    run.Log("NrWritten:", static_cast<int>(written));
    if (bytesPerLine > 0) lines += n / bytesPerLine;
    if (result != 0 || asc != 0) {
      stopped = false;
      break;
    }
  }
  run.Log(stopped ? "Stop GetDataFromScannerToFile(), because there was a stop requested"
                  : "Stop GetDataFromScannerToFile(), because the scan is simply ready");
  if (run.output != nullptr) run.output->Close();
  if (run.recordingDone != nullptr) run.recordingDone(run.h, result);
  const int expected = ExpectedLines(run, lines);
  run.Log("  Nr lines in raw scan:", static_cast<int>(lines));
  run.Log("    ->Expected nr lines in convert scan:", expected);
  run.Log("      ->return val:", result);
  run.Log("      ->error val:", asc);
  run.Log("GetDataFromScannerToFile STOPPED ...");
  Finish(handleField, run, true);
}

void GetDataFromRawToSWScanner(void* handleField) {
  tRun run;
  if (!Begin(handleField, run, false) || run.engine == nullptr) {
    Finish(handleField, run, true);
    return;
  }
  const int bytesPerLine = ExpectedBytesPerLineOf(run.engine);
  run.Log("Start GetDataFromRawToSWScanner(), NrExpectedBytesPerLineFromScanner:", bytesPerLine);
  long long lines = 0;
  int result = 0;
  bool stopped = true;
  try {
    while (run.Running()) {
      tBuffer* buffer = run.engine->AllocateWriteBuffer();
      if (buffer == nullptr) {
        stopped = false;
        break;
      }
      unsigned char* data = nullptr;
      int count = 0;
      if (run.getFilled != nullptr) run.getFilled(&data, &count);
      if (data == nullptr || count < 0) {
        run.Log(data == nullptr ? "GetFilledRawBuffer gave NULL buffer" : "GetFilledRawBuffer gave a negative count",
                count);
        if (data != nullptr && run.giveBack != nullptr) run.giveBack(data);
        result = kNotSupported;
        buffer->lNrUsed = 0;
        buffer->ReturnVal = result;
        buffer->bLastBuffer = true;
        Submit(run, buffer);
        stopped = false;
        break;
      }
      // More than an input buffer holds goes on in further buffers, cut at whole lines;
      // nothing is copied past the engine's buffer.
      int at = 0;
      for (;;) {
        const int piece = std::min(count - at, ChunkOfWholeLines(buffer->lBufferSize, bytesPerLine));
        std::memcpy(buffer->pData, data + at, static_cast<std::size_t>(piece));
        buffer->lNrUsed = piece;
        at += piece;
        if (at >= count || piece <= 0) break;
        run.engine->IsConverting(true);
        Submit(run, buffer);
        buffer = run.engine->AllocateWriteBuffer();
        if (buffer == nullptr) break;
      }
      if (run.giveBack != nullptr) run.giveBack(data);
      if (buffer == nullptr) {
        stopped = false;
        break;
      }
      if (count == 0) {
        result = kCheckCondition;
        buffer->ReturnVal = kCheckCondition;
        buffer->ErrVal = kEndOfMedium;
        buffer->bLastBuffer = true;
        SetLastAsc(run.h, kEndOfMedium);
      }
      run.engine->IsConverting(true);
      Submit(run, buffer);
      if (bytesPerLine > 0) lines += count / bytesPerLine;
      if (result != 0) {
        stopped = false;
        break;
      }
    }
    if (stopped) {
      int asc = LastAsc(run.h);
      if (asc == 0 && result == 0) {
        result = kCheckCondition;
        asc = kEndOfMedium;
        SetLastAsc(run.h, asc);
      }
      SubmitLast(run, result, asc);
      run.Log("Stop GetDataFromRawToSWScanner(), because there was a stop requested", run.h);
    } else {
      run.Log("Stop GetDataFromRawToSWScanner(), because the scan is simply ready", run.h);
    }
  } catch (...) {
    run.Log("Exception in GetDataFromRawToSWScanner, the conversion ends");
    result = kEngineFailure;
    SubmitLast(run, kEngineFailure, 0);
  }
  const int expected = ExpectedLines(run, lines);
  if (run.endOfConversion != nullptr) run.endOfConversion(result, expected);
  run.Log("  Nr lines in raw scan:", static_cast<int>(lines));
  run.Log("    ->Expected nr lines in convert scan:", expected);
  run.Log("      ->return val:", result);
  run.Log("      ->error val:", 0);
  run.Log("GetDataFromRawToSWScanner STOPPED ...");
  Finish(handleField, run, false);
}

void GetDataFromFileToRaw(void* handleField) {
  tRun run;
  if (!Begin(handleField, run, false)) {
    Finish(handleField, run, true);
    return;
  }
  const int bytesPerLine = ExpectedBytesPerLineOf(run.engine);
  const int chunk = ChunkOfWholeLines(run.bufferSize, bytesPerLine);
  run.Log("Start GetDataFromFileToRaw(), NrExpectedBytesPerLineFromScanner:", bytesPerLine);
  long long bytes = 0;
  long long lines = 0;
  int result = 0;
  int asc = 0;
  bool stopped = true;
  while (run.Running()) {
    tBuffer record;
    record.pData = nullptr;
    record.lBufferSize = run.bufferSize;
    if (run.getEmpty != nullptr) run.getEmpty(&record);
    if (record.pData == nullptr) {
      result = kNotSupported;
      stopped = false;
      break;
    }
    const int want = std::max(0, std::min(chunk, static_cast<int>(record.lBufferSize)));
    const std::size_t n = run.input != nullptr ? run.input->ReadImageData(record.pData, static_cast<std::size_t>(want)) : 0;
    run.Log("NrRead:", static_cast<int>(n));
    result = n == 0 ? kCheckCondition : 0;
    asc = n == 0 ? kEndOfMedium : 0;
    record.lNrUsed = static_cast<std::int32_t>(n);
    record.ReturnVal = result;
    record.ErrVal = asc;
    record.bLastBuffer = n == 0;
    if (run.handOver != nullptr) run.handOver(&record);
    bytes += static_cast<long long>(n);
    if (bytesPerLine > 0) lines += static_cast<long long>(n) / bytesPerLine;
    if (n == 0) {
      stopped = false;
      break;
    }
  }
  run.Log(stopped ? "Stop GetDataFromFileToRaw(), because there was a stop requested"
                  : "Stop GetDataFromFileToRaw(), because the scan is simply ready");
  {
    CRetrieverLock lock(run.h);
    if (run.record->pDataRetriever == run.thread) StoreFlag(run.record->bLastBufferRead, 1);
  }
  const int expected = ExpectedLines(run, lines);
  if (run.endOfRaw != nullptr) run.endOfRaw(result, expected);
  run.Log("  Nr lines in simulate raw scan:", static_cast<int>(lines));
  run.Log("  Nr bytes in simulate raw scan:", static_cast<double>(bytes));
  run.Log("    ->Expected nr lines in simulate convert scan:", expected);
  run.Log("      ->return val:", result);
  run.Log("      ->error val:", asc);
  if (run.input != nullptr) run.input->Close();
  run.Log("GetDataFromFileToRaw STOPPED ...");
  Finish(handleField, run, true);
}

void GetDataFromFileToFile(void* handleField) {
  tRun run;
  if (!Begin(handleField, run, false)) {
    Finish(handleField, run, true);
    return;
  }
  const int chunk = ChunkOfWholeLines(run.bufferSize, ExpectedBytesPerLineOf(run.engine));
  std::vector<std::uint8_t> work(static_cast<std::size_t>(std::max(chunk, 0)));
  bool stopped = !work.empty();
  while (!work.empty() && run.Running()) {
    const std::size_t n = run.input != nullptr ? run.input->ReadImageData(work.data(), work.size()) : 0;
    run.Log("NrRead:", static_cast<int>(n));
    if (n > 0 && run.output != nullptr) run.output->WriteImageData(work.data(), n);
    if (n == 0) {
      stopped = false;
      break;
    }
  }
  run.Log(stopped ? "Stop GetDataFromFileToFile(), because there was a stop requested"
                  : "Stop GetDataFromFileToFile(), because the scan is simply ready");
  if (run.input != nullptr) run.input->Close();
  if (run.output != nullptr) run.output->Close();
  run.Log("GetDataFromFileToFile STOPPED ...");
  // Nothing feeds the engine: the last buffer counts as read, so that the next command's
  // drain does not wait for one.
  Finish(handleField, run, true);
}

// ---- CTifReaderReceiver ----------------------------------------------------------------------

int CTifReaderReceiver::Open(tColorDepth cd, int width, int, int, RGBQUAD*, int) {
  m_lines = 0;
  m_lineLength = cd == eCDColor ? width * 3 : width;
  return 0;
}

unsigned char* CTifReaderReceiver::GetLine() {
  if (m_pBuffer == nullptr || m_lines >= kMaxLines) return nullptr;
  return m_pBuffer + static_cast<std::size_t>(m_lines) * static_cast<std::size_t>(m_lineLength);
}

int CTifReaderReceiver::SubmitLine() {
  if (m_lines >= kMaxLines) return 1;
  ++m_lines;
  return 0;
}

}  // namespace qx::emulation
