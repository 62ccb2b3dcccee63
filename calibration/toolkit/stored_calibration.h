#pragma once

// The place of a calibration backup to a file. This system keeps its calibration in the
// scanner, so backup and restore succeed without doing anything.

#include "calibration/toolkit/diagnostics.h"
#include "calibration/toolkit/scanner_interface.h"

class CStoredCalibration {
 public:
  CStoredCalibration(CScannerInterface& scanner, CDiagnostics& diagnostics)
      : m_scanner(scanner), m_diagnostics(diagnostics) {}
  int Backup(const char*) { return 0; }
  int Restore(const char*) { return 0; }
  void RemoveBackup(const char*) {}

 private:
  [[maybe_unused]] CScannerInterface& m_scanner;
  [[maybe_unused]] CDiagnostics& m_diagnostics;
};
