#pragma once

// Internals of the flat interface shared by its entry points.

#include "access/scan_api.h"

class OrmLowLevelScannerInterface;

// Makes the low-level scanner that scanOpenLib wraps; null: the transport (LinuxScanner).
// Lets a test hand in a low-level scanner that fails to open.
using tLowLevelScannerFactory = OrmLowLevelScannerInterface* (*)();
void SetLowLevelScannerFactory(tLowLevelScannerFactory factory);

// The identification phrases of scanOpenLib2.
const char* ClientToolsPhrase();
const char* ScanApplicationPhrase();
bool IsClientToolsPhrase(const char* phrase);
bool IsScanApplicationPhrase(const char* phrase);

// Whether the transport has given up a scanner that went silent: its commands answer
// SCAN_RESULT_NOT_REACHABLE at once until the handle is opened again. Waits that read
// through a scanner's absence (a reboot drops its connection for a while) end on this
// one; an open would clear it and ask the silent scanner afresh.
bool ScannerGivenUp();

// Runs the body of an exported entry point: nothing thrown inside crosses into the host;
// an exception becomes -115 (the locks and trace scopes of the body unwind first).
template <typename Body>
int GuardedEntry(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return SCAN_RESULT_NOT_SUPPORTED;
  }
}
