/*
 * Feeds the cutter answers that end inside lines and one that is too long, and checks lines, part
 * lines and the refused line size of 0.
 */
#include "scanners/scan_line_cutter.h"

#include <vector>

#include <gtest/gtest.h>

namespace QX {
namespace {

// Answers that end inside lines still give every line whole and in order.
TEST(ScanLineCutter, APartLineIsCarriedIntoTheNextAnswer) {
  std::vector<std::uint8_t> stream(7 * 10);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i);
  CScanLineCutter cutter;
  cutter.Reset(16, 10);
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  // The sizes add up to 70, the whole stream. After 3 and 16 bytes the cutter holds 19: one line
  // and a part line of 9.
  for (std::size_t size : {3u, 16u, 0u, 9u, 16u, 16u, 10u}) {
    const std::size_t n = cutter.Append(stream.data() + at, size);
    at += size;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), cutter.Line(i), cutter.Line(i) + 10);
    EXPECT_EQ(out.size() + cutter.PartLineBytes(), at);
  }
  EXPECT_EQ(out, stream);
}

TEST(ScanLineCutter, AnAnswerLongerThanAnnouncedIsCut) {
  std::vector<std::uint8_t> big(100, 1);
  CScanLineCutter cutter;
  cutter.Reset(16, 10);
  EXPECT_EQ(cutter.Append(big.data(), big.size()), 1u);
  EXPECT_EQ(cutter.PartLineBytes(), 6u);
  EXPECT_THROW(cutter.Reset(16, 0), std::invalid_argument);
}

}  // namespace
}  // namespace QX
