// What the calibration scanner object reads of a software scanner's inquiry pages: its
// CIS modes are the modes the host-side processing runs, and its physical resolution is
// the one the processing reports. The calibration runs select each mode by its dpi, so a
// mode read as another dpi would be calibrated in the wrong one.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "emulation/emulation.h"
#include "testing/fake_clock.h"
#include "testing/host_processing_fixture.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::SoftwareScannerFirmware;

struct tFamily {
  int code;
  std::vector<int> modes;
};

class SoftwareScannerModes : public qx::testing::HostProcessingTest, public ::testing::WithParamInterface<tFamily> {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    SetLogFile(m_settings.Dir().File("calibration.log"));
  }
  void TearDown() override {
    scanner.CloseScanner(true);
    SetLogFile("");
    HostProcessingTest::TearDown();
  }
  qx::testing::FakeClock clock;
  CScanner scanner{clock};
};

TEST_P(SoftwareScannerModes, ModesAndResolutionAreThoseOfTheProcessing) {
  const tFamily& family = GetParam();
  SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(family.code)), family.code);
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  scanner.m_bNoPaperHandling = true;
  ASSERT_EQ(scanner.OpenScanner(kHandle, true), 0) << EngineLog();

  CScannerData& data = Data(kHandle);
  std::vector<int> engine;
  for (int i = 0; i < data.GetNrModes(); ++i) engine.push_back(data.GetModeByIndex(i));
  ASSERT_EQ(engine, family.modes) << "the model's binning modes";
  std::vector<int> read;
  for (int i = 0; i < scanner.Cis_Support_Multible_Modes_Count(); ++i) read.push_back(scanner.Get_Multible_Modes_Indexed(i));
  EXPECT_EQ(read, family.modes);
  EXPECT_EQ(scanner.GetPhysicalResolution(), qx::emulation::GetReportedResolutionX(kHandle));
  EXPECT_GT(scanner.GetPhysicalResolution(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, SoftwareScannerModes,
                         ::testing::Values(tFamily{12, {300, 600, 1200}}, tFamily{1, {600, 1200}}, tFamily{3, {600}}),
                         [](const ::testing::TestParamInfo<tFamily>& info) { return "Family" + std::to_string(info.param.code); });

}  // namespace
