/*
 * Checks the gain and offset correction at two levels. The first tests call the group and
 * single-sample functions directly on random tables, comparing the SSE2 form with its scalar twin
 * and with the double-precision form. The fixture tests drive a whole stage: they write known
 * gains and offsets into the scanner data, set the stage up with a line mask and input parameters,
 * then read back its tables or push one line through into a sink. Calibration has to be written
 * before the set-up that gathers it, and the calculation parameters handed over after it.
 */
#include "pipeline/pixel_gain_offset.h"

#include <cstdint>
#include <random>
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

namespace {

using namespace qx::pipeline;
using qx::testing::RaisedEngineError;

// Both forms get the same random tables and line, and must agree on every output of every group.
// The random seed is fixed, so a failure repeats on the next run with the same data.
TEST(PixelGainOffsetGroups, Sse2EqualsTheScalarTwinForEveryWidthAndScale) {
  std::mt19937 random(11);
  for (int width = 1; width <= 64; ++width) {
    for (bool input16 : {true, false}) {
      for (int shift : {0, 2, 7}) {
        for (int braille : {0, 1}) {
          // The division always leaves one group more than the full ones: width 7 gives 1 group,
          // width 8 gives 2 and width 64 gives 9. Tables and outputs are sized to these whole
          // groups, so a group reaching past the width stays inside the vectors.
          const int groups = width / 8 + 1;  // whole groups over the padded width
          const std::size_t n = static_cast<std::size_t>(groups) * 8;
          // The line has two bytes per sample for the 16-bit case; with byte input only the first
          // n bytes are samples.
          std::vector<std::uint8_t> gh(n), gl(n), oh(n), ol(n), line(2 * n);
          for (std::size_t i = 0; i < n; ++i) {
            // Gains around unit gain and up to the lanes' signed limit and beyond.
            gh[i] = static_cast<std::uint8_t>(random() % 0x90);
            gl[i] = static_cast<std::uint8_t>(random());
            // Stored offsets reach 63 × 256 + 255 = 16383. With s = 0 that is a quarter of the
            // 16-bit scale, so many samples fall below their offset and the lower limit is
            // exercised too.
            oh[i] = static_cast<std::uint8_t>(random() % 64);
            ol[i] = static_cast<std::uint8_t>(random());
          }
          for (auto& b : line) b = static_cast<std::uint8_t>(random());
          // Filled by position, so the order must follow the members of the struct: gain high,
          // gain low, offset high, offset low, s, f. It holds bare pointers into the vectors
          // above, which must outlive it.
          const tPixelGainOffsetTables t{gh.data(), gl.data(), oh.data(), ol.data(), shift, braille};
          // Different fill values make a sample that neither form writes show up as 1 against 2
          // instead of passing as equal.
          std::vector<std::uint16_t> scalar(n, 1), sse2(n, 2);
          PixelGainOffsetGroupsScalar(line.data(), input16, scalar.data(), 0, groups, t);
          PixelGainOffsetGroupsSse2(line.data(), input16, sse2.data(), 0, groups, t);
          ASSERT_EQ(scalar, sse2) << "width " << width << ", 16-bit " << input16 << ", s " << shift << ", f "
                                  << braille;
        }
      }
    }
  }
}

TEST(PixelGainOffsetGroups, GroupsStayWithinTheirTruncationOfTheExactCorrection) {
  // Gains up to 2.0 with f up to 1 (below the lanes' signed limit), 16-bit samples.
  std::mt19937 random(5);
  const std::size_t n = 64;
  std::vector<std::uint8_t> gh(n), gl(n), oh(n), ol(n), line(2 * n);
  for (int round = 0; round < 200; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      // The largest gain is 0x1FFF = 8191, just under 2.0; doubled by f = 1 it is 16382, still
      // below the signed limit of 32767.
      gh[i] = static_cast<std::uint8_t>(random() % 0x20);
      gl[i] = static_cast<std::uint8_t>(random());
      // Offsets stay below 4096, which at s = 2 takes less than 1024 off a 16-bit sample, so most
      // random samples stay above zero.
      oh[i] = static_cast<std::uint8_t>(random() % 16);
      ol[i] = static_cast<std::uint8_t>(random());
    }
    for (auto& b : line) b = static_cast<std::uint8_t>(random());
    const int braille = round % 2;
    const tPixelGainOffsetTables t{gh.data(), gl.data(), oh.data(), ol.data(), 2, braille};
    std::vector<std::uint16_t> group(n), exact(n);
    PixelGainOffsetGroupsSse2(line.data(), true, group.data(), 0, 8, t);
    PixelGainOffsetSamplesDouble(line.data(), true, exact.data(), 0, static_cast<int>(n), t);
    for (std::size_t i = 0; i < n; ++i) {
      // On the half scale the halved sample loses under 1/2 and the shifted offset under
      // 1, and the product's shift truncates under 1; doubled, and with the exact form's
      // rounding: at most gain + 2.5 below and 2 × gain + 0.5 above.
      const double gain = (gh[i] * 256 + gl[i]) * (1 << braille) / 4096.0;
      // For unit gain the group result may lie up to 3.5 below the exact one and up to 2.5 above
      // it. The 16-bit operands are promoted to int before the subtraction, so a negative
      // difference does not wrap and simply meets the bound.
      EXPECT_LE(exact[i] - group[i], gain + 2.5) << i;
      EXPECT_LE(group[i] - exact[i], 2.0 * gain + 0.5) << i;
    }
  }
}

// Three cameras of 12 sensor pixels, image area 3 … 9; camera 1 does not transfer its
// image pixel 2 (sensor 5). The scanner data's calibration arrays get gain 4096 + 16 q + c
// and offset 100 k + q for camera c, colour k and sensor pixel q.
class PixelGainOffset : public qx::testing::EngineLogFile {
 protected:
  // The checks here use EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  PixelGainOffset() : m_data(&m_listener) {
    qx::testing::FillScannerData(m_data, qx::testing::tDesignData{});
    EXPECT_TRUE(m_data.ApplyMode(150));
    m_mask.SetNrModes(1);
    m_mask.SetNrCam(3);
    m_mask.ApplyModeByIndex(0);
    m_mask.SetOpticalResolution(150);
    for (int c = 0; c < 3; ++c) {
      m_mask.SetNrPixels(c, 12);
      m_mask.SetNrTotalPixels(c, 12);
      m_mask.UnmaskAll(c);
      m_mask.SetArea(c, eDW_L, 0, 1);
      m_mask.SetArea(c, eIM, 3, 9);
    }
    // The index counts from the start of the image area, so 2 means sensor 3 + 2 = 5. Camera 1
    // therefore delivers 6 image pixels and the others 7, 20 in all.
    m_mask.Mask(1, eIM, 2);
    m_mask.IndexAreas(0);
  }
  // Writes the calibration straight into the scanner data's arrays, split into high and low bytes.
  // Call it before SetUp: the stage copies the values into its own tables at set-up. The length n
  // is the one left by the last of the four calls and is used for all four planes.
  void Calibrate(const std::function<int(int, int, int)>& gain, const std::function<int(int, int, int)>& offset) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 4; ++k) {
        int n = 0;
        unsigned char* planes[4] = {m_data.GetPixelGain(c, k, &n, true), m_data.GetPixelGain(c, k, &n, false),
                                    m_data.GetPixelOffset(c, k, &n, true), m_data.GetPixelOffset(c, k, &n, false)};
        for (int q = 0; q < n; ++q) {
          planes[0][q] = static_cast<unsigned char>(gain(c, q, k) >> 8);
          planes[1][q] = static_cast<unsigned char>(gain(c, q, k));
          planes[2][q] = static_cast<unsigned char>(offset(c, q, k) >> 8);
          planes[3][q] = static_cast<unsigned char>(offset(c, q, k));
        }
      }
    }
  }
  // Returns the text of the engine error raised by Init or, if that passed, by SetupForScan; an
  // empty string means both went through. With perCamera left at −1 the pixel counts match the
  // fixture's mask: 7, 6 and 7.
  std::string SetUp(CCalcPixelGainOffset& stage, int colours, bool input16, bool calc16 = true,
                    eCalcMode mode = eCalcSSE2, int outputType = eStitched, int perCamera = -1) {
    stage.SetSuccessor(&m_sink);
    const std::string init = RaisedEngineError([&] { stage.Init(&m_data, input16, calc16, true, mode, false, eRegular); });
    if (!init.empty()) return init;
    CImPar in;
    in.m_iNrColors = colours;
    in.m_iBytesPerSample = input16 ? 2 : 1;
    in.SetNrCam(3);
    for (int c = 0; c < 3; ++c) in.SetPixelsPerCamera(c, perCamera >= 0 ? perCamera : c == 1 ? 6 : 7);
    ScanPar::OutputType(in) = outputType;
    // ASSERT_EQ needs a function returning void, which the lambda is and SetUp is not. A failed
    // assertion leaves just the lambda; the test is marked failed but SetUp still returns an empty
    // string.
    return RaisedEngineError([&] { ASSERT_EQ(stage.SetupForScan(&in, &m_mask), 0); });
  }
  // One line of samples (16-bit or bytes) through the stage; the 16-bit samples out.
  std::vector<std::uint16_t> Run(CCalcPixelGainOffset& stage, const std::vector<int>& samples, bool input16) {
    std::vector<std::uint8_t> bytes;
    for (int v : samples) {
      bytes.push_back(static_cast<std::uint8_t>(v));
      // Low byte first, the order in which the output is put together again below.
      if (input16) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    tBuffer b;
    b.pData = bytes.data();
    b.lBufferSize = b.lNrUsed = static_cast<int>(bytes.size());
    stage.Process(&b);
    std::vector<std::uint16_t> out;
    const auto& data = m_sink.Buffers().back().data;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(static_cast<std::uint16_t>(data[i] | data[i + 1] << 8));
    return out;
  }

  // Members are constructed in this order, and the scanner data takes the listener's address, so
  // the listener has to stay in front of it.
  qx::testing::CountingListener m_listener;
  CScannerData m_data;
  CLineMask m_mask;
  qx::testing::CLineSink m_sink{1 << 16};
};

// The gain encodes camera and sensor pixel, the offset colour and sensor pixel, so a wrong table
// entry shows where it came from. With one colour, sample 9 is camera 1's image pixel 3, as pixel
// 2 is left out: sensor 6, gain 4096 + 96 + 1 = 4193.
TEST_F(PixelGainOffset, TablesHoldTheTransferredImagePixelsInLineOrder) {
  Calibrate([](int c, int q, int) { return 4096 + 16 * q + c; }, [](int, int q, int k) { return 100 * k + q; });
  for (int colours : {1, 3}) {
    SCOPED_TRACE(colours);
    CCalcPixelGainOffset stage;
    ASSERT_EQ(SetUp(stage, colours, true), "");
    int i = 0;
    for (int c = 0; c < 3; ++c) {
      for (int p = 0; p < 7; ++p) {
        if (c == 1 && p == 2) continue;  // not transferred
        for (int k = 0; k < colours; ++k, ++i) {
          // A one-colour line takes its calibration from the fourth colour plane, index 3; a
          // three-colour line uses planes 0 to 2.
          const int colour = colours == 1 ? 3 : k;
          EXPECT_EQ(stage.GainOfSample(i), 4096 + 16 * (3 + p) + c) << i;
          EXPECT_EQ(stage.OffsetOfSample(i), 100 * colour + 3 + p) << i;
        }
      }
    }
    // The ranges count pixels, not samples, and include their end: the same numbers hold for three
    // colours, where the line has 60 samples.
    EXPECT_EQ(stage.StartIdx(1), 7);
    EXPECT_EQ(stage.EndIdx(1), 12);
    EXPECT_EQ(stage.EndIdx(2), 19);
  }
}

TEST_F(PixelGainOffset, CorrectionCasesInGroupsAndTail) {
  struct tCase {
    const char* name;
    int shift, braille, gain, offset;
    bool input16;
    int in;
    int groupOut, tailOut;  // the last samples of the line are the tail
  };
  // The first case is the one that tells groups from tail: 12345 halves to 6172 and doubles back
  // to 12344, while the double-precision tail keeps 12345. The last case subtracts 4000 / 2 = 2000
  // from 1000 and is held at 0.
  for (const tCase& c : {
           tCase{"unit gain keeps a 16-bit sample but the groups drop its lowest bit", 0, 0, 4096, 0, true, 12345, 12344, 12345},
           tCase{"unit gain stops at 65280", 0, 0, 4096, 0, true, 65535, 65280, 65280},
           tCase{"an 8-bit sample v becomes v x 256", 0, 0, 4096, 0, false, 201, 201 * 256, 201 * 256},
           tCase{"s = 2: offset 1024 subtracts one 8-bit level", 2, 0, 4096, 1024, true, 20000, 20000 - 256, 20000 - 256},
           tCase{"s = 2, 8-bit input: offset 1024 subtracts one level", 2, 0, 4096, 1024, false, 100, 99 * 256, 99 * 256},
           tCase{"f = 1 doubles", 0, 1, 4096, 0, true, 10000, 20000, 20000},
           tCase{"gain 1.5", 0, 0, 6144, 0, true, 10000, 15000, 15000},
           tCase{"below the offset gives 0", 1, 0, 4096, 4000, true, 1000, 0, 0},
       }) {
    for (int colours : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", colours " + std::to_string(colours));
      m_data.SetPixelShiftOffset(c.shift);
      Calibrate([&](int, int, int) { return c.gain; }, [&](int, int, int) { return c.offset; });
      CCalcPixelGainOffset stage;
      ASSERT_EQ(SetUp(stage, colours, c.input16), "");
      // Passed after SetUp, because set-up puts the braille factor back to 0.
      tCalcPars pars;
      pars.BrailleGainFactor = c.braille;
      stage.SetCalcPars(&pars);
      const int samples = 20 * colours;
      const auto out = Run(stage, std::vector<int>(static_cast<std::size_t>(samples), c.in), c.input16);
      ASSERT_EQ(out.size(), static_cast<std::size_t>(samples));
      // More than eight left: groups up to the last group boundary below the end.
      const int groupEnd = (samples - 1) / 8 * 8;
      // The tail starts on a whole pixel. One colour: 20 samples, groups end at 16 and so does the
      // tail's start. Three colours: 60 samples, groups end at 56, but the tail begins at 54, so
      // samples 54 and 55 carry the tail's result.
      const int tailStart = groupEnd / colours * colours;
      for (int i = 0; i < samples; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], i < tailStart ? c.groupOut : c.tailOut) << i;
    }
  }
}

// Parameters given before a set-up are lost, so the braille factor has to be sent again after each
// one.
TEST_F(PixelGainOffset, SetUpResetsTheBrailleFactorUntilTheParametersCome) {
  CCalcPixelGainOffset stage;
  tCalcPars pars;
  pars.BrailleGainFactor = 1;
  stage.SetCalcPars(&pars);
  EXPECT_EQ(stage.BrailleFactor(), 1);
  ASSERT_EQ(SetUp(stage, 1, true), "");
  EXPECT_EQ(stage.BrailleFactor(), 0);
}

TEST_F(PixelGainOffset, RealPixelLinesSkipTheFixedPixelsAfterTheLeftWhitePatch) {
  Calibrate([](int c, int q, int) { return 4096 + 16 * q + c; }, [](int, int, int) { return 0; });
  // Replaces the index the fixture built with 0 fixed pixels; it must happen before SetUp, which
  // reads the mask.
  m_mask.IndexAreas(3);  // 3 fixed pixels after the left white patch (sensor 0 … 1)
  CCalcPixelGainOffset stage;
  ASSERT_EQ(SetUp(stage, 1, true, true, eCalcSSE2, eRealPixels, 8), "");
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(stage.GainOfSample(8 * c + 1), 4096 + 16 * 1 + c);  // the patch's last pixel E = 1
    // Sample 2 of each camera is sensor 1 + 1 + 3 = 5, so sensors 2 to 4 are passed over. This
    // holds for camera 1 as well, although its sensor 5 is masked out of the image area.
    EXPECT_EQ(stage.GainOfSample(8 * c + 2), 4096 + 16 * (1 + 1 + 3) + c);  // then entry E + 1 + F
  }
}

TEST_F(PixelGainOffset, SetUpErrors) {
  struct tCase {
    const char* name;
    int outputType;
    int maskCameras;
    int imageEnd;
    const char* error;
  };
  for (const tCase& c : {
           tCase{"total-pixel lines", eTotalPixels, 3, 9, "Unhandled: m_ImParsInput.outputType == eTotalPixels in PGO"},
           tCase{"a mask with a camera more than the scanner", eStitched, 4, 9, "incorrect number of pixels in mask"},
           tCase{"an image area past the camera's calibration", eStitched, 3, 599,
                 "Pixel calibration index outside the camera"},
       }) {
    SCOPED_TRACE(c.name);
    CLineMask mask;
    mask.SetNrModes(1);
    mask.SetNrCam(c.maskCameras);
    mask.ApplyModeByIndex(0);
    for (int cam = 0; cam < c.maskCameras; ++cam) {
      // The mask is wide enough for an image area ending at 599, so in the last case the mask
      // itself is consistent and the calibration arrays are what the area overruns.
      mask.SetNrPixels(cam, 600);
      mask.UnmaskAll(cam);
      mask.SetArea(cam, eIM, 3, c.imageEnd);
    }
    mask.IndexAreas(0);
    CCalcPixelGainOffset stage;
    stage.SetSuccessor(&m_sink);
    stage.Init(&m_data, true, true, true, eCalcSSE2, false, eRegular);
    CImPar in;
    in.m_iNrColors = 1;
    in.m_iBytesPerSample = 2;
    in.SetNrCam(3);
    // The image area starts at 3 and includes its end, so it has end − 3 + 1 pixels: 7 for an end
    // of 9, 597 for 599. Matching counts keep a pixel-count mismatch from hiding the error under
    // test.
    for (int cam = 0; cam < 3; ++cam) in.SetPixelsPerCamera(cam, c.imageEnd - 2);
    ScanPar::OutputType(in) = c.outputType;
    EXPECT_EQ(RaisedEngineError([&] { stage.SetupForScan(&in, &mask); }), c.error);
  }
}

TEST_F(PixelGainOffset, VariantsTheStageDoesNotRunAreRefused) {
  {
    CCalcPixelGainOffset stage;
    EXPECT_EQ(SetUp(stage, 1, true, true, eCalcSSE2, eStitched), "");
  }
  struct tCase {
    bool input16, calc16;
    eCalcMode mode;
    const char* error;
  };
  // These variants pass Init and SetupForScan and are refused at the first line. Process raises a
  // general error, so the specific reason is looked up in the log text.
  for (const tCase& c : {tCase{true, true, eCalcNormal, "CCalcPixelGainOffset::ProcessNormal_16 is not valid anymore (only SSE2 code is Ok)"},
                         tCase{false, false, eCalcSSE2, "CCalcPixelGainOffset::ProcessSSE2_8 is not yet implemented"},
                         tCase{true, false, eCalcNormal, "Downgrade 16->8 Bit not yet implemented in CCalcPixelGainOffset"}}) {
    SCOPED_TRACE(c.error);
    CCalcPixelGainOffset stage;
    ASSERT_EQ(SetUp(stage, 1, c.input16, c.calc16, c.mode), "");
    std::vector<std::uint8_t> bytes(80, 1);
    tBuffer b;
    b.pData = bytes.data();
    b.lBufferSize = b.lNrUsed = 40;
    EXPECT_EQ(RaisedEngineError([&] { stage.Process(&b); }), "Caught ERROR in CCalculation::Process");
    EXPECT_NE(Text().find(c.error), std::string::npos);
  }
  CCalcPixelGainOffset stage;
  // 16-bit calculation with 8-bit output is refused earlier, in Init.
  EXPECT_EQ(RaisedEngineError([&] { stage.Init(&m_data, true, true, false, eCalcSSE2, false, eRegular); }),
            "No downgrade 16/8 Bit done by CCalcPixelGainOffset");
}

TEST_F(PixelGainOffset, AnEightBitChainCorrectsBytes) {
  m_data.SetPixelShiftOffset(1);
  // Gain 2.0, offset 2 levels (stored × 2 on the 16-bit scale: high byte 4).
  Calibrate([](int, int, int) { return 8192; }, [](int, int, int) { return 1024; });
  CCalcPixelGainOffset stage;
  stage.SetSuccessor(&m_sink);
  // The same flags and mode CProcessor::InitCalculations passes when neither input nor calculation
  // is 16-bit.
  stage.Init(&m_data, false, false, false, eCalcNormal, false, eRegular);
  CImPar in;
  in.m_iNrColors = 1;
  in.SetNrCam(3);
  for (int c = 0; c < 3; ++c) in.SetPixelsPerCamera(c, c == 1 ? 6 : 7);
  ASSERT_EQ(stage.SetupForScan(&in, &m_mask), 0);
  std::vector<std::uint8_t> line = {10, 200, 1, 130};
  // One byte for each of the 7 + 6 + 7 transferred pixels; samples 4 to 19 are 50.
  line.resize(20, 50);
  tBuffer b;
  b.pData = line.data();
  b.lBufferSize = b.lNrUsed = 20;
  stage.Process(&b);
  const auto& out = m_sink.Buffers().back().data;
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[0], 16);   // (10 − 2) × 2
  EXPECT_EQ(out[1], 255);  // limited
  EXPECT_EQ(out[2], 0);    // below the offset
  // (130 − 2) × 2 = 256, the first value past the byte range, must stop at 255 and not wrap to 0.
  EXPECT_EQ(out[3], 255);
  EXPECT_EQ(out[19], 96);
}

}  // namespace
