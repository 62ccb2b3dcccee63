/*
 * Turns a task name into a new task object that runs on the given clock, and keeps one
 * process-wide choice of the factory that does it. The choice is an atomic pointer: null means the
 * library's own factory, so runs work without any set-up call.
 */
#include "calibration/runner/runner_task_factory.h"

#include <atomic>

#include "calibration/basic/basic_calibration_engines.h"
#include "calibration/basic/task_calibrate_basic.h"
#include "calibration/runner/task_calibration_color.h"
#include "calibration/runner/task_fendrix.h"
#include "calibration/runner/task_initialize_scanner.h"
#include "calibration/runner/task_set_color_matrices.h"
#include "calibration/stitching/task_alignment.h"
#include "calibration/stitching/task_osa.h"
#include "calibration/toolkit/task_read_bar_code.h"

namespace {

class CLibraryTaskFactory : public ICalibrationTaskFactory {
 public:
  std::unique_ptr<CTaskBase> Create(const std::string& name, QX::IClock& clock) override {
    if (name == "InitializeScanner") return std::make_unique<CTaskInitializeScanner>(clock);
    if (name == "ReadBarCode") {
      // Tasks built without a clock argument get theirs here, before the caller can run them.
      auto task = std::make_unique<CTaskReadBarCode>();
      task->SetClock(clock);
      return task;
    }
    if (name == "CalibrateAlignment") return std::make_unique<CTaskAlignment>(clock);
    if (name == "SetColorMatrices") {
      auto task = std::make_unique<CTaskSetColorMatrices>();
      task->SetClock(clock);
      return task;
    }
    if (name == "CalibrationColor") return std::make_unique<CTaskCalibrationColor>(clock);
    if (name == "CalibrateBasic") {
      auto task = std::make_unique<CTaskCalibrateBasic>();
      task->SetClock(clock);
      task->SetCalibrationServices(basic_calibration::DefaultEngines(), clock);
      return task;
    }
    if (name == "OscilloscopeStitchAndAlignment") return std::make_unique<CTaskOscilloscopeStitchAndAlignment>(clock);
    if (name == "Fendrix") {
      auto task = std::make_unique<CTaskFendrix>();
      task->SetClock(clock);
      return task;
    }
    // Names match whole and by case, so "fendrix" ends here and the caller must handle the null.
    return nullptr;
  }
};

}  // namespace

namespace {
// Not owned: whoever installs a factory keeps it alive until another one, or null, replaces it.
std::atomic<ICalibrationTaskFactory*> g_factory{nullptr};
}  // namespace

ICalibrationTaskFactory& CalibrationTaskFactory() {
  // Loaded once, so a change by another thread between the test and the use cannot yield a null
  // reference.
  ICalibrationTaskFactory* factory = g_factory.load();
  return factory != nullptr ? *factory : DefaultCalibrationTaskFactory();
}

void SetCalibrationTaskFactory(ICalibrationTaskFactory* factory) { g_factory.store(factory); }

ICalibrationTaskFactory& DefaultCalibrationTaskFactory() {
  static CLibraryTaskFactory factory;
  return factory;
}
