#pragma once

// A stand-in for the processing engine behind the set-up manager's engine seam: it
// records the scan set-up calls and answers the parameter blocks it is given, so manager
// tests see what the manager asked of the engine without threads or stages.

#include <vector>

#include "engine/sws_manager.h"
#include "pipeline/calculation.h"

namespace qx::testing {

class CRecordingSWS : public ISWSParameters {
 public:
  void GetInputParameters(CImPar*) override {}
  void GetOutputParameters(CImPar*) override {}
  int GetPadding(ePaddingType, eSide) override { return 0; }

  void ReinitCalculations() override { ++m_NrReinitCalculations; }
  void Reinit(bool input16Bit, bool calc16Bit, eCalcMode, bool* active, eMemoryMode) override {
    m_bInput16Bit = input16Bit;
    m_bCalc16Bit = calc16Bit;
    m_Reinit.assign(active, active + NR_CALCULATIONS);
  }
  bool EnableCalculations(bool* active) override {
    m_Enabled.assign(active, active + NR_CALCULATIONS);
    for (bool a : m_Enabled) {
      if (a) return true;
    }
    return false;
  }
  void DoBlur(bool blur) override { m_Blur.push_back(blur); }
  int SetupForScan(CImPar* parameters, CLineMask*) override {
    m_SetupParameters = *parameters;
    ++m_NrSetups;
    return m_SetupResult;
  }
  void SetMaxNrLines(int lines) override { m_MaxNrLines = lines; }
  void SetCalcPars(tCalcPars* pars) override { m_CalcPars = *pars; }
  void Notify(eNotification item) override { m_Notifications.push_back(item); }

  int m_NrReinitCalculations = 0;
  bool m_bInput16Bit = false;
  bool m_bCalc16Bit = false;
  std::vector<bool> m_Reinit;
  std::vector<bool> m_Enabled;
  std::vector<bool> m_Blur;
  CImPar m_SetupParameters;
  int m_NrSetups = 0;
  int m_SetupResult = 0;
  int m_MaxNrLines = 0;
  tCalcPars m_CalcPars{-1, 0xFF};
  std::vector<eNotification> m_Notifications;
};

}  // namespace qx::testing
