// The command layer's result table: composite codes of its rows and message lookups.

#include <string>

#include <gtest/gtest.h>

#include "command/scanner_result_codes.h"

namespace {

using namespace nsTAVI;

TEST(ScannerResultCodes, CompositeCodesOfRows) {
  // The low half is the row number (0x38 is 56) and 0x3B is facility 59. The cast is needed
  // because the set top bit makes the signed code negative.
  EXPECT_EQ(static_cast<std::uint32_t>(ScannerComponentErrorCode(56)), 0x843B0038u);
  EXPECT_EQ(static_cast<std::uint32_t>(ScannerComponentErrorCode(68)), 0x843B0044u);
  EXPECT_EQ(static_cast<std::uint32_t>(ScannerComponentErrorCode(69)), 0x843B0045u);
  EXPECT_EQ(static_cast<std::uint32_t>(ScannerComponentErrorCode(78)), 0x803B004Eu);  // level 0
  EXPECT_EQ(ScannerComponentErrorCode(29), 0);  // no row 29 to 38
  EXPECT_EQ(ScannerComponentErrorCode(80), 0);
}

TEST(ScannerResultCodes, MessagesByTheLowSixteenBits) {
  std::string text = "unchanged";
  EXPECT_TRUE(GetScannerCompErrorMessage(static_cast<int>(0x843B0044u), text));
  EXPECT_EQ(text, "Invalid diagnostics header.");
  // A bare number works as well, as the lookup ignores the upper half.
  EXPECT_TRUE(GetScannerCompErrorMessage(79, text));
  EXPECT_EQ(text, "USB Timeout occured when transfering data.");
  text = "unchanged";
  // The low half 0x20 is 32, which lies in the table's gap from 29 to 38.
  EXPECT_FALSE(GetScannerCompErrorMessage(static_cast<int>(0x843B0020u), text));
  EXPECT_EQ(text, "unchanged");
}

}  // namespace
