#include "calibration/basic/basic_calibration_engines.h"

#include <algorithm>
#include <atomic>

#include "calibration/basic/basic_calibration_results.h"
#include "calibration/sensor/bin_gain_offset_calibration.h"
#include "calibration/sensor/cis_start_stop_calibration.h"
#include "calibration/sensor/gain_offset_estimation.h"
#include "calibration/sensor/light_current_calibration.h"
#include "calibration/sensor/light_level_calibration.h"
#include "calibration/stitching/three_x.h"
#include "calibration/stitching/three_x_kplate.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"

namespace basic_calibration {

namespace {

constexpr unsigned kCancelled = 120;

int CancelledCode() { return MapOrmTestErrorIDToOrmResult(kCancelled); }

// The estimating engine: its full calibration, its failure flag and its own abort.
class EstimatingGainOffset final : public IGainOffsetEngine {
 public:
  EstimatingGainOffset(CScanner* scanner, const GainOffsetRun& run) : m_engine(scanner) {
    m_engine.m_Sheet = run.layout;
    m_engine.m_byMaxGain[0] = static_cast<std::uint8_t>(std::clamp(run.maxGainColor, 0, 255));
    m_engine.m_byMaxGain[1] = static_cast<std::uint8_t>(std::clamp(run.maxGainGray, 0, 255));
    m_engine.m_ppFinalGainOffset = run.slot;
    // The basic calibration runs the estimation once per CIS mode, in the mode it has
    // selected: an estimation of every mode left the last (the highest) selected, and the
    // rest of the mode's calibration then measured and stored that mode's profiles.
    m_engine.m_bCurrentModeOnly = true;
  }
  int Run() override { return m_engine.FullCalibration(); }
  bool HasFailed() const override { return m_engine.m_bCalibrationFailed; }
  void Abort() override { m_engine.Abort(); }

 private:
  CCisGainOffsetCalibration m_engine;
};

// The stepwise engine. It clears its stop flag when a run starts, so an abort that came
// before the run is kept here and ends the run before it scans.
class StepwiseGainOffset final : public IGainOffsetEngine {
 public:
  StepwiseGainOffset(CScanner* scanner, const GainOffsetRun& run) : m_engine(scanner) {
    m_engine.m_Sheet = run.layout;
    m_engine.m_bContinuousScan = run.continuousScan;
  }
  int Run() override {
    if (m_aborted) return CancelledCode();
    return m_engine.DoCalibration();
  }
  bool PaperMove() const override { return m_engine.m_bContinuousScan; }
  void Abort() override {
    m_aborted = true;
    m_engine.m_bCancelled = true;
  }

 private:
  CCisBinGainOffsetCalibration m_engine;
  std::atomic<bool> m_aborted{false};
};

// The three-camera measurement with its live gain/offset calibration. The measurement
// speaks the live gain/offset's own settings and result block; this copies the task's
// settings in once and the block of the current mode back into the task's record after
// every pass.
class LiveGainOffset final : public ILiveGainOffset {
 public:
  LiveGainOffset(int family, const tBasicCalibrationSettings* settings, CResults_BasicCalibration* results,
                 double blackPatchLimit, int modeIndex)
      : m_results(results), m_modeIndex(modeIndex) {
    m_measurement.SetScannerFamily(family);
    m_measurement.m_bDoLiveGainOffset = true;
    m_measurement.m_iModeIndex = modeIndex;
    m_measurement.m_KPlate.m_dKPlateBlackMaxVal = blackPatchLimit;
    if (settings != nullptr) {
      m_settings.iLoopLimit = settings->m_iLiveGainOffsetMaxScans;
      m_settings.iDataWidth = settings->m_iDataWidth;
      m_settings.iBlack_Done_Limit = settings->m_iBlack_Done_Limit;
      m_settings.iBlack_MaxAllowed = settings->m_iBlack_MaxAllowed;
      m_settings.iWhite_Done_Limit = settings->m_iWhite_Done_Limit;
      m_settings.iWhite_MinAllowed = settings->m_iWhite_MinAllowed;
      m_settings.bCheckLightProfile = settings->m_bCheckLightProfileLevelAfterAnalogCalibrationIsComplete ? 1 : 0;
      m_settings.iProfileSections = settings->m_iCheckLightProfileLevelNumberOfParts;
      m_settings.iProfileMinLevel = settings->m_iMinAllowedLightProfileLevelAfterAnalogCalibration;
      m_settings.iProfileMinLevelEdge = settings->m_iMinAllowedLightProfileLevelAfterAnalogCalibrationAtEdges;
      m_settings.iProfileMaxLevel = settings->m_iMaxAllowedLightProfileLevelAfterAnalogCalibration;
      m_measurement.m_pLiveGainOffsetSettings = &m_settings;
    }
    m_blocks.iState = -1;
    m_measurement.m_pCalibrationResults = &m_blocks;
  }
  int Do_LiveGainOffset(CContScan* scan) override {
    if (m_final && m_measurement.m_pLiveGainOffset != nullptr && scan != nullptr)
      if (CLiveGainOffset_Data* data = m_measurement.m_pLiveGainOffset->GetActual(scan))
        data->m_CheckAndSetGobalCameraFailedNow = true;
    const int result = static_cast<int>(m_measurement.Do_LiveGainOffset(scan));
    if (m_results != nullptr) {
      m_results->m_iLightProfileLevelFailedCameras = m_blocks.iState;
      if (CResults_BasicCalibration::ValidSlot(m_modeIndex) && m_modeIndex < CLiveGainOffset::kMaxModes) {
        const tLiveGainOffsetResultBlock& from = m_blocks.block[m_modeIndex];
        CLightProfileResult& to = m_results->m_MaxProfileLevel[m_modeIndex];
        std::copy_n(&from.iMaxLevel[0][0][0], 8 * 4 * 2, &to.m_iMaxLevel[0][0][0]);
        std::copy_n(&from.iMaxLevelFirst[0][0][0], 8 * 4 * 2, &to.m_iRangeLow[0][0][0]);
        std::copy_n(&from.iMaxLevelEnd[0][0][0], 8 * 4 * 2, &to.m_iRangeHigh[0][0][0]);
      }
    }
    return result;
  }
  bool LiveGainOffset_Done(CContScan* scan) override { return m_measurement.LiveGainOffset_Done(scan); }
  // The measurement creates its live gain/offset object on its first pass.
  bool HasLiveGainOffset() const override { return m_measurement.m_pLiveGainOffset != nullptr; }
  int PassCount() const override {
    return m_measurement.m_pLiveGainOffset != nullptr ? m_measurement.m_pLiveGainOffset->m_iCall_Calibrating : 0;
  }
  void SetFinal() override { m_final = true; }
  void LogValues(CContScan* scan) override {
    if (m_measurement.m_pLiveGainOffset != nullptr) m_measurement.m_pLiveGainOffset->LogValues(scan);
  }

 private:
  C3X m_measurement;
  tLiveGainOffsetSettings m_settings;
  tLiveGainOffsetResults m_blocks{};
  CResults_BasicCalibration* m_results;
  int m_modeIndex;
  bool m_final = false;
};

// The K-plate measurement. Its four white-patch positions are the start and stop pixel
// of the left K-plate (camera A) and of the right one (last camera); the intensity is the
// mean of the white-patch intensities it summed. Positions given before a save (the
// scaled detection of a later mode) are used where the engine found none itself.
class KPlate final : public IKPlate {
 public:
  KPlate(double blackPatchLimit, int kPlateSetting) {
    m_engine.m_dKPlateBlackMaxVal = blackPatchLimit;
    m_engine.m_iExpectedStableCount = kPlateSetting;
  }
  int Find_Position(CContScan* scan, int camera, int side) override {
    const int rc = m_engine.Find_Position(scan, camera, Side(side));
    Pull();
    return rc;
  }
  int Find_Lines(CContScan* scan, int camera, int side, int parameter) override {
    // The line search reads one channel of the scan; green (gray on a gray scan) unless
    // the caller names one.
    const int channel = parameter >= 0 && parameter <= 3 ? parameter : 1;
    const int rc = m_engine.Find_Lines(scan, camera, Side(side), channel);
    Pull();
    return rc;
  }
  void Find_WhitePatchIntensity(CContScan* scan) override {
    Push();
    m_engine.Find_WhitePatchIntensity(scan);
    Pull();
  }
  int Save_StartStop(CContScan* scan) override {
    Push();
    return m_engine.Save_StartStop(scan);
  }
  int Save_WhitePatchIntensity(CScanner* scanner) override { return m_engine.Save_WhitePatchIntensity(scanner); }
  void CorrectImagePixelStartStop(CScanner* scanner) override {
    Push();
    m_engine.CorrectImagePixelStartStop(scanner);
  }
  void SaveCenteredStartStop(CScanner* scanner) override {
    Push();
    m_engine.SaveCenteredStartStop(scanner);
  }

 private:
  static _e3X_Side Side(int side) { return side == 0 ? X3_LEFT : X3_RIGHT; }
  int* EnginePositions(int k) {
    int* const positions[4] = {&m_engine.m_iStart_Camera_A, &m_engine.m_iStop_Camera_A, &m_engine.m_iStart_EndCamera,
                               &m_engine.m_iStop_EndCamera};
    return positions[k];
  }
  // Positions the caller set go into an engine that has found none.
  void Push() {
    if (m_engine.m_iStart_Camera_A >= 0) return;
    const bool given = std::any_of(std::begin(m_iWhitePatchPosition), std::end(m_iWhitePatchPosition),
                                   [](int p) { return p != 0; });
    if (!given) return;
    for (int k = 0; k < 4; ++k) *EnginePositions(k) = m_iWhitePatchPosition[k];
  }
  void Pull() {
    for (int k = 0; k < 4; ++k) m_iWhitePatchPosition[k] = *EnginePositions(k);
    double sum = 0.0;
    int n = 0;
    for (int side = 0; side < 2; ++side)
      for (int k = 0; k < 4; ++k)
        if (m_engine.m_iWhitePatchIntensity_Count[side][k] > 0) {
          sum += m_engine.m_dWhitePatchIntensity_Sum[side][k] / m_engine.m_iWhitePatchIntensity_Count[side][k];
          ++n;
        }
    if (n > 0) m_dIntensity = sum / n;
  }

  C3X_KPlate m_engine;
};

}  // namespace

int IBasicCalibrationEngines::RunLightCurrent(CScanner* scanner, const CSheetLayout& layout) {
  CLightCurrentCalibration engine(scanner);
  engine.m_Sheet.bWhitePatchValid = layout.m_WhitePatch.m_bValid;
  engine.m_Sheet.dWhitePatchTop = layout.m_WhitePatch.m_dY;
  engine.m_Sheet.dWhitePatchHeight = layout.m_WhitePatch.m_dHeight;
  return engine.DoCalibration();
}

int IBasicCalibrationEngines::RunLightLevel(CScanner* scanner, const LightLevelRun& run) {
  CLightLevelCalibration engine(scanner);
  engine.m_bStdDevUse = run.stdDevUse;
  engine.m_dStdDevLimit = run.stdDevLimit;
  engine.m_iStdDevLimit_Count = run.stdDevCount;
  return engine.DoCalibration();
}

std::unique_ptr<IGainOffsetEngine> IBasicCalibrationEngines::CreateEstimatingGainOffset(CScanner* scanner,
                                                                                      const GainOffsetRun& run) {
  return std::make_unique<EstimatingGainOffset>(scanner, run);
}

std::unique_ptr<IGainOffsetEngine> IBasicCalibrationEngines::CreateStepwiseGainOffset(CScanner* scanner,
                                                                                    const GainOffsetRun& run) {
  return std::make_unique<StepwiseGainOffset>(scanner, run);
}

std::unique_ptr<ILiveGainOffset> IBasicCalibrationEngines::CreateLiveGainOffset(CScanner*, int family,
                                                                                const tBasicCalibrationSettings* settings,
                                                                                CResults_BasicCalibration* results,
                                                                                double blackPatchLimit, int modeIndex) {
  return std::make_unique<LiveGainOffset>(family, settings, results, blackPatchLimit, modeIndex);
}

std::unique_ptr<IKPlate> IBasicCalibrationEngines::CreateKPlate(CScanner*, double blackPatchLimit, int kPlateSetting) {
  return std::make_unique<KPlate>(blackPatchLimit, kPlateSetting);
}

std::unique_ptr<CCISStartStopCalibration> IBasicCalibrationEngines::CreateStartStop(QX::IClock& clock) {
  return std::make_unique<CCISStartStopCalibration>(clock);
}

int IBasicCalibrationEngines::RunStartStop(CCISStartStopCalibration& engine) { return engine.DoCalibration(); }

IBasicCalibrationEngines& DefaultEngines() {
  static IBasicCalibrationEngines engines;
  return engines;
}

}  // namespace basic_calibration
