#pragma once

// A processing stage for tests of the stage framework: copies each input line to its
// output (the input's bytesPerLine, or the output buffer's size when that is smaller)
// and can be scripted to give extra output lines per input, to decline passing its
// output on, or to fail on a given line. It records which variant slot ran and how many
// lines it processed. Its id and class name are the test's choice.

#include <atomic>
#include <string>
#include <vector>

#include "pipeline/calculation.h"

namespace qx::testing {

class CScriptedStage : public CCalculation {
 public:
  explicit CScriptedStage(eCalc type = eCD, std::string name = "CCalcCamDelay:");

  std::string GetClassName() const override { return m_Name; }
  void Notify(eNotification what) override { m_Notifications.push_back(what); }
  void SetCalcPars(tCalcPars* pars) override { m_LastCalcPars = pars != nullptr ? *pars : tCalcPars{}; }
  void SetMaxNrLines(int nrLines) override { m_MaxNrLines = nrLines; }

  // Script.
  int m_ExtraOutputs = 0;   // repeat passes per input line
  int m_FailOnLine = 0;     // from 1; 0: never
  // From this line (from 1; 0: never) every output goes out as an error last buffer with
  // this code, and the stage reads on, as a stage that ends the scan by its own check
  // does (the patch pre-line stage).
  int m_ErrorBufferFromLine = 0;
  int m_ErrorBufferCode = 0;
  bool m_bDecline = false;  // clears the pass-on flag
  const tVariantTable* m_pTable = &kStandardVariants;
  bool m_bNoVariants = false;  // leaves the variant slots to the base
  bool m_bFailQuickSetup = false;
  // Records.
  int m_NrProcessed = 0;
  std::vector<std::string> m_Variants;
  std::vector<eNotification> m_Notifications;
  tCalcPars m_LastCalcPars{};
  int m_MaxNrLines = -1;
  std::atomic<int> m_NrErrorBuffers{0};  // error last buffers sent; read by other threads

  eCalcMode GetCalcMode() const { return m_CalcMode; }
  int GetLineBlockSize() const { return m_Buffer.lBufferSize; }
  const std::vector<unsigned char>& OddEvenCopy() const { return m_OddEvenPixels; }
  void SetPerformanceFigures(double seconds, double start, double end, bool done);
  void SetBytesProcessed(long long bytes) { m_NrBytesProcessed = bytes; }
  void SetLinesProcessed(int lines) { m_NrLines = lines; }
  void ProcessEmptyBuffers(bool on) { m_bProcessEmptyBuffers = on; }
  using CCalculation::kNormal16Variants;
  using CCalculation::kNormalOnlyVariants;
  using CCalculation::kStandardVariants;

 protected:
  void IndividualInit(bool) override { IndividualReinit(); }
  int IndividualSetupForScan(CLineMask*) override { return 0; }
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override { SelectVariant(*m_pTable); }
  bool IndividualProcessor(const unsigned char* line, bool repeat, bool* passOn) override;
  bool ProcessNormal_8(const unsigned char* line, bool repeat) override;
  bool ProcessNormal_16(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_8(const unsigned char* line, bool repeat) override;
  bool ProcessSSE2_16(const unsigned char* line, bool repeat) override;

 private:
  bool Copy(const char* slot, const unsigned char* line);

  std::string m_Name;
  int m_Repeat = 0;
};

}  // namespace qx::testing
