/*
 * Delays each colour of a camera's line by its own, possibly fractional, number of lines, so that
 * the three colours of an output line come from matching moments of the transport. Each camera
 * owns a ring of past input lines; set-up turns the scanner's delays into a whole line count and a
 * pair of blend weights per colour. For every input line, a variant stores the line in each ring,
 * blends two neighbouring stored lines per colour if there is an output buffer, and then moves all
 * rings on by one. Initialisation must allocate the rings before set-up can size them, and set-up
 * must run before the first line. During a line the cameras share only the input pointer and the
 * output buffer, so in 16-bit mode they can run on workers.
 */
#include "pipeline/line_delay.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace {

// Ring lines kept beyond a camera's largest colour delay.
constexpr int kExtraRingLines = 5;

// trunc(ceil(a / b)) of the resolutions, as doubles.
int CeilRatio(int a, int b) { return static_cast<int>(std::ceil(static_cast<double>(a) / b)); }

}  // namespace

// Blends line a (newer) and b (older) after halving both to 7 bits, then doubles the result, so
// every output is even. The weights must add up to 32 for the shift by 5 to keep the level. With a
// = 200, b = 101, w = 24, v = 8: (100 × 24 + 50 × 8) >> 5 = 87, output 174, where the unhalved
// blend gives 175. Sample 0 must belong to colour 0, since the colour is taken from the index.
void qx::pipeline::LineDelayHalvedScalar(const unsigned char* const a[3], const unsigned char* const b[3],
                                         unsigned char* out, int n, const int w[3], const int v[3]) {
  for (int s = 0; s < n; ++s) {
    const int c = s % 3;
    out[s] = static_cast<unsigned char>((((a[c][s] >> 1) * w[c] + (b[c][s] >> 1) * v[c]) >> 5) << 1);
  }
}

// Must give the same bytes as LineDelayHalvedScalar, which finishes the samples after the last
// full block of 48.
void qx::pipeline::LineDelayHalvedSse2(const unsigned char* const a[3], const unsigned char* const b[3],
                                       unsigned char* out, int n, const int w[3], const int v[3]) {
  // 48 samples (16 pixels) at a time: three vectors whose lanes run through the colours
  // with period 3. Each lane takes its colour's lines and weights.
  alignas(16) unsigned char mask[3][3][16];  // [vector][colour][lane]
  alignas(16) short wl[3][16], vl[3][16];     // [vector][lane]
  // The tables are built once per call and fit every block, because 48 is a multiple of 3: vector
  // 0 starts with colour 0, vector 1 with colour 1 (16 % 3), vector 2 with colour 2 (32 % 3).
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 16; ++i) {
      const int c = (16 * j + i) % 3;
      for (int k = 0; k < 3; ++k) mask[j][k][i] = k == c ? 0xFF : 0;
      wl[j][i] = static_cast<short>(w[c]);
      vl[j][i] = static_cast<short>(v[c]);
    }
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i low7 = _mm_set1_epi8(0x7F);
  int s = 0;
  for (; s + 48 <= n; s += 48) {
    for (int j = 0; j < 3; ++j) {
      const int at = s + 16 * j;
      __m128i av = zero, bv = zero;
      // Each colour may come from a different ring line, so all three are loaded at the same
      // offset and the masks keep only the lanes of their own colour. Ring lines have no
      // guaranteed 16-byte alignment, hence the unaligned loads.
      for (int c = 0; c < 3; ++c) {
        const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mask[j][c]));
        av = _mm_or_si128(av, _mm_and_si128(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a[c] + at))));
        bv = _mm_or_si128(bv, _mm_and_si128(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b[c] + at))));
      }
      // Halve each byte: a 16-bit shift then the top bit of every byte cleared.
      av = _mm_and_si128(_mm_srli_epi16(av, 1), low7);
      bv = _mm_and_si128(_mm_srli_epi16(bv, 1), low7);
      const __m128i wlo = _mm_load_si128(reinterpret_cast<const __m128i*>(wl[j]));
      const __m128i whi = _mm_load_si128(reinterpret_cast<const __m128i*>(wl[j] + 8));
      const __m128i vlo = _mm_load_si128(reinterpret_cast<const __m128i*>(vl[j]));
      const __m128i vhi = _mm_load_si128(reinterpret_cast<const __m128i*>(vl[j] + 8));
      const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(av, zero), wlo),
                                       _mm_mullo_epi16(_mm_unpacklo_epi8(bv, zero), vlo));
      const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(av, zero), whi),
                                       _mm_mullo_epi16(_mm_unpackhi_epi8(bv, zero), vhi));
      // With weights adding up to 32 a lane is at most 127 after the shift and 254 after doubling,
      // so the pack never saturates.
      const __m128i r = _mm_packus_epi16(_mm_slli_epi16(_mm_srli_epi16(lo, 5), 1), _mm_slli_epi16(_mm_srli_epi16(hi, 5), 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), r);
    }
  }
  // The rest (fewer than 16 pixels), sample by sample.
  const unsigned char* const at[3] = {a[0] + s, a[1] + s, a[2] + s};
  // s is a multiple of 48 here, so the remainder again starts at colour 0, as the scalar version
  // needs.
  const unsigned char* const bt[3] = {b[0] + s, b[1] + s, b[2] + s};
  LineDelayHalvedScalar(at, bt, out + s, n - s, w, v);
}

CCalcLineDelay::CCalcLineDelay() {
  m_Type = eLD;
  // The workers are used only when the setting is exactly 1; without it the cameras run one after
  // the other.
  m_bParallel = ReadCorvaneIniFile("PARALLEL", "PARALLEL_LD", 0) == 1;
  LogParallel();
}

CCalcLineDelay::~CCalcLineDelay() {
  // The workers read this stage: they end before its records go.
  m_ParallelWorkers.clear();
  DeleteAll();
}

void CCalcLineDelay::DeleteAll() {
  m_pLineDelayData.clear();
  m_pInputLine = nullptr;
}

void CCalcLineDelay::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcLineDelay");
  SelectVariant(kNormal16Variants);
}

// A reinit only checks the bit depths and selects the variant again; rings, delays and workers
// stay as they are. On a full init the order matters: the camera count sizes both rings and
// workers, and the mode notification fills in delays only for records that already exist.
void CCalcLineDelay::IndividualInit(bool reinit) {
  IndividualReinit();
  if (reinit) return;
  m_NrCameras = m_pScannerData->GetNrCam();
  if (m_pLineDelayData.empty()) Allocate();
  if (m_bParallel) InitParallel(m_NrCameras);
  Notify(eMode);
}

void CCalcLineDelay::InitParallel(int nrWorkers) {
  CParallel::Setup(m_ParallelWorkers, &CCalcLineDelay::ThreadProcessOneCamera_16, this, "SWS.LD", nrWorkers);
}

// Gives each camera one zeroed block holding all its ring lines, with m_ppLines pointing into it,
// so m_Block must not be resized afterwards without setting these pointers again. A line has room
// for three colours of two bytes per pixel, enough for either depth. With a largest delay of 8, a
// vertical resolution of 1200 and an optical one of 600, the ring gets (8 + 5) × 2 = 26 lines.
void CCalcLineDelay::Allocate() {
  CScannerData& data = *m_pScannerData;
  m_pLineDelayData.resize(static_cast<std::size_t>(m_NrCameras > 0 ? m_NrCameras : 0));
  for (int i = 0; i < m_NrCameras; ++i) {
    tLineDelayData& d = m_pLineDelayData[static_cast<std::size_t>(i)];
    const long long lineLength = 6LL * data.GetMaxNrPixels(i);
    int maxDelay = 0;
    data.GetMaxLineDelay(i, &maxDelay);
    long long n = static_cast<long long>(std::max(maxDelay, 0)) + kExtraRingLines;
    if (data.GetMaxDpiY() > data.GetOpticalResolution() && data.GetOpticalResolution() > 0) {
      n *= CeilRatio(data.GetMaxDpiY(), data.GetOpticalResolution());
    }
    const long long block = lineLength * n;
    // The sizes are computed in 64 bits and checked before they are narrowed to the int fields
    // below.
    if (lineLength < 0 || block > INT_MAX) RAISE_ENGINE_ERROR("Line delay ring size out of range");
    d.m_LengthOfLine = static_cast<int>(lineLength);
    d.m_LengthOfBlock = static_cast<int>(block);
    d.m_ppLines.assign(static_cast<std::size_t>(n), nullptr);
    d.m_Block.assign(static_cast<std::size_t>(block), 0);
    if (block >= 1) {
      for (std::size_t k = 0; k < d.m_ppLines.size(); ++k) d.m_ppLines[k] = d.m_Block.data() + k * d.m_LengthOfLine;
    }
    d.m_RingPos = 0;
  }
}

void CCalcLineDelay::Notify(eNotification what) {
  if (what == eMode && m_pScannerData != nullptr) ApplyModeDelays();
}

// Reads the delays again and derives a first ring length from them. Only the local copies are
// scaled; m_LineDelay keeps the scanner's own values, which set-up scales to the scan resolution
// itself.
void CCalcLineDelay::ApplyModeDelays() {
  m_OpticalResolution = m_pScannerData->GetOpticalResolution();
  m_OpticalResolutionY = m_pScannerData->GetMaxDpiY();
  for (int i = 0; i < static_cast<int>(m_pLineDelayData.size()); ++i) {
    tLineDelayData& d = m_pLineDelayData[static_cast<std::size_t>(i)];
    int scaled[3];
    for (int c = 0; c < 3; ++c) {
      m_pScannerData->GetLineDelay(i, c, &d.m_LineDelay[c]);
      if (m_bSwitchToHigherModeY) {
        scaled[c] = d.m_LineDelay[c] * 2;
      } else if (m_OpticalResolutionY > m_OpticalResolution && m_OpticalResolution > 0) {
        scaled[c] = d.m_LineDelay[c] * CeilRatio(m_OpticalResolutionY, m_OpticalResolution);
      } else {
        scaled[c] = d.m_LineDelay[c];
      }
    }
    const int hi = std::max({0, scaled[0], scaled[1], scaled[2]});
    const int lo = std::min({1000, scaled[0], scaled[1], scaled[2]});
    // Covers the spread between the colours, not the largest delay: scaled delays 4, 8 and 12 give
    // 12 - 4 + 2 = 10 lines, although reading 12 lines back needs 14. Set-up raises the length
    // where that happens.
    d.m_RingLength = hi - lo + 2;
    d.m_RingPos = 0;
    ENGINE_LOG(2) << "Maximum line delay difference (iCamNr = " << i << ") = " << d.m_RingLength << "\n";
  }
}

int CCalcLineDelay::IndividualSetupForScan(CLineMask*) {
  if (ScanPar::ColorsPerPixel(m_ImParsInput) != 3) RAISE_ENGINE_ERROR("Line delay not for gray tone images");
  const int y = ScanPar::DpiY(m_ImParsInput);
  const int o = m_OpticalResolution;
  const int oy = m_OpticalResolutionY;
  m_bSwitchToHigherModeY = false;
  if (y > oy && g_iLogLevel > 2) {
    CLog::GetLog() << "Optical resolution  : " << o << "\n";
    CLog::GetLog() << "Optical resolution Y: " << oy << "\n";
    CLog::GetLog() << "m_ImParsInput.dpi_y : " << y << "\n";
  }
  if (y > o && y > oy) {
    ENGINE_LOG(2) << "Too high transport resolution for Line Delay calculation, we must switch to higher mode in "
                     "y-direction\n";
    m_bSwitchToHigherModeY = true;
  } else if (y > oy) {
    ENGINE_LOG(2) << "Too high transport resolution for Line Delay calculation, but we can not switch to higher mode "
                     "in y-direction\n";
  }
  ApplyModeDelays();
  // The flag matters only for the call above; cleared, it cannot double the delays at a later mode
  // notification.
  m_bSwitchToHigherModeY = false;
  m_LineCounter = 0;
  m_MaxLineDelay = 0;
  // Without an optical resolution no delay can be scaled: every colour comes as it is.
  for (int i = 0; i < static_cast<int>(m_pLineDelayData.size()); ++i) {
    tLineDelayData& d = m_pLineDelayData[static_cast<std::size_t>(i)];
    float f[3];
    for (int c = 0; c < 3; ++c) {
      f[c] = o > 0 ? static_cast<float>(y) * static_cast<float>(d.m_LineDelay[c]) / static_cast<float>(o) : 0.0f;
    }
    // All three colours are moved by the same amount, so their distances from each other do not
    // change. The shift is upwards, which means no delay becomes negative through it.
    const float g = f[1] - std::trunc(f[1]);
    if (g > 0) {
      for (float& v : f) v = static_cast<float>(v + (1.0 - g));
    }
    int wholest = 0;
    for (int c = 0; c < 3; ++c) {
      // Delays come from the scanner data: one that is negative or beyond an int is refused.
      if (!(f[c] >= 0.0f && f[c] < 1.0e9f)) RAISE_ENGINE_ERROR("Line delay exceeds its ring");
      d.m_LineDelayCurrentRes[c] = f[c];
      const float product = (1.0f - (f[c] - std::trunc(f[c]))) * static_cast<float>(m_WeightScale);
      d.m_WeightingFactor[c] = static_cast<int>(static_cast<double>(product) + 0.5);
      d.m_OneMinusWeightingFactor[c] = m_WeightScale - d.m_WeightingFactor[c];
      // Keeps the largest whole delay over all cameras and colours, 5 for a delay of 5.5. Process
      // uses it as the number of lines to wait at the start.
      if (f[c] > static_cast<float>(m_MaxLineDelay)) m_MaxLineDelay = static_cast<int>(f[c]);
      wholest = std::max(wholest, static_cast<int>(f[c]));
      if (i == 0 && g_iLogLevel > 2) {
        CLog::GetLog() << "\tLine delay (" << 0 << ", " << c << ") = " << f[c]
                       << (c == 1 ? " (green is never interpolated)" : "")
                       << ", WeightingFactor: " << d.m_WeightingFactor[c]
                       << ", OneMinusWeightingFactor: " << d.m_OneMinusWeightingFactor[c] << "\n";
      }
    }
    // Both lines that bracket the largest delay must lie in the ring.
    d.m_RingLength = std::max(d.m_RingLength, wholest + 2);
    // The ring length is only a count of lines in use; the memory was fixed in Allocate, so a
    // longer ring is refused here rather than read past its end.
    if (d.m_RingLength > static_cast<int>(d.m_ppLines.size()) || d.m_LengthOfBlock < 1) {
      ENGINE_LOG(0) << "CCalcLineDelay: camera " << i << " needs " << d.m_RingLength << " ring lines, has "
                    << d.m_ppLines.size() << "\n";
      RAISE_ENGINE_ERROR("Line delay exceeds its ring");
    }
    d.m_RingPos = 0;
  }
  const long long sampleBytes = m_b16BitCalc ? 2 : 1;
  for (int i = 0; i < static_cast<int>(m_pLineDelayData.size()); ++i) {
    if (ScanPar::OutputType(m_ImParsInput) == eTotalPixels) {
      RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in LD");
    }
    tLineDelayData& d = m_pLineDelayData[static_cast<std::size_t>(i)];
    d.m_NrPixels = m_ImParsInput.GetPixelsPerCamera(i);
    if (3LL * d.m_NrPixels * sampleBytes > d.m_LengthOfLine) RAISE_ENGINE_ERROR("Line delay exceeds its ring");
  }
  // The first m_MaxLineDelay input lines only fill the rings, so the output is shorter by that
  // many lines. A height below 1 is left untouched.
  if (ScanPar::Height(m_ImParsOutput) >= 1) ScanPar::Height(m_ImParsOutput) -= m_MaxLineDelay;
  m_NrLinesReset = 0;
  return 0;
}

// Restarts line count and ring positions but keeps the delays, weights and ring lengths of the
// last full set-up.
int CCalcLineDelay::IndividualQuickSetupForScan() {
  m_LineCounter = 0;
  for (tLineDelayData& d : m_pLineDelayData) d.m_RingPos = 0;
  m_NrLinesReset = 0;
  return 0;
}

// Only the line counter moves; ring contents and positions stay. With a largest delay of 5 and 3
// lines reset, the counter becomes 2, so the next 3 lines are held back before the counter reaches
// 5 again.
void CCalcLineDelay::ResetLineDelayBarrelRamIfNeeded() {
  if (m_NrLinesReset < 1) return;
  m_LineCounter = m_MaxLineDelay - m_NrLinesReset;
  ENGINE_LOG(2) << "---- ResetLineDelayBarrelRam (LD): " << m_NrLinesReset << ", Backing Up Nr Lines: " << m_LineCounter
                << "\n";
  m_NrLinesReset = 0;
}

void CCalcLineDelay::Process(const tBuffer* in) {
  try {
    const tBuffer& b = in != nullptr ? *in : m_Buffer;
    m_NrLinesReset = b.NrLineDelayLinesReset;
    ResetLineDelayBarrelRamIfNeeded();
    GuardedProcess(in, m_LineCounter >= m_MaxLineDelay || b.bLastBuffer);
    ++m_LineCounter;
  } catch (...) {
    ENGINE_LOG(0) << " Caught ERROR in CCalcLineDelay::Process" << "\n";
    RAISE_ENGINE_ERROR("Caught ERROR in CCalcLineDelay::Process");
  }
}

bool CCalcLineDelay::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

template <typename Sample>
void CCalcLineDelay::ProcessOneCamera(tLineDelayData& d, std::size_t off, bool halvedGroups) {
  const std::size_t n = 3 * static_cast<std::size_t>(d.m_NrPixels > 0 ? d.m_NrPixels : 0);
  const unsigned char* in = m_pInputLine + off;
  if (d.m_RingLength < 1) {
    if (m_pBufOut != nullptr) std::memcpy(m_pBufOut->pData + off, in, n * sizeof(Sample));
    return;
  }
  unsigned char* const keep = d.m_ppLines[static_cast<std::size_t>(d.m_RingPos)];
  // 16-bit ring lines are kept by the blend (with an output) or by LineDelay16Keep, in
  // the layout the blend reads.
  if constexpr (sizeof(Sample) == 2) {
    if (m_pBufOut == nullptr) {
      qx::pipeline::LineDelay16Keep(reinterpret_cast<const std::uint16_t*>(in), reinterpret_cast<std::uint16_t*>(keep),
                                    static_cast<int>(n));
      return;
    }
  } else {
    // The line must be stored before the blend, because a colour with a whole delay of 0 reads
    // this very slot. It is stored without an output buffer too, as later lines will look back at
    // it.
    std::memcpy(keep, in, n * sizeof(Sample));
    if (m_pBufOut == nullptr) return;
  }
  auto* out = reinterpret_cast<Sample*>(m_pBufOut->pData + off);
  const int rl = d.m_RingLength;
  const Sample* a[3];
  const Sample* b[3];
  for (int c = 0; c < 3; ++c) {
    const int l = static_cast<int>(d.m_LineDelayCurrentRes[c]);
    // l + 1 < rl holds (set-up), so both indexes stay in 0 .. rl - 1.
    const int k = d.m_RingPos + rl - l;
    a[c] = reinterpret_cast<const Sample*>(d.m_ppLines[static_cast<std::size_t>(k % rl)]);
    b[c] = reinterpret_cast<const Sample*>(d.m_ppLines[static_cast<std::size_t>((k - 1) % rl)]);
  }
  const int pixels = d.m_NrPixels;
  if constexpr (sizeof(Sample) == 2) {
    qx::pipeline::tLineDelay16 run{};
    for (int c = 0; c < 3; ++c) {
      run.a[c] = a[c];
      run.b[c] = b[c];
      run.w[c] = d.m_WeightingFactor[c];
      run.v[c] = d.m_OneMinusWeightingFactor[c];
    }
    run.out = out;
    run.n = 3 * pixels;
    run.in = reinterpret_cast<const std::uint16_t*>(in);
    run.keep = reinterpret_cast<std::uint16_t*>(keep);
    qx::pipeline::LineDelay16(run);
    return;
  }
  int p = 0;
  if constexpr (sizeof(Sample) == 1) {
    // Whole groups of eight pixels that leave at least one pixel after them.
    if (halvedGroups && pixels > 8) {
      // For 20 pixels p is 16 and the last 4 take the exact blend below; for 16 pixels p is 8, so
      // the last 8 do. The last pixels of a camera can therefore differ by a level from what the
      // halved blend would give.
      p = (pixels - 1) / 8 * 8;
      qx::pipeline::LineDelayHalvedSse2(a, b, out, 3 * p, d.m_WeightingFactor, d.m_OneMinusWeightingFactor);
    }
  }
  for (int c = 0; c < 3; ++c) {
    const unsigned w = static_cast<unsigned>(d.m_WeightingFactor[c]);
    const unsigned v = static_cast<unsigned>(d.m_OneMinusWeightingFactor[c]);
    for (int q = p; q < pixels; ++q) {
      const std::size_t s = 3 * static_cast<std::size_t>(q) + c;
      out[s] = static_cast<Sample>((a[c][s] * w + b[c][s] * v) >> 5);
    }
  }
}

// Call this once per input line, after all cameras are done with it, since they find their lines
// relative to m_RingPos. Each ring wraps at its own length, as the cameras' delays may differ.
void CCalcLineDelay::AdvanceRings() {
  for (tLineDelayData& d : m_pLineDelayData) {
    if (++d.m_RingPos >= d.m_RingLength) d.m_RingPos = 0;
  }
}

void CCalcLineDelay::ProcessSerial_8(const unsigned char* line, bool halvedGroups) {
  m_pInputLine = line;
  std::size_t off = 0;
  for (tLineDelayData& d : m_pLineDelayData) {
    ProcessOneCamera<unsigned char>(d, off, halvedGroups);
    // 8-bit cameras lie back to back, three bytes per pixel, so the next one starts where this one
    // ends.
    off += 3 * static_cast<std::size_t>(d.m_NrPixels > 0 ? d.m_NrPixels : 0);
  }
  AdvanceRings();
}

bool CCalcLineDelay::ProcessNormal_8(const unsigned char* line, bool) {
  ProcessSerial_8(line, false);
  return false;
}

bool CCalcLineDelay::ProcessSSE2_8(const unsigned char* line, bool) {
  ProcessSerial_8(line, true);
  return false;
}

// Static entry point for the workers; the stage pointer is the one handed over in InitParallel.
void CCalcLineDelay::ThreadProcessOneCamera_16(void* stage, int camera) {
  static_cast<CCalcLineDelay*>(stage)->ProcessOneCamera_16(camera);
}

void CCalcLineDelay::ProcessOneCamera_16(int camera) {
  ProcessOneCamera<unsigned short>(m_pLineDelayData[static_cast<std::size_t>(camera)],
                                   static_cast<std::size_t>(m_pFirstByte[static_cast<std::size_t>(camera)]), false);
}

bool CCalcLineDelay::ProcessNormal_16(const unsigned char* line, bool) {
  // The input pointer must be set before any camera starts, because ProcessOneCamera reads it from
  // the stage. Each camera writes only its own ring and its own part of the output.
  m_pInputLine = line;
  if (m_bParallel && !m_ParallelWorkers.empty()) {
    CParallel::Process(m_ParallelWorkers);
  } else {
    for (int c = 0; c < static_cast<int>(m_pLineDelayData.size()); ++c) ProcessOneCamera_16(c);
  }
  AdvanceRings();
  return false;
}
