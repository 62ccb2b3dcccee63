/*
 * Checks the scanner object against a fake device, from opening a scanner to the facts it reports
 * about the model. The first fixture runs the life cycle through the library: open, register,
 * reserve, release and close, with the library's own reference count and direct calls on the
 * handle as a second opinion. The second fixture needs no device, because it writes inquiry pages
 * into the object's cache and asks the predicates that read them. The last one gives the object a
 * handle and checks texts and numbers fetched by READ BUFFER. The reservation is shared by the
 * whole process, so the first fixture clears it after its tests.
 */
#include "calibration/toolkit/calibration_scanner.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/scanner_table.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "testing/calibration_scanner_fixture.h"

namespace {

using qx::testing::Bytes;
using qx::testing::DataReply;
using qx::testing::ReadBufferCommand;

// The network scanner's pages: a scanner that processes in firmware, ready.
Bytes Page(int page) {
  // Bytes 1 and 3 are the page code and page length of a SCSI vital product data page. The other
  // bytes stay 0, so a field that no test sets reads as 0.
  Bytes bytes(255, 0);
  bytes[1] = static_cast<std::uint8_t>(page);
  bytes[3] = 250;
  return bytes;
}

// Builds the 39-byte reply the fake gives for data type 0x80. Only byte 0 varies between callers:
// SetUp passes 1, the self-test case passes 7.
Bytes Status(std::uint8_t mode) {
  Bytes status(39, 0);
  status[0] = mode;
  status[28] = 38;
  status[38] = 1;
  return status;
}

class CalibrationScannerLifeTest : public qx::testing::FlatInterfaceTest {
 protected:
  void SetUp() override {
    FlatInterfaceTest::SetUp();
    // The library is given the same fake clock as the scanner object, so both see the same time.
    SetAccessClock(&clock);
    for (int page = 0xC0; page <= 0xC7; ++page) fake.SetInquiryPage(static_cast<std::uint8_t>(page), Page(page));
    fake.SetReadData(0x80, 0, Status(1));
  }
  void TearDown() override {
    // The reserved flag outlives this object. Left set, it would make the next test's
    // ReserveScanner(true) throw.
    if (scanner.IsReserved()) scanner.ReleaseScanner(false);
    scanner.CloseScanner(true);
    FlatInterfaceTest::TearDown();
  }
  std::size_t Count(std::size_t mark, std::uint8_t op) const {
    std::size_t n = 0;
    for (const auto& c : CommandsFrom(mark)) n += c.cdb[0] == op ? 1 : 0;
    return n;
  }

  // Declared before the scanner, which is constructed from it: members are built in this order and
  // destroyed in reverse, so the clock outlives the scanner.
  qx::testing::FakeClock clock;
  CScanner scanner{clock};
};

TEST_F(CalibrationScannerLifeTest, OpensTheFirstScannerFoundOrTheHandleGiven) {
  EXPECT_FALSE(scanner.IsOpen());
  ASSERT_EQ(scanner.OpenScanner(0, false), 0);
  EXPECT_EQ(scanner.GetScannerHandle(), kHandle);
  EXPECT_TRUE(scanner.IsOpen());
  // Asks the library by handle instead of the object, so a wrong open flag in the object cannot
  // hide a wrong state below it.
  EXPECT_EQ(scanTestUnitReady(kHandle), 0);
  EXPECT_EQ(scanner.CloseScanner(false), 0);
  EXPECT_EQ(scanTestUnitReady(kHandle), SCAN_RESULT_NOT_OPEN);
  EXPECT_EQ(scanner.GetScannerHandle(), kHandle);  // the handle keeps its value

  // A handle given is taken as it is, without looking for scanners.
  EXPECT_NE(scanner.OpenScanner(5, false), 0);
  // The failed open has still replaced the earlier handle with 5. A stored handle therefore does
  // not prove an open scanner; the open flag does.
  EXPECT_EQ(scanner.GetScannerHandle(), 5);
  EXPECT_FALSE(scanner.m_bScannerOpen);
}

TEST_F(CalibrationScannerLifeTest, AScannerInSelfTestIsClosedAgain) {
  fake.SetReadData(0x80, 0, Status(7));
  const int selfTest = MapOrmTestErrorIDToOrmResult(1023);
  // If 1023 mapped to 0, the comparison below could not tell a refused open from a successful one.
  ASSERT_NE(selfTest, 0);
  EXPECT_EQ(scanner.OpenScanner(kHandle, true), selfTest);
  EXPECT_FALSE(scanner.m_bScannerOpen);
  EXPECT_EQ(scanTestUnitReady(kHandle), SCAN_RESULT_NOT_OPEN);
}

TEST_F(CalibrationScannerLifeTest, TheLibraryIsOpenedOncePerObject) {
  ASSERT_EQ(scanner.OpenLibrary(), 0);
  ASSERT_EQ(scanner.OpenLibrary(), 0);
  // Two opens by one object count as one, so a single CloseLibrary brings the count back to 0 and
  // a second one must not take it below.
  EXPECT_EQ(g_refCount, 1);
  EXPECT_EQ(scanner.CloseLibrary(), 0);
  EXPECT_EQ(g_refCount, 0);
  EXPECT_EQ(scanner.CloseLibrary(), 0);  // nothing left to close
  EXPECT_EQ(g_refCount, 0);
}

// A scanner whose close fails (here: closed under the object by another user of the
// handle) still lets the library go, and the close's failure is the answer.
TEST_F(CalibrationScannerLifeTest, AFailedScannerCloseStillClosesTheLibrary) {
  ASSERT_EQ(scanner.OpenScanner(kHandle, false), 0);
  ASSERT_EQ(g_refCount, 1);
  // Closes through the library behind the object's back. The object still believes its scanner is
  // open, so its own close reaches a handle that is already closed and fails.
  ASSERT_EQ(scanCloseScanner(kHandle), 0);
  const int closed = scanner.CloseScanner(true);
  EXPECT_NE(closed, 0);
  EXPECT_EQ(g_refCount, 0) << "the object's open of the library was kept";
  EXPECT_FALSE(scanner.m_bLibraryOpen);
  // And the next open starts the library afresh.
  ASSERT_EQ(scanner.OpenScanner(kHandle, false), 0);
  EXPECT_EQ(g_refCount, 1);
  EXPECT_EQ(scanTestUnitReady(kHandle), 0);
}

TEST_F(CalibrationScannerLifeTest, RegistrationOpensAndClosesEachScannerOnce) {
  const std::size_t mark = CommandCount();
  EXPECT_EQ(scanner.GetScannerCount(), 1);
  ASSERT_EQ(scanner.RegisteredScanners().size(), 1u);
  const tRegisteredScanner& found = scanner.RegisteredScanners()[0];
  EXPECT_EQ(found.handle, kHandle);
  EXPECT_EQ(found.second, 0);
  EXPECT_EQ(found.communication, 4);
  EXPECT_FALSE(found.name.empty());
  EXPECT_EQ(scanTestUnitReady(kHandle), SCAN_RESULT_NOT_OPEN);  // closed again
  const std::size_t after = CommandCount();
  // Commands were sent, so the first count really asked the device. The equal count after the
  // second call shows that it was answered from the stored list.
  EXPECT_GT(after, mark);
  EXPECT_EQ(scanner.GetScannerCount(), 1);
  EXPECT_EQ(CommandCount(), after);  // registered once
  const std::string named = scanner.GetScannerNameAndCommunication();
  // The suffix is 13 characters long. A shorter text would make the subtraction wrap and substr
  // throw, which also fails the test.
  EXPECT_EQ(named.substr(named.size() - 13), " ( ETHERNET )");
}

TEST_F(CalibrationScannerLifeTest, ReservationIsOneFlagForTheProcess) {
  ASSERT_EQ(scanner.OpenScanner(kHandle, false), 0);
  // Counts the reservations that reach the library, so a call that throws beforehand leaves the
  // number unchanged.
  auto reservations = [this] { return processing.CallsOf("INTERNAL_scanReserveUnit").size(); };
  EXPECT_EQ(scanner.ReserveScanner(true), 0);
  EXPECT_TRUE(CScanner::IsReserved());
  EXPECT_THROW(scanner.ReserveScanner(true), const char*);
  // This object has reserved nothing itself, yet its checked call throws too, because the flag
  // belongs to the class.
  CScanner other(clock);
  EXPECT_THROW(other.ReserveScanner(true), const char*);
  EXPECT_EQ(reservations(), 1u);
  EXPECT_EQ(scanner.ReserveScanner(false), 0);
  EXPECT_EQ(reservations(), 2u);  // reserved twice without the check
  // One release ends both reservations: the state is a flag, not a count.
  EXPECT_EQ(scanner.ReleaseScanner(true), 0);
  EXPECT_FALSE(CScanner::IsReserved());
  EXPECT_THROW(scanner.ReleaseScanner(true), const char*);
  EXPECT_EQ(scanner.ReleaseScanner(false), 0);
}

// Identification from pages set straight into the cache.
class CalibrationScannerPagesTest : public ::testing::Test {
 protected:
  class NamedScanner : public CScanner {
   public:
    std::string name;
    std::string GetScannerNameEx() override { return name; }
  };
  // Replaces the whole page: bytes not listed become 0, including those an earlier call set. Pairs
  // are offset and value.
  void SetPage(std::uint8_t page, std::initializer_list<std::pair<int, int>> bytes) {
    Bytes data(255, 0);
    data[3] = 250;
    for (auto [at, value] : bytes) data[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(value);
    scanner.m_InquiryPages.SetBuffer(page, data);
  }
  NamedScanner scanner;
};

TEST_F(CalibrationScannerPagesTest, SoftwareScannerFamilies) {
  struct Case {
    int byte128, byte124, family;
  };
  // 37 is reported as 38, and 255 becomes 0 when byte 124 is set but stays 255 otherwise.
  for (const Case& c : {Case{37, 0, 38}, Case{255, 1, 0}, Case{255, 0, 255}, Case{28, 0, 28}}) {
    SetPage(0xC1, {{128, c.byte128}, {124, c.byte124}});
    EXPECT_EQ(scanner.GetSoftwareScannerFamily(), c.family) << c.byte128 << ' ' << c.byte124;
  }
  SetPage(0xC1, {{128, 37}});
  EXPECT_TRUE(scanner.IsHarlo());
  EXPECT_TRUE(scanner.IsHarloOrNewer());
  SetPage(0xC1, {{128, 11}});
  EXPECT_TRUE(scanner.Is_oTarn());
  EXPECT_FALSE(scanner.Has_Motor());  // no motor word, and an oTarn
  SetPage(0xC0, {{191, 0x80}});
  EXPECT_FALSE(scanner.Has_Motor());
  // Read as a big-endian signed word, bytes 191 to 194 were 0x80000000 above, which is negative
  // and means no motor; 0x7FFFFFFF here is positive.
  SetPage(0xC0, {{191, 0x7F}, {192, 0xFF}, {193, 0xFF}, {194, 0xFF}});
  EXPECT_TRUE(scanner.Has_Motor());
}

TEST_F(CalibrationScannerPagesTest, FirmwareNumbersAreTheDigitsOfTheirTexts) {
  Bytes c7(255, 0);
  c7[3] = 250;
  std::memcpy(&c7[60], "V 9.12b", 7);
  std::memcpy(&c7[4], "B-0042", 6);
  scanner.m_InquiryPages.SetBuffer(0xC7, c7);
  EXPECT_EQ(scanner.GetFirmwareVersionText(), "V 9.12b");
  // The digits 9, 1 and 2 are joined and the letters, blank and point dropped. In the build text
  // the dash is skipped too and is no minus sign.
  EXPECT_EQ(scanner.GetFirmwareVersion(), 912);
  EXPECT_EQ(scanner.GetFirmwareBuild(), 42);
  std::memcpy(&c7[60], "12345678901234567890", 20);
  scanner.m_InquiryPages.SetBuffer(0xC7, c7);
  EXPECT_EQ(scanner.GetFirmwareVersion(), 2147483647);  // saturates
}

TEST_F(CalibrationScannerPagesTest, DisplayNamePredicate) {
  struct Case {
    const char* name;
    bool rk;
  };
  // The accepted spellings are a fixed set, not a comparison that ignores case: rK and Qf6 fail.
  // RK needs the blank after it, while qf6 may end the name.
  const Case cases[] = {{"RK 4000", true}, {"Rk 4000", true},  {"rk 4000", true},
                        {"rK 4000", false}, {"RK4000", false}, {"QF6 x", true},
                        {"qf6", true},      {"Qf6", false},    {"", false}};
  for (const Case& c : cases) {
    scanner.name = c.name;
    EXPECT_EQ(scanner.IsRK_Scanner(), c.rk) << c.name;
  }
}

TEST_F(CalibrationScannerPagesTest, ModelPredicatesAndWidths) {
  SetPage(0xC1, {{7, 8}, {8, 1}, {19, 3}, {30, 0xBB}, {31, 0x80}, {68, 3}});  // 48000/1200 = 40"
  SetPage(0xC6, {{47, 255}});
  EXPECT_TRUE(scanner.IsCISScanner());
  EXPECT_TRUE(scanner.IsFlatBedScanner());
  EXPECT_EQ(scanner.GetScanWidthInch(), 40);
  EXPECT_TRUE(scanner.IsVyScanner());
  EXPECT_DOUBLE_EQ(scanner.Get_LCA_um_per_Pixel(), 5.0);
  EXPECT_TRUE(scanner.SupportsBasicCalibration_0xFD_0x24());
  EXPECT_TRUE(scanner.IsEndCamera(2));
  EXPECT_TRUE(scanner.IsScannerEnd(0, 0));
  EXPECT_TRUE(scanner.IsScannerEnd(2, 1));
  // The second argument matters: camera 2 is an end with 1 but not with 0.
  EXPECT_FALSE(scanner.IsScannerEnd(2, 0));
  SetPage(0xC6, {{47, 0}});
  EXPECT_FALSE(scanner.IsVyScanner());
  // 0x7FFFFFFF / 1200 is about 1789569.7, which rounds up. Adding 600 before the division would
  // overflow a 32-bit int.
  SetPage(0xC1, {{28, 0x7F}, {29, 0xFF}, {30, 0xFF}, {31, 0xFF}});
  EXPECT_EQ(scanner.GetScanWidthInch(), 1789570);  // rounded without overflowing
  SetPage(0xC0, {{184, 2}});
  EXPECT_TRUE(scanner.IsMissingMainboardID());
}

class CalibrationScannerOpenTest : public qx::testing::CalibrationScannerTest {
 protected:
  void SetUp() override {
    CalibrationScannerTest::SetUp();
    scanner.SetScannerHandle(kHandle);
  }
  CScanner scanner{clock};
};

TEST_F(CalibrationScannerOpenTest, VendorTextsAreReadOnlyFromInsideTheReply) {
  // A length byte of 200 and a reply of 66 bytes for index 1.
  Bytes ids(66, 'x');
  ids[0] = 200;
  fake.SetReadBufferData(0x91, ids);
  char out[40];
  // The dots show which bytes the call wrote.
  std::memset(out, '.', sizeof out);
  const std::size_t mark = CommandCount();
  scanner.GetVendorIDString(1, out);
  EXPECT_EQ(qx::testing::HexCommand(CommandsFrom(mark)[0]), ReadBufferCommand(0x91, 0, 66));
  EXPECT_EQ(std::string(out, 40), std::string(40, '.'));  // 2 + 200 lies past the reply
  ids[0] = 40;
  fake.SetReadBufferData(0x91, ids);
  scanner.GetVendorIDString(0, out);
  // The length byte says 40 but 32 characters are copied, and no terminating zero follows them:
  // the last 8 dots survive.
  EXPECT_EQ(std::string(out, 40), std::string(32, 'x') + std::string(8, '.'));
  EXPECT_EQ(scanner.GetVendorIDString(-1, out), SCAN_RESULT_NOT_SUPPORTED);
}

TEST_F(CalibrationScannerOpenTest, SerialNumberAndHardwareRevision) {
  fake.SetReadBufferData(0x28, {'S', 'N', '1', '2', 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(scanner.GetSerialNumberEx(), "SN12");
  fake.SetReadBufferData(0xF6, {3, 9});
  int a = 0, b = 0;
  EXPECT_EQ(scanner.GetHardwareRevision(a, b), 0);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(scanner.SetHardwareRevision(3), 0);
  // The fake's reply still holds revision 3, so 3 is accepted and 4 answers -1.
  EXPECT_EQ(scanner.SetHardwareRevision(4), -1);
}

}  // namespace
