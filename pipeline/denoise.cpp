/*
 * Smooths 16-bit lines by moving samples towards the mean of nine samples of their colour, taken
 * from three successive lines. A line can be filtered once its follower is known, so Process holds
 * one back: it counts the lines and calls Step, the base class leads back to ProcessNormal_16, and
 * that stores the line in a ring of three and filters the one before it, camera by camera, in turn
 * or on workers. m_LineCounter picks the ring slots, so it must go up before a line is stored.
 */
#include "pipeline/denoise.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "pipeline/buffer_codes.h"
#include "runtime/port_memory.h"

namespace qx::pipeline {

namespace {

// Corrections by three quarters up to this distance from the mean, by three eighths up
// to kFarDistance, none beyond.
constexpr int kNearDistance = 512;
constexpr int kFarDistance = 2048;
// 3640 / 32768 stands in for 1 / 9 in the SSE4.1 arithmetic.
constexpr int kNinthScaled = 3640;
// The factor keeps the product inside a signed 32-bit lane: nine samples of 65535 sum to 589815,
// times 3640 is 2146926600, just below 2^31; with 3641 it would overflow.
constexpr int kNinthShift = 15;
// Samples the SSE4.1 scheme leaves to the Normal arithmetic at a run's end, at least.
constexpr int kSse41Tail = 15;

// p is the number of samples per pixel, so the neighbours have the same colour. Past an end of the
// line the row's own sample at j stands in: with p = 3, j = 1 has itself as left neighbour. At a
// camera's edge inside the line the neighbouring camera's samples are used.
inline int Sum9(const tDenoiseRows& r, int j, int p) {
  const int left = j - p >= 0 ? j - p : j;
  const int right = j + p < r.samples ? j + p : j;
  int s = 0;
  for (const std::uint16_t* row : {r.previous, r.middle, r.next}) s += row[left] + row[j] + row[right];
  return s;
}

// With a mean of 1000, a sample of 1400 is 400 away and becomes 1400 - 300 = 1100; 2000 is 1000
// away and becomes 2000 - 375 = 1625; 4000 is more than 2048 away and stays, so strong edges are
// kept.
inline std::uint16_t Normal(int x, int s) {
  const int d = x - s / 9;
  const int ad = d < 0 ? -d : d;
  if (ad > kFarDistance) return static_cast<std::uint16_t>(x);
  // Division rounds towards zero; x − 3d/4 lies between x and the mean.
  return static_cast<std::uint16_t>(ad > kNearDistance ? x - 3 * d / 8 : x - 3 * d / 4);
}

// Not interchangeable with Normal, as the results differ slightly. The mean comes out a little
// low: nine samples of 65535 give 65519 and the result 65535 - 12 = 65523, where Normal keeps
// 65535. A difference of -1 is corrected by -1 here and by 0 there.
inline std::uint16_t Sse41(int x, int s) {
  const int d = x - ((kNinthScaled * s) >> kNinthShift);
  const int ad = d < 0 ? -d : d;
  if (ad > kFarDistance) return static_cast<std::uint16_t>(x);
  // Arithmetic shifts: rounding towards minus infinity.
  const int v = ad > kNearDistance ? x - ((3 * d) >> 3) : x - ((3 * d) >> 2);
  return static_cast<std::uint16_t>(std::clamp(v, 0, 65535));
}

void NormalSamples(const tDenoiseRows& r, std::uint16_t* out, int from, int to, int p) {
  for (int j = from; j < to; ++j) out[j] = Normal(r.middle[j], Sum9(r, j, p));
}

void Sse41Samples(const tDenoiseRows& r, std::uint16_t* out, int from, int to, int p) {
  for (int j = from; j < to; ++j) out[j] = Sse41(r.middle[j], Sum9(r, j, p));
}

// The SSE4.1 arithmetic on four sums and centres in 32-bit lanes.
__attribute__((target("sse2,sse3,ssse3,sse4.1"))) inline __m128i FilterLanes(__m128i s, __m128i x) {
  const __m128i d = _mm_sub_epi32(x, _mm_srli_epi32(_mm_mullo_epi32(s, _mm_set1_epi32(kNinthScaled)), kNinthShift));
  const __m128i ad = _mm_abs_epi32(d);
  const __m128i d3 = _mm_add_epi32(d, _mm_add_epi32(d, d));
  // Both corrections are worked out and the mask picks per lane: blendv takes its second operand
  // where the comparison is true.
  const __m128i correction =
      _mm_blendv_epi8(_mm_srai_epi32(d3, 2), _mm_srai_epi32(d3, 3), _mm_cmpgt_epi32(ad, _mm_set1_epi32(kNearDistance)));
  return _mm_blendv_epi8(_mm_sub_epi32(x, correction), x, _mm_cmpgt_epi32(ad, _mm_set1_epi32(kFarDistance)));
}

__attribute__((target("sse2,sse3,ssse3,sse4.1"))) void Sse41Blocks(const tDenoiseRows& r, std::uint16_t* out, int from,
                                                                   int count, int p) {
  for (int b = 0; b < count; ++b) {
    const int j = from + 8 * b;
    // The loads reach from j - p to j + p + 7, and that whole span must lie within the line. With
    // p = 3 and 300 samples, j = 289 is the last block start that passes: 289 + 10 = 299.
    if (j - p < 0 || j + 7 + p >= r.samples) {
      // A block at the line's end: its missing neighbours are the samples themselves.
      Sse41Samples(r, out, j, j + 8, p);
      continue;
    }
    __m128i lo = _mm_setzero_si128();
    __m128i hi = _mm_setzero_si128();
    for (const std::uint16_t* row : {r.previous, r.middle, r.next}) {
      for (int k : {j - p, j, j + p}) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
        lo = _mm_add_epi32(lo, _mm_cvtepu16_epi32(v));
        hi = _mm_add_epi32(hi, _mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
      }
    }
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.middle + j));
    const __m128i a = FilterLanes(lo, _mm_cvtepu16_epi32(x));
    const __m128i c = FilterLanes(hi, _mm_cvtepu16_epi32(_mm_srli_si128(x, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packus_epi32(a, c));
  }
}

// The SSE4.1 arithmetic on eight lanes at once: the same blocks of eight, the same sums,
// so the same samples.
__attribute__((target("avx2"))) inline __m256i FilterLanes8(__m256i s, __m256i x) {
  const __m256i d =
      _mm256_sub_epi32(x, _mm256_srli_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(kNinthScaled)), kNinthShift));
  const __m256i ad = _mm256_abs_epi32(d);
  const __m256i d3 = _mm256_add_epi32(d, _mm256_add_epi32(d, d));
  const __m256i correction = _mm256_blendv_epi8(_mm256_srai_epi32(d3, 2), _mm256_srai_epi32(d3, 3),
                                                _mm256_cmpgt_epi32(ad, _mm256_set1_epi32(kNearDistance)));
  return _mm256_blendv_epi8(_mm256_sub_epi32(x, correction), x,
                            _mm256_cmpgt_epi32(ad, _mm256_set1_epi32(kFarDistance)));
}

__attribute__((target("avx2"))) void Avx2Blocks(const tDenoiseRows& r, std::uint16_t* out, int from, int count,
                                                int p) {
  for (int b = 0; b < count; ++b) {
    const int j = from + 8 * b;
    if (j - p < 0 || j + 7 + p >= r.samples) {
      Sse41Samples(r, out, j, j + 8, p);
      continue;
    }
    __m256i sum = _mm256_setzero_si256();
    for (const std::uint16_t* row : {r.previous, r.middle, r.next}) {
      for (int k : {j - p, j, j + p}) {
        sum = _mm256_add_epi32(sum, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k))));
      }
    }
    const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r.middle + j)));
    const __m256i v = FilterLanes8(sum, x);
    // The halves are packed with the 128-bit instruction because the 256-bit one packs within each
    // half and would leave the samples out of order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  }
}

template <typename Blocks>
void Sse41Scheme(const tDenoiseRows& r, std::uint16_t* out, int first, int n, int p, Blocks blocks) {
  const int end = first + n;
  // The run's first pixel by the Normal arithmetic.
  NormalSamples(r, out, first, std::min(first + p, end), p);
  // e limits where a block may start, not where it ends. With n = 300 and p = 3, blocks start at
  // offsets 3 to 283, below 300 - 15 = 285; that is 281 / 8 + 1 = 36 blocks, and 9 samples remain.
  // As e is at least 15, a block ends inside the run; with p = 3, a run of 18 samples or fewer
  // gets none.
  const int e = std::max(p, kSse41Tail);
  int next = first + p;
  if (p < n - e) {
    const int count = (n - e - p - 1) / 8 + 1;
    blocks(first + p, count);
    next = first + p + 8 * count;
  }
  NormalSamples(r, out, next, end, p);
}

}  // namespace

void DenoiseRunNormal(const tDenoiseRows& rows, std::uint16_t* out, int first, int n, int p) {
  NormalSamples(rows, out, first, first + n, p);
}

void DenoiseRunSse41(const tDenoiseRows& rows, std::uint16_t* out, int first, int n, int p) {
  Sse41Scheme(rows, out, first, n, p, [&](int from, int count) { Sse41Blocks(rows, out, from, count, p); });
}

void DenoiseRunSse41Avx2(const tDenoiseRows& rows, std::uint16_t* out, int first, int n, int p) {
  Sse41Scheme(rows, out, first, n, p, [&](int from, int count) { Avx2Blocks(rows, out, from, count, p); });
}

void DenoiseRunSse41Scalar(const tDenoiseRows& rows, std::uint16_t* out, int first, int n, int p) {
  Sse41Scheme(rows, out, first, n, p, [&](int from, int count) { Sse41Samples(rows, out, from, from + 8 * count, p); });
}

}  // namespace qx::pipeline

CCalcDenoise::CCalcDenoise(CSharedMemory* sharedMemory) : m_pSharedMemory(sharedMemory) {
  m_Type = eDNS;
  m_bParallel = ReadCorvaneIniFile("PARALLEL", "PARALLEL_DNS", 1) == 1;
  LogParallel();
}

CCalcDenoise::~CCalcDenoise() {
  // The workers end before the ring they read goes.
  m_ParallelWorkers.clear();
  for (unsigned char*& block : m_pRing) {
    if (block != nullptr) orm_free(eMemoryTypeDefault, block);
    block = nullptr;
  }
}

void CCalcDenoise::IndividualReinit() {
  if ((m_b16BitInput || m_b16BitCalc) && !m_b16BitOutput)
    RAISE_ENGINE_ERROR("No downgrade 16/8 Bit done by CCalcDenoise");
  SelectVariant(kNormalOnlyVariants);
}

void CCalcDenoise::IndividualInit(bool reinit) {
  IndividualReinit();
  if (reinit) return;
  const std::int64_t b = m_b16BitCalc ? 2 : 1;
  // Three is the largest number of colours the set-up accepts. The 64-bit product is checked
  // against INT_MAX before it goes into the int m_RingBytes.
  std::int64_t size = 3 * b * m_pScannerData->GetMaxTotalPixels();
  if (m_MemoryMode == eLight) {
    const int dpiY = m_pScannerData->GetMaxDpiY();
    // Shrinks the blocks in the ratio of the prescan resolution to the highest one, dividing
    // first: 43200 bytes at 600 and 150 dpi give 72 * 150 = 10800. A scan with longer lines is
    // refused at set-up.
    size = dpiY > 0 ? size / dpiY * m_pScannerData->GetPrescanDpi() : 0;
  } else if (m_MemoryMode == eZero) {
    size = 0;
  }
  if (size < 0 || size > INT_MAX) RAISE_ENGINE_ERROR("Line block size out of range");
  if (size > 0 && m_pRing[0] == nullptr) {
    for (int k = 0; k < 3; ++k) {
      const std::string name = "DNS-Ring-" + std::to_string(k);
      const auto bytes = static_cast<unsigned int>(size);
      m_pRing[k] = m_pSharedMemory != nullptr ? m_pSharedMemory->GetMemory(bytes, name.c_str())
                                              : static_cast<unsigned char*>(orm_malloc(eMemoryTypeDefault, bytes));
      if (m_pRing[k] == nullptr) RAISE_ENGINE_ERROR("No memory for the denoise ring");
    }
    m_RingBytes = static_cast<int>(size);
  }
  m_NrCam = m_pScannerData->GetNrCam();
  if (m_bParallel) InitParallel(m_NrCam);
}

void CCalcDenoise::InitParallel(int nrWorkers) {
  CParallel::Setup(m_ParallelWorkers, &CCalcDenoise::ThreadProcessOneCamera, this, "SWS.DNS", nrWorkers);
}

void CCalcDenoise::ThreadProcessOneCamera(void* stage, int camera) {
  static_cast<CCalcDenoise*>(stage)->ProcessOneCamera_Normal_16(camera);
}

int CCalcDenoise::IndividualSetupForScan(CLineMask*) {
  if (ScanPar::OutputType(m_ImParsInput) == eTotalPixels)
    RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in DNS");
  if (ScanPar::OutputType(m_ImParsInput) == eRealPixels)
    RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eRealPixels in DNS");
  const int colours = ScanPar::ColorsPerPixel(m_ImParsInput);
  if (colours < 1 || colours > 3) RAISE_ENGINE_ERROR("Unhandled number of colours in CCalcDenoise");
  if (m_RingBytes > 0 && ScanPar::BytesPerLine(m_ImParsInput) > m_RingBytes)
    RAISE_ENGINE_ERROR("Too many bytes requested per line in scan (more than allocated)");
  // Cameras counted by the input parameters must lie within the line.
  if (m_ImParsInput.m_pPixelsPerCamera == nullptr || !m_ImParsInput.m_bPixelsPerCameraSet)
    RAISE_ENGINE_ERROR("No pixels per camera for CCalcDenoise");
  m_LineCounter = 0;
  for (unsigned char* block : m_pRing) {
    if (block != nullptr) std::memset(block, 0, static_cast<std::size_t>(m_RingBytes));
  }
  return 0;
}

int CCalcDenoise::IndividualQuickSetupForScan() {
  m_LineCounter = 0;
  return 0;
}

void CCalcDenoise::Step(const tBuffer& header, bool allocate, bool zero) {
  // The flag reaches ProcessNormal_16 through the base class and is taken back on an error too, so
  // a later line is not replaced by zeros.
  m_bZeroLine = zero;
  try {
    CCalculation::Process(&header, allocate, false);
  } catch (...) {
    m_bZeroLine = false;
    throw;
  }
  m_bZeroLine = false;
}

void CCalcDenoise::Process(const tBuffer* in, bool, bool) {
  const tBuffer& source = in != nullptr ? *in : m_Buffer;
  const bool line = source.lNrUsed > 0 && !source.bSkip;
  if (!source.bLastBuffer) {
    if (line) {
      ++m_LineCounter;
      // The first line is only stored; each later one puts out the line before it.
      Step(source, m_LineCounter >= 2, false);
    } else if (source.lNrUsed > 0 || qx::pipeline::CarriesCodes(source)) {
      // Passed on as it came: a skipped line, or an empty buffer with an error.
      Step(source, true, false);
    }
    return;
  }
  // The last buffer. Each output but the final one goes on as an ordinary line.
  tBuffer header = source;
  header.bLastBuffer = false;
  if (line) {
    ++m_LineCounter;
    Step(header, m_LineCounter >= 2, false);
  }
  if (m_LineCounter >= 1) {
    // The line held back, filtered with a zero line as its next one.
    header.lNrUsed = ScanPar::BytesPerLine(m_ImParsInput);
    ++m_LineCounter;
    Step(header, true, true);
  }
  header.lNrUsed = 0;
  header.bLastBuffer = true;
  ++m_LineCounter;
  Step(header, true, false);
}

bool CCalcDenoise::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

bool CCalcDenoise::ProcessNormal_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcDenoise::ProcessNormal_8 is not yet implemented");
}

bool CCalcDenoise::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcDenoise::ProcessSSE2_8 is not yet implemented");
}

bool CCalcDenoise::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcDenoise::ProcessSSE2_16 is not yet implemented");
}

bool CCalcDenoise::ProcessNormal_16(const unsigned char* line, bool) {
  if (m_pRing[0] == nullptr) RAISE_ENGINE_ERROR("Denoise not active for eZero");
  const int bytes = ScanPar::BytesPerLine(m_ImParsInput);
  // Overwrites the oldest of the three lines, and does so before the workers start, since they
  // read all three slots.
  unsigned char* slot = m_pRing[m_LineCounter % 3];
  if (m_bZeroLine || line == nullptr) {
    std::memset(slot, 0, static_cast<std::size_t>(bytes));
  } else {
    std::memcpy(slot, line, static_cast<std::size_t>(bytes));
  }
  if (m_pBufOut == nullptr) return false;
  if (m_bParallel && !m_ParallelWorkers.empty()) {
    CParallel::Process(m_ParallelWorkers);
  } else {
    for (int c = 0; c < m_NrCam; ++c) ProcessOneCamera_Normal_16(c);
  }
  return false;
}

void CCalcDenoise::ProcessOneCamera_Normal_16(int camera) {
  if (m_pBufOut == nullptr || camera < 0 || camera >= m_NrCam) return;
  const int l = m_LineCounter;
  const int p = ScanPar::ColorsPerPixel(m_ImParsInput);
  const int samples = ScanPar::ActualPixelsPerLine(m_ImParsInput) * p;
  const qx::pipeline::tDenoiseRows rows{Slot((l + 1) % 3), Slot((l + 2) % 3), Slot(l % 3), samples};
  const int first = m_pFirstPixel[static_cast<std::size_t>(camera)] * p;
  // The last pixel is included, hence the + 1: pixels 100 to 199 with p = 3 give first = 300 and n
  // = 300. The workers write to the same output line without a lock, which relies on the cameras'
  // pixel ranges not overlapping.
  const int n = (m_pLastPixel[static_cast<std::size_t>(camera)] + 1) * p - first;
  if (n <= 0 || first < 0 || first + n > samples) return;
  auto* out = reinterpret_cast<std::uint16_t*>(m_pBufOut->pData);
  // Asked once, at the first call; the AVX2 blocks give the same samples as the SSE4.1 ones, so
  // the choice affects speed alone.
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (m_CalcMode == eCalcSSE41 && avx2) {
    qx::pipeline::DenoiseRunSse41Avx2(rows, out, first, n, p);
  } else if (m_CalcMode == eCalcSSE41) {
    qx::pipeline::DenoiseRunSse41(rows, out, first, n, p);
  } else {
    qx::pipeline::DenoiseRunNormal(rows, out, first, n, p);
  }
}
