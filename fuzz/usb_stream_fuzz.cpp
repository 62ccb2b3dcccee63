// Arbitrary bytes as a stream-mode scanner's response frame (received whole or cut short)
// and as a status block: the frame parser, the payload check and the status decoder must
// refuse what is not valid without reading past what was received.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "access/transport/status_block.h"
#include "access/transport/stream_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the received bytes, so that any read beyond them is caught.
  std::vector<std::uint8_t> received(data, data + size);
  QX::ResponseFrame frame;
  if (QX::ParseResponseFrame(received.data(), received.size(), frame) == QX::FrameError::kNone) {
    if (frame.payload + frame.payloadSize > received.data() + received.size()) __builtin_trap();
    volatile bool intact = QX::ResponsePayloadIntact(frame);
    (void)intact;
    QX::StatusOutcome outcome;
    if (!QX::DecodeStatusBlock(frame.statusBlock, QX::kStatusBlockSize, outcome)) __builtin_trap();
  }
  QX::StatusOutcome outcome;
  if (QX::DecodeStatusBlock(received.data(), received.size(), outcome) && outcome.status == 0x18)
    __builtin_trap();
  return 0;
}
