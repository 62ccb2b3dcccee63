/*
 * Lowers the line rate of colour scans by summing blocks of m_ky input lines and interpolating
 * between neighbouring block sums. A plain call to Step adds a line and returns true when a block
 * is full; the repeat call that follows emits what is due and returns true while more may follow.
 * Output trails by one block, because a line needs the sums on both sides of it. Set-up must come
 * first, since it fixes m_ky and sizes the sums.
 */
#include "matching/calc_down_scale.h"

#include <algorithm>
#include <cstdint>

#include "engine/engine_log.h"
#include "engine/scan_parameters.h"

CCalcDownScale::CCalcDownScale() { m_Type = eDWNS; }

CCalcDownScale::~CCalcDownScale() { DeleteAll(); }

// The capacity has to drop to 0 with the sums, or the next set-up would skip allocating them.
void CCalcDownScale::DeleteAll() {
  m_SumCur = {};
  m_SumPrev = {};
  m_Capacity = 0;
}

void CCalcDownScale::IndividualReinit() {
  m_CalcMode = eCalcNormal;
  SelectVariant(kNormalOnlyVariants);
}

int CCalcDownScale::IndividualSetupForScan(CLineMask*) {
  if (ScanPar::ColorsPerPixel(m_ImParsInput) != 3)
    RAISE_ENGINE_ERROR("CCalcDownScale currently only allowed for color scans");
  const int dy = ScanPar::DpiY(m_ImParsInput), ry = ScanPar::RequestedDpiY(m_ImParsInput);
  ScanPar::DpiY(m_ImParsOutput) = ry;
  // No requested resolution means no scale at all.
  m_ky = ry > 0 && dy > 0 ? dy / ry : 0;
  if (m_ky == 0) RAISE_ENGINE_ERROR("Error in CCalcDownScale::IndividualSetupForScan Scale = 0");
  const int samples = 3 * ScanPar::ActualPixelsPerLine(m_ImParsInput);
  if (m_Capacity < samples) {
    m_SumCur.assign(static_cast<std::size_t>(samples), 0);
    m_SumPrev.assign(static_cast<std::size_t>(samples), 0);
    m_Capacity = samples;
  }
  Reset();
  return 0;
}

void CCalcDownScale::Reset() {
  m_NrInputLines = 0;
  m_j = 0;
  std::fill(m_SumCur.begin(), m_SumCur.end(), 0);
  std::fill(m_SumPrev.begin(), m_SumPrev.end(), 0);
}

int CCalcDownScale::IndividualQuickSetupForScan() {
  Reset();
  return 0;
}

bool CCalcDownScale::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

bool CCalcDownScale::ProcessNormal_8(const unsigned char* line, bool repeat) { return Step(line, repeat); }

bool CCalcDownScale::ProcessNormal_16(const unsigned char* line, bool repeat) {
  if (m_ky == 0) RAISE_ENGINE_ERROR("Error in CCalcDownScale::ProcessNormal_16 Scale = 0");
  return Step(reinterpret_cast<const std::uint16_t*>(line), repeat);
}

template <typename T>
bool CCalcDownScale::Step(const T* line, bool repeat) {
  const int samples = 3 * ScanPar::ActualPixelsPerLine(m_ImParsInput);
  if (m_pBufOut != nullptr) m_pBufOut->lNrUsed = 0;
  if (!repeat) {
    for (int i = 0; i < samples; ++i) m_SumCur[static_cast<std::size_t>(i)] += line[i];
    ++m_NrInputLines;
    return m_NrInputLines % m_ky == 0;
  }
  const int n = m_NrInputLines;
  const int b = n / m_ky;
  // The first block has no predecessor, so it only becomes the previous sum: with m_ky 2, n = 2
  // fails this test and n = 4 passes.
  if (n - 1 > m_ky) {
    const int dy = ScanPar::DpiY(m_ImParsInput), ry = ScanPar::RequestedDpiY(m_ImParsInput);
    const float r = m_b16BitCalc && ry % 2 == 1 && dy > 1
                        ? static_cast<float>((ry - 1) * m_ky) / static_cast<float>(dy - 1)
                        : static_cast<float>(ry * m_ky) / static_cast<float>(dy);
    const int L = static_cast<int>(static_cast<float>(b) * r);
    const float position = static_cast<float>(m_j) / r;
    // A position inside the newest block has to wait for the next sum.
    if (m_j < L && static_cast<int>(position) != (n - 1) / m_ky) {
      const float t = position - static_cast<float>(static_cast<int>(position));
      if (m_pBufOut != nullptr) {
        const int bytes = ScanPar::BytesPerLine(m_ImParsOutput);
        if (bytes > m_pBufOut->lBufferSize) RAISE_ENGINE_ERROR("Line longer than the output buffer");
        T* out = reinterpret_cast<T*>(m_pBufOut->pData);
        const float ky = static_cast<float>(m_ky);
        for (int i = 0; i < samples; ++i) {
          const std::size_t u = static_cast<std::size_t>(i);
          const float mean = (static_cast<float>(m_SumPrev[u]) * (1.0f - t) + static_cast<float>(m_SumCur[u]) * t) / ky;
          out[i] = static_cast<T>(static_cast<int>(static_cast<double>(mean) + 0.5));
        }
        m_pBufOut->lNrUsed = bytes;
      }
      ++m_j;
      if (m_j < L) return true;
    }
  }
  // Runs only once no more lines are due, as further repeats still need both sums.
  std::swap(m_SumCur, m_SumPrev);
  std::fill(m_SumCur.begin(), m_SumCur.end(), 0);
  return false;
}
