#pragma once

// The continuous-scan test's last step through a real automatic-stitch object: each
// Begin creates one on the test's scanner, End destroys it.

#include <memory>

#include "calibration/stitching/auto_stitch.h"
#include "calibration/stitching/osa_stitch_check.h"
#include "runtime/clock.h"

class CAutoStitchOsaCheck final : public IOsaStitchCheck {
 public:
  explicit CAutoStitchOsaCheck(QX::IClock& clock) : m_clock(clock) {}

  int Begin(int handle, double verticalAlignmentLimit, const CSheetLayout* layout) override;
  int AdjustAndStitch() override;
  int ScanSheet() override;
  CPicture* Picture() override { return m_pStitch ? &m_pStitch->m_Pic : nullptr; }
  void SetStitch(const int* seven) override;
  // A picture in which no join shows the horizontal line on both its sides is not the
  // chart, whatever the object's own analysis answers.
  bool AnalysePicture() override;
  // The object's alignment of the join: one whose lines were not both found keeps what it
  // had (0), as the object leaves it; 1e9 without an object or for no join.
  double VerticalAlignment(int join) override;
  void StitchFromDiagonalLines() override {
    if (m_pStitch) m_pStitch->StitchFromDiagonalLines();
  }
  double Stitch(int join) override;
  void End() override { m_pStitch.reset(); }
  // The object between Begin and End (null outside), for the tests.
  CAutoStitch* Object() { return m_pStitch.get(); }

 private:
  static bool IsJoin(int join) { return join >= 0 && join < CAutoStitch::kSeams; }

  QX::IClock& m_clock;
  std::unique_ptr<CAutoStitch> m_pStitch;
};
