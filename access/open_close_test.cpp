// Opening and closing scanner handles against the transport and the fake network
// scanner, with a recording stand-in for the host-side processing: identification of
// firmware and software scanners, the status wait, the engine's set-up and its failure
// chains, further opens and closes, reboot, duplicates, the display name and the forwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_clock.h"
#include "access/host_processing.h"
#include "access/models/conf_mgr.h"
#include "access/models/models.h"
#include "access/open_close.h"
#include "access/scanner_table.h"
#include "access/trace.h"
#include "access/transport/linux_scanner.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/flat_interface.h"
#include "testing/network_scanner_setup.h"

namespace {

using qx::testing::Bytes;
using qx::testing::FakeEngine;
using qx::testing::FakeScannerData;
using qx::testing::FlatInterfaceTest;
using qx::testing::ReceivedCommand;
using qx::testing::TraceTexts;
using qx::testing::Value;

// Recorded call texts spell this number out, such as "InitEngine(2, 0, 1, 1)", so a new value
// means new strings. Its bits 5 and 6 are clear, which gives it two separate duplicates: 2 | 32 =
// 34 and 2 | 64 = 66.
constexpr int h = 2;

// A clock whose sleeps take no time and may run a hook first (with the number of the
// sleep): lets a test act while the code under test pauses.
class HookClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return m_clock.NowMs(); }
  void SleepMs(std::int64_t ms) override {
    ++m_sleeps;
    // The hook runs after the count went up and before the fake time moves, so a hook for sleep n
    // acts before the read or look that follows pause n. The count is not reset between the rounds
    // of a table test; such tests compare differences.
    if (onSleep) onSleep(m_sleeps);
    m_clock.SleepMs(ms);
  }
  std::int64_t SleptMs() const { return m_clock.SleptMs(); }
  int Sleeps() const { return m_sleeps; }
  std::function<void(int)> onSleep;

 private:
  qx::testing::FakeClock m_clock;
  int m_sleeps = 0;
};

// A family code of inquiry page 0xC1 that has a model class, and its family name.
int SoftwareFamily() {
  // The family travels as one byte of page 0xC1 (byte 128 in SetSoftwareScanner), so 0 to 255
  // covers the possible codes. The lowest code with a model class wins; the trial objects belong
  // to the caller and are freed by the unique_ptr. -1 means no code had a class.
  for (int family = 0; family < 256; ++family) {
    std::unique_ptr<CConfMgr> configuration(CreateConfMgrForFamily(family));
    if (configuration != nullptr) return family;
  }
  return -1;
}

// Needs a family that has a model class, as SoftwareFamily finds it: the pointer is used without a
// null check.
std::string FamilyName(int family) {
  std::unique_ptr<CConfMgr> configuration(CreateConfMgrForFamily(family));
  return configuration->GetFamilyName();
}

bool IsStatusRead(const ReceivedCommand& c, std::uint32_t length) {
  // The transfer length of a READ(10) is big-endian in bytes 6 to 8, so 39 arrives as 00 00 27
  // hex. Comparing the length separates the one-byte reads of the status wait from the single
  // 39-byte read that fetches the boot state.
  const std::uint32_t asked = static_cast<std::uint32_t>(c.cdb[6]) << 16 | c.cdb[7] << 8 | c.cdb[8];
  return c.cdb[0] == 0x28 && c.cdb[2] == 0x80 && c.cdb[4] == 0 && c.cdb[5] == 0 && asked == length;
}

// INQUIRY with its page bit set; the page code is in byte 2. The length is left open, so page
// reads of the transport match too. Callers that mean the open's own reads also ask for byte 4 ==
// 255.
bool IsPageRead(const ReceivedCommand& c) { return c.cdb[0] == 0x12 && (c.cdb[1] & 1) != 0; }

// Fixture with a network scanner that opens without an engine by default. Tests change its pages
// before the open, act during pauses through the clock's hook, and then look at three places: the
// commands the scanner received, the calls the recording host-side processing noted, and the
// handle's record in g_ScannerInfo.
class OpenCloseTest : public FlatInterfaceTest {
 protected:
  void SetUp() override {
    FlatInterfaceTest::SetUp();
    // The status wait pauses on this clock. On a real one the cases that use up the 300 reads
    // would take 299 x 200 ms, nearly a minute of test time.
    SetAccessClock(&clock);
    SetFirmwareScanner();
  }

  // Pages of a scanner that processes in firmware, and a ready status.
  void SetFirmwareScanner() {
    // Each page is filled with its own number, so no two of the eight have the same content.
    for (int page = 0xC0; page <= 0xC7; ++page) {
      fake.SetInquiryPage(static_cast<std::uint8_t>(page), Page(page));
    }
    fake.SetReadData(0x80, 0, Status(0x01, false));
  }

  // Page 0xC1 of a software scanner of a family with a model class; the firmware allows
  // software processing and offers the special-flash interface.
  void SetSoftwareScanner(bool correctFirmware = true) {
    // Starts from a fresh default page and replaces page 0xC1 alone. A later SetFirmwareScanner
    // undoes it, so tests that call both call this one second.
    Bytes c1 = Page(0xC1);
    c1[124] = 1;
    c1[128] = static_cast<std::uint8_t>(family);
    // Software processing needs a non-zero byte 125 and bit 4 of byte 95 together. The
    // wrong-firmware variant clears byte 125 and leaves the bit of the next line set, so one
    // missing condition is enough to fail the check.
    c1[125] = correctFirmware ? 1 : 0;
    c1[95] = 0x10;
    // 0x20 is bit 5, the special-flash bit. The fill value 0xC1 (1100 0001) has it clear, so a
    // record value of 1 after the open comes from this line.
    c1[126] = 0x20;
    fake.SetInquiryPage(0xC1, c1);
  }

  static Bytes Page(int page) {
    // The fill is the page number, so the bytes that steer the open have to be zeroed afterwards;
    // otherwise byte 124 of page 0xC1 would read 0xC1 and byte 189 of page 0xC0 would read 0xC0.
    Bytes bytes(255, static_cast<std::uint8_t>(page));
    bytes[93] = 0;   // no gigabit properties
    bytes[189] = 0;  // no gigabit interface
    bytes[124] = 0;  // processes in firmware
    return bytes;
  }

  // A 39-byte status: the first byte, and byte 38 (0 in boot mode).
  static Bytes Status(std::uint8_t first, bool bootMode) {
    Bytes status(39, 0);
    status[0] = first;
    status[38] = bootMode ? 0 : 1;
    return status;
  }

  // The fatal ASSERT macros need a function returning void. A failure leaves this helper, and the
  // test body goes on after the call.
  void OpenLibrary() {
    ASSERT_EQ(scanOpenLib(), 0);
  }

  void Logging() { ASSERT_EQ(setCallBacks(Callbacks(true)), 0); }

  // Searches for a part of a trace text, so callers can leave out what stands around it.
  // EngineLogHas below compares whole lines, which is why its callers spell out leading blanks and
  // the "E " of error lines.
  bool TraceHas(const std::string& text) const {
    const auto texts = TraceTexts(Log());
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(text) != std::string::npos; });
  }

  bool EngineLogHas(const std::string& line) const {
    const auto lines = processing.LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Of the commands from the n-th on.
  std::size_t Count(const std::function<bool(const ReceivedCommand&)>& which,
                    std::size_t first = 0) const {
    // The scanner's command list grows through the whole test. A caller that wants one step passes
    // the CommandCount() it took before that step.
    const auto all = CommandsFrom(first);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), which));
  }

  std::vector<std::uint8_t> PagesRead(std::size_t first = 0) const {
    std::vector<std::uint8_t> pages;
    for (const auto& c : CommandsFrom(first)) {
      // The length 255 picks the page reads of the open itself. The pages stay in the order they
      // were read, so an expected list checks the sequence as well as the set.
      if (IsPageRead(c) && c.cdb[4] == 255) pages.push_back(c.cdb[2]);
    }
    return pages;
  }

  // Names of the recorded calls, in order, of those in the list.
  std::vector<std::string> CallNames(const std::vector<std::string>& of) const {
    std::vector<std::string> names;
    for (const std::string& call : processing.Calls()) {
      // A recorded call reads "Name(arguments)"; the part before the bracket is the name. Calls
      // that are not in the list are skipped, so a test fixes the order of the steps it names and
      // says nothing about others.
      const std::string name = call.substr(0, call.find('('));
      if (std::find(of.begin(), of.end(), name) != of.end()) names.push_back(name);
    }
    return names;
  }

  // At the clock's n-th sleep, another thread closes h (its result in *result).
  void CloseOnAnotherThreadAtSleep(int n, int* result) {
    // n and result are captured by value because the hook runs long after this function has
    // returned; what result points to must still exist then.
    clock.onSleep = [n, result](int sleeps) {
      if (sleeps != n) return;
      std::thread other([result] { *result = scanCloseScanner(h); });
      // Joining inside the hook completes the close before the paused open goes on, which makes
      // the order certain. A close that had to wait for a lock held by the paused open would never
      // finish here, and the test would hang.
      other.join();
    };
  }

  HookClock clock;
  const int family = SoftwareFamily();
};

TEST_F(OpenCloseTest, AFirmwareScannerOpensWithoutAnEngineAndItsCommandsGoToTheScanner) {
  OpenLibrary();
  ASSERT_EQ(scanOpenScanner(h), 0);
  EXPECT_EQ(g_n[h], 1);
  EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[h].bIsSoftwareScanner), 0);
  EXPECT_EQ(Count([](const ReceivedCommand& c) { return IsStatusRead(c, 1); }), 1u);
  // Page 0xC1 comes first, then 0xC0 and 0xC7. Pages 0xC2 to 0xC6 are missing on purpose: they are
  // read for a software scanner whose engine is to be set up.
  EXPECT_EQ(PagesRead(), (std::vector<std::uint8_t>{0xC1, 0xC0, 0xC7}));
  // The configuration is looked up for a firmware scanner too; what it does not get is an engine.
  EXPECT_EQ(processing.CallsOf("FindConfiguration").size(), 1u);
  EXPECT_TRUE(processing.CallsOf("CreateEngine").empty());
  // Calibration times are unset.
  EXPECT_EQ(static_cast<unsigned char>(GetLastCalibrationTime(h, 3)[31]), 0xFF);

  // Exactly one more command, with operation code 0x00 (TEST UNIT READY), shows that the call went
  // straight through to the scanner without extra traffic.
  const std::size_t before = CommandCount();
  EXPECT_EQ(scanTestUnitReady(h), 0);
  ASSERT_EQ(CommandCount(), before + 1);
  EXPECT_EQ(fake.Commands().back().cdb[0], 0x00);
}

TEST_F(OpenCloseTest, TheStatusWaitReadsUntilTheScannerHasInitialisedAtMost300Times) {
  struct Case {
    const char* name;
    Bytes status;              // the status model's answer
    int readyAfterSleeps;      // after this many pauses the scanner reports 0x01 (0: never)
    std::size_t reads;
    bool pagesRead;
  };
  // 0x01 and 0x83 (1000 0011) end the wait at the first read, while 0x02 alone and 0x00 keep it
  // going. Using up the 300 reads is no failure: the pages are still read. The case with two
  // pauses must stand before the minute-long ones, because its hook compares with the clock's
  // running count, which is still 0 when it starts.
  const std::vector<Case> cases = {
      {"ready at once", Status(0x01, false), 0, 1, true},
      {"another bit than bit 1 ends the wait", Status(0x83, false), 0, 1, true},
      {"ready after two pauses", Status(0x02, false), 2, 3, true},
      {"status 2 for a minute", Status(0x02, false), 0, 300, true},
      {"status 0 for a minute", Status(0x00, false), 0, 300, true},
      {"a failed read ends the identification", {}, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty status marks the case whose status read fails. Its answers are queued by hand, in
    // the order in which the commands arrive, so an additional command in the transport's open
    // would shift them.
    if (c.status.empty()) {
      // The transport's page 0xC1, the error report's RECEIVE DIAGNOSTIC (no errors), then
      // a failing status READ.
      using qx::testing::Send;
      using qx::testing::StatusBlock;
      Bytes c1 = Page(0xC1);
      c1.resize(94);
      fake.Queue({Send(StatusBlock()), Send(c1), Send(StatusBlock())});  // the transport's open
      fake.Queue({Send(StatusBlock()), Send(Bytes(4, 0)), Send(StatusBlock())});
      // The scanner refuses this command but can still be reached. That ends the identification
      // before the open's page reads, yet the open returns 0 and the handle counts as open.
      fake.Queue({Send(StatusBlock(2, 5, 0x2400))});
    } else {
      fake.SetReadData(0x80, 0, c.status);
    }
    clock.onSleep = [&](int sleeps) {
      // The answer changes during pause n, so read n + 1 sees it: ready after two pauses means
      // three reads.
      if (c.readyAfterSleeps != 0 && sleeps == c.readyAfterSleeps) {
        fake.SetReadData(0x80, 0, Status(0x01, false));
      }
    };
    // Clock and command list run on through the table, so each round measures from its own
    // starting point.
    const int sleepsBefore = clock.Sleeps();
    const std::int64_t sleptBefore = clock.SleptMs();
    const std::size_t first = CommandCount();
    OpenLibrary();
    EXPECT_EQ(scanOpenScanner(h), 0);
    EXPECT_EQ(g_n[h], 1);
    std::size_t reads = 0;
    bool pages = false;
    for (const auto& command : CommandsFrom(first)) {
      reads += IsStatusRead(command, 1) ? 1 : 0;
      pages = pages || (IsPageRead(command) && command.cdb[4] == 255);
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(pages, c.pagesRead);
    // One pause of 200 ms between two reads, on the library's clock.
    EXPECT_EQ(clock.Sleeps() - sleepsBefore, static_cast<int>(c.reads) - 1);
    // With 300 reads there are 299 pauses, 59800 ms together; with one read there is none. No
    // pause follows the last read.
    EXPECT_EQ(clock.SleptMs() - sleptBefore, (static_cast<std::int64_t>(c.reads) - 1) * 200);
    // The hook refers to this round's c, so it is taken out before the close and before the next
    // round.
    clock.onSleep = nullptr;
    EXPECT_EQ(scanCloseScanner(h), 0);
    EXPECT_EQ(scanCloseLib(), 0);
  }
}

TEST_F(OpenCloseTest, AGigabitNetworkScannerGetsASpeedTestUnlessItsPropertiesSayNo) {
  struct Case {
    std::uint8_t properties;  // byte 93 of page 0xC1
    std::uint8_t interfaces;  // byte 189 of page 0xC0
    const char* trace;
    bool speedTest;
  };
  // Bit 2 (0x04) marks a gigabit scanner, in the properties byte or in the interfaces byte. Bit 5
  // of the properties turns the speed test off while the scanner still counts as gigabit: 0x24 =
  // 0x20 + 0x04, which the trace prints in decimal as 36.
  const std::vector<Case> cases = {
      {0x04, 0x00, " GigabitProperties: 4, bGigabitScanner: 1", true},
      {0x24, 0x00, " GigabitProperties: 36, bGigabitScanner: 1", false},
      {0x00, 0x04, " bActivatedInterfaces: 4, bGigabitScanner: 1", true},
      {0x00, 0x00, " bActivatedInterfaces: 0, bGigabitScanner: 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Bytes c1 = Page(0xC1);
    c1[93] = c.properties;
    Bytes c0 = Page(0xC0);
    c0[189] = c.interfaces;
    fake.SetInquiryPage(0xC1, c1);
    fake.SetInquiryPage(0xC0, c0);
    // The log is emptied first, so a text left by an earlier round cannot satisfy this round's
    // search.
    std::filesystem::remove(dir.File("LOGKestrel.log"));
    Logging();
    // The reservation count below must come from this open and not from the previous round.
    processing.Clear();
    OpenLibrary();
    EXPECT_EQ(scanOpenScanner(h), 0);
    EXPECT_TRUE(TraceHas(c.trace));
    // The speed test runs under a unit reservation.
    EXPECT_EQ(processing.CallsOf("INTERNAL_scanReserveUnit").size(), c.speedTest ? 1u : 0u);
    EXPECT_EQ(scanCloseScanner(h), 0);
    EXPECT_EQ(scanCloseLib(), 0);
  }
}

TEST_F(OpenCloseTest, TheStatusWaitLeavesTheLibraryLockWhileItPauses) {
  fake.SetReadData(0x80, 0, Status(0x02, false));
  bool otherGotTheLock = false;
  clock.onSleep = [&](int sleeps) {
    // Pause 5 is as good as any. The hook also makes the scanner ready, so the wait ends with the
    // next read instead of running on to its limit.
    if (sleeps != 5) return;
    std::thread other([&] {
      // TryEnter returns at once, so a lock still held shows up as a failed expectation and not as
      // a hanging test. It is tried on another thread because the hook itself runs on the thread
      // of the open.
      otherGotTheLock = g_csOrmKestrel.TryEnter();
      if (otherGotTheLock) g_csOrmKestrel.Leave();
    });
    other.join();
    fake.SetReadData(0x80, 0, Status(0x01, false));
  };
  OpenLibrary();
  EXPECT_EQ(scanOpenScanner(h), 0);
  EXPECT_TRUE(otherGotTheLock);
}

TEST_F(OpenCloseTest, AHandleClosedDuringTheStatusWaitEndsTheOpen) {
  // A software scanner makes the later checks mean something: had the open gone on, it would have
  // looked up a configuration and made an engine.
  SetSoftwareScanner();
  fake.SetReadData(0x80, 0, Status(0x02, false));
  // Starts at a value the close is not expected to return, so the 0 below also proves that the
  // close ran.
  int closeResult = 1;
  CloseOnAnotherThreadAtSleep(3, &closeResult);
  OpenLibrary();
  EXPECT_EQ(scanOpenScanner(h), SCAN_RESULT_NOT_OPEN);
  EXPECT_EQ(closeResult, 0);
  EXPECT_EQ(g_n[h], 0);
  EXPECT_TRUE(PagesRead().empty());
  EXPECT_TRUE(processing.CallsOf("FindConfiguration").empty());
  EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), nullptr);
  // The open notices the closed handle right after the pause in which it happened: three pauses,
  // and no fourth one.
  EXPECT_EQ(clock.Sleeps(), 3);
}

// Relay mode: the open waits for the relay to connect in.
class RelayOpenTest : public OpenCloseTest {
 protected:
  void SetUp() override {
    OpenCloseTest::SetUp();
    port = qx::testing::FakeNetworkScanner::FreePortPair();
    ASSERT_NE(port, 0);
    // The listen address is static in the transport and outlives the fixture, so TearDown puts the
    // general address back for later tests.
    LinuxScanner::SetRelayListenAddress("127.0.0.1");
    // The scanner address "CLOUD" selects relay mode: the library listens on the port and the
    // scanner side connects to it.
    ASSERT_EQ(setCallBacks(qx::testing::NetworkCallbacks(folder, port, "CLOUD")), 0);
  }
  void TearDown() override {
    OpenCloseTest::TearDown();
    LinuxScanner::SetRelayListenAddress("0.0.0.0");
  }
  // Whether a connection to the relay port is taken (something listens).
  bool Listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes a connection from the listen queue, so this succeeds as soon as
    // something listens, even before an accept. A successful probe is therefore a real connection
    // that is closed again at once, and AnOpenAgainstARelayThatHangsUpEndsAtOnce uses it as just
    // that.
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return taken;
  }
  // Another thread could take the library lock now.
  static bool LockIsFree() {
    // Asked from a thread of its own, since the hooks that call this run on the opening thread and
    // the question is whether others can get in.
    bool free = false;
    std::thread other([&] {
      free = g_csOrmKestrel.TryEnter();
      if (free) g_csOrmKestrel.Leave();
    });
    other.join();
    return free;
  }

  std::uint16_t port = 0;
  // The transport gets a clock separate from the library's. Time slept on this one is waiting
  // inside the transport, time on the other is the open's own pausing, and the tests check them
  // apart.
  qx::testing::FakeClock transportClock;
  // Declared after the clock it points to, so it is destroyed first and the transport does not
  // keep a pointer to a dead clock.
  qx::testing::ScopedTransportClock scopedClock{&transportClock};
};

TEST_F(RelayOpenTest, AnOpenWaitsTenSecondsForTheRelayWithoutHoldingTheLock) {
  bool alwaysFree = true;
  // One pause with the lock held makes this false for good; later pauses cannot turn it back.
  clock.onSleep = [&](int) { alwaysFree = alwaysFree && LockIsFree(); };
  OpenLibrary();
  // Running out of the wait reports an unreachable scanner, takes the count back and stops the
  // listening, so a later command finds the handle not open.
  EXPECT_EQ(scanOpenScanner(h), SCAN_RESULT_NOT_REACHABLE);
  EXPECT_TRUE(alwaysFree);
  EXPECT_EQ(clock.SleptMs(), 10000);     // 100 pauses of 100 ms, outside the lock
  EXPECT_EQ(transportClock.SleptMs(), 0);  // no wait under the lock
  EXPECT_EQ(g_n[h], 0);
  EXPECT_FALSE(Listening());
  EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
  EXPECT_EQ(scanTestUnitReady(h), SCAN_RESULT_NOT_OPEN);
}

TEST_F(RelayOpenTest, AnOpenAgainstARelayThatHangsUpEndsAtOnce) {
  // The relay connects during the first pause and hangs up at once.
  clock.onSleep = [&](int sleeps) {
    if (sleeps == 1) {
      // The probe does double duty: it checks that the open is listening, and its short-lived
      // connection plays the relay that hangs up. The open finds it at the next look, hence one
      // pause in all.
      EXPECT_TRUE(Listening());
    }
  };
  OpenLibrary();
  EXPECT_EQ(scanOpenScanner(h), SCAN_RESULT_NOT_REACHABLE);
  EXPECT_EQ(clock.Sleeps(), 1);
  // Before, each of the open's six commands waited 10 s for the relay to come back.
  EXPECT_LT(transportClock.SleptMs(), 100);
  EXPECT_EQ(g_n[h], 0);
  EXPECT_FALSE(Listening());
}

TEST_F(RelayOpenTest, ACloseDuringTheWaitEndsTheOpenAndTheListening) {
  int closeResult = 1;
  CloseOnAnotherThreadAtSleep(3, &closeResult);
  OpenLibrary();
  EXPECT_EQ(scanOpenScanner(h), SCAN_RESULT_NOT_OPEN);
  // Three of the possible 100 pauses: the open looks at the handle again after a pause and does
  // not sit out the rest of its wait.
  EXPECT_EQ(clock.Sleeps(), 3);
  EXPECT_EQ(closeResult, SCAN_RESULT_NOT_OPEN);  // its connection was not made yet
  EXPECT_EQ(g_n[h], 0);
  EXPECT_FALSE(Listening());
}

TEST_F(RelayOpenTest, TheRelayConnectingDuringTheWaitIsTaken) {
  // Kept outside the hook, so the relay lives on for the rest of the test and can answer the
  // commands after the open.
  std::unique_ptr<qx::testing::FakeNetworkScanner> relay;
  clock.onSleep = [&](int sleeps) {
    if (sleeps != 2) return;
    relay = std::make_unique<qx::testing::FakeNetworkScanner>(port);
    relay->SetInquiryPage(0xC1, Page(0xC1));
    // The open is still paused while the hook runs, so pages and status are in place before it can
    // send its first command.
    for (int page = 0xC0; page <= 0xC7; ++page) {
      relay->SetInquiryPage(static_cast<std::uint8_t>(page), Page(page));
    }
    relay->SetReadData(0x80, 0, Status(0x01, false));
    // The relay is in the listening socket's queue before the next look.
    EXPECT_TRUE(qx::testing::WaitUntil("the relay's command connection", [&] { return relay->CommandConnections() != 0; }));
  };
  OpenLibrary();
  EXPECT_EQ(scanOpenScanner(h), 0);
  EXPECT_EQ(clock.Sleeps(), 2);
  EXPECT_EQ(scanTestUnitReady(h), 0);
  EXPECT_EQ(scanCloseScanner(h), 0);
}

TEST_F(OpenCloseTest, ASoftwareScannerGetsItsEngineSetUpStepByStep) {
  SetSoftwareScanner();
  Logging();
  OpenLibrary();
  ASSERT_EQ(scanOpenScanner(h), 0);

  // Pages C1, C0, C7 for the identification, then C2 to C6; then the 39-byte status.
  EXPECT_EQ(PagesRead(), (std::vector<std::uint8_t>{0xC1, 0xC0, 0xC7, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}));
  EXPECT_EQ(Count([](const ReceivedCommand& c) { return IsStatusRead(c, 39); }), 1u);
  // The order matters as much as the presence: the engine exists before the steps that set it up,
  // the design data is there before the special flash is read, and InitEngine comes near the end,
  // followed by the fetch of its results.
  EXPECT_EQ(CallNames({"FindConfiguration", "CreateEngine", "SetScanPhysicalWidthAndDpiAllowed",
                       "HostCalcMode", "GetProductIdentification", "EngineScannerData",
                       "EngineLineMask", "SetCalcInCorvane", "GetScannerDesignData",
                       "ReadSpecialFlashIfRequired", "GetPrecisionBitModesAndHas16Bit",
                       "InitEngine", "GetAfterInit"}),
            (std::vector<std::string>{"FindConfiguration", "CreateEngine",
                                      "SetScanPhysicalWidthAndDpiAllowed", "HostCalcMode",
                                      "GetProductIdentification", "EngineScannerData",
                                      "EngineLineMask", "SetCalcInCorvane",
                                      "GetScannerDesignData", "ReadSpecialFlashIfRequired",
                                      "GetPrecisionBitModesAndHas16Bit", "InitEngine",
                                      "GetAfterInit"}));
  // A model made here supplies the shared memory size for the regular mode, so the expected text
  // follows the model class and holds no fixed number.
  std::unique_ptr<CConfMgr> model(CreateConfMgrForFamily(family));
  EXPECT_EQ(processing.CallsOf("CreateEngine").at(0),
            "CreateEngine(2, 2, data own, mask own, mode 0, memory " +
                std::to_string(model->GetSharedMemorySize(eRegular)) +
                ", configuration yes, tools 0, callback yes)");
  // The values of the normal case. The last one becomes 0 on a host without SSE2, and the second
  // becomes 1 when boot mode and 16-bit input are set together, as the next test shows.
  EXPECT_EQ(processing.CallsOf("InitEngine").at(0), "InitEngine(2, 0, 1, 1)");
  EXPECT_EQ(processing.CallsOf("ReadSpecialFlashIfRequired").at(0),
            "ReadSpecialFlashIfRequired(2, boot 0)");
  EXPECT_EQ(processing.CallsOf("GetScannerDesignData").at(0), "GetScannerDesignData(2, 8 pages)");

  const tScannerEntry& record = g_ScannerInfo[h];
  EXPECT_EQ(Value(record.pCorvane), FakeEngine(h));
  EXPECT_EQ(Value(record.pScannerData), FakeScannerData(h));
  EXPECT_NE(Value(record.pDataRetriever), nullptr);
  EXPECT_NE(Value(record.pConfMgr), nullptr);
  EXPECT_EQ(Value(record.bIsSoftwareScanner), 1);
  EXPECT_EQ(Value(record.iSpecialFlashInterface), 1);
  // -1 marks a free reported-error field, so no error was kept for the application.
  EXPECT_EQ(Value(record.iReportedErrors[0]), -1);
  EXPECT_TRUE(EngineLogHas("  Opened family: " + FamilyName(family)));
  EXPECT_TRUE(EngineLogHas("  Finished reading scanner design data"));
  EXPECT_FALSE(TraceHas(" Error")) << Log();

  // Its commands now go to the host-side processing.
  unsigned char page[255] = {};
  // From here the page is answered by the host-side processing. Clearing the record first leaves
  // this one call to count.
  processing.Clear();
  EXPECT_EQ(scanInquiryPage(h, page, 255, 0xC1), 0);
  EXPECT_EQ(processing.CallsOf("Corvane_scanInquiryPage").size(), 1u);
}

TEST_F(OpenCloseTest, WhatTheSoftwareScannerOpenChecksAndReports) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> check;
  };
  // Declared before the table because the checks capture it by reference; they see the value the
  // loop sets just before each open.
  std::size_t first = 0;
  const std::vector<Case> cases = {
      {"wrong firmware: error 5004 kept, the open goes on",
       [&] { SetSoftwareScanner(false); },
       [&] {
         EXPECT_EQ(Value(g_ScannerInfo[h].iReportedErrors[0]), 5004);
         EXPECT_TRUE(TraceHas("!!! Error for Corvane: Scanner does not have the correct firmware"));
         EXPECT_TRUE(EngineLogHas(
             "E !!! Error for Corvane: Scanner does not have the correct firmware to allow "
             "software processing !!!"));
         EXPECT_NE(Value(g_ScannerInfo[h].pDataRetriever), nullptr);
       }},
      {"no SSE2: error 5005 kept, the open goes on",
       [&] { processing.SetHostCalcMode(eCalcNormal); },
       [&] {
         EXPECT_EQ(Value(g_ScannerInfo[h].iReportedErrors[0]), 5005);
         EXPECT_TRUE(EngineLogHas(
             "E !!! Error for Corvane: host pc does not support SSE2 calculations !!!"));
         EXPECT_EQ(processing.CallsOf("InitEngine").at(0), "InitEngine(2, 0, 1, 0)");
       }},
      {"boot mode and 16-bit input",
       [&] {
         fake.SetReadData(0x80, 0, Status(0x01, true));
         processing.SetResult("GetPrecisionBitModesAndHas16Bit", 1);
       },
       [&] {
         EXPECT_EQ(processing.CallsOf("ReadSpecialFlashIfRequired").at(0),
                   "ReadSpecialFlashIfRequired(2, boot 1)");
         EXPECT_EQ(processing.CallsOf("InitEngine").at(0), "InitEngine(2, 1, 1, 1)");
         EXPECT_TRUE(EngineLogHas("    Scanner is in boot mode 1"));
       }},
      {"the scanning application reads no special flash",
       [&] { g_bBrenwickCall = true; },
       [&] {
         EXPECT_TRUE(processing.CallsOf("ReadSpecialFlashIfRequired").empty());
         EXPECT_NE(Value(g_ScannerInfo[h].pDataRetriever), nullptr);
       }},
      {"host-side processing switched off: no engine, pages 0xC2 on not read",
       [&] { scanApplyDataProcessing(0); },
       [&] {
         // With processing switched off the record keeps its configuration but gets no engine, and
         // the identification ends after the three pages a firmware scanner is asked for.
         EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), nullptr);
         EXPECT_NE(Value(g_ScannerInfo[h].pConfMgr), nullptr);
         EXPECT_EQ(PagesRead(first), (std::vector<std::uint8_t>{0xC1, 0xC0, 0xC7}));
         EXPECT_TRUE(TraceHas("  But it was requested TO NOT APPLY data processing"));
       }},
      {"a failed page 0xC4 ends the identification without engine",
       [&] { fake.RemoveInquiryPage(0xC4); },
       [&] {
         EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), nullptr);
         EXPECT_TRUE(TraceHas(" Error reading scanInquiryPages"));
         // The failed page stops the sequence, so the 39-byte boot status that would follow page
         // 0xC6 is not asked for. The open still returns 0, since the scanner did answer.
         EXPECT_EQ(Count([](const ReceivedCommand& c) { return IsStatusRead(c, 39); }, first), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From general to special: default pages, then the software page 0xC1, then the change of the
    // case. In another order the defaults would wipe out what the case arranged.
    SetFirmwareScanner();
    SetSoftwareScanner();
    c.arrange();
    std::filesystem::remove(dir.File("LOGKestrel.log"));
    Logging();
    first = CommandCount();
    OpenLibrary();
    EXPECT_EQ(scanOpenScanner(h), 0);
    // The check stands before the close because the last close clears the record it looks at.
    c.check();
    EXPECT_EQ(scanCloseScanner(h), 0);
    EXPECT_EQ(scanCloseLib(), 0);
    // These switches outlive the close of the library, so they go back by hand; otherwise one case
    // would change the next.
    g_bBrenwickCall = false;
    scanApplyDataProcessing(1);
    processing.SetHostCalcMode(eCalcSSE2);
    processing.SetResult("GetPrecisionBitModesAndHas16Bit", 0);
    processing.Clear();
  }
}

// A scanner that cannot be reached while it is identified (junk instead of an answer, or
// its connection closed) is not open: the open answers -117, the handle is not counted,
// nothing of the identification stays and the connection is closed. A later open asks
// again. (A page the scanner refuses still opens it without an engine, as above.)
TEST_F(OpenCloseTest, AScannerUnreachableDuringItsIdentificationIsNotOpen) {
  using qx::testing::FakeReply;
  struct Case {
    const char* name;
    bool software;
    std::function<bool(const std::array<std::uint8_t, 16>&)> when;
    FakeReply reply;
  };
  auto statusRead = [](std::uint8_t length) {
    // Byte 8 is the low byte of the length and is enough here, because both lengths used, 1 and
    // 39, fit in it.
    return [length](const std::array<std::uint8_t, 16>& cdb) { return cdb[0] == 0x28 && cdb[2] == 0x80 && cdb[8] == length; };
  };
  auto pageRead = [](std::uint8_t page) {
    return [page](const std::array<std::uint8_t, 16>& cdb) { return cdb[0] == 0x12 && (cdb[1] & 1) != 0 && cdb[2] == page; };
  };
  const Bytes junk(28, 0x5A);
  // The cases break the connection from the first status read to the last step before the engine.
  // A firmware scanner is enough up to page 0xC7; page 0xC4 and the 39-byte status are asked of a
  // software scanner alone.
  const Case cases[] = {
      {"junk for the first status read", false, statusRead(1), {qx::testing::Send(junk)}},
      {"the connection closed at page 0xC1", false, pageRead(0xC1), {qx::testing::Close()}},
      {"junk for page 0xC7", false, pageRead(0xC7), {qx::testing::Send(junk)}},
      {"junk for page 0xC4 of a software scanner", true, pageRead(0xC4), {qx::testing::Send(junk)}},
      {"junk for the boot status of a software scanner", true, statusRead(39), {qx::testing::Send(junk)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFirmwareScanner();
    if (c.software) SetSoftwareScanner();
    std::atomic<bool> armed{true};
    fake.SetHandler([&](const std::array<std::uint8_t, 16>& cdb) -> std::optional<FakeReply> {
      // While armed, the matching command gets the bad reply; an empty result leaves a command to
      // the scanner's normal answers. The flag is atomic because the scanner serves its commands
      // on a thread of its own while the test switches it.
      if (armed.load() && c.when(cdb)) return c.reply;
      return std::nullopt;
    });
    OpenLibrary();
    EXPECT_EQ(scanOpenScanner(h), SCAN_RESULT_NOT_REACHABLE);
    EXPECT_EQ(g_n[h], 0);
    EXPECT_EQ(Value(g_ScannerInfo[h].pConfMgr), nullptr);
    EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), nullptr);
    EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
    armed = false;
    // The same handle is opened again without closing the library, so this also shows that the
    // failed open left nothing behind that blocks a new connection.
    EXPECT_EQ(scanOpenScanner(h), 0);
    EXPECT_EQ(g_n[h], 1);
    EXPECT_EQ(scanCloseScanner(h), 0);
    EXPECT_EQ(scanCloseLib(), 0);
    // The handler refers to armed and c, which end with this round, so it must be gone before they
    // are.
    fake.SetHandler(nullptr);
    processing.Clear();
  }
}

// A scanner that another host holds answers a second host's commands with a reservation
// conflict: that host's open says so (34, with the library's "reserved" text, not "no
// scanner was found"), leaves nothing open, and goes through once the first host has let
// the scanner go.
TEST_F(OpenCloseTest, AScannerAnotherHostHoldsAnswersTheOpenWithItsReservation) {
  // A bare connection is enough to stand for the other host, since the scanner serves one host at
  // a time. The wait that follows makes sure it was taken before the library tries.
  const int other = qx::testing::ConnectToLoopback(fake.Port());
  ASSERT_GE(other, 0);
  ASSERT_TRUE(qx::testing::WaitUntil("the scanner serving the other host",
                                     [&] { return fake.CommandConnections() == 1; }));
  OpenLibrary();
  EXPECT_EQ(scanOpenScanner(h), SCAN_RESULT_RESERVATION_CONFLICT);
  EXPECT_EQ(g_n[h], 0);
  EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
  EXPECT_EQ(fake.RefusedConnections(), 1);
  EXPECT_GE(fake.RefusedCommands(), 1);
  const char* const reserved =
      "The scanner is currently reserved by another application or user. Please wait for the "
      "reservation to expire.";
  char text[256] = {};
  EXPECT_EQ(scanGetErrorMessage(SCAN_RESULT_RESERVATION_CONFLICT, text, sizeof text), 0);
  EXPECT_STREQ(text, reserved);
  // A host that keeps the composite code finds the same text.
  std::memset(text, 0, sizeof text);
  EXPECT_EQ(scanGetErrorMessageFromOrmResult(scanErrorReturnCode2OrmResult(SCAN_RESULT_RESERVATION_CONFLICT), text,
                                             sizeof text, 0),
            0);
  EXPECT_STREQ(text, reserved);

  ::close(other);
  EXPECT_EQ(scanOpenScanner(h), 0);
  EXPECT_EQ(g_n[h], 1);
  // Still the one refusal from the first attempt: the second open was accepted straight away.
  EXPECT_EQ(fake.RefusedConnections(), 1);
  EXPECT_EQ(scanCloseScanner(h), 0);
  EXPECT_EQ(scanCloseLib(), 0);
}

TEST_F(OpenCloseTest, FailureChainsKeepTheEngineAndSayWhichStepFailed) {
  const std::string chain1 = " Error in SetCalcInCorvane";
  const std::string chain2 = " Error retrieving scanner design data";
  const std::string chain3 = " Error initializing SW-scanner";
  struct Case {
    const char* failing;
    int chain;
    int result;
  };
  // The number is the first of the three messages that appears. A failed step also logs the
  // messages after its own, so chain 1 gives all three, chain 2 the last two and chain 3 the last
  // one. Failed special flash is the one step whose failure the open returns.
  const std::vector<Case> cases = {
      {"GetProductIdentification", 1, 0},
      {"SetCalcInCorvane", 1, 0},
      {"GetScannerDesignData", 2, 0},
      {"ReadSpecialFlashIfRequired", 3, SCAN_RESULT_NOT_SUPPORTED},
      {"InitEngine", 3, 0},
      {"GetAfterInit", 3, 0},
  };
  // Once is enough, as the rounds change scripted results and leave the scanner's pages alone.
  SetSoftwareScanner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    std::filesystem::remove(dir.File("LOGKestrel.log"));
    Logging();
    processing.SetResult(c.failing, -7);
    OpenLibrary();
    EXPECT_EQ(scanOpenScanner(h), c.result);
    EXPECT_EQ(g_n[h], 1);  // the handle stays open
    EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), FakeEngine(h));
    // The engine stays in the record after a failed step, but the object that is made at the end
    // of a good set-up is missing.
    EXPECT_EQ(Value(g_ScannerInfo[h].pDataRetriever), nullptr);
    EXPECT_EQ(TraceHas(chain1), c.chain == 1);
    EXPECT_EQ(TraceHas(chain2), c.chain <= 2);
    EXPECT_TRUE(TraceHas(chain3));
    EXPECT_TRUE(EngineLogHas("E !!! ERROR INITING SW-SCANNER !!!"));
    // Chain 3 with a non-zero result singles out the special-flash case; InitEngine and
    // GetAfterInit share the chain but return 0.
    EXPECT_EQ(EngineLogHas("E Error reading special flash when opening scanner"), c.chain == 3 && c.result != 0);
    EXPECT_EQ(TraceHas(" In linux world we must not continue"), c.result != 0);
    // This line belongs to the design data step itself. With chain 1 the trace message of chain 2
    // follows, but this line does not.
    EXPECT_EQ(EngineLogHas("  Error in reading scanner design data"), c.chain == 2);
    // Taken back before the close, so the scripted failure reaches neither the close nor the next
    // round.
    processing.SetResult(c.failing, 0);
    processing.Clear();
    EXPECT_EQ(scanCloseScanner(h), 0);
    EXPECT_EQ(scanCloseLib(), 0);
  }
}

TEST_F(OpenCloseTest, WithoutTheHostSideProcessingASoftwareScannerDoesNotOpenAsSuccess) {
  SetHostProcessing(nullptr);  // the built-in stand-in
  struct Case {
    const char* name;
    bool software;
    int result;
  };
  for (const Case& c : {Case{"firmware scanner", false, 0},
                        Case{"software scanner", true, SCAN_RESULT_NOT_SUPPORTED}}) {
    SCOPED_TRACE(c.name);
    SetFirmwareScanner();
    if (c.software) SetSoftwareScanner();
    OpenLibrary();
    EXPECT_EQ(scanOpenScanner(h), c.result);
    EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), nullptr);
    // The close succeeds even after the open that returned an error: that handle stayed counted
    // and has to be closed like any other.
    EXPECT_EQ(scanCloseScanner(h), 0);
    EXPECT_EQ(scanCloseLib(), 0);
  }
  SetHostProcessing(&processing);
}

TEST_F(OpenCloseTest, FurtherOpensOnlyCountAndTheLastCloseClearsTheRecord) {
  SetSoftwareScanner();
  OpenLibrary();
  ASSERT_EQ(scanOpenScanner(h), 0);
  // Gives the record a raw file, so the last close has one more thing to release.
  ASSERT_EQ(scanToRawFile(h, nullptr, dir.File("r.raw").c_str()), 0);
  processing.Clear();
  const std::size_t first = CommandCount();
  ASSERT_EQ(scanOpenScanner(h), 0);
  EXPECT_EQ(g_n[h], 2);
  EXPECT_TRUE(processing.CallsOf("FindConfiguration").empty());
  // It shares the connection: nothing reaches the scanner.
  EXPECT_EQ(CommandCount(), first);
  EXPECT_EQ(fake.CommandConnections(), 1);

  // The first of two closes keeps the record and the connection.
  EXPECT_EQ(scanCloseScanner(h), 0);
  EXPECT_EQ(g_n[h], 1);
  EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), FakeEngine(h));
  EXPECT_NE(Value(g_ScannerInfo[h].pConfMgr), nullptr);
  EXPECT_EQ(LinuxScanner::CurrentHandle(), h);
  EXPECT_EQ(scanTestUnitReady(h), 0);

  // The last close releases the engine, the configuration, the raw file, the connection.
  processing.SetResult("INTERNAL_scanReleaseUnit", -115);  // its result does not matter
  EXPECT_EQ(scanCloseScanner(h), 0);
  EXPECT_EQ(g_n[h], 0);
  EXPECT_EQ(processing.CallsOf("StopAndDeleteEngine").size(), 1u);
  EXPECT_EQ(processing.CallsOf("INTERNAL_scanReleaseUnit").at(0), "INTERNAL_scanReleaseUnit(2, 0, 0)");
  const tScannerEntry& record = g_ScannerInfo[h];
  EXPECT_EQ(Value(record.pCorvane), nullptr);
  EXPECT_EQ(Value(record.pConfMgr), nullptr);
  EXPECT_EQ(Value(record.pScannerData), nullptr);
  EXPECT_EQ(Value(record.pRecordingRawFile), nullptr);
  EXPECT_EQ(Value(record.bIsSoftwareScanner), 0);
  EXPECT_EQ(Value(record.iSpecialFlashInterface), -1);
  EXPECT_EQ(static_cast<unsigned char>(record.szLastCalibrationTime[0][0]), 0xFF);
  // The thread object goes too (the next open makes one): a library left open keeps
  // nothing of a closed handle.
  EXPECT_EQ(Value(record.pDataRetriever), nullptr);
  EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);

  // A handle that is not open.
  processing.Clear();
  EXPECT_EQ(scanCloseScanner(h), SCAN_RESULT_NOT_OPEN);
  EXPECT_TRUE(processing.Calls().empty());
}

TEST_F(OpenCloseTest, ClosingTheLibraryReleasesTheRawFilesOfOpenHandles) {
  // The leak check of the test run sees a raw file the close forgot.
  OpenLibrary();
  ASSERT_EQ(scanOpenScanner(h), 0);
  ASSERT_EQ(scanToRawFile(h, nullptr, dir.File("r.raw").c_str()), 0);
  tScanSettings settings{};
  // An empty file is no raw file, but the replay slot holds it until the close.
  ASSERT_EQ(scanFromRawFile(h, dir.File("r.raw").c_str(), &settings), SCAN_RESULT_NOT_SUPPORTED);
  ASSERT_NE(Value(g_ScannerInfo[h].pReplayRawFile), nullptr);
  // The handle is deliberately left open: closing the library alone has to release both raw file
  // slots and the connection.
  EXPECT_EQ(scanCloseLib(), 0);
  EXPECT_EQ(Value(g_ScannerInfo[h].pRecordingRawFile), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[h].pReplayRawFile), nullptr);
  // The connection goes with the library: a later transport starts unconnected.
  EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
}

TEST_F(OpenCloseTest, RawFilesNeedAnOpenHandle) {
  OpenLibrary();
  const std::string never = dir.File("never.raw");
  // Refused before the file is created, so a call on a closed handle leaves no empty file behind.
  EXPECT_EQ(scanToRawFile(h, nullptr, never.c_str()), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_FALSE(std::filesystem::exists(never));
  EXPECT_EQ(Value(g_ScannerInfo[h].pRecordingRawFile), nullptr);

  // A recording's file (its header only) replayed on the handle after its close.
  const std::string recorded = dir.File("r.raw");
  ASSERT_EQ(scanOpenScanner(h), 0);
  ASSERT_EQ(scanToRawFile(h, nullptr, recorded.c_str()), 0);
  ASSERT_EQ(scanCloseScanner(h), 0);
  ASSERT_TRUE(std::filesystem::exists(recorded));
  tScanSettings settings{};
  EXPECT_EQ(scanFromRawFile(h, recorded.c_str(), &settings), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Value(g_ScannerInfo[h].pReplayRawFile), nullptr);
}

TEST_F(OpenCloseTest, HandlesAndLibraryAreCheckedFirst) {
  struct Case {
    const char* name;
    std::function<int()> call;
    int expected;
  };
  // The handle's range is checked before the library: -1 and 100 are illegal handles even with no
  // library open, while handle 2 gets "not supported". The "next scanner" entry returns 0 if its
  // output was changed, so an altered handle shows up as a wrong result.
  const std::vector<Case> closed = {
      {"open", [] { return scanOpenScanner(h); }, SCAN_RESULT_NOT_SUPPORTED},
      {"close", [] { return scanCloseScanner(h); }, SCAN_RESULT_NOT_SUPPORTED},
      {"next scanner", [] { int x = 77; int s = 0; const int r = scanGetNextScanner(&x, &s, 1); return x == 77 ? r : 0; },
       SCAN_RESULT_NOT_REACHABLE},
      {"open -1", [] { return scanOpenScanner(-1); }, SCAN_RESULT_ILLEGAL_HANDLE},
      {"open 100", [] { return scanOpenScanner(100); }, SCAN_RESULT_ILLEGAL_HANDLE},
      {"close 100", [] { return scanCloseScanner(100); }, SCAN_RESULT_ILLEGAL_HANDLE},
      {"reboot close -5", [] { return scanCloseScannerAndReboot(-5, 2); }, SCAN_RESULT_ILLEGAL_HANDLE},
      {"reboot without library", [] { return Reboot(h, 2); }, SCAN_RESULT_NOT_SUPPORTED},
      {"hardware type", [] { return scanGetHardwareType(h); }, 0},
      {"host ip", [] { char t[8]; return scanGetHostIp(h, t, sizeof t); }, SCAN_RESULT_NOT_SUPPORTED},
      {"host name", [] { char t[8]; return scanGetHostName(h, t, sizeof t); }, SCAN_RESULT_NOT_SUPPORTED},
      {"scanner id", [] { int id = 0; return scanGetScannerId(0, &id); }, SCAN_RESULT_NOT_SUPPORTED},
      {"USB 3", [] { return IsScannerUsb3Connected(h); }, 0},
      {"auto configured", [] { return IsAutoConfigured(h); }, 0},
      {"scanner info", [] { int a, b, c; return scanGetScannerInfo(h, &a, &b, &c); }, SCAN_RESULT_NOT_SUPPORTED},
      {"rescan", [] { return scanRescanScsiBus(); }, SCAN_RESULT_NOT_SUPPORTED},
      {"PC address", [] { unsigned a, m; return GetPcIpAndMask(h, &a, &m); }, SCAN_RESULT_NOT_SUPPORTED},
  };
  for (const Case& c : closed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(CommandCount(), 0u);

  // A handle the transport does not have: the count goes back.
  OpenLibrary();
  EXPECT_EQ(scanOpenScanner(5), -153);
  EXPECT_EQ(g_n[5], 0);
  // Answers 4 as soon as the library is open, although h itself was not opened; without the
  // library the same call gave 0.
  EXPECT_EQ(scanGetHardwareType(h), 4);
}

TEST_F(OpenCloseTest, InitOpensTheLibraryAndTheScannerItFinds) {
  int handle = -1;
  ASSERT_EQ(scanInit(&handle), 0);
  EXPECT_EQ(handle, h);
  EXPECT_EQ(g_n[h], 1);
  EXPECT_EQ(PagesRead(), (std::vector<std::uint8_t>{0xC1, 0xC0, 0xC7}));
  // Starts at a value other than 0, so the 0 below shows that the call wrote it even though it
  // found no further scanner.
  int second = 5;
  EXPECT_EQ(scanGetNextScanner(&handle, &second, 0), SCAN_RESULT_NOT_REACHABLE);
  EXPECT_EQ(handle, h);  // untouched by -117
  EXPECT_EQ(second, 0);
}

TEST_F(OpenCloseTest, AFailedInitLeavesNeitherTheHandleNorTheLibraryOpen) {
  struct Case {
    const char* name;
    // Tells whether the host holds a library reference of its own. The failed init must give back
    // its own reference and leave that one.
    bool libraryOpenBefore;
    std::function<void()> arrange;
    int result;
  };
  const std::vector<Case> cases = {
      {"no IPv4 address", false,
       [&] {
         tCallbacks callbacks = Callbacks(false);
         std::strcpy(callbacks.szScannerAddress, "scanner.local");
         ASSERT_EQ(setCallBacks(callbacks), 0);
       },
       SCAN_RESULT_NOT_REACHABLE},
      {"a software scanner without the host-side processing", false,
       [&] {
         SetHostProcessing(nullptr);
         SetSoftwareScanner();
       },
       SCAN_RESULT_NOT_SUPPORTED},
      {"the same with the library opened by the host before", true,
       [&] {
         SetHostProcessing(nullptr);
         SetSoftwareScanner();
       },
       SCAN_RESULT_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case changes the scanner address, so each round starts from callbacks that lead to
    // the fake scanner again.
    ASSERT_EQ(setCallBacks(Callbacks(false)), 0);
    SetFirmwareScanner();
    c.arrange();
    if (c.libraryOpenBefore) OpenLibrary();
    int handle = -1;
    EXPECT_EQ(scanInit(&handle), c.result);
    EXPECT_EQ(g_n[h], 0);
    EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
    if (c.libraryOpenBefore) {
      // Only the host's own open is left to close.
      EXPECT_EQ(g_refCount, 1);
      EXPECT_EQ(scanCloseLib(), 0);
    }
    EXPECT_EQ(g_refCount, 0);
    EXPECT_EQ(g_pScanner, nullptr);
    // Without a reference left, both an open and another library close answer "not supported".
    EXPECT_EQ(scanOpenScanner(h), SCAN_RESULT_NOT_SUPPORTED);  // no library
    EXPECT_EQ(scanCloseLib(), SCAN_RESULT_NOT_SUPPORTED);
    SetHostProcessing(&processing);
  }
}

TEST_F(OpenCloseTest, InitReachesARelayScanner) {
  const std::uint16_t port = qx::testing::FakeNetworkScanner::FreePortPair();
  ASSERT_NE(port, 0);
  LinuxScanner::SetRelayListenAddress("127.0.0.1");
  tCallbacks callbacks = Callbacks(false);
  callbacks.dwTcpPort = port;
  std::strcpy(callbacks.szScannerAddress, "CLOUD");
  ASSERT_EQ(setCallBacks(callbacks), 0);
  qx::testing::FakeNetworkScanner relay(port);
  for (int page = 0xC0; page <= 0xC7; ++page) {
    relay.SetInquiryPage(static_cast<std::uint8_t>(page), Page(page));
  }
  relay.SetReadData(0x80, 0, Status(0x01, false));
  // The open's pauses take no time on the test clock: give the relay's own thread real
  // time to connect in during each of them (at most 100 pauses).
  clock.onSleep = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  int handle = -1;
  EXPECT_EQ(scanInit(&handle), 0);
  EXPECT_EQ(handle, h);
  EXPECT_EQ(g_n[h], 1);
  // Every command block of relay mode carries the relay's tag.
  const auto commands = relay.Commands();
  ASSERT_FALSE(commands.empty());
  // A command block has 16 bytes; the six characters of the tag fill bytes 10 to 15, behind the
  // longest 10-byte command.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(commands.back().cdb.data()) + 10, 6), "KCLOUD");
  EXPECT_EQ(scanCloseScanner(h), 0);
  EXPECT_EQ(scanCloseLib(), 0);
  // This test does not use the relay fixture, so it puts the static listen address back itself.
  LinuxScanner::SetRelayListenAddress("0.0.0.0");
}

TEST_F(OpenCloseTest, ReleaseAnyScannerClosesEveryOpenHandleOnce) {
  OpenLibrary();
  ASSERT_EQ(scanOpenScanner(h), 0);
  // Two opens make the count 2. The release sets it to 1 before closing, so a single close is the
  // last one and the connection goes too.
  ASSERT_EQ(scanOpenScanner(h), 0);
  ReleaseAnyScannerReservedByCurrentProcess();
  EXPECT_EQ(g_n[h], 0);
  EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
  EXPECT_EQ(scanCloseScanner(h), SCAN_RESULT_NOT_OPEN);
}

TEST_F(OpenCloseTest, TheLastCloseWithRebootSendsTheBootRecordFirst) {
  struct Case {
    int bootType;
    int opens;
    int stopResult;
    Bytes sent;  // the SEND DIAGNOSTIC data, none when empty
  };
  // The boot record is sent when three things hold: this is the last close, the kind is 1, 2 or 3,
  // and the engine stopped. The last three cases each break one of them.
  const std::vector<Case> cases = {
      {1, 1, 0, {0x00, 0x00, 0x00, 0x01, 0x01}},
      {2, 1, 0, {0x00, 0x03, 0x00, 0x00}},
      {3, 1, 0, {0x00, 0x02, 0x00, 0x00}},
      {2, 2, 0, {}},  // not the last close
      {7, 1, 0, {}},  // no such boot kind
      {2, 1, -115, {}},  // the engine did not stop
  };
  SetSoftwareScanner();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "boot " << c.bootType << ", opens " << c.opens
                                    << ", stop " << c.stopResult);
    OpenLibrary();
    for (int i = 0; i < c.opens; ++i) ASSERT_EQ(scanOpenScanner(h), 0);
    // Set before the Clear, which drops the recorded calls; the -115 case relies on the scripted
    // result staying in force.
    processing.SetResult("CheckForCorvaneStopped", c.stopResult);
    processing.Clear();
    const std::size_t first = CommandCount();
    // Returns 0 in each of these cases, also when no boot record was sent, so the result does not
    // tell whether the scanner reboots.
    EXPECT_EQ(scanCloseScannerAndReboot(h, c.bootType), 0);
    // The boot kind is kept in a global during the close; back at 0, it cannot make a later plain
    // close reboot the scanner.
    EXPECT_EQ(g_BootType, 0);
    std::vector<Bytes> diagnostics;
    for (const auto& command : CommandsFrom(first)) {
      if (command.cdb[0] == 0x1D) diagnostics.push_back(command.data);
    }
    if (c.sent.empty()) {
      EXPECT_TRUE(diagnostics.empty());
    } else {
      ASSERT_EQ(diagnostics.size(), 1u);
      EXPECT_EQ(diagnostics[0], c.sent);
      EXPECT_EQ(processing.CallsOf("INTERNAL_scanReleaseUnit").size(), 1u);
    }
    // The normal stop result returns before the remaining closes, such as the second one of the
    // case with two opens.
    processing.SetResult("CheckForCorvaneStopped", 0);
    while (g_n[h] > 0) scanCloseScanner(h);
    EXPECT_EQ(scanCloseLib(), 0);
  }
}

TEST_F(OpenCloseTest, DuplicatesGetAnEngineOfTheirOwnWithLessMemory) {
  SetSoftwareScanner();
  OpenLibrary();
  ASSERT_EQ(scanOpenScanner(h), 0);
  // Five different values in the engine of h, so a value that was not copied, or was copied to the
  // wrong place, shows up in the duplicate.
  processing.SetEngineValue(h, "buffer", 4096);
  processing.SetEngineValue(h, "padding 0 0", 11);
  processing.SetEngineValue(h, "padding 0 1", 12);
  processing.SetEngineValue(h, "window a", 21);
  processing.SetEngineValue(h, "window b", 22);
  std::unique_ptr<CConfMgr> model(CreateConfMgrForFamily(family));

  struct Case {
    int kind;
    int result;
    int duplicate;
    int mode;
  };
  // The rounds build on each other, as the duplicates stay open. The kind chooses the memory mode
  // and the first free place is taken: 34, then 66. With both taken the call fails but has already
  // written 66, the last place tried; an unknown kind leaves the output at -1.
  const std::vector<Case> cases = {
      {0, 0, h | 32, eLight},
      {1, 0, h | 64, eZero},
      {0, SCAN_RESULT_NOT_SUPPORTED, h | 64, -1},  // both taken
      {2, SCAN_RESULT_NOT_SUPPORTED, -1, -1},      // no such kind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind);
    processing.Clear();
    int duplicate = -1;
    EXPECT_EQ(OpenDuplicateScanner(h, &duplicate, c.kind), c.result);
    EXPECT_EQ(duplicate, c.duplicate);
    if (c.result != 0) {
      EXPECT_TRUE(processing.CallsOf("CreateEngine").empty());
      continue;
    }
    const int d = c.duplicate;
    EXPECT_EQ(processing.CallsOf("CreateEngine").at(0),
              "CreateEngine(" + std::to_string(d) + ", " + std::to_string(d) +
                  ", data of h, mask of h, mode " + std::to_string(c.mode) + ", memory " +
                  std::to_string(model->GetSharedMemorySize(static_cast<eMemoryMode>(c.mode))) +
                  ", configuration yes, tools 0, callback yes)");
    EXPECT_EQ(processing.CallsOf("InitEngine").at(0), "InitEngine(" + std::to_string(d) + ", 0, 1, 1)");
    EXPECT_EQ(processing.CallsOf("NotifyEngine").at(0), "NotifyEngine(" + std::to_string(d) + ", 3)");
    EXPECT_EQ(processing.EngineValue(d, "buffer"), 4096);
    EXPECT_EQ(processing.EngineValue(d, "padding 0 0"), 11);
    EXPECT_EQ(processing.EngineValue(d, "padding 0 1"), 12);
    EXPECT_EQ(processing.EngineValue(d, "window a"), 21);
    EXPECT_EQ(processing.EngineValue(d, "window b"), 22);
    const tScannerEntry& record = g_ScannerInfo[d];
    EXPECT_EQ(Value(record.bIsSoftwareScanner), 1);
    EXPECT_EQ(Value(record.pCorvane), FakeEngine(d));
    // A duplicate points to the same configuration and scanner data as its original and does not
    // own them.
    EXPECT_EQ(Value(record.pConfMgr), Value(g_ScannerInfo[h].pConfMgr));
    EXPECT_EQ(Value(record.pScannerData), Value(g_ScannerInfo[h].pScannerData));
    EXPECT_EQ(Value(record.iSpecialFlashInterface), 1);
    EXPECT_NE(Value(record.pDataRetriever), nullptr);
  }

  // Closing a duplicate returns the stop result and leaves the shared configuration.
  processing.SetResult("CheckForCorvaneStopped", 9);
  EXPECT_EQ(CloseDuplicateScanner(h | 32), 9);
  EXPECT_EQ(Value(g_ScannerInfo[h | 32].pCorvane), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[h | 32].pConfMgr), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[h | 32].pDataRetriever), nullptr);
  EXPECT_EQ(Value(g_ScannerInfo[h | 32].iRetrieverWord), -1);
  EXPECT_NE(Value(g_ScannerInfo[h].pConfMgr), nullptr);
  // Calls into the object instead of just comparing the pointer: a configuration deleted along
  // with the duplicate could still leave a non-null pointer here.
  EXPECT_STRNE(Value(g_ScannerInfo[h].pConfMgr)->GetFamilyName(), "");
  // The record has no engine any more, so a second close is refused and does not count as a
  // success.
  EXPECT_EQ(CloseDuplicateScanner(h | 32), SCAN_RESULT_NOT_SUPPORTED);
  // A physical handle is no duplicate.
  EXPECT_EQ(CloseDuplicateScanner(h), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Value(g_ScannerInfo[h].pCorvane), FakeEngine(h));
  EXPECT_EQ(CloseDuplicateScanner(100), SCAN_RESULT_ILLEGAL_HANDLE);
  // The free place is taken again.
  int duplicate = -1;
  // Place 32 is tried before 64, so the number that was given back comes out again while 66 is
  // still in use.
  EXPECT_EQ(OpenDuplicateScanner(h, &duplicate, 0), 0);
  EXPECT_EQ(duplicate, h | 32);
}

TEST_F(OpenCloseTest, ADuplicateNeedsAnEngineAndARecordOfItsOwnInTheTable) {
  OpenLibrary();
  int duplicate = -1;
  EXPECT_EQ(OpenDuplicateScanner(h, &duplicate, 0), SCAN_RESULT_NOT_SUPPORTED);  // no engine
  EXPECT_EQ(OpenDuplicateScanner(-1, &duplicate, 0), SCAN_RESULT_ILLEGAL_HANDLE);
  struct Case {
    int handle;
    int result;
    int duplicate;
  };
  // h | 32 is h itself for handles with that bit; h | 64 may lie past the table.
  for (const Case& c : {Case{33, 0, 97}, Case{40, SCAN_RESULT_NOT_SUPPORTED, 104},
                        Case{99, SCAN_RESULT_NOT_SUPPORTED, 99}}) {
    SCOPED_TRACE(c.handle);
    // The numbers decide here. 33 | 32 is 33 itself, so 33 | 64 = 97 is taken. 40 | 64 = 104 lies
    // past the last handle, 99, although 40 passes 32 by for the same reason. 99 has both bits
    // set, so neither place differs from it.
    MakeSoftwareScanner(c.handle);
    g_ScannerInfo[c.handle].pConfMgr = CreateConfMgrForFamily(family);
    EXPECT_EQ(OpenDuplicateScanner(c.handle, &duplicate, 1), c.result);
    EXPECT_EQ(duplicate, c.duplicate);
  }
  // Handle 99's configuration was made here, not shared: it goes before the record is zeroed.
  DeleteConfMgr(99);
  std::memset(static_cast<void*>(&g_ScannerInfo[99]), 0, sizeof g_ScannerInfo[99]);
}

TEST_F(OpenCloseTest, TheDisplayNameIsTheTrimmedProductNameAndTheConnection) {
  auto c7WithName = [](const char* name) {
    Bytes page(255, 0);
    // The name field is 32 bytes long from byte 150 on. A name that fills it has no terminating
    // zero, so the reader must stop after 32 characters.
    std::memcpy(page.data() + 150, name, std::min<std::size_t>(32, std::strlen(name)));
    return page;
  };
  Bytes inquiry(255, 0);
  // The product name of the standard inquiry is 16 bytes from byte 16 on. Blanks and dots at its
  // end are there to be trimmed, which leaves "Model 36".
  std::memcpy(inquiry.data() + 16, "Model 36  ...   ", 16);
  struct Case {
    const char* name;
    Bytes c7;  // empty: the page fails
    unsigned char size;
    const char* expected;
  };
  // Trimming works from the end and stops at a letter, a digit or '+': "Wide-Format 36)-." loses
  // its last three characters but keeps the inner '-'. It does not go past the first character, so
  // "-  " leaves "-". Size 8 leaves seven characters and the terminator.
  const std::vector<Case> cases = {
      {"letters and '+' stay, blanks go", c7WithName("Wide 44+   "), 64, "Wide 44+ (IP)"},
      {"other characters at the end go", c7WithName("Wide-Format 36)-."), 64, "Wide-Format 36 (IP)"},
      {"all 32 characters", c7WithName("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 64,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345 (IP)"},
      {"the first character stays", c7WithName("-  "), 64, "- (IP)"},
      {"the standard inquiry when page 0xC7 fails", {}, 64, "Model 36 (IP)"},
      {"cut to the size", c7WithName("Wide 44+"), 8, "Wide 44"},
  };
  fake.SetInquiry(inquiry);
  // Opened once before the loop that swaps the pages, so the expected names also show that the
  // name is read from the scanner at each call.
  OpenLibraryAndScanner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.c7.empty()) {
      fake.RemoveInquiryPage(0xC7);
    } else {
      fake.SetInquiryPage(0xC7, c.c7);
    }
    char text[80];
    // The filling shows how far the call writes: zeros up to the given size, and the byte right
    // behind it still an 'x'. The largest size used is 64, so that byte lies inside the 80.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(scanGetScannerNameToDisplay(h, text, c.size), 0);
    EXPECT_STREQ(text, c.expected);
    // size bytes are cleared: nothing of the old text is left after the name.
    for (int i = static_cast<int>(std::strlen(text)); i < c.size; ++i) EXPECT_EQ(text[i], 0);
    EXPECT_EQ(text[c.size], 'x');
  }

  // A network scanner with a name of its own tells it.
  fake.SetInquiryPage(0xC7, c7WithName("Wide 44"));
  Bytes own(68, 0);
  std::memcpy(own.data(), "Office-7", 8);
  fake.SetReadData(0x8B, 2, own);
  // A non-zero entry makes the call ask the scanner for its own name, which then replaces "IP" in
  // the brackets. The table is global, so the entry goes back to 0 right after the call.
  g_GigabitscannerProperties[h] = 1;
  char text[80] = {};
  EXPECT_EQ(scanGetScannerNameToDisplay(h, text, sizeof text), 0);
  g_GigabitscannerProperties[h] = 0;
  EXPECT_STREQ(text, "Wide 44 (Office-7)");
}

TEST_F(OpenCloseTest, WithoutALibraryTheDisplayNameIsAPlaceholder) {
  char text[32];
  EXPECT_EQ(scanGetScannerNameToDisplay(h, text, sizeof text), 0);
  EXPECT_STREQ(text, "Scanner (?)");
  // A missing buffer or a size of 0 is refused even here, where a usable buffer would get the
  // placeholder and the result 0.
  EXPECT_EQ(scanGetScannerNameToDisplay(h, nullptr, 8), SCAN_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(scanGetScannerNameToDisplay(h, text, 0), SCAN_RESULT_NOT_SUPPORTED);
}

}  // namespace
