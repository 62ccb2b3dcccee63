/*
 * Joins the cameras of a line into one, first by a plain cut and then, in the derived stage, with
 * a cross-fade over each boundary. Set-up splits every boundary's live-stitch width between its
 * two cameras, adds the random pixels and checks the resulting plan; the line methods only apply
 * it. The blurred stage runs the base set-up first and derives from its plan the range of
 * positions it may fade. For each line it cuts one camera at a time and blends it with the one
 * before, reading the dropped pixels from the input line.
 */
#include "matching/stitch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/corvane_ini.h"
#include "engine/engine_log.h"
#include "engine/line_mask.h"
#include "engine/scan_parameters.h"
#include "engine/scanner_data.h"

namespace {

// The halves of a boundary of live-stitch width s: the camera left of it drops s/2
// rounded away from zero, the camera right of it s/2 truncated, so they add up to s.
int LeftCameraShare(int s) { return s >= 0 ? (s + 1) >> 1 : (s - 1) / 2; }
// A width of 5 splits into 3 and 2, a width of -5 into -3 and -2.
int RightCameraShare(int s) { return s / 2; }

int RandomPixels(CLineMask* mask, int c, eSide side) { return mask != nullptr ? mask->GetNrRandomPixels(c, side) : 0; }

// Copying the bytes avoids a cast to T*, which would need the address to be aligned for T.
template <typename T>
T LoadSample(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void StoreSample(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

// ---- The plain cut-and-join -------------------------------------------------------------

CCalcStitch::CCalcStitch() { m_Type = eNoCalc; }

// The call below names the class, so it does not dispatch to an override in a subclass. A reinit
// stops after it and keeps the vectors as they are.
void CCalcStitch::IndividualInit(bool reinit) {
  // The base's own precision check and variant choice, also for a subclass.
  CCalcStitch::IndividualReinit();
  if (reinit) return;
  NrCam = std::max(m_pScannerData->GetNrCam(), 0);
  m_pNrActiveImagePixelsPerCam.assign(static_cast<std::size_t>(NrCam), 0);
  m_pNrPixRemoveLeft.assign(static_cast<std::size_t>(NrCam), 0);
  m_pNrPixRemoveRight.assign(static_cast<std::size_t>(NrCam), 0);
}

void CCalcStitch::IndividualReinit() {
  // Samples are cut without conversion, so both sides must have the same width.
  if (m_b16BitInput != m_b16BitOutput) RAISE_ENGINE_ERROR("No up/downgrade 8/16 Bit modes done by CCalcStitch");
  m_CalcMode = eCalcNormal;
  SelectVariant(kNormalOnlyVariants);
}

int CCalcStitch::IndividualSetupForScan(CLineMask* mask) {
  const int type = ScanPar::OutputType(m_ImParsInput);
  if (type == eTotalPixels) RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eTotalPixels in STITCH");
  if (type == eRealPixels) RAISE_ENGINE_ERROR("Unhandled: m_ImParsInput.outputType == eRealPixels in STITCH");
  m_Colours = std::max(ScanPar::ColorsPerPixel(m_ImParsInput), 1);

  std::vector<int>& p = m_pNrActiveImagePixelsPerCam;
  for (int c = 0; c < NrCam; ++c) {
    p[c] = m_ImParsInput.GetPixelsPerCamera(c);
    ENGINE_LOG(2) << "  m_pNrActiveImagePixelsPerCam[" << c << "] = " << p[c] << "\n";
  }
  const int dpi = ScanPar::DpiX(m_ImParsInput);
  for (int c = 0; c < NrCam; ++c) {
    // Both conditions test the pixel count of the camera left of the boundary, so its two halves
    // are dropped together or not at all. The outer ends of the first and last camera have no
    // boundary and lose only random pixels.
    const int right = c + 1 < NrCam && p[c] != 0 ? LeftCameraShare(m_pScannerData->GetBoundaryLiveStitch(c, dpi)) : 0;
    const int left = c > 0 && p[c - 1] != 0 ? RightCameraShare(m_pScannerData->GetBoundaryLiveStitch(c - 1, dpi)) : 0;
    // With a boundary width of 5 and one random pixel at each end, the left camera drops 3 + 1 at
    // its end and the right one 2 + 1 at its start.
    m_pNrPixRemoveLeft[c] = left + RandomPixels(mask, c, eLeft);
    m_pNrPixRemoveRight[c] = right + RandomPixels(mask, c, eRight);
    m_ImParsOutput.ChangesPixelsPerCamera(c, -m_pNrPixRemoveRight[c]);
    m_ImParsOutput.ChangesPixelsPerCamera(c, -m_pNrPixRemoveLeft[c]);
    ENGINE_LOG(2) << "  m_pNrPixRemoveLeft[" << c << "]    = " << m_pNrPixRemoveLeft[c] << "\n";
    ENGINE_LOG(2) << "  m_pNrPixRemoveRight[" << c << "]   = " << m_pNrPixRemoveRight[c] << "\n";
  }

  m_Plan.nrPixels = p;
  m_Plan.removeLeft = m_pNrPixRemoveLeft;
  m_Plan.removeRight = m_pNrPixRemoveRight;
  // A plan that fails here raises before a line is processed, and the blurred set-up never gets to
  // derive its fade ranges from it.
  switch (qx::matching::CheckCut(m_Plan)) {
    case qx::matching::eCutFault::eWritesBeforeLine:
      RAISE_ENGINE_ERROR("CCalcStitch: the removals move the write position before the start of the line");
    case qx::matching::eCutFault::eReadsOutsideLine:
      RAISE_ENGINE_ERROR("CCalcStitch: the removals keep pixels outside the input line");
    case qx::matching::eCutFault::eNone:
      break;
  }
  return 0;
}

bool CCalcStitch::IndividualProcessor(const unsigned char* line, bool repeat, bool*) {
  RunVariant(line, repeat);
  return false;
}

unsigned char* CCalcStitch::OutputLine() {
  return qx::matching::CutOutput(m_Plan, m_pBufOut, m_Colours * (m_b16BitCalc ? 2 : 1));
}

bool CCalcStitch::ProcessNormal_8(const unsigned char* line, bool) {
  if (unsigned char* out = OutputLine()) qx::matching::CutAndJoin(m_Plan, line, out, m_Colours);
  return false;
}

bool CCalcStitch::ProcessNormal_16(const unsigned char* line, bool) {
  if (unsigned char* out = OutputLine()) qx::matching::CutAndJoin(m_Plan, line, out, 2 * m_Colours);
  return false;
}

bool CCalcStitch::ProcessSSE2_8(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcStitch::ProcessSSE2_8 is not yet implemented");
}

bool CCalcStitch::ProcessSSE2_16(const unsigned char*, bool) {
  RAISE_ENGINE_ERROR("CCalcStitch::ProcessSSE2_16 is not yet implemented");
}

// ---- The blurred stitch -----------------------------------------------------------------

CCalcBlurredStitch::CCalcBlurredStitch() {
  m_Type = eST;
  // Read once at construction, so a changed setting takes effect only in a new stage; any value
  // other than 1 leaves the marks off.
  m_bMarkStitchArea = ReadCorvaneIniFile("EXTRAS", "MARK_STITCH_AREA", 0) == 1;
}

// Takes effect from the next line without a new set-up, because the fade ranges are computed
// whether or not blurring is on.
void CCalcBlurredStitch::DoBlur(bool blur) {
  m_bBlur = blur;
  ENGINE_LOG(2) << "Blurring : " << blur << "\n";
}

int CCalcBlurredStitch::IndividualSetupForScan(CLineMask* mask) {
  const int r = CCalcStitch::IndividualSetupForScan(mask);
  const qx::matching::tCutPlan& plan = Plan();
  m_FadeFirst.assign(static_cast<std::size_t>(NrCam), 0);
  m_FadeEnd.assign(static_cast<std::size_t>(NrCam), 0);
  for (int c = 1; c < NrCam; ++c) {
    const int width = plan.removeRight[c - 1] + plan.removeLeft[c];
    // The range stays empty at [0, 0), which also keeps Join from dividing by a width of 0.
    if (plan.Kept(c) <= 0 || width <= 0) continue;
    // Position j is output pixel firstOut - L + j, pixel firstIn - W + j of camera c-1
    // and pixel firstIn + j of camera c; an overlap wider than the cameras around it
    // would reach outside the line, and those positions stay as cut.
    const int out0 = plan.firstOut[c] - plan.removeLeft[c];
    const int in0 = plan.firstIn[c];
    // The lower bounds keep the output position and camera c-1's input position from going below
    // 0: with a width of 6 and camera c starting at input pixel 4, j starts at 2 or later. The
    // upper bounds end the fade at camera c's last kept pixel and at the end of the input line.
    m_FadeFirst[c] = std::max({0, -out0, width - in0});
    m_FadeEnd[c] = std::min({width, plan.Kept(c) + plan.removeLeft[c], plan.inputPixels - in0});
  }
  return r;
}

template <typename T>
void CCalcBlurredStitch::Join(const unsigned char* line) {
  unsigned char* out = OutputLine();
  if (out == nullptr) return;
  const qx::matching::tCutPlan& plan = Plan();
  const int colours = Colours();
  const std::size_t pixel = sizeof(T) * static_cast<std::size_t>(colours);
  for (int c = 0; c < NrCam; ++c) {
    // The cut has to come before the fade, which blends into what the output already holds: camera
    // c-1 from the previous pass and camera c from this call.
    qx::matching::CutCamera(plan, c, line, out, static_cast<int>(pixel));
    if (c == 0) continue;
    const int left = plan.removeLeft[c];
    const int width = plan.removeRight[c - 1] + left;
    if (m_bBlur) {
      for (int j = m_FadeFirst[c]; j < m_FadeEnd[c]; ++j) {
        const double t = static_cast<double>(j) / width;
        unsigned char* o = out + static_cast<std::size_t>(plan.firstOut[c] - left + j) * pixel;
        // Before the camera's own kept part the output holds camera c-1, which fades
        // out; from there on it holds camera c, which fades in.
        const bool heldByPrevious = j < left;
        const unsigned char* i =
            line + static_cast<std::size_t>(heldByPrevious ? plan.firstIn[c] + j : plan.firstIn[c] - width + j) * pixel;
        // With 3 pixels dropped on the left of the seam and 2 on the right, the width is 5. Camera
        // c-1 weighs 1.0 at j = 0, 0.8 at j = 1 and, now read from the input, 0.6 at j = 2, so the
        // ramp runs on evenly across the seam.
        const double outWeight = heldByPrevious ? 1.0 - t : t;
        const double inWeight = 1.0 - outWeight;
        for (int k = 0; k < colours; ++k) {
          // Adding 0.5 makes the truncating cast round to nearest. The weights add up to 1, so the
          // result stays within the range of T: 100 from camera c-1 and 200 from camera c at j = 1
          // of 5 give 120.
          const double v = LoadSample<T>(i + k * sizeof(T)) * inWeight + LoadSample<T>(o + k * sizeof(T)) * outWeight + 0.5;
          StoreSample<T>(o + k * sizeof(T), static_cast<T>(v));
        }
      }
    }
    if (m_bMarkStitchArea) {
      // Drawn after the fade so that this boundary's blend cannot lighten them; a seam at output
      // pixel 100 gets marks at 80 and 120.
      for (int mark : {plan.firstOut[c] - kSeamMarkDistance, plan.firstOut[c] + kSeamMarkDistance}) {
        if (mark >= 0 && mark < plan.outputPixels) std::memset(out + static_cast<std::size_t>(mark) * pixel, 0, pixel);
      }
    }
  }
}

bool CCalcBlurredStitch::ProcessNormal_8(const unsigned char* line, bool) {
  Join<std::uint8_t>(line);
  return false;
}

bool CCalcBlurredStitch::ProcessNormal_16(const unsigned char* line, bool) {
  Join<std::uint16_t>(line);
  return false;
}
