// Shared by the main-brand driver's tests: a network scanner on the fake that describes
// itself through its inquiry pages, and a fixture that opens the flat interface on it.
#pragma once

#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/flat_open_calls.h"
#include "command/scanner_shared_state.h"
#include "runtime/byte_order.h"
#include "scanners/ormand_scanner.h"
#include "testing/fake_clock.h"
#include "testing/flat_interface.h"

namespace qx::testing {

// A hardware scanner of three cameras of 100 pixels (a gray line of 300 bytes) unless
// a test says otherwise.
struct FakeScannerConfig {
  std::uint32_t cameras = 3;
  std::uint16_t pixelsPerCamera = 100;
  std::int32_t bufferSize = 4096;
  std::uint8_t windowSize = 83;
  std::uint8_t paperHandling = 0x53;  // fast load, soft load, sensor info, bit 0
  std::uint8_t lensCorrection = 1;
  std::uint8_t customStitching = 1;
  std::uint8_t fastBatch = 0;
  std::uint8_t software = 0;
  std::uint8_t family = 8;        // no automatic move in the window: the driver moves
  std::uint8_t colorBitModes = 2;  // 16-bit to the host engine
  std::uint8_t exposures = 2;      // high quality supported
  std::uint8_t manualLoad = 0;
  std::uint32_t granularity = 0x10000;
  std::uint8_t paperOffsetBits = 7;
  std::uint32_t features = 0x480;  // light sources, speed control
  std::uint8_t state = 4;          // ready
  std::uint8_t media = 0x30;       // loaded
  std::string serial = "SN12345675X1";
};

inline Bytes Page(std::uint8_t code, std::uint8_t length) {
  Bytes page(255, 0);
  page[1] = code;
  page[3] = length;
  return page;
}

inline void DescribeFakeScanner(FakeNetworkScanner& fake, const FakeScannerConfig& c) {
  Bytes inquiry(255, 0);
  inquiry[4] = 0x1F;
  std::memcpy(&inquiry[8], "Ormand  ", 8);
  fake.SetInquiry(inquiry);
  Bytes list(255, 0);
  list[3] = 5;
  const std::uint8_t pages[] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4};
  std::memcpy(&list[5], pages, sizeof pages);
  fake.SetInquiryPage(0x00, list);

  Bytes revision = Page(0xC0, 180);
  std::memcpy(&revision[129], c.serial.data(), std::min<std::size_t>(12, c.serial.size()));
  std::memcpy(&revision[159], "FakeIcc", 7);
  fake.SetInquiryPage(0xC0, revision);

  Bytes config = Page(0xC1, 170);
  QX::PutBe32(&config[16], c.cameras);
  QX::PutBe32(&config[24], static_cast<std::uint32_t>(c.bufferSize));
  QX::PutBe32(&config[28], 28800);
  QX::PutBe32(&config[57], 0x2800000);  // shown as 0x1F00000
  config[66] = c.windowSize;
  config[82] = c.paperHandling;
  config[86] = c.lensCorrection;
  config[93] = 3;  // data rate and granularity supported
  QX::PutBe32(&config[96], 0x4000000);
  QX::PutBe32(&config[100], c.granularity);
  config[104] = c.exposures;
  config[122] = c.customStitching;
  config[123] = c.fastBatch;
  config[124] = c.software;
  config[125] = 0x07;  // three supported resolutions
  config[128] = c.family;
  config[134] = c.colorBitModes;
  QX::PutBe16(&config[135], 200);
  QX::PutBe16(&config[137], 400);
  QX::PutBe16(&config[139], 600);
  QX::PutBe32(&config[157], c.features);
  config[162] = static_cast<std::uint8_t>(255 - c.paperOffsetBits);
  config[167] = c.manualLoad;
  fake.SetInquiryPage(0xC1, config);

  Bytes variable = Page(0xC2, 60);
  QX::PutBe32(&variable[56], 2400);  // maximum scaled resolution
  fake.SetInquiryPage(0xC2, variable);
  Bytes fixed = Page(0xC3, 40);
  QX::PutBe32(&fixed[4], 3);
  QX::PutBe32(&fixed[12], 100);
  QX::PutBe32(&fixed[16], 300);
  QX::PutBe32(&fixed[20], 600);
  fake.SetInquiryPage(0xC3, fixed);
  Bytes colour = Page(0xC4, 80);
  QX::PutBe32(&colour[36], 256);
  colour[78] = 1;
  fake.SetInquiryPage(0xC4, colour);

  Bytes status(255, 0);
  status[0] = c.state;
  status[1] = c.media;
  fake.SetReadData(0x80, 0, status);
  Bytes perCamera;
  for (std::uint32_t i = 0; i < c.cameras; ++i) {
    perCamera.push_back(static_cast<std::uint8_t>(c.pixelsPerCamera >> 8));
    perCamera.push_back(static_cast<std::uint8_t>(c.pixelsPerCamera));
  }
  fake.SetReadData(0xFF, 2, perCamera);
  Bytes limits(8);
  QX::PutBe32(&limits[0], static_cast<std::uint32_t>(-30));
  QX::PutBe32(&limits[4], 40);
  fake.SetReadData(0xFF, 1, limits);
  Bytes stitch(c.cameras + 14, 0);
  stitch[0] = 3;    // set A
  stitch[1] = 2;
  stitch[15] = 5;   // set B
  stitch[16] = static_cast<std::uint8_t>(-4);
  fake.SetReadBufferData(0x01, stitch);
  fake.SetReadData(0x83, 0, {0, 0, 0, 0});  // resolution function 0
  fake.SetReadData(0x84, 0, {0, 0, 0, 0});  // batch register
  fake.SetReadData(0x86, 0, {0, 0, 0, 0});  // normal quality
  fake.SetReadBufferData(0x00, {0, 0, 0, 0});
  fake.SetReadBufferData(0x03, {0, 0, 0, 0});
  fake.SetReadBufferData(0x02, {5, 2});     // load timeout 5, method 2
  fake.SetReadBufferData(0x09, {0x01});     // paper handling method
  fake.SetReadBufferData(0x0B, {0, 0, 0x5D, 0xC0});  // move speed 20 (x 1200)
  fake.SetReadData(0x85, 0x0A, {3});
  fake.SetReadData(0x82, 0, Bytes(121, 0));
}

// The first ten bytes of a command block as hex, and the data phase after a bar.
inline std::string Hex(const Bytes& b) {
  std::ostringstream s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    s << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int{b[i]};
  }
  return s.str();
}

// A command as its operation code, and for READ and SEND also the data type and
// qualifier ("28/80.0"), for READ and WRITE BUFFER the buffer id ("3c/01").
inline std::string CommandName(const ReceivedCommand& c) {
  std::ostringstream s;
  s << std::hex << std::setw(2) << std::setfill('0') << int{c.cdb[0]};
  if (c.cdb[0] == 0x28 || c.cdb[0] == 0x2A) {
    s << '/' << std::setw(2) << int{c.cdb[2]} << '.' << (c.cdb[4] << 8 | c.cdb[5]);
  } else if (c.cdb[0] == 0x3C || c.cdb[0] == 0x3B) {
    s << '/' << std::setw(2) << int{c.cdb[2]};
  }
  return s.str();
}

inline std::string CommandNames(const std::vector<ReceivedCommand>& commands) {
  std::string all;
  for (const auto& c : commands) all += (all.empty() ? "" : " ") + CommandName(c);
  return all;
}

class OrmandFakeScannerTest : public FlatInterfaceTest {
 protected:
  static int OpenOk(int) { return 0; }
  static int NetworkHardware(int) { return 4; }
  static int NoHost(int, char*, unsigned char) { return -115; }
  static inline const nsTAVI::FlatOpenCalls kOpenCalls{OpenOk, OpenOk, NetworkHardware, NoHost, NoHost};

  void SetUp() override {
    FlatInterfaceTest::SetUp();
    nsTAVI::CScannerSharedState::Forget();
    nsTAVI::SetFlatOpenCalls(&kOpenCalls);
    OpenLibraryAndScanner();
  }
  void TearDown() override {
    driver.reset();
    nsTAVI::SetFlatOpenCalls(nullptr);
    nsTAVI::CScannerSharedState::Forget();
    FlatInterfaceTest::TearDown();
  }

  // A driver on the fake, its attributes read; with `define` its properties defined too.
  QX::COrmandScanner& Open(const FakeScannerConfig& config = {}, bool define = true) {
    DescribeFakeScanner(fake, config);
    driver = std::make_unique<QX::COrmandScanner>(&list, kHandle, "fake", clock);
    EXPECT_EQ(driver->CommandObject().PreCommandCheck(), 0);
    if (define) driver->DefineProperties();
    return *driver;
  }

  std::string NamesSince(std::size_t mark) const { return CommandNames(CommandsFrom(mark)); }

  FakeClock clock;
  QX::CPropertyList list;
  std::unique_ptr<QX::COrmandScanner> driver;
};

}  // namespace qx::testing
