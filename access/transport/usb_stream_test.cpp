/*
 * Drives the USB stream class against a fake scanner on a fake clock, so timeouts of seconds pass
 * without real waiting. Most tests follow one path: prepare the fake's answers or faults, start
 * the stream, issue SCSI-style blocks through small helpers, then compare the returned bytes with
 * what the fake recorded. Faults are armed just before the transfer they should hit, so the order
 * of set-up, start and scan matters. After many failures the tests also count the receive buffers,
 * since a lost one would shrink a fixed pool. The last two tests go through the C-style kusb entry
 * points instead of the class.
 */
#include "access/transport/usb_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "access/transport/kusb.h"
#include "access/transport/stream_frame.h"
#include "testing/fake_clock.h"
#include "testing/fake_usb_scanner.h"

namespace {

using qx::testing::FakeUsbScanner;
using Corruption = FakeUsbScanner::Corruption;

// The low three bits are shifted out and the byte sequence repeats only after 2048 entries, so
// 3000-byte frames that were swapped or repeated would not compare equal. With seed 5 it begins 0,
// 4, 8. The same seed gives the same start at any size, so a short pattern is a prefix of a longer
// one.
std::vector<std::uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) >> 3);
  return bytes;
}

// Hands the stream a device that is already open with interface 0 claimed. Each test starts the
// stream itself, because many must prepare the fake before the start.
class UsbStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_scanner.Init(), 0);
    ASSERT_EQ(m_scanner.GetDeviceList(), 1);
    ASSERT_EQ(m_scanner.Open(0), 0);
    ASSERT_EQ(m_scanner.ClaimInterface(0), 0);
  }
  // Also runs after tests that have already stopped the stream or whose start failed, so Stop has
  // to bear a repeated call and a call without a running stream.
  void TearDown() override { m_stream.Stop(); }

  void Start() { ASSERT_TRUE(m_stream.Start()); }

  // Zero-fills the command to 16 bytes, so a test lists only the leading ones; the list must not
  // be longer than 16. An empty vector goes out as a null pointer with size 0, the form of a
  // command without data. The result is that of Request: a byte count, or -1 on failure.
  int Run(std::initializer_list<std::uint8_t> block, bool toScanner, std::vector<std::uint8_t>& data,
          unsigned char* status = nullptr, int statusSize = 0) {
    unsigned char cdb[16] = {};
    std::copy(block.begin(), block.end(), cdb);
    return m_stream.Request(cdb, toScanner, status, statusSize, data.empty() ? nullptr : data.data(),
                            static_cast<int>(data.size()));
  }
  // The length goes into bytes 6 to 8, high byte first: 3000 is 0x0BB8, sent as 0x00, 0x0B, 0xB8.
  // Byte 2 stays 0, which sets an image read apart from the 0x80 read below.
  int ImageRead(std::vector<std::uint8_t>& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    return Run({0x28, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
               false, data);
  }
  // Sends a one-byte window list, so success is 1, the number of bytes written. The tests use 0x01
  // for a scan whose frames are pushed and 0xFC for one where each read has to ask.
  int Scan(std::uint8_t windowId) {
    std::vector<std::uint8_t> list{windowId};
    return Run({0x1B, 0, 0, 0, 1}, true, list);
  }
  // Only the last length byte is filled, so the buffer must stay at 255 bytes or fewer.
  int ReadType80(std::vector<std::uint8_t>& data) {
    return Run({0x28, 0, 0x80, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(data.size())}, false, data);
  }
  // Every receive buffer is accounted for: one being filled or free, or queued.
  void ExpectNoBufferLost() {
    // The buffer under the pending receive still counts in the free queue, so the two sizes add up
    // to 10 whenever no request is running. This does not hold after Stop, which empties the free
    // queue.
    EXPECT_EQ(m_stream.FreeQueueSize() + m_stream.ImageQueueSize(),
              static_cast<std::size_t>(QX::CUsbStream::kFreeBuffers));
  }

  // Declaration order matters: the scanner uses the clock, and the stream keeps references to the
  // scanner and its clock, so the stream comes last and is destroyed first. The endpoints are
  // given as in, then out; 0x81 has the USB direction bit set for input.
  qx::testing::FakeClock m_clock;
  FakeUsbScanner m_scanner{m_clock, QX::kScannerVendorId, QX::kStreamProductId};
  QX::CUsbStream m_stream{m_scanner, m_scanner.SettledClock(), 0x81, 0x02};
};

// The start request uses up a counter value, hence 1 afterwards, unlike the internal pause
// request, which gives its value back.
TEST_F(UsbStream, StartSendsTheStartRequestAndDrainsOldFrames) {
  m_scanner.QueueStaleFrames(3);
  Start();
  EXPECT_EQ(m_scanner.ControlRequests(), std::vector<std::uint8_t>{0x40});
  EXPECT_EQ(m_stream.RequestCounter(), 1u);
  EXPECT_TRUE(m_stream.EventThreadRunning());
  // Stale frames are gone: the next answer is the one asked for.
  std::vector<std::uint8_t> none;
  EXPECT_EQ(Run({0x00}, false, none), 0);
  EXPECT_EQ(m_scanner.BadRequestFrames(), 0);
}

// The block sent differs from the caller's: byte 4 leaves as 255 although 36 was asked for, and
// only 36 bytes come back to the caller's buffer.
TEST_F(UsbStream, InquiryAsksFor255AndCopiesWhatWasAsked) {
  Start();
  std::vector<std::uint8_t> data(36, 0xEE);
  unsigned char status[28] = {};
  EXPECT_EQ(Run({0x12, 0, 0, 0, 36}, false, data, status, 28), 36);
  const auto commands = m_scanner.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].block[4], 255);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(data[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(std::memcmp(status, "SCSISENSE", 9), 0);
}

// The scanner's status 2 travels in the status block only; the request itself still returns 0. The
// 0x77 filling shows any write past the permitted length.
TEST_F(UsbStream, StatusIsCopiedAsFarAsTheBufferHolds) {
  m_scanner.SetHandler([](const FakeUsbScanner::Command&) {
    FakeUsbScanner::Reply reply;
    reply.finalStatus = qx::testing::MakeStatusBlock(2, 0x05, 0x2400, 0x0A0B0C0D);
    return reply;
  });
  Start();
  std::vector<std::uint8_t> none;
  for (int size : {9, 10, 28, 40}) {
    std::vector<unsigned char> status(40, 0x77);
    EXPECT_EQ(Run({0x00}, false, none, status.data(), size), 0);
    // Upper limit of what may be written: size 9 gives 0, since under 10 nothing is copied, 10
    // gives 10, 28 gives 28, and 40 gives 30.
    const int copied = size < 10 ? 0 : std::min(size, 30);
    for (int i = copied; i < 40; ++i)
      EXPECT_EQ(status[static_cast<std::size_t>(i)], 0x77) << size << " " << i;
    if (size >= 28) {
      QX::StatusOutcome outcome;
      ASSERT_TRUE(QX::DecodeStatusBlock(status.data(), 28, outcome));
      EXPECT_EQ(outcome.status, 2);
      EXPECT_EQ(outcome.lastAsc, 0x2400u);
      EXPECT_EQ(outcome.information, 0x0A0B0C0Du);
    }
  }
}

// The padding shows on the wire only; the return value stays the caller's own size.
TEST_F(UsbStream, WritesCarryTheirDataPaddedToFourBytes) {
  Start();
  for (std::size_t size : {std::size_t{100}, std::size_t{101}, QX::kMaxRequestPayload}) {
    std::vector<std::uint8_t> data = Pattern(size, 5);
    EXPECT_EQ(Run({0x2A, 0, 0x80, 0, 0, 0, 0, static_cast<std::uint8_t>(size >> 8),
                   static_cast<std::uint8_t>(size)},
                  true, data),
              static_cast<int>(size));
    std::vector<std::uint8_t> expected = data;
    // Rounds up to a multiple of four: 101 becomes 104 with three zero bytes, while 100 stays 100.
    expected.resize((size + 3) / 4 * 4, 0);
    EXPECT_EQ(m_scanner.Commands().back().written, expected) << size;
  }
  EXPECT_EQ(m_scanner.BadRequestFrames(), 0);
}

// The unchanged counter shows that the size is checked before a counter value is spent.
TEST_F(UsbStream, RefusesAWriteBeyondOneFrameWithoutSendingIt) {
  Start();
  std::vector<std::uint8_t> data(QX::kMaxRequestPayload + 1, 1);
  const std::uint32_t counter = m_stream.RequestCounter();
  EXPECT_EQ(Run({0x2A, 0, 0x80}, true, data), -1);
  EXPECT_TRUE(m_scanner.Commands().empty());
  EXPECT_EQ(m_stream.RequestCounter(), counter);
}

// A short answer is no failure: 50 bytes for a request of 200 return 50, and the byte after them
// keeps its old value.
TEST_F(UsbStream, ReadReturnsWhatTheScannerSent) {
  m_scanner.SetReadData(0x80, Pattern(300, 9));
  Start();
  std::vector<std::uint8_t> data(200);
  EXPECT_EQ(ReadType80(data), 200);
  const std::vector<std::uint8_t> sent = Pattern(300, 9);
  EXPECT_EQ(data, std::vector<std::uint8_t>(sent.begin(), sent.begin() + 200));
  m_scanner.SetReadData(0x80, Pattern(50, 9));
  std::vector<std::uint8_t> more(200, 0);
  EXPECT_EQ(ReadType80(more), 50);
  EXPECT_EQ(more[50], 0);
}

// The counter advances before it is sent: from 0xFFFFFFFE the first frame carries 0xFFFFFFFF, the
// next step would overflow to 0 and is moved on to 1, then 2 follows.
TEST_F(UsbStream, RequestCounterWrapsTo1AndNeverCarries0) {
  Start();
  m_stream.SetRequestCounter(0xFFFFFFFEu);
  std::vector<std::uint8_t> none;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run({0x00}, false, none), 0);
  const auto commands = m_scanner.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].counter, 0xFFFFFFFFu);
  EXPECT_EQ(commands[1].counter, 1u);
  EXPECT_EQ(commands[2].counter, 2u);
}

// Each kind damages one frame, and the read after it must succeed, so a rejected answer may leave
// neither a leftover frame nor a missing receive behind.
TEST_F(UsbStream, ADamagedAnswerFailsAndGivesItsBufferBack) {
  Start();
  const Corruption kinds[] = {Corruption::kFrameId, Corruption::kHeaderCrc, Corruption::kPayloadCrc,
                              Corruption::kLength,  Corruption::kSense,     Corruption::kCounter,
                              Corruption::kTruncate};
  m_scanner.SetReadData(0x80, Pattern(64, 1));
  for (Corruption kind : kinds) {
    m_scanner.CorruptNextFrame(kind);
    std::vector<std::uint8_t> data(64, 0xAB);
    EXPECT_EQ(ReadType80(data), -1) << static_cast<int>(kind);
    // The untouched 0xAB bytes prove that a frame is checked completely before anything is copied
    // to the caller.
    EXPECT_EQ(data, std::vector<std::uint8_t>(64, 0xAB)) << static_cast<int>(kind);
    ExpectNoBufferLost();
    // The stream goes on with the next command.
    EXPECT_EQ(ReadType80(data), 64) << static_cast<int>(kind);
  }
}

TEST_F(UsbStream, PushedImageArrivesInSequenceAndWhole) {
  const std::vector<std::uint8_t> image = Pattern(10000, 3);
  m_scanner.SetImage(image, 3000);
  Start();
  ASSERT_EQ(Scan(0x01), 1);
  std::vector<std::uint8_t> received;
  // 10000 bytes in frames of 3000 arrive as 3000, 3000, 3000 and 1000, so the last read returns
  // less than its buffer holds.
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint8_t> data(3000);
    const int got = ImageRead(data);
    ASSERT_GT(got, 0) << i;
    received.insert(received.end(), data.begin(), data.begin() + got);
  }
  EXPECT_EQ(received, image);
  // One image read went out; the scanner pushed the rest.
  int imageReads = 0;
  for (const auto& c : m_scanner.Commands()) imageReads += c.block[0] == 0x28 ? 1 : 0;
  EXPECT_EQ(imageReads, 1);
  ExpectNoBufferLost();
}

// Counterpart of the pushed scan: 5000 bytes in reads of 2000 take three reads, and here all three
// reach the scanner.
TEST_F(UsbStream, ScanWithoutPushSendsAFrameForEveryImageRead) {
  const std::vector<std::uint8_t> image = Pattern(5000, 4);
  m_scanner.SetImage(image, 65536);
  Start();
  ASSERT_EQ(Scan(0xFC), 1);
  std::vector<std::uint8_t> received;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> data(2000);
    const int got = ImageRead(data);
    ASSERT_GT(got, 0);
    received.insert(received.end(), data.begin(), data.begin() + got);
  }
  EXPECT_EQ(received, image);
  int imageReads = 0;
  for (const auto& c : m_scanner.Commands()) imageReads += c.block[0] == 0x28 ? 1 : 0;
  EXPECT_EQ(imageReads, 3);
}

// The damaged frame has an intact predecessor, so the first read must succeed and only the second
// may fail, again without touching its buffer.
TEST_F(UsbStream, AnImageFrameOutOfSequenceFailsTheRead) {
  m_scanner.SetImage(Pattern(9000, 5), 3000);
  Start();
  ASSERT_EQ(Scan(0x01), 1);
  std::vector<std::uint8_t> data(3000);
  m_scanner.CorruptImageFrame(2, Corruption::kSequence);  // 3 where 2 is expected
  ASSERT_EQ(ImageRead(data), 3000);
  std::vector<std::uint8_t> second(3000, 0xCD);
  EXPECT_EQ(ImageRead(second), -1);
  EXPECT_EQ(second, std::vector<std::uint8_t>(3000, 0xCD));
  ExpectNoBufferLost();
}

TEST_F(UsbStream, APushedImageWithABadPayloadCrcNeverReachesTheCaller) {
  m_scanner.SetImage(Pattern(6000, 6), 3000);
  Start();
  m_scanner.CorruptImageFrame(1, Corruption::kPayloadCrc);
  ASSERT_EQ(Scan(0x01), 1);
  std::vector<std::uint8_t> data(3000, 0x12);
  EXPECT_EQ(ImageRead(data), -1);
  EXPECT_EQ(data, std::vector<std::uint8_t>(3000, 0x12));
  ExpectNoBufferLost();
}

// Twelve frames of 3000 bytes pass through queueing, pausing and resuming. The final comparison
// with the whole image shows that none is lost, repeated or reordered on the way.
TEST_F(UsbStream, QueuedImagesPauseTheScannerAndImageReadsResumeIt) {
  const std::vector<std::uint8_t> image = Pattern(3000 * 12, 7);
  m_scanner.SetImage(image, 3000);
  m_scanner.SetReadData(0x80, Pattern(16, 8));
  Start();
  ASSERT_EQ(Scan(0x01), 1);
  std::vector<std::uint8_t> received;
  auto take = [&]() {
    std::vector<std::uint8_t> data(3000);
    const int got = ImageRead(data);
    ASSERT_EQ(got, 3000);
    received.insert(received.end(), data.begin(), data.end());
  };
  take();  // frame 1; the scanner now pushes on its own

  // Three image frames are in flight when a READ of type 0x80 arrives: they queue.
  m_scanner.SetPushAhead(3);
  std::vector<std::uint8_t> small(16);
  ASSERT_EQ(ReadType80(small), 16);
  const std::size_t queued = m_stream.ImageQueueSize();
  EXPECT_GE(queued, 3u);
  EXPECT_FALSE(m_scanner.Commands().back().pause);

  // With more than one queued, the next command asks for a pause; the frames already
  // on their way still queue behind.
  ASSERT_EQ(ReadType80(small), 16);
  EXPECT_TRUE(m_scanner.Commands().back().pause);
  EXPECT_TRUE(m_stream.Paused());
  EXPECT_TRUE(m_scanner.Paused());
  // Three frames were queued and three more arrive, which exceeds four. The stream is already
  // paused by the flag in the command frame, so the control requests still hold only the start.
  EXPECT_GE(m_stream.ImageQueueSize(), queued + 3);
  EXPECT_EQ(m_scanner.ControlRequests(), std::vector<std::uint8_t>{0x40});

  // Image reads drain the queue and resume the scanner once at most one is left.
  while (m_stream.ImageQueueSize() > 1) take();
  // Resuming takes a control request of its own, 0x41, whereas this pause travelled inside an
  // ordinary command.
  EXPECT_FALSE(m_stream.Paused());
  EXPECT_FALSE(m_scanner.Paused());
  EXPECT_EQ(m_scanner.ControlRequests(), (std::vector<std::uint8_t>{0x40, 0x41}));
  m_scanner.SetPushAhead(0);
  while (received.size() < image.size()) take();
  EXPECT_EQ(received, image);
  ExpectNoBufferLost();
}

// Here the queue is empty when the command leaves, so its frame cannot carry the pause. The queue
// passes four while the answer is awaited, and a separate 0x42 request goes out.
TEST_F(UsbStream, MoreThanFourQueuedImagesSendThePauseRequest) {
  m_scanner.SetImage(Pattern(3000 * 10, 2), 3000);
  Start();
  ASSERT_EQ(Scan(0x01), 1);
  std::vector<std::uint8_t> data(3000);
  ASSERT_EQ(ImageRead(data), 3000);
  m_scanner.SetPushAhead(6);
  const std::uint32_t counter = m_stream.RequestCounter();
  std::vector<std::uint8_t> none;
  ASSERT_EQ(Run({0x00}, false, none), 0);
  EXPECT_GE(m_stream.ImageQueueSize(), 6u);
  EXPECT_TRUE(m_stream.Paused());
  EXPECT_EQ(m_scanner.ControlRequests(), (std::vector<std::uint8_t>{0x40, 0x42}));
  // The internal pause gave its counter back.
  EXPECT_EQ(m_stream.RequestCounter(), counter + 1);
  ExpectNoBufferLost();
}

// Twelve image frames precede the answer but there are only ten buffers, so the answer can never
// be reached. Queued images are kept, and the total still has to be ten.
TEST_F(UsbStream, RunningOutOfReceiveBuffersFailsWithoutLosingOne) {
  m_scanner.SetImage(Pattern(1000 * 20, 2), 1000);
  Start();
  ASSERT_EQ(Scan(0x01), 1);
  std::vector<std::uint8_t> data(1000);
  ASSERT_EQ(ImageRead(data), 1000);
  m_scanner.SetPushAhead(12);
  std::vector<std::uint8_t> none;
  EXPECT_EQ(Run({0x00}, false, none), -1);
  ExpectNoBufferLost();
  // No receive runs any more: later commands fail at once instead of waiting.
  const std::int64_t before = m_clock.NowMs();
  EXPECT_EQ(Run({0x00}, false, none), -1);
  EXPECT_LT(m_clock.NowMs() - before, QX::CUsbStream::kReceiveTimeoutMs);
}

// The image fits in one frame, which the first read takes. The second waits out the full 5000 ms,
// measured on the fake clock.
TEST_F(UsbStream, NoAnswerTimesOutAfterFiveSecondsOnTheClock) {
  m_scanner.SetImage(Pattern(100, 2), 100);
  Start();
  ASSERT_EQ(Scan(0x01), 1);
  std::vector<std::uint8_t> data(100);
  ASSERT_EQ(ImageRead(data), 100);
  const std::int64_t before = m_clock.NowMs();
  EXPECT_EQ(ImageRead(data), -1);  // the image has ended; nothing more comes
  EXPECT_GE(m_clock.NowMs() - before, QX::CUsbStream::kReceiveTimeoutMs);
}

// A short or stalled send fails only its own request, as the third command shows. Losing the
// device is final: the waiting request and the one after it both fail.
TEST_F(UsbStream, SendFailuresAndUnplugFailTheRequest) {
  Start();
  std::vector<std::uint8_t> none;
  m_scanner.FailBulk(1, FakeUsbScanner::Failure::kShort);
  EXPECT_EQ(Run({0x00}, false, none), -1);
  m_scanner.FailBulk(1, FakeUsbScanner::Failure::kStall);
  EXPECT_EQ(Run({0x00}, false, none), -1);
  EXPECT_EQ(Run({0x00}, false, none), 0);
  // Unplugged while the answer is awaited: the receive ends without a device.
  m_scanner.SetHandler([](const FakeUsbScanner::Command&) {
    FakeUsbScanner::Reply reply;
    reply.unplug = true;
    return reply;
  });
  EXPECT_EQ(Run({0x00}, false, none), -1);
  ExpectNoBufferLost();
  EXPECT_EQ(Run({0x00}, false, none), -1);
}

// The bound is one event wait plus the cancel wait, 100 + 1000 = 1100 ms on the fake clock.
TEST_F(UsbStream, StopEndsTheEventThreadWithinItsWait) {
  Start();
  const std::int64_t before = m_clock.NowMs();
  m_stream.Stop();
  EXPECT_FALSE(m_stream.EventThreadRunning());
  EXPECT_FALSE(m_scanner.InterfaceClaimed());
  EXPECT_LE(m_clock.NowMs() - before,
            QX::CUsbStream::kEventWaitMs + QX::CUsbStream::kCancelWaitMs);
  EXPECT_EQ(m_stream.FreeQueueSize(), 0u);
}

// With the cancel never reported, Stop has to give up after its 1000 ms and still join the event
// thread.
TEST_F(UsbStream, StopDoesNotWaitForEverForACancelNeverReported) {
  Start();
  m_scanner.IgnoreCancel(true);
  const std::int64_t before = m_clock.NowMs();
  m_stream.Stop();
  EXPECT_FALSE(m_stream.EventThreadRunning());
  EXPECT_GE(m_clock.NowMs() - before, QX::CUsbStream::kCancelWaitMs);
}

// The failure is armed before Start because Start itself submits the first receive. Stop must then
// cope with a stream that never fully ran.
TEST_F(UsbStream, StartFailsWhenTheReceiveCannotBeSubmitted) {
  m_scanner.FailAsyncSubmit(1);
  EXPECT_FALSE(m_stream.Start());
  m_stream.Stop();
  EXPECT_FALSE(m_stream.EventThreadRunning());
}

// Neither opens the device nor claims the interface, since kusb_open does that work here. The
// platform object refers to the scanner and its clock, so it is declared after them and destroyed
// first.
class UsbStreamTransport : public ::testing::Test {
 protected:
  qx::testing::FakeClock m_clock;
  FakeUsbScanner m_scanner{m_clock, QX::kScannerVendorId, QX::kStreamProductId};
  qx::testing::ScopedUsbPlatform m_platform{m_scanner, m_scanner.SettledClock()};
};

TEST_F(UsbStreamTransport, OpenStartsTheStreamAndCloseStopsIt) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  EXPECT_EQ(kusb_stream(), 1);
  const unsigned char unitReady[16] = {};
  unsigned char status[28] = {};
  EXPECT_EQ(kusb_stream_request(999, unitReady, false, status, 28, nullptr, 0), 0);
  EXPECT_EQ(std::memcmp(status, "SCSISENSE", 9), 0);
  // A block beginning with 0x41 reaches the scanner as a control request, recorded after the 0x40
  // that the open sent.
  const unsigned char resume[16] = {0x41};
  EXPECT_EQ(kusb_stream_request(999, resume, false, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(m_scanner.ControlRequests(), (std::vector<std::uint8_t>{0x40, 0x41}));
  EXPECT_EQ(kusb_close(999), 0);
  EXPECT_FALSE(m_scanner.Open());
  EXPECT_EQ(kusb_stream_request(999, unitReady, false, status, 28, nullptr, 0), -1);
}

// A failed start must also close the device again, otherwise the open would leave it held. Only
// one transfer is made to fail, so the second open succeeds.
TEST_F(UsbStreamTransport, AFailedStreamStartFailsTheOpen) {
  m_scanner.FailBulk(1, FakeUsbScanner::Failure::kStall);  // the start request
  EXPECT_EQ(kusb_open(nullptr), -2);
  EXPECT_FALSE(m_scanner.Open());
  EXPECT_EQ(kusb_stream(), 0);
  EXPECT_EQ(kusb_open(nullptr), 999);
}

}  // namespace
