/*
 * Builds request frames and takes response frames apart; in both, a header CRC covers the rest of
 * the header, which in turn holds the payload's CRC. ParseResponseFrame does not test the payload,
 * so ResponsePayloadIntact has to follow on the frame it filled. That frame points into the
 * receive buffer and is valid only as long as the buffer.
 */
#include "access/transport/stream_frame.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace QX {

std::uint32_t StreamCrc(const std::uint8_t* data, std::size_t size) {
  // zlib's crc32 takes lengths as uInt; feed it in pieces that fit.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, data, piece);
    data += piece;
    size -= piece;
  }
  // zlib has already inverted its result, so this undoes the final inversion; empty input gives
  // 0xFFFFFFFF.
  return static_cast<std::uint32_t>(crc) ^ 0xFFFFFFFFu;
}

bool BuildRequestFrame(std::uint8_t* frame, const std::uint8_t* commandBlock,
                       std::uint32_t counter, bool pause, const std::uint8_t* payload,
                       std::size_t payloadSize) {
  if (payloadSize > kMaxRequestPayload) return false;
  if (payload == nullptr) payloadSize = 0;
  // Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
  const std::size_t padded = (payloadSize + 3) & ~std::size_t{3};
  StoreLe32(frame, kRequestFrameId);
  StoreLe32(frame + 12, counter);
  StoreLe32(frame + 16, static_cast<std::uint32_t>(padded));
  if (commandBlock[0] < 0x40) std::memcpy(frame + 20, kCdbTag, 8);
  std::memcpy(frame + 28, commandBlock, 16);
  StoreLe32(frame + 44, pause ? 1 : 0);
  std::memset(frame + 48, 0, 16);
  if (payloadSize > 0) {
    std::memcpy(frame + kFrameHeaderSize, payload, payloadSize);
    std::memset(frame + kFrameHeaderSize + payloadSize, 0, padded - payloadSize);
  }
  // The payload CRC goes in first because the header CRC starts at byte 8 and covers it.
  StoreLe32(frame + 8, StreamCrc(frame + kFrameHeaderSize, padded));
  StoreLe32(frame + 4, StreamCrc(frame + 8, kFrameHeaderSize - 8));
  return true;
}

FrameError ParseResponseFrame(const std::uint8_t* data, std::size_t received,
                              ResponseFrame& frame) {
  if (data == nullptr || received < kFrameHeaderSize) return FrameError::kTooShort;
  if (LoadLe32(data) != kResponseFrameId) return FrameError::kBadId;
  if (LoadLe32(data + 4) != StreamCrc(data + 8, kFrameHeaderSize - 8))
    return FrameError::kBadHeaderCrc;
  const std::uint32_t payloadSize = LoadLe32(data + 20);
  // At least a header was received, so the subtraction cannot wrap.
  if (payloadSize > received - kFrameHeaderSize) return FrameError::kBadLength;
  if (std::memcmp(data + 24, kStatusBlockTag, kStatusBlockTagSize) != 0)
    return FrameError::kBadSense;
  frame.payloadCrc = LoadLe32(data + 8);
  frame.counter = LoadLe32(data + 12);
  frame.sequence = LoadLe32(data + 16);
  frame.payloadSize = payloadSize;
  frame.statusBlock = data + 24;
  frame.payload = data + kFrameHeaderSize;
  return FrameError::kNone;
}

bool ResponsePayloadIntact(const ResponseFrame& frame) {
  return StreamCrc(frame.payload, frame.payloadSize) == frame.payloadCrc;
}

}  // namespace QX
