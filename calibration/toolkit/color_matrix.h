#pragma once

// The scanner's three colour matrices of nine coefficients, each a signed 16-bit
// big-endian 8.8 fixed-point value (18 bytes a matrix, matrix n at byte 18 n), with a
// remembered copy per matrix.

#include <cstdint>

#include "calibration/toolkit/scanner_interface.h"

class CColorMatrix {
 public:
  using ColorMatrixType = int;  // 0, 1 or 2
  static constexpr int kMatrices = 3;
  static constexpr int kCoefficients = 9;
  static constexpr int kMatrixBytes = 18;
  static constexpr int kAllBytes = kMatrices * kMatrixBytes;

  explicit CColorMatrix(CScannerInterface& scanner) : m_scanner(scanner) {}

  int Get(ColorMatrixType type, unsigned char* raw);
  int Get(ColorMatrixType type, short* values);
  int Get(ColorMatrixType type, double* values);
  int Set(ColorMatrixType type, const unsigned char* raw, bool flash, const char* text);
  int Set(ColorMatrixType type, const short* values, bool flash, const char* text);
  int Set(ColorMatrixType type, const double* values, bool flash, const char* text);
  int SetUnity(ColorMatrixType type, bool flash, const char* text);
  // The scanner stores the matrices in flash with at most 32 characters of text.
  int Flash(const char* text);
  int GetAll(unsigned char* raw54);
  int SetAll(const unsigned char* raw54);
  int RestoreToFlash();
  int SetUnityAll();
  int LoadUnityAll(unsigned char* raw54);
  int Remember(ColorMatrixType type);
  int Restore(ColorMatrixType type);

  // A coefficient in 8.8 fixed point: rounded half away from zero, limited to -512..511.
  static short ToFixed(double value);

 private:
  static bool Valid(ColorMatrixType type) { return type >= 0 && type < kMatrices; }
  CScannerInterface& m_scanner;
  unsigned char m_remembered[kMatrices][kMatrixBytes] = {};
  bool m_bRemembered[kMatrices] = {};
};
