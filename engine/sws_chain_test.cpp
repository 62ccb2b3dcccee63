/*
 * Checks the chain build by running it on a synthetic scanner and comparing the resulting
 * placement, list entries, log lines and stage requests. Most tests write a settings file or
 * choose a camera count, make an engine, build once and then read back what the engine and the
 * recording stage factory hold. An engine accepts only one build, so each further case makes a new
 * one. Settings must be in place before the build, which reads its switches as it goes.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_unit.h"
#include "engine/scanner_data.h"
#include "engine/sws.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/pass_through_stages.h"
#include "testing/settings_folders.h"
#include "testing/sws_fixture.h"

namespace {

using qx::testing::RaisedEngineError;
using Placement = std::vector<std::pair<int, std::string>>;  // processor id, stage

constexpr int kDpi = 300;

// The synthetic scanner (mode kDpi applied), an engine on it and a settings file.
class ChainBuild : public qx::testing::SwsFixture {
 protected:
  // Replaces both the scanner data and the engine, so a test can call it once per case. The camera
  // count and gain/offset type decide which stages the scanner needs.
  void Make(int cameras, eLGOType lgo = eLGO_DummyPatches) {
    qx::testing::tDesignData design;
    design.nrCameras = cameras;
    design.lgoType = lgo;
    MakeScannerData(design, kDpi);
    MakeEngine();
  }
  // Builds with the stages of `wanted`; answers the build's result.
  int Build(int nrProcessors, const std::vector<eCalc>& wanted) {
    // m_list carries the request into the build and the result out of it, so tests read it
    // afterwards to see which stages exist.
    Want(wanted);
    return m_sws->AddProcessorsAndCalculations(nrProcessors, m_list);
  }
  Placement Placed() const {
    Placement placed;
    for (const auto& p : m_sws->GetPlacement()) placed.emplace_back(p.processor, p.name);
    return placed;
  }

};

TEST_F(ChainBuild, PlacesStagesByTheNumberOfPlannedProcessors) {
  Make(2);
  // Whether stitching is built depends on the design data, so the expected chain is adapted to it
  // instead of assuming either case.
  const bool stitch = m_data->GetMaxNrRandomStitchPixels() != 0;
  const std::vector<eCalc> wanted = {eLGO, ePGO, eGM, eST};
  struct tCase {
    int nrProcessors;
    Placement expected;
  };
  Placement many = {{0, "CCalcMakeLines"}, {1, "CCalcLGO_Patches"}, {2, "CCalcPixelGainOffset"}, {3, "CCalcGrayMatch"}};
  if (stitch) many.emplace_back(4, "CCalcBlurredStitch");
  many.emplace_back(stitch ? 5 : 4, "CCalcMakeBuffers");
  Placement one;
  // A single planned processor must give the same stages in the same order, all on id 0.
  for (const auto& [processor, name] : many) one.emplace_back(0, name);
  // 2 and 24 share one expectation because any number above 1 means one processor per stage.
  for (const tCase& c : {tCase{1, one}, tCase{2, many}, tCase{24, many}}) {
    SCOPED_TRACE(c.nrProcessors);
    Make(2);
    EXPECT_EQ(Build(c.nrProcessors, wanted), c.nrProcessors);
    EXPECT_EQ(Placed(), c.expected);
    // Ids run from 0 without gaps, so the id of the last stage plus one is the number of
    // processors.
    EXPECT_EQ(m_sws->GetNrProcessors(), c.expected.back().first + 1);
    EXPECT_TRUE(m_list[eLGO] && m_list[ePGO] && m_list[eGM]);
    EXPECT_EQ(m_list[eST], stitch);
  }
}

TEST_F(ChainBuild, EmptyListGivesOneProcessorWithTheFixedStagesOnly) {
  // All writer switches are on to show that the short path for an empty list ignores them.
  m_settings.WriteFixedIni("[PROCESSOR]\nWRITER_ALL=1\nWRITER_START=1\nWRITER_END=1\n");
  for (int nrProcessors : {1, 8}) {
    Make(3);
    EXPECT_EQ(Build(nrProcessors, {}), 1);
    EXPECT_EQ(Placed(), (Placement{{0, "CCalcMakeLines"}, {0, "CCalcMakeBuffers"}}));
    EXPECT_TRUE(m_stages.m_Writers.empty());
  }
}

TEST_F(ChainBuild, OneProcessorHoldsEveryStageInIdOrder) {
  Make(3);
  // The stages are asked for out of order; the build goes by id, so odd/even comes first and gamma
  // last.
  EXPECT_EQ(Build(1, {eGAM, eOE, eLIN, ePGO, eDNS}), 1);
  EXPECT_EQ(Placed(), (Placement{{0, "CCalcMakeLines"},
                                 {0, "CCalcOddEven"},
                                 {0, "CCalcPixelGainOffset"},
                                 {0, "CCalcDenoise"},
                                 {0, "CCalcLinearity"},
                                 {0, "CCalcGamma"},
                                 {0, "CCalcMakeBuffers"}}));
  EXPECT_EQ(m_sws->GetNrProcessors(), 1);
}

TEST_F(ChainBuild, RefusesNoProcessorsBeforeBuildingAnything) {
  Make(3);
  EXPECT_EQ(RaisedEngineError([&] { Build(0, {eOE}); }), "NrProcessors <= 0");
  // The refusal has to come before the first processor or stage is made.
  EXPECT_EQ(m_sws->GetNrProcessors(), 0);
  EXPECT_TRUE(m_stages.m_Stages.empty());
}

TEST_F(ChainBuild, SingleCameraGetsNoMatchingAlignmentOrStitching) {
  OpenLog(2);
  Make(1);
  Build(4, {eCM, eGM, eLA, eST, eGAM});
  EXPECT_FALSE(m_list[eCM] || m_list[eGM] || m_list[eLA] || m_list[eST]);
  EXPECT_TRUE(m_list[eGAM]);
  // Processor 1 is made for the first wanted stage and stays empty through four unbuilt ones, so
  // gamma gets id 1 and not 5.
  EXPECT_EQ(Placed(), (Placement{{0, "CCalcMakeLines"}, {1, "CCalcGamma"}, {2, "CCalcMakeBuffers"}}));
  const std::string log = Text();
  // The stitching line is not checked, since its wording depends on whether the scanner has stitch
  // pixels.
  EXPECT_NE(log.find("  - No color matching required: NrCam = 1"), std::string::npos);
  EXPECT_NE(log.find("  - No gray matching required: NrCam = 1"), std::string::npos);
  EXPECT_NE(log.find("  - No auto alignment required: NrCam = 1"), std::string::npos);
}

TEST_F(ChainBuild, LineGainOffsetTypeChoosesTheGainStages) {
  OpenLog(2);
  struct tCase {
    eLGOType type;
    Placement expected;
  };
  for (const tCase& c : {tCase{eLGO_KPlates, {{0, "CCalcMakeLines"}, {0, "CCalcBlackCorrection"},
                                               {0, "CCalcLGO_KPlates"}, {0, "CCalcMakeBuffers"}}},
                         tCase{eLGO_DummyPatches, {{0, "CCalcMakeLines"}, {0, "CCalcLGO_Patches"}, {0, "CCalcMakeBuffers"}}},
                         tCase{eLGO_PatchPreLines,
                               {{0, "CCalcMakeLines"}, {0, "CCalcLGO_PatchPreLines"}, {0, "CCalcMakeBuffers"}}},
                         tCase{eLGO_None, {{0, "CCalcMakeLines"}, {0, "CCalcMakeBuffers"}}}}) {
    SCOPED_TRACE(c.type);
    Make(2, c.type);
    Build(1, {eBCO, eLGO});
    EXPECT_EQ(Placed(), c.expected);
    EXPECT_EQ(m_list[eBCO], c.type == eLGO_KPlates);
    EXPECT_EQ(m_list[eLGO], c.type != eLGO_None);
    if (c.type == eLGO_KPlates) {
      // Index 2 is the gain/offset stage, behind the first stage and black correction. It holds
      // because this type is the first case, with nothing recorded before it.
      EXPECT_EQ(m_stages.m_Stages.at(2).lgoType, eLGO_KPlates);
    }
  }
  const std::string log = Text();
  const auto bco = log.find("    No BCO calculation added");
  ASSERT_NE(bco, std::string::npos);
  // Searching on from the black correction line works because only the last type, eLGO_None, lacks
  // a gain/offset stage, while black correction is already missing for the second.
  EXPECT_NE(log.find("    No LGO calculation added", bco), std::string::npos);
}

TEST_F(ChainBuild, OnlyASwitchOfOneBuildsAStage) {
  OpenLog(2);
  // The value 2 shows that a switch is compared with 1 and not merely tested for being nonzero.
  for (const char* value : {"0", "2", "1"}) {
    SCOPED_TRACE(value);
    m_settings.WriteFixedIni(std::string("[PROCESSOR]\nODDEVEN=") + value + "\n");
    Make(3);
    Build(1, {eOE, eGAM});
    EXPECT_EQ(m_list[eOE], std::string(value) == "1");
    EXPECT_TRUE(m_list[eGAM]);
  }
  EXPECT_NE(Text().find("  - Inifile deactivates CCalcOddEven"), std::string::npos);
}

TEST_F(ChainBuild, LiveAlignmentGetsTheCameraDelayStageWhenThereIsOne) {
  Make(3);
  ASSERT_TRUE(m_data->HasCameraDelay());
  Build(1, {eCD, eLA});
  ASSERT_EQ(m_stages.m_Stages.size(), 4u);  // ML, CD, LA, MB
  EXPECT_EQ(m_stages.m_Stages[2].calc, eLA);
  EXPECT_NE(m_stages.m_Stages[2].camDelay, nullptr);
  // The stage handed over must be the very object made second in this chain, not just some camera
  // delay stage.
  EXPECT_EQ(m_stages.m_Stages[2].camDelay, static_cast<CCalculation*>(m_stages.m_Made[1]));

  Make(3);
  m_stages.m_Stages.clear();
  Build(1, {eLA});
  ASSERT_EQ(m_stages.m_Stages.size(), 3u);
  EXPECT_EQ(m_stages.m_Stages[1].camDelay, nullptr);
}

TEST_F(ChainBuild, ChromaFilterDivisionsEachGetAProcessor) {
  struct tCase {
    const char* setting;
    int divisions;  // built
  };
  // Zero and negative settings build no division, and 1000 is cut to the limit of 16.
  for (const tCase& c : {tCase{"4", 4}, tCase{"1", 1}, tCase{"0", 0}, tCase{"-3", 0}, tCase{"1000", 16}}) {
    SCOPED_TRACE(c.setting);
    m_settings.WriteFixedIni(std::string("[PROCESSOR]\nCFC_DIVISIONS=") + c.setting + "\n");
    m_stages.m_Stages.clear();
    Make(3);
    Build(3, {eCFC});
    std::vector<std::pair<int, int>> cfc;  // division, divisions
    for (const tStageRequest& r : m_stages.m_Stages) {
      if (r.calc == eCFC) cfc.emplace_back(r.division, r.divisions);
    }
    // Must stop the test on a mismatch, because the loop below indexes cfc up to the expected
    // count.
    ASSERT_EQ(static_cast<int>(cfc.size()), c.divisions);
    for (int d = 0; d < c.divisions; ++d) EXPECT_EQ(cfc[d], std::make_pair(d, c.divisions));
    // A list entry says whether the stage exists: none built, none claimed.
    EXPECT_EQ(m_list[eCFC], c.divisions > 0);
    // The first and last stage have processors of their own even when no division lies between
    // them, so 0 divisions still give 2.
    EXPECT_EQ(m_sws->GetNrProcessors(), c.divisions + 2);
  }
}

TEST_F(ChainBuild, WritersAreNamedByPositionStageAndIndex) {
  struct tCase {
    const char* ini;
    std::vector<eCalc> wanted;
    std::vector<std::string> writers;
  };
  // The cases cover a position's own switch winning over WRITER_ALL, numbering from the second
  // division on, id order for stages asked for in reverse, and the value 2 counting as off.
  const std::vector<tCase> cases = {
      {"WRITER_ALL=1", {eGAM}, {"25_INPUT", "18_GAM", "26_OUTPUT"}},
      {"WRITER_ALL=1\nWRITER_START=1", {eGAM}, {"INPUT", "18_GAM", "26_OUTPUT"}},
      {"WRITER_END=1", {eGAM, eSCA1}, {"OUTPUT"}},
      {"WRITER_ALL=1\nCFC_DIVISIONS=3", {eCFC}, {"25_INPUT", "13_CFC", "13_CFC1", "13_CFC2", "26_OUTPUT"}},
      {"WRITER_ALL=1", {eTiff, eCD}, {"25_INPUT", "0_CD", "15_TIFF", "26_OUTPUT"}},
      {"WRITER_ALL=2\nWRITER_START=2", {eGAM}, {}},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.ini);
    m_settings.WriteFixedIni(std::string("[PROCESSOR]\n") + c.ini + "\n");
    m_stages.m_Writers.clear();
    m_stages.m_WriterFolders.clear();
    Make(3);
    Build(1, c.wanted);
    EXPECT_EQ(m_stages.m_Writers, c.writers);
    for (const std::string& folder : m_stages.m_WriterFolders) EXPECT_EQ(folder, m_settings.FixedFolder());
  }
}

TEST_F(ChainBuild, WriterFollowsItsStageOnThatStagesProcessor) {
  m_settings.WriteFixedIni("[PROCESSOR]\nWRITER_ALL=1\nWRITER_ONE_NAME=1\n");
  Make(3);
  Build(4, {eGAM});
  // The closing processor is made before the output writer is added, so that writer and the last
  // stage share id 2.
  EXPECT_EQ(Placed(), (Placement{{0, "CCalcMakeLines"},
                                 {0, "25_INPUT"},
                                 {1, "CCalcGamma"},
                                 {1, "18_GAM"},
                                 {2, "26_OUTPUT"},
                                 {2, "CCalcMakeBuffers"}}));
  EXPECT_EQ(m_stages.m_WriterOneNameOnly, (std::vector<bool>{true, true, true}));
}

TEST_F(ChainBuild, PerformanceEntryAddsTwentyLoadStages) {
  Make(3);
  Build(2, {ePERF});
  std::vector<int> loads;
  for (const tStageRequest& r : m_stages.m_Stages) {
    if (r.calc == ePERF) loads.push_back(r.load);
  }
  ASSERT_EQ(loads.size(), 20u);
  // The loads are counted from 0, so the heavier sixth stage is at index 5.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(loads[i], i == 5 ? 500000 : 100000) << i;
  EXPECT_EQ(m_sws->GetNrProcessors(), 22);  // first stage, twenty loads, last stage
}

TEST_F(ChainBuild, StageWithoutImplementationIsAnErrorNotASilentGap) {
  Make(3);
  m_stages.m_Missing = eDWNS;  // a build without the down-scaling stage
  EXPECT_EQ(RaisedEngineError([&] { Build(1, {eDWNS}); }), "Calculation not available: CCalcDownScale");

  // A stage the scanner does not need is simply not built, made or not.
  Make(1);
  m_stages.m_Missing = eGM;
  // With one camera the need check fails before the factory is asked, so the missing gray matching
  // stage raises nothing.
  EXPECT_EQ(RaisedEngineError([&] { Build(2, {eGM, ePERF}); }), "");
  EXPECT_FALSE(m_list[eGM]);
  EXPECT_TRUE(m_list[ePERF]);
}

TEST_F(ChainBuild, MissingWriterIsAnErrorOnlyWhenOneIsAskedFor) {
  Make(3);
  m_stages.m_bNoWriters = true;
  EXPECT_EQ(RaisedEngineError([&] { Build(1, {eGAM}); }), "");
  m_settings.WriteFixedIni("[PROCESSOR]\nWRITER_END=1\n");
  // A new engine is needed because the first build already filled the chain, and a second one
  // would fail for that reason instead.
  Make(3);
  EXPECT_EQ(RaisedEngineError([&] { Build(1, {eGAM}); }), "Stage writer not available");
}

}  // namespace

namespace {

TEST_F(ChainBuild, LibraryStagesIncludeTheWriterTaps) {
  m_settings.WriteFixedIni("[PROCESSOR]\nWRITER_START=1\nWRITER_END=1\n");
  Make(3);
  // Null selects the built-in stages, so this test runs the library's own classes instead of the
  // recording ones.
  m_sws->SetStageFactory(nullptr);
  Build(1, {ePERF});
  std::vector<std::string> classes;
  for (CCalculation* stage : m_sws->GetProcessor(0)->GetCalculations()) classes.push_back(stage->GetClassName());
  ASSERT_EQ(classes.size(), 24u);  // first stage, start tap, twenty loads, end tap, last stage
  EXPECT_EQ(classes[0], "CCalcMakeLines:");
  EXPECT_EQ(classes[1], "CCalcWriter:");
  EXPECT_EQ(classes[2], "CCalcPerf:");
  // The twenty load stages take indexes 2 to 21, which puts the end tap at 22 and the last stage
  // at 23.
  EXPECT_EQ(classes[22], "CCalcWriter:");
  EXPECT_EQ(classes[23], "CCalcMakeBuffers:");
}

}  // namespace
