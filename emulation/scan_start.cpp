// The status polls that guard firmware commands, and the SET WINDOW the engine checks
// and rewrites before the firmware receives it.
//
// The polls hold the library lock while they wait: the firmware answers them directly.
// They wait on the access library's clock, so tests run them on a fake one.

#include <cstdio>
#include <cstring>

#include "access/access_clock.h"
#include "access/open_close.h"
#include "access/scan_api.h"
#include "access/scanner_wrapper.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
constexpr int kConvertMode = 2;
constexpr int kStatusRereads = 50;
constexpr int kPollMs = 200;
constexpr int kPollsPerSecond = 1000 / kPollMs;
constexpr int kInvalidParameter = 0x2602;
constexpr int kCheckCondition = 2;
constexpr int kCameraModeAttempts = 100;

bool StateReady(const std::uint8_t* s) { return s[0] == 4 || s[0] == 6; }
bool MediaReady(const std::uint8_t* s) { return s[1] == 0x30 || s[1] == 0x31; }

int ReadStatus(int h, std::uint8_t* status, int* received) {
  *received = 0;
  return INTERNAL_scanRead(h, status, 2, 0x80, 0, received);
}

// The set-window work block: one for the process, used under the library lock only.
std::uint8_t g_setWindowBlock[kSetWindowBlockBytes];

}  // namespace

int CheckForStatusReady(int h, const char* caller) {
  if (!IsLegalHandle(h)) return kNotSupported;
  const tScannerEntry& record = g_ScannerInfo[h];
  // A replaying scanner's commands stop at the wrapper, whose zeroed status block would
  // read as "not ready" to the end of the polls.
  if (record.iInitMode == kConvertMode || record.iSimulatedModel != 0 || record.pReplayRawFile != nullptr) return 0;
  std::uint8_t status[2] = {};
  int received = 0;
  int result = ReadStatus(h, status, &received);
  int rereads = 0;
  // Either the state or the media counts here: a scanner busy with its media still takes
  // commands.
  while (result == 0 && received == 2 && !StateReady(status) && !MediaReady(status) && rereads < kStatusRereads) {
    result = ReadStatus(h, status, &received);
    ++rereads;
    char line[160];
    std::snprintf(line, sizeof line, "Read status before %s, status[0]: %d, status[1]: %d",
                  caller != nullptr ? caller : "", status[0], status[1]);
    EngineLog(h, false, line);
    AccessClock().SleepMs(kPollMs);
  }
  if (rereads >= kStatusRereads) {
    EngineLog(h, false, "Max number of tries done, stop the show");
    result = kNotSupported;
  }
  // Without the error flag: the error report would ask the scanner through the flat
  // interface, which comes back into the emulation.
  if (result == kNotSupported) EngineLog(h, false, "ret == SCSI_ERROR_ORM_DRIVER");
  return result;
}

bool CheckForScannerReady(int h, int seconds) {
  const int limit = seconds > 0 ? seconds * kPollsPerSecond : 0;
  EngineLog(h, false, "CheckForScannerReady start, NrTriesMax", limit);
  std::uint8_t status[2] = {};
  int received = 0;
  if (ReadStatus(h, status, &received) != 0) return false;
  if (received == 2 && status[0] == 5) return false;
  for (int rereads = 0;; ++rereads) {
    // Here both the state and the media must be ready.
    if (StateReady(status) && MediaReady(status) && rereads < limit) {
      EngineLog(h, false, "CheckForScannerReady succeeded");
      return true;
    }
    if (rereads >= limit) break;
    ReadStatus(h, status, &received);
    char line[96];
    std::snprintf(line, sizeof line, "CheckForScannerReady wait, status : buffer[0]: %d, buffer[1]: %d", status[0],
                  status[1]);
    EngineLog(h, false, line);
    AccessClock().SleepMs(kPollMs);
  }
  EngineLog(h, false, "Error: CheckForScannerReady failed, max number of seconds waited", seconds);
  return false;
}

int SetCameraModeInFW(int h) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pScannerData == nullptr) return kNotSupported;
  if (CheckForStatusReady(h, "SetCameraModeInFW") != 0) {
    TraceLine(1, " Scanner status not ready when trying to set binding mode");
    EngineLog(h, false, "Scanner status not ready when trying to set binding mode");
    return kNotSupported;
  }
  const int mode = g_ScannerInfo[h].pScannerData->GetAppliedMode();
  int result = 0;
  for (int attempt = 1; attempt <= kCameraModeAttempts; ++attempt) {
    std::uint8_t buffer[2] = {static_cast<std::uint8_t>(mode >> 8), static_cast<std::uint8_t>(mode)};
    result = INTERNAL_scanWriteBuffer(h, buffer, 1, 0xA2, 0, 2);
    if (result == 0) {
      if (attempt == 1) {
        EngineLogFormat(h, false, "FW set to camera mode: %d", mode);
      } else {
        EngineLogFormat(h, false, "We finally succeeded: FW set to camera mode: %d", mode);
      }
      return 0;
    }
    TraceLine(1, " Error setting camera mode");
    EngineLog(h, false, "Error setting camera mode: ", mode);
    if (result == kCheckCondition && g_pScanner != nullptr) {
      EngineLog(h, false, "  Last Asc", g_pScanner->scanGetLastAsc(h));
    }
    AccessClock().SleepMs(kPollMs);
  }
  return result;
}

int ScanSetWindow(int h, const std::uint8_t* block, std::uint16_t length) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr || g_pScanner == nullptr) return kNotSupported;
  if (block == nullptr && length != 0) return kNotSupported;
  CCorvane& engine = *g_ScannerInfo[h].pCorvane;
  int smallest = 0;
  int largest = 0;
  if (const int sizes = engine.GetSetWindowSizes(&smallest, &largest); sizes != 0) return sizes;
  const int size = length > largest ? length : largest;
  // The work block holds 256 bytes: a longer block, or an engine asking for more, is
  // refused before anything is copied or sent (the status poll included).
  if (size > static_cast<int>(kSetWindowBlockBytes)) {
    TraceLine(1, " SET WINDOW block of %d bytes refused (at most %u)", size, kSetWindowBlockBytes);
    EngineLog(h, false, "SET WINDOW block too long, refused:", size);
    return kNotSupported;
  }
  if (SharedScannerDataBusy(h)) {
    EngineLog(h, false, "SET WINDOW refused: another handle of this scanner is scanning");
    return kNotSupported;
  }
  int result = CheckForStatusReady(h, "scanSetWindow");
  std::memset(g_setWindowBlock, 0, static_cast<std::size_t>(size));
  if (length != 0) std::memcpy(g_setWindowBlock, block, length);
  if (result == 0) {
    result = engine.SetWindowBuffer(g_setWindowBlock, size);
    if (result == kInvalidParameter) {
      EngineLog(h, false, "Error: invalid parameter received in setWindow");
      g_pScanner->scanSetLastAsc(h, kInvalidParameter);
      result = kCheckCondition;
    } else if (result == 0) {
      result = g_pScanner->scanSetWindow(h, g_setWindowBlock, static_cast<std::uint16_t>(size));
      EngineLog(h, false, "scanSetWindow in FW");
      if (result == 0) return 0;
      EngineLog(h, false, "Error: in g_pScanner->scanSetWindow");
      TraceLine(1, " Error in g_pScanner->scanSetWindow");
      EngineLog(h, false, "Error: in scanSetWindow");
      LogBuffer(g_setWindowBlock, static_cast<std::uint16_t>(size));
      return result;
    }
  }
  TraceLine(1, " Error in setting window buffer in Corvane");
  LogBuffer(g_setWindowBlock, static_cast<std::uint16_t>(size));
  TraceLine(1, " Error in g_pScanner->scanSetWindow");
  EngineLog(h, false, "Error: in scanSetWindow");
  LogBuffer(g_setWindowBlock, static_cast<std::uint16_t>(size));
  return result;
}

}  // namespace qx::emulation
