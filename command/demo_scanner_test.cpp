// The simulated scanner: scanning a demo image, its failures, buffers, diagnostics, error
// injection and its use from several threads.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/demo_scanner.h"
#include "command/demo_scanner_reader.h"
#include "command/demo_scanner_test_support.h"
#include "formats/png_writer.h"
#include "formats/tif_writer.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nsTAVI::CDemoScanner;
using qx::testing::DemoSample;
using qx::testing::DemoWindow;
using qx::testing::SetWindowBlock;

// Sense values carry the additional sense code in the high byte and its qualifier in the low byte:
// 0x2602 is code 0x26, qualifier 0x02.
constexpr int kParameterInvalid = 0x2602;
constexpr int kSequenceError = 0x2C00;
constexpr int kEndOfMedium = 0x3B09;
constexpr int kMediumNotPresent = 0x3A00;
constexpr int kParameterListLength = 0x1A00;

// Demo images are 300 dpi and 1200 pixels wide: 4800 units, the minimum scan width, so a
// 300-dpi window over the whole width has a step of exactly 1.
class DemoScan : public ::testing::Test {
 protected:
  std::string WritePng(int lines, QX::ColorDepthType depth = QX::eColorDepthRGB24, int width = 1200, int dpi = 300,
                       const std::string& name = "demo.png") {
    QX::CPNGWriter writer;
    writer.compressionLevel = 1;
    qx::testing::WriteDemoImage(writer, m_dir.File(name), depth, width, lines, dpi);
    return m_dir.File(name);
  }
  // Prepares `scanner` with the demo image at path.
  void Prepare(CDemoScanner& scanner, const std::string& path) {
    m_image.reset();  // restores the empty path before the next one is set
    // Held by the fixture so the configured path stays in force after Prepare returns; it has to
    // be set before defineScannerProperties runs.
    m_image = std::make_unique<qx::testing::ScopedDemoImage>(path);
    scanner.defineScannerProperties();
  }
  // SET WINDOW with the block; the sense it left.
  static int SetWindow(CDemoScanner& scanner, const DemoWindow& window, int* result = nullptr) {
    // The result goes out through the pointer because the sense is the return value.
    // scanGetLastAsc clears what it reads, so a caller asking for the sense afterwards gets 0.
    Bytes block = SetWindowBlock(window);
    const int r = scanner.scanSetWindow(block.data(), static_cast<std::uint16_t>(block.size()));
    if (result != nullptr) *result = r;
    return scanner.scanGetLastAsc();
  }
  static Bytes Read(CDemoScanner& scanner, int length, int* sense = nullptr, int* result = nullptr) {
    // At least one byte, so out.data() points at real storage even for length 0.
    Bytes out(static_cast<std::size_t>(std::max(length, 1)), 0xEE);
    // Starts at -1, so a command that leaves count alone ends in an empty vector, the same as one
    // reporting 0 bytes.
    int count = -1;
    const int r = scanner.scanRead(out.data(), length, 0x00, 0, &count);
    if (result != nullptr) *result = r;
    const int s = scanner.scanGetLastAsc();
    if (sense != nullptr) *sense = s;
    out.resize(static_cast<std::size_t>(std::max(count, 0)));
    return out;
  }
  // The gray and colour values of image pixel x of line y.
  static std::uint8_t Gray(int x, int y) {
    // The three samples are summed as int and divided before narrowing, so the sum isn't cut to a
    // byte; the division drops the remainder.
    return static_cast<std::uint8_t>((DemoSample(x, y, 0) + DemoSample(x, y, 1) + DemoSample(x, y, 2)) / 3);
  }
  static Bytes ExpectedLine(int imageLine, int pixels, int firstPixel, int stride, bool colour) {
    Bytes line;
    for (int x = 0; x < pixels; ++x) {
      // Output pixel x comes from image pixel firstPixel + x * stride: with 200 and 2, the pixels
      // are 200, 202, 204.
      const int p = firstPixel + x * stride;
      if (colour) {
        for (int c = 0; c < 3; ++c) line.push_back(DemoSample(p, imageLine, c));
      } else {
        line.push_back(Gray(p, imageLine));
      }
    }
    return line;
  }

  qx::testing::TempDir m_dir;
  std::unique_ptr<qx::testing::ScopedDemoImage> m_image;
  qx::testing::FakeClock m_clock;
};

// Three output lines from three image lines, then a fourth READ that must end the page. Colour
// lines hold three bytes a pixel, 3 * 1200 = 3600.
TEST_F(DemoScan, ThreeLinePngScansToGrayAndColourLines) {
  const std::string png = WritePng(3);
  for (const bool colour : {false, true}) {
    CDemoScanner scanner(m_clock);
    Prepare(scanner, png);
    const DemoWindow window = colour ? DemoWindow::Colour() : DemoWindow();
    ASSERT_EQ(SetWindow(scanner, window), 0);
    ASSERT_EQ(scanner.scanScan(nullptr, 0), 0);
    ASSERT_EQ(scanner.scanGetLastAsc(), 0);
    const int lineBytes = colour ? 3600 : 1200;
    int sense = -1;
    const Bytes data = Read(scanner, 3 * lineBytes, &sense);
    ASSERT_EQ(data.size(), 3u * lineBytes);
    // The pair of image lines advances before the first output line: line i is image
    // line i + 1, and the last one, past the image, repeats the image's last line.
    for (int i = 0; i < 3; ++i) {
      const Bytes line(data.begin() + i * lineBytes, data.begin() + (i + 1) * lineBytes);
      EXPECT_EQ(line, ExpectedLine(std::min(i + 1, 2), 1200, 0, 1, colour)) << "line " << i << " colour " << colour;
    }
    int result = 0;
    EXPECT_TRUE(Read(scanner, lineBytes, &sense, &result).empty());
    // The end is reported as a failed command with its own sense, not as an empty success.
    EXPECT_EQ(result, 2);
    EXPECT_EQ(sense, kEndOfMedium);
  }
}

TEST_F(DemoScan, WindowOriginAndStepPickImagePixelsAndLines) {
  const std::string png = WritePng(40);
  struct Case {
    std::uint16_t dpi;
    std::uint32_t upperLeftX, upperLeftY, width;
    int firstPixel, stride, firstLine, lineStep;
  };
  const Case cases[] = {
      // step 1: output line i is image line skip + i + 1
      {300, 0, 8, 4800, 0, 1, 3, 1},
      {300, 400, 0, 4800 - 400, 100, 1, 1, 1},
      // step 2: every second pixel and line
      {150, 0, 0, 4800, 0, 2, 2, 2},
      {150, 800, 40, 4000, 200, 2, 12, 2},
  };
  // Narrower windows than the default minimum scan width.
  qx::testing::ScopedDemoSetup setup;
  // The cases of 4400 and 4000 units would fall below the default minimum of 4800. The setting is
  // made before Prepare so the scanner picks it up.
  setup.Integer("INQUIRY_0xC1", "ScanWidthMin", 100);
  for (const Case& c : cases) {
    CDemoScanner scanner(m_clock);
    Prepare(scanner, png);
    DemoWindow window;
    window.xResolution = window.yResolution = c.dpi;
    window.upperLeftX = c.upperLeftX;
    window.upperLeftY = c.upperLeftY;
    window.width = c.width;
    window.length = 40;  // 10 lines at 300 dpi
    ASSERT_EQ(SetWindow(scanner, window), 0) << c.dpi << " " << c.upperLeftX;
    scanner.scanScan(nullptr, 0);
    const int pixels = static_cast<int>(c.width * c.dpi / 1200);
    const Bytes data = Read(scanner, 3 * pixels);
    ASSERT_EQ(data.size(), 3u * pixels);
    for (int i = 0; i < 3; ++i) {
      const Bytes line(data.begin() + i * pixels, data.begin() + (i + 1) * pixels);
      EXPECT_EQ(line, ExpectedLine(c.firstLine + i * c.lineStep, pixels, c.firstPixel, c.stride, false))
          << "dpi " << c.dpi << " x " << c.upperLeftX << " y " << c.upperLeftY << " line " << i;
    }
  }
}

// Reverse goes first and gamma second, as in the adjustment class, and the test expects the same
// order for each colour channel.
TEST_F(DemoScan, ReverseAndGammaApplyToEveryLine) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  DemoWindow window = DemoWindow::Colour();
  window.reverse = 1;
  ASSERT_EQ(SetWindow(scanner, window), 0);
  Bytes tables(768);
  // Each channel gets its own slope, i, i / 2 and i / 3, so a swap of tables would show.
  for (int i = 0; i < 768; ++i) tables[i] = static_cast<std::uint8_t>((i % 256) / (1 + i / 256));
  ASSERT_EQ(scanner.scanSend(tables.data(), 768, 0x03, 0), 0);
  scanner.scanScan(nullptr, 0);
  const Bytes data = Read(scanner, 3600);
  ASSERT_EQ(data.size(), 3600u);
  Bytes expected = ExpectedLine(1, 1200, 0, 1, true);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const int channel = static_cast<int>(i % 3);
    // A green sample of 55 becomes 200 by the inversion, then 200 / 2 = 100 by its table.
    expected[i] = tables[channel * 256 + (255 - expected[i])];
  }
  EXPECT_EQ(data, expected);
}

TEST_F(DemoScan, GrayProductionAveragesRedGreenAndBlue) {
  // Pixel (10, 20, 31) of the Part's example: (10 + 20 + 31) / 3 = 20.
  QX::CTIFWriter writer;
  const std::string path = m_dir.File("one.tif");
  std::snprintf(writer.filePath, sizeof writer.filePath, "%s", path.c_str());
  QX::ImageTransferHeader header;
  header.width = 1200;
  header.length = 2;
  header.dpiX = header.dpiY = 300;
  ASSERT_EQ(writer.OpenDocument().code, 0);
  ASSERT_EQ(writer.OpenPage(header).code, 0);
  // Both lines hold the same pixels, so the result doesn't depend on which of them is delivered.
  for (int y = 0; y < 2; ++y) {
    unsigned char* line = writer.GetLine();
    for (int x = 0; x < 1200; ++x) {
      line[3 * x] = 10;
      line[3 * x + 1] = 20;
      line[3 * x + 2] = 31;
    }
    ASSERT_EQ(writer.SubmitLine().code, 0);
  }
  ASSERT_EQ(writer.ClosePage().code, 0);
  ASSERT_EQ(writer.CloseDocument().code, 0);
  CDemoScanner scanner(m_clock);
  Prepare(scanner, path);
  ASSERT_EQ(SetWindow(scanner, DemoWindow()), 0);
  scanner.scanScan(nullptr, 0);
  EXPECT_EQ(Read(scanner, 1200), Bytes(1200, 20));
}

TEST_F(DemoScan, GrayDemoImageGivesEqualChannels) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3, QX::eColorDepthGray8));
  ASSERT_EQ(SetWindow(scanner, DemoWindow::Colour()), 0);
  scanner.scanScan(nullptr, 0);
  const Bytes data = Read(scanner, 3600);
  ASSERT_EQ(data.size(), 3600u);
  for (int x = 0; x < 1200; x += 97) {
    EXPECT_EQ(data[3 * x], DemoSample(x, 1, 0));
    EXPECT_EQ(data[3 * x + 2], DemoSample(x, 1, 0));
  }
}

TEST_F(DemoScan, ReadsPastTheLastLineEndThePage) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(8));
  DemoWindow window;
  // 20 units at 4 units a line give 5 lines, fewer than the 8 in the image, so the window and not
  // the image ends the page.
  window.length = 20;  // 5 lines
  ASSERT_EQ(SetWindow(scanner, window), 0);
  scanner.scanScan(nullptr, 0);
  int sense = -1;
  EXPECT_EQ(Read(scanner, 4 * 1200, &sense).size(), 4u * 1200);
  EXPECT_EQ(sense, 0);
  // A request is rounded down to whole lines: 1199 / 1200 is 0. The line isn't used up, as the
  // next READ still gets it.
  EXPECT_EQ(Read(scanner, 1199, &sense).size(), 0u) << "less than a line gives nothing";
  EXPECT_EQ(sense, 0);
  // Asking for three lines with one left: the one line, the position carried past the end.
  EXPECT_EQ(Read(scanner, 3 * 1200, &sense).size(), 1200u);
  EXPECT_EQ(sense, 0);
  int result = 0;
  EXPECT_TRUE(Read(scanner, 1200, &sense, &result).empty());
  EXPECT_EQ(result, 2);
  EXPECT_EQ(sense, kEndOfMedium);
  std::uint8_t status[60];
  int count = 0;
  scanner.scanRead(status, 60, 0x80, 0, &count);
  EXPECT_EQ(status[1], 0x31);

  // A SCAN without a new window produces no lines, two lines' worth of position per READ.
  ASSERT_EQ(scanner.scanScan(nullptr, 0), 0);
  EXPECT_TRUE(Read(scanner, 1200, &sense, &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sense, 0);
  EXPECT_TRUE(Read(scanner, 1200, &sense).empty());
  EXPECT_TRUE(Read(scanner, 1200, &sense).empty());
  EXPECT_EQ(sense, 0);
  EXPECT_TRUE(Read(scanner, 1200, &sense).empty());
  EXPECT_EQ(sense, kEndOfMedium);
}

// With the default minimum of 4800 units and an image exactly that wide, 4800 is the only width
// accepted, so one unit either way fails. The 8 lines are 32 units long, which makes an upper-left
// Y of 32 the first value outside.
TEST_F(DemoScan, WindowChecks) {
  const std::string png = WritePng(8);
  struct Case {
    const char* what;
    DemoWindow window;
    int sense;
  };
  // Returns a default window with one thing changed, so each row can fail only for the reason it
  // names.
  const auto with = [](auto change) {
    DemoWindow w;
    change(w);
    return w;
  };
  const Case cases[] = {
      {"minimum width", with([](DemoWindow& w) { w.width = 4800; }), 0},
      {"below the minimum", with([](DemoWindow& w) { w.width = 4799; }), kParameterInvalid},
      {"above the maximum", with([](DemoWindow& w) { w.width = 4801; }), kParameterInvalid},
      {"X resolution 0", with([](DemoWindow& w) { w.xResolution = 0; }), kParameterInvalid},
      {"Y resolution 0", with([](DemoWindow& w) { w.yResolution = 0; }), kParameterInvalid},
      {"upper-left X beyond the image", with([](DemoWindow& w) { w.upperLeftX = 5000; }), kParameterInvalid},
      {"window past the right edge", with([](DemoWindow& w) { w.upperLeftX = 4; }), kParameterInvalid},
      {"upper-left Y beyond the image", with([](DemoWindow& w) { w.upperLeftY = 32; }), kParameterInvalid},
      {"length above the maximum is lowered", with([](DemoWindow& w) { w.length = 100000; }), 0},
  };
  for (const Case& c : cases) {
    CDemoScanner scanner(m_clock);
    Prepare(scanner, png);
    int result = -1;
    EXPECT_EQ(SetWindow(scanner, c.window, &result), c.sense) << c.what;
    EXPECT_EQ(result, c.sense == 0 ? 0 : 2) << c.what;
    EXPECT_EQ(scanner.scanGetLastAsc(), 0) << "the sense is cleared once read";
  }
}

TEST_F(DemoScan, WindowsBeyondAnyLineSizeAreRefused) {
  // A scanner configured 1.8 million inches wide: the window's pixel count alone would
  // pass 32 bits, whatever its bits per pixel say.
  qx::testing::ScopedDemoSetup setup;
  setup.Integer("INQUIRY_0xC1", "ScanWidthMax", 0x7FFFFFFF);
  const std::string png = WritePng(3);
  // Zero bits per pixel would make a line's byte count 0, so a check on bytes alone would miss the
  // size: 0x7FFFFFFF * 65535 / 1200 is about 117 thousand million pixels.
  for (const std::uint8_t bits : {std::uint8_t{0}, std::uint8_t{8}}) {
    CDemoScanner scanner(m_clock);
    Prepare(scanner, png);
    DemoWindow window;
    window.xResolution = 65535;
    window.width = 0x7FFFFFFF;
    window.bitsPerPixel = bits;
    EXPECT_EQ(SetWindow(scanner, window), kParameterInvalid) << int{bits};
  }
}

TEST_F(DemoScan, WindowLengthZeroOrAboveTheMaximumIsTheScanLengthMaximum) {
  const std::string png = WritePng(8);  // 32 units: 8 lines
  // 32 units is the whole image, so 33 is the smallest length above the maximum; 0 asks for the
  // maximum and ends the same way.
  for (std::uint32_t length : {0u, 33u, 100000u}) {
    CDemoScanner scanner(m_clock);
    Prepare(scanner, png);
    DemoWindow window;
    window.length = length;
    ASSERT_EQ(SetWindow(scanner, window), 0);
    scanner.scanScan(nullptr, 0);
    EXPECT_EQ(Read(scanner, 100 * 1200).size(), 8u * 1200) << length;
  }
}

TEST_F(DemoScan, SetWindowReadsOnlyTheBytesItIsGiven) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  const Bytes full = SetWindowBlock(DemoWindow::Colour());
  // A block of 60 bytes on the heap: reading byte 60 would be caught by the sanitizer.
  std::unique_ptr<std::uint8_t[]> shortBlock(new std::uint8_t[60]);
  std::memcpy(shortBlock.get(), full.data(), 60);
  // One byte short is refused before the missing byte is touched; 61 bytes, with byte 60 the last,
  // are enough.
  EXPECT_EQ(scanner.scanSetWindow(shortBlock.get(), 60), 2);
  EXPECT_EQ(scanner.scanGetLastAsc(), kParameterListLength);
  // A null block counts as one that is too short, even when it comes with a full length of 83.
  EXPECT_EQ(scanner.scanSetWindow(nullptr, 83), 2);
  EXPECT_EQ(scanner.scanGetLastAsc(), kParameterListLength);
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[61]);
  std::memcpy(exact.get(), full.data(), 61);
  EXPECT_EQ(scanner.scanSetWindow(exact.get(), 61), 0);
}

TEST_F(DemoScan, MissingOrUnusableDemoImageIsAClearSense) {
  // Each file has its own name because the loop needs the bad ones side by side and the good one
  // is used last.
  const std::string good = WritePng(3);
  const std::string noDpi = WritePng(3, QX::eColorDepthRGB24, 1200, 0, "nodpi.png");
  const std::string bilevel = WritePng(3, QX::eColorDepthBW, 1200, 300, "bw.png");
  // Begins with the eight-byte PNG signature, so only what follows it is wrong: there are no
  // chunks to read.
  const std::string broken = m_dir.Write("broken.png", "\x89PNG\r\n\x1a\nnot really");
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"the default path", ""},
      {"no such file", m_dir.File("absent.png")},
      {"not a readable file", broken},
      {"no resolution", noDpi},
      {"a depth the production does not read", bilevel},
  };
  for (const Case& c : cases) {
    CDemoScanner scanner(m_clock);
    Prepare(scanner, c.path);
    int result = -1;
    EXPECT_EQ(SetWindow(scanner, DemoWindow(), &result), kMediumNotPresent) << c.what;
    EXPECT_EQ(result, 2) << c.what;
    // The failed window wasn't stored, so SCAN reports that there is none instead of repeating the
    // missing image.
    EXPECT_EQ(scanner.scanScan(nullptr, 0), 2) << c.what;
    EXPECT_EQ(scanner.scanGetLastAsc(), kParameterInvalid) << "no window: " << c.what;
  }
  // Removed after the preparation.
  CDemoScanner scanner(m_clock);
  Prepare(scanner, good);
  // Prepare has already run with the file present, yet SET WINDOW looks for it again and finds it
  // gone.
  std::filesystem::remove(good);
  EXPECT_EQ(SetWindow(scanner, DemoWindow()), kMediumNotPresent);
}

// The order is window, SCAN, READ. A missing window shows at SCAN as 0x2602 and a missing SCAN at
// READ as 0x2C00.
TEST_F(DemoScan, ImageReadNeedsAScanAndAProducibleWindow) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  int sense = 0, result = 0;
  EXPECT_EQ(scanner.scanScan(nullptr, 0), 2) << "no window yet";
  EXPECT_EQ(scanner.scanGetLastAsc(), kParameterInvalid);
  ASSERT_EQ(SetWindow(scanner, DemoWindow()), 0);
  EXPECT_TRUE(Read(scanner, 1200, &sense, &result).empty());
  EXPECT_EQ(sense, kSequenceError);
  EXPECT_EQ(result, 2);

  struct Case {
    DemoWindow window;
    const char* what;
  };
  // Both windows pass the checks of SET WINDOW; the refusal comes with the READ, which can't make
  // lines for such a combination.
  DemoWindow noComposition = DemoWindow::Colour();
  noComposition.colourComposition = 3;
  DemoWindow lineArt;
  lineArt.imageComposition = 0;
  lineArt.bitsPerPixel = 1;
  for (const Case& c : {Case{noComposition, "24 bits without colour composition 4"}, Case{lineArt, "1 bit"}}) {
    ASSERT_EQ(SetWindow(scanner, c.window), 0) << c.what;
    scanner.scanScan(nullptr, 0);
    EXPECT_TRUE(Read(scanner, 3600, &sense, &result).empty()) << c.what;
    EXPECT_EQ(sense, kParameterInvalid) << c.what;
    EXPECT_EQ(result, 2) << c.what;
  }

  // A window that failed its check after an earlier one succeeded: the reads end.
  ASSERT_EQ(SetWindow(scanner, DemoWindow()), 0);
  DemoWindow narrow;
  narrow.width = 10;
  ASSERT_EQ(SetWindow(scanner, narrow), kParameterInvalid);
  // SCAN succeeds here, unlike at the start, because an earlier window was accepted; the failure
  // moves to the READ.
  EXPECT_EQ(scanner.scanScan(nullptr, 0), 0);
  EXPECT_TRUE(Read(scanner, 1200, &sense, &result).empty());
  EXPECT_EQ(result, 2);
}

TEST_F(DemoScan, StopEndsTheScanAndLeavesMediaMoved) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(8));
  ASSERT_EQ(SetWindow(scanner, DemoWindow()), 0);
  scanner.scanScan(nullptr, 0);
  EXPECT_EQ(Read(scanner, 1200).size(), 1200u);
  // Code 0x80 with qualifier 1 stops the scan and needs no data. Afterwards a READ is answered as
  // if no SCAN had been given.
  EXPECT_EQ(scanner.scanSend(nullptr, 0, 0x80, 1), 0);
  int sense = 0;
  EXPECT_TRUE(Read(scanner, 1200, &sense).empty());
  EXPECT_EQ(sense, kSequenceError);
  std::uint8_t status[60];
  int count = 0;
  scanner.scanRead(status, 60, 0x80, 0, &count);
  EXPECT_EQ(status[1], 0x31);
}

TEST_F(DemoScan, PixelsPerCameraDividesTheLine) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  DemoWindow window;
  // 4800 units at 250 dpi are 4800 * 250 / 1200 = 1000 pixels, one byte each in grey.
  window.xResolution = 250;  // 1000 bytes a line
  ASSERT_EQ(SetWindow(scanner, window), 0);
  Bytes answer(16, 0xEE);
  EXPECT_EQ(scanner.scanRead(answer.data(), 16, 0xFF, 2, nullptr), 2) << "not scanning";
  EXPECT_EQ(scanner.scanGetLastAsc(), kSequenceError);
  scanner.scanScan(nullptr, 0);
  EXPECT_EQ(scanner.scanRead(answer.data(), 16, 0xFF, 2, nullptr), 0);
  // Six big-endian 16-bit counts: 1000 / 6 is 166, and the last one takes the rest, 1000 - 5 * 166
  // = 170. The four bytes after them are zeroed.
  EXPECT_EQ(answer, (Bytes{0, 166, 0, 166, 0, 166, 0, 166, 0, 166, 0, 170, 0, 0, 0, 0}));
  Bytes shortAnswer(5, 0xEE);
  EXPECT_EQ(scanner.scanRead(shortAnswer.data(), 5, 0xFF, 2, nullptr), 0);
  // Cut at the caller's length even in the middle of a count: the third one gives only its high
  // byte.
  EXPECT_EQ(shortAnswer, (Bytes{0, 166, 0, 166, 0}));
}

TEST_F(DemoScan, OtherReadsAndSends) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  Bytes limits(8);
  EXPECT_EQ(scanner.scanRead(limits.data(), 8, 0xFF, 1, nullptr), 0);
  EXPECT_EQ(static_cast<std::int32_t>(QX::GetBe32(&limits[0])), -130);
  EXPECT_EQ(static_cast<std::int32_t>(QX::GetBe32(&limits[4])), 125);
  Bytes statistics(121);
  int count = 0;
  EXPECT_EQ(scanner.scanRead(statistics.data(), 121, 0x82, 0, &count), 0);
  EXPECT_EQ(count, 121);
  EXPECT_EQ(scanner.scanRead(statistics.data(), 121, 0x81, 0, &count), 2);
  EXPECT_EQ(scanner.scanSend(statistics.data(), 4, 0x01, 0x10), 0);
  EXPECT_EQ(scanner.scanSend(statistics.data(), 4, 0x02, 0), 2);
  EXPECT_EQ(scanner.scanGetLastAsc(), 0) << "unknown codes leave no sense";
}

TEST_F(DemoScan, ObjectPositionAndTheSixSecondMediaTimer) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  EXPECT_EQ(scanner.scanObjectPosition(0, 0), 0);
  std::uint8_t status[60];
  int count = 0;
  scanner.scanRead(status, 60, 0x80, 0, &count);
  EXPECT_EQ(status[1], 0x10);
  EXPECT_EQ(QX::GetBe32(status + 2), 0xFFFFu);
  // The scanner runs on the fixture's fake clock, so the six seconds pass at once, and the limit
  // itself, 6000 ms, already counts.
  m_clock.Advance(6000);
  scanner.scanRead(status, 60, 0x80, 0, &count);
  EXPECT_EQ(status[1], 0x30);
}

TEST_F(DemoScan, ReadAndWriteBuffers) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  Bytes matrix(36, 0xEE);
  EXPECT_EQ(scanner.scanReadBuffer(matrix.data(), 1, 0x04, 0, 36), 0);
  // One block is 18 bytes with a 1 at bytes 0, 8 and 16. Taken as nine two-byte entries, these are
  // entries 0, 4 and 8, the diagonal of a 3 by 3 matrix.
  Bytes block(18, 0);
  block[0] = block[8] = block[16] = 1;
  Bytes two = block;
  two.insert(two.end(), block.begin(), block.end());
  EXPECT_EQ(matrix, two);
  Bytes one(20, 0xEE);
  // Room for 20 bytes gives one whole block and two zero bytes, not the start of a second block.
  EXPECT_EQ(scanner.scanReadBuffer(one.data(), 1, 0x04, 0, 20), 0);
  block.push_back(0);
  block.push_back(0);
  EXPECT_EQ(one, block);

  // Stitch values: 30 bytes; more is refused and nothing is stored.
  Bytes stitch(40);
  for (int i = 0; i < 40; ++i) stitch[i] = static_cast<std::uint8_t>(i + 1);
  // One byte too many refuses the whole write, and the read that follows returns zeros, not the
  // first 30 bytes.
  EXPECT_EQ(scanner.scanWriteBuffer(stitch.data(), 1, 0x01, 0, 31), 2);
  EXPECT_EQ(scanner.scanGetLastAsc(), kParameterListLength);
  Bytes back(40, 0xEE);
  EXPECT_EQ(scanner.scanReadBuffer(back.data(), 1, 0x01, 0, 40), 0);
  EXPECT_EQ(back, Bytes(40, 0));
  EXPECT_EQ(scanner.scanWriteBuffer(stitch.data(), 1, 0x01, 0, 30), 0);
  EXPECT_EQ(scanner.scanReadBuffer(back.data(), 1, 0x01, 0, 40), 0);
  Bytes expected(stitch.begin(), stitch.begin() + 30);
  // Reading more than was stored fills the rest with zeros: 30 values and 10 zero bytes.
  expected.resize(40, 0);
  EXPECT_EQ(back, expected);

  const Bytes adjust{0xFF, 0xFE, 0, 5, 0, 6, 0x80, 0};
  EXPECT_EQ(scanner.scanWriteBuffer(adjust.data(), 1, 0x08, 0, 8), 0);
  Bytes adjustBack(10, 0xEE);
  EXPECT_EQ(scanner.scanReadBuffer(adjustBack.data(), 1, 0x08, 0, 10), 0);
  EXPECT_EQ(adjustBack, (Bytes{0xFF, 0xFE, 0, 5, 0, 6, 0x80, 0, 0, 0}));

  const Bytes factor{0, 1, 2, 3};
  EXPECT_EQ(scanner.scanWriteBuffer(factor.data(), 1, 0x00, 0, 4), 0);
  Bytes factorBack(2, 0xEE);
  EXPECT_EQ(scanner.scanReadBuffer(factorBack.data(), 1, 0x00, 0, 2), 0) << "at most the caller's length";
  EXPECT_EQ(factorBack, (Bytes{0, 1}));

  // Read before anything is written to this buffer, so 10 and 2 are its defaults.
  Bytes paperLoad(4, 0xEE);
  EXPECT_EQ(scanner.scanReadBuffer(paperLoad.data(), 1, 0x02, 0, 4), 0);
  EXPECT_EQ(paperLoad, (Bytes{10, 2, 0, 0}));
  const Bytes load{30, 1};
  EXPECT_EQ(scanner.scanWriteBuffer(load.data(), 1, 0x02, 0, 2), 0);
  EXPECT_EQ(scanner.scanReadBuffer(paperLoad.data(), 1, 0x02, 0, 2), 0);
  EXPECT_EQ(paperLoad[0], 30);
  EXPECT_EQ(paperLoad[1], 1);

  const std::uint8_t handling = 3;
  EXPECT_EQ(scanner.scanWriteBuffer(&handling, 1, 0x09, 0, 1), 0);
  std::uint8_t handlingBack = 0;
  EXPECT_EQ(scanner.scanReadBuffer(&handlingBack, 1, 0x09, 0, 1), 0);
  EXPECT_EQ(handlingBack, 3);

  EXPECT_EQ(scanner.scanReadBuffer(back.data(), 1, 0x07, 0, 4), 2);
  EXPECT_EQ(scanner.scanReadBuffer(back.data(), 1, 0x05, 0, 4), 2);
  EXPECT_EQ(scanner.scanReadBuffer(back.data(), 2, 0x00, 0, 4), 2);
  // A write to buffer 0x07 is accepted although reading it is refused, so an id valid in one
  // direction needn't be valid in the other.
  EXPECT_EQ(scanner.scanWriteBuffer(back.data(), 1, 0x07, 0, 4), 0);
  EXPECT_EQ(scanner.scanWriteBuffer(back.data(), 0, 0x00, 0, 4), 2);
  EXPECT_EQ(scanner.scanWriteBuffer(factor.data(), 1, 0x00, 0, 3), 2);
  EXPECT_EQ(scanner.scanGetLastAsc(), kParameterListLength);
}

TEST_F(DemoScan, ReceiveDiagnosticReportsTheConfiguredError) {
  {
    CDemoScanner scanner(m_clock);
    // Bigger than the four bytes asked for, so the two 0xEE at the end show that nothing is
    // written past the length. Prepare isn't called: this answer needs no demo image.
    Bytes answer(6, 0xEE);
    EXPECT_EQ(scanner.scanReceiveDiagnostic(answer.data(), 4), 0);
    EXPECT_EQ(answer, (Bytes{0, 0, 0, 0, 0xEE, 0xEE}));
  }
  qx::testing::ScopedDemoSetup setup;
  // Only the low 16 bits reach the answer: 0x51234 gives 0x12 and 0x34 in bytes 4 and 5.
  setup.Integer("DIAGNOSTICS", "ERROR1", 0x51234);
  CDemoScanner scanner(m_clock);
  Bytes answer(8, 0xEE);
  EXPECT_EQ(scanner.scanReceiveDiagnostic(answer.data(), 8), 0);
  EXPECT_EQ(answer, (Bytes{0, 0, 0, 64, 0x12, 0x34, 0, 0}));
}

// ---- Error injection --------------------------------------------------------------------

// Every location through the command object: demo_scanner_command_test.cpp. Here the
// values themselves: the low 8 bits of each, read again at every answer.
TEST_F(DemoScan, InjectionKeepsTheLowBytesAndFailsEveryAnswer) {
  {
    // With the defaults an injection clears a sense still pending and answers 0.
    CDemoScanner scanner(m_clock);
    Prepare(scanner, WritePng(3));
    // Its sense 0x2602 isn't read here, so it is still pending when the next command runs.
    EXPECT_EQ(scanner.scanScan(nullptr, 0), 2);
    EXPECT_EQ(scanner.scanObjectPosition(1, 0), 0);
    EXPECT_EQ(scanner.scanGetLastAsc(), 0);
  }
  qx::testing::ScopedDemoSetup setup;
  // 0x104 keeps 0x04, 0x2FF keeps 0xFF and 258 keeps 2, so the sense is 0x04FF and the result 2.
  setup.Integer("ObjectPosition", "ASC", 0x104).Integer("ObjectPosition", "ASCQ", 0x2FF).Integer("ObjectPosition", "RETVAL", 258);
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  // Two rounds show that the injected failure isn't used up by the first answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(scanner.scanObjectPosition(0, 0), 2);
    EXPECT_EQ(scanner.scanGetLastAsc(), 0x04FF);
  }
  // The answer's own effect has happened all the same.
  std::uint8_t status[60];
  int count = 0;
  scanner.scanRead(status, 60, 0x80, 0, &count);
  EXPECT_EQ(status[1], 0x10);
}

// Locations run from 0 to 19; one step outside on either side gives null, so callers have to test
// for it before using it as a string.
TEST(DemoErrorLocations, SectionsByLocation) {
  EXPECT_STREQ(nsTAVI::ErrorLocationSection(0), "INQUIRY");
  EXPECT_STREQ(nsTAVI::ErrorLocationSection(7), "INQUIRY_0xC5");
  EXPECT_STREQ(nsTAVI::ErrorLocationSection(9), "READIMAGEDATA");
  EXPECT_STREQ(nsTAVI::ErrorLocationSection(19), "WriteBufferStitchValues");
  EXPECT_EQ(nsTAVI::ErrorLocationSection(20), nullptr);
  EXPECT_EQ(nsTAVI::ErrorLocationSection(-1), nullptr);
}

TEST_F(DemoScan, AnswersThatFailByThemselvesKeepTheirSense) {
  qx::testing::ScopedDemoSetup setup;
  // On an answer that succeeds, this injection would leave the sense 0x1100. Both commands fail on
  // their own here, for want of a window and a scan, and their own sense wins.
  setup.Integer("ScanScan", "ASC", 0x11).Integer("READIMAGEDATA", "ASC", 0x11);
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(3));
  EXPECT_EQ(scanner.scanScan(nullptr, 0), 2);
  EXPECT_EQ(scanner.scanGetLastAsc(), kParameterInvalid);
  int sense = 0;
  Read(scanner, 1200, &sense);
  EXPECT_EQ(sense, kSequenceError);
}

// ---- Demo image reader ------------------------------------------------------------------

TEST_F(DemoScan, DemoImageReaderReadsConsecutiveLines) {
  const std::string png = WritePng(3);
  QX::CDemoScannerReader reader;
  EXPECT_EQ(reader.Close().code, 0) << "closing what was never opened";
  EXPECT_FALSE(reader.GetPageInfo(m_dir.File("absent.png")).valid);
  EXPECT_FALSE(reader.GetPageInfo("./demo.vsr").valid);
  const QX::DemoPageInfo info = reader.GetPageInfo(png);
  ASSERT_TRUE(info.valid);
  EXPECT_EQ(info.page.width, 1200);
  EXPECT_EQ(info.page.length, 3);
  EXPECT_EQ(info.page.resolution, 300);
  ASSERT_EQ(reader.Open(png).code, 0);
  Bytes first(3600), second(3600);
  ASSERT_EQ(reader.ReadLine(first.data()).code, 0);
  ASSERT_EQ(reader.ReadLine(second.data()).code, 0);
  EXPECT_EQ(first, ExpectedLine(0, 1200, 0, 1, true));
  EXPECT_EQ(second, ExpectedLine(1, 1200, 0, 1, true));
  EXPECT_EQ(reader.Close().code, 0);
  EXPECT_FALSE(reader.IsOpen());
}

// ---- Several threads --------------------------------------------------------------------

TEST_F(DemoScan, EachThreadReadsTheSenseOfItsOwnCommand) {
  CDemoScanner scanner(m_clock);
  Prepare(scanner, WritePng(8));
  // Counted rather than asserted inside the threads; the total is checked on the main thread after
  // both joins.
  std::atomic<int> wrong{0};
  std::thread failing([&] {
    DemoWindow narrow;
    narrow.width = 10;
    Bytes block = SetWindowBlock(narrow);
    for (int i = 0; i < 200; ++i) {
      scanner.scanSetWindow(block.data(), 83);
      if (scanner.scanGetLastAsc() != kParameterInvalid) ++wrong;
    }
  });
  std::thread reading([&] {
    Bytes page(255);
    std::uint8_t status[60];
    int count = 0;
    for (int i = 0; i < 200; ++i) {
      scanner.scanInquiryPage(page.data(), 255, 0xC1);
      if (scanner.scanGetLastAsc() != 0) ++wrong;
      scanner.scanRead(status, 60, 0x80, 0, &count);
      if (scanner.scanGetLastAsc() != 0) ++wrong;
    }
  });
  failing.join();
  reading.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DemoScan, ProcessWideScannerServesSeveralThreads) {
  Prepare(nsTAVI::g_DemoScanner, WritePng(8));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Bytes block = SetWindowBlock(DemoWindow());
        nsTAVI::g_DemoScanner.scanSetWindow(block.data(), 83);
        nsTAVI::g_DemoScanner.scanScan(nullptr, 0);
        Bytes line(1200);
        int count = 0;
        nsTAVI::g_DemoScanner.scanRead(line.data(), 1200, 0x00, 0, &count);
        const int sense = nsTAVI::g_DemoScanner.scanGetLastAsc();
        // Another thread's window may come between: any of the scanner's own answers, never a
        // torn one.
        if (sense != 0 && sense != kSequenceError && sense != kEndOfMedium) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The global scanner outlives the test, so its scan state is reset here before the fixture takes
  // the demo image away.
  nsTAVI::g_DemoScanner.resetScan();
}

}  // namespace

// ---- Seeds of the fuzz harness ----------------------------------------------------------

namespace {

// Writes the seed corpus of the simulated scanner's harness with our own writers when
// QX_WRITE_FUZZ_SEEDS names the fuzz/corpus folder; skipped otherwise.
TEST(DemoScannerFuzzSeeds, WrittenByOurWriters) {
  const char* folder = std::getenv("QX_WRITE_FUZZ_SEEDS");
  if (folder == nullptr) GTEST_SKIP() << "QX_WRITE_FUZZ_SEEDS not set";
  const std::filesystem::path corpus = std::filesystem::path(folder) / "demo_scanner";
  std::filesystem::create_directories(corpus);
  qx::testing::TempDir dir;
  struct Seed {
    const char* name;
    bool tiff;
    QX::ColorDepthType depth;
    std::uint16_t dpi, upperLeftX, upperLeftY, width, length;
    std::uint8_t mode, reads;
    std::uint16_t readLength;
  };
  // Images of 40 x 6 pixels at 10 dpi: 4800 x 720 units.
  const Seed seeds[] = {
      {"png_gray_window", false, QX::eColorDepthRGB24, 10, 0, 0, 4800, 0, 0, 3, 120},
      {"png_colour_reverse", false, QX::eColorDepthRGB24, 20, 600, 120, 3000, 360, 3, 4, 300},
      {"tif_colour", true, QX::eColorDepthRGB24, 5, 0, 0, 4800, 720, 1, 8, 60},
      {"tif_gray_image", true, QX::eColorDepthGray8, 10, 120, 0, 4000, 0, 0, 2, 200},
  };
  for (const Seed& s : seeds) {
    // Two names serve all seeds; a later image replaces the earlier one, whose bytes are already
    // in its seed by then.
    const std::string image = dir.File(s.tiff ? "seed.tif" : "seed.png");
    if (s.tiff) {
      QX::CTIFWriter writer;
      qx::testing::WriteDemoImage(writer, image, s.depth, 40, 6, 10);
    } else {
      QX::CPNGWriter writer;
      qx::testing::WriteDemoImage(writer, image, s.depth, 40, 6, 10);
    }
    // Seventeen bytes of parameters come before the image: the format flag, six big-endian 16-bit
    // window values, mode, number of reads and a 16-bit read length, 1 + 12 + 1 + 1 + 2 = 17. The
    // dpi is written twice, at bytes 1 and 3.
    Bytes input(17, 0);
    input[0] = s.tiff ? 1 : 0;
    QX::PutBe16(&input[1], s.dpi);
    QX::PutBe16(&input[3], s.dpi);
    QX::PutBe16(&input[5], s.upperLeftX);
    QX::PutBe16(&input[7], s.upperLeftY);
    QX::PutBe16(&input[9], s.width);
    QX::PutBe16(&input[11], s.length);
    input[13] = s.mode;
    input[14] = s.reads;
    QX::PutBe16(&input[15], s.readLength);
    // Read back only after the writer's block has ended, and appended as it is from byte 17 on.
    const std::string file = qx::testing::TempDir::Read(image);
    input.insert(input.end(), file.begin(), file.end());
    const std::string out = (corpus / s.name).string();
    std::FILE* f = std::fopen(out.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), f), input.size());
    // fclose is checked too, because buffered bytes may reach the disk only then and a full disk
    // would show up here.
    ASSERT_EQ(std::fclose(f), 0);
  }
}

}  // namespace
