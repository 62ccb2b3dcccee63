// The simulated scanner's inquiry data: the page bytes, and the attributes the command
// layer's own inquiry parsing makes of them.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/demo_scanner.h"
#include "command/demo_scanner_test_support.h"
#include "command/inquiry.h"
#include "formats/png_writer.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nsTAVI::CDemoScanner;

// Handle 0 as the command object presents it to the inquiry parsing: a primitive fails when
// the scanner leaves a sense (the command object's rule for handle 0).
class DemoTarget : public nsTAVI::IInquiryTarget {
 public:
  // The target keeps only a reference, so the scanner has to outlive it; the tests declare the
  // scanner first.
  explicit DemoTarget(CDemoScanner& scanner) : m_scanner(scanner) {}
  int GetHandle() const override { return 0; }
  int GetHardwareType() override { return 1; }
  // The status returned by the scanner is dropped and the sense decides: 0 means success. Fetching
  // the sense also removes it, so an error seen here is not reported again by the next primitive.
  int Inquiry(std::uint8_t* buffer, std::uint8_t length) override {
    m_scanner.scanInquiry(buffer, length);
    return m_scanner.scanGetLastAsc();
  }
  int InquiryPage(std::uint8_t* buffer, std::uint8_t length, std::uint8_t code) override {
    m_scanner.scanInquiryPage(buffer, length, code);
    return m_scanner.scanGetLastAsc();
  }
  nsTAVI::CScannerAttributes& Attributes() override { return store; }
  std::vector<std::int32_t>& FixedResolutions() override { return resolutions; }

  // A missing attribute is reported by name through a non-fatal expectation, so the remaining
  // checks of the test still run.
  int Num(const std::string& name) const {
    int v = -12345;
    EXPECT_TRUE(store.GetValue(name, v)) << name;
    return v;
  }
  std::string Str(const std::string& name) const {
    std::string v;
    EXPECT_TRUE(store.GetValue(name, v)) << name;
    return v;
  }

  nsTAVI::CScannerAttributes store;
  std::vector<std::int32_t> resolutions;

 private:
  CDemoScanner& m_scanner;
};

// A 300-dpi demo image 1275 pixels wide (5100 units) and 30 lines long (120 units).
class DemoInquiry : public ::testing::Test {
 protected:
  // The image has to be in place before a test calls defineScannerProperties, because that call
  // reads the demo image path and the geometry once.
  void SetUp() override {
    QX::CPNGWriter writer;
    qx::testing::WriteDemoImage(writer, m_dir.File("demo.png"), QX::eColorDepthRGB24, 1275, 30, 300);
    m_image = std::make_unique<qx::testing::ScopedDemoImage>(m_dir.File("demo.png"));
  }
  // The buffer starts as 0xEE everywhere, a value that shows which bytes the scanner left alone.
  // It is always 255 bytes long, the largest length the one-byte parameter can ask for.
  Bytes Page(CDemoScanner& scanner, std::uint8_t code, std::uint8_t length = 255) {
    Bytes page(255, 0xEE);
    EXPECT_EQ(scanner.scanInquiryPage(page.data(), length, code), 0);
    return page;
  }

  // Members are destroyed in reverse order, so the demo image setting is released before the
  // directory that holds the file.
  qx::testing::TempDir m_dir;
  std::unique_ptr<qx::testing::ScopedDemoImage> m_image;
  qx::testing::FakeClock m_clock;
};

TEST_F(DemoInquiry, PagesParseIntoASixCameraColourScanner) {
  CDemoScanner scanner(m_clock);
  scanner.defineScannerProperties();
  DemoTarget target(scanner);
  // An assertion stops the test here, because every check below needs the attributes this call
  // fills in.
  ASSERT_EQ(nsTAVI::CInquiry(&target).GetAttributes(), 0);

  EXPECT_EQ(target.Str("ormScannerProp_saVendorId"), "Ormand  ");
  EXPECT_EQ(target.Str("ormScannerProp_saFirmwareRevision"), "9990");
  EXPECT_EQ(target.Num("ormScannerProp_naIsRealScanner"), 0);
  EXPECT_EQ(target.Num("ormScannerProp_naNumberOfCameras"), 6);
  EXPECT_EQ(target.Num("ormScannerProp_naColorSupport"), 1);
  EXPECT_EQ(target.Num("ormScannerProp_naMaxScanWidth"), 5100);
  EXPECT_EQ(target.Num("ormScannerProp_naPhysicalScanWidth"), 5100);
  EXPECT_EQ(target.Num("ormScannerProp_naMinScanWidth"), 4800);
  EXPECT_EQ(target.Num("ormScannerProp_naMaxScanLength"), 120);
  // The page holds the single byte 0xFF, so this fails if the parsing reads it as 255.
  EXPECT_EQ(target.Num("ormScannerProp_naMinSharpenSoften"), -1);
  EXPECT_EQ(target.Num("ormScannerProp_naMaxSetWindowParamSize"), 79);
  EXPECT_EQ(target.Num("ormScannerProp_naMaxReadStatusLength"), 30);
  EXPECT_EQ(target.Num("ormScannerProp_naLensCorrection"), 1);
  // The page's DataTransferSupport of 3 becomes two attributes, 1 here and 2 for the granularity:
  // the bits are kept at their place and not reduced to 0 or 1.
  EXPECT_EQ(target.Num("ormScannerProp_naIsDataRateSupported"), 1);
  EXPECT_EQ(target.Num("ormScannerProp_naIsGranularitySupported"), 2);
  EXPECT_EQ(target.Num("ormScannerProp_naMaxInterfaceDataRate"), 209715200);
  EXPECT_EQ(target.Num("ormScannerProp_naDataRateGranularity"), 5242880);
  EXPECT_EQ(target.Num("ormScannerProp_naMinDpiX"), 100);
  EXPECT_EQ(target.Num("ormScannerProp_naMaxDpiX"), 9600);
  EXPECT_EQ(target.Num("ormScannerProp_naMaxDpiY"), 9600);
  EXPECT_EQ(target.Num("ormScannerProp_naPhysicalDpiX"), 400);
  EXPECT_EQ(target.Num("ormScannerProp_naLimitedMaxDpiX"), 400);
  EXPECT_EQ(target.Num("ormScannerProp_naThresholdModesWithLimitedDPI"), 80);
  EXPECT_EQ(target.Num("ormScannerProp_naMaxDpiScaled"), 0);
  // The page announces ten resolutions by default, while the parsed list is expected to hold these
  // seven, ascending and without repeats.
  EXPECT_EQ(target.resolutions, (std::vector<std::int32_t>{100, 200, 300, 400, 600, 1200, 9600}));
  EXPECT_EQ(target.Num("ormScannerProp_naRGBSupport"), 1);
  EXPECT_EQ(target.Num("ormScannerProp_naSizeOfLUT"), 256);
  EXPECT_EQ(target.Num("ormScannerProp_naSizeOfGammaTable"), 256);
  EXPECT_EQ(target.Num("ormScannerProp_naGeneration"), 9);
  EXPECT_EQ(target.Num("ormScannerProp_naKeyboardSwitch"), 39);
  EXPECT_EQ(target.Num("ormScannerProp_naHardwareVariantSwitch"), 7);
  EXPECT_EQ(target.Num("ormScannerProp_naSmartCardScannerType"), 2781);
  EXPECT_EQ(target.Str("ormScannerProp_saBootCodeDateStamp"), "Aug 01 2003 ");
  EXPECT_EQ(target.Str("ormScannerProp_saFPGATimeStamp"), "00:00:00");
  EXPECT_EQ(target.Str("ormScannerProp_saFirmwareDownloadDate"), "Aug 01 2003 ");
  EXPECT_EQ(target.Str("ormScannerProp_saSerialNumber"), "DEMO00000001");
  int board = 0;
  // An attribute the pages give no value for has to be absent, not present as 0.
  EXPECT_FALSE(target.store.GetValue(std::string("ormScannerProp_saCameraBoardType"), board));
}

TEST_F(DemoInquiry, PageBytesAndCopyLengths) {
  CDemoScanner scanner(m_clock);
  scanner.defineScannerProperties();

  const Bytes c1 = Page(scanner, 0xC1);
  EXPECT_EQ(c1[151], 0);
  // 255 - 152 = 103 bytes keep the fill value although 255 were asked for.
  EXPECT_EQ(Bytes(c1.begin() + 152, c1.end()), Bytes(103, 0xEE)) << "152 bytes, the rest untouched";
  EXPECT_EQ(Bytes(c1.begin(), c1.begin() + 4), (Bytes{6, 0xC1, 0, 148}));

  // A read of four bytes ends inside the page: the header still announces the full 137, and byte 4
  // keeps its fill value.
  const Bytes c0 = Page(scanner, 0xC0, 4);
  EXPECT_EQ(Bytes(c0.begin(), c0.begin() + 5), (Bytes{6, 0xC0, 0, 137, 0xEE}));
  const Bytes c4 = Page(scanner, 0xC4);
  EXPECT_EQ(c4[3], 64);
  EXPECT_EQ(c4[57], 0);
  EXPECT_EQ(c4[58], 0xEE) << "the page holds 58 bytes although it announces 64 more";
  const Bytes list = Page(scanner, 0x00);
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 15),
            (Bytes{6, 0, 0, 6, 0x00, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 0, 0, 0xEE}));

  Bytes standard(40, 0xEE);
  EXPECT_EQ(scanner.scanInquiry(standard.data(), 40), 0);
  EXPECT_EQ(Bytes(standard.begin(), standard.begin() + 8), (Bytes{6, 0, 2, 2, 31, 0, 0, 0}));
  EXPECT_EQ(std::string(standard.begin() + 16, standard.begin() + 32), "Demo Scanner    ");
  EXPECT_EQ(standard[36], 0xEE);

  Bytes untouched(255, 0xEE);
  // An unknown page gives an error code and must not touch the buffer, which the next check
  // confirms.
  EXPECT_EQ(scanner.scanInquiryPage(untouched.data(), 255, 0xC5), static_cast<int>(0x80004005u));
  EXPECT_EQ(untouched, Bytes(255, 0xEE));
}

// Sets up the page on its own, without a scanner and with a default setup reader, so the values
// come from the geometry passed in: 10200 * 4 = 40800 and 14400 * 4 = 57600.
TEST_F(DemoInquiry, ImageGeometryGivesTheScanWidthAndLength) {
  // 10200 x 14400 at 300 dpi: 34 x 48 inches.
  const QX::FilePageInfo info{QX::eColorDepthRGB24, 300, 10200, 14400};
  nsTAVI::CDemoInquiryPageC1 page;
  page.Setup(nsTAVI::CDemoSetupReader(), info);
  const std::uint8_t* b = page.Bytes();
  EXPECT_EQ(QX::GetBe32(b + 28), 40800u);
  EXPECT_EQ(QX::GetBe32(b + 73), 40800u);
  EXPECT_EQ(QX::GetBe32(b + 118), 57600u);
  EXPECT_EQ(QX::GetBe32(b + 129), 57600u);
  EXPECT_EQ(page.MaxScanWidth(), 40800u);
  EXPECT_EQ(page.NumberOfCameras(), 6);
}

// The whole byte is kept for READ, which returns 0x02, while page 0xC1 shows a one-bit field: bit
// 0 of 0x02 is clear, so byte 86 turns from its default 1 to 0.
TEST_F(DemoInquiry, LensCorrectionFollowsSend) {
  CDemoScanner scanner(m_clock);
  scanner.defineScannerProperties();
  std::uint8_t value = 0x02;
  EXPECT_EQ(scanner.scanSend(&value, 1, 0x83, 0), 0);
  EXPECT_EQ(Page(scanner, 0xC1)[86], 0);
  std::uint8_t read = 0;
  EXPECT_EQ(scanner.scanRead(&read, 1, 0x83, 0, nullptr), 0);
  EXPECT_EQ(read, 0x02);
}

TEST_F(DemoInquiry, SetupValuesReplaceDefaults) {
  qx::testing::ScopedDemoSetup setup;
  // These values have to be set before defineScannerProperties, which reads the setup into the
  // pages.
  setup.String("INQUIRY", "VendorId", "TOOLONGID")  // nine characters for eight bytes
      .String("INQUIRY", "ProductId", "Bench")
      .Integer("INQUIRY_0xC1", "NumberOfCameras", 0x104)
      .Integer("INQUIRY_0xC3", "NumberOfResolutions", 25)
      .Integer("INQUIRY_0xC3", "Resolution19", 7777);
  CDemoScanner scanner(m_clock);
  scanner.defineScannerProperties();
  Bytes standard(36);
  scanner.scanInquiry(standard.data(), 36);
  EXPECT_EQ(Bytes(standard.begin() + 8, standard.begin() + 16), Bytes(8, 0)) << "a refused text leaves zeros";
  EXPECT_EQ(std::string(standard.begin() + 16, standard.begin() + 32), std::string("Bench") + std::string(11, '\0'));
  const Bytes c1 = Page(scanner, 0xC1);
  EXPECT_EQ(QX::GetBe32(&c1[16]), 4u) << "the low 8 bits of the camera count";
  const Bytes c3 = Page(scanner, 0xC3);
  EXPECT_EQ(QX::GetBe32(&c3[4]), 25u);
  // Entries count from 0, so Resolution19 is the twentieth. It takes bytes 88 to 91, the last four
  // of the 92-byte page.
  EXPECT_EQ(QX::GetBe32(&c3[12 + 4 * 19]), 7777u) << "twenty entries fit the page, no more";
  EXPECT_EQ(c3[92], 0xEE);
}

}  // namespace
