#pragma once

// Where a run's tasks are made: one place that turns a task name of the run's list into
// a task object. The worker asks it for every task it runs; tests hand in their own.

#include <memory>
#include <string>

#include "runtime/clock.h"

class CTaskBase;

class ICalibrationTaskFactory {
 public:
  virtual ~ICalibrationTaskFactory() = default;
  // A new task for the name ("InitializeScanner", "ReadBarCode", "CalibrateBasic",
  // "CalibrateAlignment", "OscilloscopeStitchAndAlignment", "SetColorMatrices",
  // "CalibrationColor", "Fendrix"), waiting on the run's clock; null for a name no task has.
  virtual std::unique_ptr<CTaskBase> Create(const std::string& name, QX::IClock& clock) = 0;
};

// The library's own tasks.
ICalibrationTaskFactory& DefaultCalibrationTaskFactory();
// The factory every run's worker starts with: the library's own unless a test installed
// another (null puts the library's own back).
ICalibrationTaskFactory& CalibrationTaskFactory();
void SetCalibrationTaskFactory(ICalibrationTaskFactory* factory);
