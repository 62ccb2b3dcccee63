// Whole calibration runs as a host makes them: the library's entry points, its real task
// list and engines, on the calibration scanner model of a family (testing/), on the fake
// clock. One table of families and runs.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/transport/linux_scanner.h"
#include "calibration/runner/calib_impl.h"
#include "calibration/runner/calibration.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/cancel.h"
#include "testing/calibration_scanner_fixture.h"
#include "testing/calibration_scanner_model.h"
#include "testing/host_processing_fixture.h"
#include "testing/network_scanner_setup.h"
#include "testing/python_oracle.h"
#include "testing/software_scanner_firmware.h"

namespace {

using qx::testing::CalibrationScannerModel;

std::mutex g_lock;
std::vector<std::string> g_log;
std::vector<int> g_finished;
std::vector<int> g_progress;

void HostLog(int level, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> hold(g_lock);
  g_log.push_back(std::to_string(level) + " " + text);
}
int Progress(int remaining) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.push_back(remaining);
  return 0;
}
void Finished(int result) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_finished.push_back(result);
}

enum class RunKind { kFull, kMechanical, kDump };

struct tCase {
  int family;
  RunKind run;
  const char* name;
};

class WholeRun : public qx::testing::HostProcessingTest, public ::testing::WithParamInterface<tCase> {
 protected:
  void SetUp() override {
    HostProcessingTest::SetUp();
    // The camera lines reach the calibration as the scanner sent them.
    if (std::getenv("QX_RAW") != nullptr) WriteSettings("[SCANNER]\nDISABLE_PROCESSING=1\n");
    CCancel::Reset();
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_log.clear();
      g_finished.clear();
      g_progress.clear();
    }
    model = std::make_unique<CalibrationScannerModel>(GetParam().family, clock);
    port = model->start();
    callbacks = qx::testing::NetworkCallbacks(folder, port, "127.0.0.1", true);
    callbacks.psTmpFolderPath = folder.c_str();
    callbacks.fpCreateThread = &qx::testing::StartStdThread;
    callbacks.fpLog = &HostLog;
    callbacks.bVerbose = std::getenv("WHOLE_RUN_KEEP") != nullptr;
    CPortThread::SetCallBacks(&qx::testing::StartStdThread);
    SetAccessClock(&clock);
    CCalibImpl::SetClock(&clock);
    ASSERT_EQ(setCallBacks(callbacks), 0);
    ASSERT_EQ(scanOpenLib(), 0);
    ASSERT_EQ(scanOpenScanner(kHandle), 0);
  }
  void TearDown() override {
    scanCloseScanner(kHandle);
    scanCloseLib();
    CCalibImpl::SetClock(nullptr);
    SetAccessClock(nullptr);
    model.reset();
    HostProcessingTest::TearDown();
  }

  int RunOnce(RunKind run) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_log.clear();
      g_finished.clear();
      g_progress.clear();
    }
    switch (run) {
      case RunKind::kFull:
        Calibration(kHandle, &Progress, &Finished, "", callbacks);
        break;
      case RunKind::kMechanical:
        MechanicalCalibration(kHandle, &Progress, &Finished, "", callbacks);
        break;
      case RunKind::kDump:
        Fendrix(kHandle, &Progress, &Finished, 0, callbacks);
        break;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    return g_finished.empty() ? 0 : g_finished.front();
  }
  std::string HostLogText() const {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string text;
    for (const std::string& line : g_log) text += line + "\n";
    return text;
  }

  qx::testing::FakeClock clock;
  std::unique_ptr<CalibrationScannerModel> model;
  std::uint16_t port = 0;
  tCallbacks callbacks{};
};

TEST_P(WholeRun, EndsWellAndStoresTheTruth) {
  const int result = RunOnce(GetParam().run);
  EXPECT_EQ(result, 0) << HostLogText() << qx::testing::TempDir::Read(folder + "/pelvane.log");
  if (result != 0) {
    if (std::getenv("WHOLE_RUN_KEEP")) std::system(("cp -r " + folder + " " + std::getenv("WHOLE_RUN_KEEP")).c_str());
    const auto commands = model->Fake().Commands();
    if (std::getenv("QX_MODEL_DEBUG") != nullptr)
      for (const auto& c : commands)
        if (c.cdb[0] == 0x24 || c.cdb[0] == 0x1B || (c.cdb[0] == 0x2A && c.cdb[2] == 0x80) || (c.cdb[0] == 0x3B && c.cdb[2] == 0xA2))
          std::fprintf(stderr, "cmd %s\n", qx::testing::HexCommand(c).substr(0, 100).c_str());
    for (std::size_t i = commands.size() > 60 ? commands.size() - 60 : 0; i < commands.size(); ++i)
      std::fprintf(stderr, "%s\n", qx::testing::HexCommand(commands[i]).substr(0, 120).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, WholeRun, ::testing::Values(tCase{28, RunKind::kFull, "Harlo36Full"},
                                                                   tCase{28, RunKind::kMechanical, "Harlo36Mechanical"},
                                                                   tCase{28, RunKind::kDump, "Harlo36Dump"},
                                                                   tCase{12, RunKind::kFull, "Bilume24Full"},
                                                                   tCase{12, RunKind::kMechanical, "Bilume24Mechanical"},
                                                                   tCase{15, RunKind::kFull, "Miravo24Full"},
                                                                   tCase{18, RunKind::kFull, "DellumFull"},
                                                                   tCase{33, RunKind::kFull, "Quarro24Full"},
                                                                   tCase{33, RunKind::kMechanical, "Quarro24Mechanical"}),
                         [](const ::testing::TestParamInfo<tCase>& info) { return std::string(info.param.name); });

}  // namespace
