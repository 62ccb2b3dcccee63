// The scan into a picture against the fake network scanner over loopback, beside a plain
// loop of READs of the same transfer size over the same page, interleaved in one run:
// a gray page of 7,200 x 2,000 pixels (14.4 MB) read in transfers of 145 lines. CScan
// reads the paper status after every buffer it receives; the number of those status
// READs is reported beside the image READs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "access/scan_api.h"
#include "bench/fake_scanner_session.h"
#include "calibration/toolkit/calibration_scanner.h"
#include "calibration/toolkit/picture_scan.h"
#include "runtime/byte_order.h"
#include "testing/fake_network_scanner.h"

namespace {

using Clock = std::chrono::steady_clock;
using qx::testing::Bytes;

constexpr int kHandle = 2;
constexpr int kWidth = 7200;
constexpr int kLines = 2000;
// A transfer is 1,044,000 bytes, so the 2,000 lines take 13 whole transfers (1,885 lines) and a
// last one of 115 lines.
constexpr int kTransfer = kWidth * 145;

// Pauses take no time: the benchmark measures the reading, not the frame's waits.
class NoSleepClock : public QX::IClock {
 public:
  // Real time still passes here although SleepMs returns at once, so a wait that polls this clock
  // spins until its deadline.
  std::int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }
  void SleepMs(std::int64_t) override {}
};

class CountsSettings : public CPendingScanSettings {
 public:
  int GetCameraPixels(CScanner&, int* counts, int count) override {
    // The first camera carries the full width and the rest count 0, so the sum stays 7,200 for
    // whatever count is asked.
    for (int i = 0; i < count; ++i) counts[i] = i == 0 ? kWidth : 0;
    return 0;
  }
};

struct Setup {
  Setup() {
    session.fake.SetInquiryPage(0xC1, qx::testing::PushSupportPage(false));
    Bytes c0(255, 0);
    c0[3] = 250;
    session.fake.SetInquiryPage(0xC0, c0);
    session.fake.SetReadData(0x80, 0, Bytes(39, 0));
    Bytes lineBytes(16, 0);
    // High byte first: 7,200 is 0x1C20, stored as 0x1C, 0x20.
    lineBytes[0] = kWidth >> 8;
    lineBytes[1] = kWidth & 0xFF;
    session.fake.SetReadData(0xFF, 2, lineBytes);
    Bytes page(static_cast<std::size_t>(kWidth) * kLines);
    // Values run from 1 to 251, so a zero byte in a result never came from the page. The pattern
    // repeats every 251 bytes, which does not divide 7,200, so neighbouring lines differ.
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7 % 251 + 1);
    session.fake.SetScanPage(page, 0, 0x3B09);
    opened = session.Open(kHandle, false);
  }
  qx::bench::FakeScannerSession session{"qx_pic_scan_bench"};
  bool opened = false;
};

// Sorts its own copy, leaving the caller's samples in order. With an even count it takes the upper
// middle: of 10 samples, the sixth smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The fake's command log keeps growing, so the caller notes its length before a run and passes it
// as from, to count that run's READs (0x28) alone.
std::size_t Reads(const qx::bench::FakeScannerSession& s, std::uint8_t type, std::size_t from) {
  std::size_t n = 0;
  const auto commands = s.fake.Commands();
  for (std::size_t i = from; i < commands.size(); ++i) n += commands[i].cdb[0] == 0x28 && commands[i].cdb[2] == type;
  return n;
}

void BM_ScanBesidePlainReads(benchmark::State& state) {
  // Static, so the page is built and the session opened once, even if the library calls this
  // function again.
  static Setup setup;
  if (!setup.opened) {
    state.SkipWithError("fake scanner not reachable");
    return;
  }
  NoSleepClock clock;
  CScanner scanner(clock);
  scanner.SetScannerHandle(kHandle);
  Bytes c0(255, 0), c1(255, 0), c4(255, 0);
  c0[3] = c1[3] = c4[3] = 250;
  c1[19] = 1;
  // Gives CScan's side the plain loop's transfer size, as bytes 00 0F EE 20.
  QX::PutBe32(&c1[24], kTransfer);
  QX::PutBe32(&c4[36], 256);
  scanner.m_InquiryPages.SetBuffer(0xC0, c0);
  scanner.m_InquiryPages.SetBuffer(0xC1, c1);
  scanner.m_InquiryPages.SetBuffer(0xC4, c4);
  scanner.m_bNoPaperHandling = true;
  CountsSettings settings;
  CPicture picture;
  CScan scan(clock);
  scan.m_pScanner = &scanner;
  scan.m_ptrPic = &picture;
  scan.m_pSettings = &settings;
  std::vector<unsigned char> chunk(kTransfer);
  std::vector<double> plain, ours;
  std::size_t plainReads = 0, imageReads = 0, statusReads = 0;
  unsigned char window = 0;
  for (auto _ : state) {
    // Started before the clock, so the plain time leaves this call out, while the time for CScan
    // covers the whole of Scan_Do.
    scanScan(kHandle, &window, 1);
    std::size_t total = 0;
    auto t0 = Clock::now();
    std::size_t mark = setup.session.fake.Commands().size();
    for (;;) {
      int got = 0;
      // An error and an empty read both end the loop; the check of total below tells a short page
      // from a whole one.
      if (scanRead(kHandle, chunk.data(), kTransfer, 0x00, 0, &got) != 0 || got <= 0) break;
      total += static_cast<std::size_t>(got);
    }
    plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    plainReads = Reads(setup.session, 0x00, mark);
    mark = setup.session.fake.Commands().size();
    t0 = Clock::now();
    // Position and size are in inches: 24 by 6.67 at 300 dpi gives back 7,200 x 2,000 pixels.
    const int result = scan.Scan_Do(0, 0, kWidth / 300.0, kLines / 300.0, 300, kScanModeGray, READ_SCAN_WHOLE, 255, 0,
                                    50, 0, 1.0, false, false, -1);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Counted after the time is taken, so walking the log costs neither side. Each iteration
    // overwrites the counts; the counters show the last one.
    imageReads = Reads(setup.session, 0x00, mark);
    statusReads = Reads(setup.session, 0x80, mark);
    scanner.StopScanning();
    if (result != 0 || total != static_cast<std::size_t>(kWidth) * kLines || picture.m_iHeight != kLines) {
      state.SkipWithError("a scan did not read the whole page");
      return;
    }
  }
  const double mb = static_cast<double>(kWidth) * kLines / 1e6;
  state.counters["plain_MB_per_s"] = mb / (Median(plain) / 1e3);
  state.counters["cscan_MB_per_s"] = mb / (Median(ours) / 1e3);
  // Plain time over CScan's time: 1 means equal speed, and 0.8 means CScan reaches 80 % of the
  // plain throughput.
  state.counters["throughput_ratio"] = Median(plain) / Median(ours);
  state.counters["plain_image_reads"] = static_cast<double>(plainReads);
  state.counters["cscan_image_reads"] = static_cast<double>(imageReads);
  state.counters["cscan_status_reads"] = static_cast<double>(statusReads);
}
BENCHMARK(BM_ScanBesidePlainReads)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
