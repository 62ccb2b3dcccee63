#include "matching/stitch.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "testing/camera_overlaps.h"
#include "testing/engine_error.h"
#include "testing/sws_fixture.h"

namespace {

using qx::testing::CLineSink;
using qx::testing::RaisedEngineError;
using qx::testing::RunLine;
using qx::testing::tCameraOverlaps;
using tBytes = std::vector<std::uint8_t>;

constexpr int kDpi = 150;  // the synthetic scanner's mode whose optical resolution it is

// Pixels [from, to) of a line of `pixel`-byte pixels.
tBytes Pixels(const tBytes& line, int from, int to, int pixel) {
  return tBytes(line.begin() + from * pixel, line.begin() + to * pixel);
}
tBytes operator+(tBytes a, const tBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A line of two cameras of `pixels` gray pixels, every camera one flat value.
tBytes TwoFlatCameras(int pixels, int a, int b, int bytesPerSample) {
  tBytes line;
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < pixels; ++i) {
      const int v = c == 0 ? a : b;
      if (bytesPerSample == 2) {
        const auto s = static_cast<std::uint16_t>(v);
        line.push_back(static_cast<std::uint8_t>(s & 0xFF));
        line.push_back(static_cast<std::uint8_t>(s >> 8));
      } else {
        line.push_back(static_cast<std::uint8_t>(v));
      }
    }
  }
  return line;
}

int Sample(const tBytes& line, int i, int bytesPerSample) {
  return bytesPerSample == 2 ? line[2 * i] | line[2 * i + 1] << 8 : line[i];
}

class Stitch : public qx::testing::SwsFixture {
 protected:
  // The synthetic scanner with the layout's cameras, random pixels and overlaps.
  void Scanner(const tCameraOverlaps& layout) {
    qx::testing::tDesignData design;
    design.nrCameras = layout.nrCameras;
    MakeScannerData(design, kDpi);
    m_mask = std::make_unique<CLineMask>();
    qx::testing::FillLineMask(*m_mask, *m_data);
    ASSERT_TRUE(m_mask->ApplyMode(kDpi));
    layout.FillRandomPixels(*m_mask);
    layout.FillLiveStitch(*m_data);
  }
  // A new stitching stage initialised for the layout's samples, into a new sink.
  void MakeStage(const tCameraOverlaps& layout, int sinkBytes = 1 << 16, eCalcMode mode = eCalcNormal) {
    m_sink = std::make_unique<CLineSink>(sinkBytes);
    m_stage = std::make_unique<CCalcBlurredStitch>();
    m_stage->SetSuccessor(m_sink.get());
    const bool b16 = layout.bytesPerSample == 2;
    m_stage->Init(m_data.get(), b16, b16, b16, mode, false, eRegular);
  }
  int SetUp(const tCameraOverlaps& layout, int outputType = eStitched) {
    CImPar in;
    layout.FillParameters(in, kDpi, outputType);
    return m_stage->SetupForScan(&in, m_mask.get());
  }
  tBytes Run(const tBytes& line) { return RunLine(*m_stage, *m_sink, line); }
  CImPar Output() const {
    CImPar out;
    m_stage->GetOutputParameters(&out);
    return out;
  }

  std::unique_ptr<CLineMask> m_mask;
  std::unique_ptr<CLineSink> m_sink;
  std::unique_ptr<CCalcBlurredStitch> m_stage;
};

TEST_F(Stitch, JoinedCamerasGiveThePageBackWithOrWithoutBlur) {
  for (int colours : {1, 3}) {
    for (int bytes : {1, 2}) {
      for (int overlap : {0, 3, 4, 7}) {
        for (int random : {0, 2}) {
          for (bool blur : {true, false}) {
            tCameraOverlaps layout;
            layout.colours = colours;
            layout.bytesPerSample = bytes;
            layout.overlap = overlap;
            layout.randomPixels = random;
            Scanner(layout);
            // The engine may ask for a vector variant; the stage always cuts in the normal one.
            MakeStage(layout, 1 << 16, eCalcSSE2);
            m_stage->DoBlur(blur);
            ASSERT_EQ(SetUp(layout), 0);
            const std::string name = std::to_string(colours) + " colours, " + std::to_string(bytes) +
                                     " bytes, overlap " + std::to_string(overlap) + ", random " +
                                     std::to_string(random) + (blur ? ", blurred" : ", cut");
            CImPar out = Output();
            EXPECT_EQ(ScanPar::ActualPixelsPerLine(out), layout.PagePixels()) << name;
            EXPECT_EQ(m_sink->SetupBytesPerLine(), layout.PagePixels() * layout.BytesPerPixel()) << name;
            for (int row = 0; row < 3; ++row) {
              const std::vector<int> page = layout.PageRow(row);
              EXPECT_EQ(Run(layout.CameraLine(page)), layout.PageLine(page)) << name << ", row " << row;
            }
          }
        }
      }
    }
  }
}

TEST_F(Stitch, BoundaryWidthIsSplitSoTheHalvesAddUpAndNegativeWidthsLengthenTheLine) {
  struct tCase {
    int s;
    int dropRight0;  // at camera 0's end
    int dropLeft1;   // at camera 1's start
  };
  const tCase cases[] = {{3, 2, 1}, {-3, -2, -1}, {4, 2, 2}, {5, 3, 2}, {-4, -2, -2}, {0, 0, 0}};
  constexpr int kPixels = 16;
  for (const tCase& c : cases) {
    tCameraOverlaps layout;
    layout.nrCameras = 2;
    layout.cameraPixels = kPixels;
    layout.colours = 3;
    layout.bytesPerSample = 2;
    Scanner(layout);
    m_data->SetBoundaryLiveStitch(0, c.s);
    MakeStage(layout);
    m_stage->DoBlur(false);
    ASSERT_EQ(SetUp(layout), 0) << "s = " << c.s;
    CImPar out = Output();
    EXPECT_EQ(out.GetPixelsPerCamera(0), kPixels - c.dropRight0) << "s = " << c.s;
    EXPECT_EQ(out.GetPixelsPerCamera(1), kPixels - c.dropLeft1) << "s = " << c.s;
    EXPECT_EQ(ScanPar::ActualPixelsPerLine(out), 2 * kPixels - c.s) << "s = " << c.s;
    // Camera 0 up to its cut (into camera 1 for a negative share), then camera 1 from its cut.
    const tBytes line = layout.CameraLine(layout.PageRow(0));
    const int pixel = layout.BytesPerPixel();
    EXPECT_EQ(Run(line), Pixels(line, 0, kPixels - c.dropRight0, pixel) +
                             Pixels(line, kPixels + c.dropLeft1, 2 * kPixels, pixel))
        << "s = " << c.s;
  }
}

TEST_F(Stitch, CrossFadeGivesTheRightCameraWeightsZeroThirdAndTwoThirds) {
  // s = 3: the overlap is the last pixel camera 0 keeps and the first two of camera 1.
  struct tCase {
    int bytes, a, b;
    int mid, late;  // a x 2/3 + b / 3 and a / 3 + b x 2/3, rounded
  };
  const tCase cases[] = {{1, 30, 240, 100, 170}, {2, 30000, 60000, 40000, 50000}, {2, 65280, 0, 43520, 21760}};
  constexpr int kPixels = 12;
  for (const tCase& c : cases) {
    for (bool blur : {true, false}) {
      tCameraOverlaps layout;
      layout.nrCameras = 2;
      layout.cameraPixels = kPixels;
      layout.colours = 1;
      layout.bytesPerSample = c.bytes;
      layout.overlap = 3;
      Scanner(layout);
      MakeStage(layout);
      m_stage->DoBlur(blur);
      ASSERT_EQ(SetUp(layout), 0);
      const tBytes out = Run(TwoFlatCameras(kPixels, c.a, c.b, c.bytes));
      ASSERT_EQ(out.size(), static_cast<std::size_t>((2 * kPixels - 3) * c.bytes));
      const int seam = kPixels - 2;  // where camera 1's kept part starts
      EXPECT_EQ(Sample(out, seam - 2, c.bytes), c.a);
      EXPECT_EQ(Sample(out, seam - 1, c.bytes), c.a) << "position 0: camera 1's weight 0";
      EXPECT_EQ(Sample(out, seam, c.bytes), blur ? c.mid : c.b) << "position 1: weight 1/3";
      EXPECT_EQ(Sample(out, seam + 1, c.bytes), blur ? c.late : c.b) << "position 2: weight 2/3";
      EXPECT_EQ(Sample(out, seam + 2, c.bytes), c.b);
    }
  }
}

TEST_F(Stitch, NegativeOrZeroWidthIsNotFadedAndOtherBoundariesStillAre) {
  // Boundary 0 overlaps by -3 (no fade), boundary 1 by 4 (fade of four positions).
  tCameraOverlaps layout;
  layout.cameraPixels = 10;
  layout.colours = 1;
  layout.bytesPerSample = 1;
  Scanner(layout);
  m_data->SetBoundaryLiveStitch(0, -3);
  m_data->SetBoundaryLiveStitch(1, 4);
  MakeStage(layout);
  ASSERT_EQ(SetUp(layout), 0);
  tBytes line;
  for (int v : {10, 100, 200})
    for (int i = 0; i < 10; ++i) line.push_back(static_cast<std::uint8_t>(v));
  const tBytes out = Run(line);
  // Camera 0: 10 + 2 pixels; camera 1: 1 + 10 - 2; camera 2: 10 - 2.
  tBytes want = tBytes(10, 10) + tBytes(2, 100) + tBytes(1, 10) + tBytes(8, 100) + tBytes(8, 200);
  // Boundary 1 starts two pixels before camera 2's kept part: camera 2 weighs 0, 1/4,
  // 2/4 and 3/4 there.
  want[19] = 100;
  want[20] = 100 * 3 / 4 + 200 / 4;
  want[21] = 150;
  want[22] = 100 / 4 + 200 * 3 / 4;
  EXPECT_EQ(out, want);
}

TEST_F(Stitch, SeamMarksAreBlackTwentyPixelsEitherSideAndStayInsideTheLine) {
  qx::testing::ScopedSettingsFolders settings;
  settings.WriteFixedIni("[EXTRAS]\nMARK_STITCH_AREA=1\n");
  for (int colours : {1, 3}) {
    for (int bytes : {1, 2}) {
      tCameraOverlaps layout;
      layout.cameraPixels = 50;
      layout.overlap = 4;
      layout.colours = colours;
      layout.bytesPerSample = bytes;
      Scanner(layout);
      MakeStage(layout);
      ASSERT_EQ(SetUp(layout), 0);
      const std::vector<int> page = layout.PageRow(0);
      tBytes want = layout.PageLine(page);
      const int pixel = layout.BytesPerPixel();
      // Camera 1's kept part starts at 48, camera 2's at 94 (camera 0 keeps 48, camera 1 46).
      for (int mark : {48 - 20, 48 + 20, 94 - 20, 94 + 20}) std::memset(&want[mark * pixel], 0, pixel);
      EXPECT_EQ(Run(layout.CameraLine(page)), want) << colours << " colours, " << bytes << " bytes";
    }
  }
  // Cameras of 12 pixels: every mark would fall outside the 24-pixel line. The output
  // buffer holds the line exactly, so a mark written outside it is a heap overflow.
  tCameraOverlaps small;
  small.nrCameras = 2;
  small.cameraPixels = 12;
  small.overlap = 0;
  small.colours = 1;
  small.bytesPerSample = 1;
  Scanner(small);
  MakeStage(small, 24);
  ASSERT_EQ(SetUp(small), 0);
  const std::vector<int> page = small.PageRow(0);
  EXPECT_EQ(Run(small.CameraLine(page)), small.PageLine(page));
}

TEST_F(Stitch, ACameraWithoutPixelsDropsNothingAtItsRightBoundary) {
  // Cameras of 10, 0 and 10 pixels, both boundaries 4 wide: camera 0 drops 2 at its end,
  // the empty camera takes 2 back, and camera 2 drops nothing at its start.
  tCameraOverlaps layout;
  layout.colours = 1;
  layout.bytesPerSample = 1;
  Scanner(layout);
  m_data->SetBoundaryLiveStitch(0, 4);
  m_data->SetBoundaryLiveStitch(1, 4);
  MakeStage(layout);
  m_stage->DoBlur(false);
  CImPar in;
  layout.FillParameters(in, kDpi);
  in.SetPixelsPerCamera(0, 10);
  in.SetPixelsPerCamera(1, 0);
  in.SetPixelsPerCamera(2, 10);
  ASSERT_EQ(m_stage->SetupForScan(&in, m_mask.get()), 0);
  tBytes line;
  for (int i = 0; i < 20; ++i) line.push_back(static_cast<std::uint8_t>(i + 1));
  EXPECT_EQ(Run(line), Pixels(line, 0, 6, 1) + Pixels(line, 10, 20, 1));
}

TEST_F(Stitch, RefusesWhatItCannotCut) {
  tCameraOverlaps layout;
  layout.nrCameras = 2;
  layout.cameraPixels = 8;
  layout.colours = 1;
  layout.bytesPerSample = 1;
  layout.overlap = 0;
  Scanner(layout);
  MakeStage(layout);
  EXPECT_EQ(RaisedEngineError([&] { SetUp(layout, eTotalPixels); }),
            "Unhandled: m_ImParsInput.outputType == eTotalPixels in STITCH");
  EXPECT_EQ(RaisedEngineError([&] { SetUp(layout, eRealPixels); }),
            "Unhandled: m_ImParsInput.outputType == eRealPixels in STITCH");
  EXPECT_EQ(SetUp(layout, eUnstitched), 0);

  CCalcBlurredStitch mixed;
  EXPECT_EQ(RaisedEngineError([&] { mixed.Init(m_data.get(), true, true, false, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcStitch");

  // Camera 0 of 8 pixels with 10 random pixels at its end: the write position would
  // move before the line.
  tCameraOverlaps before = layout;
  before.randomPixels = 0;
  Scanner(before);
  m_mask->SetZeroNrRandomPixels(0, eRight);
  for (int i = 0; i < 10; ++i) m_mask->IncrNrRandomPixels(0, eRight);
  MakeStage(before);
  EXPECT_EQ(RaisedEngineError([&] { SetUp(before); }),
            "CCalcStitch: the removals move the write position before the start of the line");

  // A boundary of -20 on cameras of 8: camera 0 would keep pixels beyond the input line.
  Scanner(layout);
  m_data->SetBoundaryLiveStitch(0, -20);
  MakeStage(layout);
  EXPECT_EQ(RaisedEngineError([&] { SetUp(layout); }), "CCalcStitch: the removals keep pixels outside the input line");
}

TEST_F(Stitch, OverlapWiderThanTheCamerasFadesOnlyInsideTheLine) {
  // Cameras of 6 pixels overlapping by 10 (possible with a bad calibration): camera 0
  // keeps 1, camera 1 keeps 1; the fade positions outside the line are left as cut.
  // The output buffer holds exactly the widest write, so a stray access overflows.
  tCameraOverlaps layout;
  layout.nrCameras = 2;
  layout.cameraPixels = 6;
  layout.colours = 1;
  layout.bytesPerSample = 2;
  layout.overlap = 0;
  Scanner(layout);
  m_data->SetBoundaryLiveStitch(0, 10);
  MakeStage(layout, 2 * 2);
  ASSERT_EQ(SetUp(layout), 0);
  const tBytes out = Run(TwoFlatCameras(6, 1000, 4000, 2));
  ASSERT_EQ(out.size(), 4u);
  // Of the ten positions only 4 and 5 (the two output pixels) lie inside the line.
  EXPECT_EQ(Sample(out, 0, 2), 1000 * 6 / 10 + 4000 * 4 / 10) << "position 4: camera 1 weighs 4/10";
  EXPECT_EQ(Sample(out, 1, 2), 1000 / 2 + 4000 / 2) << "position 5: half and half";
}

TEST_F(Stitch, OutputBufferTooShortForTheJoinedLineIsAnError) {
  tCameraOverlaps layout;
  layout.nrCameras = 2;
  layout.cameraPixels = 8;
  layout.colours = 1;
  layout.bytesPerSample = 1;
  layout.overlap = 0;
  Scanner(layout);
  MakeStage(layout, 15);
  ASSERT_EQ(SetUp(layout), 0);
  EXPECT_EQ(RaisedEngineError([&] { Run(tBytes(16, 1)); }), "Caught ERROR in CCalculation::Process");
  EXPECT_NE(Text().find("Line longer than the output buffer"), std::string::npos);
}

TEST_F(Stitch, BlurSwitchIsLoggedAndOnByDefault) {
  OpenLog(3);
  CCalcBlurredStitch stage;
  EXPECT_TRUE(stage.IsBlurred());
  EXPECT_EQ(stage.GetType(), eST);
  stage.DoBlur(false);
  EXPECT_FALSE(stage.IsBlurred());
  EXPECT_NE(Text().find("Blurring : F"), std::string::npos);
}

}  // namespace
