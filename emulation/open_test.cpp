/*
 * Runs the open sequence from end to end, once for the simulated models and once for a fake
 * software scanner on the network, and checks what each open leaves in the scanner table. Further
 * cases cover scanners for which no engine may be created. In the network cases the firmware is
 * set up first, then callbacks, library and scanner follow, and closing comes last. Errors that do
 * not show in a return code are looked for in the engine log or the trace.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/scan_api.h"
#include "engine/scanner_data.h"
#include "testing/host_processing_fixture.h"
#include "testing/simulated_models.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::Bytes;
using qx::testing::HostProcessingTest;
using qx::testing::SoftwareScannerFirmware;
using qx::testing::TraceTexts;
using qx::testing::Value;

class Open : public HostProcessingTest {
 protected:
  bool TraceHas(const std::string& text) {
    // Matches part of a line, so the text around the message does not matter.
    for (const std::string& line : TraceTexts(Log())) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Open, EverySimulatedModelOpensWithItsEngineAndDesignData) {
  const std::vector<int> models = qx::testing::SimulatedModels();
  // Guards the loop: a shortened list would otherwise pass unnoticed.
  ASSERT_EQ(models.size(), 31u);
  ASSERT_EQ(simulateOpenLib(), 0);
  for (int model : models) {
    SCOPED_TRACE(model);
    // The log keeps growing over the loop, so the checks below read only what this model added.
    const std::size_t before = EngineLog().size();
    int h = -1;
    ASSERT_EQ(simulateOpenScanner(&h, model), 0);
    ASSERT_NE(Value(g_ScannerInfo[h].pCorvane), nullptr);
    CScannerData* data = g_ScannerInfo[h].pScannerData;
    ASSERT_NE(data, nullptr);
    // A second, independent model supplies the expected camera count; the test owns and frees it.
    std::unique_ptr<CConfMgr> expected(CreateConfMgrForSimulation(model));
    EXPECT_EQ(data->GetNrCam(), expected->m_ucNrCam);
    EXPECT_GE(data->GetNrModes(), 1);
    EXPECT_GT(data->GetMaxOpticalResolution(), 0);
    const std::string log = EngineLog().substr(before);
    EXPECT_EQ(log.find("Exception: "), std::string::npos) << log;
    // The model's width fits what its outer cameras can give between their patches.
    EXPECT_EQ(log.find("Problems to be expected with this pixel configuration"), std::string::npos);
    EXPECT_EQ(simulateCloseScanner(h), 0);
  }
  EXPECT_EQ(simulateCloseLib(), 0);
}

TEST_F(Open, ASoftwareScannerOnTheNetworkLoadsItsDesignAndSpecialFlash) {
  // Has to be in place before scanOpenScanner, which reads its pages and flash.
  SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), 12);
  ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
  ASSERT_EQ(scanOpenLib(), 0);
  EXPECT_EQ(scanOpenScanner(kHandle), 0) << EngineLog();
  ASSERT_NE(Value(g_ScannerInfo[kHandle].pCorvane), nullptr);
  ASSERT_NE(Value(g_ScannerInfo[kHandle].pConfMgr), nullptr);
  std::unique_ptr<CConfMgr> expected(CreateConfMgrForFamily(12));
  EXPECT_STREQ(g_ScannerInfo[kHandle].pConfMgr->GetFamilyName(), expected->GetFamilyName());
  CScannerData* data = g_ScannerInfo[kHandle].pScannerData;
  ASSERT_NE(data, nullptr);
  // Byte 7 of page C5 holds the camera count that the design data must have taken over.
  EXPECT_EQ(data->GetNrCam(), firmware.Page(0xC5)[7]);
  EXPECT_TRUE(EngineLogged("Finished reading scanner design data"));
  // An empty store is converted to the current layout at the first open.
  EXPECT_EQ(Value(g_ScannerInfo[kHandle].iSpecialFlashVersion), 3);
  EXPECT_TRUE(firmware.Flash().Has(15));
  // The conversion may not attempt a flash access that the firmware turns down.
  EXPECT_EQ(firmware.Flash().Refusals(), 0);
  EXPECT_FALSE(TraceHas("Error reading special flash when opening scanner"));
  // The firmware supports host processing: no error for the application.
  EXPECT_EQ(Value(g_ScannerInfo[kHandle].iReportedErrors[0]), -1);
  // The status block still reaches the firmware for the software scanner.
  std::uint8_t status[39] = {};
  int received = 0;
  EXPECT_EQ(scanRead(kHandle, status, sizeof status, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 39);
  EXPECT_EQ(scanCloseScanner(kHandle), 0);
}

// Byte 124 at 0 and family 255 both open normally, just without an engine. Family 6 is a software
// scanner without a model, so the open itself must fail with -115 and leave a trace.
TEST_F(Open, AScannerWithoutModelOrProcessingInFirmware) {
  struct Case {
    std::uint8_t software;
    int family;
    int result;
    bool engine;
  } cases[] = {{0, 12, 0, false}, {1, 255, 0, false}, {1, 6, -115, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family * 10 + c.software);
    TearDown();
    SetUp();
    // Built from the family 12 model in each row; only the reported family and byte 124 vary.
    SoftwareScannerFirmware firmware(fake, std::unique_ptr<CConfMgr>(CreateConfMgrForFamily(12)), c.family);
    firmware.SetPageByte(0xC1, 124, c.software);
    ASSERT_EQ(setCallBacks(Callbacks(true)), 0);
    ASSERT_EQ(scanOpenLib(), 0);
    EXPECT_EQ(scanOpenScanner(kHandle), c.result);
    EXPECT_EQ(Value(g_ScannerInfo[kHandle].pCorvane) != nullptr, c.engine);
    if (c.family == 6) {
      EXPECT_TRUE(TraceHas("No model configuration for the software scanner"));
    }
    // Closing has to succeed even after the open that returned -115.
    EXPECT_EQ(scanCloseScanner(kHandle), 0);
  }
}

}  // namespace
