/*
 * Drives CVelmoraRVScanner against a fake USB scanner and a fake clock, covering opening,
 * settings, paper status, page reading, failures and calibration. The fixture installs the fake as
 * the USB platform; a test programs the fake with a model, page data or failures, calls the
 * driver, and compares the driver's answers with what the fake recorded. A page follows a fixed
 * order: open, set the window, start, read lines until the end-of-data code, stop. The fake's
 * request records add up over a test, so checks look at the latest record or at the difference
 * from a count taken earlier.
 */
#include "scanners/velmora_rv_scanner.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scanners/velmora_protocol.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/fake_velmora_scanner.h"

namespace {

using qx::testing::FakeVelmoraScanner;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

class VelmoraDriver : public ::testing::Test {
 protected:
  // Opens the fake scanner as the given model.
  bool Open(std::uint32_t model = 62) {
    // The second argument is the firmware word: high byte 2 and low byte 3 read back from the
    // driver as "v2:3".
    fake.SetModel(model, 0x0203);
    return driver.OpenScanner(0);
  }

  // Reads the page until the driver reports the end of the data; the lines, and the
  // codes other than "no line yet" in order.
  struct Page {
    // Complete lines in the order the driver returned them, each a copy, because the read buffer
    // is reused for the next line.
    std::vector<Bytes> lines;
    std::vector<int> ends;
  };
  Page ReadPage() {
    Page page;
    // The buffer takes the driver's current line length, so SetScanWindow has to come before
    // ReadPage; a window set later could make ReadLine write past this size.
    Bytes line(static_cast<std::size_t>(driver.GetBufferLineBytes()));
    // The deadline bounds the loop: a driver that kept answering "no line yet" would otherwise
    // hang the test. When it passes, the partial page is returned and the caller's comparisons see
    // the missing lines or end codes.
    qx::testing::CDeadline deadline("the end of the page's data");
    while (!deadline.Passed()) {
      const int result = driver.ReadLine(line.data());
      if (result == CVelmoraRVScanner::kLineRead) {
        page.lines.push_back(line);
      } else if (result == CVelmoraRVScanner::kNoLineYet) {
        // The driver's read thread fills the buffers, so giving up the time slice lets it run
        // instead of spinning here.
        std::this_thread::yield();
      } else {
        page.ends.push_back(result);
        // A page-ended code is recorded and reading goes on; the end-of-data code is what finishes
        // the page.
        if (result == CVelmoraRVScanner::kEndOfData) return page;
      }
    }
    return page;
  }

  static std::vector<Bytes> Lines(const Bytes& data, int lineBytes) {
    std::vector<Bytes> lines;
    // A tail shorter than a line is dropped: 32 bytes at 6 bytes a line give five lines and leave
    // 2 bytes out.
    for (std::size_t at = 0; at + lineBytes <= data.size(); at += static_cast<std::size_t>(lineBytes))
      lines.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at) + lineBytes);
    return lines;
  }

  // Members are built in this order and destroyed in reverse. The driver goes first, while the
  // platform, the fake and the clock it may still use when closing are alive; moving it up would
  // break that.
  qx::testing::FakeClock clock;
  FakeVelmoraScanner fake{clock};
  qx::testing::ScopedVelmoraUsbPlatform platform{fake, clock};
  CVelmoraRVScanner driver;
};

// ---- Identification and opening ----------------------------------------------------------

TEST_F(VelmoraDriver, ModelCodesIdentifyTheirScannerAndNothingElse) {
  struct Case {
    std::uint32_t code;
    const char* name;  // null: not a scanner of this driver
    double width;
    bool mono;
    int justification;
  };
  // Codes 54 and 70 sit just outside the accepted range 55 to 69, so an off-by-one at either end
  // shows up. The justification value is 1 for the RT models and 2 for the RV ones.
  const Case cases[] = {
      {54, nullptr, 0, false, 0},
      {55, "Trevane RT 36m", 36, true, 1},  {56, "Trevane RT 36c", 36, false, 1},
      {57, "Trevane RT 36e", 36, false, 1}, {58, "Trevane RT 44m", 44, true, 1},
      {59, "Trevane RT 44c", 44, false, 1}, {60, "Trevane RT 44e", 44, false, 1},
      {61, "Trevane RV 42m", 42, true, 2},  {62, "Trevane RV 42c", 42, false, 2},
      {63, "Trevane RV 42e", 42, false, 2}, {64, "Trevane RV 36m", 36, true, 2},
      {65, "Trevane RV 36c", 36, false, 2}, {66, "Trevane RV 36e", 36, false, 2},
      {67, "Trevane RV 25m", 25, true, 2},  {68, "Trevane RV 25c", 25, false, 2},
      {69, "Trevane RV 25e", 25, false, 2},
      {70, nullptr, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A new object for each code keeps the name and list of the previous model from being mistaken
    // for this one's.
    CVelmoraRVScanner scanner;
    fake.SetModel(c.code, 0x0203);
    // The refresh succeeds even when it finds a device that is not a scanner of this driver;
    // success means that the search ran, and IsScannerAttached tells what it found.
    EXPECT_TRUE(scanner.UpdateScannerList());
    if (c.name == nullptr) {
      EXPECT_FALSE(scanner.IsScannerAttached());
      EXPECT_EQ(scanner.GetScannerName(), nullptr);
      EXPECT_EQ(scanner.GetFirmwareVersion(), nullptr);
      EXPECT_TRUE(scanner.GetScannerList().empty());
      EXPECT_FALSE(fake.IsOpen());
      // Equal counts show that each libusb initialisation was paired with an exit, also on the
      // path where the device answered but was turned down.
      EXPECT_EQ(fake.InitCount(), fake.ExitCount());
      continue;
    }
    ASSERT_TRUE(scanner.IsScannerAttached());
    EXPECT_STREQ(scanner.GetScannerName(), c.name);
    // The list holds the scanner name with " USB" added, while GetScannerName gives the bare name.
    EXPECT_EQ(scanner.GetScannerList(), std::vector<std::string>{std::string(c.name) + " USB"});
    EXPECT_STREQ(scanner.GetFirmwareVersion(), "v2:3");
    EXPECT_EQ(scanner.GetScannerWidthInches(), c.width);
    EXPECT_EQ(scanner.IsScannerMono(), c.mono);
    EXPECT_EQ(scanner.SupportedJustification(), c.justification);
    EXPECT_TRUE(fake.InterfaceClaimed());
    scanner.Release();
    EXPECT_FALSE(fake.IsOpen());
    EXPECT_EQ(fake.InitCount(), fake.ExitCount());
  }
}

TEST_F(VelmoraDriver, OpensTheFirstMatchingDeviceWithAnInAndAnOutEndpointFirst) {
  using Device = FakeVelmoraScanner::Device;
  const Device scanner = FakeVelmoraScanner::ScannerDevice();
  Device otherVendor = scanner;
  otherVendor.vendor = 0x1234;
  Device otherProduct = scanner;
  otherProduct.product = 0x0061;
  Device twoIn = scanner;
  // Bit 7 of a USB endpoint address marks the in direction, so 0x81 and 0x83 are both in
  // endpoints. The out endpoint 0x02 comes third, which is too late for a device that must lead
  // with one of each.
  twoIn.endpoints = {0x81, 0x83, 0x02};
  Device unreadable = scanner;
  unreadable.configReadable = false;
  Device busy = scanner;
  // This device matches in every other respect but cannot be opened; the search has to go on past
  // it to the next one.
  busy.opens = false;
  struct Case {
    const char* name;
    std::vector<Device> devices;
    bool opens;
    bool claimFails;
  };
  // The first case puts five unusable devices ahead of the good one. The "interface taken" case
  // lists two equal scanners so that a driver that wrongly moved on to the second would be caught
  // by its extra inquiry.
  const Case cases[] = {
      {"after other devices", {otherVendor, otherProduct, twoIn, unreadable, busy, scanner}, true,
       false},
      {"none of ours", {otherVendor, otherProduct, twoIn}, false, false},
      {"interface taken", {scanner, scanner}, false, true},
      {"empty bus", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetDevices(c.devices);
    fake.SetClaimFails(c.claimFails);
    // The fake keeps the inquiries of earlier cases, so the count is taken here and subtracted
    // below.
    const std::size_t inquiries = fake.RequestsOf(QX::kVelmoraInquiry).size();
    EXPECT_EQ(driver.OpenLinuxUsbScanner(), c.opens ? 0 : -2);
    EXPECT_EQ(fake.IsOpen(), c.opens);
    // A failed open leaves libusb as often as it entered it; no further device is tried
    // after the first that answered.
    if (!c.opens) {
      EXPECT_EQ(fake.InitCount(), fake.ExitCount());
    }
    if (c.claimFails) {
      EXPECT_EQ(fake.RequestsOf(QX::kVelmoraInquiry).size() - inquiries, 1u);
    }
    // Release also runs after the failed opens, so it has to cope with nothing being open; the
    // next case then starts from a closed driver.
    driver.Release();
  }
}

TEST_F(VelmoraDriver, ListingWhileAnotherObjectHoldsTheScannerOpenLeavesItsDeviceAlone) {
  ASSERT_TRUE(Open(61));
  // Baselines for showing that the listing neither enters libusb again nor sends another inquiry.
  const int inits = fake.InitCount();
  const std::size_t inquiries = fake.RequestsOf(QX::kVelmoraInquiry).size();
  {
    // The inner scope makes the lister's destructor run before the checks that follow, so both its
    // Release and its end are covered.
    CVelmoraRVScanner lister;
    EXPECT_TRUE(lister.UpdateScannerList());
    ASSERT_EQ(lister.GetScannerList().size(), 1u);
    // The lister takes name, firmware and colour ability from what the open driver already knows,
    // since the inquiry count below stays the same.
    EXPECT_EQ(lister.GetScannerList()[0], std::string(driver.GetScannerName()) + " USB");
    EXPECT_TRUE(lister.IsScannerAttached());
    EXPECT_STREQ(lister.GetFirmwareVersion(), driver.GetFirmwareVersion());
    EXPECT_EQ(lister.IsScannerMono(), driver.IsScannerMono());
    // Releasing an object that did not open the device must not close it for the one that did.
    lister.Release();
    EXPECT_TRUE(fake.IsOpen());
    EXPECT_TRUE(fake.InterfaceClaimed());
  }
  // Neither the listing nor the lister's end touched the device.
  EXPECT_TRUE(fake.IsOpen());
  EXPECT_EQ(fake.InitCount(), inits);
  EXPECT_EQ(fake.RequestsOf(QX::kVelmoraInquiry).size(), inquiries);
  long flags = -1, key = -1, state = -1;
  // A paper status that still succeeds shows that the owner's handle works, not just that the fake
  // counts as open.
  EXPECT_TRUE(driver.GetPaperStatus(flags, key, state));

  // Once the owner has closed it, the next object opens the scanner itself.
  driver.Release();
  EXPECT_FALSE(fake.IsOpen());
  CVelmoraRVScanner next;
  EXPECT_TRUE(next.OpenScanner(0));
  EXPECT_TRUE(fake.IsOpen());
  // Exactly one more inquiry: what was learned from the closed scanner is not reused, and the new
  // owner asks the device itself.
  EXPECT_EQ(fake.RequestsOf(QX::kVelmoraInquiry).size(), inquiries + 1);
  next.Release();
  EXPECT_FALSE(fake.IsOpen());
  EXPECT_EQ(fake.InitCount(), fake.ExitCount());
}

TEST_F(VelmoraDriver, AListRefreshInTheMiddleOfAPageLosesNoLine) {
  ASSERT_TRUE(Open());
  constexpr int kLineBytes = 64, kLines = 2000;
  const Bytes data = qx::testing::MakeVelmoraPage(kLineBytes, kLines);
  fake.SetPage(data);
  // 500 bytes are seven lines of 64 and 52 bytes of the eighth, so the data become ready in pieces
  // that end inside a line.
  fake.SetReadyStep(500);
  // Gray takes one byte a pixel and 300 dpi is scanned without interpolation, so 64 pixels are 64
  // bytes and the lines can be compared directly with the page data.
  ASSERT_TRUE(driver.SetScanWindow(kLineBytes, kLines, 0, 0, 300, ePkfGray));
  ASSERT_TRUE(driver.StartScan());
  Page page;
  Bytes line(kLineBytes);
  // Stops at 1,000 of the 2,000 lines, so the refresh happens with the read thread still at work
  // and lines still to come.
  while (page.lines.size() < kLines / 2) {
    const int result = driver.ReadLine(line.data());
    if (result == CVelmoraRVScanner::kLineRead) page.lines.push_back(line);
    // An end code in the first half would mean lost data; failing here also keeps the loop from
    // waiting for lines that no longer come.
    ASSERT_TRUE(result == CVelmoraRVScanner::kLineRead || result == CVelmoraRVScanner::kNoLineYet);
  }
  {
    CVelmoraRVScanner lister;
    lister.UpdateScannerList();
    EXPECT_EQ(lister.GetScannerList().size(), 1u);
    lister.Release();
  }
  const Page rest = ReadPage();
  // Both halves are joined before comparing, so a line lost, repeated or shifted at the refresh
  // shows up as a difference.
  page.lines.insert(page.lines.end(), rest.lines.begin(), rest.lines.end());
  EXPECT_TRUE(page.lines == Lines(data, kLineBytes));
  EXPECT_EQ(driver.GetReadError(), 0);
  EXPECT_TRUE(driver.StopScan());
}

TEST_F(VelmoraDriver, AShortInquiryIdentifiesNothing) {
  // The number counts requests of that kind from this call on, and a failure applies once. The
  // next inquiry comes short, and the second Open below gets a whole one and succeeds.
  fake.FailRequest(QX::kVelmoraInquiry, 1, FakeVelmoraScanner::Failure::kShort);
  EXPECT_FALSE(Open());
  EXPECT_FALSE(fake.IsOpen());
  EXPECT_TRUE(Open());
}

TEST_F(VelmoraDriver, TheToneCurveGoesToTheBulkOutEndpointTheDescriptorNamesAndDataComeFrom0x83) {
  FakeVelmoraScanner::Device device = FakeVelmoraScanner::ScannerDevice();
  // Interrupt endpoints first, then bulk ones: only bulk endpoints count, and image data
  // are read from 0x83 whatever the descriptor lists first.
  device.endpoints = {0x81, 0x01, 0x82, 0x05, 0x83};
  // In USB descriptors, transfer type 3 is interrupt and 2 is bulk. So 0x01 is an out endpoint to
  // be passed over, and the tone curve has to go to 0x05, the first bulk out endpoint.
  device.attributes = {3, 3, 2, 2, 2};
  fake.SetDevices({device});
  ASSERT_TRUE(Open());
  EXPECT_TRUE(driver.SetBrightnessGammaBWPoints(0, 5, 0, 255, 1.7f));
  EXPECT_TRUE(fake.ToneCurveCrcGood());

  // Ten colour pixels at three bytes each make the 30-byte lines; 600 dpi is scanned without
  // interpolation, so all eight lines come back.
  fake.SetPage(qx::testing::MakeVelmoraPage(30, 8));
  ASSERT_TRUE(driver.SetScanWindow(10, 8, 0, 0, 600, ePkfColour));
  ASSERT_TRUE(driver.StartScan());
  EXPECT_EQ(ReadPage().lines.size(), 8u);
  EXPECT_TRUE(driver.StopScan());
}

// ---- Settings ----------------------------------------------------------------------------

TEST_F(VelmoraDriver, TheWindowIsSentAsTheScannerScansIt) {
  struct Case {
    const char* name;
    std::uint32_t model;
    bool centre;
    long pixels, lines, xOffset, yOffset, resolution;
    PKF_DATA_TYPE type;
    // The seven words sent: pixels, lines, x offset, y offset, the resolution twice, and 0 for
    // colour or 1 for gray.
    Words window;
    int dataType;
    int devicePixels;  // of the interpolator; 0 when none
  };
  // At 800 dpi the scan runs at 600, so 4,800 by 6,000 becomes 3,600 by 4,500, and gray adds 20
  // lines. Centring halves the unused width: 42 inches at 600 dpi are 25,200 pixels, so 21,600
  // pixels start at (25,200 - 21,600) / 2 = 1,800. Model 64 is 36 inches or 21,600 pixels wide, so
  // 24,000 pixels would give a negative offset and 0 is sent instead.
  const Case cases[] = {
      {"800 dpi colour", 62, false, 4800, 6000, 0, 0, 800, ePkfColour,
       {3600, 4500, 0, 0, 600, 600, 0}, CVelmoraRVScanner::kColourInterpolated, 3600},
      {"800 dpi gray: 20 lines more", 62, false, 4800, 6000, 0, 0, 800, ePkfGray,
       {3600, 4520, 0, 0, 600, 600, 1}, CVelmoraRVScanner::kGrayInterpolated, 3600},
      {"1200 dpi is native", 62, false, 4800, 6000, 0, 12, 1200, ePkfColour,
       {4800, 6000, 0, 12, 1200, 1200, 0}, CVelmoraRVScanner::kColourNative, 0},
      {"centred at 600 dpi on 42 inches", 62, true, 21600, 360000, 0, 0, 600, ePkfColour,
       {21600, 360000, 1800, 0, 600, 600, 0}, CVelmoraRVScanner::kColourNative, 0},
      {"centred at 800 dpi on 42 inches", 62, true, 4800, 6000, 0, 0, 800, ePkfGray,
       {3600, 4520, 10800, 0, 600, 600, 1}, CVelmoraRVScanner::kGrayInterpolated, 3600},
      {"an offset is scaled to 600 dpi", 62, true, 4800, 6000, 400, 0, 800, ePkfColour,
       {3600, 4500, 300, 0, 600, 600, 0}, CVelmoraRVScanner::kColourInterpolated, 3600},
      {"wider than the scanner: offset 0", 64, true, 24000, 600, 0, 0, 600, ePkfGray,
       {24000, 600, 0, 0, 600, 600, 1}, CVelmoraRVScanner::kGrayNative, 0},
      {"given offset kept", 62, true, 1000, 600, 77, 5, 300, ePkfGray,
       {1000, 600, 77, 5, 300, 300, 1}, CVelmoraRVScanner::kGrayNative, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open(c.model));
    // Centring is set before the window, because the offset it yields is among the words that
    // SetScanWindow sends.
    driver.SetCentreJustfy(c.centre);
    EXPECT_TRUE(driver.SetScanWindow(c.pixels, c.lines, c.xOffset, c.yOffset, c.resolution, c.type));
    EXPECT_EQ(fake.Window(), c.window);
    EXPECT_EQ(driver.GetDataType(), c.dataType);
    const CInterpolateData* interpolator = driver.GetInterpolator();
    // Native cases have no interpolator to check, so the remaining expectations apply to the
    // interpolated ones.
    if (c.devicePixels == 0) continue;
    ASSERT_NE(interpolator, nullptr);
    // The input length is in bytes and the output width in pixels: 3,600 colour device pixels are
    // 10,800 bytes, from which 4,800 pixels are made.
    EXPECT_EQ(interpolator->getInputLineLen(), c.devicePixels * (c.type == ePkfColour ? 3 : 1));
    EXPECT_EQ(interpolator->getOutputPixels(), c.pixels);
  }
}

TEST_F(VelmoraDriver, WindowsWithoutAResolutionOrABandAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    long pixels, lines, resolution;
  };
  // Limits apply after scaling to the device resolution. Nine pixels at 800 dpi are 6.75 at 600,
  // below the 8 needed, and four lines become three, below the 4 needed. 1 << 21 is 2,097,152
  // pixels, far beyond 42 inches at 300 dpi.
  const Case cases[] = {
      {"resolution 0", 4800, 6000, 0},   {"negative resolution", 4800, 6000, -300},
      {"no pixels", 0, 6000, 300},       {"band narrower than 8 device pixels", 9, 6000, 800},
      {"fewer than 4 device lines", 4800, 4, 800}, {"negative lines", 4800, -1, 300},
      {"wider than any scanner", 1L << 21, 6000, 300},
  };
  ASSERT_TRUE(Open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(driver.SetScanWindow(c.pixels, c.lines, 0, 0, c.resolution, ePkfColour));
  }
  // Checked once after the loop: the record covers all cases, so a single window sent by one of
  // them would show here.
  EXPECT_TRUE(fake.RequestsOf(QX::kVelmoraSetWindow).empty());
}

TEST_F(VelmoraDriver, SpeedDivisorsAreKeptWithinWhatTheScannerTakes) {
  // Pairs of the divisor asked for and the one sent. Values below 1 become 1, and 5, 7 and 10 fall
  // back to 4, but 9 passes unchanged, so a plain clamp to 1..4 would be wrong.
  const std::pair<long, std::uint32_t> cases[] = {{0, 1}, {-3, 1}, {1, 1}, {3, 3}, {4, 4},
                                                  {5, 4}, {7, 4}, {9, 9}, {10, 4}};
  ASSERT_TRUE(Open());
  for (const auto& [asked, sent] : cases) {
    SCOPED_TRACE(asked);
    EXPECT_TRUE(driver.SetFractionalSpeed(asked));
    EXPECT_EQ(fake.RequestsOf(QX::kVelmoraSetSpeed).back().words, Words{sent});
  }
  EXPECT_TRUE(driver.SetPaperEndCondition(2));
  EXPECT_EQ(fake.RequestsOf(QX::kVelmoraPaperEnd).back().words, Words{2});
}

TEST_F(VelmoraDriver, TheToneCurveBlockCarriesThreeTablesAndTheirCrc) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(driver.SetBrightnessGammaBWPoints(0, 5, 0, 255, 1.7f));
  // 0x3004 is 12,292 bytes: three tables of 4,096 entries and four bytes of CRC.
  EXPECT_EQ(fake.RequestsOf(QX::kVelmoraToneCurve).back().words, (Words{0x3004, 10}));
  const Bytes block = fake.ToneCurveBlock();
  // An assertion rather than an expectation, because the indexing below reads up to the last
  // table.
  ASSERT_EQ(block.size(), 12292u);
  EXPECT_TRUE(fake.ToneCurveCrcGood());
  // Entry 0 stays 0 although the brightness adds 5 to others. At the top, the curve gives 255 and
  // the brightness would make it 260, so it is held at 255, the most a byte can hold.
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[4095], 255);
  // Twelve-bit input, gamma 1.7, brightness 5: the curve rises and is the same for
  // every channel.
  EXPECT_EQ(block[16], static_cast<std::uint8_t>(std::trunc(std::pow(16.0f, 1 / 1.7f) *
                                                            (255.0f / std::pow(4096.0f, 1 / 1.7f)) + 0.5) + 5));
  // Neighbours may be equal but must not fall; a byte that wrapped past 255 would break this.
  // Entry 16, for example, is 15: the gamma term is 9.77, rounded to 10, plus 5.
  for (int i = 1; i < 4096; ++i) ASSERT_GE(block[i], block[i - 1]) << i;
  // The second and third tables start at bytes 4,096 and 8,192, and each is compared with the
  // first.
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 4096, block.begin() + 4096));
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 4096, block.begin() + 8192));
}

TEST_F(VelmoraDriver, RefusedToneCurvesSendNothing) {
  struct Case {
    const char* name;
    long black, white;
    float gamma;
  };
  // Black must lie strictly below white, and gamma within 1 to 3. Comparisons with a NaN are
  // false, so a check for "below 1 or above 3" alone would let it through.
  const Case cases[] = {
      {"black above white", 200, 100, 1.7f}, {"black at white", 100, 100, 1.7f},
      {"gamma below 1", 0, 255, 0.9f},       {"gamma above 3", 0, 255, 3.1f},
      {"gamma not a number", 0, 255, std::numeric_limits<float>::quiet_NaN()},
  };
  ASSERT_TRUE(Open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(driver.SetBrightnessGammaBWPoints(0, 5, c.black, c.white, c.gamma));
  }
  unsigned char curve[4096];
  std::memset(curve, 9, sizeof curve);
  EXPECT_FALSE(driver.SetTRCTable(1, curve));
  // The caller's table is changed even though the call is refused: its first entry goes from 9 to
  // 0.
  EXPECT_EQ(curve[0], 0);
  EXPECT_TRUE(fake.RequestsOf(QX::kVelmoraToneCurve).empty());
  // A table the scanner takes only in part is no success.
  fake.FailBulk(1, FakeVelmoraScanner::Failure::kShort);
  EXPECT_FALSE(driver.SetTRCTable(0, curve));
}

TEST(VelmoraCrc, IsCrc32Bzip2WrittenMostSignificantByteFirst) {
  const char check[] = "123456789";
  std::uint8_t stored[4];
  // CalcCrc returns the CRC with its bytes reversed, here 0x181989FC. Stored low byte first, that
  // gives FC 89 19 18 in memory, which read high byte first is the expected value.
  QX::PutLe32(stored, static_cast<std::uint32_t>(toluCRC::CalcCrc(check, 9)));
  EXPECT_EQ(QX::GetBe32(stored), 0xFC891918u);
  // The fake's own CRC is held to the same check value, so the driver and the fake cannot simply
  // agree on a wrong one.
  EXPECT_EQ(qx::testing::VelmoraCrc(reinterpret_cast<const std::uint8_t*>(check), 9), 0xFC891918u);
  // With no input the initial value and the final inversion cancel, which leaves 0.
  EXPECT_EQ(toluCRC::CalcCrc("", 0), 0u);
}

// ---- Paper and media ---------------------------------------------------------------------

TEST_F(VelmoraDriver, PaperStateReadsPresentLoadedAndTheStartKey) {
  struct Case {
    std::uint32_t flags;
    bool key;
    std::uint32_t state;
    bool present, loaded, startKey;
  };
  // Bit 0 of the flags means present and bit 1 loaded. State 2 cancels loaded even with both bits
  // set. The start key counts only together with loaded, not with present: flags 1 hide a pressed
  // key, while flags 2 let it through.
  const Case cases[] = {
      {0, false, 3, false, false, false}, {1, true, 3, true, false, false},
      {3, false, 3, true, true, false},   {3, true, 3, true, true, true},
      {3, true, 2, true, false, false},   {2, true, 3, false, true, true},
  };
  ASSERT_TRUE(Open());
  for (const Case& c : cases) {
    fake.SetPaper(c.flags, c.key, c.state);
    // Starting from true shows that the call writes all three values, including those that must
    // become false.
    bool present = true;
    bool loaded = true;
    bool key = true;
    EXPECT_TRUE(driver.IsMediaReady(present, loaded, key));
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(key, c.startKey);
  }
  // A status that came short leaves the caller's values and reports failure.
  long flags = 77;
  long startKey = 77;
  long state = 77;
  fake.FailRequest(QX::kVelmoraPaperStatus, 1, FakeVelmoraScanner::Failure::kShort);
  EXPECT_FALSE(driver.GetPaperStatus(flags, startKey, state));
  // Three untouched values of 77 add up to 231, so one sum covers all three.
  EXPECT_EQ(flags + startKey + state, 3 * 77);
  // IsMediaReady treats failure differently from GetPaperStatus: it clears the caller's values, so
  // a failed read looks like no paper.
  bool present = true;
  bool loaded = true;
  bool key = true;
  fake.FailRequest(QX::kVelmoraPaperStatus, 1, FakeVelmoraScanner::Failure::kStall);
  EXPECT_FALSE(driver.IsMediaReady(present, loaded, key));
  EXPECT_FALSE(present || loaded || key);
}

TEST_F(VelmoraDriver, MediaWidthAndOffsetComeOnlyFromWordsThatArrived) {
  ASSERT_TRUE(Open());
  // These two values are what the later failed reads have to leave in place.
  fake.SetMedia(21000, 300);
  unsigned width = 0;
  unsigned offset = 0;
  EXPECT_TRUE(driver.GetMediaWidth(&width));
  EXPECT_TRUE(driver.GetMediaOffset(&offset));
  EXPECT_EQ(width, 21000u);
  EXPECT_EQ(offset, 300u);
  // Seven bytes of twelve: neither word arrived whole.
  fake.SetMedia(1, 2);
  fake.FailRequest(QX::kVelmoraMedia, 1, FakeVelmoraScanner::Failure::kShort);
  // The fake now holds 1 and 2, so a width still at 21,000 proves that nothing of the short answer
  // was stored.
  EXPECT_FALSE(driver.GetMediaWidth(&width));
  EXPECT_EQ(width, 21000u);
  fake.FailRequest(QX::kVelmoraMedia, 1, FakeVelmoraScanner::Failure::kStall);
  EXPECT_FALSE(driver.GetMediaOffset(&offset));
  EXPECT_EQ(offset, 300u);
}

// ---- Scanning ----------------------------------------------------------------------------

TEST_F(VelmoraDriver, EveryLineOfAPageCrossesTheBufferHandOverInOrder) {
  struct Case {
    const char* name;
    PKF_DATA_TYPE type;
    long pixels;
    int lines;
    std::size_t readyStep;
    FakeVelmoraScanner::PageEnd end;
  };
  // Buffers hold 96 lines, so 10,000 lines need 105 of them, the last with only 16 lines. A step
  // of 1,000 bytes ends inside a 64-byte line, and a step of 0 makes the whole page ready at once.
  // The flag-only case has 288 lines, exactly three buffers.
  const Case cases[] = {
      // 10,000 gray lines: 96 a buffer, a hundred hand-overs, data made ready in pieces.
      {"ten thousand lines", ePkfGray, 64, 10000, 1000,
       FakeVelmoraScanner::PageEnd::kLastDataThenEnded},
      {"colour, all ready at once", ePkfColour, 100, 500, 0,
       FakeVelmoraScanner::PageEnd::kLastDataThenEnded},
      // The page ends by the page-ended flag alone (whole buffers only, as the scanner
      // hands them out).
      {"page-ended flag alone", ePkfGray, 50, 96 * 3, 0, FakeVelmoraScanner::PageEnd::kEndedOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open());
    // Colour lines hold three bytes a pixel and gray lines one, which must match what the driver
    // derives from the window.
    const int lineBytes = static_cast<int>(c.pixels * (c.type == ePkfColour ? 3 : 1));
    const Bytes data = qx::testing::MakeVelmoraPage(lineBytes, c.lines);
    fake.SetPage(data);
    fake.SetReadyStep(c.readyStep);
    fake.SetPageEnd(c.end);
    ASSERT_TRUE(driver.SetScanWindow(c.pixels, c.lines, 0, 0, 300, c.type));
    ASSERT_TRUE(driver.StartScan());
    const Page page = ReadPage();
    EXPECT_EQ(page.lines.size(), static_cast<std::size_t>(c.lines));
    // Comparing content as well as the count catches buffers handed over twice or out of order,
    // which would leave the count right.
    EXPECT_TRUE(page.lines == Lines(data, lineBytes));
    // The page's end, then the end of the data.
    EXPECT_EQ(page.ends, (std::vector<int>{CVelmoraRVScanner::kPageEnded,
                                           CVelmoraRVScanner::kEndOfData}));
    EXPECT_EQ(driver.GetReadError(), 0);
    EXPECT_TRUE(driver.StopScan());
    // The fake must have been told to stop, even though the page was read to its end.
    EXPECT_FALSE(fake.Scanning());
  }
}

TEST_F(VelmoraDriver, TheLastDataAreReadInWholeWordsOrFourWholeLines) {
  struct Case {
    std::size_t ready;
    int bulk;
    std::size_t lines;
  };
  // Two colour pixels: 6 bytes a line, a buffer of 96 lines.
  const Case cases[] = {{30, 24, 4}, {32, 32, 5}, {6, 0, 0}};
  // When the bytes ready are a multiple of 4 they are all read; otherwise the read is cut to a
  // multiple of four lines. 32 bytes are read whole and give five lines, with 2 bytes left over.
  // 30 is not a multiple of 4, so 24 bytes or four lines are read. 6 bytes are less than four
  // lines, so no read is made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ready);
    CVelmoraRVScanner scanner;
    fake.SetModel(62, 0x0203);
    ASSERT_TRUE(scanner.OpenScanner(0));
    // One byte a line makes the page exactly as many bytes as wanted, free of the scanner's 6-byte
    // line.
    fake.SetPage(qx::testing::MakeVelmoraPage(1, static_cast<int>(c.ready)));
    // The window asks for 100 lines, far more than the data hold, so the page ends with the data
    // and not at the line count.
    ASSERT_TRUE(scanner.SetScanWindow(2, 100, 0, 0, 300, ePkfColour));
    const std::size_t before = fake.BulkInLengths().size();
    ASSERT_TRUE(scanner.StartScan());
    unsigned char line[6];
    std::size_t lines = 0;
    int result = 0;
    while ((result = scanner.ReadLine(line)) != CVelmoraRVScanner::kEndOfData)
      if (result == CVelmoraRVScanner::kLineRead) ++lines;
    EXPECT_EQ(lines, c.lines);
    // The transfers from index "before" on belong to this case; an unchanged size means that no
    // transfer was made.
    const std::vector<int> bulk = fake.BulkInLengths();
    if (c.bulk == 0)
      EXPECT_EQ(bulk.size(), before);
    else
      EXPECT_EQ(std::vector<int>(bulk.begin() + static_cast<std::ptrdiff_t>(before), bulk.end()),
                std::vector<int>{c.bulk});
    scanner.StopScan();
  }
}

TEST_F(VelmoraDriver, ShortOrEmptyTransfersShiftNoLineAndEndNoPageEarly) {
  ASSERT_TRUE(Open());
  // 21 is odd, so a transfer cut short easily ends inside a line, and lost bytes would shift the
  // lines after it.
  const int lineBytes = 21;  // 7 colour pixels
  const Bytes data = qx::testing::MakeVelmoraPage(lineBytes, 400);
  fake.SetPage(data);
  // Cut inside a line twice, and a read that brings nothing in the middle of the page.
  fake.FailBulk(1, FakeVelmoraScanner::Failure::kShort);
  // The first, third and fourth bulk reads go wrong and the second is whole, so the driver has to
  // resume at the right byte after a cut and then again after an empty read.
  fake.FailBulk(3, FakeVelmoraScanner::Failure::kShort);
  fake.FailBulk(4, FakeVelmoraScanner::Failure::kTimeout);
  ASSERT_TRUE(driver.SetScanWindow(7, 400, 0, 0, 200, ePkfColour));
  ASSERT_TRUE(driver.StartScan());
  const Page page = ReadPage();
  EXPECT_TRUE(page.lines == Lines(data, lineBytes));
  // A single page end, followed by the end of the data: the read that timed out must not have been
  // taken for the end of the page.
  EXPECT_EQ(page.ends, (std::vector<int>{CVelmoraRVScanner::kPageEnded,
                                         CVelmoraRVScanner::kEndOfData}));
  driver.StopScan();
}

// The driver's interpolated lines are the interpolator's over the device lines in order.
std::vector<Bytes> InterpolatedPage(const Bytes& device, int devicePixels, int bits,
                                    double xScale, double yScale) {
  CInterpolateData interpolator(devicePixels, xScale, yScale, bits);
  const int in = interpolator.getInputLineLen();
  const int out = interpolator.getOutputLineLen();
  std::vector<Bytes> lines;
  // Room for the eight output lines that one call below may produce at most.
  Bytes buffer(static_cast<std::size_t>(out) * 8);
  for (std::size_t at = 0; at + in <= device.size(); at += static_cast<std::size_t>(in)) {
    // The device line is copied straight into the interpolator's own buffer, so a line is in place
    // before interpolateData is called for it.
    std::memcpy(interpolator.getCurrentDataBuffer(), device.data() + at, static_cast<std::size_t>(in));
    if (at == 0) continue;  // the first device line only primes the pair
    // The resume position starts at 0 for each device line, because one call with room for eight
    // lines is enough at the scales used here, of which 5 is the largest.
    int resume = 0;
    // The result is a byte count that can be 0: when there are fewer output lines than device
    // lines, some device lines yield none.
    const int bytes = interpolator.interpolateData(buffer.data(), &resume, 8);
    for (int k = 0; k < bytes / out; ++k)
      lines.emplace_back(buffer.begin() + k * out, buffer.begin() + (k + 1) * out);
  }
  return lines;
}

TEST_F(VelmoraDriver, OtherResolutionsAreScannedAt600DpiAndInterpolatedLineByLine) {
  struct Case {
    const char* name;
    PKF_DATA_TYPE type;
    long pixels, lines, resolution;
    int devicePixels, deviceLines;
  };
  // Device lines are rounded down to a multiple of 4 before gray gets its 20 more. 40 lines at 800
  // dpi are 30 at 600, hence 28 for colour and 48 for gray; 50 at 1,000 dpi also give 30 and so
  // 48. At 2,400 dpi 40 lines are 10, hence 8.
  const Case cases[] = {
      {"800 dpi colour", ePkfColour, 64, 40, 800, 48, 28},
      {"800 dpi gray", ePkfGray, 64, 40, 800, 48, 48},
      {"1000 dpi gray", ePkfGray, 80, 50, 1000, 48, 48},
      {"2400 dpi colour: four lines a device line", ePkfColour, 64, 40, 2400, 16, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open());
    const int bytes = c.type == ePkfColour ? 3 : 1;
    const Bytes device = qx::testing::MakeVelmoraPage(c.devicePixels * bytes, c.deviceLines);
    fake.SetPage(device);
    ASSERT_TRUE(driver.SetScanWindow(c.pixels, c.lines, 0, 0, c.resolution, c.type));
    // The page was built in this shape, so with any other window the driver would cut the data at
    // the wrong places and the comparison would mean nothing.
    ASSERT_EQ(fake.Window()[0], static_cast<std::uint32_t>(c.devicePixels));
    ASSERT_EQ(fake.Window()[1], static_cast<std::uint32_t>(c.deviceLines));
    ASSERT_TRUE(driver.StartScan());
    const Page page = ReadPage();
    // The vertical scale is the ratio of the two line counts, not of the resolutions: 40 over 28
    // is about 1.43, where 800 over 600 would be 1.33.
    const std::vector<Bytes> expected =
        InterpolatedPage(device, c.devicePixels, bytes * 8,
                         static_cast<double>(c.pixels) / c.devicePixels,
                         static_cast<double>(c.lines) / c.deviceLines);
    // Without this, an interpolator that produced nothing would match a driver that delivered
    // nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(page.lines == expected) << page.lines.size() << " lines, " << expected.size()
                                        << " expected";
    EXPECT_EQ(page.ends.back(), CVelmoraRVScanner::kEndOfData);
    driver.StopScan();
  }
}

// ---- Failures and stops ------------------------------------------------------------------

TEST_F(VelmoraDriver, UnpluggingEndsThePollsAndThePageWithACode) {
  ASSERT_TRUE(Open());
  fake.SetPage(qx::testing::MakeVelmoraPage(64, 5000));
  // One step is 6,144 bytes, exactly a buffer of 96 lines, so the data come in one buffer at a
  // time.
  fake.SetReadyStep(64 * 96);
  ASSERT_TRUE(driver.SetScanWindow(64, 5000, 0, 0, 300, ePkfGray));
  ASSERT_TRUE(driver.StartScan());
  Bytes line(64);
  int lines = 0;
  // 200 lines are more than two buffers of 96, so the buffers have been handed back and forth
  // before the device disappears.
  while (lines < 200)
    if (driver.ReadLine(line.data()) == CVelmoraRVScanner::kLineRead) ++lines;
  fake.Unplug();
  // Lines already buffered may still arrive after the unplugging; the end of the data has to
  // follow them instead of an endless wait.
  const Page rest = ReadPage();
  EXPECT_LT(lines + rest.lines.size(), 5000u);
  EXPECT_EQ(rest.ends.back(), CVelmoraRVScanner::kEndOfData);
  EXPECT_EQ(driver.GetReadError(), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_FALSE(driver.StopScan());  // the scanner is gone, but the stop returns
}

TEST_F(VelmoraDriver, AScannerThatDeliversNothingEndsThePageAtTheStallLimit) {
  ASSERT_TRUE(Open());
  fake.SetPage(qx::testing::MakeVelmoraPage(64, 100));
  fake.SetDataStalled(true);
  // The limit runs on the fake clock, so two seconds of stalling need not take two real ones.
  driver.SetDataStallLimitMs(2000);
  ASSERT_TRUE(driver.SetScanWindow(64, 100, 0, 0, 300, ePkfGray));
  const std::int64_t started = clock.NowMs();
  ASSERT_TRUE(driver.StartScan());
  const Page page = ReadPage();
  EXPECT_TRUE(page.lines.empty());
  // No page-ended code comes first, because the scanner never ended the page; GetReadError is what
  // tells this from a normal end.
  EXPECT_EQ(page.ends, std::vector<int>{CVelmoraRVScanner::kEndOfData});
  EXPECT_EQ(driver.GetReadError(), LIBUSB_ERROR_TIMEOUT);
  EXPECT_GE(clock.NowMs() - started, 2000);
  EXPECT_TRUE(driver.StopScan());
}

TEST_F(VelmoraDriver, RefusedDataRequestsAreRetriedWithinTheLimitThenEndThePage) {
  ASSERT_TRUE(Open());
  fake.SetPage(qx::testing::MakeVelmoraPage(64, 96));
  // 96 lines are exactly one buffer.
  ASSERT_TRUE(driver.SetScanWindow(64, 96, 0, 0, 300, ePkfGray));
  // One refusal is tried again and every line still arrives.
  fake.FailRequest(QX::kVelmoraReadData, 1, FakeVelmoraScanner::Failure::kStall);
  ASSERT_TRUE(driver.StartScan());
  EXPECT_EQ(ReadPage().lines.size(), 96u);
  // A refusal that was overcome must not be left behind as the page's read error.
  EXPECT_EQ(driver.GetReadError(), 0);
  driver.StopScan();
  // A scanner that refuses every one ends the page at the limit with the refusal.
  driver.SetDataStallLimitMs(500);
  // A thousand refusals are queued so that the 500 ms limit is what ends the page, not the supply
  // of failures.
  for (int n = 1; n <= 1000; ++n)
    fake.FailRequest(QX::kVelmoraReadData, n, FakeVelmoraScanner::Failure::kStall);
  ASSERT_TRUE(driver.SetScanWindow(64, 96, 0, 0, 300, ePkfGray));
  ASSERT_TRUE(driver.StartScan());
  EXPECT_TRUE(ReadPage().lines.empty());
  // libusb reports a stalled request as a pipe error. That last refusal is kept in place of a
  // timeout, although it was the time limit that ended the page.
  EXPECT_EQ(driver.GetReadError(), LIBUSB_ERROR_PIPE);
  driver.StopScan();
}

TEST_F(VelmoraDriver, StopEndsTheReadThreadWhileItPollsOrWaitsForAFreeBuffer) {
  struct Case {
    const char* name;
    bool stalled;
  };
  // These are the two places where the read thread can be waiting when the stop arrives: asking a
  // scanner that has no data, or holding full buffers that nobody empties.
  for (const Case c : {Case{"scanner stalls", true}, Case{"nobody reads", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open());
    fake.SetPage(qx::testing::MakeVelmoraPage(64, 2000));
    fake.SetDataStalled(c.stalled);
    ASSERT_TRUE(driver.SetScanWindow(64, 2000, 0, 0, 300, ePkfGray));
    ASSERT_TRUE(driver.StartScan());
    // Without a stall both buffers fill and the thread waits for one to come back.
    if (!c.stalled) {
      // Two buffers of 96 lines at 64 bytes are 12,288 bytes. Stopping before they were sent would
      // test a thread that is still reading.
      EXPECT_TRUE(qx::testing::WaitUntil("both buffers filled", [&] { return fake.PageBytesSent() >= 2u * 64 * 96; }));
    }
    EXPECT_TRUE(driver.StopScan());
    EXPECT_FALSE(fake.Scanning());
    EXPECT_EQ(fake.RequestsOf(QX::kVelmoraStopScan).back().words, (Words{1, 0}));
    // A stop on request is not a failure, so no read error may be recorded.
    EXPECT_EQ(driver.GetReadError(), 0);
    Bytes line(64);
    // After the stop, reading gives the end of the data at once, even when filled buffers were
    // left unread.
    EXPECT_EQ(driver.ReadLine(line.data()), CVelmoraRVScanner::kEndOfData);
  }
}

TEST_F(VelmoraDriver, DestroyingADriverInTheMiddleOfAPageStopsItsReadThread) {
  {
    // A local driver, so that its destructor runs at the closing brace with the fake still there
    // to be examined.
    CVelmoraRVScanner scanner;
    fake.SetModel(62, 0x0203);
    ASSERT_TRUE(scanner.OpenScanner(0));
    fake.SetPage(qx::testing::MakeVelmoraPage(64, 2000));
    ASSERT_TRUE(scanner.SetScanWindow(64, 2000, 0, 0, 300, ePkfGray));
    // No StopScan follows on purpose: the destructor has to end the scan and the thread and close
    // the device by itself.
    ASSERT_TRUE(scanner.StartScan());
  }
  EXPECT_FALSE(fake.Scanning());
  EXPECT_FALSE(fake.IsOpen());
}

TEST_F(VelmoraDriver, WithoutAStartedScanTheFirstLineIsTheEndOfTheData) {
  ASSERT_TRUE(Open());
  unsigned char line[8];
  // With no read thread, no line could ever come, so "no line yet" would make a caller loop for
  // good.
  EXPECT_EQ(driver.ReadLine(line), CVelmoraRVScanner::kEndOfData);
  // A second start while a scan runs would orphan its thread.
  fake.SetPage(qx::testing::MakeVelmoraPage(8, 100));
  ASSERT_TRUE(driver.SetScanWindow(8, 100, 0, 0, 300, ePkfGray));
  fake.FailRequest(QX::kVelmoraStartScan, 1, FakeVelmoraScanner::Failure::kStall);
  // The refused start command must leave no scan behind: reading still gives the end of the data,
  // and the start below is accepted without setting the window again.
  EXPECT_FALSE(driver.StartScan());
  EXPECT_EQ(driver.ReadLine(line), CVelmoraRVScanner::kEndOfData);
  ASSERT_TRUE(driver.StartScan());
  EXPECT_FALSE(driver.StartScan());
  // The window fixes the line length that the running thread and its buffers work with, so it
  // cannot be changed until the scan is stopped.
  EXPECT_FALSE(driver.SetScanWindow(8, 100, 0, 0, 300, ePkfGray));
  EXPECT_TRUE(driver.StopScan());
}

// ---- Calibration -------------------------------------------------------------------------

int g_progressCalls = 0;
int g_progressValue = 0;
// The tests look at how often this was called and with what value. The count is global, so a test
// has to reset it before relying on it.
int Progress(int remaining) {
  ++g_progressCalls;
  g_progressValue = remaining;
  return 0;
}

TEST_F(VelmoraDriver, CalibrationsRunWhileTheScannerReportsThemAndReportOneStep) {
  struct Case {
    const char* name;
    bool stitch;
  };
  ASSERT_TRUE(Open());
  for (const Case c : {Case{"normalise", false}, Case{"stitch", true}}) {
    SCOPED_TRACE(c.name);
    g_progressCalls = 0;
    // The fake reports the calibration as running for this many status answers.
    fake.SetCalibrationPolls(40);
    const std::size_t before = fake.RequestsOf(QX::kVelmoraPaperStatus).size();
    EXPECT_TRUE(c.stitch ? driver.StitchScanner(Progress) : driver.NormaliseScanner(Progress));
    // The middle word selects the calibration: 0x10 normalises and 0x11 stitches.
    EXPECT_EQ(fake.RequestsOf(QX::kVelmoraCalibrate).back().words,
              (Words{1, c.stitch ? 0x11u : 0x10u, 0}));
    // Forty answers with the calibration bit, then one without.
    EXPECT_EQ(fake.RequestsOf(QX::kVelmoraPaperStatus).size() - before, 41u);
    // Progress is reported once per calibration, not once per poll, with the value 1.
    EXPECT_EQ(g_progressCalls, 1);
    EXPECT_EQ(g_progressValue, 1);
  }
}

TEST_F(VelmoraDriver, ACalibrationEndsWhenTheScannerGoesAwayOrOutlastsItsLimit) {
  ASSERT_TRUE(Open());
  g_progressCalls = 0;
  fake.FailRequest(QX::kVelmoraCalibrate, 1, FakeVelmoraScanner::Failure::kShort);
  // A command that did not go through whole fails at once; there is no calibration to wait for.
  EXPECT_FALSE(driver.NormaliseScanner(Progress));

  // So many polls that the time limit, counted on the fake clock, has to end the wait.
  fake.SetCalibrationPolls(1'000'000'000);
  driver.SetCalibrationLimitMs(3000);
  const std::int64_t started = clock.NowMs();
  EXPECT_FALSE(driver.StitchScanner(Progress));
  EXPECT_GE(clock.NowMs() - started, 3000);

  // The device disappears at the third status request. The default limit is put back first, so the
  // three seconds set above are not what ends this wait.
  fake.FailRequest(QX::kVelmoraPaperStatus, 3, FakeVelmoraScanner::Failure::kUnplug);
  driver.SetCalibrationLimitMs(CVelmoraRVScanner::kDefaultCalibrationLimitMs);
  EXPECT_FALSE(driver.NormaliseScanner(Progress));
  // None of the three failed calibrations may report progress.
  EXPECT_EQ(g_progressCalls, 0);
  EXPECT_FALSE(driver.NormaliseScanner(nullptr));
}

TEST_F(VelmoraDriver, ACancelledCalibrationStopsWaitingOrIsNeverSent) {
  ASSERT_TRUE(Open());
  g_progressCalls = 0;
  const std::size_t sent = fake.RequestsOf(QX::kVelmoraCalibrate).size();
  // The cancel check is already true before the start, so the command must not reach the scanner.
  EXPECT_FALSE(driver.NormaliseScanner(Progress, [] { return true; }));
  EXPECT_EQ(fake.RequestsOf(QX::kVelmoraCalibrate).size(), sent);

  // Cancelled while the scanner reports the calibration running: the wait ends at the
  // next poll.
  fake.SetCalibrationPolls(1'000'000);
  const std::size_t before = fake.RequestsOf(QX::kVelmoraPaperStatus).size();
  int asked = 0;
  // The sixth question is the first to answer true. One check before the command and one after
  // each poll make exactly five polls by then, as the count below expects.
  EXPECT_FALSE(driver.StitchScanner(Progress, [&asked] { return ++asked > 5; }));
  EXPECT_EQ(fake.RequestsOf(QX::kVelmoraCalibrate).size(), sent + 1);
  EXPECT_EQ(fake.RequestsOf(QX::kVelmoraPaperStatus).size() - before, 5u);
  EXPECT_EQ(g_progressCalls, 0);

  // A cancel check that never fires changes nothing.
  fake.SetCalibrationPolls(3);
  // The cancelled calibration must not leave a state that blocks the next one.
  EXPECT_TRUE(driver.NormaliseScanner(Progress, [] { return false; }));
  EXPECT_EQ(g_progressCalls, 1);
}

}  // namespace
