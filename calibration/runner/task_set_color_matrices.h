#pragma once

// The task "SetColorMatrices": writes a fixed colour-correction matrix (the scanner's
// sRGB matrix, type 1) for every CIS mode the scanner supports, taking it from the matrix
// texts of the calibration setup, and stores the calibration in flash when it is the
// run's last task.
//
// A matrix text is "CAM_", a scanner code ("*" for any), "_", the resolution in dpi, "="
// and nine decimal numbers separated by ",", the matrix row by row.

#include <string>
#include <vector>

#include "calibration/toolkit/calibration_task.h"

class CTaskSetColorMatrices : public CTaskBase {
 public:
  CTaskSetColorMatrices();

  int PreTask() override { return 0; }
  int PostTask() override { return 0; }
  int DoTaskUnsafe() override;
  void SaveResultSpecial() override;

  // Finds the text for the resolution and reads it into m_dSrgbMatrix.
  int GetMatrix(int dpi);
  // Reads one text into m_dSrgbMatrix: 0, or the code of id 890 when the text does not
  // hold a key, "=" and exactly nine numbers.
  int SetMatrix(const std::string& text);

  bool m_bScannerKey = false;
  std::vector<std::string> m_MatrixTexts;
  bool m_bStoreToFlash = false;
  double m_dSrgbMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int m_iIndex300 = -1;
  int m_iIndex600 = -1;
  int m_iIndex1200 = -1;

  // A coefficient below this is no colour correction but a broken text.
  static constexpr double kLowestCoefficient = -10.0;

 private:
  void LogMatrix(const char* label, int dpi) const;
};

// Parses a matrix text's nine numbers into out (untouched on failure). The key must be
// followed by "="; the numbers by ",". Only the text's first 255 characters are read.
bool ParseMatrixText(const std::string& text, double out[9]);
