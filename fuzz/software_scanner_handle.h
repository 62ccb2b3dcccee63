#pragma once

// A software scanner's handle record for harnesses of the host-side processing: a real
// engine of one model, its data model filled from the tests' synthetic design data
// (three cameras, three modes), made once, kept for the whole run and freed at exit. No library is
// open: what the emulation sends through the flat interface is refused there, and its
// polls do not pause.

#include <cstdlib>

#include "access/access_clock.h"
#include "access/models/conf_mgr.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scanner_table.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane.h"
#include "engine/corvane_ini.h"
#include "fuzz/reply_scanner.h"
#include "testing/design_data.h"

namespace qx::fuzz {

inline int SoftwareScannerHandle() {
  constexpr int h = 2;
  static const bool once = [] {
    qx::engine::SetSettingsFolders("/nonexistent/qx-fuzz", "/nonexistent/qx-fuzz");
    // The status and camera-mode polls of the commands wait on this clock: no pause.
    static NoWaitClock clock;
    SetAccessClock(&clock);
    qx::emulation::Install();
    CKestrelLock lock;
    InitConnectedScannerInfo();
    tScannerEntry& record = g_ScannerInfo[h];
    CConfMgr* model = CreateConfMgrForFamily(12);
    record.bIsSoftwareScanner = 1;
    record.pConfMgr = model;
    record.pCorvane = qx::emulation::Processing().CreateEngine(nullptr, h, h, nullptr, nullptr, eRegular,
                                                               model->GetSharedMemorySize(eRegular), model, false);
    record.pScannerData = record.pCorvane->GetScannerRef();
    record.pLineMask = record.pCorvane->GetLineMaskRef();
    qx::testing::FillScannerData(*record.pScannerData, qx::testing::tDesignData{});
    record.pScannerData->ApplyModeByIndex(0);
    for (int kind : {2, 5})
      for (int bits : {8, 16, 24, 48}) record.pCorvane->AddBitModeAvailable({kind, bits});
    // The record keeps the engine and the model for the run; both go at exit.
    std::atexit([] {
      CKestrelLock exitLock;
      tScannerEntry& r = g_ScannerInfo[h];
      qx::emulation::Processing().StopAndDeleteEngine(r.pCorvane);
      delete r.pConfMgr;
      r.pCorvane = nullptr;
      r.pScannerData = nullptr;
      r.pLineMask = nullptr;
      r.pConfMgr = nullptr;
    });
    return true;
  }();
  (void)once;
  return h;
}

}  // namespace qx::fuzz
