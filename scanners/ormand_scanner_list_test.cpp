// The main-brand scanner list: the probe of each scanner, against the fake network scanner.

#include "scanners/ormand_scanner_list.h"

#include <gtest/gtest.h>

#include "command/scanner_shared_state.h"
#include "scanners/ormand_fake_scanner_test_support.h"

namespace QX {
namespace {

using qx::testing::Bytes;

// Feeds canned status and diagnostics replies to a fake scanner and checks which scanners the list
// lets through. A test describes the fake first, then sets the status record or queues a failing
// reply, and then asks the list about a probe opened on the fake's handle. The fake, the property
// list and the clock come from the base fixture and are shared by the helpers here. The last test
// stands apart from the fixture and runs without the fake.
class OrmandScannerListTest : public qx::testing::OrmandFakeScannerTest {
 protected:
  // The status record the probe reads: state, the kind of byte 55 and the word at 56.
  void Status(std::uint8_t state, std::uint8_t kind, std::uint32_t word, std::size_t size = 255) {
    Bytes status(size, 0);
    status[0] = state;
    // The word fills bytes 56 to 59, so a record needs at least 60 bytes to hold it. The 40-byte
    // case therefore carries just its state, and its kind of 3 is never written.
    if (size > 59) {
      status[55] = kind;
      QX::PutBe32(&status[56], word);
    }
    fake.SetReadData(0x80, 0, status);
  }
  bool Allowed() {
    nsTAVI::CBasicScanner probe(kHandle, "Dummy Name", false);
    COrmandScannerList scanners(&list, clock);
    return scanners.IsScannerAllowed(&probe);
  }
};

TEST_F(OrmandScannerListTest, TheProbeLeavesOutAScannerInAnErrorState) {
  struct Case {
    const char* name;
    std::uint8_t state;
    std::uint8_t kind;
    std::uint32_t word;
    std::size_t size;
    bool allowed;
  };
  const Case cases[] = {
      {"ready", 4, 0, 0, 255, true},
      {"error state, counted errors, none", 5, 0xF3, 0, 255, true},
      {"error state, counted errors, some", 5, 3, 1, 255, false},
      {"error state, other kind", 5, 2, 0, 255, false},
      {"error state, short record", 5, 3, 0, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qx::testing::DescribeFakeScanner(fake, {});
    Status(c.state, c.kind, c.word, c.size);
    EXPECT_EQ(Allowed(), c.allowed);
  }
}

TEST_F(OrmandScannerListTest, AFailedStatusReadLeavesTheScannerOutAndDiagnosticsDoNot) {
  qx::testing::DescribeFakeScanner(fake, {});
  nsTAVI::CBasicScanner probe(kHandle, "Dummy Name", false);
  ASSERT_EQ(probe.PreCommandCheck(), 0);
  COrmandScannerList scanners(&list, clock);
  // One status read is made to fail, and HasError must count that as an error. The last check
  // below passes again, so the failure does not stick to the probe.
  fake.Queue({qx::testing::Send(qx::testing::StatusBlock(2, 5, 0x2400))});
  EXPECT_TRUE(scanners.HasError(&probe));
  Bytes diagnostics(4 + 64, 0);
  // Byte 3 gives the 64 bytes that follow the first four, which makes 68 in total.
  diagnostics[3] = 64;
  diagnostics[5] = 0x42;
  fake.SetDiagnostics(diagnostics);
  EXPECT_TRUE(scanners.HasDiagnostic(&probe));
  EXPECT_TRUE(scanners.IsScannerAllowed(&probe)) << "pending diagnostics alone do not leave it out";
}

TEST_F(OrmandScannerListTest, EachDriverReportsItsHandleAndName) {
  qx::testing::DescribeFakeScanner(fake, {});
  COrmandScannerList scanners(&list, clock);
  scanners.AddScanner(kHandle);
  ASSERT_EQ(scanners.Count(), 1u);
  EXPECT_EQ(scanners.GetHandles(), std::vector<int>{kHandle});
  EXPECT_EQ(scanners.GetNames().size(), 1u);
}

TEST(OrmandScannerListAlone, WithoutALibraryTheListIsEmpty) {
  CPropertyList list;
  COrmandScannerList scanners(&list);
  EXPECT_TRUE(scanners.GetRawScannerList().empty());
  EXPECT_TRUE(scanners.GetHandles().empty());
  EXPECT_TRUE(scanners.GetNames().empty());
}

}  // namespace
}  // namespace QX
