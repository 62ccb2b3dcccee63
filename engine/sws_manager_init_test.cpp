// The set-up manager's start-up, notifications, forwards and switches.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/conf_mgr.h"
#include "engine/engine_unit.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/sws.h"
#include "engine/sws_manager.h"
#include "testing/design_data.h"
#include "testing/engine_error.h"
#include "testing/engine_log_file.h"
#include "testing/pass_through_stages.h"
#include "testing/settings_folders.h"
#include "testing/sws_engine_double.h"

namespace {

using qx::testing::RaisedEngineError;

// Builds a synthetic scanner and a matching line mask, both switched to the 300 mode, and offers
// Make for managers whose stages record what they are told. The manager gets pointers to fixture
// members, so it has to be gone before the fixture is.
class ManagerStartUp : public qx::testing::EngineLogFile {
 protected:
  void SetUp() override {
    EngineLogFile::SetUp();
    m_data = std::make_unique<CScannerData>(&m_listener);
    qx::testing::tDesignData design;
    // Cameras() is virtual and is asked here rather than in a constructor, so that a derived
    // fixture can change the number of cameras.
    design.nrCameras = Cameras();
    qx::testing::FillScannerData(*m_data, design);
    // The mask is filled from the scanner data, which therefore has to be complete first.
    qx::testing::FillLineMask(m_mask, *m_data);
    ASSERT_TRUE(m_data->ApplyMode(300));
    ASSERT_TRUE(m_mask.ApplyMode(300));
  }
  virtual int Cameras() const { return 3; }
  // A manager on the synthetic scanner that asks for `wanted`, with pass-through stages.
  std::unique_ptr<CSWS_Manager> Make(const std::vector<eCalc>& wanted, eMemoryMode mode = eRegular) {
    auto manager = std::make_unique<CSWS_Manager>(&m_memory, m_data.get(), &m_mask, mode, &m_conf, false);
    // The flags are indexed by eCalc and start as false, so calculations that are not in `wanted`
    // stay unrequested.
    bool list[NR_CALCULATIONS] = {};
    for (eCalc c : wanted) list[c] = true;
    manager->AddCalculations(list);
    // The factory is set before a test calls Init, so that the chain is made of recording stages.
    manager->SetStageFactory(&m_stages);
    manager->SetBufferSize(4096);
    return manager;
  }
  // The notifications the chain's stages received, from its first stage.
  std::vector<eNotification> StageNotifications() const { return m_stages.m_Made.front()->m_Notifications; }

  qx::testing::ScopedSettingsFolders m_settings;
  // Declared before m_data, which is given its address, so that the listener is destroyed after
  // it.
  qx::testing::CountingListener m_listener;
  std::unique_ptr<CScannerData> m_data;
  CLineMask m_mask;
  CConfMgr m_conf;
  CSharedMemory m_memory{0, "test"};
  qx::testing::CPassThroughStages m_stages;
};

TEST_F(ManagerStartUp, InitBuildsSizesAndTellsTheEngine) {
  auto manager = Make({eOE, eGAM});
  manager->Init(nullptr, false, true, eCalcSSE2);
  CSWS* sws = manager->GetSWS();
  ASSERT_NE(sws, nullptr);
  EXPECT_TRUE(manager->m_bSWSInited);
  EXPECT_TRUE(manager->m_bCalc16Bit);
  EXPECT_EQ(manager->m_NrCam, 3);
  EXPECT_EQ(manager->m_ScanParameters.GetNrCam(), 3);
  EXPECT_EQ(manager->m_NrProcessors, GetNrPracticalProcessors());
  EXPECT_TRUE(manager->m_CalcAdded[eOE] && manager->m_CalcAdded[eGAM]);
  // Buffers of 4 KiB: as many records as the regular ring's 2 MiB hold, at most 64.
  EXPECT_EQ(sws->GetOutputRing().GetNrBuffers(), 64);
  EXPECT_EQ(sws->GetBufferSize(), 4096);
  // The start-up ends with the mode notification, which reaches the stages.
  EXPECT_EQ(StageNotifications(), std::vector<eNotification>{eMode});
}

TEST_F(ManagerStartUp, InitRefusesWhatCannotStart) {
  auto manager = Make({});
  // A refused Init has to leave the manager without an engine and still startable, which the
  // accepted call with eCalcSSE41 proves. A second Init after a successful one is refused.
  EXPECT_EQ(RaisedEngineError([&] { manager->Init(nullptr, false, false, eCalcNormal); }),
            "Only SSE2 calculations allowed");
  EXPECT_EQ(manager->GetSWS(), nullptr);
  manager->Init(nullptr, false, false, eCalcSSE41);
  EXPECT_EQ(RaisedEngineError([&] { manager->Init(nullptr, false, false, eCalcSSE2); }), "Sws already inited");

  CSWS_Manager bare(&m_memory, nullptr, nullptr, eRegular, nullptr, false);
  EXPECT_EQ(RaisedEngineError([&] { bare.Init(nullptr, false, false, eCalcSSE2); }),
            "Error: m_pScannerData not yet initialised");
}

// Notifications sent before Init are dropped, not queued: eCSCMatrix does not turn up in the list
// that the stages received afterwards.
TEST_F(ManagerStartUp, NotificationsWaitForTheEngine) {
  auto manager = Make({eGAM});
  qx::testing::CRecordingSWS engine;
  manager->SetEngine(&engine);
  manager->Notify(eCSCMatrix);
  manager->Notify(static_cast<eNotification>(0));  // not even checked before the engine runs
  EXPECT_TRUE(engine.m_Notifications.empty());

  manager->Init(nullptr, false, false, eCalcSSE2);
  manager->Notify(eStitchValues);
  EXPECT_EQ(StageNotifications(), (std::vector<eNotification>{eMode, eStitchValues}));
  // These are values outside the accepted range, and they raise once the engine runs. The text
  // lookup below does not raise for an unknown value but returns an error text.
  for (int item : {0, 10, -1}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(RaisedEngineError([&] { manager->Notify(static_cast<eNotification>(item)); }),
              "Unhandled notification item");
  }
  EXPECT_STREQ(CSWS_Manager::NoficationString(eDummyPatchRef), "eDummyPatchRef");
  EXPECT_STREQ(CSWS_Manager::NoficationString(static_cast<eNotification>(12)), "error in notification");
}

TEST_F(ManagerStartUp, ConvertingInTheRegularModeKeepsTheStagesUntold) {
  for (eMemoryMode mode : {eRegular, eLight}) {
    SCOPED_TRACE(mode);
    // StageNotifications reads the first stage made, so the stages of the previous round have to
    // be removed before this round builds its chain.
    m_stages.m_Made.clear();
    auto manager = Make({eGAM}, mode);
    manager->Init(nullptr, false, false, eCalcSSE2);
    manager->IsConverting(true);
    manager->Notify(eLinearityPoints);
    // Init ends with eMode, so the list is not empty, and its last entry shows whether the later
    // notification arrived.
    const bool told = StageNotifications().back() == eLinearityPoints;
    EXPECT_EQ(told, mode != eRegular);
  }
}

TEST_F(ManagerStartUp, AreasDecideWhetherLineGainOffsetCanWork) {
  auto manager = Make({eLGO, eGAM});
  manager->Init(nullptr, false, false, eCalcSSE2);
  // The flag is preset to the opposite of the expected outcome, so the test fails if eAreas does
  // not work it out again.
  manager->m_CalcFunctional[eLGO] = !m_data->BasicPatchesCalibrated();
  manager->Notify(eAreas);
  EXPECT_EQ(manager->m_CalcFunctional[eLGO], manager->m_CalcAdded[eLGO] && m_data->BasicPatchesCalibrated());
}

TEST_F(ManagerStartUp, WithoutAnEngineTheForwardsDoNothing) {
  CSWS_Manager manager(&m_memory, m_data.get(), &m_mask, eRegular, &m_conf, false);
  EXPECT_TRUE(manager.IsIdle());
  manager.Start();
  manager.Stop();
  manager.Bypass(true);
  manager.ResetBufferSystem();
  EXPECT_EQ(manager.AllocateWriteBuffer(), nullptr);
  EXPECT_EQ(manager.AllocateReadBuffer(), nullptr);
  CImPar untouched;
  // The width is a marker: if either getter wrote to the record without an engine, 1234 would be
  // lost.
  ScanPar::Width(untouched) = 1234;
  manager.GetInputParameters(&untouched);
  manager.GetOutputParameters(&untouched);
  EXPECT_EQ(ScanPar::Width(untouched), 1234);
}

TEST_F(ManagerStartUp, GivenScannerDataAndLineMaskOutliveTheManager) {
  {
    auto manager = Make({eGAM});
    manager->Init(nullptr, false, false, eCalcSSE2);
    EXPECT_EQ(manager->GetScannerRef(), m_data.get());
    EXPECT_EQ(manager->GetLineMaskRef(), &m_mask);
  }
  EXPECT_EQ(m_data->GetNrCam(), 3);
  EXPECT_TRUE(m_mask.ApplyMode(300));

  // Without them the manager makes its own, once.
  CSWS_Manager own(&m_memory, nullptr, nullptr, eRegular, nullptr, false);
  CScannerData* made = own.GetScannerRef();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(own.GetScannerRef(), made);
  EXPECT_NE(own.GetLineMaskRef(), nullptr);
}

TEST_F(ManagerStartUp, FilePathsAreKeptWholeOrRefused) {
  CSWS_Manager manager(&m_memory, m_data.get(), &m_mask, eRegular, &m_conf, false);
  // 399 characters is the longest path accepted and 400 is refused. A refused path must not be cut
  // short or overwrite the one stored earlier.
  const std::string fits(399, 'a');
  manager.SetFilePath48BitTiff(fits.c_str());
  EXPECT_EQ(std::string(manager.m_FilePath48BitTiff), fits);
  const std::string tooLong(400, 'b');
  EXPECT_EQ(RaisedEngineError([&] { manager.SetFilePath48BitTiff(tooLong.c_str()); }), "File path too long");
  EXPECT_EQ(RaisedEngineError([&] { manager.SetFilePath48BitTiff_ICC(tooLong.c_str()); }), "File path too long");
  EXPECT_EQ(std::string(manager.m_FilePath48BitTiff), fits);
  EXPECT_EQ(std::string(manager.m_FilePath48BitTiff_ICC), "");
}

TEST_F(ManagerStartUp, ColoursPerPixelGiveTheScanMode) {
  EXPECT_EQ(CSWS_Manager::ConvertColorsPerPixelToScanMode(1), eGrayTone);
  EXPECT_EQ(CSWS_Manager::ConvertColorsPerPixelToScanMode(3), eColorTone);
  for (int colours : {0, 2, 4, -1}) {
    EXPECT_EQ(RaisedEngineError([&] { CSWS_Manager::ConvertColorsPerPixelToScanMode(colours); }),
              "Unknown eColorsPerPixel value");
  }
}

// CountSleep is a free function without state of its own, so its count is kept in a global that
// the test resets. It returns at once, which lets hundreds of waits pass without delay.
int g_Sleeps = 0;
void CountSleep(int) { ++g_Sleeps; }

// The performance test scans 18 inches: eight cameras of the synthetic design cover them.
class ManagerPerformance : public ManagerStartUp {
 protected:
  int Cameras() const override { return 8; }
};

TEST_F(ManagerPerformance, PerformanceTestThatNeverFinishesGivesUp) {
  auto manager = Make({ePERF});
  manager->SetSleep(&CountSleep);
  manager->Init(nullptr, false, false, eCalcSSE2);
  // Reset after Init, so that sleeps during start-up would not be counted.
  g_Sleeps = 0;
  // Pass-through stages never report a finished test.
  EXPECT_EQ(RaisedEngineError([&] { manager->DoPerformanceTest(1); }), "Performance test did not finish");
  EXPECT_EQ(g_Sleeps, 1 + 600);  // the first wait, then the polls
}

}  // namespace
