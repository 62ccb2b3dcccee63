// Network discovery against a peer on loopback: the request it sends, the replies that
// fill the list, the ones ignored, the 16-entry limit, a port already taken; and the
// reply parser and the text the log and the entries get from a reply.

#include "sdk/discovery.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdk/setup.h"
#include "testing/fake_clock.h"
#include "testing/fake_session_scanner.h"
#include "testing/sdk_session.h"
#include "testing/temp_dir.h"

namespace QxSdkImplementation {
namespace {

using Kind = DiscoveryReplyKind;
using SessionSetup = QxSdkImplementation::Setup;

// A session setup whose log is open in a folder of its own.
struct LoggedSetup {
  LoggedSetup()
      : setup(qx::testing::SdkOpenOptions(QxSdk::LogAll, dir.Path().string()),
              qx::testing::FakeSessionScanner::Factory(std::make_shared<qx::testing::FakeSessionScannerState>())) {
    EXPECT_EQ(setup.m_pLogger->Open(qx::testing::SdkOpenOptions(QxSdk::LogAll, dir.Path().string())), 0);
  }
  // The log's lines from the given column on; closes the log.
  std::vector<std::string> Lines(std::size_t column) {
    setup.m_pLogger->Close();
    return qx::testing::SessionLogLines(Text(), column);
  }
  std::string Text() const { return qx::testing::TempDir::Read(dir.File("qx_sdk.log")); }

  qx::testing::TempDir dir;
  SessionSetup setup;
};

TEST(DiscoveryReply, FieldsDecideWhetherAReplyNamesAScanner) {
  struct Case {
    std::string text;
    Kind kind;
    std::string name;
  };
  const Case cases[] = {
      {"1;HOST;a;b;eth;Scanner A", Kind::kScanner, "Scanner A"},
      {"1;HOST;a;b;ETH;Scanner A", Kind::kScanner, "Scanner A"},
      {"1;HOST;a;b;Lic;L", Kind::kScanner, "L"},
      {";;1;;HOST\t\ta\n\nb;eth;N;extra", Kind::kScanner, "N"},
      {" +1x;HOST;a;b;eth;N", Kind::kScanner, "N"},
      {"1;HOST;a;b;eth;", Kind::kAddressOnly, ""},
      {"1;HOST;a;b;usb;U", Kind::kAddressOnly, ""},
      {"1;HOST;a;b;ethernet;U", Kind::kAddressOnly, ""},
      {"2;HOST;a;b;eth;Two", Kind::kAddressOnly, ""},
      {"-1;HOST;a;b", Kind::kAddressOnly, ""},
      {"1;HOST;a;b", Kind::kAddressOnly, ""},
      {"0;QX_SDK;List Shared scanners;", Kind::kIgnored, ""},
      {"1;QX_SDK;a;b;eth;Self", Kind::kIgnored, ""},
      {"0;HOST;a;b;eth;Zero", Kind::kIgnored, ""},
      {"x;HOST;a;b;eth;NaN", Kind::kIgnored, ""},
      {"1;HOST;a", Kind::kIgnored, ""},
      {"1", Kind::kIgnored, ""},
      {"", Kind::kIgnored, ""},
      {";;;\t\n", Kind::kIgnored, ""},
      {std::string("1;HOST;a;b;eth;Cut\0Hidden", 25), Kind::kScanner, "Cut"},
      {std::string("1;HO\0ST;a;b;eth;N", 17), Kind::kIgnored, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string name = "stale";
    EXPECT_EQ(ParseDiscoveryReply(c.text.data(), c.text.size(), name), c.kind);
    EXPECT_EQ(name, c.name);
  }
}

TEST(DiscoveryReply, TextFromAReplyHasNoControlCharactersAndKeepsItsBound) {
  const std::string raw = std::string("A\x1b[2J\r\x7f") + "\xc3\xa9" + std::string("\0tail", 5);
  EXPECT_EQ(SanitiseDiscoveryText(raw.data(), raw.size(), 100), "A?[2J??\xc3\xa9");
  EXPECT_EQ(SanitiseDiscoveryText("abcdef", 6, 4), "abcd");
  EXPECT_EQ(SanitiseDiscoveryText(nullptr, 3, 4), "");
}

TEST(DiscoveryReply, TheLogLineOfAReplyIsCutToItsBoundAndSaysHowLongTheReplyWas) {
  const std::string fits(kDiscoveryLoggedText, 'f');
  const std::string longest(kDiscoveryReplyLimit, 'x');
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"1;HOST;a;b;eth;A\r", "1;HOST;a;b;eth;A?"},
      {fits, fits},
      {fits + "g", fits + " ... (257 bytes)"},
      {longest, std::string(kDiscoveryLoggedText, 'x') + " ... (4095 bytes)"},
      {"\x1b" + longest.substr(1), "?" + std::string(kDiscoveryLoggedText - 1, 'x') + " ... (4095 bytes)"},
      // The text ends at its first zero byte, as the parser reads it.
      {fits + std::string(1, '\0') + "hidden", fits},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(DiscoveryLogLine(c.text.data(), c.text.size()), c.line);
  }
}

// ---- A run against a loopback peer ------------------------------------------------------------

constexpr std::uint32_t kLoopback = INADDR_LOOPBACK;

int LoopbackSocket(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "no loopback socket";
  // A broken run must fail the test, not hang it.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

void SendTo(int fd, std::uint16_t port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  a.sin_port = htons(port);
  ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(text.size()));
}

class DiscoveryRun : public ::testing::Test {
 protected:
  DiscoveryRun() {
    // A free port for the receive socket.
    const int probe = LoopbackSocket();
    options.port = PortOf(probe);
    ::close(probe);
    options.bindAddress = kLoopback;
    options.targetAddress = kLoopback;
    options.targetPort = PortOf(peer);
    options.clock = &clock;
  }
  ~DiscoveryRun() override { ::close(peer); }

  // Runs the discovery while the peer takes the request, sends the replies to the receive
  // socket and then lets the window end. The request as the peer got it.
  std::string Run(const std::vector<std::string>& replies, SessionSetup* setup = nullptr) {
    std::thread discovery([&] { result = RunDiscovery(setup, list, options); });
    char request[4096];
    const ssize_t got = ::recv(peer, request, sizeof request, 0);
    for (const std::string& reply : replies) SendTo(peer, options.port, reply);
    clock.Advance(options.windowMs);
    discovery.join();
    return got > 0 ? std::string(request, static_cast<std::size_t>(got)) : std::string();
  }

  qx::testing::FakeClock clock;
  int peer = LoopbackSocket();
  DiscoveryOptions options;
  QxSdk::ScannerList list{};
  int result = -1;
};

std::string Name(const QxSdk::ScannerList& list, int i) { return list.scanners[i].name; }
std::string Id(const QxSdk::ScannerList& list, int i) { return list.scanners[i].id; }

TEST_F(DiscoveryRun, RepliesFillTheEntriesAfterTheUsbScannerAndTheRestIsIgnored) {
  LoggedSetup logged;
  std::strcpy(list.scanners[0].name, "Velmora USB Scanner");
  std::strcpy(list.scanners[0].id, "USB");
  std::strcpy(list.scanners[3].name, "stale");
  const std::string request = Run(
      {
          // What the receive socket hears of the SDK's own broadcast.
          std::string(kDiscoveryRequest),
          "1;HOST;a;b;ETH;Scanner A",
          "1;QX_SDK;a;b;eth;Self",
          "0;HOST;a;b;eth;Zero",
          "",
          "1;HOST;a;b;usb;Other",
          std::string("1;HOST;a;b;lic;Scanner\x1b]0;B\r\x7f", 29),
          "2;HOST;a;b;eth;Two",
      },
      &logged.setup);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(request, "0;QX_SDK;List Shared scanners;");
  EXPECT_EQ(request.size(), 30u);
  EXPECT_EQ(Name(list, 0), "Velmora USB Scanner");
  EXPECT_EQ(Id(list, 0), "USB");
  EXPECT_EQ(Name(list, 1), "Scanner A");
  EXPECT_EQ(Id(list, 1), "127.0.0.1");
  // The usb reply's address was overwritten by the next scanner.
  EXPECT_EQ(Name(list, 2), "Scanner?]0");
  EXPECT_EQ(Id(list, 2), "127.0.0.1");
  // A reply that names no scanner leaves only its address.
  EXPECT_EQ(Name(list, 3), "");
  EXPECT_EQ(Id(list, 3), "127.0.0.1");
  EXPECT_EQ(Id(list, 4), "");

  const std::vector<std::string> lines = logged.Lines(qx::testing::kSessionLogTextColumn);
  for (char c : logged.Text()) {
    EXPECT_TRUE((static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) || c == '\t' || c == '\n')
        << "control character " << static_cast<int>(c) << " in the log";
  }
  const std::vector<std::string> expected = {
      "Broadcast::Run - Enter",
      "USB",
      "Broadcast on port " + std::to_string(options.targetPort),
      "0;QX_SDK;List Shared scanners;",
      "1;HOST;a;b;ETH;Scanner A",
      "1;QX_SDK;a;b;eth;Self",
      "0;HOST;a;b;eth;Zero",
      "1;HOST;a;b;usb;Other",
      "1;HOST;a;b;lic;Scanner?]0;B??",
      "2;HOST;a;b;eth;Two",
      "Connection has been gracefully closed?",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(DiscoveryRun, AtMostSixteenEntriesAreFilled) {
  std::vector<std::string> replies;
  for (int i = 0; i < 20; ++i) replies.push_back("1;HOST;a;b;eth;S" + std::to_string(i));
  for (bool usb : {false, true}) {
    SCOPED_TRACE(usb);
    list = QxSdk::ScannerList{};
    if (usb) std::strcpy(list.scanners[0].id, "USB");
    Run(replies);
    EXPECT_EQ(result, 0);
    const int first = usb ? 1 : 0;
    for (int i = first; i < 16; ++i) {
      EXPECT_EQ(Name(list, i), "S" + std::to_string(i - first));
      EXPECT_EQ(Id(list, i), "127.0.0.1");
    }
    // What the full list left unread is dropped with the socket.
  }
}

TEST_F(DiscoveryRun, TheLogTakesTheFirstRepliesCutAndCountsTheOthers) {
  LoggedSetup logged;
  std::vector<std::string> replies = {"2;HOST;a;b;eth;" + std::string(kDiscoveryReplyLimit - 15, 'x')};
  for (int i = 1; i < kDiscoveryLoggedReplies + 36; ++i) replies.push_back("0;HOST;" + std::to_string(i));
  replies.push_back("1;HOST;a;b;eth;Last");
  Run(replies, &logged.setup);
  EXPECT_EQ(result, 0);
  // Replies past the logged ones still count.
  EXPECT_EQ(Name(list, 0), "Last");
  const std::vector<std::string> lines = logged.Lines(qx::testing::kSessionLogTextColumn);
  ASSERT_EQ(lines.size(), 3u + kDiscoveryLoggedReplies + 2u);
  EXPECT_EQ(lines[3], "2;HOST;a;b;eth;" + std::string(kDiscoveryLoggedText - 15, 'x') + " ... (4095 bytes)");
  EXPECT_EQ(lines[4], "0;HOST;1");
  EXPECT_EQ(lines[2 + kDiscoveryLoggedReplies], "0;HOST;" + std::to_string(kDiscoveryLoggedReplies - 1));
  EXPECT_EQ(lines[3 + kDiscoveryLoggedReplies], "Connection has been gracefully closed?");
  EXPECT_EQ(lines[4 + kDiscoveryLoggedReplies], "37 more replies not logged");
}

// A flooding peer in step with the discovery: each time the discovery reads the clock,
// the peer sends two more long replies and a millisecond passes, so replies are always
// queued however fast they are read. It stops after `limit` readings.
class FloodingClock final : public QX::IClock {
 public:
  FloodingClock(int peer, std::uint16_t port, int limit) : m_peer(peer), m_limit(limit) {
    m_to.sin_family = AF_INET;
    m_to.sin_addr.s_addr = htonl(kLoopback);
    m_to.sin_port = htons(port);
    m_reply.resize(kDiscoveryReplyLimit, 'x');
  }
  std::int64_t NowMs() override {
    if (m_readings++ < m_limit) {
      for (int i = 0; i < 2; ++i) {
        ::sendto(m_peer, m_reply.data(), m_reply.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
      }
    }
    return m_now++;
  }
  void SleepMs(std::int64_t ms) override { m_now += ms; }
  std::int64_t Now() const { return m_now; }

 private:
  int m_peer;
  int m_limit;
  int m_readings = 0;
  std::int64_t m_now = 0;
  sockaddr_in m_to{};
  std::string m_reply = "2;HOST;a;b;eth;";
};

TEST_F(DiscoveryRun, AFloodOfRepliesEndsTheCollectionAtItsDeadlineAndKeepsTheLogSmall) {
  LoggedSetup logged;
  FloodingClock flooding(peer, options.port, 5000);
  options.clock = &flooding;
  EXPECT_EQ(RunDiscovery(&logged.setup, list, options), 0);
  // The clock was read once before the window opened and then once per pass: the last
  // pass is the one that found the drain time up.
  EXPECT_LE(flooding.Now(), 1 + options.windowMs + kDiscoveryDrainMs + 1);
  EXPECT_EQ(Id(list, 0), "127.0.0.1");
  const std::vector<std::string> lines = logged.Lines(qx::testing::kSessionLogTextColumn);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.size(), 3u + kDiscoveryLoggedReplies + 2u);
  EXPECT_LT(logged.Text().size(), std::size_t{kDiscoveryLoggedReplies + 8} * 400);
  EXPECT_TRUE(lines.back().ends_with(" more replies not logged")) << lines.back();
}

TEST_F(DiscoveryRun, NoReplyLeavesTheListAsItWas) {
  std::strcpy(list.scanners[0].name, "kept");
  std::strcpy(list.scanners[0].id, "10.0.0.9");
  const QxSdk::ScannerList before = list;
  EXPECT_EQ(Run({}), "0;QX_SDK;List Shared scanners;");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::memcmp(&before, &list, sizeof list), 0);
}

TEST_F(DiscoveryRun, APortAlreadyTakenGivesOneAndLeavesTheListAlone) {
  LoggedSetup logged;
  const int taken = LoopbackSocket();
  options.port = PortOf(taken);
  std::strcpy(list.scanners[5].name, "kept");
  const QxSdk::ScannerList before = list;
  EXPECT_EQ(RunDiscovery(&logged.setup, list, options), 1);
  EXPECT_EQ(std::memcmp(&before, &list, sizeof list), 0);
  ::close(taken);
  const std::vector<std::string> lines = logged.Lines(qx::testing::kSessionLogLevelColumn);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "ERROR\tError in receive socket bind");
  EXPECT_EQ(lines[3], std::string("ERROR\t") + std::strerror(EADDRINUSE));
}

}  // namespace
}  // namespace QxSdkImplementation
