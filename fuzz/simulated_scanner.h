#pragma once

// A simulated software scanner for the harnesses of the host-side processing, opened once
// per process: its engine, data model and design data come from the model's simulation
// answers, its status is always ready, and no settings file of the machine is read.

#include <cstdlib>
#include <thread>

#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "emulation/host_processing_impl.h"
#include "engine/corvane_ini.h"
#include "runtime/port_thread.h"

namespace qx::fuzz {

// The engine's threads, started as a host would.
inline void* StartDetachedThread(const char*, int, unsigned int, void (*entry)(void*), void* argument) {
  std::thread(entry, argument).detach();
  return nullptr;
}

// The handle of a simulated scanner of the model (opened on the first call); -1 when it
// could not be opened, which makes every input a no-op.
inline int SimulatedScanner(eSimulateScanner model) {
  static const int handle = [model] {
    qx::engine::SetSettingsFolders("/nonexistent/qx-fuzz", "/nonexistent/qx-fuzz");
    qx::emulation::Install();
    CPortThread::SetCallBacks(&StartDetachedThread);
    int h = -1;
    if (simulateOpenLib() != 0 || simulateOpenScanner(&h, model) != 0) return -1;
    // Closed at exit, so that the engine's memory is freed before the leak check.
    static int opened = h;
    std::atexit([] {
      simulateCloseScanner(opened);
      simulateCloseLib();
    });
    CKestrelLock lock;
    return g_ScannerInfo[h].pCorvane != nullptr && g_ScannerInfo[h].pScannerData != nullptr ? h : -1;
  }();
  return handle;
}

}  // namespace qx::fuzz
