#pragma once

// The calibration scanner object of the harnesses on a flat interface whose low-level
// scanner answers every command from the fuzz input (fuzz/reply_scanner.h): inquiry pages,
// status, statistics and buffers all come from the input, through the library's own
// command path, and no wait takes time.

#include <cstddef>
#include <cstdint>

#include "access/access_clock.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "fuzz/reply_scanner.h"

namespace qx::fuzz {

class FlatCalibrationScanner {
 public:
  static constexpr int kHandle = 2;

  FlatCalibrationScanner(const std::uint8_t* data, std::size_t size) : m_input{data, size} {
    static NoWaitClock accessClock;
    SetAccessClock(&accessClock);
    CKestrelLock lock;
    InitConnectedScannerInfo();
    for (int& count : g_n) count = 0;
    g_pScanner = new CScannerWrapper(new ReplyScanner(&m_input));
    scanner.SetScannerHandle(kHandle);
  }
  ~FlatCalibrationScanner() {
    CKestrelLock lock;
    ClearConnectedScannerInfo();
    delete g_pScanner;
    g_pScanner = nullptr;
  }
  FlatCalibrationScanner(const FlatCalibrationScanner&) = delete;
  FlatCalibrationScanner& operator=(const FlatCalibrationScanner&) = delete;

  Input& In() { return m_input; }

 private:
  Input m_input;
  NoWaitClock m_clock;

 public:
  CScanner scanner{m_clock};
};

}  // namespace qx::fuzz
