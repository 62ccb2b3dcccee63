/*
 * Corrects a scan line in two phases: CalculateAvgs updates a running dark level per camera and
 * colour, then each camera's samples go through a formula built from that level, serially or on
 * workers. The order matters, because the camera runs read the SlowValue entries the first phase
 * writes. Set-up takes the patch areas from the line mask and restarts the history, whose ring
 * slot and divisor both derive from m_LineCounter, so counter and history have to start together.
 */
#include "pipeline/black_correction.h"

#include <algorithm>
#include <cmath>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/session_log.h"

namespace {

// The only patch measured here, although set-up looks up the areas of all three.
constexpr int kPatchDark = 2;           // "CCD BL"
constexpr int kPedestal = 1280;         // 10 levels at 128 per level
// Below 32767, so the limit fits a signed lane, and doubled it is 65280, which still fits an
// unsigned 16-bit sample.
constexpr int kLaneMax = 32640;         // 255 levels at 128 per level
constexpr double kOutputMax = 65280.0;  // 255 × 256

}  // namespace

// Rounding happens once, here, so lanes and tail subtract the same integer: 10.3 levels give
// 1318.4, stored as 1318.
tBlackCorrectionFormula::tBlackCorrectionFormula(const double (&darkLevel)[4], bool colour) {
  for (int k = 0; k < 4; ++k) black[k] = RoundDoubleToInt16(128.0 * darkLevel[k]);
  pattern.Fill(black, colour);
}

// Add and subtract saturate, so a bright sample cannot wrap to a negative value: 32640 + 1280
// stops at 32767 and is then cut to 32640. Negative results must become 0 before the shift, or
// they would come out as large unsigned samples.
__m128i tBlackCorrectionFormula::Group(__m128i x, int pos) const {
  __m128i y = _mm_adds_epi16(x, _mm_set1_epi16(kPedestal));
  y = _mm_subs_epi16(y, pattern.Load(pos));
  y = _mm_min_epi16(y, _mm_set1_epi16(kLaneMax));
  y = _mm_max_epi16(y, _mm_setzero_si128());
  return _mm_slli_epi16(y, 1);
}

// Scalar twin of Group: it saturates after each step, not once at the end, so that both give the
// same value for the same lane.
std::uint16_t tBlackCorrectionFormula::Lane(std::int16_t x, int pos, int lane) const {
  using qx::pipeline::SaturateInt16;
  const int y = SaturateInt16(SaturateInt16(x + kPedestal) - pattern.Lane(pos, lane));
  return static_cast<std::uint16_t>(std::clamp(y, 0, kLaneMax) << 1);
}

// Adding 0.5 before truncation rounds to the nearest integer. Negative values leave early because
// converting an out-of-range double to an unsigned integer is undefined.
std::uint16_t tBlackCorrectionFormula::Tail(double x, int colour) const {
  const double t = (x - black[colour] + kPedestal) * 2.0 + 0.5;
  if (t < 0.0) return 0;
  return static_cast<std::uint16_t>(std::min(std::trunc(t), kOutputMax));
}

CCalcBlackCorrection::CCalcBlackCorrection() {
  m_Type = eBCO;
  m_MaxPatchIdx = 2;
  m_NrPatches = GetMaxNrPatches();
  // Half a level of the 8-bit scale at 128 per level.
  CreateNoiseSamples(128);
  if (m_bLogBWPatches) OpenLocalLogFile(&m_LocalLog, "BlackCorrection.m");
  m_bParallel = ReadCorvaneIniFile("PARALLEL", "PARALLEL_BCO", 1) == 1;
  LogParallel();
}

CCalcBlackCorrection::~CCalcBlackCorrection() {
  m_ParallelWorkers.clear();  // no worker may run on the history while it goes
  m_pSlowHistory.clear();
  m_pSlowSum.clear();
}

// Patches 0 to 2 become area values 4 to 6, so this depends on the order of the eAreaType
// enumerators.
eAreaType CCalcBlackCorrection::Convert(int patch) {
  if (patch < 0 || patch > 2) RAISE_ENGINE_ERROR("Unhandled patch");
  return static_cast<eAreaType>(patch + 4);
}

void CCalcBlackCorrection::InitParallel(int nrWorkers) {
  CParallel::Setup(m_ParallelWorkers, &ThreadProcessOneCamera_SSE2_16, this, "SWS.BCO", nrWorkers);
}

void CCalcBlackCorrection::ThreadProcessOneCamera_SSE2_16(void* stage, int i) {
  static_cast<CCalcBlackCorrection*>(stage)->ProcessOneCamera_SSE2_16(i);
}

// Zeros are required, not just tidy: CalculateAvgs subtracts a slot's old entry before overwriting
// it, so unused slots must count for nothing.
void CCalcBlackCorrection::ClearHistory() {
  std::fill(m_pSlowHistory.begin(), m_pSlowHistory.end(), 0.0);
  std::fill(m_pSlowSum.begin(), m_pSlowSum.end(), 0.0);
}

int CCalcBlackCorrection::IndividualSetupForScan(CLineMask* mask) {
  // The dark areas come from the line mask.
  if (mask == nullptr) RAISE_ENGINE_ERROR("No line mask for CCalcBlackCorrection");
  const int r = CCalcLineGainOffset::IndividualSetupForScan(mask, false);
  const auto cams = static_cast<std::size_t>(m_NrCameras);
  // Four colour slots are reserved whatever the mode, so the size changes only with the number of
  // cameras.
  if (m_pSlowHistory.size() != cams * 4 * kHistoryLines) {
    m_pSlowHistory.assign(cams * 4 * kHistoryLines, 0.0);
    m_pSlowSum.assign(cams * 4, 0.0);
  }
  ClearHistory();
  m_bLogGarbageOnce = true;
  for (int c = 0; c < m_NrCameras; ++c) {
    if (ScanPar::OutputType(m_ImParsInput) == eTotalPixels)
      RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in BCO");
    for (int p = 0; p <= m_MaxPatchIdx; ++p) {
      const eAreaType area = Convert(p);
      tMeasValues& rec = m_pMeasValues[Record(c, p)];
      mask->GetAreaAbs(c, area, &rec.NrPixels, &rec.IdxStart, &rec.IdxEnd);
      ENGINE_LOG(2) << "  GetAreaAbs(" << ConvertToAreaString(area) << "), iCamNr: " << c
                    << ", NrPixels: " << rec.NrPixels << ", IdxStart: " << rec.IdxStart
                    << ", IdxEnd: " << rec.IdxEnd << "\n";
    }
    // The whole run of the camera: the stage keeps the line's layout.
    m_pNrPixelsIM[c] = m_ImParsInput.GetPixelsPerCamera(c);
    if (ScanPar::OutputType(m_ImParsInput) == eRealPixels) {
      m_pStartIdxAbsIM[c] = c == 0 ? 0 : m_pNrPixelsIM[c - 1] * c;
      m_pEndIdxAbsIM[c] = m_pStartIdxAbsIM[c] + m_pNrPixelsIM[c] - 1;
    } else {
      m_pStartIdxAbsIM[c] = c == 0 ? 0 : m_pEndIdxAbsIM[c - 1] + 1;
      m_pEndIdxAbsIM[c] = m_pNrPixelsIM[c] >= 1 ? m_pStartIdxAbsIM[c] + m_pNrPixelsIM[c] - 1 : m_pStartIdxAbsIM[c];
    }
    ENGINE_LOG(2) << "  GetAreaAbs(IM), iCamNr: " << c << ", NrPixels: " << m_pNrPixelsIM[c]
                  << ", StartIdxAbs: " << m_pStartIdxAbsIM[c] << ", EndIdxAbs: " << m_pEndIdxAbsIM[c] << "\n";
  }
  // A running sum of the pixel counts: three cameras of 64 pixels start at 0, 64 and 128.
  for (int c = 0; c < m_NrCameras; ++c) {
    m_pCamPixOffset[c] = c == 0 ? 0 : m_pCamPixOffset[c - 1] + m_pNrPixelsIM[c - 1];
    CLog::GetLog() << "m_pCamPixOffset[" << c << "]: " << m_pCamPixOffset[c] << "\n";
  }
  m_LineCounter = 0;
  return r;
}

int CCalcBlackCorrection::IndividualQuickSetupForScan() {
  const int r = CCalcLineGainOffset::IndividualQuickSetupForScan();
  if (r == 0) {
    // The areas found by the full set-up stay valid; -1 stands in until the next line is measured.
    for (auto& rec : m_pMeasValues)
      for (int k = m_FirstColor; k <= m_LastColor; ++k) rec.SlowValue[k] = -1.0;
    ClearHistory();
  }
  m_LineCounter = 0;
  return r;
}

bool CCalcBlackCorrection::ProcessSSE2_16(const unsigned char* line, bool) {
  StartLine(line);
  CalculateAvgs(line);
  ProcessAllCameras();
  return false;
}

void CCalcBlackCorrection::CalculateAvgs(const unsigned char* line) {
  const int slot = m_LineCounter % kHistoryLines;
  const double lines = std::min(m_LineCounter + 1, kHistoryLines);
  for (int c = 0; c < m_NrCameras; ++c) {
    tMeasValues& dark = m_pMeasValues[Record(c, kPatchDark)];
    for (int k = m_FirstColor; k <= m_LastColor; ++k) {
      // Levels are stored by colour index, but the patch average wants the position within the
      // pixel, hence the subtraction.
      const double v = (this->*m_pAvgPatch)(c, k - m_FirstColor, kPatchDark, line, m_bIgnoreSomeBlackPixels);
      const std::size_t at = static_cast<std::size_t>(c) * 4 + k;
      double& entry = m_pSlowHistory[at * kHistoryLines + slot];
      // Swapping one entry in the sum keeps the cost per line constant instead of adding up 200
      // values.
      m_pSlowSum[at] -= entry;
      entry = v;
      m_pSlowSum[at] += v;
      dark.SlowValue[k] = m_pSlowSum[at] / lines;
    }
  }
  if (!m_LocalLog.IsOpened()) return;
  for (int c = 0; c < m_NrCameras; ++c) {
    const tMeasValues& dark = m_pMeasValues[Record(c, kPatchDark)];
    // Line and camera are written one-based, as indices of the array the dump fills.
    m_LocalLog << "slowVal(" << (m_LineCounter + 1) << ", " << (c + 1) << ",:) = [";
    for (int k = m_FirstColor; k <= m_LastColor; ++k) {
      if (k != m_FirstColor) m_LocalLog << ", ";
      m_LocalLog << dark.SlowValue[k];
    }
    m_LocalLog << "];  \n";
  }
}

void CCalcBlackCorrection::ProcessOneCamera_SSE2_16(int cam) {
  // The formula is rebuilt for each line because the level moves, and it is local, so workers
  // share no state through it.
  const tMeasValues& dark = m_pMeasValues[Record(cam, kPatchDark)];
  RunCamera(cam, tBlackCorrectionFormula(dark.SlowValue, m_ImParsInput.m_iNrColors == 3));
}
