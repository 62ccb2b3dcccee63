#include "testing/fake_network_scanner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "testing/scanner_status_block.h"

namespace qx::testing {

namespace {

constexpr int kPollMs = 5;

// A scanner answers each block as soon as it is ready; without this, small replies wait
// for the host's delayed acknowledgement and command-heavy tests crawl.
void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int LoopbackSocket(std::uint16_t port, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (!listen) NoDelay(fd);
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// Binds an ephemeral port P and P + 1 on the loopback interface.
bool BindPair(int* first, int* second) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int a = LoopbackSocket(0, true);
    if (a < 0) continue;
    const std::uint16_t port = LocalPort(a);
    const int b = port < 65535 ? LoopbackSocket(static_cast<std::uint16_t>(port + 1), true) : -1;
    if (b >= 0) {
      *first = a;
      *second = b;
      return true;
    }
    ::close(a);
  }
  return false;
}

}  // namespace

int ConnectToLoopback(std::uint16_t port) { return LoopbackSocket(port, false); }

std::uint32_t CdbNumber(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

Bytes StatusBlock(std::uint8_t status, std::uint8_t senseKey, std::uint16_t asc,
                  std::uint32_t information) {
  Bytes block(QX::kStatusBlockSize);
  WriteStatusBlock(block.data(), status, senseKey, asc, information);
  return block;
}

Bytes ImageTrailer(std::uint8_t status, std::uint8_t senseKey, std::uint16_t asc) {
  Bytes trailer(20, 0);
  std::memcpy(trailer.data(), "SENSEFROMSCANNER", 16);
  trailer[16] = static_cast<std::uint8_t>(asc);
  trailer[17] = static_cast<std::uint8_t>(asc >> 8);
  trailer[18] = senseKey;
  trailer[19] = status;
  return trailer;
}

FakeStep Send(Bytes bytes) { return FakeStep{FakeStep::kSend, std::move(bytes), 0, nullptr}; }
FakeStep Receive(std::size_t count) { return FakeStep{FakeStep::kReceive, {}, count, nullptr}; }
FakeStep ReceiveThen(std::size_t count, std::function<Bytes(const Bytes&)> then) {
  FakeStep step{FakeStep::kReceive, {}, count, nullptr};
  step.then = std::move(then);
  return step;
}
FakeStep Stall() { return FakeStep{FakeStep::kStall, {}, 0, nullptr}; }
FakeStep Close() { return FakeStep{FakeStep::kClose, {}, 0, nullptr}; }
FakeStep Dribble(Bytes bytes) { return FakeStep{FakeStep::kDribble, std::move(bytes), 0, nullptr}; }
FakeStep Hold() { return FakeStep{FakeStep::kHold, {}, 0, nullptr}; }

FakeReply DataInReply(const Bytes& status, Bytes data) {
  // Built step by step: a braced list would copy the data, megabytes for a scan's READ.
  FakeReply reply;
  reply.reserve(3);
  reply.push_back(Send(status));
  reply.push_back(Send(std::move(data)));
  reply.push_back(Send(status));
  return reply;
}

FakeReply PaddedDataIn(Bytes data, std::uint32_t asked) {
  data.resize(asked, 0);
  if (asked == 0) return {Send(StatusBlock())};
  return DataInReply(StatusBlock(), std::move(data));
}

bool FakeNetworkScanner::ReleaseDribbleByte() {
  const int target = ++m_dribbleReleased;
  for (int i = 0; i < 1000 && !m_stop; ++i) {
    if (m_dribbleSent.load() >= target) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

Bytes PushSupportPage(bool push) {
  Bytes page(94, 0);
  page[1] = 0xC1;
  if (push) page[93] = 0x04;
  return page;
}

FakeNetworkScanner::FakeNetworkScanner() {
  BindPair(&m_listen, &m_listenImage);
  m_port = m_listen >= 0 ? LocalPort(m_listen) : 0;
  // Two threads accept on it (the command thread and the busy thread): the one that
  // loses a connection to the other must not wait in accept.
  if (m_listen >= 0) ::fcntl(m_listen, F_SETFL, ::fcntl(m_listen, F_GETFL) | O_NONBLOCK);
  m_commandThread = std::thread([this] { CommandThread(); });
  m_imageThread = std::thread([this] { ImageThread(); });
  m_busyThread = std::thread([this] { BusyThread(); });
  NameThreads();
}

FakeNetworkScanner::FakeNetworkScanner(std::uint16_t hostPort)
    : m_port(hostPort), m_connectIn(true) {
  m_commandThread = std::thread([this] { CommandThread(); });
  m_imageThread = std::thread([this] { ImageThread(); });
  NameThreads();
}

// Named before the constructor returns: a thread that names itself carries its creator's
// name until it has run, and a test that counts the process's threads by name right after
// making a scanner would see that name.
void FakeNetworkScanner::NameThreads() {
  pthread_setname_np(m_commandThread.native_handle(), kCommandThreadName);
  pthread_setname_np(m_imageThread.native_handle(), kImageThreadName);
  if (m_busyThread.joinable()) pthread_setname_np(m_busyThread.native_handle(), kBusyThreadName);
}

FakeNetworkScanner::~FakeNetworkScanner() { Stop(); }

std::uint16_t FakeNetworkScanner::FreePortPair() {
  int a = -1;
  int b = -1;
  if (!BindPair(&a, &b)) return 0;
  const std::uint16_t port = LocalPort(a);
  ::close(a);
  ::close(b);
  return port;
}

void FakeNetworkScanner::Stop() {
  m_stop = true;
  if (m_commandThread.joinable()) m_commandThread.join();
  if (m_imageThread.joinable()) m_imageThread.join();
  if (m_busyThread.joinable()) m_busyThread.join();
  {
    std::lock_guard<std::mutex> lock(m_handOverMutex);
    for (const int fd : m_handedOver) ::close(fd);
    m_handedOver.clear();
  }
  if (m_listen >= 0) ::close(m_listen);
  if (m_listenImage >= 0) ::close(m_listenImage);
  m_listen = m_listenImage = -1;
}

void FakeNetworkScanner::Queue(FakeReply reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.push_back(std::move(reply));
}

void FakeNetworkScanner::SetInquiry(Bytes data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inquiry = std::move(data);
}

void FakeNetworkScanner::SetInquiryPage(std::uint8_t page, Bytes data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pages[page] = std::move(data);
}

void FakeNetworkScanner::RemoveInquiryPage(std::uint8_t page) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pages.erase(page);
}

void FakeNetworkScanner::SetReadData(std::uint8_t type, std::uint16_t qualifier, Bytes data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readData[static_cast<std::uint32_t>(type) << 16 | qualifier] = std::move(data);
}

void FakeNetworkScanner::SetScanPause(std::size_t at, std::uint16_t resumeAsc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pauseAt = at;
  m_resumeAsc = resumeAsc;
  m_paused = false;
}

void FakeNetworkScanner::SetScanPage(Bytes page, std::size_t perRead, std::uint16_t endSense) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hasScanPage = true;
  m_scanEndSense = endSense;
  m_scanPage = std::move(page);
  m_scanPerRead = perRead;
  m_scanAt = 0;
}

void FakeNetworkScanner::SetScanSource(std::shared_ptr<FakeScanSource> source) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_scanSource = std::move(source);
}

void FakeNetworkScanner::SetReadBufferData(std::uint8_t id, Bytes data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bufferData[id] = std::move(data);
}

void FakeNetworkScanner::KeepWrittenBuffer(std::uint8_t id, bool offsetIsPosition) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keptBuffers[id] = offsetIsPosition;
}

void FakeNetworkScanner::KeepSentData(std::uint8_t type, std::uint16_t qualifier, std::uint16_t readQualifier,
                                      std::size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keptSends[static_cast<std::uint32_t>(type) << 16 | qualifier] = {readQualifier, bytes};
}

void FakeNetworkScanner::SetDiagnostics(Bytes results) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_diagnostics = std::move(results);
}

void FakeNetworkScanner::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handler = std::move(handler);
}

void FakeNetworkScanner::SetSpecialFlash(const std::vector<Bytes>& files) {
  Bytes all;
  std::vector<std::uint32_t> lengths;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto n = static_cast<std::uint32_t>(files[k].size());
    for (int i = 0; i < 4; ++i) all.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    all.insert(all.end(), files[k].begin(), files[k].end());
    lengths.push_back(n);
    SetReadBufferData(static_cast<std::uint8_t>(0xB0 + k), files[k]);
  }
  SetReadData(0xB0, 0, std::move(all));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_flashLengths = std::move(lengths);
}

void FakeNetworkScanner::SetImage(Bytes image, std::vector<std::size_t> pieces, Bytes trailer,
                                  bool closeAfter) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_image = std::make_shared<const Bytes>(std::move(image));
  m_pieces = std::move(pieces);
  m_trailer = std::move(trailer);
  m_closeAfterImage = closeAfter;
}

void FakeNetworkScanner::SetImageRepeats(std::size_t repeats) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_imageRepeats = repeats;
}

std::vector<ReceivedCommand> FakeNetworkScanner::Commands() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_commands;
}

std::vector<Bytes> FakeNetworkScanner::ImageStartCommands() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_imageStarts;
}

int FakeNetworkScanner::CommandConnections() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections;
}

// Waits for the next connection: accepted on the listening socket, or made to the host.
int FakeNetworkScanner::NextConnection(int listenSocket, std::uint16_t port) {
  while (!m_stop) {
    if (port != m_port && m_holdImage) {  // the image connection
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (m_connectIn) {
      const int fd = LoopbackSocket(port, false);
      if (fd >= 0) {
        NoDelay(fd);
        return fd;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    if (port == m_port) {
      std::lock_guard<std::mutex> lock(m_handOverMutex);
      if (!m_handedOver.empty()) {
        const int fd = m_handedOver.front();
        m_handedOver.pop_front();
        return fd;
      }
    }
    pollfd p{listenSocket, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) > 0) {
      const int fd = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // A reply goes out in pieces (status, data, status): without this each piece after
        // the first waits for the host's delayed acknowledgement.
        NoDelay(fd);
        return fd;
      }
    }
  }
  return -1;
}

bool FakeNetworkScanner::ReadAll(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    if (m_stop) return false;
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool FakeNetworkScanner::WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    pollfd p{fd, POLLOUT, 0};
    if (m_stop) return false;
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void FakeNetworkScanner::WaitForClose(int fd) {
  std::uint8_t sink[4096];
  while (!m_stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

FakeReply FakeNetworkScanner::ModelReply(const std::array<std::uint8_t, 16>& cdb) {
  const Bytes good = StatusBlock();
  auto dataIn = [&](Bytes data, std::uint32_t asked) {
    if (data.size() >= asked) {
      data.resize(asked);
      if (asked == 0) return FakeReply{Send(good)};
      return DataInReply(good, std::move(data));
    }
    // Less than asked: incorrect length, the residue in the information field.
    const auto residue = static_cast<std::uint32_t>(asked - data.size());
    const Bytes ili = StatusBlock(0, 0x20, 0, residue);
    if (data.empty()) return FakeReply{Send(ili)};
    return DataInReply(ili, std::move(data));
  };
  auto dataOut = [&](std::uint32_t count) {
    if (count == 0) return FakeReply{Send(good), Send(good)};
    return FakeReply{Send(good), Receive(count), Send(good)};
  };
  std::lock_guard<std::mutex> lock(m_mutex);
  switch (cdb[0]) {
    case 0x00:
    case 0x16:
    case 0x17:
    case 0x31:
      return {Send(good)};
    case 0x12: {
      const std::uint32_t asked = cdb[4];
      if ((cdb[1] & 1) == 0) return dataIn(m_inquiry, asked);
      const auto page = m_pages.find(cdb[2]);
      if (page == m_pages.end()) return {Send(StatusBlock(2, 5, 0x2400))};
      return dataIn(page->second, asked);
    }
    case 0x28: {
      const std::uint32_t asked = CdbNumber(&cdb[6], 3);
      if (cdb[2] == 0x00 && m_scanSource) {
        std::optional<Bytes> data = m_scanSource->Read(asked);
        if (!data) return {Send(StatusBlock(2, 0x03, m_scanEndSense))};
        return dataIn(std::move(*data), asked);
      }
      if (cdb[2] == 0x00 && m_hasScanPage) {
        if (m_scanAt == m_pauseAt && !m_paused) {
          m_paused = true;
          return {Send(StatusBlock(2, 0x02, 0x3A89))};
        }
        if (m_scanAt >= m_scanPage.size()) return {Send(StatusBlock(2, 0x03, m_scanEndSense))};
        std::size_t n = std::min<std::size_t>(asked, m_scanPage.size() - m_scanAt);
        if (!m_paused && m_scanAt < m_pauseAt) n = std::min(n, m_pauseAt - m_scanAt);
        if (m_scanPerRead != 0) n = std::min(n, m_scanPerRead);
        const auto from = m_scanPage.begin() + static_cast<std::ptrdiff_t>(m_scanAt);
        m_scanAt += n;
        return dataIn(Bytes(from, from + static_cast<std::ptrdiff_t>(n)), asked);
      }
      const auto data = m_readData.find(static_cast<std::uint32_t>(cdb[2]) << 16 | CdbNumber(&cdb[4], 2));
      if (data == m_readData.end()) return {Send(StatusBlock(2, 5, 0x2400))};
      return dataIn(data->second, asked);
    }
    case 0x3C: {
      const std::uint32_t offset = CdbNumber(&cdb[3], 3);
      const std::uint32_t asked = CdbNumber(&cdb[6], 3);
      if (cdb[2] == 0xA0 && offset < m_flashLengths.size()) {
        const std::uint32_t n = m_flashLengths[offset];
        return dataIn(Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                      asked);
      }
      const auto data = m_bufferData.find(cdb[2]);
      if (data == m_bufferData.end()) return {Send(StatusBlock(2, 5, 0x2400))};
      const Bytes& all = data->second;
      Bytes part;
      if (offset < all.size()) {
        part.assign(all.begin() + offset,
                    all.begin() + std::min<std::size_t>(all.size(), std::size_t{offset} + asked));
      }
      return dataIn(std::move(part), asked);
    }
    case 0x34:
      return dataIn(Bytes(CdbNumber(&cdb[7], 2), 0), CdbNumber(&cdb[7], 2));
    case 0x1C:
      if (!m_diagnostics.empty()) return dataIn(m_diagnostics, CdbNumber(&cdb[3], 2));
      return dataIn(Bytes(CdbNumber(&cdb[3], 2), 0), CdbNumber(&cdb[3], 2));
    case 0x1B:
      if (m_paused && m_scanAt == m_pauseAt) {
        // The resume of a paused scan goes on where it paused (or fails as scripted).
        if (m_resumeAsc != 0) return {Send(StatusBlock(2, 0x02, m_resumeAsc))};
        m_pauseAt = static_cast<std::size_t>(-1);
        return dataOut(cdb[4]);
      }
      m_scanAt = 0;
      m_paused = false;
      return dataOut(cdb[4]);
    case 0x2A: {
      const auto kept = m_keptSends.find(static_cast<std::uint32_t>(cdb[2]) << 16 | CdbNumber(&cdb[4], 2));
      const std::uint32_t count = CdbNumber(&cdb[7], 2);
      if (kept == m_keptSends.end() || count == 0) return dataOut(count);
      // The data arrives after this answer is chosen, outside the lock.
      return FakeReply{Send(good), ReceiveThen(count, [this, key = (kept->first & 0xFF0000) | kept->second.first,
                                                        n = kept->second.second, good](const Bytes& data) {
                         std::lock_guard<std::mutex> inner(m_mutex);
                         Bytes text(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(n, data.size())));
                         text.resize(n, 0);
                         m_readData[key] = std::move(text);
                         return good;
                       })};
    }
    case 0x24:
      return dataOut(CdbNumber(&cdb[7], 2));
    case 0x1D:
      return dataOut(CdbNumber(&cdb[3], 2));
    case 0x3B: {
      const auto kept = m_keptBuffers.find(cdb[2]);
      const std::uint32_t count = CdbNumber(&cdb[6], 3);
      if (kept == m_keptBuffers.end() || count == 0) return dataOut(count);
      const std::uint32_t at = kept->second ? CdbNumber(&cdb[3], 3) : 0;
      // The data arrives after this answer is chosen, outside the lock.
      return FakeReply{Send(good), ReceiveThen(count, [this, id = cdb[2], at, good](const Bytes& data) {
                         std::lock_guard<std::mutex> inner(m_mutex);
                         Bytes& held = m_bufferData[id];
                         if (held.size() < std::size_t{at} + data.size()) held.resize(std::size_t{at} + data.size(), 0);
                         std::copy(data.begin(), data.end(), held.begin() + at);
                         return good;
                       })};
    }
    default:
      return {Send(StatusBlock(2, 5, 0x2000))};
  }
}

void FakeNetworkScanner::CommandThread() {
  while (!m_stop) {
    const int fd = NextConnection(m_listen, m_port);
    if (fd < 0) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_connections;
    }
    m_served = fd;
    bool open = true;
    while (open && !m_stop) {
      ReceivedCommand command;
      if (!ReadAll(fd, command.cdb.data(), command.cdb.size())) break;
      FakeReply reply;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_queue.empty()) {
          reply = std::move(m_queue.front());
          m_queue.erase(m_queue.begin());
        }
      }
      if (reply.empty()) {
        Handler handler;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          handler = m_handler;
        }
        if (handler) {
          if (std::optional<FakeReply> own = handler(command.cdb)) reply = std::move(*own);
        }
      }
      if (reply.empty()) reply = ModelReply(command.cdb);
      std::size_t recorded = 0;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.push_back(command);
        recorded = m_commands.size() - 1;
      }
      // The scan source sees the command (with its data phase) before its final status
      // goes out, so the host's next command meets the changed model.
      const auto observe = [&] {
        std::shared_ptr<FakeScanSource> source;
        ReceivedCommand seen;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          source = m_scanSource;
          if (source) seen = m_commands[recorded];
        }
        if (source) source->Observe(seen);
      };
      // It sees it before the first step after the last data-out step.
      std::size_t observeAt = 0;
      for (std::size_t i = 0; i < reply.size(); ++i) {
        if (reply[i].kind == FakeStep::kReceive) observeAt = i + 1;
      }
      std::size_t at = 0;
      for (const FakeStep& step : reply) {
        if (at++ == observeAt) observe();
        if (step.kind == FakeStep::kSend) {
          open = WriteAll(fd, step.bytes.data(), step.bytes.size());
        } else if (step.kind == FakeStep::kReceive) {
          Bytes data(step.count);
          open = ReadAll(fd, data.data(), data.size());
          if (open && step.then) {
            const Bytes status = step.then(data);
            open = WriteAll(fd, status.data(), status.size());
          }
          std::lock_guard<std::mutex> lock(m_mutex);
          m_commands[recorded].data = std::move(data);
        } else if (step.kind == FakeStep::kDribble) {
          for (std::size_t i = 0; open && i < step.bytes.size(); ++i) {
            while (!m_stop && m_dribbleReleased.load() <= m_dribbleSent.load()) {
              std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            open = WriteAll(fd, &step.bytes[i], 1);
            ++m_dribbleSent;
          }
        } else if (step.kind == FakeStep::kHold) {
          while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
          open = false;
        } else if (step.kind == FakeStep::kStall) {
          WaitForClose(fd);
          open = false;
        } else {
          open = false;
        }
        if (!open) break;
      }
      if (open && observeAt == reply.size()) observe();
    }
    m_served = -1;
    ::close(fd);
  }
}

// Whether the host of the served command connection is still there: one that has closed
// it (to connect again) is no other host's reason to be refused.
bool FakeNetworkScanner::ServedHostConnected() const {
  const int fd = m_served.load();
  if (fd < 0) return false;
  const bool there = PeerConnected(fd);
  // The number is the served connection's only while it is still the one served: it is
  // given back before the connection is closed, after which another socket may get it.
  return m_served.load() == fd && there;
}

bool FakeNetworkScanner::PeerConnected(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// Hands a connection to the command thread, served after those handed over before it.
// One of those whose host has closed it since is no host waiting (the command thread still
// takes what it sent); false when a host still connected waits there.
bool FakeNetworkScanner::HandOver(int fd) {
  std::lock_guard<std::mutex> lock(m_handOverMutex);
  for (const int waiting : m_handedOver) {
    if (PeerConnected(waiting)) return false;
  }
  m_handedOver.push_back(fd);
  return true;
}

// Further hosts while one is served: each connection is taken and every 16-byte command
// block on it is answered with a RESERVATION CONFLICT status block and nothing else,
// until that host closes. Each block is judged when it comes, not the connection when it
// was made: a host that connected while the one served was still closing its connection
// (a host reconnecting at once, or through a forwarder that closes its side a moment
// later) is served once that connection has ended, from its next command block on. A
// connection that comes when no host is served is left to the command thread (or handed
// to it, when the served host left while it was being taken).
void FakeNetworkScanner::BusyThread() {
  struct Refused {
    int fd;
    std::size_t have;  // bytes of the current command block
    bool counted;      // counted among the refused connections
  };
  std::vector<Refused> refused;
  std::vector<pollfd> polls;
  const Bytes conflict = StatusBlock(0x18);
  while (!m_stop) {
    const bool busy = ServedHostConnected();
    polls.clear();
    polls.push_back(pollfd{busy ? m_listen : -1, POLLIN, 0});
    for (const Refused& r : refused) polls.push_back(pollfd{r.fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), kPollMs) <= 0) continue;
    for (std::size_t i = refused.size(); i-- > 0;) {
      if ((polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // A host whose next block comes after the served host has gone is the next served,
      // that block its first command.
      if (refused[i].have == 0 && (polls[i + 1].revents & POLLIN) != 0 && !ServedHostConnected() &&
          HandOver(refused[i].fd)) {
        refused.erase(refused.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      std::uint8_t block[16];
      const ssize_t n = ::recv(refused[i].fd, block, sizeof block - refused[i].have, MSG_DONTWAIT);
      bool open = n > 0 || (n < 0 && errno == EAGAIN);
      if (n > 0) {
        refused[i].have += static_cast<std::size_t>(n);
        if (refused[i].have == sizeof block) {
          refused[i].have = 0;
          if (!refused[i].counted) ++m_refusedConnections;
          refused[i].counted = true;
          ++m_refusedCommands;
          open = WriteAll(refused[i].fd, conflict.data(), conflict.size());
        }
      }
      if (!open) {
        ::close(refused[i].fd);
        refused.erase(refused.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if ((polls[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the command thread took it
    NoDelay(fd);
    // The served host left meanwhile: this host is the next one served, unless one handed
    // over before it still waits for the command thread.
    if (!ServedHostConnected() && HandOver(fd)) continue;
    refused.push_back(Refused{fd, 0, false});
  }
  for (const Refused& r : refused) ::close(r.fd);
}

void FakeNetworkScanner::ImageThread() {
  const auto imagePort = static_cast<std::uint16_t>(m_port + 1);
  while (!m_stop) {
    const int fd = NextConnection(m_listenImage, imagePort);
    if (fd < 0) return;
    Bytes start(16);
    if (ReadAll(fd, start.data(), start.size())) {
      std::shared_ptr<const Bytes> shared;
      std::vector<std::size_t> pieces;
      Bytes trailer;
      bool closeAfter = false;
      std::size_t repeats = 1;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_imageStarts.push_back(start);
        shared = m_image;
        pieces = m_pieces;
        trailer = m_trailer;
        closeAfter = m_closeAfterImage;
        repeats = m_imageRepeats;
      }
      const Bytes& image = *shared;
      std::size_t at = 0;
      bool ok = true;
      int index = 0;
      auto gate = [&] {
        while (index > 0 && m_gated && m_released < index && !m_stop) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++index;
      };
      for (std::size_t piece : pieces) {
        piece = std::min(piece, image.size() - at);
        gate();
        ok = ok && WriteAll(fd, image.data() + at, piece);
        at += piece;
      }
      gate();
      ok = ok && WriteAll(fd, image.data() + at, image.size() - at);
      for (std::size_t again = 1; again < repeats; ++again) ok = ok && WriteAll(fd, image.data(), image.size());
      ok = ok && WriteAll(fd, trailer.data(), trailer.size());
      if (ok && !closeAfter) WaitForClose(fd);
    }
    ::close(fd);
  }
}

}  // namespace qx::testing
