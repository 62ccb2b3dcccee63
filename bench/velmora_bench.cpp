// The second brand's scan path. Interpolation from 600 to 800 dpi of 44-inch colour lines
// (26,400 pixels to 35,200), in output lines per second, beside libvips resize with the
// linear kernel on one thread on the same lines (the goal: at least its speed, ratio
// ours / vips at least 1). And a native colour page read from the fake scanner through
// the driver (data-status poll, read thread, buffer hand-over, line copies) in MB/s,
// beside a bare loop of the same status, announce and bulk reads into one buffer.
// Both sides of each pair run in the same iteration, taking turns at going first.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_clock.h"
#include "bench/vips_peer.h"
#include "runtime/byte_order.h"
#include "runtime/clock.h"
#include "scanners/interpolate_data.h"
#include "scanners/velmora_protocol.h"
#include "scanners/velmora_rv_scanner.h"
#include "testing/fake_velmora_scanner.h"

namespace {

constexpr int kDevicePixels = 26400;  // 44 inches at 600 dpi
constexpr int kOutputPixels = 35200;  // at 800 dpi
constexpr int kDeviceLines = 192;     // 256 output lines

const qx::bench::VipsOneThread g_vipsStart("velmora_bench");

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs ours and the peer once per iteration, each going first every other time, and adds
// the time each took by now() to its total.
template <typename Now, typename Ours, typename Peer>
void Alternate(benchmark::State& state, Now now, double& ours, double& peer, Ours&& runOurs,
               Peer&& runPeer) {
  auto timed = [&](auto&& work) {
    const double start = now();
    work();
    return now() - start;
  };
  bool oursFirst = true;
  for (auto _ : state) {
    if (oursFirst) {
      ours += timed(runOurs);
      peer += timed(runPeer);
    } else {
      peer += timed(runPeer);
      ours += timed(runOurs);
    }
    oursFirst = !oursFirst;
  }
}

std::vector<unsigned char> DeviceLines() {
  std::vector<unsigned char> lines(static_cast<std::size_t>(kDevicePixels) * 3 * kDeviceLines);
  std::mt19937 random(11);
  for (auto& b : lines) b = static_cast<unsigned char>(random() >> 13);
  return lines;
}

void BM_Interpolate600To800(benchmark::State& state) {
  const std::vector<unsigned char> device = DeviceLines();
  const std::size_t inBytes = static_cast<std::size_t>(kDevicePixels) * 3;
  CInterpolateData interpolator(kDevicePixels, static_cast<double>(kOutputPixels) / kDevicePixels,
                                4.0 / 3.0, 24);
  std::vector<unsigned char> out(static_cast<std::size_t>(interpolator.getOutputLineLen()) * 4);
  double ours = 0;
  double vips = 0;
  long oursLines = 0;
  long vipsLines = 0;
  auto runOurs = [&] {
    for (int y = 0; y < kDeviceLines; ++y) {
      std::memcpy(interpolator.getCurrentDataBuffer(), device.data() + y * inBytes, inBytes);
      int resume = 0;
      const int bytes = interpolator.interpolateData(out.data(), &resume, 4);
      oursLines += bytes / interpolator.getOutputLineLen();
      benchmark::DoNotOptimize(out.data());
    }
  };
  auto runVips = [&] {
    VipsImage* in = vips_image_new_from_memory(device.data(), device.size(), kDevicePixels,
                                               kDeviceLines, 3, VIPS_FORMAT_UCHAR);
    VipsImage* result = nullptr;
    const int failed = vips_resize(in, &result, 4.0 / 3.0, "kernel", VIPS_KERNEL_LINEAR, nullptr);
    if (!failed) vipsLines += result->Ysize;
    if (!qx::bench::VipsRunAndRelease(in, result, failed))
      state.SkipWithError("vips resize failed");
  };
  Alternate(state, qx::bench::ProcessSeconds, ours, vips, runOurs, runVips);
  state.counters["ours_lines/s"] = static_cast<double>(oursLines) / ours;
  state.counters["vips_lines/s"] = static_cast<double>(vipsLines) / vips;
  state.counters["ratio"] =
      (static_cast<double>(oursLines) / ours) / (static_cast<double>(vipsLines) / vips);
  state.counters["goal"] = 1.0;
}
BENCHMARK(BM_Interpolate600To800)->Iterations(30)->Unit(benchmark::kMillisecond);

// One native colour page of 44-inch lines at 600 dpi.
constexpr int kLineBytes = kDevicePixels * 3;
constexpr int kPageLines = 480;

void BM_FakeScannerReadPath(benchmark::State& state) {
  QX::IClock& clock = QX::SystemClock();
  qx::testing::FakeVelmoraScanner fake(clock);
  fake.SetPage(qx::testing::MakeVelmoraPage(kLineBytes, kPageLines));
  qx::testing::ScopedVelmoraUsbPlatform platform(fake, clock);
  CVelmoraRVScanner driver;
  if (!driver.OpenScanner(0)) {
    state.SkipWithError("no scanner");
    return;
  }
  std::vector<unsigned char> line(kLineBytes);
  const long buffer = [&] {
    driver.SetScanWindow(kDevicePixels, kPageLines, 0, 0, 600, ePkfColour);
    return driver.GetBufferSize();
  }();
  std::vector<unsigned char> block(static_cast<std::size_t>(buffer));
  double ours = 0;
  double bare = 0;
  bool ok = true;
  auto runOurs = [&] {
    driver.SetScanWindow(kDevicePixels, kPageLines, 0, 0, 600, ePkfColour);
    driver.StartScan();
    int lines = 0;
    int result = 0;
    while ((result = driver.ReadLine(line.data())) != CVelmoraRVScanner::kEndOfData)
      if (result == CVelmoraRVScanner::kLineRead) ++lines;
    driver.StopScan();
    ok = ok && lines == kPageLines;
  };
  // The same requests as the read thread makes, and the bulk data into one buffer.
  auto runBare = [&] {
    std::uint8_t word[8] = {1};
    fake.ControlTransfer(QX::kVelmoraToDevice, QX::kVelmoraStartScan, 0, 0, word, 4, 60000);
    std::size_t total = 0;
    for (;;) {
      std::uint8_t status[8] = {};
      fake.ControlTransfer(QX::kVelmoraToHost, QX::kVelmoraDataStatus, 0, 0, status, 8, 60000);
      const std::uint32_t ready = QX::GetLe32(status);
      if (ready == 0) break;
      const std::uint32_t count =
          std::min<std::uint32_t>(ready, static_cast<std::uint32_t>(buffer));
      std::uint8_t announce[8];
      QX::PutLe32(announce, count);
      QX::PutLe32(announce + 4, 1);
      fake.ControlTransfer(QX::kVelmoraToDevice, QX::kVelmoraReadData, 0, 0, announce, 8, 60000);
      int moved = 0;
      fake.BulkTransfer(QX::kVelmoraBulkIn, block.data(), static_cast<int>(count), &moved, 60000);
      benchmark::DoNotOptimize(block.data());
      total += static_cast<std::size_t>(moved);
    }
    std::uint8_t stop[8] = {1};
    fake.ControlTransfer(QX::kVelmoraToDevice, QX::kVelmoraStopScan, 0, 0, stop, 8, 60000);
    ok = ok && total == static_cast<std::size_t>(kLineBytes) * kPageLines;
  };
  // Wall time: the driver's reader and read thread run side by side.
  Alternate(state, WallSeconds, ours, bare, runOurs, runBare);
  if (!ok) state.SkipWithError("page incomplete");
  const double megabytes = static_cast<double>(state.iterations()) * kLineBytes * kPageLines / 1e6;
  state.counters["ours_MB/s"] = megabytes / ours;
  state.counters["bare_MB/s"] = megabytes / bare;
  state.counters["ratio"] = bare / ours;
}
BENCHMARK(BM_FakeScannerReadPath)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
