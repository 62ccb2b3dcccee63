/*
 * Corrects the samples of a scan line with a calibrated offset and gain per sample: (sample -
 * offset) × gain, with the gain in units of 1/4096. Set-up copies the calibration bytes of the
 * pixels in use, camera after camera, into four packed tables, so that line, tables and output
 * share one running sample index. The 16-bit variant then works in SSE2 groups of eight and
 * finishes the line in double arithmetic; the 8-bit variant goes sample by sample. IndividualInit
 * sizes the tables, IndividualSetupForScan fills them and clears the braille factor, and
 * SetCalcPars has to follow to give that factor a value.
 */
#include "pipeline/pixel_gain_offset.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace qx::pipeline {

namespace {

// Group results above this come out as 65280 (255 × 256) after the final doubling.
constexpr int kGroupCeiling = 32640;
constexpr double kUnitGainInverse = 0.000244140625;  // 1 / 4096
// Equals kGroupCeiling doubled, so the integer and the double calculation stop at the same value.
constexpr double kMaxSample16 = 65280.0;

// High byte 16 and low byte 0 give 4096, which is a gain of 1.0.
inline int Gain(const tPixelGainOffsetTables& t, int i) { return t.gainHigh[i] * 256 + t.gainLow[i]; }
inline int Offset(const tPixelGainOffsetTables& t, int i) { return t.offsetHigh[i] * 256 + t.offsetLow[i]; }

// `i` counts samples, not bytes. The copy avoids a 16-bit read at an address that may not be
// aligned for it.
inline std::uint16_t Sample16(const unsigned char* line, int i) {
  std::uint16_t v;
  std::memcpy(&v, line + 2 * static_cast<std::ptrdiff_t>(i), sizeof v);
  return v;
}

}  // namespace

// Gives the same values as the SSE2 form below, one sample at a time. Example for 8-bit input with
// shift 2, sample 100, offsetHigh 8 and gain 4096: x = 400, d = 392, the product 1605632 >> 7 is
// 12544, and doubled that is 25088 = 98 × 256, so an 8-bit sample comes out on the 16-bit scale.
void PixelGainOffsetGroupsScalar(const unsigned char* line, bool input16Bit, std::uint16_t* out, int first,
                                 int groups, const tPixelGainOffsetTables& t) {
  const int s = t.shift;
  // Both cases leave half the final result: 12 undoes the gain's 4096 on a halved sample, and s +
  // 5 also takes out the sample's own shift while leaving the factor 128 of half the 16-bit scale.
  const int k = input16Bit ? 12 : s + 5;
  for (int i = first; i < first + groups * 8; ++i) {
    int x;
    int off;
    if (input16Bit) {
      // Halved so that a full 16-bit sample, at most 32767 afterwards, fits the signed factor of
      // the multiplication. The offset is halved with it by the extra 1 in its shift, and the
      // doubling at the end restores the scale, so group results are even numbers.
      x = Sample16(line, i) >> 1;
      off = Offset(t, i) >> (s + 1);
    } else {
      x = (line[i] << s) & 0xFFFF;
      off = t.offsetHigh[i];
    }
    const int d = x > off ? x - off : 0;  // unsigned saturating
    const auto g = static_cast<std::uint16_t>(Gain(t, i) << t.braille);
    // Signed 16-bit factors, because _mm_mulhi_epi16 in the SSE2 form reads them that way; other
    // types here would make the two forms differ.
    const std::int32_t product = static_cast<std::int16_t>(d) * static_cast<std::int16_t>(g);
    auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(product) >> k);
    if (v > kGroupCeiling) v = kGroupCeiling;
    out[i] = static_cast<std::uint16_t>(v << 1);
  }
}

// Handles eight samples per turn, with `first` and `groups` counted as in the scalar form. Line,
// tables and output are read and written for exactly those eight, so nothing beyond the last group
// is touched; zero groups do nothing.
void PixelGainOffsetGroupsSse2(const unsigned char* line, bool input16Bit, std::uint16_t* out, int first,
                               int groups, const tPixelGainOffsetTables& t) {
  const int s = t.shift;
  const __m128i zero = _mm_setzero_si128();
  const __m128i ceiling = _mm_set1_epi32(kGroupCeiling);
  const __m128i shiftK = _mm_cvtsi32_si128(input16Bit ? 12 : s + 5);
  const __m128i shiftOffset = _mm_cvtsi32_si128(s + 1);
  const __m128i shiftSample = _mm_cvtsi32_si128(s);
  const __m128i shiftBraille = _mm_cvtsi32_si128(t.braille);
  for (int i = first; i < first + groups * 8; i += 8) {
    // Loads eight table bytes and widens them to 16 bits, so that a high byte can be moved up by 8
    // and joined with its low byte.
    auto bytes8 = [i](const std::uint8_t* table) {
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + i)), _mm_setzero_si128());
    };
    const __m128i gain = _mm_sll_epi16(_mm_or_si128(_mm_slli_epi16(bytes8(t.gainHigh), 8), bytes8(t.gainLow)),
                                       shiftBraille);
    __m128i x;
    __m128i off;
    if (input16Bit) {
      x = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 2 * static_cast<std::ptrdiff_t>(i))),
                         1);
      off = _mm_srl_epi16(_mm_or_si128(_mm_slli_epi16(bytes8(t.offsetHigh), 8), bytes8(t.offsetLow)), shiftOffset);
    } else {
      x = _mm_sll_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + i)), zero),
                        shiftSample);
      off = bytes8(t.offsetHigh);
    }
    const __m128i d = _mm_subs_epu16(x, off);
    // SSE2 gives the low and high halves of the 16-bit products separately; interleaving them
    // rebuilds the 32-bit products, samples 0 to 3 in p0 and 4 to 7 in p1.
    const __m128i lo = _mm_mullo_epi16(d, gain);
    const __m128i hi = _mm_mulhi_epi16(d, gain);
    __m128i p0 = _mm_srl_epi32(_mm_unpacklo_epi16(lo, hi), shiftK);
    __m128i p1 = _mm_srl_epi32(_mm_unpackhi_epi16(lo, hi), shiftK);
    // min(p, ceiling) on signed 32-bit lanes (SSE2 has no 32-bit min).
    const __m128i over0 = _mm_cmpgt_epi32(p0, ceiling);
    const __m128i over1 = _mm_cmpgt_epi32(p1, ceiling);
    p0 = _mm_or_si128(_mm_and_si128(over0, ceiling), _mm_andnot_si128(over0, p0));
    p1 = _mm_or_si128(_mm_and_si128(over1, ceiling), _mm_andnot_si128(over1, p1));
    // The ceiling of 32640 lies below 32767, so the signed pack changes no value, and the doubling
    // still fits an unsigned 16-bit lane.
    const __m128i v = _mm_slli_epi16(_mm_packs_epi32(p0, p1), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
}

// Keeps the fractions that the groups drop, and rounds. With gain 4096 and no offset, a 16-bit
// sample of 1001 stays 1001 here, while a group gives (1001 >> 1) × 2 = 1000. The two are
// therefore not interchangeable bit for bit.
void PixelGainOffsetSamplesDouble(const unsigned char* line, bool input16Bit, std::uint16_t* out, int first,
                                  int end, const tPixelGainOffsetTables& t) {
  const double factor = std::ldexp(1.0, t.shift);
  const double divisor = 256.0 / factor;
  const double braille = std::ldexp(1.0, t.braille);
  for (int i = first; i < end; ++i) {
    // The 16-bit offset divided by 2^shift: with shift 2, high byte 1 and low byte 0 give 1 × 64 +
    // 0 = 64. The low byte counts for 8-bit input too, unlike in the groups.
    const double off = t.offsetHigh[i] * divisor + t.offsetLow[i] / factor;
    const double g = (t.gainHigh[i] * 256.0 + t.gainLow[i]) * braille;
    const double x = input16Bit ? static_cast<double>(Sample16(line, i)) : line[i] * 256.0;
    const double y = g * (x - off) * kUnitGainInverse + 0.5;
    // The limits are tested before the conversion, since converting a double outside the target's
    // range is undefined. The 0.5 added above turns the truncation into rounding.
    out[i] = y > kMaxSample16 ? static_cast<std::uint16_t>(65280) : y < 0.0 ? 0 : static_cast<std::uint16_t>(y);
  }
}

}  // namespace qx::pipeline

using qx::pipeline::tPixelGainOffsetTables;

CCalcPixelGainOffset::CCalcPixelGainOffset(CSharedMemory*) { m_Type = ePGO; }

// Null leaves the factor as it is. The factor is a power-of-two exponent on the gain, so 1 doubles
// it; Tables hands it on with each line, so a change applies from the next line.
void CCalcPixelGainOffset::SetCalcPars(tCalcPars* pars) {
  if (pars == nullptr) return;
  m_iGainBrailleFactor = pars->BrailleGainFactor;
  ENGINE_LOG(2) << "m_iGainBrailleFactor: " << m_iGainBrailleFactor << "\n";
}

void CCalcPixelGainOffset::IndividualReinit() {
  if ((m_b16BitInput || m_b16BitCalc) && !m_b16BitOutput)
    RAISE_ENGINE_ERROR("No downgrade 16/8 Bit done by CCalcPixelGainOffset");
  SelectVariant(kStandardVariants);
}

// A re-init only repeats the format check and the choice of variant; camera ranges, shift and the
// tables filled by the last set-up stay. A full init zeroes the tables, so a set-up for scan must
// follow before lines are corrected.
void CCalcPixelGainOffset::IndividualInit(bool reinit) {
  IndividualReinit();
  if (reinit) return;
  m_NrCameras = m_pScannerData->GetNrCam();
  const auto cams = static_cast<std::size_t>(m_NrCameras > 0 ? m_NrCameras : 0);
  m_pNrPixels.assign(cams, 0);
  m_pStartIdx.assign(cams, 0);
  m_pEndIdx.assign(cams, 0);
  m_PixelShiftOffset = m_pScannerData->GetPixelShiftOffset();
  // A shift beyond a 16-bit sample's bits leaves no offset and no sample.
  if (m_PixelShiftOffset < 0 || m_PixelShiftOffset > 15) RAISE_ENGINE_ERROR("Unhandled pixel shift offset");
  // A shift of 3 gives a factor of 8 and a divisor of 32.
  m_PixelShiftFactor = std::ldexp(1.0, m_PixelShiftOffset);
  m_PixelShiftDivisor = 256.0 / m_PixelShiftFactor;
  // Three entries per pixel are reserved whatever the colour mode, because the mode is read only
  // at set-up for scan; a negative pixel count gives empty tables.
  const auto entries = static_cast<std::size_t>(m_pScannerData->GetMaxTotalPixels() > 0 ? m_pScannerData->GetMaxTotalPixels() : 0) * 3;
  for (auto* table : {&m_pGainHigh, &m_pGainLow, &m_pOffsetHigh, &m_pOffsetLow}) table->assign(entries, 0);
}

// Points the source arrays at one camera, replacing those of the camera before, so CopyPixel must
// run for a camera before the next call. A single-colour line takes its calibration from colour 3.
void CCalcPixelGainOffset::TakeSources(int cam, int colours) {
  int n = 0;
  // -1 marks that no colour has been counted yet. After that the smallest count wins: 500, 480 and
  // 500 give 480, so an index below it is valid in every colour.
  m_SrcCount = -1;
  for (int k = 0; k < colours; ++k) {
    const int colour = colours == 1 ? 3 : k;
    const std::uint8_t* sources[4] = {
        m_pScannerData->GetPixelGain(cam, colour, &n, true), m_pScannerData->GetPixelGain(cam, colour, &n, false),
        m_pScannerData->GetPixelOffset(cam, colour, &n, true), m_pScannerData->GetPixelOffset(cam, colour, &n, false)};
    m_pSrcGainHigh[k] = sources[0];
    m_pSrcGainLow[k] = sources[1];
    m_pSrcOffsetHigh[k] = sources[2];
    m_pSrcOffsetLow[k] = sources[3];
    // Every array of a camera holds its real pixels.
    m_SrcCount = m_SrcCount < 0 || n < m_SrcCount ? n : m_SrcCount;
  }
}

// Appends source pixel `q` of the current camera as entry `active` and counts it. The colours lie
// side by side as in the line: with three colours, pixel 5 fills entries 15 to 17. Both indexes
// are checked before anything is written.
void CCalcPixelGainOffset::CopyPixel(int q, int colours, int& active) {
  const std::size_t at = static_cast<std::size_t>(active) * colours;
  if (q < 0 || q >= m_SrcCount || at + colours > m_pGainHigh.size())
    RAISE_ENGINE_ERROR("Pixel calibration index outside the camera");
  for (int k = 0; k < colours; ++k) {
    m_pGainHigh[at + k] = m_pSrcGainHigh[k][q];
    m_pGainLow[at + k] = m_pSrcGainLow[k][q];
    m_pOffsetHigh[at + k] = m_pSrcOffsetHigh[k][q];
    m_pOffsetLow[at + k] = m_pSrcOffsetLow[k][q];
  }
  ++active;
}

// Fills the tables in the order in which the line delivers its pixels, with `active` running on
// across the cameras. Real-pixel output takes the camera's pixels by position; the other output
// types take those the mask marks as active.
int CCalcPixelGainOffset::IndividualSetupForScan(CLineMask* mask) {
  const int outputType = ScanPar::OutputType(m_ImParsInput);
  if (outputType == eTotalPixels) RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in PGO");
  const int colours = ScanPar::ColorsPerPixel(m_ImParsInput) == 3 ? 3 : 1;
  if (mask == nullptr) RAISE_ENGINE_ERROR("No line mask for CCalcPixelGainOffset");
  // The line's samples index the tables.
  if (static_cast<long long>(ScanPar::ActualPixelsPerLine(m_ImParsInput)) * colours >
      static_cast<long long>(m_pGainHigh.size())) {
    RAISE_ENGINE_ERROR("Pixel calibration index outside the camera");
  }
  int active = 0;
  auto setRange = [&](int c) {
    const auto i = static_cast<std::size_t>(c);
    m_pNrPixels[i] = m_ImParsInput.GetPixelsPerCamera(c);
    // Ranges are inclusive, in pixels rather than samples, and join without gaps, so cameras must
    // be set in rising order. Counts of 100, 0 and 50 give 0..99, the empty 100..99 and 100..149.
    m_pStartIdx[i] = c == 0 ? 0 : m_pEndIdx[i - 1] + 1;
    m_pEndIdx[i] = m_pStartIdx[i] + m_pNrPixels[i] - 1;
  };
  if (outputType == eRealPixels) {
    const int f = mask->GetNrFixAreaPixelsAfterWhitePatchLeft();
    ENGINE_LOG(2) << "PGO: GetNrFixAreaPixelsAfterWhitePatchLeft: " << f << "\n";
    for (int c = 0; c < m_NrCameras; ++c) {
      TakeSources(c, colours);
      setRange(c);
      const auto i = static_cast<std::size_t>(c);
      ENGINE_LOG(2) << "--all real pixels (abs), iCamNr: " << c << ", pNrPixels: " << m_pNrPixels[i]
                    << ", StartIdxAbs: " << m_pStartIdx[i] << ", EndIdxAbs: " << m_pEndIdx[i] << "\n";
      int e = 0;
      // `e` becomes the last pixel of the left area. With f = 10 and e = 49, pixel 49 reads entry
      // 49 and pixel 50 reads entry 60.
      if (f > 0) {
        int n = 0;
        int a = 0;
        mask->GetArea(c, eDW_L, &n, &a, &e);
      }
      // The calibration entries behind the left white patch's fixed area are skipped.
      for (int p = 0; p < m_pNrPixels[i]; ++p) CopyPixel(f > 0 && p > e ? p + f : p, colours, active);
    }
  } else {
    for (int c = 0; c < m_NrCameras; ++c) {
      TakeSources(c, colours);
      int n = 0;
      int a = 0;
      int e = 0;
      mask->GetArea(c, eIM, &n, &a, &e);
      ENGINE_LOG(2) << "  pLineMask->GetArea, iCamNr: " << c << ", NrPixels:" << n << ", IdxStart:" << a
                    << ", IdxEnd:" << e << "\n";
      for (int p = 0; p < n; ++p) {
        // The mask counts from the start of the area, the calibration from the start of the
        // camera, hence a + p. With a = 20 and mask values 1, 0, 1, entries 20 and 22 are copied
        // next to each other.
        if (mask->GetMaskValue(c, eIM, p) == 1) CopyPixel(a + p, colours, active);
      }
      setRange(c);
      const auto i = static_cast<std::size_t>(c);
      ENGINE_LOG(2) << "    pLineMask->GetAreaAbs, NrPixels: " << m_pNrPixels[i] << ", StartIdxAbs: " << m_pStartIdx[i]
                    << ", EndIdxAbs: " << m_pEndIdx[i] << "\n";
    }
  }
  ENGINE_LOG(2) << "  iActivePixel : " << active << "\n";
  ENGINE_LOG(2) << "  m_ImParsInput.actualPixelsPerLine: " << ScanPar::ActualPixelsPerLine(m_ImParsInput) << "\n";
  // A table with one pixel too many or too few would shift the calibration of all pixels behind
  // it, so a count that differs from the mask's stops the set-up.
  if (outputType != eRealPixels && active != mask->GetTotNrActivePixels(eIM)) {
    ENGINE_LOG(0) << "iActivePixel                         : " << active << "\n";
    ENGINE_LOG(0) << "pLineMask->GetTotNrActivePixels(eIM) : " << mask->GetTotNrActivePixels(eIM) << "\n";
    RAISE_ENGINE_ERROR("incorrect number of pixels in mask");
  }
  // The calculation parameters that follow the set-up set it again.
  m_iGainBrailleFactor = 0;
  return 0;
}

// The pointers lead into the member vectors and hold only until IndividualInit assigns those anew,
// so the struct is built afresh for each line.
tPixelGainOffsetTables CCalcPixelGainOffset::Tables() const {
  return {m_pGainHigh.data(), m_pGainLow.data(), m_pOffsetHigh.data(), m_pOffsetLow.data(), m_PixelShiftOffset,
          m_iGainBrailleFactor};
}

bool CCalcPixelGainOffset::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

bool CCalcPixelGainOffset::ProcessNormal_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcPixelGainOffset::ProcessNormal_16 is not valid anymore (only SSE2 code is Ok)");
}

bool CCalcPixelGainOffset::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcPixelGainOffset::ProcessSSE2_8 is not yet implemented");
}

// Treats all cameras as one run of samples, which works because their ranges join without gaps.
// Without an output buffer, cameras or samples it leaves the line alone and returns false, as it
// does after a normal run.
bool CCalcPixelGainOffset::ProcessSSE2_16(const unsigned char* line, bool) {
  if (m_pBufOut == nullptr || m_NrCameras <= 0) return false;
  const int s = ScanPar::ColorsPerPixel(m_ImParsInput) == 3 ? 3 : 1;
  const int first = m_pStartIdx[0] * s;
  const int end = (m_pEndIdx[static_cast<std::size_t>(m_NrCameras - 1)] + 1) * s;
  if (end <= first) return false;
  auto* out = reinterpret_cast<std::uint16_t*>(m_pBufOut->pData);
  const tPixelGainOffsetTables t = Tables();
  // Groups while more than eight samples remain; the rest pixel by pixel from the pixel
  // that holds the first sample left.
  const int groups = (end - first - 1) / 8;
  // One to eight samples are left for the double pass: 24 samples make 2 groups and leave 8, 25
  // make 3 and leave 1.
  qx::pipeline::PixelGainOffsetGroupsSse2(line, m_b16BitInput, out, first, groups, t);
  const int rest = first + groups * 8;
  // Must run after the groups, because it can overwrite a few of their results: with three colours
  // and rest = 16 it starts at 15, so that the whole pixel is calculated in one way.
  qx::pipeline::PixelGainOffsetSamplesDouble(line, m_b16BitInput, out, rest / s * s, end, t);
  return false;
}

// Gives 8-bit output from 8-bit input using only the high offset byte. With gain 6144 (1.5), shift
// 2, offsetHigh 8 and sample 100, the result is 1.5 × (100 - 2) = 147.
bool CCalcPixelGainOffset::ProcessNormal_8(const unsigned char* line, bool) {
  if (m_b16BitInput) RAISE_ENGINE_ERROR("Downgrade 16->8 Bit not yet implemented in CCalcPixelGainOffset");
  if (m_pBufOut == nullptr) return false;
  const int s = ScanPar::ColorsPerPixel(m_ImParsInput) == 3 ? 3 : 1;
  unsigned char* out = m_pBufOut->pData;
  // Runs on across cameras and colours and indexes line, tables and output alike; this matches the
  // ranges because the first starts at 0 and the others follow without gaps.
  int i = 0;
  for (int c = 0; c < m_NrCameras; ++c) {
    const auto cam = static_cast<std::size_t>(c);
    if (m_pNrPixels[cam] < 1) continue;
    for (int p = m_pStartIdx[cam]; p <= m_pEndIdx[cam]; ++p) {
      for (int k = 0; k < s; ++k, ++i) {
        const auto at = static_cast<std::size_t>(i);
        const double y = (m_pGainHigh[at] * 256 + m_pGainLow[at]) *
                             (line[i] - m_pOffsetHigh[at] / m_PixelShiftFactor) * 0.000244140625 +
                         0.5;
        out[i] = y > 255.0 ? 255 : y < 0.0 ? 0 : static_cast<unsigned char>(y);
      }
    }
  }
  return false;
}
