// The scanner's status and statistics records and the codes of the vendor data it reads and
// writes. These layouts are a wire format shared by the command layer (which reads them
// from a scanner), the simulated scanner and the command emulation (which produce them):
// this header is their one definition. Multi-byte numbers are big-endian on the wire and
// in host order in the structures; text fields keep their padding and have no terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/byte_order.h"

namespace nsTAVI {

// Media status: byte 1 of the status record. The names say how the operations treat each
// value (present, ready to be moved, still moving, finished).
using MediaStatusType = int;
enum : MediaStatusType {
  kMediaNone = 0x00,
  kMediaPresent = 0x10,
  kMediaNotReady = 0x11,
  kMediaMoving = 0x12,
  kMediaStopped = 0x13,
  kMediaInserted = 0x20,
  kMediaLoading = 0x21,
  kMediaPositioning = 0x22,
  kMediaEjecting = 0x23,
  kMediaLoaded = 0x30,
  kMediaBusy = 0xFF,
};

// Data type codes of READ and SEND (the qualifier tells the items of one code apart).
enum VendorDataType : std::uint8_t {
  kDataImage = 0x00,            // READ: image data
  kDataGamma = 0x03,            // SEND: the three gamma tables
  kDataCustomStitch = 0x06,     // q 3: custom stitch offsets on/off
  kDataStop = 0x80,             // SEND q 1: stop scanning
  kDataStatus = 0x80,           // READ q 0: the status record
  kDataPower = 0x81,            // SEND q 3 power down, q 6 conditional sleep
  kDataStatistics = 0x82,       // READ q 0: the statistics record
  kDataResolutionFunction = 0x83,
  kDataBatchRegister = 0x84,
  kDataPanel = 0x85,            // q 7/8 ready LED on/off, q 0x0A speed control
  kDataQualityLevel = 0x86,
  kDataMotorText = 0xF0,        // SEND q 0x10: a motor command as text
  kDataBlackWhitePoint = 0xFA,  // SEND q 2
  kDataLineInfo = 0xFF,         // READ q 1 stitch limits, q 2 bytes per camera
};

// Buffer ids of READ BUFFER and WRITE BUFFER (mode 1).
enum VendorBufferId : std::uint8_t {
  kBufferVerticalAdjustment = 0x00,    // 4 bytes, signed
  kBufferStitchOffsets = 0x01,         // cameras + 14 bytes: set A at 0, set B at 15
  kBufferPaperLoadMethod = 0x02,       // byte 0 value (0-100), byte 1 method
  kBufferHorizontalAdjustment = 0x03,  // 4 bytes, signed
  kBufferColorSpaceMatrix = 0x04,      // 18 bytes per colour space
  kBufferColorSpaceReset = 0x07,       // 54 bytes written back
  kBufferPaperHandling = 0x09,         // 1 byte
  kBufferMaxMoveSpeed = 0x0B,          // 4 bytes: speed x 1200
  kBufferMediaOffsetsNoFlash = 0x48,   // 16-bit a, b, c (and c again: 8 bytes)
  kBuffer16BitDelivery = 0xEA,         // 6 bytes
  kBufferTaggedItems = 0xEB,           // 16-bit tags with their items
};
inline constexpr std::uint8_t kBufferMode = 1;
inline constexpr int kStitchSetBOffset = 15;
inline constexpr int kStitchBufferExtra = 14;  // the stitch buffer holds cameras + 14 bytes
inline constexpr int kColorSpaceMatrixSize = 18;
inline constexpr int kColorSpaceCount = 3;

// Tags of buffer 0xEB.
enum : std::uint16_t {
  kTagDuplicateFile1 = 0x0012,
  kTagDuplicateFile2 = 0x0019,
  kTagLightSource1 = 0x001A,
  kTagLightSource2 = 0x001B,
  kTagDuplicateFlag = 0x001E,
};

#pragma pack(push, 1)
struct SCANNER_STATUS {
  std::uint8_t ScannerMode;
  std::uint8_t StatusOfOriginal;
  std::uint32_t PositionOfOriginal;
  // bit 1 at least one adjustment succeeded, bit 2 the last one did, bit 3 paper guide in
  // the extended-thickness position
  std::uint8_t AdjustmentStatus;
  std::uint8_t AdjustmentErrors;
  std::uint8_t StitchErrors;
  std::uint32_t TimeSinceLastAdjustment;
  std::uint32_t TimeSinceLastScannerBoot;
  std::uint32_t RemainingWarmUpTime;
  std::uint32_t NumberOfPixelsInNextLinesScanned;
  std::uint8_t ProgressStatus;
  std::uint8_t Reserved26[2];
  std::uint8_t MaxReadStatusLength;
  std::uint8_t Reserved29;
  std::uint8_t ProfileStatus;  // bit 0 AllProfilesValid
  std::uint8_t Reserved31[25];
  std::uint32_t Value56;
};

struct SCANNER_STATISTICS {
  std::uint8_t RecordLength;
  std::uint32_t NumberOfScans;
  std::uint32_t NumberOfScansWithExtendedThickness;
  std::uint32_t TotalScanLength;
  std::uint32_t TotalDocumentMovement;
  std::uint32_t TotalMotorTime;
  std::uint32_t TotalLightTime;
  std::uint32_t TotalPowerUpTime;
  std::uint32_t TotalPowerDownTime;
  std::uint32_t NumberOfErrors;
  std::uint16_t NumberOfFlashWrites;
  std::uint16_t NumberOfCalibrations;
  char CalibrationTimeStamp[32];  // space padded
  std::uint32_t NumberOfLoads;
  std::uint32_t NumberOfColdBoots;
  std::uint32_t NumberOfWarmBoots;
  std::uint32_t NumberOfBoots;
  char BornOnDate[5];
  std::uint8_t Reserved94[27];
};
#pragma pack(pop)

static_assert(sizeof(SCANNER_STATUS) == 60);
static_assert(offsetof(SCANNER_STATUS, TimeSinceLastAdjustment) == 9);
static_assert(offsetof(SCANNER_STATUS, ProgressStatus) == 25);
static_assert(offsetof(SCANNER_STATUS, MaxReadStatusLength) == 28);
static_assert(offsetof(SCANNER_STATUS, ProfileStatus) == 30);
static_assert(offsetof(SCANNER_STATUS, Value56) == 56);
static_assert(sizeof(SCANNER_STATISTICS) == 121);
static_assert(offsetof(SCANNER_STATISTICS, NumberOfFlashWrites) == 37);
static_assert(offsetof(SCANNER_STATISTICS, CalibrationTimeStamp) == 41);
static_assert(offsetof(SCANNER_STATISTICS, NumberOfLoads) == 73);
static_assert(offsetof(SCANNER_STATISTICS, BornOnDate) == 89);

inline constexpr std::uint8_t kStatisticsRecordLength = sizeof(SCANNER_STATISTICS);

// The longer status answer (same data type, up to 255 bytes) continues past the record.
inline constexpr int kStatusReadLength = 255;
inline constexpr int kStatusImageSize = 256;
inline constexpr int kStatusValue51 = 51;         // 32-bit
inline constexpr int kStatusValue70 = 70;         // 32-bit
inline constexpr int kStatusPaperSensors = 80;    // four 32-bit words
inline constexpr int kStatusLoadPosition = 96;    // 1 byte
inline constexpr int kStatusAdjustmentStatus = offsetof(SCANNER_STATUS, AdjustmentStatus);
inline constexpr int kStatusAdjustmentErrors = offsetof(SCANNER_STATUS, AdjustmentErrors);
inline constexpr int kStatusStitchErrors = offsetof(SCANNER_STATUS, StitchErrors);
inline constexpr int kStatusMedia = offsetof(SCANNER_STATUS, StatusOfOriginal);
inline constexpr std::uint8_t kPaperGuideExtThicknessBit = 0x08;

// One field of a record: its name (the simulated scanner's setup key), offset and size;
// numbers are 1, 2 or 4 bytes, text fields are marked.
struct RecordField {
  const char* name;
  std::uint16_t offset;
  std::uint8_t size;
  bool text;
};

struct RecordLayout {
  const RecordField* fields;
  std::size_t count;
  std::size_t size;
};

const RecordLayout& StatusLayout();
const RecordLayout& StatisticsLayout();

// Turns every 2- and 4-byte number of a record between wire and host order in place (the
// same swap both ways). `record` holds layout.size bytes.
void SwapRecordNumbers(const RecordLayout& layout, std::uint8_t* record);

// Records to and from their wire bytes.
SCANNER_STATUS StatusFromWire(const std::uint8_t* wire);
void StatusToWire(const SCANNER_STATUS& status, std::uint8_t* wire);
SCANNER_STATISTICS StatisticsFromWire(const std::uint8_t* wire);
void StatisticsToWire(const SCANNER_STATISTICS& statistics, std::uint8_t* wire);

// The four paper-sensor words of a status image (kStatusImageSize bytes). A scanner without
// them (all four 0) reports two sensors in the older fields at 70 and 51, which become
// elements 2 and 3.
std::vector<int> PaperSensorsFromStatus(const std::uint8_t* image);

}  // namespace nsTAVI
