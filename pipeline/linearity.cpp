/*
 * Maps the image samples of a line through lookup tables, one per camera and colour. A table is
 * made in two steps: the scanner data's points give a piecewise linear curve, and the scan's black
 * and white points are then laid over that curve into a second table, the one the line step reads.
 * Initialisation and notifications load the points and refresh the curves; the set-up for a scan
 * adds the black and white points and the pixel counts, so it must come before any line.
 * Remembered inputs let either step be skipped when nothing changed.
 */
#include "pipeline/linearity.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace qx::pipeline {

namespace {

// A table entry from a curve value: rounded to the nearest, limited to the entry's range.
std::uint16_t Entry(double v) {
  const double x = v + 0.5;
  // Written as a negated test so that NaN, which fails every comparison, also gives 0. Both limits
  // come before the cast, because converting a double outside the target's range is undefined.
  if (!(x >= 0.0)) return 0;
  if (x >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(x);
}

// A cast alone would wrap, turning 65536 into 0.
std::uint16_t Level(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); }

}  // namespace

// Joins 0/0, the five points and maximum/maximum with straight lines. With BP 10/20 and GP1 60/70,
// input 5 gives 10 and input 35 gives 45.
void LinearityCurve(const tLinearityPoints& p, int size, int maximum, std::uint16_t* lut) {
  const float bpIn = static_cast<float>(p.BP.In), bpOut = static_cast<float>(p.BP.Out);
  const float g1In = static_cast<float>(p.GP1.In), g1Out = static_cast<float>(p.GP1.Out);
  const float g2In = static_cast<float>(p.GP2.In), g2Out = static_cast<float>(p.GP2.Out);
  const float g3In = static_cast<float>(p.GP3.In), g3Out = static_cast<float>(p.GP3.Out);
  const float wpIn = static_cast<float>(p.WP.In), wpOut = static_cast<float>(p.WP.Out);
  const auto max = static_cast<float>(maximum);
  // t is 0 at point a and 1 at point b. The branches below call it only where bIn lies above aIn,
  // so the divisor is not zero.
  auto between = [](float i, float aIn, float aOut, float bIn, float bOut) {
    const float t = (i - aIn) / (bIn - aIn);
    return aOut * (1.0f - t) + t * bOut;
  };
  // The tests run in this order, so points with equal inputs skip their empty segment;
  // each segment is reached only with its lower point at or below i.
  for (int i = 0; i < size; ++i) {
    const auto fi = static_cast<float>(i);
    float v;
    // A black input of 0 never gets here, since i starts at 0; bpIn is therefore positive in the
    // division.
    if (i < p.BP.In) {
      const float t = fi / bpIn;
      v = bpOut * t + (1.0f - t) * 0.0f;
    } else if (i < p.GP1.In) {
      v = between(fi, bpIn, bpOut, g1In, g1Out);
    } else if (i < p.GP2.In) {
      v = between(fi, g1In, g1Out, g2In, g2Out);
    } else if (i < p.GP3.In) {
      v = between(fi, g2In, g2Out, g3In, g3Out);
    } else if (i <= p.WP.In) {
      // A segment of no width holds only the white point's input: its output.
      v = p.WP.In == p.GP3.In ? wpOut : between(fi, g3In, g3Out, wpIn, wpOut);
    } else {
      // A white input equal to maximum leaves no i for this branch, which would otherwise divide
      // by zero.
      v = between(fi, wpIn, wpOut, max, max);
    }
    lut[i] = Entry(static_cast<double>(v));
  }
}

// Sets entries up to the black point to bo and those from the white point on to wo, and shifts the
// curve in between. Example with an identity curve of 256 entries, bi = 10, bo = 0, wi = 245, wo =
// 255: iBP is 10 and iWP is 246, so entries 0 … 10 are 0 and 246 … 255 are 255. Entry 128 has f =
// 118 / 237 and becomes 128 - 5.02 + 4.98, rounded to 128.
void LinearityWithBWPoint(const std::uint16_t* curve, int size, int maximum, int bi, int bo, int wi, int wo,
                          std::uint16_t* lut) {
  int iBP = 0;
  if (curve[0] < bi) {
    const std::uint16_t* reached = std::find_if(curve, curve + size, [bi](std::uint16_t v) { return v >= bi; });
    if (reached == curve + size) {
      // Everything lies below the black point.
      std::fill(lut, lut + size, Level(bo));
      return;
    }
    iBP = static_cast<int>(reached - curve);
  }
  std::fill(lut, lut + iBP + 1, Level(bo));
  int iWP;
  if (iBP + 1 >= size) {
    iWP = std::min(iBP + 2, maximum);
  } else {
    // Stands for "wi never reached"; the limit below then makes it maximum, so only the last entry
    // gets the white output.
    int found = size + 1;
    for (int j = iBP + 1; j < size; ++j) {
      if (curve[j] >= wi) {
        // The entry that reaches wi is still interpolated; the constant white part begins one
        // later.
        found = j + 1;
        break;
      }
    }
    iWP = std::min(found, maximum);
  }
  // Happens when bi is first reached at the last entry: with 256 entries iBP is 255 and iWP is
  // limited to 255, leaving no entry for the white part.
  if (iWP < iBP + 1) {
    ENGINE_LOG(0) << "i = " << iBP + 1 << ", iWP = " << iWP << "\n";
    RAISE_ENGINE_ERROR("(i != iWP)");
  }
  for (int k = iBP + 1; k < iWP; ++k) {
    // f stays above 0 and below 1, so the shift moves gradually from bo - bi at the black end to
    // wo - wi at the white end.
    const float f = static_cast<float>(k - iBP) / static_cast<float>(iWP - iBP + 1);
    const float v = curve[k] - static_cast<float>(bi - bo) * (1.0f - f) + static_cast<float>(wo - wi) * f;
    lut[k] = Entry(static_cast<double>(v));
  }
  std::fill(lut + iWP, lut + size, Level(wo));
}

}  // namespace qx::pipeline

namespace {

bool SamePoint(const tLinearityPoint& a, const tLinearityPoint& b) { return a.In == b.In && a.Out == b.Out; }

bool SamePoints(const tLinearityPoints& a, const tLinearityPoints& b) {
  return SamePoint(a.BP, b.BP) && SamePoint(a.GP1, b.GP1) && SamePoint(a.GP2, b.GP2) && SamePoint(a.GP3, b.GP3) &&
         SamePoint(a.WP, b.WP);
}

}  // namespace

CCalcLinearity::CCalcLinearity() { m_Type = eLIN; }

CCalcLinearity::~CCalcLinearity() { DeleteAll(); }

// The built flags must go together with the curves: a flag that outlived its table would keep a
// new table from being filled. Empty tables also tell the other methods that there is nothing to
// work with.
void CCalcLinearity::DeleteAll() {
  m_pNrActiveImagePixelsPerCam.clear();
  m_pLinearity.clear();
  m_LutWithoutBW.clear();
  m_LutWithBW.clear();
  m_CurveBuiltFrom.clear();
  m_CurveBuilt.clear();
}

void CCalcLinearity::IndividualReinit() {
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcLinearity");
  // Set before the variant is selected, because the SSE2 variants of this stage only raise.
  m_CalcMode = eCalcNormal;
  SelectVariant(kStandardVariants);
  // Tables built for the other precision would be indexed past their end.
  if (!m_LutWithBW.empty() && m_TableSize != (m_b16BitCalc ? 65536 : 256)) {
    // InitLuts leaves neutral points and zeroed tables, so the scanner's points have to be loaded
    // again straight after it.
    InitLuts();
    UpdateLinearityLuts();
  }
}

// A full initialisation sizes the tables first, since Notify does nothing while they are empty.
void CCalcLinearity::IndividualInit(bool reinit) {
  IndividualReinit();
  if (reinit) return;
  InitLuts();
  Notify(eLinearityPoints);
}

void CCalcLinearity::Notify(eNotification what) {
  if (m_MemoryMode == eZero) return;
  if (what != eLinearityPoints && what != eMode) return;
  if (m_pScannerData == nullptr || m_LutWithBW.empty()) return;
  // With counts of 0 the line step writes nothing until the next set-up has laid the black and
  // white points over the new curves.
  std::fill(m_pNrActiveImagePixelsPerCam.begin(), m_pNrActiveImagePixelsPerCam.end(), 0);
  ENGINE_LOG(3) << "LAST USED LINEARITY DATA:"
                << "\n";
  UpdateLinearityLuts();
}

void CCalcLinearity::InitLuts() {
  DeleteAll();
  m_NrCameras = m_pScannerData->GetNrCam();
  m_bRuntimeGrayMatching = m_pScannerData->DisableGrayPatches();
  // With runtime gray matching all cameras share the tables of camera 0, so only one set is made.
  m_NrRelevantCameras = m_bRuntimeGrayMatching ? 1 : m_NrCameras;
  ENGINE_LOG(2) << "m_NrRelevantCameras: " << m_NrRelevantCameras
                << (m_bRuntimeGrayMatching ? " (because runtime gray matching is active)"
                                           : " (because runtime gray matching is not active)")
                << "\n";
  // Leaves the tables empty, which Notify, ApplyUserBWPoint and Run test for.
  if (m_MemoryMode == eZero || m_NrCameras < 1) return;
  m_TableSize = m_b16BitCalc ? 65536 : 256;
  m_Maximum = m_TableSize - 1;
  m_pNrActiveImagePixelsPerCam.assign(static_cast<std::size_t>(m_NrCameras), 0);
  const int white = m_b16BitCalc ? 255 * 256 : 255;
  // Neutral points give an identity curve: a straight line from 0 to white, continued from white
  // to the maximum.
  const tLinearityPoints neutral = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {white, white}};
  // Four tables per camera: 0 to 2 for the colours and 3 for gray. In 16 bits one set of four
  // takes 512 KiB.
  const auto tables = static_cast<std::size_t>(m_NrRelevantCameras) * 4;
  m_pLinearity.assign(tables, neutral);
  m_LutWithoutBW.assign(tables * static_cast<std::size_t>(m_TableSize), 0);
  m_CurveBuiltFrom.assign(tables, neutral);
  m_CurveBuilt.assign(tables, 0);
  m_LutWithBW.assign(tables * static_cast<std::size_t>(m_TableSize), 0);
  InitBWPoints();
}

void CCalcLinearity::UpdateLinearityLuts() {
  ENGINE_LOG(2) << (m_bRuntimeGrayMatching ? "Disabling G1, G2, G3 values" : "Not disabling G1, G2, G3 values") << "\n";
  for (int c = 0; c < m_NrRelevantCameras; ++c) {
    for (int k = 0; k < 4; ++k) {
      tLinearityPoints& p = m_pLinearity[static_cast<std::size_t>(c) * 4 + static_cast<std::size_t>(k)];
      m_pScannerData->GetLinearity(c, k, &p);
      // The scanner data holds points on the 16-bit scale. The integer division drops the
      // remainder, so 65280 becomes 255 and 1000 becomes 3.
      if (!m_b16BitCalc) {
        for (tLinearityPoint* point : {&p.BP, &p.GP1, &p.GP2, &p.GP3, &p.WP}) {
          point->In /= 256;
          point->Out /= 256;
        }
      }
      // Grey points at 0/0 make their segments empty; from the black input on, the curve then
      // follows the line from 0/0 to the white point.
      if (m_bRuntimeGrayMatching) p.GP1 = p.GP2 = p.GP3 = {0, 0};
      if (g_iLogLevel > 3) {
        const std::pair<const char*, const tLinearityPoint*> named[] = {{"].BP.In / Out = ", &p.BP},
                                                                        {"].GP1.In / Out = ", &p.GP1},
                                                                        {"].GP2.In / Out = ", &p.GP2},
                                                                        {"].GP3.In / Out = ", &p.GP3},
                                                                        {"].WP.In / Out = ", &p.WP}};
        for (const auto& [text, point] : named) {
          CLog::GetLog() << "  m_pLinearity[" << c << "][" << k << text << point->In << ", " << point->In / 256
                         << point->Out / 256 << "\n";
        }
      }
    }
  }
  for (int c = 0; c < m_NrRelevantCameras; ++c)
    for (int k = 0; k < 4; ++k) CreateLutWithoutUserBWPoint(c, k);
  // The dump reads camera index 1, so it needs a second set of tables. The printed indices count
  // from 1.
  if (g_iLogLevel > 3 && m_NrRelevantCameras > 1) {
    CLog::GetLog() << "Linearity values excluding BW point: "
                   << "\n";
    const std::uint16_t* lut = Curve(1, 0);
    for (int i = 0; i < m_TableSize; ++i)
      CLog::GetLogNoTime() << "      LutWithoutUserBWPoint(" << 2 << "," << 1 << "," << i + 1 << ") = " << lut[i]
                           << ";\n";
  }
  // Forgets the applied black and white points, so the next set-up rebuilds the final tables from
  // the new curves even if the user's points are unchanged.
  InitBWPoints();
}

void CCalcLinearity::CreateLutWithoutUserBWPoint(int cam, int colour) {
  if (m_MemoryMode == eZero || m_LutWithoutBW.empty()) return;
  std::uint16_t* lut = m_LutWithoutBW.data() + TableIndex(cam, colour);
  const std::size_t index = static_cast<std::size_t>(cam) * 4 + static_cast<std::size_t>(colour);
  // A curve of 65,536 entries from the same points is the same curve: every scan's mode
  // notification made all of them again (a tenth of the host's processor time in a whole
  // calibration).
  const tLinearityPoints& points = m_pLinearity[index];
  // The flag is needed beside the comparison: the remembered points start as neutral, so a neutral
  // curve would seem built while its table is still all zeros.
  if (m_CurveBuilt[index] == 0 || !SamePoints(m_CurveBuiltFrom[index], points)) {
    qx::pipeline::LinearityCurve(points, m_TableSize, m_Maximum, lut);
    m_CurveBuiltFrom[index] = points;
    m_CurveBuilt[index] = 1;
  }
  if (g_iLogLevel > 3 && cam == 1 && colour == 0) {
    for (int i = 0; i < m_TableSize; ++i)
      CLog::GetLogNoTime() << "      LUT_WithoutUserBWPoint(" << 2 << "," << 1 << "," << i + 1 << ") = " << lut[i]
                           << ";\n";
  }
}

// With -1 in every entry the next comparison fails, unless the scan's own values are all -1 too.
void CCalcLinearity::InitBWPoints() { std::fill(std::begin(m_LastBWPoints), std::end(m_LastBWPoints), -1); }

// Compares on the scale of the calculation, because ApplyUserBWPoint scales the scan's values
// before it calls this.
bool CCalcLinearity::IsEqualBWPoints() {
  return std::equal(std::begin(m_LastBWPoints), std::end(m_LastBWPoints), std::begin(m_ImParsInput.m_iScanPar2));
}

void CCalcLinearity::CopyBWPoints() {
  std::copy(std::begin(m_ImParsInput.m_iScanPar2), std::end(m_ImParsInput.m_iScanPar2), std::begin(m_LastBWPoints));
}

int CCalcLinearity::IndividualSetupForScan(CLineMask* mask) {
  if (m_MemoryMode == eZero) return 0;
  ApplyUserBWPoint(mask);
  return 0;
}

void CCalcLinearity::ApplyUserBWPoint(CLineMask*) {
  if (m_MemoryMode == eZero || m_LutWithBW.empty()) return;
  if (m_b16BitCalc) {
    // Scales the points in place, 255 to 65280, so this may run only once for each fresh set of
    // input parameters.
    for (int& v : m_ImParsInput.m_iScanPar2) v <<= 8;
  }
  for (int c = 0; c < m_NrCameras; ++c) {
    if (ScanPar::OutputType(m_ImParsInput) == eTotalPixels)
      RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in LIN");
    // Taken over on every set-up, also when the points are unchanged, since the line width can
    // differ from scan to scan.
    m_pNrActiveImagePixelsPerCam[static_cast<std::size_t>(c)] = m_ImParsInput.GetPixelsPerCamera(c);
    ENGINE_LOG(2) << "  m_pNrActiveImagePixelsPerCam[iCamNr]: "
                  << m_pNrActiveImagePixelsPerCam[static_cast<std::size_t>(c)] << "\n";
  }
  if (IsEqualBWPoints()) {
    ENGINE_LOG(2) << "  No need to recalculate BW points in Linearity"
                  << "\n";
  } else {
    ENGINE_LOG(2) << "  Recalculating BW points in Linearity"
                  << "\n";
    // The curve is only read here and the result goes to the other table, so new black and white
    // points never need the curve rebuilt.
    for (int c = 0; c < m_NrRelevantCameras; ++c) {
      for (int k = 0; k < 4; ++k) {
        using ScanPar::BWPoint;
        qx::pipeline::LinearityWithBWPoint(
            Curve(c, k), m_TableSize, m_Maximum, BWPoint(m_ImParsInput, k, ScanPar::eBP_In),
            BWPoint(m_ImParsInput, k, ScanPar::eBP_Out), BWPoint(m_ImParsInput, k, ScanPar::eWP_In),
            BWPoint(m_ImParsInput, k, ScanPar::eWP_Out), m_LutWithBW.data() + TableIndex(c, k));
      }
    }
  }
  if (g_iLogLevel > 3 && m_NrRelevantCameras > 1) {
    CLog::GetLog() << "Linearity values including BW point: "
                   << "\n";
    const std::uint16_t* lut = Lut(1, 0);
    for (int i = 0; i < m_TableSize; ++i)
      CLog::GetLogNoTime() << "      LUT_BW(" << 2 << "," << 1 << "," << i + 1 << ") = " << lut[i] << ";\n";
  }
  // Comes last, because the comparison above still needs the values of the previous set-up.
  CopyBWPoints();
}

bool CCalcLinearity::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  return RunVariant(line, repeat);
}

// The samples are read at the input's width whatever the calculation's: a line is never
// read past its end.
bool CCalcLinearity::ProcessNormal_8(const unsigned char* line, bool) {
  // An 8-bit sample stays inside a table of either size; Run checks the table size for 16-bit
  // samples.
  if (m_b16BitInput) {
    Run<std::uint16_t>(line);
  } else {
    Run<std::uint8_t>(line);
  }
  return false;
}

// Run chooses the sample width from the input, so both variants can share one path.
bool CCalcLinearity::ProcessNormal_16(const unsigned char* line, bool repeat) { return ProcessNormal_8(line, repeat); }

bool CCalcLinearity::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcLinearity::ProcessSSE2_8 is not yet implemented");
}

bool CCalcLinearity::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcLinearity::ProcessSSE2_16 is not yet implemented");
}

template <typename Sample>
void CCalcLinearity::Run(const unsigned char* line) {
  if (m_MemoryMode == eZero) RAISE_ENGINE_ERROR("Linearity not active for eZero");
  // Without a buffer, a line or tables the step does nothing and raises no error.
  if (m_pBufOut == nullptr || line == nullptr || m_LutWithBW.empty()) return;
  // A sample indexes its table: the tables must cover the sample's range.
  if (sizeof(Sample) == 2 && m_TableSize != 65536) RAISE_ENGINE_ERROR("Linearity tables do not fit the samples");
  const bool colour = ScanPar::ColorsPerPixel(m_ImParsInput) == 3;
  const auto* in = reinterpret_cast<const Sample*>(line);
  auto* out = reinterpret_cast<Sample*>(m_pBufOut->pData);
  // Counts samples, not pixels, and runs on across the cameras, whose pixels lie one after the
  // other: after 70 colour pixels the next camera starts at sample 210.
  std::size_t i = 0;
  for (int c = 0; c < m_NrCameras; ++c) {
    const int t = m_bRuntimeGrayMatching ? 0 : c;
    const std::uint16_t* t0 = Lut(t, 0);
    const std::uint16_t* t1 = Lut(t, 1);
    const std::uint16_t* t2 = Lut(t, 2);
    const std::uint16_t* t3 = Lut(t, 3);
    // The count set for this scan; 0 after a notification, so the camera is then skipped.
    const int n = m_pNrActiveImagePixelsPerCam[static_cast<std::size_t>(c)];
    for (int p = 0; p < n; ++p) {
      if (colour) {
        out[i] = static_cast<Sample>(t0[in[i]]);
        out[i + 1] = static_cast<Sample>(t1[in[i + 1]]);
        out[i + 2] = static_cast<Sample>(t2[in[i + 2]]);
        i += 3;
      } else {
        // Gray samples use the fourth table, not one of the three colour tables.
        out[i] = static_cast<Sample>(t3[in[i]]);
        ++i;
      }
    }
  }
}
