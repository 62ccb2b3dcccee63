#pragma once

// Sets the three scanner-family switches of the process settings for one scope and puts
// back what was there.

#include "runtime/global_vars.h"

namespace qx::testing {

class ScopedScannerSwitches {
 public:
  ScopedScannerSwitches(int demo, int ormand, int velmora) : m_saved(Get()) { Set({demo, ormand, velmora}); }
  // Keeps the switches as they are now; what the scope sets them to is undone at its end.
  ScopedScannerSwitches() : m_saved(Get()) {}
  ~ScopedScannerSwitches() { Set(m_saved); }
  ScopedScannerSwitches(const ScopedScannerSwitches&) = delete;
  ScopedScannerSwitches& operator=(const ScopedScannerSwitches&) = delete;

 private:
  struct Values {
    int demo, ormand, velmora;
  };
  static Values Get() {
    const QX::CGlobalVars& g = QX::CGlobalVars::Instance();
    return {g.m_iDemoScanner, g.m_iOrmandScanner, g.m_iVelmoraScanner};
  }
  static void Set(Values v) {
    QX::CGlobalVars& g = QX::CGlobalVars::Instance();
    g.m_iDemoScanner = v.demo;
    g.m_iOrmandScanner = v.ormand;
    g.m_iVelmoraScanner = v.velmora;
  }
  Values m_saved;
};

}  // namespace qx::testing
