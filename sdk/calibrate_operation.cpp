/*
 * Runs one calibration of the scanner and reports its progress and result. Run empties the
 * calibration folder, takes the low-level driver object from a property of the super scanner and
 * starts the normalising or stitching routine on it. The callbacks are free functions, so they
 * reach the current state and logger through a shared, locked target and keep the first count and
 * the error code in two atomics. Run resets both atomics beforehand and reads the error code after
 * the driver returns.
 */
#include "sdk/calibrate_operation.h"

#include <climits>
#include <filesystem>
#include <mutex>

#include "runtime/result_codes.h"
#include "scanners/property_list.h"
#include "scanners/velmora_rv_scanner.h"
#include "sdk/implementation.h"
#include "sdk/logger.h"
#include "sdk/setup.h"

namespace QxSdkImplementation {

// -1 means that no remaining count has been seen in this run; the first ProgressCallback stores
// its count here as the whole.
std::atomic<int> g_calibrate_max_progress{-1};
std::atomic<int> g_calibrate_orm_result{0};

namespace {

constexpr const char* kLowLevelScannerKey = "VLScanner_LowLevelScanner";
constexpr int kPcAidedCalibrationFailed = 302;

// Borrowed pointers, set only while the driver is calibrating; the mutex keeps a callback from
// using them while they are being cleared.
struct CalibrationTarget {
  std::mutex mutex;
  GuardedState* state = nullptr;
  Logger* logger = nullptr;
};

CalibrationTarget& Target() {
  static CalibrationTarget target;
  return target;
}

// Clears the callbacks' target however Run ends.
class TargetScope {
 public:
  TargetScope(GuardedState& state, Logger* logger) { SetCalibrationTarget(&state, logger); }
  ~TargetScope() { SetCalibrationTarget(nullptr, nullptr); }
  TargetScope(const TargetScope&) = delete;
  TargetScope& operator=(const TargetScope&) = delete;
};

}  // namespace

void SetCalibrationTarget(GuardedState* state, Logger* logger) {
  std::lock_guard<std::mutex> lock(Target().mutex);
  Target().state = state;
  Target().logger = logger;
}

// With a first count of 200, a remaining 200 gives 0, 50 gives 75, and 0 gives 100, which is held
// at 99.
int ProgressCallback(int remaining) {
  int max = g_calibrate_max_progress.load();
  if (max < 0) {
    max = remaining;
    g_calibrate_max_progress.store(max);
  }
  // Wide arithmetic: a large count must not overflow the product.
  long long percent = max > 0 ? (static_cast<long long>(max) - remaining) * 100 / max : 0;
  // 100 belongs to the end of the worker.
  if (percent > 99) percent = 99;
  // A count above the first makes the percentage negative: after a first count of 1, INT_MAX gives
  // about -214 billion, which does not fit an int.
  if (percent < INT_MIN) percent = INT_MIN;
  const int p = static_cast<int>(percent);
  std::lock_guard<std::mutex> lock(Target().mutex);
  if (Target().logger != nullptr) {
    Target().logger->WriteFormatLine(QxSdk::LogInfo, "ProgressCallback (CalibrateOperation) - remain: %i, progress: %i",
                                     remaining, p);
  }
  // A late callback must not pull a finished 100 back. The target's lock is still held, so the
  // state cannot be cleared between the test and SetProgress.
  if (GuardedState* state = Target().state; state != nullptr && state->Get().m_iProgress != 100) {
    state->SetProgress(p);
  }
  return p;
}

void ErrorCallback(int code) {
  {
    std::lock_guard<std::mutex> lock(Target().mutex);
    if (Target().logger != nullptr) {
      Target().logger->WriteFormatLine(code == 0 ? QxSdk::LogInfo : QxSdk::LogError,
                                       "ErrorCallback (CalibrateOperation) - cr: %i", code);
    }
  }
  g_calibrate_orm_result.store(code);
}

int CalibrateOperation::CalibrationFailedCode() {
  return ormErrorNS::MakeOrmResult(ormErrorNS::eCategoryRnDCorrectable, ormErrorNS::eFacilityCalibration,
                                   kPcAidedCalibrationFailed);
}

std::string CalibrateOperation::CalibrationFolder(const char* workingDir) {
  std::string folder = workingDir != nullptr ? workingDir : "";
  // Without the separator "/x/work" would give "/x/workcalibration/", a sibling of the
  // working folder that the reset would wipe.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "calibration/";
}

// create_directory makes one level only, so the working folder must already exist. Failures of the
// file system leave here, and Run, as exceptions.
void CalibrateOperation::ResetFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  // Without the trailing separator a symbolic link named calibration is the link itself,
  // which remove_all removes without entering; it enters no link inside either.
  fs::path path(folder);
  if (!path.has_filename()) path = path.parent_path();
  fs::remove_all(path);
  fs::create_directory(path);
}

int CalibrateOperation::Run(QxSdk::CalibrateOptions const& options, Setup& setup, GuardedState& state) {
  Logger& log = *setup.m_pLogger;
  log.WriteFormatLine(QxSdk::LogInfo, "CalibrateOperation::Run - Enter");
  const std::string folder = CalibrationFolder(setup.m_szWorkingDir);
  const std::string backup = folder + "backup/";
  log.WriteFormatLine(QxSdk::LogInfo, "CalibrateOperation::Run - working_dir: %s, backup: %s", folder.c_str(),
                      backup.c_str());
  ResetFolder(folder);
  // A code or first count left by an earlier run would otherwise be taken for this one's.
  g_calibrate_orm_result.store(0);
  g_calibrate_max_progress.store(-1);

  QX::Property property;
  if (const int code = setup.m_pSuperScanner->GetProperty(kLowLevelScannerKey, property); code != 0) return code;
  CVelmoraRVScanner* driver = QX::PropertyValueAs<CVelmoraRVScanner*>(property.m_Value);
  if (driver == nullptr) return NoScannerFoundCode();

  bool done = true;
  {
    TargetScope target(state, &log);
    const auto cancelled = [&state] { return state.Get().m_bCancel; };
    if (options.type == kNormalise) {
      done = driver->NormaliseScanner(ProgressCallback, cancelled);
    } else if (options.type == kStitch) {
      done = driver->StitchScanner(ProgressCallback, cancelled);
    }
  }
  // A code stored by ErrorCallback takes precedence; the general failure code is used only when
  // the driver returned false without one.
  int result = g_calibrate_orm_result.load();
  // A refused or unfinished calibration is no success.
  if (result == 0 && !done) result = CalibrationFailedCode();
  log.WriteFormatLine(result == 0 ? QxSdk::LogInfo : QxSdk::LogError, "CalibrateOperation::Run - Exit: %i", result);
  return result;
}

}  // namespace QxSdkImplementation
