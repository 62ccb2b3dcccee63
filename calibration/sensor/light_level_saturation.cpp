// The light-level calibration's measurements over many scans: the saturation check that
// follows every pixel over 20 scans after the levels have settled, and the steady-state
// table of mean intensities for the levels 255, 245, ... 65.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "calibration/sensor/light_level_calibration.h"
#include "calibration/toolkit/calibration_log.h"
#include "calibration/toolkit/calibration_result_codes.h"
#include "calibration/toolkit/cancel.h"

namespace {

constexpr unsigned kSaturated = 1051;

}  // namespace

// ---- Statistics ---------------------------------------------------------------------------

void CSaturationStatistics::Reset(int bytes) {
  const std::size_t n = static_cast<std::size_t>(std::max(bytes, 0));
  m_sum.assign(n, 0);
  m_squares.assign(n, 0);
  m_samples = 0;
}

void CSaturationStatistics::Add(const std::uint8_t* line) {
  // Two plain streams over the line that the compiler widens to vector adds.
  const std::size_t n = m_sum.size();
  std::uint32_t* sum = m_sum.data();
  std::uint32_t* squares = m_squares.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = line[i];
    sum[i] += v;
    squares[i] += v * v;
  }
  ++m_samples;
}

double CSaturationStatistics::StdDev(int i) const {
  const long long n = m_samples;
  if (n < 2) return 0.0;
  const long long s = m_sum[static_cast<std::size_t>(i)];
  const long long q = m_squares[static_cast<std::size_t>(i)];
  // n x q - s^2 is an exact integer and never negative.
  return std::sqrt(static_cast<double>(n * q - s * s) / static_cast<double>(n * (n - 1)));
}

double CSaturationStatistics::Mean(int i) const {
  return m_samples > 0 ? static_cast<double>(m_sum[static_cast<std::size_t>(i)]) / m_samples : 0.0;
}

// ---- Saturation check ---------------------------------------------------------------------

int CLightLevelCalibration::CheckForSaturatedCalibration(CContScan* scan) {
  Log_Msg("CLightLevelCalibration::CheckForSaturatedCalibration", true);
  if (!m_bStdDevUse) return static_cast<int>(m_iResult);
  const bool colour = scan->m_Pic.m_PicData == PIC_RGB;
  const int channels = colour ? 3 : 1;
  CSaturationStatistics stats;
  int pixels = 0;
  bool sampled = true;
  for (int i = 0; i < kSaturationSamples; ++i) {
    if (m_iResult != 0) {
      sampled = false;
      break;
    }
    WaitScans(scan);
    if (i == 0) {
      // Sized once the first sample's reads have given the line its width; the line is
      // the first of the read buffer, so no more pixels than the buffer holds.
      const int held = scan->m_Pic.Data() != nullptr ? std::max(scan->BufferBytes(), 0) / channels : 0;
      pixels = std::min(std::max(scan->m_Pic.m_iWidth, 1), held);
      stats.Reset(pixels * channels);
    }
    if (scan->m_Pic.Data() != nullptr) stats.Add(scan->m_Pic.Data());
  }
  for (int c = 0; sampled && c < std::min(m_iCameraCount, kCameras); ++c) {
    if (!m_pStart) {
      m_pStart = std::make_unique<int[]>(kCameras);
      m_pStop = std::make_unique<int[]>(kCameras);
    }
    // Without ranges nothing can be counted: a failed read ends the check with its result.
    m_iResult = static_cast<std::uint32_t>(m_pScanner->CIS_ReadStartStop(m_pStart.get(), m_pStop.get(), m_iCameraCount));
    if (m_iResult != 0) break;
    int first = 0, end = 0;
    CameraRange(scan, c, pixels, first, end);
    int count = 0;
    for (int p = first; p < end; ++p)
      for (int k = 0; k < channels; ++k) count += stats.StdDev(channels * p + k) < m_dStdDevLimit;
    if (count <= m_iStdDevLimit_Count) continue;
    Log_Msg("ERROR_LIGHT_LEVEL_CALIBRATION_SATURATION_LIMIT_EXCEEDED", true);
    Log_Msg_Int("m_iStdDevLimit_Count", m_iStdDevLimit_Count);
    Log_Msg_Int("iCount", count);
    Log_Msg_Int("iCamera", c);
    CCamera::SetGlobalCameraFailed(c);
    m_iResult = static_cast<std::uint32_t>(MapOrmTestErrorIDToOrmResult(kSaturated));
    char line[128];
    for (int p = 0; p < pixels; ++p) {
      if (colour) {
        std::snprintf(line, sizeof line, "%.2f\t%.2f\t%.2f\t\t%3.0f\t%3.0f\t%3.0f\n", stats.StdDev(3 * p),
                      stats.StdDev(3 * p + 1), stats.StdDev(3 * p + 2), stats.Mean(3 * p), stats.Mean(3 * p + 1),
                      stats.Mean(3 * p + 2));
      } else {
        std::snprintf(line, sizeof line, "%.2f\t\t%3.0f\n", stats.StdDev(p), stats.Mean(p));
      }
      Log_Msg(line, false);
    }
  }
  Log_Msg("CLightLevelCalibration::CheckForSaturatedCalibration DONE", true);
  return static_cast<int>(m_iResult);
}

// ---- Steady state -------------------------------------------------------------------------

int CLightLevelCalibration::MeasureSteadyData(CContScan* scan) {
  // A finished table is kept: further calls measure nothing.
  if (m_bSteadyComplete || m_iSteadyLevels >= kSteadyRecords) return static_cast<int>(m_iResult);
  const int i = m_iSteadyCalls;
  const int phase = i % 20;
  CLightLevelCalibration_Data& record = m_Steady[m_iSteadyLevels];
  if (phase == 0) {
    const int level = 255 - 10 * (i / 20);
    for (auto& row : m_iLevel)
      for (int& l : row) l = level;
    record.m_iStepLevel = level;
    SendValuesToScanner(scan);
  }
  if (phase >= 10) {
    // The channel lines hold RawLength bytes, of which the picture's width are pixels.
    const int line = std::min(std::max(scan->m_Pic.m_iWidth, 0), std::max(scan->RawLength(), 0));
    if (record.m_pPixelSum[0] == nullptr || record.m_iLinePixels != line) {
      for (float*& sum : record.m_pPixelSum) {
        delete[] sum;
        sum = new float[static_cast<std::size_t>(std::max(line, 1))]();
      }
      record.m_iLinePixels = line;
      record.m_iSumCount = 0;
    }
    if (phase == 10) {
      // A record reused after Initialize starts its sums again.
      for (float* sum : record.m_pPixelSum) std::fill(sum, sum + std::max(line, 1), 0.0f);
      record.m_iSumCount = 0;
    }
    for (int k = 0; k < kChannels; ++k) {
      const std::uint8_t* values = scan->GetBuffer(k);
      if (values == nullptr) continue;
      for (int p = 0; p < line; ++p) record.m_pPixelSum[k][p] += values[p];
    }
    ++record.m_iSumCount;
  }
  if (phase == 19) {
    const float divisor = static_cast<float>(record.m_iSumCount > 1 ? record.m_iSumCount : 1);
    for (float* sum : record.m_pPixelSum)
      for (int p = 0; p < record.m_iLinePixels; ++p) sum[p] /= divisor;
    if (!m_pStart) ReadStartStop();
    for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
      int first = 0, end = 0;
      CameraRange(scan, c, record.m_iLinePixels, first, end);
      for (int k = 0; k < kChannels; ++k) {
        double sum = 0.0;
        for (int p = first; p < end; ++p) sum += record.m_pPixelSum[k][p];
        record.m_dCameraMean[c][k] = end > first ? sum / (end - first) : 0.0;
      }
    }
    ++m_iSteadyLevels;
  }
  if (m_iSteadyLevels == kSteadyLevels) {
    Log_Msg("Log Steady state", true);
    std::string heading = "Cam\t";
    char cell[64];
    for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
      std::snprintf(cell, sizeof cell, "%c\t\t\t\t", 'A' + c);
      heading += cell;
    }
    Log_Msg(heading.c_str(), true);
    for (int r = 0; r < m_iSteadyLevels; ++r) {
      std::snprintf(cell, sizeof cell, "%2d\t", r);
      std::string row = cell;
      for (int c = 0; c < std::min(m_iCameraCount, kCameras); ++c) {
        const auto& mean = m_Steady[r].m_dCameraMean[c];
        std::snprintf(cell, sizeof cell, "%5.1f\t%5.1f\t%5.1f\t\t", mean[0], mean[1], mean[2]);
        row += cell;
      }
      Log_Msg(row.c_str(), true);
    }
    m_bSteadyComplete = true;
  }
  ++m_iSteadyCalls;
  return static_cast<int>(m_iResult);
}
