#pragma once

// Small value classes the calibration procedures use to smooth and summarise numbers:
// a ring of the last n values, an accumulator for average and standard deviation, and
// a least-squares straight line.

#include <vector>

class CRollingDouble {
 public:
  // A ring of n zeros for n >= 1; none otherwise.
  void SetCount(int n);
  // Ignored without a ring and beyond +-1e9. The first value fills every slot.
  void SetValue(double value);
  // Average, smallest and largest slot; 0.0 without a ring.
  double GetValue() const;
  double GetMinValue() const;
  double GetMaxValue() const;
  int GetCount() const { return m_iCount; }
  void Reset();
  void Log_All() const;

 private:
  int m_iCount = -1;
  int m_iNext = -1;  // -1 until the first value
  std::vector<double> m_values;
};

class CStdDev {
 public:
  void Reset();
  // Returns the new count.
  int AddElement(double value);
  int GetCount() const { return m_iCount; }
  // 0.0 without values.
  double GetAverage() const;
  // The sample standard deviation; 0.0 for fewer than 2 values.
  double GetStdDev() const;
  double GetMin() const { return m_dMin; }
  double GetMax() const { return m_dMax; }

 private:
  double m_dMin = -1.0;
  double m_dMax = -1.0;
  int m_iCount = 0;
  double m_dSum = 0.0;
  double m_dSumSquares = 0.0;
};

class CTrendLine {
 public:
  // The least-squares line through n points. False, with slope and offset 0, for fewer
  // than 2 points, a missing array, or x values that are all equal.
  bool CalculateLine(int n, const double* x, const double* y, double& slope, double& offset);
  double Slope() const { return m_dSlope; }
  double Offset() const { return m_dOffset; }

 private:
  double m_dSlope = -999.9;
  double m_dOffset = -999.9;
};
