/*
 * Checks how CScanner turns the scanner's status reply into waits, sheet moves, texts and error
 * codes, using a simulated scanner and clock. A typical test installs a standing status reply,
 * queues one-off replies that are served ahead of it, calls a method, and compares its result with
 * the commands issued or the time slept. The set-up reads the motor page in advance, so queued
 * replies reach the status reads and moves under test. The cancel request is shared beyond a
 * single scanner object, so it is reset before and after each test.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "runtime/byte_order.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::DataReply;
using qx::testing::ObjectPositionCommand;
using qx::testing::ReadCommand;
using qx::testing::Refused;
using Commands = std::vector<std::string>;

// A status answer of 100 bytes: mode, paper status, position, flags.
Bytes Status(std::uint8_t media, std::int32_t position = 0, std::uint8_t mode = 1,
             std::uint8_t flags = 0) {
  Bytes s(100, 0);
  s[0] = mode;
  s[1] = media;
  // The position fills bytes 2 to 5, high byte first: 1200 becomes 00 00 04 B0. The flags then
  // follow in byte 6.
  QX::PutBe32(&s[2], static_cast<std::uint32_t>(position));
  s[6] = flags;
  return s;
}

// A clock whose every sleep moves time on by a long step: a wait with a limit reaches it
// after a few rounds.
Bytes Head(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); }

// Ignores the requested pause and adds 30 seconds instead. Three sleeps land exactly on a
// 90-second limit and the fourth, at 120 seconds, passes it. Time stands still between sleeps, so
// the sleep count shows how many rounds a wait took.
class JumpingClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return m_now; }
  void SleepMs(std::int64_t) override {
    m_now += 30'000;
    ++sleeps;
  }
  int sleeps = 0;

 private:
  std::int64_t m_now = 0;
};

class CalibrationScannerStatusTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    CCancel::Reset();
    scanner.SetScannerHandle(kHandle);
    // A scanner with a motor; its pages are read here, so that the replies a test queues
    // go to the commands it means.
    Bytes c0(255, 0);
    // Byte 3 gives the length of the page after its four-byte header. With 250 the page covers
    // byte 191, whose bit 0x80 would mean a scanner without motor; here that byte stays 0.
    c0[3] = 250;
    fake.SetInquiryPage(0xC0, c0);
    EXPECT_TRUE(scanner.Has_Motor());
  }
  void TearDown() override {
    CCancel::Reset();
    CalibrationScannerTest::TearDown();
  }
  // The READs and OBJECT POSITIONs a call issued (the library's own reads of the
  // scanner's error log after a move are left out).
  template <typename Call>
  Commands Moves(Call&& call) {
    // Marks where the call's own commands begin, so that commands from the set-up or from earlier
    // calls in the same test stay out of the list.
    const std::size_t mark = CommandCount();
    call();
    Commands out;
    for (const auto& c : CommandsFrom(mark)) {
      // 0x28 is the SCSI READ(10) opcode and 0x31 is OBJECT POSITION.
      if (c.cdb[0] == 0x28 || c.cdb[0] == 0x31) out.push_back(qx::testing::HexCommand(c));
    }
    return out;
  }

  CScanner scanner{clock};
};

// With status 0x00 and the allowance given, a single 21-byte read is enough: no move, no waiting,
// result 0. The allowance can come from the argument or from m_bNoPaperAllowed, and the member is
// cleared by the call that uses it.
TEST_F(CalibrationScannerStatusTest, PaperReadyWithoutASheetReturnsAtOnceWhenThatIsAllowed) {
  fake.SetReadData(0x80, 0, Status(0x00));
  log_Init("paper", "cal.log", folder.c_str());
  EXPECT_EQ(Moves([&] { EXPECT_EQ(scanner.PaperReady(90, true), 0); }),
            Commands{ReadCommand(0x80, 0, 21)});
  log_InitDisable();
  EXPECT_NE(qx::testing::TempDir::Read(dir.File("cal.log")).find("CScanner::G5_PaperReady no paper"),
            std::string::npos);
  // The caller's allowance works the same and is used up.
  scanner.m_bNoPaperAllowed = true;
  EXPECT_EQ(scanner.PaperReady(90, false), 0);
  EXPECT_FALSE(scanner.m_bNoPaperAllowed);
}

// The two queued replies must match the order and length of the reads: 21 bytes for the wait's
// first look, 32 bytes for the check before the move. Once they are used up, the standing 0x30
// reply answers the read after the move and ends the wait.
TEST_F(CalibrationScannerStatusTest, PaperReadyMovesAnUnknownSheetToItsStartAndPausesASecond) {
  fake.Queue(DataReply(Head(Status(0x12), 21)));
  fake.Queue(DataReply(Head(Status(0x12), 32)));
  fake.SetReadData(0x80, 0, Status(0x30));
  const std::int64_t before = clock.SleptMs();
  EXPECT_EQ(Moves([&] { EXPECT_EQ(scanner.PaperReady(90, false), 0); }),
            (Commands{ReadCommand(0x80, 0, 21), ReadCommand(0x80, 0, 32), ObjectPositionCommand(1, 0),
                      ReadCommand(0x80, 0, 21)}));
  EXPECT_EQ(clock.SleptMs() - before, 1000);
}

// The limit counts whole seconds and must be exceeded, so a limit of 3 ends at 4000 ms rather than
// 3000. The 200 ms above that leave room for one polling pause.
TEST_F(CalibrationScannerStatusTest, PaperReadyEndsAtItsLimitWithTheMoveCode) {
  fake.SetReadData(0x80, 0, Status(0x21));
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(scanner.PaperReady(3, false), MapOrmTestErrorIDToOrmResult(1185));
  EXPECT_GE(clock.NowMs() - start, 4000);
  EXPECT_LE(clock.NowMs() - start, 4200);
}

// If the status reads are refused until the limit, the result is the refusal's own code, 0x2400.
// If they succeed but keep showing 0x20, the result is the move code. Status 0x31 counts as steady
// and gives 0 afterwards.
TEST_F(CalibrationScannerStatusTest, PaperSteadyGivesTheLastFailureOrTheMoveCodeAfterItsLimit) {
  struct Case {
    bool fails;
    int want;
  };
  for (const Case& c : {Case{true, 0x2400}, Case{false, MapOrmTestErrorIDToOrmResult(1185)}}) {
    fake.SetReadData(0x80, 0, Status(0x20));
    if (c.fails) fake.SetReadData(0x80, 0, {});  // shorter than any read: refused below
    if (c.fails) {
      for (int i = 0; i < 40; ++i) fake.Queue(Refused());
    }
    const std::int64_t start = clock.NowMs();
    EXPECT_EQ(scanner.G5_PaperSteady(5), c.want) << c.fails;
    EXPECT_GE(clock.NowMs() - start, 6000) << c.fails;  // more whole seconds than 5
    EXPECT_LE(clock.NowMs() - start, 6200) << c.fails;
  }
  fake.SetReadData(0x80, 0, Status(0x31));
  EXPECT_EQ(scanner.G5_PaperSteady(5), 0);
}

// Ready status alone does not prevent a move; the position must also be 0. At 1200 the sheet is
// moved, and the follow-up 21-byte read gets the standing reply, which shows it at position 0.
TEST_F(CalibrationScannerStatusTest, ASheetReadyAtItsStartIsNotMoved) {
  fake.SetReadData(0x80, 0, Status(0x30, 0));
  EXPECT_EQ(Moves([&] { EXPECT_EQ(scanner.MovePaperToStart(false), 0); }),
            Commands{ReadCommand(0x80, 0, 32)});
  // Elsewhere it is moved, and the wait for it follows.
  fake.Queue(DataReply(Head(Status(0x30, 1200), 32)));
  EXPECT_EQ(Moves([&] { EXPECT_EQ(scanner.MovePaperToStart(false), 0); }),
            (Commands{ReadCommand(0x80, 0, 32), ObjectPositionCommand(1, 0), ReadCommand(0x80, 0, 21)}));
}

TEST_F(CalibrationScannerStatusTest, AScannerWithoutMotorReportsItsPaperReady) {
  Bytes c0(255, 0);
  c0[3] = 250;
  c0[191] = 0x80;
  fake.SetInquiryPage(0xC0, c0);
  // The set-up has already read page 0xC0 for a scanner with a motor. Without clearing the
  // buffers, the new page with byte 191 set would not be seen.
  scanner.ClearAllBuffers();
  fake.SetReadData(0x80, 0, Status(0x00));
  unsigned char status[21];
  int got = 0;
  EXPECT_EQ(scanner.GetScannerStatus(status, got, 21), 0);
  EXPECT_EQ(got, 21);
  // 48 is 0x30, paper ready. GetScannerStatus puts it in place of the 0x00 the scanner sent, and
  // PaperReady then needs neither a READ nor a move.
  EXPECT_EQ(status[1], 48);
  EXPECT_TRUE(Moves([&] { EXPECT_EQ(scanner.PaperReady(90, false), 0); }).empty());
  EXPECT_EQ(scanner.G5_GetPaperStatus(), 0);  // the plain status read is not corrected
}

// Loadable and in the scanner are separate answers: 0x25 is in the scanner but cannot be loaded,
// while 0x12 is both. A code without a name, such as 0x42, yields a text with its hex value and
// counts as neither.
TEST_F(CalibrationScannerStatusTest, PaperStatusTextsAndPredicates) {
  struct Case {
    std::uint8_t status;
    const char* text;
    bool loadable, inScanner;
  };
  const Case cases[] = {{0x00, "ORM_PS_NOT_PRESENT", false, false},
                        {0x13, "ORM_PS_JAMMED", false, false},
                        {0x14, "ORM_PS_LID_OPEN", false, false},
                        {0x25, "ORM_PS_BASIC_CALIBRATING", false, true},
                        {0x31, "ORM_PS_READY_BUT_MOVED", true, true},
                        {0x12, "ORM_PS_UNKNOWN", true, true},
                        {0x42, "Unknown paper status 0x42", false, false}};
  for (const Case& c : cases) {
    fake.SetReadData(0x80, 0, Status(c.status));
    EXPECT_STREQ(scanner.GetPaperStatus_Text(), c.text);
    EXPECT_EQ(scanner.CanPaperBeLoaded(), c.loadable) << c.text;
    EXPECT_EQ(scanner.IsMediaInScanner(), c.inScanner) << c.text;
    EXPECT_EQ(scanner.IsMediaMissing(), c.status == 0) << c.text;
  }
}

TEST_F(CalibrationScannerStatusTest, ExtendedThicknessComesFromTheStatusOrTheHost) {
  fake.SetReadData(0x80, 0, Status(0x30, 0, 1, 0x08));
  EXPECT_EQ(scanner.IsExtendedThicknessEnabled(), 1);
  fake.SetReadData(0x80, 0, Status(0x30));
  EXPECT_EQ(scanner.IsExtendedThicknessEnabled(), 0);
  // A nonzero host value takes precedence and is returned as it is, 5 here, although the scanner's
  // flag 0x08 is clear. It also sets that flag in the status handed to callers.
  SimExtThickness = 5;
  EXPECT_EQ(scanner.IsExtendedThicknessEnabled(), 5);
  unsigned char status[21];
  int got = 0;
  scanner.GetScannerStatus(status, got, 21);
  // Set back to 0 so that the move check below depends on the scanner's own flag.
  SimExtThickness = 0;
  EXPECT_EQ(status[6] & 0x08, 0x08);
  // A paper guide in the extended position leaves the sheet where it is.
  fake.SetReadData(0x80, 0, Status(0x30, 0, 1, 0x08));
  EXPECT_EQ(Moves([&] { EXPECT_EQ(scanner.MovePaperToWindow(), 0); }).size(), 1u);
}

// An error is reported only with flag 0x04 set and 0x01 clear. The fourth row has both set,
// meaning the adjustment is still running, and gives 0 despite byte 7; the last row has neither.
// Bytes 7 and 8 together select the code.
TEST_F(CalibrationScannerStatusTest, CalibrationErrorsComeFromTheStatusBits) {
  struct Case {
    std::uint8_t flags, byte7, byte8;
    int want;
  };
  const Case cases[] = {{0x04, 0x05, 0, 0x91F3}, {0x04, 0x01, 0x03, 0x9122},
                        {0x04, 0x0F, 0x04, 0x9123}, {0x05, 0x01, 0, 0}, {0x00, 0x01, 0, 0}};
  for (const Case& c : cases) {
    Bytes s = Status(0x30, 0, 1, c.flags);
    s[7] = c.byte7;
    s[8] = c.byte8;
    fake.SetReadData(0x80, 0, s);
    EXPECT_EQ(scanner.GetCalibrationError(), c.want) << int{c.flags} << ' ' << int{c.byte7};
  }
}

// The sheet's length is the word at 88 minus the word at 84, in 1200ths of an inch: 13200 - 1200 =
// 12000, or 10 inches. A limit of 20 therefore accepts it and a limit of 9 does not.
TEST_F(CalibrationScannerStatusTest, MediaLoadedFollowsTheSensorWords) {
  Bytes s = Status(0x30);
  s[28] = 97;
  QX::PutBe32(&s[80], 0);
  QX::PutBe32(&s[84], 1200);
  QX::PutBe32(&s[88], 1200 + 10 * 1200);  // a 10-inch sheet
  QX::PutBe32(&s[92], 40 * 1200);         // 40 inches of room
  fake.SetReadData(0x80, 0, s);
  unsigned char kind = 0;
  EXPECT_TRUE(scanner.IsMediaLoaded(20, nullptr, 0x04, kind));
  EXPECT_EQ(kind, 4);
  EXPECT_FALSE(scanner.IsMediaLoaded(9, nullptr, 0x04, kind));   // longer than allowed
  EXPECT_FALSE(scanner.IsMediaLoaded(20, nullptr, 0x01, kind));  // another kind
  bool ready = true;
  EXPECT_FALSE(scanner.IsMediaLoaded(20, &ready, 0x04, kind));
  EXPECT_TRUE(ready);
}

TEST_F(CalibrationScannerStatusTest, TheBecomingReadyLoopIsPacedAndBounded) {
  // The sheet is ready at its start, then the scanner is becoming ready three times.
  fake.Queue(DataReply(Head(Status(0x30, 0), 32)));
  for (int i = 0; i < 3; ++i) fake.Queue(Refused(0x3A82));
  const std::int64_t before = clock.SleptMs();
  EXPECT_EQ(scanner.LoadPaper(), 0);
  // Three refusals with 0x3A82 cost three pauses of 200 ms each.
  EXPECT_EQ(clock.SleptMs() - before, 600);

  JumpingClock jumping;
  CScanner slow(jumping);
  slow.SetScannerHandle(kHandle);
  EXPECT_TRUE(slow.Has_Motor());
  fake.Queue(DataReply(Head(Status(0x30, 0), 32)));
  // One refusal answers the first attempt and one follows each of the four pauses, so five are
  // needed. The last of them is the code LoadPaper returns.
  for (int i = 0; i < 5; ++i) fake.Queue(Refused(0x3A82));
  EXPECT_EQ(slow.LoadPaper(), 0x3A82);
  EXPECT_EQ(jumping.sleeps, 4);  // the fourth pause passes the 90-second limit
}

// Mode 2 keeps the wait going until the common limit, and mode 5 ends it at once. The cancel is
// requested last because it stays set until it is reset, and it would end the earlier waits too.
TEST_F(CalibrationScannerStatusTest, ModeWaitsWithoutTheirOwnLimitEndAtTheCommonOne) {
  fake.SetReadData(0x80, 0, Status(0x30, 0, 2));
  JumpingClock jumping;
  CScanner slow(jumping);
  slow.SetScannerHandle(kHandle);
  EXPECT_EQ(slow.Tobrin_WaitForModeReady(), MapOrmTestErrorIDToOrmResult(1185));
  EXPECT_EQ(jumping.sleeps, 4);
  fake.SetReadData(0x80, 0, Status(0x30, 0, 5));
  EXPECT_EQ(scanner.Tobrin_WaitForModeReady(), 0);
  CCancel::RequestCancel();
  fake.SetReadData(0x80, 0, Status(0x30, 0, 2));
  EXPECT_EQ(scanner.Tobrin_WaitForModeReady(), MapOrmTestErrorIDToOrmResult(120));
}

// Mode 1 is not ready: a limit of 2 seconds is spent in four pauses of 500 ms and gives the
// not-ready code. Mode 4 ends the wait with 0. A cancel takes precedence even though the scanner
// reports mode 4.
TEST_F(CalibrationScannerStatusTest, RebootWaitReportsNotReadyOrTheCancel) {
  fake.SetReadData(0x80, 0, Status(0x30, 0, 1));
  const std::int64_t before = clock.SleptMs();
  EXPECT_EQ(scanner.WaitForScannerReadyAfterReboot(2, true), MapOrmTestErrorIDToOrmResult(1012));
  EXPECT_EQ(clock.SleptMs() - before, 4 * 500);
  fake.SetReadData(0x80, 0, Status(0x30, 0, 4));
  EXPECT_EQ(scanner.WaitForScannerReadyAfterReboot(2, true), 0);
  EXPECT_EQ(scanner.WaitForScannerReadyAfterReboot(0, false), 0);
  CCancel::RequestCancel();
  EXPECT_EQ(scanner.WaitForScannerReadyAfterReboot(2, true), MapOrmTestErrorIDToOrmResult(120));
}

// The second byte is the load method, 2 for autoload on and 0 for off. A write follows the read
// only if that byte has to change, and it carries the first byte, 0x0A, back as it was read.
TEST_F(CalibrationScannerStatusTest, AutoloadIsSwitchedOnlyWhenItIsNotAlreadySo) {
  struct Case {
    std::uint8_t method;
    bool enable;
    Commands want;
  };
  using qx::testing::ReadBufferCommand;
  using qx::testing::WriteBufferCommand;
  const Case cases[] = {
      {0, true, {ReadBufferCommand(0x02, 0, 2), WriteBufferCommand(0x02, 0, {0x0A, 0x02})}},
      {2, true, {ReadBufferCommand(0x02, 0, 2)}},
      {2, false, {ReadBufferCommand(0x02, 0, 2), WriteBufferCommand(0x02, 0, {0x0A, 0x00})}},
      {0, false, {ReadBufferCommand(0x02, 0, 2)}},
  };
  for (const Case& c : cases) {
    fake.SetReadBufferData(0x02, {0x0A, c.method});
    EXPECT_EQ(Issued([&] { EXPECT_EQ(c.enable ? scanner.EnableAutoload() : scanner.DisableAutoload(), 0); }),
              c.want);
  }
}

}  // namespace
