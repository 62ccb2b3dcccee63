#pragma once

// The parts the three-X object owns whose state comes with their operations (stitch
// wire and walk buffers, camera OAP alignment, the host's camera-adjustment block), and
// the small CSV writer of its classic scan-width measurement.

#include <cstdint>
#include <cstdio>
#include <string>

// Only the measured results the classic procedure reads so far.
class CXStitchWire {
 public:
  double m_dGroup_Center[8][3] = {{-1.0, -1.0, -1.0}, {-1.0, -1.0, -1.0}, {-1.0, -1.0, -1.0}, {-1.0, -1.0, -1.0},
                                  {-1.0, -1.0, -1.0}, {-1.0, -1.0, -1.0}, {-1.0, -1.0, -1.0}, {-1.0, -1.0, -1.0}};
  double m_dTilt[8] = {-1e9, -1e9, -1e9, -1e9, -1e9, -1e9, -1e9, -1e9};
};

class C3XWalk {};

class CCameraOapResponseMeasurementAndAlignment {};

// The host's camera-adjustment block; only the switch the family settings read so far.
struct CSettingsCameraAdjustment {
  std::int32_t iMeasureKPosition = 0;  // 1: measure the K-position
  // The classic scan-width measurement's settings: a value of 0 or more replaces the
  // object's, a negative one receives it.
  double dLiftErrorCorrectionFactor = -1.0;
  double dClassicLimit[3] = {-1.0, -1.0, -1.0};
  std::int32_t iMethod = -1;
  double dClassicFactor = -1.0;
  bool bCameraWidthCsv = false;  // log each measurement to "CameraWidth.csv" in szFolder
  char szFolder[260] = {};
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
