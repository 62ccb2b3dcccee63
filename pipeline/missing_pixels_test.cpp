/*
 * Checks CCalcAddPixels with lines whose missing samples are known. MakeMissingPixelsLine turns a
 * full sensor line and a list of gaps into the delivered samples, the gap sets for the mask and
 * the expected output. SetUp feeds the sets through the line mask and returns the engine error, so
 * refusals and successful set-ups use the same path. Run then sends one line through the stage and
 * returns what reached the sink. Since the ramps are straight, interpolation must reproduce the
 * expected line exactly.
 */
#include "pipeline/missing_pixels.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/line_sink.h"
#include "testing/missing_pixels_lines.h"
#include "testing/settings_folders.h"

namespace {

using qx::testing::MakeMissingPixelsLine;
using qx::testing::RaisedEngineError;
using qx::testing::tGapSpec;
using qx::testing::tMissingPixelsLine;

// Straight across every gap (so interpolation restores it exactly), different per camera
// and colour.
int Ramp(int cam, int pixel, int colour) { return 1000 * cam + 100 + 50 * colour + 25 * pixel; }

class MissingPixels : public qx::testing::EngineLogFile {
 protected:
  // The mask's mode is applied before any gap sets are added, which SetUp does for each line.
  MissingPixels() : m_data(&m_listener) {
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
    m_mask.SetNrModes(1);
    m_mask.SetNrCam(3);
    m_mask.ApplyModeByIndex(0);
  }

  // Initialises and sets the stage up for `line`; the engine error text, or "".
  std::string SetUp(CCalcAddPixels& stage, const tMissingPixelsLine& line, int bytesPerSample,
                    eCalcMode mode = eCalcNormal, int outputType = eStitched) {
    const bool b16 = bytesPerSample == 2;
    stage.SetSuccessor(&m_sink);
    stage.Init(&m_data, b16, b16, b16, mode, false, eRegular);
    line.AddSetsTo(m_mask);
    CImPar in;
    in.m_iNrColors = line.colours;
    in.m_iBytesPerSample = bytesPerSample;
    in.SetNrCam(3);
    // The stage's input width is the delivered count, without the missing pixels; the output width
    // has to come from the sets.
    for (int c = 0; c < 3; ++c) in.SetPixelsPerCamera(c, line.deliveredPerCamera[static_cast<std::size_t>(c)]);
    ScanPar::OutputType(in) = outputType;
    // The error is returned as text, so a test for a good set-up compares with "" and a refusal
    // with its message.
    return RaisedEngineError([&] { ASSERT_EQ(stage.SetupForScan(&in, &m_mask), 0); });
  }
  // One line through the stage: the samples it put out.
  std::vector<std::uint16_t> Run(CCalcAddPixels& stage, const tMissingPixelsLine& line, int bytesPerSample) {
    std::vector<std::uint8_t> bytes = tMissingPixelsLine::Bytes(line.delivered, bytesPerSample);
    tBuffer b;
    b.pData = bytes.data();
    b.lBufferSize = static_cast<int>(bytes.size());
    b.lNrUsed = b.lBufferSize;
    // The sink collects across several runs in one test, so only a buffer added by this call
    // counts as the result.
    const std::size_t before = m_sink.Buffers().size();
    stage.Process(&b);
    // Holds with marking on as well, where the stage blackens pixels in a copy of its own.
    EXPECT_EQ(bytes, tMissingPixelsLine::Bytes(line.delivered, bytesPerSample)) << "the input line was changed";
    std::vector<std::uint16_t> out;
    // No new buffer gives an empty result, which then fails the caller's comparison.
    if (m_sink.Buffers().size() != before + 1) return out;
    const auto& data = m_sink.Buffers().back().data;
    // Puts 16-bit samples together from the low byte first, so both depths compare as the same
    // type.
    for (std::size_t i = 0; i < data.size(); i += static_cast<std::size_t>(bytesPerSample))
      out.push_back(static_cast<std::uint16_t>(bytesPerSample == 2 ? data[i] | data[i + 1] << 8 : data[i]));
    return out;
  }

  qx::testing::ScopedSettingsFolders m_settings;
  // Declared before m_data, which is constructed with its address and must be destroyed first.
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  CLineMask m_mask;
  qx::testing::CLineSink m_sink{1 << 16};
};

TEST_F(MissingPixels, GapOfThreeBetween100And200Gets125150175) {
  // Camera 1: pixels 0 … 9 with 100 at 4 and 200 at the delivered pixel after the gap.
  auto value = [](int, int pixel, int) { return pixel <= 4 ? 100 : pixel >= 8 ? 200 : 0; };
  // The function gives 0 for the missing pixels 5 to 7, so the values 125, 150 and 175 can only
  // come from interpolation.
  for (int bytes : {1, 2}) {
    SCOPED_TRACE(bytes);
    const tMissingPixelsLine line = MakeMissingPixelsLine({6, 10, 6}, 1, {tGapSpec{1, 4, 3}}, value);
    CCalcAddPixels stage;
    ASSERT_EQ(SetUp(stage, line, bytes), "");
    const auto out = Run(stage, line, bytes);
    ASSERT_EQ(out.size(), 22u);
    // Camera 0 fills output pixels 0 to 5, so camera 1 with its 10 restored pixels lies at 6 to
    // 15.
    const std::vector<std::uint16_t> camera1(out.begin() + 6, out.begin() + 16);
    EXPECT_EQ(camera1, (std::vector<std::uint16_t>{100, 100, 100, 100, 100, 125, 150, 175, 200, 200}));
  }
}

// Goes through the four keep and remove combinations, partly filled gaps, several gaps in a line
// and gaps next to a camera's last pixel, for one and three colours and both sample sizes.
TEST_F(MissingPixels, EveryBorderCombinationAndSelectionRestoresTheTruth) {
  struct tCase {
    const char* name;
    std::vector<tGapSpec> gaps;
  };
  // Only the second of three missing pixels enters the image. It must get the value of its true
  // place, halfway between the borders, not that of a gap of one.
  const std::vector<bool> middle = {false, true, false};
  const std::vector<tCase> cases = {
      {"keep keep", {{1, 4, 3}}},
      {"middle of three only", {{1, 4, 3, eKeep, eKeep, middle}}},
      {"right border removed", {{1, 4, 3, eKeep, eRemove}}},
      {"left border removed", {{1, 4, 3, eRemove, eKeep}}},
      {"both removed", {{1, 4, 3, eRemove, eRemove}}},
      {"both removed, one of three", {{1, 4, 3, eRemove, eRemove, middle}}},
      {"two gaps in one camera and one in another",
       {{1, 2, 2}, {1, 9, 4, eRemove, eKeep, {true, false, true, true}}, {2, 0, 1}}},
      {"gap right before the camera's last pixel", {{0, 9, 5}, {2, 14, 2, eKeep, eRemove}}},
  };
  for (const tCase& c : cases) {
    for (int colours : {1, 3}) {
      for (int bytes : {1, 2}) {
        SCOPED_TRACE(std::string(c.name) + ", colours " + std::to_string(colours) + ", bytes " +
                     std::to_string(bytes));
        // 8-bit lines keep the ramp below 256.
        auto value = [bytes](int cam, int pixel, int colour) {
          // The largest 8-bit sample is 10 + 3 * 2 + 7 * 19 = 149, in camera 1, so nothing wraps.
          return bytes == 2 ? Ramp(cam, pixel, colour) : 10 * cam + 3 * colour + 7 * pixel;
        };
        const tMissingPixelsLine line = MakeMissingPixelsLine({16, 20, 18}, colours, c.gaps, value);
        // The stage uses one arithmetic for every mode, so asking for SSE4.1 must give the same
        // samples.
        for (eCalcMode mode : {eCalcNormal, eCalcSSE41}) {
          // A stage takes only one full init, so each combination needs a new one.
          CCalcAddPixels stage;
          ASSERT_EQ(SetUp(stage, line, bytes, mode), "");
          CImPar out;
          stage.GetOutputParameters(&out);
          for (int cam = 0; cam < 3; ++cam)
            EXPECT_EQ(out.GetPixelsPerCamera(cam), line.outputPerCamera[static_cast<std::size_t>(cam)]) << cam;
          EXPECT_EQ(Run(stage, line, bytes), line.truth);
        }
      }
    }
  }
}

// Each case breaks one rule of the set-up check: Pixel2 must lie within the delivered pixels and
// have one before it, the inserted pixels must fit the output width, and that width may not be
// negative. In the last case 10 pixels and a change of -40 would leave -30.
TEST_F(MissingPixels, SetsThatWouldLeaveTheirCameraAreRefusedAtSetUp) {
  struct tCase {
    const char* name;
    int cam;
    int pixel2;
    int missing;
    int toBeAdded;
  };
  // Marks the cases in which the number to be added simply equals the number missing; no case uses
  // it as a real count.
  constexpr int kIncluded = -1000;  // toBeAdded: the included count
  // Camera 1 delivers 10 pixels.
  for (const tCase& c : {tCase{"right border beyond the camera", 1, 10, 2, kIncluded},
                         tCase{"right border far beyond the line", 1, 100000, 2, kIncluded},
                         tCase{"no left border", 1, 0, 2, kIncluded},
                         tCase{"negative index", 1, -5, 2, kIncluded},
                         tCase{"more inserted than the line grows by", 1, 9, 3, 0},
                         tCase{"line shrinks below nothing", 0, 3, 0, -40}}) {
    SCOPED_TRACE(c.name);
    tMissingPixelsLine line = MakeMissingPixelsLine({10, 10, 10}, 1, {}, Ramp);
    tMissingPixelSet s{};
    // The left border directly precedes Pixel2, as in a well-formed set, so that only the value
    // under test is wrong.
    s.Pixel1 = {c.pixel2 - 1, eKeep};
    s.Pixel2 = {c.pixel2, eKeep};
    s.NrMissingPixels = c.missing;
    for (int i = 0; i < c.missing; ++i) s.IncludedInImage[i] = true;
    s.NrPixelsToBeAdded = c.toBeAdded == kIncluded ? c.missing : c.toBeAdded;
    line.sets[static_cast<std::size_t>(c.cam)].push_back(s);
    CCalcAddPixels stage;
    EXPECT_EQ(SetUp(stage, line, 2), "Missing pixel set outside the camera line");
  }
  // Sets out of order.
  tMissingPixelsLine line = MakeMissingPixelsLine({10, 10, 10}, 1, {{1, 6, 1}, {1, 2, 1}}, Ramp);
  // Pixel2 indices must rise from set to set. With the later gap first, the second copy would get
  // a negative pixel count.
  std::swap(line.sets[1][0], line.sets[1][1]);
  CCalcAddPixels stage;
  EXPECT_EQ(SetUp(stage, line, 2), "Missing pixel set outside the camera line");
}

// Set-up lets an unknown border action pass, and the first line raises instead. The caller sees
// the general processing error, while the exact reason is found only in the log.
TEST_F(MissingPixels, UnknownBorderActionEndsTheLineWithTheEngineError) {
  tMissingPixelsLine line = MakeMissingPixelsLine({10, 10, 10}, 1, {{1, 4, 2}}, Ramp);
  line.sets[1][0].Pixel2.Action = eNotUsed;
  CCalcAddPixels stage;
  ASSERT_EQ(SetUp(stage, line, 2), "");
  std::vector<std::uint8_t> bytes = tMissingPixelsLine::Bytes(line.delivered, 2);
  tBuffer b;
  b.pData = bytes.data();
  b.lBufferSize = b.lNrUsed = static_cast<int>(bytes.size());
  EXPECT_EQ(RaisedEngineError([&] { stage.Process(&b); }), "Caught ERROR in CCalculation::Process");
  EXPECT_NE(Text().find("Combination may not occur"), std::string::npos);
}

// Lines of this output type are refused before the mask is used, so a line without gaps is enough.
TEST_F(MissingPixels, TotalPixelLinesAreRefused) {
  const tMissingPixelsLine line = MakeMissingPixelsLine({10, 10, 10}, 1, {}, Ramp);
  CCalcAddPixels stage;
  EXPECT_EQ(SetUp(stage, line, 2, eCalcNormal, eTotalPixels),
            "Unhandled: m_ImParsInput.outputType == eTotalPixels in CCalcAddPixels");
}

TEST_F(MissingPixels, MarkingBlackensOnePixelBeforeAndOneDeliveredPixelAfterEachGap) {
  // The stage reads the setting in its constructor, so the file must be written before the stage
  // is created.
  m_settings.WriteFixedIni("[EXTRAS]\nMARK_INTERPOLATED_PIXELS=1\n");
  for (int bytes : {1, 2}) {
    SCOPED_TRACE(bytes);
    // No sample of the ramp is 0, so every 0 in the output comes from marking.
    auto value = [](int cam, int pixel, int) { return 1 + 10 * cam + pixel; };
    // Camera 1: 20 sensor pixels, a gap of 2 after delivered pixel 8 (sensor 9 and 10).
    const tMissingPixelsLine line = MakeMissingPixelsLine({12, 20, 12}, 1, {{1, 8, 2}}, value);
    CCalcAddPixels stage;
    ASSERT_EQ(SetUp(stage, line, bytes), "");
    const auto out = Run(stage, line, bytes);
    ASSERT_EQ(out.size(), line.truth.size());
    // Behind the gap the write position is camera start 12 + 10 copied + 2 inserted = 24;
    // the marked pixel lies N + 5 (16-bit) or N + 4 (8-bit) before it; the delivered
    // pixel r + 3 (read position 12 + 10 + 3) is delivered pixel 13 of camera 1, which
    // goes out at 12 + 13 + 2.
    const std::size_t marked = bytes == 2 ? 24 - 7 : 24 - 6;
    // The pixel is blackened in the input copy, so it comes out shifted by the two inserted
    // pixels, at 27, for both sample sizes.
    const std::size_t after = 12 + 13 + 2;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i == marked || i == after) {
        EXPECT_EQ(out[i], 0) << i;
      } else {
        // All other pixels, including the two interpolated ones, must keep their expected values.
        EXPECT_EQ(out[i], line.truth[i]) << i;
      }
    }
  }
}

}  // namespace
