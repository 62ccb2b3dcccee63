// The analogue gain/offset buffer of a CIS scanner (buffer id 0x38): 32 bytes per camera,
// first three colour records per camera (camera by camera, red, green, blue), then one
// gray record per camera. A record is four big-endian 16-bit values, the even pixels'
// pair first. The calibration layer writes it, the host-side processing receives and logs
// it: both read the record through this one definition.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nsTAVI {

inline constexpr std::uint8_t kBufferAnalogGainOffset = 0x38;
inline constexpr int kGainOffsetRecordSize = 8;
inline constexpr int kGainOffsetBytesPerCamera = 4 * kGainOffsetRecordSize;
inline constexpr int kGainOffsetGray = 3;  // the colour index of the gray record

struct GainOffsetRecord {
  std::int16_t evenOffset = 0;  // bytes 0-1
  std::int16_t evenGain = 0;    // bytes 2-3
  std::int16_t oddOffset = 0;   // bytes 4-5
  std::int16_t oddGain = 0;     // bytes 6-7
};

// Where the record of a camera and colour (0 to 2, or kGainOffsetGray) starts in the
// buffer of `cameras` cameras.
inline std::size_t GainOffsetRecordAt(int cameras, int camera, int colour) {
  const int index = colour < kGainOffsetGray ? camera * 3 + colour : cameras * 3 + camera;
  return static_cast<std::size_t>(index) * kGainOffsetRecordSize;
}

inline GainOffsetRecord ReadGainOffsetRecord(const std::uint8_t* r) {
  auto value = [r](int at) { return static_cast<std::int16_t>((r[at] << 8) | r[at + 1]); };
  return {value(0), value(2), value(4), value(6)};
}

// The high byte is the value divided by 256 (toward zero) and the low byte its low 8 bits,
// as the calibration layer has always sent them: plain big-endian for the values in use,
// which are never negative.
inline void WriteGainOffsetRecord(const GainOffsetRecord& record, std::uint8_t* r) {
  auto put = [r](int at, std::int16_t v) {
    r[at] = static_cast<std::uint8_t>(v / 256);
    r[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
  };
  put(0, record.evenOffset);
  put(2, record.evenGain);
  put(4, record.oddOffset);
  put(6, record.oddGain);
}

}  // namespace nsTAVI
