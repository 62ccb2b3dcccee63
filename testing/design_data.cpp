/*
 * Fills the scanner data and the line mask with a consistent synthetic scanner described by
 * tDesignData. FillScannerData registers the modes and cameras first, then applies each mode in
 * turn and sets its geometry, delays and reference values. FillLineMask takes its modes,
 * resolutions and camera count from the scanner data, so that must be filled first.
 */
#include "testing/design_data.h"

namespace qx::testing {

void FillScannerData(CScannerData& data, const tDesignData& design) {
  const int n = design.nrCameras;
  data.SetNrModes(static_cast<int>(design.dpis.size()));
  for (std::size_t i = 0; i < design.dpis.size(); ++i) {
    data.AddMode(static_cast<int>(i), design.dpis[i], design.binnings[i]);
  }
  data.SetNrCam(n);
  data.SetPatchAvailable(eDW_L, true);
  data.SetPatchAvailable(eDB_R, true);
  tFilterPars pars{};
  pars.iCFCCorrectionDepth = 2;
  data.SetFilterPars(&pars);
  data.SetCenterLoad(design.centreLoad);
  data.SetLGOType(design.lgoType);
  data.SetScannerType(design.scannerType);
  for (std::size_t i = 0; i < design.dpis.size(); ++i) {
    const int dpi = design.dpis[i];
    const int s = DesignScale(dpi);
    // Applied before the setters below, which carry this mode's values. After the loop the last
    // mode of the design stays applied, so a caller that needs another must apply it.
    data.ApplyModeByIndex(static_cast<int>(i));
    data.SetMinDpiX(dpi / 2);
    data.SetMaxDpiX(dpi);
    data.SetMinDpiY(dpi / 2);
    data.SetMaxDpiY(2 * dpi);
    // The whole image of all cameras, less the overlaps, in 1/1200 inch.
    int pixels = n * 480 * s;
    // n cameras have n - 1 boundaries, and each overlap is counted once too often in the sum.
    for (int b = 0; b < n - 1; ++b) pixels -= DesignStitchValue(dpi, b);
    // Multiplying first keeps the integer division from losing the fraction: 1440 pixels at 600
    // dpi give 2880.
    const int width = pixels * 1200 / dpi;
    data.SetOrgScanWidth(width);
    data.SetAllowedScanWidth(width);
    data.SetPhysicalWidth(width);
    data.SetMinScanWidth(width / 4);
    for (int c = 0; c < n; ++c) {
      data.SetCameraLayout(c, 4 * s, 500 * s, 4 * s, 508 * s);
      data.SetAreaLayout(c, eIM, 10 * s, 480 * s, 10 * s, 480 * s);
      data.SetCameraCoarseDelay(c, 2 * c);
      data.SetCameraFineDelay(c, c);
      for (int colour = 0; colour < 3; ++colour) data.SetLineDelay(c, colour, c + colour);
      data.SetNrGrayToneMatchValues(c, 3);
      for (int p = 0; p < 3; ++p) {
        for (int colour = 0; colour < 4; ++colour) {
          for (eSide side : {eLeft, eRight}) {
            data.SetGrayToneMatchValue(p, c, colour, side, DesignMatchValue(c, p, colour, side));
          }
        }
      }
    }
    data.SetAreaLayout(0, eDW_L, 1 * s, 5 * s, -1, -1);
    data.SetAreaLayout(n - 1, eDB_R, 492 * s, 4 * s, -1, -1);
    // The largest line delay set above is (n - 1) + 2 = n + 1, for the last camera and colour 2.
    // Change both together.
    data.SetMaxLineDelay(n + 1);
    for (int b = 0; b < n - 1; ++b) data.SetCameraBoundaryStitchValue(0, b, DesignStitchValue(dpi, b));
    const int black[4] = {0x0A00, 0x0A00, 0x0A00, 0x0A00};
    const int white[4] = {0xF000, 0xF100, 0xF200, 0xF300};
    data.SetBlackWhiteRefValues(black, white);
  }
  data.UseStitchSet(0);
}

void FillLineMask(CLineMask& mask, CScannerData& data, int pipeLineOffset) {
  mask.SetNrModes(data.GetNrModes());
  mask.SetNrCam(data.GetNrCam());
  for (int m = 0; m < data.GetNrModes(); ++m) {
    // The mask's mode m gets the resolution of the data's mode m, so an index means the same mode
    // in both.
    mask.ApplyModeByIndex(m);
    mask.SetOpticalResolution(data.GetModeByIndex(m));
    for (int c = 0; c < data.GetNrCam(); ++c) {
      for (eScanMode mode : {eGrayTone, eColorTone}) mask.SetPipeLineOffset(mode, c, pipeLineOffset);
    }
  }
}

}  // namespace qx::testing
