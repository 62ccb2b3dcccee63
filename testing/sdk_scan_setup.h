#pragma once

// A session setup over the fake front end with the scanner information Select caches
// (limits in 1/1200 inch), for tests of the scan operation's members: nothing runs until
// a test calls one.

#include <gtest/gtest.h>

#include <memory>

#include "sdk/implementation.h"
#include "sdk/scan_operation.h"
#include "sdk/setup.h"
#include "testing/fake_clock.h"
#include "testing/fake_session_scanner.h"
#include "testing/sdk_session.h"

namespace qx::testing {

struct SdkScanSetup {
  std::shared_ptr<FakeSessionScannerState> scanner = std::make_shared<FakeSessionScannerState>();
  std::unique_ptr<QxSdkImplementation::Setup> setup;
  QxSdkImplementation::GuardedState state;
  FakeClock clock;

  explicit SdkScanSetup(int family = 999) {
    setup = std::make_unique<QxSdkImplementation::Setup>(SdkOpenOptions(0, ""), FakeSessionScanner::Factory(scanner));
    QxSdk::ScannerInfo& info = *setup->m_pScannerInfo;
    info.scanner_family = family;
    info.min_dpi = 50;
    info.physical_dpi = 600;
    info.min_width = 1;
    info.max_width = 44 * 1200;
    info.min_length = 1;
    info.max_length = 600 * 1200;
    state.StartOperation(QxSdkImplementation::eScanning);
  }
  // The fake's properties are read from its list, which Initialize fills.
  void Properties() { ASSERT_EQ(setup->m_pSuperScanner->Initialize(), 0); }
  QxSdkImplementation::ScanOperation Operation(const QxSdk::ScanOptions& options) {
    return QxSdkImplementation::ScanOperation(options, setup.get(), &state, clock);
  }
};

}  // namespace qx::testing
