/*
 * Brings the access library's global state to a known start for each test and back afterwards.
 * Setup gives the fake scanner its inquiry page and registers the callbacks that lead the
 * transport to it. Teardown closes the scanner, then the library, and only then resets the
 * counters, flags and hooks the tests may have changed.
 */
#include "testing/flat_interface.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "access/access_clock.h"
#include "access/library.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "access/transport/linux_scanner.h"
#include "runtime/port_thread.h"
#include "testing/network_scanner_setup.h"

namespace qx::testing {

FakeClock& LastingClock() {
  // A new clock per test, the old ones kept: threads left behind may still sleep on them.
  auto* clock = new FakeClock;
  // The list itself is on the heap and never deleted, so no exit-time destructor takes it away and
  // the clocks stay reachable.
  static std::vector<FakeClock*>* clocks = new std::vector<FakeClock*>;
  clocks->push_back(clock);
  return *clock;
}

std::vector<std::string> TraceTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // The first run of five spaces ends the prefix; lines without one are dropped.
    const std::size_t at = line.find("     ");
    if (at != std::string::npos) texts.push_back(line.substr(at + 5));
  }
  return texts;
}

void FlatInterfaceTest::SetUp() {
  fake.SetInquiryPage(0xC1, PushSupportPage(false));
  ASSERT_EQ(setCallBacks(Callbacks(false)), 0);
}

void FlatInterfaceTest::TearDown() {
  {
    // This scope ends the lock before the library is closed below.
    CKestrelLock lock;
    if (g_pScanner != nullptr && LinuxScanner::CurrentHandle() != -1) {
      g_pScanner->scanCloseScanner(LinuxScanner::CurrentHandle());
    }
  }
  // Repeats because a test may have opened the library more than once; the bound keeps a library
  // that stays open from hanging the teardown.
  for (int i = 0; i < 8 && g_pScanner != nullptr; ++i) scanCloseLib();
  CKestrelLock lock;
  g_refCount = 0;
  g_bBrenwickCall = false;
  g_bCalledBy_WM_WT_RV = false;
  g_bApplyDataProcessing = -1;
  g_SrbTagImageBuffers = 0;
  g_ImageBuffersNo = 0;
  InitConnectedScannerInfo();
  for (int& count : g_n) count = 0;
  SetLowLevelScannerFactory(nullptr);
  CPortThread::SetCallBacks(nullptr);
  SetAccessClock(nullptr);
  ExitLogging();
  g_iTraceLevel.store(0);
  g_iIndentLevel.store(0);
}

tCallbacks FlatInterfaceTest::Callbacks(bool logging) const {
  tCallbacks callbacks = NetworkCallbacks(folder, fake.Port(), "127.0.0.1", logging);
  // Borrows the fixture string's storage, so the callbacks must not outlive the fixture or a
  // change to `folder`.
  callbacks.psTmpFolderPath = folder.c_str();
  return callbacks;
}

void FlatInterfaceTest::OpenLibraryAndScanner() {
  ASSERT_EQ(scanOpenLib(), 0);
  CKestrelLock lock;
  ASSERT_EQ(g_pScanner->scanOpenScanner(kHandle), 0);
  g_n[kHandle] = 1;
}

void FlatInterfaceTest::MakeSoftwareScanner(int h) {
  CKestrelLock lock;
  g_ScannerInfo[h].bIsSoftwareScanner = 1;
  g_ScannerInfo[h].pCorvane = FakeEngine(h);
}

std::vector<ReceivedCommand> FlatInterfaceTest::CommandsFrom(std::size_t n) const {
  auto all = fake.Commands();
  // An n past the end is clamped and gives an empty list.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
}

std::string FlatInterfaceTest::Log() const { return TempDir::Read(dir.File("LOGKestrel.log")); }

}  // namespace qx::testing
