#pragma once

// Frames of stream-mode USB scanners. Numbers are little-endian; both frame checksums are
// CRC-32/JAMCRC (the bitwise complement of the common CRC-32).

#include <cstddef>
#include <cstdint>

#include "access/transport/status_block.h"
#include "runtime/byte_order.h"

namespace QX {

// CRC-32/JAMCRC of the bytes: "123456789" gives 0x340BC6D9.
std::uint32_t StreamCrc(const std::uint8_t* data, std::size_t size);

constexpr std::uint32_t kRequestFrameId = 0xA3C59B71u;
constexpr std::uint32_t kResponseFrameId = 0xB517EA9Cu;
constexpr std::size_t kFrameHeaderSize = 64;
constexpr std::size_t kMaxRequestPayload = 65536;
constexpr std::size_t kRequestFrameSize = kFrameHeaderSize + kMaxRequestPayload;  // 65,600
constexpr std::size_t kResponseBufferSize = 4194304;                              // 4 MiB
constexpr std::size_t kMaxResponsePayload = kResponseBufferSize - kFrameHeaderSize;
constexpr char kCdbTag[] = "SCSICDB:";

// Control requests: a command byte and 15 zero bytes, no payload, no answer.
constexpr std::uint8_t kStreamStart = 0x40;
constexpr std::uint8_t kStreamResume = 0x41;
constexpr std::uint8_t kStreamPause = 0x42;

// Fills a request frame of kRequestFrameSize bytes. The tag is written only for a
// command block whose first byte is below 0x40; other fields not named keep what the
// frame held. The payload (at most kMaxRequestPayload bytes; null for none) is padded
// with zeros to a multiple of four. False, frame untouched, for a longer payload.
bool BuildRequestFrame(std::uint8_t* frame, const std::uint8_t* commandBlock,
                       std::uint32_t counter, bool pause, const std::uint8_t* payload,
                       std::size_t payloadSize);

// A response frame as received, pointing into the receive buffer.
struct ResponseFrame {
  std::uint32_t payloadCrc = 0;
  std::uint32_t counter = 0;
  std::uint32_t sequence = 0;  // 0 unless a pushed image frame
  std::uint32_t payloadSize = 0;
  const std::uint8_t* statusBlock = nullptr;  // kStatusBlockSize bytes
  const std::uint8_t* payload = nullptr;
};

enum class FrameError {
  kNone,
  kTooShort,       // fewer than 64 bytes
  kBadId,
  kBadHeaderCrc,
  kBadLength,      // 64 + payload length beyond the bytes received
  kBadSense,       // status block without its tag
};

// Checks the header of received bytes (id, header CRC, length, status tag) in that order.
FrameError ParseResponseFrame(const std::uint8_t* data, std::size_t received,
                              ResponseFrame& frame);
bool ResponsePayloadIntact(const ResponseFrame& frame);

inline std::uint32_t LoadLe32(const std::uint8_t* p) { return GetLe32(p); }
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) { PutLe32(p, v); }

}  // namespace QX
