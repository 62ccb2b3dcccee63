#include "access/transport/linux_scanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <iterator>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/transport/transport_log.h"
#include "runtime/wall_clock.h"
#include "testing/bounded_wait.h"
#include "testing/fake_clock.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"
#include "testing/temp_dir.h"

// The network transport against the fake scanner on 127.0.0.1: command blocks byte for
// byte, the outcomes of the exchange, connection losses, time-outs on a fake clock, and
// the pushed image stream.

namespace {

using qx::testing::Bytes;
using qx::testing::Close;
using qx::testing::Dribble;
using qx::testing::FakeClock;
using qx::testing::FakeNetworkScanner;
using qx::testing::Hold;
using qx::testing::ImageTrailer;
using qx::testing::PushSupportPage;
using qx::testing::Receive;
using qx::testing::Send;
using qx::testing::Stall;
using qx::testing::StatusBlock;
using qx::testing::TempDir;
using qx::testing::NetworkCallbacks;
using qx::testing::PatternBytes;
using qx::testing::ScopedTransportClock;

// A fake clock on which the fake scanner sends the next byte of a dribbled reply each
// time another `everyMs` have passed; the byte is on the socket before the sleep that
// passed the mark returns. Only the host's thread uses it.
class DribbleClock final : public QX::IClock {
 public:
  DribbleClock(FakeNetworkScanner& fake, std::int64_t everyMs)
      : m_fake(fake), m_every(everyMs), m_next(everyMs) {}
  std::int64_t NowMs() override { return m_now; }
  void SleepMs(std::int64_t ms) override {
    m_now += ms;
    while (m_now >= m_next) {
      m_fake.ReleaseDribbleByte();
      m_next += m_every;
    }
  }

 private:
  FakeNetworkScanner& m_fake;
  std::int64_t m_every;
  std::int64_t m_next;
  std::int64_t m_now = 0;
};

// Fake time that also lets 1 ms of real time pass per sleep: a peer on another thread
// (the fake scanner answering, the kernel moving bytes) gets real time to act while the
// transport's waits run on the fake clock, which a clock whose sleeps pass no time at all
// would race.
class PacedClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return m_now.load(std::memory_order_acquire); }
  void SleepMs(std::int64_t ms) override {
    if (ms <= 0) return;
    m_now.fetch_add(ms, std::memory_order_acq_rel);
    m_slept.fetch_add(ms, std::memory_order_acq_rel);
    QX::SystemClock().SleepMs(1);
  }
  std::int64_t SleptMs() const { return m_slept.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> m_now{1'000'000};
  std::atomic<std::int64_t> m_slept{0};
};

// A fake clock whose every sleep overruns by 0.13 ms, as real sleeps and polls do.
class OverrunningClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return m_us / 1000; }
  void SleepMs(std::int64_t ms) override { m_us += ms * 1000 + 130; }

 private:
  std::int64_t m_us = 0;
};

class NetworkScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.SetInquiryPage(0xC1, PushSupportPage(false));
    LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), fake.Port(), "127.0.0.1"));
    scanner = std::make_unique<LinuxScanner>();
  }
  void TearDown() override {
    if (LinuxScanner::CurrentHandle() != -1) {
      scanner->scanCloseScanner(LinuxScanner::CurrentHandle());
    }
    scanner.reset();
  }
  void Open() {
    ASSERT_EQ(scanner->scanOpenScanner(2), 0);
  }
  // The command blocks the fake received, from the n-th on.
  std::vector<qx::testing::ReceivedCommand> CommandsFrom(std::size_t n) {
    auto all = fake.Commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
  }

  TempDir dir;
  FakeNetworkScanner fake;
  std::unique_ptr<LinuxScanner> scanner;
};

struct CdbCase {
  const char* name;
  std::function<int(LinuxScanner&, std::uint8_t*)> call;
  std::array<std::uint8_t, 16> cdb;
  std::size_t dataOut;  // bytes of the data phase the fake must receive
};

TEST_F(NetworkScannerTest, EveryCommandSendsItsBlockByteForByte) {
  Open();
  fake.SetInquiry(PatternBytes(36));
  fake.SetReadData(0x80, 0x0102, PatternBytes(0x012345));
  fake.SetReadBufferData(0x11, PatternBytes(0x20000));
  const std::vector<CdbCase> cases = {
      {"TestUnitReady", [](LinuxScanner& s, std::uint8_t*) { return s.scanTestUnitReady(2); },
       {0x00}, 0},
      {"Inquiry", [](LinuxScanner& s, std::uint8_t* b) { return s.scanInquiry(2, b, 36); },
       {0x12, 0, 0, 0, 36}, 0},
      {"InquiryPage",
       [](LinuxScanner& s, std::uint8_t* b) { return s.scanInquiryPage(2, b, 94, 0xC1); },
       {0x12, 1, 0xC1, 0, 94}, 0},
      {"ReserveUnit", [](LinuxScanner& s, std::uint8_t*) { return s.scanReserveUnit(2); },
       {0x16}, 0},
      {"ReleaseUnit", [](LinuxScanner& s, std::uint8_t*) { return s.scanReleaseUnit(2); },
       {0x17}, 0},
      {"ReceiveDiagnostic",
       [](LinuxScanner& s, std::uint8_t* b) { return s.scanReceiveDiagnostic(2, b, 0x0123); },
       {0x1C, 0, 0, 0x01, 0x23}, 0},
      {"SendDiagnostic",
       [](LinuxScanner& s, std::uint8_t* b) { return s.scanSendDiagnostic(2, b, 0x0105); },
       {0x1D, 0, 0, 0x01, 0x05}, 0x105},
      {"SetWindow",
       [](LinuxScanner& s, std::uint8_t* b) { return s.scanSetWindow(2, b, 0x0140); },
       {0x24, 0, 0, 0, 0, 0, 0, 0x01, 0x40}, 0x140},
      {"Read",
       [](LinuxScanner& s, std::uint8_t* b) {
         std::uint32_t n = 0;
         return s.scanRead(2, b, 0x012345, 0x80, 0x0102, &n);
       },
       {0x28, 0, 0x80, 0, 0x01, 0x02, 0x01, 0x23, 0x45}, 0},
      {"Send",
       [](LinuxScanner& s, std::uint8_t* b) { return s.scanSend(2, b, 0x0203, 0x87, 0x0405); },
       {0x2A, 0, 0x87, 0, 0x04, 0x05, 0, 0x02, 0x03}, 0x203},
      {"ObjectPosition",
       [](LinuxScanner& s, std::uint8_t*) { return s.scanObjectPosition(2, 3, 0x0A0B0C); },
       {0x31, 3, 0x0A, 0x0B, 0x0C}, 0},
      {"GetBufferStatus",
       [](LinuxScanner& s, std::uint8_t* b) { return s.scanGetBufferStatus(2, b, 0x0110); },
       {0x34, 0, 0, 0, 0, 0, 0, 0x01, 0x10}, 0},
      {"WriteBuffer",
       [](LinuxScanner& s, std::uint8_t* b) {
         return s.scanWriteBuffer(2, b, 0x0A, 0x42, 0x010203, 0x01F004);
       },
       {0x3B, 0x02, 0x42, 0x01, 0x02, 0x03, 0x01, 0xF0, 0x04}, 0x01F004},
      {"ReadBuffer",
       [](LinuxScanner& s, std::uint8_t* b) {
         return s.scanReadBuffer(2, b, 1, 0x11, 0x000102, 0x010000);
       },
       {0x3C, 0x01, 0x11, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00}, 0},
      {"Scan", [](LinuxScanner& s, std::uint8_t* b) { return s.scanScan(2, b, 2); },
       {0x1B, 0, 0, 0, 2}, 2},
  };
  fake.SetReadData(0xFF, 2, Bytes{0x01, 0x00});
  std::vector<std::uint8_t> buffer(0x200000);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 3);
  for (const CdbCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake.Commands().size();
    EXPECT_EQ(c.call(*scanner, buffer.data()), 0);
    const auto received = CommandsFrom(before);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].cdb, c.cdb);
    ASSERT_EQ(received[0].data.size(), c.dataOut);
    EXPECT_TRUE(std::equal(received[0].data.begin(), received[0].data.end(), buffer.begin()));
  }
}

TEST_F(NetworkScannerTest, ReadDeliversTheDeviceBytes) {
  Open();
  const Bytes data = PatternBytes(5000, 9);
  fake.SetReadData(0x80, 0, data);
  Bytes buffer(5000);
  std::uint32_t received = 0;
  ASSERT_EQ(scanner->scanRead(2, buffer.data(), 5000, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 5000u);
  EXPECT_EQ(buffer, data);
}

TEST_F(NetworkScannerTest, CheckConditionInThePreStatusEndsBeforeAnyData) {
  Open();
  fake.Queue({Send(StatusBlock(2, 5, 0x2400))});
  Bytes buffer(1000, 0xEE);
  std::uint32_t received = 7;
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 1000, 0x80, 0, &received), 2);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x2400);
  EXPECT_EQ(scanner->SenseKey(), 5);
  EXPECT_EQ(buffer, Bytes(1000, 0xEE));
  // The exchange stays in step: the next command is answered normally.
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
  EXPECT_EQ(fake.CommandConnections(), 1);
}

TEST_F(NetworkScannerTest, IncorrectLengthMovesTheSizeLessTheResidue) {
  Open();
  const Bytes ili = StatusBlock(0, 0x20, 0, 200);
  fake.Queue({Send(ili), Send(PatternBytes(800)), Send(ili)});
  Bytes buffer(1000);
  std::uint32_t received = 0;
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 1000, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 800u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 800, PatternBytes(800).begin()));
}

TEST_F(NetworkScannerTest, IncorrectLengthWithFewerBytesThanAnnouncedReturnsTheStatus) {
  Open();
  // 800 bytes move, but the final status claims a residue of 100.
  fake.Queue({Send(StatusBlock(0, 0x20, 0, 200)), Send(PatternBytes(800)),
              Send(StatusBlock(2, 0x20, 0, 100))});
  Bytes buffer(1000);
  std::uint32_t received = 0;
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 1000, 0x80, 0, &received), 2);
  EXPECT_EQ(received, 800u);
}

TEST_F(NetworkScannerTest, ResidueBeyondTheSizeMovesNothingOnAWrite) {
  Open();
  // A residue larger than the data would have wrapped the count of a write.
  fake.Queue({Send(StatusBlock(0, 0x20, 0, 5000)), Send(StatusBlock(0, 0x20, 0, 5000))});
  Bytes buffer(300);
  EXPECT_EQ(scanner->scanSetWindow(2, buffer.data(), 300), 0);
  EXPECT_EQ(scanner->BytesTransferred(), 0u);
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
}

TEST_F(NetworkScannerTest, ReadWithResidueCoveringTheSizeHasNoDataPhase) {
  Open();
  fake.Queue({Send(StatusBlock(0, 0x20, 0, 1000))});
  Bytes buffer(1000);
  std::uint32_t received = 5;
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 1000, 0x80, 0, &received), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
}

TEST_F(NetworkScannerTest, CheckConditionWithoutSenseIsNoSuccess) {
  Open();
  fake.Queue({Send(StatusBlock(2, 0, 0))});
  EXPECT_EQ(scanner->scanTestUnitReady(2), 2);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0);
}

TEST_F(NetworkScannerTest, ReservationConflictIsReportedAs0x22) {
  Open();
  fake.Queue({Send(StatusBlock(0x18))});
  EXPECT_EQ(scanner->scanReserveUnit(2), 0x22);
}

TEST_F(NetworkScannerTest, SenseKeyZeroOnAWriteStillSendsTheData) {
  Open();
  fake.Queue({Send(StatusBlock(2, 0, 0x8001)), Receive(4), Send(StatusBlock())});
  Bytes buffer = {1, 2, 3, 4};
  EXPECT_EQ(scanner->scanSetWindow(2, buffer.data(), 4), 0);
  EXPECT_EQ(fake.Commands().back().data, buffer);
}

TEST_F(NetworkScannerTest, MissingStatusTagIsAConnectionLoss) {
  Open();
  Bytes garbage = StatusBlock();
  garbage[3] = 'X';
  fake.Queue({Send(garbage)});
  EXPECT_EQ(scanner->scanTestUnitReady(2), -117);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x4A00);
  EXPECT_EQ(scanner->Status(), 2);
  // The next command connects again.
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
  EXPECT_EQ(fake.CommandConnections(), 2);
}

TEST_F(NetworkScannerTest, BadFinalStatusIsAConnectionLoss) {
  Open();
  fake.Queue({Send(StatusBlock()), Send(PatternBytes(10)), Send(Bytes(28, 0x55))});
  Bytes buffer(10);
  std::uint32_t received = 0;
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 10, 0x80, 0, &received), -117);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x4A00);
}

TEST_F(NetworkScannerTest, PeerClosingMidBlockIsALossAtOnce) {
  qx::testing::CountingClock clock;
  Open();
  ScopedTransportClock scoped(&clock);
  fake.Queue({Send(StatusBlock()), Send(PatternBytes(100)), Close()});
  Bytes buffer(1000);
  std::uint32_t received = 0;
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 1000, 0x80, 0, &received), -117);
  EXPECT_LT(clock.SleptMs(), 1 + 500 * 10);  // ended before the reply's time-out
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x4A00);
}

TEST_F(NetworkScannerTest, SendingToAClosedPeerFailsAtOnceWithoutSignal) {
  qx::testing::CountingClock clock;
  Open();
  ScopedTransportClock scoped(&clock);
  fake.Queue({Send(StatusBlock()), Close()});
  Bytes buffer(0xFFFFFF, 0x11);
  EXPECT_EQ(scanner->scanWriteBuffer(2, buffer.data(), 2, 0x01, 0, 0xFFFFFF), -117);
  EXPECT_LT(clock.SleptMs(), 1 + 3000 * 10);  // ended before the send's time-out
}

TEST_F(NetworkScannerTest, MissingPreStatusTimesOutAfterAboutFiveSeconds) {
  FakeClock clock;
  Open();
  ScopedTransportClock scoped(&clock);
  fake.Queue({Stall()});
  EXPECT_EQ(scanner->scanTestUnitReady(2), -117);
  EXPECT_EQ(clock.SleptMs(), 1 + 500 * 10);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x4A00);
}

TEST_F(NetworkScannerTest, MissingFinalStatusTimesOut) {
  FakeClock clock;
  Open();
  ScopedTransportClock scoped(&clock);
  fake.Queue({Send(StatusBlock()), Send(PatternBytes(10)), Stall()});
  Bytes buffer(10);
  std::uint32_t received = 0;
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 10, 0x80, 0, &received), -117);
  // The data may have needed waits of its own before the final status.
  EXPECT_GE(clock.SleptMs(), 1 + 500 * 10);
  EXPECT_LT(clock.SleptMs(), 30000);
}

// A scanner that stops answering but keeps its connection (its kernel still accepts and
// takes commands) is given up once about 30 s passed without a byte from it: each later
// command is "not reachable" at once and makes no connection, as for a scanner that is
// gone. A reply starts the count again; an open asks the scanner afresh.
TEST_F(NetworkScannerTest, ASilentScannerIsGivenUpAfterAboutThirtySecondsOfSilence) {
  constexpr std::int64_t kReplyWaitMs = 1 + 500 * 10;
  FakeClock clock;
  qx::testing::CountingClock realTime;
  Open();
  const std::size_t opened = fake.Commands().size();
  ScopedTransportClock scoped(&clock);
  std::atomic<bool> silent{true};
  fake.SetHandler([&](const std::array<std::uint8_t, 16>&) -> std::optional<qx::testing::FakeReply> {
    if (silent.load()) return qx::testing::FakeReply{Stall()};
    return std::nullopt;
  });
  // Five silent replies, then one answered (on real time, so that the fake's answer is
  // awaited), twice: 25 s of silence each time, not given up.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(scanner->scanTestUnitReady(2), -117) << round << "/" << i;
    silent = false;
    LinuxScanner::SetClock(&realTime);
    ASSERT_EQ(scanner->scanTestUnitReady(2), 0) << "a scanner silent for 25 s is still asked";
    LinuxScanner::SetClock(&clock);
    silent = true;
  }
  const std::int64_t before = clock.SleptMs();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(scanner->scanTestUnitReady(2), -117) << i;
  EXPECT_EQ(clock.SleptMs() - before, 6 * kReplyWaitMs);
  // The fake has taken every block sent so far (each command on a connection of its own).
  constexpr std::size_t kSent = 2 * 6 + 6;
  ASSERT_TRUE(qx::testing::WaitUntil("the fake to take every command",
                                     [&] { return fake.Commands().size() == opened + kSent; }));
  const int connections = fake.CommandConnections();
  // Given up: nothing waits, nothing is sent, no connection is made.
  Bytes buffer(16);
  std::uint32_t received = 0;
  EXPECT_EQ(scanner->scanTestUnitReady(2), -117);
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 16, 0x80, 0, &received), -117);
  EXPECT_EQ(scanner->scanInquiry(2, buffer.data(), 16), -117);
  EXPECT_EQ(clock.SleptMs() - before, 6 * kReplyWaitMs);
  QX::SystemClock().SleepMs(50);  // room for a connection that should not come
  EXPECT_EQ(fake.CommandConnections(), connections);
  EXPECT_EQ(fake.Commands().size(), opened + kSent);
  // An open asks it again.
  silent = false;
  LinuxScanner::SetClock(&realTime);
  ASSERT_EQ(scanner->scanOpenScanner(2), 0);
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
}

// A host that connects while another still holds the scanner is refused each command
// block only while that host holds it: once the holder has closed its connection (a host
// reconnecting at once, or a forwarder that closes its side a moment after its client),
// the next block is served. A connection is judged by its blocks, not by the moment it
// was made.
TEST_F(NetworkScannerTest, AHostRefusedWhileAnotherHeldTheScannerIsServedOnceThatOneHasClosed) {
  Open();
  ASSERT_TRUE(fake.ServingAHost());
  const int other = qx::testing::ConnectToLoopback(fake.Port());
  ASSERT_GE(other, 0);
  // TEST UNIT READY, and the status block that answers it (read within a wide bound).
  const auto exchange = [&]() {
    const std::uint8_t block[16] = {};
    Bytes status(28);
    if (::send(other, block, sizeof block, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof block)) return Bytes{};
    std::size_t got = 0;
    while (got < status.size()) {
      pollfd p{other, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return Bytes{};
      const ssize_t n = ::recv(other, status.data() + got, status.size() - got, 0);
      if (n <= 0) return Bytes{};
      got += static_cast<std::size_t>(n);
    }
    return status;
  };
  EXPECT_EQ(exchange(), StatusBlock(0x18)) << "refused while the first host holds the scanner";
  const std::size_t before = fake.Commands().size();
  ASSERT_EQ(scanner->scanCloseScanner(2), 0);
  ASSERT_TRUE(qx::testing::WaitUntil("the first host's connection to end", [&] { return !fake.ServingAHost(); }));
  EXPECT_EQ(exchange(), StatusBlock()) << "served once the first host has closed";
  EXPECT_EQ(fake.Commands().size(), before + 1);
  EXPECT_EQ(fake.RefusedConnections(), 1);
  EXPECT_EQ(fake.RefusedCommands(), 1);
  ::close(other);
}

TEST_F(NetworkScannerTest, AReplyDribbledByteByByteEndsWithinTheReplyWait) {
  Open();
  // A byte every 4.9 s never lets 5 s pass without one; the whole block would take
  // 137 s, with the library lock held.
  DribbleClock clock(fake, 4900);
  ScopedTransportClock scoped(&clock);
  fake.Queue({Dribble(StatusBlock())});
  EXPECT_EQ(scanner->scanTestUnitReady(2), -117);
  EXPECT_GE(clock.NowMs(), 1 + 500 * 10);
  EXPECT_LE(clock.NowMs(), 1 + 500 * 10 + 10);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x4A00);
}

TEST_F(NetworkScannerTest, APeerThatStopsReadingMidDataOutFailsAfterTheSendWait) {
  PacedClock clock;
  Open();
  ScopedTransportClock scoped(&clock);
  fake.Queue({Send(StatusBlock()), Hold()});
  // The log tells the waits that ended in progress (while the kernel still moved bytes
  // into the peer's buffer) from the last stretch, which ends the send.
  LnxDrvLogLevel = 2;
  lnxdrv_open_log(dir.Path().c_str());
  Bytes buffer(0xFFFFFF, 0x11);
  EXPECT_EQ(scanner->scanWriteBuffer(2, buffer.data(), 2, 0x01, 0, 0xFFFFFF), -117);
  lnxdrv_close_log();
  LnxDrvLogLevel = -1;
  std::int64_t waitedBeforeProgress = 0;
  std::istringstream log(TempDir::Read(dir.File("lnxdrv.log")));
  for (std::string line; std::getline(log, line);) {
    for (const char* text : {"sent waited ", "receive waited "}) {
      const std::size_t at = line.find(text);
      if (at != std::string::npos) waitedBeforeProgress += std::stoll(line.substr(at + std::strlen(text)));
    }
  }
  // Nothing moved for 3,001 waits, 1 ms and then 10 ms each. The log counts every wait
  // at its full length, also one that found the socket ready at once and slept nothing
  // (the kernel freed buffer space meanwhile), so the stretch seen here may come out a
  // few such waits short of the whole, never longer.
  const std::int64_t lastStretch = clock.SleptMs() - waitedBeforeProgress;
  EXPECT_LE(lastStretch, 1 + 3000 * 10);
  EXPECT_GE(lastStretch, 1 + 2990 * 10);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x4A00);
}

TEST_F(NetworkScannerTest, LeftoverBytesAreDrainedBeforeACommand) {
  Open();
  // A reply longer than the block leaves bytes the next exchange must not take.
  Bytes reply = StatusBlock();
  const Bytes stray = PatternBytes(40);
  reply.insert(reply.end(), stray.begin(), stray.end());
  fake.Queue({Send(reply)});
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
  // Wait until the stray bytes are surely in: one more exchange carries them along.
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
  EXPECT_EQ(fake.CommandConnections(), 1);
}

TEST_F(NetworkScannerTest, HandlesOtherThanTheOpenOneAreRefused) {
  EXPECT_EQ(scanner->scanOpenScanner(3), -153);
  EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
  Open();
  EXPECT_EQ(scanner->scanOpenScanner(0), -153);
  EXPECT_EQ(LinuxScanner::CurrentHandle(), 2);
  // A handle the host may hold but that is not open is "not open"; others are illegal.
  EXPECT_EQ(scanner->scanTestUnitReady(1), -152);
  EXPECT_EQ(scanner->scanGetLastAsc(1), -152);
  EXPECT_EQ(scanner->scanSetLastAsc(1, 5), -152);
  EXPECT_EQ(scanner->scanCloseScanner(1), -152);
  EXPECT_EQ(scanner->scanTestUnitReady(100), -153);
  EXPECT_EQ(scanner->scanTestUnitReady(-1), -153);
  EXPECT_EQ(scanner->scanSetLastAsc(2, 0x1234), 0);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x1234);
}

TEST_F(NetworkScannerTest, ASecondOpenClosesTheFirstConnection) {
  Open();
  // The fake serves one connection at a time: the second open's inquiry is answered
  // only once the first connection is gone.
  ASSERT_EQ(scanner->scanOpenScanner(2), 0);
  EXPECT_EQ(fake.CommandConnections(), 2);
  EXPECT_EQ(scanner->scanTestUnitReady(2), 0);
}

TEST_F(NetworkScannerTest, AFailedOpenAnswersNotReachableAndLeavesNothingBound) {
  fake.Queue({Send(StatusBlock(2, 5, 0x2400))});
  EXPECT_EQ(scanner->scanOpenScanner(2), -117);
  EXPECT_EQ(LinuxScanner::CurrentHandle(), -1);
  // Commands on the handle reach no scanner: the connection is closed, nothing is sent.
  const std::size_t before = fake.Commands().size();
  Bytes buffer(8);
  std::uint32_t received = 0;
  EXPECT_EQ(scanner->scanTestUnitReady(2), -152);
  EXPECT_EQ(scanner->scanRead(2, buffer.data(), 8, 0x80, 0, &received), -152);
  EXPECT_EQ(scanner->scanCloseScanner(2), -152);
  EXPECT_EQ(fake.Commands().size(), before);
  // The next open makes a connection of its own.
  Open();
  EXPECT_EQ(fake.CommandConnections(), 2);
}

TEST_F(NetworkScannerTest, NoScannerListeningIsUnreachable) {
  fake.Stop();
  EXPECT_EQ(scanner->scanOpenScanner(2), -117);
}

TEST(LinuxScannerDiscovery, ReportsAtMostOneScanner) {
  TempDir dir;
  struct Case {
    const char* address;
    int first;
    int result;
    int handle;
  };
  const Case cases[] = {
      {"", 1, 0, 1},          {"192.168.1.20", 1, 0, 2}, {"CLOUD", 1, 0, 2},  // relay mode
      {"scanner", 1, -117, -1}, {"", 0, -117, -1},     {"192.168.1.20", 0, -117, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), 0, c.address));
    LinuxScanner scanner;
    int handle = 99;
    int second = 99;
    EXPECT_EQ(scanner.scanGetNextScanner(&handle, &second, c.first), c.result);
    EXPECT_EQ(handle, c.handle);
    EXPECT_EQ(second, 0);
  }
}

TEST(LinuxScannerPorts, PortZeroMeansTheDefaultPair) {
  TempDir dir;
  LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), 0, "10.0.0.1"));
  EXPECT_EQ(LinuxScanner::ScannerPort(), 58170u);
  EXPECT_EQ(LinuxScanner::ImagePort(), 58171u);
  LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), 40000, "10.0.0.1"));
  EXPECT_EQ(LinuxScanner::ScannerPort(), 40000u);
  EXPECT_EQ(LinuxScanner::ImagePort(), 40001u);
}

TEST(LinuxScannerLineLength, FollowsTheModeRules) {
  TempDir dir;
  LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), 0, ""));
  LinuxScanner scanner;
  const std::uint8_t list[] = {0x85, 0x03, 0x00};
  struct Case {
    int length;
    int line;
    int mode;
    int expected;
  };
  const Case cases[] = {
      {1000, 300, 1, 333}, {1000, 300, 5, 333}, {900, 300, 1, 300}, {1000, 400, 1, 500},
      {1100, 400, 1, 366},
      {1000, 300, 2, 300}, {3, 77, 0, 8},       {1, 77, 0, 0},      {2, 77, 0, 8},
  };
  for (const Case& c : cases) {
    int line = c.line;
    EXPECT_EQ(scanner.scanGetLineLength(list, c.length, &line, c.mode), 0);
    EXPECT_EQ(line, c.expected) << c.length << " " << c.line << " " << c.mode;
  }
}

TEST(LinuxScannerErrors, ClassifiesPastErrors) {
  TempDir dir;
  LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), 0, ""));
  LinuxScanner scanner;
  for (std::uint16_t code : {0x3B09, 0x3B0A}) EXPECT_EQ(scanner.scanGetError(&code), 2);
  for (std::uint16_t code : {0x3B08, 0x0000, 0x2400}) EXPECT_EQ(scanner.scanGetError(&code), 1);
}

// Pushed image data.
class PushImageTest : public NetworkScannerTest {
 protected:
  void SetUp() override {
    fake.SetInquiryPage(0xC1, PushSupportPage(true));
    LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), fake.Port(), "127.0.0.1"));
    scanner = std::make_unique<LinuxScanner>();
  }
  // SCAN with a line of `line` bytes announced as two values.
  void StartScan(int line) {
    Open();
    ASSERT_TRUE(LinuxScanner::PushSupport());
    const auto first = static_cast<std::uint16_t>(line / 2);
    const auto second = static_cast<std::uint16_t>(line - first);
    fake.SetReadData(0xFF, 2,
                     Bytes{static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first),
                           static_cast<std::uint8_t>(second >> 8),
                           static_cast<std::uint8_t>(second)});
    std::uint8_t wid = 0;
    ASSERT_EQ(scanner->scanScan(2, &wid, 1), 0);
    EXPECT_EQ(scanner->ImageBytesPerLine(), line);
  }
  int Read(Bytes& buffer, std::uint32_t* received) {
    return scanner->scanRead(2, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0, 0,
                             received);
  }
};

TEST_F(PushImageTest, ReturnsWholeLinesKeepsThePartOneAndEndsAtTheTrailer) {
  const Bytes image = PatternBytes(9000, 3);
  fake.SetImage(image, {4000}, ImageTrailer(2, 6, 0x3B0A));
  fake.SetImageGated(true);
  StartScan(3000);
  Bytes delivered;
  Bytes buffer(10000);
  std::uint32_t received = 0;
  ASSERT_EQ(Read(buffer, &received), 0);
  EXPECT_EQ(received, 3000u);
  delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + received);
  fake.ReleasePiece();
  for (int i = 0; i < 10 && !scanner->EndOfImage(); ++i) {
    ASSERT_EQ(Read(buffer, &received), 0);
    EXPECT_EQ(received % 3000, 0u);
    delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + received);
  }
  EXPECT_TRUE(scanner->EndOfImage());
  EXPECT_EQ(delivered, image);
  EXPECT_EQ(scanner->scanGetLastAsc(2), 0x3B0A);
  EXPECT_EQ(Read(buffer, &received), 2);
  EXPECT_EQ(received, 0u);
  // The host sent one start command: byte 6 = 5, the rest zero.
  const auto starts = fake.ImageStartCommands();
  ASSERT_EQ(starts.size(), 1u);
  Bytes expected(16, 0);
  expected[6] = 5;
  EXPECT_EQ(starts[0], expected);
}

TEST_F(PushImageTest, DeliversEveryByteWhateverTheSplits) {
  const Bytes image = PatternBytes(77 * 500, 5);
  fake.SetImage(image, {1, 76, 77, 150, 3, 1000, 19, 21}, ImageTrailer());
  StartScan(77);
  Bytes delivered;
  Bytes buffer(77 * 13 + 5);
  std::uint32_t received = 0;
  while (!scanner->EndOfImage()) {
    ASSERT_EQ(Read(buffer, &received), 0);
    delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + received);
  }
  EXPECT_EQ(delivered, image);
}

TEST_F(PushImageTest, AReadShorterThanALineDeliversNothing) {
  fake.SetImage(PatternBytes(3000), {}, ImageTrailer());
  StartScan(3000);
  Bytes buffer(2999);
  std::uint32_t received = 9;
  EXPECT_EQ(Read(buffer, &received), 0);
  EXPECT_EQ(received, 0u);
}

TEST_F(PushImageTest, AStreamClosedWithoutTrailerIsALossAtOnce) {
  qx::testing::CountingClock clock;
  fake.SetImage(PatternBytes(1500), {}, Bytes{}, true);
  StartScan(1000);
  ScopedTransportClock scoped(&clock);
  Bytes buffer(4000);
  std::uint32_t received = 0;
  ASSERT_EQ(Read(buffer, &received), 0);
  EXPECT_EQ(received, 1000u);
  EXPECT_EQ(Read(buffer, &received), -117);
  EXPECT_LT(clock.SleptMs(), 30002);  // ended before the image time-out
}

TEST_F(PushImageTest, AStalledStreamTimesOutAfterAboutThirtySeconds) {
  FakeClock clock;
  fake.SetImage(PatternBytes(500), {}, Bytes{});
  StartScan(1000);
  ScopedTransportClock scoped(&clock);
  Bytes buffer(4000);
  std::uint32_t received = 0;
  EXPECT_EQ(Read(buffer, &received), -117);
  // 30,002 waits of 1 ms after the last data came.
  EXPECT_GE(clock.SleptMs(), 30002);
  EXPECT_LT(clock.SleptMs(), 60000);
}

TEST_F(PushImageTest, AStalledStreamEndsThirtySecondsAfterTheReadBeganOnTheClock) {
  fake.SetImage(PatternBytes(500), {}, Bytes{});
  StartScan(1000);
  // Counted waits of 1 ms that each overran by 0.13 ms ended after 33.9 s.
  OverrunningClock clock;
  ScopedTransportClock scoped(&clock);
  Bytes buffer(4000);
  std::uint32_t received = 0;
  const std::int64_t start = clock.NowMs();
  EXPECT_EQ(Read(buffer, &received), -117);
  EXPECT_GE(clock.NowMs() - start, 30002);
  EXPECT_LE(clock.NowMs() - start, 30002 + 2);
}

TEST_F(PushImageTest, WithoutALineSizeTheReadFails) {
  Open();
  Bytes buffer(100);
  std::uint32_t received = 0;
  EXPECT_EQ(Read(buffer, &received), -117);
}

// The transport log.
class TransportLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    lnxdrv_close_log();
    LnxDrvLogLevel = 1;
    QX::SetWallClock(nullptr);
  }
  std::string LogText(const char* name = "lnxdrv.log") { return TempDir::Read(dir.File(name)); }
  TempDir dir;
};

TEST_F(TransportLogTest, RotatesTheOldLogAndWritesByLevel) {
  LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), 0, "", true));
  { LinuxScanner first; }
  const std::string firstLog = LogText();
  EXPECT_NE(firstLog.find("LNXDRV LOG FILE OPENED"), std::string::npos);
  EXPECT_NE(firstLog.find("LNXDRV LOG FILE CLOSED"), std::string::npos);
  EXPECT_NE(firstLog.find("LinuxScanner: iScannerCnt=1, fdScanner=-1"), std::string::npos);
  {
    LinuxScanner second;
    LnxDrvLogLevel = 0;
    int line = 300;
    second.scanGetLineLength(nullptr, 1000, &line, 1);  // a level-1 message
    LnxDrvLogLevel = 1;
    second.scanGetLineLength(nullptr, 1001, &line, 1);
  }
  EXPECT_EQ(LogText("lnxdrv.old.log"), firstLog);
  const std::string secondLog = LogText();
  EXPECT_EQ(secondLog.find("GetLineLength 1000"), std::string::npos);
  EXPECT_NE(secondLog.find("GetLineLength 1001"), std::string::npos);
}

TEST_F(TransportLogTest, EachMessageIsOneStampedLineWithItsTextCutAt255Characters) {
  LnxDrvLogLevel = 2;
  lnxdrv_open_log(dir.Path().string().c_str());
  const std::string longText(300, 'x');
  lnxdrv_log("LinuxScanner", "received %d of %d bytes", 65536, 4180176);
  lnxdrv_log("LinuxScanner", "%s", longText.c_str());
  lnxdrv_log("Other", "%d%%", 7);
  lnxdrv_close_log();
  const std::string text = LogText();
  const std::regex line(R"(\n\d\d:\d\d:\d\d LinuxScanner: received 65536 of 4180176 bytes)"
                        R"(\n\d\d:\d\d:\d\d LinuxScanner: x{255})"
                        R"(\n\d\d:\d\d:\d\d Other: 7%\n)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
}

// The stamp is formatted once a second, not once per line: each line still carries the
// second it was written in, on the library's wall clock.
std::atomic<std::time_t> g_logTime{0};
std::time_t LogTime() { return g_logTime.load(); }

TEST_F(TransportLogTest, EachLineCarriesTheSecondItWasWrittenIn) {
  LnxDrvLogLevel = 2;
  QX::SetWallClock(&LogTime);
  // Seconds of one day, away from midnight; the same second twice, then later ones.
  const std::time_t start = 1'790'000'000;
  const std::time_t seconds[] = {start, start, start + 1, start + 61, start + 3600};
  std::string expected;
  g_logTime = start;
  lnxdrv_open_log(dir.Path().string().c_str());
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    g_logTime = seconds[i];
    lnxdrv_log("LinuxScanner", "line %zu", i);
    std::tm local{};
    localtime_r(&seconds[i], &local);
    char stamp[16];
    ASSERT_GT(std::strftime(stamp, sizeof stamp, "%T", &local), 0u);
    expected += "\n" + std::string(stamp) + " LinuxScanner: line " + std::to_string(i);
  }
  lnxdrv_close_log();
  const std::string text = LogText();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST_F(TransportLogTest, LoggingOffRemovesTheTransportLogOnly) {
  dir.Write("lnxdrv.log", "old");
  dir.Write("keth.log", "other");
  LinuxScanner::setCallBacks(NetworkCallbacks(dir.Path().string(), 0, "", false));
  EXPECT_EQ(LnxDrvLogLevel, -1);
  { LinuxScanner scanner; }
  EXPECT_FALSE(std::filesystem::exists(dir.File("lnxdrv.log")));
  EXPECT_EQ(LogText("keth.log"), "other");
}

TEST_F(TransportLogTest, AnEmptyFolderKeepsTheLogFolder) {
  LnxDrvLogLevel = 2;
  lnxdrv_open_log(dir.Path().string().c_str());
  lnxdrv_close_log();
  std::filesystem::remove(dir.File("lnxdrv.log"));
  lnxdrv_open_log("");
  EXPECT_TRUE(lnxdrv_log_is_open());
  lnxdrv_close_log();
  EXPECT_TRUE(std::filesystem::exists(dir.File("lnxdrv.log")));
}

TEST_F(TransportLogTest, NoLogInAFolderOthersCanSwapFilesIn) {
  const std::string shared = dir.File("shared");
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  LnxDrvLogLevel = 2;
  lnxdrv_open_log(shared.c_str());
  EXPECT_FALSE(lnxdrv_log_is_open());
  EXPECT_FALSE(std::filesystem::exists(shared + "/lnxdrv.log"));
}

TEST_F(TransportLogTest, ALinkAtTheLogNameIsNotFollowed) {
  const std::string shared = dir.File("sticky");
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const std::string target = dir.Write("target", "keep");
  std::filesystem::create_symlink(target, shared + "/lnxdrv.log");
  LnxDrvLogLevel = 2;
  lnxdrv_open_log(shared.c_str());
  lnxdrv_close_log();
  EXPECT_EQ(TempDir::Read(target), "keep");
}

}  // namespace
