/*
 * Synthesises raw scan lines and feeds them to a correction stage under test. Scene gives the
 * ideal level of a pixel, Raw applies the camera's drift, and Line packs the result into bytes.
 * CStripRig prepares scanner data and a mask from the same strip, so the areas the stage looks at
 * match the pixels drawn. Setup must come before Feed, and Sample then reads what reached the
 * sink.
 */
#include "testing/prelines_strip.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/scan_parameters.h"
#include "testing/correction_run.h"

namespace qx::testing {

double tPreLineStrip::Scene(int y, int x) const {
  const tPreLineLayout& l = layout;
  const int p = x % l.pixelsPerCamera;
  if (p >= l.darkStart && p <= l.darkEnd) return 0.0;
  if (y < brightLines) return white;
  if (y < brightLines + blackLines) return triangle && mark.IsBright(y - brightLines, x) ? mark.bright : black;
  if (p >= l.blackRightStart && p <= l.blackRightEnd) return black;
  // The ramp restarts in each camera: with document 120, a ramp of 0.5 and the image starting at
  // 14, pixel 34 gives 120 + 0.5 × 20 = 130.
  if (p >= l.imageStart && p <= l.imageEnd) return document + documentRamp * (p - l.imageStart);
  return white;
}

// A gain of 0.9 and an offset of 5 turn white 200 into 185. Cameras beyond the end of the drift
// list keep gain 1 and offset 0.
double tPreLineStrip::Raw(int cam, double scene) const {
  const tCameraDrift d = cam < static_cast<int>(drift.size()) ? drift[static_cast<std::size_t>(cam)] : tCameraDrift{};
  return std::clamp(d.offset + d.gain * scene, 0.0, 255.0);
}

std::vector<std::uint8_t> tPreLineStrip::Line(int y) const {
  std::vector<std::uint8_t> line(static_cast<std::size_t>(BytesPerLine()));
  for (int x = 0; x < PixelsPerLine(); ++x) {
    const double level = Raw(x / layout.pixelsPerCamera, Scene(y, x));
    for (int c = 0; c < colours; ++c) {
      const std::size_t at = (static_cast<std::size_t>(x) * colours + c) * bytesPerSample;
      if (bytesPerSample == 2) {
        // Raw's clamp keeps this in range: the highest level, 255, becomes 65280, which fits 16
        // bits.
        const auto v = static_cast<std::uint16_t>(std::lround(level * 256.0));
        line[at] = static_cast<std::uint8_t>(v & 0xFF);
        line[at + 1] = static_cast<std::uint8_t>(v >> 8);
      } else {
        line[at] = static_cast<std::uint8_t>(std::lround(level));
      }
    }
  }
  return line;
}

void FillPreLineMask(CLineMask& mask, const tPreLineStrip& strip, int dpi) {
  const tPreLineLayout& l = strip.layout;
  mask.SetNrModes(1);
  mask.SetNrCam(strip.cameras);
  mask.ApplyModeByIndex(0);
  mask.SetOpticalResolution(dpi);
  for (int c = 0; c < strip.cameras; ++c) {
    mask.SetNrPixels(c, l.pixelsPerCamera);
    mask.SetNrTotalPixels(c, l.pixelsPerCamera);
    mask.MaskAll(c);
    mask.SetArea(c, eCCD_BL, l.darkStart, l.darkEnd);
    if (l.whiteLeft) mask.SetArea(c, eDW_L, l.whiteLeftStart, l.whiteLeftEnd);
    mask.SetArea(c, eIM, l.imageStart, l.imageEnd);
    mask.SetArea(c, eDB_R, l.blackRightStart, l.blackRightEnd);
    mask.SetArea(c, eDW_R, l.whiteRightStart, l.whiteRightEnd);
  }
  mask.AllPixelsRequested(true);
  mask.IndexAreas(0);
}

CStripRig::CStripRig(const tPreLineStrip& s, int d) : strip(s), dpi(d) {
  tDesignData design;
  design.nrCameras = strip.cameras;
  design.dpis = {dpi};
  design.binnings = {1};
  design.lgoType = eLGO_PatchPreLines;
  FillScannerData(data, design);
  data.ApplyMode(dpi);
  data.SetPatchAvailable(eDW_L, strip.layout.whiteLeft);
  data.SetPatchAvailable(eDB_R, true);
  for (int c = 0; c < strip.cameras; ++c) {
    for (int k = 0; k < 4; ++k) {
      // References use the same × 256 scale as the 16-bit samples, so white 200 is stored as
      // 51200. All four colour indices are filled, however many colours the strip has.
      data.SetDummyPatchRef(c, eDB_R, k, static_cast<int>(std::lround(strip.black * 256.0)));
      data.SetDummyPatchRef(c, eDW_R, k, static_cast<int>(std::lround(strip.white * 256.0)));
      data.SetDummyPatchRef(c, eDW_L, k, static_cast<int>(std::lround(strip.white * 256.0)));
    }
  }
  FillPreLineMask(mask, strip, dpi);
}

// The stage receives pointers to the rig's sink, data and mask, so the rig should outlive the
// stage's use.
int CStripRig::Setup(CCalculation& stage, int height, int offsetY) {
  stage.SetSuccessor(&sink);
  stage.Init(&data, strip.bytesPerSample == 2, true, true, eCalcSSE2, false, eRegular);
  CImPar p = Parameters(height, offsetY);
  return stage.SetupForScan(&p, &mask);
}

CImPar CStripRig::Parameters(int height, int offsetY) const {
  CImPar p;
  p.m_iNrColors = strip.colours;
  p.m_iBytesPerSample = strip.bytesPerSample;
  p.SetNrCam(strip.cameras);
  for (int c = 0; c < strip.cameras; ++c) p.SetPixelsPerCamera(c, strip.layout.pixelsPerCamera);
  ScanPar::OutputType(p) = eStitched;
  ScanPar::DpiX(p) = dpi;
  ScanPar::DpiY(p) = dpi;
  ScanPar::Height(p) = height;
  ScanPar::OffsetY(p) = offsetY;
  return p;
}

void CStripRig::Feed(CCalculation& stage, const std::vector<std::uint8_t>& line) { FeedLine(stage, sink, line); }

void CStripRig::Feed(CCalculation& stage, int y) { Feed(stage, strip.Line(y)); }

// Joins two bytes, low one first: 0x00 and 0xC8 give 51200. A buffer or sample out of range throws
// through at().
int CStripRig::Sample(std::size_t b, int j) const {
  const std::vector<std::uint8_t>& d = sink.Buffers().at(b).data;
  const std::size_t at = 2 * static_cast<std::size_t>(j);
  return d.at(at) | d.at(at + 1) << 8;
}

}  // namespace qx::testing
