/*
 * Maps a family number to the compiled-in configuration of a calibration run. Three range
 * predicates and one mixed list sort the numbers into groups; each static Fill function turns a
 * group into one block, or into an empty optional where the group has none. SelectFamily gathers
 * all the results into the object's members. The Fill functions touch no member, so they can be
 * called on their own and in any order.
 */
#include "calibration/toolkit/calibration_setup.h"

#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/family_names.h"

// Families and their model configurations: 12 Bilume24; 13 and 27 Bilume44; 15 Miravo24;
// 16 Miravo36; 18 Dellum; 24 to 26 Kowel24/36/44; 28 to 30 Harlo36/42/60; 33 Quarro24;
// 34 and 35 Quarro44. This table is the calibration's own: model identification maps
// 27 and 34 to other configurations, and the two are kept apart on purpose.

namespace {

bool IsHarlo(int family) { return family >= 28 && family <= 30; }
bool IsQuarro(int family) { return family >= 33 && family <= 35; }
bool IsMiravo(int family) { return family == 15 || family == 16; }
// The CIS families of the Bilume, Dellum and Kowel lines.
bool IsBilumeDellumKowel(int family) {
  return family == 12 || family == 13 || family == 18 || (family >= 24 && family <= 27);
}

}  // namespace

// An unsupported number also gives 0.0, the same as family 12, so this result cannot tell whether
// a family is known.
double CalibrationSetup::FillGeneral(int family) { return IsHarlo(family) || IsQuarro(family) ? 9.0 : 0.0; }

std::optional<CalibrationSetup::ReadBarCode> CalibrationSetup::FillReadBarCode(int family) {
  double offset = 0.0;
  // The four groups do not overlap, so the order of the branches is free. A family missing from
  // all of them gets no block here, even if IsSupported accepts it.
  if (IsBilumeDellumKowel(family) || IsQuarro(family)) {
    offset = -9.5;
  } else if (IsMiravo(family)) {
    // Equal to the starting value, but the branch is needed: without it families 15 and 16 would
    // fall through to the empty optional.
    offset = 0.0;
  } else if (IsHarlo(family)) {
    offset = -6.5;
  } else {
    return std::nullopt;
  }
  ReadBarCode block;
  for (double& o : block.m_dBlackOffset) o = offset;
  return block;
}

std::optional<CalibrationSetup::BasicCalibration> CalibrationSetup::FillBasicCalibration(int family) {
  if (!IsSupported(family)) return std::nullopt;
  // Supported families other than 28 to 30 return the header's defaults untouched, mostly -1 for
  // the analog limits.
  BasicCalibration block;  // the CIS values
  if (IsHarlo(family)) {
    block.m_iLiveGainOffsetMaxScans = 2000;
    block.m_iDataWidth = 200;
    block.m_iBlack_Done_Limit = 5;
    block.m_iBlack_MaxAllowed = 15;
    block.m_iWhite_Done_Limit = 1;
    block.m_iWhite_MinAllowed = 190;
    block.m_bCheckLightProfileLevelAfterAnalogCalibrationIsComplete = true;
    block.m_iCheckLightProfileLevelNumberOfParts = 20;
    block.m_iMinAllowedLightProfileLevelAfterAnalogCalibration = 150;
    block.m_iMinAllowedLightProfileLevelAfterAnalogCalibrationAtEdges = 100;
    block.m_iMaxAllowedLightProfileLevelAfterAnalogCalibration = 225;
    block.m_iSaturationCheckDisabled = 0;
    block.m_iKPlateSetting = 23;
    block.m_dBlackPatchLimit = 15.0;
  }
  return block;
}

std::optional<CalibrationSetup::AlignmentCalibration> CalibrationSetup::FillAlignmentCalibration(int family) {
  // A task speed of 0.0 falls back to the general value, so 33 runs its alignment at 9.0, while 15
  // gets its own 0.5.
  if (IsBilumeDellumKowel(family) || IsQuarro(family)) return AlignmentCalibration{18.0, 0.0};
  if (IsMiravo(family)) return AlignmentCalibration{18.0, 0.5};
  return std::nullopt;
}

std::optional<CalibrationSetup::OscilloscopeStitchAndAlignment>
CalibrationSetup::FillOscilloscopeStitchAndAlignment(int family) {
  if (!IsHarlo(family)) return std::nullopt;
  return OscilloscopeStitchAndAlignment{5.0, -1, -1, -1.0};
}

std::optional<CalibrationSetup::SetColorMatrix> CalibrationSetup::FillSetColorMatrix(int family) {
  if (!IsBilumeDellumKowel(family) && !IsMiravo(family)) return std::nullopt;
  SetColorMatrix block;
  block.m_Matrices = {
      "CAM_*_300=1.168141,-0.04272,-0.12542,0.053461,1.045299,-0.09876,0.03375,-0.15349,1.119744",
      "CAM_*_600=1.167458,-0.04031,-0.12715,0.055515,1.044009,-0.09952,0.03376,-0.15321,1.119454",
      "CAM_*_1200=1.166321,-0.03875,-0.12757,0.050359,1.041527,-0.09189,0.030766,-0.15074,1.119973",
  };
  return block;
}

std::optional<CalibrationSetup::CalibrationColor> CalibrationSetup::FillCalibrationColor(int family) {
  if (IsHarlo(family)) return CalibrationColor{0, true};
  if (IsQuarro(family)) return CalibrationColor{300, true};
  return std::nullopt;
}

bool CalibrationSetup::SelectFamily(int family) {
  // Tested before the first assignment, so a refused number leaves the previous family's
  // configuration whole.
  if (!IsSupported(family)) {
    TheLog().WriteLineFormat(0, "CalibrationSetup::SelectFamily - Family (%i) not supported", family);
    return false;
  }
  // All seven members are assigned, empty results included. Going from 28 to 15 therefore also
  // removes the stitch and colour blocks.
  m_dMaxOriginalSpeed = FillGeneral(family);
  m_ReadBarCode = FillReadBarCode(family);
  m_BasicCalibration = FillBasicCalibration(family);
  m_AlignmentCalibration = FillAlignmentCalibration(family);
  m_OscilloscopeStitchAndAlignment = FillOscilloscopeStitchAndAlignment(family);
  m_SetColorMatrix = FillSetColorMatrix(family);
  m_CalibrationColor = FillCalibrationColor(family);
  return true;
}
