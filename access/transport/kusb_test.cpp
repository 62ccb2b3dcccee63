/*
 * Tests the kusb functions against a FakeUsbScanner and a fake clock, so neither a device nor real
 * waiting is needed. The fixture puts both in place of libusb and the system clock for the length
 * of one test. The tests open the fake, arm a failure or unplug it, and then compare the result
 * codes with the calls the fake has counted. Since the USB state belongs to the process, a loop
 * over several cases closes the device after each one.
 */
#include "access/transport/kusb.h"

#include <gtest/gtest.h>

#include <vector>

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
  // Declared last and so destroyed first: the platform is withdrawn while the scanner and clock it
  // refers to still exist.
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
  // Each case gives the devices on the bus, then the expected results of kusb_open and
  // kusb_stream. In a device, the two flags after the endpoints tell whether its configuration can
  // be read and whether it opens.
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
    // The counter runs on across the cases, so each one compares with its own start: a failed open
    // must leave libusb exactly once.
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
  // The descriptor read is the first control transfer of an open. Cut short or stalled, it fails
  // the open, and the last open below succeeds because nothing stays behind.
  m_scanner.FailControl(1, Failure::kShort);
  EXPECT_EQ(kusb_open(nullptr), -2);
  EXPECT_FALSE(m_scanner.Open());
  m_scanner.FailControl(1, Failure::kStall);
  EXPECT_EQ(kusb_open(nullptr), -2);
  EXPECT_EQ(kusb_open(nullptr), 999);
}

TEST_F(UsbTransport, RejectsEveryOtherDescriptor) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  std::uint8_t data[16] = {};
  EXPECT_EQ(kusb_bulk_read(5, 1, data, 16, 100), -22);
  // -1 is refused in kusb_bulk_read itself, while 5 passes that check and is refused in
  // kusb_bulk_transfer. Both give -22.
  EXPECT_EQ(kusb_bulk_read(-1, 1, data, 16, 100), -22);
  EXPECT_EQ(kusb_bulk_write(5, 2, data, 16, 100), -22);
  EXPECT_EQ(kusb_bulk_transfer(998, 2, data, 16, 100), -22);
  EXPECT_EQ(kusb_control_msg(5, 0x40, 4, 0, 0, data, 16, 100), -22);
  // The stream call answers -1 here, not -22 like the others.
  EXPECT_EQ(kusb_stream_request(5, data, false, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(kusb_close(5), -22);
  // The wrong descriptor given to kusb_close must not have closed the device.
  EXPECT_TRUE(m_scanner.Open());
}

TEST_F(UsbTransport, AShortPieceEndsTheTransfer) {
  m_scanner.SetHandler([](const FakeUsbScanner::Command&) {
    FakeUsbScanner::Reply reply;
    reply.data.assign(4194304 + 2048, 1);
    return reply;
  });
  ASSERT_EQ(kusb_open(nullptr), 999);
  std::uint8_t block[16] = {0x28};
  // The fake answers a command block with status first and data after it, so the 28 status bytes
  // are read before the large transfer.
  ASSERT_EQ(kusb_control_msg(999, 0x40, 4, 0, 0, block, 16, 100), 16);
  std::uint8_t status[28];
  ASSERT_EQ(kusb_bulk_read(999, 1, status, 28, 100), 28);
  std::vector<std::uint8_t> data(3 * 4194304);
  m_scanner.FailBulk(2, Failure::kShort);
  // The second piece comes back half full: 4194304 + 2097152 = 6291456 bytes.
  EXPECT_EQ(kusb_bulk_read(999, 1, data.data(), static_cast<int>(data.size()), 100),
            4194304 + 4194304 / 2);
  const auto lengths = m_scanner.BulkLengths();
  // The buffer has room for three pieces, yet only two are requested, as the short second one ends
  // the loop.
  EXPECT_EQ(std::vector<int>(lengths.end() - 2, lengths.end()),
            (std::vector<int>{4194304, 4194304}));
}

TEST_F(UsbTransport, UnpluggedDeviceFailsEveryTransfer) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  m_scanner.Unplug();
  std::uint8_t data[28];
  std::uint8_t block[16] = {};
  EXPECT_EQ(kusb_control_msg(999, 0x40, 4, 0, 0, block, 16, 100), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(kusb_bulk_read(999, 1, data, 28, 100), LIBUSB_ERROR_NO_DEVICE);
  // Closing still succeeds without the device, so a caller can always clean up before it looks for
  // a scanner again.
  EXPECT_EQ(kusb_close(999), 0);
  EXPECT_EQ(kusb_open(nullptr), -2);
}

TEST_F(UsbTransport, AReadWithNothingToSendWaitsTheTimeOutOnTheClock) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  std::uint8_t data[28];
  const std::int64_t before = m_clock.SleptMs();
  EXPECT_EQ(kusb_bulk_read(999, 1, data, 28, QX::kUsbTimeoutMs), LIBUSB_ERROR_TIMEOUT);
  // The 60000 ms pass on the fake clock only, which proves that the time-out reaches the host
  // unchanged.
  EXPECT_EQ(m_clock.SleptMs() - before, QX::kUsbTimeoutMs);
}

TEST_F(UsbTransport, ZeroLengthAndClosedTransfersMoveNothing) {
  std::uint8_t data[4] = {};
  EXPECT_EQ(kusb_bulk_read(999, 1, data, 4, 100), LIBUSB_ERROR_NO_DEVICE);
  ASSERT_EQ(kusb_open(nullptr), 999);
  EXPECT_EQ(kusb_bulk_read(999, 1, data, 0, 100), 0);
  EXPECT_EQ(kusb_bulk_read(999, 1, nullptr, 4, 100), LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_EQ(kusb_bulk_read(999, 1, data, -4, 100), LIBUSB_ERROR_INVALID_PARAM);
  // None of the refused or empty calls may have reached the device.
  EXPECT_TRUE(m_scanner.BulkLengths().empty());
}

TEST_F(UsbTransport, ASecondOpenReplacesTheFirst) {
  ASSERT_EQ(kusb_open(nullptr), 999);
  ASSERT_EQ(kusb_open(nullptr), 999);
  // Two Inits and one Exit: the second open closed the first device, and the new one is still in
  // use.
  EXPECT_EQ(m_scanner.InitCount(), 2);
  EXPECT_EQ(m_scanner.ExitCount(), 1);
  EXPECT_TRUE(m_scanner.InterfaceClaimed());
}

}  // namespace
