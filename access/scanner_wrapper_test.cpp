// The scanner wrapper: duplicate handles and their last ASC, the answers of a software
// scanner replaying a raw file, the keep-alive round and thread, and commands of several
// host threads racing the keep-alive and a close.

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/error_texts.h"
#include "access/models/models.h"
#include "access/scanner_table.h"
#include "access/scanner_wrapper.h"
#include "runtime/port_thread.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/flat_interface.h"
#include "testing/thread_callback.h"

namespace {

using qx::testing::Bytes;
using qx::testing::FakeClock;
using qx::testing::LastingClock;
using qx::testing::FlatInterfaceTest;
using qx::testing::ReceivedCommand;
using qx::testing::Send;
using qx::testing::StatusBlock;

constexpr int h = 2;
constexpr int kDuplicate = h | 32;

class WrapperTest : public FlatInterfaceTest {
 protected:
  CScannerWrapper& Wrapper() { return *static_cast<CScannerWrapper*>(g_pScanner); }

  // A software scanner on handle 2 whose model keeps alive, with the status answer that
  // says after how many seconds it falls asleep.
  void KeepAliveScanner(Bytes status) {
    OpenLibraryAndScanner();
    MakeSoftwareScanner(h);
    CConfMgr* configuration = nullptr;
    for (int family = 0; family < 256 && configuration == nullptr; ++family) {
      configuration = CreateConfMgrForFamily(family);
      if (configuration != nullptr && !configuration->SupportsKeepAlive()) {
        delete configuration;
        configuration = nullptr;
      }
    }
    ASSERT_NE(configuration, nullptr);
    CKestrelLock lock;  // a keep-alive thread may already read the table
    g_ScannerInfo[h].pConfMgr = configuration;
    fake.SetReadData(0x80, 0, std::move(status));
  }

  static Bytes SleepStatus(std::uint32_t seconds, std::size_t size = 38) {
    Bytes status(size, 0);
    if (size >= 38) {
      status[34] = static_cast<std::uint8_t>(seconds >> 24);
      status[35] = static_cast<std::uint8_t>(seconds >> 16);
      status[36] = static_cast<std::uint8_t>(seconds >> 8);
      status[37] = static_cast<std::uint8_t>(seconds);
    }
    return status;
  }

  static bool IsKeepAlive(const ReceivedCommand& command) {
    return command.cdb[0] == 0x2A && command.cdb[2] == 0x81 && command.cdb[4] == 0 && command.cdb[5] == 5;
  }

  std::size_t KeepAlives() {
    std::size_t n = 0;
    for (const auto& command : fake.Commands()) n += IsKeepAlive(command) ? 1 : 0;
    return n;
  }
};

TEST_F(WrapperTest, DuplicateHandleRunsOnItsPhysicalHandleWithALastAscOfItsOwn) {
  OpenLibraryAndScanner();
  unsigned char list[1] = {0};
  fake.Queue({Send(StatusBlock(2, 5, 0x2400))});
  const std::size_t before = CommandCount();
  EXPECT_EQ(scanScan(kDuplicate, list, 1), SCAN_RESULT_CHECK_CONDITION);
  ASSERT_EQ(CommandsFrom(before).at(0).cdb[0], 0x1B);
  EXPECT_EQ(scanGetLastAsc(kDuplicate), 0x2400);
  EXPECT_EQ(scanSetLastAsc(kDuplicate, 0x1111), 0);
  EXPECT_EQ(scanGetLastAsc(kDuplicate), 0x1111);
  EXPECT_EQ(scanGetLastAsc(h), 0x2400);
  // Handle 99 is legal: its entry exists (it converts to handle 3). The table's reset
  // keeps a record's simulated model, so one an earlier test's duplicate left on it goes.
  CKestrelLock lock;
  g_ScannerInfo[99].iSimulatedModel = 0;
  EXPECT_EQ(Wrapper().scanSetLastAsc(99, 0x99), 0);
  EXPECT_EQ(Wrapper().scanGetLastAsc(99), 0x99);
  EXPECT_EQ(Wrapper().ConvertHScanner(99), 3);
  g_ScannerInfo[99].iSimulatedModel = 4;  // a simulated scanner keeps its handle
  EXPECT_EQ(Wrapper().ConvertHScanner(99), 99);
  g_ScannerInfo[99].iSimulatedModel = 0;
}

TEST_F(WrapperTest, ReplayingSoftwareScannerIsAnsweredWithoutTheFirmware) {
  OpenLibraryAndScanner();
  MakeSoftwareScanner(h);
  g_ScannerInfo[h].pReplayRawFile = reinterpret_cast<OrmRawFile*>(&g_ScannerInfo[h]);
  const std::size_t before = CommandCount();
  CKestrelLock lock;
  std::vector<std::uint8_t> buffer(100, 0xEE);
  std::uint32_t count = 0;
  EXPECT_EQ(Wrapper().scanRead(h, buffer.data(), 100, 0, 0, &count), 0);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 100);
  EXPECT_EQ(Wrapper().scanReserveUnit(h), 0);
  EXPECT_EQ(Wrapper().scanScan(h, buffer.data(), 1), 0);
  EXPECT_EQ(CommandCount(), before);
  g_ScannerInfo[h].pReplayRawFile = nullptr;
  g_ScannerInfo[h].iInitMode = 2;  // converting a raw file
  EXPECT_FALSE(Wrapper().MustRequestBeForwardedToFW(h));
  g_ScannerInfo[h].iInitMode = 0;
  EXPECT_TRUE(Wrapper().MustRequestBeForwardedToFW(h));
}

TEST_F(WrapperTest, KeepAliveGoesToScannersThatSleepWithin64Seconds) {
  struct Case {
    const char* name;
    Bytes status;
    std::size_t keepAlives;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"60 s", SleepStatus(60), 1, "    SendKeepAlive succeeded"},
      {"64 s", SleepStatus(64), 1, "    SendKeepAlive succeeded"},
      {"65 s", SleepStatus(65), 0, "    ReadNrSecondsBeforeSleep 65"},
      {"0 s", SleepStatus(0), 0, "    ReadNrSecondsBeforeSleep 0"},
      {"a 37-byte answer", SleepStatus(60, 37), 0, "E   Error: ReadNrSecondsBeforeSleep failed 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveScanner(c.status);
    processing.Clear();
    const std::size_t before = KeepAlives();
    {
      CKestrelLock lock;
      EXPECT_TRUE(Wrapper().KeepAliveRound());
    }
    EXPECT_EQ(KeepAlives() - before, c.keepAlives);
    const auto log = processing.LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end());
    TearDown();
  }
}

// The keep-alive thread sends its commands between the host's: a host that reads the last
// ASC after a refused command gets that command's sense, whatever the keep-alive's own
// commands were answered in between.
TEST_F(WrapperTest, KeepAliveLeavesTheHostsLastAscAsItFoundIt) {
  struct Case {
    const char* name;
    bool keepAliveRefused;
  };
  for (const Case& c : {Case{"keep-alive answered", false}, Case{"keep-alive refused", true}}) {
    SCOPED_TRACE(c.name);
    KeepAliveScanner(SleepStatus(60));
    fake.Queue({Send(StatusBlock(2, 5, 0x2602))});
    ASSERT_EQ(scanTestUnitReady(h), SCAN_RESULT_CHECK_CONDITION);
    ASSERT_EQ(scanGetLastAsc(h), 0x2602);
    if (c.keepAliveRefused) fake.Queue({Send(StatusBlock(2, 5, 0x2400))});
    const std::size_t before = KeepAlives();
    {
      CKestrelLock lock;
      EXPECT_TRUE(Wrapper().KeepAliveRound());
    }
    EXPECT_EQ(KeepAlives() - before, c.keepAliveRefused ? 0u : 1u);
    EXPECT_EQ(scanGetLastAsc(h), 0x2602);
    TearDown();
  }
}

TEST_F(WrapperTest, KeepAliveSkipsHandlesThatAreNotOpenSoftwareScanners) {
  KeepAliveScanner(SleepStatus(60));
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"handle not open", [] { g_n[h] = 0; }},
      {"no engine", [] { g_ScannerInfo[h].pCorvane = nullptr; }},
      {"processing off", [] { g_bApplyDataProcessing = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKestrelLock lock;
    g_n[h] = 1;
    g_ScannerInfo[h].pCorvane = qx::testing::FakeEngine(h);
    g_bApplyDataProcessing = -1;
    c.change();
    const std::size_t before = CommandCount();
    Wrapper().KeepAliveRound();
    EXPECT_EQ(CommandCount(), before);
  }
}

TEST_F(WrapperTest, KeepAliveThreadStartsOnlyForHostsThatWantIt) {
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  FakeClock& clock = LastingClock();
  SetAccessClock(&clock);
  OpenLibraryAndScanner();  // the open starts the thread
  EXPECT_TRUE(Wrapper().KeepAliveRunning());
  ASSERT_EQ(scanCloseLib(), 0);

  g_bBrenwickCall = true;
  OpenLibraryAndScanner();
  EXPECT_FALSE(Wrapper().KeepAliveRunning());
  g_bBrenwickCall = false;
  ASSERT_EQ(scanCloseLib(), 0);

  CPortThread::SetCallBacks(nullptr);
  OpenLibraryAndScanner();
  EXPECT_FALSE(Wrapper().KeepAliveRunning());
}

TEST_F(WrapperTest, KeepAliveThreadSendsEveryRoundAndStopsWithTheLibrary) {
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  FakeClock& clock = LastingClock();  // rounds 30 s apart take no real time
  SetAccessClock(&clock);
  KeepAliveScanner(SleepStatus(60));
  {
    CKestrelLock lock;
    Wrapper().StartKeepAliveThread();
  }
  EXPECT_TRUE(qx::testing::WaitUntil("three keep-alive rounds", [this] { return KeepAlives() >= 3; }));
  EXPECT_EQ(scanCloseLib(), 0);
  EXPECT_EQ(g_pScanner, nullptr);
}

// A host that ends its process with the library open: the thread is asked to end and
// has ended before the objects it uses (the library lock, the clock) are destroyed.
TEST_F(WrapperTest, AKeepAliveThreadOfALibraryLeftOpenHasEndedWhenTheExitGoesOn) {
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  KeepAliveScanner(SleepStatus(60));
  {
    CKestrelLock lock;
    Wrapper().StartKeepAliveThread();
  }
  ASSERT_TRUE(Wrapper().KeepAliveRunning());
  const std::size_t before = KeepAlives();
  CScannerWrapper::EndKeepAlivesAtExit();
  EXPECT_FALSE(Wrapper().KeepAliveRunning());
  EXPECT_LE(KeepAlives(), before + 1);
}

TEST_F(WrapperTest, CloseEndsAKeepAliveThreadThatWaitsForTheLibraryLock) {
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  FakeClock& clock = LastingClock();
  SetAccessClock(&clock);
  KeepAliveScanner(SleepStatus(60));
  CKestrelLock lock;  // the host holds the library lock, so a round must wait
  const std::size_t before = KeepAlives();
  Wrapper().StartKeepAliveThread();
  ASSERT_TRUE(Wrapper().KeepAliveRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(scanCloseLib(), 0);  // stops the thread, deletes the wrapper
  EXPECT_EQ(g_pScanner, nullptr);
  EXPECT_EQ(KeepAlives(), before);
}

TEST_F(WrapperTest, HostThreadsRaceTheKeepAliveAndAClose) {
  // The system clock: the keep-alive's first round runs among the host's commands, the
  // next would be 30 s later, and the close ends its wait at once.
  CPortThread::SetCallBacks(qx::testing::StartStdThread);
  KeepAliveScanner(SleepStatus(60));
  fake.SetReadData(0x8B, 2, Bytes(32, 1));
  {
    CKestrelLock lock;
    Wrapper().StartKeepAliveThread();
  }
  std::atomic<bool> bad{false};
  auto commands = [&](int handle) {
    unsigned char buffer[64];
    for (int i = 0; i < 10; ++i) {
      int bytes = 0;
      if (scanTestUnitReady(handle) != 0) bad = true;
      if (scanRead(handle, buffer, 32, 0x8B, 2, &bytes) != 0 || bytes != 32) bad = true;
      if (scanInquiryPage(handle, buffer, 36, 0xC1) != 0) bad = true;
      scanGetLastAsc(handle);
    }
  };
  processing.SetResult("Corvane_scanInquiryPage", 0);
  std::thread first(commands, h);
  std::thread second(commands, kDuplicate);
  first.join();
  second.join();
  EXPECT_FALSE(bad.load());

  // A close racing a command: each command runs, finds its handle closed or finds the
  // library closed.
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    while (!stop.load()) {
      const int result = scanTestUnitReady(h);
      // Between the scanner's close and the library's, the handle is legal but not open.
      if (result != 0 && result != SCAN_RESULT_NOT_SUPPORTED && result != SCAN_RESULT_NOT_OPEN) {
        bad = true;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    CKestrelLock lock;
    g_pScanner->scanCloseScanner(h);
  }
  EXPECT_EQ(scanCloseLib(), 0);
  stop = true;
  racer.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
