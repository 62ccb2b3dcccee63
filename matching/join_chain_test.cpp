// The joining stages between the chain's first and last stage: raw buffers of camera
// lines with known overlaps come out of the last stage as the page they were made from.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "matching/remove_overlap.h"
#include "matching/stitch.h"
#include "pipeline/make_buffers.h"
#include "pipeline/make_lines.h"
#include "testing/camera_overlaps.h"
#include "testing/sws_fixture.h"

namespace {

using qx::testing::CLineSink;
using qx::testing::tCameraOverlaps;
using tBytes = std::vector<std::uint8_t>;

constexpr int kDpi = 150;

class JoinChain : public qx::testing::SwsFixture {
 protected:
  // first stage -> `join` -> last stage -> sink, on the layout's synthetic scanner.
  void Build(const tCameraOverlaps& layout, std::unique_ptr<CCalculation> join, int outputType) {
    qx::testing::tDesignData design;
    design.nrCameras = layout.nrCameras;
    MakeScannerData(design, kDpi);
    m_mask = std::make_unique<CLineMask>();
    qx::testing::FillLineMask(*m_mask, *m_data);
    ASSERT_TRUE(m_mask->ApplyMode(kDpi));
    layout.FillRandomPixels(*m_mask);
    layout.FillLiveStitch(*m_data);
    m_first = std::make_unique<CCalcMakeLines>(nullptr);
    m_join = std::move(join);
    m_last = std::make_unique<CCalcMakeBuffers>(nullptr);
    m_sink = std::make_unique<CLineSink>(1 << 16);
    m_first->SetSuccessor(m_join.get());
    m_join->SetSuccessor(m_last.get());
    m_last->SetSuccessor(m_sink.get());
    const bool b16 = layout.bytesPerSample == 2;
    for (CCalculation* stage : {static_cast<CCalculation*>(m_first.get()), m_join.get(),
                                static_cast<CCalculation*>(m_last.get())}) {
      stage->Init(m_data.get(), b16, b16, b16, eCalcNormal, false, eRegular);
    }
    CImPar in;
    layout.FillParameters(in, kDpi, outputType);
    ASSERT_EQ(m_first->SetupForScan(&in, m_mask.get()), 0);
  }
  // The raw stream of `rows` camera lines in buffers of `linesPerBuffer` lines (the last
  // one shorter), then the empty last buffer; answers what the sink received, concatenated.
  tBytes Scan(const tCameraOverlaps& layout, int rows, int linesPerBuffer) {
    const int chunk = linesPerBuffer * layout.nrCameras * layout.LinePixelsPerCamera() * layout.BytesPerPixel();
    tBytes raw;
    for (int row = 0; row < rows; ++row) {
      const tBytes line = layout.CameraLine(layout.PageRow(row));
      raw.insert(raw.end(), line.begin(), line.end());
    }
    for (std::size_t at = 0; at < raw.size(); at += static_cast<std::size_t>(chunk)) {
      tBytes piece(raw.begin() + static_cast<long>(at),
                   raw.begin() + static_cast<long>(std::min(raw.size(), at + static_cast<std::size_t>(chunk))));
      tBuffer b;
      b.pData = piece.data();
      b.lBufferSize = static_cast<int>(piece.size());
      b.lNrUsed = static_cast<int>(piece.size());
      m_first->Process(&b);
    }
    tBuffer end;
    end.bLastBuffer = true;
    m_first->Process(&end);
    tBytes got;
    for (const auto& b : m_sink->Buffers()) {
      got.insert(got.end(), b.data.begin(), b.data.end());
      EXPECT_EQ(b.ReturnVal, 0);
      EXPECT_EQ(b.ErrVal, 0);
    }
    EXPECT_FALSE(m_sink->Buffers().empty() || !m_sink->Buffers().back().bLastBuffer) << "the scan ends";
    return got;
  }
  static tBytes Page(const tCameraOverlaps& layout, int rows) {
    tBytes page;
    for (int row = 0; row < rows; ++row) {
      const tBytes line = layout.PageLine(layout.PageRow(row));
      page.insert(page.end(), line.begin(), line.end());
    }
    return page;
  }

  std::unique_ptr<CLineMask> m_mask;
  // Declared in chain order, so each stage goes before the one it writes into.
  std::unique_ptr<CLineSink> m_sink;
  std::unique_ptr<CCalcMakeBuffers> m_last;
  std::unique_ptr<CCalculation> m_join;
  std::unique_ptr<CCalcMakeLines> m_first;
};

TEST_F(JoinChain, StitchingDeliversThePage) {
  for (bool blur : {true, false}) {
    tCameraOverlaps layout;
    layout.nrCameras = 4;
    layout.overlap = 6;
    layout.randomPixels = 2;
    auto stitch = std::make_unique<CCalcBlurredStitch>();
    stitch->DoBlur(blur);
    Build(layout, std::move(stitch), eStitched);
    EXPECT_EQ(Scan(layout, 12, 5), Page(layout, 12)) << (blur ? "blurred" : "cut");
  }
}

TEST_F(JoinChain, OverlapRemovalDeliversThePageOfCamerasThatMeetExactly) {
  tCameraOverlaps layout;
  layout.overlap = 0;
  layout.randomPixels = 3;
  layout.colours = 1;
  layout.bytesPerSample = 1;
  Build(layout, std::make_unique<CCalcRemoveOverlap>(), eStitched);
  EXPECT_EQ(Scan(layout, 9, 2), Page(layout, 9));
}

}  // namespace
