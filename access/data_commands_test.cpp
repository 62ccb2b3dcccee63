// READ, SEND, OBJECT POSITION, the buffer commands and RECEIVE DIAGNOSTIC: what each adds
// to the frame, against the fake network scanner and the recording host-side processing.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/data_commands.h"
#include "access/error_texts.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "runtime/message_tables.h"
#include "runtime/result_codes.h"
#include "testing/fake_clock.h"
#include "testing/flat_interface.h"

namespace {

using qx::testing::Bytes;
using qx::testing::FakeClock;
using qx::testing::LastingClock;
using qx::testing::FlatInterfaceTest;
using qx::testing::Send;
using qx::testing::StatusBlock;
using qx::testing::Value;

using DataCommandTest = FlatInterfaceTest;

// Expected call and log texts below spell this number out, as in "RewriteScaling(2)" and "hScanner
// 2", so changing it means changing those strings too.
constexpr int h = 2;

// Matches whole lines only: the leading blanks or the "E " prefix of an error line are part of the
// text to compare.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(DataCommandTest, StatusOfASoftwareScannerCarriesTheEngineFlagsInByte6) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  struct Case {
    const char* name;
    int pgo;
    bool stitched;
    std::uint8_t in;
    std::uint8_t out;
    int result;
  };
  // Bit 6 follows the stitched flag: 0x76 and 0x36 differ only by 0x40. Gain/offset 1 starts from
  // 0x00 to show which bits get set, and gain/offset 3 starts from 0xFF to show which get cleared:
  // 0xDF lacks bit 5, and 0x9F lacks bits 5 and 6.
  const std::vector<Case> cases = {
      {"gain/offset 1, stitched", 1, true, 0x00, 0x76, 0},
      {"gain/offset 1, not stitched", 1, false, 0x00, 0x36, 0},
      {"gain/offset 3 clears bit 5, stitched", 3, true, 0xFF, 0xDF, 0},
      {"gain/offset 3, not stitched clears bit 6", 3, false, 0xFF, 0x9F, 0},
      {"an unexpected value", 2, true, 0x00, 0x00, SCAN_RESULT_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes status(38, 0);
    status[6] = c.in;
    fake.SetReadData(0x80, 0, status);
    processing.SetPixelGainOffset(c.pgo);
    processing.SetStitched(c.stitched);
    unsigned char buffer[38] = {};
    int bytes = 0;
    // For the unexpected gain/offset the read itself still succeeds: all 38 bytes are delivered
    // and byte 6 stays as the scanner sent it. Only the result tells the caller that the flags are
    // not filled in.
    EXPECT_EQ(scanRead(h, buffer, 38, 0x80, 0, &bytes), c.result);
    EXPECT_EQ(bytes, 38);
    EXPECT_EQ(buffer[6], c.out);
    EXPECT_EQ(buffer[0], 0);
  }
  // A failure of the host-side query becomes the result of the read, although the scanner answered
  // the command.
  processing.SetResult("GetPermanent", 57344);
  unsigned char buffer[38] = {};
  int bytes = 0;
  EXPECT_EQ(scanRead(h, buffer, 38, 0x80, 0, &bytes), 57344);
}

TEST_F(DataCommandTest, AReportedErrorTurnsTheStatusStateTo5) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  g_ScannerInfo[h].iReportedErrors[0] = 5004;
  // Every byte is 1, so a state byte of 5 can only come from the host side and a 1 only from the
  // scanner.
  fake.SetReadData(0x80, 0, Bytes(38, 1));
  unsigned char buffer[38] = {};
  int bytes = 0;
  EXPECT_EQ(scanRead(h, buffer, 38, 0x80, 0, &bytes), 0);
  EXPECT_EQ(buffer[0], 5);
  // A firmware scanner's status is passed on as it came.
  g_ScannerInfo[h].pCorvane = nullptr;
  // The reported error is still set here. Only the cleared pCorvane pointer differs from the first
  // read, so it is the pointer that decides whether the state is replaced.
  EXPECT_EQ(scanRead(h, buffer, 38, 0x80, 0, &bytes), 0);
  EXPECT_EQ(buffer[0], 1);
}

TEST_F(DataCommandTest, ErrorPageGetsTheReportedErrorsThatFit) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  // Two codes of the scanner table with texts.
  const auto& first = ormErrorNS::ScannerErrorTable[10];
  const auto& second = ormErrorNS::ScannerErrorTable[20];
  const std::uint32_t firstLength = static_cast<std::uint32_t>(std::strlen(first.m_szMessage)) + 1;
  g_ScannerInfo[h].iReportedErrors[0] = first.m_usId;
  g_ScannerInfo[h].iReportedErrors[1] = second.m_usId;
  // 4 count bytes, 4 bytes of code and text length, and the text use firstLength + 8. The 2 bytes
  // left over cannot hold even the 4 leading bytes of a second record.
  const std::uint32_t length = firstLength + 8 + 2;  // room for the first record only
  fake.SetReadData(0x92, 0, Bytes(length, 0));
  // The 0xEE fill differs from the zeros the scanner sends, so a byte that reads 0 afterwards was
  // really written by the read.
  std::vector<unsigned char> page(length, 0xEE);
  int bytes = 0;
  ASSERT_EQ(scanRead(h, page.data(), static_cast<int>(length), 0x92, 0, &bytes), 0);
  const std::uint32_t count = (page[0] << 24) | (page[1] << 16) | (page[2] << 8) | page[3];
  // The count leaves out its own 4 bytes: 2 for the code, 2 for the text length, then the text
  // with its terminator.
  EXPECT_EQ(count, 4 + firstLength);
  EXPECT_EQ((page[4] << 8) | page[5], first.m_usId);
  EXPECT_EQ(static_cast<std::uint32_t>((page[6] << 8) | page[7]), firstLength);
  EXPECT_STREQ(reinterpret_cast<const char*>(&page[8]), first.m_szMessage);
  EXPECT_EQ(page[8 + firstLength], 0);  // nothing of the second record
}

TEST_F(DataCommandTest, ErrorPageWithAnUnknownCodeOrAHugeCountGetsNothing) {
  MakeSoftwareScanner(h);
  g_ScannerInfo[h].iReportedErrors[0] = 0xFFFE;  // in no row
  std::vector<std::uint8_t> page(64, 0);
  // Called directly on a page in memory, so no library or connection has to be open.
  AppendReportedErrors(h, page.data(), 64);
  EXPECT_EQ(std::count(page.begin(), page.end(), 0), 64);
  EXPECT_TRUE(Contains(processing.LogLines(), "E Error code: 65534 not found in scannerErrors"));

  // A count from the scanner near 4 GiB must not wrap into a write inside the page.
  g_ScannerInfo[h].iReportedErrors[0] = ormErrorNS::ScannerErrorTable[10].m_usId;
  page.assign(64, 0);
  // The count becomes 0xFFFFFFF8. Adding the 4 count bytes gives 0xFFFFFFFC, and 4 more for a
  // record's code and length wrap to 0 in 32 bits, which would look like a record that fits into
  // 64 bytes. The code is a known one this time, so only the size check can keep the record out.
  page[0] = page[1] = page[2] = 0xFF;
  page[3] = 0xF8;
  AppendReportedErrors(h, page.data(), 64);
  EXPECT_EQ(std::count(page.begin() + 4, page.end(), 0), 60);
}

TEST_F(DataCommandTest, WriteBufferOfTheSettingsBackupRewritesByItsFirstByte) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  struct Case {
    const char* name;
    std::uint8_t first;
    int scalingResult;
    int expected;
    std::vector<std::string> calls;
  };
  // The order of the calls matters: scaling is rewritten first, and when it fails its result is
  // returned and the second rewrite is not tried. A first byte of 2 is accepted without a rewrite,
  // while 5 is refused.
  const std::vector<Case> cases = {
      {"backup", 0, 0, 0, {"RewriteScaling(2)", "RewriteCCDAndKPLateStopStart(2)"}},
      {"restore", 1, 0, 0, {"RewriteScaling(2)", "RewriteCCDAndKPLateStopStart(2)"}},
      {"restore whose scaling fails", 1, 9, 9, {"RewriteScaling(2)"}},
      {"neither", 2, 0, 0, {}},
      {"an unknown value, after the write", 5, 0, SCAN_RESULT_NOT_SUPPORTED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processing.Clear();
    processing.SetResult("RewriteScaling", c.scalingResult);
    unsigned char data[4] = {c.first, 0, 0, 0};
    const std::size_t before = CommandCount();
    EXPECT_EQ(scanWriteBuffer(h, data, 2, 0x3F, 0, 4), c.expected);
    // Holds for the refused value 5 as well: the first byte is judged only after the data has gone
    // out, so an error result here does not mean that the scanner's buffer is unchanged.
    EXPECT_EQ(CommandCount() - before, 1u);  // the write reached the firmware
    EXPECT_EQ(processing.CallsOf("Rewrite"), c.calls);
  }
}

TEST_F(DataCommandTest, WriteBufferOfTheAreaBuffersReadsTheLayoutAgain) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  unsigned char data[8] = {};
  // The failure stays set for both writes. The first returns it as its own result, and the 0 of
  // the second therefore shows that the layout was not read there.
  processing.SetResult("GetAreaLayout", 7);
  EXPECT_EQ(scanWriteBuffer(h, data, 1, 0x92, 0, 8), 7);
  EXPECT_EQ(scanWriteBuffer(h, data, 2, 0x01, 0, 8), 0);  // mode 2: no layout
  EXPECT_EQ(processing.CallsOf("GetAreaLayout").size(), 1u);
  EXPECT_TRUE(Contains(processing.LogLines(), "  ScanWriteBuffer 0x92"));
}

TEST_F(DataCommandTest, ReadBufferLogsTheLightLevelsOfASoftwareScanner) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  fake.SetReadBufferData(0x19, Bytes(16, 3));
  unsigned char data[16] = {};
  // The offset of 1 turns up at the end of the expected text as "PMB 1", and the length of 16 as
  // its third value.
  EXPECT_EQ(scanReadBuffer(h, data, 2, 0x19, 1, 16), 0);
  EXPECT_EQ(processing.CallsOf("LogLightLevelValues"),
            std::vector<std::string>{
                "LogLightLevelValues(2, 0x19, 16, 0x19, panchromatic light levels time/current, store "
                "to flash/PMB 1)"});
}

TEST_F(DataCommandTest, DeviceFailureOfABufferCommandBecomesItsLastAsc) {
  OpenLibraryAndScanner();
  fake.Queue({Send(StatusBlock(31, 0, 0x0101))});
  unsigned char data[16] = {};
  EXPECT_EQ(scanReadBuffer(h, data, 2, 0x11, 0, 16), 31);
  // The device status 31 is 0x1F, and the last ASC holds it in the HRESULT form of a Win32 error:
  // 0x80070000 + 0x1F. LogOrmError compares against exactly this value.
  EXPECT_EQ(static_cast<std::uint32_t>(scanGetLastAsc(h)), 0x8007001Fu);
}

TEST_F(DataCommandTest, ReservationKeySendIsRefusedWithoutAKey) {
  OpenLibraryAndScanner();
  unsigned char data[6] = {1, 2, 3, 4, 5, 6};
  for (unsigned short qualifier : {7, 8}) {
    const std::size_t before = CommandCount();
    EXPECT_EQ(scanSend(h, data, 6, 0x85, qualifier), SCAN_RESULT_NOT_SUPPORTED);
    // The refusal comes before the connection is used, so the scanner sees neither the command nor
    // the data.
    EXPECT_EQ(CommandCount(), before);
  }
}

TEST_F(DataCommandTest, SendCarriesAtMost65535BytesAndRefusesMoreWithNothingSent) {
  OpenLibraryAndScanner();
  Bytes data(70000);
  // i * 7 alone repeats every 256 bytes. Adding i / 256 shifts each block by one, so data[0] is 0
  // and data[256] is 1, and a block sent twice or out of place shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  struct Case {
    int length;
    int result;
  };
  for (const Case& c : {Case{65535, 0}, Case{65536, SCAN_RESULT_NOT_SUPPORTED},
                        Case{70000, SCAN_RESULT_NOT_SUPPORTED}}) {
    SCOPED_TRACE(c.length);
    const std::size_t before = CommandCount();
    EXPECT_EQ(scanSend(h, data.data(), c.length, 0x87, 0x0102), c.result);
    const auto sent = CommandsFrom(before);
    if (c.result != 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cdb[0], 0x2A);
    // Bytes 7 and 8 hold the length, here 0xFFFF. For 65536 (0x10000) both would be 0, and the
    // command would announce a length that does not match its data.
    EXPECT_EQ(sent[0].cdb[7], 0xFF);
    EXPECT_EQ(sent[0].cdb[8], 0xFF);
    EXPECT_EQ(sent[0].data, Bytes(data.begin(), data.begin() + c.length));
  }
  // The connection is still in step: the next command is answered.
  EXPECT_EQ(scanTestUnitReady(h), 0);
}

// The scanner is left as a firmware scanner, whose stop request is normally forwarded. The first
// half stops after the last buffer was read, the second half before it.
TEST_F(DataCommandTest, StopRequestWaitsForTheEngineOnlyBeforeTheLastBuffer) {
  OpenLibraryAndScanner();
  unsigned char data[2] = {};
  StoreFlag(g_ScannerInfo[h].bRetrieverRunning, 1);
  g_ScannerInfo[h].bLastBufferRead = 1;
  EXPECT_EQ(scanSend(h, data, 0, 0x80, 1), 0);
  EXPECT_TRUE(processing.CallsOf("CheckForCorvaneStopped").empty());
  // The running flag is cleared even though no wait took place.
  EXPECT_EQ(LoadFlag(g_ScannerInfo[h].bRetrieverRunning), 0);
  auto log = processing.LogLines();
  EXPECT_TRUE(Contains(log, "  Possible stop event received (scanSend 0x80, 0x01 or 0x02), hScanner 2"));
  EXPECT_TRUE(Contains(log, "  Not trying to unlock, last buffer already read"));

  // Before the last buffer the stop waits, and a failed wait is the result of a firmware
  // scanner's stop request, which then never reaches the scanner.
  g_ScannerInfo[h].bLastBufferRead = 0;
  processing.SetResult("CheckForCorvaneStopped", 57344);
  const std::size_t before = CommandCount();
  EXPECT_EQ(scanSend(h, data, 0, 0x80, 2), 57344);
  EXPECT_EQ(processing.CallsOf("CheckForCorvaneStopped").size(), 1u);
  EXPECT_EQ(CommandCount(), before);
  EXPECT_TRUE(Contains(processing.LogLines(), "  Stop effective now, forward to fw"));
}

TEST_F(DataCommandTest, ObjectPositionWaitsABoundedTimeForABusyRetriever) {
  FakeClock& clock = LastingClock();
  // Installed before the library is opened and the command runs, so that the waits pass on the
  // fake clock and the test takes no real time.
  SetAccessClock(&clock);
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  StoreFlag(g_ScannerInfo[h].bRetrieverRunning, 1);
  // Nothing clears the busy flag during the test, so the command has to give up by itself: five
  // waits of 200 ms, 1000 ms in all. It still returns 0 and clears the running flag.
  StoreFlag(g_ScannerInfo[h].bRetrieverBusy, 1);
  EXPECT_EQ(scanObjectPosition(h, 2, 0), 0);
  EXPECT_EQ(clock.SleptMs(), 5 * 200);
  const auto log = processing.LogLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), "  Waiting with passing on possible stop event, hScanner 2"), 5);
  EXPECT_TRUE(Contains(log, "  scanObjectPosition(hScanner=2), function: 2, pos: 0"));
  EXPECT_EQ(LoadFlag(g_ScannerInfo[h].bRetrieverRunning), 0);
}

TEST_F(DataCommandTest, ImageBufferTagMarksTheFirst24BytesWhenSwitchedOn) {
  std::vector<std::uint8_t> image(100, 0x77);
  // The counter is raised before it is written: 0x1FF becomes 0x200, whose low byte 0x00 lands in
  // byte 10 of the tag.
  g_ImageBuffersNo = 0x1FF;
  TagImageBuffer(image.data(), 100);
  const std::vector<std::uint8_t> tag = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0x00, 0,
                                         0xFF, 0, 0, 0, 0xFF, 0, 0, 0,    0xFF, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 24), tag);  // 0x200 % 256
  EXPECT_EQ(image[24], 0x77);
  // A buffer of exactly 24 bytes is not more than 24: it keeps its contents, yet the counter still
  // goes up to 0x201.
  std::vector<std::uint8_t> small(24, 0x77);
  TagImageBuffer(small.data(), 24);
  EXPECT_EQ(g_ImageBuffersNo, 0x201);
  EXPECT_EQ(std::count(small.begin(), small.end(), 0x77), 24);
}

// Records of the scanner table with distinct and with equal priorities.
std::vector<unsigned short> CodesByPriority(bool equal) {
  const auto& table = ormErrorNS::ScannerErrorTable;
  for (std::size_t i = 0; i < ormErrorNS::kScannerErrorTableRows; ++i) {
    for (std::size_t j = i + 1; j < ormErrorNS::kScannerErrorTableRows; ++j) {
      const int a = OrmResultKestrelNS::GetPriority(OrmResultKestrelNS::DiagnosticsErrorCode2OrmResult(table[i].m_usId));
      const int b = OrmResultKestrelNS::GetPriority(OrmResultKestrelNS::DiagnosticsErrorCode2OrmResult(table[j].m_usId));
      // Rows that share a code and codes of priority 0 are passed over, so each pair has two
      // different codes with real priorities to compare.
      if (table[i].m_usId == table[j].m_usId || a == 0 || b == 0) continue;
      // For unequal priorities the lower one comes first. The tests rely on this: index 0 is the
      // record that must move back and index 1 the one that must come first.
      if (equal ? a == b : a < b) return {table[i].m_usId, table[j].m_usId};
    }
  }
  // An empty result means the table has no such pair, so callers check the size before they index.
  return {};
}

Bytes Records(const std::vector<unsigned short>& codes) {
  // The length sits in one byte and holds for up to 3 records (192). With more it wraps, 5 records
  // giving 64, so such a list is only good for tests that go straight to the records after the 4
  // header bytes.
  Bytes out = {0, 0, 0, static_cast<std::uint8_t>(codes.size() * 64)};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    Bytes record(64, static_cast<std::uint8_t>(i));
    record[0] = static_cast<std::uint8_t>(codes[i] >> 8);
    record[1] = static_cast<std::uint8_t>(codes[i]);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

TEST_F(DataCommandTest, DiagnosticsRecordsComeHighestPriorityFirstEqualsInTheirOrder) {
  const auto rising = CodesByPriority(false);
  const auto equal = CodesByPriority(true);
  ASSERT_EQ(rising.size(), 2u);
  ASSERT_EQ(equal.size(), 2u);
  // A strict order: no record goes before itself, and of two only one goes first.
  Bytes records = Records({rising[0], rising[1], equal[0], equal[1], rising[0]});
  const std::uint8_t* r = records.data() + 4;
  EXPECT_FALSE(DiagnosticsRecordFirst(r, r));
  EXPECT_TRUE(DiagnosticsRecordFirst(r + 64, r));
  EXPECT_FALSE(DiagnosticsRecordFirst(r, r + 64));

  OpenLibraryAndScanner();
  const Bytes twoRecords = Records({rising[0], rising[1]});
  // Two exchanges are queued because the command first reads the 4 header bytes to learn the
  // length, then the header with both records, 4 + 128 = 132 bytes.
  fake.Queue({Send(StatusBlock()), Send(Bytes(twoRecords.begin(), twoRecords.begin() + 4)), Send(StatusBlock())});
  fake.Queue({Send(StatusBlock()), Send(twoRecords), Send(StatusBlock())});
  std::vector<unsigned char> buffer(200, 0xEE);
  EXPECT_EQ(scanReceiveDiagnostic(h, buffer.data(), 200), 0);
  EXPECT_EQ((buffer[4] << 8) | buffer[5], rising[1]);  // the higher priority first
  EXPECT_EQ((buffer[68] << 8) | buffer[69], rising[0]);
  EXPECT_EQ(buffer[132], 0xEE);  // nothing beyond what was read

  // With equal priorities the result must match the input order; a sort that is not stable could
  // swap the two.
  std::vector<std::uint8_t> same = Records({equal[0], equal[1]});
  SortDiagnosticsRecords(same.data() + 4, 2);
  EXPECT_EQ((same[4] << 8) | same[5], equal[0]);
  EXPECT_EQ((same[68] << 8) | same[69], equal[1]);
}

TEST_F(DataCommandTest, ReceiveDiagnosticPassesHeadersAndTestModeDataThrough) {
  OpenLibraryAndScanner();
  unsigned char header[4] = {};
  std::size_t before = CommandCount();
  // A buffer with room for the header only is served by one command, without a first read to find
  // the length. LogOrmError reads its header this way.
  EXPECT_EQ(scanReceiveDiagnostic(h, header, 4), 0);
  EXPECT_EQ(CommandCount() - before, 1u);

  // A header announcing 130 bytes (no whole records): the caller's read goes through.
  fake.Queue({Send(StatusBlock()), Send({0, 0, 0, 130}), Send(StatusBlock())});
  before = CommandCount();
  std::vector<unsigned char> buffer(50, 0);
  EXPECT_EQ(scanReceiveDiagnostic(h, buffer.data(), 50), 0);
  const auto sent = CommandsFrom(before);
  ASSERT_EQ(sent.size(), 2u);
  // 130 is not a multiple of 64, so the data is not taken for records: the second command asks for
  // the caller's 50 bytes rather than the announced length.
  EXPECT_EQ(sent[1].cdb[4], 50);
}

}  // namespace
