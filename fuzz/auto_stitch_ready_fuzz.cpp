// The automatic stitch's readiness check over arbitrary status and diagnostic replies: the
// 21-byte status, then, for an error state, the diagnostic header and its records.
//
// Input: per command a result byte, a 16-bit little-endian count and that many reply bytes
// (fuzz/reply_scanner.h), for as many checks as the input lasts.

#include <cstddef>
#include <cstdint>

#include "calibration/stitching/auto_stitch.h"
#include "fuzz/calibration_flat_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::FlatCalibrationScanner flat(data, size);
  qx::fuzz::NoWaitClock clock;
  CAutoStitch stitch(clock);
  stitch.OpenScannerByHandle(qx::fuzz::FlatCalibrationScanner::kHandle);
  for (int i = 0; i < 4 && flat.In().at < flat.In().size; ++i) stitch.IsScannerReady();
  return 0;
}
