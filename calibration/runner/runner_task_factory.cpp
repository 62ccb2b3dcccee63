#include "calibration/runner/runner_task_factory.h"

#include <atomic>

#include "calibration/runner/task_calibration_color.h"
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
  std::unique_ptr<CTaskBase> Create(const std::string& name) override {
    if (name == "InitializeScanner") return std::make_unique<CTaskInitializeScanner>();
    if (name == "ReadBarCode") return std::make_unique<CTaskReadBarCode>();
    if (name == "CalibrateAlignment") return std::make_unique<CTaskAlignment>();
    if (name == "SetColorMatrices") return std::make_unique<CTaskSetColorMatrices>();
    if (name == "CalibrationColor") return std::make_unique<CTaskCalibrationColor>();
    // The basic calibration task (calibration/basic) is not in the build yet.
    if (name == "CalibrateBasic") return std::make_unique<CTaskNotBuilt>();
    // The stitch-and-alignment task (calibration/stitching) is not in the build yet.
    if (name == "OscilloscopeStitchAndAlignment") return std::make_unique<CTaskNotBuilt>();
    // The dump task needs the service-dump collector (calibration/stitching), not in the build yet.
    if (name == "Fendrix") return std::make_unique<CTaskNotBuilt>();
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
