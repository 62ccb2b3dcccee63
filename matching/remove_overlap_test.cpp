/*
 * Runs the cut stage on small synthetic lines and compares the bytes that reach the sink with the
 * parts of the line that should survive. The fixture is used in a fixed order: Scanner builds the
 * scanner data and the mask, MakeStage connects a fresh stage to them, and only then can a scan be
 * set up. Area may be called before or after MakeStage, because the stage reads the image areas at
 * each set-up.
 */
#include "matching/remove_overlap.h"

#include <cstdint>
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

// Takes the pixels from `from` up to but not including `to`; it counts bytes, so it fits gray
// 8-bit lines only.
tBytes Pixels(const tBytes& line, int from, int to) { return tBytes(line.begin() + from, line.begin() + to); }
tBytes operator+(tBytes a, const tBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RemoveOverlap : public qx::testing::SwsFixture {
 protected:
  // The mask is filled from m_data, so the scanner data has to be made first. A failed ASSERT here
  // leaves only this helper, not the test that called it.
  void Scanner(int nrCameras, int dpi) {
    qx::testing::tDesignData design;
    design.nrCameras = nrCameras;
    MakeScannerData(design, dpi);
    m_mask = std::make_unique<CLineMask>();
    qx::testing::FillLineMask(*m_mask, *m_data);
    ASSERT_TRUE(m_mask->ApplyMode(dpi));
  }
  // Equal precision flags pass the stage's check. The SSE4.1 mode is asked for on purpose of no
  // variant: the stage sets itself to the normal mode.
  void MakeStage(bool b16) {
    m_stage = std::make_unique<CCalcRemoveOverlap>();
    m_stage->SetSuccessor(&m_sink);
    m_stage->Init(m_data.get(), b16, b16, b16, eCalcSSE41, false, eRegular);
  }
  // The image area of a camera: logical and physical start and length at the optical
  // resolution.
  void Area(int cam, int physicalStart, int physicalLength, int logicalStart, int logicalLength) {
    m_data->DoUpdateAreasForStitchValues(false);  // the areas exactly as given
    m_data->SetAreaLayout(cam, eIM, physicalStart, physicalLength, logicalStart, logicalLength);
    // Reading the areas back shows that they were stored unaltered. The ends are inclusive: a
    // start of 31 and a length of 438 end at 468.
    int start = 0, end = 0;
    m_data->GetPhysicalArea(cam, eIM, &start, &end);
    ASSERT_EQ(start, physicalStart);
    ASSERT_EQ(end, physicalStart + physicalLength - 1);
    m_data->GetLogicalArea(cam, eIM, &start, &end);
    ASSERT_EQ(start, logicalStart);
    ASSERT_EQ(end, logicalStart + logicalLength - 1);
  }
  // Gray 8-bit unstitched lines of three cameras of `pixels` at `dpi`.
  int SetUpUnstitched(int pixels, int dpi) {
    CImPar in;
    tCameraOverlaps layout;
    layout.cameraPixels = pixels;
    layout.colours = 1;
    layout.bytesPerSample = 1;
    layout.FillParameters(in, dpi, eUnstitched);
    return m_stage->SetupForScan(&in, m_mask.get());
  }

  std::unique_ptr<CLineMask> m_mask;
  CLineSink m_sink{1 << 16};
  // Declared after the sink and the mask, so it is destroyed before them and its successor pointer
  // stays valid for its whole life.
  std::unique_ptr<CCalcRemoveOverlap> m_stage;
};

// Twelve combinations of colours, sample width and random pixels, each with its own scanner data,
// mask and stage, so that no state carries over.
TEST_F(RemoveOverlap, StitchedScanDropsOnlyTheRandomPixels) {
  for (int colours : {1, 3}) {
    for (int bytes : {1, 2}) {
      for (int random : {0, 1, 3}) {
        tCameraOverlaps layout;
        layout.overlap = 0;
        layout.colours = colours;
        layout.bytesPerSample = bytes;
        layout.randomPixels = random;
        Scanner(layout.nrCameras, 150);
        layout.FillRandomPixels(*m_mask);
        MakeStage(bytes == 2);
        CImPar in;
        layout.FillParameters(in, 150, eStitched);
        ASSERT_EQ(m_stage->SetupForScan(&in, m_mask.get()), 0);
        CImPar out;
        m_stage->GetOutputParameters(&out);
        const std::string name =
            std::to_string(colours) + " colours, " + std::to_string(bytes) + " bytes, random " + std::to_string(random);
        EXPECT_EQ(ScanPar::ActualPixelsPerLine(out), layout.PagePixels()) << name;
        EXPECT_EQ(out.GetPixelsPerCamera(1), layout.cameraPixels) << name;
        const std::vector<int> page = layout.PageRow(1);
        const tBytes line = layout.CameraLine(page);
        // Without random pixels nothing is removed and the line has to come out unchanged.
        EXPECT_EQ(RunLine(*m_stage, m_sink, line), random == 0 ? line : layout.PageLine(page)) << name;
      }
    }
  }
}

TEST_F(RemoveOverlap, UnstitchedScanDropsWhatLiesOutsideThePhysicalAreaScaledToTheScan) {
  // Scanned at 150 dpi in the 300-dpi mode: every removal is halved, toward zero.
  Scanner(3, 300);
  Area(0, 31, 438, 10, 480);  // 21 pixels narrower at either end: 10 dropped each side
  Area(1, 5, 485, 10, 480);   // 5 wider at its start: 2 pixels of camera 0 kept
  Area(2, 10, 480, 10, 480);
  MakeStage(false);
  ASSERT_EQ(SetUpUnstitched(40, 150), 0);
  CImPar out;
  m_stage->GetOutputParameters(&out);
  // Camera 0 keeps 40 - 10 - 10 pixels. Camera 1 has a removal of 0.5 * (5 - 10) = -2.5, truncated
  // to -2, and so grows to 42.
  EXPECT_EQ(out.GetPixelsPerCamera(0), 20);
  EXPECT_EQ(out.GetPixelsPerCamera(1), 42);
  EXPECT_EQ(out.GetPixelsPerCamera(2), 40);
  tBytes line;
  for (int i = 0; i < 120; ++i) line.push_back(static_cast<std::uint8_t>(i));
  // Camera 1 begins at input pixel 40 and reaches back to 38, so pixels 30 to 37 are the only gap
  // after camera 0's part: 20 + 82 pixels come out.
  EXPECT_EQ(RunLine(*m_stage, m_sink, line), Pixels(line, 10, 30) + Pixels(line, 38, 120));
}

TEST_F(RemoveOverlap, RefusesWhatItCannotCut) {
  Scanner(3, 300);
  MakeStage(false);
  tCameraOverlaps layout;
  CImPar in;
  for (int type : {eTotalPixels, eRealPixels}) {
    layout.FillParameters(in, 150, type);
    EXPECT_EQ(RaisedEngineError([&] { m_stage->SetupForScan(&in, m_mask.get()); }),
              std::string("Unhandled: m_ImParsInput.outputType == ") +
                  (type == eTotalPixels ? "eTotalPixels" : "eRealPixels") + " in CCalcRemoveOverlap");
  }
  CCalcRemoveOverlap mixed;
  EXPECT_EQ(RaisedEngineError([&] { mixed.Init(m_data.get(), false, false, true, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcRemoveOverlap");

  // Camera 0 of 40 pixels loses 60 at its start: the next camera would write before the line.
  Area(0, 130, 360, 10, 480);
  // Camera 0 would keep 40 - 60 = -20 pixels, which puts camera 1's first output pixel at -20.
  EXPECT_EQ(RaisedEngineError([&] { SetUpUnstitched(40, 150); }),
            "CCalcRemoveOverlap: the removals move the write position before the start of the line");
  // The last camera 4 pixels wider at its end: it would keep 2 pixels past the line.
  Area(0, 10, 480, 10, 480);
  // Camera 0 has equal areas again, so its earlier fault cannot hide this one. The line has 120
  // pixels and camera 2 would read up to 122.
  Area(2, 10, 484, 10, 480);
  EXPECT_EQ(RaisedEngineError([&] { SetUpUnstitched(40, 150); }),
            "CCalcRemoveOverlap: the removals keep pixels outside the input line");
}

}  // namespace
