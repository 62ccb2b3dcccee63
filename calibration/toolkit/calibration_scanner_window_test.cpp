/*
 * Checks the commands that scan window and scan control send to a fake scanner. Describe writes
 * the inquiry pages that decide how the object behaves, a test then calls the object, and the
 * recorded commands are compared byte for byte with blocks or tables worked out here. The later
 * tests cover the start of a scan and the drain after a stop, where the fake's status reply and a
 * handler called on each command steer when the drain ends. The window offset and the cancel
 * request are shared by the whole process, so tests set them back.
 */
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::ReadCommand;
using qx::testing::Refused;
using qx::testing::SendCommand;

// The scanner properties a test can vary. The defaults describe a gray firmware scanner with an
// 80-byte window block.
struct Scanner {
  std::uint8_t windowLength = 80;  // page 0xC1 byte 66
  bool software = false;
  std::uint8_t family = 7;
  bool colour = false;
  bool grayThreeTables = false;
  // Below the minimum of 512 entries, so MakeGammaCurve raises it.
  std::uint32_t gammaSize = 256;
};

class CalibrationScannerWindowTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The offset counter is static. Without this reset the first window's y would depend on the
    // tests that ran before.
    CScanner::s_windowOffset = 0;
    scanner.SetScannerHandle(kHandle);
    Describe({});
  }
  // Rewrites all four cached pages, so a property not named in the call returns to its default.
  // Window fields and flags already in the object are left as they are.
  void Describe(const Scanner& s) {
    Bytes c0(255, 0), c1(255, 0), c4(255, 0), c6(255, 0);
    for (Bytes* page : {&c0, &c1, &c4, &c6}) (*page)[3] = 250;
    c1[8] = s.colour ? 1 : 0;
    c1[66] = s.windowLength;
    c1[85] = s.grayThreeTables ? 1 : 0;
    c1[124] = s.software ? 1 : 0;
    c1[128] = s.family;
    // Big-endian, as the object reads the 32-bit value at byte 36.
    QX::PutBe32(&c4[36], s.gammaSize);
    scanner.m_InquiryPages.SetBuffer(0xC0, c0);
    scanner.m_InquiryPages.SetBuffer(0xC1, c1);
    scanner.m_InquiryPages.SetBuffer(0xC4, c4);
    scanner.m_InquiryPages.SetBuffer(0xC6, c6);
  }
  // The data of the SET WINDOW commands a call sent.
  template <typename Call>
  std::vector<Bytes> Windows(Call&& call) {
    // Runs the call and keeps the data of the SET WINDOW commands (0x24) recorded since the mark,
    // in order. Bytes 7 and 8 of each command must state the length of the data actually sent.
    const std::size_t mark = CommandCount();
    call();
    std::vector<Bytes> blocks;
    for (const auto& c : CommandsFrom(mark)) {
      if (c.cdb[0] != 0x24) continue;
      EXPECT_EQ((c.cdb[7] << 8 | c.cdb[8]), static_cast<int>(c.data.size()));
      blocks.push_back(c.data);
    }
    return blocks;
  }

  CScanner scanner{clock};
};

TEST_F(CalibrationScannerWindowTest, SuccessiveWindowsOfAFirmwareScannerStartUpToNineUnitsApart) {
  std::vector<unsigned> ys;
  for (int i = 0; i < 10; ++i) {
    scanner.SetWindow(0, 0, 100, 100);
    ys.push_back(scanner.m_uiWindowY);
  }
  // Each call adds 1 modulo 10 before using the counter, so from 0 the first offset is 1 and the
  // tenth is 0.
  EXPECT_EQ(ys, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
  // The counter is the process's: another object goes on from it.
  CScanner other(clock);
  // The new object has no pages yet, so it borrows the page that marks the first one as a firmware
  // scanner. The counter stands at 0 after ten calls, so this window gets offset 1 and 50 becomes
  // 51.
  other.m_InquiryPages.SetBuffer(0xC1, scanner.m_InquiryPages.GetBuffer(0xC1));
  EXPECT_EQ(other.SetWindow(0, 50, 1, 1), 1);
  EXPECT_EQ(other.m_uiWindowY, 51u);

  Describe({.software = true});
  scanner.SetWindow(0, 40, 100, 100);
  // A software scanner's y is taken unchanged, and the shared counter does not move.
  EXPECT_EQ(scanner.m_uiWindowY, 40u);
}

TEST_F(CalibrationScannerWindowTest, VerticalResolutionOfExtendedAndPendingWindows) {
  struct Case {
    bool software;
    std::uint8_t family;
    unsigned extendedY;
    bool pendingKept;
  };
  // Family 15 is the one that ignores a pending resolution and keeps it pending.
  for (const Case& c : {Case{false, 7, 800, false}, Case{true, 7, 1200, false}, Case{false, 15, 800, true}}) {
    Describe({.software = c.software, .family = c.family});
    scanner.m_bExtendedYResolution = true;
    scanner.SetWindow_Resolution(300);
    EXPECT_EQ(scanner.m_uiXResolution, 300u);
    EXPECT_EQ(scanner.m_uiYResolution, c.extendedY);
    scanner.m_bExtendedYResolution = false;
    scanner.m_bPendingYResolution = true;
    scanner.m_iPendingYResolution = 600;
    scanner.SetWindow_Resolution(300);
    // A pending 600 replaces the requested 300 for one call and is then used up, so the next call
    // gives 300 again. Family 15 gives 300 both times.
    EXPECT_EQ(scanner.m_uiYResolution, c.pendingKept ? 300u : 600u) << int{c.family};
    scanner.SetWindow_Resolution(300);
    EXPECT_EQ(scanner.m_uiYResolution, c.pendingKept ? 300u : 300u);
    EXPECT_EQ(scanner.m_bPendingYResolution, c.pendingKept);
    // The pending value is applied after the extended one, so a flag left set would overrule the
    // extended resolution in a following case.
    scanner.m_bPendingYResolution = false;
  }
}

// The block a window gives, built byte by byte.
Bytes ExpectedBlock(int length, int mode, unsigned res, unsigned x, unsigned y, unsigned w, unsigned h,
                    int threshold, unsigned word52, int word56, int byte68, int byte80) {
  // Written with plain offsets instead of the block's field definitions, so a wrong offset there
  // shows up as a difference. The buffer starts at full size and is cut at the end, which drops
  // the fields a short block has no room for: at length 68, bytes 68, 77 and 80 vanish.
  Bytes b(255, 0);
  // The descriptor length leaves out the 8 header bytes, so a block of 83 bytes states 75.
  b[7] = static_cast<std::uint8_t>(length - 8);
  QX::PutBe16(&b[10], static_cast<std::uint16_t>(res));
  QX::PutBe16(&b[12], static_cast<std::uint16_t>(res));
  QX::PutBe32(&b[14], x);
  QX::PutBe32(&b[18], y);
  QX::PutBe32(&b[22], w);
  QX::PutBe32(&b[26], h);
  // Modes 1, 2 and 3 are black and white, gray and colour. The threshold and the flag in byte 40
  // belong to black and white alone.
  if (mode == 1) {
    b[31] = static_cast<std::uint8_t>(threshold);
    b[40] = 0x80;
  }
  b[33] = mode == 1 ? 0 : mode == 2 ? 2 : 5;
  b[34] = mode == 1 ? 1 : mode == 2 ? 8 : 24;
  QX::PutBe32(&b[52], word52);
  QX::PutBe32(&b[56], static_cast<std::uint32_t>(word56));
  if (mode == 3) {
    b[60] = 4;
    if (length > 68) b[77] = 100;  // the saturation, on scanners whose descriptor has it
  }
  b[68] = static_cast<std::uint8_t>(byte68);
  b[80] = static_cast<std::uint8_t>(byte80);
  b.resize(static_cast<std::size_t>(length));
  return b;
}

TEST_F(CalibrationScannerWindowTest, TheSetWindowBlockCarriesTheWindowRecord) {
  struct Case {
    ScanModeType mode;
    std::uint8_t windowLength;
  };
  for (const Case& c : {Case{kScanModeBlackWhite, 83}, Case{kScanModeGray, 80}, Case{kScanModeColor, 83},
                        Case{kScanModeColor, 68}}) {
    Describe({.windowLength = c.windowLength});
    // With the counter at 0, each pass adds 1 to y, which is why 2400 is expected as 2401.
    CScanner::s_windowOffset = 0;
    const auto sent = Windows([&] {
      // The three 9s go to parameters SetWindow ignores, so they must not appear in the block.
      EXPECT_EQ(scanner.SetWindow(c.mode, 300, 1200, 2400, 9600, 4800, 0x77, 0x01020304, 9, 9, 9, 0x0A0B0C0D, 0x1F), 0);
    });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], ExpectedBlock(c.windowLength, c.mode, 300, 1200, 2401, 9600, 4800, 0x77, 0x01020304,
                                     0x0A0B0C0D, 0x1F, 0))
        << c.mode << ' ' << int{c.windowLength};
  }
}

TEST_F(CalibrationScannerWindowTest, AWindowBitLengthensTheBlockOnceOnly) {
  scanner.SetWindow(kScanModeGray, 300, 0, 0, 100, 100, 0, 0, 0, 0, 0, 0, 0);
  scanner.m_bWindowBit5 = true;
  auto sent = Windows([&] { EXPECT_EQ(scanner.SendSetWindowCommand(), 0); });
  ASSERT_EQ(sent.size(), 1u);
  // The page asks for 80 bytes, a descriptor of 72. A window bit raises that to 73, because the
  // bits travel in byte 80, which an 80-byte block does not contain.
  ASSERT_EQ(sent[0].size(), 81u);
  EXPECT_EQ(sent[0][7], 73);
  EXPECT_EQ(sent[0][80], 0x20);
  EXPECT_FALSE(scanner.m_bWindowBit5);
  scanner.m_bWindowBit5 = true;
  scanner.m_bWindowBit6 = true;
  sent = Windows([&] { scanner.SendSetWindowCommand(); });
  EXPECT_EQ(sent[0][80], 0x60);
  // The previous send cleared both bits, so the block falls back to the length the page gives.
  sent = Windows([&] { scanner.SendSetWindowCommand(); });
  ASSERT_EQ(sent[0].size(), 80u);
  EXPECT_EQ(sent[0][7], 72);
  // A length byte below the header gives the header alone, never a negative length.
  Describe({.windowLength = 3});
  sent = Windows([&] { scanner.SendSetWindowCommand(); });
  EXPECT_EQ(sent[0], Bytes(8, 0));
}

TEST_F(CalibrationScannerWindowTest, AHarloScannerDoublesWord56At1200Dpi) {
  struct Case {
    std::uint8_t family;
    int res, word56, sent;
  };
  // 28 and 37 are the doubling families, and 600 dpi or family 7 leaves the word alone. 0x200000
  // is one above the largest value that is doubled. Twice -0x40000001 is -0x80000002, whose low 32
  // bits are 0x7FFFFFFE.
  const Case cases[] = {{28, 1200, 1000, 2000}, {37, 1200, 1000, 2000}, {28, 600, 1000, 1000},
                        {28, 1200, 0x200000, 0x200000}, {7, 1200, 1000, 1000},
                        {28, 1200, -0x40000001, 0x7FFFFFFE}};
  for (const Case& c : cases) {
    Describe({.family = c.family, .colour = true});
    const auto sent = Windows([&] {
      scanner.SetWindow(kScanModeColor, c.res, 0, 0, 100, 100, 0, 0, 0, 0, 0, c.word56, 0);
    });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(static_cast<int>(QX::GetBe32(&sent[0][56])), c.sent) << int{c.family} << ' ' << c.res;
  }
}

TEST_F(CalibrationScannerWindowTest, GammaTablesAreThreeCurvesOrOneAndZeros) {
  struct Case {
    Scanner scanner;
    int entries, copies;
  };
  // The first size is raised from 256 to 512. A gray scanner gets one curve unless its page asks
  // for three, but the data is three tables long in every case, with zeros after a single curve.
  const Case cases[] = {{{.colour = false, .gammaSize = 256}, 512, 1},
                        {{.colour = true, .gammaSize = 1024}, 1024, 3},
                        {{.grayThreeTables = true, .gammaSize = 512}, 512, 3}};
  for (const Case& c : cases) {
    Describe(c.scanner);
    const auto sent = Issued([&] { EXPECT_EQ(scanner.MakeGammaCurve(1.0, 0, 0), 0); });
    ASSERT_EQ(sent.size(), 1u);
    const auto all = CommandsFrom(CommandCount() - 1)[0];
    ASSERT_EQ(all.data.size(), static_cast<std::size_t>(3 * c.entries));
    EXPECT_EQ(all.cdb[2], 0x03);
    for (int i = 0; i < 3 * c.entries; ++i) {
      const int entry = i % c.entries;
      // With gamma 1 the curve is a straight ramp, rounded to the nearest value. For 512 entries,
      // entry 3 gives 1.5 + 0.5 = 2, and entry 511 reaches 256 and is capped at 255.
      const int want = i / c.entries < c.copies
                           ? std::min(255, static_cast<int>(entry * 256.0 / c.entries + 0.5))
                           : 0;
      ASSERT_EQ(all.data[static_cast<std::size_t>(i)], want) << i;
    }
  }
  Describe({.gammaSize = 0x10000});
  // The 16-bit SEND length allows 0xFFFF / 3 = 21845 entries per table. 0x10000 is refused before
  // a command goes out, so the list stays empty.
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(scanner.MakeGammaCurve(1.0, 0, 0), SCAN_RESULT_NOT_SUPPORTED); }).empty());
}

TEST_F(CalibrationScannerWindowTest, ScanStartTurnsTheEndOfMediumIntoItsCode) {
  struct Case {
    std::uint16_t sense;
    int want;
  };
  // 0x3B09 is translated to its own result, 0x3A85 counts as success, and other codes such as
  // 0x2400 pass through.
  for (const Case& c : {Case{0x3B09, MapOrmTestErrorIDToOrmResult(1199)}, Case{0x3A85, 0}, Case{0x2400, 0x2400}}) {
    fake.Queue(Refused(c.sense));
    EXPECT_EQ(scanner.SendScanCommand(0), c.want);
    EXPECT_EQ(scanner.GetErrorNo(), c.want);
  }
  // After a SCAN the library reads the bytes per camera itself.
  fake.SetReadData(0xFF, 2, Bytes(16, 0));
  const auto sent = Issued([&] { EXPECT_EQ(scanner.SendScanCommand(3), 0); });
  ASSERT_FALSE(sent.empty());
  // The window id travels as the one data byte of the SCAN command. Just the first command is
  // compared, since the library's own read follows.
  EXPECT_EQ(sent[0], qx::testing::HexBytes({0x1B, 0, 0, 0, 1, 0}, {3}));
}

TEST_F(CalibrationScannerWindowTest, AStopDrainsWhatTheScannerStillHolds) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // The drain reads 4 MiB at a time: the first read is full, the second brings 1 MiB and 17 bytes,
  // and the third brings nothing, which ends the drain although the status still says scanning.
  Bytes page(5 * kMiB + 17, 0x5A);
  fake.SetScanPage(page);
  fake.SetReadData(0x80, 0, {0, 0x24});  // scanning
  std::vector<std::string> sent = Issued([&] { EXPECT_EQ(scanner.StopScanning(), 0); });
  const std::string status = ReadCommand(0x80, 0, 2), image = ReadCommand(0x00, 0, 4 * kMiB);
  EXPECT_EQ(sent, (std::vector<std::string>{SendCommand(0x80, 1), status, image, status, image, status, image}));

  // Nothing running (no paper, ready, ready but moved, ejected): the status read alone, also
  // with image data waiting.
  for (const std::uint8_t paper : {0x00, 0x30, 0x31, 0x10}) {
    SCOPED_TRACE(static_cast<int>(paper));
    fake.SetScanPage(page);
    fake.SetReadData(0x80, 0, {0, paper});
    sent = Issued([&] { EXPECT_EQ(scanner.ResetScanSystem(), 0); });
    EXPECT_EQ(sent, (std::vector<std::string>{SendCommand(0x80, 2), status}));
  }
}

TEST_F(CalibrationScannerWindowTest, TheDrainEndsWhenTheScannerLeavesTheScanningState) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // A scanner that would go on sending: every read brings a MiB, and it reports ready
  // after the second one.
  fake.SetScanPage(Bytes(64 * kMiB, 0x5A), kMiB);
  fake.SetReadData(0x80, 0, {0, 0x24});
  int images = 0;
  fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
    // The status changes during the second image read, so the status read after it ends the drain
    // with data still waiting. Returning no reply lets the fake answer as usual.
    if (cdb[0] == 0x28 && cdb[2] == 0x00 && ++images == 2) fake.SetReadData(0x80, 0, {0, 0x30});
    return std::nullopt;
  });
  const std::vector<std::string> sent = Issued([&] { EXPECT_EQ(scanner.StopScanning(), 0); });
  EXPECT_EQ(images, 2);
  // The stop, the first status, then two pairs of image and status.
  EXPECT_EQ(sent.size(), 6u);
  // The handler refers to a local of this test, so it is removed before that goes out of scope.
  fake.SetHandler(nullptr);
}

// A drain that ends with the scanner still sending fails the stop: at the wait limit with
// 1185, and at a cancel with "User cancelled." (before, a cancel answered 0 there).
TEST_F(CalibrationScannerWindowTest, AStopWhoseDrainEndsWithTheScannerStillSendingFails) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    bool cancel;
    unsigned id;
  };
  for (const Case c : {Case{"wait limit", false, 1185}, Case{"cancel", true, 120}}) {
    SCOPED_TRACE(c.name);
    CCancel::Reset();
    fake.SetReadData(0x80, 0, {0, 0x20});
    // Each image READ of the drain takes half a minute, or the host cancels during the
    // first: the scanner still sends when the drain ends.
    fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<qx::testing::FakeReply> {
      if (cdb[0] == 0x28 && cdb[2] == 0x00) {
        if (c.cancel) {
          CCancel::RequestCancel();
        } else {
          // 24 MiB make six full reads, or 180 seconds on the fake clock. The wait limit has to be
          // passed within them: a seventh read would bring nothing and end the drain as a success.
          clock.Advance(30'000);
        }
      }
      return std::nullopt;
    });
    const int code = MapOrmTestErrorIDToOrmResult(c.id);
    fake.SetScanPage(Bytes(24 * kMiB, 0x5A));
    EXPECT_EQ(scanner.StopScanning(), code);
    EXPECT_EQ(scanner.GetErrorNo(), code);
    // The first stop used up part of the page. Refilling it gives the reset the same number of
    // reads before the data runs out.
    fake.SetScanPage(Bytes(24 * kMiB, 0x5A));
    EXPECT_EQ(scanner.ResetScanSystem(), code);
    fake.SetHandler(nullptr);
  }
  // The cancel request is not tied to a scanner object, so one left set would end the drains of
  // later tests.
  CCancel::Reset();
}

}  // namespace
