/*
 * Converts the status and statistics records between their big-endian wire bytes and host
 * structures. A field table for each record gives the offset, size and kind of its members, and
 * one routine reverses the bytes of the numbers that a table lists. Reading copies the wire bytes,
 * swaps the copy and then fills the structure; writing copies the structure out and swaps it in
 * place. The paper sensors are read directly from the longer status image, without a table.
 */
#include "command/scanner_records.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace nsTAVI {

namespace {

// Host order is little-endian on every platform the library builds for.
static_assert(std::endian::native == std::endian::little);

// The field name is the spelling of the member itself. Offset and size are constants in a braced
// initializer, so a value too large for the narrow RecordField types stops the build.
#define QX_FIELD(record, member, isText) \
  RecordField { #member, offsetof(record, member), sizeof(record::member), isText }

// Reserved bytes are not listed, so they pass through a conversion unchanged. A multi-byte number
// added to the structure needs an entry here, or it stays in wire order.
constexpr RecordField kStatusFields[] = {
    QX_FIELD(SCANNER_STATUS, ScannerMode, false),
    QX_FIELD(SCANNER_STATUS, StatusOfOriginal, false),
    QX_FIELD(SCANNER_STATUS, PositionOfOriginal, false),
    QX_FIELD(SCANNER_STATUS, AdjustmentStatus, false),
    QX_FIELD(SCANNER_STATUS, AdjustmentErrors, false),
    QX_FIELD(SCANNER_STATUS, StitchErrors, false),
    QX_FIELD(SCANNER_STATUS, TimeSinceLastAdjustment, false),
    QX_FIELD(SCANNER_STATUS, TimeSinceLastScannerBoot, false),
    QX_FIELD(SCANNER_STATUS, RemainingWarmUpTime, false),
    QX_FIELD(SCANNER_STATUS, NumberOfPixelsInNextLinesScanned, false),
    QX_FIELD(SCANNER_STATUS, ProgressStatus, false),
    QX_FIELD(SCANNER_STATUS, MaxReadStatusLength, false),
    QX_FIELD(SCANNER_STATUS, ProfileStatus, false),
    QX_FIELD(SCANNER_STATUS, Value56, false),
};

// The two text members are marked true to keep their characters in order; unmarked, they would be
// reversed like numbers.
constexpr RecordField kStatisticsFields[] = {
    QX_FIELD(SCANNER_STATISTICS, RecordLength, false),
    QX_FIELD(SCANNER_STATISTICS, NumberOfScans, false),
    QX_FIELD(SCANNER_STATISTICS, NumberOfScansWithExtendedThickness, false),
    QX_FIELD(SCANNER_STATISTICS, TotalScanLength, false),
    QX_FIELD(SCANNER_STATISTICS, TotalDocumentMovement, false),
    QX_FIELD(SCANNER_STATISTICS, TotalMotorTime, false),
    QX_FIELD(SCANNER_STATISTICS, TotalLightTime, false),
    QX_FIELD(SCANNER_STATISTICS, TotalPowerUpTime, false),
    QX_FIELD(SCANNER_STATISTICS, TotalPowerDownTime, false),
    QX_FIELD(SCANNER_STATISTICS, NumberOfErrors, false),
    QX_FIELD(SCANNER_STATISTICS, NumberOfFlashWrites, false),
    QX_FIELD(SCANNER_STATISTICS, NumberOfCalibrations, false),
    QX_FIELD(SCANNER_STATISTICS, CalibrationTimeStamp, true),
    QX_FIELD(SCANNER_STATISTICS, NumberOfLoads, false),
    QX_FIELD(SCANNER_STATISTICS, NumberOfColdBoots, false),
    QX_FIELD(SCANNER_STATISTICS, NumberOfWarmBoots, false),
    QX_FIELD(SCANNER_STATISTICS, NumberOfBoots, false),
    QX_FIELD(SCANNER_STATISTICS, BornOnDate, true),
};

#undef QX_FIELD

// Fields in order and without overlap, inside their record.
constexpr bool Ordered(const RecordField* fields, std::size_t count, std::size_t size) {
  // end is the first byte behind the previous field. Gaps are allowed, as between ProfileStatus,
  // which ends at 31, and Value56 at 56; an overlap would have bytes swapped twice.
  std::size_t end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (fields[i].offset < end) return false;
    end = std::size_t{fields[i].offset} + fields[i].size;
  }
  return end <= size;
}
static_assert(Ordered(kStatusFields, std::size(kStatusFields), sizeof(SCANNER_STATUS)));
static_assert(Ordered(kStatisticsFields, std::size(kStatisticsFields), sizeof(SCANNER_STATISTICS)));

const RecordLayout kStatusLayout{kStatusFields, std::size(kStatusFields), sizeof(SCANNER_STATUS)};
const RecordLayout kStatisticsLayout{kStatisticsFields, std::size(kStatisticsFields),
                                     sizeof(SCANNER_STATISTICS)};

template <typename Record>
Record FromWire(const RecordLayout& layout, const std::uint8_t* wire) {
  // Swapping happens in a local copy, so the caller's bytes stay as they are. The input must hold
  // a whole record, 60 bytes for status or 121 for statistics, and needs no alignment.
  std::uint8_t bytes[sizeof(Record)];
  std::memcpy(bytes, wire, sizeof bytes);
  SwapRecordNumbers(layout, bytes);
  Record record;
  std::memcpy(&record, bytes, sizeof record);
  return record;
}

template <typename Record>
void ToWire(const RecordLayout& layout, const Record& record, std::uint8_t* wire) {
  // The destination needs room for the whole record, since it also serves as the working space for
  // the swap.
  std::memcpy(wire, &record, sizeof record);
  SwapRecordNumbers(layout, wire);
}

}  // namespace

const RecordLayout& StatusLayout() { return kStatusLayout; }
const RecordLayout& StatisticsLayout() { return kStatisticsLayout; }

void SwapRecordNumbers(const RecordLayout& layout, std::uint8_t* record) {
  for (std::size_t i = 0; i < layout.count; ++i) {
    const RecordField& f = layout.fields[i];
    // Text and single bytes have no byte order to change.
    if (f.text || f.size < 2) continue;
    // Wire bytes 00 00 04 B0 become B0 04 00 00, which a little-endian host reads as 1200. A
    // second call restores them.
    std::reverse(record + f.offset, record + f.offset + f.size);
  }
}

SCANNER_STATUS StatusFromWire(const std::uint8_t* wire) {
  return FromWire<SCANNER_STATUS>(kStatusLayout, wire);
}
void StatusToWire(const SCANNER_STATUS& status, std::uint8_t* wire) {
  ToWire(kStatusLayout, status, wire);
}
SCANNER_STATISTICS StatisticsFromWire(const std::uint8_t* wire) {
  return FromWire<SCANNER_STATISTICS>(kStatisticsLayout, wire);
}
void StatisticsToWire(const SCANNER_STATISTICS& statistics, std::uint8_t* wire) {
  ToWire(kStatisticsLayout, statistics, wire);
}

std::vector<int> PaperSensorsFromStatus(const std::uint8_t* image) {
  // The result has four elements in either case; with the older fields, elements 0 and 1 stay 0.
  std::vector<int> sensors(4, 0);
  for (int i = 0; i < 4; ++i) {
    // The four words take bytes 80 to 95, beyond the 60-byte status record, so the image has to be
    // the longer answer.
    sensors[i] = static_cast<std::int32_t>(QX::GetBe32(image + kStatusPaperSensors + 4 * i));
  }
  // A single nonzero word is enough to keep all four as read. If the older fields are 0 too, the
  // result is four zeros.
  if (std::all_of(sensors.begin(), sensors.end(), [](int v) { return v == 0; })) {
    sensors[2] = static_cast<std::int32_t>(QX::GetBe32(image + kStatusValue70));
    sensors[3] = static_cast<std::int32_t>(QX::GetBe32(image + kStatusValue51));
  }
  return sensors;
}

}  // namespace nsTAVI
