#pragma once

// The USB wire format of the second brand's scanners: vendor control requests with value
// 0 and index 0, blocks of 32-bit little-endian words, image data on bulk IN 0x83. What
// the scanner sends is decoded here, in one place, and bounded before the driver uses it.

#include <cstddef>
#include <cstdint>

#include "runtime/byte_order.h"

namespace QX {

// The second brand's USB vendor id and the products that are its scanners.
constexpr std::uint16_t kVelmoraVendorId = 0x2E1B;
constexpr std::uint16_t kVelmoraProductIds[] = {0x0060};

// Request types: vendor, endpoint recipient.
constexpr std::uint8_t kVelmoraToDevice = 0x42;
constexpr std::uint8_t kVelmoraToHost = 0xC2;

// Requests and the length of their blocks.
enum : std::uint8_t {
  kVelmoraSetWindow = 0x64,    // 28: pixels, lines, x offset, y offset, x dpi, y dpi, type
  kVelmoraStopScan = 0x65,     // 8: 1, 0
  kVelmoraSetSpeed = 0x67,     // 4: divisor
  kVelmoraStartScan = 0x68,    // 4: 1
  kVelmoraToneCurve = 0x6F,    // 8: table bytes that follow on bulk OUT, 10
  kVelmoraReadData = 0x70,     // 8: byte count that follows on bulk IN, 1
  kVelmoraDataStatus = 0x71,   // 8: bytes ready (signed), data flags
  kVelmoraInquiry = 0x78,      // 48: model code at byte 4, firmware at byte 12
  kVelmoraMedia = 0x7D,        // 12: -, media width, media offset (1/600 inch)
  kVelmoraPaperStatus = 0x7E,  // 12: paper flags, key flags, scanner state
  kVelmoraCalibrate = 0x87,    // 12: 1, command, 0
  kVelmoraPaperEnd = 0x88,     // 4: paper-end condition
};
constexpr int kVelmoraInquiryBytes = 48;
constexpr int kVelmoraStatusBytes = 12;
constexpr int kVelmoraDataStatusBytes = 8;
constexpr int kVelmoraWindowBytes = 28;

constexpr std::uint8_t kVelmoraBulkIn = 0x83;
// Time-out of every control and bulk transfer.
constexpr unsigned int kVelmoraTimeoutMs = 60000;

// Calibration commands of request 0x87.
constexpr std::uint32_t kVelmoraNormalise = 0x10;
constexpr std::uint32_t kVelmoraStitch = 0x11;

// Data flags of the data status.
constexpr std::uint32_t kVelmoraLastData = 0x01;  // the last data of the page are ready
constexpr std::uint32_t kVelmoraPageEnded = 0x10;

// The tone curve: 4096 entries mapping a 12-bit input to 8 bits, sent three times (one
// per channel) and followed by their CRC-32/BZIP2, most significant byte first.
constexpr int kVelmoraCurveEntries = 4096;
constexpr int kVelmoraCurveBlockBytes = 3 * kVelmoraCurveEntries + 4;  // 12292

// One row of the model table.
struct VelmoraModel {
  std::uint32_t code;
  const char* name;
  double widthInches;
  bool mono;          // scans gray only
  int justification;  // 1 for the RT series, 2 for the RV series
};

// The row of a model code, or null when the code is no scanner of this driver.
const VelmoraModel* FindVelmoraModel(std::uint32_t code);

// The inquiry block: false unless all 48 bytes arrived.
struct VelmoraInquiry {
  std::uint32_t modelCode = 0;
  int firmwareMajor = 0;
  int firmwareMinor = 0;
};
bool ParseVelmoraInquiry(const std::uint8_t* block, int received, VelmoraInquiry& inquiry);

// The paper status: false unless all 12 bytes arrived.
struct VelmoraPaperStatus {
  std::uint32_t paperFlags = 0;  // bit 0 present, bit 1 loaded
  bool startKey = false;
  std::uint32_t state = 0;  // 3 ready to scan; bit 2 while a calibration runs
};
bool ParseVelmoraPaperStatus(const std::uint8_t* block, int received, VelmoraPaperStatus& status);

// The data status. The ready count is the scanner's and is only ever compared or taken
// within a bound the driver sets; a negative count reads as nothing ready.
struct VelmoraDataStatus {
  std::int64_t ready = 0;
  std::uint32_t flags = 0;
};
bool ParseVelmoraDataStatus(const std::uint8_t* block, int received, VelmoraDataStatus& status);

// Bytes to read of the last data of a page: the ready count (never more than size) when
// it is a multiple of 4, else the largest multiple of four whole lines within it.
std::int64_t VelmoraLastDataCount(std::int64_t ready, std::int64_t size, std::int64_t lineBytes);

// The words of a block, 32-bit little-endian.
inline std::uint32_t GetVelmoraWord(const std::uint8_t* block, int word) {
  return GetLe32(block + 4 * word);
}
inline void PutVelmoraWord(std::uint8_t* block, int word, std::uint32_t value) {
  PutLe32(block + 4 * word, value);
}

}  // namespace QX
