#pragma once

// The parts the three-X object owns whose state comes with their operations (stitch
// wire and walk buffers, camera OAP alignment, the host's camera-adjustment block), and
// the small CSV writer of its classic scan-width measurement.

#include <cstdint>
#include <cstdio>
#include <string>

#include "calibration/stitching/camera_oap_response.h"
#include "calibration/stitching/stitch_wire.h"

// The host's camera-adjustment block: settings, then the results.
struct CSettingsCameraAdjustment {
  std::int32_t iMeasureKPosition = 0;  // 1: measure the K-position
  // Stitch wire and OAP response. The scales turn pixels into the units of the host's
  // adjustment: the floating OAP offset divided by dOapScale, the stitch line by
  // dLineScale; dKOffset (pixels) is added to both K-position averages.
  double dKOffset = 0.0;
  double dOapScale = 1.0;
  double dLineScale = 1.0;
  double dOapExcursion = 5.0;  // targets of the full response sequence
  double dLimitOver = 1.0;
  double dLimitUnder = 1.0;
  double dLimitForwardDrift = 1.0;
  double dLimitReverseDrift = 1.0;
  std::int32_t iLimitForwardResponseMs = 5000;
  std::int32_t iLimitReverseResponseMs = 5000;
  double dLimitEndValue = 1.0;
  // The classic scan-width measurement's settings: a value of 0 or more replaces the
  // object's, a negative one receives it.
  double dLiftErrorCorrectionFactor = -1.0;
  double dClassicLimit[3] = {-1.0, -1.0, -1.0};
  std::int32_t iMethod = -1;
  double dClassicFactor = -1.0;
  bool bCameraWidthCsv = false;  // log each measurement to "CameraWidth.csv" in szFolder
  char szFolder[260] = {};
  CResultsCameraAdjustment results;
};

// A CSV log opened for appending; the file is closed with the writer.
struct CCsvWriter {
  CCsvWriter() = default;
  CCsvWriter(const CCsvWriter&) = delete;
  CCsvWriter& operator=(const CCsvWriter&) = delete;
  ~CCsvWriter() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
  }
  char m_cSeparator = ';';
  std::FILE* m_pFile = nullptr;
  std::string m_sPath;
  std::uint32_t m_dwCreatedMs = 0;
  std::uint32_t m_dwCreatedMsHigh = 0;
};
