#pragma once

// A gamma table of doubles on a 0 to 255 scale, and its 8-bit forms with or without a
// brightness and contrast correction.

#include <vector>

class CGammaCurve {
 public:
  explicit CGammaCurve(int count);

  // Stores gamma limited to 0.1 to 9.0; a gamma within 0.00001 of 1 gives the linear table.
  void SetGamma(double gamma);
  void MakeLinear();
  void CalculateGammaCurve();
  double GetGamma() const { return m_gamma; }
  const double* Data() const { return m_table.data(); }
  int Count() const { return static_cast<int>(m_table.size()); }
  void GetGammaCurve(unsigned char* out) const;
  void GetBCCurve(unsigned char* out, int brightness, int contrast) const;

 private:
  double m_gamma = 1.0;
  std::vector<double> m_table;
};
