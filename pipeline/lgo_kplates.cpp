/*
 * Corrects gain and dark level of a scan line, per camera and colour, from patches measured in
 * that same line. ProcessSSE2_16 drives a line: CalculateAvgs updates running means of the plate
 * and dark levels, CalculateFactors turns them into gains, and ProcessOneCamera_SSE2_16 then
 * applies the K-plate formula or plain widening. That order matters, since the cameras read the
 * means, the gains and m_bWidenOnly as shared state. SetOddEvenPixels separately compacts the
 * odd/even table to the pixels inside the camera ranges and hands it to the next stage.
 */
#include "pipeline/lgo_kplates.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/line_mask.h"
#include "engine/scanner_data.h"
#include "engine/session_log.h"
#include "pipeline/buffer_codes.h"

namespace {

constexpr int kPatchLeft = 0;   // "KP L"
constexpr int kPatchRight = 1;  // "KP R"
constexpr int kPatchDark = 2;   // "CCD BL"
constexpr int kPedestal = 1280;         // 10 levels at 128 per level, before the final doubling
constexpr int kLaneMax = 32640;         // 255 levels at 128 per level
constexpr double kOutputMax = 65280.0;  // 255 × 256
constexpr double kOldWeight = 0.98;
constexpr double kNewWeight = 0.020000000000000018;  // the double nearest 1 − 0.98

// The value is cut, not rounded, so a caller that wants rounding adds 0.5 first: 5120.5 becomes
// 5120. The limits come before the cast, because converting a double outside the 16-bit range is
// undefined.
std::uint16_t LimitOutput(double y) {
  if (y < 0.0) return 0;
  return static_cast<std::uint16_t>(std::min(std::trunc(y), kOutputMax));
}

}  // namespace

// Keeps the gain twice: as a 16-bit factor for the vector lanes, and as a double with factorScale
// divided out for Tail. At a factorScale of 64 both have the same slope, since g / 8192 x 2 then
// equals gain / 64. Black levels are held in 64ths, the unit of the samples they are subtracted
// from.
tKPlateFormula::tKPlateFormula(const double (&darkLevel)[4], const double (&factor)[4], const short (&rounded)[4],
                               double factorScale, bool colour) {
  std::int16_t g[4];
  for (int k = 0; k < 4; ++k) {
    black[k] = RoundDoubleToInt16(64.0 * darkLevel[k]);
    gain[k] = factor[k] / factorScale;
    g[k] = rounded[k];
  }
  blackPattern.Fill(black, colour);
  gainPattern.Fill(g, colour);
}

__m128i tKPlateFormula::Group(__m128i x, int pos) const {
  // The subtraction saturates, so a sample far below black stops at -32768 instead of wrapping to
  // a bright value.
  const __m128i d = _mm_subs_epi16(x, blackPattern.Load(pos));
  const __m128i g = gainPattern.Load(pos);
  // Low and high halves of the signed products, interleaved below into full 32-bit products.
  const __m128i lo = _mm_mullo_epi16(d, g);
  const __m128i hi = _mm_mulhi_epi16(d, g);
  const __m128i pedestal = _mm_set1_epi32(kPedestal);
  // The pedestal is added before the limit at 0, so differences slightly below black stay
  // distinct. With g 16384, a difference of 640 gives 1280 + 1280, doubled to 5120.
  const __m128i t0 = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 13), pedestal);
  const __m128i t1 = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 13), pedestal);
  __m128i t = _mm_packs_epi32(t0, t1);
  // Limited before the doubling: 32640 becomes 65280, while a lane left at 32767 would give 65534
  // and a negative one a large unsigned value.
  t = _mm_min_epi16(t, _mm_set1_epi16(kLaneMax));
  t = _mm_max_epi16(t, _mm_setzero_si128());
  return _mm_slli_epi16(t, 1);
}

// One lane of Group in plain arithmetic; saturation, shift, pedestal and limits have to match it,
// or pixels would differ by the path they take. The product of two 16-bit values fits an int.
std::uint16_t tKPlateFormula::Lane(std::int16_t x, int pos, int lane) const {
  const int d = qx::pipeline::SaturateInt16(x - blackPattern.Lane(pos, lane));
  const int t = ((d * gainPattern.Lane(pos, lane)) >> 13) + kPedestal;
  return static_cast<std::uint16_t>(std::clamp(t, 0, kLaneMax) << 1);
}

std::uint16_t tKPlateFormula::Tail(double x, int colour) const {
  return LimitOutput(gain[colour] * 0.015625 * (x - black[colour]) + 2560.0 + 0.5);
}

// SSE2 has no unsigned 16-bit minimum, so for 16-bit input the excess over the limit is
// subtracted: 65535 loses 255 and becomes 65280.
__m128i tWideningFormula::Group(__m128i x, int) const {
  if (input16) {
    // Unsigned minimum with 65280.
    return _mm_sub_epi16(x, _mm_subs_epu16(x, _mm_set1_epi16(static_cast<short>(65280))));
  }
  // Limiting to 16320 first keeps the shift by 2 within 65280.
  const __m128i t = _mm_max_epi16(_mm_min_epi16(x, _mm_set1_epi16(16320)), _mm_setzero_si128());
  return _mm_slli_epi16(t, 2);
}

std::uint16_t tWideningFormula::Lane(std::int16_t x, int, int) const {
  // The sample arrives in a signed type and is cast back before the comparison; 40000 would
  // otherwise count as negative.
  if (input16) return std::min<std::uint16_t>(static_cast<std::uint16_t>(x), 65280);
  return static_cast<std::uint16_t>(std::clamp<int>(x, 0, 16320) << 2);
}

std::uint16_t tWideningFormula::Tail(double x, int) const {
  return LimitOutput(input16 ? x : x * 4.0 + 0.5);
}

CCalcLGO_KPlates::CCalcLGO_KPlates() {
  m_MaxPatchIdx = 2;
  m_NrPatches = GetMaxNrPatches();
  if (m_bLogBWPatches) OpenLocalLogFile(&m_LocalLog, "CCD_KPlates.m");
}

CCalcLGO_KPlates::~CCalcLGO_KPlates() {
  // The workers were given this stage's address, so they are removed while its members still exist
  // and before the log is closed.
  m_ParallelWorkers.clear();
  if (m_LocalLog.IsOpened()) m_LocalLog.Close();
}

eAreaType CCalcLGO_KPlates::Convert(int patch) {
  if (patch < 0 || patch > 2) RAISE_ENGINE_ERROR("Unhandled patch");
  // Patches 0 to 2 become area types 4 to 6.
  return static_cast<eAreaType>(patch + 4);
}

void CCalcLGO_KPlates::InitParallel(int nrWorkers) {
  CParallel::Setup(m_ParallelWorkers, &ThreadProcessOneCamera_SSE2_16, this, "SWS.LGO_K", nrWorkers);
}

void CCalcLGO_KPlates::ThreadProcessOneCamera_SSE2_16(void* stage, int i) {
  static_cast<CCalcLGO_KPlates*>(stage)->ProcessOneCamera_SSE2_16(i);
}

int CCalcLGO_KPlates::IndividualSetupForScan(CLineMask* mask) {
  m_bBlackErrorLogged = false;
  m_pScannerData->GetFilterPars(&m_FilterPars);
  m_bNoKplateCorrection = m_FilterPars.bNoKplateCorrection;
  ENGINE_LOG(2) << "m_bNoKplateCorrection: " << m_bNoKplateCorrection << "\n";
  return CCalcLineGainOffset::IndividualSetupForScan(mask, true);
}

int CCalcLGO_KPlates::IndividualQuickSetupForScan() {
  m_bBlackErrorLogged = false;
  const int r = CCalcLineGainOffset::IndividualQuickSetupForScan();
  if (r == 0) {
    // -1 marks a level as not measured, so the next line starts the running mean afresh instead of
    // being averaged with levels of the previous scan.
    for (auto& rec : m_pMeasValues)
      for (int k = m_FirstColor; k <= m_LastColor; ++k) rec.SlowValue[k] = -1.0;
  }
  return r;
}

// Both passes share one skip rule, so counting and writing agree. The inclusive camera ranges are
// laid end to end: cameras at 2..5 and 10..12 give 7 pixels, and pixel 10 becomes bit 4. The
// result is the pixel count rounded up to a multiple of 8, here 8.
int CCalcLGO_KPlates::DetermineLengthAndWrite(const unsigned char* table, int n, bool bWrite) {
  int j = 0;
  for (int c = 0; c < m_NrCameras; ++c) {
    const int s = m_pStartIdxAbsIM[c];
    const int e = m_pEndIdxAbsIM[c];
    if (bWrite) {
      ENGINE_LOG(2) << " SetOddEvenPixels StartIdxAbs[" << c << "] : " << s << "\n";
      ENGINE_LOG(2) << "                  EndIdxAbs  [" << c << "] : " << e << "\n";
    }
    // Skips a camera whose range is inverted or starts below 0, and one whose start and end are
    // both 0.
    if (s + e < 1 || s > e || s < 0) continue;
    if (!bWrite) {
      j += e - s + 1;
      continue;
    }
    for (int p = s; p <= e; ++p, ++j) {
      // A table shorter than the line holds no set bit for the pixels past its end.
      const bool odd = table != nullptr && p / 8 < n && ((table[p / 8] >> (p % 8)) & 1) != 0;
      if (odd) m_OddEvenPixels[static_cast<std::size_t>(j / 8)] |= static_cast<unsigned char>(1u << (j % 8));
    }
  }
  const int length = (j + 7) / 8 * 8;
  if (!bWrite) ENGINE_LOG(2) << "length : ((iContinuous + 7) / 8) * 8: " << length << "\n";
  return length;
}

int CCalcLGO_KPlates::SetOddEvenPixels(eOddEvenPixels type, unsigned char* table, int n) {
  if (m_OddEvenPixelsSize < n) {
    m_OddEvenPixels.clear();
    m_OddEvenPixelsSize = 0;
  }
  const int length = DetermineLengthAndWrite(table, n, false);
  // A kept copy too short for the compacted table is enlarged rather than overrun.
  if (m_OddEvenPixels.empty() || m_OddEvenPixelsSize < length) {
    m_OddEvenPixelsSize = length;
    m_OddEvenPixels.assign(static_cast<std::size_t>(length), 0);
  }
  // The writing pass sets bits but clears none, so bits of an earlier table have to go first.
  std::fill(m_OddEvenPixels.begin(), m_OddEvenPixels.end(), 0);
  DetermineLengthAndWrite(table, n, true);
  if (m_pSuccessor == nullptr) return 0;
  // The length passed on is that of the compacted table, which can be smaller than a kept buffer.
  return m_pSuccessor->SetOddEvenPixels(type, m_OddEvenPixels.empty() ? nullptr : m_OddEvenPixels.data(), length);
}

bool CCalcLGO_KPlates::ProcessSSE2_16(const unsigned char* line, bool) {
  StartLine(line);
  // Has to come before the check below, because it can mark the output buffer with a dark-level
  // error. Without an output buffer the means and gains are still brought up to date.
  CalculateAvgs(line);
  // A line that carries an error gets no gains; its image pixels are still written
  // (widened only), so no sample of an earlier line is left in its place.
  m_bWidenOnly = m_pBufOut != nullptr && qx::pipeline::CarriesCodes(*m_pBufOut);
  if (!m_bWidenOnly) CalculateFactors(m_pLine, dFactor, sFactor);
  ProcessAllCameras();
  return false;
}

void CCalcLGO_KPlates::CalculateAvgs(const unsigned char* line) {
  const int n = m_NrCameras;
  const tAvgPatch avg = m_pAvgPatch;
  double left[4] = {};
  double right[4] = {};
  for (int k = m_FirstColor; k <= m_LastColor; ++k) {
    // The left plate is read in the first camera, the right one in the last. The averaging call
    // counts colours from 0, hence k - m_FirstColor.
    left[k] = (this->*avg)(0, k - m_FirstColor, kPatchLeft, line, false);
    right[k] = (this->*avg)(n - 1, k - m_FirstColor, kPatchRight, line, false);
  }
  std::ostringstream errors;
  for (int p = kPatchLeft; p <= kPatchDark; ++p) {
    for (int c = 0; c < n; ++c) {
      tMeasValues& rec = m_pMeasValues[Record(c, p)];
      for (int k = m_FirstColor; k <= m_LastColor; ++k) {
        double v;
        // Both plate records of a camera get this same level. With 3 cameras, left 100 and right
        // 200, the levels are 100, 150 and 200; a single camera takes the mean, which avoids a
        // division by 0.
        if (p != kPatchDark) {
          // Camera 0 sees the left plate's level, the last camera the right one's, the
          // others a straight line between them.
          v = n < 2 ? (left[k] + right[k]) * 0.5 : ((n - (c + 1)) * left[k] + c * right[k]) / (n - 1);
        } else {
          v = (this->*avg)(c, k - m_FirstColor, kPatchDark, line, m_bIgnoreSomeBlackPixels);
          // A level over the limit still enters the running mean. The mark on the output buffer is
          // what makes this line widen only.
          if (v > kMaxDarkLevel) {
            errors << "Error in black reference value : " << v << " on Camera " << static_cast<char>('A' + c)
                   << " Color " << k << "\n";
            if (m_pBufOut != nullptr) qx::pipeline::MarkBufferError(*m_pBufOut, qx::pipeline::kAscKPlateDarkLevel);
          }
        }
        // The first measurement is taken whole; after that a line moves the mean by 2 percent of
        // the difference: 100 followed by 150 gives 101.
        rec.SlowValue[k] = rec.SlowValue[k] == -1.0 ? v : rec.SlowValue[k] * kOldWeight + v * kNewWeight;
      }
    }
  }
  if (m_LocalLog.IsOpened()) {
    auto values = [&](const double* v) {
      for (int k = m_FirstColor; k <= m_LastColor; ++k) {
        if (k != m_FirstColor) m_LocalLog << ", ";
        m_LocalLog << v[k];
      }
      m_LocalLog << "];  \n";
    };
    const int l = m_LineCounter + 1;
    m_LocalLog << "avgKPL(" << l << ",:) = [";
    values(left);
    m_LocalLog << "avgKPR(" << l << ",:) = [";
    values(right);
    for (int c = 0; c < n; ++c) {
      m_LocalLog << "CCDBlack(" << l << "," << (c + 1) << ",:) = [";
      values(m_pMeasValues[Record(c, kPatchDark)].SlowValue);
    }
    m_LocalLog << "avgKP(" << l << ",:) = [";
    values(m_pMeasValues[Record(0, kPatchLeft)].SlowValue);
  }
  const std::string text = errors.str();
  // The report goes out once per scan, while the buffers of later lines over the limit are still
  // marked.
  if (!text.empty() && !m_bBlackErrorLogged) {
    std::string copy = text;
    CLog::LogToOrmErrors(copy.data());
    m_bBlackErrorLogged = true;
    ENGINE_LOG(0) << text;
  }
}

void CCalcLGO_KPlates::CalculateFactors(const unsigned char*, double (*dF)[2][4], short (*sF)[2][4]) {
  const int n = m_NrCameras;
  for (int c = 0; c < n; ++c) {
    for (int k = m_FirstColor; k <= m_LastColor; ++k) {
      // The neutral gain, kept as it is when the K-plate correction is switched off.
      double f = 256.0 * m_FactorScale;
      if (!m_bNoKplateCorrection) {
        // Each camera's own K-plate level, interpolated between the plates by its
        // position: the span from its dark level to the white it sees.
        const double white = m_pMeasValues[Record(c, kPatchLeft)].SlowValue[k];
        const double dark = m_pMeasValues[Record(c, kPatchDark)].SlowValue[k];
        // The span the reference values expect: the mean of the left plate at the first camera and
        // the right plate at the last, less this camera's dark reference.
        const double reference =
            (m_pDummyPatchRef[Record(n - 1, kPatchRight)][k] + m_pDummyPatchRef[Record(0, kPatchLeft)][k]) * 0.5 -
            m_pDummyPatchRef[Record(c, kPatchDark)][k];
        f = Factor(reference, white - dark);
        if (white - dark == 0.0) {
          LogZeroDifference(c,
                            "(m_pMeasValues[" + std::to_string(c) + "][eWhiteRight].SlowValue[" + std::to_string(k) +
                                "] == 0)",
                            ("Assume dFactor[" + std::to_string(c) + "] = 256.0").c_str());
        }
      }
      // Index 1 is the slot ProcessOneCamera_SSE2_16 reads; the double feeds Tail and the rounded
      // short the vector lanes.
      dF[c][1][k] = f;
      sF[c][1][k] = RoundDoubleToInt16(f);
    }
  }
  if (m_LocalLog.IsOpened()) {
    m_LocalLog << "FactorR(" << (m_LineCounter + 1) << ",:) = [";
    for (int k = m_FirstColor; k <= m_LastColor; ++k) {
      if (k != m_FirstColor) m_LocalLog << ", ";
      m_LocalLog << dF[0][1][k];
    }
    m_LocalLog << "];  \n";
  }
}

void CCalcLGO_KPlates::ProcessOneCamera_SSE2_16(int cam) {
  // A line marked with an error has no fresh gains, so it must not reach the K-plate formula;
  // widening uses neither dark levels nor gains.
  if (m_bNoKplateCorrection || m_bWidenOnly) {
    tWideningFormula f;
    f.input16 = m_b16BitInput;
    RunCamera(cam, f);
    return;
  }
  const bool colour = m_ImParsInput.m_iNrColors == 3;
  RunCamera(cam, tKPlateFormula(m_pMeasValues[Record(cam, kPatchDark)].SlowValue, dFactor[cam][1], sFactor[cam][1],
                                m_FactorScale, colour));
}
