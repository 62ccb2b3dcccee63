// What the calibration scanner object reads out of scanner replies for the gain, offset,
// light and storage settings through the flat interface: the gain/offset buffer in its
// three layouts, the light levels behind the live light, the panchromatic cache, the
// start/stop, K-plate, CCD black and stitch values, the remembered settings, the
// statistics block and time stamp, and the flash light profile with its camera gaps. The
// camera count, width and resolution come from the inquiry pages the input answers.
//
// Input: per command the low-level scanner answers, a result byte (0 success), a 16-bit
// little-endian byte count and that many reply bytes (fuzz/reply_scanner.h); once the
// input is used up every command fails.

#include <cstddef>
#include <cstdint>

#include "fuzz/calibration_flat_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::FlatCalibrationScanner flat(data, size);
  CScanner& s = flat.scanner;
  CScanner::ClearLightCaches();

  short g[256], o[256];
  int count = 0;
  s.GetGainOffset(g, o, count);
  s.GetGainOffset_RGB_BW(g, o);
  CGainOffset go(CScanner::kMaxCameras);
  s.CIS_GetGainOffset(&go);
  s.CIS_SetGainOffset(&go);
  s.SaveGainOffsetToFile(nullptr);

  s.NewDuty(flat.In().U8() % 5, false);
  s.NewDuty(0, true);
  s.GetPanchromaticLightCurrent(flat.In().U8() % 9, flat.In().U8() % 4, false);
  bool flags[5];
  s.GetEnableCalculations(flags);
  bool on = false;
  s.GetColorFringingCorrection_ON(on);
  s.GetHideCtrlRamArtifacts(&on);
  s.Get_UseLostPixelMask(on);

  int start[CScanner::kMaxCameras], stop[CScanner::kMaxCameras], seven[7];
  s.GetCCDBlackPosition(start, stop);
  s.CIS_ReadStartStop(start, stop, flat.In().U8() % 10);
  int kStart = 0, kStop = 0;
  s.GetKPlatePosition(static_cast<_eOrmSide>(flat.In().U8() & 1), kStart, kStop);
  s.GetStitchValues(seven);
  int pixels[CScanner::kMaxCameras];
  s.GetCameraPhysicalPixels(pixels);
  s.GetPhysicalResolution();
  s.Cis_Support_Multible_Modes_Count();

  s.Remember_UserSettings();
  s.Restore_UserSettings();
  double speed = 0;
  s.Get_MaxOriginalMoveSpeed(speed);
  int stops = 0;
  s.GetStopsBeforeSpeedReduction(stops);
  s.HasBlackBackground();

  sScannerStatistics statistics;
  s.GetScannerStatistics(&statistics);
  char stamp[33];
  s.ReadTimeStamp(stamp);
  s.StoreInFlash_WithCurrentTimeStamp();

  unsigned char* line = nullptr;
  int received = 0;
  int marks[CScanner::kMaxCameras];
  s.GetFlashLightProfile(&line, received, marks);
  delete[] line;
  return 0;
}
