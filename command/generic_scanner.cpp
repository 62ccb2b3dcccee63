/*
 * Turns scanner operations into typed SENDs, READs and buffer transfers on one handle and mostly
 * hands back their result codes, 0 being success. Settings gather in the window record, the gamma
 * tables and the black-and-white point; ApplyAllScanParms sends them, and
 * ApplySetWindowAndStartScan then starts the scan. In batch mode, IncrementScanCount moves
 * m_batchState from 1 to 2 once the scanner has taken the batch bit, and in state 2 those settings
 * are no longer sent. Status reads and motor reservations go through CScannerSharedState, and the
 * waits poll the media status until a movement ends, time runs out or a stop is requested.
 */
#include "command/generic_scanner.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "access/scan_api.h"
#include "command/scanner_result_codes.h"
#include "command/scanner_shared_state.h"

namespace nsTAVI {

namespace {

constexpr std::uint16_t kQualifierStop = 1;
constexpr std::uint16_t kQualifierPowerDown = 3;
constexpr std::uint16_t kQualifierConditionalSleep = 6;
// A qualifier counts only together with its data type, so this 3 and the one of
// kQualifierPowerDown do not clash.
constexpr std::uint16_t kQualifierCustomStitch = 3;
constexpr std::uint16_t kQualifierLedOn = 7;
constexpr std::uint16_t kQualifierLedOff = 8;
constexpr std::uint16_t kQualifierSpeedControl = 0x0A;
constexpr std::uint16_t kQualifierMotorText = 0x10;
constexpr std::uint16_t kQualifierBWPoint = 2;
constexpr std::uint16_t kQualifierStitchLimits = 1;
constexpr std::uint16_t kQualifierBytesPerCamera = 2;

constexpr int kPositionUnload = 0;
constexpr int kPositionLoad = 1;
constexpr int kPositionMove = 2;
constexpr int kPositionReady = 4;
constexpr int kEjectForward = 0xFFFFFF;
constexpr int kEjectBack = 0xFFFFFE;

constexpr int kMoveUnitsPerInch = 1200;
constexpr int kReadyLedBit = 0x4000;
constexpr std::int64_t kPollMs = 10;
constexpr std::int64_t kSettleMs = 100;
// The three gamma tables travel in one SEND, whose length field holds 16 bits.
constexpr int kMaxGammaEntries = 0xFFFF / 3;
constexpr std::size_t kMaxTaggedText = 0xFFFE;  // its length, with the zero, fits 16 bits
constexpr const char* kBatchModeFailure = "Failed to set Batch mode";
constexpr const char* kStopMotorText = "go stop";

// Black-and-white point scale: the scanner's 0-214 range onto 0-255.
constexpr double kBWScale = 1.191588785046729;

// Least significant byte first, unlike the big-endian values in the buffers: 12 becomes 0C 00 00
// 00. The unsigned copy gives negative values well-defined shifts.
void PutLe32(std::uint8_t* p, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A gamma table size from the scanner: one SEND must carry three of them.
int GammaEntries(int n) {
  // At most 21845 entries per channel, as 3 * 21845 = 65535. Zero passes, and SetGammaCurve
  // replaces it with a size of its own.
  if (n < 0 || n > kMaxGammaEntries) throw std::length_error("gamma table size out of range");
  return n;
}

}  // namespace

// How one wait judges a media status.
struct CGenericScanner::WaitRule {
  bool (*endsAtOnce)(MediaStatusType);  // judged on the first read: nothing to wait for
  // Tested before moving, so a status that both predicates accept ends the wait with true.
  bool (*finished)(MediaStatusType);
  bool (*moving)(MediaStatusType);      // polled again after 10 ms
  bool otherFinishes;                   // any other status ends the wait with true
  bool failedReadResult;               // what a failed read ends the wait with
};

CGenericScanner::CGenericScanner(int handle, const std::string& name, QX::IClock& clock)
    : CBasicScanner(handle, name, true), m_clock(clock) {}

CGenericScanner::~CGenericScanner() = default;

// ---------------------------------------------------------------- primitives with codes

int CGenericScanner::ReadData(std::uint8_t* buffer, int length, std::uint8_t type,
                              std::uint16_t qualifier) {
  // The transferred count stops here and callers get the result code alone. GetImageData calls
  // Read directly because its caller needs the count.
  int count = 0;
  return Read(buffer, length, type, qualifier, count, true);
}

int CGenericScanner::SendData(const std::uint8_t* data, int length, std::uint8_t type,
                              std::uint16_t qualifier) {
  // The flat SEND takes a writable pointer but only reads it.
  return Send(const_cast<std::uint8_t*>(data), length, type, qualifier);
}

int CGenericScanner::ReadBufferAt(std::uint8_t* buffer, std::uint8_t id, std::uint32_t offset,
                                  std::uint32_t length) {
  return ReadBuffer(buffer, kBufferMode, id, offset, length);
}

int CGenericScanner::WriteBufferAt(const std::uint8_t* data, std::uint8_t id,
                                   std::uint32_t length) {
  return WriteBuffer(data, kBufferMode, id, 0, length);
}

// For commands whose meaning lies wholly in type and qualifier; the single zero byte is just the
// payload.
int CGenericScanner::SendOneZero(std::uint8_t type, std::uint16_t qualifier) {
  const std::uint8_t zero = 0;
  return SendData(&zero, 1, type, qualifier);
}

int CGenericScanner::GetBe32Buffer(std::uint8_t id, int& value) {
  std::uint8_t b[4] = {};
  const int r = ReadBufferAt(b, id, 0, sizeof b);
  // A failed read gives 0, which is also a valid value, so callers must look at the result code.
  value = r == 0 ? static_cast<std::int32_t>(QX::GetBe32(b)) : 0;
  return r;
}

int CGenericScanner::PutBe32Buffer(std::uint8_t id, std::uint32_t value) {
  std::uint8_t b[4];
  QX::PutBe32(b, value);
  return WriteBufferAt(b, id, sizeof b);
}

int CGenericScanner::CameraCount() {
  const int cameras = GetNumericalAttribute(kAttrNumberOfCameras);
  // The count sizes buffers and bounds loops below. At least one camera also keeps the number of
  // seams, cameras - 1, from going negative.
  if (cameras < 1 || cameras > kMaxCameras) throw std::length_error("camera count out of range");
  return cameras;
}

// ---------------------------------------------------------------- power and scanning

int CGenericScanner::StopScanning() { return SendOneZero(kDataStop, kQualifierStop); }
int CGenericScanner::PowerDown() { return SendOneZero(kDataPower, kQualifierPowerDown); }
int CGenericScanner::ConditionalSleep() {
  return SendOneZero(kDataPower, kQualifierConditionalSleep);
}

int CGenericScanner::GetImageData(std::uint8_t* buffer, int length, int& count) {
  return Read(buffer, length, kDataImage, 0, count, true);
}

// ---------------------------------------------------------------- status

int CGenericScanner::GetStatus(std::uint8_t* buffer, int length) {
  // The callback reads kStatusReadLength bytes into the image it is given, however few bytes this
  // caller asked for.
  return CScannerSharedState::Status(GetHandle(), m_clock, buffer, length,
                                     [this](std::uint8_t* image) {
                                       return ReadData(image, kStatusReadLength, kDataStatus, 0);
                                     });
}

int CGenericScanner::GetStatus(SCANNER_STATUS& status) {
  std::uint8_t wire[sizeof(SCANNER_STATUS)];
  const int r = GetStatus(wire, sizeof wire);
  if (r == 0) {
    status = StatusFromWire(wire);
  } else {
    std::memcpy(&status, wire, sizeof status);
  }
  return r;
}

int CGenericScanner::GetByteInStatusField(int index, std::uint8_t& value) {
  // Only the bytes up to and including the field are requested: index 5 asks for 6 bytes. An index
  // outside the image throws instead of returning a code.
  if (index < 0 || index >= kStatusImageSize) throw std::out_of_range("status field index");
  std::uint8_t image[kStatusImageSize];
  const int r = GetStatus(image, index + 1);
  value = r == 0 ? image[index] : 0;
  return r;
}

int CGenericScanner::GetDwordInStatusField(int index, std::uint32_t& value) {
  if (index < 0 || index + 5 > kStatusImageSize) throw std::out_of_range("status field index");
  std::uint8_t image[kStatusImageSize];
  const int r = GetStatus(image, index + 5);
  value = r == 0 ? QX::GetBe32(image + index) : 0;
  return r;
}

int CGenericScanner::GetMediaStatus(MediaStatusType& status) {
  std::uint8_t b = 0;
  const int r = GetByteInStatusField(kStatusMedia, b);
  // A failed read leaves the caller's status as it was, which is why the callers below start from
  // kMediaNone.
  if (r == 0) status = b;
  return r;
}

int CGenericScanner::GetCurrentLoadPosition() {
  std::uint8_t b = 0;
  // A position is one byte, 0 to 255, so -1 can only mean that the read failed.
  return GetByteInStatusField(kStatusLoadPosition, b) == 0 ? b : -1;
}

int CGenericScanner::IsPaperGuideInExtThicknessPosition(bool& extended) {
  std::uint8_t b = 0;
  const int r = GetByteInStatusField(kStatusAdjustmentStatus, b);
  extended = r == 0 && (b & kPaperGuideExtThicknessBit) != 0;
  return r;
}

int CGenericScanner::GetAdjustmentStatus(std::uint8_t& value) {
  return GetByteInStatusField(kStatusAdjustmentStatus, value);
}
int CGenericScanner::GetAdjustmentErrors(std::uint8_t& value) {
  return GetByteInStatusField(kStatusAdjustmentErrors, value);
}
int CGenericScanner::GetStitchErrors(std::uint8_t& value) {
  return GetByteInStatusField(kStatusStitchErrors, value);
}

std::vector<int> CGenericScanner::GetPaperSensorInfo() {
  std::uint8_t image[kStatusImageSize];
  // A failure is reported as four zeros, not as an error code.
  if (GetStatus(image, kStatusImageSize) != 0) return std::vector<int>(4, 0);
  return PaperSensorsFromStatus(image);
}

bool CGenericScanner::IsOriginalPresent() {
  MediaStatusType s = kMediaNone;
  // A failed read counts as no original.
  return GetMediaStatus(s) == 0 && s != kMediaNone;
}

bool CGenericScanner::IsLoading() {
  MediaStatusType s = kMediaNone;
  return GetMediaStatus(s) == 0 && (s == kMediaInserted || s == kMediaEjecting);
}

bool CGenericScanner::IsEjecting() {
  MediaStatusType s = kMediaNone;
  return GetMediaStatus(s) == 0 && s == kMediaEjecting;
}

bool CGenericScanner::IsReadyToEjectOrLoad() {
  MediaStatusType s = kMediaNone;
  // A failed read answers "not ready", so PositionWhenReady sends no movement on an unknown state.
  if (GetMediaStatus(s) != 0) return false;
  switch (s) {
    case kMediaNone:
    case kMediaNotReady:
    case kMediaInserted:
    case kMediaLoading:
    case kMediaPositioning:
    case kMediaEjecting:
      return false;
    // Ready is the answer for whatever is not listed above, so a newly added media status counts
    // as ready until it gets a case here.
    default:
      return true;
  }
}

int CGenericScanner::GetStatistics(SCANNER_STATISTICS& statistics) {
  // Zeroed because the conversion below runs even after a failed read and overwrites the caller's
  // record in either case.
  std::uint8_t wire[sizeof(SCANNER_STATISTICS)] = {};
  const int r = ReadData(wire, sizeof wire, kDataStatistics, 0);
  statistics = StatisticsFromWire(wire);
  return r;
}

// The scanner reports one big-endian 16-bit count per camera and the line is their sum: three
// cameras of 7200 bytes give 21600. After a failed read the sum is 0.
int CGenericScanner::GetBytesPerLine(int& bytes) {
  const int cameras = CameraCount();
  std::vector<std::uint8_t> counts(2 * static_cast<std::size_t>(cameras));
  const int r = ReadData(counts.data(), 2 * cameras, kDataLineInfo, kQualifierBytesPerCamera);
  bytes = 0;
  if (r == 0) {
    for (int i = 0; i < cameras; ++i) bytes += QX::GetBe16(&counts[2 * i]);
  }
  return r;
}

int CGenericScanner::GetStitchLimits(int& minimum, int& maximum) {
  std::uint8_t b[8] = {};
  const int r = ReadData(b, sizeof b, kDataLineInfo, kQualifierStitchLimits);
  // Both limits keep the caller's values when the read fails.
  if (r == 0) {
    minimum = static_cast<std::int32_t>(QX::GetBe32(b));
    maximum = static_cast<std::int32_t>(QX::GetBe32(b + 4));
  }
  return r;
}

// ---------------------------------------------------------------- batch mode and registers

int CGenericScanner::SetBatchMode(bool on) {
  // A scanner without fast batch mode reports success and m_batchState stays as it is, so its
  // settings go out for each scan.
  if (GetNumericalAttribute(kAttrFastBatchMode) == 0) return 0;
  if (on) {
    // Switching on only arms the mode. The register is left alone until IncrementScanCount, so the
    // first scan still sends its settings.
    m_batchState = 1;
    return 0;
  }
  std::uint8_t reg[4] = {};
  if (const int r = ReadData(reg, sizeof reg, kDataBatchRegister, 0); r != 0) return r;
  // Cleared before the SEND, so settings are sent again even if that SEND fails. If the read above
  // fails, the state does not change.
  m_batchState = 0;
  // Only bit 0 belongs to batch mode; the register was read first so that its other bits go back
  // unchanged.
  reg[0] &= ~1u;
  return SendData(reg, sizeof reg, kDataBatchRegister, 0);
}

int CGenericScanner::IncrementScanCount() {
  ++m_scanCount;
  // State 0 means batch mode is off and state 2 that the bit is already set; only state 1 has work
  // to do.
  if (m_batchState != 1) return 0;
  std::uint8_t reg[4] = {};
  // Throws a plain const char*, so a handler for std::exception does not catch it. The scan has
  // been counted by then.
  if (ReadData(reg, sizeof reg, kDataBatchRegister, 0) != 0) throw kBatchModeFailure;
  reg[0] |= 1u;
  const int r = SendData(reg, sizeof reg, kDataBatchRegister, 0);
  // Only a scanner that took the batch bit keeps the first scan's settings; after a failed
  // SEND the next scans still send theirs, and the next count tries again.
  if (r == 0) m_batchState = 2;
  return r;
}

int CGenericScanner::GetResolutionFunction(int& function) {
  function = 0;
  // Without lens correction the function reads as 0 and the result is success.
  if (GetNumericalAttribute(kAttrLensCorrection) == 0) return 0;
  std::uint8_t reg[4] = {};
  const int r = ReadData(reg, sizeof reg, kDataResolutionFunction, 0);
  if (r == 0) function = reg[0] & 1;
  return r;
}

int CGenericScanner::SetResolutionFunction(int function) {
  if (GetNumericalAttribute(kAttrLensCorrection) == 0) return 0;
  std::uint8_t reg[4] = {};
  if (const int r = ReadData(reg, sizeof reg, kDataResolutionFunction, 0); r != 0) return r;
  const std::uint8_t before = reg[0];
  reg[0] = function != 0 ? (before | 1u) : (before & ~1u);
  // When bit 0 already has the wanted value, the SEND is spared.
  if (reg[0] == before) return 0;
  return SendData(reg, sizeof reg, kDataResolutionFunction, 0);
}

int CGenericScanner::SetQualityLevel(bool high) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(high ? 1 : 0), 0, 0, 0};
  return SendData(b, sizeof b, kDataQualityLevel, 0);
}

int CGenericScanner::HighQualitySet(bool& high) {
  std::uint8_t b[4] = {};
  const int r = ReadData(b, sizeof b, kDataQualityLevel, 0);
  // False after a failed read too, so the result code decides whether the answer counts.
  high = r == 0 && b[0] != 0;
  return r;
}

int CGenericScanner::SetReadyLED(bool on) {
  if ((GetNumericalAttribute(kAttrDisplayLedMask) & kReadyLedBit) == 0) return 0;
  // The bit of kReadyLedBit, 0x4000, as a big-endian 32-bit mask. On and off send the same mask
  // and differ in the qualifier.
  const std::uint8_t b[4] = {0x00, 0x00, 0x40, 0x00};
  return SendData(b, sizeof b, kDataPanel, on ? kQualifierLedOn : kQualifierLedOff);
}

int CGenericScanner::GetSpeedControl(std::uint8_t& value) {
  // Read into a local first, so a failed read leaves the caller's value alone.
  std::uint8_t b = 0;
  const int r = ReadData(&b, 1, kDataPanel, kQualifierSpeedControl);
  if (r == 0) value = b;
  return r;
}

int CGenericScanner::SetSpeedControl(std::uint8_t value) {
  return SendData(&value, 1, kDataPanel, kQualifierSpeedControl);
}

int CGenericScanner::SetCustomStitchOffsets(bool a, bool b) {
  const std::uint8_t d[2] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
  return SendData(d, sizeof d, kDataCustomStitch, kQualifierCustomStitch);
}

int CGenericScanner::GetCustomStitchOffsets(bool& a, bool& b) {
  std::uint8_t d[2] = {};
  const int r = ReadData(d, sizeof d, kDataCustomStitch, kQualifierCustomStitch);
  if (r == 0) {
    a = d[0] != 0;
    b = d[1] != 0;
  }
  return r;
}

int CGenericScanner::MoveOriginal(const std::string& text) {
  // The reserved flag outlives the call: the first text reserves the unit and later ones reuse the
  // reservation. It also stays when a SEND fails, until a "go stop" gets through.
  return CScannerSharedState::WithMotorReservation(GetHandle(), [&](bool& reserved) {
    if (!reserved) {
      if (const int r = ReserveUnit(); r != 0) return r;
      reserved = true;
    }
    const int r = SendData(reinterpret_cast<const std::uint8_t*>(text.data()),
                           static_cast<int>(text.size()), kDataMotorText, kQualifierMotorText);
    if (r != 0) return r;
    if (text != kStopMotorText) return 0;
    const int released = ReleaseUnit();
    // If the release fails the flag stays set, so the next stop text releases again without a
    // second reservation.
    if (released == 0) reserved = false;
    return released;
  });
}

int CGenericScanner::ApplyBWPoint() {
  if (m_batchState == 2) return 0;
  std::uint8_t record[24];
  // Black is rounded to the nearest value and white is cut off: a black of 10 gives 11.9 and
  // becomes 12, a white of 200 gives 238.3 and becomes 238.
  const auto black = static_cast<std::int32_t>(m_bwPoint[0] * kBWScale + 0.5);
  const auto white = static_cast<std::int32_t>(m_bwPoint[1] * kBWScale);
  // Black is repeated three times in bytes 0 to 11 and white three times in bytes 12 to 23.
  for (int i = 0; i < 3; ++i) {
    PutLe32(record + 4 * i, black);
    PutLe32(record + 12 + 4 * i, white);
  }
  if (const int r = SendData(record, sizeof record, kDataBlackWhitePoint, kQualifierBWPoint);
      r != 0) {
    return r;
  }
  // A hardware scanner needs a moment to take the point before the next command.
  if (GetNumericalAttribute(kAttrSoftwareScanner) == 0) m_clock.SleepMs(kSettleMs);
  return 0;
}

// Lays the three curves end to end, red, green, blue. With n = 1024 they start at 0, 1024 and 2048
// of a 3072-byte block, and GetGammaTable expands each stored table to n entries.
int CGenericScanner::ApplyGammaCurve() {
  const int n = GammaEntries(GetNumericalAttribute(kAttrSizeOfGammaTable));
  std::vector<std::uint8_t> tables(3 * static_cast<std::size_t>(n), 0);
  m_red.GetGammaTable(tables.data(), n);
  m_green.GetGammaTable(tables.data() + n, n);
  m_blue.GetGammaTable(tables.data() + 2 * n, n);
  // Gives the record its size even when batch state 2 keeps the tables from being stored and sent
  // below.
  if (m_lastGamma.empty()) m_lastGamma.assign(tables.size(), 0);
  int r = 0;
  if (m_batchState != 2) {
    m_lastGamma = tables;
    r = SendData(tables.data(), static_cast<int>(tables.size()), kDataGamma, 0);
  }
  m_red.ClearChanged();
  m_green.ClearChanged();
  m_blue.ClearChanged();
  return r;
}

// ---------------------------------------------------------------- buffers

int CGenericScanner::SetVerticalAdjustment(int value) {
  // Negative values travel as two's complement: -1 goes out as FF FF FF FF, and GetBe32Buffer
  // turns it back into -1.
  return PutBe32Buffer(kBufferVerticalAdjustment, static_cast<std::uint32_t>(value));
}
int CGenericScanner::GetVerticalAdjustment(int& value) {
  return GetBe32Buffer(kBufferVerticalAdjustment, value);
}
int CGenericScanner::SetHorizontalAdjustment(int value) {
  return PutBe32Buffer(kBufferHorizontalAdjustment, static_cast<std::uint32_t>(value));
}
int CGenericScanner::GetHorizontalAdjustment(int& value) {
  return GetBe32Buffer(kBufferHorizontalAdjustment, value);
}

int CGenericScanner::SetPaperLoadMethod(int method, int value) {
  // The value comes first and the method second. A value of 150 with method 2 is clamped and sent
  // as 64 02.
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(std::clamp(value, 0, 100)),
                             static_cast<std::uint8_t>(method)};
  return WriteBufferAt(b, kBufferPaperLoadMethod, sizeof b);
}

int CGenericScanner::GetPaperLoadMethod(int& method, int& value) {
  return CScannerSharedState::PaperLoadMethod(
      GetHandle(), m_clock, method, value,
      [this](std::uint8_t* record) { return ReadBufferAt(record, kBufferPaperLoadMethod, 0, 2); });
}

int CGenericScanner::SetPaperHandlingMethod(int method) {
  const auto b = static_cast<std::uint8_t>(method);
  return WriteBufferAt(&b, kBufferPaperHandling, 1);
}

int CGenericScanner::GetPaperHandlingMethod(int& method) {
  std::uint8_t b = 0;
  const int r = ReadBufferAt(&b, kBufferPaperHandling, 0, 1);
  method = r == 0 ? b : 0;
  return r;
}

int CGenericScanner::SetMaxOriginalMoveSpeed(int speed) {
  // The buffer holds the speed in 1200ths of an inch, so 5 is sent as 6000. Multiplying unsigned
  // keeps a large speed from overflowing a signed int.
  return PutBe32Buffer(kBufferMaxMoveSpeed,
                         static_cast<std::uint32_t>(speed) * std::uint32_t{kMoveUnitsPerInch});
}

int CGenericScanner::GetMaxOriginalMoveSpeed(int& speed) {
  const int r = GetBe32Buffer(kBufferMaxMoveSpeed, speed);
  // After a failed read GetBe32Buffer has already set 0, so the division is harmless. A scanner
  // value that is not a multiple of 1200 loses its fraction.
  speed /= kMoveUnitsPerInch;
  return r;
}

int CGenericScanner::SetMediaOffsetsNoFlash(int a, int b, int c) {
  std::uint8_t d[8];
  QX::PutBe16(d, static_cast<std::uint16_t>(a));
  QX::PutBe16(d + 2, static_cast<std::uint16_t>(b));
  QX::PutBe16(d + 4, static_cast<std::uint16_t>(c));
  QX::PutBe16(d + 6, static_cast<std::uint16_t>(c));
  // A software scanner gets all four values, the last repeating c; other scanners get the first
  // three.
  const std::uint32_t length = GetNumericalAttribute(kAttrSoftwareScanner) != 0 ? 8 : 6;
  return WriteBufferAt(d, kBufferMediaOffsetsNoFlash, length);
}

int CGenericScanner::GetStitchOffsets(std::vector<std::int8_t>& offsets, bool setA) {
  // Cleared first, so a failed read leaves the list empty instead of holding old offsets.
  offsets.clear();
  const int cameras = CameraCount();
  std::vector<std::uint8_t> b(static_cast<std::size_t>(cameras + kStitchBufferExtra), 0);
  const int r = ReadBufferAt(b.data(), kBufferStitchOffsets, 0, static_cast<std::uint32_t>(b.size()));
  if (r != 0) return r;
  const int from = setA ? 0 : kStitchSetBOffset;
  // Offsets belong to the seams between neighbouring cameras, so four cameras give three of them
  // and a single camera none. The cast restores the sign of each byte.
  for (int i = 0; i < cameras - 1; ++i) offsets.push_back(static_cast<std::int8_t>(b[from + i]));
  return 0;
}

int CGenericScanner::SetStitchOffsets(const std::vector<std::int8_t>& offsets, bool setA) {
  const int cameras = CameraCount();
  // The loop below indexes offsets up to cameras - 2, so a shorter list is refused before the
  // buffer is read. Surplus entries are ignored.
  if (offsets.size() < static_cast<std::size_t>(cameras - 1)) {
    throw std::length_error("fewer stitch offsets than camera seams");
  }
  std::vector<std::uint8_t> b(static_cast<std::size_t>(cameras + kStitchBufferExtra), 0);
  const auto length = static_cast<std::uint32_t>(b.size());
  // Both sets share one buffer that is written back whole. Reading it first preserves the other
  // set and the remaining bytes; if the read fails, nothing is written.
  if (const int r = ReadBufferAt(b.data(), kBufferStitchOffsets, 0, length); r != 0) return r;
  const int from = setA ? 0 : kStitchSetBOffset;
  for (int i = 0; i < cameras - 1; ++i) b[from + i] = static_cast<std::uint8_t>(offsets[i]);
  return WriteBufferAt(b.data(), kBufferStitchOffsets, length);
}

// The matrices lie one after another, so the index times the matrix size is the offset. The
// caller's array needs room for nine coefficients, which are all set to 0 when the read fails.
int CGenericScanner::GetColorSpaceMatrix(int colorSpace, std::int16_t* coefficients) {
  std::uint8_t b[kColorSpaceMatrixSize] = {};
  const int r = ReadBufferAt(b, kBufferColorSpaceMatrix,
                             static_cast<std::uint32_t>(kColorSpaceMatrixSize * colorSpace),
                             sizeof b);
  for (int i = 0; i < 9; ++i) {
    coefficients[i] = r == 0 ? static_cast<std::int16_t>(QX::GetBe16(b + 2 * i)) : 0;
  }
  return r;
}

// Reads all kColorSpaceCount matrices in one go and writes the same bytes to the reset buffer. In
// batch state 2 it does nothing.
int CGenericScanner::ResetColorSpaceMatrix() {
  if (m_batchState == 2) return 0;
  std::uint8_t b[kColorSpaceMatrixSize * kColorSpaceCount] = {};
  if (const int r = ReadBufferAt(b, kBufferColorSpaceMatrix, 0, sizeof b); r != 0) return r;
  return WriteBufferAt(b, kBufferColorSpaceReset, sizeof b);
}

int CGenericScanner::SetUse16BitFromScannerToSws(bool on) {
  static constexpr std::uint8_t kOn[6] = {0x00, 0x00, 0x30, 0x00, 0x01, 0x10};
  static constexpr std::uint8_t kOff[6] = {0x00, 0x00, 0x18, 0x00, 0x01, 0x08};
  return WriteBufferAt(on ? kOn : kOff, kBuffer16BitDelivery, 6);
}

int CGenericScanner::WriteLightSource(std::uint16_t tag) {
  std::uint8_t b[2];
  QX::PutBe16(b, tag);
  return WriteBufferAt(b, kBufferTaggedItems, sizeof b);
}

int CGenericScanner::SetLightSource(int source) {
  switch (source) {
    case 1:
      return WriteLightSource(kTagLightSource1);
    case 2:
      return WriteLightSource(kTagLightSource2);
    case 3:
      // Source 3 selects both lights with two writes; the second is not sent if the first fails.
      // Values outside 1 to 3 send nothing and still return 0.
      if (const int r = WriteLightSource(kTagLightSource1); r != 0) return r;
      return WriteLightSource(kTagLightSource2);
    default:
      return 0;
  }
}

int CGenericScanner::Setup16BitDuplicateFile(const std::string& text1, const std::string& text2,
                                             bool flag) {
  if (text1.size() > kMaxTaggedText || text2.size() > kMaxTaggedText) {
    throw std::length_error("tagged text too long");
  }
  std::vector<std::uint8_t> items;
  auto tag = [&](std::uint16_t value) {
    items.push_back(static_cast<std::uint8_t>(value >> 8));
    items.push_back(static_cast<std::uint8_t>(value));
  };
  // A text item is a 16-bit tag, a 16-bit length that includes the closing zero, the characters
  // and the zero. "abc" has length 4 and takes 8 bytes. The flag item further down has no length,
  // just its tag and one byte.
  auto text = [&](std::uint16_t value, const std::string& t) {
    tag(value);
    tag(static_cast<std::uint16_t>(t.size() + 1));
    items.insert(items.end(), t.begin(), t.end());
    items.push_back(0);
  };
  text(kTagDuplicateFile1, text1);
  text(kTagDuplicateFile2, text2);
  tag(kTagDuplicateFlag);
  items.push_back(flag ? 1 : 0);
  return WriteBufferAt(items.data(), kBufferTaggedItems, static_cast<std::uint32_t>(items.size()));
}

// ---------------------------------------------------------------- transport

int CGenericScanner::PositionWhenReady(int type, int count) {
  // When the scanner is not ready, no command is sent and the result is still 0, so success does
  // not prove that anything moved.
  return IsReadyToEjectOrLoad() ? ObjectPosition(type, count) : 0;
}

int CGenericScanner::LoadObject() { return PositionWhenReady(kPositionLoad, 0); }
int CGenericScanner::UnloadObject() { return PositionWhenReady(kPositionUnload, 0); }
int CGenericScanner::EjectObject(int parameter) {
  return PositionWhenReady(kPositionUnload, parameter);
}
// Sent without the readiness check that the load, unload and eject calls go through.
int CGenericScanner::SetReadyMode() { return ObjectPosition(kPositionReady, 0); }

int CGenericScanner::MoveToLine(int line) {
  const std::int32_t resolution = GetWindowParm(kWinResolutionY);
  // Also keeps the division below from dividing by zero.
  if (resolution <= 0) return ScannerComponentErrorCode(eUnsupportedResolutionType);
  const std::int64_t count = std::int64_t{line} * kMoveUnitsPerInch / resolution;
  return ObjectPosition(kPositionMove, static_cast<int>(count));
}

int CGenericScanner::SetAccountingPrintInfo(const std::string& text) {
  return GetOrmResult(logApplicationAccountInfo(GetHandle(), text.c_str()));
}

// ---------------------------------------------------------------- scan set-up

void CGenericScanner::SetScanMode(ScanModeType mode) {
  // The mode is remembered whatever it is, but only 8-bit gray and 24-bit colour change the
  // window; other modes keep the composition and depth already set.
  m_scanMode = mode;
  if (mode == kScanModeGray8) {
    SetWindowParm(kWinImageComposition, 2);
    SetWindowParm(kWinBitsPerPixel, 8);
  } else if (mode == kScanModeColor24) {
    SetWindowParm(kWinImageComposition, 5);
    SetWindowParm(kWinColourComposition, 4);
    SetWindowParm(kWinBitsPerPixel, 24);
  }
}

CSetWindowParms& CGenericScanner::SetWinParms() {
  // Built at first use, because its size is an attribute asked of the scanner. m_lastWindow gets
  // the same size here, which the copy in SetScanWindow relies on.
  if (!m_window) {
    // The size is one byte of the scanner's configuration page.
    const int size = std::clamp(GetNumericalAttribute(kAttrMaxSetWindowParamSize), 0, 0xFF);
    m_window = std::make_unique<CSetWindowParms>(static_cast<std::uint16_t>(size));
    m_lastWindow.assign(m_window->BlockSize(), 0);
  }
  return *m_window;
}

void CGenericScanner::SetWindowParm(WindowParameterType type, std::int32_t value) {
  SetWinParms().SetParm(type, value);
}
std::int32_t CGenericScanner::GetWindowParm(WindowParameterType type) {
  return SetWinParms().GetParm(type);
}
bool CGenericScanner::HasWindowParm(WindowParameterType type) {
  return SetWinParms().HasParm(type);
}

int CGenericScanner::SetScanWindow() {
  CSetWindowParms& window = SetWinParms();
  // The block has to be formatted before it is fetched, so that it carries the parameters set so
  // far. This happens in batch state 2 as well, though nothing is sent then.
  window.FormatBuffer();
  const std::uint8_t* block = window.GetWindowBuffer();
  if (m_batchState == 2) return 0;
  // The copy, not the window's own buffer, goes to SetWindow, so m_lastWindow holds the block of
  // the latest attempt.
  std::copy(block, block + window.BlockSize(), m_lastWindow.begin());
  return SetWindow(m_lastWindow.data(), window.BlockSize());
}

int CGenericScanner::ApplySetWindowParms() {
  // Written at each call, so a buffer size set by a caller through SetWindowParm does not last.
  SetWindowParm(kWinBufferSize, GetNumericalAttribute(kAttrBufferSize));
  return SetScanWindow();
}

int CGenericScanner::ApplyAllScanParms() {
  // The result is dropped on purpose: a failed matrix reset does not stop the set-up. The steps
  // after it do, the first failure being returned and the rest left unsent.
  if (m_scanMode == kScanModeColor24) (void)ResetColorSpaceMatrix();
  if (const int r = ApplySetWindowParms(); r != 0) return r;
  if (const int r = ApplyBWPoint(); r != 0) return r;
  return ApplyGammaCurve();
}

int CGenericScanner::ApplySetWindowAndStartScan(bool skipScanParms) {
  if (!skipScanParms) {
    if (const int r = ApplyAllScanParms(); r != 0) return r;
  }
  const int r = ApplyAccountingScanInfo(m_accountingText.c_str());
  // Cleared whether or not the call succeeded, so a text serves one start only. If the scan
  // parameters fail before this point, the text is kept for the next attempt.
  m_accountingText.clear();
  if (r != 0) return r;
  return Scan();
}

void CGenericScanner::SetGammaCurve(const std::uint8_t* table, char channel, int size) {
  CGammaTable* target = nullptr;
  switch (channel) {
    case 'R': case 'r': target = &m_red; break;
    case 'G': case 'g': target = &m_green; break;
    case 'B': case 'b': target = &m_blue; break;
    // An unknown channel letter is ignored without an error, as are a null table and a size below
    // 1.
    default: return;
  }
  if (table == nullptr || size < 1) return;
  int n = GammaEntries(GetNumericalAttribute(kAttrSizeOfGammaTable));
  // A scanner that reports no table size gets 256 entries per channel.
  if (n == 0) n = 256;
  // Fewer entries than the scanner wants are stretched by interpolation: 256 given for 1024 become
  // four outputs each.
  if (n > size) {
    std::vector<std::uint8_t> expanded(static_cast<std::size_t>(n), 0);
    CGammaTable::RescaleGammaTable(table, size, expanded.data(), n);
    target->SetGammaTable(expanded.data(), n);
  } else {
    target->SetGammaTable(table, n);
  }
}

bool CGenericScanner::SupportsAutoMove() {
  const int family = GetNumericalAttribute(kAttrScannerFamily);
  // These two families answer false even if their window has the auto-move parameter, so
  // DoAutoMove handles them from the host.
  if (family == 8 || family == 9) return false;
  return HasWindowParm(kWinAutoMove);
}

void CGenericScanner::SetAutoMove(AutoMoveType type) {
  // Stored even when the window takes the parameter; DoAutoMove uses the stored value when it does
  // not.
  m_autoMove = type;
  if (SupportsAutoMove()) SetWindowParm(kWinAutoMove, type);
}

int CGenericScanner::DoAutoMove() {
  // Here the choice already travels in the window block, and a command from the host would move
  // the original a second time.
  if (SupportsAutoMove()) return 0;
  switch (m_autoMove) {
    case kAutoMoveNone: return 0;
    case kAutoMoveUnload: return UnloadObject();
    case kAutoMoveEject: return EjectObject(kEjectForward);
    case kAutoMoveLoad: return LoadObject();
    case kAutoMoveEjectBack: return EjectObject(kEjectBack);
    default: return ScannerComponentErrorCode(eInvalidAutoMoveArgument);
  }
}

// ---------------------------------------------------------------- waits

namespace {

// Compares the numeric codes, so the waits depend on the order of the media status values. A new
// code placed between two others changes what counts as moving.
bool InRange(MediaStatusType s, MediaStatusType low, MediaStatusType high) {
  return s >= low && s <= high;
}

}  // namespace

// Polls until the rule ends the wait. False covers several cases: nothing to wait for, a stop, the
// time limit, or a status that does not fit; what a failed read returns depends on the rule.
bool CGenericScanner::WaitFor(const WaitRule& rule) {
  MediaStatusType status = kMediaNone;
  // A failed first read does not end the wait here; the loop reads again and applies
  // failedReadResult if that fails too.
  if (GetMediaStatus(status) == 0 && rule.endsAtOnce(status)) return false;
  const std::int64_t deadline = m_clock.NowMs() + m_waitLimitMs;
  bool first = true;
  for (;;) {
    if (m_stop.load()) return false;
    if (GetMediaStatus(status) != 0) return rule.failedReadResult;
    std::int64_t pauseMs = kPollMs;
    if (rule.finished(status)) return true;
    if (!rule.moving(status)) {
      if (rule.otherFinishes) return true;
      // Only the first pass through the loop is forgiven a status that is neither finished nor
      // moving. It gets 10 + 100 = 110 ms before the second look; later such a status ends the
      // wait.
      if (!first) return false;
      pauseMs += kSettleMs;  // a status between two movements: look once more
    }
    first = false;
    const std::int64_t wake = m_clock.NowMs() + pauseMs;
    // Gives up as soon as the next look would fall after the deadline instead of sleeping up to
    // it. With a limit of 100 ms, a first pause of 110 ms ends the wait at once.
    if (wake > deadline) return false;
    // Sleeps with m_stop at hand, so a stop request can cut the pause short.
    if (QX::SleepUntilOrStopped(m_clock, wake, m_stop, kPollMs)) return false;
  }
}

// Has no finished status of its own: whatever is not one of the four moving ones ends the wait
// with true, and so does a failed read in the loop. None or stopped at the start gives false, as
// there is no movement to wait for.
bool CGenericScanner::WaitForMoveToFinish() {
  static const WaitRule rule{
      [](MediaStatusType s) { return s == kMediaNone || s == kMediaStopped; },
      [](MediaStatusType) { return false; },
      [](MediaStatusType s) {
        return s == kMediaMoving || s == kMediaLoading || s == kMediaPositioning || s == kMediaBusy;
      },
      true, true};
  return WaitFor(rule);
}

// An original that is stopped or only inserted at the start gives false at once. Later, stopped
// counts as finished, so the same status gives a different result depending on when it is seen.
bool CGenericScanner::WaitForEjectToFinish() {
  static const WaitRule rule{
      [](MediaStatusType s) { return s == kMediaStopped || s == kMediaInserted; },
      [](MediaStatusType s) {
        return s == kMediaNone || s == kMediaPresent || s == kMediaStopped || s == kMediaLoaded;
      },
      [](MediaStatusType s) { return InRange(s, kMediaInserted, kMediaEjecting); },
      false, false};
  return WaitFor(rule);
}

// True means the movement is over, not that an original is loaded: none and stopped end the wait
// the same way as loaded. An eject under way at the start gives false.
bool CGenericScanner::WaitForLoadToFinish() {
  static const WaitRule rule{
      [](MediaStatusType s) { return s == kMediaNone || s == kMediaStopped || s == kMediaEjecting; },
      [](MediaStatusType s) { return s == kMediaNone || s == kMediaStopped || s == kMediaLoaded; },
      [](MediaStatusType s) { return InRange(s, kMediaInserted, kMediaEjecting); },
      false, false};
  return WaitFor(rule);
}

// Unlike the eject wait, kMediaLoaded is no end here, while kMediaPresent is. With no original, a
// stopped one or one only inserted at the start, the answer is false at once.
bool CGenericScanner::WaitForUnloadToFinish() {
  static const WaitRule rule{
      [](MediaStatusType s) { return s == kMediaNone || s == kMediaStopped || s == kMediaInserted; },
      [](MediaStatusType s) { return s == kMediaNone || s == kMediaPresent || s == kMediaStopped; },
      [](MediaStatusType s) { return InRange(s, kMediaInserted, kMediaEjecting); },
      false, false};
  return WaitFor(rule);
}

}  // namespace nsTAVI
