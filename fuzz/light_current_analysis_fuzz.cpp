// Arbitrary ring contents through the light-current analysis: 30 copies of a scanned line
// of any bytes, any camera count and any usable-pixel ranges (inside or outside the line,
// empty or reversed, as a scanner's start/stop values might come), then the ring average
// and every white phase in turn (maximising twice, coarse, fine). Nothing may be read or
// written outside the ring and its averages, no average may leave 0..255, and no current
// may leave the byte the scanner takes.
//
// Input: cameras (byte, 0 … 8 after modulo 9), pixels of the line (two bytes, big-endian,
// modulo 4096), per camera a first and an end pixel (two signed 16-bit big-endian values
// each), the start current (byte), then the ring bytes (the input repeated as far as
// needed; zeros when none is left).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calibration/sensor/light_current_calibration.h"

namespace {

int Take(const std::uint8_t*& at, const std::uint8_t* end) { return at < end ? *at++ : 0; }
int Signed16(const std::uint8_t*& at, const std::uint8_t* end) {
  const int hi = Take(at, end);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(hi << 8 | Take(at, end)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* at = data;
  const std::uint8_t* end = data + size;
  CLightCurrentCalibration engine(nullptr);
  engine.m_iCameraCount = Take(at, end) % 9;
  const int pixels = (Take(at, end) << 8 | Take(at, end)) % 4096;
  engine.m_bReadRanges = false;
  if (engine.AllocateRing(pixels) != 0) std::abort();
  for (int c = 0; c < engine.m_iCameraCount; ++c) {
    engine.m_iFirstPixel[c] = Signed16(at, end);
    engine.m_iEndPixel[c] = Signed16(at, end);
  }
  const int start = Take(at, end);
  for (int c = 0; c < CLightCurrentCalibration::kCameras; ++c)
    for (int k = 0; k < CLightCurrentCalibration::kChannels; ++k) engine.m_iLightCurrent[c][k] = start;
  const std::size_t rest = static_cast<std::size_t>(end - at);
  std::size_t next = 0;
  for (int e = 0; e < CLightCurrentCalibration::kRingEntries; ++e)
    for (int i = 0; i < engine.m_iRingEntrySize; ++i) engine.m_ppRing[e][i] = rest == 0 ? 0 : at[next++ % rest];

  for (int phase = 0; phase < 4; ++phase) {
    if (engine.AverageRingBuffer() != 0) std::abort();
    if (phase == 2) engine.m_bMaximized = true;
    if (phase == 3) engine.m_bCoarseDone = true;
    engine.AnalyzeWhiteLevels();
    if (!engine.m_bMaximized || phase < 2) {
      for (int k = 0; k < CLightCurrentCalibration::kChannels; ++k)
        std::memcpy(engine.m_pPrevAverage[k], engine.m_pAverage[k], sizeof(double) * static_cast<std::size_t>(pixels));
    }
    for (int k = 0; k < CLightCurrentCalibration::kChannels; ++k)
      for (int p = 0; p < pixels; ++p)
        if (!(engine.m_pAverage[k][p] >= 0.0 && engine.m_pAverage[k][p] <= 255.0)) std::abort();
    for (int c = 0; c < CLightCurrentCalibration::kCameras; ++c)
      for (int k = 0; k < CLightCurrentCalibration::kChannels; ++k)
        if (engine.m_iLightCurrent[c][k] < 0 || engine.m_iLightCurrent[c][k] > 255) std::abort();
    // The ring gets the next line's bytes: a bright or dark turn between iterations.
    for (int e = 0; e < CLightCurrentCalibration::kRingEntries; ++e)
      for (int i = 0; i < engine.m_iRingEntrySize; ++i) engine.m_ppRing[e][i] ^= static_cast<std::uint8_t>(phase * 37);
  }
  return 0;
}
