#pragma once

// CCalcMakeBuffers: the last stage of every chain. The stages before it make one line per
// buffer; the reader of the engine's output ring drains it in large buffers. The stage
// hands its predecessor a window into the successor's buffer being filled, so each line
// is written straight into its place, and submits the buffer when the next line no
// longer fits (or the line limit is reached). Lines beyond the image height are not
// taken over. The scan ends with the data in ordinary buffers followed by exactly one
// empty buffer with bLastBuffer set that carries the scan's codes: those of the first
// buffer of the scan that carried any, so a failure reported on a line mid-scan (or on
// a line beyond the height) is not overwritten by the lines after it.

#include <string>

#include "engine/engine_unit.h"
#include "pipeline/calculation.h"

class CPortCritSection;

class CCalcMakeBuffers : public CCalculation, public CPadding {
 public:
  // The engine's lock is kept only; no operation of the stage takes it.
  explicit CCalcMakeBuffers(CPortCritSection* lock);

  using CCalculation::Process;
  // Takes over the line in the window (null or the window itself: filled by the
  // predecessor in this processor), or copies a line from a ring buffer into a window.
  void Process(const tBuffer* in) override;
  // The window for the next line, inside the successor's buffer; a full buffer is handed
  // on first. Null when the successor has no buffer (its ring was stopped) or after a
  // line that no empty output buffer can hold ended the scan.
  tBuffer* AllocateWriteBuffer() override;
  void SubmitWriteBuffer() override {}
  void Notify(eNotification) override {}
  std::string GetClassName() const override { return "CCalcMakeBuffers:"; }
  // Output buffers of at most n lines (n >= 1), else of at most 200 lines.
  void SetMaxNrLines(int nrLines) override;

  int GetMaxSize() const { return m_MaxSize; }

 protected:
  void IndividualInit(bool) override { IndividualReinit(); }
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char*, bool, bool*) override { return false; }

 private:
  void ResetScanCodes();
  // Hands the buffer being filled on as an ordinary buffer (no end flag, no codes).
  void SubmitOrdinary();
  void EndOfScan();
  void StopTimer();
  void LogEndOfScanInfo();
  void LogLastBuffer(const char* head, const tBuffer& buffer, const char* label);

  tBuffer m_BufferForAllocate;  // the window: data points into m_pBufOut
  CPortCritSection* m_pCritSection;
  int m_MaxSize = -1;
  // The scan's codes: the first non-zero pair of any line or end buffer of the scan.
  int m_ScanReturnVal = 0;
  int m_ScanErrVal = 0;
  // A line did not fit an empty output buffer: the scan has been ended with an error.
  bool m_bLineDoesNotFit = false;
};
