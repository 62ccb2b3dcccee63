// The TCP side of the transport: command and image sockets, their waits, the network
// command exchange and the image stream of a push scan.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "access/transport/kusb.h"
#include "access/transport/linux_scanner.h"
#include "access/transport/transport_log.h"

namespace {

constexpr char kImageTrailer[] = "SENSEFROMSCANNER";
constexpr int kTrailerSize = 20;
constexpr int kLargeReceiveBuffer = 4 * 1024 * 1024;
constexpr int kConnectedReceiveBuffer = 65536;
// Waits without progress before a transfer gives up: 10 ms each (the first one 1 ms),
// about 30 s for sends, 5 s for command replies (300 s through a relay); image reads
// wait 1 ms at a time, about 30 s.
constexpr int kSendWaits = 3001;
constexpr int kReceiveWaits = 501;
constexpr int kRelayReceiveWaits = 30001;
constexpr int kImageWaits = 30002;
// The same budgets as time on the clock. A transfer also ends when its budget has passed
// since it began (once per started MiB of its length), however the peer spaces its
// bytes: a byte every 4.9 s would otherwise keep a 28-byte status block, and the library
// lock, for minutes. An image read ends 30 s after it began on the clock, where the
// count of 1 ms waits stretched to about 34 s with the time each wait overran.
constexpr std::int64_t WaitBudgetMs(int waits) { return 1 + 10 * std::int64_t{waits - 1}; }
constexpr std::int64_t kImageBudgetMs = kImageWaits;
constexpr std::int64_t kBudgetBytes = 1024 * 1024;

std::int64_t TransferDeadline(QX::IClock& clock, std::int64_t budgetMs, int length) {
  const std::int64_t pieces = std::max<std::int64_t>(1, (length + kBudgetBytes - 1) / kBudgetBytes);
  return clock.NowMs() + budgetMs * pieces;
}

QX::IClock* g_clock = nullptr;
char g_relayListenAddress[16] = "0.0.0.0";

// The partial line kept back between image reads.
std::unique_ptr<std::uint8_t[]> g_imageKeep;

void CloseSocket(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int TcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The IPv4 address of a text; INADDR_NONE when the text is none (or the broadcast
// address, which no scanner has).
sockaddr_in Address(const char* text, std::uint32_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_aton(text, &address.sin_addr) == 0) address.sin_addr.s_addr = INADDR_NONE;
  return address;
}

// A listening socket on the relay address and `port`, or -1.
int Listen(std::uint32_t port, const char** failure) {
  const int fd = TcpSocket();
  if (fd < 0) {
    *failure = "socket";
    return -1;
  }
  SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  const sockaddr_in address = Address(g_relayListenAddress, port);
  if (address.sin_addr.s_addr == INADDR_NONE) {
    errno = EADDRNOTAVAIL;
    *failure = "bind";
    ::close(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *failure = "bind";
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 1) != 0) {
    *failure = "listen";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void LinuxScanner::SetClock(QX::IClock* clock) { g_clock = clock; }

void LinuxScanner::SetRelayListenAddress(const char* address) {
  if (address == nullptr || std::strlen(address) >= sizeof g_relayListenAddress) return;
  std::strcpy(g_relayListenAddress, address);
}

QX::IClock& LinuxScanner::Clock() { return g_clock != nullptr ? *g_clock : QX::SystemClock(); }

bool LinuxScanner::WaitFor(int socket, short events, std::int64_t ms) {
  pollfd p{socket, events, 0};
  QX::IClock& clock = Clock();
  // The kernel can wake a real-time wait as soon as the socket is ready; a clock whose
  // time is its own can only be asked before and after its sleep.
  if (&clock == &QX::SystemClock()) {
    return ::poll(&p, 1, static_cast<int>(ms)) != 0;
  }
  if (::poll(&p, 1, 0) != 0) return true;
  clock.SleepMs(ms);
  return ::poll(&p, 1, 0) != 0;
}

void LinuxScanner::TimedOut(std::int64_t ms) {
  // A relay is given its own long reply wait, and a lost relay connection is awaited
  // again on the listening socket: only a scanner connected to directly is given up.
  if (fCloudScanner || fScannerSilent) return;
  iSilentMs += std::max<std::int64_t>(ms, 0);
  if (iSilentMs < kSilenceLimitMs) return;
  fScannerSilent = true;
  LNX_LOG(0, "Scanner silent for %lld ms: given up", static_cast<long long>(iSilentMs));
}

bool LinuxScanner::GivenUp() {
  if (!fScannerSilent) return false;
  LNX_LOG(0, "Scanner given up as silent");
  close_scanner_fd();
  return true;
}

int LinuxScanner::AcceptWithin(int listenSocket, std::int64_t ms, const in_addr* from,
                               const char* kind) {
  QX::IClock& clock = Clock();
  const std::int64_t deadline = clock.NowMs() + ms;
  for (bool first = true;; first = false) {
    const std::int64_t left = deadline - clock.NowMs();
    // A wait of 0 looks once for a connection that is already there.
    if (left <= 0 && !first) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (!WaitFor(listenSocket, POLLIN, std::clamp<std::int64_t>(left, 0, 100))) continue;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd =
        ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      if (WouldBlock(errno)) continue;
      return -1;
    }
    if (from == nullptr || (peer.sin_family == AF_INET && peer.sin_addr.s_addr == from->s_addr)) {
      return fd;
    }
    // Only the relay itself may carry its commands and deliver its image: anyone else who
    // reaches the port is turned away at once.
    char text[INET_ADDRSTRLEN] = "?";
    if (peer.sin_family == AF_INET) inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    LNX_LOG(0, "Refused %s connection from %s", kind, text);
    ::close(fd);
  }
}

int LinuxScanner::SetConnectedOptions(int socket, bool commandSocket) {
  if (!SetInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1)) return 1;
  if (!SetInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, 30)) return 2;
  if (!SetInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, 30)) return 3;
  if (!SetInt(socket, IPPROTO_TCP, TCP_KEEPCNT, 4)) return 4;
  const int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return 5;
  if (commandSocket && !SetInt(socket, SOL_SOCKET, SO_RCVBUF, kConnectedReceiveBuffer)) {
    return 6;
  }
  return 0;
}

// A socket connected to the scanner, no-delay on and, when asked, the large receive
// buffer set before connecting; -1 (logged) on any failure.
int LinuxScanner::ConnectScanner(const char* address, std::uint32_t port, bool largeBuffer,
                                 const char* noDelayFailure, const char* connectFailure) {
  int fd = TcpSocket();
  if (fd < 0) {
    LNX_LOG(0, "socket failed: %d", fd);
    return -1;
  }
  if (!SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1)) {
    LNX_LOG(0, "%s", noDelayFailure);
    CloseSocket(fd);
    return -1;
  }
  if (largeBuffer && !SetInt(fd, SOL_SOCKET, SO_RCVBUF, kLargeReceiveBuffer)) {
    LNX_LOG(0, "Unable to set socket receive buffer size!");
    CloseSocket(fd);
    return -1;
  }
  LNX_LOG(0, "Connecting to scanner %s:%d...", address, static_cast<int>(port));
  const sockaddr_in peer = Address(address, port);
  // A text that is no IPv4 address is not turned into the broadcast address.
  if (peer.sin_addr.s_addr == INADDR_NONE) errno = EINVAL;
  if (peer.sin_addr.s_addr == INADDR_NONE ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    LNX_LOG(0, connectFailure, fd, std::strerror(errno));
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

int LinuxScanner::open_scanner_fd_eth() {
  if (GivenUp()) return kOrmNotReachable;
  if (fdScanner >= 0) return fdScanner;
  LNX_LOG(0, "Opening scanner fd...");
  fInquiryDataRead = false;
  iSpecialFlashDataSize = 0;
  // Relay mode and a network scanner without an address are reached by listening.
  const char* address = fCloudScanner ? "" : ScannerAddress();
  const std::uint32_t port = ScannerPort();
  if (address[0] == '\0') {
    if (fdListenSocket < 0) {
      const char* failure = "";
      fdListenSocket = Listen(port, &failure);
      if (fdListenSocket < 0) {
        LNX_LOG(0, "%s failed: %d", failure, errno);
        return kOrmNotReachable;
      }
    }
    if (!fWaitingForPeer) LNX_LOG(0, "Waiting for connection...");
    // Within an open whose caller waits between looks (without the library lock), and
    // after the open's first accept, the transport only looks for a peer that is there.
    const std::int64_t wait = iOpenAcceptMs >= 0 ? iOpenAcceptMs : kAcceptMs;
    // The open takes the first peer that connects (the protocol has no other way to know
    // its relay); once the relay's connection has dropped, only that address may take its
    // place, or a host that reached the port first would get the open handle's commands
    // and have its answers taken as the scanner's.
    fdScanner = AcceptWithin(fdListenSocket, wait, fPeerAddressKnown ? &sPeerAddress : nullptr,
                             "command");
    if (fdScanner < 0) {
      const int error = errno;
      if (wait == 0 && fCallerWaitsForPeer && error == ETIMEDOUT) {
        fWaitingForPeer = true;
        return kOrmNotReachable;
      }
      LNX_LOG(0, "Scanner fd accept failed: %d", error);
      CloseSocket(fdListenSocket);
      return kOrmNotReachable;
    }
    if (!fPeerAddressKnown) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      if (::getpeername(fdScanner, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
          peer.sin_family == AF_INET) {
        sPeerAddress = peer.sin_addr;
        fPeerAddressKnown = true;
      }
    }
  } else {
    fdScanner = ConnectScanner(address, port, !fEthPushSupport, " setsockopt failed 0",
                               "Scanner connect failed: %d (%s)");
    if (fdScanner < 0) return kOrmNotReachable;
  }
  LNX_LOG(0, "Scanner fd opened");
  if (const int failed = SetConnectedOptions(fdScanner, true); failed != 0) {
    if (failed == 5) {
      LNX_LOG(0, "ERROR setting non-blocking mode: %d", errno);
    } else if (failed == 6) {
      LNX_LOG(0, "Unable to set socket receive buffer size!");
    } else {
      LNX_LOG(0, " setsockopt failed %d", failed);
    }
    close_scanner_fd();
    return kOrmNotReachable;
  }
  m_iImageBytesPerLine = 0;
  return fdScanner;
}

int LinuxScanner::open_scanner_image_fd() {
  if (fdImageData >= 0) return fdImageData;
  LNX_LOG(0, "Opening image data socket...");
  const char* address = fCloudScanner ? "" : ScannerAddress();
  const std::uint32_t port = ImagePort();
  if (address[0] != '\0') {
    fdImageData = ConnectScanner(address, port, true, " setsockopt failed 2",
                                 "Scanner image connect failed: %d (%s)");
    if (fdImageData < 0) return kOrmNotReachable;
  } else {
    for (int attempt = 0; fdListenImageData < 0; ++attempt) {
      if (attempt == 3) {
        close_scanner_fd();
        return kOrmNotReachable;
      }
      const char* failure = "";
      fdListenImageData = Listen(port, &failure);
      if (fdListenImageData < 0) {
        const int error = errno;
        LNX_LOG(0, "ImageConnection: %s failed: %d (%d)", failure, -1, error);
        Clock().SleepMs(500);
      } else {
        LNX_LOG(0, "Opened image data listen socket.");
      }
    }
    LNX_LOG(0, "Waiting for connection on port %d ...", static_cast<int>(port));
    // The image comes from the peer that holds the command connection.
    sockaddr_in relay{};
    socklen_t size = sizeof relay;
    if (::getpeername(fdScanner, reinterpret_cast<sockaddr*>(&relay), &size) != 0 ||
        relay.sin_family != AF_INET) {
      relay.sin_addr.s_addr = INADDR_NONE;
    }
    fdImageData = AcceptWithin(fdListenImageData, kAcceptMs, &relay.sin_addr, "image");
    if (fdImageData < 0) {
      const int error = errno;
      fdImageData = -1;
      LNX_LOG(0, "ImageConnection: Scanner fd accept failed: %d %d", fdScanner, error);
      close_scanner_fd();
      return kOrmNotReachable;
    }
  }
  LNX_LOG(0, "Image data fd opened");
  if (const int failed = SetConnectedOptions(fdImageData, false); failed != 0) {
    if (failed == 5) {
      LNX_LOG(0, "ERROR setting image data socket non-blocking mode: %d", errno);
    } else {
      LNX_LOG(0, " setsockopt failed");
    }
    CloseSocket(fdImageData);
    return kOrmNotReachable;
  }
  return fdImageData;
}

void LinuxScanner::close_scanner_fd() {
  if (fdScanner >= 0) {
    LNX_LOG(0, "Closing scanner fd");
    if (fUSBScanner) {
      kusb_close(fdScanner);
      fdScanner = -1;
    } else {
      CloseSocket(fdScanner);
    }
  }
  if (fdListenSocket >= 0) {
    LNX_LOG(0, "Closing listen scanner fd");
    CloseSocket(fdListenSocket);
  }
  if (fdImageData >= 0) {
    LNX_LOG(0, "Closing image data fd");
    CloseSocket(fdImageData);
  }
  if (fdListenImageData >= 0) {
    LNX_LOG(0, "Closing listen image data fd");
    CloseSocket(fdListenImageData);
  }
}

int LinuxScanner::send(int socket, const std::uint8_t* data, int length) {
  if (length <= 0) return 0;
  QX::IClock& clock = Clock();
  const std::int64_t deadline = TransferDeadline(clock, WaitBudgetMs(kSendWaits), length);
  int sent = 0;
  int waits = 0;
  std::int64_t progressMs = clock.NowMs();
  while (sent < length) {
    // A closed peer must not raise SIGPIPE in the host: it is a failed send.
    const ssize_t n = ::send(socket, data + sent, static_cast<std::size_t>(length - sent),
                             MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      progressMs = clock.NowMs();
      LNX_LOG(2, "sent %d of %d bytes", sent, length);
      if (waits > 0) LNX_LOG(2, "sent waited %d msec", 1 + 10 * (waits - 1));
      waits = 0;
      continue;
    }
    if (n < 0 && !WouldBlock(errno)) {
      LNX_LOG(0, "sent %d of %d bytes, failed: %d", sent, length, errno);
      return -1;
    }
    if (waits == kSendWaits || clock.NowMs() >= deadline) {
      LNX_LOG(0, "sent %d of %d bytes, timeout", sent, length);
      TimedOut(clock.NowMs() - progressMs);
      return -1;
    }
    WaitFor(socket, POLLOUT, waits == 0 ? 1 : 10);
    ++waits;
  }
  return length;
}

int LinuxScanner::receive(int socket, std::uint8_t* buffer, int length, int mode) {
  if (mode == 1) return ReceiveImageLines(socket, buffer, length);
  if (length <= 0) return 0;
  const int limit = fCloudScanner ? kRelayReceiveWaits : kReceiveWaits;
  QX::IClock& clock = Clock();
  const std::int64_t deadline = TransferDeadline(clock, WaitBudgetMs(limit), length);
  int got = 0;
  int waits = 0;
  std::int64_t progressMs = clock.NowMs();
  while (got < length) {
    const ssize_t n = ::recv(socket, buffer + got, static_cast<std::size_t>(length - got), 0);
    if (n > 0) {
      got += static_cast<int>(n);
      progressMs = clock.NowMs();
      Heard();
      LNX_LOG(2, "received %d of %d bytes", got, length);
      if (waits > 0) LNX_LOG(2, "receive waited %d msec", 1 + 10 * (waits - 1));
      waits = 0;
      continue;
    }
    // An orderly close or a reset ends the exchange at once.
    if (n == 0 || !WouldBlock(errno)) {
      LNX_LOG(0, "received %d of %d bytes, connection closed", got, length);
      return -1;
    }
    if (waits == limit || clock.NowMs() >= deadline) {
      LNX_LOG(0, "received %d of %d bytes, timeout", got, length);
      TimedOut(clock.NowMs() - progressMs);
      return -1;
    }
    WaitFor(socket, POLLIN, waits == 0 ? 1 : 10);
    ++waits;
  }
  return length;
}

int LinuxScanner::empty_receive(int socket) {
  std::uint8_t piece[1500];
  int total = 0;
  ssize_t n = 0;
  for (;;) {
    n = ::recv(socket, piece, sizeof piece, 0);
    if (n <= 0) break;
    total += static_cast<int>(n);
    LNX_LOG(2, "empty_received %d bytes", static_cast<int>(n));
  }
  if (total > 0) LNX_LOG(0, "empty_received %d bytes", total);
  LNX_LOG(2, "empty_receive %d", static_cast<int>(n));
  return static_cast<int>(n);
}

int LinuxScanner::ExchangeNetwork() {
  if (open_scanner_fd_eth() < 0) return kOrmNotReachable;
  empty_receive(fdScanner);
  int n = send(fdScanner, m_cdb, kCommandBlockSize);
  if (n != kCommandBlockSize) return ConnectionLost(2, n);
  std::memset(sStatusBlock, 0xCC, sizeof sStatusBlock);
  n = receive(fdScanner, sStatusBlock, kStatusBlockSize, 0);
  if (n != kStatusBlockSize) return ConnectionLost(3, n);
  if (!SetStatusFromBlock(sStatusBlock)) return ConnectionLost(4, n);
  const int early = EvaluatePreStatus();
  if (early != kDataPhase) return early;
  const std::uint32_t count = DataPhaseCount();
  if (m_eDir == eDirIn) {
    LNX_LOG(1, "read: %d", count);
    n = receive(fdScanner, m_pData, static_cast<int>(count), 0);
  } else {
    LNX_LOG(1, "write: %d", count);
    n = send(fdScanner, m_pData, static_cast<int>(count));
  }
  if (n < 0) return ConnectionLost(5, n);
  m_dwBytesTransferred = static_cast<std::uint32_t>(n);
  std::memset(sStatusBlock, 0xCC, sizeof sStatusBlock);
  n = receive(fdScanner, sStatusBlock, kStatusBlockSize, 0);
  if (n != kStatusBlockSize) return ConnectionLost(6, n);
  if (!SetStatusFromBlock(sStatusBlock)) return ConnectionLost(7, n);
  return kFinalStatusRead;
}

bool LinuxScanner::TakeImageTrailer(const std::uint8_t* data, int count) {
  if (count < kTrailerSize) return false;
  const std::uint8_t* end = data + count;
  if (std::memcmp(end - kTrailerSize, kImageTrailer, 16) != 0) return false;
  m_dwLastAsc = static_cast<std::uint32_t>(end[-3]) << 8 | end[-4];
  m_bSenseKey = end[-2];
  m_bStatus = end[-1];
  return true;
}

int LinuxScanner::ReceiveImageLines(int socket, std::uint8_t* buffer, int length) {
  const int line = m_iImageBytesPerLine;
  int have = 0;
  if (!m_fImageStreamStarted) {
    std::uint8_t start[kCommandBlockSize] = {};
    start[6] = 5;
    const int n = send(socket, start, sizeof start);
    if (n != static_cast<int>(sizeof start)) {
      LNX_LOG(0, "ERROR sending start command: %d", n);
      close_scanner_fd();
      return kOrmNotReachable;
    }
    LNX_LOG(0, "Image data socket ready to receive");
    m_fImageStreamStarted = true;
  } else if (m_iLeftover > 0) {
    std::memcpy(buffer, g_imageKeep.get(), static_cast<std::size_t>(m_iLeftover));
    have = m_iLeftover;
    m_iLeftover = 0;
  }
  QX::IClock& clock = Clock();
  const std::int64_t deadline = clock.NowMs() + kImageBudgetMs;
  std::int64_t progressMs = clock.NowMs();
  int waits = 0;
  for (;;) {
    if (have >= line) return have - have % line;
    const ssize_t n = ::recv(socket, buffer + have, static_cast<std::size_t>(length - have), 0);
    if (n > 0) {
      have += static_cast<int>(n);
      progressMs = clock.NowMs();
      Heard();
      if (waits > 0) LNX_LOG(2, "receive waited %d msec", waits);
      waits = 0;
      if (have > line && have % line != 0) {
        m_iLeftover = have % line;
        if (!g_imageKeep) g_imageKeep = std::make_unique<std::uint8_t[]>(kImageKeepSize);
        std::memcpy(g_imageKeep.get(), buffer + have - m_iLeftover,
                    static_cast<std::size_t>(m_iLeftover));
        return have - m_iLeftover;
      }
      continue;
    }
    const bool closed = n == 0 || !WouldBlock(errno);
    if (TakeImageTrailer(buffer, have)) {
      LNX_LOG(0, "no more image data");
      LNX_LOG(0, "receive sense asc: %08Xh", m_dwLastAsc);
      LNX_LOG(0, "receive sense key: %02Xh", m_bSenseKey);
      LNX_LOG(0, "receive sense status: %02Xh", m_bStatus);
      if (!closed) empty_receive(socket);
      m_fEndOfImage = 1;
      iScannerStatusDataBytes = 0;
      return have - kTrailerSize;
    }
    // A peer that closed without the trailer sends nothing more.
    if (closed || waits == kImageWaits || clock.NowMs() >= deadline) {
      LNX_LOG(0, "received %d of %d bytes, %s", have, length, closed ? "closed" : "timeout");
      if (!closed) TimedOut(clock.NowMs() - progressMs);
      return -1;
    }
    WaitFor(socket, POLLIN, 1);
    ++waits;
  }
}

int LinuxScanner::ReadImage(std::uint8_t* buffer, std::uint32_t length,
                            std::uint32_t* received) {
  const int line = m_iImageBytesPerLine;
  if (line < 1) {
    m_dwLastAsc = 0;
    LNX_LOG(0, "read image pixels pr. line: %d", line);
    close_scanner_fd();
    return kOrmNotReachable;
  }
  // Whole lines only, counted in int like every transfer.
  const std::uint32_t capped = std::min<std::uint32_t>(length, 0x7FFFFFFF);
  const int request = static_cast<int>(capped - capped % static_cast<std::uint32_t>(line));
  LNX_LOG(1, "read image bytes to request: %d", request);
  if (request < 1 || buffer == nullptr) {
    m_dwLastAsc = 0;
    LNX_LOG(0, "read image failed: requested less than a line");
    return 0;
  }
  if (m_fEndOfImage != 0) {
    LNX_LOG(0, "end of scan");
    iScannerStatusDataBytes = 0;
    return 2;
  }
  m_dwLastAsc = 0;
  if (GivenUp()) return kOrmNotReachable;
  const int n = receive(fdImageData, buffer, request, 1);
  if (n < 0) {
    CloseSocket(fdImageData);
    return kOrmNotReachable;
  }
  if (received != nullptr) *received = static_cast<std::uint32_t>(n);
  m_iReceivedKB += n / 1024;
  LNX_LOG(1, "read image received %d of %d bytes, total %d kB, iAsc: %02Xh", n, request,
          m_iReceivedKB, m_dwLastAsc);
  return 0;
}
