// Gray and colour matching between the chain's first and last stage: raw buffers of
// camera lines come out of the last stage as the lines they were, the held ones in
// their place, and the scan's end saves the colour tables.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "matching/color_match.h"
#include "matching/gray_match.h"
#include "matching/lut_storage.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
#include "testing/matching_stage.h"

namespace {

using qx::testing::tMatchingScan;

using MatchingChain = qx::testing::MatchingStageFixture;

TEST_F(MatchingChain, HeldLinesLeaveTheLastStageInOrderAndTheScanEndSavesTheTables) {
  CCalcMakeLines first(nullptr);
  CCalcColorMatch colour;
  CCalcGrayMatch gray(nullptr);
  CCalcMakeBuffers last(nullptr);
  tMatchingScan scan;
  scan.cameras = qx::testing::MatchingCameras(3);
  scan.lgmNrLines = 6;
  ASSERT_EQ(Prepare(first, scan), 0);
  first.SetSuccessor(&colour);
  colour.SetSuccessor(&gray);
  gray.SetSuccessor(&last);
  last.SetSuccessor(&m_sink);
  for (CCalculation* stage : {static_cast<CCalculation*>(&colour), static_cast<CCalculation*>(&gray),
                              static_cast<CCalculation*>(&last)}) {
    stage->Init(&m_scanner.data, true, true, true, eCalcNormal, false, eRegular);
  }
  ASSERT_EQ(SetUpScan(first), 0);
  ASSERT_EQ(gray.NrLinesForInstantValues(), 6);

  // Ten lines in raw buffers of three lines (the last one shorter), then the end.
  std::vector<std::uint16_t> raw;
  for (int row = 0; row < 10; ++row) {
    const std::vector<std::uint16_t> line = CameraLine(scan.cameras.PageRow(row));
    raw.insert(raw.end(), line.begin(), line.end());
  }
  const std::size_t chunk = static_cast<std::size_t>(3 * SamplesPerLine());
  for (std::size_t at = 0; at < raw.size(); at += chunk) {
    std::vector<std::uint16_t> piece(raw.begin() + static_cast<long>(at),
                                     raw.begin() + static_cast<long>(std::min(raw.size(), at + chunk)));
    tBuffer b;
    b.pData = reinterpret_cast<unsigned char*>(piece.data());
    b.lBufferSize = static_cast<int>(piece.size() * 2);
    b.lNrUsed = b.lBufferSize;
    first.Process(&b);
  }
  tBuffer end;
  end.bLastBuffer = true;
  first.Process(&end);

  std::vector<std::uint16_t> got;
  for (const auto& b : m_sink.Buffers()) {
    const auto samples = Samples(b);
    got.insert(got.end(), samples.begin(), samples.end());
    EXPECT_EQ(b.ReturnVal, 0);
  }
  ASSERT_FALSE(m_sink.Buffers().empty());
  EXPECT_TRUE(m_sink.Buffers().back().bLastBuffer);
  // Exact cameras: the colour tables learn no difference, the gains stay 1 (which clear
  // the lowest bit of the samples in the gain ramp's groups).
  ASSERT_EQ(got.size(), raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) ASSERT_LE(std::abs(got[i] - raw[i]), 1) << i;
  EXPECT_TRUE(std::filesystem::exists(LutFolder() + qx::matching::kColorLutFile));
}

}  // namespace
