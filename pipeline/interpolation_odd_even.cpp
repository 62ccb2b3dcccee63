/*
 * Mixes a gray 16-bit line with the line before it, using separate weights for odd and even
 * pixels. Process takes the sub-mode from the buffer, lets ChangeInterpolationNumbers refresh the
 * weights and runs the common step, which leads through the selected variant to Blend. Blend keeps
 * the last two lines in alternating stores picked by m_LineCounter, so the counter may advance
 * only after the line is done. Notify turns the scanner's filter parameters into default factors,
 * and GetFactors derives the four weights from them; set-up runs it again before the first line.
 */
#include "pipeline/interpolation_odd_even.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace {

// Rounded to the nearest integer, halves away from zero.
int Rounded(double x) { return RoundDouble(x); }

// The range test comes first, so a byte past the table is not read and its pixel counts as even.
// Pixel 10 is tested in byte 1, bit 2.
bool OddBit(const unsigned char* odd, int oddBytes, int pixel) {
  const int byte = pixel / 8;
  return byte < oddBytes && ((odd[byte] >> (pixel % 8)) & 1) != 0;
}

// Pixels [from, to) in signed 32-bit arithmetic: the sum wraps as a 32-bit value would,
// is shifted arithmetically and keeps its low 16 bits.
void BlendPixels(const unsigned short* cur, const unsigned short* prev, unsigned short* out, int from, int to,
                 const unsigned char* odd, int oddBytes, int oddW, int oddOther, int evenW, int evenOther) {
  for (int i = from; i < to; ++i) {
    const bool isOdd = OddBit(odd, oddBytes, i);
    // Unsigned weights make the products and the sum wrap modulo 2^32, where signed overflow would
    // be undefined. With weights 8 and 24, samples 3200 and 0 give 25600, and the shift by 5 makes
    // 800.
    const auto w = static_cast<std::uint32_t>(isOdd ? oddW : evenW);
    const auto o = static_cast<std::uint32_t>(isOdd ? oddOther : evenOther);
    const auto sum = static_cast<std::int32_t>(cur[i] * w + prev[i] * o);
    out[i] = static_cast<unsigned short>(sum >> 5);
  }
}

}  // namespace

void qx::pipeline::OddEvenBlendNormal(const unsigned short* cur, const unsigned short* prev, unsigned short* out,
                                      int n, const unsigned char* odd, int oddBytes, int oddW, int oddOther,
                                      int evenW, int evenOther) {
  BlendPixels(cur, prev, out, 0, n, odd, oddBytes, oddW, oddOther, evenW, evenOther);
}

void qx::pipeline::OddEvenBlendSse2(const unsigned short* cur, const unsigned short* prev, unsigned short* out,
                                    int n, const unsigned char* odd, int oddBytes, int oddW, int oddOther,
                                    int evenW, int evenOther) {
  // madd multiplies signed 16-bit lanes, so the weights have to fit a short.
  const short ow = IntToInt16(oddW), oo = IntToInt16(oddOther);
  const short ew = IntToInt16(evenW), eo = IntToInt16(evenOther);
  // Weight pairs (current, previous) for madd, per lane: odd or even.
  const __m128i oddPair = _mm_set_epi16(oo, ow, oo, ow, oo, ow, oo, ow);
  const __m128i evenPair = _mm_set_epi16(eo, ew, eo, ew, eo, ew, eo, ew);
  // b outlives the loop as the start of the plain tail. 16 pixels give one block and a tail of 8;
  // 8 pixels give no block.
  int b = 0;
  // A block is taken only when at least one pixel follows it.
  for (; b + 8 < n; b += 8) {
    const int byte = b / 8;  // blocks start on multiples of 8: one table byte per block
    const unsigned bits = byte < oddBytes ? odd[byte] : 0u;
    // Halving brings 65535 down to 32767; without it madd would read samples from 32768 up as
    // negative. The lost low bits are one reason the result can fall below the plain one.
    const __m128i c = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + b)), 1);
    const __m128i p = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + b)), 1);
    // Lane masks of the odd pixels, as 32-bit lanes (one per pixel) for the two halves.
    const __m128i lo = _mm_set_epi32((bits & 8u) ? -1 : 0, (bits & 4u) ? -1 : 0, (bits & 2u) ? -1 : 0,
                                     (bits & 1u) ? -1 : 0);
    const __m128i hi = _mm_set_epi32((bits & 128u) ? -1 : 0, (bits & 64u) ? -1 : 0, (bits & 32u) ? -1 : 0,
                                     (bits & 16u) ? -1 : 0);
    // A 32-bit mask lane covers one weight pair, so both weights of a pixel are chosen together.
    const __m128i wlo = _mm_or_si128(_mm_and_si128(lo, oddPair), _mm_andnot_si128(lo, evenPair));
    const __m128i whi = _mm_or_si128(_mm_and_si128(hi, oddPair), _mm_andnot_si128(hi, evenPair));
    // Interleaving puts cur and prev of a pixel side by side, and madd yields their weighted sum
    // in one 32-bit lane.
    const __m128i sumLo = _mm_srli_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(c, p), wlo), 5);
    const __m128i sumHi = _mm_srli_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(c, p), whi), 5);
    // The pack saturates at 32767 and restores the pixel order. Doubling then undoes the halving,
    // so full scale comes out as 65534.
    const __m128i packed = _mm_slli_epi16(_mm_packs_epi32(sumLo, sumHi), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b), packed);
  }
  // The remaining pixels are odd or even by their own place in the line.
  BlendPixels(cur, prev, out, b, n, odd, oddBytes, oddW, oddOther, evenW, evenOther);
}

// The overrides are read once, so a later change of the ini file does not reach an existing stage;
// -1 stands for not given. With no filter parameters yet, GetFactors yields 16 for both weights
// unless an override is set.
CCalcInterpolationOddEven::CCalcInterpolationOddEven() {
  m_Type = eIPOE;
  m_LineCounter = 0;
  m_OddIP = ReadCorvaneIniFile("EXTRAS", "ODD_IP", -1);
  m_EvenIP = ReadCorvaneIniFile("EXTRAS", "EVEN_IP", -1);
  GetFactors();
}

// Input and output must share a precision, because the blend writes samples of the width it reads.
void CCalcInterpolationOddEven::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) {
    RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcInterpolationOddEven");
  }
  SelectVariant(kStandardVariants);
}

void CCalcInterpolationOddEven::IndividualInit(bool reinit) {
  IndividualReinit();
  if (reinit) return;
  // Computed in 64 bits so that the range test sees the true size before it is narrowed to int.
  const long long size = 6LL * m_pScannerData->GetTotalNrPhysicalPixels();
  if (size < 0 || size > 0x7fffffffLL) RAISE_ENGINE_ERROR("Line block size out of range");
  m_LineBufferSize = static_cast<int>(size);
  for (auto& line : m_pLines) {
    if (line.empty()) line.assign(static_cast<std::size_t>(m_LineBufferSize), 0);
  }
  Notify(eMode);
}

// Fractions become 32nds, 0.25 giving 8, and a factor of 0 or less leaves the earlier default
// standing. The weights in use do not move until GetFactors runs again.
void CCalcInterpolationOddEven::Notify(eNotification what) {
  if (what != eMode || m_pScannerData == nullptr) return;
  tFilterPars pars{};
  m_pScannerData->GetFilterPars(&pars);
  m_OddEvenInterpolationMethod = pars.iOddEvenInterpolationMethod;
  if (pars.dDefaultEvenInterpolationFactor > 0) m_DefaultEvenInterpolationFactor = 32 * pars.dDefaultEvenInterpolationFactor;
  if (pars.dDefaultOddInterpolationFactor > 0) m_DefaultOddInterpolationFactor = 32 * pars.dDefaultOddInterpolationFactor;
  ENGINE_LOG(2) << "m_OddEvenInterpolationMethod : " << m_OddEvenInterpolationMethod << "\n";
  ENGINE_LOG(2) << "m_DefaultEvenInterpolationFactor : " << m_DefaultEvenInterpolationFactor << "\n";
  ENGINE_LOG(2) << "m_DefaultOddInterpolationFactor : " << m_DefaultOddInterpolationFactor << "\n";
}

// A weight and its one-minus partner add up to 32, so equal samples pass the plain blend
// unchanged.
void CCalcInterpolationOddEven::GetFactors() {
  const int u = m_UsedExposuresPerLine;
  const double fO = m_DefaultOddInterpolationFactor;
  const double fE = m_DefaultEvenInterpolationFactor;
  ENGINE_LOG(2) << "---- GetFactors (IPOE), m_UsedExposuresPerLine: " << u << "\n";
  int odd = m_OddIP >= 0 ? m_OddIP : Rounded(fO);
  int even = 16;
  if (m_OddEvenInterpolationMethod != 0) {
    // Sub-modes below 1 count as 1, which also avoids a division by 0. The previous line's share
    // shrinks as n grows: fO 16 at sub-mode 4 gives 32 - 16 / 4 = 28.
    const int n = u >= 1 ? u : 1;
    odd = m_OddIP >= 0 ? m_OddIP : Rounded(32 - (32 - fO) / n);
    even = m_EvenIP >= 0 ? m_EvenIP : Rounded(32 - (32 - fE) / n);
  } else if (u == -1) {
    even = m_EvenIP >= 0 ? m_EvenIP : Rounded(fE);
  } else if (u != 0) {
    // Sub-mode u: the even weight moves from fE toward 16 as the exposures grow. A
    // sub-mode beyond the exponent range of a double gives the limit, 16 - fE + fE.
    const double part = u - 1 < 1024 ? 1.0 - 1.0 / std::ldexp(1.0, u - 1) : 1.0;
    // The cast truncates, so the added 0.5 rounds. With fE 8, sub-mode 2 has part 0.5 and gives
    // 12, sub-mode 3 has part 0.75 and gives 14.
    even = static_cast<int>(part * (16 - fE) + fE + 0.5);
  }
  m_OddWeightingFactor = odd;
  m_OddOneMinusWeightingFactor = 32 - odd;
  m_EvenWeightingFactor = even;
  m_EvenOneMinusWeightingFactor = 32 - even;
  ENGINE_LOG(2) << "m_OddWeightingFactor         : " << m_OddWeightingFactor << "\n";
  ENGINE_LOG(2) << "m_OddOneMinusWeightingFactor : " << m_OddOneMinusWeightingFactor << "\n";
  ENGINE_LOG(2) << "m_EvenWeightingFactor        : " << m_EvenWeightingFactor << "\n";
  ENGINE_LOG(2) << "m_EvenOneMinusWeightingFactor: " << m_EvenOneMinusWeightingFactor << "\n";
}

// Buffers with sub-mode 0 or -1 keep the weights of the last set-up or of the last positive
// sub-mode.
void CCalcInterpolationOddEven::ChangeInterpolationNumbers() {
  if (m_UsedExposuresPerLine > 0) GetFactors();
}

int CCalcInterpolationOddEven::IndividualSetupForScan(CLineMask*) {
  if (ScanPar::ColorsPerPixel(m_ImParsInput) != 1) RAISE_ENGINE_ERROR("InterpolationOddEven not for rgb images");
  // The line is copied into the stage's own stores, sized for the scanner's widest line.
  if (ScanPar::BytesPerLine(m_ImParsInput) > m_LineBufferSize) {
    ENGINE_LOG(0) << "CCalcInterpolationOddEven: bytesPerLine " << ScanPar::BytesPerLine(m_ImParsInput)
                  << " above the line store of " << m_LineBufferSize << "\n";
    RAISE_ENGINE_ERROR("Line too long for CCalcInterpolationOddEven");
  }
  m_LineCounter = 0;
  if (ScanPar::Height(m_ImParsOutput) > 0) ScanPar::Height(m_ImParsOutput) -= 1;
  // Cleared before GetFactors, so a new scan does not start with the sub-mode of the previous
  // scan's last buffer.
  m_UsedExposuresPerLine = -1;
  GetFactors();
  return 0;
}

// Restarts the line count and the weights; it does not lower the output height a second time.
int CCalcInterpolationOddEven::IndividualQuickSetupForScan() {
  m_LineCounter = 0;
  m_UsedExposuresPerLine = -1;
  GetFactors();
  return 0;
}

void CCalcInterpolationOddEven::Process(const tBuffer* in) {
  try {
    const tBuffer& b = in != nullptr ? *in : m_Buffer;
    m_UsedExposuresPerLine = b.UsedExposuresPerLine;
    ChangeInterpolationNumbers();
    GuardedProcess(in, m_LineCounter >= 1 || b.bLastBuffer);
    // Counted after the step, since Blend picks its store from the number of lines already taken.
    // A failed line is not counted.
    ++m_LineCounter;
  } catch (...) {
    ENGINE_LOG(0) << " Caught ERROR in CCalcInterpolationOddEven::Process" << "\n";
    RAISE_ENGINE_ERROR("Caught ERROR in CCalcInterpolationOddEven::Process");
  }
}

bool CCalcInterpolationOddEven::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

bool CCalcInterpolationOddEven::ProcessNormal_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcInterpolationOddEven::ProcessNormal_8 is not yet implemented");
}

bool CCalcInterpolationOddEven::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcInterpolationOddEven::ProcessSSE2_8 is not yet implemented");
}

bool CCalcInterpolationOddEven::Blend(const unsigned char* line, tBlend blend) {
  const int bytes = ScanPar::BytesPerLine(m_ImParsInput);
  const auto at = static_cast<std::size_t>(m_LineCounter % 2);
  std::memcpy(m_pLines[at].data(), line, static_cast<std::size_t>(bytes));
  // The scan's first line is only kept.
  if (m_pBufOut == nullptr) return false;
  const auto* cur = reinterpret_cast<const unsigned short*>(m_pLines[at].data());
  const auto* prev = reinterpret_cast<const unsigned short*>(m_pLines[1 - at].data());
  blend(cur, prev, reinterpret_cast<unsigned short*>(m_pBufOut->pData), ScanPar::ActualPixelsPerLine(m_ImParsInput),
        m_OddEvenPixels.data(), m_OddEvenPixelsSize, m_OddWeightingFactor, m_OddOneMinusWeightingFactor,
        m_EvenWeightingFactor, m_EvenOneMinusWeightingFactor);
  return false;
}

bool CCalcInterpolationOddEven::ProcessNormal_16(const unsigned char* line, bool) {
  return Blend(line, &qx::pipeline::OddEvenBlendNormal);
}

bool CCalcInterpolationOddEven::ProcessSSE2_16(const unsigned char* line, bool) {
  return Blend(line, &qx::pipeline::OddEvenBlendSse2);
}
