/*
 * Evens out the cameras of a scan line by measuring the black and white patches on each line and
 * scaling the document samples so that the patch distances match the stored references.
 * Initialisation decides which patches take part and sizes the position table, and scan setup
 * checks that table against the line. For each line the patch averages come first, then the
 * factors, then the cameras, which the workers correct using those shared factors. Each camera
 * works through its own tSidePatchFormula, which blends from the left to the right factor along
 * the sensor in groups of eight samples.
 */
#include "pipeline/lgo_patches.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/engine_utilities.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"
#include "engine/session_log.h"

CCalcLGO_Patches::CCalcLGO_Patches() : CCalcLGO_Patches("CIS_Patches.m", 2) {}

CCalcLGO_Patches::CCalcLGO_Patches(const char* dumpName, int keyLogLevel) {
  ReadSettings(keyLogLevel);
  m_MaxPatchIdx = 2;
  m_NrPatches = GetMaxNrPatches();
  // The dump is opened only when m_bLogBWPatches is set; the later dump code tests IsOpened and
  // otherwise writes nothing.
  if (m_bLogBWPatches) OpenLocalLogFile(&m_LocalLog, dumpName);
}

CCalcLGO_Patches::~CCalcLGO_Patches() {
  if (m_LocalLog.IsOpened()) m_LocalLog.Close();
}

void CCalcLGO_Patches::ReadSettings(int keyLogLevel) {
  m_bIgnoreWhitePatchLeftViaInifile = ReadCorvaneIniFile("EXTRAS", "IGNORE_WHITE_PATCH_LEFT", 0) == 1;
  if (m_bIgnoreWhitePatchLeftViaInifile) ENGINE_LOG(keyLogLevel) << "Ignore white patch left" << "\n";
  // The setting is a percentage of the sensor length: the default 25 becomes 0.25, so the left
  // patch influences only the first quarter of each sensor.
  m_CurveBreakPoint = ReadCorvaneIniFile("EXTRAS", "BORDER_CURVE_VALUE", 25) / 100.0;
  ENGINE_LOG(keyLogLevel) << "        LGO curve (m_CurveBreakPoint): " << m_CurveBreakPoint << "\n";
}

void CCalcLGO_Patches::InitParallel(int nrWorkers) {
  CParallel::Setup(m_ParallelWorkers, &ThreadProcessOneCamera_SSE2_16, this, "SWS.LGO_P", nrWorkers);
}

// The cast back from void* is valid because InitParallel hands over this as a CCalcLGO_Patches
// pointer.
void CCalcLGO_Patches::ThreadProcessOneCamera_SSE2_16(void* stage, int cam) {
  static_cast<CCalcLGO_Patches*>(stage)->ProcessOneCamera_SSE2_16(cam);
}

// Patch indices 0 to 2 map to the area type one higher, so the two enumerations must keep the same
// order; any other index raises an engine error.
eAreaType CCalcLGO_Patches::Convert(int patch) {
  if (patch < 0 || patch > 2) RAISE_ENGINE_ERROR("Unhandled patch");
  return static_cast<eAreaType>(patch + 1);
}

void CCalcLGO_Patches::DecideWhitePatchLeft() {
  // A left patch that was not located at initialisation is never measured, so it cannot
  // be used even when a later notification reports it available.
  m_bIgnoreWhitePatchLeft =
      m_bIgnoreWhitePatchLeftViaInifile || !m_pScannerData->GetPatchAvailable(eDW_L) || m_MaxPatchIdx < kWhiteLeft;
}

void CCalcLGO_Patches::IndividualInit(bool bReinitOnly) {
  CCalcLineGainOffset::IndividualInit(bReinitOnly);
  if (bReinitOnly) return;
  m_bIgnoreBlackPatches = !m_pScannerData->GetPatchAvailable(eDB_R);
  // Reset before the decision, because DecideWhitePatchLeft tests this limit and would otherwise
  // carry over an earlier initialisation that excluded the left patch.
  m_MaxPatchIdx = kWhiteLeft;
  DecideWhitePatchLeft();
  ENGINE_LOG(2) << "  Ignore black patches: " << m_bIgnoreBlackPatches << "\n";
  ENGINE_LOG(2) << "  Ignore white patch left: " << m_bIgnoreWhitePatchLeft << "\n";
  m_MaxPatchIdx = m_bIgnoreWhitePatchLeft ? kWhiteRight : kWhiteLeft;
  // Room for the widest line with three colours, doubled for 16-bit calculation. The start value
  // 1.0 stands for the far end of the sensor, where the right factor applies unless the break
  // point is set above 100 percent.
  const std::size_t entries = static_cast<std::size_t>(m_pScannerData->GetMaxTotalPixels()) * (m_b16BitCalc ? 2 : 1) * 3;
  m_pRelPixelPos.assign(entries, 1.0);
}

void CCalcLGO_Patches::Notify(eNotification what) {
  CCalcLineGainOffset::Notify(what);
  // Only these two notifications can change the left patch decision, and it needs scanner data,
  // which may not be set yet. The black patch decision stays as initialisation made it.
  if ((what == eDummyPatchRef || what == eMode) && m_pScannerData != nullptr) DecideWhitePatchLeft();
}

int CCalcLGO_Patches::IndividualSetupForScan(CLineMask* mask) {
  const int r = CCalcLineGainOffset::IndividualSetupForScan(mask, true);
  if (r != 0) return r;
  // Every output sample has its position entry.
  long long samples = 0;
  for (int c = 0; c < m_NrCameras; ++c) samples += m_pNrPixelsIM[c];
  // The workers index the position table by output sample without a check of their own, so a
  // longer line has to be refused here.
  if (samples * m_ImParsInput.m_iNrColors > static_cast<long long>(m_pRelPixelPos.size()))
    RAISE_ENGINE_ERROR("Line gain/offset line longer than the scanner's widest line");
  m_OpticalResolution = m_pScannerData->GetOpticalResolution();
  m_DpiX = ScanPar::DpiX(m_ImParsInput);
  m_RealPixels.assign(static_cast<std::size_t>(m_NrCameras), 0);
  for (int c = 0; c < m_NrCameras; ++c) m_RealPixels[c] = m_pScannerData->GetNrRealPixels(c);
  return 0;
}

int CCalcLGO_Patches::IndividualQuickSetupForScan() {
  const int r = CCalcLineGainOffset::IndividualQuickSetupForScan();
  if (r == 0) {
    // Drops the previous scan's averages. CalculateAvgs replaces the -1 line by line, but a patch
    // above m_MaxPatchIdx keeps it.
    for (int c = 0; c < m_NrCameras; ++c)
      for (int p = 0; p < m_NrPatches; ++p)
        for (int k = m_FirstColor; k <= m_LastColor; ++k)
          m_pMeasValues[static_cast<std::size_t>(c) * m_NrPatches + p].SlowValue[k] = -1.0;
  }
  ENGINE_LOG(2) << "  m_bIgnoreWhitePatchLeft: " << m_bIgnoreWhitePatchLeft << "\n";
  ENGINE_LOG(2) << "  m_bIgnoreWhitePatchLeftViaInifile: " << m_bIgnoreWhitePatchLeftViaInifile << "\n";
  return r;
}

// The order matters: the factors need this line's averages, and both must be complete before the
// workers read them. The positions depend only on geometry, so they are due on the first line
// alone, and the counter moves on after the cameras are done.
bool CCalcLGO_Patches::ProcessSSE2_16(const unsigned char* line, bool) {
  StartLine(line);
  CalculateAvgs(line);
  CalculateFactors(m_pLine, dFactor, sFactor);
  m_bPositionsDue = m_LineCounter == 0;
  ProcessAllCameras();
  ++m_LineCounter;
  return false;
}

void CCalcLGO_Patches::CalculateAvgs(const unsigned char* line) {
  static const char* const kNames[] = {"avgB(", "avgWR(", "avgWL("};
  for (int p = 0; p <= m_MaxPatchIdx; ++p) {
    for (int c = 0; c < m_NrCameras; ++c) {
      tMeasValues& r = m_pMeasValues[static_cast<std::size_t>(c) * m_NrPatches + p];
      for (int k = 0; k < ColourOffsets(); ++k) {
        const int kk = ColourIndex(k);
        if (m_bIgnoreBlackPatches && p == kBlackRight) {
          // Without a usable black patch the stored reference stands in. It is on the 16-bit
          // scale, so it is divided by 256: 2560 becomes level 10.
          r.SlowValue[kk] = DummyPatchRef(c, p, kk) * 0.00390625;
        } else {
          // Each line's own average replaces the previous one: no smoothing.
          r.SlowValue[kk] = (this->*m_pAvgPatch)(c, k, p, line, false);
        }
        if (!m_LocalLog.IsOpened()) continue;
        if (c == 0 && k == 0) m_LocalLog << kNames[p] << (m_LineCounter + 1) << ",:) = [";
        m_LocalLog << r.SlowValue[kk];
        m_LocalLog << (c == m_NrCameras - 1 && k == ColourOffsets() - 1 ? "];  \n" : ", ");
      }
    }
  }
}

// Sets the reference distance between white and black against the distance measured on this line,
// so an offset shared by both patches cancels out. The factor is kept as a double for blending and
// as a rounded 16-bit copy.
void CCalcLGO_Patches::SideFactors(int white, int side, double (*dF)[2][4], short (*sF)[2][4]) {
  for (int c = 0; c < m_NrCameras; ++c) {
    const tMeasValues& b = MeasValues(c, kBlackRight);
    const tMeasValues& w = MeasValues(c, white);
    for (int k = 0; k < ColourOffsets(); ++k) {
      const int kk = ColourIndex(k);
      const double diff = w.SlowValue[kk] - b.SlowValue[kk];
      dF[c][side][kk] = Factor(DummyPatchRef(c, white, kk) - DummyPatchRef(c, kBlackRight, kk), diff);
      sF[c][side][kk] = RoundDoubleToInt16(dF[c][side][kk]);
      if (diff == 0.0) {
        const std::string n = std::to_string(kk);
        const std::string cam = std::to_string(c);
        LogZeroDifference(c,
                          "((m_pMeasValues[" + cam + "][eWhiteRight].SlowValue[" + n + "] - m_pMeasValues[" + cam +
                              "][eBlackRight].SlowValue[" + n + "]) == 0)",
                          kk == 3 ? "Assume dFactor[3] = 256.0" : "Assume dFactor[c] = 256.0");
      }
    }
  }
}

void CCalcLGO_Patches::DumpFactors(const char* name, int side) {
  if (!m_LocalLog.IsOpened()) return;
  m_LocalLog << name << (m_LineCounter + 1) << ",:) = [";
  for (int c = 0; c < m_NrCameras; ++c) {
    for (int k = 0; k < ColourOffsets(); ++k) {
      m_LocalLog << dFactor[c][side][ColourIndex(k)];
      m_LocalLog << (c == m_NrCameras - 1 && k == ColourOffsets() - 1 ? "];  \n" : ", ");
    }
  }
}

void CCalcLGO_Patches::CalculateFactors(const unsigned char*, double (*dF)[2][4], short (*sF)[2][4]) {
  SideFactors(kWhiteRight, kSideRight, dF, sF);
  DumpFactors("FactorR(", kSideRight);
  // The left entries keep their old contents here, which does no harm because
  // ProcessOneCamera_SSE2_16 then selects the right factor for the whole camera.
  if (m_bIgnoreWhitePatchLeft) return;
  SideFactors(kWhiteLeft, kSideLeft, dF, sF);
  DumpFactors("FactorL(", kSideLeft);
}

// Returns a separate copy for each call, so workers can change its gains and group counter without
// sharing them. Black is held at 64 units per level, the scale of the incoming samples: level 10
// becomes 640.
tSidePatchFormula CCalcLGO_Patches::Formula(int cam) const {
  tSidePatchFormula f;
  f.colour = m_ImParsInput.m_iNrColors == 3;
  f.scale = m_FactorScale;
  f.breakPoint = m_CurveBreakPoint;
  for (int k = 0; k < 4; ++k) {
    f.right[k] = dFactor[cam][kSideRight][k];
    f.left[k] = dFactor[cam][kSideLeft][k];
    f.black64[k] = 64.0 * MeasValues(cam, kBlackRight).SlowValue[k];
  }
  return f;
}

short CCalcLGO_Patches::BlackConstant(int cam, double factor, int k) const { return Formula(cam).Black(factor, k); }

double CCalcLGO_Patches::RelativePosition(int cam, int o) const {
  const int s = m_ImParsInput.m_iNrColors;
  const double sensor = m_RealPixels.empty() ? 0.0 : m_RealPixels[cam];
  // Without a resolution or a sensor length the position is unknown: the right factor.
  if (s <= 0 || m_DpiX <= 0 || sensor <= 0.0) return 1.0;
  // Converts the sample to a pixel within its camera, then to optical pixels, and divides by the
  // sensor length. At 600 dpi optical and 150 dpi scan, pixel 30 lies at 120; with first pixel 0
  // and 1200 sensor pixels the position is 0.1.
  return ((static_cast<double>(o) / s - m_pCamPixOffset[cam]) * m_OpticalResolution / m_DpiX + m_pFirstPixelIdx[cam]) /
         sensor;
}

std::int16_t tSidePatchFormula::Black(double factor, int k) const {
  // A factor of 0 (equal references) scales every sample to 0 whatever the constant.
  if (factor == 0.0) return RoundDoubleToInt16(black64[k]);
  // Chosen so that the measured black keeps its level whatever the gain. For level 10 (640) and a
  // factor of twice 256 * scale the constant is 320; the remaining 320 times 8 gives 2560, which
  // is 256 * 10.
  return RoundDoubleToInt16((1.0 - 256.0 * scale / factor) * black64[k]);
}

void tSidePatchFormula::UseRight() const {
  for (int k = 0; k < 4; ++k) {
    gain[k] = RoundDoubleToInt16(right[k]);
    blackConstant[k] = Black(right[k], k);
  }
  gainPattern.Fill(gain, colour);
  blackPattern.Fill(blackConstant, colour);
  // Ends blending for the rest of the run, so later groups reuse these patterns without
  // recomputing them.
  blending = false;
}

// Must run exactly once per eight samples, in order, because the counter selects the position. The
// first sample's position serves the whole group.
void tSidePatchFormula::NextGroup() const {
  const int g = group++;
  if (!blending) return;
  const double w = positions[8 * g];
  if (w >= breakPoint) {
    UseRight();
    return;
  }
  for (int k = 0; k < 4; ++k) {
    // A linear mix: with break point 0.25 and position 0.1 the right factor weighs 0.4 and the
    // left 0.6. Division by the break point makes the weights add up to 1.
    const double blended = w * right[k] + (breakPoint - w) * left[k];
    gain[k] = RoundDoubleToInt16((blended + 0.5) / breakPoint);
    blackConstant[k] = Black(blended / breakPoint, k);
  }
  gainPattern.Fill(gain, colour);
  blackPattern.Fill(blackConstant, colour);
}

// Corrects eight samples at once. The low and high product halves are joined to 32 bits before the
// shift, so nothing overflows: a difference of 1000 with gain 16384 gives 2000, then 4000 after
// doubling. The limit 32640 doubles to 65280, which is 255 * 256.
__m128i tSidePatchFormula::Group(__m128i x, int pos) const {
  NextGroup();
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_max_epi16(_mm_subs_epi16(x, blackPattern.Load(pos)), zero);
  const __m128i g = gainPattern.Load(pos);
  const __m128i lo = _mm_mullo_epi16(d, g);
  const __m128i hi = _mm_mulhi_epi16(d, g);
  const __m128i t0 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 13);
  const __m128i t1 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 13);
  const __m128i t = _mm_min_epi16(_mm_packs_epi32(t0, t1), _mm_set1_epi16(32640));
  return _mm_slli_epi16(_mm_max_epi16(t, zero), 1);
}

// Scalar counterpart of Group with the same saturation and limits. Lane 0 advances the group, so
// the lanes must be visited in order, starting at 0.
std::uint16_t tSidePatchFormula::Lane(std::int16_t x, int pos, int lane) const {
  if (lane == 0) NextGroup();
  const int d = std::max(qx::pipeline::SaturateInt16(x - blackPattern.Lane(pos, lane)), std::int16_t{0});
  const int t = std::clamp<int>(qx::pipeline::SaturateInt16((d * gainPattern.Lane(pos, lane)) >> 13), 0, 32640);
  return static_cast<std::uint16_t>(t << 1);
}

std::uint16_t tSidePatchFormula::Tail(double x, int k) const {
  // A run of eight samples or fewer has had no group: the right constants.
  if (group == 0 && blending) UseRight();
  const double y = right[k] / scale * 0.015625 * (x - blackConstant[k]) + 0.5;
  // Written as a negated comparison so that a NaN also gives 0, as negative values do.
  if (!(y >= 0.0)) return 0;
  return static_cast<std::uint16_t>(std::min(std::trunc(y), 65280.0));
}

void CCalcLGO_Patches::ProcessOneCamera_SSE2_16(int cam) {
  const qx::pipeline::tCameraRun run = CameraRun(cam);
  if (run.nrSamples <= 0) return;
  const int s = m_ImParsInput.m_iNrColors;
  const int o0 = m_pCamPixOffset[cam] * s;
  tSidePatchFormula f = Formula(cam);
  if (m_bIgnoreWhitePatchLeft) {
    // Also switches blending off, so the position table is not consulted.
    f.UseRight();
  } else if (m_bPositionsDue) {
    // Each worker writes only its own camera's entries.
    for (int o = o0; o < o0 + run.nrSamples; o += 8) m_pRelPixelPos[static_cast<std::size_t>(o)] = RelativePosition(cam, o);
  }
  // Shifted to the camera's first sample, so entry 8 * g matches the start of group g; only every
  // eighth entry is filled.
  f.positions = m_pRelPixelPos.data() + o0;
  qx::pipeline::RunCameraSSE2(run, f);
}
