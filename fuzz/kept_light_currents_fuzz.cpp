// Arbitrary files where a run finds the lamp currents a killed light-current search left
// (KeptLightCurrents::Decode): only a whole, unchanged record is taken, and what is taken
// encodes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "calibration/sensor/kept_light_currents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = KeptLightCurrents::Decode(data, size);
  if (!record) return 0;
  const std::vector<std::uint8_t> again = KeptLightCurrents::Encode(*record);
  if (again != std::vector<std::uint8_t>(data, data + size)) std::abort();
  return 0;
}
