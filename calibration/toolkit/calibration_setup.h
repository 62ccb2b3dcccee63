#pragma once

// The calibration run's configuration per software-scanner family: a general speed limit
// and one optional block of settings per configurable task. An absent block means the
// family does not run that task. The values are compiled in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The families the setup knows are those of IsSupported (family_names.h).

class CalibrationSetup {
 public:
  // Settings of the bar-code reading task.
  struct ReadBarCode {
    double m_dBlackOffset[3] = {0.0, 0.0, 0.0};
    bool m_bOverrideBlack = false;
    bool m_bOverrideWhite = false;
    double m_dBlackOverrideLab[3] = {-1.0, -1.0, -1.0};
    double m_dWhiteOverrideLab[3] = {-1.0, -1.0, -1.0};
    // Sheet part numbers allowed for the family; empty allows every sheet.
    std::vector<std::string> m_AllowedSheets;
  };

  // Parameters of the basic calibration, in the order its settings record takes them.
  struct BasicCalibration {
    bool m_bMedianFilterProfile = false;
    std::int32_t m_iMedianFilterThreshold = 0;
    std::int32_t m_iMedianFilterWindow = 0;
    bool m_bCISLightLevel_StdDev_Use = false;
    double m_dCISLightLevel_StdDevLimit = 0.2;
    std::int32_t m_iCISLightLevel_StdDevLimit_Count = 100;
    bool m_bStartStopOption = false;
    double m_dStartStopLimits[6] = {50, 255, 50, 255, 0, 255};
    double m_dFirstLineOverride = 0.0;
    bool m_bSkipLiveGainOffset = false;
    std::int32_t m_iSkipModeMask = 0;
    std::int32_t m_iLiveGainOffsetMaxScans = -1;
    std::int32_t m_iDataWidth = -1;
    std::int32_t m_iBlack_Done_Limit = -1;
    std::int32_t m_iBlack_MaxAllowed = -1;
    std::int32_t m_iWhite_Done_Limit = -1;
    std::int32_t m_iWhite_MinAllowed = -1;
    bool m_bCheckLightProfileLevelAfterAnalogCalibrationIsComplete = false;
    std::int32_t m_iCheckLightProfileLevelNumberOfParts = 50;
    std::int32_t m_iMinAllowedLightProfileLevelAfterAnalogCalibration = -1;
    std::int32_t m_iMinAllowedLightProfileLevelAfterAnalogCalibrationAtEdges = -1;
    std::int32_t m_iMaxAllowedLightProfileLevelAfterAnalogCalibration = -1;
    std::int32_t m_iSaturationCheckDisabled = -1;
    std::int32_t m_iKPlateSetting = -1;
    std::int32_t m_iLightProfileMethod = -1;
    bool m_bDoLightProfileCalibrationOnly = false;
    bool m_bDoAnalogCalibrationOnly = false;
    bool m_bDontLensCorrection = false;
    bool m_bDisableLightProfileScansFiltering = false;
    bool m_bAddSimulatedBadPixels = false;
    std::string m_sLoadPath;
    bool m_bSaveLightProfileTiffs = false;
    std::int32_t m_iLightProfileBadWarningCount = 10000;
    double m_dLimitScanMissingValueColor = 1.0;
    double m_dLimitScanMissingValueGray = 1.0;
    double m_dLimitColorStribesRemoved = 1.0;
    double m_dLimitLevelStribesRemovedColor = 1.0;
    double m_dLimitLevelStribesRemovedGray = 1.0;
    double m_dLimitCalcedFromNeighborColor = 1.0;
    double m_dLimitCalcedFromNeighborGray = 1.0;
    double m_dLimitCalcedFromNeighborMaxWidth = 0.1;
    double m_dLimitSetToMeanColor = 1.0;
    double m_dLimitSetToMeanGray = 1.0;
    std::int32_t m_iMaxGainColor = 255;
    std::int32_t m_iMaxGainGray = 255;
    double m_dReducedIntensityCheck_Limit = 6.0;
    bool m_bReducedIntensityCheck = false;
    bool m_bReducedIntensityDontFail = true;
    double m_dBlackPatchLimit = 50.0;
    // Reserved for later parameters; always 0.
    std::int64_t m_iReserved[10] = {};
  };

  struct AlignmentCalibration {
    double m_dAlignmentValue = 0.0;
    // Maximum original speed of the alignment task; used instead of the general value
    // when above 0.000001.
    double m_dTaskSpeed = 0.0;
  };

  // Settings of the continuous-scan stitch and alignment task.
  struct OscilloscopeStitchAndAlignment {
    double m_dWrongWayMargin = 0.0;
    std::int32_t m_iLogLevel = 0;
    std::int32_t m_iRetryCount = 0;
    double m_dVerticalAlignmentLimit = 0.0;
  };

  struct SetColorMatrix {
    // Matrix keys "CAM_<camera type>_<dpi>" instead of "CAM_*_<dpi>".
    bool m_bPerCameraTypeKeys = false;
    // "CAM_<camera>_<dpi>=" and nine comma-separated numbers, row by row.
    std::vector<std::string> m_Matrices;
  };

  struct CalibrationColor {
    // The IT8 target is scanned at most at this resolution; 0: no limit.
    std::uint32_t m_uResolutionLimit = 0;
    bool m_bFlag = false;
  };

  // Fills everything for the family; false, with the log line and nothing changed, for
  // a family the setup does not know.
  bool SelectFamily(int family);

  static double FillGeneral(int family);
  static std::optional<ReadBarCode> FillReadBarCode(int family);
  static std::optional<BasicCalibration> FillBasicCalibration(int family);
  static std::optional<AlignmentCalibration> FillAlignmentCalibration(int family);
  static std::optional<OscilloscopeStitchAndAlignment> FillOscilloscopeStitchAndAlignment(int family);
  static std::optional<SetColorMatrix> FillSetColorMatrix(int family);
  static std::optional<CalibrationColor> FillCalibrationColor(int family);

  // Maximum original transport speed of every task of the run; not above 0.000001
  // leaves the scanner's speed as it is.
  double m_dMaxOriginalSpeed = 0.0;
  std::optional<ReadBarCode> m_ReadBarCode;
  std::optional<BasicCalibration> m_BasicCalibration;
  std::optional<AlignmentCalibration> m_AlignmentCalibration;
  std::optional<OscilloscopeStitchAndAlignment> m_OscilloscopeStitchAndAlignment;
  std::optional<SetColorMatrix> m_SetColorMatrix;
  std::optional<CalibrationColor> m_CalibrationColor;
};
