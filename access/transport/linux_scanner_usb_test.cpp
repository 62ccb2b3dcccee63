/*
 * Drives the scan calls of LinuxScanner against a fake USB scanner and checks both the results and
 * what crossed the bus. The usual path is to set the fake's reply, open handle 1, mark how many
 * bulk transfers it has seen, send one command, and compare the transfers after the mark.
 * Time-outs pass on a fake clock, which lets a test measure exactly how long a command waited. The
 * clock, the USB platform and the current handle live outside the test objects, so the fixture has
 * to put them back after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/transport/kusb.h"
#include "access/transport/linux_scanner.h"
#include "testing/fake_clock.h"
#include "testing/fake_usb_scanner.h"
#include "testing/temp_dir.h"

// The command exchange with a scanner on USB (handle 1) against the fake USB scanner:
// the command block in the vendor control request, status blocks around the data, the
// split of the data phase, failures as connection losses, and stream-mode scanners.

namespace {

using qx::testing::FakeUsbScanner;
using qx::testing::MakeStatusBlock;
using Failure = FakeUsbScanner::Failure;
using Bytes = std::vector<std::uint8_t>;

// The step of 13 is odd, so any 256 neighbouring bytes are all different and a lost or doubled
// byte shows up in a comparison. Seed 1 gives 1, 14, 27 and so on, wrapping at 256.
Bytes Pattern(std::size_t size, unsigned seed = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

// The product id is a constructor argument because the fake needs it when it is built; a derived
// fixture passes another one to run the same setup with a different kind of scanner.
class UsbScannerTest : public ::testing::Test {
 protected:
  explicit UsbScannerTest(std::uint16_t product = 0x50)
      : m_fake(m_clock, QX::kScannerVendorId, product) {}

  void SetUp() override {
    tCallbacks callbacks{};
    const std::string folder = m_dir.Path().string();
    callbacks.psTraceFolderPath = folder.c_str();
    LinuxScanner::setCallBacks(callbacks);
    LinuxScanner::SetClock(&m_clock);
    m_scanner = std::make_unique<LinuxScanner>();
  }
  void TearDown() override {
    // The current handle is static, so one left open would carry over into the next test. The
    // close runs while the fake platform is still installed, since members are destroyed only
    // after TearDown.
    if (LinuxScanner::CurrentHandle() != -1) m_scanner->scanCloseScanner(LinuxScanner::CurrentHandle());
    m_scanner.reset();
    // Taken away after the scanner is gone, because m_clock dies with the fixture and the static
    // pointer must not outlive it.
    LinuxScanner::SetClock(nullptr);
  }
  void Open() { ASSERT_EQ(m_scanner->scanOpenScanner(1), 0); }
  // The scanner answers every command with this.
  void Answer(FakeUsbScanner::Reply reply) {
    // The reply is captured by value, so a test has to fill it in completely before calling
    // Answer; later changes to its own copy have no effect.
    m_fake.SetHandler([reply](const FakeUsbScanner::Command&) { return reply; });
  }
  // Bulk transfers asked since the mark.
  std::vector<int> BulkSince(std::size_t mark) const {
    // A mark taken after Open leaves out any transfers made while opening.
    const auto all = m_fake.BulkLengths();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
  }

  qx::testing::TempDir m_dir;
  // Members are built in this order: the clock goes into m_fake, and m_fake into m_platform.
  // Reordering them would hand out references to objects not yet constructed.
  qx::testing::FakeClock m_clock;
  FakeUsbScanner m_fake;
  qx::testing::ScopedUsbPlatform m_platform{m_fake, m_fake.SettledClock()};
  std::unique_ptr<LinuxScanner> m_scanner;
};

TEST_F(UsbScannerTest, WithoutAScannerOnUsbNothingOpens) {
  m_fake.SetDevices({});
  EXPECT_EQ(m_scanner->scanOpenScanner(1), -153);
  // The failed open bound nothing: the handle is not open.
  EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
  // Without an open handle the answer is kOrmNotOpen (-152), not the -153 that the failed open
  // gave.
  EXPECT_EQ(m_scanner->scanTestUnitReady(1), -152);
  EXPECT_EQ(m_scanner->scanCloseScanner(1), -152);
}

TEST_F(UsbScannerTest, CommandBlockGoesOutInTheVendorControlRequest) {
  Open();
  m_fake.SetReadData(0x80, Pattern(0x1234));
  Bytes data(0x1234);
  std::uint32_t received = 0;
  ASSERT_EQ(m_scanner->scanRead(1, data.data(), 0x1234, 0x80, 0x0102, &received), 0);
  const auto commands = m_fake.Commands();
  ASSERT_EQ(commands.size(), 1u);
  // Type 0x80 sits in byte 2, the qualifier 0x0102 in bytes 4 and 5, and the length 0x1234 in
  // bytes 6 to 8, high byte first. The remaining bytes of the 16 must be zero.
  const std::uint8_t expected[16] = {0x28, 0, 0x80, 0, 0x01, 0x02, 0x00, 0x12, 0x34};
  EXPECT_EQ(std::memcmp(commands[0].block.data(), expected, 16), 0);
  EXPECT_EQ(received, 0x1234u);
  EXPECT_EQ(data, Pattern(0x1234));
}

TEST_F(UsbScannerTest, PreStatusWithTheIncorrectLengthFlagShortensTheDataPhase) {
  FakeUsbScanner::Reply reply;
  // The last argument is the number of bytes that will not come: 1000 asked less 200 leaves a data
  // phase of 800.
  reply.preStatus = MakeStatusBlock(0, 0x20, 0, 200);
  reply.data = Pattern(800);
  reply.finalStatus = MakeStatusBlock(0, 0x20, 0, 200);
  Answer(reply);
  Open();
  const std::size_t mark = m_fake.BulkLengths().size();
  Bytes data(1000, 0);
  std::uint32_t received = 0;
  EXPECT_EQ(m_scanner->scanRead(1, data.data(), 1000, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 800u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 800), Pattern(800));
  // Pre-status, 512 bytes, the rest of 288 asked as 516, final status.
  EXPECT_EQ(BulkSince(mark), (std::vector<int>{28, 512, 516, 28}));
}

TEST_F(UsbScannerTest, CheckConditionBeforeTheDataEndsTheCommand) {
  FakeUsbScanner::Reply reply;
  reply.preStatus = MakeStatusBlock(2, 5, 0x2400);
  Answer(reply);
  Open();
  const std::size_t mark = m_fake.BulkLengths().size();
  Bytes data(1000);
  std::uint32_t received = 0;
  EXPECT_EQ(m_scanner->scanRead(1, data.data(), 1000, 0x80, 0, &received), 2);
  EXPECT_EQ(m_scanner->scanGetLastAsc(1), 0x2400);
  // The pre-status is the only transfer: after a check condition neither data nor a final status
  // may be read, or the read would wait for bytes that do not come.
  EXPECT_EQ(BulkSince(mark), (std::vector<int>{28}));
}

// One data phase: its direction, its byte count and the transfer lengths expected between the two
// status blocks.
struct ChunkCase {
  const char* name;
  bool toScanner;
  std::uint32_t count;
  std::vector<int> lengths;  // bulk transfers of the data phase
};

class UsbDataPhase : public UsbScannerTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(UsbDataPhase, SplitsAsTheScannerExpects) {
  const ChunkCase& c = GetParam();
  const Bytes source = Pattern(c.count, 7);
  FakeUsbScanner::Reply reply;
  // The fake has to know how many bytes belong to the command, because the last write is padded:
  // 129 bytes travel as 256, yet the recorded data must equal the 129 of the source.
  if (c.toScanner)
    reply.expectWrite = c.count;
  else
    reply.data = source;
  Answer(reply);
  Open();
  const std::size_t mark = m_fake.BulkLengths().size();
  Bytes data = c.toScanner ? source : Bytes(c.count, 0);
  std::uint32_t received = 0;
  const int result = c.toScanner
                         ? m_scanner->scanSend(1, data.data(), c.count, 0x80, 0)
                         : m_scanner->scanRead(1, data.data(), c.count, 0x80, 0, &received);
  EXPECT_EQ(result, 0);
  // The 28s on both sides are the pre-status and the final status.
  std::vector<int> expected{28};
  expected.insert(expected.end(), c.lengths.begin(), c.lengths.end());
  expected.push_back(28);
  EXPECT_EQ(BulkSince(mark), expected);
  if (c.toScanner) {
    EXPECT_EQ(m_fake.Commands().back().written, source);
  } else {
    EXPECT_EQ(received, c.count);
    EXPECT_EQ(data, source);
  }
}

// The sizes sit around the block limits. A read always ends with a request of 516, even when
// nothing is left (1024) or when 512 bytes or fewer make up the whole phase. A write rounds its
// rest up to a multiple of 128, so 1000 goes out as 512 and 488 padded to 512, and it sends no
// second transfer when the rest is zero (1024).
INSTANTIATE_TEST_SUITE_P(
    Exchanges, UsbDataPhase,
    ::testing::Values(ChunkCase{"Read1000", false, 1000, {512, 516}},
                      ChunkCase{"Read1024", false, 1024, {1024, 516}},
                      ChunkCase{"Read300", false, 300, {516}},
                      ChunkCase{"Read512", false, 512, {516}},
                      ChunkCase{"Read1", false, 1, {516}},
                      ChunkCase{"Read4MiBAndMore", false, 4194304 * 2 + 1000,
                                {4194304, 4194304, 512, 516}},
                      ChunkCase{"Write1000", true, 1000, {512, 512}},
                      ChunkCase{"Write1024", true, 1024, {1024}},
                      ChunkCase{"Write129", true, 129, {256}},
                      ChunkCase{"Write128", true, 128, {128}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// The first transfer brings 512 bytes and the second, asked as 516, only 88. The count is
// therefore 600, and byte 600 must keep its filling of 0x99.
TEST_F(UsbScannerTest, AShortAnswerReachesTheCallerOnlyAsFarAsItCame) {
  FakeUsbScanner::Reply reply;
  reply.data = Pattern(600);
  Answer(reply);
  Open();
  Bytes data(1000, 0x99);
  std::uint32_t received = 0;
  EXPECT_EQ(m_scanner->scanRead(1, data.data(), 1000, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 600u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 600), Pattern(600));
  EXPECT_EQ(data[600], 0x99);
}

TEST_F(UsbScannerTest, TransferFailuresAreConnectionLossesAndTheNextCommandReopens) {
  struct Case {
    const char* name;
    int nth;  // bulk transfer of the exchange: 1 pre-status, 2 first data, 3 rest, 4 final
    Failure failure;
    std::int64_t waitedMs;
    bool control = false;  // nth is the control request (the command block) instead
  };
  // A read of 2000 bytes makes four bulk transfers: 28 for the pre-status, 1536 as whole blocks,
  // 516 for the rest of 464, and 28 for the final status.
  const Case cases[] = {
      {"pre-status stalls", 1, Failure::kStall, 0},
      {"pre-status times out", 1, Failure::kTimeout, QX::kUsbTimeoutMs},
      {"first block stalls", 2, Failure::kStall, 0},
      {"rest times out", 3, Failure::kTimeout, QX::kUsbTimeoutMs},
      {"unplugged before the final status", 4, Failure::kUnplug, 0},
      {"short pre-status", 1, Failure::kShort, 0},
      {"short command block", 1, Failure::kShort, 0, true},
  };
  FakeUsbScanner::Reply reply;
  reply.data = Pattern(2000);
  Answer(reply);
  for (const Case& c : cases) {
    // A new fake for each case starts with an init count of zero and no leftover failure.
    FakeUsbScanner fake(m_clock, QX::kScannerVendorId, 0x50);
    fake.SetHandler([reply](const FakeUsbScanner::Command&) { return reply; });
    QX::SetUsbPlatform(&fake, &fake.SettledClock());
    ASSERT_EQ(m_scanner->scanOpenScanner(1), 0) << c.name;
    if (c.control) {
      fake.FailControl(c.nth, c.failure);
    } else {
      // Set up after the open, so the failure can hit only the command under test.
      fake.FailBulk(c.nth, c.failure);
    }
    Bytes data(2000);
    std::uint32_t received = 0;
    const std::int64_t before = m_clock.SleptMs();
    EXPECT_EQ(m_scanner->scanRead(1, data.data(), 2000, 0x80, 0, &received), -117) << c.name;
    // One time-out at most: a failed read is not repeated on a reopened device.
    EXPECT_EQ(m_clock.SleptMs() - before, c.waitedMs) << c.name;
    EXPECT_EQ(m_scanner->scanGetLastAsc(1), 0x4A00) << c.name;
    EXPECT_FALSE(fake.Open()) << c.name;
    // Still one init: the failed command itself must not reopen the device.
    EXPECT_EQ(fake.InitCount(), 1) << c.name;
    if (c.failure != Failure::kUnplug) {
      // The failure applies once, so the next command reopens the device and gets the whole data.
      EXPECT_EQ(m_scanner->scanRead(1, data.data(), 2000, 0x80, 0, &received), 0) << c.name;
      EXPECT_EQ(data, Pattern(2000)) << c.name;
      EXPECT_EQ(fake.InitCount(), 2) << c.name;
    } else {
      EXPECT_EQ(m_scanner->scanTestUnitReady(1), -117) << c.name;
    }
    // The close has to reach the local fake, and the platform must point back to m_fake before the
    // local one goes out of scope.
    m_scanner->scanCloseScanner(1);
    QX::SetUsbPlatform(&m_fake, &m_fake.SettledClock());
  }
}

// The block has the right length, so only the check of its content can reject it.
TEST_F(UsbScannerTest, AStatusBlockWithoutItsTagIsAConnectionLoss) {
  FakeUsbScanner::Reply reply;
  reply.preStatus[0] = 's';
  Answer(reply);
  Open();
  EXPECT_EQ(m_scanner->scanTestUnitReady(1), -117);
  EXPECT_EQ(m_scanner->scanGetLastAsc(1), 0x4A00);
}

// The same fixture with a product id that makes the exchange use stream requests instead of the
// control request and bulk phases.
class UsbStreamScannerTest : public UsbScannerTest {
 protected:
  UsbStreamScannerTest() : UsbScannerTest(QX::kStreamProductId) {}
};

TEST_F(UsbStreamScannerTest, CommandsRunAsStreamRequests) {
  Open();
  Bytes inquiry(36);
  EXPECT_EQ(m_scanner->scanInquiry(1, inquiry.data(), 36), 0);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(inquiry[static_cast<std::size_t>(i)], i);
  const Bytes window = Pattern(70, 3);
  Bytes sent = window;
  EXPECT_EQ(m_scanner->scanSetWindow(1, sent.data(), 70), 0);
  const auto commands = m_fake.Commands();
  ASSERT_EQ(commands.size(), 2u);
  // The command asks for 255 bytes although the caller wanted 36; the caller still gets just the
  // first 36.
  EXPECT_EQ(commands[0].block[4], 255);
  Bytes padded = window;
  // The 70 bytes of the window go out as 72, with two zero bytes at the end.
  padded.resize(72, 0);
  EXPECT_EQ(commands[1].written, padded);
  EXPECT_EQ(m_fake.BadRequestFrames(), 0);
}

TEST_F(UsbStreamScannerTest, ACheckConditionInTheAnswerReachesTheCaller) {
  FakeUsbScanner::Reply reply;
  // A stream exchange has a single status, so the check condition is placed in the final one. It
  // must come back as 2, not as a connection loss.
  reply.finalStatus = MakeStatusBlock(2, 5, 0x2600);
  Answer(reply);
  Open();
  EXPECT_EQ(m_scanner->scanTestUnitReady(1), 2);
  EXPECT_EQ(m_scanner->scanGetLastAsc(1), 0x2600);
}

// One damaged frame costs one command: the first fails with -117 and the second succeeds without
// an explicit open in between.
TEST_F(UsbStreamScannerTest, ADamagedFrameIsAConnectionLossAndTheNextCommandReopens) {
  Open();
  m_fake.CorruptNextFrame(FakeUsbScanner::Corruption::kHeaderCrc);
  EXPECT_EQ(m_scanner->scanTestUnitReady(1), -117);
  EXPECT_EQ(m_scanner->scanGetLastAsc(1), 0x4A00);
  EXPECT_EQ(m_scanner->scanTestUnitReady(1), 0);
  EXPECT_EQ(m_fake.ControlRequests(), (std::vector<std::uint8_t>{0x40, 0x40}));
}

TEST_F(UsbStreamScannerTest, AnImageScanReadsThePushedFrames) {
  const Bytes image = Pattern(50000, 9);
  // 50000 bytes make three frames of 16384 and a last one of 848.
  m_fake.SetImage(image, 16384);
  Open();
  std::uint8_t windows[1] = {0x01};
  ASSERT_EQ(m_scanner->scanScan(1, windows, 1), 0);
  Bytes received;
  while (received.size() < image.size()) {
    Bytes data(16384);
    std::uint32_t got = 0;
    ASSERT_EQ(m_scanner->scanRead(1, data.data(), 16384, 0, 0, &got), 0);
    // A successful read of zero bytes would otherwise keep the loop running for ever.
    ASSERT_GT(got, 0u);
    received.insert(received.end(), data.begin(), data.begin() + got);
  }
  EXPECT_EQ(received, image);
}

}  // namespace
