/*
 * Runs CAutoStitch against a fake scanner and checks return values, picture contents, log lines
 * and the exact commands that were sent. A test sets the scanner's pages and replies, notes
 * CommandCount as a mark, makes the call and then looks only at the commands after that mark. The
 * pages take effect through Describe, so a test that changes them calls it again before scanning.
 * Waits are measured on the fixture's clock, which the tested object shares. Two derived fixtures
 * add what the motor and stitch value tests and the file tests need, the latter reading the saved
 * files back with Python and libtiff.
 */
#include "calibration/stitching/auto_stitch.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/calibration_log_capture.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/python_oracle.h"
#include "testing/temp_dir.h"
#include "testing/stitching_sheet.h"

namespace {

using qx::testing::Bytes;
using qx::testing::CalibrationLogCapture;
using qx::testing::DescribeSheetScanner;
using qx::testing::ReceivedCommand;
using qx::testing::SheetScannerPages;
using qx::testing::StitchingSheet;

// Operation codes, the first byte of a command block, which Of compares with cdb[0].
constexpr std::uint8_t kSetWindow = 0x24;
constexpr std::uint8_t kScan = 0x1B;
constexpr std::uint8_t kObjectPosition = 0x31;
constexpr std::uint8_t kSend = 0x2A;
constexpr std::uint8_t kWriteBuffer = 0x3B;

// The 21-byte status READ: state, paper status, flags, seconds since the last adjustment.
Bytes Status(int state, int paper, int flags = 0, std::uint32_t seconds = 0) {
  Bytes s(21, 0);
  s[0] = static_cast<std::uint8_t>(state);
  s[1] = static_cast<std::uint8_t>(paper);
  s[6] = static_cast<std::uint8_t>(flags);
  // Seconds occupy bytes 9 to 12, high byte first. Bytes not set here stay zero.
  QX::PutBe32(&s[9], seconds);
  return s;
}

class AutoStitchTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The cancel request is reached through static calls and so outlives a test object. It is
    // cleared before and after each test so that one test's cancel cannot end the next one's work.
    CCancel::Reset();
    stitch.OpenScannerByHandle(kHandle);
    Describe(pages);
    fake.SetReadData(0x80, 0, Status(0, 0x30));
    // Camera counts of zero mean that no layout is reported, so a plain Scan goes through
    // GuessLayout unless the test calls CameraPixels.
    fake.SetReadData(0xFF, 2, Bytes(16, 0));
  }
  void TearDown() override {
    CCancel::Reset();
    CalibrationScannerTest::TearDown();
  }
  void Describe(const SheetScannerPages& p) { DescribeSheetScanner(p, stitch.m_Scanner); }
  // The camera pixel counts the scanner reports (READ 0xFF/2, 16-bit big-endian each).
  void CameraPixels(const std::vector<int>& counts) {
    Bytes answer(16, 0);
    // Cameras that are not listed stay 0, and entries past the eighth are ignored because the
    // answer has no room for them.
    for (std::size_t i = 0; i < counts.size() && i < 8; ++i) QX::PutBe16(&answer[2 * i], static_cast<std::uint16_t>(counts[i]));
    fake.SetReadData(0xFF, 2, answer);
  }
  // A gray picture buffer of `bytes` for a direct Scan.
  void PictureOf(int bytes, int dpi) {
    // Reset first, since the buffer, colour kind and resolution set below have to survive it.
    stitch.m_Pic.ResetVariables();
    stitch.m_Pic.AdoptBuffer(AllocatePictureBuffer(bytes), bytes);
    stitch.m_Pic.m_PicData = PIC_GRAY;
    stitch.m_Pic.m_iResolution = dpi;
  }
  // Keeps the order in which the commands were sent, so a test can compare whole sequences.
  std::vector<ReceivedCommand> Of(std::size_t mark, std::uint8_t opcode) const {
    std::vector<ReceivedCommand> out;
    for (const auto& c : CommandsFrom(mark))
      if (c.cdb[0] == opcode) out.push_back(c);
    return out;
  }
  // The scan is stopped by a SEND whose data type byte is 0x80; other SEND commands carry gamma
  // curves, white points or motor orders.
  bool StopSent(std::size_t mark) const {
    for (const auto& c : Of(mark, kSend))
      if (c.cdb[2] == 0x80) return true;
    return false;
  }

  CalibrationLogCapture log;
  SheetScannerPages pages;
  // Declared last and therefore destroyed first, while the log capture and the pages still exist.
  CAutoStitch stitch{clock};
};

// The two cases cover both branches of the transfer size in the window: generation 5 sends 30000
// as it is, generation 6 sends 30000 * 4 / 5 = 24000. The white point is part of the expected
// order because the mode is gray.
TEST_F(AutoStitchTest, TheOwnScanSendsGammaWhitePointWindowPaperMoveAndScan) {
  struct Case {
    int generation;
    int block;  // transfer block in the window
  };
  for (const Case& c : {Case{5, 30000}, Case{6, 24000}}) {
    pages.generation = c.generation;
    pages.transfer = 30000;
    Describe(pages);
    // 3000 bytes are far less than the picture's 100000, so the scan ends with the page and not
    // with a full buffer.
    fake.SetScanPage(Bytes(3000, 200));
    PictureOf(100000, 200);
    const std::size_t mark = CommandCount();
    ASSERT_EQ(stitch.Scan(stitch.m_Pic.Data(), 1.0, 2.0, 5.0, 3.0, 200, kScanModeGray, eAutoStitch_Scan_Gray), 0);
    std::vector<std::string> order;
    for (const auto& cmd : CommandsFrom(mark)) {
      if (cmd.cdb[0] == kSend && cmd.cdb[2] == 0x03) order.push_back("gamma");
      if (cmd.cdb[0] == kSend && cmd.cdb[2] == 0xFA) order.push_back("white point");
      if (cmd.cdb[0] == kSetWindow) order.push_back("set window");
      if (cmd.cdb[0] == kObjectPosition) order.push_back("paper move");
      // The byte sent along with SCAN is part of the expected text: the stitch's own scan sends 0,
      // whereas SaveLightProfile sends 0xFF.
      if (cmd.cdb[0] == kScan) order.push_back("scan " + std::to_string(cmd.data.at(0)));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"gamma", "white point", "set window", "paper move", "scan 0"}));
    const Bytes window = Of(mark, kSetWindow).at(0).data;
    // Guards the fixed offsets below, the highest of which is 68.
    ASSERT_GT(window.size(), 68u);
    // Bytes of the block as sent, its 8-byte header included.
    EXPECT_EQ(QX::GetBe32(&window[52]), 1000u);
    EXPECT_EQ(QX::GetBe32(&window[56]), static_cast<std::uint32_t>(c.block)) << c.generation;
    EXPECT_EQ(window[68], 50);
    EXPECT_EQ(stitch.m_Pic.m_iReceived, 3000);
  }
}

// No CameraPixels call is made, so the counts read are all zero and the width has to come from the
// block size.
TEST_F(AutoStitchTest, ALayoutTheScannerDoesNotReportIsGuessedFromTheBlock) {
  struct Case {
    int cameras;
    std::vector<int> counts;  // A..D pixels
    int width;                // after the scan, from the counts
  };
  const Case cases[] = {
      {2, {1200, 13200, 0, 0}, 14400},
      {3, {1200, 12000, 1200, 0}, 14400},
      {4, {1200, 6000, 6000, 1200}, 14400},
      {5, {0, 0, 0, 0}, 0},  // no guess: the counts stay as reported
  };
  for (const Case& c : cases) {
    pages.cameras = c.cameras;
    pages.dpi = 600;
    pages.generation = 5;
    // Exactly two rows of 600 dpi * 24 inches = 14400 pixels, so the first block divides by the
    // true width without remainder.
    pages.transfer = 2 * 14400;
    Describe(pages);
    fake.SetScanPage(Bytes(3 * 14400, 200));
    // Room for ten rows while the page has three, so the end of the page ends the scan and the
    // width is worked out again from the camera counts. That is why five cameras, whose counts
    // stay zero, finish with width 0.
    PictureOf(10 * 14400, 600);
    ASSERT_EQ(stitch.Scan(stitch.m_Pic.Data(), 0.0, 1.0, 24.0, 1.0, 600, kScanModeGray, eAutoStitch_Scan_Gray), 0);
    EXPECT_EQ(stitch.m_Pic.m_iWidth, c.width) << c.cameras;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(stitch.m_Pic.PixCamera(i), c.counts[static_cast<std::size_t>(i)]) << c.cameras << " camera " << i;
  }
}

// Two ends of the read loop that come from the size of the picture. Rows are 200 pixels and blocks
// 500 bytes, so 1000 bytes are full after two reads, with 4000 bytes of the page still to come.
TEST_F(AutoStitchTest, APageLongerThanThePictureStopsTheScanAtItsEnd) {
  CameraPixels({100, 100});
  pages.cameras = 2;
  pages.transfer = 500;
  Describe(pages);
  fake.SetScanPage(Bytes(5000, 90));
  PictureOf(1000, 200);
  const std::size_t mark = CommandCount();
  EXPECT_EQ(stitch.Scan(stitch.m_Pic.Data(), 0.0, 1.0, 1.0, 1.0, 200, kScanModeGray, eAutoStitch_Scan_Gray), 0);
  EXPECT_EQ(stitch.m_Pic.m_iReceived, 1000);
  EXPECT_TRUE(StopSent(mark));
  EXPECT_TRUE(log.Has("m_Pic.m_iReceived == m_Pic.m_iLength"));
  // Less than a row left: the scan ends with the rows it has.
  PictureOf(1150, 200);
  EXPECT_EQ(stitch.Scan(stitch.m_Pic.Data(), 0.0, 1.0, 1.0, 1.0, 200, kScanModeGray, eAutoStitch_Scan_Gray), 0);
  EXPECT_EQ(stitch.m_Pic.m_iReceived, 1000);
  // 150 bytes of room are less than a row of 200, so the 1000 bytes received make 5 rows.
  EXPECT_EQ(stitch.m_Pic.m_iHeight, 5);
}

// One refusal leads to a second move and a normal scan. Two refusals return 0x3A00 after the same
// two moves, which shows that there is no third attempt.
TEST_F(AutoStitchTest, MediumNotPresentOnThePaperMoveIsRetriedOnce) {
  struct Case {
    int refusals;
    int result;
    int moves;
  };
  for (const Case& c : {Case{1, 0, 2}, Case{2, 0x3A00, 2}}) {
    // Shared and atomic because the handler is copied into the fake and counts on the fake's
    // thread.
    auto refused = std::make_shared<std::atomic<int>>(0);
    fake.SetHandler([refused, c](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
      // The counter's old value is compared, so the first c.refusals moves are refused and later
      // ones fall through to the normal reply.
      if (cdb[0] == kObjectPosition && refused->fetch_add(1) < c.refusals) return qx::testing::Refused(0x3A00);
      return std::nullopt;
    });
    fake.SetScanPage(Bytes(400, 90));
    PictureOf(1000, 200);
    const std::size_t mark = CommandCount();
    EXPECT_EQ(stitch.Scan(stitch.m_Pic.Data(), 0.0, 1.0, 1.0, 1.0, 200, kScanModeGray, eAutoStitch_Scan_Gray), c.result);
    EXPECT_EQ(Of(mark, kObjectPosition).size(), static_cast<std::size_t>(c.moves)) << c.refusals;
    // SCAN must not be sent while the paper is not in place.
    EXPECT_EQ(Of(mark, kScan).size(), c.result == 0 ? 1u : 0u);
  }
  // Another refusal is not retried.
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    if (cdb[0] == kObjectPosition) return qx::testing::Refused(0x3A03);
    return std::nullopt;
  });
  const std::size_t mark = CommandCount();
  EXPECT_EQ(stitch.Scan(stitch.m_Pic.Data(), 0.0, 1.0, 1.0, 1.0, 200, kScanModeGray, eAutoStitch_Scan_Gray), 0x3A03);
  EXPECT_EQ(Of(mark, kObjectPosition).size(), 1u);
  EXPECT_TRUE(log.Has("ERROR_MEDIA_NOT_PRESENT false"));
}

TEST_F(AutoStitchTest, AScannerThatSendsNothingEndsTheReadWith993AndIsStopped) {
  // Every image READ answers without data and without error: a short read of nothing.
  fake.SetHandler([](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    // Only reads of image data are answered here. Status and camera count reads have other type
    // codes and keep their normal replies.
    if (cdb[0] != 0x28 || cdb[2] != 0x00) return std::nullopt;
    // The length asked for is a 24-bit number in bytes 6 to 8. Reporting all of it as missing is
    // what makes the read empty.
    const std::uint32_t asked = std::uint32_t{cdb[6]} << 16 | cdb[7] << 8 | cdb[8];
    return qx::testing::FakeReply{qx::testing::Send(qx::testing::StatusBlock(0, 0x20, 0, asked))};
  });
  PictureOf(1000, 200);
  const std::size_t mark = CommandCount();
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(stitch.Scan(stitch.m_Pic.Data(), 0.0, 1.0, 1.0, 1.0, 200, kScanModeGray, eAutoStitch_Scan_Gray),
            MapOrmTestErrorIDToOrmResult(993));
  // Measured on the clock the stitch object was built with, so this proves that the limit was
  // waited out and not merely that the code was returned.
  EXPECT_GE(clock.NowMs() - start, CAutoStitch::kNoDataLimitMs);
  EXPECT_TRUE(StopSent(mark));
}

TEST_F(AutoStitchTest, AnAbortDuringTheReadStopsTheScannerAndReturnsTrueWithoutAnalysis) {
  CameraPixels({300, 300});
  pages.cameras = 2;
  pages.transfer = 600;
  Describe(pages);
  fake.SetScanPage(Bytes(6000, 200));
  // The abort arrives with the first image READ, from the fake's thread.
  fake.SetHandler([this](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    // The read loop took its copy of the flags before this request went out. The request is
    // therefore seen only after the block has been stored, which accounts for the 600 bytes
    // expected at the end.
    if (cdb[0] == 0x28 && cdb[2] == 0x00) stitch.Abort();
    return std::nullopt;
  });
  const std::size_t mark = CommandCount();
  EXPECT_TRUE(stitch.ScanSheet(eAutoStitch_Scan_Stitching));
  EXPECT_TRUE(log.Has("Abort 2"));
  // An aborted sheet counts as handled, so ScanSheet returns true, but the incomplete picture must
  // not reach the analysis.
  EXPECT_FALSE(log.Has("AnalyzeStitchPicture"));
  EXPECT_TRUE(StopSent(mark));
  EXPECT_EQ(stitch.m_Pic.m_iReceived, 600);
}

// Windows are checked in 1/1200 inch: 25.6 inches wide is 30720. The length is rows times bytes
// per row, for the gray case 2500 * 15360 = 38,400,000, which includes 100 spare rows.
TEST_F(AutoStitchTest, TheSheetWindowFollowsTheScannerAndTheScanType) {
  struct Case {
    const char* name;
    int cameras;
    double widthInch;
    bool cis;
    _eAutoStitch_Scan type;
    bool fullWidthOnce;
    unsigned x, y, w, h;  // 1/1200 inch
    int length;
  };
  const Case cases[] = {
      // P = 7.2: dX 5.2, dY 4.2, dW 25.6, dH 4.0; (4 x 600 + 100) x 600 x 25.6 bytes.
      {"gray", 5, 36.0, false, eAutoStitch_Scan_Gray, false, 6240, 5040, 30720, 4800, 38'400'000},
      // Colour chart on a CIS scanner: dX 4.0 for 36 inches and 5 cameras, 406 dpi.
      {"colour chart", 5, 36.0, true, eAutoStitch_Scan_Color, false, 4800, 5040, 31920, 4800,
       3 * static_cast<int>((4.0 * 406 + 100.0) * 406 * 26.6) + 1'000'000},
      // The stitching sheet on a CIS scanner: always the full width, half an inch higher.
      {"cis sheet", 5, 36.0, true, eAutoStitch_Scan_Stitching, false, 0, 4440, 43200, 6000,
       static_cast<int>((5.0 * 600 + 100.0) * 600 * 36.0)},
      {"full width once", 3, 24.0, false, eAutoStitch_Scan_Gray, true, 0, 5040, 28800, 4800,
       static_cast<int>((4.0 * 600 + 100.0) * 600 * 24.0)},
  };
  for (const Case& c : cases) {
    pages.cameras = c.cameras;
    pages.widthInch = c.widthInch;
    pages.dpi = 600;
    pages.cis = c.cis;
    pages.software = true;  // no window offset counter
    Describe(pages);
    // A short page is enough, since the window and the buffer size are fixed before any data
    // arrives.
    fake.SetScanPage(Bytes(1200, 200));
    stitch.m_bFullWidthOnce = c.fullWidthOnce;
    EXPECT_TRUE(stitch.ScanSheet(c.type)) << c.name;
    EXPECT_EQ(stitch.m_Scanner.m_uiWindowX, c.x) << c.name;
    EXPECT_EQ(stitch.m_Scanner.m_uiWindowY, c.y) << c.name;
    EXPECT_EQ(stitch.m_Scanner.m_uiWindowWidth, c.w) << c.name;
    EXPECT_EQ(stitch.m_Scanner.m_uiWindowHeight, c.h) << c.name;
    EXPECT_EQ(stitch.m_Pic.m_iLength, c.length) << c.name;
    // The request for full width holds for a single scan. It has to be gone afterwards, or the
    // next scan would be too wide.
    EXPECT_FALSE(stitch.m_bFullWidthOnce) << c.name;
  }
}

// Both families take the SorrelScan branch. A colour scan is requested, yet the window and the
// picture must come out gray.
TEST_F(AutoStitchTest, SorrelAndHarloScannersScanInGrayThroughTheToolkitScan) {
  for (int family : {5, 28}) {
    pages.family = family;
    pages.cameras = 3;
    Describe(pages);
    CameraPixels({400, 400, 400});
    fake.SetScanPage(Bytes(1200 * 10, 200));
    const std::size_t mark = CommandCount();
    EXPECT_TRUE(stitch.ScanSheet(eAutoStitch_Scan_Color)) << family;
    const auto windows = Of(mark, kSetWindow);
    ASSERT_EQ(windows.size(), 1u);
    // The block starts with an 8-byte header. Byte 25 of the descriptor behind it is the image
    // composition and byte 26 the bits per pixel.
    EXPECT_EQ(windows[0].data.at(8 + 25), 2) << family;  // gray composition
    EXPECT_EQ(windows[0].data.at(8 + 26), 8) << family;
    EXPECT_EQ(stitch.m_Pic.m_PicData, PIC_GRAY);
    EXPECT_EQ(stitch.m_Pic.m_iReceived, 12000);
  }
}

// The size has to be judged before the allocation and the first SCAN. The refusal shows as result
// -1 and leaves the picture without a buffer.
TEST_F(AutoStitchTest, AnOversizedSheetBufferIsRefusedBeforeAnythingIsSent) {
  pages.cameras = 5;
  pages.widthInch = 200.0;
  pages.dpi = 2400;
  Describe(pages);
  const std::size_t mark = CommandCount();
  EXPECT_FALSE(stitch.ScanSheet(eAutoStitch_Scan_Color));
  EXPECT_EQ(stitch.m_iScanResult, -1);
  EXPECT_TRUE(Of(mark, kScan).empty());
  EXPECT_EQ(stitch.m_Pic.Data(), nullptr);
}

// The two codes differ only in the low byte, so the exception must match the full code and not
// just the 0x3A group. With 0x3A82 the stored result becomes 0 as well.
TEST_F(AutoStitchTest, PaperStillLoadingAtTheEndCountsAsSuccess) {
  fake.SetScanPage(Bytes(1200, 200), 0, 0x3A82);
  EXPECT_TRUE(stitch.ScanSheet(eAutoStitch_Scan_Gray));
  EXPECT_EQ(stitch.m_iScanResult, 0);
  fake.SetScanPage(Bytes(1200, 200), 0, 0x3A84);
  EXPECT_FALSE(stitch.ScanSheet(eAutoStitch_Scan_Gray));
  EXPECT_EQ(stitch.m_iScanResult, 0x3A84);
}

// States 2 and 3 are passed on as they are, while state 9 counts as ready and is stored as 4. Code
// 6 needs both flag 0x08 and more than 7200 seconds: 7200 with the flag is still ready, and so is
// 90000 without it.
TEST_F(AutoStitchTest, ReadinessFollowsTheStatus) {
  struct Case {
    Bytes status;
    bool ready;
    int state;  // -1: unchanged
  };
  const Case cases[] = {
      {Status(2, 0x30), false, 2},
      {Status(3, 0x30), false, 3},
      {Status(9, 0x30), true, 4},
      {Status(0, 20), false, 5},
      {Status(0, 0x30, 0x08, 7201), false, 6},
      {Status(0, 0x30, 0x08, 7200), true, -1},
      {Status(0, 0x30, 0x00, 90000), true, -1},
      {Bytes(5, 0), false, -1},  // a short status says nothing
  };
  for (const Case& c : cases) {
    // A value no status produces, so that cases which must leave the state alone can be told from
    // cases which set it.
    stitch.m_iReadyState = -1;
    fake.SetReadData(0x80, 0, c.status);
    EXPECT_EQ(stitch.IsScannerReady(), c.ready) << int{c.status[0]} << " " << int{c.status.size() > 1 ? c.status[1] : 0};
    EXPECT_EQ(stitch.m_iReadyState, c.state) << int{c.status[0]};
  }
}

TEST_F(AutoStitchTest, AnErrorStateLogsTheDiagnosticRecordsWithinTheReply) {
  fake.SetReadData(0x80, 0, Status(5, 0x30));
  // A 4-byte header with the length in bytes 2 and 3, then two records of 64 bytes. The text
  // starts 2 bytes into a record, hence offsets 6 and 64 + 6.
  Bytes results(4 + 2 * 64, 0);
  QX::PutBe16(&results[2], 2 * 64);
  const std::string first = "lamp A failed", second = "motor stalled";
  std::copy(first.begin(), first.end(), results.begin() + 6);
  std::copy(second.begin(), second.end(), results.begin() + 64 + 6);
  fake.SetDiagnostics(results);
  EXPECT_FALSE(stitch.IsScannerReady());
  EXPECT_TRUE(log.Has("scanReceiveDiagnostic::Length = 128"));
  EXPECT_TRUE(log.Has(first));
  EXPECT_TRUE(log.Has(second));
  // A header claiming the most a 16-bit length holds reads no further than the request.
  QX::PutBe16(&results[2], 0xFFFF);
  fake.SetDiagnostics(results);
  EXPECT_FALSE(stitch.IsScannerReady());
  // The length is logged as the scanner claimed it, although only the requested bytes can be
  // looked at.
  EXPECT_TRUE(log.Has("scanReceiveDiagnostic::Length = 65535"));
}

// Byte 1 of the move command tells the two apart: 0 ejects to the front, and with the centimetre
// pattern set no such command may go out.
TEST_F(AutoStitchTest, EjectLoadsTheCentimetrePatternInsteadOfEjectingIt) {
  std::size_t mark = CommandCount();
  stitch.EjectPaper();
  ASSERT_EQ(Of(mark, kObjectPosition).size(), 1u);
  EXPECT_EQ(Of(mark, kObjectPosition)[0].cdb[1], 0);  // eject to the front
  stitch.m_bCMPattern = true;
  mark = CommandCount();
  stitch.EjectPaper();
  for (const auto& c : Of(mark, kObjectPosition)) EXPECT_NE(c.cdb[1], 0);
}

TEST_F(AutoStitchTest, InitializeReadsTheLimitsAndTheStitchValuesOfTheCameraCount) {
  Bytes limits(24, 0);
  // The limits are signed 32-bit numbers, high byte first, with the minimum at byte 0 and the
  // maximum at byte 4.
  QX::PutBe32(&limits[0], static_cast<std::uint32_t>(-12));
  QX::PutBe32(&limits[4], 14);
  fake.SetReadData(0xFF, 1, limits);
  // Stitch values are signed bytes, so 0xFB is -5.
  fake.SetReadBufferData(1, Bytes{1, 2, 3, 4, 0xFB, 6, 7});
  struct Case {
    int cameras;
    std::vector<int> values;
  };
  for (const Case& c : {Case{3, {1, 2, 3, 0, 0, 0, 0}}, Case{5, {1, 2, 3, 4, -5, 6, 7}}}) {
    // Cleared for each case, so that with three cameras the zeros behind the third value show that
    // nothing was stored there.
    std::fill(std::begin(stitch.m_iStitchValue), std::end(stitch.m_iStitchValue), 0);
    pages.cameras = c.cameras;
    Describe(pages);
    const std::size_t mark = CommandCount();
    EXPECT_TRUE(stitch.Initialize());
    EXPECT_EQ(std::vector<int>(std::begin(stitch.m_iStitchValue), std::end(stitch.m_iStitchValue)), c.values);
    // The length asked for in the READ BUFFER command: 5 bytes below five cameras, 7 from five on.
    EXPECT_EQ(Of(mark, 0x3C).at(0).cdb[8], c.cameras < 5 ? 5 : 7) << c.cameras;
    EXPECT_EQ(stitch.m_iStitchLimitMin[0], -12);
    EXPECT_EQ(stitch.m_iStitchLimitMax[0], 14);
    // The starting value of a correction lies so far out that StitchWithinLimit does not pass a
    // seam that has not been measured, as long as the limit is below 1000.
    EXPECT_EQ(stitch.m_dStitchCorrection[2], -1000.0);
  }
}

// Only the left edge depends on the scanner's width, and it does not grow with it: 42 inches gives
// 3.33 but 44 gives 0.33. Each width is therefore checked against its own number.
TEST_F(AutoStitchTest, TheColourChartWindowFollowsTheScanWidth) {
  const std::pair<int, double> cases[] = {{18, 0.1},  {24, 0.1},  {25, 2.1}, {50, 2.1}, {36, 0.67},
                                          {40, 2.67}, {44, 0.33}, {54, 4.1}, {42, 3.33}};
  for (const auto& [inch, x] : cases) {
    double dX = 0, dY = 0, dW = 0, dH = 0;
    EXPECT_TRUE(stitch.GetIT8Position(inch, dX, dY, dW, dH));
    EXPECT_DOUBLE_EQ(dX, x) << inch;
    EXPECT_DOUBLE_EQ(dY, 1.0);
    EXPECT_DOUBLE_EQ(dW, 8.0);
    EXPECT_DOUBLE_EQ(dH, 7.0);
  }
}

TEST_F(AutoStitchTest, ScrambleMovesStitchValueZeroTowardTheOtherSign) {
  // Worked through the steps 5, 4 and 3: -1 goes to 4, 0 and -3, and 3 goes to -2, 2 and -1.
  for (const auto& [before, after] : {std::pair{0, 2}, {12, 0}, {-1, -3}, {3, -1}}) {
    fake.SetReadBufferData(1, Bytes{static_cast<std::uint8_t>(before), 7, 9, 0, 0});
    const std::size_t mark = CommandCount();
    stitch.ScrambleStitch();
    const auto writes = Of(mark, kWriteBuffer);
    ASSERT_EQ(writes.size(), 1u);
    // One write of three values. The second and third go back as they were read, so only the first
    // seam is disturbed.
    EXPECT_EQ(writes[0].data, (Bytes{static_cast<std::uint8_t>(after), 7, 9})) << before;
  }
}

// ---- Mechanical corrections and stitch values ----

struct MotorCommand {
  // Taken from the first data byte, or -1 when the command carried no data.
  int camera;
  int qualifier;  // 1 forward, 2 reverse, 3 stop, 0 screw or step
  Bytes data;
};

// The derived fixtures set their pages before AutoStitchTest::SetUp describes the scanner.
class AutoStitchMotorTest : public AutoStitchTest {
 protected:
  AutoStitchMotorTest() {
    pages.family = 5;
    pages.dpi = 600;
  }
  void SetUp() override {
    AutoStitchTest::SetUp();
    // No picture is scanned in these tests, and Sorrel_CorrectStitch refuses to work without a
    // resolution.
    stitch.m_Pic.m_iResolution = 600;
  }
  // Motor orders are SEND commands of data type 0xF8. The qualifier is the 16-bit number in bytes
  // 4 and 5 and tells what the motor is to do.
  std::vector<MotorCommand> Motors(std::size_t mark) const {
    std::vector<MotorCommand> out;
    for (const auto& c : Of(mark, kSend))
      if (c.cdb[2] == 0xF8) out.push_back({c.data.empty() ? -1 : c.data[0], c.cdb[4] << 8 | c.cdb[5], c.data});
    return out;
  }
};

// One value far out of range rejects the whole measurement: the plausible 0.5 of the first seam
// must not move a camera either.
TEST_F(AutoStitchMotorTest, ImplausibleAlignmentMovesNothing) {
  stitch.m_dVerticalAlignment[0] = 0.5;
  stitch.m_dVerticalAlignment[1] = -100.5;
  const std::size_t mark = CommandCount();
  EXPECT_EQ(stitch.Sorrel_CorrectAlign(0.2), MapOrmTestErrorIDToOrmResult(201));
  EXPECT_TRUE(Motors(mark).empty());
}

TEST_F(AutoStitchMotorTest, EachCameraRunsForItsCumulativeAlignment) {
  // c = 1.0 for camera B (4,000 ms at 600 dpi), 1.0 - 1.25 = -0.25 for camera C (1,000 ms).
  stitch.m_dVerticalAlignment[0] = 1.0;
  // Each seam is measured against its left neighbour, so a camera's own offset is the sum of the
  // seams up to it. The sign picks the direction, here forward for B and reverse for C.
  stitch.m_dVerticalAlignment[1] = -1.25;
  const std::size_t mark = CommandCount();
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(stitch.Sorrel_CorrectAlign(0.2), 0);
  const std::int64_t took = clock.NowMs() - start;
  EXPECT_GE(took, 4000);
  // The motors run side by side, so the total is the longest run, 4000 ms, and not the sum of
  // 5000. Two polling intervals are allowed on top.
  EXPECT_LT(took, 4000 + 2 * CAutoStitch::kMotorPollMs);
  std::vector<std::pair<int, int>> sent;
  for (const auto& m : Motors(mark)) sent.emplace_back(m.camera, m.qualifier);
  // Both motors are started before either is stopped, and C with the shorter time stops first.
  EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {2, 3}, {1, 3}}));
  // Within the limit: nothing runs.
  const std::size_t quiet = CommandCount();
  EXPECT_EQ(stitch.Sorrel_CorrectAlign(1.5), 0);
  EXPECT_TRUE(Motors(quiet).empty());
}

TEST_F(AutoStitchMotorTest, ACancelStopsEveryMotor) {
  stitch.m_dVerticalAlignment[0] = 3.0;
  // Requested before the call, so the first check inside finds it.
  CCancel::RequestCancel();
  const std::size_t mark = CommandCount();
  EXPECT_EQ(stitch.Sorrel_CorrectAlign(0.2), MapOrmTestErrorIDToOrmResult(120));
  std::vector<int> stopped;
  for (const auto& m : Motors(mark))
    if (m.qualifier == 3) stopped.push_back(m.camera);
  // All three cameras get a stop, including camera 0, which the alignment does not drive.
  EXPECT_EQ(stopped, (std::vector<int>{0, 1, 2}));
}

TEST_F(AutoStitchMotorTest, ScrewTimesScaleWithTheLastChangeWithinFifteenSeconds) {
  // Adds up the signed times of the screw commands. Their data is the camera byte and a 32-bit
  // time in thousandths of a millisecond, hence the division by 1000.
  const auto screwTotal = [&](std::size_t mark) {
    std::int64_t total = 0;
    for (const auto& m : Motors(mark))
      if (m.qualifier == 0 && m.data.size() == 5) total += static_cast<std::int32_t>(QX::GetBe32(&m.data[1])) / 1000;
    return total;
  };
  stitch.m_dVerticalAlignment[0] = 2.75;
  stitch.AutoVerticalAlignment_Linear(0, 2);
  // 2,000 ms turned 2.75 to 2.5: 8,000 ms a pixel, 20,000 ms for the 2.5 left.
  stitch.m_dVerticalAlignment[0] = 2.5;
  std::size_t mark = CommandCount();
  stitch.AutoVerticalAlignment_Linear(0, 3);
  // The calculated 20,000 ms are cut to the upper limit of 15 seconds.
  EXPECT_EQ(stitch.m_iScrewTime[0], 15000);
  EXPECT_TRUE(log.Has("Step 3: iTime[0] = 15000"));
  // Seam A|B with a positive step turns right (negative times), in pieces of a second.
  EXPECT_EQ(screwTotal(mark), -15000);
  EXPECT_EQ(Motors(mark).size(), 15u);
  // The same alignment again: no change to scale by, the time stays.
  mark = CommandCount();
  // The change since the last turn is 0 here and cannot serve as a divisor, so the earlier time
  // has to be kept.
  stitch.AutoVerticalAlignment_Linear(0, 4);
  EXPECT_EQ(stitch.m_iScrewTime[0], 15000);
  // Camera B is never turned: seam 1 turns camera C.
  stitch.m_dVerticalAlignment[1] = -0.5;
  mark = CommandCount();
  stitch.AutoVerticalAlignment_Linear(1, 1);
  ASSERT_FALSE(Motors(mark).empty());
  EXPECT_EQ(Motors(mark)[0].camera, 2);
}

// Both cases turn for the full 15 seconds each time and differ only in what that achieves. A
// movement of 0.1 per turn ends as stuck, 0.3 does not.
TEST_F(AutoStitchMotorTest, ACameraThatNoLongerMovesIsMarkedStuck) {
  struct Case {
    double stepPerTurn;
    bool stuck;
  };
  for (const Case& c : {Case{0.1, true}, Case{0.3, false}}) {
    stitch.m_bCameraStuck = false;
    stitch.m_cStuckCamera = '-';
    double a = 5.2;
    stitch.m_dVerticalAlignment[0] = a;
    stitch.AutoVerticalAlignment_Linear(0, 2);
    stitch.m_dVerticalAlignment[0] = a -= c.stepPerTurn;
    stitch.AutoVerticalAlignment_Linear(0, 3);
    for (int i = 0; i < 5; ++i) {
      // Checked before each turn, so the mark may not appear until the fifth entry of the history
      // has been made.
      EXPECT_FALSE(stitch.m_bCameraStuck) << i;
      stitch.m_dVerticalAlignment[0] = a -= c.stepPerTurn;
      stitch.AutoVerticalAlignment_Linear(0, 4);
      EXPECT_EQ(std::abs(stitch.m_History[0][i].time), 15000);
    }
    EXPECT_EQ(stitch.m_iHistoryCount[0], 5);
    EXPECT_EQ(stitch.m_bCameraStuck, c.stuck) << c.stepPerTurn;
    // The stuck camera is stored as its index, 0 for camera A, not as a letter; '-' means none.
    EXPECT_EQ(stitch.m_cStuckCamera, c.stuck ? 0 : '-');
  }
}

// The first mode selected is the picture's 600 dpi, to read the current values; the three modes
// follow, and a full run ends by selecting 600 again. From 100 the stitch is 110, which becomes
// 220 at 1200 dpi. That is over 127, so this mode is selected but not written, and the run ends
// there.
TEST_F(AutoStitchMotorTest, StitchValuesAreWrittenForEveryModeUntilOneLeavesTheLegalRange) {
  struct Case {
    int current;
    int result;
    std::vector<int> selected;  // modes written (buffer 224), in order
    std::vector<int> written;   // stitch value A of each write
  };
  const Case cases[] = {
      {10, 0, {600, 300, 600, 1200, 600}, {10, 20, 30}},  // 40 limited to 30 by the scanner
      {100, MapOrmTestErrorIDToOrmResult(986), {600, 300, 600, 1200}, {30, 30}},
  };
  pages.modeDpis = {300, 600, 1200};
  Describe(pages);
  for (const Case& c : cases) {
    fake.SetReadBufferData(1, Bytes{static_cast<std::uint8_t>(c.current), 0, 0, 0, 0, 0, 0});
    // The vertical alignment found is taken off the correction: 14 - 4 moves seam A by 10.
    stitch.m_dStitchCorrection[0] = 14.0;
    stitch.m_dStitchCorrection[1] = 0.0;
    stitch.m_dVerticalAlignment[0] = 4.0;
    stitch.m_dVerticalAlignment[1] = 0.0;
    const std::size_t mark = CommandCount();
    EXPECT_EQ(stitch.Sorrel_CorrectStitch(0.0), c.result) << c.current;
    std::vector<int> selected, written;
    for (const auto& w : Of(mark, kWriteBuffer)) {
      // Buffer 224 carries the mode's resolution as a 16-bit number; buffer 1 carries the stitch
      // values as signed bytes.
      if (w.cdb[2] == 224) selected.push_back(QX::GetBe16(w.data.data()));
      if (w.cdb[2] == 1) written.push_back(static_cast<signed char>(w.data.at(0)));
    }
    EXPECT_EQ(selected, c.selected) << c.current;
    EXPECT_EQ(written, c.written) << c.current;
  }
}

TEST_F(AutoStitchMotorTest, SubSegmentTransitionsOnAStraightDiagonalShowNoError) {
  // Two cameras of 600 pixels, three sub-segments of 200 each: transitions at 200 and 400
  // in camera A (the last one of a camera is not measured), each crossed by a diagonal.
  pages.cameras = 2;
  pages.dpi = 200;
  Describe(pages);
  StitchingSheet sheet;
  sheet.cameraPixels = {600, 600};
  sheet.extraDiagonals = {200.5, 400.5};
  ASSERT_TRUE(qx::testing::RenderStitchingSheet(sheet, stitch.m_Pic));
  stitch.FindGrayPivot();
  // Six bytes for each of the two cameras. All zero puts the start of camera A at column 0, so the
  // transitions lie exactly at the sums of the widths.
  fake.SetReadBufferData(146, Bytes(12, 0));
  // Three 16-bit header values, followed for each camera by its index and three widths of 200.
  Bytes layout = {0, 2, 0, 1, 0, 3};
  for (int c = 0; c < 2; ++c) {
    layout.insert(layout.end(), {0, static_cast<std::uint8_t>(c)});
    for (int k = 0; k < 3; ++k) layout.insert(layout.end(), {0, 200});
  }
  fake.SetReadBufferData(231, layout);
  EXPECT_EQ(stitch.SubSegmentTranssitionCorrection(), 0);
  int measured = 0;
  for (const std::string& line : log.Lines()) {
    const auto at = line.find("Camera A SubSegment");
    if (at == std::string::npos) continue;
    int k = -1, pixel = -1;
    double error = 99.0, sum = 99.0;
    // A blank in the format matches any run of blanks, so the padded numbers of the log line are
    // read whatever their width.
    ASSERT_EQ(std::sscanf(line.c_str() + at, "Camera A SubSegment %d Error %lf ( Sum %lf ) ( Pix %d )", &k, &error,
                          &sum, &pixel),
              4)
        << line;
    EXPECT_EQ(pixel, 200 * (k + 1));
    EXPECT_NEAR(error, 0.0, 0.1) << line;
    ++measured;
  }
  // Without this the test would also pass if no transition had been logged at all.
  EXPECT_EQ(measured, 2);
}

// ---- Files ----

// The header lines of an .ovk file as python3 reads them, then the payload's length and
// whether the DataPointer line names where the payload starts (right after the header).
constexpr const char* kOvkReader = R"(
import sys
data = open(sys.argv[1], 'rb').read()
i = data.index(b'DataPointer=')
p = int(data[i + 12:i + 22])
head = data[:p].decode('latin-1')
print('pointer-ok' if head.endswith('\n') and len(head) == p and len(data[i + 12:i + 22]) == 10 else 'pointer-bad')
print(len(data) - p)
for line in head.split('\n')[:-1]:
    print(line)
)";

// Low resolution and small sheets keep the expected sizes easy to work out: a crop of two inches
// each way is 200 x 200 pixels.
class AutoStitchFilesTest : public AutoStitchTest {
 protected:
  AutoStitchFilesTest() {
    pages.dpi = 100;
    pages.cameras = 2;
  }
  std::vector<std::string> OvkLines(const std::string& path) {
    bool ok = false;
    const std::string out = qx::testing::RunPython(kOvkReader, {path}, ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void Sheet(std::vector<int> cameras) {
    StitchingSheet sheet;
    sheet.dpi = 100;
    sheet.cameraPixels = std::move(cameras);
    sheet.heightInch = 1.5;
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but still runs
    // on.
    ASSERT_TRUE(qx::testing::RenderStitchingSheet(sheet, stitch.m_Pic));
    stitch.FindGrayPivot();
  }

  qx::testing::TempDir dir;
};

TEST_F(AutoStitchFilesTest, TheStitchTestFileNamesItsSeamAndHoldsTheCrop) {
  // Five cameras have four seams. The last of them, seam 3, is saved like the others but is
  // expected to carry the name UNKNOWN.
  Sheet({150, 150, 150, 150, 150});
  for (const auto& [seam, area] : std::vector<std::pair<int, std::string>>{
           {0, "StitchArea=AB"}, {2, "StitchArea=CD"}, {3, "StitchArea=UNKNOWN"}}) {
    const std::string path = dir.File("seam" + std::to_string(seam) + ".ovk");
    ASSERT_TRUE(stitch.SaveFile(seam, path.c_str()));
    const auto lines = OvkLines(path);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[0], "pointer-ok");
    EXPECT_EQ(lines[1], "40000");  // 2R x 2R
    EXPECT_EQ(lines[2], "[Stitch Test]");
    // Looking for the text at position 0 only makes this a test for the start of the line, because
    // what follows depends on the scanner.
    EXPECT_EQ(lines[4].rfind("--Seamrow file--ScannerName=", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5].rfind("Firmware Revision=", 0), 0u);
    EXPECT_EQ(lines[8], area);
    EXPECT_EQ(lines[9], "Height=200");
    EXPECT_EQ(lines[10], "Width=200");
    EXPECT_EQ(lines[11], "Resolution=100");
    unsigned char* crop = nullptr;
    int size = 0;
    ASSERT_TRUE(stitch.MakePartPictureBuffer_Gray(&crop, size, seam));
    // The crop belongs to the caller; taking it over at once frees it even when an ASSERT below
    // leaves the test.
    const std::unique_ptr<unsigned char[]> owned(crop);
    const Bytes file = qx::testing::TempDir::ReadBytes(path);
    ASSERT_EQ(size, 40000);
    // The payload is the end of the file, so it is compared backwards from there, without relying
    // on the header's length.
    EXPECT_TRUE(std::equal(crop, crop + size, file.end() - size));
  }
}

TEST_F(AutoStitchFilesTest, CropPixelsOutsideThePictureAreZero) {
  // Seam A|B lies 60 pixels from the left edge; the crop reaches 100 to each side and
  // 200 rows down from the first row (the line lies at row 100).
  Sheet({60, 300});
  unsigned char* crop = nullptr;
  int size = 0;
  ASSERT_TRUE(stitch.MakePartPictureBuffer_Gray(&crop, size, 0));
  const std::unique_ptr<unsigned char[]> owned(crop);
  const CPicture& p = stitch.m_Pic;
  for (int y = 0; y < 200; ++y) {
    for (int i = 0; i < 200; ++i) {
      const int x = 60 - 100 + i;
      // Crop column 40 is picture column 0, so the first 40 columns must be zero, and so must the
      // rows from 150 on. The right edge needs no test: the crop ends at column 159 of 360.
      const int expected = x >= 0 && y < p.m_iHeight ? p.Data()[y * p.m_iWidth + x] : 0;
      ASSERT_EQ(crop[y * 200 + i], expected) << "row " << y << " column " << x;
    }
  }
}

TEST_F(AutoStitchFilesTest, TheLightProfileCarriesTheBytesThatArrived) {
  Bytes line(900);
  // Steps of 7 run through all 256 byte values before repeating, so a shifted or missing byte
  // shows in the comparison.
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<std::uint8_t>(i * 7);
  fake.SetScanPage(line);
  const std::string path = dir.File("profile.ovk");
  const std::size_t mark = CommandCount();
  ASSERT_EQ(stitch.SaveLightProfile(path.c_str()), 0);
  ASSERT_EQ(Of(mark, kScan).size(), 1u);
  EXPECT_EQ(Of(mark, kScan)[0].data, Bytes{0xFF});
  const auto lines = OvkLines(path);
  ASSERT_GE(lines.size(), 16u);
  EXPECT_EQ(lines[0], "pointer-ok");
  EXPECT_EQ(lines[1], "900");
  EXPECT_EQ(lines[2], "[Light Profile]");
  const std::vector<std::string> keys(lines.begin() + 4, lines.end());
  // Looked up by content and not by position, so the order of the header lines is free.
  for (const char* expected : {"Color=Red:Green:Blue", "CameraUsed=All", "Corrected=FALSE", "Width=900",
                               "ColorScanner=FALSE", "CameraCount=2", "ScannerWidth(1/1200)=43200", "Generation=0"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), expected), keys.end()) << expected;
  const Bytes file = qx::testing::TempDir::ReadBytes(path);
  EXPECT_TRUE(std::equal(line.begin(), line.end(), file.end() - 900));
  // A folder that does not exist: -12, nothing left behind.
  EXPECT_EQ(stitch.SaveLightProfile(dir.File("missing/profile.ovk").c_str()), -12);
  // A picture is needed first, so that the failure comes from the folder and not from an empty
  // picture.
  Sheet({150, 150});
  EXPECT_FALSE(stitch.SaveFile(0, dir.File("missing/seam.ovk").c_str()));
  EXPECT_TRUE(log.Has("File not saved"));
}

TEST_F(AutoStitchFilesTest, TheSheetTiffIsWhatLibtiffReads) {
  Sheet({150, 150});
  const std::string path = dir.File("sheet.tif");
  ASSERT_TRUE(stitch.SaveTIF(path.c_str()));
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // Two cameras of 150 pixels side by side, and 1.5 inches at 100 dpi for the height.
  EXPECT_EQ(width, 300u);
  EXPECT_EQ(height, 150u);
  std::vector<std::uint8_t> row(TIFFScanlineSize(tif));
  for (std::uint32_t y = 0; y < height; ++y) {
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
    // Each row is compared with the picture in memory, one byte per pixel, starting at row number
    // times 300.
    ASSERT_TRUE(std::equal(row.begin(), row.begin() + 300, stitch.m_Pic.Data() + y * 300)) << y;
  }
  TIFFClose(tif);
  // An empty picture is not saved.
  const std::string empty = dir.File("empty.tif");
  // After the reset nothing counts as received, and the save must give up before it creates a
  // file.
  stitch.m_Pic.ResetVariables();
  stitch.SavePictureAsTiff(empty.c_str());
  EXPECT_TRUE(log.Has("m_Pic.m_iReceived < 1"));
  EXPECT_FALSE(std::filesystem::exists(empty));
}

}  // namespace
