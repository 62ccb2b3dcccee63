#pragma once

// CCalcMakeLines: the first stage of every chain. The scanner's raw buffers arrive as the
// device delivered them (any number of bytes, lines possibly padded, buffers possibly
// empty); the stage joins each buffer to the bytes kept from the previous one, cuts the
// total into whole padded lines, strips the padding, optionally inverts the samples and
// hands every line to its successor as one buffer of exactly one unpadded line. An
// incomplete line is kept for the next buffer. It carries the scanner's rewind and
// sub-mode notices onto the next line, recognises the end of the scan (exactly one
// buffer with bLastBuffer goes on per scan) and times the scan.

#include <cstdint>

#include "engine/engine_unit.h"
#include "pipeline/calculation.h"

class CPortCritSection;

class CCalcMakeLines : public CCalculation, public CPadding {
 public:
  // The engine's lock is kept only; no operation of the stage takes it.
  explicit CCalcMakeLines(CPortCritSection* lock);
  ~CCalcMakeLines() override;

  using CCalculation::Process;
  // One raw buffer of the scanner; must come from a ring (null raises).
  void Process(const tBuffer* in) override;
  void Notify(eNotification) override {}
  std::string GetClassName() const override { return "CCalcMakeLines:"; }
  // At most n lines are taken from one raw buffer (n >= 1), else no limit. Lines of a
  // buffer beyond the limit are dropped (and logged).
  void SetMaxNrLines(int nrLines) override;
  // Grows the input line of the scan by the scanner's padding of that side.
  void AdjustBytesForPaddingPerLine(eSide side);

  int GetMaxNrLines() const { return m_MaxNrLines; }
  int GetNrRemainingBytes() const { return m_NrRemainingBytes; }
  int GetNrBuffersReceived() const { return m_NrBuffersReceived; }
  int GetFirstWrongSizeBuffer() const { return m_FirstWrongSizeBuffer; }
  int GetNrEmptyBuffers() const { return m_NrEmptyBuffers; }
  int GetNrTimedScans() const { return m_NrTimedScans; }
  bool GetInvert() const { return m_bInvert; }

 protected:
  void IndividualInit(bool reinit) override;
  int IndividualSetupForScan(CLineMask* mask) override;
  int IndividualQuickSetupForScan() override;
  void IndividualReinit() override;
  bool IndividualProcessor(const unsigned char*, bool, bool*) override { return false; }

 private:
  void ResetScanState();
  // Makes the remainder hold at least `bytes`; only between scans.
  void ReserveRemainder(int bytes);
  // Hands one padded line on as an unpadded line; last: the line ends the input buffer's
  // lines and takes over its end flag and codes.
  void HandOnLine(const unsigned char* paddedLine, const tBuffer& codes, bool last);
  void EndOfScan(const tBuffer& codes);
  void StartTimer();
  void StopTimer();
  void LogEndOfScanInfo();
  void LogBuf(const tBuffer& buffer);
  void LogEmptyBuffers();
  void FindHigherBytesPerLine(const tBuffer& buffer);
  void FindLowerBytesPerLine(const tBuffer& buffer);

  int m_NrRemainingBytes = 0;
  unsigned char* m_pRemainingBytes = nullptr;  // orm_malloc, m_RemainingSize bytes
  int m_RemainingSize = 0;
  bool m_bTimerStarted = false;
  CPortCritSection* m_pCritSection;
  int m_NrBuffersReceived = 0;
  int m_FirstWrongSizeBuffer = -1;
  bool m_bLogLinesPerBuffer = false;
  int m_MaxNrLines = -1;
  int m_NrEmptyBuffers = 0;
  int m_NrTimedScans = 0;
  bool m_bInvert = false;
  int m_PendingLinesReset = 0;
  int m_PendingExposuresPerLine = -1;
};
