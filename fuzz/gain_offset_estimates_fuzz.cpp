// Arbitrary step tables through the estimating gain/offset calibration's plausibility
// check and its inter- and extrapolation: any number of steps (up to the tables' 100),
// any first light step, any gains (16-bit) and levels (any double, NaN and infinities
// included). No exception but the check's own "no gains" may leave, and the estimate
// that becomes a 16-bit gain is always a number.
//
// Input: step count (byte, modulo 101), first light step (signed byte), camera (0..7),
// pass (bit 0: gray), then per step and camera 0 a gain (two bytes) and four levels (eight
// bytes each, IEEE 754 little-endian), zeros when the input ends.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "calibration/sensor/gain_offset_estimation.h"
#include "calibration/toolkit/calibration_scanner.h"

namespace {

int Take(const std::uint8_t*& at, const std::uint8_t* end) { return at < end ? *at++ : 0; }
double Double(const std::uint8_t*& at, const std::uint8_t* end) {
  std::uint8_t bytes[8] = {};
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(Take(at, end));
  double v = 0.0;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* at = data;
  const std::uint8_t* end = data + size;
  const int steps = Take(at, end) % 101;
  const int firstLight = static_cast<std::int8_t>(Take(at, end));
  const int camera = Take(at, end) % 8;
  const bool gray = (Take(at, end) & 1) != 0;
  CScanner scanner;
  std::vector<std::uint8_t> page(255, 0);
  page[3] = 250;
  page[7] = 7;
  page[8] = 1;
  page[19] = 8;
  scanner.m_InquiryPages.SetBuffer(0xC1, page);
  CCisGainOffsetCalibration e(&scanner);
  const int pass = gray ? 1 : 0;
  for (int s = 0; s < steps; ++s) {
    if (!e.m_pGainOffset[s]) e.m_pGainOffset[s] = std::make_unique<CGainOffset>(8);
    if (!e.m_pResult[s]) e.m_pResult[s] = std::make_unique<CGainOffsetResult>(8);
    const int hi = Take(at, end);
    e.SetGain(s, camera, pass, static_cast<std::int16_t>(static_cast<std::uint16_t>(hi << 8 | Take(at, end))));
    for (int k = 0; k < 4; ++k) e.m_pResult[s]->Level(camera, k) = Double(at, end);
  }
  // The step in hand; a table with holes is refused by the stages themselves.
  e.m_iStepNumber = steps > 0 ? steps - 1 : 0;
  e.m_iFirstLightStep = firstLight;
  const int first = gray ? 3 : 0, last = gray ? 3 : 2;
  // Levels a scan can give (0..255, -1 unmeasured) always give a number.
  for (int a = 0; a < steps && a < 4; ++a)
    for (int b = 0; b < steps && b < 4; ++b)
      for (int k = first; k <= last; ++k) {
        const double v = e.InterExtraPolate(camera, k, first, a, b);
        const auto measured = [&](int s) {
          const double l = e.m_pResult[s]->Level(camera, k);
          return l >= -1.0 && l <= 255.0;
        };
        if (measured(a) && measured(b) && !std::isfinite(v)) std::abort();
      }
  try {
    const double estimate = e.CheckIfNewGainValueMakesSenseWithPreviousResults(camera, first, last, 0.0);
    if (!std::isfinite(estimate)) std::abort();
    if (estimate < 500.0 && (estimate < 0.0 || estimate > 255.0)) std::abort();
  } catch (const tNoGainsInList&) {
  }
  // Through a thread routine nothing may escape at all.
  tCisGainOffsetThreadStart start;
  start.engine = &e;
  start.running = true;
  Thread_CisGainOffsetCalibration_TestEstimate(&start);
  if (start.running) std::abort();
  return 0;
}
