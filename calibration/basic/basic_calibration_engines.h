#pragma once

// The engines the basic calibration's steps build for one step: the light current and
// light level of the sensor calibration, its estimating and stepwise CIS gain/offset
// calibrations, and the live gain/offset and K-plate measurements of the stitching and
// alignment calibration. The steps ask a factory for them, so a test hands in doubles.
// The default factory builds the real engines; a factory that has no engine answers
// kEngineMissing or null (never a success), and the step reports that as its failure.

#include <memory>
#include <string>

#include "access/scan_api.h"
#include "calibration/basic/basic_calibration_settings.h"
#include "calibration/toolkit/sheet_layout.h"

class CScanner;
class CContScan;
class CGainOffset;
class CResults_BasicCalibration;
class CCISStartStopCalibration;

namespace QX {
class IClock;
}

namespace basic_calibration {

// The answer for an engine this build does not have: "not supported".
inline constexpr int kEngineMissing = SCAN_RESULT_NOT_SUPPORTED;

struct LightLevelRun {
  bool stdDevUse = true;
  double stdDevLimit = 0.2;
  int stdDevCount = 100;
};

// What a CIS gain/offset engine (estimating or stepwise) is set up with.
struct GainOffsetRun {
  CSheetLayout layout;
  std::string programPath;
  int maxGainColor = 255;  // at most 255
  int maxGainGray = 255;
  // The result record's slot of the current mode; the estimating engine records its last
  // estimate there (the record owns it). Null outside the record's slots.
  CGainOffset** slot = nullptr;
  // The stepwise engine measures on a continuous scan, after which the paper may move
  // again; else on one short raw scan a step (oTarn scanners).
  bool continuousScan = true;
};

class IGainOffsetEngine {
 public:
  virtual ~IGainOffsetEngine() = default;
  // FullCalibration or DoCalibration: 0 or a composite result code.
  virtual int Run() = 0;
  // The estimating engine's failure flag, read after Run.
  virtual bool HasFailed() const { return false; }
  // The stepwise engine's continuous-scan switch, read after Run: paper moves are
  // enabled again when it is set.
  virtual bool PaperMove() const { return false; }
  // From another thread while Run works: the engine stops at its next poll.
  virtual void Abort() = 0;
};

// A three-camera measurement with its live gain/offset calibration, for one mode's
// continuous scan.
class ILiveGainOffset {
 public:
  virtual ~ILiveGainOffset() = default;
  virtual int Do_LiveGainOffset(CContScan* scan) = 0;
  virtual bool LiveGainOffset_Done(CContScan* scan) = 0;
  // False when the measurement holds no live gain/offset object.
  virtual bool HasLiveGainOffset() const = 0;
  virtual int PassCount() const = 0;
  // Marks the values of the next pass as the final ones.
  virtual void SetFinal() = 0;
  virtual void LogValues(CContScan* scan) = 0;
};

// The K-plate measurement on a continuous scan. Sides: 0 left, 2 right.
class IKPlate {
 public:
  virtual ~IKPlate() = default;
  virtual int Find_Position(CContScan* scan, int camera, int side) = 0;
  virtual int Find_Lines(CContScan* scan, int camera, int side, int parameter) = 0;
  virtual void Find_WhitePatchIntensity(CContScan* scan) = 0;
  virtual int Save_StartStop(CContScan* scan) = 0;
  virtual int Save_WhitePatchIntensity(CScanner* scanner) = 0;
  virtual void CorrectImagePixelStartStop(CScanner* scanner) = 0;
  virtual void SaveCenteredStartStop(CScanner* scanner) = 0;
  double m_dIntensity = 0.0;
  int m_iWhitePatchPosition[4] = {};
};

class IBasicCalibrationEngines {
 public:
  virtual ~IBasicCalibrationEngines() = default;
  virtual int RunLightCurrent(CScanner* scanner, const CSheetLayout& layout);
  virtual int RunLightLevel(CScanner* scanner, const LightLevelRun& run);
  // Null: this build has no such engine.
  virtual std::unique_ptr<IGainOffsetEngine> CreateEstimatingGainOffset(CScanner* scanner, const GainOffsetRun& run);
  virtual std::unique_ptr<IGainOffsetEngine> CreateStepwiseGainOffset(CScanner* scanner, const GainOffsetRun& run);
  virtual std::unique_ptr<ILiveGainOffset> CreateLiveGainOffset(CScanner* scanner, int family,
                                                                const tBasicCalibrationSettings* settings,
                                                                CResults_BasicCalibration* results,
                                                                double blackPatchLimit, int modeIndex);
  virtual std::unique_ptr<IKPlate> CreateKPlate(CScanner* scanner, double blackPatchLimit, int kPlateSetting);
  // The CIS start/stop engine, kept by the object across modes (its records feed the
  // patch-value check); the default builds the real one and runs its DoCalibration.
  virtual std::unique_ptr<CCISStartStopCalibration> CreateStartStop(QX::IClock& clock);
  virtual int RunStartStop(CCISStartStopCalibration& engine);
};

// The factory of this build: the real engines.
IBasicCalibrationEngines& DefaultEngines();

}  // namespace basic_calibration
