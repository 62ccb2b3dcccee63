// Feeds arbitrary peer bytes through the network transport's receive paths: status
// blocks and data phases of command exchanges, the pushed image stream with its trailer,
// and the relay caches filled by a peer (inquiry pages, the special-flash walk, status).
//
// Input: byte 0 picks the path, bytes 1-16 are its parameters, the rest is what the
// peer sends, as chunks (a 16-bit little-endian length, at most 4096, then the bytes).
// The transport runs on one end of a socket pair; each of its waits hands over the next
// chunk through the clock, and once the chunks are used up the peer closes, so no input
// ever makes the transport wait for real.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/transport/linux_scanner.h"
#include "access/transport/transport_log.h"
#include "runtime/clock.h"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t U8() { return at < size ? data[at++] : 0; }
  std::uint32_t U16() { return U8() | static_cast<std::uint32_t>(U8()) << 8; }
  std::uint32_t U24() { return U16() | static_cast<std::uint32_t>(U8()) << 16; }
};

// The peer: on each wait of the transport it sends its next chunk, then closes.
class PeerClock final : public QX::IClock {
 public:
  std::int64_t NowMs() override { return m_now; }
  void SleepMs(std::int64_t ms) override {
    m_now += ms;
    if (m_peer < 0) return;
    if (m_input->at >= m_input->size) {
      ::shutdown(m_peer, SHUT_WR);
      return;
    }
    std::size_t n = std::min<std::size_t>(m_input->U16(), 4096);
    n = std::min(n, m_input->size - m_input->at);
    if (n > 0 && ::send(m_peer, m_input->data + m_input->at, n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      ::shutdown(m_peer, SHUT_WR);
    }
    m_input->at += n;
    // Take what the transport sent, so its sends never fill the pair.
    std::uint8_t sink[4096];
    while (::recv(m_peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  void Attach(int peer, Input* input) {
    m_peer = peer;
    m_input = input;
  }

 private:
  std::int64_t m_now = 0;
  int m_peer = -1;
  Input* m_input = nullptr;
};

}  // namespace

class LinuxScannerFuzzAccess {
 public:
  static void Run(LinuxScanner& s, Input& in, PeerClock& clock) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
    clock.Attach(pair[1], &in);
    const std::uint8_t path = in.U8() % 3;
    std::uint8_t params[16];
    for (std::uint8_t& p : params) p = in.U8();
    LinuxScanner::hScannerCurrent = 2;
    LinuxScanner::fUSBScanner = false;
    LinuxScanner::fCloudScanner = false;
    LinuxScanner::fEthPushSupport = false;
    if (path == 0) {
      LinuxScanner::fdScanner = pair[0];
      Commands(s, params);
    } else if (path == 1) {
      LinuxScanner::fdImageData = pair[0];
      Image(s, params);
    } else {
      LinuxScanner::fdScanner = pair[0];
      Relay(s, in, params);
    }
    LinuxScanner::close_scanner_fd();
    LinuxScanner::hScannerCurrent = -1;
    clock.Attach(-1, nullptr);
    ::close(pair[1]);
  }

 private:
  static void Commands(LinuxScanner& s, const std::uint8_t* p) {
    std::vector<std::uint8_t> buffer(70000);
    std::uint32_t received = 0;
    for (int i = 0; i < 8 && LinuxScanner::fdScanner >= 0; ++i) {
      const std::uint32_t size = (p[2 * i] | p[2 * i + 1] << 8) % buffer.size();
      switch (p[i] % 5) {
        case 0: s.scanTestUnitReady(2); break;
        case 1: s.scanRead(2, buffer.data(), size, 0x80, 0, &received); break;
        case 2: s.scanWriteBuffer(2, buffer.data(), 2, 1, 0, size % 4096); break;
        case 3: s.scanInquiryPage(2, buffer.data(), static_cast<std::uint8_t>(size), 0xC1); break;
        default: s.scanReadBuffer(2, buffer.data(), 1, 0x11, 0, size); break;
      }
    }
  }

  static void Image(LinuxScanner& s, const std::uint8_t* p) {
    LinuxScanner::fEthPushSupport = true;
    s.m_iImageBytesPerLine = 1 + (p[0] | p[1] << 8) % 4000;
    s.m_iReceivedKB = 0;
    s.m_iLeftover = 0;
    s.m_fEndOfImage = 0;
    s.m_fImageStreamStarted = false;
    std::vector<std::uint8_t> buffer(20000);
    std::uint32_t received = 0;
    for (int i = 0; i < 64 && LinuxScanner::fdImageData >= 0; ++i) {
      const std::uint32_t length = 1 + (p[2 + i % 14] * 97u) % buffer.size();
      if (s.scanRead(2, buffer.data(), length, 0, 0, &received) != 0) break;
      if (received > length) std::abort();
    }
  }

  static void Relay(LinuxScanner& s, Input& in, const std::uint8_t* p) {
    LinuxScanner::fCloudScanner = true;
    // The caches stay allocated from run to run (a fresh 4 MiB each run would cost more
    // than the run); what a run reads of them is written first.
    if (!LinuxScanner::bSpecialFlashDataBuffer) {
      LinuxScanner::bInquiryDataBuffer = std::make_unique<std::uint8_t[]>(5120);
      LinuxScanner::bSpecialFlashDataBuffer = std::make_unique<std::uint8_t[]>(4 * 1024 * 1024);
      LinuxScanner::bScannerStatusDataBuffer = std::make_unique<std::uint8_t[]>(256);
    }
    std::memset(LinuxScanner::bInquiryDataBuffer.get(), 0, 5120);
    std::memset(LinuxScanner::bScannerStatusDataBuffer.get(), 0, 256);
    LinuxScanner::iScannerStatusDataBytes = 0;
    // The caches as a peer would have filled them: inquiry data and special flash from
    // the input's next bytes, the rest zero.
    const std::size_t inquiry = std::min<std::size_t>(in.U16(), 5120);
    const std::size_t take = std::min(inquiry, in.size - in.at);
    std::memcpy(LinuxScanner::bInquiryDataBuffer.get(), in.data + in.at, take);
    in.at += take;
    LinuxScanner::fInquiryDataRead = true;
    const std::size_t flash = std::min<std::size_t>(in.U16(), in.size - in.at);
    std::memcpy(LinuxScanner::bSpecialFlashDataBuffer.get() + 32, in.data + in.at, flash);
    in.at += flash;
    LinuxScanner::iSpecialFlashDataSize = static_cast<int>(32 + flash + (p[15] << 12));
    std::memset(LinuxScanner::bSpecialFlashDataBuffer.get() + 32 + flash, 0,
                static_cast<std::size_t>(p[15] << 12));
    std::vector<std::uint8_t> buffer(1 << 17);
    std::uint32_t received = 0;
    for (int i = 0; i < 6 && LinuxScanner::fdScanner >= 0; ++i) {
      const std::uint8_t* q = p + 2 * i;
      switch (q[0] % 6) {
        case 0: s.scanInquiryPage(2, buffer.data(), q[1], q[1]); break;
        case 1:
          s.scanReadBuffer(2, buffer.data(), 1, static_cast<std::uint8_t>(0xB0 + (q[1] & 15)),
                           q[1] * 31u, 1 + (q[0] * 523u) % (1 << 17));
          break;
        case 2: s.scanReadBuffer(2, buffer.data(), 1, 0xA0, q[1], 1 + q[0] % 8); break;
        case 3: s.scanRead(2, buffer.data(), q[1] * 3u, 0x80, 0, &received); break;
        case 4: s.scanRead(2, buffer.data(), q[1] * 3u, 0x92, q[0] & 1, &received); break;
        default: s.scanReceiveDiagnostic(2, buffer.data(), q[1]); break;
      }
    }
  }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PeerClock clock;
  static LinuxScanner* scanner = [] {
    static std::string folder;
    char name[] = "/tmp/qx_transport_fuzz.XXXXXX";
    folder = ::mkdtemp(name) != nullptr ? name : "";
    tCallbacks callbacks{};
    callbacks.psTraceFolderPath = folder.c_str();
    callbacks.bLogging = 0;
    std::strcpy(callbacks.szScannerAddress, "none");
    LinuxScanner::setCallBacks(callbacks);
    // A lost connection is never opened again: neither connected nor listened for.
    LinuxScanner::SetRelayListenAddress("none");
    LinuxScanner::SetClock(&clock);
    return new LinuxScanner();
  }();
  Input in{data, size};
  LinuxScannerFuzzAccess::Run(*scanner, in, clock);
  return 0;
}
