/*
 * Checks the table arithmetic through the two free functions, mostly on 256-entry tables that can
 * be verified by hand, then the whole stage in front of a line sink. The stage tests share a
 * fixture that fills the scanner data, sets the stage up for three cameras and reads back what
 * Process handed to the sink. Init runs once per stage, and further scans on the same stage need
 * just another SetupForScan. Errors are compared by their text, and whether tables were rebuilt or
 * kept is read from the engine log.
 */
#include "pipeline/linearity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"

namespace {

using namespace qx::pipeline;
using qx::testing::RaisedEngineError;

// Passes size - 1 as the maximum, so 255 or 65535 is both the last index and the highest output.
std::vector<std::uint16_t> Curve(const tLinearityPoints& p, int size) {
  std::vector<std::uint16_t> lut(static_cast<std::size_t>(size));
  LinearityCurve(p, size, size - 1, lut.data());
  return lut;
}

// With the gray points at (0, 0), one straight line runs to the white point. In the large table
// white is 65280 = 255 × 256, so entries 65281 to 65535 lie above it and have to continue the
// identity as well.
TEST(LinearityCurve, NeutralPointsGiveTheIdentity) {
  for (int size : {256, 65536}) {
    const int white = size == 256 ? 255 : 65280;
    const auto lut = Curve({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {white, white}}, size);
    for (int i = 0; i < size; ++i) ASSERT_EQ(lut[static_cast<std::size_t>(i)], i) << size;
  }
}

// Entry 16 tells the two candidate lines apart: the line from (0, 0) gives 16 there, while one
// starting at the black point (16, 0) would give 0.
TEST(LinearityCurve, BlackPointAt16ClampsBelowAndTheSegmentTestsDecideAbove) {
  const auto lut = Curve({{16, 0}, {0, 0}, {0, 0}, {0, 0}, {255, 255}}, 256);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(lut[static_cast<std::size_t>(i)], 0) << i;
  // From 16 on the line from (0, 0) to the white point, not from the black point.
  for (int i = 16; i < 256; ++i) EXPECT_EQ(lut[static_cast<std::size_t>(i)], i) << i;
}

// The probes sit inside each segment: entry 30 is 0 + 20 × 100 / 40 = 50, entry 75 is 100 + 25 ×
// 20 / 50 = 110, entry 125 is 120 + 25 × 80 / 50 = 160 and entry 175 is 200 + 25 × 50 / 50 = 225.
// Above the white point the curve runs on to (255, 255).
TEST(LinearityCurve, SegmentsInterpolateBetweenTheirPoints) {
  const auto lut = Curve({{10, 0}, {50, 100}, {100, 120}, {150, 200}, {200, 250}}, 256);
  EXPECT_EQ(lut[5], 0);
  EXPECT_EQ(lut[30], 50);
  EXPECT_EQ(lut[75], 110);
  EXPECT_EQ(lut[125], 160);
  EXPECT_EQ(lut[175], 225);
  EXPECT_EQ(lut[200], 250);
  EXPECT_EQ(lut[255], 255);
  EXPECT_EQ(lut[228], 253);  // 250 + 28 × 5 / 55, rounded
}

// Two points share the input 200, so the curve jumps there. Entry 199 is 199 × 100 / 200 = 99.5,
// rounded to 100, and the next entry already has the white output.
TEST(LinearityCurve, AGrayPointAtTheWhiteInputTakesTheWhiteOutputWithoutDividingByZero) {
  const auto lut = Curve({{0, 0}, {0, 0}, {0, 0}, {200, 100}, {200, 250}}, 256);
  EXPECT_EQ(lut[199], 100);  // the last gray segment, (0, 0) to (200, 100)
  EXPECT_EQ(lut[200], 250);
  EXPECT_EQ(lut[201], 250);  // 250 + 1 × 5 / 55, rounded
  EXPECT_EQ(lut[255], 255);
}

// Without the limit a 16-bit entry would wrap around: 200000 would be stored as 3392, and the
// black output of -5000 as 60536, a bright value where black is due.
TEST(LinearityCurve, ValuesBeyondTheTableRangeAreLimited) {
  const auto lut = Curve({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1000, 200000}}, 65536);
  EXPECT_EQ(lut[0], 0);
  EXPECT_EQ(lut[1000], 65535);
  const auto low = Curve({{100, -5000}, {0, 0}, {0, 0}, {0, 0}, {255, 255}}, 256);
  EXPECT_EQ(low[50], 0);
}

// The table starts out filled with 7 rather than 0, so an entry the function failed to write does
// not pass for black.
std::vector<std::uint16_t> WithBW(const std::vector<std::uint16_t>& curve, int bi, int bo, int wi, int wo) {
  std::vector<std::uint16_t> lut(curve.size(), 7);
  const int size = static_cast<int>(curve.size());
  LinearityWithBWPoint(curve.data(), size, size - 1, bi, bo, wi, wo, lut.data());
  return lut;
}

TEST(LinearityBWPoint, FillsBlackUpToTheBlackPointAndWhiteAfterTheWhitePoint) {
  const auto identity = Curve({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {255, 255}}, 256);
  const auto lut = WithBW(identity, 10, 0, 200, 255);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(lut[static_cast<std::size_t>(i)], 0) << i;
  // The white point is reached at 200: the last interpolated entry; 201 the first white.
  EXPECT_EQ(lut[11], 1);
  // The white output belongs to entry 201, so entry 200 stays just short of it: 190 × 255 / 191 =
  // 253.7, rounded to 254.
  EXPECT_EQ(lut[200], 254);
  for (int i = 201; i < 256; ++i) EXPECT_EQ(lut[static_cast<std::size_t>(i)], 255) << i;
  for (int i = 12; i <= 200; ++i)
    EXPECT_GE(lut[static_cast<std::size_t>(i)], lut[static_cast<std::size_t>(i - 1)]) << i;
}

// From (0, 0) to (255, 255) the correction has slope 1, so each interpolated entry keeps its
// value.
TEST(LinearityBWPoint, NeutralPointsKeepTheCurveInside) {
  const auto identity = Curve({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {255, 255}}, 256);
  const auto lut = WithBW(identity, 0, 0, 255, 255);
  for (int i = 0; i < 255; ++i) EXPECT_EQ(lut[static_cast<std::size_t>(i)], i) << i;
}

// The flat table stays at 50, below the black input 60, so there is no entry at which the black
// point is reached. The result has to be the black output 3 throughout, with no white part at the
// end.
TEST(LinearityBWPoint, ABlackPointTheCurveNeverReachesMakesEverythingBlack) {
  const auto dark = Curve({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {255, 100}}, 256);  // at most 100 … 255 at the end
  std::vector<std::uint16_t> low(256, 50);
  const auto lut = WithBW(low, 60, 3, 200, 250);
  for (std::uint16_t v : lut) ASSERT_EQ(v, 3);
  EXPECT_EQ(WithBW(dark, 0, 0, 255, 255)[0], 0);
}

// The identity first reaches 255 at its last entry, which leaves no width between black and white
// point to interpolate over. An engine error is expected here, not a division by zero.
TEST(LinearityBWPoint, ABlackPointReachedOnlyAtTheLastEntryIsRefused) {
  const auto identity = Curve({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {255, 255}}, 256);
  EXPECT_EQ(RaisedEngineError([&] { WithBW(identity, 255, 0, 255, 255); }), "(i != iWP)");
}

class Linearity : public qx::testing::EngineLogFile {
 protected:
  // The scanner's neutral linearity points: black (0, 0), white (65280, 65280).
  Linearity() : m_data(&m_listener) {
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
    m_data.SetGrayToneMatchMode(false);
  }

  // 16-bit stage on three cameras of `perCamera` pixels; bw: per channel {bi, bo, wi, wo}
  // in 8-bit units.
  std::string SetUp(CCalcLinearity& stage, int colours, const std::vector<std::array<int, 4>>& bw, int perCamera = 5,
                    bool b16 = true, eMemoryMode memory = eRegular, int outputType = eStitched) {
    // The successor is set before Init. An error from Init is returned at once without trying a
    // scan, so the caller's comparison sees the first error raised.
    stage.SetSuccessor(&m_sink);
    const std::string init = RaisedEngineError([&] { stage.Init(&m_data, b16, b16, b16, eCalcSSE2, false, memory); });
    if (!init.empty()) return init;
    return Scan(stage, colours, bw, perCamera, b16, outputType);
  }
  // The set-up of a further scan.
  std::string Scan(CCalcLinearity& stage, int colours, const std::vector<std::array<int, 4>>& bw, int perCamera = 5,
                   bool b16 = true, int outputType = eStitched) {
    // A line holds 3 × perCamera × colours samples: with the default of 5 pixels that is 45 for
    // three colours and 15 for gray. Lines given to Process in the tests have these lengths.
    CImPar in;
    in.m_iNrColors = colours;
    in.m_iBytesPerSample = b16 ? 2 : 1;
    in.SetNrCam(3);
    for (int c = 0; c < 3; ++c) in.SetPixelsPerCamera(c, perCamera);
    ScanPar::OutputType(in) = outputType;
    // All four channels are filled whatever the number of colours; gray scans are steered by row
    // 3, colour scans by rows 0 to 2.
    for (int ch = 0; ch < 4; ++ch)
      for (int v = 0; v < 4; ++v)
        ScanPar::BWPoint(in, ch, static_cast<ScanPar::eBWValue>(v)) =
            bw[static_cast<std::size_t>(ch)][static_cast<std::size_t>(v)];
    // The assertion sits in a lambda without a return value, so a non-zero result fails the test
    // but leaves just the lambda, and Scan still returns its text.
    return RaisedEngineError([&] { ASSERT_EQ(stage.SetupForScan(&in, nullptr), 0); });
  }
  // Works on a copy, so the caller can compare the result with its untouched input. Buffer sizes
  // count bytes, hence two per sample.
  std::vector<std::uint16_t> Run(CCalcLinearity& stage, const std::vector<std::uint16_t>& samples) {
    std::vector<std::uint16_t> line(samples);
    tBuffer b;
    b.pData = reinterpret_cast<unsigned char*>(line.data());
    b.lBufferSize = b.lNrUsed = static_cast<int>(line.size() * 2);
    stage.Process(&b);
    const auto& data = m_sink.Buffers().back().data;
    std::vector<std::uint16_t> out(data.size() / 2);
    // The sink keeps bytes, low byte first: 0x34, 0x12 become 0x1234.
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    return out;
  }

  // Declared before m_data, which is constructed with its address, and therefore also destroyed
  // after it.
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  qx::testing::CLineSink m_sink{1 << 16};
};

const std::vector<std::array<int, 4>> kNeutralBW = {
    {0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}};

TEST_F(Linearity, TheScannersNeutralPointsWithNeutralUserPointsPassTheLine) {
  CCalcLinearity stage;
  ASSERT_EQ(SetUp(stage, 3, kNeutralBW), "");
  EXPECT_EQ(stage.NrRelevantCameras(), 3);
  std::vector<std::uint16_t> line;
  // The highest sample is 44 × 1400 = 61600, below the white level 65280, so no sample touches the
  // limit.
  for (int i = 0; i < 45; ++i) line.push_back(static_cast<std::uint16_t>(i * 1400));
  EXPECT_EQ(Run(stage, line), line);
}

TEST_F(Linearity, EachColourTakesItsOwnUserPointsInSixteenBitUnits) {
  CCalcLinearity stage;
  // Red's white point at level 128: from there on red is white (65280).
  ASSERT_EQ(SetUp(stage, 3, {{0, 0, 128, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}}), "");
  // The samples are interleaved by colour, so red is at every third index. The level 51200 lies
  // above red's white point of 128 × 256 = 32768, while green and blue keep it.
  std::vector<std::uint16_t> line(45, 200 * 256);
  const auto out = Run(stage, line);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i % 3 == 0 ? 65280 : 200 * 256) << i;
}

TEST_F(Linearity, RuntimeGrayMatchingServesEveryCameraFromCameraZero) {
  m_data.DisableGrayPatches(true);
  CCalcLinearity stage;
  ASSERT_EQ(SetUp(stage, 1, {{0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, {16, 0, 255, 255}}), "");
  EXPECT_EQ(stage.NrRelevantCameras(), 1);
  // The input equals the gray black point, 16 × 256 = 4096, on all 15 pixels. Pixels 5 to 14
  // belong to cameras 1 and 2 and turn black just because camera 0's table is applied to them too.
  const auto out = Run(stage, std::vector<std::uint16_t>(15, 16 * 256));
  for (std::uint16_t v : out) EXPECT_EQ(v, 0);
}

TEST_F(Linearity, EqualUserPointsKeepTheTablesAndNewOnesRebuildThem) {
  OpenLog(3);
  CCalcLinearity stage;
  ASSERT_EQ(SetUp(stage, 1, kNeutralBW), "");
  ASSERT_EQ(Scan(stage, 1, kNeutralBW), "");
  EXPECT_NE(Text().find("  No need to recalculate BW points in Linearity"), std::string::npos);
  ASSERT_EQ(Scan(stage, 1, {{0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 100, 255}}), "");
  EXPECT_LT(stage.Lut(2, 3)[100 * 256], 65280);  // reached here: the last interpolated entry
  EXPECT_EQ(stage.Lut(2, 3)[100 * 256 + 1], 65280);
  // A change of the scanner's points rebuilds the curves and forces the next set-up to
  // rebuild the applied tables.
  stage.Notify(eLinearityPoints);
  // The user points are the same as in the scan before, so the notification alone can cause this
  // rebuild.
  ASSERT_EQ(Scan(stage, 1, {{0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 100, 255}}), "");
  // The first and last hit being the same means the message was written once. It was already there
  // before the third scan, so neither the third nor the fourth scan kept its tables.
  EXPECT_EQ(Text().find("  No need to recalculate BW points in Linearity"),
            Text().rfind("  No need to recalculate BW points in Linearity"));
}

// The curves are made again only from changed points, but then always: after each
// notification every curve is the one its current points give.
TEST_F(Linearity, EachCurveFollowsItsPointsAcrossNotifications) {
  CCalcLinearity stage;
  ASSERT_EQ(SetUp(stage, 3, kNeutralBW), "");
  // Reads the current points back from the scanner data and computes the curve afresh, so a curve
  // left over from older points shows up in whichever camera and colour it sits.
  auto expectCurvesOfThePoints = [&](const char* when) {
    for (int c = 0; c < stage.NrRelevantCameras(); ++c) {
      for (int k = 0; k < 4; ++k) {
        tLinearityPoints p{};
        m_data.GetLinearity(c, k, &p);
        const auto want = Curve(p, 65536);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), stage.Curve(c, k))) << when << " camera " << c << " colour " << k;
      }
    }
  };
  expectCurvesOfThePoints("first");
  // A copy is needed because the stage may overwrite its own table at the next notification.
  const std::vector<std::uint16_t> neutral(stage.Curve(1, 2), stage.Curve(1, 2) + 65536);
  stage.Notify(eMode);  // the same points
  expectCurvesOfThePoints("same points");
  // New points for one curve, as a calibration stores them into the applied mode.
  auto& mode = const_cast<CModeData&>(m_data.Mode(m_data.GetAppliedModeIndex()));
  const tLinearityPoints changed = {{10 * 256, 0}, {60 * 256, 40 * 256}, {0, 0}, {0, 0}, {240 * 256, 65280}};
  mode.SetLinearity(1, 2, &changed);
  stage.Notify(eLinearityPoints);
  expectCurvesOfThePoints("new points");
  // Guards the test itself: had the new points not arrived, the comparison above would still pass
  // with the old curve.
  EXPECT_FALSE(std::equal(neutral.begin(), neutral.end(), stage.Curve(1, 2))) << "the new points changed no curve";
  stage.Notify(eMode);
  expectCurvesOfThePoints("again");
}

TEST_F(Linearity, AtLogLevelFourCameraOnesFirstCurveIsDumpedAsItIsMade) {
  OpenLog(4);
  CCalcLinearity stage;
  ASSERT_EQ(SetUp(stage, 3, kNeutralBW, 5, false), "");
  std::string dump;
  for (int i = 0; i < 256; ++i) {
    // The log counts from one: camera 1, colour 0 and entry 0 appear as (2,1,1).
    dump += "      LUT_WithoutUserBWPoint(2,1," + std::to_string(i + 1) + ") = " + std::to_string(stage.Curve(1, 0)[i]) +
            ";\n";
  }
  const std::string text = Text();
  EXPECT_NE(text.find(dump), std::string::npos) << text.substr(0, 4000);
  std::size_t entries = 0;
  for (std::size_t at = text.find("LUT_WithoutUserBWPoint("); at != std::string::npos;
       at = text.find("LUT_WithoutUserBWPoint(", at + 1))
    ++entries;
  // Three cameras with four colours have 12 curves; a total of 256 lines shows that none of the
  // other 11 was dumped.
  EXPECT_EQ(entries, 256u) << "one dump of one curve";
}

TEST_F(Linearity, AnEightBitStageWorksOnBytes) {
  CCalcLinearity stage;
  ASSERT_EQ(SetUp(stage, 1, {{0, 0, 255, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, {16, 0, 255, 255}}, 5, false), "");
  // The first five bytes are camera 0's pixels, at the black point, around it and up to white; the
  // padding fills the other two cameras. Byte values index the table directly, so the black point
  // 16 is not scaled by 256 here.
  std::vector<std::uint8_t> line = {0, 16, 17, 128, 255};
  line.resize(15, 100);
  tBuffer b;
  b.pData = line.data();
  b.lBufferSize = b.lNrUsed = 15;
  stage.Process(&b);
  const auto& out = m_sink.Buffers().back().data;
  ASSERT_EQ(out.size(), 15u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[4], 255);
  EXPECT_LT(out[2], 17);
  EXPECT_LT(out[3], 128);
}

// Each case has its own stage, because the errors come at different steps: the first in Init, the
// second in the set-up, the third in Process after a set-up that succeeded. In the third, the
// raised text is the general one of the base class and the actual reason is found in the log.
TEST_F(Linearity, Errors) {
  {
    CCalcLinearity stage;
    stage.SetSuccessor(&m_sink);
    EXPECT_EQ(RaisedEngineError([&] { stage.Init(&m_data, true, true, false, eCalcNormal, false, eRegular); }),
              "No up/downgrade 8/16 Bit modes done by CCalcLinearity");
  }
  {
    CCalcLinearity stage;
    EXPECT_EQ(SetUp(stage, 1, kNeutralBW, 5, true, eRegular, eTotalPixels),
              "Unhandled: m_ImParsInput.outputType == eTotalPixels in LIN");
  }
  {
    CCalcLinearity stage;
    ASSERT_EQ(SetUp(stage, 1, kNeutralBW, 5, true, eZero), "");
    std::vector<std::uint16_t> line(15, 0);
    tBuffer b;
    b.pData = reinterpret_cast<unsigned char*>(line.data());
    b.lBufferSize = b.lNrUsed = 30;
    EXPECT_EQ(RaisedEngineError([&] { stage.Process(&b); }), "Caught ERROR in CCalculation::Process");
    EXPECT_NE(Text().find("Linearity not active for eZero"), std::string::npos);
  }
}

}  // namespace
