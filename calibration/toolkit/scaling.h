#pragma once

// Scaling corrections of the scanner in thousandths of a percent (signed 32-bit
// big-endian on the wire): across the scan line (X) and along the transport (Y), each as
// the calibration's, the user's or another value.

#include "calibration/toolkit/scanner_interface.h"

class CScaling {
 public:
  enum CorrectionType : int { kOther = 0, kCalibration = 1, kUser = 2 };

  explicit CScaling(CScannerInterface& scanner) : m_scanner(scanner) {}

  int GetX_ThousandsOfAPercent_Other(int& value, int offset);
  int SetX_ThousandsOfAPercent_Calibration(int value);
  int GetX_ThousandsOfAPercent_User(int& value) { return GetUser(0x07, value); }
  int SetX_ThousandsOfAPercent_User(int value) { return SetUser(0x07, value); }
  int GetY_ThousandsOfAPercent_User(int& value) { return GetUser(0x08, value); }
  int SetY_ThousandsOfAPercent_User(int value) { return SetUser(0x08, value); }
  // n values of 4 bytes; n of 0 or less, or above kMaxModes, is refused.
  int GetY_PerMode_ThousandsOfAPercent(int* values, int n);
  int SetY_PerMode_ThousandsOfAPercent(const int* values, int n);

  // A type an operation does not list: the invalid-correction-type calibration code and
  // no command.
  int GetX_ThousandsOfAPercent(int& value, int type);
  int SetX_ThousandsOfAPercent(int value, int type);
  int GetY_ThousandsOfAPercent(int& value, int type);
  int SetY_ThousandsOfAPercent(int value, int type);
  int GetX_Percent(double& value, int type);
  int GetY_Percent(double& value, int type);
  int SetX_Percent(double value, int type) { return SetX_ThousandsOfAPercent(Thousandths(value), type); }
  int SetY_Percent(double value, int type) { return SetY_ThousandsOfAPercent(Thousandths(value), type); }

  // Scanners keep at most this many per-mode values (one per scan mode).
  static constexpr int kMaxModes = 64;

 private:
  static int Thousandths(double percent) { return static_cast<int>(percent * 1000.0); }
  int GetUser(unsigned char selector, int& value);
  int SetUser(unsigned char selector, int value);
  CScannerInterface& m_scanner;
};
