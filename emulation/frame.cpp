// The frame every emulated command shares: error rows, time stamps, the buffer loggers,
// the engine log of a handle, the choice of the engine's stages and the drain after a stop.

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "access/access_clock.h"
#include "access/models/conf_mgr.h"
#include "access/scan_api.h"
#include "access/trace.h"
#include "command/gain_offset_record.h"
#include "emulation/emulation.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "engine/engine_utilities.h"
#include "engine/scanner_data.h"
#include "runtime/error_registry.h"
#include "runtime/message_tables.h"
#include "runtime/port_thread.h"

using qx::access::TraceLine;

namespace qx::emulation {
namespace {

// Length of a stamp without its terminator, so a caller of CreateTimeStamp has to provide at least
// 33 bytes.
constexpr int kTimeStampSize = 32;
constexpr int kUnlockAttempts = 60;
constexpr int kUnlockStopAfter = 40;
constexpr std::int64_t kUnlockPauseMs = 100;

// Reads two bytes with the high one first, at any alignment: 0x01, 0x02 give 258.
unsigned Be16(const std::uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

CCorvane* EngineOf(int h) { return IsLegalHandle(h) ? g_ScannerInfo[h].pCorvane : nullptr; }

}  // namespace

// A handle that is out of range or has no engine drops the text silently, so callers need no check
// of their own.
void EngineLog(int h, bool error, const char* text) {
  if (CCorvane* engine = EngineOf(h)) engine->Log(error, text);
}

void EngineLog(int h, bool error, const char* text, int value) {
  if (CCorvane* engine = EngineOf(h)) engine->Log(error, text, value);
}

const char* const kPixelTableCopyErrors[4] = {
    " Error copying pixel gain MSB values: ", " Error copying pixel gain LSB values: ",
    " Error copying pixel offset MSB values: ", " Error copying pixel offset LSB values: "};

namespace {

void EngineLogFormatted(int h, bool error, bool trace, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  EngineLog(h, error, line);
  // The finished text goes in as an argument, since a percent sign in it would be read as a
  // conversion if it were the format.
  if (trace) TraceLine(1, " %s", line);
}

}  // namespace

void EngineLogFormat(int h, bool error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  EngineLogFormatted(h, error, false, format, args);
  va_end(args);
}

void EngineLogAndTrace(int h, bool error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  EngineLogFormatted(h, error, true, format, args);
  va_end(args);
}

// Only the low 16 bits of the code select the row, so 0x10000 + 5004 finds the row of 5004. The
// index is the distance of that row from the start of the table, and -1 means that no row was
// found.
int FindErrorIndex(int code) {
  const ormErrorNS::ormErrorStruct* row = ormErrorNS::FindErrorRow(ormErrorNS::ScannerErrorTable,
                                                      static_cast<unsigned>(code) & 0xFFFFu);
  return row == nullptr ? -1 : static_cast<int>(row - ormErrorNS::ScannerErrorTable);
}

// A failure still leaves a terminated text, "no time stamp", so the buffer can be printed whatever
// the result is.
bool CreateTimeStamp(char* text) {
  const std::time_t now = std::time(nullptr);
  char when[64] = {};
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr || asctime_r(&local, when) == nullptr) {
    std::snprintf(text, kTimeStampSize + 1, "no time stamp");
    return false;
  }
  char month[8] = {}, day[8] = {}, clock[16] = {}, year[16] = {};
  // asctime_r gives text such as "Thu Jan  5 09:07:03 2023": the weekday is skipped and the blanks
  // that pad the day are swallowed, so the stamp becomes "5/1-2023 09:07:03".
  std::sscanf(when, "%*7s %7s %7s %15s %15s", month, day, clock, year);
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (char* c = month; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  int number = 0;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) number = i + 1;
  }
  char stamp[128];
  const int length = std::snprintf(stamp, sizeof stamp, "%s/%d-%s %s", day, number, year, clock);
  // snprintf returns the full length the text needs, so a stamp over 32 characters is refused
  // before the copy could overrun the caller's buffer.
  if (length < 0 || length > kTimeStampSize) {
    std::snprintf(text, kTimeStampSize + 1, "no time stamp");
    return false;
  }
  std::memcpy(text, stamp, static_cast<std::size_t>(length) + 1);
  return true;
}

void LogBuffer(const std::uint8_t* buffer, std::uint16_t length) {
  if (g_iTraceLevel.load() <= 0 || buffer == nullptr) return;
  TraceLine(1, " SetWindow: (length = %u)", length);
  for (unsigned i = 0; i < length; ++i) TraceLine(1, "Buffer[%u]= %u", i, buffer[i]);
  TraceLine(1, " -----------: ");
}

int LogAnalogGainOffsetValues(int h, const std::uint8_t* buffer, std::uint32_t length) {
  CCorvane* engine = EngineOf(h);
  CScannerData* data = IsLegalHandle(h) ? g_ScannerInfo[h].pScannerData : nullptr;
  if (engine == nullptr || data == nullptr || buffer == nullptr) return 0;
  const std::uint32_t cameras = static_cast<std::uint32_t>(data->GetNrCam());
  // A camera has four records of 8 bytes, three colours and gray, so three cameras need 96 bytes.
  // A longer buffer is accepted and its tail ignored.
  if (length < 32 * cameras) {
    EngineLogFormat(h, true, "Unexpected length in buffer 0x38, no logging performed: %d", static_cast<int>(length));
    return 0;
  }
  EngineLog(h, false, "Analogue gain/offset values");
  char line[160];
  // Each label takes its value from where the record holds it: the even pair comes first.
  const int n = static_cast<int>(cameras);
  auto record = [&](int cam, int colour) {
    return nsTAVI::ReadGainOffsetRecord(buffer + nsTAVI::GainOffsetRecordAt(n, cam, colour));
  };
  // The fields are signed 16-bit values; going through the unsigned type prints 0xFFFF as 65535
  // instead of -1.
  auto u = [](std::int16_t v) { return static_cast<int>(static_cast<std::uint16_t>(v)); };
  for (int c = 0; c < n; ++c) {
    for (int colour = 0; colour < 3; ++colour) {
      const nsTAVI::GainOffsetRecord r = record(c, colour);
      std::snprintf(line, sizeof line, "RGB, cam: %d, color %d: oo %d, og %d, eo %d, eg %d", c, colour,
                    u(r.oddOffset), u(r.oddGain), u(r.evenOffset), u(r.evenGain));
      EngineLog(h, false, line);
    }
  }
  for (int c = 0; c < n; ++c) {
    const nsTAVI::GainOffsetRecord r = record(c, nsTAVI::kGainOffsetGray);
    std::snprintf(line, sizeof line, "Grey, cam: %d, color %d: oo %d, og %d, eo %d, eg %d", c, nsTAVI::kGainOffsetGray,
                  u(r.oddOffset), u(r.oddGain), u(r.evenOffset), u(r.evenGain));
    EngineLog(h, false, line);
  }
  return 0;
}

int LogLightLevelValues(int h, std::uint8_t id, const std::uint8_t* buffer, std::uint32_t length,
                        const char* title) {
  CScannerData* data = IsLegalHandle(h) ? g_ScannerInfo[h].pScannerData : nullptr;
  if (EngineOf(h) == nullptr || data == nullptr || buffer == nullptr) return 0;
  const std::uint32_t cameras = static_cast<std::uint32_t>(data->GetNrCam());
  // Id 0x18 has four 16-bit values a camera and the other ids three, so three cameras need 24 or
  // 18 bytes. The fourth value gets a log line of its own.
  const std::uint32_t size = id == 0x18 ? 8 : 6;
  if (length < size * cameras) {
    EngineLogFormat(h, true, "Unexpected length in buffer 0x18 || 0x19 || 0x1B, no logging performed: %d",
                    static_cast<int>(length));
    return 0;
  }
  EngineLog(h, false, title != nullptr ? title : "");
  char line[96];
  for (std::uint32_t c = 0; c < cameras; ++c) {
    const std::uint8_t* r = buffer + c * size;
    std::snprintf(line, sizeof line, "%u, %u, %u", Be16(r), Be16(r + 2), Be16(r + 4));
    EngineLog(h, false, line);
    if (id == 0x18) {
      std::snprintf(line, sizeof line, "%u", Be16(r + 6));
      EngineLog(h, false, line);
    }
  }
  return 0;
}

// Builds the list of stages and hands it to the engine. With DISABLE_PROCESSING other than 0 the
// list stays all false, but the engine still gets it, and the gray patches are then not disabled.
int SetCalcInCorvane(int h) {
  if (!IsLegalHandle(h)) return SCAN_RESULT_NOT_SUPPORTED;
  tScannerEntry& record = g_ScannerInfo[h];
  if (record.pCorvane == nullptr || record.pConfMgr == nullptr || record.pScannerData == nullptr) {
    return SCAN_RESULT_NOT_SUPPORTED;
  }
  bool list[NR_CALCULATIONS];
  InitAddList(list, false);
  if (ReadCorvaneIniFile("SCANNER", "DISABLE_PROCESSING", 0) == 0) {
    record.pConfMgr->GetApplicableCalculations(list);
  } else {
    EngineLog(h, false, "Bypassing all image processing because of ini file setting");
  }
  const int result = record.pCorvane->AddCalculations(list);
  record.pScannerData->DisableGrayPatches(list[eGM] || list[eCM]);
  return result;
}

// Looks for another handle that shares this handle's scanner data and is still at work, in its
// engine or in its retriever. An engine that fails to tell whether it is idle counts as busy.
bool SharedScannerDataBusy(int h) {
  if (!IsLegalHandle(h) || g_ScannerInfo[h].pScannerData == nullptr) return false;
  const CScannerData* data = g_ScannerInfo[h].pScannerData;
  for (int other = 0; other < kScanMaxHandles; ++other) {
    const tScannerEntry& record = g_ScannerInfo[other];
    if (other == h || record.pScannerData != data || record.pCorvane == nullptr) continue;
    bool idle = true;
    if (record.pCorvane->IsIdle(&idle) != 0 || !idle) return true;
    if (record.pDataRetriever != nullptr && record.pDataRetriever->IsRunning()) return true;
  }
  return false;
}

// Drains what the scanner still sends until the last-buffer flag is set, an error ends the loop or
// 60 attempts are used up. The flag is set after the drain whatever its result, so a second call
// returns 0 at once. The caller must hold the lock it passes, because a read without data leaves
// and re-enters it.
int TryUnlock(int h, TAKE_CRIT_SECT* lock) {
  if (!IsLegalHandle(h) || EngineOf(h) == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  tScannerEntry& record = g_ScannerInfo[h];
  if (LoadFlag(record.bLastBufferRead) != 0) {
    EngineLog(h, false, "Not trying to unlock, because last buffer is already read");
    return 0;
  }
  EngineLog(h, false, "Start TryUnlock");
  int size = 0;
  int result = record.pCorvane->GetBufferSize(&size);
  if (result == 0) {
    for (int attempt = 1; attempt <= kUnlockAttempts && LoadFlag(record.bLastBufferRead) == 0; ++attempt) {
      int read = 0;
      const int answer = scanRead(h, nullptr, size, 0x00, 0, &read);
      bool stop = false;
      if (answer != 0) {
        result = answer;
        if (read == 0) break;
        EngineLog(h, false, "There is still data coming from the scanner");
        if (attempt <= kUnlockStopAfter) break;
        stop = true;
      } else if (read == 0) {
        if (LoadFlag(record.bLastBufferRead) != 0) break;
        // Leaving the lock for the 100 ms pause lets other threads in meanwhile. The loop tests
        // the flag again before the next read, because one of them may have set it.
        if (lock != nullptr && lock->pCritSect != nullptr) lock->pCritSect->Leave();
        AccessClock().SleepMs(kUnlockPauseMs);
        if (lock != nullptr && lock->pCritSect != nullptr) lock->pCritSect->Enter();
        continue;
      } else {
        EngineLog(h, false, "There is still data coming from the scanner");
        // The first 40 attempts only drain; from attempt 41 on, a read that still brings data is
        // answered with a stop scan, at most 20 times.
        stop = attempt > kUnlockStopAfter;
      }
      if (stop) {
        EngineLog(h, false, "Sending stop scan to scanner, ret", answer);
        const int sent = scanSend(h, nullptr, 0, 0x80, 1);
        if (sent != 0) {
          result = sent;
          break;
        }
        // A stop that was sent clears the error of the read before it, and the loop goes on
        // draining.
        result = 0;
      }
    }
  }
  StoreFlag(record.bLastBufferRead, 1);
  EngineLog(h, false, "Last buffer is read by TryUnlock");
  EngineLog(h, false, "Ready TryUnlock");
  return result;
}

}  // namespace qx::emulation
