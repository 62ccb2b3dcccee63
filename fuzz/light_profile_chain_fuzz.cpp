// Arbitrary small light-profile pictures through the cleaning chain: simulated bad
// pixels, scratch removal, profile calculation, coloured- and level-stripe removal and
// gap filling.
// Nothing may be read or written outside the picture or the profile, and a filling that
// succeeds leaves no element of the picture's width missing.
//
// Input: switches (bit 0 colour, bit 1 white area, bit 2 simulated bad pixels), width in
// pixels less 1 (so 1..256), resolution / 10, spare profile length (0..15), then the rows.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "calibration/basic/pc_aided_basic_calibration.h"
#include "calibration/toolkit/calibration_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const bool colour = (data[0] & 1) != 0;
  const int width = data[1] + 1;
  const int resolution = data[2] * 10;
  const int b = colour ? 3 : 1;
  const std::size_t row = static_cast<std::size_t>(width * b);
  const int rows = static_cast<int>(std::min<std::size_t>((size - 4) / row, 64));
  if (rows < 1) return 0;

  CPCAidedBasicCalibration object(nullptr, ePROGRAM_Default);
  CResults_BasicCalibration results;
  tBasicCalibrationSettings settings;
  settings.m_bAddSimulatedBadPixels = (data[0] & 4) != 0;
  object.m_pResults = &results;
  object.m_pSettings = &settings;
  object.m_bWhiteArea = (data[0] & 2) != 0;
  object.m_iAreaBufferLength = width + data[3] % 16;

  CPicture picture;
  if (!picture.MakePic(std::max(resolution, 1), width, rows, colour ? PIC_RGB : PIC_GRAY, 0, 0, 0)) return 0;
  picture.m_iResolution = resolution;
  std::memcpy(picture.Data(), data + 4, row * static_cast<std::size_t>(rows));

  std::vector<std::int32_t> profile(static_cast<std::size_t>(object.m_iAreaBufferLength * b), 0);
  int lines = 0;
  if (object.AddSimulatedBadPixels(picture) != 0) std::abort();
  const int scratches = object.m_bWhiteArea ? object.WhiteLightProfileScanRemoveScratches(picture, 5)
                                            : object.BlackLightProfileScanRemoveScratches(picture);
  if (scratches != 0) std::abort();
  if (object.CalcLightProfile(picture, profile.data(), lines) != 0) std::abort();
  if (object.LightProfileRemoveColoredStribes(picture, profile.data(), lines) != 0) std::abort();
  if (object.LightProfileRemoveLevelStribes(picture, profile.data(), lines) != 0) std::abort();
  if (object.LightProfileAddMissingValues(picture, profile.data(), lines) == 0)
    for (std::size_t x = 0; x < row; ++x)
      if (profile[x] < 0) std::abort();
  return 0;
}
