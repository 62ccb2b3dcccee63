#include "sdk/session_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sdk/qx_sdk.h"
#include "testing/fake_clock.h"
#include "testing/fake_velmora_scanner.h"
#include "testing/scoped_scanner_switches.h"
#include "testing/sdk_session.h"
#include "testing/temp_dir.h"

namespace QxSdkImplementation {
namespace {

using qx::testing::FakeVelmoraScanner;
using qx::testing::SdkOpenOptions;
using qx::testing::SdkSelectOptions;
using qx::testing::TempDir;

// The library's own session over the real front end, with the second brand's USB
// scanner played by a fake. Select changes the process's scanner switches: they are put
// back afterwards.
class RealFrontEndTest : public ::testing::Test {
 protected:
  std::vector<std::string> Messages() const {
    return qx::testing::SessionLogLines(TempDir::Read(dir.File("qx_sdk.log")), qx::testing::kSessionLogTextColumn);
  }
  bool Logged(const std::string& message) const {
    const std::vector<std::string> m = Messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }

  TempDir dir;
  qx::testing::FakeClock clock;
  FakeVelmoraScanner fake{clock};
  qx::testing::ScopedVelmoraUsbPlatform platform{fake, clock};
  qx::testing::ScopedScannerSwitches switches;
};

TEST_F(RealFrontEndTest, SelectReadsTheAttachedModelThroughTheFrontEnd) {
  struct Case {
    std::uint32_t model;
    std::uint32_t firmware;
    const char* name;  // as the model table names the model the scanner announces
    const char* firmwareText;
    int maxWidth;  // the model's width in inches, in 1/1200 inch
  };
  const Case cases[] = {
      {62, 0x0203, "Trevane RV 42c USB", "v2:3 (v2:3)", 42 * 1200},
      {64, 0x0110, "Trevane RV 36m USB", "v1:16 (v1:16)", 36 * 1200},
      {68, 0x0203, "Trevane RV 25c USB", "v2:3 (v2:3)", 25 * 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetModel(c.model, c.firmware);
    ASSERT_EQ(QxSdk::Open(SdkOpenOptions(QxSdk::LogAll, dir.Path().string())), QxSdk::Ok);
    ASSERT_EQ(QxSdk::Select(SdkSelectOptions("USB")), QxSdk::Ok);
    EXPECT_TRUE(fake.IsOpen()) << "the front end opened the scanner";
    QxSdk::ScannerInfo info{};
    ASSERT_EQ(QxSdk::GetScannerInfo(info), QxSdk::Ok);
    EXPECT_STREQ(info.name, c.name);
    EXPECT_STREQ(info.firmware, c.firmwareText);
    EXPECT_EQ(info.max_width, c.maxWidth);
    // The second brand's driver gives these for every model.
    EXPECT_EQ(info.scanner_family, 999);
    EXPECT_EQ(info.min_dpi, 100);
    EXPECT_EQ(info.physical_dpi, 1200);
    EXPECT_EQ(info.max_length, 600 * 1200);
    EXPECT_EQ(info.min_width, 1);
    EXPECT_EQ(info.min_length, 1);
    EXPECT_TRUE(Logged(std::string("SelectOperation::Run - Found scanners: ") + c.name));
    ASSERT_EQ(QxSdk::Close(), QxSdk::Ok);
    EXPECT_FALSE(fake.IsOpen()) << "Close released the scanner";
    EXPECT_FALSE(fake.InterfaceClaimed());
  }
}

TEST_F(RealFrontEndTest, WithoutAScannerSelectAnswersNoScannerAndCanBeRepeated) {
  fake.SetDevices({});
  ASSERT_EQ(QxSdk::Open(SdkOpenOptions(QxSdk::LogAll, dir.Path().string())), QxSdk::Ok);
  EXPECT_EQ(QxSdk::Select(SdkSelectOptions("USB")), QxSdk::NoScanner);
  EXPECT_TRUE(Logged("SelectOperation::Run - Initialize: " + std::to_string(NoScannerFoundCode())));
  QxSdk::ScannerInfo info{};
  EXPECT_EQ(QxSdk::GetScannerInfo(info), QxSdk::InvalidState);
  // The session stays open, not idle: Close is not allowed there, so a host keeps the
  // session and selects again once a scanner is attached.
  EXPECT_EQ(QxSdk::Close(), QxSdk::InvalidState);
  EXPECT_EQ(QxSdk::Open(SdkOpenOptions(QxSdk::LogAll, dir.Path().string())), QxSdk::InvalidState);

  // Plugged in, the same session finds it on the next Select.
  fake.SetDevices({FakeVelmoraScanner::ScannerDevice()});
  ASSERT_EQ(QxSdk::Select(SdkSelectOptions("USB")), QxSdk::Ok);
  ASSERT_EQ(QxSdk::GetScannerInfo(info), QxSdk::Ok);
  EXPECT_STREQ(info.name, "Trevane RV 42c USB");
  ASSERT_EQ(QxSdk::Close(), QxSdk::Ok);
}

}  // namespace
}  // namespace QxSdkImplementation
