/*
 * Sends one line of six pixels through a CCalcRGB2Gray stage into a CLineSink and compares the
 * gray samples and the output geometry, once per sample width. A second test offers gray input and
 * expects the set-up to stop there. The fixture makes the scanner data that Init is given, so its
 * SetUp has to run first.
 */
#include "matching/calc_rgb2gray.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/scan_parameters.h"
#include "testing/colour_lines.h"
#include "testing/line_sink.h"
#include "testing/sws_fixture.h"

namespace {

class RGB2Gray : public qx::testing::SwsFixture {
 protected:
  void SetUp() override {
    SwsFixture::SetUp();
    MakeScannerData(qx::testing::tDesignData{}, 600);
  }
};

TEST_F(RGB2Gray, WeightsGiveTheLumaOfEachPixel) {
  // Red, green, blue, white, black and a mixed pixel; 8-bit and 16-bit lines.
  const std::vector<std::uint16_t> in16 = {65535, 0,     0,     0, 65535, 0, 0,   0,   65535,
                                           65535, 65535, 65535, 0, 0,     0, 100, 200, 300};
  struct Case {
    bool b16;
    std::vector<std::uint16_t> want;
  };
  // Red in 8 bits: (2989 x 255 + 5000) / 10000 = 76; in 16 bits: (2989 x 65535 + 5000) / 10000 =
  // 19588.
  for (const Case& c : {Case{false, {76, 150, 29, 255, 0, 0}}, Case{true, {19588, 38469, 7471, 65528, 0, 181}}}) {
    CCalcRGB2Gray stage;
    qx::testing::CLineSink sink;
    stage.SetSuccessor(&sink);
    // SSE4.1 is requested, yet the stage falls back to eCalcNormal in IndividualReinit.
    stage.Init(m_data.get(), c.b16, c.b16, c.b16, eCalcSSE41, false, eRegular);
    CImPar in = qx::testing::LineParameters(6, 3, c.b16 ? 2 : 1);
    ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0);
    CImPar out;
    stage.GetOutputParameters(&out);
    EXPECT_EQ(ScanPar::ColorsPerPixel(out), 1);
    EXPECT_EQ(ScanPar::BytesPerLine(out), c.b16 ? 12 : 6);
    std::vector<std::uint8_t> line;
    // The 8-bit line is the high byte of each 16-bit sample, so 65535 becomes 255.
    for (std::uint16_t v : in16) line.push_back(static_cast<std::uint8_t>(v >> 8));
    if (c.b16) line = qx::testing::LineBytes(in16);
    qx::testing::FeedLine(stage, line);
    ASSERT_EQ(sink.Buffers().size(), 1u);
    std::vector<std::uint16_t> got;
    if (c.b16) {
      got = qx::testing::LineSamples(sink.Buffers()[0].data);
    } else {
      for (std::uint8_t v : sink.Buffers()[0].data) got.push_back(v);
    }
    // 8-bit: the mixed pixel is (0, 0, 1): (1140 + 5000) / 10000 = 0.
    EXPECT_EQ(got, c.want) << (c.b16 ? "16-bit" : "8-bit");
  }
}

TEST_F(RGB2Gray, GrayInputStopsTheSetUp) {
  CCalcRGB2Gray stage;
  qx::testing::CLineSink sink;
  stage.SetSuccessor(&sink);
  stage.Init(m_data.get(), false, false, false, eCalcNormal, false, eRegular);
  CImPar in = qx::testing::LineParameters(6, 1, 1);
  EXPECT_EQ(stage.SetupForScan(&in, nullptr), CCalcRGB2Gray::kNotRGB);
  // The refusal must not reach the successor's set-up.
  EXPECT_EQ(sink.NrSetups(), 0);
  EXPECT_NE(Text().find("RGB2Gray does not have RGB data as input"), std::string::npos);
}

}  // namespace
