// Arbitrary line profiles and histograms through the estimating gain/offset calibration's
// levels and verdicts: any colour capability, camera count, camera edges (inside or
// outside the profile, reversed), profile width and bytes, and histogram counts, in the
// light-off and the light-on half. Nothing may be read outside the profile or the
// histograms, and every level and black level is a number in 0..255 (or -1.0 for no
// profile).
//
// Input: flags (bit 0 light off, bit 1 no profile), page 0xC1 byte 8 (0, 1 or 2 after
// modulo 3), cameras (1..8), profile width (two bytes, big-endian, modulo 8192), nine
// camera edges (two signed 16-bit big-endian values each), then 32 histograms of 256
// counts (one byte each) and the profile bytes, the rest of the input repeated as far as
// needed.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "calibration/sensor/gain_offset_estimation.h"
#include "calibration/toolkit/calibration_scanner.h"

namespace {

int Take(const std::uint8_t*& at, const std::uint8_t* end) { return at < end ? *at++ : 0; }
int Signed16(const std::uint8_t*& at, const std::uint8_t* end) {
  const int hi = Take(at, end);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(hi << 8 | Take(at, end)));
}
void Check(double v, bool allowUnset) {
  if (std::isnan(v) || v > 255.0 || (v < 0.0 && !(allowUnset && v == -1.0))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* at = data;
  const std::uint8_t* end = data + size;
  const int flags = Take(at, end);
  const int colour = Take(at, end) % 3;
  const int cameras = Take(at, end) % 8 + 1;
  const int width = (Take(at, end) << 8 | Take(at, end)) % 8192;
  CScanner scanner;
  std::vector<std::uint8_t> page(255, 0);
  page[3] = 250;
  page[7] = 7;  // CIS
  page[8] = static_cast<std::uint8_t>(colour);
  page[19] = static_cast<std::uint8_t>(cameras);
  page[128] = 1;  // a family without a black patch: no command is needed to know it
  scanner.m_InquiryPages.SetBuffer(0xC1, page);
  CCisGainOffsetCalibration e(&scanner);
  e.m_bLightOff = (flags & 1) != 0;
  for (int& edge : e.m_iCameraEdge) edge = Signed16(at, end);
  const std::size_t rest = static_cast<std::size_t>(end - at);
  std::size_t next = 0;
  const auto byte = [&]() -> std::uint8_t { return rest == 0 ? 0 : at[next++ % rest]; };
  for (auto& colours : e.m_Hist)
    for (std::uint32_t* h : colours)
      for (int v = 0; v < 256; ++v) h[v] = byte();
  if ((flags & 2) == 0) {
    e.m_pLPF = std::make_unique<CLPF>(width, 300);
    for (std::uint8_t* data : e.m_pLPF->m_pData)
      for (int p = 0; p < e.m_pLPF->m_iSize; ++p) data[p] = byte();
  }
  CGainOffsetResult record(cameras);
  e.GetIntensities(&record);
  for (int c = 0; c < cameras; ++c)
    for (int k = 0; k < 4; ++k) {
      Check(record.Level(c, k), true);
      Check(record.Black(c, k), true);
    }
  // The histograms again from the profile, as a measurement builds them.
  e.m_Pic.m_PicData = (flags & 4) != 0 ? PIC_GRAY : PIC_RGB;
  e.DoCalculate();
  for (int c = 0; c < 8; ++c)
    for (int k = 0; k < 4; ++k) Check(e.GetAverage(c, k), false);
  e.TestBlackValues();
  return 0;
}
