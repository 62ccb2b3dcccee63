#include "calibration/runner/runner_task_factory.h"

#include <atomic>

#include "calibration/runner/task_calibration_color.h"
#include "calibration/runner/task_fendrix.h"
#include "calibration/runner/task_initialize_scanner.h"
#include "calibration/runner/task_set_color_matrices.h"
#include "calibration/stitching/task_alignment.h"
#include "calibration/toolkit/task_read_bar_code.h"

namespace {

// A task whose class this build does not hold yet: it fails honestly, never succeeds.
class CTaskNotBuilt : public CTaskBase {
 public:
  CTaskNotBuilt() { m_bCheckPaper = false; }
  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  int DoTaskUnsafe() override { return kTaskNotBuilt; }
  void SaveResultSpecial() override {}
};

class CLibraryTaskFactory : public ICalibrationTaskFactory {
 public:
  std::unique_ptr<CTaskBase> Create(const std::string& name, QX::IClock& clock) override {
    if (name == "InitializeScanner") return std::make_unique<CTaskInitializeScanner>(clock);
    if (name == "ReadBarCode") {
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
    // The basic calibration task (calibration/basic) is not in the build yet.
    if (name == "CalibrateBasic") return std::make_unique<CTaskNotBuilt>();
    // The stitch-and-alignment task (calibration/stitching) is not in the build yet.
    if (name == "OscilloscopeStitchAndAlignment") return std::make_unique<CTaskNotBuilt>();
    // Until the service-dump collector (calibration/stitching) is in the build, the dump
    // task's gathering fails.
    if (name == "Fendrix") {
      auto task = std::make_unique<CTaskFendrix>();
      task->SetClock(clock);
      return task;
    }
    return nullptr;
  }
};

}  // namespace

namespace {
std::atomic<ICalibrationTaskFactory*> g_factory{nullptr};
}  // namespace

ICalibrationTaskFactory& CalibrationTaskFactory() {
  ICalibrationTaskFactory* factory = g_factory.load();
  return factory != nullptr ? *factory : DefaultCalibrationTaskFactory();
}

void SetCalibrationTaskFactory(ICalibrationTaskFactory* factory) { g_factory.store(factory); }

ICalibrationTaskFactory& DefaultCalibrationTaskFactory() {
  static CLibraryTaskFactory factory;
  return factory;
}
