// Every simulated scanner scans: open, SET WINDOW, SCAN, image READs to the end of the
// medium and close, through the flat interface, the emulation and the engine, once with
// the processing switched off (the output is the simulated camera data) and once with the
// model's own stages (the output has the lines and bytes per line the engine reports).
// No thread of the scan outlives its close.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/models/models.h"
#include "access/scan_api.h"
#include "access/simulate_api.h"
#include "emulation/emulation.h"
#include "engine/scan_parameters.h"
#include "testing/bounded_wait.h"
#include "testing/host_processing_fixture.h"
#include "testing/simulated_models.h"

namespace {

using qx::testing::HostProcessingTest;
using qx::testing::WaitUntil;
namespace em = qx::emulation;

constexpr int kCheckCondition = 2;
constexpr int kEndOfMedium = 0x3B09;
// A window of six inches (the simulated scanners' smallest width) and a tenth of an
// inch at about 100 dpi: a few lines per model.
constexpr int kWidth1200 = 7200;
constexpr int kLength1200 = 120;
constexpr int kDpi = 100;

struct tScanResult {
  int setWindow = -1;
  int scan = -1;
  int end = -1;
  int endAsc = -1;
  int lineBytes = 0;
  CImPar input{};
  CImPar output{};
  std::vector<std::uint8_t> image;
  bool wholeLines = true;
};

class SimulatedScan : public HostProcessingTest, public ::testing::WithParamInterface<int> {
 protected:
  // A gray window at the model's own resolution near 100 dpi: with the processing off no
  // stage scales a restricted resolution back.
  static std::vector<std::uint8_t> Window(int model, bool processing) {
    std::unique_ptr<CConfMgr> conf(CreateConfMgrForSimulation(model));
    const int dpiX = processing ? kDpi : conf->GetRestrictedDpiX(kDpi);
    const int dpiY = processing ? kDpi : conf->GetRestrictedDpiY(kDpi);
    // The simulated scanners take blocks of 75 to 81 bytes.
    constexpr std::uint16_t kBlock = 81;
    return GrayWindowBlock(kBlock, dpiX, dpiY, kWidth1200, kLength1200);
  }

  tScanResult Scan(int model, bool processing) {
    tScanResult r;
    int h = -1;
    const std::size_t threadsBefore = ThreadCount();
    EXPECT_EQ(simulateOpenScanner(&h, model), 0);
    if (h < 0) return r;
    std::vector<std::uint8_t> window = Window(model, processing);
    r.setWindow = scanSetWindow(h, window.data(), static_cast<unsigned short>(window.size()));
    std::uint8_t scan = 0;
    if (r.setWindow == 0) r.scan = scanScan(h, &scan, 1);
    if (r.scan == 0) {
      r.lineBytes = em::GetBytesPerLine(h);
      EXPECT_EQ(g_ScannerInfo[h].pCorvane->GetInputParameters(&r.input), 0);
      EXPECT_EQ(g_ScannerInfo[h].pCorvane->GetOutputParameters(&r.output), 0);
      std::vector<std::uint8_t> buffer(256 * 1024);
      qx::testing::CWatchdog watchdog("the image READs of simulated model " + std::to_string(model) + " to end");
      int got = 0;
      do {
        r.end = scanRead(h, buffer.data(), static_cast<int>(buffer.size()), 0x00, 0, &got);
        if (r.lineBytes <= 0 || got % r.lineBytes != 0) r.wholeLines = false;
        r.image.insert(r.image.end(), buffer.begin(), buffer.begin() + got);
      } while (r.end == 0);
      r.endAsc = scanGetLastAsc(h);
      CPortThread* retriever = g_ScannerInfo[h].pDataRetriever;
      EXPECT_TRUE(WaitUntil("the data retriever to end", [&] { return retriever == nullptr || !retriever->IsRunning(); }));
    }
    EXPECT_EQ(simulateCloseScanner(h), 0);
    EXPECT_TRUE(WaitUntil("the threads of the scan to end", [&] { return ThreadCount() <= threadsBefore; }));
    return r;
  }

  void SetUp() override {
    HostProcessingTest::SetUp();
    CPortThread::SetCallBacks(qx::testing::StartStdThread);
    ASSERT_EQ(simulateOpenLib(), 0);
  }
  void TearDown() override {
    simulateCloseLib();
    HostProcessingTest::TearDown();
  }
};

TEST_P(SimulatedScan, ScansToTheEndOfTheMediumWithAndWithoutProcessing) {
  const int model = GetParam();

  // Processing off: the engine hands on what the simulated camera delivered, line by line.
  WriteSettings("[SCANNER]\nDISABLE_PROCESSING=1\n");
  const tScanResult raw = Scan(model, false);
  ASSERT_EQ(raw.setWindow, 0) << EngineLog();
  ASSERT_EQ(raw.scan, 0) << EngineLog();
  EXPECT_EQ(raw.end, kCheckCondition);
  EXPECT_EQ(raw.endAsc, kEndOfMedium);
  ASSERT_GT(raw.lineBytes, 0);
  EXPECT_TRUE(raw.wholeLines);
  std::unique_ptr<CConfMgr> conf(CreateConfMgrForSimulation(model));
  const int lines = kLength1200 * conf->GetRestrictedDpiY(kDpi) / 1200;
  ASSERT_EQ(raw.image.size(), static_cast<std::size_t>(lines) * static_cast<std::size_t>(raw.lineBytes));
  // The camera data of the simulation, asked of the model configuration itself.
  std::vector<std::uint8_t> camera(raw.image.size(), 0xA5);
  int delivered = 0;
  conf->SIM_SetExpectedBytesPerLine(0, raw.lineBytes);
  conf->SIM_ScanRead(camera.data(), static_cast<int>(camera.size()), 0x00, 0, &delivered);
  ASSERT_EQ(delivered, static_cast<int>(camera.size()));
  EXPECT_EQ(raw.image, camera);

  // The model's stages: as many lines of as many bytes as the engine's output promises.
  WriteSettings("");
  tScanResult processed = Scan(model, true);
  ASSERT_EQ(processed.setWindow, 0) << EngineLog();
  ASSERT_EQ(processed.scan, 0) << EngineLog();
  EXPECT_EQ(processed.end, kCheckCondition);
  EXPECT_EQ(processed.endAsc, kEndOfMedium);
  EXPECT_EQ(processed.lineBytes, ScanPar::BytesPerLine(processed.output));
  ASSERT_GT(processed.lineBytes, 0);
  EXPECT_TRUE(processed.wholeLines);
  const std::size_t reported =
      static_cast<std::size_t>(ScanPar::Height(processed.output)) * static_cast<std::size_t>(processed.lineBytes);
  EXPECT_GT(processed.image.size(), 0u);
  if (ScanPar::DpiY(processed.input) == ScanPar::DpiY(processed.output)) {
    EXPECT_EQ(processed.image.size(), reported);
  } else {
    // A model scanning at another resolution than the one asked scales the lines back;
    // the engine then reports the height it scanned, an upper bound of what comes.
    EXPECT_LE(processed.image.size(), reported);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryModel, SimulatedScan, ::testing::ValuesIn(qx::testing::SimulatedModels()),
                         [](const ::testing::TestParamInfo<int>& info) { return "Model" + std::to_string(info.param); });

}  // namespace
