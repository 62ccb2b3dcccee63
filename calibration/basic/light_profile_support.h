#pragma once

// Small helpers shared by the light-profile steps (calculation, cleaning): the settings
// in force, the picture checks and the per-mode, per-area result counters.

#include <algorithm>
#include <cstdint>

#include "calibration/basic/basic_calibration_results.h"
#include "calibration/basic/basic_calibration_settings.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/picture.h"

namespace basic_calibration::detail {

// The object's settings, or the defaults when none were given.
inline const tBasicCalibrationSettings& SettingsOf(const tBasicCalibrationSettings* settings) {
  static const tBasicCalibrationSettings defaults{};
  return settings != nullptr ? *settings : defaults;
}

// The rows the picture's buffer really holds (its height, cut to its data).
inline int RowsOf(const CPicture& picture) {
  const std::int64_t row = static_cast<std::int64_t>(picture.m_iWidth) * picture.BytePerPixel();
  if (row <= 0 || picture.Data() == nullptr || picture.m_iLength <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(picture.m_iHeight, picture.m_iLength / row));
}

// True when the picture has no rows or no columns, or is wider than `maxWidth` pixels
// (no bound when negative).
inline bool MissingPicture(const CPicture& picture, int maxWidth) {
  return picture.m_iWidth <= 0 || picture.m_iHeight <= 0 || RowsOf(picture) <= 0 ||
         (maxWidth >= 0 && picture.m_iWidth > maxWidth);
}

// A profile element as a grey level of the picture: the element over the line count.
inline std::uint8_t ProfileByte(std::int32_t element, int lines) {
  if (lines <= 0) return 0;
  return static_cast<std::uint8_t>(std::clamp(element / lines, 0, 255));
}

// The counter [mode][black 0, white 1] of the record, or null when there is no record
// or the mode lies past its slots.
inline std::int32_t* AreaCounter(CResults_BasicCalibration* results,
                                 std::int32_t (CResults_BasicCalibration::*field)[CResults_BasicCalibration::kSlots][2],
                                 int mode, bool white) {
  if (results == nullptr || !CResults_BasicCalibration::ValidSlot(mode)) return nullptr;
  return &(results->*field)[mode][white ? 1 : 0];
}

}  // namespace basic_calibration::detail
