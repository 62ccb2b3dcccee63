/*
 * Checks the calibration command objects against a scripted scanner, mostly by comparing the exact
 * commands they issue and the codes they return. The fixture puts the objects on one scanner
 * interface, so a call runs through the object, the interface and the flat API to the fake, which
 * answers from queued replies or from standing data set per buffer, page or data type. Issued
 * captures the commands of one lambda, and Count filters those sent since a mark. Pages are
 * cached, so tests that compare commands read the page beforehand. The gain and gamma tests at the
 * end need no scanner.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/scan_api.h"
#include "calibration/toolkit/adjust.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"
#include "calibration/toolkit/color_matrix.h"
#include "calibration/toolkit/diagnostics.h"
#include "calibration/toolkit/edge_adjust.h"
#include "calibration/toolkit/gain_offset.h"
#include "calibration/toolkit/gamma_curve.h"
#include "calibration/toolkit/ghost.h"
#include "calibration/toolkit/inquiry_pages.h"
#include "calibration/toolkit/scaling.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::BufferCommand;
using qx::testing::Bytes;
using qx::testing::DataReply;
using qx::testing::ReadBufferCommand;
using qx::testing::ReadCommand;
using qx::testing::ReceiveDiagnosticCommand;
using qx::testing::Refused;
using qx::testing::SendCommand;
using qx::testing::SendDiagnosticCommand;
using qx::testing::WriteBufferCommand;
using Commands = std::vector<std::string>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Fixture with one of each command object over a shared scanner interface, plus helpers that
// describe the scanner, build a status block and count commands.
class CommandObjectsTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    // The cancel request is static state shared by the whole process, so it is cleared on both
    // sides of a test; a request left over would end the next wait at once.
    CCancel::Reset();
  }
  void TearDown() override {
    CCancel::Reset();
    CalibrationScannerTest::TearDown();
  }
  // Page 0xC1 with the no-flash edge buffer byte and the software-scanner bit.
  void DescribeScanner(std::uint8_t noFlashEdge, bool software) {
    // Byte 1 repeats the page code and byte 3 holds the length of what follows the header, as in a
    // SCSI vital product data page.
    Bytes page(255, 0);
    page[1] = 0xC1;
    page[3] = 250;
    page[115] = noFlashEdge;
    page[124] = software ? 1 : 0;
    fake.SetInquiryPage(0xC1, page);
    // Drops the cached copy, so the next access reads the page just installed. A test that
    // compares commands should trigger that read itself before it starts capturing.
    pages.Clear();
  }
  // Status block for the adjustment polls. A 1 in byte 6 keeps WaitToFinish polling, while 0 and 4
  // let it end; bytes 7 and 8 carry the error bits it turns into a result.
  static Bytes Status(std::uint8_t byte6, std::uint8_t byte7 = 0, std::uint8_t byte8 = 0) {
    Bytes s(21, 0);
    s[6] = byte6;
    s[7] = byte7;
    s[8] = byte8;
    return s;
  }
  // Counts the commands since mark whose first CDB byte, the operation code, is op. Take the mark
  // with CommandCount() just before the call under test.
  std::size_t Count(std::size_t mark, std::uint8_t op) const {
    std::size_t n = 0;
    for (const auto& c : CommandsFrom(mark)) n += c.cdb[0] == op ? 1 : 0;
    return n;
  }

  // Declaration order matters: members are built from top to bottom, and the objects below take
  // scanner, pages and diagnostics in their constructors.
  CScannerInterface scanner{handle, clock};
  CInquiryPages pages{scanner};
  CDiagnostics diagnostics{scanner};
  CAdjust adjust{scanner, pages, diagnostics};
  CColorMatrix matrix{scanner};
  CEdgeAdjust edge{scanner, pages};
  CGhost ghost{scanner};
  CScaling scaling{scanner};
};

// A table of calls, each with the full list of commands it must issue, in order. An additional,
// missing or reordered command fails the case, and so does a result other than 0.
TEST_F(CommandObjectsTest, EveryOperationIssuesItsExactCommands) {
  DescribeScanner(0, false);
  // The edge calls depend on this page. Read here, its inquiry stays out of the exact command
  // lists.
  pages.GetUInt8(0xC1, 0, 0);  // the page is read before the tables below
  fake.SetReadBufferData(0x04, Bytes(54, 0));
  fake.SetReadBufferData(0x08, Bytes(8, 0));
  fake.SetReadBufferData(0x03, Bytes(8, 0));
  fake.SetReadBufferData(0xEB, Bytes(6, 0));
  fake.SetReadBufferData(0x00, Bytes(8, 0));
  fake.SetReadData(0x85, 2, Bytes(8, 0));
  unsigned char raw[54] = {};
  // Covers both limits of a coefficient: 600 is sent as 01 FF, which is 511, and -600 as FE 00,
  // which is -512. 0x100 passes unchanged.
  short shorts[9] = {0x100, 0, 0, 0, 600, 0, 0, 0, -600};
  int a = 0, b = 0, c = 0, d = 0, v = 0;
  unsigned sensors = 0;
  bool ok = false;
  // 1.0 is 0x0100 on the wire, so the ones at bytes 0, 8 and 16 are coefficients 0, 4 and 8, the
  // diagonal of the 3 by 3 matrix.
  const Bytes unity18 = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  struct Case {
    const char* name;
    std::function<int()> call;
    Commands want;
  };
  // A matrix takes 18 bytes, so matrix 2 is read at offset 36 and a write to matrix 1 goes to
  // offset 18. The flash text of 40 characters is cut to 32. The edge values 1, -1, 256 and -32768
  // become 00 01, FF FF, 01 00 and 80 00, and 1.5 percent becomes 1500, or 05 DC.
  const Case cases[] = {
      {"AdjustAndStitch without wait", [&] { return adjust.AdjustAndStitch(CAdjust::kNoWait); },
       {SendCommand(0xFF, 0, {0, 0, 0, 3})}},
      {"Enable", [&] { return adjust.Enable(CAdjust::kNoWait); },
       {SendCommand(0xFF, 0, {0xFF, 0xFF, 0xFF, 0xFF})}},
      {"AnalogOffsetColor", [&] { return adjust.AnalogOffsetColor(CAdjust::kNoWait); },
       {SendCommand(0xFF, 0, {0, 0, 0, 0x20})}},
      {"matrix Get", [&] { return matrix.Get(2, raw); }, {ReadBufferCommand(0x04, 36, 18)}},
      {"matrix Set shorts clamped, flashed",
       [&] { return matrix.Set(1, shorts, true, "0123456789012345678901234567890123456789"); },
       {WriteBufferCommand(0x07, 18, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0, 0xFE, 0}),
        SendCommand(0xFD, 5, Text("01234567890123456789012345678901"))}},
      {"matrix Flash without text", [&] { return matrix.Flash(nullptr); }, {SendCommand(0xFD, 5)}},
      {"matrix SetUnityAll", [&] { return matrix.SetUnityAll(); },
       {WriteBufferCommand(0x07, 0, unity18), WriteBufferCommand(0x07, 18, unity18),
        WriteBufferCommand(0x07, 36, unity18)}},
      {"matrix LoadUnityAll", [&] { return matrix.LoadUnityAll(raw); },
       {ReadBufferCommand(0x04, 0, 54), SendCommand(0xFD, 0x11)}},
      {"matrix RestoreToFlash", [&] { return matrix.RestoreToFlash(); },
       {ReadBufferCommand(0x04, 0, 54), WriteBufferCommand(0x07, 0, Bytes(54, 0))}},
      {"SendDiagnostic", [&] { return diagnostics.SendDiagnostic(0x20); },
       {SendDiagnosticCommand({0, 0x20, 0, 0})}},
      {"ColdReboot", [&] { return diagnostics.ColdReboot(); }, {SendDiagnosticCommand({0, 3, 0, 0})}},
      {"ExitTest", [&] { return diagnostics.ExitTest(); }, {SendDiagnosticCommand({0, 0, 0, 1, 0})}},
      {"WarmReboot", [&] { return diagnostics.WarmReboot(); },
       {SendDiagnosticCommand({0, 0, 0, 1, 1})}},
      {"EnterMotorTest", [&] { return diagnostics.EnterMotorTest(true); },
       {SendDiagnosticCommand({0, 0x14, 0, 4, 2, 0, 0xFF, 0xFF})}},
      {"EnterLifeTest", [&] { return diagnostics.EnterLifeTest(0x0102, 0x0304, 5, 6, 7); },
       {SendDiagnosticCommand({0, 0x81, 0, 7, 7, 1, 2, 3, 4, 5, 6})}},
      {"EnterAutoGuideCurrentTest", [&] { return diagnostics.EnterAutoGuideCurrentTest(8, 9); },
       {SendDiagnosticCommand({0, 0x1F, 0, 2, 8, 9})}},
      {"EnterLampTest", [&] { return diagnostics.EnterLampTest(true); },
       {SendDiagnosticCommand({0, 0x13, 0, 3, 1, 0, 0})}},
      {"ReceiveLampTestResult", [&] { return diagnostics.ReceiveLampTestResult(ok, v); },
       {ReceiveDiagnosticCommand(4), ReceiveDiagnosticCommand(4)}},
      {"edge Set to flash", [&] { return edge.Set(1, -1, 256, -32768); },
       {WriteBufferCommand(0x08, 0, {0, 1, 0xFF, 0xFF, 1, 0, 0x80, 0})}},
      {"edge Get", [&] { return edge.Get(a, b, c, d); }, {ReadBufferCommand(0x08, 0, 8)}},
      {"ghost bool", [&] { return ghost.EnableGhostKeysOnly(true); }, {SendCommand(0x85, 5, {1})}},
      {"ghost key off", [&] { return ghost.SetKey(0x04, false); },
       {SendCommand(0x85, 1, {0, 0, 0, 4})}},
      {"ghost sensor on", [&] { return ghost.SetSensor(0x01020304, true); },
       {SendCommand(0x85, 2, {1, 2, 3, 4})}},
      {"ghost real sensors", [&] { return ghost.GetRealSensors(sensors); }, {ReadCommand(0x85, 2, 8)}},
      {"scaling X other", [&] { return scaling.GetX_ThousandsOfAPercent(v, CScaling::kOther); },
       {ReadBufferCommand(0x03, 4, 4)}},
      {"scaling X calibration", [&] { return scaling.SetX_ThousandsOfAPercent(-2, CScaling::kCalibration); },
       {WriteBufferCommand(0x03, 0, {0xFF, 0xFF, 0xFF, 0xFE})}},
      {"scaling X user", [&] { return scaling.SetX_Percent(1.5, CScaling::kUser); },
       {WriteBufferCommand(0xEB, 0, {0, 7, 0, 0, 0x05, 0xDC})}},
      {"scaling Y user get", [&] { return scaling.GetY_ThousandsOfAPercent(v, CScaling::kUser); },
       {ReadBufferCommand(0xEB, 0, 6)}},
      {"scaling Y calibration", [&] { return scaling.SetY_ThousandsOfAPercent(258, CScaling::kCalibration); },
       {WriteBufferCommand(0x00, 0, {0, 0, 1, 2})}},
      {"scaling Y per mode", [&] { return scaling.GetY_PerMode_ThousandsOfAPercent(&v, 1); },
       {ReadBufferCommand(0x00, 0, 4)}},
  };
  // The inner check covers the return code and the outer one the commands. The cases share the
  // fixture's objects and replies, so a new case that changes either can affect those after it.
  for (const Case& test : cases) {
    EXPECT_EQ(Issued([&] { EXPECT_EQ(test.call(), 0) << test.name; }), test.want) << test.name;
  }
}

TEST_F(CommandObjectsTest, TheUserScalingReadSendsItsSelectorAndTakesTheValue) {
  // The last four bytes, FF FF FC 18, are -1000 thousandths, which the percent getter returns as
  // -1.0.
  fake.SetReadBufferData(0xEB, {0, 8, 0xFF, 0xFF, 0xFC, 0x18});
  double percent = 0;
  EXPECT_EQ(scaling.GetY_Percent(percent, CScaling::kUser), 0);
  EXPECT_DOUBLE_EQ(percent, -1.0);
  // A failed read leaves the caller's value alone.
  fake.Queue(Refused());
  // A value that the getter would not produce by itself, so a write on the failure path would
  // show. The expected 0x2400 is the sense code of the refusal, which the scanner interface
  // returns in place of the check condition.
  percent = 7.0;
  EXPECT_EQ(scaling.GetX_Percent(percent, CScaling::kCalibration), 0x2400);
  EXPECT_DOUBLE_EQ(percent, 7.0);
}

// Covers both ways to be refused: a type in the enum that the operation has no case for, and
// numbers outside the enum. The percent forms must pass the same code through.
TEST_F(CommandObjectsTest, AnInvalidCorrectionTypeSendsNothing) {
  const int invalid = MapOrmTestErrorIDToOrmResult(1187);
  // If the mapping gave 0, the comparisons below could not tell a refusal from success.
  ASSERT_NE(invalid, 0);
  int v = 0;
  double p = 0;
  EXPECT_TRUE(Issued([&] {
                EXPECT_EQ(scaling.GetY_ThousandsOfAPercent(v, CScaling::kOther), invalid);
                EXPECT_EQ(scaling.SetX_ThousandsOfAPercent(1, CScaling::kOther), invalid);
                EXPECT_EQ(scaling.SetY_Percent(1.0, 3), invalid);
                EXPECT_EQ(scaling.GetX_Percent(p, -1), invalid);
              }).empty());
}

TEST_F(CommandObjectsTest, MatrixCoefficientsRoundHalfAwayFromZeroAndAreLimited) {
  // Scaled by 256: 0.004 is 1.02 and becomes 1, 0.0019 is 0.49 and becomes 0, and the negative
  // pair mirrors them. 1.999 is 511.7, which rounds to 512 and is then limited to 511 (01 FF),
  // like 2.0. Both -2.5 and -3.0 end at -512 (FE 00).
  const double values[9] = {1.0, -2.5, 0.004, 0.0019, 1.999, -0.0019, -0.004, 2.0, -3.0};
  const Bytes want = {0x01, 0x00, 0xFE, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xFF,
                      0x00, 0x00, 0xFF, 0xFF, 0x01, 0xFF, 0xFE, 0x00};
  EXPECT_EQ(Issued([&] { EXPECT_EQ(matrix.Set(0, values, false, nullptr), 0); }),
            Commands{WriteBufferCommand(0x07, 0, want)});
}

TEST_F(CommandObjectsTest, MatrixValuesAreSignedEightDotEight) {
  // FF 00 at byte 18 is -256, or -1.0, and 01 80 at byte 20 is 384, or 1.5. The short form gives
  // the raw number and the double form divides it by 256.
  Bytes all(54, 0);
  all[18] = 0xFF;  // matrix 1, coefficient 0
  all[20] = 0x01;
  all[21] = 0x80;
  fake.SetReadBufferData(0x04, all);
  short s[9] = {};
  double d[9] = {};
  EXPECT_EQ(matrix.Get(1, s), 0);
  EXPECT_EQ(s[0], -256);
  EXPECT_EQ(s[1], 0x180);
  EXPECT_EQ(matrix.Get(1, d), 0);
  EXPECT_DOUBLE_EQ(d[0], -1.0);
  EXPECT_DOUBLE_EQ(d[1], 1.5);
}

TEST_F(CommandObjectsTest, ARememberedMatrixIsRestoredAndNothingIsSentWithoutOne) {
  // Restoring a matrix that was not remembered counts as success and sends nothing, whereas the
  // edge object reports an error in the same situation.
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(matrix.Restore(0), 0); }).empty());
  Bytes all(54, 0);
  // Each byte holds its own index, so a slice taken from the wrong offset would show up in the
  // restored data.
  for (int i = 18; i < 36; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  fake.SetReadBufferData(0x04, all);
  EXPECT_EQ(matrix.Remember(1), 0);
  EXPECT_EQ(Issued([&] { EXPECT_EQ(matrix.Restore(1), 0); }),
            Commands{WriteBufferCommand(0x07, 18, Bytes(all.begin() + 18, all.begin() + 36))});
  // Remembering is kept per matrix: matrix 1 is held by now, yet matrix 2 still has nothing to
  // restore.
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(matrix.Restore(2), 0); }).empty());
  // A failed write skips the flash and gives the write's failure.
  fake.Queue(Refused(0x2C00));
  EXPECT_EQ(Issued([&] { EXPECT_EQ(matrix.SetUnity(0, true, "x"), 0x2C00); }).size(), 1u);
  EXPECT_EQ(matrix.Remember(3), -115);  // outside the three matrices
}

TEST_F(CommandObjectsTest, EdgeValuesGoToTheNoFlashBufferOnlyOnAHardwareScannerThatHasIt) {
  struct Case {
    std::uint8_t noFlash;
    bool software;
    int id;
  };
  // Buffer 0x48 needs both conditions, the no-flash byte set and no software bit. Each of the
  // other two cases breaks one of them and falls back to 0x08.
  for (const Case& c : {Case{1, false, 0x48}, Case{1, true, 0x08}, Case{0, false, 0x08}}) {
    DescribeScanner(c.noFlash, c.software);
    // DescribeScanner has just cleared the cache, so the page is read again here, outside the
    // captured commands.
    pages.GetUInt8(0xC1, 0, 0);
    EXPECT_EQ(Issued([&] { edge.SetNeutral(); }), Commands{WriteBufferCommand(c.id, 0, Bytes(8, 0))})
        << int{c.noFlash} << c.software;
  }
}

TEST_F(CommandObjectsTest, EdgeRestoreNeedsARememberAndWritesWhatWasRemembered) {
  DescribeScanner(0, false);
  pages.GetUInt8(0xC1, 0, 0);
  const int failed = MapOrmTestErrorIDToOrmResult(1035);
  ASSERT_NE(failed, 0);
  // Without a Remember the restore fails before any command is sent; the non-zero check above
  // keeps that failure distinct from success.
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(edge.Restore(), failed); }).empty());
  // Four signed big-endian 16-bit values: -2, 3, -32768 and 32767, so the sign and both ends of
  // the range are covered.
  fake.SetReadBufferData(0x08, {0xFF, 0xFE, 0, 3, 0x80, 0, 0x7F, 0xFF});
  CEdgeAdjust::EdgeAdjust got;
  EXPECT_EQ(edge.Get(got), 0);
  EXPECT_EQ(got.v[0], -2);
  EXPECT_EQ(got.v[2], -32768);
  EXPECT_EQ(got.v[3], 32767);
  EXPECT_EQ(edge.Remember(), 0);
  EXPECT_EQ(Issued([&] { EXPECT_EQ(edge.Restore(), 0); }),
            Commands{WriteBufferCommand(0x08, 0, {0xFF, 0xFE, 0, 3, 0x80, 0, 0x7F, 0xFF})});
  // Clearing is not the same as never having remembered: the next Restore succeeds and writes
  // eight zero bytes.
  edge.ClearRemembered();
  EXPECT_EQ(Issued([&] { EXPECT_EQ(edge.Restore(), 0); }),
            Commands{WriteBufferCommand(0x08, 0, Bytes(8, 0))});
}

// A diagnostic list: the header announcing `length` bytes, then records of code and text.
Bytes ErrorList(int length, const std::vector<std::pair<int, std::string>>& records) {
  // The length is announced big-endian in bytes 2 and 3 and is independent of the records, so a
  // test can announce more or less than the list holds.
  Bytes list = {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  for (const auto& [code, text] : records) {
    // A record is 64 bytes: a 2-byte big-endian code and 62 bytes of text padded with zeros. Text
    // that fills the field leaves no terminator.
    Bytes record(64, 0);
    record[0] = static_cast<std::uint8_t>(code >> 8);
    record[1] = static_cast<std::uint8_t>(code);
    for (std::size_t i = 0; i < text.size() && i < 62; ++i) record[2 + i] = static_cast<std::uint8_t>(text[i]);
    list.insert(list.end(), record.begin(), record.end());
  }
  return list;
}

TEST_F(CommandObjectsTest, TheDiagnosticListIsReadWholeAndSplitIntoRecords) {
  const std::string longText(62, 'x');
  // The 130 announced bytes are two records of 64 and 2 left over, which are too few for a third.
  // With the 4-byte header the list is 134 bytes, hence the resize and the length of the last
  // read.
  Bytes list = ErrorList(130, {{0x0102, "lamp"}, {0x0A0B, longText}});
  list.resize(134, 0);
  fake.SetDiagnostics(list);
  std::vector<CDiagnostics::Result> results;
  // The flat interface reads the header itself before a longer list.
  EXPECT_EQ(Issued([&] { results = diagnostics.ReceiveDiagnosticErrors(); }),
            (Commands{ReceiveDiagnosticCommand(4), ReceiveDiagnosticCommand(4),
                      ReceiveDiagnosticCommand(134)}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].code, 0x0102u);
  EXPECT_EQ(results[0].text, "lamp");
  EXPECT_EQ(results[0].result, scanDiagnosticsErrorCode2OrmResult(0x0102));
  EXPECT_EQ(results[1].code, 0x0A0Bu);
  // A text that fills its 62 bytes comes back with 61 characters.
  EXPECT_EQ(results[1].text, std::string(61, 'x'));
  EXPECT_EQ(CDiagnostics::CombineText(results), "lamp\n" + std::string(61, 'x') + "\n");
}

TEST_F(CommandObjectsTest, AShortDiagnosticListHasNoRecordAndIsNotReadFurther) {
  // 63 is one byte short of a record, so the read stops after the header.
  fake.SetDiagnostics({0, 0, 0, 63});
  std::vector<CDiagnostics::Result> results;
  EXPECT_EQ(Issued([&] { results = diagnostics.ReceiveDiagnosticErrors(); }),
            Commands{ReceiveDiagnosticCommand(4)});
  EXPECT_TRUE(results.empty());
  // A header claiming more than the command can carry reads at most that much.
  fake.SetDiagnostics({0, 0, 0xFF, 0xFF});
  // The announced 65535 plus the header would be 65539, more than a 16-bit length can hold, so the
  // request stays at 0xFFFF. Just the last command is compared, as header reads come before it.
  EXPECT_EQ(Issued([&] { diagnostics.ReceiveDiagnosticErrors(); }).back(),
            ReceiveDiagnosticCommand(0xFFFF));
}

TEST_F(CommandObjectsTest, AutoGuideResultTakesItsBytesAndFlags) {
  // Byte 4 is 0x50, with bits 4 and 6 set and bit 5 clear, which gives the three flags; the seven
  // values follow from byte 5.
  fake.SetDiagnostics({0, 0, 0, 8, 0x50, 1, 2, 3, 4, 5, 6, 7});
  CDiagnostics::AutoGuideCurrentTestResult r;
  EXPECT_EQ(diagnostics.ReceiveAutoGuideCurrentTestResult(r), 0);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.value[i], i + 1);
  EXPECT_TRUE(r.flag4);
  EXPECT_FALSE(r.flag5);
  EXPECT_TRUE(r.flag6);
}

TEST_F(CommandObjectsTest, AdjustWaitPollsAtLeastFiveTimesAndUntilTheScannerIsDone) {
  DescribeScanner(0, false);
  struct Case {
    std::vector<std::uint8_t> byte6;  // one per poll; the last repeats
    std::size_t polls;
  };
  // A scanner that is done at once is still polled five times, and so is one that is done on the
  // second poll. In the middle case seven busy answers push the count to eight.
  const Case cases[] = {{{0}, 5}, {{1, 1, 1, 1, 1, 1, 1, 0}, 8}, {{1, 0}, 5}};
  for (const Case& c : cases) {
    // The SEND of the adjustment code comes first.
    fake.Queue({qx::testing::Send(qx::testing::StatusBlock()), qx::testing::Receive(4),
                qx::testing::Send(qx::testing::StatusBlock())});
    // All statuses but the last are queued for one poll each. The last becomes the standing data,
    // which answers the remaining polls however many there are.
    for (std::size_t i = 0; i + 1 < c.byte6.size(); ++i) fake.Queue(DataReply(Status(c.byte6[i])));
    fake.SetReadData(0x80, 0, Status(c.byte6.back()));
    const std::int64_t before = clock.SleptMs();
    const std::size_t mark = CommandCount();
    EXPECT_EQ(adjust.OnlyAdjust(CAdjust::kWaitForEnd), 0);
    EXPECT_EQ(Count(mark, 0x28), c.polls);
    // The wait sleeps 500 ms once and 1000 ms per poll: 5500 ms for five polls, 8500 ms for eight.
    EXPECT_EQ(clock.SleptMs() - before, 500 + 1000 * static_cast<std::int64_t>(c.polls));
    EXPECT_EQ(Count(mark, 0x1C), 1u);  // the error list header after the wait
  }
}

TEST_F(CommandObjectsTest, AdjustWaitEndsOnAFailureACancelOrItsLimit) {
  DescribeScanner(0, false);
  // The page that tells a software scanner is read first, so the scripted replies go to
  // the status reads and none waits for the transport's time-out.
  pages.GetUInt8(0xC1, 0, 0);
  // One busy poll, then a refusal: the wait ends with the refusal's own sense code and does not go
  // on to its minimum of five polls.
  fake.Queue(DataReply(Status(1)));
  fake.Queue(Refused(0x4400));
  EXPECT_EQ(adjust.WaitToFinish(), 0x4400);

  fake.SetReadData(0x80, 0, Status(1));
  CCancel::RequestCancel();
  const std::size_t mark = CommandCount();
  EXPECT_EQ(adjust.WaitToFinish(), MapOrmTestErrorIDToOrmResult(120));
  // A pending cancel also overrides the minimum: one status read goes out before the wait gives
  // up.
  EXPECT_EQ(Count(mark, 0x28), 1u);
  // Needed before the next part, which has to run into the time limit and not into the cancel.
  CCancel::Reset();

  const std::int64_t start = clock.NowMs();
  // The standing status still says busy, so the limit is what ends this wait. It may overrun by up
  // to 2000 ms, since time passes in whole poll steps.
  EXPECT_EQ(adjust.WaitToFinish(), MapOrmTestErrorIDToOrmResult(1185));
  EXPECT_GE(clock.NowMs() - start, CAdjust::kWaitLimitMs);
  EXPECT_LE(clock.NowMs() - start, CAdjust::kWaitLimitMs + 2000);
}

TEST_F(CommandObjectsTest, AdjustErrorsComeFromTheStatusWhenTheScannerListsErrors) {
  DescribeScanner(0, false);
  struct Case {
    std::uint8_t byte6, byte7, byte8;
    bool listed;
    int want;
  };
  // The first three rows turn error bits into codes. The others give 0: byte 6 is 4, the scanner
  // lists no error, or no error bit is set. So error bits count here only together with a listed
  // error.
  const Case cases[] = {{0, 0x0C, 0, true, 0x91F4}, {0, 0x03, 0x05, true, 0x9123},
                        {0, 0x01, 0, true, 0x91F1}, {4, 0x01, 0, true, 0},
                        {0, 0x01, 0, false, 0},     {0, 0, 0, true, 0}};
  for (const Case& c : cases) {
    // Both replies are set anew in each round, because standing data from the previous case would
    // otherwise still answer.
    fake.SetReadData(0x80, 0, Status(c.byte6, c.byte7, c.byte8));
    fake.SetDiagnostics(c.listed ? ErrorList(64, {{1, "e"}}) : ErrorList(0, {}));
    EXPECT_EQ(adjust.WaitToFinish(), c.want) << int{c.byte6} << ' ' << int{c.byte7};
  }
}

// A poll that loses the connection ends the wait with the connection's own code: the
// error list and the status read over a new connection (or the last good poll's bytes)
// say nothing about this adjustment, and were taken for a sheet to clean.
TEST_F(CommandObjectsTest, AdjustWaitThatLosesTheConnectionEndsWithTheConnectionsCode) {
  DescribeScanner(0, false);
  pages.GetUInt8(0xC1, 0, 0);
  struct Case {
    const char* name;
    qx::testing::FakeReply lost;
  };
  const Case cases[] = {{"closed before its status", {qx::testing::Close()}},
                        {"closed after its status", {qx::testing::Send(qx::testing::StatusBlock()), qx::testing::Close()}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last good poll says the adjustment is done with a white-background error bit
    // set, and the scanner lists an error after the connection is back.
    fake.Queue(DataReply(Status(0, 0, 0x01)));
    // Although the first status says done, at least five polls are made, so the second one meets
    // the closed connection.
    fake.Queue(c.lost);
    fake.SetReadData(0x80, 0, Status(0, 0, 0x01));
    fake.SetDiagnostics(ErrorList(64, {{1, "e"}}));
    const std::size_t mark = CommandCount();
    // The connection's code must win over the error bit, which both the last good poll and the
    // standing status would supply.
    EXPECT_EQ(adjust.WaitToFinish(), SCAN_RESULT_NOT_REACHABLE);
    EXPECT_EQ(Count(mark, 0x1C), 0u);  // no error list read after the loss
  }
}

TEST_F(CommandObjectsTest, ASoftwareScannerDoesNotWaitForAnAdjustment) {
  DescribeScanner(0, true);
  // The page has to be read here for the empty command list below to hold, as WaitToFinish
  // consults it to recognise a software scanner.
  pages.GetUInt8(0xC1, 0, 0);
  EXPECT_TRUE(Issued([&] { EXPECT_EQ(adjust.WaitToFinish(), 0); }).empty());
}

TEST(GainOffsetTest, NegativeValuesLeaveTheirChannelsAlone) {
  CGainOffset values(2);
  ASSERT_EQ(values.Count(), 2);
  // The first argument goes to red, green and blue and the second to mono. A negative one leaves
  // its channels at the initial 0, so the gain reaches mono alone and the offset the colours
  // alone.
  values.Set_Gain(-1, 50);
  values.Set_Offset(7, -1);
  for (int camera = 0; camera < 2; ++camera) {
    for (auto g : {CGainOffset::kRed, CGainOffset::kGreen, CGainOffset::kBlue}) {
      EXPECT_EQ(values.At(camera, g, CGainOffset::kOddGain), 0);
      EXPECT_EQ(values.At(camera, g, CGainOffset::kEvenGain), 0);
      EXPECT_EQ(values.At(camera, g, CGainOffset::kOddOffset), 7);
      EXPECT_EQ(values.At(camera, g, CGainOffset::kEvenOffset), 7);
    }
    EXPECT_EQ(values.At(camera, CGainOffset::kMono, CGainOffset::kOddGain), 50);
    EXPECT_EQ(values.At(camera, CGainOffset::kMono, CGainOffset::kEvenGain), 50);
    EXPECT_EQ(values.At(camera, CGainOffset::kMono, CGainOffset::kOddOffset), 0);
  }
  // The values 2, 3, 6 and 7 of a group are carried, never set.
  for (int i : {2, 3, 6, 7}) EXPECT_EQ(values.Data()[i], 0);

  CGainOffset copy(1);
  // Marks a carried value to show that Copy leaves it alone: the 9 survives although the source
  // holds 0 there. The two objects also differ in size, one camera against two.
  copy.Data()[2] = 9;
  copy.Copy(&values);
  EXPECT_EQ(copy.At(0, CGainOffset::kMono, CGainOffset::kEvenGain), 50);
  EXPECT_EQ(copy.At(0, CGainOffset::kBlue, CGainOffset::kOddOffset), 7);
  EXPECT_EQ(copy.Data()[2], 9);
  // With no cameras there is no data, so Data() is null and setting a gain must do nothing.
  CGainOffset none(0);
  none.Set_Gain(1, 1);
  EXPECT_EQ(none.Data(), nullptr);
}

TEST(GammaCurveTest, IdentityLimitsAndTheBrightnessContrastForm) {
  CGammaCurve curve(256);
  unsigned char gamma[256], bc[256];
  curve.GetGammaCurve(gamma);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(gamma[i], i);

  // Gamma is limited to the range 0.1 to 9.0, so 20 is stored as 9.0 and the table follows (i /
  // 255) to the power 1/9, times 255.
  curve.SetGamma(20);
  EXPECT_DOUBLE_EQ(curve.GetGamma(), 9.0);
  for (int i : {0, 1, 64, 200, 255}) {
    EXPECT_DOUBLE_EQ(curve.Data()[i], std::pow(i / 255.0, 1.0 / 9.0) * 255.0) << i;
  }
  curve.GetGammaCurve(gamma);
  // With brightness and contrast both 0 this form must equal the plain gamma curve byte for byte.
  curve.GetBCCurve(bc, 0, 0);
  EXPECT_EQ(std::vector<unsigned char>(gamma, gamma + 256), std::vector<unsigned char>(bc, bc + 256));

  curve.SetGamma(0.01);
  EXPECT_DOUBLE_EQ(curve.GetGamma(), 0.1);
  curve.SetGamma(1.000001);
  curve.GetBCCurve(bc, 10, 20);  // (i - 20) * 255 / 215 + 10 + 0.5, limited
  EXPECT_EQ(bc[0], 0);
  // For i = 100: 80 * 255 / 215 is 94.9, plus 10.5 gives 105.4, cut to 105. Entry 0 comes out
  // negative and entry 255 above 289, so they show the two limits.
  EXPECT_EQ(bc[100], static_cast<int>((100 - 20) * 255.0 / 215 + 10.5));
  EXPECT_EQ(bc[255], 255);

  // 512 entries of the linear table reach 255.5: the byte form stays at 255.
  CGammaCurve wide(512);
  std::vector<unsigned char> out(512);
  wide.GetGammaCurve(out.data());
  EXPECT_EQ(out[511], 255);
  // The 512 entries rise by one half each, so entry 2 is 1.
  EXPECT_EQ(out[2], 1);
}

}  // namespace
