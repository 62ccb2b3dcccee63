/*
 * Keeps running figures over measured numbers and fits a line through points. The ring stores its
 * values and recomputes each figure on request, while the deviation class keeps only sums and
 * extremes, so its memory does not grow. A ring takes no values until SetCount has given it a
 * size.
 */
#include "calibration/toolkit/numeric_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "calibration/toolkit/calibration_log.h"

namespace {

constexpr double kValueLimit = 1e9;

}  // namespace

void CRollingDouble::SetCount(int n) {
  m_values.clear();
  m_iCount = n;
  if (n >= 1) {
    m_values.assign(static_cast<std::size_t>(n), 0.0);
    m_iNext = -1;
  }
}

// The first value fills the ring so that the average does not start out pulled towards zero. With
// 3 slots, 6 gives 6, 6, 6, and a following 9 gives 6, 9, 6 with an average of 7.
void CRollingDouble::SetValue(double value) {
  if (m_values.empty() || value > kValueLimit || value < -kValueLimit) return;
  if (m_iNext < 0) {
    std::fill(m_values.begin(), m_values.end(), value);
    m_iNext = 1;
  } else {
    m_values[static_cast<std::size_t>(m_iNext)] = value;
    ++m_iNext;
  }
  // Also covers a ring of one slot, where the first value has just set the index to 1.
  if (m_iNext >= m_iCount) m_iNext = 0;
}

double CRollingDouble::GetValue() const {
  if (m_iCount == 0 || m_values.empty()) return 0.0;
  return std::accumulate(m_values.begin(), m_values.end(), 0.0) / static_cast<double>(m_values.size());
}

double CRollingDouble::GetMinValue() const {
  if (m_iCount == 0 || m_values.empty()) return 0.0;
  return *std::min_element(m_values.begin(), m_values.end());
}

double CRollingDouble::GetMaxValue() const {
  if (m_iCount == 0 || m_values.empty()) return 0.0;
  return *std::max_element(m_values.begin(), m_values.end());
}

void CRollingDouble::Reset() {
  m_values.clear();
  m_iCount = -1;
  m_iNext = -1;
}

void CRollingDouble::Log_All() const {
  Log_Msg_Int("m_iCount", m_iCount);
  double sum = 0.0;
  for (std::size_t i = 0; i < m_values.size(); ++i) {
    char label[16];
    std::snprintf(label, sizeof label, "%3d", static_cast<int>(i));
    Log_Msg_Double(label, m_values[i]);
    sum += m_values[i];
  }
  Log_Msg_Double("dSum", sum);
}

void CStdDev::Reset() { *this = CStdDev(); }

int CStdDev::AddElement(double value) {
  // The first value has to replace the -1.0 defaults, which would otherwise take part in the
  // comparison.
  if (m_iCount == 0) {
    m_dMin = value;
    m_dMax = value;
  } else {
    m_dMin = std::min(m_dMin, value);
    m_dMax = std::max(m_dMax, value);
  }
  ++m_iCount;
  m_dSum += value;
  m_dSumSquares += value * value;
  return m_iCount;
}

double CStdDev::GetAverage() const { return m_iCount > 0 ? m_dSum / m_iCount : 0.0; }

double CStdDev::GetStdDev() const {
  if (m_iCount < 2) return 0.0;
  const double n = m_iCount;
  // Rounding can leave a tiny negative for equal values.
  const double variance = (n * m_dSumSquares - m_dSum * m_dSum) / ((n - 1.0) * n);
  return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

bool CTrendLine::CalculateLine(int n, const double* x, const double* y, double& slope, double& offset) {
  if (n < 2 || x == nullptr || y == nullptr) return false;
  double sumX = 0.0;
  double sumY = 0.0;
  double sumXY = 0.0;
  double sumXX = 0.0;
  for (int i = 0; i < n; ++i) {
    sumX += x[i];
    sumY += y[i];
    sumXY += x[i] * y[i];
    sumXX += x[i] * x[i];
  }
  // For the points (0, 1) and (1, 3) this is 2 * 1 - 1 * 1 = 1, giving slope 2 and offset 1. It is
  // 0 when all x are equal, and the test below prevents that division.
  const double denominator = n * sumXX - sumX * sumX;
  if (denominator == 0.0) {
    m_dSlope = slope = 0.0;
    m_dOffset = offset = 0.0;
    return false;
  }
  m_dSlope = slope = (n * sumXY - sumX * sumY) / denominator;
  m_dOffset = offset = (sumY * sumXX - sumX * sumXY) / denominator;
  return true;
}
