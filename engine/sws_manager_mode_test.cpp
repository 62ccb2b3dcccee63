/*
 * Checks how the manager picks an optical mode, stores the two enable lists, derives the active
 * stages and prepares a scan. The fixtures build a manager on a synthetic scanner with an engine
 * double, and tables of cases set its members directly, run one method and compare the manager's
 * state with what the double recorded. ModeChoice supplies the scanner and the manager, and
 * ActiveStages adds a state in which the lists ask for each stage, so that a stage found off was
 * switched off by a rule. The last test swaps the double for the manager's own engine with
 * pass-through stages.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "engine/engine_unit.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws_manager.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/pass_through_stages.h"
#include "testing/settings_folders.h"
#include "testing/sws_engine_double.h"

namespace {

using qx::testing::RaisedEngineError;

// The synthetic scanner with the given modes and cameras, its manager and an engine
// double, every stage of the engine added.
class ModeChoice : public ::testing::Test {
 public:
  // Can be called again within a test to change the scanner. The old manager goes first, because
  // it holds pointers into the scanner that is replaced next; the engine double and the
  // configuration stay the same objects.
  void Make(std::vector<int> dpis, std::vector<unsigned char> binnings, int cameras = 3) {
    qx::testing::tDesignData design;
    design.dpis = std::move(dpis);
    design.binnings = std::move(binnings);
    design.nrCameras = cameras;
    m_manager.reset();
    m_scanner = std::make_unique<qx::testing::tSyntheticScanner>(design);
    m_data = &m_scanner->data;
    m_mask = &m_scanner->mask;
    m_manager = std::make_unique<CSWS_Manager>(nullptr, m_data, m_mask, eRegular, &m_conf, false);
    m_manager->SetEngine(&m_engine);
    m_manager->InitLineMask();
    // Starts from the first mode in the list, so each test begins with a mode applied to both
    // scanner data and line mask.
    m_manager->ApplyModeByIndex(0);
  }
  void SetUp() override { Make({150, 300, 600}, {1, 1, 2}, m_cameras); }
  // Read by SetUp, so a test can change it and call SetUp again to get a scanner with another
  // number of cameras.
  int m_cameras = 3;
  int Applied() { return m_data->GetAppliedMode(); }

  // Declared before the manager, as are the engine double and the scanner: members are destroyed
  // in reverse order, so the manager goes before the objects it points to.
  CConfMgr m_conf;
  qx::testing::CRecordingSWS m_engine;
  std::unique_ptr<qx::testing::tSyntheticScanner> m_scanner;
  // Points into m_scanner, as m_mask does; both are set anew by Make and own nothing.
  CScannerData* m_data = nullptr;
  CLineMask* m_mask = nullptr;
  std::unique_ptr<CSWS_Manager> m_manager;
};

// One row sets up the state for a ChooseMode call and gives its outcome: either a resolution in
// applied with an empty error, or 0 with the text that is raised.
struct tChooseModeCase {
  const char* name;
  std::vector<int> dpis;
  int forced;  // m_ModeToUse, -1 none
  int dpi;
  bool allRealPixels;
  int bytesPerSample;
  bool always8Bits;  // the model's 600-dpi-is-always-8-bits switch
  int appliedBefore;  // mode index applied before the choice
  int applied;        // resolution applied after, or 0 when it raises
  const char* error;
};

class ChooseModeCases : public ModeChoice, public ::testing::WithParamInterface<tChooseModeCase> {};

// For the modes 600, 150, 300 and a scan at 160 the differences are 440, -10 and 140, so the last
// one, 300, wins although it is not next in the list. In the sixteen-bit row 200 dpi would also
// find 300, but the switch moves the choice to the last mode, 600. Many rows start from a mode
// other than the expected one, so that a choice that did nothing would show.
const tChooseModeCase kChooseModeCases[] = {
    {"SmallestModeAtOrAboveTheResolution", {150, 300, 600}, -1, 200, false, 1, false, 0, 300, ""},
    {"ExactMode", {150, 300, 600}, -1, 300, false, 1, false, 2, 300, ""},
    {"LowestResolution", {150, 300, 600}, -1, 100, false, 1, false, 2, 150, ""},
    {"OrderOfTheModesDoesNotMatter", {600, 150, 300}, -1, 160, false, 1, false, 0, 300, ""},
    {"AboveEveryModeRaises", {150, 300, 600}, -1, 700, false, 1, false, 0, 0, "No mode found. Big error."},
    {"SingleModeStaysWhateverTheResolution", {300}, -1, 700, false, 1, false, 0, 300, ""},
    {"SingleModeStaysWhateverTheForcedMode", {300}, 150, 300, false, 1, false, 0, 300, ""},
    {"ForcedModeRunsALowerResolution", {150, 300, 600}, 600, 300, false, 1, false, 0, 600, ""},
    {"ForcedModeBelowTheResolutionRaises", {150, 300, 600}, 300, 600, false, 1, false, 0, 0,
     "Making a scan with dpix higher than chosen mode"},
    {"ForcedModeWithoutResolutionRaises", {150, 300, 600}, 300, 0, false, 1, false, 0, 0,
     "Making a scan with dpix higher than chosen mode"},
    {"AllRealPixelsKeepTheAppliedMode", {150, 300, 600}, -1, 200, true, 1, false, 2, 600, ""},
    {"SixteenBitOnAnEightBit600ModelTakesTheLastMode", {150, 300, 600}, -1, 200, false, 2, true, 0, 600, ""},
    {"EightBitOnAnEightBit600ModelTakesTheNearest", {150, 300, 600}, -1, 200, false, 1, true, 0, 300, ""},
};

TEST_P(ChooseModeCases, AppliesTheModeForTheResolution) {
  const tChooseModeCase& c = GetParam();
  Make(c.dpis, std::vector<unsigned char>(c.dpis.size(), 1));
  m_manager->ApplyModeByIndex(c.appliedBefore);
  // Written directly, since SetUseMode would apply the mode at once and would refuse 150 on the
  // scanner that has only 300.
  m_manager->m_ModeToUse = c.forced;
  m_manager->m_bAllRealPixelsRequested = c.allRealPixels;
  m_conf.m_b600dpiIsAlways8bits = c.always8Bits;
  // The resolution goes in twice: the forced-mode check uses the argument, while the search reads
  // it from the scan parameters.
  ScanPar::DpiX(m_manager->m_ScanParameters) = c.dpi;
  ScanPar::BytesPerSample(m_manager->m_ScanParameters) = c.bytesPerSample;
  // An empty text means that nothing was raised, so this one check covers the good and the failing
  // rows.
  EXPECT_EQ(RaisedEngineError([&] { m_manager->ChooseMode(c.dpi); }), c.error);
  if (c.applied != 0) {
    EXPECT_EQ(Applied(), c.applied);
    EXPECT_EQ(m_mask->GetAppliedModeIndex(), m_data->GetAppliedModeIndex()) << "the line mask follows";
  }
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits, as GoogleTest asks.
INSTANTIATE_TEST_SUITE_P(Table, ChooseModeCases, ::testing::ValuesIn(kChooseModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The refused 200 comes first, to show that it leaves -1, no forced mode, behind. The accepted 600
// is then both remembered and applied at once.
TEST_F(ModeChoice, SetUseModeForcesAModeTheScannerHas) {
  EXPECT_EQ(RaisedEngineError([&] { m_manager->SetUseMode(200); }), "Mode not supported by scanner");
  EXPECT_EQ(m_manager->m_ModeToUse, -1);
  m_manager->SetUseMode(600);
  EXPECT_EQ(m_manager->m_ModeToUse, 600);
  EXPECT_EQ(Applied(), 600);
}

// ---- Enable lists ----

std::vector<eEnableCalc> List(eEnableCalc value) { return std::vector<eEnableCalc>(NR_CALCULATIONS, value); }

TEST_F(ModeChoice, PermanentListTakesEnableAndDisableAndLeavesOnLeave) {
  for (int i = 0; i < NR_CALCULATIONS; ++i) m_manager->m_CalcAdded[i] = i != eGM;
  std::vector<eEnableCalc> list = List(eLV);
  list[eBCO] = eFD;
  list[eGM] = eFE;  // not added: stored as disabled
  list[eCD] = eFE;
  // Set to the opposite first, so that the eFE read back must come from the new list.
  m_manager->m_CalcPermanentEnableList[eCD] = eFD;
  m_manager->SetPermanent(list.data());
  // Filled with eNA, which SetPermanent does not accept, so an entry that GetPermanent failed to
  // copy would stand out.
  std::vector<eEnableCalc> read(NR_CALCULATIONS, eNA);
  m_manager->GetPermanent(read.data());
  EXPECT_EQ(read[eBCO], eFD);
  EXPECT_EQ(read[eGM], eFD);
  EXPECT_EQ(read[eCD], eFE);
  EXPECT_EQ(read[eLA], eFE) << "left as it was";
}

TEST_F(ModeChoice, VolatileListTakesEnableDisableAndPermanentAndKeepsOnKeep) {
  for (int i = 0; i < NR_CALCULATIONS; ++i) m_manager->m_CalcAdded[i] = i != eCM;
  std::vector<eEnableCalc> list = List(eKS);
  list[eLGO] = eFE;
  list[ePGO] = eCP;
  list[eCM] = eFE;  // not added
  list[eST] = eFD;
  // A fresh volatile entry is eFD, so eFE here tells a kept entry from one that was never touched
  // or was reset.
  m_manager->m_CalcVolatileEnableList[eLA] = eFE;
  m_manager->SetVolatile(list.data());
  const eEnableCalc* v = m_manager->m_CalcVolatileEnableList;
  EXPECT_EQ(v[eLGO], eFE);
  EXPECT_EQ(v[ePGO], eCP);
  EXPECT_EQ(v[eCM], eFD);
  EXPECT_EQ(v[eST], eFD);
  EXPECT_EQ(v[eLA], eFE) << "kept";
}

// Each row places one value that the chosen list does not accept; permanent selects the setter.
struct tListErrorCase {
  const char* name;
  bool permanent;
  eEnableCalc value;
};

class ListErrors : public ModeChoice, public ::testing::WithParamInterface<tListErrorCase> {};

// The lists accept different values: eKS and eCP mean something only in the volatile list and eLV
// only in the permanent one. eNA is refused by both, as are numbers outside the enumeration.
const tListErrorCase kListErrorCases[] = {
    {"PermanentKeep", true, eKS},         {"PermanentTakePermanent", true, eCP},
    {"PermanentNotAvailable", true, eNA}, {"PermanentOutOfRange", true, static_cast<eEnableCalc>(6)},
    {"VolatileLeave", false, eLV},        {"VolatileNotAvailable", false, eNA},
    {"VolatileOutOfRange", false, static_cast<eEnableCalc>(-1)},
};

TEST_P(ListErrors, RaisesAndKeepsTheEntriesBefore) {
  const tListErrorCase& c = GetParam();
  // With a stage missing, SetVolatile would store eFD for it, which is also the starting value,
  // and the check on eBCO would fail.
  for (bool& added : m_manager->m_CalcAdded) added = true;
  // The opposite of what a fresh list holds: the permanent list starts with eFE and the volatile
  // one with eFD. An entry that was written can so be told from one that was not.
  std::vector<eEnableCalc> list = List(c.permanent ? eFD : eFE);
  list[eLGO] = c.value;  // entries 0 to 2 come before it
  const std::string expected = c.permanent ? "Unexpected value for SetPermanent(eEnableCalc EnableList[eNrCalcs])"
                                           : "Unexpected value for SetVolatile(eEnableCalc EnableList[eNrCalcs])";
  EXPECT_EQ(RaisedEngineError([&] {
              if (c.permanent) {
                m_manager->SetPermanent(list.data());
              } else {
                m_manager->SetVolatile(list.data());
              }
            }),
            expected);
  // eBCO lies before eLGO in the list and ePGO after it, so together they show that the loop
  // stopped at the bad entry and undid nothing.
  const eEnableCalc* stored = c.permanent ? m_manager->m_CalcPermanentEnableList : m_manager->m_CalcVolatileEnableList;
  EXPECT_EQ(stored[eBCO], c.permanent ? eFD : eFE) << "an entry before the bad one keeps its new value";
  EXPECT_EQ(stored[ePGO], c.permanent ? eFE : eFD) << "entries after it are untouched";
}

INSTANTIATE_TEST_SUITE_P(Table, ListErrors, ::testing::ValuesIn(kListErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The active stages ----

// Every stage added; the line gain/offset stage can work (pre-line patches), the add-pixels
// and colour-space stages have nothing to do on the synthetic scanner.
class ActiveStages : public ModeChoice {
 public:
  // Leaves the scan at 300 dpi in both directions with the requested values equal, so eDWNS is off
  // unless a case changes that. Since each volatile entry is eFE, the permanent list matters only
  // for eLA or where a case sets eCP.
  void SetUp() override {
    ModeChoice::SetUp();
    m_manager->ApplyMode(300);
    m_data->SetCalibratePreLinesPatches(true);
    for (int i = 0; i < NR_CALCULATIONS; ++i) m_manager->m_CalcAdded[i] = m_manager->m_CalcFunctional[i] = true;
    for (eEnableCalc& v : m_manager->m_CalcVolatileEnableList) v = eFE;
    ScanPar::DpiX(m_manager->m_ScanParameters) = ScanPar::RequestedDpiX(m_manager->m_ScanParameters) = 300;
    ScanPar::DpiY(m_manager->m_ScanParameters) = ScanPar::RequestedDpiY(m_manager->m_ScanParameters) = 300;
    ScanPar::ColorsPerPixel(m_manager->m_ScanParameters) = 3;
  }
};

// A row names just the stages its rule is about in on and off; a stage in neither list is not
// judged.
struct tActivationCase {
  const char* name;
  eOutputType output;
  int cameras;
  // Runs after the output type is set and before the list is built, so it can change whatever
  // CreateActiveCalcList reads.
  std::function<void(ActiveStages&)> arrange;
  eOddEvenPixels oddEven;
  std::vector<eCalc> on;
  std::vector<eCalc> off;
  int blur;  // -1: DoBlur not called, else its argument
};

class ActivationCases : public ActiveStages, public ::testing::WithParamInterface<tActivationCase> {};

void Nothing(ActiveStages&) {}

// The row with one camera runs through several rules. eST goes off because there is nothing to
// stitch, and CheckLGM then drops eGM and eCM since the stage is added but off. eLA stays, because
// the lists still have eOVLP on at that point, and eOVLP stays in turn because eLA is active
// without eST.
const tActivationCase kActivationCases[] = {
    {"StitchedRunsTheBlurredStitchAndTheMatching", eStitched, 3, Nothing, eOE_PerCamera,
     {eST, eGM, eCM, eLA, eLGO, ePGO, eBCO, eDNS, eOE, eIPOE, eCD, eLD},
     {eOVLP, eDWNS, eTiff, eCSC},
     1},
    {"StitchedSwitchesAnAddedStitchOnUnblurred", eStitched, 3,
     [](ActiveStages& f) {
       // The volatile list says no, yet stitched output needs the stage, so it comes back on with
       // DoBlur(false).
       CSWS_Manager& m = *f.m_manager; m.m_CalcVolatileEnableList[eST] = eFD; }, eOE_None, {eST, eGM, eCM, eLA}, {eOVLP}, 0},
    {"StitchedOnOneCameraNeverStitches", eStitched, 1, Nothing, eOE_None, {eLA, eOVLP}, {eST, eGM, eCM}, -1},
    {"UnstitchedMatchesWithoutStitching", eUnstitched, 3, Nothing, eOE_PerCamera, {eGM, eCM, eLA, eDNS, eIPOE},
     {eST, eOVLP}, -1},
    {"RealPixelsRunCorrectionOnly", eRealPixels, 3, Nothing, eOE_PerCamera, {eLGO, ePGO, eBCO, eOE},
     {eST, eGM, eCM, eLA, eOVLP, eDNS, eIPOE}, -1},
    {"TotalPixelsRunNoGainOffsetAndNoStitching", eTotalPixels, 3, Nothing, eOE_PerSegment, {eOE, eCD},
     {ePGO, eLGO, eBCO, eST, eGM, eCM, eLA, eOVLP, eDNS, eIPOE}, -1},
    {"WithoutGainOffsetNothingMatchesOrStitches", eStitched, 3,
     [](ActiveStages& f) {
       // Both have to be off for this rule; with one of the two left on, the matching stages would
       // not be stopped by it.
       CSWS_Manager& m = *f.m_manager; m.m_CalcVolatileEnableList[eLGO] = m.m_CalcVolatileEnableList[ePGO] = eFD; },
     eOE_None, {eCD}, {eST, eLA, eGM, eCM, eOVLP, eBCO, eDNS}, -1},
    {"LightMemoryRunsNoLiveAlignment", eUnstitched, 3, [](ActiveStages& f) {
       CSWS_Manager& m = *f.m_manager; m.m_MemoryMode = eLight; }, eOE_None,
     {eGM}, {eLA}, -1},
    {"PermanentlyDisabledLiveAlignmentStaysOff", eUnstitched, 3,
     [](ActiveStages& f) {
       // Holds although the volatile entry is eFE: eLA is the one stage whose permanent eFD is
       // checked apart from eCP.
       CSWS_Manager& m = *f.m_manager; m.m_CalcPermanentEnableList[eLA] = eFD; }, eOE_None, {eGM}, {eLA}, -1},
    {"VolatileTakesThePermanentEntry", eUnstitched, 3,
     [](ActiveStages& f) {
       CSWS_Manager& m = *f.m_manager;
       // Both defer to the permanent list, where eCD is disabled and eLD still has its starting
       // value eFE, so only eLD runs.
       m.m_CalcVolatileEnableList[eCD] = m.m_CalcVolatileEnableList[eLD] = eCP;
       m.m_CalcPermanentEnableList[eCD] = eFD;
     },
     eOE_None, {eLD}, {eCD}, -1},
    {"PixelGainOffsetOffTakesDenoiseOff", eUnstitched, 3,
     [](ActiveStages& f) {
       // In the volatile list eNA switches a stage off just as eFD does. eBCO stays on, as it
       // follows eLGO and not ePGO.
       CSWS_Manager& m = *f.m_manager; m.m_CalcVolatileEnableList[ePGO] = eNA; }, eOE_None, {eLGO, eBCO}, {ePGO, eDNS}, -1},
    {"BrailleScanTakesLineGainOffsetOff", eUnstitched, 3,
     [](ActiveStages& f) {
       CSWS_Manager& m = *f.m_manager; m.m_bBrailleBottomTurnOfTop = true; }, eOE_None, {ePGO}, {eLGO, eBCO}, -1},
    {"BrailleScanOnTheDellumKeepsLineGainOffset", eUnstitched, 3,
     [](ActiveStages& f) {
       CSWS_Manager& m = *f.m_manager;
       m.m_bBrailleTopTurnOfBottom = true;
       // Has to equal kDellumSimType, which is local to the manager's source and cannot be named
       // here.
       f.m_conf.m_iSimType = 18;
     },
     eOE_None, {eLGO, eBCO}, {}, -1},
    {"DownScalingOnlyWhenTheResolutionWasRaised", eUnstitched, 3,
     [](ActiveStages& f) {
       // 450 differs from the requested 300 that SetUp left, so the choice from the lists, on, is
       // kept.
       CSWS_Manager& m = *f.m_manager; ScanPar::DpiY(m.m_ScanParameters) = 450; }, eOE_None, {eDWNS}, {}, -1},
    {"TiffStageRunsWhenItHasAFile", eUnstitched, 3,
     [](ActiveStages& f) {
       CSWS_Manager& m = *f.m_manager; std::strcpy(m.m_FilePath48BitTiff, "/tmp/scan48.tif"); }, eOE_None, {eTiff}, {}, -1},
    {"LinearityWithNeutralPointsOffWhenGrayPatchesAreDisabled", eUnstitched, 3,
     [](ActiveStages& f) {
       // Equal values in the three channels make both points neutral. The test body disables the
       // gray patches for each row, and the two together turn eLIN off.
       const std::int32_t neutral[6] = {304, 304, 304, 0, 0, 0};  // white in 255, black in 0
       f.m_manager->SetBWPointBuffer(reinterpret_cast<const std::uint8_t*>(neutral), sizeof neutral);
     }, eOE_None, {}, {eLIN}, -1},
};

TEST_P(ActivationCases, ActivatesTheStagesTheRulesAllow) {
  const tActivationCase& c = GetParam();
  // GoogleTest has already run SetUp with three cameras, so a row with another number has to build
  // everything again before its own changes are made.
  if (c.cameras != m_cameras) {
    m_cameras = c.cameras;
    SetUp();
  }
  ScanPar::OutputType(m_manager->m_ScanParameters) = c.output;
  c.arrange(*this);
  m_data->DisableGrayPatches(true);
  m_manager->CreateActiveCalcList(c.oddEven);
  for (eCalc s : c.on) EXPECT_TRUE(m_manager->IsCalcActive(s)) << ConvertCalcToString(s) << " should run";
  for (eCalc s : c.off) EXPECT_FALSE(m_manager->IsCalcActive(s)) << ConvertCalcToString(s) << " should not run";
  // Stops the test if the sizes differ, because the loop below indexes the recorded list.
  ASSERT_EQ(m_engine.m_Enabled.size(), static_cast<std::size_t>(NR_CALCULATIONS)) << "the engine got the list";
  for (int i = 0; i < NR_CALCULATIONS; ++i) EXPECT_EQ(m_engine.m_Enabled[i], m_manager->m_ActiveCalcs[i]);
  // DoBlur is called only when eST is active, so an empty record also confirms that no stitch was
  // set up.
  if (c.blur < 0) {
    EXPECT_TRUE(m_engine.m_Blur.empty());
  } else {
    ASSERT_EQ(m_engine.m_Blur.size(), 1u);
    EXPECT_EQ(m_engine.m_Blur[0], c.blur == 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ActivationCases, ::testing::ValuesIn(kActivationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActiveStages, StageThatCannotWorkStaysOffWhateverTheLists) {
  ScanPar::OutputType(m_manager->m_ScanParameters) = eUnstitched;
  // SetUp had switched this on to make eLGO usable. Without it BasicPatchesCalibrated fails, and
  // eFE in the volatile list cannot bring the stage back.
  m_data->SetCalibratePreLinesPatches(false);  // the synthetic scanner's patches are not calibrated
  m_manager->CreateActiveCalcList(eOE_None);
  EXPECT_FALSE(m_manager->IsCalcActive(eLGO));
  EXPECT_FALSE(m_manager->IsCalcActive(eCSC)) << "unity matrix, saturation 0";
}

TEST_F(ActiveStages, TiffStageFilesGoIntoTheScanRecordAndAreEmptiedAfter) {
  ScanPar::OutputType(m_manager->m_ScanParameters) = eUnstitched;
  std::strcpy(m_manager->m_FilePath48BitTiff, "/tmp/scan48.tif");
  std::strcpy(m_manager->m_FilePath48BitTiff_ICC, "/tmp/profile.icc");
  m_manager->m_FilePath48BitTiff_UseBigTiff = true;
  m_manager->CreateActiveCalcList(eOE_None);
  CImPar& p = m_manager->m_ScanParameters;
  ASSERT_NE(ScanPar::FilePath(p), nullptr);
  ASSERT_NE(ScanPar::IccPath(p), nullptr);
  EXPECT_STREQ(ScanPar::FilePath(p), "/tmp/scan48.tif");
  EXPECT_STREQ(ScanPar::IccPath(p), "/tmp/profile.icc");
  EXPECT_TRUE(ScanPar::BigTiff(p));
  // Emptying the paths must reach the scan record too, since it lives on between scans. The second
  // run cuts the texts it holds to empty strings and does not make them null.
  m_manager->m_FilePath48BitTiff[0] = '\0';
  m_manager->m_FilePath48BitTiff_ICC[0] = '\0';
  m_manager->CreateActiveCalcList(eOE_None);
  EXPECT_FALSE(m_manager->IsCalcActive(eTiff));
  EXPECT_STREQ(ScanPar::FilePath(p), "");
  EXPECT_STREQ(ScanPar::IccPath(p), "");
}

TEST_F(ActiveStages, VolatileTakePermanentOverPermanentKeepRaises) {
  m_manager->m_CalcVolatileEnableList[eCD] = eCP;
  // Stored directly, because SetPermanent would refuse eKS. The permanent entry is looked at only
  // because the volatile one is eCP.
  m_manager->m_CalcPermanentEnableList[eCD] = eKS;
  EXPECT_EQ(RaisedEngineError([&] { m_manager->CreateActiveCalcList(eOE_None); }),
            "Unexpected value for m_CalcPermanentEnableList");
}

TEST_F(ActiveStages, VolatileValueOutOfRangeRaises) {
  // Stored directly as well, since SetVolatile would raise before the list was ever built.
  m_manager->m_CalcVolatileEnableList[eCD] = static_cast<eEnableCalc>(9);
  EXPECT_EQ(RaisedEngineError([&] { m_manager->CreateActiveCalcList(eOE_None); }),
            "Unexpected value for m_CalcVolatileEnableList");
}

// ---- SetupForScan ----

TEST_F(ActiveStages, SetupForScanWithoutAnEngineRaises) {
  // The fixture installs the engine double, so it has to be taken away first.
  m_manager->SetEngine(nullptr);
  EXPECT_EQ(RaisedEngineError([&] { m_manager->SetupForScan(-1, eOE_None); }), "sws not yet inited");
}

TEST_F(ActiveStages, SetupForScanRefusesParametersTheScannerCannotTake) {
  ScanPar::Width(m_manager->m_ScanParameters) = 1000000;
  EXPECT_EQ(RaisedEngineError([&] { m_manager->SetupForScan(-1, eOE_None); }),
            "incorrect scan parameters w.r.t. scanner");
  // The parameters are checked before the engine is touched, so a refused scan leaves no set-up
  // behind.
  EXPECT_EQ(m_engine.m_NrSetups, 0);
}

// The three requests of the application and the output type that must follow from them.
struct tOutputTypeCase {
  bool allReal;
  bool nonImage;
  bool stitched;
  eOutputType output;
};

TEST_F(ActiveStages, SetupForScanDerivesTheOutputTypeFromTheRequests) {
  // The first row has all three requests set and shows that real pixels win over stitching. The
  // third shows that nonImage changes nothing unless allReal is set.
  const tOutputTypeCase cases[] = {{true, true, true, eTotalPixels},
                                   {true, false, true, eRealPixels},
                                   {false, true, true, eStitched},
                                   {false, false, false, eUnstitched}};
  // A width, offset and sample size that the scanner accepts, so that the parameter check lets
  // each row through.
  ScanPar::Width(m_manager->m_ScanParameters) = 4800;
  ScanPar::OffsetX(m_manager->m_ScanParameters) = 0;
  ScanPar::BytesPerSample(m_manager->m_ScanParameters) = 1;
  for (const tOutputTypeCase& c : cases) {
    m_manager->m_bAllRealPixelsRequested = c.allReal;
    m_manager->m_bShowNonImagePixels = c.nonImage;
    m_manager->m_bStitchedImageRequested = c.stitched;
    m_manager->SetupForScan(-1, eOE_None);
    // Read from the parameters the engine double received, which shows that the type was set
    // before the engine's set-up and not after it.
    EXPECT_EQ(ScanPar::OutputType(m_engine.m_SetupParameters), c.output);
  }
}

TEST_F(ActiveStages, SetupForScanPreparesTheEngineAndEndsTheBrailleScan) {
  ScanPar::Width(m_manager->m_ScanParameters) = 4800;
  ScanPar::OffsetX(m_manager->m_ScanParameters) = 0;
  ScanPar::BytesPerSample(m_manager->m_ScanParameters) = 2;
  // One flag is enough for a gain factor of 1 and for eLGO to go off; the simulation type is not
  // the one that is exempt.
  m_manager->m_bBrailleTopTurnOfBottom = true;
  m_manager->m_LightOff = 2;
  // 7, 40 and 2 are distinct values, so a result, line count or light setting that got mixed up or
  // lost on the way would show.
  m_engine.m_SetupResult = 7;
  EXPECT_EQ(m_manager->SetupForScan(40, eOE_None), 7);
  EXPECT_TRUE(m_engine.m_bInput16Bit);
  EXPECT_EQ(m_engine.m_MaxNrLines, 40);
  EXPECT_EQ(m_engine.m_CalcPars.BrailleGainFactor, 1);
  EXPECT_EQ(m_engine.m_CalcPars.LightOff, 2);
  EXPECT_FALSE(m_manager->m_bBrailleTopTurnOfBottom);
  EXPECT_FALSE(m_manager->m_bBrailleBottomTurnOfTop);
  ASSERT_EQ(m_engine.m_Reinit.size(), static_cast<std::size_t>(NR_CALCULATIONS));
  EXPECT_FALSE(m_engine.m_Reinit[eLGO]) << "the braille scan ran without line gain/offset";
  int total = 0;
  for (int cam = 0; cam < 3; ++cam) {
    EXPECT_EQ(m_engine.m_SetupParameters.GetPixelsPerCamera(cam), m_mask->GetNrActivePixels(cam));
    total += m_engine.m_SetupParameters.GetPixelsPerCamera(cam);
  }
  // Guards the loop above, which would also pass if both sides were zero for each camera.
  EXPECT_GT(total, 0);
  m_engine.m_CalcPars = {};
  // Nothing sets the flag again, so this scan has to run as an ordinary one.
  m_manager->SetupForScan(40, eOE_None);
  EXPECT_EQ(m_engine.m_CalcPars.BrailleGainFactor, 0) << "the braille flags hold for one scan";
}

}  // namespace

// ---- With the engine itself ----

// The manager's own engine, with pass-through stages for those it has, on the synthetic
// scanner: a colour set window and the scan set-up reach the engine's stages.
TEST(SetupWithTheEngine, SetWindowAndSetupReachTheEnginesStages) {
  // The objects up to memory are declared before the manager that uses them, so they are still
  // there when it is destroyed.
  qx::testing::ScopedSettingsFolders folders;
  qx::testing::tSyntheticScanner scanner;
  CScannerData& data = scanner.data;
  CLineMask& mask = scanner.mask;
  data.SetCalibratePreLinesPatches(true);
  CConfMgr conf;
  qx::testing::CPassThroughStages stages(true);
  CSharedMemory memory(0, "test");
  CSWS_Manager manager(&memory, &data, &mask, eRegular, &conf, false);
  manager.SetStageFactory(&stages);
  // Just six stages are added. The others stay out of the engine, which is why eCSC cannot become
  // active later whatever the window asks for.
  bool added[NR_CALCULATIONS] = {};
  for (eCalc c : {eCD, eLGO, ePGO, eLD, eGM, eST}) added[c] = true;
  manager.AddCalculations(added);
  // The stage factory and the list of stages have to be in place by now, because Init is where the
  // engine is built from them.
  ASSERT_EQ(RaisedEngineError([&] { manager.Init(nullptr, false, false, eCalcSSE2); }), "");
  // The larger size matches the 83-byte block sent below.
  manager.SetSetWindowSizes(30, 83);
  manager.ApplyMode(300);

  // A colour block of 83 bytes, written at the descriptor offsets after the 8-byte header.
  std::vector<std::uint8_t> block(83, 0);
  // The length of what follows the header: 83 - 8 = 75.
  block[7] = 75;
  // Writes the value with its highest byte first, skipping the header: put(2, 2, 300) stores 1 in
  // block[10] and 44 in block[11], as 300 = 1 * 256 + 44.
  auto put = [&](int offset, int size, unsigned value) {
    for (int k = 0; k < size; ++k) block[8 + offset + k] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - k)));
  };
  put(2, 2, 300);   // dpi_x
  put(4, 2, 300);   // dpi_y
  // 4800 for 4 inches means 1200 units to the inch, whatever the dpi; the length uses the same
  // unit.
  put(14, 4, 4800);  // width, 4 inches
  put(18, 4, 2400);  // length, 2 inches
  put(25, 1, 5);     // colour
  put(26, 1, 24);
  put(68, 1, 1);     // sRGB
  put(69, 1, 100);
  // The inner check is on the return value and the outer one on a raised error, so either kind of
  // failure is reported.
  EXPECT_EQ(RaisedEngineError([&] { EXPECT_EQ(manager.SetWindowBuffer(block.data(), 83), 0); }), "");
  EXPECT_EQ(RaisedEngineError([&] { EXPECT_EQ(manager.SetupForScan(-1, eOE_None), 0); }), "");

  for (eCalc c : {eLGO, ePGO, eLD, eGM, eST}) EXPECT_TRUE(manager.IsCalcActive(c)) << ConvertCalcToString(c);
  EXPECT_FALSE(manager.IsCalcActive(eCSC)) << "not in this engine";
  // Read back through the manager, to show that the window's values went through its decoding into
  // the scan parameters.
  CImPar input;
  manager.GetInputParameters(&input);
  EXPECT_EQ(ScanPar::ColorsPerPixel(input), 3);
  EXPECT_EQ(ScanPar::DpiX(input), 300);
  int total = 0;
  for (int cam = 0; cam < 3; ++cam) total += mask.GetNrActivePixels(cam);
  // The engine's total has to be the sum of the active pixels of the three cameras, as no
  // non-image pixels were requested.
  EXPECT_EQ(input.m_iTotalPixels, total);
}
