/*
 * Pins the byte layout and checksums of stream-mode frames and the decoding of the status block
 * they carry. Checksums are compared with zlib's crc32, so the frame code is not judged by its own
 * arithmetic. Requests are built into prefilled buffers, which shows the bytes the builder leaves
 * alone as well as those it writes. Responses start from one intact frame that each test parses as
 * it is or damages in a chosen place; the header check and the payload check are separate calls.
 */
#include "access/transport/stream_frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "testing/fake_usb_scanner.h"

namespace {

using QX::FrameError;

TEST(StreamCrc, IsTheComplementOfZlibCrc32) {
  const char* check = "123456789";
  EXPECT_EQ(QX::StreamCrc(reinterpret_cast<const std::uint8_t*>(check), 9), 0x340BC6D9u);
  std::vector<std::uint8_t> bytes(70000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // zlib complements its result at the end, so flipping all 32 bits again gives the JAMCRC form.
  EXPECT_EQ(QX::StreamCrc(bytes.data(), bytes.size()),
            static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()))) ^
                0xFFFFFFFFu);
  // Null is accepted with size 0; zlib's value for no bytes is 0, whose complement is all ones.
  EXPECT_EQ(QX::StreamCrc(nullptr, 0), 0xFFFFFFFFu);
}

TEST(StatusBlock, DecodesStatusSenseAscAndInformation) {
  const auto block = qx::testing::MakeStatusBlock(2, 0x25, 0x2400, 0x01020304);
  QX::StatusOutcome outcome;
  ASSERT_TRUE(QX::DecodeStatusBlock(block.data(), block.size(), outcome));
  EXPECT_EQ(outcome.status, 2);
  // The sense key comes back whole: 0x25 is not cut to its low four bits.
  EXPECT_EQ(outcome.senseKey, 0x25);
  EXPECT_EQ(outcome.lastAsc, 0x2400u);
  EXPECT_EQ(outcome.information, 0x01020304u);
}

// The decoder translates this one on the way in: wire status 0x18 is stored as 0x22, so callers
// must compare with 0x22.
TEST(StatusBlock, RecordsStatus18AsReservationConflict) {
  const auto block = qx::testing::MakeStatusBlock(0x18);
  QX::StatusOutcome outcome;
  ASSERT_TRUE(QX::DecodeStatusBlock(block.data(), block.size(), outcome));
  EXPECT_EQ(outcome.status, 0x22);
}

TEST(StatusBlock, RefusesAShortBlockOrOneWithoutItsTag) {
  auto block = qx::testing::MakeStatusBlock(2, 5, 0x2400, 7);
  QX::StatusOutcome outcome;
  // A marker value: after three refusals it must still be 99, so a failed decode leaves the
  // outcome as it was.
  outcome.status = 99;
  // One byte less than the 28 a status block needs.
  EXPECT_FALSE(QX::DecodeStatusBlock(block.data(), 27, outcome));
  block[8] = 'e';
  EXPECT_FALSE(QX::DecodeStatusBlock(block.data(), block.size(), outcome));
  EXPECT_FALSE(QX::DecodeStatusBlock(nullptr, 28, outcome));
  EXPECT_EQ(outcome.status, 99);
}

std::uint32_t Le32(const std::uint8_t* p) { return QX::LoadLe32(p); }

TEST(RequestFrame, CarriesEveryFieldWithBothCrcs) {
  // The 0xAA fill tells bytes written as zero from bytes never written.
  std::vector<std::uint8_t> frame(QX::kRequestFrameSize, 0xAA);
  const std::uint8_t block[16] = {0x2A, 0, 0x80, 0, 0, 0, 0, 0, 5};
  const std::uint8_t payload[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(QX::BuildRequestFrame(frame.data(), block, 7, true, payload, 5));
  EXPECT_EQ(Le32(&frame[0]), 0xA3C59B71u);
  EXPECT_EQ(Le32(&frame[12]), 7u);
  EXPECT_EQ(Le32(&frame[16]), 8u);  // rounded up to a multiple of 4
  EXPECT_EQ(std::memcmp(&frame[20], "SCSICDB:", 8), 0);
  EXPECT_EQ(std::memcmp(&frame[28], block, 16), 0);
  EXPECT_EQ(Le32(&frame[44]), 1u);
  for (int i = 48; i < 64; ++i) EXPECT_EQ(frame[i], 0) << i;
  EXPECT_EQ(std::memcmp(&frame[64], payload, 5), 0);
  EXPECT_EQ(frame[69], 0);  // padding is zero, not what the buffer held
  // Five payload bytes pad to eight, so the write ends at 64 + 8 = 72 and this byte keeps its
  // fill.
  EXPECT_EQ(frame[72], 0xAA);
  // The payload CRC covers the padded eight bytes, not the five passed in.
  EXPECT_EQ(Le32(&frame[8]),
            static_cast<std::uint32_t>(crc32(0L, &frame[64], 8)) ^ 0xFFFFFFFFu);
  // The header CRC covers bytes 8 to 63, which include the payload CRC at 8, so it has to be
  // computed last.
  EXPECT_EQ(Le32(&frame[4]),
            static_cast<std::uint32_t>(crc32(0L, &frame[8], 56)) ^ 0xFFFFFFFFu);
}

TEST(RequestFrame, ControlRequestKeepsTheTagThatWasThere) {
  std::vector<std::uint8_t> frame(QX::kRequestFrameSize, 0);
  const std::uint8_t control[16] = {0x40};
  ASSERT_TRUE(QX::BuildRequestFrame(frame.data(), control, 1, false, nullptr, 0));
  // 0x40 is the first command byte that gets no tag, so the zeros of the fresh frame remain.
  EXPECT_EQ(Le32(&frame[20]), 0u);
  // Command byte 0 is below 0x40 and writes the tag, which the control request after it must leave
  // in place.
  const std::uint8_t unitReady[16] = {};
  ASSERT_TRUE(QX::BuildRequestFrame(frame.data(), unitReady, 2, false, nullptr, 0));
  ASSERT_TRUE(QX::BuildRequestFrame(frame.data(), control, 3, false, nullptr, 0));
  EXPECT_EQ(std::memcmp(&frame[20], "SCSICDB:", 8), 0);
  EXPECT_EQ(Le32(&frame[16]), 0u);
}

TEST(RequestFrame, RefusesAPayloadBeyondItsArea) {
  std::vector<std::uint8_t> frame(QX::kRequestFrameSize, 0x11);
  std::vector<std::uint8_t> payload(QX::kMaxRequestPayload + 1, 1);
  const std::uint8_t block[16] = {0x2A};
  EXPECT_FALSE(QX::BuildRequestFrame(frame.data(), block, 1, false, payload.data(), payload.size()));
  EXPECT_EQ(frame[0], 0x11);
  // Exactly 65,536 bytes still fit; the limit is inclusive and needs no padding.
  EXPECT_TRUE(QX::BuildRequestFrame(frame.data(), block, 1, false, payload.data(),
                                    QX::kMaxRequestPayload));
  EXPECT_EQ(Le32(&frame[16]), QX::kMaxRequestPayload);
}

// The payload is 100 bytes with each byte equal to its index, so the whole frame is 64 + 100 = 164
// bytes.
std::vector<std::uint8_t> GoodResponse() {
  std::vector<std::uint8_t> payload(100);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  return qx::testing::MakeResponseFrame(9, 3, qx::testing::MakeStatusBlock(2, 5, 0x2600), payload);
}

TEST(ResponseFrame, ParsesAnIntactFrame) {
  const auto bytes = GoodResponse();
  QX::ResponseFrame frame;
  ASSERT_EQ(QX::ParseResponseFrame(bytes.data(), bytes.size(), frame), FrameError::kNone);
  EXPECT_EQ(frame.counter, 9u);
  EXPECT_EQ(frame.sequence, 3u);
  EXPECT_EQ(frame.payloadSize, 100u);
  EXPECT_EQ(frame.payload[99], 99);
  EXPECT_EQ(frame.statusBlock[9], 2);
  EXPECT_TRUE(QX::ResponsePayloadIntact(frame));
}

TEST(ResponseFrame, RefusesEachDamageInTurn) {
  struct Case {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>&);
    std::size_t received;  // 0: the whole frame
    FrameError expected;
  };
  // Recomputes the header CRC after a header field is changed; without it the parser would stop at
  // kBadHeaderCrc and never reach the length or tag check.
  auto reseal = [](std::vector<std::uint8_t>& f) {
    QX::StoreLe32(&f[4], QX::StreamCrc(&f[8], 56));
  };
  // The damage functions are plain function pointers, so their lambdas can't capture; a static is
  // usable without capture.
  static decltype(reseal) s_reseal = reseal;
  // A length of 101 is one more than arrived. 0xFFFFFFF0 guards the addition: plus 64 it would
  // wrap in 32 bits to 48 and seem to fit in 164 bytes. The cut frame has a valid header, but 150
  // bytes are fewer than the 164 it announces.
  const Case cases[] = {
      {"short", [](std::vector<std::uint8_t>&) {}, 63, FrameError::kTooShort},
      {"id", [](std::vector<std::uint8_t>& f) { f[3] ^= 1; }, 0, FrameError::kBadId},
      {"header crc", [](std::vector<std::uint8_t>& f) { f[13] ^= 1; }, 0, FrameError::kBadHeaderCrc},
      {"length", [](std::vector<std::uint8_t>& f) { QX::StoreLe32(&f[20], 101); s_reseal(f); }, 0,
       FrameError::kBadLength},
      {"huge length", [](std::vector<std::uint8_t>& f) { QX::StoreLe32(&f[20], 0xFFFFFFF0u); s_reseal(f); },
       0, FrameError::kBadLength},
      {"sense", [](std::vector<std::uint8_t>& f) { f[24] = 's'; s_reseal(f); }, 0, FrameError::kBadSense},
      {"cut payload", [](std::vector<std::uint8_t>&) {}, 150, FrameError::kBadLength},
  };
  for (const Case& c : cases) {
    auto bytes = GoodResponse();
    c.damage(bytes);
    QX::ResponseFrame frame;
    EXPECT_EQ(QX::ParseResponseFrame(bytes.data(), c.received ? c.received : bytes.size(), frame),
              c.expected)
        << c.name;
  }
}

TEST(ResponseFrame, PayloadCrcCatchesOneFlippedBit) {
  auto bytes = GoodResponse();
  bytes[64 + 50] ^= 0x10;
  QX::ResponseFrame frame;
  // Parsing succeeds despite the flipped payload bit because it checks only the header; a caller
  // must also ask ResponsePayloadIntact before using the payload.
  ASSERT_EQ(QX::ParseResponseFrame(bytes.data(), bytes.size(), frame), FrameError::kNone);
  EXPECT_FALSE(QX::ResponsePayloadIntact(frame));
}

}  // namespace
