/*
 * Drives CScan against a scripted scanner and a test clock, and checks which commands go out,
 * which bytes land in the picture and which result comes back. The fixture wires scanner, picture
 * and settings into the scan; each test then sets the bytes per line and the page the fake
 * delivers, runs a scan and reads the picture, the log or the command list. Where a test needs one
 * particular reply, it first performs a plain scan to learn the command order, then queues replies
 * for the commands before it. Queued replies are used strictly in order, so one too many or too
 * few shifts the rest onto the wrong commands. The last tests exercise the CScaningSpeed record
 * without a scanner.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/picture_scan.h"
#include "runtime/byte_order.h"
#include "testing/bounded_wait.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/temp_dir.h"

namespace {

using qx::testing::Bytes;
using qx::testing::TempDir;

// Scanner settings of a test: the camera byte counts it hands out, and what it was asked.
class TestScanSettings : public IScanSettings {
 public:
  int Cis_Support_Multible_Modes_Count(CScanner&) override { return modes; }
  // Records the dpi of each selection, so a test can tell both that a mode was selected and for
  // which resolution.
  int CIS_SelectModeForDPI(CScanner&, int dpi) override {
    selected.push_back(dpi);
    return 0;
  }
  int Use_CFC(CScanner&, bool, int) override { return 0; }
  int SetAdjustedWhitePoint_255(CScanner&, int, int, int, int, int, int, bool) override { return 0; }
  int GetCameraPixels(CScanner&, int* out, int count) override {
    // Bounded by both the caller's count and the eight values held; slots of the caller beyond the
    // eighth stay as they were.
    for (int i = 0; i < count && i < 8; ++i) out[i] = counts[static_cast<std::size_t>(i)];
    return 0;
  }
  int GetPhysicalResolution(CScanner&) override { return 600; }

  int modes = 1;
  // One value per camera, in bytes per line. A test that expects data sets counts[0] to the same
  // figure it gives LineBytes, since both describe the same scan line.
  std::vector<int> counts = std::vector<int>(8, 0);
  std::vector<int> selected;
};

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  // Values run from 1 to 251 and never reach 0. The sequence repeats every 251 bytes, which does
  // not divide a line of 600, so neighbouring lines differ and a dropped or repeated chunk shows
  // up in a comparison: byte 0 is 1, byte 1 is 8, byte 36 is 252 % 251 + 1 = 2.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 % 251 + 1);  // no black columns
  return b;
}

// Fixture that joins a CScan to the fake scanner, a picture and the test settings. Its defaults
// are a gray scanner with one camera, 65,536 bytes per transfer and 600 bytes per line, which fits
// a window 2 inches wide at 300 dpi.
class PictureScanTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // Cancel state is static and outlives a test, so a request left over from an earlier one would
    // end the first scan here.
    CCancel::Reset();
    CLogger::TheLog().SetFilename(logDir.File("calibration.log"));
    scanner.SetScannerHandle(kHandle);
    Describe(false, 65536, 1);
    scanner.m_bNoPaperHandling = true;
    scan.m_pScanner = &scanner;
    scan.m_ptrPic = &picture;
    scan.m_pSettings = &settings;
    fake.SetReadData(0x80, 0, Bytes(39, 0));
    LineBytes(600);
  }
  // What the scanner says after SCAN of the bytes of a line (READ 0xFF/2).
  void LineBytes(int bytes) {
    // The count goes out as 16 bits, high byte first: 1800 is 0x0708, so bytes 7 and 8. Values
    // above 65535 would lose their upper bits.
    Bytes answer(16, 0);
    answer[0] = static_cast<std::uint8_t>(bytes >> 8);
    answer[1] = static_cast<std::uint8_t>(bytes);
    fake.SetReadData(0xFF, 2, answer);
  }
  void TearDown() override {
    // The logger is shared by the whole process and outlives the fixture, so it is turned away
    // from the file in logDir before that folder goes.
    CLogger::TheLog().SetFilename("");
    CalibrationScannerTest::TearDown();
  }
  // Replaces the five inquiry pages as a whole. Anything a test has set in them singly, such as
  // byte 124 of page 0xC1, is lost, so such changes must come after this call.
  void Describe(bool colour, std::uint32_t transfer, int cameras) {
    Bytes c0(255, 0), c1(255, 0), c3(255, 0), c4(255, 0), c6(255, 0);
    for (Bytes* page : {&c0, &c1, &c3, &c4, &c6}) (*page)[3] = 250;
    c1[8] = colour ? 1 : 0;
    c1[19] = static_cast<std::uint8_t>(cameras);
    c1[66] = 80;
    QX::PutBe32(&c1[24], transfer);
    QX::PutBe32(&c4[36], 256);
    scanner.m_InquiryPages.SetBuffer(0xC0, c0);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC3, c3);
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
    scanner.m_InquiryPages.SetBuffer(0xC6, c6);
  }
  // Fixes the arguments the tests do not vary. The window byte of 50 is the value later expected
  // in m_ucWindowByte68.
  int Run(ScanModeType mode, double width, double height, int resolution, _eReadScan read = READ_SCAN_WHOLE) {
    return scan.Scan(0.5, 1.0, width, height, resolution, mode, read, 255, 0, 50, 0, 1.0, false, false, -1);
  }
  std::string LogText() { return TempDir::Read(logDir.File("calibration.log")); }
  // Copies only the bytes received, not the allocated length. After a streaming read that is the
  // latest buffer alone, because m_iReceived does not add up across buffers.
  Bytes Data() const { return Bytes(picture.Data(), picture.Data() + picture.m_iReceived); }

  TempDir logDir;
  // Members are destroyed in reverse order, so scan, declared last, goes before the scanner,
  // picture and settings it points to. Keep it last.
  CScanner scanner{clock};
  CPicture picture;
  TestScanSettings settings;
  CScan scan{clock};
};

// A reply as the fake's model gives it, for scripting the commands before the one a test
// changes: data-in commands get zeros, data-out commands are taken whole.
qx::testing::FakeReply ModelLike(const qx::testing::ReceivedCommand& c) {
  using qx::testing::Receive;
  using qx::testing::Send;
  using qx::testing::StatusBlock;
  const Bytes good = StatusBlock();
  if (c.cdb[0] == 0x28) {
    // READ carries its length in CDB bytes 6 to 8, high byte first: 0, 1, 0 asks for 256 bytes.
    // The reply must have exactly that size to look like the model's.
    const std::size_t asked = static_cast<std::size_t>(c.cdb[6] << 16 | c.cdb[7] << 8 | c.cdb[8]);
    return qx::testing::DataReply(Bytes(asked, 0));
  }
  if (c.data.empty()) return {Send(good), Send(good)};
  return {Send(good), Receive(c.data.size()), Send(good)};
}

TEST_F(PictureScanTest, SizesTheBufferForTheWindowAndReadsThePage) {
  struct Case {
    ScanModeType mode;
    int lineBytes;
    int length;
  };
  // 2 inches at 300 dpi are 600 pixels and 1 inch is 300 lines. The expected lengths hold 330
  // lines, a tenth more than the window: 600 * 330 = 198000 in gray and 1800 * 330 = 594000 in
  // colour.
  for (const Case& c : {Case{kScanModeGray, 600, 198000}, Case{kScanModeColor, 1800, 594000}}) {
    SCOPED_TRACE(c.length);
    Describe(c.mode == kScanModeColor, 65536, 1);
    settings.counts[0] = c.lineBytes;
    LineBytes(c.lineBytes);
    const Bytes page = Pattern(static_cast<std::size_t>(c.lineBytes) * 10);
    // At most three lines per READ, so the ten lines arrive as 3, 3, 3 and 1 and the scan has to
    // join several buffers.
    fake.SetScanPage(page, static_cast<std::size_t>(c.lineBytes) * 3, 0x3B09);
    // A buffer that is large enough is kept, so the picture is reset to make each case show the
    // length of a new allocation.
    picture.ResetVariables();
    EXPECT_EQ(Run(c.mode, 2.0, 1.0, 300), 0);
    EXPECT_EQ(picture.m_iLength, c.length);
    EXPECT_EQ(picture.m_iWidth, 600);
    // The height is cut from the 330 lines allocated to the ten that arrived.
    EXPECT_EQ(picture.m_iHeight, 10);
    EXPECT_EQ(picture.m_iResolution, 300);
    EXPECT_EQ(picture.IsColor(), c.mode == kScanModeColor);
    EXPECT_EQ(Data(), page);
    EXPECT_EQ(scanner.m_ucWindowByte68, 50);
    EXPECT_EQ(scanner.m_iWindowWord56, 65536 * 4 / 5);
    EXPECT_EQ(scanner.m_uiWindowWord52, 1000u);
  }
}

TEST_F(PictureScanTest, TheCallersWindowBitsGoOutWithTheWindowOnce) {
  Describe(false, 65536, 1);
  settings.counts[0] = 600;
  LineBytes(600);
  for (const bool lampOff : {true, false}) {
    SCOPED_TRACE(lampOff);
    fake.SetScanPage(Pattern(6000), 1800, 0x3B09);
    picture.ResetVariables();
    // Set before each run because the scan clears both bits again. In the second pass they are
    // false, which gives the shorter block.
    scanner.m_bWindowBit5 = scanner.m_bWindowBit6 = lampOff;
    const std::size_t mark = CommandCount();
    EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), 0);
    int windows = 0;
    for (const auto& c : CommandsFrom(mark)) {
      if (c.cdb[0] != 0x24) continue;
      ++windows;
      // The bits need the longer block; without them it keeps the page's length.
      ASSERT_EQ(c.data.size(), lampOff ? 81u : 80u);
      if (lampOff) {
        // Bit 5 is 0x20 and bit 6 is 0x40, together 0x60, in the one byte added after the 80 of
        // the page.
        EXPECT_EQ(c.data[80], 0x60);
      }
    }
    EXPECT_EQ(windows, 1);
    EXPECT_FALSE(scanner.m_bWindowBit5 || scanner.m_bWindowBit6);  // one-shot
  }
}

TEST_F(PictureScanTest, KeepsABufferLargeEnoughAndStillLogsIt) {
  settings.counts[0] = 600;
  // 600 * 400 = 240000 bytes, more than the 198000 this window needs. The pointer and length must
  // therefore survive the scan, while the height still follows the ten lines received.
  ASSERT_TRUE(picture.Allocate_Pix(600, 400, 300, PIC_GRAY));
  const std::uint8_t* before = picture.Data();
  fake.SetScanPage(Pattern(6000), 0, 0x3B09);
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), 0);
  EXPECT_EQ(picture.Data(), before);
  EXPECT_EQ(picture.m_iLength, 240000);
  EXPECT_EQ(picture.m_iHeight, 10);
  EXPECT_NE(LogText().find("CScan::Scan_Do : Picture buffer allocated"), std::string::npos);
}

TEST_F(PictureScanTest, RefusesAWindowTooLargeForAPictureBeforeSendingAnything) {
  const std::size_t mark = CommandCount();
  // 100 inches at 1200 dpi are 120,000 pixels, or 360,000 bytes in colour, and 1000 inches are
  // 1,200,000 lines: 432,000,000,000 bytes, far outside 32 bits. In 32-bit arithmetic the product
  // could wrap to a size that looks acceptable.
  EXPECT_EQ(Run(kScanModeColor, 100.0, 1000.0, 1200), CScan::kNoBufferSize);
  EXPECT_EQ(picture.Data(), nullptr);
  // Only the stop of the frame reaches the scanner.
  for (const auto& c : CommandsFrom(mark)) EXPECT_NE(c.cdb[0], 0x24);
}

TEST_F(PictureScanTest, EndOfMediumAtScanIsRetriedOnceAfterMovingThePaper) {
  settings.counts[0] = 600;
  fake.SetScanPage(Pattern(6000), 0, 0x3B09);
  // A run to learn the commands before SCAN, then the same with SCAN refused.
  const std::size_t mark = CommandCount();
  ASSERT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), 0);
  std::vector<qx::testing::ReceivedCommand> before;
  for (const auto& c : CommandsFrom(mark)) {
    if (c.cdb[0] == 0x1B) break;
    before.push_back(c);
  }
  const auto eom = qx::testing::FakeReply{qx::testing::Send(qx::testing::StatusBlock(2, 3, 0x3B09))};
  for (int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    // One reply for each command before SCAN puts the refusal exactly on SCAN. This relies on the
    // scan sending the same commands as in the learning run, so both use the same window and
    // settings.
    for (const auto& c : before) fake.Queue(ModelLike(c));
    fake.Queue(eom);
    // With one refusal the queue is empty after it, and the fake's own model answers the paper
    // move and the second SCAN. To refuse the second SCAN too, every command in between needs its
    // queued reply.
    if (refusals == 2) {
      // Between the two SCANs: the stop (SEND) and the status read of its wait, then the
      // paper move (status, OBJECT POSITION, RECEIVE DIAGNOSTIC).
      fake.Queue(ModelLike(qx::testing::ReceivedCommand{{0x2A}, {}}));
      fake.Queue(qx::testing::DataReply(Bytes(2, 0)));
      fake.Queue(qx::testing::DataReply(Bytes(21, 0)));
      fake.Queue({qx::testing::Send(qx::testing::StatusBlock())});
      fake.Queue(qx::testing::DataReply(Bytes(4, 0)));
      fake.Queue(eom);
    }
    const std::size_t start = CommandCount();
    const int result = Run(kScanModeGray, 2.0, 1.0, 300);
    int scans = 0;
    for (const auto& c : CommandsFrom(start)) scans += c.cdb[0] == 0x1B;
    // Two in both cases: a second refusal is reported as an error and not tried a third time.
    EXPECT_EQ(scans, 2);
    if (refusals == 1) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(picture.m_iHeight, 10);
    } else {
      EXPECT_EQ(result, MapOrmTestErrorIDToOrmResult(1199));
    }
  }
  EXPECT_NE(LogText().find("CScan::Scan_Do : EOM - MovePaperToWindow"), std::string::npos);
}

TEST_F(PictureScanTest, EndSenseWithoutDataEndsWithItsRule) {
  settings.counts[0] = 600;
  struct Case {
    std::uint16_t sense;
    int result;
  };
  // Both senses end the reading and keep the ten lines. 0x3B09 counts as the normal end and gives
  // 0, while 0x3B0A is handed back as the result.
  for (const Case& c : {Case{0x3B09, 0}, Case{0x3B0A, 0x3B0A}}) {
    SCOPED_TRACE(c.sense);
    fake.SetScanPage(Pattern(6000), 0, c.sense);
    EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), c.result);
    EXPECT_EQ(picture.m_iHeight, 10);
  }
  EXPECT_NE(LogText().find("CScan::Scan_Do : scanRead 1  = 0x3B0A"), std::string::npos) << LogText();
}

TEST_F(PictureScanTest, StreamingReturnsAfterTheFirstBufferWithTheScanRunning) {
  settings.counts[0] = 600;
  // The transfer size sets the streaming buffer: 1200 bytes are two lines of 600, hence the length
  // and height expected below.
  Describe(false, 1200, 1);
  fake.SetScanPage(Pattern(6000), 0, 0x3B09);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300, READ_SCAN_STREAMING), 0);
  EXPECT_EQ(picture.m_iLength, 1200);
  EXPECT_EQ(picture.m_iReceived, 1200);
  EXPECT_EQ(picture.m_iHeight, 2);
  for (const auto& c : CommandsFrom(mark)) EXPECT_FALSE(c.cdb[0] == 0x2A && c.cdb[2] == 0x80) << "a stop was sent";
  // The caller reads on.
  EXPECT_EQ(scan.ScanOneBuffer(), 0);
  // The second buffer overwrites the first, so the count is 1200 again and the data is bytes 1200
  // to 2399 of the page. A streaming caller must use each buffer before reading the next.
  EXPECT_EQ(picture.m_iReceived, 1200);
  const Bytes page = Pattern(6000);
  EXPECT_EQ(Data(), Bytes(page.begin() + 1200, page.begin() + 2400));
}

TEST_F(PictureScanTest, ACancelEndsTheScanWithTheUserCancelCode) {
  settings.counts[0] = 600;
  fake.SetScanPage(Pattern(6000), 0, 0x3B09);
  CCancel::RequestCancel();
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), MapOrmTestErrorIDToOrmResult(120));
  EXPECT_TRUE(scan.m_bAbort);
  // The request stays set until it is reset, whereas m_bAbort needs no help: the next scan clears
  // it at its start and logs that it did.
  CCancel::Reset();
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), 0);
  EXPECT_FALSE(scan.m_bAbort);
  EXPECT_NE(LogText().find("m_bAbort==true at start CScan::Scan. Set to false"), std::string::npos);
}

TEST_F(PictureScanTest, SelectsTheCisModeOfSoftwareScannersUnlessKept) {
  settings.counts[0] = 600;
  fake.SetScanPage(Pattern(6000), 0, 0x3B09);
  settings.modes = 2;
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), 0);
  EXPECT_TRUE(settings.selected.empty());  // not a software scanner
  // Byte 124 of page 0xC1 marks a software scanner. Only with that and more than one mode is a CIS
  // mode selected, so the run above selected nothing.
  scanner.m_InquiryPages.SetUInt8(0xC1, 124, 1);
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), 0);
  // Holds for one scan only and is cleared by it. The run at 400 dpi therefore adds no entry, and
  // the list keeps just the 300 of the run before.
  scan.m_bKeepCisMode = true;
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 400), 0);
  EXPECT_FALSE(scan.m_bKeepCisMode);
  EXPECT_EQ(settings.selected, std::vector<int>{300});
}

TEST_F(PictureScanTest, ThreadClearsItsFlagWhateverTheResult) {
  fake.SetScanPage(Pattern(6000), 0, 0x3B0A);
  settings.counts[0] = 600;
  tScanThreadParameters parameters{0.5, 1.0, 2.0, 1.0, 300, kScanModeGray, &scan};
  tScanThreadData record;
  record.parameters = &parameters;
  // Must be set before the thread starts; set afterwards, it could overwrite the thread's clearing
  // and the wait would never succeed.
  record.busy = true;
  std::thread thread(Thread_Scan, &record);
  // An EXPECT, not an ASSERT: returning early would destroy a thread not yet joined, which ends
  // the process, and would take away the record it still uses.
  EXPECT_TRUE(qx::testing::WaitUntil("the scanning thread's busy flag", [&] { return !record.busy.load(); }));
  thread.join();
  EXPECT_EQ(record.result, 0x3B0A);
  EXPECT_EQ(picture.m_iHeight, 10);
}

// Scripts the commands of a scan up to its first image READ as the model answers them,
// so that the replies queued after these go to the image READs.
class ScriptedImageReadTest : public PictureScanTest {
 protected:
  void QueueUpToFirstImageRead() {
    fake.SetScanPage(Pattern(6000), 0, 0x3B09);
    const std::size_t mark = CommandCount();
    ASSERT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), 0);
    for (const auto& c : CommandsFrom(mark)) {
      // READ type 0x00 is the image data; READs of other types, such as 0x80 and 0xFF, come
      // earlier and are scripted like any other command.
      if (c.cdb[0] == 0x28 && c.cdb[2] == 0x00) break;
      fake.Queue(ModelLike(c));
    }
  }
  static qx::testing::FakeReply ImageRead(const Bytes& data, std::uint16_t sense) {
    using qx::testing::Send;
    using qx::testing::StatusBlock;
    // READs ask 65,536 bytes (the transfer size); a shorter answer carries the residue.
    const auto residue = static_cast<std::uint32_t>(65536 - data.size());
    // 0x20 flags a length other than the one asked for, and the residue says by how much: for 101
    // bytes it is 65536 - 101 = 65435.
    const Bytes ili = StatusBlock(0, 0x20, 0, residue);
    // The sense comes with the final status, after the data.
    const Bytes end = sense == 0 ? ili : StatusBlock(2, 0x23, sense, residue);
    if (data.empty()) return {Send(end)};
    return {Send(ili), Send(data), Send(end)};
  }
};

TEST_F(ScriptedImageReadTest, EndOfMediumWithMoreThan100BytesAddsThem) {
  struct Case {
    std::size_t bytes;
    int result;
  };
  settings.counts[0] = 100;
  LineBytes(100);
  // The limit is exclusive: 101 bytes are added and the scan succeeds, while 100 are dropped and
  // the sense becomes the result.
  for (const Case& c : {Case{101, 0}, Case{100, 0x3B0A}}) {
    SCOPED_TRACE(c.bytes);
    // 101 bytes are one line of 100 and one byte over, so the check for whole lines is turned off
    // to let the odd byte count.
    scan.m_bNoLineCheck = true;
    QueueUpToFirstImageRead();
    fake.Queue(ImageRead(Pattern(c.bytes), 0x3B0A));
    fake.Queue(qx::testing::DataReply(Bytes(21, 0)));  // the paper status after data
    EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), c.result);
    EXPECT_EQ(picture.m_iReceived, c.bytes == 101 ? 101 : 0) << LogText();
  }
}

TEST_F(ScriptedImageReadTest, MissingPixelsKeepTheWholeLinesReceived) {
  settings.counts[0] = 100;
  LineBytes(100);
  QueueUpToFirstImageRead();
  // 3 lines of 100, then a buffer of 2 lines and 37 bytes: not whole lines of any width.
  fake.Queue(ImageRead(Pattern(300), 0));
  fake.Queue(qx::testing::DataReply(Bytes(21, 0)));  // the paper status after data
  fake.Queue(ImageRead(Pattern(237), 0));
  fake.Queue(qx::testing::DataReply(Bytes(21, 0)));
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), 0);
  // 300 + 237 = 537 bytes arrived; the 37 beyond the last whole line are cut, leaving 500 bytes or
  // five lines, and the scan still reports success.
  EXPECT_EQ(picture.m_iReceived, 500);
  EXPECT_EQ(picture.m_iHeight, 5);
  EXPECT_NE(LogText().find("MISSING PIXELS"), std::string::npos);
}

TEST_F(ScriptedImageReadTest, AScannerThatDeliversNothingEndsAfterTheLimit) {
  settings.counts[0] = 600;
  QueueUpToFirstImageRead();
  // Reads answered without data and without error; a pause of 100 ms after each.
  const int reads = static_cast<int>(CScan::kNoDataLimitMs / 100) + 1;
  for (int i = 0; i < reads; ++i) fake.Queue({qx::testing::Send(qx::testing::StatusBlock(0, 0x20, 0, 65536))});
  // Taken after the scripting, which performs a scan of its own and may move the clock. The upper
  // bound of 5000 ms leaves room for pauses outside the reading.
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(Run(kScanModeGray, 2.0, 1.0, 300), CScan::kNoData);
  EXPECT_GE(clock.NowMs() - start, CScan::kNoDataLimitMs);
  EXPECT_LT(clock.NowMs() - start, CScan::kNoDataLimitMs + 5000);
}

TEST(ScaningSpeed, CountsIntervalsLongerThanTwiceTheMeanAndASecond) {
  CScaningSpeed speed;
  EXPECT_EQ(speed.GetStopStartDetectedCount(), 0);
  speed.Allocate(8);
  speed.Index = 5;
  // The intervals are 100, 100, 1300 and 100 ms with a mean of 400. Only 1300 exceeds both twice
  // the mean, 800, and one second, so the count is 1.
  const std::uint32_t ticks[] = {0, 100, 200, 1500, 1600};
  for (int i = 0; i < 5; ++i) speed.m_Entries[static_cast<std::size_t>(i)] = {ticks[i], 1000, -1};
  EXPECT_EQ(speed.GetStopStartDetectedCount(), 1);
  // Without a width the lines stay 0 instead of dividing by zero.
  speed.Calculate();
  EXPECT_EQ(speed.m_Entries[4].lines, 0);
  speed.Width = 100;
  speed.BytePerPix = 1;
  speed.Calculate();
  // Lines come from the running total of bytes: 5 * 1000 bytes at 100 bytes per line make 50.
  EXPECT_EQ(speed.m_Entries[4].lines, 50);
}

TEST(ScaningSpeed, FileRoundTripsAndBoundsWhatItReads) {
  TempDir dir;
  CScaningSpeed speed;
  speed.Allocate(4);
  // Three of the four entries are in use, and only those are written; the fourth comes back from
  // the file with its default of -1 bytes.
  speed.Index = 3;
  speed.Width = 600;
  speed.BytePerPix = 3;
  for (int i = 0; i < 3; ++i) speed.m_Entries[static_cast<std::size_t>(i)] = {static_cast<std::uint32_t>(10 * i), 1800 * (i + 1), -1};
  const std::string path = dir.File("speed.txt");
  ASSERT_EQ(speed.Save(path.c_str()), 0);
  EXPECT_EQ(TempDir::Read(path),
            "[ScanSpeed]\nVersion = 1\nLength = 4\nIndex = 3\nWidth = 600\nBytePerPix = 3\nBEGIN_DATA\n"
            "0\t0\t1800\n1\t10\t3600\n2\t20\t5400\n");
  CScaningSpeed loaded;
  loaded.Load(path.c_str());
  EXPECT_EQ(loaded.Length, 4);
  EXPECT_EQ(loaded.Index, 3);
  EXPECT_EQ(loaded.m_Entries[2].tick, 20u);
  EXPECT_EQ(loaded.m_Entries[2].bytes, 5400);
  EXPECT_EQ(loaded.m_Entries[3].bytes, -1);

  // A Length beyond the bound takes no entries; entry numbers outside Index are skipped.
  const std::string odd = dir.Write("odd.txt",
                                    "[ScanSpeed]\nVersion = 1\nLength = 2000000000\nIndex = 5\nBEGIN_DATA\n0\t1\t2\n");
  // Loading into the same object also shows that the earlier entries do not survive. Length
  // 2000000000 is above kMaxEntries, 4194304, and the count stays 0 because the entries in use are
  // bounded by those held, whatever Index says.
  loaded.Load(odd.c_str());
  EXPECT_TRUE(loaded.m_Entries.empty());
  EXPECT_EQ(loaded.GetStopStartDetectedCount(), 0);
  const std::string noEnd = dir.Write("noend.txt", "Version = 1\nLength = 3\nIndex = 1\nBEGIN_DATA\n0\t7\t9");
  loaded.Load(noEnd.c_str());
  EXPECT_EQ(loaded.m_Entries[0].bytes, -1);  // a last line without line feed is not read
  EXPECT_NE(speed.Save(dir.File("no/such/folder").c_str()), 0);
}

}  // namespace
