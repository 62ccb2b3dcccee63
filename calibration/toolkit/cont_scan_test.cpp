/*
 * Runs the continuous scan against a fake scanner and compares the commands it sends, the buffer
 * lengths it chooses and the pixels it leaves in the picture and the channel lines. The scanner's
 * properties come from inquiry pages that Describe() fills; ReadOne() then queues a page of raw
 * bytes, sets the scan up and reads one buffer. The noise and most of the median tests need no
 * scanner, because they fill the picture or the background directly. The last fixture repeats the
 * set-up through the flat interface's simulated scanner.
 */
#include "calibration/toolkit/cont_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "access/simulate_api.h"
#include "runtime/byte_order.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/recording_host_processing.h"
#include "testing/settings_folders.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::ReadCommand;
using qx::testing::TempDir;

// The defaults describe a ten-inch colour scanner with one camera that processes its own lines.
// Tests name only the fields in which they differ.
struct Model {
  bool colour = true;
  bool software = false;
  bool rgbCorrection = false;
  std::uint32_t width1200 = 12000;  // 10 inches
  std::uint8_t cameras = 1;
  std::uint8_t cisModes = 0;  // page 0xC1 byte 125; modes of 300, 600 and 1200 dpi
};

class ContScanTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
    Describe({});
    scan.m_iResolution = 300;
    // The picture width the flat interface asks for after SCAN, and the camera bytes.
    fake.SetReadData(0xFF, 2, {0, 6});
  }
  // Replaces the three pages as a whole, so a second call in the same test returns each field it
  // does not name to its default.
  void Describe(const Model& m) {
    Bytes c1(255, 0), c3(255, 0), c4(255, 0);
    c1[3] = c3[3] = c4[3] = 250;
    QX::PutBe32(&c3[8], 300);  // physical resolution
    c1[8] = m.colour ? 1 : 0;
    c1[19] = m.cameras;
    QX::PutBe32(&c1[28], m.width1200);
    c1[66] = 80;
    c1[85] = m.rgbCorrection ? 1 : 0;
    c1[124] = m.software ? 1 : 0;
    c1[125] = m.cisModes;
    // The table of CIS resolutions, one word for each mode bit. It is read only because byte 3
    // above holds 250, which is more than 135.
    QX::PutBe16(&c1[135], 300);
    QX::PutBe16(&c1[137], 600);
    QX::PutBe16(&c1[139], 1200);
    QX::PutBe32(&c4[36], 256);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
  }
  // Sets up a scan and reads one buffer of `page`, whose cameras hold `bytes` each.
  int ReadOne(const Bytes& page, std::vector<int> bytes, ScanModeType mode = kScanModeColor) {
    // Each count becomes two bytes, high byte first: 300 is sent as 1, 44.
    Bytes counts;
    for (int b : bytes) counts.insert(counts.end(), {static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)});
    fake.SetReadData(0xFF, 2, counts);
    fake.SetScanPage(page);
    // A failed set-up is reported here, while the result of the read is left for the caller to
    // judge.
    EXPECT_EQ(scan.InitScan(mode), 0);
    return scan.ReadBuffer();
  }
  std::vector<int> Line(const std::uint8_t* p, int n) const { return std::vector<int>(p, p + n); }

  // Declared before the scan, which keeps its address, so the scanner is built first and destroyed
  // last.
  CScanner scanner{clock};
  CContScan scan{&scanner};
};

TEST_F(ContScanTest, LengthsOfATenInchWindowAt300Dpi) {
  struct Case {
    bool half;
    int raw;
    int read;
    int buffer;
  };
  // 10 inches x 300 dpi x 1.9 are 5700 bytes for one channel. Three colours make a read of 17100,
  // and the picture buffer takes twice that. Half pixels double all three lengths.
  for (const Case& c : {Case{false, 5700, 17100, 34200}, Case{true, 11400, 34200, 68400}}) {
    CContScan fresh(&scanner);
    fresh.m_iResolution = 300;
    fresh.m_bHalfPixels = c.half;
    std::vector<std::string> sent = Issued([&] { EXPECT_EQ(fresh.InitScan(kScanModeColor), 0); });
    EXPECT_EQ(fresh.RawLength(), c.raw);
    EXPECT_EQ(fresh.m_Pic.m_iLength, c.read);
    EXPECT_EQ(fresh.BufferBytes(), c.buffer);
    EXPECT_EQ(fresh.MarkerLength(), c.raw);
    // SCAN with a parameter list of one byte, the 0xFD that m_ucScanCommand holds by default.
    EXPECT_NE(std::find(sent.begin(), sent.end(), qx::testing::HexBytes({0x1B, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {0xFD})),
              sent.end());
    EXPECT_EQ(scanner.m_iWindowWord56, c.read);
    EXPECT_EQ(scanner.m_uiWindowWidth, 12000u);
    // Far fewer bytes than one read asks for, yet the command must still carry the full read
    // length.
    fake.SetScanPage(Bytes(100, 1));
    const std::size_t mark = CommandCount();
    fresh.ReadBuffer();
    EXPECT_EQ(SentFrom(mark).at(0), ReadCommand(0x00, 0, c.read));
  }
}

TEST_F(ContScanTest, ChannelSelectionAndMarkerBounds) {
  ASSERT_EQ(scan.InitScan(kScanModeColor), 0);
  EXPECT_EQ(scan.GetBuffer(3), scan.m_pGreen);
  EXPECT_EQ(scan.GetBuffer(1), scan.m_pGreen);
  EXPECT_EQ(scan.GetBuffer(0), scan.m_pRed);
  EXPECT_EQ(scan.GetBuffer(2), scan.m_pBlue);
  EXPECT_EQ(scan.GetBuffer(5), nullptr);
  const int n = scan.MarkerLength();
  // Ten bytes more than the marker's length take in the spare bytes and the three guard bytes at
  // their end.
  const std::vector<int> before = Line(scan.MarkerBuffer(), n + 10);
  // The positions just outside the line on both sides: neither may change a byte, the guard
  // included.
  scan.MarkBuffer(-1, 9);
  scan.MarkBuffer(n, 9);
  EXPECT_EQ(Line(scan.MarkerBuffer(), n + 10), before);
  EXPECT_EQ(std::vector<int>(before.end() - 3, before.end()),
            std::vector<int>(CContScan::kMarkerGuard, CContScan::kMarkerGuard + 3));
  // The last position that is still valid.
  scan.MarkBuffer(n - 1, 9);
  EXPECT_EQ(scan.MarkerBuffer()[n - 1], 9);
  scan.ResetMarkerBuffer();
  EXPECT_EQ(scan.MarkerBuffer()[n - 1], 0);
}

TEST_F(ContScanTest, MissingMediumIsIgnoredAndTheEndOfMediumKept) {
  struct Case {
    std::uint16_t sense;
    int result;
  };
  for (const Case& c : {Case{0x3A00, 0}, Case{0x3A85, 0}, Case{0x3B09, 0x3B09}}) {
    fake.Queue(qx::testing::Refused(c.sense));
    // Takes the queued refusal, so the sense value becomes the scanner's last error, which
    // IgnorPaperError then judges.
    scanner.TestUnitReady();
    // Differs from both expected results, so the check shows that the argument is overwritten.
    int result = 2;
    EXPECT_EQ(scan.IgnorPaperError(result), c.result);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(ContScanTest, ShiftsSwapsGainAndSaturatedEdgesOfAColourLine) {
  struct Case {
    const char* name;
    bool software;
    void (*configure)(CContScan&);
    Bytes page;
    std::vector<int> red;    // channel line and the red bytes of the buffer
    std::vector<int> green;
  };
  // Three pixels of red, green and blue: red is 10, 20, 30 and green is 1, 3, 5.
  const Bytes plain = {10, 1, 2, 20, 3, 4, 30, 5, 6};
  // A shift to the right gives each pixel its left neighbour's value and keeps the first, so 10,
  // 20, 30 becomes 10, 10, 20. A gain of 4 stops at 255, as for the 100 in the middle. Saturated
  // pixels are cleared from an end of the line inwards up to the first one below 255, separately
  // for each channel.
  const Case cases[] = {
      {"shift red right", true, [](CContScan& s) { s.m_bShiftRedRight = true; }, plain, {10, 10, 20}, {1, 3, 5}},
      {"shift red left", true, [](CContScan& s) { s.m_bShiftRedLeft = true; }, plain, {20, 30, 30}, {1, 3, 5}},
      {"no shift on a firmware scanner", false, [](CContScan& s) { s.m_bShiftRedRight = true; }, plain, {10, 20, 30},
       {1, 3, 5}},
      {"swap red and green", true, [](CContScan& s) { s.m_bSwapRG = true; }, plain, {1, 3, 5}, {10, 20, 30}},
      {"gain x 4 with window bit 5", false,
       [](CContScan& s) {
         s.m_bGainTimes4 = true;
         s.m_bWindowBit5 = true;
       },
       {10, 1, 2, 100, 3, 4, 30, 5, 6}, {40, 255, 120}, {4, 12, 20}},
      {"gain x 4 needs window bit 5", false, [](CContScan& s) { s.m_bGainTimes4 = true; }, plain, {10, 20, 30},
       {1, 3, 5}},
      {"saturated edge", false, [](CContScan& s) { s.m_bReset255 = true; }, {255, 1, 2, 255, 3, 4, 40, 5, 6},
       {0, 0, 40}, {1, 3, 5}},
      {"saturated end", false, [](CContScan& s) { s.m_bReset255 = true; }, {7, 1, 2, 255, 3, 4, 255, 5, 255},
       {7, 0, 0}, {1, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The software flag decides whether shifts and swaps apply, so the page has to be in place
    // before the set-up.
    Describe({.software = c.software});
    CContScan fresh(&scanner);
    fresh.m_iResolution = 300;
    c.configure(fresh);
    // One camera of 9 bytes, which are 3 colour pixels.
    fake.SetReadData(0xFF, 2, {0, 9});
    fake.SetScanPage(c.page);
    ASSERT_EQ(fresh.InitScan(kScanModeColor), 0);
    ASSERT_EQ(fresh.ReadBuffer(), 0);
    EXPECT_EQ(fresh.m_Pic.m_iWidth, 3);
    EXPECT_EQ(Line(fresh.m_pRed, 3), c.red);
    EXPECT_EQ(Line(fresh.m_pGreen, 3), c.green);
    // The corrections must show in the interleaved buffer as well as in the channel lines: red
    // lies at 0, 3, 6 and green at 1, 4, 7.
    const std::uint8_t* b = fresh.m_Pic.Data();
    EXPECT_EQ((std::vector<int>{b[0], b[3], b[6]}), c.red);
    EXPECT_EQ((std::vector<int>{b[1], b[4], b[7]}), c.green);
  }
}

TEST_F(ContScanTest, ASoftwareScannerSelectsTheCisModeForTheResolutionUnlessKept) {
  // Bits 0 to 2 offer 300, 600 and 1200 dpi. A request for 400 selects 600, which is 0x02, 0x58 in
  // the command.
  Describe({.software = true, .cisModes = 0x07});
  scan.m_iResolution = 400;
  std::vector<std::string> sent = Issued([&] { EXPECT_EQ(scan.InitScan(kScanModeColor), 0); });
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), qx::testing::WriteBufferCommand(0xE0, 0, {0x02, 0x58}));
  EXPECT_EQ(scanner.m_iSelectedCisDpi, 600);
  EXPECT_EQ(scan.m_eColor, ORM_COLOR_GREEN);
  // Holds for one set-up only: InitScan clears it again, as the last checks show.
  scan.m_bKeepCisMode = true;
  sent = Issued([&] { EXPECT_EQ(scan.InitScan(kScanModeGray), 0); });
  // 3b is the operation code of WRITE BUFFER, so the set-up no longer begins with a mode
  // selection.
  EXPECT_NE(sent.front().rfind("3b ", 0), 0u);
  EXPECT_FALSE(scan.m_bKeepCisMode);
  EXPECT_EQ(scan.m_eColor, ORM_COLOR_GRAY);
}

TEST_F(ContScanTest, StitchWiresOnTheGrayLineAndFromTheCisBlock) {
  Describe({.colour = false, .cameras = 2});
  scan.m_Pic.m_PicData = PIC_GRAY;
  // Takes the buffer directly, because this test fills the line by hand and runs no scan.
  ASSERT_TRUE(scan.TakePictureBuffer(4000));
  scan.m_iRawLength = 4000;
  scan.m_Pic.m_iWidth = 4000;
  scan.m_Pic.m_iResolution = 600;
  // Two cameras of 2000 gray pixels each, so their images meet at column 2000.
  scan.m_Pic.m_BiC[0] = scan.m_Pic.m_BiC[1] = 2000;
  scan.m_Pic.m_BiC[2] = scan.m_Pic.m_BiC[3] = 0;
  std::uint8_t* line = scan.m_Pic.Data();
  std::fill(line, line + 4000, 200);
  std::fill(line, line + 20, 0);  // dark outer ends
  std::fill(line + 3980, line + 4000, 0);
  // Camera A's range runs from its first lit pixel, 20, to the shadow at 1900; camera B's begins
  // at the shadow at 2100.
  line[1900] = 50;  // the wires' shadows near the inner ends
  line[2100] = 50;
  scan.SplitBuffer();
  EXPECT_TRUE(scan.FindStitchWires());
  EXPECT_EQ((std::vector<int>{scan.m_iWireFirst[0], scan.m_iWireLast[0], scan.m_iWireFirst[1]}),
            (std::vector<int>{20, 1900, 2100}));

  // One camera: the first and last lit pixels inside a margin of 10.
  scan.m_Pic.m_BiC[1] = 0;
  scan.m_Pic.m_iWidth = 2000;
  // Only the picture buffer changes, without another split, and the result follows it. The dark
  // end is 15 pixels wide and so reaches past the margin of 10, which makes 1984 the last lit
  // pixel.
  std::fill(line + 1985, line + 2000, 0);
  EXPECT_TRUE(scan.FindStitchWires());
  EXPECT_EQ(scan.m_iWireFirst[0], 20);
  EXPECT_EQ(scan.m_iWireLast[0], 1984);
  // With no lit pixel at all there is nothing to find.
  std::fill(line, line + 2000, 0);
  EXPECT_FALSE(scan.FindStitchWires());

  // A software scanner takes them from its CIS start/stop block; 0 gives the defaults.
  scan.m_Pic.m_BiC[1] = 2000;
  Describe({.software = true, .cameras = 2});
  // Camera A reports 0 and 0 and gets the defaults 288 and 4688. Camera B reports 0x0100 and
  // 0x1000, to which the 2000 pixels of camera A are added: 2256 and 6096.
  fake.SetReadBufferData(0x92, {0, 0, 0, 0, 0x01, 0x00, 0x10, 0x00});
  EXPECT_TRUE(scan.FindStitchWires());
  EXPECT_EQ((std::vector<int>{scan.m_iWireFirst[0], scan.m_iWireLast[0], scan.m_iWireFirst[1], scan.m_iWireLast[1]}),
            (std::vector<int>{288, 4688, 2256, 6096}));
}

TEST_F(ContScanTest, APictureIsCollectedFromSuccessiveBuffers) {
  Describe({.colour = false, .width1200 = 96});
  fake.SetReadData(0xFF, 2, {0, 8});
  Bytes page(80);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i + 1);
  // Five lines take three reads, and the second line of the third read is dropped. The picture
  // therefore holds the first 40 bytes of the page.
  fake.SetScanPage(page, 16);  // two lines of 8 pixels a read
  CPicture picture;
  EXPECT_EQ(CContScanPicture::ScanPicture(&scanner, &picture, 5, PIC_GRAY), 0);
  EXPECT_EQ(picture.m_iHeight, 5);
  EXPECT_EQ(picture.m_iWidth, 8);
  EXPECT_EQ(picture.m_BiC[0], 8);
  EXPECT_EQ(picture.m_iReceived, 40);
  EXPECT_EQ(Bytes(picture.Data(), picture.Data() + 40), Bytes(page.begin(), page.begin() + 40));
}

TEST_F(ContScanTest, APictureCollectionWithoutDataEndsAtTheWaitLimit) {
  Describe({.colour = false, .width1200 = 96});
  // An empty page: reads bring no data, so no line is ever added.
  fake.SetScanPage({});
  CPicture picture;
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(CContScanPicture::ScanPicture(&scanner, &picture, 5, PIC_GRAY), MapOrmTestErrorIDToOrmResult(1185));
  // The upper bound shows that the collection ends soon after the limit. The pauses count on the
  // fixture's clock, which the scanner was given.
  EXPECT_GE(clock.NowMs() - start, CScanner::kUnboundedWaitLimitMs);
  EXPECT_LT(clock.NowMs() - start, CScanner::kUnboundedWaitLimitMs + 1000);
  // Requested before the call, and the cancel code must be returned instead of the one for the
  // wait limit.
  CCancel::RequestCancel();
  EXPECT_EQ(CContScanPicture::ScanPicture(&scanner, &picture, 5, PIC_GRAY), MapOrmTestErrorIDToOrmResult(120));
  // The request is static state that would otherwise reach the tests that follow.
  CCancel::Reset();
}

TEST_F(ContScanTest, InvisiblePixelsOfASoftwareScannerAreZeroed) {
  Describe({.software = true});
  scan.m_bZeroNonVisible = true;
  // Camera A: start 1, stop 2 of its 4 pixels (READ BUFFER 0x92, 4-byte entries).
  fake.SetReadBufferData(0x92, {0, 1, 0, 2, 0, 0});
  Bytes page(12);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_EQ(ReadOne(page, {12}), 0);
  // Pixels 1 and 2 are kept, and 0 and 3 are cleared: the red bytes 1, 4, 7, 10 become 0, 4, 7, 0.
  EXPECT_EQ(Line(scan.m_pRed, 4), (std::vector<int>{0, 4, 7, 0}));
  EXPECT_EQ(Line(scan.m_pBlue, 4), (std::vector<int>{0, 6, 9, 0}));
  EXPECT_EQ(scan.m_Pic.Data()[0], 1);  // the buffer keeps them
}

TEST_F(ContScanTest, BackgroundSumsBecomeFactorsThatLiftTheLine) {
  Describe({.colour = false});
  ASSERT_EQ(ReadOne(Bytes(8, 107), {8}, kScanModeGray), 0);
  ASSERT_TRUE(scan.m_Pic.IsGrayTone());
  EXPECT_EQ(Line(scan.m_pGreen, 8), std::vector<int>(8, 107));
  // Twenty calls match the default of m_iBackgroundFrames and only add up: 20 x 107 = 2140 for
  // each pixel.
  for (int i = 0; i < 20; ++i) scan.Analyze_Background();
  ASSERT_EQ(scan.BackgroundLength(), 8);
  EXPECT_EQ(std::vector<double>(scan.Background(), scan.Background() + 8), std::vector<double>(8, 2140.0));
  // The next call turns the sums into factors: the mean is 2140 / 20 = 107, and 214 / 107 = 2.
  scan.Analyze_Background();
  EXPECT_EQ(std::vector<double>(scan.Background(), scan.Background() + 8), std::vector<double>(8, 2.0));
  // Later calls leave the factors as they are.
  scan.Analyze_Background();
  EXPECT_EQ(scan.Background()[0], 2.0);
  scan.DoSelfAdjust();
  // 107 x 2 = 214, in the channel line and also in the picture buffer.
  EXPECT_EQ(Line(scan.m_pGreen, 8), std::vector<int>(8, 214));
  EXPECT_EQ(Line(scan.m_Pic.Data(), 8), std::vector<int>(8, 214));
  // Drops the factors and puts the count back to -1, the state before the first background buffer.
  scan.ResetQuickCorrect();
  EXPECT_EQ(scan.Background(), nullptr);
  EXPECT_EQ(scan.m_iBackgroundCount, -1);
}

TEST(ContScanNoise, AFlatLevelInACameraWindowIsNoise) {
  struct Case {
    int value;
    bool clean;
  };
  // A uniform middle value is taken for noise, while a line that is all black or all white is not.
  for (const Case& c : {Case{128, false}, Case{0, true}, Case{255, true}}) {
    CPicture picture;
    ASSERT_TRUE(picture.MakePic(8, 40, 2, PIC_GRAY, 0, c.value, 0));
    EXPECT_EQ(CContScan::BufferWithoutCISNoise(picture, "noise"), c.clean) << c.value;
  }
  CPicture varied;
  ASSERT_TRUE(varied.MakePic(8, 40, 1, PIC_RGB, 128, 128, 128));
  for (int x = 0; x < 40; ++x) {
    const auto v = static_cast<std::uint8_t>(100 + x);
    varied.SetPixel(x, 0, v, v, v);
  }
  EXPECT_TRUE(CContScan::BufferWithoutCISNoise(varied, "noise"));
  // A picture without any data counts as free of noise.
  CPicture empty;
  EXPECT_TRUE(CContScan::BufferWithoutCISNoise(empty, "noise"));
}

// The value at descending index 128 of the 255 window values, worked by hand for sample
// 0 of 1, 2, 3, 4, 5: 128 ones (clamped at the first), 3, 126 fives (clamped at the last).
TEST(ContScanMedian, SelectionEqualsTheSortedReferenceWithTies) {
  CContScan hand;
  const double line[5] = {1, 2, 3, 4, 5};
  // The array is handed to the engine, and the test does not free it.
  hand.m_ptrBackground = new double[5];
  std::copy(line, line + 5, hand.m_ptrBackground);
  hand.m_iBackgroundLength = 5;
  hand.m_Pic.m_BiC[0] = 5;
  // In descending order the fives fill places 0 to 125, the 3 is at 126 and the ones start at 127,
  // so place 128 holds a 1.
  hand.MedianFiltration();
  EXPECT_EQ(hand.m_ptrBackground[0], 1.0);

  // The fixed seed gives the same rounds on each run, so a failing round number can be repeated.
  std::mt19937 random(64);
  for (int round = 0; round < 20; ++round) {
    // Lengths from 50 to 949. The window reaches 254 positions to either side, so many lines are
    // shorter than its span and are clamped at both ends.
    const int n = 50 + static_cast<int>(random() % 900);
    std::vector<double> values(static_cast<std::size_t>(n));
    for (double& v : values) v = static_cast<double>(random() % 6);  // many ties and zeros
    CContScan a, b;
    for (CContScan* s : {&a, &b}) {
      s->m_ptrBackground = new double[static_cast<std::size_t>(n)];
      std::copy(values.begin(), values.end(), s->m_ptrBackground);
      s->m_iBackgroundLength = n;
      // Camera A may end up to two values before the background does, which also tests the values
      // beyond the camera.
      s->m_Pic.m_BiC[0] = n - static_cast<int>(random() % 3);
    }
    // The loop drew a separate length for each engine; both filters must work on the same one.
    b.m_Pic.m_BiC[0] = a.m_Pic.m_BiC[0];
    a.MedianFiltration();
    b.MedianFiltrationBySorting();
    ASSERT_EQ(std::vector<double>(a.m_ptrBackground, a.m_ptrBackground + n),
              std::vector<double>(b.m_ptrBackground, b.m_ptrBackground + n))
        << round;
  }
}

TEST_F(ContScanTest, MedianOfEveryThirdValueWithRgbCorrection) {
  // A gray scanner with RGB correction makes the filter step differently through the line, so the
  // selection is compared with the reference again under this flag.
  Describe({.colour = false, .rgbCorrection = true});
  std::mt19937 random(3);
  const int n = 600;
  std::vector<double> values(n);
  for (double& v : values) v = static_cast<double>(random() % 4);
  CContScan b(&scanner);
  for (CContScan* s : {&scan, &b}) {
    s->m_ptrBackground = new double[n];
    std::copy(values.begin(), values.end(), s->m_ptrBackground);
    s->m_iBackgroundLength = n;
    s->m_Pic.m_BiC[0] = n;
  }
  scan.MedianFiltration();
  b.MedianFiltrationBySorting();
  EXPECT_EQ(std::vector<double>(scan.m_ptrBackground, scan.m_ptrBackground + n),
            std::vector<double>(b.m_ptrBackground, b.m_ptrBackground + n));
}

TEST_F(ContScanTest, AnExportedBufferReplaysWholeFramesOnly) {
  TempDir dir;
  Describe({.cameras = 2});
  Bytes page(12);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(10 * i + 1);
  // Two cameras of 6 bytes each make the exported width of 12.
  ASSERT_EQ(ReadOne(page, {6, 6}), 0);
  const std::string path = dir.File("osc.ovk");
  ASSERT_TRUE(scan.SaveOscillScan(path.c_str(), true, "SN", 1, 2, 3, 4, 5, 6, "note"));
  const std::string file = TempDir::Read(path);
  ASSERT_EQ(file.rfind("[Oscilloscope]\nDataPointer=", 0), 0u);
  // The two texts before the number are 15 and 12 characters long, so its field of ten characters
  // starts at 27. It gives the length of the header, after which the raw line follows.
  const std::size_t pointer = static_cast<std::size_t>(std::stoi(file.substr(27, 10)));
  EXPECT_EQ(file.size(), pointer + 12);
  EXPECT_EQ(Bytes(file.begin() + static_cast<long>(pointer), file.end()), page);
  for (const char* key : {"Color=Red:Green:Blue\n", "CameraUsed=All\n", "Width=12\n", "CameraAPix=6\n",
                          "CameraBPix=6\n", "Magnification=1 2 3\n", "CenterLines=4 5 6\nnote"})
    EXPECT_NE(file.find(key), std::string::npos) << key;

  // Frames are m_iLength apart; two and a half of them are two frames.
  const int stride = scan.m_Pic.m_iLength;
  // The pointer must equal the header's own length, 49. The width of 3000 is accepted because more
  // bytes than that follow.
  std::string header = "[Oscilloscope]\nDataPointer=        49\nWidth=3000\n";
  ASSERT_EQ(header.size(), 49u);
  // Two full strides and 6 bytes: the third frame has its first pixels but not its full length.
  std::string frames(static_cast<std::size_t>(2 * stride + 6), '\0');
  for (int f = 0; f < 3; ++f)
    for (int i = 0; i < 6 && f * stride + i < static_cast<int>(frames.size()); ++i)
      frames[static_cast<std::size_t>(f * stride + i)] = static_cast<char>(100 + 10 * f + i);
  const std::string log = dir.Write("log.ovk", header + frames);
  ASSERT_TRUE(scan.ReadLog(log.c_str()));
  // Makes DoScan_2 play the loaded file in place of a read from the scanner.
  scan.m_bViewLog = true;
  std::vector<int> firstRed;
  for (int step = 0; step < 4; ++step) {
    ASSERT_EQ(scan.DoScan_2(), 0);
    firstRed.push_back(scan.m_pRed[0]);
  }
  // The third frame would begin with 120. It must not appear; the index goes back to 0 instead.
  EXPECT_EQ(firstRed, (std::vector<int>{100, 110, 100, 110}));
}

TEST_F(ContScanTest, AnMtfExportHoldsTheLineTheFiveLinesAndTheValues) {
  TempDir dir;
  Describe({.colour = false});
  ASSERT_EQ(ReadOne(Bytes{1, 2, 3, 4}, {4}, kScanModeGray), 0);
  // Only the first of the five lines is given. The four null ones still take 4 bytes each, which
  // keeps the later offsets fixed.
  const std::uint8_t b1[4] = {9, 9, 9, 9};
  const double d[7] = {0.5, -2.25, 0, 0, 0, 0, 1e300};
  const bool f[7] = {true, false, false, false, false, false, true};
  const std::string path = dir.File("mtf.ovk");
  ASSERT_TRUE(scan.Save_MTF_Scan(path.c_str(), false, nullptr, 0, 0, 0, 0, 0, 0, b1, nullptr, nullptr, nullptr, nullptr,
                                 -1, 2, 0x01020304, d, f, nullptr));
  const std::string file = TempDir::Read(path);
  ASSERT_EQ(file.rfind("[MTF]\nDataPointer=", 0), 0u);
  EXPECT_NE(file.find("Width=4\nColorScanner=FALSE\n"), std::string::npos);
  // "[MTF]\n" and "DataPointer=" are 6 and 12 characters long, so the number starts at 18.
  const std::size_t at = static_cast<std::size_t>(std::stoi(file.substr(18, 10)));
  const Bytes payload(file.begin() + static_cast<long>(at), file.end());
  // The line of 4, five lines of 4, three 32-bit integers, seven doubles and seven flags: 99
  // bytes.
  ASSERT_EQ(payload.size(), 4u + 5 * 4 + 12 + 56 + 7);
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 8), (Bytes{1, 2, 3, 4, 9, 9, 9, 9}));
  // The integers start at 4 + 20 = 24. The last one, 0x01020304, shows the byte order: 4, 3, 2, 1.
  EXPECT_EQ(Bytes(payload.begin() + 24, payload.begin() + 36), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 4, 3, 2, 1}));
  double d1 = 0;
  // The doubles start at 36, after the integers, and the second one lies 8 bytes further on.
  std::memcpy(&d1, payload.data() + 36 + 8, 8);  // little-endian on this host
  EXPECT_EQ(d1, -2.25);
  EXPECT_EQ(Bytes(payload.end() - 7, payload.end()), (Bytes{1, 0, 0, 0, 0, 0, 1}));
}

TEST_F(ContScanTest, LogsThatDoNotHoldWhatTheyClaimAreNotLoaded) {
  TempDir dir;
  // The first text is exactly 49 bytes long, so no byte is left for its width of 9. The second
  // points beyond the end of the file, and the third has a negative pointer.
  for (const std::string& text : {std::string("[Oscilloscope]\nDataPointer=        49\nWidth=9\nabc"),
                                  std::string("[Oscilloscope]\nDataPointer=      9999\nWidth=1\n"),
                                  std::string("[Oscilloscope]\nDataPointer=        -1\n")}) {
    const std::string path = dir.Write("bad.ovk", text);
    EXPECT_FALSE(scan.ReadLog(path.c_str())) << text;
    // A refused file must leave nothing behind that a replay could play.
    EXPECT_EQ(scan.m_pLogData, nullptr);
  }
  EXPECT_FALSE(scan.ReadLog(dir.File("missing.ovk").c_str()));
}

TEST_F(ContScanTest, ExportsNeverFollowALinkNorReplaceAnotherUsersFile) {
  TempDir dir;
  ASSERT_EQ(ReadOne(Bytes(6, 1), {6}), 0);
  const std::string target = dir.Write("target", "keep");
  const std::string link = dir.File("osc.ovk");
  // The export's own name is a link to another file, which must keep its text.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(scan.SaveOscillScan(link.c_str(), false, nullptr, 0, 0, 0, 0, 0, 0, nullptr));
  EXPECT_EQ(TempDir::Read(target), "keep");
  // Root would own the file below, so the check makes sense only for other users.
  if (::geteuid() != 0) {
    // A file of another user (the system's own) is not written.
    EXPECT_FALSE(scan.SaveOscillScan("/etc/hostname", false, nullptr, 0, 0, 0, 0, 0, 0, nullptr));
  }
}

TEST_F(ContScanTest, WindowPositionsOutsideTheFieldAreHeldAtItsEnds) {
  scan.m_dTop = -2.0;
  // Far more than 32 bits can hold in 1/1200 inch, so the height must stop at 4294967295 and not
  // wrap.
  scan.m_dScanHeight = 1e12;
  EXPECT_EQ(scan.InitScan(kScanModeColor), 0);
  EXPECT_LT(scanner.m_uiWindowY, 10u);  // 0 and the firmware scanner's small offset
  EXPECT_EQ(scanner.m_uiWindowHeight, 4294967295u);
}

TEST_F(ContScanTest, AWindowBeyondThePictureLimitIsRefused) {
  // At 1200 dpi this width alone is 2147483647 pixels, before the factor for the read length and
  // the three colours.
  Describe({.width1200 = 0x7FFFFFFF});
  scan.m_iResolution = 1200;
  // The refusal has to come before any command is sent, and no buffer may have been taken.
  const std::size_t mark = CommandCount();
  EXPECT_EQ(scan.InitScan(kScanModeColor), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(CommandCount(), mark);
  EXPECT_EQ(scan.BufferBytes(), 0);
}

// The same set-up on a simulated scanner of the flat interface: lengths follow the width
// its model configuration reports, and reads answer without a device.
class ContScanSimulatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings and the callbacks are in place before the library is opened.
    settings.WriteFixedIni("[HOST]\nOVERRULE_NR_PROCESSORS=1\nNUMBEROFPROCESSORS=5\n");
    tCallbacks callbacks{};
    // The callbacks keep plain pointers into this string, which is why the folder is a member and
    // not a local variable.
    callbacks.psTraceFolderPath = folder.c_str();
    callbacks.psTmpFolderPath = folder.c_str();
    ASSERT_EQ(setCallBacks(callbacks), 0);
    ASSERT_EQ(simulateOpenLib(), 0);
  }
  void TearDown() override {
    // Stays -1 when the test never opened a scanner. The scanner is closed before the library.
    if (handle >= 0) {
      EXPECT_EQ(simulateCloseScanner(handle), 0);
    }
    EXPECT_EQ(simulateCloseLib(), 0);
    // Empty callbacks replace the pointers before the folder string is destroyed.
    tCallbacks callbacks{};
    setCallBacks(callbacks);
  }
  qx::testing::ScopedSettingsFolders settings;
  TempDir dir;
  // Initialised from dir and therefore declared after it.
  std::string folder = dir.Path().string();
  qx::testing::RecordingHostProcessing processing;
  int handle = -1;
};

TEST_F(ContScanSimulatedTest, SetUpAndReadOnASimulatedScanner) {
  ASSERT_EQ(simulateOpenScanner(&handle, 1), 0);
  CScanner scanner;
  scanner.SetScannerHandle(handle);
  const int width1200 = scanner.m_InquiryPages.GetInt32(0xC1, 28, 0);
  ASSERT_GT(width1200, 0);
  CContScan scan(&scanner);
  scan.m_iResolution = 300;
  ASSERT_EQ(scan.InitScan(kScanModeColor), 0) << scan.m_szError;
  // Model 1 is a gray scanner of 44 inches: a gray read of 44 x 300 x 1.9 bytes.
  ASSERT_FALSE(scanner.IsColorScanner());
  // 52800 / 1200 = 44 inches. Gray has one byte per pixel, so the channel length and the read
  // length are equal, and the buffer is twice as long.
  EXPECT_EQ(width1200, 52800);
  EXPECT_EQ(scan.RawLength(), 25080);
  EXPECT_EQ(scan.m_Pic.m_iLength, 25080);
  EXPECT_EQ(scan.BufferBytes(), 50160);
  EXPECT_TRUE(scan.m_Pic.IsGrayTone());
  EXPECT_EQ(scan.DoScan_2(), 0);
  // The simulated read fills the whole length that was asked for.
  EXPECT_EQ(scan.m_Pic.m_iReceived, 25080);
}

}  // namespace

namespace {

TEST_F(ContScanTest, TheSharpnessSheetIsMovedToSixInchesAfterASecondsPause) {
  Bytes status(32, 0);
  // With the paper ready at once, the wait after the move ends without an error.
  status[1] = 0x30;  // paper ready
  fake.SetReadData(0x80, 0, status);
  const std::int64_t slept = clock.SleptMs();
  const std::vector<std::string> sent = Issued([&] { EXPECT_EQ(scan.Load_MTF_Sheet(), 0); });
  // 7200 / 1200 is the position of 6 inches.
  const auto move = std::find(sent.begin(), sent.end(), qx::testing::ObjectPositionCommand(1, 7200));
  ASSERT_NE(move, sent.end());
  EXPECT_NE(move, sent.begin()) << "the paper move is enabled first";
  // The pause is measured on the fixture's clock, so the time slept before the call is subtracted.
  EXPECT_GE(clock.SleptMs() - slept, 1000);
  // An engine without a scanner must answer with a code and not reach for the missing object.
  CContScan alone;
  EXPECT_EQ(alone.Load_MTF_Sheet(), SCAN_RESULT_NOT_OPEN);
}

}  // namespace
