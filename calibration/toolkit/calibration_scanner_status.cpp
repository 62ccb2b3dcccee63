// Status, paper handling and waits of the calibration scanner object.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "command/scanner_records.h"
#include "runtime/byte_order.h"

extern "C" {
// Nonzero simulates extended thickness without the scanner reporting it. Having C linkage and
// being exported, it can be set from outside this code.
QX_EXPORT int SimExtThickness = 0;
}

namespace {

using nsTAVI::SCANNER_STATISTICS;
using nsTAVI::SCANNER_STATUS;

// Length of the short status read. A method that uses it may only look at fields that end within
// these 21 bytes; the sensor and safe-mode checks ask for more.
constexpr int kStatusLength = 21;
constexpr int kLockFailed = -1001;  // the scanner is busy with its basic calibration
constexpr int kMode = nsTAVI::kBufferMode;
constexpr int kMediaByte = nsTAVI::kStatusMedia;
constexpr int kFlagsByte = nsTAVI::kStatusAdjustmentStatus;
constexpr int kCalibrationErrors7 = nsTAVI::kStatusAdjustmentErrors;
constexpr int kCalibrationErrors8 = nsTAVI::kStatusStitchErrors;
constexpr int kPositionByte = offsetof(SCANNER_STATUS, PositionOfOriginal);
constexpr int kAdjustTimeByte = offsetof(SCANNER_STATUS, TimeSinceLastAdjustment);
constexpr int kBootTimeByte = offsetof(SCANNER_STATUS, TimeSinceLastScannerBoot);
constexpr int kWarmUpByte = offsetof(SCANNER_STATUS, RemainingWarmUpTime);
constexpr int kValidLengthByte = offsetof(SCANNER_STATUS, MaxReadStatusLength);
constexpr std::uint8_t kExtThickness = nsTAVI::kPaperGuideExtThicknessBit;

// Paper status codes of byte 1.
enum : int {
  kNotPresent = 0x00, kEjected = 0x10, kInserted = 0x11, kUnknown = 0x12, kJammed = 0x13,
  kLidOpen = 0x14, kLoading = 0x20, kMoving = 0x21, kPositioning = 0x22, kEjecting = 0x23,
  kScanning = 0x24, kBasicCalibrating = 0x25, kReady = 0x30, kReadyButMoved = 0x31,
};

// A sheet that has moved since it became ready still counts as ready; code that needs it untouched
// compares with kReady itself.
bool IsReady(int s) { return s == kReady || s == kReadyButMoved; }
int Be32(const unsigned char* p) { return static_cast<int>(QX::GetBe32(p)); }
bool OneOf(int value, std::initializer_list<int> values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}
int NotMovedInTime() { return MapOrmTestErrorIDToOrmResult(1185); }

// Rewrites the paper-load method to `to` when the scanner reports `from`; any other
// method is left as it stands.
int SwitchLoadMethod(CScannerInterface& scanner, unsigned char from, unsigned char to) {
  unsigned char method[2] = {};
  int result = scanner.ScanReadBuffer(method, kMode, nsTAVI::kBufferPaperLoadMethod, 0, 2);
  // A scanner that holds some other method is not written to, and the result is still 0, so 0 does
  // not prove that a switch took place.
  if (result == 0 && method[1] == from) {
    const unsigned char value[2] = {0x0A, to};
    result = scanner.ScanWriteBuffer(value, kMode, nsTAVI::kBufferPaperLoadMethod, 0, 2);
  }
  return result;
}

}  // namespace

int CScanner::ReadStatus(unsigned char* buffer, int length, int& received) {
  // Clearing first means that bytes the scanner does not send read as zero. A zero paper byte
  // equals kNotPresent, so callers must look at the error before they trust that status. The
  // length must not be negative, as the cast would make it huge.
  std::memset(buffer, 0, static_cast<std::size_t>(length));
  return m_ScannerInterface.ScanRead(buffer, length, nsTAVI::kDataStatus, 0, received);
}

int CScanner::ObjectPosition(unsigned char function, unsigned position) {
  // The callers here use function 0 for the end and for ejecting, 1 for the start, 2 for an
  // absolute position and 3 for a relative move. It only gives the order; waiting for the paper is
  // a separate step.
  m_ErrorNo = scanObjectPosition(m_hScanner, function, position);
  return m_ErrorNo;
}

int CScanner::TerminalText(const char* text, int length) {
  // The length is counted by the caller and leaves out the terminating zero: "go forward" is sent
  // as 10 bytes. The result is returned but not stored in m_ErrorNo.
  return m_ScannerInterface.ScanSend(reinterpret_cast<const unsigned char*>(text), length,
                                     nsTAVI::kDataMotorText, 0x10);
}

// An error from the last read tells more than the timeout does, so it is returned in preference to
// it.
int CScanner::PaperWaitTimeout() const { return m_ErrorNo != 0 ? m_ErrorNo : NotMovedInTime(); }

// ---- Status ----

int CScanner::GetScannerStatus(unsigned char* buffer, int& received, int length) {
  std::memset(buffer, 0, static_cast<std::size_t>(std::max(length, 0)));
  m_ErrorNo = m_ScannerInterface.ScanRead(buffer, length, nsTAVI::kDataStatus, 0, received);
  // The simulated values are laid over the real reply, each only if the caller's buffer reaches
  // that byte.
  if (length > kMediaByte && ShortCircuitPaper()) buffer[kMediaByte] = kReady;
  if (length > kFlagsByte && SimExtThickness != 0) buffer[kFlagsByte] |= kExtThickness;
  // A scanner locked by its basic calibration is presented as a valid status: calibrating, busy
  // flag set, full length, no error. This has to follow the simulation above, since it replaces
  // both of those bytes.
  if (m_ErrorNo == kLockFailed) {
    if (length > kFlagsByte) {
      buffer[kMediaByte] = kBasicCalibrating;
      buffer[kFlagsByte] = 1;
    }
    m_ErrorNo = 0;
    received = length;
  }
  return m_ErrorNo;
}

int CScanner::GetScannerMode() {
  unsigned char status[kStatusLength];
  int got = 0;
  // The call also sets m_ErrorNo, which callers check together with the mode, because a failed
  // read can leave the mode at 0.
  GetScannerStatus(status, got, kStatusLength);
  return status[0];
}

int CScanner::G5_GetPaperStatus() {
  unsigned char status[kStatusLength];
  int got = 0;
  // This reads the plain status, without the simulated ready state and without turning a locked
  // scanner into a calibrating one, as GetScannerStatus does.
  m_ErrorNo = ReadStatus(status, kStatusLength, got);
  return status[kMediaByte];
}

int CScanner::GetPaperStatus() { return G5_GetPaperStatus(); }

const char* CScanner::GetPaperStatus_Text() {
  const int s = GetPaperStatus();
  switch (s) {
    case kNotPresent: return "ORM_PS_NOT_PRESENT";
    case kEjected: return "ORM_PS_EJECTED";
    case kInserted: return "ORM_PS_INSERTED";
    case kUnknown: return "ORM_PS_UNKNOWN";
    case kJammed: return "ORM_PS_JAMMED";
    case kLidOpen: return "ORM_PS_LID_OPEN";
    case kLoading: return "ORM_PS_LOADING";
    case kMoving: return "ORM_PS_MOVING";
    case kPositioning: return "ORM_PS_POSITIONING";
    case kEjecting: return "ORM_PS_EJECTING";
    case kScanning: return "ORM_PS_SCANNING";
    case kBasicCalibrating: return "ORM_PS_BASIC_CALIBRATING";
    case kReady: return "ORM_PS_READY";
    case kReadyButMoved: return "ORM_PS_READY_BUT_MOVED";
    default: break;
  }
  char text[100];
  std::snprintf(text, sizeof text, "Unknown paper status 0x%X", static_cast<unsigned>(s));
  // The text is kept in a member because the local array is gone after the return. The pointer
  // holds until the next unknown status replaces the text.
  m_unknownPaperStatus = text;
  return m_unknownPaperStatus.c_str();
}

bool CScanner::GetPaperStatusAndPosition(unsigned char& status, int& position) {
  unsigned char buffer[kStatusLength];
  int got = 0;
  m_ErrorNo = ReadStatus(buffer, kStatusLength, got);
  // Only a full reply of 21 bytes counts. Otherwise the caller gets false with the marker values
  // 255 and 0x80000001, so a position of 0 cannot be mistaken for a real one.
  if (got == kStatusLength) {
    status = buffer[kMediaByte];
    position = Be32(buffer + kPositionByte);
    return true;
  }
  status = 255;
  position = static_cast<int>(0x80000001u);
  return false;
}

bool CScanner::IsMediaMissing() { return GetPaperStatus() == kNotPresent; }

bool CScanner::IsMediaInScanner() {
  const int s = GetPaperStatus();
  // The range covers 0x20 to 0x25, so a calibrating scanner counts as holding media. Not present,
  // jammed and lid open do not.
  return OneOf(s, {kEjected, kInserted, kUnknown, kReady, kReadyButMoved}) ||
         (s >= kLoading && s <= kBasicCalibrating);
}

bool CScanner::CanPaperBeLoaded() {
  const int s = GetPaperStatus();
  char line[64];
  std::snprintf(line, sizeof line, "CScanner::CanPaperBeLoaded() PS = 0x%X", static_cast<unsigned>(s));
  Log_Msg(line, true);
  // Unlike IsMediaInScanner, this list leaves out kBasicCalibrating: paper may be inside then, but
  // it cannot be loaded.
  return OneOf(s, {kEjected, kInserted, kUnknown, kLoading, kMoving, kPositioning, kEjecting,
                   kScanning, kReady, kReadyButMoved});
}

int CScanner::IsExtendedThicknessEnabled() {
  unsigned char status[kStatusLength];
  int got = 0;
  m_ErrorNo = ReadStatus(status, kStatusLength, got);
  // The simulated value is returned as it is and may be something other than 1, so callers compare
  // with 0. The status is read first so that m_ErrorNo is current either way.
  if (SimExtThickness != 0) return SimExtThickness;
  return (status[kFlagsByte] & kExtThickness) != 0 ? 1 : 0;
}

int CScanner::IgnorPaperError(int& code) {
  GetRealError(code);
  const int high = code & 0xFF00;
  // Only the code is cleared, and the returned group still tells that it was a paper error: if
  // 0x3A82 remains after GetRealError, code becomes 0 and the result is 0x3A00.
  if (high == 0x3A00) code = 0;
  return high;
}

bool CScanner::IsMediaLoaded(unsigned maxInch, bool* ready, unsigned char mask, unsigned char& kind) {
  constexpr int kLength = 100;
  kind = 0;
  unsigned char status[kLength];
  int got = 0;
  m_ErrorNo = ReadStatus(status, kLength, got);
  // The sensor words lie beyond the short status, so anything less than the full 100 bytes is
  // refused.
  if (m_ErrorNo != 0 || got < kLength) return false;
  const bool ext = (status[kFlagsByte] & kExtThickness) != 0 || SimExtThickness != 0;
  const int s = status[kMediaByte];
  // Here ready is input as well as output: true on entry asks only for the ready state. The answer
  // then comes back through the pointer, and the result is false whatever it says.
  if (ready != nullptr && *ready) {
    *ready = IsReady(s);
    return false;
  }
  // Without valid sensor data only the paper status decides. Kind stays 0, and the mask and the
  // length limit are not applied.
  if (status[kValidLengthByte] < 97) return s == kReady;
  const unsigned char* p = status + nsTAVI::kStatusPaperSensors;
  const std::int64_t p0 = Be32(p), p1 = Be32(p + 4), p2 = Be32(p + 8), p3 = Be32(p + 12);
  if (status[nsTAVI::kStatusLoadPosition] != 0) {
    // Kind is a single bit, 1, 2, 4 or 8, so that a mask can accept several kinds at once. It is
    // set before the checks below and can be nonzero even when the result is false.
    kind = ext ? 2 : 1;
    if (p0 != 0) return false;
  } else {
    kind = ext ? 8 : 4;
  }
  // Division by 1200 drops the remainder: a difference of 14400 gives 12, and so does 15599. The
  // unsigned cast turns a negative difference into a huge number, so sensors in the wrong order
  // fail the length test.
  const auto length = static_cast<std::uint32_t>(p2 - p1) / 1200u;
  const auto room = static_cast<std::uint32_t>(p3 - p0) / 1200u;
  if (length > std::min<std::uint32_t>(room, maxInch) || (kind & mask) == 0) return false;
  return s == kReady;
}

int CScanner::GetCalibrationError() {
  unsigned char status[kStatusLength];
  int got = 0;
  m_ErrorNo = ReadStatus(status, kStatusLength, got);
  if (m_ErrorNo == 0x3A81) m_ErrorNo = 0;
  // The error bits count only when flag bit 0, the busy flag, is clear and bit 2 is set.
  if ((status[kFlagsByte] & 1) == 0 && (status[kFlagsByte] & 4) != 0) {
    for (int bit = 0; bit < 4; ++bit) {
      // A later bit overwrites an earlier one, so the highest wins: bits 0 and 2 together give
      // 0x91F3. The stitch errors below override these in the same way.
      if (status[kCalibrationErrors7] >> bit & 1) m_ErrorNo = 0x91F1 + bit;
    }
    const int byte8 = status[kCalibrationErrors8];
    if (byte8 & 1) m_ErrorNo = 0x9121;
    if (byte8 & 2) m_ErrorNo = 0x9122;
    if (byte8 & 4) return m_ErrorNo = 0x9123;
  }
  return m_ErrorNo;
}

int CScanner::GetTimeSinceScannerBoot(int& seconds) {
  unsigned char status[kStatusLength];
  int got = 0;
  m_ErrorNo = ReadStatus(status, kStatusLength, got);
  seconds = Be32(status + kBootTimeByte);
  return m_ErrorNo;
}

int CScanner::GetTimeSinceScannerAdjust(int& seconds) {
  unsigned char status[kStatusLength];
  int got = 0;
  // Going through GetScannerStatus means a scanner locked by calibration gives no error here,
  // whereas Tobrin_TimeSinceLastAdjustment leaves that error in m_ErrorNo.
  GetScannerStatus(status, got, kStatusLength);
  seconds = Be32(status + kAdjustTimeByte);
  return m_ErrorNo;
}

int CScanner::Tobrin_TimeSinceLastAdjustment() {
  unsigned char status[kStatusLength];
  int got = 0;
  m_ErrorNo = ReadStatus(status, kStatusLength, got);
  // The time itself is the return value, so an error can only be seen in m_ErrorNo.
  return Be32(status + kAdjustTimeByte);
}

int CScanner::GetRemainingWarmUpTime(int* seconds) {
  *seconds = 0;
  unsigned char status[kStatusLength];
  int got = 0;
  m_ErrorNo = ReadStatus(status, kStatusLength, got);
  if (m_ErrorNo == 0 && got == kStatusLength) {
    // For this scanner no time is taken from the status: mode 3 is reported as 65535 and every
    // other mode as 0.
    if (IsHarlo()) {
      *seconds = status[0] == 3 ? 65535 : 0;
    } else {
      *seconds = Be32(status + kWarmUpByte);
    }
  } else {
    GetRealError(m_ErrorNo);
  }
  return m_ErrorNo;
}

int CScanner::Get_AutoGuide_SensorStatus(bool& a, bool& b, bool& c) {
  unsigned char status[32];
  int got = 0;
  GetScannerStatus(status, got, sizeof status);
  // If nothing was received the three flags keep the caller's values, so they should be set before
  // the call.
  if (got > 0) {
    a = (status[31] & 1) != 0;
    b = (status[31] & 2) != 0;
    c = (status[27] & 0x80) != 0;
  }
  return m_ErrorNo;
}

bool CScanner::ScannerWasInSafeMode() {
  unsigned char status[40];
  int got = 0;
  m_ErrorNo = ReadStatus(status, sizeof status, got);
  // This is more than a query, because a match reboots the scanner. All the length checks must
  // come first: the buffer is cleared before the read, so a byte 38 that was never sent would also
  // be 0 and cause a reboot.
  if (m_ErrorNo == 0 && got > 38 && status[kValidLengthByte] >= 39 && status[38] == 0) {
    m_Diagnostics.ColdReboot();
    return true;
  }
  return false;
}

bool CScanner::IsScannerInSelfTestMode(int handle) {
  unsigned char mode = 0;
  int got = 0;
  // The read uses the handle passed in and not the object's own. Mode starts at 0, so a read that
  // delivers nothing answers false.
  m_ErrorNo = scanRead(handle, &mode, 1, nsTAVI::kDataStatus, 0, &got);
  return mode == 7;
}

// ---- Paper waits and moves ----

int CScanner::PaperReady(int seconds, bool bNoPaperOk) {
  if (ShortCircuitPaper()) return 0;
  const std::int64_t start = m_clock.NowMs();
  unsigned char status[kStatusLength];
  int got = 0;
  int s = 0;
  do {
    m_ErrorNo = ReadStatus(status, kStatusLength, got);
    s = status[kMediaByte];
    // Missing paper is accepted on the word of the member flag or of the argument. The member flag
    // is good for one such exit and is cleared here.
    if ((m_bNoPaperAllowed || bNoPaperOk) &&
        (OneOf(s, {kNotPresent, kJammed, kLidOpen}) ||
         (s == kUnknown && GetSoftwareScannerFamily() == 4))) {
      m_bNoPaperAllowed = false;
      Log_Msg("CScanner::G5_PaperReady no paper", true);
      return 0;
    }
    if (s == kUnknown) {
      // The move must be told not to wait, since a waiting move calls PaperReady again. It also
      // replaces m_ErrorNo, so a failed move ends the loop.
      MovePaperToStart(true);
      Pause(1000);
    } else if (!IsReady(s)) {
      Pause(200);
    }
    if ((status[kFlagsByte] & kExtThickness) != 0 && (s == kNotPresent || s == kUnknown)) return 0;
    // Whole seconds are compared with "greater than", so a limit of 90 runs out once 91 seconds
    // have passed.
    if ((m_clock.NowMs() - start) / 1000 > seconds) {
      Log_Msg("CScanner::G5_PaperReady timeout", true);
      return PaperWaitTimeout();
    }
  } while (!IsReady(s) && s != kEjected && m_ErrorNo == 0);
  // The loop also ends on an ejected sheet, so a result of 0 does not by itself mean that the
  // paper is ready.
  GetRealError(m_ErrorNo);
  char line[160];
  std::snprintf(line, sizeof line,
                "CScanner::G5_PaperReady: iReceived=%d, buffer[1]=0x%X, m_ErrorNo=0x%X, Original position=%d",
                got, static_cast<unsigned>(s), static_cast<unsigned>(m_ErrorNo),
                Be32(status + kPositionByte));
  Log_Msg(line, true);
  return m_ErrorNo;
}

int CScanner::G5_PaperSteady(int seconds) {
  const std::int64_t start = m_clock.NowMs();
  unsigned char status[kStatusLength];
  int got = 0;
  for (;;) {
    m_ErrorNo = ReadStatus(status, kStatusLength, got);
    const int s = status[kMediaByte];
    if (!OneOf(s, {kNotPresent, kReady, kReadyButMoved})) Pause(200);
    if ((status[kFlagsByte] & kExtThickness) != 0 && (s == kNotPresent || s == kUnknown)) return 0;
    // The time is checked before success, so a steady state first seen after the limit is still a
    // timeout. A failed read does not end the loop, as it does in PaperReady; it is repeated until
    // time runs out.
    if ((m_clock.NowMs() - start) / 1000 > seconds) break;
    if (OneOf(s, {kNotPresent, kUnknown, kReady, kReadyButMoved}) && m_ErrorNo == 0) return 0;
    // A failed read does not pause by itself: the wait above keeps the poll paced.
    if (m_ErrorNo != 0 && OneOf(s, {kNotPresent})) Pause(200);
  }
  return PaperWaitTimeout();
}

int CScanner::PaperAtEnd(int seconds) {
  const std::int64_t start = m_clock.NowMs();
  unsigned char status[kStatusLength];
  int got = 0;
  int s = 0;
  for (;;) {
    m_ErrorNo = ReadStatus(status, kStatusLength, got);
    s = status[kMediaByte];
    if (!IsReady(s)) Pause(200);
    if ((status[kFlagsByte] & kExtThickness) != 0 && (s == kNotPresent || s == kUnknown)) return 0;
    if ((m_clock.NowMs() - start) / 1000 > seconds) return PaperWaitTimeout();
    // An ejected sheet is at its end. For the listed families a sheet that is ready but moved
    // counts too, and with short-circuited paper so does an inserted one. An error also stops the
    // wait.
    if (m_ErrorNo != 0 || s == kEjected || (s == kInserted && ShortCircuitPaper()) ||
        (s == kReadyButMoved &&
         OneOf(GetSoftwareScannerFamily(), {15, 16, 24, 25, 26, 33, 34, 35}))) {
      break;
    }
    // A ready sheet that is not at its end pauses too, so the poll stays paced.
    if (IsReady(s)) Pause(200);
  }
  Log_Msg_Hex("PaperAtEnd:: buffer[1]==", s);
  return m_ErrorNo;
}

int CScanner::Tobrin_PaperReady() {
  const std::int64_t start = m_clock.NowMs();
  unsigned char status[kStatusLength];
  int got = 0;
  for (;;) {
    m_ErrorNo = ReadStatus(status, kStatusLength, got);
    const int s = status[kMediaByte];
    if (!IsReady(s)) {
      Pause(200);
      if ((status[kFlagsByte] & kExtThickness) != 0 && (s == kNotPresent || s == kUnknown)) break;
    } else if (m_ErrorNo == 0) {
      break;
    } else {
      Pause(200);
    }
    // Cancel and the time limit leave the loop just as success does, and the result is 0 in each
    // case. A caller that needs to know more has to ask for the status.
    if (CCancel::IsCancelRequested() || m_clock.NowMs() - start > kUnboundedWaitLimitMs) break;
  }
  return 0;
}

int CScanner::LoadPaper() {
  if (ShortCircuitPaper()) return 0;
  // This move already waits for the paper through PaperReady; the unit is asked only afterwards
  // whether it is ready.
  if (MovePaperToStart(false) != 0) {
    GetRealError(m_ErrorNo);
    return m_ErrorNo;
  }
  const std::int64_t start = m_clock.NowMs();
  m_ErrorNo = TestUnitReady();
  GetRealError(m_ErrorNo);
  // The scanner says it is becoming ready: ask again, paced and within a limit.
  while (m_ErrorNo == 0x3A82) {
    if (CCancel::IsCancelRequested()) {
      CCancel::SetCancelled();
      return m_ErrorNo = MapOrmTestErrorIDToOrmResult(120);
    }
    // At the limit the code is still 0x3A82, so the caller can tell "still becoming ready" from
    // other errors.
    if (m_clock.NowMs() - start > kUnboundedWaitLimitMs) return m_ErrorNo;
    Pause(200);
    m_ErrorNo = TestUnitReady();
    GetRealError(m_ErrorNo);
  }
  return m_ErrorNo;
}

int CScanner::LoadPaperIfNeeded() {
  // A sheet that is ready but moved is left where it is, since IsReady accepts it.
  return IsReady(GetPaperStatus()) ? 0 : LoadPaper();
}

int CScanner::MovePaperToStart(bool bNoWait) {
  if (ShortCircuitPaper()) return 0;
  unsigned char status[32];
  // Paper already under way gets up to 20 rounds of 500 ms, about 10 seconds, to settle before a
  // new move is ordered. With bNoWait there is a single round.
  for (int round = 0; round < 20; ++round) {
    int got = 0;
    m_ErrorNo = ReadStatus(status, sizeof status, got);
    const int s = status[kMediaByte];
    if (m_ErrorNo == 0 && got == 32 && s == kReady) {
      // A ready sheet at position 0 is already at the start, so no order is sent; at any other
      // position it is moved.
      if (Be32(status + kPositionByte) == 0) return m_ErrorNo;
      break;
    }
    if ((s == kLoading || s == kMoving) && !bNoWait) {
      Pause(500);
      continue;
    }
    break;
  }
  // With bNoWait the method returns as soon as the order is given. PaperReady depends on this when
  // it calls from inside its own loop.
  if (ObjectPosition(1, 0) != 0 || bNoWait) return m_ErrorNo;
  return PaperReady(90, false);
}

int CScanner::MovePaperToEnd() {
  if (ObjectPosition(0, 0) != 0) return m_ErrorNo;
  return PaperReady(90, false);
}

int CScanner::MovePaperToWindow() {
  // With extended thickness, real or simulated, no move is made and 0 is returned.
  if (IsExtendedThicknessEnabled() != 0) return 0;
  if (ObjectPosition(2, 0) != 0) {
    GetRealError(m_ErrorNo);
    return m_ErrorNo;
  }
  return PaperReady(90, false);
}

int CScanner::MovePaperRelative(int distance) {
  // The cast keeps the bits of a negative distance: -1 is passed on as 0xFFFFFFFF. The method does
  // not wait for the move to finish.
  if (ObjectPosition(3, static_cast<unsigned>(distance)) != 0) GetRealError(m_ErrorNo);
  return m_ErrorNo;
}

int CScanner::MovePaperAbsolute(int position) {
  if (Uses_FLASH_2()) {
    // These scanners get a reset of the scan system and half a second of rest before the move is
    // ordered.
    ResetScanSystem();
    Pause(500);
  }
  if (ObjectPosition(2, static_cast<unsigned>(position)) != 0) GetRealError(m_ErrorNo);
  return m_ErrorNo;
}

// Ejecting shares function 0 with the move to the end; only the special position value tells front
// from back. Neither call waits.
int CScanner::EjectPaperFront() { return ObjectPosition(0, 0xFFFFFE); }
int CScanner::EjectPaperBack() { return ObjectPosition(0, 0xFFFFFF); }

int CScanner::PaperForward(bool on) {
  if (Is_oTarn()) {
    if (on) {
      TerminalText("go forward", 10);
    } else {
      TerminalText("go stop", 7);
    }
    Pause(100);
    return m_ErrorNo;
  }
  m_ErrorNo = m_Ghost.SetKey(4, on);
  return m_ErrorNo;
}

int CScanner::PaperBackward(bool on) {
  if (Is_oTarn()) {
    // Both texts are 7 letters long, which is why one length serves for either.
    TerminalText(on ? "go back" : "go stop", 7);
    Pause(100);
    return m_ErrorNo;
  }
  m_ErrorNo = m_Ghost.SetKey(2, on);
  return m_ErrorNo;
}

int CScanner::EnablePaperMove(bool on) {
  if (GetGeneration() < 7) {
    // Older generations are handled only in mode 6, by entering the motor test and leaving it
    // again, with pauses between the steps. The argument plays no part on this path; from
    // generation 7 on it decides whether the paper is reloaded.
    if (GetScannerMode() != 6) return 0;
    m_Diagnostics.ExitTest();
    Pause(100);
    m_ErrorNo = m_Diagnostics.EnterMotorTest(true);
    Pause(100);
    m_Diagnostics.ExitTest();
    Pause(100);
    return m_ErrorNo;
  }
  return ResumeNormalOperation(on);
}

int CScanner::ResumeNormalOperation(bool bReload) {
  m_ErrorNo = m_ScannerInterface.ScanSend(nullptr, 0, nsTAVI::kDataStop, 3);
  Pause(100);
  if (bReload) {
    // The flag lets the waits below accept a scanner without paper. It is cleared again afterwards
    // because PaperReady clears it only when it leaves for that reason.
    m_bNoPaperAllowed = true;
    LoadPaper();
    PaperReady(90, false);
    m_bNoPaperAllowed = false;
  }
  return m_ErrorNo;
}

// Enabling changes method 0 to 2 and disabling changes 2 to 0, so each undoes the other and any
// third method survives both.
int CScanner::EnableAutoload() { return SwitchLoadMethod(m_ScannerInterface, 0, 0x02); }

int CScanner::DisableAutoload() { return SwitchLoadMethod(m_ScannerInterface, 2, 0x00); }

int CScanner::G5_ExtendedPaperHandling(bool on) {
  // Scanners of generation 9 and up, CIS scanners and those without fast load are sent nothing,
  // and the result is 0.
  if (GetGeneration() >= 9 || IsCISScanner() || !UseFastLoad()) return 0;
  const unsigned char value = on ? 1 : 0;
  m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(&value, kMode, nsTAVI::kBufferPaperHandling, 0, 1);
  return m_ErrorNo;
}

int CScanner::UseSensorlessScanning(bool on) {
  const unsigned char value = on ? 1 : 0;
  m_ErrorNo = m_ScannerInterface.ScanSend(&value, 1, nsTAVI::kDataPanel, 6);
  return m_ErrorNo;
}

// ---- Wake-up, reboot waits, lamp and power ----

int CScanner::WakeScanner() {
  const std::int64_t start = m_clock.NowMs();
  while (m_clock.NowMs() - start < 10'000) {
    const int mode = GetScannerMode();
    // Only mode 10 keeps the loop going, with TestUnitReady sent in each round. After ten seconds
    // the result is the last error, which is 0 at that point, even if the mode is still 10.
    if (mode != 10 || m_ErrorNo != 0) return m_ErrorNo;
    m_ErrorNo = TestUnitReady();
    if (m_ErrorNo != 0) return m_ErrorNo;
    Pause(100);
  }
  return m_ErrorNo;
}

int CScanner::Tobrin_WaitForModeReady() {
  const std::int64_t start = m_clock.NowMs();
  unsigned char status[kStatusLength];
  int got = 0;
  for (;;) {
    m_ErrorNo = ReadStatus(status, kStatusLength, got);
    // Modes 4, 5 and 6 end the wait, and so does any read error, with no retry.
    if (m_ErrorNo != 0 || OneOf(status[0], {4, 5, 6})) return m_ErrorNo;
    if (CCancel::IsCancelRequested()) {
      CCancel::SetCancelled();
      return m_ErrorNo = MapOrmTestErrorIDToOrmResult(120);
    }
    if (m_clock.NowMs() - start > kUnboundedWaitLimitMs) return m_ErrorNo = NotMovedInTime();
    Pause(200);
  }
}

int CScanner::WaitForModeReadyAfterReboot(int seconds) {
  Log_Msg("CScanner::WaitForModeReadyAfterReboot", true);
  unsigned char status[kStatusLength];
  int got = 0;
  for (int round = 0; round < seconds * 5; ++round) {
    m_ErrorNo = ReadStatus(status, kStatusLength, got);
    // A scanner locked by its calibration is alive, so this one error is cleared and the polling
    // goes on. Five rounds of 200 ms make up each second asked for.
    if (m_ErrorNo == kLockFailed) m_ErrorNo = 0;
    if (m_ErrorNo != 0) return m_ErrorNo;
    if (OneOf(status[0], {4, 5, 6})) break;
    Pause(200);
  }
  return m_ErrorNo;
}

int CScanner::WaitForScannerReadyAfterReboot(int seconds, bool bSkipSafeModeCheck) {
  // A zero or negative time returns success without asking the scanner at all.
  if (seconds * 2 < 1) return 0;
  for (int round = 0; round < seconds * 2; ++round) {
    if (CCancel::IsCancelRequested()) {
      CCancel::SetCancelled();
      return MapOrmTestErrorIDToOrmResult(120);
    }
    const int mode = GetScannerMode();
    // A rebooting scanner is not reachable for a while; one given up as silent stays so.
    if (GivenUp(m_ErrorNo)) return m_ErrorNo;
    if (mode >= 3 && mode <= 6 && m_ErrorNo == 0) {
      // The safe-mode check may itself reboot the scanner. In that case the wait goes on after two
      // seconds, and the scanner has to come ready again within the rounds that are left.
      if (bSkipSafeModeCheck || !ScannerWasInSafeMode()) return 0;
      Pause(2000);
    } else {
      Pause(500);
    }
  }
  // Out of rounds: a scanner that answered but never came ready is not ready.
  return m_ErrorNo != 0 ? m_ErrorNo : MapOrmTestErrorIDToOrmResult(1012);
}

// A fixed wait of one minute that does not ask the scanner anything.
void CScanner::WaitForNormalScanner() { Pause(60'000); }

int CScanner::SetLampOn() { return m_ErrorNo = m_ScannerInterface.ScanSend(nullptr, 0, 0xFD, 0x31); }
int CScanner::SetLampOff() { return m_ErrorNo = m_ScannerInterface.ScanSend(nullptr, 0, 0xFD, 0x32); }

int CScanner::GetLampOnOff(int) {
  unsigned char value = 0;
  int got = 0;
  return m_ScannerInterface.ScanRead(&value, 1, 0xFD, 0x1E, got);
}

void CScanner::LampOn() {
  // Either window bit keeps the lamp text from being sent.
  if (m_bWindowBit5 || m_bWindowBit6) return;
  TerminalText("lamp on", 7);
  Pause(100);
}

int CScanner::PoverUp() {
  const unsigned char on = 1;
  return m_ErrorNo = m_ScannerInterface.ScanSend(&on, 1, nsTAVI::kDataPower, 3);
}

int CScanner::PoverDown() {
  const unsigned char off = 0;
  return m_ErrorNo = m_ScannerInterface.ScanSend(&off, 1, nsTAVI::kDataPower, 3);
}

bool CScanner::IsPoverUp() {
  // The value starts at 1, so a read that delivers nothing is reported as powered up; m_ErrorNo
  // tells the difference.
  unsigned char value = 1;
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(&value, 1, nsTAVI::kDataPower, 3, got);
  return (value & 1) != 0;
}

int CScanner::ResetLampOnHoure() {
  const unsigned char reset = 4;
  return m_ErrorNo = m_ScannerInterface.ScanWriteBuffer(&reset, kMode, 0xF1, 0, 1);
}

int CScanner::GetLampLightOn_Seconds(int& seconds) {
  unsigned char statistics[256] = {};
  int got = 0;
  m_ErrorNo = m_ScannerInterface.ScanRead(statistics, sizeof statistics, nsTAVI::kDataStatistics, 0, got);
  // The block is zeroed before the read, so if no data arrive the result is 0 seconds, with the
  // error in the return value.
  seconds = Be32(statistics + offsetof(SCANNER_STATISTICS, TotalLightTime));
  return m_ErrorNo;
}
