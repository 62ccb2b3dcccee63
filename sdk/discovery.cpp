/*
 * Finds scanners shared on the local network by broadcasting a UDP request and turning the
 * datagrams that come back into entries of the caller's list. One socket, bound to the known port,
 * hears the replies; a second one only sends. Each non-empty datagram is logged up to a quota,
 * parsed from its raw bytes, then dropped or written at the list's next free index. Reply text
 * loses its control characters before it reaches the log or a name. The list is first written
 * after the request has gone out, so a return of 1 leaves it unchanged.
 */
#include "sdk/discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sdk/logger.h"
#include "sdk/setup.h"

namespace QxSdkImplementation {

namespace {

constexpr const char* kOwnTag = "QX_SDK";
// Taken from the array's own type, so the bound follows a change of the list's size.
constexpr int kMaxEntries = static_cast<int>(sizeof(QxSdk::ScannerList::scanners) / sizeof(QxSdk::ScannerList::Entry));
// The longest wait for a datagram before the clock is read again: the window ends on
// the session's clock, which a poll does not watch.
constexpr int kWaitStepMs = 20;

bool IsSeparator(char c) { return c == ';' || c == '\t' || c == '\n'; }

// Only the text is folded, and only A to Z, so the word must be given in lower case.
bool EqualsNoCase(const std::string& text, const char* word) {
  const std::size_t n = std::strlen(word);
  if (text.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (a != word[i]) return false;
  }
  return true;
}

// The decimal number at the start of the text, as a C library conversion reads it
// (blanks, a sign, digits); 0 without digits. Kept within int.
long long LeadingNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The cap is applied at every digit, so the product cannot overflow however long the number
    // is: 4294967296 gives 2147483648 and does not wrap to 0, which would make the reply ignored.
    value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  return negative ? -value : value;
}

// The attribute lets the compiler check the arguments against the format. Reply text must go
// through "%s", never as the format itself.
void Log(Setup* setup, QxSdk::LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Log(Setup* setup, QxSdk::LogLevel level, const char* format, ...) {
  // A null setup is allowed and simply logs nothing.
  if (setup == nullptr || !setup->m_pLogger || !setup->m_pLogger->IsEnabled(level)) return;
  va_list arguments;
  va_start(arguments, format);
  setup->m_pLogger->DoWrite(level, format, arguments, true);
  va_end(arguments);
}

// A socket closed exactly once, by its owner, after shutting it down both ways. Nothing
// else (no time-out thread) ever holds its descriptor.
class UdpSocket {
 public:
  UdpSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
  ~UdpSocket() {
    if (m_fd < 0) return;
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
  }
  // A copy would close the same descriptor a second time.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int Fd() const { return m_fd; }
  // Takes address and port in host order and converts them here; port 0 lets the system pick a
  // free one.
  bool Bind(std::uint32_t address, std::uint16_t port) const {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    return ::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  }

 private:
  int m_fd;
};

}  // namespace

std::string SanitiseDiscoveryText(const char* text, std::size_t length, std::size_t limit) {
  std::string out;
  if (text == nullptr) return out;
  length = std::min(strnlen(text, length), limit);
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Without the unsigned type, bytes from 0x80 up could be negative, compare below 0x20 and turn
    // into '?'; this way UTF-8 names pass unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
  }
  return out;
}

std::string DiscoveryLogLine(const char* text, std::size_t length) {
  std::string line = SanitiseDiscoveryText(text, length, kDiscoveryLoggedText);
  // Measured again on the raw text because the line has already been cut: a reply of 4095
  // characters logs 256 of them and " ... (4095 bytes)".
  const std::size_t whole = text == nullptr ? 0 : strnlen(text, length);
  if (whole > kDiscoveryLoggedText) line += " ... (" + std::to_string(whole) + " bytes)";
  return line;
}

DiscoveryReplyKind ParseDiscoveryReply(const char* text, std::size_t length, std::string& name) {
  name.clear();
  if (text == nullptr) return DiscoveryReplyKind::kIgnored;
  length = strnlen(text, length);
  // Only the first six fields matter.
  std::string fields[6];
  int count = 0;
  for (std::size_t i = 0; i < length && count < 6;) {
    while (i < length && IsSeparator(text[i])) ++i;
    const std::size_t start = i;
    while (i < length && !IsSeparator(text[i])) ++i;
    // Only a non-empty field counts, so "1;HOST;a;b;eth;" has five fields and, lacking a name,
    // keeps just the address.
    if (i > start) fields[count++].assign(text + start, i - start);
  }
  if (count < 1 || LeadingNumber(fields[0]) == 0) return DiscoveryReplyKind::kIgnored;
  // The receive socket can hear this SDK's own broadcast, and the tag keeps such a message out of
  // the list.
  if (count < 2 || fields[1] == kOwnTag) return DiscoveryReplyKind::kIgnored;
  if (count < 4) return DiscoveryReplyKind::kIgnored;
  if (LeadingNumber(fields[0]) == 1 && count >= 6 && (EqualsNoCase(fields[4], "eth") || EqualsNoCase(fields[4], "lic"))) {
    name = fields[5];
    return DiscoveryReplyKind::kScanner;
  }
  return DiscoveryReplyKind::kAddressOnly;
}

int RunDiscovery(Setup* setup, QxSdk::ScannerList& list, const DiscoveryOptions& options) {
  QX::IClock& clock = options.clock != nullptr ? *options.clock : QX::SystemClock();
  Log(setup, QxSdk::LogInfo, "Broadcast::Run - Enter");
  // One byte longer than the id, so the text ends in a zero even when the id fills its array.
  char firstId[sizeof list.scanners[0].id + 1] = {};
  std::memcpy(firstId, list.scanners[0].id, sizeof list.scanners[0].id);
  Log(setup, QxSdk::LogInfo, "%s", SanitiseDiscoveryText(firstId, sizeof firstId, sizeof firstId - 1).c_str());
  // Entry 0 keeps the USB scanner that GetScannerList put there.
  int next = std::strncmp(list.scanners[0].id, "USB", 3) == 0 ? 1 : 0;

  // Bound before the request is sent, so that an early reply is queued and not lost.
  UdpSocket receiver;
  if (receiver.Fd() < 0) {
    Log(setup, QxSdk::LogError, "Error creating receive socket");
    return 1;
  }
  if (!receiver.Bind(options.bindAddress, options.port)) {
    // Saved first, because logging may change errno.
    const int error = errno;
    Log(setup, QxSdk::LogError, "Error in receive socket bind");
    Log(setup, QxSdk::LogError, "%s", std::strerror(error));
    return 1;
  }
  UdpSocket sender;
  if (sender.Fd() < 0) {
    Log(setup, QxSdk::LogError, "Error creating broadcast socket");
    return 1;
  }
  const int on = 1;
  // The system refuses to send to a broadcast address without this option.
  if (::setsockopt(sender.Fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      !sender.Bind(options.bindAddress, 0)) {
    Log(setup, QxSdk::LogError, "Error in broadcast socket bind");
    return 1;
  }
  Log(setup, QxSdk::LogInfo, "Broadcast on port %d", static_cast<int>(options.targetPort));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(options.targetAddress);
  target.sin_port = htons(options.targetPort);
  // The window opens before the request leaves: no reply can come before it.
  const std::int64_t deadline = clock.NowMs() + options.windowMs;
  const std::int64_t drained = deadline + kDiscoveryDrainMs;
  // Leaves out the terminating zero: 30 bytes are sent.
  const std::size_t requestLength = sizeof kDiscoveryRequest - 1;
  if (::sendto(sender.Fd(), kDiscoveryRequest, requestLength, 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) != static_cast<ssize_t>(requestLength)) {
    Log(setup, QxSdk::LogError, "Failed to send broadcast");
    return 1;
  }

  char buffer[kDiscoveryReplyLimit + 1];
  std::string name;
  int logged = 0;
  int unlogged = 0;
  while (next < kMaxEntries) {
    // What arrived within the window is still read once it has ended, but only until the
    // drain time is up: a peer that keeps sending must not hold the caller.
    const std::int64_t now = clock.NowMs();
    if (now >= drained) {
      Log(setup, QxSdk::LogInfo, "Connection has been gracefully closed?");
      break;
    }
    const std::int64_t left = deadline - now;
    pollfd waiting{receiver.Fd(), POLLIN, 0};
    // After the window the wait is 0, so only replies already queued are taken. With 7 ms left it
    // waits 7 ms, with 500 ms left 20 ms.
    const int ready = ::poll(&waiting, 1, left > 0 ? static_cast<int>(std::min<std::int64_t>(left, kWaitStepMs)) : 0);
    if (ready < 0 && errno == EINTR) continue;
    // Nothing has come yet but the window is open, so the clock is read again. Once it has ended,
    // an empty queue falls through to the end of the collection.
    if (ready == 0 && left > 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Does not block even if the datagram that poll announced is gone by now.
    const ssize_t received = ready > 0 ? ::recvfrom(receiver.Fd(), buffer, kDiscoveryReplyLimit, MSG_DONTWAIT,
                                                    reinterpret_cast<sockaddr*>(&from), &fromLength)
                                       : -1;
    // An empty datagram is no reply; it does not end the collection for the others.
    if (received == 0) continue;
    if (received < 0) {
      Log(setup, QxSdk::LogInfo, "Connection has been gracefully closed?");
      break;
    }
    // At most 4095 bytes were read, so the zero fits in the buffer's extra byte.
    buffer[received] = '\0';
    if (logged < kDiscoveryLoggedReplies) {
      ++logged;
      Log(setup, QxSdk::LogInfo, "%s", DiscoveryLogLine(buffer, static_cast<std::size_t>(received)).c_str());
    } else {
      ++unlogged;
    }
    const DiscoveryReplyKind kind = ParseDiscoveryReply(buffer, static_cast<std::size_t>(received), name);
    if (kind == DiscoveryReplyKind::kIgnored) continue;
    QxSdk::ScannerList::Entry& entry = list.scanners[next];
    // Clears leftovers of an earlier entry and supplies the zero that ends the name copied below.
    std::memset(&entry, 0, sizeof entry);
    inet_ntop(AF_INET, &from.sin_addr, entry.id, sizeof entry.id);
    if (kind == DiscoveryReplyKind::kScanner) {
      const std::string clean = SanitiseDiscoveryText(name.data(), name.size(), sizeof entry.name - 1);
      std::memcpy(entry.name, clean.data(), clean.size());
      // Only a scanner advances the index. An address-only entry is overwritten by the next reply
      // that is not ignored, and stays if none follows.
      ++next;
    }
  }
  if (unlogged > 0) Log(setup, QxSdk::LogInfo, "%d more replies not logged", unlogged);
  return 0;
}

// The production entry point: default port, broadcast target, one-second window and system clock.
int Broadcast::Run(Setup* setup, QxSdk::ScannerList& list) { return RunDiscovery(setup, list, DiscoveryOptions{}); }

}  // namespace QxSdkImplementation
