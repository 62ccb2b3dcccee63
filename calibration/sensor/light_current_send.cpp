// The light-current calibration's writes: the currents as live values while a search runs,
// as the scanner's stored light currents with their panchromatic currents once every phase
// has settled, and the tables of the calibration log.
//
// Buffers (camera c, channel k; big-endian 16-bit words): live RGB (id 28) 48 bytes, word
// of (c, k) at 6c + 2k; light (id 24) 64 bytes, word at 8c + 2k, the fourth word of each
// group kept as read; panchromatic (id 25) 48 bytes as the live buffer.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "calibration/sensor/light_buffers.h"
#include "calibration/sensor/light_current_calibration.h"
#include "calibration/toolkit/calibration_log.h"

namespace {

using LightBuffers::PutWord;

// Weights of the panchromatic mix: red 3/10, green 6/10, blue 1/10; cap 200, factor 0.75.
constexpr LightBuffers::PanchromaticMix kMix = {{3, 6, 1}, {10, 10, 10}, 200.0, 0.75};

const char kCameraHeading[] = "Cam\tA\tB\tC\tD\tE\tF\tG\tH";

}  // namespace

int CLightCurrentCalibration::SendLightLevels(CContScan* scan) {
  const int cameras = std::min(m_iCameraCount, kCameras);
  unsigned char live[kLiveBufferSize] = {};
  // The scanner takes a byte: the low byte of a current held to 0..255.
  for (int c = 0; c < cameras; ++c)
    for (int k = 0; k < kChannels; ++k) PutWord(live + 6 * c + 2 * k, std::clamp(m_iLightCurrent[c][k], 0, 255));
  if (m_pScanner == nullptr) return static_cast<int>(m_iResult);
  if (!m_bLevelsOK) return static_cast<int>(m_iResult = static_cast<std::uint32_t>(m_pScanner->SetLiveLightCurrents_RGB(live, true)));

  m_pScanner->SetLiveLightCurrents_RGB(live, false);
  unsigned char light[kLightBufferSize] = {};
  int result = m_pScanner->GetLightCurrent(light);
  if (result != 0) {
    Log_Msg_Hex("GetLightCurrents: failed", result);
    SetCalibrationFailed();
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  for (int c = 0; c < cameras; ++c)
    for (int k = 0; k < kChannels; ++k) PutWord(light + 8 * c + 2 * k, std::clamp(m_iLightCurrent[c][k], 0, 255));
  result = m_pScanner->SetLightCurrent(light, true);
  if (result != 0) {
    Log_Msg_Hex("SetLightCurrents: failed", result);
    SetCalibrationFailed();
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  Log_LightCurrentCalibration();
  result = Send_PanChromatic_ValuesToScanner(scan);
  if (result != 0) {
    Log_Msg_Hex("Send_PanChromatic_ValuesToScanner: failed", result);
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  return static_cast<int>(m_iResult = 0);
}

int CLightCurrentCalibration::Send_PanChromatic_ValuesToScanner(CContScan* scan) {
  CScanner* scanner = scan != nullptr && scan->m_ptrScanner != nullptr ? scan->m_ptrScanner : m_pScanner;
  if (scanner == nullptr) return static_cast<int>(m_iResult);
  unsigned char light[kLightBufferSize] = {};
  int result = scanner->GetLightCurrent(light);
  if (result != 0) {
    Log_Msg_Hex("GetLightCurrents: failed", result);
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  unsigned char panchromatic[kLiveBufferSize] = {};
  LightBuffers::Panchromatic(light, m_iCameraCount, kMix, m_iPanchromatic, panchromatic);
  result = scanner->SetPanchromaticLightCurrents(panchromatic, true);
  if (result != 0) {
    Log_Msg_Hex("SetPanchromaticLightCurrents: failed", result);
    return static_cast<int>(m_iResult = static_cast<std::uint32_t>(result));
  }
  return static_cast<int>(m_iResult = static_cast<std::uint32_t>(Log_PanchromaticValues()));
}

namespace {

// `format` takes the line so far and one value ("%s\t%3d", "%s\t%6.1f"): each value is
// added to the row as the log's value lines are written.
template <typename T>
void LogRows(const char* const starts[3], const char* format, const T (*table)[3], int cameras) {
  for (int k = 0; k < 3; ++k) {
    std::string line = starts[k];
    for (int c = 0; c < cameras; ++c) {
      const int length = std::snprintf(nullptr, 0, format, line.c_str(), table[c][k]);
      if (length < 0) break;
      std::string next(static_cast<std::size_t>(length), '\0');
      std::snprintf(next.data(), next.size() + 1, format, line.c_str(), table[c][k]);
      line = std::move(next);
    }
    Log_Msg(line.c_str(), true);
  }
}

const char* const kRows[3] = {"  R", "  G", "  B"};
const char* const kWideRows[3] = {"    R", "    G", "    B"};

}  // namespace

void CLightCurrentCalibration::Log_LightCurrentCalibration() {
  const int cameras = std::clamp(m_iCameraCount, 0, kCameras);
  Log_Msg("Light Current Levels: RGB/M", true);
  Log_Msg(kCameraHeading, true);
  LogRows(kRows, "%s\t%3d", m_iLightCurrent, cameras);
  LogRows(kRows, "%s\t%6.1f", m_dAvgIntensity, cameras);
}

void CLightCurrentCalibration::Log_OneVar(const char* name, int (*table)[3]) {
  char heading[160];
  std::snprintf(heading, sizeof heading, "%s - Cam\tA\tB\tC\tD\tE\tF\tG\tH", name);
  Log_Msg(heading, true);
  LogRows(kRows, "%s\t%3d", table, std::clamp(m_iCameraCount, 0, kCameras));
}

void CLightCurrentCalibration::Log_OneVar(const char* name, double (*table)[3]) {
  char heading[160];
  std::snprintf(heading, sizeof heading, "%s - Cam\tA\tB\tC\tD\tE\tF\tG\tH", name);
  Log_Msg(heading, true);
  LogRows(kWideRows, "%s\t%6.1f", table, std::clamp(m_iCameraCount, 0, kCameras));
}

int CLightCurrentCalibration::Log_PanchromaticValues() {
  Log_Msg("Send to scanner: Light Pan Chromatic Levels", true);
  Log_Msg(kCameraHeading, true);
  LogRows(kRows, "%s\t%3d", m_iPanchromatic, std::clamp(m_iCameraCount, 0, kCameras));
  return 0;
}
