// The calibrate operation through a session on the fake second-brand scanner: the
// calibration folder it resets, the driver requests it makes, its progress and result,
// Cancel; and scanner lists asked in every state, which leave the selected scanner's
// open device working.

#include "sdk/calibrate_operation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result_codes.h"
#include "scanners/property_list.h"
#include "scanners/velmora_protocol.h"
#include "scanners/velmora_rv_scanner.h"
#include "sdk/implementation.h"
#include "sdk/setup.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/fake_session_scanner.h"
#include "testing/fake_velmora_scanner.h"
#include "testing/scoped_scanner_switches.h"
#include "testing/sdk_session.h"
#include "testing/temp_dir.h"

namespace QxSdkImplementation {
namespace {

namespace fs = std::filesystem;
using qx::testing::FakeVelmoraScanner;
using qx::testing::TempDir;

// The driver the selected scanner holds, as the calibration takes it.
CVelmoraRVScanner* SelectedDriver(Setup& setup) {
  QX::Property property;
  if (setup.m_pSuperScanner->GetProperty("VLScanner_LowLevelScanner", property) != 0) return nullptr;
  return QX::PropertyValueAs<CVelmoraRVScanner*>(property.m_Value);
}

class CalibrateSession : public ::testing::Test {
 protected:
  CalibrateSession() {
    fs::create_directory(work);
    Hooks hooks = DefaultHooks();
    hooks.installCallbacks = [](tCallbacks) { return 0; };
    // Reads the paper state through the selected scanner's driver, then ends.
    hooks.scan = [this](QxSdk::ScanOptions const&, QxSdkImplementation::Setup& setup, GuardedState&) {
      scanGate->Wait();
      CVelmoraRVScanner* driver = SelectedDriver(setup);
      long flags = 0, key = 0, state = 0;
      return driver != nullptr && driver->GetPaperStatus(flags, key, state) ? 0 : NoScannerFoundCode();
    };
    session = std::make_unique<Implementation>(hooks);
  }
  ~CalibrateSession() override {
    scanGate->Open();
    session.reset();
  }

  void OpenAndSelect(const std::string& workingDir) {
    ASSERT_EQ(session->Open(qx::testing::SdkOpenOptions(QxSdk::LogAll, workingDir)), QxSdk::Ok);
    ASSERT_EQ(session->Select(qx::testing::SdkSelectOptions("USB")), QxSdk::Ok);
  }
  QxSdk::Result Calibrate(int type, int& progress) {
    if (session->CalibrateAsync(QxSdk::CalibrateOptions{type}) != QxSdk::Ok) return QxSdk::InternalError;
    return qx::testing::WaitForWorkerEnd(*session, progress);
  }
  std::string Log() const { return TempDir::Read((work / "qx_sdk.log").string()); }
  bool ListsTheScanner() {
    QxSdk::ScannerList list;
    if (session->GetScannerList(list) != QxSdk::Ok) return false;
    return std::string(list.scanners[0].name) == "Velmora USB Scanner" && std::string(list.scanners[0].id) == "USB";
  }

  qx::testing::ScopedScannerSwitches switches;
  // Real time: a calibration that the test cancels polls the scanner until it does.
  qx::testing::CountingClock clock;
  FakeVelmoraScanner fake{clock};
  qx::testing::ScopedVelmoraUsbPlatform platform{fake, clock};
  TempDir dir;
  fs::path work = dir.Path() / "work";
  std::shared_ptr<qx::testing::Gate> scanGate = std::make_shared<qx::testing::Gate>();
  std::unique_ptr<Implementation> session;
};

TEST(CalibrationFolder, IsInsideTheWorkingFolderWithOrWithoutItsSeparator) {
  EXPECT_EQ(CalibrateOperation::CalibrationFolder("/x/work"), "/x/work/calibration/");
  EXPECT_EQ(CalibrateOperation::CalibrationFolder("/x/work/"), "/x/work/calibration/");
  EXPECT_EQ(CalibrateOperation::CalibrationFolder(""), "calibration/");
}

TEST_F(CalibrateSession, EmptiesTheCalibrationFolderAndNeverTouchesASibling) {
  fs::create_directories(work / "calibration" / "older" / "deeper");
  dir.Write("work/calibration/old.dat", "old");
  dir.Write("work/calibration/older/deeper/old.dat", "old");
  fs::create_directory(dir.Path() / "workcalibration");
  dir.Write("workcalibration/keep.dat", "keep");
  // The working folder's text without a separator at its end.
  OpenAndSelect(work.string());
  int progress = -1;
  EXPECT_EQ(Calibrate(CalibrateOperation::kNormalise, progress), QxSdk::Ok);
  EXPECT_EQ(progress, 100);
  EXPECT_TRUE(fs::is_directory(work / "calibration"));
  EXPECT_TRUE(fs::is_empty(work / "calibration"));
  EXPECT_EQ(TempDir::Read(dir.File("workcalibration/keep.dat")), "keep");
  EXPECT_NE(Log().find("working_dir: " + work.string() + "/calibration/, backup: " + work.string() +
                       "/calibration/backup/"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(work / "calibration" / "backup"));
  EXPECT_EQ(session->Close(), QxSdk::Ok);
}

TEST_F(CalibrateSession, ALinkInPlaceOfTheFolderIsReplacedAndItsTargetKept) {
  fs::create_directory(dir.Path() / "elsewhere");
  dir.Write("elsewhere/precious.dat", "precious");
  fs::create_directory_symlink(dir.Path() / "elsewhere", work / "calibration");
  OpenAndSelect(work.string() + "/");
  int progress = -1;
  EXPECT_EQ(Calibrate(CalibrateOperation::kStitch, progress), QxSdk::Ok);
  EXPECT_FALSE(fs::is_symlink(work / "calibration"));
  EXPECT_TRUE(fs::is_directory(work / "calibration"));
  EXPECT_EQ(TempDir::Read(dir.File("elsewhere/precious.dat")), "precious");

  // A link inside the folder goes as a link too.
  fs::create_directory_symlink(dir.Path() / "elsewhere", work / "calibration" / "inner");
  EXPECT_EQ(Calibrate(CalibrateOperation::kStitch, progress), QxSdk::Ok);
  EXPECT_TRUE(fs::is_empty(work / "calibration"));
  EXPECT_EQ(TempDir::Read(dir.File("elsewhere/precious.dat")), "precious");
}

TEST_F(CalibrateSession, TheTypeChoosesTheRequestAndTheDriversAnswerIsTheResult) {
  OpenAndSelect(work.string());
  struct Case {
    int type;
    std::vector<std::uint32_t> requests;  // the calibration commands the scanner got
    QxSdk::Result result;
  };
  const Case cases[] = {
      {CalibrateOperation::kNormalise, {0x10}, QxSdk::Ok},
      {CalibrateOperation::kStitch, {0x11}, QxSdk::Ok},
      {0, {}, QxSdk::Ok},
      {3, {}, QxSdk::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::size_t before = fake.Calibrations().size();
    int progress = -1;
    EXPECT_EQ(Calibrate(c.type, progress), c.result);
    const std::vector<std::uint32_t> all = fake.Calibrations();
    EXPECT_EQ(std::vector<std::uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.requests);
  }
  // The scanner takes a short block: the request failed, which is no success.
  fake.FailRequest(QX::kVelmoraCalibrate, 1, FakeVelmoraScanner::Failure::kShort);
  int progress = -1;
  EXPECT_EQ(Calibrate(CalibrateOperation::kNormalise, progress), QxSdk::CalibrationFailed);
  EXPECT_EQ(progress, 100);
  EXPECT_NE(Log().find("CalibrateOperation::Run - Exit: " + std::to_string(CalibrateOperation::CalibrationFailedCode())),
            std::string::npos);
  // The driver's one progress report of the earlier calibrations: remaining 1 of 1.
  EXPECT_NE(Log().find("ProgressCallback (CalibrateOperation) - remain: 1, progress: 0"), std::string::npos);
}

TEST_F(CalibrateSession, CancelStopsTheWaitForTheScannerAndListingLeavesTheDeviceWorking) {
  OpenAndSelect(work.string());
  // Idle, before any operation.
  EXPECT_TRUE(ListsTheScanner());
  EXPECT_TRUE(fake.IsOpen());

  // A calibration that the scanner reports running until the host cancels it.
  fake.SetCalibrationPolls(1'000'000'000);
  ASSERT_EQ(session->CalibrateAsync(QxSdk::CalibrateOptions{CalibrateOperation::kNormalise}), QxSdk::Ok);
  ASSERT_TRUE(qx::testing::WaitUntil("the calibration to start", [&] { return !fake.Calibrations().empty(); }));
  EXPECT_TRUE(ListsTheScanner());
  EXPECT_EQ(session->GetState().m_Operation, eCalibrating);
  EXPECT_TRUE(fake.IsOpen());
  EXPECT_EQ(session->Cancel(), QxSdk::Ok);
  int progress = -1;
  EXPECT_EQ(qx::testing::WaitForWorkerEnd(*session, progress), QxSdk::Cancelled);
  EXPECT_EQ(progress, 100);

  // The same device calibrates again.
  fake.SetCalibrationPolls(2);
  EXPECT_EQ(Calibrate(CalibrateOperation::kStitch, progress), QxSdk::Ok);

  // While scanning: the scan reads the paper state through the same device afterwards.
  ASSERT_EQ(session->ScanAsync(QxSdk::ScanOptions{}), QxSdk::Ok);
  EXPECT_TRUE(ListsTheScanner());
  EXPECT_TRUE(fake.IsOpen());
  const std::size_t statusReads = fake.RequestsOf(QX::kVelmoraPaperStatus).size();
  scanGate->Open();
  EXPECT_EQ(qx::testing::WaitForWorkerEnd(*session, progress), QxSdk::Ok);
  EXPECT_EQ(fake.RequestsOf(QX::kVelmoraPaperStatus).size(), statusReads + 1);

  // Closing the session releases the device; a list then opens and closes it itself.
  EXPECT_EQ(session->Close(), QxSdk::Ok);
  EXPECT_FALSE(fake.IsOpen());
  EXPECT_TRUE(ListsTheScanner());
  EXPECT_FALSE(fake.IsOpen());
  EXPECT_EQ(fake.InitCount(), fake.ExitCount());
}

TEST_F(CalibrateSession, AScannerGoneAwayFailsTheCalibration) {
  OpenAndSelect(work.string());
  fake.Unplug();
  int progress = -1;
  EXPECT_EQ(Calibrate(CalibrateOperation::kNormalise, progress), QxSdk::CalibrationFailed);
}

TEST(CalibrateOperationRun, AScannerWithoutTheDriverPropertyGivesTheReadsCode) {
  // A scanner of the main brand has no second-brand driver.
  TempDir dir;
  auto scanner = std::make_shared<qx::testing::FakeSessionScannerState>();
  QxSdkImplementation::Setup setup(qx::testing::SdkOpenOptions(QxSdk::LogAll, dir.Path().string()),
                                   qx::testing::FakeSessionScanner::Factory(scanner));
  ASSERT_EQ(setup.m_pSuperScanner->Initialize(), 0);
  QX::Property probe;
  const int missing = setup.m_pSuperScanner->GetProperty("VLScanner_LowLevelScanner", probe);
  ASSERT_NE(missing, 0);
  GuardedState state;
  EXPECT_EQ(CalibrateOperation::Run(QxSdk::CalibrateOptions{CalibrateOperation::kNormalise}, setup, state), missing);
  EXPECT_TRUE(fs::is_directory(dir.Path() / "calibration"));
}

// ---- Progress ------------------------------------------------------------------------------

TEST(CalibrateProgress, RemainingCountsBecomePercentagesBelowOneHundred) {
  GuardedState state;
  state.StartOperation(eCalibrating);
  SetCalibrationTarget(&state, nullptr);
  struct Step {
    int remaining;
    int percent;  // returned
    int stored;   // the session's progress
  };
  g_calibrate_max_progress = -1;
  for (const Step s : {Step{10, 0, 0}, Step{5, 50, 50}, Step{0, 99, 99}, Step{20, -100, 0}}) {
    SCOPED_TRACE(s.remaining);
    EXPECT_EQ(ProgressCallback(s.remaining), s.percent);
    EXPECT_EQ(state.Get().m_iProgress, s.stored);
  }
  // A first count of 0 fixes no scale: 0 %.
  g_calibrate_max_progress = -1;
  EXPECT_EQ(ProgressCallback(0), 0);
  EXPECT_EQ(ProgressCallback(-7), 0);
  // At 100 the session's progress stays.
  g_calibrate_max_progress = -1;
  state.SetProgress(100);
  EXPECT_EQ(ProgressCallback(4), 0);
  EXPECT_EQ(state.Get().m_iProgress, 100);
  SetCalibrationTarget(nullptr, nullptr);
  EXPECT_EQ(ProgressCallback(2), 50);
}

}  // namespace
}  // namespace QxSdkImplementation
