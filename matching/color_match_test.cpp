#include "matching/color_match.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/sws_stages.h"
#include "matching/gray_match.h"
#include "matching/lut_storage.h"
#include "testing/engine_error.h"
#include "testing/matching_stage.h"

namespace {

using namespace qx::matching;
using qx::testing::MatchingStageFixture;
using qx::testing::RaisedEngineError;
using qx::testing::tMatchingScan;
using ::testing::HasSubstr;

unsigned Mode(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

using ColorMatch = MatchingStageFixture;

// Cameras whose samples read `offsets` (per camera, per colour) above the page.
qx::testing::tCameraOverlaps ShiftedCameras(int colours, const std::vector<std::vector<double>>& offsets) {
  return qx::testing::MatchingCameras(colours, {}, offsets);
}

TEST_F(ColorMatch, LearnsAKnownShiftUntilTheSeamsDifferByLessThanTwoLevels) {
  struct tCase {
    std::vector<int> page;                     // per colour
    std::vector<std::vector<double>> offsets;  // per camera
  };
  const tCase cases[] = {
      {{20000, 30000, 40000}, {{0, 0, 0}, {1000, -600, 300}, {500, 200, -400}}},
      {{30000}, {{0}, {-1500}, {700}}},
  };
  for (const tCase& c : cases) {
    CCalcColorMatch stage;
    tMatchingScan scan;
    const int colours = static_cast<int>(c.page.size());
    scan.cameras = ShiftedCameras(colours, c.offsets);
    scan.serial = colours == 3 ? "COLOUR" : "GRAY";
    ASSERT_EQ(Prepare(stage, scan), 0);
    EXPECT_EQ(stage.TileWidth(), 6);
    EXPECT_EQ(stage.TileHeight(), 6);
    // The page's colour drifts a little from line to line.
    auto row = [&](int k) {
      std::vector<int> colour = c.page;
      for (int& v : colour) v += 40 * (k % 3);
      return FlatRow(colour);
    };
    const std::size_t before = m_sink.Buffers().size();
    for (int k = 0; k < 30; ++k) Feed(stage, CameraLine(row(k)));
    ASSERT_EQ(m_sink.Buffers().size(), before + 30);
    // Before the first tile row nothing is learned: the lines pass unchanged.
    EXPECT_EQ(Samples(m_sink.Buffers()[before]), CameraLine(row(0)));
    // The first tile row after a set-up lacks a line (counting starts at 1), which its
    // bins show as structure: the second row, complete at line 11, is the first to learn,
    // and corrects that line already.
    for (int k = 10; k < 30; ++k) {
      const auto out = Samples(m_sink.Buffers()[before + static_cast<std::size_t>(k)]);
      const auto in = CameraLine(row(k));
      for (int s = 0; s < colours; ++s) {
        for (int cam = 1; cam < kCameras; ++cam) {
          const int seam = At(out, cam, 0, s) - At(out, cam - 1, Pixels() - 1, s);
          EXPECT_LT(std::abs(seam), 512) << "line " << k << " camera " << cam << " sample " << s;
        }
        EXPECT_EQ(At(out, 0, 7, s), At(in, 0, 7, s));  // camera 0 passes unchanged
      }
    }
  }
}

TEST_F(ColorMatch, CorrectionTakesTheNearestNodeWithoutBlendingAndLimitsSamples) {
  CCalcColorMatch stage;
  tMatchingScan scan;
  scan.dpiX = scan.dpiY = 25;  // tiles of one pixel: nothing is learned
  ASSERT_EQ(Prepare(stage, scan), 0);
  CColorLuts& luts = stage.Luts();
  luts.GrayRel(0)[0].d = 100;
  luts.GrayRel(0)[1].d = -100;
  luts.GrayRel(0)[7].d = -100;
  luts.BuildAbsolute();
  std::vector<std::uint16_t> line(static_cast<std::size_t>(SamplesPerLine()), 8191);
  const std::size_t cam1 = static_cast<std::size_t>(Pixels());
  line[cam1 + 1] = 8192;
  line[cam1 + 2] = 50;
  line[cam1 + 3] = 65500;
  Feed(stage, line);
  const auto out = Samples(m_sink.Buffers().back());
  EXPECT_EQ(out[0], 8191);                 // camera 0
  EXPECT_EQ(out[cam1], 8191 - 100);        // node 0
  EXPECT_EQ(out[cam1 + 1], 8192 + 100);    // node 1
  EXPECT_EQ(out[cam1 + 2], 0);             // limited below
  EXPECT_EQ(out[cam1 + 3], 65535);         // limited above
}

TEST_F(ColorMatch, StructuredGrayTileEndsItsRowButAStructuredColourTileIsOnlySkipped) {
  for (int colours : {1, 3}) {
    CCalcColorMatch stage;
    tMatchingScan scan;
    scan.cameras = qx::testing::MatchingCameras(colours);
    scan.cameras.randomPixels = 6;  // two tiles of 6 pixels per boundary
    ASSERT_EQ(Prepare(stage, scan), 0);
    // Tile 0 of boundary 0 has a hard edge between its halves on the left camera; tile 1
    // sees camera 1 read 1000 above camera 0. Two tile rows: the first one after a set-up
    // lacks a line and learns nothing.
    for (int k = 1; k <= 11; ++k) {
      std::vector<std::uint16_t> line(static_cast<std::size_t>(SamplesPerLine()), 30000);
      for (int p = 0; p < Pixels(); ++p) {
        for (int s = 0; s < colours; ++s) {
          const std::size_t left = static_cast<std::size_t>(p * colours + s);
          const std::size_t right = static_cast<std::size_t>((Pixels() + p) * colours + s);
          if (p >= Pixels() - 12 && p < Pixels() - 9) line[left] = 10000;
          if (p >= 6) line[right] = 31000;
        }
      }
      Feed(stage, line);
    }
    int measured = 0;
    if (colours == 3) {
      for (int n = 0; n < kColorNodes; ++n) measured += stage.Luts().ColorRel(0)[n].count >= 2 ? 1 : 0;
      EXPECT_EQ(measured, 1);
      EXPECT_EQ(stage.Luts().ColorRel(0)[ColorNode(31000, 31000, 31000)].d[0], 1000);
    } else {
      for (int n = 0; n < kGrayNodes; ++n) measured += stage.Luts().GrayRel(0)[n].count;
      EXPECT_EQ(measured, 0);
    }
  }
}

TEST_F(ColorMatch, TablesAreSavedPrivatelyAtEveryScanEndAndLoadedByTheNextStage) {
  tMatchingScan scan;
  scan.cameras = ShiftedCameras(3, {{0, 0, 0}, {700, 700, 700}, {1400, 1400, 1400}});
  const std::string folder = LutFolder();
  std::vector<std::uint8_t> saved;
  {
    CCalcColorMatch stage;
    ASSERT_EQ(Prepare(stage, scan), 0);
    EXPECT_EQ(stage.StoragePath(), folder);
    for (int k = 0; k < 12; ++k) Feed(stage, CameraLine(FlatRow({20000, 20000, 20000})));
    EXPECT_FALSE(std::filesystem::exists(folder + kColorLutFile));
    FeedLast(stage);
    saved = qx::testing::TempDir::ReadBytes(folder + kColorLutFile);
    EXPECT_EQ(saved, stage.Luts().ColorBytes());
    EXPECT_EQ(saved.size(), 2u * kColorBlockBytes);
    EXPECT_EQ(qx::testing::TempDir::ReadBytes(folder + kGrayLutFile).size(), 2u * kGrayBlockBytes);
    EXPECT_EQ(Mode(folder + kColorLutFile), 0600u);
    EXPECT_EQ(Mode(folder + kGrayLutFile), 0600u);
    EXPECT_EQ(Mode(LutRoot() + "/SN-0001"), 0700u);
    // The colour dumps of the scan.
    EXPECT_THAT(qx::testing::TempDir::Read(folder + "cm_color_lut_AB.txt"), HasSubstr("Line\t"));
    EXPECT_TRUE(std::filesystem::exists(folder + "cm_color_lut_BC_abs.txt"));
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "cm_gray_lut_AB.txt"));  // the destructor's gray dumps
  CCalcColorMatch next;
  ASSERT_EQ(Prepare(next, scan), 0);
  EXPECT_EQ(next.Luts().ColorBytes(), saved);
  // The absolute tables are composed again: camera 2 against camera 0 at a node centre.
  const int n = ColorNode(21400, 21400, 21400);
  EXPECT_EQ(next.Luts().ColorAbs(1)[n].d[0], 1400);
  EXPECT_EQ(qx::testing::TempDir::ReadBytes(folder + kColorLutFile), saved);
}

TEST_F(ColorMatch, TwoStagesOnOneScannerLeaveOnlyWholeFiles) {
  tMatchingScan scan;
  scan.cameras = ShiftedCameras(3, {{0, 0, 0}, {700, 700, 700}});
  CCalcColorMatch first, second;
  ASSERT_EQ(Prepare(first, scan), 0);
  ASSERT_EQ(Prepare(second, scan), 0);
  for (int k = 0; k < 12; ++k) Feed(first, CameraLine(FlatRow({20000, 20000, 20000})));
  FeedLast(first);
  FeedLast(second);  // learned nothing
  EXPECT_EQ(qx::testing::TempDir::ReadBytes(LutFolder() + kColorLutFile), second.Luts().ColorBytes());
  FeedLast(first);
  EXPECT_EQ(qx::testing::TempDir::ReadBytes(LutFolder() + kColorLutFile), first.Luts().ColorBytes());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LutFolder())) {
    files += 1;
    EXPECT_THAT(entry.path().filename().string(), ::testing::StartsWith("cm_"));
  }
  EXPECT_EQ(files, 6u);  // two tables, their colour dumps for two boundaries
}

TEST_F(ColorMatch, EngineMakesBothMatchingStages) {
  CSharedMemory memory(0, "test");
  for (eCalc calc : {eCM, eGM}) {
    tStageRequest request;
    request.calc = calc;
    request.sharedMemory = &memory;
    std::unique_ptr<CCalculation> stage(BuiltInStages().MakeStage(request));
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetType(), calc);
    EXPECT_EQ(stage->GetClassName(), calc == eCM ? "CCalcColorMatch:" : "CCalcGrayMatch:");
  }
}

TEST_F(ColorMatch, ShortLutFileIsIgnoredAndLongerOneGivesItsFirstBlocks) {
  std::filesystem::create_directories(LutFolder());
  struct tCase {
    std::size_t bytes;
    bool loaded;
  };
  for (const tCase& c : {tCase{2 * kColorBlockBytes - 8, false}, tCase{3 * kColorBlockBytes + 5, true}}) {
    OpenLog(1);
    m_dir.Write(std::string("lut_root/SN-0001/") + kColorLutFile, std::string(c.bytes, '\x01'));
    CCalcColorMatch stage;
    ASSERT_EQ(Prepare(stage, tMatchingScan{}), 0);
    EXPECT_EQ(stage.Luts().ColorRel(1)[511].d[2], c.loaded ? 0x0101 : 0) << c.bytes;
    EXPECT_THAT(Text(), HasSubstr(c.loaded ? "only its first blocks are used" : "ignored (8192 expected)")) << c.bytes;
  }
}

TEST_F(ColorMatch, OtherMemoryModesWriteNoFiles) {
  CCalcColorMatch* stage = new CCalcColorMatch;
  tMatchingScan scan;
  scan.memoryMode = eLight;
  ASSERT_EQ(Prepare(*stage, scan), 0);
  Feed(*stage, std::vector<std::uint16_t>(static_cast<std::size_t>(SamplesPerLine()), 1000));
  FeedLast(*stage);
  delete stage;
  EXPECT_TRUE(std::filesystem::is_empty(LutFolder()));
}

TEST_F(ColorMatch, TileLogHasALinePerTileOfTheChosenBoundary) {
  m_settings.WriteFixedIni("[EXTRAS]\nLOG_LIVE_COLORMATCH=2\n");
  CCalcColorMatch stage;
  tMatchingScan scan;
  scan.cameras = qx::testing::MatchingCameras(3);
  ASSERT_EQ(Prepare(stage, scan), 0);
  for (int k = 0; k < 11; ++k)
    Feed(stage, std::vector<std::uint16_t>(static_cast<std::size_t>(SamplesPerLine()), 25600));
  FeedLast(stage);
  // Rows end at lines 5 and 11; one tile each; the boundary of camera 2. The first row
  // lacks a line: its early bins, and so its means, are short by a third of a row.
  EXPECT_EQ(qx::testing::TempDir::Read(LutFolder() + kTileLogFile),
            "0\t0\t21333\t21333\t21333\t21333\t21333\t21333\t8534\t8534\t8534\t8534\t8534\t8534\t8534\t8534\t8534\n"
            "1\t0\t25600\t25600\t25600\t25600\t25600\t25600\t0\t0\t0\t0\t0\t0\t0\t0\t0\n");
}

TEST_F(ColorMatch, WidthsThatDoNotFitTheCamerasAreRefusedAndNeverRead) {
  CCalcColorMatch stage;
  ASSERT_EQ(Prepare(stage, tMatchingScan{}), 0);
  // 4 + 40 pixels across the boundary of cameras of 40.
  for (int i = 0; i < 40; ++i) m_scanner.mask.IncrNrRandomPixels(1, eLeft);
  EXPECT_EQ(SetUpScan(stage), kOverlapDoesNotFit);
  Feed(stage, std::vector<std::uint16_t>(static_cast<std::size_t>(SamplesPerLine()), 3000));
}

TEST_F(ColorMatch, RefusesEightBitAndChangingPrecision) {
  CCalcColorMatch stage;
  stage.SetSuccessor(&m_sink);
  EXPECT_EQ(RaisedEngineError([&] { stage.Init(&m_scanner.data, true, true, false, eCalcNormal, false, eRegular); }),
            "No up/downgrade 8/16 Bit modes done by CCalcColorMatch");
  CCalcColorMatch eight;
  eight.SetSuccessor(&m_sink);
  eight.Init(&m_scanner.data, false, false, false, eCalcNormal, false, eRegular);
  EXPECT_EQ(RaisedEngineError([&] { Feed(eight, {1, 2, 3}); }), "Caught ERROR in CCalcColorMatch::Process");
  EXPECT_THAT(Text(), HasSubstr("CCalcColorMatch::ProcessNormal_8 is not yet implemented"));
}

}  // namespace
