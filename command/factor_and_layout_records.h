// Two layouts the calibration layer and the host-side processing both speak: the lens and
// local X scaling factor record (SEND 0x83 qualifier 2) and the subsegment layout reply
// (READ BUFFER 0xE7). Both sides read and write them through these definitions.
#pragma once

#include <cstdint>

namespace nsTAVI {

// A factor record: byte 0 is 0, bytes 1-3 the factor (100000 is 1.0), bytes 4-7 its
// position or index, big-endian.
inline constexpr int kFactorRecordSize = 8;

struct FactorRecord {
  std::int32_t factor = 0;    // 24 bits
  std::int32_t position = 0;  // 32 bits
};

inline FactorRecord ReadFactorRecord(const std::uint8_t* r) {
  const auto word = [r](int at) {
    return static_cast<std::uint32_t>(r[at]) << 24 | static_cast<std::uint32_t>(r[at + 1]) << 16 |
           static_cast<std::uint32_t>(r[at + 2]) << 8 | r[at + 3];
  };
  return {static_cast<std::int32_t>(word(0) & 0xFFFFFF), static_cast<std::int32_t>(word(4))};
}

inline void WriteFactorRecord(const FactorRecord& record, std::uint8_t* r) {
  const auto factor = static_cast<std::uint32_t>(record.factor) & 0xFFFFFF;
  const auto position = static_cast<std::uint32_t>(record.position);
  r[0] = 0;
  r[1] = static_cast<std::uint8_t>(factor >> 16);
  r[2] = static_cast<std::uint8_t>(factor >> 8);
  r[3] = static_cast<std::uint8_t>(factor);
  r[4] = static_cast<std::uint8_t>(position >> 24);
  r[5] = static_cast<std::uint8_t>(position >> 16);
  r[6] = static_cast<std::uint8_t>(position >> 8);
  r[7] = static_cast<std::uint8_t>(position);
}

// The subsegment layout: a header of the camera count, the segments and the subsegments a
// segment (16 bits each, big-endian), then per camera its number and one 16-bit pixel count
// per segment and subsegment (segment outer).
inline constexpr std::uint8_t kBufferSubsegmentLayout = 0xE7;
inline constexpr int kSubsegmentHeaderSize = 6;

// The reply's size in bytes for the counts of its header.
inline std::int64_t SubsegmentLayoutBytes(std::int64_t cameras, std::int64_t segments, std::int64_t subsegments) {
  return 2 * (3 + cameras + cameras * segments * subsegments);
}

}  // namespace nsTAVI
