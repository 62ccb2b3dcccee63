#pragma once

// CCalcDownScale: reduces colour lines in the transport direction only. It sums ky =
// dpi_y / requested_dpi_y input lines and, once a block is complete, makes the output
// lines that fall between the previous and the current block sum, rounded to the
// nearest. The width of the line does not change.

#include <vector>

#include "pipeline/calculation.h"

class CCalcDownScale : public CCalculation {
 public:
  CCalcDownScale();
  ~CCalcDownScale() override;

  std::string GetClassName() const override { return "CCalcDownScale:"; }
  void Notify(eNotification) override {}
  void DeleteAll();
  int Ky() const { return m_ky; }

 protected:
  void IndividualInit(bool) override { IndividualReinit(); }
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;

 private:
  template <typename T>
  bool Step(const T* line, bool repeat);
  void Reset();

  int m_ky = 0;
  int m_NrInputLines = 0;
  int m_j = 0;
  std::vector<int> m_SumCur, m_SumPrev;
  int m_Capacity = 0;
};
