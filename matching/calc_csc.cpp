/*
 * Multiplies the pixels of RGB lines by the matrix of the scan's colour space. Notify loads and
 * checks the stored matrices, a scan set-up derives the working matrix from them and divides the
 * line into pixel ranges, and the processing variants apply that matrix line by line. 8-bit lines
 * are converted directly, while 16-bit lines are handed to the workers through the shared record
 * m_Worker, each worker finding its range by its area number. Workers read the matrix, colour
 * space and ranges without a lock, so these must not change while a line is being processed.
 */
#include "matching/calc_csc.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace {

// With coefficients limited to 512 either way, a sum over 16-bit samples stays within 3 * 512 *
// 65535, about 100.7 million, which fits a 32-bit int.
constexpr int kMaxCoefficient = 512;  // 2.0
constexpr int kNrColorSpaces = 2;

inline int Sum(const CCalcCSC::tMatrix& m, int r, int R, int G, int B) {
  return m[r][0] * R + m[r][1] * G + m[r][2] * B;
}

// Adding 128, half of 256, rounds to the nearest value: a sum of 384, or 1.5, gives 2. The clamp
// turns negative results into 0 and larger ones into Max.
template <typename T, int Max>
inline void ExactPixel(const CCalcCSC::tMatrix& m, const T* in, T* out) {
  const int R = in[0], G = in[1], B = in[2];
  for (int r = 0; r < 3; ++r) out[r] = static_cast<T>(std::clamp((Sum(m, r, R, G, B) + 128) >> 8, 0, Max));
}

}  // namespace

CCalcCSC::CCalcCSC() {
  m_Type = eCSC;
  m_bParallel = true;
  // Both matrices start as the identity, which leaves pixels unchanged until Notify loads others.
  for (auto& matrix : m_CSC) {
    for (int r = 0; r < 3; ++r) matrix[r][r] = 256;
  }
  std::memcpy(m_WorkCSC, m_CSC, sizeof m_CSC);
  m_Worker.stage = this;
}

CCalcCSC::~CCalcCSC() = default;  // the worker list ends its threads

void CCalcCSC::IndividualInit(bool reinit) {
  IndividualReinit();
  // A re-initialisation keeps the matrices already loaded.
  if (!reinit) Notify(eCSCMatrix);
}

void CCalcCSC::IndividualReinit() {
  // The kernels read and write samples of the same size, so both precisions must agree; this is
  // checked at every initialisation.
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcCSC");
  ENGINE_LOG(2) << "CCalcCSC::m_CalcMode: " << m_CalcMode << "\n";
  SelectVariant(kNormal16Variants);
}

void CCalcCSC::Notify(eNotification what) {
  // Only the stored matrices are replaced here. The working copy follows at the next
  // IndividualSetupForScan; a quick set-up does not refresh it.
  if ((what != eCSCMatrix && what != eMode) || m_pScannerData == nullptr) return;
  for (int cs = 0; cs < kNrColorSpaces; ++cs) {
    m_pScannerData->GetCSC(static_cast<eColorSpace>(cs), 0, m_CSC[cs]);
    for (const auto& row : m_CSC[cs]) {
      for (short c : row) {
        if (c > kMaxCoefficient) RAISE_ENGINE_ERROR("csc coefficient too large");
        if (c < -kMaxCoefficient) RAISE_ENGINE_ERROR("csc coefficient too small");
      }
    }
  }
}

void CCalcCSC::Saturate(const tMatrix& stored, int sat, tMatrix& working) {
  if (sat == 0 || sat == 100) {
    std::memcpy(working, stored, sizeof(tMatrix));
    return;
  }
  // Mixes each coefficient with the mean of its row; 300 is the percentage times the three
  // columns, and 150 rounds positive values. The row 256, 0, 0 at saturation 50 becomes 171, 43,
  // 43. The row sum is kept apart from rounding, so grey pixels hardly change.
  for (int r = 0; r < 3; ++r) {
    const int rowsum = stored[r][0] + stored[r][1] + stored[r][2];
    for (int j = 0; j < 3; ++j) {
      working[r][j] = IntToInt16((rowsum * (100 - sat) + 150 + sat * stored[r][j] * 3) / 300);
    }
  }
}

int CCalcCSC::IndividualSetupForScan(CLineMask*) {
  if (ScanPar::ColorsPerPixel(m_ImParsInput) != 3) RAISE_ENGINE_ERROR("CSC not for gray tone images");
  const int cs = ScanPar::ColorSpace(m_ImParsInput);
  // The colour space picks one of the stored matrices; anything else has none.
  if (cs < 0 || cs >= kNrColorSpaces) RAISE_ENGINE_ERROR("Unknown color space for CSC");
  m_ColorSpace = cs;
  // Works from the stored matrix each time, so saturation does not build up from scan to scan.
  Saturate(m_CSC[cs], ScanPar::SaturationLevel(m_ImParsInput), m_WorkCSC[cs]);
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "Used CSC: "
                   << "\n";
    LogCSC(m_WorkCSC[cs]);
  }
  if (m_bParallel) InitParallel(m_NrAreas);
  const int total = ScanPar::ActualPixelsPerLine(m_ImParsInput);
  // The last area takes the remainder: 101 pixels are split into 0 to 50 and 50 to 101, the end
  // being exclusive. A single pixel leaves the first range empty.
  const int per = total / m_NrAreas;
  m_BeginPixel.assign(static_cast<std::size_t>(m_NrAreas), 0);
  m_EndPixel.assign(static_cast<std::size_t>(m_NrAreas), 0);
  for (int i = 0; i < m_NrAreas; ++i) {
    m_BeginPixel[static_cast<std::size_t>(i)] = i * per;
    m_EndPixel[static_cast<std::size_t>(i)] = i == m_NrAreas - 1 ? total : i * per + per;
  }
  if (g_iLogLevel > 2) {
    CLog::GetLog() << "CCalcCSC - m_BeginPixel, m_EndPixel: ";
    for (int i = 0; i < m_NrAreas; ++i) {
      CLog::GetLog() << "(" << m_BeginPixel[static_cast<std::size_t>(i)] << ","
                     << m_EndPixel[static_cast<std::size_t>(i)] << ") ";
    }
    CLog::GetLog() << "\n";
  }
  return 0;
}

void CCalcCSC::InitParallel(int) {
  // Every full set-up comes through here, but the workers are created once and reused for later
  // scans.
  if (m_bWorkersCreated) return;
  CParallel::Setup(m_Workers, &CCalcCSC::ThreadProcess_16, &m_Worker, "SWS.CSC", m_NrAreas);
  m_bWorkersCreated = true;
}

bool CCalcCSC::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  RunVariant(line, repeat);
  return false;
}

unsigned char* CCalcCSC::OutputLine(int bytes) const {
  // A null result tells the callers that there is no output buffer, and they skip the conversion.
  if (m_pBufOut == nullptr) return nullptr;
  if (bytes > m_pBufOut->lBufferSize) RAISE_ENGINE_ERROR("Line longer than the output buffer");
  return m_pBufOut->pData;
}

bool CCalcCSC::ProcessNormal_8(const unsigned char* line, bool) {
  unsigned char* out = OutputLine(ScanPar::BytesPerLine(m_ImParsInput));
  if (out != nullptr) ApplyNormal_8(m_WorkCSC[m_ColorSpace], line, out, ScanPar::ActualPixelsPerLine(m_ImParsInput));
  return false;
}

bool CCalcCSC::ProcessSSE2_8(const unsigned char* line, bool) {
  unsigned char* out = OutputLine(ScanPar::BytesPerLine(m_ImParsInput));
  if (out != nullptr) ApplySSE2_8(m_WorkCSC[m_ColorSpace], line, out, ScanPar::ActualPixelsPerLine(m_ImParsInput));
  return false;
}

bool CCalcCSC::ProcessNormal_16(const unsigned char* line, bool) {
  unsigned char* out = OutputLine(ScanPar::BytesPerLine(m_ImParsInput));
  // This has to be settled before the workers start, because ThreadProcess_16 uses m_pBufOut
  // directly.
  if (out == nullptr) return false;
  if (!m_bParallel || m_Workers.empty()) {
    Apply_16(reinterpret_cast<const std::uint16_t*>(line), reinterpret_cast<std::uint16_t*>(out),
             ScanPar::ActualPixelsPerLine(m_ImParsInput));
    return false;
  }
  // The workers' start in CParallel::Process orders this store before their reads.
  m_Worker.line = line;
  CParallel::Process(m_Workers);
  return false;
}

void CCalcCSC::ThreadProcess_16(void* record, int area) {
  const auto* worker = static_cast<const tWorkerRecord*>(record);
  const CCalcCSC& stage = *worker->stage;
  // Ranges count pixels; the factor 3 below turns them into sample offsets. The ranges do not
  // overlap, so the workers can write to one output line at the same time.
  const int begin = stage.m_BeginPixel[static_cast<std::size_t>(area)];
  const int end = stage.m_EndPixel[static_cast<std::size_t>(area)];
  const auto* in = reinterpret_cast<const std::uint16_t*>(worker->line);
  auto* out = reinterpret_cast<std::uint16_t*>(stage.m_pBufOut->pData);
  stage.Apply_16(in + 3 * begin, out + 3 * begin, end - begin);
}

void CCalcCSC::Apply_16(const std::uint16_t* in, std::uint16_t* out, int pixels) const {
  const tMatrix& m = m_WorkCSC[m_ColorSpace];
  // The 16-bit kernel is chosen here, so the workers and the single-threaded path use the same
  // one. Any mode without a case of its own gets the exact kernel.
  switch (m_CalcMode) {
    case eCalcSSE2:
      ApplySSE2_16(m, in, out, pixels);
      break;
    case eCalcSSE41:
      ApplySSE41_16(m, in, out, pixels);
      break;
    default:
      ApplyNormal_16(m, in, out, pixels);
  }
}

void CCalcCSC::ApplyNormal_8(const tMatrix& m, const unsigned char* in, unsigned char* out, int pixels) {
  for (int i = 0; i < pixels; ++i) ExactPixel<unsigned char, 255>(m, in + 3 * i, out + 3 * i);
}

void CCalcCSC::ApplySSE2_8(const tMatrix& m, const unsigned char* in, unsigned char* out, int pixels) {
  // Lines of up to three pixels are converted exactly throughout.
  const int approximated = std::max(pixels - 3, 0);
  for (int i = 0; i < approximated; ++i) {
    const unsigned char* p = in + 3 * i;
    for (int r = 0; r < 3; ++r) {
      // Without a rounding term the shift rounds down: a sum of 200 gives 0 here but 1 in the
      // exact kernel. Negative sums are raised to 0 before the shift.
      out[3 * i + r] = static_cast<unsigned char>(std::min(std::max(Sum(m, r, p[0], p[1], p[2]), 0) >> 8, 255));
    }
  }
  for (int i = approximated; i < pixels; ++i) ExactPixel<unsigned char, 255>(m, in + 3 * i, out + 3 * i);
}

void CCalcCSC::ApplyNormal_16(const tMatrix& m, const std::uint16_t* in, std::uint16_t* out, int pixels) {
  for (int i = 0; i < pixels; ++i) ExactPixel<std::uint16_t, 65535>(m, in + 3 * i, out + 3 * i);
}

// Samples are halved so that they fit signed 16-bit lanes; the result loses bit 0.
void CCalcCSC::ApplySSE2_16(const tMatrix& m, const std::uint16_t* in, std::uint16_t* out, int pixels) {
  // Rounds the count down to a multiple of 8, so 20 pixels give 16 here and 4 in the exact loop.
  // For a worker, the groups count from the start of its own range.
  const int grouped = pixels >= 8 ? 8 * ((pixels - 8) / 8 + 1) : 0;
  for (int i = 0; i < grouped; ++i) {
    const std::uint16_t* p = in + 3 * i;
    const int R = p[0] >> 1, G = p[1] >> 1, B = p[2] >> 1;
    for (int r = 0; r < 3; ++r) {
      // Doubling the sum makes up for the shift by 9 instead of 8. With the identity matrix, 1001
      // is halved to 500 and comes out as 1000; the upper clamp limits the output to 65534.
      out[3 * i + r] = static_cast<std::uint16_t>(2 * std::clamp((2 * Sum(m, r, R, G, B) + 128) >> 9, 0, 32767));
    }
  }
  for (int i = grouped; i < pixels; ++i) ExactPixel<std::uint16_t, 65535>(m, in + 3 * i, out + 3 * i);
}

// One pixel per vector: the three columns scaled by R, G and B and summed in 32-bit
// lanes. A pixel is read with its successor's first sample and stored with one spare
// sample, so the range's last pixel is done alone: a worker must not write into the
// next worker's range.
__attribute__((target("sse4.1"))) void CCalcCSC::ApplySSE41_16(const tMatrix& m, const std::uint16_t* in,
                                                               std::uint16_t* out, int pixels) {
  // Each vector holds one matrix column, so lane r collects the sum for output sample r. The zero
  // in the fourth lane cancels the extra sample that is loaded with the pixel.
  const __m128i c0 = _mm_setr_epi32(m[0][0], m[1][0], m[2][0], 0);
  const __m128i c1 = _mm_setr_epi32(m[0][1], m[1][1], m[2][1], 0);
  const __m128i c2 = _mm_setr_epi32(m[0][2], m[1][2], m[2][2], 0);
  const __m128i round = _mm_set1_epi32(128);
  int i = 0;
  // Pixels must be done in ascending order: each store also writes a 0 over the next pixel's first
  // output sample, which the following step then replaces.
  for (; i + 1 < pixels; ++i) {
    const __m128i p = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 3 * i)));
    // The shuffles with 0x00, 0x55 and 0xAA copy R, G and B in turn into all four lanes.
    __m128i s = _mm_mullo_epi32(_mm_shuffle_epi32(p, 0x00), c0);
    s = _mm_add_epi32(s, _mm_mullo_epi32(_mm_shuffle_epi32(p, 0x55), c1));
    s = _mm_add_epi32(s, _mm_mullo_epi32(_mm_shuffle_epi32(p, 0xAA), c2));
    s = _mm_srai_epi32(_mm_add_epi32(s, round), 8);
    // The pack saturates to 0 to 65535, which matches the clamp of the exact kernel.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * i), _mm_packus_epi32(s, s));
  }
  for (; i < pixels; ++i) ExactPixel<std::uint16_t, 65535>(m, in + 3 * i, out + 3 * i);
}
