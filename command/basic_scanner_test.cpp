// The scanner command object over the real flat interface and the fake network scanner:
// each primitive's command block and data, the lazy opening, the result mapping, the READ
// retry, the diagnostics list, the reservation, the attributes and the messages.

#include "command/basic_scanner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/library.h"
#include "access/scanner_table.h"
#include "access/transport/linux_scanner.h"
#include "command/demo_scanner.h"
#include "command/flat_open_calls.h"
#include "command/set_window_parms.h"
#include "runtime/byte_order.h"
#include "runtime/result_codes.h"
#include "testing/flat_interface.h"
#include "testing/network_scanner_setup.h"

namespace {

using nsTAVI::CBasicScanner;
using nsTAVI::DiagnosticsErrorList;
using qx::testing::Bytes;
using qx::testing::FakeReply;
using qx::testing::PatternBytes;
using qx::testing::Send;
using qx::testing::StatusBlock;

// ---- The access library's handle opening, which it does not export yet -------------------------
// Opens the transport's handle as the library's own opening will, and counts the calls.
std::atomic<int> g_opens{0};
std::atomic<int> g_closes{0};
// While this is not 0, each opening is still counted but ends with this result and never reaches
// the transport. Tests use it to play a scanner that cannot be opened.
std::atomic<int> g_openResult{0};
std::atomic<int> g_closeResult{0};
// Starts at -1 because 0 is a real handle, the simulated scanner's; a test can so tell "asked with
// handle 0" from "never asked".
std::atomic<int> g_lastHostHandle{-1};

// Counts the call and answers the scripted result, else opens (or closes) the handle in the
// transport and counts it open as the library's table does.
int ChangeHandle(int h, bool open) {
  // Counted before the scripted result is looked at, so refused attempts show up in the totals
  // too. The failed-open test relies on this when it expects 8.
  ++(open ? g_opens : g_closes);
  if (const int scripted = (open ? g_openResult : g_closeResult).load(); scripted != 0) return scripted;
  // Held over the transport call and the count change below, so that nobody else who takes this
  // lock sees the handle changed but not yet counted.
  CKestrelLock lock;
  if (g_pScanner == nullptr) return SCAN_RESULT_NOT_SUPPORTED;
  const int result = open ? g_pScanner->scanOpenScanner(h) : g_pScanner->scanCloseScanner(h);
  // Only a successful call moves the count: with one open, a close that fails leaves it at 1, and
  // one that succeeds brings it to 0.
  if (result == 0) g_n[h] += open ? 1 : -1;
  return result;
}
int OpenHandle(int h) { return ChangeHandle(h, true); }
int CloseHandle(int h) { return ChangeHandle(h, false); }

// Answers 0 when there is no transport, else what the transport reports for the handle.
int HardwareType(int h) {
  CKestrelLock lock;
  return g_pScanner != nullptr ? g_pScanner->getHardWareType(h) : 0;
}

// Fills both the address and the name slot of the table below. The text carries the handle, for
// example "host-2" for handle 2, so a test sees which handle was passed on; snprintf cuts it to
// `size` and terminates it.
int HostText(int h, char* text, unsigned char size) {
  g_lastHostHandle = h;
  if (size > 0) std::snprintf(text, size, "host-%d", h);
  return 0;
}

// The fixture installs this table by its address, so it needs static storage that outlives every
// test object, including the destructors that still close through it.
constexpr nsTAVI::FlatOpenCalls kOpenCalls{OpenHandle, CloseHandle, HardwareType, HostText, HostText};

// The network transport, refusing the next READs as a library reserved by another process
// would.
std::atomic<int> g_reservedReads{0};

// Sits between the library and the real transport and overrides READ alone; opening, closing and
// the other commands run as in LinuxScanner.
class ReservedLibraryScanner : public LinuxScanner {
 public:
  int scanRead(int h, std::uint8_t* buffer, std::uint32_t length, std::uint8_t type,
               std::uint16_t qualifier, std::uint32_t* count) override {
    if (g_reservedReads.load() > 0) {
      // Each refusal uses up one of the scripted number and returns before the base class is
      // called. No READ block reaches the fake scanner then, and `*count` is not written here, so
      // a count of 0 after a refusal has to come from the layers above.
      --g_reservedReads;
      return SCAN_RESULT_LIB_RESERVED;
    }
    return LinuxScanner::scanRead(h, buffer, length, type, qualifier, count);
  }
};

OrmLowLevelScannerInterface* MakeReservedLibraryScanner() { return new ReservedLibraryScanner; }

// Cuts a received block to the length its command really has, so that a 6-byte and a 10-byte
// command can both be compared whole. `size` must not exceed the stored block.
Bytes Cdb(const qx::testing::ReceivedCommand& command, std::size_t size) {
  return Bytes(command.cdb.begin(), command.cdb.begin() + static_cast<std::ptrdiff_t>(size));
}

// Standard inquiry data: byte 4 = 0x1F announces the vendor pages.
Bytes StandardInquiry(bool vendorPages) {
  // The last field ends exactly at the block's end: the 4 bytes of the revision start at 32, and
  // 32 + 4 = 36. Both texts are copied without a terminator, as fixed-width fields.
  Bytes b(36, 0);
  b[4] = vendorPages ? 0x1F : 0x00;
  std::memcpy(&b[8], "VENDORID", 8);
  std::memcpy(&b[32], "1.23", 4);
  return b;
}

// A page list naming only the fixed-resolution page, and that page with 100, 200, 400 dpi.
Bytes PageList() { return {0, 0x00, 0, 2, 0x00, 0xC3}; }
Bytes FixedResolutionPage() {
  // The page has 4 header bytes and the 20 that byte 3 announces. The three entries start at 12,
  // 16 and 20 with 4 bytes each.
  Bytes p(24, 0);
  p[1] = 0xC3;
  p[3] = 20;
  p[7] = 3;  // count, big-endian at 4
  const int dpi[] = {100, 200, 400};
  for (int i = 0; i < 3; ++i) {
    // Each entry is a 4-byte big-endian number whose upper half stays 0, hence the + 2. For the
    // last entry that is 12 + 8 + 2 = 22, which fills bytes 22 and 23, the end of the page.
    QX::PutBe16(&p[12 + 4 * i + 2], static_cast<std::uint16_t>(dpi[i]));
  }
  return p;
}

// A diagnostics answer: the header, then one 64-byte record per (code, own text).
Bytes Diagnostics(std::uint16_t w0, std::uint16_t w1,
                  const std::vector<std::pair<std::uint16_t, std::string>>& records) {
  // The header words are taken as given and not worked out from `records`, so a test can announce
  // a length that does not fit, such as 65 with no record at all.
  Bytes b(4);
  QX::PutBe16(&b[0], w0);
  QX::PutBe16(&b[2], w1);
  for (const auto& [code, text] : records) {
    Bytes record(64, 0);
    QX::PutBe16(&record[0], code);
    // The text starts behind the 2-byte code and may fill the other 62 bytes. A text of 62 or more
    // characters then leaves no terminating zero, so a reader must also stop at the end of the
    // record.
    std::memcpy(&record[2], text.data(), std::min<std::size_t>(text.size(), 62));
    b.insert(b.end(), record.begin(), record.end());
  }
  return b;
}

// Runs every test over the real flat interface, with the handle opening replaced by the counting
// functions above and the transport by the one that can refuse READs. The globals outlive a test,
// so SetUp resets them before anything is opened. `from` marks where a test's own commands begin
// in the fake scanner's log; Open sets it and Sent reads from it.
class BasicScannerTest : public qx::testing::FlatInterfaceTest {
 protected:
  void SetUp() override {
    FlatInterfaceTest::SetUp();
    g_opens = 0;
    g_closes = 0;
    g_openResult = 0;
    g_closeResult = 0;
    g_reservedReads = 0;
    g_lastHostHandle = -1;
    // The opening table, the transport factory and the inquiry answer are all in place before
    // scanOpenLib, so the library starts up with them.
    nsTAVI::SetFlatOpenCalls(&kOpenCalls);
    SetLowLevelScannerFactory(MakeReservedLibraryScanner);
    fake.SetInquiry(StandardInquiry(false));
    ASSERT_EQ(scanOpenLib(), 0);
  }
  void TearDown() override {
    // Taken out again so that no later test finds this table still installed.
    nsTAVI::SetFlatOpenCalls(nullptr);
    FlatInterfaceTest::TearDown();
  }

  // Opens the object; the commands sent from here on are the test's own.
  void Open(CBasicScanner& scanner) {
    // A failed ASSERT leaves only this helper, not the test that called it: the test goes on with
    // the scanner closed and `from` unchanged.
    ASSERT_EQ(scanner.PreCommandCheck(), 0);
    from = CommandCount();
  }
  std::vector<qx::testing::ReceivedCommand> Sent() const { return CommandsFrom(from); }

  std::size_t from = 0;
};

// ---- Primitives ----------------------------------------------------------------------------------

TEST_F(BasicScannerTest, EachPrimitiveIsOneCommandByteForByte) {
  // One table row per primitive, all on one opened object. Each row compares the first block byte
  // for byte, the data the scanner received, the number of blocks and the bytes that came back to
  // the caller.
  CBasicScanner scanner(kHandle, "network", true);
  Open(scanner);
  fake.SetReadData(0x8B, 2, PatternBytes(32, 9));
  fake.SetReadData(0xFF, 2, Bytes{0, 10, 0, 20});  // the line size SCAN asks for afterwards
  const Bytes buffer11 = PatternBytes(64, 3);
  fake.SetReadBufferData(0x11, buffer11);
  nsTAVI::CSetWindowParms window(nsTAVI::CSetWindowParms::kFullSize);
  const std::uint8_t* formatted = window.GetWindowBuffer();
  // The SetWindow row passes 83 as the length and compares the received data with this whole copy,
  // so it holds only while the full-size block is 83 bytes long.
  Bytes block(formatted, formatted + window.BlockSize());
  const Bytes sendData = PatternBytes(10, 5);
  const Bytes bufferData = PatternBytes(32, 7);
  const Bytes diagnostic = PatternBytes(6, 11);
  // Shared by all rows, whose lambdas capture it by reference. It is cleared before each row so
  // that no row passes on bytes left by an earlier one.
  std::array<std::uint8_t, 256> in{};
  int count = -1;
  struct Case {
    const char* name;
    std::function<int()> call;
    Bytes cdb;
    Bytes dataOut;          // what the scanner must receive
    std::size_t commands;   // blocks the call sends in all
    Bytes dataIn = {};      // what the caller's buffer must receive
  };
  // Multi-byte arguments have different bytes so that a wrong order shows: qualifier 0x0102 must
  // appear as 1, 2 in SEND, and count 0x0203 as 0, 2, 3 in OBJECT POSITION. READ BUFFER asks for
  // 32 bytes from offset 0x10, so it must deliver bytes 0x10 to 0x2F of the stored buffer.
  const std::vector<Case> cases = {
      {"Inquiry", [&] { return scanner.Inquiry(in.data(), 36); }, {0x12, 0, 0, 0, 36, 0}, {}, 1,
       StandardInquiry(false)},
      {"InquiryPage", [&] { return scanner.InquiryPage(in.data(), 94, 0xC1); },
       {0x12, 1, 0xC1, 0, 94, 0}, {}, 1},
      {"SetWindow", [&] { return scanner.SetWindow(block.data(), 83); },
       {0x24, 0, 0, 0, 0, 0, 0, 0, 83, 0}, block, 1},
      // SCAN sends one zero window id; the transport then reads the line size itself.
      {"Scan", [&] { return scanner.Scan(); }, {0x1B, 0, 0, 0, 1, 0}, {0}, 2},
      {"Read", [&] { return scanner.Read(in.data(), 32, 0x8B, 2, count, true); },
       {0x28, 0, 0x8B, 0, 0, 2, 0, 0, 32, 0}, {}, 1, PatternBytes(32, 9)},
      {"Send", [&] { return scanner.Send(const_cast<std::uint8_t*>(sendData.data()), 10, 0x87, 0x0102); },
       {0x2A, 0, 0x87, 0, 1, 2, 0, 0, 10, 0}, sendData, 1},
      {"ReadBuffer", [&] { return scanner.ReadBuffer(in.data(), 2, 0x11, 0x10, 32); },
       {0x3C, 2, 0x11, 0, 0, 0x10, 0, 0, 32, 0}, {}, 1,
       Bytes(buffer11.begin() + 0x10, buffer11.begin() + 0x30)},
      {"WriteBuffer", [&] { return scanner.WriteBuffer(bufferData.data(), 2, 0x11, 0x10, 32); },
       {0x3B, 2, 0x11, 0, 0, 0x10, 0, 0, 32, 0}, bufferData, 1},
      // The access library reads the scanner's error records after every OBJECT POSITION.
      {"ObjectPosition", [&] { return scanner.ObjectPosition(2, 0x0203); }, {0x31, 2, 0, 2, 3, 0}, {}, 2},
      {"ReceiveDiagnostics", [&] { return scanner.ReceiveDiagnostics(in.data(), 4); },
       {0x1C, 0, 0, 0, 4, 0}, {}, 1},
      {"SendDiagnostics",
       [&] { return scanner.SendDiagnostics(const_cast<std::uint8_t*>(diagnostic.data()), 6); },
       {0x1D, 0, 0, 0, 6, 0}, diagnostic, 1},
      {"GetBufferStatus", [&] { return scanner.GetBufferStatus(in.data(), 12); },
       {0x34, 0, 0, 0, 0, 0, 0, 0, 12, 0}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moved on for every row, so that Sent returns this row's blocks alone.
    from = CommandCount();
    in.fill(0);
    EXPECT_EQ(c.call(), 0);
    // Compares as many bytes as the row expects. A row without `dataIn` compares two empty lists
    // and so says nothing about the buffer.
    EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(c.dataIn.size())), c.dataIn);
    const auto sent = Sent();
    // Must stop the test when the number differs, since sent[0] is read next. Blocks after the
    // first, which the library sends by itself, are only counted.
    ASSERT_EQ(sent.size(), c.commands);
    EXPECT_EQ(Cdb(sent[0], c.cdb.size()), c.cdb);
    EXPECT_EQ(sent[0].data, c.dataOut);
  }
  // Set by the Read row alone; no other call is given `count`.
  EXPECT_EQ(count, 32);
  EXPECT_EQ(g_opens.load(), 1);
}

// No Open here: the READ itself opens the scanner first and must still deliver all 60 bytes and
// the count.
TEST_F(BasicScannerTest, ReadDeliversTheScannersBytesAndItsCount) {
  CBasicScanner scanner(kHandle, "network", false);
  fake.SetReadData(0x80, 0, PatternBytes(60, 2));
  std::array<std::uint8_t, 60> status{};
  int count = 0;
  EXPECT_EQ(scanner.Read(status.data(), 60, 0x80, 0, count, true), 0);
  EXPECT_EQ(count, 60);
  EXPECT_EQ(Bytes(status.begin(), status.end()), PatternBytes(60, 2));
}

// ---- Lazy opening --------------------------------------------------------------------------------

// Without a table of its own the object opens and closes through the access library's real
// opening: status wait, vendor pages, then its own attribute reading; the last close frees
// the handle.
TEST_F(BasicScannerTest, TheAccessLibrarysOwnOpeningOpensAndClosesAFirmwareScanner) {
  // Removes the table SetUp installed. The counting functions are then out of the path, which is
  // why g_opens is still 0 at the end although the scanner was opened.
  nsTAVI::SetFlatOpenCalls(nullptr);
  Bytes status(39, 0);
  status[0] = 0x01;  // initialised
  status[38] = 1;    // not in boot mode
  fake.SetReadData(0x80, 0, status);
  // Every page from 0xC0 to 0xC7 gets a 255-byte answer with its own page code in byte 1, so the
  // library's opening finds each vendor page it asks for in this range.
  for (int page = 0xC0; page <= 0xC7; ++page) {
    Bytes bytes(255, 0);
    bytes[1] = static_cast<std::uint8_t>(page);
    fake.SetInquiryPage(static_cast<std::uint8_t>(page), bytes);
  }
  {
    CBasicScanner scanner(kHandle, "network", false);
    ASSERT_EQ(scanner.PreCommandCheck(), 0);
    EXPECT_EQ(g_n[kHandle], 1);
    const auto sent = CommandsFrom(0);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& c) {
      return c.cdb[0] == 0x28 && c.cdb[2] == 0x80;  // the status wait's read
    }));
    EXPECT_EQ(sent.back().cdb[0], 0x12);  // the object's own inquiry comes last
    // Closed by hand inside the block, so that the result and the handle's count can be checked
    // while the object still exists.
    EXPECT_EQ(scanner.CloseScanner(), 0);
    EXPECT_EQ(g_n[kHandle], 0);
  }
  EXPECT_EQ(g_opens.load(), 0);
}


TEST_F(BasicScannerTest, FirstCommandOpensOnceAndReadsTheAttributes) {
  // Byte 4 announces vendor pages, so full attribute reading goes on to the page list and then to
  // the one page it names.
  fake.SetInquiry(StandardInquiry(true));
  fake.SetInquiryPage(0x00, PageList());
  fake.SetInquiryPage(0xC3, FixedResolutionPage());
  const std::size_t before = CommandCount();
  CBasicScanner scanner(kHandle, "network", true);
  EXPECT_EQ(CommandCount(), before);  // nothing at construction
  EXPECT_EQ(g_opens.load(), 0);

  std::array<std::uint8_t, 4> diag{};
  EXPECT_EQ(scanner.ReceiveDiagnostics(diag.data(), 4), 0);
  // The second call must add one block and nothing else: the scanner is open and its attributes
  // are known.
  EXPECT_EQ(scanner.ReceiveDiagnostics(diag.data(), 4), 0);
  EXPECT_EQ(g_opens.load(), 1);
  EXPECT_TRUE(scanner.IsOpened());

  // After the transport's own open: the inquiry, the page list, the listed page, then the
  // two commands.
  const auto sent = CommandsFrom(before);
  // Guards the end() - 5 below, which would point before the first element if fewer blocks had
  // been sent.
  ASSERT_GE(sent.size(), 5u);
  const auto tail = std::vector<qx::testing::ReceivedCommand>(sent.end() - 5, sent.end());
  EXPECT_EQ(Cdb(tail[0], 6), (Bytes{0x12, 0, 0, 0, 255, 0}));
  EXPECT_EQ(Cdb(tail[1], 6), (Bytes{0x12, 1, 0x00, 0, 255, 0}));
  EXPECT_EQ(Cdb(tail[2], 6), (Bytes{0x12, 1, 0xC3, 0, 255, 0}));
  EXPECT_EQ(tail[3].cdb[0], 0x1C);
  EXPECT_EQ(tail[4].cdb[0], 0x1C);

  EXPECT_EQ(scanner.GetResolutions(), (std::vector<int>{100, 200, 400}));
  std::string vendor;
  EXPECT_TRUE(scanner.GetAttrValue("ormScannerProp_saVendorId", vendor));
  EXPECT_EQ(vendor, "VENDORID");
  // This value comes from the transport's hardware type by way of the opening table, not from an
  // inquiry page.
  EXPECT_EQ(scanner.GetNumericalAttribute(0x02), 4);  // the network connection
  EXPECT_EQ(scanner.GetNumericalAttribute(0x01), kHandle);
  EXPECT_EQ(scanner.GetHardwareType(), 4);
}

// With `fullAttributes` false the object does not ask for the page list (page 0x00), although the
// inquiry announces vendor pages. The last three blocks must be the standard inquiry, page 0xC0
// and page 0xC1.
TEST_F(BasicScannerTest, BasicReadingAsksForTheRevisionAndAutoConfigurationPagesOnly) {
  fake.SetInquiry(StandardInquiry(true));
  fake.SetInquiryPage(0xC0, Bytes{0, 0xC0, 0, 4, 0, 0, 0, 0});
  const std::size_t before = CommandCount();
  CBasicScanner scanner(kHandle, "network", false);
  ASSERT_EQ(scanner.PreCommandCheck(), 0);
  const auto sent = CommandsFrom(before);
  ASSERT_GE(sent.size(), 3u);
  // Three bytes are enough here: the command, the bit that asks for a page instead of the standard
  // data, and the page code.
  EXPECT_EQ(Cdb(sent[sent.size() - 3], 3), (Bytes{0x12, 0, 0}));
  EXPECT_EQ(Cdb(sent[sent.size() - 2], 3), (Bytes{0x12, 1, 0xC0}));
  EXPECT_EQ(Cdb(sent[sent.size() - 1], 3), (Bytes{0x12, 1, 0xC1}));
}

TEST_F(BasicScannerTest, FailedOpenSendsNothingAndIsTriedAgain) {
  // Stays in force for every opening until it is set back to 0 further down.
  g_openResult = SCAN_RESULT_NOT_REACHABLE;
  CBasicScanner scanner(kHandle, "network", true);
  const std::size_t before = CommandCount();
  std::array<std::uint8_t, 8> page{};
  const int expected = scanAscAscq2OrmResult(SCAN_RESULT_NOT_REACHABLE);
  // Without this, a mapping that gave 0 would let the comparison below pass for a command that
  // reported success.
  ASSERT_NE(expected, 0);
  EXPECT_EQ(ormErrorNS::GetOrmResultFacility(expected), 51u);
  EXPECT_EQ(scanner.InquiryPage(page.data(), 8, 0xC1), expected);
  EXPECT_FALSE(scanner.IsOpened());
  EXPECT_EQ(CommandCount(), before);
  // The attribute getters answer nothing; the numerical one 0 without a throw.
  int value = 0;
  std::string text;
  nsTAVI::AttributeIdType id = 0;
  EXPECT_FALSE(scanner.GetAttrValue(0x01, value));
  EXPECT_FALSE(scanner.GetAttrValue("ormScannerProp_saVendorId", text));
  EXPECT_FALSE(scanner.GetAttributeId("ormScannerProp_naScannerHandle", id));
  EXPECT_EQ(scanner.IterateNumericalAttributeNames(nullptr), nullptr);
  // The failed check returns 0 before the attribute is looked up. On an open scanner an unknown id
  // throws instead.
  EXPECT_EQ(scanner.GetNumericalAttribute(0x01), 0);
  EXPECT_EQ(scanner.GetHardwareType(), 0);
  g_openResult = 0;
  EXPECT_EQ(scanner.InquiryPage(page.data(), 8, 0xC1), 0);
  // Each call tries again, since a failed open is not remembered. Seven calls are refused (the
  // page inquiry, the five attribute getters and the hardware type) and the eighth opens.
  EXPECT_EQ(g_opens.load(), 8);
}

// Opening succeeds but the attribute reading behind it fails. The handle must then be given back,
// or the object would count as closed while the library still held it open.
TEST_F(BasicScannerTest, FailedAttributeReadClosesAgainAndTheNextCommandReopens) {
  fake.SetInquiry(StandardInquiry(true));
  fake.SetInquiryPage(0x00, PageList());  // names page 0xC3, which the scanner does not answer yet
  CBasicScanner scanner(kHandle, "network", true);
  std::array<std::uint8_t, 4> diag{};
  const std::size_t before = CommandCount();
  EXPECT_EQ(scanner.ReceiveDiagnostics(diag.data(), 4), scanAscAscq2OrmResult(0x2400));
  EXPECT_FALSE(scanner.IsOpened());
  EXPECT_EQ(g_opens.load(), 1);
  EXPECT_EQ(g_closes.load(), 1);
  // The command itself must not have been sent: the caller gets the failure of the attribute
  // reading, not an answer to its own RECEIVE DIAGNOSTIC.
  for (const auto& command : CommandsFrom(before)) EXPECT_NE(command.cdb[0], 0x1C);

  // Once the page is there, the next command opens again and reads the attributes from the start,
  // which brings the count of openings to 2.
  fake.SetInquiryPage(0xC3, FixedResolutionPage());
  EXPECT_EQ(scanner.ReceiveDiagnostics(diag.data(), 4), 0);
  EXPECT_EQ(g_opens.load(), 2);
  EXPECT_TRUE(scanner.IsOpened());
  EXPECT_EQ(scanner.GetResolutions(), (std::vector<int>{100, 200, 400}));
}

TEST_F(BasicScannerTest, CloseThatFailsLeavesTheScannerOpen) {
  CBasicScanner scanner(kHandle, "network", true);
  Open(scanner);
  g_closeResult = SCAN_RESULT_ILLEGAL_HANDLE;
  EXPECT_EQ(scanner.CloseScanner(), scanAscAscq2OrmResult(SCAN_RESULT_ILLEGAL_HANDLE));
  // The open flag follows the library: as long as the close is refused, the next command uses the
  // existing opening, and g_opens stays at 1.
  EXPECT_TRUE(scanner.IsOpened());
  std::array<std::uint8_t, 4> diag{};
  EXPECT_EQ(scanner.ReceiveDiagnostics(diag.data(), 4), 0);
  EXPECT_EQ(g_opens.load(), 1);
  g_closeResult = 0;
  EXPECT_EQ(scanner.CloseScanner(), 0);
  EXPECT_FALSE(scanner.IsOpened());
}

TEST_F(BasicScannerTest, APageThatNeedsAMissingAttributeThrowsAndLeavesTheScannerClosed) {
  fake.SetInquiry(StandardInquiry(true));
  fake.SetInquiryPage(0x00, Bytes{0, 0x00, 0, 2, 0x00, 0xC8});  // the display page alone
  // 4 header bytes and the 36 announced in byte 3.
  Bytes display(40, 0);
  display[1] = 0xC8;
  display[3] = 36;
  fake.SetInquiryPage(0xC8, display);
  CBasicScanner scanner(kHandle, "network", true);
  std::array<std::uint8_t, 4> diag{};
  try {
    scanner.ReceiveDiagnostics(diag.data(), 4);
    ADD_FAILURE() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Bad attribute ID");
  }
  EXPECT_FALSE(scanner.IsOpened());
  EXPECT_EQ(g_closes.load(), 1);
}

// ---- Result mapping ------------------------------------------------------------------------------

TEST_F(BasicScannerTest, ResultsAreMappedByTheirSense) {
  CBasicScanner scanner(kHandle, "network", true);
  Open(scanner);
  struct Case {
    const char* name;
    Bytes status;
    int expected;
  };
  // The first two bad rows share the status 2 and differ in the sense: without one the result is
  // the command layer's own code, with low byte 0x38 = 56 and 0x3B = 59 above it. The last row has
  // sense key 0 but a sense code, and that code still decides. The casts are needed because these
  // literals do not fit an int, and a braced initialiser refuses the narrowing.
  const std::vector<Case> cases = {
      {"good", StatusBlock(), 0},
      {"check condition without sense", StatusBlock(2, 0, 0), static_cast<int>(0x843B0038)},
      {"check condition with a sense", StatusBlock(2, 5, 0x2602), scanAscAscq2OrmResult(0x2602)},
      {"end of medium", StatusBlock(2, 0, 0x3B09), scanAscAscq2OrmResult(0x3B09)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The queued status answers the OBJECT POSITION block, so each row decides the outcome of
    // exactly this command.
    fake.Queue(FakeReply{Send(c.status)});
    EXPECT_EQ(scanner.ObjectPosition(1, 0), c.expected);
  }
  // A sense maps to the scanner's own rows.
  EXPECT_EQ(ormErrorNS::GetOrmResultFacility(scanAscAscq2OrmResult(0x2602)), 100u);
  // A library code that the mapping knows becomes a code of facility 51; one it does not
  // know is returned as it is.
  EXPECT_EQ(scanner.GetOrmResult(SCAN_RESULT_NOT_REACHABLE),
            scanAscAscq2OrmResult(SCAN_RESULT_NOT_REACHABLE));
  EXPECT_EQ(scanner.GetOrmResult(0x12345), 0x12345);
  // Only CHECK CONDITION is replaced by the recorded sense; every other return value passes
  // through unchanged.
  EXPECT_EQ(scanner.CheckCondition(SCAN_RESULT_NOT_REACHABLE), SCAN_RESULT_NOT_REACHABLE);
  int a = -1;
  int b = -1;
  EXPECT_EQ(scanner.GetScsiInfo(a, b), scanAscAscq2OrmResult(SCAN_RESULT_NOT_SUPPORTED));
}

// Each row makes a new object and refuses its first READs. Refused once with retry: the scanner is
// closed and opened again, and the second try reaches it, giving 2 openings, 1 close and 1 READ.
// Refused twice: the same closing and reopening, but the second refusal is final and no READ
// arrives. Without retry nothing is closed.
TEST_F(BasicScannerTest, ReadRefusedForAReservedLibraryIsRetriedOnceOnAReopenedScanner) {
  fake.SetReadData(0x8B, 2, PatternBytes(16, 4));
  struct Case {
    const char* name;
    int refusals;
    bool retry;
    int expected;
    int opens;
    int closes;
    int reads;  // READ blocks that reached the scanner
  };
  const int reserved = scanAscAscq2OrmResult(SCAN_RESULT_LIB_RESERVED);
  ASSERT_NE(reserved, 0);
  const std::vector<Case> cases = {
      {"refused once, retried", 1, true, 0, 2, 1, 1},
      {"refused twice", 2, true, reserved, 2, 1, 0},
      {"refused once, no retry", 1, false, reserved, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBasicScanner scanner(kHandle, "network", true);
    Open(scanner);
    // Counters still hold the earlier rows' openings and the closes of their destructors. They
    // restart at 1 and 0 because Open has just opened this row's object.
    g_opens = 1;
    g_closes = 0;
    g_reservedReads = c.refusals;
    std::array<std::uint8_t, 16> in{};
    int count = -1;
    EXPECT_EQ(scanner.Read(in.data(), 16, 0x8B, 2, count, c.retry), c.expected);
    EXPECT_EQ(g_opens.load(), c.opens);
    EXPECT_EQ(g_closes.load(), c.closes);
    int reads = 0;
    for (const auto& command : Sent()) reads += command.cdb[0] == 0x28 ? 1 : 0;
    EXPECT_EQ(reads, c.reads);
    // A refused READ must report 0 bytes and not leave the caller's -1 standing.
    EXPECT_EQ(count, c.expected == 0 ? 16 : 0);
    g_reservedReads = 0;
  }
}

// ---- Diagnostics list ----------------------------------------------------------------------------

// The text of a record: the access library's text of its code (cut at its colon when
// asked), else the record's own.
std::string RecordText(int code, const std::string& own, bool fromColon) {
  // Asks the library for the text here as well, so the expected value follows whatever the library
  // holds for the code. The record's own text is returned before the colon is considered: "Motor:
  // own" stays whole even when a cut is asked for.
  char text[1024] = {};
  if (scanGetDiagnosticsErrorMessage(code, text, sizeof text) != 0) return own.substr(0, 62);
  const std::string message = text;
  const auto colon = message.find(':');
  // The colon itself is kept: a library text "A: b" becomes ": b", and one without a colon is
  // returned whole.
  return fromColon && colon != std::string::npos ? message.substr(colon) : message;
}

TEST_F(BasicScannerTest, DiagnosticsListReadsTheHeaderThenEveryRecord) {
  const std::string longText(70, 'x');  // longer than its 62-byte field
  const Bytes header{0x1C, 0, 0, 0, 4, 0};
  // For more than the header the access library reads the header once more itself.
  const Bytes records{0x1C, 0, 0, 0, 132, 0};
  struct Case {
    const char* name;
    Bytes answer;
    bool fromColon;
    int expected;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<Bytes> cdbs;  // the RECEIVE DIAGNOSTIC blocks sent
  };
  // Two records announce 2 * 64 = 128 bytes, so the second read asks for 4 + 128 = 132. A header
  // that is refused, either for its first word or for a length such as 65, ends the exchange after
  // the first block, and so does one that announces no records.
  const std::vector<Case> cases = {
      {"no records", Diagnostics(0, 0, {}), false, 0, {}, {header}},
      {"a length that is no record multiple", Diagnostics(0, 65, {}), false,
       static_cast<int>(0x843B0044), {}, {header}},
      {"a first word", Diagnostics(1, 64, {{3039, ""}}), false, static_cast<int>(0x843B0044), {},
       {header}},
      {"two records", Diagnostics(0, 128, {{3039, "Lamp: dark"}, {0x7ABC, longText}}), false, 0,
       {{3039, RecordText(3039, "Lamp: dark", false)}, {0x7ABC, std::string(62, 'x')}},
       {header, header, records}},
      {"cut at the colon", Diagnostics(0, 128, {{3039, "Lamp: dark"}, {0x7ABC, "Motor: own"}}), true, 0,
       {{3039, RecordText(3039, "Lamp: dark", true)}, {0x7ABC, "Motor: own"}}, {header, header, records}},
  };
  CBasicScanner scanner(kHandle, "network", true);
  Open(scanner);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetDiagnostics(c.answer);
    DiagnosticsErrorList errors;
    // An entry left from before must be gone after every row, including those where the header is
    // refused.
    errors.push_back(std::make_unique<nsTAVI::CDiagnosticsError>("stale", 1));
    from = CommandCount();
    EXPECT_EQ(scanner.ReceiveDiagnostics(errors, c.fromColon), c.expected);
    // Sizes are asserted first because the loop indexes both lists.
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i]->GetErrorCode(), c.errors[i].first);
      EXPECT_EQ(errors[i]->GetMessage(), c.errors[i].second);
    }
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.cdbs.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(Cdb(sent[i], 6), c.cdbs[i]);
  }
}

TEST_F(BasicScannerTest, DiagnosticsListKeepsAFailureOfTheHeaderRead) {
  CBasicScanner scanner(kHandle, "network", true);
  Open(scanner);
  // The sense arrives on the header read. The caller must get that mapped sense and not the code
  // for a malformed header, and the list must be empty even so.
  fake.Queue(FakeReply{Send(StatusBlock(2, 5, 0x2400))});
  DiagnosticsErrorList errors;
  errors.push_back(std::make_unique<nsTAVI::CDiagnosticsError>("stale", 1));
  EXPECT_EQ(scanner.ReceiveDiagnostics(errors, false), scanAscAscq2OrmResult(0x2400));
  EXPECT_TRUE(errors.empty());
}

// ---- Reservation ---------------------------------------------------------------------------------

// The access library carries out RESERVE and RELEASE UNIT through its unit reservation.
TEST_F(BasicScannerTest, ReservationIsMadeOnceAndReleasedBeforeTheObjectCloses) {
  {
    // The object lives in its own block so that its destructor runs before the release and the
    // close are counted below. The second ReserveUnit returns 0 from the flag alone, without a
    // further library call.
    CBasicScanner scanner(kHandle, "network", true);
    EXPECT_EQ(scanner.ReserveUnit(), 0);
    EXPECT_EQ(scanner.ReserveUnit(), 0);
    EXPECT_TRUE(scanner.IsUnitReserved());
    EXPECT_EQ(processing.CallsOf("INTERNAL_scanReserveUnit").size(), 1u);
    EXPECT_TRUE(processing.CallsOf("INTERNAL_scanReleaseUnit").empty());
  }
  EXPECT_EQ(processing.CallsOf("INTERNAL_scanReleaseUnit").size(), 1u);
  EXPECT_EQ(g_closes.load(), 1);
}

TEST_F(BasicScannerTest, RefusedReservationLeavesTheFlag) {
  CBasicScanner scanner(kHandle, "network", true);
  Open(scanner);
  processing.SetResult("INTERNAL_scanReserveUnit", SCAN_RESULT_RESERVATION_CONFLICT);
  // Follows the rule of GetOrmResult: the mapped code when the mapping knows the conflict, else
  // the library's code as it is.
  EXPECT_EQ(scanner.ReserveUnit(), scanAscAscq2OrmResult(SCAN_RESULT_RESERVATION_CONFLICT) != 0
                                       ? scanAscAscq2OrmResult(SCAN_RESULT_RESERVATION_CONFLICT)
                                       : SCAN_RESULT_RESERVATION_CONFLICT);
  EXPECT_FALSE(scanner.IsUnitReserved());
  EXPECT_EQ(scanner.ReleaseUnit(), 0);  // nothing held: nothing released
  EXPECT_TRUE(processing.CallsOf("INTERNAL_scanReleaseUnit").empty());
}

// ---- Attributes ----------------------------------------------------------------------------------

TEST_F(BasicScannerTest, AttributesAreReadThroughTheObject) {
  // Not opened beforehand: the first getter opens the scanner and reads the attributes.
  CBasicScanner scanner(kHandle, "network", true);
  int value = 0;
  EXPECT_TRUE(scanner.GetAttrValue("ormScannerProp_naScannerHandle", value));
  EXPECT_EQ(value, kHandle);
  EXPECT_TRUE(scanner.GetAttrValue(0x00, value));
  EXPECT_EQ(value, 1);  // a real scanner
  nsTAVI::AttributeIdType id = 0;
  EXPECT_TRUE(scanner.GetAttributeId("ormScannerProp_naIsRealScanner", id));
  EXPECT_EQ(id, 0x00);
  std::vector<std::string> names;
  // Each returned name is the key to the next step, so the walk needs the pointer that was handed
  // out to be still valid. The list keeps copies, and no attribute is replaced during the walk.
  for (const char* n = scanner.IterateNumericalAttributeNames(nullptr); n != nullptr;
       n = scanner.IterateNumericalAttributeNames(n)) {
    names.emplace_back(n);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "ormScannerProp_naMinSharpenSoften"), names.end());
  try {
    // The plain inquiry announces no vendor pages, so nothing has stored this attribute yet. The
    // setter below supplies it, and the same getter then returns 83.
    scanner.GetNumericalAttribute(0x1E);
    ADD_FAILURE() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "Bad attribute ID");
  }
  // Setting sends nothing.
  const std::size_t before = CommandCount();
  scanner.SetNumericalAttribute(0x1E, 83, "ormScannerProp_naSetWindowLength", 0, 0);
  // The length decides and not the terminator: 4 of the 10 characters are stored, replacing the
  // vendor text under this id.
  scanner.SetStringAttribute(0x92, "ABCDEFGHIJ", 4, "ormScannerProp_saVendorId", 0, 0);
  EXPECT_EQ(CommandCount(), before);
  EXPECT_EQ(scanner.GetNumericalAttribute(0x1E), 83);
  std::string vendor;
  EXPECT_TRUE(scanner.GetAttrValue(0x92, vendor));
  EXPECT_EQ(vendor, "ABCD");
}

// ---- Connection and messages ---------------------------------------------------------------------

TEST_F(BasicScannerTest, HostTextsAskTheAccessLibraryWithoutOpening) {
  CBasicScanner scanner(kHandle, "network", true);
  char text[16] = {};
  EXPECT_EQ(scanner.ScanGetHostName(text, sizeof text), 0);
  EXPECT_STREQ(text, "host-2");
  EXPECT_EQ(scanner.ScanGetHostIp(text, sizeof text), 0);
  // Checked before the accounting call, so it speaks for the two host calls alone.
  EXPECT_EQ(g_opens.load(), 0);
  EXPECT_EQ(scanner.ApplyAccountingScanInfo("account"), 0);
}

// The access library's text of a code, as the command object must deliver it.
struct LibraryText {
  bool found;
  std::string text;
};
// On failure the expected text is "unchanged", the value the test puts into the string before each
// call. One comparison so covers both outcomes: the text delivered, or the caller's string left as
// it was.
LibraryText TextOf(int code, int flag) {
  char text[1024] = {};
  if (scanGetErrorMessageFromOrmResult(code, text, sizeof text, flag) != 0) return {false, "unchanged"};
  return {true, text};
}

TEST_F(BasicScannerTest, ErrorMessagesFollowTheFacility) {
  CBasicScanner scanner(kHandle, "network", true);
  const int scannerCode = scanAscAscq2OrmResult(0x2602);
  const int libraryCode = scanAscAscq2OrmResult(SCAN_RESULT_NOT_REACHABLE);
  struct Case {
    const char* name;
    int code;
    bool flag;
    LibraryText expected;
  };
  // The code's facility picks the source of the text. A command-layer code without a row of its
  // own and the system code both give false; they do not fall back to another source's text.
  const std::vector<Case> cases = {
      {"command layer", static_cast<int>(0x843B0044), false, {true, "Invalid diagnostics header."}},
      {"command layer, no such row", static_cast<int>(0x843B001E), false, {false, "unchanged"}},
      {"scanner", scannerCode, false, TextOf(scannerCode, 0)},
      {"scanner, other form", scannerCode, true, TextOf(scannerCode, 1)},
      {"access library", libraryCode, false, TextOf(libraryCode, 0)},
      {"system", static_cast<int>(0x80070005), false, {false, "unchanged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "unchanged";
    EXPECT_EQ(scanner.GetErrorMessage(c.code, text, c.flag), c.expected.found);
    EXPECT_EQ(text, c.expected.text);
  }
  EXPECT_EQ(g_opens.load(), 0);  // messages need no scanner
}

TEST_F(BasicScannerTest, DiagnosticsMessageNeedsTheScannerAndKeepsTheTextOnFailure) {
  CBasicScanner scanner(kHandle, "network", true);
  std::string text = "unchanged";
  EXPECT_NE(scanner.GetDiagnosticsErrorMessage(0x7ABC, &text), 0);  // a code without a text
  EXPECT_EQ(text, "unchanged");
  // Unlike GetErrorMessage, this call goes through the check first, so it opens the scanner even
  // though no text is found.
  EXPECT_EQ(g_opens.load(), 1);
  EXPECT_EQ(scanner.DiagnosticsErrorCode2OrmResult(3039), scanDiagnosticsErrorCode2OrmResult(3039));
}

// ---- Handle 0: the simulated scanner -------------------------------------------------------------

TEST_F(BasicScannerTest, SimulatedScannerSendsNothingToTheAccessLibrary) {
  const std::size_t before = CommandCount();
  {
    // Lives in a block so that the totals below also cover its destructor, which must not close or
    // release anything in the library either.
    CBasicScanner scanner(0, "simulated", true);
    std::array<std::uint8_t, 16> in{};
    // Both start at -1 so that the zeros expected afterwards must have been written by the call.
    int a = -1;
    int b = -1;
    EXPECT_EQ(scanner.GetBufferStatus(in.data(), 16), 0);
    EXPECT_EQ(scanner.GetScsiInfo(a, b), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    // The results of the calls that follow are dropped on purpose: here it only matters that none
    // of them reaches the library.
    int count = -1;
    (void)scanner.Read(in.data(), 16, 0x80, 0, count, true);
    (void)scanner.SendDiagnostics(in.data(), 4);
    (void)scanner.ReserveUnit();
    (void)scanner.ObjectPosition(1, 0);
    char text[16] = {};
    (void)scanner.ScanGetHostIp(text, sizeof text);  // still asks, with handle 0
    EXPECT_EQ(g_lastHostHandle.load(), 0);
  }
  EXPECT_EQ(CommandCount(), before);
  EXPECT_EQ(g_opens.load(), 0);
  EXPECT_EQ(g_closes.load(), 0);
}

// ---- Threads -------------------------------------------------------------------------------------

// A read thread and a control thread on one object: the object opens once, and each
// command is judged by its own sense, never by the other thread's.
TEST_F(BasicScannerTest, ReadAndControlThreadsEachGetTheirOwnResult) {
  // Left unopened, so that both threads meet in the first check. The scanner mutex must let one of
  // them open while the other waits and then finds it open, hence exactly 1 opening.
  CBasicScanner scanner(kHandle, "network", true);
  const int noData = scanAscAscq2OrmResult(0x2400);  // the fake has no READ data of type 0x81
  ASSERT_NE(noData, 0);
  constexpr int kRounds = 20;
  // Failures are counted in atomics and judged after the joins. Every READ must fail and every
  // move must succeed, so a sense taken by the wrong thread shows up as a wrong result on at least
  // one side.
  std::atomic<int> wrongReads{0};
  std::atomic<int> wrongMoves{0};
  std::thread reader([&] {
    std::array<std::uint8_t, 8> in{};
    for (int i = 0; i < kRounds; ++i) {
      int count = 0;
      if (scanner.Read(in.data(), 8, 0x81, 0, count, true) != noData) ++wrongReads;
    }
  });
  std::thread control([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (scanner.ObjectPosition(2, 1) != 0) ++wrongMoves;
      int value = 0;
      // This getter runs the same check as the commands, so it competes with the reader for the
      // scanner mutex while READs are under way.
      if (!scanner.GetAttrValue(0x01, value) || value != kHandle) ++wrongMoves;
    }
  });
  // Both threads use the scanner and the counters by reference, so they have to end before the
  // totals are read and these locals are destroyed.
  reader.join();
  control.join();
  EXPECT_EQ(wrongReads.load(), 0);
  EXPECT_EQ(wrongMoves.load(), 0);
  EXPECT_EQ(g_opens.load(), 1);
}

}  // namespace
