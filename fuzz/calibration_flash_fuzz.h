#pragma once

// What the special-flash harnesses share: one simulated software scanner of a model with
// three cameras and three modes (engine, data model, model configuration), opened once,
// whose special flash is the fuzz input answering through a scripted low-level scanner.

#include <cstdint>
#include <cstdlib>

#include "access/access_clock.h"
#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "emulation/host_processing_impl.h"
#include "emulation/calibration_flash.h"
#include "emulation/calibration_flash_lock.h"
#include "engine/corvane_ini.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/reply_scanner.h"

namespace qx::fuzz {

// The handle of the simulated scanner (opened at the first call).
inline int SpecialFlashHandle() {
  static const int h = [] {
    qx::engine::SetSettingsFolders("/nonexistent/qx-fuzz", "/nonexistent/qx-fuzz");
    qx::emulation::Install();
    simulateOpenLib();
    int handle = -1;
    simulateOpenScanner(&handle, 12);
    // The scanner and its engine go when the process ends, so no leak is reported.
    std::atexit([] {
      simulateCloseLib();
      delete g_pScanner;
      g_pScanner = nullptr;
    });
    return handle;
  }();
  return h;
}

// For one run: a scanner that answers from `input` behind the handle, with the given
// special-flash interface; the simulated scanner again afterwards.
class CScriptedScanner {
 public:
  CScriptedScanner(Input* input, int h, int face) : m_saved(g_pScanner) {
    static NoWaitClock clock;
    SetAccessClock(&clock);
    g_pScanner = new CScannerWrapper(new ReplyScanner(input));
    g_ScannerInfo[h].iSpecialFlashInterface = face;
  }
  ~CScriptedScanner() {
    delete g_pScanner;
    g_pScanner = m_saved;
  }
  CScriptedScanner(const CScriptedScanner&) = delete;
  CScriptedScanner& operator=(const CScriptedScanner&) = delete;

 private:
  OrmLowLevelScannerInterface* m_saved;
};

}  // namespace qx::fuzz
