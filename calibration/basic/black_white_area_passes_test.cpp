#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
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

namespace {

TEST_F(AreaPassesTest, PatchMethodsKeepThePatchValuesAroundEveryAreaScan) {
  // Patch values in the scanner (page 0xC6 int32 at 84 negative): every patch scan reads
  // them, checks them into the result record and writes them back unchanged. A flat-bed
  // still scanning is stopped and waited for before the first patch scan.
  struct Case {
    int kind;
    std::uint8_t state;
  };
  for (const Case& c : {Case{1, PaperTransport::kReady}, Case{3, PaperTransport::kScanning}}) {
    SCOPED_TRACE(c.kind);
    auto d = Scanner(c.kind);
    d.startStopC6 = -1;
    auto sheet = Sheet();
    sheet->areas.push_back({3.0, 2.0, 0.9});   // white patch
    sheet->areas.push_back({5.0, 2.0, 0.03});  // black patch
    Attach(d, sheet);
    Bytes patches(36, 0);
    for (int section = 0; section < 3; ++section)
      for (int k = 0; k < 4; ++k) {
        const int word = (section == 1 ? 10 : 200 + k) * 256;
        patches[static_cast<std::size_t>(12 * section + 4 + 2 * k)] = static_cast<std::uint8_t>(word >> 8);
        patches[static_cast<std::size_t>(12 * section + 5 + 2 * k)] = static_cast<std::uint8_t>(word);
      }
    fake.SetReadBufferData(0x97, patches);
    PaperTransport paper(fake, 0, c.state);
    paper.clock = &clock;
    auto& o = Make();
    o.m_SheetLayout.m_WhitePatch.Set(true, 0.0, 10.0, 3.0, 2.0);
    o.m_SheetLayout.m_BlackPatch.Set(true, 0.0, 10.0, 5.0, 2.0);
    EXPECT_EQ(o.ScanAndCalcLightProfilesMethod2(), 0);
    std::vector<std::string> patchTraffic;
    int windows = 0;
    for (const auto& cmd : CommandsFrom(mark)) {
      if (cmd.cdb[0] == 0x24) ++windows;
      if ((cmd.cdb[0] == 0x3C || cmd.cdb[0] == 0x3B) && cmd.cdb[2] == 0x97) {
        patchTraffic.push_back(cmd.cdb[0] == 0x3C ? "read" : "write");
        if (cmd.cdb[0] == 0x3B) {
          EXPECT_EQ(cmd.data, patches);
        }
      }
    }
    EXPECT_EQ(windows, 4);  // white and black, colour and gray
    EXPECT_EQ(patchTraffic, (std::vector<std::string>{"read", "write", "read", "write", "read", "write", "read",
                                                      "write"}));
    EXPECT_DOUBLE_EQ(results.m_dWhitePatchRight[0][0][1], 201.0);
    EXPECT_DOUBLE_EQ(results.m_dBlackPatchRight[0][0][3], 10.0);
    if (c.state == PaperTransport::kScanning) {
      EXPECT_GE(paper.WindowAfterStopMs() - paper.StopMs(), 6000);
    }
  }
}

}  // namespace
