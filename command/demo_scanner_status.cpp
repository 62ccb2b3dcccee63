/*
 * Keeps the simulated scanner's status and statistics records as wire bytes and alters image lines
 * in place. Both Setup methods fill a plain struct from the setup reader and convert it once;
 * after that the status code works directly on m_record, where byte 1 is the media status and the
 * position sits at kPositionOffset. No timer runs: a resting status turns into ready when Read, or
 * a direct UpdateMediaStatus call, compares the clock with m_restingSinceMs. Both records start
 * out all zero, so Setup has to come before Read for the configured values. The image adjustments
 * work from construction, with identity tables.
 */
#include "command/demo_scanner_status.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "runtime/byte_order.h"
#include "runtime/port_functions.h"

namespace nsTAVI {

namespace {

bool IsResting(std::uint8_t status) {
  return status == kMediaNoOriginal || status == kMediaEjected || status == kMediaRestingAfterMove;
}

std::uint8_t Low8(std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t Bit0(std::int32_t v) { return static_cast<std::uint8_t>(v & 1); }

// A negative length becomes 0 and a long one is cut to the record: -1 gives 0, 255 gives 60 for
// the status record.
int CopyLength(int length, int size) { return std::clamp(length, 0, size); }

// Taken from the struct but applied to the wire bytes, so the field must sit at the same offset in
// both forms.
constexpr int kPositionOffset = offsetof(SCANNER_STATUS, PositionOfOriginal);

}  // namespace

// Only the address is kept, so the clock must outlive this object.
CDemoScannerStatus::CDemoScannerStatus(QX::IClock& clock) : m_pClock(&clock) {}

void CDemoScannerStatus::Setup(const CDemoSetupReader& reader) {
  const auto get = [&reader](const char* key, std::int32_t value) { return reader.GetInteger("STATUS", key, value); };
  SCANNER_STATUS status{};
  status.ScannerMode = Low8(get("ScannerMode", 4));
  const std::uint8_t media = Low8(get("StatusOfOriginal", 0x30));
  status.PositionOfOriginal = static_cast<std::uint32_t>(get("PositionOfOriginal", 0));
  // Bits 1 and 2 carry the two flags: with both defaults at 1 the byte is 0x02 | 0x04 = 0x06. Only
  // the lowest bit of a setting counts, so 2 reads as 0.
  status.AdjustmentStatus = static_cast<std::uint8_t>((Bit0(get("AtLeastOneAdjustmentCompletedWithSuccess", 1)) << 1) |
                                                      (Bit0(get("LastAdjustmentCompletedWithSuccess", 1)) << 2));
  status.TimeSinceLastAdjustment = static_cast<std::uint32_t>(get("TimeSinceLastAdjustment", 60));
  status.TimeSinceLastScannerBoot = static_cast<std::uint32_t>(get("TimeSinceLastScannerBoot", 600));
  status.RemainingWarmUpTime = static_cast<std::uint32_t>(get("RemainingWarmUpTime", 0));
  status.NumberOfPixelsInNextLinesScanned = static_cast<std::uint32_t>(get("NumberOfPixelsInNextLinesScanned", 0));
  status.ProgressStatus = Low8(get("ProgressStatus", 0));
  status.MaxReadStatusLength = Low8(get("MaxReadStatusLength", 31));
  status.ProfileStatus = Bit0(get("AllProfilesValid", 1));
  StatusToWire(status, m_record);
  // Comes after StatusToWire, which would otherwise overwrite byte 1; going through SetMediaStatus
  // also starts the resting time when the configured status is a resting one.
  SetMediaStatus(media);
}

void CDemoScannerStatus::Read(std::uint8_t* buffer, int length, int* count) {
  // Brought up to date even for a null buffer, where *count then becomes 0.
  UpdateMediaStatus();
  const int n = buffer != nullptr ? CopyLength(length, kSize) : 0;
  if (n > 0) std::memcpy(buffer, m_record, static_cast<std::size_t>(n));
  if (count != nullptr) *count = n;
}

void CDemoScannerStatus::SetMediaStatus(std::uint8_t status) {
  m_record[1] = status;
  // Setting a resting status again restarts its wait from now.
  if (IsResting(status)) m_restingSinceMs = m_pClock->NowMs();
}

void CDemoScannerStatus::UpdateMediaStatus() {
  // At 5999 ms the status stays; at 6000 it becomes ready. MediaStatus() returns the stored byte
  // without this check.
  if (IsResting(m_record[1]) && m_pClock->NowMs() - m_restingSinceMs >= kRestingMs) m_record[1] = kMediaReady;
}

void CDemoScannerStatus::scanObjectPosition(int type, int count) {
  switch (type) {
    case 0:
      SetPosition(0xFFFF);
      SetMediaStatus(kMediaEjected);
      break;
    case 1:
      SetPosition(0);
      SetMediaStatus(kMediaReady);
      break;
    case 2:
      // Unsigned addition lets a negative count move back: -30 on 100 gives 70.
      SetPosition(Position() + static_cast<std::uint32_t>(count));
      SetMediaStatus(kMediaMoved);
      break;
    default:
      break;
  }
}

std::uint32_t CDemoScannerStatus::Position() const { return QX::GetBe32(m_record + kPositionOffset); }

void CDemoScannerStatus::SetPosition(std::uint32_t position) { QX::PutBe32(m_record + kPositionOffset, position); }

void CDemoScannerStatistics::Setup(const CDemoSetupReader& reader) {
  const auto get = [&reader](const char* key, std::int32_t value) {
    return static_cast<std::uint32_t>(reader.GetInteger("STATISTICS", key, value));
  };
  const auto text = [&reader](const char* key, const char* value, char* field, int size) {
    // A text longer than its field is refused by the copy and leaves the field zero.
    (void)GetCHAR(reader.GetString("STATISTICS", key, value), field, size);
  };
  SCANNER_STATISTICS s{};
  s.RecordLength = kStatisticsRecordLength;
  s.NumberOfScans = get("NumberOfScans", 10);
  s.NumberOfScansWithExtendedThickness = get("NumberOfScansWithExtendedThickness", 0);
  s.TotalScanLength = get("TotalScanLength", 100);
  s.TotalDocumentMovement = get("TotalDocumentMovement", 222);
  s.TotalMotorTime = get("TotalMotorTime", 10000);
  s.TotalLightTime = get("TotalLightTime", 10000);
  s.TotalPowerUpTime = get("TotalPowerUpTime", 10000);
  s.TotalPowerDownTime = get("TotalPowerDownTime", 1000);
  s.NumberOfErrors = get("NumberOfErrors", 0);
  // Narrowed to 16 bits, so 65537 is stored as 1.
  s.NumberOfFlashWrites = static_cast<std::uint16_t>(get("NumberOfFlashWrites", 1));
  s.NumberOfCalibrations = static_cast<std::uint16_t>(get("NumberOfCalibrations", 1));
  // The default stamps fill their fields exactly (32 and 5 characters).
  text("CalibrationTimeStamp", "01/08-2003 00:00:00             ", s.CalibrationTimeStamp,
       sizeof s.CalibrationTimeStamp);
  s.NumberOfLoads = get("NumberOfLoads", 30);
  s.NumberOfColdBoots = get("NumberOfColdBoots", 7);
  s.NumberOfWarmBoots = get("NumberOfWarmBoots", 2);
  s.NumberOfBoots = get("NumberOfBoots", 9);
  text("BornOnDate", "13040", s.BornOnDate, sizeof s.BornOnDate);
  StatisticsToWire(s, m_record);
}

void CDemoScannerStatistics::Read(std::uint8_t* buffer, int length, int* count) const {
  const int n = buffer != nullptr ? CopyLength(length, kSize) : 0;
  if (n > 0) std::memcpy(buffer, m_record, static_cast<std::size_t>(n));
  if (count != nullptr) *count = n;
}

void CDemoScannerImageAdjustments::Reset() {
  for (auto& table : m_gamma) {
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i);
  }
  static constexpr std::int32_t kDefaultBwPoints[6] = {222, 222, 222, 22, 22, 22};
  std::copy(std::begin(kDefaultBwPoints), std::end(kDefaultBwPoints), m_bwPoints);
}

void CDemoScannerImageAdjustments::scanSendBwPoints(const std::uint8_t* bytes, int length) {
  if (bytes == nullptr || length != 24) return;
  for (int i = 0; i < 6; ++i) {
    const std::uint8_t* p = bytes + 4 * i;
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 stays well defined:
    // 01 00 00 80 gives 0x80000001, a negative point.
    m_bwPoints[i] = static_cast<std::int32_t>(std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                                              (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24));
  }
}

void CDemoScannerImageAdjustments::scanSendGammaTable(const std::uint8_t* bytes, int length) {
  if (bytes == nullptr || length != 768) return;
  std::memcpy(m_gamma, bytes, sizeof m_gamma);
}

// Inversion comes before the gamma lookup: with invert set, 10 becomes 245 and red[245] is stored.
// The xor of two bytes stays within 0 to 255, so the index can't leave the table.
void CDemoScannerImageAdjustments::ProcessLine8(std::uint8_t* line, std::uint32_t pixels) const {
  const std::uint8_t* red = m_gamma[0];
  const std::uint8_t mask = m_invert != 0 ? 0xFF : 0x00;  // 255 - v is v ^ 0xFF
  for (std::uint32_t i = 0; i < pixels; ++i) line[i] = red[line[i] ^ mask];
}

void CDemoScannerImageAdjustments::ProcessLine24(std::uint8_t* line, std::uint32_t pixels) const {
  const std::uint8_t mask = m_invert != 0 ? 0xFF : 0x00;
  for (std::uint32_t i = 0; i < pixels; ++i, line += 3) {
    line[0] = m_gamma[0][line[0] ^ mask];
    line[1] = m_gamma[1][line[1] ^ mask];
    line[2] = m_gamma[2][line[2] ^ mask];
  }
}

}  // namespace nsTAVI
