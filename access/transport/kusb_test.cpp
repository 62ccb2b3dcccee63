#include "access/transport/kusb.h"

#include <gtest/gtest.h>

#include <vector>

#include "access/transport/stream_frame.h"
#include "access/transport/usb_exchange.h"
#include "testing/fake_clock.h"
#include "testing/fake_usb_scanner.h"

namespace {

using qx::testing::FakeUsbScanner;
using Failure = FakeUsbScanner::Failure;

constexpr std::uint16_t kVendor = QX::kScannerVendorId;

class UsbTransport : public ::testing::Test {
 protected:
  explicit UsbTransport(std::uint16_t product = 0x50) : m_scanner(m_clock, kVendor, product) {}

  qx::testing::FakeClock m_clock;
  FakeUsbScanner m_scanner;
  qx::testing::ScopedUsbPlatform m_platform{m_scanner, m_scanner.SettledClock()};
};

TEST_F(UsbTransport, OpensTheScannerAndClaimsInterfaceZero) {
  ASSERT_EQ(kusb_open("ignored"), 999);
  EXPECT_TRUE(m_scanner.Open());
  EXPECT_TRUE(m_scanner.InterfaceClaimed());
  EXPECT_EQ(kusb_stream(), 0);
  EXPECT_EQ(kusb_close(999), 0);
  EXPECT_FALSE(m_scanner.Open());
  EXPECT_EQ(m_scanner.InitCount(), 1);
  EXPECT_EQ(m_scanner.ExitCount(), 1);
}

TEST_F(UsbTransport, PicksTheFirstDeviceThatQualifies) {
  struct Case {
    const char* name;
    std::vector<FakeUsbScanner::Device> devices;
    int result;
    int stream;
  };
  const Case cases[] = {
      {"empty list", {}, -2, 0},
      {"product 0x51 skipped", {{kVendor, 0x51}}, -2, 0},
      {"other vendor skipped", {{kVendor ^ 1, 0x50}}, -2, 0},
      {"product 0x61 without stream", {{kVendor, 0x61}}, 999, 0},
      {"product 0x55", {{kVendor, 0x51}, {kVendor, 0x55}}, 999, 0},
      {"product 0x60 streams", {{kVendor, 0x60}}, 999, 1},
      {"endpoints OUT then IN", {{kVendor, 0x50, {0x02, 0x81}}}, 999, 0},
      {"no OUT endpoint", {{kVendor, 0x50, {0x81, 0x82}}}, -2, 0},
      {"no IN endpoint", {{kVendor, 0x50, {0x02, 0x03}}}, -2, 0},
      {"one endpoint only", {{kVendor, 0x50, {0x81}}}, -2, 0},
      {"configuration unreadable", {{kVendor, 0x50, {}, false}}, 999, 0},
      {"first does not open", {{kVendor, 0x50, {0x81, 0x02}, true, false}, {kVendor, 0x61}}, 999, 0},
      {"none opens", {{kVendor, 0x50, {0x81, 0x02}, true, false}}, -2, 0},
  };
  for (const Case& c : cases) {
    m_scanner.SetDevices(c.devices);
    const int exitsBefore = m_scanner.ExitCount();
    EXPECT_EQ(kusb_open(nullptr), c.result) << c.name;
    EXPECT_EQ(kusb_stream(), c.stream) << c.name;
    if (c.result < 0) {
      EXPECT_EQ(m_scanner.ExitCount(), exitsBefore + 1) << c.name;
    }
    kusb_close(999);
  }
}

TEST_F(UsbTransport, FailsTheOpenWhenTheDescriptorReadDoesNotAnswer) {
  m_scanner.FailControl(1, Failure::kShort);
  EXPECT_EQ(kusb_open(nullptr), -2);
  EXPECT_FALSE(m_scanner.Open());
  m_scanner.FailControl(1, Failure::kStall);
  EXPECT_EQ(kusb_open(nullptr), -2);
  EXPECT_EQ(kusb_open(nullptr), 999);
}

TEST_F(UsbTransport, RejectsEveryOtherDescriptor) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  unsigned char data[16] = {};
  EXPECT_EQ(kusb_bulk_read(5, 1, data, 16, 100), -22);
  EXPECT_EQ(kusb_bulk_read(-1, 1, data, 16, 100), -22);
  EXPECT_EQ(kusb_bulk_write(5, 2, data, 16, 100), -22);
  EXPECT_EQ(kusb_bulk_transfer(998, 2, data, 16, 100), -22);
  EXPECT_EQ(kusb_control_msg(5, 0x40, 4, 0, 0, data, 16, 100), -22);
  EXPECT_EQ(kusb_stream_request(5, data, false, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(kusb_close(5), -22);
  EXPECT_TRUE(m_scanner.Open());
}

TEST_F(UsbTransport, CommandBlockGoesOutAsVendorControlRequest) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  const unsigned char block[16] = {0x28, 0, 0x80, 0, 0x12, 0x34, 0, 0x01, 0x00};
  EXPECT_EQ(QX::UsbSendCommandBlock(block), 16);
  const auto commands = m_scanner.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(commands[0].block.begin(), commands[0].block.end()),
            std::vector<std::uint8_t>(block, block + 16));
}

TEST_F(UsbTransport, StatusBlocksComeBeforeAndAfterTheData) {
  m_scanner.SetHandler([](const FakeUsbScanner::Command&) {
    FakeUsbScanner::Reply reply;
    reply.preStatus = qx::testing::MakeStatusBlock(2, 0x25, 0, 200);
    reply.data.assign(800, 0x33);
    reply.finalStatus = qx::testing::MakeStatusBlock(0, 0x20, 0, 200);
    return reply;
  });
  ASSERT_EQ(kusb_open(nullptr), 999);
  const unsigned char block[16] = {0x28, 0, 0, 0, 0, 0, 0, 0x03, 0xE8};
  ASSERT_EQ(QX::UsbSendCommandBlock(block), 16);
  unsigned char status[28];
  ASSERT_EQ(QX::UsbBulkRead(status, 28), 28);
  QX::StatusOutcome pre;
  ASSERT_TRUE(QX::DecodeStatusBlock(status, 28, pre));
  EXPECT_EQ(pre.senseKey, 0x25);
  EXPECT_EQ(pre.information, 200u);
  std::vector<unsigned char> data(800);
  const QX::UsbDataPhase phase = QX::UsbReadData(data.data(), 800);
  EXPECT_EQ(phase.failedPart, 0);
  EXPECT_EQ(phase.moved, 800u);
  EXPECT_EQ(data[799], 0x33);
  ASSERT_EQ(QX::UsbBulkRead(status, 28), 28);
  QX::StatusOutcome final;
  ASSERT_TRUE(QX::DecodeStatusBlock(status, 28, final));
  EXPECT_EQ(final.senseKey, 0x20);
}

// One READ or WRITE exchange of `count` bytes through the data phase: the bulk transfers
// asked for, the bytes moved and what the scanner kept.
struct ChunkCase {
  const char* name;
  bool toScanner;
  std::uint32_t count;
  std::vector<int> lengths;  // bulk transfers of the data phase, in order
  std::uint32_t moved;
};

class UsbDataPhaseChunks : public UsbTransport,
                           public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(UsbDataPhaseChunks, SplitsAsTheDeviceExpects) {
  const ChunkCase& c = GetParam();
  std::vector<unsigned char> source(c.count);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 13 + 1);
  m_scanner.SetHandler([&](const FakeUsbScanner::Command&) {
    FakeUsbScanner::Reply reply;
    if (c.toScanner)
      reply.expectWrite = c.count;
    else
      reply.data = std::vector<std::uint8_t>(source.begin(), source.end());
    return reply;
  });
  ASSERT_EQ(kusb_open(nullptr), 999);
  const unsigned char block[16] = {static_cast<unsigned char>(c.toScanner ? 0x2A : 0x28)};
  ASSERT_EQ(QX::UsbSendCommandBlock(block), 16);
  unsigned char status[28];
  ASSERT_EQ(QX::UsbBulkRead(status, 28), 28);
  const std::size_t before = m_scanner.BulkLengths().size();

  std::vector<unsigned char> data = c.toScanner ? source : std::vector<unsigned char>(c.count, 0);
  const QX::UsbDataPhase phase =
      c.toScanner ? QX::UsbWriteData(data.data(), c.count) : QX::UsbReadData(data.data(), c.count);
  EXPECT_EQ(phase.failedPart, 0);
  EXPECT_EQ(phase.moved, c.moved);
  const auto lengths = m_scanner.BulkLengths();
  EXPECT_EQ(std::vector<int>(lengths.begin() + static_cast<std::ptrdiff_t>(before), lengths.end()),
            c.lengths);
  if (c.toScanner)
    EXPECT_EQ(m_scanner.Commands().back().written, std::vector<std::uint8_t>(source.begin(), source.end()));
  else
    EXPECT_EQ(data, source);
  // The scanner has moved on to its final status.
  ASSERT_EQ(QX::UsbBulkRead(status, 28), 28);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(status), 9), "SCSISENSE");
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, UsbDataPhaseChunks,
    ::testing::Values(ChunkCase{"Read1000", false, 1000, {512, 516}, 1000},
                      ChunkCase{"Read1024", false, 1024, {1024, 516}, 1024},
                      ChunkCase{"Read300", false, 300, {516}, 300},
                      ChunkCase{"Read512", false, 512, {516}, 512},
                      ChunkCase{"Read1", false, 1, {516}, 1},
                      ChunkCase{"Write1000", true, 1000, {512, 512}, 1000},
                      ChunkCase{"Write1024", true, 1024, {1024}, 1024},
                      ChunkCase{"Write129", true, 129, {256}, 129},
                      ChunkCase{"Write128", true, 128, {128}, 128}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

TEST_F(UsbTransport, MovesLargeTransfersInPiecesOfFourMebibytes) {
  const std::uint32_t count = 4194304 * 2 + 1000;
  std::vector<std::uint8_t> source(count);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i >> 9);
  m_scanner.SetHandler([&](const FakeUsbScanner::Command&) {
    FakeUsbScanner::Reply reply;
    reply.data = source;
    return reply;
  });
  ASSERT_EQ(kusb_open(nullptr), 999);
  const unsigned char block[16] = {0x28};
  ASSERT_EQ(QX::UsbSendCommandBlock(block), 16);
  unsigned char status[28];
  ASSERT_EQ(QX::UsbBulkRead(status, 28), 28);
  const std::size_t before = m_scanner.BulkLengths().size();
  std::vector<unsigned char> data(count);
  const QX::UsbDataPhase phase = QX::UsbReadData(data.data(), count);
  EXPECT_EQ(phase.moved, count);
  const auto lengths = m_scanner.BulkLengths();
  EXPECT_EQ(std::vector<int>(lengths.begin() + static_cast<std::ptrdiff_t>(before), lengths.end()),
            (std::vector<int>{4194304, 4194304, 512, 516}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), source.begin()));
}

TEST_F(UsbTransport, AShortPieceEndsTheTransfer) {
  m_scanner.SetHandler([](const FakeUsbScanner::Command&) {
    FakeUsbScanner::Reply reply;
    reply.data.assign(4194304 + 2048, 1);
    return reply;
  });
  ASSERT_EQ(kusb_open(nullptr), 999);
  const unsigned char block[16] = {0x28};
  ASSERT_EQ(QX::UsbSendCommandBlock(block), 16);
  unsigned char status[28];
  ASSERT_EQ(QX::UsbBulkRead(status, 28), 28);
  std::vector<unsigned char> data(3 * 4194304);
  m_scanner.FailBulk(2, Failure::kShort);
  EXPECT_EQ(kusb_bulk_read(999, 1, data.data(), static_cast<int>(data.size()), 100),
            4194304 + 4194304 / 2);
}

TEST_F(UsbTransport, ShortReadOfTheRestCopiesOnlyWhatArrived) {
  m_scanner.SetHandler([](const FakeUsbScanner::Command&) {
    FakeUsbScanner::Reply reply;
    reply.data.assign(600, 0x44);
    return reply;
  });
  ASSERT_EQ(kusb_open(nullptr), 999);
  const unsigned char block[16] = {0x28};
  ASSERT_EQ(QX::UsbSendCommandBlock(block), 16);
  unsigned char status[28];
  ASSERT_EQ(QX::UsbBulkRead(status, 28), 28);
  // The scanner answers the 1000 asked with 600 bytes: one full packet and one short one.
  std::vector<unsigned char> data(1000, 0x99);
  const QX::UsbDataPhase phase = QX::UsbReadData(data.data(), 1000);
  EXPECT_EQ(phase.failedPart, 0);
  EXPECT_EQ(phase.moved, 600u);
  EXPECT_EQ(data[599], 0x44);
  EXPECT_EQ(data[600], 0x99);
}

TEST_F(UsbTransport, FailuresOfTheDataPhaseNameTheirTransfer) {
  struct Case {
    const char* name;
    std::uint32_t count;
    int nth;
    Failure failure;
    int failedPart;
    int error;
    std::int64_t waitedMs;
  };
  const Case cases[] = {
      {"first stalls", 2000, 1, Failure::kStall, 1, LIBUSB_ERROR_PIPE, 0},
      {"rest stalls", 2000, 2, Failure::kStall, 2, LIBUSB_ERROR_PIPE, 0},
      {"first times out", 2000, 1, Failure::kTimeout, 1, LIBUSB_ERROR_TIMEOUT, 60000},
      {"rest unplugged", 300, 1, Failure::kUnplug, 2, LIBUSB_ERROR_NO_DEVICE, 0},
  };
  for (const Case& c : cases) {
    FakeUsbScanner scanner(m_clock, kVendor, 0x50);
    QX::SetUsbPlatform(&scanner, &m_clock);
    scanner.SetHandler([&](const FakeUsbScanner::Command&) {
      FakeUsbScanner::Reply reply;
      reply.data.assign(c.count, 1);
      return reply;
    });
    ASSERT_EQ(kusb_open(nullptr), 999) << c.name;
    const unsigned char block[16] = {0x28};
    ASSERT_EQ(QX::UsbSendCommandBlock(block), 16);
    unsigned char status[28];
    ASSERT_EQ(QX::UsbBulkRead(status, 28), 28);
    std::vector<unsigned char> data(c.count);
    scanner.FailBulk(c.nth, c.failure);
    const std::int64_t before = m_clock.SleptMs();
    const QX::UsbDataPhase phase = QX::UsbReadData(data.data(), c.count);
    EXPECT_EQ(phase.failedPart, c.failedPart) << c.name;
    EXPECT_EQ(phase.error, c.error) << c.name;
    EXPECT_EQ(m_clock.SleptMs() - before, c.waitedMs) << c.name;
    kusb_close(999);
    QX::SetUsbPlatform(&m_scanner, &m_clock);
  }
}

TEST_F(UsbTransport, UnpluggedDeviceFailsEveryTransfer) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  m_scanner.Unplug();
  unsigned char data[28];
  const unsigned char block[16] = {};
  EXPECT_EQ(QX::UsbSendCommandBlock(block), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(QX::UsbBulkRead(data, 28), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(kusb_close(999), 0);
  EXPECT_EQ(kusb_open(nullptr), -2);
}

TEST_F(UsbTransport, AReadWithNothingToSendWaitsTheTimeOutOnTheClock) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  unsigned char data[28];
  const std::int64_t before = m_clock.SleptMs();
  EXPECT_EQ(QX::UsbBulkRead(data, 28), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(m_clock.SleptMs() - before, QX::kUsbTimeoutMs);
}

TEST_F(UsbTransport, ZeroLengthAndClosedTransfersMoveNothing) {
  unsigned char data[4] = {};
  EXPECT_EQ(kusb_bulk_read(999, 1, data, 4, 100), LIBUSB_ERROR_NO_DEVICE);
  ASSERT_EQ(kusb_open(nullptr), 999);
  EXPECT_EQ(kusb_bulk_read(999, 1, data, 0, 100), 0);
  EXPECT_EQ(kusb_bulk_read(999, 1, nullptr, 4, 100), LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_EQ(kusb_bulk_read(999, 1, data, -4, 100), LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_TRUE(m_scanner.BulkLengths().empty());
}

TEST_F(UsbTransport, ASecondOpenReplacesTheFirst) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  ASSERT_EQ(kusb_open(nullptr), 999);
  EXPECT_EQ(m_scanner.InitCount(), 2);
  EXPECT_EQ(m_scanner.ExitCount(), 1);
  EXPECT_TRUE(m_scanner.InterfaceClaimed());
}

}  // namespace
