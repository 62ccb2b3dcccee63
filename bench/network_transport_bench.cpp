// The network transport against the fake scanner over loopback:
//  - pushed image data through scanRead, beside a plain blocking recv loop that takes
//    the same bytes from the same fake in the same run (goal: at least 70 % of it). Each
//    side takes a run of kRepeats images' bytes as one long scan on one image connection
//    (set up before the timing: SCAN and the connect for ours, the connect for the
//    peer), from the start command to the trailer; the sides alternate, the one going
//    first changing every iteration;
//  - the round trip of a 6-byte command answered at once (TEST UNIT READY), median,
//    beside a plain blocking socket exchanging the same blocks with the same fake.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "access/transport/linux_scanner.h"
#include "bench/bench_clock.h"
#include "testing/fake_network_scanner.h"
#include "testing/network_scanner_setup.h"

namespace {

using qx::bench::Median;

using qx::testing::Bytes;
using qx::testing::FakeNetworkScanner;
using Clock = std::chrono::steady_clock;

constexpr int kLineBytes = 7200 * 3;            // a 24-inch colour line at 300 dpi
constexpr int kLines = 3000;                    // about 62 MiB per image
constexpr std::uint32_t kReadBytes = 1 << 20;   // what a host asks per read
constexpr std::size_t kRepeats = 8;             // images per run: about 518 MB

struct Setup {
  Setup() {
    fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(true));
    const std::uint16_t half = kLineBytes / 2;
    fake.SetReadData(0xFF, 2, Bytes{static_cast<std::uint8_t>(half >> 8),
                                    static_cast<std::uint8_t>(half),
                                    static_cast<std::uint8_t>(half >> 8),
                                    static_cast<std::uint8_t>(half)});
    Bytes image(static_cast<std::size_t>(kLineBytes) * kLines);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
    imageBytes = image.size() * kRepeats;
    fake.SetImage(std::move(image), {}, qx::testing::ImageTrailer(), true);
    fake.SetImageRepeats(kRepeats);
    folder = std::filesystem::temp_directory_path().string();
    LinuxScanner::setCallBacks(qx::testing::NetworkCallbacks(folder, fake.Port(), "127.0.0.1"));
    scanner = std::make_unique<LinuxScanner>();
    opened = scanner->scanOpenScanner(2) == 0;
  }
  ~Setup() {
    if (opened) scanner->scanCloseScanner(2);
  }
  int Connect(std::uint16_t port) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  FakeNetworkScanner fake;
  std::string folder;
  std::unique_ptr<LinuxScanner> scanner;
  std::size_t imageBytes = 0;
  bool opened = false;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// The run through scanRead after SCAN (which opens the image connection, untimed); the
// bytes delivered and the seconds from the first read to the end of the image.
std::size_t ReadImageThroughTransport(Setup& s, std::vector<std::uint8_t>& buffer, double& seconds) {
  std::uint8_t wid = 0;
  if (s.scanner->scanScan(2, &wid, 1) != 0) return 0;
  const auto start = Clock::now();
  std::size_t total = 0;
  std::uint32_t received = 0;
  while (s.scanner->scanRead(2, buffer.data(), kReadBytes, 0, 0, &received) == 0) {
    total += received;
    if (s.scanner->EndOfImage()) break;
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return total;
}

// The same run taken with blocking recv calls on a socket of our own, connected before
// the timing.
std::size_t ReadImagePlain(Setup& s, std::vector<std::uint8_t>& buffer, double& seconds) {
  const int fd = s.Connect(static_cast<std::uint16_t>(s.fake.Port() + 1));
  if (fd < 0) return 0;
  const auto begin = Clock::now();
  std::uint8_t start[16] = {};
  start[6] = 5;
  ::send(fd, start, sizeof start, MSG_NOSIGNAL);
  const std::size_t expected = s.imageBytes + 20;
  std::size_t total = 0;
  while (total < expected) {
    const ssize_t n = ::recv(fd, buffer.data(), kReadBytes, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(fd);
  return total - 20;
}

void BM_PushedImage(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  std::vector<std::uint8_t> buffer(kReadBytes);
  double ours = 0;
  double plain = 0;
  double ratioMin = 1e9, ratioMax = 0;
  std::size_t bytes = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    std::size_t gotA = 0, gotB = 0;
    if (oursFirst) gotA = ReadImageThroughTransport(s, buffer, a);
    gotB = ReadImagePlain(s, buffer, b);
    if (!oursFirst) gotA = ReadImageThroughTransport(s, buffer, a);
    oursFirst = !oursFirst;
    if (gotA != s.imageBytes || gotB != s.imageBytes) {
      state.SkipWithError("image incomplete");
      return;
    }
    ours += a;
    plain += b;
    ratioMin = std::min(ratioMin, b / a);
    ratioMax = std::max(ratioMax, b / a);
    bytes += gotA;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["ours_MBps"] = mb / ours;
  state.counters["recv_MBps"] = mb / plain;
  state.counters["ratio"] = (mb / ours) / (mb / plain);
  state.counters["ratio_min"] = ratioMin;
  state.counters["ratio_max"] = ratioMax;
  state.counters["goal_ratio"] = 0.70;
}
// Six runs a side, each going first three times.
BENCHMARK(BM_PushedImage)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_CommandRoundTrip(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  std::vector<double> ours;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (s.scanner->scanTestUnitReady(2) != 0) {
      state.SkipWithError("TEST UNIT READY failed");
      return;
    }
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The same exchange on a blocking socket of our own (the fake answers one connection at
  // a time, so the transport's connection is closed first and reopened after).
  s.scanner->scanCloseScanner(2);
  std::vector<double> plain;
  const int fd = s.Connect(s.fake.Port());
  std::uint8_t block[16] = {};
  std::uint8_t status[28];
  for (std::size_t i = 0; fd >= 0 && i < ours.size(); ++i) {
    const auto t0 = Clock::now();
    ::send(fd, block, sizeof block, MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < sizeof status) {
      const ssize_t n = ::recv(fd, status + got, sizeof status - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    plain.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (fd >= 0) ::close(fd);
  s.opened = s.scanner->scanOpenScanner(2) == 0;
  state.counters["ours_median_us"] = Median(ours);
  state.counters["plain_median_us"] = Median(plain);
  state.counters["ratio"] = Median(ours) / std::max(Median(plain), 1e-9);
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(2000)->UseRealTime();

}  // namespace
