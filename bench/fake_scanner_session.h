#pragma once

// The fake network scanner on loopback, opened through the flat interface on one handle
// with the connection callbacks pointing at a private folder; closed again, the library
// with it, when the object goes. A benchmark sets the fake's pages (and anything the open
// must see) before calling Open.

#include <string>

#include "access/scan_api.h"
#include "access/scanner_table.h"
#include "bench/bench_folder.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"

namespace qx::bench {

class FakeScannerSession {
 public:
  explicit FakeScannerSession(const std::string& prefix) : m_folder(prefix) {}
  ~FakeScannerSession() {
    if (!m_libraryOpen) return;
    {
      CKestrelLock lock;
      if (m_opened) g_pScanner->scanCloseScanner(m_handle);
    }
    scanCloseLib();
  }
  FakeScannerSession(const FakeScannerSession&) = delete;
  FakeScannerSession& operator=(const FakeScannerSession&) = delete;

  // Opens the library and the scanner on `handle`; `trace` goes to the callbacks.
  bool Open(int handle, bool trace) {
    m_handle = handle;
    if (m_folder.Path().empty()) return false;
    setCallBacks(qx::testing::NetworkCallbacks(m_folder.Path(), fake.Port(), "127.0.0.1", trace));
    m_libraryOpen = true;
    m_opened = scanOpenLib() == 0;
    CKestrelLock lock;
    m_opened = m_opened && g_pScanner->scanOpenScanner(handle) == 0;
    g_n[handle] = 1;
    return m_opened;
  }
  bool Opened() const { return m_opened; }
  const std::string& Folder() const { return m_folder.Path(); }

  qx::testing::FakeNetworkScanner fake;

 private:
  BenchFolder m_folder;
  int m_handle = 0;
  bool m_libraryOpen = false;
  bool m_opened = false;
};

}  // namespace qx::bench
