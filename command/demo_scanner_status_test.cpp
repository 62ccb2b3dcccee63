// The simulated scanner's status and statistics records and its image adjustments.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "command/demo_scanner_status.h"
#include "command/demo_scanner_test_support.h"
#include "runtime/byte_order.h"
#include "testing/fake_clock.h"

namespace {

using nsTAVI::CDemoScannerImageAdjustments;
using nsTAVI::CDemoScannerStatistics;
using nsTAVI::CDemoScannerStatus;
using nsTAVI::CDemoSetupReader;
using QX::GetBe32;
using Bytes = std::vector<std::uint8_t>;

TEST(DemoScannerStatus, DefaultRecordHoldsTheSetupDefaults) {
  qx::testing::FakeClock clock;
  CDemoScannerStatus status(clock);
  status.Setup(CDemoSetupReader());
  // Larger than the record and filled with 0xEE, so a copy running past byte 59 would show at
  // record[60].
  Bytes record(255, 0xEE);
  int count = -1;
  status.Read(record.data(), 255, &count);
  EXPECT_EQ(count, 60);
  EXPECT_EQ(record[60], 0xEE) << "nothing beyond the record is written";
  EXPECT_EQ(record[0], 4);      // mode
  EXPECT_EQ(record[1], 0x30);   // media status
  EXPECT_EQ(QX::GetBe32(&record[2]), 0u);
  EXPECT_EQ(record[6], 0x06);   // both adjustment bits
  EXPECT_EQ(QX::GetBe32(&record[9]), 60u);
  EXPECT_EQ(QX::GetBe32(&record[13]), 600u);
  EXPECT_EQ(QX::GetBe32(&record[17]), 0u);
  EXPECT_EQ(record[28], 31);
  EXPECT_EQ(record[30], 1);     // all profiles valid
}

TEST(DemoScannerStatus, EjectedOriginalIsTakenInAgainAfterSixSeconds) {
  qx::testing::FakeClock clock;
  CDemoScannerStatus status(clock);
  status.Setup(CDemoSetupReader());
  status.scanObjectPosition(0, 0);
  std::uint8_t record[60];
  int count = 0;
  // Read itself applies the six-second rule, so the two reads straddle the limit: 5999 ms keeps
  // 0x10, 6000 ms turns it into 0x30.
  clock.Advance(5999);
  status.Read(record, 60, &count);
  EXPECT_EQ(record[1], 0x10);
  clock.Advance(1);
  status.Read(record, 60, &count);
  EXPECT_EQ(record[1], 0x30);
}

TEST(DemoScannerStatus, ObjectPositionMovesMediaAndPosition) {
  struct Case {
    int type;
    int count;
    std::uint8_t media;
    std::uint32_t position;
  };
  const Case cases[] = {
      {0, 0, 0x10, 0xFFFF}, {1, 0, 0x30, 0}, {2, 250, 0x31, 350}, {4, 9, 0x24, 100},
  };
  for (const Case& c : cases) {
    qx::testing::FakeClock clock;
    CDemoScannerStatus status(clock);
    status.Setup(CDemoSetupReader());
    // Start values that none of types 0 to 2 would leave, so the unknown type 4 proves that both
    // survive; type 2 gives 100 + 250 = 350.
    status.SetMediaStatus(0x24);
    status.SetPosition(100);
    status.scanObjectPosition(c.type, c.count);
    EXPECT_EQ(status.MediaStatus(), c.media) << "type " << c.type;
    EXPECT_EQ(status.Position(), c.position) << "type " << c.type;
  }
}

TEST(DemoScannerStatistics, ShortReadAndDefaults) {
  CDemoScannerStatistics statistics;
  statistics.Setup(CDemoSetupReader());
  Bytes four(8, 0xEE);
  int count = 0;
  statistics.Read(four.data(), 4, &count);
  EXPECT_EQ(count, 4);
  // Only four bytes are copied: the length byte 121 and the first three bytes of the big-endian
  // scan count 10, which are zero.
  EXPECT_EQ(four, (Bytes{121, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));

  Bytes record(121);
  statistics.Read(record.data(), 200, &count);
  EXPECT_EQ(count, 121);
  EXPECT_EQ(QX::GetBe32(&record[1]), 10u);
  EXPECT_EQ(QX::GetBe32(&record[13]), 222u);
  // Byte 0 and nine 32-bit counters come first, so the 16-bit ones start at 1 + 9 * 4 = 37.
  EXPECT_EQ(QX::GetBe16(&record[37]), 1u);
  EXPECT_EQ(QX::GetBe32(&record[85]), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&record[41]), 32), "01/08-2003 00:00:00             ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&record[89]), 5), "13040");
  EXPECT_EQ(record[94], 0);
}

TEST(DemoScannerStatistics, TextLongerThanItsFieldLeavesTheFieldZero) {
  qx::testing::ScopedDemoSetup setup;
  // Six characters for a five-byte field are refused whole rather than cut; the single x fits and
  // leaves the other 31 bytes zero.
  setup.String("STATISTICS", "BornOnDate", "130401").String("STATISTICS", "CalibrationTimeStamp", "x");
  CDemoScannerStatistics statistics;
  statistics.Setup(CDemoSetupReader());
  Bytes record(121);
  int count = 0;
  statistics.Read(record.data(), 121, &count);
  EXPECT_EQ(Bytes(record.begin() + 89, record.begin() + 94), Bytes(5, 0));
  EXPECT_EQ(record[41], 'x');
  EXPECT_EQ(Bytes(record.begin() + 42, record.begin() + 73), Bytes(31, 0));
}

TEST(DemoImageAdjustments, InvertThenGammaPerChannel) {
  CDemoScannerImageAdjustments adjustments;
  // The tables are still the identity here, so the result shows inversion alone: 10 becomes 255 -
  // 10 = 245.
  adjustments.SetInvert(1);
  std::uint8_t gray[3] = {0, 255, 10};
  adjustments.ProcessLine8(gray, 3);
  EXPECT_EQ(Bytes(gray, gray + 3), (Bytes{255, 0, 245}));

  Bytes tables(768);
  for (int i = 0; i < 256; ++i) {
    tables[i] = static_cast<std::uint8_t>(i / 2);          // red
    tables[256 + i] = static_cast<std::uint8_t>(255 - i);  // green
    tables[512 + i] = static_cast<std::uint8_t>(i | 1);    // blue
  }
  adjustments.scanSendGammaTable(tables.data(), 767);
  // Entry 0 of the green table would be 255 had the short block been taken.
  EXPECT_EQ(adjustments.Gamma(1)[0], 0) << "767 bytes are not a gamma table";
  adjustments.scanSendGammaTable(tables.data(), 768);
  std::uint8_t rgb[6] = {10, 20, 30, 255, 0, 128};
  adjustments.ProcessLine24(rgb, 2);
  // Each value is inverted first, then looked up: 10 becomes 245, then 122 in red; 20 becomes 235,
  // then 20 in green; 30 becomes 225, which blue keeps because it is odd.
  EXPECT_EQ(Bytes(rgb, rgb + 6), (Bytes{245 / 2, 20, 225 | 1, 0, 0, 127}));
  std::uint8_t line[2] = {100, 3};
  adjustments.ProcessLine8(line, 2);
  EXPECT_EQ(Bytes(line, line + 2), (Bytes{155 / 2, 252 / 2})) << "gray lines take the red table";

  // Restores tables and points only; invert is still 1, so the check reads the table rather than a
  // processed line.
  adjustments.Reset();
  EXPECT_EQ(adjustments.Gamma(0)[77], 77);
}

TEST(DemoImageAdjustments, BlackAndWhitePointsOnlyFromTwentyFourBytes) {
  CDemoScannerImageAdjustments adjustments;
  Bytes points(24);
  for (int i = 0; i < 6; ++i) {
    points[4 * i] = static_cast<std::uint8_t>(i + 1);
    // The fourth byte is the highest one, so 0x80 there sets the sign bit: point 0 is 0x80000001.
    points[4 * i + 3] = 0x80;
  }
  adjustments.scanSendBwPoints(points.data(), 23);
  EXPECT_EQ(adjustments.BwPoint(0), 222);
  EXPECT_EQ(adjustments.BwPoint(5), 22);
  adjustments.scanSendBwPoints(points.data(), 24);
  EXPECT_EQ(adjustments.BwPoint(0), static_cast<std::int32_t>(0x80000001u));
  EXPECT_EQ(adjustments.BwPoint(5), static_cast<std::int32_t>(0x80000006u));
}

}  // namespace
