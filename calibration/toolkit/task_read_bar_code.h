#pragma once

// The calibration task that identifies the printed sheet lying in the scanner by its bar
// code: it scans the bar-code strip (or loads a stored scan), reads and decodes the code,
// checks that the sheet is allowed for the family, and derives the sheet's white and
// black references, which the runner takes into its sheet layout afterwards.

#include "calibration/toolkit/bar_code_reader.h"
#include "calibration/toolkit/calibration_setup.h"
#include "calibration/toolkit/calibration_task.h"

class CTaskReadBarCode : public CTaskBase {
 public:
  CTaskReadBarCode();
  ~CTaskReadBarCode() override;

  int PreTask() override;
  int PostTask() override;
  int DoTaskUnsafe() override;
  void SaveResultSpecial() override;

  // The fields of the family's bar-code block.
  void SetSettings(const CalibrationSetup::ReadBarCode& block);

  void GetWhite(double out[3]) const { m_Reader.GetWhite(out); }
  void GetBlack(double out[3]) const { m_Reader.GetBlack(out); }
  // The bar code's IT8 name when it is a plain file name, else empty.
  std::string GetIT8() const { return m_Reader.GetIT8(); }

  CBarCodeReader m_Reader;

 private:
  class Scans;
  int Scan(CPicture& picture);
};
