// The command entry points against the transport and the fake network scanner: what
// reaches the scanner byte for byte, what a closed library answers, the routing of a
// software scanner's commands to the host-side processing, and the trace frame.

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/scanner_table.h"
#include "access/trace.h"
#include "testing/flat_interface.h"

namespace {

using qx::testing::Bytes;
using qx::testing::FlatInterfaceTest;
using qx::testing::Send;
using qx::testing::StatusBlock;
using qx::testing::TraceTexts;

using CommandTest = FlatInterfaceTest;

// A legal handle. The expected call texts and the last-ASC line below spell it out as 2, so they
// change with it.
constexpr int h = 2;

// Runs without OpenLibraryAndScanner, so g_pScanner is null. The handle is legal, which keeps the
// handle checks from answering first and hiding the code each entry point gives for a missing
// scanner object.
TEST_F(CommandTest, AClosedLibraryAnswersWithoutReachingAScanner) {
  unsigned char buffer[64] = {};
  int bytes = 0;
  unsigned short code = 0;
  int line = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
    // The two missing-scanner codes are not interchangeable: entry points that refuse an illegal
    // handle themselves answer SCAN_RESULT_NOT_REACHABLE, while TestUnitReady, for example, passes
    // the handle on and answers SCAN_RESULT_NOT_SUPPORTED.
    int expected;
  };
  // SpeedTest expects its own failure code because scanSpeedTest starts from it and overwrites it
  // only with a transport result.
  const std::vector<Case> cases = {
      {"TestUnitReady", [&] { return scanTestUnitReady(h); }, SCAN_RESULT_NOT_SUPPORTED},
      {"Inquiry", [&] { return scanInquiry(h, buffer, 36); }, SCAN_RESULT_NOT_SUPPORTED},
      {"InquiryPage", [&] { return scanInquiryPage(h, buffer, 36, 0xC1); }, SCAN_RESULT_NOT_REACHABLE},
      {"Scan", [&] { return scanScan(h, buffer, 1); }, SCAN_RESULT_NOT_REACHABLE},
      {"SetWindow", [&] { return scanSetWindow(h, buffer, 8); }, SCAN_RESULT_NOT_REACHABLE},
      {"GetBufferStatus", [&] { return scanGetBufferStatus(h, buffer, 8); }, SCAN_RESULT_NOT_SUPPORTED},
      {"Read", [&] { return scanRead(h, buffer, 8, 0, 0, &bytes); }, SCAN_RESULT_NOT_REACHABLE},
      {"Send", [&] { return scanSend(h, buffer, 8, 0x87, 0); }, SCAN_RESULT_NOT_REACHABLE},
      {"ObjectPosition", [&] { return scanObjectPosition(h, 1, 0); }, SCAN_RESULT_NOT_SUPPORTED},
      {"ReadBuffer", [&] { return scanReadBuffer(h, buffer, 2, 0x11, 0, 8); }, SCAN_RESULT_NOT_REACHABLE},
      {"WriteBuffer", [&] { return scanWriteBuffer(h, buffer, 2, 0x11, 0, 8); }, SCAN_RESULT_NOT_REACHABLE},
      {"ReceiveDiagnostic", [&] { return scanReceiveDiagnostic(h, buffer, 4); }, SCAN_RESULT_NOT_SUPPORTED},
      {"SendDiagnostic", [&] { return scanSendDiagnostic(h, buffer, 4); }, SCAN_RESULT_NOT_SUPPORTED},
      {"GetLastAsc", [&] { return scanGetLastAsc(h); }, SCAN_RESULT_NOT_SUPPORTED},
      {"GetError", [&] { return scanGetError(&code); }, SCAN_RESULT_NOT_SUPPORTED},
      {"GetLineLength", [&] { return scanGetLineLength(buffer, 8, &line, 0); }, SCAN_RESULT_NOT_SUPPORTED},
      {"UseSafeUSBTransfer", [&] { return scanUseSafeUSBTransfer(h, 1); }, SCAN_RESULT_NOT_SUPPORTED},
      {"SupportStatus", [&] { return scanSupportStatus("x"); }, 1},
      {"SetScsiParameters", [&] { return scanSetScsiParameters(1); }, 0},
      {"SpeedTest", [&] { return scanSpeedTest(h); }, SCAN_RESULT_SPEED_TEST_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(CommandCount(), 0u);
}

// Tries handles below and above the legal range. These entry points use the handle as an index
// into g_ScannerInfo or pass it on, so the check has to come before that.
TEST_F(CommandTest, IllegalHandlesAreRefusedBeforeTheTable) {
  OpenLibraryAndScanner();
  unsigned char buffer[16] = {};
  int bytes = 0;
  for (int bad : {-1, 100, 1000}) {
    SCOPED_TRACE(bad);
    // The frame's unit check sees the bad handle before the handle check does, so it must not
    // report a conflict for it.
    EXPECT_EQ(scanScan(bad, buffer, 1), SCAN_RESULT_ILLEGAL_HANDLE);
    EXPECT_EQ(scanRead(bad, buffer, 8, 0, 0, &bytes), SCAN_RESULT_ILLEGAL_HANDLE);
    EXPECT_EQ(scanSend(bad, buffer, 8, 0x87, 0), SCAN_RESULT_ILLEGAL_HANDLE);
    EXPECT_EQ(scanReadBuffer(bad, buffer, 2, 0x11, 0, 8), SCAN_RESULT_ILLEGAL_HANDLE);
    EXPECT_EQ(scanSetWindow(bad, buffer, 8), SCAN_RESULT_ILLEGAL_HANDLE);
  }
  // A negative length is refused before the cast to 32 unsigned bits, where -1 would become a
  // request for 4294967295 bytes.
  EXPECT_EQ(scanRead(h, buffer, -1, 0, 0, &bytes), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(scanSend(h, buffer, -1, 0x87, 0), SCAN_RESULT_NOT_SUPPORTED);
}

// Uses a scanner without an engine, so commands skip the emulation and go to the transport. Each
// case compares the command block the fake received.
TEST_F(CommandTest, FirmwareScannerCommandsReachTheScannerByteForByte) {
  OpenLibraryAndScanner();
  fake.SetInquiry(Bytes(36, 0x41));
  fake.SetReadData(0x8B, 2, Bytes(32, 0x42));
  // ReadBuffer below asks for 32 bytes from offset 0x10, which ends at byte 48 and so stays inside
  // these 64.
  fake.SetReadBufferData(0x11, Bytes(64, 0x43));
  std::array<unsigned char, 256> buffer{};
  int bytes = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
    // The expected start of the command block, with the high byte first in wider fields: Send's
    // qualifier 0x0102 stands as 1, 2, and ObjectPosition's 0x0203 as 0, 2, 3.
    std::vector<std::uint8_t> cdb;
  };
  // SCAN goes on to ask the network scanner for its line size, which the fake does not
  // know: only its command block is checked.
  const std::vector<Case> cases = {
      {"TestUnitReady", [&] { return scanTestUnitReady(h); }, {0x00, 0, 0, 0, 0, 0}},
      {"Inquiry", [&] { return scanInquiry(h, buffer.data(), 36); }, {0x12, 0, 0, 0, 36, 0}},
      {"InquiryPage", [&] { return scanInquiryPage(h, buffer.data(), 94, 0xC1); },
       {0x12, 1, 0xC1, 0, 94, 0}},
      {"Scan", [&] { return scanScan(h, buffer.data(), 2); }, {0x1B, 0, 0, 0, 2, 0}},
      {"SetWindow", [&] { return scanSetWindow(h, buffer.data(), 0x48); },
       {0x24, 0, 0, 0, 0, 0, 0, 0, 0x48, 0}},
      {"GetBufferStatus", [&] { return scanGetBufferStatus(h, buffer.data(), 12); },
       {0x34, 0, 0, 0, 0, 0, 0, 0, 12, 0}},
      {"Read", [&] { return scanRead(h, buffer.data(), 32, 0x8B, 2, &bytes); },
       {0x28, 0, 0x8B, 0, 0, 2, 0, 0, 32, 0}},
      {"Send", [&] { return scanSend(h, buffer.data(), 10, 0x87, 0x0102); },
       {0x2A, 0, 0x87, 0, 1, 2, 0, 0, 10, 0}},
      {"ObjectPosition", [&] { return scanObjectPosition(h, 1, 0x0203); }, {0x31, 1, 0, 2, 3, 0}},
      {"ReadBuffer", [&] { return scanReadBuffer(h, buffer.data(), 2, 0x11, 0x10, 32); },
       {0x3C, 2, 0x11, 0, 0, 0x10, 0, 0, 32, 0}},
      {"WriteBuffer", [&] { return scanWriteBuffer(h, buffer.data(), 2, 0x11, 0x10, 32); },
       {0x3B, 2, 0x11, 0, 0, 0x10, 0, 0, 32, 0}},
      {"ReceiveDiagnostic", [&] { return scanReceiveDiagnostic(h, buffer.data(), 4); },
       {0x1C, 0, 0, 0, 4, 0}},
      {"SendDiagnostic", [&] { return scanSendDiagnostic(h, buffer.data(), 6); },
       {0x1D, 0, 0, 0, 6, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks where this case's commands begin, so that those sent by earlier cases are left out.
    const std::size_t before = CommandCount();
    const int result = c.call();
    if (std::string(c.name) != "Scan") {
      EXPECT_EQ(result, 0);
    }
    const auto sent = CommandsFrom(before);
    // Stops here when nothing arrived, because the next line reads sent[0].
    ASSERT_FALSE(sent.empty());
    // Compares the first command alone, and as many bytes as the case lists; a case may send
    // further commands after it, as Scan does.
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0].cdb.begin(), sent[0].cdb.begin() + c.cdb.size()), c.cdb);
  }
  EXPECT_EQ(bytes, 32);
  EXPECT_TRUE(processing.CallsOf("Corvane_").empty());
}

// The record now holds an engine, so the emulation decides. The firmware sees a command only where
// the emulation lets it through or, for inquiry pages, ahead of it.
TEST_F(CommandTest, SoftwareScannerCommandsGoToTheHostSideProcessing) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  unsigned char buffer[256] = {};
  struct Case {
    const char* name;
    std::function<void()> script;
    std::function<int()> call;
    int expected;
    // The processing calls in exact order, arguments included; a length of 0x48 shows up as 72.
    std::vector<std::string> calls;
    // How many commands the fake scanner must receive: 1 for an inquiry page or a READ let
    // through, 0 where the emulation answers or fails.
    std::size_t firmwareCommands;
  };
  const std::vector<Case> cases = {
      {"scan", [] {}, [&] { return scanScan(h, buffer, 1); }, 0,
       {"CheckForCorvaneStopped(2)", "CheckForStatusReady(2, scanScan)", "Corvane_scanScan(2, 1)"}, 0},
      {"scan while the engine does not stop",
       [&] { processing.SetResult("CheckForCorvaneStopped", 57344); },
       [&] { return scanScan(h, buffer, 1); }, 57344, {"CheckForCorvaneStopped(2)"}, 0},
      {"scan while the scanner is not ready",
       [&] { processing.SetResult("CheckForStatusReady", 2); }, [&] { return scanScan(h, buffer, 1); }, 2,
       {"CheckForCorvaneStopped(2)", "CheckForStatusReady(2, scanScan)"}, 0},
      {"set window", [] {}, [&] { return scanSetWindow(h, buffer, 0x48); }, 0,
       {"CheckForCorvaneStopped(2)", "Corvane_scanSetWindow(2, 72)"}, 0},
      {"inquiry page: the emulation's result even when the firmware read fails",
       [&] { processing.SetResult("Corvane_scanInquiryPage", 0); },
       [&] { return scanInquiryPage(h, buffer, 200, 0xC5); }, 0,
       {"Corvane_scanInquiryPage(2, 200, 0xC5)"}, 1},
      {"inquiry page: the emulation's failure replaces the firmware's success",
       [&] { processing.SetResult("Corvane_scanInquiryPage", SCAN_RESULT_NOT_SUPPORTED); },
       [&] { return scanInquiryPage(h, buffer, 94, 0xC1); }, SCAN_RESULT_NOT_SUPPORTED,
       {"Corvane_scanInquiryPage(2, 94, 0xC1)"}, 1},
      {"reserve unit", [] {}, [&] { return scanReserveUnit(h); }, 0, {"INTERNAL_scanReserveUnit(2, 1)"}, 0},
      {"read answered by the emulation", [&] { processing.SetForward(false); },
       [&] {
         int bytes = 0;
         return scanRead(h, buffer, 64, 0, 0, &bytes);
       },
       0, {"Corvane_scanRead(2, 64, 0x00, 0, lock yes)"}, 0},
      {"read let through to the firmware",
       [&] {
         // A READ reaches the fake only when the emulation returns 0 and leaves forward set, so
         // the fake needs data for exactly this type and qualifier.
         processing.SetForward(true);
         fake.SetReadData(0x8B, 2, Bytes(16, 1));
       },
       [&] {
         int bytes = 0;
         return scanRead(h, buffer, 16, 0x8B, 2, &bytes);
       },
       0, {"Corvane_scanRead(2, 16, 0x8B, 2, lock yes)"}, 1},
      {"read that the emulation fails", [&] { processing.SetResult("Corvane_scanRead", 57344); },
       [&] {
         int bytes = 0;
         return scanRead(h, buffer, 16, 0x8B, 2, &bytes);
       },
       57344, {"Corvane_scanRead(2, 16, 0x8B, 2, lock yes)"}, 0},
      {"write buffer answered by the emulation", [&] { processing.SetForward(false); },
       [&] { return scanWriteBuffer(h, buffer, 2, 0x11, 0, 8); }, 0,
       {"Corvane_scanWriteBuffer(2, 2, 0x11, 0, 8)"}, 0},
      {"read buffer answered by the emulation", [&] { processing.SetForward(false); },
       [&] { return scanReadBuffer(h, buffer, 2, 0x11, 0, 8); }, 0,
       {"Corvane_scanReadBuffer(2, 2, 0x11, 0, 8)"}, 0},
      {"send answered by the emulation", [&] { processing.SetForward(false); },
       [&] { return scanSend(h, buffer, 8, 0x87, 0); }, 0, {"Corvane_scanSend(2, 8, 0x87, 0)"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processing.Clear();
    // Results set by one case's script, such as the 57344 of the stop wait, must not reach the
    // next case, so they go back to 0 here.
    for (const char* name : {"CheckForCorvaneStopped", "CheckForStatusReady", "Corvane_scanInquiryPage",
                             "Corvane_scanRead"}) {
      processing.SetResult(name, 0);
    }
    processing.SetForward(true);
    // Runs after the defaults, or they would overwrite what the script sets.
    c.script();
    const std::size_t before = CommandCount();
    EXPECT_EQ(c.call(), c.expected);
    std::vector<std::string> calls;
    for (const std::string& call : processing.Calls()) {
      if (call.rfind("Get", 0) != 0) calls.push_back(call);  // engine queries of a read
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(CommandCount() - before, c.firmwareCommands);
  }
}

TEST_F(CommandTest, NestedEntryPointsIndentTheirTraceOneLevelFurther) {
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  OpenLibraryAndScanner();
  // The depth after opening is the baseline. scanSpeedTest writes no return line, so finding the
  // same depth afterwards shows that it lowers the level itself.
  const int depth = g_iIndentLevel.load();
  EXPECT_EQ(scanSpeedTest(h), 0);
  EXPECT_EQ(g_iIndentLevel.load(), depth);
  const auto texts = TraceTexts(Log());
  // Gives the position of the first match, or texts.size() when the line is missing. The checks
  // below use that value to mean absent.
  auto index = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  const auto entry = index("Entering scanSpeedTest() ");
  const auto reserve = index("-Entering scanReserveUnit() ");
  const auto reserved = index("--Return value from scanReserveUnit()   : 0");
  const auto release = index("-Entering scanReleaseUnit() ");
  const auto released = index("--Return value from scanReleaseUnit()   : 0");
  // A chain of strict comparisons ending below texts.size() proves both the order and that each of
  // the five lines is there.
  EXPECT_LT(entry, reserve);
  EXPECT_LT(reserve, reserved);
  EXPECT_LT(reserved, release);
  EXPECT_LT(release, released);
  EXPECT_LT(released, static_cast<std::ptrdiff_t>(texts.size()));
  // Entry lines stand at the depth before the entry, return lines at the depth inside it;
  // the release reports pending errors one level further in.
  EXPECT_NE(index("--Entering LogOrmError() "), static_cast<std::ptrdiff_t>(texts.size()));
  EXPECT_EQ(index("Return value from scanSpeedTest()   : 0"), static_cast<std::ptrdiff_t>(texts.size()));
  EXPECT_NE(index("API called: scanSpeedTest"), static_cast<std::ptrdiff_t>(texts.size()));
}

TEST_F(CommandTest, SpeedTestReleasesTheUnitOnlyAfterAReservation) {
  OpenLibraryAndScanner();
  // With the reservation refused, neither the test nor the release may run, and the preset failure
  // code comes back.
  processing.SetResult("INTERNAL_scanReserveUnit", SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(scanSpeedTest(h), SCAN_RESULT_SPEED_TEST_FAILED);
  EXPECT_TRUE(processing.CallsOf("INTERNAL_scanReleaseUnit").empty());
  processing.SetResult("INTERNAL_scanReserveUnit", 0);
  EXPECT_EQ(scanSpeedTest(h), 0);
  // The three arguments are the handle, the false that scanReleaseUnit passes, and
  // g_dwMyProcessId, which is 0 here.
  EXPECT_EQ(processing.CallsOf("INTERNAL_scanReleaseUnit"),
            std::vector<std::string>{"INTERNAL_scanReleaseUnit(2, 0, 0)"});
}

TEST_F(CommandTest, CheckConditionsAreWrittenWithTheLastAsc) {
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  OpenLibraryAndScanner();
  unsigned char buffer[8] = {};
  // The answer is queued before the call so that the scan receives it. Its ASC 0x2400 is 9216 in
  // decimal, the form the log line uses.
  fake.Queue({Send(StatusBlock(2, 5, 0x2400))});
  EXPECT_EQ(scanScan(h, buffer, 1), SCAN_RESULT_CHECK_CONDITION);
  EXPECT_EQ(scanGetLastAsc(h), 0x2400);
  const auto texts = TraceTexts(Log());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "scanScan() returned SCSI_STATUS_CHECK_CONDITION; scanGetLastAsc(hScanner = 2): 9216"),
            texts.end());
}

}  // namespace
