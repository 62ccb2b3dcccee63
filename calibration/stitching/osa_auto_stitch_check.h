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
  bool AnalysePicture() override { return m_pStitch && m_pStitch->AnalysePicture(); }
  // A join whose lines were not both found has no alignment: 1e9, beyond every limit.
  double VerticalAlignment(int join) override;
  void StitchFromDiagonalLines() override {
    if (m_pStitch) m_pStitch->StitchFromDiagonalLines();
  }
  double Stitch(int join) override;
  void End() override { m_pStitch.reset(); }

 private:
  static bool IsJoin(int join) { return join >= 0 && join < CAutoStitch::kSeams; }

  QX::IClock& m_clock;
  std::unique_ptr<CAutoStitch> m_pStitch;
};
