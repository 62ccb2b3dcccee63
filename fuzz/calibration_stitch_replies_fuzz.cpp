// What the calibration scanner object reads out of the replies of its mode, start/stop,
// patch, K-plate, CCD black, stitch, alignment, lens and displacement commands, through
// the flat interface on a scanner that answers every command from the input.
//
// Input: the camera count (page 0xC1 byte 19), the mode bits (byte 125), the page length
// byte (byte 3) and a flags byte (bit 0 a software scanner, bit 1 lens correction), then
// per command a result byte, a 16-bit little-endian count and that many reply bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/calibration_flat_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::FlatCalibrationScanner flat(data, size);
  CScanner& scanner = flat.scanner;
  CScanner::ResetProcessCaches();
  std::vector<unsigned char> c1(255, 0), c3(255, 0);
  c1[19] = flat.In().U8();
  c1[125] = flat.In().U8();
  c1[3] = flat.In().U8();
  const std::uint8_t flags = flat.In().U8();
  c1[124] = flags & 1;
  c1[86] = (flags >> 1) & 1;
  c1[28] = 0x01;
  c3[3] = 250;
  c3[10] = 0x02;
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC3, c3);
  scanner.m_InquiryPages.SetBuffer(0xC6, std::vector<unsigned char>(255, 0));

  int chosen = 0, dpi = 0, index = 0;
  scanner.CIS_SelectModeClosestToDPI(450, chosen);
  scanner.Cis_GetSelectMode(dpi);
  scanner.Get_Selected_Modes_Index(index);
  scanner.Cis_GetCurrentUseModeIndex();
  int p[8] = {};
  scanner.GetCameraPhysicalPixels(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], 0);
  int pixels[16] = {};
  scanner.GetCameraPixels(pixels, 16);
  std::uint16_t layout[64] = {};
  int perCamera = 0;
  scanner.ReadSubsegmentLayout(perCamera, layout, 64);
  int width = 0;
  scanner.GetPictureWidth(width);

  int s[6][8] = {}, first = 0, last = 0;
  double v[12][8] = {};
  scanner.CIS_ReadStartStop(s[0], s[1], 8);
  scanner.CIS_ReadStartForCamera(7, first, last, true);
  scanner.CIS_GetStart(3);
  scanner.CIS_GetStop(3);
  scanner.CIS_ReadStartStopWhiteBlack(s[0], s[1], s[2], s[3], s[4], s[5], v[0], v[1], v[2], v[3], v[4], v[5],
                                      v[6], v[7], v[8], v[9], v[10], v[11], scanner.GetCameraCount());
  scanner.CIS_GetCamera_StartStopWhiteBlack(2, first, last, first, last, first, last);
  scanner.CIS_Has_BlackPatch();
  scanner.GetKPlatePosition(eOrmSideRight, first, last);
  scanner.GetKPlateIntensity(eOrmSideLeft, v[0][0], v[0][1], v[0][2], v[0][3]);
  scanner.GetKPLateLeftToZeroOffset(first);
  scanner.GetCCDBlackStart(1);
  scanner.GetCCDBlackStop(1);
  scanner.GetCCDBlackLevels(v[0], v[1], v[2], v[3]);

  int stitch[7] = {}, a = 0, b = 0, c = 0, min[3] = {}, max[3] = {};
  scanner.GetStitchValues(stitch);
  scanner.SetStitchValues(stitch);
  scanner.GetStitchValues_Extended(&a, &b, &c);
  scanner.SetExtendedStitchValues(a, b, c);
  scanner.GetStitchLimits(3, min, max);
  scanner.GetBlurStitchValue(a);
  char live[2][7];
  scanner.GetLiveStitchAlign(live[0], live[1]);
  scanner.GetStitchOffset(kScanModeColor);
  scanner.EstimateStitchLines_1200(a, b, c);
  scanner.GetUnstitchedExtraPixels(2, a);
  const double delays[7] = {1.5, -130.0, 2, 60, -60, 0.49, 3};
  scanner.SetCISAlignment(delays, true);
  const std::uint8_t bytes[8] = {50, 60, 200, 1, 2, 3, 4, 5};
  scanner.SetCISAlignment(bytes, true, false);
  scanner.NeedsAdjust();
  scanner.IsAdjusting();

  std::vector<int> factors(CScanner::kMaxLensEntries), positions(CScanner::kMaxLensEntries);
  int n = 0;
  scanner.GetLensCorrectionFactor(n, factors.data(), positions.data());
  scanner.Remember_LensCorrection_CameraValues();
  scanner.Restore_LensCorrection_CameraValues();
  scanner.SetDefault_LensCorrection_CameraValues();
  scanner.Get_LPF_Displacement(7, 3, a);
  double line = 0;
  scanner.Get_ScanLine_Correction(line);
  return 0;
}
