#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "testing/basic_optics_fixture.h"
#include "testing/paper_transport.h"

namespace {

using qx::testing::Bytes;
using qx::testing::CalibrationSheetAreas;
using qx::testing::PaperTransport;
using qx::testing::SheetDefectKind;

class AreaPassesTest : public qx::testing::BasicOpticsTest {};

TEST_F(AreaPassesTest, EveryPassEjectsAndReloadsTheSheetAndTheWhiteKeepsTheBrightestPass) {
  // From the second pass on the sheet carries a dark scratch on column 50 of its white
  // area: merged, the column keeps the first pass's level; one pass ejects nothing.
  struct Case {
    int passes;
    int ejects;
    bool flat;  // the white profile stays flat over the scratch
  };
  for (const Case& c : {Case{1, 0, true}, Case{3, 3, true}}) {
    SCOPED_TRACE(c.passes);
    Attach(Scanner(1), Sheet());
    PaperTransport paper(fake, 0, PaperTransport::kReady);
    paper.onEject = [this](int) {
      model->SetSheet(Sheet({{SheetDefectKind::kScratch, 50, 1, 7.5, 3.0, 0, 0.5}}));
    };
    Make().m_iAreaScanPasses = c.passes;
    tPCABC_ThreadRecord record;
    EXPECT_EQ(Run(record), 0);
    EXPECT_EQ(record.m_iFailedStep, 0);
    EXPECT_EQ(paper.Ejects(), c.ejects);
    EXPECT_EQ(object->m_iCountLine_White_RGB, 600);
    // Each eject is followed by a load before the next window.
    std::vector<int> order;
    for (const auto& cmd : CommandsFrom(mark)) {
      if (cmd.cdb[0] == 0x31 && cmd.cdb[1] <= 1) order.push_back(cmd.cdb[1]);
      if (cmd.cdb[0] == 0x24) order.push_back(9);
    }
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i] == 0) {
        ASSERT_LT(i + 1, order.size());
        EXPECT_EQ(order[i + 1], 1) << i;
      }
    const Bytes white = Written(0, 1);
    ASSERT_EQ(white.size(), static_cast<std::size_t>(kPixels));
    EXPECT_LE(std::abs(white[50] - white[40]), 1);
  }
}

TEST_F(AreaPassesTest, AFlatBedStillScanningIsStoppedAndWaitedForBeforeTheReload) {
  Attach(Scanner(3), Sheet());
  PaperTransport paper(fake, 0, PaperTransport::kScanning);
  paper.clock = &clock;
  auto& o = Make();
  EXPECT_EQ(o.SetUpBuffers(kScanModeColor), 0);
  EXPECT_EQ(o.ScanBlackWhiteArea(), 0);
  ASSERT_GE(paper.StopMs(), 0);
  ASSERT_GE(paper.WindowAfterStopMs(), 0);
  // 5 s after the stop, then the reload's second.
  EXPECT_GE(paper.WindowAfterStopMs() - paper.StopMs(), 6000);
  EXPECT_EQ(paper.State(), PaperTransport::kReady);
  EXPECT_GT(o.m_iCountLine_White_RGB, 0);
}

}  // namespace
