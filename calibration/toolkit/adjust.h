#pragma once

// Camera adjustment and stitching done by the scanner itself: a four-byte code sent with
// SEND 0xFF, and the wait until the scanner reports the adjustment finished.

#include <cstdint>

#include "calibration/toolkit/diagnostics.h"
#include "calibration/toolkit/inquiry_pages.h"
#include "calibration/toolkit/scanner_interface.h"

class CAdjust {
 public:
  using AdjustType = std::uint32_t;
  enum AdjustOption : int { kNoWait = 0, kWaitForEnd = 1 };

  // The longest the wait for an adjustment polls before it gives up: scanners finish in
  // well under a minute, so this is the class of the calibration layer's other paper and
  // mode waits.
  static constexpr std::int64_t kWaitLimitMs = 90'000;

  CAdjust(CScannerInterface& scanner, CInquiryPages& pages, CDiagnostics& diagnostics)
      : m_scanner(scanner), m_pages(pages), m_diagnostics(diagnostics) {}

  int Disable(AdjustOption o) { return SendAndWait(0x00000000, o); }
  int OnlyAdjust(AdjustOption o) { return SendAndWait(0x00000001, o); }
  int OnlyStitch(AdjustOption o) { return SendAndWait(0x00000002, o); }
  int AdjustAndStitch(AdjustOption o) { return SendAndWait(0x00000003, o); }
  int AutoStitchLeavingAdjustmentUnchanged(AdjustOption o) { return SendAndWait(0x00000004, o); }
  int OnlyUnstitch(AdjustOption o) { return SendAndWait(0x00000008, o); }
  int AnalogOffsetColor(AdjustOption o) { return SendAndWait(0x00000020, o); }
  int Enable(AdjustOption o) { return SendAndWait(0xFFFFFFFF, o); }

  int SendAndWait(AdjustType type, AdjustOption option);
  // Polls the status once a second, at least five times, until the adjustment bit is
  // clear; a cancel request, a failing poll or kWaitLimitMs end it early.
  int WaitToFinish();
  bool IsSoftwareScanner() { return m_pages.GetFlag(0xC1, 124, 0, false); }

 private:
  CScannerInterface& m_scanner;
  CInquiryPages& m_pages;
  CDiagnostics& m_diagnostics;
};
