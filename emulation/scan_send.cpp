// The stop of a running scan on a software scanner (SEND 0x80/1 and 0x80/2), which brings
// the data retriever and the engine to rest before the firmware hears it. Every other SEND
// pair is answered by the SEND table.

#include "access/scan_api.h"
#include "access/trace.h"
#include "access/transport/low_level_scanner.h"
#include "emulation/emulation.h"
#include "emulation/read_emulation.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

constexpr int kNotSupported = SCAN_RESULT_NOT_SUPPORTED;
constexpr std::uint8_t kStopType = 0x80;

int StopHandshake(int h, std::uint8_t* buffer, int length, std::uint16_t qualifier, bool* forward,
                  TAKE_CRIT_SECT* lock) {
  tScannerEntry& record = g_ScannerInfo[h];
  if (LoadFlag(record.bRetrieverRunning) != 0) {
    StoreFlag(record.bRetrieverRunning, 0);
    EngineLog(h, false, "Possible stop event received (scanSend 0x80, 0x01 or 0x02)), hScanner", h);
  }
  int result = 0;
  if (LoadFlag(record.bLastBufferRead) == 0) {
    EngineLog(h, false, "Stop requested, CheckForCorvaneStopped 1");
    result = CheckForCorvaneStopped(h, lock);
    EngineLog(h, false, "Finished CheckForCorvaneStopped");
    EngineLog(h, false, "Stop effective now, forward to fw");
  } else {
    EngineLog(h, false, "Not trying to unlock, last buffer already read");
  }
  EngineLog(h, false, "Now passing on possible stop event, hScanner", h);
  if (result == 0) {
    *forward = true;
    return 0;
  }
  // The user asked for the stop: the firmware hears it even when the wait failed, and the
  // wait's failure is the command's result.
  *forward = false;
  if (g_pScanner != nullptr) {
    const int sent = g_pScanner->scanSend(h, buffer, length < 0 ? 0u : static_cast<std::uint32_t>(length), kStopType,
                                          qualifier);
    EngineLog(h, false, "Stop sent to the firmware after a failed wait, ret", sent);
  }
  return result;
}

}  // namespace

int ScanSend(int h, std::uint8_t* buffer, int length, std::uint8_t type, std::uint16_t qualifier, bool* forward,
             TAKE_CRIT_SECT* lock) {
  bool ignored = true;
  bool& pass = forward != nullptr ? *forward : ignored;
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pCorvane == nullptr) {
    pass = false;
    return kNotSupported;
  }
  if (type == kStopType && (qualifier == 1 || qualifier == 2)) {
    return StopHandshake(h, buffer, length, qualifier, &pass, lock);
  }
  pass = false;
  return kNotSupported;
}

}  // namespace qx::emulation
