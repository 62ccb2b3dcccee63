// The simulated scanner behind the command object: handle 0 as the drivers see it.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/scan_api.h"
#include "command/basic_scanner.h"
#include "command/demo_scanner.h"
#include "command/demo_scanner_test_support.h"
#include "command/set_window_parms.h"
#include "formats/png_writer.h"
#include "testing/capture_receiver.h"
#include "testing/scripted_source.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nsTAVI::CBasicScanner;
using qx::testing::DemoSample;

// The top bit is set, so as an int this is negative. The tests compare it for equality with what
// Read returns.
constexpr int kReadPastEndOfMedium = static_cast<int>(0x806403F2u);

// The composite code the command object gives a sense of the simulated scanner.
int OrmResultOfSense(int sense) {
  // A mapping of 0 means the sense has no composite code, and the sense itself is then the
  // expected result. A nonzero sense therefore never turns into 0, which would read as success.
  const int mapped = scanAscAscq2OrmResult(sense);
  return mapped != 0 ? mapped : sense;
}

// A SET WINDOW block as the command layer formats it, with the reverse-image byte the
// block writer leaves to its callers.
Bytes WindowBlock(int dpi, int width, int length, bool colour, bool reverse) {
  // Width and length are in units of 1/1200 inch, so 4800 at 300 dpi is 4 inches, or 1200 pixels.
  // The colour flag switches composition, depth and colour composition together, because the three
  // describe one format.
  nsTAVI::CSetWindowParms parms(nsTAVI::CSetWindowParms::kFullSize);
  parms.SetParm(nsTAVI::kWinResolutionBoth, dpi);
  parms.SetParm(nsTAVI::kWinWidth, width);
  parms.SetParm(nsTAVI::kWinLength, length);
  parms.SetParm(nsTAVI::kWinImageComposition, colour ? 5 : 2);
  parms.SetParm(nsTAVI::kWinBitsPerPixel, colour ? 24 : 8);
  parms.SetParm(nsTAVI::kWinColourComposition, colour ? 4 : 0);
  parms.FormatBuffer();
  Bytes block(parms.GetWindowBuffer(), parms.GetWindowBuffer() + parms.BlockSize());
  // Set on the copy, after FormatBuffer has laid out the block. The full-size block is needed for
  // index 37 to exist.
  block[37] = reverse ? 1 : 0;
  return block;
}

// Each test drives the one process-wide simulated scanner, so state has to be undone between
// tests. m_dir is declared before m_image and is therefore destroyed after it: the image setting
// goes first, then the directory holding the file.
class DemoCommandObject : public ::testing::Test {
 protected:
  // The file is written before its path is handed to the scanner. It is always 24-bit colour, so
  // the tests that ask for a grey window also exercise the conversion to one byte per pixel.
  void UseDemoImage(int width, int lines, int dpi, int compression = 1) {
    QX::CPNGWriter writer;
    writer.compressionLevel = compression;
    qx::testing::WriteDemoImage(writer, m_dir.File("demo.png"), QX::eColorDepthRGB24, width, lines, dpi);
    m_image = std::make_unique<qx::testing::ScopedDemoImage>(m_dir.File("demo.png"));
  }
  // Runs before the fixture's members are destroyed, so the scan is reset while the demo image is
  // still in place.
  void TearDown() override { nsTAVI::g_DemoScanner.resetScan(); }

  qx::testing::TempDir m_dir;
  std::unique_ptr<qx::testing::ScopedDemoImage> m_image;
};

// The expected width follows from the image: 1200 pixels at 300 dpi are 4 inches, or 4800 units.
// The vendor is compared with its two trailing blanks because the INQUIRY field is eight
// characters wide.
TEST_F(DemoCommandObject, HandleZeroReportsSixCamerasAndResolutionsUpTo9600) {
  UseDemoImage(1200, 4, 300);
  CBasicScanner scanner(0, "Demo Scanner", true);
  int value = 0;
  ASSERT_TRUE(scanner.GetAttrValue(std::string("ormScannerProp_naNumberOfCameras"), value));
  EXPECT_EQ(value, 6);
  ASSERT_TRUE(scanner.GetAttrValue(std::string("ormScannerProp_naMinDpiX"), value));
  EXPECT_EQ(value, 100);
  ASSERT_TRUE(scanner.GetAttrValue(std::string("ormScannerProp_naMaxDpiY"), value));
  EXPECT_EQ(value, 9600);
  ASSERT_TRUE(scanner.GetAttrValue(std::string("ormScannerProp_naMaxScanWidth"), value));
  EXPECT_EQ(value, 4800);
  EXPECT_EQ(scanner.GetResolutions(), (std::vector<int>{100, 200, 300, 400, 600, 1200, 9600}));
  std::string vendor;
  ASSERT_TRUE(scanner.GetAttrValue(std::string("ormScannerProp_saVendorId"), vendor));
  EXPECT_EQ(vendor, "Ormand  ");
}

// The window has length 0, and the page ends with the image's four lines. One READ may take
// several lines at once: 4 * 1200 bytes empties the page, and the next READ must give the end code
// and bring count back from 4800 to 0.
TEST_F(DemoCommandObject, EndOfPageIsReadPastEndOfMedium) {
  UseDemoImage(1200, 4, 300);
  CBasicScanner scanner(0, "Demo Scanner", true);
  Bytes block = WindowBlock(300, 4800, 0, false, false);
  ASSERT_EQ(scanner.SetWindow(block.data(), static_cast<std::uint16_t>(block.size())), 0);
  ASSERT_EQ(scanner.Scan(), 0);
  Bytes lines(4 * 1200);
  int count = 0;
  ASSERT_EQ(scanner.Read(lines.data(), static_cast<int>(lines.size()), 0x00, 0, count, false), 0);
  EXPECT_EQ(count, 4 * 1200);
  EXPECT_EQ(scanner.Read(lines.data(), 1200, 0x00, 0, count, false), kReadPastEndOfMedium);
  EXPECT_EQ(count, 0);
}

TEST_F(DemoCommandObject, MissingDemoImageFailsTheWindowWithoutAnException) {
  m_image = std::make_unique<qx::testing::ScopedDemoImage>("");  // "./demo.vsr"
  CBasicScanner scanner(0, "Demo Scanner", true);
  Bytes block = WindowBlock(300, 4800, 0, false, false);
  int result = 0;
  EXPECT_NO_THROW(result = scanner.SetWindow(block.data(), static_cast<std::uint16_t>(block.size())));
  EXPECT_EQ(result, OrmResultOfSense(0x3A00));
  EXPECT_NE(result, 0);
}

TEST_F(DemoCommandObject, SendDiagnosticsReportsThePendingSenseOnly) {
  m_image = std::make_unique<qx::testing::ScopedDemoImage>("");  // no demo image
  CBasicScanner scanner(0, "Demo Scanner", true);
  Bytes diagnostic = {0, 1, 0, 0};
  // The simulated scanner is never asked: with no sense pending the command succeeds.
  EXPECT_EQ(scanner.SendDiagnostics(diagnostic.data(), 4), 0);
  // A window the simulated scanner refused, reached past the command object, leaves its
  // sense pending; the next command reports it.
  Bytes block = WindowBlock(300, 4800, 0, false, false);
  // Calling the scanner directly leaves the sense unread, whereas a command object would collect
  // it with its own command. Senses are kept per thread, so this works only because both calls run
  // on the test's thread.
  ASSERT_NE(nsTAVI::g_DemoScanner.scanSetWindow(block.data(), static_cast<std::uint16_t>(block.size())), 0);
  EXPECT_EQ(scanner.SendDiagnostics(diagnostic.data(), 4), OrmResultOfSense(0x3A00));
  // Reading the sense clears it, so the same refusal is not reported twice.
  EXPECT_EQ(scanner.SendDiagnostics(diagnostic.data(), 4), 0);
}

// Runs each command three times: undisturbed, with a sense set in its setup section, and with only
// a result value set. The table covers locations 1 to 6 and 8 to 19, and its numbers must match
// ErrorLocationType.
TEST_F(DemoCommandObject, EveryInjectionLocationIsReportedByTheCommandObject) {
  UseDemoImage(1200, 8, 300);
  Bytes buffer(4096);
  Bytes gamma(768), points(24);
  // The results of these two steps are dropped, so a case is judged by its READ alone.
  const auto windowAndScan = [](CBasicScanner& s) {
    Bytes block = WindowBlock(300, 4800, 0, false, false);
    s.SetWindow(block.data(), static_cast<std::uint16_t>(block.size()));
    s.Scan();
  };
  int count = 0;
  using Answer = std::function<int(CBasicScanner&)>;
  // The page code is captured by value because the returned function outlives this call's
  // parameter. The buffer is captured by reference and must outlive the table.
  const auto page = [&buffer](std::uint8_t code) -> Answer {
    return [&buffer, code](CBasicScanner& s) { return s.InquiryPage(buffer.data(), 255, code); };
  };
  const std::vector<std::pair<int, Answer>> cases = {
      {1, page(0x00)},
      {2, page(0xC0)},
      {3, page(0xC1)},
      {4, page(0xC2)},
      {5, page(0xC3)},
      {6, page(0xC4)},
      {8, [&](CBasicScanner& s) {
         Bytes block = WindowBlock(300, 4800, 0, false, false);
         s.SetWindow(block.data(), static_cast<std::uint16_t>(block.size()));
         return s.Scan();
       }},
      {9, [&](CBasicScanner& s) { windowAndScan(s); return s.Read(buffer.data(), 1200, 0x00, 0, count, false); }},
      {10, [&](CBasicScanner& s) { windowAndScan(s); return s.Read(buffer.data(), 16, 0xFF, 2, count, false); }},
      {11, [&](CBasicScanner& s) { return s.Read(buffer.data(), 60, 0x80, 0, count, false); }},
      {12, [&](CBasicScanner& s) { return s.Send(points.data(), 24, 0xFA, 2); }},
      {13, [&](CBasicScanner& s) { return s.Send(gamma.data(), 768, 0x03, 0); }},
      {14, [&](CBasicScanner& s) { return s.ObjectPosition(1, 0); }},
      {15, [&](CBasicScanner& s) { return s.ReadBuffer(buffer.data(), 1, 0x00, 0, 4); }},
      {16, [&](CBasicScanner& s) { return s.ReadBuffer(buffer.data(), 1, 0x09, 0, 1); }},
      {17, [&](CBasicScanner& s) { return s.ReadBuffer(buffer.data(), 1, 0x01, 0, 30); }},
      {18, [&](CBasicScanner& s) { return s.WriteBuffer(buffer.data(), 1, 0x00, 0, 4); }},
      {19, [&](CBasicScanner& s) { return s.WriteBuffer(buffer.data(), 1, 0x01, 0, 30); }},
  };
  for (const auto& [location, answer] : cases) {
    const std::string section = nsTAVI::ErrorLocationSection(location);
    {
      CBasicScanner scanner(0, "Demo Scanner", true);
      EXPECT_EQ(answer(scanner), 0) << section;
    }
    {
      qx::testing::ScopedDemoSetup setup;
      // The expected sense is 0x04 * 256 + 0x01 = 0x0401. The setup is in force before the command
      // object is built, and the enclosing block removes it before the next run.
      setup.Integer(section, "ASC", 0x04).Integer(section, "ASCQ", 0x01).Integer(section, "RETVAL", 2);
      CBasicScanner scanner(0, "Demo Scanner", true);
      EXPECT_EQ(answer(scanner), OrmResultOfSense(0x0401)) << section;
    }
    {
      // A result value without a sense is a failure too.
      qx::testing::ScopedDemoSetup setup;
      // No particular code is expected here, only that the command does not succeed.
      setup.Integer(section, "RETVAL", 2);
      CBasicScanner scanner(0, "Demo Scanner", true);
      EXPECT_NE(answer(scanner), 0) << section;
    }
  }
}

// Plays the scan of the command object's window as a page: one READ of one line per line.
class CommandObjectSource : public QX::IImageTransferSource {
 public:
  // Keeps a reference, so the scanner must outlive the source. The window must be set and the scan
  // started beforehand, since OpenPage sends the scanner nothing and merely passes on the header.
  CommandObjectSource(CBasicScanner& scanner, const QX::ImageTransferHeader& header)
      : m_scanner(scanner), m_header(header) {}
  QX::ImageTransferResult OpenPage(int) override { return NextReceiver().OpenPage(m_header); }
  // The scanner writes straight into the receiver's line buffer, and the line is submitted only
  // after a complete READ.
  QX::ImageTransferResult SendLine() override {
    const int bytes = static_cast<int>(QX::LineBytes(m_header.colorDepth, m_header.width));
    unsigned char* line = NextReceiver().GetLine();
    int count = 0;
    const int r = m_scanner.Read(line, bytes, 0x00, 0, count, false);
    // Tested before the general failure check, because running past the page is the normal end
    // here: code 0 with the no-more-lines flag.
    if (r == kReadPastEndOfMedium) return {0, QX::eTransferNoMoreLines};
    // A short READ with result 0 becomes -1, as otherwise it would pass for success.
    if (r != 0 || count != bytes) return {r != 0 ? r : -1, 0};
    return NextReceiver().SubmitLine();
  }
  QX::ImageTransferResult SendFlush() override { return NextReceiver().Flush(); }
  QX::ImageTransferResult ClosePage() override { return NextReceiver().ClosePage(); }
  QX::ImageTransferResult CancelPage() override { return NextReceiver().CancelPage(); }

 private:
  CBasicScanner& m_scanner;
  QX::ImageTransferHeader m_header;
};

TEST_F(DemoCommandObject, ScansA600DpiA4PageLineForLine) {
  // A4 at 600 dpi: 4960 x 7016 pixels, 9920 x 14032 units.
  constexpr int kWidth = 4960, kLines = 7016;
  UseDemoImage(kWidth, kLines, 600, 0);
  CBasicScanner scanner(0, "Demo Scanner", true);
  Bytes block = WindowBlock(600, 9920, 14032, true, true);
  ASSERT_EQ(scanner.SetWindow(block.data(), static_cast<std::uint16_t>(block.size())), 0);
  Bytes gamma(768);
  // Channel c maps v to v * (3 + c) / 5, so 100 becomes 60, 80 and 100 in the three channels. The
  // tables differ, so swapped channels would show up, and the largest value, 255 * 5 / 5, still
  // fits a byte.
  for (int i = 0; i < 768; ++i) gamma[i] = static_cast<std::uint8_t>(((i % 256) * (3 + i / 256)) / 5);
  ASSERT_EQ(scanner.Send(gamma.data(), 768, 0x03, 0), 0);
  ASSERT_EQ(scanner.Scan(), 0);

  QX::ImageTransferHeader header;
  header.colorDepth = QX::eColorDepthRGB24;
  header.width = kWidth;
  header.length = kLines;
  header.dpiX = header.dpiY = 600;
  CommandObjectSource source(scanner, header);
  qx::testing::CaptureReceiver receiver;
  source.SetReceiver(&receiver);
  ASSERT_EQ(qx::testing::RunDocument(source).code, 0);
  ASSERT_EQ(receiver.LineCount(), kLines);

  // Output line i is image line i + 1 (the last repeats the image's last line), reversed
  // and then through the channel's gamma table.
  const std::vector<std::uint8_t> all = receiver.Bytes();
  Bytes expected(3 * kWidth);
  int wrong = 0;
  // Stops after five differing lines, so a systematic error does not report all 7016.
  for (int i = 0; i < kLines && wrong < 5; ++i) {
    const int y = std::min(i + 1, kLines - 1);
    for (int x = 0; x < kWidth; ++x) {
      // Reversal comes before the table lookup. For a sample of 55 in channel 1, the index is 256
      // + 200 and the expected byte is 200 * 4 / 5 = 160.
      for (int c = 0; c < 3; ++c) expected[3 * x + c] = gamma[256 * c + (255 - DemoSample(x, y, c))];
    }
    // Relies on the captured lines lying back to back, 14880 bytes each, without padding.
    if (std::memcmp(all.data() + std::size_t{3} * kWidth * i, expected.data(), expected.size()) != 0) {
      ADD_FAILURE() << "line " << i << " differs";
      ++wrong;
    }
  }
}

}  // namespace
