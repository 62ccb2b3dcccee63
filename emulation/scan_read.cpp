// READ of a software scanner: image data from the engine's output, a few data types from
// the host's data model, the rest from the firmware; and the wait for the engine and the
// data retriever to come to rest.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "access/access_clock.h"
#include "access/host_processing.h"
#include "access/models/conf_mgr.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "command/factor_and_layout_records.h"
#include "emulation/data_retriever.h"
#include "emulation/emulation.h"
#include "emulation/engine_use.h"
#include "emulation/read_emulation.h"
#include "engine/corvane.h"
#include "engine/mode_data.h"
#include "engine/scanner_data.h"
#include "runtime/port_thread.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
constexpr int kCheckCondition = SCAN_RESULT_CHECK_CONDITION;
constexpr int kEndOfMedium = 0x3B09;
constexpr int kRawMode = 1;
constexpr int kFactorsPerCamera = 16;
constexpr int kFactorBytes = nsTAVI::kFactorRecordSize;
// Far above the double's rounding error at 2^24, far below one unit of the factor.
constexpr double kFactorSlack = 1e-6;
constexpr int kLogEveryReads = 1000;
constexpr double kBlackScale = 25.6;

void PutBe32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}

void SetLastAsc(int h, int asc) {
  if (g_pScanner != nullptr) g_pScanner->scanSetLastAsc(h, static_cast<std::uint32_t>(asc));
}

void Leave(TAKE_CRIT_SECT* lock) {
  if (lock != nullptr && lock->pCritSect != nullptr) lock->pCritSect->Leave();
}
void Enter(TAKE_CRIT_SECT* lock) {
  if (lock != nullptr && lock->pCritSect != nullptr) lock->pCritSect->Enter();
}

bool RetrieverRunning(const tScannerEntry& record) {
  return record.pDataRetriever != nullptr && record.pDataRetriever->IsRunning();
}

// Ends an image that nothing feeds any more as a read one.
int EndWithoutData(int h, tScannerEntry& record, const char* why) {
  EngineLog(h, false, why);
  StoreFlag(record.bLastBufferRead, 1);
  record.uiBuffersRead = 0;
  TakeLastBufferInEngine(h);
  SetLastAsc(h, kEndOfMedium);
  return kCheckCondition;
}

// The handle was closed while its image READ waited: nothing of it is left to read. A
// close that could not wait for the READ to leave left the engine to it: the last wait
// back deletes it.
int ClosedUnderTheRead(CCorvane* engine, int* bytes) {
  if (TakeLeftEngine(engine)) HostProcessing().StopAndDeleteEngine(engine);
  *bytes = 0;
  return kNotSupported;
}

int ImageRead(int h, std::uint8_t* buffer, int length, int* bytes, TAKE_CRIT_SECT* lock) {
  tScannerEntry& record = g_ScannerInfo[h];
  CCorvane* engine = record.pCorvane;
  *bytes = 0;
  if (LoadFlag(record.bLastBufferRead) != 0) {
    SetLastAsc(h, kEndOfMedium);
    if (record.uiBuffersRead % kLogEveryReads == 0) {
      EngineLog(h, false, "Data are already read. NrReads", static_cast<int>(record.uiBuffersRead));
    }
    ++record.uiBuffersRead;
    return kCheckCondition;
  }
  if (record.bReadStarted != 0) {
    EngineLog(h, false, "Try later, another is reading");
    return 0;
  }
  // The wait below ends only when a buffer comes: it is entered only while a data
  // retriever runs, or has left its last buffer in the engine.
  if (!RetrieverRunning(record) && !LastBufferInEngine(h)) {
    return EndWithoutData(h, record, "No data retriever feeds the engine, the image ends");
  }
  record.bReadStarted = 1;
  // The engine may be closed while the lock is left: it is not deleted while this READ
  // waits in it, and once back under the lock the READ touches it, its buffer and the
  // record only when it still lives.
  const std::uint64_t serial = EngineSerial(engine);
  tBuffer* out = nullptr;
  {
    CEngineWait wait(engine);
    Leave(lock);
    out = engine->AllocateReadBuffer();
    if (out != nullptr && out->bLastBuffer) engine->Log(false, "Last buffer is read by client application - start");
  }
  Enter(lock);
  if (EngineSerial(engine) != serial) return ClosedUnderTheRead(engine, bytes);
  if (out == nullptr) {
    // The engine was stopped under the wait: nothing more will come.
    record.bReadStarted = 0;
    EndWithoutData(h, record, "The engine was stopped while reading, the image ends");
    return kNotSupported;
  }
  int taken = 0;
  int result = 0;
  if (length < out->lNrUsed) {
    // A failed query (-115) counts as no line length.
    const int lineBytes = GetBytesPerLine(h);
    if (lineBytes <= 0) {
      EngineLog(h, true, "Error: the engine reports no bytes per line");
      result = kNotSupported;
    } else {
      taken = lineBytes * (length / lineBytes);
      if (buffer != nullptr && taken > 0) std::memcpy(buffer, out->pData, static_cast<std::size_t>(taken));
      ++record.uiBuffersRead;
    }
  } else {
    taken = out->lNrUsed;
    if (buffer != nullptr && taken > 0) std::memcpy(buffer, out->pData, static_cast<std::size_t>(taken));
    ++record.uiBuffersRead;
    result = out->ReturnVal;
    if (result != 0) SetLastAsc(h, out->ErrVal);
    if (out->bLastBuffer) {
      StoreFlag(record.bLastBufferRead, 1);
      TakeLastBufferInEngine(h);
      EngineLog(h, false, "Last buffer is read by client application - finished. NrReads",
                static_cast<int>(record.uiBuffersRead));
      record.uiBuffersRead = 0;
      engine->IsConverting(false);
    }
  }
  {
    CEngineWait wait(engine);
    Leave(lock);
    engine->SubmitReadBuffer(taken);
  }
  Enter(lock);
  if (EngineSerial(engine) != serial) return ClosedUnderTheRead(engine, bytes);
  record.bReadStarted = 0;
  *bytes = taken;
  return result;
}

// One byte of answer; -115 without room for it.
int OneByte(std::uint8_t* buffer, int length, int* bytes, std::uint8_t value) {
  if (buffer == nullptr || length < 1) return kNotSupported;
  buffer[0] = value;
  *bytes = 1;
  return 0;
}

int LocalXScalingFactors(int h, std::uint8_t* buffer, int length, int* bytes) {
  CScannerData& data = *g_ScannerInfo[h].pScannerData;
  const int cameras = data.GetNrCam();
  const int needed = cameras * kFactorsPerCamera * kFactorBytes;
  if (buffer == nullptr || length < needed) {
    TraceLine(1, " Incorrect iRequested: %d", length);
    return kNotSupported;
  }
  tLocalFactor factors[kFactorsPerCamera];
  for (int camera = 0; camera < cameras; ++camera) {
    std::memset(factors, 0, sizeof factors);
    data.GetLocalXScalingFactors(camera, kFactorsPerCamera, factors);
    for (int i = 0; i < kFactorsPerCamera; ++i) {
      // The record's factor has 24 bits. A factor sent as n / 100000 is held as a double
      // a hair below it (100516.99999... for 100517); the truncation counts such a value as
      // n, so what was sent reads back unchanged.
      const double scaled =
          std::clamp(factors[i].Factor * 100000.0 + kFactorSlack, 0.0, static_cast<double>(0xFFFFFF));
      nsTAVI::WriteFactorRecord({static_cast<std::int32_t>(scaled), factors[i].Start},
                                buffer + (camera * kFactorsPerCamera + i) * kFactorBytes);
    }
  }
  *bytes = needed;
  return 0;
}

int StitchLimits(int h, std::uint8_t* buffer, int length, int* bytes) {
  tScannerEntry& record = g_ScannerInfo[h];
  EngineLog(h, false, "Requesting stitch limits", length);
  int limit = record.pConfMgr != nullptr ? record.pConfMgr->GetStitchArea(record.pScannerData->GetAppliedMode()) : -1;
  if (limit < 0) limit = 127;
  if (buffer == nullptr || length < 8) return kNotSupported;
  PutBe32(buffer, static_cast<std::uint32_t>(-limit));
  PutBe32(buffer + 4, static_cast<std::uint32_t>(limit));
  *bytes = 8;
  return 0;
}

int BytesPerCamera(int h, std::uint8_t* buffer, int length, int* bytes) {
  tScannerEntry& record = g_ScannerInfo[h];
  int cameras = 0;
  const int* counts = record.pCorvane->GetBytesPerCamera(record.iInitMode == kRawMode ? eEnds{0} : eEnds{1}, &cameras);
  if (counts == nullptr) cameras = 0;
  if (buffer == nullptr || length < 0) return kNotSupported;
  const int entries = length / 2;
  if (entries < cameras) {
    TraceLine(1, " Warning: retrieving nr pixels per camera: buffer not large enough for all cameras:");
    TraceLine(1, "   NrCameras : %d", cameras);
    TraceLine(1, "   iRequested: %d", length);
  }
  std::memset(buffer, 0, static_cast<std::size_t>(length));
  for (int i = 0; i < entries && i < cameras; ++i) {
    const int v = counts[i];
    buffer[2 * i] = static_cast<std::uint8_t>(v >> 8);
    buffer[2 * i + 1] = static_cast<std::uint8_t>(v);
  }
  *bytes = length;
  return 0;
}

int LpcDisplacement(std::uint8_t* buffer, int length, int* bytes) {
  TraceLine(1, "LPC displacement: iRequested: %d", length);
  const int n = length == 16 ? 16 : (length / 4) * 4;
  if (n <= 0) return 0;
  if (buffer == nullptr) return kNotSupported;
  std::memset(buffer, 0, static_cast<std::size_t>(n));
  *bytes = n;
  return 0;
}

}  // namespace

int ScanRead(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier, int* bytes,
             bool* forward, TAKE_CRIT_SECT* lock) {
  int received = 0;
  int* count = bytes != nullptr ? bytes : &received;
  *count = 0;
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr || g_ScannerInfo[h].pScannerData == nullptr) {
    if (forward != nullptr) *forward = false;
    return kNotSupported;
  }
  tScannerEntry& record = g_ScannerInfo[h];
  CScannerData& data = *record.pScannerData;
  bool pass = false;
  int result = 0;
  switch (type) {
    case 0x00:
      if (qualifier == 0) {
        result = ImageRead(h, buffer, length, count, lock);
      } else {
        pass = true;
      }
      break;
    case 0x06:
      if (qualifier <= 3) {
        result = OneByte(buffer, length, count, static_cast<std::uint8_t>(data.GetUsedStitchSet()));
      } else {
        pass = true;
      }
      break;
    case 0x80:
      pass = true;
      break;
    case 0x83:
      if (qualifier == 0) {
        result = OneByte(buffer, length, count, data.IsEHAApplied() ? 1 : 0);
      } else if (qualifier == 2) {
        result = LocalXScalingFactors(h, buffer, length, count);
      } else if (qualifier == 3) {
        result = OneByte(buffer, length, count, kFactorsPerCamera);
      } else if (qualifier == 4) {
        result = OneByte(buffer, length, count, 0);
      } else {
        pass = true;
      }
      break;
    case 0x86:
      if (qualifier == 0 && (record.pConfMgr == nullptr || !record.pConfMgr->HasHWProcessing())) {
        result = OneByte(buffer, length, count, record.pCorvane->GetHighQualityMode() ? 1 : 0);
      } else {
        pass = true;
      }
      break;
    case 0x88:
      pass = qualifier != 1 && qualifier != 2;
      break;
    case 0xFD:
      if (qualifier == 0x24 || qualifier == 0x26) {
        if (buffer == nullptr || length < 6) {
          result = kNotSupported;
        } else {
          result = GetBWRefValues(h, buffer);
          *count = 6;
        }
      } else {
        pass = true;
      }
      break;
    case 0xFF:
      if (qualifier == 1) {
        result = StitchLimits(h, buffer, length, count);
      } else if (qualifier == 2) {
        result = BytesPerCamera(h, buffer, length, count);
      } else if (qualifier == 3) {
        result = LpcDisplacement(buffer, length, count);
      } else {
        pass = true;
      }
      break;
    default:
      pass = true;
      break;
  }
  const bool known = type == 0x80 || (type >= 0x81 && type <= 0x88) || type == 0x8B || type == 0x92 ||
                     type == 0xF0 || type == 0xFD;
  if (pass && !known) {
    TraceLine(1, "Unhandled item In Corvane_scanRead: ");
    TraceLine(1, "  DataType : 0x%X", type);
    TraceLine(1, "  DataTypeQualifier : 0x%X", qualifier);
  }
  if (forward != nullptr) *forward = pass;
  if (pass) return 0;
  if (result != 0 && type != 0x00) *count = 0;
  return result;
}

int CheckForCorvaneStopped(int h, TAKE_CRIT_SECT* lock) {
  if (!IsLegalHandle(h)) return 0;
  // The record and its engine are looked at only under the library lock: another thread
  // may close the handle, or its duplicate, between two looks. A caller that passes no
  // lock may still hold it (closing the library does); the pauses then keep it, and the
  // retriever, told to stop, ends without it.
  std::optional<CKestrelLock> held;
  TAKE_CRIT_SECT own{&g_csOrmKestrel};
  if (lock == nullptr || lock->pCritSect == nullptr) {
    held.emplace();
    lock = &own;
  }
  tScannerEntry& record = g_ScannerInfo[h];
  if (record.pCorvane == nullptr) return 0;
  // The scan is given up: the retriever ends at its next READ.
  if (LoadFlag(record.bRetrieverRunning) != 0) {
    StoreFlag(record.bRetrieverRunning, 0);
    EngineLog(h, false, "Retriever asked to stop by CheckForCorvaneStopped");
  }
  TryUnlock(h, lock);
  int result = 0;
  for (int round = 0; round < kStoppedRounds; ++round) {
    // The handle was closed while the lock was left: nothing of it runs any more.
    if (record.pCorvane == nullptr) return 0;
    bool idle = false;
    result = record.pCorvane->IsIdle(&idle);
    const bool running = RetrieverRunning(record);
    if (idle && !running) {
      EngineLog(h, false, "Corvane stopped and g_hDataRetriever stopped, ready now");
      return result;
    }
    if (!idle) EngineLog(h, false, "Corvane not yet stopped");
    if (running) EngineLog(h, false, "g_hDataRetriever not yet stopped");
    if (running && round == 1 && LoadFlag(record.bLastBufferRead) != 0) {
      // The drain is over but the retriever still runs: it waits for room in a ring that
      // nobody empties any more. Stopping the rings lets it end; the next SCAN starts
      // the engine again.
      EngineLog(h, false, "Stopping the engine's rings for a data retriever that did not end");
      record.pCorvane->Stop();
    }
    Leave(lock);
    AccessClock().SleepMs(kStoppedPauseMs);
    Enter(lock);
  }
  if (record.pCorvane == nullptr) return 0;
  EngineLog(h, true, "Error: Corvane not stopped and/or g_hDataRetriever not stopped, not ready. SHOULD NEVER OCCUR");
  // Not at rest is not ready: the caller must not take it for a stopped scan.
  return kNotSupported;
}

int GetNrExpectedBytesPerLineFromScanner(int h) {
  CKestrelLock lock;
  return IsLegalHandle(h) ? ExpectedBytesPerLineOf(g_ScannerInfo[h].pCorvane) : 0;
}

int ExpectedBytesPerLineOf(CCorvane* engine) {
  if (engine == nullptr) return 0;
  int cameras = 0;
  const int* counts = engine->GetBytesPerCamera(eEnds{0}, &cameras);
  if (counts == nullptr) return 0;
  long long sum = 0;
  for (int i = 0; i < cameras; ++i) sum += counts[i];
  return sum > 0x7FFFFFFF || sum < 0 ? 0 : static_cast<int>(sum);
}

int SetBWRefValues(int h, const std::uint8_t* buffer) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pScannerData == nullptr || buffer == nullptr) return kNotSupported;
  CScannerData& data = *g_ScannerInfo[h].pScannerData;
  int black[4] = {};
  int white[4] = {};
  for (int c = 0; c < 3; ++c) {
    white[c] = buffer[c] * 256;
    black[c] = static_cast<int>(std::lround(buffer[3 + c] * kBlackScale));
  }
  white[3] = white[1];
  black[3] = black[1];
  data.SetBlackWhiteRefValues(black, white);
  if (data.GetNrModes() > 1) {
    const int result = SetCameraModeInFW(h);
    EngineLog(h, false, "Just changed mode because of internal basic calibration");
    return result;
  }
  return 0;
}

int GetBWRefValues(int h, std::uint8_t* buffer) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pScannerData == nullptr || buffer == nullptr) return kNotSupported;
  int black[4] = {};
  int white[4] = {};
  g_ScannerInfo[h].pScannerData->GetBlackWhiteRefValues(black, white);
  for (int c = 0; c < 3; ++c) {
    buffer[c] = static_cast<std::uint8_t>(std::clamp((white[c] + 0.5) / 256.0, 0.0, 255.0));
    // The black reference is kept on the scale it was stored with; what was sent comes back.
    buffer[3 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(black[c] / kBlackScale), 0L, 255L));
  }
  return 0;
}

}  // namespace qx::emulation
