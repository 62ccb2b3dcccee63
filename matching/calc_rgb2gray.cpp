/*
 * Runs the RGB-to-gray stage. Set-up accepts input with three samples a pixel and rewrites the
 * output geometry; IndividualProcessor then hands each line to RunVariant, which leads to the
 * 8-bit or 16-bit form. Both forms end in the one Convert template, so the two widths share
 * weights and rounding. No state is kept between lines, and the result false asks for no repeat
 * pass.
 */
#include "matching/calc_rgb2gray.h"

#include "engine/engine_log.h"
#include "engine/scan_parameters.h"

namespace {

template <typename T>
void Convert(const T* in, T* out, int pixels) {
  for (int i = 0; i < pixels; ++i) {
    const std::uint32_t R = in[3 * i], G = in[3 * i + 1], B = in[3 * i + 2];
    // The 5000 is half the divisor and rounds to nearest: (100, 200, 300) gives 1819900 / 10000 =
    // 181. The largest 16-bit sum, 9999 x 65535 + 5000 = 655289465, fits 32 bits.
    out[i] = static_cast<T>((2989u * R + 5870u * G + 1140u * B + 5000u) / 10000u);
  }
}

}  // namespace

CCalcRGB2Gray::CCalcRGB2Gray() { m_Type = eC2G; }

void CCalcRGB2Gray::Convert_8(const unsigned char* in, unsigned char* out, int pixels) { Convert(in, out, pixels); }
void CCalcRGB2Gray::Convert_16(const std::uint16_t* in, std::uint16_t* out, int pixels) { Convert(in, out, pixels); }

void CCalcRGB2Gray::IndividualReinit() {
  // Overrides whatever mode Init was given.
  m_CalcMode = eCalcNormal;
  SelectVariant(kNormalOnlyVariants);
}

int CCalcRGB2Gray::IndividualSetupForScan(CLineMask*) {
  if (ScanPar::ColorsPerPixel(m_ImParsInput) != 3) {
    ENGINE_LOG(0) << "RGB2Gray does not have RGB data as input"
                  << "\n";
    return kNotRGB;
  }
  ScanPar::ColorsPerPixel(m_ImParsOutput) = 1;
  ScanPar::BytesPerLine(m_ImParsOutput) /= 3;
  return 0;
}

bool CCalcRGB2Gray::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  RunVariant(line, repeat);
  return false;
}

bool CCalcRGB2Gray::ProcessNormal_8(const unsigned char* line, bool) {
  if (m_pBufOut != nullptr) Convert_8(line, m_pBufOut->pData, ScanPar::ActualPixelsPerLine(m_ImParsInput));
  return false;
}

bool CCalcRGB2Gray::ProcessNormal_16(const unsigned char* line, bool) {
  if (m_pBufOut != nullptr) {
    Convert_16(reinterpret_cast<const std::uint16_t*>(line), reinterpret_cast<std::uint16_t*>(m_pBufOut->pData),
               ScanPar::ActualPixelsPerLine(m_ImParsInput));
  }
  return false;
}

bool CCalcRGB2Gray::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcRGB2Gray::ProcessSSE2_8 is not yet implemented");
}

bool CCalcRGB2Gray::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcRGB2Gray::ProcessSSE2_16 is not yet implemented");
}
