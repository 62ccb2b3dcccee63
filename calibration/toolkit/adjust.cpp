#include "calibration/toolkit/adjust.h"

#include <cstdio>

#include "access/scan_api.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"

namespace {

constexpr int kLockFailed = -1001;       // taking the scanner lock failed
constexpr int kNoMedium = 0x3A81;        // sense: no medium, the adjustment goes on
constexpr int kMinimumPolls = 5;
constexpr int kStatusLength = 21;

void LogCode(const char* format, int code) {
  char line[96];
  std::snprintf(line, sizeof line, format, static_cast<unsigned>(code), code);
  Log_Msg(line, true);
}

// The calibration error bits of the status, the highest set bit of each byte counting
// and byte 8's replacing byte 7's.
int CodeFromStatus(const unsigned char* status, int result) {
  for (int bit = 3; bit >= 0; --bit) {
    if (status[7] >> bit & 1) {
      result = 0x91F1 + bit;
      break;
    }
  }
  for (int bit = 2; bit >= 0; --bit) {
    if (status[8] >> bit & 1) {
      result = 0x9121 + bit;
      break;
    }
  }
  return result;
}

}  // namespace

int CAdjust::SendAndWait(AdjustType type, AdjustOption option) {
  unsigned char code[4];
  QX::PutBe32(code, type);
  const int result = m_scanner.ScanSend(code, sizeof code, 0xFF, 0);
  if (result != 0 || option != kWaitForEnd) return result;
  m_scanner.Clock().SleepMs(500);
  return WaitToFinish();
}

int CAdjust::WaitToFinish() {
  if (IsSoftwareScanner()) return 0;
  Log_Msg("CAdjust::WaitToFinish", true);
  QX::IClock& clock = m_scanner.Clock();
  const std::int64_t start = clock.NowMs();
  unsigned char status[kStatusLength] = {};
  int polls = 0;
  int result = 0;
  for (;;) {
    int got = 0;
    result = m_scanner.ScanRead(status, kStatusLength, 0x80, 0, got);
    Log_Msg_Hex("Scanner Status", status[6]);
    if (CCancel::IsCancelRequested()) {
      CCancel::SetCancelled();
      Log_Msg("CCancel::IsCancelRequested()", true);
      return MapOrmTestErrorIDToOrmResult(120);
    }
    clock.SleepMs(1000);
    ++polls;
    bool again = false;
    if (result == kLockFailed) {
      status[6] = 1;
      Log_Msg("Adjust ErrorNO == STI_ERROR_LOCK_FAILED", true);
      again = true;
    } else if (result == kNoMedium || result == 0) {
      again = (status[6] & 1) != 0 || polls < kMinimumPolls;
      if (!again) result = 0;
    }
    if (!again) break;
    if (clock.NowMs() - start > kWaitLimitMs) {
      Log_Msg("CAdjust::WaitToFinish timeout", true);
      if (result == 0 || result == kNoMedium) result = MapOrmTestErrorIDToOrmResult(1185);
      break;
    }
  }
  Log_Msg("Scanner Status DONE-------------------", true);
  if (result != 0) LogCode("Adjust error: 0x%X (%d)", result);
  // A lost connection is the answer: the error list would be read over a new connection
  // and the status bytes are the last good poll's, neither of them this adjustment's end.
  if (result == SCAN_RESULT_NOT_REACHABLE) return result;
  if ((status[6] & 1) == 0 && polls > 1) {
    const auto errors = m_diagnostics.ReceiveDiagnosticErrors();
    if (!errors.empty() && (status[6] & 4) == 0) result = CodeFromStatus(status, result);
  }
  result = m_scanner.GetRealError(result);
  if (result != 0) LogCode("Adjust diagnostics error: 0x%X (%d)", result);
  return result;
}
